/*
 * Tests the queries that find which points touch a collider, in three groups. Plane, sphere and
 * box queries are compared with a scalar calculation in double precision, made per point in the
 * collider frame, and with a few cases worked out by hand. The mapped grid query must equal the
 * same steps run one at a time: carry the points into the collider frame, keep those in the
 * bounds, map them, then query the grid. The parallel query is checked at the cut between its
 * chunks. Random inputs use fixed seeds, so a failing point index can be found again.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "tarvo_core/contact/contact_utils.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_map.h"

#include "geometry/geometry_test_util.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using testing::Vec3;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

struct Contacts {
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    // Starts false, so a test that sees true knows the query wrote it.
    bool unit = false;
};

// Runs one query into fresh outputs, so nothing carries over from an earlier call. The pose takes
// collider coordinates to the frame of the points and defaults to none.
template <typename C>
Contacts Query(const C& collider, const std::vector<Vec3>& points, float threshold,
               const TransformRT& pose = TransformRT{}) {
    Contacts c;
    FindPointContactsT(Span<const Vec3>(points), &collider, ContactDetectionParams{threshold, true}, pose, c.indices,
                       c.positions, c.info, c.unit);
    return c;
}

// ---- scalar reference, written from the geometry in the collider frame

struct Expected {
    // Whether the point should be reported, which for a box is not the same as distance <=
    // threshold.
    bool contact = false;
    // How far the contact test is from flipping; points closer than rounding to the boundary of
    // the test may go either way.
    double margin = 0.0;
    // The point itself in the collider frame, not its projection onto the surface.
    Vec3 position{};
    float distance = 0.0f;
    Vec3 gradient{};
};

// The pose maps collider to world, so a world point needs the inverse.
Vec3 ToCollider(const TransformRT& pose, const Vec3& p) { return pose.Inverse().TransformPoint(p); }

// The normal need not have unit length. The plane passes through normal * distance, hence the
// factor nn below, and the result is the Euclidean distance times the normal's length. For normal
// (0, 2, 0), distance 1 and a point at y = 1.5 this gives 2 * 1.5 - 1 * 4 = -1, although the point
// is 0.5 below the plane at y = 2.
Expected Reference(const Plane& plane, const TransformRT& pose, const Vec3& p, float threshold) {
    Expected e;
    e.position = ToCollider(pose, p);
    const Vec3& n = plane.normal;
    const double nn = double(n[0]) * n[0] + double(n[1]) * n[1] + double(n[2]) * n[2];
    const double d =
        double(n[0]) * e.position[0] + double(n[1]) * e.position[1] + double(n[2]) * e.position[2] - plane.distance * nn;
    // The threshold is compared with the scaled value, so for a long normal it reaches less far in
    // space.
    e.contact = d <= threshold;
    e.margin = std::fabs(d - threshold);
    e.distance = static_cast<float>(d);
    e.gradient = n;
    return e;
}

Expected Reference(const Sphere& sphere, const TransformRT& pose, const Vec3& p, float threshold) {
    Expected e;
    e.position = ToCollider(pose, p);
    double delta[3];
    double l2 = 0.0;
    for (int k = 0; k < 3; ++k) {
        delta[k] = double(e.position[k]) - sphere.center[k];
        l2 += delta[k] * delta[k];
    }
    const double l = std::sqrt(l2);
    // A threshold below -radius makes the right side negative, and no length can satisfy it. With
    // radius 1 and threshold -3 the limit is -2; comparing squares instead would accept lengths up
    // to 2.
    e.contact = l <= sphere.radius + threshold;
    e.margin = std::fabs(l - sphere.radius - threshold);
    e.distance = static_cast<float>(l - sphere.radius);
    // At the centre there is no direction to normalise, so the gradient falls back to +x and the
    // division by a vanishing length is avoided.
    e.gradient = l < 1.1920929e-6 ? Vec3{1, 0, 0}
                                  : Vec3{float(delta[0] / l), float(delta[1] / l), float(delta[2] / l)};
    return e;
}

// Two separate results are computed here. Contact is a test per axis against the box grown by the
// threshold, while distance is the Euclidean distance to the original box, negative inside. Near
// an edge or corner a reported point can therefore be farther away than the threshold.
Expected Reference(const Obb& box, const TransformRT& pose, const Vec3& p, float threshold) {
    Expected e;
    e.position = ToCollider(pose, p);
    const auto& m = box.transform.rotation;
    double b[3];
    for (int k = 0; k < 3; ++k) {
        b[k] = 0.0;
        for (int r = 0; r < 3; ++r) {
            // The columns of the rotation are the box axes, so the dot product with column k gives
            // the offset from the centre along axis k.
            b[k] += double(m[r][k]) * (double(e.position[r]) - box.transform.translation[r]);
        }
    }
    double h[3] = {box.halfExtents[0], box.halfExtents[1], box.halfExtents[2]};
    e.contact = true;
    // Crossing the limit on one axis can flip the whole test, so the margin is the smallest over
    // the axes; infinity lets the first axis set it.
    e.margin = kInf;
    for (int k = 0; k < 3; ++k) {
        e.contact = e.contact && std::fabs(b[k]) <= h[k] + threshold;
        e.margin = std::min(e.margin, std::fabs(std::fabs(b[k]) - h[k] - threshold));
    }
    int axis = 0;
    double f[3];
    for (int k = 0; k < 3; ++k) {
        f[k] = h[k] - std::fabs(b[k]);
        // The strict comparison keeps the lower axis on a tie. Clearances (1, 1, 1) stay with x,
        // and (0.9, 0.5, 0.5) pick y, not z.
        if (f[k] < f[axis]) {
            axis = k;
        }
    }
    // f holds the clearance to the nearer face on each axis. If the smallest is not negative, the
    // point is inside or on the surface.
    const bool inside = f[axis] >= 0.0;
    double g[3] = {0, 0, 0};
    double distance;
    if (inside) {
        distance = -f[axis];
        // A coordinate of exactly zero counts as positive, so the centre of a box gets its +x
        // axis.
        g[axis] = b[axis] >= 0.0 ? 1.0 : -1.0;
    } else {
        double delta[3];
        double l2 = 0.0;
        for (int k = 0; k < 3; ++k) {
            // The offset from the closest point of the box. It is zero on axes where the point
            // lies within the extent and nonzero on at least one other, so the division by
            // distance below is defined.
            delta[k] = b[k] - std::clamp(b[k], -h[k], h[k]);
            l2 += delta[k] * delta[k];
        }
        distance = std::sqrt(l2);
        for (int k = 0; k < 3; ++k) {
            g[k] = delta[k] / distance;
        }
    }
    e.distance = static_cast<float>(distance);
    for (int r = 0; r < 3; ++r) {
        // Turns the gradient from box axes back into the collider frame, as the sum of the columns
        // weighted by g.
        e.gradient[r] = static_cast<float>(m[r][0] * g[0] + m[r][1] * g[1] + m[r][2] * g[2]);
    }
    return e;
}

// Four independent normal samples, normalised, give a uniformly distributed rotation. The braced
// lists are evaluated left to right, so the samples are drawn in a fixed order.
TransformRT RandomPose(std::mt19937& rng) {
    std::normal_distribution<float> normal;
    std::uniform_real_distribution<float> offset(-1.0f, 1.0f);
    const Quaternion q = Quaternion{normal(rng), normal(rng), normal(rng), normal(rng)}.Normalized();
    return {q, {offset(rng), offset(rng), offset(rng)}};
}

// Walks the points and the reported contacts together: k moves on only when the next reported
// index equals the current point. This relies on ascending indices. An index out of order,
// repeated or out of range stops k, and the comparison with indices.size() at the end then fails.
template <typename C>
void ExpectMatchesReference(const C& collider, const TransformRT& pose, const std::vector<Vec3>& points,
                            float threshold, const std::string& label) {
    SCOPED_TRACE(label);
    const Contacts c = Query(collider, points, threshold, pose);
    EXPECT_TRUE(c.unit);
    ASSERT_EQ(c.positions.size(), c.indices.size());
    ASSERT_EQ(c.info.distances.size(), c.indices.size());
    ASSERT_EQ(c.info.gradients.size(), c.indices.size());
    size_t k = 0;
    int compared = 0;
    for (size_t i = 0; i < points.size(); ++i) {
        const Expected e = Reference(collider, pose, points[i], threshold);
        // Testing k first keeps the read in range once the contacts have been used up.
        const bool found = k < c.indices.size() && c.indices[k] == static_cast<int>(i);
        if (found != e.contact) {
            // Only a point within rounding of the test's boundary may go either way.
            EXPECT_LT(e.margin, 1e-5) << "point " << i << (found ? " reported" : " missed");
        }
        if (!found) {
            continue;
        }
        for (int a = 0; a < 3; ++a) {
            EXPECT_NEAR(c.positions[k][a], e.position[a], 2e-5f) << "point " << i;
            EXPECT_NEAR(c.info.gradients[k][a], e.gradient[a], 2e-4f) << "point " << i;
        }
        EXPECT_NEAR(c.info.distances[k], e.distance, 2e-5f) << "point " << i;
        ++compared;
        ++k;
    }
    EXPECT_EQ(k, c.indices.size()) << "indices not ascending or out of range";
    // With a handful of points, all or none may touch, so both outcomes are demanded of the large
    // cloud only.
    if (points.size() > 100) {
        // The random clouds straddle every collider: both outcomes are exercised.
        EXPECT_GT(compared, 0);
        EXPECT_LT(compared, static_cast<int>(points.size()));
    }
}

// Builds the rotation from the rotated unit axes: column k is the image of axis k, the layout that
// the box reference reads back.
Obb MakeBox(const Quaternion& q, const Vec3& centre, const Vec3& half) {
    const NdArray<float, 3, 3> r = [&] {
        NdArray<float, 3, 3> m;
        const Vec3 cols[3] = {q.Rotate({1, 0, 0}), q.Rotate({0, 1, 0}), q.Rotate({0, 0, 1})};
        for (int row = 0; row < 3; ++row) {
            for (int col = 0; col < 3; ++col) {
                m(row, col) = cols[col][row];
            }
        }
        return m;
    }();
    Obb box;
    for (int row = 0; row < 3; ++row) {
        box.transform.rotation[row] = {r(row, 0), r(row, 1), r(row, 2), 0.0f};
    }
    box.transform.translation = {centre[0], centre[1], centre[2], 1.0f};
    box.halfExtents = {half[0], half[1], half[2], 0.0f};
    return box;
}

// The points are drawn once per count and shared by the three thresholds, with a new pose for each
// threshold. Threshold -0.1 asks for points at least that deep, 0.25 also takes points outside the
// surface.
TEST(PrimitivePointContactsTest, RandomPosesAndCountsMatchTheScalarReference) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> coordinate(-2.5f, 2.5f);
    // The squared length of this normal is 0.09 + 0.64 + 0.04 = 0.77, so the random runs also
    // cover a plane that is not normalised.
    const Plane plane{{0.3f, 0.8f, -0.2f}, 0.4f};
    const Sphere sphere{{0.2f, -0.1f, 0.3f}, 1.1f};
    const Obb box = MakeBox(Quaternion{0.1f, 0.3f, -0.2f, 0.9f}.Normalized(), {0.1f, 0.2f, -0.3f}, {0.6f, 1.0f, 0.4f});
    // Counts around the batch width and one far beyond it (a partial last batch, several flushes).
    for (const int count : {1, 7, 8, 9, 10007}) {
        std::vector<Vec3> points(static_cast<size_t>(count));
        for (Vec3& p : points) {
            p = {coordinate(rng), coordinate(rng), coordinate(rng)};
        }
        for (const float threshold : {0.0f, 0.25f, -0.1f}) {
            const TransformRT pose = RandomPose(rng);
            const std::string label = std::to_string(count) + " points, threshold " + std::to_string(threshold);
            ExpectMatchesReference(plane, pose, points, threshold, "plane, " + label);
            ExpectMatchesReference(sphere, pose, points, threshold, "sphere, " + label);
            ExpectMatchesReference(box, pose, points, threshold, "box, " + label);
        }
    }
}

TEST(PrimitivePointContactsTest, PlaneDistancesAndStoredNormal) {
    const Plane plane{{0, 1, 0}, 2};
    // The first point gives 1.5 - 2 = -0.5 and touches; the second gives 2.5 - 2 = 0.5 and is left
    // out.
    const Contacts c = Query(plane, {{0.3f, 1.5f, 0}, {0, 2.5f, 0}}, 0.0f);
    ASSERT_EQ(c.indices, (DynamicArray<int>{0}));
    EXPECT_FLOAT_EQ(c.info.distances[0], -0.5f);
    EXPECT_EQ(c.info.gradients[0], (Vec3{0, 1, 0}));

    // Rotated and moved, the gradient stays the stored normal (collider frame), not normalised.
    const Plane scaled{{0, 2, 0}, 1};
    const TransformRT pose{Quaternion{0.0f, 0.0f, std::sqrt(0.5f), std::sqrt(0.5f)}, {1, 0, 0}};
    const Vec3 inCollider{0.2f, 1.5f, 0.1f};
    // The world point is made from a known collider point, so the reported position must come back
    // to inCollider.
    const Contacts r = Query(scaled, {pose.TransformPoint(inCollider)}, 0.0f, pose);
    ASSERT_EQ(r.indices.size(), 1u);
    // Written as normal times point minus distance times squared normal length: 3 - 4 = -1.
    EXPECT_NEAR(r.info.distances[0], 2 * 1.5f - 1 * 4, 1e-5f);
    EXPECT_EQ(r.info.gradients[0], (Vec3{0, 2, 0}));
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(r.positions[0][k], inCollider[k], 1e-5f);
    }
}

TEST(PrimitivePointContactsTest, SphereCentreAndBoxTiesAndGrowth) {
    const Sphere sphere{{1, 2, 3}, 0.5f};
    // A query exactly at the centre has length 0, so the distance is -radius and the gradient is
    // the +x fallback.
    const Contacts s = Query(sphere, {{1, 2, 3}}, 0.0f);
    ASSERT_EQ(s.indices.size(), 1u);
    EXPECT_FLOAT_EQ(s.info.distances[0], -0.5f);
    EXPECT_EQ(s.info.gradients[0], (Vec3{1, 0, 0}));

    const Obb cube = MakeBox(Quaternion{}, {0, 0, 0}, {1, 1, 1});
    // Centre: every face ties, x wins, a zero coordinate counts as positive. Then y over z, and a
    // point nearest the -z face.
    const Contacts c = Query(cube, {{0, 0, 0}, {0.1f, 0.5f, 0.5f}, {0, 0, -0.9f}}, 0.0f);
    // All three points are inside, with smallest clearances 1, 0.5 and 0.1; the distances below
    // are their negatives.
    ASSERT_EQ(c.indices.size(), 3u);
    EXPECT_FLOAT_EQ(c.info.distances[0], -1.0f);
    EXPECT_EQ(c.info.gradients[0], (Vec3{1, 0, 0}));
    EXPECT_FLOAT_EQ(c.info.distances[1], -0.5f);
    EXPECT_EQ(c.info.gradients[1], (Vec3{0, 1, 0}));
    EXPECT_NEAR(c.info.distances[2], -0.1f, 1e-6f);
    EXPECT_EQ(c.info.gradients[2], (Vec3{0, 0, -1}));

    // The threshold grows the box per axis: a point 0.3 beyond a corner on every axis lies
    // sqrt(3) * 0.3 away, more than the threshold 0.35, and is still reported.
    const Contacts g = Query(cube, {{1.3f, 1.3f, 1.3f}, {1.4f, 0, 0}}, 0.35f);
    // The second point is dropped because 1.4 exceeds 1 + 0.35 on x, even though it is centred on
    // the other two axes. The first passes with 1.3 on each axis, at a distance of about 0.52.
    ASSERT_EQ(g.indices, (DynamicArray<int>{0}));
    EXPECT_NEAR(g.info.distances[0], std::sqrt(3.0f) * 0.3f, 1e-5f);
    EXPECT_NEAR(g.info.gradients[0][0], 1.0f / std::sqrt(3.0f), 1e-5f);
}

// Comparisons with NaN are false, so a NaN point must fail the contact test even when the
// threshold is infinite.
TEST(PrimitivePointContactsTest, NaNPointsAreNeverContactsAndInfiniteThresholdTakesTheRest) {
    std::vector<Vec3> points(11, Vec3{0.1f, 0.2f, 0.3f});
    // The three bad points put the NaN in x, z and y in turn, and lie both early in the list and
    // near its end.
    points[2] = {kNaN, 0, 0};
    points[8] = {0, 0, kNaN};
    points[10] = {0, kNaN, 0};
    // The normal has no x or z part, yet 0 * NaN is still NaN, so a NaN in those coordinates must
    // also reject the point.
    const Plane plane{{0, 1, 0}, 1};
    const Sphere sphere{{0, 0, 0}, 1};
    const Obb box = MakeBox(Quaternion{}, {0, 0, 0}, {1, 1, 1});
    const DynamicArray<int> finite{0, 1, 3, 4, 5, 6, 7, 9};
    EXPECT_EQ(Query(plane, points, kInf).indices, finite);
    EXPECT_EQ(Query(sphere, points, kInf).indices, finite);
    EXPECT_EQ(Query(box, points, kInf).indices, finite);
    // The ordinary points lie within all three colliders (length about 0.37, y = 0.2), so finite
    // thresholds give the same list.
    for (const float threshold : {0.0f, 1.0f}) {
        EXPECT_EQ(Query(plane, points, threshold).indices, finite);
        EXPECT_EQ(Query(sphere, points, threshold).indices, finite);
        EXPECT_EQ(Query(box, points, threshold).indices, finite);
    }
    // A threshold below -radius reaches nothing (its square would otherwise reach points again).
    EXPECT_TRUE(Query(sphere, points, -3.0f).indices.empty());

    // Without any points the query must still set the unit flag.
    const Contacts none = Query(sphere, {}, 0.0f);
    EXPECT_TRUE(none.indices.empty());
    EXPECT_TRUE(none.unit);
}

// ---- the mapped query

struct MappedFixture {
    // The tetrahedral mesh is shared with the map built from it; the grid is made separately from
    // a surface mesh.
    std::shared_ptr<const TetrahedralMesh> mesh;
    std::unique_ptr<TetrahedralMap> map;
    GridSdf grid;

    MappedFixture() {
        const auto [nodes, tets] = UniformCubeTetMeshData({2, 2, 2}, {1, 1, 1});
        mesh = std::make_shared<const TetrahedralMesh>(nodes, tets);
        map = std::make_unique<TetrahedralMap>(mesh);
        // The body is sheared, so mapped points differ from the points.
        std::vector<float> displacements(3 * nodes.size());
        for (size_t i = 0; i < nodes.size(); ++i) {
            // There are three values per node, x first. Only x is set, in proportion to y: a node
            // at y = 1 moves by 0.2 and one at y = 0 stays put.
            displacements[3 * i] = 0.2f * nodes[i][1];
        }
        map->UpdateMap(displacements);
        GridSdfParams params;
        params.resolutionMode = GridSdfResolutionMode::Explicit;
        params.resolutionDelta = {0.05f, 0.05f, 0.05f};
        params.boundaryPaddingDist = 0.1f;
        Error error;
        grid = GridSdf(testing::UnitCubeMesh(), params, error);
        // EXPECT rather than ASSERT, because a fatal assertion returns from its function and
        // cannot be used in a constructor.
        EXPECT_TRUE(error.IsOK());
    }
};

TEST(MappedPointContactsTest, EqualsTheGridQueryOfTheMappedPoints) {
    MappedFixture f;
    // Holds plain pointers into the fixture, which has to outlive the collider.
    const MappedSdfCollider collider{&f.grid, f.map.get()};
    std::mt19937 rng(3);
    // The range is wider than the bounds below, so the bounds filter has points to reject.
    std::uniform_real_distribution<float> coordinate(-0.3f, 1.5f);
    std::vector<Vec3> points(300);
    for (Vec3& p : points) {
        p = {coordinate(rng), coordinate(rng), coordinate(rng)};
    }
    const TransformRT pose{Quaternion{0.1f, 0.0f, 0.2f, 1.0f}.Normalized(), {0.1f, -0.2f, 0.05f}};
    const AnyShape bounds = Aabb{{-0.1f, -0.1f, -0.1f, 1}, {1.3f, 1.1f, 1.1f, 1}};
    const ContactDetectionParams params{-0.05f, true};

    // Reference: carry, keep those in the bounds, map, then query the grid.
    DynamicArray<Vec3> inCollider;
    DynamicArray<int> ids;
    inCollider.Resize(points.size());
    ids.Resize(points.size());
    // The outputs are sized for the worst case; only the first m entries are filled, and only
    // those are passed on to the map.
    const int m = FindPointsInAnyShape(bounds, Span<const Vec3>(points), pose.Inverse(), Span<Vec3>(inCollider),
                                       Span<int>(ids));
    DynamicArray<Vec3> mapped;
    DynamicArray<int> mappedIds;
    f.map->MapPoints(Span<const Vec3>(inCollider.data(), size_t(m)), Span<const int>(ids.data(), size_t(m)),
                     nullptr, mapped, mappedIds, nullptr, nullptr);
    ASSERT_GT(mapped.size(), 10u);
    Contacts reference;
    // The mapped points are already in the collider frame, so the pose here is the identity.
    f.grid.FindPointContacts(Span<const Vec3>(mapped), TransformRT{}, params, reference.indices,
                             reference.positions, reference.info, reference.unit);
    // Some but not all mapped points must touch, otherwise the comparison would not show that the
    // distance test is applied.
    ASSERT_GT(reference.indices.size(), 0u);
    ASSERT_LT(reference.indices.size(), mapped.size());

    Contacts c;
    // Starts true so that the false expected below must have been written by the query.
    c.unit = true;
    int numDofs = -1;
    DynamicArray<NdArray<Simd<float, 4>, 3>> jacobians;
    DynamicArray<ColliderJacDofs> jacDofs;
    FindPointContactsMapped(Span<const Vec3>(points), &collider, params, pose, bounds, c.indices, c.positions,
                            &c.info, c.unit, &numDofs, &jacobians, &jacDofs);
    EXPECT_FALSE(c.unit);
    // Four nodes of a tetrahedron with three displacement components each.
    EXPECT_EQ(numDofs, 12);
    ASSERT_EQ(c.indices.size(), reference.indices.size());
    ASSERT_EQ(jacobians.size(), c.indices.size());
    ASSERT_EQ(jacDofs.size(), c.indices.size());
    for (size_t k = 0; k < c.indices.size(); ++k) {
        // The reference indices count within the mapped points, so mappedIds is needed to get back
        // to the original ones. The comparisons here are exact: both routes must produce identical
        // floats.
        EXPECT_EQ(c.indices[k], mappedIds[static_cast<size_t>(reference.indices[k])]);
        EXPECT_EQ(c.positions[k], reference.positions[k]);
        EXPECT_EQ(c.info.distances[k], reference.info.distances[k]);
        EXPECT_EQ(c.info.gradients[k], reference.info.gradients[k]);
    }

    // Without SdfInfo: only the map, every mapped point, no distance test.
    Contacts mapOnly;
    // Preset to true again, to show that the flag is cleared on this path too.
    mapOnly.unit = true;
    FindPointContactsMapped(Span<const Vec3>(points), &collider, params, pose, bounds, mapOnly.indices,
                            mapOnly.positions, nullptr, mapOnly.unit, nullptr, nullptr, nullptr);
    EXPECT_FALSE(mapOnly.unit);
    EXPECT_EQ(mapOnly.indices, mappedIds);
    EXPECT_EQ(mapOnly.positions, mapped);
}

class MappedPointContactsAssertTest : public testing::LogCaptureTest {};

TEST_F(MappedPointContactsAssertTest, ANonGridShapeIsAProgrammingError) {
    // An Sdf that is not a grid. Its query reports index 0, so a call to it by mistake would show
    // up in c.indices.
    struct OtherSdf final : Sdf {
        void FindPointContacts(Span<const Vec3>, const TransformRT&, const ContactDetectionParams&,
                               DynamicArray<int>& outIndices, DynamicArray<Vec3>&, SdfInfo&, bool&) const override {
            outIndices.push_back(0);
        }
        AnyShape GetBoundingVolume() const override { return Aabb{}; }
    };
    MappedFixture f;
    const OtherSdf other;
    // Failed assertions are collected in this list and the run goes on, so the test can also check
    // what the query does after one.
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    const std::vector<Vec3> points = {{0.5f, 0.5f, 0.5f}};
    Contacts c;
    // Large enough to hold the point, so an empty result cannot be the work of the bounds filter.
    const AnyShape bounds = Sphere{{0, 0, 0}, 10};
    const MappedSdfCollider collider{&other, f.map.get()};
    FindPointContactsMapped(Span<const Vec3>(points), &collider, {}, TransformRT{}, bounds, c.indices, c.positions,
                            &c.info, c.unit, nullptr, nullptr, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "gridSdf");
    EXPECT_EQ(reports[0].message, "Only grid SDF is supported.");
    EXPECT_TRUE(c.indices.empty()) << "nothing evaluated after the assertion";

    // The list keeps growing across calls, so it is emptied before the second case.
    reports.clear();
    // A null shape has its own check, which must stop the query before the grid check adds a
    // second report.
    const MappedSdfCollider empty{nullptr, f.map.get()};
    FindPointContactsMapped(Span<const Vec3>(points), &empty, {}, TransformRT{}, bounds, c.indices, c.positions,
                            &c.info, c.unit, nullptr, nullptr, nullptr);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "collider->shape");
}

} // namespace
} // namespace tarvo

namespace tarvo {
namespace {

// Points on the x axis, 1 apart; only those listed sit inside the unit sphere at their own x.
std::vector<testing::Vec3> PointsTouchingAt(int n, const std::vector<int>& touching) {
    std::vector<testing::Vec3> points(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        // At 10 from the centre this is 9 outside the unit sphere, so it does not touch at
        // threshold 0.
        points[size_t(i)] = {0.0f, 10.0f, 0.0f};
    }
    for (const int i : touching) {
        // Inside the unit sphere at 0.5 - 1 = -0.5, the distance the test below expects.
        points[size_t(i)] = {0.0f, 0.5f, 0.0f};
    }
    return points;
}

TEST(FindPointContactsParallel, TheLastChunkTakesTheRemainderAndLaterChunksReportGlobalIndices) {
    const Sphere sphere{{0.0f, 0.0f, 0.0f}, 1.0f};
    // No scheduler: two chunks of 10007 / 2 = 5003 points, the second one 5004; 5002 and 5003 sit
    // on either side of the cut, 10006 is the very last point.
    ASSERT_EQ(TaskScheduler::TryGet(), nullptr);
    // The cases cover contacts in both chunks, only at the start of the second, only further into
    // the second, and none at all.
    struct Case {
        std::vector<int> touching;
    } cases[] = {{{5002, 5003, 10006}}, {{5003}}, {{6000, 10006}}, {{}}};
    for (const Case& c : cases) {
        const std::vector<testing::Vec3> points = PointsTouchingAt(10007, c.touching);
        DynamicArray<int> indices;
        DynamicArray<testing::Vec3> positions;
        SdfInfo info;
        bool unit = false;
        FindPointContactsParallel(Span<const testing::Vec3>(points), &sphere, ContactDetectionParams{0.0f, true},
                                  TransformRT{}, indices, positions, info, unit, 5000);
        // Point 5003 is number 0 within the second chunk, so a missing offset would show as 0. The
        // touching lists are ascending, as the merged result must be.
        EXPECT_EQ(std::vector<int>(indices.begin(), indices.end()), c.touching);
        ASSERT_EQ(positions.size(), c.touching.size());
        ASSERT_EQ(info.distances.size(), c.touching.size());
        for (size_t k = 0; k < c.touching.size(); ++k) {
            EXPECT_EQ(positions[k][1], 0.5f);
            EXPECT_FLOAT_EQ(info.distances[k], -0.5f);
        }
        // The sphere's gradients are unit: the flag of whichever chunk found the contacts.
        EXPECT_TRUE(unit);
    }
}

} // namespace
} // namespace tarvo
