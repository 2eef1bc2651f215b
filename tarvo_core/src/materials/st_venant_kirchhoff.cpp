/*
 * Computes energy, stress and stiffness of a material whose stress is linear in the Green strain,
 * for a batch of deformation gradients F; a null pointer skips that output. The stiffness takes
 * one of three routes: a spectral projection built from the singular values of F, the exact
 * formula, or the exact formula with a stress made from clamped strains. The spectral route runs
 * first and needs F alone. The others share the strain E and the stress S with the remaining
 * outputs, and the code returns as soon as nothing requested is left.
 */
#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/materials/spectral_decompositions.h"

#include "materials/batch_math.h"

namespace tarvo::materials {
namespace {

// dP_ij/dF_kl = d_ik S_jl + lambda F_ij F_kl + mu (F_il F_kj + (F F^T)_ik d_jl), upper triangle first.
template <size_t N>
void ExactStiffness(const typename BatchTypes<N>::Real3x3& F, const typename BatchTypes<N>::Real3x3& S,
                    const BatchLameParams<N>& params, BatchStiffness<N>& stiffness) {
    using Real = typename BatchTypes<N>::Real;
    Real B[3][3];
    for (size_t i = 0; i < 3; ++i) {
        for (size_t k = i; k < 3; ++k) {
            B[i][k] = F[3 * i] * F[3 * k] + F[3 * i + 1] * F[3 * k + 1] + F[3 * i + 2] * F[3 * k + 2];
            B[k][i] = B[i][k];
        }
    }
    batch::FillSymmetricStiffness<N>(stiffness, [&](size_t i, size_t j, size_t k, size_t l) {
        Real value = params.lambda * (F[3 * i + j] * F[3 * k + l]) + params.mu * (F[3 * i + l] * F[3 * k + j]);
        if (j == l) {
            value = value + params.mu * B[i][k];
        }
        if (i == k) {
            value = value + S[3 * j + l];
        }
        return value;
    });
}

// The second Piola-Kirchhoff stress 2 mu E + lambda (tr E) I of a symmetric strain.
template <size_t N>
typename BatchTypes<N>::Real3x3 SecondPiolaKirchhoff(const typename BatchTypes<N>::Real3x3& E,
                                                     const BatchLameParams<N>& params) {
    using Real = typename BatchTypes<N>::Real;
    // A strain of diag(0.5, 0, 0) gives S = diag(mu + 0.5 lambda, 0.5 lambda, 0.5 lambda).
    const Real twoMu = 2.0f * params.mu;
    const Real volumetric = params.lambda * (E[0] + E[4] + E[8]);
    typename BatchTypes<N>::Real3x3 S;
    for (size_t a = 0; a < 9; ++a) {
        S[a] = twoMu * E[a];
    }
    S[0] = S[0] + volumetric;
    S[4] = S[4] + volumetric;
    S[8] = S[8] + volumetric;
    return S;
}

// The spectral projection: the nine eigenpairs of the Hessian in singular-value space, clamped and
// summed back; the exact stiffness is never formed.
template <size_t N>
void ProjectedStiffness(const typename BatchTypes<N>::Real3x3& F, const BatchLameParams<N>& params, bool absolute,
                        BatchStiffness<N>& stiffness) {
    using Real = typename BatchTypes<N>::Real;
    typename BatchTypes<N>::Real3x3 U;
    typename BatchTypes<N>::Real3x3 V;
    NdArray<Real, 3> s;
    ComputeSvd3x3<N>(F, U, s, V);
    const Real& lambda = params.lambda;
    const Real& mu = params.mu;
    const Real s00 = s[0] * s[0];
    const Real s11 = s[1] * s[1];
    const Real s22 = s[2] * s[2];
    // a + stretch * s_i^2 is the second derivative of the energy by s_i, and lambda s_i s_j the
    // mixed one. At rest a = -mu, so the block has lambda + 2 mu on the diagonal and lambda beside
    // it.
    const Real a = 0.5f * lambda * (s00 + s11 + s22 - 3.0f) - mu;
    const Real stretch = lambda + 3.0f * mu;
    NdArray<Real, 6> block{a + stretch * s00,      a + stretch * s11,      a + stretch * s22,
                           lambda * (s[0] * s[1]), lambda * (s[0] * s[2]), lambda * (s[1] * s[2])};
    batch::IsotropicEigensystem<N> eigen;
    ComputeSymmetricEigen3x3<N>(block, eigen.scaling, &eigen.scalingVectors);
    constexpr size_t kPairs[3][2] = {{1, 2}, {0, 2}, {0, 1}};
    const Real squares[3] = {s00, s11, s22};
    for (size_t m = 0; m < 3; ++m) {
        const size_t i = kPairs[m][0];
        const size_t j = kPairs[m][1];
        // With g_i the energy derivative by s_i, twist is (g_i + g_j) / (s_i + s_j) and flip is
        // (g_i - g_j) / (s_i - s_j), both with the division carried out, so equal singular values
        // cause no 0 / 0. At rest twist is 0 and flip is 2 mu.
        const Real sum = squares[i] + squares[j];
        const Real product = s[i] * s[j];
        eigen.twist[m] = a + mu * (sum - product);
        eigen.flip[m] = a + mu * (sum + product);
    }
    batch::RebuildProjectedStiffness<N>(U, V, eigen, absolute, stiffness);
}

} // namespace

template <size_t N>
void BatchedStVenantKirchhoffConstitutiveResponse(const BatchLameParams<N>& params,
                                                  const typename BatchTypes<N>::Real3x3& F,
                                                  typename BatchTypes<N>::Double* energy,
                                                  typename BatchTypes<N>::Real3x3* stress, BatchStiffness<N>* stiffness,
                                                  bool projectPsd) {
    using Real = typename BatchTypes<N>::Real;
    const MaterialPsdStrategy strategy = params.psdStrategy;
    const bool spectral = projectPsd && (strategy == MaterialPsdStrategy::Projection ||
                                         strategy == MaterialPsdStrategy::AbsEigenProjection);
    if (stiffness != nullptr && spectral) {
        ProjectedStiffness<N>(F, params, strategy == MaterialPsdStrategy::AbsEigenProjection, *stiffness);
    }
    // Also true for the Fast strategy, which uses the same formula with a clamped stress.
    const bool exactStiffness = stiffness != nullptr && !spectral;
    if (energy == nullptr && stress == nullptr && !exactStiffness) {
        return;
    }

    // Green strain E = (F^T F - I) / 2.
    typename BatchTypes<N>::Real3x3 E;
    for (size_t a = 0; a < 3; ++a) {
        for (size_t b = a; b < 3; ++b) {
            const Real columns = F[a] * F[b] + F[3 + a] * F[3 + b] + F[6 + a] * F[6 + b];
            E[3 * a + b] = a == b ? 0.5f * columns - 0.5f : 0.5f * columns;
            E[3 * b + a] = E[3 * a + b];
        }
    }
    if (energy != nullptr) {
        // The off-diagonal squares below count twice, once for each triangle. F = diag(2, 1, 1)
        // has E = diag(1.5, 0, 0) and the energy 1.125 lambda + 2.25 mu.
        const Real trace = E[0] + E[4] + E[8];
        const Real strainSquared =
            E[0] * E[0] + E[4] * E[4] + E[8] * E[8] + 2.0f * (E[1] * E[1] + E[2] * E[2] + E[5] * E[5]);
        *energy = SimdCast<double>((0.5f * params.lambda * trace) * trace + params.mu * strainSquared);
    }
    const bool fast = projectPsd && strategy == MaterialPsdStrategy::Fast;
    if (stress == nullptr && !exactStiffness) {
        return;
    }
    const typename BatchTypes<N>::Real3x3 S = SecondPiolaKirchhoff<N>(E, params);
    if (stress != nullptr) {
        // The first Piola-Kirchhoff stress P = F S, taken from the unclamped S under every
        // strategy.
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
                (*stress)[3 * i + j] = F[3 * i] * S[j] + F[3 * i + 1] * S[3 + j] + F[3 * i + 2] * S[6 + j];
            }
        }
    }
    if (exactStiffness && fast) {
        // The stress term from the Green strain's stretched diagonal alone keeps it positive
        // semi-definite; the other terms are left as they are.
        typename BatchTypes<N>::Real3x3 clamped{};
        // Compression makes the stress term negative: F = diag(0.5, 1, 1) has E[0] = -0.375 and so
        // S[0] = -0.75 mu - 0.375 lambda, while the clamped strain gives zero. The shear entries
        // stay zero from the initialization.
        const Real zero{};
        clamped[0] = Max(E[0], zero);
        clamped[4] = Max(E[4], zero);
        clamped[8] = Max(E[8], zero);
        ExactStiffness<N>(F, SecondPiolaKirchhoff<N>(clamped, params), params, *stiffness);
    } else if (exactStiffness) {
        ExactStiffness<N>(F, S, params, *stiffness);
    }
}

TARVO_LAME_RESPONSE_INSTANCES(BatchedStVenantKirchhoffConstitutiveResponse)

} // namespace tarvo::materials
