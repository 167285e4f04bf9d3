#include "ArchiveTestUtil.h"
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/archive/RecordLoad.h>
#include "SettledFile.h"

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

TRead Outcome(TMVDb& Db, bool Ok, const std::shared_ptr<TMemoryStream>& Stream) {
    TRead R;
    R.Ok = Ok;
    R.Failure = Db.LastFailure();
    R.Text = Db.LastFailureText();
    if (Stream)
        R.Bytes.assign(reinterpret_cast<const char*>(Stream->Memory()), static_cast<std::size_t>(Stream->Size()));
    return R;
}

// A read of Key through the load.
TRead LoadRead(TMVDb& Db, TRecordLoad& Load, const std::string& Key) {
    std::shared_ptr<TMemoryStream> Stream;
    const bool Ok = Load.Read(Key, Stream);
    return Outcome(Db, Ok, Stream);
}

// The same read by ReadStream alone, into a new memory stream.
TRead PlainRead(TMVDb& Db, const std::string& Key) {
    auto Stream = std::make_shared<TMemoryStream>();
    const bool Ok = Db.ReadStream(Key, *Stream);
    return Outcome(Db, Ok, Stream);
}

bool Everything(std::size_t, const std::string&) {
    return true;
}

enum TDamage { None, UnpackedPlus, UnpackedMinus, DigestByte, MiddleByte, Trailer, PastEnd, Impossible, Empty };

struct TRecordCase {
    const char* Key;
    std::size_t Size;
    bool Encrypt;
    TDamage Damage;
};

// Records of every kind and damage, large and small, plain and enciphered, with a few intact ones
// between them. All but two are large enough to be read ahead.
const TRecordCase RecordCases[] = {
    {"a.wav", 80000, false, None},
    {"b.wav", 70001, true, None},
    {"plus.wav", 66000, false, UnpackedPlus},
    {"minus.wav", 66000, true, UnpackedMinus},
    {"digest.wav", 90000, false, DigestByte},
    {"middle.wav", 100000, true, MiddleByte},
    {"c.wav", 9, false, None},
    {"trailer.wav", 70000, false, Trailer},
    {"impossible.wav", 70000, false, Impossible},
    {"empty.wav", 70000, false, Empty},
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

} // namespace

// Through a load every read gives what ReadStream gives: answer, reason and bytes, for every kind of
// damage and under the right key, a wrong key and none; and the read-ahead stood in for the records
// it could.
TEST(RecordLoad, ReadsGiveWhatReadStreamGives) {
    TTempDir Dir;
    const std::string Path = Dir.File("many.MVDb");
    WriteArchive(Path, 1);
    ASSERT_TRUE(WaitUntilTrusted(Path));
    for (const char* Key : {"right key", "wrong key", ""}) {
        SCOPED_TRACE(std::string("reader key '") + Key + "'");
        TMVDb Plain, Ahead;
        for (TMVDb* Db : {&Plain, &Ahead}) {
            Db->SetFileName(Path);
            Db->SetOpenMode(opReadOnly);
            Db->SetCipherKey(Key, static_cast<std::int32_t>(std::strlen(Key)));
            ASSERT_TRUE(Db->EnsureOpen());
        }
        TRecordLoad Load(Ahead, Everything);
        ASSERT_TRUE(Load.ReadingAhead());
        int Succeeded = 0;
        for (const TRecordCase& Case : RecordCases) {
            const TRead Expected = PlainRead(Plain, Case.Key);
            EXPECT_EQ(LoadRead(Ahead, Load, Case.Key), Expected) << Case.Key << ": " << Expected.Text;
            Succeeded += Expected.Ok;
        }
        // Every large record that reached the record steps was taken, whatever their verdict: all
        // but the two small ones, the two large ones that fail before the steps and, under the right
        // key, the one whose stream holds more than its size (how far past it the stream is read
        // depends on how it is read, so the read reads it itself; enciphered, it does not inflate at
        // all under another key).
        const bool Right = std::string(Key) == "right key";
        EXPECT_EQ(Load.TakenAhead(), std::size(RecordCases) - 4 - (Right ? 1 : 0));
        EXPECT_EQ(Succeeded, Right ? 5 : 2);
    }
}

// A load's read-ahead stands in only for the archive, key and file name it read under: a key or a
// name changed between reads, or a file rewritten, is read as it is now.
TEST(RecordLoad, ChangesBetweenReadsAreSeen) {
    TTempDir Dir;
    const std::string Path = Dir.File("changing.MVDb"), Other = Dir.File("other.MVDb");
    WriteArchive(Other, 100);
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
        ASSERT_TRUE(WaitUntilTrusted(Path));
        TMVDb Ahead;
        Ahead.SetFileName(Path);
        Ahead.SetOpenMode(opReadOnly);
        Ahead.SetCipherKey("right key", 9);
        ASSERT_TRUE(Ahead.EnsureOpen());
        TRecordLoad Load(Ahead, Everything);
        ASSERT_TRUE(Load.ReadingAhead());
        EXPECT_TRUE(LoadRead(Ahead, Load, "a.wav").Ok);
        Case.Change(Ahead, Path, Other);
        TMVDb Plain;
        Plain.SetFileName(Ahead.FileName());
        Plain.SetCipherKey(Case.Name == std::string("key") ? "wrong key" : "right key", 9);
        for (const TRecordCase& Record : RecordCases)
            EXPECT_EQ(LoadRead(Ahead, Load, Record.Key), PlainRead(Plain, Record.Key)) << Record.Key;
        EXPECT_EQ(Load.TakenAhead(), 1u);
    }
}

// A load of a table the cache does not hold (a file written a moment ago) starts no thread, and its
// reads read for themselves.
TEST(RecordLoad, AFreshFileIsReadByTheReadsThemselves) {
    TTempDir Dir;
    const std::string Path = Dir.File("fresh.MVDb");
    // The file is fresh for a few ticks of the file clock: a machine slow enough to let them pass
    // before the look afterwards proves it fresh throughout writes it again.
    for (int Attempt = 0;; ++Attempt) {
        ASSERT_LT(Attempt, 50) << "the file never stayed fresh long enough";
        WriteArchive(Path, 1);
        TMVDb Db;
        Db.SetFileName(Path);
        Db.SetCipherKey("right key", 9);
        ASSERT_TRUE(Db.EnsureOpen());
        TRecordLoad Load(Db, Everything);
        const bool Ahead = Load.ReadingAhead();
        if (TableTrustedNow(Path))
            continue;
        EXPECT_FALSE(Ahead);
        const TRead A = LoadRead(Db, Load, "a.wav");
        EXPECT_TRUE(A.Ok);
        EXPECT_EQ(A.Bytes, Content(80000, 1));
        break;
    }
}

// Records are read ahead only where that gains: two or more of at least ReadAheadFrom bytes, and
// threads allowed. Anything else is read on the caller's thread, with the same results.
TEST(RecordLoad, OnlyLargeRecordsAreReadAhead) {
    TTempDir Dir;
    constexpr std::uint32_t From = TRecordLoad::ReadAheadFrom;
    const struct {
        const char* Name;
        std::vector<std::uint32_t> Sizes;
        int Threads;
        bool Ahead;
    } Cases[] = {
        {"300 tiny records", std::vector<std::uint32_t>(300, 400), 5, false},
        {"two just below the size", {From - 1, From - 1}, 5, false},
        {"one at the size", {From, 100, 100}, 5, false},
        {"two at the size", {From, 100, From}, 5, true},
        {"two at the size, no threads allowed", {From, From}, 0, false},
        {"tiny ones among large ones", {100, From * 3, 7, From * 2, 9}, 2, true},
    };
    int Number = 0;
    for (const auto& Case : Cases) {
        SCOPED_TRACE(Case.Name);
        const std::string Path = Dir.File("sizes" + std::to_string(Number++) + ".MVDb");
        TMVDbWriter W;
        std::vector<std::string> Contents;
        // Names joined from a std::string, as GCC 12's Release build wants (its restrict warning
        // misreads a literal prepended to a temporary).
        const auto Name = [](std::size_t I) { return std::string("r") + std::to_string(I) + ".wav"; };
        for (std::size_t I = 0; I < Case.Sizes.size(); ++I) {
            Contents.push_back(Content(Case.Sizes[I], static_cast<unsigned>(I)));
            W.Add(Name(I), Contents.back());
        }
        ASSERT_TRUE(W.Save(Path));
        ASSERT_TRUE(WaitUntilTrusted(Path));
        TMVDb Db;
        Db.SetFileName(Path);
        Db.SetThreads(Case.Threads);
        ASSERT_TRUE(Db.EnsureOpen());
        TRecordLoad Load(Db, Everything);
        EXPECT_EQ(Load.ReadingAhead(), Case.Ahead);
        for (std::size_t I = 0; I < Contents.size(); ++I) {
            const TRead R = LoadRead(Db, Load, Name(I));
            EXPECT_TRUE(R.Ok && R.Bytes == Contents[I]) << I << ": " << R.Text;
        }
    }
}

// Entries that name one record (one offset, or a key hidden by an earlier one apart from letter
// case) read it once under the load's budget: those of an intact record share its bytes, those of a
// damaged one fail with its own reason, not the budget's, and nothing is read again.
TEST(RecordLoad, EntriesOnOneRecordReadItOnce) {
    TTempDir Dir;
    const std::string Path = Dir.File("aliases.MVDb");
    // Four MiB of silence pack to a few KiB, so reading the bad record twice would pass the
    // archive's inflation bound.
    const std::string Silence(4u << 20, '\0');
    TMVDbWriter W;
    W.Add("bad.wav", Silence);
    W.Record(0).Digest[5] ^= 1;
    W.Add("good.wav", Content(3000, 3));
    for (int I = 0; I < 5; ++I) {
        W.Add("bad" + std::to_string(I) + ".wav", std::string("stub"));
        W.Record(W.Count() - 1).Offset = W.RecordOffset(0);
    }
    W.Add("GOOD.WAV", std::string("hidden by good.wav"));
    W.Add("good2.wav", std::string("stub"));
    W.Record(W.Count() - 1).Offset = W.RecordOffset(1);
    ASSERT_TRUE(W.Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    ASSERT_LT(std::filesystem::file_size(Path) * MVDbMaxInflateRatio, 2 * Silence.size());

    TInflateBudget Budget(Db);
    TRecordLoad Load(Db, Everything);
    std::shared_ptr<TMemoryStream> Good;
    ASSERT_TRUE(Load.Read("good.wav", Good));
    for (int I = -1; I < 5; ++I) {
        const std::string Key = I < 0 ? "bad.wav" : "bad" + std::to_string(I) + ".wav";
        std::shared_ptr<TMemoryStream> Stream;
        EXPECT_FALSE(Load.Read(Key, Stream)) << Key;
        EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfDigestMismatch) << Key << ": " << Db.LastFailureText();
        EXPECT_EQ(Stream->Size(), 0) << Key;
    }
    for (const char* Key : {"GOOD.WAV", "good2.wav"}) {
        std::shared_ptr<TMemoryStream> Stream;
        EXPECT_TRUE(Load.Read(Key, Stream)) << Key;
        EXPECT_EQ(Stream, Good) << Key;
    }
    EXPECT_EQ(Budget.Used(), Silence.size() + 3000);
}
