/*
 * Destroys the held Filament material instance through its engine, and does nothing when either
 * pointer is null.
 */
#include "tarvo_renderer/mesh/material_instance.h"

#include <filament/Engine.h>
#include <filament/MaterialInstance.h>

namespace tarvo_renderer {

MaterialInstance::~MaterialInstance() {
    if (_engine != nullptr && _instance != nullptr) {
        _engine->destroy(_instance);
    }
    _engine = nullptr;
    _instance = nullptr;
}

} // namespace tarvo_renderer
