// What every device shares: the mixer, its streaming voices' feeders, the list of live devices, and
// opening a device by name.
#include "Device.h"
#include "OutputStage.h"
#include "OfflineDevice.h"
#include "Rings.h"
#include "SoundCache.h"
#include "Stream.h"

#include <soundsystem/platform/Environment.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <system_error>

using namespace audiere;

namespace adr {

// Devices still alive when the library is unloaded (a host that never gave its last reference
// back) are shut down on the way out, so none of their threads runs into unmapped code.
//
// At exit the engine's shared objects are destroyed in the reverse order of their making, so what
// the devices' threads use (the workers, the cache, the spare rings) is made before the list: the
// list, and with it every device and thread, goes first.
struct DeviceRegistry {
    std::mutex mutex;
    std::vector<Device*> devices;
    DeviceRegistry() {
        SoundCache::instance(); // before the workers' queue, whose tasks may still use it
        WorkerPool::prepare();
        FrameRing spare(1, 1); // the spare rings' pool, made by the first ring
    }
    ~DeviceRegistry() {
        std::lock_guard lock(mutex);
        for (Device* device : devices)
            device->shutdown();
        devices.clear();
    }
};

namespace {

DeviceRegistry& registry() {
    static DeviceRegistry instance;
    return instance;
}

std::string trim(std::string s) {
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t'; };
    while (!s.empty() && blank(static_cast<unsigned char>(s.back())))
        s.pop_back();
    std::size_t start = 0;
    while (start < s.size() && blank(static_cast<unsigned char>(s[start])))
        ++start;
    return s.substr(start);
}

const char* describeDevices();

AudioDevice* openNamed(const std::string& name, const char* parameters) {
    const DeviceParameters parsed = parseDeviceParameters(parameters);
    // cache=MB: the budget of decoded sounds shared by every device (see SoundCache.h).
    if (const auto it = parsed.find("cache"); it != parsed.end()) {
        if (const auto budget = SoundCache::parseBudget(it->second.c_str()))
            SoundCache::instance().setBudget(*budget);
    }
    if (name == "sdl")
        return openSdlDevice(parsed, false);
    if (name == "null")
        return openNullDevice(parsed);
    if (name == "file")
        return openFileDevice(parsed);
    return nullptr;
}

} // namespace

DeviceParameters parseDeviceParameters(const char* text) {
    DeviceParameters result;
    if (!text)
        return result;
    std::string all = text;
    std::size_t start = 0;
    while (start <= all.size()) {
        std::size_t comma = all.find(',', start);
        if (comma == std::string::npos)
            comma = all.size();
        const std::string pair = all.substr(start, comma - start);
        const std::size_t equals = pair.find('=');
        const std::string key = trim(pair.substr(0, equals));
        if (!key.empty())
            result[key] = equals == std::string::npos ? std::string() : trim(pair.substr(equals + 1));
        start = comma + 1;
    }
    return result;
}

int requestedRate(const DeviceParameters& parameters, int fallback) {
    const auto it = parameters.find("rate");
    if (it == parameters.end())
        return fallback;
    const long rate = std::strtol(it->second.c_str(), nullptr, 10);
    return rate >= 8000 && rate <= 192000 ? int(rate) : fallback;
}

bool loggingWanted() {
    const char* value = std::getenv("ADR_LOG");
    return !(value && std::strcmp(value, "0") == 0);
}

Device::Device(const char* name, int sampleRate, bool usesWorkers)
    : WorkerPool::Client([](WorkerPool::Client* self) { static_cast<Device*>(self)->collectHungry(); }),
      m_name(name), m_mixer(std::make_unique<Mixer>(sampleRate)), m_usesWorkers(usesWorkers) {
    DeviceRegistry& devices = registry();
    if (m_usesWorkers) {
        if (!WorkerPool::attach(this))
            throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                    "no decoding worker could start");
        m_mixer->setHungerSignal(&WorkerPool::poke);
        m_attached = true;
    }
    std::lock_guard lock(devices.mutex);
    devices.devices.push_back(this);
}

Device::~Device() {
    if (!m_closed)
        close();
    // The last device gone, no stream is left that could play a cached sound again: once the
    // voices holding them are freed with the mixer, the cache lets go of everything (what a device
    // opened meanwhile already plays stays).
    m_mixer.reset();
    bool last = false;
    {
        std::lock_guard lock(registry().mutex);
        last = registry().devices.empty();
    }
    if (last)
        SoundCache::instance().clearUnused();
}

void Device::close() {
    {
        std::lock_guard lock(registry().mutex);
        auto& devices = registry().devices;
        devices.erase(std::remove(devices.begin(), devices.end(), this), devices.end());
    }
    shutdown();
    m_closed = true;
}

void Device::shutdown() {
    stopOutput();
    if (m_attached) {
        WorkerPool::detach(this);
        m_attached = false;
    }
}

void Device::replaceMixer(int sampleRate) {
    m_mixer = std::make_unique<Mixer>(sampleRate);
    if (m_usesWorkers)
        m_mixer->setHungerSignal(&WorkerPool::poke);
}

void Device::registerFeeder(std::shared_ptr<WorkerPool::Task> task, RingFeed* feed) {
    std::lock_guard lock(m_feedersMutex);
    m_feeders.push_back(Feeder{std::move(task), feed});
}

void Device::unregisterFeeder(WorkerPool::Task* task) {
    std::lock_guard lock(m_feedersMutex);
    std::erase_if(m_feeders, [task](const Feeder& f) { return f.task.get() == task; });
}

void Device::fill() {
    std::vector<std::shared_ptr<WorkerPool::Task>> tasks;
    {
        std::lock_guard lock(m_feedersMutex);
        tasks.reserve(m_feeders.size());
        for (const Feeder& f : m_feeders)
            tasks.push_back(f.task);
    }
    for (const auto& task : tasks)
        task->run();
}

void Device::collectHungry() {
    // Scheduled after the list's lock is let go: a host opening or releasing a stream waits for
    // the walk over the list only, not for the queue's lock and the workers' wake-ups.
    std::vector<std::shared_ptr<WorkerPool::Task>> hungry;
    {
        std::lock_guard lock(m_feedersMutex);
        for (const Feeder& f : m_feeders) {
            if (f.feed->wanted.load(std::memory_order_acquire))
                hungry.push_back(f.task);
        }
    }
    for (auto& task : hungry)
        WorkerPool::schedule(std::move(task));
}

void Device::wake() {
    woken();
}

AudioDevice* openDevice(const char* name, const char* parameters) {
    const std::string requested = name ? name : "";
    if (!parameters)
        parameters = "";
    if (!requested.empty())
        return openNamed(requested, parameters);
    // The default: what the environment says, else a real output, else silence. Falling through to
    // the null device is deliberate: a machine without audio still plays sounds to their end.
    if (const auto device = platform::EnvironmentValue("ADR_DEVICE"); device && !device->empty()) {
        const auto environmentParameters = platform::EnvironmentValue("ADR_PARAMETERS"); // a path in it is UTF-8
        return openNamed(*device, environmentParameters ? environmentParameters->c_str() : parameters);
    }
    // The SDL device made here keeps trying when no output can be opened yet, so sound starts
    // once a server appears.
    if (AudioDevice* device = openSdlDevice(parseDeviceParameters(parameters), true))
        return device;
    return openNamed("null", parameters);
}

const char* supportedDevices() noexcept {
    try {
        return describeDevices();
    } catch (...) {
        return "null:no output, the mix consumed at real-time pace";
    }
}

namespace {

const char* describeDevices() {
    // SDL's outputs as they are now, by the names device=NAME takes. A name the parameter syntax
    // cannot carry (a comma, or the list's own separators) is left out.
    std::string text = "sdl:SDL2 output to a sound server or card (driver=NAME, device=NAME, frames=N";
    const char* separator = ", outputs: ";
    for (const std::string& output : sdlOutputNames({})) {
        if (output.find_first_of(",;\"") != std::string::npos)
            continue;
        text += separator;
        text += '"' + output + '"';
        separator = ", ";
    }
    text += ");"
            "null:no output, the mix consumed at real-time pace;"
            "file:16-bit stereo WAV file (path=FILE, realtime=1 or 0)";
    // The text stays valid after the call: every distinct text handed out is kept (the outputs
    // change rarely, so there are few).
    static std::mutex mutex;
    static std::vector<std::unique_ptr<std::string>> texts;
    std::lock_guard lock(mutex);
    for (const auto& kept : texts)
        if (*kept == text)
            return kept->c_str();
    texts.push_back(std::make_unique<std::string>(std::move(text)));
    return texts.back()->c_str();
}

} // namespace

// ---- The offline device

OfflineDevice* OfflineDevice::create(int sampleRate) {
    if (sampleRate < 8000 || sampleRate > 192000)
        return nullptr;
    return new OfflineDevice(sampleRate);
}

OfflineDevice::OfflineDevice(int sampleRate)
    : Device("offline", sampleRate, false), m_block(std::size_t(Mixer::kBlockFrames) * 2) {}

OfflineDevice::~OfflineDevice() {
    close();
}

void OfflineDevice::render(float* out, std::int32_t frames) {
    while (frames > 0) {
        const int n = std::min<std::int32_t>(frames, Mixer::kBlockFrames);
        mixer().prepare();
        fill();
        mixer().render(out, n);
        out += 2 * n;
        frames -= n;
    }
}

void OfflineDevice::render(std::int16_t* out, std::int32_t frames) {
    while (frames > 0) {
        const int n = std::min<std::int32_t>(frames, Mixer::kBlockFrames);
        mixer().prepare();
        fill();
        mixer().render(m_block.data(), n);
        for (int i = 0; i < 2 * n; ++i)
            out[i] = toPcm16(m_block[std::size_t(i)]);
        out += 2 * n;
        frames -= n;
    }
}

} // namespace adr
