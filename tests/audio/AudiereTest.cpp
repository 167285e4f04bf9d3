#include "audio/Audiere.h"
#include "StandIn.h"

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <array>
#include <string>

namespace {

const std::string StandInDir = STANDIN_DIR;
const std::string Complete = StandInDir + "/libaudiere.so";

std::string Lacking(const std::string& Name) {
    return StandInDir + "/no-" + Name + "/libaudiere.so";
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
    void* Probe = dlopen(Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!Probe)
        return false;
    dlclose(Probe);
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
    EXPECT_FALSE(audiere::LoadAudioLibraryFrom(StandInDir + "/nowhere/libaudiere.so"));
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
    EXPECT_EQ(SlotValues(), Before);
    EXPECT_FALSE(audiere::AudioLibraryComplete());
    audiere::UnloadAudioLibrary();
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
}

TEST_F(Binding, BareNameIsFoundByTheUsualSearchAndEveryNameResolves) {
    // The stand-in's folder is on this test's search path, as a program's own folder is on its.
    ASSERT_TRUE(audiere::LoadAudioLibrary()) << dlerror();
    ASSERT_NE(audiere::AudioLibraryHandle, nullptr);
    EXPECT_TRUE(audiere::AudioLibraryComplete());
    EXPECT_TRUE(Mapped(Complete));
    for (const TSlot& Slot : Slots)
        EXPECT_EQ(Slot.Value(), dlsym(audiere::AudioLibraryHandle, Slot.Name)) << Slot.Name;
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
    dlclose(First);
    EXPECT_FALSE(Mapped(Complete));
}

// What a user is told about a load that was not complete: where the loader looked or what it
// found, and why it is not usable.
TEST_F(Binding, FailureSaysWhereAndWhy) {
    const std::string Nowhere = StandInDir + "/nowhere/libaudiere.so";
    EXPECT_FALSE(audiere::LoadAudioLibraryFrom(Nowhere));
    EXPECT_NE(audiere::AudioLibraryFailure().find(Nowhere), std::string::npos)
        << audiere::AudioLibraryFailure();
    EXPECT_NE(audiere::AudioLibraryFailure().find("No such file"), std::string::npos)
        << audiere::AudioLibraryFailure();

    const std::string Path = Lacking("AdrOpenSound");
    EXPECT_FALSE(audiere::LoadAudioLibraryFrom(Path));
    EXPECT_EQ(audiere::AudioLibraryFailure(), Path + ": no entry point AdrOpenSound");
    audiere::UnloadAudioLibrary();

    ASSERT_TRUE(audiere::LoadAudioLibraryFrom(Complete));
    EXPECT_EQ(audiere::AudioLibraryFailure(), "");
}

} // namespace
