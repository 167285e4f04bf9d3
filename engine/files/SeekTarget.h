#pragma once
// Where a File's seek lands, shared by the memory and the disk file.

#include <soundsystem/audio/AudiereApi.h>

#include <cstdint>

namespace adr {

// The position a seek by offset from mode reaches in a file of size bytes now at current, or -1
// when it lies outside 0 to size or the mode is unknown. Computed in 64 bits, so no offset
// overflows.
inline std::int64_t seekTarget(std::int32_t offset, audiere::SeekMode mode, std::int32_t current,
                               std::int32_t size) {
    std::int64_t base;
    switch (mode) {
    case audiere::FROM_BEGIN:
        base = 0;
        break;
    case audiere::FROM_CURRENT:
        base = current;
        break;
    case audiere::FROM_END:
        base = size;
        break;
    default:
        return -1;
    }
    const std::int64_t target = base + offset;
    return target < 0 || target > size ? -1 : target;
}

} // namespace adr
