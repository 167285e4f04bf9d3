/*
 * Turns a key into path parts and writes a block of bytes to that path below an open folder.
 * KeyToRelativePath works on the text alone and must accept a key before its parts go to
 * WriteBelow. WriteBelow walks the parts by descriptor, making missing folders, then fills a
 * temporary file and renames it to the last part. Both return false with the cause in Reason,
 * which success leaves untouched.
 */
#include "ExtractPath.h"

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>

// Both slashes separate parts, and ".." removes the part before it: "a/./b\..\c.wav" gives {"a",
// "c.wav"}. Every failure leaves Parts empty.
bool KeyToRelativePath(const std::string& Key, std::vector<std::string>& Parts, std::string& Reason) {
    Parts.clear();
    if (Key.empty()) {
        Reason = "the key is empty";
        return false;
    }
    if (Key.find('\0') != std::string::npos) {
        Reason = "the key holds a zero byte";
        return false;
    }
    if (Key[0] == '/' || Key[0] == '\\') {
        Reason = "the key starts at the root";
        return false;
    }
    // "C:x" is relative to the current folder of drive C, "C:\x" absolute: neither stays inside.
    const unsigned char first = static_cast<unsigned char>(Key[0]);
    // Setting bit 0x20 folds upper case to lower, so 'C' (0x43) is tested as 'c' (0x63).
    if (Key.size() >= 2 && Key[1] == ':' && ((first | 0x20) >= 'a' && (first | 0x20) <= 'z')) {
        Reason = "the key starts with a drive";
        return false;
    }
    std::size_t start = 0;
    bool endsInName = false;
    // The "<=" gives a key ending in a separator one last empty part: for "a/" start reaches 2,
    // the size, and endsInName turns false.
    while (start <= Key.size()) {
        std::size_t end = Key.find_first_of("/\\", start);
        if (end == std::string::npos)
            end = Key.size();
        std::string part = Key.substr(start, end - start);
        endsInName = !part.empty() && part != "." && part != "..";
        if (part == "..") {
            if (Parts.empty()) {
                Reason = "the key climbs out of the folder with \"..\"";
                return false;
            }
            Parts.pop_back();
        } else if (!part.empty() && part != ".") {
            Parts.push_back(std::move(part));
        }
        start = end + 1;
    }
    // "dir/", "dir/." and "dir/x/.." name a folder, not a file.
    if (Parts.empty() || !endsInName) {
        Reason = "the key names a folder, not a file";
        Parts.clear();
        return false;
    }
    return true;
}

namespace {

// Owns one descriptor and closes it on destruction; -1 stands for none. Copying is barred because
// two owners would close the same number twice.
class TFd {
public:
    explicit TFd(int Fd = -1) : FFd(Fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() { Reset(-1); }
    // Fd must not be the descriptor already held, which would be closed and then kept.
    void Reset(int Fd) {
        if (FFd >= 0)
            close(FFd);
        FFd = Fd;
    }
    int Get() const { return FFd; }
    int Release() {
        const int fd = FFd;
        FFd = -1;
        return fd;
    }

private:
    int FFd;
};

// Reads errno, so it has to run before any cleanup call that may change it.
std::string SystemError(const std::string& What) {
    return What + ": " + std::strerror(errno);
}

// Opens the folder Name inside Parent, making it when it is missing; a link there is refused.
int OpenFolder(int Parent, const std::string& Name, std::string& Reason) {
    int fd = openat(Parent, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) {
        // EEXIST is no failure, since another process may have made the folder since the first
        // open. The second open applies the same flags, so a link put there is still refused.
        if (mkdirat(Parent, Name.c_str(), 0777) != 0 && errno != EEXIST) {
            Reason = SystemError("cannot make folder \"" + Name + "\"");
            return -1;
        }
        fd = openat(Parent, Name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            Reason = "\"" + Name + "\" on the way is a symbolic link or not a folder";
        else
            Reason = SystemError("cannot open folder \"" + Name + "\"");
    }
    return fd;
}

// A write may take only part of the data: if 4096 of 10000 bytes go out, the loop continues with
// the remaining 5904.
bool WriteAll(int Fd, const std::uint8_t* Data, std::size_t Size) {
    while (Size > 0) {
        const ssize_t n = write(Fd, Data, Size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

// Parts must be plain names, as KeyToRelativePath leaves them: O_NOFOLLOW stops links, not "..".
// Folders made on the way stay when a later step fails.
bool WriteBelow(int DirFd, const std::vector<std::string>& Parts, const std::uint8_t* Data, std::size_t Size,
                const TWriteOptions& Options, std::string& Reason) {
    if (Parts.empty()) {
        Reason = "no file name";
        return false;
    }
    // Works on a duplicate because Reset closes each folder as the walk moves on; the caller's
    // DirFd stays open.
    TFd folder(fcntl(DirFd, F_DUPFD_CLOEXEC, 0));
    if (folder.Get() < 0) {
        Reason = SystemError("cannot use the folder");
        return false;
    }
    // Stops before the last part, the file name: {"a", "b", "c.wav"} opens "a", then "b" inside
    // it.
    for (std::size_t i = 0; i + 1 < Parts.size(); ++i) {
        const int next = OpenFolder(folder.Get(), Parts[i], Reason);
        if (next < 0)
            return false;
        folder.Reset(next);
    }
    const std::string& name = Parts.back();
    struct stat existing {};
    // Looks at a link itself, not its target, so a link to a read-only file passes the mode check
    // below and is replaced.
    if (fstatat(folder.Get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0) {
        if (Options.KeepOld) {
            Reason = "\"" + name + "\" exists; kept as it is (--keep-old-files)";
            return false;
        }
        if (S_ISDIR(existing.st_mode)) {
            Reason = "\"" + name + "\" exists as a folder";
            return false;
        }
        // The mode bits, not access(): as root every file counts as writable.
        if (S_ISREG(existing.st_mode) && (existing.st_mode & 0222) == 0) {
            Reason = "\"" + name + "\" exists and is read-only; not replaced";
            return false;
        }
    }

    // Written under a fresh name and renamed into place: the rename replaces whatever stands under
    // the final name (a link is replaced, never followed) and a failed write leaves nothing behind.
    static std::mt19937_64 random{std::random_device{}()};
    std::string temp;
    int fd = -1;
    for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
        temp = ".mvdb-" + std::to_string(random()) + ".part";
        // O_EXCL ensures the file is new, and only a name already taken leads to another try. The
        // mode comes from 0666 and the umask, not from a file being replaced.
        fd = openat(folder.Get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        Reason = SystemError("cannot create a file beside \"" + name + "\"");
        return false;
    }
    TFd file(fd);
    if (!WriteAll(file.Get(), Data, Size)) {
        // The message is built before unlinkat, which could overwrite errno.
        Reason = SystemError("cannot write \"" + name + "\"");
        unlinkat(folder.Get(), temp.c_str(), 0);
        return false;
    }
    if (Options.ModifiedAt) {
        // Leaves the access time alone. It follows the writing, which would itself move the
        // modification time.
        const timespec times[2] = {{0, UTIME_OMIT}, *Options.ModifiedAt};
        if (futimens(file.Get(), times) != 0) {
            Reason = SystemError("cannot set the time of \"" + name + "\"");
            unlinkat(folder.Get(), temp.c_str(), 0);
            return false;
        }
    }
    // Closed by hand because some file systems report a failed write only here. Release comes
    // first so the destructor does not close the number again.
    if (close(file.Release()) != 0) {
        Reason = SystemError("cannot write \"" + name + "\"");
        unlinkat(folder.Get(), temp.c_str(), 0);
        return false;
    }
    // With KeepOld the name must still be free at the moment of the rename.
    const unsigned flags = Options.KeepOld ? RENAME_NOREPLACE : 0;
    if (renameat2(folder.Get(), temp.c_str(), folder.Get(), name.c_str(), flags) != 0) {
        Reason = errno == EEXIST ? "\"" + name + "\" exists; kept as it is (--keep-old-files)"
                                 : SystemError("cannot put \"" + name + "\" in place");
        unlinkat(folder.Get(), temp.c_str(), 0);
        return false;
    }
    return true;
}
