#pragma once
// Output streams: one voice on a device. A streaming stream decodes ahead of the mixer on the
// device's decoder thread into a ring of float frames; any other stream decodes its source whole
// when it is opened and plays from memory.
//
// A stream holds a reference on its device and, while streaming, on its source. Positions and the
// length are in frames of the source. A stream that reaches its end without repeating stops by
// itself and stays at its end; play starts it again from the first frame (or from a position set
// since the end).

#include "Mixer.h"
#include "RefImpl.h"
#include "audio/AudiereApi.h"

#include <memory>
#include <mutex>
#include <vector>

namespace adr {

class Device;

// Decodes what remains of source into float frames (mono or stereo; more channels are folded into
// two). Returns nullptr when the source reads more than maxFrames frames.
std::shared_ptr<PcmData> decodeWhole(audiere::SampleSource* source, std::int64_t maxFrames);

// Converts frames of a source's samples to float, folding channels beyond two into a stereo pair
// (even channels to the left, odd ones to the right). Returns the channels written (1 or 2).
int toFloat(const void* in, audiere::SampleFormat format, int channels, std::int32_t frames, float* out);

// True while source feeds a streaming stream: its decoder thread reads it, so nothing else may.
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

    void play() override;
    void stop() override;
    bool isPlaying() override;
    void reset() override;
    void setRepeat(audiere::AdrBool repeat) override;
    bool getRepeat() override;
    void setVolume(float volume) override;
    float getVolume() override;
    void setPan(float pan) override;
    float getPan() override;
    void setPitchShift(float shift) override;
    float getPitchShift() override;
    bool isSeekable() override;
    std::int32_t getLength() override;
    void setPosition(std::int32_t position) override;
    std::int32_t getPosition() override;

    // The device's decoder thread (or an offline render): decodes ahead while the ring has room.
    void feed();

private:
    Stream(Device* device, Voice* voice);
    ~Stream() override;
    void feedLocked();
    void refreshSourceFacts();
    // The ring's new sound starts at sourcePosition; crossfade: a sounding voice fades over to it.
    void restartAt(std::int64_t sourcePosition, bool crossfade = false);

    RefPtr<Device> m_device;
    Voice* m_voice; // belongs to the mixer once added
    bool m_repeat = false;

    // Streaming only; the source and the decode state are guarded by m_sourceMutex.
    RefPtr<audiere::SampleSource> m_source;
    std::mutex m_sourceMutex;
    std::atomic<bool> m_repeatForFeeder{false};
    int m_sourceChannels = 0;
    audiere::SampleFormat m_sourceFormat = audiere::SF_S16;
    bool m_sourceEnded = false;
    bool m_readSinceRestart = false;
    bool m_endedByRepeatOff = false;        // the end is a loop point; the source went on decoding past it
    std::vector<std::int64_t> m_loopPoints; // ring indices at which the source started over
    std::int64_t m_restartIndex = 0;        // ring index of the last seek
    // What the source says of itself, refreshed whenever the source is used, so the host's polling
    // of the position never waits for the decoder.
    std::atomic<std::int32_t> m_length{0};
    std::atomic<bool> m_seekable{false};
    std::vector<std::uint8_t> m_raw;
    std::vector<float> m_converted;
    // Host side: where the ring's data starts in the source, per seek generation.
    std::uint32_t m_generation = 0;
    std::int64_t m_basePosition = 0;
};

} // namespace adr
