#include <soundsystem/platform/Stream.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <future>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

std::filesystem::path TempPath(const char* Name) {
    auto Dir = std::filesystem::temp_directory_path() /
               ("ss-stream-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(Dir);
    return Dir / Name;
}

TEST(MemoryStream, PlainReadTakesWhatIsLeftAndExactReadFails) {
    TMemoryStream S;
    const char Text[] = "abcdef";
    ASSERT_EQ(S.Write(Text, 6), 6);
    EXPECT_EQ(S.Position(), 6);
    ASSERT_TRUE(S.SetPosition(4));
    char Buf[8] = {};
    EXPECT_EQ(S.Read(Buf, 8), 2);
    EXPECT_EQ(std::string(Buf, 2), "ef");
    EXPECT_EQ(S.Read(Buf, 8), 0);
    ASSERT_TRUE(S.SetPosition(3));
    EXPECT_FALSE(S.ReadBuffer(Buf, 4));
    ASSERT_TRUE(S.SetPosition(2));
    EXPECT_TRUE(S.ReadBuffer(Buf, 4));
    EXPECT_EQ(std::string(Buf, 4), "cdef");
}

TEST(MemoryStream, WriteInTheMiddleOverwritesAndWritePastTheEndGrows) {
    TMemoryStream S;
    S.Write("xxxx", 4);
    S.SetPosition(2);
    S.Write("abcd", 4);
    ASSERT_EQ(S.Size(), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(S.Memory()), 6), "xxabcd");
    EXPECT_EQ(S.Seek(-1, TSeekOrigin::soEnd), 5);
    EXPECT_EQ(S.Seek(-10, TSeekOrigin::soCurrent), -1);
    EXPECT_EQ(S.Position(), 5);
}

// Cutting a stream below its position moves the position to the new end, so that the next write
// appends there instead of leaving a gap of zeros; growing it or cutting it behind the position
// leaves the position alone. The same for a stream that views a shared block.
TEST(MemoryStream, SetSizeKeepsThePositionWithinTheStream) {
    const struct {
        const char* Name;
        std::int64_t Position, NewSize, Expected;
    } Rows[] = {
        {"cut below the position", 6, 2, 2},
        {"cut to nothing", 4, 0, 0},
        {"cut behind the position", 1, 3, 1},
        {"grown", 3, 10, 3},
    };
    for (const auto& R : Rows) {
        for (const bool View : {false, true}) {
            SCOPED_TRACE(std::string(R.Name) + (View ? ", a view" : ""));
            auto Block = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[6]);
            std::memcpy(Block.get(), "abcdef", 6);
            TMemoryStream S;
            if (View)
                S.View(Block, Block.get(), 6);
            else
                S.Write("abcdef", 6);
            ASSERT_TRUE(S.SetPosition(R.Position));
            S.SetSize(R.NewSize);
            EXPECT_EQ(S.Position(), R.Expected);
            ASSERT_EQ(S.Write("Z", 1), 1);
            EXPECT_EQ(S.Size(), std::max(R.NewSize, R.Expected + 1));
            std::string Expected = std::string("abcdef").substr(0, static_cast<std::size_t>(std::min<std::int64_t>(R.NewSize, 6)));
            Expected.resize(static_cast<std::size_t>(R.NewSize), '\0');
            if (static_cast<std::size_t>(R.Expected) < Expected.size())
                Expected[static_cast<std::size_t>(R.Expected)] = 'Z';
            else
                Expected += 'Z';
            EXPECT_EQ(std::string(reinterpret_cast<const char*>(S.Memory()), static_cast<std::size_t>(S.Size())), Expected);
        }
    }
}

// A stream over part of a shared block reads and overwrites it in place, keeps the block alive, and
// takes a copy of its own at the first change of size, leaving the block and its neighbours as they
// were.
TEST(MemoryStream, AViewOfASharedBlockWorksInPlaceUntilItsSizeChanges) {
    auto Block = std::shared_ptr<std::uint8_t[]>(new std::uint8_t[12]);
    std::memcpy(Block.get(), "aaaabbbbcccc", 12);
    std::weak_ptr<std::uint8_t[]> Alive = Block;
    TMemoryStream First(Block, Block.get(), 4), Second(Block, Block.get() + 4, 4);
    std::uint8_t* const Raw = Block.get();
    Block.reset();
    ASSERT_FALSE(Alive.expired());
    EXPECT_EQ(First.Size(), 4);
    EXPECT_EQ(Second.Memory(), Raw + 4);
    char Buf[8] = {};
    EXPECT_EQ(Second.Read(Buf, 8), 4);
    EXPECT_EQ(std::string(Buf, 4), "bbbb");
    Second.SetPosition(1);
    EXPECT_EQ(Second.Write("XY", 2), 2); // in place: the block changes, nothing is copied
    EXPECT_EQ(Second.Memory(), Raw + 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Raw), 12), "aaaabXYbcccc");
    Second.SetSize(4); // the same size: still the view
    EXPECT_EQ(Second.Memory(), Raw + 4);

    struct TCase {
        const char* Name;
        void (*Change)(TMemoryStream&);
        std::string Expected;
    };
    const TCase Cases[] = {
        {"write past the end", [](TMemoryStream& S) { S.Seek(0, TSeekOrigin::soEnd); S.Write("ZZ", 2); }, "bXYbZZ"},
        {"grown", [](TMemoryStream& S) { S.SetSize(6); }, std::string("bXYb\0\0", 6)},
        {"cut", [](TMemoryStream& S) { S.SetSize(2); }, "bX"},
        {"a write into a gap", [](TMemoryStream& S) { S.SetPosition(6); S.Write("Q", 1); }, std::string("bXYb\0\0Q", 7)},
    };
    for (const TCase& Case : Cases) {
        TMemoryStream View(std::shared_ptr<std::uint8_t[]>(Alive), Raw + 4, 4);
        Case.Change(View);
        EXPECT_NE(View.Memory(), Raw + 4) << Case.Name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(View.Memory()), static_cast<std::size_t>(View.Size())),
                  Case.Expected)
            << Case.Name;
        EXPECT_EQ(std::string(reinterpret_cast<char*>(Raw), 12), "aaaabXYbcccc") << Case.Name;
    }
    // A stream made a view drops what it held and starts at the view's first byte.
    TMemoryStream Made;
    Made.Write("old bytes", 9);
    Made.View(std::shared_ptr<std::uint8_t[]>(Alive), Raw + 8, 4);
    EXPECT_EQ(Made.Position(), 0);
    EXPECT_EQ(Made.Read(Buf, 8), 4);
    EXPECT_EQ(std::string(Buf, 4), "cccc");
    Made.Clear();

    // The block goes with the last view of it; a stream that copied its bytes no longer holds it.
    Second.SetSize(5);
    ASSERT_FALSE(Alive.expired());
    First.Clear();
    EXPECT_EQ(First.Size(), 0);
    EXPECT_TRUE(Alive.expired());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(Second.Memory()), 4), "bXYb");
}

TEST(FileStream, CreateTruncatesAndOpenReadReads) {
    auto Path = TempPath("a.bin");
    {
        std::ofstream(Path) << "old content that is long";
    }
    {
        auto F = TFileStream::Create(Path.string());
        ASSERT_TRUE(F);
        EXPECT_EQ(F->Size(), 0);
        EXPECT_EQ(F->Write("hello", 5), 5);
    }
    auto R = TFileStream::OpenRead(Path.string());
    ASSERT_TRUE(R);
    EXPECT_EQ(R->Size(), 5);
    char Buf[5];
    EXPECT_TRUE(R->ReadBuffer(Buf, 5));
    EXPECT_EQ(std::string(Buf, 5), "hello");
    EXPECT_FALSE(R->ReadBuffer(Buf, 1));
    EXPECT_EQ(R->Seek(1, TSeekOrigin::soBeginning), 1);
    EXPECT_EQ(R->Read(Buf, 5), 4);
}

TEST(FileStream, SharingModes) {
    auto Path = TempPath("b.bin");
    auto Writer = TFileStream::Create(Path.string());
    ASSERT_TRUE(Writer);
    Writer->Write("data", 4);
    // While it is being created nobody else may open it, for reading or for creating.
    EXPECT_FALSE(TFileStream::OpenRead(Path.string()));
    EXPECT_FALSE(TFileStream::Create(Path.string()));
    Writer.reset();

    auto Reader1 = TFileStream::OpenRead(Path.string());
    auto Reader2 = TFileStream::OpenRead(Path.string());
    EXPECT_TRUE(Reader1);
    EXPECT_TRUE(Reader2);
    // Readers keep others from creating it anew, and the content survives the attempt.
    EXPECT_FALSE(TFileStream::Create(Path.string()));
    EXPECT_EQ(Reader1->Size(), 4);
}

TEST(FileStream, FoldersAndMissingFiles) {
    auto Dir = TempPath("folder");
    std::filesystem::create_directories(Dir);
    EXPECT_FALSE(FileExists(Dir.string()));
    EXPECT_FALSE(TFileStream::OpenRead(Dir.string()));
    EXPECT_FALSE(TFileStream::Create(Dir.string()));
    auto Missing = TempPath("missing.bin");
    EXPECT_FALSE(FileExists(Missing.string()));
    EXPECT_FALSE(TFileStream::OpenRead(Missing.string()));
    EXPECT_FALSE(TFileStream::Create((Missing / "child").string()));
    std::ofstream(Missing) << "x";
    EXPECT_TRUE(FileExists(Missing.string()));
}

// A FIFO is refused at once, writer or none, rather than holding the reader in open() until some
// other program writes to it.
TEST(FileStream, AFifoIsRefusedWithoutWaiting) {
#if defined(_WIN32)
    GTEST_SKIP() << "Windows has no FIFO in its file system (a named pipe is no file name)";
#else
    const auto Fifo = TempPath("archive.fifo");
    std::filesystem::remove(Fifo);
    ASSERT_EQ(::mkfifo(Fifo.c_str(), 0600), 0);
    auto Opening = std::async(std::launch::async, [&] {
        errno = 0;
        const bool Opened = TFileStream::OpenRead(Fifo.string()) != nullptr;
        return std::make_pair(Opened, errno);
    });
    if (Opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // Let the open return by giving it a writer, then fail.
        const int Writer = ::open(Fifo.c_str(), O_WRONLY);
        Opening.wait();
        ::close(Writer);
        FAIL() << "OpenRead waited for a writer";
    }
    const auto [Opened, Error] = Opening.get();
    EXPECT_FALSE(Opened);
    EXPECT_EQ(Error, ESPIPE);
#endif
}

} // namespace
