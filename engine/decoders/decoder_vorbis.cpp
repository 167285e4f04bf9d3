// Ogg Vorbis through libvorbisfile, over the File. Its seeks are exact to the sample (it decodes
// from the page before the target and drops up to it), so a seek gives the frames a continuous
// decode gives, where libsndfile's Ogg seeking sometimes lands a page away.
#include "DecoderSource.h"

#include "Decoders.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <vorbis/vorbisfile.h>

using namespace audiere;

namespace adr {
namespace {

size_t readCallback(void* buffer, size_t size, size_t count, void* data) {
    const size_t bytes = std::min<size_t>(size * count, 1 << 20);
    const std::int32_t n = bytes > 0 ? static_cast<File*>(data)->read(buffer, std::int32_t(bytes)) : 0;
    return n > 0 && size > 0 ? size_t(n) / size : 0;
}

int seekCallback(void* data, ogg_int64_t offset, int whence) {
    const SeekMode mode = whence == SEEK_SET ? FROM_BEGIN : whence == SEEK_CUR ? FROM_CURRENT : FROM_END;
    if (offset < -0x7fffffffLL || offset > 0x7fffffffLL)
        return -1;
    return static_cast<File*>(data)->seek(std::int32_t(offset), mode) ? 0 : -1;
}

long tellCallback(void* data) {
    return static_cast<File*>(data)->tell();
}

// Opens vorbis over file from its first byte; false when the bytes are not a Vorbis stream of a
// plausible format.
bool openVorbis(File* file, OggVorbis_File* vorbis) {
    const ov_callbacks callbacks{readCallback, seekCallback, nullptr, tellCallback};
    if (!file->seek(0, FROM_BEGIN) || ov_open_callbacks(file, vorbis, nullptr, 0, callbacks) != 0)
        return false; // ov_open_callbacks clears what it made when it fails
    const vorbis_info* info = ov_info(vorbis, -1);
    if (!info || !plausibleFormat(info->channels, info->rate)) {
        ov_clear(vorbis);
        return false;
    }
    return true;
}

class VorbisSource final : public LazyHeaderSource {
public:
    // Over an open vorbis.
    VorbisSource(File* file, std::unique_ptr<OggVorbis_File> vorbis, int channels, int rate)
        : LazyHeaderSource(file, channels, rate, true), m_vorbis(std::move(vorbis)), m_channels(channels),
          m_rate(rate) {
        takeFacts();
    }
    // Over bytes in memory whose identification header gave channels and rate; the rest of the
    // header (the codebooks: most of the cost of opening) is read when first needed, on whichever
    // thread asks first. lengthAtMost: the last page's position.
    VorbisSource(File* file, int channels, int rate, std::int32_t lengthAtMost)
        : LazyHeaderSource(file, channels, rate, false, lengthAtMost), m_channels(channels), m_rate(rate) {}
    ~VorbisSource() override {
        if (m_vorbis)
            ov_clear(m_vorbis.get());
    }
    const char* decoderName() const override { return "vorbis"; }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        if (!needDecoder())
            return 0;
        const int frameBytes = m_channels * int(sizeof(std::int16_t));
        std::int32_t done = 0;
        int holes = 0;
        while (done < frameCount) {
            int link = 0;
            const long bytes = ov_read(m_vorbis.get(), reinterpret_cast<char*>(out + std::int64_t(done) * m_channels),
                                       int(std::min<std::int64_t>(std::int64_t(frameCount - done) * frameBytes,
                                                                  1 << 20)),
                                       0, 2, 1, &link);
            if (bytes == OV_HOLE && ++holes < 64)
                continue; // a gap in the data: go on after it
            if (bytes <= 0)
                break;
            // A chained stream whose next link has another format ends here.
            if (link != m_link) {
                const vorbis_info* info = ov_info(m_vorbis.get(), link);
                if (!info || info->channels != m_channels || info->rate != m_rate)
                    break;
                m_link = link;
            }
            done += std::int32_t(bytes / frameBytes);
        }
        return done;
    }

    bool seekTo(std::int32_t& position) override {
        return needDecoder() && ov_pcm_seek(m_vorbis.get(), ogg_int64_t(position)) == 0;
    }

private:
    void takeFacts() {
        if (ov_seekable(m_vorbis.get())) {
            const ogg_int64_t total = ov_pcm_total(m_vorbis.get(), -1);
            if (total > 0) {
                setLength(std::min<ogg_int64_t>(total, 0x7fffffff));
                setSeekable(true);
            }
        }
    }
    bool openDecoder(bool factsKnown) override {
        auto vorbis = std::make_unique<OggVorbis_File>();
        bool opened = openVorbis(file(), vorbis.get());
        if (opened) {
            const vorbis_info* info = ov_info(vorbis.get(), -1);
            if (!info || info->channels != m_channels || info->rate != m_rate) {
                ov_clear(vorbis.get());
                opened = false;
            }
        }
        if (!opened)
            return false;
        m_vorbis = std::move(vorbis);
        if (!factsKnown)
            takeFacts();
        return true;
    }

    std::unique_ptr<OggVorbis_File> m_vorbis; // null until opened
    int m_channels;
    long m_rate;
    int m_link = 0;
};

// The little-endian number of n bytes at p.
std::uint64_t littleEndian(const std::uint8_t* p, int n) {
    std::uint64_t value = 0;
    for (int i = n - 1; i >= 0; --i)
        value = value << 8 | p[i];
    return value;
}

// The identification header of a Vorbis stream that begins at data, checked as libvorbis checks
// it: channels and rate, or false.
bool identification(const std::uint8_t* data, std::int32_t size, int& channels, int& rate, std::uint32_t& serial) {
    if (size < 58 || std::memcmp(data, "OggS", 4) != 0 || data[4] != 0 || !(data[5] & 0x02) || data[26] < 1 ||
        data[27] != 30)
        return false; // the first page holds the 30-byte header as its first packet, alone
    const std::uint8_t* h = data + 27 + data[26];
    if (h + 30 > data + size || std::memcmp(h, "\x01vorbis", 7) != 0 || littleEndian(h + 7, 4) != 0)
        return false;
    channels = h[11];
    const std::uint64_t r = littleEndian(h + 12, 4);
    const int small = 1 << (h[28] & 15), large = 1 << (h[28] >> 4);
    if (channels < 1 || r < 1 || r > 0x7fffffff || small < 64 || large < small || large > 8192 || !(h[29] & 1))
        return false;
    rate = int(r);
    serial = std::uint32_t(littleEndian(data + 14, 4));
    return plausibleFormat(channels, rate);
}

// The position of the stream's last page: the length is at most that. 0 when the last page is not
// of the first page's stream (a chained or multiplexed file: its length is worked out by opening it).
std::int32_t lastGranule(const std::uint8_t* data, std::int32_t size, std::uint32_t serial) {
    for (std::int32_t at = size - 27; at >= 0; --at) {
        if (data[at] != 'O' || std::memcmp(data + at, "OggS", 4) != 0 || data[at + 4] != 0)
            continue;
        const std::int32_t end = at + 27 + data[at + 26];
        if (end > size)
            continue;
        if (std::uint32_t(littleEndian(data + at + 14, 4)) != serial)
            return 0;
        const std::int64_t granule = std::int64_t(littleEndian(data + at + 6, 8));
        if (granule == -1)
            continue; // a page on which no packet ends
        return granule > 0 ? std::int32_t(std::min<std::int64_t>(granule, 0x7fffffff)) : 0;
    }
    return 0;
}

} // namespace

bool looksLikeOggVorbis(const std::vector<std::uint8_t>& head) {
    if (head.size() < 27 || std::memcmp(head.data(), "OggS", 4) != 0 || !(head[5] & 0x02))
        return false;
    const std::size_t body = 27 + std::size_t(head[26]);
    return head.size() >= body + 7 && std::memcmp(head.data() + body, "\x01vorbis", 7) == 0;
}

SampleSource* openVorbisDecoder(File* file) {
    // Bytes in memory, one plain stream: the identification header now, the rest when needed.
    const void* bytes = nullptr;
    std::int32_t size = 0;
    int channels = 0, rate = 0;
    std::uint32_t serial = 0;
    if (memoryFileBytes(file, bytes, size) &&
        identification(static_cast<const std::uint8_t*>(bytes), size, channels, rate, serial)) {
        const std::int32_t most = lastGranule(static_cast<const std::uint8_t*>(bytes), size, serial);
        if (most > 0) {
            return makeSource<VorbisSource>(nothingToUndo, file, channels, rate, most);
        }
    }
    auto vorbis = std::unique_ptr<OggVorbis_File>(new (std::nothrow) OggVorbis_File{});
    if (!vorbis || !openVorbis(file, vorbis.get()))
        return nullptr;
    const vorbis_info* info = ov_info(vorbis.get(), -1);
    try {
        return new VorbisSource(file, std::move(vorbis), info->channels, int(info->rate));
    } catch (...) {
        if (vorbis) // not taken by a source
            ov_clear(vorbis.get());
        return nullptr;
    }
}

} // namespace adr
