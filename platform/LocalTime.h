#pragma once
// The local time zone.

#include <soundsystem/SoundSystemVersion.h>

#include <ctime>

namespace platform {

// How many seconds local time is ahead of UTC at Time (negative west of Greenwich), summer time
// included; false (Offset unchanged) when the system cannot say.
bool LocalTimeOffset(std::time_t Time, long& Offset);

} // namespace platform
