#include "audio/Audiere.h"

#include "platform/DynamicLibrary.h"

namespace audiere {

void* AudioLibraryHandle = nullptr;

#define ADR_DEFINE_SLOT(Name, Type) Type Name = nullptr;
ADR_ENTRY_POINTS(ADR_DEFINE_SLOT)
#undef ADR_DEFINE_SLOT

namespace {

bool LastLoadComplete = false;
std::string LastFailure;
std::string MissingNames; // of the load under way, comma-separated

// Stores a looked-up address in a slot of any entry-point type.
template <class TSlot> bool Resolve(void* Library, const char* Name, TSlot& Slot) {
    Slot = reinterpret_cast<TSlot>(platform::LibrarySymbol(Library, Name));
    if (!Slot)
        MissingNames += (MissingNames.empty() ? "" : ", ") + std::string(Name);
    return Slot != nullptr;
}

// The file the loader found for a handle, which for a bare name is where its search ended.
std::string LoadedFrom(void* Library, const std::string& FileName) {
    std::string File = platform::LibraryFile(Library);
    return File.empty() ? FileName : File;
}

} // namespace

bool LoadAudioLibrary() {
    return LoadAudioLibraryFrom(AudioLibraryName);
}

bool LoadAudioLibraryFrom(const std::string& FileName) {
    LastLoadComplete = false;
    MissingNames.clear();
    void* Library = platform::OpenLibrary(FileName, LastFailure);
    if (!Library)
        return false;
    AudioLibraryHandle = Library;
    // Every name is looked up, in this order, also after one is missing; a missing one leaves its
    // slot empty and the load false, and the library stays loaded until the unload.
    bool Complete = true;
#define ADR_RESOLVE_SLOT(Name, Type) Complete &= Resolve(Library, #Name, Name);
    ADR_ENTRY_POINTS(ADR_RESOLVE_SLOT)
#undef ADR_RESOLVE_SLOT
    LastLoadComplete = Complete;
    LastFailure =
        Complete ? std::string() : LoadedFrom(Library, FileName) + ": no entry point " + MissingNames;
    return Complete;
}

void UnloadAudioLibrary() {
    if (!AudioLibraryHandle)
        return;
    platform::CloseLibrary(AudioLibraryHandle);
    AudioLibraryHandle = nullptr;
}

const std::string& AudioLibraryFailure() {
    return LastFailure;
}

bool AudioLibraryComplete() {
    return AudioLibraryHandle != nullptr && LastLoadComplete;
}

} // namespace audiere
