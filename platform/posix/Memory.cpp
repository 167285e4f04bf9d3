/*
 * Manages memory by whole pages straight from the kernel, beside the C library's heap. A reserved
 * block takes physical pages only as they are touched; these can be faulted in early or given back
 * while the addresses stay valid, and the block must be freed with the size it was reserved with.
 */
#include <soundsystem/platform/Memory.h>

#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <sys/mman.h>
#include <unistd.h>

namespace platform {

void* ReserveMemory(std::size_t Size) {
    void* Block = ::mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (Block == MAP_FAILED)
        return nullptr;
    ::madvise(Block, Size, MADV_NOHUGEPAGE);
    return Block;
}

void FreeMemory(void* Block, std::size_t Size) {
    if (Block)
        ::munmap(Block, Size);
}

void DiscardMemory(void* Start, std::size_t Size) {
    const auto Page = static_cast<std::uintptr_t>(PageSize());
    const auto At = reinterpret_cast<std::uintptr_t>(Start);
    // Rounded inwards, so bytes outside the range are never lost: with 4096-byte pages, At 5000
    // and Size 10000 give 8192 to 12288, one page.
    const std::uintptr_t First = (At + Page - 1) / Page * Page, Last = (At + Size) / Page * Page;
    if (Last > First)
        ::madvise(reinterpret_cast<void*>(First), Last - First, MADV_DONTNEED);
}

bool PrefaultMemory(void* Start, std::size_t Size) {
    return ::madvise(Start, Size, MADV_POPULATE_WRITE) == 0;
}

std::size_t PageSize() {
    return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

std::uint64_t PhysicalMemorySize() {
    const long Pages = ::sysconf(_SC_PHYS_PAGES), Size = ::sysconf(_SC_PAGE_SIZE);
    // Widened before multiplying, so the product cannot overflow a 32-bit long.
    return Pages > 0 && Size > 0 ? std::uint64_t(Pages) * std::uint64_t(Size) : 0;
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

void WipeMemory(void* Start, std::size_t Size) {
    ::explicit_bzero(Start, Size);
}

} // namespace platform
