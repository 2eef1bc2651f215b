#include "step/tarvo_stage_crossings.h"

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

void WarnOfPassedCollider(const Registry& registry, const PassedCollider& passed) {
    TARVO_LOG(LogChannel::Warning,
              "Actor '%s' would have passed through '%s' in this step: the step ends Diverged and keeps its start.\n",
              NameOf(registry, passed.actor).c_str(), NameOf(registry, passed.collider).c_str());
}

} // namespace tarvo::solver
