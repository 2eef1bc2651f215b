#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "tarvo_core/rom/sdf_lower_bound_anchor_selection.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"

// The creation parameters of reduced-order soft actors: which reduced model, which elements and
// boundary faces are integrated, how the basis adapts and when the actor switches between reduced
// and full order.
namespace tarvo::experimental {

// A sample mesh stored with the tetrahedral mesh shape, by name.
struct SampleMeshInitFromFile {
    DynamicString name;
};

// Every boundaryFaceStep-th boundary face and every volumeElementStep-th volume element; a step
// is kNoElements (nothing) or at least 1.
struct SampleMeshInitRandomSampling {
    static constexpr int32_t kNoElements = -1;

    int32_t boundaryFaceStep = kNoElements;
    int32_t volumeElementStep = kNoElements;
};

struct SampleMeshInitFromSpecificVolumeElements {
    DynamicArray<int32_t> volumeElements;
};

// Boundary faces chosen after every step from a sphere hierarchy of the shape: those that may lie
// within activityDistance of a collider, at most maxSubsamplingDensity (0 to 1) of all faces.
struct DynamicSampleMeshBsh {
    DynamicString bshName;
    float farDistance = 0.0f;
    float activityDistance = 0.0f;
    float maxSubsamplingDensity = 0.0f;
    float boundGrowthRate = 0.0f;
    rom::hyper::SdfLowerBoundAnchorSelection anchorSelection = rom::hyper::SdfLowerBoundAnchorSelection::OwnSample;
};

// The hyper-reduction sample mesh: the initial active elements and faces, and optionally their
// renewal during the simulation.
struct SampleMeshParams {
    std::variant<SampleMeshInitFromFile, SampleMeshInitRandomSampling, SampleMeshInitFromSpecificVolumeElements>
        initialSampleMesh;
    std::optional<std::variant<DynamicSampleMeshBsh>> dynamicSampleMesh;
};

// An adaptive basis grown from candidateRomSource where contact forces act.
struct ContactForceInformedRomAdaptivityParams {
    int32_t numAdaptiveBasis = 0;
    DynamicString candidateRomSource;
};

// Encoder and EncoderHistoryBlend need the model's encoder network and input standardisation.
enum class NeuralAffineRomMethod : int32_t {
    Encoder = 0,
    GaussNewton = 1,
    EncoderHistoryBlend = 2,
};

struct NeuralAffineRomParams {
    DynamicString neuralCromSource;
    NeuralAffineRomMethod method = NeuralAffineRomMethod::Encoder;
};

// Switches to full order at one step and back at another (for tests).
struct RomFomSwitchingTestOnlyParams {
    int32_t switchToFomStep = 0;
    int32_t switchToRomStep = 0;
};

// Switches to full order while the actor has more than a number of contacts.
struct RomFomSwitchingContactInformedParams {
    int32_t contactCountThreshold = 0;
};

enum class RomProjectionStrategy : int32_t {
    // The actor is assembled at full order, then projected as a whole.
    ActorLevelProjection = 0,
    // Each element's contribution is projected as it is assembled.
    ElementLevelProjection = 1,
};

struct RomParams {
    // A reduced model of the shape by name, or "polynomial_crom_order_N".
    DynamicString romSource;
    // Absent: every element is active.
    std::optional<SampleMeshParams> sampleMesh;
    std::optional<std::variant<ContactForceInformedRomAdaptivityParams, NeuralAffineRomParams>> romAdaptivity;
    std::optional<std::variant<RomFomSwitchingTestOnlyParams, RomFomSwitchingContactInformedParams>> romFomSwitching;
    // A packed colour (8 bits per channel) for the actor's mesh.
    std::optional<uint32_t> meshColor;
    RomProjectionStrategy romProjectionStrategy = RomProjectionStrategy::ActorLevelProjection;
};

} // namespace tarvo::experimental
