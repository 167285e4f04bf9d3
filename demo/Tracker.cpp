/*
 * Composes a short tune and writes it out as a module in memory. Compose turns chords and a melody
 * into a grid of cells, the waveform functions make the 8-bit samples, and MakeModule serialises
 * both. The bytes carry no offsets, so the order of the writes is the layout: title, 31 sample
 * headers, play order, tag, pattern cells, then sample data in header order.
 */
#include "Tracker.h"

#include <array>
#include <cmath>
#include <cstring>
#include <numbers>
#include <string_view>

namespace {

constexpr int Rows = 64;
constexpr int Channels = 4;

// Amiga periods of the three octaves every player knows, C-1 to B-3.
constexpr std::array<std::uint16_t, 36> Periods = {
    856, 808, 762, 720, 678, 640, 604, 570, 538, 508, 480, 453, //
    428, 404, 381, 360, 339, 320, 302, 285, 269, 254, 240, 226, //
    214, 202, 190, 180, 170, 160, 151, 143, 135, 127, 120, 113};

// Notes are semitones from C-1; C-2 is 12.
constexpr int C1 = 0, C2 = 12;

// Compose fills cells with brace lists such as {Pluck, note, 0, 0}, so the order of the fields
// matters.
struct TCell {
    int Sample = 0; // 1-based, 0 keeps the channel's instrument
    int Note = -1;  // -1: no note
    int Effect = 0; // 0 with Param 0: none
    int Param = 0;
};

using TPattern = std::array<std::array<TCell, Channels>, Rows>;

struct TInstrument {
    std::string_view Name;
    std::vector<std::int8_t> Data;
    int Volume = 64;
    bool Looped = false;
};

// These are 1-based positions in the Instruments list of MakeModule; the two must be changed
// together.
enum : int { Lead = 1, Bass = 2, Pluck = 3, Hat = 4 };

// One cycle of 32 samples plays C at the note's pitch.
std::vector<std::int8_t> Cycle(double Second, double Third) {
    std::vector<std::int8_t> Data(32);
    for (int i = 0; i < 32; ++i) {
        const double P = 2 * std::numbers::pi * i / 32.0;
        // Dividing by the sum of the weights keeps the result within ±90 for weights that are not
        // negative, so it fits a signed byte.
        Data[i] = static_cast<std::int8_t>(std::lround(
            90 * (std::sin(P) + Second * std::sin(2 * P) + Third * std::sin(3 * P)) / (1 + Second + Third)));
    }
    return Data;
}

// Decay is counted in cycles, and the level is constant within a cycle. With 140 cycles and a
// decay of 30 this gives 4480 samples, the last cycle at about 1% of the first.
std::vector<std::int8_t> DecayingCycle(int Cycles, double Decay) {
    const std::vector<std::int8_t> One = Cycle(0.3, 0.1);
    std::vector<std::int8_t> Data;
    for (int c = 0; c < Cycles; ++c)
        for (std::int8_t S : One)
            Data.push_back(static_cast<std::int8_t>(std::lround(S * std::exp(-c / Decay))));
    return Data;
}

std::vector<std::int8_t> NoiseBurst(int Length) {
    std::vector<std::int8_t> Data(Length);
    std::uint32_t State = 12345;
    for (int i = 0; i < Length; ++i) {
        State = State * 1103515245u + 12345u;
        // Takes bits 16 to 23, as the low bits of such a generator repeat after short periods. The
        // range -128..127 fits a signed byte before the fade is applied.
        const int Raw = static_cast<int>((State >> 16) & 0xFF) - 128;
        Data[i] = static_cast<std::int8_t>(std::lround(Raw * std::exp(-i / (Length / 6.0))));
    }
    return Data;
}

// Four chords of 16 rows per pattern: lead on channel 0, arpeggio on 1, bass on 2, hi-hat on 3.
TPattern Compose(const std::array<std::array<int, 3>, 4>& Chords, const std::array<int, 16>& Melody) {
    // Value initialisation leaves untouched cells with Note -1, which is written as no note.
    TPattern P{};
    for (int c = 0; c < 4; ++c) {
        const auto& Chord = Chords[c];
        const int Base = c * 16;
        for (int k = 0; k < 4; ++k) {
            // One melody note per four rows: chord 2, k = 1 reads Melody[9] and lands on row 36.
            // The highest note used, 23, becomes 35, the last entry of Periods.
            const int Note = Melody[c * 4 + k];
            TCell& Cell = P[Base + k * 4][0];
            if (Note >= 0) {
                Cell.Sample = Lead;
                Cell.Note = C2 + Note;
            } else {
                // An empty cell would let the looped lead go on sounding, so a rest has to set the
                // volume.
                Cell.Effect = 0xC; // volume 0: a rest
            }
        }
        // Indices into the chord, where 3 means the root an octave up: {0, 4, 7} plays 0, 4, 7,
        // 12, 7, 4, 0, 4.
        static constexpr int Arp[8] = {0, 1, 2, 3, 2, 1, 0, 1};
        for (int k = 0; k < 8; ++k) {
            const int Step = Arp[k];
            const int Note = Step == 3 ? Chord[0] + 12 : Chord[Step];
            P[Base + k * 2][1] = {Pluck, C2 + Note, 0, 0};
        }
        P[Base][2] = {Bass, C1 + Chord[0], 0, 0};
        // The bass sample is looped too, so it is cut after six rows, both here and at row 14.
        P[Base + 6][2] = {0, -1, 0xC, 0};
        P[Base + 8][2] = {Bass, C1 + Chord[0], 0, 0};
        P[Base + 14][2] = {0, -1, 0xC, 0};
        for (int k = 0; k < 16; k += 2)
            P[Base + k][3] = {Hat, C2 + 24 - 1, 0xC, k % 4 == 0 ? 14 : 7};
    }
    return P;
}

// Writes exactly Width bytes, cutting longer text and padding shorter text with zeros, so later
// fields keep their offsets.
void Put(TBytes& Out, std::string_view Text, std::size_t Width) {
    for (std::size_t i = 0; i < Width; ++i)
        Out.push_back(i < Text.size() ? static_cast<std::uint8_t>(Text[i]) : 0);
}

void PutWordBE(TBytes& Out, unsigned V) {
    Out.push_back(static_cast<std::uint8_t>(V >> 8));
    Out.push_back(static_cast<std::uint8_t>(V));
}

} // namespace

TBytes MakeModule() {
    const std::vector<TInstrument> Instruments = {
        {"soft lead", Cycle(0.5, 0.2), 40, true},
        {"round bass", Cycle(0.2, 0.0), 48, true},
        {"pluck", DecayingCycle(140, 30.0), 34, false},
        {"hat", NoiseBurst(600), 64, false},
    };
    // Chords as semitones above C; melody notes above C-2, -1 for a rest.
    const TPattern Patterns[] = {
        Compose({{{0, 4, 7}, {9, 12, 16}, {5, 9, 12}, {7, 11, 14}}},
                {16, 19, 21, 19, 16, 12, 14, 16, 17, 16, 14, 12, 14, 11, 14, -1}),
        Compose({{{5, 9, 12}, {7, 11, 14}, {4, 7, 11}, {7, 11, 14}}},
                {12, 17, 21, 19, 19, 17, 16, 14, 16, 19, 23, 21, 19, 17, 14, 11}),
    };
    // Must equal the number of entries in Patterns: it sets the song length and the play order,
    // while the loop below writes the whole array.
    constexpr int PatternCount = 2;

    TBytes Out;
    Put(Out, "demo title tune", 20);
    // Unused slots are written as well: 31 headers of 30 bytes after the 20-byte title put the
    // song length at offset 950 and the tag at 1080.
    for (int i = 0; i < 31; ++i) {
        if (i < static_cast<int>(Instruments.size())) {
            const TInstrument& In = Instruments[i];
            Put(Out, In.Name, 22);
            // Lengths count 16-bit words, so Data needs an even size: the pluck's 4480 bytes are
            // stored as 2240.
            PutWordBE(Out, static_cast<unsigned>(In.Data.size() / 2));
            Out.push_back(0); // finetune
            Out.push_back(static_cast<std::uint8_t>(In.Volume));
            PutWordBE(Out, 0);
            // A looped sample repeats over its whole length; a repeat length of one word marks a
            // sample that does not loop.
            PutWordBE(Out, In.Looped ? static_cast<unsigned>(In.Data.size() / 2) : 1);
        } else {
            Put(Out, "", 22);
            PutWordBE(Out, 0);
            Out.push_back(0);
            Out.push_back(0);
            PutWordBE(Out, 0);
            PutWordBE(Out, 1);
        }
    }
    Out.push_back(PatternCount); // song length
    Out.push_back(127);          // restart byte, by tradition
    for (int i = 0; i < 128; ++i)
        Out.push_back(static_cast<std::uint8_t>(i < PatternCount ? i : 0));
    Put(Out, "M.K.", 4);

    for (const TPattern& P : Patterns)
        for (const auto& Row : P)
            for (const TCell& Cell : Row) {
                // Period 0 stands for no note. The checked at() throws if a note lies beyond the
                // table.
                const unsigned Period = Cell.Note >= 0 ? Periods.at(static_cast<std::size_t>(Cell.Note)) : 0;
                // The sample number is split, its high four bits here and its low four in the
                // third byte. Sample 3 on note 12 (period 428) with no effect becomes 01 AC 30 00.
                Out.push_back(static_cast<std::uint8_t>((Cell.Sample & 0xF0) | ((Period >> 8) & 0x0F)));
                Out.push_back(static_cast<std::uint8_t>(Period & 0xFF));
                Out.push_back(static_cast<std::uint8_t>(((Cell.Sample & 0x0F) << 4) | (Cell.Effect & 0x0F)));
                Out.push_back(static_cast<std::uint8_t>(Cell.Param));
            }
    // Sample data follows without separators, so its order and sizes must agree with the headers.
    // The cast keeps the two's complement bits: -1 is stored as FF.
    for (const TInstrument& In : Instruments)
        for (std::int8_t S : In.Data)
            Out.push_back(static_cast<std::uint8_t>(S));
    return Out;
}
