// The band-limited kernel on its own: what it makes of sines, constants and ramps of its step, where
// it reads, and its vector forms against its plain one.
#include "Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using adr::Resampler;

namespace {

constexpr double kUnit = 4294967296.0;

std::uint64_t fixed(double frames) {
    return std::uint64_t(std::llround(frames * kUnit));
}

// A mono source with `pad` frames of room on either side of `frames` frames of f(i).
template <class F> std::vector<float> source(std::size_t frames, std::size_t pad, F f) {
    std::vector<float> s(frames + 2 * pad, 0.0f);
    for (std::size_t i = 0; i < frames; ++i)
        s[pad + i] = float(f(double(i)));
    return s;
}

constexpr std::size_t kPad = Resampler::kMaxTaps + 16;

// n output frames of the left channel, from frame `start` of the padded source on, at a fixed step.
std::vector<float> run(const std::vector<float>& in, double start, double step, int n, Resampler::Isa isa,
                       int channels = 1) {
    std::vector<float> out(std::size_t(n) * 2, 0.0f);
    Resampler::resample(channels, in.data(), fixed(double(kPad) + start), fixed(step), 0, 1.0f, 1.0f, 0, 0,
                        out.data(), n, isa);
    std::vector<float> left(static_cast<std::size_t>(n));
    for (int j = 0; j < n; ++j)
        left[std::size_t(j)] = out[2 * std::size_t(j)];
    return left;
}

double db(double ratio) {
    return 20.0 * std::log10(ratio);
}

struct ToneCase {
    const char* what;
    double step;      // source frames per output frame
    double frequency; // cycles per source frame
    bool passes;      // below the lower Nyquist frequency: kept; above: removed
};

TEST(Resampler, KeepsWhatIsInBandAndRemovesWhatWouldAlias) {
    // The exact answer for a tone that passes is the sine itself at each output position; one that
    // lies above the output's Nyquist frequency must be gone. A 4-point interpolator misses both by
    // tens of dB at these frequencies.
    const ToneCase rows[] = {
        {"44.1 -> 48 kHz, 10 kHz", 44100.0 / 48000, 10000.0 / 44100, true},
        {"44.1 -> 48 kHz, 19.85 kHz (0.9 x Nyquist)", 44100.0 / 48000, 19845.0 / 44100, true},
        {"11.025 -> 48 kHz, 4.96 kHz", 11025.0 / 48000, 4961.25 / 11025, true},
        {"pitch 1.3, 15 kHz", 1.3 * 44100 / 48000, 15000.0 / 44100, true},
        {"pitch 2, 10.8 kHz (0.9 x output Nyquist)", 2.0 * 44100 / 48000, 10800.0 / 44100, true},
        {"pitch 2, 15 kHz would fold to 18 kHz", 2.0 * 44100 / 48000, 15000.0 / 44100, false},
        {"step 3, 0.3 of the source rate", 3.0, 0.3, false},
    };
    for (const ToneCase& row : rows) {
        SCOPED_TRACE(row.what);
        const int n = 4000;
        const auto in = source(std::size_t(n * row.step) + 2 * kPad, kPad,
                               [&](double i) { return 0.5 * std::sin(2 * M_PI * row.frequency * i); });
        const double start = 300.0 + 0.37;
        const auto out = run(in, start, row.step, n, Resampler::best());
        // Least squares with the sine and cosine at each output position: what they do not explain
        // is image, alias or interpolation error; their amplitude is the tone's level.
        double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
        for (int j = 0; j < n; ++j) {
            const double phase = 2 * M_PI * row.frequency * (start + j * row.step);
            const double y = out[std::size_t(j)];
            ss += std::sin(phase) * std::sin(phase), sc += std::sin(phase) * std::cos(phase);
            cc += std::cos(phase) * std::cos(phase), ys += y * std::sin(phase), yc += y * std::cos(phase);
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
        double residual = 0;
        for (int j = 0; j < n; ++j) {
            const double phase = 2 * M_PI * row.frequency * (start + j * row.step);
            const double e =
                out[std::size_t(j)] - (row.passes ? a * std::sin(phase) + b * std::cos(phase) : 0.0);
            residual += e * e;
        }
        EXPECT_LT(db(std::sqrt(residual / (n * 0.125))), -90.0);
        if (row.passes) {
            EXPECT_NEAR(db(std::hypot(a, b) / 0.5), 0.0, 0.2) << "level";
        }
    }
}

TEST(Resampler, ConstantStaysConstantAtEveryStep) {
    const auto in = source(40000, kPad, [](double) { return 0.25; });
    for (const double step : {0.23, 0.91875, 1.0, 1.0 + 1e-6, 1.19, 1.5, 2.0, 2.7, 5.5, 15.9}) {
        const auto out = run(in, 2000.5, step, 2000, Resampler::best());
        for (std::size_t j = 0; j < out.size(); ++j)
            ASSERT_NEAR(out[j], 0.25, 2e-6) << "step " << step << ", frame " << j;
    }
}

TEST(Resampler, UnityCopiesTheSamplesExactly) {
    // A whole-frame position at a step of exactly 1 is the input itself, extremes included.
    std::vector<float> in(2 * kPad + 64);
    for (std::size_t i = 0; i < in.size(); ++i)
        in[i] = float(int((i * 7919) % 65536) - 32768) / 32768.0f;
    in[kPad] = -1.0f;
    in[kPad + 1] = 32767.0f / 32768.0f;
    for (const int channels : {1, 2}) {
        std::vector<float> out(2 * 16, 0.0f);
        Resampler::resample(channels, in.data(), fixed(double(kPad) / channels), fixed(1.0), 0, 1.0f, 1.0f, 0,
                            0, out.data(), 16);
        for (std::size_t j = 0; j < 16; ++j) {
            const float* frame =
                in.data() + kPad / std::size_t(channels) * std::size_t(channels) + j * std::size_t(channels);
            ASSERT_EQ(out[2 * j], frame[0]) << channels << " channels, frame " << j;
            ASSERT_EQ(out[2 * j + 1], frame[channels - 1]) << channels << " channels, frame " << j;
        }
    }
}

TEST(Resampler, VectorFormsOfUnityMatchThePlainOneToTheBit) {
    // The copy at a step of 1, at steady gains and while they ramp, over every tail length, added
    // to what the output holds already.
    std::vector<Resampler::Isa> forms{Resampler::Isa::Sse2};
    if (Resampler::best() == Resampler::Isa::Avx2)
        forms.push_back(Resampler::Isa::Avx2);
    std::uint32_t noise = 7;
    auto next = [&] {
        noise = noise * 1664525u + 1013904223u;
        return float(noise >> 8) / float(1u << 24) - 0.5f;
    };
    std::vector<float> in(2 * kPad + 2 * 64);
    for (float& v : in)
        v = next();
    struct Gains {
        float left, right, deltaLeft, deltaRight;
    };
    const Gains gains[] = {{1, 1, 0, 0}, {0.7071f, 0.3f, 0, 0}, {0, 0.25f, 0, 0}, {0.5f, 0.9f, 0.001f, -0.002f}};
    for (const auto isa : forms) {
        for (const int channels : {1, 2}) {
            for (const Gains& g : gains) {
                for (int n = 1; n <= 19; ++n) {
                    SCOPED_TRACE(testing::Message() << "isa " << int(isa) << ", " << channels << " channels, gain "
                                                    << g.left << ", " << n << " frames");
                    std::vector<float> plain(2 * std::size_t(n)), vector;
                    for (float& v : plain)
                        v = next();
                    vector = plain;
                    const std::uint64_t start = std::uint64_t(kPad + 3) << 32;
                    Resampler::resample(channels, in.data(), start, fixed(1.0), 0, g.left, g.right, g.deltaLeft,
                                        g.deltaRight, plain.data(), n, Resampler::Isa::Scalar);
                    Resampler::resample(channels, in.data(), start, fixed(1.0), 0, g.left, g.right, g.deltaLeft,
                                        g.deltaRight, vector.data(), n, isa);
                    for (std::size_t i = 0; i < plain.size(); ++i)
                        ASSERT_EQ(vector[i], plain[i]) << "sample " << i;
                }
            }
        }
    }
}

TEST(Resampler, AFixedDelayAtAStepOfOneMatchesThePlainFormAndDelaysTheSignal) {
    // A step of exactly 1 at a fraction of a frame (a loop's later passes): the vector form, at
    // steady gains and ramping ones, over odd and even lengths, gives the plain form's sums; and a
    // tone comes out as the tone delayed by the fraction.
    const double omega = 2 * M_PI * 0.3; // 14.4 kHz at 48 kHz
    std::vector<float> in(2 * (kPad + 600));
    for (std::size_t f = 0; f < in.size() / 2; ++f)
        in[2 * f] = float(0.5 * std::sin(omega * double(f))), in[2 * f + 1] = -in[2 * f];
    for (const double fraction : {0.25, 0.5, 0.913}) {
        for (const int n : {1, 2, 7, 256}) {
            const std::uint64_t start = (std::uint64_t(kPad) << 32) + std::uint64_t(fraction * 4294967296.0);
            std::vector<float> plain(2 * std::size_t(n), 0.25f), vector = plain;
            Resampler::resample(2, in.data(), start, fixed(1.0), 0, 0.5f, 0.9f, 0.001f, -0.002f, plain.data(), n,
                                Resampler::Isa::Scalar);
            Resampler::resample(2, in.data(), start, fixed(1.0), 0, 0.5f, 0.9f, 0.001f, -0.002f, vector.data(), n);
            for (std::size_t i = 0; i < plain.size(); ++i)
                ASSERT_NEAR(vector[i], plain[i], 1e-5f) << "fraction " << fraction << ", " << n << " frames, " << i;
        }
        std::vector<float> out(2 * 256, 0.0f);
        const std::uint64_t start = (std::uint64_t(kPad) << 32) + std::uint64_t(fraction * 4294967296.0);
        Resampler::resample(2, in.data(), start, fixed(1.0), 0, 1, 1, 0, 0, out.data(), 256);
        double error = 0;
        for (int j = 0; j < 256; ++j) {
            const double ideal = 0.5 * std::sin(omega * (double(kPad + j) + fraction));
            error = std::max(error, std::fabs(out[2 * std::size_t(j)] - ideal));
            ASSERT_EQ(out[2 * std::size_t(j) + 1], -out[2 * std::size_t(j)]);
        }
        EXPECT_LT(error, 0.5 * 3.2e-5) << "fraction " << fraction; // 90 dB below the tone
    }
}

TEST(Resampler, ConvolutionFormsMatchThePlainOneAndTheKernel) {
    // One frame from coefficients (what a conversion at exact positions uses): the vector forms
    // against the plain one, and all of them against the kernel at the same position.
    std::vector<Resampler::Isa> forms{Resampler::Isa::Scalar, Resampler::Isa::Sse2};
    if (Resampler::best() == Resampler::Isa::Avx2)
        forms.push_back(Resampler::Isa::Avx2);
    std::uint32_t noise = 3;
    std::vector<float> in(2 * (2 * kPad + 64));
    for (float& v : in) {
        noise = noise * 1664525u + 1013904223u;
        v = float(noise >> 8) / float(1u << 24) - 0.5f;
    }
    for (const int channels : {1, 2}) {
        for (const double step : {0.91875, 1.0 + 1e-9, 1.088, 2.0, 6.1}) { // (at exactly 1 the kernel copies)
            for (const std::uint32_t fraction : {0u, 1u, 0x12345678u, 0x80000000u, 0xffffffffu}) {
                SCOPED_TRACE(testing::Message() << channels << " channels, step " << step << ", fraction " << fraction);
                const int taps = Resampler::tapsFor(step);
                std::vector<float> c(static_cast<std::size_t>(taps));
                Resampler::coefficients(step, fraction, c.data());
                const std::size_t at = kPad; // the position's whole frame
                float kernel[2] = {0, 0};
                Resampler::resample(channels, in.data(), (std::uint64_t(at) << 32) | fraction, fixed(step), 0, 1.0f,
                                    1.0f, 0, 0, kernel, 1, Resampler::Isa::Scalar);
                // Three frames: the position, one frame later with the same coefficients, and the
                // position again.
                const float* x = in.data() + (at - std::size_t(taps / 2 - 1)) * std::size_t(channels);
                const float* xs[3] = {x, x + channels, x};
                const float* cs[3] = {c.data(), c.data(), c.data()};
                float plain[6] = {};
                Resampler::convolve(channels, xs, cs, taps, plain, 3, Resampler::Isa::Scalar);
                EXPECT_NEAR(plain[0], kernel[0], 1e-6f);
                EXPECT_NEAR(plain[channels - 1], kernel[1], 1e-6f);
                EXPECT_EQ(plain[2 * channels], plain[0]);
                EXPECT_NE(plain[channels], plain[0]);
                for (const auto isa : forms) {
                    float vector[6] = {};
                    Resampler::convolve(channels, xs, cs, taps, vector, 3, isa);
                    for (int i = 0; i < 3 * channels; ++i)
                        EXPECT_NEAR(vector[i], plain[i], 1e-6f) << "isa " << int(isa) << ", value " << i;
                }
            }
        }
    }
}

TEST(Resampler, ReadsOnlyTheFramesItPromises) {
    // NaN everywhere outside [first - kHistory, last + kLookahead]: one read beyond shows in the output.
    for (const double step : {0.5, 1.3, 2.0, 4.0, 16.0}) {
        const int n = 50;
        const double start = double(Resampler::kHistory) + 0.999;
        const double last = start + step * (n - 1);
        std::vector<float> in(std::size_t(last) + Resampler::kLookahead + 64,
                              std::numeric_limits<float>::quiet_NaN());
        for (std::size_t i = 0; i <= std::size_t(last) + Resampler::kLookahead; ++i)
            in[i] = 0.1f;
        std::vector<float> out(2 * n, 0.0f);
        Resampler::resample(1, in.data(), fixed(start), fixed(step), 0, 1.0f, 1.0f, 0, 0, out.data(), n);
        for (const float v : out)
            ASSERT_TRUE(std::isfinite(v)) << "step " << step;
    }
}

TEST(Resampler, FollowsAStepThatChangesEveryFrame) {
    // A pitch glide from 1 to 2 and back over one call, through every table on the way: the output is
    // the sine at the positions the step reaches, with no step at a table change.
    const double f = 1000.0 / 48000;
    const int n = 1200;
    const auto in =
        source(4 * n + 2 * kPad, kPad, [&](double i) { return 0.5 * std::sin(2 * M_PI * f * i); });
    for (const int direction : {+1, -1}) {
        const double from = direction > 0 ? 1.0 : 2.0;
        const std::int64_t delta = std::llround((direction * 1.0 / n) * kUnit);
        std::vector<float> out(2 * std::size_t(n), 0.0f);
        const double start = double(kPad) + 300.25;
        Resampler::resample(1, in.data(), fixed(start), fixed(from), delta, 1.0f, 1.0f, 0, 0, out.data(), n);
        std::uint64_t position = fixed(300.25), step = fixed(from);
        double worst = 0;
        for (int j = 0; j < n; ++j) {
            const double expected = 0.5 * std::sin(2 * M_PI * f * (double(position) / kUnit));
            worst = std::max(worst, std::fabs(out[2 * std::size_t(j)] - expected));
            position += step;
            step = std::uint64_t(std::int64_t(step) + delta);
        }
        EXPECT_LT(db(worst / 0.5), -85.0) << "direction " << direction;
    }
}

TEST(Resampler, VectorFormsMatchThePlainOne) {
    std::vector<Resampler::Isa> forms{Resampler::Isa::Sse2};
    if (Resampler::best() == Resampler::Isa::Avx2)
        forms.push_back(Resampler::Isa::Avx2);
    std::uint32_t noise = 1;
    std::vector<float> in(30000);
    for (float& v : in) {
        noise = noise * 1664525u + 1013904223u;
        v = float(noise >> 8) / float(1u << 24) - 0.5f;
    }
    struct Row {
        double step;
        double ramp; // change of the step over the call
        float gain, gainRamp;
    };
    const Row rows[] = {{0.23, 0, 1, 0},        {0.91875, 0, 0.7f, 0}, {1.0, 0, 1, 0}, {1.3, 0.2, 0.5f, 0.3f},
                        {1.99, 0.02, 1, -0.5f}, {2.0, -1.0, 0.25f, 0}, {6.1, 0, 1, 0}, {15.0, 0, 1, 0}};
    for (const auto isa : forms) {
        for (const int channels : {1, 2}) {
            for (const Row& row : rows) {
                SCOPED_TRACE(testing::Message()
                             << "isa " << int(isa) << ", " << channels << " channels, step " << row.step);
                const int n = 300;
                const std::int64_t delta = std::llround(row.ramp / n * kUnit);
                std::vector<float> plain(2 * n, 0.0f), vector(2 * n, 0.0f);
                const std::uint64_t start = fixed(double(Resampler::kHistory) + 0.61);
                const float gainStep = row.gainRamp / n;
                Resampler::resample(channels, in.data(), start, fixed(row.step), delta, row.gain,
                                    row.gain * 0.5f, gainStep, -gainStep, plain.data(), n,
                                    Resampler::Isa::Scalar);
                Resampler::resample(channels, in.data(), start, fixed(row.step), delta, row.gain,
                                    row.gain * 0.5f, gainStep, -gainStep, vector.data(), n, isa);
                for (std::size_t i = 0; i < plain.size(); ++i)
                    ASSERT_NEAR(vector[i], plain[i], 2e-6f) << "sample " << i;
            }
        }
    }
}

} // namespace
