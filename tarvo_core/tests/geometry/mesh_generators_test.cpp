/*
 * Checks the generators of uniform tetrahedral boxes and triangulated squares, and the welding
 * that turns separate triangles into a mesh with shared nodes. The generators return plain node
 * and element arrays; the tests compare these index by index, then build mesh objects from them to
 * look at boundary faces and normals. The expected arrays therefore pin node numbering and
 * winding, and a change of generation order breaks them even if the shape stays the same. Invalid
 * counts or axes are met in two ways: with assertions recorded the generator returns empty arrays,
 * by default the process ends with SIGTRAP. Welding answers with a mesh pointer that is null on
 * refusal.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;
using Vec3 = NdArray<float, 3>;
using Tet = NdArray<int, 4>;
using Tri = NdArray<int, 3>;

// Triple product a . (b x c) / 6 of the edges leaving node t[0]. The sign carries the orientation:
// {0, 1, 2, 4} of the unit cube gives +1/6, and swapping two of its nodes gives -1/6.
float SignedVolume(const std::vector<Vec3>& x, const Tet& t) {
    const Vec3 a = {x[t[1]][0] - x[t[0]][0], x[t[1]][1] - x[t[0]][1], x[t[1]][2] - x[t[0]][2]};
    const Vec3 b = {x[t[2]][0] - x[t[0]][0], x[t[2]][1] - x[t[0]][1], x[t[2]][2] - x[t[0]][2]};
    const Vec3 c = {x[t[3]][0] - x[t[0]][0], x[t[3]][1] - x[t[0]][1], x[t[3]][2] - x[t[0]][2]};
    return (a[0] * (b[1] * c[2] - b[2] * c[1]) - a[1] * (b[0] * c[2] - b[2] * c[0]) +
            a[2] * (b[0] * c[1] - b[1] * c[0])) /
           6.0f;
}

TEST(MeshGeneratorsTest, UnitCubeIsFiveEvenParityTetrahedra) {
    const auto [nodes, tets] = UniformCubeTetMeshData({1, 1, 1}, {1, 1, 1});
    EXPECT_EQ(nodes, (std::vector<Vec3>{
                         {0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}, {0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {1, 1, 1}}));
    // Nodes run fastest along x, then y, then z, so corner (i, j, k) is i + 2j + 4k. The first
    // four tetrahedra each cut off one cube corner (0, 6, 5, 3); the last is the one left in the
    // middle.
    EXPECT_EQ(tets, (std::vector<Tet>{{0, 1, 2, 4}, {6, 7, 4, 2}, {5, 4, 7, 1}, {3, 2, 1, 7}, {1, 2, 4, 7}}));
    float total = 0.0f;
    for (size_t e = 0; e < tets.size(); ++e) {
        const float volume = SignedVolume(nodes, tets[e]);
        // Four corner pieces of 1/6 and the middle one of 1/3 add up to the whole cube: 4/6 + 1/3
        // = 1.
        EXPECT_NEAR(volume, e == 4 ? 1.0f / 3.0f : 1.0f / 6.0f, 1e-6f);
        total += volume;
    }
    EXPECT_NEAR(total, 1.0f, 1e-6f);
}

TEST(MeshGeneratorsTest, NeighbouringCellsAlternateAndConform) {
    const auto [nodes, tets] = UniformCubeTetMeshData({2, 1, 1}, {2, 1, 1});
    ASSERT_EQ(nodes.size(), 12u);
    ASSERT_EQ(tets.size(), 10u);
    // Two cells along x make rows of three nodes, so node 4 is i = 1, j = 1, k = 0: 1 + 3 * 1.
    EXPECT_EQ(nodes[4], (Vec3{1, 1, 0}));
    // Second cell, odd parity: (c100, c000, c101, c110) with c000 = node 1.
    EXPECT_EQ(tets[5], (Tet{2, 1, 8, 5}));
    for (const Tet& t : tets) {
        EXPECT_GT(SignedVolume(nodes, t), 0.0f);
    }
    // Conforming: no face of the shared wall x = 1 is left on the boundary.
    const TetrahedralMesh mesh(nodes, tets);
    // The 2 x 1 x 1 box shows ten unit squares of two triangles each, 20 faces. If the cells split
    // the shared wall along different diagonals, its four triangles would stay unmatched and the
    // count would be 24.
    EXPECT_EQ(mesh.GetNumBoundaryFaces(), 2u * (2 + 2 + 1 + 1 + 2 + 2));
    for (const Tri& face : mesh.GetBoundaryFacesConnectivity()) {
        const bool onWall = nodes[face[0]][0] == 1 && nodes[face[1]][0] == 1 && nodes[face[2]][0] == 1;
        EXPECT_FALSE(onWall);
    }
    // Non-cubic cells: quotient first, then the product.
    const auto [stretched, unused] = UniformCubeTetMeshData({3, 1, 1}, {1, 2, 3});
    // The comparison is exact, so the expected value repeats the generator's order of float
    // operations.
    EXPECT_EQ(stretched[2][0], (1.0f / 3.0f) * 2.0f);
    EXPECT_EQ(stretched.back(), (Vec3{(1.0f / 3.0f) * 3.0f, 2, 3}));
}

TEST(MeshGeneratorsTest, SquareInEachPlane) {
    // The square is centred on the origin, so size 2 spans -1 to 1, while the box above starts at
    // the origin. The last argument is the axis of the normal.
    const auto [nodes, triangles] = UniformSquareTriangularMeshData({1, 1}, {2, 2}, 2);
    EXPECT_EQ(nodes, (std::vector<Vec3>{{-1, -1, 0}, {1, -1, 0}, {-1, 1, 0}, {1, 1, 0}}));
    EXPECT_EQ(triangles, (std::vector<Tri>{{0, 1, 2}, {1, 3, 2}}));
    const TriangularMesh mesh(nodes, triangles);
    for (const Vec3& n : mesh.GetElementNormals()) {
        EXPECT_EQ(n, (Vec3{0, 0, 1}));
    }

    // With axis 0 the two sizes go to y and z: 2 gives y = -1 and 1, 4 gives z = -2 and 2.
    const auto [nodesX, trianglesX] = UniformSquareTriangularMeshData({1, 1}, {2, 4}, 0);
    EXPECT_EQ(nodesX, (std::vector<Vec3>{{0, -1, -2}, {0, 1, -2}, {0, -1, 2}, {0, 1, 2}}));
    const TriangularMesh meshX(nodesX, trianglesX);
    for (const Vec3& n : meshX.GetElementNormals()) {
        EXPECT_EQ(n, (Vec3{1, 0, 0}));
    }
    const auto [nodesY, trianglesY] = UniformSquareTriangularMeshData({2, 3}, {1, 1}, 1);
    EXPECT_EQ(nodesY.size(), 12u);
    EXPECT_EQ(trianglesY.size(), 12u);
    // 2 x 3 cells have rows of three nodes, so the second cell starts at node 1 and its neighbour
    // in the next row is 1 + 3 = 4.
    EXPECT_EQ(trianglesY[2], (Tri{1, 2, 4}));
    const TriangularMesh meshY(nodesY, trianglesY);
    for (const Vec3& n : meshY.GetElementNormals()) {
        EXPECT_NEAR(n[1], 1.0f, 1e-6f);
    }
}

TEST_F(LogCaptureTest, GeneratorsAssertOnInvalidCountsAndAxis) {
    // Bound before the calls and read after them, this reference sees the reports as they arrive.
    // Each call breaks one condition, so the reports follow the order of the calls.
    const auto& reports = testing::RecordAssertions();
    EXPECT_TRUE(UniformCubeTetMeshData({1, 0, 1}, {1, 1, 1}).first.empty());
    EXPECT_TRUE(UniformSquareTriangularMeshData({1, -1}, {1, 1}, 2).second.empty());
    EXPECT_TRUE(UniformSquareTriangularMeshData({1, 1}, {1, 1}, -5).first.empty());
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].expression, "n[0] > 0 && n[1] > 0 && n[2] > 0");
    EXPECT_EQ(reports[0].message, "Invalid number of elements");
    EXPECT_EQ(reports[1].expression, "n[0] > 0 && n[1] > 0");
    EXPECT_EQ(reports[1].message, "Invalid number of elements");
    EXPECT_EQ(reports[2].expression, "axis >= 0 && axis < 3");
    EXPECT_EQ(reports[2].message, "Invalid axis");
}

// The threadsafe style runs the statement in a newly executed process limited to this test, so
// state left by earlier tests in this process does not reach it.
TEST(MeshGeneratorsDeathTest, InvalidCountTrapsByDefault) {
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    EXPECT_EXIT(UniformCubeTetMeshData({1, 0, 1}, {1, 1, 1}), ::testing::KilledBySignal(SIGTRAP), "");
}

// A unit square as two triangles with three vertices of their own: vertex 3 repeats vertex 1 and
// vertex 5 repeats vertex 2.
const std::vector<Vec3> kSoup = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
const std::vector<Tri> kSoupTriangles = {{0, 1, 2}, {3, 4, 5}};

TEST(MeshGeneratorsTest, WeldingJoinsCoincidentVertices) {
    const std::shared_ptr<TriangularMesh> mesh = TriangularMeshFromClusteredVertices(kSoup, kSoupTriangles, 0.001f);
    ASSERT_NE(mesh, nullptr);
    EXPECT_EQ(mesh->GetCoordinates(), (std::vector<Vec3>{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}));
    // Welded nodes are numbered by first appearance: 3 becomes 1, 4 becomes 3 and 5 becomes 2,
    // which turns {3, 4, 5} into {1, 3, 2}.
    EXPECT_EQ(mesh->GetElementConnectivity(), (std::vector<int>{0, 1, 2, 1, 3, 2}));
    // The diagonal 1-2 is now shared, leaving the four sides; unwelded, all six edges would be
    // boundary.
    EXPECT_EQ(mesh->GetBoundaryEdges().size(), 4u);

    // Nearly coincident vertices weld within one cell and keep the first position; the same
    // offset across a cell border does not weld. 1 / 0.001f rounds to 999.99994f, so x = 1 lies
    // in cell 999 and x = 1.0003 in cell 1000.
    std::vector<Vec3> jittered = kSoup;
    jittered[3] = {0.9997f, 0.0002f, 0};
    const auto welded = TriangularMeshFromClusteredVertices(jittered, kSoupTriangles, 0.001f);
    ASSERT_NE(welded, nullptr);
    EXPECT_EQ(welded->GetCoordinates()[1], (Vec3{1, 0, 0}));
    EXPECT_EQ(welded->GetNumNodes(), 4);
    jittered[3] = {1.0003f, 0, 0};
    const auto split = TriangularMeshFromClusteredVertices(jittered, kSoupTriangles, 0.001f);
    ASSERT_NE(split, nullptr);
    // Vertex 5 still welds to vertex 2, but vertex 3 stays apart: 6 - 1 = 5.
    EXPECT_EQ(split->GetNumNodes(), 5);
    // Truncation toward zero: the cell at the origin is twice as wide, so -0.0009 and 0.0009 weld.
    const std::vector<Vec3> aroundOrigin = {{-0.0009f, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0.0009f, 0, 0}, {0, -1, 0}};
    const auto joined =
        TriangularMeshFromClusteredVertices(aroundOrigin, std::vector<Tri>{{0, 1, 2}, {3, 4, 1}}, 0.001f);
    ASSERT_NE(joined, nullptr);
    // Both scale to about -0.9 and 0.9 and truncate to 0, so 5 - 1 = 4 nodes remain. Rounding down
    // would put the first in cell -1 and leave five.
    EXPECT_EQ(joined->GetNumNodes(), 4);
}

TEST(MeshGeneratorsTest, WeldingRefusesNothingToWeldAndCollapsedTriangles) {
    const std::vector<Vec3> distinct = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    // Three vertices in three different cells: null here means that nothing was joined, not that
    // the input was invalid.
    EXPECT_EQ(TriangularMeshFromClusteredVertices(distinct, std::vector<Tri>{{0, 1, 2}}, 0.001f), nullptr);
    const std::vector<Vec3> close = {{0, 0, 0}, {1, 0, 0}, {1.0001f, 0, 0}, {0, 1, 0}};
    EXPECT_EQ(TriangularMeshFromClusteredVertices(close, std::vector<Tri>{{0, 1, 3}, {1, 2, 3}}, 0.001f), nullptr);
}

TEST_F(LogCaptureTest, WeldingChecksTriangleIndices) {
    Error error;
    // The soup has vertices 0 to 5, so 6 is the first index past the end; -1 below tries the other
    // side through the overload without an Error.
    EXPECT_EQ(TriangularMeshFromClusteredVertices(kSoup, std::vector<Tri>{{0, 1, 6}}, 0.001f, error), nullptr);
    EXPECT_STREQ(error.GetMessage(), "Mesh connectivity refers to a node outside the coordinates.");
    EXPECT_EQ(TriangularMeshFromClusteredVertices(kSoup, std::vector<Tri>{{-1, 1, 2}}, 0.001f), nullptr);
    EXPECT_FALSE(Messages().empty());
}

} // namespace
} // namespace tarvo
