// The pace of the outputs of our own (null, file, the SDL device's clock): frames are due at
// start + frames / rate exactly, whatever the period, so no rate runs slow or fast, and a stall past
// the limit starts the count again.
#include "devices/Pacer.h"

#include <gtest/gtest.h>

using adr::Pacer;
using namespace std::chrono;

namespace {

TEST(Pacer, FramesAreDueAtTheirExactTime) {
    const Pacer::Clock::time_point start{seconds(1000)};
    for (const int rate : {8000, 22050, 44100, 48000, 96000, 192000}) {
        SCOPED_TRACE(rate);
        Pacer pacer(rate, milliseconds(200));
        pacer.restart(start);
        // Periods of a hundredth of the rate, rounded down: 220 frames at 22,050 Hz, which counted
        // as 10 ms each would run 0.23 % slow. An hour of them.
        const int period = rate / 100;
        std::int64_t frames = 0;
        for (int block = 0; block < 360000; ++block) {
            pacer.advance(period);
            frames += period;
        }
        const auto exact = start + duration_cast<nanoseconds>(duration<double>(double(frames) / rate));
        EXPECT_LE(std::chrono::abs(pacer.due() - exact), nanoseconds(1));
        // An hour of wall time owes exactly an hour of frames, less those rendered.
        EXPECT_EQ(pacer.owed(start + hours(1)), std::int64_t(rate) * 3600 - frames);
        EXPECT_EQ(pacer.owed(pacer.due()), 0);
        EXPECT_EQ(pacer.due(rate) - pacer.due(), seconds(1));
    }
}

TEST(Pacer, AStallPastTheLimitStartsAgainFromNow) {
    const Pacer::Clock::time_point start{seconds(50)};
    Pacer pacer(48000, milliseconds(200));
    pacer.restart(start);
    pacer.advance(4800); // due at start + 100 ms
    EXPECT_FALSE(pacer.forgiveStall(start + milliseconds(300)));
    EXPECT_EQ(pacer.frames(), 4800) << "200 ms late is caught up";
    EXPECT_TRUE(pacer.forgiveStall(start + milliseconds(301)));
    EXPECT_EQ(pacer.frames(), 0);
    EXPECT_EQ(pacer.due(), start + milliseconds(301));
    EXPECT_EQ(pacer.owed(start + milliseconds(311)), 480);
}

TEST(Pacer, CountsForDaysWithoutOverflow) {
    const Pacer::Clock::time_point start{};
    Pacer pacer(192000, seconds(1));
    pacer.restart(start);
    const std::int64_t year = std::int64_t(192000) * 3600 * 24 * 365;
    pacer.advance(year);
    EXPECT_EQ(pacer.due(), start + hours(24 * 365));
    EXPECT_EQ(pacer.owed(start + hours(24 * 365) + seconds(1)), 192000);
}

} // namespace
