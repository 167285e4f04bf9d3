#pragma once
// Encoders for the demo sounds: each turns PCM into the bytes of a complete sound file in memory.
// All raise std::runtime_error when the encoder refuses the input.

#include "Synth.h"

#include <cstdint>
#include <vector>

using TBytes = std::vector<std::uint8_t>;

TBytes EncodeWav(const TPcm& Pcm);    // RIFF WAVE, 16-bit PCM
TBytes EncodeAiff(const TPcm& Pcm);   // AIFF, 16-bit PCM
TBytes EncodeFlac(const TPcm& Pcm);   // FLAC, 16-bit
TBytes EncodeVorbis(const TPcm& Pcm); // Ogg Vorbis
TBytes EncodeMp3(const TPcm& Pcm);    // MPEG-1 layer III, constant bit rate
TBytes EncodeMp2(const TPcm& Pcm);    // MPEG-1 layer II
TBytes EncodeSpeex(const TPcm& Pcm);  // Speex in Ogg; mono, 8, 16 or 32 kHz
