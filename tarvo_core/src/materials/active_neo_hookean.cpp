/*
 * Sums the responses of a passive isotropic and an active anisotropic material for a batch of
 * deformation gradients. The passive part works directly on the caller's outputs, the active part
 * on local buffers that are added afterwards, so the passive call has to come first. An output
 * pointer may be null; the null is handed on, and that quantity is left out of both parts.
 */
#include "tarvo_core/materials/constitutive_response.h"

#include "materials/batch_math.h"

namespace tarvo::materials {

template <size_t N>
void BatchedActiveNeoHookeanConstitutiveResponse(const BatchActiveNeoHookeanParams<N>& params,
                                                 const typename BatchTypes<N>::Real3x3& F,
                                                 typename BatchTypes<N>::Double* energy,
                                                 typename BatchTypes<N>::Real3x3* stress, BatchStiffness<N>* stiffness,
                                                 bool projectPsd) {
    if (energy == nullptr && stress == nullptr && stiffness == nullptr) {
        return;
    }
    // Each part makes its own stiffness positive semi-definite; so is their sum.
    BatchedSmithNeoHookeanConstitutiveResponse<N>(params.passiveIsotropic, F, energy, stress, stiffness, projectPsd,
                                                  MaterialPsdOracle::MaxSingularValue);
    // Left uninitialized: each buffer is read only under the same null check that had the active
    // part fill it.
    typename BatchTypes<N>::Double activeEnergy;
    typename BatchTypes<N>::Real3x3 activeStress;
    BatchStiffness<N> activeStiffness;
    BatchedActiveAnisoArapConstitutiveResponse<N>(
        params.activeAnisotropic, F, energy != nullptr ? &activeEnergy : nullptr,
        stress != nullptr ? &activeStress : nullptr, stiffness != nullptr ? &activeStiffness : nullptr, projectPsd);
    if (energy != nullptr) {
        *energy = *energy + activeEnergy;
    }
    if (stress != nullptr) {
        for (size_t a = 0; a < 9; ++a) {
            (*stress)[a] = (*stress)[a] + activeStress[a];
        }
    }
    if (stiffness != nullptr) {
        // All 81 entries are added, which works because the active part mirrors its upper triangle
        // before it returns.
        for (size_t p = 0; p < 9; ++p) {
            for (size_t q = 0; q < 9; ++q) {
                (*stiffness)[p][q] = (*stiffness)[p][q] + activeStiffness[p][q];
            }
        }
    }
}

TARVO_RESPONSE_INSTANCES(BatchedActiveNeoHookeanConstitutiveResponse, BatchActiveNeoHookeanParams)

} // namespace tarvo::materials
