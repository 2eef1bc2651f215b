/*
 * Converts the state of a tree of jointed links between a reduced pose (quaternions for 3D
 * rotations), a dof vector (rotation vectors in their place), joint transforms and world
 * transforms, and builds the Jacobian of the links with respect to the dofs. The forward path goes
 * from reduced pose to joint transforms, then parent-from-bone, then world-from-bone; the inverse
 * path walks the same chain back with the inverses stored in the rest records. Nothing is kept
 * between calls: results go to storage the caller owns, and a joint finds its entries through the
 * offset and sizes in its info record. Tree passes need parents numbered before their children,
 * and the Jacobian needs the joint and world transforms of a forward pass at the same pose. Sizes
 * and offsets are checked first; a misfit is reported, and the operation or the single joint is
 * skipped.
 */
#include "tarvo_core/articulated_body/articulated_body.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::articulated {

namespace {

using vec3::Cross;
using vec3::Dot;
using vec3::Mat3;
using vec3::Mul;
using vec3::Vec3;

// The smallest normal float: added to every length that divides, so that zero stays zero.
constexpr float kFloatMin = 1.17549435e-38f;
// Below this length a rotation vector or a quaternion's vector part has no usable axis.
constexpr float kAxisThreshold = 1e-9f;

constexpr const char* kOutOfBounds = "Invalid offset: out-of-bounds";
constexpr const char* kParentsOutOfOrder = "Invalid parent: a link's parent must come before it";

// Reports an access outside the caller's storage; false tells the caller to skip it.
bool ReportOutOfBounds(const char* expression, int line, const char* message) {
    // The report's return value decides whether to stop in the debugger. Where execution goes on,
    // the result is false, so the calling condition fails and its guarded access is not made.
    if (assert_impl::ReportAssertFailure(TARVO_SOURCE_FILE, line, expression, message)) {
        TARVO_DEBUG_BREAK();
    }
    return false;
}

// A macro, so that the text of the condition and the line of the check itself reach the report. It
// yields a bool and can stand inside a larger condition; the report runs only when the condition
// is false.
#define TARVO_IN_BOUNDS(condition) ((condition) || ReportOutOfBounds(#condition, __LINE__, kOutOfBounds))
// Walks the whole parent list, so its cost is linear in the number of links. It is written after
// the size check and an ||, and is thus reached only when the sizes fit.
#define TARVO_PARENTS_IN_ORDER(parents)                                                                          \
    (ParentsPrecedeLinks(parents) || ReportOutOfBounds("ParentsPrecedeLinks(" #parents ")", __LINE__,              \
                                                       kParentsOutOfOrder))

// Whether [start, start + count) lies inside [0, size).
constexpr bool Fits(int64_t start, int64_t count, int64_t size) {
    // The sum is taken in 64 bits, so 32-bit offsets near their limit cannot wrap. A negative
    // start fails; an empty range at the very end passes. With size 4, start 1 and count 3 fit (1
    // + 3 = 4), start 2 and count 3 do not.
    return start >= 0 && start + count <= size;
}

// A negative parent stands for the root and passes. {-1, 0, 0} is in order; {-1, 1} is not,
// because link 1 would be its own parent. Passing also proves that a non-negative parent is a
// valid link index, so the tree passes index with it without a further test.
bool ParentsPrecedeLinks(Span<const int> parents) {
    for (size_t i = 0; i < parents.size(); ++i) {
        if (parents[i] >= static_cast<int64_t>(i)) {
            return false;
        }
    }
    return true;
}

// The kinds whose rotation takes four quaternion entries in the pose and three rotation-vector
// entries in the dofs. Revolute is not among them: its single angle is the same scalar in both
// layouts.
constexpr bool HasRotation3D(ArticulatedJointType type) {
    return type == ArticulatedJointType::Free || type == ArticulatedJointType::Spherical;
}

// Whether the entries a joint of this kind reads or writes lie inside a vector of `size` entries;
// rotationSize is 4 in the pose layout and 3 in the dof layout.
template <typename Info>
bool JointEntriesFit(ArticulatedJointType type, const Info& info, int64_t size, int rotationSize) {
    // Widened before anything is added to it, so that the ranges below are computed in 64 bits.
    const int64_t offset = info.offset;
    switch (type) {
    case ArticulatedJointType::Prismatic:
    case ArticulatedJointType::Revolute:
        return Fits(offset, 1, size);
    case ArticulatedJointType::Free:
        // Translation and rotation are tested as two ranges because the rotation's start comes
        // from the record's linearSize, not from a fixed 3. With offset 7 and linearSize 3 in the
        // pose layout, the entries are 7..9 and 10..13, so the vector needs at least 14.
        return Fits(offset, 3, size) && Fits(offset + info.linearSize, rotationSize, size);
    case ArticulatedJointType::Spherical:
        return Fits(offset + info.linearSize, rotationSize, size);
    // The remaining kinds have no entries to read or write, so their offset, which may be
    // negative, is not looked at.
    default:
        return true;
    }
}

// Pose layout: a 3D rotation is a quaternion, four entries.
template <typename Info> bool PoseEntriesFit(ArticulatedJointType type, const Info& info, int64_t size) {
    return JointEntriesFit(type, info, size, 4);
}
// Dof layout: a 3D rotation is a rotation vector, three entries.
template <typename Info> bool DofEntriesFit(ArticulatedJointType type, const Info& info, int64_t size) {
    return JointEntriesFit(type, info, size, 3);
}

// Where a 3D rotation's entries start.
template <typename Info> int64_t RotationStart(const Info& info) {
    return int64_t(info.offset) + info.linearSize;
}

// Quaternions are stored with the scalar part last: x, y, z, w. StoreQuaternion writes the same
// order, and neither function normalises.
Quaternion LoadQuaternion(const float* p) {
    return {p[0], p[1], p[2], p[3]};
}
void StoreQuaternion(const Quaternion& q, float* p) {
    p[0] = q.x;
    p[1] = q.y;
    p[2] = q.z;
    p[3] = q.w;
}
Vec3 LoadVec3(const float* p) {
    return {p[0], p[1], p[2]};
}
void StoreVec3(const Vec3& v, float* p) {
    p[0] = v[0];
    p[1] = v[1];
    p[2] = v[2];
}

// The tiny term added to the length turns a zero quaternion into zero instead of NaN, and is lost
// in rounding for ordinary lengths: (0, 0, 0, 2) has n = 2 and gives (0, 0, 0, 1). A zero
// quaternion is therefore not replaced by the identity.
Quaternion Normalize(const Quaternion& q) {
    const float n = std::sqrt((q.x * q.x + q.y * q.y) + (q.z * q.z + q.w * q.w)) + kFloatMin;
    return {q.x / n, q.y / n, q.z / n, q.w / n};
}

// A quaternion normalised with w >= 0, the length of its vector part and its half angle.
struct HalfAngle {
    // Same rotation as the input, with the sign chosen so that the half angle lies in [0, pi/2].
    Quaternion q;
    // The sine of the half angle when the input was not zero; QuaternionLog divides by it to get
    // the axis.
    float vectorLength;
    float half;
};

// q and -q are the same rotation, and the flip picks the one with the shorter arc. For (0, 0, 0.6,
// -0.8) the result is (0, 0, -0.6, 0.8), vectorLength 0.6 and half asin(0.6) = 0.6435, a turn of
// 1.287 about -z.
HalfAngle ToHalfAngle(const Quaternion& quaternion) {
    Quaternion q = Normalize(quaternion);
    if (q.w < 0.0f) {
        q = {-q.x, -q.y, -q.z, -q.w};
    }
    // s is the sine and w the cosine of the half angle, equal at pi/4. acos loses digits near w =
    // 1 and asin near s = 1, so each is used on the side away from its bad end. This also keeps an
    // s that rounding pushed just above 1 out of asin, since w is then smaller than s. A zero
    // quaternion gives asin(0) = 0.
    const float s = std::sqrt(q.z * q.z + (q.x * q.x + q.y * q.y));
    // The better-conditioned inverse; a NaN takes asin.
    const float half = q.w < s ? std::acos(q.w) : std::asin(s);
    return {q, s, half};
}

// The result lies in [0, pi], does not depend on the quaternion's sign, and does not depend on its
// length either, because ToHalfAngle normalises first.
float RotationAngle(const Quaternion& q) {
    return 2.0f * ToHalfAngle(q).half;
}

// The rotation vector of a quaternion, angle in [0, pi].
Vec3 QuaternionLog(const Quaternion& quaternion) {
    const HalfAngle h = ToHalfAngle(quaternion);
    const float angle = 2.0f * h.half;
    // The vector part over its length is the unit axis, which is then scaled by the full angle. A
    // quarter turn about z, (0, 0, 0.7071, 0.7071), has s = 0.7071 and angle pi/2 and gives (0, 0,
    // 1.5708).
    if (h.vectorLength > kAxisThreshold) {
        const float s = h.vectorLength;
        return {h.q.x / s * angle, h.q.y / s * angle, h.q.z / s * angle};
    }
    // Too short for an axis, the rotation is at most about 2e-9 rad; the angle is put on x so that
    // the vector still has the right length. A NaN input also ends here, since the comparison is
    // false, and shows as NaN in the first entry.
    return {angle, 0.0f, 0.0f};
}

// The quaternion of a rotation vector. Tiny (or NaN) vectors give the first-order form (r / 2, 1),
// not normalised; otherwise the half angle's sine and cosine are taken in double.
Quaternion QuaternionExp(const Vec3& r) {
    // Undoes QuaternionLog for lengths up to pi. Longer vectors are accepted but do not come back:
    // 3pi/2 about z gives (0, 0, 0.7071, -0.7071), whose logarithm is -pi/2 about z.
    const float theta = std::sqrt(r[2] * r[2] + (r[0] * r[0] + r[1] * r[1]));
    if (theta > kAxisThreshold) {
        const float ax = r[0] / theta;
        const float ay = r[1] / theta;
        const float az = r[2] / theta;
        const double half = double(theta) * 0.5;
        const double s = std::sin(half);
        const double c = std::cos(half);
        return {float(double(ax) * s), float(double(ay) * s), float(double(az) * s), float(c)};
    }
    return {r[0] / 2.0f, r[1] / 2.0f, r[2] / 2.0f, 1.0f};
}

// Expects a unit quaternion: the formula does not divide by the squared length, so another length
// gives a matrix that is not a rotation. Entries are listed row by row. A quarter turn about z has
// zz = wz = 0.5, and its first row is (0, -1, 0).
Mat3 RotationMatrix(const Quaternion& q) {
    const float xx = q.x * q.x, yy = q.y * q.y, zz = q.z * q.z;
    const float xy = q.x * q.y, xz = q.x * q.z, yz = q.y * q.z;
    const float wx = q.w * q.x, wy = q.w * q.y, wz = q.w * q.z;
    return {1.0f - 2.0f * (yy + zz), 2.0f * (xy - wz),        2.0f * (xz + wy),
            2.0f * (xy + wz),        1.0f - 2.0f * (xx + zz), 2.0f * (yz - wx),
            2.0f * (xz - wy),        2.0f * (yz + wx),        1.0f - 2.0f * (xx + yy)};
}

// The matrix for which Skew(c) v equals c x v; row 0 times v is c[1] v[2] - c[2] v[1].
Mat3 Skew(const Vec3& c) {
    return {0.0f, -c[2], c[1], c[2], 0.0f, -c[0], -c[1], c[0], 0.0f};
}

TransformRT Translation(const Vec3& t) {
    TransformRT transform;
    transform.translation = t;
    return transform;
}

TransformRT WithUnitRotation(TransformRT transform) {
    transform.rotation = Normalize(transform.rotation);
    return transform;
}

// ---- 3 x 3 matrices between rotation vectors and left increments ----

// sin(x) / x, its series where x^4 is below the float epsilon.
float Sinc(float x) {
    // The series also covers x = 0, where the quotient would be 0 / 0. The switch lies near |x| =
    // 0.0186; the first term left out is x^4 / 120, which is below what a float near 1 can show.
    const float x2 = x * x;
    if (x2 * x2 < 1.1920929e-7f) {
        return 1.0f - x2 / 6.0f;
    }
    return std::sin(x) / x;
}

// Adjugate over determinant, where the determinant reuses the adjugate's first column as the
// cofactors of row 0. There is no test for a singular matrix: a zero determinant gives infinities
// or NaN, so callers must pass an invertible one.
Mat3 Inverse(const Mat3& m) {
    Mat3 adjugate = {m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1), m(0, 2) * m(2, 1) - m(0, 1) * m(2, 2),
                     m(0, 1) * m(1, 2) - m(0, 2) * m(1, 1), m(1, 2) * m(2, 0) - m(1, 0) * m(2, 2),
                     m(0, 0) * m(2, 2) - m(0, 2) * m(2, 0), m(0, 2) * m(1, 0) - m(0, 0) * m(1, 2),
                     m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0), m(0, 1) * m(2, 0) - m(0, 0) * m(2, 1),
                     m(0, 0) * m(1, 1) - m(0, 1) * m(1, 0)};
    const float determinant = m(0, 0) * adjugate(0, 0) + m(0, 1) * adjugate(1, 0) + m(0, 2) * adjugate(2, 0);
    for (float& value : adjugate) {
        value /= determinant;
    }
    return adjugate;
}

// A = Rot(a) - I + a a^T and B = [a]x + a a^T, for which Jl(a) = B^-1 A and Jl(a)^-1 = A^-1 B
// (both are polynomials in [a]x, which commutes with a a^T).
void LeftJacobianFactors(const Vec3& a, Mat3& A, Mat3& B) {
    const float theta = std::sqrt(Dot(a, a));
    const float s = Sinc(theta);
    const float halfSinc = Sinc(0.5f * theta);
    const float f = 0.5f * halfSinc * halfSinc;
    const Mat3 k = Skew(a);
    const Mat3 k2 = Mul(k, k);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            // [a]x alone is singular, as it maps a to zero. The outer product gives A and B the
            // same factor theta^2 along a, so both can be inverted and their quotient is 1 there,
            // without changing the result across a.
            const float outer = a[i] * a[j];
            A(i, j) = s * k(i, j) + f * k2(i, j) + outer;
            B(i, j) = k(i, j) + outer;
        }
    }
}

// Jl(a): the rotation-vector perturbation's left increment, w = Jl(a) dr.
Mat3 LeftJacobian(const Vec3& a) {
    // Below about 0.018 rad the first-order form I + [a]x / 2 is used, because the determinant of
    // B is theta^4 and becomes tiny. The term left out, [a]x^2 / 6, is at most about 5.4e-5 at the
    // switch.
    if (Dot(a, a) < 0.00032270001f) {
        return {1.0f, -0.5f * a[2], 0.5f * a[1], 0.5f * a[2], 1.0f, -0.5f * a[0], -0.5f * a[1], 0.5f * a[0], 1.0f};
    }
    Mat3 A, B;
    LeftJacobianFactors(a, A, B);
    return Mul(Inverse(B), A);
}

Mat3 InverseLeftJacobian(const Vec3& a) {
    // The first-order form here is I - [a]x / 2, the signs of LeftJacobian reversed; the term left
    // out, [a]x^2 / 12, is at most about 2.9e-5. Above the switch the determinant of A is 2
    // theta^2 (1 - cos theta), which vanishes at a full turn, where no inverse exists. Vectors
    // made by QuaternionLog stay at or below pi, well away from it.
    if (Dot(a, a) < 0.00034369999f) {
        return {1.0f, 0.5f * a[2], -0.5f * a[1], -0.5f * a[2], 1.0f, 0.5f * a[0], 0.5f * a[1], -0.5f * a[0], 1.0f};
    }
    Mat3 A, B;
    LeftJacobianFactors(a, A, B);
    return Mul(Inverse(A), B);
}

// The joint-indexed spans of an operation hold a record per joint.
bool JointSpansFit(size_t numJoints, std::initializer_list<size_t> sizes) {
    for (size_t size : sizes) {
        // Longer spans pass; their extra records are not used.
        if (size < numJoints) {
            return false;
        }
    }
    return true;
}

} // namespace

// ---- Layouts, conversions and increments ----

int GetReducedPoseSize(Span<const ArticulatedPoseInfo> poseInfos) {
    // Adds up the record sizes and does not look at offsets, so it equals the needed vector length
    // when the records are packed without gaps, as ComputePoseInfos packs them.
    int64_t size = 0;
    for (const ArticulatedPoseInfo& info : poseInfos) {
        size += info.GetSize();
    }
    return static_cast<int>(size);
}

int GetReducedDofsSize(Span<const ArticulatedDofInfo> dofInfos) {
    int64_t size = 0;
    for (const ArticulatedDofInfo& info : dofInfos) {
        size += info.GetSize();
    }
    return static_cast<int>(size);
}

// Packs the joints one after another and returns the total, which is the length of the reduced
// pose vector. Sizes 7, 1 and 4 (a Free, a Revolute and a Spherical joint) give the offsets 0, 7
// and 8 and return 12. Records past the number of joints are left alone; a table that is too short
// is not written at all and gives 0.
int ComputePoseInfos(Span<const ArticulatedJointType> jointTypes, Span<ArticulatedPoseInfo> poseInfos) {
    if (!TARVO_IN_BOUNDS(poseInfos.size() >= jointTypes.size())) {
        return 0;
    }
    int32_t offset = 0;
    for (size_t i = 0; i < jointTypes.size(); ++i) {
        poseInfos[i] = GetJointPoseInfo(jointTypes[i], offset);
        offset += poseInfos[i].GetSize();
    }
    return offset;
}

// The dof counterpart of ComputePoseInfos. For the same three joints the sizes are 6, 1 and 3, the
// offsets 0, 6 and 7 and the total 10, so from the first 3D rotation on a joint's two offsets
// differ and must not be exchanged.
int ComputeDofInfos(Span<const ArticulatedJointType> jointTypes, Span<ArticulatedDofInfo> dofInfos) {
    if (!TARVO_IN_BOUNDS(dofInfos.size() >= jointTypes.size())) {
        return 0;
    }
    int32_t offset = 0;
    for (size_t i = 0; i < jointTypes.size(); ++i) {
        dofInfos[i] = GetJointDofInfo(jointTypes[i], offset);
        offset += dofInfos[i].GetSize();
    }
    return offset;
}

namespace {

// The layouts differ in 3D rotations: four quaternion entries in Pose, three rotation-vector
// entries in Dof. Which info table a vector is addressed with follows from this tag.
enum class Layout { Pose, Dof };

// A vector (or flag span) that a layout operation reads or writes, and the layout it has.
struct LaidOutVector {
    int64_t size;
    Layout layout;
};

// Where a joint's entries sit in one layout: its scalar or translation, and its 3D rotation.
struct JointSlots {
    // The scalar of a Prismatic or Revolute joint or the first translation entry. It has a meaning
    // only where LinearCount is above zero.
    int64_t linear;
    // The first entry of the quaternion or rotation vector. It has a meaning only where
    // HasRotation3D holds; for other kinds it is computed but must not be used.
    int64_t rotation;
};

// A Revolute joint's angle is reached through the linear slot too: its one entry sits at the
// offset itself, whichever size field of the record counts it.
template <typename Info> JointSlots SlotsOf(const Info& info) {
    return {info.offset, RotationStart(info)};
}

// The scalar of Prismatic and Revolute joints, the translation of Free joints.
constexpr int LinearCount(ArticulatedJointType type) {
    switch (type) {
    case ArticulatedJointType::Prismatic:
    case ArticulatedJointType::Revolute:
        return 1;
    case ArticulatedJointType::Free:
        return 3;
    default:
        return 0;
    }
}

// Each vector is tested against the record of its own layout. The record of a layout that no
// vector has is a default one and is not consulted.
bool JointEntriesFitAll(ArticulatedJointType type, const ArticulatedPoseInfo& p, const ArticulatedDofInfo& d,
                        std::initializer_list<LaidOutVector> vectors) {
    for (const LaidOutVector& v : vectors) {
        if (!(v.layout == Layout::Pose ? PoseEntriesFit(type, p, v.size) : DofEntriesFit(type, d, v.size))) {
            return false;
        }
    }
    return true;
}

// The walk of every layout operation: the joint-indexed tables are checked once, each joint's
// entries in every vector it touches before `apply` gets the joint's index, its kind and its
// slots in the pose and dof layouts. Joints without coordinates are not visited. An info table
// may be empty when no vector has its layout.
template <typename Apply>
void ForEachJoint(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                  Span<const ArticulatedPoseInfo> poseInfos, std::initializer_list<LaidOutVector> vectors,
                  Apply&& apply) {
    const size_t n = jointTypes.size();
    // The tables needed are derived from the vectors, so a caller that touches pose vectors alone
    // can pass {} for the dof table.
    bool usesPose = false;
    bool usesDofs = false;
    for (const LaidOutVector& v : vectors) {
        usesPose = usesPose || v.layout == Layout::Pose;
        usesDofs = usesDofs || v.layout == Layout::Dof;
    }
    if (!TARVO_IN_BOUNDS((!usesPose || poseInfos.size() >= n) && (!usesDofs || dofInfos.size() >= n))) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const ArticulatedJointType type = jointTypes[i];
        // Skipped before its records are read: a joint without coordinates may carry a negative
        // offset, which is no error.
        if (LinearCount(type) == 0 && !HasRotation3D(type)) {
            continue;
        }
        const ArticulatedPoseInfo p = usesPose ? poseInfos[i] : ArticulatedPoseInfo{};
        const ArticulatedDofInfo d = usesDofs ? dofInfos[i] : ArticulatedDofInfo{};
        // One joint that does not fit is reported and passed over while the walk goes on. Its
        // entries in the output then keep what they held before.
        if (TARVO_IN_BOUNDS(JointEntriesFitAll(type, p, d, vectors))) {
            apply(i, type, SlotsOf(p), SlotsOf(d));
        }
    }
}

} // namespace

void ConvertPoseToDofs(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                       Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector pose, PoseVector dofs) {
    // Scalars and translations are copied, so a Revolute angle of 7 rad stays 7. A 3D rotation
    // comes out as the vector of its shorter arc, length at most pi, whatever the quaternion's
    // sign or length.
    ForEachJoint(jointTypes, dofInfos, poseInfos, {{pose.Rows(), Layout::Pose}, {dofs.Rows(), Layout::Dof}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots d) {
                     for (int k = 0; k < LinearCount(type); ++k) {
                         dofs[d.linear + k] = pose[p.linear + k];
                     }
                     if (HasRotation3D(type)) {
                         StoreVec3(QuaternionLog(LoadQuaternion(pose.Data() + p.rotation)), dofs.Data() + d.rotation);
                     }
                 });
}

void ConvertDofsToPose(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                       Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector dofs, PoseVector pose) {
    // A rotation vector longer than pi gives a quaternion with negative w (up to 3pi). It is
    // stored as it is; ConvertPoseToDofs then returns the shorter vector of the same rotation, so
    // a round trip keeps the rotation but not necessarily the numbers.
    ForEachJoint(jointTypes, dofInfos, poseInfos, {{dofs.Rows(), Layout::Dof}, {pose.Rows(), Layout::Pose}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots d) {
                     for (int k = 0; k < LinearCount(type); ++k) {
                         pose[p.linear + k] = dofs[d.linear + k];
                     }
                     if (HasRotation3D(type)) {
                         StoreQuaternion(QuaternionExp(LoadVec3(dofs.Data() + d.rotation)), pose.Data() + p.rotation);
                     }
                 });
}

void ConvertDofFlagsToPoseFlags(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                                Span<const ArticulatedPoseInfo> poseInfos, Span<const bool> dofFlags,
                                Span<bool> poseFlags) {
    // Flags have no values to convert, just places: a scalar's or translation's flag moves to the
    // matching pose entry. Of a rotation's three dof flags the second and third are not read, so
    // (true, false, false) sets four true pose flags.
    ForEachJoint(jointTypes, dofInfos, poseInfos,
                 {{int64_t(dofFlags.size()), Layout::Dof}, {int64_t(poseFlags.size()), Layout::Pose}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots d) {
                     for (int k = 0; k < LinearCount(type); ++k) {
                         poseFlags[p.linear + k] = dofFlags[d.linear + k];
                     }
                     // A rotation is pinned whole: its first dof's flag stands for all four entries.
                     if (HasRotation3D(type)) {
                         std::fill_n(poseFlags.data() + p.rotation, 4, dofFlags[d.rotation]);
                     }
                 });
}

void ReducedPoseDistance(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedPoseInfo> poseInfos,
                         ConstPoseVector poseA, ConstPoseVector poseB, Span<float> linearDistances,
                         Span<float> angularDistances) {
    const size_t n = jointTypes.size();
    if (!TARVO_IN_BOUNDS(linearDistances.size() >= n && angularDistances.size() >= n)) {
        return;
    }
    // Cleared before the walk, so that joints that are not visited, and the kind of distance a
    // joint does not have, read as 0.
    std::fill_n(linearDistances.data(), n, 0.0f);
    std::fill_n(angularDistances.data(), n, 0.0f);
    ForEachJoint(jointTypes, {}, poseInfos, {{poseA.Rows(), Layout::Pose}, {poseB.Rows(), Layout::Pose}},
                 [&](size_t i, ArticulatedJointType type, JointSlots p, JointSlots) {
                     switch (type) {
                     case ArticulatedJointType::Prismatic:
                         linearDistances[i] = std::abs(poseB[p.linear] - poseA[p.linear]);
                         break;
                     case ArticulatedJointType::Revolute:
                         // A plain difference, not reduced to one turn: 0.1 and 6.2 rad are 6.1
                         // apart, although the two orientations nearly coincide. The 3D rotations
                         // below are measured along the shorter arc instead.
                         angularDistances[i] = std::abs(poseB[p.linear] - poseA[p.linear]);
                         break;
                     // Free and Spherical share this branch; a Spherical joint has no translation,
                     // so its linear distance stays 0.
                     default: {
                         if (type == ArticulatedJointType::Free) {
                             const float dx = poseB[p.linear] - poseA[p.linear];
                             const float dy = poseB[p.linear + 1] - poseA[p.linear + 1];
                             const float dz = poseB[p.linear + 2] - poseA[p.linear + 2];
                             linearDistances[i] = std::sqrt(dx * dx + dy * dy + dz * dz);
                         }
                         const Quaternion qa = LoadQuaternion(poseA.Data() + p.rotation);
                         const Quaternion qb = LoadQuaternion(poseB.Data() + p.rotation);
                         // qb times the conjugate of qa turns A's orientation into B's. Stored
                         // quaternions that are not quite unit do no harm, because RotationAngle
                         // removes the length of the product.
                         angularDistances[i] = RotationAngle(qb * qa.Conjugate());
                         break;
                     }
                     }
                 });
}

void AddDeltaToReducedPose(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedPoseInfo> poseInfos,
                           ConstPoseVector pose, ConstPoseVector delta, PoseVector out) {
    // The rotation delta multiplies from the left, so it acts in the frame the joint's rotation
    // maps into. The delta is in the pose layout: no change means zeros for the linear part but
    // (0, 0, 0, 1) for a rotation. The product is not normalised, so repeated additions call for
    // NormalizeQuaternions. out may be the same vector as pose or delta, as a joint's inputs are
    // read before the matching entries are written.
    ForEachJoint(jointTypes, {}, poseInfos,
                 {{pose.Rows(), Layout::Pose}, {delta.Rows(), Layout::Pose}, {out.Rows(), Layout::Pose}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots) {
                     for (int k = 0; k < LinearCount(type); ++k) {
                         out[p.linear + k] = pose[p.linear + k] + delta[p.linear + k];
                     }
                     if (HasRotation3D(type)) {
                         StoreQuaternion(LoadQuaternion(delta.Data() + p.rotation) *
                                             LoadQuaternion(pose.Data() + p.rotation),
                                         out.Data() + p.rotation);
                     }
                 });
}

void ComputeDeltaReducedPose(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedPoseInfo> poseInfos,
                             ConstPoseVector from, ConstPoseVector to, PoseVector out) {
    // The counterpart of AddDeltaToReducedPose: adding the result to `from` gives `to`, as the
    // conjugate of `from` cancels when it is a unit quaternion. For a scalar going from 3 to 5 the
    // delta is 2. Swapping the two factors would give the increment in the other frame and break
    // this pairing.
    ForEachJoint(jointTypes, {}, poseInfos,
                 {{from.Rows(), Layout::Pose}, {to.Rows(), Layout::Pose}, {out.Rows(), Layout::Pose}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots) {
                     for (int k = 0; k < LinearCount(type); ++k) {
                         out[p.linear + k] = to[p.linear + k] - from[p.linear + k];
                     }
                     if (HasRotation3D(type)) {
                         StoreQuaternion(LoadQuaternion(to.Data() + p.rotation) *
                                             LoadQuaternion(from.Data() + p.rotation).Conjugate(),
                                         out.Data() + p.rotation);
                     }
                 });
}

void AddLieDeltaToReducedPose(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                              Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector pose, ConstPoseVector lieDelta,
                              PoseVector out) {
    // Like AddDeltaToReducedPose, but the increment is in the dof layout: a rotation vector takes
    // the quaternion's place, so a zero vector means no change. lieDelta is addressed through the
    // dof slots and the two poses through the pose slots.
    ForEachJoint(jointTypes, dofInfos, poseInfos,
                 {{pose.Rows(), Layout::Pose}, {lieDelta.Rows(), Layout::Dof}, {out.Rows(), Layout::Pose}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots d) {
                     for (int k = 0; k < LinearCount(type); ++k) {
                         out[p.linear + k] = pose[p.linear + k] + lieDelta[d.linear + k];
                     }
                     if (HasRotation3D(type)) {
                         StoreQuaternion(QuaternionExp(LoadVec3(lieDelta.Data() + d.rotation)) *
                                             LoadQuaternion(pose.Data() + p.rotation),
                                         out.Data() + p.rotation);
                     }
                 });
}

void ComputeLieDeltaReducedPose(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                                Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector from, ConstPoseVector to,
                                PoseVector out) {
    // The inverse of AddLieDeltaToReducedPose up to the arc chosen: the increment has an angle of
    // at most pi. A step of 3pi/2 about an axis is therefore returned as pi/2 about the opposite
    // axis, which leads to the same orientation. out is in the dof layout, so its length differs
    // from that of the poses.
    ForEachJoint(jointTypes, dofInfos, poseInfos,
                 {{from.Rows(), Layout::Pose}, {to.Rows(), Layout::Pose}, {out.Rows(), Layout::Dof}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots d) {
                     for (int k = 0; k < LinearCount(type); ++k) {
                         out[d.linear + k] = to[p.linear + k] - from[p.linear + k];
                     }
                     if (HasRotation3D(type)) {
                         StoreVec3(QuaternionLog(LoadQuaternion(to.Data() + p.rotation) *
                                                 LoadQuaternion(from.Data() + p.rotation).Conjugate()),
                                   out.Data() + d.rotation);
                     }
                 });
}

// Works on full poses, seven entries per link with position first and quaternion after, and needs
// no joint tables. The result has six per link: the position difference and the rotation vector of
// the left increment.
void ComputeLieDeltaFullPose(ConstPoseVector from, ConstPoseVector to, PoseVector out) {
    // Whole links only: 15 entries count as two links and the last entry is ignored.
    const int64_t numLinks = from.Rows() / 7;
    if (!TARVO_IN_BOUNDS(to.Rows() >= 7 * numLinks && out.Rows() >= 6 * numLinks)) {
        return;
    }
    for (int64_t k = 0; k < numLinks; ++k) {
        const float* a = from.Data() + 7 * k;
        const float* b = to.Data() + 7 * k;
        const Vec3 r = QuaternionLog(LoadQuaternion(b + 3) * LoadQuaternion(a + 3).Conjugate());
        float* delta = out.Data() + 6 * k;
        delta[0] = b[0] - a[0];
        delta[1] = b[1] - a[1];
        delta[2] = b[2] - a[2];
        StoreVec3(r, delta + 3);
    }
}

void NormalizeQuaternions(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedPoseInfo> poseInfos,
                          PoseVector pose) {
    // Works in place and touches only quaternion entries. The sign is kept, and a zero quaternion
    // stays zero.
    ForEachJoint(jointTypes, {}, poseInfos, {{pose.Rows(), Layout::Pose}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots) {
                     if (HasRotation3D(type)) {
                         float* q = pose.Data() + p.rotation;
                         StoreQuaternion(Normalize(LoadQuaternion(q)), q);
                     }
                 });
}

// ---- Forward and inverse kinematics ----

DynamicArray<ArticulatedRestTransform> CreateRestTransforms(Span<const NdArray<float, 3>> centersOfMass,
                                                            Span<const int> childLinks, Span<const int> parentLinks,
                                                            Span<const TransformRT> jointFromChildLink,
                                                            Span<const TransformRT> parentLinkFromJoint) {
    // The number of joints comes from this span; the others may be longer. A size misfit returns
    // an empty array, not partly filled records.
    const size_t n = jointFromChildLink.size();
    DynamicArray<ArticulatedRestTransform> rest;
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {childLinks.size(), parentLinks.size(), parentLinkFromJoint.size()}))) {
        return rest;
    }
    rest.reserve(n);
    const int64_t numLinks = static_cast<int64_t>(centersOfMass.size());
    for (size_t i = 0; i < n; ++i) {
        const int child = childLinks[i];
        const int parent = parentLinks[i];
        // The child must be a real link, while a negative parent is allowed and means that the
        // joint hangs on the root. A joint that fails still gets a default record, so that record
        // i keeps belonging to joint i.
        if (!TARVO_IN_BOUNDS(Fits(child, 1, numLinks) && parent < numLinks)) {
            rest.push_back({});
            continue;
        }
        const Vec3& c = centersOfMass[child];
        // The root has no centre of mass, so its bone frame is the root frame itself.
        const Vec3 p = parent >= 0 ? centersOfMass[parent] : Vec3{};
        const TransformRT& D = jointFromChildLink[i];
        const TransformRT& E = parentLinkFromJoint[i];
        ArticulatedRestTransform record;
        // A bone frame is the link frame moved to the centre of mass with the same orientation.
        // With D the identity and c = (0, 0, 0.25), the bone origin lies 0.25 above the joint.
        record.jointFromBone = D * Translation(c);
        // The parent side is moved the other way: with p = (0, 0, 0.5) and E a pure shift of (0,
        // 0, 1), the joint lies at (0, 0, 0.5) as seen from the parent's bone.
        record.parentBoneFromJoint = Translation({-p[0], -p[1], -p[2]}) * E;
        // Both inverses are taken once here, because the inverse pass needs them for each pose
        // while they depend on the rest geometry alone.
        record.boneFromJoint = record.jointFromBone.Inverse();
        record.jointFromParentBone = record.parentBoneFromJoint.Inverse();
        rest.push_back(record);
    }
    return rest;
}

TransformRT ComputeJointTransform(ConstPoseVector pose, ArticulatedJointType type, const NdArray<float, 3>& axis,
                                  const ArticulatedPoseInfo& poseInfo) {
    const int64_t offset = poseInfo.offset;
    // The record's own size is tested first and the entries the kind really reads second; the two
    // can disagree when the type and the record do not belong together. Either failure returns a
    // default transform.
    if (!(poseInfo.GetSize() + offset <= pose.Rows())) {
        TARVO_ASSERT_MSG(poseInfo.GetSize() + offset <= pose.Rows(), "Invalid offset: out-of-bounds");
        return {};
    }
    // The kind decides what is read, whatever the record's sizes say.
    if (!TARVO_IN_BOUNDS(PoseEntriesFit(type, poseInfo, pose.Rows()))) {
        return {};
    }
    TransformRT transform;
    const float* values = pose.Data() + offset;
    switch (type) {
    case ArticulatedJointType::Free:
        // Read as stored, without normalising. A link's final rotation becomes unit length in the
        // tree pass, ComputeWorldFromBone.
        transform.translation = LoadVec3(values);
        transform.rotation = LoadQuaternion(pose.Data() + RotationStart(poseInfo));
        break;
    case ArticulatedJointType::Prismatic:
        // The axis is used with the length it has: axis (0, 0, 2) and value 0.5 move the link by
        // 1. ComputeJointPose projects back with the same axis, so the value is recovered only for
        // a unit axis.
        transform.translation = {axis[0] * values[0], axis[1] * values[0], axis[2] * values[0]};
        break;
    case ArticulatedJointType::Revolute: {
        // Here the axis is normalised, so its length does not change the angle; axis (0, 0, 3)
        // with pi/2 gives (0, 0, 0.7071, 0.7071). The small term keeps a zero axis from dividing
        // by zero: the vector part is then zero and no direction is turned about.
        const float length = std::sqrt(axis[0] * axis[0] + axis[1] * axis[1] + axis[2] * axis[2]) + kFloatMin;
        const float nx = axis[0] / length;
        const float ny = axis[1] / length;
        const float nz = axis[2] / length;
        const double half = double(values[0]) * 0.5;
        const double s = std::sin(half);
        const double c = std::cos(half);
        transform.rotation = {float(double(nx) * s), float(double(ny) * s), float(double(nz) * s), float(c)};
        break;
    }
    case ArticulatedJointType::Spherical:
        transform.rotation = LoadQuaternion(pose.Data() + RotationStart(poseInfo));
        break;
    case ArticulatedJointType::Cycle:
        TARVO_ASSERT_MSG(false, "Cannot compute joint transforms for passive joints (cycles).");
        break;
    default:
        break;
    }
    return transform;
}

void ComputeJointPose(ArticulatedJointType type, const NdArray<float, 3>& axis, const ArticulatedPoseInfo& poseInfo,
                      const TransformRT& jointTransform, PoseVector outReducedPose) {
    const int64_t offset = poseInfo.offset;
    // A negative offset marks a joint without coordinates; there is nothing to write, and the
    // assertion checks that its kind agrees.
    if (offset < 0) {
        TARVO_ASSERT_MSG(type == ArticulatedJointType::Hard || type == ArticulatedJointType::Cycle,
                         "Must be a hard or cycle joint");
        return;
    }
    if (!(poseInfo.GetSize() + offset <= outReducedPose.Rows())) {
        TARVO_ASSERT_MSG(poseInfo.GetSize() + offset <= outReducedPose.Rows(), "Invalid offset: out-of-bounds");
        return;
    }
    if (!TARVO_IN_BOUNDS(PoseEntriesFit(type, poseInfo, outReducedPose.Rows()))) {
        return;
    }
    float* values = outReducedPose.Data() + offset;
    switch (type) {
    case ArticulatedJointType::Free:
        StoreVec3(jointTransform.translation, values);
        StoreQuaternion(jointTransform.rotation, outReducedPose.Data() + RotationStart(poseInfo));
        break;
    case ArticulatedJointType::Prismatic:
        // The part of the translation along the axis. What lies across it cannot be expressed by
        // this joint and is dropped.
        values[0] = Dot(jointTransform.translation, axis);
        break;
    case ArticulatedJointType::Revolute:
        // The rotation vector's component along the axis: the signed angle, between -pi and pi for
        // a unit axis. A joint that was set to 3pi/2 is read back as -pi/2, so the number of turns
        // is lost.
        values[0] = Dot(QuaternionLog(jointTransform.rotation), axis);
        break;
    case ArticulatedJointType::Spherical:
        StoreQuaternion(jointTransform.rotation, outReducedPose.Data() + RotationStart(poseInfo));
        break;
    default:
        break;
    }
}

namespace internal {

void ComputeActiveJointTransforms(Span<const ArticulatedJointType> jointTypes, Span<const NdArray<float, 3>> jointAxes,
                                  Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector reducedPose,
                                  Span<TransformRT> jointTransforms) {
    // The output's length sets the number of joints; the input tables may be longer.
    const size_t n = jointTransforms.size();
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {jointTypes.size(), jointAxes.size(), poseInfos.size()}))) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        jointTransforms[i] = ComputeJointTransform(reducedPose, jointTypes[i], jointAxes[i], poseInfos[i]);
    }
}

void ComputeParentFromBone(Span<const ArticulatedRestTransform> rest, Span<const TransformRT> jointTransforms,
                           Span<TransformRT> parentFromBone) {
    const size_t n = jointTransforms.size();
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {rest.size(), parentFromBone.size()}))) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // Read from right to left: from the child's bone to its joint, through the joint's motion,
        // then to the parent's bone. The two rest factors are constant, so the pose enters through
        // the middle one alone.
        parentFromBone[i] = rest[i].parentBoneFromJoint * jointTransforms[i] * rest[i].jointFromBone;
    }
}

void ComputeWorldFromBone(Span<const int> parents, Span<const TransformRT> parentFromBone,
                          const TransformRT& rootTransform, Span<TransformRT> worldFromBone) {
    const size_t n = parents.size();
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {parentFromBone.size(), worldFromBone.size()})) ||
        !TARVO_PARENTS_IN_ORDER(parents)) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // The parent's world transform was finished earlier in this loop, as parents come first.
        // This is why parentFromBone and worldFromBone may be the same storage: entry i is read
        // before it is overwritten, and a parent's entry already holds its world value.
        const TransformRT& base = parents[i] >= 0 ? worldFromBone[parents[i]] : rootTransform;
        // Renormalised at each link, so that rounding in the quaternion products does not build up
        // along a long chain.
        worldFromBone[i] = WithUnitRotation(base * parentFromBone[i]);
    }
}

void ComputeFullPose(Span<const TransformRT> worldFromBone, PoseVector fullPose) {
    const int64_t n = static_cast<int64_t>(worldFromBone.size());
    if (!TARVO_IN_BOUNDS(fullPose.Rows() >= 7 * n)) {
        return;
    }
    // Seven entries per link: link 2 has its position at 14..16 and its quaternion at 17..20.
    // Entries beyond the last link are left alone.
    for (int64_t k = 0; k < n; ++k) {
        StoreVec3(worldFromBone[k].translation, fullPose.Data() + 7 * k);
        StoreQuaternion(worldFromBone[k].rotation, fullPose.Data() + 7 * k + 3);
    }
}

// Reads the layout that ComputeFullPose writes. The number of links comes from the output span,
// and the quaternions are taken over without normalising.
void ComputeWorldFromBone(ConstPoseVector fullPose, Span<TransformRT> worldFromBone) {
    const int64_t n = static_cast<int64_t>(worldFromBone.size());
    if (!TARVO_IN_BOUNDS(fullPose.Rows() >= 7 * n)) {
        return;
    }
    for (int64_t k = 0; k < n; ++k) {
        worldFromBone[k].translation = LoadVec3(fullPose.Data() + 7 * k);
        worldFromBone[k].rotation = LoadQuaternion(fullPose.Data() + 7 * k + 3);
    }
}

void ComputeParentFromBone(Span<const int> parents, Span<const TransformRT> worldFromBone,
                           const TransformRT& rootTransform, Span<TransformRT> parentFromBone) {
    // Undoes the tree pass by removing the parent's world transform. Unlike the forward direction,
    // the output must not share storage with worldFromBone: a child still needs its parent's world
    // transform after the parent's result has been written.
    const size_t n = parents.size();
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {worldFromBone.size(), parentFromBone.size()})) ||
        !TARVO_PARENTS_IN_ORDER(parents)) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        const TransformRT& base = parents[i] >= 0 ? worldFromBone[parents[i]] : rootTransform;
        parentFromBone[i] = base.Inverse() * worldFromBone[i];
    }
}

void ComputeActiveJointTransforms(Span<const ArticulatedRestTransform> rest, Span<const TransformRT> parentFromBone,
                                  Span<TransformRT> jointTransforms) {
    const size_t n = parentFromBone.size();
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {rest.size(), jointTransforms.size()}))) {
        return;
    }
    for (size_t i = 0; i < n; ++i) {
        // Solves the product of the forward ComputeParentFromBone for its middle factor, using the
        // stored inverses. An entry depends on the same index alone, so input and output may be
        // the same span.
        jointTransforms[i] = rest[i].jointFromParentBone * parentFromBone[i] * rest[i].boneFromJoint;
    }
}

void ComputeReducedPose(Span<const ArticulatedJointType> jointTypes, Span<const NdArray<float, 3>> jointAxes,
                        Span<const ArticulatedPoseInfo> poseInfos, Span<const TransformRT> jointTransforms,
                        PoseVector reducedPose) {
    const size_t n = jointTransforms.size();
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {jointTypes.size(), jointAxes.size(), poseInfos.size()}))) {
        return;
    }
    // Joints with a negative offset write nothing, so the reduced pose changes only at entries
    // that belong to a joint.
    for (size_t i = 0; i < n; ++i) {
        ComputeJointPose(jointTypes[i], jointAxes[i], poseInfos[i], jointTransforms[i], reducedPose);
    }
}

} // namespace internal

void ComputeTransformsFromReducedPose(Span<const ArticulatedJointType> jointTypes,
                                      Span<const NdArray<float, 3>> jointAxes,
                                      Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                                      Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
                                      ConstPoseVector reducedPose, Span<TransformRT> jointTransforms,
                                      Span<TransformRT> worldFromBone) {
    // The joint transforms remain as a result next to the world transforms: Jacobian takes both
    // and expects them to come from the same pose.
    internal::ComputeActiveJointTransforms(jointTypes, jointAxes, poseInfos, reducedPose, jointTransforms);
    // The parent-from-bone transforms are kept in the output, which the tree pass then turns into
    // world transforms in place (a link's parent is final before the link is reached).
    internal::ComputeParentFromBone(rest, jointTransforms, worldFromBone);
    internal::ComputeWorldFromBone(parents, worldFromBone, rootTransform, worldFromBone);
}

void ComputeFullPose(Span<const ArticulatedJointType> jointTypes, Span<const NdArray<float, 3>> jointAxes,
                     Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                     Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
                     ConstPoseVector reducedPose, Span<TransformRT> jointTransforms, Span<TransformRT> worldFromBone,
                     PoseVector fullPose) {
    ComputeTransformsFromReducedPose(jointTypes, jointAxes, poseInfos, parents, rest, rootTransform, reducedPose,
                                     jointTransforms, worldFromBone);
    internal::ComputeFullPose(worldFromBone, fullPose);
}

void ComputeJointTransformsFromLinkTransforms(Span<const int> parents, Span<const ArticulatedRestTransform> rest,
                                              const TransformRT& rootTransform, Span<const TransformRT> worldFromBone,
                                              Span<TransformRT> jointTransforms) {
    // jointTransforms first holds the parent-from-bone transforms and is then converted in place,
    // which saves a temporary. It must therefore be storage separate from worldFromBone.
    internal::ComputeParentFromBone(parents, worldFromBone, rootTransform, jointTransforms);
    internal::ComputeActiveJointTransforms(rest, jointTransforms, jointTransforms);
}

void ComputeReducedPoseFromTransforms(Span<const ArticulatedJointType> jointTypes,
                                      Span<const NdArray<float, 3>> jointAxes,
                                      Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                                      Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
                                      Span<const TransformRT> worldFromBone, Span<TransformRT> jointTransforms,
                                      PoseVector reducedPose) {
    // The joint transforms are worked out first, since the reduced pose is read off them joint by
    // joint; they stay available to the caller.
    ComputeJointTransformsFromLinkTransforms(parents, rest, rootTransform, worldFromBone, jointTransforms);
    internal::ComputeReducedPose(jointTypes, jointAxes, poseInfos, jointTransforms, reducedPose);
}

void ComputeReducedPose(Span<const ArticulatedJointType> jointTypes, Span<const NdArray<float, 3>> jointAxes,
                        Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                        Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
                        ConstPoseVector fullPose, Span<TransformRT> worldFromBone, Span<TransformRT> jointTransforms,
                        PoseVector reducedPose) {
    // worldFromBone is filled before the inverse pass reads it and is an output as well. Its
    // length decides how many links are read from fullPose.
    internal::ComputeWorldFromBone(fullPose, worldFromBone);
    ComputeReducedPoseFromTransforms(jointTypes, jointAxes, poseInfos, parents, rest, rootTransform, worldFromBone,
                                     jointTransforms, reducedPose);
}

// ---- The link Jacobian ----

JacobianMatrix CreateJacobianStorage(int rows, int columns) {
    JacobianMatrix jacobian(rows, columns);
    jacobian.SetZero();
    return jacobian;
}

// For each link, the sorted dof indices that move it: those of its ancestors and its own, which
// are the Jacobian columns that can be nonzero in its rows. With six dofs at offset 0 on link 0
// and one at offset 6 on its child, the child's list is 0..6.
std::vector<std::vector<int>> CreateBonesToReducedDofsMap(Span<const int> parents,
                                                          Span<const ArticulatedDofInfo> dofInfos) {
    const size_t n = parents.size();
    std::vector<std::vector<int>> map(n);
    if (!TARVO_IN_BOUNDS(dofInfos.size() >= n) || !TARVO_PARENTS_IN_ORDER(parents)) {
        return map;
    }
    for (size_t i = 0; i < n; ++i) {
        std::vector<int>& dofs = map[i];
        if (parents[i] >= 0) {
            // Copies the parent's list, which is complete because the parent came earlier. The
            // outer vector has its full size from the start, so the reference to this link's list
            // stays valid.
            dofs = map[parents[i]];
        }
        const ArticulatedDofInfo& d = dofInfos[i];
        for (int k = 0; k < d.linearSize + d.angularSize; ++k) {
            dofs.push_back(d.offset + k);
        }
        // Children's dofs usually follow their parents': the list is then sorted already.
        if (!std::is_sorted(dofs.begin(), dofs.end())) {
            std::sort(dofs.begin(), dofs.end());
        }
        // std::unique drops equal neighbours only, so the list has to be sorted by now. Duplicates
        // arise when joints on one chain share dofs.
        dofs.erase(std::unique(dofs.begin(), dofs.end()), dofs.end());
    }
    return map;
}

namespace {

// The Jacobian columns a joint's dof info fills: the linear ones (3 for Free, 1 for Prismatic) and
// the angular ones (1 for Revolute, 3 for Free and Spherical).
struct JointColumns {
    int64_t linearStart;
    int linearCount;
    int64_t angularStart;
    int angularCount;
};

// Sizes are mapped to the column counts that WriteOwnJointColumns can fill: an angularSize of 2 or
// more counts as 3, and a linearSize other than 1 or 3 as none. The angular columns start after
// the linear ones, which for a Revolute record with linearSize 0 is the offset itself.
JointColumns ColumnsOf(const ArticulatedDofInfo& d) {
    return {d.offset, d.linearSize == 3 || d.linearSize == 1 ? d.linearSize : 0, RotationStart(d),
            d.angularSize == 1 ? 1 : (d.angularSize >= 2 ? 3 : 0)};
}

bool JacobianColumnsFit(Span<const ArticulatedDofInfo> dofInfos, size_t numJoints, int64_t numColumns) {
    for (size_t i = 0; i < numJoints; ++i) {
        const JointColumns c = ColumnsOf(dofInfos[i]);
        // A part without columns is not tested, so a joint without dofs may have a negative
        // offset.
        if ((c.linearCount > 0 && !Fits(c.linearStart, c.linearCount, numColumns)) ||
            (c.angularCount > 0 && !Fits(c.angularStart, c.angularCount, numColumns))) {
            return false;
        }
    }
    return true;
}

// A link's six rows from its parent's (rows 6p and 6i of a row-major Jacobian of `cols` columns):
// the same angular velocity, and the linear velocity plus D x w, D = t_p - t_i. Columns that do
// not rotate the parent keep its linear velocity (D x 0 = 0), also when D is not finite: that
// rare case takes a loop that tests every column, the finite one a loop without branches. Only
// the columns [0, width) are derived: the parent's rows are zero from `width` on, and so are the
// link's (its own columns are written after).
void DeriveRowsFromParent(const float* __restrict parent, float* __restrict link, int64_t cols, int64_t width,
                          const Vec3& D) {
    // A body without DOFs (only Hard joints) has an empty Jacobian: no buffer to copy from.
    if (cols == 0) {
        return;
    }
    const float dx = D[0];
    const float dy = D[1];
    const float dz = D[2];
    // Rows 0 to 2 of a link are its linear velocity and rows 3 to 5 its angular velocity, each
    // `cols` floats long and stored one after another.
    const float* __restrict pvx = parent;
    const float* __restrict pvy = parent + cols;
    const float* __restrict pvz = parent + 2 * cols;
    const float* __restrict pwx = parent + 3 * cols;
    const float* __restrict pwy = parent + 4 * cols;
    const float* __restrict pwz = parent + 5 * cols;
    float* __restrict lvx = link;
    float* __restrict lvy = link + cols;
    float* __restrict lvz = link + 2 * cols;
    if (width >= cols) {
        // The three angular rows are adjacent in memory, so one copy takes them whole. The linear
        // rows are written below.
        std::memcpy(link + 3 * cols, parent + 3 * cols, sizeof(float) * size_t(3 * cols));
    } else {
        for (int64_t r = 0; r < 6; ++r) {
            // The tail from `width` on is cleared in all six rows, while the used part is copied
            // for the angular rows alone. With 100 columns and width 10, each row gets 90 zeros.
            // The linear rows get their first `width` entries from the loops below.
            std::memset(link + r * cols + width, 0, sizeof(float) * size_t(cols - width));
            if (r >= 3 && width > 0) {
                std::memcpy(link + r * cols, parent + r * cols, sizeof(float) * size_t(width));
            }
        }
    }
    if (std::isfinite(dx) && std::isfinite(dy) && std::isfinite(dz)) {
        for (int64_t j = 0; j < width; ++j) {
            // The three rows of D x w plus the parent's velocity. For a link 1 along x from its
            // parent, D is (-1, 0, 0); with w = (0, 0, 1) the product is (0, 1, 0), so the link
            // moves along +y as it should.
            lvx[j] = (dy * pwz[j] - dz * pwy[j]) + pvx[j];
            lvy[j] = (dz * pwx[j] - dx * pwz[j]) + pvy[j];
            lvz[j] = (dx * pwy[j] - dy * pwx[j]) + pvz[j];
        }
        return;
    }
    for (int64_t j = 0; j < width; ++j) {
        const float wx = pwx[j];
        const float wy = pwy[j];
        const float wz = pwz[j];
        // With an infinite or NaN D, even a zero w would give NaN in the product. Testing each
        // column keeps the ones without rotation equal to the parent's.
        if (wx != 0.0f || wy != 0.0f || wz != 0.0f) {
            lvx[j] = (dy * wz - dz * wy) + pvx[j];
            lvy[j] = (dz * wx - dx * wz) + pvy[j];
            lvz[j] = (dx * wy - dy * wx) + pvz[j];
        } else {
            lvx[j] = pvx[j];
            lvy[j] = pvy[j];
            lvz[j] = pvz[j];
        }
    }
}

// The columns of a link's own joint at the link's frame origin, written into the rows `link` at
// columns (column - shift): what the Jacobian holds there.
void WriteOwnJointColumns(const ArticulatedDofInfo& dofInfo, const NdArray<float, 3>& a,
                          const ArticulatedRestTransform& rest, const TransformRT& base,
                          const TransformRT& jointTransform, float* const link[6], int64_t shift) {
    // The linear columns get their upper three rows only, so the rows passed in must already be
    // zero in the angular part there. Both callers see to it: OwnJointColumns clears its block,
    // and Jacobian clears the rows or derives them from the parent's.
    const JointColumns c = ColumnsOf(dofInfo);
    // The world orientation of the joint's parent-side frame.
    const Mat3 Rw = RotationMatrix(base.rotation * rest.parentBoneFromJoint.rotation);
    // With shift 0 the columns land at their place in the full Jacobian; with shift equal to the
    // dof offset they start at 0 in a block of the joint's own.
    const int64_t linear = c.linearStart - shift;
    const int64_t angular = c.angularStart - shift;
    if (c.linearCount == 3) {
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                // A Free joint's translation is given in the joint's parent-side frame, so a unit
                // step along entry k moves the body along column k of Rw.
                link[r][linear + k] = Rw(r, k);
            }
        }
    } else if (c.linearCount == 1) {
        // The axis is used unscaled, as ComputeJointTransform does for a Prismatic joint, so the
        // column matches the motion for other axis lengths too.
        const Vec3 v = Mul(Rw, a);
        for (int r = 0; r < 3; ++r) {
            link[r][linear] = v[r];
        }
    }
    if (c.angularCount == 0) {
        return;
    }
    // From the body-frame origin to the joint origin, in the parent-side frame, without the
    // joint's own translation: a rotation about the joint origin moves the body by w x (-c).
    const Vec3 fromBone = jointTransform.rotation.Rotate(rest.jointFromBone.translation);
    // The negated lever turns w x r into cv x w, which is linear in w from the left and can be
    // written as Skew(cv). With the body 1 along x from the joint and the axis z, cv is (-1, 0, 0)
    // and cv x z = (0, 1, 0), the expected velocity.
    const Vec3 cv = {-fromBone[0], -fromBone[1], -fromBone[2]};
    if (c.angularCount == 1) {
        // The axis enters as given, whereas ComputeJointTransform normalises it for the angle, so
        // these columns are per radian for a unit axis.
        const Vec3 linearRow = Mul(Rw, Cross(cv, a));
        const Vec3 angularRow = Mul(Rw, a);
        for (int r = 0; r < 3; ++r) {
            link[r][angular] = linearRow[r];
            link[3 + r][angular] = angularRow[r];
        }
    } else {
        // The three columns stand for a rotation increment applied from the left in the
        // parent-side frame, not for a change of the rotation vector. TransportInputOfLieJacobian
        // turns the former into the latter.
        const Mat3 K = Mul(Rw, Skew(cv));
        for (int r = 0; r < 3; ++r) {
            for (int k = 0; k < 3; ++k) {
                link[r][angular + k] = K(r, k);
                link[3 + r][angular + k] = Rw(r, k);
            }
        }
    }
}

} // namespace

void OwnJointColumns(ArticulatedJointType type, const ArticulatedDofInfo& dofInfo, const NdArray<float, 3>& axis,
                     const ArticulatedRestTransform& rest, const TransformRT& base, const TransformRT& jointTransform,
                     float* columns) {
    // The block is 6 rows by k columns, row-major, where k is the joint's dof count; the caller
    // provides 6 * k floats. A negative size counts as no columns.
    const int k = std::max(0, dofInfo.GetSize());
    std::fill(columns, columns + 6 * k, 0.0f);
    if (type == ArticulatedJointType::Hard || k == 0) {
        return;
    }
    float* rows[6];
    for (int r = 0; r < 6; ++r) {
        rows[r] = columns + r * k;
    }
    // Shifting by the joint's offset maps its columns to 0..k-1: for a joint with six dofs at
    // offset 6, the global columns 6..11 become 0..5.
    WriteOwnJointColumns(dofInfo, axis, rest, base, jointTransform, rows, dofInfo.offset);
}

void Jacobian(Span<const ArticulatedJointType> jointTypes, Span<const int> parents,
              Span<const NdArray<float, 3>> jointAxes, Span<const ArticulatedDofInfo> dofInfos,
              Span<const ArticulatedRestTransform> rest, const TransformRT& rootTransform,
              Span<const TransformRT> jointTransforms, Span<const TransformRT> worldFromBone, JacobianView jacobian) {
    const size_t n = parents.size();
    const int64_t cols = jacobian.Cols();
    const int64_t rows = jacobian.Rows();
    float* data = jacobian.Data();
    // Clears whole rows. The guard covers a Jacobian without columns, which may have no buffer,
    // and a call with no rows left.
    const auto zeroRows = [&](int64_t first, int64_t count) {
        if (count > 0 && cols > 0) {
            std::memset(data + first * cols, 0, sizeof(float) * size_t(count * cols));
        }
    };
    // Link i owns the rows 6i to 6i + 5, so three links need at least 18. The column test comes
    // after the span sizes because it reads a dof record per joint. On failure the full matrix is
    // cleared, so the caller does not go on with values from an earlier pose.
    if (!TARVO_IN_BOUNDS(JointSpansFit(n, {jointTypes.size(), jointAxes.size(), dofInfos.size(), rest.size(),
                                           jointTransforms.size(), worldFromBone.size()}) &&
                         rows >= 6 * int64_t(n) && JacobianColumnsFit(dofInfos, n, cols)) ||
        !TARVO_PARENTS_IN_ORDER(parents)) {
        zeroRows(0, rows);
        return;
    }
    // Rows beyond the last link belong to nothing and are set to zero.
    zeroRows(6 * int64_t(n), rows - 6 * int64_t(n));
    // Every column the links so far move lies below `used`: a link's rows are zero from its
    // ancestors' last column on (parents precede their children) but for its own, so a link's rows
    // are derived over the parent's part of the row only.
    int64_t used = 0;
    for (size_t i = 0; i < n; ++i) {
        float* link[6];
        for (int r = 0; r < 6; ++r) {
            link[r] = data + (6 * int64_t(i) + r) * cols;
        }
        const int p = parents[i];
        if (p < 0) {
            // A link on the root inherits no motion. Its rows are cleared because its own joint
            // fills just some of the entries.
            zeroRows(6 * int64_t(i), 6);
        } else {
            // Every dof that moves the parent moves this link: the angular velocity is the same and
            // the linear velocity gains w x (t_i - t_p) = D x w. The whole rows are derived from
            // the parent's in one pass: columns without rotation (translations, and joints not
            // above the parent, which are zero there) are copied as they are. The own columns are
            // written after.
            const Vec3& tp = worldFromBone[p].translation;
            const Vec3& ti = worldFromBone[i].translation;
            // Short rows are derived whole: the calls that zero the rest would cost more.
            constexpr int64_t kShortRow = 64;
            DeriveRowsFromParent(data + 6 * int64_t(p) * cols, data + 6 * int64_t(i) * cols, cols,
                                 cols > kShortRow ? std::min(used, cols) : cols,
                                 {tp[0] - ti[0], tp[1] - ti[1], tp[2] - ti[2]});
        }
        // A rigidly attached link moves exactly as derived from its parent and adds no columns.
        if (jointTypes[i] == ArticulatedJointType::Hard) {
            continue;
        }
        const JointColumns c = ColumnsOf(dofInfos[i]);
        // Raised after this link's rows were derived, since its own columns are still zero in the
        // parent's rows; links that come later must include them. A first joint on the columns
        // 0..5 sets 6, and a Revolute at column 6 then sets 7.
        if (c.linearCount > 0) {
            used = std::max(used, c.linearStart + c.linearCount);
        }
        if (c.angularCount > 0) {
            used = std::max(used, c.angularStart + c.angularCount);
        }
        // Both transforms describe the motion from the parent's side: the parent's world
        // transform, or the root's, gives the orientation, and the joint transform gives the lever
        // to the body. The derived rows must be in place first, because these columns overwrite
        // the zeros found there.
        WriteOwnJointColumns(dofInfos[i], jointAxes[i], rest[i], p >= 0 ? worldFromBone[p] : rootTransform,
                             jointTransforms[i], link, 0);
    }
}

// ---- Rotation-vector and Lie-increment forms ----

void TransportInputOfLieJacobian(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                                 ConstPoseVector dofs, JacobianView jacobian) {
    // Turns derivatives by left rotation increments into derivatives by the rotation vectors in
    // `dofs`. As w = Jl(r) dr, the three columns of a 3D rotation are multiplied by Jl(r) from the
    // right.
    const int64_t rows = jacobian.Rows();
    const int64_t cols = jacobian.Cols();
    // The columns are in the dof layout.
    ForEachJoint(jointTypes, dofInfos, {}, {{dofs.Rows(), Layout::Dof}, {cols, Layout::Dof}},
                 [&](size_t, ArticulatedJointType type, JointSlots, JointSlots d) {
                     // Scalars and translations are the same in both forms, so their columns stay.
                     if (!HasRotation3D(type)) {
                         return;
                     }
                     const Mat3 M = LeftJacobian(LoadVec3(dofs.Data() + d.rotation));
                     // Each row's three entries depend only on themselves: updated in place, row by row.
                     float* entry = jacobian.Data() + d.rotation;
                     for (int64_t r = 0; r < rows; ++r, entry += cols) {
                         // The three old values are kept because each new entry needs them all.
                         const float x0 = entry[0];
                         const float x1 = entry[1];
                         const float x2 = entry[2];
                         entry[0] = x0 * M(0, 0) + x1 * M(1, 0) + x2 * M(2, 0);
                         entry[1] = x0 * M(0, 1) + x1 * M(1, 1) + x2 * M(2, 1);
                         entry[2] = x0 * M(0, 2) + x1 * M(1, 2) + x2 * M(2, 2);
                     }
                 });
}

void TransportOutputOfLieJacobian(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                                  ConstPoseVector dofs, JacobianView jacobian) {
    // The output side of the same change: rows that give a left increment w become rows that give
    // the change of the rotation vector, dr = Jl(r)^-1 w, so the factor stands on the left. `dofs`
    // must hold the output's rotation vectors, and a row is needed for each dof entry.
    const int64_t cols = jacobian.Cols();
    // The rows are in the dof layout.
    ForEachJoint(jointTypes, dofInfos, {}, {{dofs.Rows(), Layout::Dof}, {jacobian.Rows(), Layout::Dof}},
                 [&](size_t, ArticulatedJointType type, JointSlots, JointSlots d) {
                     if (!HasRotation3D(type)) {
                         return;
                     }
                     const Mat3 N = InverseLeftJacobian(LoadVec3(dofs.Data() + d.rotation));
                     // Each column's three entries depend only on themselves: the three rows are
                     // updated in place in one pass.
                     float* r0 = jacobian.Data() + d.rotation * cols;
                     // The rotation's three rows lie `cols` floats apart; walking them side by
                     // side reads a column's three entries together.
                     float* r1 = r0 + cols;
                     float* r2 = r1 + cols;
                     for (int64_t j = 0; j < cols; ++j) {
                         const float x0 = r0[j];
                         const float x1 = r1[j];
                         const float x2 = r2[j];
                         r0[j] = N(0, 0) * x0 + N(0, 1) * x1 + N(0, 2) * x2;
                         r1[j] = N(1, 0) * x0 + N(1, 1) * x1 + N(1, 2) * x2;
                         r2[j] = N(2, 0) * x0 + N(2, 1) * x1 + N(2, 2) * x2;
                     }
                 });
}

namespace {

// g <- R^T g on the rotation block of every 3D joint, R the rotation new (x) conj(old).
void TurnRotationGradients(Span<const ArticulatedJointType> jointTypes, Span<const ArticulatedDofInfo> dofInfos,
                           Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector newPose,
                           ConstPoseVector oldPose, PoseVector gradient) {
    ForEachJoint(jointTypes, dofInfos, poseInfos,
                 {{newPose.Rows(), Layout::Pose}, {oldPose.Rows(), Layout::Pose}, {gradient.Rows(), Layout::Dof}},
                 [&](size_t, ArticulatedJointType type, JointSlots p, JointSlots d) {
                     if (!HasRotation3D(type)) {
                         return;
                     }
                     // R is the rotation that leads from the old to the new pose. Both quaternions
                     // are expected to be unit length, as RotationMatrix does not normalise.
                     const Mat3 R = RotationMatrix(LoadQuaternion(newPose.Data() + p.rotation) *
                                                   LoadQuaternion(oldPose.Data() + p.rotation).Conjugate());
                     const Vec3 g = LoadVec3(gradient.Data() + d.rotation);
                     // The indices run as R(row, i) over the rows, which is the transpose. For a
                     // quarter turn about z, g = (1, 0, 0) becomes (0, -1, 0). The result is
                     // collected before storing, as each entry needs the whole of g.
                     const Vec3 turned = {R(0, 0) * g[0] + R(1, 0) * g[1] + R(2, 0) * g[2],
                                          R(0, 1) * g[0] + R(1, 1) * g[1] + R(2, 1) * g[2],
                                          R(0, 2) * g[0] + R(1, 2) * g[1] + R(2, 2) * g[2]};
                     StoreVec3(turned, gradient.Data() + d.rotation);
                 });
}

} // namespace

void ChainArticulatedGradientDDeltaDOld(Span<const ArticulatedJointType> jointTypes,
                                        Span<const ArticulatedDofInfo> dofInfos,
                                        Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector newPose,
                                        ConstPoseVector oldPose, PoseVector gradient) {
    // The delta moves by -e for translations and scalars and by -R e for rotations when the old
    // pose moves by e: every entry is negated, then the rotation blocks turned (R^T (-g) = -R^T g).
    for (int64_t k = 0; k < gradient.Rows(); ++k) {
        // Applies to the full vector, rotation blocks included, so the turning step needs no sign
        // of its own. With the quarter turn about z, g = (1, 0, 0) ends as (0, 1, 0).
        gradient[k] = -gradient[k];
    }
    TurnRotationGradients(jointTypes, dofInfos, poseInfos, newPose, oldPose, gradient);
}

void ChainArticulatedGradientDNewDOld(Span<const ArticulatedJointType> jointTypes,
                                      Span<const ArticulatedDofInfo> dofInfos,
                                      Span<const ArticulatedPoseInfo> poseInfos, ConstPoseVector newPose,
                                      ConstPoseVector oldPose, PoseVector gradient) {
    // With the delta held fixed, a shift of the old pose moves the new one by the same amount, so
    // scalars and translations keep their gradient. A left increment e of the old rotation appears
    // as R e on the new one, hence R^T on the rotation blocks and no change of sign.
    TurnRotationGradients(jointTypes, dofInfos, poseInfos, newPose, oldPose, gradient);
}

} // namespace tarvo::articulated
