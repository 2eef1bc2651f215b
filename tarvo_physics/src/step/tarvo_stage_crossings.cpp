#include "step/tarvo_stage_crossings.h"

#include <cmath>
#include <string>

#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"

namespace tarvo::solver {

namespace {

using Registry = entt::basic_registry<entt::entity>;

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
    return std::nullopt;
}

void StiffenActorsPastColliders(Registry& registry, const CIslandDescendants& descendants, float factor) {
    for (const entt::entity actor : descendants.actors) {
        if (Stiffened(registry, actor) || KeepsAnySide<ContactType::Async>(registry, actor) ||
            KeepsAnySide<ContactType::Sync>(registry, actor)) {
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
