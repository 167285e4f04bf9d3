// Garbage, truncated and hostile bytes give no source, or a source that ends early; never a crash,
// a hang or a runaway allocation (the sanitizer builds watch the latter). And the reference rule
// at the decoders' entry.
#include "DecoderSource.h"
#include "Decoders.h"
#include "ModuleWriter.h"
#include "TestAudio.h"

#include <cstring>
#include <functional>
#include <gtest/gtest.h>
#include <ogg/ogg.h>
#include <random>
#include <sndfile.h>
#include <speex/speex.h>
#include <speex/speex_header.h>

using namespace audiere;
using adr::RefPtr;
using dectest::Bytes;

namespace {

// The standard fixes the sequence of mt19937 for a given seed, so a case gets the same bytes on
// every run and platform and a failure can be repeated.
Bytes randomBytes(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes bytes(size);
    for (auto& byte : bytes)
        byte = std::uint8_t(random());
    return bytes;
}

// Takes its own copy to cut. The min matters because resize with a larger size would pad the input
// with zeros instead of leaving it alone.
Bytes truncated(Bytes bytes, std::size_t size) {
    bytes.resize(std::min(size, bytes.size()));
    return bytes;
}

// 20000 stereo frames of 16 bits are 80000 bytes of samples, so a cut at 30 bytes falls inside the
// header and a cut at 5000 inside the samples.
Bytes wav() {
    return dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100,
                                 dectest::tone(2, 44100, 20000, 440));
}
Bytes aiff() {
    return dectest::writeSndfile(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, 1, 44100,
                                 dectest::tone(1, 44100, 20000, 440));
}
Bytes flac() {
    return dectest::writeSndfile(SF_FORMAT_FLAC | SF_FORMAT_PCM_16, 2, 44100,
                                 dectest::tone(2, 44100, 20000, 440));
}
Bytes vorbis() {
    return dectest::writeSndfile(SF_FORMAT_OGG | SF_FORMAT_VORBIS, 2, 44100,
                                 dectest::tone(2, 44100, 20000, 440));
}

// One Ogg page holding one whole packet (under 255 * 255 bytes), with its checksum.
Bytes oggPage(const Bytes& packet, int flags, std::int64_t granule, int serial, int sequence) {
    // The fixed part of an Ogg page header. Bytes not written below stay zero, among them the
    // version at 4; the checksum at 22 to 25 is filled in last.
    Bytes header(27, 0);
    std::memcpy(header.data(), "OggS", 4);
    header[5] = std::uint8_t(flags);
    // Least significant byte first, as Ogg stores its numbers.
    for (int i = 0; i < 8; ++i)
        header[6 + i] = std::uint8_t(std::uint64_t(granule) >> (8 * i));
    for (int i = 0; i < 4; ++i) {
        header[14 + i] = std::uint8_t(std::uint32_t(serial) >> (8 * i));
        header[18 + i] = std::uint8_t(std::uint32_t(sequence) >> (8 * i));
    }
    Bytes lacing;
    std::size_t left = packet.size();
    // A packet's length is the sum of its lacing values, and a value under 255 ends it. A 600-byte
    // packet gives 255, 255, 90; a 510-byte one gives 255, 255, 0, where the final 0 is needed or
    // the packet would count as continued on the next page.
    while (left >= 255) {
        lacing.push_back(255);
        left -= 255;
    }
    lacing.push_back(std::uint8_t(left));
    // The segment count is a single byte, hence the limit on the packet's size: 65024 bytes
    // already take all 255 values.
    header[26] = std::uint8_t(lacing.size());
    header.insert(header.end(), lacing.begin(), lacing.end());
    // ogg_page wants pointers to mutable data, but setting the checksum writes only into the
    // header, so the caller's packet stays as it was.
    ogg_page page{header.data(), long(header.size()), const_cast<std::uint8_t*>(packet.data()),
                  long(packet.size())};
    ogg_page_checksum_set(&page);
    Bytes out(header);
    out.insert(out.end(), packet.begin(), packet.end());
    return out;
}

// An Ogg stream whose first packet is a Speex header, changed by change, then a comment packet and
// a few packets of noise.
Bytes oggSpeex(const std::function<void(SpeexHeader&)>& change, bool withAudio = true) {
    SpeexHeader header;
    speex_init_header(&header, 16000, 1, &speex_wb_mode);
    header.frames_per_packet = 1;
    // Runs on an otherwise valid wideband mono header, so a case that alters one field tests the
    // refusal of that field alone.
    change(header);
    int size = 0;
    char* packet = speex_header_to_packet(&header, &size);
    Bytes first(packet, packet + size);
    // Speex allocated the packet, so Speex frees it; first already holds a copy.
    speex_header_free(packet);
    // Flag 0x02 marks the first page of a stream. Every page shares serial number 77 and the
    // sequence numbers run on from 0, so the pages form one unbroken stream.
    Bytes out = oggPage(first, 0x02, 0, 77, 0);
    // Eight zero bytes read as a vendor string of length 0 followed by a count of 0 comments.
    const Bytes comment = oggPage(Bytes(8, 0), 0, 0, 77, 1);
    out.insert(out.end(), comment.begin(), comment.end());
    if (withAudio) {
        for (int i = 0; i < 4; ++i) {
            // Each packet stands for one wideband frame of 320 samples, so the granule positions
            // run 320, 640, 960, 1280. The last page carries 0x04, the end of the stream.
            const Bytes audio =
                oggPage(randomBytes(60, unsigned(i)), i == 3 ? 0x04 : 0, (i + 1) * 320, 77, 2 + i);
            out.insert(out.end(), audio.begin(), audio.end());
        }
    }
    return out;
}

// Builds only the 44 bytes in front of the samples. No samples follow, so any dataSize above zero
// claims more than the file holds.
Bytes wavHeader(int channels, int rate, std::uint32_t dataSize) {
    Bytes out;
    const auto put32 = [&](std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            out.push_back(std::uint8_t(v >> (8 * i)));
    };
    const auto put16 = [&](int v) {
        out.push_back(std::uint8_t(v));
        out.push_back(std::uint8_t(v >> 8));
    };
    out.insert(out.end(), {'R', 'I', 'F', 'F'});
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the samples. For
    // 0xFFFFFF00 the sum is 0xFFFFFF24, which still fits 32 bits.
    put32(36 + dataSize);
    out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    put32(16);
    put16(1);
    put16(channels);
    put32(std::uint32_t(rate));
    put32(std::uint32_t(rate * channels * 2));
    put16(channels * 2);
    put16(16);
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    put32(dataSize);
    return out;
}

// An ID3v2 size has 7 bits in each of its 4 bytes, the top bit clear. 1 << 24 becomes 8, 0, 0, 0:
// a tag of 16 MiB in a file with only 200 bytes behind the tag header.
Bytes id3Claiming(std::uint32_t size) {
    Bytes out = {'I', 'D', '3', 4, 0, 0};
    for (int shift : {21, 14, 7, 0})
        out.push_back(std::uint8_t((size >> shift) & 0x7f));
    const Bytes tail = randomBytes(200, 9);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// Frame headers of 128 kbit/s MPEG-1 layer III that chain, around random payloads.
Bytes mpegNoise() {
    Bytes out;
    for (int i = 0; i < 50; ++i) {
        // The length of such a frame at 44.1 kHz without padding: 144 * 128000 / 44100, rounded
        // down, is 417. Each header therefore sits exactly where the one before it says the next
        // frame starts.
        Bytes frame = randomBytes(417, unsigned(100 + i));
        frame[0] = 0xFF, frame[1] = 0xFB, frame[2] = 0x90, frame[3] = 0x00;
        out.insert(out.end(), frame.begin(), frame.end());
    }
    return out;
}

struct HostileCase {
    const char* name;
    // A function rather than the bytes, so that an input is built only when its test runs and not
    // while the table is set up.
    std::function<Bytes()> make;
    FileFormat format;
    bool mustRefuse; // no source at all; otherwise a source may open but must end early
};

// GoogleTest calls this to show the parameter in its output; without it the object would be dumped
// as raw bytes.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

// Cuts are placed by the layout of each format. ModTruncatedSamples, for one, keeps the 1084-byte
// header, one pattern of 64 rows * 4 channels * 4 bytes = 1024, and 100 bytes of what follows.
// Random bytes must be refused under autodetection, but may open when FF_MP3 or FF_MOD is forced.
const HostileCase kHostileCases[] = {
    {"Empty", [] { return Bytes(); }, FF_AUTODETECT, true},
    {"OneByte", [] { return Bytes{0x52}; }, FF_AUTODETECT, true},
    {"RandomSmall", [] { return randomBytes(16, 1); }, FF_AUTODETECT, true},
    {"RandomLarge", [] { return randomBytes(256 * 1024, 2); }, FF_AUTODETECT, true},
    {"Zeros", [] { return Bytes(64 * 1024, 0); }, FF_AUTODETECT, true},
    {"RiffWaveOnly", [] { return Bytes{'R', 'I', 'F', 'F', 4, 0, 0, 0, 'W', 'A', 'V', 'E'}; }, FF_AUTODETECT,
     true},
    {"WavTruncatedHeader", [] { return truncated(wav(), 30); }, FF_AUTODETECT, true},
    {"WavTruncatedData", [] { return truncated(wav(), 5000); }, FF_AUTODETECT, false},
    {"WavThousandChannels", [] { return wavHeader(1000, 44100, 4000); }, FF_AUTODETECT, true},
    {"WavZeroRate", [] { return wavHeader(2, 0, 4000); }, FF_WAV, true},
    {"WavDataSizeBeyondFile", [] { return wavHeader(2, 44100, 0xFFFFFF00); }, FF_AUTODETECT, false},
    {"AiffTruncatedHeader", [] { return truncated(aiff(), 20); }, FF_AUTODETECT, true},
    {"FlacTruncatedHeader", [] { return truncated(flac(), 20); }, FF_AUTODETECT, true},
    {"FlacTruncatedData", [] { return truncated(flac(), 3000); }, FF_FLAC, false},
    {"VorbisTruncatedHeader", [] { return truncated(vorbis(), 60); }, FF_AUTODETECT, true},
    {"VorbisTruncatedData", [] { return truncated(vorbis(), 6000); }, FF_AUTODETECT, false},
    {"SpeexBadMode", [] { return oggSpeex([](SpeexHeader& h) { h.mode = 7; }); }, FF_AUTODETECT, true},
    {"SpeexThreeChannels", [] { return oggSpeex([](SpeexHeader& h) { h.nb_channels = 3; }); }, FF_AUTODETECT,
     true},
    {"SpeexZeroRate", [] { return oggSpeex([](SpeexHeader& h) { h.rate = 0; }); }, FF_SPEEX, true},
    {"SpeexHugeFramesPerPacket",
     [] { return oggSpeex([](SpeexHeader& h) { h.frames_per_packet = 1 << 20; }); }, FF_AUTODETECT, true},
    {"SpeexWrongBitstream", [] { return oggSpeex([](SpeexHeader& h) { h.mode_bitstream_version = 99; }); },
     FF_AUTODETECT, true},
    {"SpeexShortHeader", [] { return truncated(oggSpeex([](SpeexHeader&) {}), 40); }, FF_AUTODETECT, true},
    {"SpeexNoiseAudio", [] { return oggSpeex([](SpeexHeader&) {}); }, FF_AUTODETECT, false},
    {"SpeexHeadersOnly", [] { return oggSpeex([](SpeexHeader&) {}, false); }, FF_SPEEX, false},
    {"Id3LongerThanFile", [] { return id3Claiming(1 << 24); }, FF_AUTODETECT, true},
    {"MpegHeadersAroundNoise", mpegNoise, FF_AUTODETECT, false},
    {"MpegForcedOnRandom", [] { return randomBytes(64 * 1024, 3); }, FF_MP3, false},
    {"ModTruncatedHeader", [] { return truncated(dectest::writeMod({}), 600); }, FF_AUTODETECT, true},
    {"ModTruncatedSamples", [] { return truncated(dectest::writeMod({}), 1084 + 1024 + 100); }, FF_MOD,
     false},
    {"XmTruncatedHeader", [] { return truncated(dectest::writeXm({}), 70); }, FF_AUTODETECT, true},
    {"S3mTruncatedSamples", [] { return truncated(dectest::writeS3m({}), 330); }, FF_AUTODETECT, false},
    {"ItTruncatedSampleHeader", [] { return truncated(dectest::writeIt({}), 230); }, FF_AUTODETECT, false},
    {"ModForcedOnRandom", [] { return randomBytes(4096, 4); }, FF_MOD, false},
};

class HostileInputs : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileInputs, GiveNoSourceOrOneThatEnds) {
    const HostileCase& c = GetParam();
    // Declared before the source, so destroyed after it: the memory file reads these bytes in
    // place for as long as the source lives.
    const Bytes bytes = c.make();
    RefPtr<SampleSource> source =
        adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), c.format);
    if (c.mustRefuse) {
        EXPECT_FALSE(source);
        return;
    }
    // For a case that need not be refused, no source is as good a result as one that ends.
    if (!source)
        return;
    std::int32_t channels = 0, rate = 0;
    SampleFormat format{};
    source->getFormat(channels, rate, format);
    // Asserted before channels serves as a divisor and as a factor in the buffer size below.
    ASSERT_GE(channels, 1);
    ASSERT_LE(channels, 8);
    // Whatever opened ends within a minute of audio, and seeking anywhere and repeating stay bounded.
    const int limit = rate * 60;
    // The samples are interleaved, so dividing by the channels gives frames. At 44100 Hz the limit
    // is 2646000 frames, and a source that reaches it counts as one that does not end.
    const std::vector<std::int16_t> all = dectest::decodeAll(source.get(), limit, 4096);
    EXPECT_LT(all.size() / std::size_t(channels), std::size_t(limit));
    // Where these seeks land is not checked, since a damaged file may report any length; the calls
    // only have to return.
    source->setPosition(source->getLength() / 2);
    source->setPosition(0x7fffffff);
    source->reset();
    source->setRepeat(1);
    std::vector<std::int16_t> block(std::size_t(4096) * channels);
    EXPECT_LE(source->read(4096, block.data()), 4096);
}

INSTANTIATE_TEST_SUITE_P(Decoders, HostileInputs, ::testing::ValuesIn(kHostileCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A File that says when it is destroyed.
class WatchedFile final : public adr::RefImpl<File> {
public:
    // Neither the bytes nor the flag is copied, so both must outlive the file.
    WatchedFile(const Bytes& bytes, bool& destroyed)
        : m_inner(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size()))), m_destroyed(destroyed) {}
    // The flag lives in the test, so it can still be read once the file is gone.
    ~WatchedFile() override { m_destroyed = true; }
    std::int32_t ADR_CALL read(void* buffer, std::int32_t size) override { return m_inner->read(buffer, size); }
    bool ADR_CALL seek(std::int32_t position, SeekMode mode) override { return m_inner->seek(position, mode); }
    std::int32_t ADR_CALL tell() override { return m_inner->tell(); }

private:
    RefPtr<File> m_inner;
    bool& m_destroyed;
};

TEST(DecoderReferences, AFailedOpenDestroysAFileNobodyHolds) {
    bool destroyed = false;
    const Bytes garbage = randomBytes(1000, 5);
    // A new file starts with a count of zero. The failed open has to destroy it, as nobody else
    // has a pointer to do so.
    EXPECT_EQ(adr::openDecoder(new WatchedFile(garbage, destroyed), FF_AUTODETECT), nullptr);
    EXPECT_TRUE(destroyed);
}

TEST(DecoderReferences, AFailedOpenLeavesTheCallersReference) {
    bool destroyed = false;
    const Bytes garbage = randomBytes(1000, 6);
    auto* file = new WatchedFile(garbage, destroyed);
    // The test's own reference, without which the first failed open would destroy the file and the
    // next round would use a dead pointer.
    file->ref();
    for (FileFormat format :
         {FF_AUTODETECT, FF_WAV, FF_OGG, FF_FLAC, FF_MP3, FF_MOD, FF_AIFF, FF_SPEEX, FileFormat(99)})
        EXPECT_EQ(adr::openDecoder(file, format), nullptr) << format;
    // Whatever references the nine attempts took have been given back, and the test's own was left
    // alone.
    EXPECT_EQ(file->refCount(), 1);
    EXPECT_FALSE(destroyed);
    file->unref();
    EXPECT_TRUE(destroyed);
}

TEST(DecoderReferences, TheSourceHoldsItsFile) {
    bool destroyed = false;
    const Bytes bytes = wav();
    auto* file = new WatchedFile(bytes, destroyed);
    // Kept as a raw pointer because the source comes back with no reference counted yet; a RefPtr
    // would hide the steps checked below.
    SampleSource* source = adr::openDecoder(file, FF_AUTODETECT);
    ASSERT_NE(source, nullptr);
    EXPECT_EQ(file->refCount(), 1);
    EXPECT_FALSE(destroyed);
    // The count goes from zero to one and back, which destroys the source; that drops the last
    // reference on the file and destroys it too.
    source->ref();
    source->unref();
    EXPECT_TRUE(destroyed);
    EXPECT_EQ(adr::openDecoder(nullptr, FF_AUTODETECT), nullptr);
}

TEST(Autodetection, AWaveHoldingMpegBytesIsAWave) {
    // Samples that happen to be an MPEG stream do not make the file one.
    Bytes mpeg = mpegNoise();
    // Rounds down to whole stereo frames of 2 * 2 bytes: 50 * 417 = 20850 becomes 20848, which
    // makes 10424 samples.
    mpeg.resize(mpeg.size() & ~std::size_t(3));
    std::vector<std::int16_t> samples(mpeg.size() / 2);
    // Copies the bit patterns instead of converting values. WAVE stores samples low byte first, so
    // on a little-endian machine the MPEG frames stand unchanged in the file's data.
    std::memcpy(samples.data(), mpeg.data(), mpeg.size());
    const Bytes bytes = dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 44100, samples);
    RefPtr<SampleSource> source =
        adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), FF_AUTODETECT);
    ASSERT_TRUE(source);
    EXPECT_STREQ(dynamic_cast<adr::DecoderSource*>(source.get())->decoderName(), "sndfile");
}

TEST(Autodetection, TheFormatListNamesEveryFamily) {
    const std::string formats = adr::supportedFileFormats();
    // A plain substring search, so the order and the separators of the list are left open.
    for (const char* extension :
         {"wav", "aiff", "flac", "ogg", "opus", "mp3", "mp2", "mod", "xm", "s3m", "it", "spx"})
        EXPECT_NE(formats.find(extension), std::string::npos) << extension;
}

} // namespace
