/*
 * Wraps the POSIX file calls, translating the platform's mode bits and status fields to and from
 * the system's. Failures come back as false, -1 or null with the reason in errno, so code that
 * cleans up after an error has to preserve it. Reads and writes are single system calls: they may
 * move fewer bytes than asked or stop with EINTR, and looping is left to the caller. The functions
 * that take a Folder resolve a relative name against that open descriptor, not the working
 * directory.
 */
#include <soundsystem/platform/File.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

int OpenFlags(unsigned Mode) {
    // Set in the open itself, so a child started by another thread at that moment cannot inherit
    // the descriptor.
    int Flags = O_CLOEXEC;
    // The access modes are values, not bits to combine: O_WRONLY with O_RDONLY does not give
    // O_RDWR. A mode with neither access bit opens for reading.
    switch (Mode & omReadWrite) {
    case omWrite: Flags |= O_WRONLY; break;
    case omReadWrite: Flags |= O_RDWR; break;
    default: Flags |= O_RDONLY; break;
    }
    if (Mode & omCreate)
        Flags |= O_CREAT;
    if (Mode & omExclusive)
        Flags |= O_EXCL;
    if (Mode & omTruncate)
        Flags |= O_TRUNC;
    if (Mode & omNoFollow)
        Flags |= O_NOFOLLOW;
    if (Mode & omNonBlocking)
        Flags |= O_NONBLOCK;
    if (Mode & omFolder)
        Flags |= O_DIRECTORY;
    return Flags;
}

// Link can come only from a query that does not follow links; devices end up as Other.
void Describe(const struct stat& St, TFileStatus& Status) {
    Status.Kind = S_ISREG(St.st_mode)    ? TFileKind::Regular
                  : S_ISDIR(St.st_mode)  ? TFileKind::Folder
                  : S_ISLNK(St.st_mode)  ? TFileKind::Link
                  : S_ISFIFO(St.st_mode) ? TFileKind::Pipe
                  : S_ISSOCK(St.st_mode) ? TFileKind::Socket
                                         : TFileKind::Other;
    Status.Size = static_cast<std::int64_t>(St.st_size);
    Status.Device = static_cast<std::uint64_t>(St.st_dev);
    Status.Inode = static_cast<std::uint64_t>(St.st_ino);
    // Drops the file type, which Kind already holds: 0100644 becomes 0644.
    Status.Mode = static_cast<unsigned>(St.st_mode & 07777);
    Status.Modified = St.st_mtim;
    Status.Changed = St.st_ctim;
}

} // namespace

int OpenFile(const std::string& Path, unsigned Mode) {
    // The permissions count only when the call creates the file, and the umask is taken off them.
    return ::open(Path.c_str(), OpenFlags(Mode), 0666);
}

int OpenFileIn(int Folder, const std::string& Name, unsigned Mode) {
    return ::openat(Folder, Name.c_str(), OpenFlags(Mode), 0666);
}

bool CloseFile(int Fd) {
    return ::close(Fd) == 0;
}

// The new descriptor shares the file position, status flags and flock lock with the old one, but
// is closed on exec.
int DuplicateFile(int Fd) {
    return ::fcntl(Fd, F_DUPFD_CLOEXEC, 0);
}

std::int64_t ReadFile(int Fd, void* Buffer, std::size_t Count) {
    return ::read(Fd, Buffer, Count);
}

std::int64_t WriteFile(int Fd, const void* Buffer, std::size_t Count) {
    return ::write(Fd, Buffer, Count);
}

// Leaves the descriptor's own position alone, so threads can read at different offsets through one
// descriptor.
std::int64_t ReadFileAt(int Fd, void* Buffer, std::size_t Count, std::int64_t Offset) {
    return ::pread(Fd, Buffer, Count, static_cast<off_t>(Offset));
}

std::int64_t WriteFileAt(int Fd, const void* Buffer, std::size_t Count, std::int64_t Offset) {
    return ::pwrite(Fd, Buffer, Count, static_cast<off_t>(Offset));
}

std::int64_t SeekFile(int Fd, std::int64_t Offset, TSeekOrigin Origin) {
    const int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    const off_t R = ::lseek(Fd, static_cast<off_t>(Offset), Whence);
    return R < 0 ? -1 : static_cast<std::int64_t>(R);
}

bool TruncateFile(int Fd, std::int64_t Size) {
    return ::ftruncate(Fd, static_cast<off_t>(Size)) == 0;
}

bool SyncFile(int Fd) {
    return ::fsync(Fd) == 0;
}

bool SetBlocking(int Fd) {
    const int Flags = ::fcntl(Fd, F_GETFL);
    return Flags >= 0 && ::fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK) == 0;
}

// The lock is advisory and belongs to the open file, so it lasts until it is released or the last
// duplicate of the descriptor is closed. Without Wait, a conflicting lock fails at once with
// EWOULDBLOCK.
bool LockFile(int Fd, bool Exclusive, bool Wait) {
    return ::flock(Fd, (Exclusive ? LOCK_EX : LOCK_SH) | (Wait ? 0 : LOCK_NB)) == 0;
}

bool SetModifiedTime(int Fd, const timespec& Time) {
    // The first element is the access time, which stays as it is.
    const timespec Times[2] = {{0, UTIME_OMIT}, Time};
    return ::futimens(Fd, Times) == 0;
}

bool FileStatus(int Fd, TFileStatus& Status) {
    struct stat St {};
    if (::fstat(Fd, &St) != 0)
        return false;
    Describe(St, Status);
    return true;
}

bool FileStatus(std::FILE* Stream, TFileStatus& Status) {
    return FileStatus(::fileno(Stream), Status);
}

bool PathStatus(const std::string& Path, TFileStatus& Status, bool FollowLinks) {
    struct stat St {};
    if ((FollowLinks ? ::stat(Path.c_str(), &St) : ::lstat(Path.c_str(), &St)) != 0)
        return false;
    Describe(St, Status);
    return true;
}

bool PathStatusIn(int Folder, const std::string& Name, TFileStatus& Status, bool FollowLinks) {
    struct stat St {};
    if (::fstatat(Folder, Name.c_str(), &St, FollowLinks ? 0 : AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    Describe(St, Status);
    return true;
}

bool MakeFolderIn(int Folder, const std::string& Name) {
    return ::mkdirat(Folder, Name.c_str(), 0777) == 0;
}

// Folders that already exist are no error. The library reports through an error code, which is
// copied to errno to match the other functions.
bool MakeFolders(const std::string& Path) {
    std::error_code Error;
    std::filesystem::create_directories(Path, Error);
    if (Error) {
        errno = Error.value();
        return false;
    }
    return true;
}

bool RemoveFileIn(int Folder, const std::string& Name) {
    return ::unlinkat(Folder, Name.c_str(), 0) == 0;
}

bool RenameIn(int Folder, const std::string& From, const std::string& To, bool NoReplace) {
    // With NoReplace an existing To makes the call fail with EEXIST; otherwise it is replaced in
    // one step.
    return ::renameat2(Folder, From.c_str(), Folder, To.c_str(), NoReplace ? RENAME_NOREPLACE : 0) == 0;
}

bool ListFolder(const std::string& Path, std::vector<std::string>& Names) {
    DIR* Dir = ::opendir(Path.c_str());
    if (!Dir)
        return false;
    // A null from readdir means either the end or an error, and only errno tells them apart, so it
    // is cleared before each call. Names is appended to, and keeps what was read before a failure.
    errno = 0;
    while (dirent* E = ::readdir(Dir)) {
        if (std::strcmp(E->d_name, ".") != 0 && std::strcmp(E->d_name, "..") != 0)
            Names.emplace_back(E->d_name);
        errno = 0;
    }
    // Saved because closedir may overwrite it.
    const int Error = errno;
    ::closedir(Dir);
    errno = Error;
    return Error == 0;
}

std::FILE* OpenStdFile(const std::string& Path, const char* Mode) {
    return std::fopen(Path.c_str(), Mode);
}

// A file opened while one of descriptors 0 to 2 is closed would take that number and receive the
// program's standard output or errors. The result has a bit for each one found closed: 0 and 2
// give 1 + 4 = 5.
unsigned GuardStandardDescriptors() {
    unsigned Missing = 0;
    for (int Fd = 0; Fd <= 2; ++Fd) {
        if (::fcntl(Fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open returns the lowest free number, so going upwards this normally is Fd itself and
        // needs no dup2.
        const int Null = ::open("/dev/null", Fd == 0 ? O_RDONLY : O_WRONLY);
        if (Null >= 0 && Null != Fd) {
            ::dup2(Null, Fd);
            ::close(Null);
        }
        Missing |= 1u << Fd;
    }
    return Missing;
}

} // namespace platform
