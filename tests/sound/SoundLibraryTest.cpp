// The sound component when the audio library cannot be used: built once where no library can be
// found, and once where the library found lacks an entry point (the recording stand-in without
// AdrCreateMemoryFile, which then also shows what was called).

#include <soundsystem/sound/SoundSystem.h>
#include "SoundTestSupport.h"
#ifdef WITH_STANDIN
#include "StandIn.h"
#endif

#include <gtest/gtest.h>

using Lines = std::vector<std::string>;

TEST(SoundSystemWithoutLibrary, ReportsOnceAndStillLoadsSoundsButPlaysNothing) {
    soundtest::TClock Clock;
    soundtest::TEvents Events;
    auto System = std::make_unique<TSoundSystem>(Events.Error());
    EXPECT_EQ(Events.Lines, (Lines{"OnError Error initializing sound. Audiere.dll was not loaded !"}));
    EXPECT_EQ(System->Device(), nullptr);
    EXPECT_EQ(System->GetVersion(), "");

    Events.Bind(*System);
    soundtest::TArchive Archive(soundtest::TRecords{{"a.wav", "RIFF"}, {"b.ogg", "OggS"}});
    EXPECT_TRUE(System->LoadFromArchive(Archive.Db));
    EXPECT_EQ(System->Count(), 2);
    Events.Clear();
    System->Play(0, true);
    System->FadeOut(1, 30);
    Clock.Host.Advance(30);
    EXPECT_EQ(System->GetVolume(0), -1);
    EXPECT_EQ(Events.Lines, (Lines{"OnFadeOutInitialize 1 b.ogg", "OnFadeOutFinalize 2 b.ogg"}));
    System.reset();
#ifdef WITH_STANDIN
    // Nothing but the load and the unload: no entry point of an incomplete library is called.
    EXPECT_EQ(standin::Calls(), (Lines{"load", "unload, 0 objects alive"}));
#endif
}

TEST(SoundSystemWithoutLibrary, ConstructionWithoutAHandlerDropsTheMessage) {
    TSoundSystem System;
    EXPECT_EQ(System.Device(), nullptr);
    EXPECT_EQ(System.Count(), 0);
}
