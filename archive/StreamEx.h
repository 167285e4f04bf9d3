#pragma once
// Little-endian values read from a stream's current position, advancing it by their width.
// Each reader raises EStreamReadError when fewer bytes than its width remain.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/platform/Stream.h>

#include <cstdint>
#include <stdexcept>
#include <string>

class EStreamReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

std::int32_t StreamReadInt32(TStream& Stream);
std::uint32_t StreamReadUInt32(TStream& Stream);
std::uint16_t StreamReadWord(TStream& Stream);
std::uint8_t StreamReadByte(TStream& Stream);
double StreamReadDouble(TStream& Stream);
// A 32-bit signed length n, then n bytes as they stand (any byte value). A length of 0 or less gives
// the empty string and reads nothing more. A length beyond the bytes left in the stream raises
// EStreamReadError before any string is made.
std::string StreamReadString(TStream& Stream);
