#pragma once
// The peer: OpenAL Soft rendering a scene through its loopback device, in this process.

#include "MixScene.h"

#include <string>
#include <vector>

namespace mixbench {

struct PeerRender {
    double cpuSeconds = 0; // process CPU time of the render loop
    double peak = 0;       // largest output sample, to show the render did happen
    bool ok = false;
    std::string error;
};

// The resamplers this OpenAL offers, by index, and the index of its default one (as configured on
// this machine: the default config files and ALSOFT_CONF apply).
std::vector<std::string> openAlResamplers(int& defaultIndex);

// Renders the scene; resampler -1 keeps the default.
PeerRender openAlRender(const MixScene& scene, int resampler = -1);

// Plays sine (a 48 kHz mono sound) at the factor, centred, and returns the left channel of the
// float output; frames output frames.
std::vector<float> openAlPlaySine(const std::vector<std::int16_t>& sine, double factor, std::size_t frames,
                                  int resampler = -1);

// Plays a float mono sound of the rate at the pitch, centred; the left channel of the output.
std::vector<float> openAlPlayFloat(const std::vector<float>& mono, int rate, double pitch, std::size_t frames,
                                   int resampler = -1);

} // namespace mixbench
