/*
 * Wraps a process-private counting semaphore that starts at 0, so a wait blocks until a post has
 * been made. Posts made before a wait are counted, not lost.
 */
#include <soundsystem/platform/Semaphore.h>

#include <cerrno>
#include <ctime>

#include <semaphore.h>

namespace platform {

// A POSIX semaphore: posting one takes no lock.
struct TSemaphore::TImpl {
    sem_t Semaphore;
};

TSemaphore::TSemaphore() : FImpl(std::make_unique<TImpl>()) {
    ::sem_init(&FImpl->Semaphore, 0, 0);
}

TSemaphore::~TSemaphore() {
    ::sem_destroy(&FImpl->Semaphore);
}

void TSemaphore::Post() {
    ::sem_post(&FImpl->Semaphore);
}

void TSemaphore::Wait() {
    while (::sem_wait(&FImpl->Semaphore) != 0 && errno == EINTR) {
    }
}

bool TSemaphore::WaitUntil(std::chrono::steady_clock::time_point When) {
    // The steady clock is CLOCK_MONOTONIC.
    const auto Since = When.time_since_epoch();
    const auto Seconds = std::chrono::duration_cast<std::chrono::seconds>(Since);
    timespec At{};
    At.tv_sec = time_t(Seconds.count());
    // The part below a second: 2.5 s gives tv_sec 2 and tv_nsec 500000000.
    At.tv_nsec = long(std::chrono::duration_cast<std::chrono::nanoseconds>(Since - Seconds).count());
    int Result = 0;
    // The deadline is absolute, so retrying after a signal does not lengthen the wait.
    while ((Result = ::sem_clockwait(&FImpl->Semaphore, CLOCK_MONOTONIC, &At)) != 0 && errno == EINTR) {
    }
    return Result == 0;
}

} // namespace platform
