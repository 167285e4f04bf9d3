#pragma once
// What the whole process has used so far: CPU time of every thread, voluntary context switches
// (a thread that sleeps and wakes makes one), and the resident memory figures the kernel keeps.

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

namespace pathbench {

struct ProcessUsage {
    double cpuSeconds = 0;
    long wakeups = 0;
};

inline ProcessUsage processUsage() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    ProcessUsage u;
    u.cpuSeconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                   double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
    u.wakeups = usage.ru_nvcsw;
    return u;
}

// A line of /proc/self/status in kB ("VmRSS", "VmHWM"); -1 when missing.
inline long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    const std::size_t n = std::strlen(field);
    for (std::string line; std::getline(status, line);) {
        if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') {
            return std::atol(line.c_str() + n + 1);
        }
    }
    return -1;
}

// Starts the peak resident size (VmHWM) again from the present size; false where the kernel
// does not allow it.
inline bool resetPeakMemory() {
    std::ofstream refs("/proc/self/clear_refs");
    refs << "5";
    refs.flush();
    return bool(refs);
}

// How long an output just opened is left before its idle figures are taken. A sound server may hold
// a new stream's first request for a while (PulseAudio's null sink here: 1 to 2 s, a different time
// for each client), and the output's thread sleeps through it; a window that took in part of that
// stall would count the stall as idle, more of it on one side than the other.
constexpr double kIdleSettleSeconds = 3.0;

// Waits for the output to settle, then sleeps for the seconds and fills in what the process used
// meanwhile, less the sleeping thread's own wake-up.
template <typename Result> void measureIdle(double seconds, Result& result) {
    std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSettleSeconds));
    const auto t0 = std::chrono::steady_clock::now();
    const ProcessUsage u0 = processUsage();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const ProcessUsage u1 = processUsage();
    result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    result.cpuSeconds = u1.cpuSeconds - u0.cpuSeconds;
    result.wakeups = double(u1.wakeups - u0.wakeups - 1);
    result.ok = true;
}

} // namespace pathbench
