/*
 * Checks when a timer's handler runs, in what order, and what a handler may do to timers, mostly
 * on a clock moved by hand and once in real time. Each test installs a host first, because a timer
 * belongs to the host it was started on; Advance, Run or Poll then calls the handlers that are
 * due. Handlers capture the test's locals by reference and record ticks there, so the expected
 * lists hold exact clock times.
 */
#include <soundsystem/platform/Timer.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// Installs a host for the length of one test.
template <class THost> struct TInstalled {
    // Declared before Previous, so the host is fully built when its address is handed to
    // SetTimerHost. The destructor puts the old host back before this one dies, which also lets
    // installations nest.
    THost Host;
    TTimerHost* Previous;
    TInstalled() : Previous(SetTimerHost(&Host)) {}
    ~TInstalled() { SetTimerHost(Previous); }
};

// Enables the timer last, so its first tick is due one interval after the host's current time with
// the handler already in place.
std::unique_ptr<TTimer> MakeTimer(std::uint32_t Interval, std::function<void()> Handler) {
    auto Timer = std::make_unique<TTimer>();
    Timer->SetInterval(Interval);
    Timer->SetOnTimer(std::move(Handler));
    Timer->SetEnabled(true);
    return Timer;
}

// At 60 both are due. A last ticked at 40 and B at 30, yet A comes first: the tie goes to the
// timer started first, not to the one waiting longest.
TEST(ManualTimerHost, TicksEveryIntervalInOrderOfTimeThenOfStart) {
    TInstalled<TManualTimerHost> Clock;
    std::vector<std::string> Ticks;
    auto A = MakeTimer(20, [&] { Ticks.push_back(std::string("A").append(std::to_string(Clock.Host.Now()))); });
    auto B = MakeTimer(30, [&] { Ticks.push_back(std::string("B").append(std::to_string(Clock.Host.Now()))); });
    Clock.Host.Advance(19);
    EXPECT_TRUE(Ticks.empty());
    Clock.Host.Advance(41);
    EXPECT_EQ(Ticks, (std::vector<std::string>{"A20", "B30", "A40", "A60", "B60"}));
    EXPECT_EQ(Clock.Host.Now(), 60u);
}

TEST(ManualTimerHost, TimersThatMayNotTickNeverDo) {
    struct TCase {
        const char* What;
        std::uint32_t Interval;
        bool Enabled;
        bool Handler;
    };
    const TCase Cases[] = {
        {"interval 0", 0, true, true},
        {"disabled", 10, false, true},
        {"no handler", 10, true, false},
    };
    for (const TCase& Case : Cases) {
        TInstalled<TManualTimerHost> Clock;
        int Count = 0;
        TTimer Timer;
        Timer.SetInterval(Case.Interval);
        if (Case.Handler)
            Timer.SetOnTimer([&] { ++Count; });
        Timer.SetEnabled(Case.Enabled);
        Clock.Host.Advance(1000);
        EXPECT_EQ(Count, 0) << Case.What;
        // The host does not even count such a timer as active.
        EXPECT_EQ(Clock.Host.ActiveTimers(), 0u) << Case.What;
    }
}

TEST(ManualTimerHost, ChangesTakeEffectFromTheMomentTheyAreMade) {
    TInstalled<TManualTimerHost> Clock;
    std::vector<std::uint64_t> Ticks;
    TTimer Timer;
    Timer.SetInterval(10);
    Timer.SetOnTimer([&] { Ticks.push_back(Clock.Host.Now()); });
    Timer.SetEnabled(true);
    Clock.Host.Advance(25); // ticks at 10, 20
    // The tick that was due at 30 is dropped; the next falls at 25 + 100 = 125.
    Timer.SetInterval(100); // counts from 25
    Clock.Host.Advance(100);
    Timer.SetEnabled(false);
    Clock.Host.Advance(500);
    Timer.SetEnabled(true); // counts from 625
    Clock.Host.Advance(100);
    EXPECT_EQ(Ticks, (std::vector<std::uint64_t>{10, 20, 125, 725}));
}

TEST(ManualTimerHost, HandlerDisablesAndFreesItsOwnTimer) {
    TInstalled<TManualTimerHost> Clock;
    int Count = 0;
    std::unique_ptr<TTimer> Timer;
    Timer = MakeTimer(10, [&] {
        ++Count;
        Timer->SetEnabled(false);
        // This drops the handler while it is running, and the next line still reads its capture,
        // so the running closure must outlive the timer's hold on it.
        Timer->SetOnTimer(nullptr);
        Timer.reset();
    });
    Clock.Host.Advance(100);
    EXPECT_EQ(Count, 1);
    EXPECT_EQ(Timer, nullptr);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
}

TEST(ManualTimerHost, HandlerFreesItsTimerAndStartsANewOne) {
    // What a fade step does when its finalize handler starts the next fade.
    TInstalled<TManualTimerHost> Clock;
    std::vector<std::string> Ticks;
    std::unique_ptr<TTimer> Timer;
    Timer = MakeTimer(10, [&] {
        Ticks.push_back("first" + std::to_string(Clock.Host.Now()));
        Timer.reset();
        // Started at 10 in the middle of Advance(20), the new timer still gets its ticks at 15 and
        // 20 from that same call.
        Timer = MakeTimer(5, [&] { Ticks.push_back("second" + std::to_string(Clock.Host.Now())); });
    });
    Clock.Host.Advance(20);
    EXPECT_EQ(Ticks, (std::vector<std::string>{"first10", "second15", "second20"}));
}

TEST(ManualTimerHost, HandlerFreesAnotherTimerDueAtTheSameMoment) {
    TInstalled<TManualTimerHost> Clock;
    int OtherTicks = 0;
    std::unique_ptr<TTimer> Other;
    // First was started earlier, so at 10 it runs before Other and frees it; the host must not go
    // on to a timer it had already found due.
    auto First = MakeTimer(10, [&] { Other.reset(); });
    Other = MakeTimer(10, [&] { ++OtherTicks; });
    Clock.Host.Advance(50);
    EXPECT_EQ(OtherTicks, 0);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 1u);
}

TEST(ManualTimerHost, TicksNeverOverlap) {
    TInstalled<TManualTimerHost> Clock;
    int Depth = 0, MaxDepth = 0, Count = 0;
    std::unique_ptr<TTimer> Timer;
    Timer = MakeTimer(10, [&] {
        ++Count;
        // A nested tick would raise Depth to 2 and be kept in MaxDepth.
        MaxDepth = std::max(MaxDepth, ++Depth);
        Timer->Tick();            // a tick from inside the handler is dropped
        Clock.Host.Advance(1000); // and so is stepping the clock from inside a tick
        --Depth;
    });
    Clock.Host.Advance(30);
    EXPECT_EQ(MaxDepth, 1);
    EXPECT_EQ(Count, 3);
    EXPECT_EQ(Clock.Host.Now(), 30u);
}

TEST(ManualTimerHost, HandlerThatThrowsLeavesItsTimerUsable) {
    TInstalled<TManualTimerHost> Clock;
    int Count = 0;
    auto Timer = MakeTimer(10, [&] {
        if (++Count == 1)
            throw std::runtime_error("first tick fails");
    });
    // The exception passes through Advance to the caller. The tick at 20 then shows that the timer
    // was armed again and no longer counts as inside its handler.
    EXPECT_THROW(Clock.Host.Advance(10), std::runtime_error);
    Clock.Host.Advance(10);
    EXPECT_EQ(Count, 2);
}

TEST(ManualTimerHost, TimerOutlivesItsHost) {
    auto Host = std::make_unique<TManualTimerHost>();
    TTimerHost* Previous = SetTimerHost(Host.get());
    int Count = 0;
    auto Timer = MakeTimer(10, [&] { ++Count; });
    // Restored before the host is freed, so the installed pointer never dangles.
    SetTimerHost(Previous);
    Host.reset();
    Timer->SetInterval(20); // no host to go to: nothing ticks, nothing breaks
    Timer.reset();
    EXPECT_EQ(Count, 0);
}

TEST(ManualTimerHost, TimerKeepsTheHostItStartedOn) {
    TInstalled<TManualTimerHost> First;
    int Count = 0;
    auto Timer = MakeTimer(10, [&] { ++Count; });
    {
        TInstalled<TManualTimerHost> Second;
        Second.Host.Advance(100);
        EXPECT_EQ(Count, 0);
    }
    // First's clock has stood at 0 while Second's moved by 100, so this reaches the timer's first
    // tick.
    First.Host.Advance(10);
    EXPECT_EQ(Count, 1);
}

TEST(PollingTimerHost, RunTicksWhatFallsDueAndALateTimerTicksOnce) {
    TInstalled<TPollingTimerHost> Loop;
    int Count = 0;
    auto Timer = MakeTimer(5, [&] { ++Count; });
    // Run does not return before its span is over, so a timer due within it has ticked.
    Loop.Host.Run(std::chrono::milliseconds(20));
    // Only a lower bound, as real time may delay the loop and merge ticks.
    EXPECT_GE(Count, 1);
    // A timer several intervals late ticks once, not once for each interval missed.
    Count = 0;
    // Six intervals of 5 ms pass without a poll.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    Loop.Host.Poll();
    EXPECT_EQ(Count, 1);
}

} // namespace
