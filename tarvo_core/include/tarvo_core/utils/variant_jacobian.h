#pragma once

#include <climits>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <variant>

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo {

// The Jacobian J of a skinned body's posed node positions with respect to its unknowns: dense and
// row-major (one column per reduced coordinate of a reduced-order body), or block diagonal with one
// 3 x 3 block per node (a full body, whose unknowns are its nodes' own displacements). The products
// carry vectors and matrices across J during assembly; each spreads its work over the task
// scheduler bound to the calling thread, writes into the caller's storage and allocates no output.
// Accumulate true adds into the output, false overwrites it. Sizes and forms are asserted.
class VariantJacobian {
public:
    using DenseJacobian = Matrix<real, -1, -1, krylov::Direction::RowMajor>;
    // Node i's block B_i at rows 3i .. 3i + 2.
    using MatrixBlockDiag = Matrix<real, -1, 3, krylov::Direction::RowMajor>;
    using ConstBlockSparse = BlockSparseMatrixView<real const, 3>;
    using BlockSparse = BlockSparseMatrixView<real, 3>;
    using RowView = Matrix<real, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;
    using ColView = Matrix<real, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View>;

    VariantJacobian() = default;
    // Zeros of the chosen form; a block-diagonal Jacobian has 3 columns (rows = 3 nodes).
    VariantJacobian(bool blockDiagonal, int32_t rows, int32_t cols) {
        if (blockDiagonal) {
            TARVO_ASSERT_MSG(cols == 3, "Block diagonal Jacobian must have 3 columns");
            MatrixBlockDiag blocks(rows);
            blocks.SetZero();
            _value.emplace<MatrixBlockDiag>(std::move(blocks));
        } else {
            DenseJacobian dense(rows, cols);
            dense.SetZero();
            _value.emplace<DenseJacobian>(std::move(dense));
        }
    }
    VariantJacobian(VariantJacobian&&) = default;
    VariantJacobian& operator=(VariantJacobian&&) = default;
    virtual ~VariantJacobian() = default;

    int32_t Rows() const {
        return std::visit([](const auto& m) { return m.Rows(); }, _value);
    }
    // 3N for the block-diagonal form: J is square.
    int32_t Cols() const {
        if (std::holds_alternative<MatrixBlockDiag>(_value)) {
            return std::get<MatrixBlockDiag>(_value).Rows();
        }
        return std::get<DenseJacobian>(_value).Cols();
    }

    // output (Cols() x n) = J^T input (Rows() x n), or += it.
    template <bool Accumulate, typename In, typename Out> void TransposeMultiply(const In& input, Out&& output) const {
        using O = std::remove_cvref_t<Out>;
        TARVO_ASSERT_MSG(input.Rows() == Rows(), "Sizes don't match");
        TARVO_ASSERT_MSG(output.Rows() == Cols(), "Sizes don't match");
        bool sizesMatch = input.Rows() == Rows() && output.Rows() == Cols();
        if constexpr (!O::kIsVector) {
            TARVO_ASSERT_MSG(output.Cols() == input.Cols(), "Sizes don't match");
            sizesMatch = sizesMatch && output.Cols() == input.Cols();
        }
        // When the assertion handler lets execution continue, nothing is written.
        if (!sizesMatch) {
            return;
        }
        if (const auto* dense = std::get_if<DenseJacobian>(&_value)) {
            // J's row-major storage is J^T column-major: the split runs along J's long side.
            const Matrix<const real, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View> transposed(
                dense->Data(), dense->Cols(), dense->Rows());
            ParallelMatMatAlongK<Accumulate>(transposed, input, output);
            return;
        }
        const MatrixBlockDiag& blocks = std::get<MatrixBlockDiag>(_value);
        const int32_t n = input.Cols();
        if (n == 0) {
            return;
        }
        const real* b = blocks.Data();
        ParallelForN("TransposeMultiply_Range", blocks.Rows() / 3, 128, [&](int i) {
            const real* B = b + 9 * int64_t(i);
            for (int32_t k = 0; k < n; ++k) {
                const real x0 = input(3 * i, k);
                const real x1 = input(3 * i + 1, k);
                const real x2 = input(3 * i + 2, k);
                for (int q = 0; q < 3; ++q) {
                    const real y = std::fma(B[6 + q], x2, std::fma(B[3 + q], x1, std::fma(B[q], x0, real(0))));
                    if constexpr (Accumulate) {
                        output(3 * i + q, k) += y;
                    } else {
                        output(3 * i + q, k) = y;
                    }
                }
            }
        });
    }

    // Every stored block (i, c) of A: output block = B_i^T A_ic B_c, or += it. J is block diagonal
    // and output has A's structure; A J and J are never formed, one three-row strip per block row
    // from a stack-backed arena serves the whole row.
    template <bool Accumulate> void FrontTransposeAndBackMultiply(const ConstBlockSparse& input, BlockSparse output) const {
        TARVO_ASSERT_MSG(input.Rows() == input.Cols() && input.Rows() == Rows(), "Inconsistent sizes.");
        TARVO_ASSERT_MSG(output.Rows() == Cols() && output.Cols() == Cols(), "Inconsistent sizes.");
        TARVO_ASSERT_MSG(std::holds_alternative<MatrixBlockDiag>(_value),
                         "This overload can only be used for block diagonal jacobians");
        if (input.Rows() != input.Cols() || input.Rows() != Rows() || output.Rows() != Cols() ||
            output.Cols() != Cols() || !std::holds_alternative<MatrixBlockDiag>(_value)) {
            return;
        }
        const MatrixBlockDiag& blocks = std::get<MatrixBlockDiag>(_value);
        const int32_t rb = input.BlockRows();
        const int64_t stored = input.NumBlocks();
        if (stored == 0 || rb == 0) {
            return;
        }
        const int64_t cost = std::max<int64_t>(1, stored * 90 / rb);
        const int32_t grain = int32_t(std::max<int64_t>(1, 500000 / cost));
        const real* b = blocks.Data();
        const int32_t width = input.MaxRowLength();
        ParallelForRange("FrontTransposeAndBackMultiply", 0, rb, grain, INT_MAX, [&](int first, int last) {
            InlineFiloAllocator<3600> arena;
            DynamicArray<real> strip(&arena);
            strip.Resize(size_t(3) * size_t(width), real(0));
            real* s = strip.data();
            for (int32_t i = first; i < last; ++i) {
                const int32_t e = input._ptr[size_t(i)];
                const int32_t n = input._ptr[size_t(i) + 1] - e;
                const real* a = input._v.data() + int64_t(9) * e;
                for (int32_t k = 0; k < n; ++k) {
                    const real* Bc = b + 9 * int64_t(input._idx[size_t(e + k)]);
                    for (int r = 0; r < 3; ++r) {
                        const real* ar = a + int64_t(r) * 3 * n + 3 * k;
                        for (int q = 0; q < 3; ++q) {
                            s[r * width + 3 * k + q] =
                                std::fma(ar[2], Bc[6 + q], std::fma(ar[1], Bc[3 + q], std::fma(ar[0], Bc[q], real(0))));
                        }
                    }
                }
                const int32_t eo = output._ptr[size_t(i)];
                const int32_t no = output._ptr[size_t(i) + 1] - eo;
                if (no == 0) {
                    continue;
                }
                real* out = output._v.data() + int64_t(9) * eo;
                const real* Bi = b + 9 * int64_t(i);
                for (int32_t j = 0; j < 3 * no; ++j) {
                    const real s0 = s[j];
                    const real s1 = s[width + j];
                    const real s2 = s[2 * width + j];
                    for (int q = 0; q < 3; ++q) {
                        const real v = std::fma(Bi[6 + q], s2, std::fma(Bi[3 + q], s1, std::fma(Bi[q], s0, real(0))));
                        if constexpr (Accumulate) {
                            out[int64_t(q) * 3 * no + j] += v;
                        } else {
                            out[int64_t(q) * 3 * no + j] = v;
                        }
                    }
                }
            }
        });
    }

    // inputJ = A J (caller-owned scratch, Rows() x Cols()), then output (Cols() x Cols()) = J^T
    // inputJ, or += it. J is dense.
    template <bool Accumulate>
    void FrontTransposeAndBackMultiply(const ConstBlockSparse& input, RowView inputJ, ColView output) const {
        TARVO_ASSERT_MSG(input.Rows() == input.Cols() && input.Rows() == Rows(), "Inconsistent sizes.");
        TARVO_ASSERT_MSG(inputJ.Rows() == input.Rows() && inputJ.Cols() == Cols(), "Inconsistent sizes.");
        TARVO_ASSERT_MSG(output.Rows() == Cols() && output.Cols() == Cols(), "Inconsistent sizes.");
        TARVO_ASSERT_MSG(std::holds_alternative<DenseJacobian>(_value),
                         "This overload can only be used for dense jacobians");
        if (input.Rows() != input.Cols() || input.Rows() != Rows() || inputJ.Rows() != input.Rows() ||
            inputJ.Cols() != Cols() || output.Rows() != Cols() || output.Cols() != Cols() ||
            !std::holds_alternative<DenseJacobian>(_value)) {
            return;
        }
        const DenseJacobian& dense = std::get<DenseJacobian>(_value);
        const int32_t c = dense.Cols();
        if (input.BlockRows() > 0) {
            input.AccessorApplyToRange(
                details::RowMajorAccessor<const real>{dense.Data(), c},
                details::DestinationAccessor<details::DestOp::Assign, details::RowMajorAccessor<real>>{
                    {inputJ.Data(), c}},
                0, input.Rows(), c);
        }
        const Matrix<const real, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View> product(
            inputJ.Data(), inputJ.Rows(), inputJ.Cols());
        TransposeMultiply<Accumulate>(product, output);
    }

    std::variant<DenseJacobian, MatrixBlockDiag> _value;
};

} // namespace tarvo
