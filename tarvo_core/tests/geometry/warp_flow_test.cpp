/*
 * Checks that, in a build without libtorch, loading a warp flow and creating a map from one both
 * return null and report which library is needed.
 */
#include <gtest/gtest.h>

#include <string>

#include "tarvo_core/geometry/tetrahedral_map.h"
#include "tarvo_core/geometry/warp_flow.h"

namespace tarvo {
namespace {

TEST(WarpFlow, LoadingAndMappingRefuseWithoutLibtorchAndKeepAnEarlierFailure) {
    Error loadError;
    EXPECT_EQ(LoadWarpFlow("flow.pt", loadError), nullptr);
    EXPECT_STREQ(loadError.GetMessage(),
                 "WarpFlow requires libtorch. Compile Tarvo with TARVO_USE_TORCH=1 to enable this feature.");

    Error mapError;
    EXPECT_EQ(CreateWarpFlowMap(nullptr, 1.0f, mapError), nullptr);
    EXPECT_STREQ(mapError.GetMessage(),
                 "WarpFlowMap requires libtorch. Compile Tarvo with TARVO_USE_TORCH=1 to enable this feature.");

    // One Error passes through both failing calls, so the message set first has to survive each of
    // them.
    Error earlier;
    TARVO_SET_ERROR(earlier, "earlier");
    EXPECT_EQ(LoadWarpFlow("flow.pt", earlier), nullptr);
    EXPECT_EQ(CreateWarpFlowMap(nullptr, 2.0f, earlier), nullptr);
    EXPECT_STREQ(earlier.GetMessage(), "earlier");
}

} // namespace
} // namespace tarvo
