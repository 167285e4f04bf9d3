#pragma once
// The resampling kernels: 4-point cubic Hermite (Catmull-Rom) interpolation of a voice's frames at a
// 32.32 fixed-point position, with a step and gains that change linearly from one output frame to the
// next, accumulated into interleaved stereo.
//
// Every kernel reads in[0 ..], where in[0] is the frame before the first one needed, starts at a
// position of at least 1 << 32 relative to in, and adds n stereo frames into out. Per output frame j
// the position moves on by the step, the step by deltaStep, and the gains by their deltas. in must
// hold the frames up to two past the last position reached.

#include <cstdint>

namespace adr {

constexpr double kFractionScale = 4294967296.0; // 2^32: one frame in a 32.32 position

using ResampleKernel = void (*)(const float* in, std::uint64_t position, std::uint64_t step,
                                std::int64_t deltaStep, float gainLeft, float gainRight, float deltaLeft,
                                float deltaRight, float* out, int n);

// The plain forms, one output frame at a time with the full 32-bit fraction.
void resampleMonoScalar(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                        float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out,
                        int n);
void resampleStereoScalar(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                          float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out,
                          int n);

#if defined(__SSE2__)
#define ADR_HAVE_SSE2_KERNELS 1
// Four output frames at a time, with the top 24 bits of the fraction (what a float holds exactly);
// they agree with the plain forms to float rounding.
void resampleMonoSse2(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                      float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out, int n);
void resampleStereoSse2(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                        float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out,
                        int n);
#endif

// The fastest kernel this build has for a mono or a stereo voice.
inline ResampleKernel resampleKernel(int channels) {
#if defined(ADR_HAVE_SSE2_KERNELS)
    return channels == 1 ? resampleMonoSse2 : resampleStereoSse2;
#else
    return channels == 1 ? resampleMonoScalar : resampleStereoScalar;
#endif
}

} // namespace adr
