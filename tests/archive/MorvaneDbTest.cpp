/*
 * Checks how a TMVDb opens an archive, reads its table and record headers, and reports failure. A
 * TMVDbWriter builds the bytes, a test may patch them or the writer's records, and the saved file
 * is then read through EnsureOpen, ReadTable or a record read. The opened flag ties the steps
 * together: once it is set, EnsureOpen does not look at the file again until SetFileName clears
 * it. The whole table is listed before the record headers are read, so a broken header fails the
 * open but leaves the keys in the list.
 */
#include <soundsystem/archive/MorvaneDb.h>
#include "ArchiveTestUtil.h"
#include <soundsystem/archive/MVDbWriter.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

// A little-endian header of 12 bytes: the letters MVDb, a record count of 0 and a table offset of
// 0x0C, that is 12, the position right after the header.
const TBytes EmptyArchive = {0x4D, 0x56, 0x44, 0x62, 0, 0, 0, 0, 0x0C, 0, 0, 0};

// Records are numbered in the order of Add, so the tests rely on 0 for the theme, 1 for the click
// and 2 for the voice. The writer is returned by value, so a test can alter its records before
// Save without affecting another test.
TMVDbWriter ThreeRecords() {
    TMVDbWriter W;
    W.Add("Music/Theme.OGG", std::string("theme"));
    W.Add("click.wav", std::string("click"));
    W.Add("Voice.mp3", std::string("voice"));
    return W;
}

// Gives the keys in table order and in their stored case, so comparing the result with a list
// checks both.
std::vector<std::string> Keys(const TMVDb& Db) {
    std::vector<std::string> Out;
    for (std::int32_t I = 0; I < Db.RecordCount(); ++I)
        Out.push_back(Db.RecordKey(I));
    return Out;
}

} // namespace

TEST(MVDbOpen, OpenModes) {
    TTempDir Dir;
    const std::string Path = Dir.File("Test.MVDb");
    const std::vector<std::string> Stored = {"Music/Theme.OGG", "click.wav", "Voice.mp3"};

    // opUpdate without a file creates the empty archive.
    TMVDb Db;
    Db.SetFileName(Path);
    EXPECT_EQ(Db.OpenMode(), opUpdate);
    ASSERT_TRUE(Db.EnsureOpen());
    EXPECT_EQ(ReadFileBytes(Path), EmptyArchive);
    EXPECT_EQ(Db.RecordCount(), 0);

    // opUpdate with an archive reads it and leaves the file as it is.
    ASSERT_TRUE(ThreeRecords().Save(Path));
    // Taken before the open, so a rewrite by opUpdate would show in the comparison below.
    const TBytes Before = ReadFileBytes(Path);
    // Setting the name again clears the opened flag. Without this, EnsureOpen would keep the empty
    // list from above and not see the three records now on disk.
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    EXPECT_EQ(Keys(Db), Stored);
    EXPECT_EQ(ReadFileBytes(Path), Before);

    // opReadOnly reads it too.
    Db.SetOpenMode(opReadOnly);
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    EXPECT_EQ(Keys(Db), Stored);

    // opOverwrite replaces it by the empty archive.
    Db.SetOpenMode(opOverwrite);
    // The new mode alone does not reopen the archive; clearing the flag here is what lets the next
    // EnsureOpen overwrite the file.
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    EXPECT_EQ(Db.RecordCount(), 0);
    EXPECT_EQ(ReadFileBytes(Path), EmptyArchive);

    // opReadOnly without a file fails and creates nothing.
    TMVDb Missing;
    Missing.SetOpenMode(opReadOnly);
    Missing.SetFileName(Dir.File("none.MVDb"));
    EXPECT_FALSE(Missing.EnsureOpen());
    EXPECT_FALSE(std::filesystem::exists(Dir.File("none.MVDb")));

    // A folder of that name counts as no file, and creating it fails.
    std::filesystem::create_directory(Dir.File("folder.MVDb"));
    TMVDb Folder;
    // The mode is still the default opUpdate, so the open goes on to create an archive, which the
    // folder of the same name prevents.
    Folder.SetFileName(Dir.File("folder.MVDb"));
    EXPECT_FALSE(Folder.EnsureOpen());
    EXPECT_FALSE(Folder.Opened());
}

TEST(MVDbOpen, OpenedFlagFollowsTheFileNameSetter) {
    TTempDir Dir;
    const std::string Path = Dir.File("a.MVDb");
    ASSERT_TRUE(ThreeRecords().Save(Path));
    TMVDb Db;
    Db.SetOpenMode(opReadOnly);
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    std::filesystem::remove(Path);
    EXPECT_TRUE(Db.EnsureOpen()); // opened: the file is not touched again
    Db.SetOpenMode(opUpdate);     // takes effect only at the next open
    EXPECT_TRUE(Db.EnsureOpen());
    EXPECT_FALSE(std::filesystem::exists(Path));
    // The mode must go back before the flag is cleared: under opUpdate the next EnsureOpen would
    // create an empty archive in place of the removed one and succeed.
    Db.SetOpenMode(opReadOnly);
    Db.SetFileName(Path); // the same value still clears the flag
    EXPECT_FALSE(Db.Opened());
    EXPECT_FALSE(Db.EnsureOpen());
    // The failed open also drops the three descriptors left by the earlier one.
    EXPECT_EQ(Db.RecordCount(), 0);
}

TEST(MVDbOpen, KeysLookupAndStoredFields) {
    TTempDir Dir;
    const std::string Path = Dir.File("k.MVDb");
    TMVDbWriter W;
    TMVDbRecordOptions O;
    O.RecordType = 0xBEEF;
    // A quarter has an exact binary form, so the value read back can be compared with EXPECT_EQ.
    O.TimeStamp = 45000.25;
    W.Add("Music/Theme.OGG", std::string("a"), O);
    W.Add("music/THEME.ogg", std::string("b")); // equal apart from case: the lower index wins
    // The literal is split because c is a hexadecimal digit and would otherwise be taken into the
    // \x escape.
    W.Add("\xC9"
          "cole.wav",
          std::string("c")); // a letter outside A to Z
    W.Add("", std::string("d"));
    W.Add("", std::string("e"));
    W.Record(4).KeyLength = -1; // a negative length reads as the empty key
    W.Add("flag 00 01", std::string("f"));
    // Stored low byte first, 0x0100 lies in the file as 00 01, as the key says. It must read as
    // not encrypted, while 0x0001 and 0xFFFF must read as encrypted, so the first byte decides.
    W.Record(5).EncryptedField = 0x0100;
    W.Add("flag 01 00", std::string("g"));
    W.Record(6).EncryptedField = 0x0001;
    W.Add("flag FF FF", std::string("h"));
    W.Record(7).EncryptedField = 0xFFFF;
    W.Magic = 0x12345678; // the first four bytes are not checked
    ASSERT_TRUE(W.Save(Path));

    TMVDb Db;
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    ASSERT_EQ(Db.RecordCount(), 8);
    EXPECT_EQ(Db.RecordKey(0), "Music/Theme.OGG");
    EXPECT_EQ(Db.RecordKey(3), "");
    EXPECT_EQ(Db.RecordKey(4), "");
    // No key bytes stand between the length of -1 and the offset. A reader that moved its position
    // by the negative length would take the offset from the wrong place.
    EXPECT_EQ(Db.Records()[4].Offset, W.RecordOffset(4));
    // With 8 records the valid indices are 0 to 7; -1 and 8 are the nearest outside them and give
    // a placeholder text.
    EXPECT_EQ(Db.RecordKey(-1), "[invalid-record-#]");
    EXPECT_EQ(Db.RecordKey(8), "[invalid-record-#]");
    EXPECT_EQ(Db.Records()[0].RecordType, 0xBEEFu);
    EXPECT_EQ(Db.Records()[0].TimeStamp, 45000.25);
    EXPECT_EQ(std::memcmp(Db.Records()[0].Digest, W.Record(0).Digest, 16), 0);
    EXPECT_FALSE(Db.Records()[5].Encrypted);
    EXPECT_TRUE(Db.Records()[6].Encrypted);
    EXPECT_TRUE(Db.Records()[7].Encrypted);

    // Want is the expected index, or -1 for no match. Capitals in the rest of the key still find
    // record 2 behind \xC9, but \xE9, the small form of that letter in Latin-1, does not. The
    // empty key gives 3, the lower of records 3 and 4, and a key one letter short matches nothing.
    struct {
        const char* Key;
        std::int32_t Want;
    } Lookups[] = {
        {"music/theme.ogg", 0},
        {"MUSIC/THEME.OGG", 0},
        {"\xC9"
         "COLE.WAV",
         2},
        {"\xE9"
         "cole.wav",
         -1},
        {"", 3},
        {"click.wav", -1},
        {"music/theme.og", -1},
    };
    for (const auto& L : Lookups)
        EXPECT_EQ(Db.IndexOf(L.Key), L.Want) << L.Key;
}

TEST(MVDbOpen, LongTablesKeepFirstMatchLookup) {
    // Past a few dozen entries the look-up goes through an index; the answers must not change.
    TTempDir Dir;
    const std::string Path = Dir.File("long.MVDb");
    TMVDbWriter W;
    // Entries 150 to 199 repeat Sound0 to Sound49 with the suffix in capitals. Entry 150 equals
    // entry 0 apart from case, so looking up SOUND0.wav must still give 0.
    for (int I = 0; I < 200; ++I)
        W.Add("Sound" + std::to_string(I % 150) + (I >= 150 ? ".WAV" : ".wav"), std::string("x"));
    ASSERT_TRUE(W.Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    ASSERT_TRUE(Db.EnsureOpen());
    for (int I = 0; I < 150; ++I)
        EXPECT_EQ(Db.IndexOf("SOUND" + std::to_string(I) + ".wav"), I);
    EXPECT_EQ(Db.IndexOf("Sound150.wav"), -1);
}

TEST(MVDbOpen, DamagedAndHostileTables) {
    TTempDir Dir;
    const std::string Path = Dir.File("bad.MVDb");
    TMVDbWriter Base = ThreeRecords();
    // The bytes run header, records, table. A table entry is a 4-byte key length, the key and a
    // 4-byte record offset, so the last four bytes of the file are the offset of record 2.
    const TBytes Good = Base.Bytes();
    const std::uint32_t TableAt = Base.DefaultTableOffset();
    const std::uint32_t LastRecord = Base.RecordOffset(2);

    using enum TMVDbFailure;
    // Rows that need a changed number start from Good and are patched by index below, so inserting
    // a row means renumbering those patches. With 6 bytes of table left, three entries of at least
    // 8 bytes cannot fit; with only the last 2 bytes gone they still could, and the failure comes
    // at entry 2.
    struct {
        const char* Name;
        TBytes Bytes;
        bool Opens;
        std::int32_t Count; // records listed afterwards
        TMVDbFailure Failure;
        const char* Text; // a part of the reason's text
    } Rows[] = {
        {"shorter than the header", TBytes(Good.begin(), Good.begin() + 7), false, 0, mfHeaderCutShort,
         "holds 7 bytes"},
        {"table cut inside a key", TBytes(Good.begin(), Good.begin() + TableAt + 6), false, 0,
         mfTableOutOfBounds, "cannot fit"},
        {"table cut before an offset", TBytes(Good.begin(), Good.end() - 2), false, 0, mfTableCutShort,
         "entry 2"},
        {"count beyond the bytes after the table", Good, false, 0, mfTableOutOfBounds, "cannot fit"},
        {"count of 2^32 - 1", Good, false, 0, mfTableOutOfBounds, "2^31"},
        {"table offset of 2^31", Good, false, 0, mfTableOutOfBounds, "2^31"},
        {"key length beyond the file", Good, false, 0, mfTableCutShort, "entry 0"},
        {"last record header cut short", TBytes(), false, 3, mfRecordHeaderBroken, "entry 2"},
        {"record offset of 2^31", Good, false, 3, mfRecordHeaderBroken, "entry 2 lies at offset 2^31"},
        {"record offset beyond the file", Good, false, 3, mfRecordHeaderBroken, "past the end"},
        {"no records, table beyond the file", EmptyArchive, true, 0, mfNone, ""},
    };
    // The record count lies at byte 4 of the header and the table offset at byte 8. 0x40000000 is
    // below 2^31 and fails for want of room, while 0xFFFFFFFF fails for its own size.
    Patch<std::uint32_t>(Rows[3].Bytes, 4, 0x40000000);
    Patch<std::uint32_t>(Rows[4].Bytes, 4, 0xFFFFFFFF);
    Patch<std::uint32_t>(Rows[5].Bytes, 8, 0x80000000);
    // The table begins with the key length of entry 0. 0x7FFFFFF0 is positive when signed, so it
    // is not read as an empty key as -1 is.
    Patch<std::int32_t>(Rows[6].Bytes, TableAt, 0x7FFFFFF0);
    {
        // Records laid out after the table, the last one cut inside its digest.
        TMVDbWriter W = ThreeRecords();
        TBytes B = W.Bytes();
        // Putting the table before the records lets the cut at the end fall on the last record; in
        // the usual order it would remove the table first.
        TBytes Moved(B.begin(), B.begin() + 12);
        TBytes Table(B.begin() + TableAt, B.end());
        std::uint32_t Shift = static_cast<std::uint32_t>(Table.size());
        // At steps to each entry's offset field. Keys of 15, 9 and 9 bytes put these fields at 19,
        // 36 and 53 in a table of 57 bytes, so every record offset grows by 57.
        for (std::size_t At = 0, I = 0; I < 3; ++I) {
            At += 4 + W.Record(I).Key.size();
            std::uint32_t Off;
            std::memcpy(&Off, Table.data() + At, 4);
            Patch<std::uint32_t>(Table, At, Off + Shift);
            At += 4;
        }
        Patch<std::uint32_t>(Moved, 8, 12);
        Moved.insert(Moved.end(), Table.begin(), Table.end());
        Moved.insert(Moved.end(), B.begin() + 12, B.begin() + LastRecord + 25);
        Rows[7].Bytes = Moved;
    }
    Patch<std::uint32_t>(Rows[8].Bytes, Good.size() - 4, 0x80000000);
    Patch<std::uint32_t>(Rows[9].Bytes, Good.size() - 4, static_cast<std::uint32_t>(Good.size()) + 100);
    // With a count of 0 there is no entry to read, so a table offset of 5000 in a 12-byte file
    // still opens.
    Patch<std::uint32_t>(Rows[10].Bytes, 8, 5000);

    for (const auto& R : Rows) {
        SCOPED_TRACE(R.Name);
        WriteFileBytes(Path, R.Bytes);
        TMVDb Db;
        Db.SetOpenMode(opReadOnly);
        Db.SetFileName(Path);
        EXPECT_EQ(Db.EnsureOpen(), R.Opens);
        EXPECT_EQ(Db.LastFailure(), R.Failure) << Db.LastFailureText();
        EXPECT_NE(Db.LastFailureText().find(R.Text), std::string::npos) << Db.LastFailureText();
        EXPECT_EQ(Db.RecordCount(), R.Count);
        // These rows fail after the table was read, so all keys are listed and record 0 has its
        // header, with 5 unpacked bytes for "theme".
        if (R.Count == 3) {
            EXPECT_EQ(Keys(Db), (std::vector<std::string>{"Music/Theme.OGG", "click.wav", "Voice.mp3"}));
            EXPECT_EQ(Db.Records()[0].UnpackedSize, 5u); // read before the failure
        }
    }
}

TEST(MVDbOpen, RecordHeaderFailureKeepsWhatWasRead) {
    TTempDir Dir;
    const std::string Path = Dir.File("partial.MVDb");
    TMVDbWriter W = ThreeRecords();
    W.Record(1).Offset = 0x7FFFFFF0; // inside the design, far beyond the file
    ASSERT_TRUE(W.Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    EXPECT_FALSE(Db.ReadTable());
    ASSERT_EQ(Db.RecordCount(), 3);
    EXPECT_EQ(Db.Records()[0].PackedSize, W.Record(0).PackedSize);
    // Headers are read in order and reading stops at record 1. Record 2 therefore has no sizes
    // either, though its header on disk is intact; its offset is known because it comes from the
    // table.
    EXPECT_EQ(Db.Records()[1].PackedSize, 0u);
    EXPECT_EQ(Db.Records()[2].PackedSize, 0u);
    EXPECT_EQ(Db.Records()[2].Offset, W.RecordOffset(2));
}

TEST(MVDbOpen, ReadTableFromAGivenStreamAndHeader) {
    TMVDbWriter W = ThreeRecords();
    TBytes B = W.Bytes();
    TMemoryStream S;
    S.Write(B.data(), static_cast<std::int32_t>(B.size()));
    TMVDb Db;
    EXPECT_FALSE(Db.ReadHeader()); // no stream
    // The write left the stream at its end, so ReadTable has to move to the header itself.
    EXPECT_TRUE(Db.ReadTable(S));
    EXPECT_EQ(Db.RecordCount(), 3);
    EXPECT_EQ(std::memcmp(Db.Header().Magic, "MVDb", 4), 0);
    EXPECT_EQ(Db.Header().TableOffset, W.DefaultTableOffset());
    EXPECT_EQ(TMVDbWriter().Bytes(), EmptyArchive);
}

TEST(MVDbOpen, CreateEmptyFailsWhileAnotherHoldsTheFile) {
    TTempDir Dir;
    const std::string Path = Dir.File("held.MVDb");
    ASSERT_TRUE(ThreeRecords().Save(Path));
    TMVDb Db;
    Db.SetFileName(Path);
    // Fills the list first, so the check after the failed CreateEmpty can tell a kept list from an
    // empty one.
    ASSERT_TRUE(Db.ReadTable());
    auto Reader = TFileStream::OpenRead(Path); // a reader holds it
    ASSERT_TRUE(Reader);
    EXPECT_FALSE(Db.CreateEmpty());
    EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfCannotCreate);
    EXPECT_EQ(Db.RecordCount(), 3); // the list keeps its descriptors
    Reader.reset();
    EXPECT_TRUE(Db.CreateEmpty());
    EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfNone);
    EXPECT_EQ(Db.RecordCount(), 0);
}

// A file that cannot be opened says why, in the system's words; the same reason comes from opening
// the archive and from reading a record of it.
TEST(MVDbOpen, FilesThatCannotBeOpenedSayWhy) {
    TTempDir Dir;
    const std::string Archive = Dir.File("held.MVDb");
    ASSERT_TRUE(ThreeRecords().Save(Archive));
    std::filesystem::create_directory(Dir.File("folder.MVDb"));
    struct {
        const char* Name;
        std::string Path;
        bool HoldExclusively; // another process is writing it
        const char* Text;
    } Rows[] = {
        {"missing", Dir.File("missing.MVDb"), false, "No such file or directory"},
        {"a folder", Dir.File("folder.MVDb"), false, "is a folder"},
        {"held by a writer", Archive, true, "another process holds it open for writing"},
    };
    for (const auto& R : Rows) {
        SCOPED_TRACE(R.Name);
        // Declared outside the if so that the lock lasts through both the open and the record read
        // below.
        std::unique_ptr<TFileStream> Writer;
        if (R.HoldExclusively) {
            // The exclusive lock of a creator; the bytes are put back while it is held.
            const TBytes Bytes = ThreeRecords().Bytes();
            // Create starts the file anew, so without the bytes written back the open after the
            // lock is released would find no archive.
            Writer = TFileStream::Create(R.Path);
            ASSERT_TRUE(Writer);
            ASSERT_TRUE(Writer->WriteBuffer(Bytes.data(), static_cast<std::int32_t>(Bytes.size())));
        }
        TMVDb Db;
        Db.SetOpenMode(opReadOnly);
        Db.SetFileName(R.Path);
        EXPECT_FALSE(Db.EnsureOpen());
        EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfCannotOpen);
        EXPECT_NE(Db.LastFailureText().find(R.Text), std::string::npos) << Db.LastFailureText();
        TMemoryStream S;
        EXPECT_FALSE(Db.ReadStream("click.wav", S));
        EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfCannotOpen);
        EXPECT_NE(Db.LastFailureText().find(R.Text), std::string::npos) << Db.LastFailureText();
        Writer.reset();
        if (R.HoldExclusively) {
            EXPECT_TRUE(Db.EnsureOpen()); // once the writer is gone
            EXPECT_EQ(Db.LastFailure(), TMVDbFailure::mfNone);
        }
    }
}
