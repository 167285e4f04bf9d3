#pragma once
// The program's command line in UTF-8, on every system.

#include <soundsystem/SoundSystemVersion.h>

#include <string>
#include <vector>

namespace platform {

// The arguments main was given, in UTF-8: on POSIX argv as it stands; on Windows the wide command
// line of the process (argv there is in the ANSI code page, which cannot hold every file name).
// Kept alive for as long as Values() is used.
class TArguments {
public:
    TArguments(int Count, char** Values);
    int Count() const { return static_cast<int>(FPointers.size()) - 1; }
    // argv-style: Count() entries and a final nullptr.
    char** Values() { return FPointers.data(); }

private:
    std::vector<std::string> FTexts;
    std::vector<char*> FPointers;
};

} // namespace platform
