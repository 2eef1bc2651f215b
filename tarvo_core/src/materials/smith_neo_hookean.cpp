#include <cmath>

#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/materials/spectral_decompositions.h"

#include "materials/batch_math.h"

namespace tarvo::materials {
namespace {

template <size_t N> using Real = typename BatchTypes<N>::Real;
template <size_t N> using Real3x3 = typename BatchTypes<N>::Real3x3;

// The lane quantities every output is built from.
template <size_t N> struct Invariants {
    Real<N> muP;     // mu' = 4/3 mu
    Real<N> lambdaP; // lambda' = lambda + 5/6 mu
    Real<N> alpha;   // 1 + 3/4 mu' / lambda'
    Real<N> ic;      // |F|^2
    Real<N> j;       // det F
    Real3x3<N> g;    // cofactor matrix, dJ/dF
    Real<N> t;       // mu' (1 - 1 / (|F|^2 + 1))
    Real<N> kappa;   // lambda' (J - alpha)
};

template <size_t N> Invariants<N> ComputeInvariants(const BatchLameParams<N>& params, const Real3x3<N>& F) {
    Invariants<N> v;
    v.muP = params.mu * 1.3333334f;
    v.lambdaP = params.lambda + params.mu * 0.8333333f;
    v.alpha = 1.0f + (0.75f * v.muP) / v.lambdaP;
    v.ic = F[0] * F[0];
    for (size_t a = 1; a < 9; ++a) {
        v.ic = v.ic + F[a] * F[a];
    }
    for (size_t i = 0; i < 3; ++i) {
        const size_t i1 = (i + 1) % 3;
        const size_t i2 = (i + 2) % 3;
        for (size_t j = 0; j < 3; ++j) {
            const size_t j1 = (j + 1) % 3;
            const size_t j2 = (j + 2) % 3;
            v.g[3 * i + j] = F[3 * i1 + j1] * F[3 * i2 + j2] - F[3 * i1 + j2] * F[3 * i2 + j1];
        }
    }
    v.j = F[0] * v.g[0] + F[1] * v.g[1] + F[2] * v.g[2];
    v.t = v.muP * (1.0f - Real<N>::Splat(1.0f) / (v.ic + 1.0f));
    v.kappa = v.lambdaP * (v.j - v.alpha);
    return v;
}

// Sign of the permutation (a, b, c) of (0, 1, 2).
constexpr float PermutationSign(size_t a, size_t b) {
    return (b + 3 - a) % 3 == 1 ? 1.0f : -1.0f;
}

// t d_ik d_jl + gamma F_ij F_kl + lambda' g_ij g_kl + kappaH d^2J/dF_ij dF_kl, where the Hessian of
// the determinant is +-F_mn on the entries with i != k and j != l.
template <size_t N>
void ExactStiffness(const Real3x3<N>& F, const Invariants<N>& v, const Real<N>& kappaH, BatchStiffness<N>& stiffness) {
    const Real<N> icPlusOne = v.ic + 1.0f;
    const Real<N> gamma = (2.0f * v.muP) / (icPlusOne * icPlusOne);
    batch::FillSymmetricStiffness<N>(stiffness, [&](size_t i, size_t j, size_t k, size_t l) {
        const size_t p = 3 * i + j;
        const size_t q = 3 * k + l;
        Real<N> value = gamma * (F[p] * F[q]) + v.lambdaP * (v.g[p] * v.g[q]);
        if (p == q) {
            value = value + v.t;
        }
        if (i != k && j != l) {
            const float sign = PermutationSign(i, k) * PermutationSign(j, l);
            value = value + kappaH * (sign * F[3 * (3 - i - k) + (3 - j - l)]);
        }
        return value;
    });
}

// The spectral projection from F = U diag(s) V^T, with J and |F|^2 taken from F itself.
template <size_t N>
void ProjectedStiffness(const Real3x3<N>& U, const Real3x3<N>& V, const NdArray<Real<N>, 3>& s, const Invariants<N>& v,
                        bool absolute, BatchStiffness<N>& stiffness) {
    const Real<N> icPlusOne = v.ic + 1.0f;
    const Real<N> gamma = (2.0f * v.muP) / (icPlusOne * icPlusOne);
    const Real<N> squares[3] = {s[0] * s[0], s[1] * s[1], s[2] * s[2]};
    const Real<N> coupling = v.lambdaP * (2.0f * v.j - v.alpha);
    NdArray<Real<N>, 6> block{v.t + gamma * squares[0] + v.lambdaP * (squares[1] * squares[2]),
                              v.t + gamma * squares[1] + v.lambdaP * (squares[0] * squares[2]),
                              v.t + gamma * squares[2] + v.lambdaP * (squares[0] * squares[1]),
                              gamma * (s[0] * s[1]) + coupling * s[2],
                              gamma * (s[0] * s[2]) + coupling * s[1],
                              gamma * (s[1] * s[2]) + coupling * s[0]};
    batch::IsotropicEigensystem<N> eigen;
    ComputeSymmetricEigen3x3<N>(block, eigen.scaling, &eigen.scalingVectors);
    // Pairs (1, 2), (0, 2), (0, 1): the third index is 0, 1, 2.
    for (size_t c = 0; c < 3; ++c) {
        eigen.twist[c] = v.t + v.kappa * s[c];
        eigen.flip[c] = v.t - v.kappa * s[c];
    }
    batch::RebuildProjectedStiffness<N>(U, V, eigen, absolute, stiffness);
}

} // namespace

template <size_t N>
void BatchedSmithNeoHookeanConstitutiveResponse(const BatchLameParams<N>& params, const Real3x3<N>& F,
                                                typename BatchTypes<N>::Double* energy, Real3x3<N>* stress,
                                                BatchStiffness<N>* stiffness, bool projectPsd,
                                                MaterialPsdOracle oracle) {
    if (energy == nullptr && stress == nullptr && stiffness == nullptr) {
        return;
    }
    const Invariants<N> v = ComputeInvariants<N>(params, F);
    if (energy != nullptr) {
        const Real<N> volume = v.j - v.alpha;
        Real<N> logTerm;
        const Real<N> icPlusOne = v.ic + 1.0f;
        for (size_t i = 0; i < Real<N>::kNumLanes; ++i) {
            logTerm[i] = std::log(icPlusOne[i]);
        }
        const Real<N> halfMuP = 0.5f * v.muP;
        const Real<N> psi = 0.5f * v.lambdaP * (volume * volume) + halfMuP * (v.ic - 3.0f) - halfMuP * logTerm;
        *energy = SimdCast<double>(psi);
    }
    if (stress != nullptr) {
        for (size_t a = 0; a < 9; ++a) {
            (*stress)[a] = v.t * F[a] + v.kappa * v.g[a];
        }
    }
    if (stiffness == nullptr) {
        return;
    }

    const MaterialPsdStrategy strategy = params.psdStrategy;
    const bool fast = strategy == MaterialPsdStrategy::Fast;
    const bool spectral =
        strategy == MaterialPsdStrategy::Projection || strategy == MaterialPsdStrategy::AbsEigenProjection;
    // MaterialDefault, None and PerTermProjection keep the exact stiffness: no test needed.
    if (!projectPsd || !(fast || spectral)) {
        ExactStiffness<N>(F, v, v.kappa, *stiffness);
        return;
    }

    // Where the oracle passes a lane, no twist or flip eigenvalue t +- kappa s_c is negative and
    // the element is not inverted. Without an oracle every lane counts as failing.
    using Mask = SimdMask<Real<N>::kNumLanes>;
    Mask fails = Mask::Splat(-1);
    NdArray<Real<N>, 3> sigma;
    BatchCauchyGreenEigen<N> record;
    const bool haveSingularValues = oracle == MaterialPsdOracle::MaxSingularValue;
    if (haveSingularValues || oracle == MaterialPsdOracle::FrobeniusBound) {
        Real<N> bound = v.ic;
        if (haveSingularValues) {
            BatchedSignedSingularValues<N>(F, sigma, record);
            bound = Max(Max(sigma[0] * sigma[0], sigma[1] * sigma[1]), sigma[2] * sigma[2]);
        }
        fails = MaskOr(GreaterThan((v.kappa * v.kappa) * bound, v.t * v.t), LessThan(v.j, Real<N>{}));
    }

    if (fast) {
        ExactStiffness<N>(F, v, Select(fails, Real<N>{}, v.kappa), *stiffness);
        return;
    }
    if (!AnyLane(fails, BatchTypes<N>::kNumElementLanes)) {
        ExactStiffness<N>(F, v, v.kappa, *stiffness);
        return;
    }
    Real3x3<N> U;
    Real3x3<N> V;
    if (haveSingularValues) {
        // Completes the decomposition the test began.
        BatchedGramEigenvectors<N>(record, V);
        BatchedLeftSingularVectors<N>(F, V, U);
    } else {
        BatchedSignedSvd<N>(F, sigma, V, &U);
    }
    ProjectedStiffness<N>(U, V, sigma, v, strategy == MaterialPsdStrategy::AbsEigenProjection, *stiffness);
}

TARVO_LAME_RESPONSE_INSTANCES(BatchedSmithNeoHookeanConstitutiveResponse, , MaterialPsdOracle)

} // namespace tarvo::materials
