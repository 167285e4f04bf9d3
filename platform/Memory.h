#pragma once
// Memory straight from the system: blocks whose pages are taken only as they are written, and what
// the machine has.

#include <soundsystem/SoundSystemVersion.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// A zero-filled block of Size bytes that takes memory only for the pages written (no huge pages, so
// the block holds no more than its contents); nullptr when the address space is not there.
void* ReserveMemory(std::size_t Size);
void FreeMemory(void* Block, std::size_t Size);
// Gives back the whole pages in [Start, Start + Size), which read as zeros afterwards. The range
// must lie within one block from ReserveMemory.
void DiscardMemory(void* Start, std::size_t Size);
// Makes the pages in [Start, Start + Size) present and writable ahead of their first write,
// without touching their bytes; false when the system cannot (the caller goes on without).
bool PrefaultMemory(void* Start, std::size_t Size);
std::size_t PageSize();
// The machine's physical memory in bytes; 0 when it cannot be told.
std::uint64_t PhysicalMemorySize();
// Gives the heap's free memory back to the system where the C library keeps it (after many small
// blocks were freed); nothing where it cannot.
void ReleaseFreeMemory();
// Sets Size bytes to zero in a way the compiler cannot leave out (for keys).
void WipeMemory(void* Start, std::size_t Size);

} // namespace platform
