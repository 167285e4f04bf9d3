/*
 * Looks up an environment variable, keeping an unset one (nullopt) apart from an empty one.
 */
#include <soundsystem/platform/Environment.h>

#include <cstdlib>

namespace platform {

std::optional<std::string> EnvironmentValue(const char* Name) {
    const char* Value = std::getenv(Name);
    return Value ? std::optional<std::string>(Value) : std::nullopt;
}

} // namespace platform
