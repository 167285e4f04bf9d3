/*
 * Copies a stream's next bytes straight into numbers through one shared template, and builds
 * strings from a 32-bit length read the same way, so a failed ReadBuffer surfaces as
 * EStreamReadError in either case.
 */
#include <soundsystem/archive/StreamEx.h>

#include <cstring>

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the value readers assume a little-endian host");

namespace {

// T must be trivially copyable, as the raw bytes become its representation with no swapping.
template <typename T> T ReadValue(TStream& Stream) {
    T Value;
    if (!Stream.ReadBuffer(&Value, sizeof Value))
        throw EStreamReadError("the stream ends inside a value");
    return Value;
}

} // namespace

std::int32_t StreamReadInt32(TStream& Stream) {
    return ReadValue<std::int32_t>(Stream);
}
std::uint32_t StreamReadUInt32(TStream& Stream) {
    return ReadValue<std::uint32_t>(Stream);
}
std::uint16_t StreamReadWord(TStream& Stream) {
    return ReadValue<std::uint16_t>(Stream);
}
std::uint8_t StreamReadByte(TStream& Stream) {
    return ReadValue<std::uint8_t>(Stream);
}
double StreamReadDouble(TStream& Stream) {
    return ReadValue<double>(Stream);
}

std::string StreamReadString(TStream& Stream) {
    std::int32_t Length = StreamReadInt32(Stream);
    if (Length <= 0)
        return {};
    // Bound the length by what the stream still holds before making the string.
    std::int64_t Size = Stream.Size(), Pos = Stream.Position();
    // With Size 10 and Pos 4, a Length of 6 passes and 7 throws. A negative Size or Pos skips the
    // check, leaving a short stream to the ReadBuffer test below.
    if (Size >= 0 && Pos >= 0 && Length > Size - Pos)
        throw EStreamReadError("a string reaches past the end of the stream");
    std::string Result(static_cast<std::size_t>(Length), '\0');
    if (!Stream.ReadBuffer(Result.data(), Length))
        throw EStreamReadError("the stream ends inside a string");
    return Result;
}
