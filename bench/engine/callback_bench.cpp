// Whether the futex wake of WorkerPool::poke, the audio callback's one system call, shows in the
// callback's worst time. A device of the bench's own renders 512-frame periods at real-time pace on
// a thread of its own, as SDL's callback would, with K ring voices (streamed tones) that the
// workers feed; every render is timed. Two ways of waking the workers, in alternating rounds of the
// same run:
//   poke    the engine's: the render calls WorkerPool::poke when a ring runs low;
//   relay   the render only sets a flag, and a thread that is not the audio thread pokes for it
//           every millisecond (the alternative the issue names).
// Printed: the render's median, 99.9th percentile and worst time per way, and their ratio.
#include "Device.h"
#include "Generators.h"
#include "Stream.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

using namespace audiere;
using Clock = std::chrono::steady_clock;

namespace {

std::atomic<bool> g_wanted{false};
void flagOnly() {
    g_wanted.store(true, std::memory_order_relaxed);
}

class TimedDevice final : public adr::Device {
public:
    explicit TimedDevice(bool relay) : Device("timed", 48000, true) {
        if (relay)
            mixer().setHungerSignal(&flagOnly);
    }
    ~TimedDevice() override { close(); }

    // Renders periods at real-time pace for seconds, timing each.
    std::vector<double> run(double seconds, bool relay) {
        constexpr int kPeriod = 512;
        std::vector<float> block(2 * kPeriod);
        std::vector<double> times;
        std::atomic<bool> stop{false};
        std::thread relayer;
        if (relay) {
            relayer = std::thread([&] {
                while (!stop.load()) {
                    if (g_wanted.exchange(false))
                        adr::WorkerPool::poke();
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        const auto start = Clock::now();
        const int periods = int(seconds * 48000 / kPeriod);
        for (int n = 0; n < periods; ++n) {
            const auto t0 = Clock::now();
            mixer().render(block.data(), kPeriod);
            times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
            std::this_thread::sleep_until(start + std::chrono::microseconds(std::int64_t(n + 1) * kPeriod * 1000000 / 48000));
        }
        stop = true;
        if (relayer.joinable())
            relayer.join();
        return times;
    }
};

struct Figures {
    double median, p999, worst;
};

Figures figures(std::vector<double> t) {
    std::sort(t.begin(), t.end());
    return {t[t.size() / 2], t[std::size_t(double(t.size()) * 0.999)], t.back()};
}

} // namespace

int main(int argc, char** argv) {
    int voices = 256;
    double seconds = 10;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--voices") == 0)
            voices = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--seconds") == 0)
            seconds = std::atof(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            rounds = std::atoi(argv[i + 1]);
    }
    std::vector<double> all[2];
    for (int round = 0; round < rounds; ++round) {
        for (int way = 0; way < 2; ++way) {
            const bool relay = way == 1;
            adr::RefPtr<TimedDevice> device(new TimedDevice(relay));
            std::vector<adr::RefPtr<OutputStream>> streams;
            for (int v = 0; v < voices; ++v) {
                streams.emplace_back(adr::Stream::open(device.get(), adr::createTone(200 + 3 * v), true));
                streams.back()->setVolume(0.001f);
                streams.back()->play();
            }
            const auto times = device->run(seconds, relay);
            all[way].insert(all[way].end(), times.begin() + std::min<std::size_t>(times.size(), 100), times.end());
            streams.clear();
        }
    }
    const Figures poke = figures(all[0]), relay = figures(all[1]);
    std::printf("\n**Audio callback with %d ring voices** (512-frame renders at real-time pace on a device of the "
                "bench's own, %d rounds of %.0f s each way, alternating; µs per render)\n\n",
                voices, rounds, seconds);
    std::printf("| figure | poke from the callback | relay thread pokes | ratio |\n|---|---|---|---|\n");
    std::printf("| median | %.1f | %.1f | %.2f |\n", poke.median, relay.median, poke.median / relay.median);
    std::printf("| 99.9th percentile | %.1f | %.1f | %.2f |\n", poke.p999, relay.p999, poke.p999 / relay.p999);
    std::printf("| worst | %.1f | %.1f | %.2f |\n", poke.worst, relay.worst, poke.worst / relay.worst);
    return 0;
}
