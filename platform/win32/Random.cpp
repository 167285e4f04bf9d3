/*
 * Fills a buffer from the system's random generator; after a failure it may be partly filled.
 */
#include <soundsystem/platform/Random.h>

#include <soundsystem/platform/win32/Win32.h>

#include <bcrypt.h>
#include <cstdint>

namespace platform {

bool RandomBytes(void* Buffer, std::size_t Size) {
    auto* P = static_cast<std::uint8_t*>(Buffer);
    while (Size > 0) {
        // The call's length is a 32-bit ULONG: 2.5 GiB goes as 1, 1 and 0.5 GiB.
        const ULONG Piece = ULONG(std::min<std::size_t>(Size, 1u << 30));
        if (::BCryptGenRandom(nullptr, P, Piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
            return false;
        P += Piece;
        Size -= Piece;
    }
    return true;
}

} // namespace platform
