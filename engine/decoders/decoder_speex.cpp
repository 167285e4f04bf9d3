// Speex in Ogg, our own small decoder over libogg and libspeex. The first packet is the Speex
// header, the second the comments, then come the extra headers it announces, then audio packets
// of framesPerPacket frames each.
//
// Positions: a page's granule position counts the output samples up to the end of its last
// complete packet, where the encoder's lookahead has already been taken off. So the decoder's own
// sample count runs ahead of the output by that lookahead, which we drop at the start; the last
// page's granule is the length, which trims the padding of the last packet.
//
// Seeking: at open the pages are scanned once (headers only) for the length and for a sparse index
// of page offsets and granules. A seek restarts decoding at an indexed page well before the target
// and decodes up to it, so the decoder's state has settled when the target frame comes out.
#include "DecoderSource.h"

#include <algorithm>
#include <cstring>
#include <ogg/ogg.h>
#include <speex/speex.h>
#include <speex/speex_callbacks.h>
#include <speex/speex_header.h>
#include <speex/speex_stereo.h>

using namespace audiere;

namespace adr {

bool looksLikeOggSpeex(const std::vector<std::uint8_t>& head) {
    // The first page: "OggS", version 0, the beginning-of-stream flag, then the segment table; the
    // first packet starts right after it.
    if (head.size() < 27 || std::memcmp(head.data(), "OggS", 4) != 0 || head[4] != 0 || !(head[5] & 0x02))
        return false;
    const std::size_t body = 27 + std::size_t(head[26]);
    return head.size() >= body + 8 && std::memcmp(head.data() + body, "Speex   ", 8) == 0;
}

namespace {

constexpr int kMaxFramesPerPacket = 16;
constexpr int kReadChunk = 8192;
// An index entry at most every this many bytes of the file, so hostile tiny pages stay cheap.
constexpr std::int64_t kIndexSpacing = 4096;

// A place to resume decoding: the byte after a page that completes a packet, and the output index
// of the first packet that starts after it (past a packet continued from that page, which a
// restart cannot decode).
struct IndexEntry {
    std::int64_t offset;
    std::int64_t index;
};

struct SpeexParams {
    const SpeexMode* mode = nullptr;
    int rate = 0;
    int channels = 0;
    int framesPerPacket = 0;
    int extraHeaders = 0;
    int serial = 0;
};

class SpeexSource final : public DecoderSource {
public:
    SpeexSource(File* file, const SpeexParams& params)
        : DecoderSource(file, params.channels, params.rate), m_params(params),
          m_headerPackets(2 + params.extraHeaders) {
        ogg_sync_init(&m_sync);
        ogg_stream_init(&m_stream, params.serial);
        speex_bits_init(&m_bits);
        // The granules count from the encoder's lookahead on: ask an encoder of the mode.
        if (void* encoder = speex_encoder_init(params.mode)) {
            speex_encoder_ctl(encoder, SPEEX_GET_LOOKAHEAD, &m_lookahead);
            speex_encoder_destroy(encoder);
        }
        if (createDecoder()) {
            // The decoder itself delays its output by its own lookahead, dropped at the start too.
            speex_decoder_ctl(m_decoder, SPEEX_GET_LOOKAHEAD, &m_decoderDelay);
            if (m_decoderDelay < 0 || m_decoderDelay > 2048)
                m_decoderDelay = -1;
        }
    }

    ~SpeexSource() override {
        destroyDecoder();
        speex_bits_destroy(&m_bits);
        ogg_stream_clear(&m_stream);
        ogg_sync_clear(&m_sync);
    }

    const char* decoderName() const override { return "speex"; }

    // Scans the pages for the length and the index, then goes to the first frame.
    bool start() {
        if (!m_decoder || !m_stereo || m_frameSize <= 0 || m_frameSize > 2048 || m_lookahead < 0 ||
            m_decoderDelay < 0)
            return false;
        m_pcm.resize(std::size_t(m_frameSize) * 2 * kMaxFramesPerPacket);
        scanPages();
        if (m_lastGranule > 0) {
            setLength(m_lastGranule);
            setSeekable(true);
        }
        return restartAt(IndexEntry{0, -m_lookahead}, true);
    }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        const int channels = m_params.channels;
        std::int32_t done = 0;
        while (done < frameCount) {
            if (m_pcmPosition < m_pcmFrames) {
                // Output index of the buffered frame at m_pcmPosition: m_pcmIndex + m_pcmPosition.
                std::int64_t index = m_pcmIndex + m_pcmPosition;
                if (index < 0) { // the lookahead at the start
                    m_pcmPosition +=
                        std::int32_t(std::min<std::int64_t>(-index, m_pcmFrames - m_pcmPosition));
                    continue;
                }
                if (m_lastGranule > 0 && index >= m_lastGranule) { // the last packet's padding
                    m_pcmPosition = m_pcmFrames;
                    m_ended = true;
                    break;
                }
                std::int32_t n = std::min(frameCount - done, m_pcmFrames - m_pcmPosition);
                if (m_lastGranule > 0)
                    n = std::int32_t(std::min<std::int64_t>(n, m_lastGranule - index));
                std::memcpy(out + std::int64_t(done) * channels,
                            m_pcm.data() + std::size_t(m_pcmPosition) * channels,
                            std::size_t(n) * channels * sizeof(std::int16_t));
                m_pcmPosition += n;
                done += n;
                continue;
            }
            if (m_ended || !decodePacket())
                break;
        }
        return done;
    }

    // The decoder's state (its excitation history, filters, the enhancer and the stereo state) is
    // never the same after a restart as after decoding from the start, so a seek within the first
    // kMaxSkipSeconds decodes from the first packet up to the target and gives exactly the frames
    // a continuous decode gives. A later target resumes at the last indexed page well before it,
    // where the decoder has settled by the target frame: exact in position, and within the last
    // bits of the continuous decode.
    bool seekTo(std::int32_t& position) override {
        IndexEntry from{0, -m_lookahead};
        bool fromStart = true;
        if (position > std::int64_t(kMaxSkipSeconds) * m_params.rate) {
            const std::int64_t settle = std::int64_t(m_frameSize) * m_params.framesPerPacket * 4;
            for (const IndexEntry& entry : m_index) {
                if (entry.index + settle > position)
                    break;
                from = entry;
                fromStart = false;
            }
        }
        if (!restartAt(from, fromStart))
            return false;
        // decode() drops what comes before the first frame by itself.
        const std::int64_t start = fromStart ? 0 : from.index - m_decoderDelay;
        position = std::int32_t(start + skipFrames(position - start));
        return true;
    }

private:
    // Reads more of the file into the Ogg sync buffer; false at the end.
    bool feed() {
        char* buffer = ogg_sync_buffer(&m_sync, kReadChunk);
        if (!buffer)
            return false;
        const std::int32_t n = file()->read(buffer, kReadChunk);
        if (n <= 0 || n > kReadChunk)
            return false;
        ogg_sync_wrote(&m_sync, n);
        return true;
    }

    // The next packet of our stream; false at the end.
    bool nextPacket(ogg_packet& packet) {
        for (;;) {
            const int result = ogg_stream_packetout(&m_stream, &packet);
            if (result == 1)
                return true;
            if (result < 0)
                continue; // a gap in the data: go on with the next packet
            ogg_page page;
            const int pageResult = ogg_sync_pageout(&m_sync, &page);
            if (pageResult == 1) {
                if (ogg_page_serialno(&page) == m_params.serial)
                    ogg_stream_pagein(&m_stream, &page);
            } else if (pageResult == 0 && !feed()) {
                return false;
            }
        }
    }

    // Decodes the next audio packet into m_pcm; false at the end of the stream.
    bool decodePacket() {
        ogg_packet packet;
        for (;;) {
            if (!nextPacket(packet))
                return false;
            if (m_packetNumber++ < m_headerPackets)
                continue;
            if (packet.bytes <= 0 || packet.bytes > 0x7fffffff)
                continue;
            speex_bits_read_from(&m_bits, reinterpret_cast<char*>(packet.packet), int(packet.bytes));
            const int channels = m_params.channels;
            std::int32_t frames = 0;
            std::int16_t mono[2048 * 2];
            for (int j = 0; j < m_params.framesPerPacket; ++j) {
                const int result = speex_decode_int(m_decoder, &m_bits, mono);
                if (result != 0 || speex_bits_remaining(&m_bits) < 0)
                    break; // the end of the packet's frames, or a damaged one
                if (channels == 2)
                    speex_decode_stereo_int(mono, m_frameSize, m_stereo);
                std::memcpy(m_pcm.data() + std::size_t(frames) * channels, mono,
                            std::size_t(m_frameSize) * channels * sizeof(std::int16_t));
                frames += m_frameSize;
            }
            // Every packet stands for framesPerPacket frames in the granules: a damaged one is
            // filled with silence so the positions stay right.
            const std::int32_t expected = m_frameSize * m_params.framesPerPacket;
            std::fill(m_pcm.begin() + std::ptrdiff_t(frames) * channels,
                      m_pcm.begin() + std::ptrdiff_t(expected) * channels, std::int16_t(0));
            m_pcmIndex = m_nextIndex;
            m_nextIndex += expected;
            m_pcmFrames = expected;
            m_pcmPosition = 0;
            return true;
        }
    }

    // Decoding from the start (headers included), or from an indexed place.
    bool restartAt(const IndexEntry& entry, bool fromStart) {
        if (entry.offset < 0 || entry.offset > 0x7fffffff ||
            !file()->seek(std::int32_t(entry.offset), FROM_BEGIN))
            return false;
        ogg_sync_reset(&m_sync);
        ogg_stream_reset_serialno(&m_stream, m_params.serial);
        // A fresh decoder rather than SPEEX_RESET_STATE, which leaves some of its state behind: a
        // restart from the first frame must decode exactly as the first time.
        destroyDecoder();
        if (!createDecoder())
            return false;
        m_pcmFrames = m_pcmPosition = 0;
        m_ended = false;
        m_packetNumber = fromStart ? 0 : m_headerPackets;
        m_nextIndex = entry.index - m_decoderDelay;
        return true;
    }

    void scanPages();

    bool createDecoder() {
        m_stereo = speex_stereo_state_init();
        m_decoder = speex_decoder_init(m_params.mode);
        if (!m_decoder || !m_stereo)
            return false;
        spx_int32_t rate = m_params.rate, on = 1, frameSize = 0;
        speex_decoder_ctl(m_decoder, SPEEX_SET_SAMPLING_RATE, &rate);
        speex_decoder_ctl(m_decoder, SPEEX_SET_ENH, &on);
        speex_decoder_ctl(m_decoder, SPEEX_GET_FRAME_SIZE, &frameSize);
        SpeexCallback callback{};
        callback.callback_id = SPEEX_INBAND_STEREO;
        callback.func = speex_std_stereo_request_handler;
        callback.data = m_stereo;
        speex_decoder_ctl(m_decoder, SPEEX_SET_HANDLER, &callback);
        if (m_frameSize == 0)
            m_frameSize = frameSize;
        return frameSize == m_frameSize;
    }

    void destroyDecoder() {
        if (m_decoder)
            speex_decoder_destroy(m_decoder);
        if (m_stereo)
            speex_stereo_state_destroy(m_stereo);
        m_decoder = nullptr;
        m_stereo = nullptr;
    }

    SpeexParams m_params;
    ogg_sync_state m_sync{};
    ogg_stream_state m_stream{};
    SpeexBits m_bits{};
    SpeexStereoState* m_stereo = nullptr;
    void* m_decoder = nullptr;
    spx_int32_t m_frameSize = 0;
    spx_int32_t m_lookahead = 0;
    spx_int32_t m_decoderDelay = 0;
    int m_headerPackets = 0;
    std::int64_t m_packetNumber = 0;
    std::int64_t m_lastGranule = -1;
    std::vector<IndexEntry> m_index;
    std::vector<std::int16_t> m_pcm;
    std::int64_t m_pcmIndex = 0;  // output index of m_pcm's first frame
    std::int64_t m_nextIndex = 0; // output index of the next packet's first frame
    std::int32_t m_pcmFrames = 0;
    std::int32_t m_pcmPosition = 0;
    bool m_ended = false;
};

void SpeexSource::scanPages() {
    if (!file()->seek(0, FROM_BEGIN))
        return;
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    const std::int64_t samplesPerPacket = std::int64_t(m_frameSize) * m_params.framesPerPacket;
    std::int64_t offset = 0;         // where the next page read starts
    std::int64_t pendingOffset = -1; // a page of ours that completed a packet ends here...
    std::int64_t pendingGranule = 0; // ...at this output index
    std::int64_t lastIndexed = -kIndexSpacing;
    for (;;) {
        ogg_page page;
        const long result = ogg_sync_pageseek(&sync, &page);
        if (result == 0) {
            char* buffer = ogg_sync_buffer(&sync, kReadChunk);
            const std::int32_t n = buffer ? file()->read(buffer, kReadChunk) : 0;
            if (n <= 0 || n > kReadChunk)
                break;
            ogg_sync_wrote(&sync, n);
            continue;
        }
        if (result < 0) { // bytes skipped before a page
            offset -= result;
            continue;
        }
        offset += result;
        if (ogg_page_serialno(&page) != m_params.serial)
            continue;
        if (pendingOffset >= 0) {
            // The page after a resumable one: if it continues a packet, that packet is lost on resuming.
            if (pendingOffset >= lastIndexed + kIndexSpacing) {
                m_index.push_back(
                    {pendingOffset, pendingGranule + (ogg_page_continued(&page) ? samplesPerPacket : 0)});
                lastIndexed = pendingOffset;
            }
            pendingOffset = -1;
        }
        const std::int64_t granule = ogg_page_granulepos(&page);
        if (granule > 0) {
            m_lastGranule = granule;
            pendingOffset = offset;
            pendingGranule = granule;
        }
        if (ogg_page_eos(&page))
            break;
    }
    ogg_sync_clear(&sync);
}

int littleEndian32(const unsigned char* bytes) {
    return int(std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
               std::uint32_t(bytes[3]) << 24);
}

// Reads the first page and its first packet, the Speex header, and checks what it says.
bool readSpeexHeader(File* file, SpeexParams& params) {
    ogg_sync_state sync;
    ogg_sync_init(&sync);
    ogg_stream_state stream;
    bool haveStream = false, ok = false;
    ogg_page page;
    std::int32_t consumed = 0;
    while (ogg_sync_pageout(&sync, &page) != 1) {
        char* buffer = ogg_sync_buffer(&sync, kReadChunk);
        const std::int32_t n = buffer ? file->read(buffer, kReadChunk) : 0;
        consumed += n;
        if (n <= 0 || n > kReadChunk || consumed > 1 << 16) { // the first page lies near the start
            ogg_sync_clear(&sync);
            return false;
        }
        ogg_sync_wrote(&sync, n);
    }
    if (ogg_page_bos(&page) && ogg_stream_init(&stream, ogg_page_serialno(&page)) == 0) {
        haveStream = true;
        ogg_packet packet;
        if (ogg_stream_pagein(&stream, &page) == 0 && ogg_stream_packetout(&stream, &packet) == 1 &&
            packet.bytes >= long(sizeof(SpeexHeader)) && packet.bytes < 1 << 16 &&
            std::memcmp(packet.packet, "Speex   ", 8) == 0) {
            if (SpeexHeader* header =
                    speex_packet_to_header(reinterpret_cast<char*>(packet.packet), int(packet.bytes))) {
                // libspeex quietly clamps the channels and the frames per packet it reads: a
                // header that claims more than it can hold is refused instead, read as stored.
                const int storedChannels = littleEndian32(packet.packet + 48);
                const int storedFrames = littleEndian32(packet.packet + 64);
                const int framesPerPacket = storedFrames == 0 ? 1 : storedFrames;
                if (header->mode >= 0 && header->mode < SPEEX_NB_MODES && header->speex_version_id <= 1 &&
                    (storedChannels == 1 || storedChannels == 2) && storedChannels == header->nb_channels &&
                    header->rate >= kMinSampleRate && header->rate <= 96000 && framesPerPacket >= 1 &&
                    framesPerPacket <= kMaxFramesPerPacket && header->extra_headers >= 0 &&
                    header->extra_headers <= 16) {
                    params.mode = speex_lib_get_mode(header->mode);
                    if (params.mode && params.mode->bitstream_version == header->mode_bitstream_version) {
                        params.rate = header->rate;
                        params.channels = header->nb_channels;
                        params.framesPerPacket = framesPerPacket;
                        params.extraHeaders = header->extra_headers;
                        params.serial = ogg_page_serialno(&page);
                        ok = true;
                    }
                }
                speex_header_free(header);
            }
        }
    }
    if (haveStream)
        ogg_stream_clear(&stream);
    ogg_sync_clear(&sync);
    return ok;
}

} // namespace

SampleSource* openSpeexDecoder(File* file) {
    SpeexParams params;
    if (!readSpeexHeader(file, params))
        return nullptr;
    return started(makeSource<SpeexSource>(nothingToUndo, file, params), &SpeexSource::start);
}

} // namespace adr
