/*
 * Checks the sparsity graphs built from element maps, loose rows, coordinate pairs and dense
 * sizes. Small cases compare offsets and targets written out by hand, while mesh and random cases
 * compare against sets filled by brute force. The tests of bad input record assertions instead of
 * stopping, then look at both the report and the graph that still comes back.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/sparsity_utils.h"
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
using Coordinate = NdArray<int, 2>;

class SparsityGraphTest : public testing::LogCaptureTest {};

Local2GlobalMap MapOf(const Rows& elementNodes, int numFields) {
    Local2GlobalMap map;
    map.Initialize(MakeGraph(elementNodes), numFields);
    return map;
}

// Every pair of indices that share an element, by brute force.
Rows ReferencePattern(const Local2GlobalMap& map, int numRows) {
    // A set sorts its columns and drops duplicates, which is the form expected of a graph row.
    // Indices are used unchecked, so numRows must exceed the largest one in the map.
    std::vector<std::set<int>> sets(static_cast<size_t>(numRows));
    for (int e = 0; e < map.GetNumElements(); ++e) {
        for (const int r : map.GetGlobalIndices(e)) {
            for (const int c : map.GetGlobalIndices(e)) {
                sets[r].insert(c);
            }
        }
    }
    Rows rows;
    for (const std::set<int>& s : sets) {
        rows.emplace_back(s.begin(), s.end());
    }
    return rows;
}

TEST_F(SparsityGraphTest, FromMap) {
    const Local2GlobalMap map = MapOf({{0, 1}, {1, 2}}, 1);
    const Graph<int, int, DynamicArray> graph = MakeSparsityGraph(map);
    // Both elements hold node 1, so row 1 couples to 0, 1 and 2, while rows 0 and 2 have two
    // columns: the offsets run 0, 2, 2 + 3 = 5, 5 + 2 = 7.
    EXPECT_EQ(ToVector(graph.offsets), (V{0, 2, 5, 7}));
    EXPECT_EQ(ToVector(graph.targets), (V{0, 1, 0, 1, 2, 1, 2}));
    // Two rows beyond the highest index are padded as empty, which repeats the last offset.
    EXPECT_EQ(ToVector(MakeSparsityGraph(map, 5).offsets), (V{0, 2, 5, 7, 7, 7}));

    // Rows no element touches stay empty: no diagonal is added there.
    EXPECT_EQ(ToRows(MakeSparsityGraph(MapOf({{3, 4}}, 1))), (Rows{{}, {}, {}, {3, 4}, {3, 4}}));
}

TEST_F(SparsityGraphTest, FromMapWithTooFewRowsAsserts) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // The highest index is 2, so three rows are needed and a request for two is reported. The
    // recorded assertion lets the call go on, and the graph keeps its three rows.
    const Graph<int, int, DynamicArray> graph = MakeSparsityGraph(MapOf({{0, 1}, {1, 2}}, 1), 2);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "numRowsOpt.value() >= numGraphRows");
    EXPECT_EQ(reports[0].message, "Input rows don't match coordinates");
    EXPECT_EQ(reports[0].file, "tarvo_core/src/utils/sparsity_utils");
    EXPECT_EQ(graph.NumRows(), 3);
}

TEST_F(SparsityGraphTest, MeshPatternsMatchBruteForce) {
    TaskScheduler scheduler(4);
    const auto [nodes, tets] = UniformCubeTetMeshData({7, 6, 5}, {1, 1, 1});
    const TetrahedralMesh mesh(nodes, tets);
    for (const int numFields : {1, 3, 4}) {
        Local2GlobalMap map;
        map.Initialize(mesh, numFields);
        // The end of the global range serves as the row count, which gives the reference one set
        // per index.
        const int numRows = map.GetGlobalRange()[1];
        EXPECT_EQ(ToRows(MakeSparsityGraph(map)), ReferencePattern(map, numRows)) << numFields;

        // The workspace form gives the same pattern, now and when called again on its rows.
        std::vector<std::vector<int>> workspace(1, std::vector<int>(2000, 0));
        EXPECT_EQ(ToRows(MakeSparsityGraph(map, workspace)), ReferencePattern(map, numRows)) << numFields;
        // With two surplus rows only the row count is compared, as the pattern itself was checked
        // above.
        EXPECT_EQ(ToRows(MakeSparsityGraph(map, workspace, numRows + 2)).size(), static_cast<size_t>(numRows + 2));
    }
}

TEST_F(SparsityGraphTest, IrregularMapsMatchBruteForce) {
    // Rows of different lengths, repeated nodes and unused nodes.
    std::mt19937 random(11);
    Rows elements(300);
    for (std::vector<int>& element : elements) {
        // Lengths run from 0 to 5, so an element may be empty, and nodes are drawn from 0 to 149.
        element.resize(random() % 6);
        for (int& node : element) {
            node = static_cast<int>(random() % 150);
        }
    }
    // Repeats a node within one element and leaves nodes 150 to 169 unused, so the rows in between
    // must come out empty.
    elements.push_back({170, 170});
    for (const int numFields : {1, 2, 3}) {
        const Local2GlobalMap map = MapOf(elements, numFields);
        const int numRows = map.GetGlobalRange()[1];
        EXPECT_EQ(ToRows(MakeSparsityGraph(map)), ReferencePattern(map, numRows)) << numFields;
    }
}

TEST_F(SparsityGraphTest, RowsAndCoordinatesMatchBruteForce) {
    TaskScheduler scheduler(4);
    std::mt19937 random(21);
    const int numRows = 1500;
    Rows rows(static_cast<size_t>(numRows));
    std::vector<Coordinate> coordinates;
    // Ten sets more than there are filled rows, to match the numRows + 10 requested below.
    std::vector<std::set<int>> reference(static_cast<size_t>(numRows) + 10);
    for (int r = 0; r < numRows; ++r) {
        const int count = static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k) {
            // Up to 11 draws from 60 columns can repeat a column, so the rows and the coordinates
            // carry duplicates that the set drops.
            const int c = static_cast<int>(random() % 60);
            rows[r].push_back(c);
            coordinates.push_back({r, c});
            reference[r].insert(c);
        }
    }
    // Shuffling breaks up the row order in which the pairs were made, so the coordinate form has
    // to group rows as well as sort columns.
    std::shuffle(coordinates.begin(), coordinates.end(), random);
    Rows expected;
    for (const std::set<int>& row : reference) {
        expected.emplace_back(row.begin(), row.end());
    }
    EXPECT_EQ(ToRows(MakeSparsityGraph(std::move(rows), numRows + 10)), expected);
    EXPECT_EQ(ToRows(MakeSparsityGraph(coordinates, numRows + 10)), expected);
}

TEST_F(SparsityGraphTest, WorkspaceForm) {
    const Local2GlobalMap map = MapOf({{0, 1}, {1, 2}}, 1);
    std::vector<std::vector<int>> empty;
    // Without a first row there is no width to work with, so the result lacks even the leading
    // zero offset, although ten rows are requested.
    const Graph<int, int, DynamicArray> none = MakeSparsityGraph(map, empty, 10);
    EXPECT_TRUE(none.offsets.empty());
    EXPECT_TRUE(none.targets.empty());

    // Rows are added to the width of the first row and keep the sorted rows afterwards.
    std::vector<std::vector<int>> workspace = {{9, 9, 9, 9, 9}};
    EXPECT_EQ(ToRows(MakeSparsityGraph(map, workspace)), (Rows{{0, 1}, {0, 1, 2}, {1, 2}}));
    ASSERT_EQ(workspace.size(), 3u);
    // Row 1 receives 0, 1, 1, 2 and shrinks to three distinct columns. What lies behind them is
    // left over, so it is not compared.
    EXPECT_EQ(V(workspace[1].begin(), workspace[1].begin() + 3), (V{0, 1, 2}));
    EXPECT_EQ(workspace[1].size(), 5u);
    // This row was added by the call: zeros at the width of the first row, with its two columns
    // written in front.
    EXPECT_EQ(workspace[2], (V{1, 2, 0, 0, 0}));
}

TEST_F(SparsityGraphTest, WorkspaceRowThatWouldOverflowAsserts) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    const Local2GlobalMap map = MapOf({{0, 1}, {1, 2}}, 1);
    // Row 1 receives 4 entries: not below the width 4.
    std::vector<std::vector<int>> workspace(3, std::vector<int>(4, 0));
    // Node 1 lies in both elements, so row 1 is offered 0, 1, 1, 2. Duplicates use up width until
    // the row is sorted, hence a width of 4 is too small for three distinct columns.
    const Graph<int, int, DynamicArray> graph = MakeSparsityGraph(map, workspace);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "col < currentColCount");
    EXPECT_EQ(workspace[1].size(), 4u);
    EXPECT_EQ(graph.NumRows(), 3);

    // The narrow workspace may report its overflow again before the row count is checked, so the
    // test reads the last report instead of a fixed position.
    MakeSparsityGraph(map, workspace, 1);
    ASSERT_GE(reports.size(), 2u);
    EXPECT_EQ(reports.back().expression, "numRowsOpt.value() >= numRows");
}

TEST_F(SparsityGraphTest, FromRows) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Rows rows = {{4, 4, 1}, {}};
    // The vector is read again after the move, which works because the call sorts the rows in
    // place and does not take them over: {4, 4, 1} starts with 1, 4 afterwards.
    const Graph<int, int, DynamicArray> graph = MakeSparsityGraph(std::move(rows));
    EXPECT_EQ(ToRows(graph), (Rows{{1, 4}, {}}));
    // The caller's rows are sorted and shortened in their usable part only.
    EXPECT_EQ(rows[0][0], 1);
    EXPECT_EQ(rows[0][1], 4);
    EXPECT_TRUE(reports.empty());

    Rows again = {{4, 4, 1}, {}};
    MakeSparsityGraph(std::move(again), -1);
    // A count of -1 can fail later checks too, so just the first report is compared.
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].expression, "numRowsOpt.value() >= 0");
    EXPECT_EQ(reports[0].message, "Number of rows must be non-negative.");

    // The list is shared with the recorder, so it must be emptied for the count below to cover the
    // next call alone.
    reports.clear();
    Rows third = {{4, 4, 1}, {}};
    MakeSparsityGraph(std::move(third), 1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "numRowsOpt.value() >= numGraphRows");
    // The expression is the same as for maps; the closing full stop in the message tells the two
    // checks apart.
    EXPECT_EQ(reports[0].message, "Input rows don't match coordinates.");

    EXPECT_EQ(ToVector(MakeSparsityGraph(Rows{}, 2).offsets), (V{0, 0, 0}));
}

TEST_F(SparsityGraphTest, FromCoordinates) {
    // The largest row index, 2, sets the row count to three. The repeated {2, 5} collapses, and
    // row 2 is sorted to 3, 5.
    EXPECT_EQ(ToRows(MakeSparsityGraph(std::vector<Coordinate>{{2, 5}, {0, 1}, {2, 5}, {2, 3}})),
              (Rows{{1}, {}, {3, 5}}));
    EXPECT_EQ(ToVector(MakeSparsityGraph(std::vector<Coordinate>{}, 3).offsets), (V{0, 0, 0, 0}));
    // No coordinates and no row count still give one zero offset, unlike the empty workspace,
    // which gives none.
    EXPECT_EQ(ToVector(MakeSparsityGraph(std::vector<Coordinate>{}).offsets), V{0});
    EXPECT_EQ(ToRows(MakeSparsityGraph(std::vector<Coordinate>{{0, 2}}, 3)), (Rows{{2}, {}, {}}));
}

TEST_F(SparsityGraphTest, CoordinatesOfShiftedSubPatterns) {
    std::vector<Coordinate> coordinates = {{0, 0}};
    // The shift is added to row and column alike, so entry (0, 1) becomes (10, 11), and the pair
    // already in the list stays in front.
    AppendNonZeroCoordinates(coordinates, MakeGraph({{1}, {0, 1}}), 10);
    EXPECT_EQ(coordinates, (std::vector<Coordinate>{{0, 0}, {10, 11}, {11, 10}, {11, 11}}));

    // Two diagonal blocks plus a coupling, as combined operators are built.
    std::vector<Coordinate> combined;
    // The dense block covers rows and columns 0 and 1, the second block adds (2, 2), and the two
    // pushed pairs link index 0 with index 2. Row 3 exists only because four rows are requested.
    AppendNonZeroCoordinates(combined, MakeDenseSparsityGraph(2, 2), 0);
    AppendNonZeroCoordinates(combined, MakeDenseSparsityGraph(1, 1), 2);
    combined.push_back({2, 0});
    combined.push_back({0, 2});
    EXPECT_EQ(ToRows(MakeSparsityGraph(combined, 4)), (Rows{{0, 1, 2}, {0, 1}, {0, 2}, {}}));
}

TEST_F(SparsityGraphTest, DensePattern) {
    const Graph<int, int, DynamicArray> dense = MakeDenseSparsityGraph(2, 3);
    EXPECT_EQ(ToVector(dense.offsets), (V{0, 3, 6}));
    EXPECT_EQ(ToVector(dense.targets), (V{0, 1, 2, 0, 1, 2}));
    // Zero rows give no offsets at all, whereas zero columns still give one offset per row plus
    // one.
    EXPECT_TRUE(MakeDenseSparsityGraph(0, 3).offsets.empty());
    EXPECT_EQ(ToVector(MakeDenseSparsityGraph(2, 0).offsets), (V{0, 0, 0}));
}

} // namespace
} // namespace tarvo
