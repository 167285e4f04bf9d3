/*
 * Checks reading single records: intact ones must come back byte for byte, and damaged ones must
 * fail with the right reason. TMVDbWriter::Add makes a record's payload, digest and sizes, a test
 * may then alter them in the writer, and a TMVDb given the saved file's name and a key reads the
 * result through ReadStream or ReadRecord. No EnsureOpen is needed first, because a record read
 * loads the table itself. Large records can also take a path on several threads, whose verdicts
 * must equal those of the plain one. Further tests cover changed files, key lengths and the
 * inflation budget.
 */
#include "ArchiveTestUtil.h"
#include "SettledFile.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/archive/RecordReader.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <stdexcept>
#include <thread>

namespace {

// Reads into a fresh stream and returns what arrived there. A failed read writes nothing and so
// gives an empty string; pass Ok where a test has to tell that from content.
std::string Read(TMVDb& Db, const std::string& Key, bool* Ok = nullptr) {
    TMemoryStream S;
    bool Result = Db.ReadStream(Key, S);
    if (Ok)
        *Ok = Result;
    return std::string(reinterpret_cast<const char*>(S.Memory()), static_cast<std::size_t>(S.Size()));
}


// Exactly as long as the longest key the setters keep, so tests can add or drop bytes around that
// limit.
const std::string Key57 = "a key of exactly fifty-seven bytes, used by the tests ...";
// Here sizeof counts the closing zero byte, hence 58 for 57 characters. The literal is repeated
// because sizeof of a std::string would not give its length; change both together.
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
    // At level 0 zlib stores the data in blocks without compressing it, so the payload is larger
    // than the content.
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
    // The rows above took indices 0 to 4, so this record is 5; adding a row shifts it.
    W.Record(5).Payload.insert(W.Record(5).Payload.end(), 13, 0xAB);
    // The stored size must grow with the payload, or the 13 extra bytes would lie outside the
    // record and the read would not meet them.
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
    // The key differs from the stored one in case only, so record reads match keys the way IndexOf
    // does.
    EXPECT_TRUE(Read(Db, "TRAILING.WAV") == Content(500, 4));
    EXPECT_NE(W.Record(4).PackedSize % 8,
              0u); // so the stored tail of an enciphered payload was read // a stored tail is read
    // Reading records loads the table but does not set the opened flag.
    EXPECT_FALSE(Db.Opened());

    TMVDb::TContent Buffer;
    std::int32_t Size = 0;
    // ReadRecord hands over a buffer and its size instead of writing to a stream; the content must
    // be the same.
    ASSERT_TRUE(Db.ReadRecord("plain.wav", Buffer, Size));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(Buffer.get()), static_cast<std::size_t>(Size)),
              Rows[0].Data);
}

// Every way a record read fails, with the reason it leaves. Each row runs on a small record and on
// an enciphered one large enough for the threaded read (with every stage running), which must give
// the same verdict and reason.
TEST(MVDbRead, FailingRecords) {
    TTempDir Dir;
    const std::string Path = Dir.File("bad.MVDb");
    // Most damages are applied to the writer's record in the switch below. NoKey, WrongKey, Absent
    // and EmptyContent act where the record is added, where the reader's key is set or where the
    // key is looked up, and so fall to the default case there. Bomb acts both when adding and in
    // the switch.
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
        EmptyContent,
        ZlibHeader,
        LastPayloadByte,
    };
    using enum TMVDbFailure;
    struct {
        const char* Name;
        TDamage Damage;
        TMVDbFailure Failure;
        const char* Text; // a part of the reason's text
    } Rows[] = {
        {"intact", None, mfNone, ""},
        {"unpacked size one more", UnpackedPlus, mfWrongSize, "bytes, not the stored"},
        {"unpacked size one less", UnpackedMinus, mfWrongSize, "inflates to more than the stored"},
        {"unpacked size 0", UnpackedZero, mfEmptyRecord, "empty"},
        {"first digest byte", DigestFirst, mfDigestMismatch, "MD5"},
        {"last digest byte", DigestLast, mfDigestMismatch, "MD5"},
        {"payload past the end of the file", PackedPastEnd, mfPayloadCutShort, "past the end"},
        {"packed size of 2^31", Packed2G, mfSizeOutOfBounds, "2 GiB"},
        {"unpacked size of 2^31", Unpacked2G, mfSizeOutOfBounds, "2 GiB"},
        {"unpacked size beyond what deflate can reach", UnpackedRatio, mfImpossibleSize, "cannot come from"},
        {"stream inflating far past the unpacked size", Bomb, mfWrongSize, "more than"},
        {"enciphered, no key set", NoKey, mfNeedsKey, "no cipher key"},
        {"enciphered, wrong key", WrongKey, mfNotInflatable, "(wrong key?)"},
        {"absent key", Absent, mfNoSuchRecord, "no such record"},
        {"empty content", EmptyContent, mfEmptyRecord, "empty"},
        {"damaged zlib header", ZlibHeader, mfNotInflatable, "does not inflate"},
        {"damaged Adler-32", LastPayloadByte, mfNotInflatable, "does not inflate"},
    };
    for (std::size_t DataSize : {std::size_t{4000}, std::size_t{5} << 20}) {
        const std::string Data = Content(DataSize, 5);
        for (const auto& R : Rows) {
            SCOPED_TRACE(std::string(R.Name) + ", " + std::to_string(DataSize) + " bytes");
            TMVDbWriter W;
            W.SetCipherKey("right", 5);
            TMVDbRecordOptions O;
            // Large records are enciphered in every row; small ones only where the row is about
            // the key. The payload altered below is therefore cipher text in the large runs and,
            // for the payload rows, a bare zlib stream in the small ones.
            const bool Large = DataSize >= RestartFrom;
            O.Encrypt = Large || R.Damage == NoKey || R.Damage == WrongKey;
            O.IV = 0x0123456789ABCDEFull; // a fixed IV keeps what a wrong key yields the same on every run
            // The content is 8 MiB of zeros, while the switch sets the unpacked size to 4000 bytes
            // or 5 MiB. Both are less than the stream really holds, so inflating has to stop at
            // the stored size.
            if (R.Damage == Bomb)
                W.Add("rec", std::string(8u << 20, '\0'), O);
            else
                W.Add("rec", R.Damage == EmptyContent ? std::string() : Data, O);
            W.Add("other", std::string("other"));
            // The reference points into the writer and is taken after the last Add, so no later
            // Add can invalidate it.
            TMVDbWriterRecord& Rec = W.Record(0);
            switch (R.Damage) {
            case UnpackedPlus:
                // With 4000 bytes of content the record now claims 4001, and the stream ends one
                // byte early. The next case claims 3999, and the stream still has a byte to give
                // when the size is reached.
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
                // 100 MiB is under the 2 GiB limit, so the size is accepted as such and the read
                // fails because the file is shorter.
                Rec.PackedSize = 100u << 20;
                break;
            case Packed2G:
                // 2^31 is the first size that a signed 32-bit number cannot hold.
                Rec.PackedSize = 0x80000000u;
                break;
            case Unpacked2G:
                Rec.UnpackedSize = 0x80000000u;
                break;
            case UnpackedRatio:
                // Deflate yields at most 1032 bytes for each byte of input. For 4000 bytes, 4000 /
                // 1032 is 3, less one is 2, and 2 * 1032 = 2064 cannot reach 4000. For 5 MiB the
                // packed size becomes 5079, which reaches 5241528 of 5242880 bytes.
                Rec.PackedSize = Rec.UnpackedSize / 1032 - 1;
                break;
            case Bomb:
                Rec.UnpackedSize = static_cast<std::uint32_t>(DataSize);
                break;
            case ZlibHeader:
                // In the plain small record this is the second byte of the zlib header, whose low
                // bits make the two header bytes a multiple of 31. Flipping the lowest bit breaks
                // that check.
                Rec.Payload[1] ^= 0x01;
                break;
            case LastPayloadByte:
                // In the plain small record this is the last byte of the Adler-32 that closes the
                // zlib stream, so the data inflates in full and only the checksum disagrees.
                Rec.Payload.back() ^= 0x01;
                break;
            default:
                break;
            }
            ASSERT_TRUE(W.Save(Path));
            const bool Ok = R.Failure == mfNone;
            TMVDb Db;
            Db.SetFileName(Path);
            // The right key is also set for plain records, which must read the same with it. Only
            // NoKey leaves the reader without one.
            if (R.Damage == WrongKey)
                Db.SetCipherKey("wrong", 5);
            else if (R.Damage != NoKey)
                Db.SetCipherKey("right", 5);
            TMemoryStream S;
            // Four bytes already in the stream show whether a failed read wrote, cut or cleared
            // anything: the size must still be 4 afterwards.
            S.Write("keep", 4);
            EXPECT_EQ(Db.ReadStream(R.Damage == Absent ? "missing" : "rec", S), Ok);
            EXPECT_EQ(Db.LastFailure(), R.Failure) << Db.LastFailureText();
            EXPECT_NE(Db.LastFailureText().find(R.Text), std::string::npos) << Db.LastFailureText();
            EXPECT_EQ(Db.LastFailureText().empty(), Ok);
            EXPECT_EQ(S.Size(),
                      Ok ? 4 + static_cast<std::int64_t>(Data.size()) : 4); // a failure writes nothing
            EXPECT_EQ(Db.RecordCount(), 2); // the table was read again whatever happened next
            TMVDb::TContent Buffer;
            // Starts at -1 so that the 0 expected after a failure must have been set by
            // ReadRecord.
            std::int32_t Size = -1;
            EXPECT_EQ(Db.ReadRecord(R.Damage == Absent ? "missing" : "rec", Buffer, Size), Ok);
            EXPECT_EQ(Db.LastFailure(), R.Failure);
            if (!Ok) {
                EXPECT_EQ(Buffer, nullptr);
                EXPECT_EQ(Size, 0);
                // The next read that succeeds clears the reason.
                EXPECT_TRUE(Db.ReadStream("other", S));
                EXPECT_EQ(Db.LastFailure(), mfNone);
                EXPECT_EQ(Db.LastFailureText(), "");
            }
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
    // Writing starts at the stream's own position: five bytes from position 2 replace c to g,
    // leave h alone and end at position 7.
    S.SetPosition(2);
    ASSERT_TRUE(Db.ReadStream("A", S));
    EXPECT_EQ(S.Position(), 7);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(S.Memory()), 8), "ab12345h");

    // An exception from the target stream must pass through ReadStream to the caller instead of
    // becoming a failure reason.
    class TRaising final : public TStream {
    public:
        std::int32_t Read(void*, std::int32_t) override { return 0; }
        std::int32_t Write(const void*, std::int32_t) override { throw std::runtime_error("disk full"); }
        std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
        std::int64_t Size() override { return 0; }
    } Raising;
    EXPECT_THROW(Db.ReadStream("a", Raising), std::runtime_error);

    // Reports one byte less than it was given, as a full device might. A short write without an
    // exception has to turn into mfStreamRefused.
    class TShort final : public TStream {
    public:
        std::int32_t Read(void*, std::int32_t) override { return 0; }
        std::int32_t Write(const void*, std::int32_t Count) override { return Count - 1; }
        std::int64_t Seek(std::int64_t, TSeekOrigin) override { return 0; }
        std::int64_t Size() override { return 0; }
    } Short;
    EXPECT_FALSE(Db.ReadStream("a", Short));
    EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfStreamRefused);
}

TEST(MVDbRead, ChangedFileIsSeenOnTheNextRead) {
    TTempDir Dir;
    const std::string Path = Dir.File("c.MVDb");
    // Contents of equal length under the same keys let a test change what an archive holds while
    // its table still looks alike.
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
    // Once the reader may keep its table between reads, change the file in place to one of the same
    // size and keys but other content.
    ASSERT_TRUE(WaitUntilTrusted(Path));
    // The first read can leave a table to be kept, and the second can then use it. Both must give
    // the old content before the file changes.
    EXPECT_EQ(Read(Db, "second"), "bbbb");
    EXPECT_EQ(Read(Db, "second"), "bbbb");
    ASSERT_TRUE(Archive("cccc", "dddd").Save(Path));
    EXPECT_EQ(Read(Db, "second"), "dddd");
    EXPECT_EQ(Read(Db, "first"), "cccc");

    // A new table with other keys replaces the list on the next read, whatever the opened flag says.
    TMVDbWriter Other;
    Other.Add("third", std::string("eeee"));
    ASSERT_TRUE(Other.Save(Path));
    // Starts as true, so the check below proves that the read reported a failure.
    bool Ok = true;
    Read(Db, "first", &Ok);
    EXPECT_FALSE(Ok);
    EXPECT_EQ(Db.RecordCount(), 1);
    EXPECT_EQ(Db.RecordKey(0), "third");
    // Replacing the list does not touch the opened flag; only the records are those of the new
    // file.
    EXPECT_TRUE(Db.Opened());
}

TEST(MVDbRead, CipherKeySetterKeepsAtMost57Bytes) {
    TTempDir Dir;
    const std::string Path = Dir.File("k.MVDb");
    // 57 bytes of key and 8 more. The writer must drop the 8 just as the reader does, since the
    // record is read below with the 57 alone.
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
    // Differs from the writer's key only after byte 57, so it has to act as the same key.
    const std::string Other = Key57 + "other tail";
    Db.SetCipherKey(Other.data(), static_cast<std::int32_t>(Other.size()));
    EXPECT_EQ(Db.CipherKeyLength(), 57);
    EXPECT_TRUE(Read(Db, "e") == Content(999, 8));
    // One byte under the limit is a different key, so the read fails: shorter keys are used at
    // their own length and not filled up to 57.
    Db.SetCipherKey(Key57.data(), 56);
    bool Ok = true;
    Read(Db, "e", &Ok);
    EXPECT_FALSE(Ok);
    Db.SetCipherKey(nullptr, 0);
    EXPECT_EQ(Db.CipherKeyLength(), 0);
    // A new writer has no cipher key, and asking it to encipher throws at Add instead of storing a
    // plain record.
    EXPECT_THROW(TMVDbWriter().Add("x", std::string("y"), Enc), std::invalid_argument);
}

TEST(MVDbRead, LargeRecordsGiveTheSameVerdicts) {
    // Large records are deciphered, inflated and digested in overlapping stages; every verdict must
    // be the one of the plain sequence.
    TTempDir Dir;
    const std::string Path = Dir.File("large.MVDb");
    // 6 MiB divides evenly into the 64-byte blocks of MD5, so 13 bytes remain for the last,
    // partial block.
    const std::string Data = Content((6u << 20) + 13, 11); // not a whole number of digest blocks
    enum TDamage { None, DigestByte, UnpackedPlus, UnpackedMinus, MiddleByte, LastByte, LateByte };
    // Ok is the only verdict compared here; the reasons behind failures are checked in
    // FailingRecords.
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
        {"damaged payload in the last stretch", false, "", LateByte, false},
        {"enciphered, damaged payload in the last stretch", true, "large key", LateByte, false},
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
        case LateByte:
            // 1000 bytes before the end is still compressed data, well ahead of the 4-byte trailer
            // that LastByte damages, but late enough that most of the record has inflated before
            // the fault is met.
            Rec.Payload[Rec.Payload.size() - 1000] ^= 0x08;
            break;
        default:
            break;
        }
        ASSERT_TRUE(W.Save(Path));
        TMVDb Db;
        Db.SetFileName(Path);
        // An empty reader key has length 0, which leaves the reader without a key, as the row
        // without one needs.
        Db.SetCipherKey(R.ReaderKey, static_cast<std::int32_t>(std::strlen(R.ReaderKey)));
        TMVDb::TContent Buffer;
        std::int32_t Size = 0;
        // RestartPipelineAnswers is a running count shared by all reads, so only the difference
        // around this one read is compared. A wrong digest still counts as answered there, because
        // the stream itself is intact and the digest is compared afterwards.
        const std::uint64_t AnswersBefore = RestartPipelineAnswers();
        const bool Ok = Db.ReadRecord("big.wav", Buffer, Size);
        const std::uint64_t RestartAnswers = RestartPipelineAnswers() - AnswersBefore;
        ASSERT_EQ(Ok, R.Ok);
        // The writer's restart points let intact streams inflate in stretches on several threads
        // (the digest is checked after, as ever); that path answers for nothing else, every other
        // verdict comes from the plain one.
        EXPECT_EQ(RestartAnswers, R.Ok || R.Damage == DigestByte ? 1u : 0u);
        if (R.Ok) {
            // The size is asserted first, because the memcmp below would read past a shorter
            // buffer.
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
    // Key belongs to a descriptor in the very list that this call replaces. The read must finish
    // with the key, or copy it, before the old list goes.
    EXPECT_TRUE(Db.ReadStream(Db.Records()[0].Key, S));
    EXPECT_EQ(S.Size(), 7);
}

// Many entries on one payload: each read alone is sound, but under one budget the reads together
// stop at 1032 times the file's size, and the reads past it fail before inflating anything.
TEST(MVDbRead, InflationBudgetBoundsRecordsThatShareAPayload) {
    TTempDir Dir;
    const std::string Path = Dir.File("shared.MVDb");
    const std::string Zeros(1u << 20, '\0');
    TMVDbWriter W;
    TMVDbRecordOptions Best;
    // Level 9 packs the zeros tightly, which keeps the file, and with it the budget's bound, small
    // against the 40 MiB the aliases claim.
    Best.Level = 9;
    W.Add("payload", Zeros, Best);
    constexpr int Aliases = 40;
    for (int I = 0; I < Aliases; ++I) {
        W.Add("alias" + std::to_string(I), std::string("x"));
        // The alias keeps its own table entry, but the entry now leads to the header and payload
        // of record 0. Reading it gives the 1 MiB of zeros, not its "x".
        W.Record(W.Count() - 1).Offset = W.RecordOffset(0);
    }
    ASSERT_TRUE(W.Save(Path));
    const std::uint64_t Bound = MVDbMaxInflateRatio * W.Bytes().size();
    // The test needs some refusals. 40 aliases of 1 MiB make 41943040 bytes, so the bound stays
    // below them as long as the file has at most 40642 bytes.
    ASSERT_LT(Bound, std::uint64_t{Aliases} * Zeros.size()); // the aliases together would pass it

    TMVDb Db;
    Db.SetFileName(Path);
    // Without a budget every alias reads: each one alone is an honest record.
    for (int I = 0; I < Aliases; ++I) {
        TMVDb::TContent Content;
        std::int32_t Size = 0;
        ASSERT_TRUE(Db.ReadRecord("alias" + std::to_string(I), Content, Size)) << Db.LastFailureText();
    }

    int Read = 0, Refused = 0;
    {
        TInflateBudget Budget(Db);
        // Each pass reads 20 aliases, 0 to 19 and then 20 to 39, so no alias is read twice.
        for (int Pass = 0; Pass < 2; ++Pass) {
            // If the inner budget counted for itself, the second pass would start from nothing
            // again and reads could succeed after a refusal, which the check below rules out.
            TInflateBudget Inner(Db); // nested budgets share the outer count
            for (int I = 0; I < Aliases / 2; ++I) {
                TMVDb::TContent Content;
                std::int32_t Size = 0;
                if (Db.ReadRecord("alias" + std::to_string(Pass * Aliases / 2 + I), Content, Size)) {
                    ++Read;
                    EXPECT_EQ(Refused, 0) << "a read after a refusal";
                } else {
                    ++Refused;
                    EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfOverBudget);
                    EXPECT_EQ(Db.LastFailureText(),
                              "the archive inflates to more than its size allows (records overlap?)");
                }
            }
        }
        EXPECT_LE(Budget.Used(), Bound);
        // A read that succeeds is charged its full 1 MiB and a refused one nothing, so the count
        // is an exact multiple.
        EXPECT_EQ(Budget.Used(), std::uint64_t(Read) * Zeros.size());
    }
    // Whole records only: the division drops the rest of the bound that is too small for another 1
    // MiB.
    EXPECT_EQ(Read, static_cast<int>(Bound / Zeros.size()));
    EXPECT_EQ(Read + Refused, Aliases);

    // A new budget starts from nothing, and an honest archive never meets its bound.
    {
        // The outer budget ended with its block, so this one does not inherit its nearly used
        // count.
        TInflateBudget Budget(Db);
        TMVDb::TContent Content;
        std::int32_t Size = 0;
        EXPECT_TRUE(Db.ReadRecord("payload", Content, Size));
    }
    // Here each record brings its own payload. As no payload can inflate past 1032 times its size,
    // their sum cannot pass 1032 times the file's size.
    TMVDbWriter Honest;
    for (int I = 0; I < 8; ++I)
        Honest.Add("r" + std::to_string(I), Zeros, Best);
    // Saved over the same path; the reader keeps its file name and finds the new table on its next
    // read.
    ASSERT_TRUE(Honest.Save(Path));
    TInflateBudget Budget(Db);
    for (int I = 0; I < 8; ++I) {
        TMVDb::TContent Content;
        std::int32_t Size = 0;
        EXPECT_TRUE(Db.ReadRecord("r" + std::to_string(I), Content, Size)) << Db.LastFailureText();
    }
}
