// The resampling kernels. See Resampler.h for what each one computes.
#include "Resampler.h"

#include <cstddef>

#if defined(ADR_HAVE_SSE2_KERNELS)
#include <immintrin.h>
#endif

namespace adr {

namespace {

inline float cubic(float xm1, float x0, float x1, float x2, float t) {
    const float c1 = 0.5f * (x1 - xm1);
    const float c2 = xm1 - 2.5f * x0 + 2.0f * x1 - 0.5f * x2;
    const float c3 = 0.5f * (x2 - xm1) + 1.5f * (x0 - x1);
    return ((c3 * t + c2) * t + c1) * t + x0;
}

#if defined(ADR_HAVE_SSE2_KERNELS)
// The cubic's four basis weights for four fractions t at once (Catmull-Rom):
// w0 = -t3/2 + t2 - t/2, w1 = 3t3/2 - 5t2/2 + 1, w2 = -3t3/2 + 2t2 + t/2, w3 = t3/2 - t2/2.
inline void cubicWeights(__m128 t, __m128& w0, __m128& w1, __m128& w2, __m128& w3) {
    const __m128 half = _mm_set1_ps(0.5f), one = _mm_set1_ps(1.0f), two = _mm_set1_ps(2.0f),
                 oneHalf = _mm_set1_ps(1.5f), twoHalf = _mm_set1_ps(2.5f);
    const __m128 t2 = _mm_mul_ps(t, t);
    const __m128 t3 = _mm_mul_ps(t2, t);
    w0 = _mm_sub_ps(t2, _mm_mul_ps(half, _mm_add_ps(t3, t)));
    w1 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(oneHalf, t3), _mm_mul_ps(twoHalf, t2)), one);
    w2 = _mm_add_ps(_mm_sub_ps(_mm_mul_ps(two, t2), _mm_mul_ps(oneHalf, t3)), _mm_mul_ps(half, t));
    w3 = _mm_mul_ps(half, _mm_sub_ps(t3, t2));
}

#endif

template <int Channels>
void resampleScalar(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                    float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out, int n) {
    constexpr float kScale = float(1.0 / kFractionScale);
    for (int j = 0; j < n; ++j) {
        const std::size_t i = std::size_t(position >> 32);
        const float t = float(std::uint32_t(position)) * kScale;
        if constexpr (Channels == 1) {
            const float* x = in + i - 1;
            const float y = cubic(x[0], x[1], x[2], x[3], t);
            out[2 * j] += y * gainLeft;
            out[2 * j + 1] += y * gainRight;
        } else {
            const float* x = in + 2 * (i - 1);
            out[2 * j] += cubic(x[0], x[2], x[4], x[6], t) * gainLeft;
            out[2 * j + 1] += cubic(x[1], x[3], x[5], x[7], t) * gainRight;
        }
        gainLeft += deltaLeft;
        gainRight += deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
    }
}

} // namespace

void resampleMonoScalar(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                        float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out,
                        int n) {
    resampleScalar<1>(in, position, step, deltaStep, gainLeft, gainRight, deltaLeft, deltaRight, out, n);
}

void resampleStereoScalar(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                          float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out,
                          int n) {
    resampleScalar<2>(in, position, step, deltaStep, gainLeft, gainRight, deltaLeft, deltaRight, out, n);
}

#if defined(ADR_HAVE_SSE2_KERNELS)
// The mono kernel, four output frames at a time: the four taps of each frame are one unaligned load,
// transposed so that each tap lines up across the frames, and weighted by the cubic's basis
// functions of each frame's fraction.
void resampleMonoSse2(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                      float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out, int n) {
    constexpr float kScale = float(1.0 / 16777216.0); // the top 24 bits of the fraction
    __m128 gl =
        _mm_setr_ps(gainLeft, gainLeft + deltaLeft, gainLeft + 2 * deltaLeft, gainLeft + 3 * deltaLeft);
    __m128 gr = _mm_setr_ps(gainRight, gainRight + deltaRight, gainRight + 2 * deltaRight,
                            gainRight + 3 * deltaRight);
    const __m128 gl4 = _mm_set1_ps(4 * deltaLeft), gr4 = _mm_set1_ps(4 * deltaRight);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        // Built in registers: a vector loaded from four separate stores would stall on store
        // forwarding.
        const float* tap0 = in + (position >> 32) - 1;
        const float f0 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const float* tap1 = in + (position >> 32) - 1;
        const float f1 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const float* tap2 = in + (position >> 32) - 1;
        const float f2 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const float* tap3 = in + (position >> 32) - 1;
        const float f3 = float(std::int32_t(std::uint32_t(position) >> 8));
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
        const __m128 t = _mm_mul_ps(_mm_setr_ps(f0, f1, f2, f3), _mm_set1_ps(kScale));
        __m128 x0 = _mm_loadu_ps(tap0), x1 = _mm_loadu_ps(tap1), x2 = _mm_loadu_ps(tap2),
               x3 = _mm_loadu_ps(tap3);
        _MM_TRANSPOSE4_PS(x0, x1, x2, x3); // now x0 = tap -1 of each frame, ..., x3 = tap 2
        __m128 w0, w1, w2, w3;
        cubicWeights(t, w0, w1, w2, w3);
        const __m128 y = _mm_add_ps(_mm_add_ps(_mm_mul_ps(x0, w0), _mm_mul_ps(x1, w1)),
                                    _mm_add_ps(_mm_mul_ps(x2, w2), _mm_mul_ps(x3, w3)));
        const __m128 left = _mm_mul_ps(y, gl), right = _mm_mul_ps(y, gr);
        float* o = out + 2 * j;
        _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), _mm_unpacklo_ps(left, right)));
        _mm_storeu_ps(o + 4, _mm_add_ps(_mm_loadu_ps(o + 4), _mm_unpackhi_ps(left, right)));
        gl = _mm_add_ps(gl, gl4);
        gr = _mm_add_ps(gr, gr4);
    }
    gainLeft += deltaLeft * float(j);
    gainRight += deltaRight * float(j);
    for (; j < n; ++j) {
        const float* x = in + (position >> 32) - 1;
        const float t = float(std::int32_t(std::uint32_t(position) >> 8)) * kScale;
        const float y = cubic(x[0], x[1], x[2], x[3], t);
        out[2 * j] += y * gainLeft;
        out[2 * j + 1] += y * gainRight;
        gainLeft += deltaLeft;
        gainRight += deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
    }
}

// The stereo kernel: per frame, the left and right taps come in two unaligned loads of interleaved
// pairs, weighted by the basis functions of that frame (worked out four frames at a time) and folded
// into one left-right pair; two frames make one four-float add into the mix.
void resampleStereoSse2(const float* in, std::uint64_t position, std::uint64_t step, std::int64_t deltaStep,
                        float gainLeft, float gainRight, float deltaLeft, float deltaRight, float* out,
                        int n) {
    constexpr float kScale = float(1.0 / 16777216.0);
    __m128 gains = _mm_setr_ps(gainLeft, gainRight, gainLeft + deltaLeft, gainRight + deltaRight);
    const __m128 gainStep = _mm_setr_ps(2 * deltaLeft, 2 * deltaRight, 2 * deltaLeft, 2 * deltaRight);
    int j = 0;
    for (; j + 4 <= n; j += 4) {
        const float* tap[4];
        float f[4];
        for (int k = 0; k < 4; ++k) {
            tap[k] = in + 2 * ((position >> 32) - 1);
            f[k] = float(std::int32_t(std::uint32_t(position) >> 8));
            position += step;
            step = std::uint64_t(std::int64_t(step) + deltaStep);
        }
        const __m128 t = _mm_mul_ps(_mm_setr_ps(f[0], f[1], f[2], f[3]), _mm_set1_ps(kScale));
        __m128 w0, w1, w2, w3;
        cubicWeights(t, w0, w1, w2, w3);
        // [left, right, -, -] of frame K.
        auto frame = [&]<int K>() {
            const __m128 a = _mm_loadu_ps(tap[K]);     // L-1 R-1 L0 R0
            const __m128 b = _mm_loadu_ps(tap[K] + 4); // L1 R1 L2 R2
            const __m128 y = _mm_add_ps(_mm_mul_ps(a, _mm_shuffle_ps(w0, w1, _MM_SHUFFLE(K, K, K, K))),
                                        _mm_mul_ps(b, _mm_shuffle_ps(w2, w3, _MM_SHUFFLE(K, K, K, K))));
            return _mm_add_ps(y, _mm_movehl_ps(y, y));
        };
        const __m128 first = _mm_movelh_ps(frame.template operator()<0>(), frame.template operator()<1>());
        const __m128 second = _mm_movelh_ps(frame.template operator()<2>(), frame.template operator()<3>());
        float* o = out + 2 * j;
        _mm_storeu_ps(o, _mm_add_ps(_mm_loadu_ps(o), _mm_mul_ps(first, gains)));
        gains = _mm_add_ps(gains, gainStep);
        _mm_storeu_ps(o + 4, _mm_add_ps(_mm_loadu_ps(o + 4), _mm_mul_ps(second, gains)));
        gains = _mm_add_ps(gains, gainStep);
    }
    gainLeft += deltaLeft * float(j);
    gainRight += deltaRight * float(j);
    for (; j < n; ++j) {
        const float* x = in + 2 * ((position >> 32) - 1);
        const float t = float(std::int32_t(std::uint32_t(position) >> 8)) * kScale;
        out[2 * j] += cubic(x[0], x[2], x[4], x[6], t) * gainLeft;
        out[2 * j + 1] += cubic(x[1], x[3], x[5], x[7], t) * gainRight;
        gainLeft += deltaLeft;
        gainRight += deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + deltaStep);
    }
}
#endif

} // namespace adr
