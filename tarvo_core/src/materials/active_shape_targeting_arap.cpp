/*
 * Computes the energy (mu / 2)|F - R A|^2 of a deformation F against a target shape A = I + S,
 * with its stress and 9 x 9 stiffness, for a batch of N elements. R is the rotation nearest to F
 * A, and one signed SVD supplies whatever outputs are asked for. Energy and stress need R, while
 * the stiffness is built from twist vectors weighted by A, through ProjectedStiffness when
 * eigenvalues are to be clamped. An output with a null pointer is skipped.
 */
#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/materials/spectral_decompositions.h"

#include "materials/batch_math.h"

namespace tarvo::materials {
namespace {

template <size_t N> using Real = typename BatchTypes<N>::Real;
template <size_t N> using Real3x3 = typename BatchTypes<N>::Real3x3;

template <size_t N> Real<N> Dot9(const Real<N> (&a)[9], const Real<N> (&b)[9]) {
    Real<N> sum = a[0] * b[0];
    for (size_t p = 1; p < 9; ++p) {
        sum = sum + a[p] * b[p];
    }
    return sum;
}

// K = mu I + E M' E^T: the twist terms in the orthonormal basis E of their span (Gram-Schmidt in
// the order g_23, g_13, g_12), their 3 x 3 matrix M decomposed and its eigenvalues clamped. The
// six eigenvalues mu outside the span never change, so nothing 9 x 9 is decomposed.
template <size_t N>
void ProjectedStiffness(const Real<N>& mu, const Real<N> (&g)[3][9], const NdArray<Real<N>, 3>& c,
                        MaterialPsdStrategy strategy, BatchStiffness<N>& stiffness) {
    // A vector of length zero gives 0 * (1 / 2^-126) = 0 instead of 0 / 0, so a vanished twist
    // leaves a zero basis vector that adds nothing to K.
    const Real<N> tiny = Real<N>::Splat(batch::kTiny);
    const Real<N> one = Real<N>::Splat(1.0f);
    // Pair order: g[0] = g_12, g[1] = g_13, g[2] = g_23.
    Real<N> e[3][9];
    const Real<N> gamma = Sqrt(Dot9<N>(g[2], g[2]));
    const Real<N> inverseGamma = one / (gamma + tiny);
    for (size_t p = 0; p < 9; ++p) {
        e[0][p] = g[2][p] * inverseGamma;
    }
    const Real<N> pr = Dot9<N>(g[1], e[0]);
    Real<N> h[9];
    for (size_t p = 0; p < 9; ++p) {
        h[p] = g[1][p] - pr * e[0][p];
    }
    const Real<N> eta = Sqrt(Dot9<N>(h, h));
    const Real<N> inverseEta = one / (eta + tiny);
    for (size_t p = 0; p < 9; ++p) {
        e[1][p] = h[p] * inverseEta;
    }
    // The lengths and products are the coordinates of the twists: g_23 = gamma e_0, g_13 = pr e_0
    // + eta e_1 and g_12 = o e_0 + r e_1 + kappa e_2.
    const Real<N> o = Dot9<N>(g[0], e[0]);
    const Real<N> r = Dot9<N>(g[0], e[1]);
    Real<N> k[9];
    for (size_t p = 0; p < 9; ++p) {
        k[p] = g[0][p] - o * e[0][p] - r * e[1][p];
    }
    const Real<N> kappa = Sqrt(Dot9<N>(k, k));
    const Real<N> inverseKappa = one / (kappa + tiny);
    for (size_t p = 0; p < 9; ++p) {
        e[2][p] = k[p] * inverseKappa;
    }

    const Real<N>& c12 = c[0];
    const Real<N>& c13 = c[1];
    const Real<N>& c23 = c[2];
    // M in the order 00, 11, 22, 01, 02, 12, which is not the row-by-row order of
    // shapeTargetTensor.
    NdArray<Real<N>, 6> packed{c13 * (pr * pr) + c23 * (gamma * gamma) + c12 * (o * o),
                               c12 * (r * r) + c13 * (eta * eta),
                               c12 * (kappa * kappa),
                               c12 * (o * r) + c13 * (pr * eta),
                               c12 * (o * kappa),
                               c12 * (r * kappa)};
    NdArray<Real<N>, 3> values;
    Real3x3<N> vectors; // rows: the eigenvectors in the basis e
    BatchedSymmetricEigen3x3<N>(packed, values, &vectors);
    const Real<N> floor = Real<N>::Splat(batch::kEpsilon);
    const Real<N> zero{};
    // An eigenvalue of M appears in K as mu + value, so the clamps take off the mu that the
    // diagonal adds back. With mu = 1 and value = -3, K has -2: Projection lifts it to 2^-23,
    // AbsEigenProjection turns it into 2, and the last branch drops the term and leaves 1.
    for (Real<N>& value : values) {
        if (strategy == MaterialPsdStrategy::Projection) {
            value = Max(value, floor - mu);
        } else if (strategy == MaterialPsdStrategy::AbsEigenProjection) {
            value = Max(Abs(mu + value), floor) - mu;
        } else {
            value = Max(value, zero);
        }
    }
    Real<N> clamped[3][3];
    for (size_t a = 0; a < 3; ++a) {
        for (size_t b = a; b < 3; ++b) {
            clamped[a][b] = values[0] * (vectors[a] * vectors[b]) + values[1] * (vectors[3 + a] * vectors[3 + b]) +
                            values[2] * (vectors[6 + a] * vectors[6 + b]);
            clamped[b][a] = clamped[a][b];
        }
    }
    // W = E M', then K = mu I + W E^T.
    Real<N> w[9][3];
    for (size_t p = 0; p < 9; ++p) {
        for (size_t b = 0; b < 3; ++b) {
            w[p][b] = e[0][p] * clamped[0][b] + e[1][p] * clamped[1][b] + e[2][p] * clamped[2][b];
        }
    }
    for (size_t p = 0; p < 9; ++p) {
        for (size_t q = p; q < 9; ++q) {
            const Real<N> value = w[p][0] * e[0][q] + w[p][1] * e[1][q] + w[p][2] * e[2][q];
            stiffness[p][q] = p == q ? value + mu : value;
        }
    }
    batch::MirrorUpperTriangle<N>(stiffness);
}

} // namespace

template <size_t N>
void BatchedActiveShapeTargetingArapConstitutiveResponse(const BatchActiveShapeTargetingArapParams<N>& params,
                                                         const Real3x3<N>& F, typename BatchTypes<N>::Double* energy,
                                                         Real3x3<N>* stress, BatchStiffness<N>* stiffness,
                                                         bool projectPsd) {
    if (energy == nullptr && stress == nullptr && stiffness == nullptr) {
        return;
    }
    const Real<N>& mu = params.stiffness;
    const NdArray<Real<N>, 6>& S = params.shapeTargetTensor;
    const Real3x3<N> A{S[0] + 1.0f, S[1], S[2], S[1], S[3] + 1.0f, S[4], S[2], S[4], S[5] + 1.0f};
    // For symmetric A, |F - R A|^2 = |F|^2 - 2 R : (F A) + |A|^2, so the best R is the rotation
    // nearest to F A, not to F.
    Real3x3<N> Fe;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            Fe[3 * i + j] = F[3 * i] * A[j] + F[3 * i + 1] * A[3 + j] + F[3 * i + 2] * A[6 + j];
        }
    }
    NdArray<Real<N>, 3> sigma;
    Real3x3<N> U;
    Real3x3<N> V;
    BatchedSignedSvd<N>(Fe, sigma, V, &U);

    if (energy != nullptr || stress != nullptr) {
        // D = F - R A, the distance from the target shape in its nearest orientation.
        const Real3x3<N> R = batch::PolarRotation<N>(U, V);
        Real3x3<N> D;
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
                D[3 * i + j] = F[3 * i + j] - (R[3 * i] * A[j] + R[3 * i + 1] * A[3 + j] + R[3 * i + 2] * A[6 + j]);
            }
        }
        if (energy != nullptr) {
            Real<N> squares = D[0] * D[0];
            for (size_t a = 1; a < 9; ++a) {
                squares = squares + D[a] * D[a];
            }
            *energy = SimdCast<double>((mu * 0.5f) * squares);
        }
        if (stress != nullptr) {
            for (size_t a = 0; a < 9; ++a) {
                (*stress)[a] = mu * D[a];
            }
        }
    }
    if (stiffness == nullptr) {
        return;
    }

    // Target-weighted twist vectors (u_a v_b^T - u_b v_a^T) A; A v is the column of A V.
    Real3x3<N> AV;
    for (size_t i = 0; i < 3; ++i) {
        for (size_t b = 0; b < 3; ++b) {
            AV[3 * i + b] = A[3 * i] * V[b] + A[3 * i + 1] * V[3 + b] + A[3 * i + 2] * V[6 + b];
        }
    }
    Real<N> g[3][9];
    batch::TwistVectors<N>(U, AV, g);
    const NdArray<Real<N>, 3> c = batch::TwistCoefficients<N>(mu, sigma);
    // Twists weighted by A are in general not orthogonal, so clamping each c alone, as the plain
    // ARAP material does, would not clamp the eigenvalues of K.
    if (projectPsd && params.psdStrategy != MaterialPsdStrategy::None) {
        ProjectedStiffness<N>(mu, g, c, params.psdStrategy, *stiffness);
    } else {
        batch::WriteTwistStiffness<N>(mu, g, c, *stiffness);
    }
}

TARVO_RESPONSE_INSTANCES(BatchedActiveShapeTargetingArapConstitutiveResponse, BatchActiveShapeTargetingArapParams)

} // namespace tarvo::materials
