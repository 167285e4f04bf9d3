#pragma once
// The names the audio library exports its entry points under, written out as the contract gives
// them (not derived the way the binding derives them): on 32-bit Windows with the stdcall
// decoration ("_AdrOpenSound@12"), elsewhere the plain name.

#include <string>
#include <utility>

inline std::string AdrExportName(const std::string& Name) {
#if defined(_WIN32) && defined(__i386__)
    static const std::pair<const char*, int> Bytes[] = {
        {"AdrGetVersion", 0}, {"AdrGetSupportedFileFormats", 0}, {"AdrGetSupportedAudioDevices", 0},
        {"AdrGetSampleSize", 4}, {"AdrOpenDevice", 8}, {"AdrOpenSampleSource", 8},
        {"AdrOpenSampleSourceFromFile", 8}, {"AdrCreateTone", 8}, {"AdrCreateSquareWave", 8},
        {"AdrCreateWhiteNoise", 0}, {"AdrCreatePinkNoise", 0}, {"AdrOpenSound", 12},
        {"AdrCreateSampleBuffer", 20}, {"AdrCreateSampleBufferFromSource", 4}, {"AdrOpenSoundEffect", 12},
        {"AdrCreateMemoryFile", 8}};
    for (const auto& [Plain, Count] : Bytes)
        if (Name == Plain)
            return "_" + Name + "@" + std::to_string(Count);
#endif
    return Name;
}
