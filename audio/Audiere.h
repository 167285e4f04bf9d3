#pragma once
// The binding to the audio library, loaded at run time rather than linked.
//
// LoadAudioLibrary loads "libaudiere.so" ("audiere.dll" on Windows) by its bare name, so the
// platform's usual search applies (a program's RUNPATH $ORIGIN first; on Windows the program's own
// folder), and looks up all sixteen entry points into the slots below, each named after its
// function (on 32-bit Windows under its stdcall decoration, "_AdrOpenSound@12"). It is true only when the library loaded and every name resolved.
// A library that lacks a name stays loaded (the slot of that name holds nullptr) until
// UnloadAudioLibrary frees it. One handle is shared by the whole process: each load takes a hold
// on the library, the first unload frees one hold and clears the handle, and later unloads free
// nothing. The slots keep their values across an unload; call no entry point then.
//
// The binding is used from one thread (the one that creates and destroys the sound system).

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/audio/AudiereApi.h>

#include <string>

namespace audiere {

// The loaded library (the loader's handle), or nullptr.
extern void* AudioLibraryHandle;

// One slot per entry point, named after it: extern TAdrGetVersion AdrGetVersion; and so on.
#define ADR_DECLARE_SLOT(Name, Type) extern Type Name;
ADR_ENTRY_POINTS(ADR_DECLARE_SLOT)
#undef ADR_DECLARE_SLOT

// The library's file name, as handed to the loader.
#if defined(_WIN32)
inline constexpr const char* AudioLibraryName = "audiere.dll";
#else
inline constexpr const char* AudioLibraryName = "libaudiere.so";
#endif

bool LoadAudioLibrary();
// The same, for a library file of another name or path (tests load variants of the library).
bool LoadAudioLibraryFrom(const std::string& FileName);
void UnloadAudioLibrary();

// Why the last load was not complete, as a line for the user: the loader's reason when
// the library did not load, or the file that loaded and the entry points it lacks. Empty after a
// complete load.
const std::string& AudioLibraryFailure();

// True while the library is loaded and complete: the handle is set and the last load was true.
// Entry points may be called only then.
bool AudioLibraryComplete();

} // namespace audiere
