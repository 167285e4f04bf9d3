#include <soundsystem/platform/LocalTime.h>

namespace platform {

// The C runtime's broken-down time has no offset field: the local time read back as if it were UTC
// is ahead of Time by the offset.
bool LocalTimeOffset(std::time_t Time, long& Offset) {
    std::tm local{};
    if (localtime_s(&local, &Time) != 0)
        return false;
    const std::time_t asUtc = _mkgmtime(&local);
    if (asUtc == -1)
        return false;
    Offset = static_cast<long>(asUtc - Time);
    return true;
}

} // namespace platform
