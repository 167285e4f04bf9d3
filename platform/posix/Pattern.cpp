/*
 * Matches the whole text against a shell wildcard pattern, ignoring case; backslashes are ordinary
 * characters.
 */
#include "platform/Pattern.h"

#include <fnmatch.h>

namespace platform {

bool MatchPattern(const std::string& Pattern, const std::string& Text) {
    return ::fnmatch(Pattern.c_str(), Text.c_str(), FNM_CASEFOLD | FNM_NOESCAPE) == 0;
}

} // namespace platform
