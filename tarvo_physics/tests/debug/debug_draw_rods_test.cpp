// The rod systems on hand-made entities.

#include "debug/debug_draw_systems_fixture.h"

namespace tarvo {
namespace {

using namespace debug_draw_test;

// Entities are built by hand and no step runs, so each expected point follows from the nodes, the
// displacements and the root transform.
TEST_F(DebugDrawSystemsTest, RodsDrawTheirDeformedCentreLineAndElementFrames) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
    const std::vector<int> open = {0, 1, 1, 2, 2, 3};
    const std::vector<int> closed = {0, 1, 1, 2, 2, 3, 3, 0};
    const auto rod = [&](bool loop) {
        // The root lifts the rod by 1 in z while the nodes lie at z = 0, so a picture drawn
        // without the root transform would miss by 1.
        const entt::entity e = Actor(TransformRT{{}, {0, 0, 1}});
        _registry.emplace<TagRodActor>(e);
        const std::vector<int>& connectivity = loop ? closed : open;
        _registry.emplace<CPolylineMesh>(e, Span<const Vec3>(nodes.data(), nodes.size()),
                                         Span<const int>(connectivity.data(), connectivity.size()), loop);
        // The pose is sized for 4 nodes and needs the same loop flag as the mesh, as a loop has 4
        // elements and an open rod 3.
        auto& pose = _registry.emplace<CRodPose<TimeStep::Current>>(e, 4, loop).value;
        for (Vec3& axis : pose.frameAxes) {
            axis = {0, 0, 1};
        }
        Finish(e);
        return e;
    };
    const entt::entity openRod = rod(false);
    Picture polyline = Draw("Rod Actor Polyline");
    ASSERT_EQ(polyline.lines.size(), 3u);
    for (size_t j = 0; j < 3; ++j) {
        ExpectNear(polyline.lines[j].a, Add(nodes[j], {0, 0, 1}));
        ExpectNear(polyline.lines[j].b, Add(nodes[j + 1], {0, 0, 1}));
        EXPECT_EQ(polyline.lines[j].color, 0xff00a5ffu);
    }
    // Displacements shift the nodes; the fourth value of each node is not a position.
    auto& displacements = _registry.get<CRodPose<TimeStep::Current>>(openRod).value.displacements;
    for (int i = 0; i < 4; ++i) {
        // With x displaced by 1, node 3 goes from (0, 1, 0) to (1, 1, 0), and the root lifts it to
        // (1, 1, 1).
        displacements[4 * i] = 1.0f;
        displacements[4 * i + 3] = 7.0f;
    }
    polyline = Draw("Rod Actor Polyline");
    ExpectNear(polyline.lines[2].b, {1, 1, 1});
    const Picture axes = Draw("Rod Element Frame Axes");
    ASSERT_EQ(axes.lines.size(), 3u) << "the last node of an open rod starts no element";
    for (size_t j = 0; j < 3; ++j) {
        ExpectNear(axes.lines[j].a, Add(nodes[j], {1, 0, 1}));
        EXPECT_NEAR(Length(axes.lines[j].a, axes.lines[j].b), 0.05f, 1e-6f);
        EXPECT_EQ(axes.lines[j].color, 0xff0000ffu);
    }

    // Without this tag the open rod would add its 3 lines to the loop's 4 in both pictures below.
    _registry.emplace<TagExcludedFromDebugDraw>(openRod);
    rod(true);
    polyline = Draw("Rod Actor Polyline");
    ASSERT_EQ(polyline.lines.size(), 4u) << "the loop alone, closed from node 3 to node 0";
    ExpectNear(polyline.lines[3].a, {0, 1, 1});
    ExpectNear(polyline.lines[3].b, {0, 0, 1});
    EXPECT_EQ(Draw("Rod Element Frame Axes").lines.size(), 4u);
}

} // namespace
} // namespace tarvo
