// The transform-free processing methods on a real mesh through the stand-in helper: a sphere 2 m
// across as an icosphere of 20,480 triangles, judged by the mesh statistics (the Hausdorff distance
// comes from the helper as well).

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "helper_fixture.h"
#include "processing_test_util.h"
#include "tarvo_mesh/mesh_statistics.h"
#include "test_meshes.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::mesh::testing::TestMesh;

// Every triangle with three vertices of its own: 61,440 vertices for the sphere.
TestMesh Soup(const TestMesh& mesh) {
    TestMesh soup;
    for (int32_t index : mesh.connectivity) {
        const auto p = mesh.Vertex(static_cast<size_t>(index));
        soup.coordinates.insert(soup.coordinates.end(), {float(p[0]), float(p[1]), float(p[2])});
        soup.connectivity.push_back(static_cast<int32_t>(soup.connectivity.size()));
    }
    return soup;
}

// The mesh without the triangles that reach above the height, and without the vertices they leave.
TestMesh WithoutCap(const TestMesh& mesh, float height) {
    TestMesh cut;
    std::map<int32_t, int32_t> kept;
    for (size_t t = 0; t + 3 <= mesh.connectivity.size(); t += 3) {
        bool above = false;
        for (size_t k = 0; k < 3; ++k) {
            above = above || mesh.Vertex(static_cast<size_t>(mesh.connectivity[t + k]))[1] > height;
        }
        if (above) {
            continue;
        }
        for (size_t k = 0; k < 3; ++k) {
            const int32_t index = mesh.connectivity[t + k];
            auto [found, added] = kept.emplace(index, static_cast<int32_t>(kept.size()));
            if (added) {
                const auto p = mesh.Vertex(static_cast<size_t>(index));
                cut.coordinates.insert(cut.coordinates.end(), {float(p[0]), float(p[1]), float(p[2])});
            }
            cut.connectivity.push_back(found->second);
        }
    }
    return cut;
}

using RealMeshesTest = tarvo::mesh::testing::HelperFixture;

TEST_F(RealMeshesTest, MethodsOnAnIcosphere) {
    const TestMesh sphereMesh = tarvo::mesh::testing::Icosphere(5, 1.0f);
    ASSERT_EQ(sphereMesh.connectivity.size(), 3u * 20480u);
    const tarvo::MeshData sphere = tarvo::MakeMeshData(sphereMesh.View());
    const tarvo::MeshData soup = tarvo::MakeMeshData(Soup(sphereMesh).View());
    ASSERT_EQ(soup.coordinates.size(), 3u * 61440u);
    const tarvo::MeshData capped = tarvo::MakeMeshData(WithoutCap(sphereMesh, 0.9f).View());

    const struct {
        const char* entry;
        const char* method;
        const char* props;
        const tarvo::MeshData& input;
        // What the Hausdorff distance is measured against.
        const tarvo::MeshData& reference;
        double maxHausdorff;
        std::optional<double> meanEdge = std::nullopt;
        std::optional<double> minEdge = std::nullopt;
        bool fewerTriangles = false;
        bool sameConnectivity = false;
        std::optional<int32_t> vertices = std::nullopt;
        std::optional<int32_t> triangles = std::nullopt;
    } rows[] = {
        {"Remesh", "Incremental Isotropic Remesh", R"({"edgeSize": 0.1, "relativeToMeshSize": false})", sphere, sphere,
         0.02, 0.1},
        // Clusters of the edge's size have edges of about that length between their centres.
        {"Remesh", "Approx Centroidal Voronoi Diagram (ACVD)", R"({"edgeSize": 0.1, "relativeToMeshSize": false})",
         sphere, sphere, 0.02, 0.1},
        {"Refine Mesh", "Tangential Relaxation (Smoothing)", "{}", sphere, sphere, 0.001, {}, {}, false, true},
        {"Refine Mesh",
         "Edge Collapse (Simplification)",
         R"({"collapseDistanceMm": 100})",
         sphere,
         sphere,
         0.02,
         {},
         0.1,
         true},
        {"Wrap Mesh", "Alpha Wrap", "{}", sphere, sphere, 0.005},
        {"Wrap Mesh", "Shrink Wrap", "{}", sphere, sphere, 0.02},
        {"Wrap Mesh", "Convex Hull", "{}", sphere, sphere, 0.01},
        {"Refine Mesh", "Make Manifold", "{}", soup, sphere, 1e-6, {}, {}, false, false, 10242, 20480},
        // Against the whole sphere: the patch's middle lies the hole's radius (0.44 m) from the holed
        // input, however well it follows the sphere.
        {"Refine Mesh", "Make Watertight", "{}", capped, sphere, 0.01},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.method) + " " + row.props);
        const std::unique_ptr<MeshProcessingModifier> modifier = MakeModifier(row.entry, row.method, row.props);
        tarvo::Error error;
        const tarvo::MeshData output = modifier->GetSelectedMethod()->Process(row.input, {}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        const tarvo::MeshDataView reference = tarvo::MakeMeshDataView(row.reference);
        const tarvo::mesh::MeshStatistics stats =
            tarvo::mesh::ComputeMeshStatistics(tarvo::MakeMeshDataView(output), &reference, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        EXPECT_TRUE(stats.isWatertight);
        EXPECT_LT(stats.hausdorffDistance, row.maxHausdorff);
        EXPECT_GE(stats.hausdorffDistance, 0.0);
        if (row.meanEdge) {
            EXPECT_NEAR(stats.edgeLength.mean, *row.meanEdge, 0.15 * *row.meanEdge);
        }
        if (row.minEdge) {
            EXPECT_GE(stats.edgeLength.minimum, *row.minEdge);
        }
        if (row.fewerTriangles) {
            EXPECT_LT(output.connectivity.size(), row.input.connectivity.size());
        }
        if (row.sameConnectivity) {
            EXPECT_EQ(output.connectivity, row.input.connectivity);
            EXPECT_NE(output.coordinates, row.input.coordinates) << "the vertices slid";
        }
        if (row.vertices) {
            EXPECT_EQ(stats.vertexCount, *row.vertices);
            EXPECT_EQ(stats.triangleCount, *row.triangles);
        }
    }
}

} // namespace
} // namespace ordwin::studio::testing
