#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/materials/spectral_decompositions.h"

#include "materials/batch_math.h"

namespace tarvo::materials {

template <size_t N>
void BatchedActiveAnisoArapConstitutiveResponse(const BatchActiveAnisoArapParams<N>& params,
                                                const typename BatchTypes<N>::Real3x3& F,
                                                typename BatchTypes<N>::Double* energy,
                                                typename BatchTypes<N>::Real3x3* stress, BatchStiffness<N>* stiffness,
                                                bool projectPsd) {
    using Real = typename BatchTypes<N>::Real;
    using Mask = SimdMask<Real::kNumLanes>;
    if (energy == nullptr && stress == nullptr && stiffness == nullptr) {
        return;
    }
    const Real& alpha = params.alpha;
    const Real& length = params.length;
    const NdArray<Real, 3>& a = params.anisoDir;

    // The orientation test needs the stretch S = V diag(s) V^T of F = R S, not R itself.
    NdArray<Real, 3> sigma;
    typename BatchTypes<N>::Real3x3 V;
    BatchedSignedSvd<N>(F, sigma, V, nullptr);

    // The deformed fibre x = F a.
    Real x[3];
    for (size_t i = 0; i < 3; ++i) {
        x[i] = F[3 * i] * a[0] + F[3 * i + 1] * a[1] + F[3 * i + 2] * a[2];
    }
    const Real t = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
    const Real u = Max(t, Real::Splat(batch::kTiny));
    const Real rho = Sqrt(u);

    // q = a^T S a is negative for a fibre turned inside out, whose rest length then counts with the
    // opposite sign. A zero fibre, or q = 0, switches the lane off instead of dividing by zero.
    Real q{};
    for (size_t b = 0; b < 3; ++b) {
        const Real along = a[0] * V[b] + a[1] * V[3 + b] + a[2] * V[6 + b];
        q = q + (along * along) * sigma[b];
    }
    const Real zero{};
    const Real one = Real::Splat(1.0f);
    const Mask positive = GreaterThan(q, zero);
    const Mask negative = LessThan(q, zero);
    const Real s = Select(positive, one, Select(negative, -one, zero));
    const Mask on = MaskAnd(MaskOr(positive, negative), GreaterThan(t, zero));

    if (energy != nullptr) {
        const Real stretch = rho - s * length;
        *energy = SimdCast<double>(Select(on, (alpha * 0.5f) * (stretch * stretch), zero));
    }
    // dPsi/dx = D x.
    const Real D = alpha * (1.0f - (length * s) / rho);
    if (stress != nullptr) {
        for (size_t i = 0; i < 3; ++i) {
            const Real scaled = D * x[i];
            for (size_t j = 0; j < 3; ++j) {
                (*stress)[3 * i + j] = Select(on, scaled * a[j], zero);
            }
        }
    }
    if (stiffness == nullptr) {
        return;
    }

    // d^2Psi/dx^2 = D I + L x x^T: the curvature D + L t = alpha along the fibre, D across it.
    Real L = ((alpha * length) * s) / (u * rho);
    Real across = D;
    const MaterialPsdStrategy strategy = params.psdStrategy;
    if (projectPsd && strategy != MaterialPsdStrategy::None) {
        // Only a fibre shorter than its target (D <= 0) curves the wrong way across itself.
        const Mask shorter = LessEqual(D, zero);
        Real projectedAcross = zero;
        if (strategy == MaterialPsdStrategy::AbsEigenProjection) {
            projectedAcross = Max(-D, Real::Splat(batch::kEpsilon));
        }
        across = Select(shorter, projectedAcross, D);
        L = Select(shorter, (alpha - projectedAcross) / u, L);
    }
    across = Select(on, across, zero);
    L = Select(on, L, zero);

    Real xa[9];
    Real aa[3][3];
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            xa[3 * i + j] = x[i] * a[j];
            aa[i][j] = a[i] * a[j];
        }
    }
    for (size_t p = 0; p < 9; ++p) {
        const Real scaled = L * xa[p];
        for (size_t q2 = p; q2 < 9; ++q2) {
            Real value = scaled * xa[q2];
            if (p / 3 == q2 / 3) {
                value = value + across * aa[p % 3][q2 % 3];
            }
            (*stiffness)[p][q2] = value;
        }
    }
    batch::MirrorUpperTriangle<N>(*stiffness);
}

TARVO_RESPONSE_INSTANCES(BatchedActiveAnisoArapConstitutiveResponse, BatchActiveAnisoArapParams)

} // namespace tarvo::materials
