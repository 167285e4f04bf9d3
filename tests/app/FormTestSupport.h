#pragma once
// What the window's tests share: sounds made in the test, and a folder of the test's own for its
// "Test.MVDb".

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <random>
#include <string>
#include <system_error>
#include <vector>

namespace formtest {

// A mono 16-bit WAV file of a sine tone.
inline std::vector<std::uint8_t> MakeWav(double Seconds, double Hz) {
    const std::uint32_t Rate = 22050, Frames = static_cast<std::uint32_t>(Seconds * Rate);
    std::vector<std::uint8_t> B;
    auto Text = [&](const char* T) {
        for (int i = 0; i < 4; ++i)
            B.push_back(static_cast<std::uint8_t>(T[i]));
    };
    auto U32 = [&](std::uint32_t V) {
        for (int i = 0; i < 4; ++i)
            B.push_back(static_cast<std::uint8_t>(V >> (8 * i)));
    };
    auto U16 = [&](std::uint16_t V) {
        B.push_back(static_cast<std::uint8_t>(V));
        B.push_back(static_cast<std::uint8_t>(V >> 8));
    };
    Text("RIFF");
    U32(36 + Frames * 2);
    Text("WAVE");
    Text("fmt ");
    U32(16);
    U16(1);
    U16(1);
    U32(Rate);
    U32(Rate * 2);
    U16(2);
    U16(16);
    Text("data");
    U32(Frames * 2);
    for (std::uint32_t i = 0; i < Frames; ++i)
        U16(static_cast<std::uint16_t>(std::lround(12000 * std::sin(2 * std::numbers::pi * Hz * i / Rate))));
    return B;
}

// A new, empty folder under the system's temporary folder, removed with everything in it at the
// end. Path() ends in a separator, as the window's archive folder does.
class TTempFolder {
public:
    TTempFolder() {
        std::random_device Seed;
        for (;;) {
            FDir = std::filesystem::temp_directory_path() / ("mainform-" + std::to_string(Seed()));
            if (std::filesystem::create_directory(FDir))
                break;
        }
    }
    ~TTempFolder() {
        std::error_code Ignored;
        std::filesystem::remove_all(FDir, Ignored);
    }
    TTempFolder(const TTempFolder&) = delete;
    TTempFolder& operator=(const TTempFolder&) = delete;

    const std::filesystem::path& Dir() const { return FDir; }
    std::string Path() const { return (FDir / "").string(); }

private:
    std::filesystem::path FDir;
};

} // namespace formtest
