#pragma once

#include <memory>

#include "tarvo_physics/tarvo_debug_server.h"

namespace tarvo {

class Context;
class Scene;

namespace dbg {

// The context's debug server, idle; context must be the engine's context implementation (it is
// not kept).
std::unique_ptr<DebugServerInternal> CreateDebugServer(Context* context);

// Whether server lists scene: an asynchronous scene leaves the list before its loop ends, so the
// loop's own destruction of the scene finds it gone.
bool ListsScene(const DebugServerInternal& server, const Scene* scene);

} // namespace dbg
} // namespace tarvo
