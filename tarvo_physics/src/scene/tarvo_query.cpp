/*
 * Turns a query on an entity into reference-counted output components, so that several holders of
 * one output share a single copy. Registration checks that the entity can deliver the type,
 * records the handle in the entity's CActiveQuerySet, takes the references and, when immediate
 * results are asked for, runs fill routines kept in the registry context. Cancelling erases the
 * handle first and then drops the same references, which makes a second cancel harmless.
 * Controller forces need more: what they took depends on the controller's constraints at that
 * time, so it is written down per handle.
 */
#include "actor/tarvo_query.h"

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_ecs_utils.h"
#include "step/tarvo_query_inputs.h"
#include "step/tarvo_query_meshes.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Fill = QueryFillRoutines::Output;

// Serves as the upper bound of the range check and, plus one, as the length of the warning table.
// It relies on TotalContactForce having the highest value of the enum: a type placed after it
// would be refused as unknown until this constant follows.
constexpr int32_t kLastQueryType = static_cast<int32_t>(QueryType::TotalContactForce);

// The enum may hold a value that names no type, since it can come out of a handle. This test has
// to pass before the value is used as an index into the table of names.
bool IsKnownQueryType(QueryType type) {
    const auto value = static_cast<int32_t>(type);
    return value >= 0 && value <= kLastQueryType;
}

// One reference more or less on the entity's T; the component while it remains, else null.
template <typename T> T* Ref(Registry& registry, entt::entity entity, bool add) {
    // The count lets queries share an output. With two holders, the first drop leaves the
    // component and its pointer is returned; the second removes it and the result is null. A
    // caller that drops must therefore test the pointer before reading through it.
    if (add) {
        return &ecs::AddOrIncRefComponent<T>(registry, entity);
    }
    ecs::DecRefComponent<T>(registry, entity);
    return registry.try_get<T>(entity);
}

void RunFill(Registry& registry, entt::entity entity, Fill output) {
    // A routine that was not installed is null; the request then passes quietly and the output
    // stays as it was. Going through the context lets other modules supply results that this code
    // does not know how to compute.
    if (QueryFillRoutines::Routine routine = GetQueryFillRoutines(registry).routines[output]) {
        routine(registry, entity);
    }
}

// Warns for the types whose outputs exist only after a solve (a null name: the others).
void WarnComputeImmediatelyIgnored(QueryType type) {
    // Indexed by the numeric value of the type, so the entries must stay in the order of the enum.
    // ContactPoints, for example, has to stand at index 6; a type inserted into the enum needs its
    // entry at the same place here.
    static constexpr const char* kSolveOnlyNames[kLastQueryType + 1] = {
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        "ContactPoints",
        nullptr,
        "NodeContactForces",
        "ConstraintForce",
        "ArticulatedControllerForce",
        "SdfDistances",
        "TotalContactForce",
    };
    if (const char* name = kSolveOnlyNames[static_cast<int32_t>(type)]) {
        TARVO_LOG_WARNING("QueryType::%s does not support the 'computeImmediately' option. Ignoring.", name);
    }
}

void RefContactOutput(Registry& registry, entt::entity entity, QueryType type, bool add) {
    // The three contact queries share this tag and count it like their outputs. An actor with a
    // ContactPoints and a TotalContactForce query holds it twice, and it goes when the second of
    // them is cancelled.
    Ref<TagQueryActiveContacts>(registry, entity, add);
    switch (type) {
    case QueryType::ContactPoints:
        Ref<CQueryContactPoints>(registry, entity, add);
        break;
    case QueryType::NodeContactForces:
        Ref<CQueryNodeContactForces>(registry, entity, add);
        break;
    default:
        Ref<CQueryActorContactForces>(registry, entity, add);
        break;
    }
}

// Visual positions and normals (types 4 and 5), with the node positions they are mapped from on
// deformable actors.
void RefVisualOutputs(Registry& registry, entt::entity entity, bool add, bool computeImmediately) {
    CQueryNodePositions* nodes = nullptr;
    // This must give the same answer when the query is cancelled as when it was registered, or the
    // node positions would be released once too often or not at all. It holds as long as the actor
    // keeps its kind.
    const bool needsNodes = !registry.any_of<TagRigidActor, TagRodActor>(entity);
    if (needsNodes) {
        nodes = Ref<CQueryNodePositions>(registry, entity, add);
    }
    CQueryVisualNodePositions* visual = Ref<CQueryVisualNodePositions>(registry, entity, add);
    Ref<CQueryVisualNodeNormals>(registry, entity, add);
    if (!add || !computeImmediately) {
        return;
    }
    // Node positions come first because the visual nodes are mapped from them. A non-empty array
    // was filled for an earlier holder and is left alone.
    if (nodes != nullptr && nodes->nodePositions.empty()) {
        RunFill(registry, entity, Fill::NodePositions);
    }
    // The node fill may have added storage pages; look the output up again.
    visual = registry.try_get<CQueryVisualNodePositions>(entity);
    // One routine writes positions and normals together, so empty positions stand for both outputs
    // being uncomputed.
    if (visual != nullptr && visual->positions.empty()) {
        RunFill(registry, entity, Fill::VisualNodePositionsAndNormals);
    }
}

void RefControllerForce(Registry& registry, entt::entity entity, bool add, bool computeImmediately,
                        ControllerForceRefs* refs) {
    // Suppose a query referenced two constraints and the controller gained a third afterwards.
    // Walking the controller's present records would drop three references where two were taken;
    // the saved list drops exactly those two.
    if (refs != nullptr && !add) {
        // Exactly what the registration took: constraints destroyed since are gone with their
        // outputs, and a controller added since took nothing here.
        if (refs->taken) {
            for (entt::entity constraint : refs->constraints) {
                if (registry.valid(constraint)) {
                    ecs::DecRefComponent<CQueryConstraintForce>(registry, constraint);
                }
            }
            ecs::DecRefComponent<CQueryArticulatedControllerForce>(registry, entity);
        }
        *refs = ControllerForceRefs{};
        return;
    }
    const CControllerConstraints* controller = registry.try_get<CControllerConstraints>(entity);
    // Without a controller nothing is taken, and refs->taken stays false. Cancelling this handle
    // later then drops nothing, even if the actor has received a controller in between.
    if (controller == nullptr) {
        return;
    }
    if (computeImmediately) {
        WarnComputeImmediatelyIgnored(QueryType::ArticulatedControllerForce);
    }
    // Copied: referencing components may move the controller's storage. The records hold each
    // constraint's handle as it was given at creation.
    std::vector<ConstraintHandle> constraints;
    constraints.reserve(controller->records.size());
    for (const PoseConstraintRecord& record : controller->records) {
        constraints.push_back(record.handle);
    }
    for (ConstraintHandle handle : constraints) {
        Error error;
        const entt::entity constraint = GetEntity(registry, handle, error);
        TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
        // A handle that does not resolve is passed over before it reaches refs, so the list holds
        // just the constraints that were really referenced.
        if (!error.IsOK()) {
            continue;
        }
        Ref<CQueryConstraintForce>(registry, constraint, add);
        if (refs != nullptr) {
            refs->constraints.push_back(constraint);
        }
    }
    Ref<CQueryArticulatedControllerForce>(registry, entity, add);
    if (refs != nullptr) {
        refs->taken = true;
    }
}

} // namespace

QueryHandle CQueryHandleAllocator::NewHandleThreadSafe(QueryType type) const {
    // The atomic increment gives concurrent callers different serials. Adding 1 to the fetched
    // value makes a counter at 0 yield serial 1, so even type value 0 does not produce the zero
    // handle that stands for invalid.
    const uint32_t serial = counter->fetch_add(1, std::memory_order_seq_cst) + 1;
    QueryHandle handle;
    // The type fills the upper 32 bits and the serial the lower 32: type value 6 with serial 5
    // gives 0x0000000600000005. Cancelling can thus recover the type from the handle alone.
    handle.value = (static_cast<uint64_t>(static_cast<uint32_t>(type)) << 32) | serial;
    return handle;
}

QueryFillRoutines& GetQueryFillRoutines(Registry& registry) {
    // Emplacing into the context returns the existing object when there is one, so this both
    // creates the table on first use and looks it up afterwards without losing installed routines.
    return registry.ctx().emplace<QueryFillRoutines>();
}

// Reads the registry and changes nothing, so a refused registration leaves no component or handle
// behind. The requirements do not return early: those of a type are all tested, even after one has
// failed.
void SetErrorIfQueryNotSupported(const Registry& registry, entt::entity entity, QueryType type, Error& error) {
    auto require = [&error](bool met, const char* message) {
        if (!met) {
            TARVO_SET_ERROR(error, message);
        }
    };
    auto requireContactSamples = [&] {
        require(!registry.all_of<CRequiresFarSdfEvaluation>(entity),
                "Contact queries are not supported for actors with far SDF evaluation enabled.");
        require(registry.all_of<CContactSamples<TimeStep::Current>>(entity),
                "Contact queries are only supported for actors with contact sample points.");
    };
    const bool isSoft = registry.all_of<TagSoftActor>(entity);
    switch (type) {
    case QueryType::NodePositions:
        require(isSoft || registry.all_of<TagShellActor>(entity),
                "QueryType::NodePositions is only supported for soft and shell actors.");
        break;
    case QueryType::ElementsDeformationGradient:
        require(!registry.all_of<TagRomActor>(entity),
                "QueryType::ElementsDeformationGradient is not supported for ROM actors.");
        require(isSoft, "Query only supported for soft actors.");
        break;
    case QueryType::SurfaceNodePositions:
    case QueryType::SurfaceNodeNormals:
        require(registry.all_of<CSurfaceMesh>(entity),
                "Surface node queries are only supported for actors with a surface mesh.");
        break;
    case QueryType::VisualNodePositions:
    case QueryType::VisualNodeNormals: {
        const CVisualMesh* visual = registry.try_get<CVisualMesh>(entity);
        // Rigid actors need no mapping, since their visual mesh moves with the body. Others need a
        // way to carry the mesh along: a rod its own embedding component, a remaining deformable
        // actor the embedding held by the visual mesh.
        require(visual != nullptr && (registry.all_of<TagRigidActor>(entity) ||
                                      registry.all_of<CRodVisualMeshEmbedding>(entity) || visual->embedding != nullptr),
                "Visual node queries are only supported for actors with a visual mesh. Deformable actors also "
                "require a visual mesh embedding.");
        break;
    }
    case QueryType::ContactPoints:
    case QueryType::TotalContactForce:
        requireContactSamples();
        break;
    case QueryType::ElasticEnergy:
        require(isSoft, "Query only supported for soft actors.");
        break;
    case QueryType::NodeContactForces:
        require(!registry.all_of<TagRodActor>(entity), "QueryType::NodeContactForces is not supported for rod actors.");
        requireContactSamples();
        break;
    case QueryType::ConstraintForce:
        require(registry.all_of<CConstraintInfo>(entity),
                "QueryType::ConstraintForce is only supported for constraints.");
        break;
    case QueryType::ArticulatedControllerForce:
        require(registry.all_of<CControllerConstraints>(entity),
                "QueryType::ArticulatedControllerForce is only supported for articulated actors with a pose "
                "controller.");
        break;
    // No component is demanded here, so the query is accepted for whatever entity it is registered
    // on.
    case QueryType::SdfDistances:
        break;
    default:
        TARVO_SET_ERROR(error, "Unsupported query type.");
        break;
    }
}

// Registering and cancelling run through the same switch so that both touch the same components. A
// reference added to one case is thereby also released; taking one outside this function would
// need its own release.
void AddRemoveOrRefComponentsForQuery(Registry& registry, entt::entity entity, QueryType type, bool add,
                                      bool computeImmediately, ControllerForceRefs* controllerRefs) {
    if (!IsKnownQueryType(type)) {
        TARVO_LOG_ERROR("Unsupported QueryType called in AddRemoveOrRefComponentsForQuery. Ignoring.");
        return;
    }
    const bool fill = add && computeImmediately;
    switch (type) {
    case QueryType::NodePositions: {
        const CQueryNodePositions* nodes = Ref<CQueryNodePositions>(registry, entity, add);
        // The pointer is read only when adding, where Ref returns the component itself. Results
        // already present serve the new holder as they are.
        if (fill && nodes->nodePositions.empty()) {
            RunFill(registry, entity, Fill::NodePositions);
        }
        break;
    }
    case QueryType::ElementsDeformationGradient:
        Ref<CQueryElementsDeformationGradient>(registry, entity, add);
        if (fill) {
            // Unlike the node outputs, this one is computed again on each immediate request,
            // whether or not an earlier holder has filled it.
            RunFill(registry, entity, Fill::ElementsDeformationGradient);
        }
        break;
    case QueryType::SurfaceNodePositions:
    case QueryType::SurfaceNodeNormals: {
        // A normals query also holds the positions, so cancelling a separate positions query
        // cannot take them away from it. With one query of each kind the positions are counted
        // twice and the normals once.
        Ref<CQuerySurfaceNodePositions>(registry, entity, add);
        if (type == QueryType::SurfaceNodeNormals) {
            Ref<CQuerySurfaceNodeNormals>(registry, entity, add);
        }
        if (!fill) {
            break;
        }
        // Positions are brought up before normals, and the two are tested separately: a normals
        // query that joins an existing positions query finds the positions filled and computes
        // just the normals.
        if (registry.get<CQuerySurfaceNodePositions>(entity).positions.empty()) {
            RunFill(registry, entity, Fill::SurfaceNodePositions);
        }
        if (type == QueryType::SurfaceNodeNormals && registry.get<CQuerySurfaceNodeNormals>(entity).normals.empty()) {
            RunFill(registry, entity, Fill::SurfaceNodeNormals);
        }
        break;
    }
    case QueryType::VisualNodePositions:
    case QueryType::VisualNodeNormals:
        RefVisualOutputs(registry, entity, add, computeImmediately);
        break;
    case QueryType::ElasticEnergy:
        // Recomputed whenever asked, also by a holder that drops its reference.
        if (Ref<CQueryElasticEnergy>(registry, entity, add) != nullptr && computeImmediately) {
            RunFill(registry, entity, Fill::ElasticEnergy);
        }
        break;
    case QueryType::ContactPoints:
    case QueryType::NodeContactForces:
    case QueryType::TotalContactForce:
        RefContactOutput(registry, entity, type, add);
        break;
    case QueryType::ConstraintForce:
        Ref<CQueryConstraintForce>(registry, entity, add);
        break;
    case QueryType::ArticulatedControllerForce:
        // Warns itself, before its constraint loop, and only for an actor with a controller.
        RefControllerForce(registry, entity, add, computeImmediately, controllerRefs);
        // Returns instead of breaking, as the shared warning below would otherwise repeat the one
        // RefControllerForce has given.
        return;
    case QueryType::SdfDistances:
        Ref<CQuerySdfDistances>(registry, entity, add);
        break;
    }
    if (computeImmediately) {
        WarnComputeImmediatelyIgnored(type);
    }
}

// The steps run from refusal to effect: handle and earlier errors, support by the entity,
// insertion of the handle, and references last. A failure before the insertion leaves the entity
// as it was.
void RegisterQuery(Registry& registry, entt::entity entity, QueryHandle handle, bool computeImmediately, Error& error) {
    if (handle.value == 0) {
        TARVO_SET_ERROR(error, "Invalid QueryHandle");
    }
    if (!error.IsOK()) {
        return;
    }
    const QueryType type = GetQueryType(handle);
    SetErrorIfQueryNotSupported(registry, entity, type, error);
    if (!error.IsOK()) {
        return;
    }
    CActiveQuerySet& active = registry.get_or_emplace<CActiveQuerySet>(entity);
    const bool wasInserted = active.handles.insert(handle.value).second;
    TARVO_ASSERT_MSG(wasInserted, "QueryHandle not unique!");
    // A handle registered twice must not take references twice, because a cancel erases it once
    // and drops one set.
    if (!wasInserted) {
        return;
    }
    // A static actor belongs to no island, so no step refreshes its outputs: what a registration
    // computes is all it gets.
    if (registry.all_of<TagStaticActor>(entity)) {
        computeImmediately = true;
    }
    ControllerForceRefs* refs = nullptr;
    if (type == QueryType::ArticulatedControllerForce) {
        // The record is kept per handle, so two controller force queries on the same actor release
        // their references independently of each other.
        refs = &active.controllerForceRefs[handle.value];
    }
    AddRemoveOrRefComponentsForQuery(registry, entity, type, true, computeImmediately, refs);
}

QueryHandle RegisterQuery(Registry& registry, entt::entity entity, QueryType type, bool computeImmediately,
                          Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    const CQueryHandleAllocator* allocator = registry.ctx().find<CQueryHandleAllocator>();
    TARVO_ASSERT_MSG(allocator != nullptr, "The registry has no query handle allocator.");
    if (allocator == nullptr) {
        return {};
    }
    // The serial is drawn before the entity is checked, so a refused request uses one up. Serials
    // are unique but not gapless.
    const QueryHandle handle = allocator->NewHandleThreadSafe(type);
    RegisterQuery(registry, entity, handle, computeImmediately, error);
    return error.IsOK() ? handle : QueryHandle{};
}

void CancelQuery(Registry& registry, entt::entity entity, QueryHandle handle) {
    if (!registry.valid(entity)) {
        return;
    }
    CActiveQuerySet* active = registry.try_get<CActiveQuerySet>(entity);
    // Erasing the handle decides whether there is anything to release: an unknown or already
    // cancelled handle returns here, and no count can fall twice for one registration.
    if (active == nullptr || active->handles.erase(handle.value) == 0) {
        return;
    }
    const QueryType type = GetQueryType(handle);
    if (type == QueryType::ArticulatedControllerForce) {
        auto it = active->controllerForceRefs.find(handle.value);
        // Starts empty, so a handle without a record releases nothing. A record is moved out
        // before its map entry is erased, which leaves the release independent of the map.
        ControllerForceRefs refs;
        if (it != active->controllerForceRefs.end()) {
            refs = std::move(it->second);
            active->controllerForceRefs.erase(it);
        }
        AddRemoveOrRefComponentsForQuery(registry, entity, type, false, false, &refs);
        return;
    }
    AddRemoveOrRefComponentsForQuery(registry, entity, type, false, false);
}

void ValidateQueryHandle(const Registry& registry, entt::entity entity, QueryHandle handle, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // A destroyed entity counts as one without queries, since its components must not be looked
    // up.
    const CActiveQuerySet* active = registry.valid(entity) ? registry.try_get<CActiveQuerySet>(entity) : nullptr;
    if (handle.value == 0 || active == nullptr || active->handles.count(handle.value) == 0) {
        TARVO_SET_ERROR(error, "Invalid QueryHandle");
    }
}

// ---- the scene's entry points

QueryHandle SceneImpl::NewQueryHandle(QueryType type) const {
    // Uses the pointer the constructor kept instead of searching the registry context. A caller
    // can draw a handle first and attach it to an actor later through RegisterActorQuery.
    return _queryHandles->NewHandleThreadSafe(type);
}

void SceneImpl::RegisterActorQuery(Actor* actor, QueryHandle handle, bool computeImmediately, Error& error) {
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Invalid Actor");
    }
    if (handle.value == 0) {
        TARVO_SET_ERROR(error, "Invalid QueryHandle");
    }
    if (!error.IsOK()) {
        return;
    }
    const entt::entity entity = GetEntity(_registry, actor->GetHandle(), error);
    // If the actor did not resolve, the error is already set and RegisterQuery returns before it
    // uses the entity.
    RegisterQuery(_registry, entity, handle, computeImmediately, error);
}

void SceneImpl::CancelActorQuery(Actor* actor, QueryHandle handle) {
    if (actor == nullptr) {
        return;
    }
    // A local error keeps cancelling silent: an actor that no longer resolves has no query left to
    // release.
    Error error;
    const entt::entity entity = GetEntity(_registry, actor->GetHandle(), error);
    if (error.IsOK()) {
        CancelQuery(_registry, entity, handle);
    }
}

} // namespace tarvo

namespace tarvo::query {

void InitializeOnce(Registry& registry) {
    ecs::RegisterComponent<CActiveQuerySet>(registry);
    ecs::RegisterComponent<CQueryActorContactForces>(registry);
    ecs::RegisterComponent<CQueryArticulatedControllerForce>(registry);
    ecs::RegisterComponent<CQueryContactPoints>(registry);
    ecs::RegisterComponent<CQueryContactSamples>(registry);
    ecs::RegisterComponent<CQueryHandleAllocator>(registry);
    ecs::RegisterComponent<CQuerySdfDistances>(registry);
    ecs::RegisterComponent<CQueryElasticEnergy>(registry);
    ecs::RegisterComponent<CQueryNodePositions>(registry);
    ecs::RegisterComponent<CQueryNodeContactForces>(registry);
    ecs::RegisterComponent<CQuerySdfSurface>(registry);
    ecs::RegisterComponent<CQuerySurfaceNodeNormals>(registry);
    ecs::RegisterComponent<CQuerySurfaceNodePositions>(registry);
    ecs::RegisterComponent<CQueryVisualNodeNormals>(registry);
    ecs::RegisterComponent<CQueryVisualNodePositions>(registry);
    ecs::RegisterComponent<CQueryQuadraturePointsPosition>(registry);
    ecs::RegisterComponent<CQueryElementsDeformationGradient>(registry);
    ecs::RegisterComponent<TagQueryActiveContacts>(registry);
    ecs::RegisterComponent<CQueryConstraintForce>(registry);
    // Emplacing alone would keep an allocator already in the context, so the old one is erased to
    // get a new one. The scene's constructor keeps a pointer to this object; it must not be
    // replaced while a scene draws handles through it.
    registry.ctx().erase<CQueryHandleAllocator>();
    registry.ctx().emplace<CQueryHandleAllocator>();
    // Made now, so that nothing adds to the registry context later, while other threads may be
    // drawing handles from it.
    // The mesh results fill here; the soft module adds its element results.
    SetQueryMeshFills(registry.ctx().emplace<QueryFillRoutines>());
}

} // namespace tarvo::query
