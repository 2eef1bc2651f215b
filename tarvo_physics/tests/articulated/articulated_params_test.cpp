/*
 * Checks how the parameters of an articulated actor are repaired and validated, and what shape is
 * built from them. The tests take a valid three-link chain, a single joint or a seven-joint arm,
 * break a few fields and compare the message left in an Error. The working order is AutoCorrect,
 * then Validate, then GetArticulatedShape, with one Error passed through: the first failure stays
 * in it and turns the later calls into no-ops. Repairs show as changed fields and refusals as an
 * exact message, while warnings bypass the Error and are read from the captured log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"

#include "testing/articulated_arm_params.h"
#include "utils/log_capture.h"

#include "articulated/tarvo_articulated_actor_params.h"
#include "shape/tarvo_shape.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
// NaN compares unequal to itself, so a test that expects a NaN to be left in place cannot compare
// the value with EXPECT_EQ.
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
// What an infinite component of a spherical joint's limit is expected to become when another
// component of that limit is finite.
constexpr float kMaxFloat = std::numeric_limits<float>::max();

// A handle with a non-zero value but no shape created behind it. It serves to switch on the mass,
// density, centre-of-mass and inertia rules, which Validate skips for a link without a shape.
ShapeHandle SomeShape() {
    ShapeHandle handle;
    handle.value = 7;
    return handle;
}

// Three named links in a chain (a free root, a revolute elbow, a spherical wrist) with one cycle
// joint: valid as it stands.
ArticulatedActorParams ThreeLinks() {
    ArticulatedActorParams params;
    const ArticulatedJointType types[] = {ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                                          ArticulatedJointType::Spherical};
    for (int i = 0; i < 3; ++i) {
        ArticulatedJointParams joint;
        joint.name = "joint" + std::to_string(i);
        joint.type = types[i];
        // Validate demands a unit axis of the revolute joint. The free and spherical joints pass
        // with the axis they are constructed with.
        if (joint.type == ArticulatedJointType::Revolute) {
            joint.axis = {0.0f, 0.0f, 1.0f};
        }
        params.joints.emplace_back(joint);
        ArticulatedLinkParams link;
        link.name = "link" + std::to_string(i);
        // Gives parents -1, 0 and 1: the root must have -1, and the other links here point to a
        // link before them in the array.
        link.parentLink = i - 1;
        link.parentJointFromLink.translation = {0.5f, 0.0f, 0.0f};
        params.links.emplace_back(link);
    }
    // The cycle joins links 0 and 2, two different indices inside the array of three, as the cycle
    // rules require.
    ArticulatedCycleJointParams cycle;
    cycle.parentLink = 0;
    cycle.childLink = 2;
    params.cycles.emplace_back(cycle);
    return params;
}

// Returns the first failure's message, or "" when the parameters pass. The parameters come by
// value, so a repair made here does not reach the caller's copy. Both calls share one Error, so a
// failure in AutoCorrect is what comes back: Validate leaves an Error that is already set alone.
std::string ValidationMessage(ArticulatedActorParams params, bool autoCorrectFirst) {
    Error error;
    if (autoCorrectFirst) {
        AutoCorrect(params, error);
    }
    Validate(params, error);
    return error.GetMessage();
}

// The base class captures the log, which lets a test compare and count warnings that leave the
// Error OK.
class ArticulatedParamsTest : public testing::LogCaptureTest {};

// An empty name takes the lowest number not in use, not the index of its link or joint. With links
// "", "link_0", "" the first gets link_1, as 0 is taken, and the last gets link_2. With joints
// "joint_1", "", "" the second gets joint_0 and the third joint_2.
TEST_F(ArticulatedParamsTest, UnnamedLinksAndJointsTakeTheFirstFreeNames) {
    ArticulatedActorParams params = ThreeLinks();
    params.links[0].name = "";
    params.links[1].name = "link_0";
    params.links[2].name = "";
    params.joints[0].name = "joint_1";
    params.joints[1].name = "";
    params.joints[2].name = "";
    Error error;
    AutoCorrect(params, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(params.links[0].name, "link_1");
    EXPECT_EQ(params.links[1].name, "link_0");
    EXPECT_EQ(params.links[2].name, "link_2");
    EXPECT_EQ(params.joints[1].name, "joint_0");
    EXPECT_EQ(params.joints[2].name, "joint_2");
    // The repaired names have to satisfy the rules against empty and duplicate names too, with the
    // same Error still OK.
    Validate(params, error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();

    // Two unnamed links never end up duplicates; two equal names given by the caller are refused.
    ArticulatedActorParams twins = ThreeLinks();
    twins.links[0].name = twins.links[2].name = "";
    EXPECT_EQ(ValidationMessage(twins, true), "");
    // AutoCorrect fills in empty names but does not rename given ones, so the clash survives the
    // repair and Validate reports it.
    twins.links[0].name = twins.links[2].name = "arm";
    EXPECT_EQ(ValidationMessage(twins, true), "Duplicate link name.");
}

// Each case breaks valid parameters in one or more ways; the first rule broken in the checking
// order is the message, and "" means they pass.
TEST_F(ArticulatedParamsTest, TheFirstBrokenRuleIsReported) {
    struct Case {
        const char* name;
        std::function<void(ArticulatedActorParams&)> change;
        // Some rules give a different message, or none, once the repair has run, so a row states
        // whether AutoCorrect comes first.
        bool autoCorrectFirst;
        std::string message;
    };
    // Rows that differ in one number mark where a rule starts to bite. A root quaternion with w =
    // 1.000004 passes and one with 1.0001 fails, so the unit-length tolerance lies between 4e-6
    // and 1e-4. A root at -1e4 passes and one at 1e6 is beyond the placement limit.
    const Case cases[] = {
        {"valid", [](ArticulatedActorParams&) {}, false, ""},
        {"no links, and a broken root frame that is never looked at",
         [](ArticulatedActorParams& p) {
             // Joints go along with the links so that the two counts still agree at zero, and the
             // NaN shows that the link count is checked before the root frame.
             p.links.Clear();
             p.joints.Clear();
             p.worldFromRoot.translation[0] = kNaN;
         },
         false, "Expected at least one link."},
        {"one joint too many", [](ArticulatedActorParams& p) { p.joints.emplace_back(); }, false,
         "Expected an equal number of joints and links."},
        {"root quaternion 4e-6 off unit length",
         [](ArticulatedActorParams& p) { p.worldFromRoot.rotation.w = 1.000004f; }, false, ""},
        {"root quaternion 1e-4 off unit length",
         [](ArticulatedActorParams& p) { p.worldFromRoot.rotation.w = 1.0001f; }, false,
         "World-from-root quaternion should be unit length."},
        {"root quaternion (0, 0, 0, 2), repaired", [](ArticulatedActorParams& p) { p.worldFromRoot.rotation.w = 2.0f; },
         true, ""},
        {"zero root quaternion stays zero",
         [](ArticulatedActorParams& p) {
             // A zero quaternion has no direction to normalise, so the repair leaves it and
             // Validate refuses it. The row before it, (0, 0, 0, 2), is divided by its length 2
             // and becomes the identity.
             p.worldFromRoot.rotation = {0.0f, 0.0f, 0.0f, 0.0f};
         },
         true, "World-from-root quaternion should be unit length."},
        {"root translation NaN", [](ArticulatedActorParams& p) { p.worldFromRoot.translation[2] = kNaN; }, false,
         "World-from-root transform values must be finite."},
        {"root at the placement limit", [](ArticulatedActorParams& p) { p.worldFromRoot.translation[1] = -1e4f; },
         false, ""},
        {"root a million metres out", [](ArticulatedActorParams& p) { p.worldFromRoot.translation[0] = 1e6f; }, false,
         kPlacementBeyondLimit},
        {"duplicate joint names", [](ArticulatedActorParams& p) { p.joints[2].name = "joint0"; }, false,
         "Duplicate joint name."},
        {"empty joint name", [](ArticulatedActorParams& p) { p.joints[1].name = ""; }, false,
         "Joint has an empty name."},
        {"joint of type 5, repaired first",
         [](ArticulatedActorParams& p) { p.joints[1].type = ArticulatedJointType::Cycle; }, true,
         "Invalid joint type."},
        {"joint of type 5", [](ArticulatedActorParams& p) { p.joints[1].type = ArticulatedJointType::Cycle; }, false,
         "Invalid joint type."},
        {"joint of type -1",
         [](ArticulatedActorParams& p) { p.joints[1].type = static_cast<ArticulatedJointType>(-1); }, false,
         "Invalid joint type."},
        {"joint frame not finite",
         [](ArticulatedActorParams& p) { p.joints[1].parentLinkFromJoint.translation[1] = kInf; }, false,
         "Parent-link-from-joint transform values must be finite."},
        {"joint axis not finite", [](ArticulatedActorParams& p) { p.joints[1].axis[0] = kNaN; }, false,
         "Joint axis is not finite."},
        {"zero axis",
         [](ArticulatedActorParams& p) {
             // Without the repair it is Validate that meets the zero axis, and it reports a length
             // other than 1.
             p.joints[1].axis = {0.0f, 0.0f, 0.0f};
         },
         false, "Joint axis should be a unit vector."},
        {"zero axis, repaired first",
         [](ArticulatedActorParams& p) {
             // The same axis with the repair first fails inside AutoCorrect, which cannot
             // normalise it. Its message is kept because Validate does nothing after a failure.
             p.joints[1].axis = {0.0f, 0.0f, 0.0f};
         },
         true, "Joint axis must be non-zero and finite."},
        {"axis of length 2",
         [](ArticulatedActorParams& p) {
             p.joints[1].axis = {0.0f, 0.0f, 2.0f};
         },
         false, "Joint axis should be a unit vector."},
        {"axis of length 2, repaired first",
         [](ArticulatedActorParams& p) {
             // Length 2 is repairable: the axis is divided by 2 and becomes (0, 0, 1), which
             // Validate accepts.
             p.joints[1].axis = {0.0f, 0.0f, 2.0f};
         },
         true, ""},
        {"NaN limit",
         [](ArticulatedActorParams& p) {
             // One NaN component is enough to refuse a limit, even with the other two finite.
             p.joints[2].maxLimit = Vec3{1.0f, kNaN, 1.0f};
         },
         false, "NaN value detected in joint limits."},
        {"infinite limits pass",
         [](ArticulatedActorParams& p) {
             // Validate refuses NaN in a limit but lets infinity through. Dropping or clamping
             // infinite limits is the work of AutoCorrect, which this row does not run.
             p.joints[1].minLimit = Vec3{-kInf, -kInf, -kInf};
         },
         false, ""},
        {"every friction value NaN",
         [](ArticulatedActorParams& p) {
             // With all five fields broken the message names viscous, the first one in the
             // checking order.
             p.joints[1].friction = {kNaN, kNaN, kNaN, kNaN, kNaN};
         },
         false, "Joint friction viscous is not finite."},
        {"every friction value -1",
         [](ArticulatedActorParams& p) {
             p.joints[1].friction = {-1.0f, -1.0f, -1.0f, -1.0f, -1.0f};
         },
         false, "Joint friction viscous is negative."},
        {"negative stribeck velocity", [](ArticulatedActorParams& p) { p.joints[1].friction.stribeckVel = -1.0f; },
         false, "Joint friction stribeckVel is negative."},
        {"joint inertia NaN", [](ArticulatedActorParams& p) { p.joints[1].inertia = kNaN; }, false,
         "Joint inertia is not finite."},
        {"joint inertia negative", [](ArticulatedActorParams& p) { p.joints[1].inertia = -1.0f; }, false,
         "Joint inertia is negative."},
        {"limit stiffness infinite", [](ArticulatedActorParams& p) { p.joints[2].limitStiffness = kInf; }, false,
         "Joint limitStiffness is not finite."},
        {"limit damping negative", [](ArticulatedActorParams& p) { p.joints[2].limitDamping = -1.0f; }, false,
         "Joint limitDamping is negative."},
        {"empty link name", [](ArticulatedActorParams& p) { p.links[1].name = ""; }, false, "Link has an empty name."},
        {"slash in a link name", [](ArticulatedActorParams& p) { p.links[1].name = "arm/upper"; }, false,
         "Link name must not contain '/', '\\', or embedded NUL characters."},
        {"backslash in a link name", [](ArticulatedActorParams& p) { p.links[1].name = "arm\\upper"; }, false,
         "Link name must not contain '/', '\\', or embedded NUL characters."},
        {"NUL inside a link name", [](ArticulatedActorParams& p) { p.links[1].name = std::string("arm\0x", 5); }, false,
         "Link name must not contain '/', '\\', or embedded NUL characters."},
        {"root with a parent", [](ArticulatedActorParams& p) { p.links[0].parentLink = 1; }, false,
         "Root link must have parent index of -1."},
        {"a second root", [](ArticulatedActorParams& p) { p.links[2].parentLink = -1; }, false, ""},
        {"parent 3 on link 2", [](ArticulatedActorParams& p) { p.links[2].parentLink = 3; }, false,
         "Parent link index out-of-range."},
        {"parent -2", [](ArticulatedActorParams& p) { p.links[1].parentLink = -2; }, false,
         "Parent link index out-of-range."},
        {"link on itself", [](ArticulatedActorParams& p) { p.links[1].parentLink = 1; }, false,
         "Parent link index out-of-range."},
        {"link quaternion not unit",
         [](ArticulatedActorParams& p) { p.links[2].parentJointFromLink.rotation.x = 0.5f; }, false,
         "Parent-joint-from-link quaternion should be unit length."},
        {"mass 0 without a shape", [](ArticulatedActorParams& p) { p.links[1].mass = 0.0f; }, false, ""},
        {"mass 0 with a shape",
         [](ArticulatedActorParams& p) {
             // The row before has the same mass of 0 without a shape and passes. Adding the shape
             // is what makes the mass rule apply.
             p.links[1].shape = SomeShape();
             p.links[1].mass = 0.0f;
         },
         false, "Link mass must be positive and finite."},
        {"density and mass with a shape",
         [](ArticulatedActorParams& p) {
             // Both values would be accepted alone. Together they are refused, as the mass would
             // then be given twice over.
             p.links[1].shape = SomeShape();
             p.links[1].density = 1000.0f;
             p.links[1].mass = 5.0f;
         },
         false, "Link may specify density or mass, but not both."},
        {"infinite density with a shape",
         [](ArticulatedActorParams& p) {
             p.links[1].shape = SomeShape();
             p.links[1].density = kInf;
         },
         false, "Link density must be positive and finite."},
        {"subnormal mass with a shape",
         [](ArticulatedActorParams& p) {
             // The smallest positive float, about 1.4e-45, still counts as positive. The rule is a
             // plain comparison with zero and has no lower threshold above this value.
             p.links[1].shape = SomeShape();
             p.links[1].mass = std::numeric_limits<float>::denorm_min();
         },
         false, ""},
        {"centre of mass NaN with a shape",
         [](ArticulatedActorParams& p) {
             p.links[1].shape = SomeShape();
             p.links[1].centerOfMass = Vec3{0.0f, kNaN, 0.0f};
         },
         false, "Link center-of-mass is not finite."},
        {"inertia tensor infinite with a shape",
         [](ArticulatedActorParams& p) {
             p.links[1].shape = SomeShape();
             // The six entries are the upper triangle by rows: xx, xy, xz, yy, yz, zz. The
             // infinity therefore sits on the diagonal, at yy.
             p.links[1].momentOfInertia = NdArray<float, 6>{1.0f, 0.0f, 0.0f, kInf, 0.0f, 1.0f};
         },
         false, "Link moment-of-inertia tensor must be finite."},
        {"principal moments (-0.1, 1, 1) with a shape",
         [](ArticulatedActorParams& p) {
             // A diagonal tensor has its diagonal entries as principal moments, so xx = -0.1 makes
             // it indefinite.
             p.links[1].shape = SomeShape();
             p.links[1].momentOfInertia = NdArray<float, 6>{-0.1f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
         },
         false, "Link moment-of-inertia tensor must be positive semi-definite."},
        {"an indefinite tensor without a shape is not looked at",
         [](ArticulatedActorParams& p) {
             // The same tensor as in the row before passes here, since the inertia rules need a
             // shape on the link.
             p.links[1].momentOfInertia = NdArray<float, 6>{-0.1f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
         },
         false, ""},
        {"cycle child out of range", [](ArticulatedActorParams& p) { p.cycles[0].childLink = 3; }, false,
         "Cycle joint child index is out of range."},
        {"cycle parent out of range", [](ArticulatedActorParams& p) { p.cycles[0].parentLink = -1; }, false,
         "Cycle joint parent index is out of range."},
        {"cycle child equal to parent", [](ArticulatedActorParams& p) { p.cycles[0].childLink = 0; }, false,
         "Cycle joint child and parent must differ."},
        {"cycle quaternion not unit",
         [](ArticulatedActorParams& p) { p.cycles[0].jointFromChildLink.rotation.w = 0.5f; }, false,
         "Cycle joint-from-child-link quaternion should be unit length."},
        {"cycle stiffness -0", [](ArticulatedActorParams& p) { p.cycles[0].stiffness = -0.0f; }, false, ""},
        {"cycle stiffness negative", [](ArticulatedActorParams& p) { p.cycles[0].stiffness = -1.0f; }, false,
         "Cycle joint stiffness must be non-negative and finite."},
        {"cycle stiffness NaN", [](ArticulatedActorParams& p) { p.cycles[0].stiffness = kNaN; }, false,
         "Cycle joint stiffness must be non-negative and finite."},
        {"infinite initial velocity",
         [](ArticulatedActorParams& p) {
             p.jointVelocities = DynamicArray<float>{0.0f, kInf};
         },
         false, "Joint velocity values must be finite."},
        {"joints before links before cycles",
         [](ArticulatedActorParams& p) {
             // Three rules broken at once, one each in a cycle, a link and a joint. The joint's
             // message comes out although its index is the highest of the three, so the checks go
             // by kind first.
             p.cycles[0].childLink = 0;
             p.links[1].name = "";
             p.joints[2].limitDamping = kNaN;
         },
         false, "Joint limitDamping is not finite."},
    };
    for (const Case& c : cases) {
        // Fresh parameters for each row, so that one row's damage does not carry over into the
        // next.
        ArticulatedActorParams params = ThreeLinks();
        c.change(params);
        EXPECT_EQ(ValidationMessage(params, c.autoCorrectFirst), c.message) << c.name;
    }
}

// Separates the two answers to a bad inertia tensor. A negative principal moment is an error,
// while moments that are non-negative but impossible for a real body give a warning and still
// pass.
TEST_F(ArticulatedParamsTest, ImplausibleButSemiDefiniteInertiaOnlyWarns) {
    // Principal moments (1, 1, 3) break the triangle inequality; (1, 1, 2) is a flat disc.
    ArticulatedActorParams params = ThreeLinks();
    // Without a shape the tensor would not be looked at and no warning would come.
    params.links[1].shape = SomeShape();
    // Moments 1, 1 and 3 break the rule that the two smaller ones add up to at least the largest:
    // 1 + 1 = 2 is less than 3.
    params.links[1].momentOfInertia = NdArray<float, 6>{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 3.0f};
    Error error;
    Validate(params, error);
    EXPECT_TRUE(error.IsOK()) << error.ToString();
    EXPECT_EQ(Texts(LogChannel::Warning),
              std::vector<std::string>{"Moment-of-inertia tensor of link \"link1\" is not physically valid: principal "
                                       "moments must be non-negative and satisfy the triangle inequality."});

    // Here 1 + 1 = 2 equals the largest moment, and equality satisfies the rule. The count below
    // stays at the one warning logged before, as the captured log keeps growing through the test.
    params.links[1].momentOfInertia = NdArray<float, 6>{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 2.0f};
    Validate(params, error);
    EXPECT_TRUE(error.IsOK());
    EXPECT_EQ(Texts(LogChannel::Warning).size(), 1u);

    // A rotated indefinite tensor: eigenvalues 2, 1 and -0.5 with off-diagonal entries.
    params.links[1].momentOfInertia = NdArray<float, 6>{0.75f, 1.25f, 0.0f, 0.75f, 0.0f, 1.0f};
    Validate(params, error);
    EXPECT_STREQ(error.GetMessage(), "Link moment-of-inertia tensor must be positive semi-definite.");
    // A refused tensor does not add a warning on top of its error.
    EXPECT_EQ(Texts(LogChannel::Warning).size(), 1u);
}

// The steps take an Error that may already hold a failure. They must then leave the parameters and
// the message as they are, so that a caller can run them in a row and look at the Error once at
// the end.
TEST_F(ArticulatedParamsTest, AnEarlierFailureStopsEveryStep) {
    ArticulatedActorParams params = ThreeLinks();
    // Three things AutoCorrect would otherwise repair: a root rotation of length 2, an empty name
    // and an axis of length 3. If it ran in spite of the failure, the checks below would see the
    // changes.
    params.worldFromRoot.rotation.w = 2.0f;
    params.links[1].name = "";
    params.joints[1].axis = {0.0f, 0.0f, 3.0f};
    const ArticulatedActorParams before = params;
    Error error;
    TARVO_SET_ERROR(error, "earlier");
    AutoCorrect(params, error);
    Validate(params, error);
    EXPECT_EQ(GetArticulatedShape(params, error), nullptr);
    // Both arguments would be refused with a message of their own, so a surviving "earlier" shows
    // that neither check replaces the first failure.
    ValidateFriction(ArticulatedJointFrictionParams{kNaN, 0, 0, 0, 0}, error);
    ValidateInertia(-1.0f, error);
    EXPECT_STREQ(error.GetMessage(), "earlier");
    EXPECT_EQ(params.worldFromRoot.rotation.w, 2.0f);
    EXPECT_EQ(params.links[1].name, "");
    EXPECT_EQ(params.joints[1].axis, before.joints[1].axis);

    // The first joint that fails stops the repairs of the joints, links and cycles after it.
    ArticulatedActorParams failing = ThreeLinks();
    // Joint 0 comes first in the repair order. The three changes after it sit on a later joint, a
    // link and a cycle, so they show that the repair stops and does not go on to the next element.
    failing.joints[0].type = ArticulatedJointType::Invalid;
    failing.joints[1].axis = {0.0f, 0.0f, 3.0f};
    failing.links[2].parentJointFromLink.rotation.w = 2.0f;
    failing.cycles[0].jointFromChildLink.rotation.w = 2.0f;
    Error first;
    AutoCorrect(failing, first);
    EXPECT_STREQ(first.GetMessage(), "Invalid joint type.");
    EXPECT_EQ(failing.joints[1].axis, (Vec3{0.0f, 0.0f, 3.0f}));
    EXPECT_EQ(failing.links[2].parentJointFromLink.rotation.w, 2.0f);
    EXPECT_EQ(failing.cycles[0].jointFromChildLink.rotation.w, 2.0f);
}

// ---- the per-joint repairs

struct JointRepair {
    const char* name;
    ArticulatedJointParams in;
    ArticulatedJointParams out;
    std::string message;
};

ArticulatedJointParams Joint(ArticulatedJointType type, Vec3 axis, std::optional<Vec3> minLimit,
                             std::optional<Vec3> maxLimit) {
    ArticulatedJointParams joint;
    joint.type = type;
    joint.axis = axis;
    joint.minLimit = minLimit;
    joint.maxLimit = maxLimit;
    // Not the defaults, so that a reset shows.
    joint.limitStiffness = 7.0f;
    joint.limitDamping = 3.0f;
    return joint;
}

// The gains expected after a repair that leaves the joint without limits. Where a limit survives,
// the 7 and 3 set by Joint are expected to stay.
ArticulatedJointParams WithDefaultLimitGains(ArticulatedJointParams joint) {
    joint.limitStiffness = 100.0f;
    joint.limitDamping = 0.0f;
    return joint;
}

// Compares with ==, so it suits only joints without NaN. An optional limit matches when both sides
// lack it or both hold equal values. The joint frame is left out here and checked by the caller.
void ExpectSameJoint(const ArticulatedJointParams& a, const ArticulatedJointParams& b, const char* name) {
    EXPECT_EQ(a.type, b.type) << name;
    EXPECT_EQ(a.axis, b.axis) << name;
    EXPECT_EQ(a.minLimit, b.minLimit) << name;
    EXPECT_EQ(a.maxLimit, b.maxLimit) << name;
    EXPECT_EQ(a.inertia, b.inertia) << name;
    EXPECT_EQ(a.friction.viscous, b.friction.viscous) << name;
    EXPECT_EQ(a.friction.falloffVel, b.friction.falloffVel) << name;
    EXPECT_EQ(a.limitStiffness, b.limitStiffness) << name;
    EXPECT_EQ(a.limitDamping, b.limitDamping) << name;
}

// What a repair does depends on the joint type. Revolute and prismatic joints keep a normalised
// axis and have their limits judged along it, spherical joints lose the axis and have their limits
// handled per component, and free joints lose axis, limits, inertia and friction.
TEST_F(ArticulatedParamsTest, JointRepairsFollowTheJointKind) {
    using T = ArticulatedJointType;
    const Vec3 z{0.0f, 0.0f, 1.0f};
    const Vec3 zero{0.0f, 0.0f, 0.0f};
    ArticulatedJointParams freeIn = Joint(T::Free, z, Vec3{-1, -1, -1}, Vec3{1, 1, 1});
    freeIn.inertia = 2.0f;
    freeIn.friction = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f};
    // Three rows worked through. The revolute axis (0, 0, 2) becomes (0, 0, 1), and the limits 1
    // and -1 along it trade places. For the spherical pair (1, 0, 0) and (0, 0, 0) the x
    // components are ordered to 0 and 1. A spherical (-1, -inf, 2) is still a bound, so its
    // infinity becomes the largest finite float and the limit stays.
    const std::vector<JointRepair> cases = {
        {"revolute: axis normalised and reversed limits swapped",
         Joint(T::Revolute, {0, 0, 2}, Vec3{0, 0, 1}, Vec3{0, 0, -1}),
         Joint(T::Revolute, z, Vec3{0, 0, -1}, Vec3{0, 0, 1}), ""},
        {"prismatic: a limit infinite along the axis is dropped",
         Joint(T::Prismatic, {1, 0, 0}, std::nullopt, Vec3{kInf, 0, 0}),
         WithDefaultLimitGains(Joint(T::Prismatic, {1, 0, 0}, std::nullopt, std::nullopt)), ""},
        {"revolute: infinite components off the axis keep the bound along it",
         Joint(T::Revolute, z, Vec3{-kInf, -kInf, -1.5f}, std::nullopt),
         Joint(T::Revolute, z, Vec3{-kInf, -kInf, -1.5f}, std::nullopt), ""},
        {"spherical: one-sided limits become finite", Joint(T::Spherical, z, Vec3{-1, -kInf, 2}, std::nullopt),
         Joint(T::Spherical, zero, Vec3{-1, -kMaxFloat, 2}, std::nullopt), ""},
        {"spherical: limits ordered per component", Joint(T::Spherical, zero, Vec3{1, 0, 0}, Vec3{0, 0, 0}),
         Joint(T::Spherical, zero, Vec3{0, 0, 0}, Vec3{1, 0, 0}), ""},
        {"spherical: all-infinite limits dropped",
         Joint(T::Spherical, zero, Vec3{-kInf, -kInf, -kInf}, Vec3{kInf, kInf, kInf}),
         WithDefaultLimitGains(Joint(T::Spherical, zero, std::nullopt, std::nullopt)), ""},
        {"free: axis, limits, inertia and friction cleared", freeIn,
         WithDefaultLimitGains(Joint(T::Free, zero, std::nullopt, std::nullopt)), ""},
        {"cycle: refused, only the limit gains change", Joint(T::Cycle, z, std::nullopt, std::nullopt),
         WithDefaultLimitGains(Joint(T::Cycle, z, std::nullopt, std::nullopt)), "Invalid joint type."},
        {"revolute: zero axis and NaN limit, only the axis is reported",
         Joint(T::Revolute, zero, Vec3{kNaN, 0, 0}, std::nullopt),
         Joint(T::Revolute, zero, Vec3{kNaN, 0, 0}, std::nullopt), "Joint axis must be non-zero and finite."},
        {"spherical: NaN limit", Joint(T::Spherical, z, std::nullopt, Vec3{0, kNaN, 0}),
         Joint(T::Spherical, z, std::nullopt, Vec3{0, kNaN, 0}), "NaN value detected in joint limits."},
    };
    for (const JointRepair& c : cases) {
        ArticulatedJointParams joint = c.in;
        // A rotation of length 4 is expected to come back as the identity in the failing rows too,
        // so the frame must be normalised before the checks that can stop the repair.
        joint.parentLinkFromJoint.rotation = {0.0f, 0.0f, 0.0f, 4.0f};
        Error error;
        AutoCorrect(joint, error);
        EXPECT_EQ(std::string(error.GetMessage()), c.message) << c.name;
        // NaN compares unequal: compare the failing cases' limits by their bits of meaning.
        if (c.message.empty()) {
            ExpectSameJoint(joint, c.out, c.name);
        } else {
            // A failing row states what was left in place. The spherical joint with a NaN limit
            // keeps its z axis, for instance, as the limit is refused before the axis would be
            // cleared.
            EXPECT_EQ(joint.axis, c.out.axis) << c.name;
            EXPECT_EQ(joint.limitStiffness, c.out.limitStiffness) << c.name;
            EXPECT_EQ(joint.minLimit.has_value(), c.out.minLimit.has_value()) << c.name;
            EXPECT_EQ(joint.maxLimit.has_value(), c.out.maxLimit.has_value()) << c.name;
        }
        EXPECT_EQ(joint.parentLinkFromJoint.rotation, (Quaternion{0.0f, 0.0f, 0.0f, 1.0f})) << c.name;
    }

    // A record handed in with a failure already set is left alone, rotation included.
    ArticulatedJointParams untouched = Joint(T::Revolute, {0, 0, 2}, std::nullopt, std::nullopt);
    untouched.parentLinkFromJoint.rotation.w = 4.0f;
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    AutoCorrect(untouched, earlier);
    EXPECT_EQ(untouched.axis, (Vec3{0, 0, 2}));
    EXPECT_EQ(untouched.parentLinkFromJoint.rotation.w, 4.0f);
    // The joint has no limits, so a repair that ran would have reset this gain to 100.
    EXPECT_EQ(untouched.limitStiffness, 7.0f);
}

// The fields are taken in the order viscous, coulomb, falloffVel, stictionExtra, stribeckVel, and
// each is tested for being finite before its sign. Minus infinity is thus "not finite", and a NaN
// viscous hides the -1 after it. There is no tolerance below zero: -1e-30 is negative.
TEST_F(ArticulatedParamsTest, FrictionChecksEachFieldInOrder) {
    struct Case {
        ArticulatedJointFrictionParams friction;
        const char* message;
    };
    const Case cases[] = {
        {{}, ""},
        {{0, 0, 0, 0, 0}, ""},
        {{kNaN, -1, 0, 0, 0}, "Joint friction viscous is not finite."},
        {{0, kInf, 0, 0, 0}, "Joint friction coulomb is not finite."},
        {{0, 0, -1e-30f, 0, 0}, "Joint friction falloffVel is negative."},
        {{0, 0, 0, -kInf, 0}, "Joint friction stictionExtra is not finite."},
        {{0, 0, 0, 0, kNaN}, "Joint friction stribeckVel is not finite."},
    };
    for (const Case& c : cases) {
        Error error;
        ValidateFriction(c.friction, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
}

// ---- the articulated shape

TEST_F(ArticulatedParamsTest, TheSevenJointArmsShape) {
    ArticulatedActorParams arm = testing::SevenJointArm();
    Error error;
    AutoCorrect(arm, error);
    Validate(arm, error);
    const std::shared_ptr<const ArticulatedBodyShape> shape = GetArticulatedShape(arm, error);
    ASSERT_TRUE(error.IsOK()) << error.ToString();
    ASSERT_NE(shape, nullptr);
    const ArticulatedBodyShape::Tables& tables = shape->GetTables();
    EXPECT_EQ(articulated::GetReducedDofsSize(tables.jointDofInfos), 7);
    std::vector<ArticulatedPoseInfo> poseInfos(tables.jointTypes.size());
    // The joints here take one pose value and one degree of freedom each, so both counts are 7.
    // They differ for a spherical joint, whose pose is a quaternion of four values.
    EXPECT_EQ(articulated::ComputePoseInfos(tables.jointTypes, poseInfos), 7);
    ASSERT_EQ(tables.linkTransforms.size(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        // Links follow each other 0.3 m apart along x, so link 4 sits at 1.2 m. The x value gets a
        // tolerance for float rounding, while y and the rotation must be exact.
        EXPECT_NEAR(tables.linkTransforms[i].translation[0], 0.3f * float(i), 1e-6f) << i;
        EXPECT_EQ(tables.linkTransforms[i].translation[1], 0.0f);
        EXPECT_EQ(tables.linkTransforms[i].rotation, Quaternion::Identity());
    }
    EXPECT_EQ(arm.links[3].name, "link_3");
    EXPECT_EQ(arm.joints[6].name, "joint_6");

    // Parameters the shape refuses give no shape.
    ArticulatedActorParams broken = arm;
    // Leaves six joints for seven links. A new Error is used so that its message can only come
    // from this call.
    broken.joints.pop_back();
    Error refused;
    EXPECT_EQ(GetArticulatedShape(broken, refused), nullptr);
    EXPECT_STREQ(refused.GetMessage(), "Expected an equal number of joints and links.");
}

} // namespace
} // namespace tarvo
