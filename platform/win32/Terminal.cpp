#include "platform/Terminal.h"

#include "platform/win32/Win32.h"

#include <cerrno>

namespace platform {

// A console, not any character device: the C runtime's isatty also says yes for NUL.
bool IsTerminal(int Fd) {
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
    return Info.srWindow.Right - Info.srWindow.Left + 1;
}

} // namespace platform
