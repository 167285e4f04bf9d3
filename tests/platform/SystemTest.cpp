// The small units over the system: memory, random bytes, the semaphore, libraries and the
// program's folder.
#include <soundsystem/platform/DynamicLibrary.h>
#include <soundsystem/platform/Memory.h>
#include <soundsystem/platform/ProgramFolder.h>
#include <soundsystem/platform/Random.h>
#include <soundsystem/platform/Semaphore.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace platform;

// A block takes memory as it is written, and a discarded range gives back its whole pages, which
// read as zeros; a page only partly inside the range keeps its bytes.
TEST(Memory, DiscardedPagesReadAsZerosAndTheRestStays) {
    const std::size_t Page = PageSize();
    ASSERT_GE(Page, 4096u);
    const std::size_t Size = 8 * Page;
    auto* Block = static_cast<unsigned char*>(ReserveMemory(Size));
    ASSERT_NE(Block, nullptr);
    EXPECT_EQ(std::count(Block, Block + Size, 0), static_cast<std::ptrdiff_t>(Size));
    std::memset(Block, 7, Size);
    DiscardMemory(Block + 1, 3 * Page); // pages 1 and 2 lie wholly inside
    EXPECT_EQ(Block[Page - 1], 7);
    EXPECT_EQ(std::count(Block + Page, Block + 3 * Page, 0), static_cast<std::ptrdiff_t>(2 * Page));
    EXPECT_EQ(Block[3 * Page], 7);
    Block[Page] = 9; // the pages are usable again
    EXPECT_EQ(Block[Page], 9);
    PrefaultMemory(Block, Size); // may say no; must not change a byte
    EXPECT_EQ(Block[0], 7);
    EXPECT_EQ(Block[Page], 9);
    FreeMemory(Block, Size);
    EXPECT_GT(PhysicalMemorySize(), std::uint64_t(64) << 20);

    unsigned char Key[16];
    std::memset(Key, 0xA5, sizeof Key);
    WipeMemory(Key, sizeof Key);
    EXPECT_EQ(std::count(Key, Key + sizeof Key, 0), 16);
}

TEST(Random, TwoDrawsDiffer) {
    unsigned char First[32] = {}, Second[32] = {};
    ASSERT_TRUE(RandomBytes(First, sizeof First));
    ASSERT_TRUE(RandomBytes(Second, sizeof Second));
    EXPECT_NE(std::memcmp(First, Second, sizeof First), 0);
    EXPECT_TRUE(RandomBytes(First, 0));
}

TEST(Semaphore, AWaitEndsByAPostOrByItsTime) {
    using Clock = std::chrono::steady_clock;
    TSemaphore Semaphore;
    const auto Start = Clock::now();
    EXPECT_FALSE(Semaphore.WaitUntil(Start + std::chrono::milliseconds(30)));
    EXPECT_GE(Clock::now(), Start + std::chrono::milliseconds(30)); // never before its time
    Semaphore.Post();
    Semaphore.Post();
    EXPECT_TRUE(Semaphore.WaitUntil(Clock::now() - std::chrono::seconds(1))); // a count left is taken at once
    Semaphore.Wait();
    std::thread Poster([&] { Semaphore.Post(); });
    EXPECT_TRUE(Semaphore.WaitUntil(Clock::now() + std::chrono::minutes(5)));
    Poster.join();
}

TEST(DynamicLibrary, AMissingLibraryIsNamedInTheReason) {
    std::string Failure;
    EXPECT_EQ(OpenLibrary("ss-no-such-library-here", Failure), nullptr);
    EXPECT_NE(Failure.find("ss-no-such-library-here"), std::string::npos) << Failure;
    EXPECT_EQ(HoldLoadedLibrary("ss-no-such-library-here"), nullptr);
}

TEST(ProgramFolder, HoldsTheRunningProgram) {
    const std::string Folder = ProgramFolder();
    ASSERT_FALSE(Folder.empty());
    const std::filesystem::path Path(std::u8string(Folder.begin(), Folder.end()));
    EXPECT_TRUE(std::filesystem::exists(Path / "platform_tests") || std::filesystem::exists(Path / "platform_tests.exe"))
        << Folder;
}

} // namespace
