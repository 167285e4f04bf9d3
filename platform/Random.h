#pragma once
// Random bytes from the system's generator, fit for keys and initialisation vectors.

#include <soundsystem/SoundSystemVersion.h>

#include <cstddef>

namespace platform {

// Fills Size bytes; false when the generator fails.
bool RandomBytes(void* Buffer, std::size_t Size);

} // namespace platform
