#pragma once
// MD5 (RFC 1321) of a byte buffer.

#include <cstdint>

// Writes the 16-byte digest of DataLength bytes at Data (a length below 0 counts as 0). The working
// state is overwritten with zero bytes before the call returns.
void DigestBuffer(const void* Data, std::int32_t DataLength, std::uint8_t DigestBytes[16]);
