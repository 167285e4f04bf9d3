#pragma once
// Inflation of a record's payload into the caller's buffer of known capacity.

#include <soundsystem/SoundSystemVersion.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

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

// For a source read piece by piece, so that no buffer holds all of it: Source points Data at the
// next piece and returns its length, 0 at the end of the source, or -1 when the source failed (the
// inflation then fails). Each piece need stay valid only until the next call. zlib inflates, with
// the results of the forms above for the same bytes however they are cut into pieces, but for one:
// a stream that holds more than the capacity is found so wherever the piece at hand ends, so the
// result is then larger than the capacity here where the whole buffer may have read on into damage
// and answered 0.
using TInflateSource = std::function<std::int32_t(const std::uint8_t*& Data)>;
std::int32_t DecompressToBuffer(const TInflateSource& Source, void* Target, std::uint32_t TargetCapacity);

// The same, for one thread inflating many sources one after the other: the inflater's state and
// window are made once and reused, rather than made anew for every source.
class TPieceInflater {
public:
    TPieceInflater();
    ~TPieceInflater();
    TPieceInflater(const TPieceInflater&) = delete;
    TPieceInflater& operator=(const TPieceInflater&) = delete;
    std::int32_t Inflate(const TInflateSource& Source, void* Target, std::uint32_t TargetCapacity);

private:
    struct TState;
    std::unique_ptr<TState> FState; // empty when zlib could not start: each call then makes its own
};

// ---- restart points ----------------------------------------------------------------------------
// A writer that flushes a zlib stream fully leaves an empty stored block there (the bytes 00 00 FF
// FF at a byte boundary), and nothing after it refers to anything before it: the stretch from one
// such restart point to the next inflates on its own, with no history. The same four bytes may also
// occur anywhere by chance; InflateStretch finds out.

// Whether the stream's 2-byte zlib header is one whose stretches may be inflated apart: deflate with
// a 32 KiB window, no preset dictionary, a valid check. Length counts the bytes at Source.
bool StretchableHeader(const std::uint8_t* Source, std::int64_t Length);

// Appends to Out the position just after every 00 00 FF FF that ends within Data[From, To), until
// Out holds Limit positions.
void FindRestartCandidates(const std::uint8_t* Data, std::int64_t From, std::int64_t To,
                           std::vector<std::int64_t>& Out, std::size_t Limit);

// Inflates, with no history, the Length bytes of deflate data at Source into Target, which holds
// Capacity bytes. Not Last: true when every byte was taken, the output fits the capacity, and the
// data ends at a block boundary (its last block not the final one). Last: true when the final block
// ends within the bytes with the output within the capacity; TrailerAt is then where the Adler-32
// that follows it lies (from Source). Produced and Adler (of the output) are set on success. False
// on anything else: damage, a reference to a byte before the stretch, output past the capacity.
bool InflateStretch(const std::uint8_t* Source, std::int64_t Length, std::uint8_t* Target, std::uint32_t Capacity,
                    bool Last, std::uint32_t& Produced, std::uint32_t& Adler, std::int64_t& TrailerAt);

// The Adler-32 of two outputs one after the other, from theirs and the second one's length.
std::uint32_t CombineAdler(std::uint32_t First, std::uint32_t Second, std::uint64_t SecondLength);
