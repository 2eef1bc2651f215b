#include "differentiable/tarvo_island_frame.h"

#include <algorithm>
#include <cstring>

#include "tarvo_core/linear_algebra/matrix_operations.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_constraint.h"
#include "system/tarvo_island_members.h"

namespace tarvo::differentiable {

namespace {

using Registry = entt::basic_registry<entt::entity>;

constexpr int32_t kLinkPoseSize = 7;

// The island's point: the stage start of its first member that has a placement.
const CRootTransform* OriginOf(const Registry& registry, const CIslandDescendants& descendants) {
    for (const entt::entity actor : descendants.actors) {
        if (const auto* root = registry.try_get<CRootTransform>(actor)) {
            return root;
        }
    }
    return nullptr;
}

} // namespace

IslandFrame::IslandFrame(Registry& registry, entt::entity island, Matrix<float, -1, 1>& solution)
    : _registry(registry) {
    const auto& descendants = registry.get<CIslandDescendants>(island);
    const CRootTransform* origin = OriginOf(registry, descendants);
    if (origin == nullptr) {
        return;
    }
    std::memcpy(_origin, origin->worldFromLocalStageStart.translation.data(), sizeof(_origin));
    // An island whose point is the origin stands in its own frame already.
    if (_origin[0] == 0.0f && _origin[1] == 0.0f && _origin[2] == 0.0f) {
        return;
    }
    // A body holds some eight poses (three and their root frames, its history): one allocation
    // for the common island.
    const auto statics = registry.view<TagStaticActor>();
    _poses.reserve(8 * (descendants.actors.size() + size_t(statics.size_hint())));
    for (const entt::entity actor : descendants.actors) {
        ShiftEntity(actor);
        ShiftConstraintTargets(actor);
    }
    for (const entt::entity robot : descendants.compoundActors) {
        ShiftRobot(robot);
    }
    // A robot's welded links are static actors and members of their robot's island too: one
    // shift, as its robot's other links get. (Only links are members of an island as statics.)
    const auto member = [&descendants](entt::entity e) {
        return std::find(descendants.actors.begin(), descendants.actors.end(), e) != descendants.actors.end();
    };
    for (const entt::entity collider : statics) {
        if (!registry.all_of<TagArticulatedLinkActor>(collider) || !member(collider)) {
            ShiftEntity(collider);
        }
    }
    // Of the solution only the bodies' translations are positions in the world: a robot's slice
    // is its joint coordinates (a free root's relative to the robot's root frame).
    for (const entt::entity body : descendants.rigidActors) {
        const auto* offset = registry.try_get<CDofOffset>(body);
        if (offset == nullptr || registry.all_of<TagArticulatedLinkActor>(body) || offset->poseOffset < 0 ||
            offset->poseOffset + 3 > solution.Rows()) {
            continue;
        }
        Shift(solution.Data() + offset->poseOffset);
    }
}

IslandFrame::~IslandFrame() {
    // Last held first: a value held twice gets its first (unshifted) value back.
    for (auto held = _poses.rbegin(); held != _poses.rend(); ++held) {
        *held->at = held->value;
    }
    for (auto held = _values.rbegin(); held != _values.rend(); ++held) {
        *held->at = held->value;
    }
}

void IslandFrame::Shift(float* translation) {
    for (int32_t i = 0; i < 3; ++i) {
        _values.push_back({translation + i, translation[i]});
        translation[i] -= _origin[i];
    }
}

void IslandFrame::Hold(float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        _values.push_back({values + i, values[i]});
    }
}

void IslandFrame::Shift(TransformRT& pose) {
    _poses.push_back({&pose, pose});
    for (size_t i = 0; i < 3; ++i) {
        pose.translation[i] -= _origin[i];
    }
}

void IslandFrame::ShiftEntity(entt::entity e) {
    if (auto* root = _registry.try_get<CRootTransform>(e)) {
        Shift(root->worldFromLocal);
        Shift(root->worldFromLocalPrev);
        Shift(root->worldFromLocalStageStart);
    }
    if (auto* state = _registry.try_get<CRigidState<TimeStep::Current>>(e)) {
        Shift(state->value);
    }
    if (auto* state = _registry.try_get<CRigidState<TimeStep::StageStart>>(e)) {
        Shift(state->value);
    }
    if (auto* state = _registry.try_get<CRigidState<TimeStep::Previous>>(e)) {
        Shift(state->value);
    }
    if (auto* rotation = _registry.try_get<CRigidStageRotation>(e)) {
        Hold(&rotation->relative.x, 4);
        Hold(&rotation->current.x, 4);
        Hold(&rotation->stageStart.x, 4);
    }
    if (auto* history = _registry.try_get<CIntegrationRigidStates>(e)) {
        Shift(history->stepStart.value);
        for (TransformRTContainer& pose : history->prevSteps) {
            Shift(pose.value);
        }
        for (TransformRTContainer& pose : history->stages) {
            Shift(pose.value);
        }
    }
}

void IslandFrame::ShiftRobot(entt::entity robot) {
    const auto shiftFrames = [this](std::vector<TransformRT>* frames) {
        if (frames != nullptr) {
            for (TransformRT& frame : *frames) {
                Shift(frame);
            }
        }
    };
    const auto frames = [](auto* component) {
        return component != nullptr ? &component->value : nullptr;
    };
    shiftFrames(frames(_registry.try_get<CArticulatedLinkTransforms<TimeStep::Current>>(robot)));
    shiftFrames(frames(_registry.try_get<CArticulatedLinkTransforms<TimeStep::StageStart>>(robot)));
    shiftFrames(frames(_registry.try_get<CArticulatedLinkTransforms<TimeStep::Previous>>(robot)));
    // The pose the products leave behind is given back with the frames it places.
    if (auto* pose = _registry.try_get<CArticulatedReducedPose<TimeStep::Current>>(robot)) {
        Hold(pose->value.Data(), size_t(pose->value.Rows()));
    }
    if (auto* joints = _registry.try_get<CArticulatedJointTransforms<TimeStep::Current>>(robot)) {
        for (TransformRT& joint : joints->value) {
            Hold(&joint.rotation.x, 4);
            Hold(joint.translation.data(), 3);
        }
    }
    if (auto* full = _registry.try_get<CArticulatedFullPose>(robot)) {
        for (int32_t at = 0; at + kLinkPoseSize <= full->value.Rows(); at += kLinkPoseSize) {
            Shift(full->value.Data() + at);
            Hold(full->value.Data() + at + 3, 4);
        }
    }
}

// The targets that hold a body to a point or a pose of the world.
void IslandFrame::ShiftConstraintTargets(entt::entity actor) {
    const auto* members = _registry.try_get<CConstraintMemberInfo>(actor);
    if (members == nullptr) {
        return;
    }
    for (const entt::entity constraint : members->constraints) {
        const auto* info = _registry.try_get<CConstraintInfo>(constraint);
        if (info == nullptr) {
            continue;
        }
        if (info->type == ConstraintType::RigidPivotPosition) {
            using Point = NdArray<float, 3>;
            if (auto* target = _registry.try_get<CConstraintTarget<Point, TimeStep::Current>>(constraint)) {
                Shift(target->value.data());
            }
            if (auto* target = _registry.try_get<CConstraintTarget<Point, TimeStep::StageStart>>(constraint)) {
                Shift(target->value.data());
            }
        } else if (info->type == ConstraintType::RigidPivotToRigidTarget) {
            if (auto* target = _registry.try_get<CConstraintTarget<TransformRT, TimeStep::Current>>(constraint)) {
                Shift(target->value);
            }
            if (auto* target = _registry.try_get<CConstraintTarget<TransformRT, TimeStep::StageStart>>(constraint)) {
                Shift(target->value);
            }
        }
    }
}

} // namespace tarvo::differentiable
