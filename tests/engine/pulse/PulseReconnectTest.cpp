// The engine's default device while the sound server comes and goes: a private PulseAudio is killed
// by its process id (as a crash ends it) and started again, over and over, while a tone plays. The
// device must keep time while there is no server, find the new server by itself, leave nothing
// behind from each round, and say once on standard error each time its output is lost and back.
// Everything asserted is read from what was recorded (the monitor's frames, the positions, the
// lines): the waits are generous bounds, so a loaded machine makes the test slower, not wrong.

#include "EngineLibrary.h"
#include "PulseServer.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace pulsetest {
namespace {

using Clock = std::chrono::steady_clock;

// Under ThreadSanitizer every thread runs many times slower and the rounds' figures say more about
// the instrumentation than about the device: there the rounds are played and checked for what
// comes back and what is left behind, and the rate and the delays are only printed.
#if defined(__SANITIZE_THREAD__)
constexpr bool kTimedChecks = false;
#else
constexpr bool kTimedChecks = true;
#endif

double secondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

void sleepFor(double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

// This process's standard error goes to a file while one of these lives.
class StderrToFile {
public:
    explicit StderrToFile(std::string path) : mPath(std::move(path)) {
        std::fflush(stderr);
        mSaved = dup(2);
        const int fd = open(mPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            dup2(fd, 2);
            close(fd);
        }
    }
    ~StderrToFile() {
        std::fflush(stderr);
        if (mSaved >= 0) {
            dup2(mSaved, 2);
            close(mSaved);
        }
    }
    StderrToFile(const StderrToFile&) = delete;
    StderrToFile& operator=(const StderrToFile&) = delete;

    std::string text() const {
        std::fflush(stderr);
        std::ifstream in(mPath);
        std::ostringstream all;
        all << in.rdbuf();
        return all.str();
    }

private:
    std::string mPath;
    int mSaved = -1;
};

// The lines of text that contain every one of the words.
int linesWith(const std::string& text, std::initializer_list<const char*> words) {
    std::istringstream lines(text);
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
        count += std::all_of(words.begin(), words.end(),
                             [&](const char* word) { return line.find(word) != std::string::npos; });
    }
    return count;
}

// What the process holds: threads, open descriptors and the bytes in use on the heap.
struct Holdings {
    long threads = 0;
    long descriptors = 0;
    std::size_t heap = 0;
};

long entriesIn(const char* directory) {
    std::error_code error;
    long n = 0;
    for (auto it = std::filesystem::directory_iterator(directory, error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        ++n;
    }
    return n;
}

Holdings holdings() {
    Holdings now;
    now.threads = entriesIn("/proc/self/task");
    now.descriptors = entriesIn("/proc/self/fd");
    now.heap = mallinfo2().uordblks;
    return now;
}

// A thread or a descriptor let go of can stay listed for a moment: waits (bounded) until the
// counts are back at most at `baseline`, and returns what the process holds then.
Holdings settledHoldings(const Holdings& baseline) {
    Holdings now = holdings();
    for (int i = 0; i < 200 && (now.threads > baseline.threads || now.descriptors > baseline.descriptors); ++i) {
        sleepFor(0.025);
        now = holdings();
    }
    return now;
}

// Whether the SDL device's clock thread ("adr sdl clock") sleeps with no time to wake at: blocked
// in a futex wait without a timeout, as its wait for a stream to start is (its pace between blocks
// is a wait with one).
bool clockAsleep() {
    std::error_code error;
    for (auto it = std::filesystem::directory_iterator("/proc/self/task", error);
         !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
        std::ifstream comm(it->path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "adr sdl clock") {
            continue;
        }
        std::ifstream call(it->path() / "syscall");
        long number = -1;
        std::string address, operation, value, timeout;
        call >> number >> address >> operation >> value >> timeout;
        return number == SYS_futex && timeout == "0x0";
    }
    return false;
}

// Waits (bounded) until the clock sleeps with nothing to play.
bool clockFallsAsleep() {
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!clockAsleep()) {
        if (Clock::now() > deadline) {
            return false;
        }
        sleepFor(0.002);
    }
    return true;
}

// Where the tone starts in the recording that runs now, in frames from the recording's start:
// waits (bounded) until a tenth of a second of it has arrived. -1 when it does not arrive.
long toneStart(PulseServer& server, double timeoutSeconds) {
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(timeoutSeconds));
    while (Clock::now() < deadline) {
        const auto left = channel(server.recording(), 0);
        const auto runs = loudRuns(left);
        if (!runs.empty() && loudFrames(left) >= std::size_t(kRate / 10)) {
            return long(runs.front().begin);
        }
        if (!server.waitForRecordedFrames(server.recordedFrames() + kBlock * 5, timeoutSeconds)) {
            return -1;
        }
    }
    return -1;
}

class PulseReconnect : public testing::Test {
protected:
    void SetUp() override {
        for (const char* tool : {"pulseaudio", "pactl", "pacat", "parec"}) {
            if (!haveProgram(tool)) {
                GTEST_SKIP() << tool << " is not installed, so the sound-server test is skipped";
            }
        }
        mServer.becomeClient();
        setenv("PULSE_LATENCY_MSEC", "100", 1); // as in the sound-server test: a late thread loses nothing
        unsetenv("ADR_DEVICE");
        unsetenv("ADR_PARAMETERS");
        unsetenv("ADR_LOG");
        ASSERT_TRUE(mEngine.ok()) << mEngine.error();
    }
    void TearDown() override { unsetenv("ADR_LOG"); }

    // Starts the server, its monitor recorded from the moment it takes clients.
    bool startServer() {
        if (!mServer.start(mReason, true)) {
            return false;
        }
        return true;
    }

    // The frames of the stream's source played per second of the test's clock, measured over
    // `seconds` from now.
    double framesPerSecond(audiere::OutputStream* stream, double seconds) {
        const int before = stream->getPosition();
        const auto from = Clock::now();
        sleepFor(seconds);
        const int after = stream->getPosition();
        return double(after - before) / secondsBetween(from, Clock::now());
    }

    PulseServer mServer;
    EngineLibrary mEngine;
    std::string mReason;
};

TEST_F(PulseReconnect, TheToneComesBackEachTimeTheServerDoes) {
    if (!startServer()) {
        GTEST_SKIP() << "PulseAudio could not start here: " << mReason;
    }
    StderrToFile errors(mServer.directory() + "/engine-errors.txt");
    Held<audiere::AudioDevice> device(mEngine.openDevice("", ""));
    ASSERT_TRUE(device);
    ASSERT_STREQ("sdl", device->getName());
    Held<audiere::SampleSource> tone(mEngine.createTone(440.0));
    ASSERT_TRUE(tone);
    std::int32_t channels = 0, sourceRate = 0;
    audiere::SampleFormat format{};
    tone->getFormat(channels, sourceRate, format);
    ASSERT_GT(sourceRate, 0);
    Held<audiere::OutputStream> stream(mEngine.openSound(device.get(), tone.get(), 1));
    ASSERT_TRUE(stream);
    stream->play();
    ASSERT_GE(toneStart(mServer, 30.0), 0) << "the tone never reached the first server";

    // Each round: the server is killed; while there is none the stream plays on at the true rate;
    // a new server starts, and the tone is on its monitor within a second of its return. The
    // outages grow from 0.3 to 3.15 s, so the server returns at every point of the device's
    // schedule of attempts, the quick first ones and the steady ones after.
    constexpr int kRounds = 20;
    Holdings baseline;
    double playedFrames = 0, wallSeconds = 0;
    std::vector<long> delays;
    for (int round = 0; round < kRounds; ++round) {
        if (round >= 1 && round <= 3) {
            // The first round brought up whatever stays for good (the client library's caches).
            // The next ones show how much the counts vary with the moment they are read (a
            // connection still being set up); a leak would grow by a round's share each round.
            sleepFor(0.2);
            const Holdings now = holdings();
            baseline.threads = std::max(baseline.threads, now.threads);
            baseline.descriptors = std::max(baseline.descriptors, now.descriptors);
            baseline.heap = std::max(baseline.heap, now.heap);
        }
        mServer.kill();
        sleepFor(0.15); // the device notices the loss and its clock takes over
        const int before = stream->getPosition();
        const auto from = Clock::now();
        sleepFor(0.15 * round + 0.15);
        const int after = stream->getPosition();
        playedFrames += after - before;
        wallSeconds += secondsBetween(from, Clock::now());
        ASSERT_TRUE(stream->isPlaying()) << "round " << round;

        ASSERT_TRUE(startServer()) << "round " << round << ": " << mReason;
        const long start = toneStart(mServer, 30.0);
        ASSERT_GE(start, 0) << "round " << round << ": the tone did not come back\n" << mServer.logTail();
        delays.push_back(start);
    }
    sleepFor(0.2);
    const Holdings after = settledHoldings(baseline);
    stream->stop();

    const double rate = playedFrames / wallSeconds / sourceRate;
    std::sort(delays.begin(), delays.end());
    std::printf("%d rounds: without a server the stream played at %.4f times the true rate; the tone was back "
                "%.3f s (median), %.3f s (three in four), %.3f s (longest) after the server's return; threads %ld -> %ld, "
                "descriptors %ld -> %ld, heap %zu -> %zu bytes\n",
                kRounds, rate, double(delays[delays.size() / 2]) / kRate, double(delays[delays.size() * 3 / 4]) / kRate,
                double(delays.back()) / kRate,
                baseline.threads, after.threads, baseline.descriptors, after.descriptors, baseline.heap, after.heap);
    if (kTimedChecks) {
        // Within 5 %: SDL's own stand-in pace, which a device that merely kept being called
        // follows, is 6.7 % fast at these buffer sizes; a machine loaded by other tests has been
        // seen to cost up to 2 %.
        EXPECT_NEAR(1.0, rate, 0.05) << "while there was no server the stream played at " << rate
                                     << " times the true rate";
    }
    // By the monitor's own clock, which starts as the server takes clients: within a second, but
    // for at most three rounds that a loaded machine may hold up (a device that tried only every
    // two seconds is late in about a third of the rounds); and every round at all (above).
    const auto lateRounds = std::count_if(delays.begin(), delays.end(), [](long d) { return d > long(kRate); });
    EXPECT_LE(kTimedChecks ? lateRounds : 0, 3) << "rounds later than a second: " << lateRounds << ", the longest "
                             << double(delays.back()) / kRate << " s";
    // A thread or a descriptor lost each round would add 17 by now. What a round holds also
    // depends on the path it reopened on (SDL's pulseaudio driver, or ALSA's plugin for the
    // server when the server answered SDL a moment late), which differs by a few.
    EXPECT_LE(after.threads, baseline.threads + 2);
    EXPECT_LE(after.descriptors, baseline.descriptors + 4);
    EXPECT_LT(after.heap, baseline.heap + 256 * 1024)
        << "the heap grew from " << baseline.heap << " to " << after.heap << " bytes in " << kRounds - 3
        << " rounds";

    // One line for each loss and one for each return, and no others.
    const std::string text = errors.text();
    EXPECT_EQ(kRounds, linesWith(text, {"libaudiere", "lost"})) << text;
    EXPECT_EQ(kRounds, linesWith(text, {"libaudiere", "back"})) << text;
    EXPECT_EQ(2 * kRounds, linesWith(text, {"libaudiere"})) << text;
}

TEST_F(PulseReconnect, ThePositionKeepsTrueTimeThroughEveryRestart) {
    // A new server may hold up its first clients' first requests for a second or more (here: with
    // nothing else playing into its sink): the mix keeps true time through that start (the clock
    // hands over only once the server consumes), so after ten rounds what plays is where the wall
    // clock says. Once with the sink kept awake, once without.
    for (const bool awake : {true, false}) {
    SCOPED_TRACE(awake ? "a server kept awake" : "a server that stalls its new clients");
    mServer.setKeepAwake(awake);
    if (!startServer()) {
        GTEST_SKIP() << "PulseAudio could not start here: " << mReason;
    }
    setenv("ADR_LOG", "0", 1);
    Held<audiere::AudioDevice> device(mEngine.openDevice("", ""));
    ASSERT_TRUE(device);
    ASSERT_STREQ("sdl", device->getName());
    Held<audiere::SampleSource> tone(mEngine.createTone(440.0));
    ASSERT_TRUE(tone);
    std::int32_t channels = 0, sourceRate = 0;
    audiere::SampleFormat format{};
    tone->getFormat(channels, sourceRate, format);
    Held<audiere::OutputStream> stream(mEngine.openSound(device.get(), tone.get(), 1));
    ASSERT_TRUE(stream);
    stream->play();
    ASSERT_GE(toneStart(mServer, 30.0), 0) << "the tone never reached the first server";
    const int startPosition = stream->getPosition();
    const auto startedAt = Clock::now();
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round) {
        mServer.kill();
        sleepFor(0.3); // an outage
        ASSERT_TRUE(startServer()) << "round " << round << ": " << mReason;
        ASSERT_GE(toneStart(mServer, 30.0), 0) << "round " << round << ": the tone did not come back";
    }
    // What a new server's start holds up is over once it has played a while.
    sleepFor(2.0);
    const double behind =
        secondsBetween(startedAt, Clock::now()) - double(stream->getPosition() - startPosition) / sourceRate;
    std::printf("after %d restarts of a server %s the position is %.3f s behind the wall clock\n", kRounds,
                awake ? "kept awake" : "left to stall", behind);
    if (kTimedChecks) {
        EXPECT_LT(std::fabs(behind), 0.1);
    }
    stream->stop();
    mServer.kill();
    }
    mServer.setKeepAwake(true);
}

TEST_F(PulseReconnect, ADeviceOpenedBeforeAnyServerPlaysOnceOneStarts) {
    setenv("ADR_LOG", "0", 1);
    StderrToFile errors(mServer.directory() + "/engine-errors.txt");
    Held<audiere::AudioDevice> device(mEngine.openDevice("", ""));
    ASSERT_TRUE(device);
    EXPECT_STREQ("sdl", device->getName()) << "the default device gave up on the sound server";
    Held<audiere::SampleSource> tone(mEngine.createTone(440.0));
    ASSERT_TRUE(tone);
    std::int32_t channels = 0, sourceRate = 0;
    audiere::SampleFormat format{};
    tone->getFormat(channels, sourceRate, format);
    Held<audiere::OutputStream> stream(mEngine.openSound(device.get(), tone.get(), 1));
    ASSERT_TRUE(stream);
    const auto opened = Clock::now();
    stream->play();
    const double rate = framesPerSecond(stream.get(), 1.0) / sourceRate;
    if (kTimedChecks) {
        EXPECT_NEAR(1.0, rate, 0.05) << "with no server yet the stream played at " << rate << " times the true rate";
    }

    // The server starts once the device's first quick tries are over and it tries every 2 s.
    sleepFor(std::max(0.0, 3.6 - secondsBetween(opened, Clock::now())));
    if (!startServer()) {
        GTEST_SKIP() << "PulseAudio could not start here: " << mReason;
    }
    const long start = toneStart(mServer, 30.0);
    ASSERT_GE(start, 0) << "the tone never reached the server\n" << mServer.logTail();
    // A device that has waited long tries its output at least every 2 s, though most of those
    // attempts are quick ones that ask SDL only for the drivers that could succeed.
    std::printf("the tone reached the new server %.3f s after it took clients\n", double(start) / kRate);
    if (kTimedChecks) {
        EXPECT_LT(double(start) / kRate, 3.0) << "the waiting device found the server late";
    }
    EXPECT_TRUE(stream->isPlaying());
    stream->stop();
    EXPECT_EQ(0, linesWith(errors.text(), {"libaudiere"})) << "ADR_LOG=0 did not silence the device";
}

// With no output and nothing playing there is no position to advance, so the default device's clock
// sleeps; a stream started later must wake it and advance from its start at the true rate (neither
// stuck, nor racing through the time the clock slept). Played, stopped and played again, over and
// over, with pauses long and short, so some plays come as the clock falls asleep.
TEST_F(PulseReconnect, AStreamStartedAfterAQuietSpellKeepsTime) {
    setenv("ADR_LOG", "0", 1);
    const std::string outputs = mEngine.getSupportedAudioDevices();
    if (outputs.find("outputs:") != std::string::npos) {
        GTEST_SKIP() << "this machine has an output of its own, so the default device never waits: " << outputs;
    }
    Held<audiere::AudioDevice> device(mEngine.openDevice("", ""));
    ASSERT_TRUE(device);
    ASSERT_STREQ("sdl", device->getName());
    Held<audiere::SampleSource> tone(mEngine.createTone(440.0));
    ASSERT_TRUE(tone);
    std::int32_t channels = 0, sourceRate = 0;
    audiere::SampleFormat format{};
    tone->getFormat(channels, sourceRate, format);
    ASSERT_GT(sourceRate, 0);
    Held<audiere::OutputStream> stream(mEngine.openSound(device.get(), tone.get(), 1));
    ASSERT_TRUE(stream);

    // Waits (bounded) until the position has moved past `from`; how long that took, or -1.
    const auto secondsUntilMoved = [&](int from) {
        const auto start = Clock::now();
        while (stream->getPosition() <= from) {
            if (secondsBetween(start, Clock::now()) > 10.0) {
                return -1.0;
            }
            sleepFor(0.002);
        }
        return secondsBetween(start, Clock::now());
    };

    ASSERT_TRUE(clockFallsAsleep()) << "with nothing played the clock never slept";
    sleepFor(0.6); // the quiet spell
    int position = stream->getPosition();
    stream->play();
    const auto playedAt = Clock::now();
    ASSERT_GE(secondsUntilMoved(position), 0.0) << "a stream played after a quiet spell did not advance";
    // Read a quarter of a second after the play: had the clock made up for its sleep, the stream
    // would be 0.6 s further on.
    sleepFor(0.25);
    const double ahead = double(stream->getPosition() - position) / sourceRate - secondsBetween(playedAt, Clock::now());
    const double rate = framesPerSecond(stream.get(), 1.0) / sourceRate;
    std::printf("after a quiet spell: %.3f s ahead of the test's clock, then %.4f times the true rate\n", ahead, rate);
    if (kTimedChecks) {
        EXPECT_LT(ahead, 0.2) << "the stream raced through the time the clock slept";
        EXPECT_NEAR(1.0, rate, 0.05);
    }

    // Rounds of stop, a pause (the clock falls asleep once the stream has faded out), play.
    const double pauses[] = {0.0, 0.001, 0.004, 0.01, 0.02, 0.05, 0.2};
    for (int round = 0; round < 70; ++round) {
        stream->stop();
        sleepFor(pauses[round % std::size(pauses)]);
        position = stream->getPosition();
        stream->play();
        ASSERT_GE(secondsUntilMoved(position), 0.0)
            << "round " << round << ": the stream did not advance after a pause of " << pauses[round % std::size(pauses)]
            << " s";
    }
    stream->stop();

    // Streams opened and released while the clock sleeps are let go of as with an output: more of
    // them than the mixer holds at once can come and go (the clock drops each released voice).
    ASSERT_TRUE(clockFallsAsleep()) << "the stream stopped and faded out, and the clock did not sleep";
    for (int i = 0; i < 1100; ++i) {
        Held<audiere::SampleSource> source(mEngine.createTone(440.0));
        ASSERT_TRUE(source);
        Held<audiere::OutputStream> passing(mEngine.openSound(device.get(), source.get(), 1));
        ASSERT_TRUE(passing) << "stream " << i << " could not be opened while the clock slept";
    }
}

} // namespace
} // namespace pulsetest
