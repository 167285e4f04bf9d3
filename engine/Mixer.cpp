// The mixer. See Mixer.h for the threading rules, the pan law and the ramps, Resampler.h for the
// kernels.
#include "Mixer.h"
#include "OutputStage.h"
#include "RateConverter.h"
#include "Resampler.h"

#include <algorithm>
#include <cmath>

namespace adr {

namespace {

// The fastest a voice may step through its frames per output frame: 384 kHz at pitch 2 into 48 kHz.
constexpr std::uint64_t kMaxStep = std::uint64_t(16) << 32;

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

// A voice over a sound's loop reads around its position within the period: the kernel's history
// before it, and a block at the highest pitch and the kernel's look-ahead after the period's end.
static_assert(RateConverter::kLoopBefore >= Resampler::kHistory + 1);
static_assert(Mixer::kSeekHistory == Resampler::kHistory);
static_assert(RateConverter::kLoopAfter >= std::int64_t(kMaxPitch) * Mixer::kBlockFrames + Resampler::kLookahead + 2);
static_assert(Mixer::kSegmentReach >= std::int64_t(kMaxPitch) * Mixer::kBlockFrames + Resampler::kLookahead + 2);

// Moves a position that reached the end of a loop's pass back by the pass's length: the period's
// whole 32.32 part, and one more step of 2^-32 whenever the remainder carried past it makes one, so
// that passes keep the exact period on average. True when the position moved.
bool wrapLoop(const PcmLoop& loop, std::int64_t& position, std::uint32_t& fraction, std::uint64_t& carry) {
    // A sound's frames fit 32 bits (kMaxDecodedFrames), so a position within it fits 32.32.
    if (position < 0 || position >= (std::int64_t(1) << 32))
        return false;
    std::uint64_t at = (std::uint64_t(position) << 32) | fraction;
    bool moved = false;
    for (;;) {
        const std::uint64_t sum = carry + loop.remainder;
        const bool extra = sum >= loop.denominator;
        const std::uint64_t pass = loop.period + (extra ? 1 : 0);
        if (at < pass)
            break;
        at -= pass;
        carry = extra ? sum - loop.denominator : sum;
        moved = true;
    }
    position = std::int64_t(at >> 32);
    fraction = std::uint32_t(at);
    return moved;
}

// A mixer goes through every voice for one block before the next block, so with hundreds of voices
// a voice's frames have left the caches by the time it comes back, and reading them waits on
// memory. A read of frames [.., end) of a sound asks for as many again after them (within the
// frames there are), so that they are in the cache when the mixer comes back: a few hundred
// kilobytes for hundreds of voices, well within the second-level cache.
void readAhead(const PcmData& pcm, std::int64_t end, std::int64_t count, std::int64_t frames) {
    const std::int64_t ahead = std::min(count, frames - end);
    if (end >= 0 && ahead > 0)
        prefetchPcm16(pcm.samples.data() + end * pcm.channels, std::size_t(ahead * pcm.channels));
}

} // namespace

// ---- Voice

Voice::Voice(std::shared_ptr<const PcmData> pcm)
    : m_pcm(std::move(pcm)), m_channels(m_pcm->channels), m_sampleRate(m_pcm->sampleRate) {}

Voice::Voice(int channels, int sampleRate, std::shared_ptr<const PendingPcm> pending)
    : m_pending(std::move(pending)), m_channels(channels), m_sampleRate(sampleRate) {}

Voice::Voice(int channels, int sampleRate, std::shared_ptr<RingFeed> feed)
    : m_feed(std::move(feed)), m_channels(channels), m_sampleRate(sampleRate) {}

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

void Voice::endPlay(std::uint32_t state) {
    std::uint32_t expected = state;
    if (state & 1u)
        m_playState.compare_exchange_strong(expected, state & ~1u, std::memory_order_acq_rel);
}

std::uint64_t Voice::pack(std::uint32_t generation, std::int64_t frame) {
    return std::uint64_t(generation) << (64 - kGenerationBits) |
           (std::uint64_t(std::max<std::int64_t>(frame, 0)) & kFrameMask);
}

std::uint32_t Voice::seek(std::int64_t frame, bool crossfade) {
    m_hostGeneration = nextGeneration();
    const std::int64_t kept = std::clamp<std::int64_t>(frame, 0, std::int64_t(kCrossfadeBit - 1));
    m_seekRequest.store(pack(m_hostGeneration, kept) | (crossfade ? kCrossfadeBit : 0),
                        std::memory_order_release);
    return m_hostGeneration;
}

void Voice::seekRequest(std::uint32_t& generation, std::int64_t& frame, bool& crossfade) const {
    const std::uint64_t value = m_seekRequest.load(std::memory_order_acquire);
    generation = std::uint32_t(value >> (64 - kGenerationBits));
    frame = std::int64_t(value & kFrameMask & ~kCrossfadeBit);
    crossfade = (value & kCrossfadeBit) != 0;
}

void Voice::publish(std::uint32_t generation, std::int64_t frame) {
    m_published.store(pack(generation, frame), std::memory_order_release);
}

void Voice::published(std::uint32_t& generation, std::int64_t& frame) const {
    const std::uint64_t value = m_published.load(std::memory_order_acquire);
    generation = std::uint32_t(value >> (64 - kGenerationBits));
    frame = std::int64_t(value & kFrameMask);
}

// ---- Mixer

Mixer::Mixer(int sampleRate)
    : m_sampleRate(sampleRate), m_rampFrames(std::max(1, sampleRate * kRampMilliseconds / 1000)),
      m_cells(new std::atomic<Voice*>[kMaxVoices]), m_dropped(2 * kMaxVoices),
      m_input(std::size_t((kMaxStep >> 32) * kBlockFrames + Resampler::kHistory + Resampler::kLookahead + 8) *
              2),
      m_limiter(sampleRate, kBlockFrames) {
    static_assert(kMaxVoices % 64 == 0);
    Resampler::prepare();
    for (int i = 0; i < kMaxVoices; ++i)
        m_cells[i].store(nullptr, std::memory_order_relaxed);
    m_active.reserve(kMaxVoices);
}

Mixer::~Mixer() {
    for (int i = 0; i < kMaxVoices; ++i)
        delete m_cells[i].load(std::memory_order_acquire);
    Voice* voice = nullptr;
    while (m_dropped.pop(voice))
        delete voice;
    for (const Slot& slot : m_active)
        delete slot.voice;
}

bool Mixer::add(Voice* voice) {
    std::lock_guard lock(m_hostMutex);
    collectLocked();
    if (m_liveCount >= kMaxVoices)
        return false;
    // Cells hold voices that are added and not removed, so one of them is free. The search starts
    // after the cell used last: the output has most likely taken in what lies before it.
    int cell = m_nextCell;
    while (m_cells[cell].load(std::memory_order_acquire) != nullptr)
        cell = (cell + 1) % kMaxVoices;
    m_nextCell = (cell + 1) % kMaxVoices;
    voice->m_cell = cell;
    m_cells[cell].store(voice, std::memory_order_release);
    m_waiting[cell / 64].fetch_or(std::uint64_t(1) << (cell % 64), std::memory_order_acq_rel);
    ++m_liveCount;
    return true;
}

void Mixer::remove(Voice* voice) {
    std::lock_guard lock(m_hostMutex);
    --m_liveCount;
    // Still in its cell: the output never saw it, and it is freed now (its bit may stay set; the
    // output then finds the cell empty, or the voice added there next).
    Voice* expected = voice;
    if (m_cells[voice->m_cell].compare_exchange_strong(expected, nullptr, std::memory_order_acq_rel))
        delete voice;
    else
        voice->markRemoved();
    collectLocked();
}

void Mixer::collect() {
    std::lock_guard lock(m_hostMutex);
    collectLocked();
}

void Mixer::collectLocked() {
    Voice* dropped = nullptr;
    while (m_dropped.pop(dropped))
        delete dropped;
}

void Mixer::prepare() {
    admit();
    for (Slot& slot : m_active)
        applySeek(slot);
}

bool Mixer::idle() {
    prepare();
    for (const Slot& slot : m_active) {
        if (slot.voice->isPlaying() || !slot.head.silent() || slot.fade.left > 0)
            return false;
    }
    return true;
}

void Mixer::admit() {
    // Let go of the removed voices first, so that the room they took is there for the new ones. A
    // voice stays if the queue back were full (it cannot be: see m_cells), to be let go of later.
    for (std::size_t i = 0; i < m_active.size();) {
        if (m_active[i].voice->removed() && m_dropped.push(m_active[i].voice)) {
            m_active[i] = m_active.back();
            m_active.pop_back();
        } else {
            ++i;
        }
    }
    for (int word = 0; word < kCellWords; ++word) {
        std::uint64_t bits = m_waiting[word].load(std::memory_order_acquire);
        while (bits != 0 && m_active.size() < std::size_t(kMaxVoices)) {
            const int bit = __builtin_ctzll(bits);
            bits &= bits - 1;
            // The bit is cleared before the cell is emptied: a voice the host puts there meanwhile
            // sets it again, or is taken now.
            m_waiting[word].fetch_and(~(std::uint64_t(1) << bit), std::memory_order_acq_rel);
            if (Voice* voice = m_cells[word * 64 + bit].exchange(nullptr, std::memory_order_acq_rel))
                m_active.push_back(Slot{voice, Playhead{}, Fade{}});
        }
    }
}

void Mixer::render(float* out, int frames) {
    if (frames > kBlockFrames) {
        // A long period goes voice by voice over all of it, so that each voice's frames are read in
        // one run (with hundreds of voices, the memory a voice reads is what a block costs), then
        // through the limiter block by block. Host changes are taken once per period instead of
        // once per block; ramps, seeks and ends fall on the same frames.
        admit();
        std::fill(out, out + 2 * std::int64_t(frames), 0.0f);
        if (!m_active.empty() || m_limiter.gain() != 1.0f) { // else silence, as in mixBlock
            for (Slot& slot : m_active)
                renderVoice(slot, out, frames);
            m_limiter.process(out, frames);
        }
        frames = 0;
    }
    while (frames > 0) {
        const int n = std::min(frames, kBlockFrames);
        mixBlock(out, n);
        out += 2 * n;
        frames -= n;
    }
    if (m_hungry) {
        m_hungry = false;
        if (m_hungerSignal)
            m_hungerSignal();
    }
}

void Mixer::askForMore(RingFeed& feed) {
    if (!feed.wanted.exchange(true, std::memory_order_acq_rel))
        m_hungry = true;
}

void Mixer::mixBlock(float* out, int frames) {
    admit();
    std::fill(out, out + 2 * frames, 0.0f);
    // No voice and the limiter at rest: silence would pass it untouched, so it is not looked at (an
    // output that is open with nothing playing costs no more than its own callback).
    if (m_active.empty() && m_limiter.gain() == 1.0f)
        return;
    for (Slot& slot : m_active)
        renderVoice(slot, out, frames);
    m_limiter.process(out, frames);
}

void Mixer::updateTargets(Slot& slot) {
    const Voice& v = *slot.voice;
    Playhead& h = slot.head;
    const bool playing = v.isPlaying();
    const float volume = v.volume(), pan = v.pan(), pitch = v.pitch();
    if (!(volume == h.lastVolume && pan == h.lastPan && pitch == h.lastPitch)) {
        // Only when something changed: the trigonometry is the dearest part of a block's set-up.
        h.lastVolume = volume;
        h.lastPan = pan;
        h.lastPitch = pitch;
        panGains(clampOr(volume, 0.0f, 1.0f, 1.0f), clampOr(pan, -1.0f, 1.0f, 0.0f), v.channels(), h.playLeft,
                 h.playRight);
        const double ratio =
            double(v.sampleRate()) / m_sampleRate * clampOr(pitch, kMinPitch, kMaxPitch, 1.0f);
        h.playStep =
            std::clamp<std::uint64_t>(std::uint64_t(std::llround(ratio * kFractionScale)), 1, kMaxStep);
    }
    const float left = playing ? h.playLeft : 0.0f;
    const float right = playing ? h.playRight : 0.0f;
    const std::uint64_t step = h.playStep;
    if (playing && h.fresh) {
        // A voice that starts at the beginning of its data (or of a seek while it was silent)
        // starts at full gain: the sound's own first frame is where it begins, there is nothing to
        // click against.
        h.gainLeft = h.targetLeft = left;
        h.gainRight = h.targetRight = right;
        h.step = h.targetStep = step;
        h.deltaLeft = h.deltaRight = 0;
        h.deltaStep = 0;
        h.rampLeft = 0;
        return;
    }
    if (!playing && h.gainLeft == 0 && h.gainRight == 0) {
        // Silent and staying so: nothing to ramp, and the voice must not move.
        h.targetLeft = h.targetRight = 0;
        h.step = h.targetStep = step;
        h.deltaLeft = h.deltaRight = 0;
        h.deltaStep = 0;
        h.rampLeft = 0;
        return;
    }
    if (left == h.targetLeft && right == h.targetRight && step == h.targetStep)
        return;
    h.targetLeft = left;
    h.targetRight = right;
    h.targetStep = step;
    h.rampLeft = m_rampFrames;
    h.deltaLeft = (left - h.gainLeft) / float(m_rampFrames);
    h.deltaRight = (right - h.gainRight) / float(m_rampFrames);
    h.deltaStep = (std::int64_t(step) - std::int64_t(h.step)) / m_rampFrames;
}

const float* Mixer::gather(Slot& slot, std::int64_t first, std::int64_t count) {
    return gather(*slot.voice, slot.head.base, INT64_MAX, slot.head.looped, first, count);
}

const float* Mixer::gatherLoop(const PcmData& pcm, bool looped, std::int64_t first, std::int64_t count) {
    const PcmLoop& loop = pcm.loop;
    const int channels = pcm.channels;
    const std::int16_t* data = pcm.samples.data();
    float* const start = m_input.data();
    float* out = start;
    const std::int64_t end = first + count;
    for (std::int64_t k = first; k < end;) {
        std::int64_t run;
        const std::int16_t* from = nullptr; // nullptr: silence
        if (k < loop.headFirst || k >= loop.tailEnd) {
            run = (k < loop.headFirst ? std::min(end, loop.headFirst) : end) - k;
        } else if (k < 0 || (looped && k < loop.headEnd)) {
            // Until the voice comes round, its first pass starts from silence as the sound does.
            run = std::min(end, looped ? loop.headEnd : 0) - k;
            if (looped)
                from = loop.head.data() + (k - loop.headFirst) * channels;
        } else if (k < loop.tailStart) {
            run = std::min(end, loop.tailStart) - k; // the copy's own frames
            from = data + k * channels;
            readAhead(pcm, k + run, count, loop.tailStart);
        } else {
            run = std::min(end, loop.tailEnd) - k;
            from = loop.tail.data() + (k - loop.tailStart) * channels;
        }
        if (from)
            fromPcm16(from, out, std::size_t(run * channels));
        else
            std::fill(out, out + run * channels, 0.0f);
        out += run * channels;
        k += run;
    }
    return start;
}

const float* Mixer::gather(const Voice& v, std::int64_t base, std::int64_t limit, bool looped, std::int64_t first,
                           std::int64_t count) {
    const int channels = v.channels();
    float* const start = m_input.data();
    float* out = start;
    if (const FrameRing* ring = v.ring()) {
        std::int64_t end = first + count;
        const std::int64_t endAt = v.endAt();
        std::int64_t dataEnd = std::min(end, limit);
        if (endAt >= 0)
            dataEnd = std::min(dataEnd, endAt);
        if (dataEnd > ring->written()) {
            askForMore(*v.feed());
            return nullptr; // the decoder is behind: hold the voice where it is
        }
        if (first >= base && dataEnd == end) {
            if (const float* frames = ring->frames(first, count))
                return frames; // all the voice's, in one run: read it where it lies
        }
        std::int64_t k = first;
        if (k < base) {
            const std::int64_t silent = std::min(end, base) - k;
            std::fill(out, out + silent * channels, 0.0f);
            out += silent * channels;
            k += silent;
        }
        if (k < dataEnd) {
            ring->copy(k, dataEnd - k, out);
            out += (dataEnd - k) * channels;
            k = dataEnd;
        }
        if (k < end)
            std::fill(out, out + (end - k) * channels, 0.0f);
        return start;
    }
    const PcmData* pcm = v.pcm();
    if (!pcm)
        return nullptr; // the sound is not named yet
    const std::int64_t length = pcm->frames();
    const std::int16_t* data = pcm->samples.data();
    const bool complete = pcm->complete();
    // Until the end is known, the frames before the first are silence, as at a ring's start.
    const bool looping = complete && v.repeat() && length > 0;
    if (looping && pcm->hasLoop())
        return gatherLoop(*pcm, looped, first, count);
    if (!complete && first + count > length)
        return nullptr; // still being decoded: wait for the frames, as for a ring
    if (first >= 0 && first + count <= length) {
        fromPcm16(data + first * channels, start, std::size_t(count * channels)); // all inside the sound
        readAhead(*pcm, first + count, count, length);
        return start;
    }
    std::int64_t k = first;
    while (count > 0) {
        std::int64_t run;
        if (looping) {
            const std::int64_t at = ((k % length) + length) % length;
            run = std::min(count, length - at);
            fromPcm16(data + at * channels, out, std::size_t(run * channels));
            readAhead(*pcm, at + run, count, length);
        } else if (k < 0 || k >= length) {
            run = k < 0 ? std::min(count, -k) : count;
            std::fill(out, out + run * channels, 0.0f);
        } else {
            run = std::min(count, length - k);
            fromPcm16(data + k * channels, out, std::size_t(run * channels));
        }
        out += run * channels;
        k += run;
        count -= run;
    }
    return start;
}

void Mixer::applySeek(Slot& slot) {
    Voice& v = *slot.voice;
    Playhead& h = slot.head;
    std::uint32_t generation = 0;
    std::int64_t frame = 0;
    bool crossfade = false;
    v.seekRequest(generation, frame, crossfade);
    if (generation != h.appliedGeneration) {
        Fade& f = slot.fade;
        // A sounding voice crossfades: where it was fades out over the ramp while the new position
        // fades in, so a seek does not click. A silent one simply starts at the new frame.
        if (crossfade && (h.gainLeft != 0 || h.gainRight != 0) && !v.hasEnded()) {
            f.left = m_rampFrames;
            f.position = h.position;
            f.fraction = h.fraction;
            f.step = h.step;
            f.base = h.base;
            // A ring holds the new position's frames from its history before the seek index on.
            f.limit = v.ring() ? frame - kSeekHistory : INT64_MAX;
            f.looped = h.looped;
            f.carry = h.carry;
            f.gainLeft = h.gainLeft;
            f.gainRight = h.gainRight;
            f.deltaLeft = -h.gainLeft / float(m_rampFrames);
            f.deltaRight = -h.gainRight / float(m_rampFrames);
            h.fresh = false;
            h.gainLeft = h.gainRight = h.targetLeft = h.targetRight = 0; // updateTargets ramps it in
            h.deltaLeft = h.deltaRight = 0;
            h.rampLeft = 0;
        } else {
            f.left = 0;
            h.fresh = true;
        }
        h.appliedGeneration = generation;
        h.position = frame;
        h.fraction = 0;
        h.looped = false;
        h.carry = 0;
        h.origin = v.ring() ? h.position : 0;
        h.base = v.ring() ? h.position - kSeekHistory : 0;
        v.setEnded(false);
        if (v.ring())
            releaseRing(slot); // the frames before the new position go: a restart may be waiting for them
    }
}

bool Mixer::mixSegment(Slot& slot, float* out, int frames, std::uint64_t& end) {
    const Playhead& h = slot.head;
    // The frames this segment reads: the kernel's history before the current position to its
    // look-ahead past the position after the segment. A voice over a sound converts what it reads,
    // so it reads no more than the kernel takes at its step (a ring's frames are read where they
    // lie, and its voice waits until the ring has its whole reach).
    int before = Resampler::kHistory, after = Resampler::kLookahead;
    if (slot.voice->overSound())
        Resampler::reach(h.step, h.deltaStep, h.fraction, before, after);
    const std::uint64_t start = (std::uint64_t(before) << 32) | h.fraction;
    const std::int64_t advance =
        std::int64_t(h.step) * frames + h.deltaStep * (std::int64_t(frames) * (frames - 1) / 2);
    const std::uint64_t last = start + std::uint64_t(advance);
    const float* input = gather(slot, h.position - before, std::int64_t(last >> 32) + after + 1);
    if (!input)
        return false;
    Resampler::resample(slot.voice->channels(), input, start, h.step, h.deltaStep, h.gainLeft, h.gainRight,
                        h.deltaLeft, h.deltaRight, out, frames);
    end = h.fraction + std::uint64_t(advance);
    return true;
}

int Mixer::mixFade(Slot& slot, float* out, int frames) {
    Fade& f = slot.fade;
    const Voice& v = *slot.voice;
    const int n = std::min(frames, f.left);
    const std::uint64_t start = (std::uint64_t(Resampler::kHistory) << 32) | f.fraction;
    const std::uint64_t end = start + f.step * std::uint64_t(n);
    const std::int64_t whole = std::int64_t(end >> 32);
    // Within [base, limit) a ring always has the frames: they were there before the seek.
    if (const float* input = gather(v, f.base, f.limit, f.looped, f.position - Resampler::kHistory,
                                    whole + Resampler::kLookahead + 1))
        Resampler::resample(v.channels(), input, start, f.step, 0, f.gainLeft, f.gainRight, f.deltaLeft,
                            f.deltaRight, out, n);
    f.position += whole - Resampler::kHistory;
    f.fraction = std::uint32_t(end);
    if (const PcmData* pcm = v.pcm(); pcm && v.repeat() && pcm->frames() > 0) {
        if (pcm->complete() && pcm->hasLoop()) {
            if (wrapLoop(pcm->loop, f.position, f.fraction, f.carry))
                f.looped = true;
        } else {
            f.position %= pcm->frames();
        }
    }
    f.gainLeft += f.deltaLeft * float(n);
    f.gainRight += f.deltaRight * float(n);
    f.left -= n;
    return n;
}

void Mixer::advance(Playhead& h, int frames, std::uint64_t end) {
    h.position += std::int64_t(end >> 32);
    h.fraction = std::uint32_t(end);
    h.fresh = false;
    if (h.rampLeft > 0) {
        h.rampLeft -= frames;
        if (h.rampLeft == 0) {
            h.gainLeft = h.targetLeft;
            h.gainRight = h.targetRight;
            h.step = h.targetStep;
            h.deltaLeft = h.deltaRight = 0;
            h.deltaStep = 0;
        } else {
            h.gainLeft += h.deltaLeft * float(frames);
            h.gainRight += h.deltaRight * float(frames);
            h.step = std::uint64_t(std::int64_t(h.step) + h.deltaStep * frames);
        }
    }
}

void Mixer::takeSplice(Slot& slot) {
    RingFeed& feed = *slot.voice->feed();
    std::int64_t from = feed.jumpFrom.load(std::memory_order_acquire);
    if (from < 0 || slot.head.position < from)
        return;
    if (!feed.jumpFrom.compare_exchange_strong(from, -1, std::memory_order_acq_rel))
        return; // taken back by a seek meanwhile
    const std::int64_t by = feed.jumpBy.load(std::memory_order_relaxed);
    Playhead& h = slot.head;
    h.position += by;
    h.origin += by; // the frames played go on counting
}

bool Mixer::reachedEnd(Slot& slot) {
    Voice& v = *slot.voice;
    Playhead& h = slot.head;
    if (v.overSound()) {
        const PcmData* pcm = v.pcm(); // named: the segment just mixed read it
        if (!pcm->complete())
            return false;
        const std::int64_t length = pcm->frames();
        if (v.repeat() && length > 0) {
            if (!pcm->hasLoop())
                h.position %= length;
            else if (wrapLoop(pcm->loop, h.position, h.fraction, h.carry))
                h.looped = true;
            return false;
        }
        return h.position >= length;
    }
    const std::int64_t endAt = v.endAt();
    FrameRing& ring = *v.ring();
    releaseRing(slot);
    // Below a quarter of the ring ahead (the decoder keeps it half full), ask for more.
    if (endAt < 0 && ring.written() - ring.readIndex() < ring.capacity() / 4)
        askForMore(*v.feed());
    return endAt >= 0 && h.position >= endAt;
}

void Mixer::releaseRing(Slot& slot) {
    const Playhead& h = slot.head;
    const Fade& f = slot.fade;
    FrameRing& ring = *slot.voice->ring();
    ring.release(f.left > 0 ? std::max(f.base, f.position - Resampler::kHistory)
                            : std::max(h.base, h.position - Resampler::kHistory));
    RingFeed& feed = *slot.voice->feed();
    const std::int64_t wanted = feed.roomWanted.load(std::memory_order_acquire);
    if (wanted > 0 && ring.capacity() - (ring.written() - ring.readIndex()) >= wanted)
        askForMore(feed);
}

void Mixer::endVoice(Slot& slot, std::uint32_t state) {
    Playhead& h = slot.head;
    slot.voice->setEnded(true);
    slot.voice->endPlay(state);
    h.gainLeft = h.gainRight = h.targetLeft = h.targetRight = 0;
    h.deltaLeft = h.deltaRight = 0;
    h.rampLeft = 0;
}

void Mixer::publish(Slot& slot) {
    const Voice& v = *slot.voice;
    std::int64_t played = slot.head.position - slot.head.origin;
    if (v.overSound() && v.hasEnded())
        played = v.pcmFrames();
    slot.voice->publish(slot.head.appliedGeneration, played);
}

void Mixer::renderVoice(Slot& slot, float* out, int frames) {
    // The play state first: a host that seeks and then plays has its seek seen with its play.
    const std::uint32_t state = slot.voice->playState();
    applySeek(slot);
    updateTargets(slot);
    // The fade, a block at a time (the room gather has).
    for (int faded = 0; slot.fade.left > 0 && faded < frames;)
        faded += mixFade(slot, out + 2 * faded, std::min(frames - faded, kBlockFrames));
    Playhead& h = slot.head;
    const Voice& v = *slot.voice;
    // Stopped and faded out, the voice keeps its place.
    if ((state & 1u) != 0 || !h.silent()) {
        for (int done = 0; done < frames;) {
            // A segment ends where a ramp does, so that each runs at one rate of change, and is at
            // most a block (the room gather has).
            const int n = std::min(h.rampLeft > 0 ? std::min(frames - done, h.rampLeft) : frames - done, kBlockFrames);
            std::uint64_t end = 0;
            if (!v.overSound())
                takeSplice(slot);
            if (!mixSegment(slot, out + 2 * done, n, end)) {
                // Waiting for frames: what it read before, and a fade that ended meanwhile, make
                // room for them.
                if (!v.overSound())
                    releaseRing(slot);
                break;
            }
            advance(h, n, end);
            done += n;
            if (reachedEnd(slot)) {
                endVoice(slot, state);
                break;
            }
        }
    }
    publish(slot);
}

} // namespace adr
