// Resampling quality and cost: the engine's mixer against sox's `rate -v` and OpenAL Soft's bsinc24.
//
// Quality: a float mono sine (amplitude 0.5) at a source rate, played at a pitch on a 48 kHz output,
// by the engine (offline device, centred), by OpenAL Soft (loopback device, centred, the resampler
// named below) and by sox (`rate -v` from source rate x pitch to 48 kHz). From 65,536 frames of the
// left channel, after 4,096 frames of start: the largest spurious tone (Spectrum.h), and the tone's
// level (SineFit.h), both in dB relative to the level the same system gives a 1 kHz tone in the same
// case (so each side's own pan law does not count). A tone above the output's Nyquist frequency
// must vanish: its row has no carrier, and everything found is spurious.
// The goal: every spur at or below -90 dBc, and the level within 0.2 dB wherever the tone is at or
// below 0.9 of the lower Nyquist frequency (the source's, or the output's in source terms).
//
// Cost: CPU time of K looping voices of a 44.1 kHz sound at pitch 1.3 and 2.0 mixed for S seconds
// of 48 kHz stereo (MixScene.h), engine and OpenAL with the same resampler, alternately, best of N.
//
// Usage: engine_quality_bench [--seconds S] [--runs N] [--voices K]
// OpenAL's resampler is its configured default when that is bsinc24 (ALSOFT_CONF pointing at a file
// with "resampler = bsinc24", as bench.sh sets), else chosen by name through AL_SOFT_source_resampler.

#include "EngineSide.h"
#include "MixScene.h"
#include "OpenAlPeer.h"
#include "SineFit.h"
#include "Spectrum.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

using namespace mixbench;

namespace {

constexpr std::size_t kSkip = 4096;
constexpr std::size_t kFrames = kSkip + kSpectrumSize + 1024;

struct Case {
    const char* name;
    int sourceRate;
    double pitch;
    double tone; // Hz at the source
};

// The cases reported against the cubic kernel first, then each configuration's tone at 0.9 of its
// lower Nyquist frequency.
const Case kCases[] = {
    {"44.1 -> 48 kHz, pitch 1, 10 kHz", 44100, 1.0, 10000},
    {"44.1 -> 48 kHz, pitch 1, 15 kHz", 44100, 1.0, 15000},
    {"44.1 -> 48 kHz, pitch 1, 20 kHz", 44100, 1.0, 20000},
    {"22.05 kHz source, pitch 1, 8 kHz", 22050, 1.0, 8000},
    {"11.025 kHz source, pitch 1, 3 kHz", 11025, 1.0, 3000},
    {"44.1 kHz source, pitch 1.3, 15 kHz", 44100, 1.3, 15000},
    {"44.1 kHz source, pitch 2.0, 15 kHz (must vanish)", 44100, 2.0, 15000},
    {"44.1 kHz source, pitch 0.5, 15 kHz", 44100, 0.5, 15000},
    {"44.1 kHz source, pitch 1, 0.9 x Nyquist (19.85 kHz)", 44100, 1.0, 19845},
    {"22.05 kHz source, pitch 1, 0.9 x Nyquist (9.92 kHz)", 22050, 1.0, 9922.5},
    {"11.025 kHz source, pitch 1, 0.9 x Nyquist (4.96 kHz)", 11025, 1.0, 4961.25},
    {"44.1 kHz source, pitch 1.3, 0.9 x output Nyquist (16.6 kHz)", 44100, 1.3, 0.9 * 24000 / 1.3},
    {"44.1 kHz source, pitch 2.0, 0.9 x output Nyquist (10.8 kHz)", 44100, 2.0, 0.9 * 24000 / 2.0},
    {"44.1 kHz source, pitch 0.5, 0.9 x Nyquist (19.85 kHz)", 44100, 0.5, 19845},
};

struct Options {
    double seconds = 20.0;
    int runs = 3;
    int voices = 64;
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
            o.voices = std::max(1, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "usage: %s [--seconds S] [--runs N] [--voices K]\n", argv[0]);
            std::exit(2);
        }
    }
    return o;
}

std::vector<float> sine(double hz, int rate, std::size_t frames) {
    std::vector<float> s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s[i] = float(0.5 * std::sin(2.0 * M_PI * hz * double(i) / rate));
    }
    return s;
}

std::size_t sourceFrames(const Case& c) {
    return std::size_t(double(kFrames) * c.sourceRate / kOutputRate * c.pitch) + 4096;
}

// sox from source rate x pitch to 48 kHz, float in and out, no dither.
std::vector<float> soxPlay(const std::vector<float>& mono, double inputRate) {
    std::vector<float> out;
    char dir[] = "/tmp/quality-bench-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        return out;
    }
    const std::string in = std::string(dir) + "/in.f32", result = std::string(dir) + "/out.f32";
    if (std::FILE* f = std::fopen(in.c_str(), "wb")) {
        std::fwrite(mono.data(), sizeof(float), mono.size(), f);
        std::fclose(f);
    }
    char command[1024];
    std::snprintf(command, sizeof command,
                  "sox -D -t raw -e floating-point -b 32 -c 1 -r %.6f '%s' -t raw -e floating-point -b 32 "
                  "'%s' rate -v %d 2>/dev/null",
                  inputRate, in.c_str(), result.c_str(), kOutputRate);
    if (std::system(command) == 0) {
        if (std::FILE* f = std::fopen(result.c_str(), "rb")) {
            float buffer[4096];
            std::size_t got = 0;
            while ((got = std::fread(buffer, sizeof(float), 4096, f)) > 0) {
                out.insert(out.end(), buffer, buffer + got);
            }
            std::fclose(f);
        }
    }
    std::remove(in.c_str());
    std::remove(result.c_str());
    rmdir(dir);
    return out;
}

// The tone's amplitude at the frequency near the expected one where it is largest: a resampler whose
// step is rounded (OpenAL Soft keeps 12 bits of fraction) plays the tone slightly off its frequency,
// which is a pitch error, not a level error.
double toneAmplitude(const float* samples, double expected) {
    const double span = 2.0 / double(kSpectrumSize);
    auto at = [&](double f) { return fitSine(samples, kSpectrumSize, 1, f, 16).amplitude; };
    double best = expected, bestAmplitude = at(expected);
    for (int i = -20; i <= 20; ++i) {
        const double f = expected + span * i / 20.0;
        const double a = at(f);
        if (a > bestAmplitude) {
            best = f;
            bestAmplitude = a;
        }
    }
    double low = best - span / 20.0, high = best + span / 20.0;
    for (int i = 0; i < 30; ++i) {
        const double m1 = low + (high - low) / 3.0, m2 = high - (high - low) / 3.0;
        (at(m1) < at(m2) ? low : high) = (at(m1) < at(m2) ? m1 : m2);
    }
    return std::max(bestAmplitude, at(0.5 * (low + high)));
}

struct Figure {
    double spur = 0;  // dB relative to the 1 kHz level
    double level = 0; // dB relative to the 1 kHz level; NaN when the tone must vanish
    bool ok = false;
};

enum class Side { Engine, Sox, OpenAl };

std::vector<float> play(Side side, const std::vector<float>& mono, const Case& c, int resampler) {
    switch (side) {
    case Side::Engine:
        return enginePlayFloat(mono, c.sourceRate, c.pitch, kFrames);
    case Side::Sox:
        return soxPlay(mono, c.sourceRate * c.pitch);
    case Side::OpenAl:
        return openAlPlayFloat(mono, c.sourceRate, c.pitch, kFrames, resampler);
    }
    return {};
}

Figure measure(Side side, const Case& c, int resampler) {
    Figure f;
    const double outTone = c.tone * c.pitch / kOutputRate; // cycles per output frame
    const auto calibration = play(side, sine(1000.0, c.sourceRate, sourceFrames(c)), c, resampler);
    const auto out = play(side, sine(c.tone, c.sourceRate, sourceFrames(c)), c, resampler);
    if (calibration.size() < kSkip + kSpectrumSize || out.size() < kSkip + kSpectrumSize) {
        return f;
    }
    const double reference = toneAmplitude(calibration.data() + kSkip, 1000.0 * c.pitch / kOutputRate);
    if (reference <= 0) {
        return f;
    }
    const bool vanishes = outTone >= 0.5;
    f.spur = largestSpurDb(out.data() + kSkip, 1, vanishes ? -1.0 : outTone, reference);
    f.level = vanishes ? NAN : 20.0 * std::log10(toneAmplitude(out.data() + kSkip, outTone) / reference);
    f.ok = true;
    return f;
}

std::string cell(const Figure& f) {
    if (!f.ok) {
        return "failed";
    }
    char text[64];
    if (std::isnan(f.level)) {
        std::snprintf(text, sizeof text, "%.1f / -", f.spur);
    } else {
        std::snprintf(text, sizeof text, "%.1f / %+.2f", f.spur, f.level);
    }
    return text;
}

bool goalMet(const Case& c, const Figure& f) {
    if (!f.ok || f.spur > -90.0) {
        return false;
    }
    const double lowerNyquist = std::min(c.sourceRate / 2.0, kOutputRate / 2.0 / c.pitch);
    return std::isnan(f.level) || c.tone > 0.9 * lowerNyquist + 1e-6 || f.level >= -0.2;
}

double checkedCpu(const PeerRender& p, const char* who) {
    if (!p.ok || p.peak <= 0.0) {
        std::fprintf(stderr, "%s render failed: %s\n", who, p.error.c_str());
        std::exit(1);
    }
    return p.cpuSeconds;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    int defaultResampler = -1;
    const std::vector<std::string> names = openAlResamplers(defaultResampler);
    // bsinc24 as OpenAL Soft names it through the extension.
    int bsinc24 = -1;
    for (std::size_t r = 0; r < names.size(); ++r) {
        if (names[r].find("23rd") != std::string::npos || names[r].find("24") != std::string::npos) {
            bsinc24 = int(r);
        }
    }
    if (bsinc24 < 0) {
        std::fprintf(stderr, "this OpenAL Soft has no bsinc24 resampler\n");
        return 1;
    }
    const std::string peerName =
        names[std::size_t(bsinc24)] + (bsinc24 == defaultResampler ? " (bsinc24, its configured default)"
                                                                   : " (bsinc24, chosen per source)");

    std::printf(
        "\nResampling quality, engine mixer (offline device, 48 kHz) against sox rate -v and OpenAL Soft %s; "
        "spur dBc / level dB\n\n",
        peerName.c_str());
    std::printf(
        "| case | ours | sox rate -v | OpenAL Soft bsinc24 | goal: spur <= -90 dBc, level >= -0.2 dB up "
        "to 0.9 x lower Nyquist |\n|---|---|---|---|---|\n");
    int met = 0;
    for (const Case& c : kCases) {
        const Figure ours = measure(Side::Engine, c, -1);
        const Figure sox = measure(Side::Sox, c, -1);
        const Figure peer = measure(Side::OpenAl, c, bsinc24);
        const bool goal = goalMet(c, ours);
        met += goal ? 1 : 0;
        std::printf("| %s | %s | %s | %s | %s%s |\n", c.name, cell(ours).c_str(), cell(sox).c_str(),
                    cell(peer).c_str(), goal ? "met" : "NOT met",
                    ours.ok && peer.ok && ours.spur < peer.spur ? ", spur below OpenAL's" : "");
        std::fflush(stdout);
    }
    std::printf("\nQuality goal met in %d of %zu cases.\n", met, sizeof kCases / sizeof kCases[0]);

    std::printf(
        "\nResampling cost, engine mixer (offline device) against OpenAL Soft %s (loopback device), %d "
        "looping voices of a 44.1 kHz mono sound, %.0f s of 48 kHz stereo, best of %d\n\n",
        peerName.c_str(), options.voices, options.seconds, options.runs);
    std::printf("| figure | ours | peer | ratio | goal |\n|---|---|---|---|---|\n");
    MixScene scene;
    scene.seconds = options.seconds;
    scene.voices = options.voices;
    scene.sound = makeSound(scene.soundRate);
    for (const double pitch : {1.3, 2.0}) {
        scene.pitch = pitch;
        double ours = 1e30, peer = 1e30;
        for (int r = 0; r < options.runs; ++r) {
            ours = std::min(ours, checkedCpu(engineRender(scene), "engine"));
            peer = std::min(peer, checkedCpu(openAlRender(scene, bsinc24), "OpenAL"));
        }
        const double perVoice = 1e9 / (scene.seconds * kOutputRate * scene.voices);
        std::printf(
            "| mix CPU ns per voice and output frame, pitch %.1f | %.1f | %.1f | %.2f | <= 1.0: %s |\n",
            pitch, ours * perVoice, peer * perVoice, ours / peer, ours <= peer ? "met" : "NOT met");
        std::fflush(stdout);
    }
    return 0;
}
