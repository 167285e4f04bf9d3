// Ogg Vorbis through libvorbisfile, over the File. Its seeks are exact to the sample (it decodes
// from the page before the target and drops up to it), so a seek gives the frames a continuous
// decode gives, where libsndfile's Ogg seeking sometimes lands a page away.
#include "DecoderSource.h"

#include <algorithm>
#include <cstring>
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

class VorbisSource final : public DecoderSource {
public:
    VorbisSource(File* file, OggVorbis_File* vorbis, int channels, int rate)
        : DecoderSource(file, channels, rate), m_vorbis(vorbis), m_channels(channels), m_rate(rate) {
        if (ov_seekable(m_vorbis)) {
            const ogg_int64_t total = ov_pcm_total(m_vorbis, -1);
            if (total > 0) {
                setLength(std::min<ogg_int64_t>(total, 0x7fffffff));
                setSeekable(true);
            }
        }
    }
    ~VorbisSource() override {
        ov_clear(m_vorbis);
        delete m_vorbis;
    }
    const char* decoderName() const override { return "vorbis"; }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        const int frameBytes = m_channels * int(sizeof(std::int16_t));
        std::int32_t done = 0;
        int holes = 0;
        while (done < frameCount) {
            int link = 0;
            const long bytes = ov_read(m_vorbis, reinterpret_cast<char*>(out + std::int64_t(done) * m_channels),
                                       int(std::min<std::int64_t>(std::int64_t(frameCount - done) * frameBytes,
                                                                  1 << 20)),
                                       0, 2, 1, &link);
            if (bytes == OV_HOLE && ++holes < 64)
                continue; // a gap in the data: go on after it
            if (bytes <= 0)
                break;
            // A chained stream whose next link has another format ends here.
            if (link != m_link) {
                const vorbis_info* info = ov_info(m_vorbis, link);
                if (!info || info->channels != m_channels || info->rate != m_rate)
                    break;
                m_link = link;
            }
            done += std::int32_t(bytes / frameBytes);
        }
        return done;
    }

    bool seekTo(std::int32_t& position) override {
        return ov_pcm_seek(m_vorbis, ogg_int64_t(position)) == 0;
    }

private:
    OggVorbis_File* m_vorbis;
    int m_channels;
    long m_rate;
    int m_link = 0;
};

} // namespace

bool looksLikeOggVorbis(const std::vector<std::uint8_t>& head) {
    if (head.size() < 27 || std::memcmp(head.data(), "OggS", 4) != 0 || !(head[5] & 0x02))
        return false;
    const std::size_t body = 27 + std::size_t(head[26]);
    return head.size() >= body + 7 && std::memcmp(head.data() + body, "\x01vorbis", 7) == 0;
}

SampleSource* openVorbisDecoder(File* file) {
    auto* vorbis = new (std::nothrow) OggVorbis_File{};
    if (!vorbis)
        return nullptr;
    const ov_callbacks callbacks{readCallback, seekCallback, nullptr, tellCallback};
    if (ov_open_callbacks(file, vorbis, nullptr, 0, callbacks) != 0) {
        delete vorbis; // ov_open_callbacks clears what it made when it fails
        return nullptr;
    }
    const vorbis_info* info = ov_info(vorbis, -1);
    if (!info || !plausibleFormat(info->channels, info->rate)) {
        ov_clear(vorbis);
        delete vorbis;
        return nullptr;
    }
    try {
        return new VorbisSource(file, vorbis, info->channels, int(info->rate));
    } catch (...) {
        ov_clear(vorbis);
        delete vorbis;
        return nullptr;
    }
}

} // namespace adr
