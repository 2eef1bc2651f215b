// The contact margins and pose motions the narrow phase keeps its candidates by: a margin's sign is
// the query's verdict, and it changes by no more than the motion bound between two poses.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "tarvo_core/contact/contact_utils.h"

#include "contact/tarvo_contact_kept_candidates.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;

Quaternion RandomRotation(std::mt19937& random) {
    std::normal_distribution<float> normal;
    Quaternion q{normal(random), normal(random), normal(random), normal(random)};
    return q.Normalized();
}

TransformRT RandomPose(std::mt19937& random, float spread) {
    std::uniform_real_distribution<float> uniform(-spread, spread);
    TransformRT pose;
    pose.rotation = RandomRotation(random);
    pose.translation = {uniform(random), uniform(random), uniform(random)};
    return pose;
}

// A small change of a pose: turned by up to `angle` about a random axis and moved by up to `step`.
TransformRT Nudged(std::mt19937& random, const TransformRT& pose, float angle, float step) {
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    const float half = 0.5f * angle * uniform(random);
    Vec3 axis{uniform(random), uniform(random), uniform(random)};
    const float n = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]);
    const float s = std::sin(half) / std::max(n, 1e-6f);
    const Quaternion turn{axis[0] * s, axis[1] * s, axis[2] * s, std::cos(half)};
    TransformRT out;
    out.rotation = (turn * pose.rotation).Normalized();
    out.translation = {pose.translation[0] + step * uniform(random), pose.translation[1] + step * uniform(random),
                       pose.translation[2] + step * uniform(random)};
    return out;
}

struct Shapes {
    Obb box;
    Sphere sphere;
    Plane plane;
};

Shapes MakeShapes(std::mt19937& random) {
    Shapes s;
    // A box turned and moved inside its collider's frame (rows of its box-to-local rotation).
    const TransformRT boxPose = RandomPose(random, 0.05f);
    for (int c = 0; c < 3; ++c) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[c] = 1.0f;
        const Vec3 column = boxPose.rotation.Rotate(axis);
        for (int r = 0; r < 3; ++r) {
            s.box.transform.rotation[r][c] = column[r];
        }
    }
    s.box.transform.translation = {boxPose.translation[0], boxPose.translation[1], boxPose.translation[2], 1.0f};
    s.box.halfExtents = {0.05f, 0.08f, 0.03f, 0.0f};
    s.sphere = Sphere{{0.02f, -0.01f, 0.03f}, 0.07f};
    // A normal that is not of unit length: distances are in its units.
    s.plane = Plane{{0.0f, 0.6f, 1.8f}, 0.01f};
    return s;
}

// Which points the query counts in contact, one flag per point.
template <typename C>
std::vector<bool> QueryVerdicts(const std::vector<Vec3>& points, const C& shape, float threshold,
                                const TransformRT& actorFromCollider) {
    DynamicArray<int> indices;
    DynamicArray<Vec3> positions;
    SdfInfo info;
    bool unit = false;
    FindPointContactsT<C>(Span<const Vec3>(points.data(), points.size()), &shape, ContactDetectionParams{threshold, true},
                          actorFromCollider, indices, positions, info, unit);
    std::vector<bool> inContact(points.size(), false);
    for (const int i : indices) {
        inContact[size_t(i)] = true;
    }
    return inContact;
}

TEST(KeptCandidates, AMarginsSignIsTheQuerysVerdictAndMovesNoFartherThanTheMotionBound) {
    std::mt19937 random(7);
    const Shapes shapes = MakeShapes(random);
    const float threshold = 0.004f;
    struct Case {
        const char* name;
        ContactMargin margin;
    };
    const Case cases[] = {
        {"box", BoxMargin(shapes.box, threshold)},
        {"sphere", SphereMargin(shapes.sphere, threshold)},
        {"plane", PlaneMargin(shapes.plane, threshold)},
    };
    // Points near the shapes, in the actor's frame, of levers up to about 0.2 m.
    std::uniform_real_distribution<float> uniform(-0.12f, 0.12f);
    std::vector<Vec3> points(4000);
    for (Vec3& p : points) {
        p = {uniform(random), uniform(random), uniform(random)};
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.margin.valid);
        int decided = 0;
        int near = 0;
        for (int trial = 0; trial < 20; ++trial) {
            // The collider near the actor's origin, then moved a little (a pass later) and a lot.
            const TransformRT first = RandomPose(random, 0.03f);
            const TransformRT second = Nudged(random, first, trial < 10 ? 0.01f : 0.5f, trial < 10 ? 0.002f : 0.05f);
            const KeptPose a = KeptPoseOf(first);
            const KeptPose b = KeptPoseOf(second);
            const PoseMotion motion = MotionBetween(a, b);
            std::vector<bool> verdicts;
            if (c.margin.kind == ColliderType::Box) {
                verdicts = QueryVerdicts(points, shapes.box, threshold, first);
            } else if (c.margin.kind == ColliderType::Sphere) {
                verdicts = QueryVerdicts(points, shapes.sphere, threshold, first);
            } else {
                verdicts = QueryVerdicts(points, shapes.plane, threshold, first);
            }
            for (size_t i = 0; i < points.size(); ++i) {
                const Vec3& p = points[i];
                const double lever = std::sqrt(double(p[0]) * p[0] + double(p[1]) * p[1] + double(p[2]) * p[2]);
                const double ma = MarginAt(c.margin, a, p);
                const double mb = MarginAt(c.margin, b, p);
                ASSERT_LE(std::fabs(mb - ma), motion.Bound(lever)) << "point " << i << " trial " << trial;
                if (std::fabs(ma) > 1e-5) {
                    ASSERT_EQ(verdicts[i], ma > 0.0) << "point " << i << " trial " << trial << " margin " << ma;
                    ++decided;
                }
                near += std::fabs(ma) < 0.01 ? 1 : 0;
            }
        }
        // Both sides and the band near the surface were exercised.
        EXPECT_GT(decided, 1000);
        EXPECT_GT(near, 100);
    }
}

TEST(KeptCandidates, AnUnchangedPoseMovesNothingButItsRoundingAndANaNPoseBoundsNothing) {
    std::mt19937 random(11);
    const TransformRT pose = RandomPose(random, 1.0f);
    const PoseMotion still = MotionBetween(KeptPoseOf(pose), KeptPoseOf(pose));
    EXPECT_LT(still.Bound(1.0), 1e-4);
    EXPECT_GT(still.Bound(1.0), 0.0) << "the query's rounding is allowed for";
    TransformRT broken = pose;
    broken.translation[1] = std::numeric_limits<float>::quiet_NaN();
    const PoseMotion nan = MotionBetween(KeptPoseOf(pose), KeptPoseOf(broken));
    EXPECT_FALSE(nan.Bound(0.1) < 1.0) << "a NaN pose must not pass for a small motion";
}

TEST(KeptCandidates, ShapesItCannotBoundKeepNothing) {
    const struct {
        const char* name;
        ContactMargin margin;
    } cases[] = {
        {"zero plane normal", PlaneMargin(Plane{{0.0f, 0.0f, 0.0f}, 0.0f}, 0.001f)},
        {"sphere out of reach", SphereMargin(Sphere{{0.0f, 0.0f, 0.0f}, 0.01f}, -0.02f)},
        {"NaN threshold", BoxMargin(Obb{}, std::numeric_limits<float>::quiet_NaN())},
        {"infinite sphere", SphereMargin(Sphere{{0.0f, 0.0f, 0.0f}, INFINITY}, 0.001f)},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(c.margin.valid) << c.name;
    }
}

} // namespace
} // namespace tarvo
