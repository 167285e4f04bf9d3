/*
 * Serves the global operator new and delete from malloc and free, with a failure that strikes
 * once, at the first request of exactly the armed size. The state is atomic, so the request may
 * come from another thread than the one that armed it.
 */
#include "AllocationFailure.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> Armed{0};
std::atomic<bool> Failed{false};

bool ShouldFail(std::size_t Size) {
    // A copy, because a failed exchange overwrites it. Size 0 is turned away first, since 0 also
    // means disarmed and would match.
    std::size_t Expected = Size;
    if (Size == 0 || !Armed.compare_exchange_strong(Expected, 0))
        return false;
    Failed = true;
    return true;
}

void* Allocate(std::size_t Size) {
    if (ShouldFail(Size))
        throw std::bad_alloc();
    // malloc(0) may return null, which would look like a lack of memory.
    if (void* Block = std::malloc(Size ? Size : 1))
        return Block;
    throw std::bad_alloc();
}

void* AllocateOrNull(std::size_t Size) noexcept {
    if (ShouldFail(Size))
        return nullptr;
    return std::malloc(Size ? Size : 1);
}

} // namespace

namespace soundtest {

void FailNextAllocationOf(std::size_t Size) {
    // Cleared before arming, so that a failure striking right afterwards is not erased.
    if (Size)
        Failed = false;
    Armed = Size;
}

bool AllocationFailed() {
    return Failed;
}

} // namespace soundtest

void* operator new(std::size_t Size) {
    return Allocate(Size);
}
void* operator new[](std::size_t Size) {
    return Allocate(Size);
}
void* operator new(std::size_t Size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(Size);
}
void* operator new[](std::size_t Size, const std::nothrow_t&) noexcept {
    return AllocateOrNull(Size);
}
void operator delete(void* Block) noexcept {
    std::free(Block);
}
void operator delete[](void* Block) noexcept {
    std::free(Block);
}
void operator delete(void* Block, std::size_t) noexcept {
    std::free(Block);
}
void operator delete[](void* Block, std::size_t) noexcept {
    std::free(Block);
}
void operator delete(void* Block, const std::nothrow_t&) noexcept {
    std::free(Block);
}
void operator delete[](void* Block, const std::nothrow_t&) noexcept {
    std::free(Block);
}
