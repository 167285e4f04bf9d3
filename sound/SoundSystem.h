#pragma once
// The sound component: the audio device, the list of sounds loaded from an archive, and per-sound
// playback, volume, pan, pitch and fades.
//
// TSoundSystem loads the audio library and opens its default device when it is created, and gives
// both back when it is destroyed. Sounds are addressed by their 0-based index in load order, which
// never changes while the sound is loaded; an index outside 0 to Count() - 1 is ignored (getters
// give 0). Failures are reported as text through OnError, never thrown. Events are raised only when
// a handler is assigned, synchronously, inside the operation that raises them; handlers may call
// back into the component.
//
// Units: volume in percent 0 to 100, pan in percent -100 to 100, pitch in tenths 5 to 20. Setters
// clamp; getters round to the nearest integer (ties to even) and give -1 while the sound has no
// output stream. Fades step the volume by one percent per tick of a timer of the sound's own, on
// the timer host installed for the process (Timer.h).
//
// Everything runs on one thread: the one that creates the component and drives the timer host.

#include <soundsystem/SoundSystemVersion.h>

#include <soundsystem/audio/AudiereApi.h>
#include <soundsystem/archive/MorvaneDb.h>
#include <soundsystem/platform/Stream.h>
#include <soundsystem/platform/Timer.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

// The root of everything that can be an event's Sender.
class TObject {
public:
    virtual ~TObject() = default;
};

using TErrorEvent = std::function<void(TObject* Sender, std::string ErrorText)>;
// The handler may assign Name; the sound keeps the name it was loaded under.
using TMVDbLoadEvent = std::function<void(TObject* Sender, std::int32_t Index, std::string& Name)>;
using TFadeInitializeEvent = std::function<void(TObject* Sender, std::int32_t Index, std::string Name)>;
using TFadeFinalizeEvent = std::function<void(TObject* Sender, std::int32_t Index, std::string Name)>;

// One loaded sound: its encoded bytes in memory, its name, the audio library's objects of its last
// playback, and the timer of its fade while one runs. The sound system creates and frees it.
class TSoundData : public TObject {
public:
    // The item keeps Device without a reference of its own; Memory becomes the item's, or is shared
    // with the other items of the same record (it is never written once loaded).
    TSoundData(audiere::AudioDevice* Device, std::shared_ptr<TMemoryStream> Memory, std::int32_t Number,
               std::string Name, std::uint8_t FileType);
    // Stops the fade and gives back the output stream, if they are still there.
    ~TSoundData() override;
    TSoundData(const TSoundData&) = delete;
    TSoundData& operator=(const TSoundData&) = delete;

    // Plays the bytes from the start on a new output stream, unless the sound is playing already
    // or there is no device. A failure leaves the sound silent and reports nothing.
    void Play(bool Looped);
    bool IsPlaying();
    // Stops a playing sound and gives back its stream; a sound that ended by itself keeps its
    // stream, whose values stay readable.
    void Stop();
    void Reset();
    void SetLooped(bool Looped);
    void SetVolume(std::int32_t Volume);
    std::int32_t GetVolume();
    void SetPan(std::int32_t Pan);
    std::int32_t GetPan();
    void SetPitch(std::int32_t Pitch);
    std::int32_t GetPitch();
    // The playing stream's position in sample frames; -1 unless it plays and can seek.
    std::int32_t GetPosition();

    // Starts a fade (ending the one that runs, without its finalize event) that moves the volume
    // one percent per Interval ms, up to TargetVolume or down until the sound stops. Handler is
    // raised with (this item, Number, Name) when the fade ends by itself.
    void StartFade(std::uint32_t Interval, bool FadeIn, TFadeFinalizeEvent Handler);
    // Ends the fade, raising nothing.
    void StopFade();
    // One fade step: the tick handler of the fade timer.
    void FadeTimer();
    // Stops the stream if it plays and gives it back, ended or not.
    void ReleaseStream();

    const TTimer* Timer() const { return FTimer.get(); }
    TMemoryStream* Memory() const { return FMemory.get(); }
    const std::shared_ptr<TMemoryStream>& SharedMemory() const { return FMemory; }
    const std::string& Name() const { return FName; }
    std::int32_t Number() const { return FNumber; }
    std::uint8_t FileType() const { return FFileType; }
    bool FadingIn() const { return FFadingIn; }
    const TFadeFinalizeEvent& OnFinalize() const { return FOnFinalize; }
    std::int32_t TargetVolume() const { return FTargetVolume; }
    audiere::File* AudioFile() const { return FAudioFile; }
    audiere::SampleSource* SoundSource() const { return FSoundSource; }
    audiere::OutputStream* SoundStream() const { return FSoundStream; }
    audiere::AudioDevice* Device() const { return FDevice; }

private:
    std::unique_ptr<TTimer> FTimer;
    std::shared_ptr<TMemoryStream> FMemory;
    std::string FName;
    std::int32_t FNumber;
    std::uint8_t FFileType;
    bool FFadingIn = false;
    TFadeFinalizeEvent FOnFinalize;
    std::int32_t FTargetVolume = 100;
    audiere::File* FAudioFile = nullptr;           // kept, never called, no reference
    audiere::SampleSource* FSoundSource = nullptr; // kept, never called, no reference
    audiere::OutputStream* FSoundStream = nullptr; // one reference while held
    audiere::AudioDevice* FDevice;
};

class TSoundSystem : public TObject {
public:
    // Loads the audio library and opens the default device. Its two failures are reported through
    // OnError, which only the handler given here can receive, as it happens during construction.
    explicit TSoundSystem(TErrorEvent OnErrorHandler = nullptr);
    // Ends every fade, stops every sound and gives back its stream, gives back the device, unloads
    // the library, then frees the sounds.
    ~TSoundSystem() override;
    TSoundSystem(const TSoundSystem&) = delete;
    TSoundSystem& operator=(const TSoundSystem&) = delete;

    TMVDbLoadEvent OnLoad;
    TErrorEvent OnError;
    TFadeInitializeEvent OnFadeInInitialize;
    TFadeFinalizeEvent OnFadeInFinalize;
    TFadeInitializeEvent OnFadeOutInitialize;
    TFadeFinalizeEvent OnFadeOutFinalize;

    std::int32_t Count() const { return static_cast<std::int32_t>(FSounds.size()); }
    // Entry i is sound index i; an entry is empty when its item could not be made.
    const std::vector<std::unique_ptr<TSoundData>>& Sounds() const { return FSounds; }
    audiere::AudioDevice* Device() const { return FDevice; }

    // The library's version text; empty while the library is not loaded and complete.
    std::string GetVersion();
    void DoError(const std::string& Message);
    // Frees every sound and empties the list.
    void Clear();
    void StopAll();

    // Loads every record whose key names a playable format and that is not loaded yet. The result
    // is that of the last record tried; false when the archive cannot be opened or has none.
    // The whole load runs under one inflation budget (TInflateBudget), so records that share or
    // overlap their payloads cannot make it inflate more than the archive's size allows: the
    // records past the bound fail as damaged ones do. Keys whose entries point at one record
    // (the same offset) are read once and share one copy of the bytes, or its failure (TRecordLoad).
    bool LoadFromArchive(TMVDb& Archive);
    // Loads the record of this key, unless a sound of this name is loaded already (then true).
    bool LoadSound(std::string Name, TMVDb& Archive);
    // Whether a usable sound of exactly this name (letter case matters) is loaded.
    bool IsLoaded(const std::string& Name) const;
    // The code of the name's extension: 1 tracker module, 2 MPEG audio, 3 Ogg Vorbis, 4 WAVE,
    // 5 AIFF, 6 FLAC, 7 Speex; 0 not playable.
    static std::uint8_t GetFileType(const std::string& Name);

    // Reports an index that is not a loaded sound.
    void Play(std::int32_t Index, bool Looped);
    void Stop(std::int32_t Index);
    std::int32_t GetPosition(std::int32_t Index);
    // Fades start whether the sound plays or not; Interval is the step in milliseconds (a negative
    // one counts as 0, which never steps).
    void FadeIn(std::int32_t Index, std::int32_t Interval);
    void FadeOut(std::int32_t Index, std::int32_t Interval);
    void SetVolume(std::int32_t Index, std::int32_t Volume);
    std::int32_t GetVolume(std::int32_t Index);
    void SetPan(std::int32_t Index, std::int32_t Pan);
    std::int32_t GetPan(std::int32_t Index);
    void SetPitch(std::int32_t Index, std::int32_t Pitch);
    std::int32_t GetPitch(std::int32_t Index);
    void SetLooped(std::int32_t Index, bool Looped);
    void Reset(std::int32_t Index);

private:
    // LoadSound over a read of the record of a key into a new memory stream, which the read may
    // replace with one holding the bytes.
    using TRecordRead = std::function<bool(const std::string& Key, std::shared_ptr<TMemoryStream>& Memory)>;
    bool LoadSound(std::string Name, const TRecordRead& Read);
    // LoadSound's steps from appending the entry on, for bytes already read. Result turns true once
    // the item is stored, before the load handler runs (which may raise).
    void AddSound(std::string& Name, std::shared_ptr<TMemoryStream> Memory, bool& Result);
    // The item of a usable sound at Index, or nullptr.
    TSoundData* Usable(std::int32_t Index) const;

    std::vector<std::unique_ptr<TSoundData>> FSounds;
    audiere::AudioDevice* FDevice = nullptr;
    // Names of the usable sounds, viewing the items' own names, so IsLoaded does not scan the list.
    std::unordered_set<std::string_view> FUsableNames;
};
