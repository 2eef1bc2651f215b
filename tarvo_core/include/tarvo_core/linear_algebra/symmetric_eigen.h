#pragma once

// Symmetric eigen-decompositions: a closed form for 3 x 3 matrices, and dense matrices of any
// order through Eigen's self-adjoint solvers.

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/simd.h"

namespace tarvo {

// Eigenvalues of the symmetric 3 x 3 matrix with diagonal (a00, a11, a22) and off-diagonal
// (a01, a02, a12) in lanes 0 to 2 (lane 3 ignored), as (largest, middle, smallest, 0). When
// eigenvectors is not null, its three entries receive the matching unit eigenvectors (x, y, z, 0),
// always a right-handed frame (determinant +1). Never fails: degenerate directions fall back to
// coordinate axes, and the work is done on the matrix scaled to unit size, so that large entries
// keep finite results. Allocates nothing.
TARVO_CORE_API Simd<float, 4> ComputeSymmetricEigen3x3(const Simd<float, 4>& diagonal,
                                                       const Simd<float, 4>& offDiagonal,
                                                       Simd<float, 4>* eigenvectors = nullptr);

} // namespace tarvo

namespace tarvo::krylov {

// A = V diag(lambda) V^T for a symmetric A: eigenvectors resized to A's shape (one per column),
// eigenvalues to A's row count, in ascending order. Returns false, with a message on the Error
// channel and both outputs zeroed, when the solver does not converge or its result is not finite.
template <typename T>
TARVO_CORE_API bool
SelfAdjointEigenDecomposition(const Matrix<const T, -1, -1, Direction::ColMajor, Ownership::View>& A,
                              Matrix<T, -1, -1>& eigenvectors, Matrix<T, -1, 1>& eigenvalues);

// A x = lambda B x for a symmetric A and a symmetric positive definite B, outputs as above (the
// eigenvectors B-orthonormal). Returns false, with a message and zeroed outputs, when B is not
// positive definite, the solver does not converge or its result is not finite.
template <typename T>
TARVO_CORE_API bool
GeneralizedSelfAdjointEigenDecomposition(const Matrix<T, -1, -1, Direction::ColMajor, Ownership::View>& A,
                                         const Matrix<T, -1, -1, Direction::ColMajor, Ownership::View>& B,
                                         Matrix<T, -1, -1>& eigenvectors, Matrix<T, -1, 1>& eigenvalues);

} // namespace tarvo::krylov
