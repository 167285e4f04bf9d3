/*
 * Reads an environment variable as UTF-8, keeping an unset one apart from its text.
 */
#include <soundsystem/platform/Environment.h>

#include <soundsystem/platform/win32/Win32.h>

namespace platform {

std::optional<std::string> EnvironmentValue(const char* Name) {
    std::wstring WideName;
    if (!win32::Widen(Name, WideName))
        return std::nullopt;
    std::wstring Value(64, L'\0');
    for (;;) {
        const DWORD Length = ::GetEnvironmentVariableW(WideName.c_str(), Value.data(), DWORD(Value.size()));
        if (Length == 0)
            return ::GetLastError() == ERROR_ENVVAR_NOT_FOUND ? std::nullopt : std::optional<std::string>(std::string());
        // Success leaves the terminator out of the length: 100 characters first return 101, then
        // 100 in a buffer of 101. Looping covers a value that grows between calls.
        if (Length < Value.size())
            return win32::Narrow(Value.c_str(), int(Length));
        Value.resize(Length); // the size it needs, its end included
    }
}

} // namespace platform
