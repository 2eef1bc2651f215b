#include "articulated/tarvo_articulated_stages.h"

#include "articulated/tarvo_articulated_joint_space.h"

#include "articulated/tarvo_articulated_skin.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <string_view>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_boundary_conditions.h"
#include "articulated/tarvo_pose_controller.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_integration.h"
#include "system/tarvo_simulation.h"

namespace tarvo::articulated::compound {
namespace {

// Scratch of the pose combination: two reduced-DOF vectors of a robot of some hundred DOFs fit.
constexpr size_t kCombineScratchBytes = 4000;

// The tables of the actor's tree joints (one per link), which are what its poses are laid out by,
// with its reduced DOF count.
struct JointTables : TreeKinematics {
    int32_t numDofs = 0;
};

JointTables TablesOf(const Registry& registry, entt::entity actor) {
    JointTables t;
    static_cast<TreeKinematics&>(t) = KinematicsOf(registry, actor);
    t.numDofs = registry.get<CArticulatedProps>(actor).numDofs;
    return t;
}

ConstPoseVector ConstViewOf(const ArticulatedPose& pose) {
    return pose.value.ConstView();
}

template <typename T> bool SameBits(const T* a, const T* b, size_t count) {
    return count == 0 || std::memcmp(a, b, count * sizeof(T)) == 0;
}

template <typename T> void KeepBits(std::vector<T>& kept, const T* values, size_t count) {
    kept.resize(count);
    std::copy(values, values + count, kept.begin());
}

using KinematicsMemo = CArticulatedFullPose::KinematicsMemo;

// A differentiable robot's gradients are those of its float steps: its poses and velocities stay
// the float kinematics'.
bool Differentiable(const Registry& registry, entt::entity actor) {
    return registry.any_of<CActorDerivedStateInfo, CActorDiffInputInfo>(actor);
}

// Whether the memo's pass read this root and pose, and this pose in double (or none). TransformRT's
// bytes are all defined (its padding is kept zero).
bool MemoRead(const KinematicsMemo& memo, const TransformRT& root, ConstPoseVector pose, const double* exact) {
    const size_t exactSize = exact != nullptr ? size_t(pose.Rows()) : 0;
    return memo.valid && SameBits(&memo.root, &root, 1) && memo.pose.size() == size_t(pose.Rows()) &&
           SameBits(memo.pose.data(), pose.Data(), memo.pose.size()) && memo.exact.size() == exactSize &&
           SameBits(memo.exact.data(), exact, exactSize);
}

// Where a pass in double leaves each joint's and link's pose (arrays of one entry a link), or
// nulls for the thread's own scratch.
struct ExactKinematicsOut {
    ExactPose* joints = nullptr;
    ExactPose* links = nullptr;
};

TransformRT Rounded(const ExactPose& p) {
    TransformRT x;
    x.rotation = Quaternion{float(p.q[0]), float(p.q[1]), float(p.q[2]), float(p.q[3])};
    x.translation = {float(p.t[0]), float(p.t[1]), float(p.t[2])};
    return x;
}

// The joint and link transforms and the full pose of a pose in double, each rounded once from the
// poses composed in double. False (nothing written) where the tables do not hold the pose or the
// outputs are not sized to the links.
bool RoundedKinematics(const TreeKinematics& k, const double* exact, int64_t size, ExactKinematicsOut out,
                       std::vector<TransformRT>& joints, std::vector<TransformRT>& links,
                       Matrix<float, -1, 1>& fullPose) {
    const size_t n = k.parents.size();
    if (joints.size() != n || links.size() != n || int64_t(fullPose.Rows()) < 7 * int64_t(n)) {
        return false;
    }
    // Kept per thread, so that a steady step allocates nothing here.
    thread_local std::vector<ExactPose> ownJoints;
    thread_local std::vector<ExactPose> ownLinks;
    if (out.joints == nullptr || out.links == nullptr) {
        ownJoints.resize(n);
        ownLinks.resize(n);
        out = {ownJoints.data(), ownLinks.data()};
    }
    if (!ExactLinkPoses(k, exact, size, out.joints, out.links)) {
        return false;
    }
    float* full = fullPose.Data();
    for (size_t i = 0; i < n; ++i) {
        joints[i] = Rounded(out.joints[i]);
        links[i] = Rounded(out.links[i]);
        WriteLinkPose(links[i], full + 7 * i);
    }
    return true;
}

// Forward kinematics of a pose into one time step's transforms and the full pose, once per pose:
// nothing is done when the memo's pass read this root and pose and its outputs still hold what it
// wrote; the other time step's pass of the same root and pose gives its kept outputs; else the
// kinematics run and the memo keeps what they read and wrote. With the pose in double (`exact`,
// the float pose its rounding) the transforms are the rounding of the poses composed in double,
// which `exactOut` keeps where it names arrays; true when such a pass wrote them.
template <typename Tables>
bool ForwardKinematicsOnce(const Tables& tables, const TransformRT& root, ConstPoseVector pose, const double* exact,
                           ExactKinematicsOut exactOut, std::vector<TransformRT>& joints,
                           std::vector<TransformRT>& links, Matrix<float, -1, 1>& fullPose, KinematicsMemo& memo,
                           const KinematicsMemo& other) {
    const size_t fullSize = size_t(fullPose.Rows());
    if (MemoRead(memo, root, pose, exact) && memo.joints.size() == joints.size() &&
        SameBits(memo.joints.data(), joints.data(), joints.size()) && memo.links.size() == links.size() &&
        SameBits(memo.links.data(), links.data(), links.size()) && memo.fullPose.size() == fullSize &&
        SameBits(memo.fullPose.data(), fullPose.Data(), fullSize)) {
        return false;
    }
    bool inDouble = false;
    if (MemoRead(other, root, pose, exact) && other.joints.size() == joints.size() &&
        other.links.size() == links.size() && other.fullPose.size() == fullSize) {
        std::copy(other.joints.begin(), other.joints.end(), joints.begin());
        std::copy(other.links.begin(), other.links.end(), links.begin());
        std::copy(other.fullPose.begin(), other.fullPose.end(), fullPose.Data());
    } else {
        const TreeKinematics& k = tables();
        inDouble = exact != nullptr && RoundedKinematics(k, exact, pose.Rows(), exactOut, joints, links, fullPose);
        if (!inDouble) {
            exact = nullptr;
            ComputeFullPose(k.types, k.axes, k.poseInfos, k.parents, k.rest, root, pose, joints, links,
                            fullPose.View());
        }
    }
    memo.valid = true;
    memo.root = root;
    KeepBits(memo.pose, pose.Data(), size_t(pose.Rows()));
    KeepBits(memo.exact, exact, exact != nullptr ? size_t(pose.Rows()) : 0);
    KeepBits(memo.joints, joints.data(), joints.size());
    KeepBits(memo.links, links.data(), links.size());
    KeepBits(memo.fullPose, fullPose.Data(), fullSize);
    return inDouble && exactOut.links != nullptr;
}

// The pose in double that a robot's kinematics take for its float pose: the one it holds for the
// time step (the current, or the stage start) where that rounds to the pose and holds more than
// the floats themselves; null, the float kinematics, otherwise and for a differentiable robot. A
// pose taken as it is (set, restored from floats, put back at a stage's start) so keeps the float
// kinematics it had, bit for bit.
const double* HeldExactPose(const CArticulatedExactPose* exact, bool stageStart, ConstPoseVector pose) {
    if (exact == nullptr) {
        return nullptr;
    }
    const std::vector<double>& held = stageStart ? exact->stageStart : exact->current;
    const int64_t size = pose.Rows();
    if (size == 0 || int64_t(held.size()) != size) {
        return nullptr;
    }
    bool finer = false;
    for (int64_t i = 0; i < size; ++i) {
        const double value = held[size_t(i)];
        const float rounded = pose.Data()[i];
        if (float(value) != rounded) {
            return nullptr;
        }
        finer = finer || value != double(rounded);
    }
    return finer ? held.data() : nullptr;
}

const double* HeldExactPose(const Registry& registry, entt::entity actor, bool stageStart, ConstPoseVector pose) {
    return Differentiable(registry, actor)
               ? nullptr
               : HeldExactPose(registry.try_get<CArticulatedExactPose>(actor), stageStart, pose);
}

// Forward kinematics of a pose into the transforms of time step S and the full pose.
template <TimeStep S> void UpdateTransforms(Registry& registry, entt::entity actor, const ArticulatedPose& pose) {
    auto& fullPose = registry.get<CArticulatedFullPose>(actor);
    const TransformRT& root = registry.get<CRootTransform>(actor).worldFromLocal;
    auto& joints = registry.get<CArticulatedJointTransforms<S>>(actor).value;
    auto& links = registry.get<CArticulatedLinkTransforms<S>>(actor).value;
    JointTables tables;
    const auto tablesOf = [&]() -> const TreeKinematics& {
        tables = TablesOf(registry, actor);
        return tables;
    };
    static_assert(S == TimeStep::Current || S == TimeStep::StageStart);
    const bool current = S == TimeStep::Current;
    const double* exact = HeldExactPose(registry, actor, !current, ConstViewOf(pose));
    ForwardKinematicsOnce(tablesOf, root, ConstViewOf(pose), exact, {}, joints, links, fullPose.value,
                          current ? fullPose.currentMemo : fullPose.stageStartMemo,
                          current ? fullPose.stageStartMemo : fullPose.currentMemo);
}

void CombineVelocity(const RigidBodyVel& start, Span<const RigidBodyVel* const> items, Span<const float> weights,
                     RigidBodyVel& out) {
    RigidBodyVel result = start;
    for (size_t i = 0; i < items.size(); ++i) {
        const RigidBodyVel& item = *items[i];
        integration::AddWeightedDifference(&result.vcom[0], weights[i], &item.vcom[0], &start.vcom[0], 4);
        integration::AddWeightedDifference(&result.omega[0], weights[i], &item.omega[0], &start.omega[0], 4);
        integration::AddWeightedDifference(&result.vsym[0][0], weights[i], &item.vsym[0][0], &start.vsym[0][0], 4);
        integration::AddWeightedDifference(&result.vsym[1][0], weights[i], &item.vsym[1][0], &start.vsym[1][0], 4);
    }
    result.isVSymDirty = false;
    out = result;
}

// The state at a row of stage coefficients: the step start without coefficients, a copy of the
// first stage for the row (1), else the combination on the manifold.
void StateFromStages(const Registry& registry, entt::entity actor, const Matrix<float, -1, 1>& row,
                     ArticulatedPose& pose, std::vector<RigidBodyVel>& velocities) {
    const auto& poses = registry.get<CIntegrationArticulatedReducedPose>(actor);
    const auto& vels = registry.get<CIntegrationArticulatedJointVels>(actor).value;
    const int32_t c = row.Rows();
    if (c == 0) {
        integration::AssignEntry(pose, poses.stepStart);
        for (size_t j = 0; j < velocities.size() && j < vels.size(); ++j) {
            velocities[j] = vels[j].stepStart.value;
        }
        return;
    }
    TARVO_ASSERT_MSG(int64_t(poses.stages.size()) >= c, "Missing stages for the stage coefficients.");
    if (int64_t(poses.stages.size()) < c) {
        return;
    }
    if (c == 1 && row[0] == 1.0f) {
        integration::AssignEntry(pose, poses.stages[0]);
        for (size_t j = 0; j < velocities.size() && j < vels.size(); ++j) {
            velocities[j] = vels[j].stages[0].value;
        }
        return;
    }
    CombineReducedPoses(registry, actor, poses.stepStart, Span<const ArticulatedPose>(poses.stages.data(), size_t(c)),
                        Span<const float>(row.Data(), size_t(c)), pose);
    std::vector<const RigidBodyVel*> items(static_cast<size_t>(c), nullptr);
    for (size_t j = 0; j < velocities.size() && j < vels.size(); ++j) {
        for (int32_t k = 0; k < c; ++k) {
            items[size_t(k)] = &vels[j].stages[size_t(k)].value;
        }
        CombineVelocity(vels[j].stepStart.value, Span<const RigidBodyVel* const>(items.data(), items.size()),
                        Span<const float>(row.Data(), size_t(c)), velocities[j]);
    }
}

// The pose and joint velocities of time step S at a row of stage coefficients (not the transforms).
template <TimeStep S>
void StateFromStagesInto(Registry& registry, entt::entity actor, const Matrix<float, -1, 1>& row) {
    auto& pose = registry.get<CArticulatedReducedPose<S>>(actor);
    auto& joints = registry.get<CArticulatedJointVels<S>>(actor).value;
    // Kept per thread, so that a steady step allocates nothing here.
    thread_local std::vector<RigidBodyVel> velocities;
    velocities.resize(joints.size());
    for (size_t j = 0; j < joints.size(); ++j) {
        velocities[j] = joints[j].value;
    }
    StateFromStages(registry, actor, row, pose, velocities);
    for (size_t j = 0; j < joints.size(); ++j) {
        joints[j].value = velocities[j];
    }
}

// Which stored poses a link's stage start combines: the step history under a multi-step method
// (as the robot's own step start does, PreFirstStage), else the one step-start pose, and the
// stages of the stage weights unless they copy one; none when nothing is combined.
struct StageStartLayout {
    size_t history = 1;
    size_t stages = 0;
    bool combined = false;
};
StageStartLayout StageStartLayoutOf(const CTimeIntegratorState& intState,
                                    const CIntegrationArticulatedReducedPose& poses) {
    const Matrix<float, -1, 1>& weights = intState.stageWeights;
    const bool copiesOne = weights.Rows() == 1 && weights[0] == 1.0f;
    StageStartLayout out;
    out.stages = copiesOne ? 0 : size_t(weights.Rows());
    const bool multiStep = intState.numSteps > 1 && int64_t(poses.prevSteps.size()) >= intState.numSteps;
    out.history = multiStep ? size_t(intState.numSteps) : 1;
    out.combined = !copiesOne && (out.stages > 0 || out.history > 1) && poses.stages.size() >= out.stages;
    return out;
}

// Scratch of the links' stage starts: the link poses of a few stored poses of a robot of some
// dozen links.
constexpr size_t kLinkStageStartBytes = 16384;

// The links' stage-start rigid states, after the robot's stage start. A moving link starts its
// stage where its own stage poses combine to, as a rigid body's do: the link poses of the robot's
// stored poses (step history and stage results, each through forward kinematics) weighted in the
// world with the step-start and stage weights and the same shortcuts. Its stage-start velocity
// combines its world velocities, and the two must be combined alike: the link pose of the combined
// joint values differs from that by the square of the step, which the inertia term divides by the
// square of the step, and a multi-stage or multi-step method would fall to first order. A static
// link, and a stage that only copies a stored pose, take the robot's stage-start link poses.
void LinkStageStarts(Registry& registry, entt::entity actor) {
    const auto* members = registry.try_get<CGroupMembers>(actor);
    if (members == nullptr) {
        return;
    }
    const JointTables t = TablesOf(registry, actor);
    const size_t numLinks = std::min(t.parents.size(), members->actors.size());
    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    const auto& poses = registry.get<CIntegrationArticulatedReducedPose>(actor);
    const auto& fk = registry.get<CArticulatedLinkTransforms<TimeStep::StageStart>>(actor).value;
    const StageStartLayout layout = StageStartLayoutOf(intState, poses);
    const Matrix<float, -1, 1>& weights = intState.stageWeights;
    const bool multiStep = layout.history > 1;
    const size_t history = layout.history;
    const size_t stages = layout.stages;
    const bool combined = layout.combined;

    InlineFiloAllocator<kLinkStageStartBytes> arena;
    // entries[k * count + e]: link k in stored pose e (the history or the step start, then stages).
    const size_t count = history + stages;
    std::vector<TransformRTContainer, StlAllocator<TransformRTContainer>> entries(
        combined ? numLinks * count : 0, TransformRTContainer{}, StlAllocator<TransformRTContainer>(&arena));
    if (combined) {
        std::vector<TransformRT, StlAllocator<TransformRT>> joints(t.parents.size(), TransformRT{},
                                                                   StlAllocator<TransformRT>(&arena));
        std::vector<TransformRT, StlAllocator<TransformRT>> links(t.parents.size(), TransformRT{},
                                                                  StlAllocator<TransformRT>(&arena));
        const TransformRT& root = registry.get<CRootTransform>(actor).worldFromLocal;
        for (size_t e = 0; e < count; ++e) {
            const ArticulatedPose& pose =
                e < history ? (multiStep ? poses.prevSteps[e] : poses.stepStart) : poses.stages[e - history];
            ComputeTransformsFromReducedPose(t.types, t.axes, t.poseInfos, t.parents, t.rest, root, ConstViewOf(pose),
                                             Span<TransformRT>(joints.data(), joints.size()),
                                             Span<TransformRT>(links.data(), links.size()));
            for (size_t k = 0; k < numLinks; ++k) {
                entries[k * count + e].value = links[k];
            }
        }
    }
    for (size_t k = 0; k < numLinks && k < fk.size(); ++k) {
        auto* stageStart = registry.try_get<CRigidState<TimeStep::StageStart>>(members->actors[k]);
        if (stageStart == nullptr) {
            continue;
        }
        if (!combined || registry.all_of<TagStaticActor>(members->actors[k])) {
            stageStart->value = fk[k];
            continue;
        }
        const TransformRTContainer* own = entries.data() + k * count;
        TransformRT start = own[0].value;
        if (history > 1) {
            start = ::tarvo::rigid::CombineRigidStates(start, Span<const TransformRTContainer>(own, history),
                                                       intState.stepStartWeights.Data(), 1, int32_t(history));
        }
        if (stages > 0) {
            start = ::tarvo::rigid::CombineRigidStates(start, Span<const TransformRTContainer>(own + history, stages),
                                                       weights.Data(), 0, int32_t(stages));
        }
        stageStart->value = start;
    }
}

// The links' velocities at the stage's end from the robot's poses in double, when its links
// started the stage at its own kinematics: from float link positions a long chain's links would
// carry their rounding (some 3e-5 m 300 m out) divided by the step into the next stage.
// `laidOut`, the robot's joint-coordinate record when it has one, lends the poses its last
// assemblies laid out where they are the stage end's and start's.
void LinkVelocitiesFromExactPoses(Registry& registry, entt::entity actor, const JointSpaceRobot* laidOut = nullptr) {
    const auto* members = registry.try_get<CGroupMembers>(actor);
    const auto* current = registry.try_get<CArticulatedReducedPose<TimeStep::Current>>(actor);
    const auto* start = registry.try_get<CArticulatedReducedPose<TimeStep::StageStart>>(actor);
    // A differentiable robot's gradients take its links' velocities from their float states.
    if (members == nullptr || current == nullptr || start == nullptr ||
        !LinkStageStartsFollowTheRobot(registry, actor) || Differentiable(registry, actor)) {
        return;
    }
    const TreeKinematics k = KinematicsOf(registry, actor);
    const size_t n = k.parents.size();
    if (members->actors.size() != n) {
        return;
    }
    // Kept per thread, so that a steady step allocates nothing here.
    thread_local std::vector<ExactPose> ends;
    thread_local std::vector<ExactPose> starts;
    thread_local std::vector<double> endPose;
    thread_local std::vector<double> startPose;
    ends.resize(n);
    starts.resize(n);
    const auto* exact = registry.try_get<CArticulatedExactPose>(actor);
    const double* q1 = ExactPoseFor(exact != nullptr ? &exact->current : nullptr, current->value.Data(),
                                    current->value.Rows(), endPose);
    const double* q0 = ExactPoseFor(exact != nullptr ? &exact->stageStart : nullptr, start->value.Data(),
                                    start->value.Rows(), startPose);
    const ExactPose* endLinks = laidOut != nullptr ? LaidOutExactLinks(*laidOut, q1, current->value.Rows(), false) : nullptr;
    const ExactPose* startLinks = laidOut != nullptr ? LaidOutExactLinks(*laidOut, q0, start->value.Rows(), true) : nullptr;
    if (endLinks == nullptr) {
        if (!ExactLinkPoses(k, q1, current->value.Rows(), nullptr, ends.data())) {
            return;
        }
        endLinks = ends.data();
    }
    if (startLinks == nullptr) {
        if (!ExactLinkPoses(k, q0, start->value.Rows(), nullptr, starts.data())) {
            return;
        }
        startLinks = starts.data();
    }
    // The relative states the last assembly laid out from these same poses, when it did.
    const StageRelativeState* relative =
        laidOut != nullptr ? LaidOutStageRelativeStates(*laidOut, endLinks, startLinks) : nullptr;
    const bool sine = !::tarvo::rigid::TurnsOnGroup(registry);
    for (size_t i = 0; i < n; ++i) {
        const entt::entity link = members->actors[i];
        const auto* intState = registry.try_get<CTimeIntegratorState>(link);
        auto* velocity = registry.try_get<CRigidVel<TimeStep::Current>>(link);
        if (intState == nullptr || velocity == nullptr || registry.all_of<TagStaticActor>(link)) {
            continue;
        }
        CRigidState<TimeStep::StageStart> from;
        CRigidState<TimeStep::Current> to;
        CRigidStageRotation held;
        if (relative != nullptr) {
            to.value = relative[i].x1;
            from.value = relative[i].x0;
            held.relative = relative[i].relative;
        } else {
            StageRelativeStates(endLinks[i], startLinks[i], to.value, from.value, held.relative);
        }
        held.current = to.value.rotation;
        held.stageStart = from.value.rotation;
        ::tarvo::rigid::ComputeVelocityAtStageEnd(*intState, from, to, *velocity, &held, sine);
        auto* vels = registry.try_get<CIntegrationRigidVels>(link);
        const size_t stage = size_t(std::max(intState->stageIndex, 0));
        if (vels != nullptr && stage < vels->stages.size()) {
            vels->stages[stage].value = velocity->value;
        }
    }
}

void UpdateCurrentFromPose(Registry& registry, entt::entity actor) {
    UpdateTransforms<TimeStep::Current>(registry, actor,
                                        registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor));
}

} // namespace

void UpdateCurrentKinematics(Registry& registry, entt::entity actor) {
    UpdateCurrentFromPose(registry, actor);
}

void KinematicsOfPose(const Registry& registry, entt::entity actor, const TreeKinematics& k, ConstPoseVector pose,
                      const CArticulatedExactPose* exact, std::vector<TransformRT>& joints,
                      std::vector<TransformRT>& links, Matrix<float, -1, 1>& fullPose) {
    const double* held = Differentiable(registry, actor) ? nullptr : HeldExactPose(exact, false, pose);
    if (held == nullptr || !RoundedKinematics(k, held, pose.Rows(), {}, joints, links, fullPose)) {
        ComputeFullPose(k.types, k.axes, k.poseInfos, k.parents, k.rest, *k.root, pose,
                        Span<TransformRT>(joints.data(), joints.size()), Span<TransformRT>(links.data(), links.size()),
                        fullPose.View());
    }
}

void CombineReducedPoses(const Registry& registry, entt::entity actor, const ArticulatedPose& base,
                         Span<const ArticulatedPose> items, Span<const float> weights, ArticulatedPose& out) {
    const JointTables t = TablesOf(registry, actor);
    InlineFiloAllocator<kCombineScratchBytes> arena;
    std::vector<float, StlAllocator<float>> sum(size_t(t.numDofs), 0.0f, StlAllocator<float>(&arena));
    std::vector<float, StlAllocator<float>> delta(size_t(t.numDofs), 0.0f, StlAllocator<float>(&arena));
    for (size_t i = 0; i < items.size(); ++i) {
        ComputeLieDeltaReducedPose(t.types, t.dofInfos, t.poseInfos, ConstViewOf(base), ConstViewOf(items[i]),
                                   PoseVector(delta.data(), t.numDofs));
        for (int32_t k = 0; k < t.numDofs; ++k) {
            sum[size_t(k)] = std::fma(weights[i], delta[size_t(k)], sum[size_t(k)]);
        }
    }
    out.value.Resize(base.value.Rows());
    AddLieDeltaToReducedPose(t.types, t.dofInfos, t.poseInfos, ConstViewOf(base),
                             ConstPoseVector(sum.data(), t.numDofs), out.value.View());
    NormalizeQuaternions(t.types, t.poseInfos, out.value.View());
}

bool LinkStageStartsFollowTheRobot(const Registry& registry, entt::entity actor) {
    const auto* intState = registry.try_get<CTimeIntegratorState>(actor);
    const auto* poses = registry.try_get<CIntegrationArticulatedReducedPose>(actor);
    return intState != nullptr && poses != nullptr && !StageStartLayoutOf(*intState, *poses).combined;
}

void PreStep(Registry& registry, entt::entity actor) {
    auto& current = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    auto& previous = registry.get<CArticulatedReducedPose<TimeStep::Previous>>(actor).value;
    for (int32_t i = 0; i < std::min(current.Rows(), previous.Rows()); ++i) {
        previous[i] = current[i];
    }
    auto& currentVels = registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value;
    auto& previousVels = registry.get<CArticulatedJointVels<TimeStep::Previous>>(actor).value;
    previousVels.resize(currentVels.size());
    for (size_t j = 0; j < currentVels.size(); ++j) {
        previousVels[j].value = currentVels[j].value;
        currentVels[j].value = RigidBodyVel{};
    }
}

void PreFirstStage(Registry& registry, entt::entity actor) {
    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    const ArticulatedPose& previous = registry.get<CArticulatedReducedPose<TimeStep::Previous>>(actor);
    auto& poses = registry.get<CIntegrationArticulatedReducedPose>(actor);
    integration::ResizeStages<ArticulatedPose>(intState, previous, poses);
    integration::PushPreviousStep<ArticulatedPose>(intState, previous, poses);
    if (intState.numSteps > 1 && int32_t(poses.prevSteps.size()) >= intState.numSteps) {
        // prevSteps[0] is the previous pose itself: its weight adds nothing to the combination.
        CombineReducedPoses(registry, actor, previous,
                            Span<const ArticulatedPose>(poses.prevSteps.data() + 1, size_t(intState.numSteps - 1)),
                            Span<const float>(intState.stepStartWeights.Data() + 1, size_t(intState.numSteps - 1)),
                            poses.stepStart);
    } else {
        integration::AssignEntry(poses.stepStart, previous);
    }

    const auto& previousVels = registry.get<CArticulatedJointVels<TimeStep::Previous>>(actor).value;
    auto& bundles = registry.get<CIntegrationArticulatedJointVels>(actor).value;
    bundles.Resize(previousVels.size());
    for (size_t j = 0; j < previousVels.size(); ++j) {
        const RigidBodyVelContainer& prev = previousVels[j];
        auto& bundle = bundles[j];
        integration::ResizeStages<RigidBodyVelContainer>(intState, prev, bundle);
        integration::PushPreviousStep<RigidBodyVelContainer>(intState, prev, bundle);
        if (intState.numSteps < 2 || int32_t(bundle.prevSteps.size()) < intState.numSteps) {
            bundle.stepStart = prev;
            continue;
        }
        std::vector<const RigidBodyVel*> items;
        for (int32_t i = 1; i < intState.numSteps; ++i) {
            items.push_back(&bundle.prevSteps[size_t(i)].value);
        }
        CombineVelocity(prev.value, Span<const RigidBodyVel* const>(items.data(), items.size()),
                        Span<const float>(intState.stepStartWeights.Data() + 1, items.size()), bundle.stepStart.value);
    }
}

void PreStage(Registry& registry, entt::entity actor) {
    StateFromStagesInto<TimeStep::StageStart>(registry, actor, registry.get<CTimeIntegratorState>(actor).stageWeights);
    const auto& start = registry.get<CArticulatedReducedPose<TimeStep::StageStart>>(actor);
    if (auto* exact = registry.try_get<CArticulatedExactPose>(actor);
        exact != nullptr && !Differentiable(registry, actor)) {
        // The stage starts where the last one ended (a stage that combines none), in double.
        if (RoundsTo(exact->current, start.value.Data(), start.value.Rows())) {
            exact->stageStart = exact->current;
        } else {
            exact->stageStart.assign(start.value.Data(), start.value.Data() + start.value.Rows());
        }
    }
    // Then the kinematics, of the pose in double where there is one.
    UpdateTransforms<TimeStep::StageStart>(registry, actor, start);
    const entt::entity self[] = {actor};
    ResolveSkinsAtStageStart(registry, Span<const entt::entity>(self));
}

void PostStage(Registry& registry, entt::entity actor) {
    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    const bool sine = !::tarvo::rigid::TurnsOnGroup(registry);
    const auto& stageStart = registry.get<CArticulatedJointTransforms<TimeStep::StageStart>>(actor).value;
    const auto& current = registry.get<CArticulatedJointTransforms<TimeStep::Current>>(actor).value;
    auto& velocities = registry.get<CArticulatedJointVels<TimeStep::Current>>(actor).value;
    for (size_t j = 0; j < velocities.size() && j < current.size() && j < stageStart.size(); ++j) {
        CRigidState<TimeStep::StageStart> from;
        from.value = stageStart[j];
        CRigidState<TimeStep::Current> to;
        to.value = current[j];
        CRigidVel<TimeStep::Current> velocity;
        ::tarvo::rigid::ComputeVelocityAtStageEnd(intState, from, to, velocity, nullptr, sine);
        velocities[j].value = velocity.value;
        velocities[j].value.isVSymDirty = false;
    }

    auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor);
    const auto* status = registry.try_get<CConvergenceStatus>(actor);
    if (status != nullptr && status->stageStatus == ConvergenceStatus::Diverged) {
        integration::AssignEntry(pose, registry.get<CArticulatedReducedPose<TimeStep::Previous>>(actor));
        UpdateCurrentFromPose(registry, actor);
        for (auto& v : velocities) {
            v.value = RigidBodyVel{};
        }
    }

    const size_t stage = size_t(std::max(intState.stageIndex, 0));
    auto& poses = registry.get<CIntegrationArticulatedReducedPose>(actor);
    if (stage < poses.stages.size()) {
        integration::AssignEntry(poses.stages[stage], pose);
    }
    auto& bundles = registry.get<CIntegrationArticulatedJointVels>(actor).value;
    for (size_t j = 0; j < velocities.size() && j < bundles.size(); ++j) {
        if (stage < bundles[j].stages.size()) {
            bundles[j].stages[stage].value = velocities[j].value;
        }
    }
}

void PostLastStage(Registry& registry, entt::entity actor) {
    StateFromStagesInto<TimeStep::Current>(registry, actor, registry.get<CTimeIntegratorState>(actor).finalWeights);
    UpdateCurrentFromPose(registry, actor);
    JacobianAfterStep(registry, actor);
    const entt::entity self[] = {actor};
    ResolveSkinsAfterStep(registry, Span<const entt::entity>(self));
}

void EntityGetSolution(Registry& registry, entt::entity actor, Span<float> slice) {
    const auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    for (size_t i = 0; i < slice.size() && int32_t(i) < pose.Rows(); ++i) {
        slice[i] = pose[int32_t(i)];
    }
}

void EntitySetSolution(Registry& registry, entt::entity actor, Span<const float> slice) {
    auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    pose.Resize(int32_t(slice.size()));
    for (size_t i = 0; i < slice.size(); ++i) {
        pose[int32_t(i)] = slice[i];
    }
    UpdateCurrentFromPose(registry, actor);
}

void EntityPostNewSolution(Registry& registry, entt::entity actor, Span<const float> x) {
    EntityPostNewSolution(BindPoseUpdate(registry, actor), x);
}

void EntityPostNewIncrement(Registry& registry, entt::entity actor, Span<const float> x, Span<const float> dx) {
    EntityPostNewIncrement(BindPoseUpdate(registry, actor), x, dx);
}

PoseUpdateBindings BindPoseUpdate(Registry& registry, entt::entity actor) {
    PoseUpdateBindings bound;
    bound.kinematics = KinematicsOf(registry, actor);
    bound.numDofs = registry.get<CArticulatedProps>(actor).numDofs;
    bound.offset = &registry.get<CDofOffset>(actor);
    bound.info = &registry.get<CActorDofInfo>(actor);
    bound.dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    bound.pose = &registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor);
    bound.joints = &registry.get<CArticulatedJointTransforms<TimeStep::Current>>(actor);
    bound.links = &registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor);
    bound.fullPose = &registry.get<CArticulatedFullPose>(actor);
    // A differentiable robot's gradients are those of its float steps.
    if (!Differentiable(registry, actor)) {
        bound.exact = registry.try_get<CArticulatedExactPose>(actor);
        bound.snle = registry.try_get<CActorSnle>(actor);
    }
    return bound;
}

namespace {

// Forward kinematics of the bound robot's current pose into its current transforms and full pose,
// from its pose in double where it holds one. A pass in double lays the poses out in `laidOut`,
// the robot's joint-coordinate record, for its assemblies.
void UpdateBoundTransforms(const PoseUpdateBindings& bound, JointSpaceRobot* laidOut) {
    const TreeKinematics& k = bound.kinematics;
    const ConstPoseVector pose = ConstViewOf(*bound.pose);
    const double* exact = HeldExactPose(bound.exact, false, pose);
    ExactKinematicsOut out;
    if (laidOut != nullptr && laidOut->exactJoints.size() == k.parents.size() &&
        laidOut->exactLinks.size() == k.parents.size()) {
        out = {laidOut->exactJoints.data(), laidOut->exactLinks.data()};
    }
    if (ForwardKinematicsOnce([&k]() -> const TreeKinematics& { return k; }, *k.root, pose, exact, out,
                              bound.joints->value, bound.links->value, bound.fullPose->value,
                              bound.fullPose->currentMemo, bound.fullPose->stageStartMemo)) {
        KeepCurrentExactPoses(*laidOut, exact, pose.Rows());
    }
}

} // namespace

void EntityPostNewSolution(const PoseUpdateBindings& bound, Span<const float> x) {
    EntityPostNewSolution(bound, x, nullptr);
}

void EntityPostNewIncrement(const PoseUpdateBindings& bound, Span<const float> x, Span<const float> dx) {
    EntityPostNewIncrement(bound, x, dx, nullptr);
}

void EntityPostNewSolution(const PoseUpdateBindings& bound, Span<const float> x, JointSpaceRobot* laidOut) {
    const int32_t size = bound.info->poseSize;
    const float* slice = x.data() + bound.offset->poseOffset;
    auto& pose = bound.pose->value;
    pose.Resize(size);
    for (int32_t i = 0; i < size; ++i) {
        pose[i] = slice[i];
    }
    if (CArticulatedExactPose* exact = bound.exact) {
        // A line search going back to its start finds the start's pose in double.
        if (!RoundsTo(exact->current, slice, size)) {
            if (RoundsTo(exact->base, slice, size)) {
                exact->current.swap(exact->base);
            } else {
                exact->current.assign(slice, slice + size);
            }
        }
    }
    UpdateBoundTransforms(bound, laidOut);
}

void EntityPostNewIncrement(const PoseUpdateBindings& bound, Span<const float> x, Span<const float> dx,
                            JointSpaceRobot* laidOut) {
    const TreeKinematics& t = bound.kinematics;
    const int32_t poseSize = bound.info->poseSize;
    const float* start = x.data() + bound.offset->poseOffset;
    const float* increment = dx.data() + bound.offset->dofsOffset;
    InlineFiloAllocator<kCombineScratchBytes> arena;
    std::vector<float, StlAllocator<float>> temp(size_t(poseSize), 0.0f, StlAllocator<float>(&arena));
    PoseVector next(temp.data(), poseSize);
    CArticulatedExactPose* exact = bound.exact;
    if (exact != nullptr) {
        // The increment is added in double to the start's pose in double (the last pose reached,
        // or a line search's start), and the float pose is its rounding.
        if (RoundsTo(exact->current, start, poseSize)) {
            exact->base.swap(exact->current);
        } else if (!RoundsTo(exact->base, start, poseSize)) {
            exact->base.assign(start, start + poseSize);
        }
        exact->current.resize(size_t(poseSize));
        ExactIncrementOf(bound.snle, increment, bound.numDofs, exact->increment);
        AddIncrementExact(t, exact->base.data(), poseSize, exact->increment.data(), exact->current.data());
        for (int32_t i = 0; i < poseSize; ++i) {
            temp[size_t(i)] = float(exact->current[size_t(i)]);
        }
    } else {
        AddLieDeltaToReducedPose(t.types, t.dofInfos, t.poseInfos, ConstPoseVector(start, poseSize),
                                 ConstPoseVector(increment, bound.numDofs), next);
        NormalizeQuaternions(t.types, t.poseInfos, next);
    }
    if (bound.dirichlet != nullptr) {
        SetDirichletBCs(*bound.dirichlet, next);
        if (exact != nullptr) {
            // The prescribed values are the float ones.
            for (int32_t i = 0; i < poseSize; ++i) {
                if (float(exact->current[size_t(i)]) != temp[size_t(i)]) {
                    exact->current[size_t(i)] = temp[size_t(i)];
                }
            }
        }
    }
    auto& pose = bound.pose->value;
    pose.Resize(poseSize);
    for (int32_t i = 0; i < poseSize; ++i) {
        pose[i] = temp[size_t(i)];
    }
    UpdateBoundTransforms(bound, laidOut);
}

} // namespace tarvo::articulated::compound

// ---- the robots' parts of the scene and island pipelines

namespace tarvo::articulated::compound {
namespace {

bool IsActor(const Registry& registry, entt::entity e) {
    return registry.all_of<TagArticulatedActor, CArticulatedReducedPose<TimeStep::Current>>(e);
}

bool IsLink(const Registry& registry, entt::entity e) {
    return registry.all_of<TagArticulatedLinkActor, CDofOffset, CArticulatedFullPoseRef>(e);
}

template <typename Fn> void ForEachActor(Registry& registry, Span<const entt::entity> entities, Fn&& fn) {
    for (const entt::entity e : entities) {
        if (IsActor(registry, e)) {
            fn(e);
        }
    }
}

template <typename Fn> void ForEachLink(Registry& registry, Span<const entt::entity> entities, Fn&& fn) {
    for (const entt::entity e : entities) {
        if (IsLink(registry, e)) {
            fn(e);
        }
    }
}

// A non-static link's current state and root transform from the full pose.
void LinkFollowsFullPose(Registry& registry, entt::entity link) {
    auto* state = registry.try_get<CRigidState<TimeStep::Current>>(link);
    if (state == nullptr || registry.all_of<TagStaticActor>(link)) {
        return;
    }
    compound::LinkFollowsFullPose(registry.get<CDofOffset>(link), registry.get<CArticulatedFullPoseRef>(link),
                                  registry.try_get<CRigidBodyInertia>(link), *state, registry.try_get<CRootTransform>(link));
}

} // namespace

bool LinkPoseOf(const CDofOffset& offset, const CArticulatedFullPoseRef& fullPose, TransformRT& out) {
    const int32_t first = offset.poseOffset;
    const Span<float> values = fullPose.values;
    if (first < 0 || size_t(first) + 7 > values.size()) {
        TARVO_ASSERT_MSG(false, "Invalid offset: out-of-bounds");
        return false;
    }
    const float* x = values.data() + first;
    out.translation = {x[0], x[1], x[2]};
    out.rotation = Quaternion{x[3], x[4], x[5], x[6]};
    return true;
}

void LinkFollowsFullPose(const CDofOffset& offset, const CArticulatedFullPoseRef& fullPose,
                         const CRigidBodyInertia* inertia, CRigidState<TimeStep::Current>& state, CRootTransform* root) {
    if (LinkPoseOf(offset, fullPose, state.value) && inertia != nullptr && root != nullptr) {
        ::tarvo::rigid::ComputeRootTransformCurrent(*inertia, state, *root);
    }
}

void UpdateVSym(Registry& registry, entt::entity actor) {
    const auto* time = registry.ctx().find<CSceneTime>();
    auto* vels = registry.try_get<CArticulatedJointVels<TimeStep::Current>>(actor);
    if (time == nullptr || vels == nullptr || !registry.all_of<TagArticulatedActor>(actor)) {
        return;
    }
    for (CRigidVel<TimeStep::Current>& v : vels->value) {
        ::tarvo::rigid::UpdateVSym(ecs::CtxGlobal<const CSceneTime>(*time), v);
    }
}

void PreStepPipeline(Registry& registry) {
    for (const entt::entity actor : registry.view<TagArticulatedActor, CArticulatedReducedPose<TimeStep::Current>>()) {
        // A robot whose step projects its links' blocks through the Jacobian has that storage
        // formed when its island's step is bound (PlanRobots) or by its assembly.
        PreStep(registry, actor);
    }
    for (const entt::entity link :
         registry.view<TagArticulatedLinkActor, CRigidState<TimeStep::Current>, CRigidVel<TimeStep::Current>,
                       CRigidState<TimeStep::Previous>, CRigidVel<TimeStep::Previous>>()) {
        ::tarvo::rigid::EntityIncrementStep(registry.get<CRigidState<TimeStep::Current>>(link),
                                            registry.get<CRigidVel<TimeStep::Current>>(link),
                                            registry.get<CRigidState<TimeStep::Previous>>(link),
                                            registry.get<CRigidVel<TimeStep::Previous>>(link));
    }
}

void PreStepArticulatedBodyActorAsync(Registry& registry, entt::entity actor) {
    auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    const auto* positions = registry.try_get<CDofPositionsBC>(actor);
    if (!registry.all_of<TagArticulatedActor>(actor) || dirichlet == nullptr || positions == nullptr) {
        return;
    }
    // The stored DOF conditions' matrix positions are in the links' full pattern; the robot's
    // reduced block is dense and zeroes its prescribed columns directly.
    CopyDirichletConditions(positions, *dirichlet);
}

namespace {

StageLink StageLinkOf(Registry& registry, entt::entity link) {
    StageLink out;
    out.offset = &registry.get<CDofOffset>(link);
    out.fullPose = &registry.get<CArticulatedFullPoseRef>(link);
    out.isStatic = registry.all_of<TagStaticActor>(link);
    out.status = registry.try_get<CConvergenceStatus>(link);
    out.intState = registry.try_get<CTimeIntegratorState>(link);
    out.inertia = registry.try_get<CRigidBodyInertia>(link);
    out.root = registry.try_get<CRootTransform>(link);
    out.current = registry.try_get<CRigidState<TimeStep::Current>>(link);
    out.stageStart = registry.try_get<CRigidState<TimeStep::StageStart>>(link);
    out.velocity = registry.try_get<CRigidVel<TimeStep::Current>>(link);
    out.previousVelocity = registry.try_get<CRigidVel<TimeStep::Previous>>(link);
    out.stageStartVelocity = registry.try_get<CRigidVel<TimeStep::StageStart>>(link);
    out.vels = registry.try_get<CIntegrationRigidVels>(link);
    return out;
}

// The members' robots, then their links, looked up now or bound before.
template <typename Robot, typename Link>
void ForEachMember(Registry& registry, Span<const entt::entity> entities, Robot&& robot, Link&& link) {
    ForEachActor(registry, entities, robot);
    ForEachLink(registry, entities, [&](entt::entity e) { link(StageLinkOf(registry, e)); });
}

template <typename Robot, typename Link> void ForEachMember(const StageBindings& bound, Robot&& robot, Link&& link) {
    for (const entt::entity e : bound.robots) {
        robot(e);
    }
    for (const StageLink& l : bound.links) {
        link(l);
    }
}

void PreFirstStageOfLink(const StageLink& link) {
    if (link.intState != nullptr && link.previousVelocity != nullptr && link.vels != nullptr) {
        ::tarvo::rigid::ComputeVelocityAtStepStart(*link.intState, *link.previousVelocity, *link.vels);
    }
}

void PreStageOfLink(const StageLink& link) {
    if (link.stageStart == nullptr) {
        return;
    }
    if (!link.isStatic && link.inertia != nullptr && link.root != nullptr) {
        ::tarvo::rigid::ComputeRootTransformAtStageStart(*link.inertia, *link.stageStart, *link.root);
    }
    if (link.intState != nullptr && link.vels != nullptr && link.stageStartVelocity != nullptr) {
        ::tarvo::rigid::ComputeVelocityAtStageStart(*link.intState, *link.vels, *link.stageStartVelocity);
    }
}

void PostStageOfLink(const StageLink& link, bool sine) {
    if (link.current == nullptr || link.stageStart == nullptr || link.intState == nullptr ||
        link.velocity == nullptr) {
        return;
    }
    if (link.status != nullptr && link.status->stageStatus == ConvergenceStatus::Diverged) {
        compound::LinkPoseOf(*link.offset, *link.fullPose, link.current->value);
    }
    ::tarvo::rigid::ComputeVelocityAtStageEnd(*link.intState, *link.stageStart, *link.current, *link.velocity, nullptr,
                                              sine);
    const size_t stage = size_t(std::max(link.intState->stageIndex, 0));
    if (link.vels != nullptr && stage < link.vels->stages.size()) {
        link.vels->stages[stage].value = link.velocity->value;
    }
}

void PostLastStageOfLink(const StageLink& link) {
    if (link.current != nullptr && !link.isStatic) {
        compound::LinkFollowsFullPose(*link.offset, *link.fullPose, link.inertia, *link.current, link.root);
    }
    if (link.intState != nullptr && link.vels != nullptr && link.velocity != nullptr) {
        ::tarvo::rigid::ComputeVelocityAtTimeStepEnd(*link.intState, *link.vels, *link.velocity);
    }
}

template <typename... Members> void PreFirstStageOf(Registry& registry, Members&&... members) {
    ForEachMember(
        members..., [&](entt::entity actor) { PreFirstStage(registry, actor); }, PreFirstStageOfLink);
}

template <typename... Members> void PreStageOf(Registry& registry, Members&&... members) {
    ForEachMember(
        members...,
        [&](entt::entity actor) {
            PreStage(registry, actor);
            LinkStageStarts(registry, actor);
        },
        PreStageOfLink);
    // The full pose wrote the stage start for the links; it holds the current pose again, which
    // the links' current states and the solve read.
    ForEachMember(
        members..., [&](entt::entity actor) { UpdateCurrentFromPose(registry, actor); }, [](const StageLink&) {});
}

template <typename... Members> void PostStageOf(Registry& registry, Members&&... members) {
    ForEachMember(
        members..., [&](entt::entity actor) { PostStage(registry, actor); },
        [sine = !::tarvo::rigid::TurnsOnGroup(registry)](const StageLink& link) { PostStageOfLink(link, sine); });
    // Then each robot's link velocities from its poses in double, over what its links wrote.
    ForEachMember(
        members..., [&](entt::entity actor) { LinkVelocitiesFromExactPoses(registry, actor); },
        [](const StageLink&) {});
}

template <typename... Members> void PostLastStageOf(Registry& registry, Members&&... members) {
    ForEachMember(
        members..., [&](entt::entity actor) { PostLastStage(registry, actor); }, PostLastStageOfLink);
}

} // namespace

void PreFirstStagePipeline(Registry& registry, Span<const entt::entity> entities) {
    PreFirstStageOf(registry, registry, entities);
}

void PreStagePipeline(Registry& registry, Span<const entt::entity> entities) {
    PreStageOf(registry, registry, entities);
}

void PostStagePipeline(Registry& registry, Span<const entt::entity> entities) {
    PostStageOf(registry, registry, entities);
}

void PostLastStagePipeline(Registry& registry, Span<const entt::entity> entities) {
    PostLastStageOf(registry, registry, entities);
}

void BindStages(Registry& registry, Span<const entt::entity> entities, StageBindings& out) {
    out.robots.clear();
    out.links.clear();
    ForEachMember(
        registry, entities, [&](entt::entity actor) { out.robots.push_back(actor); },
        [&](const StageLink& link) { out.links.push_back(link); });
}

void PreFirstStagePipeline(Registry& registry, const StageBindings& bound) {
    PreFirstStageOf(registry, bound);
}

void PreStagePipeline(Registry& registry, const StageBindings& bound) {
    PreStageOf(registry, bound);
}

void PostStagePipeline(Registry& registry, const StageBindings& bound) {
    PostStagePipeline(registry, bound, {});
}

void PostStagePipeline(Registry& registry, const StageBindings& bound, Span<const JointSpaceRobot> jointSpace) {
    ForEachMember(
        bound, [&](entt::entity actor) { PostStage(registry, actor); },
        [sine = !::tarvo::rigid::TurnsOnGroup(registry)](const StageLink& link) { PostStageOfLink(link, sine); });
    for (size_t r = 0; r < bound.robots.size(); ++r) {
        const int32_t j = r < bound.jointSpaceOfRobot.size() ? bound.jointSpaceOfRobot[r] : -1;
        LinkVelocitiesFromExactPoses(registry, bound.robots[r],
                                     j >= 0 && size_t(j) < jointSpace.size() ? &jointSpace[size_t(j)] : nullptr);
    }
}

void PostLastStagePipeline(Registry& registry, const StageBindings& bound) {
    PostLastStageOf(registry, bound);
}

void PostNewSolutionPipeline(Registry& registry, Span<const entt::entity> entities, Span<const float> x) {
    ForEachActor(registry, entities, [&](entt::entity actor) {
        if (registry.all_of<CDofOffset, CActorDofInfo>(actor)) {
            EntityPostNewSolution(registry, actor, x);
        }
    });
    ForEachLink(registry, entities, [&](entt::entity link) { LinkFollowsFullPose(registry, link); });
}

void PostNewIncrementPipeline(Registry& registry, Span<const entt::entity> entities, Span<const float> x,
                              Span<const float> dx) {
    ForEachActor(registry, entities, [&](entt::entity actor) {
        if (registry.all_of<CDofOffset, CActorDofInfo>(actor)) {
            EntityPostNewIncrement(registry, actor, x, dx);
        }
    });
    ForEachLink(registry, entities, [&](entt::entity link) { LinkFollowsFullPose(registry, link); });
}

void SetLinkSolutions(Registry& registry, Span<const entt::entity> entities) {
    ForEachLink(registry, entities, [&](entt::entity link) {
        if (auto* state = registry.try_get<CRigidState<TimeStep::Current>>(link)) {
            articulated::rigid::EntitySetSolution(TagArticulatedLinkActor{}, registry.get<CDofOffset>(link),
                                                  registry.get<CArticulatedFullPoseRef>(link), *state);
        }
    });
}

namespace {

// fn(actor) for each listed actor that `has`, one task each when there are several and other
// workers, joined before returning.
template <typename Has, typename Fn>
void ForEachActorTask(Span<const entt::entity> actors, std::string_view task, Has&& has, Fn&& fn) {
    if (actors.empty()) {
        return;
    }
    std::optional<TaskSemaphore> own;
    const bool tasks = actors.size() > 1 && ecs::detail::SchedulerWithOtherWorkers() != nullptr;
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(tasks, own);
    for (const entt::entity actor : actors) {
        if (!has(actor)) {
            continue;
        }
        if (tasks) {
            ecs::ScheduleOrRun(semaphore, task, [&fn, actor] { fn(actor); });
        } else {
            fn(actor);
        }
    }
    semaphore.Wait();
}

} // namespace

template <TimeStep S> void UpdateJacobiansStatePipeline(Registry& registry, Span<const entt::entity> actors) {
    ForEachActorTask(
        actors, "Evaluate articulated Jacobian on state",
        [&registry](entt::entity actor) {
            return registry.all_of<TagArticulatedActor, CArticulatedJacobian, CArticulatedJointTransforms<S>,
                                   CArticulatedLinkTransforms<S>, CRootTransform>(actor);
        },
        [&registry](entt::entity actor) {
            CountStoredJacobianUse();
            // The links' rows the step copies from it (a robot stepped in its joint coordinates
            // takes this path only for the requests its passes do not cover).
            if (!registry.get<CArticulatedJacobian>(actor).linkProjectionFormed) {
                FormLinkProjectionStorage(registry, actor);
            }
            UpdateJacobianState<S>(registry, actor);
        });
    // Then the skins, one actor after another: each product splits over the workers itself. Both
    // instances differentiate the skin at the current link transforms.
    UpdateSkinJacobians(registry, actors);
}

template void UpdateJacobiansStatePipeline<TimeStep::Current>(Registry&, Span<const entt::entity>);
template void UpdateJacobiansStatePipeline<TimeStep::StageStart>(Registry&, Span<const entt::entity>);

namespace {

// Scratch of the input Jacobian: the joint and link transforms of a robot of some hundred links.
constexpr size_t kInputTransformsBytes = 8192;

template <TimeStep S> void UpdateJacobianInput(Registry& registry, entt::entity actor) {
    const JointTables t = TablesOf(registry, actor);
    const auto& target = registry.get<CControllerTarget<S>>(actor)._jointPose;
    const int32_t poseSize = registry.get<CArticulatedProps>(actor).reducedPoseDim;
    if (target.Rows() != poseSize) {
        return;
    }
    InlineFiloAllocator<kInputTransformsBytes> arena;
    std::vector<TransformRT, StlAllocator<TransformRT>> joints(t.parents.size(), TransformRT{},
                                                               StlAllocator<TransformRT>(&arena));
    std::vector<TransformRT, StlAllocator<TransformRT>> links(t.parents.size(), TransformRT{},
                                                              StlAllocator<TransformRT>(&arena));
    const TransformRT& root = registry.get<CRootTransform>(actor).worldFromLocal;
    ComputeTransformsFromReducedPose(t.types, t.axes, t.poseInfos, t.parents, t.rest, root,
                                     ConstPoseVector(target.Data(), target.Rows()),
                                     Span<TransformRT>(joints.data(), joints.size()),
                                     Span<TransformRT>(links.data(), links.size()));
    Jacobian(t.types, t.parents, t.axes, t.dofInfos, t.rest, root,
             Span<const TransformRT>(joints.data(), joints.size()), Span<const TransformRT>(links.data(), links.size()),
             registry.get<CArticulatedJacobian>(actor).value.View());
}

} // namespace

template <TimeStep S> void UpdateJacobiansInputPipeline(Registry& registry, Span<const entt::entity> actors) {
    ForEachActorTask(
        actors, "Evaluate articulated Jacobian on input",
        [&registry](entt::entity actor) {
            return registry.all_of<TagArticulatedActor, CArticulatedParents, CArticulatedRestTransforms,
                                   CArticulatedBodyShape, CArticulatedJointPoseInfo, CRootTransform,
                                   CControllerTarget<S>, CArticulatedJacobian>(actor);
        },
        [&registry](entt::entity actor) { UpdateJacobianInput<S>(registry, actor); });
}

template void UpdateJacobiansInputPipeline<TimeStep::Current>(Registry&, Span<const entt::entity>);
template void UpdateJacobiansInputPipeline<TimeStep::Previous>(Registry&, Span<const entt::entity>);

} // namespace tarvo::articulated::compound

namespace tarvo::articulated::rigid {

void EntityUpdateJacobian(entt::basic_registry<entt::entity>& registry, entt::entity link) {
    const auto* owner = registry.try_get<CArticulatedEntity>(link);
    const auto* offset = registry.try_get<CDofOffset>(link);
    auto* rigidJacobian = registry.try_get<CArticulatedRigidJacobian>(link);
    if (owner == nullptr || offset == nullptr || rigidJacobian == nullptr || !registry.valid(owner->entity)) {
        return;
    }
    FormLinkRows(registry, link);
    const auto* actorJacobian = registry.try_get<CArticulatedJacobian>(owner->entity);
    if (actorJacobian == nullptr) {
        return;
    }
    CopyLinkJacobian(actorJacobian->value, offset->dofsOffset, *rigidJacobian);
}

void CopyLinkJacobian(const JacobianMatrix& J, int32_t d, CArticulatedRigidJacobian& link) {
    Matrix<float, -1, -1>& out = link.jacobian;
    const int32_t rows = out.Rows();
    const int32_t columns = std::min(out.Cols(), int32_t(link.dofs.size()));
    const int64_t stride = J.Cols();
    const bool rowsInside = d >= 0 && int64_t(d) + rows <= J.Rows();
    // A link moved by no dof (one welded to the root) has no columns and no storage to offset into.
    if (rows <= 0 || columns <= 0) {
        return;
    }
    // Column-major, each column one dof's entries in the link's rows; runs at every assembly.
    float* o = out.Data();
    const int* dofs = link.dofs.data();
    // With every dof inside, the link's rows are read along (a long chain's links span thousands
    // of columns, which a column at a time reads row-strided); the six rows of a run of
    // consecutive dofs (every chain's) go a column at a time from six row pointers.
    if (rowsInside && std::all_of(dofs, dofs + columns, [stride](int c) { return c >= 0 && c < stride; })) {
        constexpr int32_t kRigidRows = 6;
        if (rows == kRigidRows && columns > 0 && dofs[columns - 1] - dofs[0] == columns - 1) {
            const float* source[kRigidRows];
            for (int32_t k = 0; k < kRigidRows; ++k) {
                source[k] = J.Data() + (int64_t(d) + k) * stride + dofs[0];
            }
            for (int32_t j = 0; j < columns; ++j) {
                float* column = o + int64_t(j) * kRigidRows;
                for (int32_t k = 0; k < kRigidRows; ++k) {
                    column[k] = source[k][j];
                }
            }
            return;
        }
        for (int32_t k = 0; k < rows; ++k) {
            const float* source = J.Data() + (int64_t(d) + k) * stride;
            float* target = o + k;
            for (int32_t j = 0; j < columns; ++j) {
                target[int64_t(j) * rows] = source[dofs[j]];
            }
        }
        return;
    }
    for (int32_t j = 0; j < columns; ++j) {
        const int32_t c = dofs[j];
        float* column = o + int64_t(j) * rows;
        if (rowsInside && c >= 0 && c < stride) {
            const float* source = J.Data() + int64_t(d) * stride + c;
            for (int32_t k = 0; k < rows; ++k) {
                column[k] = source[int64_t(k) * stride];
            }
            continue;
        }
        for (int32_t k = 0; k < rows; ++k) {
            const bool inside = d >= 0 && d + k < J.Rows() && c >= 0 && c < stride;
            TARVO_ASSERT_MSG(inside, "Invalid offset: out-of-bounds");
            column[k] = inside ? J.Data()[int64_t(d + k) * stride + c] : 0.0f;
        }
    }
}

} // namespace tarvo::articulated::rigid
