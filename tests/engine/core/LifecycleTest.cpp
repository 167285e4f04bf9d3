// Devices and streams created and destroyed while they play: every thread is joined when the last
// reference to its device goes, and releasing a stream that the mixer is playing is safe.
#include "Device.h"
#include "Generators.h"
#include "SampleBuffer.h"
#include "Signal.h"
#include "Stream.h"
#include "ThreadCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace audiere;
using adr::RefPtr;

namespace {

// Polls until done() or a generous hang guard runs out.
template <class Done> bool eventually(Done done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // done() is tested before the clock, so a condition that already holds succeeds without
    // waiting.
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

std::string scratchPath(const char* name) {
    // The process id keeps test programs that run at the same time from sharing a file.
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(getpid()) + ".wav"))
        .string();
}

RefPtr<SampleBuffer> toneBuffer(int frames) {
    const auto samples = coretest::sine(1, 48000, frames, 440, 0.5);
    return RefPtr<SampleBuffer>(adr::createSampleBuffer(samples.data(), frames, 1, 48000, SF_S16));
}

TEST(Lifecycle, DevicesJoinEveryThreadWhenReleasedWhilePlaying) {
    const std::string path = scratchPath("lifecycle");
    const int baseline = threadCount();
    // Three set-ups: the null device, then the file device paced in real time and running flat
    // out. Empty parameters stand for the null device.
    for (const std::string& parameters :
         std::vector<std::string>{"", "path=" + path + ",realtime=1", "path=" + path + ",realtime=0"}) {
        SCOPED_TRACE(parameters);
        const char* name = parameters.empty() ? "null" : "file";
        for (int round = 0; round < 3; ++round) {
            RefPtr<AudioDevice> device(adr::openDevice(name, parameters.c_str()));
            ASSERT_TRUE(device);
            EXPECT_STREQ(device->getName(), name);
            RefPtr<OutputStream> streamed(adr::Stream::open(device.get(), adr::createTone(440), true));
            // The temporary buffer goes at the end of this statement, and the stream plays on
            // without it. Together with the tone above, both ways of opening a stream, streamed
            // and decoded whole, are running at release.
            RefPtr<OutputStream> decoded(
                adr::Stream::open(device.get(), toneBuffer(48000)->openStream(), false));
            ASSERT_TRUE(streamed && decoded);
            streamed->setRepeat(1);
            streamed->play();
            decoded->play();
            // A position above zero proves that the mixer has begun, so the releases below meet a
            // running device. With realtime=0 the one-second sound may already be over, but its
            // position then stays at the end and the condition still holds.
            EXPECT_TRUE(eventually([&] { return decoded->getPosition() > 0; }));
            streamed.reset(); // released while the mixer plays it
            decoded.reset();
            // The streams hold the device too, so it is gone, and the file complete, only after
            // all three resets.
            device.reset();
            if (!parameters.empty()) {
                std::vector<float> stereo;
                int rate = 0;
                EXPECT_TRUE(coretest::readWav(path, stereo, rate)) << "complete once the device is gone";
                EXPECT_EQ(rate, 48000);
                // The threshold is far below the tone's 0.5 and only tells sound from silence.
                EXPECT_GT(coretest::peak(stereo), 0.1f) << stereo.size() << " samples";
            }
        }
        // Counted after three rounds, so a thread left behind in each would add up.
        EXPECT_EQ(settledThreadCount(baseline), baseline);
    }
    std::filesystem::remove(path);
}

TEST(Lifecycle, AStreamKeepsItsDeviceAlive) {
    const int baseline = threadCount();
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    RefPtr<OutputStream> stream(adr::Stream::open(device.get(), adr::createTone(440), true));
    ASSERT_TRUE(stream);
    stream->play();
    device.reset();
    // Read after the device reference is dropped, so the progress measured next can only come from
    // a device that the stream alone keeps alive.
    const std::int32_t start = stream->getPosition();
    EXPECT_TRUE(eventually([&] { return stream->getPosition() > start + 4410; })) << "still mixed";
    EXPECT_GT(threadCount(), baseline);
    stream.reset();
    EXPECT_EQ(settledThreadCount(baseline), baseline);
}

TEST(Lifecycle, SoundsEndByThemselvesOnTheNullDevice) {
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    for (bool streaming : {true, false}) {
        RefPtr<OutputStream> stream(
            adr::Stream::open(device.get(), toneBuffer(4800)->openStream(), streaming));
        ASSERT_TRUE(stream);
        stream->play();
        EXPECT_TRUE(eventually([&] { return !stream->isPlaying(); })) << streaming;
        // 4800 frames at 48 kHz last a tenth of a second. The position rests at the end rather
        // than going back to zero.
        EXPECT_EQ(stream->getPosition(), 4800);
    }
}

TEST(Lifecycle, HostThreadsOpenPlayAndReleaseStreamsTogether) {
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    RefPtr<SampleBuffer> buffer = toneBuffer(2400);
    std::vector<std::thread> hosts;
    for (int t = 0; t < 4; ++t) {
        hosts.emplace_back([&, t] {
            for (int i = 0; i < 25; ++i) {
                // Adding t makes neighbouring threads use opposite modes in the same round, so
                // streamed and decoded sounds are opened side by side from the one shared buffer.
                RefPtr<OutputStream> stream(
                    adr::Stream::open(device.get(), buffer->openStream(), (i + t) % 2 == 0));
                // A failed assertion returns from this lambda only: it ends this thread's rounds
                // while the others carry on.
                ASSERT_TRUE(stream);
                // The pitch runs from 0.5 in the first round to 1.7 in the last.
                stream->setPitchShift(0.5f + 0.05f * float(i));
                stream->setPan(-0.5f);
                stream->play();
                // A wait of 0, 1 or 2 ms moves the calls below to different points of the mixer's
                // work, well within the 50 ms that the sound lasts at normal pitch.
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
                stream->setVolume(0.3f);
                stream->reset();
                // Rounds 0, 4, 8 and so on stop the stream first; the others release it without a
                // stop.
                if (i % 4 == 0)
                    stream->stop();
            }
        });
    }
    // The threads use device and buffer by reference, so all must be joined before those go out of
    // scope.
    for (auto& host : hosts)
        host.join();
}

TEST(Devices, ParametersAndNames) {
    // Entries are split at commas and spaces around key and value are dropped. "flag" has no
    // equals sign and gets an empty value; the empty entry and "=v" have no key and are left out,
    // which leaves three.
    const adr::DeviceParameters p = adr::parseDeviceParameters(" path = /tmp/x.wav ,realtime=0,flag,,=v");
    EXPECT_EQ(p.at("path"), "/tmp/x.wav");
    EXPECT_EQ(p.at("realtime"), "0");
    EXPECT_EQ(p.at("flag"), "");
    EXPECT_EQ(p.size(), 3u);
    EXPECT_EQ(adr::openDevice("no such device", ""), nullptr);
    EXPECT_EQ(adr::openDevice("file", ""), nullptr) << "a file device needs a path";
    EXPECT_EQ(adr::openDevice("file", "path=/nonexistent-folder/x.wav"), nullptr);
    EXPECT_EQ(adr::openDevice("sdl", "driver=dummy"), nullptr) << "SDL's dummy output is not a real one";
}

} // namespace
