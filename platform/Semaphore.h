#pragma once
// A counting semaphore whose Post takes no lock and is safe from an audio callback.

#include <soundsystem/SoundSystemVersion.h>

#include <chrono>
#include <memory>

namespace platform {

class TSemaphore {
public:
    TSemaphore();
    ~TSemaphore();
    TSemaphore(const TSemaphore&) = delete;
    TSemaphore& operator=(const TSemaphore&) = delete;

    void Post();
    void Wait();
    // False when the time came first.
    bool WaitUntil(std::chrono::steady_clock::time_point When);

private:
    struct TImpl;
    std::unique_ptr<TImpl> FImpl;
};

} // namespace platform
