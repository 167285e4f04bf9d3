#pragma once
// Libraries loaded at run time.

#include <soundsystem/SoundSystemVersion.h>

#include <string>

namespace platform {

// Loads a library by the system's usual search for a bare name (the program's RUNPATH $ORIGIN, or
// on Windows the program's folder, comes first), all of its symbols bound now. nullptr on a
// failure, Failure then holding the loader's reason.
void* OpenLibrary(const std::string& FileName, std::string& Failure);
// A library that is loaded already, one more reference on it; nullptr when it is not loaded.
void* HoldLoadedLibrary(const std::string& FileName);
// The address of an exported name, or nullptr.
void* LibrarySymbol(void* Library, const char* Name);
void CloseLibrary(void* Library);
// The file the loader took for a library; empty when it cannot say.
std::string LibraryFile(void* Library);

} // namespace platform
