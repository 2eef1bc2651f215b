/*
 * Checks what a tetrahedral mesh derives from nodes and elements at construction: orientation,
 * volumes, faces, edges, adjacency, the boundary surface, point lookup and a pivot point. Small
 * meshes are compared with hand-worked values, while box meshes are compared with references
 * rebuilt by brute force from the same element list. Those references use sorted node triples and
 * ordered sets, which makes them independent of winding and element order. The last tests cover
 * boundaries supplied by the caller and input the constructor refuses, where the error text and
 * the emptiness of the resulting mesh are both part of the contract.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <map>
#include <random>
#include <set>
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
using Edge = NdArray<int, 2>;
using FaceInfo = TetrahedralMesh::BoundaryFaceInfo;

// A corner of the unit cube: the volume is 1/6 and the centroid lies at 0.25 on each axis.
const std::vector<Vec3> kUnitTetNodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};

// The list of row i of a packed adjacency.
std::vector<int> Row(const std::vector<int>& packed, int i) {
    // The offsets and the lists share one vector, and an offset counts from the start of that
    // vector, not from the end of the offset table. Row i ends where row i + 1 begins, so one
    // closing offset is needed after the last row.
    return std::vector<int>(packed.begin() + packed[i], packed.begin() + packed[i + 1]);
}

Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
// For two edges of a triangle this is a normal twice as long as the area. Its dot product with a
// third edge from the same corner is six times the signed volume, which the orientation checks
// below rely on.
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

TEST(TetrahedralMeshTest, SingleTetrahedron) {
    const TetrahedralMesh mesh(kUnitTetNodes, std::vector<Tet>{{0, 1, 2, 3}});
    EXPECT_NEAR(mesh.GetElementVolumes()[0], 1.0f / 6.0f, 1e-7f);
    EXPECT_NEAR(mesh.GetTotalVolume(), 1.0f / 6.0f, 1e-7f);
    EXPECT_EQ(mesh.GetNumBoundaryFaces(), 4u);
    EXPECT_EQ(mesh.GetNumFaces(), 4);
    EXPECT_EQ(mesh.GetNumNodesPerFace(), 3);
    EXPECT_EQ(mesh.GetNumVolumeElements(), 1);
    // Each edge is listed once with its lower node first, and the list is in ascending order.
    EXPECT_EQ(mesh.GetEdges(), (std::vector<Edge>{{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(mesh.GetEdgesActiveNodes(), mesh.GetEdges());
    EXPECT_EQ(mesh.GetBoundaryEdges(), mesh.GetEdges());
    EXPECT_EQ(mesh.GetBoundaryNodes(), (std::vector<int>{0, 1, 2, 3}));
    for (int i = 0; i < 4; ++i) {
        std::vector<int> others;
        for (int j = 0; j < 4; ++j) {
            if (j != i) {
                others.push_back(j);
            }
        }
        EXPECT_EQ(Row(mesh.GetNodeNeighbors(), i), others);
        // Each corner belongs to the three faces that are not opposite to it.
        EXPECT_EQ(Row(mesh.GetNodeToBoundaryFaces(), i).size(), 3u);
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(mesh.GetCentroid()[k], 0.25f, 1e-7f);
    }
    EXPECT_EQ(mesh.GetElementAt(mesh.GetCentroid()), 0);
    // The coordinates add up to 3, well beyond the slanted face at 1, and -1 stands for no
    // element.
    EXPECT_EQ(mesh.GetElementAt({1.0f, 1.0f, 1.0f}), -1);
    EXPECT_EQ(mesh.GetElementAt({0.0f, 0.0f, 0.0f}), 0); // a corner counts as inside
    // Starting from -7, which is neither an element nor the not-found value, shows that the call
    // writes the result.
    int element = -7;
    Vec3 pivot;
    ASSERT_TRUE(mesh.GetRigidPivot(element, pivot));
    EXPECT_EQ(element, 0);
    // The body contains its own centroid, so the pivot is that point itself, without a move to a
    // barycentre.
    EXPECT_EQ(pivot, mesh.GetCentroid());

    // The boundary mesh spans all nodes and is the closed, outward surface.
    const TriangularMesh& boundary = *mesh.GetBoundaryMesh();
    EXPECT_EQ(boundary.GetNumNodes(), 4);
    EXPECT_EQ(boundary.GetNumElements(), 4);
    EXPECT_TRUE(IsMeshClosed(boundary.GenerateHalfEdgeStructure()));
    for (int t = 0; t < 4; ++t) {
        const Vec3& normal = boundary.GetElementNormals()[t];
        const Vec3& x0 = kUnitTetNodes[boundary.GetElementConnectivity()[3 * t]];
        // The vector from the centroid to a corner of the face has a positive component along the
        // normal only if the normal points out. Any corner of the face would do, since they share
        // the same plane.
        EXPECT_GT(Dot(normal, Sub(x0, mesh.GetCentroid())), 0.0f);
    }
}

TEST(TetrahedralMeshTest, InvertedTetrahedronIsReoriented) {
    // Exchanging nodes 0 and 1 makes the signed volume -1/6. The mesh repairs it by exchanging the
    // first two nodes, which restores 0, 1, 2, 3.
    const TetrahedralMesh mesh(kUnitTetNodes, std::vector<Tet>{{1, 0, 2, 3}});
    EXPECT_EQ(mesh.GetElementConnectivity(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_NEAR(mesh.GetElementVolumes()[0], 1.0f / 6.0f, 1e-7f);
    // The active-node connectivity keeps the input order.
    EXPECT_EQ(mesh.GetActiveElementConnectivity(), (std::vector<int>{1, 0, 2, 3}));
}

TEST(TetrahedralMeshTest, TwoTetrahedraSharingAFace) {
    std::vector<Vec3> nodes = kUnitTetNodes;
    nodes.push_back({1, 1, 1});
    const TetrahedralMesh mesh(nodes, std::vector<Tet>{{0, 1, 2, 3}, {1, 2, 3, 4}});
    // Two tetrahedra have 2 * 4 = 8 faces; the shared one, {1, 2, 3}, counts once in the total and
    // not at all in the boundary, which gives 7 and 6.
    EXPECT_EQ(mesh.GetNumFaces(), 7);
    ASSERT_EQ(mesh.GetNumBoundaryFaces(), 6u);
    for (const Tri& face : mesh.GetBoundaryFacesConnectivity()) {
        std::array<int, 3> sorted = {face[0], face[1], face[2]};
        std::sort(sorted.begin(), sorted.end());
        EXPECT_NE(sorted, (std::array<int, 3>{1, 2, 3}));
    }
    for (size_t i = 0; i < mesh.GetBoundaryFaces().size(); ++i) {
        const FaceInfo& info = mesh.GetBoundaryFaces()[i];
        const int* tet = &mesh.GetElementConnectivity()[4 * info.element];
        for (int k = 0; k < 3; ++k) {
            // The node triple must match the face table entry for entry, not just as a set,
            // because the order carries the outward winding. It is looked up in the stored
            // connectivity, after any reorientation.
            EXPECT_EQ(mesh.GetBoundaryFacesConnectivity()[i][k], tet[TetrahedralMesh::kFaceNodes[info.face][k]]);
        }
    }
    // Nodes 0 and 4 never share a tetrahedron, so neither is a neighbour of the other.
    EXPECT_EQ(Row(mesh.GetNodeNeighbors(), 0), (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(Row(mesh.GetNodeNeighbors(), 1), (std::vector<int>{0, 2, 3, 4}));
}

// Reference boundary: faces (as sorted triples) used by exactly one tetrahedron.
std::set<std::array<int, 3>> ReferenceBoundary(const std::vector<Tet>& tets) {
    std::map<std::array<int, 3>, int> count;
    for (const Tet& t : tets) {
        for (const auto& f : TetrahedralMesh::kFaceNodes) {
            std::array<int, 3> key = {t[f[0]], t[f[1]], t[f[2]]};
            // Neighbouring tetrahedra list their shared face in different orders; sorting gives
            // both the same key, so an inner face is counted twice and a boundary face once.
            std::sort(key.begin(), key.end());
            ++count[key];
        }
    }
    std::set<std::array<int, 3>> boundary;
    for (const auto& [key, n] : count) {
        if (n == 1) {
            boundary.insert(key);
        }
    }
    return boundary;
}

TEST(TetrahedralMeshTest, BoxMeshBoundaryEdgesAndAdjacencyMatchReferences) {
    auto [nodes, tets] = UniformCubeTetMeshData({3, 2, 4}, {1.5f, 1.0f, 2.0f});
    // Shuffle the elements and flip some of them, so that nothing depends on the generator's
    // order or orientation.
    std::mt19937 rng(3);
    std::shuffle(tets.begin(), tets.end(), rng);
    for (size_t e = 0; e < tets.size(); e += 3) {
        // Exchanging two nodes reverses the sign of the volume, so every third element now has the
        // opposite orientation and the constructor has to handle a mixture.
        std::swap(tets[e][2], tets[e][3]);
    }
    const TetrahedralMesh mesh(nodes, tets);

    const std::set<std::array<int, 3>> reference = ReferenceBoundary(tets);
    std::set<std::array<int, 3>> found;
    for (size_t i = 0; i < mesh.GetNumBoundaryFaces(); ++i) {
        const Tri& face = mesh.GetBoundaryFacesConnectivity()[i];
        std::array<int, 3> key = {face[0], face[1], face[2]};
        std::sort(key.begin(), key.end());
        found.insert(key);
        // Outward: the box is convex, so the normal points away from its centre.
        const Vec3 n = Cross(Sub(nodes[face[1]], nodes[face[0]]), Sub(nodes[face[2]], nodes[face[0]]));
        // The third argument is the centre of the 1.5 x 1 x 2 box. The test would not hold for a
        // shape with a recess, where an outward normal may face the centre.
        EXPECT_GT(Dot(n, Sub(nodes[face[0]], {0.75f, 0.5f, 1.0f})), 0.0f);
    }
    EXPECT_EQ(found, reference);
    // The sets above hide repeated faces, so the count is compared as well.
    EXPECT_EQ(mesh.GetNumBoundaryFaces(), reference.size());
    // Each of the six sides has two triangles per cell: 2 * 2 * (6 + 8 + 12) = 104.
    EXPECT_EQ(reference.size(), 2u * 2 * (3 * 2 + 2 * 4 + 3 * 4));

    std::set<std::array<int, 3>> allFaces;
    std::set<std::pair<int, int>> edges;
    std::vector<std::set<int>> neighbours(nodes.size());
    for (const Tet& t : tets) {
        for (const auto& f : TetrahedralMesh::kFaceNodes) {
            std::array<int, 3> key = {t[f[0]], t[f[1]], t[f[2]]};
            std::sort(key.begin(), key.end());
            allFaces.insert(key);
        }
        for (int a = 0; a < 4; ++a) {
            for (int b = 0; b < 4; ++b) {
                if (a != b) {
                    // The ordered set removes repeats and sorts by the lower and then the higher
                    // node, which is the order GetEdges must return.
                    edges.insert({std::min(t[a], t[b]), std::max(t[a], t[b])});
                    neighbours[t[a]].insert(t[b]);
                }
            }
        }
    }
    EXPECT_EQ(mesh.GetNumFaces(), static_cast<int>(allFaces.size()));
    std::vector<Edge> expectedEdges;
    for (const auto& [a, b] : edges) {
        expectedEdges.push_back({a, b});
    }
    EXPECT_EQ(mesh.GetEdges(), expectedEdges);
    for (size_t i = 0; i < nodes.size(); ++i) {
        // The reference set is ascending, so each row has to be sorted and free of repeats.
        EXPECT_EQ(Row(mesh.GetNodeNeighbors(), static_cast<int>(i)),
                  std::vector<int>(neighbours[i].begin(), neighbours[i].end()));
    }
    for (size_t i = 0; i < mesh.GetNumBoundaryFaces(); ++i) {
        for (int id : mesh.GetBoundaryFacesConnectivity()[i]) {
            const std::vector<int> row = Row(mesh.GetNodeToBoundaryFaces(), id);
            // A binary search needs sorted input, so this passes reliably only while the face
            // lists of a node are ascending.
            EXPECT_TRUE(std::binary_search(row.begin(), row.end(), static_cast<int>(i)));
        }
    }

    // Every tetrahedron is positive, the volumes add up to the box, the centroid is its centre.
    for (size_t e = 0; e < tets.size(); ++e) {
        const int* t = &mesh.GetElementConnectivity()[4 * e];
        // The triple product is six times the signed volume, taken from the mesh's own
        // connectivity because a third of the input was flipped.
        EXPECT_GT(
            Dot(Cross(Sub(nodes[t[1]], nodes[t[0]]), Sub(nodes[t[2]], nodes[t[0]])), Sub(nodes[t[3]], nodes[t[0]])),
            0.0f);
    }
    // The box measures 1.5 * 1 * 2 = 3.
    EXPECT_NEAR(mesh.GetTotalVolume(), 3.0f, 1e-5f);
    EXPECT_NEAR(mesh.GetCentroid()[0], 0.75f, 1e-5f);
    EXPECT_NEAR(mesh.GetCentroid()[1], 0.5f, 1e-5f);
    EXPECT_NEAR(mesh.GetCentroid()[2], 1.0f, 1e-5f);
    EXPECT_EQ(mesh.GetBoundaryNodes().size(), nodes.size() - 2 * 1 * 3); // interior: 2 x 1 x 3 nodes

    const TriangularMesh& surface = *mesh.GetBoundaryMesh();
    // This surface keeps the numbering of the volume mesh, so inner nodes are present although no
    // triangle uses them.
    EXPECT_EQ(surface.GetNumNodes(), static_cast<int>(nodes.size()));
    EXPECT_TRUE(IsMeshClosed(surface.GenerateHalfEdgeStructure()));

    // The compact boundary mesh keeps order and winding with new, dense node numbers.
    const TriangularMesh compact = CreateBoundaryMesh(mesh);
    EXPECT_EQ(compact.GetNumNodes(), static_cast<int>(mesh.GetBoundaryNodes().size()));
    EXPECT_EQ(compact.GetNumElements(), static_cast<int>(mesh.GetNumBoundaryFaces()));
    // New numbers are handed out in order of first use, so the first triangle is necessarily 0, 1,
    // 2.
    EXPECT_EQ(compact.GetElementConnectivity()[0], 0);
    EXPECT_EQ(compact.GetElementConnectivity()[1], 1);
    EXPECT_EQ(compact.GetElementConnectivity()[2], 2);
    for (size_t t = 0; t < mesh.GetNumBoundaryFaces(); ++t) {
        for (int k = 0; k < 3; ++k) {
            // Node numbers differ between the two meshes, so corners are matched by coordinates.
            // Going through t and k in step also checks the triangle order and the winding.
            EXPECT_EQ(compact.GetCoordinates()[compact.GetElementConnectivity()[3 * t + k]],
                      nodes[mesh.GetBoundaryFacesConnectivity()[t][k]]);
        }
    }
    // For a triangle mesh the total volume is the surface area, which renumbering must not change.
    EXPECT_NEAR(compact.GetTotalVolume(), surface.GetTotalVolume(), 1e-5f);
}

TEST(TetrahedralMeshTest, ElementLookupAgreesWithBarycentricReference) {
    const auto [nodes, tets] = UniformCubeTetMeshData({2, 2, 2}, {1, 1, 1});
    const TetrahedralMesh mesh(nodes, tets);
    std::mt19937 rng(11);
    // The range extends 0.2 beyond the unit box on each side, so both answers of the lookup occur.
    std::uniform_real_distribution<float> coordinate(-0.2f, 1.2f);
    for (int q = 0; q < 300; ++q) {
        const Vec3 p = {coordinate(rng), coordinate(rng), coordinate(rng)};
        const int e = mesh.GetElementAt(p);
        const bool inBox = p[0] >= 0 && p[0] <= 1 && p[1] >= 0 && p[1] <= 1 && p[2] >= 0 && p[2] <= 1;
        EXPECT_EQ(e != -1, inBox);
        if (e == -1) {
            continue;
        }
        // The reported element contains the point: its four sub-volumes are non-negative.
        const int* t = &mesh.GetElementConnectivity()[4 * e];
        for (int k = 0; k < 4; ++k) {
            Vec3 x[4] = {nodes[t[0]], nodes[t[1]], nodes[t[2]], nodes[t[3]]};
            // Putting the point in place of corner k leaves a tetrahedron whose volume is that
            // corner's share of the whole; a negative one means the point is beyond the opposite
            // face. The small tolerance admits points on a face after rounding.
            x[k] = p;
            EXPECT_GE(Dot(Cross(Sub(x[1], x[0]), Sub(x[2], x[0])), Sub(x[3], x[0])), -1e-6f);
        }
    }
}

TEST(TetrahedralMeshTest, RigidPivotOfAnLShapeMovesToTheNearestBarycentre) {
    const auto [nodes, allTets] = UniformCubeTetMeshData({4, 4, 1}, {4, 4, 1});
    std::vector<Tet> tets;
    for (int j = 0; j < 4; ++j) {
        for (int i = 0; i < 4; ++i) {
            // Keeps the first column and the first row of cells, 7 of 16. Their centroid is at 9.5
            // / 7, about 1.36, in both x and y, which falls in the removed cell (1, 1).
            if (i == 0 || j == 0) {
                const size_t cell = static_cast<size_t>(i + 4 * j);
                // Relies on the generator emitting five tetrahedra per cell with x running
                // fastest: cell (0, 2) is number 8 and owns elements 40 to 44.
                tets.insert(tets.end(), allTets.begin() + 5 * cell, allTets.begin() + 5 * cell + 5);
            }
        }
    }
    const TetrahedralMesh mesh(nodes, tets);
    EXPECT_EQ(mesh.GetElementAt(mesh.GetCentroid()), -1);
    int best = -1;
    float bestDistance = 1e30f;
    for (int e = 0; e < mesh.GetNumElements(); ++e) {
        const Vec3 d = Sub(mesh.GetElementBarycenters()[e], mesh.GetCentroid());
        // The strict comparison keeps the lowest index when distances are equal, and GetRigidPivot
        // has to settle on the same element.
        if (Dot(d, d) < bestDistance) {
            bestDistance = Dot(d, d);
            best = e;
        }
    }
    int element = -7;
    Vec3 pivot;
    ASSERT_TRUE(mesh.GetRigidPivot(element, pivot));
    EXPECT_EQ(element, best);
    // Exact equality is intended: the pivot is the stored barycentre, not a recomputed one.
    EXPECT_EQ(pivot, mesh.GetElementBarycenters()[best]);
}

TEST(TetrahedralMeshTest, EmptyMesh) {
    const TetrahedralMesh mesh(kUnitTetNodes, std::vector<Tet>{});
    int element = 42;
    Vec3 pivot = {7, 7, 7};
    EXPECT_FALSE(mesh.GetRigidPivot(element, pivot));
    // When there is no pivot the call returns false and leaves both outputs as they were.
    EXPECT_EQ(element, 42);
    EXPECT_EQ(pivot, (Vec3{7, 7, 7}));
    // With no volume to divide by, the centroid is zero rather than not-a-number.
    EXPECT_EQ(mesh.GetCentroid(), (Vec3{0, 0, 0}));
    EXPECT_EQ(mesh.GetNumFaces(), 0);
    EXPECT_EQ(mesh.GetBoundaryMesh()->GetNumElements(), 0);
    EXPECT_EQ(mesh.GetElementAt({0, 0, 0}), -1);
}

TEST(TetrahedralMeshTest, GivenBoundaryIsTakenAsItIs) {
    std::vector<FaceInfo> faces = {{0, 3}, {0, 0}};
    std::vector<Tri> triples = {{1, 2, 3}, {0, 2, 1}};
    const TetrahedralMesh mesh(kUnitTetNodes, std::vector<Tet>{{0, 1, 2, 3}}, &faces, &triples);
    // Only two of the four faces are given, and the mesh does not add the others: even the total
    // face count follows the given list.
    EXPECT_EQ(mesh.GetNumFaces(), 2);
    EXPECT_EQ(mesh.GetNumBoundaryFaces(), 2u);
    EXPECT_EQ(mesh.GetBoundaryFacesConnectivity(), triples);
    EXPECT_EQ(mesh.GetBoundaryFaces()[0].face, 3);
    // Two triangles with the common edge {1, 2} have five edges. Edge {0, 3} is absent because
    // neither triangle contains it.
    EXPECT_EQ(mesh.GetBoundaryEdges(), (std::vector<Edge>{{0, 1}, {0, 2}, {1, 2}, {1, 3}, {2, 3}}));
    EXPECT_EQ(mesh.GetBoundaryMesh()->GetNumElements(), 2);
}

TEST_F(LogCaptureTest, BoundaryPointersMustBothBeGivenOrBothNull) {
    // Recording has to start before the mesh is built, because the assertion fires inside the
    // constructor.
    const auto& reports = testing::RecordAssertions();
    std::vector<FaceInfo> faces = {{0, 0}};
    const TetrahedralMesh mesh(kUnitTetNodes, std::vector<Tet>{{0, 1, 2, 3}}, &faces, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression,
              "(boundaryFaces && boundaryFacesConnectivity) || (!boundaryFaces && !boundaryFacesConnectivity)");
    EXPECT_EQ(reports[0].file, "tarvo_core/src/geometry/tetrahedral_mesh");
    // Execution continued: the boundary was derived.
    EXPECT_EQ(mesh.GetNumBoundaryFaces(), 4u);
}

// One refused input and the exact message it must produce.
struct BadTetCase {
    const char* name;
    std::vector<Tet> tets;
    // Tells an absent boundary from one given as empty lists; when false, faces and triples are
    // ignored.
    bool giveBoundary;
    std::vector<FaceInfo> faces;
    std::vector<Tri> triples;
    const char* message;
};

TEST_F(LogCaptureTest, BadTetrahedralInputIsAnErrorAndLeavesAnEmptyMesh) {
    std::vector<Vec3> nodes = kUnitTetNodes;
    nodes.push_back({1, 1, 0}); // coplanar with nodes 0, 1, 2
    // Valid nodes are 0 to 4, valid local faces 0 to 3, and the only element in the boundary cases
    // is 0, so several cases sit exactly one past a limit. In the flat case a good tetrahedron
    // comes first, which shows that a single bad element empties the whole mesh.
    const BadTetCase cases[] = {
        {"node past the end",
         {{0, 1, 2, 5}},
         false,
         {},
         {},
         "Mesh connectivity refers to a node outside the coordinates."},
        {"flat tetrahedron",
         {{0, 1, 2, 3}, {0, 1, 2, 4}},
         false,
         {},
         {},
         "Tetrahedral mesh contains a degenerate tetrahedron."},
        {"repeated node", {{0, 1, 1, 3}}, false, {}, {}, "Tetrahedral mesh contains a degenerate tetrahedron."},
        {"face lists differ",
         {{0, 1, 2, 3}},
         true,
         {{0, 0}},
         {},
         "Tetrahedral mesh boundary face lists differ in length."},
        {"face of a missing element",
         {{0, 1, 2, 3}},
         true,
         {{1, 0}},
         {{0, 2, 1}},
         "Tetrahedral mesh boundary faces refer to a missing element or node."},
        {"local face 4",
         {{0, 1, 2, 3}},
         true,
         {{0, 4}},
         {{0, 2, 1}},
         "Tetrahedral mesh boundary faces refer to a missing element or node."},
        {"face node past the end",
         {{0, 1, 2, 3}},
         true,
         {{0, 0}},
         {{0, 2, 9}},
         "Tetrahedral mesh boundary faces refer to a missing element or node."},
    };
    // Each case is copied, so the lists whose addresses are passed on are not those of the table.
    for (BadTetCase c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const TetrahedralMesh mesh(nodes, c.tets, c.giveBoundary ? &c.faces : nullptr,
                                   c.giveBoundary ? &c.triples : nullptr, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(mesh.GetNumElements(), 0);
        EXPECT_EQ(mesh.GetNumBoundaryFaces(), 0u);
        EXPECT_TRUE(mesh.GetEdges().empty());
        // The nodes survive a refusal; only the elements and what is derived from them are
        // dropped.
        EXPECT_EQ(mesh.GetNumNodes(), 5);
    }
}

} // namespace
} // namespace tarvo
