#include <soundsystem/platform/Threads.h>

#include <soundsystem/platform/win32/Win32.h>

namespace platform {

// A thread starts at normal priority whatever its creator's; one step below is below normal.
void LowerThreadPriority() {
    const HANDLE Thread = ::GetCurrentThread();
    const int Priority = ::GetThreadPriority(Thread);
    if (Priority != THREAD_PRIORITY_ERROR_RETURN && Priority > THREAD_PRIORITY_LOWEST)
        ::SetThreadPriority(Thread, Priority - 1);
}

// Thread descriptions need Windows 10; the engine's threads go without a name elsewhere.
void NameThread(const char*) {}

// Windows raises no signal for a pipe whose reader has gone: the write fails (EPIPE) by itself.
void BlockBrokenPipeSignal() {}

} // namespace platform
