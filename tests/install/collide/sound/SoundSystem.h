#pragma once
// The game's own sound header, under the name of the library's sound/SoundSystem.h.
struct GameSound {
    const char* Name = "the game's own sound/SoundSystem.h";
};
