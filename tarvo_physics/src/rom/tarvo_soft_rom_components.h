#pragma once

// The per-actor state of reduced-order (ROM) soft actors. A ROM actor is a tetrahedral soft actor
// whose node displacements follow a few reduced coordinates: the amplitudes of an active basis plus
// a shift, moved by a rigid transform about a pivot. Everything it keeps lives in these components;
// the ROM systems are free functions over them.
//
// Sizes: N mesh nodes, 3N full dofs (node-major), m modes (the active basis's column count).
// None of these components carries a reflected description: state capture and the file forms
// never see them. Those that own heavy data are move-only.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <variant>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/rom/dynamic_sample_mesh_bsh_manager.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/no_copy.h"
#include "tarvo_core/utils/time_step.h"
#include "tarvo_physics/tarvo_rom_params.h"

#include "actor/tarvo_common_components.h"
#include "shape/tarvo_hdf5.h"
#include "actor/tarvo_discretization.h"
#include "soft/tarvo_soft.h"

namespace tarvo {

struct CActorDofInfo;
struct CActorSnle;

// A dense matrix (or vector) component; the metadata tag says what it holds.
template <typename T, typename Metadata, int R, int C, krylov::Direction D, int Options>
struct CDenseMatrixComponent {
    Matrix<T, R, C, D, krylov::Ownership::Owner, Options> value;
};

// One time step's dense matrix: the time step only makes each step a component type of its own.
template <typename T, typename Metadata, TimeStep S, int R, int C, krylov::Direction D, int Options>
struct CDenseTimeSlice : CDenseMatrixComponent<T, Metadata, R, C, D, Options> {};

using RomRowMatrix = Matrix<float, -1, -1, krylov::Direction::RowMajor>;
using RomVector = Matrix<float, -1, 1>;

// The work matrices of one decoding pass of a neural continuous reduced-order model over S samples
// (nodes) with a latent state of L entries.
struct CNeuralNetCromDecoderData : NoCopy {
    // (L + 3) x S: column j is the latent state followed by sample j's reference position.
    Matrix<float, -1, -1> inputMatrix;
    // 3 x S: the decoder's output per sample.
    Matrix<float, -1, -1> outputMatrix;
    // 3S x (L + 3): rows 3j .. 3j + 2 are sample j's input Jacobian.
    RomRowMatrix jacobianMatrix;
};

// The actor's sizes. numDofs and numPoseEntries exceed numModes by 6 and 7 when the rigid
// transform is solved (translation, rotation increment or quaternion, then the amplitudes), by
// nothing when it is held fixed.
struct CRomCommonProperties : NoCopy {
    int32_t numModes = 0;
    int32_t numDofs = 0;
    int32_t numPoseEntries = 0;
    int32_t numFullDofs = 0;
};

// The actor's bases, 3N rows each: the one it was created with and an alternative filled by basis
// adaptation. The staging flag picks the basis the next staging step activates.
struct CRomLinearBasis : NoCopy {
    RomRowMatrix _referenceBasis;
    RomRowMatrix _alternativeBasis;
    bool _stagingIsAlternative = false;
    bool _activeIsAlternative = false;

    const RomRowMatrix& ActiveBasis() const { return _activeIsAlternative ? _alternativeBasis : _referenceBasis; }
    RomRowMatrix& ActiveBasis() { return _activeIsAlternative ? _alternativeBasis : _referenceBasis; }

    // Both bases have the actor's 3N rows.
    void CheckActiveBasis() const { TARVO_ASSERT(ActiveBasis().Rows() == _referenceBasis.Rows()); }
    // The staging flag becomes the active one; an alternative of another row count stays inactive.
    void ActivateStaged() {
        TARVO_ASSERT(!_stagingIsAlternative || (_alternativeBasis.Rows() == _referenceBasis.Rows()));
        if (!_stagingIsAlternative || _alternativeBasis.Rows() == _referenceBasis.Rows()) {
            _activeIsAlternative = _stagingIsAlternative;
        }
    }
};

// Added to the basis product: local displacement = ActiveBasis() * amplitudes + shift.
struct CRomShiftVector : NoCopy {
    RomVector value;
};

struct CRomModeAmplitudes {
    RomVector value;
};

// The ROM velocity (numDofs entries) of the current and previous step; only actors made with a
// flow-map shape have them, and then both.
template <TimeStep S>
using CRomVelocitySlice = CDenseTimeSlice<float, MatrixMetadata<MatrixSemantics::ReducedTangentSpaceVector>, S, -1, 1,
                                          krylov::Direction::ColMajor, 0>;

// Scratch of 3N floats: the local positions of the nodes resolved last.
struct CAuxiliaryPositionsForRomRigidTransform {
    RomVector value;
};

namespace rom {

// The actor's dynamic sample-mesh parameters, as given at creation.
template <typename Params> struct CDynamicSampleMeshStrategy : NoCopy {
    Params params;
};

namespace hyper {

struct CDynamicSampleMeshBshManager : NoCopy {
    CDynamicSampleMeshBshManager(ContactSamplesBsh&& bsh, const SdfLowerBoundAnchorSelection& selection,
                                 float growthRate)
        : manager(std::move(bsh), selection), boundGrowthRate(growthRate) {}

    DynamicSampleMeshBshManager manager;
    float boundGrowthRate = 0.0f;
};

} // namespace hyper
} // namespace rom

// Modes picked from a candidate basis where contact forces act.
struct CRomAdaptiveBasisContactForceInformed : experimental::ContactForceInformedRomAdaptivityParams, NoCopy {
    // Modes always kept (only for actors whose rigid transform is held fixed).
    std::optional<RomRowMatrix> requiredBasis;
    RomRowMatrix candidateBasis;
};

// A neural affine reduced-order model: the network model with its latent state, decoder work data
// and the history the blending methods keep.
struct CNeuralAffineRomStrategy : experimental::NeuralAffineRomParams, NoCopy {
    // Takes the model over; the latent state starts at the model's state for zero displacement and
    // the decoder work data at the decoder's input height with no samples.
    CNeuralAffineRomStrategy(const experimental::NeuralAffineRomParams& params, rom::NeuralNetCromData&& model);

    rom::NeuralNetCromData model;
    RomVector latentState;
    CNeuralNetCromDecoderData decoderData;
    int32_t historyCount = 0;
    std::deque<RomVector> inputHistory;
    std::deque<RomVector> latentHistory;
    float blendFraction = 0.2f;
    int32_t historyWindow = 20;
};

struct CRomFomSwitchingParams : NoCopy {
    std::variant<experimental::RomFomSwitchingTestOnlyParams, experimental::RomFomSwitchingContactInformedParams>
        value;
};

// Where a hyper-reduced actor parks its sample mesh while it runs full-order.
struct CSampleMeshCaching {
    std::unique_ptr<CActiveVolumeElements> activeVolumeElements;
    std::unique_ptr<CActiveBoundaryFaces> activeBoundaryFaces;
    std::unique_ptr<CActiveUniqueNodes> activeUniqueNodes;
};

// The actor's rigid transform is held fixed in the solve: no rigid unknowns, no stage-start rigid
// state.
struct TagRomActorFixRigidTransformInSolve {};

namespace rom {

// Makes the staged basis the active one and updates the sizes: numModes becomes the active
// column count and numDofs and numPoseEntries move with it. When the count changed, the amplitudes
// are resized and zeroed and the actor's dof info follows; the caller then rebuilds what depends
// on the sizes. Returns whether the count changed.
bool ActivateStagedBasis(CRomLinearBasis& basis, CRomCommonProperties& properties, CRomModeAmplitudes& amplitudes,
                         CActorDofInfo& dofInfo);

// The actor's island block becomes its dense reduced system of numDofs unknowns, zeroed.
void UseDenseReducedSystem(CActorSnle& snle, int32_t numDofs);

// Registers the ROM components, in this order: CNeuralNetCromDecoderData, CRomCommonProperties,
// CRomProjectionStrategy, CRomLinearBasis, CRomShiftVector, CRomModeAmplitudes, the current and
// previous ROM velocity slices, CAuxiliaryPositionsForRomRigidTransform, the dynamic sample-mesh
// strategy, CRomAdaptiveBasisContactForceInformed, CNeuralAffineRomStrategy,
// CRomFomSwitchingParams, CSampleMeshCaching and TagRomActorFixRigidTransformInSolve.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);

namespace hyper {
// Registers CDynamicSampleMeshBshManager.
void InitializeOnce(entt::basic_registry<entt::entity>& registry);
} // namespace hyper

} // namespace rom
} // namespace tarvo
