#include <soundsystem/archive/RecordReader.h>

#include <soundsystem/codec/Blowfish.h>
#include <soundsystem/codec/MorvaneData.h>
#include <soundsystem/codec/MorvaneMD5.h>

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


namespace {
std::atomic<std::uint64_t> RestartAnswers{0};
} // namespace

std::uint64_t RestartPipelineAnswers() {
    return RestartAnswers.load(std::memory_order_relaxed);
}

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

// ---- restart pipeline ------------------------------------------------------------------------------

namespace {

// How far into the payload the first restart point must lie for the record to take this path: a
// little past the writers' interval, which stored blocks can stretch by a few bytes in 64 KiB.
constexpr std::int64_t FirstRestartWithin = (1 << 20) + (64 << 10);

// Runs Work(0..Count-1) on the calling thread and up to Threads - 1 more. A thread that cannot be
// started leaves its share to those that did: with none, the calling thread does all of it.
template <class TWork> void RunParallel(int Count, int Threads, const TWork& Work) {
    std::atomic<int> Next{0};
    auto Loop = [&] {
        for (int I = Next++; I < Count; I = Next++)
            Work(I);
    };
    std::vector<std::thread> Helpers;
    try {
        Helpers.reserve(static_cast<std::size_t>(std::max(0, std::min(Threads, Count) - 1)));
        for (int T = 1; T < std::min(Threads, Count); ++T)
            Helpers.emplace_back(Loop);
    } catch (const std::exception&) {
        // No thread, or no room to keep one: the threads that started and this one share the work.
    }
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
    {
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
        Helpers.reserve(static_cast<std::size_t>(Workers));
        for (int T = 0; T < Workers && static_cast<std::size_t>(T) + 1 < Stretches; ++T)
            Helpers.emplace_back(Loop);
    } catch (const std::exception&) {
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
    RestartAnswers.fetch_add(1, std::memory_order_relaxed);
    return true;
}

} // namespace

bool RunRestartPipeline(const TPipelineJob& Job, int Threads, TPipelineResult& Result) {
    try {
        return RestartPipeline(Job, Threads, Result);
    } catch (const std::exception&) {
        return false; // no memory for the bookkeeping: the record is read in order
    }
}
