#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_physics/tarvo_query_types.h"

// Output queries: the per-scene handle allocator, the per-entity set of registered queries, which
// entity kinds support which query, and the reference-counted output components that the queries,
// the debug-draw systems and the reduced-order adaptivity share. The routines that fill the
// outputs belong to the modules that own the data; they reach the immediate computation of a
// registration through QueryFillRoutines.
//
// Everything here but the handle allocator runs on the thread that owns the scene.
namespace tarvo {

// Shared components carry their number of holders; the last holder's drop removes the component.
struct RefCounted : NoCopy {
    int32_t referenceCount = 0;
};

// One per scene registry, in its context: the serials of the scene's query handles.
struct CQueryHandleAllocator : NoCopy {
    CQueryHandleAllocator() : counter(std::make_unique<std::atomic<uint32_t>>(0)) {}

    // Any thread: the next serial (the first is 1; the 32-bit counter wraps) under the type.
    QueryHandle NewHandleThreadSafe(QueryType type) const;

    // On the heap so that its address stays put while the registry context changes.
    std::unique_ptr<std::atomic<uint32_t>> counter;
};

// The references one controller-force query took, so that its cancellation drops exactly those,
// whatever became of the pose controller meanwhile (removed, or replaced by another).
struct ControllerForceRefs {
    // Whether the actor's controller-force output was referenced (the actor had a controller).
    bool taken = false;
    // The constraint entities whose force output was referenced, in the controller's order.
    std::vector<entt::entity> constraints;
};

// On every entity that ever had a query registered; cancellation never removes it.
struct CActiveQuerySet : NoCopy {
    std::unordered_set<uint64_t> handles;
    // Per registered controller-force query.
    std::unordered_map<uint64_t, ControllerForceRefs> controllerForceRefs;
};

// Makes the contact assembly keep the per-contact data that the contact queries report.
struct TagQueryActiveContacts : RefCounted {};

struct CQueryNodePositions : RefCounted {
    // 3 per simulation node.
    DynamicArray<float> nodePositions;
};

struct CQuerySurfaceNodePositions : RefCounted {
    // 3 per surface-mesh vertex.
    DynamicArray<float> positions;
};

struct CQuerySurfaceNodeNormals : RefCounted {
    // 3 per surface-mesh vertex.
    DynamicArray<float> normals;
    // Working array of the fill: one unnormalised normal per surface-mesh face.
    DynamicArray<NdArray<float, 3>> triangleNormals;
};

struct CQueryVisualNodePositions : RefCounted {
    DynamicArray<float> positions;
};

struct CQueryVisualNodeNormals : RefCounted {
    DynamicArray<float> normals;
};

struct CQueryElementsDeformationGradient : RefCounted {
    // 9 per tetrahedral element.
    DynamicArray<float> deformationGradients;
};

struct CQueryQuadraturePointsPosition : RefCounted {
    // 3 per element quadrature point.
    DynamicArray<float> restPositions;
    DynamicArray<float> positions;
};

struct CQueryElasticEnergy : RefCounted {
    float energy = 0.0f;
    float restEnergy = 0.0f;
    // Cleared when the material changes: the next fill computes restEnergy again.
    bool isValid = false;
};

// The contact outputs carry stepDiverged beside isValid: a diverged step leaves them empty, and
// that must not read as "no contact".
struct CQueryContactPoints : RefCounted {
    DynamicArray<QueryContactPoint> contacts;
    bool isValid = false;
    bool stepDiverged = false;
};

struct CQueryNodeContactForces : RefCounted {
    // Sorted by node.
    DynamicArray<NodeContactForce> forces;
    // Working storage of the fill: the force summed per node.
    std::unordered_map<int32_t, NdArray<float, 3>> accumulator;
    bool isValid = false;
    bool stepDiverged = false;
};

struct CQueryActorContactForces : RefCounted {
    // One entry per partner actor, in the order the partners were first met.
    DynamicArray<ActorContactForce> forces;
    bool isValid = false;
    bool stepDiverged = false;
};

struct CQueryConstraintForce : RefCounted {
    Vector<float> force;
};

struct CQueryArticulatedControllerForce : RefCounted {
    // One entry per degree of freedom of the articulated actor.
    Vector<float> force;
};

struct CQuerySdfDistances : RefCounted {
    bool isValid = false;
    DynamicArray<int32_t> sampleIndices;
    DynamicArray<float> distances;
    // 3 per reading.
    DynamicArray<float> worldPositions;
    DynamicArray<float> distanceGrads;
    float maxSdfFarDistanceEvaluation = 0.0f;
    bool stepDiverged = false;
};

struct CQueryContactSamples : RefCounted {
    DynamicArray<float> positions;
};

struct CQuerySdfSurface : RefCounted {
    DynamicArray<float> points;
    DynamicArray<float> normals;
};

// The immediate fills of a registration, one routine per output, supplied by the modules that own
// the data (an empty slot computes nothing). Each runs for one entity on the calling thread and
// checks itself that the entity has every component it reads.
struct QueryFillRoutines {
    enum Output : int {
        NodePositions,
        ElementsDeformationGradient,
        SurfaceNodePositions,
        SurfaceNodeNormals,
        // Positions and normals of the visual mesh (rods through their own embedding).
        VisualNodePositionsAndNormals,
        ElasticEnergy,
        QuadraturePointsPosition,
        Count,
    };
    using Routine = void (*)(entt::basic_registry<entt::entity>&, entt::entity);
    std::array<Routine, Count> routines{};
};

// The immediate fills of a registry, in its context (empty when no module has supplied any).
QueryFillRoutines& GetQueryFillRoutines(entt::basic_registry<entt::entity>& registry);

// Sets the first unmet requirement of the type on the entity into error; nothing when supported.
void SetErrorIfQueryNotSupported(const entt::basic_registry<entt::entity>& registry, entt::entity entity,
                                 QueryType type, Error& error);

// Adds (or drops) one reference on every output component the type needs, and computes the
// outputs that can be computed outside a step when asked. For a controller-force query,
// controllerRefs (when given) records the references taken on add and names those to drop on
// removal; without it the controller's current constraint list is used both times.
void AddRemoveOrRefComponentsForQuery(entt::basic_registry<entt::entity>& registry, entt::entity entity, QueryType type,
                                      bool add, bool computeImmediately, ControllerForceRefs* controllerRefs = nullptr);

// Draws a handle from the registry's allocator and registers it; 0 when error holds a failure on
// entry (no serial drawn) or after the registration (the serial is spent).
QueryHandle RegisterQuery(entt::basic_registry<entt::entity>& registry, entt::entity entity, QueryType type,
                          bool computeImmediately, Error& error);
void RegisterQuery(entt::basic_registry<entt::entity>& registry, entt::entity entity, QueryHandle handle,
                   bool computeImmediately, Error& error);
// Silent for an entity without queries (or gone), and for a handle it does not hold.
void CancelQuery(entt::basic_registry<entt::entity>& registry, entt::entity entity, QueryHandle handle);
// "Invalid QueryHandle" unless the entity holds the handle.
void ValidateQueryHandle(const entt::basic_registry<entt::entity>& registry, entt::entity entity, QueryHandle handle,
                         Error& error);

inline QueryType GetQueryType(QueryHandle handle) {
    return static_cast<QueryType>(static_cast<int32_t>(handle.value >> 32));
}

} // namespace tarvo

namespace tarvo::query {

// Registers the query components with a registry whose table is still open and installs a new
// handle allocator (the serials restart at 1).
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

} // namespace tarvo::query
