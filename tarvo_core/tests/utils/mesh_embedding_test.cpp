/*
 * Checks how LinearMeshEmbedding turns values on host nodes into values on embedded nodes: Update
 * writes a weighted sum of host entries for each output. The index and weight lists are parallel,
 * and the first constructor argument says how many consecutive slots in them belong to one
 * embedded node. A test builds the lists, constructs the embedding, fills a host array and
 * compares the output span, for plain floats and for three-component points. The tests on the
 * log-capturing fixture also feed input that does not fit and read back the recorded messages.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvo_core/utils/mesh_embedding.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::LogCaptureTest;
using Vec3 = NdArray<float, 3>;

// The text only has to occur somewhere in the message, so callers can leave out what surrounds it.
// The bool adds 0 or 1 to the count.
int CountMessages(const std::vector<testing::LoggedMessage>& messages, LogChannel channel, const std::string& text) {
    int count = 0;
    for (const auto& m : messages) {
        count += m.channel == channel && m.message.find(text) != std::string::npos;
    }
    return count;
}

TEST(LinearMeshEmbeddingTest, WeightedSums) {
    const std::vector<int> indices = {0, 1, 1, 2};
    const std::vector<float> weights = {0.5f, 0.5f, 0.25f, 0.75f};
    // Two slots per node: node 0 takes 0.5 * 1 + 0.5 * 3 = 2 and node 1 takes 0.25 * 3 + 0.75 * 5
    // = 4.5 from the scalar host values below.
    const LinearMeshEmbedding embedding(2, indices, weights);
    EXPECT_EQ(embedding.GetNumEmbeddedNodes(), 2u);
    const MeshEmbedding& base = embedding;

    const std::vector<float> host = {1, 3, 5};
    std::vector<float> out(2);
    base.Update(Span<const float>(host), Span<float>(out));
    EXPECT_EQ(out, (std::vector<float>{2.0f, 4.5f}));

    const std::vector<Vec3> hostPoints = {{1, 0, -1}, {3, 2, 0}, {5, 4, 8}};
    std::vector<Vec3> points(2);
    base.Update(Span<const Vec3>(hostPoints), Span<Vec3>(points));
    EXPECT_EQ(points[0], (Vec3{2, 1, -0.5f}));
    EXPECT_EQ(points[1], (Vec3{4.5f, 3.5f, 6.0f}));
}

TEST(LinearMeshEmbeddingTest, SumsAreFusedMultiplyAddsInSlotOrder) {
    // With separate rounding, 1 + 2^-12 squared rounds to 1 + 2^-11 and the sum is 2^-11; a
    // fused multiply-add keeps the 2^-24 term.
    const float a = 1.0f + std::ldexp(1.0f, -12);
    const std::vector<int> indices = {0, 1};
    // Slot 0 contributes exactly -1, then slot 1 adds a * a = 1 + 2^-11 + 2^-24 in a single
    // rounding. In the reverse order a * a would be rounded to 1 + 2^-11 first, so the expected
    // value depends on slot order as well as on fusing.
    const std::vector<float> weights = {-1.0f, a};
    const LinearMeshEmbedding embedding(2, indices, weights);
    const std::vector<float> host = {1.0f, a};
    std::vector<float> out(1);
    embedding.Update(Span<const float>(host), Span<float>(out));
    EXPECT_EQ(out[0], std::ldexp(1.0f, -11) + std::ldexp(1.0f, -24));
    const std::vector<Vec3> hostPoints = {{1, 1, 1}, {a, a, a}};
    std::vector<Vec3> points(1);
    embedding.Update(Span<const Vec3>(hostPoints), Span<Vec3>(points));
    // The point overload has to round just like the scalar one, so the comparison is exact.
    EXPECT_EQ(points[0][2], out[0]);
}

TEST(LinearMeshEmbeddingTest, NoHostNodesPerEmbeddedNodeGivesZeros) {
    const std::vector<int> indices = {0, 1};
    const std::vector<float> weights = {1, 1};
    // With zero slots per node the list length says nothing about the node count, so 0 is expected
    // although two indices are given.
    const LinearMeshEmbedding embedding(0, indices, weights);
    EXPECT_EQ(embedding.GetNumEmbeddedNodes(), 0u);
    // Starting at 7 shows that the zeros were written by Update and were not left over from
    // initialisation.
    std::vector<float> out(3, 7.0f);
    embedding.Update(Span<const float>(), Span<float>(out));
    EXPECT_EQ(out, (std::vector<float>{0, 0, 0}));
    std::vector<Vec3> points(2, Vec3{7, 7, 7});
    embedding.Update(Span<const Vec3>(), Span<Vec3>(points));
    EXPECT_EQ(points[1], (Vec3{0, 0, 0}));
}

TEST_F(LogCaptureTest, NegativeIndicesAreClampedWithOneWarning) {
    const std::vector<int> indices = {-3, 1, 2, -1};
    const std::vector<float> weights = {1, 1, 1, 1};
    const LinearMeshEmbedding embedding(2, indices, weights);
    // Only the negative entries change: -3 and -1 become 0, while 1 and 2 stay. Two bad entries
    // still give one message.
    EXPECT_EQ(embedding.GetIndices(), (std::vector<int>{0, 1, 2, 0}));
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Warning);
    EXPECT_EQ(messages[0].message, "LinearMeshEmbedding detected negative indices. Clamping to zero.\n");
    EXPECT_EQ(messages[0].file, "tarvo_core/src/utils/mesh_embedding");

    log_impl::EnableLogChannel(LogChannel::Warning, false);
    const LinearMeshEmbedding quiet(2, indices, weights);
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(LogCaptureTest, EmptyOutputReadsNothing) {
    const std::vector<int> indices = {5};
    const std::vector<float> weights = {1};
    // Host index 5 lies outside the empty host span, but with no outputs no slot needs reading, so
    // no error is expected.
    const LinearMeshEmbedding embedding(1, indices, weights);
    embedding.Update(Span<const float>(), Span<float>());
    embedding.Update(Span<const Vec3>(), Span<Vec3>());
    EXPECT_TRUE(Messages().empty());
}

TEST_F(LogCaptureTest, SpansThatDoNotFitAreErrorsAndGiveZeros) {
    const std::vector<int> indices = {0, 4};
    const std::vector<float> weights = {1, 1};
    const LinearMeshEmbedding embedding(1, indices, weights);

    // Host node 4 does not exist in a three-node input.
    const std::vector<float> host = {1, 2, 3};
    std::vector<float> out(2, 7.0f);
    embedding.Update(Span<const float>(host), Span<float>(out));
    // The whole output is cleared, including node 0, whose own host index 0 would have been valid.
    EXPECT_EQ(out, (std::vector<float>{0, 0}));
    EXPECT_EQ(CountMessages(Messages(), LogChannel::Error,
                            "[TARVO ERROR] LinearMeshEmbedding input does not cover its host-node indices."),
              1);

    // More outputs than embedded nodes.
    const std::vector<Vec3> hostPoints(5, Vec3{1, 1, 1});
    // Five host points do cover index 4, so the only misfit left is three outputs for two embedded
    // nodes.
    std::vector<Vec3> points(3, Vec3{7, 7, 7});
    embedding.Update(Span<const Vec3>(hostPoints), Span<Vec3>(points));
    EXPECT_EQ(points[0], (Vec3{0, 0, 0}));
    EXPECT_EQ(CountMessages(Messages(), LogChannel::Error,
                            "LinearMeshEmbedding output is longer than its embedded node count."),
              1);

    // Fewer weights than indices: only fully described embedded nodes are kept.
    const std::vector<float> short_weights = {0.5f};
    const LinearMeshEmbedding truncated(1, indices, short_weights);
    EXPECT_EQ(truncated.GetNumEmbeddedNodes(), 1u);
    EXPECT_EQ(CountMessages(Messages(), LogChannel::Error, "LinearMeshEmbedding indices and weights differ in length."),
              1);
    std::vector<float> one(1);
    truncated.Update(Span<const float>(host), Span<float>(one));
    // The slot with index 4 was dropped with its missing weight, so the three-node host now fits
    // and the result is 0.5 * 1.
    EXPECT_EQ(one[0], 0.5f);
}

TEST(LinearMeshEmbeddingTest, LargePointUpdateMatchesScalarUpdates) {
    // 1000 embedded nodes over 300 host nodes, four host nodes each.
    const int numEmbedded = 1000;
    std::vector<int> indices(4 * numEmbedded);
    std::vector<float> weights(4 * numEmbedded);
    for (int i = 0; i < 4 * numEmbedded; ++i) {
        // 37 shares no factor with 300, so the indices visit every host node before repeating; the
        // first embedded node reads 0, 37, 74 and 111. The weights repeat every five slots, out of
        // step with the four slots per node.
        indices[i] = (i * 37) % 300;
        weights[i] = 0.1f + 0.05f * static_cast<float>(i % 5);
    }
    const LinearMeshEmbedding embedding(4, indices, weights);
    std::vector<Vec3> host(300);
    std::vector<float> xs(300);
    for (int i = 0; i < 300; ++i) {
        host[i] = {0.5f * i, -0.25f * i, 1.0f};
        xs[i] = host[i][0];
    }
    std::vector<Vec3> points(numEmbedded);
    std::vector<float> scalars(numEmbedded);
    embedding.Update(Span<const Vec3>(host), Span<Vec3>(points));
    embedding.Update(Span<const float>(xs), Span<float>(scalars));
    for (int i = 0; i < numEmbedded; ++i) {
        // Exact equality: the x component of a point must go through the same roundings as the
        // scalar update of the x values alone.
        ASSERT_EQ(points[i][0], scalars[i]) << i;
    }
}

} // namespace
} // namespace tarvo
