#pragma once
// Shell patterns, matched alike on every platform.

#include <soundsystem/SoundSystemVersion.h>

#include <string>

namespace platform {

// True when Text matches Pattern: '*' any run of characters ('/' included), '?' any one, "[...]"
// one of a set (ranges, '!' or '^' to negate); ASCII letters match regardless of case; '\' is an
// ordinary character.
bool MatchPattern(const std::string& Pattern, const std::string& Text);

} // namespace platform
