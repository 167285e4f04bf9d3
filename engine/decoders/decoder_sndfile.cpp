// RIFF WAVE, AIFF, FLAC, Ogg Vorbis and Ogg Opus through libsndfile, reading the File through
// libsndfile's virtual I/O.
#include "DecoderSource.h"

#include <algorithm>
#include <cstring>
#include <sndfile.h>

using namespace audiere;

namespace adr {
namespace {

bool kindAccepts(SndfileKind kind, int format) {
    const int major = format & SF_FORMAT_TYPEMASK;
    const int minor = format & SF_FORMAT_SUBMASK;
    const bool wav = major == SF_FORMAT_WAV || major == SF_FORMAT_WAVEX || major == SF_FORMAT_RF64;
    const bool aiff = major == SF_FORMAT_AIFF;
    const bool flac = major == SF_FORMAT_FLAC;
    const bool ogg = major == SF_FORMAT_OGG && (minor == SF_FORMAT_VORBIS || minor == SF_FORMAT_OPUS);
    switch (kind) {
    case SndfileKind::Any:
        return wav || aiff || flac || ogg;
    case SndfileKind::Wav:
        return wav;
    case SndfileKind::Aiff:
        return aiff;
    case SndfileKind::Flac:
        return flac;
    case SndfileKind::Ogg:
        return ogg;
    }
    return false;
}

// The File as libsndfile's virtual I/O; the user data is the File.
sf_count_t vioLength(void* user) {
    return fileSize(static_cast<File*>(user));
}
sf_count_t vioSeek(sf_count_t offset, int whence, void* user) {
    auto* file = static_cast<File*>(user);
    if (offset < INT32_MIN || offset > INT32_MAX)
        return -1;
    const SeekMode mode = whence == SEEK_SET   ? FROM_BEGIN
                          : whence == SEEK_CUR ? FROM_CURRENT
                                               : audiere::FROM_END;
    if (!file->seek(std::int32_t(offset), mode))
        return -1;
    return file->tell();
}
sf_count_t vioRead(void* buffer, sf_count_t count, void* user) {
    if (count <= 0)
        return 0;
    const std::int32_t size = count > INT32_MAX ? INT32_MAX : std::int32_t(count);
    return readFully(static_cast<File*>(user), buffer, size);
}
sf_count_t vioWrite(const void*, sf_count_t, void*) {
    return 0;
}
sf_count_t vioTell(void* user) {
    return static_cast<File*>(user)->tell();
}

SF_VIRTUAL_IO virtualIo() {
    SF_VIRTUAL_IO io{};
    io.get_filelen = vioLength;
    io.seek = vioSeek;
    io.read = vioRead;
    io.write = vioWrite;
    io.tell = vioTell;
    return io;
}

class SndfileSource final : public DecoderSource {
public:
    SndfileSource(File* file, SNDFILE* sndfile, const SF_INFO& info)
        : DecoderSource(file, info.channels, info.samplerate), m_sndfile(sndfile),
          m_ogg((info.format & SF_FORMAT_TYPEMASK) == SF_FORMAT_OGG) {
        // Lossy streams decode to floats that may exceed full scale: clip rather than wrap. (Not
        // SFC_SET_SCALE_FLOAT_INT_READ: that scales by the file's peak, changing the level.)
        sf_command(m_sndfile, SFC_SET_CLIPPING, nullptr, SF_TRUE);
        if (info.frames > 0 && info.frames < SF_COUNT_MAX)
            setLength(info.frames);
        setSeekable(info.seekable != 0 && getLength() > 0);
    }
    ~SndfileSource() override { sf_close(m_sndfile); }
    const char* decoderName() const override { return "sndfile"; }

protected:
    std::int32_t decode(std::int32_t frameCount, std::int16_t* out) override {
        const sf_count_t n = sf_readf_short(m_sndfile, out, frameCount);
        return n > 0 ? std::int32_t(n) : 0;
    }
    // libsndfile's Ogg seeking sometimes lands a block off when it starts decoding right at the
    // target; from a few blocks before (the longest Vorbis block is 8192 frames) it is exact. So
    // for Ogg we seek early and decode up to the target.
    bool seekTo(std::int32_t& position) override {
        const std::int32_t early = m_ogg ? std::max(0, position - kOggPreroll) : position;
        if (sf_seek(m_sndfile, early, SEEK_SET) != early)
            return false;
        position = std::int32_t(early + skipFrames(position - early));
        return true;
    }

private:
    static constexpr std::int32_t kOggPreroll = 8192;
    SNDFILE* m_sndfile;
    bool m_ogg;
};

} // namespace

bool looksLikeSndfile(const std::vector<std::uint8_t>& head) {
    if (head.size() < 12)
        return false;
    const auto at = [&](std::size_t offset, const char* tag) {
        return std::memcmp(head.data() + offset, tag, std::strlen(tag)) == 0;
    };
    if ((at(0, "RIFF") || at(0, "RIFX") || at(0, "RF64")) && at(8, "WAVE"))
        return true;
    if (at(0, "FORM") && (at(8, "AIFF") || at(8, "AIFC")))
        return true;
    if (at(0, "fLaC"))
        return true;
    return at(0, "OggS") && !looksLikeOggSpeex(head);
}

SampleSource* openSndfileDecoder(File* file, SndfileKind kind) {
    SF_VIRTUAL_IO io = virtualIo();
    SF_INFO info{};
    SNDFILE* sndfile = sf_open_virtual(&io, SFM_READ, &info, file);
    if (!sndfile)
        return nullptr;
    if (!kindAccepts(kind, info.format) || !plausibleFormat(info.channels, info.samplerate)) {
        sf_close(sndfile);
        return nullptr;
    }
    return makeSource<SndfileSource>([sndfile] { sf_close(sndfile); }, file, sndfile, info);
}

} // namespace adr
