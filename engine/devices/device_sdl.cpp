// The SDL2 device: a sound server or card (PipeWire, PulseAudio, ALSA, ...). SDL's audio callback
// runs the mixer directly; it only mixes what the decoder thread has put in the voices' rings.
//
// An output can go away under us (the sound server is restarted, a USB card is pulled). SDL then
// marks the device stopped and, depending on the driver, either stops calling us or keeps calling
// us at a pace of its own guessing. Neither keeps time, so a watcher thread polls the device's
// status; once it is stopped the device is closed and a clock thread of ours takes over the mixer at
// real-time pace (positions advance, sounds end by themselves), while the watcher tries to open the
// output again with a short back-off. The default device also starts this way when there is no
// output at all, so sound starts whenever a server appears. Exactly one of SDL's callback and our
// clock renders at any time: the clock only starts once SDL's device is closed (which joins SDL's
// thread), and a new SDL device is opened paused and started only after the clock has let go.
#include "Device.h"

#include <SDL.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace adr {
namespace {

using Clock = std::chrono::steady_clock;

// SDL's audio subsystem is process-wide: every SDL call of ours is made under this mutex. Each
// device holds one reference on SDL's audio exactly while it has an output open, so when every
// output is lost SDL's audio goes down, and the next attempt brings it up afresh (a driver's
// connection to a server that died cannot be reused, and a server may appear where there was none).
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

// Takes one reference on SDL's audio with the driver asked for ("" for SDL's choice); false, with
// nothing held, when that driver cannot come up or SDL picked none that is a real output. The
// caller holds g_sdlMutex.
bool acquireSdlAudio(const std::string& driver) {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && !driver.empty())
        SDL_SetHint(SDL_HINT_AUDIODRIVER, driver.c_str());
    setAlsaErrorHandler(true);
    const int status = SDL_InitSubSystem(SDL_INIT_AUDIO);
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (status != 0) {
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
            SDL_Quit(); // the hint set above
        return false;
    }
    holdAlsa();
    const char* current = SDL_GetCurrentAudioDriver();
    if (!realDriver(current) || (!driver.empty() && driver != current)) {
        quitSdlAudio();
        return false;
    }
    return true;
}

// Whether the device logs its output's comings and goings: ADR_LOG=0 silences it. Read once, on the
// caller's thread, when the device opens.
bool loggingWanted() {
    const char* value = std::getenv("ADR_LOG");
    return !(value && std::strcmp(value, "0") == 0);
}

struct SdlOptions {
    std::string driver; // "" for SDL's choice
    std::string output; // an output by name, "" for the driver's default
    int rate = 48000;
    int frames = 512;
    bool log = true;
};

class SdlDevice final : public Device {
public:
    explicit SdlDevice(SdlOptions options) : Device("sdl", options.rate, true), m_options(std::move(options)) {
        m_block.resize(std::size_t(clockPeriod()) * 2);
    }
    ~SdlDevice() override { close(); }

    // At creation, on the caller's thread: opens the output, the mixer taking the output's own rate.
    bool openFirst() {
        std::lock_guard lock(g_sdlMutex);
        return openOutput(true);
    }

    // Starts the device's threads: with the output open, SDL's callback renders; without it, the
    // clock does until the watcher gets the output open.
    void start(bool withOutput) {
        if (withOutput) {
            std::lock_guard lock(g_sdlMutex);
            SDL_PauseAudioDevice(m_device, 0);
        } else {
            startClock(Clock::now());
            log("no output could be opened (%s); the mix keeps time until one can be", m_why.c_str());
        }
        m_watcher = std::thread([this, withOutput] { watch(withOutput); });
    }

private:
    // How soon the watcher tries again after a failed attempt: quickly at first, as a server that is
    // restarted comes back within moments, then every half second, so a returning server is heard
    // again within a second. An attempt costs about a hundredth of a second of processor time (SDL
    // brings its drivers up and down), so once the output has been gone for a minute, or was never
    // there, the watcher tries every two seconds.
    static constexpr auto kFirstRetry = std::chrono::milliseconds(50);
    static constexpr auto kRetry = std::chrono::milliseconds(500);
    static constexpr auto kPatientRetry = std::chrono::seconds(2);
    static constexpr auto kPatience = std::chrono::seconds(60);
    static constexpr auto kStatusPoll = std::chrono::milliseconds(20);

    int clockPeriod() { return mixer().sampleRate() / 100; } // 10 ms

    template <class... Args> void log(const char* format, Args... args) {
        if (!m_options.log)
            return;
        char line[512];
        std::snprintf(line, sizeof line, format, args...);
        std::fprintf(stderr, "libaudiere: sdl output: %s\n", line);
    }

    // Once the output is seen lost, SDL may go on calling us at a pace of its own until its device
    // is closed; that stretch belongs to the clock, so the callback only fills in silence.
    static void SDLCALL callback(void* self, Uint8* stream, int bytes) {
        auto* device = static_cast<SdlDevice*>(self);
        if (!device->m_outputLive.load(std::memory_order_acquire)) {
            std::memset(stream, 0, std::size_t(bytes));
            return;
        }
        device->mixer().render(reinterpret_cast<float*>(stream), bytes / int(2 * sizeof(float)));
    }

    // Opens the output, paused; the caller holds g_sdlMutex. At the first opening the mixer may take
    // the output's rate (no stream exists yet); later ones keep the mixer's and let SDL convert.
    bool openOutput(bool allowRateChange) {
        if (!acquireSdlAudio(m_options.driver)) {
            const char* error = SDL_GetError();
            m_why = error && *error ? error : "no SDL audio driver could start";
            return false;
        }
        SDL_AudioSpec want{};
        want.freq = allowRateChange ? m_options.rate : mixer().sampleRate();
        want.format = AUDIO_F32SYS;
        want.channels = 2;
        want.samples = Uint16(m_options.frames);
        want.callback = &SdlDevice::callback;
        want.userdata = this;
        SDL_AudioSpec have{};
        setAlsaErrorHandler(true);
        m_device = SDL_OpenAudioDevice(m_options.output.empty() ? nullptr : m_options.output.c_str(), 0, &want,
                                       &have, allowRateChange ? SDL_AUDIO_ALLOW_FREQUENCY_CHANGE : 0);
        setAlsaErrorHandler(false);
        if (m_device == 0) {
            const char* error = SDL_GetError();
            m_why = std::string(SDL_GetCurrentAudioDriver()) + ": " + (error && *error ? error : "no output");
            quitSdlAudio();
            return false;
        }
        m_driverName = SDL_GetCurrentAudioDriver();
        if (allowRateChange && have.freq != mixer().sampleRate()) {
            replaceMixer(have.freq); // no stream exists yet, and the callback is paused
            m_block.resize(std::size_t(clockPeriod()) * 2);
        }
        return true;
    }

    // Closes the output (joining SDL's thread) and gives SDL's audio back; the caller holds
    // g_sdlMutex.
    void closeOutput() {
        if (m_device == 0)
            return;
        SDL_CloseAudioDevice(m_device);
        m_device = 0;
        quitSdlAudio();
    }

    // The watcher: while the output is open it polls SDL's status; once the output is lost it hands
    // the mixer to the clock and tries to open the output again until it can.
    void watch(bool withOutput) {
        bool open = withOutput;
        Clock::duration retry = kFirstRetry;
        auto lostAt = Clock::now() - kPatience; // an output never there is waited for patiently
        auto nextAttempt = Clock::now() + retry;
        std::unique_lock lock(m_watchMutex);
        while (!m_watchStop) {
            if (open) {
                m_watchWake.wait_for(lock, kStatusPoll, [this] { return m_watchStop; });
                if (m_watchStop)
                    break;
                lock.unlock();
                bool lost = false;
                const auto checked = Clock::now();
                {
                    std::lock_guard sdl(g_sdlMutex);
                    if (SDL_GetAudioDeviceStatus(m_device) == SDL_AUDIO_STOPPED) {
                        lost = true;
                        m_outputLive.store(false, std::memory_order_release);
                        closeOutput();
                    }
                }
                if (lost) {
                    // The clock counts from the moment the loss was seen, so the time spent closing
                    // the output is made up for.
                    startClock(checked);
                    log("the output (%s) is lost; the mix keeps time while it is reopened", m_driverName.c_str());
                    open = false;
                    retry = kFirstRetry;
                    lostAt = Clock::now();
                    nextAttempt = lostAt + retry;
                }
                lock.lock();
                continue;
            }
            m_watchWake.wait_until(lock, nextAttempt, [this] { return m_watchStop; });
            if (m_watchStop)
                break;
            lock.unlock();
            {
                std::lock_guard sdl(g_sdlMutex);
                open = openOutput(false);
                if (open) {
                    stopClock(); // the clock has let go of the mixer: SDL's callback may start
                    m_outputLive.store(true, std::memory_order_release);
                    SDL_PauseAudioDevice(m_device, 0);
                }
            }
            if (open) {
                log("the output (%s) is back", m_driverName.c_str());
            } else {
                const auto now = Clock::now();
                retry = std::min<Clock::duration>(retry * 2, now - lostAt < kPatience ? kRetry : kPatientRetry);
                nextAttempt = now + retry;
            }
            lock.lock();
        }
    }

    void startClock(Clock::time_point from) {
        {
            std::lock_guard lock(m_clockMutex);
            m_clockOn = true;
            m_clockStart = from;
            m_clockFrames = 0;
            if (!m_clock.joinable())
                m_clock = std::thread([this] { runClock(); });
        }
        m_clockWake.notify_all();
    }

    // Returns once the clock renders no more (it renders only while holding m_clockMutex).
    void stopClock() {
        {
            std::lock_guard lock(m_clockMutex);
            m_clockOn = false;
        }
        m_clockWake.notify_all();
    }

    // The mixer at real-time pace while there is no output: as many 10 ms blocks as the time since
    // the clock started calls for, so a late wake-up (a loaded machine) catches up rather than
    // losing time. A stall of more than a second (a suspended machine, a debugger) is not raced
    // through: the clock carries on from now.
    void runClock() {
        const int period = clockPeriod();
        const int rate = mixer().sampleRate();
        std::unique_lock lock(m_clockMutex);
        while (!m_clockStop) {
            if (!m_clockOn) {
                m_clockWake.wait(lock, [this] { return m_clockStop || m_clockOn; });
                continue;
            }
            const double elapsed = std::chrono::duration<double>(Clock::now() - m_clockStart).count();
            std::int64_t due = std::int64_t(elapsed * rate) - m_clockFrames;
            if (due > rate) {
                m_clockFrames += due - period;
                due = period;
            }
            if (due >= period) {
                mixer().render(m_block.data(), period);
                m_clockFrames += period;
                continue; // once per block, so the feeder and the watcher get their turns
            }
            const auto next = m_clockStart + std::chrono::duration_cast<Clock::duration>(
                                                 std::chrono::duration<double>(double(m_clockFrames + period) / rate));
            m_clockWake.wait_until(lock, next, [this] { return m_clockStop || !m_clockOn; });
        }
    }

    void stopOutput() override {
        {
            std::lock_guard lock(m_watchMutex);
            m_watchStop = true;
        }
        m_watchWake.notify_all();
        if (m_watcher.joinable())
            m_watcher.join();
        {
            std::lock_guard lock(m_clockMutex);
            m_clockStop = true;
        }
        m_clockWake.notify_all();
        if (m_clock.joinable())
            m_clock.join();
        std::lock_guard lock(g_sdlMutex);
        closeOutput();
    }

    const SdlOptions m_options;
    SDL_AudioDeviceID m_device = 0; // under g_sdlMutex
    std::atomic<bool> m_outputLive{true}; // false from the moment the output is seen lost
    std::string m_driverName;       // the driver of the output last opened
    std::string m_why;              // why the last attempt failed

    std::mutex m_watchMutex;
    std::condition_variable m_watchWake;
    bool m_watchStop = false;
    std::thread m_watcher;

    std::mutex m_clockMutex;
    std::condition_variable m_clockWake;
    bool m_clockOn = false;
    bool m_clockStop = false;
    Clock::time_point m_clockStart;
    std::int64_t m_clockFrames = 0;
    std::vector<float> m_block;
    std::thread m_clock;
};

} // namespace

audiere::AudioDevice* openSdlDevice(const DeviceParameters& parameters, bool waitForOutput) {
    SdlOptions options;
    if (const auto it = parameters.find("frames"); it != parameters.end()) {
        const long n = std::strtol(it->second.c_str(), nullptr, 10);
        if (n >= 64 && n <= 8192)
            options.frames = int(n);
    }
    if (const auto it = parameters.find("driver"); it != parameters.end())
        options.driver = it->second;
    if (const auto it = parameters.find("device"); it != parameters.end())
        options.output = it->second;
    options.rate = requestedRate(parameters, 48000);
    options.log = loggingWanted();
    // SDL's dummy and disk drivers are refused outright, even by a device that waits for an output.
    if (!options.driver.empty() && !realDriver(options.driver.c_str()))
        return nullptr;

    auto device = std::make_unique<SdlDevice>(options);
    const bool opened = device->openFirst();
    if (!opened && !waitForOutput)
        return nullptr; // its destructor gives SDL's audio back
    device->start(opened);
    return device.release();
}

std::vector<std::string> sdlOutputNames(const DeviceParameters& parameters) {
    std::vector<std::string> names;
    std::string driver;
    if (const auto it = parameters.find("driver"); it != parameters.end())
        driver = it->second;
    std::lock_guard lock(g_sdlMutex);
    if (!acquireSdlAudio(driver))
        return names;
    const int count = SDL_GetNumAudioDevices(0);
    for (int i = 0; i < count; ++i)
        if (const char* name = SDL_GetAudioDeviceName(i, 0))
            names.emplace_back(name);
    quitSdlAudio();
    return names;
}

} // namespace adr
