#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "tarvo_core/utils/blending.h"

namespace tarvo {
namespace {

using V = std::vector<int32_t>;
using F = std::vector<float>;

BlendingMap Make(const V& indices, const F& weights, int32_t sourceNodes, Error& error) {
    return MakeBlendingMap(Span<const int32_t>(indices.data(), indices.size()),
                           Span<const float>(weights.data(), weights.size()), sourceNodes, error);
}

// Three skin nodes over a member of four nodes: node 0 takes source 3 at 0.5, node 1 has weight 0,
// node 2 takes source 0 at 1.5. The first value of every pair is garbage that must not be read.
TEST(BlendingMapTest, ThreeSkinNodesGiveTheFourArrays) {
    Error error;
    const BlendingMap map = Make({-7, 3, 99, 1, -1, 0}, {9.0f, 0.5f, -3.0f, 0.0f, 2.0f, 1.5f}, 4, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_EQ(map.activeSourceNodes, (V{3, 0}));
    EXPECT_EQ(map.sourceWeights, (F{1.5f, 0.0f, 0.0f, 0.5f}));
    EXPECT_EQ(map.targetOfSource, (V{2, -1, -1, 0}));
    EXPECT_EQ(map.sourceOfTarget, (V{3, -1, 0}));
}

// A second weight that is not above 0 leaves the skin node unblended whatever its index says, even
// an index the member does not have.
TEST(BlendingMapTest, WeightsNotAboveZeroLeaveTheNodeUnblended) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const float w : {0.0f, -0.0f, -0.25f, nan}) {
        for (const int32_t index : {1, 7, -2}) {
            Error error;
            const BlendingMap map = Make({0, index, 0, 0}, {1.0f, w, 1.0f, 1.0f}, 2, error);
            EXPECT_TRUE(error.IsOK()) << w << " " << index;
            EXPECT_EQ(map.sourceOfTarget, (V{-1, 0})) << w << " " << index;
            EXPECT_EQ(map.activeSourceNodes, (V{0})) << w << " " << index;
            EXPECT_EQ(map.targetOfSource, (V{1, -1})) << w << " " << index;
        }
    }
}

// Data the member cannot take fails with its own text; the node at fault is not written anywhere
// and the arrays keep their sizes.
TEST(BlendingMapTest, FaultyIndicesFailAndAreNotWritten) {
    struct Case {
        V indices;
        const char* message;
        V sourceOfTarget;
    };
    const Case cases[] = {
        {{0, 3, 0, 1}, "Wrong node index", {-1, 1}},
        {{0, -1, 0, 1}, "Wrong node index", {-1, 1}},
        {{0, 1, 0, 1}, "Blending data names a soft actor node more than once.", {1, -1}},
    };
    for (const Case& c : cases) {
        Error error;
        const BlendingMap map = Make(c.indices, {0.0f, 0.5f, 0.0f, 0.75f}, 3, error);
        ASSERT_FALSE(error.IsOK());
        EXPECT_STREQ(error.GetMessage(), c.message);
        EXPECT_EQ(map.sourceOfTarget, c.sourceOfTarget) << c.message;
        EXPECT_EQ(map.sourceWeights.size(), 3u);
        EXPECT_EQ(map.targetOfSource.size(), 3u);
        EXPECT_EQ(map.activeSourceNodes, (V{1})) << c.message;
    }
}

// The first failure is kept: a map built after another failure reports nothing of its own.
TEST(BlendingMapTest, AnEarlierFailureIsKept) {
    Error error;
    TARVO_SET_ERROR(error, "earlier");
    const BlendingMap map = Make({0, 5}, {0.0f, 1.0f}, 2, error);
    EXPECT_STREQ(error.GetMessage(), "earlier");
    EXPECT_EQ(map.sourceOfTarget, (V{-1}));
}

} // namespace
} // namespace tarvo
