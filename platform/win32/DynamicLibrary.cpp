/*
 * Loads libraries at run time and looks up their symbols, passing each module handle around as a
 * plain void pointer. Names go in as UTF-8 and are widened for Windows.
 */
#include <soundsystem/platform/DynamicLibrary.h>

#include <soundsystem/platform/win32/Win32.h>

namespace platform {

using namespace win32;

// LoadLibrary by the bare name: the program's own folder comes first in Windows' search. A missing
// library is the caller's answer, never a message box of the system's.
void* OpenLibrary(const std::string& FileName, std::string& Failure) {
    std::wstring Wide;
    if (!Widen(FileName, Wide)) {
        Failure = FileName + ": not a UTF-8 name";
        return nullptr;
    }
    DWORD OldMode = 0;
    const bool ModeSet = ::SetThreadErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX, &OldMode) != 0;
    HMODULE Library = ::LoadLibraryW(Wide.c_str());
    // Read before the error mode is put back, as that call could overwrite it.
    const DWORD Error = ::GetLastError();
    if (ModeSet)
        ::SetThreadErrorMode(OldMode, nullptr);
    if (!Library)
        Failure = FileName + ": " + ErrorText(Error);
    return reinterpret_cast<void*>(Library);
}

void* HoldLoadedLibrary(const std::string& FileName) {
    std::wstring Wide;
    HMODULE Library = nullptr;
    // Flag 0 adds a reference to a library already loaded, without loading one, so each success
    // needs its own CloseLibrary.
    if (!Widen(FileName, Wide) || !::GetModuleHandleExW(0, Wide.c_str(), &Library))
        return nullptr;
    return reinterpret_cast<void*>(Library);
}

void* LibrarySymbol(void* Library, const char* Name) {
    return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(Library), Name));
}

void CloseLibrary(void* Library) {
    ::FreeLibrary(static_cast<HMODULE>(Library));
}

std::string LibraryFile(void* Library) {
    std::wstring Path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD Length = ::GetModuleFileNameW(static_cast<HMODULE>(Library), Path.data(), DWORD(Path.size()));
        if (Length == 0)
            return {};
        // A path that does not fit is cut and the full buffer size returned, so only a smaller
        // length is complete; the buffer grows from 260 to 520 and on.
        if (Length < Path.size())
            return Narrow(Path.c_str(), int(Length));
        Path.resize(Path.size() * 2);
    }
}

} // namespace platform
