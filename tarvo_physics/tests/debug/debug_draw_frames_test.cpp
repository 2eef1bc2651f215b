// The frame, inertia and box systems on hand-made entities.

#include "debug/debug_draw_systems_fixture.h"

namespace tarvo {
namespace {

using namespace debug_draw_test;

// Assembles entities by hand, draws one named debug system at a time and compares the lines and
// spheres that come back with positions, lengths and colours worked out in advance. A test fills
// the shared registry with the components a system reads, calls Finish on the entity to be drawn
// and takes a Picture from Draw. Components edited after that show up in the next Draw without
// another Finish. Entities still in the registry can add to a picture, so the inertia test
// destroys one body before it builds the next.
TEST_F(DebugDrawSystemsTest, RootFramesAndPivotAxes) {
    const entt::entity e = Actor();
    Finish(e);
    const Picture axes = Draw("Actor Root Transform");
    ASSERT_EQ(axes.lines.size(), 3u);
    const Vec3 tips[3] = {{0.05f, 0, 0}, {0, 0.05f, 0}, {0, 0, 0.05f}};
    // Colours hold alpha in the top byte and red in the lowest, so x is red, y green and z blue.
    const uint32_t colors[3] = {0xff0000ffu, 0xff00ff00u, 0xffff0000u};
    for (int i = 0; i < 3; ++i) {
        ExpectNear(axes.lines[size_t(i)].a, {0, 0, 0});
        ExpectNear(axes.lines[size_t(i)].b, tips[i]);
        EXPECT_EQ(axes.lines[size_t(i)].color, colors[i]);
    }

    // A soft actor's pivot frame, its axes as long as the mesh's largest extent (1 x 3 x 2).
    const entt::entity soft = Actor(TransformRT{{}, {10, 0, 0}});
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 3, 0}, {0, 0, 2}};
    const std::vector<NdArray<int, 3>> faces = {{0, 1, 2}, {0, 2, 3}};
    _registry.emplace<CSimplicialMesh>(soft).mesh = std::make_shared<TriangularMesh>(nodes, faces);
    // The pivot is relative to the root: 10 + 0.5 puts its origin at x = 10.5, and an axis of
    // length 3 ends at 13.5.
    _registry.emplace<CRigidTransformEval>(soft).value.translation = {0.5f, 0.5f, 0.5f};
    Finish(soft);
    const Picture pivot = Draw("Actor Rigid Pivot Eval Point");
    ASSERT_EQ(pivot.lines.size(), 3u);
    ExpectNear(pivot.lines[0].a, {10.5f, 0.5f, 0.5f});
    ExpectNear(pivot.lines[0].b, {13.5f, 0.5f, 0.5f});
    ExpectNear(pivot.lines[2].b, {10.5f, 0.5f, 3.5f});
}

TEST_F(DebugDrawSystemsTest, InertiaAxesScaleWithTheirMomentsAndBrokenTensorsDrawNothing) {
    const auto body = [&](const Vec3& diagonal, float offDiagonal) {
        const entt::entity e = Actor(TransformRT{kQuarterTurnZ, {1, 0, 0}});
        CRigidBodyInertia& inertia = _registry.emplace<CRigidBodyInertia>(e);
        // The centre of mass is given in the actor's own frame, so the root transform has to turn
        // and move it before it is drawn.
        inertia.centerOfMass = Simd<float, 4>{0.0f, 1.0f, 0.0f, 1.0f};
        for (int i = 0; i < 3; ++i) {
            inertia.inertia[i][i] = diagonal[i];
        }
        // Both mirrored entries are written, which keeps the tensor symmetric.
        inertia.inertia[1][0] = inertia.inertia[0][1] = offDiagonal;
        Finish(e);
        return e;
    };
    const entt::entity zero = body({0, 0, 0}, 0);
    EXPECT_TRUE(Draw("Actor Rigid Body Inertia").lines.empty());
    EXPECT_TRUE(Draw("Actor Rigid Body Inertia").spheres.empty()) << "not even the centre's sphere";
    // Without this the next picture would cover two bodies.
    _registry.destroy(zero);

    // The diagonal is sound here and the NaN sits off it, so a check of the three moments alone
    // would let this tensor through.
    const entt::entity broken = body({1, 1, 1}, std::numeric_limits<float>::quiet_NaN());
    const Picture nan = Draw("Actor Rigid Body Inertia");
    EXPECT_TRUE(nan.lines.empty() && nan.spheres.empty());
    _registry.destroy(broken);

    // Moments (2, 1, 0): axes of 0.1 and 0.05 along the turned x and y, none for the zero moment.
    body({2, 1, 0}, 0);
    const Picture picture = Draw("Actor Rigid Body Inertia");
    const Vec3 center{0.0f, 0.0f, 0.0f}; // (0, 1, 0) turned to (-1, 0, 0), then moved by (1, 0, 0)
    ASSERT_EQ(picture.lines.size(), 2u);
    ExpectNear(picture.lines[0].a, center);
    EXPECT_NEAR(Length(picture.lines[0].a, picture.lines[0].b), 0.1f, 1e-6f);
    // A principal axis has no preferred sign, hence the absolute value. The centre lies at the
    // origin, so the end point's y is the whole length of the axis.
    EXPECT_NEAR(std::fabs(picture.lines[0].b[1]), 0.1f, 1e-6f) << "the body's x axis turned onto y";
    EXPECT_NEAR(Length(picture.lines[1].a, picture.lines[1].b), 0.05f, 1e-6f);
    EXPECT_NEAR(std::fabs(picture.lines[1].b[0]), 0.05f, 1e-6f) << "the body's y axis turned onto x";
    ASSERT_EQ(picture.spheres.size(), 1u);
    ExpectNear(picture.spheres[0].position, center);
    EXPECT_EQ(picture.spheres[0].radius, 0.006f);
    EXPECT_EQ(picture.spheres[0].color, 0xff00a5ffu);
    EXPECT_EQ(picture.lines[0].color, 0xff00a5ffu);
}

TEST_F(DebugDrawSystemsTest, ActorBoxesInTheActorsFrameAndInTheWorld) {
    const entt::entity e = Actor(TransformRT{{}, {0, 2, 0}});
    _registry.emplace<CBoundingVolume<TimeStep::Current>>(e).localShape = Sphere{{1, 0, 0}, 0.5f};
    _registry.emplace<CConservativeStepBounds>(e).box.max = Simd<float, 4>{1, 2, 3, 1};
    Finish(e);
    // The sphere's centre (1, 0, 0) moves to (1, 2, 0), and the radius of 0.5 on either side gives
    // x from 0.5 to 1.5 and y from 1.5 to 2.5.
    ExpectBox(Draw("Actor AABB World (tight fit)"), {0.5f, 1.5f, -0.5f}, {1.5f, 2.5f, 0.5f}, 0xff80ff80u);
    // The local box (0.5, -0.5, -0.5) to (1.5, 0.5, 0.5), carried by the root transform.
    ExpectBox(Draw("Actor AABB Local"), {0.5f, 1.5f, -0.5f}, {1.5f, 2.5f, 0.5f}, 0xff808080u);
    // The step bounds are drawn as stored: the actor's offset of 2 along y is not added.
    ExpectBox(Draw("Actor AABB World (conservative)"), {0, 0, 0}, {1, 2, 3}, 0xff3399ffu);

    // Turned a quarter about z, the local box turns with the actor; the world box encloses it.
    _registry.get<CRootTransform>(e).worldFromLocal.rotation = kQuarterTurnZ;
    _registry.get<CBoundingVolume<TimeStep::Current>>(e).localShape = MakeBox({0, 0, 0}, {2, 1, 1});
    // The turn takes (x, y) to (-y, x), so the corner (2, 1, 1) goes to (-1, 2, 1) and the offset
    // lifts it to (-1, 4, 1).
    ExpectBox(Draw("Actor AABB World (tight fit)"), {-1, 2, 0}, {0, 4, 1}, 0xff80ff80u);
    const Picture local = Draw("Actor AABB Local");
    ASSERT_EQ(local.lines.size(), 12u);
    ExpectNear(local.lines[0].a, {0, 2, 0});
    // The box's x edge along the world's y.
    ExpectNear(local.lines[0].b, {0, 4, 0});

    // A plane bounds nothing to draw.
    _registry.get<CBoundingVolume<TimeStep::Current>>(e).localShape = Plane{};
    EXPECT_TRUE(Draw("Actor AABB World (tight fit)").lines.empty());
    EXPECT_TRUE(Draw("Actor AABB Local").lines.empty());
}

TEST_F(DebugDrawSystemsTest, CompoundAndIslandBoxesUniteTheirMembersNestedGroupsIncluded) {
    // Stores the same box as local shape and as step bounds. The tight box of a placed member is
    // therefore one higher in z than its conservative one, which tells the two apart in the
    // expected values.
    const auto member = [&](const Vec3& lo, const Vec3& hi, bool placed = true) {
        const entt::entity e = _registry.create();
        if (placed) {
            _registry.emplace<CRootTransform>(e).worldFromLocal.translation = {0, 0, 1};
        }
        _registry.emplace<CBoundingVolume<TimeStep::Current>>(e).localShape = MakeBox(lo, hi);
        CConservativeStepBounds& bounds = _registry.emplace<CConservativeStepBounds>(e);
        bounds.box = MakeBox(lo, hi);
        return e;
    };
    const entt::entity a = member({0, 0, 0}, {1, 1, 1});
    const entt::entity b = member({5, 0, 0}, {6, 1, 1});
    // With no root transform the local shape cannot be carried into the world. Its box is far
    // larger than the others, so counting it in a tight union would be plain to see.
    const entt::entity unplaced = member({-9, -9, -9}, {9, 9, 9}, false);
    const entt::entity plane = _registry.create();
    _registry.emplace<CRootTransform>(plane);
    _registry.emplace<CBoundingVolume<TimeStep::Current>>(plane).localShape = Plane{};

    // A compound whose second member is a group with a member of its own.
    const entt::entity nested = member({0, -3, 0}, {1, -2, 1});
    const entt::entity group = _registry.create();
    _registry.emplace<CGroupMembers>(group).actors = {b, nested};
    const entt::entity compound = _registry.create();
    // The plane has a root transform but no finite box, so it must drop out of the union for
    // another reason than the unplaced member.
    _registry.emplace<CGroupMembers>(compound).actors = {a, group, unplaced, plane};
    Finish(compound);
    // The groups' own bounds (none here) never count; the nested group gives b and nested.
    ExpectBox(Draw("Compound AABB World"), {0, -3, 1}, {6, 1, 2}, 0xff8080ffu);

    const entt::entity island = _registry.create();
    // Member a is reached twice, directly and through the compound, and the union stays the same.
    _registry.emplace<CIslandMembers>(island).actors = {a, compound};
    Finish(island);
    ExpectBox(Draw("Island AABB World (tight fit)"), {0, -3, 1}, {6, 1, 2}, 0xffff8080u);
    // The conservative bounds count as stored, the unplaced member's too.
    ExpectBox(Draw("Island AABB World (conservative)"), {-9, -9, -9}, {9, 9, 9}, 0xffff33ffu);

    // Nothing to unite, nothing drawn.
    _registry.get<CIslandMembers>(island).actors.clear();
    // The list is not empty this time, but neither member yields a world box.
    _registry.get<CGroupMembers>(compound).actors = {unplaced, plane};
    _registry.get<CGroupMembers>(group).actors.clear();
    EXPECT_TRUE(Draw("Island AABB World (tight fit)").lines.empty());
    EXPECT_TRUE(Draw("Island AABB World (conservative)").lines.empty());
    EXPECT_TRUE(Draw("Compound AABB World").lines.empty());
}

} // namespace
} // namespace tarvo
