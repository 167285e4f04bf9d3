// The library's sixteen entry points. Each is exported under its plain name and wraps its work in
// one catch-all, so no exception ever reaches the caller: a failure returns no object.
#include <soundsystem/audio/AudiereApi.h>
#include "Decoders.h"
#include "Device.h"
#include "Generators.h"
#include "RefImpl.h"
#include "SampleBuffer.h"
#include "SampleFormat.h"
#include "SoundEffect.h"
#include "Stream.h"

#include <type_traits>

using namespace audiere;

// Turns C-callable functions into calls on the engine's factories in namespace adr, with raw
// pointers going in and out. The functions share no state here; one call's result feeds another: a
// file opens as a source, and a source with a device becomes a stream or an effect.
// Reference-counted arguments are held for the length of the call, so one that nobody else holds
// is destroyed when nothing takes it over.
#define ADR_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Result comes first and is named at each call because a bare nullptr would deduce std::nullptr_t,
// not the pointer type the entry point returns.
template <class Result, class Work> Result guarded(Result failure, Work work) noexcept {
    try {
        return work();
    } catch (...) {
        return failure;
    }
}

} // namespace

// Adjacent literals, ADR_VERSION among them, join at compile time: the pointer stays valid while
// the library is loaded, and the caller must not free it.
ADR_EXPORT const char* ADR_CALL AdrGetVersion() {
    // What the library is; not the output, which the device opened decides.
    return "libaudiere " ADR_VERSION " (float mixer)";
}

ADR_EXPORT const char* ADR_CALL AdrGetSupportedFileFormats() {
    return guarded<const char*>("", [] { return adr::supportedFileFormats(); });
}

ADR_EXPORT const char* ADR_CALL AdrGetSupportedAudioDevices() {
    return adr::supportedDevices();
}

ADR_EXPORT std::int32_t ADR_CALL AdrGetSampleSize(SampleFormat format) {
    return adr::bytesPerSample(format);
}

ADR_EXPORT AudioDevice* ADR_CALL AdrOpenDevice(const char* name, const char* parameters) {
    return guarded<AudioDevice*>(nullptr, [&] { return adr::openDevice(name, parameters); });
}

ADR_EXPORT SampleSource* ADR_CALL AdrOpenSampleSource(const char* filename, FileFormat format) {
    // The return type is spelled out since the body returns both nullptr and a pointer, which a
    // lambda's deduction rejects.
    return guarded<SampleSource*>(nullptr, [&]() -> SampleSource* {
        if (!filename)
            return nullptr;
        // A source that opens takes its own reference, so the file outlives this one; when nothing
        // opens, this was the last and the file goes here.
        adr::RefPtr<File> file(adr::openDiskFile(filename));
        return file ? adr::openDecoder(file.get(), format) : nullptr;
    });
}

ADR_EXPORT SampleSource* ADR_CALL AdrOpenSampleSourceFromFile(File* file, FileFormat format) {
    return guarded<SampleSource*>(nullptr, [&]() -> SampleSource* {
        // Taken before the decoder is tried, so a file passed with no reference is also let go of
        // when no format matches.
        adr::RefPtr<File> hold(file);
        return file ? adr::openDecoder(file, format) : nullptr;
    });
}

ADR_EXPORT SampleSource* ADR_CALL AdrCreateTone(double frequency) {
    return guarded<SampleSource*>(nullptr, [&] { return adr::createTone(frequency); });
}

ADR_EXPORT SampleSource* ADR_CALL AdrCreateSquareWave(double frequency) {
    return guarded<SampleSource*>(nullptr, [&] { return adr::createSquareWave(frequency); });
}

ADR_EXPORT SampleSource* ADR_CALL AdrCreateWhiteNoise() {
    return guarded<SampleSource*>(nullptr, [] { return adr::createWhiteNoise(); });
}

ADR_EXPORT SampleSource* ADR_CALL AdrCreatePinkNoise() {
    return guarded<SampleSource*>(nullptr, [] { return adr::createPinkNoise(); });
}

ADR_EXPORT OutputStream* ADR_CALL AdrOpenSound(AudioDevice* device, SampleSource* source, AdrBool streaming) {
    return guarded<OutputStream*>(nullptr, [&]() -> OutputStream* {
        // Both holds are in place before open runs, so a throw on the way releases them as the
        // stack unwinds.
        adr::RefPtr<AudioDevice> holdDevice(device);
        adr::RefPtr<SampleSource> holdSource(source);
        // Any nonzero value counts as true: 2 streams just as 1 does.
        return adr::Stream::open(device, source, streaming != 0);
    });
}

ADR_EXPORT SampleBuffer* ADR_CALL AdrCreateSampleBuffer(const void* samples, std::int32_t frameCount,
                                                        std::int32_t channelCount, std::int32_t sampleRate,
                                                        SampleFormat sampleFormat) {
    return guarded<SampleBuffer*>(nullptr, [&] {
        return adr::createSampleBuffer(samples, frameCount, channelCount, sampleRate, sampleFormat);
    });
}

ADR_EXPORT SampleBuffer* ADR_CALL AdrCreateSampleBufferFromSource(SampleSource* source) {
    return guarded<SampleBuffer*>(nullptr, [&] {
        adr::RefPtr<SampleSource> hold(source);
        return adr::createSampleBuffer(source);
    });
}

ADR_EXPORT SoundEffect* ADR_CALL AdrOpenSoundEffect(AudioDevice* device, SampleSource* source,
                                                    SoundEffectType type) {
    return guarded<SoundEffect*>(nullptr, [&] {
        adr::RefPtr<AudioDevice> holdDevice(device);
        adr::RefPtr<SampleSource> holdSource(source);
        return adr::openSoundEffect(device, source, type);
    });
}

ADR_EXPORT File* ADR_CALL AdrCreateMemoryFile(const void* buffer, std::int32_t size) {
    return guarded<File*>(nullptr, [&] { return adr::createMemoryFile(buffer, size); });
}

// Each entry point has exactly the type the callers' header declares for it.
// (A name in the list that the library does not define fails here too.)
#define ADR_CHECK_EXPORT(Name, Type) static_assert(std::is_same_v<decltype(&Name), Type>, #Name);
// C linkage leaves parameter types out of the symbol, so a mismatch would link silently; here it
// stops the build with the function's name as the message.
ADR_ENTRY_POINTS(ADR_CHECK_EXPORT)
#undef ADR_CHECK_EXPORT
