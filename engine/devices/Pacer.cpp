// Real-time pace. See Pacer.h.
//
// Times are split into whole seconds and the rest before they are multiplied, so that neither a
// frame count times a billion nor nanoseconds times a rate overflows in a device's lifetime. A due
// time is rounded up to the next nanosecond, so that at that time the frames are owed in full.
#include "devices/Pacer.h"

namespace adr {

void Pacer::restart(Clock::time_point from) {
    m_start = from;
    m_frames = 0;
}

Pacer::Clock::time_point Pacer::due(std::int64_t ahead) const {
    const std::int64_t frames = m_frames + ahead;
    const std::int64_t seconds = frames / m_rate;
    const std::int64_t rest = frames % m_rate;
    return m_start + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::seconds(seconds) + std::chrono::nanoseconds((rest * 1000000000 + m_rate - 1) / m_rate));
}

std::int64_t Pacer::owed(Clock::time_point now) const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(now - m_start).count();
    const std::int64_t seconds = elapsed / 1000000000;
    const std::int64_t rest = elapsed % 1000000000;
    return seconds * m_rate + rest * m_rate / 1000000000 - m_frames;
}

bool Pacer::forgiveStall(Clock::time_point now) {
    if (now - due() <= m_stallLimit)
        return false;
    restart(now);
    return true;
}

} // namespace adr
