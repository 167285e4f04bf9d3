#pragma once
// Inflation of a record's payload into the caller's buffer of known capacity.

#include <cstdint>

// Inflates the zlib stream at Source into Target, which holds TargetCapacity bytes. Returns 0 on any
// failure (including a stream that inflates to nothing or asks for a preset dictionary), otherwise
// the number of bytes the stream inflated to. A result below the capacity leaves the rest of Target
// as it was. Inflation stops as soon as the output passes the capacity: the result is then larger
// than TargetCapacity, Target holds the first TargetCapacity bytes, and the stream's end was not
// checked. After a failure Target may hold part of the output. Never raises.
std::int32_t DecompressToBuffer(const void* Source, void* Target, std::int32_t SourceLength,
                                std::uint32_t TargetCapacity);
