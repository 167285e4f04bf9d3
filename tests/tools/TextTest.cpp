// How the programs show stored time stamps and keys.
#include "Text.h"

#include "tests/common/Portable.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(FormatTimeStamp, DaysSince18991230) {
    const struct {
        double Stamp;
        const char* Text;
    } cases[] = {
        {0.0, "1899-12-30 00:00:00"},
        {1.5, "1899-12-31 12:00:00"},
        {25569.0, "1970-01-01 00:00:00"},
        {45000.75, "2023-03-15 18:00:00"},
        {-1.25, "1899-12-29 06:00:00"},      // whole part the day, fraction the time of day without its sign
        {2.0 - 1e-9, "1900-01-01 00:00:00"}, // a time that rounds up to midnight moves to the next day
        {-693593.0, "0001-01-01 00:00:00"},
        {2958465.5, "9999-12-31 12:00:00"},
        {2958466.0, ""},
        {-693594.0, ""},
        {std::numeric_limits<double>::quiet_NaN(), ""},
        {std::numeric_limits<double>::infinity(), ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatTimeStamp(c.Stamp), c.Text) << c.Stamp;
}

TEST(FormatTimeStamp, FileTimesRoundTrip) {
    SetEnvironment("TZ", "UTC");
    tzset();
    const timespec t{1700000000, 700000000}; // 22:13:20.7 shows as the nearest second
    EXPECT_EQ(FormatTimeStamp(TimeStampFromFileTime(t)), "2023-11-14 22:13:21");
    SetEnvironment("TZ", "UTC-2"); // two hours east: the stamp is the local wall-clock time
    tzset();
    EXPECT_EQ(FormatTimeStamp(TimeStampFromFileTime(t)), "2023-11-15 00:13:21");
}

TEST(FileTimeFromTimeStamp, InvertsTheStoredStamp) {
    const struct {
        const char* Zone;
        timespec Time;
    } cases[] = {
        {"UTC", {1700000000, 250000000}},
        {"UTC-2", {1700000000, 0}},   // the stamp holds wall-clock time: two hours east
        {"UTC+5", {86399, 999999000}}, // just before midnight, to the microsecond
        {"UTC", {-86400 * 365, 0}},    // before 1970
        {"Europe/Berlin", {1711846800, 0}}, // an hour after the change to summer time
    };
    for (const auto& c : cases) {
#if defined(_WIN32)
        // The C runtime of Windows knows zones only as offsets ("UTC-2"), and its mktime no time
        // before 1970: those rows are Linux's alone.
        if (std::string(c.Zone).find('/') != std::string::npos || c.Time.tv_sec < 0)
            continue;
#endif
        SetEnvironment("TZ", c.Zone);
        tzset();
        timespec back{};
        ASSERT_TRUE(FileTimeFromTimeStamp(TimeStampFromFileTime(c.Time), back)) << c.Zone;
        EXPECT_EQ(back.tv_sec, c.Time.tv_sec) << c.Zone;
        EXPECT_NEAR(static_cast<double>(back.tv_nsec), static_cast<double>(c.Time.tv_nsec), 2000.0) << c.Zone;
    }
    SetEnvironment("TZ", "UTC");
    tzset();
    timespec t{};
    ASSERT_TRUE(FileTimeFromTimeStamp(25569.5, t));
    EXPECT_EQ(t.tv_sec, 43200);
    for (double noDate : {2958466.0, std::numeric_limits<double>::quiet_NaN()})
        EXPECT_FALSE(FileTimeFromTimeStamp(noDate, t)) << noDate;
}

TEST(DisplayText, ControlsAndForeignBytesAreEscaped) {
    const struct {
        std::string Bytes, Shown;
        bool Utf8;
    } cases[] = {
        {"plain/key.wav", "plain/key.wav", true},
        {"caf\xc3\xa9", "caf\xc3\xa9", true},                 // UTF-8 stays
        {"\x1b[2J\n\t\x7f", "\\x1B[2J\\x0A\\x09\\x7F", true}, // C0 controls and DEL
        {"\xc2\x9b"
         "1m",
         "\\xC2\\x9B1m", true},                     // a C1 control written as UTF-8
        {"latin1 \xe9!", "latin1 \\xE9!", false},   // not UTF-8
        {"\xed\xa0\x80", "\\xED\\xA0\\x80", false}, // an encoded surrogate
        {"\xc0\xaf", "\\xC0\\xAF", false},          // an overlong '/'
        {"\xe2\x82", "\\xE2\\x82", false},          // cut short
        {std::string("a\0b", 3), "a\\x00b", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(DisplayText(c.Bytes), c.Shown) << c.Shown;
        EXPECT_EQ(IsUtf8(c.Bytes), c.Utf8) << c.Shown;
    }
}

} // namespace
