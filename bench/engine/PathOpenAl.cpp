// The second peer of the component-path scenes: OpenAL Soft, every voice a looping source over a
// buffer of its own, decoded at load from the set's file by libsndfile (one buffer for all sources
// when shared). Its device clock tells how much audio it mixed; a source's sample offset is its
// position.
#include "PathScene.h"

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>
#include <sndfile.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

namespace pathbench {
namespace {

// Plays a scene's voices through OpenAL Soft, with voice i on source i throughout. Loading opens
// the device and context, decodes the sounds on worker threads, then fills buffers and attaches
// sources on the calling thread, so no AL call runs on a worker. Playing, gain and release act on
// a source by voice number, while frame lengths are kept per buffer and so collapse to entry 0 for
// a shared sound. Load has to succeed before a voice is used, and what it created belongs to the
// player until release or destruction. The device clock, where the extension exists, supplies both
// the mixed time and the period size.
constexpr int kDecodeThreads = 6;

// One worker's result for one sound. The error travels in here because the workers cannot return
// from load themselves; the calling thread reads it after the join.
struct Decoded {
    bool ok = false;
    std::vector<std::int16_t> pcm;
    int channels = 0, rate = 0;
    std::string error;
};

bool decode(const SoundFile& sound, std::vector<std::int16_t>& pcm, int& channels, int& rate,
            std::string& error) {
    // libsndfile requires the format field to be zero when opening for reading, hence the braces.
    SF_INFO info{};
    SNDFILE* file = sf_open(sound.path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        error = "libsndfile cannot read " + sound.key + ": " + sf_strerror(nullptr);
        return false;
    }
    channels = info.channels;
    rate = info.samplerate;
    // Samples are interleaved, so the size is frames times channels: 44100 stereo frames need
    // 88200 values.
    pcm.assign(std::size_t(info.frames) * std::size_t(info.channels), 0);
    const sf_count_t got = sf_readf_short(file, pcm.data(), info.frames);
    sf_close(file);
    // The header's frame count is only what the file announces; cutting to the frames really read
    // keeps the padding zeros out of the loop and out of the length.
    pcm.resize(std::size_t(got) * std::size_t(channels));
    // Only mono and stereo pass, the two layouts load has a buffer format for.
    if (got <= 0 || (channels != 1 && channels != 2)) {
        error = "libsndfile decoded nothing usable from " + sound.key;
        return false;
    }
    return true;
}

class OpenAlPlayer final : public Player {
public:
    // Tears down in reverse order of creation: a buffer still attached to a source cannot be
    // deleted, and a context should not be current when it is destroyed. Each step tests its own
    // member, so a load that stopped halfway is handled too.
    ~OpenAlPlayer() override {
        if (!mSources.empty()) {
            alDeleteSources(ALsizei(mSources.size()), mSources.data());
        }
        if (!mBuffers.empty()) {
            alDeleteBuffers(ALsizei(mBuffers.size()), mBuffers.data());
        }
        if (mContext != nullptr) {
            alcMakeContextCurrent(nullptr);
            alcDestroyContext(mContext);
        }
        if (mDevice != nullptr) {
            alcCloseDevice(mDevice);
        }
    }

    bool load(const SoundSet& set, int voices, bool shared, std::string& error) override {
        mDevice = alcOpenDevice(nullptr);
        if (mDevice == nullptr) {
            error = "OpenAL opened no device";
            return false;
        }
        // A zero-terminated list of key and value pairs. Every voice is requested as a stereo
        // source, since the scene's sounds have two channels.
        const ALCint attributes[] = {
            ALC_FREQUENCY, kOutputRate, ALC_MONO_SOURCES, 0, ALC_STEREO_SOURCES, voices, 0};
        mContext = alcCreateContext(mDevice, attributes);
        if (mContext == nullptr || alcMakeContextCurrent(mContext) == ALC_FALSE) {
            error = "OpenAL refused a context";
            return false;
        }
        // Without the extension mClock stays null, and mixedSeconds then answers -1 and
        // periodFrames 0.
        if (alcIsExtensionPresent(mDevice, "ALC_SOFT_device_clock") != ALC_FALSE) {
            mClock =
                reinterpret_cast<LPALCGETINTEGER64VSOFT>(alcGetProcAddress(mDevice, "alcGetInteger64vSOFT"));
        }
        // Decoding is not what is measured: the files are decoded on a few threads at once, and
        // the buffers filled in order.
        const int sounds = shared ? 1 : voices;
        // Sized before the threads start and never resized while they run, so each worker can hold
        // a reference to its element without a lock.
        std::vector<Decoded> decoded(static_cast<std::size_t>(sounds));
        std::atomic<int> next{0};
        std::vector<std::thread> workers;
        // No more threads than sounds: 20 voices get 6 workers, 3 voices get 3, a shared sound
        // gets 1.
        for (int t = 0; t < std::min(sounds, kDecodeThreads); ++t) {
            workers.emplace_back([&] {
                // The atomic increment hands each index to exactly one worker, and a worker that
                // finishes a short file simply takes the next one.
                for (int i = next++; i < sounds; i = next++) {
                    Decoded& d = decoded[std::size_t(i)];
                    d.ok = decode(set.sounds[std::size_t(i)], d.pcm, d.channels, d.rate, d.error);
                }
            });
        }
        for (auto& w : workers) {
            w.join();
        }
        // Walks the results in index order whatever order the workers finished in, which is what
        // makes mBuffers[i] the sound of voice i. The first failed decode ends the load.
        for (Decoded& d : decoded) {
            if (!d.ok) {
                error = d.error;
                return false;
            }
            ALuint buffer = 0;
            alGenBuffers(1, &buffer);
            // The size is in bytes, so 88200 samples are passed as 176400. OpenAL copies the data,
            // and the vector is not needed afterwards.
            alBufferData(buffer, d.channels == 2 ? AL_FORMAT_STEREO16 : AL_FORMAT_MONO16, d.pcm.data(),
                         ALsizei(d.pcm.size() * sizeof(std::int16_t)), d.rate);
            mBuffers.push_back(buffer);
            mFrames.push_back(std::int64_t(d.pcm.size()) / d.channels);
            d.pcm = {};
        }
        mSources.resize(std::size_t(voices));
        alGenSources(ALsizei(voices), mSources.data());
        for (int i = 0; i < voices; ++i) {
            alSourcei(mSources[std::size_t(i)], AL_BUFFER, ALint(mBuffers[shared ? 0 : std::size_t(i)]));
            alSourcei(mSources[std::size_t(i)], AL_LOOPING, AL_TRUE);
        }
        // OpenAL keeps the first error until it is read, so this one check covers the buffer and
        // source calls above.
        if (alGetError() != AL_NO_ERROR) {
            error = "OpenAL refused the buffers or the sources";
            return false;
        }
        mShared = shared;
        // Taken last, so that audio mixed during the load is not counted by mixedSeconds.
        mStart = clock();
        return true;
    }
    // Needs no loop setting, because load already turned looping on for each source.
    void play(int voice) override { alSourcePlay(mSources[std::size_t(voice)]); }
    // Clears the loop flag before starting, so the source stops by itself at the end. Starting a
    // source that has ended plays it from the beginning again.
    void playOnce(int voice) override {
        alSourcei(mSources[std::size_t(voice)], AL_LOOPING, AL_FALSE);
        alSourcePlay(mSources[std::size_t(voice)]);
    }
    void setGain(int voice, float gain) override { alSourcef(mSources[std::size_t(voice)], AL_GAIN, gain); }
    // Deletes the source only; its buffer stays until the destructor, as other sources may be
    // playing the same one.
    void release(int voice) override {
        alSourceStop(mSources[std::size_t(voice)]);
        alDeleteSources(1, &mSources[std::size_t(voice)]);
        mSources[std::size_t(voice)] = 0;
    }
    bool playing(int voice) override {
        ALint state = 0;
        alGetSourcei(mSources[std::size_t(voice)], AL_SOURCE_STATE, &state);
        return state == AL_PLAYING;
    }
    std::int64_t position(int voice) override {
        // Starts at -1, the interface's answer for an unknown position, in case the query writes
        // nothing.
        ALint offset = -1;
        alGetSourcei(mSources[std::size_t(voice)], AL_SAMPLE_OFFSET, &offset);
        return offset;
    }
    std::int64_t length(int voice) override { return mFrames[mShared ? 0 : std::size_t(voice)]; }
    double mixedSeconds() override { return mClock != nullptr ? clock() - mStart : -1.0; }
    std::string output() override {
        // The backend's name for the device ("No Output" on the null backend), in one word.
        std::string name = alcGetString(mDevice, ALC_DEVICE_SPECIFIER);
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    }
    // The device clock moves once per mix, by the frames mixed: its smallest step over a fifth of
    // a second, polled far more often than it moves.
    int periodFrames() override {
        if (mClock == nullptr) {
            return 0;
        }
        ALCint rate = 0;
        // The device's actual rate, which may differ from the one requested in load.
        alcGetIntegerv(mDevice, ALC_FREQUENCY, 1, &rate);
        double last = clock(), smallest = 1e9;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
        while (std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            const double now = clock();
            if (now != last) {
                // The smallest step is kept because a poll that wakes late can see two mixes as
                // one jump.
                smallest = std::min(smallest, now - last);
                last = now;
            }
        }
        // A step of 0.01 s at 48000 Hz gives 480 frames. If smallest still holds its starting 1e9,
        // the clock never moved and the answer is 0.
        return smallest < 1e9 ? int(std::lround(smallest * rate)) : 0;
    }

private:
    // Device time in seconds, converted from nanoseconds; 0 without the extension, so load can
    // call it unconditionally.
    double clock() {
        if (mClock == nullptr) {
            return 0;
        }
        ALCint64SOFT ns = 0;
        mClock(mDevice, ALC_DEVICE_CLOCK_SOFT, 1, &ns);
        return double(ns) * 1e-9;
    }

    ALCdevice* mDevice = nullptr;
    ALCcontext* mContext = nullptr;
    LPALCGETINTEGER64VSOFT mClock = nullptr;
    double mStart = 0;
    bool mShared = false;
    std::vector<ALuint> mBuffers;
    std::vector<std::int64_t> mFrames;
    std::vector<ALuint> mSources;
};

} // namespace

std::unique_ptr<Player> makeOpenAlPlayer() {
    return std::make_unique<OpenAlPlayer>();
}

} // namespace pathbench
