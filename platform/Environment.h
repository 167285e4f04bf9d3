#pragma once
// The process's environment, in UTF-8 on every system.

#include <soundsystem/SoundSystemVersion.h>

#include <optional>
#include <string>

namespace platform {

// The value of the variable Name, or nullopt when it is not set. On Windows it is read wide and
// given in UTF-8 (the C runtime's getenv gives the ANSI code page, which cannot hold every name).
std::optional<std::string> EnvironmentValue(const char* Name);

} // namespace platform
