/*
 * Renders the same scenes and test sounds through an OpenAL loopback device, which mixes when
 * asked instead of feeding sound hardware. Each public function builds its own device and context
 * first, because the al calls that follow act on the current context, and both go away when the
 * function returns. Sources are then set up, started and rendered block by block into interleaved
 * stereo floats, from which come either a peak and CPU time or the left channel.
 */
#include "OpenAlPeer.h"

#define AL_ALEXT_PROTOTYPES
#include <AL/al.h>
#include <AL/alc.h>
#include <AL/alext.h>

#include <algorithm>
#include <cmath>
#include <ctime>

namespace mixbench {
namespace {

// Counts the CPU time of every thread in the process, so any work the library gives to other
// threads is included, while sleeping is not.
double processCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// A loopback device and its context, stereo float at 48 kHz, without the output limiter (the
// float output does not need one, and it would bend the quality figure) and without HRTF.
class Loopback {
public:
    // Each failure leaves mContext null, which ok() reports; the destructor still closes a device
    // that was opened before the failure.
    explicit Loopback(int sources) {
        mDevice = alcLoopbackOpenDeviceSOFT(nullptr);
        if (mDevice == nullptr) {
            return;
        }
        // Key and value pairs, closed by a single 0. The mono source count is raised to at least
        // 1, so a scene with no voices still asks for a usable context.
        const ALCint attributes[] = {ALC_FORMAT_CHANNELS_SOFT,
                                     ALC_STEREO_SOFT,
                                     ALC_FORMAT_TYPE_SOFT,
                                     ALC_FLOAT_SOFT,
                                     ALC_FREQUENCY,
                                     kOutputRate,
                                     ALC_MONO_SOURCES,
                                     std::max(sources, 1),
                                     ALC_STEREO_SOURCES,
                                     0,
                                     ALC_HRTF_SOFT,
                                     ALC_FALSE,
                                     ALC_OUTPUT_LIMITER_SOFT,
                                     ALC_FALSE,
                                     0};
        // The format is checked before the context is made, since render() relies on getting two
        // floats per frame.
        if (alcIsRenderFormatSupportedSOFT(mDevice, kOutputRate, ALC_STEREO_SOFT, ALC_FLOAT_SOFT) ==
            ALC_FALSE) {
            return;
        }
        mContext = alcCreateContext(mDevice, attributes);
        if (mContext != nullptr) {
            alcMakeContextCurrent(mContext);
            alDistanceModel(AL_NONE); // pan by direction only; the gain is the voice's volume
        }
    }
    // Teardown order matters: the context is released as current, then destroyed, and the device
    // it belongs to is closed last.
    ~Loopback() {
        if (mContext != nullptr) {
            alcMakeContextCurrent(nullptr);
            alcDestroyContext(mContext);
        }
        if (mDevice != nullptr) {
            alcCloseDevice(mDevice);
        }
    }
    bool ok() const { return mContext != nullptr; }
    void render(float* stereo, int frames) { alcRenderSamplesSOFT(mDevice, stereo, frames); }

private:
    ALCdevice* mDevice = nullptr;
    ALCcontext* mContext = nullptr;
};

// Pan -1..1 as a direction on the listener's horizontal plane: -90 degrees (left) to 90 (right).
void setPan(ALuint source, float pan) {
    // The point lies on a unit circle around the listener, with -z straight ahead: pan 0 gives (0,
    // 0, -1), pan 0.5 gives 45 degrees and about (0.707, 0, -0.707), pan 1 gives x = 1.
    const double angle = double(pan) * M_PI / 2.0;
    alSource3f(source, AL_POSITION, float(std::sin(angle)), 0.0f, float(-std::cos(angle)));
}

ALuint makeBuffer(const std::vector<std::int16_t>& pcm, int rate) {
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    // The size is in bytes: 88200 samples make 176400. OpenAL copies the data, so pcm need not
    // outlive the call.
    alBufferData(buffer, AL_FORMAT_MONO16, pcm.data(), ALsizei(pcm.size() * sizeof(std::int16_t)), rate);
    return buffer;
}

ALuint makeSource(ALuint buffer, double pitch, int resampler, bool looping) {
    ALuint source = 0;
    alGenSources(1, &source);
    // Positions count from the listener, which is what setPan() assumes.
    alSourcei(source, AL_SOURCE_RELATIVE, AL_TRUE);
    alSourcei(source, AL_BUFFER, ALint(buffer));
    alSourcei(source, AL_LOOPING, looping ? AL_TRUE : AL_FALSE);
    alSourcef(source, AL_PITCH, float(pitch));
    // A negative index leaves the source on the default resampler.
    if (resampler >= 0) {
        alSourcei(source, AL_SOURCE_RESAMPLER_SOFT, resampler);
    }
    return source;
}

} // namespace

// A context is needed even for these queries, hence the short-lived loopback. Without a device or
// the extension the list is empty and defaultIndex stays -1, the value that the render functions
// take as "keep the default". The names are copied into strings before the context goes.
std::vector<std::string> openAlResamplers(int& defaultIndex) {
    std::vector<std::string> names;
    defaultIndex = -1;
    Loopback loopback(1);
    if (!loopback.ok() || alIsExtensionPresent("AL_SOFT_source_resampler") == AL_FALSE) {
        return names;
    }
    const ALint count = alGetInteger(AL_NUM_RESAMPLERS_SOFT);
    for (ALint i = 0; i < count; ++i) {
        names.emplace_back(alGetStringiSOFT(AL_RESAMPLER_NAME_SOFT, i));
    }
    defaultIndex = alGetInteger(AL_DEFAULT_RESAMPLER_SOFT);
    return names;
}

PeerRender openAlRender(const MixScene& scene, int resampler) {
    PeerRender result;
    Loopback loopback(scene.voices);
    if (!loopback.ok()) {
        result.error = "no OpenAL loopback device";
        return result;
    }
    const ALuint buffer = makeBuffer(scene.sound, scene.soundRate);
    std::vector<ALuint> sources;
    for (int k = 0; k < scene.voices; ++k) {
        sources.push_back(makeSource(buffer, scene.pitch, resampler, true));
    }
    // OpenAL holds the first error until it is read, so this one check covers the buffer and every
    // source made above.
    if (alGetError() != AL_NO_ERROR) {
        result.error = "OpenAL refused the sources";
        return result;
    }
    std::vector<float> block(std::size_t(kBlockFrames) * 2);
    // The block count is cut to a whole number: 0.125 s is 6000 frames or 12.5 blocks, so 12 are
    // rendered.
    const auto blocks = long(scene.seconds * kOutputRate / kBlockFrames);

    const double start = processCpuSeconds();
    for (long b = 0; b < blocks; ++b) {
        // The time at the start of the block: block 25 begins at 25 * 480 / 48000 = 0.25 s.
        const double t = double(b) * kBlockFrames / kOutputRate;
        alDeferUpdatesSOFT(); // the changes of one block take effect together
        for (int k = 0; k < scene.voices; ++k) {
            float volume = 0, pan = 0;
            voiceParameters(k, scene.voices, t, volume, pan);
            alSourcef(sources[std::size_t(k)], AL_GAIN, volume);
            setPan(sources[std::size_t(k)], pan);
        }
        alProcessUpdatesSOFT();
        // The sources start together in one call, after the deferred gains and positions for t = 0
        // have been applied.
        if (b == 0) {
            alSourcePlayv(ALsizei(sources.size()), sources.data());
        }
        loopback.render(block.data(), kBlockFrames);
        // Samples one value per block, the left channel of frame 240, so peak is the largest of
        // these probes.
        result.peak = std::max(result.peak, double(std::fabs(block[std::size_t(kBlockFrames)])));
    }
    // The clock is read before the cleanup, which therefore stays out of the figure.
    result.cpuSeconds = processCpuSeconds() - start;

    // Sources go first, because OpenAL refuses to delete a buffer that is still attached to a
    // source.
    alDeleteSources(ALsizei(sources.size()), sources.data());
    alDeleteBuffers(1, &buffer);
    // Catches an error raised by any al call since the check before the loop, the deletions
    // included.
    result.ok = alGetError() == AL_NO_ERROR;
    if (!result.ok) {
        result.error = "OpenAL reported an error";
    }
    return result;
}

std::vector<float> openAlPlaySine(const std::vector<std::int16_t>& sine, double factor, std::size_t frames,
                                  int resampler) {
    std::vector<float> left;
    Loopback loopback(1);
    if (!loopback.ok()) {
        return left;
    }
    // The sine is declared at the output rate, so the factor alone sets the resampling ratio.
    const ALuint buffer = makeBuffer(sine, kOutputRate);
    const ALuint source = makeSource(buffer, factor, resampler, false);
    setPan(source, 0.0f);
    alSourcePlay(source);
    std::vector<float> block(std::size_t(kBlockFrames) * 2);
    left.reserve(frames);
    // Runs until enough frames are collected, even past the end of the sound, where the stopped
    // source adds silence. 500 frames take two blocks, with 20 from the second.
    while (left.size() < frames) {
        loopback.render(block.data(), kBlockFrames);
        for (int i = 0; i < kBlockFrames && left.size() < frames; ++i) {
            left.push_back(block[std::size_t(i) * 2]);
        }
    }
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
    return left;
}

std::vector<float> openAlPlayFloat(const std::vector<float>& mono, int rate, double pitch, std::size_t frames,
                                   int resampler) {
    std::vector<float> left;
    Loopback loopback(1);
    // The extension query needs a current context, so ok() must be tested first.
    if (!loopback.ok() || alIsExtensionPresent("AL_EXT_float32") == AL_FALSE) {
        return left;
    }
    ALuint buffer = 0;
    alGenBuffers(1, &buffer);
    // Float samples go in directly, without rounding to 16 bits; the size is again in bytes, four
    // per sample.
    alBufferData(buffer, AL_FORMAT_MONO_FLOAT32, mono.data(), ALsizei(mono.size() * sizeof(float)), rate);
    const ALuint source = makeSource(buffer, pitch, resampler, false);
    setPan(source, 0.0f);
    alSourcePlay(source);
    std::vector<float> block(std::size_t(kBlockFrames) * 2);
    left.reserve(frames);
    while (left.size() < frames) {
        loopback.render(block.data(), kBlockFrames);
        for (int i = 0; i < kBlockFrames && left.size() < frames; ++i) {
            left.push_back(block[std::size_t(i) * 2]);
        }
    }
    alDeleteSources(1, &source);
    alDeleteBuffers(1, &buffer);
    return left;
}

} // namespace mixbench
