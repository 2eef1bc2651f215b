#pragma once

#include <memory>
#include <string_view>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/error.h"

namespace tarvo {

class BaseMap;

// A neural flow-map model of a body's shape. Running one needs libtorch, which this build does
// not link, so no model can be made: the type exists for the shapes and colliders that would
// hold one.
class WarpFlow;

// Loads a flow-map model file. Always fails in this build with an error naming the build option
// that enables it (unless the error already holds a failure); returns null.
TARVO_CORE_API std::shared_ptr<WarpFlow> LoadWarpFlow(std::string_view path, Error& error);

// A point map that samples a flow-map model at the given scale, as used by signed-distance
// colliders. Always fails in this build like LoadWarpFlow; returns null.
TARVO_CORE_API std::unique_ptr<BaseMap> CreateWarpFlowMap(const std::shared_ptr<const WarpFlow>& model, float scale,
                                                          Error& error);

} // namespace tarvo
