#include "audio/Audiere.h"

#include <dlfcn.h>
#include <link.h>

namespace audiere {

void* AudioLibraryHandle = nullptr;

#define ADR_DEFINE_SLOT(Name, Type) Type Name = nullptr;
ADR_ENTRY_POINTS(ADR_DEFINE_SLOT)
#undef ADR_DEFINE_SLOT

namespace {

bool LastLoadComplete = false;
std::string LastFailure;
std::string MissingNames; // of the load under way, comma-separated

// Opens the library by the loader's usual search, which starts with the RUNPATH of the object that
// calls dlopen. Under AddressSanitizer and ThreadSanitizer the runtime interposes dlopen and calls
// the real one itself, so the search would use the runtime's RUNPATH and lose the program's
// $ORIGIN; there the library is opened through dlmopen into the same (base) namespace, which the
// runtimes leave alone, so that the caller is this program again.
void* OpenLibrary(const std::string& FileName) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return dlmopen(LM_ID_BASE, FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
#else
    return dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
}

// Stores a looked-up address in a slot of any entry-point type.
template <class TSlot> bool Resolve(void* Library, const char* Name, TSlot& Slot) {
    Slot = reinterpret_cast<TSlot>(dlsym(Library, Name));
    if (!Slot)
        MissingNames += (MissingNames.empty() ? "" : ", ") + std::string(Name);
    return Slot != nullptr;
}

// The file the loader found for a handle, which for a bare name is where its search ended.
std::string LoadedFrom(void* Library, const std::string& FileName) {
    link_map* Map = nullptr;
    if (dlinfo(Library, RTLD_DI_LINKMAP, &Map) == 0 && Map && Map->l_name && *Map->l_name)
        return Map->l_name;
    return FileName;
}

} // namespace

bool LoadAudioLibrary() {
    return LoadAudioLibraryFrom(AudioLibraryName);
}

bool LoadAudioLibraryFrom(const std::string& FileName) {
    LastLoadComplete = false;
    MissingNames.clear();
    void* Library = OpenLibrary(FileName);
    if (!Library) {
        const char* Reason = dlerror();
        LastFailure = Reason ? Reason : FileName + ": not loaded";
        return false;
    }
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
    dlclose(AudioLibraryHandle);
    AudioLibraryHandle = nullptr;
}

const std::string& AudioLibraryFailure() {
    return LastFailure;
}

bool AudioLibraryComplete() {
    return AudioLibraryHandle != nullptr && LastLoadComplete;
}

} // namespace audiere
