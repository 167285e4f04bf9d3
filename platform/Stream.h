#pragma once
// Byte streams: an abstract TStream with a memory and a file implementation.
//
// Read takes what is there and returns the count (0 at the end); ReadBuffer is the exact read that
// fails when fewer bytes remain. Write returns the count taken. Positions and sizes are 64-bit.
// A memory stream that cannot grow raises std::bad_alloc; a file stream never raises.

#include <soundsystem/SoundSystemVersion.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    virtual ~TStream() = default;
    TStream() = default;
    TStream(const TStream&) = delete;
    TStream& operator=(const TStream&) = delete;

    // Reads up to Count bytes at the position; returns how many were read (0 at the end or on error).
    virtual std::int32_t Read(void* Buffer, std::int32_t Count) = 0;
    // Writes Count bytes at the position; returns how many were written.
    virtual std::int32_t Write(const void* Buffer, std::int32_t Count) = 0;
    // Moves the position; returns the new position, or -1 when it cannot move there.
    virtual std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) = 0;
    virtual std::int64_t Size() = 0;

    std::int64_t Position() { return Seek(0, TSeekOrigin::soCurrent); }
    bool SetPosition(std::int64_t Pos) { return Pos >= 0 && Seek(Pos, TSeekOrigin::soBeginning) == Pos; }
    // Exact read: true only when all Count bytes were read. Count 0 succeeds.
    bool ReadBuffer(void* Buffer, std::int32_t Count);
    // Exact write: true only when all Count bytes were written.
    bool WriteBuffer(const void* Buffer, std::int32_t Count) { return Count >= 0 && Write(Buffer, Count) == Count; }
};

// A stream over a growable block of memory. Writing past the end grows it.
class TMemoryStream final : public TStream {
public:
    TMemoryStream() = default;
    // A stream over the Size bytes at Data, part of a larger block that Owner keeps alive (many
    // streams may share one block). Its bytes are read and overwritten in place; the first change of
    // its size copies them into a block of the stream's own and lets go of Owner.
    TMemoryStream(std::shared_ptr<void> Owner, std::uint8_t* Data, std::int64_t Size);

    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return FOwner ? FViewSize : static_cast<std::int64_t>(FData.size()); }

    // The bytes of the stream; valid until the next write or SetSize.
    std::uint8_t* Memory() { return FOwner ? FView : FData.data(); }
    const std::uint8_t* Memory() const { return FOwner ? FView : FData.data(); }
    void SetSize(std::int64_t NewSize);
    void Clear();
    // Makes the stream a view of the Size bytes at Data, as the constructor above does, at
    // position 0; what it held before is let go.
    void View(std::shared_ptr<void> Owner, std::uint8_t* Data, std::int64_t Size);

private:
    void OwnBytes(); // copies the bytes of a view into the stream's own block

    std::vector<std::uint8_t> FData;
    std::int64_t FPosition = 0;
    std::shared_ptr<void> FOwner; // set while the stream views a shared block
    std::uint8_t* FView = nullptr;
    std::int64_t FViewSize = 0;
};

// What identifies one state of a file: which file it is, its size and its change times.
struct TFileStamp {
    std::uint64_t Device = 0;
    std::uint64_t Inode = 0;
    std::int64_t Size = 0;
    std::int64_t ModifiedNs = 0; // nanoseconds since the epoch
    std::int64_t ChangedNs = 0;  // status change: moves on every write, and cannot be set back
    bool operator==(const TFileStamp&) const = default;
};

// A stream over a file descriptor, with advisory locks standing in for sharing modes.
class TFileStream final : public TStream {
public:
    // Creates the file or truncates it to length 0, for reading and writing, holding an exclusive
    // lock: fails (nullptr, errno saying why) when it cannot be created or another holds it open.
    static std::unique_ptr<TFileStream> Create(const std::string& FileName);
    // Opens an existing file for reading, holding a shared lock: others may read it but not create
    // it anew while it is open. Fails (nullptr, errno saying why: EISDIR for a folder, EWOULDBLOCK
    // while another holds it exclusively) when it cannot be opened or is a folder.
    static std::unique_ptr<TFileStream> OpenRead(const std::string& FileName);
    ~TFileStream() override;

    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    std::int32_t Write(const void* Buffer, std::int32_t Count) override;
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override;
    // The open file's stamp; false when it cannot be queried.
    bool Stamp(TFileStamp& Result) const;

private:
    explicit TFileStream(int Handle) : FHandle(Handle) {}
    int FHandle;
};

// True when a file (anything but a folder) of that name exists.
bool FileExists(const std::string& FileName);
