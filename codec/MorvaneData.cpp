#include "codec/MorvaneData.h"

#include <algorithm>
#include <cstring>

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

std::int32_t DecompressToBuffer(const void* Source, void* Target, std::int32_t SourceLength,
                                std::uint32_t TargetCapacity, const TInflateProgress& Progress) {
    if (SourceLength <= 0 || !Source)
        return 0;
    // Inflates straight into the target, with a small spill area past its end that only tells
    // whether the stream holds more than the capacity: no temporary buffer and no copy.
    if (TargetCapacity > 0x7FFFFFFFu - 256)
        TargetCapacity = 0x7FFFFFFFu - 256;
    if (!Target)
        TargetCapacity = 0;
    z_stream S;
    std::memset(&S, 0, sizeof S);
    if (inflateInit_(&S, "1.2.2", static_cast<int>(sizeof(z_stream))) != Z_OK)
        return 0;
    const auto* In = static_cast<const Bytef*>(Source);
    auto Ready = [&]() -> std::int64_t {
        return Progress.InputReady ? std::min<std::int64_t>(
                                         Progress.InputReady->load(std::memory_order_acquire), SourceLength)
                                   : SourceLength;
    };
    std::uint8_t Spill[256];
    bool Spilling = TargetCapacity == 0;
    auto OpenWindow = [&] {
        std::uint32_t Room = TargetCapacity - static_cast<std::uint32_t>(S.total_out);
        S.avail_out = Progress.OutputDone ? std::min(Room, Window) : Room;
    };
    std::int64_t Available = Ready();
    if (Available < 0) {
        inflateEnd(&S);
        return 0;
    }
    S.next_in = const_cast<Bytef*>(In);
    S.avail_in = static_cast<uInt>(Available);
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
        if (Progress.OutputDone) {
            Progress.OutputDone->store(std::min<std::int64_t>(S.total_out, TargetCapacity),
                                       std::memory_order_release);
            Progress.OutputDone->notify_all();
        }
        if (Code == Z_STREAM_END) {
            Result = static_cast<std::int32_t>(S.total_out);
            break;
        }
        if (Code == Z_BUF_ERROR && S.avail_in == 0 && Available < SourceLength) {
            // Out of input that is ready: wait for more of the source.
            Progress.InputReady->wait(Available, std::memory_order_acquire);
            std::int64_t Now = Ready();
            if (Now < 0)
                break;
            S.avail_in = static_cast<uInt>(Now - static_cast<std::int64_t>(S.total_in));
            S.next_in = const_cast<Bytef*>(In) + S.total_in;
            Available = Now;
            continue;
        }
        if (Code != Z_OK) // errors, and a preset dictionary that is never supplied
            break;
        if (S.total_out > TargetCapacity) {
            Result = static_cast<std::int32_t>(S.total_out);
            break;
        }
        if (S.avail_in == 0 && Available < SourceLength) {
            std::int64_t Now = Ready();
            if (Now < 0)
                break;
            S.avail_in = static_cast<uInt>(Now - static_cast<std::int64_t>(S.total_in));
            S.next_in = const_cast<Bytef*>(In) + S.total_in;
            Available = Now;
        }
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
    if (inflateEnd(&S) != Z_OK)
        Result = 0;
    return Result;
}
