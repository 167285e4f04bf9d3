#pragma once
// How the command-line programs show keys, names and time stamps.

#include <ctime>
#include <string>

// A key as it may be printed on a terminal: valid UTF-8 passes, control characters and bytes that
// are not UTF-8 become \xNN, so a crafted key cannot move the cursor or rewrite the screen.
std::string DisplayText(const std::string& Bytes);

// True when the bytes are valid UTF-8.
bool IsUtf8(const std::string& Bytes);

// A stored time stamp (days since 1899-12-30; the fraction is the time of day) as
// "YYYY-MM-DD HH:MM:SS", or an empty text when it is no date (not finite, or outside years 1 to 9999).
std::string FormatTimeStamp(double TimeStamp);

// A file's modification time, local wall-clock time, as a stored time stamp.
double TimeStampFromFileTime(const timespec& ModifiedAt);

// The inverse of TimeStampFromFileTime: a stored time stamp taken as local wall-clock time, as a
// file time (to the microsecond). False when it is no date FormatTimeStamp would show, or the system
// cannot represent it.
bool FileTimeFromTimeStamp(double TimeStamp, timespec& ModifiedAt);
