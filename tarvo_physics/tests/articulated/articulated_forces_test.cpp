/*
 * Checks the joint kernels and the assembly built on them: damping, friction, inertia and external
 * forces of an articulated body. The first group of tests calls the scalar and rigid kernels
 * directly and compares gradients and Hessians with central differences or hand-worked values. The
 * second group builds a four-joint chain with 11 DOFs and checks which entries of the reduced
 * block each assembly call touches. Kernels and assemblers add to what they are given, so each
 * block starts from zero, and a helper that wants one quantity passes null for the others. The
 * chain fixture is built anew in each test that uses it, and a parameter changed for one step is
 * set back before the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <variant>
#include <vector>

#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_forces.h"
#include "articulated/tarvo_articulated_reduced_block.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

using articulated::compound::AssembleDampingForces;
using articulated::compound::AssembleExternalForces;
using articulated::compound::AssembleFrictionForces;
using articulated::compound::AssembleInertiaForces;
using articulated::compound::AssembleJointTerms;
using Vec3 = NdArray<float, 3>;

// The two targets choose which state the gradient is taken against: the current one, or the one at
// the start of the stage, which the enum calls PreviousState.
constexpr GradTarget kCurrent = GradTarget::CurrentState;
constexpr GradTarget kStageStart = GradTarget::PreviousState;

// Builds a transform from a rotation vector, whose length is the angle in radians, and a
// translation. For example {0, 0.03, 0} is a turn of 0.03 about y.
TransformRT MakeTransform(const Vec3& rotationVector, const Vec3& translation) {
    const float angle = std::sqrt(rotationVector[0] * rotationVector[0] + rotationVector[1] * rotationVector[1] +
                                  rotationVector[2] * rotationVector[2]);
    TransformRT t;
    // A zero vector has no direction to use as an axis, so the rotation then keeps the value
    // TransformRT starts with.
    if (angle > 0.0f) {
        t.rotation = AxisAngleToQuaternion(rotationVector, angle);
    }
    t.translation = translation;
    return t;
}

// The transform moved by a world-frame increment: translation + d[0..2], rotation exp([d[3..5]]) R.
TransformRT Perturbed(const TransformRT& t, int component, float step) {
    TransformRT out = t;
    if (component < 3) {
        out.translation[size_t(component)] += step;
        return out;
    }
    Vec3 axis{};
    axis[size_t(component - 3)] = 1.0f;
    // Multiplying the increment on the left makes it a world-frame turn; on the right it would be
    // a body-frame one and the rigid gradient checks would compare different quantities.
    // Normalizing keeps rounding in the product from leaking into the energy.
    out.rotation = (AxisAngleToQuaternion(axis, step) * t.rotation).Normalized();
    return out;
}

// Takes the levels first and then the speeds: peak force is coulomb + stiction, reached at
// falloff, and stribeck sets how fast the extra part decays beyond it. A zero falloff or stribeck
// switches that part of the curve off.
ArticulatedJointFrictionParams Friction(float coulomb, float stiction, float falloff, float stribeck) {
    ArticulatedJointFrictionParams p;
    p.coulomb = coulomb;
    p.stictionExtra = stiction;
    p.falloffVel = falloff;
    p.stribeckVel = stribeck;
    return p;
}

// A scalar kernel as (q, q0, energy, grad, hess) for the derivative checks below.
using ScalarKernel = std::function<void(float, float, double*, float*, float*)>;

// One row of the derivative table. Both kernels must describe the same energy and differ only in
// the state they differentiate by, because the test evaluates them at the same q and q0 and
// compares their energies.
struct ScalarCase {
    const char* name;
    ScalarKernel current;
    ScalarKernel stageStart;
    float q;
    float q0;
    // Whether the Hessian is the exact second derivative (not fitted or clamped).
    bool exactHessian;
};

// Starts from zero because the kernel adds, and passes null for the gradient and Hessian so that
// the energy is obtained alone. The result is a double so that differences of nearby energies lose
// no more digits.
double ScalarEnergy(const ScalarKernel& kernel, float q, float q0) {
    double e = 0.0;
    kernel(q, q0, &e, nullptr, nullptr);
    return e;
}

float ScalarGradient(const ScalarKernel& kernel, float q, float q0) {
    float g = 0.0f;
    kernel(q, q0, nullptr, &g, nullptr);
    return g;
}

TEST(ArticulatedJointKernels, ScalarGradientsAndHessiansMatchCentralDifferences) {
    const float h = 0.01f;
    // Builds a friction kernel for one target. The target travels as an integral_constant because
    // a function argument cannot serve as a template argument, while the value in its type can.
    // Parameters and h are captured by copy, since the returned closure lives on inside the case
    // table.
    const auto friction = [h](ArticulatedJointFrictionParams p, auto target) {
        return [p, h, target](float q, float q0, double* e, float* g, float* H) {
            AddSingleDofFriction<decltype(target)::value>(false, false, p, h, q, q0, e, g, H);
        };
    };
    using Cur = std::integral_constant<GradTarget, kCurrent>;
    using Old = std::integral_constant<GradTarget, kStageStart>;
    // The friction rows are placed by speed, (q - q0) / h with h = 0.01. The first moves at 1,
    // under its falloff of 2; the second at 1, past its falloff of 0.5 and so in the decay; the
    // third at -5, past the falloff with no decay, which also covers the negative direction.
    const std::vector<ScalarCase> cases = {
        {"damping",
         [h](float q, float q0, double* e, float* g, float* H) {
             AddSingleDofDamping<kCurrent>(q, 2.5f, q0, h, e, g, H);
         },
         [h](float q, float q0, double* e, float* g, float* H) {
             AddSingleDofDamping<kStageStart>(q, 2.5f, q0, h, e, g, H);
         },
         0.31f, 0.25f, true},
        {"inertia",
         [h](float q, float q0, double* e, float* g, float* H) {
             AddSingleDofInertia<kCurrent>(q, 0.7f, q0, 1.5f, h, e, g, H);
         },
         [h](float q, float q0, double* e, float* g, float* H) {
             AddSingleDofInertia<kStageStart>(q, 0.7f, q0, 1.5f, h, e, g, H);
         },
         0.31f, 0.28f, true},
        {"friction below the falloff speed", friction(Friction(0.4f, 0.2f, 2.0f, 0.0f), Cur{}),
         friction(Friction(0.4f, 0.2f, 2.0f, 0.0f), Old{}), 0.01f, 0.0f, true},
        {"friction in the Stribeck decay", friction(Friction(0.4f, 0.3f, 0.5f, 1.0f), Cur{}),
         friction(Friction(0.4f, 0.3f, 0.5f, 1.0f), Old{}), 0.01f, 0.0f, true},
        {"friction without decay", friction(Friction(0.4f, 0.0f, 0.5f, 0.0f), Cur{}),
         friction(Friction(0.4f, 0.0f, 0.5f, 0.0f), Old{}), -0.05f, 0.0f, true},
    };
    for (const ScalarCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The step scales with the displacement so that q ± step stays on the same branch of the
        // friction curve: a displacement of 0.01 gives a step of 1e-5, a change in speed of only
        // 0.001. The inner floor of 1e-3 keeps the step from vanishing when q and q0 nearly
        // coincide.
        const float step = 1e-3f * std::max(std::fabs(c.q - c.q0), 1e-3f);
        const double numeric =
            (ScalarEnergy(c.current, c.q + step, c.q0) - ScalarEnergy(c.current, c.q - step, c.q0)) / (2.0 * step);
        const float g = ScalarGradient(c.current, c.q, c.q0);
        EXPECT_NEAR(g, numeric, 1e-3 * std::fabs(numeric) + 1e-5);

        // Here q stays put and q0 moves, so the quotient is the derivative by the stage-start
        // position. For energies that depend on q - q0 it has the opposite sign to the one above.
        const double numericOld =
            (ScalarEnergy(c.stageStart, c.q, c.q0 + step) - ScalarEnergy(c.stageStart, c.q, c.q0 - step)) /
            (2.0 * step);
        EXPECT_NEAR(ScalarGradient(c.stageStart, c.q, c.q0), numericOld, 1e-3 * std::fabs(numericOld) + 1e-5);

        // The same energy for both targets.
        EXPECT_DOUBLE_EQ(ScalarEnergy(c.current, c.q, c.q0), ScalarEnergy(c.stageStart, c.q, c.q0));

        if (c.exactHessian) {
            float hess = 0.0f;
            c.current(c.q, c.q0, nullptr, nullptr, &hess);
            // Differencing the analytic gradient once is far less noisy than differencing the
            // energy twice, and the gradient has already been checked above.
            const float numericHess =
                (ScalarGradient(c.current, c.q + step, c.q0) - ScalarGradient(c.current, c.q - step, c.q0)) /
                (2.0f * step);
            // The absolute part of the tolerance matters where the Hessian is zero, as in friction
            // without decay: the force is constant there and a purely relative bound would shrink
            // to nothing.
            EXPECT_NEAR(hess, numericHess, 2e-3f * std::fabs(numericHess) + 1e-2f);
        }
    }
}

TEST(ArticulatedJointKernels, KernelsAddToTheirOutputsAndSkipNullOnes) {
    // Non-zero starting values tell adding apart from overwriting: a kernel that assigned its
    // results would give 0.08, 0.8 and 4 instead of 1.08, 2.8 and 7.
    double e = 1.0;
    float g = 2.0f;
    float H = 3.0f;
    AddSingleDofDamping<kCurrent>(0.3f, 2.0f, 0.1f, 0.5f, &e, &g, &H);
    // k = 4, d = 0.2.
    EXPECT_NEAR(e, 1.0 + 0.08, 1e-6);
    EXPECT_FLOAT_EQ(g, 2.0f + 0.8f);
    EXPECT_FLOAT_EQ(H, 3.0f + 4.0f);
    // The stage-start gradient is -k d = -0.8, the exact opposite of the current one, so adding it
    // to 2.8 brings g back to 2. The null energy and Hessian must simply be skipped.
    AddSingleDofDamping<kStageStart>(0.3f, 2.0f, 0.1f, 0.5f, nullptr, &g, nullptr);
    EXPECT_FLOAT_EQ(g, 2.0f);

    // Inertia: the Hessian is m / h^2 for every target.
    for (float hess : {0.0f}) {
        // With m = 2 and h = 0.5 the expected Hessian is 2 / 0.25 = 8.
        AddSingleDofInertia<GradTarget::DerivedState>(0.3f, 2.0f, 0.1f, 0.0f, 0.5f, nullptr, nullptr, &hess);
        EXPECT_FLOAT_EQ(hess, 8.0f);
    }
    float g2 = 0.0f;
    AddSingleDofInertia<GradTarget::DerivedState>(0.3f, 2.0f, 0.1f, 0.1f, 0.5f, nullptr, &g2, nullptr);
    // a = 0.4 - 0.1, -(m / h) a.
    EXPECT_NEAR(g2, -4.0f * 0.3f, 1e-6f);
}

TEST(ArticulatedJointKernels, FrictionAtRestAndItsForceLevels) {
    const float h = 0.002f;
    const float mu = 0.5f + 0.25f;
    double e = 0.0;
    float g = 0.0f;
    float H = 0.0f;
    // With q equal to q0 the energy and force must be exactly zero, while the Hessian is the slope
    // of the force at zero speed, 2 mu / falloffVel, divided by h. Here that is 0.75 * 20 / 0.002
    // = 7500, finite although the direction of motion is undefined.
    AddSingleDofFriction<kCurrent>(false, false, Friction(0.5f, 0.25f, 0.1f, 0.0f), h, 1.0f, 1.0f, &e, &g, &H);
    EXPECT_EQ(e, 0.0);
    EXPECT_EQ(g, 0.0f);
    EXPECT_FLOAT_EQ(H, mu * (2.0f / 0.1f) / h);

    // Without falloff and decay the force is the coulomb level at any non-zero speed.
    for (const float dq : {1e-6f, 0.01f, -0.3f}) {
        float force = 0.0f;
        AddSingleDofFriction<kCurrent>(false, false, Friction(0.5f, 0.0f, 0.0f, 0.0f), h, dq, 0.0f, nullptr, &force,
                                       nullptr);
        EXPECT_FLOAT_EQ(force, std::copysign(0.5f, dq));
    }

    // Past the peak at falloffVel the force decays from coulomb + stictionExtra towards coulomb.
    const ArticulatedJointFrictionParams stribeck = Friction(0.5f, 0.25f, 0.01f, 0.05f);
    float atPeak = 0.0f;
    float far = 0.0f;
    // With h = 1 the displacement is the speed, so 0.01 lands exactly on the peak. At 5 the extra
    // part has decayed over roughly a hundred times the Stribeck speed of 0.05 and only coulomb
    // remains.
    AddSingleDofFriction<kCurrent>(false, false, stribeck, 1.0f, 0.01f, 0.0f, nullptr, &atPeak, nullptr);
    AddSingleDofFriction<kCurrent>(false, false, stribeck, 1.0f, 5.0f, 0.0f, nullptr, &far, nullptr);
    EXPECT_NEAR(atPeak, mu, 1e-5f);
    EXPECT_NEAR(far, 0.5f, 1e-5f);

    // In the decay the exact Hessian is negative; the fitted one is the secant, never negative, and
    // projection clamps the exact one at zero.
    float exact = 0.0f;
    float fitted = 0.0f;
    float projected = 0.0f;
    // The first flag asks for the fitted Hessian and the second for projection. Speed 0.04 lies
    // past the peak at 0.01 but within the decay, where force still falls as speed grows, which is
    // what makes the exact value negative.
    AddSingleDofFriction<kCurrent>(false, false, stribeck, 1.0f, 0.04f, 0.0f, nullptr, nullptr, &exact);
    AddSingleDofFriction<kCurrent>(true, false, stribeck, 1.0f, 0.04f, 0.0f, nullptr, nullptr, &fitted);
    AddSingleDofFriction<kCurrent>(false, true, stribeck, 1.0f, 0.04f, 0.0f, nullptr, nullptr, &projected);
    float force = 0.0f;
    AddSingleDofFriction<kCurrent>(false, false, stribeck, 1.0f, 0.04f, 0.0f, nullptr, &force, nullptr);
    EXPECT_LT(exact, 0.0f);
    // The secant is force over displacement, so it keeps the sign of their product and stays
    // positive even where the tangent points down.
    EXPECT_FLOAT_EQ(fitted, force / 0.04f);
    EXPECT_EQ(projected, 0.0f);
}

using RigidKernel = std::function<void(const TransformRT&, const TransformRT&, double*, JointGradient*, JointHessian*)>;

double RigidEnergy(const RigidKernel& k, const TransformRT& T, const TransformRT& T0) {
    double e = 0.0;
    k(T, T0, &e, nullptr, nullptr);
    return e;
}

// The gradient against central differences of the energy along world-frame increments of T (the
// current target) or of T0 (the stage-start target).
// Energies are formed in single precision: a stiff one (damping) wants a wider step to keep their
// rounding out of the quotient, a rate-dependent one (friction) a step well inside h.
void ExpectRigidGradient(const RigidKernel& k, bool ofStageStart, const TransformRT& T, const TransformRT& T0,
                         float step) {
    JointGradient g;
    k(T, T0, nullptr, &g, nullptr);
    // Components 0-2 move the translation and 3-5 turn about the world axes, the same order as the
    // entries of the gradient. Only the state being differentiated is moved; the other is passed
    // unchanged.
    for (int c = 0; c < 6; ++c) {
        const double plus =
            ofStageStart ? RigidEnergy(k, T, Perturbed(T0, c, step)) : RigidEnergy(k, Perturbed(T, c, step), T0);
        const double minus =
            ofStageStart ? RigidEnergy(k, T, Perturbed(T0, c, -step)) : RigidEnergy(k, Perturbed(T, c, -step), T0);
        const double numeric = (plus - minus) / (2.0 * step);
        // The fixed 2e-3 absorbs single-precision rounding in the energies, which would otherwise
        // dominate for components whose gradient is small.
        EXPECT_NEAR(g[size_t(c)], numeric, 1e-3 * std::fabs(numeric) + 2e-3) << "component " << c;
    }
}

TEST(ArticulatedJointKernels, RigidGradientsMatchCentralDifferences) {
    const float h = 0.01f;
    const TransformRT T0 = MakeTransform({0.2f, -0.4f, 0.3f}, {0.1f, 0.2f, 0.3f});
    const ArticulatedJointFrictionParams p = Friction(0.4f, 0.2f, 0.5f, 2.0f);
    // Rotations whose squared angle lies above and below the switch to the first-order map.
    for (const Vec3 turn : {Vec3{0.05f, 0.02f, -0.03f}, Vec3{0.3f, -0.2f, 0.1f}, Vec3{0.01f, 0.005f, 0.0f}}) {
        const TransformRT relative = MakeTransform(turn, {0.0f, 0.0f, 0.0f});
        TransformRT T = T0;
        // The turn is applied on the left of T0, so it is the world-frame rotation from the stage
        // start to the current state, whose size selects the branch of the rotation map.
        T.rotation = (relative.rotation * T0.rotation).Normalized();
        T.translation = {0.13f, 0.18f, 0.33f};
        SCOPED_TRACE(turn[0]);
        ExpectRigidGradient([h](const TransformRT& a, const TransformRT& b, double* e, JointGradient* g,
                                JointHessian* H) { AddRigidBodyDamping<kCurrent>(a, 3.0f, b, h, e, g, H); },
                            false, T, T0, 1e-2f);
        ExpectRigidGradient([h](const TransformRT& a, const TransformRT& b, double* e, JointGradient* g,
                                JointHessian* H) { AddRigidBodyDamping<kStageStart>(a, 3.0f, b, h, e, g, H); },
                            true, T, T0, 1e-2f);
        // The translation moves by about 0.047 in h = 0.01, a speed near 4.7 and far past the
        // falloff of 0.5. A step of 1e-4 alters that speed by 0.01, small enough to stay within
        // one part of the curve.
        ExpectRigidGradient(
            [h, p](const TransformRT& a, const TransformRT& b, double* e, JointGradient* g, JointHessian* H) {
                AddRigidBodyFriction<kCurrent>(false, false, p, h, a, b, e, g, H);
            },
            false, T, T0, 1e-4f);
        ExpectRigidGradient(
            [h, p](const TransformRT& a, const TransformRT& b, double* e, JointGradient* g, JointHessian* H) {
                AddRigidBodyFriction<kStageStart>(false, false, p, h, a, b, e, g, H);
            },
            true, T, T0, 1e-4f);
    }
}

TEST(ArticulatedJointKernels, RigidDampingAtRestIsIsotropicAndFrictionHessianIsProjected) {
    const TransformRT T = MakeTransform({0.3f, 0.1f, -0.2f}, {1.0f, 2.0f, 3.0f});
    JointHessian H;
    double e = 0.0;
    JointGradient g;
    // Passing the same transform twice gives zero relative motion, so only the Hessian is left: c
    // / h = 2 / 0.5 = 4 on the diagonal for translation and rotation alike.
    AddRigidBodyDamping<kCurrent>(T, 2.0f, T, 0.5f, &e, &g, &H);
    EXPECT_NEAR(e, 0.0, 1e-6);
    for (int a = 0; a < 6; ++a) {
        EXPECT_NEAR(g[size_t(a)], 0.0f, 1e-6f);
        for (int b = 0; b < 6; ++b) {
            const bool crossBlock = (a < 3) != (b < 3);
            EXPECT_NEAR(H(a, b), a == b ? 4.0f : 0.0f, 1e-5f) << a << "," << b;
            // These blocks must be exactly zero and not just small, because translation and
            // rotation are damped independently and nothing may be written between them.
            if (crossBlock) {
                EXPECT_EQ(H(a, b), 0.0f);
            }
        }
    }

    // In the decay the exact friction Hessian has a negative direction; projection removes it.
    const ArticulatedJointFrictionParams p = Friction(0.5f, 0.25f, 0.01f, 0.05f);
    // Moves 0.04 along x and turns by a small angle against T. With h = 1 the translation speed is
    // 0.04, past the peak at 0.01, so the second derivative along x is negative.
    const TransformRT moved = MakeTransform({0.34f, 0.1f, -0.2f}, {1.04f, 2.0f, 3.0f});
    JointHessian exact;
    JointHessian projected;
    AddRigidBodyFriction<kCurrent>(false, false, p, 1.0f, moved, T, nullptr, nullptr, &exact);
    AddRigidBodyFriction<kCurrent>(false, true, p, 1.0f, moved, T, nullptr, nullptr, &projected);
    EXPECT_LT(exact(0, 0), 0.0f);
    for (int a = 0; a < 6; ++a) {
        // A positive semidefinite matrix cannot have a negative diagonal entry, so this is a
        // necessary sign of the projection, not a full proof of it.
        EXPECT_GE(projected(a, a), 0.0f);
    }
}

// A chain with one joint of each kind that the terms handle: a Free root, then Revolute,
// Prismatic and Spherical joints (DOFs 0-5, 6, 7, 8-10).
std::shared_ptr<const ArticulatedBodyShape> MixedChain() {
    ArticulatedActorParams params =
        testing::JointChain({ArticulatedJointType::Free, ArticulatedJointType::Revolute,
                             ArticulatedJointType::Prismatic, ArticulatedJointType::Spherical},
                            {0.0f, 0.0f, 1.0f}, 0.3f);
    for (ArticulatedLinkParams& link : params.links) {
        link.mass = 1.0f;
    }
    Error error;
    // Correction runs before validation so that the corrected parameters are the ones judged. One
    // error object is carried through all three calls and checked once at the end, and a failure
    // is reported without stopping, so the caller may still receive a null shape.
    AutoCorrect(params, error);
    Validate(params, error);
    auto shape = GetArticulatedShape(params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return shape;
}

// Makes an actor block with a zeroed residual and a zeroed dense Hessian. The zeroing is
// essential, since assembly adds to the block, and the dense alternative must be the one stored,
// because the tests read it with std::get, which throws for any other.
CActorSnle ReducedBlock(int32_t numDofs) {
    CActorSnle snle(DResidualMatrix(Matrix<float, -1, -1>(numDofs, numDofs)));
    snle.reducedResidual.Resize(numDofs);
    snle.reducedResidual.SetZero();
    Matrix<float, -1, -1> dense(numDofs, numDofs);
    dense.SetZero();
    snle.reducedDResidual = std::move(dense);
    return snle;
}

// Asks for energy, gradient and Hessian together and leaves every other setting, projection
// included, at its default.
AssemblyParams AllRequests() {
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    return params;
}

TEST(ArticulatedJointTerms, DriverScattersEachJointKindIntoItsDofs) {
    const auto shape = MixedChain();
    ASSERT_NE(shape, nullptr);
    const auto& tables = shape->GetTables();
    const Span<const ArticulatedJointType> types(tables.jointTypes.data(), tables.jointTypes.size());
    const Span<const ArticulatedDofInfo> dofs(tables.jointDofInfos.data(), tables.jointDofInfos.size());
    CActorSnle snle = ReducedBlock(11);
    snle.objective = 0.5;

    std::vector<int> rigidCalls;
    std::vector<int> scalarCalls;
    // Stub kernels fill in values that encode joint and position, so a misplaced entry is
    // recognizable: gradient entry a of joint j is 10 j + a + 1, and Hessian entry (a, b) is 100 j
    // + 10 a + b + 1.
    const auto rigid = [&](int j, double* e, JointGradient* g, JointHessian* H) {
        rigidCalls.push_back(j);
        *e += 1.0;
        for (int a = 0; a < 6; ++a) {
            (*g)[size_t(a)] = float(10 * j + a + 1);
            for (int b = 0; b < 6; ++b) {
                (*H)(a, b) = float(100 * j + 10 * a + b + 1);
            }
        }
        return true;
    };
    const auto scalar = [&](int j, double* e, float* g, float* H) {
        scalarCalls.push_back(j);
        *e += 2.0;
        *g = float(-j);
        *H = float(1000 + j);
        // The Prismatic joint adds nothing.
        return j != 2;
    };
    AssembleJointTerms(AllRequests(), types, dofs, rigid, scalar, snle);

    // Free and Spherical joints go through the rigid callback, Revolute and Prismatic through the
    // scalar one, each in chain order.
    EXPECT_EQ(rigidCalls, (std::vector<int>{0, 3}));
    EXPECT_EQ(scalarCalls, (std::vector<int>{1, 2}));
    // The energy goes in even from a joint whose term returned false: its kernel ran.
    EXPECT_DOUBLE_EQ(snle.objective, 0.5 + 2.0 + 4.0);

    const auto& r = snle.reducedResidual;
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(r[k], float(k + 1));
    }
    EXPECT_EQ(r[6], -1.0f);
    EXPECT_EQ(r[7], 0.0f);
    // The Spherical joint takes its rotation entries only.
    for (int k = 0; k < 3; ++k) {
        // The Spherical joint is joint 3 and its rotation entries are a = 3 to 5, so DOFs 8-10
        // receive 34, 35 and 36.
        EXPECT_EQ(r[8 + k], float(30 + 3 + k + 1));
    }
    const auto& H = std::get<Matrix<float, -1, -1>>(snle.reducedDResidual);
    EXPECT_EQ(H(0, 0), 1.0f);
    EXPECT_EQ(H(4, 5), 10.0f * 4 + 5 + 1);
    // The translation-rotation blocks of the Free joint are not added.
    EXPECT_EQ(H(0, 3), 0.0f);
    EXPECT_EQ(H(3, 0), 0.0f);
    EXPECT_EQ(H(6, 6), 1001.0f);
    EXPECT_EQ(H(7, 7), 0.0f);
    // DOFs 8 and 9 are the joint's local rows 3 and 4, giving 300 + 30 + 4 + 1 = 335.
    EXPECT_EQ(H(8, 9), 300.0f + 10 * 3 + 4 + 1);
    EXPECT_EQ(H(6, 7), 0.0f);

    // Nothing requested: no term runs.
    rigidCalls.clear();
    scalarCalls.clear();
    AssembleJointTerms(AssemblyParams{}, types, dofs, rigid, scalar, snle);
    EXPECT_TRUE(rigidCalls.empty());
    EXPECT_TRUE(scalarCalls.empty());

    // A long robot's block in tree form (each joint's block alone) takes the same entries.
    CActorSnle tree = ReducedBlock(11);
    // The layout must be in place before assembly, as the entries are added into slots that
    // already exist. The Free joint keeps its full 6x6 block, even the translation-rotation parts
    // that stay zero, hence 36 of the 47 stored values.
    articulated::LayOutTreeForm(tree.reducedDResidual, dofs, 11);
    ASSERT_TRUE(articulated::HoldsTreeForm(tree.reducedDResidual));
    EXPECT_EQ(std::get<OwningSparseMatrix>(tree.reducedDResidual).NumNonZeros(), 36 + 1 + 1 + 9);
    AssembleJointTerms(AllRequests(), types, dofs, rigid, scalar, tree);
    for (const ArticulatedDofInfo& joint : dofs) {
        for (int32_t c = 0; c < joint.GetSize(); ++c) {
            for (int32_t r = 0; r < joint.GetSize(); ++r) {
                const int32_t row = joint.offset + r;
                const int32_t col = joint.offset + c;
                // H still holds the dense result from the first run, because the call without
                // requests added nothing to it.
                EXPECT_EQ(articulated::ReducedValue(tree.reducedDResidual, row, col), H(row, col)) << row << ", " << col;
            }
        }
    }
    // Between joints the tree form stores nothing.
    EXPECT_EQ(articulated::ReducedEntry(tree.reducedDResidual, 5, 6), nullptr);
}

// The components of the mixed chain at a given pose, for the assembly operations.
struct ChainState {
    CArticulatedBodyShape shape;
    CArticulatedJointPoseInfo poseInfo;
    CArticulatedJointFrictionParams friction;
    CArticulatedInertiaParams inertia;
    CArticulatedJointTransforms<TimeStep::Current> transforms;
    CArticulatedJointTransforms<TimeStep::StageStart> stageStartTransforms;
    CArticulatedJointVels<TimeStep::StageStart> stageStartVels;
    CArticulatedReducedPose<TimeStep::Current> pose;
    CArticulatedReducedPose<TimeStep::StageStart> stageStartPose;
    CTimeIntegratorState intState;
    CArticulatedProps props;

    ChainState() {
        shape.shape = MixedChain();
        const auto& types = shape.shape->GetTables().jointTypes;
        int32_t offset = 0;
        for (const ArticulatedJointType type : types) {
            // Offsets here index the reduced pose and come from the size each joint takes in it.
            // They are kept apart from DOF offsets: the pose dimension is the sum of these sizes,
            // while the DOF count is set to 11 on its own.
            poseInfo.value.emplace_back(GetJointPoseInfo(type, offset));
            offset += poseInfo.value.back().GetSize();
        }
        pose.value.Resize(offset);
        stageStartPose.value.Resize(offset);
        pose.value.SetZero();
        stageStartPose.value.SetZero();
        friction.value.resize(types.size());
        inertia.value.assign(types.size(), 0.0f);
        transforms.value.resize(types.size());
        stageStartTransforms.value.resize(types.size());
        stageStartVels.value.resize(types.size());
        intState.stageStepSize = 0.01f;
        props.numDofs = 11;
        props.reducedPoseDim = offset;
        // Moved joints: the Revolute by 0.02, the Prismatic by -0.01, the rigid ones a little.
        pose.value[poseInfo.value[1].offset] = 0.32f;
        stageStartPose.value[poseInfo.value[1].offset] = 0.3f;
        pose.value[poseInfo.value[2].offset] = 0.09f;
        stageStartPose.value[poseInfo.value[2].offset] = 0.1f;
        transforms.value[0] = MakeTransform({0.01f, 0.0f, 0.02f}, {0.01f, 0.0f, 0.0f});
        transforms.value[3] = MakeTransform({0.0f, 0.03f, 0.0f}, {0.0f, 0.0f, 0.0f});
    }
};

bool BlockIsZero(const CActorSnle& snle) {
    bool zero = snle.objective == 0.0;
    for (int i = 0; i < snle.reducedResidual.Rows(); ++i) {
        zero = zero && snle.reducedResidual[i] == 0.0f;
    }
    const auto& H = std::get<Matrix<float, -1, -1>>(snle.reducedDResidual);
    for (int i = 0; i < H.Rows(); ++i) {
        for (int j = 0; j < H.Cols(); ++j) {
            zero = zero && H(i, j) == 0.0f;
        }
    }
    return zero;
}

TEST(ArticulatedJointTerms, EachFamilyIsSkippedWithoutParametersAndAddsWithThem) {
    ChainState s;
    CExternalForces noForces;
    // Runs all four families into one block, so each later step also shows that the families
    // without parameters add nothing next to the active one.
    const auto runAll = [&](CActorSnle& out) {
        AssembleDampingForces(AllRequests(), s.shape, s.poseInfo, s.friction, s.transforms, s.stageStartTransforms,
                              s.pose, s.stageStartPose, s.intState, out);
        AssembleFrictionForces(AllRequests(), s.shape, s.poseInfo, s.friction, s.transforms, s.stageStartTransforms,
                               s.pose, s.stageStartPose, s.intState, out);
        AssembleInertiaForces(AllRequests(), ecs::OptionalTag<TagUseNewtonEulerInertia>(false), s.shape, s.poseInfo,
                              s.inertia, s.transforms, s.stageStartTransforms, s.stageStartVels, s.pose,
                              s.stageStartPose, s.intState, out);
        AssembleExternalForces(AllRequests(), s.props, s.shape, s.poseInfo, noForces, s.transforms,
                               s.stageStartTransforms, s.pose, out);
    };
    CActorSnle untouched = ReducedBlock(11);
    runAll(untouched);
    EXPECT_TRUE(BlockIsZero(untouched));

    // Damping on the Revolute joint alone: k = c / h at its DOF (6), gradient k d.
    s.friction.value[1].viscous = 0.5f;
    // With c = 0.5 and h = 0.01 the stiffness is 50. The joint moved by 0.02, so the gradient is 1
    // and the energy 0.01.
    CActorSnle damped = ReducedBlock(11);
    runAll(damped);
    const auto& H = std::get<Matrix<float, -1, -1>>(damped.reducedDResidual);
    EXPECT_FLOAT_EQ(H(6, 6), 50.0f);
    EXPECT_NEAR(damped.reducedResidual[6], 50.0f * 0.02f, 1e-4f);
    EXPECT_NEAR(damped.objective, 0.5 * 50.0 * 0.02 * 0.02, 1e-6);
    EXPECT_EQ(H(7, 7), 0.0f);
    EXPECT_EQ(H(0, 0), 0.0f);
    // Back to zero, or this damping would also appear in the inertia and friction steps below.
    s.friction.value[1].viscous = 0.0f;

    // Armature inertia on the Free root: its translation block m / h^2.
    s.inertia.value[0] = 2.0f;
    CActorSnle inert = ReducedBlock(11);
    runAll(inert);
    const auto& inertH = std::get<Matrix<float, -1, -1>>(inert.reducedDResidual);
    // The expected value is 20000, large enough that single-precision rounding calls for the wide
    // tolerance of 1.
    EXPECT_NEAR(inertH(1, 1), 2.0f / (0.01f * 0.01f), 1.0f);
    EXPECT_EQ(inert.reducedResidual[6], 0.0f);
    s.inertia.value[0] = 0.0f;

    // Friction on the Prismatic joint: its velocity -1 is past the falloff, so the force is the level.
    s.friction.value[2].coulomb = 0.3f;
    s.friction.value[2].falloffVel = 0.1f;
    CActorSnle rubbing = ReducedBlock(11);
    runAll(rubbing);
    // The Prismatic joint moved by -0.01 in 0.01, and the gradient carries the sign of that
    // motion.
    EXPECT_NEAR(rubbing.reducedResidual[7], -0.3f, 1e-5f);
    for (int k = 0; k < 11; ++k) {
        if (k != 7) {
            EXPECT_EQ(rubbing.reducedResidual[k], 0.0f) << k;
        }
    }
}

// The smallest eigenvalue of the rotation block (rows and columns 6-8 of the chain's Hessian: the
// Spherical joint's DOFs 8-10).
float SmallestRotationEigenvalue(const Matrix<float, -1, -1>& H, int32_t o) {
    // Passes the diagonal and then the off-diagonals in the order xy, xz, yz, averaging each
    // mirrored pair because the solver takes a symmetric matrix. Here o is the first DOF of the
    // 3x3 block, and the last of the three values returned is taken as the smallest.
    const Simd<float, 4> lambda =
        ComputeSymmetricEigen3x3(Simd<float, 4>{H(o, o), H(o + 1, o + 1), H(o + 2, o + 2), 0.0f},
                                 Simd<float, 4>{0.5f * (H(o, o + 1) + H(o + 1, o)), 0.5f * (H(o, o + 2) + H(o + 2, o)),
                                                0.5f * (H(o + 1, o + 2) + H(o + 2, o + 1)), 0.0f});
    return lambda[2];
}

TEST(ArticulatedJointTerms, ProjectedInertiaKeepsTheRotationBlockPositive) {
    ChainState s;
    // A spinning Spherical joint: the merit inertia's rotation block loses definiteness.
    s.inertia.value[3] = 1.0f;
    // At 2000 about z the joint would turn by 20 radians within one step of 0.01, whereas the
    // current transform has turned by only -0.3. This large mismatch is what drives an eigenvalue
    // below zero.
    s.stageStartVels.value[3].value.omega = Simd<float, 4>{0.0f, 0.0f, 2000.0f, 0.0f};
    s.transforms.value[3] = MakeTransform({0.0f, 0.0f, -0.3f}, {0.0f, 0.0f, 0.0f});
    const auto assemble = [&](bool project) {
        AssemblyParams params;
        params.assembleDResidual = true;
        params.projectPsd = project;
        CActorSnle out = ReducedBlock(11);
        AssembleInertiaForces(params, ecs::OptionalTag<TagUseNewtonEulerInertia>(false), s.shape, s.poseInfo, s.inertia,
                              s.transforms, s.stageStartTransforms, s.stageStartVels, s.pose, s.stageStartPose,
                              s.intState, out);
        return SmallestRotationEigenvalue(std::get<Matrix<float, -1, -1>>(out.reducedDResidual), 8);
    };
    EXPECT_LT(assemble(false), 0.0f);
    const float projected = assemble(true);
    // Projection lifts the eigenvalue to a tiny positive floor and not to zero; the factor 0.999
    // leaves room for rounding. The upper bound shows that the negative direction was clamped to
    // that floor and not replaced by something stiff.
    EXPECT_GE(projected, 1.1920929e-7f * 0.999f);
    EXPECT_LT(projected, 1e-3f);
}

TEST(ArticulatedJointTerms, ExternalForcesAreLinearAndTheLastEntryForADofHolds) {
    ChainState s;
    CExternalForces forces;
    // DOF 7 appears twice to tell the possible rules apart: keeping the first entry would give a
    // residual of -4, summing would give -2, and keeping the last gives 2. The entries are also
    // out of order, so no sorting is needed.
    forces.dofs = {6, 7, 7, 2, 9};
    forces.forces = {1.5f, 4.0f, -2.0f, 3.0f, 0.5f};
    CActorSnle out = ReducedBlock(11);
    AssembleExternalForces(AllRequests(), s.props, s.shape, s.poseInfo, forces, s.transforms, s.stageStartTransforms,
                           s.pose, out);
    // The residual is the gradient of the energy -f q, hence the force with its sign reversed.
    EXPECT_EQ(out.reducedResidual[6], -1.5f);
    EXPECT_EQ(out.reducedResidual[7], 2.0f);
    EXPECT_EQ(out.reducedResidual[2], -3.0f);
    EXPECT_EQ(out.reducedResidual[9], -0.5f);
    // Energy: -f q of the scalar joints, -F . t of the Free root (t_z = 0), the Spherical turn
    // about y by 0.03 against its torque about y.
    const double expected = -1.5 * 0.32 + 2.0 * 0.09 - 0.5 * std::sin(0.03);
    EXPECT_NEAR(out.objective, expected, 1e-5);
    const auto& H = std::get<Matrix<float, -1, -1>>(out.reducedDResidual);
    for (int i = 0; i < 11; ++i) {
        for (int j = 0; j < 11; ++j) {
            // An energy linear in the pose has no second derivative, so the Hessian must stay
            // untouched even though it was requested.
            EXPECT_EQ(H(i, j), 0.0f);
        }
    }
}

} // namespace
} // namespace tarvo
