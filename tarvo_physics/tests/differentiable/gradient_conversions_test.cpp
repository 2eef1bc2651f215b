/*
 * Checks how the gradient of a rigid pose converts between its forms, and how an actor stores and
 * returns it. The first tests pass plain vectors to the conversions and to a six-column matrix
 * helper, with no scene. The fixture tests make a scene differentiable, then seed gradients
 * through the getters' backward calls, which add into a stored state gradient, and read them
 * through the setters' backward calls, which convert it to the seven-entry quaternion form.
 * Refused calls must leave buffers and stored gradients alone, so outputs start at marker values
 * that a stray write would change.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "testing/differentiable_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_diff_components.h"
#include "actor/tarvo_group.h"
#include "scene/tarvo_diff_gradients.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

// The sine and cosine of 45 degrees, half of the quarter turn. Quaternions here are written x, y,
// z, w, so {0, 0, kHalf, kHalf} turns by 90 degrees about z.
constexpr float kHalf = 0.70710678f;
const TransformRT kTurned{Quaternion{0.0f, 0.0f, kHalf, kHalf}, {0.0f, 0.0f, 0.0f}};

// The tolerance is absolute, so it suits the entries of order one used here. ASSERT_EQ leaves this
// helper alone on a size mismatch: it prevents reading past the shorter vector, but the calling
// test goes on.
void ExpectNear(const std::vector<float>& got, const std::vector<float>& want, const char* what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_NEAR(got[i], want[i], 2e-6f) << what << " entry " << i;
    }
}

TEST(GradientConversionsTest, RigidFormsAtAQuarterTurnAboutZ) {
    Error error;
    const std::vector<float> quaternion{1.0f, 2.0f, 3.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    std::vector<float> lie(6, 0.0f);
    diffsim::ConvertRigidGradientQuaternionToLie(kTurned, quaternion, lie, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Each angular entry is half the quaternion gradient dotted with (axis times q). For x that
    // product is (k, -k, 0, 0) with k = 0.7071, giving 0.5 * 0.7071 * (0.1 - 0.2) = -0.0353553;
    // for y it is 0.5 * 0.7071 * (0.1 + 0.2) = 0.1060660. The translation part passes through
    // unchanged.
    ExpectNear(lie, {1.0f, 2.0f, 3.0f, -0.0353553f, 0.1060660f, -0.0353553f}, "quaternion to Lie");

    const std::vector<float> lieIn{1.0f, 2.0f, 3.0f, 0.5f, -1.0f, 2.0f};
    std::vector<float> quat(7, 0.0f);
    diffsim::ConvertRigidGradientLieToQuaternion(kTurned, lieIn, quat, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The factor is now 2 instead of a half: x is 2 * 0.7071 * (0.5 - 1.0) = -0.7071068, and z and
    // w are plus and minus 2 * 0.7071 * 2.0. The result is perpendicular to the quaternion, as its
    // z and w entries cancel.
    ExpectNear(quat, {1.0f, 2.0f, 3.0f, -0.7071068f, -2.1213203f, 2.8284271f, -2.8284271f}, "Lie to quaternion");
    // The round trip is exact, up to rounding, only when it starts from the Lie form. Starting
    // from a quaternion gradient would lose the part along the quaternion itself, which changes
    // its length and not the rotation.
    std::vector<float> back(6, 0.0f);
    diffsim::ConvertRigidGradientQuaternionToLie(kTurned, quat, back, error);
    ExpectNear(back, lieIn, "and back");

    // This conversion works in place, so the one six-entry vector is both input and output.
    std::vector<float> rotationVector{1.0f, 2.0f, 3.0f, 1.0f, 0.0f, 0.0f};
    diffsim::ConvertRigidGradientLieToRotationVector(kTurned, rotationVector, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // At an angle of pi/2 both sin(angle)/angle and (1 - cos(angle))/angle equal 2/pi = 0.6366198,
    // which gives the x and y entries their equal size.
    ExpectNear(rotationVector, {1.0f, 2.0f, 3.0f, 0.6366198f, -0.6366198f, 0.0f}, "Lie to rotation vector");

    // A quaternion with w < 0 names the same rotation; one not of unit length is normalised.
    for (const Quaternion& q : {Quaternion{0.0f, 0.0f, -kHalf, -kHalf}, Quaternion{0.0f, 0.0f, 2.0f, 2.0f}}) {
        // The pose also has a translation of 5 on each axis here, which must not affect the
        // result: the gradient depends on the rotation alone.
        std::vector<float> same{1.0f, 2.0f, 3.0f, 1.0f, 0.0f, 0.0f};
        diffsim::ConvertRigidGradientLieToRotationVector(TransformRT{q, {5.0f, 5.0f, 5.0f}}, same, error);
        ExpectNear(same, rotationVector, "same rotation");
    }
    // Identity and tiny rotations: G is I - K/2, so a gradient along the axis stays.
    std::vector<float> identity{0.0f, 0.0f, 0.0f, 0.3f, -0.2f, 0.1f};
    diffsim::ConvertRigidGradientLieToRotationVector(TransformRT{}, identity, error);
    ExpectNear(identity, {0.0f, 0.0f, 0.0f, 0.3f, -0.2f, 0.1f}, "identity");
    // Either side of G's first-order threshold gives nearly the same matrix.
    for (const float th : {0.017f, 0.0185f}) {
        // A turn by th about y, built from the half angle. The two angles lie on both sides of the
        // threshold, so a jump between the two formulas above the 1e-4 tolerance would show.
        const TransformRT small{Quaternion{0.0f, std::sin(0.5f * th), 0.0f, std::cos(0.5f * th)}, {}};
        std::vector<float> g{0.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f};
        diffsim::ConvertRigidGradientLieToRotationVector(small, g, error);
        EXPECT_NEAR(g[3], 1.0f, 1e-4f) << th;
        // For th = 0.017 the expected entry is 0.0085, and for 0.0185 it is 0.00925.
        EXPECT_NEAR(g[5], 0.5f * th, 1e-4f) << th; // -K/2 row 2 column 0 is +r_y/2
    }
}

TEST(GradientConversionsTest, WrongSizesWriteNothing) {
    struct Case {
        const char* what;
        size_t in;
        // Zero for kind 2, which has no separate output.
        size_t out;
        int kind; // 0 quaternion to Lie, 1 Lie to quaternion, 2 Lie to rotation vector
        const char* message;
    };
    const std::vector<Case> cases = {
        {"q->L in 6", 6, 6, 0, "Invalid input gradient size"},
        {"q->L in 8, out 5", 8, 5, 0, "Invalid input gradient size"},
        {"q->L out 7", 7, 7, 0, "Invalid output gradient size"},
        {"L->q in 7", 7, 7, 1, "Invalid input gradient size"},
        {"L->q out 6", 6, 6, 1, "Invalid output gradient size"},
        {"L->r 7", 7, 0, 2, "Invalid gradient size"},
        {"L->r 5", 5, 0, 2, "Invalid gradient size"},
    };
    for (const Case& c : cases) {
        std::vector<float> in(c.in, 1.0f);
        std::vector<float> out(c.out, 9.0f);
        Error error;
        if (c.kind == 0) {
            diffsim::ConvertRigidGradientQuaternionToLie(kTurned, in, out, error);
        } else if (c.kind == 1) {
            diffsim::ConvertRigidGradientLieToQuaternion(kTurned, in, out, error);
        } else {
            diffsim::ConvertRigidGradientLieToRotationVector(kTurned, in, error);
            // The input is also the output here, so it has to keep its ones after the refusal.
            EXPECT_EQ(in, std::vector<float>(c.in, 1.0f)) << c.what;
        }
        EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
        EXPECT_EQ(out, std::vector<float>(c.out, 9.0f)) << c.what;
    }
}

// The helper computes y += A * x for n rows and six columns. Running n from 1 to 70 covers row
// counts that fill whole blocks of 4, 8, 16 or 32 as well as those that leave a remainder. The
// fixed seed makes the inputs repeat from run to run.
TEST(GradientConversionsTest, MatVecAdd6EqualsTheScalarSums) {
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-2.0f, 2.0f);
    for (int n = 1; n <= 70; ++n) {
        // The column stride is larger than the row count, so code that took the columns as packed
        // would read wrong entries. With n = 2 the stride is 5, and row 1 of column 2 is at 1 + 2
        // * 5 = 11.
        const int ld = n + 3;
        std::vector<float> A(size_t(ld) * 6);
        for (float& a : A) {
            a = value(random);
        }
        float x[6];
        for (float& v : x) {
            v = value(random);
        }
        std::vector<float> y(static_cast<size_t>(n), 0.0f);
        for (float& v : y) {
            v = value(random);
        }
        std::vector<float> want = y;
        for (int i = 0; i < n; ++i) {
            for (int k = 0; k < 6; ++k) {
                // The reference starts from y and adds columns 0 to 5 in order, rounding once per
                // term. The comparison below is exact, so the helper must keep both this order and
                // the fused multiply-add; summing the products first and adding y last could
                // differ in the last bit.
                want[size_t(i)] = std::fma(A[size_t(i + k * ld)], x[k], want[size_t(i)]);
            }
        }
        details::MatVecAdd6(y.data(), n, A.data(), ld, x);
        EXPECT_EQ(y, want) << n << " rows";
    }
}

class TransformBackwardTest : public testing::DifferentiableSceneTest {
protected:
    // Copies the stored gradient out, so a later call cannot change a value already taken. For a
    // standalone rigid body it has six entries, translation then rotation. The actor must already
    // have the component, as the registry's get requires it.
    std::vector<float> StateGrad(Actor* actor) {
        const Vector<float>& v = Reg().get<CDiffStateGrad>(E(actor)).value;
        return std::vector<float>(v.Data(), v.Data() + v.Rows());
    }
    // Reads the same stored gradient in seven-entry form. Reading does not clear it, which is why
    // the tests can read between two seeds.
    std::vector<float> ReadTransform(Actor* actor) {
        std::vector<float> out(7, 0.0f);
        Error error;
        diffsim::SetCenterOfMassTransformBackward(actor, out, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return out;
    }

};

TEST_F(TransformBackwardTest, SeededTransformGradientsReadBackInTheSettersForm) {
    Actor* cube = Cube(TransformRT{kTurned.rotation, {0.0f, 0.0f, 2.0f}});
    MakeDifferentiable();
    const std::vector<float> seed{1.0f, 2.0f, 3.0f, 0.1f, 0.2f, 0.3f, 0.4f};
    Error error;
    diffsim::GetCenterOfMassTransformBackward(cube, seed, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The last two entries differ from the seed because the store keeps just three rotation
    // entries. The seed's part along the quaternion is dropped: its dot product with the rotation
    // is 0.7071 * (0.3 + 0.4) = 0.495, which times 0.7071 is 0.35, so 0.3 becomes -0.05 and 0.4
    // becomes 0.05.
    ExpectNear(ReadTransform(cube), {1.0f, 2.0f, 3.0f, 0.1f, 0.2f, -0.05f, 0.05f}, "read back");
    diffsim::GetCenterOfMassTransformBackward(cube, seed, error);
    // A second seed adds to the first instead of replacing it, so each entry doubles.
    ExpectNear(ReadTransform(cube), {2.0f, 4.0f, 6.0f, 0.2f, 0.4f, -0.1f, 0.1f}, "twice");
    diffsim::ResetBackPropagation(_scene, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ExpectNear(ReadTransform(cube), std::vector<float>(7, 0.0f), "reset");
}

TEST_F(TransformBackwardTest, TheRootGradientTurnsWithTheCentreOfMassOffset) {
    const NdArray<float, 3> offset{0.1f, 0.0f, 0.0f};
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}}, &offset);
    MakeDifferentiable();
    Error error;
    diffsim::GetRootTransformBackward(cube, std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // With the centre of mass held, turning the body moves the root by minus (rotation x offset).
    // A unit z gradient on the root thus gives -(0.1, 0, 0) x (0, 0, 1) = (0, 0.1, 0) on the
    // rotation, and at the identity the quaternion form doubles it to 0.2.
    ExpectNear(ReadTransform(cube), {0.0f, 0.0f, 1.0f, 0.0f, 0.2f, 0.0f, 0.0f}, "root");
    // The centre-of-mass getter has no such term.
    diffsim::ResetBackPropagation(_scene, error);
    diffsim::GetCenterOfMassTransformBackward(cube, std::vector<float>{0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f},
                                              error);
    ExpectNear(StateGrad(cube), {0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f}, "centre of mass");
}

TEST_F(TransformBackwardTest, ALinksGradientGoesToItsRobot) {
    Actor* robot = TwoLinkRobot();
    MakeDifferentiable();
    Error error;
    const entt::entity r = E(robot);
    // Index 1 picks the robot's second member, whose pose follows from the robot's degrees of
    // freedom.
    const entt::entity second = Reg().get<CGroupMembers>(r).actors[1];
    Actor* link = Reg().get<CActorInterface>(second).actor.get();
    ASSERT_TRUE(link->IsNestedLinkActor());
    const std::vector<float> seed{0.0f, 0.0f, 1.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    diffsim::GetCenterOfMassTransformBackward(link, seed, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Span<const float> J = link->GetLinkJacobian(error);
    const int64_t n = int64_t(J.size()) / 6;
    ASSERT_EQ(n, robot->GetNumDofs());
    const Vector<float>& s = Reg().get<CDiffStateGrad>(r).value;
    for (int64_t i = 0; i < n; ++i) {
        // The robot receives the transposed Jacobian times the seed. The Jacobian holds n values
        // for each of six components, and a unit seed on z selects component 2, at 2n to 3n - 1:
        // for n = 7 that would be 14 to 20.
        EXPECT_FLOAT_EQ(s.Data()[i], J[size_t(i + 2 * n)]) << i;
    }
    // The link keeps no gradient of its own; a copy here would split it between two places.
    EXPECT_FALSE(Reg().all_of<CDiffStateGrad>(second));
}

// The refusals in their order; none adds anything.
TEST_F(TransformBackwardTest, RefusalsAddNothing) {
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}});
    MakeDifferentiable();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* what;
        Actor* actor;
        std::vector<float> grad;
        const char* message;
    };
    Actor* soft = SoftCube();
    // The pairs with two faults fix the order of the checks: an unsupported kind of actor is
    // reported before a wrong size.
    const std::vector<Case> cases = {
        {"soft", soft, std::vector<float>(7, 1.0f), "Only rigid actors (including links) are supported."},
        {"soft and size 8", soft, std::vector<float>(8, 1.0f), "Only rigid actors (including links) are supported."},
        {"static", _plane, std::vector<float>(7, 1.0f), "Only rigid actors (including links) are supported."},
        {"static and size 6", _plane, std::vector<float>(6, 1.0f),
         "Only rigid actors (including links) are supported."},
        {"size 6", cube, std::vector<float>(6, 1.0f), "gradOutput size must be 7."},
        {"size 8", cube, std::vector<float>(8, 1.0f), "gradOutput size must be 7."},
        {"NaN", cube, {1.0f, 1.0f, nan, 1.0f, 1.0f, 1.0f, 1.0f}, "gradOutput must be finite."},
        {"null", nullptr, std::vector<float>(7, 1.0f), "Invalid actor"},
    };
    for (const Case& c : cases) {
        // Both getters' backward calls must refuse with the same messages.
        for (const bool root : {false, true}) {
            Error error;
            if (root) {
                diffsim::GetRootTransformBackward(c.actor, c.grad, error);
            } else {
                diffsim::GetCenterOfMassTransformBackward(c.actor, c.grad, error);
            }
            EXPECT_STREQ(error.GetMessage(), c.message) << c.what;
            // The cube is checked after every case, including those aimed at another actor, so an
            // addition to the wrong body would show as well.
            EXPECT_EQ(StateGrad(cube), std::vector<float>(6, 0.0f)) << c.what;
        }
    }
    // The setters' backward: kinds and sizes.
    std::vector<float> seven(7, 9.0f);
    Error staticError;
    diffsim::SetCenterOfMassTransformBackward(_plane, seven, staticError);
    EXPECT_STREQ(staticError.GetMessage(), "Only standalone rigid actors are supported.");
    std::vector<float> six(6, 9.0f);
    Error sizeError;
    diffsim::SetCenterOfMassTransformBackward(cube, six, sizeError);
    EXPECT_STREQ(sizeError.GetMessage(), "outGradTransform size must be 7.");
    std::vector<float> linear(3, 9.0f);
    // Only the angular size is wrong. The linear output must still hold its 9s below, so both
    // sizes have to be checked before either output is written.
    std::vector<float> angular(2, 9.0f);
    Error velocityError;
    diffsim::SetVelocityBackward(cube, linear, angular, velocityError);
    EXPECT_STREQ(velocityError.GetMessage(), "outGradAngularVel size must be 3.");
    EXPECT_EQ(seven, std::vector<float>(7, 9.0f));
    EXPECT_EQ(six, std::vector<float>(6, 9.0f));
    EXPECT_EQ(linear, std::vector<float>(3, 9.0f));
}

TEST_F(TransformBackwardTest, ASceneNotDifferentiableRefusesEveryCall) {
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}});
    const char* refused = "The scene is not differentiable";
    std::vector<float> seven(7, 1.0f);
    // Each call gets its own Error, so every message is known to come from the call just made and
    // not from an earlier refusal.
    Error a;
    diffsim::GetCenterOfMassTransformBackward(cube, seven, a);
    EXPECT_STREQ(a.GetMessage(), refused);
    Error b;
    diffsim::GetRootTransformBackward(cube, seven, b);
    EXPECT_STREQ(b.GetMessage(), refused);
    Error c;
    diffsim::SetCenterOfMassTransformBackward(cube, seven, c);
    EXPECT_STREQ(c.GetMessage(), refused);
    std::vector<float> three(3, 1.0f);
    Error d;
    diffsim::SetVelocityBackward(cube, three, three, d);
    EXPECT_STREQ(d.GetMessage(), refused);
    std::vector<int> dofs{0};
    std::vector<float> one(1, 1.0f);
    Error e;
    diffsim::SetExternalForcesOnDofsBackward(cube, dofs, one, e);
    EXPECT_STREQ(e.GetMessage(), refused);
    // The vector was the gradient input of two calls and the output of a third, so it must come
    // through all of them unchanged.
    EXPECT_EQ(seven, std::vector<float>(7, 1.0f));
}

TEST_F(TransformBackwardTest, VelocityAndForceGradientsReadBack) {
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}});
    MakeDifferentiable();
    // The step gives the scene the time step that the velocity gradient is scaled by.
    _scene->Step(0.02);
    const entt::entity c = E(cube);
    Vector<float>& derived = Reg().get<CDiffDerivedStepGrad>(c).value;
    Vector<float>& forces = Reg().get<CDiffForceGrad>(c).value;
    for (int i = 0; i < 6; ++i) {
        // The stored gradients are written directly, with no back-propagation, so the expected
        // values below depend on the readers alone.
        derived.Data()[i] = float(i + 1);
        forces.Data()[i] = 10.0f * float(i + 1);
    }
    std::vector<float> linear(3), angular(3);
    Error error;
    diffsim::SetVelocityBackward(cube, linear, angular, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const float dt = float(Reg().ctx().get<CSceneTime>()._deltaSeconds);
    EXPECT_FLOAT_EQ(dt, 0.02f);
    // A velocity gradient is the derived-step gradient times the time step: the first linear entry
    // is 1 * 0.02 = 0.02 and the last angular one is 6 * 0.02 = 0.12.
    ExpectNear(linear, {dt, 2 * dt, 3 * dt}, "linear");
    ExpectNear(angular, {4 * dt, 5 * dt, 6 * dt}, "angular");

    std::vector<float> out(2, 0.0f);
    diffsim::SetExternalForcesOnDofsBackward(cube, std::vector<int>{5, 1}, out, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Outputs follow the order of the requested indices, unsorted and without a time-step factor:
    // index 5 gives 10 * 6 = 60, then index 1 gives 10 * 2 = 20.
    EXPECT_EQ(out, (std::vector<float>{60.0f, 20.0f}));

    // Every index is checked before any output is written.
    struct Case {
        const char* what;
        std::vector<int> dofs;
        size_t outputs;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"sizes", {0, 1}, 3, "Sizes do not match."},
        {"duplicate", {2, 2}, 2, "External force DoF indices must be unique."},
        {"out of range last", {0, 1, 6}, 3, "DOF index out of range."},
        {"negative", {3, -1}, 2, "DOF index out of range."},
    };
    for (const Case& k : cases) {
        // In the case {0, 1, 6} the first two indices are valid, so writing while checking would
        // replace two of these markers before the refusal.
        std::vector<float> outputs(k.outputs, -7.0f);
        Error refused;
        diffsim::SetExternalForcesOnDofsBackward(cube, k.dofs, outputs, refused);
        EXPECT_STREQ(refused.GetMessage(), k.message) << k.what;
        EXPECT_EQ(outputs, std::vector<float>(k.outputs, -7.0f)) << k.what;
    }
    Error staticError;
    std::vector<float> one(1, -7.0f);
    diffsim::SetExternalForcesOnDofsBackward(_plane, std::vector<int>{0}, one, staticError);
    EXPECT_STREQ(staticError.GetMessage(), "Only articulated and standalone rigid actors are supported.");
}

// A full restore brings back the captured gradients; the pair restore of back-propagation keeps
// the current ones.
TEST_F(TransformBackwardTest, GradientsAreCapturedButSurviveThePairRestore) {
    Actor* cube = Cube(TransformRT{Quaternion{}, {0.0f, 0.0f, 2.0f}});
    MakeDifferentiable();
    Error error;
    const std::vector<float> seed{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f};
    // The first step sizes the solver's per-actor records; the states are taken after it.
    _scene->Step(0.01);
    diffsim::GetCenterOfMassTransformBackward(cube, seed, error);
    // The captured state holds one seed, so its x gradient is 1.
    const StateHandle before = _scene->CaptureState(error);
    _scene->Step(0.01);
    const StateHandle after = _scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    diffsim::GetCenterOfMassTransformBackward(cube, seed, error);
    diffsim::GetCenterOfMassTransformBackward(cube, seed, error);
    // Two more seeds make 1 + 2 = 3. The step in between neither clears nor changes the stored
    // gradient.
    ASSERT_EQ(StateGrad(cube)[0], 3.0f);

    Error full;
    _scene->RestoreState(before, false, full);
    ASSERT_TRUE(full.IsOK()) << full.GetMessage();
    // Back from 3 to the captured 1: gradients added after the capture are discarded.
    EXPECT_EQ(StateGrad(cube)[0], 1.0f);
    diffsim::GetCenterOfMassTransformBackward(cube, seed, error);
    diffsim::GetCenterOfMassTransformBackward(cube, seed, error);
    Error pair;
    // Both states were captured with a gradient of 1, so a pair restore that brought gradients
    // back would leave 1 here. It has to stay at 3, or back-propagating through several steps
    // would lose what it had accumulated.
    static_cast<SceneImpl*>(_scene)->RestoreStatePair(after, before, pair);
    ASSERT_TRUE(pair.IsOK()) << pair.GetMessage();
    EXPECT_EQ(StateGrad(cube)[0], 3.0f);
}

// Boundary conditions are not differentiated: a differentiable scene refuses them through the
// public interface, keeping none.
TEST_F(TransformBackwardTest, BoundaryConditionsAreRefusedInADifferentiableScene) {
    MakeDifferentiable();
    Actor* soft = SoftCube();
    Error error;
    const std::vector<int> dofs{0, 1, 2};
    const std::vector<float> values{0.0f, 0.0f, 0.0f};
    soft->AddBoundaryConditionDofsWorld(dofs, values, error);
    EXPECT_STREQ(error.GetMessage(), "Dirichlet boundary conditions are not supported in differentiable scenes.");
    // The message alone would not show that the conditions were dropped, so the actor's own list
    // is checked too.
    EXPECT_TRUE(soft->GetBoundaryConditionDofs().empty());
}

} // namespace
} // namespace tarvo
