#include "PulseServer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace pulsetest {
namespace {

using Clock = std::chrono::steady_clock;

std::chrono::steady_clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string envOr(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : fallback;
}

} // namespace

// The full path of a program in PATH, or "".
std::string findProgram(const std::string& name) {
    std::stringstream path(envOr("PATH", "/usr/bin:/bin"));
    for (std::string dir; std::getline(path, dir, ':');) {
        const std::string candidate = dir + "/" + name;
        if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return "";
}

bool haveProgram(const std::string& name) {
    return !findProgram(name).empty();
}

bool Child::start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::string& input, const std::string& output, const std::string& errors) {
    stop();
    // Everything the child needs is made before the fork: between fork and exec it only makes
    // system calls.
    const std::string program = findProgram(argv.at(0));
    if (program.empty()) {
        return false;
    }
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    std::vector<char*> env;
    for (const auto& e : environment) {
        env.push_back(const_cast<char*>(e.c_str()));
    }
    env.push_back(nullptr);
    const std::string& errorPath = errors.empty() ? output : errors;
    const pid_t parent = getpid();

    const pid_t pid = fork();
    if (pid < 0) {
        return false;
    }
    if (pid == 0) {
        // If the test dies (a crash, a timeout's SIGKILL), its server and clients die with it.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(127);
        }
        const int in = open(input.c_str(), O_RDONLY);
        const int out = open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        const int err = open(errorPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
            _exit(127);
        }
        execve(program.c_str(), args.data(), env.data());
        _exit(127);
    }
    mPid = pid;
    mReaped = false;
    return true;
}

bool Child::running() {
    if (mPid <= 0 || mReaped) {
        return false;
    }
    const pid_t r = waitpid(mPid, &mStatus, WNOHANG);
    if (r == mPid) {
        mReaped = true;
        return false;
    }
    return r == 0;
}

int Child::wait(double timeoutSeconds) {
    const auto deadline = Clock::now() + seconds(timeoutSeconds);
    while (running()) {
        if (Clock::now() >= deadline) {
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (mPid <= 0) {
        return -1;
    }
    return WIFEXITED(mStatus) ? WEXITSTATUS(mStatus) : -1;
}

void Child::stop(double graceSeconds) {
    if (mPid <= 0) {
        return;
    }
    if (running()) {
        ::kill(mPid, SIGTERM);
        if (wait(graceSeconds) < 0 && running()) {
            ::kill(mPid, SIGKILL);
            waitpid(mPid, &mStatus, 0); // SIGKILL cannot be ignored: this returns
            mReaped = true;
        }
    }
    mPid = -1;
}

void Child::kill() {
    if (mPid > 0 && running()) {
        ::kill(mPid, SIGKILL);
        waitpid(mPid, &mStatus, 0); // SIGKILL cannot be ignored: this returns
        mReaped = true;
    }
    mPid = -1;
}

PulseServer::PulseServer() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ss-pulse-XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) {
        mDirectory = pattern;
    }
    const std::string path = "PATH=" + envOr("PATH", "/usr/bin:/bin");
    // The server and its clients see only this directory: its socket, its cookie, its config.
    mServerEnvironment = {path, "HOME=" + mDirectory, "XDG_RUNTIME_DIR=" + mDirectory,
                          "XDG_CONFIG_HOME=" + mDirectory + "/config", "LANG=C"};
    mClientEnvironment = mServerEnvironment;
    mClientEnvironment.push_back("PULSE_SERVER=" + serverAddress());
}

PulseServer::~PulseServer() {
    mRecorder.stop();
    mKeepAlive.stop();
    mServer.stop();
    if (!mDirectory.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(mDirectory, ignored);
    }
}

void PulseServer::kill() {
    mServer.kill();
    mKeepAlive.stop();
    mRecorder.stop();
    // What a dead server leaves behind: its socket, which nothing answers any more.
    std::error_code ignored;
    std::filesystem::remove(mDirectory + "/pulse/native", ignored);
}

void PulseServer::becomeClient() const {
    for (const auto& entry : mClientEnvironment) {
        const auto eq = entry.find('=');
        setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
    }
}

std::string PulseServer::serverAddress() const {
    return "unix:" + mDirectory + "/pulse/native";
}

std::string PulseServer::logTail() const {
    const std::string log = readFile(mDirectory + "/server.log");
    return log.size() > 1500 ? log.substr(log.size() - 1500) : log;
}

int PulseServer::runClient(const std::vector<std::string>& argv, const std::string& input,
                           double timeoutSeconds) {
    Child client;
    if (!client.start(argv, mClientEnvironment, input, mDirectory + "/clients.log")) {
        return -1;
    }
    return client.wait(timeoutSeconds); // a client still running is killed on the way out
}

bool PulseServer::start(std::string& reason, bool recordAtOnce) {
    if (mDirectory.empty()) {
        reason = "no temporary directory for the server";
        return false;
    }
    for (const char* tool : {"pulseaudio", "pactl", "pacat", "parec"}) {
        if (!haveProgram(tool)) {
            reason = std::string(tool) + " is not installed";
            return false;
        }
    }
    std::filesystem::create_directories(mDirectory + "/config");
    // Headless: no default script, no idle exit, only the null sink and the local socket. As root
    // it warns that it is meant for a user session and runs anyway (HOME is ours).
    const std::vector<std::string> server = {"pulseaudio",
                                             "--daemonize=no",
                                             "--system=false",
                                             "-n",
                                             "--exit-idle-time=-1",
                                             "--use-pid-file=false",
                                             "--log-target=stderr",
                                             "--load=module-null-sink sink_name=test rate=48000",
                                             "--load=module-native-protocol-unix"};
    if (!mServer.start(server, mServerEnvironment, "/dev/null", mDirectory + "/server.log")) {
        reason = "pulseaudio could not be started";
        return false;
    }
    // Ready when a client can see the sink; a server that fails exits, one that hangs is given
    // a generous bound.
    const auto deadline = Clock::now() + seconds(30.0);
    if (recordAtOnce) {
        // The recorder connects the moment the server's socket is there (the sink is loaded
        // before it), so the recording starts with the server's return; a recorder that came a
        // moment too early is started again.
        const std::string socket = mDirectory + "/pulse/native";
        while (Clock::now() < deadline && mServer.running() && !mRecorder.running()) {
            if (access(socket.c_str(), F_OK) == 0 && (!keepAlive(reason) || !startRecording(reason))) {
                return false;
            }
            if (!mRecorder.running()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    }
    bool ready = false;
    const std::string sinks = mDirectory + "/sinks.txt";
    while (!ready && Clock::now() < deadline) {
        if (!mServer.running()) {
            reason = "pulseaudio exited at start:\n" + logTail();
            return false;
        }
        std::filesystem::remove(sinks);
        Child list;
        if (list.start({"pactl", "list", "short", "sinks"}, mClientEnvironment, "/dev/null", sinks) &&
            list.wait(10.0) == 0) {
            ready = readFile(sinks).find("test") != std::string::npos;
        }
        if (!ready) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    if (!ready) {
        reason = "pulseaudio did not come up with the null sink:\n" + logTail();
        return false;
    }
    if (!keepAlive(reason)) {
        return false;
    }
    // A null sink made with nobody playing sleeps for its longest latency (two seconds) before it
    // looks at its streams again, so whatever a new server is sent is heard only then. Once the
    // silent stream is in, suspending and resuming the sink wakes it to the stream's latency.
    const std::string inputs = mDirectory + "/inputs.txt";
    bool playing = !mKeepAwake; // left asleep on purpose
    while (!playing && Clock::now() < deadline) {
        std::filesystem::remove(inputs);
        Child list;
        playing = list.start({"pactl", "list", "short", "sink-inputs"}, mClientEnvironment, "/dev/null", inputs) &&
                  list.wait(10.0) == 0 && !readFile(inputs).empty();
        if (!playing) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    if (!playing || (mKeepAwake && (runClient({"pactl", "suspend-sink", "test", "1"}) != 0 ||
                                    runClient({"pactl", "suspend-sink", "test", "0"}) != 0))) {
        reason = "the null sink could not be woken:\n" + logTail();
        return false;
    }
    return !recordAtOnce || mRecorder.running() || startRecording(reason);
}

bool PulseServer::keepAlive(std::string& reason) {
    if (!mKeepAwake || mKeepAlive.running()) {
        return true;
    }
    // A silent stream keeps the sink running, so new clients start at once.
    if (!mKeepAlive.start({"pacat", "--raw", "--latency-msec=20", "-d", "test", "--format=s16le",
                           "--rate=48000", "--channels=2"},
                          mClientEnvironment, "/dev/zero", mDirectory + "/clients.log")) {
        reason = "pacat could not be started";
        return false;
    }
    return true;
}

bool PulseServer::startRecording(std::string& reason) {
    const std::string raw = mDirectory + "/monitor.raw";
    std::filesystem::remove(raw);
    // parec writes the raw frames to its standard output, which is the file. Its buffer is large,
    // so a recorder held up on a loaded machine catches up instead of losing frames (a lost
    // stretch would shorten the tone and raise its apparent frequency).
    if (!mRecorder.start({"parec", "--raw", "--latency-msec=200", "-d", "test.monitor", "--format=s16le",
                          "--rate=48000", "--channels=2"},
                         mClientEnvironment, "/dev/null", raw, mDirectory + "/clients.log")) {
        reason = "parec could not be started";
        return false;
    }
    return true;
}

std::size_t PulseServer::recordedFrames() const {
    std::error_code error;
    const auto size = std::filesystem::file_size(mDirectory + "/monitor.raw", error);
    return error ? 0 : std::size_t(size / 4);
}

bool PulseServer::waitForRecordedFrames(std::size_t frames, double timeoutSeconds) {
    const auto deadline = Clock::now() + seconds(timeoutSeconds);
    while (recordedFrames() < frames) {
        if (Clock::now() >= deadline || !mRecorder.running()) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::vector<std::int16_t> PulseServer::stopRecording() {
    mRecorder.stop();
    return recording();
}

std::vector<std::int16_t> PulseServer::recording() const {
    const std::string bytes = readFile(mDirectory + "/monitor.raw");
    std::vector<std::int16_t> frames(bytes.size() / 4 * 2);
    if (!frames.empty()) { // an empty vector's data() may be null, which memcpy must not get
        std::memcpy(frames.data(), bytes.data(), frames.size() * sizeof(std::int16_t));
    }
    return frames;
}

} // namespace pulsetest
