#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <vector>

#include "tarvo_core/tasks/parallel_sort.h"

#include "bound_scheduler.h"

namespace tarvo {
namespace {

// Many repeats, so that equal keys meet at every merge.
std::vector<int> RandomWithDuplicates(int count, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-count / 8 - 1, count / 8 + 1);
    std::vector<int> values(static_cast<size_t>(count));
    for (int& v : values) {
        v = value(random);
    }
    return values;
}

// Every size around the serial threshold and a large one, at depths from none to deeper than the
// workers, with and without a scheduler: the result is std::sort's.
TEST(ParallelSort, EqualsStdSortForEverySizeDepthAndScheduler) {
    const int sizes[] = {0, 1, 2, 255, 256, 257, 1000, 1000000};
    for (int workers : {-1, 0, 4}) {
        testing::BoundScheduler scheduler;
        if (workers >= 0) {
            scheduler.Bind(workers);
        }
        for (int size : sizes) {
            for (int depth : {0, 1, 3, 6}) {
                std::vector<int> values = RandomWithDuplicates(size, static_cast<unsigned>(size * 7 + depth));
                std::vector<int> expected = values;
                std::sort(expected.begin(), expected.end());
                ParallelSort(values.data(), values.data() + values.size(), std::less<int>(), depth);
                ASSERT_EQ(values, expected) << "size " << size << ", depth " << depth << ", workers " << workers;
            }
        }
    }
}

// Already ordered, reversed and constant inputs are where a merge's boundaries go wrong.
TEST(ParallelSort, OrderedReversedAndConstantInputs) {
    testing::BoundScheduler scheduler;
    scheduler.Bind(3);
    const int size = 10007;
    std::vector<int> ascending(size);
    for (int i = 0; i < size; ++i) {
        ascending[i] = i;
    }
    std::vector<int> descending(ascending.rbegin(), ascending.rend());
    const std::vector<int> constant(size, 42);
    for (const std::vector<int>& input : {ascending, descending, constant}) {
        std::vector<int> values = input;
        ParallelSort(values.data(), values.data() + values.size(), std::less<int>(), 4);
        std::vector<int> expected = input;
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(values, expected);
    }
}

// The comparison decides the order, not the element type's own.
TEST(ParallelSort, FollowsTheComparison) {
    std::vector<int> values = RandomWithDuplicates(5000, 3);
    std::vector<int> expected = values;
    std::sort(expected.begin(), expected.end(), std::greater<int>());
    ParallelSort(values.data(), values.data() + values.size(), std::greater<int>(), 2);
    EXPECT_EQ(values, expected);
}

TEST(ParallelSort, DepthFollowsTheBoundWorkers) {
    testing::BoundScheduler scheduler;
    EXPECT_EQ(ParallelSortDepthForThisThread(), 0);
    const struct {
        int workers;
        int depth;
    } cases[] = {{0, 0}, {1, 0}, {2, 1}, {3, 1}, {4, 2}, {15, 3}, {16, 4}};
    for (const auto& c : cases) {
        scheduler.Bind(c.workers);
        EXPECT_EQ(ParallelSortDepthForThisThread(), c.depth) << c.workers << " workers";
    }
}

} // namespace
} // namespace tarvo
