/*
 * Exercises a graph stored as two arrays, where row i holds the targets between offsets[i] and
 * offsets[i + 1]. The tests build graphs row by row, sort each row, transpose and view them, then
 * compare plain vectors with hand-worked or separately sorted results. Random cases use fixed
 * seeds, so each run sees the same rows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/graph.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::MakeGraph;
using testing::Rows;
using testing::ToRows;
using testing::ToVector;
using V = std::vector<int>;

class GraphAssertTest : public testing::LogCaptureTest {};

TEST(GraphTest, BuilderRowsAndReturnedCounts) {
    GraphBuilder builder(-1, 0);
    EXPECT_EQ(ToVector(builder.offsets), V{0});
    EXPECT_EQ(builder.NumRows(), 0);
    const int row[] = {4, 7};
    // PushBack takes a half-open pointer range and returns the row count after the append. The
    // empty range on the next line still makes a row, which repeats the last offset: {0, 2, 2}.
    EXPECT_EQ(builder.PushBack(row, row + 2), 1);
    EXPECT_EQ(builder.PushBack(row, row), 2);
    EXPECT_EQ(ToVector(builder.targets), (V{4, 7}));
    EXPECT_EQ(ToVector(builder.offsets), (V{0, 2, 2}));

    // Finishing moves the arrays: the graph owns the very storage the builder grew.
    const int* storage = builder.targets.data();
    const Graph<int, int, DynamicArray> graph = std::move(builder).Finish();
    EXPECT_EQ(graph.targets.data(), storage);
    EXPECT_EQ(ToRows(graph), (Rows{{4, 7}, {}}));
}

TEST(GraphTest, BuilderReservesAndGrowsByHalf) {
    GraphBuilder builder(10, 5);
    EXPECT_GE(builder.offsets.capacity(), 11u);
    EXPECT_EQ(builder.targets.capacity(), 5u);
    const std::vector<int> six(6, 1);
    builder.PushBack(six.data(), six.data() + 6);
    // Needed 6 > 5: max(1.5 x 5, 6, 8) = 8.
    EXPECT_EQ(builder.targets.capacity(), 8u);
    const std::vector<int> many(20, 2);
    // Now 26 targets are needed and half as much again as 8 is only 12, so the need itself decides
    // the capacity.
    builder.PushBack(many.data(), many.data() + 20);
    EXPECT_EQ(builder.targets.capacity(), 26u);
    EXPECT_EQ(builder.offsets.back(), 26);
}

TEST(GraphTest, EmptyFormsHaveNoRows) {
    Graph<int, int, DynamicArray> none;
    Graph<int, int, DynamicArray> single;
    single.offsets.push_back(0);
    EXPECT_EQ(none.NumRows(), 0);
    EXPECT_EQ(single.NumRows(), 0);
    // A graph may hold no offsets at all or the single offset 0. Both mean zero rows, and sorting
    // must keep each form as it is.
    const Graph<int, int, DynamicArray> sortedNone = std::move(none).SortTargets(std::less<int>());
    const Graph<int, int, DynamicArray> sortedSingle = std::move(single).SortTargets(std::less<int>());
    EXPECT_TRUE(sortedNone.offsets.empty());
    EXPECT_EQ(ToVector(sortedSingle.offsets), V{0});
}

TEST(GraphTest, SortTargetsSortsSourceAndCopy) {
    Graph<int, int, DynamicArray> graph = MakeGraph({{3, 1, 2}, {}, {0}});
    // Despite the move, the source keeps its arrays: its rows are sorted in place and the result
    // is a copy in separate storage, so reading graph afterwards is intended.
    const Graph<int, int, DynamicArray> sorted = std::move(graph).SortTargets(std::less<int>());
    EXPECT_EQ(ToRows(sorted), (Rows{{1, 2, 3}, {}, {0}}));
    EXPECT_EQ(ToRows(graph), (Rows{{1, 2, 3}, {}, {0}}));
    EXPECT_NE(sorted.targets.data(), graph.targets.data());
    EXPECT_EQ(sorted.targets.GetAllocator(), graph.targets.GetAllocator());
}

TEST(GraphTest, SortTargetsInParallelMatchesSerialSort) {
    TaskScheduler scheduler(4);
    std::mt19937 random(7);
    Rows rows(3000);
    for (std::vector<int>& row : rows) {
        row.resize(random() % 40);
        for (int& t : row) {
            t = static_cast<int>(random() % 1000);
        }
    }
    Graph<int, int, DynamicArray> graph = MakeGraph(rows);
    const Graph<int, int, DynamicArray> sorted = std::move(graph).SortTargets(std::greater<int>());
    for (std::vector<int>& row : rows) {
        std::sort(row.begin(), row.end(), std::greater<int>());
    }
    EXPECT_EQ(ToRows(sorted), rows);
}

TEST(GraphTest, TransposeCases) {
    struct Case {
        Rows rows;
        int numNodes;
        std::vector<int> offsets;
        std::vector<int> targets;
    };
    const Case cases[] = {
        {{}, -1, {0}, {}},
        {{{}, {}}, 4, {0, 0, 0, 0, 0}, {}},
        {{{2, 1}, {2}, {}}, -1, {0, 0, 1, 3}, {0, 0, 1}},
        // A repeated edge gives its source twice; extra nodes give empty rows at the end.
        {{{5, 5}, {0}}, 7, {0, 1, 1, 1, 1, 1, 3, 3}, {1, 0, 0}},
    };
    // In the third case nobody targets node 0, row 0 targets node 1, and rows 0 and 1 target node
    // 2. That gives offsets {0, 0, 1, 3} and sources {0, 0, 1}.
    for (const Case& c : cases) {
        const Graph<int, int, DynamicArray> transposed = Transpose(MakeGraph(c.rows), c.numNodes);
        EXPECT_EQ(ToVector(transposed.offsets), c.offsets);
        EXPECT_EQ(ToVector(transposed.targets), c.targets);
    }
}

TEST(GraphTest, TransposeTwiceGivesSortedOriginal) {
    std::mt19937 random(3);
    Rows rows(200);
    for (std::vector<int>& row : rows) {
        row.resize(random() % 10);
        for (int& t : row) {
            t = static_cast<int>(random() % 300);
        }
    }
    // Transposing lists sources in ascending order, so doing it twice sorts each row. The counts
    // are explicit because targets reach 299 and trailing empty rows must survive.
    const Graph<int, int, DynamicArray> back = Transpose(Transpose(MakeGraph(rows), 300), 200);
    for (std::vector<int>& row : rows) {
        std::sort(row.begin(), row.end());
    }
    EXPECT_EQ(ToRows(back), rows);
}

TEST_F(GraphAssertTest, TransposeLeavesOutTargetsOutsideTheNodes) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // With two nodes only targets 0 and 1 are in range. Both 3 and -1 are dropped, yet a single
    // report is made for the whole call.
    const Graph<int, int, DynamicArray> transposed = Transpose(MakeGraph({{0, 3, -1}, {1}}), 2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Graph target outside the node range");
    EXPECT_EQ(ToRows(transposed), (Rows{{0}, {1}}));
}

TEST(GraphTest, ViewReadsTheOwningArrays) {
    const Graph<int, int, DynamicArray> graph = MakeGraph({{1, 2}, {0}});
    const Graph<int const, int const, Span> view = MakeGraphView(graph);
    EXPECT_EQ(view.NumRows(), 2);
    EXPECT_EQ(view.targets.data(), graph.targets.data());
    EXPECT_EQ(ToRows(view), ToRows(graph));
    // The row count comes from the offsets alone: without any, the view has zero rows although its
    // targets are not empty.
    const Graph<int const, unsigned long const, Span> wide{Span<unsigned long const>(), view.targets};
    EXPECT_EQ(wide.NumRows(), 0);
}

} // namespace
} // namespace tarvo
