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

// The stretches of 10 ms blocks louder than a third of the loudest block (and than -60 dB). A loaded
// machine may leave gaps in what it plays; they split the tone into several runs.
inline std::vector<ToneRun> loudRuns(const std::vector<float>& s) {
    const std::size_t blocks = s.size() / kBlock;
    std::vector<double> level(blocks);
    double loudest = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        level[b] = rms(s.data() + b * kBlock, kBlock);
        loudest = std::max(loudest, level[b]);
    }
    const double threshold = std::max(loudest / 3.0, 1e-3);
    std::vector<ToneRun> runs;
    ToneRun current;
    bool inRun = false;
    for (std::size_t b = 0; b <= blocks; ++b) {
        const bool loud = b < blocks && level[b] > threshold;
        if (loud && !inRun) {
            current.begin = b * kBlock;
            inRun = true;
        } else if (!loud && inRun) {
            current.end = b * kBlock;
            inRun = false;
            runs.push_back(current);
        }
    }
    return runs;
}

// How long the recording has been loud, gaps left out.
inline std::size_t loudFrames(const std::vector<float>& s) {
    std::size_t frames = 0;
    for (const ToneRun& run : loudRuns(s)) {
        frames += run.length();
    }
    return frames;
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

// The strongest frequency between lo and hi Hz: a 2 Hz search, then a 0.02 Hz one around the best.
// The stretch is Hann-windowed first, so leakage from its ends does not pull the peak.
inline double strongestFrequency(const float* samples, std::size_t n, double lo, double hi) {
    std::vector<double> s(n);
    for (std::size_t i = 0; i < n; ++i) {
        s[i] = double(samples[i]) * (0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n - 1)));
    }
    double best = lo, bestPower = -1;
    for (double f = lo; f <= hi; f += 2.0) {
        const double p = power(s, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    const double centre = best;
    for (double f = centre - 2.0; f <= centre + 2.0; f += 0.02) {
        const double p = power(s, f);
        if (p > bestPower) {
            bestPower = p;
            best = f;
        }
    }
    return best;
}

template <class T> T median(std::vector<T> v) {
    if (v.empty()) {
        return T();
    }
    std::nth_element(v.begin(), v.begin() + std::ptrdiff_t(v.size() / 2), v.end());
    return v[v.size() / 2];
}

struct Tone {
    double frequency = 0;   // Hz
    double amplitude = 0;   // peak, full scale 1
    std::size_t frames = 0; // how long it sounded, gaps left out
};

// A steady tone in a recording: how long it sounds, its frequency (the median of the strongest
// frequencies of its 100 ms stretches) and its amplitude (the median RMS of its 10 ms blocks times
// sqrt 2). Medians, so that a glitch of a loaded machine (a late buffer, a gap) moves a stretch or a
// block, not the figure. A Hann window over 100 ms still places a lone sine's peak to well under
// 0.1 Hz. Each run loses 10 ms at either end (where the output ramps in and out).
inline Tone analyseTone(const std::vector<float>& s, double lo, double hi) {
    Tone tone;
    const std::size_t stretch = kRate / 10, trim = kBlock;
    std::vector<double> frequencies, levels;
    for (const ToneRun& run : loudRuns(s)) {
        tone.frames += run.length();
        if (run.length() <= 2 * trim) {
            continue;
        }
        const std::size_t begin = run.begin + trim, end = run.end - trim;
        for (std::size_t at = begin; at + kBlock <= end; at += kBlock) {
            levels.push_back(rms(s.data() + at, kBlock));
        }
        for (std::size_t at = begin; at + stretch <= end && frequencies.size() < 20; at += stretch) {
            frequencies.push_back(strongestFrequency(s.data() + at, stretch, lo, hi));
        }
    }
    tone.frequency = median(frequencies);
    tone.amplitude = median(levels) * std::sqrt(2.0);
    return tone;
}

} // namespace pulsetest
