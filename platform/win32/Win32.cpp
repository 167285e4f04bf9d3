/*
 * Carries text and errors between Win32 and the C runtime: names go to UTF-16 and back, and system
 * codes become errno values or readable text. Both conversions call the system twice, first for
 * the size and then for the text. ErrorText gets its UTF-8 through Narrow, while Widen and
 * HandleOf report failure through errno.
 */
#include <soundsystem/platform/win32/Win32.h>

#include <cerrno>
#include <io.h>

namespace platform::win32 {

// Wide is cleared first, so invalid UTF-8 leaves it empty; after a zero character it still holds
// the converted text, so callers must go by the result.
bool Widen(const std::string& Text, std::wstring& Wide) {
    Wide.clear();
    if (Text.empty())
        return true;
    // With an explicit size no terminator is counted: the two bytes C3 A9 give a Length of 1.
    const int Length = ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), int(Text.size()), nullptr, 0);
    if (Length <= 0)
        return FailWith(EILSEQ, false);
    Wide.resize(std::size_t(Length));
    ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, Text.data(), int(Text.size()), Wide.data(), Length);
    // A zero character would end the name early at the system's call, naming another file.
    if (Wide.find(L'\0') != std::wstring::npos)
        return FailWith(EINVAL, false);
    return true;
}

// A negative Length means Wide ends with a zero character; otherwise Length units are read,
// terminated or not.
std::string Narrow(const wchar_t* Wide, int Length) {
    if (Length < 0)
        Length = int(::wcslen(Wide));
    if (Length == 0)
        return {};
    const int Size = ::WideCharToMultiByte(CP_UTF8, 0, Wide, Length, nullptr, 0, nullptr, nullptr);
    std::string Text(std::size_t(Size > 0 ? Size : 0), '\0');
    if (Size > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, Wide, Length, Text.data(), Size, nullptr, nullptr);
    return Text;
}

int ErrnoFor(DWORD Error) {
    switch (Error) {
    case ERROR_SUCCESS: return 0;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_MOD_NOT_FOUND:
        return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_CANNOT_MAKE:
    case ERROR_NETWORK_ACCESS_DENIED:
        return EACCES;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_LOCK_FAILED:
    case ERROR_IO_PENDING:
        return EWOULDBLOCK;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
        return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        return ENOSPC;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
        return EPIPE;
    case ERROR_INVALID_HANDLE:
        return EBADF;
    case ERROR_DIRECTORY:
        return ENOTDIR;
    case ERROR_DIR_NOT_EMPTY:
        return ENOTEMPTY;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_BUFFER_OVERFLOW:
        return ENAMETOOLONG;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
    case ERROR_COMMITMENT_LIMIT:
        return ENOMEM;
    case ERROR_WRITE_PROTECT:
        return EROFS;
    case ERROR_NOT_SAME_DEVICE:
        return EXDEV;
    case ERROR_TOO_MANY_OPEN_FILES:
        return EMFILE;
    case ERROR_NEGATIVE_SEEK:
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER:
    case ERROR_BAD_PATHNAME:
        return EINVAL;
    case ERROR_OPERATION_ABORTED:
        return EINTR;
    case ERROR_CANT_RESOLVE_FILENAME:
        return ELOOP;
    case ERROR_NOT_SUPPORTED:
    case ERROR_INVALID_FUNCTION:
        return ENOSYS;
    // A code not listed still yields a nonzero errno, so it can't be taken for success.
    default:
        return EIO;
    }
}

std::string ErrorText(DWORD Error) {
    wchar_t* Buffer = nullptr;
    // The system stores the address of its own allocation in Buffer, hence the cast and the
    // LocalFree. Inserts such as %1 stay as they are, since no arguments are passed.
    const DWORD Length = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                              FORMAT_MESSAGE_IGNORE_INSERTS,
                                          nullptr, Error, 0, reinterpret_cast<wchar_t*>(&Buffer), 0, nullptr);
    std::string Text = Length > 0 && Buffer ? Narrow(Buffer, int(Length)) : std::string();
    if (Buffer)
        ::LocalFree(Buffer);
    // "Access is denied." with its line end becomes "Access is denied"; when nothing is left, the
    // caller gets "error " and the number.
    while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r' || Text.back() == ' ' || Text.back() == '.'))
        Text.pop_back();
    return Text.empty() ? "error " + std::to_string(Error) : Text;
}

// The descriptor keeps ownership of the handle: closing it directly would pull it from under the C
// runtime.
HANDLE HandleOf(int Fd) {
    const auto Handle = reinterpret_cast<HANDLE>(::_get_osfhandle(Fd));
    if (Handle == INVALID_HANDLE_VALUE || Handle == nullptr) {
        errno = EBADF;
        return INVALID_HANDLE_VALUE;
    }
    return Handle;
}

} // namespace platform::win32
