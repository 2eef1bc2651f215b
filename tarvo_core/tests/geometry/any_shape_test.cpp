/*
 * Checks the shape kinds held by AnyShape against hand-computed answers: containment, bounding
 * boxes, rigid motion, the batch point filter, result reindexing and saving. A shape usually goes
 * through TransformShape first, and the result is then probed with IsPointInShape and
 * BoundingAabb, so a wrong rotation or offset shows as a wrong point or side.
 * BoundingAabbOfTransformed takes the short way round and is held to the same bits as the two-step
 * route. Expected values are small enough to redo by hand, and a shape's surface counts as inside
 * throughout.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/geometry/tetrahedral_map.h"

#include "geometry_test_util.h"

namespace tarvo {
namespace {

using testing::Vec3;

TEST(AnyShapeTest, BoundariesAreInsideAndWLanesAreIgnored) {
    const Sphere sphere{{1, 2, 3}, 2};
    EXPECT_TRUE(IsPointInShape(sphere, {3, 2, 3}));
    EXPECT_FALSE(IsPointInShape(sphere, {3.001f, 2, 3}));

    // The fourth lanes are 7 and -7, so a test that also compared them would find min above max
    // and reject the accepted point.
    Aabb box{{-1, -2, -3, 7}, {1, 2, 3, -7}};
    EXPECT_TRUE(IsPointInShape(box, {1, -2, 3}));
    EXPECT_FALSE(IsPointInShape(box, {1, -2.001f, 3}));
    // No x is both at least 1 and at most 0, so an inverted box holds nothing, not even a point
    // between its corners.
    const Aabb inverted{{1, 0, 0, 1}, {0, 1, 1, 1}};
    EXPECT_FALSE(IsPointInShape(inverted, {0.5f, 0.5f, 0.5f}));

    // Rotated 90 degrees about z: box x axis is world y.
    Obb obb;
    // These are matrix rows: local (2, 0, 0.5) maps to (0, 2, 0.5), and the translation makes it
    // (10, 2, 0.5). The 5 in the fourth lanes must not reach the result.
    obb.transform.rotation = {Simd<float, 4>{0, -1, 0, 5}, Simd<float, 4>{1, 0, 0, 5}, Simd<float, 4>{0, 0, 1, 5}};
    obb.transform.translation = {10, 0, 0, 0};
    obb.halfExtents = {2, 1, 0.5f, 0};
    EXPECT_TRUE(IsPointInShape(obb, {10, 2, 0.5f})); // local (2, 0, 0.5): on two faces
    EXPECT_TRUE(IsPointInShape(obb, {11, 0, 0}));    // local (0, -1, 0)
    EXPECT_FALSE(IsPointInShape(obb, {12, 0, 0}));   // local y = -2
    EXPECT_FALSE(IsPointInShape(obb, {10, 2.01f, 0}));
    // With its default extents the box shrinks to its centre, so it accepts exactly its
    // translation.
    Obb point;
    point.transform.translation = {1, 1, 1, 1};
    EXPECT_TRUE(IsPointInShape(point, {1, 1, 1}));
    EXPECT_FALSE(IsPointInShape(point, {1, 1, 1.0001f}));

    // The normal has length 2 and is not normalised first: at y = 2.001 the product 4.002 is
    // compared with 4 directly.
    const Plane plane{{0, 2, 0}, 4}; // 2y <= 4
    EXPECT_TRUE(IsPointInShape(plane, {100, 2, -3}));
    EXPECT_FALSE(IsPointInShape(plane, {0, 2.001f, 0}));
    EXPECT_TRUE(IsPointInShape(Plane{}, {0, 0, 0}));
}

void ExpectBox(const Aabb& box, const Vec3& lo, const Vec3& hi) {
    // Turned corners are exact only to rounding; unbounded sides exactly infinite.
    auto expectSide = [](float actual, float expected, const char* side, int i) {
        // The difference of two infinities is NaN, which a tolerance cannot judge, so infinite
        // sides are compared for equality, sign included.
        if (std::isinf(expected)) {
            EXPECT_EQ(actual, expected) << side << ' ' << i;
        } else {
            EXPECT_NEAR(actual, expected, 1e-6f) << side << ' ' << i;
        }
    };
    for (int i = 0; i < 3; ++i) {
        expectSide(box.min[i], lo[i], "min", i);
        expectSide(box.max[i], hi[i], "max", i);
    }
}

TEST(AnyShapeTest, BoundingBoxesOfEveryKind) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    Obb turned; // box axes x -> world y, y -> world -x
    turned.transform.rotation = {Simd<float, 4>{0, -1, 0, 0}, Simd<float, 4>{1, 0, 0, 0}, Simd<float, 4>{0, 0, 1, 0}};
    turned.transform.translation = {10, 0, 0, 1};
    turned.halfExtents = {2, 1, 0.5f, 0};
    // The turned box reaches 2 along world y and 1 along world x, giving x from 9 to 11. The
    // normal (0, 0, -1) with offset 2 means z >= -2, a lower side. In the plane with z entry
    // 0.999995 the bound is the offset 3 itself; dividing by that entry would give 3.000015,
    // outside ExpectBox's tolerance.
    const struct {
        AnyShape shape;
        Vec3 lo;
        Vec3 hi;
    } cases[] = {
        {Sphere{{1, 2, 3}, 2}, {-1, 0, 1}, {3, 4, 5}},
        {Aabb{{-1, -2, -3, 1}, {1, 2, 3, 1}}, {-1, -2, -3}, {1, 2, 3}},
        {turned, {9, -2, -0.5f}, {11, 2, 0.5f}},
        // A plane near an axis bounds that axis only; +axes are tried before -axes.
        {Plane{{0, 1, 0}, 2}, {-inf, -inf, -inf}, {inf, 2, inf}},
        {Plane{{0, 0, -1}, 2}, {-inf, -inf, -2}, {inf, inf, inf}},
        {Plane{{-1, 0, 0.999995f}, 3}, {-inf, -inf, -inf}, {inf, inf, 3}},
        {Plane{{0.6f, 0.8f, 0}, 1}, {-inf, -inf, -inf}, {inf, inf, inf}},
    };
    for (const auto& c : cases) {
        // The index tells which kind failed, but the four planes share one index, so the reported
        // sides are needed to tell them apart.
        SCOPED_TRACE(c.shape.index());
        ExpectBox(BoundingAabb(c.shape), c.lo, c.hi);
    }
}

TEST(AnyShapeTest, MovedShapesKeepTheirKind) {
    // A quarter turn about z, then a shift by (1, 0, 0): (x, y, z) -> (1 - y, x, z).
    const float s = std::sqrt(0.5f);
    // The scalar part comes last; equal z and scalar parts are the sine and cosine of 45 degrees,
    // half the turn angle.
    const TransformRT move{Quaternion{0, 0, s, s}, {1, 0, 0}};

    // The centre (1, 0, 0) goes to (1, 1, 0) and the radius stays 2, hence x and y from -1 to 3.
    const AnyShape sphere = TransformShape(Sphere{{1, 0, 0}, 2}, move);
    ASSERT_TRUE(std::holds_alternative<Sphere>(sphere));
    ExpectBox(BoundingAabb(sphere), {-1, -1, -2}, {3, 3, 2});

    // New x is 1 - y, from 0 to 1, and new y is the old x, from 0 to 2. The two sides swap lengths
    // while the result stays axis-aligned.
    const AnyShape box = TransformShape(Aabb{{0, 0, 0, 1}, {2, 1, 1, 1}}, move);
    ASSERT_TRUE(std::holds_alternative<Aabb>(box));
    ExpectBox(std::get<Aabb>(box), {0, 0, 0}, {1, 2, 1});

    Obb obb;
    obb.halfExtents = {2, 1, 0.5f, 0};
    const AnyShape turned = TransformShape(obb, move);
    ASSERT_TRUE(std::holds_alternative<Obb>(turned));
    EXPECT_TRUE(IsPointInShape(std::get<Obb>(turned), {1, 2, 0.5f}));  // box corner (2, 0, 0.5)
    // Undoing the move takes (3, 0, 0) to local y = 1 - 3 = -2, past the half extent of 1.
    EXPECT_FALSE(IsPointInShape(std::get<Obb>(turned), {3, 0, 0}));
    ExpectBox(BoundingAabb(turned), {0, -2, -0.5f}, {2, 2, 0.5f});

    // y <= 1 becomes -x <= 0: the points with x >= 0.
    const AnyShape plane = TransformShape(Plane{{0, 1, 0}, 1}, move);
    ASSERT_TRUE(std::holds_alternative<Plane>(plane));
    // The probes lie 0.01 either side of the moved plane, so rounding in the rotated normal cannot
    // change the answers.
    EXPECT_TRUE(IsPointInShape(std::get<Plane>(plane), {0.01f, 5, 5}));
    EXPECT_FALSE(IsPointInShape(std::get<Plane>(plane), {-0.01f, 0, 0}));
    ExpectBox(BoundingAabb(plane), {0, -std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()},
              {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity(),
               std::numeric_limits<float>::infinity()});
}

TEST(AnyShapeTest, BoxOfTheMovedShapeIsTheBoxOfTransformShapeToTheBit) {
    // A turn about a skew axis: none of the rotation's entries is 0 or 1, so every rounding shows.
    const TransformRT move{Quaternion{0.18257419f, 0.36514837f, 0.54772256f, 0.73029674f}, {0.3f, -1.7f, 2.1f}};
    Obb obb;
    obb.transform.rotation = {Simd<float, 4>{0.8f, -0.6f, 0, 0}, Simd<float, 4>{0.6f, 0.8f, 0, 0},
                              Simd<float, 4>{0, 0, 1, 0}};
    obb.transform.translation = {0.25f, 0.5f, -0.75f, 1};
    obb.halfExtents = {0.05f, 0.1f, 0.15f, 0};
    const AnyShape shapes[] = {Sphere{{0.1f, 0.2f, 0.3f}, 0.4f}, Aabb{{-0.1f, -0.2f, -0.3f, 1}, {0.3f, 0.2f, 0.1f, 1}},
                               obb, Plane{{0, 0, 1}, 0.5f}};
    for (const AnyShape& shape : shapes) {
        SCOPED_TRACE(shape.index());
        const Aabb expected = BoundingAabb(TransformShape(shape, move));
        const Aabb direct = BoundingAabbOfTransformed(shape, move);
        // Comparing bytes covers the fourth lanes too, and tells 0 from -0, which a float
        // comparison would not. Both routes must therefore round in the same order.
        EXPECT_EQ(std::memcmp(&expected, &direct, sizeof(Aabb)), 0);
    }
}

TEST(AnyShapeTest, FindPointsInAnyShapeTransformsAndCompacts) {
    const std::vector<Vec3> points = {{0, 0, 0}, {5, 0, 0}, {1, 0, 0}, {0, 0, 9}, {0.5f, 0, 0}};
    // A quarter turn about z then a shift by (0, 1, 0): (x, 0, 0) -> (0, x + 1, 0).
    const float h = std::sqrt(0.5f);
    const TransformRT transform{{0, 0, h, h}, {0, 1, 0}};
    std::vector<Vec3> out(points.size(), Vec3{-1, -1, -1});
    std::vector<int> indices(points.size(), -1);
    // The moved points are (0, 1, 0), (0, 6, 0), (0, 2, 0), (0, 1, 9) and (0, 1.5, 0). All three
    // shapes accept the first, third and fifth: the plane, for example, sees y + z = 1, 6, 2, 10
    // and 1.5 against 2.
    const std::vector<AnyShape> shapes = {Sphere{{0, 1.5f, 0}, 0.5f}, Aabb{{-0.1f, 1, -1, 1}, {0.1f, 2, 1, 1}},
                                          Plane{{0, 1, 1}, 2}};
    for (const AnyShape& shape : shapes) {
        // The reset lets the trailing -1 values prove that index slots past the returned count
        // were not written in this round.
        std::fill(indices.begin(), indices.end(), -1);
        const int n = FindPointsInAnyShape(shape, points, transform, out, indices);
        ASSERT_EQ(n, 3) << "alternative " << shape.index();
        EXPECT_EQ(indices, (std::vector<int>{0, 2, 4, -1, -1}));
        // Output is packed: slot 1 holds the moved input point 2, and the index array carries the
        // link back.
        EXPECT_NEAR(out[1][1], 2.0f, 1e-6f);
        EXPECT_NEAR(out[2][1], 1.5f, 1e-6f);
        EXPECT_NEAR(out[2][0], 0.0f, 1e-6f);
    }
    EXPECT_EQ(FindPointsInAnyShape(Obb{}, Span<const Vec3>(), TransformRT{}, Span<Vec3>(), Span<int>()), 0);
}

TEST(AnyShapeDeathTest, OutputSizesAreChecked) {
    testing::InstallStderrAssertHandler();
    const std::vector<Vec3> points(3);
    std::vector<Vec3> out(2);
    std::vector<int> indices(3);
    // Only the point output is short here, while the index array fits. Below it is the other way
    // round, so each size check is reached on its own.
    EXPECT_EXIT(FindPointsInAnyShape(Sphere{}, points, TransformRT{}, out, indices), ::testing::KilledBySignal(SIGTRAP),
                "inPoints.size\\(\\) == outPointsInShape.size\\(\\) \\| Incorrect output size \\| "
                "tarvo_core/src/geometry/any_shape");
    std::vector<Vec3> out3(3);
    std::vector<int> indices2(2);
    EXPECT_EXIT(FindPointsInAnyShape(Sphere{}, points, TransformRT{}, out3, indices2),
                ::testing::KilledBySignal(SIGTRAP),
                "inPoints.size\\(\\) == outIndices.size\\(\\) \\| Incorrect output size");
}

TEST(AnyShapeTest, ReindexResultGathersInPlace) {
    const std::vector<int> mapped = {10, 11, 12, 13};
    DynamicArray<NdArray<Simd<float, 4>, 3>> jacobians;
    DynamicArray<ColliderJacDofs> dofs;
    for (int k = 0; k < 4; ++k) {
        // Each record is tagged with its position, k in the Jacobian and 100 + k in the dofs, so a
        // misplaced gather is visible.
        jacobians.push_back({Simd<float, 4>::Splat(static_cast<float>(k))});
        ColliderJacDofs record;
        record.dofs[0] = 100 + k;
        dofs.push_back(record);
    }
    std::vector<int> results = {1, 3};
    // Results enter as positions in the mapped list and leave as its values: 1 and 3 become 11 and
    // 13. The two side arrays are gathered by the old positions and shrink to the result count.
    BaseMap::ReindexResult(mapped, results, &jacobians, &dofs);
    EXPECT_EQ(results, (std::vector<int>{11, 13}));
    ASSERT_EQ(jacobians.size(), 2u);
    ASSERT_EQ(dofs.size(), 2u);
    EXPECT_EQ(jacobians[0][0][0], 1.0f);
    EXPECT_EQ(jacobians[1][0][0], 3.0f);
    EXPECT_EQ(dofs[0].dofs[0], 101);
    EXPECT_EQ(dofs[1].dofs[0], 103);

    // Every mapped point a result: a plain copy, the arrays untouched.
    std::vector<int> all = {0, 1, 2, 3};
    // The Jacobians hold just 2 records by now, so a gather over four positions would run past
    // their end.
    BaseMap::ReindexResult(mapped, all, &jacobians, nullptr);
    EXPECT_EQ(all, mapped);
    EXPECT_EQ(jacobians.size(), 2u);

    std::vector<int> some = {0, 2};
    // Both side arrays are optional, also when a real gather takes place.
    BaseMap::ReindexResult(mapped, some, nullptr, nullptr);
    EXPECT_EQ(some, (std::vector<int>{10, 12}));
}

TEST(AnyShapeTest, BoxCornersAreSavedAsThreeValues) {
    const Aabb box{{1, 2, 3, 1}, {4, 5, 6, 1}};
    const std::string json = testing::SaveJson(box);
    EXPECT_EQ(json, R"({"max":[4,5,6],"min":[1,2,3]})");
    // The text carries three values per corner, so the target starts with 1 in the fourth lanes,
    // like the box it is compared with.
    Aabb loaded{{0, 0, 0, 1}, {0, 0, 0, 1}};
    ASSERT_EQ(testing::LoadJson(loaded, json), 0) << json;
    EXPECT_EQ(loaded.min, box.min);
    EXPECT_EQ(loaded.max, box.max);

    const Sphere sphere{{1, 2, 3}, 4};
    Sphere sphereLoaded;
    ASSERT_EQ(testing::LoadJson(sphereLoaded, testing::SaveJson(sphere)), 0);
    Aabb bytesBack;
    ASSERT_TRUE(testing::BytesRoundTrip(box, bytesBack));
    EXPECT_EQ(bytesBack.min, box.min);
    EXPECT_EQ(sphereLoaded.center, sphere.center);
    EXPECT_EQ(sphereLoaded.radius, 4.0f);
}

} // namespace
} // namespace tarvo
