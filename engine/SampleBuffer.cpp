// Sample buffers and the sources that read them.
#include "SampleBuffer.h"
#include "RefImpl.h"
#include "SampleFormat.h"
#include "Stream.h"

#include <algorithm>
#include <cstring>
#include <vector>

using namespace audiere;

namespace adr {
namespace {

// Keeps sound frames in memory and reads them back through separate cursors. The two
// createSampleBuffer functions check the format and then fill a Buffer, one by copying the
// caller's samples, the other by draining a source; no method of Buffer changes the frames
// afterwards. openStream hands out a BufferSource, which holds a reference on the Buffer and has
// its own position and repeat flag, so sources over one Buffer share its frames but not their
// progress.
class Buffer final : public RefImpl<SampleBuffer> {
public:
    Buffer(std::vector<std::uint8_t> bytes, std::int32_t frames, std::int32_t channels, std::int32_t rate,
           SampleFormat format)
        : m_bytes(std::move(bytes)), m_frames(frames), m_channels(channels), m_rate(rate), m_format(format) {}
    void ADR_CALL getFormat(std::int32_t& channelCount, std::int32_t& sampleRate,
                   SampleFormat& sampleFormat) override {
        channelCount = m_channels;
        sampleRate = m_rate;
        sampleFormat = m_format;
    }
    std::int32_t ADR_CALL getLength() override { return m_frames; }
    const void* ADR_CALL getSamples() override { return m_bytes.data(); }
    SampleSource* ADR_CALL openStream() override;

    std::int32_t frameBytes() const { return m_channels * bytesPerSample(m_format); }

private:
    std::vector<std::uint8_t> m_bytes;
    std::int32_t m_frames, m_channels, m_rate;
    SampleFormat m_format;
};

class BufferSource final : public RefImpl<SampleSource> {
public:
    explicit BufferSource(Buffer* buffer) : m_buffer(buffer) {}
    void ADR_CALL getFormat(std::int32_t& channelCount, std::int32_t& sampleRate,
                   SampleFormat& sampleFormat) override {
        m_buffer->getFormat(channelCount, sampleRate, sampleFormat);
    }
    std::int32_t ADR_CALL read(std::int32_t frameCount, void* buffer) override {
        if (frameCount <= 0 || !buffer)
            return 0;
        const std::int32_t length = m_buffer->getLength();
        const std::int32_t frameBytes = m_buffer->frameBytes();
        const auto* data = static_cast<const std::uint8_t*>(m_buffer->getSamples());
        auto* out = static_cast<std::uint8_t*>(buffer);
        std::int32_t done = 0;
        while (done < frameCount) {
            // The wrap is tested before a copy, not after it, so a read that ends exactly on the
            // last frame leaves the position at length until the next read. Both creators refuse
            // zero frames, so a repeating source copies at least one frame per turn and the loop
            // ends.
            if (m_position >= length) {
                if (!m_repeat)
                    break;
                m_position = 0;
            }
            // With 100 frames, position 90 and 30 asked for, the first run copies 10; a repeating
            // source then wraps, copies 20 and stands at 20, while any other returns 10.
            const std::int32_t run = std::min(frameCount - done, length - m_position);
            std::memcpy(out + std::size_t(done) * frameBytes, data + std::size_t(m_position) * frameBytes,
                        std::size_t(run) * frameBytes);
            done += run;
            m_position += run;
        }
        return done;
    }
    void ADR_CALL reset() override { m_position = 0; }
    bool ADR_CALL isSeekable() override { return true; }
    std::int32_t ADR_CALL getLength() override { return m_buffer->getLength(); }
    // The length itself is allowed: the next read there yields 0, or starts over when repeating.
    void ADR_CALL setPosition(std::int32_t position) override { m_position = std::clamp(position, 0, getLength()); }
    std::int32_t ADR_CALL getPosition() override { return m_position; }
    bool ADR_CALL getRepeat() override { return m_repeat; }
    void ADR_CALL setRepeat(AdrBool repeat) override { m_repeat = repeat != 0; }

private:
    RefPtr<Buffer> m_buffer;
    std::int32_t m_position = 0;
    bool m_repeat = false;
};

// Defined here because it needs BufferSource complete, which in turn calls Buffer.
SampleSource* Buffer::openStream() {
    return new BufferSource(this);
}

} // namespace

SampleBuffer* createSampleBuffer(const void* samples, std::int32_t frameCount, std::int32_t channelCount,
                                 std::int32_t sampleRate, SampleFormat format) {
    if (!samples || frameCount <= 0 || !plausibleFormat(channelCount, sampleRate, format))
        return nullptr;
    // Widened first, since 2^31 - 1 frames of 8 channels at 2 bytes need far more than 32 bits.
    const std::int64_t size = std::int64_t(frameCount) * channelCount * bytesPerSample(format);
    const auto* begin = static_cast<const std::uint8_t*>(samples);
    return new Buffer(std::vector<std::uint8_t>(begin, begin + size), frameCount, channelCount, sampleRate,
                      format);
}

SampleBuffer* createSampleBuffer(SampleSource* source) {
    if (!source || sourceInUse(source))
        return nullptr;
    std::int32_t channels = 0, rate = 0;
    SampleFormat format = SF_S16;
    source->getFormat(channels, rate, format);
    if (!plausibleFormat(channels, rate, format))
        return nullptr;
    source->reset();
    const std::int32_t frameBytes = channels * bytesPerSample(format);
    constexpr std::int32_t kChunk = 4096;
    std::vector<std::uint8_t> bytes;
    std::int64_t frames = 0;
    while (frames < kMaxDecodedFrames) {
        const auto want = std::int32_t(std::min<std::int64_t>(kChunk, kMaxDecodedFrames - frames));
        // Room for the whole chunk must exist before the read writes into it, and the pointer is
        // taken afterwards because growing may move the storage.
        bytes.resize(std::size_t(frames + want) * std::size_t(frameBytes));
        // A negative count becomes 0 and so ends the loop like an empty read.
        const std::int32_t got = std::clamp(source->read(want, bytes.data() + frames * frameBytes), 0, want);
        frames += got;
        // A short read marks the end: 10,000 frames arrive as 4096, 4096 and 1808.
        if (got < want)
            break;
    }
    if (frames == 0)
        return nullptr;
    // Cuts the unfilled part of the last chunk, in that example from 12,288 frames of room to
    // 10,000.
    bytes.resize(std::size_t(frames) * std::size_t(frameBytes));
    bytes.shrink_to_fit();
    return new Buffer(std::move(bytes), std::int32_t(frames), channels, rate, format);
}

} // namespace adr
