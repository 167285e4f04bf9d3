#pragma once
// Endless generated sources: mono signed 16-bit at 44100 Hz, at full scale. Their length is 0
// (endless); they are seekable, the position counting frames generated since the start.

#include <soundsystem/audio/AudiereApi.h>

namespace adr {

// A sine tone and a square wave (50% duty) of frequency Hz; nullptr unless 0 < frequency < 22050.
audiere::SampleSource* createTone(double frequency);
audiere::SampleSource* createSquareWave(double frequency);
// Uniform white noise, and pink noise (-3 dB per octave).
audiere::SampleSource* createWhiteNoise();
audiere::SampleSource* createPinkNoise();

} // namespace adr
