/*
 * Tests signed distance queries of points against a triangle mesh held in a bounding-volume tree.
 * A collider is made from a mesh and must be built before it is queried. A query brings the points
 * into the collider's frame, finds the closest triangle for each and reports those within the
 * threshold with position, distance and gradient; distances are negative inside the mesh. Tree
 * search, brute force, bounded search and parallel query are held to the same distances.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "geometry/geometry_test_util.h"

namespace tarvo {
namespace {

using testing::Tri;
using testing::Vec3;

// Entry k of each array belongs to the same reported point, and indices gives that point's number
// in the query. Positions are in the collider's frame.
struct Contacts {
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    bool unit = false;
};

Contacts Query(const MeshColliderBvh<Aabb>& collider, const std::vector<Vec3>& points, float threshold,
               bool useBvh = true, const TransformRT& pose = TransformRT{}) {
    Contacts c;
    FindPointContactsT(Span<const Vec3>(points), &collider, ContactDetectionParams{threshold, useBvh}, pose, c.indices,
                       c.positions, c.info, c.unit);
    return c;
}

// A tolerance of 0 demands equal components.
void ExpectVec(const Vec3& v, const Vec3& expected, float tolerance = 1e-5f) {
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(v[k], expected[k], tolerance) << "component " << k;
    }
}

TEST(MeshColliderTest, SignedDistancesAndGradientsOnACube) {
    MeshColliderBvh<Aabb> collider(testing::UnitCubeMesh());
    collider.Build(false);
    EXPECT_TRUE(collider.IsClosed());
    // An infinite threshold reports every point, so entry i below is point i.
    const float inf = std::numeric_limits<float>::infinity();
    const float r = 1.0f / std::sqrt(2.0f);
    const float q = 1.0f / std::sqrt(3.0f);
    const std::vector<Vec3> points = {{0.5f, 0.5f, 0.5f}, {0.5f, 0.5f, 1.2f}, {0.5f, 0.5f, 1},   {1, 0.5f, 1},
                                      {1, 1, 1},          {2, 2, 2},          {0.5f, 0.9f, 0.5f}};
    const Contacts c = Query(collider, points, inf);
    ASSERT_EQ(c.indices.size(), points.size());
    EXPECT_TRUE(c.unit);
    const float expected[] = {-0.5f, 0.2f, 0.0f, 0.0f, 0.0f, std::sqrt(3.0f), -0.1f};
    for (size_t i = 0; i < points.size(); ++i) {
        EXPECT_EQ(c.indices[i], static_cast<int>(i));
        EXPECT_NEAR(c.info.distances[i], expected[i], 1e-5f) << i;
    }
    // The gradient of point 0 is not compared: the cube's centre is equally near to six faces, so
    // no direction stands out. On the surface the distance is 0 and gives no direction either, so
    // the gradient comes from normals: two faces meeting at an edge give (r, 0, r), three at a
    // corner (q, q, q).
    ExpectVec(c.info.gradients[1], {0, 0, 1});
    ExpectVec(c.info.gradients[2], {0, 0, 1}); // face interior: the face normal
    ExpectVec(c.info.gradients[3], {r, 0, r}); // on an edge: the edge pseudo-normal
    ExpectVec(c.info.gradients[4], {q, q, q}); // on a corner: the node pseudo-normal
    ExpectVec(c.info.gradients[5], {q, q, q});
    ExpectVec(c.info.gradients[6], {0, 1, 0}); // inside: out of the mesh

    // Threshold: 0.2 outside with threshold 0.1 is not reported; the same point at 0.25 is.
    EXPECT_EQ(Query(collider, {{0.5f, 0.5f, 1.2f}}, 0.1f).indices.size(), 0u);
    EXPECT_EQ(Query(collider, {{0.5f, 0.5f, 1.2f}}, 0.25f).indices.size(), 1u);

    // A posed collider: points are brought into its frame.
    const TransformRT pose{{0, 0, 0, 1}, {10, 0, 0}};
    // The pose has no rotation and shifts by 10 in x, so 10.5 becomes 0.5 in the collider's frame.
    const Contacts posed = Query(collider, {{10.5f, 0.5f, 1.2f}}, inf, true, pose);
    ASSERT_EQ(posed.indices.size(), 1u);
    ExpectVec(posed.positions[0], {0.5f, 0.5f, 1.2f});
    EXPECT_NEAR(posed.info.distances[0], 0.2f, 1e-5f);
}

TEST(MeshColliderTest, TreeSearchMatchesBruteForceOnASphere) {
    MeshColliderBvh<Aabb> collider(testing::SphereMesh(24, 48, 1.0f, {0, 0, 0}));
    collider.Build(false);
    EXPECT_TRUE(collider.IsClosed());
    std::mt19937 rng(42);
    const std::vector<Vec3> points = testing::RandomPoints(rng, 2000, -1.5f, 1.5f);
    const float inf = std::numeric_limits<float>::infinity();
    const Contacts fast = Query(collider, points, inf, true);
    const Contacts slow = Query(collider, points, inf, false);
    ASSERT_EQ(fast.indices.size(), points.size());
    ASSERT_EQ(slow.indices.size(), points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        // There is no tolerance here: the tree may only skip triangles that cannot change the
        // nearest distance.
        EXPECT_EQ(fast.info.distances[i], slow.info.distances[i]) << i;
        const Vec3& p = points[i];
        const float radius = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
        // The faceted sphere lies inside the round one and within 1% of it.
        EXPECT_NEAR(fast.info.distances[i], radius - 1.0f, 0.01f) << i;
    }
}

TEST(MeshColliderTest, SearchWithinARadiusFindsTheNearestOrNothing) {
    MeshColliderBvh<Aabb> collider(testing::SphereMesh(24, 48, 1.0f, {0, 0, 0}));
    collider.Build(false);
    std::mt19937 rng(3);
    const std::vector<Vec3> points = testing::RandomPoints(rng, 1000, -1.5f, 1.5f);
    // The triangle found for one point is passed to the search for the next, starting with -1 for
    // none. Whichever triangle is passed, the result has to stay the nearest.
    int previous = -1;
    for (size_t i = 0; i < points.size(); ++i) {
        const Simd<float, 4> p{points[i][0], points[i][1], points[i][2], 0.0f};
        float nearest = 0.0f;
        const int expected = collider.FindClosestTriangle(p, previous, nearest);
        float found = 0.0f;
        // A radius the nearest triangle lies within gives it; one short of it gives nothing.
        EXPECT_EQ(collider.FindClosestTriangleWithin(p, previous, nearest * 1.001f + 1e-12f, found), expected) << i;
        EXPECT_EQ(found, nearest) << i;
        // A search that finds nothing returns -1 and an infinite distance, not the best triangle
        // beyond the radius.
        EXPECT_EQ(collider.FindClosestTriangleWithin(p, previous, nearest * 0.999f, found), -1) << i;
        EXPECT_EQ(found, std::numeric_limits<float>::infinity()) << i;
        previous = expected;
    }

    // Points told to be outside search within the threshold, with the same contacts.
    const ContactDetectionParams params{0.05f, true};
    std::vector<uint8_t> outside;
    for (const Vec3& p : points) {
        // The mesh lies within the round sphere, so a point beyond radius 1 is certainly outside.
        // A point between the facets and the round sphere gets 0 although it is outside too, so 0
        // must not be taken to mean inside; such points still have to give the same contacts.
        outside.push_back(std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]) > 1.0f ? 1 : 0);
    }
    const Contacts all = Query(collider, points, params.threshold);
    Contacts bounded;
    FindMeshPointContactsOutside(Span<const Vec3>(points), Span<const uint8_t>(outside), &collider, params,
                                 TransformRT{}, bounded.indices, bounded.positions, bounded.info, bounded.unit);
    // Keeps the comparison below from passing on two nearly empty results.
    EXPECT_GT(all.indices.size(), 30u);
    ASSERT_EQ(bounded.indices.size(), all.indices.size());
    for (size_t k = 0; k < all.indices.size(); ++k) {
        EXPECT_EQ(bounded.indices[k], all.indices[k]);
        EXPECT_EQ(bounded.info.distances[k], all.info.distances[k]);
        ExpectVec(bounded.info.gradients[k], all.info.gradients[k], 0.0f);
    }
}

TEST(MeshColliderTest, BruteForceTiePicksLowerIndex) {
    // Two parallel triangles at the same distance from the point: triangle 0 faces it (distance
    // +1), triangle 1 turns its back to it (distance -1).
    const std::vector<Vec3> nodes = {{0, 0, 1}, {1, 0, 1}, {0, 1, 1}, {0, 0, -1}, {0, 1, -1}, {1, 0, -1}};
    const auto mesh = std::make_shared<const TriangularMesh>(nodes, std::vector<Tri>{{3, 5, 4}, {0, 1, 2}});
    MeshColliderBvh<Aabb> collider(mesh);
    collider.Build(true);
    EXPECT_FALSE(collider.IsClosed());
    // The point is 1 away from both triangles, so the sign of the distance shows which one was
    // taken. The tree search below has to make the same choice.
    const Contacts c = Query(collider, {{0.2f, 0.2f, 0}}, 5.0f, false);
    ASSERT_EQ(c.indices.size(), 1u);
    EXPECT_NEAR(c.info.distances[0], 1.0f, 1e-6f);
    ExpectVec(c.info.gradients[0], {0, 0, 1}); // away from triangle 0 (at z = -1)
    const Contacts viaTree = Query(collider, {{0.2f, 0.2f, 0}}, 5.0f, true);
    EXPECT_NEAR(viaTree.info.distances[0], 1.0f, 1e-6f);
}

TEST(MeshColliderTest, RefitFollowsDisplacementsOnlyWhenAllowed) {
    MeshColliderBvh<Aabb> fixed(testing::UnitCubeMesh());
    fixed.Build(false);
    // Three values for each of the cube's 8 nodes. A collider built without refitting reports an
    // error instead of moving.
    std::vector<float> displacements(24, 0.0f);
    Error error;
    fixed.Refit(displacements, error);
    EXPECT_STREQ(error.GetMessage(), "Trying to refit MeshCollider created with allowRefitting = false");

    MeshColliderBvh<Aabb> moving(testing::UnitCubeMesh());
    moving.Build(true);
    for (int i = 0; i < 8; ++i) {
        // Component 2 of each node is z, so the cube moves from z = 0 to 1 up to z = 5 to 6. The
        // first point is then at its centre, giving -0.5, and the second lies 4.5 below its lower
        // face.
        displacements[3 * static_cast<size_t>(i) + 2] = 5.0f;
    }
    Error ok;
    moving.Refit(displacements, ok);
    EXPECT_TRUE(ok.IsOK());
    const Contacts c = Query(moving, {{0.5f, 0.5f, 5.5f}, {0.5f, 0.5f, 0.5f}}, std::numeric_limits<float>::infinity());
    ASSERT_EQ(c.indices.size(), 2u);
    EXPECT_NEAR(c.info.distances[0], -0.5f, 1e-5f);
    EXPECT_NEAR(c.info.distances[1], 4.5f, 1e-5f);
}

TEST(MeshColliderTest, WeldingClosesMeshWithDuplicatedNodes) {
    // The cube with every triangle owning its own copies of its nodes.
    const auto cube = testing::UnitCubeMesh();
    std::vector<Vec3> nodes;
    std::vector<Tri> triangles;
    const std::vector<int>& connectivity = cube->GetElementConnectivity();
    // The 12 triangles give 36 nodes and share no edge, so the mesh can only count as closed once
    // the collider has merged nodes at equal positions, back to 8.
    for (size_t t = 0; t < connectivity.size() / 3; ++t) {
        for (int k = 0; k < 3; ++k) {
            nodes.push_back(cube->GetCoordinates()[static_cast<size_t>(connectivity[3 * t + static_cast<size_t>(k)])]);
        }
        triangles.push_back({static_cast<int>(3 * t), static_cast<int>(3 * t + 1), static_cast<int>(3 * t + 2)});
    }
    MeshColliderBvh<Aabb> collider(std::make_shared<const TriangularMesh>(nodes, triangles));
    collider.Build(false);
    EXPECT_TRUE(collider.IsClosed());
    EXPECT_EQ(collider.GetMesh()->GetNumNodes(), 8);
    const Contacts c = Query(collider, {{1, 1, 1}}, std::numeric_limits<float>::infinity());
    const float q = 1.0f / std::sqrt(3.0f);
    // The three face directions only combine at the corner if the triangles around it share one
    // node; a lone triangle would give an axis direction.
    ExpectVec(c.info.gradients[0], {q, q, q});
}

TEST(MeshColliderTest, ParallelQueryEqualsSerialWithAnyWorkerCount) {
    MeshColliderBvh<Aabb> collider(testing::SphereMesh(16, 32, 1.0f, {0.1f, 0, 0}));
    collider.Build(false);
    std::mt19937 rng(77);
    const std::vector<Vec3> points = testing::RandomPoints(rng, 20007, -1.3f, 1.3f);
    const Contacts serial = Query(collider, points, 0.05f);
    ASSERT_FALSE(serial.indices.empty());
    for (const int workers : {0, 1, 5}) {
        // The query is not handed the scheduler, which therefore has to stay alive while the query
        // runs; it is destroyed at the end of each round. With 0 workers none is created, and the
        // query must still give the full result.
        std::unique_ptr<TaskScheduler> scheduler = workers > 0 ? std::make_unique<TaskScheduler>(workers) : nullptr;
        Contacts c;
        FindPointContactsParallel(Span<const Vec3>(points), &collider, ContactDetectionParams{0.05f, true},
                                  TransformRT{}, c.indices, c.positions, c.info, c.unit, 5000);
        EXPECT_TRUE(c.unit);
        // However the work is divided, the contacts must come in the serial order with equal
        // floats. The 20007 points are no multiple of the 5000 passed above, which leaves 7 over.
        EXPECT_EQ(c.indices, serial.indices) << workers;
        EXPECT_EQ(c.info.distances, serial.info.distances) << workers;
        EXPECT_EQ(c.info.gradients, serial.info.gradients) << workers;
        EXPECT_EQ(c.positions, serial.positions) << workers;
    }
    // Nothing to do: the flag is left untouched.
    Contacts none;
    none.unit = false;
    FindPointContactsParallel(Span<const Vec3>(), &collider, ContactDetectionParams{}, TransformRT{}, none.indices,
                              none.positions, none.info, none.unit, 5000);
    EXPECT_FALSE(none.unit);
}

} // namespace
} // namespace tarvo
