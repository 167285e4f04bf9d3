#include <soundsystem/platform/File.h>

#include <soundsystem/platform/win32/Win32.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <io.h>
#include <system_error>

// Descriptors are the C runtime's, each over a handle from CreateFileW, so the standard descriptors
// and ours are one kind. Handles are opened sharing reading, writing and deletion with everyone, as
// a POSIX file is: a file that is open may still be renamed over, and locks are what keep writers
// apart. Folder-relative calls name the file by the folder's own final path, taken from its handle.

namespace platform {
namespace {

using namespace win32;

constexpr ULONGLONG kEpochDifference = 116444736000000000ULL; // 1601 to 1970, in 100 ns

timespec TimeOf(const FILETIME& Time) {
    const ULONGLONG Ticks = (ULONGLONG(Time.dwHighDateTime) << 32) | Time.dwLowDateTime;
    const LONGLONG Since = LONGLONG(Ticks) - LONGLONG(kEpochDifference);
    LONGLONG Seconds = Since / 10000000, Rest = Since % 10000000;
    if (Rest < 0) {
        Rest += 10000000;
        --Seconds;
    }
    timespec Result{};
    Result.tv_sec = static_cast<decltype(Result.tv_sec)>(Seconds);
    Result.tv_nsec = static_cast<long>(Rest * 100);
    return Result;
}

timespec TimeOf(const LARGE_INTEGER& Time) {
    FILETIME F;
    F.dwLowDateTime = Time.LowPart;
    F.dwHighDateTime = DWORD(Time.HighPart);
    return TimeOf(F);
}

bool Describe(HANDLE Handle, TFileStatus& Status) {
    const DWORD Type = ::GetFileType(Handle);
    if (Type != FILE_TYPE_DISK) {
        if (Type == FILE_TYPE_UNKNOWN && ::GetLastError() != NO_ERROR)
            return FailWithLastError(false);
        Status = TFileStatus{};
        Status.Kind = Type == FILE_TYPE_PIPE ? TFileKind::Pipe : TFileKind::Other;
        Status.Mode = 0666;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION Info;
    if (!::GetFileInformationByHandle(Handle, &Info))
        return FailWithLastError(false);
    const bool Folder = (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    Status.Kind = (Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? TFileKind::Link
                  : Folder                                               ? TFileKind::Folder
                                                                         : TFileKind::Regular;
    Status.Size = Folder ? 0 : std::int64_t((std::uint64_t(Info.nFileSizeHigh) << 32) | Info.nFileSizeLow);
    Status.Device = Info.dwVolumeSerialNumber;
    Status.Inode = (std::uint64_t(Info.nFileIndexHigh) << 32) | Info.nFileIndexLow;
    // Windows has one read-only attribute where POSIX has nine bits.
    Status.Mode = (Info.dwFileAttributes & FILE_ATTRIBUTE_READONLY) ? 0555 : 0777;
    if (!Folder)
        Status.Mode &= 0666;
    Status.Modified = TimeOf(Info.ftLastWriteTime);
    // The change time moves on every write and change of the file's attributes, as ctime does.
    FILE_BASIC_INFO Basic;
    Status.Changed = ::GetFileInformationByHandleEx(Handle, FileBasicInfo, &Basic, sizeof Basic)
                         ? TimeOf(Basic.ChangeTime)
                         : Status.Modified;
    return true;
}

// One component of a name inside a folder: no separator, no drive, no stream ("a:b" names the
// stream b of the file a), and neither "." nor "..".
bool OneComponent(const std::string& Name) {
    return !Name.empty() && Name != "." && Name != ".." && Name.find_first_of("/\\:") == std::string::npos;
}

// The folder's final path, in the form that takes every name as it stands ("\\?\C:\dir").
bool FolderPath(int Folder, std::wstring& Path) {
    const HANDLE Handle = HandleOf(Folder);
    if (Handle == INVALID_HANDLE_VALUE)
        return false;
    DWORD Size = ::GetFinalPathNameByHandleW(Handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Size == 0)
        return FailWithLastError(false);
    Path.assign(Size, L'\0');
    Size = ::GetFinalPathNameByHandleW(Handle, Path.data(), Size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Size == 0 || Size >= Path.size())
        return FailWithLastError(false);
    Path.resize(Size);
    if (Path.compare(0, 4, L"\\\\?\\") != 0)
        Path.insert(0, L"\\\\?\\");
    if (Path.back() != L'\\')
        Path += L'\\';
    return true;
}

bool PathIn(int Folder, const std::string& Name, std::wstring& Path) {
    if (!OneComponent(Name))
        return FailWith(EINVAL, false);
    std::wstring Wide;
    if (!FolderPath(Folder, Path) || !Widen(Name, Wide))
        return false;
    Path += Wide;
    return true;
}

int OpenWide(const std::wstring& Path, unsigned Mode) {
    DWORD Access = 0;
    switch (Mode & omReadWrite) {
    case omWrite: Access = GENERIC_WRITE; break;
    case omReadWrite: Access = GENERIC_READ | GENERIC_WRITE; break;
    default: Access = GENERIC_READ; break;
    }
    DWORD Disposition = OPEN_EXISTING;
    if (Mode & omCreate)
        Disposition = (Mode & omExclusive) ? CREATE_NEW : (Mode & omTruncate) ? CREATE_ALWAYS : OPEN_ALWAYS;
    else if (Mode & omTruncate)
        Disposition = TRUNCATE_EXISTING;
    // Backup semantics lets a folder be opened as a POSIX open() opens one; a reparse point (a
    // link) is opened itself when the name must not be followed.
    DWORD Flags = FILE_ATTRIBUTE_NORMAL | FILE_FLAG_BACKUP_SEMANTICS;
    if (Mode & omNoFollow)
        Flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE Handle = ::CreateFileW(Path.c_str(), Access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, Disposition, Flags, nullptr);
    if (Handle == INVALID_HANDLE_VALUE) {
        const DWORD Error = ::GetLastError();
        const DWORD Attributes = ::GetFileAttributesW(Path.c_str());
        // A folder opened for writing, as POSIX says it.
        if (Error == ERROR_ACCESS_DENIED && Attributes != INVALID_FILE_ATTRIBUTES &&
            (Attributes & FILE_ATTRIBUTE_DIRECTORY))
            return FailWith((Mode & omFolder) ? EACCES : EISDIR, -1);
        errno = ErrnoFor(Error);
        return -1;
    }
    BY_HANDLE_FILE_INFORMATION Info;
    const bool Known = ::GetFileType(Handle) == FILE_TYPE_DISK && ::GetFileInformationByHandle(Handle, &Info);
    int Refusal = 0;
    const bool Folder = Known && (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
    if ((Mode & omNoFollow) && Known && (Info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
        Refusal = ELOOP;
    else if (Folder && (Mode & omWrite))
        Refusal = EISDIR; // backup semantics would let a folder open for writing
    else if ((Mode & omFolder) && !Folder)
        Refusal = ENOTDIR;
    if (Refusal != 0) {
        ::CloseHandle(Handle);
        return FailWith(Refusal, -1);
    }
    const int CrtAccess = (Mode & omReadWrite) == omWrite ? _O_WRONLY : (Mode & omReadWrite) == omReadWrite ? _O_RDWR : _O_RDONLY;
    const int Fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(Handle), CrtAccess | _O_BINARY | _O_NOINHERIT);
    if (Fd < 0) {
        ::CloseHandle(Handle);
        return FailWith(EMFILE, -1);
    }
    return Fd;
}

bool StatusOfPath(const std::wstring& Path, TFileStatus& Status, bool FollowLinks) {
    DWORD Flags = FILE_FLAG_BACKUP_SEMANTICS;
    if (!FollowLinks)
        Flags |= FILE_FLAG_OPEN_REPARSE_POINT;
    const HANDLE Handle = ::CreateFileW(Path.c_str(), FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                        OPEN_EXISTING, Flags, nullptr);
    if (Handle == INVALID_HANDLE_VALUE)
        return FailWithLastError(false);
    const bool Described = Describe(Handle, Status);
    const int Error = errno;
    ::CloseHandle(Handle);
    errno = Error;
    return Described;
}

} // namespace

int OpenFile(const std::string& Path, unsigned Mode) {
    std::wstring Wide;
    if (!Widen(Path, Wide))
        return -1;
    if (Wide.empty())
        return FailWith(ENOENT, -1);
    return OpenWide(Wide, Mode);
}

int OpenFileIn(int Folder, const std::string& Name, unsigned Mode) {
    std::wstring Path;
    return PathIn(Folder, Name, Path) ? OpenWide(Path, Mode) : -1;
}

bool CloseFile(int Fd) {
    return ::_close(Fd) == 0;
}

int DuplicateFile(int Fd) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return -1;
    HANDLE Copy = nullptr;
    if (!::DuplicateHandle(::GetCurrentProcess(), Handle, ::GetCurrentProcess(), &Copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
        return FailWithLastError(-1);
    const int Result = ::_open_osfhandle(reinterpret_cast<intptr_t>(Copy), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
    if (Result < 0) {
        ::CloseHandle(Copy);
        return FailWith(EMFILE, -1);
    }
    return Result;
}

std::int64_t ReadFile(int Fd, void* Buffer, std::size_t Count) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return -1;
    DWORD Done = 0;
    if (!::ReadFile(Handle, Buffer, DWORD(std::min<std::size_t>(Count, 0x7FFFFFFF)), &Done, nullptr)) {
        const DWORD Error = ::GetLastError();
        // The writer of a pipe has gone: the end of the input, as POSIX reads it.
        if (Error == ERROR_BROKEN_PIPE || Error == ERROR_HANDLE_EOF)
            return 0;
        // A folder opened as a file cannot be read: said as read(2) says it, not as the system's
        // "invalid function".
        BY_HANDLE_FILE_INFORMATION Info;
        if (::GetFileInformationByHandle(Handle, &Info) && (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            return FailWith(EISDIR, std::int64_t(-1));
        errno = ErrnoFor(Error);
        return -1;
    }
    return Done;
}

std::int64_t WriteFile(int Fd, const void* Buffer, std::size_t Count) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return -1;
    DWORD Done = 0;
    if (!::WriteFile(Handle, Buffer, DWORD(std::min<std::size_t>(Count, 0x7FFFFFFF)), &Done, nullptr))
        return FailWithLastError(std::int64_t(-1));
    return Done;
}

// On a handle opened for synchronous calls, ReadFile and WriteFile with an offset move the file's
// position too; pread and pwrite leave it, so it is put back.
namespace {
template <class TCall> std::int64_t AtOffset(int Fd, std::int64_t Offset, TCall Call) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return -1;
    if (Offset < 0)
        return FailWith(EINVAL, std::int64_t(-1));
    if (::GetFileType(Handle) != FILE_TYPE_DISK)
        return FailWith(ESPIPE, std::int64_t(-1));
    LARGE_INTEGER Zero{}, Position{};
    if (!::SetFilePointerEx(Handle, Zero, &Position, FILE_CURRENT))
        return FailWithLastError(std::int64_t(-1));
    OVERLAPPED At{};
    At.Offset = DWORD(std::uint64_t(Offset));
    At.OffsetHigh = DWORD(std::uint64_t(Offset) >> 32);
    DWORD Done = 0;
    const BOOL Ok = Call(Handle, &At, &Done);
    const DWORD Error = ::GetLastError();
    ::SetFilePointerEx(Handle, Position, nullptr, FILE_BEGIN);
    if (!Ok) {
        if (Error == ERROR_HANDLE_EOF)
            return 0;
        errno = ErrnoFor(Error);
        return -1;
    }
    return Done;
}
} // namespace

std::int64_t ReadFileAt(int Fd, void* Buffer, std::size_t Count, std::int64_t Offset) {
    return AtOffset(Fd, Offset, [&](HANDLE Handle, OVERLAPPED* At, DWORD* Done) {
        return ::ReadFile(Handle, Buffer, DWORD(std::min<std::size_t>(Count, 0x7FFFFFFF)), Done, At);
    });
}

std::int64_t WriteFileAt(int Fd, const void* Buffer, std::size_t Count, std::int64_t Offset) {
    return AtOffset(Fd, Offset, [&](HANDLE Handle, OVERLAPPED* At, DWORD* Done) {
        return ::WriteFile(Handle, Buffer, DWORD(std::min<std::size_t>(Count, 0x7FFFFFFF)), Done, At);
    });
}

std::int64_t SeekFile(int Fd, std::int64_t Offset, TSeekOrigin Origin) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return -1;
    // A pipe or a console has no position, though the call would succeed on it.
    if (::GetFileType(Handle) != FILE_TYPE_DISK)
        return FailWith(ESPIPE, std::int64_t(-1));
    const DWORD Method = Origin == TSeekOrigin::soBeginning ? FILE_BEGIN : Origin == TSeekOrigin::soCurrent ? FILE_CURRENT : FILE_END;
    LARGE_INTEGER Distance, Result;
    Distance.QuadPart = Offset;
    if (!::SetFilePointerEx(Handle, Distance, &Result, Method))
        return FailWithLastError(std::int64_t(-1));
    return Result.QuadPart;
}

bool TruncateFile(int Fd, std::int64_t Size) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return false;
    FILE_END_OF_FILE_INFO End;
    End.EndOfFile.QuadPart = Size;
    return ::SetFileInformationByHandle(Handle, FileEndOfFileInfo, &End, sizeof End) ? true : FailWithLastError(false);
}

bool SyncFile(int Fd) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return false;
    BY_HANDLE_FILE_INFORMATION Info;
    // A folder's names are written through by the rename itself (MOVEFILE_WRITE_THROUGH); as on a
    // POSIX file system that cannot sync a folder, the answer is EINVAL.
    if (::GetFileInformationByHandle(Handle, &Info) && (Info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
        return FailWith(EINVAL, false);
    return ::FlushFileBuffers(Handle) ? true : FailWithLastError(false);
}

bool SetBlocking(int Fd) {
    // Calls on the handles opened here always wait: there is nothing to change.
    return HandleOf(Fd) != INVALID_HANDLE_VALUE;
}

// The lock is taken on one byte far beyond any file's end, never on the bytes themselves: Windows'
// byte-range locks bind every reader and writer, where an advisory lock binds only those who lock
// too. So lockers exclude each other as with flock, and a program that does not lock reads as on
// POSIX.
bool LockFile(int Fd, bool Exclusive, bool Wait) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return false;
    OVERLAPPED At{};
    At.Offset = 0xFFFFFFFE;
    At.OffsetHigh = 0x7FFFFFFF;
    const DWORD Flags = (Exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0) | (Wait ? 0 : LOCKFILE_FAIL_IMMEDIATELY);
    return ::LockFileEx(Handle, Flags, 0, 1, 0, &At) ? true : FailWithLastError(false);
}

bool SetModifiedTime(int Fd, const timespec& Time) {
    const HANDLE Handle = HandleOf(Fd);
    if (Handle == INVALID_HANDLE_VALUE)
        return false;
    const ULONGLONG Ticks = ULONGLONG(LONGLONG(Time.tv_sec) * 10000000 + Time.tv_nsec / 100 + LONGLONG(kEpochDifference));
    FILETIME F;
    F.dwLowDateTime = DWORD(Ticks);
    F.dwHighDateTime = DWORD(Ticks >> 32);
    return ::SetFileTime(Handle, nullptr, nullptr, &F) ? true : FailWithLastError(false);
}

bool FileStatus(int Fd, TFileStatus& Status) {
    const HANDLE Handle = HandleOf(Fd);
    return Handle != INVALID_HANDLE_VALUE && Describe(Handle, Status);
}

bool FileStatus(std::FILE* Stream, TFileStatus& Status) {
    return FileStatus(::_fileno(Stream), Status);
}

bool PathStatus(const std::string& Path, TFileStatus& Status, bool FollowLinks) {
    std::wstring Wide;
    if (!Widen(Path, Wide))
        return false;
    if (Wide.empty())
        return FailWith(ENOENT, false);
    return StatusOfPath(Wide, Status, FollowLinks);
}

bool PathStatusIn(int Folder, const std::string& Name, TFileStatus& Status, bool FollowLinks) {
    std::wstring Path;
    return PathIn(Folder, Name, Path) && StatusOfPath(Path, Status, FollowLinks);
}

bool MakeFolderIn(int Folder, const std::string& Name) {
    std::wstring Path;
    if (!PathIn(Folder, Name, Path))
        return false;
    return ::CreateDirectoryW(Path.c_str(), nullptr) ? true : FailWithLastError(false);
}

bool MakeFolders(const std::string& Path) {
    std::wstring Wide;
    if (!Widen(Path, Wide))
        return false;
    std::error_code Error;
    std::filesystem::create_directories(std::filesystem::path(Wide), Error);
    if (Error) {
        // The library reports Windows' own codes; callers read errno values.
        errno = Error.category() == std::system_category() ? ErrnoFor(DWORD(Error.value())) : Error.value();
        return false;
    }
    return true;
}

bool RemoveFileIn(int Folder, const std::string& Name) {
    std::wstring Path;
    if (!PathIn(Folder, Name, Path))
        return false;
    return ::DeleteFileW(Path.c_str()) ? true : FailWithLastError(false);
}

bool RenameIn(int Folder, const std::string& From, const std::string& To, bool NoReplace) {
    std::wstring Source, Target;
    if (!PathIn(Folder, From, Source) || !PathIn(Folder, To, Target))
        return false;
    const DWORD Flags = MOVEFILE_WRITE_THROUGH | (NoReplace ? 0 : MOVEFILE_REPLACE_EXISTING);
    if (::MoveFileExW(Source.c_str(), Target.c_str(), Flags))
        return true;
    const DWORD Error = ::GetLastError();
    // A folder at the target, as rename(2) says it.
    const DWORD Attributes = ::GetFileAttributesW(Target.c_str());
    if (Error == ERROR_ACCESS_DENIED && Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_DIRECTORY))
        return FailWith(NoReplace ? EEXIST : EISDIR, false);
    errno = ErrnoFor(Error);
    return false;
}

bool ListFolder(const std::string& Path, std::vector<std::string>& Names) {
    std::wstring Wide;
    if (!Widen(Path, Wide))
        return false;
    if (Wide.empty())
        return FailWith(ENOENT, false);
    const DWORD Attributes = ::GetFileAttributesW(Wide.c_str());
    if (Attributes == INVALID_FILE_ATTRIBUTES)
        return FailWithLastError(false);
    if (!(Attributes & FILE_ATTRIBUTE_DIRECTORY))
        return FailWith(ENOTDIR, false);
    if (Wide.back() != L'\\' && Wide.back() != L'/')
        Wide += L'\\';
    Wide += L'*';
    WIN32_FIND_DATAW Entry;
    const HANDLE Find = ::FindFirstFileExW(Wide.c_str(), FindExInfoBasic, &Entry, FindExSearchNameMatch, nullptr, 0);
    if (Find == INVALID_HANDLE_VALUE) {
        const DWORD Error = ::GetLastError();
        if (Error == ERROR_FILE_NOT_FOUND || Error == ERROR_NO_MORE_FILES)
            return true; // an empty folder (a drive's root has no "." or "..")
        errno = ErrnoFor(Error);
        return false;
    }
    do {
        if (std::wcscmp(Entry.cFileName, L".") != 0 && std::wcscmp(Entry.cFileName, L"..") != 0)
            Names.push_back(Narrow(Entry.cFileName));
    } while (::FindNextFileW(Find, &Entry));
    const DWORD Error = ::GetLastError();
    ::FindClose(Find);
    if (Error != ERROR_NO_MORE_FILES)
        return FailWith(ErrnoFor(Error), false);
    return true;
}

std::FILE* OpenStdFile(const std::string& Path, const char* Mode) {
    std::wstring WidePath, WideMode;
    if (!Widen(Path, WidePath) || !Widen(Mode, WideMode))
        return nullptr;
    return ::_wfopen(WidePath.c_str(), WideMode.c_str());
}

unsigned GuardStandardDescriptors() {
    unsigned Missing = 0;
    for (int Fd = 0; Fd <= 2; ++Fd) {
        const auto Handle = reinterpret_cast<HANDLE>(::_get_osfhandle(Fd));
        if (Handle != INVALID_HANDLE_VALUE && Handle != nullptr && Handle != reinterpret_cast<HANDLE>(-2))
            continue;
        const int Null = ::_wopen(L"NUL", Fd == 0 ? _O_RDONLY : _O_WRONLY);
        if (Null >= 0 && Null != Fd) {
            ::_dup2(Null, Fd);
            ::_close(Null);
        }
        Missing |= 1u << Fd;
    }
    return Missing;
}

} // namespace platform
