// The demo archive that the build writes beside the programs: what it holds, that every record
// verifies, and that each sound is a well-formed file of its kind with audible content.
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/Stream.h>

#include <sndfile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace {

using TBytes = std::vector<std::uint8_t>;

// One table drives these tests: each row pairs a record's key with the kind of file it must hold.
// The tests open the archive themselves, copy a record out with ReadRecord, and then either match
// its leading bytes against its kind in LooksLike or decode it in Decode to measure loudness and
// length. Row order matters twice: it is compared with the archive's own order, and the cipher key
// is set only on reaching the last row.
enum class TKind { Module, Vorbis, Wave, Aiff, Flac, Mp3, Mp2, Speex, Text };

struct TExpected {
    const char* Key;
    TKind Kind;
};

// The table in order; the enciphered record comes last.
constexpr TExpected Records[] = {
    {"music/title.mod", TKind::Module},
    {"music/menu.ogg", TKind::Vorbis},
    {"sounds/ui/click.wav", TKind::Wave},
    {"sounds/ui/confirm.aiff", TKind::Aiff},
    {"sounds/ambience/harp.flac", TKind::Flac},
    {"sounds/fx/coin.mp3", TKind::Mp3},
    {"sounds/fx/powerup.mp2", TKind::Mp2},
    {"sounds/voice/hello.spx", TKind::Speex},
    {"readme.txt", TKind::Text},
    {"sounds/secret/bonus.wav", TKind::Wave},
};
// Must stay the last row of Records: the key set on reaching it stays set, so a row after it would
// no longer be read without a key.
constexpr const char* Enciphered = "sounds/secret/bonus.wav";

// The length is tested first, so content that is too short gives false instead of a read past its
// end: "M.K." at 1080 needs at least 1084 bytes.
bool At(const TBytes& B, std::size_t Offset, std::string_view Text) {
    return B.size() >= Offset + Text.size() && std::memcmp(B.data() + Offset, Text.data(), Text.size()) == 0;
}

// An MPEG audio frame header at the start: 11 sync bits, MPEG-1, the given layer (3 for layer I,
// 2 for II, 1 for III in the header's coding).
bool MpegFrame(const TBytes& B, int LayerBits) {
    // With a second byte of 0xFB the version bits are 3 and the layer bits 1 (layer III); with
    // 0xFD the layer bits are 2 (layer II). A file that starts with a tag instead of a frame
    // fails.
    return B.size() > 4 && B[0] == 0xFF && (B[1] & 0xE0) == 0xE0 && ((B[1] >> 3) & 3) == 3 &&
           ((B[1] >> 1) & 3) == LayerBits;
}

bool LooksLike(const TBytes& B, TKind Kind) {
    switch (Kind) {
    case TKind::Module:
        return At(B, 1080, "M.K.");
    case TKind::Vorbis:
        // Offset 28 is where the first packet starts when the Ogg page header of 27 bytes is
        // followed by a single segment length.
        return At(B, 0, "OggS") && At(B, 28, "\x01vorbis");
    case TKind::Wave:
        return At(B, 0, "RIFF") && At(B, 8, "WAVE");
    case TKind::Aiff:
        return At(B, 0, "FORM") && At(B, 8, "AIFF");
    case TKind::Flac:
        return At(B, 0, "fLaC");
    case TKind::Mp3:
        return MpegFrame(B, 1);
    case TKind::Mp2:
        return MpegFrame(B, 2);
    case TKind::Speex:
        return At(B, 0, "OggS") && At(B, 28, "Speex   ");
    case TKind::Text:
        // Tabs, carriage returns and bytes above 126 fail; empty content passes.
        return std::all_of(B.begin(), B.end(),
                           [](std::uint8_t C) { return C == '\n' || (C >= 32 && C < 127); });
    }
    return false;
}

// Out is replaced only when the read succeeds; on failure it keeps what it had.
bool ReadRecord(TMVDb& Db, const std::string& Key, TBytes& Out) {
    TMemoryStream Stream;
    if (!Db.ReadStream(Key, Stream))
        return false;
    Out.assign(Stream.Memory(), Stream.Memory() + Stream.Size());
    return true;
}

std::string DemoKey() {
    // Binary mode keeps the key bytes exact on Windows too. A file that cannot be opened yields an
    // empty string.
    std::ifstream In(SS_DEMO_KEY, std::ios::binary);
    return {std::istreambuf_iterator<char>(In), {}};
}

// Peak level and length of a file that libsndfile reads, decoded from memory.
struct TDecoded {
    bool Ok = false;
    double Seconds = 0;
    float Peak = 0;
};

// The callbacks capture nothing, so they convert to the plain function pointers libsndfile takes;
// their state reaches them through U, which points to View. View must therefore outlive F.
TDecoded Decode(const TBytes& Bytes) {
    struct TView {
        const TBytes* Data;
        sf_count_t Pos = 0;
    } View{&Bytes};
    SF_VIRTUAL_IO Io{};
    Io.get_filelen = [](void* U) { return static_cast<sf_count_t>(static_cast<TView*>(U)->Data->size()); };
    Io.seek = [](sf_count_t Offset, int Whence, void* U) {
        auto* V = static_cast<TView*>(U);
        const sf_count_t Size = static_cast<sf_count_t>(V->Data->size());
        // Keeps Pos within 0 to Size, so the remainder computed in read is never negative: at 90
        // of 100 bytes, a step of 20 from the current position lands on 100.
        V->Pos = std::clamp<sf_count_t>((Whence == SEEK_SET   ? 0
                                         : Whence == SEEK_CUR ? V->Pos
                                                              : Size) +
                                            Offset,
                                        0, Size);
        return V->Pos;
    };
    Io.read = [](void* Ptr, sf_count_t Count, void* U) {
        auto* V = static_cast<TView*>(U);
        // At the end of the data this is 0, which tells libsndfile that nothing is left.
        const sf_count_t N = std::min<sf_count_t>(Count, static_cast<sf_count_t>(V->Data->size()) - V->Pos);
        std::memcpy(Ptr, V->Data->data() + V->Pos, static_cast<std::size_t>(N));
        V->Pos += N;
        return N;
    };
    Io.write = [](const void*, sf_count_t, void*) -> sf_count_t { return 0; };
    Io.tell = [](void* U) { return static_cast<TView*>(U)->Pos; };
    // libsndfile wants the format field zero when it opens a file for reading.
    SF_INFO Info{};
    SNDFILE* F = sf_open_virtual(&Io, SFM_READ, &Info, &View);
    TDecoded D;
    if (!F)
        return D;
    std::vector<float> Samples(static_cast<std::size_t>(Info.frames * Info.channels));
    // Fewer frames than the header declares leaves Ok false. Integer samples arrive scaled to the
    // range -1 to 1, which the peak limits rely on.
    D.Ok = sf_readf_float(F, Samples.data(), Info.frames) == Info.frames;
    sf_close(F);
    D.Seconds = static_cast<double>(Info.frames) / Info.samplerate;
    for (float S : Samples)
        D.Peak = std::max(D.Peak, std::fabs(S));
    return D;
}

TEST(DemoArchive, ListsItsRecordsInOrder) {
    TMVDb Db;
    Db.SetFileName(SS_DEMO_ARCHIVE);
    Db.SetOpenMode(opReadOnly);
    ASSERT_TRUE(Db.EnsureOpen());
    // Stops the test on a mismatch, so the loop never asks for a key past the last record.
    ASSERT_EQ(Db.RecordCount(), static_cast<std::int32_t>(std::size(Records)));
    for (std::size_t i = 0; i < std::size(Records); ++i)
        EXPECT_EQ(Db.RecordKey(static_cast<std::int32_t>(i)), Records[i].Key);
}

TEST(DemoArchive, EveryRecordVerifiesAndIsAFileOfItsKind) {
    TMVDb Db;
    Db.SetFileName(SS_DEMO_ARCHIVE);
    Db.SetOpenMode(opReadOnly);
    const std::string Key = DemoKey();
    ASSERT_FALSE(Key.empty());
    for (const TExpected& R : Records) {
        SCOPED_TRACE(R.Key);
        TBytes Content;
        if (std::string_view(R.Key) == Enciphered) {
            // The same Db must refuse the record first and deliver it once the key is set.
            EXPECT_FALSE(ReadRecord(Db, R.Key, Content)) << "read without the key";
            Db.SetCipherKey(Key.data(), static_cast<std::int32_t>(Key.size()));
        }
        ASSERT_TRUE(ReadRecord(Db, R.Key, Content));
        EXPECT_TRUE(LooksLike(Content, R.Kind));
    }
}

TEST(DemoArchive, PcmSoundsAreAudibleAndShort) {
    TMVDb Db;
    Db.SetFileName(SS_DEMO_ARCHIVE);
    const std::string Key = DemoKey();
    // Set before the loop because the enciphered record is a Wave and is decoded here too.
    Db.SetCipherKey(Key.data(), static_cast<std::int32_t>(Key.size()));
    for (const TExpected& R : Records) {
        if (R.Kind != TKind::Wave && R.Kind != TKind::Aiff && R.Kind != TKind::Flac &&
            R.Kind != TKind::Vorbis)
            continue;
        SCOPED_TRACE(R.Key);
        TBytes Content;
        ASSERT_TRUE(ReadRecord(Db, R.Key, Content));
        const TDecoded D = Decode(Content);
        ASSERT_TRUE(D.Ok);
        EXPECT_GT(D.Peak, 0.3f);
        EXPECT_LT(D.Peak, 1.0f) << "clipped";
        EXPECT_GT(D.Seconds, 0.05);
        EXPECT_LT(D.Seconds, 10.0);
    }
}

} // namespace
