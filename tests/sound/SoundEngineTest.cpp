// The sound component on the real engine, its output redirected to the null device (or, where a
// test says so, to a WAV file): sounds of several formats made here, played, left to end, replayed,
// faded, and the component destroyed while they play.

#include <soundsystem/audio/Audiere.h>
#include <soundsystem/sound/SoundSystem.h>
#include "SoundTestSupport.h"

#include <gtest/gtest.h>
#include <sndfile.h>

#include <soundsystem/platform/DynamicLibrary.h>
#include "tests/common/Portable.h"
#if defined(_WIN32)
#include "tests/engine/core/ThreadCount.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

using Lines = std::vector<std::string>;

void PutLE(std::string& Out, std::uint32_t Value, int Bytes) {
    for (int i = 0; i < Bytes; ++i)
        Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xFF));
}

// A 16-bit stereo RIFF WAVE file of a sine tone.
std::string ToneWave(double Seconds, double Frequency = 440.0, int Rate = 44100) {
    const std::uint32_t Frames = static_cast<std::uint32_t>(Seconds * Rate);
    std::string Data;
    for (std::uint32_t i = 0; i < Frames; ++i) {
        const auto Sample =
            static_cast<std::int16_t>(std::lround(12000.0 * std::sin(2 * M_PI * Frequency * i / Rate)));
        PutLE(Data, static_cast<std::uint16_t>(Sample), 2);
        PutLE(Data, static_cast<std::uint16_t>(Sample), 2);
    }
    std::string Wave = "RIFF";
    PutLE(Wave, static_cast<std::uint32_t>(36 + Data.size()), 4);
    Wave += "WAVEfmt ";
    PutLE(Wave, 16, 4);
    PutLE(Wave, 1, 2); // PCM
    PutLE(Wave, 2, 2);
    PutLE(Wave, static_cast<std::uint32_t>(Rate), 4);
    PutLE(Wave, static_cast<std::uint32_t>(Rate * 4), 4);
    PutLE(Wave, 4, 2);
    PutLE(Wave, 16, 2);
    Wave += "data";
    PutLE(Wave, static_cast<std::uint32_t>(Data.size()), 4);
    return Wave + Data;
}

std::string ReadFile(const std::filesystem::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(In), {});
}

// Runs an encoder by its argument list (no shell); true when it exited with 0. The encoders are
// Linux programs, which a Windows program cannot start: there only the WAVE file is made.
bool Run(const std::vector<std::string>& Arguments) {
#if defined(_WIN32)
    (void)Arguments;
    return false;
#else
    std::vector<char*> Argv;
    for (const auto& A : Arguments)
        Argv.push_back(const_cast<char*>(A.c_str()));
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Actions;
    posix_spawn_file_actions_init(&Actions);
    posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&Actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t Child = 0;
    const int Started = posix_spawnp(&Child, Argv[0], &Actions, nullptr, Argv.data(), environ);
    posix_spawn_file_actions_destroy(&Actions);
    int Status = 0;
    return Started == 0 && waitpid(Child, &Status, 0) == Child && WIFEXITED(Status) &&
           WEXITSTATUS(Status) == 0;
#endif
}

// The same tone in every format whose encoder is installed, keyed as the archive would hold it.
soundtest::TRecords SoundsOfSeveralFormats(const std::filesystem::path& Folder, double Seconds) {
    const std::string Wave = ToneWave(Seconds);
    const auto Source = Folder / "tone.wav";
    std::ofstream(Source, std::ios::binary) << Wave;
    soundtest::TRecords Records{{"tone.wav", Wave}};
    struct TEncoder {
        const char* Key;
        std::vector<std::string> Arguments; // the output file's name is appended
    };
    const TEncoder Encoders[] = {
        {"tone.flac", {"flac", "-s", "-f", Source.string(), "-o"}},
        {"tone.ogg", {"oggenc", "-Q", Source.string(), "-o"}},
        {"tone.mp3", {"lame", "--silent", Source.string()}},
        {"tone.mp2", {"twolame", "--quiet", Source.string()}},
        {"tone.aiff", {"sox", Source.string()}},
        {"tone.spx", {"speexenc", "--quiet", Source.string()}},
    };
    for (const TEncoder& Encoder : Encoders) {
        const auto Output = Folder / Encoder.Key;
        auto Arguments = Encoder.Arguments;
        Arguments.push_back(Output.string());
        if (Run(Arguments))
            Records.emplace_back(Encoder.Key, ReadFile(Output));
    }
    return Records;
}

std::size_t ThreadCount() {
#if defined(_WIN32)
    return static_cast<std::size_t>(threadCount());
#endif
    std::size_t Count = 0;
    for ([[maybe_unused]] const auto& Entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++Count;
    return Count;
}

// Waits, as a hang guard only, for a condition that real playback brings about.
template <class F> bool WaitFor(F Condition) {
    const auto Give = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!Condition()) {
        if (std::chrono::steady_clock::now() > Give)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class SoundOnEngine : public ::testing::Test {
protected:
    soundtest::TClock Clock;
    soundtest::TEvents Events;
    std::unique_ptr<TSoundSystem> System;

    void SetUp() override {
        System = std::make_unique<TSoundSystem>(Events.Error());
        Events.Bind(*System);
        ASSERT_TRUE(Events.Lines.empty()) << Events.Lines[0];
        ASSERT_NE(System->Device(), nullptr);
    }
    void Load(const soundtest::TRecords& Records) {
        soundtest::TArchive Archive(Records);
        ASSERT_TRUE(System->LoadFromArchive(Archive.Db));
        ASSERT_EQ(System->Count(), static_cast<std::int32_t>(Records.size()));
        Events.Clear();
    }
};

TEST_F(SoundOnEngine, EveryFormatPlaysFromAFreshStreamWithTheDefaults) {
    EXPECT_FALSE(System->GetVersion().empty());
    const auto Records = SoundsOfSeveralFormats(soundtest::TestFolder(), 0.5);
    Load(Records);
    for (std::int32_t i = 0; i < System->Count(); ++i) {
        SCOPED_TRACE(Records[static_cast<std::size_t>(i)].first);
        System->Play(i, true);
        EXPECT_TRUE(System->Sounds()[static_cast<std::size_t>(i)]->IsPlaying());
        EXPECT_EQ(System->GetVolume(i), 100);
        EXPECT_EQ(System->GetPan(i), 0);
        EXPECT_EQ(System->GetPitch(i), 10);
        EXPECT_GE(System->GetPosition(i), 0);
        System->SetVolume(i, 29);
        System->SetPan(i, -35);
        System->SetPitch(i, 7);
        EXPECT_EQ(System->GetVolume(i), 29);
        EXPECT_EQ(System->GetPan(i), -35);
        EXPECT_EQ(System->GetPitch(i), 7);
    }
    // Every one of them plays at once; then each stops.
    for (std::int32_t i = 0; i < System->Count(); ++i) {
        System->Stop(i);
        EXPECT_EQ(System->GetVolume(i), -1);
    }
    EXPECT_TRUE(Events.Lines.empty());
}

TEST_F(SoundOnEngine, ASoundEndsByItselfAndPlaysAgainThenFadesOut) {
    Load({{"short.wav", ToneWave(0.05)}});
    System->Play(0, false);
    System->SetVolume(0, 40);
    ASSERT_TRUE(WaitFor([&] { return System->GetPosition(0) == -1; }));
    EXPECT_FALSE(System->Sounds()[0]->IsPlaying());
    EXPECT_EQ(System->GetVolume(0), 40); // the ended stream is still read
    EXPECT_EQ(System->GetPan(0), 0);
    EXPECT_EQ(System->GetPitch(0), 10);

    System->Play(0, true);
    EXPECT_TRUE(System->Sounds()[0]->IsPlaying());
    EXPECT_EQ(System->GetVolume(0), 100); // a new stream, with the defaults
    System->FadeOut(0, 30);
    for (int Tick = 1; Tick <= 99; ++Tick)
        Clock.Host.Advance(30);
    EXPECT_EQ(System->GetVolume(0), 1);
    EXPECT_TRUE(System->Sounds()[0]->IsPlaying());
    Clock.Host.Advance(30);
    EXPECT_EQ(System->Sounds()[0]->SoundStream(), nullptr);
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeOutInitialize 0 short.wav", "OnFadeOutFinalize 1 short.wav"}));
}

TEST_F(SoundOnEngine, DestructionWhilePlayingAndFadingLeavesNoThreadAndUnloadsTheLibrary) {
    System.reset();
    // Sanitizer runtimes start helper threads of their own on the first thread made; let that
    // happen before the count.
    std::thread([] {}).join();
    const std::size_t Before = ThreadCount();
    System = std::make_unique<TSoundSystem>(Events.Error());
    Load({{"a.wav", ToneWave(2.0)}, {"b.wav", ToneWave(2.0, 660)}, {"c.wav", ToneWave(0.02)}});
    System->Play(0, true);
    System->Play(1, false);
    System->Play(2, false);
    System->FadeOut(0, 30);
    System->FadeIn(1, 30);
    Clock.Host.Advance(300);
    ASSERT_TRUE(WaitFor([&] { return !System->Sounds()[2]->IsPlaying(); }));
    const std::string Path = platform::LibraryFile(audiere::AudioLibraryHandle);
    ASSERT_FALSE(Path.empty());

    System.reset();
    // A joined thread can still be listed for a moment while the kernel finishes it off, so the
    // count is waited for; a thread still running would hold it up to the guard and fail.
    EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= Before; }))
        << ThreadCount() << " threads, " << Before << " before";
    void* Still = platform::HoldLoadedLibrary(Path);
    EXPECT_EQ(Still, nullptr) << Path << " is still loaded";
    if (Still)
        platform::CloseLibrary(Still);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
    Clock.Host.Advance(3000);
}

TEST(SoundOnFileDevice, WhatIsPlayedReachesTheDevice) {
    const auto Output = soundtest::TestFolder() / "mix.wav";
    const std::string Parameters = "path=" + Output.string() + ",realtime=1";
    SetEnvironment("ADR_DEVICE", "file");
    SetEnvironment("ADR_PARAMETERS", Parameters.c_str());
    {
        soundtest::TClock Clock;
        TSoundSystem System;
        ASSERT_NE(System.Device(), nullptr);
        soundtest::TArchive Archive(soundtest::TRecords{{"tone.wav", ToneWave(0.2)}});
        ASSERT_TRUE(System.LoadFromArchive(Archive.Db));
        System.Play(0, false);
        ASSERT_TRUE(WaitFor([&] { return !System.Sounds()[0]->IsPlaying(); }));
    }
    UnsetEnvironment("ADR_PARAMETERS");
    SetEnvironment("ADR_DEVICE", "null");

    SF_INFO Info{};
    SNDFILE* File = sf_open(Output.string().c_str(), SFM_READ, &Info);
    ASSERT_NE(File, nullptr) << sf_strerror(nullptr);
    std::vector<float> Samples(static_cast<std::size_t>(Info.frames * Info.channels));
    sf_readf_float(File, Samples.data(), Info.frames);
    sf_close(File);
    float Peak = 0;
    for (float S : Samples)
        Peak = std::max(Peak, std::fabs(S));
    // The tone was written at about 0.37 of full scale; the mix carries it.
    EXPECT_GT(Peak, 0.2f);
}

} // namespace
