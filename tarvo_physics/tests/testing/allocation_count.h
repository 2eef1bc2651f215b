#pragma once

// Counts the heap allocations of the calling thread, so that a test sees whether a path
// allocates. Sanitizers bring their own allocation functions; there nothing is counted and
// TARVO_COUNTS_ALLOCATIONS stays undefined.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define TARVO_COUNTS_ALLOCATIONS 1
#endif

namespace tarvo::testing {

// The allocations made on this thread so far through operator new (0 where none are counted).
long ThreadAllocations();

} // namespace tarvo::testing
