/*
 * Gathers output in one buffer shared by the whole program and keeps the first write error, after
 * which further output is dropped. Finish has to come last, as nothing else flushes the rest and
 * reports the error.
 */
#include "Output.h"

#include <soundsystem/platform/File.h>

#include <cerrno>
#include <cstring>

namespace {

char Buffer[1 << 16];
std::size_t Buffered = 0;
int Failure = 0; // errno of the first failed write
// Standard output was closed at the start; /dev/null in its place would accept writes, so WriteOut
// fails them itself.
bool Closed = false;

void WriteOut(const char* Data, std::size_t Size) {
    if (Failure || Size == 0)
        return;
    if (Closed) {
        Failure = EBADF;
        return;
    }
    while (Size > 0) {
        const std::int64_t n = platform::WriteFile(platform::StandardOutput, Data, Size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            Failure = n < 0 ? errno : EIO;
            return;
        }
        Data += n;
        Size -= static_cast<std::size_t>(n);
    }
}

} // namespace

void TOutput::GuardStandardDescriptors() {
    if (platform::GuardStandardDescriptors() & (1u << platform::StandardOutput))
        Closed = true;
}

void TOutput::Write(const void* Data, std::size_t Size) {
    const auto* p = static_cast<const char*>(Data);
    if (Buffered + Size > sizeof Buffer) {
        Flush();
        // A block of 65536 bytes or more skips the buffer; flushing first keeps the order.
        if (Size >= sizeof Buffer) {
            WriteOut(p, Size);
            return;
        }
    }
    std::memcpy(Buffer + Buffered, p, Size);
    Buffered += Size;
}

void TOutput::Flush() {
    WriteOut(Buffer, Buffered);
    Buffered = 0;
}

bool TOutput::Finish(std::string& Reason) {
    Flush();
    if (Failure)
        Reason = std::strerror(Failure);
    return Failure == 0;
}
