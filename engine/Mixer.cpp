// The mixer. See Mixer.h for the threading rules, the pan law and the resampler.
#include "Mixer.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace adr {

namespace {

constexpr double kFractionScale = 4294967296.0; // 2^32
// The fastest a voice may step through its frames per output frame: 384 kHz at pitch 2 into 48 kHz.
constexpr std::uint64_t kMaxStep = std::uint64_t(16) << 32;
// Output above the knee is bent smoothly towards full scale, so the mix never wraps or clips hard.
constexpr float kKnee = 0.9f;

std::int64_t nextPowerOfTwo(std::int64_t n) {
    std::int64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

float clampOr(float value, float low, float high, float fallback) {
    if (!(value == value)) // NaN
        return fallback;
    return std::clamp(value, low, high);
}

// Gains of a voice at volume and pan (the law is described in Mixer.h).
void panGains(float volume, float pan, int channels, float& left, float& right) {
    const double angle = (double(pan) + 1.0) * M_PI / 4.0;
    double l = std::cos(angle);
    double r = std::sin(angle);
    if (channels == 2) {
        l = std::min(1.0, l * M_SQRT2);
        r = std::min(1.0, r * M_SQRT2);
    }
    // cos(pi / 2) is not quite 0 in floating point: the far side of a hard pan is silent.
    if (pan <= -1.0f)
        r = 0.0;
    if (pan >= 1.0f)
        l = 0.0;
    left = float(volume * l);
    right = float(volume * r);
}

inline float cubic(float xm1, float x0, float x1, float x2, float t) {
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    return ((c3 * t + c2) * t + c1) * t + x0;
}

// Resamples n output frames from in (frame 0 is the one before the first needed), accumulating into
// out (stereo). position is 32.32 relative to in and starts at 1 or more.
#if defined(__SSE2__)
// The cubic's four basis weights for four fractions t at once (Catmull-Rom):
// w0 = -t3/2 + t2 - t/2, w1 = 3t3/2 - 5t2/2 + 1, w2 = -3t3/2 + 2t2 + t/2, w3 = t3/2 - t2/2.
inline void cubicWeights(__m128 t, __m128& w0, __m128& w1, __m128& w2, __m128& w3) {
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f),
                 oneHalf = _mm_set1_ps(1.5f), twoHalf = _mm_set1_ps(2.5f);
    const __m128 t2 = _mm_mul_ps(t, t);
    const __m128 t3 = _mm_mul_ps(t2, t);
    w0 = _mm_sub_ps(t2, _mm_mul_ps(half, _mm_add_ps(t3, t)));
    w1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(oneHalf, t3), _mm_mul_ps(twoHalf, t2)), one);
    w2 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(two, t2), _mm_mul_ps(oneHalf, t3)), _mm_mul_ps(half, t));
    w3 = _mm_mul_ps(half, _mm_sub_ps(t3, t2));
}

// The mono kernel, four output frames at a time: the four taps of each frame are one unaligned load,
// transposed so that each tap lines up across the frames, and weighted by the cubic's basis
// functions of each frame's fraction.
void resampleMono(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                  float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out, int n) {
    constexpr float kScale = float(1.0 / 16777216.0); // the top 24 bits of the fraction
    __m128 gl =
        _mm_setr_ps(gainLeft, gainLeft + deltaLeft, gainLeft + 2 * deltaLeft, gainLeft + 3 * deltaLeft);
    __m128 gr = _mm_setr_ps(gainRight, gainRight + deltaRight, gainRight + 2 * deltaRight,
                            gainRight + 3 * deltaRight);
    const __m128 gl4 = _mm_set1_ps(4 * deltaLeft), gr4 = _mm_set1_ps(4 * deltaRight);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        // Built in registers: a vector loaded from four separate stores would stall on store
        // forwarding.
        const float* tap0 = in + (position >> 32) - 1;
        const float f0 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const float* tap1 = in + (position >> 32) - 1;
        const float f1 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const float* tap2 = in + (position >> 32) - 1;
        const float f2 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const float* tap3 = in + (position >> 32) - 1;
        const float f3 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const __m128 t = _mm_mul_ps(_mm_setr_ps(f0, f1, f2, f3), _mm_set1_ps(kScale));
        __m128 x0 = _mm_loadu_ps(tap0), x1 = _mm_loadu_ps(tap1), x2 = _mm_loadu_ps(tap2),
               x3 = _mm_loadu_ps(tap3);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3); // now x0 = tap -1 of each frame, ..., x3 = tap 2
        __m128 w0, w1, w2, w3;
        cubicWeights(t, w0, w1, w2, w3);
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x0, w0), _mm_mul_ps(x1, w1)),
                                    _mm_add_ps(_mm_mul_ps(x2, w2), _mm_mul_ps(x3, w3)));
        const __m128 left = _mm_mul_ps(y, gl), right = _mm_mul_ps(y, gr);
        float* o = out + 2 * j;
        _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), _mm_unpacklo_ps(left, right)));
        _mm_storeu_ps(o + 4, _mm_add_ps(_mm_loadu_ps(o + 4), _mm_unpackhi_ps(left, right)));
        gl = _mm_add_ps(gl, gl4);
        gr = _mm_add_ps(gr, gr4);
    }
    gainLeft += deltaLeft * float(j);
    gainRight += deltaRight * float(j);
    for (; j < n; ++j) {
        const float* x = in + (position >> 32) - 1;
        const float t = float(std::int32_t(std::uint32_t(position) >> 8)) * kScale;
        const float y = cubic(x[0], x[1], x[2], x[3], t);
        out[2 * j] += y * gainLeft;
        out[2 * j + 1] += y * gainRight;
        gainLeft += deltaLeft;
        gainRight += deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
    }
}

// The stereo kernel: per frame, the left and right taps come in two unaligned loads of interleaved
// pairs, weighted by the basis functions of that frame (worked out four frames at a time) and folded
// into one left-right pair; two frames make one four-float add into the mix.
void resampleStereo(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                    float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out, int n) {
    constexpr float kScale = float(1.0 / 16777216.0);
    __m128 gains = _mm_setr_ps(gainLeft, gainRight, gainLeft + deltaLeft, gainRight + deltaRight);
    const __m128 gainStep = _mm_setr_ps(2 * deltaLeft, 2 * deltaRight, 2 * deltaLeft, 2 * deltaRight);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const float* tap[4];
        float f[4];
        for (int k = 0; k < 4; ++k) {
            tap[k] = in + 2 * ((position >> 32) - 1);
            f[k] = float(std::int32_t(std::uint32_t(position) >> 8));
            position += step;
            step = std::uint64_t(std::int64_t(step) + deltaStep);
        }
        const __m128 t = _mm_mul_ps(_mm_setr_ps(f[0], f[1], f[2], f[3]), _mm_set1_ps(kScale));
        __m128 w0, w1, w2, w3;
        cubicWeights(t, w0, w1, w2, w3);
        // [left, right, -, -] of frame K.
        auto frame = [&]<int K>() {
            const __m128 a = _mm_loadu_ps(tap[K]);     // L-1 R-1 L0 R0
            const __m128 b = _mm_loadu_ps(tap[K] + 4); // L1 R1 L2 R2
            const __m128 y = _mm_add_ps(_mm_mul_ps(a, _mm_shuffle_ps(w0, w1, _MM_SHUFFLE(K, K, K, K))),
                                        _mm_mul_ps(b, _mm_shuffle_ps(w2, w3, _MM_SHUFFLE(K, K, K, K))));
            return _mm_add_ps(y, _mm_movehl_ps(y, y));
        };
        const __m128 first = _mm_movelh_ps(frame.template operator()<0>(), frame.template operator()<1>());
        const __m128 second = _mm_movelh_ps(frame.template operator()<2>(), frame.template operator()<3>());
        float* o = out + 2 * j;
        _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), _mm_mul_ps(first, gains)));
        gains = _mm_add_ps(gains, gainStep);
        _mm_storeu_ps(o + 4, _mm_add_ps(_mm_loadu_ps(o + 4), _mm_mul_ps(second, gains)));
        gains = _mm_add_ps(gains, gainStep);
    }
    gainLeft += deltaLeft * float(j);
    gainRight += deltaRight * float(j);
    for (; j < n; ++j) {
        const float* x = in + 2 * ((position >> 32) - 1);
        const float t = float(std::int32_t(std::uint32_t(position) >> 8)) * kScale;
        out[2 * j] += cubic(x[0], x[2], x[4], x[6], t) * gainLeft;
        out[2 * j + 1] += cubic(x[1], x[3], x[5], x[7], t) * gainRight;
        gainLeft += deltaLeft;
        gainRight += deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
    }
}
#endif

template <int Channels>
void resample(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
              float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out, int n) {
    constexpr float kScale = float(1.0 / kFractionScale);
    for (int j = 0; j < n; ++j) {
        const std::size_t i = std::size_t(position >> 32);
        const float t = float(std::uint32_t(position)) * kScale;
        if constexpr (Channels == 1) {
            const float* x = in + i - 1;
            const float y = cubic(x[0], x[1], x[2], x[3], t);
            out[2 * j] += y * gainLeft;
            out[2 * j + 1] += y * gainRight;
        } else {
            const float* x = in + 2 * (i - 1);
            out[2 * j] += cubic(x[0], x[2], x[4], x[6], t) * gainLeft;
            out[2 * j + 1] += cubic(x[1], x[3], x[5], x[7], t) * gainRight;
        }
        gainLeft += deltaLeft;
        gainRight += deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
    }
}

inline float softClip(float x) {
    const float a = std::fabs(x);
    if (a <= kKnee)
        return x;
    const float bent = kKnee + (1.0f - kKnee) * std::tanh((a - kKnee) / (1.0f - kKnee));
    return x < 0 ? -bent : bent;
}

} // namespace

// A bounded queue between one producer and one consumer.
template <class T> class Mixer::Queue {
public:
    explicit Queue(std::size_t minimum) : m_items(std::size_t(nextPowerOfTwo(std::int64_t(minimum)))) {}
    bool push(T item) {
        const std::size_t tail = m_tail.load(std::memory_order_relaxed);
        if (tail - m_head.load(std::memory_order_acquire) == m_items.size())
            return false;
        m_items[tail & (m_items.size() - 1)] = item;
        m_tail.store(tail + 1, std::memory_order_release);
        return true;
    }
    bool pop(T& item) {
        const std::size_t head = m_head.load(std::memory_order_relaxed);
        if (head == m_tail.load(std::memory_order_acquire))
            return false;
        item = m_items[head & (m_items.size() - 1)];
        m_head.store(head + 1, std::memory_order_release);
        return true;
    }
    bool empty() const {
        return m_head.load(std::memory_order_acquire) == m_tail.load(std::memory_order_acquire);
    }

private:
    std::vector<T> m_items;
    std::atomic<std::size_t> m_head{0};
    std::atomic<std::size_t> m_tail{0};
};

// ---- FrameRing

FrameRing::FrameRing(int channels, std::int64_t minimumFrames)
    : m_data(std::size_t(nextPowerOfTwo(minimumFrames) * channels)), m_channels(channels),
      m_mask(nextPowerOfTwo(minimumFrames) - 1) {}

std::int64_t FrameRing::freeFrames() const {
    return capacity() - (m_write.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire));
}

void FrameRing::write(const float* frames, std::int64_t count) {
    std::int64_t index = m_write.load(std::memory_order_relaxed);
    while (count > 0) {
        const std::int64_t at = index & m_mask;
        const std::int64_t run = std::min(count, capacity() - at);
        std::memcpy(&m_data[std::size_t(at * m_channels)], frames,
                    std::size_t(run * m_channels) * sizeof(float));
        frames += run * m_channels;
        index += run;
        count -= run;
    }
    m_write.store(index, std::memory_order_release);
}

void FrameRing::copy(std::int64_t from, std::int64_t count, float* out) const {
    while (count > 0) {
        const std::int64_t at = from & m_mask;
        const std::int64_t run = std::min(count, capacity() - at);
        std::memcpy(out, &m_data[std::size_t(at * m_channels)],
                    std::size_t(run * m_channels) * sizeof(float));
        out += run * m_channels;
        from += run;
        count -= run;
    }
}

// ---- Voice

Voice::Voice(std::shared_ptr<const PcmData> pcm)
    : m_pcm(std::move(pcm)), m_channels(m_pcm->channels), m_sampleRate(m_pcm->sampleRate) {}

Voice::Voice(int channels, int sampleRate, std::int64_t ringFrames)
    : m_ring(std::make_unique<FrameRing>(channels, ringFrames)), m_channels(channels),
      m_sampleRate(sampleRate) {}

void Voice::play() {
    std::uint32_t state = m_playState.load(std::memory_order_relaxed);
    while (!m_playState.compare_exchange_weak(state, ((state & ~1u) + 2u) | 1u, std::memory_order_acq_rel)) {
    }
}

void Voice::stop() {
    std::uint32_t state = m_playState.load(std::memory_order_relaxed);
    while (!m_playState.compare_exchange_weak(state, (state & ~1u) + 2u, std::memory_order_acq_rel)) {
    }
}

std::uint32_t Voice::seek(std::int64_t frame) {
    m_hostGeneration = (m_hostGeneration + 1) & ((1u << kGenerationBits) - 1);
    m_seekRequest.store(std::uint64_t(m_hostGeneration) << (64 - kGenerationBits) |
                            (std::uint64_t(std::max<std::int64_t>(frame, 0)) & kFrameMask),
                        std::memory_order_release);
    return m_hostGeneration;
}

void Voice::published(std::uint32_t& generation, std::int64_t& frame) const {
    const std::uint64_t value = m_published.load(std::memory_order_acquire);
    generation = std::uint32_t(value >> (64 - kGenerationBits));
    frame = std::int64_t(value & kFrameMask);
}

// ---- Mixer

Mixer::Mixer(int sampleRate)
    : m_sampleRate(sampleRate), m_rampFrames(std::max(1, sampleRate * kRampMilliseconds / 1000)),
      m_added(std::make_unique<Queue<Voice*>>(kMaxVoices)),
      m_dropped(std::make_unique<Queue<Voice*>>(kMaxVoices)),
      m_input(std::size_t((kMaxStep >> 32) * kBlockFrames + 8) * 2) {
    m_active.reserve(kMaxVoices);
}

Mixer::~Mixer() {
    Voice* voice = nullptr;
    while (m_added->pop(voice))
        delete voice;
    while (m_dropped->pop(voice))
        delete voice;
    for (Voice* active : m_active)
        delete active;
}

bool Mixer::add(Voice* voice) {
    std::lock_guard lock(m_hostMutex);
    Voice* dropped = nullptr;
    while (m_dropped->pop(dropped)) {
        delete dropped;
        --m_voiceCount;
    }
    // Every voice that exists is in exactly one of the queues or the active list, so neither queue
    // can overflow while the count stays within kMaxVoices.
    if (m_voiceCount >= kMaxVoices || !m_added->push(voice))
        return false;
    ++m_voiceCount;
    return true;
}

void Mixer::remove(Voice* voice) {
    voice->m_removed.store(true, std::memory_order_release);
    collect();
}

void Mixer::collect() {
    std::lock_guard lock(m_hostMutex);
    Voice* dropped = nullptr;
    while (m_dropped->pop(dropped)) {
        delete dropped;
        --m_voiceCount;
    }
}

void Mixer::prepare() {
    admit();
    for (Voice* voice : m_active)
        applySeek(*voice);
}

bool Mixer::idle() {
    prepare();
    for (const Voice* voice : m_active) {
        if (voice->isPlaying() || voice->m_gainLeft != 0 || voice->m_gainRight != 0 || voice->m_rampLeft != 0)
            return false;
    }
    return true;
}

void Mixer::admit() {
    Voice* voice = nullptr;
    while (m_active.size() < std::size_t(kMaxVoices) && m_added->pop(voice))
        m_active.push_back(voice);
    for (std::size_t i = 0; i < m_active.size();) {
        if (m_active[i]->m_removed.load(std::memory_order_acquire)) {
            m_dropped->push(m_active[i]); // cannot fail: see add
            m_active[i] = m_active.back();
            m_active.pop_back();
        } else {
            ++i;
        }
    }
}

void Mixer::render(float* out, int frames) {
    while (frames > 0) {
        const int n = std::min(frames, kBlockFrames);
        mixBlock(out, n);
        out += 2 * n;
        frames -= n;
    }
}

void Mixer::mixBlock(float* out, int frames) {
    admit();
    const int samples = 2 * frames;
    std::fill(out, out + samples, 0.0f);
    for (Voice* voice : m_active)
        renderVoice(*voice, out, frames);
    // Most blocks stay below the knee: one pass finds the peak, and only a loud block is bent.
    float loudest = 0;
    int i = 0;
#if defined(__SSE2__)
    const __m128 signBits = _mm_set1_ps(-0.0f);
    __m128 peak = _mm_setzero_ps();
    for (; i + 4 <= samples; i += 4)
        peak = _mm_max_ps(peak, _mm_andnot_ps(signBits, _mm_loadu_ps(out + i)));
    peak = _mm_max_ps(peak, _mm_movehl_ps(peak, peak));
    peak = _mm_max_ss(peak, _mm_shuffle_ps(peak, peak, 1));
    loudest = _mm_cvtss_f32(peak);
#endif
    for (; i < samples; ++i)
        loudest = std::max(loudest, std::fabs(out[i]));
    if (loudest > kKnee) {
        for (int k = 0; k < samples; ++k)
            out[k] = softClip(out[k]);
    }
}

void Mixer::updateTargets(Voice& v) {
    const bool playing = v.isPlaying();
    const float volume = v.volume(), pan = v.pan(), pitch = v.pitch();
    if (!(volume == v.m_lastVolume && pan == v.m_lastPan && pitch == v.m_lastPitch)) {
        // Only when something changed: the trigonometry is the dearest part of a block's set-up.
        v.m_lastVolume = volume;
        v.m_lastPan = pan;
        v.m_lastPitch = pitch;
        panGains(clampOr(volume, 0.0f, 1.0f, 1.0f), clampOr(pan, -1.0f, 1.0f, 0.0f), v.m_channels,
                 v.m_playLeft, v.m_playRight);
        const double ratio =
            double(v.m_sampleRate) / m_sampleRate * clampOr(pitch, kMinPitch, kMaxPitch, 1.0f);
        v.m_playStep =
            std::clamp<std::uint64_t>(std::uint64_t(std::llround(ratio * kFractionScale)), 1, kMaxStep);
    }
    const float left = playing ? v.m_playLeft : 0.0f;
    const float right = playing ? v.m_playRight : 0.0f;
    const std::uint64_t step = v.m_playStep;
    if (playing && v.m_fresh) {
        // A voice that starts at the beginning of its data (or of a seek) starts at full gain: the
        // sound's own first frame is where it begins, there is nothing to click against.
        v.m_gainLeft = v.m_targetLeft = left;
        v.m_gainRight = v.m_targetRight = right;
        v.m_step = v.m_targetStep = step;
        v.m_deltaLeft = v.m_deltaRight = 0;
        v.m_deltaStep = 0;
        v.m_rampLeft = 0;
        return;
    }
    if (!playing && v.m_gainLeft == 0 && v.m_gainRight == 0) {
        // Silent and staying so: nothing to ramp, and the voice must not move.
        v.m_targetLeft = v.m_targetRight = 0;
        v.m_step = v.m_targetStep = step;
        v.m_deltaLeft = v.m_deltaRight = 0;
        v.m_deltaStep = 0;
        v.m_rampLeft = 0;
        return;
    }
    if (left == v.m_targetLeft && right == v.m_targetRight && step == v.m_targetStep)
        return;
    v.m_targetLeft = left;
    v.m_targetRight = right;
    v.m_targetStep = step;
    v.m_rampLeft = m_rampFrames;
    v.m_deltaLeft = (left - v.m_gainLeft) / float(m_rampFrames);
    v.m_deltaRight = (right - v.m_gainRight) / float(m_rampFrames);
    v.m_deltaStep = (std::int64_t(step) - std::int64_t(v.m_step)) / m_rampFrames;
}

const float* Mixer::gather(Voice& v, std::int64_t first, std::int64_t count) {
    const int channels = v.m_channels;
    float* const start = m_input.data();
    float* out = start;
    if (v.m_ring) {
        std::int64_t end = first + count;
        const std::int64_t endAt = v.m_endAt.load(std::memory_order_acquire);
        std::int64_t dataEnd = end;
        if (endAt >= 0)
            dataEnd = std::min(dataEnd, endAt);
        if (dataEnd > v.m_ring->written())
            return nullptr; // the decoder is behind: hold the voice where it is
        std::int64_t k = first;
        if (k < v.m_base) {
            const std::int64_t silent = std::min(end, v.m_base) - k;
            std::fill(out, out + silent * channels, 0.0f);
            out += silent * channels;
            k += silent;
        }
        if (k < dataEnd) {
            v.m_ring->copy(k, dataEnd - k, out);
            out += (dataEnd - k) * channels;
            k = dataEnd;
        }
        if (k < end)
            std::fill(out, out + (end - k) * channels, 0.0f);
        return start;
    }
    const std::int64_t length = v.m_pcm->frames();
    const float* data = v.m_pcm->samples.data();
    if (first >= 0 && first + count <= length)
        return data + first * channels; // all inside the sound: read it where it lies
    const bool looping = v.repeat() && length > 0;
    std::int64_t k = first;
    while (count > 0) {
        std::int64_t run;
        if (looping) {
            const std::int64_t at = ((k % length) + length) % length;
            run = std::min(count, length - at);
            std::memcpy(out, data + at * channels, std::size_t(run * channels) * sizeof(float));
        } else if (k < 0 || k >= length) {
            run = k < 0 ? std::min(count, -k) : count;
            std::fill(out, out + run * channels, 0.0f);
        } else {
            run = std::min(count, length - k);
            std::memcpy(out, data + k * channels, std::size_t(run * channels) * sizeof(float));
        }
        out += run * channels;
        k += run;
        count -= run;
    }
    return start;
}

void Mixer::applySeek(Voice& v) {
    const std::uint64_t request = v.m_seekRequest.load(std::memory_order_acquire);
    const std::uint32_t generation = std::uint32_t(request >> (64 - Voice::kGenerationBits));
    if (generation != v.m_appliedGeneration) {
        v.m_appliedGeneration = generation;
        v.m_position = std::int64_t(request & Voice::kFrameMask);
        v.m_fraction = 0;
        v.m_base = v.m_ring ? v.m_position : 0;
        v.m_fresh = true;
        v.m_ended.store(false, std::memory_order_release);
        if (v.m_ring)
            v.m_ring->release(v.m_position);
    }
}

void Mixer::renderVoice(Voice& v, float* out, int frames) {
    // The play state first: a host that seeks and then plays has its seek seen with its play.
    const std::uint32_t state = v.m_playState.load(std::memory_order_acquire);
    applySeek(v);
    updateTargets(v);
    const bool silent = v.m_gainLeft == 0 && v.m_gainRight == 0 && v.m_rampLeft == 0;
    if ((state & 1u) == 0 && silent) {
        // Stopped and faded out: the voice keeps its place.
    } else {
        int done = 0;
        while (done < frames) {
            int n = frames - done;
            if (v.m_rampLeft > 0)
                n = std::min(n, v.m_rampLeft);
            // The frames this segment reads: from the one before the current position to two past
            // the position after the segment.
            const std::uint64_t start = (std::uint64_t(1) << 32) | v.m_fraction;
            const std::int64_t advance =
                std::int64_t(v.m_step) * n + v.m_deltaStep * (std::int64_t(n) * (n - 1) / 2);
            const std::uint64_t end = start + std::uint64_t(advance);
            const std::int64_t whole = std::int64_t(end >> 32);
            const float* input = gather(v, v.m_position - 1, whole + 3);
            if (!input)
                break;
            if (v.m_channels == 1)
#if defined(__SSE2__)
                resampleMono(input, start, v.m_step, v.m_deltaStep, v.m_gainLeft, v.m_gainRight,
                             v.m_deltaLeft, v.m_deltaRight, out + 2 * done, n);
#else
                resample<1>(input, start, v.m_step, v.m_deltaStep, v.m_gainLeft, v.m_gainRight, v.m_deltaLeft,
                            v.m_deltaRight, out + 2 * done, n);
#endif
            else
#if defined(__SSE2__)
                resampleStereo(input, start, v.m_step, v.m_deltaStep, v.m_gainLeft, v.m_gainRight,
                               v.m_deltaLeft, v.m_deltaRight, out + 2 * done, n);
#else
                resample<2>(input, start, v.m_step, v.m_deltaStep, v.m_gainLeft, v.m_gainRight, v.m_deltaLeft,
                            v.m_deltaRight, out + 2 * done, n);
#endif
            v.m_position += whole - 1;
            v.m_fraction = std::uint32_t(end);
            v.m_fresh = false;
            if (v.m_rampLeft > 0) {
                v.m_rampLeft -= n;
                if (v.m_rampLeft == 0) {
                    v.m_gainLeft = v.m_targetLeft;
                    v.m_gainRight = v.m_targetRight;
                    v.m_step = v.m_targetStep;
                    v.m_deltaLeft = v.m_deltaRight = 0;
                    v.m_deltaStep = 0;
                } else {
                    v.m_gainLeft += v.m_deltaLeft * float(n);
                    v.m_gainRight += v.m_deltaRight * float(n);
                    v.m_step = std::uint64_t(std::int64_t(v.m_step) + v.m_deltaStep * n);
                }
            }
            done += n;
            // The end of the data.
            bool ended = false;
            if (v.m_pcm) {
                const std::int64_t length = v.m_pcm->frames();
                if (v.repeat() && length > 0)
                    v.m_position %= length;
                else
                    ended = v.m_position >= length;
            } else {
                const std::int64_t endAt = v.m_endAt.load(std::memory_order_acquire);
                ended = endAt >= 0 && v.m_position >= endAt;
                v.m_ring->release(std::max(v.m_base, v.m_position - 1));
            }
            if (ended) {
                v.m_ended.store(true, std::memory_order_release);
                std::uint32_t expected = state;
                if (state & 1u)
                    v.m_playState.compare_exchange_strong(expected, state & ~1u, std::memory_order_acq_rel);
                v.m_gainLeft = v.m_gainRight = v.m_targetLeft = v.m_targetRight = 0;
                v.m_deltaLeft = v.m_deltaRight = 0;
                v.m_rampLeft = 0;
                break;
            }
        }
    }
    std::int64_t played = v.m_position - v.m_base;
    if (v.m_pcm && v.m_ended.load(std::memory_order_relaxed))
        played = v.m_pcm->frames();
    v.m_published.store(std::uint64_t(v.m_appliedGeneration) << (64 - Voice::kGenerationBits) |
                            (std::uint64_t(std::max<std::int64_t>(played, 0)) & Voice::kFrameMask),
                        std::memory_order_release);
}

} // namespace adr
