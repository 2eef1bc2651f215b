#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/ecs/component_enums.h"
#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/time_step.h"

// The per-actor data that collision detection works on. The broad phase refills the potential
// colliders once per step; the islands read the Sync lists to keep actors that may touch in one
// island.
namespace tarvo {

// Actors that may touch this one within the step's conservative bounds, in the order the broad
// phase appended them (no duplicates). Emptied, capacity kept, at the start of every refill.
template <ContactType T> struct CConservativePotentialColliders {
    std::vector<entt::entity> value;
};

// The colliders of the current detection pass, same rules.
template <ContactType T> struct CPotentialColliders {
    std::vector<entt::entity> value;
};

// The actor's contact samples at time step S. The sample updates of the contact pipelines add
// their own members; the fields below are the ones every reader shares.
template <TimeStep S> struct CContactSamples {
    // Per sample: the quadrature weight of its boundary element (times the face's sampling scale
    // when only active faces are sampled).
    std::vector<float> weights;
    // World positions of all samples, by sample index.
    std::vector<NdArray<float, 3>> positions;
    // World positions of the samples on the actor's active boundary faces only, and the sample
    // index of each.
    std::vector<NdArray<float, 3>> activePositions;
    std::vector<int32_t> activeIndices;
};

} // namespace tarvo
