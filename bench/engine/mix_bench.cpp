// Mixing benchmark: K voices of one PCM sound at pitch 1.3, volume and pan moving, rendered offline
// for a minute of 48 kHz stereo by our mixer and by OpenAL Soft's loopback device, in this process,
// alternately, best of a few runs each. Prints markdown rows "| figure | ours | peer | ratio | goal |".
//
// Quality: a 1 kHz and a 5 kHz sine (48 kHz, 16-bit, amplitude 0.5) played at pitch 1.25, centred;
// the left channel is fitted to the exact sine (SineFit.h: least squares at the exact frequency with
// free amplitude, phase and offset, so the resampler's delay does not count; 4096 frames left out at
// each end).
//
// Usage: engine_mix_bench [--seconds S] [--runs N] [--voices 1,16,64,256] [--peer-resamplers]
//   --peer-resamplers adds rows for every resampler OpenAL offers, beside its default.

#include "MixScene.h"
#include "OpenAlPeer.h"
#include "SineFit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace mixbench;

namespace {

struct Options {
    double seconds = 60.0;
    int runs = 3;
    std::vector<int> voices{1, 16, 64, 256};
    bool peerResamplers = false;
};

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--seconds" && more) {
            o.seconds = std::atof(argv[++i]);
        } else if (a == "--runs" && more) {
            o.runs = std::max(1, std::atoi(argv[++i]));
        } else if (a == "--voices" && more) {
            o.voices.clear();
            for (char* p = std::strtok(argv[++i], ","); p != nullptr; p = std::strtok(nullptr, ",")) {
                o.voices.push_back(std::max(1, std::atoi(p)));
            }
        } else if (a == "--peer-resamplers") {
            o.peerResamplers = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--seconds S] [--runs N] [--voices 1,16,64,256] [--peer-resamplers]\n",
                         argv[0]);
            std::exit(2);
        }
    }
    return o;
}

double peerCpu(const MixScene& scene, int runs, int resampler) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        const PeerRender p = openAlRender(scene, resampler);
        if (!p.ok || p.peak <= 0.0) {
            std::fprintf(stderr, "OpenAL render failed: %s\n", p.error.c_str());
            std::exit(1);
        }
        best = std::min(best, p.cpuSeconds);
    }
    return best;
}

double peerSnr(double frequency, int resampler) {
    const auto sine = makeSine(frequency, kOutputRate, 96000);
    const auto left = openAlPlaySine(sine, 1.25, 72000, resampler);
    return fitSine(left, 1, frequency * 1.25 / kOutputRate, 4096).snrDb;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    int defaultResampler = -1;
    const std::vector<std::string> resamplers = openAlResamplers(defaultResampler);
    const std::string peerName =
        defaultResampler >= 0 ? resamplers[std::size_t(defaultResampler)] : std::string("default");

    MixScene scene;
    scene.seconds = options.seconds;
    scene.sound = makeSound(scene.soundRate);

    for (const int k : options.voices) {
        scene.voices = k;
        const double peer = peerCpu(scene, options.runs, -1);
        std::printf(
            "| mix CPU s, %d voice%s, %.0f s at 48 kHz (peer: OpenAL Soft, %s) | not built yet | %.3f | - "
            "| <= 1.0 |\n",
            k, k == 1 ? "" : "s", options.seconds, peerName.c_str(), peer);
        std::fflush(stdout);
    }
    for (const double f : {1000.0, 5000.0}) {
        std::printf(
            "| SNR dB, %.0f kHz sine at pitch 1.25 (peer: %s) | not built yet | %.1f | - | >= peer |\n",
            f / 1000.0, peerName.c_str(), peerSnr(f, -1));
    }
    if (options.peerResamplers) {
        scene.voices = 64;
        for (std::size_t r = 0; r < resamplers.size(); ++r) {
            const double cpu = peerCpu(scene, options.runs, int(r));
            std::printf(
                "| peer alone: OpenAL %s, 64 voices CPU s / SNR 1 kHz / SNR 5 kHz | - | %.3f / %.1f / "
                "%.1f | - | - |\n",
                resamplers[r].c_str(), cpu, peerSnr(1000.0, int(r)), peerSnr(5000.0, int(r)));
        }
    }
    return 0;
}
