#pragma once
// The sounds the component-path scenes play: distinct 44.1 kHz stereo sounds of 1 to 10 s, encoded
// by libsndfile (WAV, Ogg Vorbis) and LAME (MP3, 128 kbit/s), written as files and as the records of
// one archive per format. Made once into a folder and reused while its stamp matches.

#include "PathScene.h"

#include <filesystem>
#include <string>

namespace pathbench {

// The duration in seconds of sound i: 1 to 10 s, most of them short, as a game's effects are.
double soundSeconds(int index);

// Makes (or finds, from an earlier run) count sounds of the format under folder; threads encode in
// parallel. With shared, every record holds the bytes of sound 0 under a name of its own.
bool makeSoundSet(const std::filesystem::path& folder, Format format, int count, bool shared, int threads,
                  SoundSet& set, std::string& error);

} // namespace pathbench
