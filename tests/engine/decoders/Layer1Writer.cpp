#include "Layer1Writer.h"

#include <algorithm>
#include <cmath>

namespace dectest {
namespace {

class BitWriter {
public:
    explicit BitWriter(Bytes& out) : m_out(out) {}
    void put(unsigned value, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            if (m_used == 0)
                m_out.push_back(0);
            if ((value >> i) & 1)
                m_out.back() |= std::uint8_t(0x80 >> m_used);
            m_used = (m_used + 1) % 8;
        }
    }

private:
    Bytes& m_out;
    int m_used = 0;
};

} // namespace

Bytes writeLayer1Tone(int frameCount, double frequency, double amplitude) {
    constexpr int kRate = 48000;
    constexpr int kFrameBytes = 192; // 12 * 192000 / 48000 slots of 4 bytes
    constexpr int kAllocation = 14;  // 15 bits a sample
    constexpr int kBits = kAllocation + 1;
    // The smallest scale factor 2 * 2^(-i/3) that still holds the amplitude.
    int scaleIndex = 0;
    while (scaleIndex < 62 && 2.0 * std::pow(2.0, -(scaleIndex + 1) / 3.0) >= amplitude)
        ++scaleIndex;
    const double scale = 2.0 * std::pow(2.0, -scaleIndex / 3.0);
    const int levels = (1 << kAllocation) - 1; // a sample q in -levels..levels+1 is stored as q + levels

    Bytes out;
    long subbandSample = 0; // subband 0 runs at 48000 / 32 samples a second
    for (int frame = 0; frame < frameCount; ++frame) {
        const std::size_t start = out.size();
        BitWriter bits(out);
        bits.put(0xFFF, 12); // sync
        bits.put(1, 1);      // MPEG-1
        bits.put(3, 2);      // layer I
        bits.put(1, 1);      // no CRC
        bits.put(6, 4);      // 192 kbit/s
        bits.put(1, 2);      // 48000 Hz
        bits.put(0, 2);      // no padding, private bit
        bits.put(3, 2);      // mono
        bits.put(0, 6);      // mode extension, copyright, original, emphasis
        for (int band = 0; band < 32; ++band)
            bits.put(band == 0 ? kAllocation : 0, 4);
        bits.put(unsigned(scaleIndex), 6);
        for (int i = 0; i < 12; ++i, ++subbandSample) {
            const double x =
                amplitude * std::sin(2 * M_PI * frequency * double(subbandSample) * 32 / kRate) / scale;
            const long q = std::clamp(std::lround(x * levels), -long(levels), long(levels) + 1);
            bits.put(unsigned(q + levels), kBits);
        }
        out.resize(start + kFrameBytes, 0);
    }
    return out;
}

} // namespace dectest
