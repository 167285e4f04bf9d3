// The streaming writer: archives the reader takes back whole, its limits, and copied records.
#include <soundsystem/archive/MVDbWriter.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/archive/RecordReader.h>

#include "ArchiveTestUtil.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Content handed out in pieces of at most Piece bytes, as a file would give it.
TMVDbSource SourceOf(const std::string& Content, std::size_t Piece = 1 << 20) {
    auto at = std::make_shared<std::size_t>(0);
    return [Content, Piece, at](void* buffer, std::size_t count) -> std::int64_t {
        const std::size_t n = std::min({count, Piece, Content.size() - *at});
        std::memcpy(buffer, Content.data() + *at, n);
        *at += n;
        return static_cast<std::int64_t>(n);
    };
}

std::string Noise(std::size_t Size, std::uint64_t Seed) {
    std::string bytes(Size, '\0');
    for (auto& c : bytes) {
        Seed ^= Seed << 13, Seed ^= Seed >> 7, Seed ^= Seed << 17;
        c = static_cast<char>(Seed);
    }
    return bytes;
}

void SaveStream(TMemoryStream& Stream, const std::string& Path) {
    WriteFileBytes(Path, TBytes(Stream.Memory(), Stream.Memory() + Stream.Size()));
}

std::string ReadBack(TMVDb& Db, const std::string& Key) {
    TMemoryStream out;
    if (!Db.ReadStream(Key, out))
        return "<unreadable>";
    return std::string(reinterpret_cast<const char*>(out.Memory()), static_cast<std::size_t>(out.Size()));
}

const std::string Key = "0123456789abcdef";

TEST(MVDbStreamWriter, TheReaderTakesBackEveryRecord) {
    struct TCase {
        std::string Name, Content;
        bool Encrypt;
        int Level;
        std::size_t Piece; // how the source hands it out
    };
    const std::vector<TCase> cases = {
        {"one.bin", "x", false, 6, 1},
        {"odd.bin", Noise(1001, 1), true, 6, 7},       // a packed size that is no multiple of 8
        {"runs.bin", std::string(700000, 'r'), true, 9, 4096},
        {"noise.bin", Noise(600000, 2), true, 0, 100000}, // stored: packed larger than content
        {"big.bin", Noise(5 << 20, 3), true, 1, 1 << 20}, // the reader's threaded path
        {"big-odd.bin", Noise((9 << 19) + 5, 5), false, 6, 100000}, // pieces across the restart points
        {"plain.bin", Noise(300000, 4), false, 6, 65536},
    };
    TMemoryStream stream;
    TMVDbStreamWriter writer(stream);
    writer.SetCipherKey(Key.data(), static_cast<std::int32_t>(Key.size()));
    for (const auto& c : cases) {
        TMVDbRecordOptions options;
        options.Encrypt = c.Encrypt;
        options.Level = c.Level;
        options.TimeStamp = 45000.25;
        options.RecordType = 7;
        ASSERT_TRUE(writer.Add(c.Name, SourceOf(c.Content, c.Piece), options)) << c.Name << writer.ErrorText();
    }
    ASSERT_TRUE(writer.Finish());
    EXPECT_EQ(writer.Position(), static_cast<std::uint64_t>(stream.Size()));

    TTempDir dir;
    SaveStream(stream, dir.File("s.MVDb"));
    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(dir.File("s.MVDb"));
    db.SetCipherKey(Key.data(), static_cast<std::int32_t>(Key.size()));
    ASSERT_TRUE(db.EnsureOpen());
    ASSERT_EQ(db.RecordCount(), static_cast<std::int32_t>(cases.size()));
    // The two large records carry restart points after every MiB of content, wherever the source's
    // pieces end, so the reader inflates them in stretches.
    const std::uint64_t AnswersBefore = RestartPipelineAnswers();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const TRecordInfo& info = db.Records()[i];
        EXPECT_EQ(info.Key, cases[i].Name);
        EXPECT_EQ(info.Encrypted, cases[i].Encrypt) << cases[i].Name;
        EXPECT_EQ(info.RecordType, 7u);
        EXPECT_EQ(info.TimeStamp, 45000.25);
        EXPECT_EQ(info.UnpackedSize, cases[i].Content.size());
        EXPECT_TRUE(ReadBack(db, cases[i].Name) == cases[i].Content) << cases[i].Name;
    }
    EXPECT_EQ(RestartPipelineAnswers() - AnswersBefore, 2u);
    // Without the key the enciphered ones do not read.
    db.SetCipherKey(nullptr, 0);
    EXPECT_EQ(ReadBack(db, "odd.bin"), "<unreadable>");
    EXPECT_EQ(ReadBack(db, "plain.bin"), cases.back().Content);
}

TEST(MVDbStreamWriter, RefusesWhatTheReaderWouldRefuse) {
    struct TCase {
        const char* What;
        std::uint64_t Limit;
        TMVDbSource Source;
        TMVDbWriteError Error;
    };
    const std::vector<TCase> cases = {
        // The records must end below the limit: 12 + 44 + about 100,000 packed bytes do not.
        {"past the limit", 50000, SourceOf(Noise(100000, 5)), TMVDbWriteError::ArchiveTooLarge},
        {"empty", MVDbMaxRecordsEnd, SourceOf(""), TMVDbWriteError::EmptyRecord},
        {"read error", MVDbMaxRecordsEnd, [](void*, std::size_t) -> std::int64_t { return -1; },
         TMVDbWriteError::Source},
    };
    for (const auto& c : cases) {
        TMemoryStream stream;
        TMVDbStreamWriter writer(stream, c.Limit);
        TMVDbRecordOptions fast;
        fast.Level = 1;
        EXPECT_FALSE(writer.Add("k", c.Source, fast)) << c.What;
        EXPECT_EQ(writer.Error(), c.Error) << c.What;
        EXPECT_FALSE(writer.ErrorText().empty());
        // Nothing more is taken after a failure.
        EXPECT_FALSE(writer.Add("more", SourceOf("more"))) << c.What;
        EXPECT_FALSE(writer.Finish()) << c.What;
        // The archive past the limit stops before writing past it.
        if (c.Error == TMVDbWriteError::ArchiveTooLarge) {
            EXPECT_LT(static_cast<std::uint64_t>(stream.Size()), c.Limit);
        }
    }
}

TEST(MVDbStreamWriter, CopiesRecordsAsStoredAndKeepsAliasesShared) {
    TMVDbWriter source;
    source.SetCipherKey(Key.data(), static_cast<std::int32_t>(Key.size()));
    TMVDbRecordOptions secret;
    secret.Encrypt = true;
    source.Add("one.wav", "first content", secret);
    source.Add("two.wav", "second content");
    source.Add("alias.wav", "x");
    source.Record(2).Offset = source.RecordOffset(0);
    TTempDir dir;
    WriteFileBytes(dir.File("src.MVDb"), source.Bytes());

    TMVDb old;
    old.SetOpenMode(opReadOnly);
    old.SetFileName(dir.File("src.MVDb"));
    ASSERT_TRUE(old.EnsureOpen());
    auto file = TFileStream::OpenRead(dir.File("src.MVDb"));
    ASSERT_TRUE(file);
    TMemoryStream stream;
    TMVDbStreamWriter writer(stream);
    for (const auto& r : old.Records())
        ASSERT_TRUE(writer.Copy(*file, r)) << r.Key;
    ASSERT_TRUE(writer.Add("new.wav", SourceOf("added")));
    // A record said to reach past its archive is refused.
    TRecordInfo outside = old.Records()[1];
    outside.PackedSize += 1000;
    {
        TMemoryStream scratch;
        TMVDbStreamWriter other(scratch);
        EXPECT_FALSE(other.Copy(*file, outside));
        EXPECT_EQ(other.Error(), TMVDbWriteError::BadRecord);
    }
    ASSERT_TRUE(writer.Finish());
    SaveStream(stream, dir.File("copy.MVDb"));

    TMVDb db;
    db.SetOpenMode(opReadOnly);
    db.SetFileName(dir.File("copy.MVDb"));
    db.SetCipherKey(Key.data(), static_cast<std::int32_t>(Key.size()));
    ASSERT_TRUE(db.EnsureOpen());
    ASSERT_EQ(db.RecordCount(), 4);
    EXPECT_EQ(db.Records()[0].Offset, db.Records()[2].Offset);
    // The two distinct records once each, the new one, the table: no copy of the alias.
    const std::uint64_t records = 12 + 3 * 44 + db.Records()[0].PackedSize + db.Records()[1].PackedSize +
                                  db.Records()[3].PackedSize;
    EXPECT_EQ(db.Header().TableOffset, records);
    EXPECT_EQ(ReadBack(db, "one.wav"), "first content");
    EXPECT_EQ(ReadBack(db, "alias.wav"), "first content");
    EXPECT_EQ(ReadBack(db, "two.wav"), "second content");
    EXPECT_EQ(ReadBack(db, "new.wav"), "added");
}

} // namespace
