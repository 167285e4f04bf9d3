// Conversion of a sound to the output's rate once: the copy holds what a voice at pitch 1 plays
// from the sound (the kernel at every output frame's position, silence beyond the ends), however the
// input arrives, and a restart anywhere gives the same frames as converting from the start.
#include "RateConverter.h"
#include "Resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

using adr::RateConverter;
using adr::Resampler;

namespace {

// A sound of frames frames: a sum of two sines and a little noise from a fixed generator.
std::vector<float> sound(int channels, std::int64_t frames) {
    std::vector<float> s(std::size_t(frames * channels));
    std::uint32_t state = 12345;
    for (std::int64_t i = 0; i < frames; ++i) {
        for (int c = 0; c < channels; ++c) {
            state = state * 1664525u + 1013904223u;
            const double noise = double(state >> 8) / double(1u << 24) - 0.5;
            s[std::size_t(i * channels + c)] =
                float(0.4 * std::sin(0.031 * double(i) * (c + 1)) + 0.3 * std::sin(0.9 * double(i)) + 0.05 * noise);
        }
    }
    return s;
}

// What the kernel gives at the exact positions j * source / output of the output frames
// [0, count), the sound having silence around it: the resampler at each position on its own.
std::vector<float> reference(const std::vector<float>& in, int channels, int sourceRate, int outputRate,
                             std::int64_t count) {
    const std::int64_t frames = std::int64_t(in.size()) / channels;
    const std::int64_t pad = Resampler::kMaxTaps + 16;
    const std::int64_t reach = RateConverter::toSource(count, sourceRate, outputRate) + 2 * pad;
    std::vector<float> padded(std::size_t((std::max(frames, reach) + 2 * pad) * channels), 0.0f);
    std::copy(in.begin(), in.end(), padded.begin() + pad * channels);
    std::vector<float> out(std::size_t(count * channels));
    for (std::int64_t j = 0; j < count; ++j) {
        const std::int64_t numerator = j * sourceRate;
        const std::uint64_t whole = std::uint64_t(numerator / outputRate + pad);
        const auto fraction = std::uint32_t((std::uint64_t(numerator % outputRate) << 32) / std::uint64_t(outputRate));
        float stereo[2] = {0, 0};
        // One frame: the step only picks the table.
        const auto step = std::uint64_t(std::llround(double(sourceRate) / outputRate * 4294967296.0));
        Resampler::resample(channels, padded.data(), (whole << 32) | fraction, step, 0, 1.0f, 1.0f, 0, 0, stereo, 1);
        for (int c = 0; c < channels; ++c)
            out[std::size_t(j * channels + c)] = stereo[c];
    }
    return out;
}

// Converts in, fed in pieces of the given sizes (in turn), pulled in pieces of pullSize.
std::vector<float> convert(RateConverter& converter, const std::vector<float>& in, std::int64_t from,
                           const std::vector<int>& pieces, int pullSize) {
    const int ch = converter.channels();
    const std::int64_t frames = std::int64_t(in.size()) / ch;
    std::vector<float> out, buffer(std::size_t(pullSize * ch));
    std::int64_t at = from;
    for (std::size_t k = 0; !converter.finished(); ++k) {
        if (at < frames) {
            const int n = int(std::min<std::int64_t>(pieces[k % pieces.size()], frames - at));
            converter.push(in.data() + at * ch, n);
            at += n;
            if (at == frames)
                converter.end();
        }
        for (std::int32_t got; (got = converter.pull(buffer.data(), pullSize)) > 0;)
            out.insert(out.end(), buffer.begin(), buffer.begin() + got * ch);
        if (k > 100000) {
            ADD_FAILURE() << "the conversion does not finish";
            break;
        }
    }
    return out;
}

TEST(RateConverter, PositionsMapBothWays) {
    struct Case {
        int source, output;
    };
    for (const Case c : {Case{44100, 48000}, Case{22050, 48000}, Case{8000, 44100}, Case{48000, 48000},
                         Case{96000, 48000}, Case{48000, 44100}}) {
        SCOPED_TRACE(testing::Message() << c.source << " -> " << c.output);
        for (std::int64_t f : {0ll, 1ll, 2ll, 441ll, 44099ll, 44100ll, 1234567ll, 99999999ll}) {
            const std::int64_t o = RateConverter::toOutput(f, c.source, c.output);
            // o is the first output frame at or after f: the one before lies before f.
            EXPECT_GE(o * c.source, f * c.output);
            if (o > 0) {
                EXPECT_LT((o - 1) * c.source, f * c.output);
            }
            if (c.source <= c.output) {
                EXPECT_EQ(RateConverter::toSource(o, c.source, c.output), f);
            }
            EXPECT_EQ(RateConverter::toSource(o, c.source, c.output), o * c.source / c.output);
            EXPECT_EQ(RateConverter::convertedFrames(f, c.source, c.output), o);
        }
        // A second of the sound is a second of the output.
        EXPECT_EQ(RateConverter::convertedFrames(c.source, c.source, c.output), c.output);
    }
}

TEST(RateConverter, TheCopyIsTheKernelAtEveryFramesPositionHoweverTheInputComes) {
    struct Case {
        const char* name;
        int channels, source, output;
        std::int64_t frames;
        std::vector<int> pieces;
        int pull;
    };
    const Case cases[] = {
        {"stereo 44.1 -> 48, chunks of 1024", 2, 44100, 48000, 20000, {1024}, 4096},
        {"stereo 44.1 -> 48.001 (coefficients worked out frame by frame)", 2, 44100, 48001, 3000, {1024}, 999},
        {"mono 44.1 -> 48, odd pieces", 1, 44100, 48000, 9001, {1, 7, 300, 4096, 13}, 97},
        {"stereo 22.05 -> 48, pulled one at a time", 2, 22050, 48000, 3000, {1024}, 1},
        {"mono 48 -> 44.1 (down)", 1, 48000, 44100, 12000, {500}, 1000},
        {"stereo 96 -> 48 (down, long kernel)", 2, 96000, 48000, 10000, {2048, 3}, 777},
        {"shorter than the kernel", 2, 44100, 48000, 5, {2}, 16},
        {"one frame", 1, 11025, 48000, 1, {1}, 16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<float> in = sound(c.channels, c.frames);
        RateConverter converter(c.channels, c.source, c.output);
        const std::int64_t from = converter.restart(0);
        EXPECT_EQ(from, -Resampler::kHistory);
        converter.inputFrom(0);
        const std::vector<float> out = convert(converter, in, 0, c.pieces, c.pull);
        const std::int64_t expected = RateConverter::convertedFrames(c.frames, c.source, c.output);
        ASSERT_EQ(std::int64_t(out.size()), expected * c.channels);
        EXPECT_EQ(converter.inputEnd(), c.frames);
        const std::vector<float> ref = reference(in, c.channels, c.source, c.output, expected);
        for (std::size_t i = 0; i < out.size(); ++i)
            ASSERT_NEAR(out[i], ref[i], 2e-6f) << "sample " << i;
    }
}

TEST(RateConverter, ARestartAnywhereGivesTheFramesOfTheWholeCopy) {
    const int channels = 2;
    const std::vector<float> in = sound(channels, 30000);
    for (const int output : {48000, 32000}) {
        RateConverter whole(channels, 44100, output);
        whole.restart(0);
        whole.inputFrom(0);
        const std::vector<float> all = convert(whole, in, 0, {1024}, 1024);
        for (const std::int64_t first : {1ll, 50ll, 127ll, 128ll, 5000ll, 20000ll}) {
            SCOPED_TRACE(testing::Message() << "output " << output << ", from frame " << first);
            RateConverter converter(channels, 44100, output);
            const std::int64_t need = converter.restart(first);
            // A decoder that lands exactly where asked, or before it (the frames before are
            // skipped).
            for (const std::int64_t landed : {std::max<std::int64_t>(need, 0), std::max<std::int64_t>(need - 300, 0)}) {
                converter.restart(first);
                converter.inputFrom(landed);
                const std::vector<float> part = convert(converter, in, landed, {1024}, 500);
                ASSERT_EQ(part.size(), all.size() - std::size_t(first * channels));
                for (std::size_t i = 0; i < part.size(); ++i)
                    ASSERT_EQ(part[i], all[std::size_t(first * channels) + i]) << "sample " << i;
            }
        }
    }
}

TEST(RateConverter, InputThatStartsLateReadsAsSilenceBeforeIt) {
    // A decoder that lands after the frame asked for: the frames it skipped are silence, so the
    // copy from there is what a sound silent up to that frame gives.
    const std::vector<float> in = sound(1, 8000);
    std::vector<float> silenced = in;
    std::fill(silenced.begin(), silenced.begin() + 2000, 0.0f);
    RateConverter whole(1, 44100, 48000);
    whole.restart(0);
    whole.inputFrom(0);
    const std::vector<float> all = convert(whole, silenced, 0, {1024}, 1024);
    RateConverter late(1, 44100, 48000);
    late.restart(2000);
    late.inputFrom(2000);
    const std::vector<float> part = convert(late, in, 2000, {1024}, 1024);
    ASSERT_EQ(part.size(), all.size() - 2000);
    for (std::size_t i = 0; i < part.size(); ++i)
        ASSERT_EQ(part[i], all[2000 + i]) << "sample " << i;
    // Nothing came from before 2000 source frames: the frames up to there are (nearly) silent.
    EXPECT_LT(std::abs(all[100]), 1e-6f);
}

} // namespace
