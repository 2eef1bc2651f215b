/*
 * Switches an actor between its bases, points its equation block at a dense reduced system and
 * registers the ROM component types. A basis switch starts from the staging flag in
 * CRomLinearBasis and carries the new column count through CRomCommonProperties to the amplitudes
 * and the dof info. The return value tells the caller that storage sized by the old count must be
 * rebuilt; UseDenseReducedSystem does this for the equation block.
 */
#include "rom/tarvo_soft_rom_components.h"

#include <utility>

#include "ecs/tarvo_ecs_registry.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo {

// The latent state is read from the model member, since source has already been moved from; this
// works because the class declares model before latentState.
CNeuralAffineRomStrategy::CNeuralAffineRomStrategy(const experimental::NeuralAffineRomParams& params,
                                                   rom::NeuralNetCromData&& source)
    : experimental::NeuralAffineRomParams(params), model(std::move(source)),
      latentState(model.latentStateForZeroDisplacement) {
    decoderData.inputMatrix.Resize(model.decoder.decoder.InputDim(), 0);
    decoderData.outputMatrix.Resize(3, 0);
}

namespace rom {

bool ActivateStagedBasis(CRomLinearBasis& basis, CRomCommonProperties& properties, CRomModeAmplitudes& amplitudes,
                         CActorDofInfo& dofInfo) {
    basis.ActivateStaged();
    const int32_t modes = basis.ActiveBasis().Cols();
    // Moving both sizes by the difference keeps the surplus for the rigid unknowns without asking
    // whether they are solved. With 10 modes, 16 dofs and 17 pose entries, a staged basis of 12
    // columns gives 12, 18 and 19.
    const int32_t change = modes - properties.numModes;
    properties.numModes = modes;
    properties.numDofs += change;
    properties.numPoseEntries += change;
    if (change == 0) {
        return false;
    }
    // The old amplitudes mean nothing in the new basis; start from zero rather than from whatever
    // the new storage holds.
    amplitudes.value.Resize(modes);
    amplitudes.value.SetZero();
    dofInfo.dofsSize = properties.numDofs;
    dofInfo.poseSize = properties.numPoseEntries;
    return true;
}

void UseDenseReducedSystem(CActorSnle& snle, int32_t numDofs) {
    // The residual and its derivative must agree in size, so both take numDofs and start at zero.
    snle.reducedDResidual = DResidualMatrix{std::in_place_index<3>, numDofs, numDofs};
    SetValuesToZero(snle.reducedDResidual);
    snle.reducedResidual.Resize(numDofs);
    snle.reducedResidual.SetZero();
    snle.useReduced = true;
}

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CNeuralNetCromDecoderData>(registry);
    ecs::RegisterComponent<CRomCommonProperties>(registry);
    ecs::RegisterComponent<CRomProjectionStrategy>(registry);
    ecs::RegisterComponent<CRomLinearBasis>(registry);
    ecs::RegisterComponent<CRomShiftVector>(registry);
    ecs::RegisterComponent<CRomModeAmplitudes>(registry);
    ecs::RegisterComponent<CRomVelocitySlice<TimeStep::Current>>(registry);
    ecs::RegisterComponent<CRomVelocitySlice<TimeStep::Previous>>(registry);
    ecs::RegisterComponent<CAuxiliaryPositionsForRomRigidTransform>(registry);
    ecs::RegisterComponent<CDynamicSampleMeshStrategy<experimental::DynamicSampleMeshBsh>>(registry);
    ecs::RegisterComponent<CRomAdaptiveBasisContactForceInformed>(registry);
    ecs::RegisterComponent<CNeuralAffineRomStrategy>(registry);
    ecs::RegisterComponent<CRomFomSwitchingParams>(registry);
    ecs::RegisterComponent<CSampleMeshCaching>(registry);
    ecs::RegisterComponent<TagRomActorFixRigidTransformInSolve>(registry);
}

namespace hyper {

void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CDynamicSampleMeshBshManager>(registry);
}

} // namespace hyper
} // namespace rom
} // namespace tarvo
