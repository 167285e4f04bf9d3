#pragma once
// The component's path, measured: K looping voices, each its own sound file, started one after
// another on the caller's thread and played in real time, by the sound component over the engine's
// null device and by two peers (SDL2_mixer on SDL's dummy driver, OpenAL Soft on its null backend),
// all at 48 kHz stereo. Each scene runs in a process of its own, so its peak memory is its own.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace pathbench {

constexpr int kOutputRate = 48000;
constexpr int kSoundRate = 44100;
constexpr int kSoundChannels = 2;

enum class Format { Wav, Vorbis, Mp3 };

const char* formatName(Format format); // "WAV", "Ogg Vorbis", "MP3"
const char* formatKey(Format format);  // "wav", "ogg", "mp3": the extension and the option value
bool parseFormat(const std::string& text, Format& format);

struct SoundFile {
    std::string key;            // the archive record's key, which is also the file's name
    std::filesystem::path path; // the same bytes as a file, for the peers
    std::int64_t frames = 0;    // frames of the PCM that was encoded
};

// A set of sounds of one format: every file on disk, and one archive holding each as a record.
struct SoundSet {
    Format format = Format::Wav;
    std::filesystem::path archive;
    std::vector<SoundFile> sounds;
};

// One side of a scene. load() is not measured; play() and release() are timed one call at a time
// on the caller's thread; the rest is read while the voices play.
class Player {
public:
    virtual ~Player() = default;
    // Makes voices ready to start: voice i plays sound i of the set, or sound 0 when shared (the
    // peers then load that sound once; the component loads it under a record name per voice).
    virtual bool load(const SoundSet& set, int voices, bool shared, std::string& error) = 0;
    // Starts voice i looping.
    virtual void play(int voice) = 0;
    // Starts voice i once, from its start (again after it ended).
    virtual void playOnce(int voice) = 0;
    // Volume after the start, outside the timed call (so many voices do not clip).
    virtual void setGain(int voice, float gain) = 0;
    // Stops voice i and gives back what it holds.
    virtual void release(int voice) = 0;
    virtual bool playing(int voice) = 0;
    // Source frames of voice i, wrapped at its length; -1 when this player cannot tell.
    virtual std::int64_t position(int voice) = 0;
    // The length in frames that position() wraps at.
    virtual std::int64_t length(int voice) = 0;
    // Seconds of output mixed so far; negative when only the wall clock can tell (an output that
    // runs at real-time pace by construction).
    virtual double mixedSeconds() = 0;
    // Frames the output mixes at a time, as seen from outside (the device clock's step, the size
    // of a post-mix call); 0 when this player cannot see it.
    virtual int periodFrames() = 0;
    // What the output is, in one word (the device's or driver's name).
    virtual std::string output() = 0;
};

std::unique_ptr<Player> makeComponentPlayer(); // TSoundSystem over the engine (ADR_DEVICE decides the output)
// SDL2_mixer chunks (SDL_AUDIODRIVER decides the output), mixed in periods of the given frames.
std::unique_ptr<Player> makeSdlMixerPlayer(int chunkFrames);
std::unique_ptr<Player> makeOpenAlPlayer();    // OpenAL Soft sources (ALSOFT_DRIVERS decides the output)

// Idle cost: an output open with nothing playing, for the given seconds.
struct IdleResult {
    bool ok = false;
    std::string error;
    double cpuSeconds = 0;
    double wakeups = 0; // voluntary context switches of every thread of the process
    double seconds = 0;
    std::string output; // what was opened
};
IdleResult idleComponent(double seconds);           // the component's default device
IdleResult idleBareSdl(double seconds, int frames); // SDL2 audio with a callback writing silence

// The time from a start call to the sound's first frame at a PulseAudio source (a null sink's
// monitor): a record stream reads the source in small fragments on a thread of its own, and the
// frames it has read just before the start are set against the frame where the sound appears.
class MonitorClock {
public:
    explicit MonitorClock(const std::string& source);
    ~MonitorClock();
    MonitorClock(const MonitorClock&) = delete;
    MonitorClock& operator=(const MonitorClock&) = delete;
    bool ok() const { return mOk; }
    const std::string& error() const { return mError; }
    // Waits until the source has been silent for the seconds (false after timeoutSeconds).
    bool waitForSilence(double seconds, double timeoutSeconds);
    // The frame the source is at (the frames read so far and the part of the fragment under way);
    // the first loud frame at or after it is what the next wait finds.
    std::int64_t arm();
    // The first frame at or after the armed one louder than the threshold, or -1 on timeout.
    std::int64_t waitForSound(double timeoutSeconds);
    // The record stream's fragment: the most its reads lag the source by.
    static constexpr int kFragmentFrames = 64;

private:
    struct State;
    std::unique_ptr<State> mState;
    bool mOk = false;
    std::string mError;
};

} // namespace pathbench
