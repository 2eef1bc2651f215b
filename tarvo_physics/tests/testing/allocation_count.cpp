/*
 * Replaces the global operator new and delete to count allocations per thread and refuse those
 * above a ceiling. The base forms of new share three thread-local variables and do the counting
 * and the check; the array forms forward to them. A ceiling object installs its limit and puts the
 * previous one back when destroyed, so ceilings nest if destroyed in reverse order. Without
 * TARVO_COUNTS_ALLOCATIONS only stubs remain.
 */
#include "testing/allocation_count.h"

#include <cstdlib>
#include <new>

#ifdef TARVO_COUNTS_ALLOCATIONS
// The replacements below pair malloc with free throughout, which the compiler cannot see.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local long t_allocations = 0;
// The largest unsigned long stands for no ceiling.
thread_local unsigned long t_ceiling = ~0ul;
thread_local bool t_refused = false;
} // namespace
void* operator new(std::size_t size) {
    // Counted before the check, so a refused request counts too.
    ++t_allocations;
    if (size > t_ceiling) {
        t_refused = true;
        throw std::bad_alloc();
    }
    // malloc(0) may return null, which would pass for exhausted memory, so an empty request asks
    // for one byte.
    if (void* p = std::malloc(size != 0 ? size : 1)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
    // Forwarding keeps an array allocation at one count.
    return ::operator new(size);
}
void* operator new(std::size_t size, std::align_val_t alignment) {
    ++t_allocations;
    if (size > t_ceiling) {
        t_refused = true;
        throw std::bad_alloc();
    }
    const std::size_t a = static_cast<std::size_t>(alignment);
    // The size is rounded up to a multiple of the alignment: 100 bytes at alignment 64 become 128.
    if (void* p = std::aligned_alloc(a, (size + a - 1) / a * a)) {
        return p;
    }
    throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
    return ::operator new(size, alignment);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    std::free(p);
}
#pragma GCC diagnostic pop
#endif

long tarvo::testing::ThreadAllocations() {
#ifdef TARVO_COUNTS_ALLOCATIONS
    return t_allocations;
#else
    return 0;
#endif
}

#ifdef TARVO_COUNTS_ALLOCATIONS
tarvo::testing::ScopedAllocationCeiling::ScopedAllocationCeiling(unsigned long bytes) : _previous(t_ceiling) {
    t_ceiling = bytes;
    t_refused = false;
}
tarvo::testing::ScopedAllocationCeiling::~ScopedAllocationCeiling() {
    t_ceiling = _previous;
}
bool tarvo::testing::ScopedAllocationCeiling::Refused() const {
    return t_refused;
}
#else
tarvo::testing::ScopedAllocationCeiling::ScopedAllocationCeiling(unsigned long bytes) : _previous(bytes) {}
tarvo::testing::ScopedAllocationCeiling::~ScopedAllocationCeiling() = default;
bool tarvo::testing::ScopedAllocationCeiling::Refused() const {
    return false;
}
#endif
