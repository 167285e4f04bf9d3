/*
 * Inflates a whole zlib stream into a heap buffer that grows as needed, and turns zlib's negative
 * result codes into exceptions. The inflation loop passes each result through the checker, so a
 * failure leaves by exception; the stream record is then released by its owner's destructor and
 * the buffer by the catch block. The caller receives the buffer only once the stream has been
 * closed without error.
 */
#include <soundsystem/codec/morvanezlib.h>

#include <cstdlib>
#include <cstring>
#include <new>

#include <zlib.h>

const char* const InflateMessages[10] = {
    "need dictionary",
    "stream end",
    "",
    "file error",
    "stream error",
    "data error",
    "insufficient memory",
    "buffer error",
    "incompatible version",
    "",
};

std::int32_t CheckInflate(std::int32_t Code) {
    if (Code >= 0)
        return Code;
    // For example, code -3 gives index 5, "data error". Codes below -6 fall outside the range and
    // get the empty last entry.
    std::int32_t Index = 2 - Code;
    throw EZDecompressionError(Index >= 0 && Index < 9 ? InflateMessages[Index] : InflateMessages[9]);
}

std::int32_t InflateGrowStep(std::int32_t InputLength) {
    if (InputLength <= 0)
        return 0;
    // 300 becomes 555, then 512 once the low eight bits are cleared. The sum is taken in 64 bits
    // because lengths near the 32-bit limit would overflow.
    std::int64_t Step = (static_cast<std::int64_t>(InputLength) + 255) & ~std::int64_t{255};
    return Step > 0x7FFFFF00 ? 0x7FFFFF00 : static_cast<std::int32_t>(Step);
}

namespace {

// Owns the stream record: inflateEnd runs on every way out.
struct TInflater {
    z_stream Stream;
    bool Started = false;
    TInflater() { std::memset(&Stream, 0, sizeof Stream); }
    void Start() {
        CheckInflate(inflateInit_(&Stream, "1.2.2", static_cast<int>(sizeof(z_stream))));
        Started = true;
    }
    void Finish() {
        // Cleared first, so that if the check below raises, the destructor doesn't end the stream
        // a second time.
        Started = false;
        CheckInflate(inflateEnd(&Stream));
    }
    ~TInflater() {
        if (Started)
            inflateEnd(&Stream);
    }
};

} // namespace

void InflateBuffer(const void* Input, std::int32_t InputLength, void*& Output, std::int32_t& OutputLength,
                   std::int32_t SizeHint, std::uint32_t StopAfter) {
    Output = nullptr;
    OutputLength = 0;
    TInflater Inflater;
    Inflater.Start(); // raises before any buffer exists
    z_stream& S = Inflater.Stream;
    std::int32_t Step = InflateGrowStep(InputLength);
    std::int64_t Capacity = SizeHint != 0 ? SizeHint : Step;
    std::uint8_t* Buffer = nullptr;
    try {
        if (Capacity < 0)
            throw EZLibError("invalid size hint");
        if (Capacity > 0) {
            Buffer = static_cast<std::uint8_t*>(std::malloc(static_cast<std::size_t>(Capacity)));
            if (!Buffer)
                throw std::bad_alloc();
        }
        S.next_in = static_cast<Bytef*>(const_cast<void*>(Input));
        S.avail_in = InputLength > 0 ? static_cast<uInt>(InputLength) : 0;
        S.next_out = Buffer;
        S.avail_out = static_cast<uInt>(Capacity);
        for (;;) {
            int Result = CheckInflate(inflate(&S, Z_NO_FLUSH));
            if (Result == Z_STREAM_END)
                break;
            if (Result == Z_NEED_DICT) // no dictionary is ever supplied: fail now rather than grow forever
                throw EZDecompressionError(InflateMessages[0]);
            // Tested only between calls to inflate, so the output may pass the limit by as much as
            // the room last given.
            if (S.total_out > StopAfter)
                break;
            // Keeps the capacity, and so the output length, within a signed 32-bit value.
            if (Capacity + Step > 0x7FFFFFFF)
                throw EZLibError("output too large");
            Capacity += Step;
            auto* Grown =
                static_cast<std::uint8_t*>(std::realloc(Buffer, static_cast<std::size_t>(Capacity)));
            // Buffer still points to the old block here, which the catch block frees.
            if (!Grown)
                throw std::bad_alloc();
            Buffer = Grown;
            // Recomputed from the total, since realloc may have moved the block.
            S.next_out = Buffer + S.total_out;
            S.avail_out = static_cast<uInt>(Step);
        }
        Inflater.Finish();
        OutputLength = static_cast<std::int32_t>(S.total_out);
        if (OutputLength == 0) {
            std::free(Buffer);
            Buffer = nullptr;
        } else if (OutputLength < Capacity) {
            // If shrinking fails, the larger block remains valid and is returned as it is.
            if (auto* Fitted =
                    static_cast<std::uint8_t*>(std::realloc(Buffer, static_cast<std::size_t>(OutputLength))))
                Buffer = Fitted;
        }
        Output = Buffer;
    } catch (...) {
        std::free(Buffer);
        Output = nullptr;
        OutputLength = 0;
        throw;
    }
}
