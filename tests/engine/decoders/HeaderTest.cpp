// A Vorbis stream in memory reads only its identification header when it opens: what it then
// reports, whenever asked, is exactly what a decoder that read the whole header at once reports
// (over a disk file), and it decodes the same frames. A chained file reads its header at once; a
// stream whose setup header is damaged behind a sound identification header opens, and then
// reports itself empty; facts handed over by another decoder of the same bytes are taken as given.
// A stream over such a source tells its exact length and seeking before any worker has read the
// header, the cached way and the streaming way.
#include "DecoderSource.h"
#include "Decoders.h"
#include "Device.h"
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
    dectest::writeBytes(dir / "sound.ogg", bytes);
    return adr::openDecoder(adr::openDiskFile((dir / "sound.ogg").c_str()), FF_AUTODETECT);
}

adr::DecoderSource* decoder(SampleSource* source) {
    return dynamic_cast<adr::DecoderSource*>(source);
}

struct Case {
    const char* name;
    int channels, rate, frames;
};

TEST(VorbisHeader, AStreamInMemoryReadsItsHeaderWhenAskedAndTellsWhatAWholeOpenTells) {
    const Case cases[] = {{"mono 44.1 kHz", 1, 44100, 44100},
                          {"stereo 48 kHz", 2, 48000, 70001},
                          {"stereo 22.05 kHz, short", 2, 22050, 900},
                          {"mono 8 kHz", 1, 8000, 20000}};
    dectest::TempDir dir;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes bytes = vorbis(c.channels, c.rate, c.frames, 440);
        RefPtr<SampleSource> whole = fromDisk(dir, bytes);
        ASSERT_TRUE(whole);
        ASSERT_FALSE(decoder(whole.get())->headerPending());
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
            EXPECT_LE(d->lengthAtMost(), whole->getLength() + 8192);
            std::vector<std::int16_t> first;
            if (ask == 2) {
                first = dectest::decodeAll(lazy.get(), c.frames * 2);
            } else if (ask == 1) {
                EXPECT_EQ(lazy->isSeekable(), whole->isSeekable());
            }
            EXPECT_EQ(lazy->getLength(), whole->getLength());
            EXPECT_EQ(lazy->isSeekable(), whole->isSeekable());
            EXPECT_FALSE(d->headerPending());
            lazy->reset();
            EXPECT_EQ(dectest::decodeAll(lazy.get(), c.frames * 2), dectest::decodeAll(whole.get(), c.frames * 2));
            whole->reset();
            if (ask == 2) {
                lazy->reset();
                EXPECT_EQ(first, dectest::decodeAll(lazy.get(), c.frames * 2));
            }
            // A seek before anything else was asked.
            RefPtr<SampleSource> seeking = fromMemory(bytes);
            seeking->setPosition(c.frames / 2);
            whole->setPosition(c.frames / 2);
            EXPECT_EQ(seeking->getPosition(), whole->getPosition());
            EXPECT_EQ(dectest::decodeAll(seeking.get(), c.frames), dectest::decodeAll(whole.get(), c.frames));
            whole->reset();
        }
    }
}

TEST(VorbisHeader, AChainedStreamReadsItsHeaderAtOnce) {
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

TEST(VorbisHeader, ADamagedSetupBehindASoundIdentificationOpensEmpty) {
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

TEST(VorbisHeader, FactsHandedOverAreTakenAsGiven) {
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

TEST(VorbisHeader, AStreamTellsItsExactLengthBeforeAnyWorkerReadTheHeader) {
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
