#pragma once
// The engine's devices: a mixer, the streaming voices it feeds through the engine's workers
// (WorkerPool.h), and an output.
//
// Names and parameters (parameters are "key=value,key=value"):
//   ""      the default: the device named by the environment variable ADR_DEVICE, with the
//           parameters in ADR_PARAMETERS, when it is set; else "sdl", waiting for an output when
//           there is none yet.
//   "sdl"   a sound server or card through SDL2; driver=NAME picks one of SDL's drivers, device=NAME
//           one of its outputs (supportedDevices lists them), frames=N the buffer size (default 512
//           frames, about 10 ms). SDL's dummy and disk drivers are refused. When the output is lost
//           (the server goes away), the mix keeps time on a clock of the device's own and the output
//           is reopened as soon as it can be; while a new output takes nothing (a server's slow
//           start) that clock keeps the mix, so positions keep true time; each loss and return is
//           one line on standard error (ADR_LOG=0 silences it). Named "sdl", it fails when no output can be opened at first; as
//           the default it is made anyway and keeps trying, so sound starts once a server appears.
//   "null"  no output: the mix is consumed at real-time pace on a thread of its own.
//   "file"  path=FILE writes the mix as 16-bit stereo WAV; realtime=1 (the default) at real-time
//           pace, realtime=0 as fast as the mixer can go while something plays (nothing is written
//           while nothing plays). The file is complete and valid once the device is destroyed.
// All devices mix at rate=N (default 48000; SDL may pick the output's own rate).
//
// Threads: every thread of a device is joined before its destructor returns, and when the library
// is unloaded any device still alive is shut down first.
//
// Signals: no device changes how the host's process takes a signal (SDL's own handlers for SIGINT
// and SIGTERM are kept out).

#include "Mixer.h"
#include "RefImpl.h"
#include "WorkerPool.h"
#include <soundsystem/audio/AudiereApi.h>

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace adr {

class Stream;

using DeviceParameters = std::map<std::string, std::string>;
// Splits "key=value,key=value"; blanks around keys and values are dropped, a key without '=' has an
// empty value.
DeviceParameters parseDeviceParameters(const char* text);

class Device : public RefImpl<audiere::AudioDevice>, private WorkerPool::Client {
public:
    const char* ADR_CALL getName() override { return m_name; }

    Mixer& mixer() { return *m_mixer; }

    // Whether streams are decoded by the workers; if not (an offline device, or a file written as
    // fast as possible), by fill on the thread that renders, and at once where a stream opens.
    bool usesWorkers() const { return m_usesWorkers; }

    // Streaming streams register the task that feeds their ring and the ring's feed: fill runs
    // every such task, and after a poke from the output the workers run those whose feed asked for
    // more. unregisterFeeder never waits for a task to finish.
    void registerFeeder(std::shared_ptr<WorkerPool::Task> task, RingFeed* feed);
    void unregisterFeeder(WorkerPool::Task* task);
    void fill();

    // A stream started playing, changed what it needs from its decoder, or was released.
    void wake();

protected:
    Device(const char* name, int sampleRate, bool usesWorkers);
    ~Device() override;

    // Derived devices call this first in their destructor: stops the output (stopOutput), lets go
    // of the workers, and takes the device off the list that unloading shuts down.
    void close();
    virtual void stopOutput() {}
    // Mixes at another rate from now on; only before any stream exists and while nothing renders.
    void replaceMixer(int sampleRate);
    // Called by wake, for outputs that sleep while nothing plays.
    virtual void woken() {}

private:
    friend struct DeviceRegistry;
    struct Feeder {
        std::shared_ptr<WorkerPool::Task> task;
        RingFeed* feed;
    };
    void shutdown();
    void collectHungry();

    const char* m_name;
    std::unique_ptr<Mixer> m_mixer;
    bool m_usesWorkers;
    bool m_attached = false;
    std::mutex m_feedersMutex; // held to change or walk the list, never while a task decodes
    std::vector<Feeder> m_feeders;
    bool m_closed = false;
};

// Opens a device by name with parameters (see above); nullptr when it cannot be opened.
audiere::AudioDevice* openDevice(const char* name, const char* parameters);
// "name:description;..." of the devices openDevice knows; the sdl entry lists SDL's outputs as they
// are now, each in double quotes.
const char* supportedDevices() noexcept;

// The backends, one file each under devices/.
audiere::AudioDevice* openNullDevice(const DeviceParameters& parameters);
audiere::AudioDevice* openFileDevice(const DeviceParameters& parameters);
// waitForOutput: when no output can be opened now, the device is made anyway and keeps trying (the
// default device does this); otherwise there is no device.
audiere::AudioDevice* openSdlDevice(const DeviceParameters& parameters, bool waitForOutput);
// The names of SDL's outputs, for device=NAME (driver=NAME picks whose).
std::vector<std::string> sdlOutputNames(const DeviceParameters& parameters);

// The mixing rate asked for by rate=N, or fallback.
int requestedRate(const DeviceParameters& parameters, int fallback);
// Whether devices tell their output's troubles on standard error: not when ADR_LOG=0. Read when a
// device opens, on the caller's thread.
bool loggingWanted();

} // namespace adr
