// The library in a host process of its own (engine_host): the host's signals stay the host's, a
// thread that cannot start never ends the host, and a host that leaves with everything still playing
// and decoding leaves cleanly.
#if defined(_WIN32)
#include "tests/common/Portable.h"

// The host program stands in for pthread_create and is ended by POSIX signals: Linux's alone.
TEST(Host, RunsOnLinuxOnly) {
    SKIP_ON_WINDOWS("the host program stands in for pthread_create and is ended by POSIX signals");
}
#else
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

class Host {
public:
    // Starts engine_host with the library and arguments; extra are NAME=VALUE entries added to the
    // environment.
    Host(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> argv{ENGINE_HOST, ADR_LIBRARY};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        std::vector<std::string> env = extra;
        for (char** e = environ; *e; ++e) {
            const std::string entry = *e;
            const std::string name = entry.substr(0, entry.find('=') + 1);
            bool replaced = false;
            for (const std::string& x : extra)
                replaced = replaced || x.compare(0, name.size(), name) == 0;
            if (!replaced)
                env.push_back(entry);
        }
        // Everything the child needs is made before the fork: between fork and exec it only makes
        // system calls.
        std::vector<char*> args, envs;
        for (auto& a : argv)
            args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env)
            envs.push_back(e.data());
        envs.push_back(nullptr);
        int out[2];
        if (pipe(out) != 0)
            return;
        m_pid = fork();
        if (m_pid == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execve(args[0], args.data(), envs.data());
            _exit(127);
        }
        close(out[1]);
        m_out = out[0];
    }
    ~Host() {
        if (m_pid > 0 && !m_reaped) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_out >= 0)
            close(m_out);
    }

    bool started() const { return m_pid > 0; }

    // Reads until the output holds text, the host ends or a generous hang guard runs out (with
    // seconds 0: only what is there already).
    bool waitFor(const std::string& text, int seconds = 30) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (m_output.find(text) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                limit - std::chrono::steady_clock::now());
            if (!readSome(std::max(0, int(left.count()))) || left.count() <= 0)
                return m_output.find(text) != std::string::npos;
        }
        return true;
    }

    // Waits for the host to end (hang guard: 30 s, then it is killed) and returns its wait status.
    int finish() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < limit && readSome(100)) {
        }
        int status = 0;
        for (;;) {
            const pid_t done = waitpid(m_pid, &status, WNOHANG);
            if (done == m_pid)
                break;
            if (std::chrono::steady_clock::now() > limit) {
                kill(m_pid, SIGKILL);
                waitpid(m_pid, &status, 0);
                break;
            }
            readSome(100);
        }
        m_reaped = true;
        return status;
    }

    void signal(int number) { kill(m_pid, number); }
    const std::string& output() const { return m_output; }

private:
    // False at the end of the output, or when nothing came within the time.
    bool readSome(int milliseconds) {
        pollfd p{m_out, POLLIN, 0};
        if (poll(&p, 1, milliseconds) <= 0)
            return false;
        char buffer[512];
        const ssize_t n = read(m_out, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        m_output.append(buffer, std::size_t(n));
        return true;
    }

    pid_t m_pid = -1;
    int m_out = -1;
    bool m_reaped = false;
    std::string m_output;
};

std::string describe(int status) {
    if (WIFEXITED(status))
        return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return std::string("killed by ") + strsignal(WTERMSIG(status));
    return "status " + std::to_string(status);
}

// SDL's output opens on ALSA's null device, which every machine has: SDL's audio comes up in full
// (its events too, which is where its signal handlers would come from) without a sound server.
const std::vector<std::string> kSdlOutput{"AUDIODEV=null"};

TEST(Host, SignalsEndAHostThatOpenedTheSdlOutput) {
    for (const int number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(number));
        Host host({"hold", "sdl", "driver=alsa"}, kSdlOutput);
        ASSERT_TRUE(host.started());
        ASSERT_TRUE(host.waitFor("\n")) << host.output();
        if (host.output().find("ready") == std::string::npos)
            GTEST_SKIP() << "SDL cannot open ALSA's null output here: " << host.output();
        host.signal(number);
        const int status = host.finish();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == number) << describe(status);
    }
}

TEST(Host, AHostsOwnSignalHandlerIsCalled) {
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer runs a handler only once the thread the signal landed on calls into the C
    // library again, and a worker asleep on its semaphore (a bare futex) may not for ever.
    GTEST_SKIP() << "signal handlers are deferred under ThreadSanitizer";
#endif
    for (const std::string device : {"sdl", "null"}) {
        for (const int number : {SIGINT, SIGTERM}) {
            SCOPED_TRACE(device + ", " + strsignal(number));
            Host host({"hold", device, device == "sdl" ? "driver=alsa" : "", "handler"}, kSdlOutput);
            ASSERT_TRUE(host.started());
            ASSERT_TRUE(host.waitFor("\n")) << host.output();
            if (host.output().find("ready") == std::string::npos)
                GTEST_SKIP() << "no " << device << " output here: " << host.output();
            host.signal(number);
            const int status = host.finish();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
            EXPECT_NE(host.output().find("handled " + std::to_string(number)), std::string::npos)
                << host.output();
        }
    }
}

// The host's thread starts: "threads N" at the end of its standard error, which the host leaves
// on its standard output's pipe too when asked (see engine_host); -1 when missing.
int threadStarts(const std::string& output) {
    const std::size_t at = output.rfind("threads ");
    return at == std::string::npos ? -1 : std::atoi(output.c_str() + at + 8);
}

std::string scratch(const char* name) {
    return (std::filesystem::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()))).string();
}

void removeOutputs(const std::string& base) {
    std::filesystem::remove(base + ".fast.wav");
    std::filesystem::remove(base + ".paced.wav");
}

// A host that leaves with its devices left open: its own leaks are not the library's.
std::string withoutLeakCheck() {
    const char* options = std::getenv("ASAN_OPTIONS");
    return std::string("ASAN_OPTIONS=") + (options ? options : "") + ":detect_leaks=0";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::uint32_t little32(const std::string& bytes, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | std::uint8_t(bytes[at + std::size_t(i)]);
    return v;
}

// A 16-bit stereo WAV header whose sizes do not claim more than the file holds.
bool validWav(const std::string& bytes) {
    return bytes.size() >= 44 && bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 8, "WAVEfmt ") == 0 &&
           bytes.compare(36, 4, "data") == 0 && little32(bytes, 4) <= bytes.size() - 8 &&
           little32(bytes, 40) <= bytes.size() - 44;
}

TEST(Host, AFileDevicesTargetIsAlwaysAWavOrAsItWas) {
    // A process's first device: the mixer's tables are built before the target is touched.
    const std::string path = scratch("host-target") + ".wav";
    const std::string before(100000, 'x');
    for (const bool existing : {true, false}) {
        SCOPED_TRACE(existing ? "an existing file" : "a new file");
        std::filesystem::remove(path);
        if (existing)
            std::ofstream(path, std::ios::binary) << before;
        Host host({"hold", "file", "path=" + path + ",realtime=1"});
        ASSERT_TRUE(host.started());
        // Looked at as often as can be while the device opens: an existing file is as it was or
        // starts with a WAV header, a new one is absent or a WAV. A file's size is taken before its
        // start is read, so a look never sees a later size with an earlier start.
        int looks = 0, bad = 0;
        std::string seen;
        while (host.output().find('\n') == std::string::npos && host.waitFor("\n", 0) == false) {
            ++looks;
            const int fd = open(path.c_str(), O_RDONLY);
            if (fd < 0 && !existing && errno == ENOENT)
                continue;
            struct stat status {};
            char start[44] = {};
            const bool read = fd >= 0 && fstat(fd, &status) == 0 && pread(fd, start, sizeof start, 0) == 44;
            if (fd >= 0)
                close(fd);
            const std::string head(start, sizeof start);
            const bool asItWas = read && std::size_t(status.st_size) == before.size() && head == before.substr(0, 44);
            const bool wav = read && head.compare(0, 4, "RIFF") == 0 && head.compare(8, 8, "WAVEfmt ") == 0 &&
                             head.compare(36, 4, "data") == 0;
            if (!asItWas && !wav) {
                ++bad;
                seen = read ? head.substr(0, 16) : "(" + std::to_string(status.st_size) + " bytes)";
            }
            if (looks > 1000000)
                break;
        }
        ASSERT_NE(host.output().find("ready"), std::string::npos) << host.output();
        EXPECT_EQ(bad, 0) << "of " << looks << " looks; one saw \"" << seen << "\"";
        host.signal(SIGKILL);
        host.finish();
        EXPECT_TRUE(validWav(readFile(path))) << "killed";
        for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(path).parent_path()))
            EXPECT_EQ(entry.path().filename().string().find(std::filesystem::path(path).filename().string() + ".part"),
                      std::string::npos)
                << "left behind: " << entry.path();
    }
    std::filesystem::remove(path);
}

TEST(Host, AThreadThatCannotStartNeverEndsTheHost) {
    const std::string base = scratch("host-threads");
    std::vector<std::string> environment = kSdlOutput;
    environment.push_back("ENGINE_HOST_REPORT=1");
    int starts = 0;
    {
        Host host({"cycle", base}, environment);
        ASSERT_TRUE(host.started());
        const int status = host.finish();
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << host.output();
        starts = threadStarts(host.output());
        ASSERT_GT(starts, 8) << host.output();
    }
    // Every one of those starts failing in turn, a few hosts at a time.
    constexpr int kTogether = 4;
    for (int first = 1; first <= starts; first += kTogether) {
        std::vector<std::unique_ptr<Host>> hosts;
        for (int n = first; n < first + kTogether && n <= starts; ++n) {
            std::vector<std::string> failing = environment;
            failing.push_back("ENGINE_HOST_FAIL_THREAD=" + std::to_string(n));
            hosts.push_back(std::make_unique<Host>(std::vector<std::string>{"cycle", base + "-" + std::to_string(n)},
                                                   failing));
        }
        for (std::size_t i = 0; i < hosts.size(); ++i) {
            const int n = first + int(i);
            const int status = hosts[i]->finish();
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
                << "start " << n << " of " << starts << " failing: " << describe(status) << "\n" << hosts[i]->output();
            removeOutputs(base + "-" + std::to_string(n));
        }
    }
    removeOutputs(base);
}

TEST(Host, LeavingWithEverythingPlayingAndDecodingIsClean) {
    for (const std::string way : {"exit", "unload"}) {
        SCOPED_TRACE(way);
        const std::string base = scratch(("host-" + way).c_str());
        std::vector<std::string> environment = kSdlOutput;
        environment.push_back(withoutLeakCheck());
        Host host({way, base}, environment);
        ASSERT_TRUE(host.started());
        const int status = host.finish();
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status) << "\n" << host.output();
        EXPECT_NE(host.output().find("opened null"), std::string::npos) << host.output();
        if (way == "unload") {
            EXPECT_NE(host.output().find("unloaded"), std::string::npos) << host.output();
        }
        removeOutputs(base);
    }
}

} // namespace
#endif
