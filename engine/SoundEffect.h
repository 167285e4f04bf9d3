#pragma once
// Sound effects: a sound decoded once into memory and played by fire and forget. SINGLE plays one
// at a time (play restarts it); MULTIPLE lets every play overlap those still sounding, up to
// kMaxOverlappingPlays (the oldest gives way).

#include <soundsystem/audio/AudiereApi.h>

namespace adr {

constexpr int kMaxOverlappingPlays = 32;

// nullptr when device is not one of ours or the source yields nothing (or is endless).
audiere::SoundEffect* openSoundEffect(audiere::AudioDevice* device, audiere::SampleSource* source,
                                      audiere::SoundEffectType type);

} // namespace adr
