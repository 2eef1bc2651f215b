#include "tarvo_actor.h"

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_physics/tarvo_scene.h"

#include "tarvo_common_components.h"
#include "tarvo_contact.h"
#include "tarvo_ecs_registry.h"

namespace tarvo {

Actor::~Actor() = default;

namespace {

// The engine's handle object: which registry, which entity, which scene. Everything else is
// looked up in the registry by every operation.
class ActorInterfaceImpl final : public ActorInterface {
public:
    ActorInterfaceImpl(entt::basic_registry<entt::entity>* registry, entt::entity entity, Scene* scene)
        : _registry(registry), _entity(entity), _scene(scene) {}

    ActorHandle GetHandle() override {
        const uint64_t sceneHandle = _scene->GetHandle().value;
        if (sceneHandle == 0 || _entity == entt::null) {
            return ActorHandle{};
        }
        return ActorHandle::FromParts(sceneHandle, entt::to_integral(_entity));
    }
    Context* GetContext() override { return _scene->GetContext(); }
    const Context* GetContext() const override { return static_cast<const Scene*>(_scene)->GetContext(); }
    Scene* GetScene() override { return _scene; }
    const Scene* GetScene() const override { return _scene; }
    const char* GetName() override { return Info().name.c_str(); }
    ActorType GetType() override { return Info().type; }

    ConvergenceStatus GetConvergenceStatus() override {
        const auto* status = _registry->try_get<CConvergenceStatus>(_entity);
        return status != nullptr ? status->stepStatus : ConvergenceStatus::None;
    }

    bool IsStatic() override { return _registry->all_of<TagStaticActor>(_entity); }

    ContactParams GetContactParams(Error& error) override {
        if (!error.IsOK()) {
            return {};
        }
        const auto* params = _registry->try_get<ContactParams>(_entity);
        if (params == nullptr) {
            TARVO_SET_ERROR(error, "ContactParams component not found");
            return {};
        }
        return *params;
    }

    void SetContactParams(const ContactParams& params, Error& error) override {
        if (!error.IsOK()) {
            return;
        }
        auto* stored = _registry->try_get<ContactParams>(_entity);
        if (stored == nullptr) {
            TARVO_SET_ERROR(error, "ContactParams component not found");
            return;
        }
        ValidateContactParams(params, error);
        if (error.IsOK()) {
            *stored = params;
        }
    }

    // None for an actor without collider information.
    ColliderType GetColliderType() override {
        const auto* info = _registry->try_get<CColliderInfo>(_entity);
        return info != nullptr ? info->type : ColliderType::None;
    }

private:
    // Every actor carries its record from its creation.
    const CActorInfo& Info() const { return _registry->get<CActorInfo>(_entity); }

    entt::basic_registry<entt::entity>* _registry;
    entt::entity _entity;
    Scene* _scene;
};

} // namespace

std::unique_ptr<Actor> CreateActorInterface(entt::basic_registry<entt::entity>& registry, entt::entity e,
                                            Scene* scene) {
    TARVO_ASSERT(e != entt::null);
    TARVO_ASSERT(scene != nullptr);
    return std::make_unique<ActorInterfaceImpl>(&registry, e, scene);
}

} // namespace tarvo

namespace tarvo::actor {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CUserData>(registry);
}

bool CanOwnNestedActors(ActorType type) {
    return type == ActorType::Articulated;
}

} // namespace tarvo::actor
