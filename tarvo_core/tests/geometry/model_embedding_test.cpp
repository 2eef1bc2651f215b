/*
 * Checks that the nodes of a visual mesh are tied to the tetrahedra of a simulation mesh by four
 * node indices and four weights each, stored as the visual mesh's skinning. The tests build small
 * models, run GenerateVisualMeshEmbedding on them in place, then inspect the skinning, the error
 * and the captured log. MaxVisualMeshExtrapolation reads the resulting weights and tells how far
 * outside the tetrahedra a node lies.
 */
#include "tarvo_core/geometry/model_embedding.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>

#include "../utils/log_capture.h"
#include "model_test_fixtures.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/tasks/task_scheduler.h"

namespace tarvo::testing {
namespace {

using model::GenerateVisualMeshEmbedding;
using V = NdArray<float, 3>;

// The single triangle names node 0 three times, so its connectivity is in range for any non-empty
// list of nodes and a test can pick the nodes freely.
ModelData TetWithVisualNodes(std::initializer_list<float> coordinates) {
    ModelData model = MeshModel(UnitTetrahedron());
    model.visualMesh = MakeMesh(3, coordinates, {0, 0, 0});
    return model;
}

// A 2 x 2 x 2 block of cells of a 2 m cube, ten tetrahedra a cell.
ModelData Cube() {
    const auto [nodes, tetrahedra] = UniformCubeTetMeshData({2, 2, 2}, {2, 2, 2});
    ModelData model;
    model.mesh.emplace();
    model.mesh->nodesPerElement = 4;
    for (const V& n : nodes) {
        for (float c : n) {
            model.mesh->coordinates.push_back(c);
        }
    }
    for (const NdArray<int, 4>& t : tetrahedra) {
        for (int i : t) {
            model.mesh->connectivity.push_back(i);
        }
    }
    return model;
}

using ModelEmbeddingTest = LogCaptureTest;

TEST_F(ModelEmbeddingTest, WeightsAreBarycentricCoordinates) {
    // A corner, the centroid, a face point and a node one and a half heights beyond the slanted face.
    const float far = 2.5f / 3.0f;
    // The last node has x + y + z = 2.5, so its weight for corner 0 is 1 - 2.5 = -1.5. That weight
    // is 1 at corner 0 and 0 on the slanted face, hence one and a half heights beyond it.
    ModelData model = TetWithVisualNodes({0, 1, 0, 0.25f, 0.25f, 0.25f, 0.5f, 0.5f, 0, far, far, far});
    // An earlier embedding with three weights per node is put in place to show that it is
    // replaced, sizes included, and not merged.
    model.visualMesh->skinning =
        MakeSkinning(3, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0});
    Error error;
    GenerateVisualMeshEmbedding(model, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();

    const SkinningData& skinning = *model.visualMesh->skinning;
    EXPECT_EQ(skinning.weightsPerNode, 4);
    EXPECT_EQ(skinning.indices, DynamicArray<int32_t>({0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    const float expected[16] = {0, 0, 1, 0, 0.25f, 0.25f, 0.25f, 0.25f, 0, 0.5f, 0.5f, 0, -1.5f, far, far, far};
    ASSERT_EQ(skinning.weights.size(), 16u);
    for (int i = 0; i < 16; ++i) {
        EXPECT_NEAR(skinning.weights[i], expected[i], 1e-6f) << i;
    }
    EXPECT_EQ(skinning.weights[2], 1.0f); // a corner is exact
    // The measure is the most negative weight with its sign turned: -1.5 gives 1.5.
    EXPECT_NEAR(model::MaxVisualMeshExtrapolation(MakeMeshDataView(*model.visualMesh).skinning.value()), 1.5f, 1e-6f);

    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Warning);
    EXPECT_EQ(messages[0].message, "Some visual nodes lie up to 1.50 element-heights outside the tetrahedral mesh.\n");
}

TEST_F(ModelEmbeddingTest, PreconditionsLeaveTheModelUnchanged) {
    // Each case breaks one precondition. The builder returns a new model, so no case sees what an
    // earlier one did.
    const struct Case {
        const char* name;
        std::function<ModelData()> build;
        const char* expected;
    } cases[] = {
        {"TriangleSimulationMesh",
         [] {
             ModelData m = MeshModel(Triangle());
             m.visualMesh = Triangle();
             return m;
         },
         "GenerateVisualMeshEmbedding requires a tetrahedral simulation mesh."},
        {"NoVisualMesh", [] { return MeshModel(UnitTetrahedron()); },
         "GenerateVisualMeshEmbedding requires a visual mesh with coordinates."},
        {"VisualMeshWithoutCoordinates",
         [] {
             ModelData m = MeshModel(UnitTetrahedron());
             m.visualMesh = MakeMesh(3, {}, {});
             return m;
         },
         "GenerateVisualMeshEmbedding requires a visual mesh with coordinates."},
        {"BadSimulationMesh",
         [] {
             // Four nodes allow the indices 0 to 3, so the 4 is just past the end.
             ModelData m = MeshModel(MakeMesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {0, 1, 2, 4}));
             m.visualMesh = Triangle();
             return m;
         },
         "Mesh connectivity array contains one or more indices that are out-of-bounds. Must be greater than zero and "
         "less "
         "than the number of nodes."},
        {"BadExistingEmbedding",
         [] {
             // Three nodes with one weight each need three weights, but two are given. An existing
             // embedding is checked even though a successful call would replace it.
             ModelData m = TetWithVisualNodes({0, 0, 0, 1, 0, 0, 0, 1, 0});
             m.visualMesh->skinning = MakeSkinning(1, {0, 0, 0}, {1, 1});
             return m;
         },
         "Mesh skinning weights array length is incorrect. Must be the number of nodes times the number of values per "
         "node."},
        {"NoTetrahedra",
         [] {
             ModelData m = MeshModel(MakeMesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1}, {}));
             m.visualMesh = Triangle();
             return m;
         },
         "Tetrahedral mesh has no elements."},
        {"FlatTetrahedron",
         [] {
             // All four nodes lie in the plane z = 0, so the volume is zero and barycentric
             // weights would need a division by zero.
             ModelData m = MeshModel(MakeMesh(4, {0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0}, {0, 1, 2, 3}));
             m.visualMesh = Triangle();
             return m;
         },
         "Tetrahedral mesh contains a degenerate tetrahedron."},
    };
    for (const Case& c : cases) {
        ModelData model = c.build();
        const ModelData before = model;
        Error error;
        GenerateVisualMeshEmbedding(model, error);
        EXPECT_STREQ(error.GetMessage(), c.expected) << c.name;
        EXPECT_TRUE(model == before) << c.name;
    }
}

TEST_F(ModelEmbeddingTest, EmbeddingReproducesTheVisualNodesAndDoesNotDependOnWorkers) {
    ModelData model = Cube();
    model.visualMesh.emplace();
    model.visualMesh->nodesPerElement = 3;
    // The fixed seed makes the random points repeat from run to run.
    std::mt19937 random(7);
    // The margin of 0.01 keeps these points off the cube's surface, so each has a tetrahedron
    // around it.
    std::uniform_real_distribution<float> inside(0.01f, 1.99f);
    const int numInside = 3000;
    for (int i = 0; i < 3 * numInside; ++i) {
        model.visualMesh->coordinates.push_back(inside(random));
    }
    for (float c : {2.5f, 1.0f, 1.0f, -0.3f, -0.2f, 0.4f}) { // two nodes outside
        model.visualMesh->coordinates.push_back(c);
    }
    model.visualMesh->connectivity = DynamicArray<int32_t>({0, 1, 2});

    // This copy is embedded before any scheduler exists and serves as the reference for the runs
    // with workers.
    ModelData serial = model;
    Error error;
    GenerateVisualMeshEmbedding(serial, error);
    {
        // The scheduler is not passed to the calls; it only has to be alive around them, which
        // this scope ensures.
        TaskScheduler scheduler(4);
        GenerateVisualMeshEmbedding(model, error);
        // Generating again replaces the embedding.
        GenerateVisualMeshEmbedding(model, error);
    }
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The comparison is exact: the choice of tetrahedron and the rounding of the weights must not
    // vary with the way work is split.
    EXPECT_TRUE(model == serial);

    const SkinningData& skinning = *model.visualMesh->skinning;
    // The flat floats are read as triples, which relies on V being three packed floats.
    const V* nodes = reinterpret_cast<const V*>(model.mesh->coordinates.data());
    const V* visual = reinterpret_cast<const V*>(model.visualMesh->coordinates.data());
    const int numVisual = static_cast<int>(model.visualMesh->coordinates.size() / 3);
    for (int i = 0; i < numVisual; ++i) {
        V sum{};
        for (int k = 0; k < 4; ++k) {
            const float w = skinning.weights[4 * i + k];
            const V& x = nodes[skinning.indices[4 * i + k]];
            for (int d = 0; d < 3; ++d) {
                sum[d] += w * x[d];
            }
            // The two nodes added last lie outside and need negative weights, so only the first
            // 3000 are held to this bound. The small slack allows for rounding on shared faces.
            if (i < numInside) {
                ASSERT_GE(w, -1e-5f) << "node " << i << " lies in its tetrahedron";
            }
        }
        for (int d = 0; d < 3; ++d) {
            ASSERT_NEAR(sum[d], visual[i][d], 1e-5f) << "node " << i;
        }
    }
    EXPECT_GT(model::MaxVisualMeshExtrapolation(MakeMeshDataView(*model.visualMesh).skinning.value()), 0.0f);
    model::Validate(ModelDataView(model), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_TRUE(Messages().empty()); // less than one element height outside
}

TEST(ModelEmbedding, ExtrapolationOfAnySkinning) {
    EXPECT_EQ(model::MaxVisualMeshExtrapolation(SkinningDataView{}), 0.0f);
    const float inside[] = {0.5f, 0.5f, 0.0f, 0.0f};
    const float outside[] = {1.2f, -0.2f, 0.7f, -0.7f};
    const int32_t indices[] = {0, 1, 2, 3};
    EXPECT_EQ(model::MaxVisualMeshExtrapolation(SkinningDataView{4, indices, inside}), 0.0f);
    // The weights sum to 1, yet two are negative; the larger excess, 0.7, is reported and not 0.2
    // or the sum.
    EXPECT_EQ(model::MaxVisualMeshExtrapolation(SkinningDataView{4, indices, outside}), 0.7f);
}

} // namespace
} // namespace tarvo::testing
