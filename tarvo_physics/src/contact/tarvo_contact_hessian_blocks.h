#pragma once

// The Gauss-Newton blocks J^T K J of contact terms. While an evaluation walks the entries of one
// contact pair it groups up to six consecutive entries whose index lists agree in every record into
// a batch, fills each record's K*J buffers for the batch, and hands the batch to these kernels: one
// self item per record (its diagonal block) and one coupling item per two records (the block
// between them and its transpose). Items of records with a shared index list only accumulate over
// the whole evaluation and are finished once, projected through the records' bases, by the
// finalisers.

#include <cstdint>

#if defined(__AVX__)
#include <immintrin.h>
#endif

#include "contact/tarvo_contact_gradient.h"
#include "kernels/tarvo_float4_lanes.h"
#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"

namespace tarvo {

inline constexpr int32_t kMaxContactBatch = 6;

// The K*J products of one record for the entries of the current batch: buffer p (3 x n, row-major,
// n the record's value columns) belongs to batch position p. Sized once per evaluation.
struct ContactKJBatch {
    ContactKJBatch(const ContactJac* jac, Allocator* allocator);

    const ContactJac* jac = nullptr;
    RowMajorFloatMatrix kj[kMaxContactBatch];
};

// The diagonal block of one record: scattered per batch, or (shared index list) accumulated into a
// zeroed n x n block until FinalizeSelfBlock.
struct ContactSelfBlock {
    ContactSelfBlock(const ContactJac* jac, const ContactKJBatch* kjBatch, Allocator* scratch);

    const ContactJac* jac = nullptr;
    const ContactKJBatch* kjBatch = nullptr;
    bool deferred = false;
    RowMajorFloatMatrix block;
    Allocator* scratch = nullptr;
};

// The block between two records. When exactly one of them shares its index list, that one is b.
// accum is used as an n_b x n_a row-major matrix (zeroed when both share their lists); result is
// the block at rows of b and columns of a, transposed its mirror at rows of a and columns of b.
struct ContactCouplingBlock {
    ContactCouplingBlock(const ContactJac* first, const ContactJac* second, const ContactKJBatch* kjFirst,
                         const ContactKJBatch* kjSecond, Allocator* scratch);

    uint8_t swapped = 0;
    const ContactJac* a = nullptr;
    const ContactJac* b = nullptr;
    const ContactKJBatch* kjA = nullptr;
    const ContactKJBatch* kjB = nullptr;
    bool sharedA = false;
    bool sharedB = false;
    RowMajorFloatMatrix accum;
    RowMajorFloatMatrix transposed;
    RowMajorFloatMatrix result;
    Allocator* scratch = nullptr;
};

// One batch (samples[0..count), count 1 to 6, identical index lists in every record) into the self
// item's block, scattered at the groups of samples[0] unless deferred.
void AccumulateSelfBlockBatch(ContactSelfBlock& item, const int32_t* samples, int32_t count,
                              MatrixViewVariant& hessian);
// One batch into the coupling item: accumulated when both records share their lists, else formed
// (through b's basis when it has one) and added as result at (b, a) and its transpose at (a, b).
void AccumulateCouplingBlockBatch(ContactCouplingBlock& item, const int32_t* samples, int32_t count,
                                  MatrixViewVariant& hessian);
// The once-per-evaluation finish of deferred items: the self block as U^T S^T U (S without a basis)
// at list 0's groups; the coupling accumulator Y as U_b^T Y U_a at (b, a) and its transpose at
// (a, b), each basis factor present for the side that has one. Items not deferred are left alone.
void FinalizeSelfBlock(ContactSelfBlock& item, MatrixViewVariant& hessian);
void FinalizeCouplingBlock(ContactCouplingBlock& item, MatrixViewVariant& hessian);

// A side of a rigid pair whose rows are one run of six dofs on a block boundary (one group, or two
// of three when the record's lists are cut at three): its first dof, or -1 for a side with no dofs
// (a static collider) and -2 for any other layout. groups are the record's list-0 groups.
int32_t AlignedSixDofStart(const ContactJac& jac, Span<const IndexGroup> groups);

// Where the four 6 x 6 blocks of a rigid pair whose sides are each one run of six dofs on a block
// boundary sit in a 3-block matrix, found once for a kept pattern: for side s (0 the colliding
// actor, 1 the collider), its block row half h and the other side o, `at` is the value index of
// the first of the six entries of row 0 the pair adds there, and stride[s][h] the distance between
// consecutive rows of that block row. A side without dofs (start -1) has none.
struct RigidPairSlots {
    int32_t start[2] = {-1, -1};
    int64_t at[2][2][2] = {};
    int32_t stride[2][2] = {};
};

// Where a rigid pair's sides sit, found once for the records' index lists and kept while they
// hold: each side's AlignedSixDofStart and, when its blocks were found in the operator's pattern,
// their slots (whose starts are these).
struct RigidPairPlacement {
    int32_t start[2] = {-2, -2};
    const RigidPairSlots* slots = nullptr;
};

// The slots of the sides starting at dofs startA and startB (-1 for a side without dofs); false,
// with out unchanged, when either side is of another layout (-2) or the pattern lacks a block.
bool FindRigidPairSlots(const BlockSparseMatrixView<real, 3>& matrix, int32_t startA, int32_t startB,
                        RigidPairSlots& out);

// Adds the pair's blocks (row-major 6 x 6: A's, B's and the one at A's rows and B's columns, whose
// transpose goes to B's rows and A's columns) at the slots into values, entry by entry as the
// scatter through the pattern adds them.
void AddRigidPairBlocksAtSlots(const RigidPairSlots& slots, float* values, const float* hAA, const float* hBB,
                               const float* hAB);

// Adds the first three lanes of `first`, then those of `second`, to the six floats at target; the
// floats past them are neither read nor written.
inline void AddSixFromLanes(float* target, Float4Lanes first, Float4Lanes second) {
#if defined(__AVX__)
    using Float8Lanes = float __attribute__((vector_size(32)));
    const Float8Lanes six = __builtin_shufflevector(first, second, 0, 1, 2, 4, 5, 6, 7, 7);
    __m256 sum;
    __builtin_memcpy(&sum, &six, sizeof(sum));
    const __m256i firstSix = _mm256_setr_epi32(-1, -1, -1, -1, -1, -1, 0, 0);
    _mm256_maskstore_ps(target, firstSix, _mm256_add_ps(_mm256_maskload_ps(target, firstSix), sum));
#else
    for (int c = 0; c < 3; ++c) {
        target[c] += first[c];
        target[3 + c] += second[c];
    }
#endif
}

// A rigid pair's four 6 x 6 blocks as their 3 x 3 parts, each in rows of four lanes whose last lane
// carries nothing: rows[block][part][row], blocks A's, B's, the one at A's rows and B's columns and
// its transpose at B's rows and A's columns, parts [TT, TR; RT, RR] of each.
struct RigidPairBlockParts {
    Float4Lanes rows[4][4][3];
};

// Adds the blocks at the slots, entry by entry as AddRigidPairBlocksAtSlots adds them, each block
// row straight from its two parts' rows.
void AddRigidPairPartsAtSlots(const RigidPairSlots& slots, float* values, const RigidPairBlockParts& parts);

// Products of a Jacobian block J (n value columns of 3 floats) with a 3 x m row-major X (row
// stride xStride), each value formed as fma(j2, x2, fma(j1, x1, j0 * x0)), the add members adding
// the old value afterwards. Plain members: out (n x m) = or += J^T X. Transposed members:
// out (m x n) = or += X^T J. out has row stride outStride.
void JacTransposeMulSet(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J, int32_t m,
                        int32_t n);
void JacTransposeMulAdd(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J, int32_t m,
                        int32_t n);
void JacTransposeMulSetTransposed(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J,
                                  int32_t m, int32_t n);
void JacTransposeMulAddTransposed(float* out, int32_t outStride, const float* X, int32_t xStride, const float* J,
                                  int32_t m, int32_t n);
// Sizes out to n x m and sets it to J^T X.
void AssignJacTransposeProduct(RowMajorFloatMatrix& out, const float* X, const float* J, int32_t m, int32_t n);
// Sizes the item's result to (columns of U) x (columns of Y) and sets it to U^T Y, with U the basis
// of b (column-major n_b x r_b) and Y row-major n_b x yCols.
void ProjectCouplingBlock(ContactCouplingBlock& item, const float* Y, int32_t yCols);

} // namespace tarvo
