/*
 * Finds the running executable's folder through /proc; the result is empty when that link is
 * unreadable.
 */
#include <soundsystem/platform/ProgramFolder.h>

#include <filesystem>

namespace platform {

std::string ProgramFolder() {
    std::error_code Error;
    const auto Path = std::filesystem::read_symlink("/proc/self/exe", Error);
    return Error ? std::string() : Path.parent_path().string();
}

} // namespace platform
