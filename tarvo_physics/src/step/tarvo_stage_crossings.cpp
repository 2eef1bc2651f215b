#include "step/tarvo_stage_crossings.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_crossings.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo::solver {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using Vec3 = NdArray<float, 3>;

template <ContactType T> entt::entity KeptSideCollider(const Registry& registry, entt::entity actor) {
    if (const auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor)) {
        for (const ActiveCollision& record : records->value) {
            if (record.result.lostSides > 0) {
                return record.collider;
            }
        }
    }
    return entt::null;
}

template <ContactType T> bool KeepsAnySide(const Registry& registry, entt::entity actor) {
    return KeptSideCollider<T>(registry, actor) != entt::null;
}

// The actor's penalty scale times `factor`, or back at 1 without one.
template <ContactType T> void ScalePenalty(Registry& registry, entt::entity actor, std::optional<float> factor) {
    if (auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor)) {
        records->penaltyScale = factor.has_value() ? records->penaltyScale * *factor : 1.0f;
    }
}

template <ContactType T> bool StiffenedFor(const Registry& registry, entt::entity actor) {
    const auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor);
    return records != nullptr && records->penaltyScale != 1.0f;
}

bool Stiffened(const Registry& registry, entt::entity actor) {
    return StiffenedFor<ContactType::Async>(registry, actor) || StiffenedFor<ContactType::Sync>(registry, actor);
}

// A rigid body whose samples keep their sides, with what a pass over the pair test reads of it.
struct MovingBody {
    entt::entity actor = entt::null;
    // Its translations at the stage start and now, its velocity at the step's start, and how far a
    // point of its padded volume lies from its origin at most.
    Vec3 start;
    Vec3 now;
    Vec3 velocity;
    double reach = 0.0;
};

double DotOf(const Vec3& a, const Vec3& b) {
    return double(a[0]) * b[0] + double(a[1]) * b[1] + double(a[2]) * b[2];
}

Vec3 Minus(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}

std::optional<MovingBody> MovingBodyOf(const Registry& registry, entt::entity actor) {
    const auto* info = registry.try_get<CColliderInfo>(actor);
    const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(actor);
    const auto* velocity = registry.try_get<CRigidVel<TimeStep::Previous>>(actor);
    const auto* params = registry.try_get<ContactParams>(actor);
    if (info == nullptr || volume == nullptr || velocity == nullptr || params == nullptr ||
        ColliderKeepsSides(registry, actor, info->type) != SidesKept::OfRigidBody) {
        return std::nullopt;
    }
    const CRootTransform& root = registry.get<CRootTransform>(actor);
    const Simd<float, 4>& v = velocity->value.vcom;
    return MovingBody{actor, root.worldFromLocalStageStart.translation, root.worldFromLocal.translation,
                      Vec3{v[0], v[1], v[2]}, LeverBound(volume->localShape) + double(GetContactPadding(*params))};
}

// Whether the stage carried `b` wholly past `a`: at the step's start `b` came at `a` on a line that
// meets it (their relative velocity's line from the stage-start placements passes within their
// reaches) and now it lies wholly beyond `a` along that velocity. No motion of one step carries a
// body around another it was thrown straight at: a stage's iterate that did so (two light cubes
// head-on, turned far by the solve, each slipped beside the other) met no sample of either inside
// the other, and no side test found it.
bool CarriedWhollyPast(const MovingBody& a, const MovingBody& b) {
    const Vec3 w = Minus(b.velocity, a.velocity);
    const double speed = std::sqrt(DotOf(w, w));
    const double reach = a.reach + b.reach;
    if (!(speed > 0.0)) {
        return false;
    }
    const Vec3 apart = Minus(b.start, a.start);
    const double along = DotOf(apart, w) / speed;
    const double across = std::sqrt(std::max(0.0, DotOf(apart, apart) - along * along));
    const Vec3 apartNow = Minus(b.now, a.now);
    return along < 0.0 && across < reach && DotOf(apartNow, w) / speed > reach;
}

// The island's rigid bodies (by their place in its list) the stage moved further than any point of
// their volume lies from their origin.
std::vector<size_t> BodiesMovedPastTheirReach(const Registry& registry, const CIslandDescendants& descendants) {
    std::vector<size_t> fast;
    for (size_t i = 0; i < descendants.rigidActors.size(); ++i) {
        const CRootTransform& root = registry.get<CRootTransform>(descendants.rigidActors[i]);
        const Vec3 moved = Minus(root.worldFromLocal.translation, root.worldFromLocalStageStart.translation);
        const auto* volume = registry.try_get<CBoundingVolume<TimeStep::Current>>(descendants.rigidActors[i]);
        if (volume != nullptr) {
            const double lever = LeverBound(volume->localShape);
            if (DotOf(moved, moved) > lever * lever) {
                fast.push_back(i);
            }
        }
    }
    return fast;
}

// The pairs of the island's rigid bodies the stage carried wholly past each other, each once.
// Only a body that moved further than its own reach can be one of them, so that a pile whose bodies
// barely move pays one length a body.
std::vector<std::pair<entt::entity, entt::entity>> PairsCarriedWhollyPast(const Registry& registry,
                                                                       const CIslandDescendants& descendants) {
    std::vector<std::pair<entt::entity, entt::entity>> pairs;
    const std::vector<size_t> fast = BodiesMovedPastTheirReach(registry, descendants);
    std::vector<std::optional<MovingBody>> bodies;
    if (fast.empty()) {
        return pairs;
    }
    bodies.resize(descendants.rigidActors.size());
    for (size_t i = 0; i < bodies.size(); ++i) {
        bodies[i] = MovingBodyOf(registry, descendants.rigidActors[i]);
    }
    for (const size_t i : fast) {
        for (size_t j = 0; j < bodies.size(); ++j) {
            // A pair of two fast bodies is tested from its first.
            const bool otherFast = std::binary_search(fast.begin(), fast.end(), j);
            if (j == i || (otherFast && j < i) || !bodies[i].has_value() || !bodies[j].has_value()) {
                continue;
            }
            if (CarriedWhollyPast(*bodies[i], *bodies[j]) || CarriedWhollyPast(*bodies[j], *bodies[i])) {
                pairs.emplace_back(bodies[i]->actor, bodies[j]->actor);
            }
        }
    }
    return pairs;
}

std::string NameOf(const Registry& registry, entt::entity e) {
    const auto* info = registry.try_get<CActorInfo>(e);
    return info != nullptr && !info->name.empty() ? info->name : "no name";
}

} // namespace

std::optional<PassedCollider> FindPassedCollider(const Registry& registry, const CIslandDescendants& descendants) {
    for (const entt::entity actor : descendants.actors) {
        entt::entity collider = KeptSideCollider<ContactType::Async>(registry, actor);
        if (collider == entt::null) {
            collider = KeptSideCollider<ContactType::Sync>(registry, actor);
        }
        if (collider != entt::null) {
            return PassedCollider{actor, collider};
        }
    }
    const auto pairs = PairsCarriedWhollyPast(registry, descendants);
    if (!pairs.empty()) {
        return PassedCollider{pairs.front().first, pairs.front().second};
    }
    return std::nullopt;
}

bool AnyRigidBodyMovedPastItsReach(const Registry& registry, const CIslandDescendants& descendants) {
    return !BodiesMovedPastTheirReach(registry, descendants).empty();
}

void StiffenActorsPastColliders(Registry& registry, const CIslandDescendants& descendants, float factor) {
    std::vector<entt::entity> carried;
    for (const auto& [a, b] : PairsCarriedWhollyPast(registry, descendants)) {
        carried.push_back(a);
        carried.push_back(b);
    }
    for (const entt::entity actor : descendants.actors) {
        if (Stiffened(registry, actor) || KeepsAnySide<ContactType::Async>(registry, actor) ||
            KeepsAnySide<ContactType::Sync>(registry, actor) ||
            std::find(carried.begin(), carried.end(), actor) != carried.end()) {
            ScalePenalty<ContactType::Async>(registry, actor, factor);
            ScalePenalty<ContactType::Sync>(registry, actor, factor);
        }
    }
}

void UnstiffenActors(Registry& registry, const CIslandDescendants& descendants) {
    for (const entt::entity actor : descendants.actors) {
        ScalePenalty<ContactType::Async>(registry, actor, std::nullopt);
        ScalePenalty<ContactType::Sync>(registry, actor, std::nullopt);
    }
}

void WarnOfPassedCollider(const Registry& registry, const PassedCollider& passed) {
    TARVO_LOG(LogChannel::Warning,
              "Actor '%s' would have passed through '%s' in this step, even with its contacts %.0f times as stiff: "
              "the step ends Diverged and keeps its start, at its velocity.\n",
              NameOf(registry, passed.actor).c_str(), NameOf(registry, passed.collider).c_str(),
              std::pow(double(kPassedStiffening), double(kPassedStiffeningRounds)));
}

} // namespace tarvo::solver
