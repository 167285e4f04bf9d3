#pragma once
// The last stage of the mix: a limiter that leaves a mix within full scale untouched, and the
// conversion of float samples to 16-bit ones (toPcm16, Pcm16.h).
//
// Full scale is 1.0: a 16-bit sample v enters the engine as v / 32768 and leaves as
// round(x * 32768), clamped to 32767, so a 16-bit sound at unity gain comes out as it went in,
// -32768 included.
//
// The limiter works on each block as the mixer renders it, so it adds no latency: within a block it
// sees every sample before applying any gain, and lowers the gain ahead of a sample that would
// exceed full scale along a ramp of at most 1/kAttackFrames of full scale per frame, holds the
// lowest gain for kHoldMilliseconds, then lets it recover along a ramp that would take
// kReleaseMilliseconds from silence to unity. Only where a block starts above full scale
// while the gain is still at rest does the gain drop at once. The gain is exactly 1 whenever no
// sample has exceeded full scale for a while; a final clamp keeps rounding from ever passing 1.

#include "Pcm16.h"

#include <cstdint>
#include <vector>

namespace adr {

class Limiter {
public:
    static constexpr int kAttackFrames = 64;
    static constexpr double kHoldMilliseconds = 30.0;
    static constexpr double kReleaseMilliseconds = 100.0;

    // maxFrames: the longest block looked at as a whole (longer ones are taken in pieces).
    Limiter(int sampleRate, int maxFrames);

    // Limits frames frames of interleaved stereo in place.
    void process(float* stereo, int frames);
    // The gain the last frame was given (1 at rest).
    float gain() const { return m_gain; }

private:
    void processBlock(float* stereo, int frames);
    float m_release; // gain recovered per frame
    int m_holdFrames;
    int m_holdLeft = 0;
    float m_gain = 1.0f;
    std::vector<float> m_target;
};

} // namespace adr
