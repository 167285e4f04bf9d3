#pragma once
// A device without an output or threads: the caller renders the mix into memory, on its own
// thread, as often as it likes, changing streams between calls. Streaming streams are decoded ahead
// at the start of each block of the render, so the result does not depend on timing.

#include "Device.h"

#include <cstdint>

namespace adr {

class OfflineDevice final : public Device {
public:
    // A new offline device mixing at sampleRate, stereo (no reference taken).
    static OfflineDevice* create(int sampleRate = 48000);

    int sampleRate() { return mixer().sampleRate(); }
    // frames frames of interleaved stereo.
    void render(float* out, std::int32_t frames);
    void render(std::int16_t* out, std::int32_t frames);

private:
    explicit OfflineDevice(int sampleRate);
    ~OfflineDevice() override;
    std::vector<float> m_block;
};

} // namespace adr
