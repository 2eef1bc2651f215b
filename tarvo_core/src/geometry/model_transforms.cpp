/*
 * Bakes scale, rotation and translation into a model's geometry in place, and builds on that to
 * convert models between coordinate spaces; it also flips element winding and computes an SDF grid
 * from a mesh. Whole-model transforms all end in ApplyBakeTransform, which takes a spec holding
 * the parameters along with matrices derived from them. It checks the parameters, then every
 * member that could refuse, and only then starts to modify, so an error leaves the model as it
 * was. An SDF grid that cannot take the transform is no error: it is dropped with a warning. A
 * mirroring transform also reorders the nodes of each triangle and tetrahedron, since it would
 * otherwise turn them inside out.
 */
#include "tarvo_core/geometry/model_transforms.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>
#include <memory>

#include "model_math.h"
#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_core/utils/rotation_utils.h"

namespace tarvo::model {
namespace {

using model_detail::IsUniformByAbsoluteValue;
using model_detail::kSmallestNormal;
using vec3::Dot;
using vec3::Length;
using vec3::Mat3;
using vec3::Mul;
using vec3::Vec3;
using Mat4 = NdArray<float, 4, 4>;

constexpr float kAxisAngleTolerance = 0.001f;
constexpr int kMinPointsPerChunk = 8192;

Vec3 Abs(const Vec3& v) {
    return {std::fabs(v[0]), std::fabs(v[1]), std::fabs(v[2])};
}

// The product applies b first and a second, so a transform added on top of an existing placement
// goes on the left.
Mat4 Mul(const Mat4& a, const Mat4& b) {
    Mat4 c;
    for (int r = 0; r < 4; ++r) {
        for (int k = 0; k < 4; ++k) {
            c(r, k) = a(r, 0) * b(0, k) + a(r, 1) * b(1, k) + a(r, 2) * b(2, k) + a(r, 3) * b(3, k);
        }
    }
    return c;
}

// Assumes an affine matrix: the last row is not read and there is no division by a fourth
// coordinate.
Vec3 TransformPoint(const Mat4& m, const Vec3& p) {
    return {m(0, 0) * p[0] + m(0, 1) * p[1] + m(0, 2) * p[2] + m(0, 3),
            m(1, 0) * p[0] + m(1, 1) * p[1] + m(1, 2) * p[2] + m(1, 3),
            m(2, 0) * p[0] + m(2, 1) * p[1] + m(2, 2) * p[2] + m(2, 3)};
}

// The upper-left 3 x 3 block: the linear part of an affine transform.
Mat3 LinearPart(const Mat4& m) {
    Mat3 linear;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            linear(r, c) = m(r, c);
        }
    }
    return linear;
}

// Both callers use just the sign, which is negative when the matrix contains a mirror.
float Determinant(const Mat3& m) {
    return m(0, 0) * (m(1, 1) * m(2, 2) - m(1, 2) * m(2, 1)) - m(0, 1) * (m(1, 0) * m(2, 2) - m(1, 2) * m(2, 0)) +
           m(0, 2) * (m(1, 0) * m(2, 1) - m(1, 1) * m(2, 0));
}

// R diag(scale) with the translation column.
Mat4 MakeAffine(const Mat3& rotation, const Vec3& scale, const Vec3& translation) {
    Mat4 m;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // The scale multiplies columns, so it acts along the model's axes before the rotation.
            // With scale (2, 1, 1) and a quarter turn about z, the point (1, 0, 0) first becomes
            // (2, 0, 0) and then (0, 2, 0).
            m(r, c) = rotation(r, c) * scale[c];
        }
        m(r, 3) = translation[r];
    }
    m(3, 3) = 1.0f;
    return m;
}

// The added constant keeps the inverse finite for a zero quaternion, which comes out as zero again
// and not as NaN.
Quaternion DividedByLength(const Quaternion& q) {
    const float inverse = 1.0f / (q.Norm() + kSmallestNormal);
    return {q.x * inverse, q.y * inverse, q.z * inverse, q.w * inverse};
}

bool IsExactly(const Quaternion& q, float w) {
    return q.x == 0.0f && q.y == 0.0f && q.z == 0.0f && q.w == w;
}

// Normalised when its length is more than 1e-6 away from 1; the identity's negative becomes the identity.
Quaternion CanonicalRotation(const Quaternion& q) {
    // A length already within the tolerance is left alone, so baking repeatedly does not nudge a
    // good quaternion each time: 1.0000005 stays, 1.00001 is divided out. A zero quaternion comes
    // out as zero, which lets ApplyBakeTransform still detect and refuse it.
    Quaternion result = std::fabs(q.Norm() - 1.0f) > 1e-6f ? DividedByLength(q) : q;
    if (IsExactly(result, -1.0f)) {
        result = Quaternion::Identity();
    }
    return result;
}

// Expects a proper rotation with determinant +1, since a quaternion cannot express a mirror. The
// callers move any mirror out of the matrix first.
Quaternion MatrixToQuaternion(const Mat3& rotation) {
    const AxisAngle axisAngle = RotationMatrixToAxisAngle(rotation, kAxisAngleTolerance);
    return AxisAngleToQuaternion(axisAngle.axis, axisAngle.angle);
}

// Compares signed values, unlike IsUniformByAbsoluteValue: (2, -2, 2) passes that test but fails
// this one.
bool IsUniformPositive(const Vec3& s) {
    const auto close = [](float a, float b) {
        return std::fabs(a - b) <= std::max(1e-6f, 1e-6f * std::max(std::fabs(a), std::fabs(b)));
    };
    return s[0] > 0.0f && close(s[0], s[1]) && close(s[0], s[2]);
}

// Deliberately free of tolerance, because it selects the shortcuts for planes and axes that are
// exact only for equal magnitudes. A nearly uniform scale takes the general path instead.
bool MagnitudesExactlyEqual(const Vec3& s) {
    return std::fabs(s[0]) == std::fabs(s[1]) && std::fabs(s[0]) == std::fabs(s[2]);
}

// Each component replaced by the mean magnitude with its own sign, unless all three are equal.
Vec3 EqualizedMagnitudes(const Vec3& s) {
    // Returned untouched so that summing and dividing by three cannot round a scale that is
    // already uniform. Otherwise (2, -2, 2) has the mean magnitude 2 and gets its signs back.
    if (s[0] == s[1] && s[0] == s[2]) {
        return s;
    }
    const float mean = (std::fabs(s[0]) + std::fabs(s[1]) + std::fabs(s[2])) / 3.0f;
    return {std::copysign(mean, s[0]), std::copysign(mean, s[1]), std::copysign(mean, s[2])};
}

// Needs spec.scale and spec.translation to be set already. The signed rotation carries the signs
// of the scale but not its size, so multiplying its columns by |scale| gives the linear part of
// the affine matrix. The rotation is a separate argument so that a caller can supply a matrix more
// exact than the one its quaternion would give.
void FillTransformMatrices(BakeTransformSpec& spec, const Mat3& rotation) {
    spec.rotationMatrix = rotation;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            spec.signedRotation(r, c) = spec.scale[c] < 0.0f ? -rotation(r, c) : rotation(r, c);
        }
    }
    spec.affine = MakeAffine(rotation, spec.scale, spec.translation);
}

// Views the flat array as packed triples without copying, so writes go to the original values. The
// division would silently leave out one or two trailing floats, which is why the array sizes are
// checked before this is used.
Span<NdArray<float, 3>> AsMutablePoints(DynamicArray<float>& values) {
    return Span<NdArray<float, 3>>(reinterpret_cast<NdArray<float, 3>*>(values.data()), values.size() / 3);
}

void TransformPoints(DynamicArray<float>& coordinates, const Mat4& affine) {
    const Span<NdArray<float, 3>> points = AsMutablePoints(coordinates);
    // Each pass reads and writes only its own point, so the chunks can run in any order.
    ParallelForRange("TransformPoints", 0, static_cast<int>(points.size()), kMinPointsPerChunk, INT_MAX,
                     [&](int begin, int end) {
                         for (int i = begin; i < end; ++i) {
                             points[i] = TransformPoint(affine, points[i]);
                         }
                     });
}

// Whether FlipWindingOrder would accept the mesh; sets its message when not.
bool CheckFlippable(const MeshData& mesh, Error& error) {
    const int32_t nodesPerElement = mesh.nodesPerElement;
    if (nodesPerElement < 2 || nodesPerElement > 4) {
        TARVO_SET_ERROR(error, "Mesh element size must be 2 for a polyline mesh, 3 for triangle mesh, or 4 for "
                               "tetrahedral mesh.");
        return false;
    }
    // The range check above also rules out a division by zero here.
    if (mesh.connectivity.size() % static_cast<size_t>(nodesPerElement) != 0) {
        TARVO_SET_ERROR(error, "Invalid mesh connectivity. Must be a multiple of the element size.");
        return false;
    }
    return true;
}

// Exchanging two nodes reverses the orientation: triangle (4, 7, 9) becomes (7, 4, 9), and a
// tetrahedron's signed volume changes sign. Element order and node numbering stay the same, so
// per-element and per-node data remain valid. The mesh must have passed CheckFlippable; segments
// have no winding and are left alone.
void FlipCheckedMesh(MeshData& mesh) {
    const size_t nodesPerElement = static_cast<size_t>(mesh.nodesPerElement);
    if (nodesPerElement == 2) {
        return;
    }
    for (size_t i = 0; i + nodesPerElement <= mesh.connectivity.size(); i += nodesPerElement) {
        std::swap(mesh.connectivity[i], mesh.connectivity[i + 1]);
    }
}

// The checks of ApplyBakeTransform after the parameter checks, in the order their members are
// transformed; true when the whole model can take the transform.
bool CheckModelTakesTransform(const ModelData& model, const BakeTransformSpec& spec, Error& error) {
    const Vec3& s = spec.scale;
    // Only the scale matters for this test. Material data without these two angle arrays passes
    // under any scale.
    if (model.material && !IsUniformPositive(s) &&
        !(model.material->anisoTheta.empty() && model.material->anisoPhi.empty())) {
        TARVO_SET_ERROR(error, "Transformation of per-element ActiveNeoHookean material data (anisoTheta and anisoPhi) "
                               "is not currently supported.");
        return false;
    }
    if (model.box) {
        const Quaternion& qb = model.box->rotation;
        // Both signs are tried because q and -q describe the same rotation. An unrotated box stays
        // a box under any scale, but a box turned by 45 degrees about z does not: scale (2, 1, 1)
        // takes its edge directions (1, 1, 0) and (-1, 1, 0) to (2, 1, 0) and (-2, 1, 0), which
        // are no longer perpendicular.
        const auto near = [&qb](float w) {
            return std::fabs(qb.x) <= 1e-6f && std::fabs(qb.y) <= 1e-6f && std::fabs(qb.z) <= 1e-6f &&
                   std::fabs(qb.w - w) <= 1e-6f;
        };
        if (!near(1.0f) && !near(-1.0f) && !IsUniformByAbsoluteValue(s)) {
            TARVO_SET_ERROR(error, "Cannot apply non-uniform scale to a rotated implicit box.");
            return false;
        }
    }
    if (model.sphere && !IsUniformByAbsoluteValue(s)) {
        TARVO_SET_ERROR(error, "Cannot apply non-uniform scale to an implicit sphere.");
        return false;
    }
    if (model.mesh && model.mesh->coordinates.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "Coordinates array size must be a multiple of three.");
        return false;
    }
    if (model.elementFrameAxes) {
        if (!model.mesh) {
            TARVO_SET_ERROR(error, "Model has element frame axes but no simulation mesh.");
            return false;
        }
        // This check and the two after it do not return on their own; the test that follows them
        // ends the function if one of them failed.
        if (model.mesh->nodesPerElement != 2) {
            TARVO_SET_ERROR(error, "Element frame axes can only be transformed for polyline meshes.");
        }
        const size_t numNodes = model.mesh->coordinates.size() / 3;
        const size_t numElements =
            NumPolylineElements(numNodes, IsClosedPolyline(model.mesh->connectivity.size(), numNodes));
        if (model.elementFrameAxes->size() != 3 * numElements) {
            TARVO_SET_ERROR(error, "Element frame axes array size is incorrect. Expected 3 values per element.");
        }
        if (!AllFinite(*model.elementFrameAxes)) {
            TARVO_SET_ERROR(error, "Element frame axes must be finite.");
        }
        if (!error.IsOK()) {
            return false;
        }
    }
    if (model.visualMesh && model.visualMesh->coordinates.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "Coordinates array size must be a multiple of three.");
        return false;
    }
    // An odd number of negative components is a mirror. Two of them, as in (-1, -1, 1), make a
    // half turn and need no flip. Both meshes are checked here because the swaps happen last, when
    // it would be too late to refuse.
    if (s[0] * s[1] * s[2] < 0.0f) {
        if ((model.mesh && !CheckFlippable(*model.mesh, error)) ||
            (model.visualMesh && !CheckFlippable(*model.visualMesh, error))) {
            return false;
        }
    }
    return true;
}

void TransformBox(Box& box, const BakeTransformSpec& spec) {
    const Vec3& s = spec.scale;
    const Quaternion& qb = box.rotation;
    Quaternion rotation;
    // For an unrotated box the scale acts along the box's own axes, and an exactly uniform
    // positive scale commutes with any rotation. In both cases composing the quaternions is
    // enough, and signs can be ignored because a box is symmetric about its center.
    if (IsExactly(qb, 1.0f) || IsExactly(qb, -1.0f) || (s[0] > 0.0f && s[0] == s[1] && s[0] == s[2])) {
        rotation = spec.rotation * qb;
    } else {
        // A mirror or an almost uniform scale: the nearest rotation to the transformed box frame.
        const Mat3 frame = Mul(LinearPart(spec.affine), QuaternionToRotationMatrix(qb));
        Vec3 columns[3];
        for (int c = 0; c < 3; ++c) {
            columns[c] = Vec3{frame(0, c), frame(1, c), frame(2, c)};
        }
        // Gram-Schmidt: each column loses its share along the earlier ones and is then brought to
        // unit length. The earlier columns must be normalized already for the plain dot product to
        // be the right share. Column 0 keeps its direction, so any small skew is absorbed by the
        // other two.
        for (int c = 0; c < 3; ++c) {
            for (int p = 0; p < c; ++p) {
                const float along = Dot(columns[c], columns[p]);
                for (int k = 0; k < 3; ++k) {
                    columns[c][k] -= along * columns[p][k];
                }
            }
            columns[c] = vec3::Scale(columns[c], 1.0f / (Length(columns[c]) + kSmallestNormal));
        }
        Mat3 orthonormal;
        for (int c = 0; c < 3; ++c) {
            for (int r = 0; r < 3; ++r) {
                orthonormal(r, c) = columns[c][r];
            }
        }
        // A mirrored frame has determinant -1 and has no quaternion. Reversing one axis makes it a
        // proper rotation, and the box occupies the same space because it extends equally both
        // ways.
        if (Determinant(orthonormal) < 0.0f) {
            for (int r = 0; r < 3; ++r) {
                orthonormal(r, 0) = -orthonormal(r, 0);
            }
        }
        rotation = MatrixToQuaternion(orthonormal);
    }
    box.rotation = DividedByLength(rotation);
    const Vec3 absScale = Abs(s);
    // Scaling per axis is valid because a rotated box only gets here with equal magnitudes, at
    // least within tolerance, while an unrotated one has its axes along the scale axes.
    box.halfExtents = {box.halfExtents[0] * absScale[0], box.halfExtents[1] * absScale[1],
                       box.halfExtents[2] * absScale[2]};
    box.center = TransformPoint(spec.affine, box.center);
}

void TransformPlane(Plane& plane, const BakeTransformSpec& spec) {
    const Vec3 absScale = Abs(spec.scale);
    if (MagnitudesExactlyEqual(spec.scale)) {
        plane.normal = Mul(spec.signedRotation, plane.normal);
        // Points on the plane satisfy dot(normal, x) = distance. With normal (0, 0, 1), distance
        // 3, scale 2 and translation (0, 0, 1), the result is 2 * 3 + 1 = 7. The normal must be
        // updated first, since the translation is measured along the new one.
        plane.distance = absScale[0] * plane.distance + Dot(plane.normal, spec.translation);
        return;
    }
    // The normal follows the inverse transpose of the linear part.
    const Vec3 w = Mul(spec.signedRotation, Vec3{plane.normal[0] / absScale[0], plane.normal[1] / absScale[1],
                                                 plane.normal[2] / absScale[2]});
    // The factor that normalizes the normal also has to scale the distance. For normal (1, 0, 0),
    // distance 3 and scale (2, 1, 1), w is (0.5, 0, 0), k is 2 and the distance becomes 6. The
    // second normalization below only removes rounding from the normal.
    const float k = 1.0f / (Length(w) + kSmallestNormal);
    Vec3 normal = vec3::Scale(w, k);
    normal = vec3::Scale(normal, 1.0f / (Length(normal) + kSmallestNormal));
    plane.normal = normal;
    plane.distance = k * plane.distance + Dot(normal, spec.translation);
}

void TransformAxes(DynamicArray<float>& values, const BakeTransformSpec& spec) {
    const Span<NdArray<float, 3>> axes = AsMutablePoints(values);
    const Vec3 absScale = Abs(spec.scale);
    const bool uniform = MagnitudesExactlyEqual(spec.scale);
    const Mat3& m = spec.signedRotation;
    // Axes stay orthogonal to their elements: under a non-uniform scale they follow the inverse transpose.
    ParallelForRange(
        "RotateVectors", 0, static_cast<int>(axes.size()), kMinPointsPerChunk, INT_MAX, [&](int begin, int end) {
            for (int i = begin; i < end; ++i) {
                // The two branches treat length differently: a uniform scale keeps the length of
                // each axis, since the signed rotation is orthogonal, while the other branch
                // returns unit vectors. A zero axis stays zero in both.
                if (uniform) {
                    axes[i] = Mul(m, axes[i]);
                } else {
                    const Vec3 a =
                        Mul(m, Vec3{axes[i][0] / absScale[0], axes[i][1] / absScale[1], axes[i][2] / absScale[2]});
                    axes[i] = vec3::Scale(a, 1.0f / (Length(a) + kSmallestNormal));
                }
            }
        });
}

// Why the grid cannot take the transform into its own placement, or null.
const char* GridRejection(const GridSdfData& grid, const Vec3& scale) {
    if (!IsUniformByAbsoluteValue(scale)) {
        return "Cannot bake scale into an SDF grid unless it is uniform (by absolute value) on all axes.";
    }
    // The general path in TransformGridPlacement divides by the combined scale magnitudes, so a
    // scale close to zero must not get that far.
    if (grid.scale &&
        std::min({std::fabs((*grid.scale)[0]), std::fabs((*grid.scale)[1]), std::fabs((*grid.scale)[2])}) <= 1e-6f) {
        return "Cannot bake scale into an SDF grid because it already has zero scale (or nearly zero).";
    }
    if (grid.rotation) {
        const Quaternion& q = *grid.rotation;
        if (std::fabs(q.x) <= 1e-6f && std::fabs(q.y) <= 1e-6f && std::fabs(q.z) <= 1e-6f && std::fabs(q.w) <= 1e-6f) {
            return "Cannot bake scale into an SDF grid because it already has a rotation quaternion of zero magnitude "
                   "(or nearly zero).";
        }
    }
    return nullptr;
}

// Only the placement changes; the sampled values and their bounds stay as they are. GridRejection
// must have returned null for the same scale beforehand.
void TransformGridPlacement(GridSdfData& grid, const BakeTransformSpec& spec) {
    const Vec3 scale = EqualizedMagnitudes(spec.scale);
    if (!grid.scale && !grid.rotation && !grid.translation) {
        grid.scale = scale;
        grid.rotation = spec.rotation;
        grid.translation = spec.translation;
    } else {
        // Missing parts of the placement stand for the identity.
        const Vec3 oldScale = grid.scale ? *grid.scale : Vec3{1.0f, 1.0f, 1.0f};
        const Quaternion oldRotation = grid.rotation ? CanonicalRotation(*grid.rotation) : Quaternion::Identity();
        const Vec3 oldTranslation = grid.translation ? *grid.translation : Vec3{};
        if (IsUniformPositive(oldScale) && IsUniformPositive(scale)) {
            // Uniform positive scales commute with rotations, so they simply multiply, and only
            // the old translation has to be carried through the new transform. Scale 2 and
            // translation (0, 0, 1) on a grid with scale 3 and translation (1, 0, 0), without
            // rotation, give scale 6 and translation (2, 0, 1).
            const float combined = scale[0] * oldScale[0];
            grid.scale = Vec3{combined, combined, combined};
            grid.rotation = spec.rotation * oldRotation;
            const Vec3 moved = Mul(spec.rotationMatrix, vec3::Scale(oldTranslation, scale[0]));
            grid.translation = vec3::Add(moved, spec.translation);
        } else {
            const Mat4 product = Mul(MakeAffine(spec.rotationMatrix, scale, spec.translation),
                                     MakeAffine(QuaternionToRotationMatrix(oldRotation), oldScale, oldTranslation));
            const Mat3 linear = LinearPart(product);
            Vec3 magnitudes;
            // The column lengths recover the scale, because the rotation part leaves lengths
            // alone. A mirror is put into the sign of the first component, and dividing column 0
            // by that negative value below leaves a proper rotation for MatrixToQuaternion.
            for (int c = 0; c < 3; ++c) {
                magnitudes[c] = Length(Vec3{linear(0, c), linear(1, c), linear(2, c)});
            }
            if (Determinant(linear) < 0.0f) {
                magnitudes[0] = -magnitudes[0];
            }
            Mat3 rotation;
            for (int r = 0; r < 3; ++r) {
                for (int c = 0; c < 3; ++c) {
                    rotation(r, c) = linear(r, c) / magnitudes[c];
                }
            }
            grid.scale = EqualizedMagnitudes(magnitudes);
            grid.rotation = MatrixToQuaternion(rotation);
            grid.translation = Vec3{product(0, 3), product(1, 3), product(2, 3)};
        }
    }
    // Identity parts are removed so that a transform followed by its inverse can lead back to a
    // grid without a placement. The dereferences are valid because both branches above fill in all
    // three parts.
    if (*grid.scale == Vec3{1.0f, 1.0f, 1.0f}) {
        grid.scale.reset();
    }
    if (IsExactly(*grid.rotation, 1.0f) || IsExactly(*grid.rotation, -1.0f)) {
        grid.rotation.reset();
    } else {
        grid.rotation = CanonicalRotation(*grid.rotation);
    }
    if (*grid.translation == Vec3{0.0f, 0.0f, 0.0f}) {
        grid.translation.reset();
    }
}

} // namespace

BakeTransformSpec MakeBakeTransformSpec(const NdArray<float, 3>& scale, const Quaternion& rotation,
                                        const NdArray<float, 3>& translation) {
    BakeTransformSpec spec;
    spec.scale = scale;
    // The rotation is made canonical before the matrix is derived from it, so both describe the
    // same rotation. Nothing is refused here; bad parameters are reported by ApplyBakeTransform.
    spec.rotation = CanonicalRotation(rotation);
    spec.translation = translation;
    FillTransformMatrices(spec, QuaternionToRotationMatrix(spec.rotation));
    return spec;
}

void ApplyBakeTransform(ModelData& model, const BakeTransformSpec& spec, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const Vec3& s = spec.scale;
    const Quaternion& q = spec.rotation;
    const Vec3& t = spec.translation;
    const float parameters[10] = {s[0], s[1], s[2], q.x, q.y, q.z, q.w, t[0], t[1], t[2]};
    if (!AllFinite(parameters)) {
        TARVO_SET_ERROR(error, "Parameters must be finite.");
    }
    if (q.Norm() <= 1e-6f) {
        TARVO_SET_ERROR(error, "Rotation quaternion cannot have zero magnitude.");
    }
    // Planes and axes are later divided by these magnitudes, so none of them may vanish.
    if (std::min({std::fabs(s[0]), std::fabs(s[1]), std::fabs(s[2])}) < 1.1920929e-7f) {
        TARVO_SET_ERROR(error, "Scale of zero is not allowed since it would result in zero volume.");
    }
    if (!error.IsOK()) {
        return;
    }
    // An identity transform returns before anything is touched. The values stay bit for bit the
    // same, and an SDF grid cannot be dropped for nothing.
    if (IsExactly(q, 1.0f) && t == Vec3{0.0f, 0.0f, 0.0f} && s == Vec3{1.0f, 1.0f, 1.0f}) {
        return;
    }
    if (!CheckModelTakesTransform(model, spec, error)) {
        return;
    }

    // No step from here on reports an error, so the model cannot end up half transformed.
    if (model.box) {
        TransformBox(*model.box, spec);
    }
    if (model.sphere) {
        model.sphere->center = TransformPoint(spec.affine, model.sphere->center);
        // One component is enough, because the check above refused a sphere whose scale magnitudes
        // differ.
        model.sphere->radius *= std::fabs(s[0]);
    }
    if (model.plane) {
        TransformPlane(*model.plane, spec);
    }
    if (model.mesh) {
        TransformPoints(model.mesh->coordinates, spec.affine);
    }
    if (model.elementFrameAxes) {
        TransformAxes(*model.elementFrameAxes, spec);
    }
    if (model.visualMesh) {
        TransformPoints(model.visualMesh->coordinates, spec.affine);
    }
    if (model.sdf) {
        if (const char* reason = GridRejection(*model.sdf, s)) {
            // Not an error: the grid can be baked again from the transformed mesh. The caller
            // still hears about the loss, which would otherwise go unnoticed until a later save.
            TARVO_LOG_WARNING("The model's SDF grid was dropped while baking a transform: %s", reason);
            model.sdf.reset();
        } else {
            TransformGridPlacement(*model.sdf, spec);
        }
    }
    // Repeats the mirror test of CheckModelTakesTransform, which has already made sure that both
    // meshes can be flipped. The two conditions have to stay the same.
    if (s[0] * s[1] * s[2] < 0.0f) {
        if (model.mesh) {
            FlipCheckedMesh(*model.mesh);
        }
        if (model.visualMesh) {
            FlipCheckedMesh(*model.visualMesh);
        }
    }
}

void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const Quaternion& rotation,
                   const NdArray<float, 3>& translation, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    ApplyBakeTransform(model, MakeBakeTransformSpec(scale, rotation, translation), error);
}

void BakeTransform(ModelData& model, const NdArray<float, 3>& scale, const TransformRT& transform, Error& error) {
    BakeTransform(model, scale, transform.rotation, transform.translation, error);
}

void FlipWindingOrder(MeshData& mesh, Error& error) {
    if (error.IsOK() && CheckFlippable(mesh, error)) {
        FlipCheckedMesh(mesh);
    }
}

void FlipWindingOrder(ModelData& model, Error& error) {
    // Both meshes are checked before either is changed, so a visual mesh that is refused does not
    // leave the simulation mesh flipped on its own.
    if (!error.IsOK() || (model.mesh && !CheckFlippable(*model.mesh, error)) ||
        (model.visualMesh && !CheckFlippable(*model.visualMesh, error))) {
        return;
    }
    if (model.mesh) {
        FlipCheckedMesh(*model.mesh);
    }
    if (model.visualMesh) {
        FlipCheckedMesh(*model.visualMesh);
    }
}

namespace {

// Validates both spaces; false when they fail or when there is nothing to convert.
bool NeedsConversion(const CoordinateSpace& from, const CoordinateSpace& to, Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    from.Validate(error);
    to.Validate(error);
    // Equal spaces also return false, without an error, so callers stop before touching any
    // coordinates.
    return error.IsOK() && !(from.axes == to.axes && from.unitsPerMeter == to.unitsPerMeter);
}

} // namespace

void BakeCoordinateSpaceTransform(MeshData& mesh, const CoordinateSpace& from, const CoordinateSpace& to,
                                  Error& error) {
    if (!NeedsConversion(from, to, error)) {
        return;
    }
    const CoordinateSpaceConverter converter(from, to);
    if (mesh.coordinates.size() % 3 != 0) {
        TARVO_SET_ERROR(error, "Coordinates array size must be a multiple of three.");
        return;
    }
    // Must come before the points move; a refusal afterwards would leave mirrored coordinates with
    // the old winding.
    if (converter.FlipsHandedness() && !CheckFlippable(mesh, error)) {
        return;
    }
    TransformPoints(mesh.coordinates, converter.GetToTarget());
    if (converter.FlipsHandedness()) {
        FlipCheckedMesh(mesh);
    }
}

void BakeCoordinateSpaceTransform(ModelData& model, const CoordinateSpace& from, const CoordinateSpace& to,
                                  Error& error) {
    if (!NeedsConversion(from, to, error)) {
        return;
    }
    const CoordinateSpaceConverter converter(from, to);
    const float k = converter.GetScale();
    const bool mirrors = converter.FlipsHandedness();
    // A mirror becomes a proper rotation times a negative first scale component.
    Mat3 rotation = converter.GetRotation();
    // Negating column 0 here and the first scale component below cancels out in the affine matrix,
    // so points still go where the converter sends them. What changes is that the rotation is now
    // a proper one, which the quaternion for boxes and grids requires.
    if (mirrors) {
        for (int r = 0; r < 3; ++r) {
            rotation(r, 0) = -rotation(r, 0);
        }
    }
    BakeTransformSpec spec;
    spec.scale = {mirrors ? -k : k, k, k};
    spec.rotation = DividedByLength(MatrixToQuaternion(rotation));
    spec.translation = {0.0f, 0.0f, 0.0f};
    // The matrices come from the signed permutation itself, so that points land exactly where the
    // converter puts them.
    FillTransformMatrices(spec, rotation);
    ApplyBakeTransform(model, spec, error);
}

void BakeSdf(ModelData& model, const GridSdfParams& params, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!model.mesh) {
        TARVO_SET_ERROR(error, "Baking an SDF requires a mesh");
        return;
    }
    ValidateMeshData(MakeMeshDataView(*model.mesh), std::numeric_limits<int32_t>::max(), error);
    if (!error.IsOK()) {
        return;
    }
    const MeshData& mesh = *model.mesh;
    const Span<const NdArray<float, 3>> points = AsPoints(mesh.coordinates);
    std::shared_ptr<const TriangularMesh> surface;
    if (mesh.nodesPerElement == 3) {
        surface = std::make_shared<const TriangularMesh>(points, AsElements<3>(mesh.connectivity), error);
    } else if (mesh.nodesPerElement == 4) {
        const TetrahedralMesh volume(points, AsElements<4>(mesh.connectivity), nullptr, nullptr, error);
        // The boundary can only be extracted from a volume that was built successfully, so this
        // case cannot wait for the shared check further down.
        if (!error.IsOK()) {
            return;
        }
        surface = std::make_shared<const TriangularMesh>(CreateBoundaryMesh(volume));
    } else {
        TARVO_SET_ERROR(error, "Unsupported mesh type");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    const GridSdf grid(surface, params, error);
    if (!error.IsOK()) {
        return;
    }
    // The result is collected in a local and moved in at the very end, so a failed bake keeps the
    // grid the model had before.
    GridSdfData data;
    grid.GetGridSdfData(data);
    // The grid was sampled from the mesh coordinates as they are, so it already lies in the
    // model's frame and needs no placement of its own.
    data.scale.reset();
    data.rotation.reset();
    data.translation.reset();
    model.sdf = std::move(data);
}

} // namespace tarvo::model
