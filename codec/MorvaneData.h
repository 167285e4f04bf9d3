#pragma once
// Inflation of a record's payload into the caller's buffer of known capacity.

#include <atomic>
#include <cstdint>

// Inflates the zlib stream at Source into Target, which holds TargetCapacity bytes. Returns 0 on any
// failure (including a stream that inflates to nothing or asks for a preset dictionary), otherwise
// the number of bytes the stream inflated to. A result below the capacity leaves the rest of Target
// as it was. Inflation stops as soon as the output passes the capacity: the result is then larger
// than TargetCapacity, Target holds the first TargetCapacity bytes, and the stream's end was not
// checked. After a failure Target may hold part of the output. Never raises.
std::int32_t DecompressToBuffer(const void* Source, void* Target, std::int32_t SourceLength,
                                std::uint32_t TargetCapacity);

// For an inflation that overlaps other work on other threads. InputReady (when given) says how many
// bytes of Source may be read so far; the inflater waits for it to grow, up to SourceLength.
// A negative InputReady means the source will not arrive, and the inflation fails.
// OutputDone (when given) is raised, with release ordering and a notification, as bytes of Target
// are written, so a reader of Target may follow behind. This form inflates with zlib, piece by
// piece, whatever the progress asks; the one above inflates whole buffers with libdeflate, with the
// same results.
struct TInflateProgress {
    const std::atomic<std::int64_t>* InputReady = nullptr;
    std::atomic<std::int64_t>* OutputDone = nullptr;
};
std::int32_t DecompressToBuffer(const void* Source, void* Target, std::int32_t SourceLength,
                                std::uint32_t TargetCapacity, const TInflateProgress& Progress);
