// The sound component against the recording stand-in library: exact calls into the library, the
// index rule, units, states, fades on a manual clock, loading and destruction.

#include <soundsystem/sound/SoundSystem.h>
#include "AllocationFailure.h"
#include <soundsystem/audio/Audiere.h>
#include "SoundTestSupport.h"
#include "../archive/SettledFile.h"
#include "StandIn.h"

#include <gtest/gtest.h>

#include <soundsystem/platform/DynamicLibrary.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>

using soundtest::TArchive;
using soundtest::TClock;
using soundtest::TEvents;
using Lines = std::vector<std::string>;

namespace {

const std::string WaveBytes = "RIFF....WAVEfmt not really a sound";
// The path by which the two-component test takes one more hold on the library at its end, so it
// has to name the same file that the component loads.
const std::string StandInLibrary = std::string(STANDIN_DIR) + "/" + audiere::AudioLibraryName;

class SoundSystem : public ::testing::Test {
protected:
    // Declared ahead of System, so that it is destroyed after it: fades hold timers on this
    // clock's host, and the component has to be able to give them back.
    TClock Clock;
    TEvents Events;
    std::unique_ptr<TSoundSystem> System;

    void SetUp() override {
        standin::Reset();
        Events.Clear();
        // The error handler goes in through the constructor because a failure to open the library
        // or the device is reported during construction, before Bind can attach anything.
        System = std::make_unique<TSoundSystem>(Events.Error());
        Events.Bind(*System);
    }
    void TearDown() override {
        System.reset();
        standin::Reset();
    }
    // Loads sounds named by the keys, each with its own bytes, and forgets the calls so far.
    void Load(const std::vector<std::string>& Keys) {
        std::vector<std::pair<std::string, std::string>> Records;
        // The key is appended to the bytes so that sounds differ in content and length, for
        // example 40 bytes for "a.wav": 34 of WaveBytes, a space and 5 of the key.
        for (const auto& Key : Keys)
            Records.emplace_back(Key, WaveBytes + " " + Key);
        TArchive Archive(Records);
        ASSERT_TRUE(System->LoadFromArchive(Archive.Db));
        // Compares with the number of keys just given, so Load expects an empty list beforehand
        // and keys with playable extensions. A failed ASSERT leaves this helper but not the
        // calling test.
        ASSERT_EQ(System->Count(), static_cast<std::int32_t>(Keys.size()));
        Events.Clear();
        standin::ClearCalls();
    }
    // The calls made by Action.
    template <class F> Lines CallsOf(F Action) {
        standin::ClearCalls();
        Action();
        // The calls are returned as a copy of the record so far, starting from the clear above, so
        // nothing done before Action can appear in the comparison.
        return standin::Calls();
    }
    std::string MemoryFileCall(std::int32_t Index, int Number) {
        TMemoryStream* Memory = System->Sounds()[static_cast<std::size_t>(Index)]->Memory();
        return "AdrCreateMemoryFile(" + standin::Text(Memory->Memory()) + ", " +
               std::to_string(Memory->Size()) + ") = file" + std::to_string(Number);
    }
    // One step equals the interval of 30 that the tests give their fades, so Tick(n) lets a
    // running fade take n steps.
    void Tick(int Ticks = 1) {
        for (int i = 0; i < Ticks; ++i)
            Clock.Host.Advance(30);
    }
};

TEST_F(SoundSystem, ConstructionOpensTheDefaultDeviceAndDestructionGivesItBackBeforeTheUnload) {
    EXPECT_EQ(standin::Calls(), (Lines{"load", "AdrOpenDevice(\"\", \"\") = device1", "device1.ref"}));
    EXPECT_TRUE(Events.Lines.empty());
    EXPECT_NE(System->Device(), nullptr);
    EXPECT_EQ(System->GetVersion(), "stand-in 1.0");
    // The unload line carries the count of library objects still alive; 0 shows that the device
    // was released while the library was still mapped.
    EXPECT_EQ(CallsOf([&] { System.reset(); }), (Lines{"device1.unref", "unload, 0 objects alive"}));
}

TEST_F(SoundSystem, WithoutADeviceItReportsOnceThenLoadsButPlaysNothing) {
    // The component made by SetUp already has its device. It is dropped first, because the failure
    // must be set before construction to have an effect.
    System.reset();
    standin::Reset();
    standin::FailEntryPoint("AdrOpenDevice");
    Events.Clear();
    System = std::make_unique<TSoundSystem>(Events.Error());
    Events.Bind(*System);
    EXPECT_EQ(Events.Lines, (Lines{"OnError Error initializing sound. Device Open failed !"}));
    // The handler runs inside the constructor, yet the sender it receives is the address the
    // finished component has.
    EXPECT_EQ(Events.Senders, (std::vector<TObject*>{System.get()}));
    EXPECT_EQ(System->Device(), nullptr);
    Load({"a.wav"});
    EXPECT_TRUE(CallsOf([&] {
                    System->Play(0, false);
                    System->FadeIn(0, 30);
                    Tick(3);
                }).empty());
    // Load cleared the construction error, so this one line is all that Play, FadeIn and three
    // ticks raised: a fade-in announces itself even when there is no stream to fade, and does not
    // finish.
    EXPECT_TRUE(Events.Lines.size() == 1 && Events.Lines[0] == "OnFadeInInitialize 0 a.wav");
    // No device was obtained, so there is none to release before the unload.
    EXPECT_EQ(CallsOf([&] { System.reset(); }), (Lines{"unload, 0 objects alive"}));
}

TEST_F(SoundSystem, AConstructionHandlerThatThrowsLeavesTheLibraryUnloaded) {
    System.reset();
    standin::Reset();
    standin::FailEntryPoint("AdrOpenDevice");
    // The exception leaves no object for the caller to destroy, so the library has to be released
    // while the constructor unwinds. The null handle and the unload line below show that it was.
    EXPECT_THROW(TSoundSystem([](TObject*, std::string) { throw std::runtime_error("handler failed"); }),
                 std::runtime_error);
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
    EXPECT_EQ(standin::Calls(),
              (Lines{"load", "AdrOpenDevice(\"\", \"\") = null", "unload, 0 objects alive"}));
}

TEST_F(SoundSystem, PlayMakesFileSourceAndStreamThenStopReleasesTheStream) {
    Load({"a.wav"});
    // A play builds a chain: memory file from the sound's bytes, sample source from the file,
    // stream from the source on the device. The repeat flag is set before play, so the stream
    // starts out looped.
    EXPECT_EQ(CallsOf([&] { System->Play(0, true); }),
              (Lines{MemoryFileCall(0, 1), "AdrOpenSampleSourceFromFile(file1, 0) = source1",
                     "AdrOpenSound(device1, source1, 0xffffffff) = stream1", "stream1.ref",
                     "stream1.setRepeat(1)", "stream1.play"}));
    const TSoundData& Item = *System->Sounds()[0];
    EXPECT_NE(Item.AudioFile(), nullptr);
    EXPECT_NE(Item.SoundSource(), nullptr);
    ASSERT_NE(Item.SoundStream(), nullptr);
    // One reference, the component's own. The single unref in Stop is therefore enough to destroy
    // the stream.
    EXPECT_EQ(standin::Stream("stream1")->References, 1);

    // Playing already: neither restarted nor given the new looped flag.
    EXPECT_EQ(CallsOf([&] { System->Play(0, false); }), (Lines{"stream1.isPlaying"}));
    // The second Play passed false for looping, but a playing stream is left as it is.
    EXPECT_TRUE(standin::Stream("stream1")->Repeat);

    EXPECT_EQ(CallsOf([&] { System->Stop(0); }),
              (Lines{"stream1.isPlaying", "stream1.stop", "stream1.unref"}));
    EXPECT_EQ(Item.SoundStream(), nullptr);
    EXPECT_EQ(standin::LiveObjects(), 1); // the device; the stream took its source and file along
    EXPECT_TRUE(CallsOf([&] { System->Stop(0); }).empty());
}

// A stream that ran to its end is still held, so there are three states to tell apart: no stream,
// playing, and ended. Volume and pitch are readable in the last two, while position needs a
// playing stream. Stop asks isPlaying, gets no, and leaves the ended stream alone.
TEST_F(SoundSystem, ASoundThatEndedKeepsItsStreamUntilTheNextPlayReplacesIt) {
    Load({"a.wav"});
    System->Play(0, false);
    System->SetVolume(0, 29);
    System->SetPitch(0, 7);
    standin::EndStream("stream1");

    EXPECT_EQ(System->GetPosition(0), -1);
    EXPECT_EQ(System->GetVolume(0), 29);
    EXPECT_EQ(System->GetPitch(0), 7);
    EXPECT_EQ(CallsOf([&] { System->Stop(0); }), (Lines{"stream1.isPlaying"}));

    // The new file and source are made before the old stream is released, and the new stream is
    // opened after that release. This order decides what is left when a step fails, as the replay
    // test below shows.
    EXPECT_EQ(
        CallsOf([&] { System->Play(0, false); }),
        (Lines{"stream1.isPlaying", MemoryFileCall(0, 2), "AdrOpenSampleSourceFromFile(file2, 0) = source2",
               "stream1.unref", "AdrOpenSound(device1, source2, 0xffffffff) = stream2", "stream2.ref",
               "stream2.setRepeat(0)", "stream2.play"}));
    EXPECT_EQ(standin::Stream("stream1"), nullptr);
    // The new stream starts from the library's defaults.
    EXPECT_EQ(System->GetVolume(0), 100);
    EXPECT_EQ(System->GetPitch(0), 10);
}

TEST_F(SoundSystem, APlayThatCannotMakeItsObjectsStaysSilentAndReportsNothing) {
    struct TCase {
        const char* Failing;
        // The number of library calls up to and including the failing one. A play makes file,
        // source and stream in that order, so a failing source means 2 calls, the second ending in
        // "= null".
        std::size_t CallsMade;
    };
    for (const TCase& Case : {TCase{"AdrCreateMemoryFile", 1}, TCase{"AdrOpenSampleSourceFromFile", 2},
                              TCase{"AdrOpenSound", 3}}) {
        SCOPED_TRACE(Case.Failing);
        TearDown();
        SetUp();
        Load({"a.wav"});
        // Set after Load and just before Play, so that the failure meets the play under test.
        standin::FailEntryPoint(Case.Failing);
        const Lines Calls = CallsOf([&] { System->Play(0, true); });
        EXPECT_EQ(Calls.size(), Case.CallsMade);
        EXPECT_TRUE(Calls.back().find(std::string(Case.Failing) + "(") == 0 &&
                    Calls.back().ends_with("= null"))
            << Calls.back();
        EXPECT_TRUE(Events.Lines.empty());
        // -1 means that the sound exists but has no stream, so a failed play leaves it as if it
        // had not been played.
        EXPECT_EQ(System->GetVolume(0), -1);
        EXPECT_EQ(standin::LiveObjects(), 1); // nothing but the device is left over
    }
}

TEST_F(SoundSystem, AReplayWhoseStreamCannotBeOpenedLosesTheEndedOne) {
    Load({"a.wav"});
    System->Play(0, false);
    standin::EndStream("stream1");
    standin::FailEntryPoint("AdrOpenSound");
    System->Play(0, false);
    // The ended stream was released before AdrOpenSound was tried, so after the failure neither
    // the old nor the new one exists, and the volume goes from readable to -1.
    EXPECT_EQ(System->Sounds()[0]->SoundStream(), nullptr);
    EXPECT_EQ(System->GetVolume(0), -1);
    EXPECT_EQ(standin::LiveObjects(), 1);
}

// An index that names no sound makes the setters, Stop and the fades do nothing, and the getters
// give 0. That differs from the -1 of a loaded sound without a stream. Play is the one call here
// that reports an error.
TEST_F(SoundSystem, IndexOutsideTheListIsNoSound) {
    for (const int Loaded : {0, 3}) {
        TearDown();
        SetUp();
        if (Loaded)
            Load({"a.wav", "b.wav", "c.wav"});
        // Loaded is itself the first index past the end: 0 for the empty list, 3 for three sounds.
        // The negative values check that a signed index is refused before it is used as a
        // position.
        for (const std::int32_t Index : {-1, Loaded, 5, std::numeric_limits<std::int32_t>::min()}) {
            SCOPED_TRACE(std::to_string(Loaded) + " loaded, index " + std::to_string(Index));
            Events.Clear();
            const Lines Calls = CallsOf([&] {
                System->SetVolume(Index, 50);
                System->SetPan(Index, 50);
                System->SetPitch(Index, 15);
                System->SetLooped(Index, true);
                System->Reset(Index);
                System->Stop(Index);
                System->FadeIn(Index, 30);
                System->FadeOut(Index, 30);
                EXPECT_EQ(System->GetVolume(Index), 0);
                EXPECT_EQ(System->GetPan(Index), 0);
                EXPECT_EQ(System->GetPitch(Index), 0);
                EXPECT_EQ(System->GetPosition(Index), 0);
                System->Play(Index, false);
            });
            EXPECT_TRUE(Calls.empty());
            // A single line for the whole series also shows that the two fades raised no
            // initialize event for a sound that does not exist.
            EXPECT_EQ(Events.Lines, (Lines{"OnError Unable to play sound no.:  " + std::to_string(Index)}));
        }
    }
}

// Setters on a sound without a stream are dropped, not remembered: nothing reaches the library,
// and the getters still give -1 afterwards.
TEST_F(SoundSystem, ASoundNeverPlayedReadsMinusOneAndIgnoresSetters) {
    Load({"a.wav"});
    EXPECT_TRUE(CallsOf([&] {
                    System->SetVolume(0, 50);
                    System->SetPan(0, 50);
                    System->SetPitch(0, 15);
                    System->SetLooped(0, true);
                    System->Reset(0);
                    EXPECT_EQ(System->GetVolume(0), -1);
                    EXPECT_EQ(System->GetPan(0), -1);
                    EXPECT_EQ(System->GetPitch(0), -1);
                    EXPECT_EQ(System->GetPosition(0), -1);
                }).empty());
}

// Volume is held to 0..100 and pan to -100..100, both divided by 100; pitch is held to 5..20 and
// divided by 10. So pitch 25 becomes 20 and then 2.0, pitch 1 becomes 5 and then 0.5, and pan -250
// becomes -100 and then -1.0.
TEST_F(SoundSystem, SettersClampAndDivideInDoubleBeforeTheFloat) {
    Load({"a.wav"});
    System->Play(0, false);
    standin::TStreamState& S = *standin::Stream("stream1");
    struct TCase {
        // The setter and, further down, the stream field it should change are member pointers, so
        // one loop can check all three pairs.
        void (TSoundSystem::*Set)(std::int32_t, std::int32_t);
        std::int32_t Value;
        double Expected; // before the conversion to float
        float standin::TStreamState::*Field;
    };
    const TCase Cases[] = {
        {&TSoundSystem::SetVolume, 150, 1.0, &standin::TStreamState::Volume},
        {&TSoundSystem::SetVolume, -5, 0.0, &standin::TStreamState::Volume},
        {&TSoundSystem::SetVolume, 29, 0.29, &standin::TStreamState::Volume},
        {&TSoundSystem::SetPan, -250, -1.0, &standin::TStreamState::Pan},
        {&TSoundSystem::SetPan, 101, 1.0, &standin::TStreamState::Pan},
        {&TSoundSystem::SetPan, -1, -0.01, &standin::TStreamState::Pan},
        {&TSoundSystem::SetPitch, 1, 0.5, &standin::TStreamState::Pitch},
        {&TSoundSystem::SetPitch, 25, 2.0, &standin::TStreamState::Pitch},
        {&TSoundSystem::SetPitch, 10, 1.0, &standin::TStreamState::Pitch},
        {&TSoundSystem::SetPitch, 7, 0.7, &standin::TStreamState::Pitch},
    };
    for (const TCase& Case : Cases) {
        (System.get()->*Case.Set)(0, Case.Value);
        // Compared without a tolerance: the field must hold exactly the float that the double
        // converts to.
        EXPECT_EQ(S.*Case.Field, static_cast<float>(Case.Expected)) << Case.Value;
    }
}

// The round trip depends on the getters rounding. 0.29 stored as a float is slightly less than
// 0.29, so times 100 it is about 28.999999, which plain truncation would turn into 28.
TEST_F(SoundSystem, EveryValueSetReadsBackAsSet) {
    Load({"a.wav"});
    System->Play(0, false);
    for (std::int32_t V = 0; V <= 100; ++V) {
        System->SetVolume(0, V);
        EXPECT_EQ(System->GetVolume(0), V);
    }
    for (std::int32_t V = -100; V <= 100; ++V) {
        System->SetPan(0, V);
        EXPECT_EQ(System->GetPan(0), V);
    }
    for (std::int32_t V = 5; V <= 20; ++V) {
        System->SetPitch(0, V);
        EXPECT_EQ(System->GetPitch(0), V);
    }
}

TEST_F(SoundSystem, GettersRoundToNearestWithTiesToEven) {
    Load({"a.wav"});
    System->Play(0, false);
    standin::TStreamState& S = *standin::Stream("stream1");
    struct TCase {
        float standin::TStreamState::*Field;
        float Value;
        std::int32_t Expected;
    };
    const float Infinity = std::numeric_limits<float>::infinity();
    // Volume and pan are multiplied by 100, pitch by 10. 0.125 gives 12.5, a tie that goes to the
    // even 12, while 0.375 gives 37.5 and goes to 38. Infinities end at the limits of a 32-bit
    // integer and NaN gives 0. The lowest integer is written as a subtraction because 2147483648
    // does not fit an int literal.
    const TCase Cases[] = {
        {&standin::TStreamState::Volume, 0.125f, 12},
        {&standin::TStreamState::Volume, 0.375f, 38},
        {&standin::TStreamState::Volume, 0.2951f, 30},
        {&standin::TStreamState::Volume, 0.2949f, 29},
        {&standin::TStreamState::Pan, -0.125f, -12},
        {&standin::TStreamState::Pan, -0.135f, -14},
        {&standin::TStreamState::Pitch, 1.25f, 12},
        {&standin::TStreamState::Pitch, 1.75f, 18},
        {&standin::TStreamState::Pitch, 0.55f, 6},
        {&standin::TStreamState::Volume, Infinity, 2147483647},
        {&standin::TStreamState::Pan, -Infinity, -2147483647 - 1},
        {&standin::TStreamState::Volume, std::nanf(""), 0},
    };
    for (const TCase& Case : Cases) {
        S.*Case.Field = Case.Value;
        // The field that was written decides which getter is asked.
        const std::int32_t Got = Case.Field == &standin::TStreamState::Volume ? System->GetVolume(0)
                                 : Case.Field == &standin::TStreamState::Pan  ? System->GetPan(0)
                                                                              : System->GetPitch(0);
        EXPECT_EQ(Got, Case.Expected) << Case.Value;
    }
}

TEST_F(SoundSystem, PositionOnlyFromAPlayingSeekableStream) {
    Load({"a.wav"});
    System->Play(0, false);
    standin::TStreamState& S = *standin::Stream("stream1");
    S.Position = 1234;
    // The order matters: a stream that has ended, or cannot seek, gives -1 without being asked for
    // its position.
    EXPECT_EQ(CallsOf([&] { EXPECT_EQ(System->GetPosition(0), 1234); }),
              (Lines{"stream1.isPlaying", "stream1.isSeekable", "stream1.getPosition"}));
    S.Seekable = false;
    EXPECT_EQ(System->GetPosition(0), -1);
    // Set back to seekable, so that the end of the stream is the sole reason for the next -1.
    S.Seekable = true;
    standin::EndStream("stream1");
    EXPECT_EQ(System->GetPosition(0), -1);
}

TEST_F(SoundSystem, LoopedAndResetGoToThePlayingStream) {
    Load({"a.wav"});
    System->Play(0, false);
    // Both go directly to the stream without asking isPlaying first. The check after it shows that
    // a reset leaves the repeat flag as set.
    EXPECT_EQ(CallsOf([&] {
                  System->SetLooped(0, true);
                  System->Reset(0);
              }),
              (Lines{"stream1.setRepeat(1)", "stream1.reset"}));
    EXPECT_TRUE(standin::Stream("stream1")->Repeat);
}

// Streams are numbered by play order, not by index: stream1 is a.wav, stream2 is c.wav and stream3
// is d.wav. The sound b.wav was not played, so it causes no call.
TEST_F(SoundSystem, StopAllStopsThePlayingAndLeavesTheRest) {
    Load({"a.wav", "b.wav", "c.wav", "d.wav"});
    System->Play(0, false);
    System->Play(2, true);
    System->Play(3, false);
    standin::EndStream("stream3");
    EXPECT_EQ(CallsOf([&] { System->StopAll(); }),
              (Lines{"stream1.isPlaying", "stream1.stop", "stream1.unref", "stream2.isPlaying",
                     "stream2.stop", "stream2.unref", "stream3.isPlaying"}));
    EXPECT_EQ(System->GetVolume(3), 100); // the ended stream is still held
}

TEST_F(SoundSystem, FadeInClimbsOnePercentPerTickAndEndsOnTheTickAfter100) {
    Load({"a.wav", "b.wav"});
    System->Play(1, false);
    System->FadeIn(1, 30);
    // The fade starts from 0 whatever the volume was; here it was the default 100.
    EXPECT_EQ(System->GetVolume(1), 0);
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeInInitialize 1 b.wav"}));
    EXPECT_EQ(Events.Senders[0], System.get());
    for (int Step = 1; Step <= 100; ++Step) {
        Tick();
        ASSERT_EQ(System->GetVolume(1), Step);
    }
    EXPECT_EQ(Events.Lines.size(), 1u);
    EXPECT_NE(System->Sounds()[1]->Timer(), nullptr);
    // Tick 101 reads the volume, finds 100 and ends the fade without setting it again. Reaching
    // 100 on the tick before was not yet the end, which is why the timer was still there.
    EXPECT_EQ(CallsOf([&] { Tick(); }), (Lines{"stream1.getVolume"}));
    // The two events differ in their number and sender. Initialize comes from the component with
    // the index, here 1; finalize comes from the sound itself with its number, which is the index
    // plus one, here 2.
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeInInitialize 1 b.wav", "OnFadeInFinalize 2 b.wav"}));
    EXPECT_EQ(Events.Senders[1], System->Sounds()[1].get());
    EXPECT_EQ(System->Sounds()[1]->Timer(), nullptr);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
    Tick(10);
    EXPECT_EQ(Events.Lines.size(), 2u);
}

TEST_F(SoundSystem, FadeOutFrom100StopsTheSoundAtOnePercent) {
    Load({"a.wav"});
    System->Play(0, true);
    System->FadeOut(0, 30);
    // Unlike a fade-in, a fade-out leaves the volume as it is at the start and lowers it from the
    // first tick on.
    EXPECT_EQ(System->GetVolume(0), 100);
    Tick(99);
    EXPECT_EQ(System->GetVolume(0), 1);
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeOutInitialize 0 a.wav"}));
    // Ticks 1 to 99 go from 100 down to 1. Tick 100 finds 1 and stops the sound instead of setting
    // the volume to 0, so the stream is released and the volume reads -1.
    EXPECT_EQ(CallsOf([&] { Tick(); }),
              (Lines{"stream1.getVolume", "stream1.isPlaying", "stream1.stop", "stream1.unref"}));
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeOutInitialize 0 a.wav", "OnFadeOutFinalize 1 a.wav"}));
    EXPECT_EQ(System->GetVolume(0), -1);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
}

TEST_F(SoundSystem, FadeStepsFollowTheVolumeAsItIsFound) {
    struct TCase {
        const char* What;
        bool FadeIn;
        bool Play;
        std::function<void(TSoundSystem&)> During; // after the first tick
        int TicksToEnd;                            // counted from the start
        std::int32_t VolumeAfterSecondTick;        // -2: not checked
    };
    // A fade keeps no count of its own but reads the current volume on each tick. In the first row
    // tick 1 gives 99, then the volume is set to 50, tick 2 gives 49, tick 50 gives 1 and tick 51
    // ends the fade. Without a stream the volume reads -1, which ends a fade-out just as 1 does.
    const TCase Cases[] = {
        {"fade-out continues from a volume set to 50", false, true,
         [](TSoundSystem& S) { S.SetVolume(0, 50); }, 51, 49},
        {"fade-out of a sound at 1 percent ends on its first tick", false, true, [](TSoundSystem&) {}, 1, -1},
        {"fade-out of a sound stopped meanwhile ends on the next tick", false, true,
         [](TSoundSystem& S) { S.Stop(0); }, 2, -1},
        {"fade-out of a sound never played ends on its first tick", false, false, [](TSoundSystem&) {}, 1,
         -1},
        {"fade-in that finds 100 ends on its first tick", true, true, [](TSoundSystem&) {}, 1, 100},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TearDown();
        SetUp();
        Load({"a.wav"});
        if (Case.Play)
            System->Play(0, false);
        // Picks out the row about a sound at 1 percent. The volume can be set only after the play,
        // since a setter without a stream has no effect.
        if (Case.TicksToEnd == 1 && !Case.FadeIn && Case.Play)
            System->SetVolume(0, 1);
        if (Case.FadeIn) {
            // FadeIn sets the volume to 0 at once, so the 100 that the first tick should find has
            // to be set after it.
            System->FadeIn(0, 30);
            System->SetVolume(0, 100);
        } else {
            System->FadeOut(0, 30);
        }
        const char* Finalize = Case.FadeIn ? "OnFadeInFinalize 1 a.wav" : "OnFadeOutFinalize 1 a.wav";
        int Ticks = 0;
        // Runs until the finalize event is the last line; the limit of 200 keeps a fade that does
        // not end from hanging the test. The initialize event is already recorded, so there is a
        // last line to look at.
        while (Ticks < 200 && Events.Lines.back() != Finalize) {
            Tick();
            if (++Ticks == 1)
                Case.During(*System);
            if (Ticks == 2 && Case.VolumeAfterSecondTick != -2 && Events.Lines.back() != Finalize) {
                EXPECT_EQ(System->GetVolume(0), Case.VolumeAfterSecondTick);
            }
        }
        EXPECT_EQ(Ticks, Case.TicksToEnd);
        EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
    }
}

TEST_F(SoundSystem, AFadeCutShortRaisesNoFinalize) {
    Load({"a.wav"});
    System->Play(0, false);
    System->FadeOut(0, 30);
    Tick(10);
    EXPECT_EQ(System->GetVolume(0), 90);
    System->FadeIn(0, 30);
    EXPECT_EQ(System->GetVolume(0), 0);
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeOutInitialize 0 a.wav", "OnFadeInInitialize 0 a.wav"}));
    // One timer and not two: the new fade takes the place of the old one, which could otherwise go
    // on lowering the volume that the new one raises.
    EXPECT_EQ(Clock.Host.ActiveTimers(), 1u);
    // A full fade-in from 0: 100 steps and one more tick that finds 100. The fade-out that was cut
    // off raises no finalize even now.
    Tick(101);
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeOutInitialize 0 a.wav", "OnFadeInInitialize 0 a.wav",
                                   "OnFadeInFinalize 1 a.wav"}));
}

TEST_F(SoundSystem, AFadeInWithoutAStreamWaitsForThePlay) {
    Load({"a.wav"});
    System->FadeIn(0, 30);
    // Without a stream there is no volume to raise, and the -1 that a fade-out takes as its end
    // does not end a fade-in. It keeps its timer and waits.
    Tick(500);
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeInInitialize 0 a.wav"}));
    EXPECT_EQ(Clock.Host.ActiveTimers(), 1u);
    System->Play(0, false);
    // A new stream starts at 100, which would end the waiting fade on its next tick, so a lower
    // value is set to make it climb: 41 after one tick, 100 after 59 more, and finalize on the
    // 60th.
    System->SetVolume(0, 40);
    Tick();
    EXPECT_EQ(System->GetVolume(0), 41);
    Tick(60);
    EXPECT_EQ(Events.Lines.back(), "OnFadeInFinalize 1 a.wav");
}

TEST_F(SoundSystem, AFadeKeepsTheFinalizeHandlerItStartedWith) {
    Load({"a.wav"});
    System->Play(0, false);
    System->SetVolume(0, 2);
    System->FadeOut(0, 30);
    bool Later = false;
    // Replaced while the fade is running. The fade took its handler when it started, so this one
    // is not called. From volume 2 the first tick gives 1 and the second ends the fade.
    System->OnFadeOutFinalize = [&](TObject*, std::int32_t, std::string) { Later = true; };
    Tick(2);
    EXPECT_FALSE(Later);
    EXPECT_EQ(Events.Lines.back(), "OnFadeOutFinalize 1 a.wav");
}

TEST_F(SoundSystem, AFinalizeHandlerMayStartTheNextFadeOrFreeTheSounds) {
    Load({"a.wav"});
    System->Play(0, true);
    System->SetVolume(0, 98);
    int Rounds = 0;
    // This runs from inside the timer event of the sound that has just finished fading. Starting a
    // fade replaces that timer, and Clear in the third round destroys the sound itself, so the
    // code that ends a fade must not touch the sound after the handler returns.
    System->OnFadeInFinalize = [&](TObject*, std::int32_t, std::string) {
        if (++Rounds < 3) {
            System->FadeIn(0, 30);
            System->SetVolume(0, 98);
        } else {
            System->Clear();
        }
    };
    System->FadeIn(0, 30);
    System->SetVolume(0, 98);
    // A round from 98 takes three ticks: 99, 100 and the tick that ends it. Three rounds need 9,
    // so 20 leave room to show that nothing runs on.
    Tick(20);
    EXPECT_EQ(Rounds, 3);
    EXPECT_EQ(System->Count(), 0);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
    EXPECT_EQ(standin::LiveObjects(), 1); // Clear gave the stream back
}

TEST_F(SoundSystem, IntervalZeroNeverSteps) {
    Load({"a.wav"});
    System->Play(0, false);
    System->FadeOut(0, 0);
    Tick(100);
    EXPECT_EQ(System->GetVolume(0), 100);
    // The fade has its timer object, but with interval 0 the host does not count it as active, so
    // the fade neither steps nor finishes.
    EXPECT_NE(System->Sounds()[0]->Timer(), nullptr);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
}

TEST_F(SoundSystem, DestructionEndsFadesAndStreamsBeforeTheDeviceAndTheUnload) {
    Load({"a.wav", "b.wav", "c.wav", "d.wav"});
    System->Play(0, true);
    System->Play(1, false);
    System->Play(2, false);
    standin::EndStream("stream3");
    System->FadeOut(0, 30);
    System->FadeIn(3, 30); // no stream: keeps ticking
    EXPECT_EQ(Clock.Host.ActiveTimers(), 2u);
    // Sounds are torn down in list order. A playing stream is stopped and released; the ended
    // stream3 is released without a stop, though Stop would have left it. The device follows after
    // the last stream, and the unload comes at the very end.
    EXPECT_EQ(CallsOf([&] { System.reset(); }),
              (Lines{"stream1.isPlaying", "stream1.stop", "stream1.unref", "stream2.isPlaying",
                     "stream2.stop", "stream2.unref", "stream3.isPlaying", "stream3.unref", "device1.unref",
                     "unload, 0 objects alive"}));
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
    // Advancing the clock after the destruction would show a timer that still called into the
    // freed component.
    Tick(10);
}

TEST_F(SoundSystem, LoadFromArchiveTakesPlayableKeysAndGivesTheLastResult) {
    TMVDbWriter Writer;
    Writer.Add("a.wav", WaveBytes);
    Writer.Add("readme.txt", std::string("not a sound"));
    // The extension here belongs to the directory part. The last part, "readme", has none, so the
    // record is not taken for a sound.
    Writer.Add("dir.ogg\\readme", std::string("not a sound either"));
    Writer.Add("b.MP3", std::string("ID3 bytes"));
    Writer.Add("damaged.flac", std::string("fLaC bytes"));
    // Record 4 is damaged.flac, counting from 0. With a changed digest byte its content no longer
    // matches, so reading it fails although the key is playable.
    Writer.Record(4).Digest[0] ^= 0xFF;
    const std::string Path = (soundtest::TestFolder() / "mixed.MVDb").string();
    ASSERT_TRUE(Writer.Save(Path));
    TMVDb Archive;
    Archive.SetFileName(Path);
    Archive.SetOpenMode(opReadOnly);

    EXPECT_FALSE(System->LoadFromArchive(Archive)); // the last playable record is damaged
    EXPECT_EQ(Events.Lines, (Lines{"OnLoad 0 a.wav", "OnLoad 1 b.MP3"}));
    ASSERT_EQ(System->Count(), 2);
    const TSoundData& B = *System->Sounds()[1];
    EXPECT_EQ(B.Name(), "b.MP3");
    // The number is the position in the list plus one, not the position in the archive, where
    // b.MP3 is the fourth record.
    EXPECT_EQ(B.Number(), 2);
    EXPECT_EQ(B.FileType(), 2);
    EXPECT_EQ(B.TargetVolume(), 100);
    EXPECT_EQ(B.Device(), System->Device());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(B.Memory()->Memory()), B.Memory()->Size()),
              "ID3 bytes");
    EXPECT_TRUE(System->IsLoaded("b.MP3"));
    // Loaded names are compared with their case, while the extension is recognised in either case.
    EXPECT_FALSE(System->IsLoaded("b.mp3"));
    EXPECT_FALSE(System->IsLoaded("damaged.flac"));

    // Again: nothing new is read or announced.
    Events.Clear();
    // The result is false again because the damaged record is tried last once more; the sounds
    // already loaded count as successes but raise no event.
    EXPECT_FALSE(System->LoadFromArchive(Archive));
    EXPECT_TRUE(Events.Lines.empty());
    EXPECT_EQ(System->Count(), 2);
}

// Entries that point at one record load as several sounds over one copy of its bytes, read once;
// the whole load is charged to one inflation budget, which an enclosing budget shares.
TEST_F(SoundSystem, LoadFromArchiveReadsARecordOnceForEveryKeyOnIt) {
    const std::string Shared = WaveBytes + std::string(5000, 'x');
    TMVDbWriter Writer;
    Writer.Add("a.wav", Shared);
    Writer.Add("other.wav", WaveBytes);
    Writer.Add("b.wav", std::string("stub"));
    Writer.Add("c.WAV", std::string("stub"));
    Writer.Add("A.WAV", std::string("hidden by a.wav"));
    // Records 2 and 3 are redirected to the bytes of record 0, so their stub contents should not
    // turn up in a sound. A.WAV keeps its own offset, but is looked up as a.wav and so shares the
    // same bytes.
    Writer.Record(2).Offset = Writer.RecordOffset(0);
    Writer.Record(3).Offset = Writer.RecordOffset(0);
    const std::string Path = (soundtest::TestFolder() / "aliases.MVDb").string();
    ASSERT_TRUE(Writer.Save(Path));
    TMVDb Archive;
    Archive.SetFileName(Path);
    Archive.SetOpenMode(opReadOnly);

    TInflateBudget Budget(Archive);
    EXPECT_TRUE(System->LoadFromArchive(Archive));
    EXPECT_EQ(Events.Lines, (Lines{"OnLoad 0 a.wav", "OnLoad 1 other.wav", "OnLoad 2 b.wav", "OnLoad 3 c.WAV",
                                   "OnLoad 4 A.WAV"}));
    ASSERT_EQ(System->Count(), 5);
    const auto& Sounds = System->Sounds();
    for (int I : {2, 3, 4}) {
        EXPECT_EQ(Sounds[I]->Memory(), Sounds[0]->Memory()) << Sounds[I]->Name();
        EXPECT_EQ(Sounds[I]->Number(), I + 1);
    }
    EXPECT_NE(Sounds[1]->Memory(), Sounds[0]->Memory());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Sounds[3]->Memory()->Memory()), Sounds[3]->Memory()->Size()),
              Shared);
    // Five sounds, but two contents: the shared one and that of other.wav. The three further names
    // on the shared record add nothing to the budget.
    EXPECT_EQ(Budget.Used(), Shared.size() + WaveBytes.size()); // each record inflated once
}

// Entries on a record that fails to read fail with it, without being read again: a load of four
// names of four MiB of silence with a wrong digest inflates it once, where reading it for each name
// would pass the archive's inflation bound. Nothing is loaded or reported, and the archive keeps the
// digest as the reason.
TEST_F(SoundSystem, LoadFromArchiveReadsAFailingRecordOnceForEveryKeyOnIt) {
    const std::string Silence = WaveBytes + std::string(4u << 20, '\0');
    TMVDbWriter Writer;
    Writer.Add("bad.wav", Silence);
    Writer.Record(0).Digest[0] ^= 1;
    for (int I = 1; I <= 3; ++I) {
        Writer.Add("alias" + std::to_string(I) + ".wav", std::string("stub"));
        Writer.Record(static_cast<std::size_t>(I)).Offset = Writer.RecordOffset(0);
    }
    const std::string Path = (soundtest::TestFolder() / "failing-aliases.MVDb").string();
    ASSERT_TRUE(Writer.Save(Path));
    // Checks what the test rests on: the file is so small that inflating the silence twice would
    // exceed the archive's limit. If the writer compressed less, the test would prove nothing.
    ASSERT_LT(std::filesystem::file_size(Path) * MVDbMaxInflateRatio, 2 * Silence.size());
    TMVDb Archive;
    Archive.SetFileName(Path);
    Archive.SetOpenMode(opReadOnly);

    TInflateBudget Budget(Archive);
    EXPECT_FALSE(System->LoadFromArchive(Archive));
    EXPECT_EQ(System->Count(), 0);
    EXPECT_TRUE(Events.Lines.empty());
    // The content is charged once even though its digest then failed, so the three aliases took
    // over the failure without another read.
    EXPECT_EQ(Budget.Used(), Silence.size());
    EXPECT_EQ(Archive.LastFailure(), TMVDbFailure::mfDigestMismatch) << Archive.LastFailureText();
}

// A load large enough to read its records ahead on threads gives what a load of the same archive
// gives when it cannot (the archive was written a moment ago, so its table is not cached): the same
// events in the archive's order on the loading thread, damaged records skipped, aliases over one
// copy of their bytes, one budget.
TEST_F(SoundSystem, LoadFromArchiveGivesTheSameWithRecordsReadAhead) {
    std::vector<std::string> Contents;
    TMVDbWriter Writer;
    for (int I = 0; I < 12; ++I) {
        // Sizes in whole 16 bytes: two contents the heap puts one after the other then lie further
        // apart than two in the read-ahead's block.
        const std::size_t Size = (WaveBytes.size() + 70000 + 1000 * static_cast<std::size_t>(I) + 15) / 16 * 16;
        Contents.push_back(WaveBytes + std::string(Size - WaveBytes.size(), static_cast<char>('a' + I)));
        // Every fourth record, s3, s7 and s11, gets a key that is not playable, so the records
        // read ahead do not lie next to each other in the archive.
        Writer.Add(std::string("s") + std::to_string(I) + (I % 4 == 3 ? ".txt" : ".wav"), Contents.back());
    }
    Writer.Add("alias.wav", std::string("stub"));
    Writer.Record(12).Offset = Writer.RecordOffset(1);
    Writer.Record(5).Digest[0] ^= 1;
    Writer.Record(8).Payload.back() ^= 0x40; // its Adler-32
    const std::string Path = (soundtest::TestFolder() / "ahead.MVDb").string();
    const std::thread::id Loader = std::this_thread::get_id();
    std::vector<std::string> Runs[2];
    std::vector<std::uint64_t> Used;
    for (int Run = 0; Run < 2; ++Run) {
        SCOPED_TRACE(Run == 0 ? "fresh file" : "settled file");
        TearDown();
        SetUp();
        // Saved anew for each run, so that the first run meets a fresh file; the second then waits
        // until the same content counts as settled.
        ASSERT_TRUE(Writer.Save(Path));
        if (Run == 1)
            ASSERT_TRUE(WaitUntilTrusted(Path)); // the table cache trusts it, so it is read ahead
        else if (TableTrustedNow(Path))
            GTEST_SKIP() << "the machine took longer than the file clock's ticks between writing and reading";
        TMVDb Archive;
        Archive.SetFileName(Path);
        Archive.SetOpenMode(opReadOnly);
        bool OnLoader = true;
        // Takes the place of the bound handler in order to note the thread as well: reading may
        // happen on other threads, but the events must come on the one that called the load.
        System->OnLoad = [&](TObject*, std::int32_t Index, std::string& Name) {
            OnLoader = OnLoader && std::this_thread::get_id() == Loader;
            Events.Lines.push_back(std::string("OnLoad ") + std::to_string(Index) + " " + Name);
        };
        TInflateBudget Budget(Archive);
        // True in spite of two damaged records, because the result is that of the last playable
        // one, alias.wav.
        EXPECT_TRUE(System->LoadFromArchive(Archive));
        EXPECT_TRUE(OnLoader);
        Used.push_back(Budget.Used());
        const auto& Sounds = System->Sounds();
        for (const auto& Sound : Sounds) {
            const std::string Bytes(reinterpret_cast<const char*>(Sound->Memory()->Memory()),
                                    static_cast<std::size_t>(Sound->Memory()->Size()));
            // The number in the name leads back to the original content: "s10.wav" without its
            // first letter parses as 10. The alias has the content of record 1.
            const std::size_t I = Sound->Name() == "alias.wav" ? 1 : std::stoul(Sound->Name().substr(1));
            EXPECT_EQ(Bytes, Contents[I]) << Sound->Name();
        }
        ASSERT_EQ(Sounds.back()->Name(), "alias.wav");
        EXPECT_EQ(Sounds.back()->Memory(), Sounds[1]->Memory());
        // Read ahead, the contents lie one after the other in one block.
        const auto* First = Sounds[0]->Memory()->Memory();
        const auto* Second = Sounds[1]->Memory()->Memory();
        // Contents in the block start at multiples of 16. The first has 34 + 70000 = 70034 bytes,
        // raised by the size rule above to 70048, so the second starts 70048 bytes further on when
        // it was read ahead, and elsewhere when it was not.
        EXPECT_EQ(Second == First + (Contents[0].size() + 15) / 16 * 16, Run == 1);
        Runs[Run] = Events.Lines;
    }
    // Of s0 to s11, the three .txt keys and the damaged s5 and s8 drop out. The remaining seven
    // and the alias get consecutive indexes, so a skipped record leaves no gap.
    EXPECT_EQ(Runs[0], (Lines{"OnLoad 0 s0.wav", "OnLoad 1 s1.wav", "OnLoad 2 s2.wav", "OnLoad 3 s4.wav",
                              "OnLoad 4 s6.wav", "OnLoad 5 s9.wav", "OnLoad 6 s10.wav", "OnLoad 7 alias.wav"}));
    EXPECT_EQ(Runs[1], Runs[0]);
    EXPECT_EQ(Used[1], Used[0]);
}

// A read-ahead thread that cannot get its own buffer (the 8 KiB it reads payload pieces into)
// stops the read-ahead: every record is then read by the load itself, with the same result.
TEST_F(SoundSystem, LoadFromArchiveWithoutMemoryForTheReadAheadLoadsEverything) {
    TMVDbWriter Writer;
    std::vector<std::string> Contents;
    for (int I = 0; I < 8; ++I) {
        Contents.push_back(WaveBytes + std::string(70000, static_cast<char>('a' + I)));
        Writer.Add(std::string("s") + std::to_string(I) + ".wav", Contents.back());
    }
    const std::string Path = (soundtest::TestFolder() / "nomemory.MVDb").string();
    ASSERT_TRUE(Writer.Save(Path));
    // Without this wait the file would be too fresh to be read ahead, and the buffer whose
    // allocation should fail would not be asked for.
    ASSERT_TRUE(WaitUntilTrusted(Path));
    TMVDb Archive;
    Archive.SetFileName(Path);
    Archive.SetOpenMode(opReadOnly);
    // Opened before the failure is set, so that an allocation made while opening cannot use it up.
    ASSERT_TRUE(Archive.EnsureOpen());
    soundtest::FailNextAllocationOf(8 * 1024);
    const bool Result = System->LoadFromArchive(Archive);
    // Size 0 switches the failure off. It comes before the checks, which allocate memory
    // themselves.
    soundtest::FailNextAllocationOf(0);
    // Shows that the failure was really met; a load that did not ask for such a buffer would pass
    // the other checks as well.
    EXPECT_TRUE(soundtest::AllocationFailed());
    EXPECT_TRUE(Result);
    ASSERT_EQ(System->Count(), 8);
    for (int I = 0; I < 8; ++I) {
        auto& Memory = *System->Sounds()[static_cast<std::size_t>(I)]->Memory();
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(Memory.Memory()), static_cast<std::size_t>(Memory.Size())),
                  Contents[static_cast<std::size_t>(I)]);
    }
    EXPECT_EQ(Events.Lines.size(), 8u);
}

TEST_F(SoundSystem, LoadFromArchiveResults) {
    struct TCase {
        const char* What;
        std::vector<std::string> Keys;
        bool Expected;
        std::int32_t Count;
    };
    // A load that finds nothing to play gives false, as does an empty archive. "song." ends in a
    // dot and so has no extension.
    const TCase Cases[] = {
        {"no playable key", {"notes.txt", "song."}, false, 0},
        {"empty archive", {}, false, 0},
        {"every key playable", {"x.mod", "y.Wav", "z.spx"}, true, 3},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TearDown();
        SetUp();
        std::vector<std::pair<std::string, std::string>> Records;
        for (const auto& Key : Case.Keys)
            Records.emplace_back(Key, "bytes of " + Key);
        TArchive Archive(Records);
        EXPECT_EQ(System->LoadFromArchive(Archive.Db), Case.Expected);
        EXPECT_EQ(System->Count(), Case.Count);
        if (Case.Count) {
            EXPECT_TRUE(System->LoadFromArchive(Archive.Db)); // loaded already counts as loaded
        }
    }
    TearDown();
    SetUp();
    TMVDb Missing;
    Missing.SetFileName((soundtest::TestFolder() / "missing.MVDb").string());
    Missing.SetOpenMode(opReadOnly);
    EXPECT_FALSE(System->LoadFromArchive(Missing));
    EXPECT_EQ(System->Count(), 0);
    EXPECT_TRUE(Events.Lines.empty());
}

TEST_F(SoundSystem, OnLoadSeesTheNewCountAndCannotRenameTheSound) {
    TArchive Archive(soundtest::TRecords{{"a.wav", "aaa"}, {"b.wav", "bbb"}});
    std::vector<std::int32_t> Counts;
    // The sound is already in the list when the handler runs, hence the counts 1 and 2. Name can
    // be changed, but it is not the name the sound keeps.
    System->OnLoad = [&](TObject*, std::int32_t, std::string& Name) {
        Counts.push_back(System->Count());
        Name = "renamed";
    };
    EXPECT_TRUE(System->LoadFromArchive(Archive.Db));
    EXPECT_EQ(Counts, (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(System->Sounds()[0]->Name(), "a.wav");
    EXPECT_TRUE(System->IsLoaded("a.wav"));
    EXPECT_FALSE(System->IsLoaded("renamed"));
}

TEST_F(SoundSystem, AnOnLoadHandlerThatThrowsIsReportedAndTheSoundStays) {
    TArchive Archive(soundtest::TRecords{{"a.wav", "aaa"}});
    System->OnLoad = [](TObject*, std::int32_t, std::string& Name) {
        Name = "changed.wav";
        throw std::runtime_error("handler failed");
    };
    // The sound was added before the handler ran, so the exception does not undo the load and the
    // result is still true. The error text uses the name as the handler left it.
    EXPECT_TRUE(System->LoadSound("a.wav", Archive.Db));
    EXPECT_EQ(Events.Lines, (Lines{"OnError Error while loading changed.wav !"}));
    ASSERT_EQ(System->Count(), 1);
    EXPECT_TRUE(System->IsLoaded("a.wav"));
    System->Play(0, false);
    EXPECT_EQ(System->GetVolume(0), 100);
}

TEST_F(SoundSystem, AllocationFailuresWhileLoadingAreReportedAndLeaveTheListUsable) {
    const std::string Content(4099, 'w'); // a size no other allocation of the load has
    struct TCase {
        const char* What;
        std::size_t Size;
        const char* Error;
        std::int32_t Count; // entries after the failed load
    };
    // The rows follow the order of the load: the stream for the bytes, the record's content, then
    // the sound object. The list entry is appended before the sound object is made, so the last
    // row alone leaves an entry behind, holding null.
    const TCase Cases[] = {
        {"memory stream", sizeof(TMemoryStream), "OnError Internal error. Memorystream not assigned !", 0},
        {"record content", Content.size(), "OnError Error while loading a.wav !", 0},
        {"sound item", sizeof(TSoundData), "OnError Error while loading a.wav !", 1},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.What);
        TearDown();
        SetUp();
        TArchive Archive(soundtest::TRecords{{"a.wav", Content}});
        ASSERT_TRUE(Archive.Db.EnsureOpen());
        soundtest::FailNextAllocationOf(Case.Size);
        const bool Result = System->LoadSound("a.wav", Archive.Db);
        soundtest::FailNextAllocationOf(0);
        ASSERT_TRUE(soundtest::AllocationFailed());
        EXPECT_FALSE(Result);
        EXPECT_EQ(Events.Lines, (Lines{Case.Error}));
        ASSERT_EQ(System->Count(), Case.Count);
        EXPECT_FALSE(System->IsLoaded("a.wav"));
        if (Case.Count == 1) {
            // The entry appended before the item failed stays, empty: no sound, no name to report.
            EXPECT_EQ(System->Sounds()[0], nullptr);
            // An empty entry is treated like an index outside the list, giving 0 and an error on
            // Play, and not like a sound without a stream, which gives -1.
            EXPECT_EQ(System->GetVolume(0), 0);
            System->Play(0, false);
            EXPECT_EQ(Events.Lines.back(), "OnError Unable to play sound no.:  0");
        }
        // The next try loads it, behind any empty entry.
        Events.Clear();
        EXPECT_TRUE(System->LoadSound("a.wav", Archive.Db));
        // The new sound is appended, not put into the empty entry, so its index equals the count
        // after the failed try: 0 in the first two rows, 1 in the last.
        EXPECT_EQ(Events.Lines, (Lines{"OnLoad " + std::to_string(Case.Count) + " a.wav"}));
        EXPECT_TRUE(System->IsLoaded("a.wav"));
    }
}

TEST_F(SoundSystem, ARecordThatCannotBeReadAddsNothingAndReportsNothing) {
    TArchive Archive(soundtest::TRecords{{"a.wav", "aaa"}});
    // The archive has no such key. Apart from the result the failure is silent, unlike a failed
    // allocation, which raises OnError.
    EXPECT_FALSE(System->LoadSound("other.wav", Archive.Db));
    EXPECT_EQ(System->Count(), 0);
    EXPECT_TRUE(Events.Lines.empty());
}

TEST_F(SoundSystem, ClearFreesEverySoundAndGivesBackTheirStreams) {
    Load({"a.wav", "b.wav"});
    System->Play(0, true);
    System->Play(1, true);
    System->FadeOut(1, 30);
    System->Clear();
    EXPECT_EQ(System->Count(), 0);
    EXPECT_TRUE(System->Sounds().empty());
    EXPECT_FALSE(System->IsLoaded("a.wav"));
    // The device is the one object left, so both streams went with their sounds, including the one
    // that was still fading.
    EXPECT_EQ(standin::LiveObjects(), 1);
    EXPECT_EQ(Clock.Host.ActiveTimers(), 0u);
    Load({"a.wav"}); // loads again under index 0
}

// The library handle is shared by all components, while each has its own device and its own hold
// on the library. Destroying the first component clears the shared handle, after which the version
// reads as empty, but streams already made keep working as long as the second hold keeps the code
// mapped.
TEST_F(SoundSystem, TwoComponentsShareTheLibraryAndTheFirstUnloadClearsTheHandle) {
    void* Handle = audiere::AudioLibraryHandle;
    auto Second = std::make_unique<TSoundSystem>();
    EXPECT_EQ(audiere::AudioLibraryHandle, Handle);
    soundtest::TArchive Archive(soundtest::TRecords{{"a.wav", WaveBytes}});
    ASSERT_TRUE(Second->LoadFromArchive(Archive.Db));
    Second->Play(0, true);
    EXPECT_EQ(CallsOf([&] { System.reset(); }), (Lines{"device1.unref"}));
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
    // The second component's hold keeps the library mapped: its sound still stops.
    EXPECT_EQ(Second->GetVersion(), "");
    EXPECT_EQ(CallsOf([&] { Second->Stop(0); }),
              (Lines{"stream1.isPlaying", "stream1.stop", "stream1.unref"}));
    // The device is released as usual, but no unload follows, because the shared handle is already
    // null.
    EXPECT_EQ(CallsOf([&] { Second.reset(); }), (Lines{"device2.unref"}));
    // The hold of the second load is never given back; do it here, for the tests that follow.
    void* Left = platform::HoldLoadedLibrary(StandInLibrary);
    ASSERT_NE(Left, nullptr);
    // Two closes for two holds: the one just taken to get the handle back, and the one left over
    // from the second component. After the second close the unload is recorded.
    platform::CloseLibrary(Left);
    platform::CloseLibrary(Left);
    EXPECT_EQ(standin::Calls().back(), "unload, 0 objects alive");
}

// The extension is what follows the last dot in the last part of the name, where a slash,
// backslash or colon ends a part. So "a.b.mp3" gives 2, "c:.wav" gives 4, and "a.wav:stream" gives
// 0, since "stream" has no dot. Case does not matter, a near miss such as "aif" is not accepted,
// and 0 means not playable.
TEST(SoundSystemFileType, ExtensionDecidesTheCode) {
    const std::pair<const char*, int> Cases[] = {
        {"song.mod", 1}, {"song.XM", 1},         {"song.s3m", 1},       {"song.It", 1},
        {"a.mp2", 2},    {"a.b.mp3", 2},         {"theme.ogg", 3},      {"x.wav", 4},
        {"x.Wav", 4},    {"x.WAV", 4},           {"x.aiff", 5},         {"x.aif", 0},
        {"x.flac", 6},   {"x.spx", 7},           {"ends in dot.", 0},   {"noext", 0},
        {"", 0},         {"dir.ogg\\readme", 0}, {"dir\\theme.ogg", 3}, {"dir.x/song", 0},
        {"c:.wav", 4},   {"a.wav:stream", 0},    {"x.w\xC3\xA4v", 0},   {".wav", 4},
    };
    for (const auto& [Name, Code] : Cases)
        EXPECT_EQ(TSoundSystem::GetFileType(Name), Code) << Name;
}

} // namespace
