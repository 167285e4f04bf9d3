// A host program for the tests that need a process of their own: it loads the built library as a
// program does and does one thing with it, telling the test on standard output how far it got.
//
//   engine_host LIBRARY hold DEVICE PARAMETERS [handler]
//       opens the device, says "ready" and waits for ever (a test then sends it a signal). With
//       "handler" it first installs a handler of its own for SIGINT and SIGTERM, which says
//       "handled N" and ends the program with status 0.
//   engine_host LIBRARY cycle FILE
//       opens every kind of device at once (null, file written both ways, SDL where it can), plays
//       a streamed tone and a cached sound on each, releases everything and unloads the library.
//   engine_host LIBRARY exit FILE | engine_host LIBRARY unload FILE
//       the same devices and sounds, with long sounds still decoding, and then the program leaves
//       without releasing anything: by returning from main, or by unloading the library first (then
//       without SDL, see below).
//
// Every thread start of the process goes through the pthread_create below, which counts them
// ("threads N" on standard error at the end, and on standard output too with ENGINE_HOST_REPORT set)
// and fails the N-th when ENGINE_HOST_FAIL_THREAD=N.
#include <soundsystem/audio/AudiereApi.h>
#include "Signal.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using namespace audiere;

namespace {

std::atomic<int> g_threadStarts{0};

int failingStart() {
    static const int n = [] {
        const char* text = std::getenv("ENGINE_HOST_FAIL_THREAD");
        return text ? std::atoi(text) : 0;
    }();
    return n;
}

} // namespace

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    using Create = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static const Create next = reinterpret_cast<Create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int n = g_threadStarts.fetch_add(1) + 1;
    if (n == failingStart())
        return EAGAIN;
    return next(thread, attributes, start, argument);
}

namespace {

struct Library {
    void* handle = nullptr;
#define HOST_SLOT(Name, Type) Type Name = nullptr;
    ADR_ENTRY_POINTS(HOST_SLOT)
#undef HOST_SLOT
};

void say(const std::string& line) {
    const std::string text = line + "\n";
    [[maybe_unused]] const ssize_t n = write(1, text.data(), text.size());
}

void handler(int signal) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "handled %d\n", signal);
    [[maybe_unused]] const ssize_t written = write(1, text, std::size_t(n));
    _exit(0);
}

struct Played {
    std::vector<AudioDevice*> devices;
    std::vector<OutputStream*> streams;
};

// Every kind of device at once, each playing a tone through a ring and a sound of its own bytes
// through the cache (long ones still decoding when this returns, when long is set).
Played playEverywhere(Library& lib, const std::string& file, const std::vector<std::uint8_t>& sound, bool sdl) {
    Played played;
    // The file device written as fast as possible first: a device without workers as the first.
    const std::vector<std::vector<std::string>> parameters{{"file", "path=" + file + ".fast.wav,realtime=0"},
                                                           {"null", ""},
                                                           {"file", "path=" + file + ".paced.wav,realtime=1"},
                                                           {"sdl", "driver=alsa"}};
    for (const auto& device : parameters) {
        if (device[0] == "sdl" && !sdl)
            continue;
        AudioDevice* opened = lib.AdrOpenDevice(device[0].c_str(), device[1].c_str());
        say(std::string(opened ? "opened " : "no device ") + device[0]);
        if (!opened)
            continue;
        opened->ref();
        played.devices.push_back(opened);
        OutputStream* tone = lib.AdrOpenSound(opened, lib.AdrCreateTone(440), 1);
        File* bytes = lib.AdrCreateMemoryFile(sound.data(), std::int32_t(sound.size()));
        OutputStream* cached =
            bytes ? lib.AdrOpenSound(opened, lib.AdrOpenSampleSourceFromFile(bytes, FF_AUTODETECT), 1) : nullptr;
        for (OutputStream* stream : {tone, cached}) {
            if (!stream)
                continue;
            stream->ref();
            stream->setVolume(0.05f);
            stream->play();
            played.streams.push_back(stream);
        }
    }
    return played;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    Library lib;
    lib.handle = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (!lib.handle) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 2;
    }
#define HOST_RESOLVE(Name, Type) lib.Name = reinterpret_cast<Type>(dlsym(lib.handle, #Name));
    ADR_ENTRY_POINTS(HOST_RESOLVE)
#undef HOST_RESOLVE
    const std::string what = argv[2];
    if (what == "hold" && argc >= 5) {
        if (argc >= 6 && std::strcmp(argv[5], "handler") == 0) {
            ::signal(SIGINT, handler);
            ::signal(SIGTERM, handler);
        }
        AudioDevice* device = lib.AdrOpenDevice(argv[3], argv[4]);
        say(device ? "ready" : "no device");
        if (!device)
            return 3;
        for (;;)
            pause();
    } else if ((what == "cycle" || what == "exit" || what == "unload") && argc >= 4) {
        // Ten seconds of sound: decoded into the cache in many slices, still going on when the host
        // leaves. The bytes outlive every stream, as the library asks: they are never freed.
        static std::vector<std::uint8_t>* sound = nullptr;
        sound = new std::vector<std::uint8_t>(
            coretest::wavBytes(coretest::sine(2, 44100, 44100 * 10, 330, 0.3), 2, 44100));
        // Not SDL when unloading with everything open: SDL's ALSA driver has a thread that now and
        // then loads a library, and SDL's audio, brought down under the loader's lock, waits for it.
        Played played = playEverywhere(lib, argv[3], *sound, what != "unload");
        if (what == "cycle") {
            // Some mixing on every device, bounded: a stream whose start failed may never move.
            const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            for (OutputStream* stream : played.streams) {
                while (stream->getPosition() == 0 && std::chrono::steady_clock::now() < limit)
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
            for (OutputStream* stream : played.streams)
                stream->unref();
            for (AudioDevice* device : played.devices)
                device->unref();
            dlclose(lib.handle);
        } else if (what == "unload") {
            dlclose(lib.handle);
            say("unloaded");
        }
        // "exit": everything is left as it is, for the library's own way out.
    } else {
        return 2;
    }
    const std::string count = "threads " + std::to_string(g_threadStarts.load());
    std::fprintf(stderr, "%s\n", count.c_str());
    if (std::getenv("ENGINE_HOST_REPORT"))
        say(count);
    return 0;
}
