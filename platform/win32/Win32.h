#pragma once
// What the Win32 side of platform/ shares: UTF-8 names made wide for the system's calls, and the
// system's error codes told as errno values, so callers' messages stay those of std::strerror.

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <string>

namespace platform::win32 {

// UTF-8 to UTF-16; false (errno EILSEQ) for bytes that are no UTF-8.
bool Widen(const std::string& Text, std::wstring& Wide);
std::string Narrow(const wchar_t* Wide, int Length = -1);
inline std::string Narrow(const std::wstring& Wide) { return Narrow(Wide.c_str(), int(Wide.size())); }

// The errno value that stands for a Win32 error code.
int ErrnoFor(DWORD Error);
// Sets errno for GetLastError() and returns the value given, so a failing call ends in one line.
template <class T> T FailWithLastError(T Result) {
    errno = ErrnoFor(::GetLastError());
    return Result;
}
template <class T> T FailWith(int Error, T Result) {
    errno = Error;
    return Result;
}

// The system's own words for an error code, in UTF-8 and without the line end.
std::string ErrorText(DWORD Error);

// The handle behind a C runtime descriptor; INVALID_HANDLE_VALUE (errno EBADF) when there is none.
HANDLE HandleOf(int Fd);

} // namespace platform::win32
