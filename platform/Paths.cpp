#include <soundsystem/platform/Paths.h>

namespace platform {

bool IsPathSeparator(char C, TPathSyntax Syntax) {
    return C == '/' || (Syntax == TPathSyntax::Windows && C == '\\');
}

std::size_t PathRootLength(const std::string& Path, TPathSyntax Syntax) {
    std::size_t At = 0;
    if (Syntax == TPathSyntax::Windows) {
        const auto Separator = [&](std::size_t I) { return I < Path.size() && IsPathSeparator(Path[I], Syntax); };
        const auto Letter = [&](std::size_t I) {
            return I < Path.size() && ((Path[I] | 0x20) >= 'a' && (Path[I] | 0x20) <= 'z');
        };
        if (Separator(0) && Separator(1)) {
            // "\\?\C:\", "\\.\device\", or "\\server\share\": the two components after the
            // separators are the root (a drive after "?" or "." counts as one of them).
            At = 2;
            for (int Component = 0; Component < 2 && At < Path.size(); ++Component) {
                while (At < Path.size() && !Separator(At))
                    ++At;
                while (Separator(At))
                    ++At;
            }
            return At;
        }
        if (Letter(0) && Path.size() >= 2 && Path[1] == ':')
            At = 2;
    }
    while (At < Path.size() && IsPathSeparator(Path[At], Syntax))
        ++At;
    return At;
}

} // namespace platform
