#include "ExtractPath.h"

#include <soundsystem/platform/File.h>
#include <soundsystem/platform/ReplaceFile.h>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <random>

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

class TFd {
public:
    explicit TFd(int Fd = -1) : FFd(Fd) {}
    TFd(const TFd&) = delete;
    TFd& operator=(const TFd&) = delete;
    ~TFd() { Reset(-1); }
    void Reset(int Fd) {
        if (FFd >= 0)
            platform::CloseFile(FFd);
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
    constexpr unsigned Folder = platform::omRead | platform::omFolder | platform::omNoFollow;
    int fd = platform::OpenFileIn(Parent, Name, Folder);
    if (fd < 0 && errno == ENOENT) {
        if (!platform::MakeFolderIn(Parent, Name) && errno != EEXIST) {
            Reason = SystemError("cannot make folder \"" + Name + "\"");
            return -1;
        }
        fd = platform::OpenFileIn(Parent, Name, Folder);
    }
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            Reason = "\"" + Name + "\" on the way is a symbolic link or not a folder";
        else
            Reason = SystemError("cannot open folder \"" + Name + "\"");
    }
    return fd;
}

bool WriteAll(int Fd, const std::uint8_t* Data, std::size_t Size) {
    while (Size > 0) {
        const std::int64_t n = platform::WriteFile(Fd, Data, Size);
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

bool WriteBelow(int DirFd, const std::vector<std::string>& Parts, const std::uint8_t* Data, std::size_t Size,
                const TWriteOptions& Options, std::string& Reason) {
    if (Parts.empty()) {
        Reason = "no file name";
        return false;
    }
    TFd folder(platform::DuplicateFile(DirFd));
    if (folder.Get() < 0) {
        Reason = SystemError("cannot use the folder");
        return false;
    }
    for (std::size_t i = 0; i + 1 < Parts.size(); ++i) {
        const int next = OpenFolder(folder.Get(), Parts[i], Reason);
        if (next < 0)
            return false;
        folder.Reset(next);
    }
    const std::string& name = Parts.back();
    platform::TFileStatus existing;
    if (platform::PathStatusIn(folder.Get(), name, existing, false)) {
        if (Options.KeepOld) {
            Reason = "\"" + name + "\" exists; kept as it is (--keep-old-files)";
            return false;
        }
        if (existing.Kind == platform::TFileKind::Folder) {
            Reason = "\"" + name + "\" exists as a folder";
            return false;
        }
        // The mode bits, not access(): as root every file counts as writable.
        if (existing.Kind == platform::TFileKind::Regular && (existing.Mode & 0222) == 0) {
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
        fd = platform::OpenFileIn(folder.Get(), temp,
                                  platform::omWrite | platform::omCreate | platform::omExclusive | platform::omNoFollow);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        Reason = SystemError("cannot create a file beside \"" + name + "\"");
        return false;
    }
    TFd file(fd);
    // A signal while the file is written or put in place ends the run without leaving it.
    const TRemoveOnInterrupt removal(folder.Get(), temp);
    if (!WriteAll(file.Get(), Data, Size)) {
        Reason = SystemError("cannot write \"" + name + "\"");
        platform::RemoveFileIn(folder.Get(), temp);
        return false;
    }
    if (Options.ModifiedAt) {
        if (!platform::SetModifiedTime(file.Get(), *Options.ModifiedAt)) {
            Reason = SystemError("cannot set the time of \"" + name + "\"");
            platform::RemoveFileIn(folder.Get(), temp);
            return false;
        }
    }
    if (!platform::CloseFile(file.Release())) {
        Reason = SystemError("cannot write \"" + name + "\"");
        platform::RemoveFileIn(folder.Get(), temp);
        return false;
    }
    // With KeepOld the name must still be free at the moment of the rename.
    if (!platform::RenameIn(folder.Get(), temp, name, Options.KeepOld)) {
        Reason = errno == EEXIST ? "\"" + name + "\" exists; kept as it is (--keep-old-files)"
                                 : SystemError("cannot put \"" + name + "\" in place");
        platform::RemoveFileIn(folder.Get(), temp);
        return false;
    }
    return true;
}
