#pragma once

// Dense kernels of the multifrontal sparse direct solver: the in-place L*D*L^T of a block column's
// square diagonal block, the products that update a block column by the earlier ones and form a
// front's update matrix, the solve of the rows below a factored diagonal block, and the strip
// addition of the assembly. Every kernel exists for float and double unless it says otherwise.
//
// Products subtract (C -= A*B) unless they say otherwise and choose one of three tiers from their
// sizes alone:
//   - plain (register-blocked, no allocation) when rows < 16, cols < 6 or depth < 16;
//   - packed (rows of A packed into a panel, 16x6 float / 8x6 double register tiles) when
//     rows * cols * depth < 100000, counted in 64 bits;
//   - OpenBLAS sgemm/dgemm on one thread otherwise.
// The plain and packed tiers sum in fixed orders, so a product of given sizes gives the same bits on
// every run:
//   - plain: per element, the depth in groups of four (the group's second product rounded, then the
//     first, third and fourth fused in), each group sum added to a running sum that starts at zero,
//     the one to three leftover steps fused in one at a time, and the sum subtracted from C once;
//   - packed: per element one chain of fused multiply-adds from zero in increasing depth, subtracted
//     from C once.
// These are the tiers of the engine's dense products (gemm.h); the kernels here are their operand
// forms for the fronts, and share their code.
//
// No kernel allocates except the packed tier, whose scratch block lives in an arena inside its own
// stack frame (17616 bytes in float, 22416 in double: callers need that much stack) for depths up
// to 200 and takes a heap chunk above. std::bad_alloc from that chunk is the only exception that can
// leave a kernel; it is raised before the result is touched. Kernels keep no state and take no lock:
// calls on disjoint results may run on different threads at once.
//
// Counts are signed 32-bit integers and a count of zero or below is an empty product. Nothing is
// validated: shapes, strides and the absence of overlap between a result and its operands are the
// caller's duty.

#include <cstdint>
#include <type_traits>

#include "tarvo_core/export.h"

namespace tarvo::details {

// Non-owning operand view. A column-major operand has element (i, j) at data[i + j * colStride] and
// leaves rowStride at 0; a row-major one has it at data[i * rowStride + j] and leaves colStride at 0.
// Each kernel says which arrangement it reads for each operand.
template <typename T> struct StridedView {
    T* data = nullptr;
    int32_t rowStride = 0;
    int32_t colStride = 0;

    // A view of mutable elements serves where a view of constant ones is read.
    operator StridedView<const T>() const requires(!std::is_const_v<T>) { return {data, rowStride, colStride}; }
};

// A column-major block as the factorization and the solve kernels receive it.
template <typename T> struct BlockView {
    int32_t cols = 0;
    int32_t rows = 0;
    int32_t ld = 0;    // elements between the first elements of consecutive columns
    T* data = nullptr; // element (0, 0)
};

// Result of the factorization kernel: code 0 is success; detail carries nothing yet.
struct KernelStatus {
    int32_t code = 0;
    int64_t detail = 0;
};

// ---------------------------------------------------------------------------------------------
// Factorization of a diagonal block

// Factors the n x n block (n = block.rows) in place as L*D*L^T without pivoting and without any
// test of the pivots. Only the lower triangle with the diagonal is read as input. On return:
//   - below the diagonal: the unit lower factor L (its unit diagonal is not stored);
//   - on the diagonal: the reciprocal 1/d_j of each pivot;
//   - above the diagonal: entry (c, r), c < r, holds the unscaled value d_c * L(r, c) when column c
//     lies in a full 24-column panel and row r below that panel, or when both lie in the columns
//     after the last full panel; inside a full panel's 24 x 24 diagonal block it is scratch.
// Full 24-column panels first (each updated by the earlier panels through the 24-column panel
// product, its rows below in 6-column groups through the six-column product), then the remaining
// columns one at a time after one general product. A zero pivot leaves an infinite reciprocal and
// non-finite values after it; the code is still 0, and the caller judges the pivots. Nothing
// outside the block is read or written. Nothing is allocated for blocks of up to 200 columns (the
// fronts' have at most 96); in a larger block a packed product deeper than 200 takes a heap chunk
// and may throw std::bad_alloc.
template <typename T> TARVO_CORE_API KernelStatus LdltInPlace(const BlockView<T>& block);

// ---------------------------------------------------------------------------------------------
// Products with a column-major result

// Operand forms of C (rows x cols) -= A (rows x depth) * B (depth x cols), C and A column-major
// (read through their column strides).
enum class FrontalForm : int32_t {
    // B column-major with column stride 96, the block width of the wide factor storage; the view's
    // stride is not read. A block column updated by an earlier one.
    FixedStride96 = 0,
    // The same with column stride 6 (the narrow factor storage).
    FixedStride6 = 1,
    // 24 result columns (cols is not read); B column-major with its stride read from the view.
    // The panel update of the diagonal-block factorization.
    Columns24 = 2,
    // 6 result columns (cols is not read); B is G^T for a 6 x depth column-major G, handed over as
    // the row-major view of G^T (B(k, j) = G(j, k) at data[k * rowStride + j]). The update of a
    // 6-column group of the rows below a panel.
    Columns6 = 3,
    // B is the transpose of a cols x depth column-major matrix, handed over as its row-major view
    // (B(k, j) at data[k * rowStride + j]). The accumulating front update.
    TransposedB = 4,
};

// The plain tier alone, whatever the sizes; allocates nothing.
template <typename T, FrontalForm F>
TARVO_CORE_API void SmallMatMat(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B,
                                int32_t rows, int32_t cols, int32_t depth);

// The packed tier alone, whatever the sizes.
template <typename T, FrontalForm F>
TARVO_CORE_API void PackedMatMat(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B,
                                 int32_t rows, int32_t cols, int32_t depth);

// The three tiers, chosen by the rule above; OpenBLAS is called column-major with A not transposed,
// B not transposed (B transposed for Columns6 and TransposedB), alpha -1 and beta 1.
template <typename T, FrontalForm F>
TARVO_CORE_API void FrontalGemm(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B,
                                int32_t rows, int32_t cols, int32_t depth);

// Operands of the 24-column panel product, as the factorization hands them over: A (rows x depth)
// and B (depth x 24), both column-major. The row counts are carried for the caller's bookkeeping and
// are not read (the product's row count is its own argument).
template <typename T> struct PanelProductPair {
    int32_t aRows = 0;
    int32_t depth = 0;
    int32_t lda = 0;
    const T* a = nullptr;
    int32_t bRows = 0;
    int32_t ldb = 0;
    const T* b = nullptr;
};

// C (rows x 24) -= A * B: FrontalGemm in the Columns24 form (plain when rows < 16 or depth < 16,
// packed when 24 * rows * depth < 100000, OpenBLAS otherwise).
template <typename T>
TARVO_CORE_API void PanelGemm(const PanelProductPair<T>& ab, const StridedView<T>& C, int32_t rows);

// Overwriting products C := alpha * A * B^T over the TransposedB operands, which never read C: stale
// values in C, NaNs included, never reach the result. Each element is its sum in the tier's order
// multiplied once by alpha. The plain and the packed tier alone, whatever the sizes.
template <typename T>
TARVO_CORE_API void SmallMatMatScaled(const StridedView<T>& C, const StridedView<const T>& A,
                                      const StridedView<const T>& Bt, int32_t M, int32_t N, int32_t K, T alpha);
template <typename T>
TARVO_CORE_API void PackedMatMatScaled(const StridedView<T>& C, const StridedView<const T>& A,
                                       const StridedView<const T>& Bt, int32_t M, int32_t N, int32_t K, T alpha);

// How a front update product reaches its block.
enum class UpdateWrite : int32_t {
    Accumulate = 0, // C -= A * B^T
    Overwrite = 1,  // C := -A * B^T, C never read: the first contribution to a fresh update matrix
};

// One block of a front's update matrix: C (M x N, column-major) against A (M x K, column-major) and
// the row-major view Bt of B^T (B N x K column-major), by the tier rule. Accumulate is FrontalGemm
// in the TransposedB form; Overwrite runs SmallMatMatScaled or PackedMatMatScaled with alpha -1,
// or OpenBLAS (column-major, A not transposed, B transposed, alpha -1, beta 0).
template <typename T>
TARVO_CORE_API void FrontUpdateProduct(const StridedView<T>& C, const StridedView<const T>& A,
                                       const StridedView<const T>& Bt, int32_t M, int32_t N, int32_t K,
                                       UpdateWrite write);

// Packed tile write-backs: C(r0 + r, c0 + c) -= tile[H * c + r] for c < columns and the rows r < H
// with r0 + r < rowBound (H = 16, 8 or 4; C column-major through its column stride). A tile that
// lies wholly above the bound is subtracted as whole vectors, a crossing one value by value; nothing
// happens when r0 >= rowBound or columns <= 0. PanelUpdateKernel16 is float, PanelUpdateKernel4
// double, PanelUpdateKernel8 both.
template <typename T>
TARVO_CORE_API void PanelUpdateKernel16(const T* tile, int32_t r0, int32_t c0, int32_t rowBound, int32_t columns,
                                        const StridedView<T>& C);
template <typename T>
TARVO_CORE_API void PanelUpdateKernel8(const T* tile, int32_t r0, int32_t c0, int32_t rowBound, int32_t columns,
                                       const StridedView<T>& C);
template <typename T>
TARVO_CORE_API void PanelUpdateKernel4(const T* tile, int32_t r0, int32_t c0, int32_t rowBound, int32_t columns,
                                       const StridedView<T>& C);

// ---------------------------------------------------------------------------------------------
// Products with a row-major result (the rows below a diagonal block seen transposed)

// C (M x N, row-major through its row stride) -= A (M x K, column-major through its column stride)
// * B (K x N, row-major through its row stride). In column-major terms: C^T -= B^T * A^T, so the
// solved columns of the rows below a diagonal block update the later ones. Tiers: plain unless
// M >= 16, N >= 6 and K >= 16; then packed on the transposed problem below 100000 multiply-adds, else
// OpenBLAS row-major with A transposed, B not transposed, alpha -1, beta 1.
template <typename T>
TARVO_CORE_API void GemmNT(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B,
                           int32_t M, int32_t N, int32_t K);

// Operands of the 24-row panel product: A (24 x depth, column-major: the panel's rows of the
// factored diagonal block) and B, the solved columns of the rows below seen row-major (depth x N):
// its view's ld is B's row stride.
template <typename T> struct PanelNTProduct {
    int32_t depth = 0;
    int32_t lda = 0;
    const T* a = nullptr;
    const BlockView<T>* b = nullptr;
};

// C (24 x N, row-major) -= A * B: GemmNT with the row count fixed at 24 (plain when N < 6 or
// depth < 16, packed when 24 * N * depth < 100000, OpenBLAS otherwise). In the solve of the rows
// below a diagonal block it subtracts the solved columns [0, off) from the panel [off, off + 24).
template <typename T> TARVO_CORE_API void PanelGemmNT(const PanelNTProduct<T>& ab, const StridedView<T>& C, int32_t N);

// ---------------------------------------------------------------------------------------------
// Solve of the rows below a factored diagonal block

// Columns [first, first + count) of a block.
template <typename T> struct TailColumns {
    const BlockView<T>* block = nullptr;
    int32_t first = 0;
    int32_t count = 0;
};

// The columns after the last full 24-column panel of X = A21 * L11^-T, in place and unscaled. X
// (x.block: R = its rows, its ld and data) holds the rows below the diagonal block; L (l.block: its
// ld and data) is the factored diagonal block, of which only the entries below the diagonal are
// read (unit diagonal implied). Both records carry the same first column a and count I; columns
// 0 .. a-1 of X must already hold their final values. For every row s:
//   1. X(s, a+i) -= sum over c < a of X(s, c) * L(a+i, c), for all i at once through GemmNT;
//   2. for i = 1 .. I-1, X(s, a+i) -= sum over c < i of X(s, a+c) * L(a+i, a+c): one fused
//      multiply-subtract at a time when R = 1, otherwise the sum of each column formed in the plain
//      order and subtracted once (StridedDotKernel in double, PanelMatMatKernel in float).
template <typename T> TARVO_CORE_API void OffDiagonalSolveTail(const TailColumns<T>& x, const TailColumns<T>& l);

// ---------------------------------------------------------------------------------------------
// Assembly

// D(r, j) = S(r, j) + D(r, j) for r < rows and the four columns j = 0..3; D and S column-major
// through their column strides, not overlapping. rows <= 0 does nothing. Float only.
template <typename T>
TARVO_CORE_API void AccumulateStrip4(const StridedView<T>& D, const StridedView<const T>& S, int32_t rows);

} // namespace tarvo::details
