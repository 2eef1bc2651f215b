/*
 * Gives a robot a pose controller: sets of constraints that pull its links and joints towards a
 * target pose, plus the targets, gains, force read-back, gradient bookkeeping and recording that
 * go with them. Adding a controller builds one slice per constraint kind and one joined list;
 * later calls find the constraints through these components on the robot's entity. A new target
 * goes straight into the constraints and the Current target, while a target velocity is only
 * stored. SetOldControllerTargets then turns that velocity into the Previous target, once per
 * velocity set. Link frames cross the interface as link frames but are held as centre-of-mass
 * frames.
 */
#include "articulated/tarvo_articulated_pose_control.h"

#include <array>
#include <cmath>
#include <string>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_diff_components.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "ecs/tarvo_scene_components.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_scene_recorder.h"
#include "system/tarvo_simulation.h"

namespace tarvo::articulated::compound {

namespace {

// Vectors that draw from a function's own arena. The arena is declared before them in each
// function, so it is destroyed after the vectors that give their memory back to it.
template <typename T> using ArenaVector = std::vector<T, StlAllocator<T>>;

// Stands for an empty tracking array, and is what IsDefaultTracking compares against.
constexpr PoseTrackingParams kDefaultTracking{};

// Exact comparison of the three gains: an entry written out with the default values counts as
// default, so it gives no warning on a hard joint.
bool IsDefaultTracking(const PoseTrackingParams& p) {
    return p.stiffness == kDefaultTracking.stiffness && p.damping == kDefaultTracking.damping &&
           p.saturation == kDefaultTracking.saturation;
}

// Entry i of a tracking array that is empty (the default), holds one entry for all, or one per link.
const PoseTrackingParams& TrackingFor(const DynamicArray<PoseTrackingParams>& tracking, size_t i) {
    // The result refers into the array or to the constant, so it may not outlive the array. The
    // size must have been checked first, since the last case indexes by link: with 7 links, an
    // array of 1 serves i = 5 from entry 0, while an array of 7 serves it from entry 5.
    if (tracking.empty()) {
        return kDefaultTracking;
    }
    return tracking.size() == 1 ? tracking[0] : tracking[i];
}

// Checks one gain array before anything is created from it. It does not stop at the first bad
// entry and reports through `error` alone, so the caller tests that once after its three arrays.
void CheckTracking(const DynamicArray<PoseTrackingParams>& tracking, size_t numLinks, Error& error) {
    if (!tracking.empty() && tracking.size() != 1 && tracking.size() != numLinks) {
        TARVO_SET_ERROR(error, "Invalid number of tracking params");
    }
    // The conditions below are written as "not (finite and in range)", so a NaN, which fails any
    // comparison, is refused with the rest.
    for (const PoseTrackingParams& p : tracking) {
        // -0 passes: it compares equal to 0.
        if (!(std::isfinite(p.stiffness) && p.stiffness >= 0.0f)) {
            TARVO_SET_ERROR(error, "Tracking stiffness must be non-negative and finite.");
        }
        if (!(std::isfinite(p.damping) && p.damping >= 0.0f)) {
            TARVO_SET_ERROR(error, "Tracking damping must be non-negative and finite.");
        }
        // Finiteness is tested first, so a NaN or an infinity gets its own message and the
        // comparison with zero sees finite values alone.
        if (!std::isfinite(p.saturation)) {
            TARVO_SET_ERROR(error, "Tracking saturation must be finite.");
        } else if (p.saturation == 0.0f) {
            TARVO_SET_ERROR(error, "Tracking saturation must not be zero. Use any negative value to disable saturation "
                                   "or a positive value to enable it.");
        }
    }
}

// One warning for the gains given to joints that no constraint tracks, with one entry per link
// only, listing their entries.
void WarnAboutHardJointGains(Span<const ArticulatedJointType> types, const DynamicArray<PoseTrackingParams>& tracking) {
    // One entry shared by several links is not aimed at a particular joint, so it stays silent: 1
    // entry for 7 links returns here, 7 entries for 7 links go on to the check.
    if (tracking.empty() || tracking.size() != types.size()) {
        return;
    }
    std::string entries;
    int count = 0;
    for (size_t i = 0; i < types.size(); ++i) {
        if (types[i] == ArticulatedJointType::Hard && !IsDefaultTracking(tracking[i])) {
            // The post-increment both counts the entry and leaves the separator off the first one:
            // entries 2 and 5 give "2, 5".
            entries += (count++ == 0 ? "" : ", ") + std::to_string(i);
        }
    }
    if (count > 0) {
        TARVO_LOG(LogChannel::Warning,
                  "jointTracking sets non-default gains for %d joint(s) that have no controller (entries %s); these "
                  "values are ignored. Fixed joints take {0, 0, -1}.",
                  count, entries.c_str());
    }
}

// The centre of mass in the link's own frame; the fourth SIMD lane is dropped here and filled with
// 0 again by the two conversions below.
NdArray<float, 3> CenterOfMass(const Registry& registry, entt::entity link) {
    const Simd<float, 4>& c = registry.get<CRigidBodyInertia>(link).centerOfMass;
    return {c[0], c[1], c[2]};
}

// (R, t) of a link frame as its centre-of-mass frame (R, t + R c), and back.
TransformRT LinkToCom(const TransformRT& link, const NdArray<float, 3>& c) {
    return ::tarvo::rigid::RootTransformToRigidState(Simd<float, 4>{c[0], c[1], c[2], 0.0f}, link);
}

TransformRT ComToLink(const TransformRT& com, const NdArray<float, 3>& c) {
    TransformRT link;
    ::tarvo::rigid::RigidStateToRootTransform(Simd<float, 4>{c[0], c[1], c[2], 0.0f}, com, link);
    return link;
}

// Joins the registry's scene handle with the entity's integral value. A null entity, or a registry
// whose scene handle is 0, gives an empty handle instead of one that names a wrong actor.
ActorHandle HandleOf(const Registry& registry, entt::entity e) {
    const uint64_t scene = GetSceneHandle(registry).value;
    if (e == entt::null || scene == 0) {
        return {};
    }
    return ActorHandle::FromParts(scene, entt::to_integral(e));
}

// Builds the constraints of one kind for the robot and stores them as one component. The slice is
// filled as a local and emplaced at the end, because creating constraints changes the registry
// meanwhile. It is emplaced even when it stays empty, which AppendSlice relies on when it gets the
// component without a test.
template <typename C>
void AddSlice(Registry& registry, entt::entity actor, Scene* scene, const DynamicArray<PoseTrackingParams>& tracking,
              const TreeKinematics& k, Span<const ActorHandle> links, Span<const float> pose,
              Span<const TransformRT> linkCom, PoseConstraintKind kind) {
    CPoseSliceController<C> slice;
    const ActorHandle self = HandleOf(registry, actor);
    for (size_t i = 0; i < links.size(); ++i) {
        Constraint* constraint = slice.api.Create(scene, self, links[i], k.types[i], k.dofInfos[i], k.poseInfos[i],
                                                  pose, linkCom[i], int(i), TrackingFor(tracking, i));
        // A link for which no constraint is created takes no place in the slice, so a position in
        // the slice is not a link index. If link 0 of three gets none, positions 0 and 1 hold
        // links 1 and 2, and the record's index is what leads back to the link.
        if (constraint == nullptr) {
            continue;
        }
        // Records and constraints grow together, so entry k of one describes entry k of the other;
        // the gain getters and setters index both with the same k.
        slice.records.push_back({constraint->GetHandle(), kind, int32_t(i), k.parents[i]});
        slice.constraints.push_back(constraint);
    }
    registry.emplace<CPoseSliceController<C>>(actor, std::move(slice));
}

// Joins one slice to the robot's overall list. Both arrays are appended in the same call, which
// keeps them parallel; the constraint pointers are copied, so the slice and the list name the same
// constraints.
template <typename C> void AppendSlice(const Registry& registry, entt::entity actor, CControllerConstraints& all) {
    const auto& slice = registry.get<CPoseSliceController<C>>(actor);
    all.records.insert(all.records.end(), slice.records.begin(), slice.records.end());
    all.constraints.insert(all.constraints.end(), slice.constraints.begin(), slice.constraints.end());
}

// Copies a pose and its centre-of-mass frames into a target component. Storage is resized only
// when the length changes, so setting targets step after step reuses it.
void AssignTarget(Span<const float> pose, Span<const TransformRT> linkCom, ControllerTarget& target) {
    if (target._jointPose.Rows() != isize(pose)) {
        target._jointPose.Resize(int32_t(pose.size()));
    }
    std::copy(pose.begin(), pose.end(), target._jointPose.Data());
    if (target._linkTransformsCom.size() != linkCom.size()) {
        target._linkTransformsCom.Resize(linkCom.size());
    }
    std::copy(linkCom.begin(), linkCom.end(), target._linkTransformsCom.data());
}

// Every slice the actor has retargeted to (pose, linkCom).
void RetargetSlices(Registry& registry, entt::entity actor, Span<const float> pose, Span<const TransformRT> linkCom) {
    // Only the constraints change here, not the target components, which lets
    // SetOldControllerTargets show them the old target for a moment and then put the present one
    // back.
    const DynamicArray<ArticulatedPoseInfo>& infos = registry.get<CArticulatedJointPoseInfo>(actor).value;
    const Span<const ArticulatedPoseInfo> poseInfos(infos.data(), infos.size());
    if (auto* slice = registry.try_get<CPoseSliceController<LinkPosConstraint>>(actor)) {
        controller::SetTargets(pose, linkCom, poseInfos, *slice);
    }
    if (auto* slice = registry.try_get<CPoseSliceController<LinkRotConstraint>>(actor)) {
        controller::SetTargets(pose, linkCom, poseInfos, *slice);
    }
    if (auto* slice = registry.try_get<CPoseSliceController<JointConstraint>>(actor)) {
        controller::SetTargets(pose, linkCom, poseInfos, *slice);
    }
}

// The constraints' targets and the Current controller target.
void ApplyTarget(Registry& registry, entt::entity actor, Span<const float> pose, Span<const TransformRT> linkCom) {
    // The Previous target is left alone: it is derived from the Current one later, and only if a
    // target velocity was set.
    RetargetSlices(registry, actor, pose, linkCom);
    AssignTarget(pose, linkCom, registry.get<CControllerTarget<TimeStep::Current>>(actor));
}

// Stores a velocity of zeros and marks it for use, so the next old target is derived with no
// motion and comes out at the new target's pose. The span has exactly numDofs entries, so an error
// here is a broken invariant and not bad input, hence the assertion.
void ZeroTargetVelocity(Registry& registry, entt::entity actor) {
    InlineFiloAllocator<1024> arena;
    const auto n = size_t(std::max(registry.get<CArticulatedProps>(actor).numDofs, 0));
    const ArenaVector<float> zeros(n, 0.0f, StlAllocator<float>(&arena));
    Error error;
    SetTargetJointVelocities(registry, actor, Span<const float>(zeros.data(), zeros.size()), error);
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
}

// A scene without a step counter counts as being at step 0, so the owner rules still have a step
// to compare.
uint64_t StepCount(const Registry& registry) {
    const auto* counter = registry.ctx().find<CSceneStepCounter>();
    return counter != nullptr ? counter->value : 0;
}

void Record(std::string_view name, std::initializer_list<int32_t> dims, Span<const float> values,
            CRecordingData& data) {
    // The recorder refuses arrays without values (a controller without tracking constraints, a
    // robot without coordinates): they are left out of the step.
    if (values.empty()) {
        return;
    }
    // `dims` views the caller's braced list, which lives until the call ends, so it may be passed
    // on but not kept.
    RecordDataset(name, Span<const int32_t>(dims.begin(), dims.size()), values, data);
}

} // namespace

// ---- adding a controller

void AddPoseController(Registry& registry, entt::entity actor, Scene* scene, const PoseControllerParams& params,
                       Error& error) {
    // The presence of this component is what marks a robot as having a controller. A second one is
    // refused, since the components below are emplaced and may exist once per entity.
    if (registry.all_of<CControllerConstraints>(actor)) {
        TARVO_SET_ERROR(error, "Controller already exists.");
    }
    if (!error.IsOK()) {
        return;
    }
    // Copies: the scene's constraint creation adds entities and components.
    const std::vector<entt::entity> links = registry.get<CGroupMembers>(actor).actors;
    // The checks from here to the start-pose loop run before the first constraint is created, so a
    // refused call leaves no part of a controller on the robot.
    const size_t numLinks = links.size();
    CheckTracking(params.jointTracking, numLinks, error);
    CheckTracking(params.linkPosTracking, numLinks, error);
    CheckTracking(params.linkRotTracking, numLinks, error);
    if (!error.IsOK()) {
        return;
    }
    const TreeKinematics k = KinematicsOf(registry, actor);
    // Link i, joint i and tracking entry i share one index throughout, which needs the joint
    // tables to be as long as the member list.
    TARVO_ASSERT_MSG(k.types.size() == numLinks && k.poseInfos.size() == numLinks, "A joint per link");
    std::vector<ActorHandle> handles;
    for (const entt::entity link : links) {
        handles.push_back(HandleOf(registry, link));
    }
    const auto& reduced = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    const std::vector<float> pose(reduced.Data(), reduced.Data() + reduced.Rows());
    const std::vector<TransformRT> linkCom = registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value;
    // The tracking constraints start at the present pose and take no target past kTargetPoseLimit
    // (a file's bound of 1e16 written for "none" builds a joint there): refused, naming the joint.
    for (size_t i = 0; i < numLinks; ++i) {
        // A joint owns a run of pose entries, its linear ones and then its angular ones. With
        // offset 7, linear size 0 and angular size 1, only entry 7 is tested.
        const ArticulatedPoseInfo& info = k.poseInfos[i];
        for (int32_t j = info.offset; j < info.offset + info.linearSize + info.angularSize && j < isize(pose); ++j) {
            // Written as "not within the limit" so that a NaN position is refused too; a plain
            // "greater than" would let it through.
            if (!(std::abs(pose[size_t(j)]) <= kTargetPoseLimit)) {
                TARVO_LOG_WARNING("The pose controller cannot start at the joint of link '%s' (%d): its position "
                                  "%g is past the target limit of 10000 (metres or radians).",
                                  ActorNameForMessages(registry, links[i]).c_str(), int(i), double(pose[size_t(j)]));
                TARVO_SET_ERROR(error, kPoseControllerStartBeyondLimit);
                return;
            }
        }
    }
    const Span<const ActorHandle> linkHandles(handles.data(), handles.size());
    const Span<const float> poseSpan(pose.data(), pose.size());
    const Span<const TransformRT> comSpan(linkCom.data(), linkCom.size());
    // Three independent sets over the same links, each with its own gain array. They get the same
    // start pose and frames, so their targets agree from the start.
    AddSlice<LinkPosConstraint>(registry, actor, scene, params.linkPosTracking, k, linkHandles, poseSpan, comSpan,
                                PoseConstraintKind::LinkPosition);
    AddSlice<LinkRotConstraint>(registry, actor, scene, params.linkRotTracking, k, linkHandles, poseSpan, comSpan,
                                PoseConstraintKind::LinkRotation);
    AddSlice<JointConstraint>(registry, actor, scene, params.jointTracking, k, linkHandles, poseSpan, comSpan,
                              PoseConstraintKind::Joint);
    WarnAboutHardJointGains(k.types, params.jointTracking);

    // The joined list is built once the slices are complete. Its order, link positions, then link
    // rotations, then joints, is the order in which the gains are later recorded.
    CControllerConstraints all;
    AppendSlice<LinkPosConstraint>(registry, actor, all);
    AppendSlice<LinkRotConstraint>(registry, actor, all);
    AppendSlice<JointConstraint>(registry, actor, all);
    registry.emplace<CControllerConstraints>(actor, std::move(all));
    // Both targets start at the present pose, so neither is ever read unset, even before a target
    // is given.
    AssignTarget(poseSpan, comSpan, registry.emplace<CControllerTarget<TimeStep::Current>>(actor));
    AssignTarget(poseSpan, comSpan, registry.emplace<CControllerTarget<TimeStep::Previous>>(actor));
    // Must exist before SetTargetJointVelocities below, which gets it without a test. That call
    // then sets `use` again, so a new controller starts with a velocity waiting for its first
    // step.
    registry.emplace<CControllerTargetVelocity>(actor).use = false;
    // Comes after the joined list is emplaced, since the initialisation walks its records to find
    // the constraints.
    if (registry.ctx().contains<TagDifferentiableScene>()) {
        InitializeDifferentiablePoseController(registry, actor);
    }
    // The first step derives an old target that moves as the robot does now.
    std::vector<float> velocities(size_t(std::max(registry.get<CArticulatedProps>(actor).numDofs, 0)), 0.0f);
    // A local error, because the caller's arguments have been accepted by now: a failure from here
    // on asserts and is not reported as bad input.
    Error read;
    GetArticulatedJointVelocities(registry, actor, Span<float>(velocities.data(), velocities.size()), read);
    SetTargetJointVelocities(registry, actor, Span<const float>(velocities.data(), velocities.size()), read);
    TARVO_ASSERT_MSG(read.IsOK(), "%s", read.GetMessage());
}

// ---- targets

void SetTargetPose(Registry& registry, entt::entity actor, Span<const float> pose, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // The length must match exactly. The count is in pose values, not dofs, and the two differ for
    // some joints.
    if (isize(pose) != registry.get<CArticulatedProps>(actor).reducedPoseDim) {
        TARVO_SET_ERROR(error, "Invalid pose size");
        return;
    }
    InlineFiloAllocator<8192> arena;
    const auto numLinks = registry.get<CGroupMembers>(actor).actors.size();
    ArenaVector<TransformRT> linkCom(numLinks, TransformRT{}, StlAllocator<TransformRT>(&arena));
    // Link frames come from the pose by forward kinematics, so the link targets and the joint
    // targets describe one and the same configuration.
    GetLinkTransformsComFromPose(registry, actor, pose, Span<TransformRT>(linkCom.data(), linkCom.size()));
    ApplyTarget(registry, actor, pose, Span<const TransformRT>(linkCom.data(), linkCom.size()));
}

// Takes one link frame per link and reads the joint pose off them. The link constraints keep the
// frames as given, not frames recomputed from that pose.
void SetTargetLinkTransforms(Registry& registry, entt::entity actor, Span<const TransformRT> linkTransforms,
                             Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    if (linkTransforms.size() != links.size()) {
        TARVO_SET_ERROR(error, "Invalid number of transforms");
        return;
    }
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    InlineFiloAllocator<8192> arena;
    ArenaVector<TransformRT> linkCom(links.size(), TransformRT{}, StlAllocator<TransformRT>(&arena));
    // The targets are held at the centres of mass, so the frames are shifted first. With no
    // rotation, a link origin at x = 1 and a centre of mass 0.2 along x give a target at x = 1.2.
    for (size_t i = 0; i < links.size(); ++i) {
        linkCom[i] = LinkToCom(linkTransforms[i], CenterOfMass(registry, links[i]));
    }
    const auto& current = registry.get<CControllerTarget<TimeStep::Current>>(actor)._jointPose;
    // Zeros unless the present target has the same length, in which case its values are copied in
    // below.
    ArenaVector<float> pose(size_t(std::max(props.reducedPoseDim, 0)), 0.0f, StlAllocator<float>(&arena));
    // Entries no joint owns keep the present target's.
    if (current.Rows() == isize(pose)) {
        std::copy(current.Data(), current.Data() + current.Rows(), pose.begin());
    }
    ArenaVector<TransformRT> joints(links.size(), TransformRT{}, StlAllocator<TransformRT>(&arena));
    const TreeKinematics k = KinematicsOf(registry, actor);
    TARVO_ASSERT_MSG(linkCom.size() == links.size(), "Invalid number of link transforms");
    TARVO_ASSERT_MSG(isize(pose) == props.reducedPoseDim, "Invalid pose size");
    // Fills the entries of `pose` from the frames; `joints` is scratch that is not read
    // afterwards.
    ComputeReducedPoseFromTransforms(k.types, k.axes, k.poseInfos, k.parents, k.rest, *k.root,
                                     Span<const TransformRT>(linkCom.data(), linkCom.size()),
                                     Span<TransformRT>(joints.data(), joints.size()),
                                     PoseVector(pose.data(), int32_t(pose.size())));
    ApplyTarget(registry, actor, Span<const float>(pose.data(), pose.size()),
                Span<const TransformRT>(linkCom.data(), linkCom.size()));
}

// Only stores the velocity; the constraints do not change until SetOldControllerTargets uses it.
// As that derives the old target from the Current one as it is then, a target and a velocity may
// be set in either order before the step.
void SetTargetJointVelocities(Registry& registry, entt::entity actor, Span<const float> velocities, Error& error) {
    if (isize(velocities) != registry.get<CArticulatedProps>(actor).numDofs) {
        TARVO_SET_ERROR(error, "Invalid velocity size");
    }
    if (!error.IsOK()) {
        return;
    }
    CControllerTargetVelocity& target = registry.get<CControllerTargetVelocity>(actor);
    // Fresh storage of exactly the span's length.
    target.value = Matrix<float, -1, 1>();
    target.value.Resize(int32_t(velocities.size()));
    TARVO_ASSERT_MSG(target.value.Rows() == isize(velocities), "Inconsistent number of rows");
    std::copy(velocities.begin(), velocities.end(), target.value.Data());
    target.use = true;
}

// Moves the target without giving it a speed: after the new pose is accepted the velocity is
// zeroed, so the old target will equal the new one and damping sees no jump. A refused pose leaves
// the stored velocity as it was.
void ResetTargetPose(Registry& registry, entt::entity actor, Span<const float> pose, Error& error) {
    SetTargetPose(registry, actor, pose, error);
    if (error.IsOK()) {
        ZeroTargetVelocity(registry, actor);
    }
}

// As ResetTargetPose, for a target given as link frames.
void ResetTargetLinkTransforms(Registry& registry, entt::entity actor, Span<const TransformRT> linkTransforms,
                               Error& error) {
    SetTargetLinkTransforms(registry, actor, linkTransforms, error);
    if (error.IsOK()) {
        ZeroTargetVelocity(registry, actor);
    }
}

// Fills in link frames from joint values wherever the masks do not take the caller's.
// `linkTransforms` is input and output, and the masks need one entry per link. An override carries
// on down the tree: in a chain of three with link 1 overridden, link 0 follows its joint, link 1
// takes the given frame and link 2 hangs from that frame.
void CombinePoseAndLinkTargets(const Registry& registry, entt::entity actor, Span<const float> jointValues,
                               Span<const bool> positionMask, Span<const bool> rotationMask,
                               Span<TransformRT> linkTransforms) {
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    const TreeKinematics k = KinematicsOf(registry, actor);
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    InlineFiloAllocator<4096> arena;
    ArenaVector<float> pose(size_t(std::max(props.reducedPoseDim, 0)), 0.0f, StlAllocator<float>(&arena));
    // When the counts differ, the joint values are one per dof and must be converted to pose
    // values. When they are equal, they are taken as the pose itself.
    if (props.numDofs != props.reducedPoseDim) {
        ConvertDofsToPose(k.types, k.dofInfos, k.poseInfos, ConstPoseVector(jointValues.data(), isize(jointValues)),
                          PoseVector(pose.data(), int32_t(pose.size())));
    } else {
        // Copies no more than either side holds: missing values leave their pose entries at 0, and
        // surplus ones are ignored.
        std::copy(jointValues.begin(), jointValues.begin() + std::min(jointValues.size(), pose.size()), pose.begin());
    }
    const ConstPoseVector poseView(pose.data(), int32_t(pose.size()));
    // Centre-of-mass frames first, link by link from the parent's possibly overridden one.
    for (size_t i = 0; i < linkTransforms.size(); ++i) {
        // Reads the parent's entry as already turned into a centre-of-mass frame, so parents must
        // come before their children in link order. A root link starts from the robot's root
        // transform.
        const TransformRT& base = k.parents[i] >= 0 ? linkTransforms[size_t(k.parents[i])] : *k.root;
        const TransformRT joint = ComputeJointTransform(poseView, k.types[i], k.axes[i], k.poseInfos[i]);
        // From the parent's frame out to the joint, through the joint's motion, and back to the
        // child's centre of mass. The rotation is renormalised because the rounding of the
        // quaternion products would otherwise build up along a chain.
        TransformRT K = base * k.rest[i].parentBoneFromJoint * joint * k.rest[i].jointFromBone;
        K.rotation = K.rotation.Normalized();
        const bool position = positionMask[i];
        const bool rotation = rotationMask[i];
        if (!position && !rotation) {
            linkTransforms[i] = K;
            continue;
        }
        const NdArray<float, 3> c = CenterOfMass(registry, links[i]);
        // `given` refers to the slot that is overwritten below, so R and o are taken as values
        // before the assignment.
        const TransformRT& given = linkTransforms[i];
        const Quaternion R = rotation ? given.rotation.Normalized() : K.rotation;
        // Both masks act on the link's origin frame, not on its centre of mass. Take an unrotated
        // link with its origin at 0 and its centre of mass at z = 0.5: overriding only the
        // rotation with a half turn about x keeps the origin at 0 and puts the centre of mass at z
        // = -0.5.
        const NdArray<float, 3> o = position ? given.translation : ComToLink(K, c).translation;
        linkTransforms[i] = LinkToCom(TransformRT{R, o}, c);
    }
    // A separate pass, since the loop above reads parents as centre-of-mass frames; converting a
    // link back at once would give its children the wrong base.
    for (size_t i = 0; i < linkTransforms.size(); ++i) {
        linkTransforms[i] = ComToLink(linkTransforms[i], CenterOfMass(registry, links[i]));
    }
}

// Derives where the target was one step ago, from the Current target and the stored velocity, and
// hands it to the constraints. Without a newly set velocity it does nothing, and the Previous
// target stays as it was last written.
void SetOldControllerTargets(Registry& registry, entt::entity actor) {
    CControllerTargetVelocity& velocity = registry.get<CControllerTargetVelocity>(actor);
    if (!velocity.use) {
        return;
    }
    const ControllerTarget& next = registry.get<CControllerTarget<TimeStep::Current>>(actor);
    ControllerTarget& old = registry.get<CControllerTarget<TimeStep::Previous>>(actor);
    const TreeKinematics k = KinematicsOf(registry, actor);
    const double dt = registry.ctx().get<CSceneTime>()._deltaSeconds;
    const int32_t poseSize = next._jointPose.Rows();
    const auto numLinks = next._linkTransformsCom.size();
    InlineFiloAllocator<5248> arena;
    ArenaVector<float> step(size_t(velocity.value.Rows()), 0.0f, StlAllocator<float>(&arena));
    for (size_t i = 0; i < step.size(); ++i) {
        // Minus the motion of one step, multiplied in double and rounded once: a step of 0.01 s at
        // 2 rad/s gives -0.02 rad.
        step[i] = float(-dt * double(velocity.value.Data()[i]));
    }
    // Begins as a copy of the target, so an entry the delta does not write keeps the target's
    // value.
    ArenaVector<float> oldPose(next._jointPose.Data(), next._jointPose.Data() + poseSize, StlAllocator<float>(&arena));
    AddLieDeltaToReducedPose(k.types, k.dofInfos, k.poseInfos, next._jointPose.ConstView(),
                             ConstPoseVector(step.data(), int32_t(step.size())),
                             PoseVector(oldPose.data(), poseSize));
    // `a` holds the link frames at the target pose and `b` those at the old pose, both by the same
    // kinematics. The link targets may differ from `a`, as they can be set as frames, so they are
    // moved by the difference and not replaced by `b`. Without rotation, a at 1.00, b at 0.98 and
    // a target at 1.50 give an old target of 1.48.
    ArenaVector<TransformRT> a(numLinks, TransformRT{}, StlAllocator<TransformRT>(&arena));
    ArenaVector<TransformRT> b(numLinks, TransformRT{}, StlAllocator<TransformRT>(&arena));
    GetLinkTransformsComFromPose(registry, actor, Span<const float>(next._jointPose.Data(), size_t(poseSize)),
                                 Span<TransformRT>(a.data(), a.size()));
    GetLinkTransformsComFromPose(registry, actor, Span<const float>(oldPose.data(), oldPose.size()),
                                 Span<TransformRT>(b.data(), b.size()));
    ArenaVector<TransformRT> oldLinks(numLinks, TransformRT{}, StlAllocator<TransformRT>(&arena));
    for (size_t i = 0; i < numLinks; ++i) {
        // The link's world motion between the two poses taken off its target.
        oldLinks[i] = b[i] * a[i].Inverse() * next._linkTransformsCom[i];
    }
    const Span<const float> oldPoseSpan(oldPose.data(), oldPose.size());
    const Span<const TransformRT> oldLinkSpan(oldLinks.data(), oldLinks.size());
    // The order matters from here on: the slices are pointed at the old target, each constraint's
    // UpdateOldTarget runs while they hold it, and then they are pointed back at the Current one.
    // Without the last part the step would pull towards the old target.
    AssignTarget(oldPoseSpan, oldLinkSpan, old);
    RetargetSlices(registry, actor, oldPoseSpan, oldLinkSpan);
    Error error;
    for (Constraint* constraint : registry.get<CControllerConstraints>(actor).constraints) {
        constraint->UpdateOldTarget(error);
    }
    TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
    RetargetSlices(registry, actor, Span<const float>(next._jointPose.Data(), size_t(poseSize)),
                   Span<const TransformRT>(next._linkTransformsCom.data(), numLinks));
    // Uses the velocity up, so it shapes one old target and a later step without a new velocity
    // leaves the old target alone.
    velocity.use = false;
}

void SetOldControllerTargets(Registry& registry) {
    auto view = registry.view<CControllerConstraints, CControllerTargetVelocity>();
    for (const entt::entity e : view) {
        SetOldControllerTargets(registry, e);
    }
}

// ---- force read-back

Span<const float> GetPoseControllerForce(Registry& registry, entt::entity actor, const Scene* scene, Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    // The component exists only for a robot whose force query is registered; without it there is
    // nowhere to keep the result.
    auto* query = registry.try_get<CQueryArticulatedControllerForce>(actor);
    if (query == nullptr) {
        TARVO_SET_ERROR(error, "You must register QueryType::ArticulatedControllerForce and step the scene at least "
                               "once before this data will be available.");
        return {};
    }
    // Sized on the first read and kept afterwards. It is cleared on each read because the slices
    // add their forces to it.
    if (query->force.Rows() == 0) {
        query->force.Resize(registry.get<CArticulatedProps>(actor).numDofs);
    }
    query->force.SetZero();
    std::vector<const Actor*> links;
    // One actor per link in tree order, so that a constraint can look its link up by index;
    // without a scene the entries are null.
    for (const entt::entity link : registry.get<CGroupMembers>(actor).actors) {
        links.push_back(scene != nullptr ? scene->GetActor(HandleOf(registry, link)) : nullptr);
    }
    const Span<const Actor* const> linkSpan(links.data(), links.size());
    const GeneralizedForceView force(query->force.Data(), query->force.Rows());
    // The three kinds add into one vector over the robot's dofs, so the result is the controller's
    // total and does not tell the kinds apart.
    if (const auto* slice = registry.try_get<CPoseSliceController<LinkPosConstraint>>(actor)) {
        controller::AddForces(linkSpan, force, error, *slice);
    }
    if (const auto* slice = registry.try_get<CPoseSliceController<LinkRotConstraint>>(actor)) {
        controller::AddForces(linkSpan, force, error, *slice);
    }
    if (const auto* slice = registry.try_get<CPoseSliceController<JointConstraint>>(actor)) {
        controller::AddForces(linkSpan, force, error, *slice);
    }
    if (!error.IsOK()) {
        return {};
    }
    // A view of the query component's own storage, not a copy: the next read for this robot
    // overwrites it.
    return {query->force.Data(), size_t(query->force.Rows())};
}

void FillPoseControllerForces(Registry& registry, const Scene* scene) {
    // The entities are gathered first, so the view is not being iterated while the registry is
    // passed on for writing.
    std::vector<entt::entity> actors;
    for (const entt::entity e : registry.view<CQueryArticulatedControllerForce, CControllerConstraints>()) {
        actors.push_back(e);
    }
    for (const entt::entity e : actors) {
        // A constraint without a force yet (registered after the step's assembly) leaves the
        // query to the next step.
        Error error;
        GetPoseControllerForce(registry, e, scene, error);
    }
}

// ---- gains

void GetPoseControllerParams(const Registry& registry, entt::entity actor, PoseControllerParams& outParams,
                             Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const size_t numLinks = registry.get<CGroupMembers>(actor).actors.size();
    // The caller sizes the three arrays; they are filled in place and never resized here. The
    // sizes are all tested before returning, so nothing is written when one is wrong.
    if (outParams.linkPosTracking.size() != numLinks) {
        TARVO_SET_ERROR(error, "outParams.linkPosTracking size must equal numLinks");
    }
    if (outParams.linkRotTracking.size() != numLinks) {
        TARVO_SET_ERROR(error, "outParams.linkRotTracking size must equal numLinks");
    }
    if (outParams.jointTracking.size() != numLinks) {
        TARVO_SET_ERROR(error, "outParams.jointTracking size must equal numLinks");
    }
    if (!error.IsOK()) {
        return;
    }
    // Joints without a constraint, such as hard ones, have nothing to read gains from and report
    // the defaults.
    for (PoseTrackingParams& p : outParams.jointTracking) {
        p = kDefaultTracking;
    }
    const CControllerConstraints& all = registry.get<CControllerConstraints>(actor);
    for (size_t k = 0; k < all.constraints.size(); ++k) {
        const PoseConstraintRecord& record = all.records[k];
        // The kind picks the array and the record's link index picks the entry, since a
        // constraint's position in the joined list gives neither.
        DynamicArray<PoseTrackingParams>& array = record.kind == PoseConstraintKind::LinkPosition ? outParams.linkPosTracking
                                                  : record.kind == PoseConstraintKind::LinkRotation
                                                      ? outParams.linkRotTracking
                                                      : outParams.jointTracking;
        const Constraint* constraint = all.constraints[k];
        array[size_t(record.index)] = {constraint->GetStiffness(), constraint->GetDamping(), constraint->GetSaturation()};
    }
}

void SetPoseControllerParams(Registry& registry, entt::entity actor, const PoseControllerParams& params,
                             Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const size_t numLinks = registry.get<CGroupMembers>(actor).actors.size();
    // The same three sizes that CheckTracking accepts when a controller is added, so the index
    // passed to TrackingFor stays within the array.
    const auto fits = [numLinks](const DynamicArray<PoseTrackingParams>& a) {
        return a.empty() || a.size() == 1 || a.size() == numLinks;
    };
    if (!fits(params.linkPosTracking)) {
        TARVO_SET_ERROR(error, "linkPosTracking size must be empty, 1, or numLinks");
    }
    if (!fits(params.linkRotTracking)) {
        TARVO_SET_ERROR(error, "linkRotTracking size must be empty, 1, or numLinks");
    }
    if (!fits(params.jointTracking)) {
        TARVO_SET_ERROR(error, "jointTracking size must be empty, 1, or numLinks");
    }
    if (!error.IsOK()) {
        return;
    }
    WarnAboutHardJointGains(KinematicsOf(registry, actor).types, params.jointTracking);
    const CControllerConstraints& all = registry.get<CControllerConstraints>(actor);
    for (size_t k = 0; k < all.constraints.size(); ++k) {
        const PoseConstraintRecord& record = all.records[k];
        const DynamicArray<PoseTrackingParams>& array = record.kind == PoseConstraintKind::LinkPosition
                                                            ? params.linkPosTracking
                                                        : record.kind == PoseConstraintKind::LinkRotation
                                                            ? params.linkRotTracking
                                                            : params.jointTracking;
        // An empty array means the default gains here too: it resets the constraints of its kind
        // and does not leave their present gains in place.
        const PoseTrackingParams& p = TrackingFor(array, size_t(record.index));
        Constraint* constraint = all.constraints[k];
        constraint->SetStiffness(p.stiffness, error);
        constraint->SetDamping(p.damping, error);
        constraint->SetSaturation(p.saturation, error);
        // Values are judged by the constraints' own setters. The first refusal ends the loop, and
        // the constraints before it keep the gains just set.
        if (!error.IsOK()) {
            return;
        }
    }
}

// ---- differentiation

void ValidateDifferentiabilitySupport(const Registry& registry, entt::entity actor, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (registry.all_of<CArticulatedSkinningData>(actor)) {
        TARVO_SET_ERROR(error, "Differentiable articulated actors do not support skinning.");
    }
}

void InitDifferentiableActor(Registry& registry, entt::entity actor, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    ValidateDifferentiabilitySupport(registry, actor, error);
    if (!error.IsOK()) {
        return;
    }
    // The derived state: the reduced DOFs, then six entries per link.
    const CArticulatedProps& props = registry.get<CArticulatedProps>(actor);
    const CActorDofInfo& dofs = registry.get<CActorDofInfo>(actor);
    // A robot with 7 dofs and 7 links gets 7 + 42 = 49 entries.
    EmplaceDifferentiabilityComponents(props.numDofs + props.numLinkDofs, registry, actor, dofs);
    EmplaceDifferentiableContactComponents(registry, actor, dofs);
    // As for rigid bodies: a state taken before the first step is restored over later ones, so
    // weights not yet computed take the actor's length at once.
    if (auto* weights = registry.try_get<CActorConvergenceWeights>(actor);
        weights != nullptr && !weights->isValid && weights->values.Rows() == 0 && dofs.dofsSize > 0) {
        weights->values.Resize(dofs.dofsSize);
        weights->values.SetZero();
    }
    // Covers a controller that was there before the robot became differentiable. One added later
    // is initialised by AddPoseController, so the two may come in either order.
    if (registry.all_of<CControllerConstraints>(actor)) {
        InitializeDifferentiablePoseController(registry, actor);
    }
}

// Sets up what gradients with respect to the controller's targets need. Components are emplaced or
// replaced, so a second run starts from fresh owners and zero gradients and does not fail on
// existing ones.
void InitializeDifferentiablePoseController(Registry& registry, entt::entity actor) {
    registry.emplace_or_replace<CTargetOwners>(actor);
    const int32_t numDofs = registry.get<CArticulatedProps>(actor).numDofs;
    registry.get_or_emplace<CActorDiffInputInfo>(actor).value = numDofs;
    CDiffTargetPoseGrad& grad = registry.emplace_or_replace<CDiffTargetPoseGrad>(actor);
    // One entry per dof, not per pose value: the gradient lies in the same space as the velocities
    // and the pose increments.
    for (Vector<float>* v : {&grad.newPose, &grad.oldPose, &grad.propagated}) {
        v->Resize(numDofs);
        v->SetZero();
    }
    const std::vector<entt::entity> links = registry.get<CGroupMembers>(actor).actors;
    for (const entt::entity link : links) {
        // Six inputs per link, the dofs of a rigid frame, beside the robot's own numDofs.
        registry.emplace_or_replace<CActorDiffInputInfo>(link).value = 6;
        registry.emplace_or_replace<CDiffInputOffset>(link).value = 0;
    }
    // The handles are copied out before the loop that adds components, so it does not iterate a
    // component's storage while the registry changes.
    std::vector<ConstraintHandle> handles;
    for (const PoseConstraintRecord& record : registry.get<CControllerConstraints>(actor).records) {
        handles.push_back(record.handle);
    }
    for (const ConstraintHandle handle : handles) {
        Error error;
        const entt::entity constraint = GetEntity(registry, handle, error);
        TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
        if (error.IsOK()) {
            EmplaceConstraintDifferentiabilityComponents(registry, constraint);
        }
    }
}

// Undoes InitializeDifferentiablePoseController for the robot and its links; outside a
// differentiable scene there is nothing to undo.
void RemoveDifferentiablePoseController(Registry& registry, entt::entity actor) {
    if (!registry.ctx().contains<TagDifferentiableScene>()) {
        return;
    }
    if (auto* inputs = registry.try_get<CActorDiffInputInfo>(actor)) {
        // The robot's input count is set to 0 and the component kept, while the links lose theirs
        // altogether.
        inputs->value = 0;
    }
    // `remove` accepts an entity without the component, so this also works for a robot whose
    // controller was not initialised for gradients.
    registry.remove<CTargetOwners>(actor);
    registry.remove<CDiffTargetPoseGrad>(actor);
    for (const entt::entity link : registry.get<CGroupMembers>(actor).actors) {
        registry.remove<CActorDiffInputInfo>(link);
        registry.remove<CDiffInputOffset>(link);
    }
}

// ---- owners

void ApplyResetOwnerRule(Registry& registry, entt::entity actor, TargetOwner owner) {
    // The owner rules do nothing without this component, so they may be called for robots that
    // carry no gradients.
    auto* owners = registry.try_get<CTargetOwners>(actor);
    if (owners == nullptr) {
        return;
    }
    const uint64_t now = StepCount(registry);
    // A reset puts the old and the new target at the same pose, so both belong to the caller. The
    // velocity is zeroed by the reset itself, so it goes back to the controller's initial owner.
    owners->newPoseOwner = owners->oldPoseOwner = owner;
    owners->velOwner = TargetOwner::ControllerInit;
    owners->newPoseStep = owners->oldPoseStep = owners->velStep = now;
}

void ApplyTargetOwnerRule(Registry& registry, entt::entity actor, TargetOwner owner) {
    auto* owners = registry.try_get<CTargetOwners>(actor);
    if (owners == nullptr) {
        return;
    }
    const uint64_t now = StepCount(registry);
    owners->newPoseOwner = owner;
    owners->newPoseStep = now;
    // With a velocity set in this same step, the old target will be derived from the new one and
    // so takes its owner. With the counter at 12, a velocity stamped 12 moves the old pose's
    // owner, and one stamped 11 leaves it.
    if (owners->velStep == now) {
        owners->oldPoseOwner = owner;
        owners->oldPoseStep = now;
    }
}

void ApplyVelocityOwnerRule(Registry& registry, entt::entity actor, TargetOwner owner) {
    auto* owners = registry.try_get<CTargetOwners>(actor);
    if (owners == nullptr) {
        return;
    }
    // A velocity makes the next old target a function of the new target, whose owner and step it
    // therefore inherits. Together with ApplyTargetOwnerRule this gives the same owners whichever
    // of the two calls comes first within a step.
    owners->oldPoseOwner = owners->newPoseOwner;
    owners->oldPoseStep = owners->newPoseStep;
    owners->velOwner = owner;
    owners->velStep = StepCount(registry);
}

// ---- recording

void RecordTargetState(const Registry& registry, entt::entity actor, CRecordingData& data) {
    const ControllerTarget& target = registry.get<CControllerTarget<TimeStep::Current>>(actor);
    const std::vector<entt::entity>& links = registry.get<CGroupMembers>(actor).actors;
    const CControllerConstraints& all = registry.get<CControllerConstraints>(actor);
    // Bounded by both lists, so a length mismatch shortens the record and does not read past
    // either.
    const size_t n = std::min(links.size(), target._linkTransformsCom.size());
    InlineFiloAllocator<4072> arena;
    ArenaVector<float> rotations(4 * n, 0.0f, StlAllocator<float>(&arena));
    ArenaVector<float> translations(3 * n, 0.0f, StlAllocator<float>(&arena));
    for (size_t i = 0; i < n; ++i) {
        // Recorded as link frames, the form in which callers give targets, and not as the stored
        // centre-of-mass frames.
        const TransformRT link = ComToLink(target._linkTransformsCom[i], CenterOfMass(registry, links[i]));
        // Quaternions are laid out x, y, z, w, one row of four per link: link 2 fills entries 8 to
        // 11.
        rotations[4 * i] = link.rotation.x;
        rotations[4 * i + 1] = link.rotation.y;
        rotations[4 * i + 2] = link.rotation.z;
        rotations[4 * i + 3] = link.rotation.w;
        for (size_t j = 0; j < 3; ++j) {
            translations[3 * i + j] = link.translation[j];
        }
    }
    Record("targetLinkRotations", {int32_t(n), 4}, Span<const float>(rotations.data(), rotations.size()), data);
    Record("targetLinkTranslations", {int32_t(n), 3}, Span<const float>(translations.data(), translations.size()),
           data);
    Record("targetPose", {target._jointPose.Rows()},
           Span<const float>(target._jointPose.Data(), size_t(target._jointPose.Rows())), data);
    // The gains are one per constraint, not one per link: a robot whose links lack some
    // constraints records fewer entries than three per link.
    const size_t c = all.constraints.size();
    ArenaVector<float> stiffness(c, 0.0f, StlAllocator<float>(&arena));
    ArenaVector<float> damping(c, 0.0f, StlAllocator<float>(&arena));
    ArenaVector<float> saturation(c, 0.0f, StlAllocator<float>(&arena));
    for (size_t k = 0; k < c; ++k) {
        stiffness[k] = all.constraints[k]->GetStiffness();
        damping[k] = all.constraints[k]->GetDamping();
        saturation[k] = all.constraints[k]->GetSaturation();
    }
    Record("poseTrackingStiffness", {int32_t(c)}, Span<const float>(stiffness.data(), c), data);
    Record("poseTrackingDamping", {int32_t(c)}, Span<const float>(damping.data(), c), data);
    Record("poseTrackingSaturation", {int32_t(c)}, Span<const float>(saturation.data(), c), data);
}

void RecordState(const CArticulatedReducedPose<TimeStep::Current>& pose,
                 const CArticulatedJointVels<TimeStep::Current>& velocities,
                 const CControllerTarget<TimeStep::Previous>* oldTarget, CRecordingData& data) {
    Record("pose", {pose.value.Rows()}, Span<const float>(pose.value.Data(), size_t(pose.value.Rows())), data);
    const size_t j = velocities.value.size();
    InlineFiloAllocator<20480> arena;
    ArenaVector<float> vcom(3 * j, 0.0f, StlAllocator<float>(&arena));
    ArenaVector<float> omega(3 * j, 0.0f, StlAllocator<float>(&arena));
    ArenaVector<float> vsym(9 * j, 0.0f, StlAllocator<float>(&arena));
    for (size_t i = 0; i < j; ++i) {
        const RigidBodyVel& v = velocities.value[i].value;
        // Expanded to nine values per link, so that link 2 fills entries 18 to 26 and the dataset
        // reads as a j x 9 table.
        const std::array<float, 9> full = ::tarvo::rigid::VSymByRows(v);
        for (size_t a = 0; a < 3; ++a) {
            vcom[3 * i + a] = v.vcom[a];
            omega[3 * i + a] = v.omega[a];
        }
        std::copy(full.begin(), full.end(), vsym.begin() + ptrdiff_t(9 * i));
    }
    Record("vcom", {int32_t(j), 3}, Span<const float>(vcom.data(), vcom.size()), data);
    Record("omega", {int32_t(j), 3}, Span<const float>(omega.data(), omega.size()), data);
    Record("vsym", {int32_t(j), 9}, Span<const float>(vsym.data(), vsym.size()), data);
    // The old target is optional: a null pointer leaves its dataset out of the step.
    if (oldTarget != nullptr) {
        Record("oldTargetPose", {oldTarget->_jointPose.Rows()},
               Span<const float>(oldTarget->_jointPose.Data(), size_t(oldTarget->_jointPose.Rows())), data);
    }
}

} // namespace tarvo::articulated::compound
