// The memory file and the disk file: reads, seeks inside and outside their bounds.
#include "Decoders.h"
#include "RefImpl.h"
#include "TestAudio.h"

#include <gtest/gtest.h>
#include <numeric>

using namespace audiere;
using adr::RefPtr;

namespace {

// One row of the seek table. SeeksWithinBoundsOnly compares accepted with what seek returns and
// after with what tell gives next. From position 4, {3, FROM_CURRENT} lands on 7, while {-5,
// FROM_CURRENT} would land on -1 and so leaves 4. Position 10, just past the last byte, is still a
// valid place to be.
struct SeekCase {
    std::int32_t position;
    SeekMode mode;
    bool accepted;
    std::int32_t after; // the position afterwards (unchanged when refused)
};

// Every case starts at position 4 of a 10-byte file.
const SeekCase kSeekCases[] = {
    {0, FROM_BEGIN, true, 0},
    {10, FROM_BEGIN, true, 10},
    {11, FROM_BEGIN, false, 4},
    {-1, FROM_BEGIN, false, 4},
    {3, FROM_CURRENT, true, 7},
    {-4, FROM_CURRENT, true, 0},
    {-5, FROM_CURRENT, false, 4},
    {7, FROM_CURRENT, false, 4},
    {0, FROM_END, true, 10},
    {-10, FROM_END, true, 0},
    {-11, FROM_END, false, 4},
    {1, FROM_END, false, 4},
    {0x7fffffff, FROM_CURRENT, false, 4},
    {std::int32_t(0x80000000), FROM_CURRENT, false, 4},
    {0, SeekMode(7), false, 4},
};

// Each TEST_P below runs once for either kind, so both have to give the same results for the same
// calls.
class FileKinds : public ::testing::TestWithParam<bool> { // true: disk, false: memory
protected:
    void SetUp() override {
        m_bytes.resize(10);
        // The byte at offset n holds n + 1, so a value read back tells where it came from and
        // differs from the zeroed read buffer.
        std::iota(m_bytes.begin(), m_bytes.end(), std::uint8_t(1));
        if (GetParam()) {
            dectest::writeBytes(m_dir / "ten.bin", m_bytes);
            m_file = adr::openDiskFile((m_dir / "ten.bin").string().c_str());
        } else {
            // The memory file reads m_bytes in place, so the vector must not be resized while
            // m_file is in use.
            m_file = adr::createMemoryFile(m_bytes.data(), std::int32_t(m_bytes.size()));
        }
        ASSERT_TRUE(m_file);
    }
    // Members are destroyed in reverse order: the file goes first, then the bytes it may read
    // from, then the directory object.
    dectest::TempDir m_dir;
    dectest::Bytes m_bytes;
    RefPtr<File> m_file;
};

TEST_P(FileKinds, SeeksWithinBoundsOnly) {
    for (const SeekCase& c : kSeekCases) {
        // Back to 4 for every row, so that no row depends on where the one before it ended.
        ASSERT_TRUE(m_file->seek(4, FROM_BEGIN));
        EXPECT_EQ(m_file->seek(c.position, c.mode), c.accepted) << c.position << " mode " << c.mode;
        EXPECT_EQ(m_file->tell(), c.after) << c.position << " mode " << c.mode;
    }
}

TEST_P(FileKinds, ReadsUpToTheEnd) {
    std::uint8_t buffer[16] = {};
    EXPECT_EQ(m_file->read(buffer, 3), 3);
    EXPECT_EQ(buffer[0], 1);
    EXPECT_EQ(buffer[2], 3);
    // Only 10 - 3 = 7 bytes are left, so the read comes back short. It fills the buffer from its
    // start again, which puts the last byte of the file, 10, at index 6.
    EXPECT_EQ(m_file->read(buffer, 16), 7);
    EXPECT_EQ(buffer[6], 10);
    EXPECT_EQ(m_file->tell(), 10);
    EXPECT_EQ(m_file->read(buffer, 16), 0);
    EXPECT_EQ(m_file->read(buffer, -1), 0);
    EXPECT_EQ(m_file->read(nullptr, 4), 0);
}

INSTANTIATE_TEST_SUITE_P(Files, FileKinds, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Disk" : "Memory"; });

TEST(MemoryFile, ReadsTheCallersBytesWithoutCopying) {
    std::uint8_t bytes[4] = {1, 2, 3, 4};
    RefPtr<File> file = adr::createMemoryFile(bytes, 4);
    ASSERT_TRUE(file);
    bytes[1] = 42; // changed after creation: a copy would not see it
    std::uint8_t out[4] = {};
    EXPECT_EQ(file->read(out, 4), 4);
    EXPECT_EQ(out[1], 42);
}

TEST(MemoryFile, RefusesBadArguments) {
    std::uint8_t byte = 0;
    EXPECT_EQ(adr::createMemoryFile(&byte, -1), nullptr);
    EXPECT_EQ(adr::createMemoryFile(nullptr, 1), nullptr);
    // A null pointer is refused only together with a size above zero; with size 0 it gives a valid
    // file that is at its end from the start.
    RefPtr<File> empty = adr::createMemoryFile(nullptr, 0);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->read(&byte, 1), 0);
}

TEST(DiskFile, RefusesWhatIsNotARegularFile) {
    dectest::TempDir dir;
    EXPECT_EQ(adr::openDiskFile((dir / "missing.wav").string().c_str()), nullptr);
    EXPECT_EQ(adr::openDiskFile(std::filesystem::temp_directory_path().string().c_str()), nullptr); // a folder
    EXPECT_EQ(adr::openDiskFile(""), nullptr);
    EXPECT_EQ(adr::openDiskFile(nullptr), nullptr);
}

} // namespace
