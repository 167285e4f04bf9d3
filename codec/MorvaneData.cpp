#include <soundsystem/codec/MorvaneData.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include <libdeflate.h>
#include <zlib.h>

namespace {

// With a follower, output is handed on in pieces of this size.
constexpr std::uint32_t Window = 1u << 20;

} // namespace

std::int32_t DecompressToBuffer(const void* Source, void* Target, std::int32_t SourceLength,
                                std::uint32_t TargetCapacity) {
    // The output's size is known, which is the case libdeflate is made for: it inflates the whole
    // buffer at once, about twice as fast as zlib. It checks the same things (header, dictionary
    // flag, Adler-32) and ignores bytes after the stream as zlib does. A stream that holds more than
    // the capacity goes to zlib below, which fills the target and tells how far past it the stream
    // goes.
    if (SourceLength > 0 && Source && Target && TargetCapacity > 0 && TargetCapacity <= 0x7FFFFFFFu - 256) {
        thread_local struct TDecompressor {
            libdeflate_decompressor* D = libdeflate_alloc_decompressor();
            ~TDecompressor() { libdeflate_free_decompressor(D); }
        } Decompressor;
        if (Decompressor.D) {
            std::size_t Read = 0, Written = 0;
            switch (libdeflate_zlib_decompress_ex(Decompressor.D, Source,
                                                  static_cast<std::size_t>(SourceLength), Target,
                                                  TargetCapacity, &Read, &Written)) {
            case LIBDEFLATE_SUCCESS:
                return static_cast<std::int32_t>(Written);
            case LIBDEFLATE_INSUFFICIENT_SPACE:
                break;
            default:
                return 0;
            }
        }
    }
    return DecompressToBuffer(Source, Target, SourceLength, TargetCapacity, TInflateProgress{});
}

namespace {

// The input of the piecewise inflation: a buffer whose ready length grows under another thread's
// hands. More says whether bytes are still to come; Refill gives the inflater what has come since
// (waiting for it first when asked) and answers false when the source will not arrive.
class TGrowingInput {
public:
    TGrowingInput(const void* Source, std::int32_t Length, const std::atomic<std::int64_t>* Ready)
        : FIn(static_cast<const Bytef*>(Source)), FLength(Length), FReady(Ready) {}
    bool Start(z_stream& S) {
        FAvailable = Ready();
        if (FAvailable < 0)
            return false;
        S.next_in = const_cast<Bytef*>(FIn);
        S.avail_in = static_cast<uInt>(FAvailable);
        return true;
    }
    bool More() const { return FAvailable < FLength; }
    bool Refill(z_stream& S, bool Wait) {
        if (Wait)
            FReady->wait(FAvailable, std::memory_order_acquire);
        std::int64_t Now = Ready();
        if (Now < 0)
            return false;
        S.avail_in = static_cast<uInt>(Now - static_cast<std::int64_t>(S.total_in));
        S.next_in = const_cast<Bytef*>(FIn) + S.total_in;
        FAvailable = Now;
        return true;
    }

private:
    std::int64_t Ready() const {
        return FReady ? std::min<std::int64_t>(FReady->load(std::memory_order_acquire), FLength) : FLength;
    }
    const Bytef* FIn;
    std::int64_t FLength;
    const std::atomic<std::int64_t>* FReady;
    std::int64_t FAvailable = 0;
};

// The input as consecutive pieces from a callback, the first one already fetched.
class TPieceInput {
public:
    TPieceInput(const TInflateSource& Next, const std::uint8_t* First, std::int32_t FirstLength)
        : FNext(Next), FFirst(First), FFirstLength(FirstLength) {}
    bool Start(z_stream& S) {
        S.next_in = const_cast<Bytef*>(FFirst);
        S.avail_in = static_cast<uInt>(FFirstLength);
        return true;
    }
    bool More() const { return !FEnded; }
    bool Refill(z_stream& S, bool) {
        const std::uint8_t* Data = nullptr;
        std::int32_t N = FNext(Data);
        if (N < 0)
            return false;
        if (N == 0 || !Data) {
            FEnded = true;
            S.avail_in = 0;
            return true;
        }
        S.next_in = const_cast<Bytef*>(Data);
        S.avail_in = static_cast<uInt>(N);
        return true;
    }

private:
    const TInflateSource& FNext;
    const std::uint8_t* FFirst;
    std::int32_t FFirstLength;
    bool FEnded = false;
};

// zlib's inflation of Input straight into the target, with a small spill area past its end that only
// tells whether the stream holds more than the capacity: no temporary buffer and no copy.
// With Kept, the stream is one made by an earlier call and is reset rather than made and ended.
template <class TInput>
std::int32_t InflatePiecewise(TInput& Input, void* Target, std::uint32_t TargetCapacity,
                              std::atomic<std::int64_t>* OutputDone, z_stream* Kept = nullptr) {
    if (TargetCapacity > 0x7FFFFFFFu - 256)
        TargetCapacity = 0x7FFFFFFFu - 256;
    if (!Target)
        TargetCapacity = 0;
    z_stream Own;
    z_stream& S = Kept ? *Kept : Own;
    if (Kept) {
        if (inflateReset(&S) != Z_OK)
            return 0;
    } else {
        std::memset(&S, 0, sizeof S);
        if (inflateInit_(&S, "1.2.2", static_cast<int>(sizeof(z_stream))) != Z_OK)
            return 0;
    }
    auto End = [&](std::int32_t Result) {
        if (!Kept && inflateEnd(&S) != Z_OK)
            return 0;
        return Result;
    };
    std::uint8_t Spill[256];
    bool Spilling = TargetCapacity == 0;
    auto OpenWindow = [&] {
        std::uint32_t Room = TargetCapacity - static_cast<std::uint32_t>(S.total_out);
        S.avail_out = OutputDone ? std::min(Room, Window) : Room;
    };
    if (!Input.Start(S))
        return End(0);
    if (Spilling) {
        S.next_out = Spill;
        S.avail_out = sizeof Spill;
    } else {
        S.next_out = static_cast<Bytef*>(Target);
        OpenWindow();
    }
    std::int32_t Result = 0;
    for (;;) {
        int Code = inflate(&S, Z_NO_FLUSH);
        if (OutputDone) {
            OutputDone->store(std::min<std::int64_t>(S.total_out, TargetCapacity), std::memory_order_release);
            OutputDone->notify_all();
        }
        if (Code == Z_STREAM_END) {
            Result = static_cast<std::int32_t>(S.total_out);
            break;
        }
        if (Code == Z_BUF_ERROR && S.avail_in == 0 && Input.More()) {
            // Out of input that is ready: wait for more of the source.
            if (!Input.Refill(S, true))
                break;
            continue;
        }
        if (Code != Z_OK) // errors, and a preset dictionary that is never supplied
            break;
        if (S.total_out > TargetCapacity) {
            Result = static_cast<std::int32_t>(S.total_out);
            break;
        }
        if (S.avail_in == 0 && Input.More() && !Input.Refill(S, false))
            break;
        if (S.avail_out == 0) {
            if (!Spilling && S.total_out < TargetCapacity) {
                OpenWindow();
            } else if (!Spilling) {
                Spilling = true;
                S.next_out = Spill;
                S.avail_out = sizeof Spill;
            }
        }
    }
    return End(Result);
}

} // namespace

std::int32_t DecompressToBuffer(const void* Source, void* Target, std::int32_t SourceLength,
                                std::uint32_t TargetCapacity, const TInflateProgress& Progress) {
    if (SourceLength <= 0 || !Source)
        return 0;
    TGrowingInput Input(Source, SourceLength, Progress.InputReady);
    return InflatePiecewise(Input, Target, TargetCapacity, Progress.OutputDone);
}

struct TPieceInflater::TState {
    z_stream Stream;
};

TPieceInflater::TPieceInflater() {
    auto State = std::make_unique<TState>();
    std::memset(&State->Stream, 0, sizeof State->Stream);
    if (inflateInit_(&State->Stream, "1.2.2", static_cast<int>(sizeof(z_stream))) == Z_OK)
        FState = std::move(State);
}

TPieceInflater::~TPieceInflater() {
    if (FState)
        inflateEnd(&FState->Stream);
}

std::int32_t TPieceInflater::Inflate(const TInflateSource& Source, void* Target, std::uint32_t TargetCapacity) {
    const std::uint8_t* First = nullptr;
    const std::int32_t Length = Source(First);
    if (Length <= 0 || !First)
        return 0;
    TPieceInput Input(Source, First, Length);
    return InflatePiecewise(Input, Target, TargetCapacity, nullptr, FState ? &FState->Stream : nullptr);
}

std::int32_t DecompressToBuffer(const TInflateSource& Source, void* Target, std::uint32_t TargetCapacity) {
    TPieceInflater Inflater;
    return Inflater.Inflate(Source, Target, TargetCapacity);
}

bool StretchableHeader(const std::uint8_t* Source, std::int64_t Length) {
    if (!Source || Length < 2)
        return false;
    const unsigned Method = Source[0], Flags = Source[1];
    return (Method & 0x0F) == 8 && (Method >> 4) == 7 && ((Method << 8) | Flags) % 31 == 0 && (Flags & 0x20) == 0;
}

namespace {

// The first place of the four marker bytes in Size bytes, or nullptr. glibc's memmem is the
// fast search; elsewhere (Windows' C library has none) each zero byte memchr finds is checked.
const void* FindMarker(const std::uint8_t* Data, std::size_t Size, const std::uint8_t (&Marker)[4]) {
#if defined(__GLIBC__)
    return memmem(Data, Size, Marker, 4);
#else
    const std::uint8_t* At = Data;
    const std::uint8_t* const End = Data + Size;
    while (End - At >= 4) {
        At = static_cast<const std::uint8_t*>(std::memchr(At, Marker[0], static_cast<std::size_t>(End - At) - 3));
        if (!At)
            return nullptr;
        if (std::memcmp(At, Marker, 4) == 0)
            return At;
        ++At;
    }
    return nullptr;
#endif
}

} // namespace

void FindRestartCandidates(const std::uint8_t* Data, std::int64_t From, std::int64_t To,
                           std::vector<std::int64_t>& Out, std::size_t Limit) {
    static const std::uint8_t Marker[4] = {0x00, 0x00, 0xFF, 0xFF};
    std::int64_t At = std::max<std::int64_t>(From - 3, 0);
    while (To - At >= 4 && Out.size() < Limit) {
        const void* Hit = FindMarker(Data + At, static_cast<std::size_t>(To - At), Marker);
        if (!Hit)
            break;
        const std::int64_t Found = static_cast<const std::uint8_t*>(Hit) - Data;
        if (Found + 4 > From)
            Out.push_back(Found + 4);
        At = Found + 1;
    }
}

bool InflateStretch(const std::uint8_t* Source, std::int64_t Length, std::uint8_t* Target, std::uint32_t Capacity,
                    bool Last, std::uint32_t& Produced, std::uint32_t& Adler, std::int64_t& TrailerAt) {
    if (!Source || Length <= 0 || Length > 0x7FFFFFFF || (!Target && Capacity > 0))
        return false;
    z_stream S;
    std::memset(&S, 0, sizeof S);
    if (inflateInit2_(&S, -15, "1.2.2", static_cast<int>(sizeof(z_stream))) != Z_OK)
        return false;
    std::uint8_t None = 0;
    S.next_in = const_cast<Bytef*>(Source);
    S.avail_in = static_cast<uInt>(Length);
    S.next_out = Capacity ? Target : &None;
    S.avail_out = Capacity;
    int Code = Z_OK;
    // Block by block, so that the state at the end of the bytes tells whether they end a block.
    do
        Code = inflate(&S, Z_BLOCK);
    while (Code == Z_OK && S.avail_in > 0);
    bool Ok;
    if (Last) {
        Ok = Code == Z_STREAM_END;
        // Whole bytes that zlib took into its bit buffer past the final block belong to the trailer.
        TrailerAt = static_cast<std::int64_t>(S.total_in) - (S.data_type & 63) / 8;
    } else {
        Ok = Code == Z_OK && S.avail_in == 0 && (S.data_type & 128) != 0 && (S.data_type & 64) == 0 &&
             (S.data_type & 63) == 0;
    }
    Produced = static_cast<std::uint32_t>(S.total_out);
    inflateEnd(&S);
    if (!Ok)
        return false;
    Adler = static_cast<std::uint32_t>(adler32_z(1, Target, Produced));
    return true;
}

// zlib's adler32_combine, in 64 bits on every system: zlib declares its 64-bit form only where the
// C library has large-file names (not on Windows), and there its plain form takes a 32-bit length.
std::uint32_t CombineAdler(std::uint32_t First, std::uint32_t Second, std::uint64_t SecondLength) {
    constexpr std::uint64_t Base = 65521; // the largest prime below 65536
    const std::uint64_t Remainder = SecondLength % Base;
    std::uint64_t Sum1 = First & 0xFFFF;
    std::uint64_t Sum2 = (Remainder * Sum1) % Base;
    Sum1 += (Second & 0xFFFF) + Base - 1;
    Sum2 += ((First >> 16) & 0xFFFF) + ((Second >> 16) & 0xFFFF) + Base - Remainder;
    Sum1 %= Base;
    Sum2 %= Base;
    return static_cast<std::uint32_t>(Sum1 | (Sum2 << 16));
}
