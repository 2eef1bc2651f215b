#include "contact/tarvo_contact_evaluation.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_physics/tarvo_collision_response.h"

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact_hessian_blocks.h"
#include "kernels/tarvo_float4_lanes.h"
#include "rigid/tarvo_rigid.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;
using Vec3Points = DynamicArray<Vec3>;

// A 3x3 matrix as three rows of four lanes, so that the products and sums below are whole-row
// vector operations. Every entry is summed in the order of the plain formula,
// (a(i,0) b(0,j) + a(i,1) b(1,j)) + a(i,2) b(2,j): the results are those of a scalar loop.
using Row4 = Float4Lanes;
struct M3 {
    Row4 row[3] = {};
    float operator()(int i, int j) const { return row[i][j]; }
};

M3 Mul(const M3& a, const M3& b) {
    M3 out;
    for (int i = 0; i < 3; ++i) {
        out.row[i] = a.row[i][0] * b.row[0] + a.row[i][1] * b.row[1] + a.row[i][2] * b.row[2];
    }
    return out;
}
M3 Add(const M3& a, const M3& b, float sb = 1.0f) {
    M3 out;
    for (int i = 0; i < 3; ++i) {
        out.row[i] = a.row[i] + sb * b.row[i];
    }
    return out;
}
// A row-major matrix in rows of lanes.
M3 Rows(const vec3::Mat3& m) {
    M3 out;
    for (int i = 0; i < 3; ++i) {
        out.row[i] = Row4{m(i, 0), m(i, 1), m(i, 2), 0.0f};
    }
    return out;
}
using vec3::Cross;

// -w K of one entry (K row i: the derivatives of force component i).
M3 WeightedStiffness(const CollisionResponseResult& response, int k, float w) {
    M3 out;
    for (int i = 0; i < 3; ++i) {
        const Simd<float, 4>& row = response.dforce[size_t(k)][size_t(i)];
        out.row[i] = -w * Row4{row[0], row[1], row[2], row[3]};
    }
    return out;
}

float WeightOf(const ContactDetectionResult& detection, Span<const float> weights, int k) {
    return weights[size_t(detection.sampleIndices[size_t(k)])];
}

// A 6x6 row-major block from its four 3x3 parts [TT, TR; RT, RR], written a part's row at a time:
// each four-lane store's last lane lands on the next entry, which the next store writes (the last
// one on the float past the block).
struct Block6 {
    float m[37];
    void Set(const M3& tt, const M3& tr, const M3& rt, const M3& rr) {
        for (int i = 0; i < 3; ++i) {
            std::memcpy(m + 6 * i, &tt.row[i], sizeof(Row4));
            std::memcpy(m + 6 * i + 3, &tr.row[i], sizeof(Row4));
        }
        for (int i = 0; i < 3; ++i) {
            std::memcpy(m + 6 * (i + 3), &rt.row[i], sizeof(Row4));
            std::memcpy(m + 6 * (i + 3) + 3, &rr.row[i], sizeof(Row4));
        }
    }
};

// The six entries (linear then angular) at the record's list-0 groups.
inline void AddGradient6(const ContactJac& jac, Span<const IndexGroup> groups, Row4 linear, Row4 angular,
                         const ContactGradientView& gradient) {
    if (jac.HasBasis()) {
        const float g[6] = {linear[0], linear[1], linear[2], angular[0], angular[1], angular[2]};
        std::vector<float> reduced(size_t(jac.basis.cols));
        BasisTransposeMulVec6(reduced.data(), jac.basis.data, g, jac.basis.cols);
        for (const IndexGroup& group : groups) {
            const int32_t m = std::min(group.count, gradient.rows - group.globalStart);
            for (int32_t t = 0; t < m; ++t) {
                gradient.data[group.globalStart + t] += reduced[size_t(group.localStart + t)];
            }
        }
        return;
    }
    if (groups.empty()) {
        return;
    }
    AddSixFromLanes(gradient.data + groups[0].globalStart, linear, angular);
}

// AddGradient6 for a side whose AlignedSixDofStart is `start`: a run of six dofs is its first
// group, and a side without dofs has none, so only another layout reads the groups.
inline void AddSideGradient(const ContactJac& jac, int32_t start, Row4 linear, Row4 angular,
                            const ContactGradientView& gradient) {
    if (start >= 0 && !jac.HasBasis()) {
        AddSixFromLanes(gradient.data + start, linear, angular);
    } else if (start != -1) {
        AddGradient6(jac, jac.RowGroups(0), linear, angular, gradient);
    }
}

// U^T H^T U of a diagonal block (H unchanged without a basis) as a row-major matrix.
RowMajorFloatMatrix MapDiagonal(const ContactJac& jac, const Block6& h, Allocator* allocator) {
    if (!jac.HasBasis()) {
        RowMajorFloatMatrix out(6, 6, allocator);
        std::copy(h.m, h.m + 36, out.Data());
        return out;
    }
    const int32_t n = jac.basis.cols;
    // The result is taken from the first-in-last-out arena before its scratch: the scratch is
    // released first, and a result allocated after it would be handed out again by the next
    // block's allocation while it is still to be scattered.
    RowMajorFloatMatrix out(n, n, allocator);
    {
        RowMajorFloatMatrix hu(6, n, allocator);
        // The row-major data read as six-float columns is H^T.
        MulBlock6ByBasis(hu, h.m, jac.basis.data, n);
        BasisTransposeMulRows6(out.Data(), n, hu.Data(), n, jac.basis.data, n, n);
    }
    return out;
}

// U_A^T H_AB U_B, each factor present for the side with a basis.
RowMajorFloatMatrix MapCoupling(const ContactJac& ja, const ContactJac& jb, const Block6& h, Allocator* allocator) {
    const int32_t cols = jb.HasBasis() ? jb.basis.cols : 6;
    const auto rightFactor = [&](float* right) {
        if (jb.HasBasis()) {
            // H_AB's row-major data read as six-float columns holds its rows, so X^T Y = H_AB U_B.
            TransposeMulColumns6(right, cols, h.m, jb.basis.data, 6, cols);
        } else {
            std::copy(h.m, h.m + 36, right);
        }
    };
    if (!ja.HasBasis()) {
        RowMajorFloatMatrix right(6, cols, allocator);
        rightFactor(right.Data());
        return right;
    }
    // As in MapDiagonal: the result before its scratch, so that the scratch is released first.
    RowMajorFloatMatrix out(ja.basis.cols, cols, allocator);
    {
        RowMajorFloatMatrix right(6, cols, allocator);
        rightFactor(right.Data());
        BasisTransposeMulRows6(out.Data(), cols, right.Data(), cols, ja.basis.data, cols, ja.basis.cols);
    }
    return out;
}

// The pair's four 6 x 6 blocks added straight into a 3-block matrix whose block rows store both
// sides' block columns: each block row is searched once per side (unless the slots are kept with
// the pattern), and H_BA is read from H_AB's columns. Returns false, having added nothing, when the
// layout is not that one (the caller then takes the general scatter, which also reports entries
// missing from the pattern).
bool AddAlignedRigidPairBlocks(MatrixViewVariant& hessian, int32_t startA, int32_t startB, const Block6& hAA,
                               const Block6& hBB, const Block6& hAB, const RigidPairSlots* kept) {
    auto* matrix = std::get_if<BlockSparseMatrixView<real, 3>>(&hessian);
    if (matrix == nullptr) {
        return false;
    }
    if (kept != nullptr && kept->start[0] == startA && kept->start[1] == startB) {
        AddRigidPairBlocksAtSlots(*kept, matrix->_v.data(), hAA.m, hBB.m, hAB.m);
        return true;
    }
    RigidPairSlots slots;
    if (!FindRigidPairSlots(*matrix, startA, startB, slots)) {
        return false;
    }
    AddRigidPairBlocksAtSlots(slots, matrix->_v.data(), hAA.m, hBB.m, hAB.m);
    return true;
}

ConstRowMajorMatrixView ViewOf(const RowMajorFloatMatrix& m) {
    return ConstRowMajorMatrixView(m.Data(), m.Rows(), m.Cols());
}

// The pair's sums over its contacts: the old per-contact accumulation, one contact at a time.
RigidPairSums SumRigidPair(Interval<int> range, const ContactDetectionResult& detection,
                           const CollisionResponseResult& response, Span<const float> weights, const Vec3Points& points,
                           const Simd<float, 4>& com, bool wantGradient, bool wantHessian) {
    auto lever = [&](int k) {
        const Vec3& x = points[size_t(k)];
        return Vec3{x[0] - com[0], x[1] - com[1], x[2] - com[2]};
    };
    RigidPairSums sums{};
    if (wantGradient) {
        for (int k = range.begin; k < range.end; ++k) {
            const float w = WeightOf(detection, weights, k);
            const Vec3& F = response.force[size_t(k)];
            const Vec3 fk{-w * F[0], -w * F[1], -w * F[2]};
            const Vec3 t = Cross(lever(k), fk);
            for (size_t i = 0; i < 3; ++i) {
                sums.force[i] += fk[i];
                sums.torque[i] += t[i];
            }
        }
    }
    if (!wantHessian) {
        return sums;
    }
    M3 S0;
    M3 S1;
    M3 S2;
    for (int k = range.begin; k < range.end; ++k) {
        const M3 Kp = WeightedStiffness(response, k, WeightOf(detection, weights, k));
        const M3 X = Rows(vec3::Skew(lever(k)));
        const M3 XK = Mul(X, Kp);
        S0 = Add(S0, Kp);
        S1 = Add(S1, XK);
        S2 = Add(S2, Mul(XK, X));
    }
    for (int i = 0; i < 3; ++i) {
        sums.s0[i] = S0.row[i];
        sums.s1[i] = S1.row[i];
        sums.s2[i] = S2.row[i];
    }
    return sums;
}

M3 RowsOf(const Row4 (&m)[3]) { return M3{{m[0], m[1], m[2]}}; }

// The columns of a unit quaternion's rotation matrix, the rows of R^T: each entry of
// vec3::RotatedAxes (q rotating each unit axis) without its products with the axis's zero
// coordinates. For finite values that changes at most the sign of a zero entry, which no sum below
// keeps (see the products with D).
M3 RotationColumns(const Quaternion& q) {
    static_assert(sizeof(Quaternion) == sizeof(Row4));
    Row4 v;
    std::memcpy(&v, &q, sizeof(v)); // x, y, z, w
    const Row4 flipFirst = {-1.0f, 1.0f, 1.0f, 1.0f};
    const Row4 flipSecond = {1.0f, -1.0f, 1.0f, 1.0f};
    const Row4 flipThird = {1.0f, 1.0f, -1.0f, 1.0f};
    // Each entry is E + 2 (p - q) lane by lane, with E the unit vector of the column: the sums of
    // two products are written as differences (a + b as a - (-b)), the negations on the factors.
    const Row4 p0 = (flipFirst * __builtin_shufflevector(v, v, 1, 3, 0, 3)) * __builtin_shufflevector(v, v, 1, 2, 2, 3);
    const Row4 q0 =
        (flipSecond * __builtin_shufflevector(v, v, 2, 0, 3, 3)) * __builtin_shufflevector(v, v, 2, 1, 1, 3);
    const Row4 p1 =
        (flipSecond * __builtin_shufflevector(v, v, 0, 2, 3, 3)) * __builtin_shufflevector(v, v, 1, 2, 0, 3);
    const Row4 q1 = (flipThird * __builtin_shufflevector(v, v, 3, 0, 1, 3)) * __builtin_shufflevector(v, v, 2, 0, 2, 3);
    const Row4 p2 = (flipThird * __builtin_shufflevector(v, v, 3, 1, 0, 3)) * __builtin_shufflevector(v, v, 1, 2, 0, 3);
    const Row4 q2 = (flipFirst * __builtin_shufflevector(v, v, 0, 3, 1, 3)) * __builtin_shufflevector(v, v, 2, 0, 1, 3);
    M3 out;
    out.row[0] = Row4{1.0f, 0.0f, 0.0f, 0.0f} + 2.0f * (p0 - q0);
    out.row[1] = Row4{0.0f, 1.0f, 0.0f, 0.0f} + 2.0f * (p1 - q1);
    out.row[2] = Row4{0.0f, 0.0f, 1.0f, 0.0f} + 2.0f * (p2 - q2);
    return out;
}

// The transpose, its fourth lanes left undefined.
M3 Transposed(const M3& a) {
    const Row4 t0 = __builtin_shufflevector(a.row[0], a.row[1], 0, 4, 1, 5);
    const Row4 t1 = __builtin_shufflevector(a.row[0], a.row[1], 2, 6, 3, 7);
    M3 out;
    out.row[0] = __builtin_shufflevector(t0, a.row[2], 0, 1, 4, 5);
    out.row[1] = __builtin_shufflevector(t0, a.row[2], 2, 3, 5, 7);
    out.row[2] = __builtin_shufflevector(t1, a.row[2], 0, 1, 6, 7);
    return out;
}

M3 Negated(const M3& a) {
    M3 out;
    for (int i = 0; i < 3; ++i) {
        out.row[i] = Row4{} - a.row[i];
    }
    return out;
}

// The products with the cross-product matrix D = [d]x below leave out its zero entries: each entry
// is then a sum of two products, which is the same in either order. For finite values leaving out
// a zero product changes at most the sign of a zero result, and the blocks only ever go into the
// operator by additions to values that start at +0 and so are never -0, which drops that sign.

// D y: d x each column of y.
M3 CrossColumns(const Vec3& d, const M3& y) {
    M3 out;
    out.row[0] = d[1] * y.row[2] - d[2] * y.row[1];
    out.row[1] = d[2] * y.row[0] - d[0] * y.row[2];
    out.row[2] = d[0] * y.row[1] - d[1] * y.row[0];
    return out;
}

// y D: each row of y x d.
M3 RowsCrossed(const M3& y, const Vec3& d) {
    const Row4 dYzx = {d[1], d[2], d[0], 0.0f};
    const Row4 dZxy = {d[2], d[0], d[1], 0.0f};
    M3 out;
    for (int i = 0; i < 3; ++i) {
        const Row4 yYzx = __builtin_shufflevector(y.row[i], y.row[i], 1, 2, 0, 3);
        const Row4 yZxy = __builtin_shufflevector(y.row[i], y.row[i], 2, 0, 1, 3);
        out.row[i] = yYzx * dZxy - yZxy * dYzx;
    }
    return out;
}

// R s0 R^T and R s1 R^T side by side in eight lanes, each entry summed as Mul(Mul(R, s), R^T) sums it.
void RotatedPair(const M3& R, const M3& RT, const M3& s0, const M3& s1, M3& m0, M3& m1) {
    using Row8 = float __attribute__((vector_size(32)));
    Row8 s[3];
    Row8 rt[3];
    for (int k = 0; k < 3; ++k) {
        s[k] = __builtin_shufflevector(s0.row[k], s1.row[k], 0, 1, 2, 3, 4, 5, 6, 7);
        rt[k] = __builtin_shufflevector(RT.row[k], RT.row[k], 0, 1, 2, 3, 4, 5, 6, 7);
    }
    for (int i = 0; i < 3; ++i) {
        const Row8 p = R.row[i][0] * s[0] + R.row[i][1] * s[1] + R.row[i][2] * s[2];
        const Row8 p0 = __builtin_shufflevector(p, p, 0, 0, 0, 0, 4, 4, 4, 4);
        const Row8 p1 = __builtin_shufflevector(p, p, 1, 1, 1, 1, 5, 5, 5, 5);
        const Row8 p2 = __builtin_shufflevector(p, p, 2, 2, 2, 2, 6, 6, 6, 6);
        const Row8 m = p0 * rt[0] + p1 * rt[1] + p2 * rt[2];
        m0.row[i] = __builtin_shufflevector(m, m, 0, 1, 2, 3);
        m1.row[i] = __builtin_shufflevector(m, m, 4, 5, 6, 7);
    }
}

// The parts of the pair's blocks from its sums in B's frame, R B's rotation and d the offset of A's
// centre from B's, each entry with the operations of the blocks' closed form:
//   M_n = R S_n R^T, C = M1 - D M0^T,
//   H_BB = [M0, M1^T; M1, -M2],
//   H_AA = [M0, C^T; C, ((-M2 + M1 D) - D M1^T) - (D M0) D],
//   H_AB = [-M0, -M1^T; D M0^T - M1, M2 + D M1^T], H_BA = H_AB^T.
RigidPairBlockParts RigidPairBlocks(const M3& R, const M3& RT, const Vec3& d, const RigidPairSums& sums) {
    M3 M0;
    M3 M1;
    RotatedPair(R, RT, RowsOf(sums.s0), RowsOf(sums.s1), M0, M1);
    const M3 M2 = Mul(Mul(R, RowsOf(sums.s2)), RT);
    const M3 TM0 = Transposed(M0);
    const M3 TM1 = Transposed(M1);
    const M3 DTM0 = CrossColumns(d, TM0);
    const M3 DTM1 = CrossColumns(d, TM1);
    const M3 M1D = RowsCrossed(M1, d);
    const M3 DM0D = RowsCrossed(CrossColumns(d, M0), d);
    const M3 negM2 = Negated(M2);
    const M3 C = Add(M1, DTM0, -1.0f);
    const M3 rrA = Add(Add(Add(negM2, M1D), DTM1, -1.0f), DM0D, -1.0f);
    const M3 abRT = Add(DTM0, M1, -1.0f);
    const M3 abRR = Add(M2, DTM1);
    const M3 negM0 = Negated(M0);
    RigidPairBlockParts parts;
    const auto set = [&](int block, int part, const M3& m) {
        for (int i = 0; i < 3; ++i) {
            parts.rows[block][part][i] = m.row[i];
        }
    };
    set(0, 0, M0);
    set(0, 1, Transposed(C));
    set(0, 2, C);
    set(0, 3, rrA);
    set(1, 0, M0);
    set(1, 1, TM1);
    set(1, 2, M1);
    set(1, 3, negM2);
    set(2, 0, negM0);
    set(2, 1, Negated(TM1));
    set(2, 2, abRT);
    set(2, 3, abRR);
    set(3, 0, Negated(TM0));
    set(3, 1, Transposed(abRT));
    set(3, 2, Negated(M1));
    set(3, 3, Transposed(abRR));
    return parts;
}

} // namespace

void AddRigidPairTerms(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                       const RigidPairSums& sums, const ContactJac& ja, const ContactJac& jb, Allocator* allocator,
                       const ContactGradientView& gradient, MatrixViewVariant& hessian, bool wantHessian,
                       bool stageStart, const RigidPairPlacement* placement) {
    const TransformRT& poseA = stageStart ? registry.get<CRigidState<TimeStep::StageStart>>(a).value
                                          : registry.get<CRigidState<TimeStep::Current>>(a).value;
    const TransformRT& poseB = stageStart ? registry.get<CRigidState<TimeStep::StageStart>>(b).value
                                          : registry.get<CRigidState<TimeStep::Current>>(b).value;
    // A placed pair reads its groups only for a side of another layout.
    const int32_t startA = placement != nullptr ? placement->start[0] : AlignedSixDofStart(ja, ja.RowGroups(0));
    const int32_t startB = placement != nullptr ? placement->start[1] : AlignedSixDofStart(jb, jb.RowGroups(0));
    const M3 RT = RotationColumns(poseB.rotation);
    const Vec3 d{poseA.translation[0] - poseB.translation[0], poseA.translation[1] - poseB.translation[1],
                 poseA.translation[2] - poseB.translation[2]};
    if (gradient.rows > 0) {
        // R f summed over f's entries in order, lane i taking row i of R.
        const auto rotated = [&](Row4 f) { return RT.row[0] * f[0] + RT.row[1] * f[1] + RT.row[2] * f[2]; };
        const Row4 Fw = rotated(sums.force);
        const Row4 tauB = rotated(sums.torque);
        const Row4 dYzx = {d[1], d[2], d[0], 0.0f};
        const Row4 dZxy = {d[2], d[0], d[1], 0.0f};
        const Row4 FwYzx = __builtin_shufflevector(Fw, Fw, 1, 2, 0, 3);
        const Row4 FwZxy = __builtin_shufflevector(Fw, Fw, 2, 0, 1, 3);
        const Row4 dxF = dYzx * FwZxy - dZxy * FwYzx;
        AddSideGradient(ja, startA, Fw, tauB - dxF, gradient);
        AddSideGradient(jb, startB, -Fw, -tauB, gradient);
    }
    if (!wantHessian) {
        return;
    }
    const RigidPairBlockParts parts = RigidPairBlocks(Transposed(RT), RT, d, sums);
    const RigidPairSlots* slots = placement != nullptr ? placement->slots : nullptr;
    auto* matrix = std::get_if<BlockSparseMatrixView<real, 3>>(&hessian);
    if (matrix != nullptr && slots != nullptr && slots->start[0] == startA && slots->start[1] == startB) {
        AddRigidPairPartsAtSlots(*slots, matrix->_v.data(), parts);
        return;
    }
    const auto block = [&](int b) {
        const auto& p = parts.rows[b];
        Block6 out;
        out.Set(M3{{p[0][0], p[0][1], p[0][2]}}, M3{{p[1][0], p[1][1], p[1][2]}}, M3{{p[2][0], p[2][1], p[2][2]}},
                M3{{p[3][0], p[3][1], p[3][2]}});
        return out;
    };
    const Block6 hAA = block(0);
    const Block6 hBB = block(1);
    const Block6 hAB = block(2);
    if (AddAlignedRigidPairBlocks(hessian, startA, startB, hAA, hBB, hAB, nullptr)) {
        return;
    }
    const Span<const IndexGroup> groupsA = ja.RowGroups(0);
    const Span<const IndexGroup> groupsB = jb.RowGroups(0);
    const RowMajorFloatMatrix mAA = MapDiagonal(ja, hAA, allocator);
    const RowMajorFloatMatrix mBB = MapDiagonal(jb, hBB, allocator);
    const RowMajorFloatMatrix mAB = MapCoupling(ja, jb, hAB, allocator);
    MatAddSubBlocks(hessian, groupsA, groupsA, ViewOf(mAA));
    MatAddSubBlocks(hessian, groupsB, groupsB, ViewOf(mBB));
    MatAddSubBlocks(hessian, groupsA, groupsB, ViewOf(mAB));
    // The row-major data of H'_AB read column-major with rows and columns swapped is H'_AB^T.
    const RowMajorFloatMatrix mBA = CopyColMajorToRowMajor(mAB.Cols(), mAB.Rows(), mAB.Data(), allocator);
    MatAddSubBlocks(hessian, groupsB, groupsA, ViewOf(mBA));
}

const DynamicArray<NdArray<float, 3>>& RigidPairLeverPoints(const ContactDetectionResult& detection, bool stageStart) {
    const bool stageStartPoints =
        stageStart && detection.stageStartPositions.size() == detection.colliderPositions.size();
    return stageStartPoints ? detection.stageStartPositions : detection.colliderPositions;
}

namespace {

void AssembleRigidPair(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                       Interval<int> range, const ContactDetectionResult& detection,
                       const CollisionResponseResult& response, Span<const float> weights, const ContactJac& ja,
                       const ContactJac& jb, Allocator* allocator, const ContactGradientView& gradient,
                       MatrixViewVariant& hessian, bool wantHessian, bool stageStart, const RigidPairSlots* slots) {
    const Simd<float, 4>& com = registry.get<CRigidBodyInertia>(b).centerOfMass;
    const RigidPairSums sums = SumRigidPair(range, detection, response, weights, RigidPairLeverPoints(detection, stageStart),
                                            com, gradient.rows > 0, wantHessian);
    // Slots kept with the pattern serve only the layout they were found for.
    RigidPairPlacement placement;
    placement.start[0] = AlignedSixDofStart(ja, ja.RowGroups(0));
    placement.start[1] = AlignedSixDofStart(jb, jb.RowGroups(0));
    placement.slots = slots;
    AddRigidPairTerms(registry, a, b, sums, ja, jb, allocator, gradient, hessian, wantHessian, stageStart, &placement);
}

void AssembleGeneralGradient(Interval<int> range, const ContactDetectionResult& detection,
                             const CollisionResponseResult& response, Span<const float> weights,
                             Span<const ContactJac* const> jacs, Allocator* allocator,
                             const ContactGradientView& gradient) {
    DynamicArray<ContactGradientBuffer> buffers(allocator);
    buffers.reserve(jacs.size());
    for (const ContactJac* jac : jacs) {
        ContactGradientBuffer& buffer = buffers.emplace_back(jac, allocator);
        buffer.SetCount(jac->valueColsPerRow);
        if (jac->sharedIndices && buffer.Count() > 0) {
            std::fill(buffer.Data(), buffer.Data() + buffer.Count(), 0.0f);
        }
    }
    for (int k = range.begin; k < range.end; ++k) {
        const float w = WeightOf(detection, weights, k);
        const Vec3& F = response.force[size_t(k)];
        const float f[3] = {-w * F[0], -w * F[1], -w * F[2]};
        for (ContactGradientBuffer& buffer : buffers) {
            AccumulateContactGradient(buffer, k, f, gradient);
        }
    }
    for (const ContactGradientBuffer& buffer : buffers) {
        FlushContactGradient(buffer, gradient);
    }
}

bool SameIndexLists(Span<const ContactJac* const> jacs, int first, int candidate) {
    for (const ContactJac* jac : jacs) {
        if (jac->indicesPerRow == 0 || jac->sharedIndices) {
            continue;
        }
        const int* x = jac->RowIndices(first);
        const int* y = jac->RowIndices(candidate);
        if (!std::equal(x, x + jac->indicesPerRow, y)) {
            return false;
        }
    }
    return true;
}

void AssembleGeneralHessian(Interval<int> range, const ContactDetectionResult& detection,
                            const CollisionResponseResult& response, Span<const float> weights,
                            Span<const ContactJac* const> jacs, Allocator* allocator, MatrixViewVariant& hessian) {
    const size_t count = jacs.size();
    DynamicArray<ContactKJBatch> kj(allocator);
    DynamicArray<ContactSelfBlock> selves(allocator);
    DynamicArray<ContactCouplingBlock> couplings(allocator);
    kj.reserve(count);
    selves.reserve(count);
    if (count >= 2) {
        couplings.reserve(count * (count - 1) / 2);
    }
    // Reserved up front, so the pointers into kj stay valid while the items are made.
    for (size_t l = 0; l < count; ++l) {
        kj.emplace_back(jacs[l], allocator);
        selves.emplace_back(jacs[l], &kj[l], allocator);
        for (size_t m = 0; m < l; ++m) {
            couplings.emplace_back(jacs[l], jacs[m], &kj[l], &kj[m], allocator);
        }
    }
    int32_t samples[kMaxContactBatch];
    for (int s = range.begin; s < range.end;) {
        const int32_t batch = ContactBatchLength(jacs, s, range.end);
        for (int32_t p = 0; p < batch; ++p) {
            samples[p] = s + p;
        }
        for (int32_t p = 0; p < batch; ++p) {
            const M3 Kp = WeightedStiffness(response, samples[p], WeightOf(detection, weights, samples[p]));
            for (ContactKJBatch& record : kj) {
                const int32_t n = record.jac->valueColsPerRow;
                RowMajorFloatMatrix& buffer = record.kj[p];
                if (buffer.Cols() != n) {
                    buffer.Resize(3, n);
                }
                const float* J = record.jac->RowValues(samples[p]);
                float* out = buffer.Data();
                for (int r = 0; r < 3; ++r) {
                    for (int32_t c = 0; c < n; ++c) {
                        const float* v = J + 3 * c;
                        out[r * n + c] = std::fma(Kp(r, 2), v[2], std::fma(Kp(r, 1), v[1], Kp(r, 0) * v[0]));
                    }
                }
            }
        }
        for (ContactSelfBlock& self : selves) {
            AccumulateSelfBlockBatch(self, samples, batch, hessian);
        }
        for (ContactCouplingBlock& coupling : couplings) {
            AccumulateCouplingBlockBatch(coupling, samples, batch, hessian);
        }
        s += batch;
    }
    for (ContactSelfBlock& self : selves) {
        FinalizeSelfBlock(self, hessian);
    }
    for (ContactCouplingBlock& coupling : couplings) {
        FinalizeCouplingBlock(coupling, hessian);
    }
}

} // namespace

int32_t ContactBatchLength(Span<const ContactJac* const> jacs, int begin, int end) {
    int32_t length = 0;
    while (begin + length < end && length < kMaxContactBatch && SameIndexLists(jacs, begin, begin + length)) {
        ++length;
    }
    return length;
}

int64_t StoredValueCount(const MatrixViewVariant& hessian) {
    return std::visit(
        [](const auto& m) -> int64_t {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, DenseMatrixView>) {
                return int64_t(m.Rows()) * m.Cols();
            } else {
                return int64_t(m._v.size());
            }
        },
        hessian);
}

void AssembleCollisionResponseRange(const entt::basic_registry<entt::entity>& registry, entt::entity a, entt::entity b,
                                    Interval<int> range, const ContactDetectionResult& detection,
                                    const CollisionResponseResult& response, Span<const float> weights,
                                    Span<const ContactJac* const> jacs, Allocator* allocator, double* energy,
                                    const ContactGradientView& gradient, MatrixViewVariant& hessian, bool rigidPair,
                                    bool stageStart, const RigidPairSlots* slots) {
    if (range.end <= range.begin) {
        return;
    }
    allocator = allocator != nullptr ? allocator : GetDefaultAllocator();
    const bool wantHessian = StoredValueCount(hessian) > 0;
    const bool wantGradient = gradient.rows > 0;
    if (!rigidPair && (wantGradient || wantHessian)) {
        for (const ContactJac* jac : jacs) {
            TARVO_ASSERT_MSG(jac, "Contact Jacobian must exist");
            if (jac == nullptr) {
                return;
            }
            TARVO_ASSERT_MSG(jac->groupsInitialized, "Index groups not initialized");
            if (!jac->groupsInitialized) {
                return;
            }
        }
    }
    if (energy != nullptr) {
        for (int k = range.begin; k < range.end; ++k) {
            *energy = std::fma(response.energy[size_t(k)], double(WeightOf(detection, weights, k)), *energy);
        }
    }
    if (rigidPair) {
        if (wantGradient || wantHessian) {
            AssembleRigidPair(registry, a, b, range, detection, response, weights, *jacs[0], *jacs[1], allocator,
                              gradient, hessian, wantHessian, stageStart, slots);
        }
        return;
    }
    if (wantGradient) {
        AssembleGeneralGradient(range, detection, response, weights, jacs, allocator, gradient);
    }
    if (wantHessian) {
        AssembleGeneralHessian(range, detection, response, weights, jacs, allocator, hessian);
    }
}

void AssembleCollisionResponse(const entt::basic_registry<entt::entity>& registry, entt::entity colliding,
                               entt::entity collider, const ContactDetectionResult& detection,
                               const CollisionResponseResult& response, Span<const float> weights,
                               Span<const ContactJac* const> jacs, Allocator* allocator, double* energy,
                               Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View> gradient,
                               MatrixViewVariant hessian, bool rigidPair) {
    const ContactGradientView view{gradient.Rows(), gradient.Data()};
    AssembleCollisionResponseRange(registry, colliding, collider, Interval<int>{0, int(detection.sampleIndices.size())},
                                   detection, response, weights, jacs, allocator, energy, view, hessian, rigidPair);
}

} // namespace tarvo
