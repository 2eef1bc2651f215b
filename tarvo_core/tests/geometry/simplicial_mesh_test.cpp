#include <gtest/gtest.h>

#include <vector>

#include "tarvo_core/geometry/geometry_utils.h"
#include "tarvo_core/geometry/simplicial_mesh.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;
using Vec3 = NdArray<float, 3>;

TEST(SimplicialMeshTest, TwoTrianglesGivePackedAdjacencyAndActiveData) {
    const std::vector<Vec3> coordinates = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<int> connectivity = {0, 1, 2, 1, 3, 2};
    const SimplicialMesh mesh(coordinates, connectivity, 3);

    EXPECT_EQ(mesh.GetNodeToElements(), (std::vector<int>{5, 6, 8, 10, 11, 0, 0, 1, 0, 1, 1}));
    EXPECT_EQ(mesh.GetActiveElementConnectivity(), connectivity);
    EXPECT_EQ(mesh.GetActiveNodes(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(mesh.GetNumNodes(), 4);
    EXPECT_EQ(mesh.GetNumElements(), 2);
    ASSERT_EQ(mesh.GetElementBarycenters().size(), 2u);
    EXPECT_FLOAT_EQ(mesh.GetElementBarycenters()[1][0], 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(mesh.GetElementBarycenters()[1][1], 2.0f / 3.0f);
    // Members that only derived meshes fill start empty.
    EXPECT_TRUE(mesh.GetEdges().empty());
    EXPECT_EQ(mesh.GetNumFaces(), 0);
    EXPECT_EQ(mesh.GetTotalVolume(), 0.0f);
}

TEST(SimplicialMeshTest, UnreferencedNodeIsInactiveButWidensTheBox) {
    const std::vector<Vec3> coordinates = {{0, 0, 0}, {5, -2, 7}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<int> connectivity = {0, 2, 3};
    const SimplicialMesh mesh(coordinates, connectivity, 3);

    EXPECT_EQ(mesh.GetActiveNodes(), (std::vector<int>{0, 2, 3}));
    EXPECT_EQ(mesh.GetActiveElementConnectivity(), (std::vector<int>{0, 1, 2}));
    ASSERT_EQ(mesh.GetActiveNodeCoordinates().size(), 3u);
    EXPECT_EQ(mesh.GetActiveNodeCoordinates()[1], (Vec3{1, 0, 0}));
    EXPECT_EQ(mesh.GetGlobalToActiveNode().at(3), 2);
    EXPECT_EQ(mesh.GetGlobalToActiveNode().count(1), 0u);
    EXPECT_EQ(mesh.GetCoordinates()[1], (Vec3{5, -2, 7}));
    // Node 1 has an empty list: its start equals the next node's start.
    EXPECT_EQ(mesh.GetNodeToElements()[1], mesh.GetNodeToElements()[2]);
    EXPECT_EQ(mesh.GetAabb().min[1], -2.0f);
    EXPECT_EQ(mesh.GetAabb().max[0], 5.0f);
    EXPECT_EQ(mesh.GetAabb().max[2], 7.0f);
}

TEST(SimplicialMeshTest, AdjacencyListsRepeatedNodeOnceAndHandlesNoElements) {
    // Element 0 lists node 1 twice.
    const std::vector<int> connectivity = {1, 1, 2, 0, 1, 2};
    EXPECT_EQ(SimplicialMesh::BuildSimplicialMeshAdjacency(3, connectivity, 3),
              (std::vector<int>{4, 5, 7, 9, 1, 0, 1, 0, 1}));
    EXPECT_EQ(SimplicialMesh::BuildSimplicialMeshAdjacency(2, {}, 3), (std::vector<int>{3, 3, 3}));
    EXPECT_EQ(SimplicialMesh::BuildSimplicialMeshAdjacency(2, connectivity, 0), (std::vector<int>{3, 3, 3}));
}

TEST(SimplicialMeshTest, BoundaryNodesAreTheEdgeEndsAscending) {
    const std::vector<NdArray<int, 2>> edges = {{4, 1}, {1, 2}, {4, 6}};
    EXPECT_EQ(SimplicialMesh::FindBoundaryNodes(8, edges), (std::vector<int>{1, 2, 4, 6}));
    EXPECT_TRUE(SimplicialMesh::FindBoundaryNodes(8, {}).empty());
}

TEST(SimplicialMeshTest, ObbIsTheBoxWithIdentityRotation) {
    const std::vector<Vec3> coordinates = {{0, 0, 0}, {2, 0, 0}, {0, 4, 0}, {0, 0, 6}};
    const std::vector<int> connectivity = {0, 1, 2, 3};
    const Obb box = SimplicialMesh(coordinates, connectivity, 4).GetObb();
    EXPECT_EQ(box.transform.translation, (Simd<float, 4>{1, 2, 3, 1}));
    EXPECT_EQ(box.halfExtents, (Simd<float, 4>{1, 2, 3, 0}));
    EXPECT_EQ(box.transform.rotation[0], (Simd<float, 4>{1, 0, 0, 0}));
    EXPECT_EQ(box.transform.rotation[1], (Simd<float, 4>{0, 1, 0, 0}));
    EXPECT_EQ(box.transform.rotation[2], (Simd<float, 4>{0, 0, 1, 0}));
}

TEST(SimplicialMeshTest, CalcAabbOfPointsAndOfNothing) {
    const std::vector<Vec3> points = {{1, -1, 3}, {-2, 5, 0}, {0, 0, 4}};
    const Aabb box = CalcAabb(points);
    EXPECT_EQ(box.min, (Simd<float, 4>{-2, -1, 0, 1}));
    EXPECT_EQ(box.max, (Simd<float, 4>{1, 5, 4, 1}));
    const Aabb empty = CalcAabb({});
    EXPECT_EQ(empty.min, (Simd<float, 4>{0, 0, 0, 1}));
    EXPECT_EQ(empty.max, (Simd<float, 4>{0, 0, 0, 1}));
}

struct BadConnectivityCase {
    const char* name;
    std::vector<int> connectivity;
    int nodesPerElement;
    const char* message;
};

TEST_F(LogCaptureTest, BadConnectivityIsAnErrorAndLeavesAnEmptyMesh) {
    const std::vector<Vec3> coordinates = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const BadConnectivityCase cases[] = {
        {"id past the end", {0, 1, 3}, 3, "Mesh connectivity refers to a node outside the coordinates."},
        {"negative id", {0, -1, 2}, 3, "Mesh connectivity refers to a node outside the coordinates."},
        {"no nodes per element", {0, 1, 2}, 0, "Mesh nodes per element must be positive."},
    };
    for (const BadConnectivityCase& c : cases) {
        SCOPED_TRACE(c.name);
        Error error;
        const SimplicialMesh mesh(coordinates, c.connectivity, c.nodesPerElement, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_STREQ(error.GetFile(), "tarvo_core/src/geometry/simplicial_mesh");
        EXPECT_EQ(mesh.GetNumElements(), 0);
        EXPECT_EQ(mesh.GetNumNodes(), 3);
        EXPECT_TRUE(mesh.GetActiveNodes().empty());
    }
    // Without an Error the failure reaches the log.
    const SimplicialMesh mesh(coordinates, std::vector<int>{0, 1, 7}, 3);
    EXPECT_EQ(mesh.GetNumElements(), 0);
    bool logged = false;
    for (const auto& m : Messages()) {
        logged |= m.channel == LogChannel::Error &&
                  m.message.find("[TARVO ERROR] Mesh connectivity refers to a node outside the coordinates.") !=
                      std::string::npos;
    }
    EXPECT_TRUE(logged);
}

} // namespace
} // namespace tarvo
