#pragma once
// The thread of an output of our own (the null and file devices): started once, told to stop and
// joined by stop, and asleep between blocks until a time, a wake or the stop.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace adr {

class OutputThread {
public:
    using Clock = std::chrono::steady_clock;

    OutputThread() = default;
    OutputThread(const OutputThread&) = delete;
    OutputThread& operator=(const OutputThread&) = delete;
    ~OutputThread() { stop(); }

    // Runs body on a thread of its own; throws std::system_error when the thread cannot start.
    void start(std::function<void()> body);
    // Tells the thread to stop, wakes it and joins it (at once when it never started). Any thread
    // but its own may call it, more than once.
    void stop();

    // On the thread: false once it is told to stop.
    bool running();
    // On the thread: sleeps until when or the stop; false once told to stop.
    bool sleepUntil(Clock::time_point when);
    // On the thread: sleeps until woken (wake), the stop, or at most limit; false once told to stop.
    bool sleepUntilWoken(Clock::duration limit);
    // Wakes a sleepUntilWoken, now or the next one.
    void wake();

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_woken = false;
    std::thread m_thread;
};

} // namespace adr
