// MPEG audio layers I, II and III through libmpg123, reading the File through its own reader.
#include "DecoderSource.h"
#include "Decoders.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mpg123.h>
#include <mutex>

using namespace audiere;

namespace adr {
namespace {

// Seeking (see MpegSource::seekTo): a target up to this many frames of MPEG audio ahead is
// decoded to; another starts a fresh decoder at least kPrerollFrames before it (the bit reservoir
// reaches back over 511 bytes at most, a few frames at the lowest rates), at a frame whose number
// is kPhaseFrame modulo kPhaseFrames, with mpg123 decoding kMpegPreframes before it.
constexpr int kDecodeOnFrames = 32;
// Layer III of one granule a frame: a seek decodes up to this much audio to reach its target
// exactly, a step of kSeekStepFrames at a time.
constexpr std::int32_t kMaxExactDecodeSeconds = 20 * 60;
constexpr std::int64_t kSeekStepFrames = 1 << 18;
constexpr off_t kPrerollFrames = 6;
constexpr off_t kPhaseFrames = 16;
constexpr off_t kPhaseFrame = 8;
constexpr long kMpegPreframes = 4;

// --- Probing: MPEG audio has no signature at offset 0, so we look for frames that chain. ---

struct FrameHeader {
    int version; // 3 MPEG-1, 2 MPEG-2, 0 MPEG-2.5
    int layer;   // 1, 2, 3
    int sampleRate;
    int length; // bytes of the whole frame
};

bool parseFrameHeader(const std::uint8_t* h, FrameHeader& out) {
    static const int kBitrates[2][3][15] = {
        {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
         {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
         {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320}},
        {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160},
         {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160}}};
    static const int kRates[3] = {44100, 48000, 32000};
    if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0)
        return false;
    const int version = (h[1] >> 3) & 3;
    const int layerBits = (h[1] >> 1) & 3;
    const int bitrateIndex = h[2] >> 4;
    const int rateIndex = (h[2] >> 2) & 3;
    const int padding = (h[2] >> 1) & 1;
    // Reserved values; a free-format bit rate (index 0) gives no frame length to chain with.
    if (version == 1 || layerBits == 0 || bitrateIndex == 0 || bitrateIndex == 15 || rateIndex == 3 ||
        (h[3] & 3) == 2)
        return false;
    out.version = version;
    out.layer = 4 - layerBits;
    out.sampleRate = kRates[rateIndex] >> (version == 3 ? 0 : version == 2 ? 1 : 2);
    const int bitrate = 1000 * kBitrates[version == 3 ? 0 : 1][out.layer - 1][bitrateIndex];
    if (out.layer == 1)
        out.length = (12 * bitrate / out.sampleRate + padding) * 4;
    else if (out.layer == 3 && version != 3)
        out.length = 72 * bitrate / out.sampleRate + padding;
    else
        out.length = 144 * bitrate / out.sampleRate + padding;
    return out.length >= 4;
}

// True when a frame at offset starts a chain of three frames of one stream, or of fewer frames
// that end exactly at the end of a file that lies wholly in data.
bool chainAt(const std::vector<std::uint8_t>& data, std::size_t offset, bool dataIsWholeFile) {
    FrameHeader first{};
    if (!parseFrameHeader(&data[offset], first))
        return false;
    std::size_t at = offset;
    for (int frames = 0; frames < 3; ++frames) {
        FrameHeader next{};
        if (at == data.size() && dataIsWholeFile && frames > 0)
            return true;
        if (at + 4 > data.size() || !parseFrameHeader(&data[at], next) || next.version != first.version ||
            next.layer != first.layer || next.sampleRate != first.sampleRate)
            return false;
        at += std::size_t(next.length);
    }
    return true;
}

constexpr std::int32_t kProbeWindow = 16384;

// An ID3v2 tag, or MPEG frames that chain, near the start of the file.
bool looksLikeMpeg(File* file) {
    const std::int64_t size = fileSize(file);
    std::uint8_t tag[10] = {};
    if (size < 4 || !file->seek(0, FROM_BEGIN))
        return false;
    std::int64_t start = 0;
    if (readFully(file, tag, 10) == 10 && std::memcmp(tag, "ID3", 3) == 0 && tag[3] != 0xFF &&
        tag[4] != 0xFF && !((tag[6] | tag[7] | tag[8] | tag[9]) & 0x80)) {
        const std::int64_t body = (std::int64_t(tag[6]) << 21) | (tag[7] << 14) | (tag[8] << 7) | tag[9];
        start = 10 + body + ((tag[5] & 0x10) ? 10 : 0);
        if (start >= size)
            return false;
    }
    if (!file->seek(std::int32_t(start), FROM_BEGIN))
        return false;
    std::vector<std::uint8_t> window(std::size_t(std::min<std::int64_t>(kProbeWindow, size - start)));
    window.resize(std::size_t(readFully(file, window.data(), std::int32_t(window.size()))));
    const bool wholeFile = start + std::int64_t(window.size()) == size;
    for (std::size_t offset = 0; offset + 4 <= window.size(); ++offset)
        if (chainAt(window, offset, wholeFile))
            return true;
    return false;
}

// --- Decoding ---

mpg123_ssize_t readerRead(void* handle, void* buffer, size_t size) {
    const std::int32_t count = size > 0x7fffffff ? 0x7fffffff : std::int32_t(size);
    return readFully(static_cast<File*>(handle), buffer, count);
}

off_t readerSeek(void* handle, off_t offset, int whence) {
    auto* file = static_cast<File*>(handle);
    if (offset < INT32_MIN || offset > INT32_MAX)
        return -1;
    const SeekMode mode = whence == SEEK_SET ? FROM_BEGIN : whence == SEEK_CUR ? FROM_CURRENT : FROM_END;
    if (!file->seek(std::int32_t(offset), mode))
        return -1;
    return file->tell();
}

// Opens an mpg123 handle over file from its first byte that keeps the first frame's format for the
// whole stream; nullptr when the bytes do not open as MPEG audio of a plausible format.
mpg123_handle* openHandle(File* file, int& channels, long& rate) {
    if (!file->seek(0, FROM_BEGIN))
        return nullptr;
    static std::once_flag initialised;
    std::call_once(initialised, [] { mpg123_init(); });
    mpg123_handle* handle = mpg123_new(nullptr, nullptr);
    if (!handle)
        return nullptr;
    // Added to the defaults, which include gapless decoding and resampling a stream whose rate
    // changes midway to the rate it started at.
    mpg123_param(handle, MPG123_ADD_FLAGS, MPG123_QUIET | MPG123_GAPLESS | MPG123_SKIP_ID3V2, 0);
    mpg123_param(handle, MPG123_PREFRAMES, kMpegPreframes, 0); // seekTo's phase depends on it
    mpg123_format_none(handle);
    const long* rates = nullptr;
    size_t rateCount = 0;
    mpg123_rates(&rates, &rateCount);
    for (size_t i = 0; i < rateCount; ++i)
        mpg123_format(handle, rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_SIGNED_16);
    int encoding = 0;
    if (mpg123_replace_reader_handle(handle, readerRead, readerSeek, nullptr) != MPG123_OK ||
        mpg123_open_handle(handle, file) != MPG123_OK ||
        mpg123_getformat(handle, &rate, &channels, &encoding) != MPG123_OK ||
        encoding != MPG123_ENC_SIGNED_16 || !plausibleFormat(channels, rate)) {
        mpg123_delete(handle);
        return nullptr;
    }
    // Keep the first frame's format for the whole stream: a later frame in another format is
    // converted to it (or, where mpg123 cannot, ends the stream) instead of changing it under the mixer.
    mpg123_format_none(handle);
    mpg123_format(handle, rate, channels, MPG123_ENC_SIGNED_16);
    return handle;
}

class MpegSource final : public LazyHeaderSource {
public:
    // Over an open handle.
    MpegSource(File* file, mpg123_handle* handle, int channels, long rate)
        : LazyHeaderSource(file, channels, std::int32_t(rate), true), m_handle(handle) {
        takeFacts();
    }
    // Over bytes in memory whose first frame gave channels and rate: the decoder, and the scan
    // of every frame that makes the length exact, are made when first needed, on whichever thread
    // asks first. lengthAtMost: the frames that chain from the first, at their full size.
    MpegSource(File* file, int channels, int rate, std::int32_t lengthAtMost)
        : LazyHeaderSource(file, channels, rate, false, lengthAtMost) {}
    ~MpegSource() override {
        if (m_handle)
            mpg123_delete(m_handle);
    }
    const char* decoderName() const override { return "mpg123"; }

    bool seekPending() const override { return m_target >= 0; }
    bool continueSeek() override {
        if (m_target < 0)
            return false;
        const off_t here = mpg123_tell(m_handle);
        const std::int64_t step = std::min<std::int64_t>(m_target - here, kSeekStepFrames);
        if (here < 0 || step <= 0 || dropFrames(step) < step)
            m_target = -1; // reached, or the stream ended first: the read gives what is there
        else if (mpg123_tell(m_handle) >= m_target)
            m_target = -1;
        return m_target >= 0;
    }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        if (!needDecoder())
            return 0;
        while (continueSeek()) {
        }
        return decodeFrames(frameCount, out);
    }

    // The frames that follow, decoded.
    std::int32_t decodeFrames(std::int32_t frameCount, std::int16_t* out) {
        int channels = 0, rate = 0;
        SampleFormat format{};
        getFormat(channels, rate, format);
        const std::size_t frameBytes = std::size_t(channels) * 2;
        auto* bytes = reinterpret_cast<unsigned char*>(out);
        std::size_t total = 0;
        const std::size_t wanted = std::size_t(frameCount) * frameBytes;
        int idle = 0;
        while (total < wanted && !m_ended) {
            size_t done = 0;
            const int result = mpg123_read(m_handle, bytes + total, wanted - total, &done);
            total += done;
            if (result == MPG123_DONE || (result != MPG123_OK && result != MPG123_NEW_FORMAT)) {
                m_ended = true; // the end, or a stream damaged beyond repair
            } else if (done == 0 && ++idle > 64) {
                m_ended = true; // no progress: never spin on a hostile stream
            }
        }
        return std::int32_t(total / frameBytes);
    }

    // Decodes and drops up to frames frames; returns those dropped (fewer at the end).
    std::int64_t dropFrames(std::int64_t frames) {
        std::int16_t scratch[2304];
        int channels = 0, rate = 0;
        SampleFormat format{};
        getFormat(channels, rate, format);
        const std::int32_t block = 2304 / std::max(channels, 1);
        std::int64_t done = 0;
        while (done < frames) {
            const std::int32_t n = decodeFrames(std::int32_t(std::min<std::int64_t>(frames - done, block)), scratch);
            if (n <= 0)
                break;
            done += n;
        }
        return done;
    }

    // A seek gives the frames a continuous decode gives. mpg123 lands on the right sample, but
    // its decoder keeps state that a seek neither restores nor resets: the bit reservoir and the
    // synthesis filter's window, which it refills by decoding a few frames (MPG123_PREFRAMES)
    // before the target, and the phase of the filter's ring of buffers, which it does not. That
    // phase sets the order in which the window's products are summed, so a decode that starts in
    // another phase than the continuous one is off by one in the last bit here and there, for as
    // long as it runs. Layer III of one granule a frame (MPEG-2 and 2.5: 16 to 24 kHz and below)
    // shows it: which phase a seek lands in depends on the frames before it, beyond what a
    // preroll of any length mends. So there, as for a module, the one exact way to a frame is to
    // decode up to it: on from where the decode is when the target lies ahead, else from the
    // first frame on a fresh decoder. Such a seek only notes its target, and the decode that
    // reaches it runs in steps (continueSeek) on the thread that reads. A target further than
    // kMaxExactDecodeSeconds, and every target of the other layers and versions (which a seek
    // reaches exactly, in every phase), is reached by a fresh decoder started at a frame in the
    // phase that the first frame's decode starts in: some frames before the target, on a multiple
    // of 16 frames from the frame that phase is at, then decoding up to the target. A target a
    // little ahead is decoded to instead.
    bool seekTo(std::int32_t& position) override {
        if (!needDecoder())
            return false;
        m_ended = false;
        m_target = -1;
        const off_t here = mpg123_tell(m_handle);
        const int frameSamples = std::max(1, mpg123_spf(m_handle));
        int rate = 0, channels = 0;
        SampleFormat format{};
        getFormat(channels, rate, format);
        const std::int64_t exactReach = std::int64_t(kMaxExactDecodeSeconds) * rate;
        if (m_oneGranule && m_continuous && here >= 0 && position >= here && position - here <= exactReach) {
            m_target = position > here ? position : -1;
            return true;
        }
        if (!m_oneGranule && here >= 0 && position >= here && position - here <= kDecodeOnFrames * frameSamples) {
            position = std::int32_t(here + skipFrames(position - here));
            return true;
        }
        int openedChannels = 0;
        long openedRate = 0;
        mpg123_handle* fresh = openHandle(file(), openedChannels, openedRate);
        if (!fresh)
            return false;
        mpg123_scan(fresh); // as when the decoder opened: the frame index makes seeks sample-accurate
        off_t at = -1;
        const bool fromStart = m_oneGranule && position <= exactReach;
        if (!fromStart) {
            const off_t back = position / frameSamples - kPrerollFrames;
            const off_t start = back - ((back - kPhaseFrame) % kPhaseFrames + kPhaseFrames) % kPhaseFrames;
            if (start >= 0 && mpg123_seek_frame(fresh, start, SEEK_SET) >= 0)
                at = mpg123_tell(fresh);
        }
        const bool continuous = at < 0 || at > position;
        if (continuous)
            at = mpg123_seek(fresh, 0, SEEK_SET); // the continuous decode itself
        if (at != 0 && (at < 0 || at > position)) {
            mpg123_delete(fresh);
            return false;
        }
        mpg123_delete(m_handle);
        m_handle = fresh;
        m_continuous = continuous;
        if (continuous && m_oneGranule)
            m_target = position > 0 ? position : -1;
        else
            position = std::int32_t(at + skipFrames(position - at));
        return true;
    }

private:
    // A full scan makes the length exact and seeking sample-accurate, also for VBR streams without
    // a Xing header; it reads frame headers only.
    void takeFacts() {
        noteLayout();
        if (mpg123_scan(m_handle) == MPG123_OK) {
            const off_t length = mpg123_length(m_handle);
            if (length > 0)
                setLength(length);
        }
        setSeekable(DecoderSource::getLength() > 0); // not the override: this runs while opening
        mpg123_seek(m_handle, 0, SEEK_SET);
    }
    // Which layer and version the stream is, from its first frame.
    void noteLayout() {
        mpg123_frameinfo info{};
        if (mpg123_info(m_handle, &info) == MPG123_OK)
            m_oneGranule = info.layer == 3 && info.version != MPG123_1_0;
    }
    bool openDecoder(bool factsKnown) override {
        std::int32_t expectedChannels = 0, expectedRate = 0;
        SampleFormat format{};
        getFormat(expectedChannels, expectedRate, format);
        int channels = 0;
        long rate = 0;
        m_handle = openHandle(file(), channels, rate);
        if (m_handle && (channels != expectedChannels || rate != expectedRate)) {
            mpg123_delete(m_handle);
            m_handle = nullptr;
        }
        if (!m_handle)
            return false;
        if (factsKnown) {
            noteLayout();
            mpg123_scan(m_handle); // the facts are known: the scan keeps seeking sample-accurate
            mpg123_seek(m_handle, 0, SEEK_SET);
        } else {
            takeFacts();
        }
        return true;
    }

    mpg123_handle* m_handle = nullptr;
    bool m_ended = false;
    bool m_oneGranule = false; // layer III of MPEG-2 or 2.5 (see seekTo)
    bool m_continuous = true;  // decoded from the first frame on, with no seek between
    std::int64_t m_target = -1; // a seek's target not reached yet, or -1
};

// The samples one frame of a layer and version holds.
int samplesPerFrame(const FrameHeader& h) {
    return h.layer == 1 ? 384 : h.layer == 3 && h.version != 3 ? 576 : 1152;
}

// Bytes in memory that begin (after an ID3v2 tag) with a frame that chains: its channels and rate,
// and the samples of the frames that follow it alike (a bound on the length: a gapless decode
// drops the encoder's delay and padding). False for anything else, which is opened whole.
bool plainStart(const std::uint8_t* data, std::int32_t size, int& channels, int& rate, std::int32_t& most) {
    std::int64_t start = 0;
    if (size >= 10 && std::memcmp(data, "ID3", 3) == 0) {
        if (data[3] == 0xFF || data[4] == 0xFF || ((data[6] | data[7] | data[8] | data[9]) & 0x80))
            return false;
        const std::int64_t body = (std::int64_t(data[6]) << 21) | (data[7] << 14) | (data[8] << 7) | data[9];
        start = 10 + body + ((data[5] & 0x10) ? 10 : 0);
    }
    FrameHeader first{};
    if (start + 4 > size || !parseFrameHeader(data + start, first))
        return false;
    std::int64_t at = start, samples = 0;
    int frames = 0;
    for (FrameHeader next{}; at + 4 <= size && parseFrameHeader(data + at, next) && next.version == first.version &&
                             next.layer == first.layer && next.sampleRate == first.sampleRate;
         at += next.length) {
        samples += samplesPerFrame(next);
        ++frames;
    }
    if (frames < 3 && at != size)
        return false; // no chain of three frames, nor a short file of whole frames
    channels = (data[start + 3] >> 6) == 3 ? 1 : 2;
    rate = first.sampleRate;
    most = std::int32_t(std::min<std::int64_t>(samples, 0x7fffffff));
    return most > 0 && plausibleFormat(channels, rate);
}

} // namespace

SampleSource* openMpegDecoder(File* file, bool probing) {
    if (probing && !looksLikeMpeg(file))
        return nullptr;
    // Bytes in memory that start plainly: their first frame now, the decoder when needed.
    const void* bytes = nullptr;
    std::int32_t size = 0;
    int channels = 0, rate = 0;
    std::int32_t most = 0;
    if (memoryFileBytes(file, bytes, size) &&
        plainStart(static_cast<const std::uint8_t*>(bytes), size, channels, rate, most)) {
        return makeSource<MpegSource>(nothingToUndo, file, channels, rate, most);
    }
    long openedRate = 0;
    mpg123_handle* handle = openHandle(file, channels, openedRate);
    if (!handle)
        return nullptr;
    return makeSource<MpegSource>([handle] { mpg123_delete(handle); }, file, handle, channels, openedRate);
}

} // namespace adr
