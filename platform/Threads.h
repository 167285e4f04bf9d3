#pragma once
// What a thread may ask of the system about itself.

#include <soundsystem/SoundSystemVersion.h>

namespace platform {

// Lowers the calling thread's priority one step below the process's, so that background work
// yields to the threads that wait on it (the process's own priority is left alone), and where the
// system can, keeps the thread from taking the processor of a thread that wakes it.
void LowerThreadPriority();
// Names the calling thread for debuggers and the system's lists of threads (at most 15 characters
// are kept); nothing where threads have no names.
void NameThread(const char* Name);
// A write to a pipe whose reader has gone fails (EPIPE) on the calling thread instead of raising a
// signal that would end the host; nothing where no such signal exists.
void BlockBrokenPipeSignal();

} // namespace platform
