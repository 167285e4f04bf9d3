#pragma once
// The sounds the component-path scenes play: distinct 44.1 kHz stereo sounds of 1 to 10 s, encoded
// by libsndfile (WAV, Ogg Vorbis) and LAME (MP3, 128 kbit/s), written as files and as the records of
// one archive per format. Made once into a folder and reused while its stamp matches.

#include "PathScene.h"

#include <filesystem>
#include <string>

namespace pathbench {

// How long the sounds of a set are: any length (most of them a fraction of 147 frames, so that a
// loop of one lasts a fraction of a frame more than a whole number of frames at 48 kHz), or whole
// tenths of a second (multiples of 147 frames at 44.1 kHz, whole numbers of frames at 48 kHz).
enum class Lengths { Any, Tenths };

// The duration in seconds of sound i: spread evenly over 1 to 10 s; with Tenths, rounded to a
// tenth of a second.
double soundSeconds(int index, Lengths lengths = Lengths::Any);

// Makes (or finds, from an earlier run) count sounds of the format under folder; threads encode in
// parallel. With shared, every record holds the bytes of sound 0 under a name of its own.
bool makeSoundSet(const std::filesystem::path& folder, Format format, int count, bool shared, int threads,
                  SoundSet& set, std::string& error, Lengths lengths = Lengths::Any);

// Makes (or finds) the one sound of the start-to-first-frame scenes: 0.1 s of a 1 kHz tone at
// 48 kHz, 16-bit stereo, whose very first frame is loud.
bool makeLatencySound(const std::filesystem::path& folder, SoundSet& set, std::string& error);

} // namespace pathbench
