/*
 * Registers the components of articulated actors and rebuilds what depends on their joint pose
 * once a captured state has been restored. Registration installs a callback that, for each
 * matching actor, first turns the reduced pose into joint and link transforms and a full pose,
 * then builds the Jacobian from those transforms. The link count comes from the parent array
 * throughout, and the shape's longer joint tables are cut to that length. Two further helpers sum
 * the links' masses and drop an actor's references to a constraint. The reflection entries at the
 * end decide which time step's joint data is captured.
 */
#include "tarvo_articulated_body.h"

#include <algorithm>

#include "tarvo_core/utils/debug_inl.h"

#include "tarvo_capture.h"
#include "tarvo_common_components.h"
#include "tarvo_ecs_invoke.h"
#include "tarvo_ecs_registry.h"
#include "tarvo_integration_bundle_reflection.h"
#include "tarvo_shape.h"

namespace tarvo::articulated {

namespace {

// The tree joints' entries of the shape's joint tables, which go on with the cycle joints.
template <typename T> Span<const T> TreeJoints(const std::vector<T>& table, size_t numLinks) {
    // With 5 links and a table of 7 entries, the last two belonging to cycle joints, the span
    // covers the first 5. A table of 3 entries gives a span of 3, so the view never runs past the
    // table. It points into the table's storage and must not outlive it or a reallocation.
    return Span<const T>(table.data(), std::min(numLinks, table.size()));
}

} // namespace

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
    // Each time step is a distinct component type, so registering one instantiation does not cover
    // the others.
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

    // Only the joint state is captured; the rest follows from it.
    capture::details::RegisterPostRestoreCallback(registry, [](Registry& r) {
        // Full registry access is needed because the function takes the registry itself and
        // fetches components that are not among its parameters.
        ecs::InvokeForEach<ecs::policy::AllowFullRegistryAccess>(r, &RestoreArticulatedDerivedState);
    });
}

// Reads the Current reduced pose, the rest transforms and the root transform, so these must be in
// place beforehand. Only Current data is rebuilt; the Previous and StageStart transforms are left
// as they are. The tag and the group members are not read in the body.
void RestoreArticulatedDerivedState(Registry& registry, entt::entity actor, const TagArticulatedActor& /*tag*/,
                                    const CGroupMembers& /*members*/) {
    const ArticulatedBodyShape::Tables& tables = registry.get<CArticulatedBodyShape>(actor).shape->GetTables();
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
    const size_t numLinks = parents.size();
    auto& fullPose = registry.get<CArticulatedFullPose>(actor).value;
    ComputeFullPose(TreeJoints(tables.jointTypes, numLinks), TreeJoints(tables.jointAxes, numLinks),
                    registry.get<CArticulatedJointPoseInfo>(actor).value, parents,
                    registry.get<CArticulatedRestTransforms>(actor).value,
                    registry.get<CRootTransform>(actor).worldFromLocal,
                    registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value.ConstView(),
                    registry.get<CArticulatedJointTransforms<TimeStep::Current>>(actor).value,
                    registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value, fullPose.View());
    // Must come after ComputeFullPose: the Jacobian is built from the Current joint and link
    // transforms, which would otherwise still belong to the pose before the restore.
    compound::UpdateJacobianState<TimeStep::Current>(registry, actor);
}

// Adds up the members' masses on every call, with nothing cached: links of 2, 3 and 0.5 give 5.5.
// An empty group gives 0, as does an actor without the tag or without a group if execution gets
// past the assert.
float GetActorMass(const Registry& reg, entt::entity actor) {
    TARVO_ASSERT_MSG(reg.all_of<TagArticulatedActor>(actor), "Expected articulated actor.");
    const auto* members = reg.try_get<CGroupMembers>(actor);
    if (!reg.all_of<TagArticulatedActor>(actor) || members == nullptr) {
        return 0.0f;
    }
    float mass = 0.0f;
    for (const entt::entity link : members->actors) {
        // Fetched with get, not try_get, so every member of the group must carry
        // CRigidBodyInertia.
        mass += reg.get<CRigidBodyInertia>(link).mass;
    }
    return mass;
}

// The same constraint is known in two forms, by pointer among the joint limits and by handle among
// the cycle joints, so the caller passes both. The pointer is only compared, never dereferenced.
// Every matching entry goes, the others keep their order, and a constraint that is not listed
// changes nothing. The constraint itself is not destroyed here.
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

// Returns a reference into the component, so it is valid only while that component stays where it
// is. Previous leaves the switch and shares the final return, which gives every path a value.
const TransformRT& RootTransformAt(const CRootTransform& root, TimeStep step) {
    switch (step) {
    case TimeStep::Current:
        return root.worldFromLocal;
    case TimeStep::StageStart:
        return root.worldFromLocalStageStart;
    case TimeStep::Previous:
        break;
    }
    return root.worldFromLocalPrev;
}

} // namespace

// S selects the root, joint and link transforms, which must already be up to date for that step.
// The result goes to CArticulatedJacobian, which has no time step of its own: an update for
// another step would overwrite the same matrix.
template <TimeStep S> void UpdateJacobianState(Registry& registry, entt::entity actor) {
    const ArticulatedBodyShape::Tables& tables = registry.get<CArticulatedBodyShape>(actor).shape->GetTables();
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
    const size_t numLinks = parents.size();
    Jacobian(TreeJoints(tables.jointTypes, numLinks), parents, TreeJoints(tables.jointAxes, numLinks),
             TreeJoints(tables.jointDofInfos, numLinks), registry.get<CArticulatedRestTransforms>(actor).value,
             RootTransformAt(registry.get<CRootTransform>(actor), S),
             registry.get<CArticulatedJointTransforms<S>>(actor).value,
             registry.get<CArticulatedLinkTransforms<S>>(actor).value,
             registry.get<CArticulatedJacobian>(actor).value.View());
}

// The template's body is in a source file, so other translation units can link only to the steps
// instantiated here. Using another step elsewhere needs its own line.
template void UpdateJacobianState<TimeStep::Current>(Registry& registry, entt::entity actor);

} // namespace compound
} // namespace tarvo::articulated

// ---- reflection: only the Current joint state is captured, so only it carries the attribute

// clang-format off
#define TARVO_ARTICULATED_JOINT_VELS(S, ...)                                                                           \
    SR_BeginStructNamed(::tarvo::detail::TemplateName("tarvo::CArticulatedJointVels", {SR_EnumArg(S)}),                \
                        tarvo::CArticulatedJointVels<S>)                                                               \
        __VA_ARGS__                                                                                                    \
        SR_Field(value)                                                                                                \
    SR_EndStruct()

// The data is reflected through the base class ArticulatedPose, not through a field of its own as
// with the joint velocities. The variadic part carries the capture attribute and expands to
// nothing for Previous and StageStart.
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
