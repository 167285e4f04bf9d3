// The resampling kernels: each vector kernel agrees with its plain form over ramps of gain and step,
// at lengths that leave every possible tail after the groups of four; the plain forms reproduce the
// input at unity and interpolate between frames in between.
#include "Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

namespace {

struct KernelRun {
    const char* name;
    double step;      // source frames per output frame
    double stepDelta; // change of the step per output frame
    float gainLeft, gainRight, deltaLeft, deltaRight;
    double start; // frames past in[1]
};

// A signal with content at every frequency up to half the rate, so that a wrong tap or weight shows.
std::vector<float> input(int channels, int frames) {
    std::vector<float> samples(std::size_t(frames) * std::size_t(channels));
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c)
            samples[std::size_t(f * channels + c)] =
                float(0.5 * std::sin(0.37 * f * f / frames + c) + 0.3 * std::sin(2.9 * f + 1.3 * c));
    return samples;
}

std::uint64_t fixed(double frames) {
    return std::uint64_t(std::llround(frames * adr::kFractionScale));
}

const KernelRun kRuns[] = {
    {"unity", 1.0, 0, 1.0f, 1.0f, 0, 0, 0},
    {"unity with a fraction", 1.0, 0, 0.7f, 0.3f, 0, 0, 0.25},
    {"downwards", 0.4537, 0, 0.5f, 0.9f, 0, 0, 0.6},
    {"upwards", 1.9173, 0, 1.0f, 0.25f, 0, 0, 0.01},
    {"the fastest step", 16.0, 0, 0.2f, 0.2f, 0, 0, 0},
    {"gains ramping", 1.087, 0, 0.0f, 1.0f, 0.004f, -0.003f, 0.5},
    {"step ramping up", 0.5, 0.003, 0.8f, 0.8f, 0, 0, 0.9},
    {"step ramping down", 2.0, -0.004, 0.6f, 0.1f, -0.002f, 0.004f, 0.3},
};

using Kernel = adr::ResampleKernel;

// Runs kernel over n frames of a run, accumulating into a mix that already holds something.
std::vector<float> mix(Kernel kernel, int channels, const KernelRun& run, int n) {
    const std::vector<float> in = input(channels, 4200);
    std::vector<float> out(std::size_t(n) * 2);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = float(i % 7) * 0.01f;
    kernel(in.data(), fixed(1.0 + run.start), fixed(run.step),
           std::int64_t(std::llround(run.stepDelta * adr::kFractionScale)), run.gainLeft, run.gainRight,
           run.deltaLeft, run.deltaRight, out.data(), n);
    return out;
}

#if defined(ADR_HAVE_SSE2_KERNELS)
struct Pair {
    const char* name;
    int channels;
    Kernel vector;
    Kernel plain;
};
const Pair kPairs[] = {
    {"mono", 1, adr::resampleMonoSse2, adr::resampleMonoScalar},
    {"stereo", 2, adr::resampleStereoSse2, adr::resampleStereoScalar},
};

TEST(ResamplerKernels, VectorKernelsAgreeWithTheirPlainForms) {
    for (const Pair& pair : kPairs) {
        for (const KernelRun& run : kRuns) {
            // Short runs up to every tail length, and one that takes many groups of four.
            for (int n : {1, 2, 3, 4, 5, 6, 7, 8, 9, 251, 256}) {
                SCOPED_TRACE(std::string(pair.name) + ", " + run.name + ", " + std::to_string(n) + " frames");
                const std::vector<float> expected = mix(pair.plain, pair.channels, run, n);
                const std::vector<float> got = mix(pair.vector, pair.channels, run, n);
                // The vector forms drop the fraction's lowest 8 bits (a shift of under 2^-24 frame)
                // and step their gains four frames at a time: they differ by rounding alone, far
                // below what a wrong tap, weight or gain would make.
                for (std::size_t i = 0; i < got.size(); ++i)
                    ASSERT_NEAR(got[i], expected[i], 1e-5) << "sample " << i;
            }
        }
    }
}
#endif

TEST(ResamplerKernels, TheBestKernelIsPickedByChannels) {
#if defined(ADR_HAVE_SSE2_KERNELS)
    EXPECT_EQ(adr::resampleKernel(1), &adr::resampleMonoSse2);
    EXPECT_EQ(adr::resampleKernel(2), &adr::resampleStereoSse2);
#else
    EXPECT_EQ(adr::resampleKernel(1), &adr::resampleMonoScalar);
    EXPECT_EQ(adr::resampleKernel(2), &adr::resampleStereoScalar);
#endif
}

TEST(ResamplerKernels, PlainFormsPassFramesThroughAtUnityAndInterpolateBetween) {
    const std::vector<float> mono = {0.0f, 0.1f, -0.4f, 0.8f, 0.2f, -0.6f, 0.5f, 0.3f};
    const std::vector<float> stereo = {0.0f, 0.5f,  0.1f,  -0.2f, -0.4f, 0.7f, 0.8f, 0.1f,
                                       0.2f, -0.9f, -0.6f, 0.3f,  0.5f,  0.0f, 0.3f, 0.4f};
    struct Case {
        const char* name;
        int channels;
        Kernel kernel;
        const std::vector<float>* in;
    };
    for (const Case& c : {Case{"mono", 1, adr::resampleMonoScalar, &mono},
                          Case{"stereo", 2, adr::resampleStereoScalar, &stereo}}) {
        SCOPED_TRACE(c.name);
        // At unity with no fraction, output frame j is input frame j + 1, at the gains.
        std::vector<float> out(8, 0.0f);
        c.kernel(c.in->data(), fixed(1.0), fixed(1.0), 0, 0.5f, 2.0f, 0, 0, out.data(), 4);
        for (int j = 0; j < 4; ++j) {
            const float left = (*c.in)[std::size_t((j + 1) * c.channels)];
            const float right = (*c.in)[std::size_t((j + 1) * c.channels + c.channels - 1)];
            EXPECT_FLOAT_EQ(out[std::size_t(2 * j)], 0.5f * left) << "frame " << j;
            EXPECT_FLOAT_EQ(out[std::size_t(2 * j + 1)], 2.0f * right) << "frame " << j;
        }
        // Halfway between two frames, Catmull-Rom gives (-x[-1] + 9 x[0] + 9 x[1] - x[2]) / 16.
        std::vector<float> half(2, 0.0f);
        c.kernel(c.in->data(), fixed(2.5), fixed(1.0), 0, 1.0f, 1.0f, 0, 0, half.data(), 1);
        for (int side = 0; side < 2; ++side) {
            const int ch = side == 0 ? 0 : c.channels - 1;
            auto x = [&](int frame) { return (*c.in)[std::size_t(frame * c.channels + ch)]; };
            EXPECT_NEAR(half[std::size_t(side)], (-x(1) + 9 * x(2) + 9 * x(3) - x(4)) / 16, 1e-6);
        }
    }
}

} // namespace
