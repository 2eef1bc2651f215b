#include "simulation/pose_exchange.h"

#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::studio {

PoseExchange::PoseExchange()
    : _front(std::make_unique<PrefabExchangeBuffer>()), _middle(std::make_unique<PrefabExchangeBuffer>()),
      _back(std::make_unique<PrefabExchangeBuffer>()) {}

void PoseExchange::Publish(tarvo::Scene* scene, tarvo::Span<const tarvo::ActorHandle> actors) {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    PrefabExchangeBuffer& back = *_back;
    back.names.clear();
    back.transforms.clear();
    for (const tarvo::ActorHandle handle : actors) {
        tarvo::Actor* actor = scene->GetActor(handle);
        if (actor == nullptr) {
            continue;
        }
        switch (actor->GetType()) {
        case tarvo::ActorType::Articulated: {
            const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
            const size_t first = back.transforms.size();
            back.transforms.resize(first + links.size());
            actor->GetLinkTransforms(tarvo::Span<tarvo::TransformRT>(back.transforms.data() + first, links.size()),
                                     error);
            for (const tarvo::ActorHandle link : links) {
                tarvo::Actor* linkActor = scene->GetActor(link);
                back.names.emplace_back(linkActor != nullptr ? linkActor->GetName() : "");
            }
            break;
        }
        case tarvo::ActorType::Rigid:
        case tarvo::ActorType::Soft:
            back.transforms.push_back(actor->GetRootTransform());
            back.names.emplace_back(actor->GetName());
            break;
        default:
            break;
        }
    }
    std::lock_guard<std::mutex> lock(_mutex);
    std::swap(_back, _middle);
    _fresh = true;
}

const PrefabExchangeBuffer* PoseExchange::TakeFresh() {
    std::lock_guard<std::mutex> lock(_mutex);
    if (!_fresh) {
        return nullptr;
    }
    std::swap(_front, _middle);
    _fresh = false;
    return _front.get();
}

} // namespace ordwin::studio
