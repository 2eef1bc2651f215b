#pragma once

// Dense product kernels over strided operand records.
//
// Every dense matrix-matrix product goes through Gemm, which picks one of three ways of computing
// C op= A*B from the sizes alone:
//   - a small unblocked kernel (strip form for a column-major left operand, dot form for a
//     row-major one) when M < 16, N < 6 or K < 16;
//   - the blocked kernel (16x6 float / 8x6 double register tiles over packed panels of A) when
//     M*N*K < 100000;
//   - OpenBLAS sgemm/dgemm, single-threaded, otherwise.
// The three paths sum in different orders, so their results agree to rounding only; a product of
// given sizes always takes the same path and gives the same bits on every run.
//
// The engine's own kernels exist for AVX2 and for AVX-512; the processor decides at start-up which
// of them run (DenseKernelPath below). Both compute every element with the same operations in the
// same order, so results never depend on the path.
//
// Kernels check nothing: shapes, strides and aliasing are the caller's duty. They return nothing;
// the only failure is std::bad_alloc from the blocked kernel's scratch (depth above 200), raised
// before the result is touched.

#include <cstdint>
#include <type_traits>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_enums.h"

namespace tarvo::details {

enum class GemmOp : int32_t {
    Assign = 0,   // C = A*B
    Add = 1,      // C += A*B
    Subtract = 2, // C -= A*B
};

// Strided operand record. A step is either fixed at 1 by the type or held at run time (-1).
// Column-major operands are Accessor<T, 1, -1>: element (i, j) at data[i + j * colStride].
// Row-major operands are Accessor<T, -1, 1>: element (i, j) at data[i * rowStride + j].
// Sizes travel beside the record.
template <typename T, int RowStep, int ColStep> struct Accessor;

template <typename T> struct Accessor<T, 1, -1> {
    using Element = T;
    static constexpr krylov::Direction kDirection = krylov::Direction::ColMajor;

    T* data = nullptr;
    int32_t colStride = 0;

    T& operator()(int64_t i, int64_t j) const { return data[i + j * colStride]; }
    int32_t Stride() const { return colStride; }
};

template <typename T> struct Accessor<T, -1, 1> {
    using Element = T;
    static constexpr krylov::Direction kDirection = krylov::Direction::RowMajor;

    T* data = nullptr;
    int32_t rowStride = 0;

    T& operator()(int64_t i, int64_t j) const { return data[i * rowStride + j]; }
    int32_t Stride() const { return rowStride; }
};

template <typename T> using ColMajorAccessor = Accessor<T, 1, -1>;
template <typename T> using RowMajorAccessor = Accessor<T, -1, 1>;

template <typename T, krylov::Direction D>
using LayoutAccessor = std::conditional_t<D == krylov::Direction::ColMajor, ColMajorAccessor<T>, RowMajorAccessor<T>>;

// The same memory read as the transposed matrix: the layout flips and the stride stays.
template <typename T> inline RowMajorAccessor<T> Transposed(const ColMajorAccessor<T>& a) {
    return {a.data, a.colStride};
}
template <typename T> inline ColMajorAccessor<T> Transposed(const RowMajorAccessor<T>& a) {
    return {a.data, a.rowStride};
}

// How results reach a destination: added into it (Add) or written over it (Assign).
enum class DestOp : int32_t {
    Add = 0,
    Assign = 1,
};

// A destination operand together with the way results reach it.
template <DestOp Op, typename Acc> struct DestinationAccessor {
    static constexpr DestOp kOp = Op;
    Acc acc;
};

// C op= A*B over rows 0..M-1, columns 0..N-1 and depth 0..K-1. A positive FixedM/FixedN/FixedK
// compiles that size in; the matching run-time argument is then ignored. Instances exist for
// float and double, every operation, every combination of layouts, and the fixed sizes the
// factorizations and constraint blocks use (see gemm_instances_*.cpp).
template <typename T, GemmOp Op, krylov::Direction LC, krylov::Direction LA, krylov::Direction LB, int FixedM = -1,
          int FixedN = -1, int FixedK = -1>
TARVO_CORE_API void Gemm(const LayoutAccessor<T, LC>& C, const LayoutAccessor<const T, LA>& A,
                         const LayoutAccessor<const T, LB>& B, int32_t M, int32_t N, int32_t K);

// C = A*B into a row-major destination (A column-major, B row-major): OpenBLAS from 100000
// multiply-adds on (with M >= 16, N >= 6 and K >= 16), the blocked kernel on the transposed
// problem below that, the panel kernels for small shapes. The row-major form of the split-K
// product uses it for its parts.
template <typename T>
inline void GemmRowMajor(const RowMajorAccessor<T>& C, const ColMajorAccessor<const T>& A,
                         const RowMajorAccessor<const T>& B, int32_t M, int32_t N, int32_t K) {
    Gemm<T, GemmOp::Assign, krylov::Direction::RowMajor, krylov::Direction::ColMajor, krylov::Direction::RowMajor>(
        C, A, B, M, N, K);
}

// C += A*B for a column-major A and a row-wise B (read column-major, B's memory is the N x K
// matrix B^T, so this is also C += A*B^T).
TARVO_CORE_API void DenseMatMulAddTransposed(const ColMajorAccessor<float>& C, const ColMajorAccessor<const float>& A,
                                             const RowMajorAccessor<const float>& B, int32_t M, int32_t N, int32_t K);

// Matrix-vector products y op= A*x. They never dispatch: the dot form (row-major A) takes rows in
// groups of 8, the strip form (column-major A) in strips of 32, 16 and one of 1..15. y holds m
// values, x holds n values.
TARVO_CORE_API void DenseMatVec8(float* y, const RowMajorAccessor<const float>& A, const float* x, int32_t m,
                                 int32_t n); // y = A*x
template <typename T>
TARVO_CORE_API void MatVecKernel(T* y, const RowMajorAccessor<const T>& A, const T* x, int32_t m,
                                 int32_t n); // y -= A*x
TARVO_CORE_API void DenseMatVec(float* y, const ColMajorAccessor<const float>& A, const float* x, int32_t m,
                                int32_t n); // y = A*x
TARVO_CORE_API void DenseMatVec32(float* y, const ColMajorAccessor<const float>& A, const float* x, int32_t m,
                                  int32_t n); // y += A*x
// y(0..n-1) += alpha * A(0..n-1, 0..m-1) * x(0..m-1), A column-major: each row's dot product is
// summed in column order with fused multiply-adds from zero, then scaled and added with one more,
// so every row equals the scalar loop bit for bit. Rows in blocks of 32, one of 16, then 1..15.
TARVO_CORE_API void ScaledMatVecAdd(float* y, const ColMajorAccessor<const float>& A, const float* x, int32_t n,
                                    int32_t m, float alpha);

// Update kernels of the factorizations. All subtract.
// y(0..M-1) -= A(0..M-1, 0..K-1) * x(0..K-1); A column-major, x and y contiguous.
template <typename T>
TARVO_CORE_API void MatMatSubtractKernel(T* y, const ColMajorAccessor<const T>& A, const T* x, int32_t M, int32_t K);
// The same with x(k) = x.data[k * x.rowStride] (a row of a column-major factor).
TARVO_CORE_API void PanelMatMatKernel(float* y, const ColMajorAccessor<const float>& A,
                                      const RowMajorAccessor<const float>& x, int32_t M, int32_t K);
// y(i) -= sum_k x.data[k * x.colStride] * B(k, i) for i < M, k < K; B row-major K x M.
template <typename T>
TARVO_CORE_API void StridedDotKernel(T* y, const ColMajorAccessor<const T>& x, const RowMajorAccessor<const T>& B,
                                     int32_t M, int32_t K);
// y(0..N-1) -= x(0..K-1) * B(0..K-1, 0..N-1), double, B row-major: the one-row update of the
// inverse from LDLT factors.
TARVO_CORE_API void RowMajorOneRowUpdate(double* y, const double* x, const RowMajorAccessor<const double>& B, int32_t N,
                                         int32_t K);

} // namespace tarvo::details

namespace tarvo {

// 32 contiguous values to or from a destination with an element step; plain copies for step 1.
TARVO_CORE_API void StoreBlockStrided(float* dst, int32_t step, const float* src32);
TARVO_CORE_API void LoadBlockStrided(float* dst32, const float* src, int32_t step);

} // namespace tarvo

namespace tarvo::details {

// Test and diagnostics seam: while a trace function is installed, every product reports the path
// it took and the shape of its panels. Installing and removing it must not race with products.
enum class GemmPath : int32_t {
    Strip = 0,             // strip form on C op= A*B
    StripTransposed = 1,   // strip form on C^T op= B^T*A^T
    Dot = 2,               // dot form on C op= A*B
    Blocked = 3,           // blocked kernel on C op= A*B
    BlockedTransposed = 4, // blocked kernel on C^T op= B^T*A^T
    Blas = 5,              // OpenBLAS
};

enum class GemmTraceKind : int32_t {
    Path = 0,           // path: the path a Gemm call took
    StripPanel = 1,     // rows: strip height, start: first row, cols: columns of the result
    DotPanel = 2,       // rows: group height, start: first row, cols: columns of the result
    BlockedPanel = 3,   // rows: panel height (16/8 float, 8/4 double), start: first row, cols: rows in use
    BlockedColumns = 4, // start: first column, cols: width, flag: packed (true) or read in place
    BlockedScratch = 5, // depth: K, flag: the scratch spilled to the heap
    Blas = 6,           // the arguments of the sgemm/dgemm call
};

struct GemmTrace {
    GemmTraceKind kind = GemmTraceKind::Path;
    GemmPath path = GemmPath::Strip;
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t depth = 0;
    int32_t start = 0;
    bool flag = false;
    bool isDouble = false;
    // Blas only.
    int32_t order = 0;
    int32_t transA = 0;
    int32_t transB = 0;
    int32_t lda = 0;
    int32_t ldb = 0;
    int32_t ldc = 0;
    double alpha = 0.0;
    double beta = 0.0;
};

using GemmTraceFn = void (*)(const GemmTrace& trace, void* user);

// Installs fn (null removes it); user is handed back on every call.
TARVO_CORE_API void SetGemmTraceFn(GemmTraceFn fn, void* user);

// Instruction set of the engine's own product kernels (strip, dot and blocked kernels, the
// matrix-vector and update kernels). Chosen once at start-up: AVX-512 (F, VL, DQ and BW) where the
// processor and the operating system support it, AVX2 otherwise or when the environment variable
// TARVO_FORCE_AVX2 is set to anything but "" or "0". The results are identical on both paths.
enum class DenseKernelPath : int32_t {
    Avx2 = 0,
    Avx512 = 1,
};

TARVO_CORE_API DenseKernelPath GetDenseKernelPath();
// Whether this processor (and operating system) can run the path.
TARVO_CORE_API bool IsDenseKernelPathSupported(DenseKernelPath path);
// Test and diagnostics seam: later products run on `path`. Returns false, and changes nothing, when
// the processor cannot run it. Products already running finish on the path they started on.
TARVO_CORE_API bool SetDenseKernelPath(DenseKernelPath path);

} // namespace tarvo::details
