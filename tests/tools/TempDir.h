/*
 * Ties a temporary folder to the life of one object, whose operator/ makes paths inside it that
 * the two free functions can write and read as whole files, byte for byte.
 */
#pragma once
// A fresh folder for one test, removed with everything in it afterwards.

#include "tests/common/Portable.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

class TTempDir {
public:
    TTempDir() {
        FPath = MakeTempFolder("ss-tools-");
    }
    // The error_code overload reports a failed removal without throwing, which in a destructor
    // would end the program.
    ~TTempDir() {
        std::error_code ec;
        if (!FPath.empty())
            std::filesystem::remove_all(FPath, ec);
    }
    // A copy's destructor would remove the folder while the other object still names it.
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return FPath; }
    std::string operator/(const std::string& Name) const { return (FPath / Name).string(); }

private:
    std::filesystem::path FPath;
};

inline void WriteFile(const std::string& Name, const std::string& Bytes) {
    std::ofstream(Name, std::ios::binary | std::ios::trunc) << Bytes;
}

inline std::string ReadFile(const std::string& Name) {
    std::ifstream in(Name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
