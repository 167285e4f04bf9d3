// A seek that costs a render (a module's, up to its target) is left to the workers: the host's
// setPosition decodes nothing, the position reads back at once, and the frames come from a worker.
#include "DecoderSource.h"
#include "Decoders.h"
#include "Device.h"
#include "ModuleWriter.h"
#include "Stream.h"
#include "WorkerPool.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

using namespace audiere;
using adr::RefPtr;

namespace {

// A decoder over another, counting the decoding done on threads that are not workers.
class WatchedSource final : public adr::DecoderSource {
public:
    explicit WatchedSource(adr::DecoderSource* inner)
        : DecoderSource(inner->file(), 2, 48000), m_inner(inner) {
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

TEST(StreamSeeks, LeaveAModulesRenderToTheWorkers) {
    const dectest::Bytes bytes = dectest::writeS3mSong(60);
    RefPtr<SampleSource> module =
        adr::openDecoder(adr::createMemoryFile(bytes.data(), std::int32_t(bytes.size())), FF_AUTODETECT);
    auto* decoder = dynamic_cast<adr::DecoderSource*>(module.get());
    ASSERT_TRUE(decoder);
    RefPtr<WatchedSource> source(new WatchedSource(decoder));
    source->setRepeat(true); // streams, rather than going to the cache whole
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

    for (const std::int32_t target : {48000 * 400, 48000 * 30, 48000 * 420 + 5}) {
        SCOPED_TRACE(target);
        const int before = source->hostCalls();
        stream->setPosition(target);
        EXPECT_EQ(source->hostCalls(), before) << "the host decoded in setPosition";
        EXPECT_EQ(stream->getPosition(), target);
        ASSERT_TRUE(waitFor([&] { return stream->getPosition() > target; })) << "the frames never came";
        EXPECT_EQ(source->hostCalls(), before);
    }
}

} // namespace
