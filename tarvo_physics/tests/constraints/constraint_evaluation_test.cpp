/*
 * Checks EvalConstraint, which writes a constraint's residual, its Jacobian and its target
 * derivative into spans the caller supplies, and sets a flag telling whether the constraint acts.
 * The fixture builds two boxes, a soft body, a rod and an articulated actor, and EveryKind puts
 * one constraint of each kind on them. The tests write poses and targets straight into registry
 * components, evaluate for the current or the stage-start time step, and compare numbers. ShapeOf
 * supplies the buffer lengths that fit each kind.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "testing/allocation_count.h"
#include "testing/constraint_fixtures.h"
#include "utils/assert_recorder.h"


namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// The Jacobian columns and target-derivative columns of every kind, 0 for none.
struct KindShape {
    int residual;
    // Both block sizes count floats, not columns: three rows times the columns, so 27 is 3 x 9 and
    // 36 is 3 x 12. The single-DoF kinds have one row and one column.
    int jacobian;
    int target;
};

// A new kind needs a case here; without one it falls to the default, and the tests would compare
// empty buffers for it.
KindShape ShapeOf(ConstraintType type) {
    switch (type) {
    case ConstraintType::ArticulatedSingleDofRange:
        return {1, 1, 0};
    case ConstraintType::ArticulatedSingleDofTarget:
        return {1, 1, 1};
    case ConstraintType::Articulated3dRotationRange:
        return {3, 9, 0};
    case ConstraintType::Articulated3dRotationTarget:
    case ConstraintType::RigidPivotRotation:
    case ConstraintType::DeformableNodePosition:
        return {3, 9, 9};
    case ConstraintType::JointRotationRange:
    case ConstraintType::DeformableNodeToDeformableNode:
        return {3, 18, 0};
    case ConstraintType::JointRotationTracking:
    case ConstraintType::RigidPivotPosition:
        return {3, 18, 9};
    case ConstraintType::RigidPivotToRigidTarget:
        return {3, 18, 18};
    case ConstraintType::RigidPrismaticJoint:
    case ConstraintType::DeformableNodeToRigid:
        return {3, 27, 0};
    case ConstraintType::RigidSphericalJoint:
        return {3, 36, 0};
    case ConstraintType::RodElementRotationToRigid:
        return {3, 33, 9};
    default:
        return {0, 0, 0};
    }
}

class ConstraintEvaluationTest : public testing::ConstraintSceneTest {
protected:
    void SetUp() override {
        ConstraintSceneTest::SetUp();
        _a = Box({rigid::ExpRotation({0.2f, -0.4f, 0.1f}), {0.0f, 0.0f, 0.0f}}, "a");
        _b = Box({rigid::ExpRotation({-0.3f, 0.1f, 0.5f}), {2.0f, 0.5f, -1.0f}}, "b");
        _soft = SoftBody({rigid::ExpRotation({0.0f, 0.3f, 0.0f}), {0.0f, 3.0f, 0.0f}});
        _rod = Rod(5, true);
        _articulated = Articulated();
    }

    // The order is fixed and tests index into it: position i holds the kind whose enum value is i
    // + 1, for example 10 for RigidSphericalJoint and 14 for the rod element.
    std::vector<entt::entity> EveryKind() { return EveryKindOn(_a, _b, _soft, _rod, _articulated); }

    // The vectors' lengths are the request: an empty vector becomes an empty span, which asks for
    // that output to be left out. The flag starts false, so a true result was written by the
    // evaluation.
    template <TimeStep S>
    bool Eval(entt::entity e, std::vector<float>& values, std::vector<float>& jacobian, std::vector<float>& target) {
        bool active = false;
        EvalConstraint<S>(Reg(), e, {values.data(), values.size()}, {jacobian.data(), jacobian.size()},
                          {target.data(), target.size()}, active);
        return active;
    }

    Actor* _a = nullptr;
    Actor* _b = nullptr;
    entt::entity _soft = entt::null;
    entt::entity _rod = entt::null;
    entt::entity _articulated = entt::null;
};

// The residual is the distance past the violated bound and the Jacobian its sign. With the range
// [-0.5, 0.25], a pose of 0.75 gives 0.75 - 0.25 = 0.5 with slope 1, and -0.75 gives -0.5 + 0.75 =
// 0.25 with slope -1. A pose exactly on a bound is still inside.
TEST_F(ConstraintEvaluationTest, SingleDofRangeActsOnlyOutsideItsBounds) {
    ArticulatedSingleDofRangeConstraintParams params;
    params.actor = HandleOf(_articulated);
    params.jointIndex = 1;
    params.minValue = -0.5f;
    params.maxValue = 0.25f;
    const entt::entity e =
        Make([&](Error& error) { return _scene->CreateArticulatedSingleDofRangeConstraint(params, error); });
    const struct {
        float pose;
        float residual;
        float jacobian;
        bool active;
    } cases[] = {
        {0.0f, 0.0f, 0.0f, false}, {0.25f, 0.0f, 0.0f, false},   {-0.5f, 0.0f, 0.0f, false},
        {0.75f, 0.5f, 1.0f, true}, {-0.75f, 0.25f, -1.0f, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pose);
        // The revolute joint's value is entry 7 of the reduced pose.
        Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_articulated).value(7) = c.pose;
        // The 9s show that an inactive range still writes its zeros instead of leaving the buffers
        // as they were.
        std::vector<float> values = {9.0f};
        std::vector<float> jacobian = {9.0f};
        std::vector<float> target;
        EXPECT_EQ(Eval<TimeStep::Current>(e, values, jacobian, target), c.active);
        EXPECT_EQ(values[0], c.residual);
        EXPECT_EQ(jacobian[0], c.jacobian);
    }
}

// Each output can be asked for alone, and leaving one out must not change the others. The full
// evaluation is the reference for the partial ones.
TEST_F(ConstraintEvaluationTest, SpansReceiveOnlyWhatTheyAskFor) {
    const std::vector<entt::entity> kinds = EveryKind();
    ASSERT_EQ(kinds.size(), 15u);
    // Move every member so that every kind has a non-zero residual and block.
    Reg().get<CRigidState<TimeStep::Current>>(EntityOf(_a)).value =
        TransformRT{rigid::ExpRotation({0.5f, 0.1f, -0.2f}), {0.1f, 0.2f, 0.3f}};
    Reg().get<CDisplacementSlice<float, TimeStep::Current>>(_soft).Data()[4] = 0.3f;
    Reg().get<CRodPose<TimeStep::Current>>(_rod).value.displacements(1) = 0.2f;
    Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_articulated).value(7) = 0.4f;
    for (const entt::entity e : kinds) {
        const ConstraintType type = Reg().get<CConstraintInfo>(e).type;
        SCOPED_TRACE(ConstraintTypeName(type));
        const KindShape shape = ShapeOf(type);
        std::vector<float> values(size_t(shape.residual), 0.0f);
        std::vector<float> jacobian(size_t(shape.jacobian), 0.0f);
        // At least one float long even for kinds without a target, so that there is a -7 to find
        // untouched afterwards.
        std::vector<float> target(size_t(std::max(shape.target, 1)), -7.0f);
        Eval<TimeStep::Current>(e, values, jacobian, target);

        // Nothing asked: only the flag is written (the kinds that always act say so).
        std::vector<float> none;
        bool active = false;
        EvalConstraint<TimeStep::Current>(Reg(), e, {}, {}, {}, active);
        // The three range kinds are left out because they act only outside their limits, so their
        // flag depends on the pose.
        if (type != ConstraintType::ArticulatedSingleDofRange && type != ConstraintType::Articulated3dRotationRange &&
            type != ConstraintType::JointRotationRange) {
            EXPECT_TRUE(active);
        }

        // The Jacobian alone is the same block.
        std::vector<float> jacobianOnly(jacobian.size(), 0.0f);
        Eval<TimeStep::Current>(e, none, jacobianOnly, none);
        EXPECT_EQ(jacobianOnly, jacobian);

        // Kinds without a target leave the target-derivative span alone.
        if (shape.target == 0) {
            EXPECT_EQ(target, std::vector<float>(1, -7.0f));
        } else {
            EXPECT_NE(target[0], -7.0f);
        }
        // A shorter values span takes the leading components.
        if (shape.residual == 3) {
            std::vector<float> first(1, 0.0f);
            Eval<TimeStep::Current>(e, first, none, none);
            EXPECT_EQ(first[0], values[0]);
        }
    }
}

// The template argument picks which copy of the state and target is read. While both copies agree
// the results must be equal exactly; after that, a change to one copy must not reach the other
// evaluation.
TEST_F(ConstraintEvaluationTest, StageStartReadsTheStageStartStateAndTargets) {
    const std::vector<entt::entity> kinds = EveryKind();
    for (const entt::entity e : kinds) {
        const ConstraintType type = Reg().get<CConstraintInfo>(e).type;
        SCOPED_TRACE(ConstraintTypeName(type));
        const KindShape shape = ShapeOf(type);
        std::vector<float> current(size_t(shape.residual));
        std::vector<float> stageStart(size_t(shape.residual));
        std::vector<float> jacobianCurrent(size_t(shape.jacobian));
        std::vector<float> jacobianStageStart(size_t(shape.jacobian));
        std::vector<float> none;
        // Rigid bodies' stage-start states start as their creation left them; align them first.
        for (Actor* body : {_a, _b}) {
            Reg().get<CRigidState<TimeStep::StageStart>>(EntityOf(body)).value =
                Reg().get<CRigidState<TimeStep::Current>>(EntityOf(body)).value;
        }
        Eval<TimeStep::Current>(e, current, jacobianCurrent, none);
        Eval<TimeStep::StageStart>(e, stageStart, jacobianStageStart, none);
        EXPECT_EQ(current, stageStart);
        EXPECT_EQ(jacobianCurrent, jacobianStageStart);
    }
    // Moving only the stage-start state (or target) moves only the stage-start values.
    const entt::entity pivot = kinds[6];
    // The residual is position minus target, so moving the stage-start target from 0 to 1 along z
    // lowers the third value by 1.
    Reg().get<CConstraintTarget<Vec3, TimeStep::StageStart>>(pivot).value = {0.0f, 0.0f, 1.0f};
    std::vector<float> current(3);
    std::vector<float> stageStart(3);
    std::vector<float> none;
    Eval<TimeStep::Current>(pivot, current, none, none);
    Eval<TimeStep::StageStart>(pivot, stageStart, none, none);
    EXPECT_NEAR(stageStart[2], current[2] - 1.0f, 1e-6f);
    const entt::entity rod = kinds[14];
    Reg().get<CRodPose<TimeStep::StageStart>>(_rod).value.displacements(2) = 0.3f;
    std::vector<float> rodCurrent(3);
    std::vector<float> rodStageStart(3);
    Eval<TimeStep::Current>(rod, rodCurrent, none, none);
    Eval<TimeStep::StageStart>(rod, rodStageStart, none, none);
    EXPECT_NE(rodCurrent, rodStageStart) << "the closed rod's last element ends at node 0";
}

// Evaluates one constraint at creation, after moving a node outside its element, and after moving
// an end node. Node displacements lie four entries apart, so component 2 of node 2 is entry 4 * 2
// + 2 = 10 and that of node 0 is entry 2.
TEST_F(ConstraintEvaluationTest, RodElementReadsOnlyItsTwoNodes) {
    const entt::entity rod = EveryKind()[14];
    auto& pose = Reg().get<CRodPose<TimeStep::Current>>(_rod).value;
    std::vector<float> none;
    const auto residual = [&] {
        std::vector<float> values(3);
        Eval<TimeStep::Current>(rod, values, none, none);
        return values;
    };
    const std::vector<float> atCreation = residual();
    // Element 4 of the closed rod of five runs from node 4 to node 0; node 2 is no part of it.
    pose.displacements(4 * 2 + 2) = 0.4f;
    EXPECT_EQ(residual(), atCreation);
    pose.displacements(4 * 0 + 2) = 0.4f;
    EXPECT_NE(residual(), atCreation);
}

// The local position is taken relative to an origin chosen in order: the centre of mass if the
// body has inertia, else the mesh pivot, else zero. With the point at 0.1 the rows give -0.15,
// -0.4 and 0.1. The first row has both components and so fixes their precedence.
TEST_F(ConstraintEvaluationTest, PivotOriginIsTheCentreOfMassElseTheMeshPivot) {
    // Bodies known only by their state (and perhaps a mesh pivot and mass properties).
    const struct {
        const char* what;
        bool inertia;
        bool meshPivot;
        float expected;
    } cases[] = {
        {"inertia and mesh pivot", true, true, 0.1f - 0.25f},
        {"mesh pivot only", false, true, 0.1f - 0.5f},
        {"neither", false, false, 0.1f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const entt::entity body = Reg().create();
        Reg().emplace<CRigidState<TimeStep::Current>>(body);
        if (c.inertia) {
            Reg().emplace<CRigidBodyInertia>(body).centerOfMass = Simd<float, 4>{0.25f, 0.0f, 0.0f, 0.0f};
        }
        if (c.meshPivot) {
            Reg().emplace<CMeshPivot>(body).value = {0.5f, 0.0f, 0.0f};
        }
        RigidPivotPositionConstraintParams params;
        params.actor = HandleOf(body);
        params.localPosition = {0.1f, 0.0f, 0.0f};
        const entt::entity e =
            Make([&](Error& error) { return _scene->CreateRigidPivotPositionConstraint(params, error); });
        std::vector<float> values(3);
        std::vector<float> none;
        Eval<TimeStep::Current>(e, values, none, none);
        EXPECT_FLOAT_EQ(values[0], c.expected);
    }
}

// The reduced pose is one flat vector in which each joint has its own entries: 7 for the revolute
// joint, 8 to 11 for the spherical one and 12 for the prismatic one.
TEST_F(ConstraintEvaluationTest, ArticulatedKindsReadTheirJointInThePose) {
    const std::vector<entt::entity> kinds = EveryKind();
    auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_articulated).value;
    std::vector<float> none;
    // The prismatic joint's value (pose entry 12) against its target 0.
    pose(12) = 0.35f;
    std::vector<float> one(1);
    std::vector<float> slope(1);
    std::vector<float> targetSlope(1);
    // The residual is value minus target, 0.35 - 0, so its slope is 1 by the joint value and -1 by
    // the target.
    Eval<TimeStep::Current>(kinds[2], one, slope, targetSlope);
    EXPECT_EQ(one[0], 0.35f);
    EXPECT_EQ(slope[0], 1.0f);
    EXPECT_EQ(targetSlope[0], -1.0f);
    // The spherical joint's quaternion (pose entries 8-11) against the identity target: the
    // residual is its rotation vector; the range [0, 0] sees the same.
    const Quaternion q = rigid::ExpRotation({0.0f, 0.0f, 0.6f});
    // Stored in the order x, y, z, w. For 0.6 rad about z that is (0, 0, sin 0.3, cos 0.3), about
    // (0, 0, 0.2955, 0.9553).
    pose(8) = q.x;
    pose(9) = q.y;
    pose(10) = q.z;
    pose(11) = q.w;
    std::vector<float> three(3);
    Eval<TimeStep::Current>(kinds[3], three, none, none);
    EXPECT_NEAR(three[2], 0.6f, 1e-6f);
    std::vector<float> range(3);
    EXPECT_TRUE(Eval<TimeStep::Current>(kinds[1], range, none, none));
    EXPECT_NEAR(range[2], 0.6f, 1e-6f);
    EXPECT_EQ(range[0], 0.0f);
}

// An unknown type is reported once and leaves the values and the flag untouched. A wrong length is
// reported for each span concerned, and the start of the Jacobian is still written.
TEST_F(ConstraintEvaluationTest, InvalidKindsAndSpanSizesAreAssertionsThatWriteNothing) {
    const std::vector<entt::entity> kinds = EveryKind();
    auto& reports = testing::RecordAssertions();
    const entt::entity spherical = kinds[10];
    // A live reference into the registry: assigning info.type makes the evaluator see another
    // kind, while the members stay those of the spherical joint. The true type is put back before
    // the length checks.
    CConstraintInfo& info = Reg().get<CConstraintInfo>(spherical);
    for (const auto& [type, message] : {std::pair{ConstraintType::None, "Invalid constraint type"},
                                        std::pair{ConstraintType(99), "Unhandled constraint type"}}) {
        reports.clear();
        info.type = type;
        std::vector<float> values = {7.0f, 7.0f, 7.0f};
        std::vector<float> jacobian(36, 7.0f);
        std::vector<float> none;
        bool active = false;
        EvalConstraint<TimeStep::Current>(Reg(), spherical, {values.data(), 3}, {jacobian.data(), 36}, {}, active);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].expression, "false");
        EXPECT_EQ(reports[0].message, message);
        EXPECT_EQ(values, std::vector<float>(3, 7.0f));
        EXPECT_FALSE(active);
    }
    info.type = ConstraintType::RigidSphericalJoint;

    // Too long a values span, too short a Jacobian span: reported, and nothing lands past them.
    reports.clear();
    // Each buffer is one float longer than the span passed below, 5 against 4 and 36 against 35.
    // Indices 4 and 35 thus lie just outside and catch an overrun, while values[3] lies inside the
    // span but past the three residual rows.
    std::vector<float> values(5, 7.0f);
    std::vector<float> jacobian(36, 7.0f);
    bool active = false;
    EvalConstraint<TimeStep::Current>(Reg(), spherical, {values.data(), 4}, {jacobian.data(), 35}, {}, active);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(values[4], 7.0f);
    EXPECT_EQ(values[3], 7.0f);
    EXPECT_EQ(jacobian[35], 7.0f);
    EXPECT_NE(jacobian[0], 7.0f);
}

TEST_F(ConstraintEvaluationTest, EvaluationAllocatesNothing) {
#ifndef TARVO_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under sanitizers";
#else
    const std::vector<entt::entity> kinds = EveryKind();
    // Sized once for the largest kind, 3, 36 and 18 floats. Each call gets spans cut to its own
    // kind, so no vector has to be resized while allocations are counted.
    std::vector<float> values(3);
    std::vector<float> jacobian(36);
    std::vector<float> target(18);
    // A first pass makes what the process sets up once (type ids, first lookups); the second counts.
    long before = 0;
    for (int pass = 0; pass < 2; ++pass) {
        // Overwritten at the start of each pass, so the comparison after the loop covers the
        // second pass only.
        before = testing::ThreadAllocations();
        for (const entt::entity e : kinds) {
            const KindShape shape = ShapeOf(Reg().get<CConstraintInfo>(e).type);
            bool active = false;
            EvalConstraint<TimeStep::Current>(Reg(), e, {values.data(), size_t(shape.residual)},
                                              {jacobian.data(), size_t(shape.jacobian)},
                                              {target.data(), size_t(shape.target)}, active);
            EvalConstraint<TimeStep::StageStart>(Reg(), e, {values.data(), size_t(shape.residual)},
                                                 {jacobian.data(), size_t(shape.jacobian)},
                                                 {target.data(), size_t(shape.target)}, active);
        }
    }
    EXPECT_EQ(testing::ThreadAllocations(), before);
    // The count sees allocations at all.
    std::vector<float> grown(100);
    EXPECT_GT(testing::ThreadAllocations(), before);
#endif
}

} // namespace
} // namespace tarvo
