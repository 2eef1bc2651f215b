/*
 * Exercises articulated actors through their public calls and then looks into the scene's registry
 * to see what those calls left behind. Small builders assemble robots from joint lists, and the
 * fixture turns them into live actors in a fresh scene per test. The tests write a pose, a root
 * transform or joint velocities, then compare what comes back through links, Jacobians and
 * read-back calls with round trips, finite differences or hand arithmetic. Refusals are judged by
 * their exact message and by a text snapshot of the robot's state. The last group recomputes the
 * convergence weights from masses, inertias and the Jacobian, so a pose has to be set before the
 * weights are asked for.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"

#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_actor_convergence.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_snle.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

// The joint frame gets a translation in the parent link and keeps its default rotation. The axis
// default is z; the spherical joints below pass an empty axis because they turn about more than
// one.
ArticulatedJointParams Joint(ArticulatedJointType type, Vec3 axis = {0.0f, 0.0f, 1.0f}, Vec3 offset = {}) {
    ArticulatedJointParams joint;
    joint.type = type;
    joint.axis = axis;
    joint.parentLinkFromJoint.translation = offset;
    return joint;
}

// A chain: link i hangs off link i - 1 through joints[i]; every link 1 kg with its centre of mass
// 0.1 m along its x and a diagonal inertia.
ArticulatedActorParams Chain(const std::vector<ArticulatedJointParams>& joints) {
    ArticulatedActorParams params;
    for (size_t i = 0; i < joints.size(); ++i) {
        params.joints.push_back(joints[i]);
        ArticulatedLinkParams link;
        // Link 0 gets parent -1, which marks it as having no parent link; link 2 gets parent 1. A
        // caller that wants a branch overwrites this field after the chain is built.
        link.parentLink = int32_t(i) - 1;
        link.mass = 1.0f;
        link.centerOfMass = Vec3{0.1f, 0.0f, 0.0f};
        // Six numbers hold the symmetric inertia, with the diagonal at places 0, 3 and 5: Ixx
        // 0.01, Iyy 0.02 and Izz 0.03. The weight tests below repeat these values by hand, so a
        // change here has to be carried there.
        link.momentOfInertia = NdArray<float, 6>{0.01f, 0.0f, 0.0f, 0.02f, 0.0f, 0.03f};
        params.links.push_back(link);
    }
    return params;
}

// Free base, a spherical shoulder 0.3 m out and a revolute elbow 0.3 m further: every rotation
// form of the pose conversions.
ArticulatedActorParams FreeSphericalRevolute() {
    // The pose of this robot has 6 + 3 + 1 = 10 values: 0 to 2 are the base translation, 3 to 5
    // its rotation vector, 6 to 8 the shoulder's rotation vector and 9 the elbow angle. The tests
    // index by these places.
    return Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Spherical, {}, {0.3f, 0.0f, 0.0f}),
                  Joint(ArticulatedJointType::Revolute, {0.0f, 1.0f, 0.0f}, {0.3f, 0.0f, 0.0f})});
}

// All four joint kinds with DOFs, on axes that are not coordinate axes where a joint has one.
ArticulatedActorParams EveryJointKind() {
    // Makes the axes below unit length, since s² + s² = 1. A rate along or about such an axis then
    // keeps its size when it is spread over two components.
    const float s = 1.0f / std::sqrt(2.0f);
    // Gives 6 + 1 + 1 + 3 = 11 values: the free base starts at 0, the prismatic joint is 6, the
    // revolute joint 7 and the spherical joint starts at 8.
    return Chain({Joint(ArticulatedJointType::Free), Joint(ArticulatedJointType::Prismatic, {s, s, 0.0f}),
                  Joint(ArticulatedJointType::Revolute, {0.0f, s, s}, {0.2f, 0.0f, 0.0f}),
                  Joint(ArticulatedJointType::Spherical, {}, {0.2f, 0.0f, 0.0f})});
}

class ArticulatedPoseTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context.reset(CreateContext(0));
        // The cast reaches the implementation's registry, which the tests need to plant and
        // inspect components. The pointer is used only while _context is alive; _context is what
        // the fixture holds on to.
        _scene = static_cast<SceneImpl*>(_context->CreateScene("posing"));
    }

    Registry& Reg() { return _scene->GetRegistry(); }

    // Turns the public handle into the registry entity, the key for every component lookup below.
    // A failed lookup is recorded as a test failure, but the entity is still returned.
    entt::entity EntityOf(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(Reg(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }

    // Links carry their mass properties only with a shape: every link gets a small box.
    Actor* Create(ArticulatedActorParams params) {
        Error error;
        // The box is made on the first call and then shared by the later robots of the same test.
        // A handle value of 0 stands for not made yet.
        if (_linkShape.value == 0) {
            _linkShape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {0.05f, 0.05f, 0.05f}, error);
        }
        // The parameters came in by value, so adding the shape here leaves the caller's copy as it
        // was.
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = _linkShape;
        }
        Actor* actor = _scene->CreateArticulatedActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return actor;
    }

    Actor* CreateBox() {
        Error error;
        RigidActorParams params;
        params.shape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {0.2f, 0.2f, 0.2f}, error);
        Actor* box = _scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return box;
    }

    // Keeps the order in which the robot reports its link handles, so entry i can be compared with
    // entry i of LinkTransforms and with the link tables.
    std::vector<Actor*> Links(Actor* actor) {
        Error error;
        std::vector<Actor*> links;
        for (const ActorHandle handle : actor->GetNestedLinkActors(error)) {
            links.push_back(_scene->GetActor(handle));
        }
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return links;
    }

    std::vector<TransformRT> LinkTransforms(Actor* actor) {
        // The span has to hold exactly one transform per link: the refusal test passes 8 for a
        // robot of 7 links and gets an error. The size is therefore taken from the robot itself.
        std::vector<TransformRT> transforms(Links(actor).size());
        Error error;
        actor->GetLinkTransforms(transforms, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return transforms;
    }

    std::vector<float> Pose(Actor* actor) {
        // Sized by degrees of freedom, not by joints: a free joint takes 6 places and a spherical
        // one 3. A span of another size is refused.
        std::vector<float> pose(size_t(actor->GetNumDofs()));
        Error error;
        actor->GetArticulatedPose(pose, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return pose;
    }

    void SetPose(Actor* actor, const std::vector<float>& pose) {
        Error error;
        actor->SetArticulatedPoseFromJoints(pose, error);
        // A fatal assertion in a helper leaves the helper, not the test that called it. The test
        // is marked as failed and goes on with the old pose.
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // Everything a refused call must leave as it was, as bytes of text.
    std::string State(Actor* actor) {
        // Two calls give equal strings when pose, velocities, link placement and joint parameters
        // print alike. Comparing text also lets one EXPECT_EQ cover components of different types
        // and shows the differing values on failure.
        const entt::entity e = EntityOf(actor);
        std::string out;
        const auto add = [&out](const float* values, size_t count) {
            for (size_t i = 0; i < count; ++i) {
                out += std::to_string(values[i]) + ",";
            }
            out += ";";
        };
        // Both time steps are taken, because a setter may touch the previous pose as well as the
        // current one. The length comes from the stored vector, so it need not equal the number of
        // degrees of freedom.
        for (const auto* pose : {&Reg().get<CArticulatedReducedPose<TimeStep::Current>>(e).value,
                                 &Reg().get<CArticulatedReducedPose<TimeStep::Previous>>(e).value}) {
            add(pose->Data(), size_t(pose->Rows()));
        }
        for (const auto& record : Reg().get<CArticulatedJointVels<TimeStep::Current>>(e).value) {
            // Joint velocities are stored as four-lane vectors, and the fourth lane is captured
            // too. The link velocities further down are read as three components.
            add(&record.value.vcom[0], 4);
            add(&record.value.omega[0], 4);
        }
        // Link placement and velocity follow from the robot's pose and rates but are stored on the
        // links. A refused call that had updated links before failing would show up here.
        for (const entt::entity link : Reg().get<CGroupMembers>(e).actors) {
            const TransformRT& root = Reg().get<CRootTransform>(link).worldFromLocal;
            add(&root.rotation.x, 4);
            add(root.translation.data(), 3);
            const RigidBodyVel& v = Reg().get<CRigidVel<TimeStep::Current>>(link).value;
            add(&v.vcom[0], 3);
            add(&v.omega[0], 3);
        }
        for (const ArticulatedJointFrictionParams& f : Reg().get<CArticulatedJointFrictionParams>(e).value) {
            // Reads five consecutive floats starting at viscous, so it depends on the layout of
            // the struct. If fields are added, moved or change type, the count and the starting
            // field have to be looked at again.
            add(&f.viscous, 5);
        }
        const std::vector<float>& inertia = Reg().get<CArticulatedInertiaParams>(e).value;
        add(inertia.data(), inertia.size());
        return out;
    }

    testing::ContextPtr _context;
    SceneImpl* _scene = nullptr;
    // Its value stays 0 until Create is first called.
    ShapeHandle _linkShape;
};

void ExpectNear(const Vec3& actual, const Vec3& expected, float tolerance) {
    // Compares component by component and names the failing one. A tolerance of 0 asks for exact
    // equality, which the refusal test uses for the box.
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(actual[k], expected[k], tolerance) << k;
    }
}

void ExpectSameRotation(const Quaternion& a, const Quaternion& b, float tolerance) {
    // q and -q are the same rotation.
    const float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // For unit quaternions the dot product is the cosine of half the angle between the two
    // rotations. A tolerance of 1e-6 thus admits about 0.0028 rad. A quaternion that is not of
    // unit length also fails: twice a unit one against itself gives 2.
    EXPECT_NEAR(std::abs(dot), 1.0f, tolerance);
}

// ---- refusals

TEST_F(ArticulatedPoseTest, RefusedCallsReportTheirReasonAndChangeNothing) {
    Actor* arm = Create(testing::SevenJointArm());
    Actor* box = CreateBox();
    ASSERT_NE(arm, nullptr);
    ASSERT_NE(box, nullptr);
    Actor* link = Links(arm)[3];
    // The pose and the rates are set to distinct non-zero values first. A refused call that reset
    // something to zero, or wrote its good leading values before stopping, would then change the
    // snapshot.
    SetPose(arm, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f});
    Error velocityError;
    arm->SetArticulatedJointVelocities(std::vector<float>{1, 2, 3, 4, 5, 6, 7}, velocityError);
    ASSERT_TRUE(velocityError.IsOK()) << velocityError.GetMessage();

    // One value short of the arm's seven. It serves as a short pose, velocity, delta and inertia
    // list alike.
    const std::vector<float> shortPose(6, 0.0f);
    const std::vector<float> good(7, 0.25f);
    std::vector<float> nanPose = good;
    // A single bad value in the middle, after three good ones. The check has to look at the whole
    // input before the first value is written, or the state would be changed in part.
    nanPose[3] = kNaN;
    std::vector<float> infVel = good;
    // The bad value is the last one here, so a scan that stops one short would miss it.
    infVel[6] = kInf;
    std::vector<TransformRT> transforms = LinkTransforms(arm);
    // Six transforms for seven links; wrongSpan below has eight, so a count is tried on either
    // side of the right one.
    std::vector<TransformRT> tooFew(transforms.begin(), transforms.end() - 1);
    std::vector<TransformRT> nanLink = transforms;
    // The NaN sits in a translation of link 5 while the rotations stay valid.
    nanLink[5].translation[1] = kNaN;
    std::vector<TransformRT> wrongSpan(8);
    std::vector<ArticulatedJointFrictionParams> tooManyFriction(8);
    std::vector<ArticulatedJointFrictionParams> negativeCoulomb(7);
    negativeCoulomb[2].coulomb = -1.0f;
    std::vector<float> nanInertia(7, 0.0f);
    nanInertia[1] = kNaN;
    std::vector<float> out(7, 0.0f);
    std::vector<float> out1(1, 0.0f);

    // One refusal: the exact message expected, the actor it is tried on, and the call. The actor
    // is passed in so the same shape of call fits the arm, a link and the box.
    struct Case {
        const char* message;
        Actor* actor;
        std::function<void(Actor*, Error&)> call;
    };
    // The lambdas capture the inputs above by reference and run inside this test, while those
    // locals live. Where an input breaks two rules, the message also pins the order of the checks:
    // AddDeltaToArticulatedPose with a short pose and a short delta reports the pose. The box
    // cases often pass empty or seven-long spans, and the complaint about the kind of actor has to
    // come before any complaint about size.
    const Case cases[] = {
        {"Invalid pose size", arm, [&](Actor* a, Error& e) { a->SetArticulatedPoseFromJoints(shortPose, e); }},
        {"Articulated pose values must be finite.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedPoseFromJoints(nanPose, e); }},
        {"Size of vel must be num dofs.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedJointVelocities(shortPose, e); }},
        {"Articulated joint velocities must be finite.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedJointVelocities(infVel, e); }},
        {"Incorrect number of link transforms", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedPoseFromLinks(tooFew, e); }},
        {"Link transforms must be finite.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedPoseFromLinks(nanLink, e); }},
        {"Incorrect number of transforms", arm, [&](Actor* a, Error& e) { a->GetLinkTransforms(wrongSpan, e); }},
        {"Size of outVel must be num dofs.", arm,
         [&](Actor* a, Error& e) { a->GetArticulatedJointVelocities(Span<float>(out.data(), 6), e); }},
        {"SetArticulatedJointFrictionParams size must equal the number of joints.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedJointFrictionParams(tooManyFriction, e); }},
        {"Joint friction coulomb is negative.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedJointFrictionParams(negativeCoulomb, e); }},
        {"SetArticulatedJointInertiaParams size must equal the number of joints.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedJointInertiaParams(shortPose, e); }},
        {"Joint inertia is not finite.", arm,
         [&](Actor* a, Error& e) { a->SetArticulatedJointInertiaParams(nanInertia, e); }},
        {"Invalid size of delta DoFs", arm,
         [&](Actor* a, Error& e) { a->AddDeltaToArticulatedPose(good, shortPose, out, e); }},
        {"Invalid size of pose", arm,
         [&](Actor* a, Error& e) { a->AddDeltaToArticulatedPose(shortPose, shortPose, out, e); }},
        {"Pose values must be finite.", arm,
         [&](Actor* a, Error& e) { a->AddDeltaToArticulatedPose(nanPose, good, out, e); }},
        {"Delta DoF values must be finite.", arm,
         [&](Actor* a, Error& e) { a->AddDeltaToArticulatedPose(good, infVel, out, e); }},
        {"Invalid size of delta", arm, [&](Actor* a, Error& e) { a->ComputeArticulatedPoseDelta(good, good, out1, e); }},
        {"Invalid pose size", arm, [&](Actor* a, Error& e) { a->ComputeArticulatedPoseDelta(good, shortPose, out, e); }},
        {"Invalid output size.", arm,
         [&](Actor* a, Error& e) { a->ComputeArticulatedPoseDistance(good, good, out, out1, e); }},
        {"Invalid size.", arm,
         [&](Actor* a, Error& e) {
             // Six limits where the arm has seven degrees of freedom.
             std::vector<JointLimit> limits(6);
             a->GetJointLimits(limits, e);
         }},
        {"CArticulatedEntity component not found", arm, [&](Actor* a, Error& e) { a->GetLinkJacobian(e); }},
        {"Actor is not an articulated link or soft skinned actor", arm,
         [&](Actor* a, Error& e) { a->GetArticulatedActor(e); }},
        // A link is moved by its robot only.
        {"You cannot set the transform of a link actor directly. Please use the articulated actor's transform and "
         "pose instead.",
         link, [&](Actor* a, Error& e) { a->SetRootTransform(TransformRT{}, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->SetArticulatedPoseFromJoints(good, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->SetArticulatedJointVelocities(good, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->SetArticulatedPoseFromLinks(transforms, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->GetArticulatedPose(out, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->GetLinkTransforms(transforms, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->GetArticulatedJointVelocities(out, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->AddDeltaToArticulatedPose(out, out, out, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->ComputeArticulatedPoseDelta(out, out, out, e); }},
        {"Not an articulated actor.", box,
         [&](Actor* a, Error& e) { a->ComputeArticulatedPoseDistance(out, out, out, out, e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->GetNestedLinkActors(e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->GetNestedSoftActors(e); }},
        {"Not an articulated actor.", box, [&](Actor* a, Error& e) { a->GetJointLimits({}, e); }},
        {"GetArticulatedJointFrictionParams is only supported for articulated actors.", box,
         [&](Actor* a, Error& e) { a->GetArticulatedJointFrictionParams(e); }},
        {"SetArticulatedJointFrictionParams is only supported for articulated actors.", box,
         [&](Actor* a, Error& e) { a->SetArticulatedJointFrictionParams({}, e); }},
        {"GetArticulatedJointInertiaParams is only supported for articulated actors.", box,
         [&](Actor* a, Error& e) { a->GetArticulatedJointInertiaParams(e); }},
        {"SetArticulatedJointInertiaParams is only supported for articulated actors.", box,
         [&](Actor* a, Error& e) { a->SetArticulatedJointInertiaParams({}, e); }},
        {"CArticulatedBodyShape component not found", box, [&](Actor* a, Error& e) { a->GetArticulatedShapeInfo(e); }},
        {"CArticulatedJointLimits component not found", box,
         [&](Actor* a, Error& e) { a->GetJointLimitConstraints(e); }},
        {"CArticulatedEntity component not found", box, [&](Actor* a, Error& e) { a->GetLinkJacobian(e); }},
        {"Actor is not an articulated link or soft skinned actor", box,
         [&](Actor* a, Error& e) { a->GetArticulatedActor(e); }},
    };
    const std::string before = State(arm);
    // The box is not part of State(arm), so its placement is kept separately and compared after
    // the loop.
    const TransformRT boxRoot = box->GetRootTransform();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Error error;
        c.call(c.actor, error);
        EXPECT_EQ(error.GetMessage(), std::string(c.message));
        // Checked after each case, so the trace names the call that changed something instead of a
        // later one.
        EXPECT_EQ(State(arm), before);
        // A failure already held turns the call into a no-op that keeps the first message.
        Error held;
        TARVO_SET_ERROR(held, "earlier");
        // The same call again, now with an error that already holds a message. The snapshot after
        // the loop also covers these second calls.
        c.call(c.actor, held);
        EXPECT_EQ(held.GetMessage(), std::string("earlier"));
    }
    EXPECT_EQ(State(arm), before);
    // Zero tolerance: the calls made on the box may not move it at all.
    ExpectNear(box->GetRootTransform().translation, boxRoot.translation, 0.0f);

    // Underneath, the pose setter runs both of its checks and keeps the first.
    Error both;
    // Six values with the NaN at place 3 break the size rule and the finiteness rule at once. The
    // size message is the one expected, and its wording differs from that of the public call
    // because this is the inner function.
    articulated::compound::SetArticulatedBodyPose(Reg(), EntityOf(arm), Span<const float>(nanPose.data(), 6), both);
    EXPECT_EQ(both.GetMessage(), std::string("Size of pose must be num dofs."));
    EXPECT_EQ(State(arm), before);
}

// ---- placement and pose

TEST_F(ArticulatedPoseTest, MovingTheRootCarriesEveryLinkAndKeepsThePose) {
    Actor* arm = Create(testing::SevenJointArm());
    ASSERT_NE(arm, nullptr);
    // A bent pose, so that links have different rotations and offsets; at zero a mistake in
    // carrying them could go unseen.
    SetPose(arm, {0.5f, -0.3f, 0.2f, 0.9f, -0.1f, 0.4f, 0.6f});
    const std::vector<float> pose = Pose(arm);
    const std::vector<TransformRT> before = LinkTransforms(arm);
    Error error;
    // Starts from the present root transform so that only x changes.
    TransformRT moved = arm->GetRootTransform();
    moved.translation[0] += 1.0f;
    arm->SetRootTransform(moved, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The exact 1 relies on the arm having been created with its root at x = 0.
    EXPECT_NEAR(arm->GetRootTransform().translation[0], 1.0f, 0.0f);
    const std::vector<TransformRT> after = LinkTransforms(arm);
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(i);
        // A pure shift of the root adds the same metre to each link's x and leaves y, z and the
        // rotation as they were.
        ExpectNear(after[i].translation,
                   {before[i].translation[0] + 1.0f, before[i].translation[1], before[i].translation[2]}, 1e-6f);
        ExpectSameRotation(after[i].rotation, before[i].rotation, 1e-6f);
    }
    const std::vector<float> kept = Pose(arm);
    for (size_t i = 0; i < pose.size(); ++i) {
        EXPECT_NEAR(kept[i], pose[i], 1e-6f) << i;
    }

    // A quarter turn about z takes link 6's tip with it.
    const float h = std::sqrt(0.5f);
    TransformRT turned;
    turned.rotation = Quaternion{0.0f, 0.0f, h, h};
    turned.translation = {0.0f, 0.0f, 1.0f};
    // A point 0.3 m out along link 6's x is followed instead of the link's origin, so that an
    // error in rotation shows up as an error in position. It has to be taken before the root is
    // moved again.
    const Vec3 tipBefore = LinkTransforms(arm)[6].TransformPoint({0.3f, 0.0f, 0.0f});
    arm->SetRootTransform(turned, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Vec3 tipAfter = LinkTransforms(arm)[6].TransformPoint({0.3f, 0.0f, 0.0f});
    // The root stood at x = 1, so the tip's offset from it was (x - 1, y). A quarter turn about z
    // maps (a, b) to (-b, a), which gives (-y, x - 1) once the root is back on the z axis.
    ExpectNear(tipAfter, {-tipBefore[1], tipBefore[0] - 1.0f, tipBefore[2]}, 1e-5f);
}

// Goes from joints to links and back. Link transforms read under one pose are handed to the setter
// while another pose is active, and the first pose has to return. Then links that fit no pose are
// tried, and last a robot with free and spherical joints.
TEST_F(ArticulatedPoseTest, JointPosesAndLinkTransformsGiveEachOtherBack) {
    Actor* arm = Create(testing::SevenJointArm());
    ASSERT_NE(arm, nullptr);
    const entt::entity e = EntityOf(arm);
    SetPose(arm, std::vector<float>(7, 0.5f));
    const Vec3 tip = LinkTransforms(arm)[6].TransformPoint({0.3f, 0.0f, 0.0f});
    // Fixed reference numbers for the pose with 0.5 at each joint. The round trips below cannot
    // see an error that both directions share, but this can.
    ExpectNear(tip, {0.24620f, 1.17967f, -0.04020f}, 1e-5f);

    // The links of another pose, read back, set the pose they came from.
    const std::vector<float> other = {0.3f, -0.7f, 1.1f, 0.2f, -1.4f, 0.8f, -0.25f};
    SetPose(arm, other);
    const std::vector<TransformRT> links = LinkTransforms(arm);
    // Puts a different pose in place first; otherwise a setter that did nothing would pass.
    SetPose(arm, std::vector<float>(7, 0.5f));
    // Some history, which the new pose must discard.
    Reg().get<CIntegrationArticulatedReducedPose>(e).prevSteps.emplace_back();
    Reg().get<CIntegrationArticulatedJointVels>(e).value[2].prevSteps.emplace_back();
    const entt::entity link4 = Reg().get<CGroupMembers>(e).actors[4];
    Reg().get<CIntegrationRigidVels>(link4).prevSteps.emplace_back();
    Error error;
    arm->SetArticulatedPoseFromLinks(links, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> back = Pose(arm);
    for (size_t i = 0; i < other.size(); ++i) {
        EXPECT_NEAR(back[i], other[i], 1e-5f) << i;
    }
    const auto& current = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
    const auto& previous = Reg().get<CArticulatedReducedPose<TimeStep::Previous>>(e).value;
    for (int i = 0; i < current.Rows(); ++i) {
        // Exact equality: after posing from links the previous pose is the same as the current
        // one, so no motion between the two steps is implied.
        EXPECT_EQ(previous(i), current(i)) << i;
    }
    EXPECT_TRUE(Reg().get<CIntegrationArticulatedReducedPose>(e).prevSteps.empty());
    EXPECT_TRUE(Reg().get<CIntegrationArticulatedJointVels>(e).value[2].prevSteps.empty());
    EXPECT_TRUE(Reg().get<CIntegrationRigidVels>(link4).prevSteps.empty());

    // Link frames that no pose reaches (a link pulled off its joint) give the closest pose, and the
    // links are put where that pose places them.
    std::vector<TransformRT> pulled = links;
    // Joint 6 only turns, so 0.2 m of separation cannot be expressed by its angle.
    pulled[6].translation[2] += 0.2f;
    // Scaling a quaternion by 2 keeps its direction but gives it length 2. The setter still has to
    // find the angle of -0.25 for this joint, so it may not rely on unit input.
    pulled[6].rotation = Quaternion{2.0f * pulled[6].rotation.x, 2.0f * pulled[6].rotation.y,
                                    2.0f * pulled[6].rotation.z, 2.0f * pulled[6].rotation.w};
    arm->SetArticulatedPoseFromLinks(pulled, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<TransformRT> placed = LinkTransforms(arm);
    // The expected place is that of the unpulled link: the 0.2 m is dropped and the link sits on
    // its joint again.
    ExpectNear(placed[6].translation, links[6].translation, 1e-5f);
    EXPECT_NEAR(Pose(arm)[6], other[6], 1e-5f);

    // Plain pose setting keeps the previous pose, and creation's pose comes back from its links.
    Actor* fresh = Create(FreeSphericalRevolute());
    ASSERT_NE(fresh, nullptr);
    // Three transforms are offered to an arm of seven links, which has to be refused by count.
    arm->SetArticulatedPoseFromLinks(LinkTransforms(fresh), error);
    EXPECT_EQ(error.GetMessage(), std::string("Incorrect number of link transforms"));
    // The error above now holds a failure, and a held failure turns later calls into no-ops. A new
    // one is needed for the next call to do its work.
    Error freshError;
    fresh->SetArticulatedPoseFromLinks(LinkTransforms(fresh), freshError);
    ASSERT_TRUE(freshError.IsOK()) << freshError.GetMessage();
    for (const float v : Pose(fresh)) {
        // Creation leaves the robot at zero in all ten values, so its own links have to give zeros
        // back, including through the free and spherical joints.
        EXPECT_NEAR(v, 0.0f, 1e-6f);
    }
}

// Runs four different writers against the same arm. A new call that changes the robot's state
// belongs in the table if it too has to drop the history.
TEST_F(ArticulatedPoseTest, EveryStateWriteDiscardsTheStepHistoryOfTheRobotAndItsLinks) {
    Actor* arm = Create(testing::SevenJointArm());
    ASSERT_NE(arm, nullptr);
    const entt::entity e = EntityOf(arm);
    // Read before the writers run, so posing from links brings back the creation pose and not the
    // 0.2 pose set just before.
    const std::vector<TransformRT> links = LinkTransforms(arm);
    const struct {
        const char* name;
        std::function<void(Error&)> write;
    } writers[] = {
        {"pose from joints", [&](Error& error) { arm->SetArticulatedPoseFromJoints(std::vector<float>(7, 0.2f), error); }},
        {"pose from links", [&](Error& error) { arm->SetArticulatedPoseFromLinks(links, error); }},
        {"root transform", [&](Error& error) { arm->SetRootTransform(TransformRT{}, error); }},
        {"joint velocities",
         [&](Error& error) { arm->SetArticulatedJointVelocities(std::vector<float>(7, 1.0f), error); }},
    };
    for (const auto& writer : writers) {
        SCOPED_TRACE(writer.name);
        // The history is planted again for each writer, because the one before has just cleared
        // it. Without this the later writers would pass without clearing anything.
        Reg().get<CIntegrationArticulatedReducedPose>(e).prevSteps.emplace_back();
        Reg().get<CIntegrationArticulatedJointVels>(e).value[6].prevSteps.emplace_back();
        // History is kept per link, so it is planted on each of them; clearing just the first or
        // last would be noticed below.
        for (const entt::entity link : Reg().get<CGroupMembers>(e).actors) {
            Reg().get<CIntegrationRigidVels>(link).prevSteps.emplace_back();
        }
        Error error;
        writer.write(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_TRUE(Reg().get<CIntegrationArticulatedReducedPose>(e).prevSteps.empty());
        EXPECT_TRUE(Reg().get<CIntegrationArticulatedJointVels>(e).value[6].prevSteps.empty());
        for (const entt::entity link : Reg().get<CGroupMembers>(e).actors) {
            EXPECT_TRUE(Reg().get<CIntegrationRigidVels>(link).prevSteps.empty());
        }
    }
}

// Compares two routes to the same frames: a function that works from a given pose vector alone,
// and the centre of mass transforms that the links hold after SetPose.
TEST_F(ArticulatedPoseTest, ComFramesOfAPoseAreTheLinksFramesThatPoseGives) {
    Actor* robot = Create(FreeSphericalRevolute());
    ASSERT_NE(robot, nullptr);
    const entt::entity e = EntityOf(robot);
    // Ten values: three of translation, three of base rotation, three of shoulder rotation and one
    // elbow angle. None is zero, so no joint drops out of the comparison.
    const std::vector<float> pose = {0.1f, 0.2f, 0.3f, 0.4f, -0.2f, 0.1f, 0.5f, 0.3f, -0.6f, 1.2f};
    SetPose(robot, pose);
    const auto& reduced = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
    std::vector<TransformRT> com(3);
    // The function takes the pose in the form the registry stores, so the span is as long as that
    // vector and is not sized by the number of degrees of freedom. The output has one frame per
    // link.
    articulated::compound::GetLinkTransformsComFromPose(
        Reg(), e, Span<const float>(reduced.Data(), size_t(reduced.Rows())), com);
    const std::vector<Actor*> links = Links(robot);
    for (size_t i = 0; i < links.size(); ++i) {
        Error error;
        const TransformRT expected = links[i]->GetCenterOfMassTransform(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ExpectNear(com[i].translation, expected.translation, 1e-6f);
        ExpectSameRotation(com[i].rotation, expected.rotation, 1e-6f);
    }
}

// ---- velocities

TEST_F(ArticulatedPoseTest, JointVelocitiesMoveTheLinksThroughTheirJacobianRows) {
    Actor* arm = Create(testing::SevenJointArm());
    ASSERT_NE(arm, nullptr);
    const std::vector<float> pose = {0.5f, -0.3f, 0.2f, 0.9f, -0.1f, 0.4f, 0.6f};
    const std::vector<float> rates = {0.3f, -1.0f, 0.5f, 2.0f, -0.4f, 0.8f, -1.5f};
    SetPose(arm, pose);
    Error error;
    // The rates are set before the nudging below. The link velocities checked later therefore also
    // have to survive the pose writes in between.
    arm->SetArticulatedJointVelocities(rates, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const std::vector<Actor*> links = Links(arm);
    // The Jacobian rows against finite differences of the links' centres of mass and rotations.
    const float eps = 1e-3f;
    std::vector<TransformRT> base;
    for (Actor* link : links) {
        base.push_back(link->GetCenterOfMassTransform(error));
    }
    // Indexed as nudged[k][l]: link l's centre of mass frame with degree of freedom k moved by
    // eps.
    std::vector<std::vector<TransformRT>> nudged;
    for (size_t k = 0; k < pose.size(); ++k) {
        std::vector<float> p = pose;
        p[k] += eps;
        SetPose(arm, p);
        nudged.emplace_back();
        for (Actor* link : links) {
            nudged.back().push_back(link->GetCenterOfMassTransform(error));
        }
    }
    // Returns to the base pose before the Jacobians are read, since they belong to the pose that
    // is set at the time.
    SetPose(arm, pose);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t l = 0; l < links.size(); ++l) {
        SCOPED_TRACE(l);
        const Span<const float> jacobian = links[l]->GetLinkJacobian(error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Six rows by seven columns, stored row by row: the entry of row r and degree of freedom k
        // is at r * 7 + k. Rows 0 to 2 are the linear velocity of the centre of mass, rows 3 to 5
        // the angular velocity.
        ASSERT_EQ(jacobian.size(), 6u * 7u);
        for (size_t k = 0; k < pose.size(); ++k) {
            const TransformRT& a = base[l];
            const TransformRT& b = nudged[k][l];
            // The turn from a to b with the difference on the left, hence in world axes, which is
            // how the angular rows are expressed.
            const Quaternion dq = b.rotation * a.rotation.Conjugate();
            // q and -q are the same rotation, and the product may come out as either. Choosing the
            // one with w positive gives the short turn. Its vector part is then about half the
            // angle: 0.001 rad about x gives x = 0.0005, and 2 * 0.0005 / 0.001 = 1.
            const float sign = dq.w < 0.0f ? -1.0f : 1.0f;
            const float difference[6] = {(b.translation[0] - a.translation[0]) / eps,
                                         (b.translation[1] - a.translation[1]) / eps,
                                         (b.translation[2] - a.translation[2]) / eps,
                                         2.0f * sign * dq.x / eps,
                                         2.0f * sign * dq.y / eps,
                                         2.0f * sign * dq.z / eps};
            for (size_t r = 0; r < 6; ++r) {
                EXPECT_NEAR(jacobian[r * 7 + k], difference[r], 2e-3f) << "row " << r << ", dof " << k;
            }
        }
        // The link's velocities are J q', and they are what the link's handle reports.
        float expected[6] = {};
        for (size_t r = 0; r < 6; ++r) {
            for (size_t k = 0; k < 7; ++k) {
                expected[r] += jacobian[r * 7 + k] * rates[k];
            }
        }
        ExpectNear(links[l]->GetLinearVelocity(error), {expected[0], expected[1], expected[2]}, 1e-5f);
        ExpectNear(links[l]->GetAngularVelocity(error), {expected[3], expected[4], expected[5]}, 1e-5f);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }
    // A new pose keeps the joint velocities and moves the links with them through the new Jacobian.
    SetPose(arm, std::vector<float>(7, 0.0f));
    std::vector<float> kept(7);
    arm->GetArticulatedJointVelocities(kept, error);
    // Has to be asked for after the new pose is set, as the check is against the Jacobian at zero.
    const Span<const float> tipRows = links[6]->GetLinkJacobian(error);
    float vz = 0.0f;
    for (size_t k = 0; k < 7; ++k) {
        // Exact equality, because a pose write is not meant to recompute the joint rates.
        EXPECT_EQ(kept[k], rates[k]) << k;
        // Row 2 is the z component of the linear velocity.
        vz += tipRows[2 * 7 + k] * rates[k];
    }
    EXPECT_NEAR(links[6]->GetLinearVelocity(error)[2], vz, 1e-5f);
}

TEST_F(ArticulatedPoseTest, JointVelocitiesReadBackForEveryJointKind) {
    Actor* robot = Create(EveryJointKind());
    ASSERT_NE(robot, nullptr);
    ASSERT_EQ(robot->GetNumDofs(), 6 + 1 + 1 + 3);
    const entt::entity e = EntityOf(robot);
    // By place: 0 to 5 drive the free base, 1.5 the prismatic joint, -2.5 the revolute joint and
    // the last three the spherical joint. The values differ, so a slip in the offsets would show.
    const std::vector<float> rates = {0.1f, -0.2f, 0.3f, 0.4f, -0.5f, 0.6f, 1.5f, -2.5f, 0.7f, 0.8f, -0.9f};
    // A reference into the registry, so the checks at the end see what the setter wrote.
    auto& records = Reg().get<CArticulatedJointVels<TimeStep::Current>>(e).value;
    // A prismatic joint's angular part is not its own: setting its rate leaves it.
    records[1].value.omega = Simd<float, 4>{9.0f, 9.0f, 9.0f, 0.0f};
    // Cleared by hand so that a flag raised on this joint would reveal a write to its angular
    // part.
    records[1].value.isVSymDirty = false;
    Error error;
    robot->SetArticulatedJointVelocities(rates, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Filled with a value that is none of the rates, so a place the getter skips is noticed.
    std::vector<float> back(rates.size(), -100.0f);
    robot->GetArticulatedJointVelocities(back, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < rates.size(); ++i) {
        EXPECT_NEAR(back[i], rates[i], 1e-6f) << i;
    }
    // The planted 9 is still there and the flag below is still down: the setter touched the linear
    // part alone.
    EXPECT_EQ(records[1].value.omega[0], 9.0f);
    EXPECT_FALSE(records[1].value.isVSymDirty);
    EXPECT_TRUE(records[2].value.isVSymDirty);
    const float s = 1.0f / std::sqrt(2.0f);
    // A rate is stored as a vector along the axis. For the revolute joint, -2.5 about (0, s, s)
    // gives -1.768 in y; for the prismatic joint, 1.5 along (s, s, 0) gives 1.061 in x.
    EXPECT_NEAR(records[2].value.omega[1], -2.5f * s, 1e-6f);
    EXPECT_NEAR(records[1].value.vcom[0], 1.5f * s, 1e-6f);
}

// ---- pose arithmetic

TEST_F(ArticulatedPoseTest, PoseArithmeticRoundTripsAndWritesOnlyItsOutputs) {
    Actor* robot = Create(FreeSphericalRevolute());
    ASSERT_NE(robot, nullptr);
    ASSERT_EQ(robot->GetNumDofs(), 10);
    // The robot's own pose differs from the arguments used below. A function that took the stored
    // pose instead of its argument would give other numbers.
    SetPose(robot, {0.5f, 0.0f, 0.2f, 0.1f, 0.2f, 0.3f, -0.4f, 0.5f, 0.6f, 0.3f});
    const std::string before = State(robot);
    const std::vector<float> pose = {0.1f, -0.2f, 0.3f, 0.7f, -0.4f, 0.2f, 0.3f, 1.1f, -0.5f, 0.9f};
    const std::vector<float> delta = {0.05f, 0.1f, -0.2f, -0.3f, 0.2f, 0.6f, 0.4f, -0.8f, 0.25f, -0.4f};
    Error error;
    std::vector<float> moved(10);
    robot->AddDeltaToArticulatedPose(pose, delta, moved, error);
    std::vector<float> back(10);
    // The delta that leads from the first pose to the second, and so the inverse of the addition
    // above. It is compared to 1e-5 because the rotations pass through trigonometry.
    robot->ComputeArticulatedPoseDelta(pose, moved, back, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(back[i], delta[i], 1e-5f) << i;
    }
    // Translations and the elbow angle add; rotations compose on the world side, so the rotation
    // vectors do not add.
    for (const size_t i : {size_t(0), size_t(1), size_t(2), size_t(9)}) {
        EXPECT_NEAR(moved[i], pose[i] + delta[i], 1e-6f) << i;
    }
    // Shows that place 3 is not just a sum. If it were, the base rotation would have been added as
    // three plain numbers.
    EXPECT_GT(std::abs(moved[3] - (pose[3] + delta[3])), 1e-3f);

    // Distances are per joint, not per degree of freedom: three entries for ten values. Filling
    // with -1 reveals an entry left unwritten, as a distance is not negative.
    std::vector<float> linear(3, -1.0f);
    std::vector<float> angular(3, -1.0f);
    robot->ComputeArticulatedPoseDistance(pose, moved, linear, angular, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const float translation = std::sqrt(0.05f * 0.05f + 0.1f * 0.1f + 0.2f * 0.2f);
    // The length of the base's rotation part of the delta: 0.09 + 0.04 + 0.36 = 0.49, so 0.7 rad.
    // The rotation distance is the angle of the turn between the two poses, which is that length.
    const float rootTurn = std::sqrt(0.3f * 0.3f + 0.2f * 0.2f + 0.6f * 0.6f);
    const float shoulderTurn = std::sqrt(0.4f * 0.4f + 0.8f * 0.8f + 0.25f * 0.25f);
    EXPECT_NEAR(linear[0], translation, 1e-5f);
    EXPECT_NEAR(angular[0], rootTurn, 1e-5f);
    // A joint that does not translate reports exactly 0 and does not leave its entry as it was.
    EXPECT_EQ(linear[1], 0.0f);
    EXPECT_NEAR(angular[1], shoulderTurn, 1e-5f);
    EXPECT_EQ(linear[2], 0.0f);
    // The elbow's change is -0.4, and the distance is its size without the sign.
    EXPECT_NEAR(angular[2], 0.4f, 1e-5f);
    // In place: the output may be the pose.
    std::vector<float> inPlace = pose;
    robot->AddDeltaToArticulatedPose(inPlace, delta, inPlace, error);
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(inPlace[i], moved[i], 1e-6f) << i;
    }
    // The arithmetic uses the robot for its joint layout only, so its own state has to be the same
    // after the calls.
    EXPECT_EQ(State(robot), before);

    // A cycle joint is a joint of the distances too, at distance 0.
    ArticulatedActorParams closedParams = Chain({Joint(ArticulatedJointType::Revolute),
                                                 Joint(ArticulatedJointType::Revolute, {0, 0, 1}, {0.3f, 0, 0}),
                                                 Joint(ArticulatedJointType::Revolute, {0, 0, 1}, {0.3f, 0, 0})});
    // Joins link 0 to link 2 and closes the chain into a loop. It adds a joint but no value to the
    // pose, which still has three.
    ArticulatedCycleJointParams cycle;
    cycle.parentLink = 0;
    cycle.childLink = 2;
    closedParams.cycles.push_back(cycle);
    Actor* closed = Create(closedParams);
    ASSERT_NE(closed, nullptr);
    // Four entries: three for the joints of the chain and one for the cycle joint, which comes
    // last.
    std::vector<float> closedLinear(4, -1.0f);
    std::vector<float> closedAngular(4, -1.0f);
    closed->ComputeArticulatedPoseDistance(std::vector<float>{0.0f, 0.0f, 0.0f}, std::vector<float>{0.1f, -0.2f, 0.3f},
                                           closedLinear, closedAngular, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(closedAngular, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.0f}));
    EXPECT_EQ(closedLinear, std::vector<float>(4, 0.0f));

    // Without 3D rotations the forms coincide: plain addition and subtraction.
    Actor* arm = Create(testing::SevenJointArm());
    ASSERT_NE(arm, nullptr);
    // Sums such as 3.0 + 0.5 and -3.0 - 0.5 lie beyond half a turn, and the results are expected
    // unwrapped.
    const std::vector<float> a = {0.1f, 0.2f, 3.0f, -3.0f, 0.5f, 0.6f, 0.7f};
    const std::vector<float> d = {1.0f, -2.0f, 0.5f, -0.5f, 4.0f, 0.0f, -0.1f};
    std::vector<float> sum(7);
    std::vector<float> difference(7);
    arm->AddDeltaToArticulatedPose(a, d, sum, error);
    arm->ComputeArticulatedPoseDelta(a, sum, difference, error);
    std::vector<float> armLinear(7, -1.0f);
    std::vector<float> armAngular(7, -1.0f);
    arm->ComputeArticulatedPoseDistance(a, sum, armLinear, armAngular, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(sum[i], a[i] + d[i]) << i;
        // Compared with sum - a and not with d, because the addition has already rounded; against
        // d an exact comparison could fail.
        EXPECT_EQ(difference[i], sum[i] - a[i]) << i;
        EXPECT_EQ(armLinear[i], 0.0f) << i;
        // The change of 4.0 rad has to be reported as 4.0, not as the shorter way round of about
        // 2.28.
        EXPECT_NEAR(armAngular[i], std::abs(d[i]), 1e-6f) << i;
    }
}

// ---- structure

TEST_F(ArticulatedPoseTest, StructureQueriesAnswerOnTheArmAndItsLinks) {
    ArticulatedActorParams params = testing::SevenJointArm();
    // Joint 2 is the single joint given limits. It has one degree of freedom, and its bounds are
    // taken from the third component: -1 and 1 come back below while the zeros in the first two do
    // not.
    params.joints[2].minLimit = NdArray<float, 3>{0.0f, 0.0f, -1.0f};
    params.joints[2].maxLimit = NdArray<float, 3>{0.0f, 0.0f, 1.0f};
    Actor* arm = Create(params);
    ASSERT_NE(arm, nullptr);
    Error error;
    const Span<const ActorHandle> links = arm->GetNestedLinkActors(error);
    ASSERT_EQ(links.size(), 7u);
    EXPECT_FALSE(arm->IsNestedLinkActor());
    EXPECT_FALSE(arm->IsNestedSoftActor());
    EXPECT_TRUE(arm->GetNestedSoftActors(error).empty());
    for (size_t i = 0; i < links.size(); ++i) {
        Actor* link = _scene->GetActor(links[i]);
        ASSERT_NE(link, nullptr);
        EXPECT_TRUE(link->IsNestedLinkActor());
        EXPECT_EQ(link->GetArticulatedActor(error).value, arm->GetHandle().value);
        // The handles given out and the entities stored in the group follow the same order. Other
        // tests here depend on it when they pair links by index.
        EXPECT_EQ(Reg().get<CGroupMembers>(EntityOf(arm)).actors[i], EntityOf(link));
    }
    const ArticulatedShapeInfo info = arm->GetArticulatedShapeInfo(error);
    ASSERT_EQ(info.linkParents.size(), 7u);
    // -1 again marks the link without a parent, and link 6 hangs off link 5 as in a plain chain.
    EXPECT_EQ(info.linkParents[0], -1);
    EXPECT_EQ(info.linkParents[6], 5);
    EXPECT_EQ(info.jointTypes[3], ArticulatedJointType::Revolute);
    // Joints without limits add no constraint, so the single limited joint gives a count of 1.
    ASSERT_EQ(arm->GetJointLimitConstraints(error).size(), 1u);
    // Filled with 5 so that the infinite bounds of the unlimited joints must have been written by
    // the call.
    std::vector<JointLimit> limits(7, JointLimit{5.0f, 5.0f});
    arm->GetJointLimits(limits, error);
    for (size_t i = 0; i < limits.size(); ++i) {
        EXPECT_EQ(limits[i].lower, i == 2 ? -1.0f : -kInf) << i;
        EXPECT_EQ(limits[i].upper, i == 2 ? 1.0f : kInf) << i;
    }
    // The robot's mass is the sum over its seven links.
    EXPECT_FLOAT_EQ(arm->GetMass(error), 7.0f);
    SetPose(arm, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f, 0.7f});
    std::vector<float> some(2);
    // The values come back in the order the indices were given: index 5 first, with 0.6, then
    // index 0, with 0.1.
    arm->GetDofValues(std::vector<int>{5, 0}, some, error);
    EXPECT_FLOAT_EQ(some[0], 0.6f);
    EXPECT_FLOAT_EQ(some[1], 0.1f);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    // Joint parameters: read, replaced as a whole, read again.
    ASSERT_EQ(arm->GetArticulatedJointFrictionParams(error).size(), 7u);
    // The list covers the seven joints at once, and the setter refuses another length. Changing
    // one joint means passing the others along with it.
    std::vector<ArticulatedJointFrictionParams> friction(7);
    friction[4].coulomb = 0.5f;
    friction[4].viscous = 0.25f;
    arm->SetArticulatedJointFrictionParams(friction, error);
    EXPECT_EQ(arm->GetArticulatedJointFrictionParams(error)[4].coulomb, 0.5f);
    EXPECT_EQ(arm->GetArticulatedJointFrictionParams(error)[4].viscous, 0.25f);
    const std::vector<float> inertia = {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f};
    arm->SetArticulatedJointInertiaParams(inertia, error);
    const Span<const float> stored = arm->GetArticulatedJointInertiaParams(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(std::vector<float>(stored.begin(), stored.end()), inertia);

    // A rigid actor is no robot and no link.
    Actor* box = CreateBox();
    ASSERT_NE(box, nullptr);
    EXPECT_FALSE(box->IsNestedLinkActor());
    EXPECT_FALSE(box->IsNestedSoftActor());
    EXPECT_GT(box->GetMass(error), 0.0f);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(ArticulatedPoseTest, DofValuesAreThePoseWithRotationVectors) {
    Actor* robot = Create(FreeSphericalRevolute());
    ASSERT_NE(robot, nullptr);
    // The base's rotation vector (0, 0, 1.5) is a turn of 1.5 rad about z. As a quaternion that is
    // (0, 0, sin 0.75, cos 0.75), which is checked against link 0 below.
    const std::vector<float> pose = {0.1f, 0.2f, 0.3f, 0.0f, 0.0f, 1.5f, 0.3f, -0.6f, 0.2f, 1.2f};
    SetPose(robot, pose);
    Error error;
    std::vector<float> all(10);
    // An empty index list asks for all the values in pose order, and the output then has the
    // pose's full size.
    robot->GetDofValues({}, all, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (size_t i = 0; i < 10; ++i) {
        EXPECT_NEAR(all[i], pose[i], 1e-6f) << i;
    }
    // The free joint's rotation is its link's: a half turn about z and a bit.
    ExpectSameRotation(LinkTransforms(robot)[0].rotation, Quaternion{0.0f, 0.0f, std::sin(0.75f), std::cos(0.75f)},
                       1e-6f);
    std::vector<float> picked(3);
    // The indices are out of order and cross joints: 9 is the elbow, 5 the base's turn about z and
    // 6 the first part of the shoulder's rotation vector.
    robot->GetDofValues(std::vector<int>{9, 5, 6}, picked, error);
    EXPECT_NEAR(picked[0], 1.2f, 1e-6f);
    EXPECT_NEAR(picked[1], 1.5f, 1e-6f);
    EXPECT_NEAR(picked[2], 0.3f, 1e-6f);
    // Nine places for ten values, which the getter refuses. This stands last because the error
    // holds a failure afterwards.
    std::vector<float> wrong(9);
    robot->GetArticulatedPose(wrong, error);
    EXPECT_EQ(error.GetMessage(), std::string("Invalid sizes"));
}

// ---- convergence weights

class ArticulatedWeightsTest : public ArticulatedPoseTest {
protected:
    // Computes the weights outside a simulation step, for the state the robot has at the moment,
    // and returns a copy with one value per degree of freedom.
    std::vector<float> Weights(Actor* actor) {
        const entt::entity e = EntityOf(actor);
        CActorSnle& snle = Reg().get<CActorSnle>(e);
        // The robot's block is not in the island solve yet; the weights are computed as if it were.
        snle.useInSolver = true;
        CActorConvergenceWeights weights;
        UpdateActorConvergenceWeights(Reg(), e, snle, weights);
        // Puts the flag back to false, so the robot's block does not stay marked for the solver.
        snle.useInSolver = false;
        EXPECT_TRUE(weights.isValid);
        return std::vector<float>(weights.values.Data(), weights.values.Data() + weights.values.Rows());
    }
};

TEST_F(ArticulatedWeightsTest, OneJointMovingOneLinkWeighsItsMomentAboutTheAxis) {
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Revolute)});
    params.links[0].mass = 2.0f;
    Actor* single = Create(params);
    ASSERT_NE(single, nullptr);
    // About z through the joint: Izz + m c^2.
    const double g = 9.81;
    // Izz of 0.03 plus the shift of 2 kg by 0.1 m gives 0.05.
    const double moment = 0.03 + 2.0 * 0.1 * 0.1;
    const std::vector<float> weights = Weights(single);
    ASSERT_EQ(weights.size(), 1u);
    // The load on the joint is g sqrt(m I), here 9.81 * sqrt(2 * 0.05) = 3.10, and the weight is
    // one over its square, about 0.104. The tolerance is one part in a million of that.
    EXPECT_NEAR(weights[0], 1.0 / (g * g * 2.0 * moment), 1e-6 / (g * g * 2.0 * moment));
    // Turned about its own axis the link weighs the same.
    SetPose(single, {1.0f});
    EXPECT_NEAR(Weights(single)[0], weights[0], 1e-4f * weights[0]);
}

// One free link with no joint above it, so the weights can be worked out by hand for translation
// and rotation separately.
TEST_F(ArticulatedWeightsTest, AFreeBodyWeighsEachDofByItsOwnLoad) {
    // Weak gravity counts as unit gravity.
    _scene->SetGravity({0.0f, 0.0f, -0.5f});
    ArticulatedActorParams params = Chain({Joint(ArticulatedJointType::Free)});
    // With the centre of mass on the joint's origin a rotation does not move it. The rotation
    // loads are then those of the inertia alone, with no mass times distance squared.
    params.links[0].centerOfMass = Vec3{0.0f, 0.0f, 0.0f};
    params.links[0].mass = 3.0f;
    Actor* body = Create(params);
    ASSERT_NE(body, nullptr);
    const std::vector<float> weights = Weights(body);
    ASSERT_EQ(weights.size(), 6u);
    // Each translation's load is g m, a rotation's g sqrt(m I_aa): the weights of a free rigid body.
    const double m = 3.0;
    const double inertia[3] = {0.01, 0.02, 0.03};
    for (int k = 0; k < 3; ++k) {
        // With gravity taken as 1 this is 1 / 9, about 0.111. Using the scene's 0.5 would give
        // four times as much.
        EXPECT_NEAR(weights[size_t(k)], 1.0 / (m * m), 1e-5) << k;
        // For the three axes this is 1 / 0.03, 1 / 0.06 and 1 / 0.09, or about 33.3, 16.7 and
        // 11.1. The unequal inertias show whether axes have been swapped.
        const double expected = 1.0 / (m * inertia[k]);
        EXPECT_NEAR(weights[size_t(3 + k)], expected, 1e-5 * expected) << k;
    }
}

// A branched robot of every joint kind, turned away from its rest pose: each joint's weights are
// those of its dofs' mass block summed link by link over its subtree through the Jacobian.
TEST_F(ArticulatedWeightsTest, EveryJointWeighsTheMassBlockOfTheSubtreeItMoves) {
    _scene->SetGravity({0.0f, 0.0f, -9.81f});
    ArticulatedActorParams params = EveryJointKind();
    // A branch off the prismatic link, and masses that differ from link to link.
    params.joints.push_back(Joint(ArticulatedJointType::Revolute, {1.0f, 0.0f, 0.0f}, {0.0f, 0.15f, 0.05f}));
    ArticulatedLinkParams branch = params.links.back();
    // The new link hangs off link 1 beside link 2, so link 1 has two branches below it. A subtree
    // is then no longer simply the links that follow in order.
    branch.parentLink = 1;
    params.links.push_back(branch);
    for (size_t l = 0; l < params.links.size(); ++l) {
        // The masses are 0.5, 1.25, 2, 2.75 and 3.5, together 10. Below link 2 lie 2 + 2.75 =
        // 4.75, so wrongly counting the branch as part of it would show.
        params.links[l].mass = 0.5f + 0.75f * float(l);
    }
    Actor* robot = Create(params);
    ASSERT_NE(robot, nullptr);
    // Twelve values: the eleven of the chain and one for the branch. The pose is set before the
    // weights, which depend on it through the Jacobian and the link rotations.
    SetPose(robot, {0.1f, -0.2f, 0.3f, 0.4f, -0.3f, 0.9f, 0.05f, 0.7f, 0.3f, -0.6f, 0.2f, -0.4f});
    const std::vector<float> weights = Weights(robot);

    const entt::entity e = EntityOf(robot);
    const articulated::JacobianMatrix& J = Reg().get<CArticulatedJacobian>(e).value;
    const auto& centres = Reg().get<CArticulatedLinkTransforms<TimeStep::Current>>(e).value;
    const auto& parents = Reg().get<CArticulatedParents>(e).value;
    const std::vector<entt::entity>& links = Reg().get<CGroupMembers>(e).actors;
    const ArticulatedBodyShape::Tables& tables = Reg().get<CArticulatedBodyShape>(e).shape->GetTables();
    ASSERT_EQ(weights.size(), size_t(J.Cols()));
    // Climbs from l through its parents until it reaches top or passes it. This works because a
    // parent's index is lower than its child's. Link 3 under top 1 goes 3, 2, 1 and is inside;
    // link 4 under top 2 goes 4, 1 and is outside. The root's parent of -1 ends the climb too.
    const auto inSubtree = [&](int l, int top) {
        for (; l > top; l = parents[size_t(l)]) {
        }
        return l == top;
    };
    // The matrix is stored by rows, six for each link and one column per degree of freedom. The
    // values are widened to double so that the sums below lose less than the code they check.
    const auto jac = [&](int row, int col) { return double(J.Data()[int64_t(row) * J.Cols() + col]); };
    std::vector<double> loads(weights.size(), 0.0);
    for (size_t j = 0; j < links.size(); ++j) {
        const int top = tables.jointChildLinks[j];
        double subtreeMass = 0.0;
        // Starting at top is enough, since descendants have higher indices.
        for (int l = top; l < int(links.size()); ++l) {
            subtreeMass += inSubtree(l, top) ? Reg().get<CRigidBodyInertia>(links[size_t(l)]).mass : 0.0f;
        }
        const ArticulatedDofInfo& dofs = tables.jointDofInfos[j];
        // Translations and rotations are weighed as separate blocks. For the free joint this
        // leaves out the terms that couple the two.
        for (int kind = 0; kind < 2; ++kind) {
            // Within a joint the linear values come before the angular ones. The free base has its
            // linear block at 0 and its angular block at 3; a joint without linear values has its
            // angular block at its own offset.
            const int first = dofs.offset + (kind == 0 ? 0 : dofs.linearSize);
            const int size = kind == 0 ? dofs.linearSize : dofs.angularSize;
            if (size == 0) {
                continue;
            }
            // Kept with a stride of 3 whatever the size, so a joint of one degree of freedom uses
            // entry 0 alone.
            std::array<double, 9> block{};
            for (int l = top; l < int(links.size()); ++l) {
                if (!inSubtree(l, top)) {
                    continue;
                }
                const CRigidBodyInertia& inertia = Reg().get<CRigidBodyInertia>(links[size_t(l)]);
                // Inertia is given in the link's centre of mass frame and the Jacobian in world
                // axes, so it has to be rotated before the two are combined.
                const vec3::Mat3 R = vec3::RotationMatrix(centres[size_t(l)].rotation);
                for (int a = 0; a < size; ++a) {
                    for (int b = 0; b < size; ++b) {
                        double sum = 0.0;
                        for (int k = 0; k < 3; ++k) {
                            // The part of the kinetic energy from moving the centre of mass: mass
                            // times the product of the two linear columns.
                            sum += inertia.mass * jac(6 * l + k, first + a) * jac(6 * l + k, first + b);
                        }
                        // (R I R^T)_pq with I held by columns.
                        for (int p = 0; p < 3; ++p) {
                            for (int q = 0; q < 3; ++q) {
                                double world = 0.0;
                                for (int u = 0; u < 3; ++u) {
                                    for (int v = 0; v < 3; ++v) {
                                        world += double(R(p, u)) * inertia.inertia[v][u] * double(R(q, v));
                                    }
                                }
                                // The part from turning: the two angular columns on either side of
                                // the inertia in world axes.
                                sum += jac(6 * l + 3 + p, first + a) * world * jac(6 * l + 3 + q, first + b);
                            }
                        }
                        block[size_t(3 * a + b)] += sum;
                    }
                }
            }
            // The diagonal of the block's principal square root.
            double root[3] = {std::sqrt(block[0]), 0.0, 0.0};
            if (size == 3) {
                Simd<float, 4> vectors[3];
                // Takes the symmetric block as its diagonal, entries 0, 4 and 8, and its upper
                // triangle in the order xy, xz, yz, entries 1, 2 and 5.
                const Simd<float, 4> lambda = ComputeSymmetricEigen3x3(
                    Simd<float, 4>{float(block[0]), float(block[4]), float(block[8]), 0.0f},
                    Simd<float, 4>{float(block[1]), float(block[2]), float(block[5]), 0.0f}, vectors);
                for (int a = 0; a < 3; ++a) {
                    root[a] = 0.0;
                    for (int k = 0; k < 3; ++k) {
                        // The square root of a symmetric matrix has the same eigenvectors and the
                        // roots of the eigenvalues. In two dimensions, rows (5, 4) and (4, 5) have
                        // eigenvalues 9 and 1, so each diagonal entry of the root is (3 + 1) / 2 =
                        // 2, not sqrt(5). Rounding can leave a tiny negative eigenvalue, and the
                        // clamp keeps that from becoming NaN.
                        root[a] += std::sqrt(std::max(double(lambda[k]), 0.0)) * vectors[k][a] * vectors[k][a];
                    }
                }
            }
            // The root above is worked out for blocks of one or three; a joint kind with two
            // linear or two angular values would need its own case.
            ASSERT_TRUE(size == 1 || size == 3);
            for (int a = 0; a < size; ++a) {
                // Gravity times the root of the moved mass turns the root of the block into a
                // load. With one link of 2 kg and a moment of 0.05 this is the same 3.10 as in the
                // single joint test.
                loads[size_t(first + a)] = 9.81 * std::sqrt(subtreeMass) * root[a];
            }
        }
    }
    // Runs after the loads of all joints are filled in, and covers the linear and angular values
    // of a joint in one pass.
    for (size_t j = 0; j < links.size(); ++j) {
        const ArticulatedDofInfo& dofs = tables.jointDofInfos[j];
        for (int k = 0; k < dofs.linearSize + dofs.angularSize; ++k) {
            const size_t d = size_t(dofs.offset + k);
            const double expected = 1.0 / (loads[d] * loads[d]);
            // The tolerance is relative, because the weights of light and heavy joints can differ
            // by orders of magnitude.
            EXPECT_NEAR(weights[d], expected, 1e-4 * expected) << "joint " << j << ", dof " << d;
        }
    }
}

} // namespace
} // namespace tarvo
