/*
 * Turns PCM samples into complete sound files held in memory, using libsndfile, LAME, TwoLAME, or
 * Speex with libogg. The WAV, AIFF, FLAC and Vorbis encoders share one helper, which lets
 * libsndfile write into a byte vector through seekable callbacks; Vorbis output then gets a fixed
 * serial number. The MP3 and MP2 encoders set up their library, encode the whole sound in one
 * call, then flush what the library still holds. The Speex encoder builds its packets itself and
 * has libogg cut them into pages. Failures the code detects leave as std::runtime_error.
 */
#include "Encoders.h"

#include <lame/lame.h>
#include <ogg/ogg.h>
#include <sndfile.h>
#include <speex/speex.h>
#include <speex/speex_header.h>
#include <twolame.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

// libsndfile writes through these callbacks into a growing buffer.
struct TVirtualFile {
    TBytes Data;
    sf_count_t Pos = 0;
};

sf_count_t VfLength(void* User) {
    return static_cast<sf_count_t>(static_cast<TVirtualFile*>(User)->Data.size());
}

// Positions past the end are accepted, since VfWrite grows the buffer to reach them. A target
// before byte 0 returns -1 and leaves Pos where it was.
sf_count_t VfSeek(sf_count_t Offset, int Whence, void* User) {
    auto* F = static_cast<TVirtualFile*>(User);
    sf_count_t Base = Whence == SEEK_SET   ? 0
                      : Whence == SEEK_CUR ? F->Pos
                                           : static_cast<sf_count_t>(F->Data.size());
    if (Base + Offset < 0)
        return -1;
    F->Pos = Base + Offset;
    return F->Pos;
}

sf_count_t VfRead(void* Ptr, sf_count_t Count, void* User) {
    auto* F = static_cast<TVirtualFile*>(User);
    const sf_count_t Size = static_cast<sf_count_t>(F->Data.size());
    // With Pos beyond the end, Size - Pos is negative and the clamp makes it 0, so the read
    // reports end of file and copies nothing.
    const sf_count_t N = std::clamp<sf_count_t>(Size - F->Pos, 0, Count);
    if (N > 0)
        std::memcpy(Ptr, F->Data.data() + F->Pos, static_cast<std::size_t>(N));
    F->Pos += N;
    return N;
}

// Overwrites in place and grows the buffer only when the write ends past it, so a header can be
// patched after the data. With 1000 bytes held, Pos 4 and Count 4, End is 8 and the size stays
// 1000. A gap left by a seek past the end is filled with zeros by resize.
sf_count_t VfWrite(const void* Ptr, sf_count_t Count, void* User) {
    auto* F = static_cast<TVirtualFile*>(User);
    const auto End = static_cast<std::size_t>(F->Pos + Count);
    if (F->Data.size() < End)
        F->Data.resize(End);
    std::memcpy(F->Data.data() + F->Pos, Ptr, static_cast<std::size_t>(Count));
    F->Pos += Count;
    return Count;
}

sf_count_t VfTell(void* User) {
    return static_cast<TVirtualFile*>(User)->Pos;
}

// A negative Quality means the format has no such setting and the command is skipped. Format joins
// a container and a sample coding, as libsndfile expects.
TBytes EncodeSndfile(const TPcm& Pcm, int Format, double Quality = -1) {
    SF_VIRTUAL_IO Io{VfLength, VfSeek, VfRead, VfWrite, VfTell};
    TVirtualFile File;
    SF_INFO Info{};
    Info.samplerate = Pcm.Rate;
    Info.channels = Pcm.Channels;
    Info.format = Format;
    // The handle keeps working on File through the callbacks, so File has to stay alive and in
    // place until sf_close.
    SNDFILE* Sf = sf_open_virtual(&Io, SFM_WRITE, &Info, &File);
    if (!Sf)
        throw std::runtime_error(std::string("libsndfile: ") + sf_strerror(nullptr));
    // The quality has to be set before the first samples are written, because the encoder is
    // configured by then.
    if (Quality >= 0)
        sf_command(Sf, SFC_SET_VBR_ENCODING_QUALITY, &Quality, sizeof Quality);
    const auto Frames = static_cast<sf_count_t>(Pcm.Frames());
    const sf_count_t Written = sf_writef_float(Sf, Pcm.Samples.data(), Frames);
    // The message is copied before sf_close, which frees the handle it is asked from.
    const std::string Error = sf_strerror(Sf);
    // Closing writes out what the encoder still holds and completes the header, so File.Data is a
    // whole file only after this. It also comes before the check below, so a short write does not
    // leak the handle.
    sf_close(Sf);
    if (Written != Frames)
        throw std::runtime_error("libsndfile: " + Error);
    return File.Data;
}

// The CRC of an Ogg page: polynomial 0x04C11DB7, no reflection, initial value and final xor 0.
std::uint32_t OggPageCrc(const unsigned char* Page, std::size_t Size) {
    std::uint32_t Crc = 0;
    for (std::size_t I = 0; I < Size; ++I) {
        Crc ^= static_cast<std::uint32_t>(Page[I]) << 24;
        for (int Bit = 0; Bit < 8; ++Bit)
            Crc = (Crc & 0x80000000u) ? (Crc << 1) ^ 0x04C11DB7u : Crc << 1;
    }
    return Crc;
}

// Gives every page of an Ogg stream the serial number Serial, with its CRC made anew. libsndfile
// starts each stream it writes with a random serial number, so the demo archive would differ in
// every build; with a fixed one, two builds of the same tree make the same bytes.
void SetOggSerial(TBytes& Ogg, std::uint32_t Serial) {
    std::size_t Pos = 0;
    // A page header has 27 fixed bytes, so the loop reads them only when they are all there. A
    // shorter remainder ends the loop and is reported by the check after it.
    while (Pos + 27 <= Ogg.size()) {
        unsigned char* Page = Ogg.data() + Pos;
        if (std::memcmp(Page, "OggS", 4) != 0)
            throw std::runtime_error("Ogg: no page at byte " + std::to_string(Pos));
        const std::size_t Segments = Page[26];
        if (Pos + 27 + Segments > Ogg.size())
            throw std::runtime_error("Ogg: a page's segment table runs past the end");
        // The page length is the fixed header, the segment table and the sum of the table's
        // entries. Two segments of 255 and 10 bytes give 27 + 2 + 265 = 294.
        std::size_t Size = 27 + Segments;
        for (std::size_t I = 0; I < Segments; ++I)
            Size += Page[27 + I];
        if (Pos + Size > Ogg.size())
            throw std::runtime_error("Ogg: a page runs past the end");
        // The serial number goes in at bytes 14 to 17, lowest byte first. The CRC field at 22 to
        // 25 is zeroed because the checksum is defined over the page with that field at 0; leaving
        // the old value would give a wrong result.
        for (int I = 0; I < 4; ++I) {
            Page[14 + I] = static_cast<unsigned char>(Serial >> (8 * I));
            Page[22 + I] = 0;
        }
        const std::uint32_t Crc = OggPageCrc(Page, Size);
        for (int I = 0; I < 4; ++I)
            Page[22 + I] = static_cast<unsigned char>(Crc >> (8 * I));
        Pos += Size;
    }
    if (Pos != Ogg.size())
        throw std::runtime_error("Ogg: bytes after the last page");
}

void Append(TBytes& Out, const unsigned char* Data, long Size) {
    Out.insert(Out.end(), Data, Data + Size);
}

} // namespace

TBytes EncodeWav(const TPcm& Pcm) {
    return EncodeSndfile(Pcm, SF_FORMAT_WAV | SF_FORMAT_PCM_16);
}
TBytes EncodeAiff(const TPcm& Pcm) {
    return EncodeSndfile(Pcm, SF_FORMAT_AIFF | SF_FORMAT_PCM_16);
}
TBytes EncodeFlac(const TPcm& Pcm) {
    return EncodeSndfile(Pcm, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
}
TBytes EncodeVorbis(const TPcm& Pcm) {
    TBytes Ogg = EncodeSndfile(Pcm, SF_FORMAT_OGG | SF_FORMAT_VORBIS, 0.4);
    // The length of the pages is unchanged by this, only their serial numbers and checksums.
    SetOggSerial(Ogg, 0x566F7262); // "Vorb"
    return Ogg;
}

TBytes EncodeMp3(const TPcm& Pcm) {
    // The guard closes the encoder on every way out, the throws included.
    std::unique_ptr<lame_global_flags, decltype(&lame_close)> Lame(lame_init(), &lame_close);
    if (!Lame)
        throw std::runtime_error("lame: cannot initialise");
    lame_set_in_samplerate(Lame.get(), Pcm.Rate);
    lame_set_num_channels(Lame.get(), Pcm.Channels);
    lame_set_mode(Lame.get(), Pcm.Channels == 1 ? MONO : JOINT_STEREO);
    lame_set_brate(Lame.get(), 96);
    // No ID3 tag may be put in front of the audio: the tag frame is copied over the very start of
    // Out below, so LAME's placeholder frame has to be there.
    lame_set_write_id3tag_automatic(Lame.get(), 0);
    if (lame_init_params(Lame.get()) < 0)
        throw std::runtime_error("lame: parameters refused");

    const auto Frames = static_cast<int>(Pcm.Frames());
    std::vector<float> Left(Frames), Right(Frames);
    for (int i = 0; i < Frames; ++i) {
        Left[i] = Pcm.Samples[static_cast<std::size_t>(i) * Pcm.Channels];
        // The last channel of the frame: for stereo, frame 3 reads samples 6 and 7; for mono,
        // Channels - 1 is 0 and both sides get the same sample.
        Right[i] = Pcm.Samples[static_cast<std::size_t>(i) * Pcm.Channels + Pcm.Channels - 1];
    }
    TBytes Out;
    // LAME's stated worst case of 1.25 bytes per sample plus 7200. One second at 44100 Hz gives
    // 55125 + 7200 = 62325 bytes.
    std::vector<unsigned char> Buffer(static_cast<std::size_t>(Frames) * 5 / 4 + 7200);
    const int N = lame_encode_buffer_ieee_float(Lame.get(), Left.data(), Right.data(), Frames, Buffer.data(),
                                                static_cast<int>(Buffer.size()));
    if (N < 0)
        throw std::runtime_error("lame: encoding failed");
    Append(Out, Buffer.data(), N);
    const int Tail = lame_encode_flush(Lame.get(), Buffer.data(), static_cast<int>(Buffer.size()));
    if (Tail < 0)
        throw std::runtime_error("lame: flush failed");
    Append(Out, Buffer.data(), Tail);
    // The empty frame LAME put first is replaced by its tag, which tells a decoder how many frames
    // of encoder delay and padding to drop, so the title loops without a gap.
    const std::size_t Tag = lame_get_lametag_frame(Lame.get(), Buffer.data(), Buffer.size());
    // The copy below overwrites the start of Out without growing it, so the tag has to fit in what
    // was encoded.
    if (Tag > Out.size())
        throw std::runtime_error("lame: tag frame failed");
    std::copy(Buffer.begin(), Buffer.begin() + static_cast<std::ptrdiff_t>(Tag), Out.begin());
    return Out;
}

TBytes EncodeMp2(const TPcm& Pcm) {
    twolame_options* Options = twolame_init();
    if (!Options)
        throw std::runtime_error("twolame: cannot initialise");
    // twolame_close takes the address of the pointer, so the guard holds &Options. Options is
    // declared first and therefore outlives the guard.
    std::unique_ptr<twolame_options*, void (*)(twolame_options**)> Guard(&Options, &twolame_close);
    twolame_set_num_channels(Options, Pcm.Channels);
    twolame_set_in_samplerate(Options, Pcm.Rate);
    twolame_set_out_samplerate(Options, Pcm.Rate);
    twolame_set_mode(Options, Pcm.Channels == 1 ? TWOLAME_MONO : TWOLAME_JOINT_STEREO);
    twolame_set_bitrate(Options, 128);
    if (twolame_init_params(Options) != 0)
        throw std::runtime_error("twolame: parameters refused");

    const auto Frames = static_cast<int>(Pcm.Frames());
    std::vector<unsigned char> Buffer(static_cast<std::size_t>(Frames) * 2 + 16384);
    TBytes Out;
    int N;
    // Stereo goes in as the interleaved floats it already is. Mono is converted to 16-bit first
    // and passed as the left channel, with no right one.
    if (Pcm.Channels == 2) {
        N = twolame_encode_buffer_float32_interleaved(Options, Pcm.Samples.data(), Frames, Buffer.data(),
                                                      static_cast<int>(Buffer.size()));
    } else {
        std::vector<std::int16_t> Mono = Pcm.ToInt16();
        N = twolame_encode_buffer(Options, Mono.data(), nullptr, Frames, Buffer.data(),
                                  static_cast<int>(Buffer.size()));
    }
    if (N < 0)
        throw std::runtime_error("twolame: encoding failed");
    Append(Out, Buffer.data(), N);
    const int Tail = twolame_encode_flush(Options, Buffer.data(), static_cast<int>(Buffer.size()));
    if (Tail < 0)
        throw std::runtime_error("twolame: flush failed");
    Append(Out, Buffer.data(), Tail);
    return Out;
}

TBytes EncodeSpeex(const TPcm& Pcm) {
    if (Pcm.Channels != 1)
        throw std::runtime_error("speex: mono only");
    // Picks the narrowest mode that covers the rate: 8000 gives narrowband, 16000 wideband, 32000
    // ultra-wideband.
    const int ModeId = Pcm.Rate <= 8000    ? SPEEX_MODEID_NB
                       : Pcm.Rate <= 16000 ? SPEEX_MODEID_WB
                                           : SPEEX_MODEID_UWB;
    const SpeexMode* Mode = speex_lib_get_mode(ModeId);
    void* Encoder = speex_encoder_init(Mode);
    if (!Encoder)
        throw std::runtime_error("speex: cannot initialise");
    std::unique_ptr<void, void (*)(void*)> EncoderGuard(Encoder, &speex_encoder_destroy);
    int Quality = 8, FrameSize = 0, Lookahead = 0, Rate = Pcm.Rate;
    speex_encoder_ctl(Encoder, SPEEX_SET_QUALITY, &Quality);
    speex_encoder_ctl(Encoder, SPEEX_SET_SAMPLING_RATE, &Rate);
    speex_encoder_ctl(Encoder, SPEEX_GET_FRAME_SIZE, &FrameSize);
    speex_encoder_ctl(Encoder, SPEEX_GET_LOOKAHEAD, &Lookahead);

    ogg_stream_state Ogg;
    ogg_stream_init(&Ogg, 0x53707821);
    std::unique_ptr<ogg_stream_state, int (*)(ogg_stream_state*)> OggGuard(&Ogg, &ogg_stream_clear);
    TBytes Out;
    ogg_page Page;
    // Flush forces out whatever is pending, even a partly filled page, which ends a page at a
    // chosen packet. PageOut below emits a page only once libogg considers it full.
    auto Flush = [&] {
        while (ogg_stream_flush(&Ogg, &Page)) {
            Append(Out, Page.header, Page.header_len);
            Append(Out, Page.body, Page.body_len);
        }
    };
    auto PageOut = [&] {
        while (ogg_stream_pageout(&Ogg, &Page)) {
            Append(Out, Page.header, Page.header_len);
            Append(Out, Page.body, Page.body_len);
        }
    };

    // First page: the Speex header alone; second page: the comment packet.
    SpeexHeader Header;
    speex_init_header(&Header, Pcm.Rate, 1, Mode);
    // Has to match the loop below, which puts one coded frame into each packet.
    Header.frames_per_packet = 1;
    Header.vbr = 0;
    int HeaderSize = 0;
    char* HeaderBytes = speex_header_to_packet(&Header, &HeaderSize);
    ogg_packet Packet{};
    Packet.packet = reinterpret_cast<unsigned char*>(HeaderBytes);
    Packet.bytes = HeaderSize;
    Packet.b_o_s = 1;
    ogg_stream_packetin(&Ogg, &Packet);
    // Can be freed here because ogg_stream_packetin has copied the packet's bytes; the reuse of
    // Coded for each frame relies on the same.
    speex_header_free(HeaderBytes);
    Flush();

    static constexpr char Vendor[] = "demo generator";
    std::vector<unsigned char> Comments;
    // From here on this lambda hides the namespace's Append inside the function; Flush and
    // PageOut, written above it, still use the other one.
    auto Append = [&](const void* Data, std::size_t Size) {
        const std::size_t At = Comments.size();
        Comments.resize(At + Size);
        std::memcpy(Comments.data() + At, Data, Size);
    };
    auto Le32 = [&](std::uint32_t V) {
        const unsigned char Bytes[4] = {static_cast<unsigned char>(V), static_cast<unsigned char>(V >> 8),
                                        static_cast<unsigned char>(V >> 16), static_cast<unsigned char>(V >> 24)};
        Append(Bytes, sizeof Bytes);
    };
    // The packet is a length, the text without its terminating zero, and a count of 0 comments.
    // The 14 characters are announced as 0E 00 00 00, and the packet is 4 + 14 + 4 = 22 bytes
    // long.
    Le32(sizeof Vendor - 1);
    Append(Vendor, sizeof Vendor - 1);
    Le32(0);
    Packet = {};
    Packet.packet = Comments.data();
    Packet.bytes = static_cast<long>(Comments.size());
    Packet.packetno = 1;
    ogg_stream_packetin(&Ogg, &Packet);
    Flush();

    // Audio packets, one frame each; the last frame is padded with silence.
    const std::vector<std::int16_t> Samples = Pcm.ToInt16();
    // Rounds up so a partial last frame is kept: 1000 samples in frames of 320 give 1319 / 320 = 4
    // frames, the last with 40 samples and 280 zeros.
    const std::size_t FrameCount = (Samples.size() + FrameSize - 1) / FrameSize;
    SpeexBits Bits;
    speex_bits_init(&Bits);
    std::vector<spx_int16_t> Frame(FrameSize);
    std::vector<char> Coded(2000);
    for (std::size_t f = 0; f < FrameCount; ++f) {
        // Clears the previous frame's samples, which would otherwise follow a short last frame.
        std::fill(Frame.begin(), Frame.end(), 0);
        const std::size_t First = f * FrameSize;
        std::copy(Samples.begin() + First, Samples.begin() + std::min(Samples.size(), First + FrameSize),
                  Frame.begin());
        speex_bits_reset(&Bits);
        speex_encode_int(Encoder, Frame.data(), &Bits);
        const int Bytes = speex_bits_write(&Bits, Coded.data(), static_cast<int>(Coded.size()));
        Packet = {};
        Packet.packet = reinterpret_cast<unsigned char*>(Coded.data());
        Packet.bytes = Bytes;
        // Numbers 0 and 1 went to the header and the comments.
        Packet.packetno = static_cast<ogg_int64_t>(f + 2);
        Packet.e_o_s = f + 1 == FrameCount;
        // The position counts samples a decoder can have produced by the end of this packet, hence
        // less the lookahead. The cap at the real length marks the padding for dropping: with 1000
        // samples, frames of 320 and a lookahead of, say, 100, the third packet gets 860 and the
        // fourth 1000 instead of 1180.
        Packet.granulepos = std::min<ogg_int64_t>(static_cast<ogg_int64_t>((f + 1) * FrameSize) - Lookahead,
                                                  static_cast<ogg_int64_t>(Samples.size()));
        ogg_stream_packetin(&Ogg, &Packet);
        PageOut();
    }
    speex_bits_destroy(&Bits);
    // Writes the last page, which is usually not full and which PageOut would hold back.
    Flush();
    return Out;
}
