#include "RunProgram.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

std::vector<std::string> ChildEnvironment(const TRunOptions& Options) {
    std::vector<std::string> env;
    auto name = [](const std::string& pair) { return pair.substr(0, pair.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string pair = *e;
        bool drop = false;
        for (const auto& u : Options.Unset)
            drop |= name(pair) == u;
        for (const auto& a : Options.Env)
            drop |= name(pair) == name(a);
        if (!drop)
            env.push_back(pair);
    }
    env.insert(env.end(), Options.Env.begin(), Options.Env.end());
    return env;
}

} // namespace

TRunResult RunProgram(const std::vector<std::string>& Args, const TRunOptions& Options) {
    TRunResult result;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
        return result;
    int errParent = -1, errChild = -1;
    if (Options.ErrOnTerminal) {
        if (openpty(&errParent, &errChild, nullptr, nullptr, nullptr) != 0)
            return result;
        fcntl(errParent, F_SETFD, FD_CLOEXEC);
        fcntl(errChild, F_SETFD, FD_CLOEXEC);
    } else {
        if (pipe2(err, O_CLOEXEC) != 0)
            return result;
        errParent = err[0];
        errChild = err[1];
    }
    std::vector<std::string> env = ChildEnvironment(Options);
    std::vector<char*> argv, envp;
    for (const auto& a : Args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const auto& e : env)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    // A broken pipe has no reader from the start, so not even the child's first write gets through.
    if (Options.BreakOut)
        close(out[0]);
    // A child that ends before it has read all its input must not take the test with it: a write to
    // its standard input then fails with EPIPE instead of raising SIGPIPE here. The child gets the
    // default action back, so what it does about SIGPIPE is its own.
    std::signal(SIGPIPE, SIG_IGN);
    const pid_t pid = fork();
    if (pid == 0) {
        std::signal(SIGPIPE, SIG_DFL);
        for (const int s : Options.Ignored)
            std::signal(s, SIG_IGN);
        dup2(in[0], STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(errChild, STDERR_FILENO);
        if (!Options.OutPath.empty()) {
            const int fd = open(Options.OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
            if (fd < 0)
                _exit(127);
            dup2(fd, STDOUT_FILENO);
            close(fd);
        }
        if (Options.CloseIn)
            close(STDIN_FILENO);
        if (Options.CloseOut)
            close(STDOUT_FILENO);
        if (Options.User >= 0 &&
            (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(Options.User)) != 0 ||
             setuid(static_cast<uid_t>(Options.User)) != 0))
            _exit(127);
        if (!Options.WorkDir.empty() && chdir(Options.WorkDir.c_str()) != 0)
            _exit(127);
        execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(errChild);
    if (pid < 0)
        return result;

    // Feed the input and drain both outputs together, so a chatty child never blocks on a full pipe.
    std::size_t written = 0;
    int inFd = in[1];
    int heldFd = -1; // standard input kept open once its text is written
    if (Options.Input.empty()) {
        if (!Options.KeepInputOpen)
            close(inFd);
        heldFd = Options.KeepInputOpen ? inFd : -1;
        inFd = -1;
    } else {
        fcntl(inFd, F_SETFL, O_NONBLOCK);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(Options.HangGuardSeconds);
    int outFd = out[0], errFd = errParent;
    if (Options.BreakOut)
        outFd = -1; // closed before the child started
    bool killed = false;
    while (outFd >= 0 || errFd >= 0) {
        pollfd fds[3];
        int n = 0;
        if (outFd >= 0)
            fds[n++] = {outFd, POLLIN, 0};
        if (errFd >= 0)
            fds[n++] = {errFd, POLLIN, 0};
        if (inFd >= 0)
            fds[n++] = {inFd, POLLOUT, 0};
        const int ready = poll(fds, static_cast<nfds_t>(n), 200);
        if (Options.WhileRunning && !killed)
            Options.WhileRunning(pid, result.Out);
        if (std::chrono::steady_clock::now() > deadline && !killed) {
            kill(pid, SIGKILL);
            killed = true;
        }
        if (ready <= 0)
            continue;
        for (int i = 0; i < n; ++i) {
            if (fds[i].revents == 0)
                continue;
            if (fds[i].fd == inFd) {
                const ssize_t w = write(inFd, Options.Input.data() + written, Options.Input.size() - written);
                if (w > 0)
                    written += static_cast<std::size_t>(w);
                if (w < 0 || written == Options.Input.size()) {
                    if (Options.KeepInputOpen && w >= 0)
                        heldFd = inFd;
                    else
                        close(inFd);
                    inFd = -1;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t r = read(fds[i].fd, buffer, sizeof buffer);
            std::string& target = fds[i].fd == outFd ? result.Out : result.Err;
            if (r > 0) {
                target.append(buffer, static_cast<std::size_t>(r));
            } else if (r == 0 || errno != EINTR) {
                // A pseudo-terminal reports EIO once the child has closed its side.
                close(fds[i].fd);
                (fds[i].fd == outFd ? outFd : errFd) = -1;
            }
        }
    }
    if (inFd >= 0)
        close(inFd);
    if (heldFd >= 0)
        close(heldFd);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.ExitCode = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.Signal = WTERMSIG(status);
    return result;
}
