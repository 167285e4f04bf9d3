// Generated sources: tone, square wave, white and pink noise.
#include "Generators.h"
#include "RefImpl.h"

#include <algorithm>
#include <climits>
#include <cmath>

using namespace audiere;

namespace adr {
namespace {

constexpr std::int32_t kRate = 44100;

// The base keeps the reported position and the stream calls. A subclass supplies the signal
// through next(), one frame per call, and keeps its own state, which restart() must bring in line
// after a seek.
class Generator : public RefImpl<SampleSource> {
public:
    void ADR_CALL getFormat(std::int32_t& channelCount, std::int32_t& sampleRate,
                   SampleFormat& sampleFormat) override {
        channelCount = 1;
        sampleRate = kRate;
        sampleFormat = SF_S16;
    }
    // A valid request is filled completely, since the signal has no end; 0 comes back only for an
    // empty request or a null buffer.
    std::int32_t ADR_CALL read(std::int32_t frameCount, void* buffer) override {
        if (frameCount <= 0 || !buffer)
            return 0;
        auto* out = static_cast<std::int16_t*>(buffer);
        for (std::int32_t i = 0; i < frameCount; ++i)
            out[i] = next();
        m_position += frameCount;
        return frameCount;
    }
    void ADR_CALL reset() override { setPosition(0); }
    bool ADR_CALL isSeekable() override { return true; }
    std::int32_t ADR_CALL getLength() override { return 0; }
    void ADR_CALL setPosition(std::int32_t position) override {
        m_position = std::max(position, 0);
        restart(m_position);
    }
    // The 64-bit count is reported modulo 2^31, so after 2147483647 (about 13.5 hours) it goes
    // back to 0 instead of turning negative.
    std::int32_t ADR_CALL getPosition() override { return std::int32_t(m_position % (std::int64_t(INT32_MAX) + 1)); }
    bool ADR_CALL getRepeat() override { return m_repeat; }
    void ADR_CALL setRepeat(AdrBool repeat) override { m_repeat = repeat != 0; }

protected:
    virtual std::int16_t next() = 0;
    virtual void restart(std::int64_t position) = 0;
    // Clamping first keeps the scaled value within -32767..32767, so the cast cannot overflow: 1.5
    // gives 32767, and -32768 never occurs.
    static std::int16_t toSample(double v) {
        return std::int16_t(std::lrint(std::clamp(v, -1.0, 1.0) * 32767.0));
    }

private:
    std::int64_t m_position = 0;
    bool m_repeat = false;
};

// Periodic signals keep their phase as a frame count within one period, so they never drift.
class Periodic : public Generator {
public:
    Periodic(double frequency, bool square) : m_frequency(frequency), m_square(square) {}

protected:
    std::int16_t next() override {
        // Computed afresh from the frame count, so rounding errors do not add up. At 441 Hz, frame
        // 25 gives 0.25, the sine's peak, and frame 100 is back at 0.
        const double phase = std::fmod(double(m_frame) * m_frequency / kRate, 1.0);
        ++m_frame;
        if (m_square)
            return phase < 0.5 ? 32767 : -32767;
        return toSample(std::sin(2.0 * M_PI * phase));
    }
    void restart(std::int64_t position) override { m_frame = position; }

private:
    double m_frequency;
    bool m_square;
    std::int64_t m_frame = 0;
};

class Noise : public Generator {
public:
    explicit Noise(bool pink) : m_pink(pink) {}

protected:
    std::int16_t next() override {
        // xorshift32: fast, and plenty for noise.
        m_state ^= m_state << 13;
        m_state ^= m_state >> 17;
        m_state ^= m_state << 5;
        // Maps the 32-bit state to -1..1: 0x80000000 becomes 0.0.
        const double white = double(m_state) / 2147483648.0 - 1.0;
        if (!m_pink)
            return toSample(white);
        // A sum of first-order filters approximating -3 dB per octave across the audible band.
        m_b[0] = 0.99886 * m_b[0] + white * 0.0555179;
        m_b[1] = 0.99332 * m_b[1] + white * 0.0750759;
        m_b[2] = 0.96900 * m_b[2] + white * 0.1538520;
        m_b[3] = 0.86650 * m_b[3] + white * 0.3104856;
        m_b[4] = 0.55000 * m_b[4] + white * 0.5329522;
        m_b[5] = -0.7616 * m_b[5] - white * 0.0168980;
        const double pink = m_b[0] + m_b[1] + m_b[2] + m_b[3] + m_b[4] + m_b[5] + m_b[6] + white * 0.5362;
        // Stored after the sum, so this term reaches the output one frame late; moving it up would
        // change the filter.
        m_b[6] = white * 0.115926;
        // The sum can exceed full scale, so it is scaled down, and toSample() clips what peaks
        // remain.
        return toSample(pink * 0.2);
    }
    void restart(std::int64_t) override {
        m_state = 0x9E3779B9u;
        std::fill(std::begin(m_b), std::end(m_b), 0.0);
    }

private:
    bool m_pink;
    // Must not be zero, which xorshift maps to itself. Sources share this seed, so they all
    // produce the same sequence.
    std::uint32_t m_state = 0x9E3779B9u;
    double m_b[7] = {};
};

// NaN fails both comparisons and is refused. At exactly half the rate, a sine would be sampled
// only at its zero crossings.
bool audible(double frequency) {
    return frequency > 0 && frequency < kRate / 2.0;
}

} // namespace

SampleSource* createTone(double frequency) {
    return audible(frequency) ? new Periodic(frequency, false) : nullptr;
}
SampleSource* createSquareWave(double frequency) {
    return audible(frequency) ? new Periodic(frequency, true) : nullptr;
}
SampleSource* createWhiteNoise() {
    return new Noise(false);
}
SampleSource* createPinkNoise() {
    return new Noise(true);
}

} // namespace adr
