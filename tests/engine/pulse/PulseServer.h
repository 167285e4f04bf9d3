#pragma once
// A private PulseAudio server for a test: headless, a null sink "test" at 48 kHz, its own runtime
// directory, one silent stream playing into the sink (an idle null sink stalls new clients), and a
// recorder on the sink's monitor. Everything it starts is killed and reaped when it goes.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pulsetest {

// A child process with its standard input and output on files; killed and reaped on destruction.
class Child {
public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() { stop(); }
    // Starts argv[0] (looked up in PATH) with the environment, standard input from `input`,
    // output appended to `output` and errors to `errors` (to `output` when empty); false when it
    // could not be started.
    bool start(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               const std::string& input, const std::string& output, const std::string& errors = "");
    bool running();
    // SIGTERM, then SIGKILL after graceSeconds; always reaps.
    void stop(double graceSeconds = 5.0);
    // SIGKILL at once, as a crash would end it; reaps.
    void kill();
    pid_t pid() const { return mPid; }
    // Waits at most timeoutSeconds for the child to end by itself; its exit status, or -1 when it
    // is still running (it is left running) or ended by a signal.
    int wait(double timeoutSeconds);

private:
    pid_t mPid = -1;
    int mStatus = 0;
    bool mReaped = false;
};

class PulseServer {
public:
    PulseServer();
    ~PulseServer();
    // Starts the server and the silent stream; on failure, the reason. After kill, starts a new
    // server at the same address. recordAtOnce: the monitor's recording (startRecording) starts
    // as soon as the server takes clients, so it shows how long a client took to come back.
    bool start(std::string& reason, bool recordAtOnce = false);
    // Kills the server by its process id (SIGKILL: no goodbye to its clients), and its silent
    // stream and recorder with it.
    void kill();
    pid_t pid() const { return mServer.pid(); }
    // Makes this process a client of this server (and of no other), whether it runs yet or not.
    void becomeClient() const;
    // The environment for clients of this server (PULSE_SERVER, XDG_RUNTIME_DIR, HOME).
    const std::vector<std::string>& clientEnvironment() const { return mClientEnvironment; }
    std::string serverAddress() const;
    const std::string& directory() const { return mDirectory; }

    // Records the sink's monitor (s16le stereo 48 kHz) into a file until stopRecording.
    bool startRecording(std::string& reason);
    // Frames recorded so far.
    std::size_t recordedFrames() const;
    // Waits (bounded) until at least `frames` frames have been recorded; false on the timeout.
    bool waitForRecordedFrames(std::size_t frames, double timeoutSeconds);
    // The frames recorded so far, interleaved; the recorder goes on.
    std::vector<std::int16_t> recording() const;
    // Stops the recorder and returns the frames it wrote, interleaved.
    std::vector<std::int16_t> stopRecording();

    // Runs a client tool of the server to its end (bounded); its exit status or -1.
    int runClient(const std::vector<std::string>& argv, const std::string& input = "/dev/null",
                  double timeoutSeconds = 20.0);
    std::string logTail() const;

    // Whether start plays the silent stream that keeps the sink awake (the default). Without it
    // the server holds up its first clients' first requests for a second or more, as a freshly
    // started desktop server does.
    void setKeepAwake(bool keep) { mKeepAwake = keep; }

private:
    // Starts the silent stream unless it runs (or is not wanted).
    bool keepAlive(std::string& reason);
    bool mKeepAwake = true;

    std::string mDirectory;
    std::vector<std::string> mServerEnvironment;
    std::vector<std::string> mClientEnvironment;
    Child mServer;
    Child mKeepAlive;
    Child mRecorder;
};

// True when the program is found in PATH.
bool haveProgram(const std::string& name);

} // namespace pulsetest
