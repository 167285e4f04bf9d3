// The binding against the real audiere.dll beside the program: loaded by its bare name, every
// entry point found under the name of the export table (stdcall-decorated on 32-bit Windows).
#include <soundsystem/audio/Audiere.h>
#include <soundsystem/platform/DynamicLibrary.h>

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

// The names the library exports, in the order of the entry points, written out as the contract
// gives them rather than derived the way the binding derives them.
#if defined(__i386__)
const std::array<const char*, 16> Exported = {
    "_AdrGetVersion@0",       "_AdrGetSupportedFileFormats@0", "_AdrGetSupportedAudioDevices@0",
    "_AdrGetSampleSize@4",    "_AdrOpenDevice@8",              "_AdrOpenSampleSource@8",
    "_AdrOpenSampleSourceFromFile@8", "_AdrCreateTone@8",      "_AdrCreateSquareWave@8",
    "_AdrCreateWhiteNoise@0", "_AdrCreatePinkNoise@0",         "_AdrOpenSound@12",
    "_AdrCreateSampleBuffer@20", "_AdrCreateSampleBufferFromSource@4", "_AdrOpenSoundEffect@12",
    "_AdrCreateMemoryFile@8"};
#else
const std::array<const char*, 16> Exported = {
    "AdrGetVersion",    "AdrGetSupportedFileFormats", "AdrGetSupportedAudioDevices", "AdrGetSampleSize",
    "AdrOpenDevice",    "AdrOpenSampleSource",        "AdrOpenSampleSourceFromFile", "AdrCreateTone",
    "AdrCreateSquareWave", "AdrCreateWhiteNoise",     "AdrCreatePinkNoise",          "AdrOpenSound",
    "AdrCreateSampleBuffer", "AdrCreateSampleBufferFromSource", "AdrOpenSoundEffect", "AdrCreateMemoryFile"};
#endif

TEST(WindowsBinding, FindsEveryEntryPointOfTheLibraryBesideTheProgram) {
    ASSERT_STREQ(audiere::AudioLibraryName, "audiere.dll");
    ASSERT_TRUE(audiere::LoadAudioLibrary()) << audiere::AudioLibraryFailure();
    EXPECT_TRUE(audiere::AudioLibraryComplete());
    const std::array<void*, 16> Slots = {
#define ADR_SLOT_ADDRESS(Name, Type) reinterpret_cast<void*>(audiere::Name),
        ADR_ENTRY_POINTS(ADR_SLOT_ADDRESS)
#undef ADR_SLOT_ADDRESS
    };
    for (std::size_t i = 0; i < Exported.size(); ++i) {
        void* Address = platform::LibrarySymbol(audiere::AudioLibraryHandle, Exported[i]);
        EXPECT_NE(Address, nullptr) << Exported[i];
        EXPECT_EQ(Slots[i], Address) << Exported[i];
    }
    // A call through the stdcall slots with arguments, and the library's own answer.
    EXPECT_EQ(std::string(audiere::AdrGetVersion()).rfind("libaudiere ", 0), 0u) << audiere::AdrGetVersion();
    EXPECT_EQ(audiere::AdrGetSampleSize(audiere::SF_S16), 2);
    audiere::AudioDevice* Device = audiere::AdrOpenDevice("null", "");
    ASSERT_NE(Device, nullptr);
    Device->ref();
    EXPECT_STREQ(Device->getName(), "null");
    audiere::OutputStream* Stream = audiere::AdrOpenSound(Device, audiere::AdrCreateTone(440), 1);
    ASSERT_NE(Stream, nullptr);
    Stream->ref();
    Stream->setVolume(0.25f);
    EXPECT_EQ(Stream->getVolume(), 0.25f);
    Stream->unref();
    Device->unref();
    audiere::UnloadAudioLibrary();
    EXPECT_EQ(audiere::AudioLibraryHandle, nullptr);
}

} // namespace
