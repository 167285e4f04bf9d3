#pragma once
// Waiting until the table cache may trust a file written a moment ago.

#include <soundsystem/archive/RecordReader.h>
#include <soundsystem/platform/Stream.h>

#include <chrono>
#include <ctime>
#include <string>
#include <thread>

// The clock the archive compares file times with.
inline std::int64_t WallClockNs() {
    timespec Now{};
    clock_gettime(CLOCK_REALTIME, &Now);
    return static_cast<std::int64_t>(Now.tv_sec) * 1000000000 + Now.tv_nsec;
}

// Whether a table read from Path now would be kept between reads.
inline bool TableTrustedNow(const std::string& Path) {
    auto File = TFileStream::OpenRead(Path);
    TFileStamp Stamp;
    const std::int64_t Now = WallClockNs();
    return File && File->Stamp(Stamp) && TableStampTrusted(Stamp, Now, Now);
}

// Waits until the table cache trusts the file's stamp: a change time a few ticks of the file clock
// in the past (two seconds on a file system that keeps whole seconds). The condition itself is
// looked at, however fast the machine or coarse the file times; false only after a minute.
inline bool WaitUntilTrusted(const std::string& Path) {
    const auto Deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!TableTrustedNow(Path)) {
        if (std::chrono::steady_clock::now() > Deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
