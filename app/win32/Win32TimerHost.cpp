#include "Win32TimerHost.h"

namespace {

constexpr wchar_t ClassName[] = L"SoundSystemTimerHost";

} // namespace

TWin32TimerHost::TWin32TimerHost() {
    const HINSTANCE Instance = GetModuleHandleW(nullptr);
    WNDCLASSEXW Class{};
    Class.cbSize = sizeof Class;
    Class.lpfnWndProc = &TWin32TimerHost::WindowProc;
    Class.hInstance = Instance;
    Class.lpszClassName = ClassName;
    RegisterClassExW(&Class); // fails harmlessly when a host before this one registered it
    FWindow = CreateWindowExW(0, ClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, Instance, nullptr);
    if (FWindow)
        SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

TWin32TimerHost::~TWin32TimerHost() {
    for (const auto& [Timer, Id] : FTimers) {
        KillTimer(FWindow, Id);
        Forget(*Timer);
    }
    FTimers.clear();
    FById.clear();
    if (FWindow)
        DestroyWindow(FWindow);
}

void TWin32TimerHost::StartTimer(TTimer& Timer, std::uint32_t Interval) {
    // A running timer keeps its identifier: SetTimer with it restarts the count, and a tick already
    // queued for it is dropped.
    auto [It, New] = FTimers.try_emplace(&Timer, 0);
    if (New) {
        It->second = FNextId++;
        FById[It->second] = &Timer;
    }
    if (!FWindow || SetTimer(FWindow, It->second, Interval, nullptr) == 0) {
        // No window timer: the timer does not tick, as with no host at all.
        FById.erase(It->second);
        FTimers.erase(It);
        Forget(Timer);
    }
}

void TWin32TimerHost::StopTimer(TTimer& Timer) {
    const auto It = FTimers.find(&Timer);
    if (It == FTimers.end())
        return;
    // KillTimer also removes a WM_TIMER already posted for it, so a stopped timer never ticks.
    KillTimer(FWindow, It->second);
    FById.erase(It->second);
    FTimers.erase(It);
}

void TWin32TimerHost::Tick(UINT_PTR Id) {
    // The handler may stop, restart or free its own timer; nothing here touches it afterwards.
    const auto It = FById.find(Id);
    if (It != FById.end())
        It->second->Tick();
}

LRESULT CALLBACK TWin32TimerHost::WindowProc(HWND Window, UINT Message, WPARAM W, LPARAM L) {
    if (Message == WM_TIMER) {
        // Nothing may unwind through the system's code that called us: a tick that fails is lost.
        if (auto* Host = reinterpret_cast<TWin32TimerHost*>(GetWindowLongPtrW(Window, GWLP_USERDATA)))
            try {
                Host->Tick(W);
            } catch (...) {
            }
        return 0;
    }
    return DefWindowProcW(Window, Message, W, L);
}
