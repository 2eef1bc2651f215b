// The scene's creation of articulated actors: link actors, contact filtering between joined links,
// the articulated actor over them, its joint limits and cycle joints.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_actor_params.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "system/tarvo_constraint.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_filter.h"
#include "contact/tarvo_shape_overlap.h"
#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "rigid/tarvo_rigid_creation.h"
#include "rom/tarvo_soft_rom_components.h"
#include "scene/tarvo_actor.h"
#include "scene/tarvo_scene_impl.h"
#include "skinning/tarvo_blended.h"
#include "skinning/tarvo_soft_skinned.h"
#include "step/tarvo_island.h"

namespace tarvo {

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

// About the reciprocal of single precision's epsilon: past it a heavy link's terms round a light
// link's away in the blocks the step folds up the tree, and the steps diverge.
constexpr double kLinkMassSpanLimit = 1.0e7;

// One Warning at creation for a robot whose link masses span more than a step can hold.
void WarnAboutLinkMassSpan(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                           const std::string& name) {
    const auto* members = registry.try_get<CGroupMembers>(actor);
    if (members == nullptr) {
        return;
    }
    double lightest = std::numeric_limits<double>::infinity();
    double heaviest = 0.0;
    for (const entt::entity link : members->actors) {
        if (const auto* inertia = registry.try_get<CRigidBodyInertia>(link);
            inertia != nullptr && inertia->mass > 0.0f) {
            lightest = std::min(lightest, double(inertia->mass));
            heaviest = std::max(heaviest, double(inertia->mass));
        }
    }
    if (heaviest > kLinkMassSpanLimit * lightest) {
        TARVO_LOG(LogChannel::Warning,
                  "Articulated actor '%s': its link masses span %g to %g kg, more than the ratio of %g a "
                  "single-precision step can hold; its steps may diverge.",
                  name.c_str(), lightest, heaviest, kLinkMassSpanLimit);
    }
}

// One node per link actor of a skeleton: whether it collides, and the joints that touch it.
struct GraphNode {
    ActorHandle actor;
    bool hasShape = false;
    std::vector<int32_t> edges;
};

// A joint between two nodes; welded (Hard) joints make the two bodies act as one.
struct GraphEdge {
    int32_t child = -1;
    int32_t parent = -1;
    bool isHard = false;
};

// Node i for link i; an edge per joint with a parent link (tree joints, then cycle joints).
void BuildLinkGraph(Span<const ActorHandle> links, const ArticulatedBodyShape& shape,
                    Span<const ShapeHandle> linkShapes, std::vector<GraphNode>& nodes, std::vector<GraphEdge>& edges) {
    nodes.reserve(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        nodes.push_back(GraphNode{links[i], linkShapes[i].value != 0, {}});
    }
    const ArticulatedBodyShape::Tables& tables = shape.GetTables();
    for (size_t j = 0; j < tables.jointTypes.size(); ++j) {
        const int32_t parent = tables.jointParentLinks[j];
        const int32_t child = tables.jointChildLinks[j];
        if (parent < 0) {
            continue;
        }
        const int32_t e = int32_t(edges.size());
        edges.push_back(GraphEdge{child, parent, tables.jointTypes[j] == ArticulatedJointType::Hard});
        nodes[size_t(child)].edges.push_back(e);
        nodes[size_t(parent)].edges.push_back(e);
    }
}

struct AdjacencyWalk {
    SceneImpl* scene;
    Span<const GraphNode> nodes;
    Span<const GraphEdge> edges;
    std::vector<bool> visited;
    std::vector<int32_t> record;
    Error& error;

    // From `start`, every colliding node reached through one joint, or further through welded joints
    // and nodes without a shape, stops colliding with `start`; each pair once (larger index only).
    void Visit(int32_t start, int32_t cur) {
        for (const int32_t e : nodes[size_t(cur)].edges) {
            const GraphEdge& edge = edges[size_t(e)];
            const int32_t other = edge.child == cur ? edge.parent : edge.child;
            if (visited[size_t(other)]) {
                continue;
            }
            visited[size_t(other)] = true;
            record.push_back(other);
            const GraphNode& node = nodes[size_t(other)];
            if (node.hasShape && other > start) {
                const ActorHandle a = nodes[size_t(start)].actor;
                const ActorHandle b = node.actor;
                scene->EnableActorContactAsymmetric(a, b, false, IncludeNestedActors::No, error);
                if (error.IsOK() && a.value != b.value) {
                    scene->EnableActorContactAsymmetric(b, a, false, IncludeNestedActors::No, error);
                }
                if (!error.IsOK()) {
                    return;
                }
            }
            if (edge.isHard || !node.hasShape) {
                Visit(start, other);
            }
        }
    }
};

void DisableContactForAdjacentActors(SceneImpl* scene, Span<const GraphNode> nodes, Span<const GraphEdge> edges,
                                     Error& error) {
    if (!error.IsOK()) {
        return;
    }
    AdjacencyWalk walk{scene, nodes, edges, std::vector<bool>(nodes.size(), false), {}, error};
    walk.record.reserve(nodes.size());
    for (int32_t start = 0; start < int32_t(nodes.size()); ++start) {
        if (!nodes[size_t(start)].hasShape) {
            continue;
        }
        walk.visited[size_t(start)] = true;
        walk.record.push_back(start);
        walk.Visit(start, start);
        for (const int32_t n : walk.record) {
            walk.visited[size_t(n)] = false;
        }
        walk.record.clear();
        if (!error.IsOK()) {
            return;
        }
    }
}

// The link's contact samples in the world where it is built: its active ones where only some take
// part (none for a mass carrier whose faces keep none).
std::vector<NdArray<float, 3>> WorldContactSamples(const entt::basic_registry<entt::entity>& registry,
                                                    entt::entity link, const TransformRT& worldFromShape) {
    std::vector<NdArray<float, 3>> world;
    const auto* samples = registry.try_get<CContactSamples<TimeStep::Current>>(link);
    if (samples == nullptr) {
        return world;
    }
    const std::vector<NdArray<float, 3>>& own =
        registry.all_of<CActiveBoundaryFaces>(link) ? samples->activePositions : samples->positions;
    world.reserve(own.size());
    for (const NdArray<float, 3>& p : own) {
        world.push_back(worldFromShape.TransformPoint(p));
    }
    return world;
}

// Whether the collider holds any of the samples inside it, as its own query measures them: the
// grid of an open mesh counts the hollow under its opening as inside, where no surface of the two
// crosses (an iCub's chest holds its shoulders, an Alex's torso the top of its spine 8 cm deep).
bool ColliderHoldsSamples(const entt::basic_registry<entt::entity>& registry, entt::entity collider,
                          Span<const NdArray<float, 3>> samples, const Aabb& collidersBox) {
    std::vector<NdArray<float, 3>> near;
    for (const NdArray<float, 3>& p : samples) {
        if (p[0] >= collidersBox.min[0] && p[0] <= collidersBox.max[0] && p[1] >= collidersBox.min[1] &&
            p[1] <= collidersBox.max[1] && p[2] >= collidersBox.min[2] && p[2] <= collidersBox.max[2]) {
            near.push_back(p);
        }
    }
    if (near.empty()) {
        return false;
    }
    std::vector<float> distances(near.size());
    Error query;
    FindColliderPointDistances(registry, collider, Span<const NdArray<float, 3>>(near.data(), near.size()),
                               Span<float>(distances.data(), distances.size()), query);
    return query.IsOK() && std::any_of(distances.begin(), distances.end(), [](float d) { return d < 0.0f; });
}

// A link as the overlap test reads it where it stands: its shape in the world, whether it keeps
// contact samples and has a collider, and its collider's box.
struct PlacedLink {
    entt::entity entity = entt::null;
    const Shape* shape = nullptr;
    TransformRT worldFromShape;
    bool samples = false;
    bool collider = false;
    Aabb box;
};

bool PlaceLink(const entt::basic_registry<entt::entity>& registry, entt::entity e, PlacedLink& out) {
    if (!registry.valid(e)) {
        return false;
    }
    const auto* shape = registry.try_get<CShape>(e);
    // The shape's own frame (a link's rigid state is its centre of mass's).
    const auto* root = registry.try_get<CRootTransform>(e);
    if (shape == nullptr || shape->shape == nullptr || root == nullptr) {
        return false;
    }
    const auto* info = registry.try_get<CColliderInfo>(e);
    const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
    out = {e,
           shape->shape.get(),
           root->worldFromLocal,
           registry.all_of<TagUseContact>(e),
           info != nullptr && IsCollider(info->type),
           volume != nullptr ? BoundingAabbOfTransformed(volume->localShape, root->worldFromLocal) : Aabb{}};
    return true;
}

// Whether the two links may touch at all: one keeps samples, the other has a collider.
bool MayTouch(const PlacedLink& a, const PlacedLink& b) {
    return (a.samples && b.collider) || (b.samples && a.collider);
}

// Whether two links stand in each other: their surfaces overlap, or either's collider holds samples
// of the other inside it (an open mesh's grid has inside where no surface is). Samples are read
// once a link for every pair it is in.
class LinkOverlapTest {
public:
    explicit LinkOverlapTest(const entt::basic_registry<entt::entity>& registry) : _registry(registry) {}

    bool StandInEachOther(const PlacedLink& a, const PlacedLink& b) {
        return ShapesOverlap(*a.shape, a.worldFromShape, *b.shape, b.worldFromShape) || Holds(a, b) || Holds(b, a);
    }

private:
    bool Holds(const PlacedLink& collider, const PlacedLink& colliding) {
        if (!collider.collider || !colliding.samples) {
            return false;
        }
        auto found = _samples.find(colliding.entity);
        if (found == _samples.end()) {
            found = _samples
                        .emplace(colliding.entity,
                                 WorldContactSamples(_registry, colliding.entity, colliding.worldFromShape))
                        .first;
        }
        return ColliderHoldsSamples(_registry, collider.entity,
                                    Span<const NdArray<float, 3>>(found->second.data(), found->second.size()),
                                    collider.box);
    }

    const entt::basic_registry<entt::entity>& _registry;
    std::unordered_map<entt::entity, std::vector<NdArray<float, 3>>> _samples;
};

// Pairs of a robot's links that may touch each other and that already stand in each other where the
// robot is built stop colliding while they do, as joined links do: the collision meshes of links
// two joints apart often meet at the joint between them, an overlap the robot's maker meant, and
// their contact would push them apart from the first step, turning the joints between them off
// the pose the robot is built in and held at. Pairs the joints already filtered are not looked at
// again. The others are judged here at the pose the actor is created in and once more at its
// first step, since a robot is often posed after creation (a bot at its default pose, a prefab at
// its joint positions). A caller's own contact settings for a pair, made after creation (a bot's
// overrides, a prefab's contact filter), still apply over this.
// Each link of the robot placed where it stands (those without a shape or frame left unplaced).
struct PlacedLinks {
    std::vector<PlacedLink> links;
    std::vector<bool> placed;
};

PlacedLinks PlaceLinks(const entt::basic_registry<entt::entity>& registry, Span<const entt::entity> links) {
    PlacedLinks out{std::vector<PlacedLink>(links.size()), std::vector<bool>(links.size(), false)};
    for (size_t i = 0; i < links.size(); ++i) {
        out.placed[i] = links[i] != entt::null && PlaceLink(registry, links[i], out.links[i]);
    }
    return out;
}

// Whether the pair is one the hold judges: links that may touch, whose contact is not switched off
// both ways (joined links, a pair held already) and that no caller has a word on.
bool JudgedPair(const CContactFilterTable& filter, const PlacedLink& a, const PlacedLink& b) {
    return MayTouch(a, b) &&
           !(filter.IsEntityPairDisabled(a.entity, b.entity) && filter.IsEntityPairDisabled(b.entity, a.entity)) &&
           !filter.HasCallersWord(a.entity, b.entity);
}

// The robot's pairs judged where its links stand: those that stand in each other are held apart
// and added to `holds`. Whether any pair was judged.
bool HoldPairsStandingInEachOther(const PlacedLinks& placed, LinkOverlapTest& test, CContactFilterTable& filter,
                                  CLinkPairHolds& holds) {
    bool any = false;
    for (size_t i = 0; i < placed.links.size(); ++i) {
        for (size_t j = i + 1; j < placed.links.size(); ++j) {
            if (!placed.placed[i] || !placed.placed[j] || !JudgedPair(filter, placed.links[i], placed.links[j])) {
                continue;
            }
            any = true;
            if (test.StandInEachOther(placed.links[i], placed.links[j])) {
                filter.HoldApartWhileOverlapping(placed.links[i].entity, placed.links[j].entity);
                holds.AddHeld(uint32_t(i), uint32_t(j));
            }
        }
    }
    return any;
}

// The robot's holds where it is built; none (nullopt) for a robot with no pair to judge.
std::optional<CLinkPairHolds> DisableContactForOverlappingLinks(SceneImpl* scene, Span<const GraphNode> nodes,
                                                                Error& error) {
    if (!error.IsOK()) {
        return std::nullopt;
    }
    entt::basic_registry<entt::entity>& registry = scene->GetRegistry();
    std::vector<entt::entity> links;
    for (const GraphNode& node : nodes) {
        Error lookup;
        const entt::entity e = node.hasShape ? GetEntity(registry, node.actor, lookup) : entt::null;
        links.push_back(lookup.IsOK() ? e : entt::null);
    }
    const PlacedLinks placed = PlaceLinks(registry, Span<const entt::entity>(links.data(), links.size()));
    LinkOverlapTest test(registry);
    CLinkPairHolds holds;
    if (!HoldPairsStandingInEachOther(placed, test, registry.ctx().get<CContactFilterTable>(), holds)) {
        return std::nullopt;
    }
    return holds;
}

bool MovedSince(const TransformRT& now, const float* then) {
    constexpr float kLookAgain = 1e-3f; // m, and quaternion components
    const float values[7] = {now.translation[0], now.translation[1], now.translation[2], now.rotation.x,
                             now.rotation.y,     now.rotation.z,     now.rotation.w};
    for (int k = 0; k < 7; ++k) {
        if (std::fabs(values[k] - then[k]) > kLookAgain) {
            return true;
        }
    }
    return false;
}

void KeepLook(const TransformRT& placement, float* look) {
    const float values[7] = {placement.translation[0], placement.translation[1], placement.translation[2],
                             placement.rotation.x,     placement.rotation.y,     placement.rotation.z,
                             placement.rotation.w};
    std::copy(values, values + 7, look);
}

// The robot's held pairs looked at where its links stand: a pair not looked at since it was held,
// or whose links have moved since its last look, is looked at; one that stands apart collides
// again and leaves the holds.
void LookAtHeldPairs(const PlacedLinks& placed, LinkOverlapTest& test, CContactFilterTable& filter,
                     CLinkPairHolds& holds) {
    size_t pair = 0;
    while (pair < holds.NumHeld()) {
        const uint32_t a = holds.pairs[2 * pair];
        const uint32_t b = holds.pairs[2 * pair + 1];
        const bool here = a < placed.links.size() && b < placed.links.size() && placed.placed[a] && placed.placed[b];
        if (!here || filter.HasCallersWord(placed.links[a].entity, placed.links[b].entity)) {
            ++pair;
            continue;
        }
        const PlacedLink& first = placed.links[a];
        const PlacedLink& second = placed.links[b];
        float* look = holds.looks.data() + pair * CLinkPairHolds::kLookSize;
        if (holds.looked[pair] != 0 && !MovedSince(first.worldFromShape, look) &&
            !MovedSince(second.worldFromShape, look + 7)) {
            ++pair;
            continue;
        }
        if (test.StandInEachOther(first, second)) {
            KeepLook(first.worldFromShape, look);
            KeepLook(second.worldFromShape, look + 7);
            holds.looked[pair] = 1;
            ++pair;
        } else {
            filter.ReleaseHeldPair(first.entity, second.entity);
            holds.RemoveHeld(pair);
        }
    }
}

} // namespace

// Before a step: the pairs queued at creation (a robot's first step) that stand in each other
// where their robot now stands are held apart, and a held pair that no longer does collides again,
// as any two links do (a bar folded back onto another whose tip it stood in when built passed
// through it). A held pair is looked at again only once either link has moved since its last look.
// Which pairs are held is the robot's CLinkPairHolds, captured with the state.
void JudgeLinkOverlapsBeforeStep(entt::basic_registry<entt::entity>& registry) {
    CContactFilterTable* filter = registry.ctx().find<CContactFilterTable>();
    const auto robots = registry.view<CLinkPairHolds, const CGroupMembers>();
    if (filter == nullptr || robots.begin() == robots.end()) {
        return;
    }
    LinkOverlapTest test(registry);
    for (const entt::entity robot : robots) {
        CLinkPairHolds& holds = robots.get<CLinkPairHolds>(robot);
        if (holds.judged != 0 && holds.NumHeld() == 0) {
            continue;
        }
        const std::vector<entt::entity>& links = robots.get<const CGroupMembers>(robot).actors;
        const PlacedLinks placed = PlaceLinks(registry, Span<const entt::entity>(links.data(), links.size()));
        if (holds.judged == 0) {
            HoldPairsStandingInEachOther(placed, test, *filter, holds);
            holds.judged = 1;
        }
        LookAtHeldPairs(placed, test, *filter, holds);
    }
}

namespace {

// The skin's shape: none for handle 0, else a tetrahedral or triangular mesh with skinning data.
std::shared_ptr<const Shape> ResolveSkinShape(const ContextImpl& context, ShapeHandle handle, Error& error) {
    if (!error.IsOK() || handle.value == 0) {
        return nullptr;
    }
    std::shared_ptr<const Shape> shape = context.GetShapeSharedPtr(handle);
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Invalid skin shape handle.");
        return nullptr;
    }
    if (dynamic_cast<const TetrahedralMeshShape*>(shape.get()) == nullptr &&
        dynamic_cast<const TriangularMeshShape*>(shape.get()) == nullptr) {
        TARVO_SET_ERROR(error, "Skin shape must be a TetrahedralMeshShape or TriangularMeshShape.");
        return nullptr;
    }
    if (shape->GetMeshSkinning() == nullptr) {
        TARVO_SET_ERROR(error, "Skin shape must contain skinning data (per-node weights and link indices).");
        return nullptr;
    }
    return shape;
}

// A joint's range constraint: the joint's limit stiffness and damping, no saturation.
template <typename Params> Params LimitParams(const ArticulatedJointParams& joint, ActorHandle actor, size_t jointIndex) {
    Params params;
    params.stiffness = joint.limitStiffness;
    params.damping = joint.limitDamping;
    params.saturation = -1.0f;
    params.actor = actor;
    params.jointIndex = int32_t(jointIndex);
    return params;
}

// Per link whether it is welded to the world through Hard joints only (the root included when its
// own joint is Hard).
std::vector<bool> FixedLinkMask(const ArticulatedBodyShape& shape) {
    const ArticulatedBodyShape::Tables& tables = shape.GetTables();
    const size_t numLinks = tables.linkParents.size();
    std::vector<bool> fixed(numLinks, false);
    for (size_t i = 0; i < numLinks; ++i) {
        const int parent = tables.linkParents[i];
        fixed[i] = tables.jointTypes[i] == ArticulatedJointType::Hard && (parent < 0 || fixed[size_t(parent)]);
    }
    return fixed;
}

} // namespace

Actor* SceneImpl::CreateArticulatedActor(const ArticulatedActorParams& params, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    ArticulatedActorParams corrected = params;
    AutoCorrect(corrected, error);
    Validate(corrected, error);
    std::shared_ptr<const ArticulatedBodyShape> shape = GetArticulatedShape(corrected, error);
    if (!error.IsOK() || shape == nullptr) {
        return nullptr;
    }
    Actor* actor = CreateArticulatedActorImpl(corrected, shape, error);
    if (actor == nullptr) {
        return nullptr;
    }
    if (corrected.skin.has_value()) {
        KeepSkinExportParams(actor, *corrected.skin);
    }
    Error lookup;
    const entt::entity e = GetEntity(_registry, actor->GetHandle(), lookup);
    if (lookup.IsOK()) {
        WarnAboutLinkMassSpan(_registry, e, corrected.name);
    }
    return actor;
}

void SceneImpl::KeepSkinExportParams(Actor* actor, const ArticulatedSkinParams& skin) {
    Error lookup;
    const entt::entity e = GetEntity(_registry, actor->GetHandle(), lookup);
    TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
    auto& exportParams = _registry.emplace_or_replace<CArticulatedSkinExportParams>(e);
    exportParams.boundaryElementType = skin.boundaryElementType;
    exportParams.boundarySubsampling = skin.boundarySubsampling;
}

Actor* SceneImpl::CreateArticulatedActorImpl(const ArticulatedActorParams& params,
                                             const std::shared_ptr<const ArticulatedBodyShape>& shape,
                                             Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    std::shared_ptr<const Shape> skinShape;
    if (params.skin.has_value()) {
        skinShape = ResolveSkinShape(*_context, params.skin->shape, error);
        if (!error.IsOK()) {
            return nullptr;
        }
    }
    if (skinShape != nullptr && articulated::GetReducedDofsSize(shape->GetTables().jointDofInfos) == 0) {
        TARVO_SET_ERROR(error, "A zero-DOF articulated actor (all joints are Hard) cannot have a skin.");
        return nullptr;
    }

    // A failed creation leaves the scene as it found it: the filter table is kept to be put back
    // (link layers may have named new layers), and the links made so far are destroyed.
    const CContactFilterTable filterBefore = _registry.ctx().get<CContactFilterTable>();
    const size_t numLinks = size_t(shape->GetNumLinks());
    std::vector<ActorHandle> links(numLinks);
    std::vector<ShapeHandle> linkShapes(numLinks);
    Actor* actor = nullptr;
    std::optional<CLinkPairHolds> holds;
    // A robot too large for the memory left is refused like any other bad robot: the links made
    // so far go, and the scene is as it was.
    try {
        CreateArticulatedLinkActorsImpl(
            params.name, Span<const ArticulatedLinkParams>(params.links.data(), params.links.size()),
            skinShape == nullptr, shape.get(), params.worldFromRoot, Span<ActorHandle>(links.data(), links.size()),
            Span<ShapeHandle>(linkShapes.data(), linkShapes.size()), error);
        if (error.IsOK()) {
            std::vector<GraphNode> nodes;
            std::vector<GraphEdge> edges;
            BuildLinkGraph(Span<const ActorHandle>(links.data(), links.size()), *shape,
                           Span<const ShapeHandle>(linkShapes.data(), linkShapes.size()), nodes, edges);
            DisableContactForAdjacentActors(this, Span<const GraphNode>(nodes.data(), nodes.size()),
                                            Span<const GraphEdge>(edges.data(), edges.size()), error);
            holds = DisableContactForOverlappingLinks(this, Span<const GraphNode>(nodes.data(), nodes.size()), error);
        }
        if (error.IsOK()) {
            actor = CreateArticulatedActorImpl(params, true, shape, Span<const ActorHandle>(links.data(), links.size()),
                                               skinShape, error);
        }
        if (actor != nullptr && holds.has_value()) {
            Error lookup;
            const entt::entity robot = GetEntity(_registry, actor->GetHandle(), lookup);
            TARVO_ASSERT(lookup.IsOK());
            _registry.emplace<CLinkPairHolds>(robot, std::move(*holds));
        }
    } catch (const std::bad_alloc&) {
        actor = nullptr;
        TARVO_SET_ERROR(error, "Out of memory while creating the robot.");
    }
    if (actor == nullptr) {
        // Links the articulated actor took over went with it; these are the others.
        for (const ActorHandle link : links) {
            if (GetActor(link) != nullptr) {
                DestroyActor(link);
            }
        }
        _registry.ctx().get<CContactFilterTable>() = filterBefore;
    }
    return actor;
}

void SceneImpl::CreateArticulatedLinkActorsImpl(std::string_view articulationName,
                                                Span<const ArticulatedLinkParams> linkParams, bool linksUseContact,
                                                const ArticulatedBodyShape* shape, const TransformRT& worldFromRoot,
                                                Span<ActorHandle> outLinks, Span<ShapeHandle> outLinkShapes,
                                                Error& error) {
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Requires an articulated shape");
    }
    if (!error.IsOK()) {
        return;
    }
    const ArticulatedBodyShape::Tables& tables = shape->GetTables();
    TARVO_ASSERT_MSG(tables.linkTransforms.size() == tables.linkNames.size(),
                     "Bone data arrays should be equal length for any ArticulatedBodyShape that was created "
                     "successfully.");
    const size_t numLinks = std::min(tables.linkTransforms.size(), tables.linkNames.size());
    TARVO_ASSERT_MSG(numLinks > 0, "Every ArticulatedBodyShape should have at least one link");
    if (linkParams.size() != numLinks) {
        TARVO_SET_ERROR(error, "Incorrect number of link params. Expected one per link in the articulated shape.");
    }
    if (outLinks.size() != numLinks) {
        TARVO_SET_ERROR(error, "Output array is the wrong length. Expected one entry per link.");
    }
    if (outLinkShapes.size() != numLinks) {
        TARVO_SET_ERROR(error, "Output shape array is the wrong length. Expected one entry per link.");
    }
    if (!error.IsOK()) {
        return;
    }
    const std::string baseName = articulationName.empty() ? std::string("unnamed_articulation")
                                                          : std::string(articulationName);
    const std::vector<bool> fixed = FixedLinkMask(*shape);
    for (size_t i = 0; i < numLinks && error.IsOK(); ++i) {
        const ArticulatedLinkParams& link = linkParams[i];
        outLinkShapes[i] = link.shape;
        const std::string linkName = tables.linkNames[i].empty() ? "link_" + std::to_string(i)
                                                                 : std::string(tables.linkNames[i].c_str());
        RigidActorParams rigid;
        rigid.name = baseName + "/" + linkName;
        rigid.layer = link.layer;
        rigid.colliderType = link.colliderType;
        rigid.contact = link.contact;
        rigid.hasGravity = link.hasGravity;
        rigid.density = link.density;
        rigid.mass = link.mass;
        rigid.centerOfMass = link.centerOfMass;
        rigid.momentOfInertia = link.momentOfInertia;
        rigid.boundaryElementType = link.boundaryElementType;
        rigid.boundarySubsampling = link.boundarySubsampling;
        rigid.worldFromLocal = worldFromRoot * tables.linkTransforms[i];

        std::shared_ptr<const Shape> linkShape;
        if (link.shape.value != 0) {
            linkShape = _context->GetShapeSharedPtr(link.shape);
            if (linkShape == nullptr) {
                TARVO_SET_ERROR(error,
                                "Articulated link shape must be empty or refer to an existing ShapeHandle in this Context.");
                return;
            }
        } else if (!fixed[i] &&
                   (link.mass.has_value() || link.centerOfMass.has_value() || link.momentOfInertia.has_value())) {
            // A shapeless link has no mass properties of its own; say so rather than drop them
            // silently. A link welded to the world moves with nothing, so its mass changes nothing.
            TARVO_LOG_WARNING("Articulated link \"%s\" has no shape: its mass, centre of mass and moment of inertia "
                              "are ignored and it carries no inertia. Give the link a shape to give it mass.",
                              rigid.name.c_str());
        }
        Actor* actor = CreateRigidActorImpl(rigid, true, linksUseContact && !fixed[i], linkShape, error);
        if (actor != nullptr) {
            outLinks[i] = actor->GetHandle();
        }
    }
}

Actor* SceneImpl::CreateArticulatedActorImpl(const ArticulatedActorParams& params, bool withSkinContact,
                                             const std::shared_ptr<const ArticulatedBodyShape>& shape,
                                             Span<const ActorHandle> links,
                                             const std::shared_ptr<const Shape>& skinShape, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    const entt::entity e = _registry.create();
    const ActorHandle handle = ActorHandle::FromParts(_handle, entt::to_integral(e));
    _registry.emplace<CActorInterface>(e, CActorInterface{CreateActorInterface(_registry, e, this)});

    try {
        articulated::compound::InitArticulatedBodyActor(_registry, e, {params, withSkinContact, shape, skinShape, links},
                                                        error);
        CreateArticulatedActorCycleJointsImpl(params, *shape, e, links, error);
        CreateArticulatedActorJointLimitsImpl(e, params, *shape, error);
    } catch (const std::bad_alloc&) {
        // The part-built actor goes here; the caller takes back the links.
        DiscardNewArticulatedActor(e);
        throw;
    }
    if (!error.IsOK()) {
        DiscardNewArticulatedActor(e);
        return nullptr;
    }
    TARVO_ASSERT_MSG(shape != nullptr, "Invalid shape");
    const std::vector<bool> fixed = FixedLinkMask(*shape);
    for (size_t i = 0; i < links.size() && i < fixed.size(); ++i) {
        if (fixed[i]) {
            Error lookup;
            const entt::entity link = GetEntity(_registry, links[i], lookup);
            if (link != entt::null) {
                _registry.emplace_or_replace<TagStaticActor>(link);
            }
        }
    }
    if (_registry.ctx().contains<TagDifferentiableScene>()) {
        articulated::compound::InitDifferentiableActor(_registry, e, error);
        if (!error.IsOK()) {
            DiscardNewArticulatedActor(e);
            return nullptr;
        }
    }
    NumberNewActor(e);
    ++_numActors;
    _registry.emplace<TagFullyInitialized>(e);
    ValidateNewActorComposition(e);
    return GetActor(handle);
}

void SceneImpl::CreateArticulatedActorCycleJointsImpl(const ArticulatedActorParams& params,
                                                      const ArticulatedBodyShape& shape, entt::entity actor,
                                                      Span<const ActorHandle> links, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const ArticulatedBodyShape::Tables& tables = shape.GetTables();
    const size_t numLinks = links.size();
    const size_t numJoints = tables.jointTypes.size();
    if (numJoints < numLinks) {
        TARVO_SET_ERROR(error, "Array size mismatch");
        return;
    }
    if (numJoints == numLinks) {
        return;
    }
    auto& cycles = _registry.get_or_emplace<CArticulatedCycleJoints>(actor).constraints;
    cycles.reserve(numJoints - numLinks);
    for (size_t j = numLinks; j < numJoints && error.IsOK(); ++j) {
        const size_t k = j - numLinks;
        const int32_t p = tables.jointParentLinks[j];
        const int32_t c = tables.jointChildLinks[j];
        const TransformRT& childLinkToJoint = tables.jointFromChildLinkTransforms[j];
        // The joint origin in the child link's frame, then the same point in the parent link's frame
        // through the rest transforms of both links.
        const NdArray<float, 3> localPosB = childLinkToJoint.Inverse().translation;
        const TransformRT& child = tables.linkTransforms[size_t(c)];
        const TransformRT& parent = tables.linkTransforms[size_t(p)];
        const NdArray<float, 3> inChild = child.rotation.Rotate(localPosB);
        const NdArray<float, 3> inRoot = {inChild[0] + child.translation[0] - parent.translation[0],
                                          inChild[1] + child.translation[1] - parent.translation[1],
                                          inChild[2] + child.translation[2] - parent.translation[2]};
        const NdArray<float, 3> localPosA = parent.rotation.Conjugate().Rotate(inRoot);

        RigidSphericalJointConstraintParams joint;
        joint.stiffness = params.cycles[k].stiffness;
        joint.damping = 0.0f;
        joint.saturation = -1.0f;
        joint.localPosA = localPosA;
        joint.localPosB = localPosB;
        joint.actorA = links[size_t(p)];
        joint.actorB = links[size_t(c)];
        Constraint* constraint = CreateRigidSphericalJointConstraint(joint, error);
        if (constraint != nullptr) {
            _registry.get<CArticulatedCycleJoints>(actor).constraints.push_back(constraint->GetHandle());
        }
    }
}

void SceneImpl::CreateArticulatedActorJointLimitsImpl(entt::entity actor, const ArticulatedActorParams& params,
                                                      const ArticulatedBodyShape& shape, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    _registry.get_or_emplace<CArticulatedJointLimits>(actor);
    const ArticulatedBodyShape::Tables& tables = shape.GetTables();
    if (tables.jointMinLimits.empty() || tables.jointMaxLimits.empty()) {
        return;
    }
    _registry.get<CArticulatedJointLimits>(actor).constraints.reserve(params.joints.size());
    const ActorHandle handle = ActorHandle::FromParts(_handle, entt::to_integral(actor));
    for (size_t i = 0; i < params.joints.size() && error.IsOK(); ++i) {
        const NdArray<float, 3>& l = tables.jointMinLimits[i];
        const NdArray<float, 3>& u = tables.jointMaxLimits[i];
        if (l[0] == -kInf && l[1] == -kInf && l[2] == -kInf && u[0] == kInf && u[1] == kInf && u[2] == kInf) {
            continue;
        }
        const ArticulatedJointParams& joint = params.joints[i];
        Constraint* constraint = nullptr;
        switch (tables.jointTypes[i]) {
        case ArticulatedJointType::Free:
        case ArticulatedJointType::Hard:
            continue;
        case ArticulatedJointType::Prismatic:
        case ArticulatedJointType::Revolute: {
            // A side whose projection is not a number is unbounded on that side.
            float a = ProjectLimitOnAxis(tables.jointAxes[i], l);
            float b = ProjectLimitOnAxis(tables.jointAxes[i], u);
            a = std::isnan(a) ? -kInf : a;
            b = std::isnan(b) ? kInf : b;
            float lo = std::min(a, b);
            float hi = std::max(a, b);
            if (!std::isfinite(lo)) {
                if (!std::isfinite(hi)) {
                    continue;
                }
                lo = -kInf;
            }
            if (!std::isfinite(hi)) {
                hi = kInf;
            }
            auto range = LimitParams<ArticulatedSingleDofRangeConstraintParams>(joint, handle, i);
            range.dofIndex = 0;
            range.minValue = lo;
            range.maxValue = hi;
            constraint = CreateArticulatedSingleDofRangeConstraint(range, error);
            break;
        }
        case ArticulatedJointType::Spherical: {
            auto range = LimitParams<Articulated3dRotationRangeConstraintParams>(joint, handle, i);
            range.minValues = l;
            range.maxValues = u;
            constraint = CreateArticulated3dRotationRangeConstraint(range, error);
            break;
        }
        default:
            TARVO_SET_ERROR(error, "Invalid articulated joint type");
            return;
        }
        if (constraint != nullptr) {
            _registry.get<CArticulatedJointLimits>(actor).constraints.push_back(constraint);
        }
    }
}

void SceneImpl::DiscardNewArticulatedActor(entt::entity e) {
    // The joint limits act on the actor itself; its links' constraints go with the links.
    if (const auto* members = _registry.try_get<CConstraintMemberInfo>(e)) {
        const std::vector<entt::entity> constraints = members->constraints;
        for (const entt::entity constraint : constraints) {
            DestroyConstraint(ConstraintHandle::FromParts(_handle, entt::to_integral(constraint)));
        }
    }
    _registry.ctx().get<CContactFilterTable>().RemoveEntity(e);
    if (_registry.all_of<CActorInfo, CIslandMemberInfo>(e)) {
        // Its links leave first (DiscardNewEntity), so that the island is not left listing them.
        if (_registry.all_of<TagArticulatedActor>(e)) {
            DestroyAllItemsInArticulatedActor(e);
        }
        island::RemoveActor(_registry, e);
    }
    DiscardNewEntity(e);
}

// ---- soft skinned actors

namespace {

// The refusals on the request alone, before any shape is resolved.
bool CheckSoftSkinnedRequest(const SoftSkinnedActorParams& params,
                             const experimental::ExperimentalSoftSkinnedActorParams& experimentalParams,
                             const std::shared_ptr<const ArticulatedBodyShape>& shape, Error& error) {
    const DynamicArray<experimental::ExperimentalSoftActorParams>& experimentalParts =
        experimentalParams.experimentalSoftParams;
    if (!experimentalParts.empty() && experimentalParts.size() != params.softParams.size()) {
        TARVO_SET_ERROR(error, "Unexpected number of experimental soft actor params. Expected one for each soft actor "
                               "or zero.");
        return false;
    }
    // The posed terms of a reduced part are projected on the whole part; an element-level
    // projection would meet the body assembly's check at the first step.
    for (const experimental::ExperimentalSoftActorParams& part : experimentalParts) {
        if (part.isRom && part.rom.romProjectionStrategy != experimental::RomProjectionStrategy::ActorLevelProjection) {
            TARVO_SET_ERROR(error, "The dedicated assembly logic for soft skinned actors requires actor-level "
                                   "projection for ROMs.");
            return false;
        }
    }
    if (shape == nullptr) {
        TARVO_SET_ERROR(error, "Invalid articulated shape.");
        return false;
    }
    const ArticulatedBodyShape::Tables& tables = shape->GetTables();
    if (articulated::GetReducedDofsSize(Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(),
                                                                       tables.jointDofInfos.size())) == 0) {
        TARVO_SET_ERROR(error, "A soft-skinned actor cannot be bound to a zero-DOF skeleton (all joints are Hard).");
        return false;
    }
    return true;
}

// The skeleton's skin (none without blending) and every part's tetrahedral mesh shape.
bool ResolveSoftSkinnedShapes(const ContextImpl& context, const SoftSkinnedActorParams& params,
                              std::shared_ptr<const Shape>& skinShape,
                              std::vector<std::shared_ptr<const TetrahedralMeshShape>>& partShapes, Error& error) {
    const ArticulatedActorParams& skeletonParams = params.skeletonParams;
    if (skeletonParams.skin.has_value()) {
        skinShape = ResolveSkinShape(context, skeletonParams.skin->shape, error);
        if (!error.IsOK()) {
            return false;
        }
        if (skinShape == nullptr && skeletonParams.skin->boundarySubsampling.has_value()) {
            TARVO_SET_ERROR(error, "Do not pass skin subsampling settings to non-blended soft skinned actor");
            return false;
        }
    }
    partShapes.reserve(params.softParams.size());
    for (const SoftActorParams& part : params.softParams) {
        partShapes.push_back(std::dynamic_pointer_cast<const TetrahedralMeshShape>(context.GetShapeSharedPtr(part.shape)));
        if (partShapes.back() == nullptr) {
            TARVO_SET_ERROR(error, "Invalid soft shape.");
            return false;
        }
    }
    return true;
}

// An attached part follows its link rigidly: every node weighs 1 on that link alone.
bool AttachPartsRigidly(const DynamicArray<int32_t>& attachLinks,
                        std::vector<std::shared_ptr<const TetrahedralMeshShape>>& partShapes, Error& error) {
    for (size_t i = 0; i < attachLinks.size(); ++i) {
        const std::shared_ptr<const TetrahedralMeshShape>& old = partShapes[i];
        if (old == nullptr || old->GetMesh() == nullptr) {
            TARVO_SET_ERROR(error, "Requires a tetrahedral mesh shape");
            return false;
        }
        old->GetSemaphore().Wait();
        const int32_t numNodes = old->GetMesh()->GetNumNodes();
        auto skinning = std::make_shared<SkinningData>();
        skinning->weightsPerNode = 1;
        skinning->indices.Resize(size_t(numNodes), attachLinks[i]);
        skinning->weights.Resize(size_t(numNodes), 1.0f);
        MeshShapeAttachments attachments = old->GetAttachments();
        attachments.skinning = std::move(skinning);
        partShapes[i] = std::make_shared<const TetrahedralMeshShape>(old->GetMesh(), std::move(attachments),
                                                                     old->GetGridSdf(), old->GetExperimentalData(),
                                                                     old->GetMaterial());
    }
    return true;
}

} // namespace

// What a soft skinned creation has made so far, and the filter table as it was before; a failure
// takes it all back.
struct SceneImpl::SoftSkinnedBuild {
    SoftSkinnedBuild(const CContactFilterTable& filter, size_t numLinks)
        : filterBefore(filter), links(numLinks), linkShapes(numLinks) {}

    const CContactFilterTable filterBefore;
    std::vector<ActorHandle> links;
    std::vector<ShapeHandle> linkShapes;
    std::vector<ActorHandle> parts;
    Actor* skeleton = nullptr;
};

// The parts, then the skeleton with its links, and the filter table as it was.
Actor* SceneImpl::RollBackSoftSkinned(const SoftSkinnedBuild& build) {
    for (const ActorHandle part : build.parts) {
        DestroyActor(part);
    }
    if (build.skeleton != nullptr) {
        DestroyActor(build.skeleton->GetHandle());
    }
    for (const ActorHandle link : build.links) {
        if (GetActor(link) != nullptr) {
            DestroyActor(link);
        }
    }
    _registry.ctx().get<CContactFilterTable>() = build.filterBefore;
    return nullptr;
}

bool SceneImpl::CreateSoftSkinnedSkeleton(const SoftSkinnedActorParams& params,
                                          const std::shared_ptr<const ArticulatedBodyShape>& shape,
                                          const std::shared_ptr<const Shape>& skinShape, SoftSkinnedBuild& build,
                                          Error& error) {
    const ArticulatedActorParams& skeletonParams = params.skeletonParams;
    CreateArticulatedLinkActorsImpl(skeletonParams.name,
                                    Span<const ArticulatedLinkParams>(skeletonParams.links.data(),
                                                                      skeletonParams.links.size()),
                                    params.enableCollidingLinks, shape.get(), skeletonParams.worldFromRoot,
                                    Span<ActorHandle>(build.links.data(), build.links.size()),
                                    Span<ShapeHandle>(build.linkShapes.data(), build.linkShapes.size()), error);
    if (error.IsOK()) {
        build.skeleton =
            CreateArticulatedActorImpl(skeletonParams, false, shape,
                                       Span<const ActorHandle>(build.links.data(), build.links.size()), skinShape, error);
    }
    return build.skeleton != nullptr;
}

bool SceneImpl::MapSoftAttachLinks(const SoftSkinnedActorParams& params, const SoftSkinnedBuild& build,
                                   DynamicArray<int32_t>& attachLinks, Error& error) {
    // Link local names (after the last '/') to link indices.
    std::unordered_map<std::string, int32_t> linkIndex;
    for (size_t i = 0; i < build.links.size(); ++i) {
        Actor* link = GetActor(build.links[i]);
        TARVO_ASSERT_MSG(link, "Invalid actor");
        if (link == nullptr) {
            continue;
        }
        const std::string_view name(link->GetName());
        const size_t slash = name.rfind('/');
        linkIndex.emplace(std::string(slash == std::string_view::npos ? name : name.substr(slash + 1)), int32_t(i));
    }
    for (const std::string& name : params.softAttachLinks) {
        const auto found = linkIndex.find(name);
        if (found == linkIndex.end()) {
            TARVO_SET_ERROR(error, "Invalid link id");
            return false;
        }
        attachLinks.push_back(found->second);
    }
    if (!attachLinks.empty() && attachLinks.size() != params.softParams.size()) {
        TARVO_SET_ERROR(error, "Invalid attachments params");
        return false;
    }
    return true;
}

bool SceneImpl::CreateSoftSkinnedParts(const SoftSkinnedActorParams& params,
                                       const experimental::ExperimentalSoftSkinnedActorParams& experimentalParams,
                                       const std::vector<std::shared_ptr<const TetrahedralMeshShape>>& partShapes,
                                       SoftSkinnedBuild& build, Error& error) {
    const DynamicArray<experimental::ExperimentalSoftActorParams>& experimentalParts =
        experimentalParams.experimentalSoftParams;
    Actor* skeleton = build.skeleton;
    const std::string articulationName = skeleton->GetName()[0] != '\0' ? std::string(skeleton->GetName())
                                                                        : std::string("unnamed_articulation");
    for (size_t i = 0; i < params.softParams.size(); ++i) {
        SoftActorParams part = params.softParams[i];
        part.name = articulationName + "/" + params.softParams[i].name;
        experimental::ExperimentalSoftActorParams experimental =
            experimentalParts.empty() ? experimental::ExperimentalSoftActorParams{} : experimentalParts[i];
        // A part's frame follows the skeleton; re-centring would move it on its own.
        experimental.useRecentering = false;
        Actor* actor = CreateSoftActorImpl(part, experimental, true, partShapes[i], error);
        if (actor == nullptr) {
            return false;
        }
        build.parts.push_back(actor->GetHandle());
        // Held where the shape puts them; added before the part becomes skinned, which refuses
        // boundary-condition setters.
        actor->AddShapeBoundaryConditions(error);
        if (!error.IsOK()) {
            return false;
        }
        // The skinning layer needs the part held: by constrained nodes, or by a reduced basis
        // without rigid dofs, which holds it where it attaches.
        Error lookup;
        if (!_registry.any_of<CDofPositionsBC, TagRomActorFixRigidTransformInSolve>(
                GetEntity(_registry, build.parts.back(), lookup))) {
            TARVO_SET_ERROR(error, "Soft skinned actor must have Dirichlet boundary conditions or it must be a ROM "
                                   "with no rigid dofs");
            return false;
        }
    }
    return true;
}

bool SceneImpl::DisableContactWithinSoftSkinned(const ArticulatedBodyShape& shape,
                                                const DynamicArray<int32_t>& attachLinks,
                                                const SoftSkinnedBuild& build, Error& error) {
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    BuildLinkGraph(Span<const ActorHandle>(build.links.data(), build.links.size()), shape,
                   Span<const ShapeHandle>(build.linkShapes.data(), build.linkShapes.size()), nodes, edges);
    for (size_t i = 0; i < attachLinks.size(); ++i) {
        const int32_t node = int32_t(nodes.size());
        nodes.push_back(GraphNode{build.parts[i], true, {}});
        const int32_t e = int32_t(edges.size());
        edges.push_back(GraphEdge{node, attachLinks[i], false});
        nodes[size_t(node)].edges.push_back(e);
        nodes[size_t(attachLinks[i])].edges.push_back(e);
    }
    DisableContactForAdjacentActors(this, Span<const GraphNode>(nodes.data(), nodes.size()),
                                    Span<const GraphEdge>(edges.data(), edges.size()), error);
    return error.IsOK();
}

bool SceneImpl::SkinSoftSkinnedParts(const SoftSkinnedActorParams& params,
                                     const std::shared_ptr<const Shape>& skinShape, DynamicArray<int32_t>& attachLinks,
                                     const SoftSkinnedBuild& build, Error& error) {
    const ActorHandle skeletonHandle = build.skeleton->GetHandle();
    Error lookup;
    const entt::entity skeletonEntity = GetEntity(_registry, skeletonHandle, lookup);
    for (const ActorHandle part : build.parts) {
        const entt::entity e = GetEntity(_registry, part, lookup);
        skinned::InitSkinnedActor(_registry, e, params, skinShape == nullptr, skeletonHandle, error);
        if (!error.IsOK()) {
            return false;
        }
    }
    blended::InitBlendedActor(_registry, skeletonEntity, params.skeletonParams,
                              Span<const ActorHandle>(build.parts.data(), build.parts.size()), skinShape, error);
    if (!error.IsOK()) {
        return false;
    }
    if (!attachLinks.empty()) {
        _registry.emplace<CSoftAttachmentLinks>(skeletonEntity).softAttachLinks = std::move(attachLinks);
    }
    return true;
}

Actor* SceneImpl::CreateSoftSkinnedActorImpl(const SoftSkinnedActorParams& params,
                                             const experimental::ExperimentalSoftSkinnedActorParams& experimentalParams,
                                             const std::shared_ptr<const ArticulatedBodyShape>& shape, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    if (!CheckSoftSkinnedRequest(params, experimentalParams, shape, error)) {
        return nullptr;
    }
    std::shared_ptr<const Shape> skinShape;
    std::vector<std::shared_ptr<const TetrahedralMeshShape>> partShapes;
    if (!ResolveSoftSkinnedShapes(*_context, params, skinShape, partShapes, error)) {
        return nullptr;
    }

    // From here a failure takes back everything made.
    SoftSkinnedBuild build(_registry.ctx().get<CContactFilterTable>(), size_t(shape->GetNumLinks()));
    if (!CreateSoftSkinnedSkeleton(params, shape, skinShape, build, error)) {
        return RollBackSoftSkinned(build);
    }
    DynamicArray<int32_t> attachLinks;
    if (!MapSoftAttachLinks(params, build, attachLinks, error) || !AttachPartsRigidly(attachLinks, partShapes, error) ||
        !CreateSoftSkinnedParts(params, experimentalParams, partShapes, build, error) ||
        !DisableContactWithinSoftSkinned(*shape, attachLinks, build, error) ||
        !SkinSoftSkinnedParts(params, skinShape, attachLinks, build, error)) {
        return RollBackSoftSkinned(build);
    }
    return build.skeleton;
}

} // namespace tarvo
