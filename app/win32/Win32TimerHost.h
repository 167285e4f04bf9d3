#pragma once
// The source of ticks for the component timers of a Windows program: each running TTimer gets a
// window timer (WM_TIMER) of a message-only window on the GUI thread, so fade steps interleave
// with the window's own messages. Create it, and install it with SetTimerHost, on that thread.

#include <soundsystem/platform/Timer.h>

#include <windows.h>

#include <cstdint>
#include <unordered_map>

class TWin32TimerHost final : public TTimerHost {
public:
    TWin32TimerHost();
    // Stops every timer it still ticks; they tick no more until they are enabled again.
    ~TWin32TimerHost() override;
    TWin32TimerHost(const TWin32TimerHost&) = delete;
    TWin32TimerHost& operator=(const TWin32TimerHost&) = delete;

    void StartTimer(TTimer& Timer, std::uint32_t Interval) override;
    void StopTimer(TTimer& Timer) override;
    // Timers this host ticks.
    std::size_t ActiveTimers() const { return FTimers.size(); }

private:
    static LRESULT CALLBACK WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L);
    void Tick(UINT_PTR Id);

    HWND FWindow = nullptr;
    std::unordered_map<TTimer*, UINT_PTR> FTimers;
    std::unordered_map<UINT_PTR, TTimer*> FById;
    UINT_PTR FNextId = 1;
};
