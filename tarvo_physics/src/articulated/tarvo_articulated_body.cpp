/*
 * Builds a robot's entity from its links, holds its state in joint coordinates and keeps the links
 * in step with it. The Current reduced pose, the joint velocities and the root transform are the
 * source; the full pose, the link states and velocities, the Jacobian and the skin follow from
 * them. A setter checks its input, writes the source, has the links recomputed and drops the
 * multistep history. The Jacobian, the links' rows and the dense reduced block can be large, so a
 * big robot forms them on first use. Creation joins links, tables and systems first and sets the
 * pose and velocities last.
 */
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_joint_space.h"
#include "articulated/tarvo_articulated_skin.h"
#include "articulated/tarvo_articulated_stages.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/log_once.h"

#include "actor/tarvo_boundary_conditions.h"
#include "articulated/tarvo_articulated_reduced_block.h"
#include "actor/tarvo_compound.h"
#include "system/tarvo_constraint.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact_crossings.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_filter.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "ecs/tarvo_capture.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"
#include "tarvo_core/utils/sparsity_utils.h"
#include "actor/tarvo_common_components.h"
#include "shape/tarvo_shape.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "ecs/tarvo_ecs_registry.h"
#include "actor/tarvo_integration_bundle_reflection.h"

namespace tarvo {

// Returns null when the pose can be taken, else one of two constant messages.
// SetArticulatedBodyPose tells the two apart by comparing pointers, so a new kind of refusal needs
// its own constant and a look at that caller.
const char* RestoredReducedPoseProblem(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                       const ArticulatedPose& pose) {
    // Comes before the joint checks, so the limit and length tests below work on finite entries.
    if (!IsFiniteReducedPose(pose)) {
        return kRestoredReducedPoseProblem;
    }
    const auto* shape = registry.try_get<CArticulatedBodyShape>(actor);
    const auto* poseInfos = registry.try_get<CArticulatedJointPoseInfo>(actor);
    // Without a shape or pose slices there is no telling which entries are lengths and which are
    // rotations, so finiteness is then the whole check.
    if (shape == nullptr || shape->shape == nullptr || poseInfos == nullptr) {
        return nullptr;
    }
    const std::vector<ArticulatedJointType>& types = shape->shape->GetTables().jointTypes;
    const float* values = pose.value.Data();
    const int64_t size = pose.value.Rows();
    for (size_t j = 0; j < std::min(types.size(), poseInfos->value.size()); ++j) {
        const ArticulatedPoseInfo& slice = poseInfos->value[j];
        // A slice past the pose's end belongs to a pose of other length, which the length checks refuse.
        if (slice.offset < 0 || int64_t(slice.offset) + slice.GetSize() > size) {
            continue;
        }
        const float* entries = values + slice.offset;
        const ArticulatedJointType type = types[j];
        // The translation entries stand first in a joint's slice. With a linearSize of 3 the
        // entries 0 to 2 are held to the placement limit and the quaternion starts at entry 3. A
        // revolute angle has no bound here.
        if ((type == ArticulatedJointType::Free || type == ArticulatedJointType::Prismatic) &&
            !IsWithinPlacementLimit(entries, size_t(slice.linearSize))) {
            return kRestoredReducedPoseOutOfReach;
        }
        if ((type == ArticulatedJointType::Free || type == ArticulatedJointType::Spherical) && slice.angularSize == 4) {
            const float* q = entries + slice.linearSize;
            const float squaredLength = q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3];
            // The tolerance applies to the squared length: a quaternion of length 1.01 is off by
            // 0.0201. Finite entries near 1e20 overflow to infinity when squared, and the negated
            // comparison refuses those as well.
            if (!(std::abs(squaredLength - 1.0f) <= kRestoredRotationLengthTolerance)) {
                return kRestoredReducedPoseOutOfReach;
            }
        }
    }
    return nullptr;
}

} // namespace tarvo

namespace tarvo::articulated {

namespace {

// The tree joints' entries of the shape's joint tables, which go on with the cycle joints.
template <typename T> Span<const T> TreeJoints(const std::vector<T>& table, size_t numLinks) {
    // Entry i belongs to link i, since the tree joints come first and there is one per link. Code
    // that walks parents or columns must take this trimmed view: a cycle joint has no link of its
    // own at its index.
    return Span<const T>(table.data(), std::min(numLinks, table.size()));
}

// Being formed is told by shape alone, so a default, empty matrix counts as unformed. It says
// nothing about which state the values belong to; the stale flag beside the matrix does that.
bool JacobianFormed(const JacobianMatrix& jacobian, const CArticulatedProps& props) {
    return jacobian.Rows() == props.numLinkDofs && jacobian.Cols() == props.numDofs;
}

// The actor's Jacobian storage, made when it is not formed yet. Not zeroed: Jacobian writes every
// entry (6 L x D floats, gigabytes for the longest chains), and only it fills this storage.
JacobianMatrix& JacobianStorage(Registry& registry, entt::entity actor) {
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    JacobianMatrix& jacobian = registry.get<CArticulatedJacobian>(actor).value;
    // A matrix of the right shape is reused, so repeated steps do not allocate. A robot of 100
    // links and 100 dofs holds 600 x 100 = 60000 floats here.
    if (!JacobianFormed(jacobian, props)) {
        jacobian = JacobianMatrix(props.numLinkDofs, props.numDofs);
    }
    return jacobian;
}

} // namespace

namespace {

// Whether a link's placement in an image lies within 1e-4 m along each axis (and the float
// spacing there: a robot's links are kept in double out to 1 km) and 1e-4 rad of where its
// robot's pose puts it, either sign of the quaternion.
bool FollowsThePose(const TransformRT& image, const TransformRT& pose) {
    for (int k = 0; k < 3; ++k) {
        // The allowance grows with the pose's own distance, not with the image's value: at 1000 m
        // it is 1e-4 + 5e-4 = 6e-4 m.
        const float tolerance = 1e-4f + 5e-7f * std::abs(pose.translation[k]);
        // Negated so that a NaN in the image counts as not following.
        if (!(std::abs(image.translation[k] - pose.translation[k]) <= tolerance)) {
            return false;
        }
    }
    const Quaternion r = image.rotation.Conjugate() * pose.rotation;
    // The vector part of the relative rotation has the length of the sine of half the angle.
    // Taking atan2 keeps small angles exact: at 1e-4 rad the cosine of the half angle is 1 -
    // 1.25e-9, which a float rounds to 1, so an arc cosine would see no difference. The absolute
    // value of w makes q and -q the same rotation.
    const float sine = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z);
    return 2.0f * std::atan2(sine, std::abs(r.w)) <= 1e-4f;
}

constexpr const char* kLinkOffItsPose =
    "The image holds a robot link placement that does not follow its robot's pose. Record: tarvo::CRootTransform.";

// A robot's links are placed by its pose and its root transform, and each keeps its own records
// of where it is (its root transform and state), which every step and setter writes from the
// pose: in an image that holds them, they agree. A link moved on its own, or a joint angle or the
// robot's placement changed alone, would leave a link where its robot's joints cannot hold it.
const char* LinksFollowTheirPoses(const Registry& registry, const capture::ImageRawRecords& image) {
    // The first mismatch found is kept and the later robots are passed over. The image is compared
    // before its records are in the registry, so state comes from the image and structure (shape,
    // parents, rest transforms, offsets) from the registry.
    const char* problem = nullptr;
    std::vector<TransformRT> joints;
    std::vector<TransformRT> bones;
    Matrix<float, -1, 1> full;
    // The double poses are gathered first, because the walk over the float poses below looks up
    // its robot's doubles in this list.
    std::vector<std::pair<entt::entity, compound::CArticulatedExactPose>> exactPoses;
    image.ForEachDecoded<compound::CArticulatedExactPose>(
        registry, [&](entt::entity actor, const compound::CArticulatedExactPose& exact) {
            exactPoses.emplace_back(actor, exact);
        });
    image.ForEachDecoded<CArticulatedReducedPose<TimeStep::Current>>(
        registry, [&](entt::entity actor, const CArticulatedReducedPose<TimeStep::Current>& pose) {
            // An actor in the registry that lacks a part needed for the kinematics cannot be
            // checked and is passed over.
            if (problem != nullptr || !registry.all_of<TagArticulatedActor, CGroupMembers, CArticulatedBodyShape,
                                                       CArticulatedParents, CArticulatedJointPoseInfo,
                                                       CArticulatedRestTransforms, CRootTransform>(actor)) {
                return;
            }
            compound::TreeKinematics k = compound::KinematicsOf(registry, actor);
            CRootTransform root;
            const TransformRT worldFromRoot =
                image.Find(registry, actor, root) ? root.worldFromLocal : *k.root;
            // KinematicsOf points at the registry's root transform. It is turned to the local
            // copy, which holds the image's placement where there is one, and that copy has to
            // live until KinematicsOfPose returns.
            k.root = &worldFromRoot;
            const size_t numLinks = k.parents.size();
            joints.assign(numLinks, TransformRT{});
            bones.assign(numLinks, TransformRT{});
            // Seven floats a link: three for the centre of mass, then the quaternion as x, y, z,
            // w.
            full.Resize(int32_t(7 * numLinks));
            // Where the restore will put the links: from the image's pose in double where it holds one.
            const auto held = std::find_if(exactPoses.begin(), exactPoses.end(),
                                           [actor](const auto& entry) { return entry.first == actor; });
            compound::KinematicsOfPose(registry, actor, k, pose.value.ConstView(),
                                       held != exactPoses.end() ? &held->second : nullptr, joints, bones, full);
            for (const entt::entity link : registry.get<CGroupMembers>(actor).actors) {
                if (!registry.all_of<TagArticulatedLinkActor, CDofOffset, CRigidBodyInertia>(link)) {
                    continue;
                }
                // The link at poseOffset 14 reads entries 14 to 20. An offset outside the vector
                // has nothing to be compared with.
                const int32_t first = registry.get<CDofOffset>(link).poseOffset;
                if (first < 0 || int64_t(first) + 7 > full.Rows()) {
                    continue;
                }
                const float* x = full.Data() + first;
                const TransformRT state{Quaternion{x[3], x[4], x[5], x[6]}, {x[0], x[1], x[2]}};
                CRigidState<TimeStep::Current> imageState;
                // A link record that the image does not hold is no fault: that link will be
                // written from the pose. Only a record that is present and disagrees refuses the
                // image.
                if (image.Find(registry, link, imageState) && !FollowsThePose(imageState.value, state)) {
                    problem = kLinkOffItsPose;
                    return;
                }
                CRootTransform linkRoot;
                if (image.Find(registry, link, linkRoot)) {
                    // A link's root transform is its frame, while its state is at the centre of
                    // mass. The expected frame is therefore derived from the pose's state before
                    // the two are compared.
                    TransformRT expected;
                    ::tarvo::rigid::RigidStateToRootTransform(registry.get<CRigidBodyInertia>(link).centerOfMass,
                                                              state, expected);
                    if (!FollowsThePose(linkRoot.worldFromLocal, expected)) {
                        problem = kLinkOffItsPose;
                        return;
                    }
                }
            }
        });
    return problem;
}

} // namespace

// Called to make the registry know this module's components and hooks. A component that has to
// survive a capture needs a capture attribute in the reflection at the end as well as its
// registration here.
void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CArticulatedEntity>(registry);
    ecs::RegisterComponent<CArticulatedFullPose>(registry);
    ecs::RegisterComponent<CArticulatedFullPoseRef>(registry);
    ecs::RegisterComponent<CArticulatedInertiaParams>(registry);
    ecs::RegisterComponent<CArticulatedJointFrictionParams>(registry);
    ecs::RegisterComponent<CArticulatedParents>(registry);
    ecs::RegisterComponent<CArticulatedJacobian>(registry);
    ecs::RegisterComponent<CArticulatedJointLimits>(registry);
    ecs::RegisterComponent<CArticulatedCycleJoints>(registry);
    ecs::RegisterComponent<CArticulatedJointPoseInfo>(registry);
    ecs::RegisterComponent<CArticulatedJointTransforms<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CArticulatedJointTransforms<TimeStep::Previous>>(registry);
    ecs::RegisterComponent<CArticulatedJointTransforms<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CArticulatedJointVels<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CArticulatedJointVels<TimeStep::Previous>>(registry);
    ecs::RegisterComponent<CArticulatedJointVels<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CArticulatedLinkTransforms<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CArticulatedLinkTransforms<TimeStep::Previous>>(registry);
    ecs::RegisterComponent<CArticulatedLinkTransforms<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CArticulatedProps>(registry);
    ecs::RegisterComponent<CArticulatedReducedPose<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CArticulatedReducedPose<TimeStep::Previous>>(registry);
    ecs::RegisterComponent<CArticulatedReducedPose<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CArticulatedRestTransforms>(registry);
    ecs::RegisterComponent<CArticulatedRigidJacobian>(registry);
    ecs::RegisterComponent<CArticulatedSkinExportParams>(registry);
    ecs::RegisterComponent<CArticulatedSkinningData>(registry);
    ecs::RegisterComponent<CBoneHandles>(registry);
    ecs::RegisterComponent<CIntegrationArticulatedReducedPose>(registry);
    ecs::RegisterComponent<CIntegrationArticulatedJointVels>(registry);
    ecs::RegisterComponent<CTransmissions>(registry);
    ecs::RegisterComponent<compound::CArticulatedExactPose>(registry);

    // Only the joint state is captured; the rest follows from it.
    capture::details::RegisterPostRestoreCallback(registry, [](Registry& r) {
        // The double coordinates are settled first, so that the derived state is formed after the
        // pose is complete in both precisions.
        ExactPosesFromOlderImage(r);
        ecs::InvokeForEach<ecs::policy::AllowFullRegistryAccess>(r, &RestoreArticulatedDerivedState);
    });
    capture::details::RegisterImageConsistencyCheck(registry, &LinksFollowTheirPoses);
}


// Fills the double coordinates from the float poses when the restored image brought float poses
// but no doubles. Without it the doubles from before the restore would stay beside a new float
// pose.
void ExactPosesFromOlderImage(Registry& registry) {
    using ExactPose = compound::CArticulatedExactPose;
    using Pose = CArticulatedReducedPose<TimeStep::Current>;
    // Three cases need nothing: no robots, an image without reduced poses (the registry's pose
    // then stands), and an image that brought its own doubles.
    const auto robots = registry.view<Pose, ExactPose>();
    // A capture writes the doubles' record whenever a robot holds them.
    if (robots.begin() == robots.end() ||
        !capture::RestoredEntityRecordOf(registry, RIdidiveTypeTraits<Pose>::GetTypeInfo()._typeId) ||
        capture::RestoredEntityRecordOf(registry, RIdidiveTypeTraits<ExactPose>::GetTypeInfo()._typeId)) {
        return;
    }
    TARVO_LOG_ONCE(LogChannel::Warning,
                   "The state image holds no joint coordinates in double for its robots (an image of an earlier "
                   "version): they are taken from its float poses.");
    for (const entt::entity actor : robots) {
        const Pose& pose = registry.get<Pose>(actor);
        ExactPose& exact = registry.get<ExactPose>(actor);
        // Widening a float to a double is exact, so the doubles round back to the very pose that
        // was restored. The base and the stage start belong to the state before the restore and
        // are emptied.
        exact.current.assign(pose.value.Data(), pose.value.Data() + pose.value.Rows());
        exact.base.clear();
        exact.stageStart.clear();
    }
}

// Brings what follows from the Current pose up to date, in a fixed order: the Jacobian reads the
// joint and link transforms, and the skin is placed by the links, so the kinematics go first. Both
// the restore callback and UpdateLinksFromReducedPose come through here.
void RestoreArticulatedDerivedState(Registry& registry, entt::entity actor, const TagArticulatedActor& /*tag*/,
                                    const CGroupMembers& /*members*/) {
    // As a step forms them: a restore then steps on from the same transforms.
    compound::UpdateCurrentKinematics(registry, actor);
    // An unformed Jacobian is formed from the Current state when it is read.
    if (JacobianFormed(registry.get<CArticulatedJacobian>(actor).value, registry.get<CArticulatedProps>(actor))) {
        compound::UpdateJacobianState<TimeStep::Current>(registry, actor);
    }
    // A skin follows the links wherever they were put (creation, the state setters, a restore).
    const entt::entity self[] = {actor};
    compound::ResolveSkinsAfterStep(registry, Span<const entt::entity>(self));
}

// Sums the masses of the link actors at each call, so a changed link mass shows at once. The
// result is 0 for an actor without members. Each member must carry CRigidBodyInertia.
float GetActorMass(const Registry& reg, entt::entity actor) {
    TARVO_ASSERT_MSG(reg.all_of<TagArticulatedActor>(actor), "Expected articulated actor.");
    const auto* members = reg.try_get<CGroupMembers>(actor);
    if (!reg.all_of<TagArticulatedActor>(actor) || members == nullptr) {
        return 0.0f;
    }
    float mass = 0.0f;
    for (const entt::entity link : members->actors) {
        mass += reg.get<CRigidBodyInertia>(link).mass;
    }
    return mass;
}

// Gives the joint dofs that move a link, which are those of its own joint and of each joint up to
// the root. The list is found on first request and kept on the link. In a chain of three revolute
// joints with offsets 0, 1 and 2, link 2 gets {0, 1, 2} and link 0 gets {0}. The reference points
// into the link's component, or to a shared empty list when there is no such component.
const std::vector<int>& LinkDofs(Registry& registry, entt::entity link) {
    static const std::vector<int> kNone;
    auto* rows = registry.try_get<CArticulatedRigidJacobian>(link);
    if (rows == nullptr) {
        return kNone;
    }
    const auto* owner = registry.try_get<CArticulatedEntity>(link);
    const auto* offset = registry.try_get<CDofOffset>(link);
    // A list already found is returned as it is; nothing here notices a later change of the tree.
    // An empty list is looked for again on the next call.
    if (!rows->dofs.empty() || owner == nullptr || offset == nullptr || !registry.valid(owner->entity) ||
        !registry.all_of<CArticulatedParents, CArticulatedBodyShape>(owner->entity)) {
        return rows->dofs;
    }
    // Link i's six rows start at 6 i of the actor's full vector; the walk goes to the root.
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(owner->entity).value;
    const auto& dofInfos = registry.get<CArticulatedBodyShape>(owner->entity).shape->GetTables().jointDofInfos;
    const int link6 = offset->dofsOffset;
    // The offset has to name the first of a link's six rows: 12 is link 2, while 13 names no link.
    // A bad offset leaves the list empty.
    if (link6 < 0 || link6 % 6 != 0 || size_t(link6 / 6) >= parents.size() || dofInfos.size() < parents.size()) {
        return rows->dofs;
    }
    std::vector<int> dofs;
    for (int j = link6 / 6; j >= 0; j = parents[size_t(j)]) {
        // Parents must come before their children. This keeps the index falling at each step, so
        // the walk ends; a parent at or after its child would make it circle.
        if (parents[size_t(j)] >= j) {
            return rows->dofs;
        }
        const ArticulatedDofInfo& d = dofInfos[size_t(j)];
        for (int k = 0; k < d.linearSize + d.angularSize; ++k) {
            dofs.push_back(d.offset + k);
        }
    }
    // Ascending order fixes which column of the link's rows belongs to which dof: column c is the
    // dof at position c of this list.
    std::sort(dofs.begin(), dofs.end());
    dofs.erase(std::unique(dofs.begin(), dofs.end()), dofs.end());
    rows->dofs = std::move(dofs);
    return rows->dofs;
}

// Forms one link's rows alone, for a reader that does not need the whole actor's projection. Six
// rows mark them as formed, also when the link has no dofs and thus no columns. The values start
// at zero and the caller fills them.
void FormLinkRows(Registry& registry, entt::entity link) {
    auto* rows = registry.try_get<CArticulatedRigidJacobian>(link);
    if (rows == nullptr || rows->jacobian.Rows() == 6) {
        return;
    }
    // LinkDofs adds no component, so the pointer taken above stays valid across the call.
    const int32_t columns = int32_t(LinkDofs(registry, link).size());
    rows->jacobian.Resize(6, columns);
    rows->jacobian.SetZero();
}

// Takes a constraint out of the robot's own lists, so that they keep no reference to it. Joint
// limits are listed by pointer and cycle joints by handle, which is why both are passed. A
// constraint in neither list changes nothing.
void ForgetConstraint(Registry& registry, entt::entity actor, const Constraint* constraint, ConstraintHandle handle) {
    if (auto* limits = registry.try_get<CArticulatedJointLimits>(actor)) {
        std::erase(limits->constraints, constraint);
    }
    if (auto* cycles = registry.try_get<CArticulatedCycleJoints>(actor)) {
        std::erase(cycles->constraints, handle);
    }
}

namespace compound {

namespace {

const TransformRT& RootTransformAt(const CRootTransform& root, TimeStep step) {
    switch (step) {
    case TimeStep::Current:
        return root.worldFromLocal;
    case TimeStep::StageStart:
        return root.worldFromLocalStageStart;
    case TimeStep::Previous:
        break;
    }
    // Previous leaves the switch by its break and ends here, which keeps a return for a value
    // outside the enumerators.
    return root.worldFromLocalPrev;
}

} // namespace

// Fills the actor's one Jacobian from the root, joint and link transforms of step S, which must be
// up to date before the call. The steps share the storage, so a StageStart call replaces the
// Current values.
template <TimeStep S> void UpdateJacobianState(Registry& registry, entt::entity actor) {
    const ArticulatedBodyShape::Tables& tables = registry.get<CArticulatedBodyShape>(actor).shape->GetTables();
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
    const size_t numLinks = parents.size();
    JacobianMatrix& jacobian = JacobianStorage(registry, actor);
    // The tables are cut to the tree joints: cycle joints act as constraints and add no columns.
    Jacobian(TreeJoints(tables.jointTypes, numLinks), parents, TreeJoints(tables.jointAxes, numLinks),
             TreeJoints(tables.jointDofInfos, numLinks), registry.get<CArticulatedRestTransforms>(actor).value,
             RootTransformAt(registry.get<CRootTransform>(actor), S),
             registry.get<CArticulatedJointTransforms<S>>(actor).value,
             registry.get<CArticulatedLinkTransforms<S>>(actor).value, jacobian.View());
    // Only a matrix formed at the Current state settles the stale flag; one formed at the stage
    // start leaves it as it was.
    if constexpr (S == TimeStep::Current) {
        registry.get<CArticulatedJacobian>(actor).stale = false;
    }
}

// The way to read the Jacobian outside a step: it is formed here if it is missing or was marked
// stale, otherwise returned at no cost. After a change of pose the reference shows new values only
// once the matrix has been updated again.
const JacobianMatrix& CurrentJacobian(Registry& registry, entt::entity actor) {
    auto& robot = registry.get<CArticulatedJacobian>(actor);
    // Without its counts an actor's Jacobian is taken as it stands.
    const auto* props = registry.try_get<CArticulatedProps>(actor);
    if (props != nullptr && (robot.stale || !JacobianFormed(robot.value, *props))) {
        UpdateJacobianState<TimeStep::Current>(registry, actor);
    }
    return robot.value;
}

// Three outcomes at the end of a step. An unformed Jacobian stays unformed, so a long robot that
// nobody asks does not pay for it. After a step in joint space it is only marked stale, and
// CurrentJacobian forms it on the next read. Otherwise it is brought to the Current state at once.
void JacobianAfterStep(Registry& registry, entt::entity actor) {
    auto& robot = registry.get<CArticulatedJacobian>(actor);
    const auto* props = registry.try_get<CArticulatedProps>(actor);
    if (props != nullptr && !JacobianFormed(robot.value, *props)) {
        return;
    }
    if (robot.steppedInJointSpace) {
        robot.stale = true;
        return;
    }
    UpdateJacobianState<TimeStep::Current>(registry, actor);
}

// Prepares what the projection J^T H J writes to: the Jacobian, each link's six rows and the dense
// reduced block. It can be called repeatedly. The first two parts run each time, because a step
// may have left the Jacobian stale or the block in tree form since the last call; the rest runs
// once.
void FormLinkProjectionStorage(Registry& registry, entt::entity actor) {
    auto& robot = registry.get<CArticulatedJacobian>(actor);
    // A step that left it stale or a query formed part of it: brought to the Current state.
    CurrentJacobian(registry, actor);
    // The projection forms the dense reduced block: one a step in joint coordinates left in tree
    // form turns dense again.
    if (auto* snle = registry.try_get<CActorSnle>(actor); snle != nullptr && HoldsTreeForm(snle->reducedDResidual)) {
        const int32_t numDofs = registry.get<CArticulatedProps>(actor).numDofs;
        // Emplacing swaps the variant's tree form for a dense matrix and drops the tree's values.
        // The new entries are zeroed here, as a freshly sized matrix is not taken to be zero.
        auto& dense = snle->reducedDResidual.emplace<Matrix<float, -1, -1>>(numDofs, numDofs);
        dense.SetZero();
    }
    if (robot.linkProjectionFormed) {
        return;
    }
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    std::vector<std::vector<int>> bonesToDofs;
    for (size_t j = 0; j < links.size(); ++j) {
        auto* rows = registry.try_get<CArticulatedRigidJacobian>(links[j]);
        // Links whose rows FormLinkRows has already made keep them, with their dof list.
        if (rows == nullptr || rows->jacobian.Rows() == 6) {
            continue;
        }
        // The map for all the links is built once, at the first link that needs it, and each entry
        // is then moved to its link. Entry j belongs to member j, so the members must stand in
        // link order.
        if (bonesToDofs.empty()) {
            const ArticulatedBodyShape::Tables& tables = registry.get<CArticulatedBodyShape>(actor).shape->GetTables();
            const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
            bonesToDofs = CreateBonesToReducedDofsMap(parents, TreeJoints(tables.jointDofInfos, parents.size()));
        }
        if (j < bonesToDofs.size()) {
            rows->dofs = std::move(bonesToDofs[j]);
        }
        rows->jacobian.Resize(6, int32_t(rows->dofs.size()));
        rows->jacobian.SetZero();
    }
    const int32_t numDofs = registry.get<CArticulatedProps>(actor).numDofs;
    auto* snle = registry.try_get<CActorSnle>(actor);
    // A robot with no joint dofs has no reduced block. The flag is set all the same, so the links
    // are not walked again.
    if (numDofs < 1 || snle == nullptr) {
        robot.linkProjectionFormed = true;
        return;
    }
    auto* dense = std::get_if<Matrix<float, -1, -1>>(&snle->reducedDResidual);
    // Creation leaves the block at 0 x 0. Here it grows to D x D, for instance 900 floats for 30
    // dofs. A block of the right size keeps its values.
    if (dense != nullptr && (dense->Rows() != numDofs || dense->Cols() != numDofs)) {
        dense->Resize(numDofs, numDofs);
        dense->SetZero();
    }
    robot.linkProjectionFormed = true;
}

// The template is defined in a source file, so other files can link only to these two instances.
// Previous has none: creation gives an actor no joint or link transforms for that step.
template void UpdateJacobianState<TimeStep::Current>(Registry& registry, entt::entity actor);
template void UpdateJacobianState<TimeStep::StageStart>(Registry& registry, entt::entity actor);

// ---- creation

namespace {

// Per link its centre of mass in the link frame, from the link actor's mass properties.
std::vector<NdArray<float, 3>> LinkCentersOfMass(const Registry& registry, const std::vector<entt::entity>& links) {
    // One entry a link, in member order. The fourth lane of the vector is padding and is dropped.
    std::vector<NdArray<float, 3>> centers;
    centers.reserve(links.size());
    for (const entt::entity link : links) {
        const Simd<float, 4>& c = registry.get<CRigidBodyInertia>(link).centerOfMass;
        centers.push_back({c[0], c[1], c[2]});
    }
    return centers;
}

// The velocity record of one joint from its slice of the joint velocities.
void SetJointVelocity(ArticulatedJointType type, const NdArray<float, 3>& axis, const ArticulatedDofInfo& dofs,
                      const float* v, RigidBodyVel& record) {
    // A joint's linear dofs come first, then its angular ones. A Free joint at offset 4 with three
    // linear dofs reads 4 to 6 into vcom and 7 to 9 into omega. For a joint without linear dofs t
    // is 0 and the rotation starts at o.
    const int o = dofs.offset;
    const int t = dofs.linearSize;
    switch (type) {
    case ArticulatedJointType::Free:
        record.vcom = {v[o], v[o + 1], v[o + 2], 0.0f};
        record.omega = {v[o + t], v[o + t + 1], v[o + t + 2], 0.0f};
        // Set wherever omega is written, so that whatever is kept from the old omega is formed
        // again. A prismatic joint leaves omega alone and does not need it.
        record.isVSymDirty = true;
        break;
    case ArticulatedJointType::Prismatic:
        record.vcom = {v[o] * axis[0], v[o] * axis[1], v[o] * axis[2], 0.0f};
        break;
    case ArticulatedJointType::Revolute:
        // The single rate is spread along the axis: rate 2 about (0, 0, 1) is stored as omega (0,
        // 0, 2). ReadJointVelocities takes it back by a dot product, which returns the same rate
        // for an axis of unit length.
        record.omega = {v[o + t] * axis[0], v[o + t] * axis[1], v[o + t] * axis[2], 0.0f};
        record.isVSymDirty = true;
        break;
    case ArticulatedJointType::Spherical:
        record.omega = {v[o + t], v[o + t + 1], v[o + t + 2], 0.0f};
        record.isVSymDirty = true;
        break;
    default:
        break;
    }
}

// The compound the links join, after the skin's contact parameters are checked.
bool JoinArticulatedLinks(Registry& registry, entt::entity e, const ArticulatedActorParams& params,
                          Span<const ActorHandle> members, Error& error) {
    // Checked before the entity is touched, so bad contact parameters leave no half-built compound
    // behind.
    if (params.skin.has_value()) {
        ValidateContactParams(params.skin->contact, error);
        if (!error.IsOK()) {
            return false;
        }
    }
    InitCompoundActor(registry, e, error);
    if (!error.IsOK()) {
        return false;
    }
    TARVO_ASSERT_MSG((registry.valid(e) && registry.all_of<TagCompoundActor, CGroupMembers>(e)), "Not a valid compound");

    registry.get<CGroupMembers>(e).actors.reserve(members.size());
    // The order of the handles must be the shape's link order. From here on member i is paired
    // with joint i, rest transform i and rows 6 i to 6 i + 5.
    for (const ActorHandle handle : members) {
        const entt::entity link = GetEntity(registry, handle, error);
        AddActorToCompound(registry, e, link, error);
        TARVO_ASSERT(error.IsOK());
    }
    return error.IsOK();
}

// Identity, placement, the integrator's per-actor state and the shape.
void EmplaceArticulatedIdentity(Registry& registry, entt::entity e, const ArticulatedActorParams& params,
                                const std::shared_ptr<const ArticulatedBodyShape>& shape) {
    // The actor info may be there already, hence get_or_emplace. The components below are added
    // with emplace, which needs them to be absent, so this can run once for an entity.
    auto& info = registry.get_or_emplace<CActorInfo>(e);
    info.name = params.name;
    info.type = ActorType::Articulated;
    registry.emplace<TagArticulatedActor>(e);
    TARVO_ASSERT_MSG(registry.all_of<CDofOffset>(e), "Expected InitCompoundActor to add CDofOffset already");

    auto& root = registry.emplace<CRootTransform>(e);
    // The three steps start equal, so the first step sees a root that has not moved.
    root.worldFromLocal = params.worldFromRoot;
    root.worldFromLocalPrev = params.worldFromRoot;
    root.worldFromLocalStageStart = params.worldFromRoot;
    registry.emplace<CTimeIntegratorState>(e);
    registry.emplace<CDirichletBC<float>>(e);
    registry.emplace<CExternalForces>(e);
    registry.emplace<CConvergenceStatus>(e);
    registry.emplace<CArticulatedBodyShape>(e, CArticulatedBodyShape{shape});
    registry.emplace<CTransmissions>(e);
}

// The joints' friction and inertia (defaults where params give none), the link tree and the rest
// transforms from the links' centres of mass.
void EmplaceArticulatedJointTables(Registry& registry, entt::entity e, const ArticulatedActorParams& params,
                                   const ArticulatedBodyShape::Tables& tables, const std::vector<entt::entity>& links) {
    auto& friction = registry.emplace<CArticulatedJointFrictionParams>(e).value;
    // These tables cover the tree joints and the cycle joints alike. Joints that params does not
    // list keep these defaults, and entries beyond the last joint are ignored.
    friction.assign(tables.jointTypes.size(), ArticulatedJointFrictionParams{0.0f, 0.0f, 0.001f, 0.0f, 0.0f});
    auto& inertia = registry.emplace<CArticulatedInertiaParams>(e).value;
    inertia.assign(tables.jointTypes.size(), 0.0f);
    for (size_t i = 0; i < params.joints.size() && i < friction.size(); ++i) {
        friction[i] = params.joints[i].friction;
        inertia[i] = params.joints[i].inertia.value_or(0.0f);
    }
    auto& parents = registry.emplace<CArticulatedParents>(e).value;
    for (const int parent : tables.linkParents) {
        parents.push_back(parent);
    }

    const size_t L = links.size();
    // The centres are read from the link actors, so their mass properties must be final by now.
    // The rest transforms are not formed again here if a centre of mass changes later.
    const std::vector<NdArray<float, 3>> centers = LinkCentersOfMass(registry, links);
    registry.emplace<CArticulatedRestTransforms>(
        e, CArticulatedRestTransforms{CreateRestTransforms(
               centers, TreeJoints(tables.jointChildLinks, L), TreeJoints(tables.jointParentLinks, L),
               TreeJoints(tables.jointFromChildLinkTransforms, L), TreeJoints(tables.parentLinkFromJointTransforms, L))});
}

// The poses, zero, and the per-joint and per-link transforms and velocities, one per link.
void EmplaceArticulatedPoses(Registry& registry, entt::entity e, int32_t numLinks, int32_t P) {
    const size_t L = size_t(numLinks);
    // Seven values a link. The links later hold spans into this storage, so its size is fixed from
    // creation on.
    registry.emplace<CArticulatedFullPose>(e).value.Resize(7 * numLinks);
    registry.get<CArticulatedFullPose>(e).value.SetZero();
    auto zeroPose = [P](ArticulatedPose& pose) {
        // P counts pose values, not dofs. Zero is only a placeholder: a quaternion of zeros is no
        // rotation, and SetArticulatedRestPose puts identities in the Current and Previous poses
        // afterwards.
        pose.value.Resize(P);
        pose.value.SetZero();
    };
    zeroPose(registry.emplace<CArticulatedReducedPose<TimeStep::Current>>(e));
    zeroPose(registry.emplace<CArticulatedReducedPose<TimeStep::Previous>>(e));
    zeroPose(registry.emplace<CArticulatedReducedPose<TimeStep::StageStart>>(e));
    registry.emplace<compound::CArticulatedExactPose>(e);
    registry.emplace<CIntegrationArticulatedReducedPose>(e, P);

    // The Jacobian, the links' rows and the dense reduced derivative of a large robot are formed
    // when a step or a query first reads them (FormLinkProjectionStorage, CurrentJacobian): its
    // creation stays linear in its links. A small one has them from the start.
    registry.emplace<CArticulatedJacobian>(e);

    // Transforms exist for Current and StageStart, velocities for Previous as well. Code that asks
    // for a Previous joint or link transform finds no component.
    registry.emplace<CArticulatedJointTransforms<TimeStep::Current>>(e).value.resize(L);
    registry.emplace<CArticulatedJointTransforms<TimeStep::StageStart>>(e).value.resize(L);
    registry.emplace<CArticulatedJointVels<TimeStep::Current>>(e).value.resize(L);
    registry.emplace<CArticulatedJointVels<TimeStep::Previous>>(e).value.resize(L);
    registry.emplace<CArticulatedJointVels<TimeStep::StageStart>>(e).value.resize(L);
    registry.emplace<CIntegrationArticulatedJointVels>(e).value.Resize(L);
    registry.emplace<CArticulatedLinkTransforms<TimeStep::Current>>(e).value.resize(L);
    registry.emplace<CArticulatedLinkTransforms<TimeStep::StageStart>>(e).value.resize(L);
}

// The system over the D joint dofs: the links' own systems step aside for the reduced one.
void EmplaceArticulatedSystem(Registry& registry, entt::entity e, int32_t D, int32_t P, bool formedAtCreation) {
    // The compound's counts become those of the joints, D dofs and P pose values, in place of the
    // links' six and seven each.
    auto& dofInfo = registry.get<CActorDofInfo>(e);
    dofInfo.dofsSize = D;
    dofInfo.poseSize = P;
    InitFullDofProblem(registry, e);
    if (formedAtCreation) {
        registry.emplace<CReducedSparsityPattern>(e).value = MakeDenseSparsityGraph(D, D);
    }
    // InitFullDofProblem makes no system when there are no dofs, for example for links that are
    // all welded to the root.
    if (D < 1) {
        TARVO_ASSERT_MSG(!registry.any_of<CActorSnle>(e), "Articulated actors with no DoFs should not have CActorSnle.");
    } else {
        CActorSnle& snle = registry.get<CActorSnle>(e);
        snle.reducedResidual.Resize(D);
        snle.reducedResidual.SetZero();
        // The dense alternative is chosen but left at 0 x 0, so that a long robot does not hold D
        // x D floats before it needs them. FormLinkProjectionStorage gives it its size.
        snle.reducedDResidual = DResidualMatrix{std::in_place_index<3>, 0, 0};
        // The solver then works on the D joint unknowns rather than on six for each link.
        // InitFullDofProblem relies on this when it rebuilds an existing system.
        snle.useReduced = true;
    }
}

// The links' handles as bones, and each link marked as the articulation's, reading its pose from
// the full pose and leaving the solve and the free-body integration.
void BindArticulatedLinks(Registry& registry, entt::entity e, const std::vector<entt::entity>& links) {
    const size_t L = links.size();
    // Without a scene handle no actor handle can be formed. The list still gets an entry for each
    // link, so a bone's index remains its link's index.
    const uint64_t sceneHandle = registry.ctx().contains<CSceneHandle>() ? registry.ctx().get<CSceneHandle>().value : 0;
    auto& bones = registry.emplace<CBoneHandles>(e).value;
    bones.reserve(L);
    for (const entt::entity link : links) {
        bones.push_back(sceneHandle == 0 || link == entt::null ? ActorHandle{}
                                                                : ActorHandle::FromParts(sceneHandle, entt::to_integral(link)));
    }

    auto& fullPose = registry.get<CArticulatedFullPose>(e).value;
    for (size_t j = 0; j < L; ++j) {
        const entt::entity link = links[j];
        registry.emplace_or_replace<TagArticulatedLinkActor>(link);
        SettleLinkSideMesh(registry, link);
        registry.emplace_or_replace<CArticulatedEntity>(link, CArticulatedEntity{e});
        // Each link sees the whole vector and finds its own seven values through its poseOffset.
        // The span points into the matrix's storage: resizing the full pose after this would leave
        // the links reading memory that is gone.
        registry.emplace_or_replace<CArticulatedFullPoseRef>(
            link, CArticulatedFullPoseRef{Span<float>(fullPose.Data(), size_t(fullPose.Rows()))});
        registry.emplace_or_replace<CArticulatedRigidJacobian>(link);
        // The link keeps its system, because its blocks are still assembled and then gathered by
        // the robot. It only leaves the solver, where its six unknowns would stand beside the
        // joint dofs that already move it.
        if (auto* linkSnle = registry.try_get<CActorSnle>(link)) {
            linkSnle->useInSolver = false;
        }
        // Were this kept, the integrator would advance the link as a free body, apart from its
        // joints.
        registry.remove<CIntegrationRigidStates>(link);
    }
}

// The skin is the actor's own entity, skinned to its links; with contact its boundary takes the
// actor's contact through the skinning, partitioned by the links' dofs.
void InitArticulatedSkin(Registry& registry, entt::entity e, const ArticulatedActorParams& params,
                         bool withSkinContact, const std::shared_ptr<const Shape>& skinShape, Error& error) {
    // The entity is passed twice because it is both the skinned mesh and the robot whose links
    // carry it.
    InitSkinnedMesh(registry, e, e, skinShape, error);
    if (withSkinContact && error.IsOK()) {
        // The discretization goes first: its sample count is what the colliding mesh is set up
        // with.
        const int32_t samples = InitDiscretizationSkinMesh(registry, e, *skinShape, params.skin->boundarySubsampling,
                                                           params.skin->boundaryElementType, error);
        if (error.IsOK()) {
            const ContactPartitionStrategy strategies[] = {ContactPartitionStrategy::ArticulatedSkinning};
            InitCollidingSkinMesh(registry, e, e, *skinShape, Span<const ContactPartitionStrategy>(strategies),
                                  params.skin->contact, samples);
        }
    }
}

// The rest configuration: identity rotations, every other coordinate zero, also as the previous pose.
void SetArticulatedRestPose(Registry& registry, entt::entity e, const ArticulatedBodyShape::Tables& tables,
                            const DynamicArray<ArticulatedPoseInfo>& poseInfo, size_t L, int32_t D) {
    // Zero joint coordinates go through the same conversion as any others, and that is what turns
    // a zero rotation into a unit quaternion. A free joint's 6 zeros become 7 values.
    Matrix<float, -1, 1> zeroDofs(D);
    zeroDofs.SetZero();
    auto& current = registry.get<CArticulatedReducedPose<TimeStep::Current>>(e).value;
    ConvertDofsToPose(TreeJoints(tables.jointTypes, L), TreeJoints(tables.jointDofInfos, L),
                      Span<const ArticulatedPoseInfo>(poseInfo.data(), std::min(L, poseInfo.size())),
                      zeroDofs.ConstView(), current.View());
    auto& previous = registry.get<CArticulatedReducedPose<TimeStep::Previous>>(e).value;
    previous.Resize(current.Rows());
    if (current.Rows() > 0) {
        std::copy(current.Data(), current.Data() + current.Rows(), previous.Data());
    }
}

} // namespace

// Makes the robot in one pass over an entity. The order is needed: the compound supplies the
// members and the dof offsets, the tables and poses are sized from them, the system needs the
// sizes, and the links are bound to storage that exists. On an error it returns at once and keeps
// what was added so far, so the caller has to discard the entity.
void InitArticulatedBodyActor(Registry& registry, entt::entity e, const ArticulatedBodyRequest& request,
                              Error& error) {
    const ArticulatedActorParams& params = request.params;
    const bool withSkinContact = request.withSkinContact;
    const std::shared_ptr<const ArticulatedBodyShape>& shape = request.shape;
    const std::shared_ptr<const Shape>& skinShape = request.skinShape;
    const Span<const ActorHandle> members = request.members;
    if (!error.IsOK()) {
        return;
    }
    if (!JoinArticulatedLinks(registry, e, params, members, error)) {
        return;
    }
    EmplaceArticulatedIdentity(registry, e, params, shape);

    const ArticulatedBodyShape::Tables& tables = shape->GetTables();
    auto& poseInfo = registry.emplace<CArticulatedJointPoseInfo>(e).value;
    poseInfo.Resize(tables.jointTypes.size());
    ComputePoseInfos(tables.jointTypes, Span<ArticulatedPoseInfo>(poseInfo.data(), poseInfo.size()));

    // A copy, so the list stays put while the calls below add components to the entity that owns
    // it.
    const std::vector<entt::entity> links = registry.get<CGroupMembers>(e).actors;
    const int32_t numLinks = int32_t(links.size());
    // P and D differ by one for each joint that stores its rotation as a quaternion, which has
    // four values for three dofs.
    const int32_t P = GetReducedPoseSize(Span<const ArticulatedPoseInfo>(poseInfo.data(), poseInfo.size()));
    const int32_t D = GetReducedDofsSize(tables.jointDofInfos);
    // Three links give 18 link dofs and 21 full pose values, followed by the joint dofs and the
    // reduced pose values.
    registry.emplace<CArticulatedProps>(e, CArticulatedProps{numLinks, 6 * numLinks, 7 * numLinks, D, P});
    EmplaceArticulatedJointTables(registry, e, params, tables, links);
    EmplaceArticulatedPoses(registry, e, numLinks, P);
    const bool formedAtCreation = D <= kFormedAtCreationDofs;
    EmplaceArticulatedSystem(registry, e, D, P, formedAtCreation);
    BindArticulatedLinks(registry, e, links);

    EmplaceContactLayer(registry, e, params.skin.has_value() ? std::string_view(params.skin->layer) : std::string_view());
    registry.emplace_or_replace<CColliderInfo>(e).type = ColliderType::None;
    // A skin's contact partitions read the links' dofs.
    if (formedAtCreation || skinShape != nullptr) {
        // The links must be bound by now, as their row components are filled here. The Jacobian
        // formed at this point still comes from default transforms; UpdateLinksFromReducedPose
        // below forms it again from the rest pose.
        FormLinkProjectionStorage(registry, e);
    }
    if (skinShape != nullptr && params.skin.has_value()) {
        InitArticulatedSkin(registry, e, params, withSkinContact, skinShape, error);
        if (!error.IsOK()) {
            return;
        }
    }

    SetArticulatedRestPose(registry, e, tables, poseInfo, size_t(numLinks), D);
    // The links take their places before the velocities are set, since a link's velocity depends
    // on where its joints are.
    UpdateLinksFromReducedPose(registry, e);

    if (params.jointVelocities.has_value() && !params.jointVelocities->empty()) {
        SetArticulatedJointVelocities(
            registry, e, Span<const float>(params.jointVelocities->data(), params.jointVelocities->size()), error);
    } else {
        // Zeros take the same path as given velocities, so the joint records, the links'
        // velocities and the step history are all written either way.
        const std::vector<float> zeros(size_t(D), 0.0f);
        SetArticulatedJointVelocities(registry, e, Span<const float>(zeros.data(), zeros.size()), error);
    }
}

// Builds the sparsity pattern and system over the links' full dofs, from the members' own patterns
// and the constraints between them. It also serves an actor that already has a system: that one is
// rebuilt on the new pattern, with its reduced size and its place in the solver kept.
void InitFullDofProblem(Registry& registry, entt::entity compound) {
    TARVO_ASSERT(registry.all_of<TagCompoundActor>(compound));
    const CGroupMembers& members = registry.get<CGroupMembers>(compound);
    ::tarvo::compound::UpdateDofInfo(registry, compound, members, 0, 0, 0, 0);
    if (auto* constraints = registry.try_get<CCompoundConstraintSnle>(compound)) {
        // The constraints' entries become part of this pattern, so their separate system must not
        // enter the solver a second time.
        constraints->useInSolver = false;
    }

    std::vector<NdArray<int, 2>> coordinates;
    for (const entt::entity member : members.actors) {
        const int offset = registry.get<CDofOffset>(member).dofsOffset;
        // A member that is itself reduced is described by its reduced pattern; the full one serves
        // only when there is no reduced one.
        if (const auto* reduced = registry.try_get<CReducedSparsityPattern>(member)) {
            AppendNonZeroCoordinates(coordinates, reduced->value, offset);
        } else if (const auto* full = registry.try_get<CFullSparsityPattern>(member)) {
            AppendNonZeroCoordinates(coordinates, full->value, offset);
        }
    }
    if (!members.constraints.empty()) {
        // The constraints' pairs are already the compound system's pattern (UpdateDofInfo built it
        // from them).
        TARVO_ASSERT(registry.all_of<CCompoundConstraintSnle>(compound));
        for (const entt::entity constraint : members.constraints) {
            const std::vector<int32_t>& dofs = registry.get<CConstraintGlobalSparsityCache>(constraint).residualIndices;
            // A constraint couples each of its dofs with each other one. One over two links with
            // 12 dofs adds 144 pairs, and some may repeat those of the members.
            for (const int32_t i : dofs) {
                for (const int32_t j : dofs) {
                    coordinates.push_back({i, j});
                }
            }
        }
    }
    auto& pattern = registry.get_or_emplace<CFullSparsityPattern>(compound).value;
    pattern = MakeSparsityGraph(std::move(coordinates));

    const int32_t numDofs = registry.get<CActorDofInfo>(compound).dofsSize;
    // The pattern is stored even so, but no system or weights are made.
    if (numDofs == 0) {
        return;
    }
    const int32_t rows = pattern.NumRows();
    DResidualMatrix full{std::in_place_index<2>, rows, pattern};
    if (auto* existing = registry.try_get<CActorSnle>(compound)) {
        TARVO_ASSERT_MSG(existing->UseReduced(), "Expected reduced SNLE to be enabled.");
        // Assembled values are lost in the rebuild. What has to survive is read out first, because
        // the replacement below destroys the old system.
        const int32_t n = existing->reducedResidual.Rows();
        const bool useInSolver = existing->useInSolver;
        // The dense reduced derivative stays unformed until a step forms it.
        const auto* dense = std::get_if<Matrix<float, -1, -1>>(&existing->reducedDResidual);
        const int32_t formed = dense != nullptr && dense->Rows() == n ? n : 0;
        CActorSnle rebuilt(std::move(full), DResidualMatrix{std::in_place_index<3>, formed, formed}, std::nullopt,
                           std::nullopt);
        rebuilt.reducedResidual.Resize(n);
        rebuilt.reducedResidual.SetZero();
        // A robot that was taken out of the solver must not come back because its pattern changed.
        rebuilt.useInSolver = useInSolver;
        registry.replace<CActorSnle>(compound, std::move(rebuilt));
    } else {
        registry.emplace<CActorSnle>(compound, std::move(full));
    }
    registry.get_or_emplace<CActorConvergenceWeights>(compound);
}

// Gathers what the tree passes need, as views cut to one entry per link. It copies nothing: the
// spans and the root pointer refer to the actor's shape and components, so use it at once and do
// not hold it across changes to them. The root is the live Current transform.
TreeKinematics KinematicsOf(const Registry& registry, entt::entity actor) {
    const ArticulatedBodyShape::Tables& tables = registry.get<CArticulatedBodyShape>(actor).shape->GetTables();
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
    const DynamicArray<ArticulatedPoseInfo>& poseInfos = registry.get<CArticulatedJointPoseInfo>(actor).value;
    const DynamicArray<ArticulatedRestTransform>& rest = registry.get<CArticulatedRestTransforms>(actor).value;
    const size_t numLinks = parents.size();
    return {TreeJoints(tables.jointTypes, numLinks),
            TreeJoints(tables.jointAxes, numLinks),
            TreeJoints(tables.jointDofInfos, numLinks),
            Span<const ArticulatedPoseInfo>(poseInfos.data(), std::min(numLinks, poseInfos.size())),
            Span<const int>(parents.data(), parents.size()),
            Span<const ArticulatedRestTransform>(rest.data(), rest.size()),
            &registry.get<CRootTransform>(actor).worldFromLocal};
}

// Names for each link the rigid body it belongs to, by that body's first link. Types {Free, Hard,
// Revolute, Hard} with parents {-1, 0, 1, 2} give {0, 0, 2, 2}. A link welded to the root,
// directly or through other welds, gets -1, as no joint moves it.
void LinkBodies(Span<const int> parents, Span<const ArticulatedJointType> types, std::vector<int32_t>& out) {
    const size_t n = std::min(parents.size(), types.size());
    out.assign(n, -1);
    for (size_t i = 0; i < n; ++i) {
        const int parent = parents[i];
        if (types[i] != ArticulatedJointType::Hard) {
            out[i] = int32_t(i);
        } else if (parent >= 0 && size_t(parent) < i) {
            // Reads the parent's answer from this same pass, which is why a parent must have a
            // lower index than its child.
            out[i] = out[size_t(parent)];
        }
    }
}

// Judges how uneven a robot's masses are, both between single links and between bodies of welded
// links. Bodies {0, 0, 2} with masses {3, 1, 0.5} give body masses {4, 0, 0.5}: the links span 3 /
// 0.5 = 6, the bodies 4 / 0.5 = 8. bodyMasses is the caller's scratch and leaves with these sums.
RobotMassSpan RobotMassSpanOf(Span<const int32_t> bodies, Span<const double> masses, std::vector<double>& bodyMasses) {
    RobotMassSpan span;
    const size_t n = std::min(bodies.size(), masses.size());
    bodyMasses.assign(n, 0.0);
    double heaviestLink = 0.0;
    double lightestCounted = std::numeric_limits<double>::infinity();
    double heaviestCounted = 0.0;
    for (size_t i = 0; i < n; ++i) {
        const double mass = masses[i];
        const int32_t body = bodies[i];
        // Zero, negative and non-finite masses are left out, as one of them would spoil the
        // lightest or the total. A link welded to the root counts among the links but adds to no
        // body.
        if (mass > 0.0 && std::isfinite(mass)) {
            lightestCounted = std::min(lightestCounted, mass);
            heaviestCounted = std::max(heaviestCounted, mass);
            if (body >= 0 && size_t(body) < n) {
                bodyMasses[size_t(body)] += mass;
            }
        }
        // Strictly greater, so the first of several equal links is named.
        if (mass > heaviestLink) {
            heaviestLink = mass;
            span.heaviestLink = int32_t(i);
        }
    }
    // Written as a product to avoid dividing by the lightest mass. With no link counted this
    // compares 0 with infinity and is false.
    span.linksSpanWidely = heaviestCounted >= kWideLinkMassSpan * lightestCounted;
    double lightest = std::numeric_limits<double>::infinity();
    double heaviest = 0.0;
    double total = 0.0;
    for (size_t i = 0; i < n; ++i) {
        // A body's sum stands at its first link's index; the other links of the body are passed
        // over.
        if (bodies[i] != int32_t(i) || !(bodyMasses[i] > 0.0)) {
            continue;
        }
        lightest = std::min(lightest, bodyMasses[i]);
        heaviest = std::max(heaviest, bodyMasses[i]);
        total += bodyMasses[i];
    }
    // Two conditions together: the bodies' masses differ widely, and one body outweighs all the
    // others combined. In the example above 4 is more than 4.5 - 4 = 0.5.
    span.heavyLinkDominates = heaviest >= kWideLinkMassSpan * lightest && heaviest > total - heaviest;
    return span;
}

// Collects the masses from the link actors for the version above. An entity that is no complete
// robot gets the default result.
RobotMassSpan RobotMassSpanOf(const Registry& registry, entt::entity robot) {
    const auto* members = registry.try_get<CGroupMembers>(robot);
    if (members == nullptr || !registry.all_of<CArticulatedBodyShape, CArticulatedParents, CArticulatedJointPoseInfo,
                                               CArticulatedRestTransforms, CRootTransform>(robot)) {
        return {};
    }
    const TreeKinematics k = KinematicsOf(registry, robot);
    // A link's rows in the robot's full layout say which link it is.
    std::vector<double> masses(k.parents.size(), 0.0);
    for (const entt::entity link : members->actors) {
        const auto* offset = registry.try_get<CDofOffset>(link);
        const auto* inertia = registry.try_get<CRigidBodyInertia>(link);
        if (offset != nullptr && inertia != nullptr && offset->dofsOffset >= 0 &&
            size_t(offset->dofsOffset / 6) < masses.size()) {
            // A link with offset 12 fills entry 2. A link without an offset or mass properties
            // stays at 0 and is then not counted.
            masses[size_t(offset->dofsOffset / 6)] = double(inertia->mass);
        }
    }
    std::vector<int32_t> bodies;
    LinkBodies(k.parents, k.types, bodies);
    std::vector<double> bodyMasses;
    return RobotMassSpanOf(Span<const int32_t>(bodies.data(), bodies.size()),
                           Span<const double>(masses.data(), masses.size()), bodyMasses);
}

namespace {

bool AllFinite(Span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The reduced DOF velocities that the joint velocity records hold: the linear part of
// translational DOFs and the angular part of rotational ones, projected on the axis of a
// single-DOF joint.
template <typename Records>
void ReadJointVelocities(Span<const ArticulatedJointType> types, Span<const NdArray<float, 3>> axes,
                         Span<const ArticulatedDofInfo> dofInfos, const Records& records, float* v) {
    // The reverse of SetJointVelocity. Entries of a joint kind without a case here, such as Hard,
    // are not written, so a caller that needs zeros there has to put them in first.
    const auto dot = [](const NdArray<float, 3>& a, const Simd<float, 4>& b) {
        return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
    };
    for (size_t j = 0; j < types.size() && j < records.size(); ++j) {
        const RigidBodyVel& record = records[j].value;
        const int o = dofInfos[j].offset;
        const int t = dofInfos[j].linearSize;
        switch (types[j]) {
        case ArticulatedJointType::Free:
            for (int k = 0; k < 3; ++k) {
                v[o + k] = record.vcom[k];
                v[o + t + k] = record.omega[k];
            }
            break;
        case ArticulatedJointType::Spherical:
            for (int k = 0; k < 3; ++k) {
                v[o + t + k] = record.omega[k];
            }
            break;
        case ArticulatedJointType::Prismatic:
            v[o] = dot(axes[j], record.vcom);
            break;
        case ArticulatedJointType::Revolute:
            v[o + t] = dot(axes[j], record.omega);
            break;
        default:
            break;
        }
    }
}

// The links' rigid velocities u = J v (six rows per link at its DOF offset), and for the links that
// are dynamic rigid actors also the velocities the handles report.
// The links' velocities (6 a link, rows as the Jacobian's) from the joint rates by one pass from
// the root, each link's the parent's carried to its centre plus its own joint's columns times its
// rates: an unformed Jacobian (a long robot's, 6 L x D floats) is not formed for it. False, with
// nothing written, for a robot the pass does not cover (cycle joints, links not in tree order).
bool LinkVelocitiesDownTheTree(Registry& registry, entt::entity actor, const float* v, float* u) {
    const ArticulatedBodyShape::Tables& tables = registry.get<CArticulatedBodyShape>(actor).shape->GetTables();
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
    const auto& joints = registry.get<CArticulatedJointTransforms<TimeStep::Current>>(actor).value;
    const auto& frames = registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value;
    const DynamicArray<ArticulatedRestTransform>& rest = registry.get<CArticulatedRestTransforms>(actor).value;
    const TransformRT& root = registry.get<CRootTransform>(actor).worldFromLocal;
    const int32_t numDofs = registry.get<CArticulatedProps>(actor).numDofs;
    const size_t n = parents.size();
    // Each array is checked before the first write, so a false return leaves u as it was and the
    // caller can take the Jacobian instead.
    if (tables.jointTypes.size() < n || tables.jointAxes.size() < n || tables.jointDofInfos.size() < n ||
        joints.size() != n || frames.size() != n || rest.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const ArticulatedDofInfo& dofs = tables.jointDofInfos[i];
        // A parent must come first, because its velocity is read from u when the child is reached.
        // At most six dofs are allowed, as the joint's columns have to fit in 6 x 6 = 36 floats.
        if (!compound::TreeJointKind(tables.jointTypes[i]) || parents[i] >= int(i) || parents[i] < -1 ||
            dofs.GetSize() > 6 || (dofs.GetSize() > 0 && (dofs.offset < 0 || dofs.offset + dofs.GetSize() > numDofs))) {
            return false;
        }
    }
    float own[36];
    for (size_t i = 0; i < n; ++i) {
        const int parent = parents[i];
        double w[6] = {};
        if (parent >= 0) {
            const float* p = u + 6 * size_t(parent);
            const auto& a = frames[i].translation;
            const auto& b = frames[size_t(parent)].translation;
            // The lever arm from the parent's centre to the link's. It is taken in double, since
            // far from the origin it is a small difference of large floats.
            const double e[3] = {double(a[0]) - double(b[0]), double(a[1]) - double(b[1]), double(a[2]) - double(b[2])};
            // v + omega x e.
            w[0] = double(p[0]) + (double(p[4]) * e[2] - double(p[5]) * e[1]);
            w[1] = double(p[1]) + (double(p[5]) * e[0] - double(p[3]) * e[2]);
            w[2] = double(p[2]) + (double(p[3]) * e[1] - double(p[4]) * e[0]);
            w[3] = double(p[3]);
            w[4] = double(p[4]);
            w[5] = double(p[5]);
        }
        const ArticulatedDofInfo& dofs = tables.jointDofInfos[i];
        const int k = std::max(0, dofs.GetSize());
        if (k > 0) {
            // The columns come out row by row with k entries a row, so entry (r, c) is own[r * k +
            // c]. A link without a parent hangs on the root transform and starts from zero
            // velocity: the root itself is taken to be at rest.
            OwnJointColumns(tables.jointTypes[i], dofs, tables.jointAxes[i], rest[i],
                            parent >= 0 ? frames[size_t(parent)] : root, joints[i], own);
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < k; ++c) {
                    w[r] += double(own[r * k + c]) * double(v[dofs.offset + c]);
                }
            }
        }
        for (int r = 0; r < 6; ++r) {
            u[6 * i + size_t(r)] = float(w[r]);
        }
    }
    return true;
}

void SetLinkVelocities(Registry& registry, entt::entity actor, const float* v) {
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    const int32_t rows = props.numLinkDofs;
    const int32_t cols = props.numDofs;
    // Small robots work in this inline buffer without a heap allocation. It is declared before the
    // vector because it must outlive it.
    InlineFiloAllocator<4096> arena;
    std::vector<float, StlAllocator<float>> u(size_t(std::max(rows, 0)), 0.0f, StlAllocator<float>(&arena));
    // Joints at rest leave every link at rest (each sum of zero terms is +0): no Jacobian needed.
    const bool moving = std::any_of(v, v + std::max(cols, 0), [](float rate) { return rate != 0.0f; });
    const auto& stored = registry.get<CArticulatedJacobian>(actor);
    // The pass down the tree writes six floats for each entry of parents, so it is used only when
    // that is exactly the size of u.
    const bool unformed = !JacobianFormed(stored.value, props) && size_t(rows) == 6 * registry.get<CArticulatedParents>(actor).value.size();
    if (moving && unformed && LinkVelocitiesDownTheTree(registry, actor, v, u.data())) {
        // The Jacobian stays unformed.
    } else if (moving) {
        // The other way, for a Jacobian that is already formed or a robot the tree pass refuses.
        // It may form the matrix or refresh a stale one, so the Current transforms must be up to
        // date.
        const JacobianMatrix& jacobian = CurrentJacobian(registry, actor);
        for (int32_t r = 0; r < rows; ++r) {
            const float* row = jacobian.Data() + int64_t(r) * cols;
            float sum = 0.0f;
            for (int32_t c = 0; c < cols; ++c) {
                sum += row[c] * v[c];
            }
            u[size_t(r)] = sum;
        }
    }
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    for (const entt::entity link : links) {
        if (!registry.all_of<TagArticulatedLinkActor, CDofOffset, CRigidVel<TimeStep::Current>>(link)) {
            continue;
        }
        const int32_t offset = registry.get<CDofOffset>(link).dofsOffset;
        if (offset < 0 || offset + 6 > rows) {
            TARVO_ASSERT_MSG(false, "Invalid offset: out-of-bounds");
            continue;
        }
        RigidBodyVel& velocity = registry.get<CRigidVel<TimeStep::Current>>(link).value;
        const float* w = u.data() + offset;
        velocity.vcom = {w[0], w[1], w[2], 0.0f};
        velocity.omega = {w[3], w[4], w[5], 0.0f};
        velocity.isVSymDirty = true;
    }
    // The previous velocity is set to the new one for dynamic links, so that a velocity set from
    // outside does not look like a jump from an older one. Static links are left out.
    for (const entt::entity link : links) {
        if (registry.all_of<TagRigidActor, CRigidVel<TimeStep::Current>, CPrevRigidVelocity>(link) &&
            !registry.all_of<TagStaticActor>(link)) {
            const RigidBodyVel& velocity = registry.get<CRigidVel<TimeStep::Current>>(link).value;
            auto& previous = registry.get<CPrevRigidVelocity>(link);
            previous.linearVelocity = velocity.vcom;
            previous.angularVelocity = velocity.omega;
        }
    }
}

// The next step starts from the new state: no multistep history of the actor or its links.
void InvalidateStepHistory(Registry& registry, entt::entity actor) {
    InvalidateActorStepHistory(registry, actor);
    for (const entt::entity link : registry.get<CGroupMembers>(actor).actors) {
        InvalidateActorStepHistory(registry, link);
    }
}

} // namespace

// The common end of each change of pose or root transform. The order is fixed: derived state gives
// the full pose, the full pose gives each link's state, and the state gives the link's root
// transform. The joint velocities are kept, but the links' velocities are computed anew, as the
// same joint rates move the links differently in a new pose.
void UpdateLinksFromReducedPose(Registry& registry, entt::entity actor) {
    RestoreArticulatedDerivedState(registry, actor, registry.get<TagArticulatedActor>(actor),
                                   registry.get<CGroupMembers>(actor));
    for (const entt::entity link : registry.get<CGroupMembers>(actor).actors) {
        if (!registry.all_of<TagArticulatedLinkActor, CDofOffset, CArticulatedFullPoseRef,
                             CRigidState<TimeStep::Current>>(link)) {
            continue;
        }
        rigid::EntitySetSolution(TagArticulatedLinkActor{}, registry.get<CDofOffset>(link),
                                 registry.get<CArticulatedFullPoseRef>(link),
                                 registry.get<CRigidState<TimeStep::Current>>(link));
        if (registry.all_of<CRigidBodyInertia, CRootTransform>(link)) {
            ::tarvo::rigid::ComputeRootTransformCurrent(registry.get<CRigidBodyInertia>(link),
                                               registry.get<CRigidState<TimeStep::Current>>(link),
                                               registry.get<CRootTransform>(link));
        }
    }
    // The links' velocities follow the joint velocities through the new Jacobian.
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    const TreeKinematics kinematics = KinematicsOf(registry, actor);
    InlineFiloAllocator<4096> arena;
    std::vector<float, StlAllocator<float>> v(size_t(std::max(props.numDofs, 0)), 0.0f, StlAllocator<float>(&arena));
    ReadJointVelocities(kinematics.types, kinematics.axes, kinematics.dofInfos,
                        registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value, v.data());
    SetLinkVelocities(registry, actor, v.data());
}

// Sets the joint coordinates. The input passes every check before anything is written, so a
// refused pose leaves the robot as it was.
void SetArticulatedBodyPose(Registry& registry, entt::entity actor, Span<const float> pose, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    auto& current = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    // The length wanted is that of the reduced pose, with four values for a quaternion, so it can
    // exceed the number of dofs.
    if (int64_t(pose.size()) != current.Rows()) {
        TARVO_SET_ERROR(error, "Size of pose must be num dofs.");
    }
    if (!AllFinite(pose)) {
        TARVO_SET_ERROR(error, "Articulated pose values must be finite.");
    }
    if (!error.IsOK()) {
        return;
    }
    // A free or prismatic joint's translation places links as a root transform does.
    ArticulatedPose candidate;
    candidate.value.Resize(int32_t(pose.size()));
    std::copy(pose.begin(), pose.end(), candidate.value.Data());
    // The same test that a restore applies, so a pose set here can be captured and restored again.
    // Besides distant translations it refuses quaternions that are not of unit length. Finiteness
    // has been tested above, so the other message cannot arise.
    if (RestoredReducedPoseProblem(registry, actor, candidate) == kRestoredReducedPoseOutOfReach) {
        TARVO_SET_ERROR(error, kPlacementBeyondLimit);
        return;
    }
    std::copy(pose.begin(), pose.end(), current.Data());
    UpdateLinksFromReducedPose(registry, actor);
    InvalidateStepHistory(registry, actor);
}

// Goes the other way: the joint coordinates are read off the links' current states. The links are
// then placed again from those coordinates, so a link standing where its joint cannot hold it is
// moved to where the joint allows.
void SetArticulatedPoseFromLinks(Registry& registry, entt::entity actor) {
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    auto& fullPose = registry.get<CArticulatedFullPose>(actor).value;
    for (size_t i = 0; i < links.size(); ++i) {
        if (int64_t(7 * i + 7) > fullPose.Rows()) {
            TARVO_ASSERT_MSG(false, "Invalid offset: out-of-bounds");
            break;
        }
        // Each link's state goes to its seven values in member order, the layout that
        // ComputeReducedPose reads.
        WriteLinkPose(registry.get<CRigidState<TimeStep::Current>>(links[i]).value, fullPose.Data() + 7 * i);
    }
    const TreeKinematics k = KinematicsOf(registry, actor);
    auto& current = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    ComputeReducedPose(k.types, k.axes, k.poseInfos, k.parents, k.rest, *k.root, fullPose.ConstView(),
                       registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value,
                       registry.get<CArticulatedJointTransforms<TimeStep::Current>>(actor).value, current.View());
    auto& previous = registry.get<CArticulatedReducedPose<TimeStep::Previous>>(actor).value;
    const int64_t count = std::min<int64_t>(previous.Rows(), current.Rows());
    // The previous pose is made equal to the new one, so the change is not seen as motion over a
    // step.
    std::copy(current.Data(), current.Data() + count, previous.Data());
    UpdateLinksFromReducedPose(registry, actor);
    InvalidateStepHistory(registry, actor);
}

// Moves the whole robot with its joint coordinates unchanged. Only the Current placement is
// written; the previous and stage start placements stay as they are.
void SetArticulatedRootTransform(Registry& registry, entt::entity actor, const TransformRT& worldFromRoot) {
    TransformRT& root = registry.get<CRootTransform>(actor).worldFromLocal;
    root.rotation = worldFromRoot.rotation;
    root.translation = worldFromRoot.translation;
    UpdateLinksFromReducedPose(registry, actor);
    InvalidateStepHistory(registry, actor);
}

// Sets the joint rates in two places that must agree: the joint records, which later updates read,
// and the links' velocities. Wrong sizes, values that are not finite and excessive speeds are
// refused before either is written.
void SetArticulatedJointVelocities(Registry& registry, entt::entity actor, Span<const float> velocities,
                                   Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    if (int64_t(velocities.size()) != props.numDofs) {
        TARVO_SET_ERROR(error, "Size of vel must be num dofs.");
    }
    if (!AllFinite(velocities)) {
        TARVO_SET_ERROR(error, "Articulated joint velocities must be finite.");
    } else if (!IsRestorableSpeeds(velocities.data(), velocities.size())) {
        TARVO_SET_ERROR(error, "Articulated joint velocities must not have a component beyond 1e6.");
    }
    if (!error.IsOK()) {
        return;
    }
    const TreeKinematics k = KinematicsOf(registry, actor);
    auto& records = registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value;
    // Stops at the shorter list; the records are one per tree joint, so cycle joints take no part.
    for (size_t i = 0; i < k.types.size() && i < records.size(); ++i) {
        SetJointVelocity(k.types[i], k.axes[i], k.dofInfos[i], velocities.data(), records[i].value);
    }
    SetLinkVelocities(registry, actor, velocities.data());
    InvalidateStepHistory(registry, actor);
}

void GetArticulatedJointVelocities(const Registry& registry, entt::entity actor, Span<float> outVelocities,
                                   Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (int64_t(outVelocities.size()) != registry.get<CArticulatedProps>(actor).numDofs) {
        TARVO_SET_ERROR(error, "Size of outVel must be num dofs.");
        return;
    }
    // The rates come from the joint records, not from the links, so they are what was last set or
    // stepped.
    const TreeKinematics k = KinematicsOf(registry, actor);
    ReadJointVelocities(k.types, k.axes, k.dofInfos,
                        registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value, outVelocities.data());
}

// Guesses a step's joint increment as h times the velocities at the stage start. It returns true
// only if the guess is worth using. The early refusals leave dx untouched; those after the fill
// leave it zero.
bool PredictJointIncrement(const Registry& registry, entt::entity actor, float h, Span<float> dx) {
    const auto* props = registry.try_get<CArticulatedProps>(actor);
    const auto* velocities = registry.try_get<CArticulatedJointVels<TimeStep::StageStart>>(actor);
    const auto* pose = registry.try_get<CArticulatedReducedPose<TimeStep::StageStart>>(actor);
    const auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    // With prescribed dofs there is no guess, since carrying those dofs on at their speed could
    // contradict their prescribed values.
    if (props == nullptr || velocities == nullptr || pose == nullptr || int64_t(dx.size()) != props->numDofs ||
        (dirichlet != nullptr && !dirichlet->dofIndices.empty()) || !registry.all_of<CArticulatedBodyShape>(actor)) {
        return false;
    }
    const TreeKinematics k = KinematicsOf(registry, actor);
    if (k.dofInfos.size() < k.types.size() || k.axes.size() < k.types.size() ||
        k.poseInfos.size() < k.types.size()) {
        return false;
    }
    std::fill(dx.begin(), dx.end(), 0.0f);
    ReadJointVelocities(k.types, k.axes, k.dofInfos, velocities->value, dx.data());
    // A joint at rest drifts at rounding-level speeds: carried on at them it would move by less
    // than its values' float resolution (a translation's at its position, an angle's at 1).
    constexpr float kEps = std::numeric_limits<float>::epsilon();
    bool moves = false;
    for (size_t j = 0; j < k.types.size(); ++j) {
        const ArticulatedDofInfo& dofs = k.dofInfos[j];
        for (int32_t c = 0; c < dofs.GetSize(); ++c) {
            const int32_t d = dofs.offset + c;
            if (d < 0 || int64_t(d) >= int64_t(dx.size())) {
                continue;
            }
            dx[size_t(d)] *= h;
            // Written so that a NaN fails.
            if (!(std::fabs(dx[size_t(d)]) < std::numeric_limits<float>::infinity())) {
                std::fill(dx.begin(), dx.end(), 0.0f);
                return false;
            }
            // Pose entries match dofs one to one only for translations; a quaternion has four
            // values for three dofs. The position is therefore looked up for translations alone,
            // and rotations are measured against 1.
            const int32_t p = k.poseInfos[j].offset + c;
            const bool translation = c < dofs.linearSize;
            const float scale = translation && p >= 0 && p < pose->value.Rows() ? std::fabs(pose->value[p]) : 0.0f;
            // With h = 0.01 a rate of 1e-6 moves 1e-8, below the float epsilon of about 1.2e-7,
            // and does not count. At 100 m a translation has to exceed about 1.2e-5. One joint
            // above its limit is enough to keep the whole increment.
            moves = moves || std::fabs(dx[size_t(d)]) > kEps * std::max(1.0f, scale);
        }
    }
    if (!moves) {
        std::fill(dx.begin(), dx.end(), 0.0f);
    }
    return moves;
}

// Gives the links' frames, not their centres of mass, in member order. It reads what the last
// update stored and computes nothing.
void GetLinkTransforms(const Registry& registry, entt::entity actor, Span<TransformRT> outTransforms, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    if (outTransforms.size() != links.size()) {
        TARVO_SET_ERROR(error, "Incorrect number of transforms");
        return;
    }
    for (size_t i = 0; i < links.size(); ++i) {
        const TransformRT& root = registry.get<CRootTransform>(links[i]).worldFromLocal;
        outTransforms[i] = TransformRT{root.rotation, root.translation};
    }
}

// Answers where the links' centres of mass would be in a given pose, without changing the robot:
// the joint transforms go to scratch and the results to the caller. The actor's present root
// transform is used.
void GetLinkTransformsComFromPose(const Registry& registry, entt::entity actor, Span<const float> pose,
                                  Span<TransformRT> outLinkTransformsCom) {
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    const TreeKinematics k = KinematicsOf(registry, actor);
    TARVO_ASSERT_MSG(isize(pose) == props.reducedPoseDim, "Invalid pose size");
    TARVO_ASSERT_MSG(outLinkTransformsCom.size() == k.parents.size(), "Invalid number of transforms");
    if (isize(pose) != props.reducedPoseDim || outLinkTransformsCom.size() != k.parents.size()) {
        return;
    }
    InlineFiloAllocator<4096> arena;
    std::vector<TransformRT, StlAllocator<TransformRT>> joints(k.parents.size(), TransformRT{},
                                                               StlAllocator<TransformRT>(&arena));
    ComputeTransformsFromReducedPose(k.types, k.axes, k.poseInfos, k.parents, k.rest, *k.root,
                                     ConstPoseVector(pose.data(), int32_t(pose.size())),
                                     Span<TransformRT>(joints.data(), joints.size()), outLinkTransformsCom);
}

// Gives the controller's targets as link frames. They are stored at the centres of mass, so each
// is carried back by the rotated offset. The actor must hold a CControllerTarget for the Current
// step.
void GetTargetLinkTransforms(const Registry& registry, entt::entity actor, Span<TransformRT> outTransforms,
                             Error& error) {
    const auto numLinks = static_cast<size_t>(std::max(registry.get<CArticulatedProps>(actor).numLinks, 0));
    if (outTransforms.size() != numLinks) {
        TARVO_SET_ERROR(error, "Invalid number of transforms");
    }
    if (!error.IsOK()) {
        return;
    }
    const auto& targets = registry.get<CControllerTarget<TimeStep::Current>>(actor)._linkTransformsCom;
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    if (targets.size() != numLinks || links.size() < numLinks) {
        TARVO_SET_ERROR(error, "Invalid number of transforms");
        return;
    }
    for (size_t i = 0; i < numLinks; ++i) {
        const TransformRT& com = targets[i];
        const Simd<float, 4>& c = registry.get<CRigidBodyInertia>(links[i]).centerOfMass;
        // With a centre at (0, 0, 0.1) and a quarter turn about x, the offset is (0, -0.1, 0). A
        // target centre at (1, 0, 0) then gives the link origin (1, 0.1, 0).
        const NdArray<float, 3> offset = com.rotation.Rotate(NdArray<float, 3>{c[0], c[1], c[2]});
        outTransforms[i].rotation = com.rotation;
        outTransforms[i].translation = {com.translation[0] - offset[0], com.translation[1] - offset[1],
                                        com.translation[2] - offset[2]};
    }
}

} // namespace compound

namespace rigid {

// Copies one link's seven values from the robot's full pose to its state, which is at the centre
// of mass. The full pose must be current, so this runs after the kinematics.
void EntitySetSolution(TagArticulatedLinkActor /*tag*/, const CDofOffset& offset,
                       const CArticulatedFullPoseRef& fullPose, CRigidState<TimeStep::Current>& state) {
    const int32_t first = offset.poseOffset;
    if (first < 0 || size_t(first) + 7 > fullPose.values.size()) {
        TARVO_ASSERT_MSG(false, "Invalid offset: out-of-bounds");
        return;
    }
    const float* x = fullPose.values.data() + first;
    state.value.translation = {x[0], x[1], x[2]};
    state.value.rotation = Quaternion{x[3], x[4], x[5], x[6]};
}

} // namespace rigid
} // namespace tarvo::articulated

// ---- reflection: only the Current joint state is captured, so only it carries the attribute

// clang-format off
#define TARVO_ARTICULATED_JOINT_VELS(S, ...)                                                                           \
    SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CArticulatedJointVels", {SR_EnumArg(S)}),                \
                        tarvo::CArticulatedJointVels<S>)                                                               \
        __VA_ARGS__                                                                                                    \
        SR_Field(value)                                                                                                \
    SR_EndStruct()

// The extra arguments carry the attributes, so a step given none is reflected but not captured.
// The pose's data sits in the base class ArticulatedPose and is reached through it.
#define TARVO_ARTICULATED_REDUCED_POSE(S, ...)                                                                         \
    SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CArticulatedReducedPose", {SR_EnumArg(S)}),              \
                        tarvo::CArticulatedReducedPose<S>)                                                             \
        __VA_ARGS__                                                                                                    \
        SR_BaseClass(tarvo::ArticulatedPose)                                                                           \
    SR_EndStruct()
// clang-format on

TARVO_ARTICULATED_JOINT_VELS(tarvo::TimeStep::Current, SR_Attribute(tarvo::attribute::CaptureState(0)))
TARVO_ARTICULATED_JOINT_VELS(tarvo::TimeStep::Previous)
TARVO_ARTICULATED_JOINT_VELS(tarvo::TimeStep::StageStart)
TARVO_ARTICULATED_REDUCED_POSE(tarvo::TimeStep::Current, SR_Attribute(tarvo::attribute::CaptureState(0)))
TARVO_ARTICULATED_REDUCED_POSE(tarvo::TimeStep::Previous)
TARVO_ARTICULATED_REDUCED_POSE(tarvo::TimeStep::StageStart)

// The joint coordinates in double that the Current pose rounds (its increments are scratch).
SR_BeginStructNamed("tarvo::CArticulatedExactPose", tarvo::articulated::compound::CArticulatedExactPose)
    SR_Attribute(tarvo::attribute::CaptureState(0))
    SR_Field(current)
    SR_Field(base)
    SR_Field(stageStart)
SR_EndStruct()
