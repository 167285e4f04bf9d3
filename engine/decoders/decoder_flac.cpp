// Native FLAC through libFLAC's stream decoder, over the File.
//
// A damaged frame is skipped, not the end of the sound: libFLAC reports it and finds the next
// frame by its sync code, and every frame header carries the number of its first sample, so the
// frames that were lost are filled with silence and every later frame keeps its place. Seeks are
// libFLAC's own, exact to the sample.
#include "DecoderSource.h"

#include <FLAC/stream_decoder.h>
#include <algorithm>
#include <cstring>

using namespace audiere;

namespace adr {
namespace {

class FlacSource final : public DecoderSource {
public:
    struct Info {
        int channels = 0;
        int rate = 0;
        int bits = 0;
        std::uint64_t totalFrames = 0;
    };

    FlacSource(File* file, FLAC__StreamDecoder* decoder, const Info& info)
        : DecoderSource(file, info.channels, info.rate), m_decoder(decoder), m_info(info) {
        if (info.totalFrames > 0) {
            setLength(std::int64_t(std::min<std::uint64_t>(info.totalFrames, 0x7fffffff)));
            setSeekable(true);
        }
    }
    ~FlacSource() override {
        FLAC__stream_decoder_finish(m_decoder);
        FLAC__stream_decoder_delete(m_decoder);
    }
    const char* decoderName() const override { return "flac"; }

    // Called by libFLAC for each decoded frame.
    FLAC__StreamDecoderWriteStatus write(const FLAC__Frame* frame, const FLAC__int32* const buffer[]) {
        const int channels = m_info.channels;
        if (int(frame->header.channels) != channels || int(frame->header.bits_per_sample) != m_info.bits)
            return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE; // a frame that does not belong: drop it
        std::uint64_t first = frame->header.number_type == FLAC__FRAME_NUMBER_TYPE_SAMPLE_NUMBER
                                  ? frame->header.number.sample_number
                                  : m_next;
        std::uint32_t skip = 0;
        if (first < m_next) { // overlaps what was already given: drop that part
            skip = std::uint32_t(std::min<std::uint64_t>(m_next - first, frame->header.blocksize));
            first = m_next;
        }
        // Frames lost to damage before this one become silence, at most up to the stream's end.
        std::uint64_t gap = first - m_next;
        if (m_info.totalFrames > 0)
            gap = std::min<std::uint64_t>(gap, m_info.totalFrames > m_next ? m_info.totalFrames - m_next : 0);
        gap = std::min<std::uint64_t>(gap, std::uint64_t(kMaxSkipSeconds) * m_info.rate);
        const std::uint32_t count = frame->header.blocksize - skip;
        const std::size_t start = m_pcm.size();
        m_pcm.resize(start + (std::size_t(gap) + count) * channels, 0);
        std::int16_t* out = m_pcm.data() + start + std::size_t(gap) * channels;
        const int shift = m_info.bits - 16;
        for (std::uint32_t i = 0; i < count; ++i)
            for (int c = 0; c < channels; ++c) {
                const FLAC__int32 v = buffer[c][skip + i];
                out[std::size_t(i) * channels + c] = std::int16_t(shift >= 0 ? v >> shift : v * (1 << -shift));
            }
        m_next = first + count;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        const int channels = m_info.channels;
        std::int32_t done = 0;
        while (done < frameCount) {
            const std::size_t buffered = m_pcm.size() / channels - m_pcmPosition;
            if (buffered > 0) {
                const std::int32_t n = std::int32_t(std::min<std::size_t>(buffered, std::size_t(frameCount - done)));
                std::memcpy(out + std::size_t(done) * channels, m_pcm.data() + m_pcmPosition * channels,
                            std::size_t(n) * channels * sizeof(std::int16_t));
                m_pcmPosition += std::size_t(n);
                done += n;
                continue;
            }
            m_pcm.clear();
            m_pcmPosition = 0;
            if (!decodeFrame())
                break;
        }
        return done;
    }

    bool seekTo(std::int32_t& position) override {
        m_pcm.clear();
        m_pcmPosition = 0;
        m_next = std::uint64_t(position);
        if (FLAC__stream_decoder_seek_absolute(m_decoder, FLAC__uint64(position)))
            return true;
        // A seek that fails (in damaged data, say) leaves the decoder needing a flush; go from the
        // start and decode up to the target instead.
        FLAC__stream_decoder_flush(m_decoder);
        m_pcm.clear();
        m_next = 0;
        if (!FLAC__stream_decoder_seek_absolute(m_decoder, 0)) {
            FLAC__stream_decoder_flush(m_decoder);
            return false;
        }
        m_pcm.clear();
        m_next = 0;
        position = std::int32_t(skipFrames(position));
        return true;
    }

public:
    // Starts the decoder on the file, through the metadata; false when it is not a stream it reads.
    bool open();

private:
    static FLAC__StreamDecoderReadStatus readCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                      size_t* bytes, void* data);
    static FLAC__StreamDecoderSeekStatus seekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data);
    static FLAC__StreamDecoderTellStatus tellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset, void* data);
    static FLAC__StreamDecoderLengthStatus lengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                          void* data);
    static FLAC__bool eofCallback(const FLAC__StreamDecoder*, void* data);
    static FLAC__StreamDecoderWriteStatus writeCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                        const FLAC__int32* const buffer[], void* data);
    static void errorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*);

    // Decodes the next frame into m_pcm; false at the end of the stream.
    bool decodeFrame() {
        while (m_pcm.empty()) {
            const FLAC__StreamDecoderState state = FLAC__stream_decoder_get_state(m_decoder);
            if (state == FLAC__STREAM_DECODER_END_OF_STREAM || state == FLAC__STREAM_DECODER_ABORTED ||
                state == FLAC__STREAM_DECODER_MEMORY_ALLOCATION_ERROR || state == FLAC__STREAM_DECODER_UNINITIALIZED)
                return false;
            if (state == FLAC__STREAM_DECODER_SEEK_ERROR && !FLAC__stream_decoder_flush(m_decoder))
                return false;
            if (!FLAC__stream_decoder_process_single(m_decoder))
                return false;
        }
        return true;
    }

    FLAC__StreamDecoder* m_decoder;
    Info m_info;
    std::vector<std::int16_t> m_pcm; // frames decoded and not yet given out
    std::size_t m_pcmPosition = 0;   // in frames
    std::uint64_t m_next = 0;        // the number of the next frame to give out
    std::int64_t m_size = -1;        // of the file, for libFLAC's length and end checks
};

bool FlacSource::open() {
    m_size = fileSize(file());
    if (!file()->seek(0, FROM_BEGIN))
        return false;
    FLAC__stream_decoder_set_md5_checking(m_decoder, false);
    return FLAC__stream_decoder_init_stream(m_decoder, &FlacSource::readCallback, &FlacSource::seekCallback,
                                            &FlacSource::tellCallback, &FlacSource::lengthCallback,
                                            &FlacSource::eofCallback, &FlacSource::writeCallback, nullptr,
                                            &FlacSource::errorCallback, this) == FLAC__STREAM_DECODER_INIT_STATUS_OK &&
           FLAC__stream_decoder_process_until_end_of_metadata(m_decoder);
}

FLAC__StreamDecoderReadStatus FlacSource::readCallback(const FLAC__StreamDecoder*, FLAC__byte buffer[],
                                                       size_t* bytes, void* data) {
    File* file = static_cast<FlacSource*>(data)->file();
    const std::int32_t want = std::int32_t(std::min<size_t>(*bytes, 1 << 20));
    const std::int32_t n = want > 0 ? file->read(buffer, want) : 0;
    if (n <= 0 || n > want) {
        *bytes = 0;
        return FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM;
    }
    *bytes = size_t(n);
    return FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
}

FLAC__StreamDecoderSeekStatus FlacSource::seekCallback(const FLAC__StreamDecoder*, FLAC__uint64 offset, void* data) {
    File* file = static_cast<FlacSource*>(data)->file();
    if (offset > 0x7fffffff || !file->seek(std::int32_t(offset), FROM_BEGIN))
        return FLAC__STREAM_DECODER_SEEK_STATUS_ERROR;
    return FLAC__STREAM_DECODER_SEEK_STATUS_OK;
}

FLAC__StreamDecoderTellStatus FlacSource::tellCallback(const FLAC__StreamDecoder*, FLAC__uint64* offset,
                                                       void* data) {
    const std::int32_t here = static_cast<FlacSource*>(data)->file()->tell();
    if (here < 0)
        return FLAC__STREAM_DECODER_TELL_STATUS_ERROR;
    *offset = FLAC__uint64(here);
    return FLAC__STREAM_DECODER_TELL_STATUS_OK;
}

FLAC__StreamDecoderLengthStatus FlacSource::lengthCallback(const FLAC__StreamDecoder*, FLAC__uint64* length,
                                                           void* data) {
    const std::int64_t size = static_cast<FlacSource*>(data)->m_size;
    if (size < 0)
        return FLAC__STREAM_DECODER_LENGTH_STATUS_ERROR;
    *length = FLAC__uint64(size);
    return FLAC__STREAM_DECODER_LENGTH_STATUS_OK;
}

FLAC__bool FlacSource::eofCallback(const FLAC__StreamDecoder*, void* data) {
    auto* source = static_cast<FlacSource*>(data);
    return source->m_size >= 0 && source->file()->tell() >= source->m_size;
}

FLAC__StreamDecoderWriteStatus FlacSource::writeCallback(const FLAC__StreamDecoder*, const FLAC__Frame* frame,
                                                         const FLAC__int32* const buffer[], void* data) {
    return static_cast<FlacSource*>(data)->write(frame, buffer);
}

// Damage is reported here; the decoder goes on at the next frame it can find, and write() fills
// what was lost.
void FlacSource::errorCallback(const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus, void*) {}

// The stream's format from its first metadata block, the STREAMINFO every FLAC stream begins with.
bool readStreamInfo(File* file, FlacSource::Info& info) {
    const std::vector<std::uint8_t> head = readHead(file, 4 + 4 + 34);
    if (head.size() < 42 || std::memcmp(head.data(), "fLaC", 4) != 0 || (head[4] & 0x7f) != 0 ||
        (std::uint32_t(head[5]) << 16 | std::uint32_t(head[6]) << 8 | head[7]) < 34)
        return false;
    const std::uint8_t* b = head.data() + 8;
    info.rate = int(std::uint32_t(b[10]) << 12 | std::uint32_t(b[11]) << 4 | b[12] >> 4);
    info.channels = ((b[12] >> 1) & 7) + 1;
    info.bits = ((b[12] & 1) << 4 | b[13] >> 4) + 1;
    info.totalFrames = std::uint64_t(b[13] & 0x0f) << 32 | std::uint64_t(b[14]) << 24 |
                       std::uint64_t(b[15]) << 16 | std::uint64_t(b[16]) << 8 | b[17];
    return plausibleFormat(info.channels, info.rate) && info.bits >= 4 && info.bits <= 32;
}

} // namespace

bool looksLikeFlac(const std::vector<std::uint8_t>& head) {
    return head.size() >= 4 && std::memcmp(head.data(), "fLaC", 4) == 0;
}

SampleSource* openFlacDecoder(File* file) {
    FlacSource::Info info;
    if (!readStreamInfo(file, info))
        return nullptr;
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    if (!decoder)
        return nullptr;
    // The source owns the decoder once made.
    return started(makeSource<FlacSource>([decoder] { FLAC__stream_decoder_delete(decoder); }, file, decoder, info),
                   &FlacSource::open);
}

} // namespace adr
