#pragma once
// The built libaudiere.so, loaded from the test program's own folder as the binding loads it.

#include <soundsystem/audio/AudiereApi.h>

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <string>

namespace pulsetest {

class EngineLibrary {
public:
    EngineLibrary() {
        char self[PATH_MAX] = {};
        const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
        std::string path = n > 0 ? std::string(self, std::size_t(n)) : std::string();
        path = path.substr(0, path.find_last_of('/') + 1) + "libaudiere.so";
        // Kept mapped after dlclose: the sound server's client libraries that the engine loads
        // keep process-wide state until exit, which LeakSanitizer would report as lost once their
        // code and data were unmapped.
        mHandle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (mHandle == nullptr) {
            const char* why = dlerror();
            mError = why != nullptr ? why : path;
            return;
        }
        openDevice = reinterpret_cast<TAdrOpenDevice>(dlsym(mHandle, "AdrOpenDevice"));
        createTone = reinterpret_cast<TAdrCreateTone>(dlsym(mHandle, "AdrCreateTone"));
        openSound = reinterpret_cast<TAdrOpenSound>(dlsym(mHandle, "AdrOpenSound"));
        getSupportedAudioDevices =
            reinterpret_cast<TAdrGetSupportedAudioDevices>(dlsym(mHandle, "AdrGetSupportedAudioDevices"));
        if (openDevice == nullptr || createTone == nullptr || openSound == nullptr ||
            getSupportedAudioDevices == nullptr) {
            mError = "an entry point is missing from " + path;
        }
    }
    ~EngineLibrary() {
        if (mHandle != nullptr) {
            dlclose(mHandle);
        }
    }
    EngineLibrary(const EngineLibrary&) = delete;
    EngineLibrary& operator=(const EngineLibrary&) = delete;

    bool ok() const { return mError.empty(); }
    const std::string& error() const { return mError; }

    TAdrOpenDevice openDevice = nullptr;
    TAdrCreateTone createTone = nullptr;
    TAdrOpenSound openSound = nullptr;
    TAdrGetSupportedAudioDevices getSupportedAudioDevices = nullptr;

private:
    void* mHandle = nullptr;
    std::string mError;
};

// Holds one reference on an object of the library and gives it back.
template <class T> class Held {
public:
    explicit Held(T* object) : mObject(object) {
        if (mObject != nullptr) {
            mObject->ref();
        }
    }
    ~Held() {
        if (mObject != nullptr) {
            mObject->unref();
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    T* operator->() const { return mObject; }
    T* get() const { return mObject; }
    explicit operator bool() const { return mObject != nullptr; }

private:
    T* mObject;
};

} // namespace pulsetest
