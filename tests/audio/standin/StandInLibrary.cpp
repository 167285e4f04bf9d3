// A stand-in for the audio library: the sixteen entry points and objects that keep the reference
// rule of the real library, record every call made on them (StandIn.h) and fail when told to.
// Nothing is decoded and nothing sounds. The build links this file into several libraries named
// libaudiere.so, each in a folder of its own: a complete one, and one for each entry point that
// lacks that export.

#include <soundsystem/audio/AudiereApi.h>
#include "StandIn.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

using namespace audiere;

namespace {

// Keeps a null pointer apart from an empty string: the first gives null without quotes, the second
// gives "".
std::string Quoted(const char* Text) {
    return Text ? std::string("\"") + Text + "\"" : "null";
}

// The cast shows negative values as their 32-bit pattern, so -1 becomes 0xffffffff.
std::string Hex(std::int32_t Value) {
    char Buffer[16];
    std::snprintf(Buffer, sizeof Buffer, "0x%x", static_cast<unsigned>(Value));
    return Buffer;
}

// Common base of the objects handed to the host: it gives each a name and counts its references.
// ref and unref record a line and then go through the virtual Hold and Release, so a derived class
// can follow the count whichever way it changes. Objects start at 0 references, so a new one
// belongs to nobody until somebody holds it.
template <class TInterface> class TCounted : public TInterface {
public:
    explicit TCounted(const char* Kind) : FName(standin::NewObject(Kind)) {}
    void ADR_CALL ref() override {
        standin::Record(FName + ".ref");
        Hold();
    }
    void ADR_CALL unref() override {
        standin::Record(FName + ".unref");
        Release();
    }
    // The library's own references, which are not the host's calls and are not recorded.
    virtual void Hold() { ++FReferences; }
    // The object deletes itself when the count reaches 0, so nothing may touch it after a Release
    // that could be the last. A new object that is released without ever being held goes to -1 and
    // is deleted as well.
    virtual void Release() {
        if (--FReferences <= 0)
            delete this;
    }
    const std::string& Name() const { return FName; }

protected:
    // Protected, so that outside code has to give objects back through the count. It runs after
    // the derived destructor, so an object still counts as alive while it releases what it holds.
    virtual ~TCounted() { standin::ObjectDestroyed(FName); }
    void Note(const std::string& Call) { standin::Record(FName + "." + Call); }
    int FReferences = 0;
    std::string FName;
};

class TStandInFile final : public TCounted<File> {
public:
    // The bytes are not copied: the caller's buffer must stay valid for as long as the file is
    // read.
    TStandInFile(const void* Bytes, std::int32_t Size)
        : TCounted("file"), FBytes(static_cast<const char*>(Bytes)), FSize(Size) {}
    std::int32_t ADR_CALL read(void* Buffer, std::int32_t Size) override {
        Note("read(" + std::to_string(Size) + ")");
        // Gives what is left when more is asked for: with size 10 and position 4, a request for
        // 100 returns 6, and the next one returns 0.
        std::int32_t Count = Size < FSize - FPosition ? Size : FSize - FPosition;
        if (Count <= 0)
            return 0;
        std::memcpy(Buffer, FBytes + FPosition, static_cast<std::size_t>(Count));
        FPosition += Count;
        return Count;
    }
    bool ADR_CALL seek(std::int32_t Position, SeekMode Mode) override {
        Note("seek(" + std::to_string(Position) + ", " + std::to_string(Mode) + ")");
        std::int64_t Target = Position + (Mode == FROM_CURRENT ? FPosition : Mode == FROM_END ? FSize : 0);
        // The position just past the last byte is allowed, and a read there returns 0. With size
        // 10, -3 from the end gives 7, while 11 from the start is refused and leaves the position
        // unchanged.
        if (Target < 0 || Target > FSize)
            return false;
        FPosition = static_cast<std::int32_t>(Target);
        return true;
    }
    std::int32_t ADR_CALL tell() override {
        Note("tell");
        return FPosition;
    }

private:
    const char* FBytes;
    std::int32_t FSize;
    std::int32_t FPosition = 0;
};

// A source with a fixed format and no frames. It holds its file until it is destroyed, but takes
// nothing from it; setPosition and setRepeat are recorded without changing what the getters
// return.
class TStandInSource final : public TCounted<SampleSource> {
public:
    explicit TStandInSource(TStandInFile* Over) : TCounted("source"), FFile(Over) { FFile->Hold(); }
    void ADR_CALL getFormat(std::int32_t& ChannelCount, std::int32_t& SampleRate,
                            SampleFormat& Format) override {
        Note("getFormat");
        ChannelCount = 2;
        SampleRate = 44100;
        Format = SF_S16;
    }
    // Returns 0 frames and leaves the caller's buffer untouched.
    std::int32_t ADR_CALL read(std::int32_t FrameCount, void*) override {
        Note("read(" + std::to_string(FrameCount) + ")");
        return 0;
    }
    void ADR_CALL reset() override { Note("reset"); }
    bool ADR_CALL isSeekable() override {
        Note("isSeekable");
        return true;
    }
    std::int32_t ADR_CALL getLength() override {
        Note("getLength");
        return 0;
    }
    void ADR_CALL setPosition(std::int32_t Position) override {
        Note("setPosition(" + std::to_string(Position) + ")");
    }
    std::int32_t ADR_CALL getPosition() override {
        Note("getPosition");
        return 0;
    }
    bool ADR_CALL getRepeat() override {
        Note("getRepeat");
        return false;
    }
    void ADR_CALL setRepeat(AdrBool Repeat) override { Note("setRepeat(" + std::to_string(Repeat) + ")"); }

protected:
    // If the host has already given the file back, this is its last reference and the file goes
    // too.
    ~TStandInSource() override { FFile->Release(); }

private:
    TStandInFile* FFile;
};

class TStandInDevice final : public TCounted<AudioDevice> {
public:
    TStandInDevice() : TCounted("device") {}
    const char* ADR_CALL getName() override {
        Note("getName");
        return "standin";
    }
};

// A stream keeps its source and its device, as the real library's streams do, so a device given
// back while a stream still lives stays alive and shows up at the unload.
class TStandInStream final : public TCounted<OutputStream> {
public:
    // The new stream itself is still at 0 references: it keeps others alive, but the host must ref
    // it to keep it.
    TStandInStream(TStandInDevice* Device, TStandInSource* Source)
        : TCounted("stream"), FDevice(Device), FSource(Source) {
        FDevice->Hold();
        FSource->Hold();
    }
    // Copies the count to the stream's state after it has gone up, so a test can read References
    // by name.
    void Hold() override {
        TCounted::Hold();
        if (auto* S = State())
            S->References = FReferences;
    }
    void Release() override {
        // Written before the count goes down, because the base Release may delete this object. At
        // a count of 1 the state shows 0 and the deletion follows.
        if (auto* S = State())
            S->References = FReferences - 1;
        TCounted::Release();
    }
    void ADR_CALL play() override {
        Note("play");
        State()->Playing = true;
    }
    // Leaves Position alone; going back to the start takes reset or setPosition.
    void ADR_CALL stop() override {
        Note("stop");
        State()->Playing = false;
    }
    bool ADR_CALL isPlaying() override {
        Note("isPlaying");
        return State()->Playing;
    }
    void ADR_CALL reset() override {
        Note("reset");
        State()->Position = 0;
    }
    void ADR_CALL setRepeat(AdrBool Repeat) override {
        Note("setRepeat(" + std::to_string(Repeat) + ")");
        // Any nonzero value counts as true, while the recorded line keeps the number that was
        // passed.
        State()->Repeat = Repeat != 0;
    }
    bool ADR_CALL getRepeat() override {
        Note("getRepeat");
        return State()->Repeat;
    }
    void ADR_CALL setVolume(float Volume) override {
        Note("setVolume(" + standin::Text(Volume) + ")");
        State()->Volume = Volume;
    }
    float ADR_CALL getVolume() override {
        Note("getVolume");
        return State()->Volume;
    }
    void ADR_CALL setPan(float Pan) override {
        Note("setPan(" + standin::Text(Pan) + ")");
        State()->Pan = Pan;
    }
    float ADR_CALL getPan() override {
        Note("getPan");
        return State()->Pan;
    }
    void ADR_CALL setPitchShift(float Shift) override {
        Note("setPitchShift(" + standin::Text(Shift) + ")");
        State()->Pitch = Shift;
    }
    float ADR_CALL getPitchShift() override {
        Note("getPitchShift");
        return State()->Pitch;
    }
    bool ADR_CALL isSeekable() override {
        Note("isSeekable");
        return State()->Seekable;
    }
    std::int32_t ADR_CALL getLength() override {
        Note("getLength");
        return 0;
    }
    void ADR_CALL setPosition(std::int32_t Position) override {
        Note("setPosition(" + std::to_string(Position) + ")");
        State()->Position = Position;
    }
    std::int32_t ADR_CALL getPosition() override {
        Note("getPosition");
        return State()->Position;
    }

protected:
    // Releasing the source can set off a chain: the source goes, and its destructor releases the
    // file. The stream's own name is struck off last, in the base destructor.
    ~TStandInStream() override {
        FSource->Release();
        FDevice->Release();
    }

private:
    // Looked up by name at each use, since the state lives in the control library. After
    // standin::Reset the name is unknown and this returns nullptr, which Hold and Release allow
    // for so that the count still works.
    standin::TStreamState* State() { return standin::Stream(FName); }
    TStandInDevice* FDevice;
    TStandInSource* FSource;
};

// Records an entry point's call with its result.
template <class T> T* Result(const std::string& Call, T* Object) {
    // Needs the concrete class for Name, so callers pass their object before it is converted to
    // the interface type. Recording happens after creation, as the number in the name is only
    // given then.
    standin::Record(Call + " = " + (Object ? Object->Name() : std::string("null")));
    return Object;
}

// Returning std::nullptr_t lets one helper serve entry points with different pointer types.
std::nullptr_t NoObject(const std::string& Call) {
    standin::Record(Call + " = null");
    return nullptr;
}

// Runs when the loader maps the library. Loading it again while it is still mapped adds no second
// line.
[[gnu::constructor]] void Loaded() {
    standin::Record("load");
}
// Runs when the last hold on the library is given back, or at process exit. If the host never
// released a stream opened from a memory file, the line counts 4 objects: device, file, source and
// stream.
[[gnu::destructor]] void Unloaded() {
    standin::Record("unload, " + std::to_string(standin::LiveObjects()) + " objects alive");
}

} // namespace

extern "C" {

const char* ADR_CALL AdrGetVersion() {
    standin::Record("AdrGetVersion");
    return "stand-in 1.0";
}

const char* ADR_CALL AdrGetSupportedFileFormats() {
    standin::Record("AdrGetSupportedFileFormats");
    return "";
}

const char* ADR_CALL AdrGetSupportedAudioDevices() {
    standin::Record("AdrGetSupportedAudioDevices");
    return "standin:records every call";
}

std::int32_t ADR_CALL AdrGetSampleSize(SampleFormat Format) {
    standin::Record("AdrGetSampleSize(" + std::to_string(Format) + ")");
    // Bytes for one sample of one channel; a format other than these two gives 0.
    return Format == SF_U8 ? 1 : Format == SF_S16 ? 2 : 0;
}

AudioDevice* ADR_CALL AdrOpenDevice(const char* Name, const char* Parameters) {
    const std::string Call = "AdrOpenDevice(" + Quoted(Name) + ", " + Quoted(Parameters) + ")";
    // Empty strings are accepted, but a null pointer for either argument fails like a forced
    // failure.
    if (standin::Fails("AdrOpenDevice") || !Name || !Parameters)
        return NoObject(Call);
    return Result(Call, new TStandInDevice);
}

// Returns no object whatever FailEntryPoint was told, and so do the tone, noise, sample buffer and
// sound effect calls below. Objects come only from opening a device, creating a memory file,
// opening a source from a file and opening a sound.
SampleSource* ADR_CALL AdrOpenSampleSource(const char* FileName, FileFormat Format) {
    return NoObject("AdrOpenSampleSource(" + Quoted(FileName) + ", " + std::to_string(Format) + ")");
}

SampleSource* ADR_CALL AdrOpenSampleSourceFromFile(File* Of, FileFormat Format) {
    // The cast is unchecked, so the file must be one made by AdrCreateMemoryFile of this library.
    auto* Over = static_cast<TStandInFile*>(Of);
    const std::string Call = "AdrOpenSampleSourceFromFile(" + (Over ? Over->Name() : std::string("null")) +
                             ", " + std::to_string(Format) + ")";
    if (!Over)
        return NoObject(Call);
    // The file is held for the call; when no source comes of it, it goes on the way out.
    Over->Hold();
    // For a file nobody else holds, the count is 1 here. A source raises it to 2 and the release
    // below leaves 1; without a source the release brings it to 0 and deletes the file.
    TStandInSource* Source =
        standin::Fails("AdrOpenSampleSourceFromFile") ? nullptr : new TStandInSource(Over);
    Result(Call, Source);
    Over->Release();
    return Source;
}

SampleSource* ADR_CALL AdrCreateTone(double Frequency) {
    return NoObject("AdrCreateTone(" + std::to_string(Frequency) + ")");
}

SampleSource* ADR_CALL AdrCreateSquareWave(double Frequency) {
    return NoObject("AdrCreateSquareWave(" + std::to_string(Frequency) + ")");
}

SampleSource* ADR_CALL AdrCreateWhiteNoise() {
    return NoObject("AdrCreateWhiteNoise");
}

SampleSource* ADR_CALL AdrCreatePinkNoise() {
    return NoObject("AdrCreatePinkNoise");
}

// Both pointers must come from this library, as they are cast without a check. A null one is
// recorded and gives no stream.
OutputStream* ADR_CALL AdrOpenSound(AudioDevice* Device, SampleSource* Source, AdrBool Streaming) {
    auto* On = static_cast<TStandInDevice*>(Device);
    auto* From = static_cast<TStandInSource*>(Source);
    const std::string Call = "AdrOpenSound(" + (On ? On->Name() : std::string("null")) + ", " +
                             (From ? From->Name() : std::string("null")) + ", " + Hex(Streaming) + ")";
    if (!On || !From)
        return NoObject(Call);
    // A source fresh from its entry point has 0 references, so this hold decides its fate: when
    // the stream fails, the release below deletes it, and its file too if nobody else holds that.
    // The device gets no such hold, so a failure leaves it as it was.
    From->Hold();
    TStandInStream* Stream = standin::Fails("AdrOpenSound") ? nullptr : new TStandInStream(On, From);
    Result(Call, Stream);
    From->Release();
    return Stream;
}

SampleBuffer* ADR_CALL AdrCreateSampleBuffer(const void*, std::int32_t FrameCount, std::int32_t ChannelCount,
                                             std::int32_t SampleRate, SampleFormat Format) {
    return NoObject("AdrCreateSampleBuffer(" + std::to_string(FrameCount) + ", " +
                    std::to_string(ChannelCount) + ", " + std::to_string(SampleRate) + ", " +
                    std::to_string(Format) + ")");
}

SampleBuffer* ADR_CALL AdrCreateSampleBufferFromSource(SampleSource*) {
    return NoObject("AdrCreateSampleBufferFromSource");
}

SoundEffect* ADR_CALL AdrOpenSoundEffect(AudioDevice*, SampleSource*, SoundEffectType Type) {
    return NoObject("AdrOpenSoundEffect(" + std::to_string(Type) + ")");
}

// Size 0 makes an empty file, while a negative size fails. The buffer's address is part of the
// recorded line, so a test cannot compare that line with a fixed text.
File* ADR_CALL AdrCreateMemoryFile(const void* Buffer, std::int32_t Size) {
    const std::string Call =
        "AdrCreateMemoryFile(" + standin::Text(Buffer) + ", " + std::to_string(Size) + ")";
    if (standin::Fails("AdrCreateMemoryFile") || Size < 0)
        return NoObject(Call);
    return Result(Call, new TStandInFile(Buffer, Size));
}

} // extern "C"

// The stand-in exports every name of the list, each with the type the binding expects.
#define STANDIN_CHECK_EXPORT(Name, Type) static_assert(std::is_same_v<decltype(&Name), Type>, #Name);
// Expands to one compile-time check for each entry, so a signature that differs from the list
// stops the build instead of being called through a pointer of another type.
ADR_ENTRY_POINTS(STANDIN_CHECK_EXPORT)
#undef STANDIN_CHECK_EXPORT
