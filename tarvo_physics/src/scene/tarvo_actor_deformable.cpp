/*
 * Gives access to an actor's deformable state: displacements, soft material, meshes, per-node
 * query results, region searches and boundary conditions. Each call looks up the components it
 * needs through the registry and entity. The query getters compute nothing: they hand out arrays
 * that a simulation step fills, and refuse while the query is unregistered or still empty. The
 * displacement and soft material setters check their input first, then write the component, then
 * invalidate what was derived from the old values. Most spans and mesh views refer to storage
 * owned by components, shapes or meshes, so callers must not keep them across changes to that
 * storage.
 */
#include "scene/tarvo_actor_impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log_once.h"
#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_actor_convergence.h"
#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "shape/tarvo_shape_views.h"
#include "shape/tarvo_shape.h"
#include "actor/tarvo_discretization.h"
#include "rigid/tarvo_rigid_creation.h"
#include "rod/tarvo_rod.h"
#include "contact/tarvo_restored_bounds.h"
#include "actor/tarvo_query.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

// Measured from the energy at rest, which the query's first refresh computes.
float ActorInterfaceImpl::GetElasticEnergy(Error& error) {
    // The lookup comes before the error check so that a missing query gets reported. The return
    // that follows covers both a missing query and an error that had already failed on entry, and
    // it keeps the null pointer from being read further down.
    const auto* query = _registry->try_get<CQueryElasticEnergy>(_entity);
    if (query == nullptr) {
        TARVO_SET_ERROR(error, "Elastic energy query not registered.");
    }
    if (!error.IsOK()) {
        return 0.0f;
    }
    // SetSoftMaterialParams clears this flag, since an energy computed with the old parameters no
    // longer describes the actor. Until it is set again the call refuses instead of returning a
    // stale number.
    if (!query->isValid) {
        return Refuse<float>(error, "Wait one step before querying the energy.");
    }
    return query->energy - query->restEnergy;
}

// An actor without the component gets default parameters with recentering switched off. There is
// no error to tell this apart from a stored setting that is off.
RecenteringParams ActorInterfaceImpl::GetRecenteringParams() {
    if (const auto* params = _registry->try_get<RecenteringParams>(_entity)) {
        return *params;
    }
    RecenteringParams none;
    none.useRecentering = false;
    return none;
}

void ActorInterfaceImpl::SetRecenteringParams(const RecenteringParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // Overwrites an existing component and does not add one, so an actor created without
    // recentering parameters cannot gain them here.
    auto* stored = _registry->try_get<RecenteringParams>(_entity);
    if (stored == nullptr) {
        TARVO_SET_ERROR(error, "CRecenteringParams component not found");
        return;
    }
    *stored = params;
}

Span<const float> ActorInterfaceImpl::GetDisplacements(Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const auto* displacement = _registry->try_get<CFinalDisplacementRef<TimeStep::Current>>(_entity);
    if (displacement == nullptr) {
        return Refuse<Span<const float>>(error, "CurrentDisplacement component not found");
    }
    // The view points at the component's data without a copy. The count is clamped because a
    // negative one would wrap in the cast to size_t: -1 would become the largest possible size.
    return Span<const float>(displacement->data, size_t(std::max(displacement->count, 0)));
}

void ActorInterfaceImpl::SetDisplacements(Span<const float> values, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    auto* slice = _registry->try_get<soft::SoftDisplacement>(_entity);
    if (slice == nullptr) {
        TARVO_SET_ERROR(error, "CurrentDisplacement component not found");
        return;
    }
    // Both input checks run before the common return, so a refused call leaves the old
    // displacements untouched. The size must match exactly, because the copy below writes as many
    // floats as the caller passed.
    if (isize(values) != slice->Size()) {
        TARVO_SET_ERROR(error, "Incorrect displacements size.");
    }
    if (!AllFinite(values)) {
        TARVO_SET_ERROR(error, "Displacements must be finite.");
    }
    if (!error.IsOK()) {
        return;
    }
    std::copy(values.begin(), values.end(), slice->Data());
    // The stored values must be in place before these two calls: the step history belongs to the
    // motion that was just overwritten, and the bounding volume has to cover the nodes where they
    // are now.
    InvalidateActorStepHistory(*_registry, _entity);
    contact::GrowBoundingVolumeToItsNodes(*_registry, _entity);
}

SoftMaterialParams ActorInterfaceImpl::GetSoftMaterialParams(Error& error) {
    if (!_registry->all_of<TagSoftActor>(_entity)) {
        TARVO_SET_ERROR(error, "GetSoftMaterialParams is only supported for soft actors.");
    }
    SoftMaterialParams params;
    if (!error.IsOK()) {
        return params;
    }
    // registry.get needs the component to exist, unlike try_get, which returns null. The return
    // above is what guarantees that this line is reached with a soft actor.
    soft::GetMaterialParams(_registry->get<CSoftMaterialParams>(_entity), params);
    return params;
}

void ActorInterfaceImpl::SetSoftMaterialParams(const SoftMaterialParams& params, Error& error) {
    if (!_registry->all_of<TagSoftActor>(_entity)) {
        TARVO_SET_ERROR(error, "SetSoftMaterialParams is only supported for soft actors.");
        return;
    }
    // Validation has to come before the write, as the parameters go straight into the live
    // component below and nothing restores them.
    ValidateSoftMaterialParams(params, error);
    if (!error.IsOK()) {
        return;
    }
    auto& material = _registry->get<CSoftMaterialParams>(_entity);
    // Taken by value, because SetMaterialParams overwrites the component that the reference points
    // to. The mass update runs only if the density really differs: going from 1000 to 1000 with a
    // new stiffness skips it, going from 1000 to 1100 does not.
    const float density = material.density;
    soft::SetMaterialParams(params, material);
    if (material.density != density) {
        soft::UpdateSoftMass(*_registry, _entity);
    }
    // The query is optional, hence try_get. Clearing the flag makes GetElasticEnergy refuse until
    // the energy has been computed again.
    if (auto* energy = _registry->try_get<CQueryElasticEnergy>(_entity)) {
        energy->isValid = false;
    }
    InvalidateActorConvergenceWeights(*_registry, _entity);
}

// Picks the mesh whose numbering the actor's node and element indices refer to. A simplicial mesh
// wins; without one, rigid and static actors fall back to their surface mesh, and anything else
// gets an empty view, which is not an error.
MeshDataView ActorInterfaceImpl::GetMesh() {
    auto& reg = *_registry;
    const auto* simplicial = reg.try_get<CSimplicialMesh>(_entity);
    if (simplicial != nullptr && simplicial->mesh != nullptr) {
        MeshDataView view = ViewOfMesh(*simplicial->mesh);
        const auto* shape = reg.try_get<CShape>(_entity);
        // Skinning is attached when the shape carries it. Its spans refer to the shape's own index
        // and weight arrays, so the view must not outlive the shape.
        if (shape != nullptr && shape->shape != nullptr && shape->shape->GetMeshSkinning() != nullptr) {
            const SkinningData& skinning = *shape->shape->GetMeshSkinning();
            view.skinning = SkinningDataView{skinning.weightsPerNode,
                                             Span<const int32_t>(skinning.indices.data(), skinning.indices.size()),
                                             Span<const float>(skinning.weights.data(), skinning.weights.size())};
        }
        return view;
    }
    // A rod's polyline comes with the rod actors.
    if (reg.any_of<TagRigidActor, TagStaticActor>(_entity)) {
        return GetSurfaceMesh();
    }
    return {};
}

MeshDataView ActorInterfaceImpl::GetSurfaceMesh() {
    const auto* surface = _registry->try_get<CSurfaceMesh>(_entity);
    return surface != nullptr && surface->mesh != nullptr ? ViewOfMesh(*surface->mesh) : MeshDataView{};
}

// The skinning of this view comes from the embedding stored with the visual mesh, not from the
// shape as in GetMesh.
MeshDataView ActorInterfaceImpl::GetVisualMesh() {
    const auto* visual = _registry->try_get<CVisualMesh>(_entity);
    if (visual == nullptr || visual->mesh == nullptr) {
        return {};
    }
    MeshDataView view = ViewOfMesh(*visual->mesh);
    view.skinning = ViewOfEmbedding(visual->embedding);
    return view;
}

// The member pointer selects both the component type to look up and the array to return, so each
// query getter differs in its pointer and its message alone.
Span<const float> ActorInterfaceImpl::GetSurfaceNodePositions(Error& error) {
    return QueryResult(&CQuerySurfaceNodePositions::positions, "CQuerySurfaceNodePositions component not found",
                       error);
}

Span<const float> ActorInterfaceImpl::GetSurfaceNodeNormals(Error& error) {
    return QueryResult(&CQuerySurfaceNodeNormals::normals, "CQuerySurfaceNodeNormals component not found", error);
}

void ActorInterfaceImpl::ForEachNodeInAabb(const Aabb& box, bool surfaceOnly, const ActorNodeCallback& callback,
                                           Error& error) {
    ForEachNodeIn(box, surfaceOnly, callback, error);
}

void ActorInterfaceImpl::ForEachNodeInObb(const Obb& box, bool surfaceOnly, const ActorNodeCallback& callback,
                                          Error& error) {
    ForEachNodeIn(box, surfaceOnly, callback, error);
}

void ActorInterfaceImpl::ForEachNodeInSphere(const Sphere& sphere, bool surfaceOnly, const ActorNodeCallback& callback,
                                             Error& error) {
    ForEachNodeIn(sphere, surfaceOnly, callback, error);
}

Span<const float> ActorInterfaceImpl::GetNodePositions(Error& error) {
    return QueryResult(&CQueryNodePositions::nodePositions, kComponentNotFound, error);
}

void ActorInterfaceImpl::SetZeroDisplacementsAndVelocities(Error& error) {
    SetZeroDisplacements(*_registry, _entity, error);
    SetZeroVelocities(*_registry, _entity, error);
}

Span<const float> ActorInterfaceImpl::GetElementsDeformationGradient(Error& error) {
    return QueryResult(&CQueryElementsDeformationGradient::deformationGradients, kComponentNotFound, error);
}

void ActorInterfaceImpl::SetNodePositionsLocal(Span<const float> positions, Error& error) {
    // The namespace qualifier is needed: inside the class the plain name finds this member
    // function first, and the free function with its registry and entity parameters would stay
    // hidden.
    tarvo::SetNodePositionsLocal(*_registry, _entity, positions, error);
}

void ActorInterfaceImpl::SetNodeVelocitiesLocal(Span<const float> velocities, Error& error) {
    tarvo::SetNodeVelocitiesLocal(*_registry, _entity, velocities, error);
}

Span<const float> ActorInterfaceImpl::GetVisualNodePositions(Error& error) {
    return QueryResult(&CQueryVisualNodePositions::positions, kComponentNotFound, error);
}

Span<const float> ActorInterfaceImpl::GetVisualNodeNormals(Error& error) {
    return QueryResult(&CQueryVisualNodeNormals::normals, kComponentNotFound, error);
}

// An actor without such conditions yields an empty span, so no error parameter is needed.
// ConstrainNodesByPosition reads this list to find the nodes that are already pinned.
Span<const int> ActorInterfaceImpl::GetBoundaryConditionDofs() {
    const auto* bc = _registry->try_get<CDofPositionsBC>(_entity);
    return bc != nullptr ? Span<const int>(bc->dofIndices.data(), bc->dofIndices.size()) : Span<const int>{};
}

Span<const float> ActorInterfaceImpl::GetBoundaryConditionValues() {
    const auto* bc = _registry->try_get<CDofPositionsBC>(_entity);
    return bc != nullptr ? Span<const float>(bc->dofValues.data(), bc->dofValues.size()) : Span<const float>{};
}

void ActorInterfaceImpl::AddBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values, Error& error) {
    // The bool is the sole difference from the persistent variant below; the node and shape
    // versions follow the same pattern.
    boundary_conditions::AddDofs(*_registry, _entity, dofs, values, false, error);
}

void ActorInterfaceImpl::AddPersistentBoundaryConditionDofsWorld(Span<const int> dofs, Span<const float> values,
                                                                 Error& error) {
    boundary_conditions::AddDofs(*_registry, _entity, dofs, values, true, error);
}

void ActorInterfaceImpl::AddBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions,
                                                        Error& error) {
    boundary_conditions::AddNodes(*_registry, _entity, nodes, positions, false, error);
}

void ActorInterfaceImpl::AddPersistentBoundaryConditionNodesWorld(Span<const int> nodes, Span<const float> positions,
                                                                  Error& error) {
    boundary_conditions::AddNodes(*_registry, _entity, nodes, positions, true, error);
}

void ActorInterfaceImpl::AddShapeBoundaryConditions(Error& error) {
    boundary_conditions::AddShapeNodes(*_registry, _entity, false, error);
}

void ActorInterfaceImpl::AddPersistentShapeBoundaryConditions(Error& error) {
    boundary_conditions::AddShapeNodes(*_registry, _entity, true, error);
}

// The three floats per node that a registered surface query holds once it was filled.
template <typename Output>
Span<const float> ActorInterfaceImpl::QueryResult(DynamicArray<float> Output::*field, const char* missing,
                                                  Error& error) const {
    if (!error.IsOK()) {
        return {};
    }
    // Output is deduced from the member pointer, so the component looked up is by construction the
    // one that holds the field.
    const auto* output = _registry->try_get<Output>(_entity);
    if (output == nullptr) {
        return Refuse<Span<const float>>(error, missing);
    }
    const DynamicArray<float>& values = output->*field;
    // An empty array is taken to mean registered but not filled yet, which gets a different
    // message from a query that was never registered.
    if (values.empty()) {
        return Refuse<Span<const float>>(error, "The data is not available. If you registered the query, then "
                                                "the results should be available after the next simulation step.");
    }
    return Span<const float>(values.data(), values.size());
}

// The nodes inside a region, in increasing node order, from the last query update: all
// simulation nodes, or the surface nodes under their GetMesh numbers.
template <typename Region>
void ActorInterfaceImpl::ForEachNodeIn(const Region& region, bool surfaceOnly, const ActorNodeCallback& callback,
                                       Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const auto& reg = *_registry;
    // Without the surface restriction the array index alone gives the node number, so no mesh is
    // needed. A query that is registered but still empty leads to no callbacks and no error,
    // unlike in QueryResult.
    if (!surfaceOnly) {
        const auto* nodes = reg.try_get<CQueryNodePositions>(_entity);
        if (nodes == nullptr) {
            TARVO_SET_ERROR(error, "CQueryNodePositions component not found");
            return;
        }
        const DynamicArray<float>& p = nodes->nodePositions;
        // Testing i + 2 against the size avoids the unsigned wrap that size() - 2 would have on an
        // empty array, and it ignores an incomplete last triple: 7 floats give nodes 0 and 1.
        for (size_t i = 0; i + 2 < p.size(); i += 3) {
            const NdArray<float, 3> point{p[i], p[i + 1], p[i + 2]};
            if (IsPointInShape(region, point)) {
                // The callback runs while the component's array is being walked by reference, so
                // it must not resize that array or remove the query.
                callback(int(i / 3), point);
            }
        }
        return;
    }
    const auto* surfacePositions = reg.try_get<CQuerySurfaceNodePositions>(_entity);
    if (surfacePositions == nullptr) {
        TARVO_SET_ERROR(error, "CQuerySurfaceNodePositions component not found");
        return;
    }
    const auto* surface = reg.try_get<CSurfaceMesh>(_entity);
    if (surface == nullptr || surface->mesh == nullptr) {
        TARVO_SET_ERROR(error, "CSurfaceMesh component not found");
        return;
    }
    const bool fixedShape = reg.any_of<TagRigidActor, TagStaticActor>(_entity);
    // Refuses when the surface nodes have no counterpart in GetMesh. An actor with a simplicial
    // mesh passes; without one, it must be rigid or static and have no polyline, because GetMesh
    // then returns the surface mesh itself.
    if (!reg.all_of<CSimplicialMesh>(_entity) && (reg.all_of<CPolylineMesh>(_entity) || !fixedShape)) {
        TARVO_SET_ERROR(error, "Boundary node indices cannot be represented in Actor::GetMesh ordering.");
        return;
    }
    const std::vector<int>& meshNodes = surface->mesh->GetActiveNodes();
    const DynamicArray<float>& p = surfacePositions->positions;
    // Position triple k belongs to meshNodes[k]. Both bounds are tested, so the shorter list ends
    // the loop, for instance when the positions have not been filled yet.
    for (size_t k = 0; k < meshNodes.size() && 3 * k + 2 < p.size(); ++k) {
        const NdArray<float, 3> point{p[3 * k], p[3 * k + 1], p[3 * k + 2]};
        if (IsPointInShape(region, point)) {
            // On a deformable actor the surface position is translated to a mesh node: with
            // meshNodes {4, 9, 12}, a hit at k = 1 is reported as node 9.
            callback(fixedShape ? int(k) : meshNodes[k], point);
        }
    }
}

} // namespace tarvo
