// The windowed-sinc resampler. See Resampler.h for what it promises.
//
// Design. The prototype is a 64-tap Kaiser-windowed sinc (beta 9.5) with its cutoff at 0.495 cycles
// per source frame (0.99 of the source's Nyquist frequency): flat within 0.05 dB to 0.46, more than
// 95 dB down from 0.5465 on. 0.5465 is where the image of a tone at 0.4535 lands
// (20 kHz at 44.1 kHz), so every tone up to there has its image at least 95 dB down. At a step s
// above 1 the kernel is the prototype stretched by s: cutoff 0.495 / s, 64 s taps, so what would
// fold back is removed before the output's Nyquist frequency takes it. Stretched tables exist at
// steps 2^(k/24) up to 2 (more coarsely above); a voice uses the first one at or above its step, so
// its passband edge moves by at most 3 % (to 0.463, still within 0.2 dB) and nothing aliases.
// Above a step of 4 the length stops growing at kMaxTaps and the passband narrows instead.
//
// Each table holds kPhases + 1 rows of coefficients, one per fraction p / kPhases of a frame, each
// row normalised to unity gain at DC; a position between two rows uses the linear interpolation of
// the two, which keeps the interpolation's own images (at multiples of kPhases) below -96 dBc.
#include "Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ADR_SINC_X86 1
#endif

namespace adr {
namespace {

constexpr int kPhaseBits = 7;
constexpr int kPhases = 1 << kPhaseBits;
constexpr int kPrototypeTaps = 64;
constexpr double kBeta = 9.5;
constexpr double kCutoff = 0.495; // cycles per source frame, at a step of 1
constexpr double kStopEdge = 0.5465;
// A windowed sinc of N taps with this beta falls from pass to stop over about kTransition / N.
constexpr double kTransitionTimesTaps = 6.18;
// Steps from 1 to 2 are served by tables 2^(1/24) apart; 2 to 4 by 2^(1/8); 4 to 16 by 2^(1/2).
constexpr int kFineSteps = 24, kMediumSteps = 8, kCoarseSteps = 2;
constexpr int kTables = 1 + kFineSteps + kMediumSteps + 2 * kCoarseSteps;
constexpr int kChunkFrames = 64; // frames that share one table while the step ramps

struct Table {
    int taps = 0;
    const float* rows = nullptr; // (kPhases + 1) * taps, 32-byte aligned
};

double besselI0(double x) {
    double sum = 1.0, term = 1.0;
    for (int k = 1; k < 200; ++k) {
        term *= (x / (2.0 * k)) * (x / (2.0 * k));
        sum += term;
        if (term < sum * 1e-18)
            break;
    }
    return sum;
}

// The scale a table is made for.
double tableScale(int index) {
    if (index <= kFineSteps)
        return std::exp2(double(index) / kFineSteps);
    if (index <= kFineSteps + kMediumSteps)
        return 2.0 * std::exp2(double(index - kFineSteps) / kMediumSteps);
    return 4.0 * std::exp2(double(index - kFineSteps - kMediumSteps) / kCoarseSteps);
}

// The first table whose scale is at or above the step.
int tableIndex(double step) {
    if (!(step > 1.0))
        return 0;
    const double octaves = std::log2(step) - 1e-9; // a step on the grid uses its own table
    int index;
    if (octaves <= 1.0)
        index = int(std::ceil(octaves * kFineSteps));
    else if (octaves <= 2.0)
        index = kFineSteps + int(std::ceil((octaves - 1.0) * kMediumSteps));
    else
        index = kFineSteps + kMediumSteps + int(std::ceil((octaves - 2.0) * kCoarseSteps));
    return std::clamp(index, 0, kTables - 1);
}

int tapsForScale(double scale) {
    const int wanted = int(std::ceil(kPrototypeTaps * scale / 16.0)) * 16;
    return std::min(wanted, Resampler::kMaxTaps);
}

class Tables {
public:
    Tables() {
        std::size_t total = 0;
        for (int i = 0; i < kTables; ++i)
            total += std::size_t(kPhases + 1) * std::size_t(tapsForScale(tableScale(i)));
        // Aligned by operator new rather than aligned_alloc, which not every C library has.
        m_storage.reset(static_cast<float*>(::operator new(total * sizeof(float), kAlignment)));
        float* at = m_storage.get();
        for (int i = 0; i < kTables; ++i) {
            const double scale = tableScale(i);
            const int taps = tapsForScale(scale);
            build(at, taps, scale);
            m_tables[i] = Table{taps, at};
            at += std::size_t(kPhases + 1) * std::size_t(taps);
        }
    }
    const Table& at(int index) const { return m_tables[index]; }

private:
    static void build(float* rows, int taps, double scale) {
        // In source frames: cutoff and stop edge follow the scale; a table capped in length keeps
        // its stop edge by lowering its cutoff.
        const double cutoff =
            std::min(kCutoff / scale, kStopEdge / scale - 0.5 * kTransitionTimesTaps / taps);
        const int half = taps / 2;
        const double norm = 1.0 / besselI0(kBeta);
        std::vector<double> row(static_cast<std::size_t>(taps));
        for (int p = 0; p <= kPhases; ++p) {
            const double x = double(p) / kPhases;
            double sum = 0;
            for (int k = 0; k < taps; ++k) {
                const double t = double(k - (half - 1)) - x;
                const double u = t / half;
                const double window =
                    std::fabs(u) >= 1.0 ? 0.0 : besselI0(kBeta * std::sqrt(1.0 - u * u)) * norm;
                const double arg = 2.0 * M_PI * cutoff * t;
                const double h = (arg == 0.0 ? 1.0 : std::sin(arg) / arg) * window;
                row[std::size_t(k)] = h;
                sum += h;
            }
            for (int k = 0; k < taps; ++k)
                rows[std::size_t(p) * std::size_t(taps) + std::size_t(k)] = float(row[std::size_t(k)] / sum);
        }
    }

    static constexpr std::align_val_t kAlignment{32};
    struct Free {
        void operator()(float* p) const { ::operator delete(p, kAlignment); }
    };
    std::unique_ptr<float, Free> m_storage;
    Table m_tables[kTables];
};

const Tables& tables() {
    static const Tables instance;
    return instance;
}

// The fixed delay of a loop's later passes: at a step of exactly 1 nothing is folded or imaged, so
// the kernel only has to reproduce the band it passes at a fraction of a frame. 32 taps with the
// prototype's window pass up to 0.40 of the rate (19.2 kHz at 48 kHz) within its 95 dB, and stay
// flat within 0.2 dB beyond 0.9 of the Nyquist frequency; they cost half the prototype's 64.
constexpr int kDelayTaps = 32;
static_assert(kDelayTaps % 8 == 0, "the vector forms take the delay's row eight coefficients at a time");

class DelayTable {
public:
    DelayTable() {
        const int half = kDelayTaps / 2;
        const double norm = 1.0 / besselI0(kBeta);
        for (int p = 0; p <= kPhases; ++p) {
            const double x = double(p) / kPhases;
            double row[kDelayTaps], sum = 0;
            for (int k = 0; k < kDelayTaps; ++k) {
                const double t = double(k - (half - 1)) - x;
                const double u = t / half;
                const double window = std::fabs(u) >= 1.0 ? 0.0 : besselI0(kBeta * std::sqrt(1.0 - u * u)) * norm;
                const double arg = M_PI * t; // cutoff at half the rate
                row[k] = (arg == 0.0 ? 1.0 : std::sin(arg) / arg) * window;
                sum += row[k];
            }
            for (int k = 0; k < kDelayTaps; ++k)
                m_rows[std::size_t(p) * kDelayTaps + std::size_t(k)] = float(row[k] / sum);
        }
    }
    Table table() const { return Table{kDelayTaps, m_rows}; }

private:
    alignas(32) float m_rows[(kPhases + 1) * kDelayTaps];
};

const Table& delayTable() {
    static const DelayTable instance;
    static const Table table = instance.table();
    return table;
}

// ---- The inner loops: one table, n frames.

struct Span {
    const float* in;
    std::uint64_t position;
    std::uint64_t step;
    std::int64_t deltaStep;
    float gainLeft, gainRight, deltaLeft, deltaRight;
    float* out;
    int n;
};

constexpr float kWithinScale = float(1.0 / double(1u << (32 - kPhaseBits))); // the fraction below a phase

// Where frame j of a span reads: the first tap, the two rows and the weight of the second.
struct Tap {
    const float* x;
    const float* r0;
    float within;
};

inline Tap tapAt(const Span& s, const Table& t, std::uint64_t position, int channels) {
    const std::uint32_t fraction = std::uint32_t(position);
    const std::uint32_t phase = fraction >> (32 - kPhaseBits);
    const float within = float(fraction & ((1u << (32 - kPhaseBits)) - 1u)) * kWithinScale;
    const std::int64_t first = std::int64_t(position >> 32) - (t.taps / 2 - 1);
    return Tap{s.in + first * channels, t.rows + std::size_t(phase) * std::size_t(t.taps), within};
}

template <int Channels> void innerScalar(const Span& s, const Table& t) {
    std::uint64_t position = s.position, step = s.step;
    float gl = s.gainLeft, gr = s.gainRight;
    const int taps = t.taps;
    for (int j = 0; j < s.n; ++j) {
        const Tap tap = tapAt(s, t, position, Channels);
        const float* r1 = tap.r0 + taps;
        float left = 0, right = 0;
        for (int k = 0; k < taps; ++k) {
            const float c = tap.r0[k] + tap.within * (r1[k] - tap.r0[k]);
            if (Channels == 1) {
                left += tap.x[k] * c;
            } else {
                left += tap.x[2 * k] * c;
                right += tap.x[2 * k + 1] * c;
            }
        }
        if (Channels == 1)
            right = left;
        s.out[2 * j] += left * gl;
        s.out[2 * j + 1] += right * gr;
        gl += s.deltaLeft;
        gr += s.deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + s.deltaStep);
    }
}

#if ADR_SINC_X86
template <int Channels> void innerSse2(const Span& s, const Table& t) {
    std::uint64_t position = s.position, step = s.step;
    float gl = s.gainLeft, gr = s.gainRight;
    const int taps = t.taps;
    for (int j = 0; j < s.n; ++j) {
        const Tap tap = tapAt(s, t, position, Channels);
        const float* r1 = tap.r0 + taps;
        const __m128 w = _mm_set1_ps(tap.within);
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
        for (int k = 0; k < taps; k += 4) {
            const __m128 c0 = _mm_load_ps(tap.r0 + k);
            const __m128 c = _mm_add_ps(c0, _mm_mul_ps(w, _mm_sub_ps(_mm_load_ps(r1 + k), c0)));
            if (Channels == 1) {
                a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(tap.x + k), c));
            } else {
                a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(tap.x + 2 * k), _mm_unpacklo_ps(c, c)));
                a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(tap.x + 2 * k + 4), _mm_unpackhi_ps(c, c)));
            }
        }
        float left, right;
        if (Channels == 1) {
            __m128 v = _mm_add_ps(a0, _mm_movehl_ps(a0, a0));
            v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
            left = right = _mm_cvtss_f32(v);
        } else {
            __m128 v = _mm_add_ps(a0, a1);          // L R L R
            v = _mm_add_ps(v, _mm_movehl_ps(v, v)); // L R
            left = _mm_cvtss_f32(v);
            right = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
        }
        s.out[2 * j] += left * gl;
        s.out[2 * j + 1] += right * gr;
        gl += s.deltaLeft;
        gr += s.deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + s.deltaStep);
    }
}

template <int Channels> __attribute__((target("avx2,fma"))) void innerAvx2(const Span& s, const Table& t) {
    std::uint64_t position = s.position, step = s.step;
    float gl = s.gainLeft, gr = s.gainRight;
    const int taps = t.taps;
    const __m256i lowPairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i highPairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    for (int j = 0; j < s.n; ++j) {
        const Tap tap = tapAt(s, t, position, Channels);
        const float* r1 = tap.r0 + taps;
        const __m256 w = _mm256_set1_ps(tap.within);
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
        if (Channels == 1) {
            // Two sums, so that consecutive multiply-adds do not wait on each other.
            for (int k = 0; k < taps; k += 16) {
                const __m256 h0 = _mm256_load_ps(tap.r0 + k), h1 = _mm256_load_ps(tap.r0 + k + 8);
                const __m256 c0 = _mm256_fmadd_ps(w, _mm256_sub_ps(_mm256_load_ps(r1 + k), h0), h0);
                const __m256 c1 = _mm256_fmadd_ps(w, _mm256_sub_ps(_mm256_load_ps(r1 + k + 8), h1), h1);
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(tap.x + k), c0, a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(tap.x + k + 8), c1, a1);
            }
        } else {
            for (int k = 0; k < taps; k += 8) {
                const __m256 h0 = _mm256_load_ps(tap.r0 + k);
                const __m256 c = _mm256_fmadd_ps(w, _mm256_sub_ps(_mm256_load_ps(r1 + k), h0), h0);
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(tap.x + 2 * k), _mm256_permutevar8x32_ps(c, lowPairs),
                                     a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(tap.x + 2 * k + 8),
                                     _mm256_permutevar8x32_ps(c, highPairs), a1);
            }
        }
        const __m256 a = _mm256_add_ps(a0, a1);
        __m128 v = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        float left, right;
        if (Channels == 1) {
            v = _mm_add_ps(v, _mm_movehl_ps(v, v));
            v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
            left = right = _mm_cvtss_f32(v);
        } else {
            v = _mm_add_ps(v, _mm_movehl_ps(v, v)); // L R
            left = _mm_cvtss_f32(v);
            right = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
        }
        s.out[2 * j] += left * gl;
        s.out[2 * j + 1] += right * gr;
        gl += s.deltaLeft;
        gr += s.deltaRight;
        position += step;
        step = std::uint64_t(std::int64_t(step) + s.deltaStep);
    }
}
#endif

void inner(int channels, const Span& s, const Table& t, Resampler::Isa isa) {
#if ADR_SINC_X86
    if (isa == Resampler::Isa::Avx2)
        return channels == 1 ? innerAvx2<1>(s, t) : innerAvx2<2>(s, t);
    if (isa == Resampler::Isa::Sse2)
        return channels == 1 ? innerSse2<1>(s, t) : innerSse2<2>(s, t);
#else
    (void)isa;
#endif
    return channels == 1 ? innerScalar<1>(s, t) : innerScalar<2>(s, t);
}

// Unity: the frames themselves, with the gains.
void copyScalar(int channels, const Span& s) {
    const float* x = s.in + std::int64_t(s.position >> 32) * channels;
    float gl = s.gainLeft, gr = s.gainRight;
    for (int j = 0; j < s.n; ++j) {
        const float left = x[j * channels];
        const float right = x[j * channels + channels - 1];
        s.out[2 * j] += left * gl;
        s.out[2 * j + 1] += right * gr;
        gl += s.deltaLeft;
        gr += s.deltaRight;
    }
}

#if ADR_SINC_X86
// Unity at steady gains, several frames at a time: each sample is out + x * gain, as in the plain
// form, so the results are the same to the bit (no fused multiply-add).
//
// A mixer goes through every voice for one block before the next block, so with hundreds of voices
// a voice's frames have left the caches by the time it comes back. The copy is then bound by memory
// latency: it asks for the voice's next block (as far again as this one) while it copies this one,
// so that it is in the cache when the mixer comes back (a few hundred kilobytes for hundreds of
// voices, well within the second-level cache).
inline void prefetchNext(const float* x, int n, int channels) {
    const char* next = reinterpret_cast<const char*>(x + std::int64_t(n) * channels);
    const std::int64_t bytes = std::int64_t(n) * channels * std::int64_t(sizeof(float));
    for (std::int64_t at = 0; at < bytes; at += 64)
        _mm_prefetch(next + at, _MM_HINT_T1);
}

template <int Channels> void copySse2(const Span& s) {
    const float* x = s.in + std::int64_t(s.position >> 32) * Channels;
    float* out = s.out;
    const __m128 g = _mm_setr_ps(s.gainLeft, s.gainRight, s.gainLeft, s.gainRight);
    prefetchNext(x, s.n, Channels);
    int j = 0;
    if (Channels == 2) {
        for (; j + 2 <= s.n; j += 2) {
            const __m128 v = _mm_loadu_ps(x + 2 * j);
            _mm_storeu_ps(out + 2 * j, _mm_add_ps(_mm_loadu_ps(out + 2 * j), _mm_mul_ps(v, g)));
        }
    } else {
        for (; j + 4 <= s.n; j += 4) {
            const __m128 v = _mm_loadu_ps(x + j);
            _mm_storeu_ps(out + 2 * j, _mm_add_ps(_mm_loadu_ps(out + 2 * j), _mm_mul_ps(_mm_unpacklo_ps(v, v), g)));
            _mm_storeu_ps(out + 2 * j + 4,
                          _mm_add_ps(_mm_loadu_ps(out + 2 * j + 4), _mm_mul_ps(_mm_unpackhi_ps(v, v), g)));
        }
    }
    for (; j < s.n; ++j) {
        out[2 * j] += x[j * Channels] * s.gainLeft;
        out[2 * j + 1] += x[j * Channels + Channels - 1] * s.gainRight;
    }
}

template <int Channels> __attribute__((target("avx"))) void copyAvx(const Span& s) {
    const float* x = s.in + std::int64_t(s.position >> 32) * Channels;
    float* out = s.out;
    const __m256 g = _mm256_setr_ps(s.gainLeft, s.gainRight, s.gainLeft, s.gainRight, s.gainLeft, s.gainRight,
                                    s.gainLeft, s.gainRight);
    prefetchNext(x, s.n, Channels);
    int j = 0;
    if (Channels == 2) {
        for (; j + 4 <= s.n; j += 4) {
            const __m256 v = _mm256_loadu_ps(x + 2 * j);
            _mm256_storeu_ps(out + 2 * j, _mm256_add_ps(_mm256_loadu_ps(out + 2 * j), _mm256_mul_ps(v, g)));
        }
    } else {
        for (; j + 4 <= s.n; j += 4) {
            const __m128 v = _mm_loadu_ps(x + j);
            const __m256 pairs =
                _mm256_insertf128_ps(_mm256_castps128_ps256(_mm_unpacklo_ps(v, v)), _mm_unpackhi_ps(v, v), 1);
            _mm256_storeu_ps(out + 2 * j, _mm256_add_ps(_mm256_loadu_ps(out + 2 * j), _mm256_mul_ps(pairs, g)));
        }
    }
    for (; j < s.n; ++j) {
        out[2 * j] += x[j * Channels] * s.gainLeft;
        out[2 * j + 1] += x[j * Channels + Channels - 1] * s.gainRight;
    }
}
#endif

void copy(int channels, const Span& s, Resampler::Isa isa) {
#if ADR_SINC_X86
    if (s.deltaLeft == 0 && s.deltaRight == 0) {
        if (isa == Resampler::Isa::Avx2)
            return channels == 1 ? copyAvx<1>(s) : copyAvx<2>(s);
        if (isa == Resampler::Isa::Sse2)
            return channels == 1 ? copySse2<1>(s) : copySse2<2>(s);
    }
#else
    (void)isa;
#endif
    copyScalar(channels, s);
}

// A step of exactly 1 at a fraction of a frame (a loop whose passes start a fraction apart): one
// fixed delay over the whole span, so the row is interpolated once and each frame is a plain sum.
template <int Channels> void delayScalar(const Span& s, const Table& t, const float* row) {
    const float* x = s.in + (std::int64_t(s.position >> 32) - (t.taps / 2 - 1)) * Channels;
    float gl = s.gainLeft, gr = s.gainRight;
    for (int j = 0; j < s.n; ++j, x += Channels) {
        float left = 0, right = 0;
        for (int k = 0; k < t.taps; ++k) {
            left += x[Channels * k] * row[k];
            if (Channels == 2)
                right += x[2 * k + 1] * row[k];
        }
        if (Channels == 1)
            right = left;
        s.out[2 * j] += left * gl;
        s.out[2 * j + 1] += right * gr;
        gl += s.deltaLeft;
        gr += s.deltaRight;
    }
}

#if ADR_SINC_X86
template <int Channels>
__attribute__((target("avx2,fma"))) void delayAvx2(const Span& s, const Table& t, const float* row) {
    // The row as the frames lie: each coefficient once per channel.
    alignas(32) float c[Resampler::kMaxTaps * 2];
    const int width = t.taps * Channels;
    for (int k = 0; k < t.taps; ++k)
        for (int ch = 0; ch < Channels; ++ch)
            c[Channels * k + ch] = row[k];
    const float* x = s.in + (std::int64_t(s.position >> 32) - (t.taps / 2 - 1)) * Channels;
    float gl = s.gainLeft, gr = s.gainRight;
    int j = 0;
    if (Channels == 2) {
        // Two frames at a time, one frame apart in the input, sharing each load of the row; their
        // sums come out side by side, as the output holds them.
        const __m128 step = _mm_set_ps(2 * s.deltaRight, 2 * s.deltaLeft, 2 * s.deltaRight, 2 * s.deltaLeft);
        __m128 gains = _mm_set_ps(gr + s.deltaRight, gl + s.deltaLeft, gr, gl);
        // The delay's own length is known here, so the row stays in registers across the frames.
        constexpr int kWidth = 2 * kDelayTaps;
        __m256 row8[kWidth / 8];
        for (int k = 0; k < kWidth / 8; ++k)
            row8[k] = _mm256_load_ps(c + 8 * k);
        for (; t.taps == kDelayTaps && j + 2 <= s.n; j += 2, x += 4) {
            __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), b0 = _mm256_setzero_ps(),
                   b1 = _mm256_setzero_ps();
            for (int k = 0; k < kWidth / 8; k += 2) {
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * k), row8[k], a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * k + 8), row8[k + 1], a1);
                b0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * k + 2), row8[k], b0);
                b1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 8 * k + 10), row8[k + 1], b1);
            }
            const __m256 a = _mm256_add_ps(a0, a1), b = _mm256_add_ps(b0, b1);
            const __m128 a4 = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
            const __m128 b4 = _mm_add_ps(_mm256_castps256_ps128(b), _mm256_extractf128_ps(b, 1));
            const __m128 v = _mm_add_ps(_mm_movelh_ps(a4, b4), _mm_movehl_ps(b4, a4)); // L R L' R'
            _mm_storeu_ps(s.out + 2 * j, _mm_add_ps(_mm_loadu_ps(s.out + 2 * j), _mm_mul_ps(v, gains)));
            gains = _mm_add_ps(gains, step);
        }
        gl = _mm_cvtss_f32(gains);
        gr = _mm_cvtss_f32(_mm_shuffle_ps(gains, gains, 1));
    }
    for (; j < s.n; ++j, x += Channels) {
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        int k = 0;
        for (; k + 32 <= width; k += 32) {
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_load_ps(c + k), a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), _mm256_load_ps(c + k + 8), a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 16), _mm256_load_ps(c + k + 16), a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 24), _mm256_load_ps(c + k + 24), a3);
        }
        for (; k < width; k += 8)
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_load_ps(c + k), a0);
        const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
        __m128 v = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        v = _mm_add_ps(v, _mm_movehl_ps(v, v)); // stereo: L R
        float left, right;
        if (Channels == 1) {
            v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
            left = right = _mm_cvtss_f32(v);
        } else {
            left = _mm_cvtss_f32(v);
            right = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
        }
        s.out[2 * j] += left * gl;
        s.out[2 * j + 1] += right * gr;
        gl += s.deltaLeft;
        gr += s.deltaRight;
    }
}
#endif

void delay(int channels, const Span& s, const Table& t, Resampler::Isa isa) {
    alignas(32) float row[Resampler::kMaxTaps];
    const Tap tap = tapAt(s, t, s.position, channels);
    for (int k = 0; k < t.taps; ++k)
        row[k] = tap.r0[k] + tap.within * (tap.r0[k + t.taps] - tap.r0[k]);
#if ADR_SINC_X86
    if (isa == Resampler::Isa::Avx2 && (t.taps * channels) % 8 == 0)
        return channels == 1 ? delayAvx2<1>(s, t, row) : delayAvx2<2>(s, t, row);
#else
    (void)isa;
#endif
    return channels == 1 ? delayScalar<1>(s, t, row) : delayScalar<2>(s, t, row);
}

} // namespace

Resampler::Isa Resampler::best() {
#if ADR_SINC_X86
    static const Isa isa = [] {
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
            return Isa::Avx2;
        return Isa::Sse2;
    }();
    return isa;
#else
    return Isa::Scalar;
#endif
}

void Resampler::reach(std::uint64_t step, std::int64_t deltaStep, std::uint32_t fraction, int& before, int& after) {
    constexpr std::uint64_t kUnit = std::uint64_t(1) << 32;
    if (step == kUnit && deltaStep == 0) {
        before = fraction == 0 ? 0 : kDelayTaps / 2 - 1;
        after = fraction == 0 ? 0 : kDelayTaps / 2;
        return;
    }
    before = kHistory;
    after = kLookahead;
}

void Resampler::prepare() {
    tables();
    delayTable();
    best();
}

int Resampler::tapsFor(double step) {
    return tables().at(tableIndex(step)).taps;
}

void Resampler::coefficients(double step, std::uint32_t fraction, float* out) {
    const Table& t = tables().at(tableIndex(step));
    const std::uint32_t phase = fraction >> (32 - kPhaseBits);
    const float within = float(fraction & ((1u << (32 - kPhaseBits)) - 1u)) * kWithinScale;
    const float* r0 = t.rows + std::size_t(phase) * std::size_t(t.taps);
    const float* r1 = r0 + t.taps;
    for (int k = 0; k < t.taps; ++k) {
        out[k] = r0[k] + within * (r1[k] - r0[k]);
    }
}

namespace {

void convolveScalar(int channels, const float* const* xs, const float* const* cs, int taps, float* out, int n) {
    for (int j = 0; j < n; ++j) {
        const float* x = xs[j];
        const float* c = cs[j];
        float l = 0, r = 0;
        if (channels == 1) {
            for (int k = 0; k < taps; ++k)
                l += x[k] * c[k];
            out[j] = l;
        } else {
            for (int k = 0; k < taps; ++k) {
                l += x[2 * k] * c[k];
                r += x[2 * k + 1] * c[k];
            }
            out[2 * j] = l;
            out[2 * j + 1] = r;
        }
    }
}

#if ADR_SINC_X86
// Taps come in multiples of 16 (see tapsForScale).
void convolveSse2(int channels, const float* const* xs, const float* const* cs, int taps, float* out, int n) {
    for (int j = 0; j < n; ++j) {
        const float* x = xs[j];
        const float* c = cs[j];
        __m128 a0 = _mm_setzero_ps(), a1 = _mm_setzero_ps();
        for (int k = 0; k < taps; k += 4) {
            const __m128 h = _mm_loadu_ps(c + k);
            if (channels == 1) {
                a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + k), h));
            } else {
                a0 = _mm_add_ps(a0, _mm_mul_ps(_mm_loadu_ps(x + 2 * k), _mm_unpacklo_ps(h, h)));
                a1 = _mm_add_ps(a1, _mm_mul_ps(_mm_loadu_ps(x + 2 * k + 4), _mm_unpackhi_ps(h, h)));
            }
        }
        __m128 v = _mm_add_ps(a0, a1);
        v = _mm_add_ps(v, _mm_movehl_ps(v, v)); // stereo: L R
        if (channels == 1) {
            v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
            out[j] = _mm_cvtss_f32(v);
        } else {
            out[2 * j] = _mm_cvtss_f32(v);
            out[2 * j + 1] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
        }
    }
}

__attribute__((target("avx2,fma"))) void convolveAvx2(int channels, const float* const* xs, const float* const* cs,
                                                      int taps, float* out, int n) {
    const __m256i lowPairs = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    const __m256i highPairs = _mm256_setr_epi32(4, 4, 5, 5, 6, 6, 7, 7);
    for (int j = 0; j < n; ++j) {
        const float* x = xs[j];
        const float* c = cs[j];
        // The coefficients of the frame after next, whose place in the rows follows no pattern a
        // processor guesses.
        if (j + 2 < n) {
            const char* ahead = reinterpret_cast<const char*>(cs[j + 2]);
            for (int b = 0; b < taps * int(sizeof(float)); b += 64)
                _mm_prefetch(ahead + b, _MM_HINT_T0);
        }
        // Four sums, so that the multiply-adds of one frame do not wait on each other.
        __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps(), a2 = _mm256_setzero_ps(),
               a3 = _mm256_setzero_ps();
        if (channels == 1) {
            for (int k = 0; k < taps; k += 16) {
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k), _mm256_loadu_ps(c + k), a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + k + 8), _mm256_loadu_ps(c + k + 8), a1);
            }
        } else {
            for (int k = 0; k < taps; k += 16) {
                const __m256 h0 = _mm256_loadu_ps(c + k), h1 = _mm256_loadu_ps(c + k + 8);
                a0 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 2 * k), _mm256_permutevar8x32_ps(h0, lowPairs), a0);
                a1 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 2 * k + 8), _mm256_permutevar8x32_ps(h0, highPairs), a1);
                a2 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 2 * k + 16), _mm256_permutevar8x32_ps(h1, lowPairs), a2);
                a3 = _mm256_fmadd_ps(_mm256_loadu_ps(x + 2 * k + 24), _mm256_permutevar8x32_ps(h1, highPairs), a3);
            }
        }
        const __m256 a = _mm256_add_ps(_mm256_add_ps(a0, a1), _mm256_add_ps(a2, a3));
        __m128 v = _mm_add_ps(_mm256_castps256_ps128(a), _mm256_extractf128_ps(a, 1));
        v = _mm_add_ps(v, _mm_movehl_ps(v, v)); // stereo: L R
        if (channels == 1) {
            v = _mm_add_ss(v, _mm_shuffle_ps(v, v, 1));
            out[j] = _mm_cvtss_f32(v);
        } else {
            out[2 * j] = _mm_cvtss_f32(v);
            out[2 * j + 1] = _mm_cvtss_f32(_mm_shuffle_ps(v, v, 1));
        }
    }
}
#endif

} // namespace

void Resampler::convolve(int channels, const float* const* x, const float* const* c, int taps, float* out, int n,
                         Isa isa) {
#if ADR_SINC_X86
    if (taps % 16 == 0) {
        if (isa == Isa::Avx2)
            return convolveAvx2(channels, x, c, taps, out, n);
        if (isa == Isa::Sse2)
            return convolveSse2(channels, x, c, taps, out, n);
    }
#else
    (void)isa;
#endif
    convolveScalar(channels, x, c, taps, out, n);
}

void Resampler::resample(int channels, const float* in, std::uint64_t position, std::uint64_t step,
                         std::int64_t deltaStep, float gainLeft, float gainRight, float deltaLeft,
                         float deltaRight, float* out, int n, Isa isa) {
    constexpr std::uint64_t kUnit = std::uint64_t(1) << 32;
    Span s{in, position, step, deltaStep, gainLeft, gainRight, deltaLeft, deltaRight, out, n};
    if (step == kUnit && deltaStep == 0 && std::uint32_t(position) == 0)
        return copy(channels, s, isa);
    const Tables& all = tables();
    if (step == kUnit && deltaStep == 0)
        return delay(channels, s, delayTable(), isa);
    while (s.n > 0) {
        // A chunk shares the table of the largest step it reaches.
        const int m = std::min(s.n, kChunkFrames);
        const std::int64_t last = std::int64_t(s.step) + s.deltaStep * (m - 1);
        const double widest = double(std::max<std::int64_t>(std::int64_t(s.step), last)) / double(kUnit);
        Span chunk = s;
        chunk.n = m;
        inner(channels, chunk, all.at(tableIndex(widest)), isa);
        const std::int64_t advance = std::int64_t(s.step) * m + s.deltaStep * (std::int64_t(m) * (m - 1) / 2);
        s.position += std::uint64_t(advance);
        s.step = std::uint64_t(std::int64_t(s.step) + s.deltaStep * m);
        s.gainLeft += s.deltaLeft * float(m);
        s.gainRight += s.deltaRight * float(m);
        s.out += 2 * m;
        s.n -= m;
    }
}

} // namespace adr
