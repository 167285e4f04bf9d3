#pragma once
// Finding a stream's sound in the cache (SoundCache.h): hashes the stream's bytes and finds the
// sound they make; when it is not there, decodes it once into the cache (or, when the cache does
// not take it after all, turned off since the stream opened or the sound past the per-sound limit,
// into a sound of the stream's own). Voices over the sound play its frames as they arrive.
//
// The decoder reads the caller's bytes in place, each read under a mutex, and never after cancel,
// which the stream calls when it is released, so they need to outlive the stream only, as ever;
// no copy of them is held while a scene's sounds decode. A sound whose stream goes before it is
// decoded is decoded on from a copy of the bytes, made then: other voices may play the same sound.
//
// A sound is decoded a slice at a time when sliced (a device with workers): the first slice as soon
// as a worker is free, the next ones behind every ring's refill (WorkerPool::scheduleLater), so that
// a thousand sounds arriving at once all start within a few milliseconds and no ring waits for a
// whole sound. Without workers run decodes the whole sound at once.

#include "Mixer.h"
#include "RefImpl.h"
#include "SoundCache.h"
#include "WorkerPool.h"
#include <soundsystem/audio/AudiereApi.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace adr {

class RateConverter;

class SoundResolver final : public WorkerPool::Task, public std::enable_shared_from_this<SoundResolver> {
public:
    // The room (in frames at outputRate) kept for a sound its source says is length frames long
    // at rate: a little more, since a decoder's length may be an estimate.
    static std::int64_t roomFor(std::int32_t length, int rate, int outputRate);
    // Finds or decodes the sound of size bytes at bytes, which source (a DecoderSource named
    // decoderName, with that format and length) reads, kept at outputRate and attached to pending.
    SoundResolver(audiere::SampleSource* source, const char* decoderName, const void* bytes, std::int32_t size,
                  int channels, int rate, audiere::SampleFormat format, std::int32_t length, int outputRate,
                  std::shared_ptr<PendingPcm> pending, bool sliced);
    ~SoundResolver() override;

    void run() override;

    // The stream is released: the source, if it is still held, is handed back to be let go of,
    // and the caller's bytes are not read again (a sound still being decoded is decoded on from a
    // copy of them, made here).
    RefPtr<audiere::SampleSource> cancel();

    struct Bytes;

private:
    bool lost();
    // Finds the sound, or makes room for it and opens the decoder that fills it; false when there
    // is nothing (more) to decode.
    bool resolve();
    // Opens a decoder over the copy; false when the bytes did not decode as they did for the stream.
    bool openDecoder();
    // Decodes about a slice more frames into the sound, converted to its rate, and publishes them;
    // false at its end (or at the end of its room).
    bool decodeSlice();
    enum class Outcome { Decoded, Failed, Elsewhere };
    // The sound is whole (Decoded), cannot be made (Failed: it is empty and, if the cache kept it,
    // forgotten, so that the bytes are tried afresh next time), or is another stream's to decode.
    void finishDecoding(Outcome outcome);
    void abandon();
    // Converting: keeps what the sound's loop needs of the got frames just decoded.
    void keepEnds(std::int32_t got);

    std::mutex m_mutex;
    RefPtr<audiere::SampleSource> m_source; // held until the sound is found; guarded by m_mutex
    std::string m_decoderName;
    std::shared_ptr<Bytes> m_bytes; // shared with the file the decoder reads
    int m_sourceChannels;
    int m_rate;
    audiere::SampleFormat m_format;
    std::int32_t m_length;
    int m_outputRate;
    std::shared_ptr<PendingPcm> m_pending;
    bool m_sliced;

    // The worker's side, while the sound is being decoded.
    SoundKey m_key;
    bool m_cached = false;
    std::shared_ptr<PcmData> m_pcm;
    RefPtr<audiere::SampleSource> m_decoder;
    bool m_counted = false; // counted among the decoders open (see SoundResolver.cpp)
    std::unique_ptr<RateConverter> m_converter;
    std::vector<std::uint8_t> m_raw;
    std::vector<float> m_decoded;      // a chunk of the source in float
    std::vector<float> m_pulled;       // converting: a chunk of converted frames before they are kept
    std::vector<float> m_head, m_tail; // converting: the source's first frames and its last ones
    std::int64_t m_frames = 0;       // at the sound's rate
    std::int64_t m_sourceFrames = 0; // read from the decoder
};

} // namespace adr
