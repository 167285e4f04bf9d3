#include <soundsystem/platform/Memory.h>

#include <soundsystem/platform/win32/Win32.h>

#include <malloc.h>

namespace platform {

// Committed memory is charged against the page file at once, but a page takes physical memory only
// when it is first written, which is what the callers count on.
void* ReserveMemory(std::size_t Size) {
    return ::VirtualAlloc(nullptr, Size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void FreeMemory(void* Block, std::size_t) {
    if (Block)
        ::VirtualFree(Block, 0, MEM_RELEASE);
}

// Decommitted and committed again: the pages are given back and read as zeros afterwards
// (MEM_RESET would leave their old bytes readable until the system takes them).
void DiscardMemory(void* Start, std::size_t Size) {
    const auto Page = static_cast<std::uintptr_t>(PageSize());
    const auto At = reinterpret_cast<std::uintptr_t>(Start);
    const std::uintptr_t First = (At + Page - 1) / Page * Page, Last = (At + Size) / Page * Page;
    if (Last <= First)
        return;
    if (::VirtualFree(reinterpret_cast<void*>(First), Last - First, MEM_DECOMMIT))
        ::VirtualAlloc(reinterpret_cast<void*>(First), Last - First, MEM_COMMIT, PAGE_READWRITE);
}

// Windows has no call that makes anonymous pages present without writing them.
bool PrefaultMemory(void*, std::size_t) {
    return false;
}

std::size_t PageSize() {
    SYSTEM_INFO Info;
    ::GetSystemInfo(&Info);
    return Info.dwPageSize;
}

std::uint64_t PhysicalMemorySize() {
    MEMORYSTATUSEX Status;
    Status.dwLength = sizeof Status;
    return ::GlobalMemoryStatusEx(&Status) ? Status.ullTotalPhys : 0;
}

void ReleaseFreeMemory() {
    ::_heapmin();
}

void WipeMemory(void* Start, std::size_t Size) {
    ::SecureZeroMemory(Start, Size);
}

} // namespace platform
