#include "archive/RecordReader.h"

#include "codec/Blowfish.h"
#include "codec/MorvaneData.h"
#include "codec/MorvaneMD5.h"
#include "platform/Memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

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
    auto Page = static_cast<std::uintptr_t>(platform::PageSize());
    auto First = (reinterpret_cast<std::uintptr_t>(J.Content) + Page - 1) / Page * Page;
    auto Last = (reinterpret_cast<std::uintptr_t>(J.Content) + J.Capacity) / Page * Page;
    for (std::uintptr_t At = First; At < Last && !FOutput.IsStopped(); At += Piece)
        if (!platform::PrefaultMemory(reinterpret_cast<void*>(At), std::min<std::uintptr_t>(Piece, Last - At)))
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

// ---- restart pipeline ------------------------------------------------------------------------------

namespace {

// How far into the payload the first restart point must lie for the record to take this path: a
// little past the writers' interval, which stored blocks can stretch by a few bytes in 64 KiB.
constexpr std::int64_t FirstRestartWithin = (1 << 20) + (64 << 10);

// Runs Work(0..Count-1) on the calling thread and up to Threads - 1 more; raises std::system_error
// only before any work began.
template <class TWork> void RunParallel(int Count, int Threads, const TWork& Work) {
    std::atomic<int> Next{0};
    auto Loop = [&] {
        for (int I = Next++; I < Count; I = Next++)
            Work(I);
    };
    std::vector<std::thread> Helpers;
    for (int T = 1; T < std::min(Threads, Count); ++T)
        Helpers.emplace_back(Loop);
    Loop();
    for (auto& H : Helpers)
        H.join();
}

} // namespace

namespace {

bool RestartPipeline(const TPipelineJob& J, int Threads, TPipelineResult& Result) {
    const std::int64_t Size = J.PackedSize;
    if (Size < 8 || J.Capacity == 0 || Threads < 1)
        return false;
    // The first part: does it carry a restart point?
    const std::int64_t Peek = std::min<std::int64_t>(Size, FirstRestartWithin);
    if (J.File->Seek(J.PayloadStart, TSeekOrigin::soBeginning) != J.PayloadStart ||
        !J.File->ReadBuffer(J.Payload, static_cast<std::int32_t>(Peek)))
        return false;
    TCipherContext Context;
    struct TWipe {
        TCipherContext& C;
        ~TWipe() { WipeCipher(C); }
    } Wipe{Context};
    const std::int64_t Blocks = Size / 8 * 8;
    if (J.Key) {
        InitCipher(Context, J.Key, J.KeyLength, J.IV);
        DecryptBlocks(Context, J.Payload, static_cast<std::int32_t>(std::min(Peek, Blocks)));
    }
    // The writers leave one restart point a MiB; a stream with more than one every 64 KiB of its
    // content (a payload of 00 00 FF FF over and over) is not one of theirs and is not split.
    const std::size_t Limit = J.Capacity / (64u << 10) + 16;
    std::vector<std::int64_t> Starts;
    FindRestartCandidates(J.Payload, 2, Peek, Starts, Limit);
    if (!StretchableHeader(J.Payload, Size) || Starts.empty() || Starts.size() >= Limit)
        return false;

    // The rest, read whole, then deciphered in pieces on several threads: each piece's chain
    // starts from the cipher block before it, kept before any piece is deciphered in place.
    if (Size > Peek && !J.File->ReadBuffer(J.Payload + Peek, static_cast<std::int32_t>(Size - Peek)))
        return false;
    const int Workers = std::max(1, Threads);
    try {
        if (J.Key && Blocks > Peek) {
            const int Pieces = Workers * 2;
            const std::int64_t Step = ((Blocks - Peek) / Pieces + 7) / 8 * 8;
            std::vector<std::int64_t> From;
            std::vector<std::array<std::uint8_t, 8>> Chains;
            for (std::int64_t At = Peek; At < Blocks; At += Step) {
                From.push_back(At);
                std::array<std::uint8_t, 8> Chain;
                std::memcpy(Chain.data(), At == Peek ? Context.ChainVector : J.Payload + At - 8, 8);
                Chains.push_back(Chain);
            }
            RunParallel(static_cast<int>(From.size()), Workers + 1, [&](int I) {
                TCipherContext Piece;
                InitCipher(Piece, J.Key, J.KeyLength, Chains[static_cast<std::size_t>(I)].data());
                const std::int64_t End = std::min(Blocks, From[static_cast<std::size_t>(I)] + Step);
                DecryptBlocks(Piece, J.Payload + From[static_cast<std::size_t>(I)],
                              static_cast<std::int32_t>(End - From[static_cast<std::size_t>(I)]));
                WipeCipher(Piece);
            });
        }
        // The restart points of the rest, found in pieces as well.
        if (Size > Peek) {
            const int Pieces = Workers * 2;
            const std::int64_t Step = (Size - Peek) / Pieces + 1;
            std::vector<std::vector<std::int64_t>> Found(static_cast<std::size_t>(Pieces));
            RunParallel(Pieces, Workers + 1, [&](int I) {
                const std::int64_t From = Peek + Step * I, To = std::min(Size, From + Step);
                if (From < To)
                    FindRestartCandidates(J.Payload, From, To, Found[static_cast<std::size_t>(I)], Limit);
            });
            for (const auto& F : Found)
                Starts.insert(Starts.end(), F.begin(), F.end());
            if (Starts.size() >= Limit)
                return false;
        }
    } catch (const std::system_error&) {
        return false;
    }
    Starts.insert(Starts.begin(), 2);
    Starts.erase(std::remove_if(Starts.begin(), Starts.end(), [&](std::int64_t At) { return At >= Size; }),
                 Starts.end());
    const std::size_t Stretches = Starts.size();
    if (Stretches < 2)
        return false;

    // The first stretch tells the length of content between restart points; every other one but
    // the last must inflate to that length, into its place.
    std::uint32_t Interval = 0, FirstAdler = 0;
    std::int64_t Trailer = 0;
    if (!InflateStretch(J.Payload + 2, Starts[1] - 2, J.Content, J.Capacity, false, Interval, FirstAdler, Trailer) ||
        Interval == 0 || static_cast<std::uint64_t>(Interval) * (Stretches - 1) > J.Capacity)
        return false;
    struct TStretch {
        std::atomic<int> State{0}; // 0 waiting, 1 good, -1 failed
        std::uint32_t Adler = 0;
        std::uint32_t Length = 0;
    };
    std::vector<TStretch> Done(Stretches);
    Done[0].State = 1;
    Done[0].Adler = FirstAdler;
    Done[0].Length = Interval;
    std::atomic<bool> Failed{false};
    std::int64_t TrailerAt = -1;
    std::mutex Lock;
    std::condition_variable Changed;
    auto Inflate = [&](std::size_t K) {
        const bool Last = K + 1 == Stretches;
        const std::uint64_t At = static_cast<std::uint64_t>(Interval) * K;
        const auto Room = static_cast<std::uint32_t>(Last ? J.Capacity - At : Interval);
        std::uint32_t Produced = 0, Adler = 0;
        std::int64_t Tail = 0;
        const std::int64_t Length = (Last ? Size : Starts[K + 1]) - Starts[K];
        const bool Ok = !Failed && InflateStretch(J.Payload + Starts[K], Length, J.Content + At, Room, Last,
                                                  Produced, Adler, Tail) &&
                        Produced == Room;
        {
            std::lock_guard<std::mutex> Guard(Lock);
            Done[K].Adler = Adler;
            Done[K].Length = Produced;
            if (Last)
                TrailerAt = Starts[K] + Tail;
            Done[K].State = Ok ? 1 : -1;
            if (!Ok)
                Failed = true;
        }
        Changed.notify_all();
    };
    std::atomic<std::size_t> Next{1};
    auto Loop = [&] {
        for (std::size_t K = Next++; K < Stretches; K = Next++)
            Inflate(K);
    };
    std::vector<std::thread> Helpers;
    try {
        for (int T = 0; T < Workers && static_cast<std::size_t>(T) + 1 < Stretches; ++T)
            Helpers.emplace_back(Loop);
    } catch (const std::system_error&) {
        // The threads that started do the work; with none, the digest below does it in turn.
    }
    // The digest follows the content as each stretch is known good, in order.
    TMD5Context Digest;
    MD5Init(Digest);
    MD5Update(Digest, J.Content, Interval);
    std::uint32_t Adler = FirstAdler;
    bool Good = true;
    for (std::size_t K = 1; K < Stretches && Good; ++K) {
        if (Helpers.empty() && Done[K].State == 0)
            Inflate(K);
        std::unique_lock<std::mutex> Guard(Lock);
        Changed.wait(Guard, [&] { return Done[K].State != 0; });
        Good = Done[K].State == 1;
        Guard.unlock();
        if (Good) {
            MD5Update(Digest, J.Content + static_cast<std::uint64_t>(Interval) * K, Done[K].Length);
            Adler = CombineAdler(Adler, Done[K].Adler, Done[K].Length);
        }
    }
    Failed = Failed || !Good;
    for (auto& H : Helpers)
        H.join();
    if (!Good || TrailerAt < 0 || TrailerAt + 4 > Size)
        return false;
    const std::uint8_t* T = J.Payload + TrailerAt;
    const std::uint32_t Stored = (std::uint32_t{T[0]} << 24) | (std::uint32_t{T[1]} << 16) | (std::uint32_t{T[2]} << 8) | T[3];
    if (Stored != Adler)
        return false;
    Result = TPipelineResult{};
    Result.Inflated = static_cast<std::int32_t>(J.Capacity);
    MD5Final(Digest, Result.Digest);
    if (RecordPipelineHooks.RestartAnswered)
        RecordPipelineHooks.RestartAnswered();
    return true;
}

} // namespace

bool RunRestartPipeline(const TPipelineJob& Job, int Threads, TPipelineResult& Result) {
    try {
        return RestartPipeline(Job, Threads, Result);
    } catch (const std::exception&) {
        return false; // no memory or no thread for the bookkeeping: the plain pipeline reads it
    }
}
