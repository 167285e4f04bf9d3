#pragma once
// Allocation that can be told to fail: this test program replaces the global operator new, and the
// next allocation of exactly the armed size raises std::bad_alloc (or gives nullptr where nothrow).

#include <cstddef>

namespace soundtest {

// Arms the failure for the next allocation of Size bytes; 0 disarms (keeping AllocationFailed).
void FailNextAllocationOf(std::size_t Size);
// True once the armed allocation has failed (which disarms it).
bool AllocationFailed();

} // namespace soundtest
