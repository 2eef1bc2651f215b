/*
 * Checks the gradient hooks of articulated bodies against values worked out separately in plain
 * scalar code or by hand. The first two tests need no scene: they fill components or containers
 * with seeded random numbers, call a projection through a Jacobian and demand exact float equality
 * with `ScalarRow`. The fixture tests build a real two-joint robot and overwrite its registry
 * components before calling the shift or transport hook. Both of those hooks change the gradient
 * in place, so each test keeps its input in a separate vector to compare with.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "testing/differentiable_fixtures.h"

#include "tarvo_physics/tarvo_actor.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_gradients.h"
#include "system/tarvo_diff_components.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using namespace articulated::compound;

// The seed fixes the sequence, so a failure at one dof count repeats on each run. Callers give
// each quantity its own seed to keep the Jacobian, adjoint and starting values from being copies
// of one another.
std::vector<float> Random(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    std::vector<float> v(n);
    for (float& x : v) {
        x = dist(rng);
    }
    return v;
}

Vector<float> Values(const std::vector<float>& v) {
    Vector<float> m(int32_t(v.size()));
    for (size_t i = 0; i < v.size(); ++i) {
        m[int32_t(i)] = v[i];
    }
    return m;
}

// A Jacobian of `links` six-row blocks over n reduced dofs, random entries.
CArticulatedJacobian RandomJacobian(int32_t links, int32_t n, uint32_t seed) {
    CArticulatedJacobian J;
    // Six rows a link, one column a dof: 2 links over 5 dofs give 12 x 5 = 60 entries. The fill
    // below treats them as one contiguous run, so it relies on storage without padding between
    // rows.
    J.value = articulated::CreateJacobianStorage(6 * links, n);
    const std::vector<float> v = Random(size_t(6 * links) * size_t(n), seed);
    for (size_t i = 0; i < v.size(); ++i) {
        J.value.Data()[i] = v[i];
    }
    return J;
}

// out[i] += the sum over k, in order, of J[row + k][i] g[k]: fused multiply-adds from zero.
float ScalarRow(const CArticulatedJacobian& J, int32_t row, int32_t rows, const float* g, int32_t i) {
    const int32_t cols = int32_t(J.value.Cols());
    float sum = 0.0f;
    for (int32_t k = 0; k < rows; ++k) {
        sum = std::fma(J.value.Data()[size_t(row + k) * size_t(cols) + size_t(i)], g[k], sum);
    }
    return sum;
}

// Link 0 has an adjoint, link 1 an unallocated one, link 2 none at all.
TEST(ArticulatedGradientHooksTest, ContactProjectionIsTheScalarSumForEveryDofCount) {
    for (int32_t n = 0; n <= 70; ++n) {
        Registry reg;
        const entt::entity actor = reg.create();
        CGroupMembers members;
        for (int32_t l = 0; l < 3; ++l) {
            const entt::entity link = reg.create();
            // Link l owns rows 6l to 6l + 5 of J, so the three links cover rows 0-5, 6-11 and
            // 12-17.
            reg.emplace<CDofOffset>(link).dofsOffset = 6 * l;
            members.actors.push_back(link);
        }
        const std::vector<float> g = Random(6, uint32_t(n + 1));
        reg.emplace<CDiffContactGrad<GradTarget::CurrentState>>(members.actors[0]).value = Values(g);
        reg.emplace<CDiffContactGrad<GradTarget::CurrentState>>(members.actors[1]);
        const CArticulatedJacobian J = RandomJacobian(3, n, uint32_t(100 + n));
        const std::vector<float> before = Random(size_t(n), uint32_t(200 + n));
        CDiffContactGrad<GradTarget::CurrentState> out;
        out.value = Values(before);
        const ecs::PartialRegistryRead<const CDofOffset, const CDiffContactGrad<GradTarget::CurrentState>> read(reg);
        ProjectContactForceAdjoints<GradTarget::CurrentState>(read, entt::get<TagArticulatedActor>, members, J, out);
        for (int32_t i = 0; i < n; ++i) {
            // Only rows 0-5 enter the expected value, so a contribution from link 1 or 2 would
            // show. The sum is formed from zero and added to the old entry in one last rounding;
            // starting the fma chain from the old entry would round differently.
            EXPECT_EQ(out.value[i], before[size_t(i)] + ScalarRow(J, 0, 6, g.data(), i)) << n << " dofs, row " << i;
        }
        // From zero, twice is exactly double; without dofs nothing is touched.
        if (n == 0) {
            EXPECT_EQ(out.value.Rows(), 0);
            continue;
        }
        out.value.SetZero();
        ProjectContactForceAdjoints<GradTarget::CurrentState>(read, entt::get<TagArticulatedActor>, members, J, out);
        // A copy, since the next call accumulates into `out` again. Adding s to s only raises the
        // exponent, hence the exact comparison with 2 s.
        const Vector<float> single = out.value;
        ProjectContactForceAdjoints<GradTarget::CurrentState>(read, entt::get<TagArticulatedActor>, members, J, out);
        for (int32_t i = 0; i < n; ++i) {
            EXPECT_EQ(out.value[i], 2.0f * single[i]) << n << " dofs, row " << i;
        }
        static_cast<void>(actor);
    }
}

// The reduced entries are copied and the link blocks (the last 6 L entries) come back through J^T.
TEST(ArticulatedGradientHooksTest, DerivedStateProjectionIsTheScalarSumForEveryDofCount) {
    for (int32_t n = 1; n <= 70; ++n) {
        const int32_t links = 2;
        const CArticulatedJacobian J = RandomJacobian(links, n, uint32_t(300 + n));
        CDiffContainerDerivedState derived;
        // Layout: n reduced entries, then six for each link. With n = 3 that is 15 entries, the
        // link blocks starting at entry 3, which is why `d.data() + n` is the vector multiplied by
        // J^T.
        const std::vector<float> d = Random(size_t(n + 6 * links), uint32_t(400 + n));
        derived.value = Values(d);
        CDiffContainerState state;
        // Random starting values that the expected result leaves out: the projection must
        // overwrite the state, not add to it.
        state.value = Values(Random(size_t(n), uint32_t(500 + n)));
        ProjectDerivedStateGradient(entt::get<TagArticulatedActor>, J, derived, state);
        for (int32_t i = 0; i < n; ++i) {
            const float expected = std::fma(1.0f, ScalarRow(J, 0, 6 * links, d.data() + n, i), d[size_t(i)]);
            EXPECT_EQ(state.value[i], expected) << n << " dofs, row " << i;
        }
    }
}

class ArticulatedGradientRobotTest : public testing::DifferentiableSceneTest {
protected:
    // A spherical joint at the base, then a revolute one about y, out of contact.
    Actor* BallAndHinge() {
        Error error;
        ArticulatedActorParams params = testing::JointChain(
            {ArticulatedJointType::Spherical, ArticulatedJointType::Revolute}, {0.0f, 1.0f, 0.0f}, 0.3f);
        params.worldFromRoot.translation = {3.0f, 0.0f, 2.0f};
        Actor* robot = testing::CreateRobotOutOfContact(_context.get(), _scene, params, error, true);
        // EXPECT, not ASSERT: a fatal assertion returns without a value and cannot be used in a
        // function that returns a pointer.
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }
};

// Equal current and previous poses and link rotations negate everything; a link turned a quarter
// about z since the previous step has its rotation block turned back and negated.
TEST_F(ArticulatedGradientRobotTest, ShiftNegatesUnmovedBlocksAndTurnsMovedOnes) {
    Actor* robot = BallAndHinge();
    Registry& reg = Reg();
    const entt::entity e = E(robot);
    const CGroupMembers& members = reg.get<CGroupMembers>(e);
    const int32_t numDofs = reg.get<CArticulatedProps>(e).numDofs;
    // Three dofs for the spherical joint and one for the revolute. The offsets below rest on this
    // count and on there being two links, so a mismatch ends the test.
    ASSERT_EQ(numDofs, 4);
    ASSERT_EQ(members.actors.size(), 2u);
    auto& previousPose = reg.get<CArticulatedReducedPose<TimeStep::Previous>>(e).value;
    previousPose = reg.get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
    for (const entt::entity link : members.actors) {
        reg.get<CRigidState<TimeStep::Previous>>(link).value = reg.get<CRigidState<TimeStep::Current>>(link).value;
    }
    const std::vector<float> in = Random(size_t(numDofs + 12), 7);
    CDiffContainerDerivedState& derived = reg.emplace_or_replace<CDiffContainerDerivedState>(e);
    derived.value = Values(in);
    ASSERT_TRUE(TryShiftDerivedStateGradient(reg, e));
    ASSERT_FALSE(TryShiftDerivedStateGradient(reg, members.actors[0])) << "links are shifted with their body";
    for (int32_t i = 0; i < int32_t(in.size()); ++i) {
        EXPECT_FLOAT_EQ(derived.value[i], -in[size_t(i)]) << i;
    }

    const float s = std::sqrt(0.5f);
    // A quarter turn has a half angle of 45 degrees, whose sine and cosine are both sqrt(0.5).
    reg.get<CRigidState<TimeStep::Current>>(members.actors[1]).value.rotation = Quaternion{0.0f, 0.0f, s, s};
    reg.get<CRigidState<TimeStep::Previous>>(members.actors[1]).value.rotation = Quaternion{};
    std::vector<float> moved(size_t(numDofs + 12), 0.0f);
    // Entry 4 + 6 + 3 = 13: past the reduced entries and the first link's block, the x component
    // of the second link's rotation. Turned back a quarter about z, x becomes -y; negated, it is
    // +y, so the 1 is expected at index 4 of the block.
    moved[size_t(numDofs + 6 + 3)] = 1.0f;
    derived.value = Values(moved);
    ASSERT_TRUE(TryShiftDerivedStateGradient(reg, e));
    const float expected[6] = {0.0f, 0.0f, 0.0f, 0.0f, 1.0f, 0.0f};
    for (int32_t k = 0; k < 6; ++k) {
        EXPECT_NEAR(derived.value[numDofs + 6 + k], expected[k], 1e-6f) << k;
    }
}

// The spherical block is carried back as a rigid body's rotation is; the revolute entry and the
// entries outside the robot's slice stay.
TEST_F(ArticulatedGradientRobotTest, TransportTurnsOnlyTheBallJointsBlock) {
    Actor* robot = BallAndHinge();
    Registry& reg = Reg();
    const entt::entity e = E(robot);
    // The robot's slice is now entries 2 to 5: 2-4 for the spherical joint, 5 for the revolute
    // one. Entries 0, 1 and 6 lie outside it and carry nonzero values, so a wrong offset changes
    // the result.
    reg.get<CDofOffset>(e).dofsOffset = 2;
    const std::vector<float> increment = {9.0f, 9.0f, 0.3f, -0.2f, 0.5f, 0.7f, 9.0f};
    const std::vector<float> gradient = {1.0f, 2.0f, 0.4f, 0.1f, -0.6f, 0.8f, 5.0f};
    Vector<float> in = Values(increment);
    Vector<float> out = Values(gradient);
    ASSERT_TRUE(TryTransportGradient(reg, e, in.ConstView(), out.View()));

    // The same three increments and gradients placed in a rigid body's rotation entries, 3 to 5,
    // after three zero translations.
    Vector<float> rigidIn = Values({0.0f, 0.0f, 0.0f, 0.3f, -0.2f, 0.5f});
    Vector<float> rigidOut = Values({0.0f, 0.0f, 0.0f, 0.4f, 0.1f, -0.6f});
    CDofOffset zero;
    rigid::TransportGradient(rigidIn.ConstView(), rigidOut.View(), zero);
    for (int32_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(out[2 + k], rigidOut[3 + k], 1e-6f) << k;
    }
    // Without this, two transports that both did nothing would agree and pass.
    EXPECT_GT(std::abs(out[2] - gradient[2]), 1e-3f);
    // Entry 5 has an increment of 0.7 and must still keep its gradient of 0.8 exactly.
    for (const int32_t i : {0, 1, 5, 6}) {
        EXPECT_EQ(out[i], gradient[size_t(i)]) << i;
    }
}

} // namespace
} // namespace tarvo
