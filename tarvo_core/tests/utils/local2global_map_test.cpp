/*
 * Checks how a graph of element nodes, or a tetrahedral mesh, is expanded into global indices,
 * where each node contributes one index per field: node * fields + field. A map is filled once by
 * Initialize; stencil indices may follow, and the padded layout is built last from both. The tests
 * pin down the flat arrays, the half-open index ranges and what remains after a refused call.
 */
#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdio>

#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/utils/local2global_map.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::MakeGraph;
using testing::ToVector;
using V = std::vector<int>;

class Local2GlobalMapTest : public testing::LogCaptureTest {};

TEST_F(Local2GlobalMapTest, FromGraph) {
    Local2GlobalMap map;
    map.Initialize(MakeGraph({{0, 1}, {1, 2}}), 3);
    EXPECT_EQ(map.GetNumElements(), 2);
    EXPECT_EQ(map.GetNumIndices(), 12);
    EXPECT_EQ(map.GetNumFields(), 3);
    EXPECT_EQ(ToVector(map.GetElementSizes()), (V{6, 6}));
    EXPECT_EQ(ToVector(map.GetElementOffsets()), (V{0, 6}));
    // Nodes 1 and 2 with 3 fields expand to 3 4 5 and 6 7 8, so local index 2 of element 1 is 1 *
    // 3 + 2 = 5. Ranges are half-open: that element covers 3 up to but not including 9.
    EXPECT_EQ(ToVector(map.GetGlobalIndices()), (V{0, 1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(ToVector(map.GetGlobalIndices(1)), (V{3, 4, 5, 6, 7, 8}));
    EXPECT_EQ(map.GetGlobalIndex(1, 2), 5);
    EXPECT_EQ(map.GetGlobalRange(), (NdArray<int, 2>{0, 9}));
    EXPECT_EQ(map.GetGlobalRange(1), (NdArray<int, 2>{3, 9}));
    EXPECT_TRUE(map.GetStencilIndices().empty());
    EXPECT_FALSE(map.HasPaddedIndices());
}

TEST_F(Local2GlobalMapTest, RowsOfDifferentLengthAndEmptyGraph) {
    Local2GlobalMap map;
    map.Initialize(MakeGraph({{4}, {}, {2, 0, 1}}), 2);
    EXPECT_EQ(ToVector(map.GetElementSizes()), (V{2, 0, 6}));
    EXPECT_EQ(ToVector(map.GetElementOffsets()), (V{0, 2, 2}));
    EXPECT_EQ(map.GetGlobalRange(), (NdArray<int, 2>{0, 10}));
    // An element without indices gives an inverted range, its start above its end, unlike an empty
    // map, which gives {0, 0}.
    EXPECT_EQ(map.GetGlobalRange(1), (NdArray<int, 2>{INT_MAX, -INT_MAX}));

    Local2GlobalMap empty;
    empty.Initialize(Graph<int, int, DynamicArray>{}, 3);
    EXPECT_EQ(empty.GetNumElements(), 0);
    EXPECT_EQ(empty.GetGlobalRange(), (NdArray<int, 2>{0, 0}));
}

TEST_F(Local2GlobalMapTest, FromTetrahedralMesh) {
    const std::vector<NdArray<float, 3>> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {5, 5, 5}};
    const std::vector<NdArray<int, 4>> tets = {{0, 1, 2, 3}};
    const TetrahedralMesh mesh(nodes, tets);
    Local2GlobalMap map;
    map.Initialize(mesh, 3);
    EXPECT_EQ(ToVector(map.GetElementSizes()), V{12});
    EXPECT_EQ(ToVector(map.GetElementOffsets()), V{0});
    EXPECT_EQ(ToVector(map.GetGlobalIndices()), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(ToVector(map.GetStencilIndices(0)), (V{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    // Node 4 belongs to no tetrahedron, but the range still spans all 5 nodes: 5 * 3 = 15. From a
    // graph it would end after the largest index used, here at 12.
    EXPECT_EQ(map.GetGlobalRange(), (NdArray<int, 2>{0, 15}));
}

TEST_F(Local2GlobalMapTest, StencilAndPaddedLayouts) {
    // One element of nodes 4 and 7 with two fields: indices 8 9 14 15.
    Local2GlobalMap plain;
    plain.Initialize(MakeGraph({{4, 7}}), 2);
    EXPECT_FALSE(plain.HasPaddedIndices());
    plain.InitializePaddedIndices(8);
    EXPECT_TRUE(plain.HasPaddedIndices());
    EXPECT_EQ(plain.GetPaddedStride(), 8);
    // The unused slots at the end repeat the fields of the element's first node, so each slot
    // names an index that the element really uses.
    EXPECT_EQ(ToVector(plain.GetPaddedGlobalIndices()), (V{8, 9, 14, 15, 8, 9, 8, 9}));
    int elementNodes[2] = {};
    plain.GetElementNodes(0, elementNodes);
    EXPECT_EQ(elementNodes[0], 4);
    EXPECT_EQ(elementNodes[1], 7);

    Local2GlobalMap stenciled;
    stenciled.Initialize(MakeGraph({{4, 7}}), 2);
    stenciled.InitializeStencilIndices(MakeGraph({{1, 3}}));
    EXPECT_EQ(ToVector(stenciled.GetStencilIndices(0)), (V{2, 3, 6, 7}));
    stenciled.InitializePaddedIndices(8);
    // Stencil nodes 1 and 3 put node 4 at slots 2 and 3 and node 7 at slots 6 and 7. The gaps at
    // 0, 1, 4 and 5 again take 8 9 from the first node.
    EXPECT_EQ(ToVector(stenciled.GetPaddedGlobalIndices()), (V{8, 9, 8, 9, 8, 9, 14, 15}));
}

TEST_F(Local2GlobalMapTest, PaddedLayoutOfSeveralElements) {
    Local2GlobalMap map;
    map.Initialize(MakeGraph({{1}, {}, {0, 2}}), 1);
    map.InitializePaddedIndices(3);
    // The empty element names the fields of node 0 instead of reading its neighbour's indices.
    EXPECT_EQ(ToVector(map.GetPaddedGlobalIndices()), (V{1, 1, 1, 0, 0, 0, 0, 2, 0}));
}

TEST_F(Local2GlobalMapTest, PaddedStrideThatCannotHoldTheLayoutBuildsNothing) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Local2GlobalMap small;
    small.Initialize(MakeGraph({{4, 7}}), 2);
    small.InitializePaddedIndices(3);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Padded stride 3 is smaller than an element of 4 indices");
    EXPECT_FALSE(small.HasPaddedIndices());

    Local2GlobalMap stenciled;
    stenciled.Initialize(MakeGraph({{4, 7}}), 2);
    stenciled.InitializeStencilIndices(MakeGraph({{1, 4}}));
    // Stencil node 4 with 2 fields needs slots 8 and 9, while a stride of 8 ends at slot 7. The
    // element's own 4 indices would fit.
    stenciled.InitializePaddedIndices(8);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message, "Stencil indices must lie below the padded stride 8");
    EXPECT_FALSE(stenciled.HasPaddedIndices());
}

TEST_F(Local2GlobalMapTest, InitializingTwiceOrWithoutFieldsAsserts) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    Local2GlobalMap map;
    map.Initialize(MakeGraph({{0, 1}}), 3);
    map.Initialize(MakeGraph({{5}}), 3);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "_eleSizes.empty() && _eleOffsets.empty() && _indices.empty()");
    EXPECT_EQ(reports[0].message, "Local2GlobalMap has already been initialized.");
    EXPECT_EQ(reports[0].file, "tarvo_core/src/utils/local2global_map");
    // The refused second call leaves the first content in place: 2 nodes * 3 fields = 6, where
    // node 5 alone would give 3.
    EXPECT_EQ(map.GetNumIndices(), 6);

    const std::vector<NdArray<float, 3>> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const TetrahedralMesh mesh(nodes, std::vector<NdArray<int, 4>>{{0, 1, 2, 3}});
    Local2GlobalMap noFields;
    noFields.Initialize(mesh, 0);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].expression, "numFields > 0");
    EXPECT_EQ(reports[1].message, "At least one mesh field required");
    EXPECT_EQ(noFields.GetNumElements(), 0);
}

TEST_F(Local2GlobalMapTest, InitializingTwiceTraps) {
    testing::InstallStderrAssertHandler();
    Local2GlobalMap map;
    map.Initialize(MakeGraph({{0}}), 1);
    // The second call has to end the process, so it runs in a child, and the parent matches the
    // child's signal and error output.
    EXPECT_EXIT(map.Initialize(MakeGraph({{0}}), 1), ::testing::KilledBySignal(SIGTRAP),
                "Local2GlobalMap has already been initialized.");
}

} // namespace
} // namespace tarvo
