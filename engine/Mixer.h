#pragma once
// The mixer: voices of frames (mono or stereo, any rate; a whole sound's kept as 16-bit samples, a
// ring's as float) resampled to the output rate, panned, ramped, summed in float and limited
// (OutputStage.h) into interleaved stereo float.
//
// Threads. Voices are added, changed and removed from host threads without waiting on the mixer;
// render runs on the output thread and never allocates, locks, frees, decodes or does I/O. A voice
// handed to add belongs to the mixer from then on. One the output has not taken in yet is freed by
// remove at once; one it has is marked, dropped at the mixer's next block and handed back, and the
// host frees it in collect. So a voice is never freed under the mixer's feet, the output thread
// never frees anything, and an output that runs late holds no more than the voices it took in.
//
// Pan law: constant power. A mono voice at pan p goes to the left with cos((p + 1) * pi / 4) and to
// the right with sin((p + 1) * pi / 4): both sides at -3 dB in the centre, silence on the far side at
// either end. A stereo voice is balanced instead: at the centre both channels keep unity gain; moving
// towards one side attenuates the other channel along the same curve, normalised to 1 at the centre,
// to silence at the end.
//
// Resampling: the band-limited kernel of Resampler.h, at a ratio of source rate over output rate
// times the pitch factor, with a 32.32 fixed-point position, so a voice follows any ratio change at
// once. Volume, pan and pitch changes, and stops, are ramped linearly over kRampMilliseconds so
// that they do not click; a seek that asks for it crossfades from the old position to the new one
// over the same time.

#include "OutputStage.h"
#include "Pcm16.h"
#include "Rings.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace adr {

constexpr int kRampMilliseconds = 5;
constexpr float kMinPitch = 0.5f;
constexpr float kMaxPitch = 2.0f;

// A converted sound's frames as a loop (RateConverter::makeLoop): the sound repeated end to end and
// converted as that periodic signal. Its period, period + remainder / denominator in 32.32 frames,
// is a fraction of a frame in general, so each pass starts a fixed fraction later than the last; the
// phase carries across the seam. The loop's frames differ from the copy's only near its ends: head
// holds frames [headFirst, headEnd) of the loop (before the first frame: the end of the pass
// before), tail frames [tailStart, tailEnd) (past the copy's last frame: the start of the next
// pass); the frames between are the copy's own.
struct PcmLoop {
    std::vector<std::int16_t> head, tail; // interleaved
    std::int64_t headFirst = 0, headEnd = 0, tailStart = 0, tailEnd = 0;
    std::uint64_t period = 0, remainder = 0, denominator = 1;
};

// A whole sound decoded to 16-bit samples (Pcm16.h), shared by every voice that plays it. A sound may
// be played while a worker still decodes it: its room is reserved up front, the frames before
// frames() are final, and voices that reach frames() wait there until the rest arrives.
//
// A sound may be kept converted to an output's rate (RateConverter.h): sampleRate is then the
// output's, sourceRate the sound's own, and sourceFrames() its length in its own frames.
struct PcmData {
    int channels = 1; // 1 or 2
    int sampleRate = 44100;
    int sourceRate = 0; // the rate the sound was decoded at, when converted; 0: not converted
    PcmSamples samples; // interleaved; never moved while a voice may read it
    // When converted: the sound as a loop, made before it is complete (empty before; empty for
    // good when the sound was cut short).
    PcmLoop loop;

    // The frames decoded so far; all of them once complete.
    std::int64_t frames() const { return m_ready.load(std::memory_order_acquire); }
    bool complete() const { return m_complete.load(std::memory_order_acquire); }
    bool converted() const { return sourceRate != 0 && sourceRate != sampleRate; }
    // Once complete: whether it loops through loop.
    bool hasLoop() const { return loop.period != 0; }
    // Once complete: the sound's length in its own frames.
    std::int64_t sourceFrames() const { return m_sourceFrames.load(std::memory_order_acquire); }
    // The decoder's side: frames up to count are written; finish marks the end (source: the
    // sound's length in its own frames, when converted).
    void publish(std::int64_t count) { m_ready.store(count, std::memory_order_release); }
    void finish(std::int64_t count, std::int64_t source = -1) {
        m_sourceFrames.store(source < 0 ? count : source, std::memory_order_release);
        m_ready.store(count, std::memory_order_release);
        m_complete.store(true, std::memory_order_release);
    }

private:
    std::atomic<std::int64_t> m_ready{0};
    std::atomic<std::int64_t> m_sourceFrames{0};
    std::atomic<bool> m_complete{false};
};

// A sound that a worker will name later (it is looked up or decoded after the voice exists). Until
// then a voice over it waits at its first frame.
class PendingPcm {
public:
    const PcmData* get() const { return m_data.load(std::memory_order_acquire); }
    // Once, from the worker that resolves it.
    void attach(std::shared_ptr<const PcmData> pcm) {
        m_keep = std::move(pcm);
        m_data.store(m_keep.get(), std::memory_order_release);
    }

private:
    std::shared_ptr<const PcmData> m_keep;
    std::atomic<const PcmData*> m_data{nullptr};
};

// What a ring voice shares with the decoder that feeds it, which may outlive the voice.
struct RingFeed {
    RingFeed(int channels, std::int64_t frames) : ring(channels, frames) {}
    FrameRing ring;
    std::atomic<std::int64_t> endAt{-1}; // the ring index at which the data ends (-1: not known yet)
    std::atomic<bool> ended{false};      // the voice played to endAt (cleared by a seek)
    std::atomic<bool> wanted{false};     // the mixer ran low on frames and asked for more
    // The feeder waits for this many free frames (0: for nothing): the mixer asks for more once
    // the ring has them.
    std::atomic<std::int64_t> roomWanted{0};
    // A splice: the frames from jumpFrom - Mixer::kSeekHistory on are also at jumpBy frames later in
    // the ring, where a different continuation follows them. A voice at or past jumpFrom moves on by
    // jumpBy (once), keeping its fraction; one before it reads only frames both hold. jumpBy is
    // stored before jumpFrom (-1: none).
    std::atomic<std::int64_t> jumpFrom{-1};
    std::atomic<std::int64_t> jumpBy{0};
};

// One voice. Host methods are lock-free and may be called while the mixer renders it.
class Voice {
public:
    // A voice over a whole sound; it loops by itself when repeating.
    explicit Voice(std::shared_ptr<const PcmData> pcm);
    // A voice over a sound named later.
    Voice(int channels, int sampleRate, std::shared_ptr<const PendingPcm> pending);
    // A voice fed through a ring by a decoder; the feeder loops the source.
    Voice(int channels, int sampleRate, std::shared_ptr<RingFeed> feed);

    void setVolume(float volume) { m_volume.store(volume, std::memory_order_relaxed); }
    void setPan(float pan) { m_pan.store(pan, std::memory_order_relaxed); }
    void setPitch(float pitch) { m_pitch.store(pitch, std::memory_order_relaxed); }
    float volume() const { return m_volume.load(std::memory_order_relaxed); }
    float pan() const { return m_pan.load(std::memory_order_relaxed); }
    float pitch() const { return m_pitch.load(std::memory_order_relaxed); }
    void setRepeat(bool repeat) { m_repeat.store(repeat, std::memory_order_relaxed); }
    bool repeat() const { return m_repeat.load(std::memory_order_relaxed); }

    void play();
    void stop();
    bool isPlaying() const { return (m_playState.load(std::memory_order_acquire) & 1u) != 0; }
    // True once the mixer played the voice to its end (cleared by the next seek).
    bool hasEnded() const { return m_ended.load(std::memory_order_acquire); }

    // Moves the voice to frame of its data (a ring voice: to the ring index from which the frames
    // belong to the new position, which the ring holds with the Mixer::kSeekHistory frames before it that
    // the kernel reads there; frames before those are dropped). Returns the request's generation.
    // With crossfade, a voice that is sounding fades out where it was while it fades in at the new
    // position, over the ramp; without, it starts at the new frame at once.
    std::uint32_t seek(std::int64_t frame, bool crossfade = false);
    // The generation the next seek will get. A ring voice is moved by its feeder, under the
    // feeder's mutex: with that held, the generation a seek made later, on any thread, will get.
    std::uint32_t nextGeneration() const { return (m_hostGeneration + 1) & ((1u << kGenerationBits) - 1); }
    // The generation and data frame the mixer last played (the frame counted from the seek point
    // for a ring voice).
    void published(std::uint32_t& generation, std::int64_t& frame) const;

    // Ring voices: the feeder's ring.
    FrameRing* ring() const { return m_feed ? &m_feed->ring : nullptr; }

    int channels() const { return m_channels; }
    int sampleRate() const { return m_sampleRate; }
    // A voice over a sound: its frames so far (0 while it is not named yet).
    std::int64_t pcmFrames() const {
        const PcmData* data = pcm();
        return data ? data->frames() : 0;
    }
    bool pcmComplete() const {
        const PcmData* data = pcm();
        return data && data->complete();
    }
    // A voice over a complete sound: its length in the sound's own frames.
    std::int64_t pcmSourceFrames() const {
        const PcmData* data = pcm();
        return data ? data->sourceFrames() : 0;
    }

    // The mixer's side of the voice (the output thread only).
    std::uint32_t playState() const { return m_playState.load(std::memory_order_acquire); }
    // Ends play, unless the host changed the play state since state was read.
    void endPlay(std::uint32_t state);
    // The seek asked for last: its generation and frame, and whether it crossfades.
    void seekRequest(std::uint32_t& generation, std::int64_t& frame, bool& crossfade) const;
    void publish(std::uint32_t generation, std::int64_t frame);
    void setEnded(bool ended) {
        m_ended.store(ended, std::memory_order_release);
        if (m_feed)
            m_feed->ended.store(ended, std::memory_order_release);
    }
    // Set by Mixer::remove on the host's side for a voice the output took in; the mixer drops the
    // voice once it sees it.
    void markRemoved() { m_removed.store(true, std::memory_order_release); }
    bool removed() const { return m_removed.load(std::memory_order_acquire); }
    std::int64_t endAt() const { return m_feed->endAt.load(std::memory_order_acquire); }
    RingFeed* feed() const { return m_feed.get(); }
    // The sound of a voice that plays one (nullptr for a ring voice, or one not named yet).
    const PcmData* pcm() const { return m_pcm ? m_pcm.get() : m_pending ? m_pending->get() : nullptr; }
    bool overSound() const { return !m_feed; }

private:
    static constexpr int kGenerationBits = 16;
    static constexpr std::uint64_t kFrameMask = (std::uint64_t(1) << (64 - kGenerationBits)) - 1;
    static constexpr std::uint64_t kCrossfadeBit = std::uint64_t(1) << (63 - kGenerationBits);
    static std::uint64_t pack(std::uint32_t generation, std::int64_t frame);

    // Shared with the host.
    std::atomic<float> m_volume{1.0f};
    std::atomic<float> m_pan{0.0f};
    std::atomic<float> m_pitch{1.0f};
    std::atomic<bool> m_repeat{false};
    std::atomic<std::uint32_t> m_playState{0};   // bit 0: playing; above: a counter of host changes
    std::atomic<std::uint64_t> m_seekRequest{0}; // generation << 48 | frame
    std::atomic<std::uint64_t> m_published{0};   // generation << 48 | frame
    std::atomic<bool> m_ended{false};
    std::atomic<bool> m_removed{false};
    std::uint32_t m_hostGeneration = 0; // the side that seeks (a ring voice: its feeder, under its mutex)
    friend class Mixer;
    int m_cell = -1; // Mixer's host side: the hand-over cell it was put in

    // Data.
    std::shared_ptr<const PcmData> m_pcm;
    std::shared_ptr<const PendingPcm> m_pending;
    std::shared_ptr<RingFeed> m_feed;
    int m_channels;
    int m_sampleRate;
};

class Mixer {
public:
    static constexpr int kMaxVoices = 1024;
    static constexpr int kBlockFrames = 256;
    // The frames before a position that the resampler reads (Resampler::kHistory).
    static constexpr int kSeekHistory = 127;
    // The frames past a position that one segment of a voice may read: a block at the highest
    // pitch and the kernel's look-ahead.
    static constexpr int kSegmentReach = 2 * kBlockFrames + 128 + 16;

    explicit Mixer(int sampleRate);
    // Frees every voice. Nothing may render at the same time.
    ~Mixer();
    Mixer(const Mixer&) = delete;
    Mixer& operator=(const Mixer&) = delete;

    int sampleRate() const { return m_sampleRate; }

    // Host side. add takes the voice (false, voice not taken, when kMaxVoices are added and not
    // removed: voices removed but not yet let go of by a late output do not count); remove gives it
    // up for good; collect frees the voices the mixer has let go of.
    bool add(Voice* voice);
    void remove(Voice* voice);
    void collect();

    // Output side: mixes frames of interleaved stereo into out.
    void render(float* out, int frames);
    // Output side: takes in the voices added, lets go of those removed and moves voices to the
    // positions asked for, so that a decoder can fill their rings before the next render.
    void prepare();
    // Output side: prepares, then tells whether no voice would make a sound.
    bool idle();

    // Called on the output thread after a render in which a ring voice ran low (its feed's wanted
    // flag set): it must not block. Set before anything renders.
    void setHungerSignal(void (*signal)()) { m_hungerSignal = signal; }

private:
    // Where the mixer is in a voice and how its gains and step move: state only the output thread
    // touches, kept beside the voice in the active list.
    struct Playhead {
        std::uint32_t appliedGeneration = 0;
        std::int64_t position = 0;  // whole frames
        std::uint32_t fraction = 0; // 32-bit fraction of a frame
        std::int64_t base = 0;      // ring frames before this are not the voice's (read as silence)
        std::int64_t origin = 0;    // the ring index of the last seek (frames played count from it)
        bool fresh = true;          // at the start of its data or a seek point, nothing played since
        // A voice over a sound with a loop: whether it came round the loop since its start or last
        // seek (the frames before its first are then the end of the pass before), and the part of
        // the period's fraction carried to the next pass.
        bool looped = false;
        std::uint64_t carry = 0;
        float gainLeft = 0, gainRight = 0;
        float targetLeft = 0, targetRight = 0;
        float deltaLeft = 0, deltaRight = 0;
        std::uint64_t step = 0, targetStep = 0;
        std::int64_t deltaStep = 0;
        int rampLeft = 0;
        // The inputs the targets were last worked out from (NaN at first: nothing equals it).
        float lastVolume = __builtin_nanf(""), lastPan = 0, lastPitch = 0;
        float playLeft = 0, playRight = 0; // the gains while playing
        std::uint64_t playStep = 0;

        bool silent() const { return gainLeft == 0 && gainRight == 0 && rampLeft == 0; }
    };
    // What a seek left behind: the old position, faded out over the ramp beside the new one.
    struct Fade {
        int left = 0; // frames still to fade; 0: nothing fading
        std::int64_t position = 0;
        std::uint32_t fraction = 0;
        std::uint64_t step = 0;
        std::int64_t base = 0, limit = 0; // ring frames outside [base, limit) are not the old sound's
        bool looped = false;
        std::uint64_t carry = 0;
        float gainLeft = 0, gainRight = 0, deltaLeft = 0, deltaRight = 0;
    };
    struct Slot {
        Voice* voice;
        Playhead head;
        Fade fade;
    };

    void admit();
    void mixBlock(float* out, int frames);
    void applySeek(Slot& slot);
    void renderVoice(Slot& slot, float* out, int frames);
    // The steps of renderVoice: the targets of the block, one segment (frames that ramp alike)
    // resampled into out, the move past it, the end of the data, and what the host gets to see.
    void updateTargets(Slot& slot);
    // Mixes up to frames frames of the fade; returns how many.
    int mixFade(Slot& slot, float* out, int frames);
    // mixSegment gives end, the position after the segment in 32.32 counted from the whole frame
    // of the position before it, which advance moves the playhead to (false: a ring or a sound
    // being decoded has not got the frames yet, nothing mixed).
    bool mixSegment(Slot& slot, float* out, int frames, std::uint64_t& end);
    static void advance(Playhead& head, int frames, std::uint64_t end);
    // A ring voice at a splice of its feed moves past it.
    static void takeSplice(Slot& slot);
    bool reachedEnd(Slot& slot);
    // A ring voice lets go of the frames it no longer reads (where it is, or where its fade is).
    void releaseRing(Slot& slot);
    void askForMore(RingFeed& feed);
    static void endVoice(Slot& slot, std::uint32_t state);
    static void publish(Slot& slot);
    // The frames [first, first + count) of a voice as float: a ring's in place when they lie in one
    // run inside it, else copied into m_input (a sound's converted from its 16-bit samples; silence
    // or the loop's start filling in); nullptr when a ring or a sound being decoded has not got them
    // yet.
    const float* gather(Slot& slot, std::int64_t first, std::int64_t count);
    // The same for frames of a ring that belong to the voice only within [base, limit), or of a
    // sound (looped: as Playhead::looped).
    const float* gather(const Voice& voice, std::int64_t base, std::int64_t limit, bool looped, std::int64_t first,
                        std::int64_t count);
    // The frames of a sound's loop (PcmLoop).
    const float* gatherLoop(const PcmData& pcm, bool looped, std::int64_t first, std::int64_t count);

    int m_sampleRate;
    int m_rampFrames;
    void (*m_hungerSignal)() = nullptr;
    bool m_hungry = false; // output side: a feed asked for more during this render
    // Voices added and not yet taken in: one cell each, and a bit per cell that tells the output to
    // look there. A voice removed while still in its cell is taken back out by the host, so cells
    // hold only voices not removed: never more than kMaxVoices, and one is free whenever add may
    // take a voice. The output takes voices in while m_active has room (kMaxVoices), and what it
    // drops comes from m_active; the host empties m_dropped on every add and remove, after which no
    // voice is marked removed until the next, so m_dropped never holds more than kMaxVoices.
    static constexpr int kCellWords = kMaxVoices / 64;
    std::unique_ptr<std::atomic<Voice*>[]> m_cells;
    std::atomic<std::uint64_t> m_waiting[kCellWords] = {};
    SpscQueue<Voice*> m_dropped;
    std::vector<Slot> m_active; // output side
    std::vector<float> m_input; // output side
    Limiter m_limiter;          // output side
    std::mutex m_hostMutex;     // host side only: orders host threads among themselves
    int m_liveCount = 0;        // host side: added and not yet removed
    int m_nextCell = 0;         // host side: where the search for a free cell starts
    void collectLocked();
};

} // namespace adr
