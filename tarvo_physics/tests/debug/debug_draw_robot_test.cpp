// Debug drawing of a live robot: a three-link arm of a scene with a pose controller, a spatial
// tendon and a linear transmission, as the target-pose, tendon and transmission systems draw it.

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_scene.h"

#include "debug/debug_draw_pictures.h"
#include "testing/articulated_arm_params.h"
#include "testing/robot_scene_fixture.h"

namespace tarvo {
namespace {

using namespace tarvo::experimental;
using Vec3 = NdArray<float, 3>;

// Poses a live arm in a scene, gives it a pose controller, a spatial tendon or a linear
// transmission, and checks what the matching debug system draws. SetUp puts the joints at known
// values and switches debug drawing on, and Draw then enables a single system for one collect
// pass. The expected points come from link transforms read back from the actor, so the drawing is
// compared with the arm's own kinematics. Several checks address lines by index and thus depend on
// the order in which a system emits its segments.
constexpr uint32_t kTargetGreen = 0xA040FF40u;
// Alpha is in the top byte, followed by blue, green and red, so blue and green at full strength
// give cyan.
constexpr uint32_t kCyan = 0xFFFFFF00u;
constexpr uint32_t kYellow = 0xFF00FFFFu;
constexpr uint32_t kOrange = 0xFF00A5FFu;
constexpr uint32_t kPurple = 0xFF800080u;
// The outer joints turn and the middle one slides. None of the values is zero, so the gizmos,
// whose length is coefficient times joint value, have a shaft to measure, and the negative one
// shows that the length is taken as a magnitude.
constexpr float kJointValues[] = {0.5f, 0.1f, -0.5f};

using testing::Line;
using testing::Picture;

float Distance(const Vec3& a, const Vec3& b) {
    return std::sqrt((b[0] - a[0]) * (b[0] - a[0]) + (b[1] - a[1]) * (b[1] - a[1]) + (b[2] - a[2]) * (b[2] - a[2]));
}

void ExpectNear(const Vec3& got, const Vec3& want, float tolerance = 1e-5f) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(got[i], want[i], tolerance) << "component " << i;
    }
}

// The sliding three-link arm, every link a 0.3 m box along its x.
class RobotDebugDrawTest : public testing::RobotSceneTest {
protected:
    // The base class goes first because Robot and the scene depend on its set-up. A failed ASSERT
    // here keeps the test body from running, so the tests can use the arm without checking it for
    // null.
    void SetUp() override {
        RobotSceneTest::SetUp();
        _arm = Robot(testing::SlidingThreeLinkArm());
        ASSERT_NE(_arm, nullptr);
        Error error;
        _arm->SetArticulatedPoseFromJoints(Span<const float>(kJointValues, 3), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        _scene->GetDebugDraw()->SetEnabled(true);
    }

    // What the named system alone draws now.
    Picture Draw(const char* name) {
        // The system is switched off again before returning, so successive calls do not mix their
        // pictures. A check that fails here is an EXPECT because ASSERT cannot be used in a
        // function that returns a value.
        DebugDraw& debugDraw = *_scene->GetDebugDraw();
        const int index = debugDraw.FindSystem(name);
        EXPECT_GE(index, 0) << name;
        debugDraw.SetSystemEnabled(index, true);
        const Picture picture = testing::PictureOf(debugDraw.Collect());
        for (const DebugSphere& sphere : picture.spheres) {
            EXPECT_FLOAT_EQ(sphere.radius, 0.005f) << "every marker";
        }
        debugDraw.SetSystemEnabled(index, false);
        return picture;
    }

    std::vector<TransformRT> Links() {
        // A span does not own or grow its storage, so the vector needs its three elements before
        // the call.
        std::vector<TransformRT> links(3);
        Error error;
        _arm->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return links;
    }

    Actor* _arm = nullptr;
};

TEST_F(RobotDebugDrawTest, TargetPoseIsDrawnAtTheControllersTargetLinks) {
    EXPECT_TRUE(Draw("Articulated Target Pose").lines.empty()) << "no pose controller, no target";

    Error error;
    PoseControllerParams gains;
    gains.jointTracking.push_back({100.0f, 1.0f, -1.0f});
    _arm->AddPoseController(gains, error);
    const float target[] = {-0.4f, 0.2f, 0.9f};
    _arm->SetArticulatedTargetPose(Span<const float>(target, 3), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    _scene->Step(0.002);

    std::vector<TransformRT> targets(3);
    _arm->GetTargetLinkTransforms(Span<TransformRT>(targets.data(), targets.size()), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<TransformRT> current = Links();
    // Guards the rest of the test: if target and current pose coincided, a drawing made from the
    // wrong transforms would pass too.
    ASSERT_GT(Distance(targets[2].translation, current[2].translation), 0.05f) << "the target is elsewhere";

    // Each link's box (18 distinct edges), in link order, between the corners of the box placed
    // by the link's target transform.
    const Picture picture = Draw("Articulated Target Pose");
    // A box surface made of triangles has its 12 edges and one diagonal on each of 6 sides, which
    // gives 18.
    ASSERT_EQ(picture.lines.size(), 3u * 18u);
    EXPECT_TRUE(picture.spheres.empty());
    for (size_t link = 0; link < 3; ++link) {
        std::vector<Vec3> corners;
        for (int k = 0; k < 8; ++k) {
            // The bits of k choose the corner: bit 0 the end along x, bit 1 the side in y and bit
            // 2 the side in z. For k = 5 that is (0.3, -0.02, 0.02).
            corners.push_back(
                targets[link].TransformPoint({k & 1 ? 0.3f : 0.0f, k & 2 ? 0.02f : -0.02f, k & 4 ? 0.02f : -0.02f}));
        }
        // Compares with a tolerance, since the drawn points and these corners are computed along
        // different paths in floating point.
        const auto isCorner = [&corners](const Vec3& p) {
            for (const Vec3& c : corners) {
                if (Distance(p, c) < 1e-5f) {
                    return true;
                }
            }
            return false;
        };
        // The segments come in blocks of 18 per link, so link 1 owns segments 18 to 35. A box
        // drawn with the wrong link's transform would miss these corners.
        for (size_t i = 18 * link; i < 18 * (link + 1); ++i) {
            const Line& line = picture.lines[i];
            EXPECT_EQ(line.color, kTargetGreen);
            EXPECT_TRUE(isCorner(line.a) && isCorner(line.b)) << "link " << link << " segment " << i;
        }
    }
}

TEST_F(RobotDebugDrawTest, TendonRouteRunsThroughItsWaypointsAndJoint) {
    Error error;
    SpatialTendonParams tendon;
    // The joint stands between two waypoints on the same link, so the route has to pass through
    // the joint's origin and not go straight from one waypoint to the next.
    for (const RoutingElement& element : {RoutingElement{RoutingElementType::Waypoint, 0, {0.1f, 0.0f, 0.0f}, 0.0f},
                                          RoutingElement{RoutingElementType::Waypoint, 1, {0.0f, 0.05f, 0.0f}, 0.0f},
                                          RoutingElement{RoutingElementType::LinearJoint, 1, {}, 2.0f},
                                          RoutingElement{RoutingElementType::Waypoint, 1, {0.1f, 0.0f, 0.0f}, 0.0f},
                                          RoutingElement{RoutingElementType::Waypoint, 2, {0.2f, 0.0f, 0.02f}, 0.0f}}) {
        tendon.routingElements.push_back(element);
    }
    ASSERT_EQ(AddSpatialTendon(_arm, tendon, error), 0) << error.GetMessage();
    // A transmission beside it is not the tendon system's to draw.
    LinearTransmissionParams linear;
    linear.jointIndices.push_back(0);
    linear.jointCoefficients.push_back(1.0f);
    // The index is 1 because the tendon already took 0: both kinds are numbered together on the
    // arm.
    ASSERT_EQ(AddLinearTransmission(_arm, linear, error), 1) << error.GetMessage();

    const std::vector<TransformRT> links = Links();
    // Expected route points in routing order. The third is the joint, which lies at the origin of
    // link 1 and has no offset of its own.
    const Vec3 points[] = {links[0].TransformPoint({0.1f, 0.0f, 0.0f}), links[1].TransformPoint({0.0f, 0.05f, 0.0f}),
                           links[1].translation, links[1].TransformPoint({0.1f, 0.0f, 0.0f}),
                           links[2].TransformPoint({0.2f, 0.0f, 0.02f})};
    const Picture picture = Draw("Spatial Tendon");
    ASSERT_EQ(picture.spheres.size(), 5u);
    const uint32_t markerColors[] = {kOrange, kOrange, kYellow, kOrange, kOrange};
    for (size_t k = 0; k < 5; ++k) {
        ExpectNear(picture.spheres[k].position, points[k]);
        EXPECT_EQ(picture.spheres[k].color, markerColors[k]) << k;
    }
    // Purple between the first two waypoints, cyan to and from the joint, the joint's gizmo (a
    // prismatic shaft 2 x 0.1 long and its head) before the segment that leaves it, purple again.
    ASSERT_EQ(picture.lines.size(), 1u + 1u + 5u + 1u + 1u);
    const struct {
        size_t line;
        size_t from;
        size_t to;
        uint32_t color;
    } segments[] = {{0, 0, 1, kPurple}, {1, 1, 2, kCyan}, {7, 2, 3, kCyan}, {8, 3, 4, kPurple}};
    for (const auto& s : segments) {
        ExpectNear(picture.lines[s.line].a, points[s.from]);
        ExpectNear(picture.lines[s.line].b, points[s.to]);
        EXPECT_EQ(picture.lines[s.line].color, s.color) << s.line;
    }
    const Line& shaft = picture.lines[2];
    ExpectNear(shaft.a, points[2]);
    EXPECT_NEAR(Distance(shaft.a, shaft.b), 0.2f, 1e-5f);
    // The shaft and the four strokes of its head all end at the tip, so one end point serves for
    // the five lines.
    for (size_t k = 2; k < 7; ++k) {
        EXPECT_EQ(picture.lines[k].color, kCyan);
        ExpectNear(picture.lines[k].b, shaft.b);
    }
}

TEST_F(RobotDebugDrawTest, TransmissionTermsAreMarkedJoinedAndShownAsGizmos) {
    Error error;
    LinearTransmissionParams linear;
    for (const int joint : {0, 1, 2}) {
        linear.jointIndices.push_back(joint);
    }
    // Paired by position with the joints above. The products with the joint values are 2 x 0.5 =
    // 1, 1 x 0.1 = 0.1 and 0.5 x -0.5 = -0.25.
    for (const float coefficient : {2.0f, 1.0f, 0.5f}) {
        linear.jointCoefficients.push_back(coefficient);
    }
    ASSERT_EQ(AddLinearTransmission(_arm, linear, error), 0) << error.GetMessage();

    // Joint j sits at the origin of link j.
    const std::vector<TransformRT> links = Links();
    const Picture picture = Draw("Linear Transmission Terms");
    ASSERT_EQ(picture.spheres.size(), 3u);
    for (size_t k = 0; k < 3; ++k) {
        ExpectNear(picture.spheres[k].position, links[k].translation);
        EXPECT_EQ(picture.spheres[k].color, kYellow);
    }
    // Revolute gizmo (shaft, head, circle), join, prismatic gizmo (shaft, head), join, revolute.
    ASSERT_EQ(picture.lines.size(), 37u + 1u + 5u + 1u + 37u);
    for (const Line& line : picture.lines) {
        EXPECT_EQ(line.color, kCyan);
    }
    // Coefficient 2 on the revolute joint at 0.5: a shaft of length 1 along z and a circle of
    // radius 2 in 32 segments (64 line vertices) about the joint.
    ExpectNear(picture.lines[0].a, links[0].translation);
    ExpectNear(picture.lines[0].b, {links[0].translation[0], links[0].translation[1], links[0].translation[2] + 1.0f});
    // Skips the shaft and the head. The start points all have to lie on the circle and in the
    // plane through the joint.
    for (size_t k = 5; k < 37; ++k) {
        EXPECT_NEAR(Distance(picture.lines[k].a, links[0].translation), 2.0f, 1e-5f);
        EXPECT_NEAR(picture.lines[k].a[2], links[0].translation[2], 1e-5f) << "orthogonal to the axis";
    }
    // The last segment ends where the first one starts, so the circle is closed.
    ExpectNear(picture.lines[36].b, picture.lines[5].a);
    ExpectNear(picture.lines[37].a, links[0].translation);
    ExpectNear(picture.lines[37].b, links[1].translation);
    EXPECT_NEAR(Distance(picture.lines[38].a, picture.lines[38].b), 0.1f, 1e-5f) << "1 x 0.1 on the slide";
    ExpectNear(picture.lines[43].a, links[1].translation);
    ExpectNear(picture.lines[43].b, links[2].translation);
    // The product is negative, but a length cannot be; the sign could show only in the shaft's
    // direction, which is not checked here.
    EXPECT_NEAR(Distance(picture.lines[44].a, picture.lines[44].b), 0.25f, 1e-5f) << "0.5 x -0.5";
}

TEST_F(RobotDebugDrawTest, AnArmTakenOutOfTheDebugDrawingDrawsNoneOfTheThree) {
    Error error;
    PoseControllerParams gains;
    gains.jointTracking.push_back({100.0f, 1.0f, -1.0f});
    _arm->AddPoseController(gains, error);
    SpatialTendonParams tendon;
    tendon.routingElements.push_back({RoutingElementType::Waypoint, 0, {0.1f, 0.0f, 0.0f}, 0.0f});
    // A second waypoint on another link gives the tendon a segment to draw.
    tendon.routingElements.push_back({RoutingElementType::Waypoint, 2, {0.1f, 0.0f, 0.0f}, 0.0f});
    AddSpatialTendon(_arm, tendon, error);
    LinearTransmissionParams linear;
    linear.jointIndices.push_back(2);
    linear.jointCoefficients.push_back(1.0f);
    AddLinearTransmission(_arm, linear, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const char* const systems[] = {"Articulated Target Pose", "Spatial Tendon", "Linear Transmission Terms"};
    // Shows first that the three systems do draw this arm. Without it, the empty pictures below
    // could simply mean there was nothing to draw.
    for (const char* system : systems) {
        EXPECT_FALSE(Draw(system).lines.empty()) << system;
    }

    // Takes out this one actor while the scene's debug drawing stays on, so the empty pictures
    // come from the actor's own switch.
    _scene->GetDebugDraw()->SetActorDebugDrawEnabled(_arm->GetHandle(), false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (const char* system : systems) {
        const Picture picture = Draw(system);
        EXPECT_TRUE(picture.lines.empty() && picture.spheres.empty()) << system;
    }
}

} // namespace
} // namespace tarvo
