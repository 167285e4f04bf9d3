// Conversion of a sound to the output's rate. See RateConverter.h.
#include "RateConverter.h"
#include "Resampler.h"

#include <algorithm>
#include <cmath>

namespace adr {

std::uint64_t RateConverter::stepFor(int sourceRate, int outputRate) {
    const double ratio = double(sourceRate) / double(outputRate);
    return std::max<std::uint64_t>(1, std::uint64_t(std::llround(ratio * 4294967296.0)));
}

std::int64_t RateConverter::convertedFrames(std::int64_t sourceFrames, std::uint64_t step) {
    return toOutput(sourceFrames, step);
}

std::int64_t RateConverter::toOutput(std::int64_t sourceFrame, std::uint64_t step) {
    if (sourceFrame <= 0)
        return 0;
    return std::int64_t(((std::uint64_t(sourceFrame) << 32) + step - 1) / step);
}

std::int64_t RateConverter::toSource(std::int64_t outputFrame, std::uint64_t step) {
    if (outputFrame <= 0)
        return 0;
    return std::int64_t((std::uint64_t(outputFrame) * step) >> 32);
}

RateConverter::RateConverter(int channels, int sourceRate, int outputRate)
    : m_channels(channels), m_step(stepFor(sourceRate, outputRate)),
      m_stereo(std::size_t(kBatch) * 2) {}

std::int64_t RateConverter::restart(std::int64_t first) {
    m_next = std::max<std::int64_t>(first, 0);
    m_last = 0;
    m_ended = false;
    m_skip = 0;
    m_window.clear();
    m_start = toSource(m_next, m_step) - Resampler::kHistory;
    m_inputEnd = m_start;
    return m_start;
}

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
    m_inputEnd += count;
    const std::int64_t dropped = std::min<std::int64_t>(m_skip, count);
    m_skip -= dropped;
    m_window.insert(m_window.end(), frames + dropped * m_channels, frames + std::int64_t(count) * m_channels);
}

void RateConverter::end() {
    if (m_ended)
        return;
    m_ended = true;
    m_last = convertedFrames(m_inputEnd, m_step);
}

std::int32_t RateConverter::pull(float* out, std::int32_t max) {
    const int ch = m_channels;
    std::int32_t produced = 0;
    while (produced < max) {
        if (m_ended && m_next >= m_last)
            break;
        const std::int64_t windowEnd = m_start + std::int64_t(m_window.size()) / ch;
        std::int64_t n = std::min<std::int64_t>(max - produced, kBatch);
        if (m_ended) {
            n = std::min(n, m_last - m_next);
            // Silence after the last frame, as far as the kernel reads.
            const std::int64_t needed = toSource(m_next + n - 1, m_step) + Resampler::kLookahead + 1;
            if (needed > windowEnd)
                m_window.resize(std::size_t(needed - m_start) * std::size_t(ch), 0.0f);
        } else {
            // The frames whose reach ends inside the window.
            const std::int64_t lastCentre = windowEnd - 1 - Resampler::kLookahead;
            if (toSource(m_next, m_step) > lastCentre)
                break;
            n = std::min(n, toOutput(lastCentre + 1, m_step) - m_next);
        }
        if (n <= 0)
            break;
        const std::uint64_t position = std::uint64_t(m_next) * m_step;
        const std::int64_t first = std::int64_t(position >> 32) - Resampler::kHistory;
        const float* in = m_window.data() + (first - m_start) * ch;
        std::fill(m_stereo.begin(), m_stereo.begin() + n * 2, 0.0f);
        Resampler::resample(ch, in, (std::uint64_t(Resampler::kHistory) << 32) | std::uint32_t(position), m_step,
                            0, 1.0f, ch == 2 ? 1.0f : 0.0f, 0.0f, 0.0f, m_stereo.data(), int(n));
        float* to = out + std::int64_t(produced) * ch;
        if (ch == 2) {
            std::copy(m_stereo.begin(), m_stereo.begin() + n * 2, to);
        } else {
            for (std::int64_t i = 0; i < n; ++i)
                to[i] = m_stereo[std::size_t(2 * i)];
        }
        m_next += n;
        produced += std::int32_t(n);
    }
    // Let go of the input the kernel will not read again.
    const std::int64_t keepFrom = toSource(m_next, m_step) - Resampler::kHistory;
    if (keepFrom - m_start >= 8192) {
        const std::int64_t drop = std::min<std::int64_t>(keepFrom - m_start, std::int64_t(m_window.size()) / ch);
        m_window.erase(m_window.begin(), m_window.begin() + drop * ch);
        m_start += drop;
    }
    return produced;
}

} // namespace adr
