// An output's own thread. See OutputThread.h.
#include "devices/OutputThread.h"

namespace adr {

void OutputThread::start(std::function<void()> body) {
    m_thread = std::thread(std::move(body));
}

void OutputThread::stop() {
    {
        // Held while setting the flag, so a sleeper between testing m_stop and blocking cannot
        // miss the notify.
        std::lock_guard lock(m_mutex);
        m_stop = true;
    }
    m_wake.notify_all();
    // No longer joinable on a repeated call, such as the destructor's after an explicit stop.
    if (m_thread.joinable())
        m_thread.join();
}

bool OutputThread::running() {
    std::lock_guard lock(m_mutex);
    return !m_stop;
}

bool OutputThread::sleepUntil(Clock::time_point when) {
    std::unique_lock lock(m_mutex);
    // A time already past returns at once; a spurious wake-up sleeps on.
    m_wake.wait_until(lock, when, [this] { return m_stop; });
    return !m_stop;
}

bool OutputThread::sleepUntilWoken(Clock::duration limit) {
    std::unique_lock lock(m_mutex);
    m_wake.wait_for(lock, limit, [this] { return m_stop || m_woken; });
    // Wakes are not counted: several before one sleep end only that sleep.
    m_woken = false;
    return !m_stop;
}

void OutputThread::wake() {
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
    }
    m_wake.notify_all();
}

} // namespace adr
