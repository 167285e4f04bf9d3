#include <soundsystem/platform/DynamicLibrary.h>

#include <dlfcn.h>
#include <link.h>

namespace platform {

// Opened by the loader's usual search, which starts with the RUNPATH of the object that calls
// dlopen (this library is linked statically into each program, so that is the program). Under
// AddressSanitizer and ThreadSanitizer the runtime interposes dlopen and calls the real one
// itself, so the search would use the runtime's RUNPATH and lose the program's $ORIGIN; there the
// library is opened through dlmopen into the same (base) namespace, which the runtimes leave
// alone, so that the caller is this program again.
void* OpenLibrary(const std::string& FileName, std::string& Failure) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    void* Library = ::dlmopen(LM_ID_BASE, FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
#else
    void* Library = ::dlopen(FileName.c_str(), RTLD_NOW | RTLD_LOCAL);
#endif
    if (!Library) {
        const char* Reason = ::dlerror();
        Failure = Reason ? Reason : FileName + ": not loaded";
    }
    return Library;
}

void* HoldLoadedLibrary(const std::string& FileName) {
    return ::dlopen(FileName.c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void* LibrarySymbol(void* Library, const char* Name) {
    return ::dlsym(Library, Name);
}

void CloseLibrary(void* Library) {
    ::dlclose(Library);
}

std::string LibraryFile(void* Library) {
    link_map* Map = nullptr;
    if (::dlinfo(Library, RTLD_DI_LINKMAP, &Map) == 0 && Map && Map->l_name && *Map->l_name)
        return Map->l_name;
    return {};
}

} // namespace platform
