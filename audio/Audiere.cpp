#include <soundsystem/audio/Audiere.h>

#include <soundsystem/platform/DynamicLibrary.h>

#include <cstddef>

namespace audiere {

void* AudioLibraryHandle = nullptr;

#define ADR_DEFINE_SLOT(Name, Type) Type Name = nullptr;
ADR_ENTRY_POINTS(ADR_DEFINE_SLOT)
#undef ADR_DEFINE_SLOT

namespace {

bool LastLoadComplete = false;
std::string LastFailure;
std::string MissingNames; // of the load under way, comma-separated

#if defined(_WIN32) && defined(__i386__)
// The bytes a stdcall function takes off the stack: each argument rounded up to 4.
template <class T> struct TArgumentBytes;
template <class R, class... A> struct TArgumentBytes<R(ADR_CALL*)(A...)> {
    static constexpr std::size_t Value = (std::size_t(0) + ... + ((sizeof(A) + 3) / 4 * 4));
};
static_assert(TArgumentBytes<TAdrCreateSampleBuffer>::Value == 20);
#endif

// The name an entry point is exported under: on 32-bit Windows decorated as stdcall is
// ("_AdrOpenSound@12"), elsewhere the plain name.
template <class TSlot> std::string ExportName(const char* Name) {
#if defined(_WIN32) && defined(__i386__)
    return "_" + std::string(Name) + "@" + std::to_string(TArgumentBytes<TSlot>::Value);
#else
    return Name;
#endif
}

// Stores a looked-up address in a slot of any entry-point type.
template <class TSlot> bool Resolve(void* Library, const char* Name, TSlot& Slot) {
    const std::string Exported = ExportName<TSlot>(Name);
    Slot = reinterpret_cast<TSlot>(platform::LibrarySymbol(Library, Exported.c_str()));
    if (!Slot)
        MissingNames += (MissingNames.empty() ? "" : ", ") + Exported;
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
