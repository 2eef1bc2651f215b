// An element assembly allocates its per-call state (bitmaps, candidate masks, element lists and
// tasks) and nothing per batch or per work item, so the count of heap allocations of one call
// must not grow with the body. This program replaces the global allocation functions (and,
// outside the sanitizer builds, malloc itself) to count the allocations of every thread while the
// counter is on; it is a program of its own so that no other test runs with the replacements.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "element_operations/mass_body.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};

void CountAllocation() {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

void* AllocateOrThrow(size_t bytes) {
    void* p = std::malloc(bytes != 0 ? bytes : 1);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void* AllocateAlignedOrThrow(size_t bytes, std::align_val_t alignment) {
    const size_t a = static_cast<size_t>(alignment);
    void* p = std::aligned_alloc(a, (bytes + a - 1) / a * a);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

} // namespace

void* operator new(size_t bytes) {
    CountAllocation();
    return AllocateOrThrow(bytes);
}
void* operator new[](size_t bytes) {
    CountAllocation();
    return AllocateOrThrow(bytes);
}
void* operator new(size_t bytes, std::align_val_t alignment) {
    CountAllocation();
    return AllocateAlignedOrThrow(bytes, alignment);
}
void* operator new[](size_t bytes, std::align_val_t alignment) {
    CountAllocation();
    return AllocateAlignedOrThrow(bytes, alignment);
}
// The non-throwing forms too (the standard library's temporary buffers use them), so that
// every allocation is counted and every release matches its allocation.
void* operator new(size_t bytes, const std::nothrow_t&) noexcept {
    CountAllocation();
    return std::malloc(bytes != 0 ? bytes : 1);
}
void* operator new[](size_t bytes, const std::nothrow_t&) noexcept {
    CountAllocation();
    return std::malloc(bytes != 0 ? bytes : 1);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    std::free(p);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
extern "C" {
void* __libc_malloc(size_t bytes);
void* __libc_calloc(size_t count, size_t bytes);
void* __libc_realloc(void* p, size_t bytes);

void* malloc(size_t bytes) {
    CountAllocation();
    return __libc_malloc(bytes);
}
void* calloc(size_t count, size_t bytes) {
    CountAllocation();
    return __libc_calloc(count, bytes);
}
void* realloc(void* p, size_t bytes) {
    CountAllocation();
    return __libc_realloc(p, bytes);
}
}
#endif

namespace {

using tarvo::testing::AssembleMass;
using tarvo::testing::MassBody;

// Allocations of one assembly of the mass operation (Hessian only), after a first call that
// warms the scheduler's queues up: the fewest of a few calls. The scheduler's own share (its
// task records and the blocks of its queues, which grow as the queue positions move on) varies
// by a few from call to call; one allocation per work item or batch would add thousands.
int CountPerCall(MassBody& body) {
    const auto op = body.MakeMassOp();
    AssembleMass<false, true>(body, op, {}, {}, nullptr);
    int fewest = 1 << 30;
    for (int repeat = 0; repeat < 10; ++repeat) {
        gAllocations = 0;
        gCounting = true;
        AssembleMass<false, true>(body, op, {}, {}, nullptr);
        gCounting = false;
        fewest = std::min(fewest, gAllocations.load());
    }
    return fewest;
}

TEST(ElementAssemblyAllocations, PerCallCountDoesNotGrowWithTheBody) {
    tarvo::TaskScheduler scheduler(7);
    MassBody cube({10, 10, 10});
    MassBody block({20, 20, 50});
    ASSERT_EQ(block.NumElements(), 100000);
    const int small = CountPerCall(cube);
    const int large = CountPerCall(block);
    // The parallel path ran: the candidate masks and tasks are on the heap.
    EXPECT_GT(small, 0);
    EXPECT_NEAR(small, large, 6);
    EXPECT_LT(large, block.structure.GetNumSubTasks() / 10);
}

} // namespace
