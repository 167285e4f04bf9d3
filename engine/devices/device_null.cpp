// The null device: no output. A thread of its own consumes the mix at real-time pace, so sounds
// advance and end by themselves on a machine without audio. Nobody hears it, so it has no latency to
// keep small: it takes the mix in periods of 1024 frames (21 ms at 48 kHz), the usual default period
// of a sound server, which keeps its wake-ups, and so its cost with nothing to mix, low.
#include "Device.h"

#include <chrono>

namespace adr {
namespace {

class NullDevice final : public Device {
public:
    explicit NullDevice(int rate) : Device("null", rate, true) {
        m_thread = std::thread([this] { run(); });
    }
    ~NullDevice() override { close(); }

private:
    void stopOutput() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        constexpr int kPeriod = 1024;
        const int rate = mixer().sampleRate();
        std::vector<float> block(std::size_t(kPeriod) * 2);
        // Deadlines count frames from a start, so the pace does not drift by a rounded period.
        auto start = Clock::now();
        std::int64_t frames = 0;
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            lock.unlock();
            mixer().render(block.data(), kPeriod);
            lock.lock();
            frames += kPeriod;
            auto next = start + std::chrono::nanoseconds(frames * 1000000000 / rate);
            // After a stall (a suspended machine, a debugger) carry on from now rather than racing to
            // catch up.
            if (Clock::now() - next > std::chrono::milliseconds(200)) {
                start = next = Clock::now();
                frames = 0;
            }
            m_wake.wait_until(lock, next, [this] { return m_stop; });
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread;
};

} // namespace

audiere::AudioDevice* openNullDevice(const DeviceParameters& parameters) {
    return new NullDevice(requestedRate(parameters, 48000));
}

} // namespace adr
