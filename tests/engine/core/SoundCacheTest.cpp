// The cache of decoded sounds, on the offline device (where a stream's sound is found or decoded
// at once): the same bytes anywhere share one sound, other bytes at the same place and size do not,
// making room evicts only sounds nothing plays, a sound played while the budget is full is kept
// beyond it until nothing plays it, and a stream over a cached sound sounds exactly like a streamed
// one through seeks, repeats, resets and its end.
#include "SoundCache.h"
#include "Decoders.h"
#include "OfflineDevice.h"
#include "RateConverter.h"
#include "Signal.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace audiere;
using adr::RefPtr;
using adr::SoundCache;

namespace {

constexpr int kRate = 48000;

class SoundCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_budget = SoundCache::instance().budget();
        SoundCache::instance().clearUnused();
        ASSERT_EQ(SoundCache::instance().soundsHeld(), 0u) << "another test left a sound playing";
    }
    void TearDown() override {
        SoundCache::instance().setBudget(m_budget);
        SoundCache::instance().clearUnused();
    }

    // A stream over a memory file of bytes, the way the component opens every sound it plays.
    RefPtr<OutputStream> open(const std::vector<std::uint8_t>& bytes, bool streaming = true) {
        RefPtr<File> file(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())));
        RefPtr<SampleSource> source(file ? adr::openDecoder(file.get(), FF_AUTODETECT) : nullptr);
        EXPECT_TRUE(source);
        RefPtr<OutputStream> stream(source ? adr::Stream::open(m_device.get(), source.get(), streaming)
                                           : nullptr);
        EXPECT_TRUE(stream);
        return stream;
    }
    std::vector<float> render(int frames) {
        std::vector<float> out(std::size_t(frames) * 2);
        m_device->render(out.data(), frames);
        return out;
    }

    RefPtr<adr::OfflineDevice> m_device{adr::OfflineDevice::create(kRate)};
    std::size_t m_budget = 0;
};

std::vector<std::uint8_t> toneWav(double hz, int frames, int channels = 1, double amplitude = 0.5) {
    return coretest::wavBytes(coretest::sine(channels, kRate, frames, hz, amplitude), channels, kRate);
}

TEST_F(SoundCacheTest, TheSameBytesAnywhereShareOneSound) {
    const std::vector<std::uint8_t> bytes = toneWav(440, 9600, 1, 0.25);
    const std::vector<std::uint8_t> copy = bytes; // other memory, same content
    RefPtr<OutputStream> first = open(bytes);
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 1u);
    // Complete, it counts its 16-bit frames and no more (the room kept for it while it was
    // decoded is given back).
    const std::size_t held = SoundCache::instance().bytesHeld();
    EXPECT_EQ(held, SoundCache::bytesFor(9600, 1));
    EXPECT_EQ(held, 9600 * sizeof(std::int16_t));
    RefPtr<OutputStream> second = open(copy);
    RefPtr<OutputStream> third = open(bytes, false); // a non-streaming open shares it too
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 1u);
    EXPECT_EQ(SoundCache::instance().bytesHeld(), held);
    first->play();
    second->play();
    third->play();
    const std::vector<float> out = render(4800);
    // Three voices of one tone, at -3 dB each in the centre: three times one.
    const auto one = coretest::sine(1, kRate, 4800, 440, 0.25);
    for (int i = 0; i < 4800; i += 97)
        ASSERT_NEAR(out[std::size_t(2 * i)], 3 * float(M_SQRT1_2) * float(one[std::size_t(i)]) / 32768.0f,
                    1e-4)
            << "frame " << i;
}

TEST_F(SoundCacheTest, OtherBytesAtTheSamePlaceAndSizeAreAnotherSound) {
    // A caller frees its bytes and reuses the memory for a sound of the same size: the pointer and
    // the size say nothing, the content does.
    std::vector<std::uint8_t> bytes = toneWav(440, 9600);
    {
        RefPtr<OutputStream> stream = open(bytes);
        stream->play();
        render(256);
    }
    const std::vector<std::uint8_t> other = toneWav(1000, 9600);
    ASSERT_EQ(other.size(), bytes.size());
    std::memcpy(bytes.data(), other.data(), bytes.size());
    RefPtr<OutputStream> stream = open(bytes);
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u);
    stream->play();
    const std::vector<float> out = render(4800);
    EXPECT_NEAR(coretest::frequency(coretest::channel(out, 0), kRate), 1000.0, 1.0);

    // One sample changed in the middle is another sound as well.
    bytes[bytes.size() / 2] ^= 0x40;
    RefPtr<OutputStream> changed = open(bytes);
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 3u);
}

TEST_F(SoundCacheTest, MakingRoomEvictsOnlySoundsNothingPlays) {
    const std::vector<std::uint8_t> a = toneWav(300, 48000), b = toneWav(500, 48000), c = toneWav(700, 48000),
                                    d = toneWav(900, 48000);
    RefPtr<OutputStream> first = open(a);
    const std::size_t one = SoundCache::instance().bytesHeld();
    SoundCache::instance().setBudget(2 * one + one / 2); // room for two
    RefPtr<OutputStream> second = open(b);
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u);
    second.reset(); // b is kept, though nothing plays it
    render(256);    // once the mixer lets go of its voice, and the host frees it
    m_device->mixer().collect();
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u);

    RefPtr<OutputStream> third = open(c); // evicts b, not a, which first plays
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u);
    RefPtr<OutputStream> again = open(a);
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u) << "a is still there";

    // a and c both play and fill the budget: d is kept beyond it while it plays, one copy for both
    // of its streams.
    RefPtr<OutputStream> fourth = open(d), fifth = open(d);
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 3u);
    EXPECT_EQ(SoundCache::instance().bytesHeld(), 3 * one);
    for (OutputStream* s : {first.get(), third.get(), fourth.get()})
        s->setPan(-1);
    first->setVolume(0);
    third->setVolume(0);
    fifth->setVolume(0);
    fourth->play();
    fifth->play();
    first->play();
    third->play();
    const std::vector<float> out = render(4800);
    EXPECT_NEAR(coretest::frequency(coretest::channel(out, 0), kRate), 900.0, 1.0);
    EXPECT_NEAR(coretest::peak(coretest::channel(out, 0)), 0.5f, 0.01f);

    // Once nothing plays d the cache is within its budget again: d went, a and c, still playing,
    // stay.
    fourth.reset();
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 3u) << "the other stream of d still holds it";
    fifth.reset();
    render(256); // the mixer lets go of the voices, and the host frees them
    m_device->mixer().collect();
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u);
    EXPECT_EQ(SoundCache::instance().bytesHeld(), 2 * one);
    RefPtr<OutputStream> stillThere = open(a);
    EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u);
}

TEST_F(SoundCacheTest, ALoopBeyondAFullBudgetIsDecodedOnceAndPlaysAsACachedOne) {
    // A looping sound at another rate, of a length that converts to no whole number of device
    // frames, played while another sound fills the budget. Its bytes are changed under the stream
    // once it has opened (which a caller must not do): a pass decoded again would play the changed
    // bytes, the kept copy plays the tone on every pass.
    const std::vector<std::uint8_t> filler = toneWav(300, 48000);
    const std::vector<std::uint8_t> original =
        coretest::wavBytes(coretest::sine(2, 44100, 11111, 139.0 * 44100 / 11111, 0.5), 2, 44100); // whole cycles
    constexpr int kFrames = 4 * 12094; // four passes and a bit
    std::vector<float> outputs[2];
    for (int full = 0; full < 2; ++full) {
        SCOPED_TRACE(full ? "budget full" : "budget ample");
        SoundCache::instance().setBudget(m_budget);
        RefPtr<OutputStream> playing = open(filler);
        playing->setVolume(0);
        playing->play();
        const std::size_t budget = full ? SoundCache::instance().bytesHeld() : m_budget;
        SoundCache::instance().setBudget(budget);
        std::vector<std::uint8_t> bytes = original;
        RefPtr<OutputStream> loop = open(bytes);
        EXPECT_EQ(SoundCache::instance().soundsHeld(), 2u);
        if (full) {
            EXPECT_GT(SoundCache::instance().bytesHeld(), budget);
        }
        std::fill(bytes.begin() + 44, bytes.end(), std::uint8_t(0)); // the samples, past the header
        loop->setRepeat(1);
        loop->play();
        outputs[full] = render(kFrames);
        // The last pass sounds as the first did.
        EXPECT_NEAR(coretest::peak(coretest::channel(outputs[full], 0, 3 * 12094)), 0.5f, 0.01f);

        loop.reset();
        render(256);
        m_device->mixer().collect();
        EXPECT_LE(SoundCache::instance().bytesHeld(), budget);
        EXPECT_EQ(SoundCache::instance().soundsHeld(), full ? 1u : 2u) << "the loop, kept only while played";
        playing.reset();
        render(256);
        m_device->mixer().collect();
        SoundCache::instance().clearUnused();
    }
    ASSERT_EQ(outputs[0].size(), outputs[1].size());
    for (std::size_t i = 0; i < outputs[0].size(); ++i)
        ASSERT_EQ(outputs[1][i], outputs[0][i]) << "sample " << i;
}

TEST_F(SoundCacheTest, ACachedSoundPlaysExactlyAsAStreamedOne) {
    struct Script {
        const char* name;
        void (*before)(OutputStream&);  // before the first render
        void (*between)(OutputStream&); // after 3000 frames
        // How far the two may differ after between: a ring holds no frames before a seek point,
        // which the resampler's history then reads as silence where the whole sound has them.
        float tolerance;
    };
    const Script scripts[] = {
        {"plain", [](OutputStream&) {}, [](OutputStream&) {}, 0},
        {"repeating", [](OutputStream& s) { s.setRepeat(1); }, [](OutputStream&) {}, 0},
        {"seek and pitch", [](OutputStream& s) { s.setPitchShift(1.37f); },
         [](OutputStream& s) { s.setPosition(6000); }, 1e-3f},
        {"seek", [](OutputStream&) {}, [](OutputStream& s) { s.setPosition(1234); }, 0},
        {"seek while repeating", [](OutputStream& s) { s.setRepeat(1); },
         [](OutputStream& s) { s.setPosition(5555); }, 0},
        // A ring that ran ahead into the next pass ends on frames converted across the seam, a
        // whole sound on its own last frames: the same but for the next pass's first frames within
        // the kernel's reach of the end.
        {"repeat off at a loop", [](OutputStream& s) { s.setRepeat(1); },
         [](OutputStream& s) { s.setRepeat(0); }, 1e-3f},
        {"reset", [](OutputStream& s) { s.setPan(0.3f); }, [](OutputStream& s) { s.reset(); }, 0},
    };
    // At the device's rate, and at another one, where both keep the sound converted to the device's.
    // 7,056 frames at 44.1 kHz are 7,680 at 48 kHz, a loop whose passes start on whole frames, which
    // a ring and a cached voice play frame for frame (LoopSeamTest has the other lengths).
    // Stereo, and three channels folded into two, the third one step above the first so that the
    // left side's mean falls half-way between two 16-bit values: a ring and the cache round it alike.
    for (const int rate : {kRate, 44100})
    for (const int channels : {2, 3})
    for (const Script& script : scripts) {
        SCOPED_TRACE(testing::Message() << script.name << ", " << channels << " channels at " << rate << " Hz");
        std::vector<std::int16_t> samples = coretest::sine(channels, rate, 7056, 441, 0.5);
        for (std::size_t i = 2; channels == 3 && i < samples.size(); i += 3)
            samples[i] = std::int16_t(samples[i] + 1);
        const std::vector<std::uint8_t> bytes = coretest::wavBytes(samples, channels, rate);
        std::vector<float> results[2];
        std::int32_t positions[2] = {0, 0}, lengths[2] = {0, 0};
        bool playing[2] = {false, false};
        for (int cached = 0; cached < 2; ++cached) {
            SoundCache::instance().setBudget(cached ? m_budget : 0); // no budget: streamed
            RefPtr<OutputStream> stream = open(bytes);
            EXPECT_EQ(SoundCache::instance().soundsHeld(), std::size_t(cached));
            script.before(*stream);
            stream->play();
            results[cached] = render(3000);
            script.between(*stream);
            const std::vector<float> rest = render(12000);
            results[cached].insert(results[cached].end(), rest.begin(), rest.end());
            positions[cached] = stream->getPosition();
            lengths[cached] = stream->getLength();
            playing[cached] = stream->isPlaying();
            stream.reset();
            render(256); // the mixer lets go of the voice, and the host frees it
            m_device->mixer().collect();
            SoundCache::instance().clearUnused();
        }
        EXPECT_EQ(positions[0], positions[1]);
        EXPECT_EQ(lengths[0], 7056);
        EXPECT_EQ(lengths[1], 7056);
        EXPECT_EQ(playing[0], playing[1]);
        ASSERT_EQ(results[0].size(), results[1].size());
        for (std::size_t i = 0; i < results[0].size(); ++i) {
            if (script.tolerance == 0 || i < 2 * 3000)
                ASSERT_EQ(results[0][i], results[1][i]) << "sample " << i;
            else
                ASSERT_NEAR(results[0][i], results[1][i], script.tolerance) << "sample " << i;
        }
    }
}

TEST_F(SoundCacheTest, ASoundAtAnotherRateIsKeptAtTheDevicesRateAndPlaysAsTheKernelWould) {
    // A 44.1 kHz sound on the 48 kHz device is kept converted, so a voice at pitch 1 copies it. It
    // plays what a voice resampling the sound itself plays, and positions stay the sound's own.
    constexpr int kSoundRate = 44100, kFrames = 10000;
    const std::vector<std::uint8_t> bytes =
        coretest::wavBytes(coretest::sine(2, kSoundRate, kFrames, 1234, 0.5), 2, kSoundRate);
    RefPtr<OutputStream> cached = open(bytes);
    ASSERT_EQ(SoundCache::instance().soundsHeld(), 1u);
    EXPECT_EQ(SoundCache::instance().bytesHeld(),
              SoundCache::bytesFor(adr::RateConverter::convertedFrames(kFrames, kSoundRate, kRate), 2));

    RefPtr<File> file(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())));
    RefPtr<SampleSource> source(adr::openDecoder(file.get(), FF_AUTODETECT));
    ASSERT_TRUE(source);
    std::shared_ptr<adr::PcmData> own = adr::decodeWhole(source.get(), adr::kMaxDecodedFrames);
    ASSERT_TRUE(own);
    ASSERT_EQ(own->sampleRate, kSoundRate);
    RefPtr<OutputStream> live(adr::Stream::open(m_device.get(), own));
    ASSERT_TRUE(live);

    EXPECT_EQ(cached->getLength(), kFrames);
    // The copy's frames, 48000 / 44100 as many, are the live voice's (which steps by the ratio in
    // fixed point, the copy at exact positions: they agree to rounding), each rounded to 16 bits
    // (half a step at most).
    const int copyFrames = int(adr::RateConverter::convertedFrames(kFrames, kSoundRate, kRate));
    EXPECT_NEAR(copyFrames, kFrames * 48000.0 / kSoundRate, 1.0);
    std::vector<float> outputs[2];
    for (int which = 0; which < 2; ++which) {
        OutputStream& s = which ? *cached : *live;
        s.play();
        outputs[which] = render(copyFrames + 512);
        EXPECT_FALSE(s.isPlaying()) << "it ends by itself";
        EXPECT_EQ(s.getPosition(), kFrames);
    }
    for (std::size_t i = 0; i < std::size_t(2 * copyFrames); ++i)
        ASSERT_NEAR(outputs[1][i], outputs[0][i], 0.5f / 32768 + 2e-6f) << "sample " << i;
    // Silence after the copy's end; the live voice rings out over the rest of its block.
    EXPECT_EQ(coretest::peak(coretest::channel(outputs[1], 0, std::size_t(copyFrames))), 0.0f);

    // Positions in the sound's frames: a position set reads back as set, and advances at the
    // sound's rate.
    for (const std::int32_t at : {0, 1, 4410, 7777, 9999}) {
        SCOPED_TRACE(at);
        cached->setPosition(at);
        EXPECT_EQ(cached->getPosition(), at);
        render(256); // the mixer takes the seek; the stream is not playing and stays there
        EXPECT_EQ(cached->getPosition(), at);
    }
    cached->setPosition(1000);
    cached->play();
    render(4800);
    EXPECT_NEAR(cached->getPosition(), 1000 + 4410, 1);
    cached->setRepeat(1);
    render(48000);
    EXPECT_TRUE(cached->isPlaying());
    EXPECT_NEAR(cached->getPosition(), (1000 + 4410 + 44100) % kFrames, 2);
}

TEST_F(SoundCacheTest, KeysTellContentAndFormatApart) {
    const std::vector<std::uint8_t> bytes = toneWav(440, 100);
    const adr::SoundKey key = adr::soundKey(bytes.data(), bytes.size(), 1, kRate);
    EXPECT_EQ(key, adr::soundKey(std::vector<std::uint8_t>(bytes).data(), bytes.size(), 1, kRate));
    EXPECT_FALSE(key == adr::soundKey(bytes.data(), bytes.size() - 1, 1, kRate));
    EXPECT_FALSE(key == adr::soundKey(bytes.data(), bytes.size(), 2, kRate));
    std::vector<std::uint8_t> flipped = bytes;
    flipped.back() ^= 1;
    EXPECT_FALSE(key == adr::soundKey(flipped.data(), flipped.size(), 1, kRate));
}

} // namespace
