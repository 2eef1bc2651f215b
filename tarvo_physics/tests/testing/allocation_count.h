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

// While one lives, an allocation of more than `bytes` on this thread through operator new throws
// std::bad_alloc, as when memory runs out (where nothing is counted, nothing is refused either).
class ScopedAllocationCeiling {
public:
    explicit ScopedAllocationCeiling(unsigned long bytes);
    ~ScopedAllocationCeiling();
    ScopedAllocationCeiling(const ScopedAllocationCeiling&) = delete;
    ScopedAllocationCeiling& operator=(const ScopedAllocationCeiling&) = delete;

    // Whether an allocation was refused since the ceiling was set.
    bool Refused() const;

private:
    unsigned long _previous;
};

} // namespace tarvo::testing
