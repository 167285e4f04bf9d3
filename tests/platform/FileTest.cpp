// The file unit and the atomic replace, through the calls the archive and the tools make, on the
// system's own files.
#include <soundsystem/platform/File.h>
#include <soundsystem/platform/ReplaceFile.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace {

using namespace platform;

// A fresh folder for each test, as a UTF-8 name.
std::string TempFolder() {
    const auto* Test = ::testing::UnitTest::GetInstance()->current_test_info();
    auto Dir = std::filesystem::temp_directory_path() /
               ("ss-file-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" + Test->name());
    std::filesystem::remove_all(Dir);
    std::filesystem::create_directories(Dir);
    const auto Text = Dir.u8string();
    return std::string(Text.begin(), Text.end());
}

std::string Slurp(const std::string& Path) {
    const int Fd = OpenFile(Path, omRead);
    std::string Text;
    char Buffer[256];
    for (std::int64_t N; Fd >= 0 && (N = ReadFile(Fd, Buffer, sizeof Buffer)) > 0;)
        Text.append(Buffer, static_cast<std::size_t>(N));
    if (Fd >= 0)
        CloseFile(Fd);
    return Text;
}

void Put(const std::string& Path, const std::string& Text) {
    const int Fd = OpenFile(Path, omWrite | omCreate | omTruncate);
    ASSERT_GE(Fd, 0) << Path << ": " << std::strerror(errno);
    ASSERT_EQ(WriteFile(Fd, Text.data(), Text.size()), static_cast<std::int64_t>(Text.size()));
    ASSERT_TRUE(CloseFile(Fd));
}

// The locks stand in for sharing modes between those who lock, and bind nobody else: a program
// that only reads sees the bytes while the archive is being created.
TEST(File, LocksExcludeLockersAndLeaveOtherReadersAlone) {
    const std::string Path = TempFolder() + "/locked.bin";
    auto Writer = TFileStream::Create(Path);
    ASSERT_TRUE(Writer);
    ASSERT_TRUE(Writer->WriteBuffer("abc", 3));
    errno = 0;
    EXPECT_FALSE(TFileStream::OpenRead(Path));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(Slurp(Path), "abc");
    Writer.reset();
    auto Reader = TFileStream::OpenRead(Path);
    ASSERT_TRUE(Reader);
    errno = 0;
    EXPECT_FALSE(TFileStream::Create(Path));
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(Slurp(Path), "abc");
}

TEST(File, ReadsAndWritesAtAnOffsetLeaveThePosition) {
    const std::string Path = TempFolder() + "/offsets.bin";
    const int Fd = OpenFile(Path, omReadWrite | omCreate | omTruncate);
    ASSERT_GE(Fd, 0);
    ASSERT_EQ(WriteFile(Fd, "0123456789", 10), 10);
    ASSERT_EQ(SeekFile(Fd, 2, TSeekOrigin::soBeginning), 2);
    EXPECT_EQ(WriteFileAt(Fd, "AB", 2, 6), 2);
    char C = 0;
    EXPECT_EQ(ReadFileAt(Fd, &C, 1, 7), 1);
    EXPECT_EQ(C, 'B');
    EXPECT_EQ(ReadFileAt(Fd, &C, 1, 10), 0); // at the end
    EXPECT_EQ(SeekFile(Fd, 0, TSeekOrigin::soCurrent), 2);
    EXPECT_EQ(ReadFile(Fd, &C, 1), 1);
    EXPECT_EQ(C, '2');
    EXPECT_TRUE(TruncateFile(Fd, 4));
    EXPECT_TRUE(SyncFile(Fd));
    TFileStatus Status;
    ASSERT_TRUE(FileStatus(Fd, Status));
    EXPECT_EQ(Status.Size, 4);
    EXPECT_EQ(Status.Kind, TFileKind::Regular);
    EXPECT_TRUE(CloseFile(Fd));
    EXPECT_EQ(Slurp(Path), "0123");
}

// What extraction does below its folder: folders made on the way, a file made under a fresh name
// and renamed into place, with or without replacing what stands there.
TEST(File, NamesInsideAFolder) {
    const std::string Root = TempFolder();
    const int Top = OpenFile(Root, omRead | omFolder);
    ASSERT_GE(Top, 0) << std::strerror(errno);
    ASSERT_TRUE(MakeFolderIn(Top, "sub"));
    errno = 0;
    EXPECT_FALSE(MakeFolderIn(Top, "sub"));
    EXPECT_EQ(errno, EEXIST);
    const int Sub = OpenFileIn(Top, "sub", omRead | omFolder | omNoFollow);
    ASSERT_GE(Sub, 0) << std::strerror(errno);
    const int Dup = DuplicateFile(Sub);
    ASSERT_GE(Dup, 0);
    EXPECT_TRUE(CloseFile(Sub));

    const int F = OpenFileIn(Dup, "new.part", omWrite | omCreate | omExclusive | omNoFollow);
    ASSERT_GE(F, 0) << std::strerror(errno);
    ASSERT_EQ(WriteFile(F, "new", 3), 3);
    const timespec Stamp{1234567890, 500000000};
    EXPECT_TRUE(SetModifiedTime(F, Stamp));
    EXPECT_TRUE(CloseFile(F));
    errno = 0;
    EXPECT_LT(OpenFileIn(Dup, "new.part", omWrite | omCreate | omExclusive), 0);
    EXPECT_EQ(errno, EEXIST);
    errno = 0;
    EXPECT_LT(OpenFileIn(Top, "new.part", omRead | omFolder), 0); // not in the top folder
    EXPECT_EQ(errno, ENOENT);

    Put(Root + "/sub/old.wav", "old");
    errno = 0;
    EXPECT_FALSE(RenameIn(Dup, "new.part", "old.wav", true));
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(Slurp(Root + "/sub/old.wav"), "old");
    EXPECT_TRUE(RenameIn(Dup, "new.part", "old.wav", false));
    EXPECT_EQ(Slurp(Root + "/sub/old.wav"), "new");

    TFileStatus Status;
    ASSERT_TRUE(PathStatusIn(Dup, "old.wav", Status, false));
    EXPECT_EQ(Status.Kind, TFileKind::Regular);
    EXPECT_EQ(Status.Size, 3);
    EXPECT_EQ(Status.Modified.tv_sec, Stamp.tv_sec);
    EXPECT_EQ(Status.Modified.tv_nsec, Stamp.tv_nsec);
    EXPECT_TRUE(RemoveFileIn(Dup, "old.wav"));
    errno = 0;
    EXPECT_FALSE(PathStatusIn(Dup, "old.wav", Status));
    EXPECT_EQ(errno, ENOENT);
    ASSERT_TRUE(PathStatusIn(Top, "sub", Status));
    EXPECT_EQ(Status.Kind, TFileKind::Folder);
    EXPECT_TRUE(CloseFile(Dup));
    EXPECT_TRUE(CloseFile(Top));
}

// Names are UTF-8 on every system, in and out.
TEST(File, UnicodeNamesGoInAndComeBack) {
    const std::string Root = TempFolder();
    const std::string Name = "\xc3\xa9t\xc3\xa9 \xe2\x99\xaa.wav"; // "été ♪.wav"
    Put(Root + "/" + Name, "la");
    std::vector<std::string> Names;
    ASSERT_TRUE(ListFolder(Root, Names));
    ASSERT_EQ(Names.size(), 1u);
    EXPECT_EQ(Names[0], Name);
    EXPECT_EQ(Slurp(Root + "/" + Name), "la");
    std::FILE* Stream = OpenStdFile(Root + "/" + Name, "rb");
    ASSERT_NE(Stream, nullptr);
    TFileStatus Status;
    EXPECT_TRUE(FileStatus(Stream, Status));
    EXPECT_EQ(Status.Size, 2);
    std::fclose(Stream);
    errno = 0;
    EXPECT_FALSE(ListFolder(Root + "/" + Name, Names));
    EXPECT_EQ(errno, ENOTDIR);
    const std::string Nested = Root + "/\xc3\xa9/\xe2\x99\xaa/deep";
    EXPECT_TRUE(MakeFolders(Nested));
    EXPECT_TRUE(MakeFolders(Nested)); // standing already
    ASSERT_TRUE(PathStatus(Nested, Status));
    EXPECT_EQ(Status.Kind, TFileKind::Folder);
    errno = 0;
    EXPECT_FALSE(MakeFolders(Root + "/" + Name + "/below")); // a file on the way
    EXPECT_NE(errno, 0);
    errno = 0;
    EXPECT_LT(OpenFile(Root + "/\xff\xfe.wav", omRead), 0); // no UTF-8: no file of any name
    EXPECT_NE(errno, 0);
}

TEST(File, FoldersAreNoFilesToWrite) {
    const std::string Root = TempFolder();
    errno = 0;
    EXPECT_LT(OpenFile(Root, omWrite), 0);
    EXPECT_EQ(errno, EISDIR);
    Put(Root + "/plain", "x");
    errno = 0;
    EXPECT_LT(OpenFile(Root + "/plain", omRead | omFolder), 0);
    EXPECT_EQ(errno, ENOTDIR);
    TFileStatus Status;
    errno = 0;
    EXPECT_FALSE(PathStatus(Root + "/missing", Status));
    EXPECT_EQ(errno, ENOENT);
}

TEST(ReplaceFile, TheNewContentAppearsWholeOrNotAtAll) {
    const std::string Root = TempFolder();
    const std::string Target = Root + "/archive.mvdb";
    Put(Target, "old archive");
    std::string Reason;
    {
        TReplaceFile Abandoned;
        ASSERT_TRUE(Abandoned.Begin(Target, Reason)) << Reason;
        ASSERT_TRUE(Abandoned.Stream().WriteBuffer("half", 4));
    } // gone without Commit
    EXPECT_EQ(Slurp(Target), "old archive");
    std::vector<std::string> Names;
    ASSERT_TRUE(ListFolder(Root, Names));
    EXPECT_EQ(Names, std::vector<std::string>{"archive.mvdb"});

    {
        TFolderLock Lock(Target);
        TReplaceFile Replace;
        ASSERT_TRUE(Replace.Begin(Target, Reason)) << Reason;
        // A reader that has the old file open keeps reading it; the rename does not wait for it.
        auto Reader = TFileStream::OpenRead(Target);
        ASSERT_TRUE(Reader);
        ASSERT_TRUE(Replace.Stream().WriteBuffer("new archive!", 12));
        EXPECT_TRUE(Replace.Commit(Reason)) << Reason;
        char Buffer[11];
        EXPECT_TRUE(Reader->ReadBuffer(Buffer, 11));
        EXPECT_EQ(std::string(Buffer, 11), "old archive");
    }
    EXPECT_EQ(Slurp(Target), "new archive!");
    Names.clear();
    ASSERT_TRUE(ListFolder(Root, Names));
    EXPECT_EQ(Names, std::vector<std::string>{"archive.mvdb"});

    TReplaceFile Folder;
    EXPECT_FALSE(Folder.Begin(Root, Reason));
    EXPECT_EQ(Reason, "is a folder");
}

// A temporary file that a killed run left is removed by the next replacement of that file; one
// that a live replacement writes is left alone.
TEST(ReplaceFile, AStaleTemporaryFileGoesALiveOneStays) {
    const std::string Root = TempFolder();
    const std::string Target = Root + "/archive.mvdb";
    Put(Target, "old");
    Put(Target + ".Zz9Q1x", "left by a killed run");
    Put(Target + ".notours", "another name");
    std::string Reason;
    TReplaceFile Live;
    ASSERT_TRUE(Live.Begin(Target, Reason)) << Reason;
    std::vector<std::string> Names;
    ASSERT_TRUE(ListFolder(Root, Names));
    // The target, the other name and the live temporary file.
    ASSERT_EQ(Names.size(), 3u);
    const auto Has = [&](const std::string& Name) { return std::count(Names.begin(), Names.end(), Name) == 1; };
    EXPECT_TRUE(Has("archive.mvdb"));
    EXPECT_TRUE(Has("archive.mvdb.notours"));
    EXPECT_FALSE(Has("archive.mvdb.Zz9Q1x"));
    TReplaceFile Second;
    ASSERT_TRUE(Second.Begin(Target, Reason)) << Reason;
    Names.clear();
    ASSERT_TRUE(ListFolder(Root, Names));
    EXPECT_EQ(Names.size(), 4u); // the first one's temporary file was not taken for stale
    Second.Abandon();
    ASSERT_TRUE(Live.Stream().WriteBuffer("new", 3));
    EXPECT_TRUE(Live.Commit(Reason)) << Reason;
    EXPECT_EQ(Slurp(Target), "new");
}

} // namespace
