#include "platform/Threads.h"

#include <algorithm>
#include <cerrno>

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

// Linux keeps a nice value per thread: PRIO_PROCESS with a thread's id sets that thread alone.
void LowerThreadPriority() {
    errno = 0;
    const int Nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), std::min(Nice + 1, 19));
}

void BlockBrokenPipeSignal() {
    sigset_t Pipe;
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);
}

} // namespace platform
