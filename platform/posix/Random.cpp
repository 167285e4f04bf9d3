/*
 * Fills a buffer from the kernel's random source, looping because one call may deliver fewer bytes
 * than asked.
 */
#include <soundsystem/platform/Random.h>

#include <cerrno>
#include <cstdint>

#include <sys/random.h>

namespace platform {

bool RandomBytes(void* Buffer, std::size_t Size) {
    auto* P = static_cast<std::uint8_t*>(Buffer);
    while (Size > 0) {
        const ssize_t N = ::getrandom(P, Size, 0);
        if (N < 0) {
            if (errno == EINTR)
                continue;
            // The buffer may be partly filled by now.
            return false;
        }
        P += N;
        Size -= static_cast<std::size_t>(N);
    }
    return true;
}

} // namespace platform
