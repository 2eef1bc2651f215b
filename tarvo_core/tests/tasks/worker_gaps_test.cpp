// What a thread keeps of the gaps after each loop site: whether they have mostly been long, which
// decides whether a loop's caller parks the waiting workers for the serial work that follows.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "tarvo_core/src/tasks/worker_gaps.h"

namespace tarvo::tasks_impl {
namespace {

using std::chrono::microseconds;

void BusyFor(microseconds length) {
    const auto until = std::chrono::steady_clock::now() + length;
    while (std::chrono::steady_clock::now() < until) {
    }
}

struct MostlyLongCase {
    const char* name;
    int longGaps;
    int shortGaps;
    bool mostlyLong;
};

// Long gaps last 150 us (at least: a loaded machine only stretches them), short ones nothing;
// the question is put against 100 us.
TEST(WorkerGapsTest, GapsAreMostlyLongWhenThreeInFourAreOfTheKnownOnes) {
    const MostlyLongCase cases[] = {
        {"every gap long", 8, 0, true},
        {"three in four long", 6, 2, true},
        {"fewer than three in four long", 5, 3, false},
        {"every gap short", 0, 8, false},
        {"too few gaps known", 3, 0, false},
        {"long ones pushed out by the last sixteen", 8, 16, false},
    };
    for (const MostlyLongCase& c : cases) {
        SCOPED_TRACE(c.name);
        WorkerGaps gaps;
        constexpr uintptr_t kSite = 0x1234;
        constexpr uintptr_t kOtherSite = 0x5678;
        for (int i = 0; i < c.longGaps + c.shortGaps; ++i) {
            gaps.BeginWait(kSite);
            if (i < c.longGaps) {
                BusyFor(microseconds(150));
            }
            gaps.EndWait();
            // Another site's gaps between them count only for that site.
            gaps.BeginWait(kOtherSite);
            BusyFor(microseconds(c.mostlyLong ? 0 : 150));
            gaps.EndWait();
        }
        gaps.BeginWait(kSite);
        EXPECT_EQ(gaps.GapsMostlyLongerThan(microseconds(100)), c.mostlyLong);
    }
}

TEST(WorkerGapsTest, NoWaitHasNoGaps) {
    WorkerGaps gaps;
    EXPECT_FALSE(gaps.GapsMostlyLongerThan(microseconds(0)));
    gaps.BeginWait(1);
    gaps.EndWait();
    EXPECT_FALSE(gaps.GapsMostlyLongerThan(microseconds(0)));
}

} // namespace
} // namespace tarvo::tasks_impl
