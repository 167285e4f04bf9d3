// 16-bit samples. See Pcm16.h.
#include "Pcm16.h"

#include <soundsystem/platform/Memory.h>

#include <new>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define ADR_PCM16_X86 1
#endif

namespace adr {

void toPcm16(const float* in, std::int16_t* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = toPcm16(in[i]);
}

// Each value goes through 16 bits and back in place, so the floats end up as exactly what 16-bit
// output could carry: 0.5 becomes 16384 and returns as 0.5, while 1.0 is clamped to 32767 and
// returns as about 0.99997.
void roundToPcm16(float* samples, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        samples[i] = fromPcm16(toPcm16(samples[i]));
}

namespace {

// Also finishes the samples that the vector forms below leave over, so it must give the same
// values as they do.
void fromPcm16Scalar(const std::int16_t* in, float* out, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i)
        out[i] = fromPcm16(in[i]);
}

#if ADR_PCM16_X86
// Each 16-bit sample widened to 32 bits with its sign and converted exactly; the scale is a power of
// two, so the product is exact too and equals the plain form's.
__attribute__((target("sse2"))) void fromPcm16Sse2(const std::int16_t* in, float* out, std::size_t count) {
    const __m128 scale = _mm_set1_ps(1.0f / 32768.0f);
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        // Pairing v with itself puts a sample in both halves of a 32-bit lane; the arithmetic
        // shift drops the lower copy and extends the sign. For -2, 0xFFFE becomes 0xFFFEFFFE, then
        // 0xFFFFFFFE, still -2.
        const __m128i low = _mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16);
        const __m128i high = _mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16);
        _mm_storeu_ps(out + i, _mm_mul_ps(_mm_cvtepi32_ps(low), scale));
        _mm_storeu_ps(out + i + 4, _mm_mul_ps(_mm_cvtepi32_ps(high), scale));
    }
    fromPcm16Scalar(in + i, out + i, count - i);
}

__attribute__((target("avx2"))) void fromPcm16Avx2(const std::int16_t* in, float* out, std::size_t count) {
    const __m256 scale = _mm256_set1_ps(1.0f / 32768.0f);
    std::size_t i = 0;
    // Whole vectors only, so no load or store passes count. With 45 samples this loop takes 32,
    // the next one 8 and the scalar form the last 5.
    for (; i + 16 <= count; i += 16) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i + 8));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(a)), scale));
        _mm256_storeu_ps(out + i + 8, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(b)), scale));
    }
    for (; i + 8 <= count; i += 8) {
        const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        _mm256_storeu_ps(out + i, _mm256_mul_ps(_mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(a)), scale));
    }
    fromPcm16Scalar(in + i, out + i, count - i);
}
#endif

} // namespace

// The caller must pass an isa the processor has: the vector forms are compiled for their
// instruction set whatever machine runs them, and nothing here checks. Any other value takes the
// scalar form.
void fromPcm16(const std::int16_t* in, float* out, std::size_t count, Resampler::Isa isa) {
#if ADR_PCM16_X86
    if (isa == Resampler::Isa::Avx2)
        return fromPcm16Avx2(in, out, count);
    if (isa == Resampler::Isa::Sse2)
        return fromPcm16Sse2(in, out, count);
#else
    (void)isa;
#endif
    fromPcm16Scalar(in, out, count);
}

void prefetchPcm16(const std::int16_t* at, std::size_t count) {
#if ADR_PCM16_X86
    const char* bytes = reinterpret_cast<const char*>(at);
    // One hint per 64 bytes: 100 samples are 200 bytes, so four hints, at offsets 0, 64, 128 and
    // 192.
    for (std::size_t b = 0; b < count * sizeof(std::int16_t); b += 64)
        _mm_prefetch(bytes + b, _MM_HINT_T1);
#else
    (void)at;
    (void)count;
#endif
}

// ---- PcmSamples

PcmSamples::PcmSamples(std::size_t count) {
    if (count == 0)
        return;
    // Without this the product below could wrap, giving a small block with a huge m_size.
    if (count > SIZE_MAX / sizeof(std::int16_t))
        throw std::bad_alloc();
    const std::size_t bytes = count * sizeof(std::int16_t);
    if (bytes >= kSystemBlockBytes) {
        void* block = platform::ReserveMemory(bytes);
        if (!block)
            throw std::bad_alloc();
        m_data = static_cast<std::int16_t*>(block);
        // Records where the block came from, since release and trim must treat the two kinds
        // differently.
        m_system = true;
    } else {
        m_data = new std::int16_t[count]; // not value-initialised: nothing is read before it is written
    }
    m_size = count;
    m_blockBytes = bytes;
}

// The source is left empty, so its destructor frees nothing and the block keeps one owner.
PcmSamples::PcmSamples(PcmSamples&& other) noexcept
    : m_data(std::exchange(other.m_data, nullptr)), m_size(std::exchange(other.m_size, 0)),
      m_blockBytes(std::exchange(other.m_blockBytes, 0)), m_system(std::exchange(other.m_system, false)) {}

PcmSamples& PcmSamples::operator=(PcmSamples&& other) noexcept {
    // Moving onto itself would otherwise free the block before taking it over.
    if (this != &other) {
        release();
        m_data = std::exchange(other.m_data, nullptr);
        m_size = std::exchange(other.m_size, 0);
        m_blockBytes = std::exchange(other.m_blockBytes, 0);
        m_system = std::exchange(other.m_system, false);
    }
    return *this;
}

PcmSamples::~PcmSamples() {
    release();
}

void PcmSamples::release() {
    // The size handed back is that of the whole block, not m_size, which trim may have lowered.
    if (m_system)
        platform::FreeMemory(m_data, m_blockBytes);
    else
        delete[] m_data;
    m_data = nullptr;
    m_size = 0;
    m_blockBytes = 0;
    m_system = false;
}

// Only ever shrinks, and the samples kept stay at the same address.
void PcmSamples::trim(std::size_t count) {
    if (count >= m_size)
        return;
    // Pages of the room that were never written take nothing; any that were go back now. A block
    // from the heap keeps its room (it is small).
    if (m_system)
        platform::DiscardMemory(m_data + count, m_blockBytes - count * sizeof(std::int16_t));
    // m_blockBytes keeps its value, because release still has to free the full reservation.
    m_size = count;
}

} // namespace adr
