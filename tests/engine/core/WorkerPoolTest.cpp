// The decoding workers behind real devices: many streams at once all get fed, streams released
// while a worker decodes them (and their bytes freed at once) are safe, and an idle device does not
// wake the workers. Tasks the output needs run before the slices of long jobs; a burst of opens
// beyond the cache's budget is kept while it plays and no longer; a sound dropped half decoded is
// not kept half.
#include "WorkerPool.h"
#include "Decoders.h"
#include "Device.h"
#include "Generators.h"
#include "OfflineDevice.h"
#include "Signal.h"
#include "SoundCache.h"
#include "SoundResolver.h"
#include "Stream.h"

#include "tests/common/Portable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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

RefPtr<OutputStream> openBytes(AudioDevice* device, const std::vector<std::uint8_t>& bytes,
                               bool* streamedThroughARing = nullptr) {
    RefPtr<File> file(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())));
    RefPtr<SampleSource> source(adr::openDecoder(file.get(), FF_AUTODETECT));
    RefPtr<OutputStream> stream(source ? adr::Stream::open(device, source.get(), true) : nullptr);
    if (streamedThroughARing)
        *streamedThroughARing = stream && adr::sourceInUse(source.get()); // a ring's worker reads it
    return stream;
}

// A task that records its name in a shared log when it runs, after waiting for a gate if it has one.
class Recorder final : public adr::WorkerPool::Task {
public:
    Recorder(int name, std::vector<int>& log, std::mutex& mutex, std::atomic<bool>* gate = nullptr,
             std::atomic<int>* started = nullptr)
        : m_name(name), m_log(log), m_mutex(mutex), m_gate(gate), m_started(started) {}
    void run() override {
        if (m_started)
            m_started->fetch_add(1);
        while (m_gate && !m_gate->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard lock(m_mutex);
        m_log.push_back(m_name);
    }

private:
    int m_name;
    std::vector<int>& m_log;
    std::mutex& m_mutex;
    std::atomic<bool>* m_gate;
    std::atomic<int>* m_started;
};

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
                coretest::wavBytes(coretest::sine(2, 44100, 4410, 200 + 10 * i, 0.01), 2, 44100));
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
    // The cached sounds (a tenth of a second each) loop: every one comes round, its position going
    // back, at least once, all watched together.
    std::vector<std::int32_t> last(streams.size());
    std::vector<bool> wrapped(streams.size());
    for (std::size_t i = 1; i < streams.size(); i += 2)
        last[i] = streams[i]->getPosition();
    EXPECT_TRUE(eventually([&] {
        bool all = true;
        for (std::size_t i = 1; i < streams.size(); i += 2) {
            const std::int32_t now = streams[i]->getPosition();
            wrapped[i] = wrapped[i] || now < last[i];
            last[i] = now;
            all = all && wrapped[i];
        }
        return all;
    })) << "a cached sound never came round";
}

TEST(WorkerPool, DevicesOpenAndCloseOnTwoThreadsAtOnce) {
    // Each thread's device is at times the only one, at times the second: the last device joining
    // the workers while the next one starts them. Hung, the rounds never end (the hang guard then
    // fails the test and ends the program, since the hung threads cannot be joined).
    constexpr int kRounds = 1000;
    std::atomic<int> finished{0};
    std::vector<std::thread> hosts;
    for (int t = 0; t < 2; ++t) {
        hosts.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                RefPtr<AudioDevice> device(adr::openDevice("null", ""));
                if (!device)
                    ADD_FAILURE() << "round " << round;
            }
            finished.fetch_add(1);
        });
    }
    if (!eventually([&] { return finished.load() == 2; })) {
        ADD_FAILURE() << "devices opened and closed on two threads hang";
        std::_Exit(1);
    }
    for (auto& host : hosts)
        host.join();
    // And the workers still feed a device's streams afterwards.
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    RefPtr<OutputStream> stream(adr::Stream::open(device.get(), adr::createTone(440), true));
    ASSERT_TRUE(stream);
    stream->setVolume(0.01f);
    stream->play();
    EXPECT_TRUE(eventually([&] { return stream->getPosition() > 3 * 16384; }));
}

TEST(WorkerPool, SeeksWhileAWorkerDecodesAreSafe) {
    // A sound streamed through a ring (the cache off), sought again and again on the host's thread
    // while the workers decode it ahead: the two never use the decoder at once (ThreadSanitizer
    // tells), and every seek reads back as set (give or take what the output mixed since).
    adr::SoundCache& cache = adr::SoundCache::instance();
    struct Restore {
        adr::SoundCache& cache;
        std::size_t budget;
        ~Restore() { cache.setBudget(budget); }
    } restore{cache, cache.budget()};
    cache.setBudget(0);
    RefPtr<AudioDevice> device(adr::openDevice("null", "rate=44100"));
    ASSERT_TRUE(device);
    const std::vector<std::uint8_t> bytes =
        coretest::wavBytes(coretest::sine(2, 44100, 44100 * 20, 440, 0.01), 2, 44100);
    bool ring = false;
    RefPtr<OutputStream> stream = openBytes(device.get(), bytes, &ring);
    ASSERT_TRUE(stream);
    EXPECT_TRUE(ring);
    stream->setRepeat(1);
    stream->play();
    const std::uint64_t wakes = adr::WorkerPool::wakeCount();
    std::uint32_t next = 1;
    for (int seek = 0; seek < 4000 || adr::WorkerPool::wakeCount() < wakes + 50; ++seek) {
        next = next * 1664525u + 1013904223u;
        const std::int32_t target = std::int32_t(next % (44100 * 19));
        stream->setPosition(target);
        // The output may mix a period or two between the seek and the look.
        const std::int32_t now = stream->getPosition();
        ASSERT_GE(now, target);
        ASSERT_LT(now, target + 44100 / 4);
        if (seek > 1000000)
            break;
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

// Every worker busy until the end of the scope: what is scheduled meanwhile waits.
class HeldWorkers {
public:
    HeldWorkers() {
        for (int i = 0; i < adr::WorkerPool::threadCount(); ++i) {
            m_gates.push_back(std::make_shared<Recorder>(-1, m_log, m_mutex, &m_open, &m_started));
            adr::WorkerPool::schedule(m_gates.back());
        }
        m_held = eventually([&] { return m_started.load() == adr::WorkerPool::threadCount(); });
    }
    ~HeldWorkers() {
        m_open = true;
        eventually([&] { // the gates use this object until they are through
            std::lock_guard lock(m_mutex);
            return m_log.size() == m_gates.size();
        });
    }
    bool held() const { return m_held; }

private:
    std::mutex m_mutex;
    std::vector<int> m_log;
    std::atomic<bool> m_open{false};
    std::atomic<int> m_started{0};
    bool m_held = false;
    std::vector<std::shared_ptr<adr::WorkerPool::Task>> m_gates;
};

TEST(WorkerPool, ASoundWhoseStreamGoesMidwayIsDecodedWholeAfterItsBytesAreGone) {
    adr::SoundCache& cache = adr::SoundCache::instance();
    cache.clearUnused();
    // Long enough, and converted, to take many slices: the stream goes while its sound decodes,
    // and its bytes are overwritten at once. The decoding goes on all the same, to the sound's true
    // end.
    const int frames = 44100 * 30;
    const std::vector<std::uint8_t> pristine =
        coretest::wavBytes(coretest::sine(2, 44100, frames, 441, 0.5), 2, 44100);
    RefPtr<AudioDevice> device(adr::openDevice("null", "rate=48000"));
    ASSERT_TRUE(device);
    std::vector<std::uint8_t> bytes = pristine;
    RefPtr<OutputStream> first = openBytes(device.get(), bytes);
    ASSERT_TRUE(first);
    first->setVolume(0.01f);
    first->play();
    ASSERT_TRUE(eventually([&] { return first->getPosition() > 0; })) << "the first slice never came";
    {
        HeldWorkers busy; // ahead of the sound's next slices, which wait meanwhile
        ASSERT_TRUE(busy.held());
        first.reset();
        std::fill(bytes.begin(), bytes.end(), std::uint8_t(0));
    }
    // Another stream of the same bytes plays the same sound to its end.
    RefPtr<OutputStream> second = openBytes(device.get(), pristine);
    ASSERT_TRUE(second);
    EXPECT_EQ(cache.soundsHeld(), 1u);
    second->setVolume(0.01f);
    second->setPosition(frames - 4410);
    second->play();
    ASSERT_TRUE(eventually([&] { return !second->isPlaying(); })) << "the voice never reached the end";
    // Decoded whole by now: its last frames are the tone's, not the overwritten bytes' silence.
    RefPtr<adr::OfflineDevice> offline(adr::OfflineDevice::create(48000));
    RefPtr<OutputStream> third = openBytes(offline.get(), pristine);
    ASSERT_TRUE(third);
    EXPECT_EQ(cache.soundsHeld(), 1u);
    third->setPan(-1);
    third->setPosition(frames - 4410);
    third->play();
    std::vector<float> out(2 * 4410);
    offline->render(out.data(), 4410);
    EXPECT_NEAR(coretest::peak(coretest::channel(out, 0, 0, 4000)), 0.5f, 0.01f);
}

TEST(WorkerPool, TasksTheOutputNeedsRunBeforeTheRestOfLongJobs) {
    RefPtr<AudioDevice> device(adr::openDevice("null", "")); // the workers run while it is open
    ASSERT_TRUE(device);
    std::mutex mutex;
    std::vector<int> log;
    // Every worker but one held at a gate, then the last one too: what is queued meanwhile runs on
    // that one worker, in the order the pool hands it out.
    const int workers = adr::WorkerPool::threadCount();
    std::atomic<bool> others{false}, last{false};
    std::atomic<int> started{0};
    std::vector<std::shared_ptr<adr::WorkerPool::Task>> gates;
    for (int i = 0; i < workers; ++i) {
        gates.push_back(std::make_shared<Recorder>(-1, log, mutex, i == 0 ? &last : &others, &started));
        adr::WorkerPool::schedule(gates.back());
    }
    ASSERT_TRUE(eventually([&] { return started.load() == workers; }));
    std::vector<std::shared_ptr<adr::WorkerPool::Task>> tasks;
    for (int i = 0; i < 8; ++i) {
        // Even names: slices of long jobs, queued first; odd names: what the output needs.
        tasks.push_back(std::make_shared<Recorder>(i, log, mutex));
        if (i % 2 == 0)
            adr::WorkerPool::scheduleLater(tasks.back());
        else
            adr::WorkerPool::schedule(tasks.back());
    }
    last = true;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return log.size() == 9;
    }));
    others = true;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(mutex);
        return log.size() == std::size_t(8 + workers);
    }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(std::vector<int>(log.begin(), log.begin() + 9), (std::vector<int>{-1, 1, 3, 5, 7, 0, 2, 4, 6}));
}

TEST(WorkerPool, ABurstOfOpensBeyondTheBudgetIsKeptWhilePlayedAndNoLonger) {
    adr::SoundCache& cache = adr::SoundCache::instance();
    const std::size_t budget = cache.budget();
    cache.clearUnused();
    std::vector<std::vector<std::uint8_t>> sounds;
    for (int i = 0; i < 12; ++i)
        sounds.push_back(coretest::wavBytes(coretest::sine(2, 44100, 44100, 200 + 25 * i, 0.01), 2, 44100));
    // The room one of these sounds takes on its way in, and what it holds once decoded.
    const std::size_t one = adr::SoundCache::bytesFor(adr::SoundResolver::roomFor(44100, 44100, 44100), 2);
    const std::size_t kept = adr::SoundCache::bytesFor(44100, 2);
    ASSERT_GT(one, kept);
    ASSERT_EQ(cache.soundsHeld(), 0u);
    RefPtr<AudioDevice> device(adr::openDevice("null", "rate=44100"));
    ASSERT_TRUE(device);
    cache.setBudget(3 * kept + kept / 2);
    // Opened while no worker has looked up any of them yet: only three fit the budget, and every one
    // is decoded once into the cache all the same, none through a ring, and kept while it plays.
    std::vector<RefPtr<OutputStream>> streams;
    int rings = 0;
    {
        HeldWorkers busy;
        ASSERT_TRUE(busy.held());
        for (const auto& bytes : sounds) {
            bool ring = false;
            streams.push_back(openBytes(device.get(), bytes, &ring));
            ASSERT_TRUE(streams.back());
            streams.back()->setVolume(0.01f);
            streams.back()->setRepeat(1);
            streams.back()->play();
            rings += ring ? 1 : 0;
        }
    }
    EXPECT_EQ(rings, 0);
    ASSERT_TRUE(eventually([&] { return cache.soundsHeld() == sounds.size(); }));
    EXPECT_TRUE(eventually([&] { return cache.bytesHeld() == sounds.size() * kept; })) << cache.bytesHeld();
    // And every one of them plays, round its loop.
    EXPECT_TRUE(eventually([&] {
        for (const auto& stream : streams) {
            if (stream->getPosition() < 4800)
                return false;
        }
        return true;
    }));
    // Released, they go until the cache is within its budget (each once its voice is freed, which
    // the host does when the mixer has let go of it).
    streams.clear();
    adr::Mixer& mixer = dynamic_cast<adr::Device*>(device.get())->mixer();
    EXPECT_TRUE(eventually([&] {
        mixer.collect();
        return cache.bytesHeld() <= cache.budget();
    }));
    EXPECT_EQ(cache.soundsHeld(), 3u);
    streams.clear();
    cache.setBudget(budget);

    // Many opens of a new sound, whose rooms together pass the limit of a single sound (each is
    // judged alone): all of them share one cached copy.
    const std::vector<std::uint8_t> many =
        coretest::wavBytes(coretest::sine(2, 44100, 44100, 170, 0.01), 2, 44100);
    const int opens = int(adr::SoundCache::kSoundLimit / one) + 4;
    const std::size_t before = cache.soundsHeld();
    {
        HeldWorkers busy;
        ASSERT_TRUE(busy.held());
        for (int i = 0; i < opens; ++i) {
            bool ring = false;
            streams.push_back(openBytes(device.get(), many, &ring));
            ASSERT_TRUE(streams.back());
            EXPECT_FALSE(ring) << i;
        }
    }
    EXPECT_TRUE(eventually([&] { return cache.soundsHeld() == before + 1; }));
    streams.clear();
    cache.clearUnused();
}

TEST(WorkerPool, ASoundDroppedHalfDecodedIsNotKeptHalf) {
    adr::SoundCache::instance().clearUnused();
    // Long enough that its decoding takes many slices; the device closes right after it opens, so
    // the pool stops with the rest of the sound still queued.
    const int frames = 44100 * 30;
    const std::vector<std::uint8_t> bytes =
        coretest::wavBytes(coretest::sine(1, 44100, frames, 330, 0.2), 1, 44100);
    for (int round = 0; round < 3; ++round) {
        RefPtr<AudioDevice> device(adr::openDevice("null", ""));
        ASSERT_TRUE(device);
        RefPtr<OutputStream> stream = openBytes(device.get(), bytes);
        ASSERT_TRUE(stream);
        stream->play();
        if (round > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(round));
    }
    // A new device and the same bytes: the sound plays to its very end, where a sound kept half
    // made would hold the voice at its frontier for ever.
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    RefPtr<OutputStream> stream = openBytes(device.get(), bytes);
    ASSERT_TRUE(stream);
    EXPECT_EQ(stream->getLength(), frames);
    stream->setVolume(0.01f);
    stream->setPosition(frames - 4410);
    stream->play();
    EXPECT_TRUE(eventually([&] { return !stream->isPlaying(); })) << "the voice never reached the end";
    EXPECT_EQ(stream->getPosition(), frames);
}

// An endless quiet source that tells on which thread it was destroyed and whether it was read after
// its stream was released.
class WatchedSource final : public adr::RefImpl<SampleSource> {
public:
    WatchedSource(std::atomic<bool>& released, std::atomic<bool>& readAfter, std::thread::id& destroyedOn,
                  std::atomic<bool>& destroyed)
        : m_released(released), m_readAfter(readAfter), m_destroyedOn(destroyedOn), m_destroyed(destroyed) {}
    ~WatchedSource() override {
        m_destroyedOn = std::this_thread::get_id();
        m_destroyed = true;
    }
    void ADR_CALL getFormat(std::int32_t& channels, std::int32_t& rate, SampleFormat& format) override {
        channels = 1;
        rate = 44100;
        format = SF_S16;
    }
    std::int32_t ADR_CALL read(std::int32_t frames, void* buffer) override {
        if (m_released)
            m_readAfter = true;
        std::memset(buffer, 0, std::size_t(frames) * 2);
        return frames;
    }
    void ADR_CALL reset() override {}
    bool ADR_CALL isSeekable() override { return false; }
    std::int32_t ADR_CALL getLength() override { return 0; }
    void ADR_CALL setPosition(std::int32_t) override {}
    std::int32_t ADR_CALL getPosition() override { return 0; }
    bool ADR_CALL getRepeat() override { return false; }
    void ADR_CALL setRepeat(AdrBool) override {}

private:
    std::atomic<bool>& m_released;
    std::atomic<bool>& m_readAfter;
    std::thread::id& m_destroyedOn;
    std::atomic<bool>& m_destroyed;
};

TEST(WorkerPool, AReleasedRingStreamIsTakenApartByAWorker) {
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    for (int round = 0; round < 8; ++round) {
        std::atomic<bool> released{false}, readAfter{false}, destroyed{false};
        std::thread::id destroyedOn;
        RefPtr<OutputStream> stream(
            adr::Stream::open(device.get(), new WatchedSource(released, readAfter, destroyedOn, destroyed), true));
        ASSERT_TRUE(stream);
        stream->play();
        if (round % 2 == 1)
            std::this_thread::sleep_for(std::chrono::milliseconds(round));
        stream.reset(); // the last reference: the stream goes here
        released = true;
        ASSERT_TRUE(eventually([&] { return destroyed.load(); }));
        EXPECT_NE(destroyedOn, std::this_thread::get_id()) << round;
        EXPECT_FALSE(readAfter) << round;
    }
}

#if defined(_WIN32)
TEST(WorkerPool, ASoundOnceDecodedKeepsNoCopyOfItsBytes) {
    SKIP_ON_WINDOWS("the heap in use is counted by glibc's mallinfo2, which the Windows C runtime has no match for");
}
#else
// The heap in use, every arena and block mapped on its own.
std::size_t heapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

TEST(WorkerPool, ASoundOnceDecodedKeepsNoCopyOfItsBytes) {
    adr::SoundCache& cache = adr::SoundCache::instance();
    cache.clearUnused();
    RefPtr<AudioDevice> device(adr::openDevice("null", "rate=44100"));
    ASSERT_TRUE(device);
    // Ten seconds of stereo: the worker's copy of the bytes is 1.8 MB, far above what else a
    // stream keeps, and it is let go of once the sound is decoded, while the stream lives on.
    const std::vector<std::uint8_t> bytes =
        coretest::wavBytes(coretest::sine(2, 44100, 441000, 440, 0.01), 2, 44100);
    const std::size_t before = heapInUse();
    RefPtr<OutputStream> stream = openBytes(device.get(), bytes);
    ASSERT_TRUE(stream);
    ASSERT_TRUE(eventually([&] { return cache.bytesHeld() > 0; }));
    const std::size_t held = cache.bytesHeld(); // the decoded sound itself
    EXPECT_TRUE(eventually([&] { return heapInUse() < before + held + bytes.size() / 4; }))
        << "the stream still holds a copy of its bytes: " << (heapInUse() - before) << " bytes for a sound of "
        << held;
}
#endif

TEST(WorkerPool, WithNoDeviceOpenTheCacheHoldsNothing) {
    adr::SoundCache& cache = adr::SoundCache::instance();
    std::vector<std::vector<std::uint8_t>> sounds;
    for (int i = 0; i < 8; ++i)
        sounds.push_back(coretest::wavBytes(coretest::sine(2, 44100, 11025, 300 + 40 * i, 0.01), 2, 44100));
    for (const char* name : {"null", "null,null"}) {
        SCOPED_TRACE(name);
        RefPtr<AudioDevice> device(adr::openDevice("null", ""));
        RefPtr<AudioDevice> second(std::strchr(name, ',') ? adr::openDevice("null", "rate=44100") : nullptr);
        ASSERT_TRUE(device);
        std::vector<RefPtr<OutputStream>> streams;
        for (const auto& bytes : sounds) {
            streams.push_back(openBytes(device.get(), bytes));
            ASSERT_TRUE(streams.back());
        }
        ASSERT_TRUE(eventually([&] { return cache.soundsHeld() == sounds.size(); }));
        streams.clear();
        // Released, the sounds stay for the next plays while a device is open; with the last
        // device gone, nothing is held.
        device.reset();
        if (second) {
            EXPECT_EQ(cache.soundsHeld(), sounds.size());
            second.reset();
        }
        EXPECT_EQ(cache.soundsHeld(), 0u);
        EXPECT_EQ(cache.bytesHeld(), 0u);
    }
}

TEST(WorkerPool, WithNothingToDecodeTheWorkersSleep) {
    adr::SoundCache::instance().clearUnused();
    RefPtr<AudioDevice> device(adr::openDevice("null", "rate=44100"));
    ASSERT_TRUE(device);
    // A cached sound looping silently: the output's clock, which needs no worker once it is
    // decoded.
    const std::vector<std::uint8_t> clockBytes =
        coretest::wavBytes(coretest::sine(1, 44100, 4410, 440, 0.01), 1, 44100);
    RefPtr<OutputStream> clock = openBytes(device.get(), clockBytes);
    ASSERT_TRUE(clock);
    clock->setVolume(0);
    clock->setRepeat(1);
    clock->play();
    // A ring stream played a while and released: a worker takes it apart.
    std::atomic<bool> released{false}, readAfter{false}, destroyed{false};
    std::thread::id destroyedOn;
    {
        RefPtr<OutputStream> stream(
            adr::Stream::open(device.get(), new WatchedSource(released, readAfter, destroyedOn, destroyed), true));
        ASSERT_TRUE(stream);
        stream->play();
        EXPECT_TRUE(eventually([&] { return stream->getPosition() > 4800; }));
    }
    released = true;
    ASSERT_TRUE(eventually([&] { return destroyed.load() && adr::SoundCache::instance().soundsHeld() == 1; }));
    // Output periods counted on the clock (which comes round every 4,410 frames).
    const auto periods = [&](int count) {
        std::int32_t last = clock->getPosition();
        int rounds = 0;
        return eventually([&] {
            const std::int32_t now = clock->getPosition();
            if (now != last)
                ++rounds;
            last = now;
            return rounds >= count;
        });
    };
    ASSERT_TRUE(periods(2)); // a wake already under way when the stream went is counted before
    const std::uint64_t wakes = adr::WorkerPool::wakeCount();
    ASSERT_TRUE(periods(10));
    EXPECT_EQ(adr::WorkerPool::wakeCount(), wakes) << "workers woke with nothing to decode";
}

} // namespace
