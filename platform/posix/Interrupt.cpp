#include <soundsystem/platform/Interrupt.h>

#include <cerrno>
#include <csignal>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace platform {
namespace {

// SIGINT, SIGTERM or SIGHUP, once one has come; the handler also wakes every wait through the pipe.
volatile std::sig_atomic_t Signal = 0;
int Pipe[2] = {-1, -1};

extern "C" void OnInterrupt(int Number) {
    const int Saved = errno;
    Signal = Number;
    const char Byte = 1;
    [[maybe_unused]] const ssize_t Written = ::write(Pipe[1], &Byte, 1);
    errno = Saved;
}

// Moves a descriptor of the pipe above the standard ones: with standard input closed the pipe would
// otherwise be descriptor 0, and the program would read its own wake-ups as its input.
int AboveStandard(int Fd) {
    if (Fd < 0 || Fd > 2)
        return Fd;
    const int Moved = ::fcntl(Fd, F_DUPFD_CLOEXEC, 3);
    ::close(Fd);
    return Moved;
}

} // namespace

bool CatchInterrupts(TInterruptMode Mode) {
    bool Piped = ::pipe2(Pipe, O_CLOEXEC | O_NONBLOCK) == 0;
    if (Piped) {
        Pipe[0] = AboveStandard(Pipe[0]);
        Pipe[1] = AboveStandard(Pipe[1]);
        Piped = Pipe[0] >= 0 && Pipe[1] >= 0;
        if (!Piped) {
            if (Pipe[0] >= 0)
                ::close(Pipe[0]);
            if (Pipe[1] >= 0)
                ::close(Pipe[1]);
        }
    }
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
    // A program started with a signal ignored keeps ignoring it: hang-ups under nohup, and Ctrl-C
    // and SIGTERM where a shell without job control starts a job in the background, which its
    // terminal's Ctrl-C then does not end (as mvdb, and the shell's own tools, leave it be).
    for (const int Number : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction Before {};
        if (::sigaction(Number, nullptr, &Before) == 0 && Before.sa_handler != SIG_IGN)
            ::sigaction(Number, &Action, nullptr);
    }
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

void EndByBrokenPipe() {
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t Pipe;
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    ::sigprocmask(SIG_UNBLOCK, &Pipe, nullptr);
    std::raise(SIGPIPE);
}

} // namespace platform
