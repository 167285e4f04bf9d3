#include "MorvaneData.h"

#include "morvanezlib.h"

#include <cstring>

#include <zlib.h>

std::int32_t DecompressToBuffer(const void* Source, void* Target, std::int32_t SourceLength,
                                std::uint32_t TargetCapacity) {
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
    std::uint8_t Spill[256];
    S.next_in = static_cast<Bytef*>(const_cast<void*>(Source));
    S.avail_in = static_cast<uInt>(SourceLength);
    S.next_out = TargetCapacity > 0 ? static_cast<Bytef*>(Target) : Spill;
    S.avail_out = TargetCapacity > 0 ? static_cast<uInt>(TargetCapacity) : sizeof Spill;
    bool Spilling = TargetCapacity == 0;
    std::int32_t Result = 0;
    for (;;) {
        int Code = inflate(&S, Z_NO_FLUSH);
        if (Code == Z_STREAM_END) {
            Result = static_cast<std::int32_t>(S.total_out);
            break;
        }
        if (Code != Z_OK) // errors, and a preset dictionary that is never supplied
            break;
        if (S.total_out > TargetCapacity) {
            Result = static_cast<std::int32_t>(S.total_out);
            break;
        }
        if (S.avail_out == 0 && !Spilling) {
            Spilling = true;
            S.next_out = Spill;
            S.avail_out = sizeof Spill;
        }
    }
    if (inflateEnd(&S) != Z_OK)
        Result = 0;
    return Result;
}
