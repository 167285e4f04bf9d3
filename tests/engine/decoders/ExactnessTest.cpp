// Decoding against references: seeks land on exactly the frames a continuous decode gives, Speex
// lines up with speexdec's output, and a damaged FLAC frame costs only that frame.
#include "DecoderSource.h"
#include "Decoders.h"
#include "ModuleWriter.h"
#include "TestAudio.h"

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

Bytes encoded(const std::string& program, const std::string& command, int channels, int rate, int frames,
              std::string& skip) {
    if (!dectest::haveProgram(program)) {
        skip = program + " is not installed";
        return {};
    }
    dectest::TempDir dir;
    dectest::writeBytes(dir / "in.wav", dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate,
                                                              music(channels, rate, frames)));
    std::string line = command;
    line.replace(line.find("{in}"), 4, (dir / "in.wav").string());
    line.replace(line.find("{out}"), 5, (dir / "out").string());
    if (!dectest::runQuietly(line)) {
        skip = "the encoder failed: " + line;
        return {};
    }
    return dectest::readBytes(dir / "out");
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
    std::vector<std::int16_t> block(std::size_t(kRead) * channels);
    int wrong = 0;
    std::string where;
    // Forward and backward, on and off block boundaries, from the first frames to the last.
    for (int i = 0; i < 22; ++i) {
        const int target = i % 2 == 0 ? int(std::int64_t(frames - kRead) * i / 21) + i * 37
                                      : int(std::int64_t(frames - kRead) * (21 - i) / 21) + 1;
        const int at = std::min(target, frames - kRead);
        source->setPosition(at);
        ASSERT_EQ(source->getPosition(), at);
        ASSERT_EQ(source->read(kRead, block.data()), kRead) << "at " << at;
        if (!std::equal(block.begin(), block.end(), all.begin() + std::ptrdiff_t(at) * channels)) {
            ++wrong;
            int first = -1, maxDiff = 0;
            for (std::size_t k = 0; k < block.size(); ++k) {
                const int d = std::abs(block[k] - all[std::size_t(at) * channels + k]);
                if (d > 0 && first < 0)
                    first = int(k / channels);
                maxDiff = std::max(maxDiff, d);
            }
            where += " " + std::to_string(at) + " (from +" + std::to_string(first) + ", by up to " +
                     std::to_string(maxDiff) + ")";
        }
    }
    EXPECT_EQ(wrong, 0) << "seeks that differ from the continuous decode, at frames" << where;
}

std::vector<SeekCase> seekCases() {
    return {
        {"Wav", [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, music(2, 44100, 88200));
         }},
        {"Flac", [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100, music(2, 44100, 88200));
         }},
        {"Vorbis", [](std::string&) {
             return dectest::writeSndfile(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, music(2, 44100, 88200));
         }},
        {"Mp3", [](std::string& skip) {
             return encoded("lame", "lame --quiet -b 128 {in} {out}", 2, 44100, 88200, skip);
         }},
        // MPEG-2 and MPEG-2.5 layer III: one granule a frame, so a frame leans on more of the ones
        // before it (the bit reservoir reaches back up to 511 bytes, several short frames).
        {"Mp3Mpeg2", [](std::string& skip) {
             return encoded("lame", "lame --quiet -b 64 {in} {out}", 2, 22050, 88200, skip);
         }},
        {"Mp3Mpeg25", [](std::string& skip) {
             return encoded("lame", "lame --quiet -b 24 {in} {out}", 2, 11025, 66150, skip);
         }},
        {"Mp3Vbr", [](std::string& skip) {
             return encoded("lame", "lame --quiet -V 4 {in} {out}", 2, 22050, 88200, skip);
         }},
        {"SpeexNarrow", [](std::string& skip) {
             return encoded("speexenc", "speexenc --quality 8 {in} {out} 2>/dev/null", 1, 8000, 40000, skip);
         }},
        {"SpeexWideStereo", [](std::string& skip) {
             return encoded("speexenc", "speexenc --quality 8 {in} {out} 2>/dev/null", 2, 16000, 64000, skip);
         }},
        {"Mod", [](std::string&) { return dectest::writeMod({64, 32, 8}); }},
        {"Xm", [](std::string&) { return dectest::writeXm({64, 32, 8}); }},
        {"S3m", [](std::string&) { return dectest::writeS3m({64, 32, 8}); }},
        {"It", [](std::string&) { return dectest::writeIt({64, 32, 8}); }},
    };
}

INSTANTIATE_TEST_SUITE_P(Decoders, ExactSeeks, ::testing::ValuesIn(seekCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// Beyond the first 30 s a module seek starts at a row before the target rather than rendering the
// whole song again: the position is exact, and the sound differs from a continuous render by no
// more than rounding once the channels' ramps (a few milliseconds) are over.
TEST(ModuleSeeks, FarIntoALongSongLandCloseToAContinuousRender) {
    const Bytes bytes = dectest::writeMod({64, 32, 8, 6}); // six times 7.68 s
    RefPtr<SampleSource> source = openBytes(bytes);
    ASSERT_TRUE(source);
    const std::vector<std::int16_t> all = dectest::decodeAll(source.get(), 48000 * 60);
    ASSERT_GT(all.size(), std::size_t(48000 * 45) * 2);
    for (const int target : {48000 * 40 + 123, 48000 * 31, 48000 * 44 + 7}) {
        SCOPED_TRACE(target);
        source->setPosition(target);
        ASSERT_EQ(source->getPosition(), target);
        std::vector<std::int16_t> block(48000 * 2);
        ASSERT_EQ(source->read(48000, block.data()), 48000);
        int worst = 0;
        for (std::size_t i = 0; i < block.size(); ++i)
            worst = std::max(worst, std::abs(block[i] - all[std::size_t(target) * 2 + i]));
        EXPECT_LE(worst, 2);
    }
}

// The frames of a WAVE file, as libsndfile reads them.
std::vector<std::int16_t> wavFrames(const std::filesystem::path& path, int& channels) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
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
    if (!dectest::haveProgram("speexenc") || !dectest::haveProgram("speexdec"))
        GTEST_SKIP() << "speexenc and speexdec are not installed (deps/tests.txt lists them)";
    struct Row {
        int rate, channels, frames;
    };
    for (const Row row : {Row{8000, 1, 40123}, Row{8000, 2, 20000}, Row{16000, 1, 33333}, Row{32000, 2, 50000}}) {
        SCOPED_TRACE(std::to_string(row.rate) + " Hz, " + std::to_string(row.channels) + " channels");
        dectest::TempDir dir;
        dectest::writeBytes(dir / "in.wav", dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, row.channels,
                                                                  row.rate, music(row.channels, row.rate, row.frames)));
        ASSERT_TRUE(dectest::runQuietly("speexenc --quality 8 " + (dir / "in.wav").string() + " " +
                                        (dir / "in.spx").string() + " 2>/dev/null"));
        ASSERT_TRUE(dectest::runQuietly("speexdec " + (dir / "in.spx").string() + " " +
                                        (dir / "ref.wav").string() + " 2>/dev/null"));
        int channels = 0;
        const std::vector<std::int16_t> reference = wavFrames(dir / "ref.wav", channels);
        ASSERT_EQ(channels, row.channels);
        const Bytes spx = dectest::readBytes(dir / "in.spx");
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
    EXPECT_LE(last - first, std::size_t(3 * 4096 * 2)) << "frames " << first / 2 << " to " << last / 2 << " differ";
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
    EXPECT_TRUE(std::equal(block.begin(), block.end(), reference.begin() + std::ptrdiff_t(kFrames - 3000) * 2));
}

} // namespace
