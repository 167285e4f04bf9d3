#include <soundsystem/platform/Interrupt.h>

#include <soundsystem/platform/win32/Win32.h>

#include <atomic>
#include <cerrno>

// The console's control handler runs on a thread the system starts for it, not in a signal
// context: it records the interrupt and sets an event that every wait watches. Ctrl-C is told as
// SIGINT's number (2), Ctrl-Break and closing the console or the session as SIGTERM's (15).

namespace platform {
namespace {

std::atomic<int> Signal{0};
std::atomic<bool> Once{true};
HANDLE Wake = nullptr;    // manual reset: set once an interrupt came
HANDLE Finished = nullptr; // set when the program ends by the interrupt

BOOL WINAPI OnControl(DWORD Event) {
    const int Number = Event == CTRL_C_EVENT ? 2 : 15;
    int Expected = 0;
    if (!Signal.compare_exchange_strong(Expected, Number) && Once.load())
        return FALSE; // a second one: the system's handler ends the program at once
    ::SetEvent(Wake);
    // For a console that closes, or a session that ends, the system ends the program as soon as
    // the handler returns: it waits a while for the program's own clean end.
    if (Event == CTRL_CLOSE_EVENT || Event == CTRL_LOGOFF_EVENT || Event == CTRL_SHUTDOWN_EVENT)
        ::WaitForSingleObject(Finished, 4000);
    return TRUE;
}

// Whether a read on the handle would not wait (or the input has ended).
bool Ready(HANDLE Handle) {
    switch (::GetFileType(Handle)) {
    case FILE_TYPE_PIPE: {
        DWORD Available = 0;
        if (!::PeekNamedPipe(Handle, nullptr, 0, nullptr, &Available, nullptr))
            return true; // the writer has gone: the read sees the end
        return Available > 0;
    }
    case FILE_TYPE_CHAR: {
        // A console: ready once a key has been pressed; the read then takes the line.
        INPUT_RECORD Records[16];
        DWORD Count = 0;
        if (!::PeekConsoleInputW(Handle, Records, 16, &Count))
            return true; // no console input (NUL): a read returns at once
        for (DWORD I = 0; I < Count; ++I)
            if (Records[I].EventType == KEY_EVENT && Records[I].Event.KeyEvent.bKeyDown)
                return true;
        if (Count > 0) {
            DWORD Dropped = 0;
            ::ReadConsoleInputW(Handle, Records, Count, &Dropped); // focus and mouse events are no input
        }
        return false;
    }
    default:
        return true; // a file on a disk
    }
}

} // namespace

bool CatchInterrupts(TInterruptMode Mode) {
    // Windows has no descriptor that a Qt socket notifier or a poll could watch for the event.
    if (Mode == TInterruptMode::Repeat)
        return false;
    Once = true;
    Wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(OnControl, TRUE);
    return false;
}

int Interrupted() {
    return Signal.load();
}

int InterruptFd() {
    return -1;
}

bool WaitForInput(int Fd, int TimeoutMs) {
    errno = 0;
    HANDLE Input = INVALID_HANDLE_VALUE;
    if (Fd >= 0 && (Input = win32::HandleOf(Fd)) == INVALID_HANDLE_VALUE)
        return false;
    const ULONGLONG Start = ::GetTickCount64();
    for (;;) {
        if (Signal.load() != 0)
            return false;
        if (Input != INVALID_HANDLE_VALUE && Ready(Input))
            return true;
        DWORD Wait = INFINITE;
        if (TimeoutMs >= 0) {
            const ULONGLONG Passed = ::GetTickCount64() - Start;
            if (Passed >= ULONGLONG(TimeoutMs))
                return false;
            Wait = DWORD(ULONGLONG(TimeoutMs) - Passed);
        }
        HANDLE Handles[2];
        DWORD Count = 0;
        if (Wake)
            Handles[Count++] = Wake;
        const DWORD Type = Input != INVALID_HANDLE_VALUE ? ::GetFileType(Input) : FILE_TYPE_UNKNOWN;
        if (Type == FILE_TYPE_CHAR)
            Handles[Count++] = Input; // a console's input handle is signalled while it holds events
        else if (Type == FILE_TYPE_PIPE)
            Wait = std::min<DWORD>(Wait, 10); // a pipe cannot be waited on: it is looked at again
        if (Count == 0) {
            ::Sleep(Wait == INFINITE ? 1000 : Wait);
            continue;
        }
        if (::WaitForMultipleObjects(Count, Handles, FALSE, Wait) == WAIT_FAILED) {
            errno = win32::ErrnoFor(::GetLastError());
            return false;
        }
    }
}

// Ends as the system's own handler ends a program on Ctrl-C or Ctrl-Break.
void EndByInterrupt() {
    if (Signal.load() == 0)
        return;
    if (Finished)
        ::SetEvent(Finished);
    ::ExitProcess(0xC000013A); // STATUS_CONTROL_C_EXIT
}

// Windows raises no signal for a closed pipe: the write fails (EPIPE) by itself.
void IgnoreBrokenPipe() {}
void EndByBrokenPipe() {}

} // namespace platform
