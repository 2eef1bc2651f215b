// Dense kernels of the sparse direct solver's fronts (see tarvo_core/linear_algebra/frontal_kernels.h).
//
// The products are the operand forms of the engine's dense product kernels: every dispatcher here is
// an instance of tarvo::details::Gemm, every tier entry point an instance of its plain (strip) or
// packed (blocked) kernel, so both share one summation order and one tier rule with the dense
// factorizations. Only what those kernels lack is written here: the overwriting products with a
// scale factor, the off-diagonal solve tail and the strip addition.

#include "tarvo_core/linear_algebra/frontal_kernels.h"

#include <cmath>

#include "linear_algebra/gemm_kernels.h"
#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/ldlt.h"

namespace tarvo::details {

namespace {

using krylov::Direction;

// Only the column stride is kept, so elements of one column must be adjacent in memory. Callers
// may therefore leave the view's row stride at 0, as PanelGemm does.
template <typename T> ColMajorAccessor<T> ColumnMajor(const StridedView<T>& v) {
    return {v.data, v.colStride};
}
// Mirror case: element (i, j) is read at data + i * rowStride + j, and the column stride is
// dropped. Applied to a column-major matrix with its leading dimension as row stride, it yields
// the transpose without copying.
template <typename T> RowMajorAccessor<T> RowMajor(const StridedView<T>& v) {
    return {v.data, v.rowStride};
}

// Layout of B, fixed column count and fixed column stride of B (-1: read at run time) of each form.
template <FrontalForm F> struct FormTraits;
// Column j of B starts at data + 96 * j whatever colStride the view carries, so a caller must
// really have B laid out with that stride.
template <> struct FormTraits<FrontalForm::FixedStride96> {
    static constexpr Direction kB = Direction::ColMajor;
    static constexpr int kCols = -1;
    static constexpr int32_t kBStride = 96;
};
template <> struct FormTraits<FrontalForm::FixedStride6> {
    static constexpr Direction kB = Direction::ColMajor;
    static constexpr int kCols = -1;
    static constexpr int32_t kBStride = 6;
};
// The result is always 24 columns wide here; the column count a caller passes is replaced by this
// constant in Columns().
template <> struct FormTraits<FrontalForm::Columns24> {
    static constexpr Direction kB = Direction::ColMajor;
    static constexpr int kCols = 24;
    static constexpr int32_t kBStride = -1;
};
// The only form that fixes the column count and also reads B by rows: element (k, j) lies at k *
// rowStride + j, with j below 6.
template <> struct FormTraits<FrontalForm::Columns6> {
    static constexpr Direction kB = Direction::RowMajor;
    static constexpr int kCols = 6;
    static constexpr int32_t kBStride = -1;
};
template <> struct FormTraits<FrontalForm::TransposedB> {
    static constexpr Direction kB = Direction::RowMajor;
    static constexpr int kCols = -1;
    static constexpr int32_t kBStride = -1;
};

// The return type depends on the form, so the branch has to be `if constexpr`: the accessor built
// in the other branch would not convert to it.
template <typename T, FrontalForm F>
LayoutAccessor<const T, FormTraits<F>::kB> RightOperand(const StridedView<const T>& B) {
    using Form = FormTraits<F>;
    if constexpr (Form::kB == Direction::ColMajor) {
        // A positive constant wins over the view's stride. With FixedStride6, column 3 starts at
        // element 18 even if B.colStride says otherwise; with Columns24 the constant is -1 and
        // B.colStride is used.
        return {B.data, Form::kBStride > 0 ? Form::kBStride : B.colStride};
    } else {
        return {B.data, B.rowStride};
    }
}

// Keeps the run-time count equal to the compile-time one handed to Gemm, so the two cannot
// disagree for the fixed-width forms.
template <FrontalForm F> int32_t Columns(int32_t cols) {
    return FormTraits<F>::kCols > 0 ? FormTraits<F>::kCols : cols;
}

// C := alpha * C over the M x N block, one rounded multiplication per element.
template <typename T> void ScaleBlock(const StridedView<T>& C, int32_t M, int32_t N, T alpha) {
    // The exact comparison skips a pass that would change no value. There is no such shortcut for
    // zero: the elements are still multiplied, so a NaN or infinity in C does not turn into 0.
    if (alpha == T(1)) {
        return;
    }
    for (int32_t j = 0; j < N; ++j) {
        // Widened before multiplying: column 50000 with stride 50000 is offset 2.5e9, which no
        // longer fits in 32 bits.
        T* col = C.data + int64_t(j) * C.colStride;
        for (int32_t i = 0; i < M; ++i) {
            col[i] = alpha * col[i];
        }
    }
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Factorization of a diagonal block

template <typename T> KernelStatus LdltInPlace(const BlockView<T>& block) {
    // block.rows is the only size passed, so the block is treated as square and overwritten with
    // its factor. The status returned below is a default value that does not depend on the pivots.
    LdltFactorizeUnchecked<T>(block.data, block.rows, block.ld);
    return {};
}

template KernelStatus LdltInPlace<float>(const BlockView<float>&);
template KernelStatus LdltInPlace<double>(const BlockView<double>&);

// ---------------------------------------------------------------------------------------------
// Products with a column-major result

template <typename T, FrontalForm F>
void SmallMatMat(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B, int32_t rows,
                 int32_t cols, int32_t depth) {
    // The -1 leaves the depth to run time, and false selects the grouped summation: at depth 6,
    // products 0 to 3 form one partial sum added to the accumulator, then products 4 and 5 are
    // fused in singly. The packed kernel sums as one chain, so the two may round differently.
    MatMatStripKernel<T, GemmOp::Subtract, -1, false>(ColumnMajor(C), ColumnMajor(A), RightOperand<T, F>(B), rows,
                                                      Columns<F>(cols), depth);
}

template <typename T, FrontalForm F>
void PackedMatMat(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B, int32_t rows,
                  int32_t cols, int32_t depth) {
    // A and the full six-column blocks of B are read in place; only a remainder of cols % 6
    // columns is copied. Columns24 (four blocks) and Columns6 (one block) therefore never pack B.
    MatMatBlocked<T, GemmOp::Subtract, -1>(ColumnMajor(C), ColumnMajor(A), RightOperand<T, F>(B), rows,
                                           Columns<F>(cols), depth);
}

template <typename T, FrontalForm F>
void FrontalGemm(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B, int32_t rows,
                 int32_t cols, int32_t depth) {
    using Form = FormTraits<F>;
    // The fixed column count is part of the template arguments, so it selects a separate instance
    // of Gemm. Those for 24 and 6 columns are listed in the gemm_instances files for both element
    // types; a form with another count needs its own entry there.
    Gemm<T, GemmOp::Subtract, Direction::ColMajor, Direction::ColMajor, Form::kB, -1, Form::kCols, -1>(
        ColumnMajor(C), ColumnMajor(A), RightOperand<T, F>(B), rows, Columns<F>(cols), depth);
}

// Instantiates the three entry points of one form together. The last declaration has no semicolon,
// so each use supplies it.
#define TARVO_FRONTAL_FORM_INSTANCES(T, F)                                                                             \
    template void SmallMatMat<T, FrontalForm::F>(const StridedView<T>&, const StridedView<const T>&,                   \
                                                 const StridedView<const T>&, int32_t, int32_t, int32_t);              \
    template void PackedMatMat<T, FrontalForm::F>(const StridedView<T>&, const StridedView<const T>&,                  \
                                                  const StridedView<const T>&, int32_t, int32_t, int32_t);             \
    template void FrontalGemm<T, FrontalForm::F>(const StridedView<T>&, const StridedView<const T>&,                   \
                                                 const StridedView<const T>&, int32_t, int32_t, int32_t)

// The templates are defined in this source file, so other translation units can link only to the
// combinations listed here. A new form needs its FormTraits specialization and one line per
// element type.
TARVO_FRONTAL_FORM_INSTANCES(float, FixedStride96);
TARVO_FRONTAL_FORM_INSTANCES(float, FixedStride6);
TARVO_FRONTAL_FORM_INSTANCES(float, Columns24);
TARVO_FRONTAL_FORM_INSTANCES(float, Columns6);
TARVO_FRONTAL_FORM_INSTANCES(float, TransposedB);
TARVO_FRONTAL_FORM_INSTANCES(double, FixedStride96);
TARVO_FRONTAL_FORM_INSTANCES(double, FixedStride6);
TARVO_FRONTAL_FORM_INSTANCES(double, Columns24);
TARVO_FRONTAL_FORM_INSTANCES(double, Columns6);
TARVO_FRONTAL_FORM_INSTANCES(double, TransposedB);

template <typename T> void PanelGemm(const PanelProductPair<T>& ab, const StridedView<T>& C, int32_t rows) {
    // The zeros are row strides that the column-major accessors never read. C must have room for
    // 24 full columns; only its row count varies.
    FrontalGemm<T, FrontalForm::Columns24>(C, {ab.a, 0, ab.lda}, {ab.b, 0, ab.ldb}, rows, 24, ab.depth);
}

template void PanelGemm<float>(const PanelProductPair<float>&, const StridedView<float>&, int32_t);
template void PanelGemm<double>(const PanelProductPair<double>&, const StridedView<double>&, int32_t);

template <typename T>
void SmallMatMatScaled(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& Bt,
                       int32_t M, int32_t N, int32_t K, T alpha) {
    // The assigning kernel writes each finished sum without reading C; alpha then meets the sum once.
    MatMatStripKernel<T, GemmOp::Assign, -1, false>(ColumnMajor(C), ColumnMajor(A), RowMajor(Bt), M, N, K);
    // Scaling is a second pass because the kernel takes no factor. For alpha = -1 it is an exact
    // negation, so the result carries no rounding beyond that of the sum.
    ScaleBlock(C, M, N, alpha);
}

template <typename T>
void PackedMatMatScaled(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& Bt,
                        int32_t M, int32_t N, int32_t K, T alpha) {
    // Assign keeps the old contents of C out of the result, so C may be uninitialized on entry.
    // The scale pass must come after this call, once every element holds its full sum.
    MatMatBlocked<T, GemmOp::Assign, -1>(ColumnMajor(C), ColumnMajor(A), RowMajor(Bt), M, N, K);
    ScaleBlock(C, M, N, alpha);
}

template <typename T>
void FrontUpdateProduct(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& Bt,
                        int32_t M, int32_t N, int32_t K, UpdateWrite write) {
    // Both modes apply the product with a minus sign: Accumulate computes C - A * Bt, the other
    // mode stores -(A * Bt) and ignores what C held. The second suits a target that has not been
    // cleared.
    if (write == UpdateWrite::Accumulate) {
        FrontalGemm<T, FrontalForm::TransposedB>(C, A, Bt, M, N, K);
        return;
    }
    // One short dimension is enough for the strip kernel, however large the others are: 15 x 500 x
    // 500 stays here, while 16 x 6 x 16 already goes to the blocked one. This path bypasses Gemm,
    // so it picks and traces its tier itself.
    if (M < 16 || N < 6 || K < 16) {
        TracePath<T>(GemmPath::Strip, M, N, K);
        SmallMatMatScaled<T>(C, A, Bt, M, N, K, T(-1));
    } else if (int64_t(M) * int64_t(N) * int64_t(K) < 100000) {
        // The product of the sizes is formed in 64 bits, since 2000 x 2000 x 2000 would overflow
        // 32. For example 48 x 40 x 48 = 92160 is blocked, and 64 x 40 x 40 = 102400 goes to BLAS.
        TracePath<T>(GemmPath::Blocked, M, N, K);
        PackedMatMatScaled<T>(C, A, Bt, M, N, K, T(-1));
    } else {
        TracePath<T>(GemmPath::Blas, M, N, K);
        // BLAS is told that everything is column-major, so the row-major Bt is described as the
        // transpose of a column-major matrix whose leading dimension is Bt.rowStride. A beta of
        // zero makes BLAS overwrite C without needing valid input there.
        BlasGemm(kCblasColMajor, kCblasNoTrans, kCblasTrans, M, N, K, T(-1), A.data, A.colStride, Bt.data, Bt.rowStride,
                 T(0), C.data, C.colStride);
    }
}

#define TARVO_FRONT_UPDATE_INSTANCES(T)                                                                                \
    template void SmallMatMatScaled<T>(const StridedView<T>&, const StridedView<const T>&,                             \
                                       const StridedView<const T>&, int32_t, int32_t, int32_t, T);                     \
    template void PackedMatMatScaled<T>(const StridedView<T>&, const StridedView<const T>&,                            \
                                        const StridedView<const T>&, int32_t, int32_t, int32_t, T);                    \
    template void FrontUpdateProduct<T>(const StridedView<T>&, const StridedView<const T>&,                            \
                                        const StridedView<const T>&, int32_t, int32_t, int32_t, UpdateWrite)

// The write mode is a run-time argument, so one instance per element type serves both modes.
TARVO_FRONT_UPDATE_INSTANCES(float);
TARVO_FRONT_UPDATE_INSTANCES(double);

template <typename T>
void PanelUpdateKernel16(const T* tile, int32_t r0, int32_t c0, int32_t rowBound, int32_t columns,
                         const StridedView<T>& C) {
    // The tile height is a template constant, while rowBound and columns are passed on at run
    // time. The operation is fixed to Subtract, and C must be column-major.
    ApplyDenseBlock<T, 16, GemmOp::Subtract>(tile, r0, c0, rowBound, columns, ColumnMajor(C));
}
template <typename T>
void PanelUpdateKernel8(const T* tile, int32_t r0, int32_t c0, int32_t rowBound, int32_t columns,
                        const StridedView<T>& C) {
    ApplyDenseBlock<T, 8, GemmOp::Subtract>(tile, r0, c0, rowBound, columns, ColumnMajor(C));
}
template <typename T>
void PanelUpdateKernel4(const T* tile, int32_t r0, int32_t c0, int32_t rowBound, int32_t columns,
                        const StridedView<T>& C) {
    ApplyDenseBlock<T, 4, GemmOp::Subtract>(tile, r0, c0, rowBound, columns, ColumnMajor(C));
}

// Float gets heights 16 and 8, double 8 and 4: the full and half panel heights that MatMatBlocked
// uses for each type. Other pairings are not instantiated and would fail to link.
template void PanelUpdateKernel16<float>(const float*, int32_t, int32_t, int32_t, int32_t, const StridedView<float>&);
template void PanelUpdateKernel8<float>(const float*, int32_t, int32_t, int32_t, int32_t, const StridedView<float>&);
template void PanelUpdateKernel8<double>(const double*, int32_t, int32_t, int32_t, int32_t, const StridedView<double>&);
template void PanelUpdateKernel4<double>(const double*, int32_t, int32_t, int32_t, int32_t, const StridedView<double>&);

// ---------------------------------------------------------------------------------------------
// Products with a row-major result

template <typename T>
void GemmNT(const StridedView<T>& C, const StridedView<const T>& A, const StridedView<const T>& B, int32_t M, int32_t N,
            int32_t K) {
    // Only C.rowStride, A.colStride and B.rowStride are used, so the remaining strides may be
    // zero, as in the call from OffDiagonalSolveTail.
    Gemm<T, GemmOp::Subtract, Direction::RowMajor, Direction::ColMajor, Direction::RowMajor>(
        RowMajor(C), ColumnMajor(A), RowMajor(B), M, N, K);
}

template <typename T> void PanelGemmNT(const PanelNTProduct<T>& ab, const StridedView<T>& C, int32_t N) {
    // The height 24 appears both as template argument and as run-time size, and the two must stay
    // equal. ab.b is dereferenced, so it must point to a block; its leading dimension serves as
    // row stride, which makes the product use that block transposed.
    Gemm<T, GemmOp::Subtract, Direction::RowMajor, Direction::ColMajor, Direction::RowMajor, 24, -1, -1>(
        RowMajor(C), ColMajorAccessor<const T>{ab.a, ab.lda}, RowMajorAccessor<const T>{ab.b->data, ab.b->ld}, 24, N,
        ab.depth);
}

template void GemmNT<float>(const StridedView<float>&, const StridedView<const float>&, const StridedView<const float>&,
                            int32_t, int32_t, int32_t);
template void GemmNT<double>(const StridedView<double>&, const StridedView<const double>&,
                             const StridedView<const double>&, int32_t, int32_t, int32_t);
template void PanelGemmNT<float>(const PanelNTProduct<float>&, const StridedView<float>&, int32_t);
template void PanelGemmNT<double>(const PanelNTProduct<double>&, const StridedView<double>&, int32_t);

// ---------------------------------------------------------------------------------------------
// Solve of the rows below a factored diagonal block

namespace {

// Column a+i of X minus its earlier tail columns a .. a+i-1 weighted by row a+i of L, summed in the
// plain order and subtracted once per row.
inline void SubtractEarlierTailColumns(double* y, const double* lRow, int32_t ldl, const double* xTail, int32_t ldx,
                                       int32_t R, int32_t i) {
    // Overload resolution on the element type picks the kernel. Here the row of L is the left
    // operand and the tail columns, read as rows, the right one; the float overload passes them
    // the other way round. Both subtract the sum over c < i of L(a+i, a+c) times tail column c.
    StridedDotKernel<double>(y, ColMajorAccessor<const double>{lRow, ldl}, RowMajorAccessor<const double>{xTail, ldx},
                             R, i);
}
inline void SubtractEarlierTailColumns(float* y, const float* lRow, int32_t ldl, const float* xTail, int32_t ldx,
                                       int32_t R, int32_t i) {
    PanelMatMatKernel(y, ColMajorAccessor<const float>{xTail, ldx}, RowMajorAccessor<const float>{lRow, ldl}, R, i);
}

} // namespace

// Finishes columns a to a + count - 1 of X once columns 0 to a - 1 are final. With a = 24 and
// count = 3, the product first removes columns 0 to 23 from all three; then column 25 subtracts
// its share of 24, and column 26 those of 24 and 25. The diagonal of L is never read, so it counts
// as one, and no pivot is divided out. The column range comes from x alone; l supplies only its
// block.
template <typename T> void OffDiagonalSolveTail(const TailColumns<T>& x, const TailColumns<T>& l) {
    const BlockView<T>& X = *x.block;
    const BlockView<T>& L = *l.block;
    const int32_t a = x.first;
    const int32_t count = x.count;
    const int32_t R = X.rows;
    const int64_t ldx = X.ld;
    const int64_t ldl = L.ld;
    T* tail = X.data + a * ldx;
    // With a = 0 there are no solved columns to subtract, and the loop below does the whole solve.
    if (a >= 1) {
        // Row-major arrangement: the tail columns are the rows of C, the solved columns those of B.
        GemmNT<T>({tail, X.ld, 0}, {L.data + a, 0, L.ld}, {X.data, X.ld, 0}, count, R, a);
    }
    // Starts at 1 because the first tail column depends only on columns before a. The order must
    // be ascending: column i reads tail columns 0 to i - 1 in their final state.
    for (int32_t i = 1; i < count; ++i) {
        // Points at L(a+i, a), and stepping by ldl walks along that row. For a = 24 and i = 2 it
        // starts at L(26, 24) and the loop uses L(26, 24) and L(26, 25).
        const T* lRow = L.data + (a + i) + a * ldl;
        T* column = tail + i * ldx;
        // A single row is handled as a scalar chain that starts from the stored value and rounds
        // once per step. Larger R sums the products first and subtracts once, so the same data can
        // differ in the last bits between the two branches.
        if (R == 1) {
            T v = column[0];
            for (int32_t c = 0; c < i; ++c) {
                v = std::fma(-lRow[c * ldl], tail[c * ldx], v);
            }
            column[0] = v;
        } else {
            SubtractEarlierTailColumns(column, lRow, L.ld, tail, X.ld, R, i);
        }
    }
}

template void OffDiagonalSolveTail<float>(const TailColumns<float>&, const TailColumns<float>&);
template void OffDiagonalSolveTail<double>(const TailColumns<double>&, const TailColumns<double>&);

// ---------------------------------------------------------------------------------------------
// Assembly

template <typename T> void AccumulateStrip4(const StridedView<T>& D, const StridedView<const T>& S, int32_t rows) {
    for (int64_t j = 0; j < 4; ++j) {
        // __restrict promises that source and destination columns do not overlap, which lets the
        // loop be vectorized without an alias check; callers must keep that promise.
        T* __restrict d = D.data + j * D.colStride;
        const T* __restrict s = S.data + j * S.colStride;
        for (int32_t r = 0; r < rows; ++r) {
            d[r] = s[r] + d[r];
        }
    }
}

// Only float is instantiated, so a call with double from another source file would not link.
template void AccumulateStrip4<float>(const StridedView<float>&, const StridedView<const float>&, int32_t);

} // namespace tarvo::details
