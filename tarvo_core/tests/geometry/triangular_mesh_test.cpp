/*
 * Checks the geometry and connectivity a triangle mesh computes: areas, normals, edges,
 * half-edges, bending stencils and the closedness test. A single triangle serves as the open case
 * and the surface of a tetrahedron as the closed one, and most expected numbers follow from these
 * two. Half-edges are numbered three per triangle in input order, so half-edge h belongs to
 * triangle h / 3 and starts at its local node h % 3; many index checks depend on that. The
 * remaining tests cover degenerate, empty, repeated and refused input.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;
using Vec3 = NdArray<float, 3>;
using Tri = NdArray<int, 3>;
using Edge = NdArray<int, 2>;

void ExpectNear(const Vec3& actual, const Vec3& expected, float tolerance = 1e-6f) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(actual[k], expected[k], tolerance) << "component " << k;
    }
}

// Closed surface of the tetrahedron (0,0,0), (1,0,0), (0,1,0), (0,0,1), wound outward.
const std::vector<Vec3> kTetNodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
// Each of the six edges is run through once in each direction by its two triangles, which is what
// lets every half-edge find a twin.
const std::vector<Tri> kTetSurface = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};

TEST_F(LogCaptureTest, SingleTriangle) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const TriangularMesh mesh(nodes, std::vector<Tri>{{0, 1, 2}});

    // The element volume of a triangle is its area.
    EXPECT_FLOAT_EQ(mesh.GetElementVolumes()[0], 0.5f);
    EXPECT_FLOAT_EQ(mesh.GetTotalVolume(), 0.5f);
    ExpectNear(mesh.GetElementNormals()[0], {0, 0, 1});
    EXPECT_EQ(mesh.GetEdges(), (std::vector<Edge>{{0, 1}, {0, 2}, {1, 2}}));
    EXPECT_EQ(mesh.GetBoundaryEdges(), mesh.GetEdges());
    EXPECT_EQ(mesh.GetEdgesActiveNodes(), mesh.GetEdges());
    EXPECT_EQ(mesh.GetBoundaryNodes(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(mesh.GetNumFaces(), 1);
    EXPECT_EQ(mesh.GetNumNodesPerFace(), 3);
    EXPECT_EQ(mesh.GetNumVolumeElements(), 0);
    ExpectNear(mesh.GetCentroid(), {1.0f / 3.0f, 1.0f / 3.0f, 0});

    mesh.CheckMeshFlux();
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Warning);
    // The flux is the length of the summed area vectors. One open triangle leaves (0, 0, 0.5),
    // hence 0.5; the two line breaks belong to the expected text.
    EXPECT_EQ(messages[0].message, "Triangle mesh has non-zero residual flux 0.5\n\n");
    EXPECT_EQ(messages[0].file, "tarvo_core/src/geometry/triangular_mesh");

    const HalfEdgeStructure structure = mesh.GenerateHalfEdgeStructure();
    ASSERT_EQ(structure.halfEdges.size(), 3u);
    for (int h = 0; h < 3; ++h) {
        EXPECT_EQ(structure.halfEdges[h].twin, -1);
        EXPECT_EQ(structure.halfEdges[h].face, 0);
        EXPECT_EQ(structure.halfEdges[h].next, (h + 1) % 3);
        EXPECT_EQ(structure.halfEdges[h].edge, h);
    }
    // The stored vertex is the end of the half-edge: half-edge 0 runs from node 0 to node 1.
    EXPECT_EQ(structure.halfEdges[0].vertex, 1);
    // Edges numbered {0,1}, {1,2}, {2,0} by first appearance.
    EXPECT_EQ(structure.edges, (std::vector<Edge>{{0, -1}, {1, -1}, {2, -1}}));
    // Each node refers to a half-edge that leaves it.
    EXPECT_EQ(structure.vertexHalfEdges, (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(structure.faceHalfEdges, (std::vector<int>{0}));
    EXPECT_FALSE(IsMeshClosed(structure));
    EXPECT_FALSE(IsMeshClosed(GenerateEdgeToElementsMap(std::vector<Tri>{{0, 1, 2}})));
}

TEST_F(LogCaptureTest, ClosedTetrahedronSurface) {
    const TriangularMesh mesh(kTetNodes, kTetSurface);
    mesh.CheckMeshFlux();
    // The area vectors (0, 0, -0.5), (0, -0.5, 0), (-0.5, 0, 0) and (0.5, 0.5, 0.5) cancel, so no
    // warning is logged.
    EXPECT_TRUE(Messages().empty());
    EXPECT_TRUE(mesh.GetBoundaryEdges().empty());
    EXPECT_TRUE(mesh.GetBoundaryNodes().empty());
    EXPECT_EQ(mesh.GetEdges().size(), 6u);

    const HalfEdgeStructure structure = mesh.GenerateHalfEdgeStructure();
    EXPECT_TRUE(IsMeshClosed(structure));
    EXPECT_EQ(structure.edges.size(), 6u);
    for (size_t h = 0; h < structure.halfEdges.size(); ++h) {
        const HalfEdge& halfEdge = structure.halfEdges[h];
        ASSERT_NE(halfEdge.twin, -1);
        EXPECT_EQ(structure.halfEdges[halfEdge.twin].twin, static_cast<int>(h));
        EXPECT_EQ(structure.halfEdges[halfEdge.twin].edge, halfEdge.edge);
        // Twins run between the same nodes in opposite directions.
        EXPECT_EQ(structure.halfEdges[halfEdge.twin].vertex, kTetSurface[h / 3][h % 3]);
    }
    const EdgeToElementsMap map = GenerateEdgeToElementsMap(kTetSurface);
    EXPECT_TRUE(IsMeshClosed(map));
    // The key has the lower node first whichever way a triangle runs along the edge, and the
    // triangles are listed in ascending order.
    EXPECT_EQ(map.at(Edge{0, 1}), (std::vector<int>{0, 1}));
    EXPECT_EQ(map.max_load_factor(), 1.0f);

    const auto [connectivity, stencil] = mesh.GenerateBendingConnectivityAndStencil();
    ASSERT_EQ(connectivity.NumRows(), 4);
    for (int i = 0; i < 4; ++i) {
        // A row holds the triangle's three nodes and then one flap node for each edge with a
        // neighbour. On a closed surface that makes six, so the stencil slots run from 0 to 5
        // without gaps.
        ASSERT_EQ(connectivity.offsets[i + 1] - connectivity.offsets[i], 6);
        for (int k = 0; k < 6; ++k) {
            EXPECT_EQ(stencil.targets[connectivity.offsets[i] + k], k);
        }
    }
    // Triangle 0 = (0, 2, 1): across edge (2, 1) lies triangle 3 with flap node 3; across
    // (1, 0) triangle 1 with flap 3; across (0, 2) triangle 2 with flap 3.
    EXPECT_EQ(std::vector<int>(connectivity.targets.begin(), connectivity.targets.begin() + 6),
              (std::vector<int>{0, 2, 1, 3, 3, 3}));

    // Normals: each node normal is the angle-weighted mean of its faces, so it points away from
    // the solid; the edge normal of {0, 1} is the mean of the normals of triangles 0 and 1.
    std::vector<Vec3> nodeNormals(4);
    mesh.ComputeNodeNormals(nodeNormals);
    const float s = 1.0f / std::sqrt(3.0f);
    // Node 0 has a right angle in triangles 0, 1 and 2, so their normals -z, -y and -x weigh the
    // same.
    ExpectNear(nodeNormals[0], {-s, -s, -s});
    std::vector<Vec3> edgeNormals(6);
    mesh.ComputeEdgeNormals(structure, edgeNormals);
    const float h = 1.0f / std::sqrt(2.0f);
    // Half-edge 3 is the first of triangle 1 and runs from node 0 to node 1. Edge normals are
    // indexed by the edge numbers of the structure passed in, so the lookup must use that same
    // structure.
    ExpectNear(edgeNormals[structure.halfEdges[3].edge], {0, -h, -h});
}

TEST(TriangularMeshTest, EnsureOutwardNormalsFlipsOnlyTheReversedTriangle) {
    std::vector<Tri> triangles = kTetSurface;
    // The original {0, 3, 2} with its last two nodes exchanged, so this normal alone points
    // inward.
    triangles[2] = {0, 2, 3};
    TriangularMesh mesh(kTetNodes, triangles);
    const Vec3 before = mesh.GetElementNormals()[2];
    mesh.EnsureOutwardNormals();
    EXPECT_EQ(mesh.GetElementConnectivity(), (std::vector<int>{0, 2, 1, 0, 1, 3, 0, 3, 2, 1, 2, 3}));
    ExpectNear(mesh.GetElementNormals()[2], {-before[0], -before[1], -before[2]});
    ExpectNear(mesh.GetElementNormals()[0], {0, 0, -1});
    // Derived data keeps its values.
    EXPECT_EQ(mesh.GetActiveElementConnectivity()[7], 2);
}

TEST(TriangularMeshTest, DegenerateTriangleHasZeroNormalAndArea) {
    // With all three nodes in one place there is no length to normalise by and no area to average
    // with, so the results must be zero instead of not-a-number.
    const std::vector<Vec3> nodes = {{1, 1, 1}, {1, 1, 1}, {1, 1, 1}};
    const TriangularMesh mesh(nodes, std::vector<Tri>{{0, 1, 2}});
    EXPECT_EQ(mesh.GetElementVolumes()[0], 0.0f);
    EXPECT_EQ(mesh.GetElementNormals()[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(mesh.GetCentroid(), (Vec3{0, 0, 0}));
    // Filling with 9 makes a skipped write visible: the function has to store zeros itself.
    std::vector<Vec3> normals(3, Vec3{9, 9, 9});
    mesh.ComputeNodeNormals(normals);
    for (const Vec3& n : normals) {
        EXPECT_TRUE(std::isfinite(n[0]) && std::isfinite(n[1]) && std::isfinite(n[2]));
        EXPECT_EQ(n, (Vec3{0, 0, 0}));
    }
    std::vector<Vec3> elementNormals(1, Vec3{9, 9, 9});
    mesh.ComputeElementNormals(nodes, elementNormals);
    EXPECT_EQ(elementNormals[0], (Vec3{0, 0, 0}));
}

TEST(TriangularMeshTest, NodeNormalAtAFoldIsTheNormalisedSumOfTheFaceNormals) {
    // Two right triangles meeting at a right angle along the edge (0, 1); node 0 has a right
    // angle in both, so both normals get equal weight.
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const TriangularMesh mesh(nodes, std::vector<Tri>{{0, 1, 2}, {0, 3, 1}});
    std::vector<Vec3> normals(4);
    mesh.ComputeNodeNormals(normals);
    const float h = 1.0f / std::sqrt(2.0f);
    // The face normals are (0, 0, 1) and (0, 1, 0). Node 2 belongs to the first triangle only and
    // keeps that normal unchanged.
    ExpectNear(normals[0], {0, h, h});
    ExpectNear(normals[2], {0, 0, 1});
}

TEST(TriangularMeshTest, PerStepComputationsFollowTheGivenPositions) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const TriangularMesh mesh(nodes, std::vector<Tri>{{0, 1, 2}});
    const std::vector<Vec3> displacements = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
    std::vector<Vec3> positions(3);
    mesh.ComputeNodeCoordinates(displacements, positions);
    EXPECT_EQ(positions[2], (Vec3{0, 1, 1}));
    // Swap two nodes' positions: the triangle turns over.
    std::swap(positions[1], positions[2]);
    std::vector<Vec3> normals(1);
    mesh.ComputeElementNormals(positions, normals);
    ExpectNear(normals[0], {0, 0, -1});
}

TEST(TriangularMeshTest, NoTriangles) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}};
    const TriangularMesh mesh(nodes, {});
    EXPECT_TRUE(mesh.GetEdges().empty());
    EXPECT_TRUE(mesh.GetElementNormals().empty());
    EXPECT_EQ(mesh.GetCentroid(), (Vec3{0, 0, 0}));
    const HalfEdgeStructure structure = mesh.GenerateHalfEdgeStructure();
    EXPECT_TRUE(structure.halfEdges.empty());
    EXPECT_TRUE(structure.edges.empty());
    // A node that no half-edge leaves is marked with -1, so there is one entry per node even
    // without triangles.
    EXPECT_EQ(structure.vertexHalfEdges, (std::vector<int>{-1, -1}));
    // No edge lacks a neighbour when there are no edges, so an empty mesh counts as closed.
    EXPECT_TRUE(IsMeshClosed(structure));
    EXPECT_TRUE(IsMeshClosed(GenerateEdgeToElementsMap({})));
    const auto [connectivity, stencil] = mesh.GenerateBendingConnectivityAndStencil();
    EXPECT_EQ(connectivity.NumRows(), 0);
}

TEST(TriangularMeshTest, OpenStripStencilsAndRepeatedOrderedPairs) {
    // A strip of two triangles: each has one interior edge.
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const TriangularMesh mesh(nodes, std::vector<Tri>{{0, 1, 2}, {1, 3, 2}});
    const auto [connectivity, stencil] = mesh.GenerateBendingConnectivityAndStencil();
    EXPECT_EQ(std::vector<int>(connectivity.targets.begin(), connectivity.targets.end()),
              (std::vector<int>{0, 1, 2, 3, 1, 3, 2, 0}));
    // Slots 0 to 2 are the triangle's own nodes and slot 3 + i is the flap across the edge
    // opposite local node i. The shared edge {1, 2} is opposite local node 0 in the first triangle
    // (slot 3) and local node 1 in the second (slot 4). Border edges get no entry, so the slot
    // cannot be inferred from the position in the row.
    EXPECT_EQ(std::vector<int>(stencil.targets.begin(), stencil.targets.end()),
              (std::vector<int>{0, 1, 2, 3, 0, 1, 2, 4}));
    EXPECT_EQ(std::vector<int>(connectivity.offsets.begin(), connectivity.offsets.end()), (std::vector<int>{0, 4, 8}));

    // The same triangle listed twice: the ordered pairs repeat and map to the later half-edges.
    const TriangularMesh twice(nodes, std::vector<Tri>{{0, 1, 2}, {0, 1, 2}});
    const HalfEdgeStructure structure = twice.GenerateHalfEdgeStructure();
    // Half-edges 3 to 5 repeat the node pairs of 0 to 2 and replace them in the lookup, so even
    // face 0 refers to half-edge 3. Node 3 is unused and keeps -1.
    EXPECT_EQ(structure.faceHalfEdges, (std::vector<int>{3, 3}));
    EXPECT_EQ(structure.vertexHalfEdges, (std::vector<int>{3, 4, 5, -1}));
    EXPECT_EQ(structure.edges.size(), 3u);
}

TEST_F(LogCaptureTest, TriangleNodeOutsideTheCoordinatesIsAnError) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    Error error;
    // Node 3 is one past the end. The first triangle is valid, yet the mesh ends up without any
    // element, and the failure is logged as well as returned.
    const TriangularMesh mesh(nodes, std::vector<Tri>{{0, 1, 2}, {2, 1, 3}}, error);
    EXPECT_STREQ(error.GetMessage(), "Mesh connectivity refers to a node outside the coordinates.");
    EXPECT_EQ(mesh.GetNumElements(), 0);
    EXPECT_TRUE(mesh.GetElementNormals().empty());
    EXPECT_FALSE(Messages().empty());
}

} // namespace
} // namespace tarvo
