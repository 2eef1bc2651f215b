#pragma once

// Lane-wise vector helpers shared by the batched material models and decompositions.

#include <cstddef>

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/utils/simd.h"

namespace tarvo::materials::batch {

constexpr float kEpsilon = 1.1920929e-07f; // 2^-23: degeneracy threshold and eigenvalue floor
constexpr float kTiny = 1.17549435e-38f;   // 2^-126: keeps every normalisation finite

template <typename R> struct Vec3 { R x, y, z; };

template <typename R> Vec3<R> Cross(const Vec3<R>& a, const Vec3<R>& b) {
    return {a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x};
}
template <typename R> R Dot(const Vec3<R>& a, const Vec3<R>& b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}
template <typename R> Vec3<R> Scale(const Vec3<R>& a, const R& s) {
    return {a.x * s, a.y * s, a.z * s};
}
template <typename R> Vec3<R> Negate(const Vec3<R>& a) {
    return {-a.x, -a.y, -a.z};
}
template <typename R, typename M> Vec3<R> SelectVec(const M& mask, const Vec3<R>& ifTrue, const Vec3<R>& ifFalse) {
    return {Select(mask, ifTrue.x, ifFalse.x), Select(mask, ifTrue.y, ifFalse.y), Select(mask, ifTrue.z, ifFalse.z)};
}

// Column c of a row-major 3 x 3 matrix, and the matrix with the three vectors as its columns.
template <typename R> Vec3<R> Column(const NdArray<R, 3, 3>& m, size_t c) {
    return {m[c], m[3 + c], m[6 + c]};
}
template <typename R> void SetColumns(NdArray<R, 3, 3>& m, const Vec3<R>& c0, const Vec3<R>& c1, const Vec3<R>& c2) {
    m = {c0.x, c1.x, c2.x, c0.y, c1.y, c2.y, c0.z, c1.z, c2.z};
}

// Writes the lower triangle of a 9 x 9 stiffness from its upper triangle, so that the two agree
// bit for bit.
template <size_t N> void MirrorUpperTriangle(BatchStiffness<N>& stiffness) {
    for (size_t p = 0; p < 9; ++p) {
        for (size_t q = p + 1; q < 9; ++q) {
            stiffness[q][p] = stiffness[p][q];
        }
    }
}

// Fills a symmetric stiffness from entry(i, j, k, l), the value of dP_ij/dF_kl, evaluated on the
// upper triangle (3i + j <= 3k + l) only.
template <size_t N, typename Entry> void FillSymmetricStiffness(BatchStiffness<N>& stiffness, const Entry& entry) {
    for (size_t p = 0; p < 9; ++p) {
        for (size_t q = p; q < 9; ++q) {
            stiffness[p][q] = entry(p / 3, p % 3, q / 3, q % 3);
        }
    }
    MirrorUpperTriangle<N>(stiffness);
}

// The eigen-system of an isotropic energy's Hessian in singular-value space, F = U diag(s) V^T:
// three scaling modes U diag(w_k) V^T with w_k the rows of scalingVectors, and for the index pairs
// (1, 2), (0, 2), (0, 1) a twist mode U (e_i e_j^T - e_j e_i^T) V^T and a flip mode
// U (e_i e_j^T + e_j e_i^T) V^T.
template <size_t N> struct IsotropicEigensystem {
    using Real = typename BatchTypes<N>::Real;
    NdArray<Real, 3> scaling;
    typename BatchTypes<N>::Real3x3 scalingVectors;
    NdArray<Real, 3> twist;
    NdArray<Real, 3> flip;
};

// Writes the stiffness sum over modes of clamp(eigenvalue) vec(mode) vec(mode)^T, the eigenvalues
// raised to at least 2^-23 (after taking their absolute values when absolute is set). The twist
// and flip modes have norm sqrt(2), so their eigenvalues enter halved. Only the upper triangle is
// summed; the lower one is its mirror.
template <size_t N>
void RebuildProjectedStiffness(const typename BatchTypes<N>::Real3x3& U, const typename BatchTypes<N>::Real3x3& V,
                               const IsotropicEigensystem<N>& eigen, bool absolute, BatchStiffness<N>& stiffness) {
    using Real = typename BatchTypes<N>::Real;
    const Real floor = Real::Splat(kEpsilon);
    const auto clamp = [&](const Real& x) { return Max(absolute ? Abs(x) : x, floor); };

    constexpr size_t kPairs[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    Real coefficient[9];
    Real mode[9][9];
    for (size_t k = 0; k < 3; ++k) {
        coefficient[k] = clamp(eigen.scaling[k]);
        coefficient[3 + k] = clamp(eigen.twist[k]) * 0.5f;
        coefficient[6 + k] = clamp(eigen.flip[k]) * 0.5f;
    }
    for (size_t p = 0; p < 3; ++p) {
        for (size_t q = 0; q < 3; ++q) {
            // U_pa V_qb, shared by every mode.
            Real uv[3][3];
            for (size_t a = 0; a < 3; ++a) {
                for (size_t b = 0; b < 3; ++b) {
                    uv[a][b] = U[3 * p + a] * V[3 * q + b];
                }
            }
            const size_t entry = 3 * p + q;
            for (size_t k = 0; k < 3; ++k) {
                const typename BatchTypes<N>::Real3x3& w = eigen.scalingVectors;
                mode[k][entry] = uv[0][0] * w[3 * k] + uv[1][1] * w[3 * k + 1] + uv[2][2] * w[3 * k + 2];
                const size_t i = kPairs[k][0];
                const size_t j = kPairs[k][1];
                mode[3 + k][entry] = uv[i][j] - uv[j][i];
                mode[6 + k][entry] = uv[i][j] + uv[j][i];
            }
        }
    }
    for (size_t p = 0; p < 9; ++p) {
        for (size_t q = p; q < 9; ++q) {
            Real sum = coefficient[0] * (mode[0][p] * mode[0][q]);
            for (size_t m = 1; m < 9; ++m) {
                sum = sum + coefficient[m] * (mode[m][p] * mode[m][q]);
            }
            stiffness[p][q] = sum;
        }
    }
    MirrorUpperTriangle<N>(stiffness);
}

// R = U V^T, the rotation of the polar decomposition.
template <size_t N>
typename BatchTypes<N>::Real3x3 PolarRotation(const typename BatchTypes<N>::Real3x3& U,
                                              const typename BatchTypes<N>::Real3x3& V) {
    typename BatchTypes<N>::Real3x3 R;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            R[3 * i + j] = U[3 * i] * V[3 * j] + U[3 * i + 1] * V[3 * j + 1] + U[3 * i + 2] * V[3 * j + 2];
        }
    }
    return R;
}

// The index pairs (a, b) of the three twist modes of the ARAP materials, in the order their
// vectors and coefficients are kept: (1, 2), (1, 3), (2, 3) counting from one.
constexpr size_t kTwistPairs[3][2] = {{0, 1}, {0, 2}, {1, 2}};

// The twist vectors (u_a x_b^T - u_b x_a^T) of the three pairs, flattened in the order of F, from
// the columns u of U and x of X (X = V for ARAP; A V for a target shape A, which gives
// (u_a v_b^T - u_b v_a^T) A).
template <size_t N>
void TwistVectors(const typename BatchTypes<N>::Real3x3& U, const typename BatchTypes<N>::Real3x3& X,
                  typename BatchTypes<N>::Real (&twist)[3][9]) {
    for (size_t m = 0; m < 3; ++m) {
        const size_t a = kTwistPairs[m][0];
        const size_t b = kTwistPairs[m][1];
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
                twist[m][3 * i + j] = U[3 * i + a] * X[3 * j + b] - U[3 * i + b] * X[3 * j + a];
            }
        }
    }
}

// c_ab = -mu / (s_a + s_b) for the twist pairs. The sum is never negative (s_2 >= |s_3|), but it
// vanishes where an element is flipped so that two singular values cancel; it is taken as at
// least 2^-23 there, which keeps the coefficient, and every stiffness made from it, finite.
template <size_t N>
NdArray<typename BatchTypes<N>::Real, 3> TwistCoefficients(const typename BatchTypes<N>::Real& mu,
                                                           const NdArray<typename BatchTypes<N>::Real, 3>& sigma) {
    using Real = typename BatchTypes<N>::Real;
    NdArray<Real, 3> c;
    for (size_t m = 0; m < 3; ++m) {
        const Real sum = Max(sigma[kTwistPairs[m][0]] + sigma[kTwistPairs[m][1]], Real::Splat(kEpsilon));
        c[m] = -mu / sum;
    }
    return c;
}

// mu I + sum over m of c_m g_m g_m^T, the stiffness of the ARAP materials from their three twist
// vectors (nine entries each, in the flat order of F).
template <size_t N>
void WriteTwistStiffness(const typename BatchTypes<N>::Real& mu, const typename BatchTypes<N>::Real (&g)[3][9],
                         const NdArray<typename BatchTypes<N>::Real, 3>& c, BatchStiffness<N>& stiffness) {
    for (size_t p = 0; p < 9; ++p) {
        for (size_t q = p; q < 9; ++q) {
            typename BatchTypes<N>::Real value = c[0] * (g[0][p] * g[0][q]) + c[1] * (g[1][p] * g[1][q]) +
                                                 c[2] * (g[2][p] * g[2][q]);
            stiffness[p][q] = p == q ? value + mu : value;
        }
    }
    MirrorUpperTriangle<N>(stiffness);
}

} // namespace tarvo::materials::batch

// The N = 1, 4 and 8 instances of a response; the variadic part holds the trailing parameters after
// projectPsd, with their leading comma.
#define TARVO_RESPONSE_INSTANCE(Response, Params, N, ...)                                                              \
    template TARVO_CORE_API void Response<N>(const Params<N>&, const BatchTypes<N>::Real3x3&, BatchTypes<N>::Double*,  \
                                             BatchTypes<N>::Real3x3*, BatchStiffness<N>*, bool __VA_ARGS__);
#define TARVO_RESPONSE_INSTANCES(Response, Params, ...)                                                                \
    TARVO_RESPONSE_INSTANCE(Response, Params, 1, __VA_ARGS__)                                                          \
    TARVO_RESPONSE_INSTANCE(Response, Params, 4, __VA_ARGS__)                                                          \
    TARVO_RESPONSE_INSTANCE(Response, Params, 8, __VA_ARGS__)
#define TARVO_LAME_RESPONSE_INSTANCES(Response, ...) TARVO_RESPONSE_INSTANCES(Response, BatchLameParams, __VA_ARGS__)
