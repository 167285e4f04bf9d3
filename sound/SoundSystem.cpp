#include <soundsystem/sound/SoundSystem.h>

#include <soundsystem/archive/RecordLoad.h>
#include <soundsystem/audio/Audiere.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>

namespace {

// The library takes single-precision floats; the division is done in double first, so that the
// float handed over is the one nearest to the exact quotient.
float ToLibrary(std::int32_t Value, double Scale) {
    return static_cast<float>(static_cast<double>(Value) / Scale);
}

// Rounded to the nearest, ties to even, so that a value read back is the integer last set even
// where the float is a hair below it (0.29f * 100 is 28.99999...). A value no int can hold (from a
// misbehaving library) is clamped instead of being converted blindly.
std::int32_t FromLibrary(float Value, double Scale) {
    const double Product = std::nearbyint(static_cast<double>(Value) * Scale);
    if (std::isnan(Product))
        return 0;
    constexpr double Low = std::numeric_limits<std::int32_t>::min(),
                     High = std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(std::clamp(Product, Low, High));
}

// "All bits set": the library's true for its streaming flag.
constexpr audiere::AdrBool StreamingTrue = static_cast<audiere::AdrBool>(0xFFFFFFFFu);

} // namespace

TSoundData::TSoundData(audiere::AudioDevice* Device, std::shared_ptr<TMemoryStream> Memory,
                       std::int32_t Number, std::string Name, std::uint8_t FileType)
    : FMemory(std::move(Memory)), FName(std::move(Name)), FNumber(Number), FFileType(FileType),
      FDevice(Device) {}

TSoundData::~TSoundData() {
    // The component gives every stream back before the library goes; an item freed while the
    // library is still there (a Clear) must not leave a voice playing from its freed bytes.
    StopFade();
    ReleaseStream();
}

void TSoundData::Play(bool Looped) {
    if (!FMemory || !FDevice || IsPlaying())
        return;
    // The library takes the size as a 32-bit count; larger contents are not played rather than cut.
    const std::int64_t Size = FMemory->Size();
    if (Size > std::numeric_limits<std::int32_t>::max())
        return;
    FAudioFile = audiere::AdrCreateMemoryFile(FMemory->Memory(), static_cast<std::int32_t>(Size));
    if (!FAudioFile)
        return;
    FSoundSource = audiere::AdrOpenSampleSourceFromFile(FAudioFile, audiere::FF_AUTODETECT);
    if (!FSoundSource)
        return;
    // A stream still held here ended by itself; the new one replaces it.
    if (FSoundStream)
        FSoundStream->unref();
    FSoundStream = audiere::AdrOpenSound(FDevice, FSoundSource, StreamingTrue);
    if (!FSoundStream)
        return;
    FSoundStream->ref();
    FSoundStream->setRepeat(Looped ? 1 : 0);
    FSoundStream->play();
}

bool TSoundData::IsPlaying() {
    return FSoundStream && FSoundStream->isPlaying();
}

void TSoundData::Stop() {
    if (!FSoundStream || !IsPlaying())
        return;
    FSoundStream->stop();
    FSoundStream->unref();
    FSoundStream = nullptr;
}

void TSoundData::ReleaseStream() {
    if (!FSoundStream)
        return;
    if (FSoundStream->isPlaying())
        FSoundStream->stop();
    FSoundStream->unref();
    FSoundStream = nullptr;
}

void TSoundData::Reset() {
    if (FSoundStream)
        FSoundStream->reset();
}

void TSoundData::SetLooped(bool Looped) {
    if (FSoundStream)
        FSoundStream->setRepeat(Looped ? 1 : 0);
}

void TSoundData::SetVolume(std::int32_t Volume) {
    if (FSoundStream)
        FSoundStream->setVolume(ToLibrary(std::clamp(Volume, 0, 100), 100.0));
}

std::int32_t TSoundData::GetVolume() {
    return FSoundStream ? FromLibrary(FSoundStream->getVolume(), 100.0) : -1;
}

void TSoundData::SetPan(std::int32_t Pan) {
    if (FSoundStream)
        FSoundStream->setPan(ToLibrary(std::clamp(Pan, -100, 100), 100.0));
}

std::int32_t TSoundData::GetPan() {
    return FSoundStream ? FromLibrary(FSoundStream->getPan(), 100.0) : -1;
}

void TSoundData::SetPitch(std::int32_t Pitch) {
    if (FSoundStream)
        FSoundStream->setPitchShift(ToLibrary(std::clamp(Pitch, 5, 20), 10.0));
}

std::int32_t TSoundData::GetPitch() {
    return FSoundStream ? FromLibrary(FSoundStream->getPitchShift(), 10.0) : -1;
}

std::int32_t TSoundData::GetPosition() {
    if (!FSoundStream || !FSoundStream->isPlaying() || !FSoundStream->isSeekable())
        return -1;
    return FSoundStream->getPosition();
}

void TSoundData::StartFade(std::uint32_t Interval, bool FadeIn, TFadeFinalizeEvent Handler) {
    StopFade();
    FFadingIn = FadeIn;
    FOnFinalize = std::move(Handler);
    FTimer = std::make_unique<TTimer>();
    FTimer->SetInterval(Interval);
    FTimer->SetOnTimer([this] { FadeTimer(); });
    FTimer->SetEnabled(true);
}

void TSoundData::StopFade() {
    if (!FTimer)
        return;
    FTimer->SetEnabled(false);
    FTimer->SetOnTimer(nullptr);
    FTimer.reset();
}

void TSoundData::FadeTimer() {
    // Read anew on every tick, so a volume changed by other means is continued from; -1 without a
    // stream, which keeps a fade-in waiting for the sound to play and ends a fade-out.
    const std::int64_t Volume = GetVolume();
    if (FFadingIn) {
        if (Volume + 1 <= FTargetVolume) {
            SetVolume(static_cast<std::int32_t>(Volume + 1));
            return;
        }
        StopFade();
    } else {
        if (Volume - 1 > 0) {
            SetVolume(static_cast<std::int32_t>(Volume - 1));
            return;
        }
        StopFade();
        Stop();
    }
    // The timer is gone by now. The handler runs from a copy: it may start another fade on this
    // item, which replaces OnFinalize, or even free the item.
    if (FOnFinalize) {
        const TFadeFinalizeEvent Handler = FOnFinalize;
        Handler(this, FNumber, FName);
    }
}

TSoundSystem::TSoundSystem(TErrorEvent OnErrorHandler) : OnError(std::move(OnErrorHandler)) {
    // A handler that throws leaves no half-made component holding the library.
    try {
        if (!audiere::LoadAudioLibrary()) {
            DoError("Error initializing sound. Audiere.dll was not loaded !");
            return;
        }
        FDevice = audiere::AdrOpenDevice("", "");
        if (FDevice)
            FDevice->ref();
        else
            DoError("Error initializing sound. Device Open failed !");
    } catch (...) {
        audiere::UnloadAudioLibrary();
        throw;
    }
}

TSoundSystem::~TSoundSystem() {
    // Every voice and every fade ends while the library is still there: after the unload no
    // engine thread may run and no fade timer may tick into a freed item.
    for (auto& Item : FSounds)
        if (Item) {
            Item->StopFade();
            Item->ReleaseStream();
        }
    if (FDevice) {
        FDevice->unref();
        FDevice = nullptr;
    }
    audiere::UnloadAudioLibrary();
    Clear();
}

std::string TSoundSystem::GetVersion() {
    if (!audiere::AudioLibraryComplete())
        return std::string();
    const char* Version = audiere::AdrGetVersion();
    return Version ? std::string(Version) : std::string();
}

void TSoundSystem::DoError(const std::string& Message) {
    if (OnError)
        OnError(this, Message);
}

void TSoundSystem::Clear() {
    FUsableNames.clear();
    // Moved out first, so that an item's destructor never sees a half-cleared list.
    std::vector<std::unique_ptr<TSoundData>> Items;
    Items.swap(FSounds);
    for (auto& Item : Items)
        Item.reset();
}

void TSoundSystem::StopAll() {
    const std::int32_t Last = Count() - 1;
    for (std::int32_t Index = 0; Index <= Last; ++Index)
        Stop(Index);
}

bool TSoundSystem::LoadFromArchive(TMVDb& Archive) {
    if (!Archive.EnsureOpen())
        return false;
    // The records this load will read, each once, under one inflation budget.
    TRecordLoad Load(Archive, [this](std::size_t, const std::string& Key) { return GetFileType(Key) != 0 && !IsLoaded(Key); });
    bool Result = false;
    const std::int32_t Records = Archive.RecordCount();
    for (std::int32_t i = 0; i < Records; ++i) {
        const std::string Key = Archive.RecordKey(i);
        if (GetFileType(Key) != 0)
            Result = LoadSound(Key, [&Load](const std::string& Name, std::shared_ptr<TMemoryStream>& Memory) {
                return Load.Read(Name, Memory);
            });
    }
    return Result;
}

bool TSoundSystem::LoadSound(std::string Name, TMVDb& Archive) {
    return LoadSound(std::move(Name), [&Archive](const std::string& Key, std::shared_ptr<TMemoryStream>& Memory) {
        return Archive.ReadStream(Key, *Memory);
    });
}

bool TSoundSystem::LoadSound(std::string Name, const TRecordRead& Read) {
    if (IsLoaded(Name))
        return true;
    std::unique_ptr<TMemoryStream> Stream(new (std::nothrow) TMemoryStream);
    if (!Stream) {
        DoError("Internal error. Memorystream not assigned !");
        return false;
    }
    bool Result = false;
    try {
        std::shared_ptr<TMemoryStream> Memory(std::move(Stream));
        if (!Read(Name, Memory))
            return false;
        AddSound(Name, std::move(Memory), Result);
    } catch (...) {
        DoError("Error while loading " + Name + " !");
    }
    return Result;
}

void TSoundSystem::AddSound(std::string& Name, std::shared_ptr<TMemoryStream> Memory, bool& Result) {
    FSounds.emplace_back();
    auto Item = std::make_unique<TSoundData>(FDevice, std::move(Memory), Count(), Name, GetFileType(Name));
    FUsableNames.insert(Item->Name());
    FSounds.back() = std::move(Item);
    Result = true;
    if (OnLoad)
        OnLoad(this, Count() - 1, Name);
}

bool TSoundSystem::IsLoaded(const std::string& Name) const {
    return FUsableNames.count(Name) != 0;
}

std::uint8_t TSoundSystem::GetFileType(const std::string& Name) {
    // The extension runs from the last dot to the end, unless a "\" or ":" follows that dot.
    const std::size_t Dot = Name.find_last_of(".\\:");
    if (Dot == std::string::npos || Name[Dot] != '.')
        return 0;
    std::string Extension = Name.substr(Dot);
    for (char& C : Extension)
        if (C >= 'a' && C <= 'z')
            C = static_cast<char>(C - 'a' + 'A');
    struct TEntry {
        const char* Extension;
        std::uint8_t Code;
    };
    static constexpr TEntry Types[] = {
        {".MOD", 1}, {".XM", 1},  {".S3M", 1},  {".IT", 1},   {".MP2", 2}, {".MP3", 2},
        {".OGG", 3}, {".WAV", 4}, {".AIFF", 5}, {".FLAC", 6}, {".SPX", 7},
    };
    for (const TEntry& Type : Types)
        if (Extension == Type.Extension)
            return Type.Code;
    return 0;
}

TSoundData* TSoundSystem::Usable(std::int32_t Index) const {
    if (Index < 0 || Index >= Count())
        return nullptr;
    TSoundData* Item = FSounds[static_cast<std::size_t>(Index)].get();
    return Item && Item->Memory() ? Item : nullptr;
}

void TSoundSystem::Play(std::int32_t Index, bool Looped) {
    if (Index >= 0 && Index < Count()) {
        TSoundData* Item = FSounds[static_cast<std::size_t>(Index)].get();
        if (Item && Item->Memory()) {
            Item->Play(Looped);
            return;
        }
        // An item without sound data has a name to report; an empty entry has none and is
        // reported as the index it is.
        if (Item) {
            DoError("Unable to play sound " + Item->Name());
            return;
        }
    }
    DoError("Unable to play sound no.:  " + std::to_string(Index));
}

void TSoundSystem::Stop(std::int32_t Index) {
    if (TSoundData* Item = Usable(Index))
        Item->Stop();
}

std::int32_t TSoundSystem::GetPosition(std::int32_t Index) {
    TSoundData* Item = Usable(Index);
    return Item ? Item->GetPosition() : 0;
}

void TSoundSystem::FadeIn(std::int32_t Index, std::int32_t Interval) {
    TSoundData* Item = Usable(Index);
    if (!Item)
        return;
    Item->SetVolume(0);
    Item->StartFade(static_cast<std::uint32_t>(std::max(Interval, 0)), true, OnFadeInFinalize);
    if (OnFadeInInitialize)
        OnFadeInInitialize(this, Index, Item->Name());
}

void TSoundSystem::FadeOut(std::int32_t Index, std::int32_t Interval) {
    TSoundData* Item = Usable(Index);
    if (!Item)
        return;
    Item->StartFade(static_cast<std::uint32_t>(std::max(Interval, 0)), false, OnFadeOutFinalize);
    if (OnFadeOutInitialize)
        OnFadeOutInitialize(this, Index, Item->Name());
}

void TSoundSystem::SetVolume(std::int32_t Index, std::int32_t Volume) {
    if (TSoundData* Item = Usable(Index))
        Item->SetVolume(Volume);
}

std::int32_t TSoundSystem::GetVolume(std::int32_t Index) {
    TSoundData* Item = Usable(Index);
    return Item ? Item->GetVolume() : 0;
}

void TSoundSystem::SetPan(std::int32_t Index, std::int32_t Pan) {
    if (TSoundData* Item = Usable(Index))
        Item->SetPan(Pan);
}

std::int32_t TSoundSystem::GetPan(std::int32_t Index) {
    TSoundData* Item = Usable(Index);
    return Item ? Item->GetPan() : 0;
}

void TSoundSystem::SetPitch(std::int32_t Index, std::int32_t Pitch) {
    if (TSoundData* Item = Usable(Index))
        Item->SetPitch(Pitch);
}

std::int32_t TSoundSystem::GetPitch(std::int32_t Index) {
    TSoundData* Item = Usable(Index);
    return Item ? Item->GetPitch() : 0;
}

void TSoundSystem::SetLooped(std::int32_t Index, bool Looped) {
    if (TSoundData* Item = Usable(Index))
        Item->SetLooped(Looped);
}

void TSoundSystem::Reset(std::int32_t Index) {
    if (TSoundData* Item = Usable(Index))
        Item->Reset();
}
