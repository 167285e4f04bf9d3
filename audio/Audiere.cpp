#include "Audiere.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace audiere {

void* AudioLibraryHandle = nullptr;

TAdrGetVersion AdrGetVersion = nullptr;
TAdrGetSupportedFileFormats AdrGetSupportedFileFormats = nullptr;
TAdrGetSupportedAudioDevices AdrGetSupportedAudioDevices = nullptr;
TAdrGetSampleSize AdrGetSampleSize = nullptr;
TAdrOpenDevice AdrOpenDevice = nullptr;
TAdrOpenSampleSource AdrOpenSampleSource = nullptr;
TAdrOpenSampleSourceFromFile AdrOpenSampleSourceFromFile = nullptr;
TAdrCreateTone AdrCreateTone = nullptr;
TAdrCreateSquareWave AdrCreateSquareWave = nullptr;
TAdrCreateWhiteNoise AdrCreateWhiteNoise = nullptr;
TAdrCreatePinkNoise AdrCreatePinkNoise = nullptr;
TAdrOpenSound AdrOpenSound = nullptr;
TAdrCreateSampleBuffer AdrCreateSampleBuffer = nullptr;
TAdrCreateSampleBufferFromSource AdrCreateSampleBufferFromSource = nullptr;
TAdrOpenSoundEffect AdrOpenSoundEffect = nullptr;
TAdrCreateMemoryFile AdrCreateMemoryFile = nullptr;

namespace {

bool LastLoadComplete = false;

// Opens the library by the loader's usual search. Under AddressSanitizer and ThreadSanitizer the
// runtime interposes dlopen, and the loader then searches with the runtime's RUNPATH instead of the
// program's, so $ORIGIN is lost: there the program's own folder is tried after the usual search.
void* OpenLibrary(const std::string& FileName) {
    void* Library = dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    if (!Library && FileName.find('/') == std::string::npos) {
        char Program[PATH_MAX];
        const ssize_t Length = readlink("/proc/self/exe", Program, sizeof Program - 1);
        if (Length > 0) {
            std::string Folder(Program, static_cast<std::size_t>(Length));
            Folder.erase(Folder.rfind('/') + 1);
            Library = dlopen((Folder + FileName).c_str(), RTLD_NOW | RTLD_LOCAL);
        }
    }
#endif
    return Library;
}

// Stores a looked-up address in a slot of any entry-point type.
template <class TSlot> bool Resolve(void* Library, const char* Name, TSlot& Slot) {
    Slot = reinterpret_cast<TSlot>(dlsym(Library, Name));
    return Slot != nullptr;
}

} // namespace

bool LoadAudioLibrary() {
    return LoadAudioLibraryFrom(AudioLibraryName);
}

bool LoadAudioLibraryFrom(const std::string& FileName) {
    LastLoadComplete = false;
    void* Library = OpenLibrary(FileName);
    if (!Library)
        return false;
    AudioLibraryHandle = Library;
    // Every name is looked up, in this order, also after one is missing; a missing one leaves its
    // slot empty and the load false, and the library stays loaded until the unload.
    bool Complete = true;
    Complete &= Resolve(Library, "AdrGetVersion", AdrGetVersion);
    Complete &= Resolve(Library, "AdrGetSupportedFileFormats", AdrGetSupportedFileFormats);
    Complete &= Resolve(Library, "AdrGetSupportedAudioDevices", AdrGetSupportedAudioDevices);
    Complete &= Resolve(Library, "AdrGetSampleSize", AdrGetSampleSize);
    Complete &= Resolve(Library, "AdrOpenDevice", AdrOpenDevice);
    Complete &= Resolve(Library, "AdrOpenSampleSource", AdrOpenSampleSource);
    Complete &= Resolve(Library, "AdrOpenSampleSourceFromFile", AdrOpenSampleSourceFromFile);
    Complete &= Resolve(Library, "AdrCreateTone", AdrCreateTone);
    Complete &= Resolve(Library, "AdrCreateSquareWave", AdrCreateSquareWave);
    Complete &= Resolve(Library, "AdrCreateWhiteNoise", AdrCreateWhiteNoise);
    Complete &= Resolve(Library, "AdrCreatePinkNoise", AdrCreatePinkNoise);
    Complete &= Resolve(Library, "AdrOpenSound", AdrOpenSound);
    Complete &= Resolve(Library, "AdrCreateSampleBuffer", AdrCreateSampleBuffer);
    Complete &= Resolve(Library, "AdrCreateSampleBufferFromSource", AdrCreateSampleBufferFromSource);
    Complete &= Resolve(Library, "AdrOpenSoundEffect", AdrOpenSoundEffect);
    Complete &= Resolve(Library, "AdrCreateMemoryFile", AdrCreateMemoryFile);
    LastLoadComplete = Complete;
    return Complete;
}

void UnloadAudioLibrary() {
    if (!AudioLibraryHandle)
        return;
    dlclose(AudioLibraryHandle);
    AudioLibraryHandle = nullptr;
}

bool AudioLibraryComplete() {
    return AudioLibraryHandle != nullptr && LastLoadComplete;
}

} // namespace audiere
