/*
 * Builds an articulated actor straight in an entt registry from its parameters, without a scene.
 * The shape made from the corrected parameters supplies joint types, parents and rest transforms,
 * while masses and centres of mass come from the parameters themselves. One entity is created for
 * the actor and one for each link, the storage is sized, and the derived state is computed last.
 * The returned struct gives tests the entities and sizes they need to index the components.
 */
#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_articulated_params.h"

#include "testing/articulated_arm_params.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_body.h"
#include "shape/tarvo_shape.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo::testing {

// An articulated actor laid out by hand in a registry, with the components the actor keeps: its
// links are entities with a mass and a centre of mass, its reduced pose starts at zero and its
// derived state is computed from it.
struct HandBuiltArticulatedActor {
    // Stays null when no shape could be made, which tells a failed build from a finished one.
    entt::entity actor = entt::null;
    std::vector<entt::entity> links;
    int32_t numDofs = 0;
    int32_t poseSize = 0;
};

inline HandBuiltArticulatedActor BuildArticulatedActor(entt::basic_registry<entt::entity>& registry,
                                                       ArticulatedActorParams params, Error& error) {
    HandBuiltArticulatedActor built;
    // This changes the by-value copy, so the caller's record stays as it was. It runs first
    // because the check and the shape lookup both work on the corrected record.
    AutoCorrect(params, error);
    Validate(params, error);
    const std::shared_ptr<const ArticulatedBodyShape> shape = GetArticulatedShape(params, error);
    // Leaves before the registry is touched: a failed build creates no entities and returns no
    // links and zero sizes.
    if (shape == nullptr) {
        return built;
    }
    const ArticulatedBodyShape::Tables& tables = shape->GetTables();
    const auto numLinks = static_cast<int32_t>(params.links.size());
    // Joint i leads to link i, so the link count is also the length of the joint tables. The span
    // views memory owned by the shape, which the local pointer and the actor's component keep
    // alive.
    const Span<const ArticulatedJointType> types(tables.jointTypes.data(), size_t(numLinks));

    built.actor = registry.create();
    const entt::entity actor = built.actor;
    registry.emplace<TagArticulatedActor>(actor);
    registry.emplace<TagCompoundActor>(actor);
    registry.emplace<CRootTransform>(actor).worldFromLocal = params.worldFromRoot;
    registry.emplace<CArticulatedBodyShape>(actor).shape = shape;

    auto& poseInfos = registry.emplace<CArticulatedJointPoseInfo>(actor).value;
    poseInfos.Resize(size_t(numLinks));
    built.poseSize =
        articulated::ComputePoseInfos(types, Span<ArticulatedPoseInfo>(poseInfos.data(), poseInfos.size()));
    built.numDofs =
        articulated::GetReducedDofsSize(Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), size_t(numLinks)));
    // Six velocity and seven pose values per link, whatever its joint: three links give 18 and 21.
    // The last two sizes count only what the joints leave free.
    registry.emplace<CArticulatedProps>(
        actor, CArticulatedProps{numLinks, 6 * numLinks, 7 * numLinks, built.numDofs, built.poseSize});
    // This reference stays valid through the loop, because the loop emplaces other component
    // types, which live in other storages.
    auto& parents = registry.emplace<CArticulatedParents>(actor).value;
    std::vector<NdArray<float, 3>> centersOfMass;
    std::vector<int> children;
    auto& members = registry.emplace<CGroupMembers>(actor);
    for (int32_t i = 0; i < numLinks; ++i) {
        const entt::entity link = registry.create();
        built.links.push_back(link);
        members.actors.push_back(link);
        registry.emplace<TagArticulatedLinkActor>(link);
        registry.emplace<CArticulatedEntity>(link).entity = actor;
        auto& inertia = registry.emplace<CRigidBodyInertia>(link);
        // A link without a given mass gets zero, and one without a centre of mass gets its origin.
        inertia.mass = params.links[size_t(i)].mass.value_or(0.0f);
        const NdArray<float, 3> c = params.links[size_t(i)].centerOfMass.value_or(NdArray<float, 3>{});
        inertia.centerOfMass = Simd<float, 4>{c[0], c[1], c[2], 0.0f};
        centersOfMass.push_back(c);
        children.push_back(i);
        parents.emplace_back(tables.linkParents[size_t(i)]);
    }
    registry.emplace<CArticulatedRestTransforms>(actor).value = articulated::CreateRestTransforms(
        centersOfMass, children, Span<const int>(parents.data(), parents.size()),
        Span<const TransformRT>(tables.jointFromChildLinkTransforms.data(), size_t(numLinks)),
        Span<const TransformRT>(tables.parentLinkFromJointTransforms.data(), size_t(numLinks)));

    auto& fullPose = registry.emplace<CArticulatedFullPose>(actor).value;
    fullPose.Resize(7 * numLinks);
    fullPose.SetZero();
    for (const entt::entity link : built.links) {
        // Each link views the pose of the whole actor and not just its own seven values. The
        // buffer therefore has to reach its final size first; a later resize could leave these
        // spans dangling.
        registry.emplace<CArticulatedFullPoseRef>(link).values = Span<float>(fullPose.Data(), size_t(7 * numLinks));
    }
    const auto emplacePose = [&](auto& pose) {
        pose.value.Resize(built.poseSize);
        pose.value.SetZero();
    };
    emplacePose(registry.emplace<CArticulatedReducedPose<TimeStep::Current>>(actor));
    emplacePose(registry.emplace<CArticulatedReducedPose<TimeStep::Previous>>(actor));
    emplacePose(registry.emplace<CArticulatedReducedPose<TimeStep::StageStart>>(actor));
    registry.emplace<CIntegrationArticulatedReducedPose>(actor, built.poseSize);
    registry.emplace<CArticulatedJacobian>(actor).value =
        articulated::CreateJacobianStorage(6 * numLinks, built.numDofs);
    registry.emplace<CArticulatedJointTransforms<TimeStep::Current>>(actor).value.resize(size_t(numLinks));
    registry.emplace<CArticulatedJointTransforms<TimeStep::StageStart>>(actor).value.resize(size_t(numLinks));
    registry.emplace<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value.resize(size_t(numLinks));
    registry.emplace<CArticulatedLinkTransforms<TimeStep::StageStart>>(actor).value.resize(size_t(numLinks));
    registry.emplace<CArticulatedJointVels<TimeStep::Current>>(actor).value.resize(size_t(numLinks));
    registry.emplace<CArticulatedJointVels<TimeStep::Previous>>(actor).value.resize(size_t(numLinks));
    registry.emplace<CArticulatedJointVels<TimeStep::StageStart>>(actor).value.resize(size_t(numLinks));
    registry.emplace<CIntegrationArticulatedJointVels>(actor).value.Resize(size_t(numLinks));
    registry.emplace<CTransmissions>(actor);

    // Comes last, when the poses are set and the storage above has its final size.
    articulated::RestoreArticulatedDerivedState(registry, actor, TagArticulatedActor{}, members);
    return built;
}

} // namespace tarvo::testing
