/*
 * Reports through the caller's Error that warp flows need a build with libtorch, ignoring the
 * other arguments; both functions always return null, so no flow or map is created here.
 */
#include "tarvo_core/geometry/warp_flow.h"

#include "tarvo_core/geometry/tetrahedral_map.h"

namespace tarvo {

std::shared_ptr<WarpFlow> LoadWarpFlow(std::string_view, Error& error) {
    TARVO_SET_ERROR(error, "WarpFlow requires libtorch. Compile Tarvo with TARVO_USE_TORCH=1 to enable this feature.");
    return nullptr;
}

std::unique_ptr<BaseMap> CreateWarpFlowMap(const std::shared_ptr<const WarpFlow>&, float, Error& error) {
    TARVO_SET_ERROR(error,
                    "WarpFlowMap requires libtorch. Compile Tarvo with TARVO_USE_TORCH=1 to enable this feature.");
    return nullptr;
}

} // namespace tarvo
