#pragma once
// Runs a program as a child process and collects what it printed and how it ended. On Windows the
// options of POSIX alone (ErrOnTerminal, User, Ignored) are not had, and Signal stays 0.

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

struct TRunResult {
    int ExitCode = -1; // the exit status, or -1 when the program did not exit normally
    int Signal = 0;    // the signal that ended it, if one did
    std::string Out;   // standard output
    std::string Err;   // standard error
};

struct TRunOptions {
    std::string Input;              // written to standard input, which is then closed
    bool KeepInputOpen = false;     // standard input stays open, after Input, until the child ends
    std::vector<std::string> Env;   // NAME=VALUE pairs added to (or replacing in) the environment
    std::vector<std::string> Unset; // names removed from the environment
    std::string WorkDir;            // the child's working folder, when not empty
    bool ErrOnTerminal = false;     // standard error on a pseudo-terminal instead of a pipe
    int HangGuardSeconds = 120;     // the child is killed after this long (a hang, not a timing check)
    std::string OutPath;   // standard output goes to this file (opened for writing) instead of a pipe
    bool CloseIn = false;  // standard input is closed (Input is then not written)
    bool CloseOut = false; // standard output is closed
    bool BreakOut = false; // standard output is a pipe that no one reads: writes fail with EPIPE
    int User = -1;         // the child runs as this user and its group (the parent must be root)
    std::vector<int> Ignored; // signals the child starts with ignored, as a shell's background job
    // Called while the child runs, after each read of its output and at least every 200 ms, with the
    // child's id and what it printed so far: a test can signal it when it is ready.
    std::function<void(pid_t Child, const std::string& OutSoFar)> WhileRunning;
};

TRunResult RunProgram(const std::vector<std::string>& Args, const TRunOptions& Options = {});
