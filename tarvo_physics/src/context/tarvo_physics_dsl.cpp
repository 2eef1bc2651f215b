/*
 * Builds and at once destroys a default instance of each prefab and parameter type listed in the
 * function, so that their default member initialisers run; the instances are unread const locals,
 * and nothing is returned or kept.
 */
#include "tarvo_physics/tarvo_physics_dsl.h"

#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_prefab_types.h"

namespace tarvo {
namespace {

// Value-initialised (storage zeroed, then the default member initialisers), then destroyed.
template <typename T> void BuildDefaultInstance() {
    [[maybe_unused]] const T instance{};
}

} // namespace

void CheckPhysicsDslDefaultValues() {
    BuildDefaultInstance<prefab::RigidActorPrefab>();
    BuildDefaultInstance<prefab::SoftActorPrefab>();
    BuildDefaultInstance<prefab::ArticulatedLinkPrefab>();
    BuildDefaultInstance<prefab::ArticulatedActorPrefab>();
    BuildDefaultInstance<prefab::SoftSkinnedActorPrefab>();
    BuildDefaultInstance<SoftSkinnedActorParams>();
}

} // namespace tarvo
