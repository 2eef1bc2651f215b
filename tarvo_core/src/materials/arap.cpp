#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/materials/spectral_decompositions.h"

#include "materials/batch_math.h"

namespace tarvo::materials {
namespace {

template <size_t N> using Real = typename BatchTypes<N>::Real;
template <size_t N> using Real3x3 = typename BatchTypes<N>::Real3x3;

// (mu / 2) sum (s_k - 1)^2, which is (mu / 2)|F - R|^2.
template <size_t N> typename BatchTypes<N>::Double ArapEnergy(const Real<N>& mu, const NdArray<Real<N>, 3>& sigma) {
    // The third singular value keeps its sign, so a mirrored element is penalised: F = diag(1, 1,
    // -1) gives d2 = -2 and an energy of 2 mu, not zero.
    const Real<N> d0 = sigma[0] - 1.0f;
    const Real<N> d1 = sigma[1] - 1.0f;
    const Real<N> d2 = sigma[2] - 1.0f;
    return SimdCast<double>((mu * 0.5f) * (d0 * d0 + d1 * d1 + d2 * d2));
}

} // namespace

template <size_t N>
void BatchedArapConstitutiveResponse(const BatchArapParams<N>& params, const Real3x3<N>& F,
                                     typename BatchTypes<N>::Double* energy, Real3x3<N>* stress,
                                     BatchStiffness<N>* stiffness, bool projectPsd) {
    const Real<N>& mu = params.stiffness;
    NdArray<Real<N>, 3> sigma;
    // With neither stress nor stiffness wanted, the singular values are enough and U and V are not
    // formed.
    if (stress == nullptr && stiffness == nullptr) {
        if (energy != nullptr) {
            BatchCauchyGreenEigen<N> record;
            BatchedSignedSingularValues<N>(F, sigma, record);
            *energy = ArapEnergy<N>(mu, sigma);
        }
        return;
    }
    Real3x3<N> U;
    Real3x3<N> V;
    BatchedSignedSvd<N>(F, sigma, V, &U);
    if (energy != nullptr) {
        *energy = ArapEnergy<N>(mu, sigma);
    }
    if (stress != nullptr) {
        const Real3x3<N> R = batch::PolarRotation<N>(U, V);
        for (size_t a = 0; a < 9; ++a) {
            (*stress)[a] = mu * (F[a] - R[a]);
        }
    }
    if (stiffness == nullptr) {
        return;
    }

    // Twist vectors U (e_a e_b^T - e_b e_a^T) V^T, each of squared length 2.
    Real<N> twist[3][9];
    batch::TwistVectors<N>(U, V, twist);
    NdArray<Real<N>, 3> c = batch::TwistCoefficients<N>(mu, sigma);
    const MaterialPsdStrategy strategy = params.psdStrategy;
    if (projectPsd && strategy != MaterialPsdStrategy::None) {
        // Along t_ab the eigenvalue is mu + 2 c_ab; the six others are mu and stay.
        const Real<N> floor = Real<N>::Splat(batch::kEpsilon);
        // The twists are mutually orthogonal here, so each c can be clamped by itself. With mu = 1
        // and s_a = s_b = 0.5, c = -1 and the eigenvalue is 1 - 2 = -1: AbsEigenProjection gives c
        // = 0 and eigenvalue 1, the other branch eigenvalue 2^-23.
        for (Real<N>& value : c) {
            if (strategy == MaterialPsdStrategy::AbsEigenProjection) {
                value = (Max(Abs(mu + 2.0f * value), floor) - mu) * 0.5f;
            } else {
                value = Max(value, (floor - mu) * 0.5f);
            }
        }
    }
    batch::WriteTwistStiffness<N>(mu, twist, c, *stiffness);
}

TARVO_RESPONSE_INSTANCES(BatchedArapConstitutiveResponse, BatchArapParams)

} // namespace tarvo::materials
