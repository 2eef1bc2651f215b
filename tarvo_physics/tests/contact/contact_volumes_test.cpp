/*
 * Checks the geometry that picks out contact samples: whether two bounding volumes overlap, how
 * volumes grow and move, which samples a query shape collects from a sphere tree, and how grid
 * distances continue outside the grid. Two slower references supply expected answers, a
 * double-precision separating-axis test for turned boxes and a leaf-by-leaf walk of the tree. The
 * tree reference itself uses BoundingVolumesOverlap for the simple shapes, so it relies on the
 * overlap tests above it. A plane stands for the half-space where the normal dotted with a point
 * is at most the distance.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "contact/tarvo_contact_volumes.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/mesh_generators.h"

#include "testing/rigid_fixtures.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Corners carry 1 in the fourth lane, which the exact four-lane comparisons after expansion rely
// on.
Aabb Box(Vec3 lo, Vec3 hi) { return {{lo[0], lo[1], lo[2], 1}, {hi[0], hi[1], hi[2], 1}}; }

// A cube of half side h about c, turned by angle about z.
Obb Cube(Vec3 c, float h, float angle = 0.0f) {
    // The columns of the rotation are the cube's own axes, so its first axis points along (cos,
    // sin, 0). Half extents carry 0 in the fourth lane, while the translation carries 1.
    Obb b;
    const float cs = std::cos(angle), sn = std::sin(angle);
    b.transform.rotation[0] = {cs, -sn, 0, 0};
    b.transform.rotation[1] = {sn, cs, 0, 0};
    b.transform.rotation[2] = {0, 0, 1, 0};
    b.transform.translation = {c[0], c[1], c[2], 1};
    b.halfExtents = {h, h, h, 0};
    return b;
}

TEST(ContactVolumesTest, OverlapTableIsInclusiveSymmetricAndRefusesNaN) {
    struct Case {
        std::string name;
        BoundingVolume a;
        BoundingVolume b;
        bool overlap;
    };
    const Plane floor{{0, 0, 1}, 0}; // solid below z = 0
    // Touching counts as overlap, so several rows sit exactly on contact, such as radii 1 + 2
    // against a distance of 3. The sphere off the box corner is sqrt(0.6² + 0.6²) = 0.849 from the
    // box with radius 0.8, so it is apart although its own bounding box overlaps. The crossing
    // cube reaches sqrt(2) along x when turned 45 degrees, so its edge lies at 2.3 - 1.414 =
    // 0.886, inside the face at 1. Planes that are not exactly opposite always meet somewhere,
    // whatever their distances.
    const std::vector<Case> cases = {
        {"spheres touching", Sphere{{0, 0, 0}, 1}, Sphere{{3, 0, 0}, 2}, true},
        {"spheres apart", Sphere{{0, 0, 0}, 1}, Sphere{{3.01f, 0, 0}, 2}, false},
        {"sphere touching box", Sphere{{2, 0, 0}, 1}, Box({-1, -1, -1}, {1, 1, 1}), true},
        {"sphere off box corner", Sphere{{1.6f, 1.6f, 0}, 0.8f}, Box({-1, -1, -1}, {1, 1, 1}), false},
        {"sphere touching turned box", Sphere{{0, 2, 0}, 1}, Cube({0, 0, 0}, 1, 0.0f), true},
        {"sphere beside turned box", Sphere{{1.5f, 1.5f, 0}, 0.1f}, Cube({0, 0, 0}, 1, 0.7853982f), false},
        {"sphere touching plane", Sphere{{0, 0, 1}, 1}, floor, true},
        {"sphere above plane", Sphere{{0, 0, 1.01f}, 1}, floor, false},
        {"boxes sharing a face", Box({0, 0, 0}, {1, 1, 1}), Box({1, 0, 0}, {2, 1, 1}), true},
        {"boxes apart on y", Box({0, 0, 0}, {1, 1, 1}), Box({0, 1.01f, 0}, {1, 2, 1}), false},
        {"box corner on plane", Box({0, 0, 0}, {1, 1, 1}), floor, true},
        {"box above plane", Box({0, 0, 0.01f}, {1, 1, 1}), floor, false},
        {"box and turned box apart on a diagonal", Box({-1, -1, -1}, {1, 1, 1}), Cube({2.5f, 2.5f, 0}, 1, 0.7853982f),
         false},
        {"box and turned box crossing", Box({-1, -1, -1}, {1, 1, 1}), Cube({2.3f, 0, 0}, 1, 0.7853982f), true},
        {"turned boxes sharing a face", Cube({0, 0, 0}, 1, 0.3f), Cube({2 * std::cos(0.3f), 2 * std::sin(0.3f), 0}, 1, 0.3f),
         true},
        {"turned box corner on plane", Cube({0, 0, 1}, 1, 0.5f), floor, true},
        {"turned box above plane", Cube({0, 0, 1.01f}, 1, 0.5f), floor, false},
        {"opposite planes, gap", floor, Plane{{0, 0, -1}, -1}, false},
        {"opposite planes, touching", floor, Plane{{0, 0, -1}, 0}, true},
        {"planes not opposite", floor, Plane{{0, 0.1f, -1}, -5}, true},
        {"NaN sphere", Sphere{{kNaN, 0, 0}, 1}, Sphere{{0, 0, 0}, 100}, false},
        {"NaN box", Box({0, 0, 0}, {kNaN, 1, 1}), Box({-5, -5, -5}, {5, 5, 5}), false},
        {"NaN turned box", Cube({0, 0, 0}, kNaN), Cube({0, 0, 0}, 1), false},
        {"NaN plane", Plane{{0, 0, 1}, kNaN}, Plane{{0, 0, -1}, 0}, false},
        {"NaN plane against box", Plane{{kNaN, 0, 1}, 0}, Box({-5, -5, -5}, {5, 5, 5}), false},
    };
    for (const Case& c : cases) {
        // A NaN row expects false in both orders, even against a sphere of radius 100. The
        // comparisons must therefore be arranged so that an unordered result means apart.
        EXPECT_EQ(BoundingVolumesOverlap(c.a, c.b), c.overlap) << c.name;
        // Every pair test means the same either way round.
        EXPECT_EQ(BoundingVolumesOverlap(c.b, c.a), c.overlap) << c.name << " (swapped)";
    }
}

// The fifteen separating axes of two boxes in double precision: the largest gap any of them shows
// (positive: apart), each axis' gap measured along its unit direction.
double LargestAxisGap(const Obb& a, const Obb& b) {
    using D3 = std::array<double, 3>;
    const auto column = [](const Obb& o, int k) {
        return D3{o.transform.rotation[0][k], o.transform.rotation[1][k], o.transform.rotation[2][k]};
    };
    const auto dot = [](const D3& x, const D3& y) { return x[0] * y[0] + x[1] * y[1] + x[2] * y[2]; };
    const D3 t{double(b.transform.translation[0]) - a.transform.translation[0],
               double(b.transform.translation[1]) - a.transform.translation[1],
               double(b.transform.translation[2]) - a.transform.translation[2]};
    // Three face normals from each box and nine cross products of their edges make fifteen. Two
    // convex boxes are apart exactly when at least one of these directions separates them.
    std::vector<D3> axes;
    for (int k = 0; k < 3; ++k) {
        axes.push_back(column(a, k));
        axes.push_back(column(b, k));
        for (int j = 0; j < 3; ++j) {
            const D3 u = column(a, k), v = column(b, j);
            axes.push_back({u[1] * v[2] - u[2] * v[1], u[2] * v[0] - u[0] * v[2], u[0] * v[1] - u[1] * v[0]});
        }
    }
    double largest = -std::numeric_limits<double>::infinity();
    for (const D3& axis : axes) {
        const double length = std::sqrt(dot(axis, axis));
        // Parallel edges give a cross product near zero, and dividing by its length would only
        // amplify rounding. Skipping it loses nothing, because the face normals already cover
        // parallel boxes.
        if (length < 1e-6) {
            continue;
        }
        // The reach is the sum of both boxes' half widths projected on the axis. For two aligned
        // cubes of half side 1 with centres 3 apart on x, the gap on that axis is 3 - (1 + 1) = 1.
        double reach = 0.0;
        for (int k = 0; k < 3; ++k) {
            reach += a.halfExtents[k] * std::fabs(dot(axis, column(a, k))) +
                     b.halfExtents[k] * std::fabs(dot(axis, column(b, k)));
        }
        // Cross products are not unit vectors, so the gap is divided by the axis length to make it
        // a distance comparable between axes. The largest one decides, since a single positive gap
        // is enough to separate the boxes.
        largest = std::max(largest, (std::fabs(dot(axis, t)) - reach) / length);
    }
    return largest;
}

// Turned boxes of unequal sides, from deep overlap to well apart, against the reference axes; pairs
// within rounding of touching are left out.
TEST(ContactVolumesTest, TurnedBoxPairsOverlapExactlyWhenNoAxisSeparatesThem) {
    // The fixed seed repeats the same pairs on every run with the same standard library, so the
    // pair index in a failure message can be traced again.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
    const auto turned = [&](float spread) {
        Obb o;
        float q[4] = {unit(random), unit(random), unit(random), unit(random)};
        // The matrix below is a rotation only for a unit quaternion; without this division the box
        // axes would be scaled and skewed.
        const float n = std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2] + q[3] * q[3]);
        for (float& c : q) {
            c /= n;
        }
        const float w = q[0], x = q[1], y = q[2], z = q[3];
        o.transform.rotation[0] = {1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 0};
        o.transform.rotation[1] = {2 * (x * y + w * z), 1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 0};
        o.transform.rotation[2] = {2 * (x * z - w * y), 2 * (y * z + w * x), 1 - 2 * (x * x + y * y), 0};
        o.transform.translation = {spread * unit(random), spread * unit(random), spread * unit(random), 1};
        // The half sides range over 0.1 to 0.5, 0.1 to 0.9 and 0.01 to 0.09, so they stay positive
        // and the boxes are often thin plates, for which the edge cross products matter.
        o.halfExtents = {0.3f + 0.2f * unit(random), 0.5f + 0.4f * unit(random), 0.05f + 0.04f * unit(random), 0};
        return o;
    };
    int overlapping = 0, apart = 0;
    for (int i = 0; i < 20000; ++i) {
        const Obb a = turned(0.0f);
        // The first box stays at the origin while the spread of the second cycles from 0.1 to 1.18
        // in ten steps, which mixes deep overlaps with clear gaps.
        const Obb b = turned(0.1f + 1.2f * (i % 10) / 10.0f);
        const double gap = LargestAxisGap(a, b);
        // The tested function works on floats and the reference in doubles, so for nearly touching
        // boxes the two may rightly disagree.
        if (std::fabs(gap) < 1e-4) {
            continue;
        }
        const bool expected = gap < 0.0;
        (expected ? overlapping : apart) += 1;
        ASSERT_EQ(BoundingVolumesOverlap(a, b), expected) << "pair " << i << ", largest gap " << gap;
    }
    // Both outcomes have to occur often, or a function that always gave the same answer could come
    // close to passing.
    EXPECT_GT(overlapping, 2000);
    EXPECT_GT(apart, 2000);
}

TEST(ContactVolumesTest, ExpandTransformAndQueryShape) {
    const auto expanded = ExpandBoundingVolume(Box({0, 0, 0}, {1, 1, 1}), 0.5f);
    const Aabb& box = std::get<Aabb>(expanded);
    EXPECT_EQ(box.min, (Simd<float, 4>{-0.5f, -0.5f, -0.5f, 1}));
    EXPECT_EQ(box.max, (Simd<float, 4>{1.5f, 1.5f, 1.5f, 1}));
    // An infinite margin has to yield an infinite radius rather than NaN, so the volume still
    // overlaps whatever it is tested against.
    EXPECT_EQ(std::get<Sphere>(ExpandBoundingVolume(Sphere{{1, 2, 3}, 1}, kInf)).radius, kInf);
    EXPECT_EQ(std::get<Obb>(ExpandBoundingVolume(Cube({0, 0, 0}, 1), 0.25f)).halfExtents,
              (Simd<float, 4>{1.25f, 1.25f, 1.25f, 0}));
    // Moving the plane along its normal enlarges the solid side, so growing by 1 takes the
    // distance from 2 to 3.
    EXPECT_EQ(std::get<Plane>(ExpandBoundingVolume(Plane{{0, 1, 0}, 2}, 1)).distance, 3.0f);

    // A quarter turn about z and a shift: the plane y <= 2 becomes x >= -2 + 1 ... i.e. -x <= 1.
    const TransformRT t{Quaternion{0, 0, std::sqrt(0.5f), std::sqrt(0.5f)}, {3, 0, 0}};
    const Plane moved = std::get<Plane>(TransformBoundingVolume(Plane{{0, 1, 0}, 2}, t));
    EXPECT_NEAR(moved.normal[0], -1.0f, 1e-6f);
    // The new distance is the old one plus the turned normal dotted with the shift: 2 + (-1 * 3) =
    // -1. The point (0, 2, 0) on the old plane lands on (1, 0, 0), which satisfies -x = -1.
    EXPECT_NEAR(moved.distance, 2.0f - 3.0f, 1e-6f);
    const Sphere s = std::get<Sphere>(TransformBoundingVolume(Sphere{{1, 0, 0}, 2}, t));
    // The centre is turned before it is shifted: (1, 0, 0) becomes (0, 1, 0) and then (3, 1, 0).
    // Shifting first would give (0, 4, 0).
    EXPECT_NEAR(s.center[0], 3.0f, 1e-6f);
    EXPECT_NEAR(s.center[1], 1.0f, 1e-6f);
    EXPECT_EQ(s.radius, 2.0f);
    const Obb o = std::get<Obb>(TransformBoundingVolume(Cube({1, 0, 0}, 1), t));
    EXPECT_NEAR(o.transform.translation[1], 1.0f, 1e-6f);

    // These indices fix the order of the alternatives in QueryShape, so reordering the variant
    // fails here.
    EXPECT_EQ(ToQueryShape(Plane{}).index(), 0u);
    EXPECT_EQ(ToQueryShape(Sphere{}).index(), 1u);
    EXPECT_EQ(ToQueryShape(Obb{}).index(), 2u);
    EXPECT_EQ(ToQueryShape(Aabb{}).index(), 3u);
}

// Brute force: the elements of every leaf that passes together with all its ancestors.
std::vector<int32_t> BruteForce(const BvhTree<Sphere>& tree, const std::function<bool(const Sphere&)>& accepts) {
    std::vector<int32_t> out;
    for (const int leaf : tree.GetLeaves()) {
        bool pass = true;
        // The climb ends at the root, whose parent is negative. Ancestors count because a search
        // from the root skips a whole subtree once its node is refused, even if a leaf below would
        // pass.
        for (int n = leaf; n >= 0; n = tree.GetNode(n).parent) {
            pass = pass && accepts(tree.GetNode(n).bv);
        }
        if (pass) {
            // An accepted leaf gives up all its elements without testing the points themselves, so
            // the result may include samples slightly outside the shape.
            for (const int e : tree.GetElements(tree.GetNode(leaf))) {
                out.push_back(e);
            }
        }
    }
    // The search may reach the leaves in another order, so both sides are sorted before
    // comparison.
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ContactVolumesTest, SampleCullEqualsBruteForce) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    std::vector<Vec3> points(3000);
    for (Vec3& p : points) {
        p = {u(rng), u(rng), u(rng)};
    }
    PointSetBvhObject<Sphere> object(Span<const Vec3>(points.data(), points.size()));
    BvhTreeParams params;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    const BvhTree<Sphere> tree(&object, params);

    Error error;
    GridSdfParams gridParams;
    gridParams.resolutionMode = GridSdfResolutionMode::Explicit;
    gridParams.resolutionDelta = {0.05f, 0.05f, 0.05f};
    const GridSdf grid(testing::BoxMesh({0.8f, 0.8f, 0.8f}), gridParams, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The shape only points at the grid, so the grid has to outlive it. The threshold of 0.05
    // widens the accepted region around the surface.
    GridSdfQueryShape gridShape{&grid, 0.05f, {}};
    gridShape.gridFromQuery.translation = {0.3f, 0.2f, 0.1f, 1};

    const std::vector<std::pair<std::string, QueryShape>> shapes = {
        {"plane", Plane{{0.3f, 0.9f, 0.1f}, -0.2f}},
        {"sphere", Sphere{{0.2f, 0.1f, -0.3f}, 0.4f}},
        {"turned box", Cube({0.1f, -0.2f, 0}, 0.3f, 0.6f)},
        {"box", Box({-0.5f, 0, 0}, {0, 0.5f, 0.2f})},
        {"grid", gridShape},
    };
    for (const auto& [name, shape] : shapes) {
        DynamicArray<int32_t> found;
        // A leftover entry that is no valid sample index: the comparison succeeds only if the
        // collection replaces the old contents instead of appending to them.
        found.push_back(-7);
        CollectSamplesInShape(tree, shape, found);
        std::vector<int32_t> sorted(found.begin(), found.end());
        std::sort(sorted.begin(), sorted.end());
        const std::vector<int32_t> expected = BruteForce(tree, [&](const Sphere& node) {
            return std::visit(
                [&](const auto& s) {
                    using S = std::decay_t<decltype(s)>;
                    if constexpr (std::is_same_v<S, GridSdfQueryShape>) {
                        // The node centre is moved into the grid's space. Adding the translation
                        // is enough here because the shape above sets no rotation.
                        Vec3 p{};
                        for (int i = 0; i < 3; ++i) {
                            p[i] = node.center[i] + s.gridFromQuery.translation[i];
                        }
                        // The grid's distance is multiplied by its scale before it is compared
                        // with the node radius and threshold, so both sides are in the same units.
                        return s.gridSdf->GetScale() * GridDistanceForQuery(*s.gridSdf, p) <= node.radius + s.threshold;
                    } else {
                        return BoundingVolumesOverlap(BoundingVolume(s), Sphere{node.center, node.radius});
                    }
                },
                shape);
        });
        EXPECT_EQ(sorted, expected) << name;
        // Together with the next check this makes sure the shape takes some samples but not all of
        // them, so neither an empty result nor a full one can pass.
        EXPECT_FALSE(expected.empty()) << name;
        EXPECT_LT(expected.size(), points.size()) << name;
    }
}

TEST(ContactVolumesTest, GridDistanceGrowsBeyondTheGridBox) {
    Error error;
    GridSdfParams gridParams;
    gridParams.resolutionMode = GridSdfResolutionMode::Explicit;
    gridParams.resolutionDelta = {0.1f, 0.1f, 0.1f};
    const GridSdf grid(testing::BoxMesh({1, 1, 1}), gridParams, error);
    ASSERT_TRUE(error.IsOK());
    const Aabb& b = grid.GetGrid()->GetBounds();
    // Taken on the grid box's upper x face, the last place where the grid itself has data in that
    // direction.
    const float edge = GridDistanceForQuery(grid, {b.max[0], 0.5f, 0.5f});
    const float far = GridDistanceForQuery(grid, {b.max[0] + 2.0f, 0.5f, 0.5f});
    EXPECT_GT(edge, 0.0f);
    // Beyond the box, the distance at the nearest box point and the way to that point combine as
    // the legs of a right triangle. With an edge value of 0.1 and 2 units outside, that gives
    // sqrt(0.01 + 4) = 2.0025, not 2.1.
    EXPECT_NEAR(far, std::sqrt(edge * edge + 4.0f), 1e-4f);
    EXPECT_LT(GridDistanceForQuery(grid, {0.5f, 0.5f, 0.5f}), -0.4f);
}

} // namespace
} // namespace tarvo
