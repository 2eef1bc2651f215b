// The per-element loops of meshes, skinning and embedding give the same results whatever the number
// of workers (none, so the loop runs on the caller, or several, so it is cut into tasks).

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/dskinning.h"
#include "tarvo_core/utils/mesh_embedding.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

// Outputs of one RunAll call, kept as plain vectors so that two runs can be compared value by
// value without a tolerance.
struct Results {
    std::vector<Vec3> nodes;
    std::vector<Vec3> embedded;
    std::vector<float> skinned;
    std::vector<float> derivative;
    std::vector<float> jacobian;
};

// The fixed seed makes every call work on identical input. No scheduler is passed in: the loops
// run under whatever scheduler the caller has alive, which is the one thing that differs between
// calls.
Results RunAll() {
    constexpr int kNodes = 30000;
    std::mt19937 rng(31);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Vec3> coordinates(kNodes);
    std::vector<Vec3> displacements(kNodes);
    for (int i = 0; i < kNodes; ++i) {
        // Braced lists evaluate left to right, so the draws land in x, y, z order each time.
        coordinates[static_cast<size_t>(i)] = {u(rng), u(rng), u(rng)};
        displacements[static_cast<size_t>(i)] = {u(rng), u(rng), u(rng)};
    }
    std::vector<NdArray<int, 3>> triangles;
    // Triangles share no nodes: the last starts at 29997, giving 10000 triangles that together use
    // every node once.
    for (int t = 0; t + 2 < kNodes; t += 3) {
        triangles.push_back({t, t + 1, t + 2});
    }
    Results results;
    const TriangularMesh mesh(coordinates, triangles);
    results.nodes.resize(kNodes);
    mesh.ComputeNodeCoordinates(displacements, results.nodes);

    // Each embedded node a blend of three host nodes.
    std::vector<int> indices;
    std::vector<float> weights;
    for (int i = 0; i < kNodes; ++i) {
        for (int k = 0; k < 3; ++k) {
            // Node 0 blends hosts 0, 13 and 26; the modulo wraps near the end, so node 29999
            // blends 29993, 6 and 19. The weights 0.2, 0.5 and 0.8 sum to 1.5, which is fine here
            // because only equality between runs matters.
            indices.push_back((i * 7 + k * 13) % kNodes);
            weights.push_back(0.2f + 0.3f * static_cast<float>(k));
        }
    }
    const LinearMeshEmbedding embedding(3, indices, weights);
    results.embedded.resize(kNodes);
    embedding.Update(Span<const Vec3>(coordinates), Span<Vec3>(results.embedded));

    // Two influences per vertex over four bones.
    constexpr int kBones = 4;
    std::vector<int> skinIndices;
    std::vector<float> skinWeights;
    for (int i = 0; i < kNodes; ++i) {
        // Vertex 3, for example, follows bone 3 with weight 0.7 and bone 0 with weight 0.3.
        skinIndices.insert(skinIndices.end(), {i % kBones, (i + 1) % kBones});
        skinWeights.insert(skinWeights.end(), {0.7f, 0.3f});
    }
    const DSkinningTransform skin(SkinningWeightsByBone(skinIndices, skinWeights, 2, kBones));
    std::vector<TransformRT> bones;
    for (int b = 0; b < kBones; ++b) {
        bones.push_back({Quaternion{0.1f * b, 0.2f, -0.1f, 1.0f}.Normalized(), {0.5f * b, -1.0f, 2.0f}});
    }
    std::vector<float> rest(3 * kNodes);
    for (int i = 0; i < kNodes; ++i) {
        for (int k = 0; k < 3; ++k) {
            rest[3 * static_cast<size_t>(i) + static_cast<size_t>(k)] = coordinates[static_cast<size_t>(i)][k];
        }
    }
    results.skinned.resize(rest.size());
    skin.Transform(bones, {rest.data(), 3 * kNodes}, {results.skinned.data(), 3 * kNodes}, {});
    std::vector<float> in(9 * static_cast<size_t>(kNodes));
    for (size_t i = 0; i < in.size(); ++i) {
        in[i] = u(rng);
    }
    results.derivative.resize(in.size());
    skin.DTransform(bones, {in.data(), 3 * kNodes}, {results.derivative.data(), 3 * kNodes}, {});
    DSkinningTransform::Jacobian jacobian = skin.CreateDTransformDBonesMatrix();
    skin.DTransformDBones(bones, {rest.data(), 3 * kNodes}, jacobian, {});
    results.jacobian.assign(jacobian._v.begin(), jacobian._v.end());
    return results;
}

TEST(ParallelLoopsTest, ResultsDoNotDependOnTheWorkerCount) {
    // This run must come before the loop, while the test has created no scheduler, to serve as the
    // reference.
    const Results serial = RunAll();
    for (const int workers : {1, 3, 7}) {
        // Scoped to the loop body, so each scheduler is destroyed before one with the next worker
        // count is created.
        TaskScheduler scheduler(workers);
        const Results parallel = RunAll();
        EXPECT_EQ(parallel.nodes, serial.nodes) << workers;
        EXPECT_EQ(parallel.embedded, serial.embedded) << workers;
        EXPECT_EQ(parallel.skinned, serial.skinned) << workers;
        EXPECT_EQ(parallel.derivative, serial.derivative) << workers;
        EXPECT_EQ(parallel.jacobian, serial.jacobian) << workers;
    }
    // The node sums themselves.
    EXPECT_NE(serial.nodes[12345], (Vec3{}));
}

} // namespace
} // namespace tarvo
