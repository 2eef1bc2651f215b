/*
 * Builds robot arms through the context and scene API, asks a terms object for the mass matrix,
 * Coriolis vector, link Jacobian and gravity torques, and compares them with independent numbers.
 * The references are stored values, finite differences of link poses on a twin arm, a second terms
 * object, or the assembly route of the implementation. The fixture owns the context; scenes,
 * actors and terms objects are raw pointers reached through it, and a terms object has to be
 * created from an actor before it can compute. Further tests cover the order of argument checks,
 * refused calls that write nothing, the separation of the private scene from the source scene, and
 * lifetime.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_newton_euler_terms.h"
#include "system/tarvo_constraint.h"
#include "testing/allocation_count.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"

// The joint-space terms of the seven-joint arm, checked against the arm's own kinematics: its link
// poses, moved along finite differences, give the kinetic and potential energy the terms must
// reproduce.

namespace tarvo {
namespace {

// These sizes and the mass properties below have to agree with testing::SevenJointArm(). The
// energy references are built from them, so changing the arm's parameters alone would make the
// comparisons fail though the terms are right.
constexpr int kDofs = 7;
constexpr int kLinks = 7;
constexpr float kLinkMass = 1.0f;
// Principal moments about the centre of mass, in the link's own axes. TwiceKineticEnergy therefore
// needs angular velocity in the body frame before it can multiply component by component.
constexpr double kInertia[3] = {0.0002, 0.0076, 0.0076};
const NdArray<float, 3> kLocalCom{0.15f, 0.0f, 0.0f};

// Output buffers already at the sizes Compute accepts for seven dofs: 49, 7, 294 and 7 floats.
// They fit this arm and no robot with another dof count; tests with other robots size their own
// vectors.
struct Terms {
    std::vector<float> mass = std::vector<float>(kDofs * kDofs);
    std::vector<float> coriolis = std::vector<float>(kDofs);
    std::vector<float> jacobian = std::vector<float>(6 * kLinks * kDofs);
    std::vector<float> gravity = std::vector<float>(kDofs);
};

// The length of a sets the loop, so b must hold at least as many entries. Summing in double keeps
// rounding of the check well below that of the float terms.
double Dot(const std::vector<double>& a, const std::vector<float>& b) {
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        sum += a[i] * b[i];
    }
    return sum;
}

// Evaluates x^T M x, which for a joint velocity x is twice the kinetic energy. Entry (i, k) is
// read at i + k * n, column by column: with n = 7, M(2, 1) sits at index 9. Robots with another
// dof count must pass their own n, or the stride is wrong.
double QuadraticForm(const std::vector<float>& matrix, const std::vector<double>& x, size_t n = kDofs) {
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i) {
        for (size_t k = 0; k < n; ++k) {
            sum += x[i] * double(matrix[i + k * n]) * x[k];
        }
    }
    return sum;
}

class NewtonEulerTermsTest : public ::testing::Test {
protected:
    // Runs before each test, so settings changed on _scene by one test don't reach the next. The
    // two assertions stop a test early when either arm could not be made, since the helpers
    // dereference both pointers.
    void SetUp() override {
        _context.reset(CreateContext(2));
        _scene = testing::BackwardEulerScene(_context.get(), "source");
        _robot = Arm(_scene);
        // The energies are read off a twin in a scene of its own, so that the source stays put.
        _probe = Arm(_context->CreateScene("probe"));
        ASSERT_NE(_robot, nullptr);
        ASSERT_NE(_probe, nullptr);
    }

    // The expectation here is non-fatal, so a failed creation still returns whatever pointer came
    // back; SetUp does the fatal null check.
    Actor* Arm(Scene* scene) {
        Error error;
        Actor* arm = testing::CreateRobotOutOfContact(_context.get(), scene, testing::SevenJointArm(), error, true);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return arm;
    }

    // Like Arm, reports an error without ending the test, so callers assert that the result is not
    // null. Tests that don't destroy the object leave it to the context.
    experimental::NewtonEulerTerms* Create(Actor* actor) {
        Error error;
        experimental::NewtonEulerTerms* terms = experimental::CreateNewtonEulerTerms(actor, _context.get(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return terms;
    }

    // Passes the fixed-size buffers of Terms and expects success, so it suits valid seven-dof
    // input. Tests of refused input call the interface directly in order to inspect the error.
    static Terms Compute(experimental::NewtonEulerTerms* terms, const std::vector<float>& q,
                         const std::vector<float>& qd, float dt = 0.01f) {
        Terms out;
        Error error;
        terms->Compute(dt, q, qd, out.mass, out.coriolis, out.jacobian, out.gravity, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return out;
    }

    // Moves the probe arm to q and reads back one pose per link; each call overwrites the pose of
    // the last. Joint values are narrowed to float here, which limits how small a
    // finite-difference step can be. A coordinate near 1 m has a spacing of about 1e-7, and over 2
    // * eps = 4e-3 that becomes roughly 3e-5 m/s of noise.
    std::vector<TransformRT> LinkPoses(const std::vector<double>& q) {
        std::vector<float> pose(q.begin(), q.end());
        Error error;
        _probe->SetArticulatedPoseFromJoints(pose, error);
        std::vector<TransformRT> links(kLinks);
        _probe->GetLinkTransforms(links, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return links;
    }

    // Twice the kinetic energy at q moving with qd, each link's velocity taken by central
    // differences of its pose along qd.
    double TwiceKineticEnergy(const std::vector<double>& q, const std::vector<double>& qd, double eps) {
        std::vector<double> plus(q), minus(q);
        for (int i = 0; i < kDofs; ++i) {
            plus[i] += eps * qd[i];
            minus[i] -= eps * qd[i];
        }
        // The poses are returned by value, so the first set survives when the second call moves
        // the same probe.
        const std::vector<TransformRT> a = LinkPoses(plus);
        const std::vector<TransformRT> b = LinkPoses(minus);
        double energy = 0.0;
        for (int l = 0; l < kLinks; ++l) {
            const NdArray<float, 3> ca = a[l].TransformPoint(kLocalCom);
            const NdArray<float, 3> cb = b[l].TransformPoint(kLocalCom);
            // The relative rotation in the later body frame: 2 vec(q_b^-1 q_a) is the body-frame
            // rotation vector over 2 eps.
            const Quaternion rel = b[l].rotation.Conjugate() * a[l].rotation;
            // A quaternion and its negative describe the same rotation; the sign selects the one
            // with non-negative w, whose vector part belongs to the short way round. Twice the
            // vector part is 2 sin(angle / 2), close to the angle for small steps: at 0.056 rad it
            // is short by about 1.3e-4 of its value, well inside the tolerances used.
            const double sign = rel.w < 0.0f ? -1.0 : 1.0;
            const double body[3] = {2.0 * sign * rel.x, 2.0 * sign * rel.y, 2.0 * sign * rel.z};
            for (int k = 0; k < 3; ++k) {
                const double v = (double(ca[k]) - double(cb[k])) / (2.0 * eps);
                const double w = body[k] / (2.0 * eps);
                energy += kLinkMass * v * v + kInertia[k] * w * w;
            }
        }
        return energy;
    }

    // The potential energy of gravity (0, 0, -9.81) at q.
    double Potential(const std::vector<double>& q) {
        double energy = 0.0;
        for (const TransformRT& link : LinkPoses(q)) {
            energy += kLinkMass * 9.81 * double(link.TransformPoint(kLocalCom)[2]);
        }
        return energy;
    }

    // Owns the context behind the raw pointers below, which are borrowed and not deleted by the
    // fixture.
    testing::ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _robot = nullptr;
    Actor* _probe = nullptr;
};

// Pins absolute values at one pose, all joints at 0.5 rad and at rest. The last diagonal entry can
// be checked by hand: the end link alone gives 1.0 * 0.15^2 + 0.0076 = 0.0301.
TEST_F(NewtonEulerTermsTest, TheArmAtHalfARadianGivesThePeerMassMatrixAndGravityTorques) {
    experimental::NewtonEulerTerms* terms = Create(_robot);
    ASSERT_NE(terms, nullptr);
    const Terms t = Compute(terms, std::vector<float>(kDofs, 0.5f), std::vector<float>(kDofs, 0.0f));

    const double diagonal[kDofs] = {5.18897, 3.81822, 2.55315, 1.48205, 0.69454, 0.22231, 0.03010};
    const double gravity[kDofs] = {0.0, 28.772, -9.695, 9.670, -7.588, 1.251, -1.303};
    for (int i = 0; i < kDofs; ++i) {
        EXPECT_NEAR(t.mass[i + i * kDofs], diagonal[i], 5e-3 * diagonal[i]) << "M(" << i << ", " << i << ")";
        // The floor of 1.0 keeps the tolerance useful where the expected torque is zero: joint 0
        // is allowed 5e-3, while joint 1 is allowed 5e-3 * 28.772, about 0.14.
        EXPECT_NEAR(t.gravity[i], gravity[i], 5e-3 * std::max(std::abs(gravity[i]), 1.0)) << "joint " << i;
        EXPECT_NEAR(t.coriolis[i], 0.0f, 1e-4f) << "no velocity, no Coriolis force";
    }
    // Symmetric, and positive definite: a Cholesky factorisation goes through.
    std::vector<double> l(kDofs * kDofs, 0.0);
    // Factorises M = L L^T row by row. L is stored by rows (i * kDofs + j) while M is read by
    // columns. Within row i the diagonal comes last, because its pivot subtracts the squares of
    // the entries just computed to its left.
    for (int i = 0; i < kDofs; ++i) {
        for (int k = 0; k < i; ++k) {
            EXPECT_NEAR(t.mass[i + k * kDofs], t.mass[k + i * kDofs], 1e-4 * diagonal[0]) << i << ", " << k;
        }
        for (int k = 0; k <= i; ++k) {
            double sum = t.mass[i + k * kDofs];
            for (int j = 0; j < k; ++j) {
                sum -= l[i * kDofs + j] * l[k * kDofs + j];
            }
            if (k == i) {
                // Has to be fatal: a pivot that is zero or negative would put a zero or NaN under
                // the square root's result, and later rows divide by it.
                ASSERT_GT(sum, 0.0) << "pivot " << i;
                l[i * kDofs + i] = std::sqrt(sum);
            } else {
                l[i * kDofs + k] = sum / l[k * kDofs + k];
            }
        }
    }
}

// Uses a fixed seed, so the four states repeat from run to run. Each state checks the four outputs
// through scalars or velocities along the motion, which needs no stored matrices.
TEST_F(NewtonEulerTermsTest, RandomStatesMatchTheArmsEnergiesAndTheCoriolisSkewSymmetry) {
    experimental::NewtonEulerTerms* terms = Create(_robot);
    ASSERT_NE(terms, nullptr);
    std::mt19937 random(118);
    std::uniform_real_distribution<double> angle(-1.5, 1.5);
    std::uniform_real_distribution<double> rate(-2.0, 2.0);
    for (int sample = 0; sample < 4; ++sample) {
        std::vector<double> q(kDofs), qd(kDofs);
        for (int i = 0; i < kDofs; ++i) {
            q[i] = angle(random);
            qd[i] = rate(random);
        }
        const std::vector<float> qf(q.begin(), q.end());
        const std::vector<float> qdf(qd.begin(), qd.end());
        const Terms t = Compute(terms, qf, qdf);
        SCOPED_TRACE("sample " + std::to_string(sample));

        // M: the quadratic form of the kinetic energy, along the velocity and along each axis.
        for (int axis = -1; axis < kDofs; ++axis) {
            // Direction -1 is the sampled velocity and exercises the off-diagonal entries
            // together. Directions 0 to 6 are unit velocities, so each isolates one diagonal
            // entry: axis 2 compares M(2, 2) with twice the energy of joint 2 turning at unit
            // rate.
            std::vector<double> x = qd;
            if (axis >= 0) {
                x.assign(kDofs, 0.0);
                x[axis] = 1.0;
            }
            const double expected = TwiceKineticEnergy(q, x, 2e-3);
            // The relative part follows the size of the energy; the small absolute part covers
            // float noise where the expected value is itself small.
            EXPECT_NEAR(QuadraticForm(t.mass, x), expected, 1e-3 * expected + 1e-5) << "direction " << axis;
        }

        // The gravity term: the joint-space force is minus the gradient of the potential, here
        // along the velocity.
        const double eps = 2e-3;
        std::vector<double> plus(q), minus(q);
        for (int i = 0; i < kDofs; ++i) {
            plus[i] += eps * qd[i];
            minus[i] -= eps * qd[i];
        }
        // Power delivered by gravity is force times rate, and equals the rate at which potential
        // energy is lost. If the arm is sinking, Potential(plus) is below Potential(minus) and the
        // power is positive. A flipped sign convention in the gravity term would fail here.
        const double power = -(Potential(plus) - Potential(minus)) / (2.0 * eps);
        EXPECT_NEAR(Dot(qd, t.gravity), power, 2e-3 * std::abs(power) + 1e-3);

        // The link Jacobian: each link's centre-of-mass velocity along qd.
        const std::vector<TransformRT> a = LinkPoses(plus);
        const std::vector<TransformRT> b = LinkPoses(minus);
        for (int link = 0; link < kLinks; ++link) {
            for (int k = 0; k < 3; ++k) {
                const double v =
                    (double(a[link].TransformPoint(kLocalCom)[k]) - double(b[link].TransformPoint(kLocalCom)[k])) /
                    (2.0 * eps);
                double jv = 0.0;
                for (int j = 0; j < kDofs; ++j) {
                    // The Jacobian is stored by rows, unlike the column order used for the mass
                    // matrix, with six rows per link of which the first three give centre-of-mass
                    // velocity. Link 2, axis 1 is row 6 * 2 + 1 = 13, so its entries start at 13 *
                    // 7 = 91. TheLinkPassGivesTheAssemblysTerms also compares the other three
                    // rows.
                    jv += double(t.jacobian[(6 * link + k) * kDofs + j]) * qd[j];
                }
                EXPECT_NEAR(jv, v, 2e-3 * std::abs(v) + 2e-3) << "link " << link << " axis " << k;
            }
        }

        // Coriolis: qd^T (dM/dt - 2C) qd = 0, dM/dt by central differences along qd.
        const double h = 1e-3;
        std::vector<float> qPlus(qf), qMinus(qf);
        for (int i = 0; i < kDofs; ++i) {
            // The shift is made in double and narrowed once, so the step keeps its precision. Both
            // evaluations keep the same qd, so the difference measures the change of M along the
            // motion and not a change of speed.
            qPlus[i] = float(q[i] + h * qd[i]);
            qMinus[i] = float(q[i] - h * qd[i]);
        }
        const double mDot =
            (QuadraticForm(Compute(terms, qPlus, qdf).mass, qd) - QuadraticForm(Compute(terms, qMinus, qdf).mass, qd)) /
            (2.0 * h);
        // The Coriolis output is the vector C qd, not the matrix C, so a dot product with qd gives
        // the power. Twice that equals qd^T (dM/dt) qd.
        const double twiceCoriolisPower = 2.0 * Dot(qd, t.coriolis);
        EXPECT_NEAR(twiceCoriolisPower, mDot, 1e-3 * std::abs(mDot) + 2e-3);
    }
}

// Each row breaks one argument or several at once. The rows with several faults fix the precedence
// of the messages, which callers can observe, so reordering the checks in Compute would fail here.
TEST_F(NewtonEulerTermsTest, WrongSizesAndTimeStepsAreRefusedInOrderWithNothingWritten) {
    experimental::NewtonEulerTerms* terms = Create(_robot);
    ASSERT_NE(terms, nullptr);
    constexpr size_t n = kDofs;
    struct Case {
        size_t positions, velocities, mass, coriolis, jacobian, gravity;
        float dt;
        const char* message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const size_t jac = 6 * kLinks * n;
    // Rows with two faults show the order: a short position vector is named before a wrong mass
    // size, the Coriolis size before the gravity size, and the mass size before a zero time step.
    // The row with a Jacobian of size 0 and dt = 0 reaches the time step message, so an empty
    // Jacobian passes its size check.
    const Case cases[] = {
        {n - 1, n, n * n, n, jac, n, 0.01f, "Incorrect size of joint position vector"},
        {n, n + 1, n * n, n, jac, n, 0.01f, "Incorrect size of joint velocity vector"},
        {n, n, n * n, n, jac - 1, n, 0.01f, "Incorrect size of the Jacobian matrix"},
        {n, n, n * n, 0, jac, n, 0.01f, "Incorrect size of the Centrifugal and Coriolis term"},
        {n, n, n * n, n, jac, n - 1, 0.01f, "Incorrect size of the external force term"},
        {n, n, n * n - 1, n, jac, n, 0.01f, "Incorrect size of the mass matrix"},
        {n - 1, n, n, n, jac, n, 0.01f, "Incorrect size of joint position vector"},
        {n, n, n * n, n + 2, 0, 0, 0.01f, "Incorrect size of the Centrifugal and Coriolis term"},
        {n, n, n, n, jac, n, 0.0f, "Incorrect size of the mass matrix"},
        {n, n, n * n, n, 0, n, 0.0f, "Time step must be positive and finite."},
        {n, n, n * n, n, jac, n, -0.01f, "Time step must be positive and finite."},
        {n, n, n * n, n, jac, n, nan, "Time step must be positive and finite."},
        {n, n, n * n, n, jac, n, inf, "Time step must be positive and finite."},
    };
    // A recognisable fill value: any output element that differs after a refused call shows that
    // something was written before validation ended.
    const float sentinel = 42.0f;
    for (const Case& c : cases) {
        std::vector<float> q(c.positions, 0.5f), qd(c.velocities, 0.0f);
        std::vector<float> mass(c.mass, sentinel), coriolis(c.coriolis, sentinel), jacobian(c.jacobian, sentinel),
            gravity(c.gravity, sentinel);
        Error error;
        terms->Compute(c.dt, q, qd, mass, coriolis, jacobian, gravity, error);
        EXPECT_STREQ(error.GetMessage(), c.message);
        for (const std::vector<float>* out : {&mass, &coriolis, &jacobian, &gravity}) {
            for (float v : *out) {
                ASSERT_EQ(v, sentinel) << c.message;
            }
        }
    }
    // An error already set does nothing, and an empty Jacobian is no error.
    Terms t;
    std::fill(t.mass.begin(), t.mass.end(), sentinel);
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    terms->Compute(0.01f, std::vector<float>(n, 0.5f), std::vector<float>(n, 0.0f), t.mass, t.coriolis, {}, t.gravity,
                   earlier);
    // The first message must survive. Valid arguments are passed, so the preset error is the one
    // reason for the buffers to stay untouched.
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
    EXPECT_EQ(t.mass[0], sentinel);
    Error error;
    terms->Compute(0.01f, std::vector<float>(n, 0.5f), std::vector<float>(n, 0.0f), t.mass, t.coriolis, {}, t.gravity,
                   error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // The counterpart of the sentinel check: the same arguments with a clean error do overwrite
    // the matrix, so the earlier unchanged value was due to the error.
    EXPECT_NE(t.mass[0], sentinel);
}

// The refusals cover a rigid actor, a null actor and a null context. The arm's terms object is
// made in between and must outlive the calls that get a null context.
TEST_F(NewtonEulerTermsTest, CreationChecksTheActorAndTheContext) {
    Error error;
    RigidActorParams box;
    box.name = "box";
    box.shape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {0.1f, 0.1f, 0.1f}, error);
    Actor* rigid = _scene->CreateRigidActor(box, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // A rigid actor and a null pointer share one message, so a caller can't tell them apart from
    // the text.
    for (Actor* actor : {rigid, static_cast<Actor*>(nullptr)}) {
        Error refused;
        EXPECT_EQ(experimental::CreateNewtonEulerTerms(actor, _context.get(), refused), nullptr);
        EXPECT_STREQ(refused.GetMessage(), "Actor is null or not an articulated body");
    }
    experimental::NewtonEulerTerms* terms = Create(_robot);
    ASSERT_NE(terms, nullptr);
    {
        Error e;
        EXPECT_EQ(experimental::CreateNewtonEulerTerms(_robot, nullptr, e), nullptr);
        EXPECT_STREQ(e.GetMessage(), "Invalid context");
    }
    {
        Error e;
        EXPECT_FALSE(experimental::IsValidNewtonEulerTerms(terms, nullptr, e));
        EXPECT_STREQ(e.GetMessage(), "Invalid context");
    }
    {
        Error e;
        experimental::DestroyNewtonEulerTerms(terms, nullptr, e);
        EXPECT_STREQ(e.GetMessage(), "Invalid context");
    }
    Error ok;
    // Comes after the refused destruction on purpose: the object must still be valid, so a null
    // context destroyed nothing. A null terms pointer is merely not valid, and sets no error.
    EXPECT_TRUE(experimental::IsValidNewtonEulerTerms(terms, _context.get(), ok));
    EXPECT_FALSE(experimental::IsValidNewtonEulerTerms(nullptr, _context.get(), ok));
    EXPECT_TRUE(ok.IsOK()) << ok.GetMessage();
}

// The terms object takes its settings from the source scene at creation and then stands apart from
// it. Neither a successful nor a refused Compute may alter the source, or leave the private scene
// with settings other than those it was created with.
TEST_F(NewtonEulerTermsTest, ComputeLeavesTheSourceAloneAndRestoresThePrivateSettings) {
    SolverParams solver = _scene->GetSolverParams();
    // Integration method and gravity are set before Create so that the private scene can be
    // recognised by them afterwards.
    solver.integrationMethod = IntegrationMethod::BDF2;
    Error error;
    _scene->SetSolverParams(solver, error);
    _scene->SetGravity({0.5f, 0.0f, -3.0f});
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::vector<float> sourcePose(kDofs);
    _robot->GetArticulatedPose(sourcePose, error);

    // The cast reaches GetPrivateScene, which the tests call on the implementation type. Casting a
    // null pointer yields null, so the assertion after it still catches a failed creation.
    auto* terms = static_cast<NewtonEulerTermsImpl*>(Create(_robot));
    ASSERT_NE(terms, nullptr);
    const Scene* own = terms->GetPrivateScene();
    // Changed after creation, so a gravity term that read the source scene live would come out as
    // zero below.
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    const Terms t = Compute(terms, std::vector<float>(kDofs, 0.3f), std::vector<float>(kDofs, 1.0f));
    // A refused joint state on the way.
    std::vector<float> bad(kDofs, std::numeric_limits<float>::quiet_NaN());
    Terms unused;
    Error refused;
    // The sizes and the time step are valid, so it is the NaN positions that cause the refusal.
    // The settings are inspected after this call, which covers the error path as well as the
    // normal one.
    terms->Compute(0.01f, bad, std::vector<float>(kDofs, 0.0f), unused.mass, unused.coriolis, unused.jacobian,
                   unused.gravity, refused);
    EXPECT_FALSE(refused.IsOK());

    EXPECT_EQ(_scene->GetGravity(), (NdArray<float, 3>{0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(_scene->GetSolverParams().integrationMethod, IntegrationMethod::BDF2);
    EXPECT_EQ(own->GetGravity(), (NdArray<float, 3>{0.5f, 0.0f, -3.0f})) << "the settings of creation";
    EXPECT_EQ(own->GetSolverParams().integrationMethod, IntegrationMethod::BDF2);
    std::vector<float> after(kDofs);
    _robot->GetArticulatedPose(after, error);
    // Exact equality is intended: the source pose is read twice and must not have moved by even
    // one rounding step.
    EXPECT_EQ(after, sourcePose);
    // The creation gravity drives the gravity term, not the source's later zero.
    double size = 0.0;
    for (float f : t.gravity) {
        size += std::abs(f);
    }
    EXPECT_GT(size, 1.0);
}

// The joints move at 0.2 rad/s, so velocity forces are present and would show up if they were
// mixed into the gravity output. The comparison is exact, with no tolerance for residue left by
// subtracting large terms.
TEST_F(NewtonEulerTermsTest, ZeroGravityAtCreationGivesNoGravityTerm) {
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    experimental::NewtonEulerTerms* terms = Create(_robot);
    ASSERT_NE(terms, nullptr);
    const Terms t = Compute(terms, std::vector<float>(kDofs, 0.7f), std::vector<float>(kDofs, 0.2f));
    for (float f : t.gravity) {
        EXPECT_EQ(f, 0.0f);
    }
}

// One object called over a run of states (and after a refused call) gives, state by state, the
// very bits a new object gives on its first call: nothing it keeps between calls leaks into the
// terms.
TEST_F(NewtonEulerTermsTest, RepeatedCallsGiveTheBitsOfAFirstCall) {
    ArticulatedActorParams spherical = testing::SevenJointArm();
    // A ball joint has more than one dof, so the dof count no longer equals the joint count.
    // Buffers in this test are sized from GetNumDofs() and the number of links instead of kDofs.
    spherical.joints[2].type = ArticulatedJointType::Spherical;
    const struct {
        const char* name;
        ArticulatedActorParams params;
    } robots[] = {{"revolute arm", testing::SevenJointArm()},
                  {"sliding arm", testing::SlidingThreeLinkArm()},
                  {"arm with a ball joint", spherical}};
    for (const auto& robot : robots) {
        SCOPED_TRACE(robot.name);
        Error error;
        Actor* source = testing::CreateRobotOutOfContact(_context.get(), _scene, robot.params, error, true);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const size_t n = size_t(source->GetNumDofs());
        const size_t links = robot.params.links.size();
        experimental::NewtonEulerTerms* kept = Create(source);
        ASSERT_NE(kept, nullptr);
        std::mt19937 random(11);
        std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
        for (int s = 0; s < 8; ++s) {
            std::vector<float> q(n), qd(n);
            for (size_t i = 0; i < n; ++i) {
                q[i] = uniform(random);
                // State 0 is at rest, so the kept object goes from zero velocity to moving states
                // with rates up to 6. A velocity term held over from an earlier state would show
                // against the fresh object.
                qd[i] = s == 0 ? 0.0f : 4.0f * uniform(random);
            }
            // The step is 0.004 for states 2 and 5 and 0.01 for the others, so the kept object has
            // to cope with dt changing in both directions.
            const float dt = s % 3 == 2 ? 0.004f : 0.01f;
            if (s == 4) {
                // A refused call in between.
                std::vector<float> bad(qd);
                bad[0] = std::numeric_limits<float>::infinity();
                std::vector<float> m(n * n), c(n), j(6 * links * n), g(n);
                Error refused;
                kept->Compute(dt, q, bad, m, c, j, g, refused);
                EXPECT_FALSE(refused.IsOK());
            }
            std::vector<float> outputs[2][4];
            // A new object for each state gives a reference with no earlier calls. It is destroyed
            // within the iteration, while the kept one lives through all eight states.
            experimental::NewtonEulerTerms* fresh = Create(source);
            ASSERT_NE(fresh, nullptr);
            experimental::NewtonEulerTerms* objects[2] = {kept, fresh};
            for (int o = 0; o < 2; ++o) {
                auto& out = outputs[o];
                out[0].assign(n * n, 0.0f);
                out[1].assign(n, 0.0f);
                out[2].assign(6 * links * n, 0.0f);
                out[3].assign(n, 0.0f);
                Error e;
                objects[o]->Compute(dt, q, qd, out[0], out[1], out[2], out[3], e);
                ASSERT_TRUE(e.IsOK()) << e.GetMessage();
            }
            Error destroy;
            experimental::DestroyNewtonEulerTerms(fresh, _context.get(), destroy);
            for (int k = 0; k < 4; ++k) {
                ASSERT_EQ(outputs[0][k].size(), outputs[1][k].size());
                // Compares bytes, not values, so even +0 against -0 counts as a difference. The
                // size check before it keeps memcmp within both buffers.
                EXPECT_EQ(std::memcmp(outputs[0][k].data(), outputs[1][k].data(), sizeof(float) * outputs[0][k].size()),
                          0)
                    << "state " << s << ", output " << k;
            }
        }
    }
}

// q moved by h qd along the joints' rates: 3D rotations by the left increment the Jacobian's
// angular-rate columns are the rates of, the rest by adding.
std::vector<float> Advance(const ArticulatedActorParams& params, const std::vector<float>& q,
                           const std::vector<float>& qd, float h) {
    std::vector<ArticulatedJointType> types;
    std::vector<ArticulatedDofInfo> dofInfos;
    std::vector<ArticulatedPoseInfo> poseInfos;
    // Running offsets: each joint's info is made from the totals of the joints before it. Dofs and
    // pose entries are counted apart because a 3D rotation has three rates but a four-component
    // quaternion in the pose.
    int32_t dofs = 0, poses = 0;
    for (const ArticulatedJointParams& joint : params.joints) {
        types.push_back(joint.type);
        dofInfos.push_back(GetJointDofInfo(joint.type, dofs));
        poseInfos.push_back(GetJointPoseInfo(joint.type, poses));
        dofs += dofInfos.back().GetSize();
        poses += poseInfos.back().GetSize();
    }
    // q and qd must have as many entries as the joints have dofs in total, since the views below
    // use that count as their length over these buffers.
    std::vector<float> pose(static_cast<size_t>(poses)), moved(static_cast<size_t>(poses)), delta(q.size()), out(q.size());
    for (size_t i = 0; i < q.size(); ++i) {
        delta[i] = h * qd[i];
    }
    articulated::ConvertDofsToPose(types, dofInfos, poseInfos, articulated::ConstPoseVector(q.data(), dofs),
                                   articulated::PoseVector(pose.data(), poses));
    articulated::AddLieDeltaToReducedPose(types, dofInfos, poseInfos, articulated::ConstPoseVector(pose.data(), poses),
                                          articulated::ConstPoseVector(delta.data(), dofs),
                                          articulated::PoseVector(moved.data(), poses));
    // Comes before the conversion back so that the rotation vectors are taken from unit
    // quaternions; the increment and its rounding can leave the length slightly off one.
    articulated::NormalizeQuaternions(types, poseInfos, articulated::PoseVector(moved.data(), poses));
    articulated::ConvertPoseToDofs(types, dofInfos, poseInfos, articulated::ConstPoseVector(moved.data(), poses),
                                   articulated::PoseVector(out.data(), dofs));
    return out;
}

// The pass over the links against the terms read off the copy's assembly, for the joint kinds and
// trees the pass covers; a robot with joint armature is left to the assembly, bit for bit. The
// assembly's velocity term follows shifts of the rotation vectors, which are not the motion of 3D
// rotation rates: with a ball joint or a free base the velocity term's power is checked instead,
// qd . C qd = 1/2 d/dt (qd^T M qd) along the motion.
TEST_F(NewtonEulerTermsTest, TheLinkPassGivesTheAssemblysTerms) {
    ArticulatedActorParams ball = testing::SevenJointArm();
    ball.joints[2].type = ArticulatedJointType::Spherical;
    ArticulatedActorParams branched = testing::SevenJointArm();
    // Turns the chain into a tree, so two links gain a second branch below them. Both new parents,
    // 1 and 3, stand earlier in the link list than their children, 4 and 6.
    branched.links[4].parentLink = 1;
    branched.links[6].parentLink = 3;
    ArticulatedActorParams floating = testing::SlidingThreeLinkArm();
    floating.joints[0].type = ArticulatedJointType::Free;
    ArticulatedActorParams armature = testing::SevenJointArm();
    armature.joints[1].inertia = 0.01f;
    const struct {
        const char* name;
        ArticulatedActorParams params;
        // sameBits demands identical bytes on every output, for the robot whose Compute falls back
        // to the assembly. velocityTerm tells whether the two Coriolis vectors may be compared
        // entry by entry.
        bool sameBits;
        bool velocityTerm;
    } robots[] = {{"revolute arm", testing::SevenJointArm(), false, true},
                  {"sliding arm", testing::SlidingThreeLinkArm(), false, true},
                  {"branched tree", branched, false, true},
                  {"free base", floating, false, false},
                  {"arm with a ball joint", ball, false, false},
                  {"arm with joint armature", armature, true, true}};
    for (const auto& robot : robots) {
        SCOPED_TRACE(robot.name);
        Error error;
        Actor* source = testing::CreateRobotOutOfContact(_context.get(), _scene, robot.params, error, true);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        auto* terms = static_cast<NewtonEulerTermsImpl*>(Create(source));
        ASSERT_NE(terms, nullptr);
        const size_t n = size_t(source->GetNumDofs());
        const size_t links = robot.params.links.size();
        std::mt19937 random(7);
        std::uniform_real_distribution<float> uniform(-1.2f, 1.2f);
        for (int s = 0; s < 3; ++s) {
            std::vector<float> q(n), qd(n);
            for (size_t i = 0; i < n; ++i) {
                q[i] = uniform(random);
                qd[i] = 2.0f * uniform(random);
            }
            std::vector<float> out[2][4];
            // Output set 0 comes from Compute and set 1 from ComputeFromAssembly, on one object
            // with the same state. The second index is 0 mass, 1 Coriolis, 2 Jacobian, 3 gravity,
            // and the checks below rely on that order.
            for (int o = 0; o < 2; ++o) {
                out[o][0].assign(n * n, 0.0f);
                out[o][1].assign(n, 0.0f);
                out[o][2].assign(6 * links * n, 0.0f);
                out[o][3].assign(n, 0.0f);
                Error e;
                if (o == 0) {
                    terms->Compute(0.01f, q, qd, out[o][0], out[o][1], out[o][2], out[o][3], e);
                } else {
                    terms->ComputeFromAssembly(0.01f, q, qd, out[o][0], out[o][1], out[o][2], out[o][3], e);
                }
                ASSERT_TRUE(e.IsOK()) << e.GetMessage();
            }
#if defined(TARVO_COUNTS_ALLOCATIONS)
            if (!robot.sameBits) {
                // The pass runs on what the object laid out.
                Error e;
                // Counts a repeated call, after the one above has run for this state. The error
                // object and the buffers exist before the count starts, so what is counted is
                // Compute's own work. The robot with armature is left out because it goes through
                // the assembly.
                const long before = testing::ThreadAllocations();
                terms->Compute(0.01f, q, qd, out[0][0], out[0][1], out[0][2], out[0][3], e);
                EXPECT_EQ(testing::ThreadAllocations() - before, 0) << "state " << s;
                EXPECT_TRUE(e.IsOK()) << e.GetMessage();
            }
#endif
            for (int k = 0; k < 4; ++k) {
                if (robot.sameBits) {
                    EXPECT_EQ(std::memcmp(out[0][k].data(), out[1][k].data(), sizeof(float) * out[0][k].size()), 0)
                        << "state " << s << ", output " << k;
                    continue;
                }
                if (k == 1 && !robot.velocityTerm) {
                    const float h = 1e-3f;
                    const std::vector<double> rates(qd.begin(), qd.end());
                    // Twice the kinetic energy at a shifted position with the original rates. The
                    // Jacobian is left empty, which Compute accepts, and n is passed on because
                    // these robots don't have to have seven dofs.
                    const auto energyAt = [&](const std::vector<float>& at) {
                        std::vector<float> m(n * n), c(n), g(n);
                        Error e;
                        terms->Compute(0.01f, at, qd, m, c, {}, g, e);
                        EXPECT_TRUE(e.IsOK()) << e.GetMessage();
                        return QuadraticForm(m, rates, n);
                    };
                    // Advance moves the rotations the way the joint rates do; adding h * qd to a
                    // rotation vector would follow another path and give another derivative. The
                    // negative step comes from passing -h.
                    const double mDot = (energyAt(Advance(robot.params, q, qd, h)) -
                                         energyAt(Advance(robot.params, q, qd, -h))) /
                                        (2.0 * double(h));
                    EXPECT_NEAR(2.0 * Dot(rates, out[0][1]), mDot, 2e-3 * std::abs(mDot) + 2e-3) << "state " << s;
                    continue;
                }
                // The tolerance scales with the largest entry of the reference output, with a
                // floor of 1. If that entry is 5, each entry may differ by 0.01; if it is 0.3, by
                // 0.002. Entries near zero are thus not held to a relative error of their own.
                float largest = 1.0f;
                for (float v : out[1][k]) {
                    largest = std::max(largest, std::abs(v));
                }
                for (size_t i = 0; i < out[0][k].size(); ++i) {
                    ASSERT_NEAR(out[0][k][i], out[1][k][i], 2e-3f * largest) << "state " << s << ", output " << k
                                                                             << ", entry " << i;
                }
            }
        }
    }
}

// A terms object belongs to the context that made it. Destroying it through another context does
// nothing and sets no error, as the shared error object is still expected to be OK after the real
// destruction.
TEST_F(NewtonEulerTermsTest, DestructionTakesThePrivateSceneAndIgnoresOtherContexts) {
    auto* terms = static_cast<NewtonEulerTermsImpl*>(Create(_robot));
    ASSERT_NE(terms, nullptr);
    const Scene* own = terms->GetPrivateScene();
    EXPECT_TRUE(_context->IsValidScene(own));
    testing::ContextPtr other(CreateContext(0));
    Error error;
    experimental::DestroyNewtonEulerTerms(terms, other.get(), error);
    EXPECT_TRUE(experimental::IsValidNewtonEulerTerms(terms, _context.get(), error));
    EXPECT_FALSE(experimental::IsValidNewtonEulerTerms(terms, other.get(), error));
    EXPECT_TRUE(_context->IsValidScene(own));

    experimental::DestroyNewtonEulerTerms(terms, _context.get(), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    // Both pointers refer to destroyed objects from here on. They may be handed to the validity
    // queries but must not be dereferenced.
    EXPECT_FALSE(experimental::IsValidNewtonEulerTerms(terms, _context.get(), error));
    EXPECT_FALSE(_context->IsValidScene(own));
    // One left to the context's own destruction.
    EXPECT_NE(Create(_robot), nullptr);
}

// The terms are built from the actor itself, writing nothing: they come even where no
// temporary folder can be made (a copy made through a prefab export wrote a G1 hand's 139 MB grid
// and was refused). A joint standing in its limit's band (kJointRangeBandHalfWidth past it) gives
// its links' inertia, as the same arm without limits does, not the limit's stiffness.
TEST_F(NewtonEulerTermsTest, TermsOfARobotWithLimitsComeFromItWithoutWritingAFile) {
    ArticulatedActorParams limited = testing::SevenJointArm();
    // Joint 0 keeps its own limits. With a stiffness of 1e7, even a contribution weighted by dt^2
    // = 1e-4 would be 1000, against mass entries of about 5 at most, so a limit leaking into the
    // inertia can't hide in the tolerance.
    for (size_t j = 1; j < limited.joints.size(); ++j) {
        limited.joints[j].minLimit = NdArray<float, 3>{-0.3f, -0.3f, -0.3f};
        limited.joints[j].maxLimit = NdArray<float, 3>{0.3f, 0.3f, 0.3f};
        limited.joints[j].limitStiffness = 1e7f;
    }
    Error error;
    Actor* source = testing::CreateRobotOutOfContact(_context.get(), _scene, limited, error, true);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The path is built before TMPDIR changes. It names an ordinary file, so creating a folder or
    // file beneath it fails.
    const std::string file = ::testing::TempDir() + "tarvo_newton_euler_not_a_folder";
    { std::FILE* blocker = std::fopen(file.c_str(), "w"); ASSERT_NE(blocker, nullptr); std::fclose(blocker); }
    const char* was = std::getenv("TMPDIR");
    // Copied because the pointer from getenv may no longer hold the old text once the variable is
    // set. Afterwards that pointer is tested for null alone, to tell an unset variable from an
    // empty one.
    const std::string kept = was != nullptr ? was : "";
    ::setenv("TMPDIR", file.c_str(), 1);
    experimental::NewtonEulerTerms* terms = experimental::CreateNewtonEulerTerms(source, _context.get(), error);
    // The environment is shared by the whole process, so it is restored before any assertion can
    // leave the test. An unset variable is unset again, not set to an empty string.
    was != nullptr ? ::setenv("TMPDIR", kept.c_str(), 1) : ::unsetenv("TMPDIR");
    std::remove(file.c_str());
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_NE(terms, nullptr);
    experimental::NewtonEulerTerms* plain = Create(_robot);
    ASSERT_NE(plain, nullptr);
    // Joint 1 stands half a band width past its upper limit of 0.3, inside the band. Joints 3 and
    // 5 stand on their upper and lower limits, and the others lie between theirs.
    std::vector<float> q = {0.1f, 0.3f + 0.5f * kJointRangeBandHalfWidth, -0.2f, 0.3f, 0.0f, -0.3f, 0.2f};
    const std::vector<float> qd(kDofs, 0.5f);
    // Both arms get the same state and time step, so the limits are the intended difference
    // between the two results.
    const Terms withLimits = Compute(terms, q, qd);
    const Terms without = Compute(plain, q, qd);
    for (size_t i = 0; i < without.mass.size(); ++i) {
        EXPECT_NEAR(withLimits.mass[i], without.mass[i], 1e-5f) << "entry " << i;
    }
    for (int i = 0; i < kDofs; ++i) {
        EXPECT_NEAR(withLimits.coriolis[size_t(i)], without.coriolis[size_t(i)], 1e-4f) << "dof " << i;
        EXPECT_NEAR(withLimits.gravity[size_t(i)], without.gravity[size_t(i)], 1e-4f) << "dof " << i;
    }
}

} // namespace
} // namespace tarvo
