// The SDL2 device: a sound server or card (PipeWire, PulseAudio, ALSA, ...). SDL's audio callback
// runs the mixer directly; it only mixes what the decoder thread has put in the voices' rings.
//
// An output can go away under us (the sound server is restarted, a USB card is pulled). SDL then
// marks the device stopped and goes on calling us at a pace of its own guessing, which does not keep
// time. So the callback looks at the device's status each time it is called (a lock-free read), and
// the first time it sees the device stopped it wakes a watcher thread, which closes the device; a
// clock thread of ours then takes over the mixer at real-time pace (positions advance, sounds end by
// themselves), while the watcher tries to open the output again with a short back-off. The default
// device also starts this way when there is no output at all, so sound starts whenever a server
// appears. Exactly one of SDL's callback and our clock renders at any time: the clock only starts
// once SDL's device is closed (which joins SDL's thread), a new SDL device is opened paused and
// started only after the clock has let go, and when a new output stalls (a server just started may
// take nothing for a second or more) the clock takes the mixer back only once the callback renders
// no more, until the output consumes again. The position keeps true time throughout: the clock
// counts on from the frames the output took.
//
// Idle, the device adds next to nothing to SDL's own cost: while the output is there the watcher
// sleeps until the callback wakes it (and a mixer with no voice only writes silence), and while it
// is not the clock sleeps whenever no voice would make a sound (no position has to advance) until
// a stream is started.
#include "Device.h"
#include "devices/Pacer.h"

#include <SDL.h>
#if defined(__linux__)
#include <alsa/asoundlib.h> // only where SDL has an ALSA driver to ask about
#endif

#include <soundsystem/platform/DynamicLibrary.h>
#include <soundsystem/platform/Semaphore.h>
#include <soundsystem/platform/Threads.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

namespace adr {
namespace {

using Clock = std::chrono::steady_clock;

// SDL's audio subsystem is process-wide: every SDL call of ours is made under this mutex. Each
// device holds one reference on SDL's audio exactly while it has an output open, so when every
// output is lost SDL's audio goes down, and the next attempt brings it up afresh (a driver's
// connection to a server that died cannot be reused, and a server may appear where there was none).
std::mutex g_sdlMutex;

// ALSA keeps its parsed configuration in a cache of its own for the life of its library: once the
// library is unloaded (with SDL, with us), that is memory nobody can free, a leak in every program
// that loads and unloads us. So while SDL's audio is up, or a device of ours may bring it up again, we
// hold the library too, and once neither is so we empty ALSA's cache before letting the library go.
// Keeping the cache while a device lives also spares each attempt to open an output the reading of
// ALSA's configuration files, which is most of an attempt's cost; ALSA still reads again a file
// that has changed since.
void* g_alsa = nullptr;
int g_sdlDevices = 0; // SDL devices alive, under g_sdlMutex

void holdAlsa() {
    if (!g_alsa)
        g_alsa = platform::HoldLoadedLibrary("libasound.so.2");
}

// The caller holds g_sdlMutex.
void releaseAlsaUnlessNeeded() {
    if (!g_alsa || g_sdlDevices > 0 || SDL_WasInit(SDL_INIT_AUDIO) != 0)
        return;
    using FreeCache = int (*)();
    if (auto freeCache = reinterpret_cast<FreeCache>(platform::LibrarySymbol(g_alsa, "snd_config_update_free_global")))
        freeCache();
    platform::CloseLibrary(g_alsa);
    g_alsa = nullptr;
}

void quitSdlAudio() {
    SDL_QuitSubSystem(SDL_INIT_AUDIO);
    releaseAlsaUnlessNeeded();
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
    if (auto set = reinterpret_cast<SetHandler>(platform::LibrarySymbol(g_alsa, "snd_lib_error_set_handler")))
        set(quiet ? &quietAlsa : nullptr); // nullptr: ALSA's own default again
}

// SDL's dummy and disk drivers are not outputs: the null and file devices do their jobs.
bool realDriver(const char* driver) {
    return driver && std::strcmp(driver, "dummy") != 0 && std::strcmp(driver, "disk") != 0;
}

// Whether name is one of the comma-separated drivers.
bool listed(const std::string& drivers, const char* name) {
    std::size_t start = 0;
    while (start <= drivers.size()) {
        const std::size_t comma = std::min(drivers.find(',', start), drivers.size());
        if (drivers.compare(start, comma - start, name) == 0)
            return true;
        start = comma + 1;
    }
    return false;
}

// Takes one reference on SDL's audio with the driver asked for ("" for SDL's choice, or several,
// comma-separated, tried in turn); false, with nothing held, when no such driver can come up or SDL
// picked none that is a real output. The caller holds g_sdlMutex.
bool acquireSdlAudio(const std::string& driver) {
    if (SDL_WasInit(SDL_INIT_AUDIO) == 0 && !driver.empty())
        SDL_SetHint(SDL_HINT_AUDIODRIVER, driver.c_str());
    // SDL's audio brings up its events, which would take SIGINT and SIGTERM from the host (a program
    // that plays sound would no longer end on Ctrl-C or kill). A host's signals are its own: unless
    // the host or the user has said what SDL should do, SDL is told to leave them alone, and the
    // hint is taken back at once, so the host's own use of SDL later is as it would be without us.
    const bool signalHintOurs = SDL_GetHint(SDL_HINT_NO_SIGNAL_HANDLERS) == nullptr;
    if (signalHintOurs)
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
    setAlsaErrorHandler(true);
    const int status = SDL_InitSubSystem(SDL_INIT_AUDIO);
    SDL_ResetHint(SDL_HINT_AUDIODRIVER);
    if (signalHintOurs)
        SDL_ResetHint(SDL_HINT_NO_SIGNAL_HANDLERS);
    if (status != 0) {
        if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0)
            SDL_Quit(); // the hint set above
        return false;
    }
    holdAlsa();
    const char* current = SDL_GetCurrentAudioDriver();
    if (!realDriver(current) || (!driver.empty() && !listed(driver, current))) {
        quitSdlAudio();
        return false;
    }
    return true;
}

// Whether ALSA can open the output that SDL's ALSA driver opens for the default device (AUDIODEV,
// else "default"), asked of ALSA itself, which with its configuration cached takes a fraction of a
// millisecond; true when ALSA cannot be asked. The caller holds g_sdlMutex.
bool alsaDefaultOpens() {
#if defined(__linux__)
    if (!g_alsa)
        return true;
    using Open = int (*)(snd_pcm_t**, const char*, snd_pcm_stream_t, int);
    using Close = int (*)(snd_pcm_t*);
    const auto open = reinterpret_cast<Open>(platform::LibrarySymbol(g_alsa, "snd_pcm_open"));
    const auto close = reinterpret_cast<Close>(platform::LibrarySymbol(g_alsa, "snd_pcm_close"));
    if (!open || !close)
        return true;
    const char* name = std::getenv("AUDIODEV");
    snd_pcm_t* pcm = nullptr;
    setAlsaErrorHandler(true);
    const int result = open(&pcm, name && *name ? name : "default", SND_PCM_STREAM_PLAYBACK, SND_PCM_NONBLOCK);
    if (result >= 0)
        close(pcm);
    setAlsaErrorHandler(false);
    return result >= 0;
#else
    return true;
#endif
}

// The drivers a quick attempt to open an output asks SDL for (the caller holds g_sdlMutex). Left to
// choose, SDL tries its drivers in its own order and keeps the first that starts. Its ALSA driver
// starts whether or not there is anything to play on, so SDL never looks past it, and bringing it up
// is most of an attempt's cost (SDL reads ALSA's whole list of devices, twice, and starts a thread to
// watch it). So when ALSA says its default output cannot be opened, only a driver SDL tries before
// ALSA's can succeed, and a quick attempt asks for those alone: the result SDL's own choice would
// give, for a fraction of the cost. nullopt: a full attempt is needed (SDL's audio is up already, the
// user named SDL's drivers, SDL has no ALSA driver, or ALSA's default opens); an empty list: no
// driver can succeed.
std::optional<std::string> quickDrivers() {
    if (SDL_WasInit(SDL_INIT_AUDIO) != 0 || SDL_GetHint(SDL_HINT_AUDIODRIVER) != nullptr)
        return std::nullopt;
    std::string before;
    for (int i = 0; i < SDL_GetNumAudioDrivers(); ++i) {
        const char* name = SDL_GetAudioDriver(i);
        if (name && std::strcmp(name, "alsa") == 0)
            return alsaDefaultOpens() ? std::nullopt : std::optional<std::string>(before);
        if (name && realDriver(name)) {
            if (!before.empty())
                before += ',';
            before += name;
        }
    }
    return std::nullopt;
}

// A wake-up for a thread that sleeps until told or until a time: a semaphore, since posting one
// takes no lock and is safe from SDL's audio thread.
using WakeSignal = platform::TSemaphore;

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
        std::lock_guard lock(g_sdlMutex);
        ++g_sdlDevices;
        m_counted = true;
    }
    ~SdlDevice() override { close(); }

    // At creation, on the caller's thread: opens the output, the mixer taking the output's own rate.
    bool openFirst() {
        std::lock_guard lock(g_sdlMutex);
        return openOutput(true);
    }

    // Starts the device's threads: the clock renders until the output is there and consumes (see
    // startOutput), then SDL's callback does. Both threads start here, so a thread the system will
    // not start fails the open rather than the mix later.
    void start(bool withOutput) {
        m_pacer = Pacer(mixer().sampleRate(), kClockStall);
        m_clock = std::thread([this] { runClock(); });
        startClock(Clock::now());
        if (withOutput) {
            std::lock_guard lock(g_sdlMutex);
            startOutput();
        } else {
            log("no output could be opened (%s); the mix keeps time until one can be", m_why.c_str());
        }
        m_watcher = std::thread([this, withOutput] {
            watch(withOutput);
            // SDL keeps a thread's error text in storage of its own that it frees only for threads it
            // made itself; a failed attempt to reopen sets that text on this one.
            SDL_TLSCleanup();
        });
    }

private:
    // How soon the watcher tries again after a failed attempt: quickly at first, as a server that is
    // restarted comes back within moments, then every half second, so a returning server is heard
    // again within a second. A full attempt costs some milliseconds of processor time (SDL brings
    // its drivers up and down), so once the output has been gone for a minute, or was never there,
    // the watcher tries every two seconds, and four tries in five are quick ones (quickDrivers).
    static constexpr auto kFirstRetry = std::chrono::milliseconds(50);
    static constexpr auto kRetry = std::chrono::milliseconds(500);
    static constexpr auto kPatientRetry = std::chrono::seconds(2);
    static constexpr auto kPatience = std::chrono::seconds(60);
    // How long after an output is opened the watcher looks whether it stalls, how often, and by how
    // much it may fall behind true time before it counts as stalled (see startOutput).
    static constexpr auto kStallWatch = std::chrono::seconds(2);
    static constexpr auto kStallCheck = std::chrono::milliseconds(25);
    static constexpr auto kStallMargin = std::chrono::milliseconds(80);
    // More calls than SDL makes to fill any server's buffer (see callback).
    static constexpr int kMostBurstCalls = 64;
    // A stall of the clock longer than this is not raced through (see runClock).
    static constexpr auto kClockStall = std::chrono::seconds(1);

    int clockPeriod() { return mixer().sampleRate() / 100; } // 10 ms

    template <class... Args> void log(const char* format, Args... args) {
        if (!m_options.log)
            return;
        char line[512];
        std::snprintf(line, sizeof line, format, args...);
        std::fprintf(stderr, "libaudiere: sdl output: %s\n", line);
    }

    // SDL calls this at its buffer's pace, and goes on calling it once the output is lost (SDL then
    // marks the device stopped). The first call that finds the device stopped notes the moment and
    // wakes the watcher. From then on SDL's pace is not the output's, and the stretch until the
    // device is closed belongs to the clock, so the callback only fills in silence.
    //
    // While a stalled output is handed back (see takeBack), the callback fills in silence too: the
    // first call that comes a while after the one before (SDL waited for room, so the server
    // consumed) tells the watcher that the output plays; the clock, which kept true time meanwhile,
    // then lets go of the mixer. A call count far beyond any buffer's burst does too, for outputs
    // that never make SDL wait.
    static void SDLCALL callback(void* self, Uint8* stream, int bytes) {
        auto* device = static_cast<SdlDevice*>(self);
        const bool live = device->m_outputLive.load(std::memory_order_acquire);
        const bool handing = device->m_handingOver.load(std::memory_order_acquire);
        if ((live || handing) &&
            SDL_GetAudioDeviceStatus(device->m_liveDevice.load(std::memory_order_relaxed)) == SDL_AUDIO_STOPPED) {
            device->m_handingOver.store(false, std::memory_order_relaxed);
            device->m_outputLive.store(false, std::memory_order_release);
            device->m_watchSignal.Post();
            std::memset(stream, 0, std::size_t(bytes));
            return;
        }
        const int frames = bytes / int(2 * sizeof(float));
        if (handing) {
            std::memset(stream, 0, std::size_t(bytes));
            {
                const Clock::time_point now = Clock::now();
                const auto since = now - device->m_lastCall;
                device->m_lastCall = now;
                ++device->m_handoverCalls;
                const auto waited = std::chrono::nanoseconds(std::int64_t(frames) * 500000000 / device->mixer().sampleRate());
                if (device->m_handoverCalls > 1 && (since >= waited || device->m_handoverCalls >= kMostBurstCalls)) {
                    device->m_handingOver.store(false, std::memory_order_relaxed);
                    device->m_consumed.store(true, std::memory_order_release);
                    device->m_watchSignal.Post();
                }
            }
            return;
        }
        // The watcher may take the mixer back (a stalled output, see takeBack): it clears
        // m_outputLive and then waits while m_inRender is set, and these two steps are the other
        // way round, so one of the two sees the other.
        device->m_inRender.store(true);
        if (!device->m_outputLive.load()) {
            device->m_inRender.store(false);
            std::memset(stream, 0, std::size_t(bytes));
            return;
        }
        device->mixer().render(reinterpret_cast<float*>(stream), frames);
        device->m_liveFrames.store(device->m_liveFrames.load(std::memory_order_relaxed) + frames,
                                   std::memory_order_relaxed);
        device->m_inRender.store(false);
    }

    // Starts SDL's callback on the output just opened, handed the mixer at once (so what SDL first
    // fills the server's buffer with is the mix). A new server may then take nothing for a second
    // or more: for a while the watcher looks whether the output falls behind true time, and if it
    // does takes the mixer back for the clock until the output consumes (see takeBack). The caller
    // holds g_sdlMutex.
    void startOutput() {
        m_liveDevice.store(m_device, std::memory_order_relaxed);
        handOver();
        m_stallWatchUntil = Clock::now() + kStallWatch;
        SDL_PauseAudioDevice(m_device, 0);
    }

    // Whether the output has taken less than true time's worth of frames since it was handed the
    // mixer, by more than a margin.
    bool outputStalled() {
        std::lock_guard lock(m_clockMutex);
        return Clock::now() - m_pacer.due(m_liveFrames.load(std::memory_order_relaxed)) > kStallMargin;
    }

    // The output stalls: the clock takes the mixer back (once the callback renders no more), with
    // what the output took counted in, and the callback fills in silence until the output consumes
    // again, when it is handed the mixer once more.
    void takeBack() {
        m_outputLive.store(false);
        while (m_inRender.load())
            std::this_thread::yield();
        m_handoverCalls = 0;
        m_lastCall = Clock::now();
        m_consumed.store(false, std::memory_order_relaxed);
        resumeClock(m_liveFrames.load(std::memory_order_relaxed));
        m_handingOver.store(true, std::memory_order_release);
    }

    // The output consumes: the clock lets go of the mixer, renders here what it owed since its last
    // block (nothing renders meanwhile: the callback still fills in silence), and SDL's callback
    // renders from its next call on.
    void handOver() {
        stopClock();
        {
            std::lock_guard lock(m_clockMutex);
            std::int64_t owed = m_pacer.owed(Clock::now());
            while (owed > 0) {
                const int n = int(std::min<std::int64_t>(owed, clockPeriod()));
                mixer().render(m_block.data(), n);
                m_pacer.advance(n);
                owed -= n;
            }
        }
        m_liveFrames.store(0, std::memory_order_relaxed);
        m_outputLive.store(true, std::memory_order_release);
    }

    // Opens the output, paused; the caller holds g_sdlMutex. At the first opening the mixer may take
    // the output's rate (no stream exists yet); later ones keep the mixer's and let SDL convert.
    // quick: SDL's choice of driver for the default output may be narrowed to those that can
    // succeed (see quickDrivers).
    bool openOutput(bool allowRateChange, bool quick = false) {
        std::string drivers = m_options.driver;
        if (quick && drivers.empty() && m_options.output.empty()) {
            if (const auto narrowed = quickDrivers()) {
                if (narrowed->empty()) {
                    m_why = "alsa: its default output cannot be opened";
                    return false;
                }
                drivers = *narrowed;
            }
        }
        if (!acquireSdlAudio(drivers)) {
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

    // The watcher: while the output is open it sleeps until the callback says the output is lost;
    // then it hands the mixer to the clock and tries to open the output again until it can.
    void watch(bool withOutput) {
        platform::NameThread("adr sdl watcher");
        bool open = withOutput;
        Clock::duration retry = kFirstRetry;
        auto lostAt = Clock::now() - kPatience; // an output never there is waited for patiently
        auto nextAttempt = Clock::now() + retry;
        while (!m_watchStop.load(std::memory_order_acquire)) {
            if (open) {
                const auto now = Clock::now();
                if (now < m_stallWatchUntil && m_outputLive.load(std::memory_order_acquire)) {
                    if (!m_watchSignal.WaitUntil(std::min(m_stallWatchUntil, now + kStallCheck))) {
                        if (m_outputLive.load(std::memory_order_acquire) && outputStalled())
                            takeBack();
                        continue;
                    }
                } else {
                    m_watchSignal.Wait();
                }
                if (m_watchStop.load(std::memory_order_acquire))
                    continue;
                if (m_consumed.exchange(false, std::memory_order_acq_rel)) {
                    handOver();
                    m_stallWatchUntil = Clock::now() + kStallWatch;
                    continue;
                }
                if (m_outputLive.load(std::memory_order_acquire) || m_handingOver.load(std::memory_order_acquire))
                    continue;
                // Lost. The clock goes on counting where it let go, the frames the output took since
                // counted in: the time since the last of them, and the time spent closing the output,
                // are made up for, and frames rendered ahead for the output are not counted twice.
                // Lost while it was being handed over, the clock never stopped and goes on as it is.
                {
                    std::lock_guard sdl(g_sdlMutex);
                    closeOutput(); // joins SDL's thread: the callback's count is final
                }
                if (!clockOn())
                    resumeClock(m_liveFrames.load(std::memory_order_relaxed));
                log("the output (%s) is lost; the mix keeps time while it is reopened", m_driverName.c_str());
                open = false;
                retry = kFirstRetry;
                lostAt = Clock::now();
                nextAttempt = lostAt + retry;
                continue;
            }
            if (m_watchSignal.WaitUntil(nextAttempt) || Clock::now() < nextAttempt)
                continue; // told to stop (or a wake-up meant for an output since closed)
            // Long without an output, most attempts are quick ones; every fifth is SDL's full choice,
            // should its drivers find an output where ALSA said there was none.
            const bool patient = Clock::now() - lostAt >= kPatience;
            const bool quick = patient && ++m_patientAttempts % 5 != 0;
            {
                std::lock_guard sdl(g_sdlMutex);
                open = openOutput(false, quick);
                if (open)
                    startOutput(); // the clock goes on until the new output consumes
            }
            if (open) {
                log("the output (%s) is back", m_driverName.c_str());
            } else {
                const auto now = Clock::now();
                retry = std::min<Clock::duration>(retry * 2, now - lostAt < kPatience ? kRetry : kPatientRetry);
                nextAttempt = now + retry;
            }
        }
    }

    void startClock(Clock::time_point from) {
        {
            std::lock_guard lock(m_clockMutex);
            m_clockOn = true;
            m_pacer.restart(from);
        }
        m_clockWake.notify_all();
    }

    // The clock takes the mixer again, frames more having been rendered since it let go.
    void resumeClock(std::int64_t frames) {
        {
            std::lock_guard lock(m_clockMutex);
            m_clockOn = true;
            m_pacer.advance(frames);
        }
        m_clockWake.notify_all();
    }

    bool clockOn() {
        std::lock_guard lock(m_clockMutex);
        return m_clockOn;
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
    // through: the clock carries on from now. While no voice would make a sound there is no
    // position to advance, so the clock sleeps until a stream starts, and counts from then.
    void runClock() {
        platform::NameThread("adr sdl clock");
        const int period = clockPeriod();
        std::unique_lock lock(m_clockMutex);
        while (!m_clockStop) {
            if (!m_clockOn) {
                m_clockWake.wait(lock, [this] { return m_clockStop || m_clockOn; });
                continue;
            }
            if (mixer().idle() && sleepWhileIdle(lock))
                continue;
            const auto now = Clock::now();
            m_pacer.forgiveStall(now);
            if (m_pacer.owed(now) >= period) {
                mixer().render(m_block.data(), period);
                m_pacer.advance(period);
                continue; // once per block, so the feeder and the watcher get their turns
            }
            m_clockWake.wait_until(lock, m_pacer.due(period), [this] { return m_clockStop || !m_clockOn; });
        }
    }

    // The clock with nothing to play, holding m_clockMutex: it says it is asleep, takes any word of
    // a stream started and looks once more (a stream started before it said so is seen here; one
    // started after finds it asleep and wakes it, see woken), then sleeps until woken, stopped or
    // handed back. False when a voice plays after all. Every step of that handshake is a
    // sequentially consistent atomic operation, so of the clock going to sleep and a host starting a
    // stream, at least one sees the other.
    bool sleepWhileIdle(std::unique_lock<std::mutex>& lock) {
        m_clockAsleep.store(true);
        m_streamStarted.exchange(false);
        if (!mixer().idle()) {
            m_clockAsleep.store(false);
            return false;
        }
        m_clockWake.wait(lock, [this] { return m_clockStop || !m_clockOn || m_streamStarted.load(); });
        m_clockAsleep.store(false);
        m_streamStarted.store(false);
        m_pacer.restart(Clock::now());
        return true;
    }

    // A stream started, changed or was released (on the host's thread): a sleeping clock wakes to
    // take it in, and a released stream's voice is let go of as an output would. Only a sleeping
    // clock needs waking, so while the output or a running clock renders this takes no lock.
    void woken() override {
        m_streamStarted.store(true);
        if (!m_clockAsleep.load())
            return;
        {
            // Taken once, so the clock is either not yet looking at m_streamStarted or waiting.
            std::lock_guard lock(m_clockMutex);
        }
        m_clockWake.notify_all();
    }

    void stopOutput() override {
        m_watchStop.store(true, std::memory_order_release);
        m_watchSignal.Post();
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
        if (m_counted) { // stopOutput may run twice: once on unloading, once more when destroyed
            m_counted = false;
            --g_sdlDevices;
        }
        releaseAlsaUnlessNeeded();
    }

    const SdlOptions m_options;
    SDL_AudioDeviceID m_device = 0; // under g_sdlMutex
    bool m_counted = false;         // in g_sdlDevices; under g_sdlMutex
    // Written before SDL's callback may run on an output, and by that callback when it sees the
    // output lost; m_liveFrames counts what the callback rendered since it was handed the mixer.
    std::atomic<SDL_AudioDeviceID> m_liveDevice{0};
    std::atomic<bool> m_outputLive{false};
    // An output being handed over (see callback): the callback's count and time of its calls since,
    // and its word that the output consumes.
    std::atomic<bool> m_handingOver{false};
    std::atomic<bool> m_consumed{false};
    int m_handoverCalls = 0;
    Clock::time_point m_lastCall;
    std::atomic<std::int64_t> m_liveFrames{0};
    std::atomic<bool> m_inRender{false}; // the callback renders (see takeBack)
    Clock::time_point m_stallWatchUntil; // the watcher's (and start's, before the watcher runs)
    std::string m_driverName;       // the driver of the output last opened
    std::string m_why;              // why the last attempt failed
    unsigned m_patientAttempts = 0; // the watcher's

    WakeSignal m_watchSignal; // posted by the callback on a loss, and to stop the watcher
    std::atomic<bool> m_watchStop{false};
    std::thread m_watcher;

    std::mutex m_clockMutex;
    std::condition_variable m_clockWake;
    bool m_clockOn = false;
    bool m_clockStop = false;
    std::atomic<bool> m_clockAsleep{false};   // the clock sleeps until a stream starts
    std::atomic<bool> m_streamStarted{false}; // a stream started or changed since the clock looked
    Pacer m_pacer{48000, kClockStall}; // its rate set when the threads start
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
