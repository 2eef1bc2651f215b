/*
 * Checks the actuator laws and the linear and spatial transmissions by comparing their analytic
 * results with central differences and hand-computed values. The actuator tests call Evaluate
 * directly with displacements. The transmission tests go through Arm, which turns a pose into link
 * transforms and a Jacobian and builds transmissions from the same tree tables. Every joint of
 * that arm is revolute, so pose index and degree-of-freedom index coincide, and the tests use one
 * index for both. An Arm is evaluated for one pose at a time, so a perturbed pose must go through
 * SetPose before its links or Jacobian are read.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <vector>

#include "tarvo_core/articulated_body/transmission.h"

#include "articulated_trees.h"

namespace {

using namespace tarvo;
using tarvo::testing::ArticulatedState;
using tarvo::testing::ArticulatedTree;
using JT = ArticulatedJointType;

AssemblyParams AllRequests() {
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    return params;
}

// The truncation error shrinks with h squared, but the functions under test work in float, so h
// must also stay well above float rounding: 1e-4 around 0.3 survives the cast, while a step near
// 1e-8 would vanish.
double CentralDifference(const std::function<double(double)>& f, double x, double h) {
    return (f(x + h) - f(x - h)) / (2.0 * h);
}

// The tolerance is relative for large expected values and absolute below 1. With 1e-3, an expected
// 20 may be off by 0.02, and an expected 0.1 by 0.001.
void ExpectRelativeNear(double actual, double expected, double tolerance, const char* what) {
    EXPECT_NEAR(actual, expected, tolerance * std::max(1.0, std::fabs(expected))) << what;
}

// ---- Actuator laws ------------------------------------------------------------------------------

struct ActuatorCase {
    const char* name;
    // A factory and not an instance, because filling the vector from a braced list copies the
    // cases and a unique_ptr cannot be copied.
    std::function<std::unique_ptr<TransmissionActuator>()> make;
    float d;
};

// The force is the derivative of the energy in the displacement, the stiffness that of the force.
TEST(TransmissionActuator, ForceAndStiffnessAreDerivativesOfTheLaw) {
    // The force control factory captures this by reference, so it has to outlive the loop that
    // calls the factories.
    Error error;
    // For the cases at 0.3 the displacement grows by 0.01 within a step of 0.01, a rate of 1, so a
    // law that depends on the rate is exercised too.
    const float d0 = 0.29f;
    const float dt = 0.01f;
    const std::vector<ActuatorCase> cases = {
        {"displacement control", [] { return std::make_unique<DisplacementControlActuator>(0.1f, 100.0f, 2.0f, false); },
         0.3f},
        {"displacement control, compressive",
         [] { return std::make_unique<DisplacementControlActuator>(0.6f, 100.0f, 2.0f, true); }, 0.3f},
        {"force control", [&] { return std::make_unique<ForceControlActuator>(5.0f, false, error); }, 0.3f},
        {"McKibben", [] { return std::make_unique<McKibbenActuator>(3.0e5f, 1.0e5f, 0.1f, 2.0f, 50.0f, 0.05f); },
         0.01f},
    };
    for (const ActuatorCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto actuator = c.make();
        // Each closure asks for one output and passes null for the others, so Evaluate has to
        // accept any of its output pointers being null and give the same value as in the combined
        // call below.
        const auto energy = [&](double d) {
            float e = 0.0f;
            actuator->Evaluate(&e, nullptr, nullptr, float(d), d0, dt);
            return double(e);
        };
        const auto force = [&](double d) {
            float f = 0.0f;
            actuator->Evaluate(nullptr, &f, nullptr, float(d), d0, dt);
            return double(f);
        };
        float e = 0.0f;
        float f = 0.0f;
        float k = 0.0f;
        actuator->Evaluate(&e, &f, &k, c.d, d0, dt);
        // A slack actuator would return zero for everything, and the comparisons below would then
        // pass without testing the law.
        ASSERT_NE(f, 0.0f);
        ExpectRelativeNear(f, CentralDifference(energy, c.d, 1e-4), 1e-3, "force");
        ExpectRelativeNear(k, CentralDifference(force, c.d, 1e-4), 1e-3, "stiffness");
    }
    // Checked after the loop because the force control actuator is only constructed when its case
    // runs.
    EXPECT_TRUE(error.IsOK());
}

TEST(TransmissionActuator, CompressiveForcesAreDroppedUnlessAllowed) {
    // The outputs start at 1 so that an expected zero proves Evaluate wrote it and did not just
    // leave the variable alone.
    float e = 1.0f;
    float f = 1.0f;
    float k = 1.0f;
    // Below its target the controller would push: nothing unless allowed.
    DisplacementControlActuator(0.5f, 100.0f, 0.0f, false).Evaluate(&e, &f, &k, 0.3f, 0.3f, 0.01f);
    EXPECT_EQ(e, 0.0f);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(k, 0.0f);
    DisplacementControlActuator(0.5f, 100.0f, 0.0f, true).Evaluate(&e, &f, &k, 0.3f, 0.3f, 0.01f);
    // The displacement equals its start value and the third constructor argument is 0, which
    // leaves the spring alone: 100 * (0.3 - 0.5) = -20. A negative force is compressive.
    EXPECT_FLOAT_EQ(f, -20.0f);
    EXPECT_FLOAT_EQ(k, 100.0f);
    // A muscle shortened below its thread's neutral length only relaxes.
    McKibbenActuator(3.0e5f, 1.0e5f, 0.1f, 2.0f, 50.0f, 0.05f).Evaluate(&e, &f, &k, -0.04f, 0.0f, 0.01f);
    EXPECT_EQ(f, 0.0f);
    EXPECT_EQ(k, 0.0f);
    // Without a pressure difference the muscle is its deflated spring.
    McKibbenActuator(1.0e5f, 2.0e5f, 0.1f, 2.0f, 50.0f, 0.05f).Evaluate(&e, &f, &k, 0.02f, 0.0f, 0.01f);
    // The first pressure lies below the second here, yet the inflation term must not turn
    // negative: only 50 * 0.02 = 1 remains, with the spring's 50 as stiffness.
    EXPECT_FLOAT_EQ(f, 1.0f);
    EXPECT_FLOAT_EQ(k, 50.0f);
}

// Zero is accepted despite the wording of the message; negative values and NaN are not. The same
// rule holds in the constructor and in SetStateVariables.
TEST(TransmissionActuator, ForceControlRefusesNegativeForcesUnlessAllowed) {
    Error built;
    ForceControlActuator refused(-1.0f, false, built);
    EXPECT_STREQ(built.GetMessage(), "Actuator force must be positive");
    Error zero;
    ForceControlActuator actuator(0.0f, false, zero);
    EXPECT_TRUE(zero.IsOK());
    const float negative[] = {-2.0f};
    // NaN compares false with everything, so a plain "less than zero" test would let it through.
    // This value guards against that form of the check.
    const float nan[] = {std::nanf("")};
    for (const float* value : {negative, nan}) {
        Error error;
        actuator.SetStateVariables(Span<const float>(value, 1), error);
        EXPECT_STREQ(error.GetMessage(), "Actuator force must be positive");
    }
    // The refused values must not have been stored. Starting from 7 shows that GetStateVariables
    // really writes the old force, 0.
    float out[1] = {7.0f};
    actuator.GetStateVariables(out);
    EXPECT_EQ(out[0], 0.0f);
    Error allowed;
    ForceControlActuator compressive(-1.0f, true, allowed);
    // The same Error serves the constructor and this call, so the one IsOK below covers both.
    compressive.SetStateVariables(Span<const float>(negative, 1), allowed);
    EXPECT_TRUE(allowed.IsOK());
    compressive.GetStateVariables(out);
    EXPECT_EQ(out[0], -2.0f);
}

// ---- Transmissions on an arm ----------------------------------------------------------------

// The four-joint revolute arm at a pose, with its link transforms and Jacobian.
struct Arm {
    ArticulatedTree tree = tarvo::testing::RevoluteArm(4);
    // Declared after the tree because its constructor sizes the work arrays from it, and members
    // are initialised in declaration order.
    ArticulatedState state{tree};
    std::vector<float> pose;
    articulated::JacobianMatrix jacobian;

    explicit Arm(std::vector<float> q) { SetPose(std::move(q)); }

    // Brings pose, transforms and Jacobian into step. Evaluate has to run first, since the
    // Jacobian is computed from the joint and link transforms it fills. The vector is taken by
    // value, so callers may change this arm's own pose and pass it back in.
    void SetPose(std::vector<float> q) {
        pose = std::move(q);
        state.Evaluate(tree, pose);
        // Six rows per link and one column per degree of freedom: 24 by 4 for this arm.
        jacobian = articulated::CreateJacobianStorage(6 * tree.NumLinks(), tree.dofSize);
        articulated::Jacobian(tree.types, tree.parents, tree.axes, tree.dofInfos, tree.rest, tree.root, state.joints,
                              state.links, jacobian);
    }
    Span<const TransformRT> Links() const { return Span<const TransformRT>(state.links.data(), state.links.size()); }
    Span<const float> Pose() const { return Span<const float>(pose.data(), pose.size()); }
    // A view into this arm's matrix, which SetPose replaces, so it must be taken again after each
    // change of pose.
    articulated::ConstJacobianView J() const {
        return articulated::ConstJacobianView(jacobian.Data(), jacobian.Rows(), jacobian.Cols());
    }

    // Without an actuator the tendon still has a displacement and a Jacobian, which is all the
    // geometry tests need. No pose is passed in, so the rest length cannot depend on the pose of
    // the arm that builds it.
    std::unique_ptr<SpatialTendon> Tendon(const std::vector<RoutingElement>& route,
                                          std::unique_ptr<TransmissionActuator> actuator = nullptr) const {
        return std::make_unique<SpatialTendon>(Span<const RoutingElement>(route.data(), route.size()),
                                               Span<const JT>(tree.types.data(), size_t(tree.NumLinks())), tree.axes,
                                               tree.dofInfos, tree.poseInfos, tree.parents,
                                               Span<const ArticulatedRestTransform>(tree.rest.data(), tree.rest.size()),
                                               tree.centersOfMass, std::move(actuator));
    }
    std::unique_ptr<LinearTransmission> Linear(const std::vector<int>& joints, const std::vector<float>& coefficients,
                                               std::unique_ptr<TransmissionActuator> actuator = nullptr) const {
        return std::make_unique<LinearTransmission>(joints, coefficients, tree.dofInfos, tree.poseInfos,
                                                    std::move(actuator));
    }

    std::vector<float> JacobianOf(const Transmission& t) const {
        // Filled with 99 so that an entry the transmission fails to write shows up.
        // DisplacementJacobian must therefore set the zeros of unaffected joints as well.
        std::vector<float> out(size_t(tree.dofSize), 99.0f);
        t.DisplacementJacobian(Links(), J(), Span<float>(out.data(), out.size()));
        return out;
    }
    // Central differences of the displacement in every joint coordinate (all revolute).
    std::vector<float> NumericJacobianOf(const Transmission& t, float h = 1e-3f) const {
        std::vector<float> out;
        for (int k = 0; k < tree.dofSize; ++k) {
            const auto at = [&](float delta) {
                // A fresh arm per sample leaves this one untouched. The transmission can be
                // evaluated on it because both arms are built from identical trees.
                Arm moved(pose);
                moved.pose[size_t(k)] += delta;
                moved.SetPose(moved.pose);
                return double(t.Displacement(moved.Links(), moved.Pose()));
            };
            out.push_back(float((at(h) - at(-h)) / (2.0 * double(h))));
        }
        return out;
    }
};

// The index names a link here and the point is given in that link's frame. In Joint below, the
// same field names a joint, and the position stays zero.
RoutingElement Waypoint(int link, NdArray<float, 3> p) {
    return {RoutingElementType::Waypoint, link, p, 0.0f};
}
RoutingElement Joint(int joint, float coefficient) {
    return {RoutingElementType::LinearJoint, joint, {}, coefficient};
}

TEST(LinearTransmission, WeighsJointCoordinatesAndCountsRepeatedJointsTwice) {
    const Arm arm({0.4f, -0.7f, 0.3f, 1.1f});
    const auto linear = arm.Linear({0, 1}, {1.0f, -2.0f});
    EXPECT_FLOAT_EQ(linear->Displacement(arm.Links(), arm.Pose()), 0.4f + 1.4f);
    EXPECT_EQ(arm.JacobianOf(*linear), (std::vector<float>{1.0f, -2.0f, 0.0f, 0.0f}));
    const auto repeated = arm.Linear({2, 2}, {1.0f, 0.5f});
    EXPECT_FLOAT_EQ(repeated->Displacement(arm.Links(), arm.Pose()), 1.5f * 0.3f);
    EXPECT_EQ(arm.JacobianOf(*repeated), (std::vector<float>{0.0f, 0.0f, 1.5f, 0.0f}));
    const auto empty = arm.Linear({}, {});
    EXPECT_EQ(empty->Displacement(arm.Links(), arm.Pose()), 0.0f);
}

TEST(SpatialTendon, StraightRouteHasTheEuclideanLength) {
    // Waypoints 0.1 m along link 0 and 0.2 m along link 2 (both in the link frames); with joint 1
    // (about y, at 0.3 m) bent by a, link 2's point is 0.5 m from the joint.
    for (const float a : {0.0f, 0.6f, -1.2f}) {
        const Arm arm({0.0f, a, 0.0f, 0.0f});
        const auto tendon = arm.Tendon({Waypoint(0, {0.1f, 0.0f, 0.0f}), Waypoint(2, {0.2f, 0.0f, 0.0f})});
        const double dx = 0.2 + 0.5 * std::cos(a);
        const double dz = 0.5 * std::sin(a);
        // The rest length is that of the straight arm, 0.2 + 0.5, for every bend, although the
        // tendon is built from a bent arm.
        EXPECT_NEAR(tendon->restDisplacement, 0.7f, 1e-6f);
        // Displacement is measured from the rest length, so adding it back gives the cable length.
        // For a bend of 0.6 that is about 0.675, a displacement of about -0.025.
        EXPECT_NEAR(tendon->Displacement(arm.Links(), arm.Pose()) + tendon->restDisplacement,
                    std::sqrt(dx * dx + dz * dz), 1e-5)
            << "bend " << a;
    }
}

// The centre of mass sits at 0.15 along each link, so a point given at 0.1 is stored as -0.05, and
// the link origin as -0.15. Joint elements keep a zero position and their coefficient.
TEST(SpatialTendon, StoresWaypointsRelativeToTheCentreOfMass) {
    const Arm arm({0.0f, 0.0f, 0.0f, 0.0f});
    const auto tendon = arm.Tendon({Joint(3, 0.5f), Waypoint(1, {0.1f, 0.2f, 0.0f}), Waypoint(2, {0.0f, 0.0f, 0.0f})});
    const Span<const RoutingElement> stored = tendon->GetRoutingElements();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_EQ(stored[0].localPosition, (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_FLOAT_EQ(stored[0].coefficient, 0.5f);
    EXPECT_FLOAT_EQ(stored[1].localPosition[0], 0.1f - 0.15f);
    EXPECT_FLOAT_EQ(stored[1].localPosition[1], 0.2f);
    EXPECT_FLOAT_EQ(stored[2].localPosition[0], -0.15f);
    // Only the joint element gets an offset entry; waypoints add none. Joint 3 follows three
    // joints of one degree of freedom each, hence offset 3.
    ASSERT_EQ(tendon->jointOffsets.size(), 1u);
    EXPECT_EQ(tendon->jointOffsets[0].dofOffset, 3);
}

// A segment of zero length has no direction, and normalising it would divide by zero. The gradient
// stays near zero even if rounding leaves a tiny gap, because both links carry the shared point
// along with the same velocity.
TEST(SpatialTendon, CoincidentWaypointsHaveNoLengthAndNoJacobian) {
    const Arm arm({0.3f, 0.2f, -0.4f, 0.1f});
    // The end of link 0 and the start of link 1 are the same point.
    const auto tendon = arm.Tendon({Waypoint(0, {0.3f, 0.0f, 0.0f}), Waypoint(1, {0.0f, 0.0f, 0.0f})});
    EXPECT_NEAR(tendon->Displacement(arm.Links(), arm.Pose()) + tendon->restDisplacement, 0.0f, 1e-6f);
    for (const float g : arm.JacobianOf(*tendon)) {
        EXPECT_TRUE(std::isfinite(g));
        EXPECT_NEAR(g, 0.0f, 1e-5f);
    }
}

// The route mixes two cable runs with a joint term between them, and it visits link 1 after link
// 2, so the Jacobian must not rely on waypoints being in tree order.
TEST(SpatialTendon, JacobianMatchesCentralDifferences) {
    const Arm arm({0.5f, -0.3f, 0.7f, 0.2f});
    const auto tendon = arm.Tendon({Waypoint(0, {0.1f, 0.05f, 0.0f}), Waypoint(2, {0.2f, 0.0f, 0.04f}),
                                    Joint(3, 0.3f), Waypoint(1, {0.25f, -0.02f, 0.0f}), Waypoint(3, {0.1f, 0.0f, 0.0f})});
    const std::vector<float> analytic = arm.JacobianOf(*tendon);
    const std::vector<float> numeric = arm.NumericJacobianOf(*tendon);
    ASSERT_EQ(analytic.size(), numeric.size());
    for (size_t k = 0; k < analytic.size(); ++k) {
        EXPECT_NEAR(analytic[k], numeric[k], 1e-3f) << "dof " << k;
    }
    // The joint element breaks the cable: no segment joins the waypoints on either side of it.
    const auto raw = [&](const Transmission& t) {
        return t.Displacement(arm.Links(), arm.Pose()) + static_cast<const SpatialTendon&>(t).restDisplacement;
    };
    const auto first = arm.Tendon({Waypoint(0, {0.1f, 0.05f, 0.0f}), Waypoint(2, {0.2f, 0.0f, 0.04f})});
    const auto second = arm.Tendon({Waypoint(1, {0.25f, -0.02f, 0.0f}), Waypoint(3, {0.1f, 0.0f, 0.0f})});
    // The joint term contributes its coefficient times the angle of joint 3, 0.3 * 0.2 = 0.06. A
    // segment bridging the joint element would make the left side longer.
    EXPECT_NEAR(raw(*tendon), raw(*first) + raw(*second) + 0.3f * 0.2f, 1e-5f);
}

// The residual is the gradient of the objective in the joint coordinates; the derivative is the
// Jacobian weighted by the actuator's stiffness.
TEST(Transmission, ResidualIsTheGradientOfTheObjective) {
    Error error;
    Arm arm({0.5f, -0.3f, 0.7f, 0.2f});
    const std::vector<RoutingElement> route = {Waypoint(0, {0.1f, 0.05f, 0.0f}), Waypoint(3, {0.1f, 0.0f, 0.0f}),
                                               Joint(1, 0.2f)};
    std::vector<std::unique_ptr<Transmission>> transmissions;
    transmissions.push_back(arm.Tendon(route, std::make_unique<DisplacementControlActuator>(-0.2f, 40.0f, 0.5f, false)));
    transmissions.push_back(arm.Tendon(route, std::make_unique<McKibbenActuator>(1.001e5f, 1.0e5f, 1.0f, 2.0f, 1.0f, 0.8f)));
    // The displacement is 0.5 - 2 * 0.7 = -0.9, above the target of -1.5, so the spring part pulls
    // with 40 * 0.6 = 24 and the actuator is not slack.
    transmissions.push_back(arm.Linear({0, 2}, {1.0f, -2.0f}, std::make_unique<DisplacementControlActuator>(-1.5f, 40.0f, 0.5f, false)));
    transmissions.push_back(arm.Linear({1, 3}, {0.5f, 1.0f}, std::make_unique<ForceControlActuator>(5.0f, false, error)));
    // Differs from the current pose so that the start of the step matters to the result. It stays
    // fixed while the current pose is perturbed, which makes the residual a gradient in the
    // current coordinates only.
    const std::vector<float> stageStart = {0.45f, -0.3f, 0.65f, 0.25f};
    const Arm start(stageStart);
    const int n = arm.tree.dofSize;
    for (size_t which = 0; which < transmissions.size(); ++which) {
        SCOPED_TRACE(which);
        const Transmission& t = *transmissions[which];
        const auto assemble = [&](const Arm& at, double& objective, std::vector<float>& residual,
                                  Matrix<float, -1, -1>& H) {
            // The outputs are sized and zeroed before the call, so afterwards they hold the
            // contribution of this one transmission.
            objective = 0.0;
            residual.assign(size_t(n), 0.0f);
            H.Resize(n, n);
            H.SetZero();
            t.AddObjResDRes(at.Links(), start.Links(), at.J(), at.Pose(), start.Pose(), 0.01f, AllRequests(), objective,
                            Span<float>(residual.data(), residual.size()), H);
        };
        double objective = 0.0;
        std::vector<float> residual;
        Matrix<float, -1, -1> H;
        assemble(arm, objective, residual, H);
        ASSERT_NE(objective, 0.0);
        const std::vector<float> g = arm.JacobianOf(t);
        float force = 0.0f;
        float stiffness = 0.0f;
        // Evaluated at the same current and start displacements that the assembly sees, so force
        // and stiffness belong to the state in which H was built.
        t.actuator->Evaluate(nullptr, &force, &stiffness, t.Displacement(arm.Links(), arm.Pose()),
                             t.Displacement(start.Links(), start.Pose()), 0.01f);
        ASSERT_GT(force, 0.0f);
        for (int k = 0; k < n; ++k) {
            const auto energy = [&](double q) {
                Arm moved(arm.pose);
                moved.pose[size_t(k)] = float(q);
                moved.SetPose(moved.pose);
                double e = 0.0;
                std::vector<float> r;
                Matrix<float, -1, -1> h;
                assemble(moved, e, r, h);
                return e;
            };
            ExpectRelativeNear(residual[size_t(k)], CentralDifference(energy, arm.pose[size_t(k)], 1e-3), 1e-3,
                               "residual");
            for (int l = 0; l < n; ++l) {
                // H is the stiffness times the outer product of the Jacobian with itself. For a
                // tendon this leaves out the force times the curvature of the route, so H is not
                // the full second derivative of the objective there.
                EXPECT_NEAR(H(k, l), stiffness * g[size_t(k)] * g[size_t(l)], 1e-4f * std::max(1.0f, stiffness));
            }
        }
    }
    EXPECT_TRUE(error.IsOK());
}

// The Hessian of a linear transmission is exact: it is the derivative of its residual.
TEST(Transmission, LinearHessianIsTheDerivativeOfTheResidual) {
    const Arm arm({0.5f, -0.3f, 0.7f, 0.2f});
    // Joint 2 appears twice, so its effective coefficient is -2 + 0.5 = -1.5. With constant
    // coefficients the displacement has no curvature, which is why the outer product is exact
    // here.
    const auto t = arm.Linear({0, 2, 2}, {1.0f, -2.0f, 0.5f},
                              std::make_unique<McKibbenActuator>(3.0e5f, 1.0e5f, 0.5f, 2.0f, 50.0f, 3.0f));
    const int n = arm.tree.dofSize;
    const auto residualAt = [&](const std::vector<float>& q, std::vector<float>& residual, Matrix<float, -1, -1>& H) {
        const Arm at(q);
        double objective = 0.0;
        residual.assign(size_t(n), 0.0f);
        H.Resize(n, n);
        H.SetZero();
        // The same arm serves as current and start state, so the start moves with the
        // perturbation. The comparison therefore suits a law whose force does not depend on the
        // starting displacement.
        t->AddObjResDRes(at.Links(), at.Links(), at.J(), at.Pose(), at.Pose(), 0.01f, AllRequests(), objective,
                         Span<float>(residual.data(), residual.size()), H);
    };
    std::vector<float> residual;
    Matrix<float, -1, -1> H;
    residualAt(arm.pose, residual, H);
    // A slack muscle would make both sides zero and the comparison empty.
    ASSERT_NE(H(0, 0), 0.0f);
    for (int l = 0; l < n; ++l) {
        std::vector<float> plus = arm.pose;
        std::vector<float> minus = arm.pose;
        plus[size_t(l)] += 1e-3f;
        minus[size_t(l)] -= 1e-3f;
        std::vector<float> rp;
        std::vector<float> rm;
        Matrix<float, -1, -1> unused;
        residualAt(plus, rp, unused);
        residualAt(minus, rm, unused);
        for (int k = 0; k < n; ++k) {
            // Each perturbed coordinate l yields one column of H: the change of every residual
            // entry k over the full width of 2e-3.
            const double numeric = (double(rp[size_t(k)]) - double(rm[size_t(k)])) / 2e-3;
            EXPECT_NEAR(H(k, l), numeric, 1e-3 * std::max(1.0, std::fabs(numeric))) << k << ", " << l;
        }
    }
}

TEST(Transmission, NothingIsAddedWithoutActuatorOrRequest) {
    const Arm arm({0.5f, -0.3f, 0.7f, 0.2f});
    Error error;
    const auto bare = arm.Linear({0}, {1.0f});
    const auto driven = arm.Linear({0}, {1.0f}, std::make_unique<ForceControlActuator>(5.0f, false, error));
    Matrix<float, -1, -1> H(4, 4);
    H.SetZero();
    std::vector<float> residual(4, 0.0f);
    double objective = 0.0;
    // Everything is requested here, but there is no actuator to supply a force; the next call has
    // the actuator but requests nothing. Neither may change the objective or the residual.
    bare->AddObjResDRes(arm.Links(), arm.Links(), arm.J(), arm.Pose(), arm.Pose(), 0.01f, AllRequests(), objective,
                        Span<float>(residual.data(), 4), H);
    driven->AddObjResDRes(arm.Links(), arm.Links(), arm.J(), arm.Pose(), arm.Pose(), 0.01f, AssemblyParams{},
                          objective, Span<float>(residual.data(), 4), H);
    EXPECT_EQ(objective, 0.0);
    EXPECT_EQ(residual, std::vector<float>(4, 0.0f));
    AssemblyParams residualOnly;
    residualOnly.assembleResidual = true;
    driven->AddObjResDRes(arm.Links(), arm.Links(), arm.J(), arm.Pose(), arm.Pose(), 0.01f, residualOnly, objective,
                          Span<float>(residual.data(), 4), H);
    EXPECT_EQ(objective, 0.0);
    // The force of 5 times the coefficient 1 lands on joint 0 alone. The objective stays zero
    // because it was not requested, so each request flag acts on its own.
    EXPECT_EQ(residual, (std::vector<float>{5.0f, 0.0f, 0.0f, 0.0f}));
}

} // namespace
