#pragma once

#include "tarvo_renderer/export.h"

namespace filament {
class Engine;
class MaterialInstance;
} // namespace filament

namespace tarvo_renderer {

// One Filament material instance with the engine that made it. Always held through
// std::shared_ptr by the meshes, scene objects and callers that draw with it; the last holder's
// release destroys the Filament instance through the engine, so every holder must let go before
// the instance's material is destroyed.
class TARVO_RENDERER_API MaterialInstance {
public:
    MaterialInstance(filament::Engine* engine, filament::MaterialInstance* instance)
        : _engine(engine), _instance(instance) {}
    ~MaterialInstance();
    MaterialInstance(const MaterialInstance&) = delete;
    MaterialInstance& operator=(const MaterialInstance&) = delete;

    filament::MaterialInstance* Get() const { return _instance; }

private:
    filament::Engine* _engine = nullptr;
    filament::MaterialInstance* _instance = nullptr;
};

} // namespace tarvo_renderer
