#pragma once
// The reading machinery under the archive component: a window over a stream for the table and the
// record headers, and the pipeline that reads, deciphers, inflates and digests one large record on
// several threads at once.

#include "platform/Stream.h"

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

// Records from this unpacked size on go through the pipeline, where reading, deciphering, zlib's
// piecewise inflation and the digest overlap; below it, starting threads costs more than it saves.
// (Reading a plain record whole and inflating it with libdeflate before digesting it measured no
// faster here: libdeflate's gain is about what the digest, no longer overlapped, costs.)
constexpr std::uint32_t PipelineFrom = 4u << 20;

// One record read through the pipeline: PackedSize bytes of File from PayloadStart into Payload,
// deciphered under Key (when Key is not null) with the 8 stored IV bytes, inflated into Content of
// Capacity bytes and digested as the content comes.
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
    bool ReadOk = true; // false: the file could not be read (ReadErrno says why, when known)
    int ReadErrno = 0;
    std::int32_t Inflated = 0;    // as DecompressToBuffer answers; 0 as well when the read failed
    std::uint8_t Digest[16] = {}; // of the content, when Inflated equals Capacity
};

// Runs the job; the bytes and the verdict are those of running its steps one after the other.
// Raises std::system_error when no thread can be started, before anything is read.
TPipelineResult RunRecordPipeline(const TPipelineJob& Job);

// Reads a record whose stream has restart points (see codec/MorvaneData.h) on several threads:
// the payload is read whole, deciphered in parallel pieces (CBC deciphering needs only the cipher
// text before each piece), and the stretches between restart points inflated at once, each into
// the place the stretch before it predicts (the writers place restart points at equal distances of
// content), while the calling thread digests the content as it is known good. True, with the
// result, only when every stretch inflated into its place, the whole stream ended exactly at
// Capacity and its Adler-32 matched: those are then the bytes and the verdict of running the steps
// one after the other. False for anything else (no restart point near the start, a read error,
// damage anywhere, stretches of other lengths, no threads), having claimed nothing: the caller then
// reads the record through RunRecordPipeline. Uses the calling thread and at most Threads more.
bool RunRestartPipeline(const TPipelineJob& Job, int Threads, TPipelineResult& Result);

// Points where a test may hold one stage back to force an interleaving. Set them before a read and
// clear them after; they cost one test of a null pointer each when unset.
struct TRecordPipelineHooks {
    // On the reading stage, right after it published Done bytes and before it looks at cancellation.
    void (*AfterReadPublished)(std::int64_t Done) = nullptr;
    // On the inflating thread, after a failed inflation has cancelled the other stages.
    void (*AfterCancel)() = nullptr;
    // When RunRestartPipeline answers for a record.
    void (*RestartAnswered)() = nullptr;
};
extern TRecordPipelineHooks RecordPipelineHooks;

// Whether a table read from a file whose stamp is Stamp, at clock time FilledNs, may stand in for
// reading it again at NowNs while the stamp stays the same. Every write moves the file's change
// time to the clock's current value, so equality proves nothing changed only when the change time
// could not have been produced again by a write since the table was read: it lay clearly before
// FilledNs, or still lies clearly after NowNs (a clock set back, a file from a host ahead of us).
// The modification time plays no part: anyone may set it, into the future too.
bool TableStampTrusted(const TFileStamp& Stamp, std::int64_t FilledNs, std::int64_t NowNs);
