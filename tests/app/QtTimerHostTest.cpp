// Component timers on the Qt event loop: ticks come from the loop, a timer may stop and free
// itself inside its own tick, and a host that goes first leaves its timers harmless.
#include "QtTimerHost.h"

#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace {

class QtTimerHostTest : public testing::Test {
protected:
    void SetUp() override { Previous = SetTimerHost(&Host); }
    void TearDown() override { SetTimerHost(Previous); }
    TQtTimerHost Host;
    TTimerHost* Previous = nullptr;
};

constexpr int HangGuardMs = 10000;

TEST_F(QtTimerHostTest, TicksComeFromTheEventLoop) {
    TTimer Timer;
    int Ticks = 0;
    Timer.SetInterval(5);
    Timer.SetOnTimer([&] { ++Ticks; });
    Timer.SetEnabled(true);
    EXPECT_EQ(Ticks, 0) << "ticked before the loop ran";
    EXPECT_TRUE(QTest::qWaitFor([&] { return Ticks >= 3; }, HangGuardMs));
    Timer.SetEnabled(false);
    EXPECT_EQ(Host.ActiveTimers(), 0u);
    const int Stopped = Ticks;
    QTest::qWait(30);
    EXPECT_EQ(Ticks, Stopped) << "ticked after it was disabled";
}

// A fade frees its timer from inside the timer's last tick and may start a new one right there.
TEST_F(QtTimerHostTest, TimerFreedInsideItsOwnTickAndReplaced) {
    std::unique_ptr<TTimer> Timer = std::make_unique<TTimer>();
    std::unique_ptr<TTimer> Next;
    int Ticks = 0, NextTicks = 0;
    Timer->SetInterval(5);
    Timer->SetOnTimer([&] {
        if (++Ticks < 3)
            return;
        Timer->SetEnabled(false);
        Timer.reset();
        Next = std::make_unique<TTimer>();
        Next->SetInterval(5);
        Next->SetOnTimer([&] { ++NextTicks; });
        Next->SetEnabled(true);
    });
    Timer->SetEnabled(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return NextTicks >= 2; }, HangGuardMs));
    EXPECT_EQ(Ticks, 3);
    EXPECT_EQ(Host.ActiveTimers(), 1u);
}

TEST(QtTimerHost, TimersOutliveTheirHostHarmlessly) {
    TTimer Timer;
    int Ticks = 0;
    {
        TQtTimerHost Host;
        TTimerHost* Previous = SetTimerHost(&Host);
        Timer.SetInterval(5);
        Timer.SetOnTimer([&] { ++Ticks; });
        Timer.SetEnabled(true);
        EXPECT_TRUE(QTest::qWaitFor([&] { return Ticks >= 1; }, HangGuardMs));
        SetTimerHost(Previous);
    }
    const int Before = Ticks;
    QTest::qWait(30);
    EXPECT_EQ(Ticks, Before);
    Timer.SetEnabled(false); // must not call the host that is gone
}

} // namespace
