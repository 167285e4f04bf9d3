// The file device: the mix as a 16-bit stereo WAV file. With realtime=1 it is written at real-time
// pace, silence included; with realtime=0 it is written as fast as the mixer can go while something
// plays, and nothing is written while nothing plays, so a test gets exactly its sounds at once.
// The header's sizes are written when the device is destroyed, which makes the file complete.
#include "Device.h"
#include "OutputStage.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace adr {
namespace {

void putLittle(std::uint8_t* at, std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i)
        at[i] = std::uint8_t(value >> (8 * i));
}

class FileDevice final : public Device {
public:
    FileDevice(std::FILE* file, int rate, bool realtime)
        : Device("file", rate, realtime), m_file(file), m_realtime(realtime) {
        writeHeader();
        m_thread = std::thread([this] { run(); });
    }
    ~FileDevice() override {
        close();
        writeHeader();
        std::fclose(m_file);
    }

private:
    // Data beyond this would overflow the RIFF sizes: the file stops growing there.
    static constexpr std::uint64_t kMaxDataBytes = 0xFFFFFFFFull - 36 - 65536;

    void stopOutput() override {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void woken() override {
        {
            std::lock_guard lock(m_mutex);
            m_kicked = true;
        }
        m_wake.notify_all();
    }

    void writeHeader() {
        std::uint8_t h[44] = {'R', 'I', 'F', 'F', 0,  0, 0, 0, 'W', 'A', 'V', 'E',
                              'f', 'm', 't', ' ', 16, 0, 0, 0, 1,   0,   2,   0};
        const std::uint32_t rate = std::uint32_t(mixer().sampleRate());
        putLittle(h + 4, std::uint32_t(36 + m_dataBytes), 4);
        putLittle(h + 24, rate, 4);
        putLittle(h + 28, rate * 4, 4); // bytes per second
        putLittle(h + 32, 4, 2);        // bytes per frame
        putLittle(h + 34, 16, 2);       // bits per sample
        h[36] = 'd';
        h[37] = 'a';
        h[38] = 't';
        h[39] = 'a';
        putLittle(h + 40, std::uint32_t(m_dataBytes), 4);
        std::fseek(m_file, 0, SEEK_SET);
        std::fwrite(h, 1, sizeof h, m_file);
        std::fseek(m_file, 0, SEEK_END);
        std::fflush(m_file);
    }

    void writeBlock(const std::vector<float>& block, std::vector<std::uint8_t>& bytes) {
        if (m_dataBytes + bytes.size() > kMaxDataBytes)
            return;
        for (std::size_t i = 0; i < block.size(); ++i) {
            const std::int16_t v = toPcm16(block[i]);
            putLittle(&bytes[2 * i], std::uint16_t(v), 2);
        }
        m_dataBytes += std::fwrite(bytes.data(), 1, bytes.size(), m_file);
    }

    void run() {
        using Clock = std::chrono::steady_clock;
        const int period = mixer().sampleRate() / 100; // 10 ms
        std::vector<float> block(std::size_t(period) * 2);
        std::vector<std::uint8_t> bytes(block.size() * 2);
        auto next = Clock::now();
        std::unique_lock lock(m_mutex);
        while (!m_stop) {
            lock.unlock();
            if (m_realtime) {
                mixer().render(block.data(), period);
                writeBlock(block, bytes);
                lock.lock();
                next += std::chrono::milliseconds(10);
                if (Clock::now() - next > std::chrono::milliseconds(200))
                    next = Clock::now();
                m_wake.wait_until(lock, next, [this] { return m_stop; });
                continue;
            }
            if (!mixer().idle()) {
                fill(); // this thread is not a real-time callback: it decodes for itself
                mixer().render(block.data(), period);
                writeBlock(block, bytes);
                lock.lock();
                continue;
            }
            lock.lock();
            // Nothing plays: sleep until a stream starts (the timeout only guards against a missed
            // wake).
            m_wake.wait_for(lock, std::chrono::milliseconds(50), [this] { return m_stop || m_kicked; });
            m_kicked = false;
        }
    }

    std::FILE* m_file;
    bool m_realtime;
    std::uint64_t m_dataBytes = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_kicked = false;
    std::thread m_thread;
};

} // namespace

audiere::AudioDevice* openFileDevice(const DeviceParameters& parameters) {
    const auto path = parameters.find("path");
    if (path == parameters.end() || path->second.empty())
        return nullptr;
    bool realtime = true;
    if (const auto it = parameters.find("realtime"); it != parameters.end())
        realtime = it->second != "0";
    std::FILE* file = std::fopen(path->second.c_str(), "wb");
    if (!file)
        return nullptr;
    return new FileDevice(file, requestedRate(parameters, 48000), realtime);
}

} // namespace adr
