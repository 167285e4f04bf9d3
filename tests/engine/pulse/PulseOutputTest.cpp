// The engine's default device against a real sound server: a private PulseAudio with a null sink,
// whose monitor is recorded while the engine plays a tone.

#include "PulseServer.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

namespace pulsetest {
namespace {

class PulseOutput : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!mServer.start(reason)) {
            GTEST_SKIP() << "PulseAudio could not start here, so the sound-server test is skipped: "
                         << reason;
        }
    }

    // Records the monitor around play(), which plays something for about a second; returns the
    // recording (stereo s16 at 48 kHz).
    template <class Play> std::vector<std::int16_t> record(Play play) {
        std::string reason;
        EXPECT_TRUE(mServer.startRecording(reason)) << reason;
        // The recorder is running once the monitor delivers frames (the silent stream feeds it).
        EXPECT_TRUE(mServer.waitForRecordedFrames(kRate / 10, 20.0)) << "the monitor delivers nothing";
        play();
        // Let what was played reach the monitor: another half second of recording.
        EXPECT_TRUE(mServer.waitForRecordedFrames(mServer.recordedFrames() + kRate / 2, 20.0));
        return mServer.stopRecording();
    }

    PulseServer mServer;
};

// A one-second tone of 440 Hz at amplitude 0.5 played by the server's own client.
TEST_F(PulseOutput, HarnessHearsAToneFromPacat) {
    const std::string file = mServer.directory() + "/tone.raw";
    {
        std::ofstream out(file, std::ios::binary);
        for (int i = 0; i < kRate; ++i) {
            const auto v =
                std::int16_t(std::lround(0.5 * 32767.0 * std::sin(2.0 * M_PI * 440.0 * i / kRate)));
            const std::int16_t frame[2] = {v, v};
            out.write(reinterpret_cast<const char*>(frame), sizeof frame);
        }
    }
    const auto recording = record([&] {
        EXPECT_EQ(0, mServer.runClient({"pacat", "--raw", "-d", "test", "--format=s16le", "--rate=48000",
                                        "--channels=2", "--latency-msec=20"},
                                       file));
    });
    for (int c = 0; c < 2; ++c) {
        const auto s = channel(recording, c);
        const ToneRun run = loudestRun(s);
        ASSERT_GT(run.length(), std::size_t(kRate / 2)) << "channel " << c << ": no tone in the recording";
        const std::size_t trim = kRate / 20; // fade-in and fade-out of the stream
        const float* steady = s.data() + run.begin + trim;
        const std::size_t n = run.length() - 2 * trim;
        EXPECT_NEAR(440.0, strongestFrequency(steady, n, 100.0, 2000.0), 1.0) << "channel " << c;
        EXPECT_NEAR(0.5, toneAmplitude(steady, n), 0.03) << "channel " << c;
    }
}

} // namespace
} // namespace pulsetest
