// Looped sounds at another rate than the device's, rendered offline through the real mixer: a
// seamless sine loop (whole cycles in N frames, 16-bit, amplitude 0.9) must come out as the
// periodic sine, its loop N * device rate / source rate frames long (a fraction in general) with
// the phase carried across every seam, whether the sound is decoded whole, streamed through a ring
// or kept in the cache, and with the cache on, off or too small.
#include "Decoders.h"
#include "OfflineDevice.h"
#include "SampleBuffer.h"
#include "Signal.h"
#include "SoundCache.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstdio>

using namespace audiere;
using adr::RefPtr;
using adr::SoundCache;

namespace {

constexpr int kDeviceRate = 48000;
constexpr int kPasses = 100;
constexpr int kSkip = kDeviceRate / 100; // the first 10 ms: the sound's own start from silence

struct Row {
    int frames, rate;
    double hz;
    float pitch;
};

// The rows of the loops that clicked: loops that convert to a whole number of device frames
// (4,410 at 44.1 kHz: 4,800) and loops that do not (4,411: 4,801.088...), at the pitches a game uses.
const Row kRows[] = {
    {4411, 44100, 700, 1.0f},   {4411, 44100, 700, 0.5f},  {4411, 44100, 700, 2.0f},
    {3001, 32000, 670, 1.0f},   {4410, 44100, 700, 1.0f},  {4410, 44100, 15000, 1.0f},
    {4411, 44100, 15000, 1.0f}, {3001, 32000, 13900, 1.0f}, {4411, 44100, 10000, 1.3f},
};

enum class Kind { Whole, Ring, Cached };
const char* name(Kind kind) {
    return kind == Kind::Whole ? "decoded whole" : kind == Kind::Ring ? "streamed" : "cached";
}

// The first frame at which two renders differ, or -1.
std::int64_t firstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size())
        return 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return std::int64_t(i / 2);
    return -1;
}

struct Fit {
    double residualDb; // what is left after fitting out the sine, against the output's power
    double phase;
};

// Least squares of a sine at omega (radians per frame) over out[from, to) of the left channel.
Fit fitSine(const std::vector<float>& out, std::size_t from, std::size_t to, double omega) {
    double ss = 0, sc = 0, cc = 0, ys = 0, yc = 0;
    for (std::size_t n = from; n < to; ++n) {
        const double s = std::sin(omega * double(n)), c = std::cos(omega * double(n)), y = out[2 * n];
        ss += s * s;
        sc += s * c;
        cc += c * c;
        ys += y * s;
        yc += y * c;
    }
    const double det = ss * cc - sc * sc;
    const double a = (ys * cc - yc * sc) / det, b = (yc * ss - ys * sc) / det;
    double residual = 0, signal = 0;
    for (std::size_t n = from; n < to; ++n) {
        const double fit = a * std::sin(omega * double(n)) + b * std::cos(omega * double(n));
        residual += (out[2 * n] - fit) * (out[2 * n] - fit);
        signal += double(out[2 * n]) * out[2 * n];
    }
    return Fit{10.0 * std::log10(std::max(residual, 1e-30) / signal), std::atan2(b, a)};
}

class LoopSeamTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_budget = SoundCache::instance().budget();
        SoundCache::instance().clearUnused();
    }
    void TearDown() override {
        SoundCache::instance().setBudget(m_budget);
        SoundCache::instance().clearUnused();
    }

    // frames of a looping voice of the row's sound, opened the way kind says.
    std::vector<float> render(const Row& row, Kind kind, const std::vector<std::int16_t>& samples,
                              std::int64_t frames) {
        RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kDeviceRate));
        RefPtr<OutputStream> stream;
        RefPtr<SampleBuffer> buffer;
        const std::vector<std::uint8_t> bytes = coretest::wavBytes(samples, 2, row.rate);
        if (kind == Kind::Cached) {
            RefPtr<File> file(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())));
            RefPtr<SampleSource> source(adr::openDecoder(file.get(), FF_AUTODETECT));
            stream = adr::Stream::open(device.get(), source.get(), true);
        } else {
            buffer = adr::createSampleBuffer(samples.data(), std::int32_t(samples.size() / 2), 2, row.rate, SF_S16);
            stream = adr::Stream::open(device.get(), buffer->openStream(), kind == Kind::Ring);
        }
        EXPECT_TRUE(stream);
        if (!stream)
            return {};
        stream->setRepeat(1);
        stream->setPitchShift(row.pitch);
        stream->play();
        std::vector<float> out(std::size_t(frames) * 2);
        for (std::int64_t done = 0; done < frames;) {
            const auto n = std::int32_t(std::min<std::int64_t>(frames - done, 4096));
            device->render(out.data() + done * 2, n);
            done += n;
        }
        EXPECT_TRUE(stream->isPlaying());
        return out;
    }

    std::size_t m_budget = 0;
};

TEST_F(LoopSeamTest, ALoopPlaysThePeriodicSignalAtEveryRateAndPitch) {
    for (const Row& row : kRows) {
        // Whole cycles in the loop, at the frequency nearest the row's.
        const double cycles = std::round(row.hz * row.frames / row.rate);
        const double hz = cycles * row.rate / row.frames;
        const double period = double(row.frames) * kDeviceRate / row.rate / double(row.pitch); // device frames
        const double omega = 2.0 * M_PI * hz * double(row.pitch) / kDeviceRate;
        const auto frames = std::int64_t(std::ceil(period * kPasses)) + kSkip;
        // Stereo, the right channel the left one inverted: each channel comes out as the other's
        // negative, frame for frame.
        std::vector<std::int16_t> samples = coretest::sine(2, row.rate, row.frames, hz, 0.9);
        for (std::size_t i = 1; i < samples.size(); i += 2)
            samples[i] = std::int16_t(-samples[i]);
        std::vector<float> outputs[3];
        for (const Kind kind : {Kind::Whole, Kind::Ring, Kind::Cached}) {
            SCOPED_TRACE(testing::Message() << row.frames << " frames at " << row.rate << " Hz, " << hz
                                            << " Hz, pitch " << row.pitch << ", " << name(kind));
            std::vector<float>& out = outputs[int(kind)];
            out = render(row, kind, samples, frames);
            ASSERT_EQ(out.size(), std::size_t(frames) * 2);
            std::int64_t unlike = -1;
            for (std::size_t n = 0; n < std::size_t(frames) && unlike < 0; ++n)
                if (out[2 * n + 1] != -out[2 * n])
                    unlike = std::int64_t(n);
            EXPECT_EQ(unlike, -1) << "the first frame whose channels are not each other's negative";
            const Fit all = fitSine(out, kSkip, std::size_t(frames), omega);
            // The phase of each pass against the ideal sine: how far each pass drifted from the
            // right period, on average (each step within half a cycle of the tone).
            const auto window = std::size_t(std::floor(period));
            double drift = 0, previous = 0;
            int steps = 0;
            for (std::size_t at = kSkip; at + window <= std::size_t(frames); at += window) {
                const double phase = fitSine(out, at, at + window, omega).phase;
                if (at > kSkip) {
                    drift += std::remainder(phase - previous, 2.0 * M_PI);
                    ++steps;
                }
                previous = phase;
            }
            const double periodError = -drift / steps / omega * (period / double(window));
            std::printf("  %5d frames at %5d Hz, %8.2f Hz, pitch %.2f, %-13s: residual %6.1f dB, period %.4f "
                        "(error %+.5f frames)\n",
                        row.frames, row.rate, hz, double(row.pitch), name(kind), all.residualDb,
                        period + periodError, periodError);
            EXPECT_LE(all.residualDb, -90.0);
            EXPECT_LE(std::fabs(periodError), 0.01);
        }
        // The cache keeps what a sound decoded whole keeps: the same frames.
        EXPECT_EQ(firstDifference(outputs[int(Kind::Cached)], outputs[int(Kind::Whole)]), -1);
        // A ring converts the passes one after another; where they start on whole device frames
        // that is the cached loop frame for frame.
        const bool whole = std::fmod(double(row.frames) * kDeviceRate / row.rate, 1.0) == 0.0;
        if (whole) {
            EXPECT_EQ(firstDifference(outputs[int(Kind::Ring)], outputs[int(Kind::Cached)]), -1);
        } else {
            // Elsewhere the cached loop reads its periodic copy a fraction of a frame into each
            // pass, the ring converts the pass there directly: the same signal, within rounding.
            float most = 0;
            for (std::size_t i = 0; i < outputs[0].size(); ++i)
                most = std::max(most, std::fabs(outputs[int(Kind::Ring)][i] - outputs[int(Kind::Cached)][i]));
            std::printf("  ring and cached differ by at most %.2g\n", double(most));
            EXPECT_LE(most, 1e-4f);
        }
    }
}

TEST_F(LoopSeamTest, TheCacheOnOffAndTooSmallPlayALoopAlike) {
    // Through a memory file, as the component opens every sound: with the cache on (a cached
    // sound), off (streamed, or decoded whole when not streaming) and too small for the sound.
    const Row row{4410, 44100, 700, 1.0f};
    const std::vector<std::int16_t> samples = coretest::sine(1, row.rate, row.frames, 700, 0.9);
    const std::vector<std::uint8_t> bytes = coretest::wavBytes(samples, 1, row.rate);
    const std::size_t budgets[] = {m_budget, 0, 4096};
    std::vector<float> outputs[3][2];
    for (int b = 0; b < 3; ++b)
        for (int streaming = 0; streaming < 2; ++streaming) {
            SoundCache::instance().setBudget(budgets[b]);
            RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kDeviceRate));
            RefPtr<File> file(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())));
            RefPtr<SampleSource> source(adr::openDecoder(file.get(), FF_AUTODETECT));
            RefPtr<OutputStream> stream(adr::Stream::open(device.get(), source.get(), streaming != 0));
            ASSERT_TRUE(stream);
            // Too small, the cache keeps the sound beyond its budget while it plays.
            EXPECT_EQ(SoundCache::instance().soundsHeld(), b == 1 ? 0u : 1u);
            stream->setRepeat(1);
            stream->play();
            std::vector<float>& out = outputs[b][streaming];
            out.resize(2 * 48000);
            for (int done = 0; done < 48000; done += 1000) {
                device->render(out.data() + 2 * done, 1000);
                if (done == 20000) {
                    stream->setPitchShift(1.25f);
                    stream->setPosition(4000); // a seek near the end, then the seam at another pitch
                }
            }
            stream.reset();
            SoundCache::instance().clearUnused();
        }
    for (int b = 0; b < 3; ++b)
        for (int streaming = 0; streaming < 2; ++streaming) {
            SCOPED_TRACE(testing::Message() << "budget " << budgets[b] << (streaming ? ", streaming" : ""));
            EXPECT_EQ(firstDifference(outputs[b][streaming], outputs[0][1]), -1);
        }
}

TEST_F(LoopSeamTest, RepeatTurnedOnWhilePlayingLoopsAsFromTheStart) {
    // A streamed voice whose decoder has already reached the sound's end when repeat goes on (it
    // plays, the end is known): from then on it plays what the voice repeating from its start
    // plays, seam and all. Rows: a rate converted with a fractional period, one that converts
    // whole, the device's own rate; repeat set early in the first pass, late in it, and a few milliseconds before its end.
    struct Case {
        Row row;
        std::int32_t at; // device frames rendered before repeat goes on
    };
    const Case cases[] = {
        {{4411, 44100, 700, 1.0f}, 256},  {{4411, 44100, 700, 1.0f}, 4096}, {{4411, 44100, 700, 1.0f}, 4750},
        {{4410, 44100, 700, 1.0f}, 2048}, {{3001, 32000, 670, 1.3f}, 1024}, {{4800, 48000, 700, 1.0f}, 2048},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.row.frames << " frames at " << c.row.rate << " Hz, pitch "
                                        << c.row.pitch << ", repeat after " << c.at);
        const std::vector<std::int16_t> samples = coretest::sine(2, c.row.rate, c.row.frames, c.row.hz, 0.9);
        RefPtr<SampleBuffer> buffer(
            adr::createSampleBuffer(samples.data(), c.row.frames, 2, c.row.rate, SF_S16));
        std::vector<float> outputs[2];
        for (int late = 0; late < 2; ++late) {
            RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kDeviceRate));
            RefPtr<OutputStream> stream(adr::Stream::open(device.get(), buffer->openStream(), true));
            ASSERT_TRUE(stream);
            stream->setPitchShift(c.row.pitch);
            if (!late)
                stream->setRepeat(1);
            stream->play();
            std::vector<float>& out = outputs[late];
            out.resize(2 * 4 * 4800);
            device->render(out.data(), c.at);
            if (late)
                stream->setRepeat(1);
            device->render(out.data() + 2 * c.at, std::int32_t(out.size() / 2) - c.at);
            EXPECT_TRUE(stream->isPlaying());
        }
        EXPECT_EQ(firstDifference(outputs[1], outputs[0]), -1);
    }
}

} // namespace
