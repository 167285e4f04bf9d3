/*
 * Turns timer settings into scheduled ticks. A changed setting goes through Update, which starts
 * or stops the timer on its host, and the host calls Tick back when the interval has passed. The
 * schedule keeps one entry per running timer, and RunUntil takes the earliest due entry each time,
 * moving a millisecond clock along. Timers and hosts hold plain pointers to each other, so the
 * destructor of either side detaches it from the other.
 */
#include <soundsystem/platform/Timer.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {
std::atomic<TTimerHost*> InstalledHost{nullptr};
}

TTimerHost* SetTimerHost(TTimerHost* Host) {
    return InstalledHost.exchange(Host);
}

TTimerHost* CurrentTimerHost() {
    return InstalledHost.load();
}

// TTimer befriends this class alone and friendship is not inherited, so derived hosts clear FHost
// through here. The timer stays enabled, and its next Update looks up the current host.
void TTimerHost::Forget(TTimer& Timer) {
    Timer.FHost = nullptr;
}

TTimer::~TTimer() {
    // Set only while Tick is on the stack; it tells Tick that the members are gone.
    if (FFreed)
        *FFreed = true;
    if (FHost)
        FHost->StopTimer(*this);
}

void TTimer::SetInterval(std::uint32_t Value) {
    if (Value == FInterval)
        return;
    FInterval = Value;
    Update();
}

void TTimer::SetEnabled(bool Value) {
    if (Value == FEnabled)
        return;
    FEnabled = Value;
    Update();
}

void TTimer::SetOnTimer(TNotifyEvent Handler) {
    FOnTimer = std::move(Handler);
    Update();
}

// Any change of an active timer's settings starts its count again, on the host it runs on.
void TTimer::Update() {
    if (FEnabled && FInterval > 0 && FOnTimer) {
        if (!FHost)
            FHost = CurrentTimerHost();
        if (FHost)
            FHost->StartTimer(*this, FInterval);
    } else if (FHost) {
        TTimerHost* Host = FHost;
        FHost = nullptr;
        Host->StopTimer(*this);
    }
}

void TTimer::Tick() {
    if (FInTick || !FEnabled || FInterval == 0 || !FOnTimer)
        return;
    // The handler may free this timer; the flag on our own stack tells us so afterwards. It runs
    // from a copy, so that the handler can clear or replace its own timer's handler while it runs.
    bool Freed = false;
    FFreed = &Freed;
    FInTick = true;
    TNotifyEvent Handler = FOnTimer;
    try {
        Handler();
    } catch (...) {
        // Without this reset a handler that threw would leave FInTick set, and every later tick
        // would be dropped.
        if (!Freed) {
            FInTick = false;
            FFreed = nullptr;
        }
        throw;
    }
    if (Freed)
        return;
    FInTick = false;
    FFreed = nullptr;
}

TTimerSchedule::~TTimerSchedule() {
    for (TEntry& Entry : FEntries)
        Forget(*Entry.Timer);
}

void TTimerSchedule::StartTimer(TTimer& Timer, std::uint32_t Interval) {
    const std::uint64_t Due = StartTime() + Interval;
    for (TEntry& Entry : FEntries)
        if (Entry.Timer == &Timer) {
            Entry.Due = Due;
            Entry.Interval = Interval;
            // A restarted timer goes behind the others due at the same moment.
            Entry.Order = FNextOrder++;
            return;
        }
    FEntries.push_back({&Timer, Due, Interval, FNextOrder++});
}

void TTimerSchedule::StopTimer(TTimer& Timer) {
    std::erase_if(FEntries, [&](const TEntry& Entry) { return Entry.Timer == &Timer; });
}

bool TTimerSchedule::NextDue(std::uint64_t& Due) const {
    if (FEntries.empty())
        return false;
    Due = std::min_element(FEntries.begin(), FEntries.end(), [](const TEntry& A, const TEntry& B) {
              return A.Due < B.Due;
          })->Due;
    return true;
}

void TTimerSchedule::RunUntil(std::uint64_t Until, bool CatchUp) {
    if (FRunning)
        return;
    FRunning = true;
    // Clears the flag also when a handler throws; left set, it would make every later run return
    // at once.
    struct TReset {
        bool& Flag;
        ~TReset() { Flag = false; }
    } Reset{FRunning};
    for (;;) {
        // The schedule is searched afresh for every tick: a handler may start, stop or free any
        // timer, its own included, so nothing found before a tick is trusted after it.
        auto Next = FEntries.end();
        for (auto It = FEntries.begin(); It != FEntries.end(); ++It)
            if (It->Due <= Until && (Next == FEntries.end() || It->Due < Next->Due ||
                                     (It->Due == Next->Due && It->Order < Next->Order)))
                Next = It;
        if (Next == FEntries.end())
            break;
        FNow = std::max(FNow, Next->Due);
        // Rescheduled before the tick, because the handler may erase this entry. With interval
        // 100, due 100 and Until 350, catching up ticks at 100, 200 and 300 and leaves 400;
        // otherwise it ticks once and leaves 450. An interval of 0 would loop for ever; Update
        // never passes one.
        Next->Due += Next->Interval;
        if (!CatchUp && Next->Due <= Until)
            Next->Due = Until + Next->Interval;
        TTimer* Timer = Next->Timer;
        Timer->Tick();
    }
    FNow = std::max(FNow, Until);
}

TPollingTimerHost::TPollingTimerHost() : FStart(std::chrono::steady_clock::now()) {}

std::uint64_t TPollingTimerHost::Elapsed() const {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - FStart)
            .count());
}

void TPollingTimerHost::Poll() {
    RunUntil(Elapsed(), false);
}

void TPollingTimerHost::Run(std::chrono::milliseconds Span) {
    const std::uint64_t End = Elapsed() + static_cast<std::uint64_t>(std::max<std::int64_t>(Span.count(), 0));
    for (;;) {
        const std::uint64_t Now = Elapsed();
        // Capped at End, so waking late does not run ticks due after the span.
        RunUntil(std::min(Now, End), false);
        if (Now >= End)
            return;
        std::uint64_t Wake = End, Due = 0;
        if (NextDue(Due))
            Wake = std::min(Wake, Due);
        // Both values are unsigned, so they are subtracted only when Wake is later. At 40 with End
        // 100 and a tick due at 70, it sleeps 30 ms.
        if (Wake > Now)
            std::this_thread::sleep_for(std::chrono::milliseconds(Wake - Now));
    }
}
