/*
 * Checks the constraints that make an articulated actor track a pose, and the components in which
 * a pose controller keeps its state. The fixture builds a robot of five links, and its Fill helper
 * has a controller slice create a constraint for each link that can have one. SetTargets then
 * rewrites the targets from a new pose, while AddForces turns the constraints' force results into
 * entries of a vector with one value per DOF. The tests plant those force results by hand, so the
 * force sums can be checked without stepping the scene. The last tests put controller components
 * on a bare entity and check their registration, capture, restore and stepping.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tarvo_core/reflection/reflection.h"
#include "tarvo_physics/tarvo_constraint.h"

#include "articulated/tarvo_pose_controller.h"
#include "kernels/tarvo_rotations.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_capture.h"
#include "ecs/tarvo_capture_attributes.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_simulation.h"
#include "testing/constraint_fixtures.h"
#include "utils/assert_recorder.h"

// The pose controller's tracking constraints on a hand-built articulated actor whose joints are
// free, revolute, spherical, prismatic and hard, and the controller's components.

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

constexpr int kLinks = 5;
// Free joint 6, revolute 1, spherical 3 and prismatic 1 make 11; the hard joint adds none. The
// pose vector is longer, with 13 values, because each of the two rotations takes four numbers
// there but three DOFs.
constexpr int kDofs = 6 + 1 + 3 + 1;

// The axis must have unit length for the result to be a unit quaternion. A quarter turn about z
// gives (0, 0, 0.7071, 0.7071), with w last.
Quaternion AxisAngle(const Vec3& axis, float angle) {
    const float s = std::sin(0.5f * angle);
    return {axis[0] * s, axis[1] * s, axis[2] * s, std::cos(0.5f * angle)};
}

void ExpectSameRotation(const Quaternion& a, const Quaternion& b) {
    // q and -q are one rotation.
    const float dot = a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w;
    // For unit quaternions the dot product is the cosine of half the angle between the rotations.
    // A tolerance of 1e-5 therefore accepts rotations up to about 0.009 rad apart.
    EXPECT_NEAR(std::abs(dot), 1.0f, 1e-5f) << a.x << " " << a.y << " " << a.z << " " << a.w;
}

// Holds the robot and what the controller needs to know of each link, in vectors that share the
// link index.
class PoseControllerTest : public testing::ConstraintSceneTest {
protected:
    void SetUp() override {
        ConstraintSceneTest::SetUp();
        _robot = Articulated();
        for (int i = 0; i < kLinks; ++i) {
            _links.push_back(LinkOf(_robot));
            _linkActors.push_back(_scene->GetActor(HandleOf(_links.back())));
            // Each link gets its own rotation and position, so a target taken from the wrong link
            // shows. Link 2, for example, is turned 0.3 rad about y and sits at (2, 0.5, -0.5).
            _com.push_back(TransformRT{AxisAngle({0.0f, 1.0f, 0.0f}, 0.1f * float(i + 1)),
                                       {float(i), 0.5f, -0.25f * float(i)}});
        }
        const auto& tables = Reg().get<CArticulatedBodyShape>(_robot).shape->GetTables();
        // Takes one entry per link from the front of the table, which must hold at least that
        // many.
        _dofInfos.assign(tables.jointDofInfos.begin(), tables.jointDofInfos.begin() + kLinks);
        _jointTypes.assign(tables.jointTypes.begin(), tables.jointTypes.begin() + kLinks);
        const auto& layout = Reg().get<CArticulatedJointPoseInfo>(_robot).value;
        _poseInfos.assign(layout.begin(), layout.end());
        // Free joint's rotation (3-6), the revolute's angle (7), the spherical rotation (8-11), the
        // prismatic travel (12).
        const Quaternion free = AxisAngle({1.0f, 0.0f, 0.0f}, 0.4f);
        const Quaternion ball = AxisAngle({0.0f, 0.0f, 1.0f}, -0.7f);
        // Pose indexes run ahead of DOF indexes after the first quaternion: the revolute angle is
        // pose value 7 but DOF 6, and the prismatic travel is pose value 12 but DOF 10.
        _pose = {0.1f, 0.2f, 0.3f, free.x, free.y, free.z, free.w, 0.3f, ball.x, ball.y, ball.z, ball.w, 0.2f};
    }

    // The slice the controller keeps for kind C: every link's constraint, links without one left
    // out, as the controller is filled when it is added to an actor.
    template <typename C> void Fill(CPoseSliceController<C>& slice, PoseConstraintKind kind) {
        for (int i = 0; i < kLinks; ++i) {
            // Gives null for a link that has nothing to track with this kind, as with the hard
            // joint in a joint slice.
            Constraint* constraint =
                slice.api.Create(_scene, HandleOf(_robot), HandleOf(_links[size_t(i)]), _jointTypes[size_t(i)],
                                 _dofInfos[size_t(i)], _poseInfos[size_t(i)], Span<const float>(_pose.data(), _pose.size()),
                                 _com[size_t(i)], i, _tracking);
            if (constraint != nullptr) {
                // Records and constraints grow together, so entry k of one belongs to entry k of
                // the other. The record also stores the link index i, because k falls behind i
                // once a link has been skipped.
                slice.records.push_back(PoseConstraintRecord{constraint->GetHandle(), kind, i, i - 1});
                slice.constraints.push_back(constraint);
            }
        }
    }

    // The handle of the constraint's first member.
    uint64_t MemberOf(const Constraint* constraint) {
        return HandleOf(Reg().get<CConstraintInfo>(EntityOf(constraint)).actors.at(0)).value;
    }

    // T has to be the value type of the constraint's kind: float for a single DOF, Quaternion for
    // a rotation, TransformRT for a link position. For another type the entity has no such
    // component to get.
    template <typename T> const T& CurrentTargetOf(const Constraint* constraint) {
        return Reg().get<CConstraintTarget<T, TimeStep::Current>>(EntityOf(constraint)).value;
    }

    // The force the constraint's last results hold.
    void GiveForce(const Constraint* constraint, const std::vector<float>& f) {
        // Replaces earlier results, so a constraint can be given forces repeatedly. The length is
        // taken from the argument unchecked, which a later test uses to plant a force of the wrong
        // size.
        auto& force = Reg().emplace_or_replace<CQueryConstraintForce>(EntityOf(constraint));
        force.force.Resize(int32_t(f.size()));
        for (size_t k = 0; k < f.size(); ++k) {
            force.force(int32_t(k)) = f[k];
        }
    }

    entt::entity _robot = entt::null;
    // The position in this vector is the link index, which the actors, centre-of-mass frames, DOF
    // infos, pose infos and joint types below share. The order of the joints is free, revolute,
    // spherical, prismatic, hard.
    std::vector<entt::entity> _links;
    std::vector<const Actor*> _linkActors;
    std::vector<TransformRT> _com;
    std::vector<ArticulatedDofInfo> _dofInfos;
    std::vector<ArticulatedPoseInfo> _poseInfos;
    std::vector<ArticulatedJointType> _jointTypes;
    std::vector<float> _pose;
    // Stiffness, damping and saturation, in this order. They are all different, so a swapped pair
    // would fail the checks on the created constraints.
    PoseTrackingParams _tracking{250.0f, 3.0f, 40.0f};
};

// A joint with a quaternion in the pose gets a rotation target, a joint with one DOF a scalar
// target, and the hard joint nothing.
TEST_F(PoseControllerTest, JointConstraintsPickTheirKindFromTheJoint) {
    CPoseSliceController<JointConstraint> joints;
    Fill(joints, PoseConstraintKind::Joint);
    // The hard joint tracks nothing: four entries for five links.
    ASSERT_EQ(joints.records.size(), 4u);
    // Both vectors are checked for length before they are indexed.
    ASSERT_EQ(joints.constraints.size(), 4u);
    const ConstraintType expected[] = {ConstraintType::Articulated3dRotationTarget,
                                       ConstraintType::ArticulatedSingleDofTarget,
                                       ConstraintType::Articulated3dRotationTarget,
                                       ConstraintType::ArticulatedSingleDofTarget};
    for (size_t k = 0; k < 4; ++k) {
        const Constraint* c = joints.constraints[k];
        // Entry and link index agree here because the link left out is the last one.
        EXPECT_EQ(joints.records[k].index, int32_t(k));
        EXPECT_EQ(joints.records[k].handle.value, c->GetHandle().value);
        EXPECT_EQ(c->GetType(), expected[k]) << k;
        EXPECT_EQ(c->GetStiffness(), 250.0f);
        EXPECT_EQ(c->GetDamping(), 3.0f);
        EXPECT_EQ(c->GetSaturation(), 40.0f);
        // Joint constraints act on the articulated actor as a whole, so their first member is the
        // robot and not the link.
        EXPECT_EQ(MemberOf(c), HandleOf(_robot).value);
    }
    // Scalar targets on DOF 0 of the revolute and prismatic joints, at their pose values.
    for (const auto [k, value] : {std::pair{1, 0.3f}, std::pair{3, 0.2f}}) {
        const entt::entity e = EntityOf(joints.constraints[size_t(k)]);
        const auto& data = Reg().get<CConstraintData<ConstraintType::ArticulatedSingleDofTarget>>(e);
        // In this robot k is the entry in the slice as well as the joint's index.
        EXPECT_EQ(data.jointIndex, k);
        // Counted within the joint, not over the actor: the revolute joint's DOF is 6 in the
        // actor's vector and still 0 here.
        EXPECT_EQ(data.dofIndex, 0);
        EXPECT_EQ(CurrentTargetOf<float>(joints.constraints[size_t(k)]), value);
    }
    // The free joint's target is its rotation only; its DOFs are the rotational three.
    ExpectSameRotation(CurrentTargetOf<Quaternion>(joints.constraints[0]),
                       Quaternion{_pose[3], _pose[4], _pose[5], _pose[6]});
    // The actor's DOFs 0 to 2, the free joint's translation, are left out, so this constraint does
    // not pull the root towards a position.
    const Span<const int32_t> freeDofs = joints.constraints[0]->GetActorDofs(0);
    EXPECT_EQ(std::vector<int32_t>(freeDofs.begin(), freeDofs.end()), (std::vector<int32_t>{3, 4, 5}));
    ExpectSameRotation(CurrentTargetOf<Quaternion>(joints.constraints[2]),
                       Quaternion{_pose[8], _pose[9], _pose[10], _pose[11]});
}

TEST_F(PoseControllerTest, LinkConstraintsTrackTheCentreOfMassFrame) {
    CPoseSliceController<LinkPosConstraint> positions;
    CPoseSliceController<LinkRotConstraint> rotations;
    Fill(positions, PoseConstraintKind::LinkPosition);
    Fill(rotations, PoseConstraintKind::LinkRotation);
    // All five links get both kinds, the one behind the hard joint included, since a link's pose
    // does not depend on its joint having DOFs.
    ASSERT_EQ(positions.constraints.size(), size_t(kLinks));
    ASSERT_EQ(rotations.constraints.size(), size_t(kLinks));
    for (size_t i = 0; i < size_t(kLinks); ++i) {
        const Constraint* p = positions.constraints[i];
        const Constraint* r = rotations.constraints[i];
        EXPECT_EQ(p->GetType(), ConstraintType::RigidPivotToRigidTarget);
        EXPECT_EQ(r->GetType(), ConstraintType::RigidPivotRotation);
        // Unlike the joint constraints, these act on the link itself.
        EXPECT_EQ(MemberOf(p), HandleOf(_links[i]).value);
        EXPECT_EQ(MemberOf(r), HandleOf(_links[i]).value);
        const TransformRT& target = CurrentTargetOf<TransformRT>(p);
        // The translation is copied unchanged and can be compared exactly; the rotation is
        // compared as a rotation because its sign may differ.
        EXPECT_EQ(target.translation, _com[i].translation);
        ExpectSameRotation(target.rotation, _com[i].rotation);
        // The pivot has no offset of its own, so the centre-of-mass position serves as the target
        // without correction.
        EXPECT_EQ(Reg().get<CConstraintData<ConstraintType::RigidPivotToRigidTarget>>(EntityOf(p)).localPosition,
                  (Vec3{0.0f, 0.0f, 0.0f}));
        ExpectSameRotation(CurrentTargetOf<Quaternion>(r), _com[i].rotation);
        EXPECT_EQ(p->GetSaturation(), 40.0f);
    }
}

// The result must depend on the rotation alone, not on the sign or length of the quaternion that
// stands for it.
TEST(PoseControllerRotationVector, IsAxisTimesAngleOfTheShorterRotation) {
    // Sine and cosine of 45 degrees, half of the quarter turn that the first three cases describe.
    const float s = std::sqrt(0.5f);
    struct Case {
        const char* name;
        Quaternion q;
        Vec3 expected;
    };
    // For a half turn w is 0 and both directions are equally short; the vector keeps the sign of
    // the given axis. In the small turn a half angle of 0.005 comes back as 0.01. The last two
    // cases have almost no axis to divide by, and a NaN from such a division would fail the
    // comparison as well.
    const Case cases[] = {
        {"quarter turn about z", {0.0f, 0.0f, s, s}, {0.0f, 0.0f, 1.5707964f}},
        {"its negation", {0.0f, 0.0f, -s, -s}, {0.0f, 0.0f, 1.5707964f}},
        {"not unit length", {0.0f, 0.0f, 3.0f * s, 3.0f * s}, {0.0f, 0.0f, 1.5707964f}},
        {"half turn about y", {0.0f, 1.0f, 0.0f, 0.0f}, {0.0f, 3.1415927f, 0.0f}},
        {"small turn about -x", {-std::sin(0.005f), 0.0f, 0.0f, std::cos(0.005f)}, {-0.01f, 0.0f, 0.0f}},
        {"identity", {0.0f, 0.0f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}},
        {"within 1e-9 of the identity", {0.0f, 1e-10f, 0.0f, 1.0f}, {0.0f, 0.0f, 0.0f}},
    };
    for (const Case& c : cases) {
        const Vec3 v = rotations::RotationVector(c.q);
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(v[k], c.expected[k], 1e-6f) << c.name << " " << k;
        }
    }
    // Three quarters of a turn about z is a quarter turn about -z.
    const Vec3 back = rotations::RotationVector(AxisAngle({0.0f, 0.0f, 1.0f}, 4.712389f));
    // The half angle is 135 degrees, so w is about -0.707. Negating the quaternion makes w
    // positive and turns the axis to -z, which leaves an angle of pi / 2.
    EXPECT_NEAR(back[2], -1.5707964f, 1e-5f);
}

TEST_F(PoseControllerTest, SetTargetsRetargetsEveryEntryFromItsLink) {
    CPoseSliceController<LinkPosConstraint> positions;
    CPoseSliceController<LinkRotConstraint> rotations;
    CPoseSliceController<JointConstraint> joints;
    Fill(positions, PoseConstraintKind::LinkPosition);
    Fill(rotations, PoseConstraintKind::LinkRotation);
    Fill(joints, PoseConstraintKind::Joint);
    std::vector<TransformRT> next;
    for (int i = 0; i < kLinks; ++i) {
        // Rotates about z where the first frames rotate about y, so a target that was not
        // rewritten cannot pass.
        next.push_back(TransformRT{AxisAngle({0.0f, 0.0f, 1.0f}, 0.2f * float(i + 1)), {0.0f, float(i), 1.0f}});
    }
    const Quaternion free = AxisAngle({0.0f, 1.0f, 0.0f}, 1.1f);
    const Quaternion ball = AxisAngle({1.0f, 0.0f, 0.0f}, 0.6f);
    // The three nines are the root translation. No joint target takes them, and a wrong offset
    // into the pose would bring one of them into a result.
    const std::vector<float> pose = {9.0f, 9.0f, 9.0f, free.x, free.y, free.z, free.w, -0.8f,
                                     ball.x, ball.y, ball.z, ball.w, 0.05f};
    const Span<const float> poseSpan(pose.data(), pose.size());
    const Span<const TransformRT> links(next.data(), next.size());
    const Span<const ArticulatedPoseInfo> infos(_poseInfos.data(), _poseInfos.size());
    // The three calls get the same pose, link frames and layout; the slice's type decides which of
    // them is used.
    controller::SetTargets(poseSpan, links, infos, positions);
    controller::SetTargets(poseSpan, links, infos, rotations);
    controller::SetTargets(poseSpan, links, infos, joints);
    for (size_t i = 0; i < size_t(kLinks); ++i) {
        // Entry i belongs to link i in these two slices because no link was skipped while filling
        // them.
        EXPECT_EQ(CurrentTargetOf<TransformRT>(positions.constraints[i]).translation, next[i].translation);
        ExpectSameRotation(CurrentTargetOf<TransformRT>(positions.constraints[i]).rotation, next[i].rotation);
        ExpectSameRotation(CurrentTargetOf<Quaternion>(rotations.constraints[i]), next[i].rotation);
    }
    // Joints with a quaternion in the pose take it; the others take their first pose value.
    ExpectSameRotation(CurrentTargetOf<Quaternion>(joints.constraints[0]), free);
    // This is pose value 7; the entry finds it through the pose info of its joint.
    EXPECT_EQ(CurrentTargetOf<float>(joints.constraints[1]), -0.8f);
    ExpectSameRotation(CurrentTargetOf<Quaternion>(joints.constraints[2]), ball);
    EXPECT_EQ(CurrentTargetOf<float>(joints.constraints[3]), 0.05f);
}

// Each constraint's force goes to the DOFs of its own joint and is added to what the vector
// already holds.
TEST_F(PoseControllerTest, JointForcesGoToTheirDofsAndAccumulate) {
    CPoseSliceController<JointConstraint> joints;
    Fill(joints, PoseConstraintKind::Joint);
    GiveForce(joints.constraints[0], {1.0f, 2.0f, 3.0f});
    GiveForce(joints.constraints[1], {4.0f});
    GiveForce(joints.constraints[2], {5.0f, 6.0f, 7.0f});
    GiveForce(joints.constraints[3], {8.0f});
    // Starting at 0.5 tells adding from overwriting: DOF 3 must become 0.5 + 1 = 1.5. All values
    // here have exact float forms, so the vectors can be compared for equality.
    std::vector<float> out(kDofs, 0.5f);
    // The view writes into out and does not own it, so the vector has to outlive it and keep its
    // size.
    const GeneralizedForceView view(out.data(), kDofs);
    const Span<const Actor* const> links(_linkActors.data(), _linkActors.size());
    Error error;
    controller::AddForces(links, view, error, joints);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Free: translation 0-2 untouched, rotation 3-5; revolute 6; spherical 7-9; prismatic 10.
    const std::vector<float> once = {0.5f, 0.5f, 0.5f, 1.5f, 2.5f, 3.5f, 4.5f, 5.5f, 6.5f, 7.5f, 8.5f};
    EXPECT_EQ(out, once);
    // A second call adds the same forces again, which takes DOF 3 from 1.5 to 2.5. A caller that
    // wants one set of forces has to clear the vector first.
    controller::AddForces(links, view, error, joints);
    const std::vector<float> twice = {0.5f, 0.5f, 0.5f, 2.5f, 4.5f, 6.5f, 8.5f, 10.5f, 12.5f, 14.5f, 16.5f};
    EXPECT_EQ(out, twice);
    // With a failure already held, nothing is added.
    TARVO_SET_ERROR(error, "earlier failure");
    // The earlier message must survive too, so the first failure is the one that gets reported.
    controller::AddForces(links, view, error, joints);
    EXPECT_EQ(out, twice);
    EXPECT_STREQ(error.GetMessage(), "earlier failure");
}

TEST_F(PoseControllerTest, AForceNotYetComputedIsReportedAndAddsNothing) {
    CPoseSliceController<JointConstraint> joints;
    Fill(joints, PoseConstraintKind::Joint);
    // Only the second has results: the first's failure stops the rest.
    GiveForce(joints.constraints[1], {4.0f});
    std::vector<float> out(kDofs, 0.0f);
    Error error;
    controller::AddForces(Span<const Actor* const>(_linkActors.data(), _linkActors.size()),
                          GeneralizedForceView(out.data(), kDofs), error, joints);
    EXPECT_FALSE(error.IsOK());
    EXPECT_NE(std::string(error.GetMessage()).find("results should be available"), std::string::npos);
    // DOF 6 would hold 4 if the walk had gone on to the second constraint after the first one
    // failed.
    EXPECT_EQ(out, std::vector<float>(kDofs, 0.0f));
}

// A link's force reaches the DOFs through the transposed Jacobian: each DOF gets the sum over the
// link's rows of Jacobian entry times force component.
TEST_F(PoseControllerTest, LinkForcesGoThroughTheLinkJacobian) {
    CPoseSliceController<LinkPosConstraint> positions;
    CPoseSliceController<LinkRotConstraint> rotations;
    Fill(positions, PoseConstraintKind::LinkPosition);
    Fill(rotations, PoseConstraintKind::LinkRotation);
    // The actor's Jacobian, 6 rows per link, one column per DOF: entry (row, dof) = row + dof / 16.
    auto& jacobian = Reg().emplace_or_replace<CArticulatedJacobian>(_robot).value;
    jacobian = articulated::CreateJacobianStorage(6 * kLinks, kDofs);
    for (int row = 0; row < 6 * kLinks; ++row) {
        for (int dof = 0; dof < kDofs; ++dof) {
            // Sixteenths are exact in float, and no two entries are equal, so a wrong row or
            // column changes the sums.
            jacobian(row, dof) = float(row) + float(dof) / 16.0f;
        }
    }
    for (int i = 0; i < kLinks; ++i) {
        // The first of the link's six rows in the Jacobian; for link 2 that is row 12.
        Reg().emplace_or_replace<CDofOffset>(_links[size_t(i)]).dofsOffset = 6 * i;
    }
    // Three linear components followed by three rotational ones, matching the order of the link's
    // rows.
    const std::vector<float> f = {1.0f, -2.0f, 0.5f, 3.0f, 0.25f, -1.0f};
    // Only link 2 has results for both kinds.
    GiveForce(positions.constraints[2], f);
    GiveForce(rotations.constraints[2], {f[3], f[4], f[5]});
    std::vector<float> out(kDofs, 0.0f);
    const GeneralizedForceView view(out.data(), kDofs);
    // A slice of one entry, because a constraint without results would end AddForces with an
    // error. The copied record keeps link index 2, though it is now entry 0.
    CPoseSliceController<LinkPosConstraint> position2;
    position2.records.push_back(positions.records[2]);
    position2.constraints.push_back(positions.constraints[2]);
    CPoseSliceController<LinkRotConstraint> rotation2;
    rotation2.records.push_back(rotations.records[2]);
    rotation2.constraints.push_back(rotations.constraints[2]);
    const Span<const Actor* const> links(_linkActors.data(), _linkActors.size());
    Error error;
    controller::AddForces(links, view, error, position2);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int dof = 0; dof < kDofs; ++dof) {
        double expected = 0.0;
        for (int c = 0; c < 6; ++c) {
            // For DOF 0 this gives 12 - 26 + 7 + 45 + 4 - 17 = 25. Each further DOF adds the sum
            // of the force, 1.75, divided by 16.
            expected += (12.0 + c + dof / 16.0) * f[size_t(c)];
        }
        EXPECT_NEAR(out[size_t(dof)], expected, 1e-4) << dof;
    }
    // The rotation's force goes through the rotational columns only.
    std::fill(out.begin(), out.end(), 0.0f);
    controller::AddForces(links, view, error, rotation2);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    for (int dof = 0; dof < kDofs; ++dof) {
        double expected = 0.0;
        // Starts at row 15, the first rotational one: DOF 0 gets 45 + 4 - 17 = 32.
        for (int c = 3; c < 6; ++c) {
            expected += (12.0 + c + dof / 16.0) * f[size_t(c)];
        }
        EXPECT_NEAR(out[size_t(dof)], expected, 1e-4) << dof;
    }
}

// What the caller validates reaches the controller only through a fault of ours: assertions,
// with nothing created or added.
TEST_F(PoseControllerTest, ProgrammingErrorsAreAssertions) {
    // The list is held by reference and grows with each recorded assertion, so the expected counts
    // below run 1, 2, 3 and depend on the order of the cases.
    auto& assertions = testing::RecordAssertions();
    // A creation the scene refuses (no link actor).
    const LinkPosConstraint positions;
    // The default handle stands for a link without an actor. The refusal comes back as null and as
    // an assertion that carries a message.
    EXPECT_EQ(positions.Create(_scene, HandleOf(_robot), ActorHandle{}, _jointTypes[0], _dofInfos[0], _poseInfos[0],
                               Span<const float>(_pose.data(), _pose.size()), _com[0], 0, _tracking),
              nullptr);
    ASSERT_EQ(assertions.size(), 1u);
    EXPECT_EQ(assertions[0].expression, "error.IsOK()");
    EXPECT_FALSE(assertions[0].message.empty());

    // A link force of the wrong length.
    CPoseSliceController<LinkPosConstraint> slice;
    Fill(slice, PoseConstraintKind::LinkPosition);
    // A link position constraint has six force components, so three are too few.
    GiveForce(slice.constraints[0], {1.0f, 2.0f, 3.0f});
    std::vector<float> out(kDofs, 0.0f);
    Error error;
    // Called directly on the constraint kind, which skips the walk that AddForces makes over a
    // slice.
    positions.AddForce(_linkActors[0], slice.constraints[0], GeneralizedForceView(out.data(), kDofs), error);
    ASSERT_EQ(assertions.size(), 2u);
    EXPECT_EQ(assertions[1].expression, "forceSpan.size() == RigidSize::kDAll");

    // A link Jacobian that does not match the vector.
    std::vector<float> jacobian(5 * 6, 1.0f);
    const std::vector<float> f = {1.0f, 1.0f, 1.0f};
    // Thirty entries are six rows for five DOFs, but the view covers four, which would need 6 * 4
    // = 24.
    controller::AddLinkForce(Span<const float>(jacobian.data(), jacobian.size()), 3,
                             Span<const float>(f.data(), f.size()), GeneralizedForceView(out.data(), 4));
    EXPECT_EQ(assertions.size(), 3u);
    // Checked after both force cases: neither may have written part of its sum before it stopped.
    EXPECT_EQ(out, std::vector<float>(kDofs, 0.0f));
    // A wrong length is raised as an assertion and leaves the caller's error untouched.
    EXPECT_TRUE(error.IsOK());
}

// ---- the components

using Registry = entt::basic_registry<entt::entity>;

// Registration order is part of the check, so a component added to or moved within the
// controller's registration needs the same change in the list below.
TEST(PoseControllerComponents, RegisterInTheirOrderWithTheirDescriptions) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    controller::InitializeOnce(registry);
    const auto& table = registry.ctx().get<ecs::CComponentMetadata>().components;
    // Must hold before the loop, which uses the table's size to index the eight expected entries.
    ASSERT_EQ(table.size(), 8u);
    struct Expected {
        std::string name;
        bool described;
    };
    const Expected expected[] = {
        {"tarvo::CPoseSliceController<tarvo::LinkPosConstraint>", false},
        {"tarvo::CPoseSliceController<tarvo::LinkRotConstraint>", false},
        {"tarvo::CPoseSliceController<tarvo::JointConstraint>", false},
        {"tarvo::CControllerTarget<tarvo::TimeStep::Current>", true},
        {"tarvo::CControllerTarget<tarvo::TimeStep::Previous>", true},
        {"tarvo::CControllerConstraints", false},
        {"tarvo::CControllerTargetVelocity", true},
        {"tarvo::CTargetOwners", true},
    };
    for (size_t i = 0; i < table.size(); ++i) {
        EXPECT_EQ(table[i].name, expected[i].name) << i;
        // The slices and the constraint list have no reflection data; the targets, the target
        // velocity and the owners do, and each of these must also be marked for capture.
        EXPECT_EQ(table[i].reflectionInfo != nullptr, expected[i].described) << table[i].name;
        if (table[i].reflectionInfo != nullptr) {
            const RIdidive::TypeInfo& info = *table[i].reflectionInfo;
            EXPECT_EQ(std::string(info._nameWithNamespace), expected[i].name);
            EXPECT_TRUE(info.HasAttribute(RIdidive::AttributeTypeId<attribute::CaptureState>())) << table[i].name;
            // Only the old target is kept by a step replay.
            EXPECT_EQ(info.HasAttribute(RIdidive::AttributeTypeId<attribute::HasOldTarget>()), i == 4)
                << table[i].name;
        }
    }
}

TEST(PoseControllerComponents, DefaultsAndTheOwnersRawForm) {
    const CControllerTargetVelocity velocity;
    EXPECT_FALSE(velocity.use);
    EXPECT_EQ(velocity.value.Rows(), 0);
    const CTargetOwners owners;
    for (const TargetOwner owner : {owners.newPoseOwner, owners.oldPoseOwner, owners.velOwner}) {
        EXPECT_EQ(owner, TargetOwner::ControllerInit);
    }
    // The steps are unsigned, so one sum checks all three for zero.
    EXPECT_EQ(owners.newPoseStep + owners.oldPoseStep + owners.velStep, 0u);
    const RIdidive::TypeInfo& info = RIdidiveTypeTraits<CTargetOwners>::GetTypeInfo();
    // The owners are captured as raw bytes, which makes their layout part of the captured form.
    // The numbers fit three owners within the first 16 bytes and three steps of 8 bytes after
    // them: 16 + 24 = 40.
    EXPECT_TRUE(info.IsMemCopySafe());
    EXPECT_EQ(info._sizeInBytes, 40u);
    EXPECT_EQ(offsetof(CTargetOwners, newPoseStep), 16u);
    // The cast holds because TargetOwner is an enumeration; the reflection call itself returns the
    // general type.
    const auto& items = static_cast<const RIdidive::EnumTypeInfo&>(RIdidiveTypeTraits<TargetOwner>::GetTypeInfo());
    EXPECT_EQ(std::string(items._nameWithNamespace), "tarvo::TargetOwner");
    ASSERT_EQ(items._items.size(), 9u);
    EXPECT_EQ(std::string(items._items[8]._name), "TargetVelocity");
    // The last item's value equals its index, and the value after it finds no item, so a new owner
    // has to be added to this check.
    EXPECT_EQ(items._items[8]._value, 8u);
    EXPECT_EQ(items.FindItemByValue(9), nullptr);
}

// Puts the controller's components on an entity without an actor, so capture and stepping are
// tested on the components alone.
class PoseControllerStateTest : public testing::ConstraintSceneTest {
protected:
    // A controller's captured state on an entity of the scene.
    entt::entity Controlled(float value) {
        const entt::entity e = Reg().create();
        Fill(Reg().emplace<CControllerTarget<TimeStep::Current>>(e), value);
        // The previous target gets the opposite sign, so the two never agree by chance for a value
        // other than zero.
        Fill(Reg().emplace<CControllerTarget<TimeStep::Previous>>(e), -value);
        auto& velocity = Reg().emplace<CControllerTargetVelocity>(e);
        velocity.use = true;
        velocity.value.Resize(2);
        velocity.value(0) = value;
        velocity.value(1) = 2.0f * value;
        auto& owners = Reg().emplace<CTargetOwners>(e);
        // One owner and one step leave their defaults; that is enough to tell restored owners from
        // freshly made ones.
        owners.newPoseOwner = TargetOwner::TargetLinkTransforms;
        owners.velStep = 17;
        return e;
    }

    static void Fill(ControllerTarget& target, float value) {
        target._jointPose.Resize(3);
        for (int k = 0; k < 3; ++k) {
            target._jointPose(k) = value + float(k);
        }
        // A target is filled more than once, and without clearing the list a second transform
        // would be added to the first.
        target._linkTransformsCom.clear();
        target._linkTransformsCom.push_back(TransformRT{AxisAngle({0.0f, 0.0f, 1.0f}, value), {value, 0.0f, 1.0f}});
    }

    // Flattens a target into a copy that can be compared and printed as one vector: three pose
    // values and seven per transform, ten for a target made by Fill. As a copy it is not affected
    // by later changes to the component.
    static std::vector<float> Values(const ControllerTarget& target) {
        std::vector<float> values(target._jointPose.Data(), target._jointPose.Data() + target._jointPose.Rows());
        for (const TransformRT& t : target._linkTransformsCom) {
            values.insert(values.end(), {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w, t.translation[0],
                                         t.translation[1], t.translation[2]});
        }
        return values;
    }
};

TEST_F(PoseControllerStateTest, CaptureAndRestoreBringTheControllerStateBack) {
    const entt::entity e = Controlled(0.5f);
    Error error;
    const StateHandle state = _scene->CaptureState(error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const std::vector<float> next = Values(Reg().get<CControllerTarget<TimeStep::Current>>(e));
    const std::vector<float> old = Values(Reg().get<CControllerTarget<TimeStep::Previous>>(e));
    // Each captured component is now overwritten, so the values found after the restore cannot be
    // leftovers.
    Fill(Reg().get<CControllerTarget<TimeStep::Current>>(e), 3.0f);
    Fill(Reg().get<CControllerTarget<TimeStep::Previous>>(e), 4.0f);
    Reg().get<CControllerTargetVelocity>(e).use = false;
    Reg().get<CControllerTargetVelocity>(e).value(1) = 0.0f;
    Reg().get<CTargetOwners>(e) = CTargetOwners{};
    _scene->RestoreState(state, false, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(Values(Reg().get<CControllerTarget<TimeStep::Current>>(e)), next);
    EXPECT_EQ(Values(Reg().get<CControllerTarget<TimeStep::Previous>>(e)), old);
    EXPECT_TRUE(Reg().get<CControllerTargetVelocity>(e).use);
    // The second velocity value was set to twice 0.5 and then zeroed, so 1 shows that the vector's
    // contents came back along with the flag.
    EXPECT_EQ(Reg().get<CControllerTargetVelocity>(e).value(1), 1.0f);
    EXPECT_EQ(Reg().get<CTargetOwners>(e).newPoseOwner, TargetOwner::TargetLinkTransforms);
    EXPECT_EQ(Reg().get<CTargetOwners>(e).velStep, 17u);
}

TEST_F(PoseControllerStateTest, AStepMakesTheNewTargetTheOldOne) {
    const entt::entity e = Controlled(0.5f);
    // The targets must differ before the step, or their equality afterwards would prove nothing.
    ASSERT_NE(Values(Reg().get<CControllerTarget<TimeStep::Previous>>(e)),
              Values(Reg().get<CControllerTarget<TimeStep::Current>>(e)));
    _scene->Step(0.01);
    EXPECT_EQ(Values(Reg().get<CControllerTarget<TimeStep::Previous>>(e)),
              Values(Reg().get<CControllerTarget<TimeStep::Current>>(e)));
    // Shows the direction of the copy: the current target keeps 0.5 and has not taken the previous
    // one's -0.5.
    EXPECT_EQ(Values(Reg().get<CControllerTarget<TimeStep::Current>>(e))[0], 0.5f);
}

} // namespace
} // namespace tarvo
