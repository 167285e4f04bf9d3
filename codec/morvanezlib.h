#pragma once
// A thin wrapper around zlib's inflate: result checking, its exceptions, and inflation of a whole
// stream into a new buffer that grows by a fixed step.

#include <soundsystem/SoundSystemVersion.h>

#include <cstdint>
#include <stdexcept>

class EZLibError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Raised for every negative zlib result; the message comes from InflateMessages.
class EZDecompressionError : public EZLibError {
public:
    using EZLibError::EZLibError;
};

// Indexed by 2 minus the zlib result code.
extern const char* const InflateMessages[10];

// Returns Code when it is 0 or more; raises EZDecompressionError for a negative code.
std::int32_t CheckInflate(std::int32_t Code);

// The growth step of InflateBuffer: InputLength rounded up to a multiple of 256.
std::int32_t InflateGrowStep(std::int32_t InputLength);

// Inflates the zlib stream (RFC 1950 framing) at Input into a new buffer from the heap (std::malloc;
// the caller frees it with std::free), which starts at SizeHint bytes (0: the growth step) and grows
// by the growth step. Bytes after the stream's trailer are never looked at. A stream that asks for a
// preset dictionary fails at once. Once the output passes StopAfter bytes inflation stops, and
// OutputLength is then larger than StopAfter but the stream was not checked to its end. Output is
// nullptr when the stream inflated to nothing. Raises on any failure, having released Output.
void InflateBuffer(const void* Input, std::int32_t InputLength, void*& Output, std::int32_t& OutputLength,
                   std::int32_t SizeHint = 0, std::uint32_t StopAfter = 0xFFFFFFFFu);
