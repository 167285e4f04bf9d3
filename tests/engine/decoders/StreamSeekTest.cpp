// A seek that costs a decode up to its target (a module's render, MPEG-2 layer III) is left to the
// workers: the host's setPosition decodes nothing, the position reads back at once, and the frames
// come from a worker.
#include "DecoderSource.h"
#include "Decoders.h"
#include "Device.h"
#include "ModuleWriter.h"
#include "OfflineDevice.h"
#include "Stream.h"
#include "TestAudio.h"
#include "WorkerPool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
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
             if (!dectest::haveProgram("lame")) {
                 skip = "lame is not installed";
                 return {};
             }
             dectest::TempDir dir;
             dectest::writeBytes(dir / "in.wav",
                                 dectest::writeSndfile(SF_FORMAT_WAV | SF_FORMAT_PCM_16, 2, 22050,
                                                       dectest::tone(2, 22050, 22050 * 60, 440)));
             if (!dectest::runQuietly("lame --quiet -b 64 " + (dir / "in.wav").string() + " " +
                                      (dir / "out.mp3").string())) {
                 skip = "lame failed";
                 return {};
             }
             return dectest::readBytes(dir / "out.mp3");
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
