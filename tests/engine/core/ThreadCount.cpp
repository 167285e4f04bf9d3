#include "ThreadCount.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#if defined(_WIN32)
#include <gtest/gtest.h>
#include <windows.h>
#include <tlhelp32.h>
#else
#include <unistd.h>
#endif

#if defined(_WIN32)
// The system's list of every thread, those of this process that still run counted (Wine lists a
// thread that has ended for as long as a handle to it is open).
int threadCount() {
    // GoogleTest on Windows starts a thread of its own that watches a thread's first use of its
    // per-thread state (a SCOPED_TRACE): that of this thread is made before the first count.
    static const bool warmedUp = [] {
        SCOPED_TRACE("counting threads");
        return true;
    }();
    (void)warmedUp;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return -1;
    const DWORD self = GetCurrentProcessId();
    int n = 0;
    THREADENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != self)
            continue;
        const HANDLE thread = OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ThreadID);
        DWORD status = STILL_ACTIVE;
        if (thread) {
            GetExitCodeThread(thread, &status);
            CloseHandle(thread);
        }
        n += status == STILL_ACTIVE;
    }
    CloseHandle(snapshot);
    return n;
}
#else
int threadCount() {
    static const bool warmedUp = [] {
        pid_t tid = 0;
        std::thread([&tid] { tid = gettid(); }).join();
        const std::string entry = "/proc/self/task/" + std::to_string(tid);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::filesystem::exists(entry) && std::chrono::steady_clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return true;
    }();
    (void)warmedUp;
    int n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++n;
    return n;
}
#endif

int settledThreadCount(int baseline) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (threadCount() > baseline && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // After a timeout this can still exceed baseline, so callers must compare it.
    return threadCount();
}
