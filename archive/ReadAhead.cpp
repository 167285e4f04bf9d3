#include <soundsystem/archive/ReadAhead.h>

#include <soundsystem/archive/RecordReader.h>
#include <soundsystem/codec/Blowfish.h>
#include <soundsystem/codec/MorvaneData.h>
#include <soundsystem/codec/MorvaneMD5.h>
#include <soundsystem/platform/Memory.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>


namespace {

constexpr std::uint32_t Limit31 = 0x80000000u;
// The payload is read in pieces of this size (a whole number of cipher blocks), so a thread holds no
// more of it than one piece.
constexpr std::int32_t PieceSize = 8 * 1024;

// The checks of a record read that need no bytes of the payload; a record that fails one is left to
// the read, which fails it with its reason.
bool Readable(const TRecordInfo& Record, std::int64_t FileSize) {
    if (Record.PackedSize >= Limit31 || Record.UnpackedSize >= Limit31 || Record.UnpackedSize == 0)
        return false;
    if (static_cast<std::int64_t>(Record.Offset) + MVDbRecordHeaderSize + Record.PackedSize > FileSize)
        return false;
    return Record.UnpackedSize <= MVDbMaxInflateRatio * Record.PackedSize;
}

} // namespace

TReadAhead::TReadAhead(const TReadAheadSource& Source, const std::vector<std::int32_t>& Indices, int Threads) {
    if (!Source.Records || Threads < 1)
        return;
    try {
        Prepare(Source, Indices, Threads);
    } catch (const std::bad_alloc&) {
        // No memory for the bookkeeping: no thread has started, and every read reads for itself.
        FSlots.clear();
        FSlotOf.clear();
        FBlock.reset();
        return;
    }
    Threads = std::min<int>(Threads, static_cast<int>(FSlots.size()));
    try {
        for (int I = 0; I < Threads; ++I)
            FThreads.emplace_back(&TReadAhead::Work, this); // room reserved: only starting can fail
    } catch (const std::system_error&) {
        // Fewer threads than asked for; with none every read reads for itself.
    }
    if (FThreads.empty()) {
        std::lock_guard<std::mutex> Guard(FLock);
        StopAll();
    }
}

void TReadAhead::Prepare(const TReadAheadSource& Source, const std::vector<std::int32_t>& Indices, int Threads) {
    FRecords = Source.Records;
    FFileName = Source.FileName;
    FStamp = Source.Stamp;
    FKey = Source.Key;
    const auto& Records = *FRecords;
    FSlotOf.assign(Records.size(), -1);
    // The threads inflate no more than the reads' own budget would let them: the bound of the whole
    // archive, charged in the order given.
    const std::uint64_t Bound = MVDbMaxInflateRatio * static_cast<std::uint64_t>(std::max<std::int64_t>(FStamp.Size, 0));
    std::uint64_t Charged = 0;
    for (std::int32_t Index : Indices) {
        if (Index < 0 || static_cast<std::size_t>(Index) >= Records.size() || FSlotOf[static_cast<std::size_t>(Index)] >= 0)
            continue;
        const TRecordInfo& Record = Records[static_cast<std::size_t>(Index)];
        if (!Readable(Record, FStamp.Size) || Charged + Record.UnpackedSize > Bound)
            continue;
        Charged += Record.UnpackedSize;
        FSlotOf[static_cast<std::size_t>(Index)] = static_cast<std::int32_t>(FSlots.size());
        FSlots.push_back(TSlot{Index, TState::Waiting, {}, FBlockSize});
        FBlockSize += (Record.UnpackedSize + 15) / 16 * 16;
    }
    if (FSlots.empty())
        return;
    // Pages of the block are taken only as contents fill them, and given back for a record that
    // fails; ordinary pages, so that the block holds no more than its contents.
    if (void* Block = platform::ReserveMemory(FBlockSize)) {
        const std::size_t Size = FBlockSize;
        FBlock = std::shared_ptr<std::uint8_t>(static_cast<std::uint8_t*>(Block),
                                               [Size](std::uint8_t* P) { platform::FreeMemory(P, Size); });
    }
    FThreads.reserve(static_cast<std::size_t>(std::min<int>(Threads, static_cast<int>(FSlots.size()))));
}

TReadAhead::~TReadAhead() {
    {
        std::lock_guard<std::mutex> Guard(FLock);
        FStopping = true;
    }
    FChanged.notify_all();
    for (auto& Thread : FThreads)
        Thread.join();
}

std::size_t TReadAhead::Taken() {
    std::lock_guard<std::mutex> Guard(FLock);
    return static_cast<std::size_t>(
        std::count_if(FSlots.begin(), FSlots.end(), [](const TSlot& Slot) { return Slot.State == TState::Taken; }));
}

void TReadAhead::StopAll() {
    // Called with FLock held: nothing more is read, and what was not read is left to the reads.
    FStopping = true;
    for (auto& Slot : FSlots)
        if (Slot.State == TState::Waiting)
            Slot.State = TState::NotHeld;
}

bool TReadAhead::Take(const std::vector<TRecordInfo>* Records, const std::string& FileName, const TCipherKey& Key,
                      std::int32_t Index, TOutcome& Outcome) {
    if (FThreads.empty() || Records != FRecords.get() || Index < 0 ||
        static_cast<std::size_t>(Index) >= FSlotOf.size() || FSlotOf[static_cast<std::size_t>(Index)] < 0 ||
        FileName != FFileName || !(Key == FKey))
        return false;
    const auto At = static_cast<std::size_t>(FSlotOf[static_cast<std::size_t>(Index)]);
    std::unique_lock<std::mutex> Guard(FLock);
    if (At + 1 > FReached) {
        FReached = At + 1;
        FChanged.notify_all();
    }
    TSlot& Slot = FSlots[At];
    FChanged.wait(Guard, [&] { return Slot.State != TState::Waiting && Slot.State != TState::Working; });
    if (Slot.State != TState::Held)
        return false;
    Slot.State = TState::Taken;
    Outcome = std::move(Slot.Outcome);
    return true;
}

void TReadAhead::Work() {
    // What a thread needs for every record, had once before the first content, so that it lies
    // below the contents rather than among them.
    std::optional<TPieceInflater> Inflater;
    std::vector<std::uint8_t> Piece;
    try {
        Inflater.emplace();
        Piece.resize(PieceSize);
    } catch (...) {
        // No memory for a thread's own needs: what is left goes to the reads themselves.
        std::lock_guard<std::mutex> Guard(FLock);
        StopAll();
        FChanged.notify_all();
        return;
    }
    std::unique_lock<std::mutex> Guard(FLock);
    for (;;) {
        FChanged.wait(Guard, [&] { return FStopping || (FNext < FSlots.size() && FNext < FReached + Distance); });
        if (FStopping || FNext >= FSlots.size())
            return;
        TSlot& Slot = FSlots[FNext++];
        Slot.State = TState::Working;
        const TRecordInfo& Record = (*FRecords)[static_cast<std::size_t>(Slot.Index)];
        Guard.unlock();
        TOutcome Outcome;
        bool Held = false;
        // The file is held open for one record at a time, as a read holds it, so that a writer is
        // kept out no longer than reading without the threads would keep it out. The bytes stand for
        // the table's file only while the file has the table's stamp, before and after they are read.
        TFileStamp Stamp;
        bool Unchanged = false;
        try {
            std::unique_ptr<TFileStream> File = TFileStream::OpenRead(FFileName);
            Unchanged = File && File->Stamp(Stamp) && Stamp == FStamp;
            if (Unchanged) {
                Held = Steps(*File, *Inflater, Piece, Slot, Record, Outcome);
                Unchanged = File->Stamp(Stamp) && Stamp == FStamp;
            }
        } catch (...) {
            Held = false; // no memory: the read tries for itself and reports it
        }
        Guard.lock();
        if (Held && Unchanged) {
            Slot.Outcome = std::move(Outcome);
            Slot.State = TState::Held;
        } else {
            Slot.State = TState::NotHeld;
        }
        // A content that no read will take need not hold its pages.
        if (Slot.State == TState::NotHeld || static_cast<std::uint32_t>(Slot.Outcome.Inflated) != Record.UnpackedSize ||
            std::memcmp(Slot.Outcome.Digest, Record.Digest, 16) != 0) {
            Slot.Outcome.Content.reset();
            Release(Slot, Record.UnpackedSize);
        }
        if (!Unchanged)
            StopAll();
        FChanged.notify_all();
    }
}

bool TReadAhead::Steps(TFileStream& File, TPieceInflater& Inflater, std::vector<std::uint8_t>& Piece,
                       const TSlot& Slot, const TRecordInfo& Record, TOutcome& Outcome) {
    const std::int64_t PayloadStart = static_cast<std::int64_t>(Record.Offset) + MVDbRecordHeaderSize;
    const auto PackedSize = static_cast<std::int32_t>(Record.PackedSize);
    std::shared_ptr<TMemoryStream> Content;
    if (FBlock) {
        Content = std::make_shared<TMemoryStream>(FBlock, FBlock.get() + Slot.At, Record.UnpackedSize);
    } else {
        Content = std::make_shared<TMemoryStream>();
        Content->SetSize(Record.UnpackedSize);
    }
    const bool Decipher = Record.Encrypted && FKey.Length() > 0;
    TCipherContext Cipher;
    if (Decipher)
        InitCipher(Cipher, FKey.Bytes(), FKey.Length(), Record.InitVector);
    std::int32_t Done = 0;
    errno = 0;
    bool ReadOk = File.Seek(PayloadStart, TSeekOrigin::soBeginning) == PayloadStart;
    int ReadErrno = ReadOk ? 0 : errno;
    auto Next = [&](const std::uint8_t*& Data) -> std::int32_t {
        if (!ReadOk)
            return -1;
        if (Done >= PackedSize)
            return 0;
        const std::int32_t N = std::min(PieceSize, PackedSize - Done);
        errno = 0;
        if (!File.ReadBuffer(Piece.data(), N)) {
            ReadOk = false;
            ReadErrno = errno;
            return -1;
        }
        if (Decipher)
            DecryptBlocks(Cipher, Piece.data(), N); // the last PackedSize mod 8 bytes stay as stored
        Done += N;
        Data = Piece.data();
        return N;
    };
    std::int32_t Inflated = Inflater.Inflate(Next, Content->Memory(), Record.UnpackedSize);
    // A read reads the whole payload before it inflates: a payload that cannot be read to its end is
    // a read error, however the stream in its first part fared.
    const std::uint8_t* Ignored = nullptr;
    while (ReadOk && Done < PackedSize && Next(Ignored) > 0)
        ;
    if (Decipher)
        WipeCipher(Cipher);
    if (Inflated > 0 && static_cast<std::uint32_t>(Inflated) > Record.UnpackedSize)
        return false; // how far past its size such a stream reads depends on the pieces: the read decides
    Outcome.ReadOk = ReadOk;
    Outcome.ReadErrno = ReadErrno;
    Outcome.Inflated = ReadOk ? Inflated : 0;
    if (ReadOk && static_cast<std::uint32_t>(Inflated) == Record.UnpackedSize)
        DigestBuffer(Content->Memory(), static_cast<std::int32_t>(Record.UnpackedSize), Outcome.Digest);
    if (ReadOk)
        Outcome.Content = std::move(Content);
    return true;
}

void TReadAhead::Release(const TSlot& Slot, std::uint32_t Size) {
    if (!FBlock)
        return;
    platform::DiscardMemory(FBlock.get() + Slot.At, Size);
}
