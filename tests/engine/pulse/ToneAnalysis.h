#pragma once
// What a recording of a played tone shows: where it sounds, at which frequency and how loud.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace pulsetest {

constexpr int kRate = 48000;
constexpr std::size_t kBlock = 480; // 10 ms

// One channel of interleaved stereo s16 frames, as floats in -1..1.
inline std::vector<float> channel(const std::vector<std::int16_t>& stereo, int which) {
    std::vector<float> out(stereo.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        out[i] = float(stereo[2 * i + std::size_t(which)]) / 32768.0f;
    }
    return out;
}

inline double rms(const float* s, std::size_t n) {
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) {
        sum += double(s[i]) * s[i];
    }
    return n > 0 ? std::sqrt(sum / double(n)) : 0.0;
}

struct ToneRun {
    std::size_t begin = 0; // frames
    std::size_t end = 0;
    std::size_t length() const { return end - begin; }
};

// The longest stretch of 10 ms blocks louder than a third of the loudest block (and than -60 dB),
// so a dropout splits the run rather than hiding it.
inline ToneRun loudestRun(const std::vector<float>& s) {
    const std::size_t blocks = s.size() / kBlock;
    std::vector<double> level(blocks);
    double loudest = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        level[b] = rms(s.data() + b * kBlock, kBlock);
        loudest = std::max(loudest, level[b]);
    }
    const double threshold = std::max(loudest / 3.0, 1e-3);
    ToneRun best, current;
    bool inRun = false;
    for (std::size_t b = 0; b <= blocks; ++b) {
        const bool loud = b < blocks && level[b] > threshold;
        if (loud && !inRun) {
            current.begin = b * kBlock;
            inRun = true;
        } else if (!loud && inRun) {
            current.end = b * kBlock;
            inRun = false;
            if (current.length() > best.length()) {
                best = current;
            }
        }
    }
    return best;
}

// Power of the frequency in a stretch (Goertzel).
inline double power(const std::vector<double>& s, double frequency) {
    const double w = 2.0 * M_PI * frequency / kRate;
    const double coefficient = 2.0 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (const double x : s) {
        const double s0 = x + coefficient * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

// The strongest frequency between lo and hi Hz: a 1 Hz search, then a 0.02 Hz one around the best.
// The stretch is Hann-windowed first, so leakage from its ends does not pull the peak.
inline double strongestFrequency(const float* samples, std::size_t n, double lo, double hi) {
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = double(samples[i]) * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1)));
    }
    double best = lo, bestPower = -1;
    for (double f = lo; f <= hi; f += 1.0) {
        const double p = power(s, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    const double centre = best;
    for (double f = centre - 1.0; f <= centre + 1.0; f += 0.02) {
        const double p = power(s, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

// Peak amplitude of a steady tone: the median of the blocks' RMS levels times sqrt(2), which a few
// dropped or doubled blocks do not move.
inline double toneAmplitude(const float* s, std::size_t n) {
    std::vector<double> levels;
    for (std::size_t at = 0; at + kBlock <= n; at += kBlock) {
        levels.push_back(rms(s + at, kBlock));
    }
    if (levels.empty()) {
        return 0.0;
    }
    std::nth_element(levels.begin(), levels.begin() + std::ptrdiff_t(levels.size() / 2), levels.end());
    return levels[levels.size() / 2] * std::sqrt(2.0);
}

} // namespace pulsetest
