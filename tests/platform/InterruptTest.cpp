// A console program's interrupts and its wait for input: the wait ends by input, by an interrupt
// or by its time, and never later.
#include <soundsystem/platform/File.h>
#include <soundsystem/platform/Interrupt.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <csignal>
#include <unistd.h>
#endif

namespace {

bool MakePipe(int Ends[2]) {
#if defined(_WIN32)
    return ::_pipe(Ends, 4096, _O_BINARY) == 0;
#else
    return ::pipe(Ends) == 0;
#endif
}

TEST(WaitForInput, EndsByInputOrByItsTime) {
    int Ends[2];
    ASSERT_TRUE(MakePipe(Ends));
    using Clock = std::chrono::steady_clock;
    const auto Start = Clock::now();
    errno = 0;
    EXPECT_FALSE(platform::WaitForInput(Ends[0], 30));
    EXPECT_EQ(errno, 0);
    EXPECT_GE(Clock::now() - Start, std::chrono::milliseconds(25));
    std::thread Writer([&] { EXPECT_EQ(platform::WriteFile(Ends[1], "x", 1), 1); });
    EXPECT_TRUE(platform::WaitForInput(Ends[0], 60000));
    Writer.join();
    char C = 0;
    EXPECT_EQ(platform::ReadFile(Ends[0], &C, 1), 1);
    EXPECT_EQ(C, 'x');
    // A writer that has gone is input too: the read sees the end.
    platform::CloseFile(Ends[1]);
    EXPECT_TRUE(platform::WaitForInput(Ends[0], 60000));
    EXPECT_EQ(platform::ReadFile(Ends[0], &C, 1), 0);
    platform::CloseFile(Ends[0]);
}

// The program's own interrupt, as Ctrl-C would send it, ends a wait that has no limit.
TEST(WaitForInput, AnInterruptEndsAWaitWithNoLimit) {
    platform::CatchInterrupts(platform::TInterruptMode::Once);
    ASSERT_EQ(platform::Interrupted(), 0);
#if defined(_WIN32)
    // Ctrl-C goes to the processes of a console: a test run without one tries to make its own.
    if (!::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0) && !(::AllocConsole() && ::GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)))
        GTEST_SKIP() << "no console to send Ctrl-C to (the test runs without one)";
#else
    std::thread([] { ::kill(::getpid(), SIGINT); }).detach();
#endif
    int Ends[2];
    ASSERT_TRUE(MakePipe(Ends));
    EXPECT_FALSE(platform::WaitForInput(Ends[0], -1));
    EXPECT_EQ(platform::Interrupted(), 2); // SIGINT's number, also for Ctrl-C on Windows
    // Once it came, every later wait returns at once.
    EXPECT_FALSE(platform::WaitForInput(-1, -1));
    platform::CloseFile(Ends[0]);
    platform::CloseFile(Ends[1]);
}

} // namespace
