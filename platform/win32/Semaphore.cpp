#include <soundsystem/platform/Semaphore.h>

#include <soundsystem/platform/win32/Win32.h>

#include <climits>

namespace platform {

// A kernel semaphore: releasing one takes no lock of ours.
struct TSemaphore::TImpl {
    HANDLE Semaphore = ::CreateSemaphoreW(nullptr, 0, LONG_MAX, nullptr);
};

TSemaphore::TSemaphore() : FImpl(std::make_unique<TImpl>()) {}

TSemaphore::~TSemaphore() {
    if (FImpl->Semaphore)
        ::CloseHandle(FImpl->Semaphore);
}

void TSemaphore::Post() {
    ::ReleaseSemaphore(FImpl->Semaphore, 1, nullptr);
}

void TSemaphore::Wait() {
    ::WaitForSingleObject(FImpl->Semaphore, INFINITE);
}

bool TSemaphore::WaitUntil(std::chrono::steady_clock::time_point When) {
    using namespace std::chrono;
    // A wait in milliseconds may end a little before the time: it is then waited again.
    for (;;) {
        const auto Now = steady_clock::now();
        if (Now >= When)
            return ::WaitForSingleObject(FImpl->Semaphore, 0) == WAIT_OBJECT_0;
        const auto Left = ceil<milliseconds>(When - Now).count();
        const DWORD Ms = DWORD(std::min<long long>(Left, 0x7FFFFFFF));
        const DWORD Result = ::WaitForSingleObject(FImpl->Semaphore, Ms);
        if (Result == WAIT_OBJECT_0)
            return true;
        if (Result != WAIT_TIMEOUT)
            return false;
    }
}

} // namespace platform
