// The SDL2 device: a sound server or card (PipeWire, PulseAudio, ALSA, ...). SDL's audio callback
// runs the mixer directly; it only mixes what the decoder thread has put in the voices' rings.
#include "Device.h"

#include <SDL.h>

#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

namespace adr {
namespace {

// SDL's audio subsystem is process-wide: it is brought up for the first of our devices and shut
// down after the last one (SDL counts the host's own use of it separately).
std::mutex g_sdlMutex;

// SDL loads ALSA's library for its ALSA driver and unloads it when its audio shuts down, but ALSA
// keeps its parsed configuration in a cache of its own for the life of the library: unloaded, that is
// memory nobody can free (a leak in every program that loads and unloads us). So while SDL's audio is
// up we hold the library too, and when SDL's audio has gone entirely we empty ALSA's cache before
// letting the library go.
void* g_alsa = nullptr;

void holdAlsa() {
    if (!g_alsa)
        g_alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_NOLOAD);
}

void quitSdlAudio() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && g_alsa) {
        using FreeCache = int (*)();
        if (auto freeCache = reinterpret_cast<FreeCache>(dlsym(g_alsa, "snd_config_update_free_global")))
            freeCache();
        dlclose(g_alsa);
        g_alsa = nullptr;
    }
    // SDL keeps hints and their watchers until SDL_Quit; when nothing of SDL is in use any more
    // (the host uses none of it either), quitting frees them before SDL may be unloaded with us.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
        SDL_Quit();
}

// ALSA reports a missing card on standard error by itself; our callers get no device instead (and
// fall through to the null one), so ALSA is kept quiet while SDL opens its output.
void quietAlsa(const char*, int, const char*, int, const char*, ...) {}

void setAlsaErrorHandler(bool quiet) {
    if (!g_alsa)
        return;
    using Handler = void (*)(const char*, int, const char*, int, const char*, ...);
    using SetHandler = int (*)(Handler);
    if (auto set = reinterpret_cast<SetHandler>(dlsym(g_alsa, "snd_lib_error_set_handler")))
        set(quiet ? &quietAlsa : nullptr); // nullptr: ALSA's own default again
}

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
        setAlsaErrorHandler(true);
        m_device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, SDL_AUDIO_ALLOW_FREQUENCY_CHANGE);
        setAlsaErrorHandler(false);
        if (m_device == 0)
            return;
        if (have.freq != mixer().sampleRate())
            replaceMixer(have.freq); // no stream exists yet, and the callback is paused
        SDL_PauseAudioDevice(m_device, 0);
    }
    ~SdlDevice() override {
        close();
        std::lock_guard lock(g_sdlMutex);
        quitSdlAudio();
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
        if (status != 0) {
            if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
                SDL_Quit(); // the hint set above
            return nullptr;
        }
        holdAlsa();
        const char* current = SDL_GetCurrentAudioDriver();
        if (!realDriver(current) || (wantDriver && driver->second != current)) {
            quitSdlAudio();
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
