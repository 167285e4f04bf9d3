#pragma once
// Temporary folders and file helpers for the archive tests.

#include "tests/common/Portable.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

using TBytes = std::vector<std::uint8_t>;

class TTempDir {
public:
    TTempDir() {
        FPath = MakeTempFolder("mvdb-test-");
    }
    ~TTempDir() {
        std::error_code Ignored;
        std::filesystem::remove_all(FPath, Ignored);
    }
    std::string File(const std::string& Name) const { return (FPath / Name).string(); }

private:
    std::filesystem::path FPath;
};

inline TBytes ReadFileBytes(const std::string& Path) {
    std::ifstream In(Path, std::ios::binary);
    return TBytes(std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>());
}

inline void WriteFileBytes(const std::string& Path, const TBytes& Bytes) {
    std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
    Out.write(reinterpret_cast<const char*>(Bytes.data()), static_cast<std::streamsize>(Bytes.size()));
}

template <typename T> void Patch(TBytes& Bytes, std::size_t At, T Value) {
    std::memcpy(Bytes.data() + At, &Value, sizeof Value);
}

// Content of Size bytes that packs like sampled sound (a slow ramp with a little noise), the same
// for the same seed.
inline std::string Content(std::size_t Size, unsigned Seed) {
    std::mt19937 Gen(Seed);
    std::string Out(Size, '\0');
    for (std::size_t I = 0; I < Size; ++I)
        Out[I] = static_cast<char>((I / 5) + (Gen() & 7));
    return Out;
}
