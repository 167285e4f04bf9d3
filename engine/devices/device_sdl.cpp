// The SDL2 device: a sound server or card (PipeWire, PulseAudio, ALSA, ...). SDL's audio callback
// runs the mixer directly; it only mixes what the decoder thread has put in the voices' rings.
#include "Device.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

namespace adr {
namespace {

// SDL's audio subsystem is process-wide: it is brought up for the first of our devices and shut
// down after the last one (SDL counts the host's own use of it separately).
std::mutex g_sdlMutex;

// SDL's dummy and disk drivers are not outputs: the null and file devices do their jobs.
bool realDriver(const char* driver) {
    return driver && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "disk") != 0;
}

class SdlDevice final : public Device {
public:
    // Opens SDL's default output; ok() tells whether that worked.
    SdlDevice(int rate, int frames) : Device("sdl", 48000, true) {
        SDL_AudioSpec want{};
        want.freq = rate;
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = Uint16(frames);
        want.callback = &SdlDevice::callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        std::lock_guard lock(g_sdlMutex);
        m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        if (m_device == 0)
            return;
        if (have.freq != mixer().sampleRate())
            replaceMixer(have.freq); // no stream exists yet, and the callback is paused
        SDL_PauseAudioDevice(m_device, 0);
    }
    ~SdlDevice() override {
        close();
        std::lock_guard lock(g_sdlMutex);
        SDL_QuitSubSystem(SDL_INIT_AUDIO);
    }
    bool ok() const { return m_device != 0; }

private:
    static void SDLCALL callback(void* self, Uint8* stream, int bytes) {
        static_cast<SdlDevice*>(self)->mixer().render(reinterpret_cast<float*>(stream),
                                                      bytes / int(2 * sizeof(float)));
    }

    void stopOutput() override {
        if (m_device != 0) {
            SDL_CloseAudioDevice(m_device); // joins SDL's audio thread
            m_device = 0;
        }
    }

    SDL_AudioDeviceID m_device = 0;
};

} // namespace

audiere::AudioDevice* openSdlDevice(const DeviceParameters& parameters) {
    int frames = 512;
    if (const auto it = parameters.find("frames"); it != parameters.end()) {
        const long n = std::strtol(it->second.c_str(), nullptr, 10);
        if (n >= 64 && n <= 8192)
            frames = int(n);
    }
    {
        std::lock_guard lock(g_sdlMutex);
        const auto driver = parameters.find("driver");
        const bool wantDriver = driver != parameters.end() && !driver->second.empty();
        if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && wantDriver)
            SDL_SetHint(SDL_HINT_AUDIODRIVER, driver->second.c_str());
        const int status = SDL_InitSubSystem(SDL_INIT_AUDIO);
        SDL_ResetHint(SDL_HINT_AUDIODRIVER);
        if (status != 0)
            return nullptr;
        const char* current = SDL_GetCurrentAudioDriver();
        if (!realDriver(current) || (wantDriver && driver->second != current)) {
            SDL_QuitSubSystem(SDL_INIT_AUDIO);
            return nullptr;
        }
    }
    auto* device = new SdlDevice(requestedRate(parameters, 48000), frames);
    if (device->ok())
        return device;
    device->ref();
    device->unref(); // its destructor gives SDL's audio back
    return nullptr;
}

} // namespace adr
