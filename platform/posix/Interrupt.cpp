#include "platform/Interrupt.h"

#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {
namespace {

// SIGINT or SIGTERM, once one has come; the handler also wakes every wait through the pipe.
volatile std::sig_atomic_t Signal = 0;
int Pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int Number) {
    const int Saved = errno;
    Signal = Number;
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = ::write(Pipe[1], &Byte, 1);
    errno = Saved;
}

} // namespace

bool CatchInterrupts(TInterruptMode Mode) {
    const bool Piped = ::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) == 0;
    if (!Piped)
        Pipe[0] = Pipe[1] = -1;
    if (!Piped && Mode == TInterruptMode::Repeat)
        return false;
    struct sigaction Action {};
    Action.sa_handler = OnInterrupt;
    sigemptyset(&Action.sa_mask);
    // Once: no SA_RESTART, so a blocking call returns and the loop sees the signal; SA_RESETHAND,
    // so a second signal while the program shuts down ends it at once.
    Action.sa_flags = Mode == TInterruptMode::Once ? SA_RESETHAND : SA_RESTART;
    ::sigaction(SIGINT, &Action, nullptr);
    ::sigaction(SIGTERM, &Action, nullptr);
    return Piped;
}

int Interrupted() {
    return Signal;
}

int InterruptFd() {
    return Pipe[0];
}

bool WaitForInput(int Fd, int TimeoutMs) {
    pollfd P[2] = {{Pipe[0], POLLIN, 0}, {Fd, POLLIN, 0}};
    const nfds_t Count = Fd >= 0 ? 2 : 1;
    if (::poll(P, Count, TimeoutMs) <= 0)
        return false;
    return Fd >= 0 && P[1].revents != 0;
}

void EndByInterrupt() {
    const int Number = Signal;
    if (Number == 0)
        return;
    // Now with its default action (in Once mode the handler was reset when it came).
    std::signal(Number, SIG_DFL);
    std::raise(Number);
}

void IgnoreBrokenPipe() {
    std::signal(SIGPIPE, SIG_IGN);
}

} // namespace platform
