#pragma once
// The syntax of the system's path names: which characters separate components, and which start
// names at a root. Both syntaxes are at hand on every platform, so that what one makes of a path
// written for the other can be tested anywhere; callers use the native one.

#include <soundsystem/SoundSystemVersion.h>

#include <cstddef>
#include <string>

namespace platform {

enum class TPathSyntax {
    Posix,   // '/' separates; a root is a run of '/'
    Windows, // '/' and '\' separate; a root is also a drive ("C:", "C:\"), "\\server\share\" or "\\?\"
};

#if defined(_WIN32)
inline constexpr TPathSyntax NativePathSyntax = TPathSyntax::Windows;
#else
inline constexpr TPathSyntax NativePathSyntax = TPathSyntax::Posix;
#endif

bool IsPathSeparator(char C, TPathSyntax Syntax = NativePathSyntax);
// The length of the root at the start of Path, with the separators that follow it; 0 for a path
// relative to the current folder. "C:x" counts "C:" as its root: it is relative to drive C's own
// current folder, never to the caller's.
std::size_t PathRootLength(const std::string& Path, TPathSyntax Syntax = NativePathSyntax);

} // namespace platform
