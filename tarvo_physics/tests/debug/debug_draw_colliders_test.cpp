// The collider, point-cloud and potential-collider systems on hand-made entities.

#include "debug/debug_draw_systems_fixture.h"

namespace tarvo {
namespace {

using namespace debug_draw_test;

// One entity is refitted with a different collider component before each draw, so the picture has
// to follow what is attached at that moment. The entity stands at z = 1, and that offset is part
// of the expected positions.
TEST_F(DebugDrawSystemsTest, CollidersDrawTheirBoxSphereOrMeshEdges) {
    const entt::entity box = Actor(TransformRT{{}, {0, 0, 1}});
    _registry.emplace<CColliderInfo>(box).type = ColliderType::Box;
    Obb& obb = _registry.emplace<CBoxCollider>(box).value;
    // Half extents 1, 2, 3 about the origin, lifted by the actor's z = 1, give a z range from -3 +
    // 1 = -2 to 3 + 1 = 4.
    obb.halfExtents = Simd<float, 4>{1, 2, 3, 0};
    Finish(box);
    ExpectBox(Draw("Actor Collider"), {-1, -2, -2}, {1, 2, 4}, 0x40808000u);

    _registry.remove<CBoxCollider>(box);
    // CColliderInfo still says Box here, so the sphere expected below depends on the attached
    // component and not on that field.
    _registry.emplace<CSphereCollider>(box).value = Sphere{{1, 0, 0}, 0.25f};
    const Picture sphere = Draw("Actor Collider");
    EXPECT_TRUE(sphere.lines.empty());
    ASSERT_EQ(sphere.spheres.size(), 1u);
    ExpectNear(sphere.spheres[0].position, {1, 0, 1});
    EXPECT_EQ(sphere.spheres[0].radius, 0.25f);
    EXPECT_EQ(sphere.spheres[0].color, 0x40808000u);

    // A mesh collider: one segment per edge of its mesh.
    _registry.remove<CSphereCollider>(box);
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    // Four faces with three sides each make twelve sides; two faces share each edge, which leaves
    // six segments when a shared edge is drawn once.
    const std::vector<NdArray<int, 3>> faces = {{0, 2, 1}, {0, 1, 3}, {0, 3, 2}, {1, 2, 3}};
    auto tetrahedron = std::make_shared<TriangularMesh>(nodes, faces);
    auto& mesh = _registry.emplace<CMeshCollider>(box);
    mesh.collider = std::make_unique<MeshColliderBvh<Aabb>>(tetrahedron);
    mesh.collider->Build(false);
    const Picture edges = Draw("Actor Collider");
    EXPECT_EQ(edges.lines.size(), mesh.collider->GetMesh()->GetEdges().size());
    EXPECT_EQ(edges.lines.size(), 6u);
    for (const Line& line : edges.lines) {
        // The nodes have z = 0 or 1, so once lifted by the actor none may lie below 1.
        EXPECT_GE(line.a[2], 1.0f) << "placed by the root transform";
    }

    // Colliders of other kinds (grid, plane, point cloud) draw nothing here.
    _registry.remove<CMeshCollider>(box);
    _registry.get<CColliderInfo>(box).type = ColliderType::Sdf;
    _registry.emplace<CSdfCollider>(box);
    const Picture sdf = Draw("Actor Collider");
    EXPECT_TRUE(sdf.lines.empty() && sdf.spheres.empty());
}

TEST_F(DebugDrawSystemsTest, PointCloudSamplesFollowTheDisplacementsOfTheirNodes) {
    // Four nodes of four floats, node n displaced by (0, 0, n).
    std::vector<float> displacements(16, 0.0f);
    for (int n = 0; n < 4; ++n) {
        // Index 4 * n + 2 is the z of node n, for example 14 for node 3. The fourth float of a
        // node stays zero.
        displacements[size_t(4 * n + 2)] = float(n);
    }
    const entt::entity e = Actor(TransformRT{{}, {10, 0, 0}});
    _registry.emplace<TagUsePointCloudContact>(e);
    _registry.emplace<CPointCloudColliderParams>(e).radius = 0.1f;
    auto& ref = _registry.emplace<CFinalDisplacementRef<TimeStep::Current>>(e);
    // The count is in floats, so 16 at four per node covers nodes 0 to 3. The component points
    // straight into the vector, which is why later steps overwrite elements in place and never
    // resize it: a reallocation would leave the pointer dangling.
    ref.count = int32_t(displacements.size());
    ref.data = displacements.data();
    auto& cloud = _registry.emplace<CColliderPointCloudDiscretization>(e);
    cloud.numDofsPerNode = 4;
    Finish(e);

    // Nodal samples sit at their node; a sample naming a node past the array is left out.
    FemDiscretization<NodalColliderElement> nodal;
    // Node 4 would start at float 16, just past the end, so two of the three samples remain. For
    // node 1, reference (1, 0, 0), displacement (0, 0, 1) and actor position (10, 0, 0) add up to
    // (11, 0, 1).
    for (const auto& [node, at] : {std::pair{1, Vec3{1, 0, 0}}, {3, Vec3{0, 1, 0}}, {4, Vec3{0, 0, 0}}}) {
        NodalColliderElement& element = nodal.femElements.emplace_back();
        element.node = node;
        element.referencePosition = at;
    }
    cloud.discretization = nodal;
    Picture picture = Draw("Point Cloud Collider");
    ASSERT_EQ(picture.spheres.size(), 2u);
    ExpectNear(picture.spheres[0].position, {11, 0, 1});
    ExpectNear(picture.spheres[1].position, {10, 1, 3});
    EXPECT_EQ(picture.spheres[0].radius, 0.1f);
    EXPECT_EQ(picture.spheres[0].color, 0x40808000u);

    // Seven points a triangle: 7 K spheres, at the reference points where nothing moved.
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
    const std::vector<int> triangles = {0, 1, 2, 1, 3, 2};
    FemDiscretization<triangular::Pk2DElement<1, 7>> surface;
    for (int t = 0; t < 2; ++t) {
        surface.femElements.emplace_back(t, nodes, triangles);
    }
    cloud.discretization = SurfaceDiscretizationVariant(surface);
    std::fill(displacements.begin(), displacements.end(), 0.0f);
    picture = Draw("Point Cloud Collider");
    ASSERT_EQ(picture.spheres.size(), 14u);
    for (int t = 0; t < 2; ++t) {
        for (int q = 0; q < 7; ++q) {
            const Vec3& p = surface.femElements[size_t(t)].quadraturePositions[q];
            // Spheres are expected triangle by triangle, then point by point: point 2 of triangle
            // 1 is sphere 7 * 1 + 2 = 9.
            ExpectNear(picture.spheres[size_t(7 * t + q)].position, {p[0] + 10, p[1], p[2]});
            EXPECT_EQ(picture.spheres[size_t(7 * t + q)].radius, 0.1f);
        }
    }
    // Displaced nodes move each point by the barycentric blend: a uniform lift lifts every point.
    for (int n = 0; n < 4; ++n) {
        // Barycentric weights sum to one, so equal displacements of 0.5 give exactly that lift at
        // any point, whatever its weights.
        displacements[size_t(4 * n + 2)] = 0.5f;
    }
    picture = Draw("Point Cloud Collider");
    for (const DebugSphere& s : picture.spheres) {
        EXPECT_NEAR(s.position[2], 0.5f, 1e-6f);
    }

    // Segments: element i joins node i and i + 1, or node 0 for the last of a closed loop.
    for (int n = 0; n < 4; ++n) {
        displacements[size_t(4 * n + 2)] = float(n);
    }
    // Element 3 joins node 3 to node 4. With numNodes = 0 there is no wrapping and node 4 is out
    // of range; with 4 the second node becomes node 0, and the midpoint lies at (3 + 0) / 2 = 1.5.
    for (const int wrap : {0, 4}) {
        SCOPED_TRACE(wrap);
        FemDiscretization<segment::Pk1DElement<1, 1>> segments;
        segment::Pk1DElement<1, 1> last;
        last.elementIndex = 3;
        last.numNodes = wrap;
        last.quadraturePositions[0] = {0, 0, 0};
        segments.femElements = {last};
        cloud.discretization = SegmentDiscretizationVariant(segments);
        picture = Draw("Point Cloud Collider");
        if (wrap == 0) {
            EXPECT_TRUE(picture.spheres.empty()) << "node 4 is past the array";
        } else {
            ASSERT_EQ(picture.spheres.size(), 1u);
            EXPECT_NEAR(picture.spheres[0].position[2], 0.5f * 3.0f + 0.5f * 0.0f, 1e-6f);
        }
    }
    FemDiscretization<segment::Pk1DElement<1, 2>> pairs;
    segment::Pk1DElement<1, 2> first;
    first.elementIndex = 0;
    pairs.femElements = {first};
    cloud.discretization = SegmentDiscretizationVariant(pairs);
    picture = Draw("Point Cloud Collider");
    ASSERT_EQ(picture.spheres.size(), 2u);
    // Element 0 joins nodes displaced by 0 and 1, so z equals the weight of node 1 at the two
    // Gauss points, (1 - 1/√3) / 2 and (1 + 1/√3) / 2.
    EXPECT_NEAR(picture.spheres[0].position[2], 0.21132487f, 1e-6f);
    EXPECT_NEAR(picture.spheres[1].position[2], 0.7886751f, 1e-6f);
}

TEST_F(DebugDrawSystemsTest, PotentialCollidersJoinTheCentresOfTheirBoundingVolumes) {
    // Both partner lists start empty, so the first draw can show that a volume alone produces no
    // line.
    const auto actor = [&](const AnyShape& volume, const Vec3& at) {
        const entt::entity e = Actor(TransformRT{{}, at});
        _registry.emplace<CBoundingVolume<TimeStep::Current>>(e).localShape = volume;
        _registry.emplace<TagUseContact>(e);
        _registry.emplace<CPotentialColliders<ContactType::Async>>(e);
        _registry.emplace<CPotentialColliders<ContactType::Sync>>(e);
        return e;
    };
    const entt::entity self = actor(MakeBox({0, 0, 0}, {2, 2, 2}), {0, 0, 0});
    const entt::entity sphere = actor(Sphere{{1, 0, 0}, 5.0f}, {0, 0, 10});
    Obb obb;
    obb.transform.translation = Simd<float, 4>{0, 3, 0, 1};
    const entt::entity oriented = actor(obb, {0, 0, 0});
    // A plane has no centre; its line is expected to end at the normal times the offset, (0, 0,
    // 2).
    const entt::entity floor = actor(Plane{{0, 0, 1}, 2.0f}, {0, 0, 0});
    // This entity has neither a volume nor a transform, yet it is listed as a partner below and
    // must be skipped without disturbing the others.
    const entt::entity unplaced = _registry.create();
    Finish(self);
    EXPECT_TRUE(Draw("Potential Colliders").lines.empty()) << "no partners yet";

    _registry.get<CPotentialColliders<ContactType::Sync>>(self).value = {oriented, unplaced};
    _registry.get<CPotentialColliders<ContactType::Async>>(self).value = {sphere, floor};
    const Picture picture = Draw("Potential Colliders");
    ASSERT_EQ(picture.lines.size(), 3u) << "a partner without volume or placement is left out";
    for (const Line& line : picture.lines) {
        ExpectNear(line.a, {1, 1, 1});
        EXPECT_EQ(line.color, 0xFF800080u);
    }
    // Async partners are drawn before Sync ones, although the test fills the Sync list first:
    // sphere, floor, then the oriented box. The sphere's end is its local centre (1, 0, 0) moved
    // by (0, 0, 10).
    ExpectNear(picture.lines[0].b, {1, 0, 10});
    ExpectNear(picture.lines[1].b, {0, 0, 2});
    ExpectNear(picture.lines[2].b, {0, 3, 0});
}

} // namespace
} // namespace tarvo
