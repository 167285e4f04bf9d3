#pragma once
// Sound kept as 16-bit samples: the conversions between them and the mixer's float, and the memory
// a decoded sound's samples live in.
//
// Full scale is 1.0: a 16-bit sample v is v / 32768 as float, and a float x becomes round(x * 32768)
// to the nearest (ties to even), clamped to -32768..32767, NaN to 0. Every frame the engine keeps
// as 16 bits after working it out in float (a sound converted to the device's rate, channels folded
// into two) is rounded by toPcm16, and a ring that is fed the same frames in float gets them
// rounded the same way (roundToPcm16), so a sound sounds the same kept whole or streamed. Rounding
// a value that came from 16 bits gives it back unchanged.

#include "Resampler.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace adr {

inline std::int16_t toPcm16(float x) {
    const float scaled = x * 32768.0f;
    if (!(scaled == scaled)) // NaN
        return 0;
    return std::int16_t(std::lrint(std::clamp(scaled, -32768.0f, 32767.0f)));
}

inline float fromPcm16(std::int16_t v) {
    return float(v) * (1.0f / 32768.0f);
}

// count samples rounded to 16 bits.
void toPcm16(const float* in, std::int16_t* out, std::size_t count);
// Each of count samples replaced by the float of its 16-bit rounding.
void roundToPcm16(float* samples, std::size_t count);
// count 16-bit samples as float: the mixer's read of a kept sound, several samples per instruction
// where the processor has them (isa: which of the forms, as for the resampler's kernels).
void fromPcm16(const std::int16_t* in, float* out, std::size_t count, Resampler::Isa isa = Resampler::best());

// Asks the processor to bring count samples from at into its second-level cache ahead of their
// read (nothing where it has no such hint).
void prefetchPcm16(const std::int16_t* at, std::size_t count);

// Room for a sound's samples, reserved once and written front to back while voices may already read
// the part written. Room never written takes no memory: a large block comes straight from the
// system, whose pages are taken only as they are first written, and nothing is cleared in advance.
// trim gives back the room past the samples kept without moving them, so a voice reading them is
// never disturbed.
class PcmSamples {
public:
    PcmSamples() = default;
    // Room for count samples, not yet written (throws std::bad_alloc when there is no memory).
    explicit PcmSamples(std::size_t count);
    PcmSamples(PcmSamples&& other) noexcept;
    PcmSamples& operator=(PcmSamples&& other) noexcept;
    PcmSamples(const PcmSamples&) = delete;
    PcmSamples& operator=(const PcmSamples&) = delete;
    ~PcmSamples();

    std::int16_t* data() { return m_data; }
    const std::int16_t* data() const { return m_data; }
    // The samples there is room for.
    std::size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    // Keeps the first count samples (at most size()) where they are and gives back the whole pages
    // of the room past them.
    void trim(std::size_t count);
    // The bytes of memory the samples may take at most: the room, less what trim gave back.
    std::size_t bytes() const { return m_system ? m_size * sizeof(std::int16_t) : m_blockBytes; }

    // Blocks of at least this many bytes come from the system; smaller ones from the heap.
    static constexpr std::size_t kSystemBlockBytes = std::size_t(256) << 10;

private:
    void release();
    std::int16_t* m_data = nullptr;
    std::size_t m_size = 0;
    std::size_t m_blockBytes = 0; // the block's whole size
    bool m_system = false;        // from the system, else from the heap
};

} // namespace adr
