// The first peer of the component-path scenes: SDL2_mixer, every voice a chunk loaded from the
// set's file (decoded whole and converted to the output's rate at load), looping on a channel of
// its own. SDL_mixer cannot tell a channel's position, so it reports none; the post-mix callback
// counts the audio it actually mixed, which is what its CPU is divided by.
#include "PathScene.h"
#include "ProcessUsage.h"

#include <SDL2/SDL.h>
#include <SDL2/SDL_mixer.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>

namespace pathbench {
namespace {

// Plays each voice on the SDL_mixer channel of the same number, and below the class measures a
// bare SDL output that plays only silence. Loading opens the output first, because the chunks are
// converted to its format and the byte counts are interpreted by it, and installs the post-mix
// callback last. That callback runs on SDL's audio thread and shares two atomics with the caller,
// from which mixed time and period size are computed. The idle measurement uses no player: it
// opens its own device, lets it run through measureIdle and closes it again.
class SdlMixerPlayer final : public Player {
public:
    explicit SdlMixerPlayer(int chunkFrames) : mChunkFrames(chunkFrames) {}
    // Channels are halted before their chunks are freed, and the callback is removed because it
    // holds a pointer to this object. mOpen skips all of that when load never opened the output.
    ~SdlMixerPlayer() override {
        if (mOpen) {
            Mix_HaltChannel(-1);
            Mix_SetPostMix(nullptr, nullptr);
            for (Mix_Chunk* c : mChunks) {
                Mix_FreeChunk(c);
            }
            Mix_CloseAudio();
            Mix_Quit();
        }
        SDL_Quit();
    }

    bool load(const SoundSet& set, int voices, bool shared, std::string& error) override {
        if (SDL_Init(SDL_INIT_AUDIO) != 0) {
            error = std::string("SDL: ") + SDL_GetError();
            return false;
        }
        Mix_Init(MIX_INIT_OGG | MIX_INIT_MP3);
        if (Mix_OpenAudio(kOutputRate, MIX_DEFAULT_FORMAT, 2, mChunkFrames) != 0) {
            error = std::string("SDL_mixer: ") + Mix_GetError();
            return false;
        }
        mOpen = true;
        int frequency = 0, channels = 0;
        Uint16 format = 0;
        // Asks what was really opened, as it may differ from the request. For 16-bit stereo at
        // 48000 Hz a frame is 2 * (16 / 8) = 4 bytes and a second 192000.
        Mix_QuerySpec(&frequency, &format, &channels);
        mBytesPerFrame = channels * (SDL_AUDIO_BITSIZE(format) / 8);
        mBytesPerSecond = double(frequency) * mBytesPerFrame;
        // One channel per voice, so a voice number can be passed directly as the channel.
        Mix_AllocateChannels(voices);
        for (int i = 0; i < (shared ? 1 : voices); ++i) {
            Mix_Chunk* chunk = Mix_LoadWAV(set.sounds[std::size_t(i)].path.c_str());
            if (chunk == nullptr) {
                error = "SDL_mixer cannot load " + set.sounds[std::size_t(i)].key + ": " + Mix_GetError();
                return false;
            }
            mChunks.push_back(chunk);
        }
        mShared = shared;
        Mix_SetPostMix(&SdlMixerPlayer::counted, this);
        return true;
    }
    // The last argument counts repeats: -1 loops without end, and the 0 in playOnce plays a single
    // pass.
    void play(int voice) override { Mix_PlayChannel(voice, chunk(voice), -1); }
    void playOnce(int voice) override { Mix_PlayChannel(voice, chunk(voice), 0); }
    void setGain(int voice, float gain) override {
        // Scales to SDL_mixer's 0 to 128 range: a gain of 0.5 becomes 64, and 0.001 rounds to 0
        // and is raised to 1, so a quiet voice is not muted.
        Mix_Volume(voice, std::max(1, int(std::lround(gain * MIX_MAX_VOLUME))));
    }
    // Only the channel stops. The chunk stays loaded until the destructor, since a shared one may
    // still be playing on other channels.
    void release(int voice) override { Mix_HaltChannel(voice); }
    bool playing(int voice) override { return Mix_Playing(voice) != 0; }
    std::int64_t position(int) override { return -1; }
    std::int64_t length(int) override { return 0; }
    // With 192000 bytes per second, 1920000 counted bytes are 10 seconds.
    double mixedSeconds() override { return double(mMixedBytes.load()) / mBytesPerSecond; }
    // A post-mix call of 4096 bytes at 4 bytes per frame means 1024 frames; 0 until the first call
    // arrives.
    int periodFrames() override { return mPeriodBytes.load() / std::max(1, mBytesPerFrame); }
    std::string output() override {
        const char* driver = SDL_GetCurrentAudioDriver();
        return driver != nullptr ? driver : "?";
    }

private:
    // Called with each mixed block. The total accumulates, while the period size is overwritten
    // and so reflects the latest block only.
    static void SDLCALL counted(void* self, Uint8*, int bytes) {
        auto* player = static_cast<SdlMixerPlayer*>(self);
        player->mMixedBytes += std::uint64_t(bytes);
        player->mPeriodBytes.store(bytes, std::memory_order_relaxed);
    }
    Mix_Chunk* chunk(int voice) const { return mChunks[mShared ? 0 : std::size_t(voice)]; }

    const int mChunkFrames;
    bool mOpen = false;
    bool mShared = false;
    // These starting values keep the divisions above from dividing by zero before load has set the
    // real ones.
    int mBytesPerFrame = 4;
    double mBytesPerSecond = 1;
    std::vector<Mix_Chunk*> mChunks;
    std::atomic<std::uint64_t> mMixedBytes{0};
    std::atomic<int> mPeriodBytes{0}; // what the last post-mix call was handed
};

} // namespace

std::unique_ptr<Player> makeSdlMixerPlayer(int chunkFrames) {
    return std::make_unique<SdlMixerPlayer>(chunkFrames);
}

namespace {
// All-zero bytes are 0.0 in the float format requested below, and the callback has to fill the
// whole block itself.
void SDLCALL silence(void*, Uint8* stream, int bytes) {
    SDL_memset(stream, 0, std::size_t(bytes));
}
} // namespace

IdleResult idleBareSdl(double seconds, int frames) {
    IdleResult result;
    if (SDL_Init(SDL_INIT_AUDIO) != 0) {
        result.error = std::string("SDL: ") + SDL_GetError();
        return result;
    }
    SDL_AudioSpec want{}, have{};
    want.freq = kOutputRate;
    want.format = AUDIO_F32SYS;
    want.channels = 2;
    // SDL holds this in 16 bits, so frames must not exceed 65535.
    want.samples = Uint16(frames);
    want.callback = &silence;
    // The final 0 allows no format changes, so SDL converts if necessary and the callback gets the
    // requested format.
    const SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
    if (device == 0) {
        result.error = std::string("SDL: ") + SDL_GetError();
        SDL_Quit();
        return result;
    }
    const char* driver = SDL_GetCurrentAudioDriver();
    result.output = driver != nullptr ? driver : "?"; // one word: the result line splits at spaces
    // SDL opens devices paused; without this the callback would not run during the measurement.
    SDL_PauseAudioDevice(device, 0);
    // Blocks for the settling time plus the given seconds, and sets ok; the early returns above
    // leave it false.
    measureIdle(seconds, result);
    SDL_CloseAudioDevice(device);
    SDL_Quit();
    return result;
}

} // namespace pathbench
