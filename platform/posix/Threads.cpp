#include <soundsystem/platform/Threads.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace platform {

// Linux keeps a nice value per thread: PRIO_PROCESS with a thread's id sets that thread alone. A
// batch thread is also never run ahead of the thread that wakes it (the scheduler leaves a batch
// thread's wake-up to its next tick): a worker woken from an audio callback would otherwise take
// the callback's processor before the callback has returned.
void LowerThreadPriority() {
#if defined(SCHED_BATCH)
    const sched_param Parameters{};
    ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &Parameters);
#endif
    errno = 0;
    const int Nice = ::getpriority(PRIO_PROCESS, 0);
    if (errno == 0)
        ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), std::min(Nice + 1, 19));
}

void NameThread(const char* Name) {
    char Short[16] = {};
    std::strncpy(Short, Name, sizeof Short - 1);
    ::pthread_setname_np(::pthread_self(), Short);
}

void BlockBrokenPipeSignal() {
    sigset_t Pipe;
    sigemptyset(&Pipe);
    sigaddset(&Pipe, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &Pipe, nullptr);
}

} // namespace platform
