#pragma once
// MD5 (RFC 1321) of a byte buffer.

#include <soundsystem/SoundSystemVersion.h>

#include <cstddef>
#include <cstdint>

// Writes the 16-byte digest of DataLength bytes at Data (a length below 0 counts as 0). The working
// state is overwritten with zero bytes before the call returns.
void DigestBuffer(const void* Data, std::int32_t DataLength, std::uint8_t DigestBytes[16]);

// The same digest over data that arrives in pieces.
struct TMD5Context {
    std::uint32_t State[4];
    std::uint32_t Count[2]; // message length in bits, low word first
    std::uint8_t Block[64];
};
void MD5Init(TMD5Context& Context);
void MD5Update(TMD5Context& Context, const void* Data, std::size_t Length);
// Writes the digest and overwrites the context with zero bytes.
void MD5Final(TMD5Context& Context, std::uint8_t DigestBytes[16]);
