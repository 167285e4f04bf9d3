#pragma once
// Timers for components that do not know where their ticks come from.
//
// A TTimer has an interval in milliseconds, an enabled flag and a tick handler. It ticks only while
// it is enabled, its interval is above 0, it has a handler and a timer host is installed. The host
// is the source of ticks: the window installs one that runs on its event loop, a test installs a
// TManualTimerHost and steps it, a program with a plain loop installs a TPollingTimerHost.
//
// Every tick of every timer runs on the thread that drives the host, one at a time: a tick never
// overlaps another tick of the same timer (a tick due while its handler runs is dropped). A handler
// may change its own timer, disable it and free it; the timer is not touched after its handler
// returns when the handler freed it.

#include <soundsystem/SoundSystemVersion.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

class TTimer;

// The source of ticks. A host calls TTimer::Tick for every timer it was told to start, every
// Interval milliseconds, until it is told to stop that timer. Start and Stop are called on the
// thread that drives the host, also from inside a tick of the timer concerned, and a host must
// cope with that (a Qt host, for instance, deletes its QTimer later rather than inside its signal).
class TTimerHost {
public:
    virtual ~TTimerHost() = default;
    // Schedules Timer's next tick Interval ms from now; a timer already running is rescheduled.
    virtual void StartTimer(TTimer& Timer, std::uint32_t Interval) = 0;
    // Removes Timer from the schedule; after this the host never ticks it again.
    virtual void StopTimer(TTimer& Timer) = 0;

protected:
    // A host that goes away while it still runs timers tells each of them, so that they do not
    // call it again. Afterwards the timer ticks no more until it is enabled again.
    static void Forget(TTimer& Timer);
};

// Installs the host that new and restarted timers use, or none (nullptr). A timer keeps the host
// it was started on until it stops. Returns the host installed before.
TTimerHost* SetTimerHost(TTimerHost* Host);
TTimerHost* CurrentTimerHost();

class TTimer {
public:
    using TNotifyEvent = std::function<void()>;

    TTimer() = default;
    ~TTimer();
    TTimer(const TTimer&) = delete;
    TTimer& operator=(const TTimer&) = delete;

    std::uint32_t Interval() const { return FInterval; }
    // A new interval restarts the count of an enabled timer; 0 stops its ticks.
    void SetInterval(std::uint32_t Value);
    bool Enabled() const { return FEnabled; }
    void SetEnabled(bool Value);
    const TNotifyEvent& OnTimer() const { return FOnTimer; }
    void SetOnTimer(TNotifyEvent Handler);

    // Called by the host: runs the handler once, unless the timer is disabled or already inside
    // its handler.
    void Tick();

private:
    friend class TTimerHost;
    void Update();

    std::uint32_t FInterval = 1000;
    bool FEnabled = false;
    TNotifyEvent FOnTimer;
    TTimerHost* FHost = nullptr; // the host the timer is scheduled on, while it is
    bool FInTick = false;
    bool* FFreed = nullptr; // set by the destructor while a tick runs
};

// The schedule shared by the hosts below: a clock in milliseconds and the timers due on it.
class TTimerSchedule : public TTimerHost {
public:
    ~TTimerSchedule() override;
    void StartTimer(TTimer& Timer, std::uint32_t Interval) override;
    void StopTimer(TTimer& Timer) override;
    // Timers this host would tick.
    std::size_t ActiveTimers() const { return FEntries.size(); }

protected:
    // Runs the ticks due up to Until, in order of time (timers due at the same moment in the order
    // they were started), and leaves the clock at Until. With CatchUp a timer late by several
    // intervals ticks for each of them; without, it ticks once and then one interval after Until.
    // Called again from inside a tick, it returns at once.
    void RunUntil(std::uint64_t Until, bool CatchUp);
    // Time of the earliest scheduled tick; false when no timer runs.
    bool NextDue(std::uint64_t& Due) const;
    std::uint64_t Clock() const { return FNow; }
    // The time a timer started now counts from: the clock, unless a host has a better idea.
    virtual std::uint64_t StartTime() const { return FNow; }

private:
    struct TEntry {
        TTimer* Timer;
        std::uint64_t Due;
        std::uint32_t Interval;
        std::uint64_t Order;
    };
    std::vector<TEntry> FEntries;
    std::uint64_t FNow = 0;
    std::uint64_t FNextOrder = 0;
    bool FRunning = false;
};

// A host whose clock stands still until Advance moves it on: every tick due on the way runs, in
// order, on the caller's thread. Tests step timers with it, exactly and instantly.
class TManualTimerHost : public TTimerSchedule {
public:
    void Advance(std::uint64_t Milliseconds) { RunUntil(Clock() + Milliseconds, true); }
    std::uint64_t Now() const { return Clock(); }
};

// A host for a program with a plain loop, on the real steady clock: Poll runs the ticks due now,
// Run keeps running them for a span of real time, sleeping in between. A timer that fell behind
// ticks once, as a window's timer does, not once for every interval it missed.
class TPollingTimerHost : public TTimerSchedule {
public:
    TPollingTimerHost();
    void Poll();
    void Run(std::chrono::milliseconds Span);

protected:
    std::uint64_t StartTime() const override { return Elapsed(); }

private:
    std::uint64_t Elapsed() const;
    std::chrono::steady_clock::time_point FStart;
};
