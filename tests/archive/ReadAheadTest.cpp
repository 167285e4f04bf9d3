#include "ArchiveTestUtil.h"
#include "archive/MVDbWriter.h"
#include "archive/MorvaneDb.h"
#include "archive/ReadAhead.h"
#include "archive/RecordReader.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

// What one read gave: its answer, its reason and the bytes.
struct TRead {
    bool Ok = false;
    TMVDbFailure Failure = TMVDbFailure::mfNone;
    std::string Text, Bytes;
    bool operator==(const TRead&) const = default;
};

TRead ReadMemory(TMVDb& Db, const std::string& Key) {
    std::shared_ptr<TMemoryStream> Stream;
    TRead R;
    R.Ok = Db.ReadMemory(Key, Stream);
    R.Failure = Db.LastFailure();
    R.Text = Db.LastFailureText();
    if (Stream)
        R.Bytes.assign(reinterpret_cast<const char*>(Stream->Memory()), static_cast<std::size_t>(Stream->Size()));
    return R;
}

// The file times of a new archive must lie a little in the past before the table cache trusts them,
// and the read-ahead works only from a table the cache holds.
void LetFilesSettle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

enum TDamage { None, UnpackedPlus, UnpackedMinus, DigestByte, MiddleByte, Trailer, PastEnd, Impossible, Empty };

struct TRecordCase {
    const char* Key;
    std::size_t Size;
    bool Encrypt;
    TDamage Damage;
};

// Records of every kind and damage, large and small, plain and enciphered, with a few intact ones
// between them.
const TRecordCase RecordCases[] = {
    {"a.wav", 40000, false, None},
    {"b.wav", 30001, true, None},
    {"plus.wav", 20000, false, UnpackedPlus},
    {"minus.wav", 20000, true, UnpackedMinus},
    {"digest.wav", 50000, false, DigestByte},
    {"middle.wav", 60000, true, MiddleByte},
    {"c.wav", 9, false, None},
    {"trailer.wav", 25000, false, Trailer},
    {"impossible.wav", 25000, false, Impossible},
    {"empty.wav", 1000, false, Empty},
    {"large.wav", (5u << 20) + 3, true, None},
    {"d.wav", 70000, true, None},
    {"pastend.wav", 1000, false, PastEnd},
};

void WriteArchive(const std::string& Path, unsigned Seed) {
    TMVDbWriter W;
    W.SetCipherKey("right key", 9);
    for (const TRecordCase& Case : RecordCases) {
        TMVDbRecordOptions O;
        O.Encrypt = Case.Encrypt;
        O.IV = 0x0123456789ABCDEFull;
        O.Level = 1;
        const std::size_t At = W.Add(Case.Key, Content(Case.Size, Seed++), O);
        TMVDbWriterRecord& Rec = W.Record(At);
        switch (Case.Damage) {
        case UnpackedPlus:
            Rec.UnpackedSize += 1;
            break;
        case UnpackedMinus:
            Rec.UnpackedSize -= 1;
            break;
        case DigestByte:
            Rec.Digest[3] ^= 1;
            break;
        case MiddleByte:
            Rec.Payload[Rec.Payload.size() / 2] ^= 0x10;
            break;
        case Trailer:
            Rec.Payload.back() ^= 1;
            break;
        case PastEnd:
            Rec.PackedSize = 100u << 20;
            break;
        case Impossible:
            Rec.PackedSize = Rec.UnpackedSize / 1032 - 1;
            break;
        case Empty:
            Rec.UnpackedSize = 0;
            break;
        case None:
            break;
        }
    }
    ASSERT_TRUE(W.Save(Path));
}

std::vector<std::int32_t> AllIndices(const TMVDb& Db) {
    std::vector<std::int32_t> Out;
    for (std::int32_t I = 0; I < Db.RecordCount(); ++I)
        Out.push_back(I);
    return Out;
}

} // namespace

// Under a read-ahead every read gives what it gives without one: answer, reason and bytes, for every
// kind of damage and under the right key, a wrong key and none; and it took the records it could.
TEST(ReadAhead, ReadsGiveWhatTheyGiveWithoutIt) {
    TTempDir Dir;
    const std::string Path = Dir.File("many.MVDb");
    WriteArchive(Path, 1);
    LetFilesSettle();
    for (const char* Key : {"right key", "wrong key", ""}) {
        SCOPED_TRACE(std::string("reader key '") + Key + "'");
        TMVDb Plain, Ahead;
        for (TMVDb* Db : {&Plain, &Ahead}) {
            Db->SetFileName(Path);
            Db->SetOpenMode(opReadOnly);
            Db->SetCipherKey(Key, static_cast<std::int32_t>(std::strlen(Key)));
            ASSERT_TRUE(Db->EnsureOpen());
        }
        TReadAhead ReadAhead(Ahead, AllIndices(Ahead), 4);
        ASSERT_TRUE(ReadAhead.Active());
        int Succeeded = 0;
        for (const TRecordCase& Case : RecordCases) {
            const TRead Expected = ReadMemory(Plain, Case.Key);
            EXPECT_EQ(ReadMemory(Ahead, Case.Key), Expected) << Case.Key << ": " << Expected.Text;
            Succeeded += Expected.Ok;
        }
        // Every record that reached the record steps was taken, whatever their verdict, but for the
        // three that fail before them and, under the right key, the one whose stream holds more than
        // its size (how far past it the stream is read depends on how it is read, so the read reads
        // it itself; enciphered, it does not inflate at all under another key).
        const bool Right = std::string(Key) == "right key";
        EXPECT_EQ(ReadAhead.Taken(), std::size(RecordCases) - (Right ? 4 : 3));
        EXPECT_EQ(Succeeded, Right ? 5 : 2);
    }
}

// A read-ahead stands in only for the archive, key and file name it read under: a key or a name
// changed between reads, or a file rewritten, is read as it is now.
TEST(ReadAhead, ChangesBetweenReadsAreSeen) {
    TTempDir Dir;
    const std::string Path = Dir.File("changing.MVDb"), Other = Dir.File("other.MVDb");
    WriteArchive(Path, 1);
    WriteArchive(Other, 100);
    LetFilesSettle();
    struct TCase {
        const char* Name;
        void (*Change)(TMVDb&, const std::string& Path, const std::string& Other);
    };
    const TCase Cases[] = {
        {"key", [](TMVDb& Db, const std::string&, const std::string&) { Db.SetCipherKey("wrong key", 9); }},
        {"file name", [](TMVDb& Db, const std::string&, const std::string& Other) { Db.SetFileName(Other); }},
        {"file replaced",
         [](TMVDb&, const std::string& Path, const std::string&) {
             WriteArchive(Path + ".new", 200);
             std::filesystem::rename(Path + ".new", Path);
         }},
    };
    for (const TCase& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        WriteArchive(Path, 1);
        LetFilesSettle();
        TMVDb Ahead;
        Ahead.SetFileName(Path);
        Ahead.SetOpenMode(opReadOnly);
        Ahead.SetCipherKey("right key", 9);
        ASSERT_TRUE(Ahead.EnsureOpen());
        TReadAhead ReadAhead(Ahead, AllIndices(Ahead), 3);
        ASSERT_TRUE(ReadAhead.Active());
        EXPECT_TRUE(ReadMemory(Ahead, "a.wav").Ok);
        Case.Change(Ahead, Path, Other);
        TMVDb Plain;
        Plain.SetFileName(Ahead.FileName());
        Plain.SetCipherKey(Case.Name == std::string("key") ? "wrong key" : "right key", 9);
        for (const TRecordCase& Record : RecordCases)
            EXPECT_EQ(ReadMemory(Ahead, Record.Key), ReadMemory(Plain, Record.Key)) << Record.Key;
        EXPECT_EQ(ReadAhead.Taken(), 1u);
    }
}

// A read-ahead made from a table the cache does not hold (a file written a moment ago) starts no
// thread, and reads read for themselves.
TEST(ReadAhead, AFreshFileIsReadByTheReadsThemselves) {
    TTempDir Dir;
    const std::string Path = Dir.File("fresh.MVDb");
    WriteArchive(Path, 1);
    TMVDb Db;
    Db.SetFileName(Path);
    Db.SetCipherKey("right key", 9);
    ASSERT_TRUE(Db.EnsureOpen());
    TReadAhead ReadAhead(Db, AllIndices(Db), 3);
    EXPECT_FALSE(ReadAhead.Active());
    const TRead A = ReadMemory(Db, "a.wav");
    EXPECT_TRUE(A.Ok);
    EXPECT_EQ(A.Bytes, Content(40000, 1));
}
