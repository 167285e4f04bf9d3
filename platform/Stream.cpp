#include <soundsystem/platform/Stream.h>

#include <soundsystem/platform/File.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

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
    int Fd = platform::OpenFile(FileName, platform::omReadWrite | platform::omCreate);
    if (Fd < 0)
        return nullptr;
    if (!platform::LockFile(Fd, true, false) || !platform::TruncateFile(Fd, 0)) {
        const int Error = errno;
        platform::CloseFile(Fd);
        errno = Error;
        return nullptr;
    }
    return std::unique_ptr<TFileStream>(new TFileStream(Fd));
}

std::unique_ptr<TFileStream> TFileStream::OpenRead(const std::string& FileName) {
    // Opened without blocking, so a FIFO with no writer cannot hold the caller in open(); a FIFO or
    // a socket is then refused (a stream that cannot seek is no file to read records from), and
    // anything else reads with blocking as usual.
    int Fd = platform::OpenFile(FileName, platform::omRead | platform::omNonBlocking);
    if (Fd < 0)
        return nullptr;
    platform::TFileStatus St;
    int Error = 0;
    if (!platform::FileStatus(Fd, St))
        Error = errno;
    else if (St.Kind == platform::TFileKind::Folder)
        Error = EISDIR;
    else if (St.Kind == platform::TFileKind::Pipe || St.Kind == platform::TFileKind::Socket)
        Error = ESPIPE;
    else if (!platform::SetBlocking(Fd) || !platform::LockFile(Fd, false, false))
        Error = errno;
    if (Error != 0) {
        platform::CloseFile(Fd);
        errno = Error;
        return nullptr;
    }
    return std::unique_ptr<TFileStream>(new TFileStream(Fd));
}

TFileStream::~TFileStream() { platform::CloseFile(FHandle); }

std::int32_t TFileStream::Read(void* Buffer, std::int32_t Count) {
    if (Count <= 0)
        return 0;
    std::int64_t N;
    do
        N = platform::ReadFile(FHandle, Buffer, static_cast<std::size_t>(Count));
    while (N < 0 && errno == EINTR);
    return N < 0 ? 0 : static_cast<std::int32_t>(N);
}

std::int32_t TFileStream::Write(const void* Buffer, std::int32_t Count) {
    std::int32_t Done = 0;
    const auto* In = static_cast<const std::uint8_t*>(Buffer);
    while (Done < Count) {
        const std::int64_t N = platform::WriteFile(FHandle, In + Done, static_cast<std::size_t>(Count - Done));
        if (N < 0 && errno == EINTR)
            continue;
        if (N <= 0)
            break;
        Done += static_cast<std::int32_t>(N);
    }
    return Done;
}

std::int64_t TFileStream::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    return platform::SeekFile(FHandle, Offset, Origin);
}

std::int64_t TFileStream::Size() {
    platform::TFileStatus St;
    return platform::FileStatus(FHandle, St) ? St.Size : -1;
}

bool TFileStream::Stamp(TFileStamp& Result) const {
    platform::TFileStatus St;
    if (!platform::FileStatus(FHandle, St))
        return false;
    Result.Device = St.Device;
    Result.Inode = St.Inode;
    Result.Size = St.Size;
    Result.ModifiedNs = static_cast<std::int64_t>(St.Modified.tv_sec) * 1000000000 + St.Modified.tv_nsec;
    Result.ChangedNs = static_cast<std::int64_t>(St.Changed.tv_sec) * 1000000000 + St.Changed.tv_nsec;
    return true;
}

bool FileExists(const std::string& FileName) {
    platform::TFileStatus St;
    return platform::PathStatus(FileName, St) && St.Kind != platform::TFileKind::Folder;
}
