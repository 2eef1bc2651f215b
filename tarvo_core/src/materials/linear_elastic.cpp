/*
 * Computes small-strain linear elasticity for a batch: energy (lambda / 2) tr(e)^2 + mu |e|^2 from
 * the symmetric strain e, the matching stress, and a stiffness that does not depend on F. Each
 * output is written only if its pointer is not null.
 */
#include "tarvo_core/materials/constitutive_response.h"

#include "materials/batch_math.h"

namespace tarvo::materials {

// The projection flag has no effect. The stiffness has the eigenvalues 0 (three infinitesimal
// rotations), 2 mu and 3 lambda + 2 mu, so it is positive semi-definite whenever the last two are
// not negative.
template <size_t N>
void BatchedLinearElasticConstitutiveResponse(const BatchLameParams<N>& params,
                                              const typename BatchTypes<N>::Real3x3& F,
                                              typename BatchTypes<N>::Double* energy,
                                              typename BatchTypes<N>::Real3x3* stress, BatchStiffness<N>* stiffness,
                                              bool /*projectPsd*/) {
    using Real = typename BatchTypes<N>::Real;
    const Real& lambda = params.lambda;
    const Real& mu = params.mu;
    if (energy != nullptr || stress != nullptr) {
        // Small strain: the symmetric part of F - I.
        const Real e00 = F[0] - 1.0f;
        const Real e11 = F[4] - 1.0f;
        const Real e22 = F[8] - 1.0f;
        const Real e01 = (F[1] + F[3]) * 0.5f;
        const Real e02 = (F[2] + F[6]) * 0.5f;
        const Real e12 = (F[5] + F[7]) * 0.5f;
        const Real trace = e00 + e11 + e22;
        if (energy != nullptr) {
            // The shear strains count twice because e_01 and e_10 are both entries of |e|^2.
            const Real strainSquared = e00 * e00 + e11 * e11 + e22 * e22 + 2.0f * (e01 * e01 + e02 * e02 + e12 * e12);
            *energy = SimdCast<double>(0.5f * lambda * (trace * trace) + mu * strainSquared);
        }
        if (stress != nullptr) {
            // Stretching x by 0.1 gives trace = 0.1, so P_00 = 0.1 (lambda + 2 mu) and P_11 = P_22
            // = 0.1 lambda.
            const Real volumetric = lambda * trace;
            const Real twoMu = 2.0f * mu;
            const Real shear01 = twoMu * e01;
            const Real shear02 = twoMu * e02;
            const Real shear12 = twoMu * e12;
            *stress = {volumetric + twoMu * e00, shear01, shear02, shear01,
                       volumetric + twoMu * e11, shear12, shear02, shear12,
                       volumetric + twoMu * e22};
        }
    }
    if (stiffness != nullptr) {
        // C_ijkl = lambda d_ij d_kl + mu (d_ik d_jl + d_il d_jk), every entry written.
        const Real lambdaPlusTwoMu = lambda + 2.0f * mu;
        for (size_t i = 0; i < 3; ++i) {
            for (size_t j = 0; j < 3; ++j) {
                // Row 3i + j of the stiffness, seen as a 3 x 3 matrix over (k, l). For i = j = 0
                // its diagonal is lambda + 2 mu, lambda, lambda; for i = 0, j = 1 only the entries
                // 1 and 3 are set, both to mu.
                typename BatchTypes<N>::Real3x3& block = (*stiffness)[3 * i + j];
                // Clears whatever the caller's buffer held, since the branches below write only
                // two or three of the nine entries.
                block = {};
                if (i == j) {
                    for (size_t k = 0; k < 3; ++k) {
                        block[4 * k] = k == i ? lambdaPlusTwoMu : lambda;
                    }
                } else {
                    block[3 * i + j] = mu;
                    block[3 * j + i] = mu;
                }
            }
        }
    }
}

TARVO_LAME_RESPONSE_INSTANCES(BatchedLinearElasticConstitutiveResponse)

} // namespace tarvo::materials
