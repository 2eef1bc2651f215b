/*
 * Turns a quaternion into rotation rows and fills contact Jacobian blocks by multiplying
 * three-vectors with such rows. DMapInverse builds its blocks from a detection record, reading the
 * dof derivatives and collider rotations stored there, while DMapRTConst rotates blocks that an
 * inner map has already filled. Both check their input lists before they size the output, so lists
 * that do not fit together leave it untouched. The record and the quaternion are held by pointer
 * and read at call time, so they have to outlive the maps.
 */
#include "deformable/tarvo_deformable_contact_jacobians.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "tarvo_core/geometry/vec3_ops.h"

namespace tarvo::dmap {

RotationRows RotationRowsFromQuaternion(const Quaternion& quaternion) {
    // The smallest normal float keeps the zero quaternion's division finite.
    const float norm = std::sqrt(quaternion.x * quaternion.x + quaternion.y * quaternion.y +
                                 quaternion.z * quaternion.z + quaternion.w * quaternion.w) +
                       std::numeric_limits<float>::min();
    float x = quaternion.x / norm;
    float y = quaternion.y / norm;
    float z = quaternion.z / norm;
    float w = quaternion.w / norm;
    // q and -q are the same rotation. Taking the one with w >= 0 keeps the half angle between 0
    // and pi/2: w = -0.5, a half angle of 120 degrees, becomes 0.5, or 60 degrees the other way
    // round.
    if (w < 0.0f) {
        x = -x;
        y = -y;
        z = -z;
        w = -w;
    }
    const float l = std::sqrt(x * x + y * y + z * z);
    // asin is the accurate branch for small angles, acos for large ones.
    const float halfAngle = l <= w ? std::asin(std::min(l, 1.0f)) : std::acos(std::min(w, 1.0f));
    // A vector part this short has no usable direction. The x axis stands in for it, which does no
    // harm because the angle is then practically zero.
    float axis[3] = {1.0f, 0.0f, 0.0f};
    if (l > 1e-9f) {
        axis[0] = x / l;
        axis[1] = y / l;
        axis[2] = z / l;
    }
    const float o[3] = {2.0f * halfAngle * axis[0], 2.0f * halfAngle * axis[1], 2.0f * halfAngle * axis[2]};
    const float t = std::sqrt(o[0] * o[0] + o[1] * o[1] + o[2] * o[2]);
    constexpr float kEpsilon = 1.1920929e-7f;
    const float half = 0.5f * t;
    // Near zero the quotients would end in 0/0, so the series 1 - x^2/6 replaces sin(x)/x. Its
    // next term, x^4/120, is below float precision under this bound.
    const float a = half * half * half * half < kEpsilon ? 1.0f - half * half / 6.0f : std::sin(half) / half;
    const float b = t * t * t * t < kEpsilon ? 1.0f - t * t / 6.0f : std::sin(t) / t;
    // Equals (1 - cos t) / t^2 without the cancellation at small t. For o = (0, 0, pi/2), b =
    // 0.6366 and c = 0.4053 give the rows (0, -1, 0), (1, 0, 0), (0, 0, 1).
    const float c = 0.5f * a * a;
    const vec3::Mat3 cross = vec3::Skew({o[0], o[1], o[2]});
    RotationRows r{};
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            float square = 0.0f;
            for (int k = 0; k < 3; ++k) {
                square += cross(i, k) * cross(k, j);
            }
            r[size_t(i)][size_t(j)] = (i == j ? 1.0f : 0.0f) + b * cross(i, j) + c * square;
        }
    }
    return r;
}

DMapInverse::DMapInverse(int32_t dofOffset, const ContactDetectionResult* query, bool sharedIndices, int32_t slice)
    : _slice(size_t(slice)), _dofOffset(dofOffset), _sharedIndices(sharedIndices), _query(query) {}

void DMapInverse::ComputeJacobianBlocks(Span<int const>, Span<ContactJac> outJacsY) {
    TARVO_ASSERT_MSG(_query, "Data is not set");
    TARVO_ASSERT_MSG(outJacsY.size() > _slice, "Insufficient Jacobian slices");
    if (!_query || outJacsY.size() <= _slice) {
        return;
    }
    const ContactDetectionResult& query = *_query;
    const size_t n = query.sampleIndices.size();
    const int32_t c = query.numColliderDofs;
    TARVO_ASSERT_MSG(c >= 0 && c <= ColliderJacDofs::kMaxDofs, "Too many collider derivatives");
    TARVO_ASSERT_MSG(query.colliderJacDofs.size() >= n, "Collider derivatives missing");
    TARVO_ASSERT_MSG(n == 0 || query.colliderRotations.size() == 1 || query.colliderRotations.size() >= n,
                     "Collider rotations missing");
    if (c < 0 || c > ColliderJacDofs::kMaxDofs || query.colliderJacDofs.size() < n ||
        (n != 0 && query.colliderRotations.size() != 1 && query.colliderRotations.size() < n)) {
        return;
    }
    ContactJac& jac = outJacsY[_slice];
    jac.Resize(_sharedIndices, false, c, c, int32_t(n));
    // A record without points holds no storage, so not even a shared row is written.
    if (n == 0) {
        return;
    }
    const bool oneRotation = query.colliderRotations.size() == 1;
    for (size_t i = 0; i < n; ++i) {
        const RotationRows& r = query.colliderRotations[oneRotation ? 0 : i];
        const ColliderJacDofs& record = query.colliderJacDofs[i];
        float* out = jac.RowValues(int32_t(i));
        for (int32_t k = 0; k < c; ++k) {
            // Derivatives are packed three to a block and written as three consecutive floats per
            // dof: k = 7 reads blocks[2][1] and fills out[21] to out[23] with -R d.
            const Simd<float, 4>& d = record.blocks[k / 3][size_t(k % 3)];
            for (int row = 0; row < 3; ++row) {
                const Simd<float, 4>& rr = r[size_t(row)];
                out[3 * k + row] = (rr[0] * -d[0] + rr[1] * -d[1]) + rr[2] * -d[2];
            }
        }
        if (!_sharedIndices) {
            int* indices = jac.RowIndices(int32_t(i));
            for (int32_t k = 0; k < c; ++k) {
                indices[k] = _dofOffset + record.dofs[k];
            }
        }
    }
    // One index row serves the whole record, and record.dofs is not read: an offset of 30 with c =
    // 3 gives 30, 31, 32.
    if (_sharedIndices) {
        for (int32_t k = 0; k < c; ++k) {
            jac.indices[size_t(k)] = _dofOffset + k;
        }
    }
}

void DMapRTConst::ComputeJacobian(const InputDofs& remap, Span<int const> indsY, const ContactJac& jacX,
                                  ContactJac& jacY) const {
    TARVO_ASSERT_MSG(remap.indsX.size() == indsY.size(), "Sizes of indices don't match");
    TARVO_ASSERT_MSG(_rotation, "Data is not set");
    if (remap.indsX.size() != indsY.size() || !_rotation) {
        return;
    }
    const int32_t n = int32_t(indsY.size());
    // The output takes over the sharing flags and widths of the input, because a rotation changes
    // the values of a block but not the dofs it belongs to.
    jacY.Resize(jacX.sharedIndices, jacX.sharedValues, jacX.valueColsPerRow, jacX.indicesPerRow, n);
    if (n == 0) {
        return;
    }
    const RotationRows r = RotationRowsFromQuaternion(*_rotation);
    const int32_t m = jacX.valueColsPerRow;
    // With shared values a single row stands for all points, so it is rotated once.
    const int32_t blocks = jacX.sharedValues ? 1 : n;
    for (int32_t i = 0; i < blocks; ++i) {
        const float* in = jacX.RowValues(jacX.sharedValues ? 0 : i);
        float* out = jacY.RowValues(i);
        for (int32_t k = 0; k < m; ++k) {
            RotateRows(r, in + 3 * k, out + 3 * k);
        }
    }
    const int32_t width = jacX.indicesPerRow;
    if (width == 0) {
        return;
    }
    const int32_t rows = jacX.sharedIndices ? 1 : n;
    for (int32_t i = 0; i < rows; ++i) {
        std::copy(jacX.RowIndices(i), jacX.RowIndices(i) + width, jacY.RowIndices(i));
    }
}

} // namespace tarvo::dmap
