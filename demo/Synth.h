#pragma once
// Small synthesis kit for the demo sounds: every sound is made from a few oscillators and
// envelopes, with fixed noise seeds, so nothing in the demo archive is left to chance.

#include <cstdint>
#include <vector>

// Interleaved float samples in -1..1.
struct TPcm {
    int Rate = 44100;
    int Channels = 1;
    std::vector<float> Samples;

    std::size_t Frames() const { return Channels ? Samples.size() / Channels : 0; }
    // The samples as 16-bit integers, clipped.
    std::vector<std::int16_t> ToInt16() const;
};

// Frequency in hertz of a MIDI note number (69 = A4 = 440 Hz).
double NoteHz(int Note);

// The sounds of the demo. Each is short, soft at its edges and peaks below full scale.
TPcm MakeClick();   // a soft wooden tick for a button
TPcm MakeChime();   // two bell tones rising a fifth, stereo
TPcm MakeHarp();    // a plucked arpeggio, stereo
TPcm MakePad();     // a slow four-chord pad, stereo, loops cleanly
TPcm MakeCoin();    // two quick bright notes
TPcm MakePowerUp(); // a rising arpeggio sweep
TPcm MakeVoice();   // a sung vowel glide at 16 kHz, mono
TPcm MakeFanfare(); // a short brass-like fanfare, stereo
