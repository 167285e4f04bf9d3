#pragma once
// Band-limited resampling of one voice: a polyphase Kaiser-windowed sinc whose phases are
// interpolated linearly, at a step (source frames per output frame) that may change on every frame.
//
// The filter passes the band up to 0.9 of the lower of the two Nyquist frequencies (source and
// output) flat within 0.2 dB and stops everything from 0.5465 times the source rate (divided by the
// step when it exceeds 1) by more than 90 dB: an image or alias of anything in the passband lands at or
// below -90 dBc. Above a step of 1 the cutoff follows the step through a set of tables, each made
// for a step a little above the ones it serves, and longer the lower its cutoff.
//
// A step of exactly 1 at a whole-frame position copies the input unchanged, so unity playback is
// bit-exact.

#include <cstdint>

namespace adr {

constexpr double kFractionScale = 4294967296.0; // 2^32: one frame in a 32.32 position

class Resampler {
public:
    // The kernel reads up to kHistory frames before a position and kLookahead frames after it.
    static constexpr int kMaxTaps = 256;
    static constexpr int kHistory = kMaxTaps / 2 - 1;
    static constexpr int kLookahead = kMaxTaps / 2;

    // The instruction sets a kernel is written for; best() is the fastest this processor runs.
    enum class Isa { Scalar, Sse2, Avx2 };
    static Isa best();

    // Resamples n output frames of a voice with `channels` (1 or 2) interleaved channels from in,
    // accumulating into out (interleaved stereo): out[2j] += y * left gain, out[2j + 1] += y * right
    // gain (a mono voice's one channel goes to both sides). position is 32.32 relative to in and the
    // input must hold the frames from in[(position >> 32) - kHistory] to kLookahead frames past the
    // last position read (or as few as reach says). The step starts at `step` and changes by
    // deltaStep after each frame; the gains start at gainLeft/gainRight and change by
    // deltaLeft/deltaRight after each frame.
    static void resample(int channels, const float* in, std::uint64_t position, std::uint64_t step,
                         std::int64_t deltaStep, float gainLeft, float gainRight, float deltaLeft,
                         float deltaRight, float* out, int n, Isa isa = best());

    // The frames resample reads at a step from a position with that fraction: before whole frames
    // before the position and after frames past the last position read; at most kHistory and
    // kLookahead, fewer at a step of exactly 1 (a copy reads the frames themselves, a fixed delay
    // its own short kernel).
    static void reach(std::uint64_t step, std::int64_t deltaStep, std::uint32_t fraction, int& before, int& after);

    // Builds the tables (a few megabytes, some tens of milliseconds) if that has not been done.
    // Called when a mixer is made, so that no audio thread ever builds them.
    static void prepare();

    // The number of taps used at a step (source frames per output frame, as a float).
    static int tapsFor(double step);

    // The kernel one output frame at a fixed step takes, for conversions that compute their
    // positions themselves: the tapsFor(step) coefficients at a position fraction of a frame past
    // a whole frame p, the first for frame p - (taps / 2 - 1).
    static void coefficients(double step, std::uint32_t fraction, float* out);
    // n output frames, interleaved with `channels` (1 or 2) channels: frame j is the sum over the
    // taps k of x[j][k] * c[j][k] for each channel, with x[j] at the frame's first tap and c[j] as
    // coefficients gives them.
    static void convolve(int channels, const float* const* x, const float* const* c, int taps, float* out, int n,
                         Isa isa = best());
};

} // namespace adr
