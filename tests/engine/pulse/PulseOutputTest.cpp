// The engine's default device against a real sound server: a private PulseAudio with a null sink,
// whose monitor is recorded while the engine plays a tone. The level the server receives is
// compared with what the engine's file device writes for the same tone, so the test holds whatever
// the tone's amplitude and the pan law are, and catches a path that changes the level (a wrong
// sample format, a channel lost, gain applied twice).

#include "EngineLibrary.h"
#include "PulseServer.h"
#include "ToneAnalysis.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace pulsetest {
namespace {

// The frames of a 16-bit stereo WAV file (the data chunk), or nothing.
std::vector<std::int16_t> readWav(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    const std::string bytes = text.str();
    std::vector<std::int16_t> frames;
    std::size_t at = 12;
    while (bytes.size() >= 12 && at + 8 <= bytes.size()) {
        std::uint32_t size = 0;
        std::memcpy(&size, bytes.data() + at + 4, 4);
        if (bytes.compare(at, 4, "data") == 0) {
            const std::size_t n = std::min<std::size_t>(size, bytes.size() - at - 8) / 4 * 2;
            frames.resize(n);
            std::memcpy(frames.data(), bytes.data() + at + 8, n * 2);
            break;
        }
        at += 8 + size + (size & 1);
    }
    return frames;
}

// The tone on one channel of a stereo recording.
Tone hear(const std::vector<std::int16_t>& stereo, int which) {
    return analyseTone(channel(stereo, which), 100.0, 2000.0);
}

class PulseOutput : public testing::Test {
protected:
    void SetUp() override {
        std::string reason;
        if (!mServer.start(reason)) {
            GTEST_SKIP() << "PulseAudio could not start here, so the sound-server test is skipped: "
                         << reason;
        }
        // The engine in this process is a client of this server and of no other; the default
        // device is the engine's own choice, not redirected.
        mServer.becomeClient();
        // A roomy buffer on the server's side of the engine's stream: on a loaded machine an
        // output thread that is late empties a 10 ms buffer, and the server then drops what
        // arrives late, which would shorten the tone and raise its frequency. What this test
        // checks does not depend on the latency.
        setenv("PULSE_LATENCY_MSEC", "100", 1);
        unsetenv("ADR_DEVICE");
        unsetenv("ADR_PARAMETERS");
        ASSERT_TRUE(mEngine.ok()) << mEngine.error();
    }

    PulseServer mServer;
    EngineLibrary mEngine;
};

TEST_F(PulseOutput, ToneOnTheDefaultDeviceArrivesAtTheServer) {
    // What the mixer makes of the tone, from the file device as fast as it goes.
    const std::string wav = mServer.directory() + "/reference.wav";
    {
        Held<audiere::AudioDevice> file(mEngine.openDevice("file", ("path=" + wav + ",realtime=0").c_str()));
        ASSERT_TRUE(file);
        Held<audiere::OutputStream> stream(mEngine.openSound(file.get(), mEngine.createTone(440.0), 1));
        ASSERT_TRUE(stream);
        stream->play();
        // Frames are written as fast as the mixer goes; wait (bounded) for about a second of them.
        // The header's sizes are only right once the device is released, so the file's size tells.
        const std::uintmax_t enough = 44 + 4 * std::uintmax_t(kRate);
        for (int i = 0; i < 2000; ++i) {
            std::error_code error;
            if (std::filesystem::file_size(wav, error) >= enough && !error) {
                break;
            }
            usleep(1000);
        }
        stream->stop();
    } // the device is released: the file is complete
    const auto reference = readWav(wav);
    const Tone expected = hear(reference, 0);
    ASSERT_GT(expected.frames, std::size_t(kRate / 2)) << "the file device wrote no tone";
    ASSERT_NEAR(440.0, expected.frequency, 1.0);
    ASSERT_GT(expected.amplitude, 0.05);

    std::string reason;
    ASSERT_TRUE(mServer.startRecording(reason)) << reason;
    ASSERT_TRUE(mServer.waitForRecordedFrames(kRate / 10, 20.0)) << "the monitor delivers nothing";
    {
        Held<audiere::AudioDevice> device(mEngine.openDevice("", ""));
        ASSERT_TRUE(device);
        EXPECT_STREQ("sdl", device->getName()) << "the default device did not find the sound server";
        Held<audiere::OutputStream> stream(mEngine.openSound(device.get(), mEngine.createTone(440.0), 1));
        ASSERT_TRUE(stream);
        stream->play();
        // Until a second of it has arrived (SDL's output may take a while to get going), by the
        // sink's clock rather than the test's; the bound is only a hang guard.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (loudFrames(channel(mServer.recording(), 0)) < std::size_t(kRate) &&
               std::chrono::steady_clock::now() < deadline) {
            ASSERT_TRUE(mServer.waitForRecordedFrames(mServer.recordedFrames() + kBlock * 10, 20.0))
                << "the monitor stopped delivering";
        }
        EXPECT_TRUE(stream->isPlaying());
        stream->stop();
    } // the stream and the device are released
    // Let the last frames reach the monitor.
    EXPECT_TRUE(mServer.waitForRecordedFrames(mServer.recordedFrames() + kRate / 2, 20.0));
    const auto recording = mServer.stopRecording();

    for (int c = 0; c < 2; ++c) {
        const Tone heard = hear(recording, c);
        ASSERT_GT(heard.frames, std::size_t(kRate / 2)) << "channel " << c << ": the tone did not arrive";
        EXPECT_NEAR(440.0, heard.frequency, 1.0) << "channel " << c;
        // Within 1 dB of what the mixer wrote to the file.
        EXPECT_NEAR(0.0, 20.0 * std::log10(heard.amplitude / expected.amplitude), 1.0)
            << "channel " << c << ": amplitude " << heard.amplitude << ", the file device gave "
            << expected.amplitude;
    }
}

TEST_F(PulseOutput, OutputsAreListedAndOneIsChosenByName) {
    // A second sink, made the server's default: a tone that still reaches the first sink went
    // where its name sent it.
    ASSERT_EQ(0, mServer.runClient({"pactl", "load-module", "module-null-sink", "sink_name=decoy",
                                    "sink_properties=device.description=Decoy"}));
    ASSERT_EQ(0, mServer.runClient({"pactl", "set-default-sink", "decoy"}));
    const std::string listed = mEngine.getSupportedAudioDevices();
    EXPECT_NE(listed.find("\"Decoy\""), std::string::npos) << listed;
    ASSERT_NE(listed.find("\"Null Output\""), std::string::npos) << listed;

    EXPECT_EQ(nullptr, mEngine.openDevice("sdl", "device=No Such Output"));
    std::string reason;
    ASSERT_TRUE(mServer.startRecording(reason)) << reason;
    Held<audiere::AudioDevice> device(mEngine.openDevice("sdl", "device=Null Output"));
    ASSERT_TRUE(device);
    Held<audiere::OutputStream> stream(mEngine.openSound(device.get(), mEngine.createTone(440.0), 1));
    ASSERT_TRUE(stream);
    stream->play();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (loudFrames(channel(mServer.recording(), 0)) < std::size_t(kRate / 2) &&
           std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(mServer.waitForRecordedFrames(mServer.recordedFrames() + kBlock * 10, 20.0))
            << "the monitor stopped delivering";
    }
    stream->stop();
    const Tone heard = hear(mServer.stopRecording(), 0);
    EXPECT_GE(heard.frames, std::size_t(kRate / 2)) << "the tone did not reach the output chosen by name";
    EXPECT_NEAR(440.0, heard.frequency, 1.0);
}

} // namespace
} // namespace pulsetest
