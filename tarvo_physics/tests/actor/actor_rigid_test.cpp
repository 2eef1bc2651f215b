/*
 * Checks rigid actors through their Actor handles: placement, velocity, mass properties, DoF
 * values, bounding boxes, convergence weights and distances from points to colliders. The tests
 * build actors in a scene fixture, call the handle, then read registry components directly to see
 * what the call stored or flagged. Some write components by hand first, either to reach a special
 * state or to prove that a later change came from the call under test. Refusal tables pair a bad
 * input with its exact message, and several also check that stored values or output buffers kept
 * their content. The distance fixture places shapes by a skew transform, so expected distances are
 * worked out in the actor's frame and compared with answers for world points.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"
#include "testing/rigid_fixtures.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_core/utils/rotation_utils.h"

#include "system/tarvo_actor_convergence.h"
#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "rigid/tarvo_rigid.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {
namespace {

using testing::BoxMesh;
using testing::MeshShape;
using Vec3 = NdArray<float, 3>;
using Moments = NdArray<float, 6>;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kHalfPi = std::numbers::pi_v<float> / 2.0f;

// A quarter turn about z.
const Quaternion kQuarterZ{0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)};

// A tolerance of 0 asks for exact equality, which several tests use where a value must come back
// unrounded. A NaN component fails at whatever tolerance is given.
void ExpectNear(const Vec3& actual, const Vec3& expected, float tolerance = 1e-5f) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], tolerance) << "component " << i;
    }
}

// Compares component by component, so q and -q count as different although they turn a body the
// same way. The tests therefore also fix the sign of the returned quaternion.
void ExpectNearRotation(const Quaternion& actual, const Quaternion& expected) {
    EXPECT_NEAR(actual.x, expected.x, 1e-6f);
    EXPECT_NEAR(actual.y, expected.y, 1e-6f);
    EXPECT_NEAR(actual.z, expected.z, 1e-6f);
    EXPECT_NEAR(actual.w, expected.w, 1e-6f);
}

// Rigid actors made through the scene's rigid creation, handled through their Actor objects.
class RigidActorHandleTest : public testing::RigidSceneTest {
protected:
    // The box [0, 1]^3 (centre of mass (0.5, 0.5, 0.5)) at density 1000, or a static one.
    Actor* Cube(bool isStatic = false, const std::string& name = "cube") {
        RigidActorParams params;
        params.name = name;
        params.isStatic = isStatic;
        return Make(params, MeshShape(BoxMesh({1.0f, 1.0f, 1.0f})));
    }

    // Passing nullptr for the shape makes a body without volume, which the weight and density
    // tests rely on. EXPECT is used instead of ASSERT because gtest's ASSERT macros need a
    // function returning void, so a failed creation is reported here and still returns null to the
    // test.
    Actor* Make(const RigidActorParams& params, const std::shared_ptr<const Shape>& shape) {
        Error error;
        Actor* actor = _scene->CreateRigidActorImpl(params, false, shape != nullptr, shape, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    static entt::entity EntityOf(Actor* actor) {
        return static_cast<entt::entity>(actor->GetHandle().GetEntityValue());
    }

    // Hands out the live component, so tests can set isValid by hand and later see what a call did
    // to it.
    CActorConvergenceWeights& Weights(Actor* actor) { return Reg().get<CActorConvergenceWeights>(EntityOf(actor)); }

    // The weights as the island assembly would compute them.
    std::vector<float> UpdateWeights(Actor* actor) {
        const entt::entity e = EntityOf(actor);
        CActorConvergenceWeights& weights = Reg().get<CActorConvergenceWeights>(e);
        UpdateActorConvergenceWeights(Reg(), e, Reg().get<CActorSnle>(e), weights);
        // Copied out, because a later update rewrites the component in place and tests compare old
        // with new. When nothing was computed the matrix has no rows and the result is an empty
        // vector.
        return std::vector<float>(weights.values.Data(), weights.values.Data() + weights.values.Rows());
    }

};

TEST_F(RigidActorHandleTest, PlacementsRoundTripAndCarryTheCentreOfMassState) {
    Actor* cube = Cube();
    const entt::entity e = EntityOf(cube);
    EXPECT_TRUE(cube->HasRootTransform());
    // The flag is lowered by hand before each placement call, so finding it raised afterwards
    // proves that the call itself asked for the relaxation.
    auto& bounds = Reg().get<CConservativeStepBounds>(e);
    bounds.needsNextStepRelaxation = false;

    Error error;
    cube->SetRootTransform({kQuarterZ, {1.0f, 2.0f, 3.0f}}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ExpectNearRotation(cube->GetRootTransform().rotation, kQuarterZ);
    ExpectNear(cube->GetRootTransform().translation, {1.0f, 2.0f, 3.0f});
    // The centre (0.5, 0.5, 0.5) turned a quarter about z is (-0.5, 0.5, 0.5).
    const TransformRT com = cube->GetCenterOfMassTransform(error);
    // Root translation plus turned centre: (1, 2, 3) + (-0.5, 0.5, 0.5) = (0.5, 2.5, 3.5). The
    // current rigid state must hold the same point, since it stores the centre of mass and not the
    // root.
    ExpectNear(com.translation, {0.5f, 2.5f, 3.5f});
    ExpectNear(Reg().get<CRigidState<TimeStep::Current>>(e).value.translation, com.translation);
    EXPECT_TRUE(bounds.needsNextStepRelaxation);

    // Through the centre of mass, with a rotation of length 2 that is scaled to unit length.
    bounds.needsNextStepRelaxation = false;
    cube->SetCenterOfMassTransform({Quaternion{0.0f, 0.0f, 0.0f, 2.0f}, {0.0f, 0.0f, 1.0f}}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ExpectNearRotation(cube->GetRootTransform().rotation, Quaternion{});
    // The root is worked back from the centre: (0, 0, 1) - (0.5, 0.5, 0.5) = (-0.5, -0.5, 0.5),
    // with no turn to apply to the offset.
    ExpectNear(cube->GetRootTransform().translation, {-0.5f, -0.5f, 0.5f});
    ExpectNear(cube->GetCenterOfMassTransform(error).translation, {0.0f, 0.0f, 1.0f});
    EXPECT_TRUE(bounds.needsNextStepRelaxation);

    // A centre of mass moved to (0, 0, 1) of a body at (1, 2, 3).
    cube->SetRootTransform({Quaternion{}, {1.0f, 2.0f, 3.0f}}, error);
    // Changing the centre leaves the root where it is and moves the world centre instead: (1, 2,
    // 3) + (0, 0, 1) = (1, 2, 4). GetCenterOfMass answers in the actor's own frame, so it gives
    // back (0, 0, 1).
    cube->SetInertiaProperties(1.0f, {0.0f, 0.0f, 1.0f}, {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f}, error);
    ExpectNear(cube->GetCenterOfMassTransform(error).translation, {1.0f, 2.0f, 4.0f});
    ExpectNear(cube->GetCenterOfMass(error), {0.0f, 0.0f, 1.0f});
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    // A static actor's previous placement stays, so the step sees it move.
    Actor* ground = Cube(true);
    auto& root = Reg().get<CRootTransform>(EntityOf(ground));
    const TransformRT before = root.worldFromLocalPrev;
    ground->SetRootTransform({Quaternion{}, {0.0f, -1.0f, 0.0f}}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(root.worldFromLocal.translation[1], -1.0f);
    EXPECT_EQ(root.worldFromLocalPrev, before);
}

// Runs each bad placement through the root or the centre-of-mass setter and expects the exact
// message with an unchanged root transform.
TEST_F(RigidActorHandleTest, PlacementRefusalsChangeNothing) {
    Actor* cube = Cube();
    Actor* ground = Cube(true);
    Actor* link = Cube(false, "link");
    // The tag alone makes this ordinary cube count as an articulated link, so no articulation has
    // to be built to reach that refusal.
    Reg().emplace<TagArticulatedLinkActor>(EntityOf(link));
    const TransformRT nanRotation{Quaternion{kNaN, 0.0f, 0.0f, 1.0f}, {}};
    const TransformRT infTranslation{Quaternion{}, {0.0f, kInf, 0.0f}};
    // A rotation of length 0 is finite but cannot be scaled to unit length, so it needs a refusal
    // of its own.
    const TransformRT zeroRotation{Quaternion{0.0f, 0.0f, 0.0f, 0.0f}, {}};
    // The next float above the limit, so the smallest possible overstep is already refused. The
    // test ends by accepting the limit itself, which pins the comparison down from both sides.
    const TransformRT farOut{Quaternion{}, {0.0f, 0.0f, std::nextafter(kPlacementLimit, kInf)}};
    const TransformRT teleported{Quaternion{}, {-1e30f, 0.0f, 0.0f}};
    constexpr const char* kLink = "You cannot set the transform of a link actor directly. Please use the "
                                  "articulated actor's transform and pose instead.";
    // The rows also fix the order of the checks: a link given a NaN rotation is told that it is a
    // link, so the kind of actor is looked at before the numbers.
    const struct {
        Actor* actor;
        bool throughCentre;
        TransformRT transform;
        const char* message;
    } cases[] = {
        {cube, false, nanRotation, "Root transform must be finite."},
        {cube, false, infTranslation, "Root transform must be finite."},
        {cube, true, nanRotation, "Center of mass transform must be finite."},
        {cube, true, infTranslation, "Center of mass transform must be finite."},
        {cube, false, zeroRotation, "The rotation of a transform must not be zero."},
        {cube, false, farOut, kPlacementBeyondLimit},
        {cube, true, teleported, kPlacementBeyondLimit},
        {ground, false, teleported, kPlacementBeyondLimit},
        {ground, true, TransformRT{}, "This is not a dynamic rigid actor"},
        {link, false, nanRotation, kLink},
        {link, true, TransformRT{}, kLink},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        const TransformRT before = c.actor->GetRootTransform();
        Error error;
        if (c.throughCentre) {
            c.actor->SetCenterOfMassTransform(c.transform, error);
        } else {
            c.actor->SetRootTransform(c.transform, error);
        }
        EXPECT_STREQ(error.GetMessage(), c.message);
        // Exact equality, so even a renormalised or slightly rounded transform would count as a
        // change.
        EXPECT_EQ(c.actor->GetRootTransform(), before);
    }
    Error error;
    // A static actor carries no inertia component to take a centre from, so the getter reports
    // that and returns the identity transform.
    EXPECT_EQ(ground->GetCenterOfMassTransform(error), TransformRT{});
    EXPECT_STREQ(error.GetMessage(), "CRigidBodyInertia const component not found");

    // The limit itself is a placement like any other.
    Error atLimit;
    // Two coordinates sit at the limit at once, which puts the point about 1.41 times the limit
    // away from the origin. Its acceptance shows that the bound applies per coordinate and not to
    // the distance.
    const TransformRT edge{Quaternion{}, {-kPlacementLimit, kPlacementLimit, 0.0f}};
    cube->SetRootTransform(edge, atLimit);
    EXPECT_TRUE(atLimit.IsOK()) << atLimit.GetMessage();
    EXPECT_EQ(cube->GetRootTransform(), edge);
}

TEST_F(RigidActorHandleTest, VelocitiesAreCheckedInOrderSetAndReadBack) {
    Actor* cube = Cube();
    Actor* ground = Cube(true);
    Error error;
    cube->SetVelocity({1.0f, 2.0f, 3.0f}, {4.0f, 5.0f, 6.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Zero tolerance: velocities are stored and read back without conversion, so the bits must
    // match.
    ExpectNear(cube->GetLinearVelocity(error), {1.0f, 2.0f, 3.0f}, 0.0f);
    ExpectNear(cube->GetAngularVelocity(error), {4.0f, 5.0f, 6.0f}, 0.0f);
    // A reference into the registry, not a copy. The last check of the test reads it again to see
    // that the refused calls left the stored velocity alone.
    const RigidBodyVel& current = Reg().get<CRigidVel<TimeStep::Current>>(EntityOf(cube)).value;
    EXPECT_EQ(current.vcom[2], 3.0f);
    EXPECT_EQ(current.omega[0], 4.0f);
    // Setting a velocity must also mark the value derived from it as out of date, or later code
    // could go on using the old one.
    EXPECT_TRUE(current.isVSymDirty);

    // A static actor at rest shows no motion between steps.
    auto& root = Reg().get<CRootTransform>(EntityOf(ground));
    // A false previous placement far away makes the effect visible: a zero velocity on a static
    // actor must overwrite it with the current placement, leaving no apparent motion.
    root.worldFromLocalPrev.translation = {9.0f, 9.0f, 9.0f};
    ground->SetVelocity({}, {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(root.worldFromLocalPrev, root.worldFromLocal);

    constexpr const char* kStatic = "Cannot set the velocity of a static actor to any value other than zero.";
    // The static rows show that the test against zero is exact, since 1e-9 is refused, and that
    // NaN counts as non-zero, giving the static message and not the finiteness one. The cube row
    // with two bad vectors shows that the linear part is checked first.
    const struct {
        Actor* actor;
        Vec3 linear;
        Vec3 angular;
        const char* message;
    } refusals[] = {
        {ground, {0.0f, 0.0f, 1e-9f}, {}, kStatic},
        {ground, {}, {kNaN, 0.0f, 0.0f}, kStatic},
        {ground, {kInf, 0.0f, 0.0f}, {}, kStatic},
        {cube, {kInf, 0.0f, 0.0f}, {kNaN, 0.0f, 0.0f}, "Linear velocity must be finite."},
        {cube, {}, {0.0f, kNaN, 0.0f}, "Angular velocity must be finite."},
    };
    for (const auto& r : refusals) {
        SCOPED_TRACE(r.message);
        const Vec3 linear = r.actor->GetLinearVelocity(error);
        Error refused;
        r.actor->SetVelocity(r.linear, r.angular, refused);
        EXPECT_STREQ(refused.GetMessage(), r.message);
        // Compares with the value read just before the refused call, so the table does not depend
        // on what earlier rows or tests had set.
        EXPECT_EQ(r.actor->GetLinearVelocity(error), linear);
    }
    EXPECT_EQ(current.vcom[0], 1.0f);
}

TEST_F(RigidActorHandleTest, DensityKeepsMassAndInertiaInStepAndStaticActorsRefuse) {
    Actor* cube = Cube();
    Actor* ground = Cube(true);
    Error error;
    EXPECT_FLOAT_EQ(cube->GetMass(error), 1000.0f);
    EXPECT_FLOAT_EQ(cube->GetDensity(error), 1000.0f);
    const Moments inertia = cube->GetMomentOfInertia(error);
    // A cube of side 1 and mass 1000 has m (1 + 1) / 12 = 1000 / 6, about 166.67, about an axis
    // through its centre.
    EXPECT_NEAR(inertia[0], 1000.0f / 6.0f, 1e-2f);
    // Marked valid by hand, so that finding it false after SetDensity proves the call invalidated
    // the weights, which depend on mass and inertia.
    Weights(cube).isValid = true;

    cube->SetDensity(2000.0f, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FLOAT_EQ(cube->GetMass(error), 2000.0f);
    EXPECT_FLOAT_EQ(cube->GetDensity(error), 2000.0f);
    const Moments doubled = cube->GetMomentOfInertia(error);
    // The inertia is scaled by the ratio of new to old density, here 2000 / 1000 = 2. All six
    // moments must follow while the centre of mass stays where it was.
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(doubled[i], 2.0f * inertia[i]) << i;
    }
    ExpectNear(cube->GetCenterOfMass(error), {0.5f, 0.5f, 0.5f});
    EXPECT_FALSE(Weights(cube).isValid);
    // A positive subnormal density is a density.
    cube->SetDensity(1e-40f, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    // The first ground row is refused for its density and the second for being static, so the
    // value is checked before the kind of actor.
    const struct {
        Actor* actor;
        float density;
        const char* message;
    } refusals[] = {
        {cube, 0.0f, "Density must be positive and finite."},
        {cube, -1.0f, "Density must be positive and finite."},
        {cube, kInf, "Density must be positive and finite."},
        {cube, kNaN, "Density must be positive and finite."},
        {ground, 0.0f, "Density must be positive and finite."},
        {ground, 2.0f, "SetDensity not supported for static actors."},
    };
    for (const auto& r : refusals) {
        Error refused;
        r.actor->SetDensity(r.density, refused);
        EXPECT_STREQ(refused.GetMessage(), r.message) << r.density;
    }
    // The last accepted density is still held, exactly, after the refusals. Being subnormal (below
    // about 1.18e-38), it would also reveal a guard that treats tiny values as zero.
    EXPECT_EQ(cube->GetDensity(error), 1e-40f);

    // Each entry returns true when the getter gave its neutral value, so one loop can check
    // getters of different return types for both the zero result and the message.
    const struct {
        const char* message;
        std::function<bool(Error&)> call;
    } staticRefusals[] = {
        {"Cannot get mass of static actor", [&](Error& e) { return ground->GetMass(e) == 0.0f; }},
        {"GetDensity not supported for static actors.", [&](Error& e) { return ground->GetDensity(e) == 0.0f; }},
        {"Not a dynamic rigid actor", [&](Error& e) { return ground->GetMomentOfInertia(e) == Moments{}; }},
        {"Center of mass not supported for this type of actor.",
         [&](Error& e) { return ground->GetCenterOfMass(e) == Vec3{}; }},
    };
    for (const auto& r : staticRefusals) {
        Error refused;
        EXPECT_TRUE(r.call(refused)) << r.message;
        EXPECT_STREQ(refused.GetMessage(), r.message);
    }
}

TEST_F(RigidActorHandleTest, InertiaPropertiesAreStoredAndAnImpossibleTensorOnlyWarns) {
    Actor* cube = Cube();
    Error error;
    Weights(cube).isValid = true;
    // The six moments are the upper triangle by rows: xx, xy, xz, yy, yz, zz. The diagonal is
    // therefore at indices 0, 3 and 5, and this tensor is diag(1, 2, 3).
    cube->SetInertiaProperties(2.0f, {0.1f, 0.2f, 0.3f}, {1.0f, 0.0f, 0.0f, 2.0f, 0.0f, 3.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(cube->GetMomentOfInertia(error), (Moments{1.0f, 0.0f, 0.0f, 2.0f, 0.0f, 3.0f}));
    EXPECT_FLOAT_EQ(cube->GetMass(error), 2.0f);
    EXPECT_FLOAT_EQ(cube->GetDensity(error), 2.0f);
    EXPECT_FALSE(Weights(cube).isValid);
    const auto& stored = Reg().get<CRigidBodyInertia>(EntityOf(cube));
    // Second moment = trace / 2 - tensor: diag(2, 1, 0).
    EXPECT_FLOAT_EQ(stored.secondMoment[0][0], 2.0f);
    EXPECT_FLOAT_EQ(stored.secondMoment[2][2], 0.0f);
    // Moments 1, 2 and 3 meet the triangle inequality with equality (1 + 2 = 3), as for a flat
    // body. That borderline must not raise the warning.
    EXPECT_TRUE(Warnings().empty());

    // The cube's volume is 1 only to rounding, so its density was 2 only to rounding.
    cube->SetDensity(4.0f, error);
    // From density 2 to 4 the factor is 2, so diag(1, 2, 3) becomes diag(2, 4, 6), and the mass
    // becomes 4 for a volume of 1. The comparison allows float rounding because the factor comes
    // from a density that was itself computed.
    const Moments doubled = cube->GetMomentOfInertia(error);
    const Moments expected{2.0f, 0.0f, 0.0f, 4.0f, 0.0f, 6.0f};
    for (int i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(doubled[i], expected[i]) << i;
    }
    EXPECT_FLOAT_EQ(cube->GetMass(error), 4.0f);

    // Here 1 + 1 = 2 is less than 3, which no real mass distribution can have. The call still
    // succeeds and stores the tensor, and only a warning is logged.
    cube->SetInertiaProperties(1.0f, {}, {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 3.0f}, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(cube->GetMomentOfInertia(error)[5], 3.0f);
    ASSERT_EQ(Warnings().size(), 1u);
    // A search from the back limited to position 0 can only match at the start, so this is a
    // prefix test. Text after the first line of the warning is left open.
    EXPECT_EQ(Warnings()[0].rfind("New moment-of-inertia tensor for actor \"cube\" is not physically valid: principal "
                                  "moments must be non-negative and satisfy the triangle inequality.\n",
                                  0),
              0u);

    Actor* ground = Cube(true);
    Actor* link = Cube(false, "link");
    Reg().emplace<TagArticulatedLinkActor>(EntityOf(link));
    const Moments good{1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f};
    // The cube row with mass 0 and a NaN centre shows that the mass is checked before the centre.
    const struct {
        Actor* actor;
        float mass;
        Vec3 centre;
        Moments moments;
        const char* message;
    } refusals[] = {
        {ground, 1.0f, {}, good, "SetInertiaProperties is not supported for static actors."},
        {link, 1.0f, {}, good,
         "SetInertiaProperties is not supported for articulated links. It is only supported for standalone dynamic "
         "rigid actors."},
        {cube, 0.0f, {kNaN, 0.0f, 0.0f}, good, "Mass must be positive and finite."},
        {cube, kInf, {}, good, "Mass must be positive and finite."},
        {cube, 1.0f, {0.0f, kInf, 0.0f}, good, "Center of mass must be finite."},
        {cube, 1.0f, {}, {1.0f, kNaN, 0.0f, 1.0f, 0.0f, 1.0f}, "Moment of inertia tensor must be finite."},
    };
    for (const auto& r : refusals) {
        Error refused;
        r.actor->SetInertiaProperties(r.mass, r.centre, r.moments, refused);
        EXPECT_STREQ(refused.GetMessage(), r.message);
    }
    // Mass 1 comes from the last accepted call. The unchanged warning count shows that refused
    // input does not reach the plausibility warning.
    EXPECT_FLOAT_EQ(cube->GetMass(error), 1.0f);
    EXPECT_EQ(Warnings().size(), 1u);
}

// Without volume, mass and density cannot be derived from one another: the mass is stored as
// given, the density stays 0, and a new density is refused because there would be no ratio to
// scale the mass and inertia by.
TEST_F(RigidActorHandleTest, ABodyWithoutVolumeKeepsItsDensityAndRefusesANewOne) {
    RigidActorParams params;
    params.name = "shapeless";
    Actor* shapeless = Make(params, nullptr);
    Error error;
    shapeless->SetInertiaProperties(3.0f, {}, {1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 1.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(shapeless->GetMass(error), 3.0f);
    EXPECT_EQ(shapeless->GetDensity(error), 0.0f);
    Error refused;
    shapeless->SetDensity(5.0f, refused);
    EXPECT_STREQ(refused.GetMessage(), "SetDensity is not supported for a rigid actor without volume.");
    EXPECT_EQ(shapeless->GetMass(error), 3.0f);
    EXPECT_EQ(shapeless->GetMomentOfInertia(error)[0], 1.0f);
}

// The first three DoFs are the translation held by the rigid state, which is the centre of mass
// and not the root. The last three are the rotation axis times the angle in radians.
TEST_F(RigidActorHandleTest, DofValuesAreTheTranslationAndTheRotationVector) {
    Actor* cube = Cube();
    EXPECT_EQ(cube->GetNumDofs(), 6);
    const float s = std::sqrt(0.5f);
    // Negating a quaternion gives the same turn, so the rows with w < 0 must yield the short
    // rotation vector and not the long way round. For -1 in w alone that is zero, not a full turn.
    const struct {
        Quaternion rotation;
        Vec3 rotationVector;
    } cases[] = {
        {Quaternion{}, {}},
        {kQuarterZ, {0.0f, 0.0f, kHalfPi}},
        // Scaled and with w < 0: the same quarter turn.
        {Quaternion{0.0f, 0.0f, -2.0f * s, -2.0f * s}, {0.0f, 0.0f, kHalfPi}},
        {Quaternion{0.0f, 0.0f, 0.0f, -1.0f}, {}},
        // A half turn about x: w = 0 takes the arc cosine.
        {Quaternion{1.0f, 0.0f, 0.0f, 0.0f}, {std::numbers::pi_v<float>, 0.0f, 0.0f}},
        // Below |xyz| = 1e-9 the axis is x.
        {Quaternion{0.0f, 1e-10f, 0.0f, 1.0f}, {2e-10f, 0.0f, 0.0f}},
    };
    for (const auto& c : cases) {
        Error error;
        // Written straight into the state, as a step leaves it (not normalised).
        auto& state = Reg().get<CRigidState<TimeStep::Current>>(EntityOf(cube)).value;
        state = {c.rotation, {1.0f, 2.0f, 3.0f}};
        float dofs[6] = {};
        // An empty index list means all DoFs in order, which needs an output of six floats.
        cube->GetDofValues({}, dofs, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        ExpectNear({dofs[0], dofs[1], dofs[2]}, {1.0f, 2.0f, 3.0f}, 0.0f);
        ExpectNear({dofs[3], dofs[4], dofs[5]}, c.rotationVector, 1e-6f);
    }
    Error error;
    // Values come out in the order asked for, not in DoF order. The state left by the loop has
    // nearly no rotation and x = 1, so index 5 gives about 0 and index 0 gives 1.
    const int picked[] = {5, 0};
    float two[2] = {};
    cube->GetDofValues(picked, two, error);
    EXPECT_NEAR(two[0], 0.0f, 1e-6f);
    EXPECT_EQ(two[1], 1.0f);

    Actor* ground = Cube(true);
    EXPECT_EQ(ground->GetNumDofs(), 0);
    const int one[] = {0};
    const int below[] = {-1};
    const int above[] = {6};
    // Filled with a marker value that none of the queries would produce, so a write during a
    // refused call shows up in the final loop.
    float five[5] = {7.0f, 7.0f, 7.0f, 7.0f, 7.0f};
    // Valid indices run from 0 to 5, so -1 and 6 lie just outside either end. The first row asks
    // for all six DoFs with room for five, the second for one value with room for two: the sizes
    // must match exactly, and a larger buffer is refused too.
    const struct {
        Actor* actor;
        Span<const int> indices;
        Span<float> out;
        const char* message;
    } refusals[] = {
        {cube, {}, Span<float>(five, 5), "Invalid sizes"},
        {cube, Span<const int>(one, 1), Span<float>(five, 2), "Invalid sizes"},
        {cube, Span<const int>(below, 1), Span<float>(five, 1), "DoF index out-of-range."},
        {cube, Span<const int>(above, 1), Span<float>(five, 1), "DoF index out-of-range."},
        {ground, Span<const int>(one, 1), Span<float>(five, 1), "CActorDofInfo component not found"},
    };
    for (const auto& r : refusals) {
        Error refused;
        r.actor->GetDofValues(r.indices, r.out, refused);
        EXPECT_STREQ(refused.GetMessage(), r.message);
    }
    for (const float v : five) {
        EXPECT_EQ(v, 7.0f);
    }
}

TEST_F(RigidActorHandleTest, BoxesAreTheBoundingVolumesInTheActorsAndTheWorldsFrame) {
    Actor* cube = Cube();
    const entt::entity e = EntityOf(cube);
    // The shape is replaced by a unit sphere about the root origin, so the expected boxes do not
    // depend on how bounds are derived from the mesh.
    Reg().get<CBoundingVolume<TimeStep::Current>>(e).localShape = Sphere{{0.0f, 0.0f, 0.0f}, 1.0f};
    Error error;
    cube->SetRootTransform({Quaternion{}, {5.0f, 0.0f, 0.0f}}, error);
    const Aabb local = cube->GetAabbLocal(error);
    const Aabb world = cube->GetAabbWorld(error);
    ExpectNear({local.min[0], local.min[1], local.min[2]}, {-1.0f, -1.0f, -1.0f});
    // The sphere of radius 1 moves with the root, so x spans 5 - 1 = 4 to 6 and z still ends at 1.
    ExpectNear({world.min[0], world.max[0], world.max[2]}, {4.0f, 6.0f, 1.0f});

    // A box [0, 2] x [0, 1] x [0, 1] turned a quarter about z lies over [-1, 0] x [0, 2].
    Aabb box;
    box.max = Simd<float, 4>{2.0f, 1.0f, 1.0f, 1.0f};
    Reg().get<CBoundingVolume<TimeStep::Current>>(e).localShape = box;
    cube->SetRootTransform({kQuarterZ, {0.0f, 0.0f, 0.0f}}, error);
    const Aabb turned = cube->GetAabbWorld(error);
    // The quarter turn sends (x, y) to (-y, x), so the old y range [0, 1] becomes x in [-1, 0] and
    // the old x range [0, 2] becomes y. The box is refitted around the turned one and is not just
    // moved.
    ExpectNear({turned.min[0], turned.min[1], turned.min[2]}, {-1.0f, 0.0f, 0.0f});
    ExpectNear({turned.max[0], turned.max[1], turned.max[2]}, {0.0f, 2.0f, 1.0f});
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();

    // With the component gone, both getters must name it in the error and return a zero box
    // instead of reading a missing shape.
    Reg().remove<CBoundingVolume<TimeStep::Current>>(e);
    for (const bool inWorld : {false, true}) {
        Error refused;
        const Aabb none = inWorld ? cube->GetAabbWorld(refused) : cube->GetAabbLocal(refused);
        EXPECT_STREQ(refused.GetMessage(), "CBoundingVolume<TimeStep::Current> component not found");
        EXPECT_EQ(none.max[0], 0.0f);
    }
}

// ---- convergence weights

TEST_F(RigidActorHandleTest, RigidWeightsScaleForcesByTheWeightAndTorquesByTheInertia) {
    Actor* cube = Cube();
    Error error;
    cube->SetInertiaProperties(2.0f, {}, {1.0f, 0.0f, 0.0f, 2.0f, 0.0f, 3.0f}, error);
    _scene->SetGravity({0.0f, -9.81f, 0.0f});
    const float g = 9.81f;
    std::vector<float> w = UpdateWeights(cube);
    ASSERT_EQ(w.size(), 6u);
    EXPECT_TRUE(Weights(cube).isValid);
    // A force weight is 1 / (g m)^2, here 1 / 19.62^2, about 0.0026. A torque weight is 1 / (g^2 m
    // I), so for I = 1 it is 1 / 192.5, about 0.0052. These are the squares of one over the weight
    // and one over the weight times a gyration length.
    const float expected[6] = {1.0f / (g * 2.0f * g * 2.0f), 1.0f / (g * 2.0f * g * 2.0f),
                               1.0f / (g * 2.0f * g * 2.0f), 1.0f / (g * g * 2.0f * 1.0f),
                               1.0f / (g * g * 2.0f * 2.0f),  1.0f / (g * g * 2.0f * 3.0f)};
    for (int i = 0; i < 6; ++i) {
        EXPECT_NEAR(w[i], expected[i], 1e-6f * expected[i]) << i;
    }

    // While valid nothing is recomputed, even after a change the weights depend on.
    Reg().get<CRigidBodyInertia>(EntityOf(cube)).mass = 50.0f;
    // The mass was changed in the component directly because SetInertiaProperties would have
    // invalidated the weights. Identical values therefore prove that the cached ones were
    // returned.
    EXPECT_EQ(UpdateWeights(cube), w);

    // Weak gravity counts as unit gravity; a quarter turn about z swaps the x and y torques.
    Reg().get<CRigidBodyInertia>(EntityOf(cube)).mass = 2.0f;
    _scene->SetGravity({0.0f, 0.0f, 0.5f});
    // Gravity enters every weight of a body with mass, so changing it must drop the cached values.
    EXPECT_FALSE(Weights(cube).isValid);
    cube->SetRootTransform({kQuarterZ, {}}, error);
    w = UpdateWeights(cube);
    // With g counted as 1 and mass 2 the force weight is 1 / 4. The turn puts body y along world
    // x, so the x torque sees inertia 2, giving 1 / (2 * 2), and the y torque sees inertia 1,
    // giving 1 / 2.
    EXPECT_NEAR(w[0], 0.25f, 1e-7f);
    EXPECT_NEAR(w[3], 1.0f / 4.0f, 1e-6f);
    EXPECT_NEAR(w[4], 1.0f / 2.0f, 1e-6f);
    EXPECT_NEAR(w[5], 1.0f / 6.0f, 1e-6f);

    // Turned by 45 degrees about z, principal moments 1 and 4 mix into a world inertia with
    // diagonal 2.5 whose principal square root has diagonal (1 + 2) / 2 = 1.5, not sqrt(2.5).
    cube->SetInertiaProperties(2.0f, {}, {1.0f, 0.0f, 0.0f, 4.0f, 0.0f, 9.0f}, error);
    // A quaternion holds the sine and cosine of half the angle, so 45 degrees needs sin(22.5
    // degrees), about 0.383. The w component then follows from unit length.
    const float s = std::sin(0.125f * 3.14159265f);
    cube->SetRootTransform({{0.0f, 0.0f, s, std::sqrt(1.0f - s * s)}, {}}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    w = UpdateWeights(cube);
    // The expected value is 1 / (2 * 2.25), about 0.222. Using the diagonal of the inertia itself
    // would give 1 / (2 * 2.5) = 0.2, far outside the tolerance, so the two readings cannot be
    // confused.
    EXPECT_NEAR(w[3], 1.0f / (2.0f * 1.5f * 1.5f), 1e-5f);
    EXPECT_NEAR(w[4], 1.0f / (2.0f * 1.5f * 1.5f), 1e-5f);
    EXPECT_NEAR(w[5], 1.0f / (2.0f * 9.0f), 1e-5f);

    // A body-frame inertia with products of inertia, turned about a skew axis: the torque weights
    // follow the diagonal of sqrt(R I R^T), found here by the Denman-Beavers iteration in double
    // (gravity is still the weak one, counted as 1).
    cube->SetInertiaProperties(2.0f, {}, {2.0f, 0.5f, 0.2f, 3.0f, -0.3f, 4.0f}, error);
    // The squares of x, y and z add up to 0.09 + 0.25 + 0.04 = 0.38, so this w makes the
    // quaternion unit length.
    const Quaternion turn{0.3f, -0.5f, 0.2f, std::sqrt(1.0f - 0.38f)};
    cube->SetRootTransform({turn, {}}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    w = UpdateWeights(cube);
    using M3 = std::array<std::array<double, 3>, 3>;
    const auto mul = [](const M3& a, const M3& b) {
        M3 c{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                for (int k = 0; k < 3; ++k) {
                    c[i][j] += a[i][k] * b[k][j];
                }
            }
        }
        return c;
    };
    const auto inverse = [](const M3& a) {
        M3 c{};
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                // Cyclic indices give the cofactors with their signs built in, and swapping the
                // roles of i and j writes them already transposed. For i = j = 0 this is a11 a22 -
                // a12 a21.
                const int i1 = (j + 1) % 3, i2 = (j + 2) % 3, j1 = (i + 1) % 3, j2 = (i + 2) % 3;
                c[i][j] = a[i1][j1] * a[i2][j2] - a[i1][j2] * a[i2][j1];
            }
        }
        // Row 0 of the matrix times column 0 of the cofactors gives the determinant, so it has to
        // be taken before the loop below divides them. The matrix must not be singular.
        const double det = a[0][0] * c[0][0] + a[0][1] * c[1][0] + a[0][2] * c[2][0];
        for (auto& row : c) {
            for (double& x : row) {
                x /= det;
            }
        }
        return c;
    };
    const NdArray<float, 3, 3> rf = QuaternionToRotationMatrix(turn);
    // The inertia is read back from the component, so the reference uses the values the weights
    // were computed from.
    const CRigidBodyInertia& held = Reg().get<CRigidBodyInertia>(EntityOf(cube));
    M3 r{}, body{}, rt{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            r[i][j] = rf[size_t(3 * i + j)];
            rt[j][i] = r[i][j];
            // The tensor is symmetric, so the order of the two indices does not change the matrix.
            body[i][j] = held.inertia[size_t(j)][size_t(i)];
        }
    }
    // World inertia R I R^T is the start value of y, and the identity that of z. They converge to
    // the square root and to the inverse square root. As a scalar example, 4 goes to 2.5, then
    // 2.05, then close to 2, while z goes from 1 to 0.625, 0.5125 and on to 0.5.
    M3 y = mul(mul(r, body), rt);
    M3 z{{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    for (int k = 0; k < 30; ++k) {
        // Both inverses are taken before either matrix is updated, because each update needs the
        // other's previous value. The start matrix is positive definite (each diagonal entry
        // exceeds the absolute sum of the others in its row), so the inverses exist.
        const M3 yi = inverse(y), zi = inverse(z);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                y[i][j] = 0.5 * (y[i][j] + zi[i][j]);
                z[i][j] = 0.5 * (z[i][j] + yi[i][j]);
            }
        }
    }
    for (int a = 0; a < 3; ++a) {
        // The gravity factor is 1 and the mass 2, which leaves 1 / (2 d^2), where d is the
        // diagonal entry of the square root. The tolerance is relative, at 1e-5 of the expected
        // weight.
        const double expectedWeight = 1.0 / (2.0 * y[a][a] * y[a][a]);
        EXPECT_NEAR(w[size_t(3 + a)], expectedWeight, 1e-5 * expectedWeight) << a;
    }

    // A massless body gets the neutral weights.
    RigidActorParams params;
    Actor* shapeless = Make(params, nullptr);
    // With mass 0 the formula would divide by zero, so each of the six weights is 1 instead.
    EXPECT_EQ(UpdateWeights(shapeless), std::vector<float>(6, 1.0f));
}

// The rounding floor of the per-actor test is that of the pose where the body is: far from the
// origin a step can only move it by the spacing of its coordinates there. The weights the step
// used are those the body's own look-up gives.
TEST_F(RigidActorHandleTest, APoseSpacingAndWeightsFollowTheBodyThroughItsSteps) {
    // Unequal sides: the torque weights depend on the body's turn.
    Actor* cube = Make(RigidActorParams{}, MeshShape(BoxMesh({1.0f, 2.0f, 3.0f})));
    Error error;
    // The first position lies where floats are coarse: between 2048 and 4096 they are about
    // 0.00024 apart. The second is near the origin and negative, so it also needs the absolute
    // value taken below.
    for (const float x : {3000.0f, -0.25f}) {
        cube->SetRootTransform({kQuarterZ, {x, 1.0f, 0.0f}}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        _scene->Step(0.01);
        const auto& spacing = Weights(cube).spacing;
        // Asserted rather than expected, because the loop below indexes six entries and must not
        // run on a shorter matrix.
        ASSERT_EQ(spacing.Rows(), 6) << x;
        // Read after the step, since the spacing is compared with that of the pose the body ended
        // up in.
        const auto& t = Reg().get<CRootTransform>(EntityOf(cube)).worldFromLocal.translation;
        // Each coordinate's own spacing, that of the body's points along it: the 1 x 2 x 3 box's
        // mass reaches sqrt(14 / 12) m from its centre.
        const float reach = RigidPointReach(&Reg().get<CRigidBodyInertia>(EntityOf(cube)));
        EXPECT_NEAR(reach, std::sqrt(14.0f / 12.0f), 1e-4f);
        // Rotation entries use twice the float spacing at 1, about 2.4e-7, wherever the body is,
        // because quaternion components do not grow with distance.
        const float quaternion = 2.0f * (std::nextafter(1.0f, kInf) - 1.0f);
        for (int k = 0; k < 3; ++k) {
            // For x near -0.25 the extent is about 0.25 + 1.08 = 1.33. Without the absolute value
            // it would be about 0.83, where floats lie half as far apart, and the comparison would
            // fail.
            const float extent = std::fabs(t[k]) + reach;
            EXPECT_EQ(spacing[k], std::nextafter(extent, kInf) - extent) << x << " " << k;
            EXPECT_EQ(spacing[3 + k], quaternion) << x << " " << k;
        }
        const CActorConvergenceWeights& weights = Weights(cube);
        // The step's weights are copied before the invalidation, since the recomputation
        // overwrites them in place. They must then match exactly, which shows that they belong to
        // the pose after the step.
        const std::vector<float> used(weights.values.Data(), weights.values.Data() + weights.values.Rows());
        InvalidateActorConvergenceWeights(Reg(), EntityOf(cube));
        EXPECT_EQ(UpdateWeights(cube), used) << x;
    }
}

// An actor outside the solver gets no weights and stays invalid, so the next update after it joins
// computes them. The later parts provoke two internal assertions and read them from the recorder.
TEST_F(RigidActorHandleTest, WeightsWaitForTheSolverAndReportStaleLayoutsAndUnknownKinds) {
    Actor* cube = Cube();
    const entt::entity e = EntityOf(cube);
    auto& snle = Reg().get<CActorSnle>(e);
    snle.useInSolver = false;
    EXPECT_TRUE(UpdateWeights(cube).empty());
    EXPECT_FALSE(Weights(cube).isValid);
    snle.useInSolver = true;
    EXPECT_EQ(UpdateWeights(cube).size(), 6u);

    // The reference follows the recorder as it grows, so the size checks below count reports from
    // here on.
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    // The cached weights are still valid and have six rows, so a DoF count of 7 no longer matches
    // them. A layout change without invalidation must be reported, not silently used.
    Reg().get<CActorDofInfo>(e).dofsSize = 7;
    UpdateWeights(cube);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message,
              "Convergence weights have stale DoF count. Please call InvalidateActorConvergenceWeights.");
    Reg().get<CActorDofInfo>(e).dofsSize = 6;

    Reg().remove<TagRigidActor>(e);
    // A valid cache would be returned before the kind of actor is looked at, so it has to be
    // cleared to reach this report. The flag must stay false afterwards, since nothing was
    // computed.
    Weights(cube).isValid = false;
    UpdateWeights(cube);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].message, "Unexpected actor type.");
    EXPECT_FALSE(Weights(cube).isValid);
}

// ---- distances to the collider

// The signed distance to the box [0, size] (negative inside).
float BoxDistance(const Vec3& p, const Vec3& size) {
    // Starts at minus infinity so that the first axis replaces it, whatever its sign.
    float inside = -kInf;
    float outside2 = 0.0f;
    for (int k = 0; k < 3; ++k) {
        // Distance past the nearer of the two faces on this axis, negative between them. For size
        // (1, 0.6, 0.4), the point (0.5, 0.3, 0.35) gives -0.5, -0.3 and -0.05.
        const float d = std::max(-p[k], p[k] - size[k]);
        inside = std::max(inside, d);
        outside2 += d > 0.0f ? d * d : 0.0f;
    }
    // Inside, the largest value belongs to the closest face, here -0.05. Outside, only axes beyond
    // a face add up: (1.4, 0.9, 0.7) is past by 0.4, 0.3 and 0.3, so it lies sqrt(0.34), about
    // 0.583, from the corner.
    return inside > 0.0f ? std::sqrt(outside2) : inside;
}

// Rigid actors of every collider kind, placed by a rotation about a skew axis and a translation.
class PointDistanceTest : public RigidActorHandleTest {
protected:
    static constexpr Vec3 kBoxSize{1.0f, 0.6f, 0.4f};
    static constexpr Vec3 kSphereCentre{0.2f, 0.1f, 0.0f};
    static constexpr Vec3 kPlaneNormal{0.6f, 0.0f, 0.8f};

    static TransformRT Placement() {
        // 0.9 rad about (1, 2, 2) / 3.
        const float s = std::sin(0.45f) / 3.0f;
        // The axis has length 1, since (1 + 4 + 4) / 9 = 1, and the quaternion takes half the
        // angle, so its own length is 1 as well.
        return {Quaternion{s, 2.0f * s, 2.0f * s, std::cos(0.45f)}, {1.0f, -2.0f, 0.5f}};
    }

    ShapeHandle BoxShape() {
        const auto mesh = BoxMesh(kBoxSize);
        std::vector<float> coordinates;
        // The context takes coordinates as one flat list, x, y, z per vertex, in the order the
        // mesh's connectivity refers to.
        for (const Vec3& p : mesh->GetCoordinates()) {
            coordinates.insert(coordinates.end(), {p[0], p[1], p[2]});
        }
        Error error;
        const ShapeHandle shape = _context->CreateTriMeshShape(coordinates, mesh->GetElementConnectivity(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return shape;
    }

    // Goes through CreateRigidActor with a shape handle, unlike Make, so the collider kind is
    // settled during creation as for an ordinary caller.
    Actor* Place(const ShapeHandle& shape, ColliderType collider, bool isStatic) {
        RigidActorParams params;
        params.shape = shape;
        params.colliderType = collider;
        params.isStatic = isStatic;
        params.worldFromLocal = Placement();
        Error error;
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    std::vector<float> Distances(Actor* actor, const std::vector<Vec3>& points, Error& error) {
        // The marker -7 stays wherever the query writes nothing, which lets tests tell a refusal
        // from an answer.
        std::vector<float> distances(points.size(), -7.0f);
        actor->FindPointContacts(Span<const Vec3>(points.data(), points.size()),
                                 Span<float>(distances.data(), distances.size()), error);
        return distances;
    }
};

TEST_F(PointDistanceTest, EveryColliderKindGivesItsSignedDistanceInWorldSpaceAndNaNForNonFinitePoints) {
    Error shapeError;
    const ShapeHandle sphere = _context->CreateSphereShape(kSphereCentre, 0.5f, shapeError);
    const ShapeHandle plane = _context->CreatePlaneShape(kPlaneNormal, 0.25f, shapeError);
    ASSERT_TRUE(shapeError.IsOK()) << shapeError.GetMessage();
    const auto toBox = [](const Vec3& p) { return BoxDistance(p, kBoxSize); };
    // Each expected distance is a formula in the actor's frame, which works because a rotation and
    // a translation keep distances. For the plane, the point (0.5, 0.3, 0.35) gives 0.3 + 0.28 -
    // 0.25 = 0.33.
    const struct {
        const char* kind;
        ColliderType type;
        Actor* actor;
        std::function<float(const Vec3&)> distance;
        float tolerance;
    } cases[] = {
        {"plane", ColliderType::Plane, Place(plane, ColliderType::Auto, true),
         [](const Vec3& p) { return kPlaneNormal[0] * p[0] + kPlaneNormal[1] * p[1] + kPlaneNormal[2] * p[2] - 0.25f; },
         2e-5f},
        {"sphere", ColliderType::Sphere, Place(sphere, ColliderType::Auto, true),
         [](const Vec3& p) {
             const float dx = p[0] - kSphereCentre[0];
             const float dy = p[1] - kSphereCentre[1];
             const float dz = p[2] - kSphereCentre[2];
             return std::sqrt(dx * dx + dy * dy + dz * dz) - 0.5f;
         },
         2e-5f},
        {"box", ColliderType::Box, Place(BoxShape(), ColliderType::Box, false), toBox, 2e-5f},
        {"mesh", ColliderType::Mesh, Place(BoxShape(), ColliderType::Mesh, false), toBox, 2e-5f},
        // Interpolated on a grid of about a tenth of the box's size, padded by the contact
        // threshold only: the points avoid the kinks along the medial planes.
        {"grid", ColliderType::Sdf, Place(BoxShape(), ColliderType::Sdf, true), toBox, 5e-3f},
    };
    // In the actor's frame: inside near each kind of face, outside beyond faces and a corner, the
    // sphere's centre.
    const std::vector<Vec3> local = {{0.5f, 0.3f, 0.35f}, {0.5f, 0.3f, 0.9f}, {1.3f, 0.3f, 0.2f},
                                     {0.1f, 0.3f, 0.2f},  {1.4f, 0.9f, 0.7f}, {-0.2f, 0.3f, 0.2f},
                                     {0.5f, 0.05f, 0.2f}, {0.2f, 0.1f, 0.0f}, {-0.6f, -0.4f, -0.3f}};
    std::vector<Vec3> world;
    for (const Vec3& p : local) {
        world.push_back(Placement().TransformPoint(p));
    }
    // Non-finite points in between keep every other answer in its place.
    const std::vector<Vec3> nonFinite = {{kNaN, 0.0f, 0.0f}, {0.0f, kInf, 1.0f}, {0.0f, 0.0f, -kInf}};
    // The second insertion counts positions in the already grown list, so the bad points end up at
    // indices 2, 5 and, after the last append, 11.
    world.insert(world.begin() + 2, nonFinite[0]);
    world.insert(world.begin() + 5, nonFinite[1]);
    world.push_back(nonFinite[2]);

    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    for (const auto& c : cases) {
        ASSERT_NE(c.actor, nullptr) << c.kind;
        // The plane and sphere were created with Auto, so this also checks that the kind was
        // derived from the shape.
        ASSERT_EQ(c.actor->GetColliderType(), c.type) << c.kind;
        Error error;
        const std::vector<float> distances = Distances(c.actor, world, error);
        ASSERT_TRUE(error.IsOK()) << c.kind << ": " << error.GetMessage();
        size_t next = 0;
        for (size_t i = 0; i < world.size(); ++i) {
            // Bad points have no expected distance and must answer NaN. They do not advance next,
            // which so stays aligned with the list of local points.
            if (!(std::isfinite(world[i][0]) && std::isfinite(world[i][1]) && std::isfinite(world[i][2]))) {
                EXPECT_TRUE(std::isnan(distances[i])) << c.kind << " point " << i << ": " << distances[i];
                continue;
            }
            EXPECT_NEAR(distances[i], c.distance(local[next]), c.tolerance) << c.kind << " local point " << next;
            ++next;
        }
        // Shows that all nine local points were compared and none was skipped as non-finite.
        EXPECT_EQ(next, local.size());
    }
    // The streamed message is evaluated only if the check fails, so reports[0] is read only when a
    // report exists.
    EXPECT_TRUE(reports.empty()) << reports[0].message;
}

TEST_F(PointDistanceTest, RefusalsLeaveTheOutputUntouched) {
    Actor* box = Place(BoxShape(), ColliderType::Box, true);
    Actor* none = Place(BoxShape(), ColliderType::None, true);
    Actor* cloud = Place(BoxShape(), ColliderType::Box, true);
    // Each special case is a working box actor with one component changed, so the refusal can be
    // traced to that single difference.
    Reg().get<CColliderInfo>(EntityOf(cloud)).type = ColliderType::PointCloud;
    Actor* mapped = Place(BoxShape(), ColliderType::Box, true);
    Reg().emplace<CSdfMapping<TimeStep::Current>>(EntityOf(mapped));
    Actor* bare = Place(BoxShape(), ColliderType::Box, true);
    Reg().remove<CColliderInfo>(EntityOf(bare));
    // Two points are asked for, so the rows with one and three outputs miss on either side, while
    // the others pass the size check and reach their own refusal.
    const std::vector<Vec3> points = {Placement().TransformPoint({0.5f, 0.3f, 0.9f}), {0.0f, 0.0f, 0.0f}};

    const struct {
        const char* refusal;
        Actor* actor;
        size_t outputs;
        const char* message;
    } cases[] = {
        {"short output", box, 1, "Size mismatch between input and output"},
        {"long output", box, 3, "Size mismatch between input and output"},
        {"no collider", none, 2, "Actor has no collider"},
        {"point cloud", cloud, 2, "Unsupported collider type"},
        {"mapped surface", mapped, 2, "Distance queries against soft actors is not yet supported"},
        {"no collider information", bare, 2, "CColliderInfo component not found"},
    };
    for (const auto& c : cases) {
        std::vector<float> distances(c.outputs, -7.0f);
        Error error;
        c.actor->FindPointContacts(Span<const Vec3>(points.data(), points.size()),
                                   Span<float>(distances.data(), distances.size()), error);
        EXPECT_STREQ(error.GetMessage(), c.message) << c.refusal;
        // The whole buffer must still hold the marker, so a query that fails may not write part of
        // its answers first.
        EXPECT_EQ(distances, std::vector<float>(c.outputs, -7.0f)) << c.refusal;
    }

    // An earlier failure wins over the size check and stops the query.
    Error held;
    // The error object already holds a failure when the call starts. The output is also too short,
    // so an unchanged message shows that the earlier error is respected before other checks run.
    TARVO_SET_ERROR(held, "earlier failure");
    std::vector<float> distances(1, -7.0f);
    box->FindPointContacts(Span<const Vec3>(points.data(), points.size()), Span<float>(distances.data(), 1), held);
    EXPECT_STREQ(held.GetMessage(), "earlier failure");
    EXPECT_EQ(distances[0], -7.0f);

    // An empty batch is answered.
    Error error;
    box->FindPointContacts(Span<const Vec3>(), Span<float>(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // The point at z = 0.9 lies 0.5 above the top face at 0.4. It also shows that the box actor
    // still answers after the refused calls.
    EXPECT_NEAR(Distances(box, points, error)[0], 0.5f, 2e-5f);
}

TEST_F(PointDistanceTest, APendingGridIsWaitedForWithoutFillingTheColliderAndAMissingGridIsReported) {
    Actor* grid = Place(BoxShape(), ColliderType::Sdf, true);
    const entt::entity e = EntityOf(grid);
    // These two conditions are what the test needs: the grid computation is registered as pending
    // and its result has not been handed to the collider.
    ASSERT_TRUE(Reg().all_of<CSdfColliderPending>(e));
    ASSERT_EQ(Reg().get<CSdfCollider>(e).sdf, nullptr);
    const std::vector<Vec3> points = {Placement().TransformPoint({0.5f, 0.3f, 0.9f})};
    Error error;
    // The query must wait for the pending result to answer at all. The tolerance is that of a grid
    // interpolation, much wider than for an exact box.
    EXPECT_NEAR(Distances(grid, points, error)[0], 0.5f, 5e-3f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // The step's hand-over still fills the collider.
    EXPECT_EQ(Reg().get<CSdfCollider>(e).sdf, nullptr);
    EXPECT_TRUE(Reg().all_of<CSdfColliderPending>(e));

    // A grid computation that produced nothing leaves a collider without grid.
    Reg().remove<CSdfColliderPending>(e);
    // With the pending component gone, only the collider's own grid is left, and an empty one
    // holds no distances. The query must report that and leave the marker in the output.
    Reg().get<CSdfCollider>(e).sdf = std::make_shared<GridSdf>();
    Error missing;
    EXPECT_EQ(Distances(grid, points, missing)[0], -7.0f);
    EXPECT_STREQ(missing.GetMessage(), "Signed-distance grid is not available.");
}

// Compares answers from one large call with calls for one point, which catches results that are
// shifted, missing or dependent on how the batch was divided.
TEST_F(PointDistanceTest, ALargeBatchSplitIntoChunksAnswersAsSinglePointCallsInOrder) {
    Actor* mesh = Place(BoxShape(), ColliderType::Mesh, false);
    std::vector<Vec3> points;
    for (int i = 0; i < 20001; ++i) {
        // A deterministic spread over a box around the actor.
        const float u = static_cast<float>((i * 37) % 101) / 100.0f;
        const float v = static_cast<float>((i * 53) % 89) / 88.0f;
        const float w = static_cast<float>((i * 71) % 97) / 96.0f;
        // The moduli 101, 89 and 97 are different primes, so the three remainders do not repeat
        // together within 20001 points and the points are distinct. They spread 0.5 beyond the box
        // on each side: x covers [-0.5, 1.5], y [-0.5, 1.1] and z [-0.5, 0.9].
        points.push_back(Placement().TransformPoint({2.0f * u - 0.5f, 1.6f * v - 0.5f, 1.4f * w - 0.5f}));
    }
    Error error;
    const std::vector<float> batch = Distances(mesh, points, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Checking every seventh point takes 2858 single calls instead of 20001. Equality is exact,
    // because a point's distance must not depend on the other points in its batch.
    for (size_t i = 0; i < points.size(); i += 7) {
        ASSERT_EQ(batch[i], Distances(mesh, {points[i]}, error)[0]) << "point " << i;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

} // namespace
} // namespace tarvo
