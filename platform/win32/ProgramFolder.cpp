#include <soundsystem/platform/ProgramFolder.h>

#include <soundsystem/platform/DynamicLibrary.h>

namespace platform {

// The program's own module, as the loader names it.
std::string ProgramFolder() {
    const std::string Path = LibraryFile(nullptr);
    const auto Slash = Path.find_last_of("\\/");
    return Slash == std::string::npos ? std::string() : Path.substr(0, Slash);
}

} // namespace platform
