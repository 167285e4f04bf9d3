// Devices and streams created and destroyed while they play: every thread is joined when the last
// reference to its device goes, and releasing a stream that the mixer is playing is safe.
#include "Device.h"
#include "Generators.h"
#include "SampleBuffer.h"
#include "Signal.h"
#include "Stream.h"
#include "ThreadCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>
#if defined(__linux__)
#include <signal.h>
#include <time.h>
#endif

using namespace audiere;
using adr::RefPtr;

namespace {

// Polls until done() or a generous hang guard runs out.
template <class Done> bool eventually(Done done) {
    // The steady clock keeps the limit independent of changes to the system time. The condition is
    // tested before the clock, so a result that comes true during the last sleep still counts as
    // success, even just past the limit.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// The process id in the name keeps test processes running side by side from writing to the same
// file.
std::string scratchPath(const char* name) {
    return (std::filesystem::temp_directory_path() /
            (std::string(name) + "-" + std::to_string(getpid()) + ".wav"))
        .string();
}

// Mono, 16-bit, at 48000 Hz, so the frame count sets the length: 4800 frames last 0.1 s and 48000
// last one second.
RefPtr<SampleBuffer> toneBuffer(int frames) {
    const auto samples = coretest::sine(1, 48000, frames, 440, 0.5);
    return RefPtr<SampleBuffer>(adr::createSampleBuffer(samples.data(), frames, 1, 48000, SF_S16));
}

TEST(Lifecycle, DevicesJoinEveryThreadWhenReleasedWhilePlaying) {
    const std::string path = scratchPath("lifecycle");
    // Counted before a device is opened, so whatever exceeds it later was started by the devices
    // under test.
    const int baseline = threadCount();
    for (const std::string& parameters :
         std::vector<std::string>{"", "path=" + path + ",realtime=1", "path=" + path + ",realtime=0"}) {
        SCOPED_TRACE(parameters);
        const char* name = parameters.empty() ? "null" : "file";
        for (int round = 0; round < 3; ++round) {
            RefPtr<AudioDevice> device(adr::openDevice(name, parameters.c_str()));
            ASSERT_TRUE(device);
            EXPECT_STREQ(device->getName(), name);
            // The last argument chooses streaming: one stream of each kind plays, so both are
            // released in mid-play.
            RefPtr<OutputStream> streamed(adr::Stream::open(device.get(), adr::createTone(440), true));
            RefPtr<OutputStream> decoded(
                adr::Stream::open(device.get(), toneBuffer(48000)->openStream(), false));
            ASSERT_TRUE(streamed && decoded);
            streamed->setRepeat(1);
            streamed->play();
            decoded->play();
            // Progress shows that the mixer has taken up the decoded stream. Without this wait the
            // releases below could come before it was ever mixed.
            EXPECT_TRUE(eventually([&] { return decoded->getPosition() > 0; }));
            streamed.reset(); // released while the mixer plays it
            decoded.reset();
            // A stream keeps its device alive, so the device ends here only because both streams
            // went first. The file is read after this point for the same reason.
            device.reset();
            if (!parameters.empty()) {
                std::vector<float> stereo;
                int rate = 0;
                EXPECT_TRUE(coretest::readWav(path, stereo, rate)) << "complete once the device is gone";
                EXPECT_EQ(rate, 48000);
                EXPECT_GT(coretest::peak(stereo), 0.1f) << stereo.size() << " samples";
            }
        }
        // Checked after three rounds: a single thread left behind by each would show as three
        // above the baseline.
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
    // Read after the test's own device reference is gone, so the progress awaited next can't have
    // been made before that. From a start of 1000, the position has to pass 5410.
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
        // A finished stream reports its full length, not zero: 4800 frames in, 4800 out, whether
        // streamed or not.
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
                // Threads with neighbouring numbers use opposite modes in the same round, so
                // streamed and unstreamed opens meet on the one device and buffer.
                RefPtr<OutputStream> stream(
                    adr::Stream::open(device.get(), buffer->openStream(), (i + t) % 2 == 0));
                // A failed assertion returns from this lambda only: this thread stops early and
                // the test fails, while the other threads carry on.
                ASSERT_TRUE(stream);
                stream->setPitchShift(0.5f + 0.05f * float(i));
                stream->setPan(-0.5f);
                stream->play();
                // Pauses of 0, 1 and 2 ms in turn let the calls below land at different moments of
                // the mixing.
                std::this_thread::sleep_for(std::chrono::milliseconds(i % 3));
                stream->setVolume(0.3f);
                // The arrow matters: this calls the stream's own reset, whereas a dot would drop
                // the reference.
                stream->reset();
                // Rounds 0, 4, 8 and so on to 24 stop the stream first; the other 18 release it
                // without a stop.
                if (i % 4 == 0)
                    stream->stop();
            }
        });
    }
    // The threads use the device and buffer by reference, so they must end before those locals do.
    for (auto& host : hosts)
        host.join();
}

#if defined(__linux__)
// The ids of this process's threads named name.
std::vector<pid_t> threadsNamed(const std::string& name) {
    std::vector<pid_t> ids;
    // Linux lists one directory per thread here, named by its id. A thread may end during the
    // walk; its name then can't be read and it is skipped.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string line;
        if (std::getline(comm, line) && line == name)
            ids.push_back(pid_t(std::stol(task.path().filename().string())));
    }
    return ids;
}

// The thread named name that was not there before (it names itself once it runs); 0 when none
// comes.
pid_t newThreadNamed(const std::string& name, const std::vector<pid_t>& before) {
    pid_t found = 0;
    // The result can be ignored: on a timeout found is still 0, which is what the caller checks.
    eventually([&] {
        for (pid_t id : threadsNamed(name))
            if (std::find(before.begin(), before.end(), id) == before.end())
                found = id;
        return found != 0;
    });
    return found;
}

// Holds one thread of this process where it is, inside a signal handler, until let go: an output
// that runs as late as a loaded machine can make it, on demand.
class HeldThread {
public:
    // Order matters: the flag is cleared and the handler installed before the signal goes out,
    // since SIGUSR2 ends the process by default. tgkill aims at the one thread, where kill could
    // pick another.
    explicit HeldThread(pid_t thread) {
        s_letGo = false;
        struct sigaction action {};
        action.sa_handler = &HeldThread::hold;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, &m_previous);
        tgkill(getpid(), thread, SIGUSR2);
    }
    ~HeldThread() {
        s_letGo = true;
        // The handler has to leave before the previous action returns and before another instance
        // relies on the shared flags.
        eventually([] { return !s_holding.load(); });
        sigaction(SIGUSR2, &m_previous, nullptr);
    }
    // The signal arrives asynchronously, so the constructor may return before the thread has
    // stopped. Call this before relying on the hold.
    bool held() const { return eventually([] { return s_holding.load(); }); }

private:
    static void hold(int) {
        // nanosleep may change errno, and the interrupted code may be about to read it.
        const int saved = errno;
        s_holding = true;
        while (!s_letGo) {
            const timespec pause{0, 1000000};
            nanosleep(&pause, nullptr);
        }
        s_holding = false;
        errno = saved;
    }
    // Static because a signal handler receives no object. The flags are therefore shared, and only
    // one thread can be held at a time.
    static inline std::atomic<bool> s_holding{false}, s_letGo{false};
    struct sigaction m_previous {};
};

TEST(Lifecycle, StreamsOpenWhileTheOutputIsLate) {
    // A host that opens, plays and releases streams faster than a late output lets go of them
    // never has an open fail: the voices it released count for nothing.
    const std::vector<pid_t> before = threadsNamed("adr null");
    RefPtr<AudioDevice> device(adr::openDevice("null", ""));
    ASSERT_TRUE(device);
    const pid_t output = newThreadNamed("adr null", before);
    ASSERT_NE(output, 0);
    RefPtr<SampleBuffer> buffer = toneBuffer(48000);
    std::vector<RefPtr<OutputStream>> playing;
    for (int i = 0; i < 16; ++i) {
        playing.emplace_back(adr::Stream::open(device.get(), buffer->openStream(), true));
        ASSERT_TRUE(playing.back());
        playing.back()->play();
    }
    // Each stream has to be mixed first, so that the output really holds 16 voices when they are
    // released.
    ASSERT_TRUE(eventually([&] {
        return std::all_of(playing.begin(), playing.end(), [](auto& s) { return s->getPosition() > 0; });
    }));
    {
        // Declared after the device, so even a failed assertion lets the thread go before the
        // device is released and has to join it.
        HeldThread late(output);
        ASSERT_TRUE(late.held());
        playing.clear(); // released while the output still holds their voices
        // Three times as many opens as the mixer has voices, all while the output can't run. Each
        // stream is dropped at the end of its round, still playing, and three in four are
        // streamed.
        for (int i = 0; i < 3 * adr::Mixer::kMaxVoices; ++i) {
            RefPtr<OutputStream> stream(adr::Stream::open(device.get(), buffer->openStream(), i % 4 != 0));
            ASSERT_TRUE(stream) << "open " << i;
            stream->setRepeat(1);
            stream->play();
        }
    }
    RefPtr<OutputStream> after(adr::Stream::open(device.get(), buffer->openStream(), true));
    ASSERT_TRUE(after);
    after->play();
    EXPECT_TRUE(eventually([&] { return after->getPosition() > 0; })) << "the output plays on";
}
#endif

TEST(Devices, ParametersAndNames) {
    // Spaces around names and values are trimmed, "flag" gets an empty value, and both the empty
    // piece and "=v", which has no name, are dropped. That leaves three entries.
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
