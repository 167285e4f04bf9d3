/*
 * Makes stored bytes and day-count time stamps printable, and converts stamps to and from file
 * times. IsUtf8 and DisplayText walk their input with the same decoder: the first stops at a bad
 * byte, the second escapes it and goes on. FileTimeFromTimeStamp asks FormatTimeStamp first, so
 * the range of dates is decided in one place. Its result comes from mktime and so depends on the
 * process's time zone.
 */
#include "Text.h"

#include <soundsystem/platform/LocalTime.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

// Length of the UTF-8 sequence at Pos and its code point; 0 when the bytes there are not one.
std::size_t Utf8Sequence(const std::string& Bytes, std::size_t Pos, char32_t& CodePoint) {
    const auto at = [&](std::size_t i) { return static_cast<unsigned char>(Bytes[i]); };
    const unsigned char lead = at(Pos);
    std::size_t length;
    // The smallest code point that needs this length: C0 AF decodes to 0x2F, below 0x80, and is
    // refused as overlong.
    char32_t min;
    if (lead < 0x80) {
        CodePoint = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        length = 2, min = 0x80, CodePoint = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        length = 3, min = 0x800, CodePoint = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
        length = 4, min = 0x10000, CodePoint = lead & 0x07;
    } else {
        return 0;
    }
    if (Pos + length > Bytes.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((at(Pos + i) & 0xC0) != 0x80)
            return 0;
        CodePoint = (CodePoint << 6) | (at(Pos + i) & 0x3F);
    }
    if (CodePoint < min || CodePoint > 0x10FFFF || (CodePoint >= 0xD800 && CodePoint <= 0xDFFF))
        return 0;
    return length;
}

} // namespace

bool IsUtf8(const std::string& Bytes) {
    char32_t cp;
    for (std::size_t pos = 0; pos < Bytes.size();) {
        const std::size_t n = Utf8Sequence(Bytes, pos, cp);
        if (n == 0)
            return false;
        pos += n;
    }
    return true;
}

std::string DisplayText(const std::string& Bytes) {
    std::string out;
    out.reserve(Bytes.size());
    char32_t cp;
    for (std::size_t pos = 0; pos < Bytes.size();) {
        // cp may be unset when n is 0, so the test below must look at n first.
        const std::size_t n = Utf8Sequence(Bytes, pos, cp);
        // C0 and C1 controls and DEL would act on a terminal instead of showing.
        if (n == 0 || cp < 0x20 || (cp >= 0x7F && cp < 0xA0)) {
            // A bad sequence gives up one byte only, and decoding resumes at the next: a cut-short
            // E2 82 fails twice and shows as \xE2\x82. A control is escaped whole.
            const std::size_t count = n == 0 ? 1 : n;
            for (std::size_t i = 0; i < count; ++i) {
                char hex[5];
                std::snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(Bytes[pos + i]));
                out += hex;
            }
            pos += count;
        } else {
            out.append(Bytes, pos, n);
            pos += n;
        }
    }
    return out;
}

std::string FormatTimeStamp(double TimeStamp) {
    using namespace std::chrono;
    // Day 1 is 0001-01-01 (-693593), day 2958465 is 9999-12-31.
    if (!std::isfinite(TimeStamp) || TimeStamp <= -693594.0 || TimeStamp >= 2958466.0)
        return {};
    // The whole part counts days and the fraction, taken without its sign, is the time of day, so
    // -1.25 is 1899-12-29 06:00.
    double day = std::trunc(TimeStamp);
    long long seconds = std::llround(std::fabs(TimeStamp - day) * 86400.0);
    // Rounding can reach a full day: 2.0 - 1e-9 truncates to day 1 and rounds to 86400 seconds,
    // which becomes day 2 at 00:00:00.
    if (seconds >= 86400) {
        seconds -= 86400;
        day += 1;
    }
    const sys_days date = sys_days(1899y / December / 30) + days(static_cast<long long>(day));
    // The year is checked again because the carry can push a stamp just under 2958466 into year
    // 10000.
    const year_month_day ymd(date);
    if (!ymd.ok() || ymd.year() < year(1) || ymd.year() > year(9999))
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u %02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), seconds / 3600,
                  seconds / 60 % 60, seconds % 60);
    return text;
}

double TimeStampFromFileTime(const timespec& ModifiedAt) {
    long offset = 0;
    platform::LocalTimeOffset(ModifiedAt.tv_sec, offset);
    const double seconds = static_cast<double>(ModifiedAt.tv_sec + offset) + ModifiedAt.tv_nsec / 1e9;
    // 1970-01-01 is day 25569.
    return 25569.0 + seconds / 86400.0;
}

// ModifiedAt is written only after the conversion has succeeded; on false it keeps its old value.
bool FileTimeFromTimeStamp(double TimeStamp, timespec& ModifiedAt) {
    using namespace std::chrono;
    if (FormatTimeStamp(TimeStamp).empty())
        return false;
    // The same reading as FormatTimeStamp: whole days, and the fraction without its sign as the
    // time of day.
    double day = std::trunc(TimeStamp);
    // A double near day 45000 steps by about 0.6 microseconds, so a finer unit would recover no
    // more of the file time.
    long long micros = std::llround(std::fabs(TimeStamp - day) * 86400e6);
    if (micros >= 86400LL * 1000000) {
        micros -= 86400LL * 1000000;
        day += 1;
    }
    const year_month_day ymd(sys_days(1899y / December / 30) + days(static_cast<long long>(day)));
    const long long seconds = micros / 1000000;
    std::tm local{};
    local.tm_year = static_cast<int>(ymd.year()) - 1900;
    local.tm_mon = static_cast<int>(static_cast<unsigned>(ymd.month())) - 1;
    local.tm_mday = static_cast<int>(static_cast<unsigned>(ymd.day()));
    local.tm_hour = static_cast<int>(seconds / 3600);
    local.tm_min = static_cast<int>(seconds / 60 % 60);
    local.tm_sec = static_cast<int>(seconds % 60);
    // Lets mktime decide whether summer time applies on that date; a fixed 0 would shift summer
    // stamps in a zone that has it.
    local.tm_isdst = -1;
    // A value left by an earlier call would make a real -1 look like a failure.
    errno = 0;
    const std::time_t t = std::mktime(&local);
    // -1 is also 1969-12-31 23:59:59 UTC, a real time; errno tells them apart.
    if (t == static_cast<std::time_t>(-1) && errno != 0)
        return false;
    ModifiedAt.tv_sec = t;
    ModifiedAt.tv_nsec = static_cast<long>(micros % 1000000) * 1000;
    return true;
}
