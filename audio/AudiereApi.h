#pragma once
// The audio library's API: sixteen C entry points and the reference-counted objects they hand out.
// The library (engine/, built as libaudiere.so) implements it; the binding (Audiere.h) loads the
// library at run time and calls it through these declarations. Both sides use this one header, so
// the tables of virtual methods agree slot for slot.
//
// Objects. Every object is reached through its table of virtual methods; ref and unref are always
// slots 0 and 1, and no interface has a virtual destructor (under this platform's C++ ABI it would
// take slots of its own). Implementations may add virtual methods, and a destructor, only after the
// interface's own slots.
//
// The reference rule. Every object starts with no reference. An entry point or method that is handed
// an object holds a reference on it for the duration of the call, and keeps one for as long as the
// object it returns needs it (an output stream keeps its source, a source keeps its file). When the
// last reference to an object goes, the object is destroyed. So a caller that never takes a reference
// on a File or a SampleSource leaks nothing: the output stream made from them holds them, and when a
// later open fails they are destroyed on the way out of that call. A caller that keeps an object
// takes a reference (ref) and gives it back (unref) when done.
//
// Booleans. A boolean argument is a 32-bit integer, true when non-zero (callers may pass any non-zero
// value, such as all bits set). A boolean result is a C++ bool.
//
// Failure. No exception leaves an entry point or a method. An entry point that fails returns no
// object (nullptr); a method that fails returns false or 0 and changes nothing.
//
// Threads. Entry points and methods are called from the host's threads; an object is used by one
// host thread at a time. The library's own threads (decoding, output) never call back into the host.

#include <soundsystem/SoundSystemVersion.h>

#include <cstdint>

#if defined(__i386__)
#define ADR_CALL __attribute__((stdcall))
#else
#define ADR_CALL
#endif

namespace audiere {

using AdrBool = std::int32_t;

// Sample formats of PCM frames handed to or from the library. Channels are interleaved.
enum SampleFormat : std::int32_t {
    SF_U8 = 0,  // unsigned 8-bit, silence at 128
    SF_S16 = 1, // signed 16-bit, native byte order
};

// File formats for opening a sample source. FF_AUTODETECT recognises the format from the bytes.
enum FileFormat : std::int32_t {
    FF_AUTODETECT = 0,
    FF_WAV = 1,   // RIFF WAVE
    FF_OGG = 2,   // Ogg Vorbis or Ogg Opus
    FF_FLAC = 3,
    FF_MP3 = 4,   // MPEG-1/2 layers I, II and III
    FF_MOD = 5,   // tracker modules: MOD, XM, S3M, IT and the others the module player knows
    FF_AIFF = 6,
    FF_SPEEX = 7, // Speex in Ogg
};

// Not SEEK_SET and friends: those are macros of the C library.
enum SeekMode : std::int32_t {
    FROM_BEGIN = 0,
    FROM_CURRENT = 1,
    FROM_END = 2,
};

enum SoundEffectType : std::int32_t {
    SINGLE = 0,   // one play at a time: play restarts it
    MULTIPLE = 1, // every play overlaps the ones still sounding
};

class RefCounted {
public:
    virtual void ADR_CALL ref() = 0;
    virtual void ADR_CALL unref() = 0;

protected:
    ~RefCounted() = default;
};

// A readable, seekable sequence of bytes.
class File : public RefCounted {
public:
    // Reads up to size bytes; returns the number read, 0 at the end.
    virtual std::int32_t ADR_CALL read(void* buffer, std::int32_t size) = 0;
    // Moves the position; false (position unchanged) when the target lies outside 0 to the size.
    virtual bool ADR_CALL seek(std::int32_t position, SeekMode mode) = 0;
    virtual std::int32_t ADR_CALL tell() = 0;

protected:
    ~File() = default;
};

// A decoder or generator of PCM frames.
class SampleSource : public RefCounted {
public:
    virtual void ADR_CALL getFormat(std::int32_t& channelCount, std::int32_t& sampleRate,
                                    SampleFormat& sampleFormat) = 0;
    // Reads up to frameCount frames into buffer in the source's format; returns the frames read.
    // Fewer than asked means the end was reached (never while the source repeats).
    virtual std::int32_t ADR_CALL read(std::int32_t frameCount, void* buffer) = 0;
    // Back to the first frame.
    virtual void ADR_CALL reset() = 0;
    virtual bool ADR_CALL isSeekable() = 0;
    // Length in frames; 0 when unknown or endless.
    virtual std::int32_t ADR_CALL getLength() = 0;
    virtual void ADR_CALL setPosition(std::int32_t position) = 0;
    virtual std::int32_t ADR_CALL getPosition() = 0;
    // When repeating, reading continues from the first frame at the end, without a gap.
    virtual bool ADR_CALL getRepeat() = 0;
    virtual void ADR_CALL setRepeat(AdrBool repeat) = 0;

protected:
    ~SampleSource() = default;
};

// One voice on a device. The slot order is part of the contract.
class OutputStream : public RefCounted {
public:
    virtual void ADR_CALL play() = 0;                       // slot 2
    virtual void ADR_CALL stop() = 0;                       // slot 3: pauses; play resumes
    virtual bool ADR_CALL isPlaying() = 0;                  // slot 4: false once a non-repeating stream ended
    virtual void ADR_CALL reset() = 0;                      // slot 5: back to the first frame
    virtual void ADR_CALL setRepeat(AdrBool repeat) = 0;    // slot 6
    virtual bool ADR_CALL getRepeat() = 0;                  // slot 7
    virtual void ADR_CALL setVolume(float volume) = 0;      // slot 8: linear gain 0 to 1
    virtual float ADR_CALL getVolume() = 0;                 // slot 9: exactly the value last set
    virtual void ADR_CALL setPan(float pan) = 0;            // slot 10: -1 left to 1 right
    virtual float ADR_CALL getPan() = 0;                    // slot 11
    virtual void ADR_CALL setPitchShift(float shift) = 0;   // slot 12: playback-rate factor 0.5 to 2
    virtual float ADR_CALL getPitchShift() = 0;             // slot 13
    virtual bool ADR_CALL isSeekable() = 0;                 // slot 14
    virtual std::int32_t ADR_CALL getLength() = 0;          // slot 15: frames of the source
    virtual void ADR_CALL setPosition(std::int32_t position) = 0; // slot 16
    virtual std::int32_t ADR_CALL getPosition() = 0;        // slot 17: frames of the source

protected:
    ~OutputStream() = default;
};

// An output: a sound card, a sound server, a file, or nothing at all.
class AudioDevice : public RefCounted {
public:
    // The name of what was opened ("sdl", "null", "file").
    virtual const char* ADR_CALL getName() = 0;

protected:
    ~AudioDevice() = default;
};

// Decoded frames held in memory, from which any number of sources can be opened.
class SampleBuffer : public RefCounted {
public:
    virtual void ADR_CALL getFormat(std::int32_t& channelCount, std::int32_t& sampleRate,
                                    SampleFormat& sampleFormat) = 0;
    virtual std::int32_t ADR_CALL getLength() = 0; // frames
    virtual const void* ADR_CALL getSamples() = 0;
    virtual SampleSource* ADR_CALL openStream() = 0;

protected:
    ~SampleBuffer() = default;
};

// A short sound played by fire and forget.
class SoundEffect : public RefCounted {
public:
    virtual void ADR_CALL play() = 0;
    virtual void ADR_CALL stop() = 0; // silences every play of it
    virtual void ADR_CALL setVolume(float volume) = 0;
    virtual float ADR_CALL getVolume() = 0;
    virtual void ADR_CALL setPan(float pan) = 0;
    virtual float ADR_CALL getPan() = 0;
    virtual void ADR_CALL setPitchShift(float shift) = 0;
    virtual float ADR_CALL getPitchShift() = 0;

protected:
    ~SoundEffect() = default;
};

} // namespace audiere

// The sixteen entry points, as pointer types; the library exports each under the undecorated name
// without the leading T ("AdrGetVersion", ...), in this order.
extern "C" {
// The library's version text; static, never freed.
typedef const char*(ADR_CALL* TAdrGetVersion)();
// The file formats it reads, as "description:ext1,ext2;description:ext..." (static text).
typedef const char*(ADR_CALL* TAdrGetSupportedFileFormats)();
// The devices it can open, as "name:description;name:description" (static text).
typedef const char*(ADR_CALL* TAdrGetSupportedAudioDevices)();
// Bytes per sample of a format; 0 for an unknown one.
typedef std::int32_t(ADR_CALL* TAdrGetSampleSize)(audiere::SampleFormat format);
// Opens a device by name ("" for the default) with "key=value,key=value" parameters; never null texts.
typedef audiere::AudioDevice*(ADR_CALL* TAdrOpenDevice)(const char* name, const char* parameters);
// Opens a decoder on a named file on disk.
typedef audiere::SampleSource*(ADR_CALL* TAdrOpenSampleSource)(const char* filename, audiere::FileFormat format);
// Opens a decoder on a File; FF_AUTODETECT recognises the format from the bytes.
typedef audiere::SampleSource*(ADR_CALL* TAdrOpenSampleSourceFromFile)(audiere::File* file,
                                                                       audiere::FileFormat format);
// Endless generators: a sine tone and a square wave of a frequency in Hz, white and pink noise.
typedef audiere::SampleSource*(ADR_CALL* TAdrCreateTone)(double frequency);
typedef audiere::SampleSource*(ADR_CALL* TAdrCreateSquareWave)(double frequency);
typedef audiere::SampleSource*(ADR_CALL* TAdrCreateWhiteNoise)();
typedef audiere::SampleSource*(ADR_CALL* TAdrCreatePinkNoise)();
// A voice on the device playing the source; streaming decodes while playing, otherwise the source
// is decoded whole first. The stream starts stopped, at volume 1, pan 0, pitch 1, not repeating.
typedef audiere::OutputStream*(ADR_CALL* TAdrOpenSound)(audiere::AudioDevice* device, audiere::SampleSource* source,
                                                        audiere::AdrBool streaming);
// A buffer holding a copy of frameCount frames of samples.
typedef audiere::SampleBuffer*(ADR_CALL* TAdrCreateSampleBuffer)(const void* samples, std::int32_t frameCount,
                                                                 std::int32_t channelCount, std::int32_t sampleRate,
                                                                 audiere::SampleFormat sampleFormat);
// A buffer holding everything the source decodes to (at most a few minutes of it).
typedef audiere::SampleBuffer*(ADR_CALL* TAdrCreateSampleBufferFromSource)(audiere::SampleSource* source);
typedef audiere::SoundEffect*(ADR_CALL* TAdrOpenSoundEffect)(audiere::AudioDevice* device,
                                                             audiere::SampleSource* source,
                                                             audiere::SoundEffectType type);
// A File over the caller's size bytes, not copied: they must stay allocated and unchanged for as
// long as the file or anything opened from it exists.
typedef audiere::File*(ADR_CALL* TAdrCreateMemoryFile)(const void* buffer, std::int32_t size);
}

// The sixteen entry points once more, as one list in the order above: X(name, pointer type) for
// each. Everything that names them all (the library's exports, the binding's slots and its look-ups,
// the test stand-in's exports, the tests) expands this list rather than writing the names out.
#define ADR_ENTRY_POINTS(X)                                                                                  \
    X(AdrGetVersion, TAdrGetVersion)                                                                         \
    X(AdrGetSupportedFileFormats, TAdrGetSupportedFileFormats)                                               \
    X(AdrGetSupportedAudioDevices, TAdrGetSupportedAudioDevices)                                             \
    X(AdrGetSampleSize, TAdrGetSampleSize)                                                                   \
    X(AdrOpenDevice, TAdrOpenDevice)                                                                         \
    X(AdrOpenSampleSource, TAdrOpenSampleSource)                                                             \
    X(AdrOpenSampleSourceFromFile, TAdrOpenSampleSourceFromFile)                                             \
    X(AdrCreateTone, TAdrCreateTone)                                                                         \
    X(AdrCreateSquareWave, TAdrCreateSquareWave)                                                             \
    X(AdrCreateWhiteNoise, TAdrCreateWhiteNoise)                                                             \
    X(AdrCreatePinkNoise, TAdrCreatePinkNoise)                                                               \
    X(AdrOpenSound, TAdrOpenSound)                                                                           \
    X(AdrCreateSampleBuffer, TAdrCreateSampleBuffer)                                                         \
    X(AdrCreateSampleBufferFromSource, TAdrCreateSampleBufferFromSource)                                     \
    X(AdrOpenSoundEffect, TAdrOpenSoundEffect)                                                               \
    X(AdrCreateMemoryFile, TAdrCreateMemoryFile)

namespace audiere {
#define ADR_COUNT_ENTRY_POINT(Name, Type) +1
// How many entry points the list holds.
inline constexpr int AdrEntryPointCount = 0 ADR_ENTRY_POINTS(ADR_COUNT_ENTRY_POINT);
#undef ADR_COUNT_ENTRY_POINT
static_assert(AdrEntryPointCount == 16);
} // namespace audiere
