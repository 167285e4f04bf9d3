#pragma once
// A console program's interrupts: Ctrl-C, a polite request to end and a terminal that hangs up
// (SIGINT, SIGTERM and SIGHUP; on Windows the console's Ctrl-C, Ctrl-Break and close events). A library never installs these: they
// are the program's.

#include <soundsystem/SoundSystemVersion.h>

namespace platform {

enum class TInterruptMode {
    Once,   // the first interrupt is recorded and a second ends the program at once; a blocking
            // call under way returns, so the program's loop sees the first
    Repeat, // every interrupt is recorded, and blocking calls go on
};

// Installs the handlers. After an interrupt, Interrupted() is non-zero and InterruptFd() is
// readable (one byte per interrupt, for the watcher to take with ReadFile). False when no such
// descriptor could be made; in Repeat mode nothing is installed then. A signal that the program was
// started with ignored (nohup, a background job of a shell) stays ignored.
bool CatchInterrupts(TInterruptMode Mode);
// 0 until an interrupt came; then which one (the signal's number).
int Interrupted();
// A descriptor that becomes readable when an interrupt comes, for an event loop to watch; -1 when
// there is none.
int InterruptFd();
// Waits until Fd (-1: none) has input, an interrupt comes or TimeoutMs passes (-1: no limit). True
// when Fd is ready; false otherwise, errno non-zero when the wait itself failed.
bool WaitForInput(int Fd, int TimeoutMs);
// Ends the program by the interrupt that came, with the system's default action for it, so its
// caller sees how it ended; returns only when none came.
void EndByInterrupt();
// A write to a closed pipe or socket fails with EPIPE instead of ending the program.
void IgnoreBrokenPipe();
// Ends the program as a write to a closed pipe ends one that does not ignore it (SIGPIPE, status
// 141 in a shell), for a program that ignored it to finish its work first. Returns only where
// there is no such signal (Windows).
void EndByBrokenPipe();

} // namespace platform
