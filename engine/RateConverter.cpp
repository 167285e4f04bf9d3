// Conversion of a sound to the output's rate. See RateConverter.h.
#include "RateConverter.h"
#include "Pcm16.h"
#include "Mixer.h"
#include "Resampler.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <tuple>

namespace adr {

namespace {

// Resamples a sound between two fixed rates, tracking the source position in whole numbers so that
// rounding never builds up. A run begins with restart, which fixes where the window of source
// frames starts; inputFrom then says where the input really begins, push appends to the window,
// and pull convolves as many output frames as the window covers. After end, pull supplies the
// trailing silence itself and stops at the last frame. Coefficient rows come from a cache shared
// across converters, while the window and position belong to one converter.
struct Ratio {
    std::int64_t up, down;
};

// 44100 to 48000 has the divisor 300 and gives 147 / 160. Two zero rates have the divisor 0, which
// must not be divided by, hence 1 / 1.
Ratio ratio(int sourceRate, int outputRate) {
    const std::int64_t g = std::gcd(std::int64_t(sourceRate), std::int64_t(outputRate));
    return g > 0 ? Ratio{sourceRate / g, outputRate / g} : Ratio{1, 1};
}

// Fractions beyond this many per frame are worked out frame by frame instead of kept.
constexpr std::int64_t kMostKeptFractions = 1024;

} // namespace

// Floats on a 32-byte boundary, which the vector forms of the kernel load.
class AlignedFloats {
public:
    void resize(std::size_t count) {
        // The 8 spare floats cover the up to 7 skipped to reach the boundary: an address 16 bytes
        // past one skips 4.
        m_data.assign(count + 8, 0.0f);
        m_first = (32 - reinterpret_cast<std::uintptr_t>(m_data.data()) % 32) % 32 / sizeof(float);
    }
    bool empty() const { return m_data.empty(); }
    float* data() { return m_data.data() + m_first; }
    const float* data() const { return m_data.data() + m_first; }

private:
    std::vector<float> m_data;
    std::size_t m_first = 0;
};

// The kernel's coefficients at each fraction r / down of a frame, made once per pair of rates and
// channel count.
struct RateConverter::Kernel {
    double step = 1;
    int taps = 0;
    int width = 0;           // floats per row: taps (a multiple of 16, so rows stay aligned)
    AlignedFloats rows;      // down rows when kept, else empty
};

namespace {

std::shared_ptr<const RateConverter::Kernel> kernelFor(int channels, std::int64_t up, std::int64_t down) {
    static std::mutex mutex;
    static std::map<std::tuple<int, std::int64_t, std::int64_t>, std::shared_ptr<const RateConverter::Kernel>> kept;
    const auto key = std::make_tuple(channels, up, down);
    // Held while the rows are made, so a second thread asking for the same key waits for the
    // finished kernel instead of making another.
    std::lock_guard lock(mutex);
    if (const auto it = kept.find(key); it != kept.end())
        return it->second;
    auto kernel = std::make_shared<RateConverter::Kernel>();
    kernel->step = double(up) / double(down);
    kernel->taps = Resampler::tapsFor(kernel->step);
    kernel->width = kernel->taps;
    if (down <= kMostKeptFractions) {
        kernel->rows.resize(std::size_t(down) * std::size_t(kernel->width));
        // Row r takes the fraction r / down in 32-bit fixed point: with 160 rows, row 80 gets
        // 0x80000000.
        for (std::int64_t r = 0; r < down; ++r)
            Resampler::coefficients(kernel->step, std::uint32_t((std::uint64_t(r) << 32) / std::uint64_t(down)),
                                    kernel->rows.data() + r * kernel->width);
    }
    kept.emplace(key, kernel);
    return kernel;
}

} // namespace

std::int64_t RateConverter::convertedFrames(std::int64_t sourceFrames, int sourceRate, int outputRate) {
    return toOutput(sourceFrames, sourceRate, outputRate);
}

std::int64_t RateConverter::toOutput(std::int64_t sourceFrame, int sourceRate, int outputRate) {
    if (sourceFrame <= 0)
        return 0;
    const Ratio q = ratio(sourceRate, outputRate);
    // Rounds up: at 147 / 160, source frame 100 falls at 108.8 and gives 109. toSource rounds
    // down, so 109 (at 100.1) leads back to 100.
    return (sourceFrame * q.down + q.up - 1) / q.up;
}

std::int64_t RateConverter::toSource(std::int64_t outputFrame, int sourceRate, int outputRate) {
    if (outputFrame <= 0)
        return 0;
    const Ratio q = ratio(sourceRate, outputRate);
    return outputFrame * q.up / q.down;
}

RateConverter::RateConverter(int channels, int sourceRate, int outputRate) : m_channels(channels) {
    const Ratio q = ratio(sourceRate, outputRate);
    m_up = q.up;
    m_down = q.down;
    m_kernel = kernelFor(channels, m_up, m_down);
    if (m_kernel->rows.empty())
        m_scratch.resize(std::size_t(m_kernel->width));
}

RateConverter::~RateConverter() = default;

std::int64_t RateConverter::sourceOf(std::int64_t frame) const {
    return frame * m_up / m_down;
}

std::int64_t RateConverter::restart(std::int64_t first) {
    m_next = std::max<std::int64_t>(first, 0);
    m_last = 0;
    m_ended = false;
    m_skip = 0;
    m_window.clear();
    // The window reaches back by the kernel's history, so restart(0) starts it before frame 0.
    m_start = sourceOf(m_next) - Resampler::kHistory;
    m_inputEnd = m_start;
    return m_start;
}

// Call it after restart and before push: it empties the window and measures the gap or the surplus
// against m_start.
void RateConverter::inputFrom(std::int64_t sourceFrame) {
    m_window.clear();
    m_skip = 0;
    if (sourceFrame > m_start)
        m_window.assign(std::size_t(sourceFrame - m_start) * std::size_t(m_channels), 0.0f);
    else
        m_skip = m_start - sourceFrame;
    m_inputEnd = sourceFrame;
}

void RateConverter::push(const float* frames, std::int32_t count) {
    if (count <= 0 || m_ended)
        return;
    // Counts skipped frames too, since end derives the length from the source position reached,
    // not from what the window holds.
    m_inputEnd += count;
    const std::int64_t dropped = std::min<std::int64_t>(m_skip, count);
    m_skip -= dropped;
    m_window.insert(m_window.end(), frames + dropped * m_channels, frames + std::int64_t(count) * m_channels);
}

void RateConverter::end() {
    if (m_ended)
        return;
    m_ended = true;
    // The same rounding up as toOutput, so the length agrees with convertedFrames.
    m_last = (m_inputEnd * m_down + m_up - 1) / m_up;
    if (m_inputEnd <= 0)
        m_last = 0;
}

std::int32_t RateConverter::pull(float* out, std::int32_t max) {
    const int ch = m_channels;
    const Kernel& kernel = *m_kernel;
    const int before = kernel.taps / 2 - 1; // taps before a position's whole frame
    std::int64_t n = max;
    const std::int64_t windowEnd = m_start + std::int64_t(m_window.size()) / ch;
    if (m_ended) {
        n = std::min(n, m_last - m_next);
        if (n <= 0)
            return 0;
        // Silence after the last frame, as far as the kernel reads.
        const std::int64_t needed = sourceOf(m_next + n - 1) + Resampler::kLookahead + 1;
        // Only the window grows; m_inputEnd stays, so this silence does not lengthen the copy.
        if (needed > windowEnd)
            m_window.resize(std::size_t(needed - m_start) * std::size_t(ch), 0.0f);
    } else {
        // The frames whose reach ends inside the window.
        const std::int64_t lastCentre = windowEnd - 1 - Resampler::kLookahead;
        // Past this check lastCentre is at least 0, which the rounding-up division below relies
        // on.
        if (sourceOf(m_next) > lastCentre)
            return 0;
        // The first frame past lastCentre: frames j with j * up / down <= lastCentre.
        const std::int64_t reach = ((lastCentre + 1) * m_down + m_up - 1) / m_up;
        n = std::min(n, reach - m_next);
    }
    if (n <= 0)
        return 0;
    std::int64_t numerator = m_next * m_up; // the source position of m_next, times down
    std::int64_t whole = numerator / m_down;
    std::int64_t rest = numerator % m_down;
    const std::int64_t upWhole = m_up / m_down, upRest = m_up % m_down;
    constexpr int kBatch = 256;
    const float* xs[kBatch];
    const float* cs[kBatch];
    for (std::int64_t done = 0; done < n;) {
        // Without kept rows the batch is one frame, because m_scratch holds a single row and the
        // next frame would overwrite it.
        const int batch = int(std::min<std::int64_t>(n - done, kernel.rows.empty() ? 1 : kBatch));
        for (int j = 0; j < batch; ++j) {
            // These pointers lead into m_window, so it must not be resized before convolve has
            // read them.
            xs[j] = m_window.data() + (whole - before - m_start) * ch;
            if (!kernel.rows.empty()) {
                cs[j] = kernel.rows.data() + rest * kernel.width;
            } else {
                Resampler::coefficients(kernel.step,
                                        std::uint32_t((std::uint64_t(rest) << 32) / std::uint64_t(m_down)),
                                        m_scratch.data());
                cs[j] = m_scratch.data();
            }
            whole += upWhole;
            rest += upRest;
            // One carry is enough: rest and upRest are both below m_down, so their sum is below
            // twice that.
            if (rest >= m_down) {
                rest -= m_down;
                ++whole;
            }
        }
        Resampler::convolve(ch, xs, cs, kernel.taps, out + done * ch, batch);
        done += batch;
    }
    m_next += n;
    // Let go of the input the kernel will not read again.
    const std::int64_t keepFrom = sourceOf(m_next) - Resampler::kHistory;
    // Waits for 8192 frames to drop, so that moving the remaining samples down is not repeated on
    // each call.
    if (keepFrom - m_start >= 8192) {
        // A large step can put keepFrom past the window's end. Dropping no more than the window
        // holds keeps m_start at the frame the next push brings.
        const std::int64_t drop = std::min<std::int64_t>(keepFrom - m_start, std::int64_t(m_window.size()) / ch);
        m_window.erase(m_window.begin(), m_window.begin() + drop * ch);
        m_start += drop;
    }
    return std::int32_t(n);
}

namespace {

std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
    const std::int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    return -floorDiv(-a, b);
}

} // namespace

std::int64_t RateConverter::loopReach() const {
    // The loop's frames before the copy's start read back across the seam, its frames past the end
    // forward into the next pass: each as far as those frames lie in the source, and the kernel's
    // length beyond.
    return ceilDiv((kLoopBefore + kLoopAfter + 2) * m_up, m_down) + 2 * std::int64_t(m_kernel->taps) + 4;
}

bool RateConverter::makeLoop(PcmLoop& loop, std::int64_t sourceFrames, const float* head, std::int64_t headFrames,
                             const float* tail, std::int64_t tailFrames) const {
    if (sourceFrames <= 0)
        return false;
    const int ch = m_channels;
    const Kernel& kernel = *m_kernel;
    const std::int64_t taps = kernel.taps, before = taps / 2 - 1;
    const std::int64_t copy = (sourceFrames * m_down + m_up - 1) / m_up; // convertedFrames
    // The copy's frames whose taps all lie within the sound are the loop's own: from the first
    // whose first tap is at or after frame 0 to the last whose last tap is before the end.
    const std::int64_t ownFirst = ceilDiv(before * m_down, m_up);
    const std::int64_t ownEnd = std::max<std::int64_t>(ceilDiv((sourceFrames - taps + before + 1) * m_down, m_up), 0);
    loop.headFirst = -kLoopBefore;
    loop.headEnd = std::clamp<std::int64_t>(ownFirst, 0, copy);
    loop.tailStart = std::clamp<std::int64_t>(ownEnd, loop.headEnd, copy);
    loop.tailEnd = copy + kLoopAfter;

    // Source frame k of the repeated sound, from the frames kept at either end.
    const float silence[2] = {0, 0};
    auto at = [&](std::int64_t k) -> const float* {
        const std::int64_t m = ((k % sourceFrames) + sourceFrames) % sourceFrames;
        if (m < headFrames)
            return head + m * ch;
        if (m >= sourceFrames - tailFrames)
            return tail + (m - (sourceFrames - tailFrames)) * ch;
        return silence; // not kept: loopReach says what must be
    };
    std::vector<float> window(std::size_t(taps) * std::size_t(ch));
    std::vector<float> scratch(kernel.rows.empty() ? std::size_t(taps) : 0);
    std::vector<float> out;
    auto convert = [&](std::int64_t first, std::int64_t end, std::vector<std::int16_t>& kept) {
        out.assign(std::size_t(std::max<std::int64_t>(end - first, 0)) * std::size_t(ch), 0.0f);
        for (std::int64_t j = first; j < end; ++j) {
            // As pull works it out for the same frame of a conversion of the passes one after
            // another: the same taps, the same coefficients, the same sum.
            const std::int64_t numerator = j * m_up;
            const std::int64_t whole = floorDiv(numerator, m_down);
            const std::int64_t rest = numerator - whole * m_down;
            for (std::int64_t k = 0; k < taps; ++k)
                std::memcpy(window.data() + k * ch, at(whole - before + k), sizeof(float) * std::size_t(ch));
            const float* c;
            if (!kernel.rows.empty()) {
                c = kernel.rows.data() + rest * kernel.width;
            } else {
                Resampler::coefficients(kernel.step, std::uint32_t((std::uint64_t(rest) << 32) / std::uint64_t(m_down)),
                                        scratch.data());
                c = scratch.data();
            }
            const float* x = window.data();
            Resampler::convolve(ch, &x, &c, int(taps), out.data() + (j - first) * ch, 1);
        }
        kept.resize(out.size()); // kept as the copy is (Pcm16.h)
        toPcm16(out.data(), kept.data(), out.size());
    };
    convert(loop.headFirst, loop.headEnd, loop.head);
    convert(loop.tailStart, loop.tailEnd, loop.tail);
    // The period, sourceFrames * down / up frames, in 32.32.
    const std::uint64_t scaled = std::uint64_t(sourceFrames) * std::uint64_t(m_down), up = std::uint64_t(m_up);
    const std::uint64_t whole = scaled / up, rest = scaled % up; // whole < 2^32: a sound's frames fit 32 bits
    loop.period = (whole << 32) + (rest << 32) / up;
    loop.remainder = (rest << 32) % up;
    loop.denominator = up;
    return true;
}

} // namespace adr
