#pragma once
// Files by descriptor: the operating system's own calls, in one form for every platform.
//
// A descriptor is a small int (0, 1 and 2 are the standard input, output and error). Every call
// that can fail returns -1 or false and leaves the reason in errno, as the POSIX call it stands for
// does, so a caller's messages come from std::strerror alike everywhere. Names are UTF-8.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/platform/Stream.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

namespace platform {

constexpr int StandardInput = 0;
constexpr int StandardOutput = 1;
constexpr int StandardError = 2;

// How a file is opened: one access, and any of the others. A descriptor is never inherited by a
// program this one starts.
enum TOpenMode : unsigned {
    omRead = 1,
    omWrite = 2,
    omReadWrite = 3,
    omCreate = 4,      // made when missing, with the permissions 0666 less the umask
    omExclusive = 8,   // with omCreate: fails (EEXIST) when the name is taken
    omTruncate = 16,
    omNoFollow = 32,   // a symbolic link at the end of the name is not followed (ELOOP)
    omNonBlocking = 64, // the open itself does not wait (a FIFO with no writer); see SetBlocking
    omFolder = 128,    // a folder, opened to name files inside it or to lock it (ENOTDIR otherwise)
};

enum class TFileKind { Regular, Folder, Link, Pipe, Socket, Other };

// What the system knows about a file.
struct TFileStatus {
    TFileKind Kind = TFileKind::Other;
    std::int64_t Size = 0;
    std::uint64_t Device = 0; // with Inode, which file it is
    std::uint64_t Inode = 0;
    unsigned Mode = 0;        // the permission bits, 07777
    timespec Modified{};
    timespec Changed{};  // status change: moves on every write, and cannot be set back
};

int OpenFile(const std::string& Path, unsigned Mode);
// Opens Name inside the folder open as Folder (never outside it: Name is one component).
int OpenFileIn(int Folder, const std::string& Name, unsigned Mode);
bool CloseFile(int Fd);
// A second descriptor for the same open file.
int DuplicateFile(int Fd);
// One read or write, which may move fewer bytes than asked; -1 with errno (EINTR included) on a
// failure, so that a caller decides whether an interrupted call is tried again.
std::int64_t ReadFile(int Fd, void* Buffer, std::size_t Count);
std::int64_t WriteFile(int Fd, const void* Buffer, std::size_t Count);
// The same at an offset, leaving the position alone.
std::int64_t ReadFileAt(int Fd, void* Buffer, std::size_t Count, std::int64_t Offset);
std::int64_t WriteFileAt(int Fd, const void* Buffer, std::size_t Count, std::int64_t Offset);
// Moves the position; the new one, or -1.
std::int64_t SeekFile(int Fd, std::int64_t Offset, TSeekOrigin Origin);
bool TruncateFile(int Fd, std::int64_t Size);
// Waits until what was written is on the disk (for a folder: the names in it).
bool SyncFile(int Fd);
// Makes the calls on a descriptor opened with omNonBlocking wait again as usual.
bool SetBlocking(int Fd);
// An advisory lock on the whole file, held until the descriptor closes. Without Wait, a lock that
// another holds fails at once (EWOULDBLOCK); with it, the call waits (and may return EINTR).
bool LockFile(int Fd, bool Exclusive, bool Wait);
bool SetModifiedTime(int Fd, const timespec& Time);

bool FileStatus(int Fd, TFileStatus& Status);
bool FileStatus(std::FILE* Stream, TFileStatus& Status);
// FollowLinks false describes a link itself.
bool PathStatus(const std::string& Path, TFileStatus& Status, bool FollowLinks = true);
bool PathStatusIn(int Folder, const std::string& Name, TFileStatus& Status, bool FollowLinks = true);

bool MakeFolderIn(int Folder, const std::string& Name);
// Makes the folder Path and the folders above it that are missing, as mkdir -p does; true when it
// stands as a folder afterwards.
bool MakeFolders(const std::string& Path);
bool RemoveFileIn(int Folder, const std::string& Name);
// Renames From to To inside one folder, replacing what stands at To, or with NoReplace failing
// (EEXIST) when To exists.
bool RenameIn(int Folder, const std::string& From, const std::string& To, bool NoReplace);

// The names in a folder, "." and ".." left out, in the system's order.
bool ListFolder(const std::string& Path, std::vector<std::string>& Names);

// std::fopen with a UTF-8 name.
std::FILE* OpenStdFile(const std::string& Path, const char* Mode);

// A program started with one of the standard descriptors closed gets it opened on the null device,
// so that no file it opens lands there. Returns which of 0, 1 and 2 were missing, as bits 1 << fd.
unsigned GuardStandardDescriptors();

} // namespace platform
