#pragma once
// The largest spurious tone of a resampled sine, from a Kaiser-windowed FFT.
//
// The window (beta 30) has side lobes far below -150 dB, so a spur at -120 dBc is seen as it is;
// its main lobe is about ten bins wide on either side, and the bins within kGuardBins of the
// expected tone belong to the tone. The level of every other bin is compared with the level the
// window gives a sine of the reference amplitude, so a figure is in dB relative to that sine.

#include <cmath>
#include <complex>
#include <cstddef>
#include <vector>

namespace mixbench {

constexpr std::size_t kSpectrumSize = 65536;
constexpr std::size_t kGuardBins = 16;

inline void fft(std::vector<std::complex<double>>& a) {
    const std::size_t n = a.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1)
            j ^= bit;
        j ^= bit;
        if (i < j)
            std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const double angle = -2.0 * M_PI / double(len);
        const std::complex<double> unit(std::cos(angle), std::sin(angle));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w(1.0);
            for (std::size_t k = 0; k < len / 2; ++k) {
                const auto u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
                w *= unit;
            }
        }
    }
}

inline double kaiserI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 500; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-18)
            break;
    }
    return sum;
}

// samples[i * stride], i in [0, kSpectrumSize); tone in cycles per frame (negative: none expected);
// reference the amplitude the levels are relative to. Returns the largest bin outside the tone's
// guard, in dB.
inline double largestSpurDb(const float* samples, std::size_t stride, double tone, double reference) {
    const std::size_t n = kSpectrumSize;
    constexpr double beta = 30.0;
    std::vector<std::complex<double>> a(n);
    double windowSum = 0;
    const double norm = kaiserI0(beta);
    for (std::size_t i = 0; i < n; ++i) {
        const double u = 2.0 * double(i) / double(n - 1) - 1.0;
        const double w = kaiserI0(beta * std::sqrt(std::max(0.0, 1.0 - u * u))) / norm;
        windowSum += w;
        a[i] = samples[i * stride] * w;
    }
    fft(a);
    const double full = reference * windowSum / 2.0;
    const double toneBin = tone * double(n);
    double worst = 0;
    for (std::size_t k = 0; k <= n / 2; ++k) {
        if (tone >= 0 && std::fabs(double(k) - toneBin) <= double(kGuardBins))
            continue;
        worst = std::max(worst, std::abs(a[k]));
    }
    return 20.0 * std::log10(std::max(worst, 1e-30) / full);
}

} // namespace mixbench
