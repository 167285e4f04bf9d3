/*
 * Answers whether a descriptor is a console and how many columns its window shows, and switches
 * console output to UTF-8 with escape sequences. The switch runs once and records the settings it
 * replaced in shared variables; the exit handler applies only what was recorded.
 */
#include <soundsystem/platform/Terminal.h>

#include <soundsystem/platform/win32/Win32.h>

#include <cerrno>
#include <cstdlib>

namespace platform {

// A console, not any character device: the C runtime's isatty also says yes for NUL.
bool IsTerminal(int Fd) {
    // HandleOf sets errno to EBADF for a descriptor without a handle; a mere question must not
    // change the caller's errno.
    const int Saved = errno;
    const HANDLE Handle = win32::HandleOf(Fd);
    errno = Saved;
    DWORD Mode = 0;
    return Handle != INVALID_HANDLE_VALUE && ::GetConsoleMode(Handle, &Mode) != 0;
}

int TerminalColumns(int Fd) {
    const int Saved = errno;
    const HANDLE Handle = win32::HandleOf(Fd);
    errno = Saved;
    CONSOLE_SCREEN_BUFFER_INFO Info;
    if (Handle == INVALID_HANDLE_VALUE || !::GetConsoleScreenBufferInfo(Handle, &Info))
        return 0;
    // Both edges are inclusive: a window from column 0 to 119 is 120 wide.
    return Info.srWindow.Right - Info.srWindow.Left + 1;
}

namespace {

UINT SavedOutputCodePage = 0;
DWORD SavedModes[2] = {0, 0};
bool ModeSaved[2] = {false, false};

void RestoreTerminal() {
    if (SavedOutputCodePage != 0)
        ::SetConsoleOutputCP(SavedOutputCodePage);
    const DWORD Handles[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    for (int I = 0; I < 2; ++I)
        if (ModeSaved[I])
            ::SetConsoleMode(::GetStdHandle(Handles[I]), SavedModes[I]);
}

} // namespace

void PrepareTerminal() {
    static bool Prepared = false;
    if (Prepared)
        return;
    Prepared = true;
    if (const UINT CodePage = ::GetConsoleOutputCP(); CodePage != 0 && CodePage != CP_UTF8 && ::SetConsoleOutputCP(CP_UTF8))
        SavedOutputCodePage = CodePage;
    const DWORD Handles[2] = {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
    // A stream redirected to a file or pipe fails GetConsoleMode and stays unmarked, so the exit
    // handler leaves it alone.
    for (int I = 0; I < 2; ++I) {
        const HANDLE Handle = ::GetStdHandle(Handles[I]);
        DWORD Mode = 0;
        if (Handle != INVALID_HANDLE_VALUE && Handle && ::GetConsoleMode(Handle, &Mode) &&
            ::SetConsoleMode(Handle, Mode | ENABLE_PROCESSED_OUTPUT | ENABLE_VIRTUAL_TERMINAL_PROCESSING)) {
            SavedModes[I] = Mode;
            ModeSaved[I] = true;
        }
    }
    std::atexit(RestoreTerminal);
}

} // namespace platform
