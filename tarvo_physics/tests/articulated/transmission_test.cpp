/*
 * Checks transmissions on a seven-joint arm: scalar displacements read from joints or from a
 * tendon route, the Jacobians of those displacements, and the actuators attached to them. The
 * fixture puts the arm in a fixed bent pose before each test; the tests then add transmissions and
 * address them by the index the add returned. Refused calls are judged by their return value, the
 * exact error text and the state left behind. The last two tests take an actuator further, into
 * residual assembly and into full simulation steps.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "testing/context_fixtures.h"

#include "tarvo_core/articulated_body/transmission.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_body.h"
#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "system/tarvo_snle.h"
#include "testing/articulated_arm_params.h"

namespace tarvo {
namespace {

using namespace tarvo::experimental;
using Registry = entt::basic_registry<entt::entity>;

// Both kinds of element share one struct, so the integer is a link index here but a joint index in
// Joint. The coefficient slot is filled with zero for a waypoint.
RoutingElement Waypoint(int link, NdArray<float, 3> p) {
    return {RoutingElementType::Waypoint, link, p, 0.0f};
}
// A joint element contributes through its coefficient, so the position slot is left empty.
RoutingElement Joint(int joint, float coefficient) {
    return {RoutingElementType::LinearJoint, joint, {}, coefficient};
}

// The two lists are copied without comparing their lengths, so a test can build a mismatched pair,
// such as two joints with one coefficient, and see the add refuse it.
LinearTransmissionParams Linear(std::vector<int> joints, std::vector<float> coefficients) {
    LinearTransmissionParams params;
    for (const int j : joints) {
        params.jointIndices.push_back(j);
    }
    for (const float c : coefficients) {
        params.jointCoefficients.push_back(c);
    }
    return params;
}

// Keeps the order of the route, because whether a waypoint is isolated depends on its neighbours
// in the list. An empty route is passed on as it is.
SpatialTendonParams Tendon(std::vector<RoutingElement> route) {
    SpatialTendonParams params;
    for (const RoutingElement& e : route) {
        params.routingElements.push_back(e);
    }
    return params;
}

// A new fixture is built for each test, so transmission indices start at 0 in each one and nothing
// added in one test reaches the next.
class TransmissionTest : public ::testing::Test {
protected:
    void SetUp() override {
        _context.reset(CreateContext(0));
        _scene = static_cast<SceneImpl*>(_context->CreateScene("transmissions"));
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error error;
        ArticulatedActorParams params = testing::SevenJointArm();
        // The box runs from x = 0 to x = 0.3 and is centred in y and z, so its centre lies at x =
        // 0.15 in the link's frame. The test of stored tendon routes depends on that 0.15.
        const ShapeHandle box =
            testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
        for (ArticulatedLinkParams& link : params.links) {
            link.shape = box;
            // With no colliders on the links, contacts between them stay out of the joint motion
            // that the tests measure.
            link.colliderType = ColliderType::None;
        }
        _arm = _scene->CreateArticulatedActor(params, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // The angles differ from joint to joint, so reading the wrong joint gives a wrong number.
        // Expected values further down, such as 0.5 + 0.6, are worked out from this pose and must
        // change with it.
        SetJoints({0.5f, -0.3f, 0.7f, 0.2f, -0.6f, 0.4f, 0.1f});
    }

    // A failed ASSERT leaves only this helper, not the test that called it. When SetUp is the
    // caller, the fatal failure still keeps the test body from running.
    void SetJoints(const std::vector<float>& q) {
        Error error;
        _arm->SetArticulatedPoseFromJoints(Span<const float>(q.data(), q.size()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // The output must have exactly one entry per DoF of the arm, hence the size taken from the
    // actor. EXPECT is used because ASSERT needs a function that returns void.
    std::vector<float> Jacobian(int index) {
        Error error;
        std::vector<float> out(size_t(_arm->GetNumDofs()), 0.0f);
        GetTransmissionDisplacementJacobian(_arm, index, Span<float>(out.data(), out.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return out;
    }

    Registry& Reg() { return _scene->GetRegistry(); }
    entt::entity Entity(Actor* actor) {
        Error error;
        return GetEntity(Reg(), actor->GetHandle(), error);
    }
    // Looks at the component itself, so the arm must carry a CTransmissions, even when its list is
    // empty.
    size_t Count() { return Reg().get<CTransmissions>(Entity(_arm)).value.size(); }

    // The fixture owns the context alone; the scene and the arm are plain pointers that it does
    // not delete.
    std::unique_ptr<Context> _context;
    SceneImpl* _scene = nullptr;
    Actor* _arm = nullptr;
};

// A linear displacement is the sum of coefficient times joint position: 1 * 0.5 + (-2) * (-0.3) =
// 1.1. A joint listed twice counts twice, so joint 3 at 0.2 gives 0.4 and a single Jacobian entry
// of 2.
TEST_F(TransmissionTest, LinearTransmissionReadsItsJoints) {
    Error error;
    ASSERT_EQ(AddLinearTransmission(_arm, Linear({0, 1}, {1.0f, -2.0f}), error), 0);
    ASSERT_EQ(AddLinearTransmission(_arm, Linear({3, 3}, {1.0f, 1.0f}), error), 1);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FLOAT_EQ(GetTransmissionDisplacement(_arm, 0, error), 0.5f + 0.6f);
    EXPECT_FLOAT_EQ(GetTransmissionDisplacement(_arm, 1, error), 0.4f);
    EXPECT_EQ(Jacobian(0), (std::vector<float>{1.0f, -2.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}));
    EXPECT_EQ(Jacobian(1), (std::vector<float>{0.0f, 0.0f, 0.0f, 2.0f, 0.0f, 0.0f, 0.0f}));
    // The displacement follows the pose at once, without a step.
    SetJoints({0.0f, 0.25f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    EXPECT_FLOAT_EQ(GetTransmissionDisplacement(_arm, 0, error), -0.5f);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(TransmissionTest, RefusedAddsLeaveTheListAsItWas) {
    struct Case {
        const char* message;
        LinearTransmissionParams params;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The arm's joints are 0 to 6, so -1 and 7 lie just outside either end. Each row has one
    // fault, which ties its message to one check.
    const std::vector<Case> linear = {
        {"Inconsistent numbers of joints and coefficients in linear transmission parameters", Linear({0, 1}, {1.0f})},
        {"Invalid joint index given in linear transmission parameters", Linear({0, -1}, {1.0f, 1.0f})},
        {"Invalid joint index given in linear transmission parameters", Linear({7}, {1.0f})},
        {"Linear transmission coefficients must be finite", Linear({2}, {nan})},
    };
    for (const Case& c : linear) {
        Error error;
        EXPECT_EQ(AddLinearTransmission(_arm, c.params, error), -1);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
    struct TendonCase {
        const char* message;
        std::vector<RoutingElement> route;
    };
    const char* isolated =
        "Each spatial tendon waypoint must be adjacent to another waypoint; an isolated waypoint forms no segment";
    // A joint element between two waypoints separates them, so waypoint, joint, waypoint leaves
    // both isolated. The row with link 7 also has a NaN position; its expected message fixes that
    // the link index is checked before the position.
    const std::vector<TendonCase> tendons = {
        {"A spatial tendon must have at least one element", {}},
        {isolated, {Waypoint(0, {})}},
        {isolated, {Waypoint(0, {}), Joint(1, 1.0f), Waypoint(2, {})}},
        {isolated, {Joint(1, 1.0f), Waypoint(2, {})}},
        {"Invalid waypoint link index given in spatial tendon parameters",
         {Waypoint(7, {nan, 0.0f, 0.0f}), Waypoint(0, {})}},
        {"Spatial tendon waypoint local position must be finite",
         {Waypoint(0, {}), Waypoint(1, {0.0f, std::numeric_limits<float>::infinity(), 0.0f})}},
        {"Invalid joint index given in spatial tendon linear-joint element", {Joint(-1, 1.0f)}},
        {"Spatial tendon linear-joint coefficient must be finite", {Joint(2, nan)}},
    };
    for (const TendonCase& c : tendons) {
        Error error;
        EXPECT_EQ(AddSpatialTendon(_arm, Tendon(c.route), error), -1);
        EXPECT_STREQ(error.GetMessage(), c.message);
    }
    EXPECT_EQ(Count(), 0u);
    // Routes that pass the adjacency rule.
    Error error;
    // The accepted adds return 0, 1 and 2, which shows that the refused ones used up no index.
    EXPECT_EQ(AddSpatialTendon(_arm, Tendon({Waypoint(0, {}), Waypoint(1, {})}), error), 0);
    EXPECT_EQ(AddSpatialTendon(_arm, Tendon({Joint(3, 1.0f)}), error), 1);
    // The joint element splits the route into two runs of two waypoints. Link 1 appears on both
    // sides of it so that neither run is left with a lone waypoint.
    EXPECT_EQ(AddSpatialTendon(
                  _arm, Tendon({Waypoint(0, {}), Waypoint(1, {}), Joint(1, 0.5f), Waypoint(1, {}), Waypoint(2, {})}),
                  error),
              2);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(TransmissionTest, MultiDofJointsAreRefused) {
    Error error;
    ArticulatedActorParams params = testing::SevenJointArm();
    // A spherical joint has three DoFs, so it offers no single position for a coefficient to
    // scale.
    params.joints[2].type = ArticulatedJointType::Spherical;
    for (ArticulatedLinkParams& link : params.links) {
        link.colliderType = ColliderType::None;
        link.shape = testing::BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
    }
    Actor* robot = _scene->CreateArticulatedActor(params, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    Error linear;
    // Joint 0 would be accepted alone; one unsuitable joint in the list is enough to refuse the
    // whole transmission.
    EXPECT_EQ(AddLinearTransmission(robot, Linear({0, 2}, {1.0f, 1.0f}), linear), -1);
    EXPECT_STREQ(linear.GetMessage(), "Linear transmission can only be routed through single-DoF joints.");
    Error tendon;
    EXPECT_EQ(AddSpatialTendon(robot, Tendon({Joint(2, 1.0f)}), tendon), -1);
    EXPECT_STREQ(tendon.GetMessage(), "Spatial tendon linear-joint elements can only be routed through single-DoF joints.");
}

TEST_F(TransmissionTest, TendonStoresItsRouteAboutTheCentresOfMass) {
    Error error;
    ASSERT_EQ(AddSpatialTendon(_arm, Tendon({Waypoint(0, {0.1f, 0.02f, 0.0f}), Waypoint(2, {0.25f, 0.0f, 0.0f})}),
                               error),
              0);
    // The list holds transmissions through a base type, so the cast is needed to reach the route
    // and the rest displacement.
    const auto* tendon = dynamic_cast<const SpatialTendon*>(Reg().get<CTransmissions>(Entity(_arm)).value[0].get());
    ASSERT_NE(tendon, nullptr);
    const Span<const RoutingElement> route = tendon->GetRoutingElements();
    ASSERT_EQ(route.size(), 2u);
    // Waypoints are given in the link's frame but stored relative to its centre of mass, so x =
    // 0.1 becomes -0.05. The y value is unchanged because the box is centred there.
    EXPECT_FLOAT_EQ(route[0].localPosition[0], 0.1f - 0.15f);
    EXPECT_FLOAT_EQ(route[0].localPosition[1], 0.02f);
    EXPECT_FLOAT_EQ(route[1].localPosition[0], 0.25f - 0.15f);
    // Zero at the all-zero pose; the straight arm puts the points 0.75 m apart along it.
    SetJoints(std::vector<float>(7, 0.0f));
    EXPECT_NEAR(GetTransmissionDisplacement(_arm, 0, error), 0.0f, 1e-6f);
    // Link frames are 0.3 m apart on the straight arm: 2 * 0.3 + 0.25 - 0.1 = 0.75. With the 0.02
    // offset in y the length is about 0.7503, and the displacement is measured from that length.
    EXPECT_NEAR(tendon->restDisplacement, std::sqrt(0.75f * 0.75f + 0.02f * 0.02f), 1e-6f);
}

TEST_F(TransmissionTest, IndicesSizesAndActorKinds) {
    Error error;
    ASSERT_EQ(AddLinearTransmission(_arm, Linear({0}, {1.0f}), error), 0);
    // With one transmission present, these are the nearest invalid indices on each side of 0.
    for (const int index : {-1, 1}) {
        Error bad;
        EXPECT_EQ(GetTransmissionDisplacement(_arm, index, bad), 0.0f);
        EXPECT_STREQ(bad.GetMessage(), "Invalid transmission index.");
    }
    // Six entries are one short of the arm's seven DoFs. The 42s act as markers: they must
    // survive, so the size has to be checked before anything is written.
    std::vector<float> shortJacobian(6, 42.0f);
    Error size;
    GetTransmissionDisplacementJacobian(_arm, 0, Span<float>(shortJacobian.data(), shortJacobian.size()), size);
    EXPECT_STREQ(size.GetMessage(), "Transmission displacement Jacobian size must equal Actor::GetNumDofs().");
    EXPECT_EQ(shortJacobian, std::vector<float>(6, 42.0f));

    // A rigid actor is a valid actor of the wrong kind. The two adds name themselves in the
    // message, while the other calls share one text.
    RigidActorParams rigidParams;
    rigidParams.shape = testing::BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {0.1f, 0.1f, 0.1f}, error);
    Actor* rigid = _scene->CreateRigidActor(rigidParams, error);
    ASSERT_NE(rigid, nullptr) << error.GetMessage();
    Error addLinear;
    EXPECT_EQ(AddLinearTransmission(rigid, Linear({0}, {1.0f}), addLinear), -1);
    EXPECT_STREQ(addLinear.GetMessage(), "AddLinearTransmission is currently only supported for articulated actors.");
    Error addTendon;
    EXPECT_EQ(AddSpatialTendon(rigid, Tendon({Joint(0, 1.0f)}), addTendon), -1);
    EXPECT_STREQ(addTendon.GetMessage(), "AddSpatialTendon is currently only supported for articulated actors.");
    const char* notArticulated = "Transmissions are currently only supported for articulated actors.";
    Error displacement;
    EXPECT_EQ(GetTransmissionDisplacement(rigid, 0, displacement), 0.0f);
    EXPECT_STREQ(displacement.GetMessage(), notArticulated);
    Error count;
    EXPECT_EQ(GetNumTransmissionActuatorStateVariables(rigid, 0, count), 0);
    EXPECT_STREQ(count.GetMessage(), notArticulated);
    Error attach;
    AttachForceControlActuator(rigid, 0, ForceControlActuatorParams{1.0f, false}, attach);
    EXPECT_STREQ(attach.GetMessage(), notArticulated);

    // A null actor is reported with its own message, apart from the one for an unsupported kind of
    // actor.
    Error null;
    EXPECT_EQ(AddLinearTransmission(nullptr, Linear({0}, {1.0f}), null), -1);
    EXPECT_STREQ(null.GetMessage(), "Invalid actor");
    Error nullGet;
    EXPECT_EQ(GetTransmissionDisplacement(nullptr, 0, nullGet), 0.0f);
    EXPECT_STREQ(nullGet.GetMessage(), "Invalid actor");
}

// Each actuator used here has one state variable, which starts as the first value of its
// parameters. A successful attach replaces the actuator that was there; a refused one must not.
TEST_F(TransmissionTest, ActuatorsAndTheirStateVariables) {
    Error error;
    ASSERT_EQ(AddLinearTransmission(_arm, Linear({1}, {1.0f}), error), 0);
    Error none;
    EXPECT_EQ(GetNumTransmissionActuatorStateVariables(_arm, 0, none), 0);
    EXPECT_STREQ(none.GetMessage(), "Transmission has no actuator attached");

    AttachDisplacementControlActuator(_arm, 0, DisplacementControlActuatorParams{0.25f, 1.0e4f, 0.0f, true}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(GetNumTransmissionActuatorStateVariables(_arm, 0, error), 1);
    float state[1] = {0.0f};
    GetTransmissionActuatorStateVariables(_arm, 0, state, error);
    EXPECT_EQ(state[0], 0.25f);

    // Refused muscles keep the controller: the first failing check names the message.
    struct Case {
        McKibbenActuatorParams params;
        const char* message;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The first row has zeros in its last four values, yet the length message is expected, so that
    // check comes first. The NaN row shows that a stiffness that is not a number is refused like
    // one that is not positive.
    const std::vector<Case> muscles = {
        {{1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f}, "Deflated equilibrium length must be positive"},
        {{1.0f, 0.0f, 1.0f, 1.0f, nan, 1.0f}, "Deflated stiffness must be positive"},
        {{1.0f, 0.0f, 1.0f, -1.0f, 1.0f, 1.0f}, "Number of wraps must be positive"},
        {{1.0f, 0.0f, 0.0f, 1.0f, 1.0f, 1.0f}, "Thread length must be positive"},
    };
    for (const Case& c : muscles) {
        Error refused;
        AttachMcKibbenActuator(_arm, 0, c.params, refused);
        EXPECT_STREQ(refused.GetMessage(), c.message);
    }
    Error negative;
    AttachForceControlActuator(_arm, 0, ForceControlActuatorParams{-1.0f, false}, negative);
    EXPECT_STREQ(negative.GetMessage(), "Actuator force must be positive");
    // The refused attaches carried first values of 1 and -1, so reading 0.25 here means that the
    // displacement controller is still in place.
    GetTransmissionActuatorStateVariables(_arm, 0, state, error);
    EXPECT_EQ(state[0], 0.25f);

    // Sizes 0 and 2 lie on either side of the one variable expected; both the setter and the
    // getter require an exact match.
    for (const size_t n : {size_t(0), size_t(2)}) {
        std::vector<float> values(n, 1.0f);
        Error wrong;
        SetTransmissionActuatorStateVariables(_arm, 0, Span<const float>(values.data(), n), wrong);
        EXPECT_STREQ(wrong.GetMessage(), "Incorrect number of state variables for the transmission's actuator");
        Error wrongGet;
        GetTransmissionActuatorStateVariables(_arm, 0, Span<float>(values.data(), n), wrongGet);
        EXPECT_STREQ(wrongGet.GetMessage(), "Incorrect number of state variables for the transmission's actuator");
    }

    // A force of zero passes the check, and the controller from before is replaced.
    AttachForceControlActuator(_arm, 0, ForceControlActuatorParams{0.0f, false}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const float minusOne[1] = {-1.0f};
    Error setNegative;
    SetTransmissionActuatorStateVariables(_arm, 0, minusOne, setNegative);
    EXPECT_STREQ(setNegative.GetMessage(), "Actuator force must be positive");
    // With the flag set to true, negative forces are accepted, both when attaching and in later
    // writes of the state.
    AttachForceControlActuator(_arm, 0, ForceControlActuatorParams{-1.0f, true}, error);
    const float minusTwo[1] = {-2.0f};
    SetTransmissionActuatorStateVariables(_arm, 0, minusTwo, error);
    GetTransmissionActuatorStateVariables(_arm, 0, state, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(state[0], -2.0f);
    AttachMcKibbenActuator(_arm, 0, McKibbenActuatorParams{2.0e5f, 1.0e5f, 0.1f, 2.0f, 50.0f, 0.05f}, error);
    GetTransmissionActuatorStateVariables(_arm, 0, state, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(state[0], 2.0e5f);
}

// A tendon pulled with 5 N adds 5 times its Jacobian to the residual of the arm's joints.
TEST_F(TransmissionTest, ForceControlAddsItsForceAlongTheJacobian) {
    const entt::entity arm = Entity(_arm);
    // Assembly is called directly here, outside a step, so the stage's step size is written by
    // hand.
    Reg().get<CTimeIntegratorState>(arm).stageStepSize = 0.01f;
    AssemblyParams params;
    params.assembleObjective = true;
    params.assembleResidual = true;
    params.assembleDResidual = true;
    articulated::compound::EntityAssemble(params, Reg(), arm);
    // Copied by value, because the second assembly writes to the same component; a reference would
    // compare the new residual with itself.
    const auto before = Reg().get<CActorSnle>(arm).reducedResidual;

    Error error;
    const int tendon =
        AddSpatialTendon(_arm, Tendon({Waypoint(0, {0.1f, 0.0f, 0.02f}), Waypoint(5, {0.2f, 0.01f, 0.0f})}), error);
    AttachForceControlActuator(_arm, tendon, ForceControlActuatorParams{5.0f, false}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    articulated::compound::EntityAssemble(params, Reg(), arm);
    const auto& after = Reg().get<CActorSnle>(arm).reducedResidual;
    const std::vector<float> g = Jacobian(tendon);
    float largest = 0.0f;
    for (int k = 0; k < 7; ++k) {
        // The arm's own residual cancels in the difference. The tolerance grows with that
        // residual, since subtracting two large floats leaves a larger rounding error.
        EXPECT_NEAR(after[k] - before[k], 5.0f * g[size_t(k)], 1e-4f * (1.0f + std::fabs(before[k]))) << "joint " << k;
        largest = std::max(largest, std::fabs(g[size_t(k)]));
    }
    // Guards against an empty pass: with a Jacobian of zeros the comparison above would hold even
    // if the actuator did nothing.
    EXPECT_GT(largest, 0.05f);
}

// Displacement controllers on every joint hold the arm against gravity within their static error.
TEST_F(TransmissionTest, DisplacementControlHoldsItsTarget) {
    Error error;
    const std::vector<float> targets = {0.5f, -0.3f, 0.7f, 0.2f, -0.6f, 0.4f, 0.1f};
    constexpr float kStiffness = 1.0e5f;
    // One transmission is added per joint in joint order, so index and joint number agree; the
    // final loop relies on this.
    for (int j = 0; j < 7; ++j) {
        // Joint 1 is held by a tendon of one joint element, the others by linear transmissions.
        const int index = j == 1 ? AddSpatialTendon(_arm, Tendon({Joint(1, 1.0f)}), error)
                                 : AddLinearTransmission(_arm, Linear({j}, {1.0f}), error);
        AttachDisplacementControlActuator(
            _arm, index, DisplacementControlActuatorParams{targets[size_t(j)], kStiffness, 100.0f, true}, error);
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The targets equal the fixture's starting pose. Starting from zero instead makes the
    // controllers move the arm there, rather than just keep it in place.
    SetJoints(std::vector<float>(7, 0.0f));
    for (int step = 0; step < 100; ++step) {
        _scene->Step(0.01f);
    }
    // The largest gravity torque: seven 1 kg links on at most 2.1 m of arm.
    const float staticError = 7.0f * 9.81f * 2.1f / kStiffness;
    for (int j = 0; j < 7; ++j) {
        const float d = GetTransmissionDisplacement(_arm, j, error);
        EXPECT_NEAR(d, j == 1 ? targets[1] : targets[size_t(j)], staticError) << "joint " << j;
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

} // namespace
} // namespace tarvo
