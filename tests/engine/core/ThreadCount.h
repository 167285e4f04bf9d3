#pragma once
// Threads of this process, for tests that show the engine joins its threads.

// The number of threads the process has now. The first call starts and joins one thread and waits
// for it to leave the list, so background threads that sanitizers start on a first thread are
// already counted in every baseline.
int threadCount();

// A joined thread can stay listed for a moment on a loaded machine: waits (with a generous hang
// guard) for the count to come back down to baseline, and returns the count then.
int settledThreadCount(int baseline);
