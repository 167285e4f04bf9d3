// A seek that costs a decode up to its target (a module's render, MPEG-2 layer III) is left to the
// workers: the host's setPosition decodes nothing, the position reads back at once, the frames come
// from a worker, and the old position plays on until they have come.
#include "DecoderSource.h"
#include "Decoders.h"
#include "Device.h"
#include "ModuleWriter.h"
#include "OfflineDevice.h"
#include "OutputStage.h"
#include "Resampler.h"
#include "Stream.h"
#include "TestAudio.h"
#include "WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <gtest/gtest.h>
#include <sndfile.h>
#include <thread>

using namespace audiere;
using adr::RefPtr;

namespace {

// A decoder over another, counting the decoding done on threads that are not workers.
class WatchedSource final : public adr::DecoderSource {
public:
    WatchedSource(adr::DecoderSource* inner, int channels, int rate)
        : DecoderSource(inner->file(), channels, rate), m_inner(inner) {
        setLength(inner->getLength());
        setSeekable(inner->isSeekable());
    }
    const char* decoderName() const override { return "watched"; }
    bool seekPending() const override { return m_inner->seekPending(); }
    bool continueSeek() override {
        count();
        return m_inner->continueSeek();
    }
    int hostCalls() const { return m_hostCalls.load(); }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        count();
        return m_inner->read(frameCount, out);
    }
    bool seekTo(std::int32_t& position) override {
        m_inner->setPosition(position);
        position = m_inner->getPosition();
        return true;
    }

private:
    void count() {
        if (!adr::WorkerPool::onWorker())
            ++m_hostCalls;
    }
    RefPtr<adr::DecoderSource> m_inner;
    std::atomic<int> m_hostCalls{0};
};

// A decoder over another that counts the frames it decoded, and whose seek work (the decode up to a
// target) waits while the test holds it: a worker is then busy with a seek for as long as the test
// likes, and the test renders meanwhile.
class HeldSource final : public adr::DecoderSource {
public:
    HeldSource(adr::DecoderSource* inner, int channels, int rate)
        : DecoderSource(inner->file(), channels, rate), m_inner(inner) {
        setLength(inner->getLength());
        setSeekable(inner->isSeekable());
    }
    const char* decoderName() const override { return "held"; }
    bool seekPending() const override { return m_inner->seekPending(); }
    bool continueSeek() override {
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return !m_held; });
        }
        return m_inner->continueSeek();
    }
    void hold(bool held) {
        {
            std::lock_guard lock(m_mutex);
            m_held = held;
        }
        m_changed.notify_all();
    }
    std::int64_t decoded() {
        std::lock_guard lock(m_mutex);
        return m_decoded;
    }
    // Waits until count frames were decoded in all; false when they are not within two minutes.
    bool waitForDecoded(std::int64_t count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::minutes(2), [&] { return m_decoded >= count; });
    }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        const std::int32_t got = m_inner->read(frameCount, out);
        {
            std::lock_guard lock(m_mutex);
            m_decoded += got;
        }
        m_changed.notify_all();
        return got;
    }
    bool seekTo(std::int32_t& position) override {
        m_inner->setPosition(position);
        position = m_inner->getPosition();
        return true;
    }

private:
    RefPtr<adr::DecoderSource> m_inner;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    std::int64_t m_decoded = 0;
};

// A device whose streams the engine's workers feed, and whose mix the test renders on its own thread
// a block at a time, when it likes: what an output plays while a worker decodes, without an
// output's timing.
class RenderedDevice final : public adr::Device {
public:
    explicit RenderedDevice(int rate) : Device("rendered", rate, true) {}
    ~RenderedDevice() override { close(); }
    // Appends a block of 16-bit stereo to out.
    void renderBlock(std::vector<std::int16_t>& out) {
        mixer().render(m_block.data(), adr::Mixer::kBlockFrames);
        for (const float x : m_block)
            out.push_back(adr::toPcm16(x));
    }

private:
    std::vector<float> m_block = std::vector<float>(std::size_t(adr::Mixer::kBlockFrames) * 2);
};

// The frames of a continuous decode of source over spans (first frame, frame count) that do not
// overlap, each read in one pass from the start.
std::map<std::int64_t, std::vector<std::int16_t>> continuousDecode(
    SampleSource* source, int channels, std::vector<std::pair<std::int64_t, std::int64_t>> spans) {
    std::sort(spans.begin(), spans.end());
    std::map<std::int64_t, std::vector<std::int16_t>> out;
    std::vector<std::int16_t> skip(4096 * std::size_t(channels));
    std::int64_t at = 0;
    for (const auto& [first, count] : spans) {
        EXPECT_GE(first, at) << "spans overlap";
        for (std::int32_t n = 0; at < first; at += n) {
            n = source->read(std::int32_t(std::min<std::int64_t>(4096, first - at)), skip.data());
            if (n <= 0)
                return out;
        }
        std::vector<std::int16_t>& frames = out[first];
        frames.resize(std::size_t(count * channels));
        at += source->read(std::int32_t(count), frames.data());
    }
    return out;
}

// The longest run of frames of interleaved stereo in which both channels are 0.
std::int64_t longestSilence(const std::int16_t* frames, std::int64_t count) {
    std::int64_t longest = 0, run = 0;
    for (std::int64_t k = 0; k < count; ++k) {
        run = frames[2 * k] == 0 && frames[2 * k + 1] == 0 ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// The first frame at which two runs of interleaved stereo differ (-1: none).
std::int64_t firstDifference(const std::int16_t* a, const std::int16_t* b, std::int64_t count) {
    for (std::int64_t k = 0; k < count * 2; ++k) {
        if (a[k] != b[k])
            return k / 2;
    }
    return -1;
}

struct Row {
    const char* name;
    std::function<dectest::Bytes(std::string& skip)> make;
};

void PrintTo(const Row& row, std::ostream* out) {
    *out << row.name;
}

class StreamSeeks : public ::testing::TestWithParam<Row> {};

// Decoders that reach a seek's target by decoding up to it (see DecoderSource::seekPending).
std::vector<Row> rows() {
    return {
        {"Module", [](std::string&) { return dectest::writeS3mSong(60); }},
        {"Mpeg2Layer3",
         [](std::string& skip) -> dectest::Bytes {
             return dectest::encode("lame --quiet -b 64 {in} {out}",
                                    dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050,
                                                          dectest::tone(2, 22050, 22050 * 60, 440)),
                                    "stream seek tone", skip);
         }},
    };
}

TEST_P(StreamSeeks, LeaveTheDecodeUpToTheTargetToTheWorkers) {
    std::string skip;
    const dectest::Bytes bytes = GetParam().make(skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    RefPtr<SampleSource> inner =
        adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), FF_AUTODETECT);
    auto* decoder = dynamic_cast<adr::DecoderSource*>(inner.get());
    ASSERT_TRUE(decoder);
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_S16;
    decoder->getFormat(channels, rate, format);
    RefPtr<WatchedSource> source(new WatchedSource(decoder, channels, rate));
    source->setRepeat(true); // streams, rather than going to the cache whole
    const std::int32_t length = source->getLength();
    ASSERT_GT(length, rate * 50);
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    RefPtr<OutputStream> stream(adr::Stream::open(device.get(), source.get(), true));
    ASSERT_TRUE(stream);
    stream->play();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    const auto waitFor = [&](auto condition) {
        while (!condition() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(2)); // polls the condition itself
        return condition();
    };

    // Far ahead, back near the start, and ahead again.
    for (const std::int32_t target : {length / 10 * 9, length / 20, length / 10 * 9 + 5}) {
        SCOPED_TRACE(target);
        const int before = source->hostCalls();
        stream->setPosition(target);
        EXPECT_EQ(source->hostCalls(), before) << "the host decoded in setPosition";
        EXPECT_EQ(stream->getPosition(), target);
        ASSERT_TRUE(waitFor([&] { return stream->getPosition() > target; })) << "the frames never came";
        EXPECT_EQ(source->hostCalls(), before);
    }
}

// While a worker decodes up to a seek's target, the old position plays on from the frames the ring
// holds ahead of it; once the new frames are there, the voice crossfades to them. So a far seek is
// never heard as silence longer than the crossfade, and after the crossfade the output is the
// continuous decode, bit for bit. The worker is held in the decode while the test renders, so the
// frames it has not yet given are missing for as long as the test likes.
TEST_P(StreamSeeks, PlayTheOldPositionUntilTheNewFramesHaveCome) {
    std::string skip;
    const dectest::Bytes bytes = GetParam().make(skip);
    if (!skip.empty())
        GTEST_SKIP() << skip;
    const auto open = [&bytes] {
        return RefPtr<SampleSource>(
            adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), FF_AUTODETECT));
    };
    RefPtr<SampleSource> inner = open();
    auto* decoder = dynamic_cast<adr::DecoderSource*>(inner.get());
    ASSERT_TRUE(decoder);
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_S16;
    decoder->getFormat(channels, rate, format);
    ASSERT_EQ(channels, 2);
    RefPtr<HeldSource> source(new HeldSource(decoder, channels, rate));
    source->setRepeat(true); // streams, rather than going to the cache whole
    const std::int64_t length = source->getLength();
    ASSERT_GT(length, rate * 50);

    // The device mixes at the source's rate, so the output at pitch 1 is the source's frames.
    constexpr std::int64_t kBlock = adr::Mixer::kBlockFrames;
    const std::int64_t crossfade = rate / 100;        // the ramp, with room
    const std::int64_t start = 2 * rate / kBlock * kBlock; // where the first seek is made from
    constexpr std::int64_t kHeld = 8 * kBlock;         // well within what the ring keeps ahead
    const std::int64_t window = rate / 2 / kBlock * kBlock;
    // Far ahead (rendered on from where the decode is), then far back (from the start).
    const std::vector<std::int64_t> targets = {length / 10 * 9 + 3, length / 20};
    std::vector<std::pair<std::int64_t, std::int64_t>> spans = {{start, kHeld}};
    for (const std::int64_t target : targets)
        spans.emplace_back(target, window + kHeld); // the new position, then the old one of the next seek
    RefPtr<SampleSource> reference = open();
    const auto expected = continuousDecode(reference.get(), channels, spans);
    const auto continuous = [&](std::int64_t first, std::int64_t count) -> const std::int16_t* {
        auto it = expected.upper_bound(first);
        if (it == expected.begin())
            return nullptr;
        --it;
        const bool inside = first + count <= it->first + std::int64_t(it->second.size()) / 2;
        return inside ? it->second.data() + (first - it->first) * 2 : nullptr;
    };
    for (const auto& [first, count] : spans) {
        const std::int16_t* frames = continuous(first, count);
        ASSERT_TRUE(frames) << "the reference ends before " << first + count;
        ASSERT_LE(longestSilence(frames, count), crossfade) << "the sound is silent for a while after " << first;
    }

    RefPtr<RenderedDevice> device(new RenderedDevice(rate));
    RefPtr<OutputStream> stream(adr::Stream::open(device.get(), source.get(), true));
    ASSERT_TRUE(stream);
    // However the test ends, the worker is let go before the stream is released.
    struct Release {
        HeldSource& source;
        ~Release() { source.hold(false); }
    } release{*source};
    stream->play();
    // The ring's frames are the source's from the last seek's first decoded frame on (the
    // kernel's history before its target). The feeder writes a chunk into the ring before it
    // decodes the next: the frames decoded in all once the ring holds every frame before frame.
    std::int64_t decodedAtSeek = 0, seekFrom = 0;
    const auto inRing = [&](std::int64_t frame) {
        return source->waitForDecoded(decodedAtSeek + frame - seekFrom + adr::kDecodeChunkFrames);
    };
    // Blocks rendered once the ring holds the frames they read (the kernel's look-ahead too), as an
    // output that never runs dry.
    constexpr std::int64_t lookahead = adr::Resampler::kLookahead + 1;
    std::vector<std::int16_t> out;
    for (std::int64_t at = 0; at < start; at += kBlock) {
        ASSERT_TRUE(inRing(at + kBlock + lookahead));
        device->renderBlock(out);
    }

    std::int64_t position = start;
    for (const std::int64_t target : targets) {
        SCOPED_TRACE(target);
        ASSERT_TRUE(inRing(position + kHeld + lookahead));
        source->hold(true);
        stream->setPosition(std::int32_t(target));
        EXPECT_EQ(stream->getPosition(), target);
        decodedAtSeek = source->decoded();
        seekFrom = std::max<std::int64_t>(target - adr::Mixer::kSeekHistory, 0);
        out.clear();
        for (std::int64_t k = 0; k < kHeld; k += kBlock)
            device->renderBlock(out);
        EXPECT_EQ(stream->getPosition(), target) << "the position reads the target until its frames play";
        source->hold(false);
        for (std::int64_t k = 0; k < window; k += kBlock) {
            ASSERT_TRUE(inRing(target + k + kBlock + lookahead));
            device->renderBlock(out);
        }
        EXPECT_EQ(stream->getPosition(), target + window);

        // While the worker decoded, the old position; then the crossfade; then the new position.
        const std::int64_t stopped = firstDifference(out.data(), continuous(position, kHeld), kHeld);
        EXPECT_EQ(stopped, -1) << "the old position stopped " << stopped << " frames after the seek, before "
                               << kHeld << " frames";
        EXPECT_LE(longestSilence(out.data(), kHeld + window), crossfade) << "the seek is heard as a gap";
        const std::int64_t wrong = firstDifference(out.data() + (kHeld + crossfade) * 2,
                                                   continuous(target + crossfade, window - crossfade),
                                                   window - crossfade);
        EXPECT_EQ(wrong, -1) << "the new position differs from the continuous decode from frame +"
                             << crossfade + wrong;
        position = target + window;
    }
}

INSTANTIATE_TEST_SUITE_P(Decoders, StreamSeeks, ::testing::ValuesIn(rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// Through a whole stream, rendered offline (the host does the decoding there, so the result does not
// depend on timing): after a seek anywhere in a song, once the crossfade from the old position is
// over, the output is the song's continuous render, bit for bit.
TEST(StreamSeeks, AModuleStreamPlaysTheContinuousRenderAfterASeek) {
    constexpr int kRate = 48000, kWindow = kRate, kCrossfadeOver = kRate / 100;
    const dectest::Bytes bytes = dectest::writeS3mSong(80);
    const auto open = [&bytes] {
        return RefPtr<SampleSource>(
            adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), FF_AUTODETECT));
    };
    const std::vector<int> targets = {48000 * 45 + 7, 48000 * 300, 48000 * 12 + 999, 48000 * 570 + 3,
                                      48000 * 31};
    // The continuous render over each window.
    std::vector<std::vector<std::int16_t>> expected(targets.size());
    {
        RefPtr<SampleSource> reference = open();
        ASSERT_TRUE(reference);
        std::vector<int> order(targets.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = int(i);
        std::sort(order.begin(), order.end(),
                  [&](int a, int b) { return targets[std::size_t(a)] < targets[std::size_t(b)]; });
        std::vector<std::int16_t> skip(4096 * 2);
        int at = 0;
        for (const int row : order) {
            for (int n = 0; at < targets[std::size_t(row)]; at += n)
                ASSERT_EQ(n = reference->read(std::min(4096, targets[std::size_t(row)] - at), skip.data()),
                          std::min(4096, targets[std::size_t(row)] - at));
            expected[std::size_t(row)].resize(std::size_t(kWindow) * 2);
            ASSERT_EQ(reference->read(kWindow, expected[std::size_t(row)].data()), kWindow);
            ASSERT_GT(*std::max_element(expected[std::size_t(row)].begin(), expected[std::size_t(row)].end()),
                      2000)
                << "the song is playing there";
            at += kWindow;
        }
    }

    RefPtr<adr::OfflineDevice> device(adr::OfflineDevice::create(kRate));
    RefPtr<SampleSource> source = open();
    source->setRepeat(true); // streams, rather than going to the cache whole
    RefPtr<OutputStream> stream(adr::Stream::open(device.get(), source.get(), true));
    ASSERT_TRUE(stream);
    stream->play();
    std::vector<std::int16_t> out(std::size_t(kWindow) * 2);
    device->render(out.data(), 4800);
    std::string wrong;
    for (std::size_t row = 0; row < targets.size(); ++row) {
        stream->setPosition(targets[row]);
        device->render(out.data(), kWindow);
        int first = -1, worst = 0;
        for (std::size_t k = std::size_t(kCrossfadeOver) * 2; k < out.size(); ++k) {
            const int d = std::abs(out[k] - expected[row][k]);
            if (d > 0 && first < 0)
                first = int(k / 2);
            worst = std::max(worst, d);
        }
        if (first >= 0) {
            wrong.append(" ")
                .append(std::to_string(targets[row]))
                .append(" (from +")
                .append(std::to_string(first));
            wrong.append(", by up to ").append(std::to_string(worst)).append(")");
        }
    }
    EXPECT_TRUE(wrong.empty()) << "seeks whose output differs from the continuous render, at frames" << wrong;
}

} // namespace
