// The articulated actors' systems: joint terms, tendons, transmissions and the target pose.

#include "debug/debug_draw_systems_fixture.h"

namespace tarvo {
namespace {

using namespace debug_draw_test;

// Takes what the joint-term drawing emits.
class RecordingCollector final : public DebugDrawCollector {
public:
    void DrawLines(Span<const DebugLineVertex> vertices) override {
        for (size_t i = 0; i + 1 < vertices.size(); i += 2) {
            const DebugLineVertex& a = vertices[i];
            const DebugLineVertex& b = vertices[i + 1];
            EXPECT_EQ(a.color, b.color);
            picture.lines.push_back({{a.x, a.y, a.z}, {b.x, b.y, b.z}, a.color});
        }
    }
    void DrawSphere(const DebugSphere& sphere) override { picture.spheres.push_back(sphere); }
    void DrawAxes(const TransformRT&, float) override { ADD_FAILURE(); }
    void DrawAabb(const Aabb&, uint32_t) override { ADD_FAILURE(); }
    void DrawCube(const Vec3&, float, uint32_t) override { ADD_FAILURE(); }
    void DrawOrientedBox(const Obb&, uint32_t) override { ADD_FAILURE(); }
    void DrawIndexedLines(Span<const Vec3>, Span<const NdArray<int, 2>>, uint32_t, const TransformRT&) override {
        ADD_FAILURE();
    }
    void DrawColoredIndexedLines(Span<const Vec3>, Span<const NdArray<int, 2>>, Span<const uint32_t>) override {
        ADD_FAILURE();
    }

    Picture picture;
};

constexpr uint32_t kCyan = 0xFFFFFF00u;
constexpr uint32_t kYellow = 0xFF00FFFFu;
constexpr uint32_t kOrange = 0xFF00A5FFu;
constexpr uint32_t kPurple = 0xFF800080u;

class ArticulatedSystemsTest : public DebugDrawSystemsTest {
protected:
    void SetUp() override {
        DebugDrawSystemsTest::SetUp();
        Error error;
        _arm = testing::BuildArticulatedActor(_registry, testing::SlidingThreeLinkArm(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    // Sets one joint's coordinate and brings the links along.
    void SetJoint(int joint, float value) {
        auto& pose = _registry.get<CArticulatedReducedPose<TimeStep::Current>>(_arm.actor).value;
        pose.Data()[_registry.get<CArticulatedJointPoseInfo>(_arm.actor).value[size_t(joint)].offset] = value;
        articulated::RestoreArticulatedDerivedState(_registry, _arm.actor, TagArticulatedActor{},
                                                    _registry.get<CGroupMembers>(_arm.actor));
    }
    JointTermFrame Frame(int joint) {
        JointTermFrame frame;
        EXPECT_TRUE(ComputeFixedJointFrame(_registry, _arm.actor, joint, frame)) << joint;
        return frame;
    }

    testing::HandBuiltArticulatedActor _arm;
};

TEST_F(ArticulatedSystemsTest, JointFramesSitAtTheJointsOfTheLinks) {
    SetJoint(0, 0.5f);
    SetJoint(1, 0.25f);
    const float c = std::cos(0.5f);
    const float s = std::sin(0.5f);
    const JointTermFrame base = Frame(0);
    ExpectNear(base.origin, {0, 0, 1});
    ExpectNear(base.axis, {0, 0, 1});
    EXPECT_EQ(base.type, ArticulatedJointType::Revolute);
    EXPECT_FLOAT_EQ(base.value, 0.5f);
    // Joint 1's frame on link 1: at the tip of link 0, turned with it, and slid 0.25 along its
    // axis with link 1.
    const JointTermFrame slide = Frame(1);
    ExpectNear(slide.origin, {0.3f * c - 0.25f * s, 0.3f * s + 0.25f * c, 1});
    ExpectNear(slide.axis, {-s, c, 0});
    EXPECT_EQ(slide.type, ArticulatedJointType::Prismatic);
    EXPECT_FLOAT_EQ(slide.value, 0.25f);
    // Joint 2 at the tip of the slid link 1.
    ExpectNear(Frame(2).origin, {0.6f * c - 0.25f * s, 0.6f * s + 0.25f * c, 1});

    JointTermFrame untouched;
    EXPECT_FALSE(ComputeFixedJointFrame(_registry, _arm.actor, 3, untouched));
    EXPECT_FALSE(ComputeFixedJointFrame(_registry, _arm.actor, -1, untouched));
}

TEST_F(ArticulatedSystemsTest, GizmosShowTheTermsContribution) {
    struct Case {
        int joint;
        float value;
        float coefficient;
        float shaft;     // signed, along the axis
        size_t segments; // shaft, head, circle
        float head;
    };
    const Case cases[] = {
        {0, 0.5f, 2.0f, 1.0f, 1 + 4 + 32, 0.02f}, // revolute: a circle of radius 2
        {1, 0.5f, -1.0f, -0.5f, 1 + 4, 0.02f},    // prismatic: against the axis, no circle
        {1, 0.04f, 1.0f, 0.04f, 1 + 4, 0.01f},    // a short arrow gets a quarter of its length
        {0, 0.0f, 1.5f, 0.0f, 1 + 32, 0.0f},      // no contribution: no head, the circle stays
    };
    for (const Case& c : cases) {
        SetJoint(c.joint, c.value);
        const JointTermFrame frame = Frame(c.joint);
        RecordingCollector collector;
        DrawLinearJointGizmo(collector, frame, kCyan, c.coefficient);
        const std::vector<Line>& lines = collector.picture.lines;
        ASSERT_EQ(lines.size(), c.segments) << c.joint << " " << c.coefficient;
        for (const Line& line : lines) {
            EXPECT_EQ(line.color, kCyan);
        }
        ExpectNear(lines[0].a, frame.origin);
        ExpectNear(lines[0].b, AddScaled(frame.origin, c.shaft, frame.axis));
        size_t next = 1;
        if (c.head > 0.0f) {
            for (size_t k = 1; k < 5; ++k) {
                ExpectNear(lines[k].b, lines[0].b);
                // Each head line ends at the tip, from a base head back along the shaft and
                // 0.35 head off it.
                EXPECT_NEAR(Length(lines[k].a, lines[k].b), c.head * std::sqrt(1.0f + 0.35f * 0.35f), 1e-6f);
            }
            next = 5;
        }
        if (frame.type == ArticulatedJointType::Revolute) {
            ASSERT_EQ(lines.size() - next, 32u);
            for (size_t k = next; k < lines.size(); ++k) {
                EXPECT_NEAR(Length(frame.origin, lines[k].a), std::fabs(c.coefficient), 1e-5f);
                const Vec3 radial = AddScaled(lines[k].a, -1.0f, frame.origin);
                EXPECT_NEAR(radial[0] * frame.axis[0] + radial[1] * frame.axis[1] + radial[2] * frame.axis[2], 0.0f,
                            1e-5f)
                    << "the circle is orthogonal to the axis";
            }
            ExpectNear(lines.back().b, lines[next].a);
        }
    }
}

TEST_F(ArticulatedSystemsTest, TendonRoutesAndTransmissionTermsJoinTheirPoints) {
    SetJoint(1, 0.1f);
    const auto& links = _registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(_arm.actor).value;
    // Waypoint, waypoint, linear joint, waypoint; a waypoint on a link the arm lacks is skipped.
    const TendonRouteElement route[] = {{false, 0, {0.1f, 0, 0}, 0.0f},
                                        {false, 1, {0, 0.05f, 0}, 0.0f},
                                        {false, 9, {0, 0, 0}, 0.0f},
                                        {true, 1, {}, 2.0f},
                                        {false, 2, {0, 0, 0}, 0.0f}};
    RecordingCollector tendon;
    DrawTendonRoute(_registry, _arm.actor, Span<const TendonRouteElement>(route, 5), tendon);
    const Picture& t = tendon.picture;
    ASSERT_EQ(t.spheres.size(), 4u);
    const uint32_t markerColors[] = {kOrange, kOrange, kYellow, kOrange};
    for (size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(t.spheres[k].color, markerColors[k]);
        EXPECT_FLOAT_EQ(t.spheres[k].radius, 0.005f);
    }
    ExpectNear(t.spheres[0].position, links[0].TransformPoint({0.1f, 0, 0}));
    ExpectNear(t.spheres[2].position, Frame(1).origin);
    // Segments purple, cyan, then the joint's gizmo (shaft and head), then cyan.
    ASSERT_EQ(t.lines.size(), 3u + 5u);
    EXPECT_EQ(t.lines[0].color, kPurple);
    ExpectNear(t.lines[0].a, t.spheres[0].position);
    ExpectNear(t.lines[0].b, t.spheres[1].position);
    ExpectNear(t.lines[1].b, t.spheres[2].position);
    EXPECT_NEAR(Length(t.lines[2].a, t.lines[2].b), 0.2f, 1e-6f) << "the gizmo's shaft, 2 x 0.1";
    ExpectNear(t.lines.back().a, t.spheres[2].position);
    ExpectNear(t.lines.back().b, t.spheres[3].position);
    for (size_t k = 1; k < t.lines.size(); ++k) {
        EXPECT_EQ(t.lines[k].color, kCyan);
    }

    // Three terms: three markers, two connecting segments and three gizmos, each gizmo after the
    // segment that reaches its joint.
    SetJoint(0, 0.5f);
    SetJoint(2, -0.5f);
    const TransmissionTerm terms[] = {{0, 1.0f}, {1, 2.0f}, {2, 0.5f}};
    RecordingCollector transmission;
    DrawTransmissionTerms(_registry, _arm.actor, Span<const TransmissionTerm>(terms, 3), transmission);
    const Picture& p = transmission.picture;
    ASSERT_EQ(p.spheres.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(p.spheres[k].color, kYellow);
        ExpectNear(p.spheres[k].position, Frame(terms[k].joint).origin);
    }
    // Revolute, prismatic, revolute gizmos: 37, 5 and 37 segments, with the two joins between.
    ASSERT_EQ(p.lines.size(), 37u + 1u + 5u + 1u + 37u);
    ExpectNear(p.lines[37].a, p.spheres[0].position);
    ExpectNear(p.lines[37].b, p.spheres[1].position);
    ExpectNear(p.lines[43].a, p.spheres[1].position);
    ExpectNear(p.lines[43].b, p.spheres[2].position);

    // A term on a joint the arm lacks draws nothing of its own and does not trap.
    const TransmissionTerm bad[] = {{0, 1.0f}, {7, 1.0f}};
    RecordingCollector partial;
    DrawTransmissionTerms(_registry, _arm.actor, Span<const TransmissionTerm>(bad, 2), partial);
    EXPECT_EQ(partial.picture.spheres.size(), 1u);
    EXPECT_EQ(partial.picture.lines.size(), 37u);
}

// A spherical joint neither slides nor turns about one axis: a term on it has no frame and draws
// nothing of its own, and the route or term list goes on from the point before it.
TEST_F(ArticulatedSystemsTest, ATermOnASphericalJointIsLeftOutOfItsRoute) {
    ArticulatedActorParams params = testing::SlidingThreeLinkArm();
    params.joints[1].type = ArticulatedJointType::Spherical;
    Error error;
    const testing::HandBuiltArticulatedActor arm = testing::BuildArticulatedActor(_registry, params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    JointTermFrame first;
    JointTermFrame last;
    JointTermFrame ball;
    ASSERT_TRUE(ComputeFixedJointFrame(_registry, arm.actor, 0, first));
    ASSERT_TRUE(ComputeFixedJointFrame(_registry, arm.actor, 2, last));
    EXPECT_FALSE(ComputeFixedJointFrame(_registry, arm.actor, 1, ball));

    const TransmissionTerm terms[] = {{0, 1.0f}, {1, 1.0f}, {2, 1.0f}};
    RecordingCollector transmission;
    DrawTransmissionTerms(_registry, arm.actor, Span<const TransmissionTerm>(terms, 3), transmission);
    const Picture& p = transmission.picture;
    ASSERT_EQ(p.spheres.size(), 2u);
    ExpectNear(p.spheres[0].position, first.origin);
    ExpectNear(p.spheres[1].position, last.origin);
    // At rest each revolute gizmo is its zero shaft and its circle; the join skips the ball.
    ASSERT_EQ(p.lines.size(), 33u + 1u + 33u);
    ExpectNear(p.lines[33].a, first.origin);
    ExpectNear(p.lines[33].b, last.origin);

    const auto& links = _registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(arm.actor).value;
    const TendonRouteElement route[] = {
        {false, 0, {0.1f, 0, 0}, 0.0f}, {true, 1, {}, 2.0f}, {false, 2, {0.1f, 0, 0}, 0.0f}};
    RecordingCollector tendon;
    DrawTendonRoute(_registry, arm.actor, Span<const TendonRouteElement>(route, 3), tendon);
    const Picture& t = tendon.picture;
    ASSERT_EQ(t.spheres.size(), 2u);
    ASSERT_EQ(t.lines.size(), 1u);
    EXPECT_EQ(t.lines[0].color, kPurple) << "from waypoint to waypoint";
    ExpectNear(t.lines[0].a, links[0].TransformPoint({0.1f, 0, 0}));
    ExpectNear(t.lines[0].b, links[2].TransformPoint({0.1f, 0, 0}));
}

// The two systems draw the actor's own tendons and linear transmissions, each kind by its own.
TEST_F(ArticulatedSystemsTest, TendonAndTransmissionSystemsDrawTheActorsTransmissions) {
    SetJoint(0, 0.5f);
    SetJoint(2, -0.5f);
    const auto& tables = _registry.get<CArticulatedBodyShape>(_arm.actor).shape->GetTables();
    const auto& poseInfos = _registry.get<CArticulatedJointPoseInfo>(_arm.actor).value;
    const Span<const ArticulatedPoseInfo> poses(poseInfos.data(), poseInfos.size());
    const Span<const ArticulatedDofInfo> dofs(tables.jointDofInfos.data(), 3);
    const RoutingElement route[] = {{RoutingElementType::Waypoint, 0, {0.1f, 0.0f, 0.0f}, 0.0f},
                                    {RoutingElementType::Waypoint, 2, {0.2f, 0.05f, 0.0f}, 0.0f}};
    const std::vector<NdArray<float, 3>> centres(3, NdArray<float, 3>{0.15f, 0.0f, 0.0f});
    const auto& parents = _registry.get<CArticulatedParents>(_arm.actor).value;
    const auto& rest = _registry.get<CArticulatedRestTransforms>(_arm.actor).value;
    auto& list = _registry.get<CTransmissions>(_arm.actor).value;
    const int joints[] = {0, 2};
    const float coefficients[] = {1.0f, 0.5f};
    list.push_back(std::make_unique<LinearTransmission>(joints, coefficients, dofs, poses, nullptr));
    list.push_back(std::make_unique<SpatialTendon>(
        route, Span<const ArticulatedJointType>(tables.jointTypes.data(), 3),
        Span<const NdArray<float, 3>>(tables.jointAxes.data(), 3), dofs, poses,
        Span<const int>(parents.data(), parents.size()), Span<const ArticulatedRestTransform>(rest.data(), rest.size()),
        Span<const NdArray<float, 3>>(centres.data(), centres.size()), nullptr));
    Finish(_arm.actor);

    const auto& links = _registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(_arm.actor).value;
    const Picture tendon = Draw("Spatial Tendon");
    ASSERT_EQ(tendon.spheres.size(), 2u);
    ASSERT_EQ(tendon.lines.size(), 1u);
    EXPECT_EQ(tendon.lines[0].color, kPurple);
    // The link transforms are the centre-of-mass frames: the stored points are about the centre.
    ExpectNear(tendon.lines[0].a, links[0].TransformPoint({0.1f - 0.15f, 0.0f, 0.0f}));
    ExpectNear(tendon.lines[0].b, links[2].TransformPoint({0.2f - 0.15f, 0.05f, 0.0f}));

    const Picture terms = Draw("Linear Transmission Terms");
    ASSERT_EQ(terms.spheres.size(), 2u);
    ExpectNear(terms.spheres[0].position, Frame(0).origin);
    ExpectNear(terms.spheres[1].position, Frame(2).origin);
    EXPECT_EQ(terms.lines.size(), 37u + 1u + 37u) << "two revolute gizmos and their join";
}

TEST_F(ArticulatedSystemsTest, TargetPoseDrawsTheLinksAtTheControllersTarget) {
    const entt::entity tip = _arm.links[2];
    _registry.emplace<CSurfaceMesh>(tip).mesh = TetSurface();
    auto& target = _registry.emplace<CControllerTarget<TimeStep::Current>>(_arm.actor);
    Finish(_arm.actor);
    // No target transforms yet: nothing, and nothing logged.
    EXPECT_TRUE(Draw("Articulated Target Pose").lines.empty());
    EXPECT_TRUE(Messages().empty());

    // Link 2's centre of mass 0.15 along its x; its target turns a quarter about z.
    const TransformRT tipCom{kQuarterTurnZ, {1, 2, 3}};
    target._linkTransformsCom.push_back(TransformRT{});
    target._linkTransformsCom.push_back(TransformRT{});
    target._linkTransformsCom.push_back(tipCom);
    Error error;
    TransformRT links[3];
    articulated::compound::GetTargetLinkTransforms(_registry, _arm.actor, Span<TransformRT>(links, 3), error);
    ASSERT_TRUE(error.IsOK());
    ExpectNear(links[2].translation, {1, 1.85f, 3});
    articulated::compound::GetTargetLinkTransforms(_registry, _arm.actor, Span<TransformRT>(links, 2), error);
    EXPECT_EQ(std::string(error.GetMessage()), "Invalid number of transforms");

    const Picture picture = Draw("Articulated Target Pose");
    ASSERT_EQ(picture.lines.size(), 6u) << "only the link with a surface mesh";
    const Aabb extent = Extent(picture);
    ExpectNear({extent.min[0], extent.min[1], extent.min[2]}, {0, 1.85f, 3});
    ExpectNear({extent.max[0], extent.max[1], extent.max[2]}, {1, 2.85f, 4});
    EXPECT_EQ(picture.lines[0].color, 0xA040FF40u);

    // More members than links: the extra member has no target and is not drawn.
    const entt::entity extra = _registry.create();
    _registry.emplace<CSurfaceMesh>(extra).mesh = TetSurface();
    _registry.get<CGroupMembers>(_arm.actor).actors.push_back(extra);
    EXPECT_EQ(Draw("Articulated Target Pose").lines.size(), 6u);

    _registry.emplace<TagExcludedFromDebugDraw>(_arm.actor);
    EXPECT_TRUE(Draw("Articulated Target Pose").lines.empty());
}

} // namespace
} // namespace tarvo
