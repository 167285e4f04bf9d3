#pragma once
// The reading machinery under the archive component: a window over a stream for the table and the
// record headers, and the path that reads one large record with restart points on several threads.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/platform/Stream.h>

#include <cstdint>
#include <vector>

// A read-only view of another stream through a window of its bytes. The table and the record
// headers are many small values, often close together; reading them through the window costs one
// system call per window instead of one per value.
class TWindowReader final : public TStream {
public:
    explicit TWindowReader(TStream& Base);

    std::int32_t Read(void* Buffer, std::int32_t Count) override;
    std::int32_t Write(const void*, std::int32_t) override { return 0; }
    std::int64_t Seek(std::int64_t Offset, TSeekOrigin Origin) override;
    std::int64_t Size() override { return FSize; }

private:
    static constexpr std::int32_t WindowSize = 64 * 1024;
    bool Fill();

    TStream& FBase;
    std::int64_t FSize;
    std::vector<std::uint8_t> FWindow;
    std::int64_t FStart = 0, FLength = 0, FPos = 0;
};

// Records from this unpacked size on are tried on the restart-point path; below it, starting threads
// costs more than it saves.
constexpr std::uint32_t RestartFrom = 4u << 20;

// One record to read: PackedSize bytes of File from PayloadStart into Payload, deciphered under Key
// (when Key is not null) with the 8 stored IV bytes, inflated into Content of Capacity bytes and
// digested.
struct TPipelineJob {
    TFileStream* File = nullptr;
    std::int64_t PayloadStart = 0;
    std::uint8_t* Payload = nullptr;
    std::int32_t PackedSize = 0;
    const std::uint8_t* Key = nullptr;
    std::int32_t KeyLength = 0;
    const std::uint8_t* IV = nullptr;
    std::uint8_t* Content = nullptr;
    std::uint32_t Capacity = 0;
};

struct TPipelineResult {
    std::int32_t Inflated = 0;    // as DecompressToBuffer answers
    std::uint8_t Digest[16] = {}; // of the content, when Inflated equals Capacity
};

// Reads a record whose stream has restart points (see codec/MorvaneData.h) on several threads:
// the payload is read whole, deciphered in parallel pieces (CBC deciphering needs only the cipher
// text before each piece), and the stretches between restart points inflated at once, each into
// the place the stretch before it predicts (the writers place restart points at equal distances of
// content), while the calling thread digests the content as it is known good. True, with the
// result, only when every stretch inflated into its place, the whole stream ended exactly at
// Capacity and its Adler-32 matched: those are then the bytes and the verdict of running the steps
// one after the other. False for anything else (no restart point near the start, a read error,
// damage anywhere, stretches of other lengths, no memory), having claimed nothing: the caller then
// reads the record in order. Uses the calling thread and at most Threads more; a thread that cannot
// be started leaves its share to those that did, down to the calling thread alone.
bool RunRestartPipeline(const TPipelineJob& Job, int Threads, TPipelineResult& Result);

// How many records RunRestartPipeline has answered for in this process, so far.
std::uint64_t RestartPipelineAnswers();

// Whether a table read from a file whose stamp is Stamp, at clock time FilledNs, may stand in for
// reading it again at NowNs while the stamp stays the same. Every write moves the file's change
// time to the clock's current value, so equality proves nothing changed only when the change time
// could not have been produced again by a write since the table was read: it lay clearly before
// FilledNs, or still lies clearly after NowNs (a clock set back, a file from a host ahead of us).
// The modification time plays no part: anyone may set it, into the future too.
bool TableStampTrusted(const TFileStamp& Stamp, std::int64_t FilledNs, std::int64_t NowNs);
