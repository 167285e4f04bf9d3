#pragma once
// Signal-to-noise of a resampled sine against the exact sine.
//
// The output is fitted by least squares with a*sin(w n) + b*cos(w n) + c at the exact output
// frequency w, so the resampler's delay (a phase), its gain and any DC offset are free; what the fit
// cannot explain (images, aliases, interpolation and quantisation error, a wrong rate) is the noise.
// The first and last `margin` frames are left out, so start-up transients and the tail do not count.

#include <cmath>
#include <cstddef>
#include <vector>

namespace mixbench {

struct SineFit {
    double amplitude = 0; // of the fitted sine
    double snrDb = 0;     // fitted sine's power over the residual's power
};

// samples[i * stride] for i in [0, count); frequency in cycles per frame.
inline SineFit fitSine(const float* samples, std::size_t count, std::size_t stride, double frequency,
                       std::size_t margin) {
    SineFit result;
    if (count <= 2 * margin + 16) {
        return result;
    }
    const double w = 2.0 * M_PI * frequency;
    // Normal equations of the three-column fit, in double.
    double m[3][3] = {};
    double v[3] = {};
    for (std::size_t n = margin; n < count - margin; ++n) {
        const double basis[3] = {std::sin(w * double(n)), std::cos(w * double(n)), 1.0};
        const double y = samples[n * stride];
        for (int r = 0; r < 3; ++r) {
            v[r] += basis[r] * y;
            for (int c = 0; c < 3; ++c) {
                m[r][c] += basis[r] * basis[c];
            }
        }
    }
    // Gaussian elimination with partial pivoting on the 3x3 system.
    int order[3] = {0, 1, 2};
    for (int col = 0; col < 3; ++col) {
        int best = col;
        for (int r = col + 1; r < 3; ++r) {
            if (std::fabs(m[order[r]][col]) > std::fabs(m[order[best]][col])) {
                best = r;
            }
        }
        std::swap(order[col], order[best]);
        const int p = order[col];
        if (m[p][col] == 0.0) {
            return result;
        }
        for (int r = col + 1; r < 3; ++r) {
            const int q = order[r];
            const double f = m[q][col] / m[p][col];
            for (int c = col; c < 3; ++c) {
                m[q][c] -= f * m[p][c];
            }
            v[q] -= f * v[p];
        }
    }
    double x[3] = {};
    for (int col = 2; col >= 0; --col) {
        const int p = order[col];
        double s = v[p];
        for (int c = col + 1; c < 3; ++c) {
            s -= m[p][c] * x[c];
        }
        x[col] = s / m[p][col];
    }
    double signal = 0;
    double noise = 0;
    for (std::size_t n = margin; n < count - margin; ++n) {
        const double fit = x[0] * std::sin(w * double(n)) + x[1] * std::cos(w * double(n));
        const double e = samples[n * stride] - fit - x[2];
        signal += fit * fit;
        noise += e * e;
    }
    result.amplitude = std::hypot(x[0], x[1]);
    result.snrDb = noise > 0 ? 10.0 * std::log10(signal / noise) : 300.0;
    return result;
}

inline SineFit fitSine(const std::vector<float>& samples, std::size_t stride, double frequency,
                       std::size_t margin) {
    return fitSine(samples.data(), samples.size() / stride, stride, frequency, margin);
}

} // namespace mixbench
