// The limiter. See OutputStage.h for its contract.
#include "OutputStage.h"

namespace adr {

Limiter::Limiter(int sampleRate, int maxFrames)
    : m_release(float(1000.0 / (kReleaseMilliseconds * double(sampleRate)))),
      m_holdFrames(int(kHoldMilliseconds * sampleRate / 1000.0)),
      m_target(std::size_t(std::max(maxFrames, 1))) {}

void Limiter::process(float* stereo, int frames) {
    const int most = int(m_target.size());
    for (; frames > most; frames -= most, stereo += 2 * most)
        processBlock(stereo, most);
    if (frames > 0)
        processBlock(stereo, frames);
}

void Limiter::processBlock(float* stereo, int frames) {
    // The gain each frame needs so that neither channel passes full scale.
    float loudest = 0;
    for (int n = 0; n < frames; ++n) {
        const float peak = std::max(std::fabs(stereo[2 * n]), std::fabs(stereo[2 * n + 1]));
        m_target[std::size_t(n)] = peak > 1.0f ? 1.0f / peak : 1.0f;
        loudest = std::max(loudest, peak);
    }
    if (m_gain == 1.0f && loudest <= 1.0f)
        return; // at rest and nothing to do: the block passes untouched
    // Backwards: the gain may not rise faster than the attack ramp towards any later need, so it is
    // already down when the loud sample comes.
    constexpr float slope = 1.0f / float(kAttackFrames);
    float ahead = 1.0f;
    for (int n = frames - 1; n >= 0; --n) {
        ahead = std::min(m_target[std::size_t(n)], ahead + slope);
        m_target[std::size_t(n)] = ahead;
    }
    // Forwards: hold the lowest gain a while (a crest of a low tone comes back within the hold, and
    // the gain must not follow each crest down, which would square it off), then recover slowly,
    // never above what the frames ahead need.
    float gain = m_gain;
    for (int n = 0; n < frames; ++n) {
        const float need = m_target[std::size_t(n)];
        if (need <= gain) {
            // At or below the gain: the crest of something still loud, so the hold starts again.
            gain = need;
            m_holdLeft = m_holdFrames;
        } else if (m_holdLeft > 0) {
            --m_holdLeft;
        } else {
            gain = std::min({need, gain + m_release, 1.0f});
        }
        if (gain != 1.0f) {
            stereo[2 * n] = std::clamp(stereo[2 * n] * gain, -1.0f, 1.0f);
            stereo[2 * n + 1] = std::clamp(stereo[2 * n + 1] * gain, -1.0f, 1.0f);
        }
    }
    m_gain = gain;
}

} // namespace adr
