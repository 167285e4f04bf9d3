#include "archive/RecordReader.h"

#include "codec/Blowfish.h"
#include "codec/MorvaneData.h"
#include "codec/MorvaneMD5.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include <sys/mman.h>
#include <unistd.h>

TRecordPipelineHooks RecordPipelineHooks;

// ---- window reader ---------------------------------------------------------------------------------

TWindowReader::TWindowReader(TStream& Base) : FBase(Base), FSize(Base.Size()), FWindow(WindowSize) {}

std::int32_t TWindowReader::Read(void* Buffer, std::int32_t Count) {
    auto* Out = static_cast<std::uint8_t*>(Buffer);
    std::int32_t Done = 0;
    while (Done < Count) {
        if (FPos < FStart || FPos >= FStart + FLength) {
            if (!Fill())
                break;
        }
        auto Offset = static_cast<std::size_t>(FPos - FStart);
        auto N = static_cast<std::int32_t>(std::min<std::int64_t>(Count - Done, FLength - (FPos - FStart)));
        std::memcpy(Out + Done, FWindow.data() + Offset, static_cast<std::size_t>(N));
        Done += N;
        FPos += N;
    }
    return Done;
}

std::int64_t TWindowReader::Seek(std::int64_t Offset, TSeekOrigin Origin) {
    std::int64_t Base = Origin == TSeekOrigin::soBeginning ? 0
                        : Origin == TSeekOrigin::soCurrent ? FPos
                                                           : FSize;
    if (Base + Offset < 0)
        return -1;
    FPos = Base + Offset;
    return FPos;
}

bool TWindowReader::Fill() {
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

// ---- table stamps ----------------------------------------------------------------------------------

bool TableStampTrusted(const TFileStamp& Stamp, std::int64_t FilledNs, std::int64_t NowNs) {
    // File times come from a clock that advances in ticks of a few milliseconds; file systems that
    // keep whole seconds only round further. A change time further than that from a moment cannot
    // be the time of a write made at that moment.
    bool WholeSeconds = Stamp.ChangedNs % 1000000000 == 0;
    std::int64_t Margin = WholeSeconds ? 2000000000 : 50000000;
    return Stamp.ChangedNs < FilledNs - Margin || Stamp.ChangedNs > NowNs + Margin;
}

// ---- record pipeline -------------------------------------------------------------------------------

namespace {

constexpr std::int32_t Piece = 1 << 20;                        // bytes a stage takes before it tells the next
constexpr std::int64_t OutputFinished = std::int64_t{1} << 62; // set in the output count when inflation ended

// A count that one stage raises and the next one follows. Stop sets it to Stopped for good: a later
// Publish cannot overwrite it, so a follower that waits on it always learns of the stop.
struct TStageCount {
    static constexpr std::int64_t Stopped = -1;
    std::atomic<std::int64_t> Value{0};

    void Publish(std::int64_t V) {
        std::int64_t Old = Value.load(std::memory_order_relaxed);
        while (Old != Stopped && !Value.compare_exchange_weak(Old, V, std::memory_order_release))
            ;
        Value.notify_all();
    }
    void Stop() {
        Value.store(Stopped, std::memory_order_release);
        Value.notify_all();
    }
    bool IsStopped() const { return Value.load(std::memory_order_acquire) == Stopped; }
    // Waits until the count differs from Seen; returns the new count.
    std::int64_t Await(std::int64_t Seen) {
        Value.wait(Seen, std::memory_order_acquire);
        return Value.load(std::memory_order_acquire);
    }
};

// Four stages, each following the one before it through the payload:
//
//   Read      file -> Payload                  publishes FRead
//   Decipher  Payload in place (when keyed)    follows FRead, publishes FDeciphered
//   Inflate   Payload -> Content               follows FDeciphered (or FRead), publishes FOutput
//   Digest    Content -> MD5                   follows FOutput
//
// Inflation runs on the calling thread and is the one that decides: when it ends with the exact
// size, FOutput is marked finished and the others run out; otherwise Cancel stops every count. A
// stage waits nowhere but in Await on the count before it and stops as soon as that count, or its
// own, is stopped, so Cancel reaches every stage wherever it is.
class TRecordPipeline {
public:
    explicit TRecordPipeline(const TPipelineJob& Job) : J(Job) {}
    TPipelineResult Run();

private:
    void ReadStage();
    void DecipherStage();
    void DigestStage();
    void Cancel() {
        FRead.Stop();
        FDeciphered.Stop();
        FOutput.Stop();
    }

    const TPipelineJob& J;
    TStageCount FRead, FDeciphered, FOutput;
    TPipelineResult FResult;
};

void TRecordPipeline::ReadStage() {
    std::int64_t Done = 0;
    bool Ok = J.File->Seek(J.PayloadStart, TSeekOrigin::soBeginning) == J.PayloadStart;
    while (Ok && Done < J.PackedSize) {
        auto N = static_cast<std::int32_t>(std::min<std::int64_t>(Piece, J.PackedSize - Done));
        errno = 0;
        Ok = J.File->ReadBuffer(J.Payload + Done, N);
        if (!Ok)
            break;
        Done += N;
        FRead.Publish(Done);
        if (RecordPipelineHooks.AfterReadPublished)
            RecordPipelineHooks.AfterReadPublished(Done);
        if (FRead.IsStopped())
            return;
    }
    if (!Ok) {
        FResult.ReadOk = false;
        FResult.ReadErrno = errno;
        FRead.Stop();
    }
}

void TRecordPipeline::DecipherStage() {
    TCipherContext Context;
    InitCipher(Context, J.Key, J.KeyLength, J.IV);
    const std::int64_t Blocks = J.PackedSize / 8 * 8;
    std::int64_t Done = 0, Seen = 0;
    while (Seen >= 0 && Done < J.PackedSize) {
        std::int64_t Upto = std::min<std::int64_t>(Seen / 8 * 8, Blocks);
        if (Upto > Done) {
            DecryptBlocks(Context, J.Payload + Done, static_cast<std::int32_t>(Upto - Done));
            Done = Upto;
            FDeciphered.Publish(Done);
        }
        if (Seen == J.PackedSize) {
            Done = J.PackedSize; // the last PackedSize mod 8 bytes are stored as they are
            FDeciphered.Publish(Done);
        } else {
            Seen = FRead.Await(Seen);
        }
    }
    WipeCipher(Context);
    if (Seen < 0)
        FDeciphered.Stop();
}

void TRecordPipeline::DigestStage() {
    // First fault in the content's pages ahead of the inflater, which would otherwise take every
    // page fault of a fresh buffer on the critical path. The bytes are not touched.
    auto Page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto First = (reinterpret_cast<std::uintptr_t>(J.Content) + Page - 1) / Page * Page;
    auto Last = (reinterpret_cast<std::uintptr_t>(J.Content) + J.Capacity) / Page * Page;
    for (std::uintptr_t At = First; At < Last && !FOutput.IsStopped(); At += Piece)
        if (madvise(reinterpret_cast<void*>(At), std::min<std::uintptr_t>(Piece, Last - At),
                    MADV_POPULATE_WRITE) != 0)
            break;
    TMD5Context Context;
    MD5Init(Context);
    std::int64_t Hashed = 0, Seen = 0;
    for (;;) {
        if (Seen == TStageCount::Stopped)
            return; // no verdict wanted
        bool Finished = (Seen & OutputFinished) != 0;
        std::int64_t Upto = Seen & ~OutputFinished;
        std::int64_t Whole = Finished ? Upto : Upto / 64 * 64;
        if (Whole > Hashed) {
            MD5Update(Context, J.Content + Hashed, static_cast<std::size_t>(Whole - Hashed));
            Hashed = Whole;
        }
        if (Finished)
            break;
        Seen = FOutput.Await(Seen);
    }
    MD5Final(Context, FResult.Digest);
}

TPipelineResult TRecordPipeline::Run() {
    std::thread Threads[3];
    int Started = 0;
    try {
        Threads[Started] = std::thread(&TRecordPipeline::DigestStage, this);
        ++Started;
        if (J.Key) {
            Threads[Started] = std::thread(&TRecordPipeline::DecipherStage, this);
            ++Started;
        }
        Threads[Started] = std::thread(&TRecordPipeline::ReadStage, this);
        ++Started;
    } catch (...) {
        // Nothing has been read: stop the stages that run and let the caller go on without them.
        Cancel();
        for (int I = 0; I < Started; ++I)
            Threads[I].join();
        throw;
    }
    TInflateProgress Progress;
    Progress.InputReady = J.Key ? &FDeciphered.Value : &FRead.Value;
    Progress.OutputDone = &FOutput.Value;
    std::int32_t Result = DecompressToBuffer(J.Payload, J.Content, J.PackedSize, J.Capacity, Progress);
    if (Result > 0 && static_cast<std::uint32_t>(Result) == J.Capacity) {
        FOutput.Publish(std::int64_t{J.Capacity} | OutputFinished);
    } else {
        Cancel();
        if (RecordPipelineHooks.AfterCancel)
            RecordPipelineHooks.AfterCancel();
    }
    for (int I = 0; I < Started; ++I)
        Threads[I].join();
    FResult.Inflated = FResult.ReadOk ? Result : 0;
    return FResult;
}

} // namespace

TPipelineResult RunRecordPipeline(const TPipelineJob& Job) {
    TRecordPipeline Pipeline(Job);
    return Pipeline.Run();
}
