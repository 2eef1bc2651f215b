#pragma once

#include <memory>

#include <filament/Engine.h>
#include <utils/Entity.h>
#include <utils/EntityManager.h>

#include "tarvo_renderer/scene/scene_object.h"

namespace tarvo_renderer {

class MaterialInstance;

// One more drawing of a mesh's buffers on an entity of its own, made by the mesh's GetInstance.
// It points to its mesh without owning it (the mesh must outlive it), holds the material its
// renderable was built with, so the mesh may change or release its own, and tells the mesh when it
// goes. Source provides InstanceMaterial() and InstanceDestroyed() to its instance class.
template <typename Source> class BufferInstance : public SceneObject {
public:
    BufferInstance(filament::Engine* engine, utils::Entity entity, Source* source)
        : SceneObject(engine), _source(source), _entity(entity) {
        if (source != nullptr) {
            HoldMaterial(source->InstanceMaterial());
            RecordRenderableState(source->GetCulling(), source->GetSortPriority(),
                                  source->GetScreenSpaceContactShadows());
        }
    }
    ~BufferInstance() override {
        if (_source != nullptr) {
            _source->InstanceDestroyed(_entity);
        }
        _engine->destroy(_entity);
        utils::EntityManager::get().destroy(_entity);
    }

    utils::Entity GetRootEntity() const override { return _entity; }
    EntityView GetEntities() const override { return EntityView(&_entity, 1); }
    IInstanceable* GetInstanceable() override { return _source; }
    std::shared_ptr<const PickTriangles> GetPickTriangles(utils::Entity entity) const override {
        return _source != nullptr && entity == _entity ? _source->InstancePickTriangles() : nullptr;
    }

private:
    Source* _source = nullptr;
    utils::Entity _entity;
};

} // namespace tarvo_renderer
