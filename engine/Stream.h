#pragma once
// Output streams: one voice on a device. There are three kinds, chosen when the stream opens:
//   - over a sound in the cache (see SoundCache.h): the source's bytes are a memory file and the
//     sound is short enough to keep decoded, with the cache on. A worker finds the sound by its bytes or decodes it
//     once for every stream of the same bytes; the voice reads it directly. The source is not read
//     by the stream and is let go once the sound is found.
//   - streaming: a worker decodes ahead of the mixer into a ring of float frames.
//   - decoded whole when it opens (a non-streaming stream of any other source).
// Streaming and non-streaming give the same samples, and the kinds behave alike: length, position,
// seeking, reset, repeat and the end.
//
// A sound at another rate than the device's is converted to the device's rate once, the same way in
// all three kinds (RateConverter.h), each converted sample rounded to 16 bits (Pcm16.h): the cache
// keeps the converted copy, a ring is fed converted frames, a sound decoded whole is converted when
// it opens. Voices at pitch 1 then copy frames, and
// the stream maps the sound's frames to the voice's and back.
//
// A stream holds a reference on its device and, while it reads it, on its source. Positions and the
// length are in frames of the source. A stream that reaches its end without repeating stops by
// itself and stays at its end; play starts it again from the first frame (or from a position set
// since the end).
//
// A stream decoded whole is decoded on the host's thread as it opens: an open with streaming=false
// of a source the cache does not take waits for the whole sound. Otherwise the host's thread never
// waits for decoding when a stream opens, plays, stops or is released: decoding is the workers'
// (WorkerPool.h), or, on a device without workers (offline, or a file written as fast as
// possible), done at once where it is asked for so that the result does not depend on timing.

#include "Mixer.h"
#include "RefImpl.h"
#include <soundsystem/audio/AudiereApi.h>

#include <memory>
#include <mutex>
#include <vector>

namespace adr {

class Device;
class StreamFeeder;
class SoundResolver;

// Frames a decoder is asked for at a time.
constexpr std::int32_t kDecodeChunkFrames = 1024;

// Decodes what remains of source into a sound of 16-bit frames (mono or stereo; more channels are
// folded into two, as toFloat folds them). Returns nullptr when the source reads more than maxFrames
// frames.
std::shared_ptr<PcmData> decodeWhole(audiere::SampleSource* source, std::int64_t maxFrames);

// Converts frames of a source's samples to float, folding channels beyond two into a stereo pair
// (the mean of the even channels to the left, of the odd ones to the right, rounded to 16 bits as a
// kept sound is: Pcm16.h). Every sample written is a 16-bit value. Returns the channels written (1
// or 2).
int toFloat(const void* in, audiere::SampleFormat format, int channels, std::int32_t frames, float* out);

// True while source feeds a streaming stream: a worker reads it, so nothing else may.
bool sourceInUse(audiere::SampleSource* source);

// The longest sound decoded whole: five minutes at 48 kHz.
constexpr std::int64_t kMaxDecodedFrames = std::int64_t(48000) * 60 * 5;

class Stream final : public RefImpl<audiere::OutputStream> {
public:
    // A stream on device (one of ours, else nullptr) playing source; no reference taken. A
    // non-streaming open of a source of unknown length streams it instead, since it may be endless.
    static Stream* open(audiere::AudioDevice* device, audiere::SampleSource* source, bool streaming);
    // A stream over decoded frames shared with others.
    static Stream* open(Device* device, std::shared_ptr<const PcmData> pcm);

    void ADR_CALL play() override;
    void ADR_CALL stop() override;
    bool ADR_CALL isPlaying() override;
    void ADR_CALL reset() override;
    void ADR_CALL setRepeat(audiere::AdrBool repeat) override;
    bool ADR_CALL getRepeat() override;
    void ADR_CALL setVolume(float volume) override;
    float ADR_CALL getVolume() override;
    void ADR_CALL setPan(float pan) override;
    float ADR_CALL getPan() override;
    void ADR_CALL setPitchShift(float shift) override;
    float ADR_CALL getPitchShift() override;
    bool ADR_CALL isSeekable() override;
    std::int32_t ADR_CALL getLength() override;
    void ADR_CALL setPosition(std::int32_t position) override;
    std::int32_t ADR_CALL getPosition() override;

private:
    Stream(Device* device, Voice* voice);
    ~Stream() override;
    static Stream* openCached(Device* device, audiere::SampleSource* source, const void* bytes,
                              std::int32_t size, int channels, int rate, std::int32_t length);
    static Stream* openStreaming(Device* device, audiere::SampleSource* source);
    void schedule();

    RefPtr<Device> m_device;
    Voice* m_voice; // belongs to the mixer once added
    bool m_repeat = false;

    // Streaming: the worker's side of the stream.
    std::shared_ptr<StreamFeeder> m_feeder;
    // A sound from the cache: the task that finds it (until it has), and the length the source
    // gave, which stands until the sound is decoded to its end.
    std::shared_ptr<SoundResolver> m_resolver;
    std::int32_t m_declaredLength = 0;
    // While the source has not read its header: m_declaredLength is a bound, the source tells the
    // length (see declaredLength).
    RefPtr<audiere::SampleSource> m_lengthSource;
    std::int32_t declaredLength();
    // Streaming: the source's length and seeking, read now if no worker has read them yet.
    void sourceFacts();

    // Host side: where the voice's data starts in the source, per seek generation.
    std::uint32_t m_generation = 0;
    std::int64_t m_basePosition = 0;

    // A voice over a copy converted to the device's rate (RateConverter.h): the sound's rate and
    // the voice's (the same when the voice plays the sound's own frames); and the voice's frame of
    // the last seek.
    int m_sourceRate = 1, m_outputRate = 1;
    std::int64_t m_seekFrame = 0;
    void setRates(int sourceRate, int outputRate) {
        m_sourceRate = sourceRate;
        m_outputRate = outputRate;
    }
    bool converted() const { return m_sourceRate != m_outputRate; }
    // The sound's frame at a frame of the voice's data.
    std::int64_t sourceAt(std::int64_t frame) const;
};

} // namespace adr
