#pragma once
// The shapes of sound the engine takes from a source, a decoder's header or a caller's samples:
// 1 to 8 channels at 1,000 to 384,000 frames a second, samples unsigned 8-bit or signed 16-bit.
// Anything outside these bounds is refused where it comes in.

#include <soundsystem/audio/AudiereApi.h>

#include <cstdint>

namespace adr {

constexpr std::int32_t kMaxChannels = 8;
constexpr std::int32_t kMinSampleRate = 1000;
constexpr std::int32_t kMaxSampleRate = 384000;

// The bytes of one sample: 1 for SF_U8, 2 for SF_S16, 0 for anything else.
constexpr std::int32_t bytesPerSample(audiere::SampleFormat format) {
    return format == audiere::SF_U8 ? 1 : format == audiere::SF_S16 ? 2 : 0;
}

// Whether channels and rate are within the bounds.
constexpr bool plausibleFormat(std::int64_t channels, std::int64_t rate) {
    return channels >= 1 && channels <= kMaxChannels && rate >= kMinSampleRate && rate <= kMaxSampleRate;
}

// The same, and format is one of the two.
constexpr bool plausibleFormat(std::int64_t channels, std::int64_t rate, audiere::SampleFormat format) {
    return plausibleFormat(channels, rate) && bytesPerSample(format) > 0;
}

} // namespace adr
