// An element assembly allocates its per-call state (bitmaps, candidate masks, element lists and
// tasks) and nothing per batch or per work item, so the count of heap allocations of one call
// must not grow with the body. This program replaces the global allocation functions (and,
// outside the sanitizer builds, malloc itself) to count the allocations of every thread while the
// counter is on; it is a program of its own so that no other test runs with the replacements.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

#include "element_operations/mass_body.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace {

std::atomic<bool> gCounting{false};
std::atomic<int> gAllocations{0};

// Every thread's allocations count: the assembly's workers allocate too.
void CountAllocation() {
    if (gCounting.load(std::memory_order_relaxed)) {
        gAllocations.fetch_add(1, std::memory_order_relaxed);
    }
}

} // namespace

#include "utils/counting_allocation_functions.h"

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
