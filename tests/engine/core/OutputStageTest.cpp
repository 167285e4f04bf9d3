// The output stage alone: the 16-bit conversion at and beyond full scale, and the limiter, which must
// leave a mix within full scale as it is and bend one beyond it less than a hard clip would.
#include "OutputStage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

TEST(OutputStage, SixteenBitConversionRoundTripsAndSaturates) {
    for (const int v : {-32768, -32767, -1, 0, 1, 12345, 32766, 32767})
        EXPECT_EQ(adr::toPcm16(float(v) / 32768.0f), v);
    struct Row {
        float in;
        int out;
    };
    // Between two 16-bit values, the nearer one (never the one towards zero).
    for (const Row& row : {Row{0.6f / 32768, 1}, Row{-0.6f / 32768, -1}, Row{100.7f / 32768, 101},
                           Row{-100.7f / 32768, -101}, Row{32766.6f / 32768, 32767}, Row{0.4f / 32768, 0},
                           Row{1.0f, 32767}, Row{1.5f, 32767}, Row{-1.0f, -32768}, Row{-7.0f, -32768},
                           Row{std::numeric_limits<float>::infinity(), 32767},
                           Row{-std::numeric_limits<float>::infinity(), -32768},
                           Row{std::numeric_limits<float>::quiet_NaN(), 0}})
        EXPECT_EQ(adr::toPcm16(row.in), row.out) << row.in;
}

// Stereo frames of a sine of amplitude a on both channels, `frames` long, at hz at 48 kHz.
std::vector<float> sine(double a, int frames, double hz = 1000.0) {
    std::vector<float> s(2 * std::size_t(frames));
    for (int i = 0; i < frames; ++i)
        s[2 * std::size_t(i)] = s[2 * std::size_t(i) + 1] = float(a * std::sin(2 * M_PI * hz * i / 48000));
    return s;
}

void limit(adr::Limiter& limiter, std::vector<float>& stereo, int block) {
    const int frames = int(stereo.size() / 2);
    for (int at = 0; at < frames; at += block)
        limiter.process(stereo.data() + 2 * at, std::min(block, frames - at));
}

// Power of what a least-squares sine at hz does not explain, over that sine's power, in dB.
double distortionDb(const std::vector<float>& stereo, int from, double hz) {
    const int frames = int(stereo.size() / 2);
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (int i = from; i < frames; ++i) {
        const double s = std::sin(2 * M_PI * hz * i / 48000), c = std::cos(2 * M_PI * hz * i / 48000);
        const double y = stereo[2 * std::size_t(i)];
        ss += s * s, sc += s * c, cc += c * c, ys += y * s, yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double signal = 0, noise = 0;
    for (int i = from; i < frames; ++i) {
        const double fit = a * std::sin(2 * M_PI * hz * i / 48000) + b * std::cos(2 * M_PI * hz * i / 48000);
        const double e = stereo[2 * std::size_t(i)] - fit;
        signal += fit * fit;
        noise += e * e;
    }
    return 10 * std::log10(noise / signal);
}

TEST(Limiter, LeavesAMixWithinFullScaleUntouched) {
    std::vector<float> in(2 * 4800);
    std::uint32_t noise = 7;
    for (float& v : in) {
        noise = noise * 1664525u + 1013904223u;
        v = float(int(noise >> 16) - 32768) / 32768.0f; // every 16-bit value may come up
    }
    in[10] = -1.0f;
    in[11] = 1.0f;
    auto out = in;
    adr::Limiter limiter(48000, 256);
    limit(limiter, out, 256);
    for (std::size_t i = 0; i < in.size(); ++i)
        ASSERT_EQ(out[i], in[i]) << i;
    EXPECT_EQ(limiter.gain(), 1.0f);
}

TEST(Limiter, BendsAnOverloadLessThanAHardClipAndRecovers) {
    // Two full-scale sines in phase: twice full scale, block sizes as the devices render them, and
    // low tones whose crests come further apart than a block.
    struct Row {
        int block;
        double hz;
    };
    for (const Row& row : {Row{256, 1000}, Row{97, 1000}, Row{1, 1000}, Row{256, 100}, Row{256, 40}}) {
        const int block = row.block;
        SCOPED_TRACE(testing::Message() << "blocks of " << block << ", " << row.hz << " Hz");
        auto out = sine(2.0, 9600, row.hz);
        adr::Limiter limiter(48000, 256);
        limit(limiter, out, block);
        const auto loud = sine(2.0, 9600, row.hz);
        auto clipped = loud;
        for (float& v : clipped)
            v = std::clamp(v, -1.0f, 1.0f);
        for (std::size_t i = 0; i < out.size(); ++i) {
            ASSERT_LE(std::fabs(out[i]), 1.0f) << i;
            if (std::fabs(loud[i]) > 1e-3f) {
                ASSERT_EQ(out[i] > 0, loud[i] > 0) << "wrapped at " << i;
            }
        }
        // After the first ramp down the gain holds: the sine is scaled, not squared off.
        const double limited = distortionDb(out, 2400, row.hz), hard = distortionDb(clipped, 2400, row.hz);
        EXPECT_LT(hard, -10.0);
        EXPECT_LT(limited, hard - 30.0) << "limiter " << limited << " dB, hard clip " << hard << " dB";
        float crest = 0;
        for (std::size_t i = 2 * 4800; i < out.size(); ++i)
            crest = std::max(crest, std::fabs(out[i]));
        EXPECT_GT(crest, 0.99f) << "the limited sine stays near full scale";

        // Quiet again: the gain comes back to exactly 1 and the mix passes untouched once more.
        auto quiet = sine(0.5, 48000);
        limit(limiter, quiet, block);
        EXPECT_EQ(limiter.gain(), 1.0f);
        const auto reference = sine(0.5, 48000);
        for (std::size_t i = 2 * 24000; i < quiet.size(); ++i)
            ASSERT_EQ(quiet[i], reference[i]) << i;
    }
}

TEST(Limiter, HoldsItsGainThenReleasesAlongItsRamp) {
    // Twice full scale for a while, then quiet: the gain stays where the overload put it for the
    // hold, then comes back up by 1 / (release time) of full scale per frame, not at once.
    constexpr int kRate = 48000;
    adr::Limiter limiter(kRate, 256);
    auto loud = sine(2.0, 4800);
    limit(limiter, loud, 256);
    const float low = limiter.gain();
    ASSERT_LT(low, 0.55f);
    const int hold = int(adr::Limiter::kHoldMilliseconds * kRate / 1000);
    const double perFrame = 1000.0 / (adr::Limiter::kReleaseMilliseconds * kRate);
    std::vector<float> quiet(2, 0.1f);
    std::vector<float> gains;
    for (int n = 0; n < hold + kRate / 5; ++n) {
        quiet[0] = quiet[1] = 0.1f;
        limiter.process(quiet.data(), 1);
        gains.push_back(limiter.gain());
    }
    // The last crest of the loud part came at most a period (48 frames) before its end.
    for (int n = 0; n < hold - 48; ++n)
        ASSERT_EQ(gains[std::size_t(n)], low) << "held, frame " << n;
    const int released = int(std::find_if(gains.begin(), gains.end(), [&](float g) { return g > low; }) -
                             gains.begin());
    ASSERT_LT(released, hold + 1);
    for (const int after : {1, 100, 1000}) {
        EXPECT_NEAR(gains[std::size_t(released + after - 1)], low + after * perFrame, 1e-4)
            << after << " frames into the release";
    }
    const double full = (1.0 - low) / perFrame;
    EXPECT_LT(gains[std::size_t(released + int(full) - 10)], 1.0f);
    EXPECT_EQ(gains.back(), 1.0f);
}

} // namespace
