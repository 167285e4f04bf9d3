/*
 * Tells whether a descriptor is a terminal and how wide, with 0 when the size query fails.
 */
#include <soundsystem/platform/Terminal.h>

#include <sys/ioctl.h>
#include <unistd.h>

namespace platform {

bool IsTerminal(int Fd) {
    return ::isatty(Fd) == 1;
}

void PrepareTerminal() {}

int TerminalColumns(int Fd) {
    winsize Size{};
    return ::ioctl(Fd, TIOCGWINSZ, &Size) == 0 ? Size.ws_col : 0;
}

} // namespace platform
