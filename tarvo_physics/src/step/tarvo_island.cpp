#include "step/tarvo_island.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_entity_positions.h"
#include "rigid/tarvo_rigid.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {

// Registry context values of the island module.

// The scene-wide single-island switch, and the island that collects every actor while single-island
// mode lasts (null otherwise).
struct CGlobalIsland {
    entt::entity island = entt::null;
    bool forceSingleIsland = false;
    // Set at the end of each pre-step. The offsets follow from the islands' member lists and the
    // actors' sizes: a member joins or leaves an island only with a change of structure (its
    // membership component, the island's change tag), and an actor's size is set when it is made.
    ecs::StructureMark laidOut;
};

struct CIslandTestConfig {
    std::function<void()> preIslandUpdate;
    std::function<void()> postIslandUpdate;
};

// Scratch of the split phase, kept between steps so that a step does not allocate it again.
//   islands          the islands to examine, then one slot per possible new island
//   actorPartitions  one label per top-level actor of the island being examined (-1: none yet)
//   positions        the position of each of those actors in the island's list
//   parents          the union-find parent of each label given out in that island
struct CTempIslandPartitioningData {
    std::vector<entt::entity> islands;
    std::vector<int32_t> actorPartitions;
    EntityPositions positions;
    std::vector<int32_t> parents;
};

namespace island {
namespace {

constexpr size_t kReservedPartitioningEntries = 64;
// Above these an island's step is worth spreading over the workers.
constexpr int32_t kMaxSingleThreadedDofs = 127;
constexpr int64_t kMaxSingleThreadedContactSamples = 5999;
// Below this many unknowns a rod or shell island steps faster on one thread than with its
// loops handed out: every hand-off costs a wake-up and cold caches on the worker, more than the
// loop's share of such an island (bench/README.md, "The step's scheduling").
constexpr int32_t kMaxSmallWorkDofs = 1200;

using SyncPotentialColliders = CConservativePotentialColliders<ContactType::Sync>;

bool ByEntityValue(entt::entity a, entt::entity b) {
    return entt::to_integral(a) < entt::to_integral(b);
}

// The storage of T, or null while no entity ever had a T; unlike reg.storage<T>(), it makes none.
template <typename T> auto* FindStorage(Registry& reg) {
    return const_cast<std::remove_const_t<std::remove_pointer_t<decltype(std::as_const(reg).storage<T>())>>*>(
        std::as_const(reg).storage<T>());
}

// Moves the actor and its nested members to another island; isNested stays.
void ReassignIsland(Registry& reg, entt::entity actor, entt::entity island) {
    if (auto* info = reg.try_get<CIslandMemberInfo>(actor)) {
        info->island = island;
    }
    if (const auto* group = reg.try_get<CGroupMembers>(actor)) {
        for (const entt::entity child : group->actors) {
            ReassignIsland(reg, child, island);
        }
    }
}

// Moves every member of `from` into `into` and destroys `from`.
void Merge(Registry& reg, entt::entity from, entt::entity into) {
    {
        CIslandMembers& source = reg.get<CIslandMembers>(from);
        CIslandMembers& target = reg.get<CIslandMembers>(into);
        target.actors.insert(target.actors.end(), source.actors.begin(), source.actors.end());
        target.constraints.insert(target.constraints.end(), source.constraints.begin(), source.constraints.end());
        for (const entt::entity actor : source.actors) {
            ReassignIsland(reg, actor, into);
        }
    }
    // Destroying `from` may move `into`'s components within their storages: no reference is kept.
    reg.destroy(from);
    MarkChanged(reg, into);
}

// ---- split phase

// Labels are joined through a union-find over the labels (each root is its set's smallest label)
// and partners are found through an index of the island's actors, so labelling an island of m
// actors costs about m look-ups rather than m^2.
struct SplitLabels {
    const std::vector<entt::entity>& actors;
    std::vector<int32_t>& actorPartitions;
    EntityPositions& positions;
    std::vector<int32_t>& parent;
    int32_t merges = 0;

    int32_t Root(int32_t label) {
        while (parent[size_t(label)] != label) {
            parent[size_t(label)] = parent[size_t(parent[size_t(label)])];
            label = parent[size_t(label)];
        }
        return label;
    }
};

// Joins the label of the top-level actor at `current` with those of the top-level actors of the
// island that `x` (that actor or one of its nested members) may touch.
void LabelFrom(const Registry& reg, entt::entity x, size_t current, SplitLabels& labels) {
    const auto* partners = reg.try_get<SyncPotentialColliders>(x);
    if (partners == nullptr) {
        return;
    }
    std::vector<int32_t>& parts = labels.actorPartitions;
    for (entt::entity p : partners->value) {
        // A nested partner counts as the top-level actor that contains it.
        while (const auto* info = reg.try_get<CIslandMemberInfo>(p)) {
            if (!info->isNested) {
                break;
            }
            const auto* groupInfo = reg.try_get<CGroupMemberInfo>(p);
            if (groupInfo == nullptr) {
                break;
            }
            p = groupInfo->group;
        }
        if (p == labels.actors[current] || !reg.all_of<CIslandMemberInfo>(p)) {
            continue;
        }
        const int32_t found = labels.positions.Find(p);
        if (found < 0) {
            continue;
        }
        const size_t j = size_t(found);
        const int32_t l = labels.Root(parts[current]);
        if (parts[j] == -1) {
            parts[j] = l;
            continue;
        }
        const int32_t c = labels.Root(parts[j]);
        if (c == l) {
            continue;
        }
        // Labels are handed out in visiting order and the smaller one wins, so one pass over the
        // actors suffices.
        labels.parent[size_t(std::max(c, l))] = std::min(c, l);
        ++labels.merges;
    }
}

void LabelFromGroup(const Registry& reg, entt::entity actor, size_t current, SplitLabels& labels) {
    LabelFrom(reg, actor, current, labels);
    if (const auto* group = reg.try_get<CGroupMembers>(actor)) {
        for (const entt::entity child : group->actors) {
            LabelFromGroup(reg, child, current, labels);
        }
    }
}

// Splits islands[k] into its connected parts; the part of its first listed actor keeps the
// entity, each other part is appended to islands as a new island.
void SplitIsland(Registry& reg, std::vector<entt::entity>& islands, std::vector<int32_t>& actorPartitions,
                 EntityPositions& positions, std::vector<int32_t>& parents, size_t k) {
    const entt::entity island = islands[k];
    // CIslandMembers storage only grows below (new islands), which never moves components.
    std::vector<entt::entity>& actors = reg.get<CIslandMembers>(island).actors;
    const size_t m = actors.size();
    actorPartitions.assign(m, -1);
    int32_t count = 0;
    positions.Build(Span<const entt::entity>(actors.data(), m));
    parents.clear();
    SplitLabels labels{actors, actorPartitions, positions, parents};
    for (size_t a = 0; a < m; ++a) {
        if (actorPartitions[a] == -1) {
            labels.parent.push_back(count);
            actorPartitions[a] = count++;
        }
        LabelFromGroup(reg, actors[a], a, labels);
    }
    for (int32_t& label : actorPartitions) {
        label = labels.Root(label);
    }

    const int32_t numUniquePartitions = count - labels.merges;
    if (numUniquePartitions < 2) {
        return;
    }
    // Slot base + L - 1 belongs to label L >= 1; labels freed by merges leave their slots null.
    const int64_t base = isize(islands);
    islands.resize(size_t(base + count - 1), entt::null);
    for (size_t i = m - 1; i >= 1; --i) {
        TARVO_ASSERT(actorPartitions[i] >= 0);
        const int32_t label = actorPartitions[i];
        if (label <= 0) {
            continue;
        }
        const int64_t newIslandIndex = base + label - 1;
        TARVO_ASSERT(newIslandIndex < isize(islands));
        if (newIslandIndex >= isize(islands)) {
            continue;
        }
        if (islands[size_t(newIslandIndex)] == entt::null) {
            islands[size_t(newIslandIndex)] = CreateEmpty(reg);
        }
        const entt::entity newIsland = islands[size_t(newIslandIndex)];
        const entt::entity actor = actors[i];
        actors[i] = actors.back();
        actors.pop_back();
        reg.get<CIslandMembers>(newIsland).actors.push_back(actor);
        ReassignIsland(reg, actor, newIsland);
        MarkChanged(reg, island);
        MarkChanged(reg, newIsland);
    }
    islands.erase(std::remove(islands.begin() + base, islands.end(), entt::null), islands.end());
    const int64_t numNewIslands = isize(islands) - base;
    TARVO_ASSERT(numNewIslands == numUniquePartitions - 1);
}

void MergePotentialColliders(Registry& reg) {
    // Most steps of a settled scene have no partners at all: one walk over the packed lists then
    // replaces the view's per-entity look-ups, and a broad phase without a collider leaves no
    // list to walk.
    const auto* colliders = FindStorage<SyncPotentialColliders>(reg);
    if (colliders == nullptr || contact::ConservativeListsLeftEmpty(reg)) {
        return;
    }
    bool anyPartner = false;
    for (size_t position = 0; position < colliders->size() && !anyPartner; ++position) {
        anyPartner = !colliders->value_at(position).value.empty();
    }
    if (!anyPartner) {
        return;
    }
    for (const entt::entity e : reg.view<SyncPotentialColliders, CIslandMemberInfo>()) {
        const entt::entity i = reg.get<CIslandMemberInfo>(e).island;
        for (const entt::entity p : reg.get<SyncPotentialColliders>(e).value) {
            const auto* partner = reg.try_get<CIslandMemberInfo>(p);
            if (partner != nullptr && partner->island != i) {
                Merge(reg, partner->island, i);
            }
        }
    }
}

void SplitDisconnected(Registry& reg) {
    CTempIslandPartitioningData& scratch = reg.ctx().get<CTempIslandPartitioningData>();
    std::vector<entt::entity>& islands = scratch.islands;
    islands.clear();
    // Last packed island first, as the registry walks; read by position, without look-ups.
    const auto& storage = reg.storage<CIslandMembers>();
    for (size_t position = storage.size(); position-- > 0;) {
        if (storage.value_at(position).actors.size() >= 2) {
            islands.push_back(storage.data()[position]);
        }
    }
    // Islands made by a split are appended behind the candidates and not examined again.
    const size_t n = islands.size();
    for (size_t k = 0; k < n; ++k) {
        SplitIsland(reg, islands, scratch.actorPartitions, scratch.positions, scratch.parents, k);
    }
}

void GatherIntoGlobalIsland(Registry& reg, CGlobalIsland& global) {
    auto& islandTags = reg.storage<TagIsland>();
    if (!reg.valid(global.island) && islandTags.size() > 0) {
        global.island = CreateEmpty(reg);
    }
    // The walk survives removing the current entity (the storage's last entry takes its place,
    // and that one was visited already).
    for (const entt::entity x : islandTags) {
        if (x != global.island) {
            Merge(reg, x, global.island);
        }
    }
}

void AppendDescendants(const Registry& reg, entt::entity actor, CIslandDescendants& d) {
    d.actors.push_back(actor);
    if (reg.all_of<TagCompoundActor>(actor)) {
        d.compoundActors.push_back(actor);
    }
    if (reg.all_of<TagRigidActor>(actor)) {
        d.rigidActors.push_back(actor);
    }
    if (reg.all_of<TagSoftActor>(actor)) {
        d.softActors.push_back(actor);
    }
    if (reg.all_of<TagShellActor>(actor)) {
        d.shellActors.push_back(actor);
    }
    if (reg.all_of<TagRodActor>(actor)) {
        d.rodActors.push_back(actor);
    }
    if (reg.all_of<TagSoftSkinnedActor>(actor)) {
        d.softSkinnedActors.push_back(actor);
    }
    if (reg.all_of<TagBlendedActor>(actor)) {
        d.blendedActors.push_back(actor);
    }
    if (const auto* group = reg.try_get<CGroupMembers>(actor)) {
        for (const entt::entity child : group->actors) {
            AppendDescendants(reg, child, d);
        }
    }
}

// Past kContactMassSpanLimit the island says so once for each pair of bodies that first share an
// island of two or more members with such a span, naming both; a robot's links are paired like
// any other bodies, its own among them, those without a collider left out.

// The pairs (lighter, heavier) already warned about, kept by the scene.
struct CContactMassSpanWarnings {
    std::vector<std::pair<entt::entity, entt::entity>> warned;
};

void WarnAboutContactMassSpan(Registry& reg, const CIslandMembers& members, const CIslandDescendants& descendants) {
    if (members.actors.size() < 2) {
        return;
    }
    // Only bodies that can touch may touch: a link without a collider (a light frame carrying
    // its mass on a shape that touches nothing) is not named.
    const IslandMassSpan span = CollidingMassSpan(reg, descendants);
    if (!span.PastTheLimit()) {
        return;
    }
    auto* warnings = reg.ctx().find<CContactMassSpanWarnings>();
    if (warnings == nullptr) {
        warnings = &reg.ctx().emplace<CContactMassSpanWarnings>();
    }
    const std::pair<entt::entity, entt::entity> pair{span.lightestBody, span.heaviestBody};
    if (std::find(warnings->warned.begin(), warnings->warned.end(), pair) != warnings->warned.end()) {
        return;
    }
    warnings->warned.push_back(pair);
    TARVO_LOG(LogChannel::Warning,
              "Bodies '%s' (%g kg) and '%s' (%g kg) may touch: their masses span more than the ratio of %g a "
              "single-precision step can hold; their steps may diverge.",
              ActorNameForMessages(reg, span.lightestBody).c_str(), span.lightest,
              ActorNameForMessages(reg, span.heaviestBody).c_str(), span.heaviest, kContactMassSpanLimit);
}

// A soft body whose own weight stresses it at or above its shear modulus is crushed by it (a
// 0.1 m cube of 1e5 kg of a 1e5 Pa material: thousands of times). Its elements turn inside out,
// and its steps stop short with what it rests on thrown; no step can hold such a body. The island
// says so once for each such body when it first shares an island with another.
constexpr double kSelfWeightStressLimit = 1.0;

// The soft bodies already warned about, kept by the scene.
struct CSoftSelfWeightWarnings {
    std::vector<entt::entity> warned;
};

// The stress a soft body's weight puts on its base (soft::OwnWeightPressure) over its weakest
// element's shear modulus. 0 for a material without Lame parameters or without weight.
double SelfWeightStressRatio(const Registry& reg, entt::entity actor) {
    const auto* material = reg.try_get<CSoftMaterialParams>(actor);
    const auto* lame =
        material != nullptr ? std::get_if<materials::PerElementLameParams>(&material->perElement) : nullptr;
    if (lame == nullptr || lame->mu.empty()) {
        return 0.0;
    }
    const double mu = double(*std::min_element(lame->mu.begin(), lame->mu.end()));
    const double ratio = double(soft::OwnWeightPressure(reg, actor)) / mu;
    return mu > 0.0 && std::isfinite(ratio) ? ratio : 0.0;
}

void WarnAboutCrushedSoftBodies(Registry& reg, const CIslandMembers& members) {
    if (members.actors.size() < 2) {
        return;
    }
    for (const entt::entity actor : members.actors) {
        if (!reg.all_of<TagSoftActor>(actor)) {
            continue;
        }
        const double ratio = SelfWeightStressRatio(reg, actor);
        if (!(ratio >= kSelfWeightStressLimit)) {
            continue;
        }
        auto* warnings = reg.ctx().find<CSoftSelfWeightWarnings>();
        if (warnings == nullptr) {
            warnings = &reg.ctx().emplace<CSoftSelfWeightWarnings>();
        }
        if (std::find(warnings->warned.begin(), warnings->warned.end(), actor) != warnings->warned.end()) {
            continue;
        }
        warnings->warned.push_back(actor);
        TARVO_LOG(LogChannel::Warning,
                  "Soft actor '%s' may touch other bodies: its own weight stresses it about %.3g times its "
                  "shear modulus, which crushes it; its steps may throw the bodies it rests on.",
                  ActorNameForMessages(reg, actor).c_str(), ratio);
    }
}

void RebuildChangedIslands(Registry& reg) {
    for (const entt::entity island :
         reg.view<TagIslandCompositionChanged, CIslandMembers, CIslandDescendants>()) {
        CIslandMembers& members = reg.get<CIslandMembers>(island);
        std::sort(members.actors.begin(), members.actors.end(), ByEntityValue);
        std::sort(members.constraints.begin(), members.constraints.end(), ByEntityValue);

        CIslandDescendants& d = reg.get<CIslandDescendants>(island);
        for (std::vector<entt::entity>* list : {&d.actors, &d.compoundActors, &d.rigidActors, &d.softActors,
                                                &d.shellActors, &d.rodActors, &d.softSkinnedActors,
                                                &d.blendedActors}) {
            list->clear();
        }
        for (const entt::entity actor : members.actors) {
            AppendDescendants(reg, actor, d);
        }
        WarnAboutContactMassSpan(reg, members, d);
        WarnAboutCrushedSoftBodies(reg, members);
        // New members: preconditioners built for the old ones must not be reused.
        reg.emplace_or_replace<CIslandPreconditioner>(island, NewPreconditionerStore());
    }
}

// Offsets of the top-level actors, in member order without gaps. Only offsets that change are
// written and tagged, so that the compounds re-lay out only those.
//
// With many islands (free bodies are one each) the walk is a cache miss per actor: the islands are
// checked straight from their storage in parallel, each task writing only its islands' sizes, and
// the few islands whose offsets change are then written and tagged on this thread in view order,
// as the tags' storage is shared, so the tags come in the same order whatever the workers.
void LayOutDofs(Registry& reg) {
    auto* offsets = FindStorage<CDofOffset>(reg);
    const auto* sizes = FindStorage<CActorDofInfo>(reg);
    auto* infos = FindStorage<CIslandDofInfo>(reg);
    const auto* members = FindStorage<CIslandMembers>(reg);
    if (infos == nullptr || members == nullptr) {
        return;
    }
    // Walks one island; with write false it only reports whether an offset would change.
    const auto layOut = [&reg, offsets, sizes](const CIslandMembers& island, CIslandDofInfo& info, bool write) {
        int32_t dof = 0;
        int32_t sol = 0;
        bool changed = false;
        for (const entt::entity x : island.actors) {
            if (auto* offset = offsets != nullptr ? offsets->try_get(x) : nullptr) {
                if (offset->dofsOffset != dof || offset->poseOffset != sol) {
                    changed = true;
                    if (write) {
                        offset->dofsOffset = dof;
                        offset->poseOffset = sol;
                        reg.emplace_or_replace<TagGlobalDofsChanged>(x);
                    }
                }
            }
            if (const auto* size = sizes != nullptr ? sizes->try_get(x) : nullptr) {
                dof += size->dofsSize;
                sol += size->poseSize;
            }
        }
        // Written only when it changes: the island's task reads it on another thread, and an
        // unchanged line stays in that thread's cache.
        if (info.dofsSize != dof || info.solutionSize != sol) {
            info.dofsSize = dof;
            info.solutionSize = sol;
        }
        return changed;
    };
    const int numInfos = int(infos->size());
    std::vector<uint8_t> changed(size_t(numInfos), 0);
    std::atomic<bool> anyChanged{false};
    constexpr int kIslandsPerChunk = 256;
    ParallelForRange("LayOutDofs", 0, numInfos, kIslandsPerChunk, INT_MAX, [&](int begin, int end) {
        bool any = false;
        for (int i = begin; i < end; ++i) {
            const CIslandMembers* island = members->try_get(infos->data()[i]);
            if (island != nullptr && layOut(*island, infos->value_at(size_t(i)), false)) {
                changed[size_t(i)] = 1;
                any = true;
            }
        }
        if (any) {
            anyChanged.store(true, std::memory_order_relaxed);
        }
    });
    if (!anyChanged.load(std::memory_order_relaxed)) {
        return;
    }
    reg.view<CIslandMembers, CIslandDofInfo>().each(
        [&](const entt::entity island, const CIslandMembers& list, CIslandDofInfo& info) {
            if (changed[infos->index(island)] != 0) {
                layOut(list, info, true);
            }
        });
}

template <typename Offset, typename Size> void LayOutOne(Registry& reg, entt::entity x, int32_t& running) {
    if (auto* offset = reg.try_get<Offset>(x); offset != nullptr && offset->value != running) {
        offset->value = running;
    }
    if (const auto* size = reg.try_get<Size>(x)) {
        running += size->value;
    }
}

void LayOutDifferentiable(Registry& reg) {
    for (const entt::entity island : reg.view<CIslandMembers, CIslandDerivedStateInfo, CIslandDiffInputInfo>()) {
        int32_t t = 0;
        int32_t s = 0;
        for (const entt::entity x : reg.get<CIslandMembers>(island).actors) {
            LayOutOne<CDerivedStateOffset, CActorDerivedStateInfo>(reg, x, t);
            LayOutOne<CDiffInputOffset, CActorDiffInputInfo>(reg, x, s);
        }
        reg.get<CIslandDerivedStateInfo>(island).value = t;
        reg.get<CIslandDiffInputInfo>(island).value = s;
    }
}

void RunHook(const std::function<void()>& hook) {
    if (hook) {
        // A copy: the hook may replace itself.
        std::function<void()> call = hook;
        call();
    }
}

} // namespace

void InitializeOnce(Registry& reg) {
    ecs::RegisterComponent<CGlobalIsland>(reg);
    ecs::RegisterComponent<CIslandDescendants>(reg);
    ecs::RegisterComponent<CIslandDofInfo>(reg);
    ecs::RegisterComponent<CIslandMemberInfo>(reg);
    ecs::RegisterComponent<CIslandMembers>(reg);
    ecs::RegisterComponent<CIslandSolverStats>(reg);
    ecs::RegisterComponent<CIslandPreconditioner>(reg);
    ecs::RegisterComponent<CIslandTestConfig>(reg);
    ecs::RegisterComponent<CTempIslandPartitioningData>(reg);
    ecs::RegisterComponent<TagIsland>(reg);
    ecs::RegisterComponent<TagIslandCompositionChanged>(reg);
    ecs::RegisterComponent<TagForceSingleIsland>(reg);

    CTempIslandPartitioningData& scratch = reg.ctx().emplace<CTempIslandPartitioningData>();
    reg.ctx().emplace<CGlobalIsland>();
    scratch.islands.reserve(kReservedPartitioningEntries);
    scratch.actorPartitions.reserve(kReservedPartitioningEntries);
}

bool GetForceSingleIsland(const Registry& reg) {
    return reg.ctx().get<CGlobalIsland>().forceSingleIsland;
}

void SetForceSingleIsland(Registry& reg, bool value) {
    reg.ctx().get<CGlobalIsland>().forceSingleIsland = value;
}

void SetTestCallback_PreIslandUpdate(Registry& reg, std::function<void()> fn) {
    reg.ctx().emplace<CIslandTestConfig>().preIslandUpdate = std::move(fn);
}

void SetTestCallback_PostIslandUpdate(Registry& reg, std::function<void()> fn) {
    reg.ctx().emplace<CIslandTestConfig>().postIslandUpdate = std::move(fn);
}

namespace {

// Whether the island's contact samples are more than `limit`; stops counting once they are.
bool ContactSamplesExceed(const Registry& reg, const CIslandDescendants& descendants, int64_t limit) {
    int64_t samples = 0;
    for (const entt::entity actor : descendants.actors) {
        if (!reg.all_of<TagUseContact>(actor)) {
            continue;
        }
        if (const auto* contactSamples = reg.try_get<CContactSamples<TimeStep::Current>>(actor)) {
            samples += int64_t(contactSamples->positions.size());
            if (samples > limit) {
                return true;
            }
        }
    }
    return false;
}

} // namespace

bool ShouldRunSingleThreaded(const Registry& reg, entt::entity island, const CIslandDescendants& descendants) {
    TARVO_ASSERT_MSG(reg.all_of<TagIsland>(island), "Expected an island.");
    // The cheap tests first.
    if (const auto* dofs = reg.try_get<CIslandDofInfo>(island); dofs != nullptr && dofs->dofsSize > kMaxSingleThreadedDofs) {
        return false;
    }
    for (const entt::entity actor : descendants.actors) {
        if (!reg.any_of<TagRigidActor, TagStaticActor, TagCompoundActor>(actor)) {
            return false;
        }
    }
    return !ContactSamplesExceed(reg, descendants, kMaxSingleThreadedContactSamples);
}

bool IsSmallIslandWork(const Registry& reg, entt::entity island, const CIslandDescendants& descendants) {
    // Islands of bodies and robots alone keep the single-threaded rule above: their piles are
    // chaotic, and the rule decides which of their results hold from one worker count to another.
    if (descendants.rodActors.empty() && descendants.shellActors.empty()) {
        return false;
    }
    const auto* dofs = reg.try_get<CIslandDofInfo>(island);
    if (dofs == nullptr || dofs->dofsSize > kMaxSmallWorkDofs) {
        return false;
    }
    // Volumetric elements cost many times a rod's or a body's unknowns: their islands stay with
    // the single-threaded rule above.
    for (const entt::entity actor : descendants.actors) {
        if (reg.any_of<TagSoftActor, TagBlendedActor, TagSoftSkinnedActor>(actor)) {
            return false;
        }
    }
    return !ContactSamplesExceed(reg, descendants, kMaxSingleThreadedContactSamples);
}

std::vector<entt::entity> SplitIntoOwnIslands(Registry& reg, entt::entity island) {
    std::vector<entt::entity> islands{island};
    while (reg.get<CIslandMembers>(island).actors.size() > 1) {
        // Looked up again each time: making an island may move the storage's components.
        std::vector<entt::entity>& actors = reg.get<CIslandMembers>(island).actors;
        const entt::entity actor = actors.back();
        actors.pop_back();
        const entt::entity own = CreateEmpty(reg);
        reg.get<CIslandMembers>(own).actors.push_back(actor);
        ReassignIsland(reg, actor, own);
        MarkChanged(reg, own);
        islands.push_back(own);
    }
    MarkChanged(reg, island);
    RebuildChangedIslands(reg);
    LayOutDofs(reg);
    reg.clear<TagIslandCompositionChanged>();
    return islands;
}

void PreStep(Registry& reg) {
    const CIslandTestConfig* hooks = reg.ctx().find<CIslandTestConfig>();
    if (hooks != nullptr) {
        RunHook(hooks->preIslandUpdate);
    }

    CGlobalIsland& global = reg.ctx().get<CGlobalIsland>();
    if (global.forceSingleIsland || reg.storage<TagForceSingleIsland>().size() > 0) {
        GatherIntoGlobalIsland(reg, global);
    } else {
        global.island = entt::null;
        MergePotentialColliders(reg);
        SplitDisconnected(reg);
    }

    RebuildChangedIslands(reg);
    // With nothing added or removed since the last pre-step the offsets stand: checking them is a
    // pass over every island's members, from this thread, whose lines the island tasks then fetch
    // back (figures in bench/README.md).
    if (!reg.ctx().get<CGlobalIsland>().laidOut.Holds(reg)) {
        LayOutDofs(reg);
    }
    LayOutDifferentiable(reg);
    reg.clear<TagIslandCompositionChanged>();
    reg.ctx().get<CGlobalIsland>().laidOut.Set(reg);

    if (hooks != nullptr) {
        // Found again: the pre hook may have replaced the configuration.
        if (const CIslandTestConfig* config = reg.ctx().find<CIslandTestConfig>()) {
            RunHook(config->postIslandUpdate);
        }
    }
}

namespace {

// The span over the island's bodies that touches accepts: its dynamic rigid bodies, a robot's
// links among them, and its soft bodies.
template <typename Accepts>
IslandMassSpan MassSpanOf(const Registry& reg, const CIslandDescendants& descendants, const Accepts& accepts) {
    IslandMassSpan span;
    const auto weigh = [&span](entt::entity body, double mass) {
        if (!(mass > 0.0) || !std::isfinite(mass)) {
            return;
        }
        if (mass < span.lightest) {
            span.lightest = mass;
            span.lightestBody = body;
        }
        if (mass > span.heaviest) {
            span.heaviest = mass;
            span.heaviestBody = body;
        }
    };
    for (const entt::entity body : descendants.rigidActors) {
        const auto* inertia = reg.try_get<CRigidBodyInertia>(body);
        if (inertia != nullptr && !reg.all_of<TagStaticActor>(body) && accepts(body)) {
            weigh(body, double(inertia->mass));
        }
    }
    for (const entt::entity body : descendants.softActors) {
        weigh(body, double(soft::GetActorMass(reg, body)));
    }
    return span;
}

} // namespace

IslandMassSpan WidestMassSpan(const Registry& reg, const CIslandDescendants& descendants) {
    return MassSpanOf(reg, descendants, [](entt::entity) { return true; });
}

IslandMassSpan CollidingMassSpan(const Registry& reg, const CIslandDescendants& descendants) {
    return MassSpanOf(reg, descendants, [&reg](entt::entity body) {
        const auto* collider = reg.try_get<CColliderInfo>(body);
        return collider != nullptr && collider->type != ColliderType::None;
    });
}

} // namespace island
} // namespace tarvo
