#include <soundsystem/audio/Audiere.h>
#include "StandIn.h"

#include <gtest/gtest.h>

#include <soundsystem/platform/DynamicLibrary.h>

#include <array>
#include <string>
#include <utility>

namespace {

const std::string StandInDir = STANDIN_DIR;
const std::string LibraryName = audiere::AudioLibraryName;
const std::string Complete = StandInDir + "/" + LibraryName;

std::string Lacking(const std::string& Name) {
    return StandInDir + "/no-" + Name + "/" + LibraryName;
}

// The name an entry point is exported under: on 32-bit Windows with its stdcall decoration.
std::string Exported(const std::string& Name) {
#if defined(_WIN32) && defined(__i386__)
    static const std::array<std::pair<const char*, int>, 16> Bytes = {{
        {"AdrGetVersion", 0}, {"AdrGetSupportedFileFormats", 0}, {"AdrGetSupportedAudioDevices", 0},
        {"AdrGetSampleSize", 4}, {"AdrOpenDevice", 8}, {"AdrOpenSampleSource", 8},
        {"AdrOpenSampleSourceFromFile", 8}, {"AdrCreateTone", 8}, {"AdrCreateSquareWave", 8},
        {"AdrCreateWhiteNoise", 0}, {"AdrCreatePinkNoise", 0}, {"AdrOpenSound", 12},
        {"AdrCreateSampleBuffer", 20}, {"AdrCreateSampleBufferFromSource", 4}, {"AdrOpenSoundEffect", 12},
        {"AdrCreateMemoryFile", 8}}};
    for (const auto& [Plain, Count] : Bytes)
        if (Name == Plain)
            return "_" + Name + "@" + std::to_string(Count);
#endif
    return Name;
}

// The sixteen slots in the order they are resolved, with their exported names.
struct TSlot {
    const char* Name;
    void* (*Value)();
    void (*Clear)();
};
#define SLOT(N)                                                                                              \
    {                                                                                                        \
#N, [] { return reinterpret_cast<void*>(audiere::N); }, [] { audiere::N = nullptr; }                 \
    }
#define ENTRY_SLOT(N, Type) SLOT(N),
const std::array<TSlot, 16> Slots = {{ADR_ENTRY_POINTS(ENTRY_SLOT)}};
#undef ENTRY_SLOT
static_assert(audiere::AdrEntryPointCount == 16);
#undef SLOT

std::array<void*, 16> SlotValues() {
    std::array<void*, 16> Values{};
    for (std::size_t i = 0; i < Slots.size(); ++i)
        Values[i] = Slots[i].Value();
    return Values;
}

// Whether the library file is mapped into the process, asked without taking a hold on it.
bool Mapped(const std::string& Path) {
    void* Probe = platform::HoldLoadedLibrary(Path);
    if (!Probe)
        return false;
    platform::CloseLibrary(Probe);
    return true;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        standin::Reset();
        ASSERT_EQ(audiere::AudioLibraryHandle, nullptr);
    }
    void TearDown() override {
        audiere::UnloadAudioLibrary();
        standin::Reset();
    }
};

TEST_F(Binding, LibraryThatCannotBeFoundLeavesHandleAndSlotsAsTheyWere) {
    const auto Before = SlotValues();
    EXPECT_FALSE(audiere::LoadAudioLibraryFrom(StandInDir + "/nowhere/" + LibraryName));
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
    EXPECT_EQ(SlotValues(), Before);
    EXPECT_FALSE(audiere::AudioLibraryComplete());
    audiere::UnloadAudioLibrary();
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
}

TEST_F(Binding, BareNameIsFoundByTheUsualSearchAndEveryNameResolves) {
    // The stand-in's folder is on this test's search path, as a program's own folder is on its.
    ASSERT_TRUE(audiere::LoadAudioLibrary()) << audiere::AudioLibraryFailure();
    ASSERT_NE(audiere::AudioLibraryHandle, nullptr);
    EXPECT_TRUE(audiere::AudioLibraryComplete());
    EXPECT_TRUE(Mapped(Complete));
    for (const TSlot& Slot : Slots)
        EXPECT_EQ(Slot.Value(), platform::LibrarySymbol(audiere::AudioLibraryHandle, Exported(Slot.Name).c_str()))
            << Slot.Name;
    EXPECT_STREQ(audiere::AdrGetVersion(), "stand-in 1.0");

    audiere::UnloadAudioLibrary();
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
    EXPECT_FALSE(audiere::AudioLibraryComplete());
    EXPECT_FALSE(Mapped(Complete));
    EXPECT_EQ(standin::Calls(),
              (std::vector<std::string>{"load", "AdrGetVersion", "unload, 0 objects alive"}));
}

TEST_F(Binding, AnyMissingNameMakesTheLoadFalseAndLeavesTheLibraryLoaded) {
    for (std::size_t Missing = 0; Missing < Slots.size(); ++Missing) {
        const std::string Path = Lacking(Slots[Missing].Name);
        SCOPED_TRACE(Slots[Missing].Name);
        for (const TSlot& Slot : Slots)
            Slot.Clear();
        EXPECT_FALSE(audiere::LoadAudioLibraryFrom(Path));
        EXPECT_NE(audiere::AudioLibraryHandle, nullptr);
        EXPECT_FALSE(audiere::AudioLibraryComplete());
        EXPECT_TRUE(Mapped(Path));
        // Every name was looked up, also those after the missing one.
        for (std::size_t i = 0; i < Slots.size(); ++i)
            EXPECT_EQ(Slots[i].Value() == nullptr, i == Missing) << Slots[i].Name;

        audiere::UnloadAudioLibrary();
        EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
        EXPECT_FALSE(Mapped(Path));
        audiere::UnloadAudioLibrary(); // a second unload in a row does nothing
        EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
    }
}

TEST_F(Binding, TwoLoadsThenTwoUnloadsFreeTheLibraryOnce) {
    ASSERT_TRUE(audiere::LoadAudioLibraryFrom(Complete));
    void* First = audiere::AudioLibraryHandle;
    const auto Resolved = SlotValues();
    ASSERT_TRUE(audiere::LoadAudioLibraryFrom(Complete));
    EXPECT_EQ(audiere::AudioLibraryHandle, First);
    EXPECT_EQ(SlotValues(), Resolved);

    audiere::UnloadAudioLibrary();
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
    EXPECT_EQ(SlotValues(), Resolved); // the slots keep their values
    audiere::UnloadAudioLibrary();
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);

    // Exactly one hold is left: giving it back here unmaps the library.
    ASSERT_TRUE(Mapped(Complete));
    platform::CloseLibrary(First);
    EXPECT_FALSE(Mapped(Complete));
}

// What a user is told about a load that was not complete: where the loader looked or what it
// found, and why it is not usable.
TEST_F(Binding, FailureSaysWhereAndWhy) {
    const std::string Nowhere = StandInDir + "/nowhere/" + LibraryName;
    EXPECT_FALSE(audiere::LoadAudioLibraryFrom(Nowhere));
    EXPECT_NE(audiere::AudioLibraryFailure().find(Nowhere), std::string::npos)
        << audiere::AudioLibraryFailure();
#if defined(_WIN32)
    const char* Reason = "not found"; // "The specified module could not be found", "Module not found"
#else
    const char* Reason = "No such file";
#endif
    EXPECT_NE(audiere::AudioLibraryFailure().find(Reason), std::string::npos) << audiere::AudioLibraryFailure();

    const std::string Path = Lacking("AdrOpenSound");
    EXPECT_FALSE(audiere::LoadAudioLibraryFrom(Path));
#if defined(_WIN32)
    // The loader names the file it took in the system's own form ("Z:\...\audiere.dll" under Wine).
    const std::string& Failure = audiere::AudioLibraryFailure();
    EXPECT_TRUE(Failure.ends_with("no-AdrOpenSound\\audiere.dll: no entry point " + Exported("AdrOpenSound")))
        << Failure;
#else
    EXPECT_EQ(audiere::AudioLibraryFailure(), Path + ": no entry point " + Exported("AdrOpenSound"));
#endif
    audiere::UnloadAudioLibrary();

    ASSERT_TRUE(audiere::LoadAudioLibraryFrom(Complete));
    EXPECT_EQ(audiere::AudioLibraryFailure(), "");
}

} // namespace
