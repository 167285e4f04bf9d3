// Conversion of a sound to the output's rate. See RateConverter.h.
#include "RateConverter.h"
#include "Resampler.h"

#include <algorithm>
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

} // namespace adr
