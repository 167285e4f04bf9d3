// Decoding against references: seeks land on exactly the frames a continuous decode gives, Speex
// lines up with speexdec's output, and a damaged FLAC frame costs only that frame.
#include "DecoderSource.h"
#include "Decoders.h"
#include "ModuleWriter.h"
#include "TestAudio.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <sndfile.h>

using namespace audiere;
using adr::RefPtr;
using dectest::Bytes;

namespace {

RefPtr<SampleSource> openBytes(const Bytes& bytes) {
    return adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), FF_AUTODETECT);
}

int channelsOf(SampleSource* source) {
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_U8;
    source->getFormat(channels, rate, format);
    return channels;
}

// A sound with some life in it: two tones, a sweep and noise bursts, so a frame out of place shows.
std::vector<std::int16_t> music(int channels, int rate, int frames) {
    std::vector<std::int16_t> samples(std::size_t(frames) * channels);
    std::uint32_t noise = 12345;
    for (int i = 0; i < frames; ++i) {
        const double t = double(i) / rate;
        noise = noise * 1664525u + 1013904223u;
        const double burst = (i / (rate / 8)) % 3 == 0 ? (double(noise >> 8) / (1 << 24) - 0.5) * 0.2 : 0;
        for (int c = 0; c < channels; ++c) {
            const double v = 0.3 * std::sin(2 * M_PI * (220 + 110 * c) * t) +
                             0.2 * std::sin(2 * M_PI * (300 + 900 * t) * t) + burst;
            samples[std::size_t(i) * channels + c] = std::int16_t(std::lround(v * 32767));
        }
    }
    return samples;
}

Bytes encoded(const std::string& command, int channels, int rate, int frames, std::string& skip) {
    return dectest::encode(command,
                           dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate,
                                                 music(channels, rate, frames)),
                           "music", skip);
}

struct SeekCase {
    const char* name;
    std::function<Bytes(std::string& skip)> make;
};

void PrintTo(const SeekCase& c, std::ostream* out) {
    *out << c.name;
}

class ExactSeeks : public ::testing::TestWithParam<SeekCase> {};

TEST_P(ExactSeeks, LandOnTheFramesOfAContinuousDecode) {
    std::string skip;
    const Bytes bytes = GetParam().make(skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    RefPtr<SampleSource> source = openBytes(bytes);
    ASSERT_TRUE(source);
    ASSERT_TRUE(source->isSeekable());
    const int channels = channelsOf(source.get());
    const std::vector<std::int16_t> all = dectest::decodeAll(source.get(), 1 << 22);
    const int frames = int(all.size() / channels);
    ASSERT_GT(frames, 20000);
    constexpr int kRead = 2000;
    std::vector<std::int16_t> rest;
    int wrong = 0;
    std::string where;
    // Forward and backward, on and off block boundaries, from the first frames to the last; every
    // frame from the target to the end is compared, so a state a seek leaves wrong shows however
    // late it does.
    for (int i = 0; i < 22; ++i) {
        const int target = i % 2 == 0 ? int(std::int64_t(frames - kRead) * i / 21) + i * 37
                                      : int(std::int64_t(frames - kRead) * (21 - i) / 21) + 1;
        const int at = std::min(target, frames - kRead);
        source->setPosition(at);
        ASSERT_EQ(source->getPosition(), at);
        rest.assign(std::size_t(frames - at) * channels, 0);
        for (int done = 0; done < frames - at;) {
            const int n = std::min(kRead - 7 * i, frames - at - done);
            ASSERT_EQ(source->read(n, rest.data() + std::size_t(done) * channels), n) << "at " << at + done;
            done += n;
        }
        if (!std::equal(rest.begin(), rest.end(), all.begin() + std::ptrdiff_t(at) * channels)) {
            ++wrong;
            int first = -1, last = -1, maxDiff = 0;
            for (std::size_t k = 0; k < rest.size(); ++k) {
                const int d = std::abs(rest[k] - all[std::size_t(at) * channels + k]);
                if (d > 0) {
                    first = first < 0 ? int(k / channels) : first;
                    last = int(k / channels);
                }
                maxDiff = std::max(maxDiff, d);
            }
            // Appended piece by piece: GCC 12's Release build misreads a literal prepended to a
            // temporary string as an overlapping copy.
            where.append(" ").append(std::to_string(at)).append(" (+").append(std::to_string(first));
            where.append(" to +").append(std::to_string(last));
            where.append(", by up to ").append(std::to_string(maxDiff)).append(")");
        }
    }
    EXPECT_EQ(wrong, 0) << "seeks that differ from the continuous decode, at frames" << where;
}

std::vector<SeekCase> seekCases() {
    return {
        {"Wav",
         [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, music(2, 44100, 88200));
         }},
        {"Flac",
         [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
                                          music(2, 44100, 88200));
         }},
        {"Vorbis",
         [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, music(2, 44100, 88200));
         }},
        {"Mp3",
         [](std::string& skip) {
             return encoded("lame --quiet -b 128 {in} {out}", 2, 44100, 88200, skip);
         }},
        {"Aiff",
         [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 22050, music(1, 22050, 60000));
         }},
        {"FlacMono24",
         [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 1, 48000, music(1, 48000, 96000));
         }},
        {"VorbisMono",
         [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 1, 22050, music(1, 22050, 66150));
         }},
        {"Opus",
         [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_OGG | SF_FORMAT_OPUS, 2, 48000, music(2, 48000, 96000));
         }},
        {"Mp2",
         [](std::string& skip) {
             return encoded("twolame --quiet -b 192 {in} {out}", 2, 44100, 88200, skip);
         }},
        // MPEG-2 and MPEG-2.5 layer III: one granule a frame, so a frame leans on more of the ones
        // before it (the bit reservoir reaches back up to 511 bytes, several short frames).
        {"Mp3Mpeg2",
         [](std::string& skip) {
             return encoded("lame --quiet -b 64 {in} {out}", 2, 22050, 88200, skip);
         }},
        {"Mp3Mpeg2Mono",
         [](std::string& skip) {
             return encoded("lame --quiet -b 32 {in} {out}", 1, 24000, 88200, skip);
         }},
        {"Mp3Mpeg25",
         [](std::string& skip) {
             return encoded("lame --quiet -b 24 {in} {out}", 2, 11025, 66150, skip);
         }},
        {"Mp3Vbr",
         [](std::string& skip) {
             return encoded("lame --quiet -V 4 {in} {out}", 2, 22050, 88200, skip);
         }},
        {"SpeexNarrow",
         [](std::string& skip) {
             return encoded("speexenc --quality 8 {in} {out} 2>/dev/null", 1, 8000, 40000, skip);
         }},
        {"SpeexUltraWide",
         [](std::string& skip) {
             return encoded("speexenc --quality 8 {in} {out} 2>/dev/null", 1, 32000, 96000, skip);
         }},
        {"SpeexWideStereo",
         [](std::string& skip) {
             return encoded("speexenc --quality 8 {in} {out} 2>/dev/null", 2, 16000, 64000, skip);
         }},
        {"Mod",
         [](std::string&) {
             return dectest::writeMod({64, 32, 8});
         }},
        {"Xm",
         [](std::string&) {
             return dectest::writeXm({64, 32, 8});
         }},
        {"S3m",
         [](std::string&) {
             return dectest::writeS3m({64, 32, 8});
         }},
        {"It",
         [](std::string&) {
             return dectest::writeIt({64, 32, 8});
         }},
    };
}

INSTANTIATE_TEST_SUITE_P(Decoders, ExactSeeks, ::testing::ValuesIn(seekCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// A module seek anywhere in the first ten minutes of a busy song gives the frames of a continuous
// render, for at least 4 s after it (a player's state left wrong shows for seconds, until the notes
// that carry it are played again), forward and back, near and far, read in blocks of another size
// than the render's. A seek only notes its target: the render up to it is left to the reads, and
// can be done in steps.
TEST(ModuleSeeks, AnywhereInTheFirstTenMinutesGiveTheFramesOfAContinuousRender) {
    constexpr int kRate = 48000, kWindow = 4 * kRate + 333;
    const Bytes bytes = dectest::writeS3mSong(90);
    RefPtr<SampleSource> source = openBytes(bytes);
    ASSERT_TRUE(source);
    ASSERT_GT(source->getLength(), 610 * kRate);
    // Seconds; each row is run through setPosition then reads (odd rows: the steps first).
    const std::vector<double> targets = {0.5,   3.21,  12.0,  29.9,  31.0,  40.0,  2.0,   45.3, 59.0, 90.0,
                                         150.0, 299.9, 120.0, 450.0, 599.0, 600.0, 300.0, 0.0,  595.5};
    // The continuous render, kept only over the windows after the targets (merged where they
    // overlap): spans of first frame and frames.
    std::vector<int> starts;
    for (const double seconds : targets)
        starts.push_back(int(std::lround(seconds * kRate)) + 17);
    std::vector<std::pair<int, std::vector<std::int16_t>>> spans;
    {
        std::vector<int> sorted = starts;
        std::sort(sorted.begin(), sorted.end());
        std::vector<std::pair<int, int>> ranges; // first frame, end frame
        for (const int start : sorted) {
            if (!ranges.empty() && start <= ranges.back().second)
                ranges.back().second = std::max(ranges.back().second, start + kWindow);
            else
                ranges.emplace_back(start, start + kWindow);
        }
        std::vector<std::int16_t> block(1000 * 2);
        int at = 0;
        for (const auto& [first, end] : ranges) {
            std::vector<std::int16_t> kept;
            while (at < end) {
                const int n = at < first ? std::min(1000, first - at) : std::min(1000, end - at);
                ASSERT_EQ(source->read(n, block.data()), n) << "at " << at;
                if (at >= first)
                    kept.insert(kept.end(), block.begin(), block.begin() + std::ptrdiff_t(n) * 2);
                at += n;
            }
            spans.emplace_back(first, std::move(kept));
        }
    }
    const auto continuous = [&spans](int frame) {
        const auto span = std::prev(std::upper_bound(spans.begin(), spans.end(), frame,
                                                     [](int f, const auto& s) { return f < s.first; }));
        return span->second.data() + std::size_t(frame - span->first) * 2;
    };
    auto* decoder = dynamic_cast<adr::DecoderSource*>(source.get());
    ASSERT_TRUE(decoder);
    std::vector<std::int16_t> got(std::size_t(kWindow) * 2);
    std::string wrong;
    for (std::size_t row = 0; row < targets.size(); ++row) {
        const int start = starts[row];
        source->setPosition(start);
        EXPECT_EQ(source->getPosition(), start);
        if (row % 2 == 1) {
            while (decoder->continueSeek()) {
            }
            EXPECT_FALSE(decoder->seekPending());
        }
        for (int done = 0; done < kWindow;) {
            const int n = std::min(777, kWindow - done);
            ASSERT_EQ(source->read(n, got.data() + std::size_t(done) * 2), n) << "after a seek to " << start;
            done += n;
        }
        int first = -1, last = -1, worst = 0;
        for (std::size_t k = 0; k < got.size(); ++k) {
            const int d = std::abs(got[k] - continuous(start)[k]);
            if (d > 0) {
                first = first < 0 ? int(k / 2) : first;
                last = int(k / 2);
                worst = std::max(worst, d);
            }
        }
        if (first >= 0) { // appended piece by piece, as above
            wrong.append(" ").append(std::to_string(targets[row])).append(" s (frames +");
            wrong.append(std::to_string(first)).append(" to +").append(std::to_string(last));
            wrong.append(", by up to ").append(std::to_string(worst)).append(")");
        }
    }
    EXPECT_TRUE(wrong.empty()) << "seeks that differ from the continuous render:" << wrong;
}

// A seek far into a song costs the render up to it, done on the reading thread and not in
// setPosition: the position is the target at once.
TEST(PendingSeeks, LeaveTheDecodeUpToTheTargetToTheReads) {
    const Bytes bytes = dectest::writeS3mSong(40);
    RefPtr<SampleSource> source = openBytes(bytes);
    ASSERT_TRUE(source);
    auto* decoder = dynamic_cast<adr::DecoderSource*>(source.get());
    ASSERT_TRUE(decoder);
    source->setPosition(48000 * 250);
    EXPECT_TRUE(decoder->seekPending());
    EXPECT_EQ(source->getPosition(), 48000 * 250);
    EXPECT_TRUE(decoder->continueSeek()) << "a step renders a few seconds, not 250";
    std::int16_t frame[2];
    ASSERT_EQ(source->read(1, frame), 1);
    EXPECT_FALSE(decoder->seekPending());
    EXPECT_EQ(source->getPosition(), 48000 * 250 + 1);
    // Past the end: the read gives nothing, as at the end.
    source->setPosition(source->getLength());
    EXPECT_EQ(source->read(1, frame), 0);

    // MPEG-2 layer III seeks the same way (see decoder_mpg123.cpp).
    std::string skip;
    const Bytes mp3 = encoded("lame --quiet -b 64 {in} {out}", 2, 22050, 22050 * 20, skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    source = openBytes(mp3);
    ASSERT_TRUE(source);
    decoder = dynamic_cast<adr::DecoderSource*>(source.get());
    ASSERT_TRUE(decoder);
    source->setPosition(22050 * 15);
    EXPECT_TRUE(decoder->seekPending());
    EXPECT_EQ(source->getPosition(), 22050 * 15);
    while (decoder->continueSeek()) {
    }
    ASSERT_EQ(source->read(1, frame), 1);
    EXPECT_EQ(source->getPosition(), 22050 * 15 + 1);
}

// The frames of a WAVE file, as libsndfile reads them.
std::vector<std::int16_t> wavFrames(const std::filesystem::path& path, int& channels) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.string().c_str(), SFM_READ, &info);
    if (!file)
        return {};
    channels = info.channels;
    std::vector<std::int16_t> samples(std::size_t(info.frames) * info.channels);
    samples.resize(std::size_t(sf_readf_short(file, samples.data(), info.frames)) * info.channels);
    sf_close(file);
    return samples;
}

// Every Speex mode and channel count comes out exactly as speexdec decodes it: the same first frame,
// the same last frame, the same samples between. (The files span several pages: speexdec leaves the
// encoder's lookahead in a file of a single audio page, which we drop there too.)
TEST(SpeexReference, DecodesAsSpeexdecDoes) {
    struct Row {
        int rate, channels, frames;
    };
    for (const Row row :
         {Row{8000, 1, 40123}, Row{8000, 2, 20000}, Row{16000, 1, 33333}, Row{32000, 2, 50000}}) {
        const std::string name = std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) + " channels";
        SCOPED_TRACE(name);
        std::string skip;
        const Bytes spx = encoded("speexenc --quality 8 {in} {out} 2>/dev/null", row.channels, row.rate,
                                  row.frames, skip);
        if (!skip.empty())
            GTEST_SKIP() << skip;
        // speexdec writes a WAVE file only under a name that says so.
        const Bytes decoded = dectest::encode("speexdec {in} {out} 2>/dev/null", spx, "speexdec " + name, skip, "in.spx",
                                              "ref.wav");
        if (!skip.empty())
            GTEST_SKIP() << skip;
        dectest::TempDir dir;
        dectest::writeBytes(dir / "ref.wav", decoded);
        int channels = 0;
        const std::vector<std::int16_t> reference = wavFrames(dir / "ref.wav", channels);
        ASSERT_EQ(channels, row.channels);
        RefPtr<SampleSource> source = openBytes(spx);
        ASSERT_TRUE(source);
        const std::vector<std::int16_t> ours = dectest::decodeAll(source.get(), row.frames * 2);
        EXPECT_EQ(ours.size() / channels, reference.size() / channels);
        EXPECT_EQ(source->getLength(), std::int32_t(reference.size() / channels));
        std::size_t same = 0;
        while (same < std::min(ours.size(), reference.size()) && ours[same] == reference[same])
            ++same;
        EXPECT_EQ(same, reference.size()) << "the first difference is at frame " << same / channels;
    }
}

// Zeroed bytes in the middle of a FLAC stream silence the frames they hit and nothing else: the
// sound keeps its length, and every frame before and after the damage is as in the intact file.
TEST(FlacDamage, CostsOnlyTheDamagedFrames) {
    constexpr int kRate = 44100, kFrames = 5 * kRate;
    const Bytes intact =
        dectest::writeSndfile(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, kRate, music(2, kRate, kFrames));
    Bytes damaged = intact;
    const std::size_t middle = damaged.size() / 2;
    std::fill(damaged.begin() + std::ptrdiff_t(middle), damaged.begin() + std::ptrdiff_t(middle + 4096), 0);

    const std::vector<std::int16_t> reference = dectest::decodeAll(openBytes(intact).get(), kFrames * 2);
    ASSERT_EQ(reference.size(), std::size_t(kFrames) * 2);
    RefPtr<SampleSource> source = openBytes(damaged);
    ASSERT_TRUE(source);
    const std::vector<std::int16_t> ours = dectest::decodeAll(source.get(), kFrames * 2);
    ASSERT_EQ(ours.size(), reference.size()) << "the damaged file decodes to its full length";
    EXPECT_EQ(source->getPosition(), kFrames);

    // Where the two differ: one span around the damage, no more than the frames the lost bytes touch
    // (the encoder writes blocks of 4096 frames, and 4 KB of them spans three at most here).
    std::size_t first = 0, last = ours.size();
    while (first < ours.size() && ours[first] == reference[first])
        ++first;
    while (last > first && ours[last - 1] == reference[last - 1])
        --last;
    ASSERT_LT(first, last) << "the damage must show";
    EXPECT_LE(last - first, std::size_t(3 * 4096 * 2))
        << "frames " << first / 2 << " to " << last / 2 << " differ";
    EXPECT_GT(first, ours.size() / 3);
    EXPECT_LT(last, ours.size() * 2 / 3);
    // The lost frames are silence, not noise.
    std::size_t loud = 0;
    for (std::size_t i = first; i < last; ++i)
        loud += ours[i] != 0;
    EXPECT_LT(double(loud), 0.6 * double(last - first));

    // A seek past the damage lands where the intact file's does.
    std::vector<std::int16_t> block(2000 * 2);
    source->setPosition(kFrames - 3000);
    ASSERT_EQ(source->read(2000, block.data()), 2000);
    EXPECT_TRUE(
        std::equal(block.begin(), block.end(), reference.begin() + std::ptrdiff_t(kFrames - 3000) * 2));
}

} // namespace
