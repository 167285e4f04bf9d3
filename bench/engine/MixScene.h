#pragma once
// The scene both mixers render: K voices of one looping mono 16-bit PCM sound at a playback-rate
// factor, each with its volume and pan moving, rendered offline in blocks, parameters changed
// between blocks as a game changes them between frames.

#include <cmath>
#include <cstdint>
#include <vector>

namespace mixbench {

constexpr int kOutputRate = 48000;
constexpr int kBlockFrames = 480; // 10 ms: parameters change every block

struct MixScene {
    int voices = 1;
    double seconds = 60.0;
    double pitch = 1.3;
    int soundRate = 44100;
    std::vector<std::int16_t> sound; // mono
};

// Two seconds of a bright, changing sound (a gliding tone with harmonics and a little noise), so
// the resamplers work on a signal with content across the band.
inline std::vector<std::int16_t> makeSound(int rate) {
    std::vector<std::int16_t> s(std::size_t(rate) * 2);
    std::uint32_t noise = 12345;
    double phase = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const double t = double(i) / rate;
        phase += 2.0 * M_PI * (220.0 + 200.0 * t) / rate;
        noise = noise * 1664525u + 1013904223u;
        const double v = 0.4 * std::sin(phase) + 0.2 * std::sin(3 * phase) + 0.1 * std::sin(7 * phase) +
                         0.05 * (double(noise >> 8) / double(1u << 24) - 0.5);
        s[i] = std::int16_t(std::lround(v * 32767.0));
    }
    return s;
}

// Volume (0..1) and pan (-1..1) of voice k of K at time t seconds: slow sweeps, each voice in its
// own phase; the volume is scaled by 1/sqrt(K) so the mix stays in range.
inline void voiceParameters(int k, int voices, double t, float& volume, float& pan) {
    const double offset = double(k) / voices;
    volume = float((0.55 + 0.45 * std::sin(2.0 * M_PI * (0.3 * t + offset))) / std::sqrt(double(voices)));
    pan = float(std::sin(2.0 * M_PI * (0.2 * t + 0.618 * k)));
}

// A mono 16-bit sine at amplitude 0.5, for the quality figure.
inline std::vector<std::int16_t> makeSine(double frequency, int rate, std::size_t frames) {
    std::vector<std::int16_t> s(frames);
    for (std::size_t i = 0; i < frames; ++i) {
        s[i] = std::int16_t(std::lround(0.5 * 32767.0 * std::sin(2.0 * M_PI * frequency * double(i) / rate)));
    }
    return s;
}

} // namespace mixbench
