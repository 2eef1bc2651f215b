#pragma once

// Constitutive responses of the soft materials: for a batch of elements, one per lane, the energy
// density, first Piola-Kirchhoff stress P = dPsi/dF and its derivative dP/dF (the stiffness) at the
// deformation gradients F. Every model has one calling form:
//
//   Response<N>(params, F, energy, stress, stiffness, projectPsd[, oracle])
//
// - Outputs may be null; a null output is neither computed nor written, and the others are
//   overwritten, never added to. Energies are computed in single precision and widened to double.
// - The stiffness block (i, j), entry (k, l) is dP_ij/dF_kl, flat entry (3i + j) * 9 + 3k + l; it is
//   the Hessian of the energy (exact or projected), so it is symmetric.
// - projectPsd asks for a positive semi-definite stiffness in this call; each model combines it with
//   the batch's psdStrategy. Without it the exact stiffness comes back whatever the strategy.
// - Parameters arrive validated (ValidateSoftMaterialParams); the responses check nothing, report
//   nothing and allocate nothing, and evaluate inverted or degenerate F by the same formulas.
// - N = 8, 4 and 1: one source on eight or four lanes. The only per-batch decisions (the Smith
//   model's PSD test, the decompositions' fallbacks) cover every lane for N = 8 and 4 and lane 0
//   alone for N = 1, whose lanes 1 to 3 carry no element.

#include <cstddef>
#include <cstdint>

#include "tarvo_core/elements/batch_types.h"
#include "tarvo_core/export.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/materials/soft_material_params.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"

namespace tarvo::materials {

// How the Smith model tests whether its exact stiffness can be indefinite: not at all (project
// whenever projection is asked for), with the largest singular value of F, or with |F|^2, a cheaper
// upper bound of its square.
enum class MaterialPsdOracle : int32_t {
    Off = 0,
    MaxSingularValue = 1,
    FrobeniusBound = 2,
};

template <size_t N> using BatchStiffness = NdArray<typename BatchTypes<N>::Real3x3, 3, 3>;

// Lame parameters per lane and one PSD strategy for the batch.
template <size_t N> struct BatchLameParams {
    typename BatchTypes<N>::Real lambda;
    typename BatchTypes<N>::Real mu;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;
};

// The ARAP stiffness mu per lane.
template <size_t N> struct BatchArapParams {
    typename BatchTypes<N>::Real stiffness;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;
};

// A fibre family per lane: its stiffness alpha, its active length and its direction a (not
// normalised: a longer a measures a longer fibre).
template <size_t N> struct BatchActiveAnisoArapParams {
    typename BatchTypes<N>::Real alpha;
    typename BatchTypes<N>::Real length;
    NdArray<typename BatchTypes<N>::Real, 3> anisoDir;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;
};

// A passive stable Neo-Hookean part and an active fibre part, each with its own strategy.
template <size_t N> struct BatchActiveNeoHookeanParams {
    BatchLameParams<N> passiveIsotropic;
    BatchActiveAnisoArapParams<N> activeAnisotropic;
};

// The ARAP stiffness and the target shape tensor S (upper triangle row by row: xx, xy, xz, yy,
// yz, zz) per lane.
template <size_t N> struct BatchActiveShapeTargetingArapParams {
    typename BatchTypes<N>::Real stiffness;
    NdArray<typename BatchTypes<N>::Real, 6> shapeTargetTensor;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;
};

// Per-element parameters of a soft actor. Each array holds one entry per element or a single
// entry for all of them; arrays are judged in groups by one array: lambda and mu by mu; alpha,
// length and anisoDir by alpha; stiffness and shapeTargetTensor by stiffness.
struct PerElementLameParams {
    DynamicArray<float> lambda;
    DynamicArray<float> mu;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;

    friend bool operator==(const PerElementLameParams&, const PerElementLameParams&) = default;
};

struct PerElementArapParams {
    DynamicArray<float> stiffness;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;

    friend bool operator==(const PerElementArapParams&, const PerElementArapParams&) = default;
};

struct PerElementActiveShapeTargetingArapParams {
    DynamicArray<float> stiffness;
    DynamicArray<float> shapeTargetTensor; // six values per entry
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::MaterialDefault;

    friend bool operator==(const PerElementActiveShapeTargetingArapParams&, const PerElementActiveShapeTargetingArapParams&) = default;
};

struct PerElementActiveNeoHookeanParams {
    PerElementLameParams passiveIsotropic;
    DynamicArray<float> alpha;
    DynamicArray<float> length;
    DynamicArray<NdArray<float, 3>> anisoDir;
    MaterialPsdStrategy activePsdStrategy = MaterialPsdStrategy::MaterialDefault;

    friend bool operator==(const PerElementActiveNeoHookeanParams&, const PerElementActiveNeoHookeanParams&) = default;
};

// Small-strain elasticity on the symmetric part of F - I. Its stiffness is constant; psdStrategy
// and projectPsd are not read. Not invariant under rotation: a rigid turn is strained.
template <size_t N>
TARVO_CORE_API void BatchedLinearElasticConstitutiveResponse(const BatchLameParams<N>& params,
                                                             const typename BatchTypes<N>::Real3x3& F,
                                                             typename BatchTypes<N>::Double* energy,
                                                             typename BatchTypes<N>::Real3x3* stress,
                                                             BatchStiffness<N>* stiffness, bool projectPsd);

// The Green-strain energy (lambda / 2)(tr E)^2 + mu E:E, E = (F^T F - I) / 2. With projectPsd the
// stiffness is the spectral projection under Projection and AbsEigenProjection, and the exact
// formula with the Green strain clamped at zero in its stress term under Fast (not guaranteed
// positive semi-definite when lambda < 0); the other strategies keep it exact.
template <size_t N>
TARVO_CORE_API void BatchedStVenantKirchhoffConstitutiveResponse(const BatchLameParams<N>& params,
                                                                 const typename BatchTypes<N>::Real3x3& F,
                                                                 typename BatchTypes<N>::Double* energy,
                                                                 typename BatchTypes<N>::Real3x3* stress,
                                                                 BatchStiffness<N>* stiffness, bool projectPsd);

// The stable Neo-Hookean energy, finite under inversion, with the Lame parameters remapped so that
// small strains match linear elasticity. With projectPsd (and a strategy other than None) the
// oracle tests each lane; a failing lane under Fast drops the determinant-curvature term, and under
// Projection or AbsEigenProjection one failing lane rebuilds the whole batch spectrally.
template <size_t N>
TARVO_CORE_API void BatchedSmithNeoHookeanConstitutiveResponse(
    const BatchLameParams<N>& params, const typename BatchTypes<N>::Real3x3& F, typename BatchTypes<N>::Double* energy,
    typename BatchTypes<N>::Real3x3* stress, BatchStiffness<N>* stiffness, bool projectPsd, MaterialPsdOracle oracle);

// As-rigid-as-possible: (mu / 2)|F - R|^2 with R the rotation of F's polar decomposition, so an
// element turns freely. Its stiffness is mu I plus three twist modes, whose coefficients
// -mu / (s_a + s_b) are the only thing projection clamps (to at least 2^-23 on the twist
// eigenvalue, or its absolute value under AbsEigenProjection). Where two signed singular values
// cancel (an element flipped through a plane) the sum is taken as 2^-23, which keeps every output
// finite. An energy-only call computes the singular values alone.
template <size_t N>
TARVO_CORE_API void BatchedArapConstitutiveResponse(const BatchArapParams<N>& params,
                                                    const typename BatchTypes<N>::Real3x3& F,
                                                    typename BatchTypes<N>::Double* energy,
                                                    typename BatchTypes<N>::Real3x3* stress,
                                                    BatchStiffness<N>* stiffness, bool projectPsd);

// A fibre pulled towards its active length: (alpha / 2)(|F a| - s l)^2, with s the sign of
// a^T S a for the stretch S of F (negative for a fibre turned inside out). A zero fibre, or one
// with a^T S a = 0, contributes nothing. Projection (for a fibre shorter than its target) keeps
// the curvature alpha along the fibre and sets the one across it to 0, or to |D| under
// AbsEigenProjection.
template <size_t N>
TARVO_CORE_API void BatchedActiveAnisoArapConstitutiveResponse(const BatchActiveAnisoArapParams<N>& params,
                                                               const typename BatchTypes<N>::Real3x3& F,
                                                               typename BatchTypes<N>::Double* energy,
                                                               typename BatchTypes<N>::Real3x3* stress,
                                                               BatchStiffness<N>* stiffness, bool projectPsd);

// The stable Neo-Hookean response (tested with the largest singular value) plus the fibre
// response, each with its own strategy; the outputs are the sums.
template <size_t N>
TARVO_CORE_API void BatchedActiveNeoHookeanConstitutiveResponse(const BatchActiveNeoHookeanParams<N>& params,
                                                                const typename BatchTypes<N>::Real3x3& F,
                                                                typename BatchTypes<N>::Double* energy,
                                                                typename BatchTypes<N>::Real3x3* stress,
                                                                BatchStiffness<N>* stiffness, bool projectPsd);

// ARAP towards the target shape A = I + S in any orientation: (mu / 2)|F - R A|^2 with R the
// polar rotation of F A. With S = 0 it is the ARAP response. Projection clamps the 3 x 3 matrix
// of the twist terms in their span: Projection and AbsEigenProjection as ARAP does,
// PerTermProjection (and MaterialDefault, Fast) by making that term alone positive semi-definite.
template <size_t N>
TARVO_CORE_API void BatchedActiveShapeTargetingArapConstitutiveResponse(
    const BatchActiveShapeTargetingArapParams<N>& params, const typename BatchTypes<N>::Real3x3& F,
    typename BatchTypes<N>::Double* energy, typename BatchTypes<N>::Real3x3* stress, BatchStiffness<N>* stiffness,
    bool projectPsd);

// Lane k of the batch from the entry of element elementIds[k], or every lane from the single entry
// when broadcast is set, entry(e) giving the value of element e. For N = 1 lanes 1 to 3 stay zero
// unless broadcast.
template <size_t N, typename Entry>
typename BatchTypes<N>::Real GatherLanesOf(const NdArray<int, N>& elementIds, bool broadcast, const Entry& entry) {
    using Real = typename BatchTypes<N>::Real;
    if (broadcast) {
        return Real::Splat(entry(size_t{0}));
    }
    Real lanes;
    for (size_t k = 0; k < N; ++k) {
        lanes[k] = entry(static_cast<size_t>(elementIds[k]));
    }
    return lanes;
}

template <size_t N>
typename BatchTypes<N>::Real GatherElementLanes(const DynamicArray<float>& values, const NdArray<int, N>& elementIds,
                                                bool broadcast) {
    return GatherLanesOf<N>(elementIds, broadcast, [&values](size_t e) { return values[e]; });
}

template <size_t N>
void GatherBatchParams(const PerElementLameParams& params, const NdArray<int, N>& elementIds,
                           BatchLameParams<N>& batch) {
    const bool broadcast = params.mu.size() == 1;
    batch.lambda = GatherElementLanes<N>(params.lambda, elementIds, broadcast);
    batch.mu = GatherElementLanes<N>(params.mu, elementIds, broadcast);
    batch.psdStrategy = params.psdStrategy;
}

template <size_t N>
void GatherBatchParams(const PerElementArapParams& params, const NdArray<int, N>& elementIds,
                           BatchArapParams<N>& batch) {
    batch.stiffness = GatherElementLanes<N>(params.stiffness, elementIds, params.stiffness.size() == 1);
    batch.psdStrategy = params.psdStrategy;
}

// The stiffness array decides for the tensor too: with a single stiffness every lane takes the
// first tensor.
template <size_t N>
void GatherBatchParams(const PerElementActiveShapeTargetingArapParams& params,
                                               const NdArray<int, N>& elementIds,
                                               BatchActiveShapeTargetingArapParams<N>& batch) {
    const bool broadcast = params.stiffness.size() == 1;
    batch.stiffness = GatherElementLanes<N>(params.stiffness, elementIds, broadcast);
    for (size_t c = 0; c < 6; ++c) {
        batch.shapeTargetTensor[c] = GatherLanesOf<N>(
            elementIds, broadcast, [&params, c](size_t e) { return params.shapeTargetTensor[6 * e + c]; });
    }
    batch.psdStrategy = params.psdStrategy;
}

template <size_t N>
void GatherBatchParams(const PerElementActiveNeoHookeanParams& params,
                                       const NdArray<int, N>& elementIds, BatchActiveNeoHookeanParams<N>& batch) {
    GatherBatchParams<N>(params.passiveIsotropic, elementIds, batch.passiveIsotropic);
    BatchActiveAnisoArapParams<N>& active = batch.activeAnisotropic;
    const bool broadcast = params.alpha.size() == 1;
    active.alpha = GatherElementLanes<N>(params.alpha, elementIds, broadcast);
    active.length = GatherElementLanes<N>(params.length, elementIds, broadcast);
    for (size_t c = 0; c < 3; ++c) {
        active.anisoDir[c] =
            GatherLanesOf<N>(elementIds, broadcast, [&params, c](size_t e) { return params.anisoDir[e][c]; });
    }
    active.psdStrategy = params.activePsdStrategy;
}

// Which per-element parameters a material record is evaluated from and which response evaluates
// them; one specialisation per material.
template <typename MaterialParams> struct ConstitutiveModel;

// A material's per-element and batch parameters and their gather; responses without an oracle.
template <typename PerElement, template <size_t> typename Batch> struct ConstitutiveModelParams {
    using PerElementParams = PerElement;
    template <size_t N> using BatchParams = Batch<N>;
    static constexpr bool kTakesOracle = false;
    template <size_t N> static void Gather(const PerElementParams& p, const NdArray<int, N>& ids, BatchParams<N>& b) {
        GatherBatchParams<N>(p, ids, b);
    }
};

// The three Lame-parameter materials share their parameters and their gather.
using LameConstitutiveModel = ConstitutiveModelParams<PerElementLameParams, BatchLameParams>;

// Evaluate takes the oracle first and hands the call's remaining arguments (F, the three outputs,
// projectPsd) to the response.
template <> struct ConstitutiveModel<LinearElasticMaterialParams> : LameConstitutiveModel {
    template <size_t N, typename... Args>
    static void Evaluate(MaterialPsdOracle, const BatchParams<N>& b, const Args&... args) {
        BatchedLinearElasticConstitutiveResponse<N>(b, args...);
    }
};

template <> struct ConstitutiveModel<StVenantKirchhoffMaterialParams> : LameConstitutiveModel {
    template <size_t N, typename... Args>
    static void Evaluate(MaterialPsdOracle, const BatchParams<N>& b, const Args&... args) {
        BatchedStVenantKirchhoffConstitutiveResponse<N>(b, args...);
    }
};

template <> struct ConstitutiveModel<SmithNeoHookeanMaterialParams> : LameConstitutiveModel {
    static constexpr bool kTakesOracle = true;
    template <size_t N, typename... Args>
    static void Evaluate(MaterialPsdOracle oracle, const BatchParams<N>& b, const Args&... args) {
        BatchedSmithNeoHookeanConstitutiveResponse<N>(b, args..., oracle);
    }
};

template <>
struct ConstitutiveModel<ActiveNeoHookeanMaterialParams>
    : ConstitutiveModelParams<PerElementActiveNeoHookeanParams, BatchActiveNeoHookeanParams> {
    template <size_t N, typename... Args>
    static void Evaluate(MaterialPsdOracle, const BatchParams<N>& b, const Args&... args) {
        BatchedActiveNeoHookeanConstitutiveResponse<N>(b, args...);
    }
};

template <>
struct ConstitutiveModel<ArapMaterialParams> : ConstitutiveModelParams<PerElementArapParams, BatchArapParams> {
    template <size_t N, typename... Args>
    static void Evaluate(MaterialPsdOracle, const BatchParams<N>& b, const Args&... args) {
        BatchedArapConstitutiveResponse<N>(b, args...);
    }
};

template <>
struct ConstitutiveModel<ActiveShapeTargetingArapMaterialParams>
    : ConstitutiveModelParams<PerElementActiveShapeTargetingArapParams, BatchActiveShapeTargetingArapParams> {
    template <size_t N, typename... Args>
    static void Evaluate(MaterialPsdOracle, const BatchParams<N>& b, const Args&... args) {
        BatchedActiveShapeTargetingArapConstitutiveResponse<N>(b, args...);
    }
};

// The response of one material over a soft actor's per-element parameters, which it references
// (they must outlive it): each call gathers the lanes of the given elements and evaluates them.
template <typename MaterialParams, size_t N> class BatchedConstitutiveResponse {
public:
    using Model = ConstitutiveModel<MaterialParams>;
    using PerElementParams = typename Model::PerElementParams;

    BatchedConstitutiveResponse(const PerElementParams& params, MaterialPsdOracle oracle)
        : _params(params), _oracle(oracle) {}

    void operator()(const NdArray<int, N>& elementIds, const typename BatchTypes<N>::Real3x3& F,
                    typename BatchTypes<N>::Double* energy, typename BatchTypes<N>::Real3x3* stress,
                    BatchStiffness<N>* stiffness, bool projectPsd) const {
        typename Model::template BatchParams<N> batch;
        Model::template Gather<N>(_params, elementIds, batch);
        Model::template Evaluate<N>(_oracle, batch, F, energy, stress, stiffness, projectPsd);
    }

private:
    const PerElementParams& _params;
    MaterialPsdOracle _oracle;
};

template <typename MaterialParams, size_t N>
requires(!ConstitutiveModel<MaterialParams>::kTakesOracle)
    BatchedConstitutiveResponse<MaterialParams, N> MakeBatchedConstitutiveResponse(
        const typename ConstitutiveModel<MaterialParams>::PerElementParams& params) {
    return {params, MaterialPsdOracle::Off};
}

template <typename MaterialParams, size_t N>
requires(ConstitutiveModel<MaterialParams>::kTakesOracle)
    BatchedConstitutiveResponse<MaterialParams, N> MakeBatchedConstitutiveResponse(
        const typename ConstitutiveModel<MaterialParams>::PerElementParams& params, MaterialPsdOracle oracle) {
    return {params, oracle};
}

} // namespace tarvo::materials
