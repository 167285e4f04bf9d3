#include <soundsystem/platform/ReplaceFile.h>

#include <soundsystem/platform/File.h>
#include <soundsystem/platform/Random.h>
#include <soundsystem/platform/win32/Win32.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <vector>

using namespace platform::win32;

std::int32_t TFdStream::Read(void* Buffer, std::int32_t Count) {
    if (Count <= 0)
        return 0;
    const std::int64_t n = platform::ReadFile(FFd, Buffer, static_cast<std::size_t>(Count));
    if (n < 0) {
        FError = errno;
        return 0;
    }
    return static_cast<std::int32_t>(n);
}

std::int32_t TFdStream::Write(const void* Buffer, std::int32_t Count) {
    std::int32_t done = 0;
    const auto* in = static_cast<const std::uint8_t*>(Buffer);
    while (done < Count) {
        const std::int64_t n = platform::WriteFile(FFd, in + done, static_cast<std::size_t>(Count - done));
        if (n <= 0) {
            FError = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::int32_t>(n);
    }
    return done;
}

std::int64_t TFdStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const std::int64_t r = platform::SeekFile(FFd, Offset, Origin);
    if (r < 0)
        FError = errno;
    return r;
}

std::int64_t TFdStream::Size() {
    platform::TFileStatus st;
    return platform::FileStatus(FFd, st) ? st.Size : -1;
}

namespace {

// The temporary file that Ctrl-C, Ctrl-Break or closing the console removes. The console's handler
// runs on a thread of its own, so the name is guarded by a mutex rather than by blocking signals.
std::mutex SignalMutex;
std::wstring SignalTemp;

BOOL WINAPI RemoveTempAndDie(DWORD) {
    {
        std::lock_guard lock(SignalMutex);
        if (!SignalTemp.empty())
            ::DeleteFileW(SignalTemp.c_str());
        SignalTemp.clear();
    }
    return FALSE; // the next handler, in the end the system's, ends the program as it would have
}

void InstallHandlers() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    ::SetConsoleCtrlHandler(RemoveTempAndDie, TRUE);
}

void Arm(const std::wstring& Temp) {
    std::lock_guard lock(SignalMutex);
    SignalTemp = Temp;
}

void Disarm() {
    std::lock_guard lock(SignalMutex);
    SignalTemp.clear();
}

// The full form of a path, for the temporary file beside it and the folder's lock.
bool FullPath(const std::string& Path, std::wstring& Full) {
    std::wstring Wide;
    if (!Widen(Path, Wide))
        return false;
    if (Wide.empty())
        return FailWith(ENOENT, false);
    const DWORD Size = ::GetFullPathNameW(Wide.c_str(), 0, nullptr, nullptr);
    if (Size == 0)
        return FailWithLastError(false);
    Full.assign(Size, L'\0');
    const DWORD Length = ::GetFullPathNameW(Wide.c_str(), Size, Full.data(), nullptr);
    if (Length == 0 || Length >= Size)
        return FailWithLastError(false);
    Full.resize(Length);
    return true;
}

// Renames Temp over Target in one step: with POSIX semantics where the file system has them
// (Windows 10 on NTFS), which replace a file that others hold open as rename(2) does; else by
// MoveFileExW, which refuses a target that is open. Fails with the system's error code.
DWORD RenameOver(const std::wstring& Temp, const std::wstring& Target) {
    const HANDLE Handle = ::CreateFileW(Temp.c_str(), DELETE | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr);
    if (Handle != INVALID_HANDLE_VALUE) {
        // FILE_RENAME_INFO with the Flags of FileRenameInfoEx (not in every SDK's headers).
        struct TRename {
            DWORD Flags;
            HANDLE RootDirectory;
            DWORD FileNameLength;
            WCHAR FileName[1];
        };
        constexpr DWORD ReplaceIfExists = 0x1, PosixSemantics = 0x2;
        constexpr auto FileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
        std::vector<unsigned char> Buffer(sizeof(TRename) + Target.size() * sizeof(WCHAR));
        auto* Rename = reinterpret_cast<TRename*>(Buffer.data());
        Rename->Flags = ReplaceIfExists | PosixSemantics;
        Rename->RootDirectory = nullptr;
        Rename->FileNameLength = DWORD(Target.size() * sizeof(WCHAR));
        std::memcpy(Rename->FileName, Target.c_str(), Target.size() * sizeof(WCHAR));
        const BOOL Renamed = ::SetFileInformationByHandle(Handle, FileRenameInfoEx, Rename, DWORD(Buffer.size())) &&
                             ::FlushFileBuffers(Handle);
        ::CloseHandle(Handle);
        if (Renamed)
            return ERROR_SUCCESS;
    }
    return ::MoveFileExW(Temp.c_str(), Target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
               ? ERROR_SUCCESS
               : ::GetLastError();
}

std::wstring FolderOf(const std::wstring& Path) {
    const auto slash = Path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring(L".") : Path.substr(0, slash + 1);
}

// Whether Name is one of the temporary files Begin makes for a target named Base: Base, a dot and
// six ASCII letters or digits.
bool IsTemporaryOf(const std::string& Name, const std::string& Base) {
    if (Name.size() != Base.size() + 7 || Name.compare(0, Base.size(), Base) != 0 || Name[Base.size()] != '.')
        return false;
    for (std::size_t i = Base.size() + 1; i < Name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Name[i]);
        if (c >= 0x80 || !std::isalnum(c))
            return false;
    }
    return true;
}

// Removes the temporary files that runs killed before they could remove them left beside Target.
// Each is locked for as long as a run writes it, so one that is a regular file and can be locked
// now has no writer left: it is deleted while locked (the file goes when the handle closes). The
// files' owner is not asked, as it is on POSIX: a file of another user's that this one may delete
// is not in a folder this one writes archives to.
void RemoveStaleTemporaries(const std::wstring& Target) {
    const std::wstring folder = FolderOf(Target);
    const std::string narrowFolder = Narrow(folder), base = Narrow(Target.substr(folder.size()));
    std::vector<std::string> names;
    if (!platform::ListFolder(narrowFolder, names))
        return;
    for (const auto& name : names) {
        if (!IsTemporaryOf(name, base))
            continue;
        const std::string path = narrowFolder + name;
        const int fd = platform::OpenFile(path, platform::omRead | platform::omNoFollow);
        if (fd < 0)
            continue;
        platform::TFileStatus held;
        std::wstring wide;
        if (platform::FileStatus(fd, held) && held.Kind == platform::TFileKind::Regular &&
            platform::LockFile(fd, true, false) && Widen(path, wide))
            ::DeleteFileW(wide.c_str());
        platform::CloseFile(fd);
    }
}

} // namespace

TReplaceFile::~TReplaceFile() {
    Abandon();
}

bool TReplaceFile::Begin(const std::string& Target, std::string& Reason) {
    Abandon();
    std::wstring target;
    if (!FullPath(Target, target)) {
        Reason = std::strerror(errno);
        return false;
    }
    FTarget = Narrow(target);
    const DWORD attributes = ::GetFileAttributesW(target.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        Reason = "is a folder";
        return false;
    }
    InstallHandlers();
    RemoveStaleTemporaries(target);
    std::wstring temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        unsigned char bytes[6];
        if (!platform::RandomBytes(bytes, sizeof bytes)) {
            Reason = std::strerror(EIO);
            return false;
        }
        static const char Letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
        std::wstring suffix = L".";
        for (unsigned char b : bytes)
            suffix += wchar_t(Letters[b % 62]);
        temp = target + suffix;
        Arm(temp); // before the file exists, so an interrupt never leaves it behind
        fd = platform::OpenFile(Narrow(temp), platform::omReadWrite | platform::omCreate | platform::omExclusive);
        if (fd < 0) {
            Disarm();
            if (errno != EEXIST)
                break;
        } else {
            platform::LockFile(fd, true, false); // held until the file is in place: no run takes it for stale
        }
    }
    if (fd < 0) {
        Reason = std::strerror(errno);
        return false;
    }
    FArmed = true;
    FTemp = Narrow(temp);
    FFd = fd;
    FStream = std::make_unique<TFdStream>(fd);
    // The file it replaces keeps its one permission of Windows, the read-only attribute, only
    // until the rename; a new file is writable, as 0666 less a usual umask is.
    return true;
}

std::string TReplaceFile::WriteError() const {
    return std::strerror(FStream && FStream->LastError() ? FStream->LastError() : EIO);
}

bool TReplaceFile::Commit(std::string& Reason) {
    if (FFd < 0) {
        Reason = "nothing to put in place";
        return false;
    }
    if (!platform::SyncFile(FFd)) {
        Reason = std::strerror(errno);
        Abandon();
        return false;
    }
    // Renamed while still open and locked (the handle shares deletion, so the rename may move it):
    // closed first, it could be taken for a stale one.
    std::wstring temp, target;
    Widen(FTemp, temp);
    Widen(FTarget, target);
    // Write-through: the rename is on the disk when the call returns, so the folder needs no sync
    // of its own.
    DWORD error = RenameOver(temp, target);
    if (error == ERROR_ACCESS_DENIED || error == ERROR_SHARING_VIOLATION) {
        // The target is open (mvdb holds the old archive while it copies from it) and the system
        // cannot replace an open file: the old file moves aside under a fresh name, the new one
        // takes its name, and the old one goes once its last reader closes it. Between the two
        // renames the archive is under the name beside it; an interrupt waits for both.
        std::lock_guard lock(SignalMutex);
        unsigned char bytes[6];
        std::wstring aside = target + L".old-";
        if (platform::RandomBytes(bytes, sizeof bytes))
            for (unsigned char b : bytes)
                aside += wchar_t(L'a' + b % 26);
        if (::MoveFileExW(target.c_str(), aside.c_str(), MOVEFILE_WRITE_THROUGH)) {
            if (::MoveFileExW(temp.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH)) {
                error = ERROR_SUCCESS;
                SignalTemp.clear();
                ::DeleteFileW(aside.c_str());
            } else {
                error = ::GetLastError();
                ::MoveFileExW(aside.c_str(), target.c_str(), MOVEFILE_WRITE_THROUGH);
            }
        }
    }
    if (error != ERROR_SUCCESS) {
        Reason = std::strerror(ErrnoFor(error));
        Abandon();
        return false;
    }
    const int fd = FFd;
    FFd = -1;
    FStream.reset();
    platform::CloseFile(fd); // the complete file is in place; FlushFileBuffers checked its bytes
    Disarm();
    FArmed = false;
    FTemp.clear();
    return true;
}

void TReplaceFile::Abandon() {
    FStream.reset();
    if (FFd >= 0) {
        platform::CloseFile(FFd);
        FFd = -1;
    }
    if (!FTemp.empty()) {
        std::wstring temp;
        if (Widen(FTemp, temp))
            ::DeleteFileW(temp.c_str());
        FTemp.clear();
    }
    if (FArmed) {
        Disarm();
        FArmed = false;
    }
}

// A folder cannot hold a byte-range lock on Windows, so the lock is a named mutex of the session
// whose name is made from the folder's full path (case folded, as the file system finds names).
// The system gives it back when the program ends, also when it ends abruptly.
TRemoveOnInterrupt::TRemoveOnInterrupt(int Folder, const std::string& Name) {
    // The folder's own path, as the handler can only remove by name.
    const HANDLE Handle = HandleOf(Folder);
    std::wstring Path, Wide;
    if (Handle == INVALID_HANDLE_VALUE || !Widen(Name, Wide))
        return;
    DWORD Size = ::GetFinalPathNameByHandleW(Handle, nullptr, 0, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Size == 0)
        return;
    Path.assign(Size, L'\0');
    Size = ::GetFinalPathNameByHandleW(Handle, Path.data(), Size, FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (Size == 0 || Size >= Path.size())
        return;
    Path.resize(Size);
    if (Path.back() != L'\\')
        Path += L'\\';
    InstallHandlers();
    Arm(Path + Wide);
}

TRemoveOnInterrupt::~TRemoveOnInterrupt() {
    Disarm();
}

TFolderLock::TFolderLock(const std::string& Target) {
    std::wstring target;
    if (!FullPath(Target, target))
        return;
    std::wstring folder = FolderOf(target);
    std::uint64_t hash = 14695981039346656037ull;
    for (wchar_t c : folder) {
        if (c == L'/')
            c = L'\\';
        hash = (hash ^ std::uint64_t(std::towlower(c))) * 1099511628211ull;
    }
    wchar_t name[64];
    std::swprintf(name, 64, L"Local\\mvdb-folder-%016llx", static_cast<unsigned long long>(hash));
    const HANDLE mutex = ::CreateMutexW(nullptr, FALSE, name);
    if (!mutex)
        return;
    const DWORD waited = ::WaitForSingleObject(mutex, INFINITE); // another update of this folder finishes
    if (waited != WAIT_OBJECT_0 && waited != WAIT_ABANDONED) {
        ::CloseHandle(mutex);
        return;
    }
    FFd = static_cast<int>(reinterpret_cast<std::intptr_t>(mutex));
}

TFolderLock::~TFolderLock() {
    if (FFd < 0)
        return;
    const auto mutex = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(FFd));
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}
