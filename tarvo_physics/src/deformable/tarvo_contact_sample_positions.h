#pragma once

// The contact samples of deformable actors moved to a displacement: one sample at every
// quadrature point of every element of the actor's boundary faces, surface triangles or rod
// segments, sample Q e + q being point q of element e.

#include "tarvo_core/utils/span.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "system/tarvo_island_members.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

// Writes, for every element (or, with kUpdateOnlyActiveFaces, every listed active face), each
// sample's position X_q + sum_a N_a(q) u(node_a) and weight (times the face's weight for active
// faces, whose samples also fill the compact active lists in list order), then refits the sample
// hierarchy when there is one. The displacement holds N floats a node (a rod's fourth, its twist,
// is never read). Samples of inactive faces keep their values; the all-faces update empties the
// active lists. Samples that are not one a quadrature point of the discretization (Q E of them)
// are left as they are.
template <bool kUpdateOnlyActiveFaces, typename Discretization, int N, TimeStep S>
void UpdateCollisionSamplePositionsImpl(Span<const float> displacement, const Discretization& discretization,
                                        const CActiveBoundaryFaces* activeBoundaryFaces, CContactSamples<S>& samples);

// The system of one contact actor: its final displacement of time step S, the active faces when
// it has them.
template <typename Discretization, TimeStep S, int N>
void UpdateCollisionSamplePositions(entt::get_t<TagUseContact>, const CFinalDisplacementRef<S>& displacement,
                                    const Discretization& discretization,
                                    const CActiveBoundaryFaces* activeBoundaryFaces, CContactSamples<S>& samples);

// The sample updates of the island's soft (boundary), shell (surface) and rod (segment) actors at
// time step S, one task an actor; returns when all have finished.
template <TimeStep S> void UpdateDeformableContactSamples(entt::basic_registry<entt::entity>& registry,
                                                          const CIslandDescendants& descendants);

} // namespace tarvo
