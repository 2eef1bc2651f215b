/*
 * Checks the inertia, gravity and external-wrench terms of one rigid body against closed forms,
 * finite differences and repeated runs. The six unknowns are ordered translation x, y, z, then
 * rotation x, y, z. The first group of tests calls the term functions directly on hand-built
 * poses. The second sets component members on a fixture, runs the whole entity assembly and reads
 * the energy, residual and 6x6 block back from a record that keeps its contents between calls
 * within a test. Rotational inertia appears as the second moment J or as the tensor tr(J)I - J, so
 * diag(2, 3, 4) pairs with diag(7, 6, 5).
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/utils/rotation_utils.h"

#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_assembly.h"

namespace tarvo {
namespace {

Matrix3Columns Diagonal(float a, float b, float c) {
    return {Simd<float, 4>{a, 0.0f, 0.0f, 0.0f}, Simd<float, 4>{0.0f, b, 0.0f, 0.0f},
            Simd<float, 4>{0.0f, 0.0f, c, 0.0f}};
}

TransformRT Pose(NdArray<float, 3> t, Quaternion q = Quaternion::Identity()) {
    TransformRT pose;
    pose.rotation = q;
    pose.translation = t;
    return pose;
}

// Quaternion components are ordered x, y, z, w with the scalar last, so angle 0 gives (0, 0, 0,
// 1), the identity. The half angle keeps it at unit length.
Quaternion AboutZ(float angle) {
    return {0.0f, 0.0f, std::sin(angle / 2.0f), std::cos(angle / 2.0f)};
}

// The symmetric velocity part, split into diagonal and off-diagonal lanes, defaults to zero;
// callers that pass only v and w describe a motion whose rotational part is omega alone.
RigidBodyVel Velocity(NdArray<float, 3> v, NdArray<float, 3> w, Simd<float, 4> diag = {}, Simd<float, 4> off = {}) {
    RigidBodyVel vel;
    vel.vcom = {v[0], v[1], v[2], 0.0f};
    vel.omega = {w[0], w[1], w[2], 0.0f};
    vel.vsym[0] = diag;
    vel.vsym[1] = off;
    return vel;
}

// Zeroed on construction, so after one call the members hold just that call's contribution. The
// energy is double while poses, gradient and Hessian are tested in single precision.
struct Outputs {
    double energy = 0.0;
    RigidGradient gradient{};
    RigidHessian hessian{};
};

// Takes j before m, whereas the wrapped function takes the mass first. The gradient target is a
// template argument, so the tests name it explicitly at each call.
template <GradTarget G>
Outputs Merit(const Matrix3Columns& j, float m, float dt, const TransformRT& x1, const TransformRT& x0,
              const RigidBodyVel& v) {
    Outputs o;
    AddRigidBodyInertiaFromMerit<G>(m, j, dt, x1, x0, v, &o.energy, &o.gradient, &o.hessian);
    return o;
}

// The documented case: identity rotations, J = diag(2, 3, 4), m = 5, dt = 0.1.
TEST(RigidInertiaTest, MeritTermOfATranslatingBodyMatchesTheClosedForm) {
    // The predicted position is x0 + dt * v = 0.05 on each axis, leaving offsets (0.05, 0.15,
    // 0.25). The energy is 0.5 * 5 * 0.0875 / 0.01 = 21.875 and the gradient is 500 times the
    // offset, (25, 75, 125). With tr(J) = 9 the rotational diagonal is (7, 6, 5) / 0.01.
    const Outputs o = Merit<GradTarget::CurrentState>(Diagonal(2, 3, 4), 5.0f, 0.1f, Pose({0.1f, 0.2f, 0.3f}),
                                                      Pose({0, 0, 0}), Velocity({0.5f, 0.5f, 0.5f}, {0, 0, 0}));
    EXPECT_NEAR(o.energy, 21.875, 1e-4);
    const float gradient[6] = {25, 75, 125, 0, 0, 0};
    const float diagonal[6] = {500, 500, 500, 700, 600, 500};
    for (int a = 0; a < 6; ++a) {
        EXPECT_NEAR(o.gradient[size_t(a)], gradient[a], 1e-3f) << a;
        for (int b = 0; b < 6; ++b) {
            EXPECT_NEAR(o.hessian(a, b), a == b ? diagonal[a] : 0.0f, 1e-2f) << a << "," << b;
        }
    }
}

// At rest in place while spinning about z: the prediction rotates away, and each target sees the
// spin with its own sign.
TEST(RigidInertiaTest, SpinAtTheStageStartGivesEachTargetItsSign) {
    const Matrix3Columns j = Diagonal(2, 3, 4);
    const RigidBodyVel spin = Velocity({0, 0, 0}, {0, 0, 1});
    // Using one pose for both ends with zero linear velocity cancels the translational part, so
    // only the spin contributes.
    const TransformRT x = Pose({1, 2, 3});
    const Outputs g0 = Merit<GradTarget::CurrentState>(j, 5.0f, 0.1f, x, x, spin);
    const Outputs g1 = Merit<GradTarget::PreviousState>(j, 5.0f, 0.1f, x, x, spin);
    const Outputs g2 = Merit<GradTarget::DerivedState>(j, 5.0f, 0.1f, x, x, spin);
    // The moment about z is 2 + 3 = 5, the sum of the other two entries of J, so the magnitude is
    // 5 * 1 / 0.1 = 50.
    EXPECT_NEAR(g0.gradient[5], -50.0f, 1e-3f);
    EXPECT_NEAR(g1.gradient[5], 50.0f, 1e-3f);
    EXPECT_NEAR(g2.gradient[5], -50.0f, 1e-3f);
    for (const Outputs* o : {&g0, &g1, &g2}) {
        // The value is negative, so this energy must not be treated as a squared distance or
        // assumed to have a minimum of zero; half of 5 * 1 * 1 appears here with a minus sign.
        EXPECT_NEAR(o->energy, -2.5, 1e-5);
    }
}

TEST(RigidInertiaTest, RotationAboutZCostsOneMinusCosineNotTheAngleSquared) {
    const float a = 0.7f;
    const Outputs o = Merit<GradTarget::CurrentState>(Diagonal(2, 3, 4), 5.0f, 0.1f, Pose({0, 0, 0}, AboutZ(a)),
                                                      Pose({0, 0, 0}), Velocity({0, 0, 0}, {0, 0, 0}));
    // At a = 0.7 this is about 117.6, while a quadratic in the angle, 0.5 * 5 * a * a / 0.01,
    // would give 122.5. The gap is far above the tolerance, so the two laws cannot be confused.
    // The next check is the derivative with respect to a.
    EXPECT_NEAR(o.energy, 5.0 * (1.0 - std::cos(a)) / 0.01, 1e-3);
    EXPECT_NEAR(o.gradient[5], 5.0f * std::sin(a) / 0.01f, 1e-3f);
}

// Energies of the three targets agree; without stage-start spin the targets 1 and 2 agree in every
// output, and they differ from target 0 by the sign of their translational terms.
TEST(RigidInertiaTest, TargetsShareTheEnergyAndAgreeWithoutSpin) {
    const Matrix3Columns j = Diagonal(1.5f, 2.0f, 2.5f);
    const TransformRT x1 = Pose({0.2f, -0.1f, 0.05f}, rigid::ExpRotation({0.3f, -0.2f, 0.4f}));
    const TransformRT x0 = Pose({0.1f, 0.0f, 0.0f}, rigid::ExpRotation({0.1f, 0.1f, 0.0f}));
    // Omega and both symmetric parts are nonzero, so the equal energies below cover the full
    // stored rotational velocity and not just spin.
    const RigidBodyVel spinning = Velocity({1, 0, 0}, {0.5f, -1.0f, 2.0f}, {0.1f, -0.2f, 0.05f, 0}, {0.02f, 0.0f, -0.1f, 0});
    const double e0 = Merit<GradTarget::CurrentState>(j, 2.0f, 0.05f, x1, x0, spinning).energy;
    EXPECT_NEAR(Merit<GradTarget::PreviousState>(j, 2.0f, 0.05f, x1, x0, spinning).energy, e0, 1e-9);
    EXPECT_NEAR(Merit<GradTarget::DerivedState>(j, 2.0f, 0.05f, x1, x0, spinning).energy, e0, 1e-9);

    // Zero omega and symmetric part remove the spin term whose sign separates targets 1 and 2; the
    // linear velocity can stay because both treat translation alike.
    const RigidBodyVel still = Velocity({1, 0, 0}, {0, 0, 0});
    const Outputs o1 = Merit<GradTarget::PreviousState>(j, 2.0f, 0.05f, x1, x0, still);
    const Outputs o2 = Merit<GradTarget::DerivedState>(j, 2.0f, 0.05f, x1, x0, still);
    for (int a = 0; a < 6; ++a) {
        EXPECT_NEAR(o1.gradient[size_t(a)], o2.gradient[size_t(a)], 1e-2f) << a;
        for (int b = 0; b < 6; ++b) {
            EXPECT_NEAR(o1.hessian(a, b), o2.hessian(a, b), 1e-1f) << a << "," << b;
        }
    }
}

// Target 0 is the exact derivative of the energy with respect to the translation and the left
// rotation increment of the current pose: checked by central differences of the energy itself.
TEST(RigidInertiaTest, TargetZeroGradientAndHessianMatchFiniteDifferences) {
    const Matrix3Columns j = Diagonal(1.5f, 2.0f, 2.5f);
    const float m = 2.0f;
    const float dt = 0.1f;
    const TransformRT x1 = Pose({0.2f, -0.1f, 0.05f}, rigid::ExpRotation({0.3f, -0.2f, 0.4f}));
    const TransformRT x0 = Pose({0.1f, 0.0f, 0.0f}, rigid::ExpRotation({0.1f, 0.1f, 0.0f}));
    const RigidBodyVel v = Velocity({1, 0, 0}, {0.5f, -1.0f, 2.0f}, {0.1f, -0.2f, 0.05f, 0}, {0.02f, 0.0f, -0.1f, 0});
    // Maps a six-vector of increments to the energy: entries 0 to 2 shift the translation, 3 to 5
    // form one rotation vector. Null gradient and Hessian keep the reference values independent of
    // the derivatives under test.
    const auto energyAt = [&](const double (&d)[6]) {
        TransformRT x = x1;
        for (size_t i = 0; i < 3; ++i) {
            x.translation[i] += float(d[i]);
        }
        // The increment multiplies from the left because the rotational derivatives are taken with
        // respect to a left increment. Putting it on the right would measure torque components in
        // a different frame.
        x.rotation = rigid::ExpRotation({float(d[3]), float(d[4]), float(d[5])}) * x1.rotation;
        double e = 0.0;
        AddRigidBodyInertiaFromMerit<GradTarget::CurrentState>(m, j, dt, x, x0, v, &e, nullptr, nullptr);
        return e;
    };
    const Outputs exact = Merit<GradTarget::CurrentState>(j, m, dt, x1, x0, v);
    // Poses are stored in float, so a much smaller step would drown in rounding. The tolerance
    // below combines an absolute floor for entries near zero with a share of the value.
    const double h = 1e-3;
    for (int a = 0; a < 6; ++a) {
        double plus[6] = {};
        double minus[6] = {};
        plus[a] = h;
        minus[a] = -h;
        const double fd = (energyAt(plus) - energyAt(minus)) / (2.0 * h);
        EXPECT_NEAR(exact.gradient[size_t(a)], fd, 2e-2 + 1e-3 * std::abs(fd)) << a;
    }
    // Second differences divide by 4 * k * k = 4e-4, which magnifies rounding in the energy 2500
    // times. That calls for a larger step than the gradient check and a looser absolute tolerance.
    const double k = 1e-2;
    for (int a = 0; a < 6; ++a) {
        for (int b = 0; b < 6; ++b) {
            double pp[6] = {}, pm[6] = {}, mp[6] = {}, mm[6] = {};
            // Accumulating with += and -= also makes the diagonal work: for a == b, pp holds 2k,
            // mm holds -2k and the mixed vectors cancel to zero, so the formula becomes (E(2k) -
            // 2E(0) + E(-2k)) / (4k * k).
            pp[a] += k, pp[b] += k;
            pm[a] += k, pm[b] -= k;
            mp[a] -= k, mp[b] += k;
            mm[a] -= k, mm[b] -= k;
            const double fd = (energyAt(pp) - energyAt(pm) - energyAt(mp) + energyAt(mm)) / (4.0 * k * k);
            EXPECT_NEAR(exact.hessian(a, b), fd, 0.5 + 2e-3 * std::abs(fd)) << a << "," << b;
        }
    }
}

TEST(RigidInertiaTest, NewtonEulerResidualIsTheInertialTorqueNotTheEnergyGradient) {
    // Here the matrix is the inertia tensor itself, not the second moment: the z results below use
    // 4 directly, where the merit form would use 2 + 3 = 5.
    const Matrix3Columns k = Diagonal(2, 3, 4);
    // Spinning about a principal axis, in place: only the stored velocity is resisted.
    Outputs o;
    AddRigidBodyInertiaNewtonEuler(5.0f, k, 0.1f, Pose({0, 0, 0}), Pose({0, 0, 0}), Velocity({0, 0, 0}, {0, 0, 2}),
                                   &o.energy, &o.gradient, &o.hessian);
    EXPECT_NEAR(o.gradient[5], -4.0f * 2.0f / 0.1f, 1e-3f);
    EXPECT_NEAR(o.energy, 0.5 * 4.0 * 4.0, 1e-5);
    EXPECT_NEAR(o.hessian(5, 5), 4.0f / 0.01f, 1e-2f);
    EXPECT_NEAR(o.hessian(0, 0), 500.0f, 1e-2f);
    // A relative rotation by a about z: w1 = sin(a) / dt, from the skew part.
    const float a = 0.5f;
    Outputs r;
    AddRigidBodyInertiaNewtonEuler(5.0f, k, 0.1f, Pose({0, 0, 0}, AboutZ(a)), Pose({0, 0, 0}),
                                   Velocity({0, 0, 0}, {0, 0, 0}), &r.energy, &r.gradient, nullptr);
    // With a = 0.5, w1 is about 4.79 and the torque about 191.8. Differentiating the energy by the
    // angle would add a factor cos(a) and give about 168.3, so a finite-difference check of this
    // residual would fail away from zero angle.
    const float w1 = std::sin(a) / 0.1f;
    EXPECT_NEAR(r.gradient[5], 4.0f * w1 / 0.1f, 1e-2f);
    EXPECT_NEAR(r.energy, 0.5 * 4.0 * double(w1) * w1, 1e-3);
}

TEST(RigidInertiaTest, NullOutputsReadAndWriteNothing) {
    // A NaN step would poison any output; none is given.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    AddRigidBodyInertiaFromMerit<GradTarget::CurrentState>(1.0f, Diagonal(1, 1, 1), nan, Pose({0, 0, 0}),
                                                           Pose({0, 0, 0}), RigidBodyVel{}, nullptr, nullptr, nullptr);
    AddRigidBodyInertiaNewtonEuler(1.0f, Diagonal(1, 1, 1), nan, Pose({0, 0, 0}), Pose({0, 0, 0}), RigidBodyVel{},
                                   nullptr, nullptr, nullptr);
    double energy = 1.0;
    RigidGradient gradient{};
    // Empty index and force spans are valid input and leave an energy of 1 exactly as it was.
    AddRigidBodyExternalForces(Pose({1, 2, 3}), Pose({0, 0, 0}), Span<const int32_t>(), Span<const float>(), &energy,
                               &gradient);
    EXPECT_EQ(energy, 1.0);
}

TEST(RigidInertiaTest, ExternalWrenchDoesWorkOnTranslationAndRotation) {
    // DOF 2 occurs twice and its forces add up, 2 + 0.5 = 2.5. The entries 9 and -1 carry large
    // forces so that using them would show clearly.
    const std::vector<int32_t> dofs = {0, 2, 5, 2, 9, -1};
    const std::vector<float> forces = {1.0f, 2.0f, 3.0f, 0.5f, 100.0f, 100.0f};
    const float a = 0.3f;
    double energy = 0.0;
    RigidGradient gradient{};
    AddRigidBodyExternalForces(Pose({1, 2, 3}, AboutZ(a)), Pose({0, 0, 0}),
                               Span<const int32_t>(dofs.data(), dofs.size()),
                               Span<const float>(forces.data(), forces.size()), &energy, &gradient);
    // F = (1, 0, 2.5), tau = (0, 0, 3); indices outside the six DOFs are ignored.
    EXPECT_NEAR(energy, -(1.0 + 7.5) - 3.0 * std::sin(a), 1e-5);
    const float expected[6] = {-1, 0, -2.5f, 0, 0, -3};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_FLOAT_EQ(gradient[i], expected[i]) << i;
    }
}

// ---- the entity's block

class RigidAssembleTest : public testing::LogCaptureTest {
protected:
    // Sets the body to the same numbers as the closed-form merit case, so 21.875 and the residual
    // (25, 75, 125) recur as the inertia share in later tests. From a tensor I, the second moment
    // is tr(I)/2 - I: 9 - 7 = 2, 9 - 6 = 3, 9 - 5 = 4.
    RigidAssembleTest() {
        intState.stageStepSize = 0.1f;
        // The inertia tensor diag(7, 6, 5) has the second moment diag(2, 3, 4).
        inertia = CRigidBodyInertia(Simd<float, 4>{}, 1.0f, Diagonal(7, 6, 5), 5.0f);
        current.value = Pose({0.1f, 0.2f, 0.3f});
        stageStartVel.value = Velocity({0.5f, 0.5f, 0.5f}, {0, 0, 0});
        gravity.value = {0.0f, 0.0f, -10.0f, 0.0f};
    }

    // Passes the fixture's members as they stand, so a test changes the members first and then
    // assembles. Contact and articulation stay off, which leaves inertia, gravity and the wrench
    // as the terms under test.
    void Assemble(AssemblyParams params, bool useGravity = true, bool useInertia = true, bool newtonEuler = false) {
        rigid::EntityAssemble(params, entt::null, snle, entt::get_t<TagRigidActor>{}, ecs::OptionalTag<TagUseGravity>(useGravity),
                              ecs::OptionalTag<TagUseInertia>(useInertia),
                              ecs::OptionalTag<TagUseNewtonEulerInertia>(newtonEuler),
                              ecs::CtxGlobal<const CSceneGravity>(gravity), intState, current, stageStart,
                              stageStartVel, inertia, forces, ecs::OptionalTag<TagUseContact>(false),
                              ecs::OptionalTag<TagQueryActiveContacts>(false),
                              ecs::OptionalTag<TagArticulatedLinkActor>(false), rigid::ContactRead(registry),
                              ecs::CtxGlobal<const CSimulationParams>(simulation), nullptr, nullptr, nullptr, nullptr,
                              stageInertia);
    }
    // Requests energy, residual and block together; positive-definite projection is not switched
    // on here, so tests that want it set the flag on the returned copy.
    static AssemblyParams All(GradTarget target = GradTarget::CurrentState) {
        AssemblyParams p;
        p.assembleObjective = p.assembleResidual = p.assembleDResidual = true;
        p.gradTarget = target;
        return p;
    }
    // Valid only while the variant holds the dense alternative; std::get throws otherwise. It
    // returns a reference to live storage, so the next assembly changes what the caller sees.
    const Matrix<float, -1, -1>& Block() const { return std::get<Matrix<float, -1, -1>>(snle.fullDResidual); }

    CActorSnle snle{DResidualMatrix{std::in_place_index<3>, 6, 6}};
    CTimeIntegratorState intState;
    CRigidState<TimeStep::Current> current;
    CRigidState<TimeStep::StageStart> stageStart;
    CRigidVel<TimeStep::StageStart> stageStartVel;
    CRigidBodyInertia inertia;
    CExternalForces forces;
    CSceneGravity gravity;
    entt::basic_registry<entt::entity> registry;
    CSimulationParams simulation;
    // Null: each assembly forms the stage-start terms afresh.
    CRigidStageInertia* stageInertia = nullptr;
};

TEST_F(RigidAssembleTest, KeptStageTermsGiveTheSameBlockAsFreshOnesAndFollowTheStageStart) {
    // Flattens the six residual entries, the 36 block entries and the energy narrowed to float
    // into one vector, so a single comparison covers the whole result.
    const auto outputs = [&] {
        Assemble(All());
        std::vector<float> out(snle.fullResidual.Data(), snle.fullResidual.Data() + 6);
        out.insert(out.end(), Block().Data(), Block().Data() + 36);
        out.push_back(float(snle.objective));
        return out;
    };
    CRigidStageInertia kept;
    current.value = Pose({0.1f, 0.2f, 0.3f}, AboutZ(0.2f));
    // Each change of the stage start the kept terms depend on, one after another.
    const std::function<void()> changes[] = {
        [] {},
        [&] { current.value.translation[0] = 0.4f; },
        [&] { stageStart.value.rotation = AboutZ(0.1f); },
        [&] { stageStartVel.value = Velocity({0.5f, 0.5f, 0.5f}, {0.3f, -0.2f, 1.0f}); },
        [&] { stageStartVel.value.vsym[1][2] = 0.25f; },
        [&] { inertia = CRigidBodyInertia(Simd<float, 4>{}, 1.0f, Diagonal(9, 6, 5), 5.0f); },
    };
    // The changes accumulate, since nothing is reset between rounds. The first leaves the inputs
    // alone and meets empty kept terms; the second moves only the current pose, while later ones
    // alter the stage start or the inertia.
    for (size_t c = 0; c < std::size(changes); ++c) {
        changes[c]();
        stageInertia = nullptr;
        const std::vector<float> fresh = outputs();
        // The kept terms outlive each round, so the first comparison starts from those of the
        // previous round and must notice the change; the second repeats it with unchanged inputs.
        // Equality is exact, so kept and fresh terms must match to the last bit.
        stageInertia = &kept;
        EXPECT_EQ(outputs(), fresh) << "change " << c;
        EXPECT_EQ(outputs(), fresh) << "change " << c << ", again";
    }
}

TEST_F(RigidAssembleTest, GravityInertiaAndWrenchFillTheBlockAndReplaceTheEnergy) {
    // The inertia case of the documented example (mass 5) with gravity and a wrench on top.
    forces.dofs = {1, 3};
    forces.forces = {2.0f, 1.0f};
    // Assembling twice shows that results are replaced: summing would double the energy of 21.875
    // + 15 - 0.4 = 36.475.
    Assemble(All());
    Assemble(All());
    const double gravityEnergy = 5.0 * 10.0 * 0.3;
    const double wrenchEnergy = -2.0 * 0.2;
    EXPECT_NEAR(snle.objective, 21.875 + gravityEnergy + wrenchEnergy, 1e-4);
    ASSERT_EQ(snle.fullResidual.Rows(), 6);
    // Gravity of -10 on mass 5 adds +50 along z, while the wrench enters negated: 2 on DOF 1 and 1
    // on DOF 3. Neither adds to the block, so its diagonal is the inertia's alone.
    const float residual[6] = {25, 75 - 2, 125 + 50, -1, 0, 0};
    const float diagonal[6] = {500, 500, 500, 700, 600, 500};
    for (int a = 0; a < 6; ++a) {
        EXPECT_NEAR(snle.fullResidual[a], residual[a], 1e-3f) << a;
        for (int b = 0; b < 6; ++b) {
            EXPECT_NEAR(Block()(a, b), a == b ? diagonal[a] : 0.0f, 1e-2f);
        }
    }
    // Energy alone: only the energy changes.
    current.value.translation[2] = 1.3f;
    const float residualBefore = snle.fullResidual[2];
    AssemblyParams energyOnly;
    energyOnly.assembleObjective = true;
    // Inertia is off here, so a rewritten z residual would be 50 instead of the earlier 175;
    // equality below therefore shows that it was not touched.
    Assemble(energyOnly, true, false);
    EXPECT_NEAR(snle.objective, 5.0 * 10.0 * 1.3 - 2.0 * 0.2, 1e-5);
    EXPECT_EQ(snle.fullResidual[2], residualBefore);
}

TEST_F(RigidAssembleTest, InputTargetsOnlyEmptyTheResidual) {
    // Fills the outputs for the current state first, so the residual has six rows to lose and the
    // energy and block have known values to compare with.
    Assemble(All());
    const double energy = snle.objective;
    for (const GradTarget target : {GradTarget::TargetPose, GradTarget::TargetVelocity}) {
        Assemble(All(target));
        EXPECT_EQ(snle.fullResidual.Rows(), 0);
        EXPECT_EQ(snle.fullResidual.Capacity(), 0);
        EXPECT_EQ(snle.objective, energy);
        EXPECT_NEAR(Block()(3, 3), 700.0f, 1e-2f);
    }
}

TEST_F(RigidAssembleTest, TargetTwoAssemblesTheInertiaAlone) {
    forces.dofs = {0};
    forces.forces = {7.0f};
    // If the wrench took part, its 7 on DOF 0 would shift the energy by -0.7 and the x residual by
    // 7.
    Assemble(All(GradTarget::DerivedState));
    // Gravity and the wrench belong to target 0; the inertia of target 2 has the negated translation.
    EXPECT_NEAR(snle.objective, 21.875, 1e-4);
    EXPECT_NEAR(snle.fullResidual[0], -25.0f, 1e-3f);
    EXPECT_NEAR(snle.fullResidual[2], -125.0f, 1e-3f);
    EXPECT_NEAR(Block()(0, 0), -500.0f, 1e-2f);
}

TEST_F(RigidAssembleTest, AnInfiniteStepLeavesTheInertiaOut) {
    // The inertia flag stays on, so the step size alone must drop the term. Computing it would
    // multiply an infinite predicted displacement, dt * 0.5, by a zero 1 / dt^2 and yield NaN.
    intState.stageStepSize = std::numeric_limits<float>::infinity();
    forces.dofs = {0};
    forces.forces = {7.0f};
    Assemble(All());
    EXPECT_NEAR(snle.objective, 5.0 * 10.0 * 0.3 - 7.0 * 0.1, 1e-5);
    const float residual[6] = {-7, 0, 50, 0, 0, 0};
    for (int a = 0; a < 6; ++a) {
        EXPECT_NEAR(snle.fullResidual[a], residual[a], 1e-5f);
        for (int b = 0; b < 6; ++b) {
            EXPECT_EQ(Block()(a, b), 0.0f);
        }
    }
}

TEST_F(RigidAssembleTest, ProjectionKeepsAPositiveBlockAndClampsAFarOffOne) {
    AssemblyParams params = All();
    params.projectPsd = true;
    // Near the prediction the rotational block is the inertia tensor over dt^2: kept as it is.
    Assemble(params);
    EXPECT_NEAR(Block()(3, 3), 700.0f, 1e-2f);
    EXPECT_NEAR(Block()(5, 5), 500.0f, 1e-2f);
    // Half a turn away from the prediction the block is indefinite: projected.
    current.value.rotation = rigid::ExpRotation({0.0f, 0.0f, 3.0f});
    Assemble(All());
    // A copy is required, because the projected assembly that follows overwrites the storage
    // behind the reference.
    Matrix<float, -1, -1> raw = Block();
    Assemble(params);
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            // Projection must leave the translational block bit for bit as it was and introduce no
            // coupling between translation and rotation.
            EXPECT_EQ(Block()(a, b), raw(a, b));
            EXPECT_EQ(Block()(a, 3 + b), 0.0f);
        }
    }
    // The solver takes the diagonal first, then the off-diagonals in the order xy, xz, yz. The
    // assertion on the raw block guards the setup: without a negative eigenvalue the projection
    // would have nothing to clamp.
    const Simd<float, 4> rawEigen = ComputeSymmetricEigen3x3({raw(3, 3), raw(4, 4), raw(5, 5), 0},
                                                             {raw(3, 4), raw(3, 5), raw(4, 5), 0});
    ASSERT_LT(rawEigen[2], 0.0f);
    const Matrix<float, -1, -1>& b = Block();
    const Simd<float, 4> eigen = ComputeSymmetricEigen3x3({b(3, 3), b(4, 4), b(5, 5), 0}, {b(3, 4), b(3, 5), b(4, 5), 0});
    for (size_t k = 0; k < 3; ++k) {
        // The bound is above zero, so clamped eigenvalues must end up strictly positive; the
        // factor 0.99 allows for rounding when they are computed again from the block.
        EXPECT_GE(eigen[k], 1.1920929e-7f * 0.99f) << k;
    }
}

TEST_F(RigidAssembleTest, ABlockThatIsNotDenseIsReportedAndLeftAlone) {
    auto& reports = testing::RecordAssertions();
    // Switches the variant to another alternative, so Block() must not be called in the rest of
    // this test.
    snle.fullDResidual = DResidualMatrix{std::in_place_index<0>};
    Assemble(All());
    // One assembly must give exactly one report. The expression is compared as text, so rewording
    // the asserted condition in the assembly code means updating the string here too.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Expected dense storage.");
    EXPECT_EQ(reports[0].expression, "std::holds_alternative<Matrix<real>>(outActorSnle.fullDResidual)");
    // The energy and residual of the same request are still written.
    EXPECT_EQ(snle.fullResidual.Rows(), 6);
}

} // namespace
} // namespace tarvo
