#include "platform/Stream.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

bool TStream::ReadBuffer(void* Buffer, std::int32_t Count) {
    if (Count < 0)
        return false;
    auto* Out = static_cast<std::uint8_t*>(Buffer);
    std::int32_t Done = 0;
    // A plain read may return less than asked before the end (a pipe, a signal), so go on until
    // the stream has nothing more to give.
    while (Done < Count) {
        std::int32_t Got = Read(Out + Done, Count - Done);
        if (Got <= 0)
            return false;
        Done += Got;
    }
    return true;
}

TMemoryStream::TMemoryStream(std::shared_ptr<void> Owner, std::uint8_t* Data, std::int64_t Size)
    : FOwner(Data && Size > 0 ? std::move(Owner) : nullptr), FView(FOwner ? Data : nullptr),
      FViewSize(FOwner ? Size : 0) {}

void TMemoryStream::View(std::shared_ptr<void> Owner, std::uint8_t* Data, std::int64_t Size) {
    Clear();
    if (!Data || Size <= 0)
        return;
    FOwner = std::move(Owner);
    FView = FOwner ? Data : nullptr;
    FViewSize = FOwner ? Size : 0;
}

void TMemoryStream::OwnBytes() {
    if (!FOwner)
        return;
    std::vector<std::uint8_t> Own(FView, FView + FViewSize); // raises std::bad_alloc, leaving the view
    FData.swap(Own);
    FOwner.reset();
    FView = nullptr;
    FViewSize = 0;
}

std::int32_t TMemoryStream::Read(void* Buffer, std::int32_t Count) {
    if (Count <= 0 || FPosition >= Size())
        return 0;
    auto Avail = Size() - FPosition;
    auto N = static_cast<std::int32_t>(std::min<std::int64_t>(Count, Avail));
    std::memcpy(Buffer, Memory() + FPosition, static_cast<std::size_t>(N));
    FPosition += N;
    return N;
}

std::int32_t TMemoryStream::Write(const void* Buffer, std::int32_t Count) {
    if (Count <= 0)
        return 0;
    auto End = FPosition + Count;
    if (End > Size()) {
        OwnBytes();
        FData.resize(static_cast<std::size_t>(End)); // raises std::bad_alloc when memory runs out
    }
    std::memcpy(Memory() + FPosition, Buffer, static_cast<std::size_t>(Count));
    FPosition = End;
    return Count;
}

std::int64_t TMemoryStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    std::int64_t Base = Origin == TSeekOrigin::soBeginning ? 0 : Origin == TSeekOrigin::soCurrent ? FPosition : Size();
    if ((Offset > 0 && Base > std::numeric_limits<std::int64_t>::max() - Offset) || Base + Offset < 0)
        return -1;
    // As with a file, the position may lie past the end; a write there fills the gap with zeros.
    FPosition = Base + Offset;
    return FPosition;
}

void TMemoryStream::SetSize(std::int64_t NewSize) {
    if (NewSize < 0)
        NewSize = 0;
    if (NewSize != Size()) {
        OwnBytes();
        FData.resize(static_cast<std::size_t>(NewSize));
    }
    FPosition = std::min(FPosition, NewSize);
}

void TMemoryStream::Clear() {
    FOwner.reset();
    FView = nullptr;
    FViewSize = 0;
    FData.clear();
    FData.shrink_to_fit();
    FPosition = 0;
}

std::unique_ptr<TFileStream> TFileStream::Create(const std::string& FileName) {
    // Not O_TRUNC: the file is emptied only once the exclusive lock is held, so a file that another
    // holds open is left as it is.
    int Fd = ::open(FileName.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (Fd < 0)
        return nullptr;
    if (::flock(Fd, LOCK_EX | LOCK_NB) != 0 || ::ftruncate(Fd, 0) != 0) {
        const int Error = errno;
        ::close(Fd);
        errno = Error;
        return nullptr;
    }
    return std::unique_ptr<TFileStream>(new TFileStream(Fd));
}

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& FileName) {
    // Opened without blocking, so a FIFO with no writer cannot hold the caller in open(); a FIFO or
    // a socket is then refused (a stream that cannot seek is no file to read records from), and
    // anything else reads with blocking as usual.
    int Fd = ::open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (Fd < 0)
        return nullptr;
    struct stat St {};
    int Error = 0;
    if (::fstat(Fd, &St) != 0)
        Error = errno;
    else if (S_ISDIR(St.st_mode))
        Error = EISDIR;
    else if (S_ISFIFO(St.st_mode) || S_ISSOCK(St.st_mode))
        Error = ESPIPE;
    else if (::fcntl(Fd, F_SETFL, ::fcntl(Fd, F_GETFL) & ~O_NONBLOCK) != 0 || ::flock(Fd, LOCK_SH | LOCK_NB) != 0)
        Error = errno;
    if (Error != 0) {
        ::close(Fd);
        errno = Error;
        return nullptr;
    }
    return std::unique_ptr<TFileStream>(new TFileStream(Fd));
}

TFileStream::~TFileStream() { ::close(FHandle); }

std::int32_t TFileStream::Read(void* Buffer, std::int32_t Count) {
    if (Count <= 0)
        return 0;
    ssize_t N;
    do
        N = ::read(FHandle, Buffer, static_cast<std::size_t>(Count));
    while (N < 0 && errno == EINTR);
    return N < 0 ? 0 : static_cast<std::int32_t>(N);
}

std::int32_t TFileStream::Write(const void* Buffer, std::int32_t Count) {
    std::int32_t Done = 0;
    const auto* In = static_cast<const std::uint8_t*>(Buffer);
    while (Done < Count) {
        ssize_t N = ::write(FHandle, In + Done, static_cast<std::size_t>(Count - Done));
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            break;
        Done += static_cast<std::int32_t>(N);
    }
    return Done;
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    int Whence = Origin == TSeekOrigin::soBeginning ? SEEK_SET : Origin == TSeekOrigin::soCurrent ? SEEK_CUR : SEEK_END;
    off_t R = ::lseek(FHandle, static_cast<off_t>(Offset), Whence);
    return R < 0 ? -1 : static_cast<std::int64_t>(R);
}

std::int64_t TFileStream::Size() {
    struct stat St {};
    return ::fstat(FHandle, &St) == 0 ? static_cast<std::int64_t>(St.st_size) : -1;
}

bool TFileStream::Stamp(TFileStamp& Result) const {
    struct stat St {};
    if (::fstat(FHandle, &St) != 0)
        return false;
    Result.Device = static_cast<std::uint64_t>(St.st_dev);
    Result.Inode = static_cast<std::uint64_t>(St.st_ino);
    Result.Size = static_cast<std::int64_t>(St.st_size);
    Result.ModifiedNs = static_cast<std::int64_t>(St.st_mtim.tv_sec) * 1000000000 + St.st_mtim.tv_nsec;
    Result.ChangedNs = static_cast<std::int64_t>(St.st_ctim.tv_sec) * 1000000000 + St.st_ctim.tv_nsec;
    return true;
}

bool FileExists(const std::string& FileName) {
    struct stat St {};
    return ::stat(FileName.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}
