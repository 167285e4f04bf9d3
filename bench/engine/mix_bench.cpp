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

#include "EngineSide.h"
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

double checked(const PeerRender& p, const char* who) {
    if (!p.ok || p.peak <= 0.0) {
        std::fprintf(stderr, "%s render failed: %s\n", who, p.error.c_str());
        std::exit(1);
    }
    return p.cpuSeconds;
}

double peerCpu(const MixScene& scene, int runs, int resampler) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) {
        best = std::min(best, checked(openAlRender(scene, resampler), "OpenAL"));
    }
    return best;
}

// Both sides, alternately, best of runs each, so a slow spell of the machine hits both.
void bothCpu(const MixScene& scene, int runs, int resampler, double& ours, double& peer) {
    ours = peer = 1e30;
    for (int r = 0; r < runs; ++r) {
        ours = std::min(ours, checked(engineRender(scene), "engine"));
        peer = std::min(peer, checked(openAlRender(scene, resampler), "OpenAL"));
    }
}

double oursSnr(double frequency) {
    const auto sine = makeSine(frequency, kOutputRate, 96000);
    const auto left = enginePlaySine(sine, 1.25, 72000);
    return fitSine(left, 1, frequency * 1.25 / kOutputRate, 4096).snrDb;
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

    // The goal is against OpenAL's default; a second set of rows compares with its resampler of
    // the same quality as ours (its cubic), when it has one and it is not the default.
    int cubic = -1;
    for (std::size_t r = 0; r < resamplers.size(); ++r) {
        if (resamplers[r] == "Cubic" && int(r) != defaultResampler) {
            cubic = int(r);
        }
    }
    const std::vector<int> peers = cubic >= 0 ? std::vector<int>{-1, cubic} : std::vector<int>{-1};
    for (const int resampler : peers) {
        const std::string name =
            resampler < 0 ? peerName + ", its default" : resamplers[std::size_t(resampler)];
        for (const int k : options.voices) {
            scene.voices = k;
            double ours = 0, peer = 0;
            bothCpu(scene, options.runs, resampler, ours, peer);
            std::printf(
                "| mix CPU s, %d voice%s, %.0f s of 48 kHz stereo (peer: OpenAL Soft, %s) | %.3f | %.3f | "
                "%.2f | %s |\n",
                k, k == 1 ? "" : "s", options.seconds, name.c_str(), ours, peer, ours / peer,
                resampler < 0 ? "<= 1.0" : "-");
            std::fflush(stdout);
        }
    }
    for (const int resampler : peers) {
        const std::string name =
            resampler < 0 ? peerName + ", its default" : resamplers[std::size_t(resampler)];
        for (const double f : {1000.0, 5000.0}) {
            const double ours = oursSnr(f), peer = peerSnr(f, resampler);
            std::printf("| SNR dB, %.0f kHz sine at pitch 1.25 (peer: OpenAL Soft, %s) | %.1f | %.1f | %+.1f "
                        "dB | %s |\n",
                        f / 1000.0, name.c_str(), ours, peer, ours - peer, resampler < 0 ? ">= peer" : "-");
        }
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
