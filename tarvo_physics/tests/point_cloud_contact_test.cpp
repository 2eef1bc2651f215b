/*
 * Checks how the length of a rod or the area of a triangle mesh is shared out among its nodes. The
 * rod tests go from a list of nodes through a segment discretization to its elements, the triangle
 * test builds its elements directly, and both hand them to ComputeNodalWeights. The last test
 * passes empty spans and reads the recorded assertions.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "tarvo_point_cloud_contact.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using testing::RecordAssertions;

// The variant hides the element type, which the weight function needs at compile time. The visit
// recovers it from the discretization and copies the weights into one common vector type.
std::vector<float> WeightsOf(const SegmentDiscretizationVariant& segments) {
    return std::visit(
        [](const auto& fem) {
            const DynamicArray<float> w =
                ComputeNodalWeights(Span<const typename std::decay_t<decltype(fem)>::ElementType>(
                    fem.femElements.data(), fem.femElements.size()));
            return std::vector<float>(w.begin(), w.end());
        },
        segments);
}

// Open, the second node touches the segments of length 1 and 2 and gets 0.5 * (1 + 2) = 1.5.
// Closing the rod changes the two end nodes alone: the first goes from 0.5 to 0.5 * (1 + 3.742),
// about 2.371. All three element types must give the same weights.
TEST(NodalWeights, EachRodNodeGetsHalfOfTheSegmentsItTouches) {
    // Segments of length 1, 2 and 3; closed, a fourth of length sqrt(1 + 4 + 9).
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}, {1, 2, 3}};
    const float closing = std::sqrt(14.0f);
    for (const SegmentElementType type :
         {SegmentElementType::P1Q1, SegmentElementType::P1Q2, SegmentElementType::P1Q3}) {
        SCOPED_TRACE(static_cast<int>(type));
        const std::vector<float> open = WeightsOf(MakeSegmentDiscretization(type, nodes, false).value);
        const std::vector<float> expectedOpen = {0.5f, 1.5f, 2.5f, 1.5f};
        const std::vector<float> closed = WeightsOf(MakeSegmentDiscretization(type, nodes, true).value);
        const std::vector<float> expectedClosed = {0.5f * (1.0f + closing), 1.5f, 2.5f, 0.5f * (3.0f + closing)};
        ASSERT_EQ(open.size(), 4u);
        ASSERT_EQ(closed.size(), 4u);
        for (size_t n = 0; n < 4; ++n) {
            EXPECT_NEAR(open[n], expectedOpen[n], 1e-6f * expectedOpen[n]) << "open, node " << n;
            EXPECT_NEAR(closed[n], expectedClosed[n], 1e-6f * expectedClosed[n]) << "closed, node " << n;
        }
        // The shares must add up to the whole rod: 1 + 2 + 3 = 6, plus the closing segment when
        // there is one.
        EXPECT_NEAR(std::accumulate(open.begin(), open.end(), 0.0), 6.0, 6e-6);
        EXPECT_NEAR(std::accumulate(closed.begin(), closed.end(), 0.0), 6.0 + closing, 1e-6 * (6.0 + closing));
    }
}

TEST(NodalWeights, EachTriangleGivesAThirdOfItsAreaToEachVertex) {
    // Two triangles sharing the edge (1, 2): areas 1 and 3.
    const std::vector<Vec3> vertices = {{0, 0, 0}, {2, 0, 0}, {0, 1, 0}, {2, 3, 0}};
    const std::vector<int> triangles = {0, 1, 2, 1, 3, 2};
    std::vector<triangular::Pk2DElement<1, 1>> elements;
    for (int t = 0; t < 2; ++t) {
        elements.emplace_back(t, vertices, triangles);
    }
    // The span covers just the first triangle, yet the result has an entry for all four vertices.
    // Vertex 3 is in no element given and stays at exactly 0.
    const DynamicArray<float> one = ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>>(elements.data(), 1));
    ASSERT_EQ(one.size(), 4u);
    for (int v = 0; v < 3; ++v) {
        EXPECT_NEAR(one[v], 1.0f / 3.0f, 1e-6f);
    }
    EXPECT_EQ(one[3], 0.0f);
    const DynamicArray<float> both = ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>>(elements));
    // The shared vertices 1 and 2 collect from both triangles, 1/3 + 3/3 = 4/3, while vertex 3
    // gets 3/3 = 1 from the second alone.
    const float expected[4] = {1.0f / 3.0f, 4.0f / 3.0f, 4.0f / 3.0f, 1.0f};
    for (int v = 0; v < 4; ++v) {
        EXPECT_NEAR(both[v], expected[v], 1e-6f) << v;
    }
}

using NodalWeightsContract = testing::LogCaptureTest;

// Recording must start before the calls, so that their failed assertions land in the list. Each of
// the two element types adds one report and still returns an empty result.
TEST_F(NodalWeightsContract, NoElementsIsReportedAndGivesNoWeights) {
    auto& reports = RecordAssertions();
    EXPECT_TRUE(ComputeNodalWeights(Span<const segment::Pk1DElement<1, 2>>()).empty());
    EXPECT_TRUE(ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>>()).empty());
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.expression, "numElements > 0");
        EXPECT_EQ(report.message, "Attempting to compute nodal weights with no elements");
    }
}

} // namespace
} // namespace tarvo
