// Every format decodes a file made here to the tone put in, with length, seeking, reset and repeat,
// and autodetection picks the decoder meant for it.
#include "DecoderSource.h"
#include "Decoders.h"
#include "Layer1Writer.h"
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

constexpr double kFrequency = 440;

struct Made {
    Bytes bytes;
    std::string skipReason; // set when the file cannot be made on this machine
};

struct FormatCase {
    const char* name;
    std::function<Made()> make;
    const char* decoder;    // the decoder autodetection must pick
    FileFormat format;      // the format code that opens it explicitly
    FileFormat wrongFormat; // a format code that must not open it
    int channels;
    int rate;
    int frames;              // frames put in
    int lengthSlack;         // frames the codec may add or drop (padding, priming)
    double contentTolerance; // RMS difference allowed between two decodes of the same frames, relative
    bool seekable;
    double frequency = kFrequency;
    // The RMS level of the first channel (the second is at half of it), 0 when the format sets
    // its own, and how far the level and the ratio may be off, relative.
    double level = 0.5 * 32767 / M_SQRT2;
    double levelTolerance = 0.1;
};

void PrintTo(const FormatCase& c, std::ostream* out) {
    *out << c.name;
}

Made sndfileMade(int format, int channels, int rate, int frames) {
    return {dectest::writeSndfile(format, channels, rate, dectest::tone(channels, rate, frames, kFrequency)),
            {}};
}

// A tone written as WAVE and turned into the format by an encoder installed on the machine;
// command has {in} and {out} in it.
Made encoderMade(const std::string& command, int channels, int rate, int frames) {
    std::string skip;
    Bytes bytes = dectest::encode(command,
                                  dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate,
                                                        dectest::tone(channels, rate, frames, kFrequency)),
                                  "format tone", skip);
    if (!skip.empty())
        return {{}, skip + ": cannot make the file"};
    return {std::move(bytes), {}};
}

std::vector<FormatCase> formatCases() {
    std::vector<FormatCase> cases = {
        {"Wav16Stereo", [] { return sndfileMade(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, 44100); },
         "sndfile", FF_WAV, FF_AIFF, 2, 44100, 44100, 0, 0, true},
        {"WavFloatMono", [] { return sndfileMade(SF_FORMAT_WAV | SF_FORMAT_FLOAT, 1, 22050, 30000); },
         "sndfile", FF_WAV, FF_MP3, 1, 22050, 30000, 0, 0.001, true},
        {"Aiff", [] { return sndfileMade(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 2, 48000, 40000); }, "sndfile",
         FF_AIFF, FF_WAV, 2, 48000, 40000, 0, 0, true},
        {"Flac24", [] { return sndfileMade(SF_FORMAT_FLAC | SF_FORMAT_PCM_24, 2, 44100, 50000); }, "flac",
         FF_FLAC, FF_OGG, 2, 44100, 50000, 0, 0, true},
        {"OggVorbis", [] { return sndfileMade(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100, 44100); },
         "vorbis", FF_OGG, FF_FLAC, 2, 44100, 44100, 0, 0.05, true},
        {"OggOpus", [] { return sndfileMade(SF_FORMAT_OGG | SF_FORMAT_OPUS, 1, 48000, 48000); }, "sndfile",
         FF_OGG, FF_SPEEX, 1, 48000, 48000, 0, 0.1, true},
        // MPEG: with a LAME/Xing header the length is exact (gapless); without one the encoder's
        // delay and padding stay in, up to about two frames.
        {"Mp3CbrXing",
         [] {
             return encoderMade("lame --quiet --nohist --noreplaygain -b 128 {in} {out}", 2, 44100,
                                44100);
         },
         "mpg123", FF_MP3, FF_WAV, 2, 44100, 44100, 0, 0.05, true},
        {"Mp3VbrXing",
         [] {
             return encoderMade("lame --quiet --nohist --noreplaygain -V 2 {in} {out}", 2, 44100,
                                44100);
         },
         "mpg123", FF_MP3, FF_OGG, 2, 44100, 44100, 0, 0.05, true},
        {"Mp3CbrNoXing",
         [] {
             return encoderMade("lame --quiet --nohist --noreplaygain -t -b 128 {in} {out}", 2, 48000,
                                48000);
         },
         "mpg123", FF_MP3, FF_MOD, 2, 48000, 48000, 2400, 0.05, true},
        {"Mp3VbrNoXingId3Mono",
         [] {
             return encoderMade("lame --quiet --nohist --noreplaygain -t -V 4 --id3v2-only --tt Tone --ta Test {in} {out}",
                 1, 22050, 30000);
         },
         "mpg123", FF_MP3, FF_FLAC, 1, 22050, 30000, 1800, 0.05, true},
        {"Mp2", [] { return encoderMade("twolame --quiet -b 192 {in} {out}", 2, 44100, 44100); },
         "mpg123", FF_MP3, FF_AIFF, 2, 44100, 44100, 2400, 0.05, true},
        // Layer I: no installed encoder makes it, so the test writes it (125 frames of 384 samples).
        {"Mp1",
         [] {
             return Made{dectest::writeLayer1Tone(125, kFrequency, 0.5), {}};
         },
         "mpg123", FF_MP3, FF_SPEEX, 1, 48000, 48000, 0, 0.05, true},
        // Speex: narrowband (8 kHz) stereo and wideband (16 kHz) mono.
        {"SpeexNarrowStereo",
         [] { return encoderMade("speexenc --quality 8 {in} {out}", 2, 8000, 16000); }, "speex",
         FF_SPEEX, FF_OGG, 2, 8000, 16000, 0, 0.1, true, kFrequency, 0.5 * 32767 / M_SQRT2, 0.2},
        {"SpeexWideMono",
         [] { return encoderMade("speexenc --quality 8 {in} {out}", 1, 16000, 40000); }, "speex",
         FF_SPEEX, FF_OGG, 1, 16000, 40000, 0, 0.1, true},
        // Modules written here: 16 rows at 0.12 s each, rendered at 48 kHz.
        {"Mod",
         [] {
             return Made{dectest::writeMod({}), {}};
         },
         "openmpt", FF_MOD, FF_MP3, 2, 48000, 92160, 0, 0.01, true, dectest::modFrequency({}), 0, 0.5},
        {"Xm",
         [] {
             return Made{dectest::writeXm({}), {}};
         },
         "openmpt", FF_MOD, FF_WAV, 2, 48000, 92160, 0, 0.01, true, dectest::xmFrequency({}), 0, 0.5},
        {"S3m",
         [] {
             return Made{dectest::writeS3m({}), {}};
         },
         "openmpt", FF_MOD, FF_FLAC, 2, 48000, 92160, 0, 0.01, true, dectest::s3mFrequency({}), 0, 0.5},
        {"It",
         [] {
             return Made{dectest::writeIt({}), {}};
         },
         "openmpt", FF_MOD, FF_AIFF, 2, 48000, 92160, 0, 0.01, true, dectest::itFrequency({}), 0, 0.5},
    };
    return cases;
}

class Formats : public ::testing::TestWithParam<FormatCase> {
protected:
    void SetUp() override {
        Made made = GetParam().make();
        if (!made.skipReason.empty())
            GTEST_SKIP() << made.skipReason;
        m_bytes = std::move(made.bytes);
        ASSERT_FALSE(m_bytes.empty());
    }
    // A fresh decoder over the bytes; the source holds the only reference on its file.
    RefPtr<SampleSource> open(FileFormat format) {
        return adr::openDecoder(adr::createMemoryFile(m_bytes.data(), std::int32_t(m_bytes.size())), format);
    }
    Bytes m_bytes;
};

double relativeRms(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    double diff = 0, power = 0;
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        diff += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
        power += double(a[i]) * a[i];
    }
    return power > 0 ? std::sqrt(diff / power) : (diff > 0 ? 1 : 0);
}

std::vector<std::int16_t> slice(const std::vector<std::int16_t>& samples, int channels, int from,
                                int frames) {
    const auto begin = samples.begin() + std::ptrdiff_t(from) * channels;
    return {begin, begin + std::ptrdiff_t(frames) * channels};
}

TEST_P(Formats, DecodesTheTone) {
    const FormatCase& c = GetParam();
    RefPtr<SampleSource> source = open(FF_AUTODETECT);
    ASSERT_TRUE(source);
    EXPECT_STREQ(dynamic_cast<adr::DecoderSource*>(source.get())->decoderName(), c.decoder);
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_U8;
    source->getFormat(channels, rate, format);
    EXPECT_EQ(channels, c.channels);
    EXPECT_EQ(rate, c.rate);
    EXPECT_EQ(format, SF_S16);

    const std::vector<std::int16_t> all = dectest::decodeAll(source.get(), c.frames * 4);
    const int frames = int(all.size() / channels);
    EXPECT_NEAR(frames, c.frames, c.lengthSlack);
    if (source->getLength() != 0) {
        EXPECT_EQ(source->getLength(), frames);
    }
    EXPECT_EQ(source->getPosition(), frames);
    EXPECT_NEAR(dectest::frequencyOf(all, channels, 0, rate), c.frequency, c.frequency * 0.01);
    const double level = dectest::levelOf(all, channels, 0);
    if (c.level != 0) {
        EXPECT_NEAR(level, c.level, c.level * c.levelTolerance);
    } else {
        EXPECT_GT(level, 1000);
    }
    if (channels > 1) {
        EXPECT_NEAR(dectest::levelOf(all, channels, 1) / level, 0.5, 0.5 * c.levelTolerance);
    }
    std::int16_t more[64];
    EXPECT_EQ(source->read(16, more), 0) << "a source at its end stays there";
}

TEST_P(Formats, OpensByItsFormatCodeOnly) {
    EXPECT_TRUE(open(GetParam().format));
    EXPECT_FALSE(open(GetParam().wrongFormat));
}

TEST_P(Formats, SeeksResetsAndRepeats) {
    const FormatCase& c = GetParam();
    const std::vector<std::int16_t> all = dectest::decodeAll(open(FF_AUTODETECT).get(), c.frames * 4);
    const int frames = int(all.size() / c.channels);
    ASSERT_GT(frames, 4000);
    RefPtr<SampleSource> source = open(FF_AUTODETECT);
    ASSERT_TRUE(source);
    std::vector<std::int16_t> block(std::size_t(frames + 8000) * c.channels);

    // reset after reading some
    ASSERT_EQ(source->read(1234, block.data()), 1234);
    source->reset();
    EXPECT_EQ(source->getPosition(), 0);
    ASSERT_EQ(source->read(2000, block.data()), 2000);
    EXPECT_LE(relativeRms(slice(all, c.channels, 0, 2000), slice(block, c.channels, 0, 2000)),
              c.contentTolerance);

    // seeking
    EXPECT_EQ(source->isSeekable(), c.seekable);
    if (c.seekable) {
        // Forward, backward, off any frame or block boundary, near the end.
        for (const int target : {frames / 2, frames / 3 + 7, 1, frames - 1500}) {
            source->setPosition(target);
            EXPECT_EQ(source->getPosition(), target);
            ASSERT_EQ(source->read(1000, block.data()), 1000);
            EXPECT_EQ(source->getPosition(), target + 1000);
            EXPECT_LE(relativeRms(slice(all, c.channels, target, 1000), slice(block, c.channels, 0, 1000)),
                      c.contentTolerance)
                << "at " << target;
        }
        source->setPosition(frames + 1000); // beyond the end: clamped to it
        EXPECT_EQ(source->read(10, block.data()), 0);
    }

    // repeating: one read goes over the end and on from the first frame, without a gap
    source->reset();
    source->setRepeat(-1);
    EXPECT_TRUE(source->getRepeat());
    ASSERT_EQ(source->read(frames + 3000, block.data()), frames + 3000);
    EXPECT_LE(relativeRms(slice(all, c.channels, 0, 3000), slice(block, c.channels, frames, 3000)),
              c.contentTolerance);
    source->setRepeat(0);
    EXPECT_FALSE(source->getRepeat());
    EXPECT_EQ(source->read(frames, block.data()), frames - 3000);
}

INSTANTIATE_TEST_SUITE_P(Decoders, Formats, ::testing::ValuesIn(formatCases()),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
