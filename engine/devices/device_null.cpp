// The null device: no output. A thread of its own consumes the mix at real-time pace, so sounds
// advance and end by themselves on a machine without audio.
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
        const int period = mixer().sampleRate() / 100; // 10 ms
        const auto periodTime = std::chrono::milliseconds(10);
        std::vector<float> block(std::size_t(period) * 2);
        auto next = Clock::now();
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            lock.unlock();
            mixer().render(block.data(), period);
            lock.lock();
            next += periodTime;
            // After a stall (a suspended machine, a debugger) carry on from now rather than racing to
            // catch up.
            if (Clock::now() - next > std::chrono::milliseconds(200))
                next = Clock::now();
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
