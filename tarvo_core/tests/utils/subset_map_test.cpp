/*
 * Checks set operations on sorted index subsets that remember the size of their full set. Results
 * are compared as whole maps or through their subset, and the last test covers how bad input is
 * reported, first with a recording handler and then without one.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tarvo_core/utils/subset_map.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Indices = std::vector<int32_t>;

TEST(SubsetMap, SetOperations) {
    struct Case {
        Indices a;
        Indices b;
        int32_t n;
        Indices expectedUnion;
        Indices expectedIntersection;
    };
    const Case cases[] = {
        {{1, 3}, {2, 3}, 5, {1, 2, 3}, {3}},
        {{}, {0, 4}, 5, {0, 4}, {}},
        {{0, 1, 2}, {0, 1, 2}, 3, {0, 1, 2}, {0, 1, 2}},
        {{0, 2, 4, 6}, {1, 3, 5}, 7, {0, 1, 2, 3, 4, 5, 6}, {}},
        {{}, {}, 0, {}, {}},
    };
    for (const Case& c : cases) {
        const SubsetMap a(c.a, c.n);
        const SubsetMap b(c.b, c.n);
        EXPECT_EQ(Union(a, b), SubsetMap(c.expectedUnion, c.n));
        EXPECT_EQ(a.Union(b), SubsetMap(c.expectedUnion, c.n));
        EXPECT_EQ(Intersection(a, b), SubsetMap(c.expectedIntersection, c.n));
        EXPECT_EQ(a.Intersection(b).GetFullSetSize(), c.n);
    }
}

TEST(SubsetMap, ComplementAndEveryNth) {
    EXPECT_EQ(SubsetMap({1, 3}, 5).Complement().GetSubset(), (Indices{0, 2, 4}));
    EXPECT_EQ(SubsetMap({}, 4).Complement().GetSubset(), (Indices{0, 1, 2, 3}));
    EXPECT_EQ(SubsetMap({0, 1, 2}, 3).Complement().GetSubset(), Indices{});
    // Five indices less two leave three, and the capacity must be exactly that, with no slack from
    // growing.
    EXPECT_EQ(SubsetMap({1, 3}, 5).Complement().GetSubset().capacity(), 3u);
    EXPECT_EQ(SubsetMap({1, 3}, 5).Complement().GetFullSetSize(), 5);

    const SubsetMap evens({0, 2, 4, 6, 8}, 10);
    // The step counts positions in the subset, not index values: positions 0, 2 and 4 hold 0, 4
    // and 8.
    EXPECT_EQ(evens.EveryNth(2).GetSubset(), (Indices{0, 4, 8}));
    EXPECT_EQ(evens.EveryNth(1), evens);
    EXPECT_EQ(evens.EveryNth(3).GetSubset(), (Indices{0, 6}));
    // A step beyond the subset's size still keeps the first index.
    EXPECT_EQ(evens.EveryNth(9).GetSubset(), (Indices{0}));
    EXPECT_EQ(evens.EveryNth(2).GetFullSetSize(), 10);
    EXPECT_EQ(evens.GetSize(), 5);
}

using SubsetMapAsserts = testing::LogCaptureTest;

TEST_F(SubsetMapAsserts, MismatchedSizesUnsortedIndicesAndZeroStepsAreProgrammerErrors) {
    // A static list can be used by the lambda without a capture; clearing it keeps repeated runs
    // in one process apart.
    static std::vector<std::string> reports;
    reports.clear();
    assert_impl::SetOnAssertFn([](const char* expression, const char*, const char* file, int) {
        reports.push_back(std::string(file) + ": " + expression);
        // Returning false lets the code carry on, so one test can gather all four reports.
        return false;
    });
    const std::string file = "tarvo_core/src/utils/subset_map: ";
    Union(SubsetMap({1}, 3), SubsetMap({1}, 4));
    Intersection(SubsetMap({1}, 3), SubsetMap({1}, 4));
    SubsetMap({3, 1}, 5);
    const SubsetMap empty = SubsetMap({1, 2}, 5).EveryNth(0);
    EXPECT_EQ(empty.GetSize(), 0);
    EXPECT_EQ(reports,
              (std::vector<std::string>{file + "A.GetFullSetSize() == B.GetFullSetSize()",
                                        file + "A.GetFullSetSize() == B.GetFullSetSize()",
                                        file + "std::is_sorted(subset.begin(), subset.end())", file + "n >= 1"}));
    // With the recording handler still in place, the unsorted list below would be reported and
    // survive, and the expected SIGTRAP would not come.
    assert_impl::SetOnAssertFn({});
    EXPECT_EXIT(SubsetMap({2, 1}, 5), ::testing::KilledBySignal(SIGTRAP), "");
}

} // namespace
} // namespace tarvo
