#pragma once
// The worker's side of a streaming stream (Stream.h): decodes ahead of the mixer into the ring it
// shares with the voice. The host's thread takes the mutex to seek, reset or change the repeat; a
// worker takes it for one chunk at a time, so a host waits at most for one chunk's decoding. Once
// cancelled (its stream released) it never reads the source again.
//
// A source at another rate than the device's is converted on the way (RateConverter.h) as a cached
// sound is: as a whole, from silence before its first frame to silence after its last, and a seek
// starting the conversion early enough that the frames from the seek point are those of the whole.
// A loop goes on converting across the seam, the source's next pass following its last frame, so
// the ring holds the repeated sound converted as one periodic signal; where its passes start on
// whole frames that is, frame for frame, what a cached voice plays (PcmLoop, Mixer.h). The ring holds
// float, but every frame it is fed is a 16-bit value, rounded as a kept sound's are (Pcm16.h).

#include "Mixer.h"
#include "RefImpl.h"
#include "WorkerPool.h"
#include <soundsystem/audio/AudiereApi.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace adr {

class DecoderSource;
class RateConverter;

class StreamFeeder final : public WorkerPool::Task {
public:
    // Feeds the ring of feed from source (channels and format are the source's).
    StreamFeeder(audiere::SampleSource* source, std::shared_ptr<RingFeed> feed, int channels,
                 audiere::SampleFormat format, int sourceRate, int outputRate);
    ~StreamFeeder() override;

    void run() override;

    // Host side, with the mutex held.
    std::mutex& mutex() { return m_mutex; }
    audiere::SampleSource* source() const { return m_source.get(); }
    void feedLocked();
    // Converting: the conversion (the host moves it with the source, under the mutex).
    RateConverter* converter() { return m_converter.get(); }
    // Starts the source over from its first frame.
    void rewind();
    // Converting: moves the source so that the ring's data starts at converted frame first (the
    // source is moved to the input the conversion needs from there).
    void moveTo(std::int64_t first);
    // Restarts the ring's data and feeds it: silence frames of silence, then the source from its
    // current position, make the Mixer::kSeekHistory frames before the new position and what
    // follows; returns the seek generation of voice. crossfade: a sounding voice fades over to it
    // (see Voice::seek). onWorkers: the device's workers feed the ring, and a seek that left the
    // source work to do (DecoderSource::seekPending: a render up to its target) is left to them,
    // so that the host does not wait for it. The voice then plays on where it was, from the frames
    // the ring holds ahead of it, and moves once the source has reached the target (the generation
    // returned is the one that move gets), so that the new frames follow at once.
    std::uint32_t restartAt(Voice& voice, bool crossfade, std::int64_t silence, bool onWorkers);
    void setRepeat(bool repeat);
    // The stream is released: from now on nothing reads the source, which is handed back to be
    // let go of where it costs the host nothing.
    RefPtr<audiere::SampleSource> cancel();

    // Any thread: what the source said of itself when last used, so that the host's polling never
    // waits for the decoder.
    std::int32_t length() const { return m_length.load(std::memory_order_relaxed); }
    bool seekable() const { return m_seekable.load(std::memory_order_relaxed); }
    // False until the facts were first read (a source that has not read its header yet is asked
    // by the worker's first part, or by the host when it asks first: see Stream::sourceFacts).
    bool factsKnown() const { return m_factsKnown.load(std::memory_order_acquire); }
    // With the mutex held.
    void refreshSourceFacts();
    RingFeed& feed() { return *m_feed; }

private:
    // Decodes one chunk when the ring wants one; false when it wants no more for now.
    bool feedOnce();
    // feedOnce's step when converting: the converted frames the conversion has, else one chunk of
    // the source into it; at the converted sound's end, the loop or the end.
    bool convertOnce(bool repeat);
    // Converting: the source starts its next pass, the conversion going on across the seam.
    void wrapSource();
    // Converting, repeat turned on after the end was converted as the sound's last: converts the
    // sound's last frames again as the loop's and splices them in (RingFeed::jumpFrom), so that
    // the voice goes on as one that repeated from the start. False, nothing changed, when it
    // cannot (the source cannot be moved back there, or the voice is past the splice).
    bool spliceLoop();

    // True while a seek of the source has work left (see restartAt).
    bool seekPending() const;
    // Restarts the ring's data at its write index (silence frames of silence first) and moves
    // voice there; returns the seek's generation.
    std::uint32_t moveVoice(Voice& voice, bool crossfade, std::int64_t silence);

    std::mutex m_mutex;
    RefPtr<audiere::SampleSource> m_source; // guarded by m_mutex, as is the decode state below
    DecoderSource* m_decoder;               // the source, when it is one of the engine's decoders
    std::shared_ptr<RingFeed> m_feed;
    std::atomic<bool> m_repeat{false};
    int m_sourceChannels;
    audiere::SampleFormat m_sourceFormat;
    bool m_sourceEnded = false;
    bool m_readSinceRestart = false;
    bool m_endedByRepeatOff = false;        // the end is a loop point; the source went on decoding past it
    std::vector<std::int64_t> m_loopPoints; // ring indices at which the source started over
    std::int64_t m_restartIndex = 0;        // ring index of the last seek
    // A seek left to the workers (see restartAt): the voice to move once the source has reached the
    // target (nullptr: none waiting), and how.
    Voice* m_waitingVoice = nullptr;
    bool m_waitingCrossfade = false;
    std::int64_t m_waitingSilence = 0;
    std::atomic<std::int32_t> m_length{0};
    std::atomic<bool> m_seekable{false};
    std::atomic<bool> m_factsKnown{false};
    std::vector<std::uint8_t> m_raw;
    std::vector<float> m_converted;
    std::unique_ptr<RateConverter> m_converter; // when the source's rate is not the device's
    std::int64_t m_up = 1, m_down = 1;          // converting: source frames per converted frame, reduced
    bool m_readSincePass = false;               // converting: the source gave frames since it last came round
    std::int64_t m_stopAt = -1;                 // converting: the ring index the stream now ends at, still to reach
    bool m_endHeld = false;                     // converting: the source ended, the conversion not yet told
    std::int64_t m_passStart = 0;               // converting: the conversion's source frame of this pass's first
    // Converting, once the conversion was told the source ended: the ring index of the first frame
    // converted knowing that (frames before it are the loop's too), and its converted frame; -1: none.
    std::int64_t m_tailIndex = -1, m_tailFrame = 0;
    std::vector<float> m_decoded;               // a chunk of the source, before its conversion
};

} // namespace adr
