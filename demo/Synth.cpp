/*
 * Renders the demo sounds into float buffers in memory. A maker starts from a zeroed buffer, adds
 * notes through Bell, Tone or Pluck, which place them with Mix, or writes the samples itself, and
 * ends with Normalise. Notes sum without any limit on the way, so gains matter only relative to
 * one another within a sound, and Normalise has to come last to set the final level. Noise comes
 * from a generator created inside the maker, so repeated calls give the same samples.
 */
#include "Synth.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace {

constexpr double TwoPi = 2.0 * std::numbers::pi;

// A fixed-seed generator whose sequence is the same with every standard library.
class TNoise {
public:
    double Next() // -1..1
    {
        // Unsigned overflow is part of the generator: the state wraps modulo 2^64.
        FState = FState * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top 53 bits fit a double exactly. Divided by 2^52 they span 0 to just under 2, so
        // the result can be -1 but stays below 1.
        return static_cast<double>(FState >> 11) / static_cast<double>(1ULL << 52) - 1.0;
    }

private:
    std::uint64_t FState = 0x5eed;
};

TPcm Silence(int Rate, int Channels, double Seconds) {
    TPcm P;
    P.Rate = Rate;
    P.Channels = Channels;
    // The length is cut to whole frames before the channel count is applied, so no frame is left
    // partial. Four seconds of stereo at 44100 give 176400 frames and 352800 samples.
    P.Samples.assign(static_cast<std::size_t>(Seconds * Rate) * Channels, 0.0f);
    return P;
}

// Adds Value at frame F to channel C, panned (-1 left .. 1 right) on stereo buffers.
void Mix(TPcm& P, std::size_t F, double Value, double Pan = 0.0) {
    // Notes may run up to or past the end of the buffer; the excess is dropped.
    if (F >= P.Frames())
        return;
    if (P.Channels == 1) {
        P.Samples[F] += static_cast<float>(Value);
        return;
    }
    // Maps -1..1 to 0..pi/2. Centre gives both sides about 0.707, and the squares of the two gains
    // add up to 1 at any position, so loudness holds as a note moves across.
    const double Angle = (Pan + 1.0) * std::numbers::pi / 4.0; // constant power
    P.Samples[F * 2] += static_cast<float>(Value * std::cos(Angle));
    P.Samples[F * 2 + 1] += static_cast<float>(Value * std::sin(Angle));
}

// Attack-decay envelope: linear rise over Attack seconds, then exponential fall with time
// constant Decay, and a short linear release at the very end so nothing clicks.
double Envelope(double T, double Length, double Attack, double Decay) {
    if (T < 0 || T >= Length)
        return 0.0;
    // T is not negative here, so an Attack of 0 goes straight to the decay and is not divided by.
    // Both branches give 1 at T == Attack, so the curve has no step.
    double E = T < Attack ? T / Attack : std::exp(-(T - Attack) / Decay);
    // Notes shorter than 0.04 s release over their last quarter instead of 10 ms, which leaves
    // room for the attack.
    const double Release = std::min(0.01, Length / 4);
    if (T > Length - Release)
        E *= (Length - T) / Release;
    return E;
}

// A bell-like tone: a few inharmonic partials, the higher ones dying sooner.
void Bell(TPcm& P, double Start, double Hz, double Length, double Gain, double Pan) {
    // Ratio and Level are paired by index, and the partial loop's bound of 4 must match their
    // size. Partial k decays with time constant 0.5 / (1 + k): 0.5 s for the fundamental, 0.125 s
    // for the last.
    static constexpr double Ratio[] = {1.0, 2.0, 2.76, 4.07};
    static constexpr double Level[] = {1.0, 0.45, 0.25, 0.12};
    const auto First = static_cast<std::size_t>(Start * P.Rate);
    const auto Count = static_cast<std::size_t>(Length * P.Rate);
    for (std::size_t i = 0; i < Count; ++i) {
        const double T = static_cast<double>(i) / P.Rate;
        double V = 0;
        for (int k = 0; k < 4; ++k)
            V += Level[k] * std::sin(TwoPi * Hz * Ratio[k] * T) * Envelope(T, Length, 0.004, 0.5 / (1 + k));
        Mix(P, First + i, Gain * V, Pan);
    }
}

// A band-limited square-ish tone: odd harmonics up to a few kilohertz.
double Square(double Phase, double Hz) {
    double V = 0;
    // Phase counts cycles, not radians. At 440 Hz the sum stops at k = 13 (5720 Hz); low notes
    // stop at k = 15. A tone of 6000 Hz or more would yield silence.
    for (int k = 1; k * Hz < 6000.0 && k < 16; k += 2)
        V += std::sin(TwoPi * k * Phase) / k;
    return V * 4.0 / std::numbers::pi;
}

void Tone(TPcm& P, double Start, double Hz, double Length, double Gain, double Pan, double Attack,
          double Decay) {
    const auto First = static_cast<std::size_t>(Start * P.Rate);
    const auto Count = static_cast<std::size_t>(Length * P.Rate);
    for (std::size_t i = 0; i < Count; ++i) {
        const double T = static_cast<double>(i) / P.Rate;
        Mix(P, First + i, Gain * Square(Hz * T, Hz) * Envelope(T, Length, Attack, Decay), Pan);
    }
}

// Karplus-Strong plucked string.
void Pluck(TPcm& P, double Start, double Hz, double Length, double Gain, double Pan, TNoise& Noise) {
    // The delay line holds one period in whole samples: middle C at 44100 gives 168. Hz must not
    // exceed the rate, or the line is empty and the modulo below divides by zero.
    std::vector<double> Line(static_cast<std::size_t>(P.Rate / Hz));
    for (double& S : Line)
        S = Noise.Next();
    const auto First = static_cast<std::size_t>(Start * P.Rate);
    const auto Count = static_cast<std::size_t>(Length * P.Rate);
    std::size_t Pos = 0;
    for (std::size_t i = 0; i < Count; ++i) {
        const std::size_t Next = (Pos + 1) % Line.size();
        const double Out = Line[Pos];
        // Averaging two neighbours dulls the high harmonics first, and the factor sum of 0.996
        // makes the string die away. Out is taken before this overwrites the cell, which is heard
        // again one period later.
        Line[Pos] = 0.498 * (Line[Pos] + Line[Next]);
        Pos = Next;
        const double T = static_cast<double>(i) / P.Rate;
        Mix(P, First + i, Gain * Out * Envelope(T, Length, 0.002, 10.0), Pan);
    }
}

// Scales the buffer so its peak is Peak.
void Normalise(TPcm& P, double Peak) {
    // One peak is taken over both channels, so scaling keeps the stereo balance.
    float Max = 0;
    for (float S : P.Samples)
        Max = std::max(Max, std::fabs(S));
    // A silent buffer is left as it is, avoiding a division by zero.
    if (Max > 0)
        for (float& S : P.Samples)
            S = static_cast<float>(S * Peak / Max);
}

} // namespace

std::vector<std::int16_t> TPcm::ToInt16() const {
    std::vector<std::int16_t> Out(Samples.size());
    // Clamping comes before the conversion because a larger value would not fit 16 bits. Full
    // scale maps to -32767..32767, and 0.5 becomes 16384.
    for (std::size_t i = 0; i < Samples.size(); ++i)
        Out[i] = static_cast<std::int16_t>(std::lround(std::clamp(Samples[i], -1.0f, 1.0f) * 32767.0f));
    return Out;
}

double NoteHz(int Note) {
    // Twelve semitones double the frequency: 69 gives 440, 81 gives 880. The divisor is a double
    // so that single semitones are not lost to integer division.
    return 440.0 * std::pow(2.0, (Note - 69) / 12.0);
}

TPcm MakeClick() {
    TPcm P = Silence(44100, 1, 0.08);
    TNoise Noise;
    for (std::size_t i = 0; i < P.Frames(); ++i) {
        const double T = static_cast<double>(i) / P.Rate;
        const double Body = std::sin(TwoPi * 1250.0 * T) + 0.5 * std::sin(TwoPi * 2710.0 * T);
        P.Samples[i] = static_cast<float>((Body + 0.3 * Noise.Next()) * Envelope(T, 0.08, 0.0008, 0.012));
    }
    Normalise(P, 0.7);
    return P;
}

TPcm MakeChime() {
    TPcm P = Silence(44100, 2, 1.2);
    Bell(P, 0.00, NoteHz(76), 1.0, 0.5, -0.3); // E5
    Bell(P, 0.15, NoteHz(83), 1.05, 0.5, 0.3); // B5
    Normalise(P, 0.7);
    return P;
}

TPcm MakeHarp() {
    TPcm P = Silence(44100, 2, 2.0);
    TNoise Noise;
    const int Notes[] = {60, 64, 67, 72, 76}; // C major, rising
    // Starts are 0.12 s apart and lengths shrink by the same amount, so the strings all end at 2.0
    // s. Pan moves from -0.6 to 0.6, and the shared Noise gives each string a different burst.
    for (int i = 0; i < 5; ++i)
        Pluck(P, i * 0.12, NoteHz(Notes[i]), 2.0 - i * 0.12, 0.5, -0.6 + 0.3 * i, Noise);
    Normalise(P, 0.7);
    return P;
}

TPcm MakePad() {
    // C, A minor, F, G: one second each, every chord swelling in and out so the loop is seamless.
    static constexpr int Chords[4][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}};
    TPcm P = Silence(44100, 2, 4.0);
    for (int c = 0; c < 4; ++c)
        for (int n = 0; n < 3; ++n)
            for (int Detune = -1; Detune <= 1; Detune += 2) {
                // Each chord note is played twice, 0.2% flat on the left and 0.2% sharp on the
                // right. For 440 Hz that is 439.12 and 440.88, a slow beating that widens the
                // sound.
                const double Hz = NoteHz(Chords[c][n]) * (1.0 + Detune * 0.002);
                const auto First = static_cast<std::size_t>(c * P.Rate);
                for (std::size_t i = 0; i < static_cast<std::size_t>(P.Rate); ++i) {
                    const double T = static_cast<double>(i) / P.Rate;
                    // Used squared below, so the slope as well as the level reaches zero at the
                    // chord's edges. That hides the oscillator phase restarting with every chord.
                    const double Swell = std::sin(std::numbers::pi * T); // 0 at both ends
                    const double V = std::sin(TwoPi * Hz * T) + 0.2 * std::sin(TwoPi * 2 * Hz * T);
                    Mix(P, First + i, V * Swell * Swell, Detune * 0.5);
                }
            }
    // Bass root under each chord.
    for (int c = 0; c < 4; ++c)
        Tone(P, c, NoteHz(Chords[c][0] - 12), 1.0, 0.15, 0.0, 0.05, 0.6);
    Normalise(P, 0.6);
    return P;
}

TPcm MakeCoin() {
    TPcm P = Silence(44100, 1, 0.45);
    // The long decay keeps this note nearly level until its release; the next one starts as it
    // ends and rings out.
    Tone(P, 0.00, NoteHz(83), 0.08, 0.4, 0, 0.002, 1.0);  // B5
    Tone(P, 0.08, NoteHz(88), 0.37, 0.4, 0, 0.002, 0.12); // E6
    Normalise(P, 0.6);
    return P;
}

TPcm MakePowerUp() {
    TPcm P = Silence(44100, 2, 0.9);
    const int Notes[] = {60, 64, 67, 72, 67, 72, 76, 79};
    // Notes start every 0.07 s but last 0.3 s, so they overlap while the pan drifts from -0.5 to
    // 0.5.
    for (int i = 0; i < 8; ++i)
        Tone(P, i * 0.07, NoteHz(Notes[i]), 0.3, 0.25, -0.5 + i / 7.0, 0.003, 0.08);
    Normalise(P, 0.6);
    return P;
}

TPcm MakeVoice() {
    // A glottal pulse train through three resonators whose centres glide from "ah" to "oh".
    TPcm P = Silence(16000, 1, 1.0);
    struct TResonator {
        double Y1 = 0, Y2 = 0;
        double Step(double X, double Hz, double Width, int Rate) {
            // The pole radius: a wider band gives a smaller R and a shorter ring. A positive Width
            // keeps R below 1, which the feedback needs to stay stable.
            const double R = std::exp(-std::numbers::pi * Width / Rate);
            const double C = 2 * R * std::cos(TwoPi * Hz / Rate);
            const double Y = (1 - R) * X + C * Y1 - R * R * Y2;
            // Y1 must move to Y2 before it is overwritten. The state belongs to one resonator, so
            // Step runs once per sample on each.
            Y2 = Y1;
            Y1 = Y;
            return Y;
        }
    } F1, F2, F3;
    double Phase = 0;
    for (std::size_t i = 0; i < P.Frames(); ++i) {
        const double T = static_cast<double>(i) / P.Rate;
        // The vowel holds until 0.3 s, then moves until 0.7 s. Halfway, at 0.5 s, the first
        // resonator sits at 625 Hz.
        const double Glide = std::clamp((T - 0.3) / 0.4, 0.0, 1.0);
        const double Pitch = 220.0 * (1.0 + 0.01 * std::sin(TwoPi * 5.0 * T)); // gentle vibrato
        // Phase is accumulated rather than computed from T because the pitch varies. A step is
        // about 0.014 cycles, so one subtraction is enough to wrap it.
        Phase += Pitch / P.Rate;
        if (Phase >= 1)
            Phase -= 1;
        const double Source = Phase - 0.5; // sawtooth, rich in harmonics
        const double V = F1.Step(Source, 750 - 250 * Glide, 90, P.Rate) * 1.0 +
                         F2.Step(Source, 1200 - 400 * Glide, 110, P.Rate) * 0.6 +
                         F3.Step(Source, 2600 - 200 * Glide, 160, P.Rate) * 0.3;
        P.Samples[i] = static_cast<float>(V * Envelope(T, 1.0, 0.06, 1.5));
    }
    Normalise(P, 0.6);
    return P;
}

TPcm MakeFanfare() {
    TPcm P = Silence(44100, 2, 1.4);
    const int Notes[] = {67, 67, 67, 72};
    const double Starts[] = {0.0, 0.15, 0.3, 0.45};
    // The short notes end 20 ms before the next start, so the repeated pitch is heard as separate
    // strokes.
    const double Lengths[] = {0.13, 0.13, 0.13, 0.9};
    for (int i = 0; i < 4; ++i) {
        Tone(P, Starts[i], NoteHz(Notes[i]), Lengths[i], 0.3, -0.2, 0.02, 0.6);
        // A quieter second part five semitones below, set to the other side.
        Tone(P, Starts[i], NoteHz(Notes[i] - 5), Lengths[i], 0.2, 0.2, 0.02, 0.6);
    }
    Normalise(P, 0.6);
    return P;
}
