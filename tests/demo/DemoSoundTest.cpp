// What the sound component makes of the demo archive, on the real engine's null device.
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/sound/SoundSystem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every sound, in table order: all records but the text and the enciphered one.
const std::vector<std::string> Playable = {
    "music/title.mod",           "music/menu.ogg",     "sounds/ui/click.wav",   "sounds/ui/confirm.aiff",
    "sounds/ambience/harp.flac", "sounds/fx/coin.mp3", "sounds/fx/powerup.mp2", "sounds/voice/hello.spx",
};

// What the window shows after "Load MVDb": every sound but the text and the enciphered record,
// and each of them plays on the engine.
TEST(DemoArchive, SoundSystemLoadsAndPlaysEverySound) {
    TSoundSystem Sound;
    std::vector<std::string> Loaded, Errors;
    Sound.OnLoad = [&](TObject*, std::int32_t, std::string& Name) { Loaded.push_back(Name); };
    Sound.OnError = [&](TObject*, std::string Text) { Errors.push_back(Text); };
    TMVDb Db;
    Db.SetFileName(SS_DEMO_ARCHIVE);
    Sound.LoadFromArchive(Db);
    ASSERT_EQ(Loaded, Playable);
    for (std::int32_t i = 0; i < Sound.Count(); ++i) {
        SCOPED_TRACE(Loaded[static_cast<std::size_t>(i)]);
        Sound.Play(i, false);
        EXPECT_EQ(Sound.GetVolume(i), 100) << "no output stream: the engine could not open the sound";
        Sound.Stop(i);
    }
    EXPECT_TRUE(Errors.empty());
}

} // namespace
