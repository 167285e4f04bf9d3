#pragma once
// Where the running program is.

#include <soundsystem/SoundSystemVersion.h>

#include <string>

namespace platform {

// The folder that holds the running program's file (UTF-8, no separator at the end); empty when
// the system cannot say.
std::string ProgramFolder();

} // namespace platform
