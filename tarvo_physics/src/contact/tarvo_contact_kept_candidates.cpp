#include "contact/tarvo_contact_kept_candidates.h"

#include <algorithm>
#include <cmath>
#include <tuple>

#include "tarvo_core/geometry/vec3_ops.h"

namespace tarvo {

namespace {

// Relative rounding the float query may add to a coordinate, with room to spare: a few units in
// the last place of each product and sum of the change of frame.
constexpr double kRounding = 1e-5;

double Length(double x, double y, double z) { return std::sqrt(x * x + y * y + z * z); }

// A margin of the kind over the shape's floats, valid when they and the threshold are finite.
template <size_t N> ContactMargin MarginOf(ColliderType kind, float threshold, const float (&shape)[N]) {
    static_assert(N <= std::tuple_size_v<decltype(ContactMargin::shape)>);
    ContactMargin m;
    m.kind = kind;
    m.threshold = threshold;
    m.valid = std::isfinite(threshold);
    for (size_t k = 0; k < N; ++k) {
        m.shape[k] = shape[k];
        m.valid = m.valid && std::isfinite(shape[k]);
    }
    return m;
}

} // namespace

KeptPose KeptPoseOf(const TransformRT& actorFromCollider) {
    const Quaternion& q = actorFromCollider.rotation;
    const double x = q.x, y = q.y, z = q.z, w = q.w;
    const double norm2 = x * x + y * y + z * z + w * w;
    // r: the rotation of actorFromCollider (of the quaternion brought to unit length, in float:
    // its rounding is far below kRounding); points go into the collider's frame by r^T (p - t).
    const float unit = norm2 > 0.0 ? float(1.0 / std::sqrt(norm2)) : 0.0f;
    const vec3::Mat3 r = vec3::RotationMatrix(Quaternion{q.x * unit, q.y * unit, q.z * unit, q.w * unit});
    const double t[3] = {actorFromCollider.translation[0], actorFromCollider.translation[1],
                         actorFromCollider.translation[2]};
    KeptPose pose;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            pose.a[i][j] = r(j, i);
        }
        pose.c[i] = -(double(r(0, i)) * t[0] + double(r(1, i)) * t[1] + double(r(2, i)) * t[2]);
    }
    // The query's own matrix comes from the quaternion as it is: a norm off one turns it by as
    // much as it stretches.
    const double stretch = std::fabs(1.0 - norm2) * 2.0;
    pose.slackPerLever = kRounding + stretch;
    pose.slack = (kRounding + stretch) * (1.0 + Length(t[0], t[1], t[2]));
    return pose;
}

PoseMotion MotionBetween(const KeptPose& from, const KeptPose& to) {
    double rotation = 0.0;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            const double d = to.a[i][j] - from.a[i][j];
            rotation += d * d;
        }
    }
    PoseMotion motion;
    motion.translation = Length(to.c[0] - from.c[0], to.c[1] - from.c[1], to.c[2] - from.c[2]) + from.slack + to.slack;
    // The Frobenius norm bounds the difference's largest stretch of a vector.
    motion.perLever = std::sqrt(rotation) + from.slackPerLever + to.slackPerLever;
    return motion;
}

bool SamePose(const KeptPose& a, const KeptPose& b) {
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            if (!(a.a[i][j] == b.a[i][j])) {
                return false;
            }
        }
        if (!(a.c[i] == b.c[i])) {
            return false;
        }
    }
    return a.slackPerLever == b.slackPerLever && a.slack == b.slack;
}

ContactMargin BoxMargin(const Obb& box, float threshold) {
    float shape[15];
    size_t at = 0;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            shape[at++] = box.transform.rotation[r][c];
        }
    }
    for (int k = 0; k < 3; ++k) {
        shape[at++] = box.transform.translation[k];
    }
    for (int k = 0; k < 3; ++k) {
        shape[at++] = box.halfExtents[k];
    }
    return MarginOf(ColliderType::Box, threshold, shape);
}

ContactMargin SphereMargin(const Sphere& sphere, float threshold) {
    const float shape[4] = {sphere.center[0], sphere.center[1], sphere.center[2], sphere.radius};
    ContactMargin m = MarginOf(ColliderType::Sphere, threshold, shape);
    // A negative reach reaches nothing: the query's own test, not a distance bound.
    m.valid = m.valid && sphere.radius + threshold >= 0.0f;
    return m;
}

ContactMargin PlaneMargin(const Plane& plane, float threshold) {
    const float shape[4] = {plane.normal[0], plane.normal[1], plane.normal[2], plane.distance};
    ContactMargin m = MarginOf(ColliderType::Plane, threshold, shape);
    m.valid = m.valid && Length(plane.normal[0], plane.normal[1], plane.normal[2]) > 0.0;
    return m;
}

double ContactMargin::At(const double q[3]) const {
    switch (kind) {
    case ColliderType::Box: {
        // Box coordinates b = M^T (q - centre), M's columns the box axes; in contact where every
        // |b_k| <= half_k + threshold. Each b_k changes by at most |column k| times the motion.
        double margin = INFINITY;
        for (int k = 0; k < 3; ++k) {
            double b = 0.0;
            double column = 0.0;
            for (int j = 0; j < 3; ++j) {
                const double mjk = shape[size_t(3 * j + k)];
                b += mjk * (q[j] - double(shape[size_t(9 + j)]));
                column += mjk * mjk;
            }
            const double reach = double(shape[size_t(12 + k)]) + double(threshold);
            margin = std::min(margin, (reach - std::fabs(b)) / std::max(std::sqrt(column), 1e-30));
        }
        return margin;
    }
    case ColliderType::Sphere: {
        const double d = Length(q[0] - shape[0], q[1] - shape[1], q[2] - shape[2]);
        return double(shape[3]) + double(threshold) - d;
    }
    case ColliderType::Plane: {
        // In contact where n . q - d |n|^2 <= threshold (the normal as stored, not normalised).
        const double n2 = double(shape[0]) * shape[0] + double(shape[1]) * shape[1] + double(shape[2]) * shape[2];
        const double along = shape[0] * q[0] + shape[1] * q[1] + shape[2] * q[2];
        return (double(threshold) - (along - double(shape[3]) * n2)) / std::sqrt(n2);
    }
    default:
        return NAN;
    }
}

double MarginAt(const ContactMargin& margin, const KeptPose& pose, const NdArray<float, 3>& p) {
    double q[3];
    for (int i = 0; i < 3; ++i) {
        q[i] = pose.a[i][0] * p[0] + pose.a[i][1] * p[1] + pose.a[i][2] * p[2] + pose.c[i];
    }
    return margin.At(q);
}

} // namespace tarvo
