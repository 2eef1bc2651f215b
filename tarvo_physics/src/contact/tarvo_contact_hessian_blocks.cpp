/*
 * Multiplies contact Jacobians with ready K*J buffers and adds the products to the Hessian by one
 * of two routes. On the general route the caller fills the kj buffers, calls an accumulate kernel
 * for each batch, then calls the finalisers once; batches with per-row index lists reach the
 * Hessian at once, while shared-list sums stay in the item until its finaliser projects and
 * scatters them. On the rigid route AlignedSixDofStart classifies each side, FindRigidPairSlots
 * turns the two starts into value offsets, and the slot adders write there without searching the
 * pattern again.
 */
#include "contact/tarvo_contact_hessian_blocks.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "tarvo_core/linear_algebra/contact_products.h"
#include "tarvo_core/linear_algebra/gemm.h"

#include "kernels/tarvo_float4_lanes.h"

namespace tarvo {

namespace {

// Dots one 3-float Jacobian column with column col of the three-row X, whose rows lie xStride
// apart. With j = (1, 2, 3) and a column (4, 5, 6) the nested steps give 4, 14, then 32. The
// nesting fixes the rounding, so reordering it can change the last bits of the Hessian.
inline float JacDot(const float* j, const float* X, int32_t xStride, int32_t col) {
    return std::fma(j[2], X[2 * int64_t(xStride) + col], std::fma(j[1], X[xStride + col], j[0] * X[col]));
}

// Shared loop of the four JacTransposeMul wrappers. Transposed only swaps the subscripts of the
// write, so both layouts receive bit-identical values.
template <bool Add, bool Transposed>
void JacTransposeMul(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J, int32_t m,
                     int32_t n) {
    for (int32_t r = 0; r < n; ++r) {
        const float* j = J + 3 * int64_t(r);
        for (int32_t c = 0; c < m; ++c) {
            float& target = Transposed ? out[int64_t(c) * outStride + r] : out[int64_t(r) * outStride + c];
            const float t = JacDot(j, X, xStride, c);
            // Without Add the old value is not read, so out may hold anything beforehand. With Add
            // the sum is rounded separately after the dot product.
            target = Add ? target + t : t;
        }
    }
}

ConstRowMajorMatrixView ViewOf(const RowMajorFloatMatrix& m) {
    return ConstRowMajorMatrixView(m.Data(), m.Rows(), m.Cols());
}

void Zero(RowMajorFloatMatrix& m) {
    // An empty matrix is skipped because its data pointer may be null, which memset must not be
    // given even for zero bytes.
    if (int64_t(m.Rows()) * m.Cols() > 0) {
        std::memset(m.Data(), 0, size_t(m.Rows()) * size_t(m.Cols()) * sizeof(float));
    }
}

// Sets transposed to C^T, then adds it at (a, b) and C at (b, a).
void AddWithMirror(RowMajorFloatMatrix& transposed, const float* C, int32_t rows, int32_t cols,
                   Span<const IndexGroup> groupsA, Span<const IndexGroup> groupsB, MatrixViewVariant& hessian) {
    // C is rows x cols and belongs at b's rows and a's columns, so the mirror is cols x rows with
    // row stride rows. For a 2 x 3 C, element (1, 2) at C[5] moves to t[2 * 2 + 1], also index 5,
    // while (0, 1) moves from C[1] to t[2].
    transposed.Resize(cols, rows);
    float* t = transposed.Data();
    for (int32_t i = 0; i < cols; ++i) {
        for (int32_t k = 0; k < rows; ++k) {
            t[int64_t(i) * rows + k] = C[int64_t(k) * cols + i];
        }
    }
    MatAddSubBlocks(hessian, groupsA, groupsB, ViewOf(transposed));
    MatAddSubBlocks(hessian, groupsB, groupsA, ConstRowMajorMatrixView(C, rows, cols));
}

Allocator* OrDefault(Allocator* allocator) { return allocator != nullptr ? allocator : GetDefaultAllocator(); }

} // namespace

// All kMaxContactBatch buffers are sized up front, and the kernels index kj[p] without a check, so
// a batch must not exceed that many entries.
ContactKJBatch::ContactKJBatch(const ContactJac* record, Allocator* allocator) : jac(record) {
    for (RowMajorFloatMatrix& buffer : kj) {
        buffer = RowMajorFloatMatrix(3, record->valueColsPerRow, allocator);
    }
}

ContactSelfBlock::ContactSelfBlock(const ContactJac* record, const ContactKJBatch* batch, Allocator* scratchAllocator)
    : jac(record), kjBatch(batch), deferred(record->sharedIndices),
      block(record->valueColsPerRow, record->valueColsPerRow, scratchAllocator), scratch(scratchAllocator) {
    // Only a deferred block is added to from its first batch on, so it has to start at zero. A
    // per-row block is set by the first entry of each batch.
    if (deferred) {
        Zero(block);
    }
}

// swapped is declared first in the class and so is initialised first; a, b and the kj pointers
// depend on it, and the sizes below depend on a and b. The swap rules out a shared a with a
// per-row b, so the batch kernel needs to look for a basis on b only.
ContactCouplingBlock::ContactCouplingBlock(const ContactJac* first, const ContactJac* second,
                                           const ContactKJBatch* kjFirst, const ContactKJBatch* kjSecond,
                                           Allocator* scratchAllocator)
    : swapped(first->sharedIndices && !second->sharedIndices ? 1 : 0), a(swapped ? second : first),
      b(swapped ? first : second), kjA(swapped ? kjSecond : kjFirst), kjB(swapped ? kjFirst : kjSecond),
      sharedA(a->sharedIndices), sharedB(b->sharedIndices),
      accum(b->valueColsPerRow, a->valueColsPerRow, scratchAllocator),
      transposed(a->indicesPerRow, b->indicesPerRow, scratchAllocator),
      result(b->indicesPerRow, a->indicesPerRow, scratchAllocator), scratch(scratchAllocator) {
    if (sharedA && sharedB) {
        Zero(accum);
    }
}

void JacTransposeMulSet(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J, int32_t m,
                        int32_t n) {
    JacTransposeMul<false, false>(out, outStride, X, xStride, J, m, n);
}
void JacTransposeMulAdd(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J, int32_t m,
                        int32_t n) {
    JacTransposeMul<true, false>(out, outStride, X, xStride, J, m, n);
}
void JacTransposeMulSetTransposed(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J,
                                  int32_t m, int32_t n) {
    JacTransposeMul<false, true>(out, outStride, X, xStride, J, m, n);
}
void JacTransposeMulAddTransposed(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J,
                                  int32_t m, int32_t n) {
    JacTransposeMul<true, true>(out, outStride, X, xStride, J, m, n);
}

void AssignJacTransposeProduct(RowMajorFloatMatrix& out, const float* X, const float* J, int32_t m, int32_t n) {
    out.Resize(n, m);
    JacTransposeMulSet(out.Data(), m, X, m, J, m, n);
}

void ProjectCouplingBlock(ContactCouplingBlock& item, const float* Y, int32_t yCols) {
    // U is stored column by column with U.rows floats per column, so passing U.rows as the row
    // stride makes each basis column a row of the left factor. Y must not be the item's own
    // result, which is resized and written here.
    const ContactJac::BasisView& U = item.b->basis;
    item.result.Resize(U.cols, yCols);
    // The column-major basis read row-major is U^T.
    details::DenseMatMulRowMajor({item.result.Data(), yCols}, {U.data, U.rows}, {Y, yCols}, U.cols, yCols, U.rows);
}

// Adds J^T (K J) for each entry, pairing kj[p] with samples[p]; the buffers must have been filled
// for these same samples in this order.
void AccumulateSelfBlockBatch(ContactSelfBlock& item, const int32_t* samples, int32_t count,
                              MatrixViewVariant& hessian) {
    const ContactJac& jac = *item.jac;
    const int32_t n = jac.valueColsPerRow;
    const RowMajorFloatMatrix* kj = item.kjBatch->kj;
    if (item.deferred) {
        for (int32_t p = 0; p < count; ++p) {
            JacTransposeMulAdd(item.block.Data(), n, kj[p].Data(), n, jac.RowValues(samples[p]), n, n);
        }
        return;
    }
    item.block.Resize(n, n);
    // Setting with entry 0 discards the previous batch, which has already been scattered. It also
    // means count must be at least 1 here.
    JacTransposeMulSet(item.block.Data(), n, kj[0].Data(), n, jac.RowValues(samples[0]), n, n);
    for (int32_t p = 1; p < count; ++p) {
        JacTransposeMulAdd(item.block.Data(), n, kj[p].Data(), n, jac.RowValues(samples[p]), n, n);
    }
    // The groups of the first sample stand for the whole batch, so a batch mixing index lists
    // would add the later entries at the wrong dofs.
    const Span<const IndexGroup> groups = jac.RowGroups(samples[0]);
    MatAddSubBlocks(hessian, groups, groups, ViewOf(item.block));
}

// Takes one of three routes: both lists shared only accumulates, a basis on b forms the block in
// accum and projects it, and otherwise the block is formed directly in result.
void AccumulateCouplingBlockBatch(ContactCouplingBlock& item, const int32_t* samples, int32_t count,
                                  MatrixViewVariant& hessian) {
    const ContactJac& a = *item.a;
    const ContactJac& b = *item.b;
    const int32_t na = a.valueColsPerRow;
    const int32_t nb = b.valueColsPerRow;
    const RowMajorFloatMatrix* kjA = item.kjA->kj;
    const RowMajorFloatMatrix* kjB = item.kjB->kj;
    if (item.sharedA && item.sharedB) {
        // accum (n_b x n_a) += (K J_b)^T J_a: the transposed product of J_a with the rows of K J_b.
        for (int32_t p = 0; p < count; ++p) {
            JacTransposeMulAddTransposed(item.accum.Data(), na, kjB[p].Data(), nb, a.RowValues(samples[p]), nb, na);
        }
        return;
    }
    // This branch forms (K J_b)^T J_a and the other J_b^T (K J_a). The two agree when K is
    // symmetric, so a nonsymmetric K would make the block depend on whether b has a basis.
    if (b.HasBasis()) {
        item.accum.Resize(nb, na);
        JacTransposeMulSetTransposed(item.accum.Data(), na, kjB[0].Data(), nb, a.RowValues(samples[0]), nb, na);
        for (int32_t p = 1; p < count; ++p) {
            JacTransposeMulAddTransposed(item.accum.Data(), na, kjB[p].Data(), nb, a.RowValues(samples[p]), nb, na);
        }
        ProjectCouplingBlock(item, item.accum.Data(), na);
    } else {
        AssignJacTransposeProduct(item.result, kjA[0].Data(), b.RowValues(samples[0]), na, nb);
        for (int32_t p = 1; p < count; ++p) {
            JacTransposeMulAdd(item.result.Data(), na, kjA[p].Data(), na, b.RowValues(samples[p]), na, nb);
        }
    }
    // Both branches leave the block in result, with b's projected or plain columns as rows, so its
    // shape is read from result and not from nb.
    AddWithMirror(item.transposed, item.result.Data(), item.result.Rows(), item.result.Cols(),
                  a.RowGroups(samples[0]), b.RowGroups(samples[0]), hessian);
}

// The accumulated block is not cleared here, so a second call in the same evaluation would add it
// to the Hessian twice.
void FinalizeSelfBlock(ContactSelfBlock& item, MatrixViewVariant& hessian) {
    if (!item.deferred) {
        return;
    }
    // With a shared list every entry has the same groups, so list 0 serves for the whole sum.
    const ContactJac& jac = *item.jac;
    const Span<const IndexGroup> groups = jac.RowGroups(0);
    if (!jac.HasBasis()) {
        MatAddSubBlocks(hessian, groups, groups, ViewOf(item.block));
        return;
    }
    using krylov::Direction;
    const ContactJac::BasisView& U = jac.basis;
    const int32_t n = U.rows;
    const int32_t r = U.cols;
    Allocator* scratch = OrDefault(item.scratch);
    // P = U^T S (r x n, column-major), with S's row-major data read column-major as S^T.
    Matrix<float, -1, -1> P(r, n, scratch);
    details::DenseMatMulTransposedOperands({P.Data(), r}, {U.data, n}, {item.block.Data(), n}, r, n, n);
    // Q = P U (r x r, column-major); its data read row by row is U^T S^T U.
    Matrix<float, -1, -1> Q(r, r, scratch);
    details::Gemm<float, details::GemmOp::Assign, Direction::ColMajor, Direction::ColMajor, Direction::ColMajor>(
        {Q.Data(), r}, {P.Data(), r}, {U.data, n}, r, r, n);
    // With 12 value columns and a basis of 6, S is 12 x 12, P is 6 x 12 and Q is 6 x 6, the size
    // that the groups address once a basis is present.
    MatAddSubBlocks(hessian, groups, groups, ConstRowMajorMatrixView(Q.Data(), r, r));
}

void FinalizeCouplingBlock(ContactCouplingBlock& item, MatrixViewVariant& hessian) {
    if (!(item.sharedA && item.sharedB)) {
        return;
    }
    const ContactJac& a = *item.a;
    const ContactJac& b = *item.b;
    const float* C = item.accum.Data();
    int32_t rows = b.valueColsPerRow;
    int32_t cols = a.valueColsPerRow;
    // Declared outside the branch because C may point into it until the final scatter.
    RowMajorFloatMatrix projected(0, 0, OrDefault(item.scratch));
    // C, rows and cols follow the latest intermediate, so either projection can be skipped. For a
    // 12 x 9 accumulator with bases of 6 on b and 3 on a, the block goes from 12 x 9 to 6 x 9 to 6
    // x 3.
    if (b.HasBasis()) {
        projected.Resize(b.basis.cols, cols);
        details::DenseMatMulRowMajor({projected.Data(), cols}, {b.basis.data, b.basis.rows}, {C, cols}, b.basis.cols,
                                     cols, rows);
        C = projected.Data();
        rows = b.basis.cols;
    }
    if (a.HasBasis()) {
        item.result.Resize(rows, a.basis.cols);
        details::DenseMatMulRowMajorColMajor({item.result.Data(), a.basis.cols}, {C, cols}, {a.basis.data, a.basis.rows},
                                             rows, a.basis.cols, cols);
        C = item.result.Data();
        cols = a.basis.cols;
    }
    AddWithMirror(item.transposed, C, rows, cols, a.RowGroups(0), b.RowGroups(0), hessian);
}

// Groups (local 0, global 9, count 3) and (local 3, global 12, count 3) give 9, as does a single
// group of six at 9. A run starting at 10 gives -2, because 10 is not a multiple of 3.
int32_t AlignedSixDofStart(const ContactJac& jac, Span<const IndexGroup> groups) {
    if (groups.empty()) {
        return -1;
    }
    const IndexGroup& g = groups[0];
    const bool oneRun = groups.size() == 1 && g.count == 6;
    const bool twoHalves = groups.size() == 2 && g.count == 3 && groups[1].count == 3 && groups[1].localStart == 3 &&
                           groups[1].globalStart == g.globalStart + 3;
    // A basis rules the layout out, since the value columns then no longer map straight onto the
    // six dofs. Requiring a non-negative start keeps a real result distinct from the codes -1 and
    // -2.
    const bool aligned =
        !jac.HasBasis() && (oneRun || twoHalves) && g.localStart == 0 && g.globalStart >= 0 && g.globalStart % 3 == 0;
    return aligned ? g.globalStart : -2;
}

bool FindRigidPairSlots(const BlockSparseMatrixView<real, 3>& matrix, int32_t startA, int32_t startB,
                        RigidPairSlots& out) {
    if (startA < -1 || startB < -1) {
        return false;
    }
    // Filled locally and copied out only once every block is found, which leaves out untouched on
    // failure. Two sides without dofs succeed with empty slots.
    RigidPairSlots slots;
    slots.start[0] = startA;
    slots.start[1] = startB;
    const int32_t numBlockRows = matrix.BlockRows();
    for (int side = 0; side < 2; ++side) {
        if (slots.start[side] < 0) {
            continue;
        }
        for (int half = 0; half < 2; ++half) {
            // Six dofs span two block rows: a start of 9 covers block rows 3 and 4.
            const int32_t br = slots.start[side] / 3 + half;
            if (br >= numBlockRows) {
                return false;
            }
            const int64_t e = matrix._ptr[br];
            const int32_t length = int32_t(matrix._ptr[br + 1] - e);
            const int* columns = matrix._idx.data() + e;
            // The scalar rows of a block row are stored whole, one after another, so the next row
            // lies three floats per block further on.
            slots.stride[side][half] = 3 * length;
            for (int other = 0; other < 2; ++other) {
                if (slots.start[other] < 0) {
                    continue;
                }
                const int32_t column = slots.start[other] / 3;
                // The binary search relies on each block row's column indices being sorted.
                const int32_t k = int32_t(std::lower_bound(columns, columns + length, column) - columns);
                // The bound is tested first so that neither read passes the end of the row. Both
                // blocks must be neighbours, because the adders write six consecutive floats per
                // row.
                if (k + 1 >= length || columns[k] != column || columns[k + 1] != column + 1) {
                    return false;
                }
                // Each earlier block holds 9 values, and each block to the left in this row adds
                // 3. With e = 10, length 4 and k = 1, row 0 starts at 93 and row 1 at 93 + 12 =
                // 105.
                slots.at[side][half][other] = e * 9 + 3 * int64_t(k);
            }
        }
    }
    out = slots;
    return true;
}

namespace {

// Four lanes then two: lane-wise sums are the scalar sums.
inline void AddSix(float* __restrict dst, const float* __restrict src) {
    // Copying through memcpy lets dst and src have any float alignment, which slots need because
    // they can start at any multiple of three floats.
    Float4Lanes d;
    Float4Lanes t;
    std::memcpy(&d, dst, sizeof(d));
    std::memcpy(&t, src, sizeof(t));
    d += t;
    std::memcpy(dst, &d, sizeof(d));
    dst[4] += src[4];
    dst[5] += src[5];
}

// The six rows of a row-major 6 x 6 block added at the slot of side `side`'s rows and `other`'s
// columns.
inline void AddBlockAt(const RigidPairSlots& slots, float* values, int side, int other, const float* block) {
    for (int half = 0; half < 2; ++half) {
        float* row = values + slots.at[side][half][other];
        const int64_t stride = slots.stride[side][half];
        for (int r = 0; r < 3; ++r) {
            // Half 1 with r = 2 reads block row 5, floats 30 to 35.
            AddSix(row + r * stride, block + 6 * (3 * half + r));
        }
    }
}

inline void AddPartsAt(const RigidPairSlots& slots, float* values, int side, int other,
                       const Float4Lanes (&parts)[4][3]) {
    for (int half = 0; half < 2; ++half) {
        float* row = values + slots.at[side][half][other];
        const int64_t stride = slots.stride[side][half];
        for (int r = 0; r < 3; ++r) {
            // Parts 0 and 1 form the upper three rows and parts 2 and 3 the lower three, left part
            // first.
            AddSixFromLanes(row + r * stride, parts[2 * half][r], parts[2 * half + 1][r]);
        }
    }
}

} // namespace

void AddRigidPairPartsAtSlots(const RigidPairSlots& slots, float* values, const RigidPairBlockParts& parts) {
    const bool a = slots.start[0] >= 0;
    const bool b = slots.start[1] >= 0;
    if (a) {
        AddPartsAt(slots, values, 0, 0, parts.rows[0]);
    }
    if (b) {
        AddPartsAt(slots, values, 1, 1, parts.rows[1]);
    }
    // The coupling blocks need dofs on both sides. The mirror in rows[3] is taken as given, so the
    // caller must have filled it with the transpose of rows[2].
    if (a && b) {
        AddPartsAt(slots, values, 0, 1, parts.rows[2]);
        AddPartsAt(slots, values, 1, 0, parts.rows[3]);
    }
}

void AddRigidPairBlocksAtSlots(const RigidPairSlots& slots, float* values, const float* hAA, const float* hBB,
                               const float* hAB) {
    // Each entry takes one term, so the blocks may go in any order: the sums are those of adding
    // them row by row.
    const bool a = slots.start[0] >= 0;
    const bool b = slots.start[1] >= 0;
    if (a) {
        AddBlockAt(slots, values, 0, 0, hAA);
    }
    if (b) {
        AddBlockAt(slots, values, 1, 1, hBB);
    }
    if (a && b) {
        AddBlockAt(slots, values, 0, 1, hAB);
        // Row r of the mirror is column r of hAB, copied out because AddBlockAt reads its block by
        // rows.
        float hBA[36];
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < 6; ++c) {
                hBA[6 * r + c] = hAB[6 * c + r];
            }
        }
        AddBlockAt(slots, values, 1, 0, hBA);
    }
}

} // namespace tarvo
