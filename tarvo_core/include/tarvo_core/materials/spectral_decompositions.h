#pragma once

// Closed-form 3 x 3 spectral decompositions for batches of elements, one element per lane: the
// signed singular value decomposition of a deformation gradient and the eigen-decomposition of a
// symmetric 3 x 3 matrix. No iteration: a fixed sequence of operations per lane, in single
// precision but for the characteristic cubic's invariants and the cosine and sine of its angle
// (double), with lane selects for repeated or vanishing values. Nothing here allocates, fails or
// reads anything but its arguments.
//
// For N = 1 only lane 0 carries an element; the fallbacks that are computed only when some lane
// needs them look at lane 0 alone, so lanes 1 to 3 never change what lane 0 gets.

#include <cstddef>

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/export.h"
#include "tarvo_core/utils/nd_array.h"

namespace tarvo::materials {

// The right Cauchy-Green tensor C = F^T F divided by the mean absolute value of its six entries,
// and its eigenvalues, largest first. The singular values are the square roots of the eigenvalues
// times that scale; the eigenvectors follow from this record alone.
template <size_t N> struct BatchCauchyGreenEigen {
    using Real = typename BatchTypes<N>::Real;
    Real c00, c11, c22, c01, c02, c12;
    Real lambda1, lambda2, lambda3;
};

// Signed singular values of F: sigma[0] >= sigma[1] >= |sigma[2]|, the last one negative exactly
// where det F < 0. Also leaves the record they were computed from.
template <size_t N>
TARVO_CORE_API void BatchedSignedSingularValues(const typename BatchTypes<N>::Real3x3& F,
                                                NdArray<typename BatchTypes<N>::Real, 3>& sigma,
                                                BatchCauchyGreenEigen<N>& record);

// The right singular vectors from the record, as the columns of V (a rotation: det V = +1).
template <size_t N>
TARVO_CORE_API void BatchedGramEigenvectors(const BatchCauchyGreenEigen<N>& record, typename BatchTypes<N>::Real3x3& V);

// The left singular vectors as the columns of U: u1 = F v1 and u2 = F v2 normalised, u3 = u1 x u2,
// so U is a rotation also for inverted F (the sign of det F stays with the third singular value).
template <size_t N>
TARVO_CORE_API void BatchedLeftSingularVectors(const typename BatchTypes<N>::Real3x3& F,
                                               const typename BatchTypes<N>::Real3x3& V,
                                               typename BatchTypes<N>::Real3x3& U);

// F = U diag(sigma) V^T: the singular values, V and, when U is not null, U.
template <size_t N>
TARVO_CORE_API void BatchedSignedSvd(const typename BatchTypes<N>::Real3x3& F,
                                     NdArray<typename BatchTypes<N>::Real, 3>& sigma,
                                     typename BatchTypes<N>::Real3x3& V, typename BatchTypes<N>::Real3x3* U);

// Eigenvalues of the symmetric matrix packed as (a00, a11, a22, a01, a02, a12), largest first and
// not clamped, and, when eigenvectors is not null, the matching unit eigenvectors as its rows, a
// right-handed basis (row 0 x row 1 = row 2). The packed entries are overwritten with the matrix
// divided by the mean absolute value of its entries.
template <size_t N>
TARVO_CORE_API void BatchedSymmetricEigen3x3(NdArray<typename BatchTypes<N>::Real, 6>& packed,
                                             NdArray<typename BatchTypes<N>::Real, 3>& eigenvalues,
                                             typename BatchTypes<N>::Real3x3* eigenvectors);

} // namespace tarvo::materials

namespace tarvo {

// The eight-lane entries of the soft-body kernels, the same computations as above.
template <size_t N>
inline void ComputeSymmetricEigen3x3(NdArray<typename BatchTypes<N>::Real, 6>& packed,
                                     NdArray<typename BatchTypes<N>::Real, 3>& eigenvalues,
                                     typename BatchTypes<N>::Real3x3* eigenvectors) {
    materials::BatchedSymmetricEigen3x3<N>(packed, eigenvalues, eigenvectors);
}

template <size_t N>
inline void ComputeSvd3x3(const typename BatchTypes<N>::Real3x3& F, typename BatchTypes<N>::Real3x3& U,
                          NdArray<typename BatchTypes<N>::Real, 3>& sigma, typename BatchTypes<N>::Real3x3& V) {
    materials::BatchedSignedSvd<N>(F, sigma, V, &U);
}

// Replaces a by the positive semi-definite matrix nearest its symmetric part, every eigenvalue
// raised to at least eigenvalueFloor, unless every lane is already positive definite: then a is
// left exactly as it was, asymmetry included. One indefinite lane rebuilds all of them.
template <size_t N>
TARVO_CORE_API void ProjectSymmetric3x3ToPsd(typename BatchTypes<N>::Real3x3& a, float eigenvalueFloor);

} // namespace tarvo
