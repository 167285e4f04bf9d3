#include <soundsystem/platform/ReplaceFile.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

std::int32_t TFdStream::Read(void* Buffer, std::int32_t Count) {
    if (Count <= 0)
        return 0;
    for (;;) {
        const ssize_t n = ::read(FFd, Buffer, static_cast<std::size_t>(Count));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            FError = errno;
            return 0;
        }
        return static_cast<std::int32_t>(n);
    }
}

std::int32_t TFdStream::Write(const void* Buffer, std::int32_t Count) {
    std::int32_t done = 0;
    const auto* in = static_cast<const std::uint8_t*>(Buffer);
    while (done < Count) {
        const ssize_t n = ::write(FFd, in + done, static_cast<std::size_t>(Count - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            FError = n < 0 ? errno : ENOSPC;
            break;
        }
        done += static_cast<std::int32_t>(n);
    }
    return done;
}

std::int64_t TFdStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    const int whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET
                       : Origin == TSeekOrigin::soCurrent ? SEEK_CUR
                                                          : SEEK_END;
    const off_t r = ::lseek(FFd, static_cast<off_t>(Offset), whence);
    if (r < 0)
        FError = errno;
    return r < 0 ? -1 : static_cast<std::int64_t>(r);
}

std::int64_t TFdStream::Size() {
    struct stat st {};
    return ::fstat(FFd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

namespace {

// The temporary file a signal handler removes: a path (armed 1), or a name in the folder open as
// SignalFolder (armed 2). Only one replacement is in progress at a time.
char SignalTemp[PATH_MAX + 1];
int SignalFolder = -1;
volatile sig_atomic_t SignalArmed = 0;

extern "C" void RemoveTempAndDie(int Signal) {
    if (SignalArmed == 1)
        ::unlink(SignalTemp);
    else if (SignalArmed == 2)
        ::unlinkat(SignalFolder, SignalTemp, 0);
    // Die of the signal as if it had not been caught, so the parent sees why.
    ::signal(Signal, SIG_DFL);
    ::raise(Signal);
}

void InstallHandlers() {
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    struct sigaction action {};
    action.sa_handler = RemoveTempAndDie;
    sigemptyset(&action.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old {};
        // A signal the caller set to be ignored stays ignored, as for nohup.
        if (sigaction(s, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        sigaction(s, &action, nullptr);
    }
}

std::string FolderOf(const std::string& Path) {
    const auto slash = Path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : Path.substr(0, slash);
}

// Follows symbolic links at Path to the name of the file they end at (which may not exist yet).
std::string ResolveLinks(const std::string& Path) {
    std::string current = Path;
    for (int depth = 0; depth < 40; ++depth) {
        char target[PATH_MAX + 1];
        const ssize_t n = ::readlink(current.c_str(), target, PATH_MAX);
        if (n < 0)
            return current;
        target[n] = '\0';
        current = target[0] == '/' ? std::string(target) : FolderOf(current) + "/" + target;
    }
    return current;
}

std::string BaseOf(const std::string& Path) {
    const auto slash = Path.rfind('/');
    return slash == std::string::npos ? Path : Path.substr(slash + 1);
}

// Whether Name is one of the temporary files Begin makes for a target named Base: Base, a dot and
// the six letters or digits mkostemp puts in place of XXXXXX.
bool IsTemporaryOf(const std::string& Name, const std::string& Base) {
    if (Name.size() != Base.size() + 7 || Name.compare(0, Base.size(), Base) != 0 || Name[Base.size()] != '.')
        return false;
    for (std::size_t i = Base.size() + 1; i < Name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(Name[i]);
        if (!std::isalnum(c) || c >= 0x80)
            return false;
    }
    return true;
}

// Removes the temporary files that runs killed before they could remove them (SIGKILL, a power cut)
// left beside Target. Each temporary file is locked for as long as a run writes it, so one that is
// ours (a regular file of our user, by its name), can be locked now and is still the same file when
// locked, has no writer left: it is removed while locked.
void RemoveStaleTemporaries(const std::string& Target) {
    const std::string folder = FolderOf(Target), base = BaseOf(Target);
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(dir))
        if (IsTemporaryOf(entry->d_name, base))
            names.push_back(entry->d_name);
    ::closedir(dir);
    for (const auto& name : names) {
        const std::string path = folder + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        struct stat held {}, now {};
        if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
            ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
            now.st_ino == held.st_ino)
            ::unlink(path.c_str());
        ::close(fd);
    }
}

} // namespace

TReplaceFile::~TReplaceFile() {
    Abandon();
}

bool TReplaceFile::Begin(const std::string& Target, std::string& Reason) {
    Abandon();
    FTarget = ResolveLinks(Target);
    struct stat old {};
    const bool exists = ::stat(FTarget.c_str(), &old) == 0;
    if (exists && S_ISDIR(old.st_mode)) {
        Reason = "is a folder";
        return false;
    }
    InstallHandlers();
    RemoveStaleTemporaries(FTarget);
    std::string temp = FTarget + ".XXXXXX";
    if (temp.size() > PATH_MAX) {
        Reason = std::strerror(ENAMETOOLONG);
        return false;
    }
    // Blocked while the name is armed, so the handler never sees half a name.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &previous);
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd >= 0) {
        // Held until the file is renamed into place, so that no other run takes it for stale.
        ::flock(fd, LOCK_EX | LOCK_NB);
        std::memcpy(SignalTemp, temp.c_str(), temp.size() + 1);
        SignalArmed = 1;
        FArmed = true;
    }
    const int error = errno;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (fd < 0) {
        Reason = std::strerror(error);
        return false;
    }
    FTemp = temp;
    FFd = fd;
    FStream = std::make_unique<TFdStream>(fd);
    if (exists) {
        // The owner first: changing it may clear mode bits that fchmod then sets again.
        if (::fchown(fd, old.st_uid, old.st_gid) != 0) {
            // Not permitted for another's file: the new file stays ours.
        }
        ::fchmod(fd, old.st_mode & 07777);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd, 0666 & ~mask);
    }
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
    if (::fsync(FFd) != 0) {
        Reason = std::strerror(errno);
        Abandon();
        return false;
    }
    // Renamed while still open and locked: closed first, it could be taken for a stale one.
    if (::rename(FTemp.c_str(), FTarget.c_str()) != 0) {
        Reason = std::strerror(errno);
        Abandon();
        return false;
    }
    const int fd = FFd;
    FFd = -1;
    FStream.reset();
    if (::close(fd) != 0) {
        // The complete file is in place; what close reports here has been checked by fsync.
    }
    SignalArmed = 0;
    FArmed = false;
    FTemp.clear();
    // The rename is durable once the folder that holds both names is synced.
    const int dir = ::open(FolderOf(FTarget).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        Reason = std::string("the folder cannot be synced: ") + std::strerror(errno);
        return false;
    }
    const bool synced = ::fsync(dir) == 0 || errno == EINVAL; // some file systems cannot sync a folder
    const int error = errno;
    ::close(dir);
    if (!synced) {
        Reason = std::string("the folder cannot be synced: ") + std::strerror(error);
        return false;
    }
    return true;
}

void TReplaceFile::Abandon() {
    FStream.reset();
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
    if (!FTemp.empty()) {
        ::unlink(FTemp.c_str());
        FTemp.clear();
    }
    if (FArmed) {
        SignalArmed = 0;
        FArmed = false;
    }
}

TRemoveOnInterrupt::TRemoveOnInterrupt(int Folder, const std::string& Name) {
    if (Name.size() > PATH_MAX)
        return;
    InstallHandlers();
    // Blocked while the name is armed, so the handler never sees half a name.
    sigset_t block, previous;
    sigemptyset(&block);
    for (int s : {SIGINT, SIGTERM, SIGHUP})
        sigaddset(&block, s);
    sigprocmask(SIG_BLOCK, &block, &previous);
    std::memcpy(SignalTemp, Name.c_str(), Name.size() + 1);
    SignalFolder = Folder;
    SignalArmed = 2;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

TRemoveOnInterrupt::~TRemoveOnInterrupt() {
    SignalArmed = 0;
}

TFolderLock::TFolderLock(const std::string& Target) {
    FFd = ::open(FolderOf(ResolveLinks(Target)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (FFd < 0)
        return;
    int result;
    do
        result = ::flock(FFd, LOCK_EX); // waits for another update of this folder to finish
    while (result != 0 && errno == EINTR);
}

TFolderLock::~TFolderLock() {
    if (FFd >= 0)
        ::close(FFd); // closing gives the lock back
}
