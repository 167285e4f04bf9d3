// The decoding workers behind real devices: many streams at once all get fed, streams released
// while a worker decodes them (and their bytes freed at once) are safe, and an idle device does not
// wake the workers.
#include "WorkerPool.h"
#include "Decoders.h"
#include "Device.h"
#include "Generators.h"
#include "Signal.h"
#include "SoundCache.h"
#include "Stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace audiere;
using adr::RefPtr;

namespace {

template <class Done> bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

RefPtr<OutputStream> openBytes(AudioDevice* device, const std::vector<std::uint8_t>& bytes) {
    RefPtr<File> file(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())));
    RefPtr<SampleSource> source(adr::openDecoder(file.get(), FF_AUTODETECT));
    return RefPtr<OutputStream>(source ? adr::Stream::open(device, source.get(), true) : nullptr);
}

TEST(WorkerPool, EveryStreamIsFed) {
    adr::SoundCache::instance().clearUnused();
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    std::vector<std::vector<std::uint8_t>> sounds;
    std::vector<RefPtr<OutputStream>> streams;
    for (int i = 0; i < 48; ++i) {
        // Endless tones go through rings; sounds of their own bytes through the cache.
        if (i % 2 == 0) {
            streams.emplace_back(adr::Stream::open(device.get(), adr::createTone(200 + 10 * i), true));
        } else {
            sounds.push_back(
                coretest::wavBytes(coretest::sine(2, 44100, 44100, 200 + 10 * i, 0.01), 2, 44100));
            streams.push_back(openBytes(device.get(), sounds.back()));
        }
        ASSERT_TRUE(streams.back()) << i;
        streams.back()->setRepeat(1);
        streams.back()->setVolume(0.01f);
        streams.back()->play();
    }
    // Every ring voice moves on well past what its first part held.
    const auto moved = [&](std::int32_t beyond) {
        for (const auto& stream : streams) {
            if (stream->getLength() == 0 && stream->getPosition() <= beyond)
                return false;
        }
        return true;
    };
    EXPECT_TRUE(eventually([&] { return moved(3 * 16384); })) << "a ring voice starved";
    // The cached sounds loop: each comes round, its position going back, at least once.
    for (std::size_t i = 1; i < streams.size(); i += 2) {
        std::int32_t last = streams[i]->getPosition();
        EXPECT_TRUE(eventually([&] {
            const std::int32_t now = streams[i]->getPosition();
            const bool wrapped = now < last;
            last = now;
            return wrapped;
        })) << i;
    }
}

TEST(WorkerPool, StreamsReleasedWhileDecodingAreSafe) {
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    for (int round = 0; round < 40; ++round) {
        // Bytes of their own, freed right after their stream: the workers must be done with them.
        auto bytes = std::make_unique<std::vector<std::uint8_t>>(
            coretest::wavBytes(coretest::sine(2, 44100, 44100 * 4, 300 + round, 0.2), 2, 44100));
        RefPtr<OutputStream> cached = openBytes(device.get(), *bytes);
        RefPtr<OutputStream> streamed(adr::Stream::open(device.get(), adr::createPinkNoise(), true));
        ASSERT_TRUE(cached && streamed);
        cached->play();
        streamed->play();
        if (round % 3 == 1)
            std::this_thread::sleep_for(std::chrono::microseconds(200 * round));
        cached.reset();
        streamed.reset();
        bytes.reset();
    }
}

TEST(WorkerPool, AnIdleDeviceLetsTheWorkersSleep) {
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    {
        RefPtr<OutputStream> stream(adr::Stream::open(device.get(), adr::createTone(440), true));
        stream->play();
        EXPECT_TRUE(eventually([&] { return stream->getPosition() > 4800; }));
    }
    // Nothing plays now: the output keeps rendering silence, and no worker wakes for it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::uint64_t wakes = adr::WorkerPool::wakeCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(adr::WorkerPool::wakeCount(), wakes);
}

} // namespace
