#pragma once
// Sample buffers: frames held in memory, in the format they were given, from which any number of
// seekable sources can be opened (each holds a reference on the buffer).

#include <soundsystem/audio/AudiereApi.h>

#include <cstdint>

namespace adr {

// A copy of frameCount frames; nullptr for an empty or implausible format (1 to 8 channels, 1 kHz
// to 384 kHz, SF_U8 or SF_S16).
audiere::SampleBuffer* createSampleBuffer(const void* samples, std::int32_t frameCount,
                                          std::int32_t channelCount, std::int32_t sampleRate,
                                          audiere::SampleFormat format);
// Everything source yields from its first frame, at most kMaxDecodedFrames (Stream.h) of it;
// nullptr when the source yields nothing.
audiere::SampleBuffer* createSampleBuffer(audiere::SampleSource* source);

} // namespace adr
