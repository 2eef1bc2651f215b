#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"

// Jointed rigid bodies through the public interface: the constraints hold in every step, with the
// caller's thread alone (0 workers) as with 15 workers.

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr double kStep = 0.001;
constexpr float kGravity = 9.81f;

class JointedSceneTest : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override { Make(GetParam()); }

    void Make(int workers) {
        _context.reset(CreateContext(workers));
        _scene = _context->CreateScene("jointed");
        _scene->SetGravity({0.0f, 0.0f, -kGravity});
    }

    // A 1 kg cube of side 0.1 centred at `centre`.
    Actor* Cube(const Vec3& centre, bool isStatic = false, const Vec3& velocity = {}, const Vec3& spin = {}) {
        Error error;
        RigidActorParams params;
        params.name = "cube";
        params.shape = testing::BoxSurfaceShape(_context.get(), {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
        params.worldFromLocal.translation = centre;
        params.mass = 1.0f;
        params.isStatic = isStatic;
        if (!isStatic) {
            params.linearVelocity = velocity;
            params.angularVelocity = spin;
        }
        Actor* actor = _scene->CreateRigidActor(params, error);
        EXPECT_NE(actor, nullptr) << error.GetMessage();
        return actor;
    }

    static float Largest(const Constraint* constraint) {
        float largest = 0.0f;
        for (const float v : constraint->EvaluateConstraint()) {
            largest = std::max(largest, std::abs(v));
        }
        return largest;
    }

    static Vec3 Com(Actor* actor) {
        Error error;
        const TransformRT pose = actor->GetCenterOfMassTransform(error);
        return {pose.translation[0], pose.translation[1], pose.translation[2]};
    }

    // The cube hangs 1 m from the origin, its centre of mass starting at `start`.
    Constraint* Pendulum(Actor* cube, const Vec3& start, float damping = 0.0f) {
        RigidPivotPositionConstraintParams pivot;
        pivot.stiffness = 1e6f;
        pivot.damping = damping;
        pivot.localPosition = {-start[0], -start[1], -start[2]};
        pivot.targetPosition = {0.0f, 0.0f, 0.0f};
        pivot.actor = cube->GetHandle();
        Error error;
        Constraint* constraint = _scene->CreateRigidPivotPositionConstraint(pivot, error);
        EXPECT_NE(constraint, nullptr) << error.GetMessage();
        return constraint;
    }

    // A held still at the origin by stiff pivots on its position and rotation.
    void Hold(Actor* a) {
        Error error;
        RigidPivotPositionConstraintParams position;
        position.stiffness = 1e8f;
        position.actor = a->GetHandle();
        EXPECT_NE(_scene->CreateRigidPivotPositionConstraint(position, error), nullptr) << error.GetMessage();
        RigidPivotRotationConstraintParams rotation;
        rotation.stiffness = 1e8f;
        rotation.actor = a->GetHandle();
        EXPECT_NE(_scene->CreateRigidPivotRotationConstraint(rotation, error), nullptr) << error.GetMessage();
    }

    // B, 0.2 m beside a held A on x, hangs on a vertical hinge halfway between them: two spherical
    // pivots 0.1 m apart on the line x = 0.1, and a range of (-0.5, 0.5) rad about z. B starts
    // turning about the hinge at `spin` rad/s.
    Actor* Hinge(float spin) {
        Actor* a = Cube({0.0f, 0.0f, 0.0f});
        Hold(a);
        Actor* b = Cube({0.2f, 0.0f, 0.0f}, false, {0.0f, 0.1f * spin, 0.0f}, {0.0f, 0.0f, spin});
        Error error;
        for (const float z : {-0.05f, 0.05f}) {
            RigidSphericalJointConstraintParams pivot;
            pivot.stiffness = 1e6f;
            pivot.localPosA = {0.1f, 0.0f, z};
            pivot.localPosB = {-0.1f, 0.0f, z};
            pivot.actorA = a->GetHandle();
            pivot.actorB = b->GetHandle();
            EXPECT_NE(_scene->CreateRigidSphericalJointConstraint(pivot, error), nullptr) << error.GetMessage();
        }
        JointRotationRangeConstraintParams range;
        range.stiffness = 1e6f;
        range.angleRangeZ = {-0.5f, 0.5f};
        range.actorA = a->GetHandle();
        range.actorB = b->GetHandle();
        EXPECT_NE(_scene->CreateJointRotationRangeConstraint(range, error), nullptr) << error.GetMessage();
        return b;
    }

    static Quaternion Rotation(Actor* actor) {
        Error error;
        return actor->GetCenterOfMassTransform(error).rotation;
    }

    testing::ContextPtr _context;
    Scene* _scene = nullptr;
};

// Released horizontal, the cube swings down on its 1 m pivot; at the lowest point the pivot pulls
// with m (g + v^2 / L).
TEST_P(JointedSceneTest, PendulumKeepsItsLengthAndPullsWithTheCentripetalForce) {
    Actor* cube = Cube({1.0f, 0.0f, 0.0f});
    Constraint* pivot = Pendulum(cube, {1.0f, 0.0f, 0.0f});
    Error registered;
    pivot->RegisterQuery(QueryType::ConstraintForce, registered);
    ASSERT_TRUE(registered.IsOK()) << registered.GetMessage();
    float worst = 0.0f;
    float lowest = 0.0f;
    float forceAtLowest = 0.0f;
    float speedAtLowest = 0.0f;
    for (int i = 0; i < 2000; ++i) {
        _scene->Step(kStep);
        worst = std::max(worst, Largest(pivot));
        const Vec3 c = Com(cube);
        if (c[2] < lowest) {
            lowest = c[2];
            Error error;
            const Span<const float> f = pivot->GetConstraintForce(error);
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            forceAtLowest = std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
            const Vec3 v = cube->GetLinearVelocity(error);
            speedAtLowest = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
        }
    }
    EXPECT_LE(worst, 1e-4f);
    EXPECT_LT(lowest, -0.99f);
    const float length = -lowest;
    EXPECT_NEAR(forceAtLowest, kGravity + speedAtLowest * speedAtLowest / length, 0.02f * 3.0f * kGravity);
    EXPECT_GT(speedAtLowest, 4.0f);
}

// A 0.1 rad swing of the compound pendulum has the period 2 pi sqrt((I + m L^2) / (m g L)).
TEST_P(JointedSceneTest, SmallSwingHasThePendulumPeriod) {
    const float angle = 0.1f;
    const Vec3 start = {std::sin(angle), 0.0f, -std::cos(angle)};
    Actor* cube = Cube(start);
    Pendulum(cube, start);
    std::vector<double> crossings;
    float previous = start[0];
    for (int i = 1; i <= 5000 && crossings.size() < 3; ++i) {
        _scene->Step(kStep);
        const float x = Com(cube)[0];
        if ((previous > 0.0f) != (x > 0.0f)) {
            // Linear interpolation of the crossing time inside the step.
            crossings.push_back((double(i) - 1.0 + double(previous / (previous - x))) * kStep);
        }
        previous = x;
    }
    ASSERT_EQ(crossings.size(), 3u);
    const double inertia = 0.1 * 0.1 / 6.0;
    const double expected = 2.0 * M_PI * std::sqrt((inertia + 1.0) / (double(kGravity) * 1.0));
    EXPECT_NEAR(crossings[2] - crossings[0], expected, 0.01 * expected);
}

// B slides on x beside a held A, kicked across the axis too: the joint keeps it on the axis and
// the limits keep its travel in [-0.2, 0.3].
TEST_P(JointedSceneTest, PrismaticJointKeepsItsAxisAndItsRange) {
    Actor* a = Cube({0.0f, 0.0f, 0.0f});
    // Beside A, clear of it, so that no contact plays a part.
    Actor* b = Cube({0.0f, 0.2f, 0.0f}, false, {1.0f, 0.5f, 0.2f});
    Hold(a);
    RigidPrismaticJointConstraintParams params;
    params.stiffness = 1e6f;
    params.freeAxis = {1.0f, 0.0f, 0.0f};
    params.actorA = a->GetHandle();
    params.actorB = b->GetHandle();
    params.max = 0.3f;
    params.min = -0.2f;
    Error error;
    ASSERT_NE(_scene->CreateRigidPrismaticJointConstraint(params, error), nullptr) << error.GetMessage();
    float most = 0.0f;
    float least = 0.0f;
    for (int i = 0; i < 1000; ++i) {
        _scene->Step(kStep);
        const Vec3 c = Com(b);
        most = std::max(most, c[0]);
        least = std::min(least, c[0]);
    }
    EXPECT_GE(most, 0.298f);
    EXPECT_LE(most, 0.302f);
    EXPECT_GE(least, -0.202f);
    const Vec3 c = Com(b);
    EXPECT_LE(std::hypot(c[1] - 0.2f, c[2]), 1e-4f);
}

// Gravity off; a pre-step callback moves the pivot's target at 0.5 m/s and the cube, started at
// that speed, follows it.
TEST_P(JointedSceneTest, MovingPivotTargetIsFollowedClosely) {
    for (const float damping : {0.0f, 100.0f}) {
        Make(GetParam());
        _scene->SetGravity({0.0f, 0.0f, 0.0f});
        Actor* cube = Cube({0.0f, 0.0f, 0.0f}, false, {0.5f, 0.0f, 0.0f});
        RigidPivotPositionConstraintParams params;
        params.stiffness = 1e6f;
        params.damping = damping;
        params.actor = cube->GetHandle();
        Error error;
        Constraint* pivot = _scene->CreateRigidPivotPositionConstraint(params, error);
        ASSERT_NE(pivot, nullptr) << error.GetMessage();
        int steps = 0;
        _scene->RegisterPreStepCallback(
            "move target",
            [&](const StepInfo&) {
                ++steps;
                Error moved;
                pivot->SetTargetPosition({float(0.5 * kStep * steps), 0.0f, 0.0f}, moved);
                EXPECT_TRUE(moved.IsOK()) << moved.GetMessage();
            },
            0);
        float worst = 0.0f;
        for (int i = 0; i < 1000; ++i) {
            _scene->Step(kStep);
            worst = std::max(worst, Largest(pivot));
        }
        EXPECT_LT(worst, 1e-4f) << "damping " << damping;
        EXPECT_NEAR(Com(cube)[0], 0.5f, 1e-3f);
    }
}

// Kicked about the hinge, B swings into its range's ends and back while its axis stays vertical.
TEST_P(JointedSceneTest, HingeKeepsItsAxisAndItsRange) {
    Actor* b = Hinge(3.0f);
    float tilt = 0.0f;
    float most = 0.0f;
    float least = 0.0f;
    for (int i = 0; i < 2000; ++i) {
        _scene->Step(kStep);
        const Quaternion q = Rotation(b);
        // The angle between B's z axis and the world's: the hinge axis tilts by it.
        const float zz = 1.0f - 2.0f * (q.x * q.x + q.y * q.y);
        tilt = std::max(tilt, std::acos(std::clamp(zz, -1.0f, 1.0f)));
        const float swing = 2.0f * std::atan2(q.z, q.w);
        most = std::max(most, swing);
        least = std::min(least, swing);
    }
    EXPECT_LE(tilt, 1e-3f);
    EXPECT_LE(most, 0.51f);
    EXPECT_GE(least, -0.51f);
    EXPECT_GT(most, 0.45f);
    // The end stop turned it back (2 s at 3 rad/s would be far past it); the stiff bounce loses
    // energy to the implicit step, so the other end need not be reached.
    EXPECT_LT(least, -0.1f);
}

// The same scene stepped twice from scratch on the same workers gives the same bits.
TEST_P(JointedSceneTest, RepeatedRunsAgreeBitForBit) {
    const auto run = [&] {
        Make(GetParam());
        Actor* b = Hinge(3.0f);
        for (int i = 0; i < 500; ++i) {
            _scene->Step(kStep);
        }
        Error error;
        const TransformRT pose = b->GetCenterOfMassTransform(error);
        const Vec3 v = b->GetLinearVelocity(error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        std::vector<float> bits = {pose.rotation.x,    pose.rotation.y,    pose.rotation.z,    pose.rotation.w,
                                   pose.translation[0], pose.translation[1], pose.translation[2], v[0], v[1], v[2]};
        return bits;
    };
    const std::vector<float> first = run();
    const std::vector<float> second = run();
    ASSERT_EQ(first.size(), second.size());
    EXPECT_EQ(std::memcmp(first.data(), second.data(), first.size() * sizeof(float)), 0);
    // Not at rest: the comparison is of a moving state.
    EXPECT_GT(std::abs(first[2]), 1e-3f);
}

INSTANTIATE_TEST_SUITE_P(Workers, JointedSceneTest, ::testing::Values(0, 15),
                         [](const ::testing::TestParamInfo<int>& info) {
                             return std::to_string(info.param) + "Workers";
                         });

} // namespace
} // namespace tarvo
