#pragma once
// What the tests need of the system on both Linux and Windows, and the skip of a test that cannot
// run on Windows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif

// Ends a test on Windows as skipped, saying why in one line. Use at the start of a test.
#if defined(_WIN32)
#define SKIP_ON_WINDOWS(Reason) GTEST_SKIP() << "not on Windows: " << Reason
#else
#define SKIP_ON_WINDOWS(Reason) static_cast<void>(0)
#endif

// A new, empty folder under the system's temporary folder whose name starts with Prefix; empty
// when none could be made.
inline std::filesystem::path MakeTempFolder(const std::string& Prefix) {
    std::random_device Seed;
    std::mt19937_64 Random(Seed());
    for (int Attempt = 0; Attempt < 100; ++Attempt) {
        std::error_code Error;
        const auto Folder =
            std::filesystem::temp_directory_path(Error) / (Prefix + std::to_string(Random() % 1000000000));
        if (!Error && std::filesystem::create_directory(Folder, Error) && !Error)
            return Folder;
    }
    return {};
}

inline void SetEnvironment(const char* Name, const char* Value) {
#if defined(_WIN32)
    _putenv_s(Name, Value);
#else
    setenv(Name, Value, 1);
#endif
}

inline void UnsetEnvironment(const char* Name) {
#if defined(_WIN32)
    _putenv_s(Name, ""); // an empty value removes the variable
#else
    unsetenv(Name);
#endif
}

inline long ProcessId() {
#if defined(_WIN32)
    return _getpid();
#else
    return static_cast<long>(getpid());
#endif
}
