/*
 * Sets up the contact data of a registry and holds the small out-of-line functions of the contact
 * types. InitializeOnce registers the contact components and places one BroadPhaseScratch in the
 * registry context, whose constructor reserves the arrays. The first lines mark CPrevRigidVelocity
 * for state capture without a required component.
 */
#include "tarvo_contact.h"

#include "tarvo_core/reflection/attributes.h"

#include "tarvo_capture_attributes.h"
#include "tarvo_ecs_registry.h"

// Captured as bytes: the three vectors are not reflected fields.
SR_BeginStructNamed("tarvo::CPrevRigidVelocity", tarvo::CPrevRigidVelocity)
    SR_Attribute(tarvo::attribute::CaptureState(0))
SR_EndStruct()

namespace tarvo {

// Decided by exclusion: a collider type added to the enum counts as a collider unless it is
// excluded here too.
bool IsCollider(ColliderType type) {
    return type != ColliderType::None && type != ColliderType::PointCloud;
}

// Gives every sample a stamp of 0 and reserves room for the case that all samples are missing.
// With a count of zero or less both arrays stay empty, while _numSamples still keeps the number
// passed in.
ContactCorrespondence::ContactCorrespondence(int32_t numSamples) : _numSamples(numSamples) {
    if (numSamples > 0) {
        _stamps.Resize(static_cast<size_t>(numSamples), 0);
        _missing.Reserve(static_cast<size_t>(numSamples));
    }
}

// Reserves memory without adding entries, so all five arrays start empty.
BroadPhaseScratch::BroadPhaseScratch() {
    staticEntities.Reserve(kInitialCapacity);
    staticBounds.Reserve(kInitialCapacity);
    dynamicEntities.Reserve(kInitialCapacity);
    dynamicBounds.Reserve(kInitialCapacity);
    dynamicIsCollider.Reserve(kInitialCapacity);
}

namespace contact {

// Each combination of template arguments is a component type of its own and needs its own line,
// such as Async and Sync, or Current and StageStart. The scratch at the end is stored with
// insert_or_assign, so a further call replaces an existing one with an empty one.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    using enum ContactType;
    ecs::RegisterComponent<CActiveCollisions<Async, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CActiveCollisions<Async, TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CActiveCollisions<Sync, TimeStep::Current>>(registry);
    ecs::RegisterComponent<CActiveCollisions<Sync, TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CBoxCollider>(registry);
    ecs::RegisterComponent<CColliderInfo>(registry);
    ecs::RegisterComponent<CCollJacs<CollRole::Collider>>(registry);
    ecs::RegisterComponent<CCollJacs<CollRole::Colliding>>(registry);
    ecs::RegisterComponent<CContactPartitions>(registry);
    ecs::RegisterComponent<CContactSamples<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CContactSamples<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CContactCorrespondence<Async>>(registry);
    ecs::RegisterComponent<CContactCorrespondence<Sync>>(registry);
    ecs::RegisterComponent<CMeshCollider>(registry);
    ecs::RegisterComponent<CPlaneCollider>(registry);
    ecs::RegisterComponent<CDeformablePointAsyncCollisionsResponse>(registry);
    ecs::RegisterComponent<CConservativePotentialColliders<Async>>(registry);
    ecs::RegisterComponent<CConservativePotentialColliders<Sync>>(registry);
    ecs::RegisterComponent<CPotentialColliders<Async>>(registry);
    ecs::RegisterComponent<CPotentialColliders<Sync>>(registry);
    ecs::RegisterComponent<CPrevRigidVelocity>(registry);
    ecs::RegisterComponent<CRequiresFarSdfEvaluation>(registry);
    ecs::RegisterComponent<CSdfCollider>(registry);
    ecs::RegisterComponent<CSdfColliderPending>(registry);
    ecs::RegisterComponent<CSdfMapping<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CSdfMapping<TimeStep::StageStart>>(registry);
    ecs::RegisterComponent<CSphereCollider>(registry);
    ecs::RegisterComponent<CContactLayer>(registry);
    // The contact filter table joins the context with the contact layers.
    registry.ctx().insert_or_assign(BroadPhaseScratch{});
}

} // namespace contact
} // namespace tarvo
