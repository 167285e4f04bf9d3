#pragma once
// The source of ticks for the component timers of a Qt program: each running TTimer gets a QTimer
// on the GUI thread's event loop, so fade steps interleave with the window's own events.

#include <soundsystem/platform/Timer.h>

#include <unordered_map>
#include <vector>

class QTimer;

class TQtTimerHost final : public TTimerHost {
public:
    TQtTimerHost() = default;
    ~TQtTimerHost() override;
    TQtTimerHost(const TQtTimerHost&) = delete;
    TQtTimerHost& operator=(const TQtTimerHost&) = delete;

    void StartTimer(TTimer& Timer, std::uint32_t Interval) override;
    void StopTimer(TTimer& Timer) override;
    // Timers this host ticks.
    std::size_t ActiveTimers() const { return FTimers.size(); }

private:
    void Retire(QTimer* Timer);
    void DeleteRetired();

    std::unordered_map<TTimer*, QTimer*> FTimers;
    QTimer* FTicking = nullptr;    // the QTimer whose timeout runs right now
    std::vector<QTimer*> FRetired; // stopped from inside their own timeout; deleted on the next call
};
