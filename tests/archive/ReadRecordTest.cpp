#include "ArchiveTestUtil.h"
#include "archive/MVDbWriter.h"
#include "archive/MorvaneDb.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

std::string Content(std::size_t Size, unsigned Seed) {
    std::mt19937 Gen(Seed);
    std::string Out(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Out[I] = static_cast<char>((I / 5) + (Gen() & 7));
    return Out;
}

std::string Read(TMVDb& Db, const std::string& Key, bool* Ok = nullptr) {
    TMemoryStream S;
    bool Result = Db.ReadStream(Key, S);
    if (Ok)
        *Ok = Result;
    return std::string(reinterpret_cast<const char*>(S.Memory()), static_cast<std::size_t>(S.Size()));
}

const std::string Key57 = "a key of exactly fifty-seven bytes, used by the tests ...";
static_assert(sizeof "a key of exactly fifty-seven bytes, used by the tests ..." == 58);

} // namespace

TEST(MVDbRead, RecordsRoundTrip) {
    TTempDir Dir;
    const std::string Path = Dir.File("ok.MVDb");
    TMVDbWriter W;
    W.SetCipherKey(Key57.data(), 57);
    TMVDbRecordOptions Enc;
    Enc.Encrypt = true;
    TMVDbRecordOptions Stored;
    Stored.Level = 0;
    struct {
        const char* Key;
        std::string Data;
        TMVDbRecordOptions Options;
    } Rows[] = {
        {"plain.wav", Content(10000, 1), {}},
        {"stored.wav", Content(3000, 2), Stored},
        {"one byte", "x", {}},
        {"enciphered.ogg", Content(20000, 3), Enc},
        {"enciphered short", "abc", Enc},
    };
    for (const auto& R : Rows)
        W.Add(R.Key, R.Data, R.Options);
    // Bytes after the zlib stream inside a payload are ignored.
    W.Add("trailing.wav", Content(500, 4));
    W.Record(5).Payload.insert(W.Record(5).Payload.end(), 13, 0xAB);
    W.Record(5).PackedSize += 13;
    ASSERT_TRUE(W.Save(Path));

    TMVDb Db; // never opened: record reads work regardless
    Db.SetFileName(Path);
    Db.SetCipherKey(Key57.data(), 57);
    for (const auto& R : Rows) {
        bool Ok = false;
        EXPECT_TRUE(Read(Db, R.Key, &Ok) == R.Data) << R.Key;
        EXPECT_TRUE(Ok) << R.Key;
    }
    EXPECT_TRUE(Read(Db, "TRAILING.WAV") == Content(500, 4));
    EXPECT_NE(W.Record(4).PackedSize % 8,
              0u); // so the stored tail of an enciphered payload was read // a stored tail is read
    EXPECT_FALSE(Db.Opened());

    TMVDb::TContent Buffer;
    std::int32_t Size = 0;
    ASSERT_TRUE(Db.ReadRecord("plain.wav", Buffer, Size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer.get()), static_cast<std::size_t>(Size)),
              Rows[0].Data);
}

TEST(MVDbRead, FailingRecords) {
    TTempDir Dir;
    const std::string Path = Dir.File("bad.MVDb");
    const std::string Data = Content(4000, 5);
    enum TDamage {
        None,
        UnpackedPlus,
        UnpackedMinus,
        UnpackedZero,
        DigestFirst,
        DigestLast,
        PackedPastEnd,
        Packed2G,
        Unpacked2G,
        UnpackedRatio,
        Bomb,
        NoKey,
        WrongKey,
        Absent,
        EmptyContent
    };
    struct {
        const char* Name;
        TDamage Damage;
        bool Ok;
    } Rows[] = {
        {"intact", None, true},
        {"unpacked size one more", UnpackedPlus, false},
        {"unpacked size one less", UnpackedMinus, false},
        {"unpacked size 0", UnpackedZero, false},
        {"first digest byte", DigestFirst, false},
        {"last digest byte", DigestLast, false},
        {"payload past the end of the file", PackedPastEnd, false},
        {"packed size of 2^31", Packed2G, false},
        {"unpacked size of 2^31", Unpacked2G, false},
        {"unpacked size beyond what deflate can reach", UnpackedRatio, false},
        {"stream inflating far past the unpacked size", Bomb, false},
        {"enciphered, no key set", NoKey, false},
        {"enciphered, wrong key", WrongKey, false},
        {"absent key", Absent, false},
        {"empty content", EmptyContent, false},
    };
    for (const auto& R : Rows) {
        SCOPED_TRACE(R.Name);
        TMVDbWriter W;
        W.SetCipherKey("right", 5);
        TMVDbRecordOptions O;
        O.Encrypt = R.Damage == NoKey || R.Damage == WrongKey;
        if (R.Damage == Bomb)
            W.Add("rec", std::string(8u << 20, '\0'), O);
        else
            W.Add("rec", R.Damage == EmptyContent ? std::string() : Data, O);
        W.Add("other", std::string("other"));
        TMVDbWriterRecord& Rec = W.Record(0);
        switch (R.Damage) {
        case UnpackedPlus:
            Rec.UnpackedSize += 1;
            break;
        case UnpackedMinus:
            Rec.UnpackedSize -= 1;
            break;
        case UnpackedZero:
            Rec.UnpackedSize = 0;
            break;
        case DigestFirst:
            Rec.Digest[0] ^= 1;
            break;
        case DigestLast:
            Rec.Digest[15] ^= 0x80;
            break;
        case PackedPastEnd:
            Rec.PackedSize = 100000;
            break;
        case Packed2G:
            Rec.PackedSize = 0x80000000u;
            break;
        case Unpacked2G:
            Rec.UnpackedSize = 0x80000000u;
            break;
        case UnpackedRatio:
            Rec.UnpackedSize = Rec.PackedSize * 1032 + 1;
            break;
        case Bomb:
            Rec.UnpackedSize = 1000;
            break;
        default:
            break;
        }
        ASSERT_TRUE(W.Save(Path));
        TMVDb Db;
        Db.SetFileName(Path);
        if (R.Damage == WrongKey)
            Db.SetCipherKey("wrong", 5);
        else if (R.Damage != NoKey)
            Db.SetCipherKey("right", 5);
        TMemoryStream S;
        S.Write("keep", 4);
        EXPECT_EQ(Db.ReadStream(R.Damage == Absent ? "missing" : "rec", S), R.Ok);
        EXPECT_EQ(S.Size(),
                  R.Ok ? 4 + static_cast<std::int64_t>(Data.size()) : 4); // a failure writes nothing
        EXPECT_EQ(Db.RecordCount(), 2); // the table was read again whatever happened next
        TMVDb::TContent Buffer;
        std::int32_t Size = -1;
        EXPECT_EQ(Db.ReadRecord(R.Damage == Absent ? "missing" : "rec", Buffer, Size), R.Ok);
        if (!R.Ok) {
            EXPECT_EQ(Buffer, nullptr);
            EXPECT_EQ(Size, 0);
        }
    }
}

TEST(MVDbRead, StreamPositionAndRaisingStreams) {
    TTempDir Dir;
    const std::string Path = Dir.File("s.MVDb");
    TMVDbWriter W;
    W.Add("a", std::string("12345"));
    ASSERT_TRUE(W.Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    TMemoryStream S;
    S.Write("abcdefgh", 8);
    S.SetPosition(2);
    ASSERT_TRUE(Db.ReadStream("A", S));
    EXPECT_EQ(S.Position(), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(S.Memory()), 8), "ab12345h");

    class TRaising final : public TStream {
    public:
        std::int32_t Read(void*, std::int32_t) override { return 0; }
        std::int32_t Write(const void*, std::int32_t) override { throw std::runtime_error("disk full"); }
        std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
        std::int64_t Size() override { return 0; }
    } Raising;
    EXPECT_THROW(Db.ReadStream("a", Raising), std::runtime_error);

    class TShort final : public TStream {
    public:
        std::int32_t Read(void*, std::int32_t) override { return 0; }
        std::int32_t Write(const void*, std::int32_t Count) override { return Count - 1; }
        std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
        std::int64_t Size() override { return 0; }
    } Short;
    EXPECT_FALSE(Db.ReadStream("a", Short));
}

TEST(MVDbRead, ChangedFileIsSeenOnTheNextRead) {
    TTempDir Dir;
    const std::string Path = Dir.File("c.MVDb");
    auto Archive = [](const std::string& A, const std::string& B) {
        TMVDbWriter W;
        W.Add("first", A);
        W.Add("second", B);
        return W;
    };
    ASSERT_TRUE(Archive("aaaa", "bbbb").Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    // Let the file's times settle, so the reader may keep its table between reads; then change the
    // file in place to one of the same size and keys but other content.
    std::this_thread::sleep_for(std::chrono::milliseconds(120));
    EXPECT_EQ(Read(Db, "second"), "bbbb");
    EXPECT_EQ(Read(Db, "second"), "bbbb");
    ASSERT_TRUE(Archive("cccc", "dddd").Save(Path));
    EXPECT_EQ(Read(Db, "second"), "dddd");
    EXPECT_EQ(Read(Db, "first"), "cccc");

    // A new table with other keys replaces the list on the next read, whatever the opened flag says.
    TMVDbWriter Other;
    Other.Add("third", std::string("eeee"));
    ASSERT_TRUE(Other.Save(Path));
    bool Ok = true;
    Read(Db, "first", &Ok);
    EXPECT_FALSE(Ok);
    EXPECT_EQ(Db.RecordCount(), 1);
    EXPECT_EQ(Db.RecordKey(0), "third");
    EXPECT_TRUE(Db.Opened());
}

TEST(MVDbRead, CipherKeySetterKeepsAtMost57Bytes) {
    TTempDir Dir;
    const std::string Path = Dir.File("k.MVDb");
    const std::string Long = Key57 + "and more";
    TMVDbWriter W;
    W.SetCipherKey(Long.data(), static_cast<std::int32_t>(Long.size()));
    TMVDbRecordOptions Enc;
    Enc.Encrypt = true;
    W.Add("e", Content(999, 8), Enc);
    ASSERT_TRUE(W.Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    Db.SetCipherKey(Key57.data(), 57);
    EXPECT_EQ(Db.CipherKeyLength(), 57);
    EXPECT_TRUE(Read(Db, "e") == Content(999, 8));
    const std::string Other = Key57 + "other tail";
    Db.SetCipherKey(Other.data(), static_cast<std::int32_t>(Other.size()));
    EXPECT_EQ(Db.CipherKeyLength(), 57);
    EXPECT_TRUE(Read(Db, "e") == Content(999, 8));
    Db.SetCipherKey(Key57.data(), 56);
    bool Ok = true;
    Read(Db, "e", &Ok);
    EXPECT_FALSE(Ok);
    Db.SetCipherKey(nullptr, 0);
    EXPECT_EQ(Db.CipherKeyLength(), 0);
    EXPECT_THROW(TMVDbWriter().Add("x", std::string("y"), Enc), std::invalid_argument);
}

TEST(MVDbRead, LargeRecordsGiveTheSameVerdicts) {
    // Large records are deciphered, inflated and digested in overlapping stages; every verdict must
    // be the one of the plain sequence.
    TTempDir Dir;
    const std::string Path = Dir.File("large.MVDb");
    const std::string Data = Content((6u << 20) + 13, 11); // not a whole number of digest blocks
    enum TDamage { None, DigestByte, UnpackedPlus, UnpackedMinus, MiddleByte, LastByte };
    struct {
        const char* Name;
        bool Encrypt;
        const char* ReaderKey;
        TDamage Damage;
        bool Ok;
    } Rows[] = {
        {"plain", false, "", None, true},
        {"enciphered", true, "large key", None, true},
        {"enciphered, wrong key", true, "other key", None, false},
        {"enciphered, no key", true, "", None, false},
        {"digest byte", false, "", DigestByte, false},
        {"enciphered, digest byte", true, "large key", DigestByte, false},
        {"unpacked size one more", false, "", UnpackedPlus, false},
        {"unpacked size one less", true, "large key", UnpackedMinus, false},
        {"damaged payload in the middle", false, "", MiddleByte, false},
        {"enciphered, damaged payload in the middle", true, "large key", MiddleByte, false},
        {"damaged trailer", true, "large key", LastByte, false},
    };
    for (const auto& R : Rows) {
        SCOPED_TRACE(R.Name);
        TMVDbWriter W;
        W.SetCipherKey("large key", 9);
        TMVDbRecordOptions O;
        O.Encrypt = R.Encrypt;
        O.Level = 1;
        W.Add("big.wav", Data, O);
        TMVDbWriterRecord& Rec = W.Record(0);
        switch (R.Damage) {
        case DigestByte:
            Rec.Digest[7] ^= 4;
            break;
        case UnpackedPlus:
            Rec.UnpackedSize += 1;
            break;
        case UnpackedMinus:
            Rec.UnpackedSize -= 1;
            break;
        case MiddleByte:
            Rec.Payload[Rec.Payload.size() / 2] ^= 0x10;
            break;
        case LastByte:
            Rec.Payload.back() ^= 0x01;
            break;
        default:
            break;
        }
        ASSERT_TRUE(W.Save(Path));
        TMVDb Db;
        Db.SetFileName(Path);
        Db.SetCipherKey(R.ReaderKey, static_cast<std::int32_t>(std::strlen(R.ReaderKey)));
        TMVDb::TContent Buffer;
        std::int32_t Size = 0;
        ASSERT_EQ(Db.ReadRecord("big.wav", Buffer, Size), R.Ok);
        if (R.Ok) {
            ASSERT_EQ(Size, static_cast<std::int32_t>(Data.size()));
            EXPECT_EQ(std::memcmp(Buffer.get(), Data.data(), Data.size()), 0);
        } else {
            EXPECT_EQ(Buffer, nullptr);
        }
    }
}

TEST(MVDbRead, KeyTakenFromTheListItReplaces) {
    // Every read replaces the list; a key passed by reference into the old list must still be read.
    TTempDir Dir;
    const std::string Path = Dir.File("keys.MVDb");
    TMVDbWriter W;
    W.Add("Long enough to live on the heap, not inside the string.wav", std::string("content"));
    ASSERT_TRUE(W.Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    TMemoryStream S;
    EXPECT_TRUE(Db.ReadStream(Db.Records()[0].Key, S));
    EXPECT_EQ(S.Size(), 7);
}
