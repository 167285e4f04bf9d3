// The built library loaded as a program loads it: dlopen, the sixteen names, and sounds played
// through the entry points onto the file device.
#include <soundsystem/audio/AudiereApi.h>
#include "Signal.h"
#include "ThreadCount.h"

#include <gtest/gtest.h>

#include "platform/DynamicLibrary.h"
#include "tests/common/ExportNames.h"
#include "tests/common/Portable.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

using namespace audiere;
using namespace coretest;

namespace {

// ADR_ENTRY_POINTS is expanded twice over the same list: here it declares one typed pointer per
// name, in SetUp it fills them. A name added to the list therefore gets its slot and its lookup
// together. A null handle means the library is not loaded.
struct Library {
    void* handle = nullptr;
#define LIBRARY_SLOT(Name, Type) Type Name = nullptr;
    ADR_ENTRY_POINTS(LIBRARY_SLOT)
#undef LIBRARY_SLOT
};

template <class T> void resolve(void* handle, const char* name, T& slot, int& missing) {
    slot = reinterpret_cast<T>(platform::LibrarySymbol(handle, AdrExportName(name).c_str()));
    if (!slot) {
        ADD_FAILURE() << name << " does not resolve";
        ++missing;
    }
}

class Api : public ::testing::Test {
protected:
    void SetUp() override {
        std::string failure;
        lib.handle = platform::OpenLibrary(ADR_LIBRARY, failure);
        ASSERT_NE(lib.handle, nullptr) << failure;
        int missing = 0;
#define RESOLVE_SLOT(Name, Type) resolve(lib.handle, #Name, lib.Name, missing);
        ADR_ENTRY_POINTS(RESOLVE_SLOT)
#undef RESOLVE_SLOT
        ASSERT_EQ(missing, 0);
        path = (std::filesystem::temp_directory_path() /
                ("api-" + std::to_string(ProcessId()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".wav"))
                   .string();
    }
    void TearDown() override {
        if (lib.handle)
            platform::CloseLibrary(lib.handle);
        std::filesystem::remove(path);
    }

    // Plays source to its end on a file device writing as fast as it can, releases everything
    // and reads the file back.
    std::vector<float> playToWav(SampleSource* source, int& rate) {
        AudioDevice* device = lib.AdrOpenDevice("file", ("path=" + path + ",realtime=0").c_str());
        EXPECT_NE(device, nullptr);
        if (!device)
            return {};
        // The test takes its own reference on the device and the stream, and each ref() is paired
        // with one unref(). The source gets none: it is simply handed over to AdrOpenSound.
        device->ref();
        OutputStream* stream = lib.AdrOpenSound(device, source, AdrBool(-1)); // all 32 bits set
        EXPECT_NE(stream, nullptr);
        if (stream) {
            stream->ref();
            stream->setRepeat(0);
            stream->play();
            // The 20 seconds only guard against a hang. Running into them leaves the stream
            // playing, which the check after the loop reports.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
            while (stream->isPlaying() && std::chrono::steady_clock::now() < limit)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            EXPECT_FALSE(stream->isPlaying());
            stream->unref();
        }
        // Both references must be gone before the file is read, because a stream keeps its device
        // alive and the WAV is complete only when the device is released.
        device->unref();
        std::vector<float> stereo;
        EXPECT_TRUE(readWav(path, stereo, rate)) << "a complete WAV once the device is released";
        return stereo;
    }

    Library lib;
    std::string path;
};

TEST_F(Api, DescribesItself) {
    EXPECT_GT(std::strlen(lib.AdrGetVersion()), 0u);
    EXPECT_NE(std::string(lib.AdrGetSupportedAudioDevices()).find("file:"), std::string::npos);
    EXPECT_NE(std::string(lib.AdrGetSupportedFileFormats()).find("wav"), std::string::npos);
    EXPECT_EQ(lib.AdrGetSampleSize(SF_U8), 1);
    EXPECT_EQ(lib.AdrGetSampleSize(SF_S16), 2);
    // A value that is not a known format gives size 0.
    EXPECT_EQ(lib.AdrGetSampleSize(SampleFormat(9)), 0);
}

TEST_F(Api, ASoundFromMemoryPlaysIntoTheFileDevice) {
    // What the sound component does: a memory file over a WAV, autodetected, streamed, with no
    // reference taken on the file or the source.
    const auto wav = wavBytes(sine(1, 44100, 22050, 1000, 0.5), 1, 44100);
    // wav lives until the test ends, longer than the file and the source, so the bytes stay valid
    // for as long as they may be read.
    File* file = lib.AdrCreateMemoryFile(wav.data(), std::int32_t(wav.size()));
    ASSERT_NE(file, nullptr);
    SampleSource* source = lib.AdrOpenSampleSourceFromFile(file, FF_AUTODETECT);
    ASSERT_NE(source, nullptr);
    int rate = 0;
    const auto out = playToWav(source, rate);
    // The input is at 44100 Hz, the output at the mix rate, so the sound has been resampled on its
    // way.
    EXPECT_EQ(rate, 48000);
    // Half a second at 48 kHz, the last block of the mix rounded up.
    EXPECT_NEAR(double(out.size() / 2), 24000, 600);
    // The measured part starts 1000 frames in, past the onset of the sound.
    const auto left = channel(out, 0, 1000, 23000);
    EXPECT_NEAR(frequency(left, rate), 1000, 2);
    // A centred mono sound reaches each side scaled by the square root of one half: 0.5 becomes
    // about 0.354. The power of the two sides together, 2 * 0.125, then equals the 0.25 of the
    // original.
    EXPECT_NEAR(peak(left), 0.5 * M_SQRT1_2, 0.01);
    EXPECT_NEAR(peak(channel(out, 1, 1000, 23000)), 0.5 * M_SQRT1_2, 0.01);
}

TEST_F(Api, ASoundFromADiskFilePlaysDecodedWhole) {
    // The input needs a name of its own, since the device writes its output to path.
    const std::string input = path + ".in.wav";
    const auto wav = wavBytes(sine(2, 22050, 11025, 500, 0.4), 2, 22050);
    {
        // The inner scope closes the stream, so all bytes are on disk before the library opens the
        // file.
        std::ofstream out(input, std::ios::binary);
        out.write(reinterpret_cast<const char*>(wav.data()), std::streamsize(wav.size()));
    }
    SampleSource* source = lib.AdrOpenSampleSource(input.c_str(), FF_WAV);
    ASSERT_NE(source, nullptr);
    // This reference lets the test go on using the source and decide itself when it goes, which is
    // before playback starts.
    source->ref();
    EXPECT_EQ(source->getLength(), 11025);
    AudioDevice* device = lib.AdrOpenDevice("file", ("path=" + path + ",realtime=0").c_str());
    ASSERT_NE(device, nullptr);
    device->ref();
    OutputStream* stream = lib.AdrOpenSound(device, source, 0); // decoded whole
    ASSERT_NE(stream, nullptr);
    stream->ref();
    source->unref(); // decoded whole, the stream needs the source no more
    // Length and position count frames at the sound's own rate, not the mix rate: 11025 frames at
    // 22050 Hz are half a second, which comes out as 24000 frames at 48 kHz.
    EXPECT_EQ(stream->getLength(), 11025);
    stream->play();
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (stream->isPlaying() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // The position stays at the end once the sound is over. A wait that ran out of time would show
    // here as a smaller number.
    EXPECT_EQ(stream->getPosition(), 11025);
    stream->unref();
    device->unref();
    std::filesystem::remove(input);
    std::vector<float> out;
    int rate = 0;
    ASSERT_TRUE(readWav(path, out, rate));
    EXPECT_NEAR(double(out.size() / 2), 24000, 600) << "half a second at the mix rate";
    EXPECT_NEAR(frequency(channel(out, 0, 500, 23000), rate), 500, 1);
    EXPECT_NEAR(peak(channel(out, 1, 500, 23000)), 0.4, 0.01);
}

TEST_F(Api, GeneratedAndBufferedSoundsPlay) {
    const auto samples = sine(2, 48000, 9600, 600, 0.8);
    SampleBuffer* buffer = lib.AdrCreateSampleBuffer(samples.data(), 9600, 2, 48000, SF_S16);
    ASSERT_NE(buffer, nullptr);
    buffer->ref();
    int rate = 0;
    // The buffer is held by the test while the stream opened from it plays. Its 9600 frames are
    // 0.2 seconds, already at the mix rate.
    auto out = playToWav(buffer->openStream(), rate);
    EXPECT_NEAR(frequency(channel(out, 0, 100, 9500), rate), 600, 2);
    EXPECT_NEAR(peak(channel(out, 0, 100, 9500)), 0.8, 0.01) << "a centred stereo sound keeps its level";
    buffer->unref();

    SampleSource* tone = lib.AdrCreateTone(440);
    ASSERT_NE(tone, nullptr);
    SampleBuffer* toneBuffer = lib.AdrCreateSampleBufferFromSource(tone);
    ASSERT_NE(toneBuffer, nullptr) << "an endless source gives its first minutes";
    toneBuffer->ref();
    // The bound is 2,646,000 frames, one minute at 44100 Hz. The tone itself never ends, so the
    // library has to cut it off somewhere.
    EXPECT_GT(toneBuffer->getLength(), 44100 * 60);
    toneBuffer->unref();
    for (SampleSource* s :
         {lib.AdrCreateSquareWave(100), lib.AdrCreateWhiteNoise(), lib.AdrCreatePinkNoise()}) {
        ASSERT_NE(s, nullptr);
        // Nothing else holds these generators, so taking one reference and dropping it destroys
        // them.
        s->ref();
        s->unref();
    }
}

TEST_F(Api, FailuresReturnNothingAndLeakNothing) {
    const std::uint8_t garbage[64] = {1, 2, 3};
    // The test keeps no pointer to the objects it passes to failing calls, here and below, so the
    // callee has to release them. The assertions see only the null results; a leak shows up only
    // under a leak checker.
    EXPECT_EQ(
        lib.AdrOpenSampleSourceFromFile(lib.AdrCreateMemoryFile(garbage, sizeof garbage), FF_AUTODETECT),
        nullptr);
    EXPECT_EQ(lib.AdrOpenSampleSourceFromFile(nullptr, FF_AUTODETECT), nullptr);
    EXPECT_EQ(lib.AdrOpenSampleSource("/nonexistent/file.wav", FF_AUTODETECT), nullptr);
    EXPECT_EQ(lib.AdrOpenSampleSource(nullptr, FF_AUTODETECT), nullptr);
    EXPECT_EQ(lib.AdrOpenDevice("no such device", ""), nullptr);
    EXPECT_EQ(lib.AdrOpenSound(nullptr, lib.AdrCreateTone(440), 1), nullptr);
    AudioDevice* device = lib.AdrOpenDevice("null", "");
    ASSERT_NE(device, nullptr);
    device->ref();
    EXPECT_EQ(lib.AdrOpenSound(device, nullptr, 1), nullptr);
    EXPECT_EQ(lib.AdrOpenSoundEffect(device, nullptr, SINGLE), nullptr);
    SoundEffect* effect = lib.AdrOpenSoundEffect(device, lib.AdrCreateSquareWave(200), MULTIPLE);
    EXPECT_EQ(effect, nullptr) << "an endless source cannot be held whole";
    EXPECT_EQ(lib.AdrCreateSampleBuffer(nullptr, 10, 1, 44100, SF_S16), nullptr);
    EXPECT_EQ(lib.AdrCreateTone(-5), nullptr);
    device->unref();
}

TEST_F(Api, TheEnvironmentChoosesTheDefaultDevice) {
    SetEnvironment("ADR_DEVICE", "file");
    SetEnvironment("ADR_PARAMETERS", ("path=" + path + ",realtime=0").c_str());
    AudioDevice* device = lib.AdrOpenDevice("", "");
    UnsetEnvironment("ADR_DEVICE");
    UnsetEnvironment("ADR_PARAMETERS");
    ASSERT_NE(device, nullptr);
    device->ref();
    EXPECT_STREQ(device->getName(), "file");
    device->unref();
    std::vector<float> stereo;
    int rate = 0;
    EXPECT_TRUE(readWav(path, stereo, rate));
    EXPECT_TRUE(stereo.empty()) << "nothing played, nothing written";
}

TEST_F(Api, ReleasingEverythingLeavesNoThreadBehind) {
    const int baseline = threadCount();
    AudioDevice* device = lib.AdrOpenDevice("null", "");
    ASSERT_NE(device, nullptr);
    device->ref();
    OutputStream* stream = lib.AdrOpenSound(device, lib.AdrCreateTone(440), 1);
    ASSERT_NE(stream, nullptr);
    stream->ref();
    stream->play();
    EXPECT_GT(threadCount(), baseline);
    // The device is dropped first on purpose: its threads may end only when the stream, its last
    // holder, goes too.
    device->unref(); // the stream still holds it
    stream->unref();
    EXPECT_EQ(settledThreadCount(baseline), baseline);
}

TEST_F(Api, TheDefaultDeviceOpensAndLeavesNothingBehind) {
    // With the environment saying nothing, the default tries SDL and falls back to silence; either
    // way everything it brought up goes when it is released and the library unloaded (LeakSanitizer
    // checks the second half in its build).
    UnsetEnvironment("ADR_DEVICE");
    UnsetEnvironment("ADR_PARAMETERS");
    [[maybe_unused]] const int baseline = threadCount();
    for (int round = 0; round < 2; ++round) {
        AudioDevice* device = lib.AdrOpenDevice("", "");
        ASSERT_NE(device, nullptr);
        device->ref();
        const std::string name = device->getName();
        EXPECT_TRUE(name == "sdl" || name == "null") << name;
        device->unref();
#if !defined(_WIN32)
        // (On Windows the system's audio stack that SDL's WASAPI output brings up keeps threads
        // of its own after SDL has closed it, so the count says nothing about the engine there.)
        EXPECT_EQ(settledThreadCount(baseline), baseline);
#endif
    }
    EXPECT_EQ(lib.AdrOpenDevice("sdl", "driver=no-such-driver"), nullptr);
}

#if !defined(__SANITIZE_ADDRESS__) // the device is abandoned on purpose, which LeakSanitizer reports
TEST_F(Api, UnloadingShutsDownADeviceTheHostNeverReleased) {
    // Open fault: FreeLibrary runs the library's shutdown under the loader lock, where no thread can
    // end, so joining the device's threads there waits for ever.
    SKIP_ON_WINDOWS("open: unloading with a device still open hangs (its threads are joined under the loader lock)");
    const int baseline = threadCount();
    AudioDevice* device = lib.AdrOpenDevice("null", "");
    ASSERT_NE(device, nullptr);
    device->ref();
    OutputStream* stream = lib.AdrOpenSound(device, lib.AdrCreateTone(440), 1);
    ASSERT_NE(stream, nullptr);
    stream->ref();
    stream->play();
    platform::CloseLibrary(lib.handle);
    lib.handle = nullptr;
    EXPECT_EQ(settledThreadCount(baseline), baseline) << "no thread of the library runs once it is unloaded";
}
#endif

} // namespace
