/*
 * Checks how a tetrahedral map carries points of a deformed body back to its rest shape. The tests
 * build a small mesh, hand UpdateMap one flat displacement vector with x, y and z for node 0, then
 * node 1 and so on, and query the map afterwards, so a query answers for the latest update. The
 * first group asks about one given tetrahedron through MapPointInTetrahedron. The second goes
 * through the Map helper to MapPoints, which finds the tetrahedra itself, drops points it cannot
 * place and returns parallel arrays. Displacements are linear in the rest position wherever exact
 * answers are compared, so expected values can be worked out by hand.
 */
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_map.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Tet = NdArray<int, 4>;

// Node ids equal corner positions here and the order 0, 1, 2, 3 has positive volume, so the mesh
// does not reorder it and weight k belongs to node k.
std::shared_ptr<const TetrahedralMesh> UnitTet() {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    return std::make_shared<const TetrahedralMesh>(nodes, std::vector<Tet>{{0, 1, 2, 3}});
}

// The matrix is stored by columns, so the entry in row r of column c is columns[c][r]. Each column
// has four lanes, of which the first three are compared.
void ExpectScaledIdentity(const NdArray<Simd<float, 4>, 3>& columns, float s) {
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(columns[c][r], r == c ? s : 0.0f, 1e-6f) << "entry " << r << ", " << c;
        }
    }
}

TEST(TetrahedralMapTest, BarycentreAtRest) {
    const TetrahedralMap map(UnitTet());
    // Four corners with three displacement components each give 12.
    EXPECT_EQ(map._numDofsPerPoint, 12);
    TetrahedralMap::MappedPoint mapped;
    // ASSERT stops the test here on failure, since the checks below read results that mean
    // something only when the point was found inside.
    ASSERT_TRUE(map.MapPointInTetrahedron(0, {0.25f, 0.25f, 0.25f}, mapped));
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(mapped.weights[k], 0.25f, 1e-6f);
    }
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(mapped.restPosition[k], 0.25f, 1e-6f);
    }
    // Nothing has been displaced, so current and rest edges coincide and the matrix from current
    // to rest is the identity.
    ExpectScaledIdentity(map.GetRestFromCurrent()[0], 1.0f);
    // Corner 3 is the reference node; R has columns x0 - x3, x1 - x3, x2 - x3.
    EXPECT_EQ(map.GetRestReferenceNodes()[0], (Simd<float, 4>{0, 0, 1, 0}));
    // Column 1 is x1 - x3 = (1, 0, 0) - (0, 0, 1) = (1, 0, -1), with a zero in the fourth lane.
    EXPECT_EQ(map.GetRestEdgeMatrices()[0][1], (Simd<float, 4>{1, 0, -1, 0}));
}

TEST(TetrahedralMapTest, TranslationAndScalingMoveThePointsBackToRest) {
    TetrahedralMap map(UnitTet());
    std::vector<float> shift(12);
    for (int i = 0; i < 4; ++i) {
        // Index 3 * i is the x component of node i; y and z keep the zeros the vector was created
        // with.
        shift[3 * i] = 1.0f;
    }
    map.UpdateMap(shift);
    EXPECT_EQ(map.GetCurrentCoordinates()[1], (Vec3{2, 0, 0}));
    TetrahedralMap::MappedPoint mapped;
    // The barycentre (0.25, 0.25, 0.25) has moved by 1 along x together with the nodes.
    ASSERT_TRUE(map.MapPointInTetrahedron(0, {1.25f, 0.25f, 0.25f}, mapped));
    EXPECT_NEAR(mapped.restPosition[0], 0.25f, 1e-6f);
    EXPECT_NEAR(mapped.restPosition[1], 0.25f, 1e-6f);
    // The matrix is built from edge differences, in which a common shift of the nodes cancels.
    ExpectScaledIdentity(map.GetRestFromCurrent()[0], 1.0f);
    // The unshifted barycentre is now outside.
    EXPECT_FALSE(map.MapPointInTetrahedron(0, {0.25f, 0.25f, 0.25f}, mapped));

    // Uniform scaling by 2 about the origin: displacement = rest position. Updates replace the
    // configuration; they do not accumulate.
    const std::vector<float> scale = {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1};
    // If the earlier shift were kept, the matrix would still be 0.5 I, but the point below would
    // go to x = (0.2 - 1) / 2 = -0.4 and fall outside. The containment check is therefore what
    // proves replacement.
    map.UpdateMap(scale);
    ExpectScaledIdentity(map.GetRestFromCurrent()[0], 0.5f);
    // Halving gives (0.1, 0.2, 0.3). These are also the weights of nodes 1 to 3, which leaves 0.4
    // for node 0, so the point is inside.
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
        // A node at y = 1 moves 0.5 along x and a node at y = 0 stays. The shear is linear, so
        // each tetrahedron has the same matrix and barycentres stay barycentres.
        displacements[3 * i] = 0.5f * nodes[i][1];
    }
    map.UpdateMap(displacements);
    const std::vector<int>& connectivity = mesh->GetElementConnectivity();
    for (int e = 0; e < mesh->GetNumElements(); ++e) {
        // The current barycentre of each tetrahedron maps to its rest barycentre.
        Vec3 current{};
        for (int k = 0; k < 4; ++k) {
            for (int c = 0; c < 3; ++c) {
                // Connectivity is one flat array with four node ids per element, so corner k of
                // element e is entry 4 * e + k.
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
        // Row 0 of the inverse shear is (1, -0.5, 0), so the sum is -0.5 + 0.5 * 1 = 0. Testing
        // the product rather than the entry shows directly that (0.5, 1, 0) returns to x = 0.
        EXPECT_NEAR(m[1][0] + 0.5f * m[0][0], 0.0f, 1e-5f);
        EXPECT_NEAR(m[0][0], 1.0f, 1e-5f);
    }
}

TEST(TetrahedralMapTest, FlatTetrahedronContainsNoPoint) {
    TetrahedralMap map(UnitTet());
    // Node 3 pushed into the plane z = 0.
    std::vector<float> flatten(12, 0.0f);
    // Entry 11 = 3 * 3 + 2 is the z component of node 3, which goes from 1 to 0.
    flatten[11] = -1.0f;
    map.UpdateMap(flatten);
    TetrahedralMap::MappedPoint mapped;
    // Both points lie on the collapsed triangle, the second exactly on a corner. With zero volume
    // the edge matrix has no inverse, so no weights exist and the answer has to be false.
    EXPECT_FALSE(map.MapPointInTetrahedron(0, {0.25f, 0.25f, 0.0f}, mapped));
    EXPECT_FALSE(map.MapPointInTetrahedron(0, {0.0f, 0.0f, 0.0f}, mapped));
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// Parallel arrays filled by one MapPoints call: entry r of each one describes the same mapped
// point.
struct Mapped {
    DynamicArray<NdArray<float, 3>> points;
    DynamicArray<int> ids;
    DynamicArray<NdArray<Simd<float, 4>, 3>> matrices;
    DynamicArray<ColliderJacDofs> jacobians;
};

// Runs MapPoints with both optional outputs requested. Without a tree the map has to find the
// candidates on its own.
Mapped Map(const BaseMap& map, const std::vector<NdArray<float, 3>>& points, const std::vector<int>& ids,
           const BvhTree<Aabb>* tree = nullptr) {
    Mapped m;
    // The arrays start with three entries on purpose: a call that appended, or left old entries in
    // place, would fail the size checks in the tests.
    m.points.Resize(3);
    m.ids.Resize(3);
    map.MapPoints(points, ids, tree, m.points, m.ids, &m.matrices, &m.jacobians);
    return m;
}

TEST(TetrahedralMapPointsTest, SingleTetrahedron) {
    const std::vector<NdArray<float, 3>> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto mesh = std::make_shared<const TetrahedralMesh>(nodes, std::vector<NdArray<int, 4>>{{0, 1, 2, 3}});
    TetrahedralMap map(mesh);
    // Only the middle point is inside; the coordinates of the last add up to 2.7, beyond the
    // slanted face at 1. The ids 7, 8, 9 differ from the positions 0, 1, 2, so returning an index
    // instead of the caller's id would show.
    const Mapped atRest = Map(map, {{5, 5, 5}, {0.25f, 0.25f, 0.25f}, {0.9f, 0.9f, 0.9f}}, {7, 8, 9});
    ASSERT_EQ(atRest.ids.size(), 1u);
    ASSERT_EQ(atRest.points.size(), 1u);
    ASSERT_EQ(atRest.matrices.size(), 1u);
    ASSERT_EQ(atRest.jacobians.size(), 1u);
    EXPECT_EQ(atRest.ids[0], 8);
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(atRest.points[0][k], 0.25f, 1e-6f);
    }
    for (int c = 0; c < 3; ++c) {
        for (int r = 0; r < 3; ++r) {
            EXPECT_NEAR(atRest.matrices[0][c][r], r == c ? 1.0f : 0.0f, 1e-6f);
        }
    }
    const int* tet = mesh->GetElementConnectivity().data();
    for (int b = 0; b < 4; ++b) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // A point moves with its corners in proportion to their weights, so the block of
                // corner b is its weight, here 0.25, times the identity.
                EXPECT_NEAR(atRest.jacobians[0].blocks[b][r][c], r == c ? 0.25f : 0.0f, 1e-6f);
            }
            EXPECT_EQ(atRest.jacobians[0].dofs[3 * b + r], 3 * tet[b] + r);
        }
    }

    // Shifted by (1, 0, 0): the shifted barycentre maps to the rest barycentre.
    std::vector<float> shift(12, 0.0f);
    for (int i = 0; i < 4; ++i) {
        shift[3 * static_cast<size_t>(i)] = 1.0f;
    }
    map.UpdateMap(shift);
    // The second point was inside at rest. Now it lies at x = -0.75 relative to the shifted body
    // and is dropped.
    const Mapped shifted = Map(map, {{1.25f, 0.25f, 0.25f}, {0.25f, 0.25f, 0.25f}}, {0, 1});
    ASSERT_EQ(shifted.ids.size(), 1u);
    EXPECT_EQ(shifted.ids[0], 0);
    EXPECT_NEAR(shifted.points[0][0], 0.25f, 1e-6f);

    // Scaled by 2: the matrix is 0.5 I.
    std::vector<float> scale;
    for (const NdArray<float, 3>& x : nodes) {
        scale.insert(scale.end(), {x[0], x[1], x[2]});
    }
    map.UpdateMap(scale);
    const Mapped scaled = Map(map, {{0.5f, 0.5f, 0.5f}}, {3});
    ASSERT_EQ(scaled.ids.size(), 1u);
    EXPECT_NEAR(scaled.matrices[0][0][0], 0.5f, 1e-6f);
    EXPECT_NEAR(scaled.points[0][1], 0.25f, 1e-6f);

    // Empty input must also shrink the presized outputs to zero.
    const Mapped none = Map(map, {}, {});
    EXPECT_EQ(none.ids.size(), 0u);
    EXPECT_EQ(none.points.size(), 0u);
    EXPECT_EQ(none.jacobians.size(), 0u);
}

TEST(TetrahedralMapPointsTest, ManyPointsAgainstBruteForce) {
    auto [nodes, tets] = UniformCubeTetMeshData({4, 3, 5}, {1.0f, 0.75f, 1.25f});
    const auto mesh = std::make_shared<const TetrahedralMesh>(nodes, tets);
    TetrahedralMap map(mesh);
    std::mt19937 rng(12);
    // The range reaches past the 1 x 0.75 x 1.25 box on each side, so the sample holds points both
    // inside and outside the body.
    std::uniform_real_distribution<float> u(-0.1f, 1.4f);
    std::vector<float> displacements(3 * nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        displacements[3 * i] = 0.1f * nodes[i][1];
        displacements[3 * i + 2] = 0.05f * nodes[i][0];
    }
    map.UpdateMap(displacements);
    std::vector<NdArray<float, 3>> points(3000);
    std::vector<int> ids(points.size());
    for (size_t i = 0; i < points.size(); ++i) {
        points[i] = {u(rng), u(rng), u(rng)};
        // Ids start at 1000 so that they cannot be mistaken for indices.
        ids[i] = static_cast<int>(1000 + i);
    }
    const Mapped viaTree = Map(map, points, ids);
    // Brute force: a point is mapped when some tetrahedron contains it.
    std::vector<int> expected;
    for (size_t i = 0; i < points.size(); ++i) {
        TetrahedralMap::MappedPoint unused;
        for (int t = 0; t < mesh->GetNumElements(); ++t) {
            if (map.MapPointInTetrahedron(t, points[i], unused)) {
                expected.push_back(ids[i]);
                // A point on a shared face can belong to several tetrahedra; stopping at the first
                // hit lists it once, as MapPoints must.
                break;
            }
        }
    }
    // Guards against a comparison of nearly empty lists. The deformation keeps the volume of
    // 0.9375 and the points fill a cube of 1.5^3 = 3.375, so about 830 of 3000 should hit.
    ASSERT_GT(expected.size(), 500u);
    // Comparing the lists directly also requires the output to keep the input order.
    EXPECT_EQ(std::vector<int>(viaTree.ids.begin(), viaTree.ids.end()), expected);

    // With a caller-built point tree over all points.
    const PointSetBvhObject<Aabb> object(points);
    BvhTreeParams params;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    const BvhTree<Aabb> pointTree(&object, params);
    const Mapped given = Map(map, points, ids, &pointTree);
    EXPECT_EQ(std::vector<int>(given.ids.begin(), given.ids.end()), expected);
}

// With an outside reach, points near the body map through their closest tetrahedron's linear
// extension, in input order among the inside ones; points beyond the reach still do not map.
TEST(TetrahedralMapPointsTest, PointsWithinTheOutsideReachMapByTheClosestTetrahedron) {
    const std::vector<NdArray<float, 3>> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto mesh = std::make_shared<const TetrahedralMesh>(nodes, std::vector<NdArray<int, 4>>{{0, 1, 2, 3}});
    TetrahedralMap map(mesh);
    const std::vector<NdArray<float, 3>> points = {
        {-0.2f, 0.25f, 0.25f}, {0.25f, 0.25f, 0.25f}, {-0.9f, 0.25f, 0.25f}, {0.25f, 0.25f, -0.3f}};
    const std::vector<int> ids = {4, 5, 6, 7};
    // Until a reach is set, points outside the body do not map, so only id 5 remains.
    EXPECT_EQ(Map(map, points, ids).ids.size(), 1u);

    map.SetOutsideReach(0.5f);
    // Scaled by 2 about the origin: current offsets are twice the rest ones.
    std::vector<float> scale;
    for (const NdArray<float, 3>& x : nodes) {
        scale.insert(scale.end(), {x[0], x[1], x[2]});
    }
    map.UpdateMap(scale);
    // The first three points are twice the rest points above. The last keeps z = -0.3, which
    // corresponds to -0.15 at rest.
    const std::vector<NdArray<float, 3>> scaled = {
        {-0.4f, 0.5f, 0.5f}, {0.5f, 0.5f, 0.5f}, {-1.8f, 0.5f, 0.5f}, {0.5f, 0.5f, -0.3f}};
    const Mapped m = Map(map, scaled, ids);
    // Id 6 lies 1.8 in front of the face x = 0, beyond the reach of 0.5; the others outside are
    // 0.4 and 0.3 away.
    ASSERT_EQ(std::vector<int>(m.ids.begin(), m.ids.end()), (std::vector<int>{4, 5, 7}));
    const NdArray<float, 3> expected[3] = {{-0.2f, 0.25f, 0.25f}, {0.25f, 0.25f, 0.25f}, {0.25f, 0.25f, -0.15f}};
    for (size_t r = 0; r < 3; ++r) {
        float sum = 0.0f;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(m.points[r][c], expected[r][c], 1e-6f) << r;
            EXPECT_NEAR(m.matrices[r][c][c], 0.5f, 1e-6f);
        }
        for (int b = 0; b < 4; ++b) {
            // The weights still add up to 1 outside the tetrahedron. For the first point they are
            // 0.7, -0.2, 0.25 and 0.25.
            sum += m.jacobians[r].blocks[b][0][0];
        }
        EXPECT_NEAR(sum, 1.0f, 1e-6f);
    }
    // Outside a face the weight of the opposite node turns negative by the distance in rest units
    // (the reach is measured where the body is now: 0.4 and 0.3 there).
    EXPECT_NEAR(m.jacobians[0].blocks[1][0][0], -0.2f, 1e-6f);
    EXPECT_NEAR(m.jacobians[2].blocks[3][2][2], -0.15f, 1e-6f);

    // A caller's point tree gives the same.
    const PointSetBvhObject<Aabb> object(scaled);
    BvhTreeParams params;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    const BvhTree<Aabb> pointTree(&object, params);
    const Mapped given = Map(map, scaled, ids, &pointTree);
    EXPECT_EQ(std::vector<int>(given.ids.begin(), given.ids.end()), (std::vector<int>{4, 5, 7}));
}

// Above a sheared block's top, a point maps above the rest top by its height over the deformed top.
TEST(TetrahedralMapPointsTest, APointAboveADeformedBlockMapsAboveItsRestSurface) {
    auto [nodes, tets] = UniformCubeTetMeshData({3, 3, 3}, {1.0f, 1.0f, 1.0f});
    const auto mesh = std::make_shared<const TetrahedralMesh>(nodes, tets);
    TetrahedralMap map(mesh);
    map.SetOutsideReach(0.2f);
    // Compressed to 80 % of its height and sheared along x.
    std::vector<float> displacements(3 * nodes.size());
    for (size_t i = 0; i < nodes.size(); ++i) {
        displacements[3 * i] = 0.3f * nodes[i][2];
        displacements[3 * i + 2] = -0.2f * nodes[i][2];
    }
    map.UpdateMap(displacements);
    std::vector<NdArray<float, 3>> points;
    std::vector<int> ids;
    for (int i = 0; i < 5; ++i) {
        const float x = 0.1f + 0.2f * float(i);
        // Each point is the image of the rest point (x, 0.4, 1.1): the shear adds 0.3 * 1.1 = 0.33
        // to x and the compression gives z = 0.8 * 1.1 = 0.88. That is 0.08 above the deformed top
        // at 0.8, within the reach of 0.2, and maps to 0.1 above the rest top.
        points.push_back({x + 0.33f, 0.4f, 0.8f + 0.08f});
        ids.push_back(i);
    }
    // Beyond the reach.
    points.push_back({0.5f, 0.5f, 1.2f});
    ids.push_back(5);
    const Mapped m = Map(map, points, ids);
    ASSERT_EQ(m.ids.size(), 5u);
    for (size_t r = 0; r < 5; ++r) {
        EXPECT_EQ(m.ids[r], int(r));
        EXPECT_NEAR(m.points[r][2], 1.1f, 1e-5f) << r;
        EXPECT_NEAR(m.points[r][0], 0.1f + 0.2f * float(r), 1e-5f) << r;
        EXPECT_NEAR(m.points[r][1], 0.4f, 1e-5f) << r;
    }
}

} // namespace
} // namespace tarvo
