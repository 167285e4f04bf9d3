#include <soundsystem/archive/StreamEx.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

namespace {

// Clearing first lets one stream serve several cases. The position goes back to 0 so that the
// reader starts at the first byte.
void Fill(TMemoryStream& S, const std::vector<std::uint8_t>& Bytes) {
    S.Clear();
    S.Write(Bytes.data(), static_cast<std::int32_t>(Bytes.size()));
    S.SetPosition(0);
}

} // namespace

TEST(StreamEx, ReadersTakeLittleEndianValuesAndAdvance) {
    double One = 1.5;
    std::vector<std::uint8_t> DoubleBytes(8);
    std::memcpy(DoubleBytes.data(), &One, 8);
    struct {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        // A double holds every 32-bit integer exactly, so one signature fits all the readers and
        // -1 stays distinct from 4294967295.
        std::function<double(TStream&)> Read;
        double Want;
        std::int64_t Width;
    } Rows[] = {
        {"Int32 of FF FF FF FF",
         {0xFF, 0xFF, 0xFF, 0xFF},
         [](TStream& S) { return StreamReadInt32(S); },
         -1,
         4},
        {"UInt32 of FF FF FF FF",
         {0xFF, 0xFF, 0xFF, 0xFF},
         [](TStream& S) { return StreamReadUInt32(S); },
         4294967295.0,
         4},
        {"UInt32 order",
         {0x78, 0x56, 0x34, 0x12},
         [](TStream& S) { return StreamReadUInt32(S); },
         0x12345678,
         4},
        {"Word", {0x34, 0x12, 0x99}, [](TStream& S) { return StreamReadWord(S); }, 0x1234, 2},
        {"Byte", {0xFE, 0x00}, [](TStream& S) { return StreamReadByte(S); }, 0xFE, 1},
        {"Double", DoubleBytes, [](TStream& S) { return StreamReadDouble(S); }, 1.5, 8},
    };
    for (const auto& R : Rows) {
        TMemoryStream S;
        Fill(S, R.Bytes);
        EXPECT_EQ(R.Read(S), R.Want) << R.Name;
        // The Word and Byte rows carry one spare byte, which shows that reading stops at the
        // width.
        EXPECT_EQ(S.Position(), R.Width) << R.Name;
        // One byte fewer than the width fails.
        Fill(S, std::vector<std::uint8_t>(R.Bytes.begin(), R.Bytes.begin() + R.Width - 1));
        EXPECT_THROW(R.Read(S), EStreamReadError) << R.Name;
    }
}

TEST(StreamEx, StringLengthRules) {
    struct {
        const char* Name;
        std::vector<std::uint8_t> Bytes;
        // Built with an explicit length where the text contains a zero byte, which would otherwise
        // end it after "a".
        std::string Want;
        std::int64_t Consumed;
    } Rows[] = {
        {"bytes as they stand", {4, 0, 0, 0, 'a', 0, 'B', 0xE9, 'z'}, std::string("a\0B\xE9", 4), 8},
        {"length 0 reads nothing more", {0, 0, 0, 0, 'x'}, "", 4},
        {"length -1 reads nothing more", {0xFF, 0xFF, 0xFF, 0xFF, 'x'}, "", 4},
    };
    for (const auto& R : Rows) {
        TMemoryStream S;
        Fill(S, R.Bytes);
        EXPECT_EQ(StreamReadString(S), R.Want) << R.Name;
        EXPECT_EQ(S.Position(), R.Consumed) << R.Name;
    }
    TMemoryStream S;
    Fill(S, {0xF0, 0xFF, 0xFF, 0x7F, 'x', 'y'}); // a length far beyond the data: refused, nothing allocated
    EXPECT_THROW(StreamReadString(S), EStreamReadError);
    // Length 3 with two bytes left must throw, not return a shortened "xy".
    Fill(S, {3, 0, 0, 0, 'x', 'y'});
    EXPECT_THROW(StreamReadString(S), EStreamReadError);
}
