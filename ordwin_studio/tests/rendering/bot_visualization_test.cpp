// A robot's drawing: link sizes, equivalent inertia boxes, joint axes and fans, cycle pivots,
// transmissions and tendons, as primitive lists; and a captured frame of a staged bot's fan.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "rendering/bot_visualization.h"

namespace ordwin::studio {
namespace {

using Kind = BotDrawPrimitive::Kind;
using filament::math::float3;

// Two staged links without scene objects: base at the origin, upper one metre up.
class BotVisualizationTest : public ::testing::Test {
protected:
    // Link i and joint i belong together, so both lists grow in step. Joint 0 belongs to the root
    // link and keeps its default values here.
    void SetUp() override {
        _bot.name = "arm";
        for (const char* name : {"base", "upper"}) {
            _bot.links.emplace_back().name = name;
            _bot.joints.emplace_back().name = name;
        }
        _bot.links[1].parentLink = 0;
        _bot.joints[1].type = tarvo::ArticulatedJointType::Revolute;
        _bot.joints[1].axis = {0.0f, 0.0f, 1.0f};
        // The joint frame is given relative to the parent link. With the base at the origin it
        // lands at z 1, the height the revolute and prismatic tests start from.
        _bot.joints[1].parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
        _links.resize(2);
        // Nothing here computes poses from the joints, so the staged pose is written by hand and
        // has to agree with the joint offset above.
        _links[1].currentWorldTransform.translation = {0.0f, 0.0f, 1.0f};
        // Only the joint, transmission and tendon toggles are switched on. The link toggles stay
        // at their defaults, and the link test relies on those being off.
        _show.showJointLimits = _show.showRevoluteLimits = _show.showPrismaticLimits = true;
        _show.showSphericalLimits = _show.showCycleJoints = true;
        _show.showLinearTransmissions = _show.showSpatialTendons = true;
    }
    // Fills all three components, so one helper serves joints with one axis and with three. The
    // values are not ordered or checked: the prismatic test passes a lower limit above the upper
    // one on purpose.
    void Limits(float lower, float upper) {
        _bot.joints[1].minLimit = tarvo::NdArray<float, 3>{lower, lower, lower};
        _bot.joints[1].maxLimit = tarvo::NdArray<float, 3>{upper, upper, upper};
    }
    // Starts from a new list on each call. The draw functions append to the list they get, so
    // tests that call them directly must clear it between calls.
    BotDrawList Joints() {
        BotDrawList list;
        DrawAllJointVisualizations(list, _links, _bot, _converter, _show, _jointSettings);
        return list;
    }
    static std::vector<Kind> Kinds(const BotDrawList& list) {
        std::vector<Kind> kinds;
        for (const BotDrawPrimitive& p : list) {
            kinds.push_back(p.kind);
        }
        return kinds;
    }

    robotics::BotPrefab _bot;
    StagedLinks _links;
    // Left at its default, under which the expected positions are the robot's own coordinates,
    // unchanged.
    tarvo::CoordinateSpaceConverter _converter;
    BotVisualizationToggles _show;
    LinkVisualizationSettings _linkSettings;
    JointVisualizationSettings _jointSettings;
    TransmissionVisualizationSettings _transmissionSettings;
};

TEST_F(BotVisualizationTest, LinkSizesFallBackToFixedSizes) {
    // The staged links have no scene objects to measure, so the size is the fixed 0.05. A measured
    // extent of zero gives 0.02 instead, and (3, 4, 0), of length 5, gives 0.3 of that length.
    EXPECT_FLOAT_EQ(ComputeLinkSize(_links[0]), 0.05f);
    EXPECT_FLOAT_EQ(LinkSizeFromHalfExtent({0.0f, 0.0f, 0.0f}), 0.02f);
    EXPECT_FLOAT_EQ(LinkSizeFromHalfExtent({3.0f, 4.0f, 0.0f}), 1.5f);
}

TEST_F(BotVisualizationTest, EquivalentInertiaBoxRecoversABoxAndFallsBack) {
    // A box of half extents (0.1, 0.2, 0.3) and mass 2, turned 90 degrees about z.
    const float m = 2.0f;
    const float a = 0.1f, b = 0.2f, c = 0.3f;
    // Solid box moments written for half extents, hence m / 3 and not m / 12. The numbers are
    // about 0.0867, 0.0667 and 0.0333, all different, so each axis can be told apart by its
    // moment.
    const float ixx = m / 3.0f * (b * b + c * c), iyy = m / 3.0f * (a * a + c * c), izz = m / 3.0f * (a * a + b * b);
    // The six values run xx, xy, xz, yy, yz, zz. A quarter turn about z only swaps the x and y
    // moments, so the tensor stays diagonal.
    EquivalentInertiaBox box = ComputeEquivalentInertiaBox({iyy, 0.0f, 0.0f, ixx, 0.0f, izz}, m, 0.001f);
    // Largest moment first: the box's x moment, now about y, goes with its shortest side.
    EXPECT_NEAR(box.halfExtents[0], a, 1e-5f);
    EXPECT_NEAR(box.halfExtents[1], b, 1e-5f);
    EXPECT_NEAR(box.halfExtents[2], c, 1e-5f);
    EXPECT_NEAR(std::fabs(box.axes[0].y), 1.0f, 1e-6f);
    EXPECT_NEAR(std::fabs(box.axes[1].x), 1.0f, 1e-6f);

    // A full tensor: the same box turned 45 degrees about z.
    const float h = 0.5f;
    // At 45 degrees xx and yy both become the mean, about 0.0767, and xy becomes half the
    // difference, 0.01. The axes can then no longer be read off the diagonal.
    box = ComputeEquivalentInertiaBox({h * (ixx + iyy), h * (ixx - iyy), 0.0f, h * (ixx + iyy), 0.0f, izz}, m, 0.001f);
    std::vector<float> extents{box.halfExtents[0], box.halfExtents[1], box.halfExtents[2]};
    // Sorted because this part checks which extents come back, not which axis carries which one.
    std::sort(extents.begin(), extents.end());
    EXPECT_NEAR(extents[0], a, 1e-4f);
    EXPECT_NEAR(extents[1], b, 1e-4f);
    EXPECT_NEAR(extents[2], c, 1e-4f);
    // The triple product is +1 only for a right-handed set of unit axes at right angles; a
    // mirrored set would give -1.
    EXPECT_NEAR(dot(cross(box.axes[0], box.axes[1]), box.axes[2]), 1.0f, 1e-4f);

    // For a solid box the squared half extent along x is 3 / (2m) * (iyy + izz - ixx). The
    // impossible row gives 1.5 * (1 + 1 - 5) = -4.5, which has no root, so that side takes the
    // minimum 0.001. Zero mass and NaN spoil every side, so all three fall back.
    const struct {
        const char* what;
        tarvo::NdArray<float, 6> inertia;
        float mass;
        float3 expected;
    } fallbacks[] = {
        {"zero mass", {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f}, 0.0f, {0.001f, 0.001f, 0.001f}},
        {"impossible moment",
         {5.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f},
         1.0f,
         {0.001f, 0.0f, 0.0f}},
        {"not finite", {NAN, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f}, 1.0f, {0.001f, 0.001f, 0.001f}},
    };
    for (const auto& f : fallbacks) {
        box = ComputeEquivalentInertiaBox(f.inertia, f.mass, 0.001f);
        EXPECT_FLOAT_EQ(box.halfExtents[0], f.expected[0]) << f.what;
        // In the impossible row only the first extent falls back. The zeros listed for the other
        // two are placeholders and are not compared.
        if (std::string(f.what) != "impossible moment") {
            EXPECT_FLOAT_EQ(box.halfExtents[1], f.expected[1]) << f.what;
            EXPECT_FLOAT_EQ(box.halfExtents[2], f.expected[2]) << f.what;
        }
    }
}

TEST_F(BotVisualizationTest, LinkVisualsDrawWhatTheirTogglesAndDataAllow) {
    _bot.links[1].centerOfMass = tarvo::NdArray<float, 3>{0.0f, 0.0f, 0.5f};
    _bot.links[1].momentOfInertia = tarvo::NdArray<float, 6>{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
    BotDrawList list;
    DrawAllLinkVisualizations(list, _links, _bot, _converter, _show, _linkSettings);
    EXPECT_TRUE(list.empty()); // no link toggle on
    _show.showCenterOfMass = _show.showLinkInertia = _show.showLinkTransform = true;
    DrawAllLinkVisualizations(list, _links, _bot, _converter, _show, _linkSettings);
    // Base: its three axes; upper: centre of mass (no mass, so no box), then its axes.
    EXPECT_EQ(Kinds(list), (std::vector<Kind>{Kind::Cylinder, Kind::Cylinder, Kind::Cylinder, Kind::Sphere,
                                              Kind::Cylinder, Kind::Cylinder, Kind::Cylinder}));
    // The centre of mass is local to its link: 0.5 on a link staged at z 1 gives 1.5. The radius
    // is 0.2 of the link size, here the fixed 0.05, and each axis is as long as that size.
    EXPECT_NEAR(list[3].origin.z, 1.5f, 1e-6f);
    EXPECT_NEAR(list[3].radius, 0.2f * 0.05f, 1e-7f);
    EXPECT_NEAR(list[0].axis.x, 0.05f, 1e-7f);
    // A mass that is present but negative does bring the box, at the minimum half extent. The list
    // is then sphere, box and three axes, five in all.
    _bot.links[1].mass = -1.0f;
    list.clear();
    DrawLinkVisualization(list, _links, _bot, 1, _converter, _show, _linkSettings);
    ASSERT_EQ(list.size(), 5u);
    EXPECT_EQ(list[1].kind, Kind::OrientedBox);
    EXPECT_NEAR(length(list[1].axis), 0.001f, 1e-7f);
    list.clear();
    // Index 2 is one past the two links; such an index draws nothing.
    DrawLinkVisualization(list, _links, _bot, 2, _converter, _show, _linkSettings);
    EXPECT_TRUE(list.empty());
}

TEST_F(BotVisualizationTest, RevoluteFansFollowUsableNonZeroLimitsAndJointZeroIsNeverDrawn) {
    const float inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* what;
        std::optional<std::pair<float, float>> limits;
        std::vector<Kind> kinds;
    } cases[] = {
        {"no limits", std::nullopt, {Kind::Cylinder}},
        {"zero limits", std::pair{0.0f, 0.0f}, {Kind::Cylinder}},
        {"infinite limit", std::pair{-1.0f, inf}, {Kind::Cylinder}},
        {"limits", std::pair{-1.0f, 2.0f}, {Kind::Cylinder, Kind::Arc}},
    };
    _bot.joints[0].type = tarvo::ArticulatedJointType::Revolute; // the root's joint: never drawn
    for (const auto& c : cases) {
        // Clears what the previous case set, so that the case without limits really has none.
        _bot.joints[1].minLimit.reset();
        _bot.joints[1].maxLimit.reset();
        if (c.limits) {
            Limits(c.limits->first, c.limits->second);
        }
        const BotDrawList list = Joints();
        EXPECT_EQ(Kinds(list), c.kinds) << c.what;
        // The count check above does not stop the test, so the details are read only when the
        // second element exists. That is the last case: the span from -1 to 2 is 3 rad, and 32 * 3
        // / 6.283 = 15.28 gives 15 segments.
        if (list.size() == 2) {
            EXPECT_FLOAT_EQ(list[1].angle, 3.0f);
            EXPECT_EQ(list[1].segments, 15); // 3 rad of 32 a turn
            EXPECT_NEAR(list[1].origin.z, 1.0f, 1e-6f);
            EXPECT_NEAR(std::fabs(list[1].axis.z), 1.0f, 1e-6f);
            EXPECT_NEAR(dot(list[1].direction, list[1].axis), 0.0f, 1e-6f);
        }
    }
    // The last case's limits are still set, so the empty list shows that the toggle hides the axis
    // cylinder as well as the fan.
    _show.showRevoluteLimits = false;
    EXPECT_TRUE(Joints().empty());
}

TEST_F(BotVisualizationTest, PrismaticSphericalAndOtherJointsDrawByTheirLimits) {
    _bot.joints[1].type = tarvo::ArticulatedJointType::Prismatic;
    EXPECT_TRUE(Joints().empty()); // no limits
    Limits(0.3f, 0.1f);            // upper below lower
    // The end spheres keep the order lower, then upper: 1 + 0.3 and 1 + 0.1. The span of -0.2 is
    // not used as a length; the rod takes the minimum 0.01.
    BotDrawList list = Joints();
    ASSERT_EQ(Kinds(list), (std::vector<Kind>{Kind::Cylinder, Kind::Sphere, Kind::Sphere}));
    EXPECT_NEAR(length(list[0].axis), 0.01f, 1e-6f);
    EXPECT_NEAR(list[1].origin.z, 1.3f, 1e-6f);
    EXPECT_NEAR(list[2].origin.z, 1.1f, 1e-6f);

    _bot.joints[1].type = tarvo::ArticulatedJointType::Spherical;
    _bot.joints[1].minLimit = tarvo::NdArray<float, 3>{-1.0f, 0.0f, 0.0f};
    _bot.joints[1].maxLimit = tarvo::NdArray<float, 3>{1.0f, 0.0f, 0.5f};
    list = Joints();
    ASSERT_EQ(Kinds(list), (std::vector<Kind>{Kind::Arc, Kind::Arc, Kind::Sphere}));
    EXPECT_FLOAT_EQ(list[0].color.r, 1.0f); // about X
    EXPECT_FLOAT_EQ(list[1].color.b, 1.0f); // about Z; Y has no range
    (*_bot.joints[1].maxLimit)[0] = NAN;
    // One NaN component drops the whole joint, including the arc about Z, whose own limits are
    // still finite.
    EXPECT_TRUE(Joints().empty());

    for (auto type : {tarvo::ArticulatedJointType::Free, tarvo::ArticulatedJointType::Hard,
                      tarvo::ArticulatedJointType::Cycle, tarvo::ArticulatedJointType::Invalid}) {
        _bot.joints[1].type = type;
        // Replaces the NaN left by the spherical part with finite, non-zero limits, so that the
        // empty list comes from the joint type alone.
        Limits(-1.0f, 1.0f);
        EXPECT_TRUE(Joints().empty()) << static_cast<int>(type);
    }
}

TEST_F(BotVisualizationTest, CyclePivotSitsAtTheJointOriginInTheChildLink) {
    tarvo::ArticulatedCycleJointParams& cycle = _bot.cycles.emplace_back();
    cycle.parentLink = 0;
    cycle.childLink = 1;
    // This maps from the child link to the joint, so the joint's origin in the child link is the
    // inverse, +0.25. On the link staged at z 1 that gives 1.25; without the inversion it would be
    // 0.75.
    cycle.jointFromChildLink.translation = {0.0f, 0.0f, -0.25f};
    BotDrawList list;
    DrawAllCycleJointPivots(list, _links, _bot, _converter, _show, _jointSettings);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_NEAR(list[0].origin.z, 1.25f, 1e-6f);
    EXPECT_EQ(list[0].rings, 16);
    // Only links 0 and 1 are staged, so this cycle has no child pose and is skipped.
    cycle.childLink = 5;
    list.clear();
    DrawAllCycleJointPivots(list, _links, _bot, _converter, _show, _jointSettings);
    EXPECT_TRUE(list.empty());
}

TEST_F(BotVisualizationTest, TransmissionsAttachByCoefficientAndColourByState) {
    // A third link on a prismatic joint.
    _bot.links.emplace_back().name = "slider";
    _bot.links[2].parentLink = 1;
    robotics::BotJointPrefab& slider = _bot.joints.emplace_back();
    slider.type = tarvo::ArticulatedJointType::Prismatic;
    slider.axis = {1.0f, 0.0f, 0.0f};
    slider.parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
    _links.resize(3);
    robotics::BotLinearTransmissionPrefab& one = _bot.linearTransmissions.emplace_back();
    one.jointIndices.push_back(1);
    robotics::BotLinearTransmissionPrefab& two = _bot.linearTransmissions.emplace_back();
    for (int j : {1, 2}) {
        two.jointIndices.push_back(j);
    }
    two.jointCoefficients.push_back(-0.1f);
    two.jointCoefficients.push_back(0.7f);
    two.jointAxisDisps.push_back(0.0f);
    two.jointAxisDisps.push_back(0.2f);
    robotics::BotLinearTransmissionPrefab& root = _bot.linearTransmissions.emplace_back();
    for (int j : {0, 1}) {
        root.jointIndices.push_back(j);
    }

    BotDrawList list;
    // States are indexed by transmission, not by what is drawn. Entry 0 goes with the one-joint
    // transmission that draws nothing, entry 1 (negative, so the compressed colour) with the
    // second, and the third has no entry and keeps the plain colour.
    const std::vector<float> states{0.0f, -1.0f};
    DrawAllLinearTransmissions(list, _links, _bot, _converter, _show, _transmissionSettings, &states);
    ASSERT_EQ(list.size(), 2u); // the one-joint transmission draws nothing
    // Joint 1 (at z 1 about z) aimed at joint 2 (at z 2, straight along its axis): the side is the
    // fallback x direction, taken negative for the negative coefficient.
    const float3 a = list[0].origin;
    const float3 b = list[0].origin + list[0].axis;
    EXPECT_NEAR(a.z, 1.0f, 1e-6f);
    EXPECT_NEAR(a.x, -0.1f, 1e-6f);
    EXPECT_NEAR(a.y, 0.0f, 1e-6f);
    // The prismatic joint attaches on its axis, shifted by its axis displacement only.
    EXPECT_NEAR(b.x, 0.2f, 1e-6f);
    EXPECT_NEAR(b.z, 2.0f, 1e-6f); // on link 1 (staged at z 1), one metre up
    EXPECT_EQ(list[0].color, (filament::math::float4{_transmissionSettings.linearTransmissionCompressedColor[0],
                                                     _transmissionSettings.linearTransmissionCompressedColor[1],
                                                     _transmissionSettings.linearTransmissionCompressedColor[2],
                                                     _transmissionSettings.linearTransmissionCompressedColor[3]}));
    // Joint 0 has no parent link: its frame is the world origin.
    EXPECT_NEAR(length(list[1].origin), 0.0f, 1e-6f);
    EXPECT_FLOAT_EQ(list[1].color.r, _transmissionSettings.linearTransmissionColor[0]);
    EXPECT_FLOAT_EQ(list[1].radius, 0.0005f);

    list.clear();
    // Without states even the transmission that was compressed above takes the plain colour.
    DrawAllLinearTransmissions(list, _links, _bot, _converter, _show, _transmissionSettings, nullptr);
    for (const BotDrawPrimitive& p : list) {
        EXPECT_FLOAT_EQ(p.color.r, _transmissionSettings.linearTransmissionColor[0]);
    }
    _show.showLinearTransmissions = false;
    list.clear();
    DrawAllLinearTransmissions(list, _links, _bot, _converter, _show, _transmissionSettings, nullptr);
    EXPECT_TRUE(list.empty());
}

TEST_F(BotVisualizationTest, TendonsBreakAtWaypointsOnUnstagedLinks) {
    robotics::BotSpatialTendonPrefab& tendon = _bot.spatialTendons.emplace_back();
    // Positions are local to the link, so the same height lands one metre higher on link 1 than on
    // link 0.
    const auto waypoint = [&](int link, float z) {
        tarvo::RoutingElement& e = tendon.routingElements.emplace_back();
        e.type = tarvo::RoutingElementType::Waypoint;
        e.index = link;
        e.localPosition = {0.0f, 0.0f, z};
    };
    waypoint(0, 0.1f);
    waypoint(1, 0.1f);
    waypoint(7, 0.0f); // not staged
    waypoint(1, 0.2f);
    waypoint(0, 0.2f);
    BotDrawList list;
    const std::vector<float> states{-1.0f};
    // In world heights the path is 0.1, 1.1, gap, 1.2, 0.2. The waypoint on link 7 ends the first
    // piece and the next usable one starts another, so 1.1 and 1.2 are not joined and two segments
    // remain, not four.
    DrawAllSpatialTendons(list, _links, _bot, _converter, _show, _transmissionSettings, &states, 0);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_NEAR(list[0].origin.z, 0.1f, 1e-6f);
    EXPECT_NEAR((list[0].origin + list[0].axis).z, 1.1f, 1e-6f);
    EXPECT_NEAR(list[1].origin.z, 1.2f, 1e-6f);
    EXPECT_NEAR((list[1].origin + list[1].axis).z, 0.2f, 1e-6f);
    EXPECT_FLOAT_EQ(list[0].color.r, _transmissionSettings.spatialTendonCompressedColor[0]);
    list.clear();
    // The last argument is where this robot's tendons start in the states. Starting at 1 in a
    // vector of one entry finds no state, so the colour is the plain one.
    DrawAllSpatialTendons(list, _links, _bot, _converter, _show, _transmissionSettings, &states, 1);
    EXPECT_FLOAT_EQ(list[0].color.r, _transmissionSettings.spatialTendonColor[0]);
}

} // namespace
} // namespace ordwin::studio
