#pragma once
// Real-time pace for an output of our own (the null device, the file device written at real-time
// pace, the SDL device's clock while there is no output): frames are counted from a start, and the
// moment a frame is due is start + frames / rate exactly, so no rounding of a period to whole
// milliseconds or frames makes the pace drift (220 frames per 10 ms would be 0.23 % slow at
// 22,050 Hz).
//
// A stall longer than the limit (a suspended machine, a debugger) is not raced through: the count
// starts again from now.

#include <chrono>
#include <cstdint>

namespace adr {

class Pacer {
public:
    using Clock = std::chrono::steady_clock;

    Pacer(int rate, Clock::duration stallLimit) : m_rate(rate), m_stallLimit(stallLimit) {}

    // Counts frames from from on.
    void restart(Clock::time_point from);
    // frames more were rendered.
    void advance(std::int64_t frames) { m_frames += frames; }
    // The moment the frames rendered so far, and ahead more, are due.
    Clock::time_point due(std::int64_t ahead = 0) const;
    // The frames due by now that are not rendered yet (negative while ahead).
    std::int64_t owed(Clock::time_point now) const;
    // After a stall longer than the limit (now later than the rendered frames were due by more than
    // it), starts counting from now; true then.
    bool forgiveStall(Clock::time_point now);

    std::int64_t frames() const { return m_frames; }

private:
    int m_rate;
    Clock::duration m_stallLimit;
    Clock::time_point m_start{};
    std::int64_t m_frames = 0;
};

} // namespace adr
