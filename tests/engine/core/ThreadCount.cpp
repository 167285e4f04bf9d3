/*
 * Counts threads by listing /proc/self/task, and polls that count until it falls to a baseline or
 * time runs out.
 */
#include "ThreadCount.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>

int threadCount() {
    static const bool warmedUp = [] {
        pid_t tid = 0;
        // The join also makes tid safe to read here.
        std::thread([&tid] { tid = gettid(); }).join();
        const std::string entry = "/proc/self/task/" + std::to_string(tid);
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        // The kernel may drop the entry slightly after join returns; counting sooner could give
        // one too many.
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

int settledThreadCount(int baseline) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (threadCount() > baseline && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // After a timeout this can still exceed baseline, so callers must compare it.
    return threadCount();
}
