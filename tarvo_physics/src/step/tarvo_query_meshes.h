#pragma once

#include "tarvo_core/ecs/registry.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "actor/tarvo_query.h"
#include "step/tarvo_query_inputs.h"

// The mesh results of the output queries: simulation node positions, surface node positions and
// normals, and visual node positions and normals, from the actor's rest meshes and its current
// displacements. Rigid and static actors, whose meshes never deform, get their surface and visual
// results once (clearing an output makes the next update fill it again).
namespace tarvo {

// reference + displacement, per float, in parallel chunks of at least 8192.
void UpdateQueryNodePositions(const CSimplicialMesh& mesh, const CFinalDisplacementRef<TimeStep::Current>& displacement,
                              CQueryNodePositions& output);
// Per surface node (the surface mesh's nodes in its own numbering) its simulation node's position.
// A deformable needs the displacement.
void UpdateQuerySurfaceNodePositions(const CSurfaceMesh& surface,
                                     const CFinalDisplacementRef<TimeStep::Current>* displacement,
                                     ecs::OptionalTag<TagRigidActor> isRigid, ecs::OptionalTag<TagStaticActor> isStatic,
                                     CQuerySurfaceNodePositions& output);
// The area-weighted mean of the adjacent faces' normals, normalised (zero where they cancel).
void UpdateQuerySurfaceNodeNormals(const CQuerySurfaceNodePositions& positions, const CSurfaceMesh& surface,
                                   ecs::OptionalTag<TagRigidActor> isRigid, ecs::OptionalTag<TagStaticActor> isStatic,
                                   CQuerySurfaceNodeNormals& output);
// Visual positions through the embedding of the node positions for a deformable (an assertion
// when it has no embedding or no node positions), the rest positions once for rigid and static
// actors; then the normals when the actor has their output.
void UpdateQueryVisualNodePositionsAndNormals(entt::exclude_t<CRodVisualMeshEmbedding>,
                                              ecs::OptionalTag<TagRigidActor> isRigid,
                                              ecs::OptionalTag<TagStaticActor> isStatic, const CVisualMesh& visual,
                                              const CQueryNodePositions* positionQuery,
                                              CQueryVisualNodePositions& output, CQueryVisualNodeNormals* normals);
// The sum of the adjacent triangles' (x1 - x0) x (x2 - x0) per node, normalised; left alone when
// keepIfComputed and already filled.
void UpdateQueryVisualNodeNormals(bool keepIfComputed, const CVisualMesh& visual,
                                  const CQueryVisualNodePositions& positions, CQueryVisualNodeNormals& output);

// Puts the fills above into the registry's immediate fills.
void SetQueryMeshFills(QueryFillRoutines& routines);

} // namespace tarvo
