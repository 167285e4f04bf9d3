#pragma once
// Our side: the engine's mixer rendering a scene offline on this thread.

#include "MixScene.h"
#include "OpenAlPeer.h"

#include <vector>

namespace mixbench {

// Renders the scene through an offline device; same result type as the peer's.
PeerRender engineRender(const MixScene& scene);

// Plays sine (a 48 kHz mono sound) at the factor, centred; the left channel of the float output.
std::vector<float> enginePlaySine(const std::vector<std::int16_t>& sine, double factor, std::size_t frames);

// Plays a float mono sound of the rate at the pitch, centred, on a 48 kHz device; the left channel.
std::vector<float> enginePlayFloat(const std::vector<float>& mono, int rate, double pitch, std::size_t frames);

} // namespace mixbench
