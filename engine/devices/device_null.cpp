// The null device: no output. A thread of its own consumes the mix at real-time pace, so sounds
// advance and end by themselves on a machine without audio. Nobody hears it, so it has no latency to
// keep small: it takes the mix in periods of 1024 frames (21 ms at 48 kHz), the usual default period
// of a sound server, which keeps its wake-ups, and so its cost with nothing to mix, low.
#include "Device.h"
#include "devices/OutputThread.h"
#include "devices/Pacer.h"
#include <soundsystem/platform/Threads.h>

namespace adr {
namespace {

class NullDevice final : public Device {
public:
    explicit NullDevice(int rate) : Device("null", rate, true) {
        m_thread.start([this] { run(); });
    }
    ~NullDevice() override { close(); }

private:
    void stopOutput() override { m_thread.stop(); }

    void run() {
        platform::NameThread("adr null");
        constexpr int kPeriod = 1024;
        std::vector<float> block(std::size_t(kPeriod) * 2);
        Pacer pacer(mixer().sampleRate(), std::chrono::milliseconds(200));
        pacer.restart(Pacer::Clock::now());
        while (m_thread.running()) {
            mixer().render(block.data(), kPeriod);
            pacer.advance(kPeriod);
            pacer.forgiveStall(Pacer::Clock::now());
            m_thread.sleepUntil(pacer.due());
        }
    }

    OutputThread m_thread;
};

} // namespace

audiere::AudioDevice* openNullDevice(const DeviceParameters& parameters) {
    return new NullDevice(requestedRate(parameters, 48000));
}

} // namespace adr
