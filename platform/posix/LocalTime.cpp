/*
 * Finds how many seconds local time is ahead of UTC at the given moment, daylight saving included.
 */
#include <soundsystem/platform/LocalTime.h>

namespace platform {

bool LocalTimeOffset(std::time_t Time, long& Offset) {
    std::tm local{};
    if (!localtime_r(&Time, &local))
        return false;
    Offset = local.tm_gmtoff;
    return true;
}

} // namespace platform
