#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_map.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Tet = NdArray<int, 4>;

std::shared_ptr<const TetrahedralMesh> UnitTet() {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    return std::make_shared<const TetrahedralMesh>(nodes, std::vector<Tet>{{0, 1, 2, 3}});
}

void ExpectScaledIdentity(const NdArray<Simd<float, 4>, 3>& columns, float s) {
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(columns[c][r], r == c ? s : 0.0f, 1e-6f) << "entry " << r << ", " << c;
        }
    }
}

TEST(TetrahedralMapTest, BarycentreAtRest) {
    const TetrahedralMap map(UnitTet());
    EXPECT_EQ(map._numDofsPerPoint, 12);
    TetrahedralMap::MappedPoint mapped;
    ASSERT_TRUE(map.MapPointInTetrahedron(0, {0.25f, 0.25f, 0.25f}, mapped));
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(mapped.weights[k], 0.25f, 1e-6f);
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(mapped.restPosition[k], 0.25f, 1e-6f);
    }
    ExpectScaledIdentity(map.GetRestFromCurrent()[0], 1.0f);
    // Corner 3 is the reference node; R has columns x0 - x3, x1 - x3, x2 - x3.
    EXPECT_EQ(map.GetRestReferenceNodes()[0], (Simd<float, 4>{0, 0, 1, 0}));
    EXPECT_EQ(map.GetRestEdgeMatrices()[0][1], (Simd<float, 4>{1, 0, -1, 0}));
}

TEST(TetrahedralMapTest, TranslationAndScalingMoveThePointsBackToRest) {
    TetrahedralMap map(UnitTet());
    std::vector<float> shift(12);
    for (int i = 0; i < 4; ++i) {
        shift[3 * i] = 1.0f;
    }
    map.UpdateMap(shift);
    EXPECT_EQ(map.GetCurrentCoordinates()[1], (Vec3{2, 0, 0}));
    TetrahedralMap::MappedPoint mapped;
    ASSERT_TRUE(map.MapPointInTetrahedron(0, {1.25f, 0.25f, 0.25f}, mapped));
    EXPECT_NEAR(mapped.restPosition[0], 0.25f, 1e-6f);
    EXPECT_NEAR(mapped.restPosition[1], 0.25f, 1e-6f);
    ExpectScaledIdentity(map.GetRestFromCurrent()[0], 1.0f);
    // The unshifted barycentre is now outside.
    EXPECT_FALSE(map.MapPointInTetrahedron(0, {0.25f, 0.25f, 0.25f}, mapped));

    // Uniform scaling by 2 about the origin: displacement = rest position. Updates replace the
    // configuration; they do not accumulate.
    const std::vector<float> scale = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    map.UpdateMap(scale);
    ExpectScaledIdentity(map.GetRestFromCurrent()[0], 0.5f);
    ASSERT_TRUE(map.MapPointInTetrahedron(0, {0.2f, 0.4f, 0.6f}, mapped));
    EXPECT_NEAR(mapped.restPosition[0], 0.1f, 1e-6f);
    EXPECT_NEAR(mapped.restPosition[1], 0.2f, 1e-6f);
    EXPECT_NEAR(mapped.restPosition[2], 0.3f, 1e-6f);
    EXPECT_NEAR(mapped.weights[0] + mapped.weights[1] + mapped.weights[2] + mapped.weights[3], 1.0f, 1e-6f);
}

TEST(TetrahedralMapTest, WeightsReproduceThePointInEveryTetrahedronOfABox) {
    const auto [nodes, tets] = UniformCubeTetMeshData({2, 2, 2}, {1, 1, 1});
    const auto mesh = std::make_shared<const TetrahedralMesh>(nodes, tets);
    TetrahedralMap map(mesh);
    // A shear: x += 0.5 y.
    std::vector<float> displacements(3 * nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        displacements[3 * i] = 0.5f * nodes[i][1];
    }
    map.UpdateMap(displacements);
    const std::vector<int>& connectivity = mesh->GetElementConnectivity();
    for (int e = 0; e < mesh->GetNumElements(); ++e) {
        // The current barycentre of each tetrahedron maps to its rest barycentre.
        Vec3 current{};
        for (int k = 0; k < 4; ++k) {
            for (int c = 0; c < 3; ++c) {
                current[c] += 0.25f * map.GetCurrentCoordinates()[connectivity[4 * e + k]][c];
            }
        }
        TetrahedralMap::MappedPoint mapped;
        ASSERT_TRUE(map.MapPointInTetrahedron(e, current, mapped)) << e;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(mapped.restPosition[c], mesh->GetElementBarycenters()[e][c], 1e-5f);
        }
        // R C^-1 undoes the shear: (1, 0, 0) stays, (0.5, 1, 0) goes back to (0, 1, 0).
        const NdArray<Simd<float, 4>, 3>& m = map.GetRestFromCurrent()[e];
        EXPECT_NEAR(m[1][0] + 0.5f * m[0][0], 0.0f, 1e-5f);
        EXPECT_NEAR(m[0][0], 1.0f, 1e-5f);
    }
}

TEST(TetrahedralMapTest, FlatTetrahedronContainsNoPoint) {
    TetrahedralMap map(UnitTet());
    // Node 3 pushed into the plane z = 0.
    std::vector<float> flatten(12, 0.0f);
    flatten[11] = -1.0f;
    map.UpdateMap(flatten);
    TetrahedralMap::MappedPoint mapped;
    EXPECT_FALSE(map.MapPointInTetrahedron(0, {0.25f, 0.25f, 0.0f}, mapped));
    EXPECT_FALSE(map.MapPointInTetrahedron(0, {0.0f, 0.0f, 0.0f}, mapped));
}

} // namespace
} // namespace tarvo
