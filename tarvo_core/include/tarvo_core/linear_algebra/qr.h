#pragma once

// Thin QR factorization of a tall (or square) float matrix by modified Gram-Schmidt: A = Q R with
// Q (m x n) orthonormal columns and R (n x n) upper triangular with a non-negative diagonal. No
// pivoting and no re-orthogonalisation: a column that is (numerically) dependent on the earlier
// ones gives R(k, k) = 0 or tiny and a zero or rounding-residue column of Q, without an error.

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"

namespace tarvo {

class TARVO_CORE_API ThinQR {
public:
    using RowMajorView = Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;

    // A is m x n row-major with m >= n (asserted).
    explicit ThinQR(const RowMajorView& A);
    // A column range of a wider row-major matrix: row i starts at data + i * rowStride
    // (rowStride >= cols).
    struct StridedRows {
        const float* data = nullptr;
        int32_t rows = 0;
        int32_t cols = 0;
        int32_t rowStride = 0;
        int32_t Rows() const { return rows; }
        int32_t Cols() const { return cols; }
    };
    explicit ThinQR(const StridedRows& A);
    template <krylov::Ownership Own>
    requires(Own ==
             krylov::Ownership::Owner) explicit ThinQR(const Matrix<float, -1, -1, krylov::Direction::RowMajor, Own>& A)
        : ThinQR(RowMajorView(A.Data(), A.Rows(), A.Cols())) {}

    Matrix<float, -1, -1> Q;
    Matrix<float, -1, -1> R;
};

} // namespace tarvo
