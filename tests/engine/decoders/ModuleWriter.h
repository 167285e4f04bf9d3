#pragma once
// Tiny tracker modules written from scratch: one looped sample holding whole cycles of a sine,
// one note of it on the first row of the first two channels (the first at full volume, the second
// at half), and a pattern break that ends the song after a given number of rows.

#include "TestAudio.h"

namespace dectest {

struct ModuleSpec {
    int rows = 16;         // rows before the song ends (at speed 6, tempo 125: 0.12 s a row)
    int cycleSamples = 32; // samples in one cycle of the sine
    int cycles = 8;        // cycles in the looped sample
    int orders = 1;        // times the pattern is played (MOD only; up to 128)
};

// A 4-channel ProTracker module ("M.K."), note A-2 (period 254).
Bytes writeMod(const ModuleSpec& spec);
// The same tone as an 8-channel XM (linear frequencies), note A-4.
Bytes writeXm(const ModuleSpec& spec);

// The same tone as a Scream Tracker 3 module (channels panned hard left and right), note A-4.
Bytes writeS3m(const ModuleSpec& spec);

// The same tone as an Impulse Tracker module in sample mode (no instruments), note A-5.
Bytes writeIt(const ModuleSpec& spec);

// A Scream Tracker 3 song of four channels that keeps its player busy: notes every few rows, a
// long unlooped sample with sample offsets, volume slides, vibrato, tone portamento, arpeggio,
// tremolo, retriggers and a tempo change, over four patterns (7.68 s each at speed 6, tempo 125)
// played in a shuffled order orders times (at most 254). Effects like these leave state behind
// (an oscillator's phase, a slide's memory, where a long sample has got to) that a seek has to
// get right.
Bytes writeS3mSong(int orders);

// The frequencies the notes above play at.
double modFrequency(const ModuleSpec& spec);
double xmFrequency(const ModuleSpec& spec);
double s3mFrequency(const ModuleSpec& spec);
double itFrequency(const ModuleSpec& spec);

} // namespace dectest
