// A Vorbis stream in memory reads only its identification header when it opens, an MPEG stream
// only its first frames: what it then reports, whenever asked, is exactly what a decoder that read
// the whole header at once reports (over a disk file), and it decodes the same frames. A chained file reads its header at once; a
// stream whose setup header is damaged behind a sound identification header opens, and then
// reports itself empty; facts handed over by another decoder of the same bytes are taken as given.
// A stream over such a source tells its exact length and seeking before any worker has read the
// header, the cached way and the streaming way.
#include "DecoderSource.h"
#include "Decoders.h"
#include "Device.h"
#include "Layer1Writer.h"
#include "SoundCache.h"
#include "Stream.h"
#include "TestAudio.h"
#include "WorkerPool.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

using namespace audiere;
using adr::RefPtr;
using dectest::Bytes;

namespace {

Bytes vorbis(int channels, int rate, int frames, double hz) {
    return dectest::writeSndfile(SF_FORMAT_OGG | SF_FORMAT_VORBIS, channels, rate,
                                 dectest::tone(channels, rate, frames, hz, 0.4));
}

RefPtr<SampleSource> fromMemory(const Bytes& bytes) {
    return adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), FF_AUTODETECT);
}

RefPtr<SampleSource> fromDisk(const dectest::TempDir& dir, const Bytes& bytes) {
    dectest::writeBytes(dir / "sound", bytes);
    return adr::openDecoder(adr::openDiskFile((dir / "sound").string().c_str()), FF_AUTODETECT);
}

// What an installed encoder makes of a tone, or nothing when it cannot be made here.
Bytes encoded(const std::string& command, int channels, int rate, int frames) {
    std::string skip;
    return dectest::encode(command,
                           dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, channels, rate,
                                                 dectest::tone(channels, rate, frames, 440, 0.4)),
                           "header tone", skip);
}

adr::DecoderSource* decoder(SampleSource* source) {
    return dynamic_cast<adr::DecoderSource*>(source);
}

struct Case {
    const char* name;
    int channels, rate, frames;
    Bytes bytes;
};

TEST(LazyHeader, AStreamInMemoryReadsItsHeaderWhenAskedAndTellsWhatAWholeOpenTells) {
    const char* const lame = "lame --quiet --nohist --noreplaygain {options} {in} {out}";
    auto mp3 = [&](const std::string& options, int channels, int rate, int frames) {
        std::string command = lame;
        command.replace(command.find("{options}"), 9, options);
        return encoded(command, channels, rate, frames);
    };
    std::vector<Case> cases = {
        {"Vorbis mono 44.1 kHz", 1, 44100, 44100, vorbis(1, 44100, 44100, 440)},
        {"Vorbis stereo 48 kHz", 2, 48000, 70001, vorbis(2, 48000, 70001, 440)},
        {"Vorbis stereo 22.05 kHz, short", 2, 22050, 900, vorbis(2, 22050, 900, 440)},
        {"Vorbis mono 8 kHz", 1, 8000, 20000, vorbis(1, 8000, 20000, 440)},
        {"MPEG-1 layer I", 1, 48000, 384 * 100, dectest::writeLayer1Tone(100, 440, 0.3)},
        {"MP3 CBR with a Xing header", 2, 44100, 44100, mp3("-b 128", 2, 44100, 44100)},
        {"MP3 VBR behind an ID3v2 tag", 2, 48000, 60000, mp3("-V 4 --id3v2-only --tt Tone", 2, 48000, 60000)},
        {"MP3 without a Xing header", 2, 44100, 30000, mp3("-t -b 128", 2, 44100, 30000)},
        {"MPEG-2 layer III mono", 1, 22050, 22050, mp3("-b 32 -m m", 1, 22050, 22050)},
        {"MP2", 2, 44100, 44100, encoded("twolame --quiet -b 192 {in} {out}", 2, 44100, 44100)},
    };
    dectest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.bytes.empty()) {
#if defined(_WIN32)
            GTEST_SKIP() << "not on Windows: the files are made by lame and twolame, Linux programs, and the host made none";
#else
            ADD_FAILURE() << "the encoder is not installed (deps/engine-test.txt lists it)";
            continue;
#endif
        }
        const Bytes& bytes = c.bytes;
        RefPtr<SampleSource> whole = fromDisk(dir, bytes);
        ASSERT_TRUE(whole);
        ASSERT_FALSE(decoder(whole.get())->headerPending());
        const std::vector<std::int16_t> reference = dectest::decodeAll(fromDisk(dir, bytes).get(), c.frames * 2);
        ASSERT_GT(reference.size(), 0u);
        for (int ask = 0; ask < 3; ++ask) {
            // The first fact asked for: the length, seeking, or frames.
            RefPtr<SampleSource> lazy = fromMemory(bytes);
            ASSERT_TRUE(lazy);
            adr::DecoderSource* d = decoder(lazy.get());
            ASSERT_TRUE(d->headerPending());
            std::int32_t channels = 0, rate = 0;
            SampleFormat format = SF_U8;
            lazy->getFormat(channels, rate, format); // known without the header
            EXPECT_TRUE(d->headerPending());
            EXPECT_EQ(channels, c.channels);
            EXPECT_EQ(rate, c.rate);
            EXPECT_EQ(format, SF_S16);
            EXPECT_GE(d->lengthAtMost(), whole->getLength());
            EXPECT_LE(d->lengthAtMost(), whole->getLength() + 4 * 1152);
            // Frames from the start, before or after the facts, are those of a fresh whole open.
            if (ask == 2) {
                EXPECT_EQ(dectest::decodeAll(lazy.get(), c.frames * 2), reference);
            } else if (ask == 1) {
                EXPECT_EQ(lazy->isSeekable(), whole->isSeekable());
            }
            EXPECT_EQ(lazy->getLength(), whole->getLength());
            EXPECT_EQ(lazy->isSeekable(), whole->isSeekable());
            EXPECT_FALSE(d->headerPending());
            if (ask != 2) {
                EXPECT_EQ(dectest::decodeAll(lazy.get(), c.frames * 2), reference);
            }
            // A seek before anything else was asked lands where a fresh whole open's seek does.
            RefPtr<SampleSource> seeking = fromMemory(bytes), wholeSeeking = fromDisk(dir, bytes);
            seeking->setPosition(c.frames / 2 + ask * 1000);
            wholeSeeking->setPosition(c.frames / 2 + ask * 1000);
            EXPECT_EQ(seeking->getPosition(), wholeSeeking->getPosition());
            EXPECT_EQ(dectest::decodeAll(seeking.get(), c.frames), dectest::decodeAll(wholeSeeking.get(), c.frames));
        }
    }
}

TEST(LazyHeader, AChainedVorbisStreamReadsItsHeaderAtOnce) {
    const Bytes one = vorbis(2, 44100, 30000, 440), two = vorbis(2, 44100, 20000, 660);
    if (std::memcmp(one.data() + 14, two.data() + 14, 4) == 0)
        GTEST_SKIP() << "both links have the same serial number";
    Bytes chained = one;
    chained.insert(chained.end(), two.begin(), two.end());
    RefPtr<SampleSource> source = fromMemory(chained);
    ASSERT_TRUE(source);
    EXPECT_FALSE(decoder(source.get())->headerPending());
    EXPECT_EQ(source->getLength(), 50000);
}

TEST(LazyHeader, ADamagedVorbisSetupBehindASoundIdentificationOpensEmpty) {
    Bytes bytes = vorbis(2, 44100, 44100, 440);
    // The second page holds the comment and setup headers: wreck the codebooks' sync pattern
    // and everything after it (the page checksum no longer matches either).
    std::size_t second = 4;
    while (second + 4 < bytes.size() && std::memcmp(bytes.data() + second, "OggS", 4) != 0)
        ++second;
    ASSERT_LT(second + 200, bytes.size());
    for (std::size_t i = second + 60; i < second + 200; ++i)
        bytes[i] = std::uint8_t(i * 37);
    dectest::TempDir dir;
    EXPECT_FALSE(fromDisk(dir, bytes)) << "a whole open refuses it";
    RefPtr<SampleSource> lazy = fromMemory(bytes);
    ASSERT_TRUE(lazy);
    EXPECT_EQ(lazy->getLength(), 0);
    EXPECT_FALSE(lazy->isSeekable());
    std::vector<std::int16_t> frames(2048);
    EXPECT_EQ(lazy->read(1024, frames.data()), 0);
    lazy->setPosition(100);
    EXPECT_EQ(lazy->read(1024, frames.data()), 0);
}

TEST(LazyHeader, FactsHandedOverAreTakenAsGiven) {
    const Bytes bytes = vorbis(1, 44100, 10000, 440);
    RefPtr<SampleSource> lazy = fromMemory(bytes);
    ASSERT_TRUE(decoder(lazy.get())->headerPending());
    decoder(lazy.get())->adoptFacts(10000, true);
    EXPECT_FALSE(decoder(lazy.get())->headerPending());
    EXPECT_EQ(lazy->getLength(), 10000);
    // And it still decodes, reading its header now.
    EXPECT_EQ(dectest::decodeAll(lazy.get(), 20000).size(), 10000u);
}

// Holds every worker until release: what is scheduled meanwhile waits.
class Gate final : public adr::WorkerPool::Task {
public:
    Gate(std::atomic<bool>& open, std::atomic<int>& started, std::atomic<int>& done)
        : m_open(open), m_started(started), m_done(done) {}
    void run() override {
        ++m_started;
        while (!m_open)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ++m_done;
    }

private:
    std::atomic<bool>& m_open;
    std::atomic<int>& m_started;
    std::atomic<int>& m_done;
};

TEST(LazyHeader, AStreamTellsItsExactLengthBeforeAnyWorkerReadTheHeader) {
    const Bytes bytes = vorbis(2, 44100, 33333, 440);
    RefPtr<SampleSource> whole = fromMemory(bytes);
    const std::int32_t length = whole->getLength(); // read now, as a whole open would
    ASSERT_GT(length, 0);
    adr::SoundCache& cache = adr::SoundCache::instance();
    const std::size_t budget = cache.budget();
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    for (const bool cached : {true, false}) {
        SCOPED_TRACE(cached ? "cached" : "streamed through a ring");
        cache.clearUnused();
        cache.setBudget(cached ? budget : 0);
        std::atomic<bool> open{false};
        std::atomic<int> started{0}, done{0};
        const int workers = adr::WorkerPool::threadCount();
        for (int i = 0; i < workers; ++i)
            adr::WorkerPool::schedule(std::make_shared<Gate>(open, started, done));
        while (started < workers)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        RefPtr<SampleSource> source = fromMemory(bytes);
        ASSERT_TRUE(decoder(source.get())->headerPending());
        RefPtr<OutputStream> stream(adr::Stream::open(device.get(), source.get(), true));
        ASSERT_TRUE(stream);
        EXPECT_EQ(adr::sourceInUse(source.get()), !cached);
        EXPECT_EQ(stream->getLength(), length);
        EXPECT_TRUE(stream->isSeekable());
        open = true;
        while (done < workers)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stream->play();
        EXPECT_EQ(stream->getLength(), length);
    }
    cache.setBudget(budget);
}

} // namespace
