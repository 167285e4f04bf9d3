// The frame ring. See Rings.h.
#include "Rings.h"

#include <algorithm>
#include <cstring>

namespace adr {

std::int64_t nextPowerOfTwo(std::int64_t n) {
    std::int64_t p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

FrameRing::FrameRing(int channels, std::int64_t minimumFrames)
    : m_data(new float[std::size_t(nextPowerOfTwo(minimumFrames) * channels)]), m_channels(channels),
      m_mask(nextPowerOfTwo(minimumFrames) - 1) {}

std::int64_t FrameRing::freeFrames() const {
    return capacity() - (m_write.load(std::memory_order_relaxed) - m_read.load(std::memory_order_acquire));
}

void FrameRing::write(const float* frames, std::int64_t count) {
    std::int64_t index = m_write.load(std::memory_order_relaxed);
    while (count > 0) {
        const std::int64_t at = index & m_mask;
        const std::int64_t run = std::min(count, capacity() - at);
        std::memcpy(m_data.get() + at * m_channels, frames,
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
        std::memcpy(out, m_data.get() + at * m_channels,
                    std::size_t(run * m_channels) * sizeof(float));
        out += run * m_channels;
        from += run;
        count -= run;
    }
}

} // namespace adr
