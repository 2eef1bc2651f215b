/*
 * Runs ComputeRodVisualMeshEmbedding on small polylines and checks the data it returns for
 * skinning a visual mesh to a rod. Each test supplies nodes, one frame axis per element, a mesh
 * from MeshOf and a SkinningData that names elements and weights. The first test compares against
 * hand-computed values, the second inverts the embedding at rest, and the last two cover empty
 * influences and broken preconditions. Local coordinates are stored per influence, not per vertex,
 * so they are indexed like the skinning indices and weights.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <vector>

#include "geometry/model_test_fixtures.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "utils/assert_recorder.h"

#include "tarvo_rod.h"

namespace tarvo {
namespace {

using vec3::Vec3;

// A visual mesh whose triangles only serve to make a valid mesh: the embedding reads vertex
// positions.
TriangularMesh MeshOf(const std::vector<Vec3>& vertices) {
    std::vector<NdArray<int, 3>> triangles;
    // Vertices left over after the last full group of three stay in the mesh without a triangle;
    // fewer than three vertices give no triangles.
    for (int v = 0; v + 2 < static_cast<int>(vertices.size()); v += 3) {
        triangles.push_back({v, v + 1, v + 2});
    }
    return TriangularMesh(Span<const NdArray<float, 3>>(vertices.data(), vertices.size()),
                          Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
}

void ExpectNear(const Vec3& actual, const Vec3& expected) {
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(actual[i], expected[i], 1e-5f) << "component " << i;
    }
}

TEST(RodVisualMeshEmbedding, LocalCoordinatesAreTakenFromTheElementMidpointInItsFrame) {
    // A straight rod along +x with elements of length 2 and 1, frame axis +y (so T x d1 = +z).
    const std::vector<Vec3> nodes = {{0, 0, 0}, {2, 0, 0}, {3, 0, 0}};
    const std::vector<Vec3> axes = {{0, 1, 0}, {0, 1, 0}};
    // Vertex 1 belongs to element 1, whose midpoint is (2.5, 0, 0), so x = 3 becomes 0.5 along the
    // tangent. Vertex 2 belongs to element 0 with midpoint (1, 0, 0), so x = 0.5 becomes -0.5.
    const std::vector<Vec3> vertices = {{1, 0.5f, 0}, {3, 0, 0.25f}, {0.5f, -1, 2}};
    const auto data = ComputeRodVisualMeshEmbedding(nodes, axes, MeshOf(vertices),
                                                    testing::MakeSkinning(1, {0, 1, 0}, {1.0f, 1.0f, 1.0f}), false);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->weightsPerNode, 1);
    EXPECT_EQ(std::vector<int32_t>(data->indices.begin(), data->indices.end()), (std::vector<int32_t>{0, 1, 0}));
    // Exact comparison works because 1/2 and 1/1 have no rounding error.
    EXPECT_EQ(std::vector<float>(data->inverseElementLengths.begin(), data->inverseElementLengths.end()),
              (std::vector<float>{0.5f, 1.0f}));
    ASSERT_EQ(data->localCoordinates.size(), 3u);
    ExpectNear(data->localCoordinates[0], {0.0f, 0.5f, 0.0f});
    ExpectNear(data->localCoordinates[1], {0.5f, 0.0f, 0.25f});
    ExpectNear(data->localCoordinates[2], {-0.5f, -1.0f, 2.0f});
}

TEST(RodVisualMeshEmbedding, TheRestPoseRebuildsEveryVertexFromItsInfluences) {
    // Curved rods with generated frames; each vertex is shared by two adjacent elements with
    // weights summing to one. At rest the element frame is (T, d1, T x d1), orthonormal, so
    // sum w (midpoint + xi T + eta d1 + zeta T x d1) must give the vertex back.
    struct Case {
        std::vector<Vec3> nodes;
        bool closed;
    };
    const Case cases[] = {
        {{{0, 0, 0}, {1, 0, 0}, {2, 1, 0}, {2, 2, 1}}, false},
        {{{0, 0, 0}, {2, 0, 0}, {2, 2, 0.5f}, {0, 2, 1}}, true},
    };
    for (const Case& c : cases) {
        const int numNodes = static_cast<int>(c.nodes.size());
        // A closed rod has one element more, running from the last node back to the first.
        const int numElements = c.closed ? numNodes : numNodes - 1;
        const std::vector<Vec3> axes = GenerateDiscreteBishopFrame(c.nodes, c.closed);
        std::vector<Vec3> vertices;
        SkinningData skinning;
        skinning.weightsPerNode = 2;
        for (int e = 0; e < numElements; ++e) {
            for (int k = 0; k < 3; ++k) {
                const Vec3& a = c.nodes[e];
                vertices.push_back({a[0] + 0.3f * k, a[1] - 0.2f, a[2] + 0.1f * k + 0.4f});
                skinning.indices.push_back(e);
                // The wrap keeps the index in range. On the open rod it pairs the last element
                // with element 0, which still works because every element frame can express any
                // point.
                skinning.indices.push_back((e + 1) % numElements);
                skinning.weights.push_back(0.25f);
                skinning.weights.push_back(0.75f);
            }
        }
        const auto data = ComputeRodVisualMeshEmbedding(c.nodes, axes, MeshOf(vertices), std::move(skinning), c.closed);
        ASSERT_EQ(data->localCoordinates.size(), 2 * vertices.size());
        ASSERT_EQ(data->inverseElementLengths.size(), static_cast<size_t>(numElements));
        for (size_t v = 0; v < vertices.size(); ++v) {
            Vec3 rebuilt = {0, 0, 0};
            for (int k = 0; k < 2; ++k) {
                const size_t i = 2 * v + k;
                const int g = data->indices[i];
                const Vec3& a = c.nodes[g];
                // The wrap matters for the closing element only; on an open rod g + 1 stays below
                // numNodes.
                const Vec3& b = c.nodes[(g + 1) % numNodes];
                const Vec3 t = vec3::Scale(vec3::Sub(b, a), data->inverseElementLengths[g]);
                const Vec3 d2 = vec3::Cross(t, axes[g]);
                const Vec3& local = data->localCoordinates[i];
                for (int j = 0; j < 3; ++j) {
                    const float point =
                        0.5f * (a[j] + b[j]) + local[0] * t[j] + local[1] * axes[g][j] + local[2] * d2[j];
                    // Each influence alone already gives the vertex at rest, so the weights 0.25
                    // and 0.75 must add up to one for the sum to match.
                    rebuilt[j] += data->weights[i] * point;
                }
            }
            ExpectNear(rebuilt, vertices[v]);
        }
    }
}

TEST(RodVisualMeshEmbedding, NoInfluencesGiveNoLocalCoordinates) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    const std::vector<Vec3> axes = GenerateDiscreteBishopFrame(nodes, true);
    const auto data = ComputeRodVisualMeshEmbedding(nodes, axes, MeshOf({{0, 0, 1}, {1, 0, 1}, {0, 1, 1}}),
                                                    testing::MakeSkinning(0, {}, {}), true);
    // Inverse lengths belong to the rod, so they are still computed for its three elements when no
    // vertex has an influence.
    EXPECT_TRUE(data->localCoordinates.empty());
    EXPECT_EQ(data->inverseElementLengths.size(), 3u);
}

TEST(RodVisualMeshEmbedding, MismatchedFramesOrElementsAreContractViolations) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
    const std::vector<Vec3> openAxes = {{0, 1, 0}, {0, 1, 0}};
    const TriangularMesh mesh = MeshOf({{0, 1, 0}, {1, 1, 0}, {0, 2, 0}});
    const auto embed = [&](SkinningData skinning, bool closed) {
        // Installed inside the statement that EXPECT_EXIT runs in a child process, so the handler
        // of the parent test process stays as it was.
        testing::InstallStderrAssertHandler();
        ComputeRodVisualMeshEmbedding(nodes, openAxes, mesh, std::move(skinning), closed);
    };
    // A closed loop of three nodes has three elements.
    EXPECT_EXIT(embed(testing::MakeSkinning(1, {0, 0, 0}, {1, 1, 1}), true), ::testing::KilledBySignal(SIGTRAP),
                "frameAxes must have one entry per polyline element \\(caller should generate if needed\\)");
    // Three open nodes make elements 0 and 1, so index 2 is the first one out of range.
    EXPECT_EXIT(embed(testing::MakeSkinning(1, {0, 2, 0}, {1, 1, 1}), false), ::testing::KilledBySignal(SIGTRAP),
                "names an element the polyline does not have");
    // Two influences for each of three vertices need six entries, and only two are given.
    EXPECT_EXIT(embed(testing::MakeSkinning(2, {0, 0}, {1, 1}), false), ::testing::KilledBySignal(SIGTRAP),
                "weightsPerNode entries per visual vertex");
}

} // namespace
} // namespace tarvo
