#include "archive/MorvaneDb.h"

#include "codec/Blowfish.h"
#include "codec/MorvaneData.h"
#include "codec/MorvaneMD5.h"
#include "archive/StreamEx.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <new>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <strings.h>
#include <sys/mman.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t Limit31 = 0x80000000u; // positions and sizes are signed 32-bit quantities
// Deflate codes at most 258 bytes in 2 bits, so no stream inflates to more than 1032 times its size.
constexpr std::uint64_t MaxInflateRatio = 1032;
// Tables shorter than this are searched by scanning; longer ones get a hash index on first use.
constexpr std::size_t IndexThreshold = 32;

std::string FoldCase(const std::string& Key) {
    std::string Folded = Key;
    for (auto& Ch : Folded)
        if (Ch >= 'A' && Ch <= 'Z')
            Ch = static_cast<char>(Ch - 'A' + 'a');
    return Folded;
}

std::uint32_t LoadLittle(const std::uint8_t* P) {
    std::uint32_t V;
    std::memcpy(&V, P, 4);
    return V;
}

// A read-only view of another stream through a window of its bytes. The table and the record
// headers are many small values, often close together; reading them through the window costs one
// system call per window instead of one per value.
class TWindowReader final : public TStream {
public:
    explicit TWindowReader(TStream& Base) : FBase(Base), FSize(Base.Size()), FWindow(WindowSize) {}

    std::int32_t Read(void* Buffer, std::int32_t Count) override {
        auto* Out = static_cast<std::uint8_t*>(Buffer);
        std::int32_t Done = 0;
        while (Done < Count) {
            if (FPos < FStart || FPos >= FStart + FLength) {
                if (!Fill())
                    break;
            }
            auto Offset = static_cast<std::size_t>(FPos - FStart);
            auto N =
                static_cast<std::int32_t>(std::min<std::int64_t>(Count - Done, FLength - (FPos - FStart)));
            std::memcpy(Out + Done, FWindow.data() + Offset, static_cast<std::size_t>(N));
            Done += N;
            FPos += N;
        }
        return Done;
    }
    std::int32_t Write(const void*, std::int32_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override {
        std::int64_t Base = Origin == TSeekOrigin::soBeginning ? 0
                            : Origin == TSeekOrigin::soCurrent ? FPos
                                                               : FSize;
        if (Base + Offset < 0)
            return -1;
        FPos = Base + Offset;
        return FPos;
    }
    std::int64_t Size() override { return FSize; }

private:
    static constexpr std::int32_t WindowSize = 64 * 1024;
    bool Fill() {
        FStart = FPos;
        FLength = 0;
        if (FBase.Seek(FPos, TSeekOrigin::soBeginning) != FPos)
            return false;
        while (FLength < WindowSize) {
            std::int32_t Got =
                FBase.Read(FWindow.data() + FLength, WindowSize - static_cast<std::int32_t>(FLength));
            if (Got <= 0)
                break;
            FLength += Got;
        }
        return FLength > 0;
    }

    TStream& FBase;
    std::int64_t FSize;
    std::vector<std::uint8_t> FWindow;
    std::int64_t FStart = 0, FLength = 0, FPos = 0;
};

bool Settled(const TFileStamp& Stamp, std::int64_t NowNs) {
    // File times come from a clock that advances in ticks of a few milliseconds; on file systems
    // that keep whole seconds only, a write within the same second may leave them unchanged. A
    // stamp older than the tick (or the second) cannot be repeated by a later write.
    bool WholeSeconds = Stamp.ChangedNs % 1000000000 == 0 && Stamp.ModifiedNs % 1000000000 == 0;
    std::int64_t Margin = WholeSeconds ? 2000000000 : 50000000;
    return Stamp.ChangedNs < NowNs - Margin && Stamp.ModifiedNs < NowNs - Margin;
}

std::int64_t NowNs() {
    timespec Ts{};
    clock_gettime(CLOCK_REALTIME, &Ts);
    return static_cast<std::int64_t>(Ts.tv_sec) * 1000000000 + Ts.tv_nsec;
}

// Records from this size on are read, deciphered, inflated and digested at once on four threads,
// each stage following the one before it through the payload; the bytes and the verdict are those
// of running the stages one after the other. Below it, starting threads costs more than it saves.
constexpr std::uint32_t OverlapFrom = 4u << 20;
constexpr std::int32_t Piece = 1 << 20;                        // bytes a stage takes before it tells the next
constexpr std::int64_t OutputFinished = std::int64_t{1} << 62; // set in the output count when inflation ended

// A count that one stage raises and the next one follows; -1 stops the followers.
struct TStageCount {
    std::atomic<std::int64_t> Value{0};
    void Publish(std::int64_t V) {
        Value.store(V, std::memory_order_release);
        Value.notify_all();
    }
    // Waits until the count differs from Seen; returns the new count.
    std::int64_t Await(std::int64_t Seen) {
        Value.wait(Seen, std::memory_order_acquire);
        return Value.load(std::memory_order_acquire);
    }
};

// Reads PackedSize payload bytes from File at PayloadStart into Payload, deciphers them when Key is
// given, and inflates them into Content, digesting the content as it comes. Returns the inflated size
// as DecompressToBuffer does (0 as well when the read failed, with ReadOk false); Digest is valid when
// that equals Capacity. Raises std::system_error when no thread can be started, before anything is read.
std::int32_t ReadOverlapped(TFileStream& File, std::int64_t PayloadStart, std::uint8_t* Payload,
                            std::int32_t PackedSize, const std::uint8_t* Key, std::int32_t KeyLength,
                            const std::uint8_t* IV, std::uint8_t* Content, std::uint32_t Capacity,
                            std::uint8_t Digest[16], bool& ReadOk) {
    TStageCount Read, Deciphered, Output;
    TStageCount& Input = Key ? Deciphered : Read; // what the inflater may take
    std::atomic<bool> Cancel{false};
    std::atomic<bool> ReadFailed{false};

    auto Digester = [&] {
        // First fault in the content's pages ahead of the inflater, which would otherwise take every
        // page fault of a fresh buffer on the critical path. The bytes are not touched.
        auto Page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
        auto First = (reinterpret_cast<std::uintptr_t>(Content) + Page - 1) / Page * Page;
        auto Last = (reinterpret_cast<std::uintptr_t>(Content) + Capacity) / Page * Page;
        for (std::uintptr_t At = First; At < Last && !Cancel.load(std::memory_order_relaxed); At += Piece)
            if (madvise(reinterpret_cast<void*>(At), std::min<std::uintptr_t>(Piece, Last - At),
                        MADV_POPULATE_WRITE) != 0)
                break;
        TMD5Context Context;
        MD5Init(Context);
        std::int64_t Hashed = 0, Seen = 0;
        for (;;) {
            bool Finished = (Seen & OutputFinished) != 0;
            std::int64_t Upto = Seen & ~OutputFinished;
            std::int64_t Whole = Finished ? Upto : Upto / 64 * 64;
            if (Whole > Hashed) {
                MD5Update(Context, Content + Hashed, static_cast<std::size_t>(Whole - Hashed));
                Hashed = Whole;
            }
            if (Finished)
                break;
            Seen = Output.Await(Seen);
        }
        MD5Final(Context, Digest);
    };
    auto Reader = [&] {
        std::int64_t Done = 0;
        bool Ok = File.Seek(PayloadStart, TSeekOrigin::soBeginning) == PayloadStart;
        while (Ok && Done < PackedSize && !Cancel.load(std::memory_order_relaxed)) {
            auto N = static_cast<std::int32_t>(std::min<std::int64_t>(Piece, PackedSize - Done));
            Ok = File.ReadBuffer(Payload + Done, N);
            if (Ok) {
                Done += N;
                Read.Publish(Done);
            }
        }
        if (!Ok) {
            ReadFailed.store(true, std::memory_order_relaxed);
            Read.Publish(-1);
        }
    };
    auto Decipherer = [&] {
        TCipherContext Context;
        InitCipher(Context, Key, KeyLength, IV);
        const std::int64_t Blocks = PackedSize / 8 * 8;
        std::int64_t Done = 0, Seen = 0;
        while (Seen >= 0 && Done < PackedSize && !Cancel.load(std::memory_order_relaxed)) {
            std::int64_t Upto = std::min<std::int64_t>(Seen / 8 * 8, Blocks);
            if (Upto > Done) {
                DecryptBlocks(Context, Payload + Done, static_cast<std::int32_t>(Upto - Done));
                Done = Upto;
                Deciphered.Publish(Done);
            }
            if (Seen == PackedSize) {
                Done = PackedSize; // the last PackedSize mod 8 bytes are stored as they are
                Deciphered.Publish(Done);
            } else {
                Seen = Read.Await(Seen);
            }
        }
        WipeCipher(Context);
        if (Seen < 0)
            Deciphered.Publish(-1);
    };

    std::thread Threads[3];
    int Started = 0;
    try {
        Threads[Started] = std::thread(Digester);
        ++Started;
        if (Key) {
            Threads[Started] = std::thread(Decipherer);
            ++Started;
        }
        Threads[Started] = std::thread(Reader);
        ++Started;
    } catch (...) {
        // Nothing has been read: stop the stages that run and let the caller go on without them.
        Cancel.store(true);
        Read.Publish(-1);
        Output.Publish(OutputFinished);
        for (int I = 0; I < Started; ++I)
            Threads[I].join();
        throw;
    }
    TInflateProgress Progress;
    Progress.InputReady = &Input.Value;
    Progress.OutputDone = &Output.Value;
    std::int32_t Result = DecompressToBuffer(Payload, Content, PackedSize, Capacity, Progress);
    Cancel.store(true, std::memory_order_relaxed);
    // The digest covers the content only when it was produced exactly.
    std::int64_t Final = Result > 0 && static_cast<std::uint32_t>(Result) == Capacity ? Capacity : 0;
    Output.Publish(Final | OutputFinished);
    for (int I = 0; I < Started; ++I)
        Threads[I].join();
    ReadOk = !ReadFailed.load();
    return ReadOk ? Result : 0;
}
} // namespace

struct TMVDb::TTable {
    TMVDbHeader Header;
    std::vector<TRecordInfo> Records;
    // Folded key to its lowest index, built on the first look-up of a long table.
    mutable std::unordered_map<std::string, std::int32_t> Index;
    mutable bool Indexed = false;

    std::int32_t Find(const std::string& Key) const {
        std::string Folded = FoldCase(Key);
        if (Records.size() < IndexThreshold) {
            for (std::size_t I = 0; I < Records.size(); ++I)
                if (FoldCase(Records[I].Key) == Folded)
                    return static_cast<std::int32_t>(I);
            return -1;
        }
        if (!Indexed) {
            Index.reserve(Records.size());
            for (std::size_t I = 0; I < Records.size(); ++I)
                Index.emplace(FoldCase(Records[I].Key), static_cast<std::int32_t>(I)); // keeps the first
            Indexed = true;
        }
        auto It = Index.find(Folded);
        return It == Index.end() ? -1 : It->second;
    }
};

TMVDb::TMVDb() = default;

TMVDb::~TMVDb() {
    explicit_bzero(FCipherKey, sizeof FCipherKey);
}

void TMVDb::SetFileName(const std::string& Value) {
    FFileName = Value;
    FOpened = false;
}

void TMVDb::SetCipherKey(const void* Key, std::int32_t Length) {
    explicit_bzero(FCipherKey, sizeof FCipherKey);
    FCipherKeyLength = 0;
    if (!Key || Length <= 0)
        return;
    FCipherKeyLength = std::min(Length, MVDbMaxCipherKey);
    std::memcpy(FCipherKey, Key, static_cast<std::size_t>(FCipherKeyLength));
}

bool TMVDb::EnsureOpen() {
    return FOpened || Open();
}

bool TMVDb::Open() {
    bool Result = false;
    switch (FOpenMode) {
    case opUpdate:
        Result = FileExists(FFileName) ? ReadTable() : CreateEmpty();
        break;
    case opOverwrite:
        Result = CreateEmpty();
        break;
    case opReadOnly:
        Result = ReadTable();
        break;
    }
    FOpened = Result;
    return Result;
}

bool TMVDb::CreateEmpty() {
    std::memcpy(FHeader.Magic, "MVDb", 4);
    FHeader.RecordCount = 0;
    FHeader.TableOffset = MVDbHeaderSize;
    auto File = TFileStream::Create(FFileName);
    if (!File)
        return false;
    std::uint8_t Bytes[MVDbHeaderSize];
    std::memcpy(Bytes, FHeader.Magic, 4);
    std::memcpy(Bytes + 4, &FHeader.RecordCount, 4);
    std::memcpy(Bytes + 8, &FHeader.TableOffset, 4);
    bool Result = File->Write(Bytes, MVDbHeaderSize) == MVDbHeaderSize;
    File.reset();
    FTable.reset();
    return Result;
}

bool TMVDb::ReadHeader() {
    return false;
}

bool TMVDb::ReadHeader(TStream& Stream) {
    if (Stream.Seek(0, TSeekOrigin::soBeginning) != 0)
        return false;
    std::uint8_t Bytes[MVDbHeaderSize];
    std::int32_t Got = 0;
    while (Got < MVDbHeaderSize) {
        std::int32_t N = Stream.Read(Bytes + Got, MVDbHeaderSize - Got);
        if (N <= 0)
            break;
        Got += N;
    }
    // A short file leaves in the header whatever was read.
    std::uint8_t Whole[MVDbHeaderSize] = {};
    std::memcpy(Whole, &FHeader.Magic, 4);
    std::memcpy(Whole + 4, &FHeader.RecordCount, 4);
    std::memcpy(Whole + 8, &FHeader.TableOffset, 4);
    std::memcpy(Whole, Bytes, static_cast<std::size_t>(Got));
    std::memcpy(FHeader.Magic, Whole, 4);
    std::memcpy(&FHeader.RecordCount, Whole + 4, 4);
    std::memcpy(&FHeader.TableOffset, Whole + 8, 4);
    return Got == MVDbHeaderSize;
}

bool TMVDb::ReadTable() {
    FTable.reset();
    auto File = TFileStream::OpenRead(FFileName);
    if (!File)
        return false;
    return ReadTableFromFile(*File);
}

bool TMVDb::ReadTable(TStream& Stream) {
    if (auto* File = dynamic_cast<TFileStream*>(&Stream))
        return ReadTableFromFile(*File);
    return ParseTable(Stream);
}

bool TMVDb::ReadTableFromFile(TFileStream& File) {
    TFileStamp Stamp;
    bool Stamped = File.Stamp(Stamp);
    if (Stamped && FCache && Stamp == FCacheStamp) {
        FTable = FCache;
        FHeader = FCache->Header;
        return true;
    }
    std::int64_t Before = NowNs();
    FCache.reset();
    bool Result = ParseTable(File);
    if (Result && Stamped && Settled(Stamp, Before)) {
        FCache = FTable;
        FCacheStamp = Stamp;
    }
    return Result;
}

bool TMVDb::ParseTable(TStream& Stream) {
    FTable.reset();
    TWindowReader Reader(Stream);
    if (!ReadHeader(Reader))
        return false;

    auto Table = std::make_shared<TTable>();
    Table->Header = FHeader;
    const std::uint32_t Count = FHeader.RecordCount;
    if (Count == 0) {
        FTable = std::move(Table);
        return true;
    }
    // Every entry takes at least 8 bytes: a count that cannot fit after TableOffset is damage, and
    // is refused before anything is sized by it.
    const std::int64_t FileSize = Reader.Size();
    if (FHeader.TableOffset >= Limit31 || Count >= Limit31)
        return false;
    if (FileSize >= 0) {
        std::int64_t Room = std::max<std::int64_t>(0, FileSize - FHeader.TableOffset);
        if (static_cast<std::int64_t>(Count) > Room / 8)
            return false;
    }
    Table->Records.resize(Count); // a failure to allocate is raised to the caller

    try {
        Reader.Seek(FHeader.TableOffset, TSeekOrigin::soBeginning);
        for (auto& Record : Table->Records) {
            Record.Key = StreamReadString(Reader);
            Record.Offset = StreamReadUInt32(Reader);
        }
    } catch (const EStreamReadError&) {
        return false;
    } catch (const std::bad_alloc&) { // a key length no string can hold
        return false;
    }

    bool Result = true;
    for (auto& Record : Table->Records) {
        if (Record.Offset >= Limit31) {
            Result = false;
            break;
        }
        try {
            Reader.Seek(Record.Offset, TSeekOrigin::soBeginning);
            Record.RecordType = StreamReadWord(Reader);
            Record.UnpackedSize = StreamReadUInt32(Reader);
            Record.PackedSize = StreamReadUInt32(Reader);
            Record.TimeStamp = StreamReadDouble(Reader);
            if (!Reader.ReadBuffer(Record.Digest, 16))
                throw EStreamReadError("digest");
            Record.Encrypted = (StreamReadWord(Reader) & 0xFF) != 0;
            if (!Reader.ReadBuffer(Record.InitVector, 8))
                throw EStreamReadError("init vector");
        } catch (const EStreamReadError&) {
            Result = false;
            break;
        }
    }
    FTable = std::move(Table);
    return Result;
}

std::int32_t TMVDb::IndexOf(const std::string& Key) const {
    return FTable ? FTable->Find(Key) : -1;
}

std::int32_t TMVDb::RecordCount() const {
    return FTable ? static_cast<std::int32_t>(FTable->Records.size()) : 0;
}

std::string TMVDb::RecordKey(std::int32_t Index) const {
    if (Index < 0 || Index >= RecordCount())
        return "[invalid-record-#]";
    return FTable->Records[static_cast<std::size_t>(Index)].Key;
}

const std::vector<TRecordInfo>& TMVDb::Records() const {
    static const std::vector<TRecordInfo> None;
    return FTable ? FTable->Records : None;
}

bool TMVDb::ReadRecord(const std::string& Key, TContent& Content, std::int32_t& ContentSize) {
    Content.reset();
    ContentSize = 0;
    // Key may be a key of the current list, which the table read below replaces.
    std::shared_ptr<TTable> Previous = FTable;
    auto File = TFileStream::OpenRead(FFileName);
    if (!File)
        return false;
    // The table is read again on every record read, so a changed archive is seen.
    if (!ReadTableFromFile(*File))
        return false;
    std::int32_t Index = IndexOf(Key);
    if (Index < 0)
        return false;
    std::shared_ptr<TTable> Table = FTable;
    const TRecordInfo& Record = Table->Records[static_cast<std::size_t>(Index)];

    // Bound everything by the file before any buffer is obtained.
    if (Record.Offset >= Limit31 || Record.PackedSize >= Limit31 || Record.UnpackedSize >= Limit31)
        return false;
    std::int64_t PayloadStart = static_cast<std::int64_t>(Record.Offset) + MVDbRecordHeaderSize;
    if (PayloadStart + Record.PackedSize > File->Size())
        return false;
    if (Record.UnpackedSize > MaxInflateRatio * Record.PackedSize)
        return false;

    TContent Payload = std::make_unique_for_overwrite<std::uint8_t[]>(Record.PackedSize);
    const auto PackedSize = static_cast<std::int32_t>(Record.PackedSize);
    const bool Decipher = Record.Encrypted && FCipherKeyLength > 0;
    std::uint8_t Digest[16];
    TContent Unpacked;
    bool Overlapped = false;
    if (Record.UnpackedSize >= OverlapFrom) {
        TContent Buffer = std::make_unique_for_overwrite<std::uint8_t[]>(Record.UnpackedSize);
        try {
            bool ReadOk = true;
            std::int32_t Got = ReadOverlapped(
                *File, PayloadStart, Payload.get(), PackedSize, Decipher ? FCipherKey : nullptr,
                FCipherKeyLength, Record.InitVector, Buffer.get(), Record.UnpackedSize, Digest, ReadOk);
            File.reset();
            if (!ReadOk || Got == 0 || static_cast<std::uint32_t>(Got) != Record.UnpackedSize)
                return false;
            Unpacked = std::move(Buffer);
            Overlapped = true;
        } catch (const std::system_error&) {
            // No thread to spare: the stages run one after the other below.
        }
    }
    if (!Overlapped) {
        if (File->Seek(PayloadStart, TSeekOrigin::soBeginning) != PayloadStart ||
            !File->ReadBuffer(Payload.get(), PackedSize))
            return false;
        File.reset(); // everything after this works in memory
        if (Decipher)
            DecryptBuffer(Payload.get(), PackedSize, FCipherKey, FCipherKeyLength,
                          LoadLittle(Record.InitVector), LoadLittle(Record.InitVector + 4));
        if (!UnpackPayload(Payload.get(), PackedSize, Record.UnpackedSize, Unpacked))
            return false;
        Payload.reset();
        DigestBuffer(Unpacked.get(), static_cast<std::int32_t>(Record.UnpackedSize), Digest);
    }
    if (std::memcmp(Digest, Record.Digest, 16) != 0)
        return false;
    Content = std::move(Unpacked);
    ContentSize = static_cast<std::int32_t>(Record.UnpackedSize);
    return true;
}

bool TMVDb::UnpackPayload(const void* Source, std::int32_t SourceSize, std::uint32_t UnpackedSize,
                          TContent& Output) {
    Output.reset();
    if (UnpackedSize >= Limit31 ||
        UnpackedSize > MaxInflateRatio * static_cast<std::uint64_t>(std::max(SourceSize, 0)))
        return false; // no stream of that size can inflate so far
    TContent Buffer;
    if (UnpackedSize > 0)
        Buffer = std::make_unique_for_overwrite<std::uint8_t[]>(UnpackedSize);
    std::int32_t Got = DecompressToBuffer(Source, Buffer.get(), SourceSize, UnpackedSize);
    if (Got == 0 || static_cast<std::uint32_t>(Got) != UnpackedSize)
        return false;
    Output = std::move(Buffer);
    return true;
}

bool TMVDb::ReadStream(const std::string& Key, TStream& Stream) {
    TContent Content;
    std::int32_t Size = 0;
    if (!ReadRecord(Key, Content, Size))
        return false;
    return Stream.Write(Content.get(), Size) == Size;
}
