/*
 * Turns soft-actor material records into per-element sets, then carries the nodal displacements
 * and velocities of those actors through a time step, keeps their mass matrices, and moves rigid
 * motion from the nodes into the root transform. Material setters keep three things in step: the
 * actor's block, the per-element set and the rest stiffness derived from it. A visit on the
 * material variant picks the matching MaterialForm for reading, writing and conversion. In a step,
 * the increment system saves the previous state, the stage systems build stage starts and store
 * stage results, and the last stage writes the final state. Recentring rewrites displacements,
 * velocities and their integration history together, since they share one local frame. The node
 * setters at the end overwrite the current and previous slices and then drop the step history.
 */
#include "soft/tarvo_soft.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "tarvo_core/element_operations/element_assembler_inl.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/linear_algebra/symmetric_eigen.h"
#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/geometry/tetrahedral_map.h"
#include "tarvo_core/utils/isize.h"

#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_volumes.h"
#include "deformable/tarvo_deformable.h"
#include "ecs/tarvo_scene_components.h"
#include "soft/tarvo_soft_assembly.h"
#include "system/tarvo_integration.h"

namespace tarvo::soft {
namespace {

using materials::PerElementActiveNeoHookeanParams;
using materials::PerElementActiveShapeTargetingArapParams;
using materials::PerElementArapParams;
using materials::PerElementLameParams;
using Strategy = MaterialPsdStrategy;
using ReferenceMatrix = NdArray<float, 6, 6>;

constexpr const char* kPsdMismatch =
    "Per-element PSD strategy must match SoftActorParams::material PSD strategy when both are explicit.";

// Turns MaterialDefault into Projection before a strategy is stored, so that later comparisons can
// use plain equality. A block saying MaterialDefault and a set built with Projection then count as
// the same.
Strategy Resolved(Strategy strategy) {
    return strategy == Strategy::MaterialDefault ? Strategy::Projection : strategy;
}

// The stored strategy for per-element data saying dataStrategy under an actor-level one: an
// explicit data strategy wins unless the actor's is explicit and different, which is refused.
std::optional<Strategy> AgreedStrategy(Strategy dataStrategy, Strategy actorStrategy, Error& error) {
    // A conflict needs two explicit and different values. Data None with actor Projection is
    // refused; data None with actor MaterialDefault gives None; data MaterialDefault with actor
    // None gives None; two defaults give Projection.
    if (dataStrategy != Strategy::MaterialDefault && actorStrategy != Strategy::MaterialDefault &&
        dataStrategy != actorStrategy) {
        TARVO_SET_ERROR(error, kPsdMismatch);
        return std::nullopt;
    }
    return dataStrategy != Strategy::MaterialDefault ? dataStrategy : Resolved(actorStrategy);
}

// The entry of element e in a group judged by an array of that size (callers check the index).
size_t EntryOf(size_t judgingSize, size_t e) {
    // An array of size 1 is the uniform form, in which entry 0 stands for whichever element is
    // asked for. With a longer array the index must be in range: size 4 and e = 2 gives 2, while
    // size 1 and e = 2 gives 0.
    TARVO_ASSERT_MSG(judgingSize == 1 || e < judgingSize, "Element index out of range of the material arrays.");
    return judgingSize == 1 ? 0 : e;
}

// Grows an array to count and puts fill into the new entries only; existing entries keep their
// values and a longer array is never cut. The fill comes in by reference and must not point into
// values, because resize may move the storage.
template <typename T> void Extend(DynamicArray<T>& values, size_t count, const T& fill) {
    if (values.size() < count) {
        values.resize(count, fill);
    }
}

// Makes an owned copy, so the stored set does not depend on the lifetime of the caller's arrays.
DynamicArray<float> CopyOf(Span<const float> values) {
    DynamicArray<float> result;
    result.resize(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        result[i] = values[i];
    }
    return result;
}

// One material block's per-element form: the uniform set made from the block, reading and writing
// one element, widening a uniform set, the strategy test of the element setter and the set made
// from per-element data.
template <typename Block> struct MaterialForm;

// Smith Neo-Hookean and St. Venant-Kirchhoff.
template <typename Block> struct LameMaterialForm {
    using Set = PerElementLameParams;
    // Passed on as the isotropic flag of the reference stiffness. The forms with a fibre direction
    // or a shape target set it to false.
    static constexpr bool kIsotropic = true;

    // Builds a one-entry set by viewing two locals as arrays of length 1. The spans live only for
    // the call, which writes its results into arrays of its own.
    static Set Uniform(const Block& block) {
        const float e = block.youngsModulus;
        const float nu = block.poissonRatio;
        return MakePerElementLameParams(Span<const float>(&e, 1), Span<const float>(&nu, 1), 1,
                                        Resolved(block.psdStrategy));
    }
    // Recovers Young's modulus and Poisson's ratio from the stored Lame pair, so the values may
    // differ from those first given by rounding. The size of mu picks the entry, hence lambda must
    // have the same length.
    static void Read(const Set& set, size_t e, Block& block) {
        const size_t entry = EntryOf(set.mu.size(), e);
        YoungsModulusFromLame(set.lambda[entry], set.mu[entry], block.youngsModulus, block.poissonRatio);
        block.psdStrategy = set.psdStrategy;
    }
    // Indexes by e directly and not through EntryOf, so the set must have been widened to the
    // element count first. The strategy is not written: a set holds one for its elements together,
    // which is why Compatible is tested before a write.
    static void Write(Set& set, size_t e, const Block& block) {
        const LameParameters lame = LameFromYoungsModulus(block.youngsModulus, block.poissonRatio);
        set.lambda[e] = lame.lambda;
        set.mu[e] = lame.mu;
    }
    // Takes the fill from a freshly made uniform set, so elements that shared the single entry go
    // on with the actor's values once the set is widened.
    static void Widen(Set& set, const Set& uniform, size_t count) {
        Extend(set.lambda, count, uniform.lambda[0]);
        Extend(set.mu, count, uniform.mu[0]);
    }
    static bool Compatible(const Set& set, const Block& block) { return set.psdStrategy == Resolved(block.psdStrategy); }
    // The set is sized by the Young's modulus array, not by the element count argument, so the
    // Poisson array must be at least as long. A strategy conflict sets the error and yields no
    // set.
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t, const Block& actor,
                                       Error& error) {
        const std::optional<Strategy> strategy = AgreedStrategy(data.psdStrategy, actor.psdStrategy, error);
        if (!strategy) {
            return std::nullopt;
        }
        return MakePerElementLameParams(data.youngsModulus, data.poissonRatio, data.youngsModulus.size(), *strategy);
    }
};

// Both materials store the same Lame pair and so share this form. The Block type still matters,
// because it selects the constitutive response when the rest stiffness is computed.
template <> struct MaterialForm<SmithNeoHookeanMaterialParams> : LameMaterialForm<SmithNeoHookeanMaterialParams> {};
template <>
struct MaterialForm<StVenantKirchhoffMaterialParams> : LameMaterialForm<StVenantKirchhoffMaterialParams> {};

// The linear model projects nothing: its stored strategy is None unless data names another.
template <> struct MaterialForm<LinearElasticMaterialParams> {
    using Set = PerElementLameParams;
    using Lame = LameMaterialForm<SmithNeoHookeanMaterialParams>;
    static constexpr bool kIsotropic = true;

    // Borrows the Lame conversion by wrapping the moduli in a temporary Neo-Hookean block. None is
    // explicit, so Resolved leaves it alone instead of turning it into Projection.
    static Set Uniform(const LinearElasticMaterialParams& block) {
        return Lame::Uniform({block.youngsModulus, block.poissonRatio, Strategy::None});
    }
    // Returns the two moduli alone; the strategy held in the set is not reported back through this
    // block.
    static void Read(const Set& set, size_t e, LinearElasticMaterialParams& block) {
        const size_t entry = EntryOf(set.mu.size(), e);
        YoungsModulusFromLame(set.lambda[entry], set.mu[entry], block.youngsModulus, block.poissonRatio);
    }
    static void Write(Set& set, size_t e, const LinearElasticMaterialParams& block) {
        Lame::Write(set, e, {block.youngsModulus, block.poissonRatio, Strategy::None});
    }
    static void Widen(Set& set, const Set& uniform, size_t count) { Lame::Widen(set, uniform, count); }
    // The linear block brings no strategy to compare, so an element write is accepted whatever
    // strategy the set holds.
    static bool Compatible(const Set&, const LinearElasticMaterialParams&) { return true; }
    // Cannot fail: the actor's block and the error are unused, and a MaterialDefault in the data
    // becomes None here, not Projection as in the other forms.
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t,
                                       const LinearElasticMaterialParams&, Error&) {
        const Strategy d = data.psdStrategy;
        const Strategy strategy = d == Strategy::MaterialDefault ? Strategy::None : d;
        return MakePerElementLameParams(data.youngsModulus, data.poissonRatio, data.youngsModulus.size(), strategy);
    }
};

// Combines a passive Lame set with fibre data and keeps a separate strategy for each part. The
// passive half is handed to the Smith Neo-Hookean form, so a change to the Lame handling there
// applies here as well.
template <> struct MaterialForm<ActiveNeoHookeanMaterialParams> {
    using Set = PerElementActiveNeoHookeanParams;
    using Passive = MaterialForm<SmithNeoHookeanMaterialParams>;
    static constexpr bool kIsotropic = false;

    static Set Uniform(const ActiveNeoHookeanMaterialParams& block) {
        const ActiveAnisoArapMaterialParams& active = block.activeAnisotropic;
        Set set;
        set.passiveIsotropic = Passive::Uniform(block.passiveIsotropic);
        set.alpha = DynamicArray<float>({active.alpha});
        set.length = DynamicArray<float>({active.length});
        set.anisoDir = DynamicArray<NdArray<float, 3>>({active.anisoDir});
        set.activePsdStrategy = Resolved(active.psdStrategy);
        return set;
    }
    static void Read(const Set& set, size_t e, ActiveNeoHookeanMaterialParams& block) {
        Passive::Read(set.passiveIsotropic, e, block.passiveIsotropic);
        // The fibre arrays are indexed by the size of alpha, independently of the passive set.
        // Alpha, length and anisoDir must therefore have equal lengths.
        const size_t entry = EntryOf(set.alpha.size(), e);
        ActiveAnisoArapMaterialParams& active = block.activeAnisotropic;
        active.alpha = set.alpha[entry];
        active.length = set.length[entry];
        active.anisoDir = set.anisoDir[entry];
        active.psdStrategy = set.activePsdStrategy;
    }
    static void Write(Set& set, size_t e, const ActiveNeoHookeanMaterialParams& block) {
        Passive::Write(set.passiveIsotropic, e, block.passiveIsotropic);
        set.alpha[e] = block.activeAnisotropic.alpha;
        set.length[e] = block.activeAnisotropic.length;
        set.anisoDir[e] = block.activeAnisotropic.anisoDir; // as given, not normalised
    }
    static void Widen(Set& set, const Set& uniform, size_t count) {
        Passive::Widen(set.passiveIsotropic, uniform.passiveIsotropic, count);
        Extend(set.alpha, count, uniform.alpha[0]);
        Extend(set.length, count, uniform.length[0]);
        Extend(set.anisoDir, count, uniform.anisoDir[0]);
    }
    // Both strategies have to match. A block that agrees on the passive part but differs on the
    // active part is refused.
    static bool Compatible(const Set& set, const ActiveNeoHookeanMaterialParams& block) {
        return Passive::Compatible(set.passiveIsotropic, block.passiveIsotropic) &&
               set.activePsdStrategy == Resolved(block.activeAnisotropic.psdStrategy);
    }
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t elementCount,
                                       const ActiveNeoHookeanMaterialParams& actor, Error& error) {
        std::optional<Set> set = Set();
        std::optional<PerElementLameParams> passive = Passive::FromData(data, elementCount, actor.passiveIsotropic, error);
        // The single strategy of the data has to agree with both parts of the actor. For data
        // None, a passive None and an active Projection, the passive half is accepted, the active
        // one is refused, and no set comes back.
        const std::optional<Strategy> active =
            AgreedStrategy(data.psdStrategy, actor.activeAnisotropic.psdStrategy, error);
        if (!passive || !active) {
            return std::nullopt;
        }
        set->passiveIsotropic = std::move(*passive);
        set->alpha = CopyOf(data.anisoAlpha);
        set->length = CopyOf(data.anisoLength);
        // Directions are computed from the two angles here, whereas Uniform and Write take a
        // vector from the block. The loop reads elementCount angles, a length that
        // SetMaterialParamsField has passed to validation before this runs.
        set->anisoDir.resize(elementCount);
        for (size_t e = 0; e < elementCount; ++e) {
            set->anisoDir[e] = AnisotropyDirection(data.anisoTheta[e], data.anisoPhi[e]);
        }
        set->activePsdStrategy = *active;
        return set;
    }
};

// Stores one stiffness and six target components per element, the latter in one flat array.
// Component c of element e sits at 6 * e + c, so component 3 of element 2 is entry 15.
template <> struct MaterialForm<ActiveShapeTargetingArapMaterialParams> {
    using Set = PerElementActiveShapeTargetingArapParams;
    static constexpr bool kIsotropic = false;

    static Set Uniform(const ActiveShapeTargetingArapMaterialParams& block) {
        Set set;
        set.stiffness = DynamicArray<float>({block.stiffness});
        set.shapeTargetTensor.resize(6);
        for (size_t c = 0; c < 6; ++c) {
            set.shapeTargetTensor[c] = block.shapeTargetTensor[c];
        }
        set.psdStrategy = Resolved(block.psdStrategy);
        return set;
    }
    static void Read(const Set& set, size_t e, ActiveShapeTargetingArapMaterialParams& block) {
        // The stiffness array decides the entry for the tensor too, so the tensor must hold six
        // values for each stiffness value. A uniform set reads components 0 to 5.
        const size_t entry = EntryOf(set.stiffness.size(), e);
        block.stiffness = set.stiffness[entry];
        for (size_t c = 0; c < 6; ++c) {
            block.shapeTargetTensor[c] = set.shapeTargetTensor[6 * entry + c];
        }
        block.psdStrategy = set.psdStrategy;
    }
    static void Write(Set& set, size_t e, const ActiveShapeTargetingArapMaterialParams& block) {
        set.stiffness[e] = block.stiffness;
        for (size_t c = 0; c < 6; ++c) {
            set.shapeTargetTensor[6 * e + c] = block.shapeTargetTensor[c];
        }
    }
    static void Widen(Set& set, const Set& uniform, size_t count) {
        Extend(set.stiffness, count, uniform.stiffness[0]);
        // Appends the uniform tensor cyclically. Going from one element to two, n runs from 6 to
        // 11 and n % 6 gives components 0 to 5 in order; this relies on the length being a
        // multiple of six beforehand.
        for (size_t n = set.shapeTargetTensor.size(); n < 6 * count; ++n) {
            set.shapeTargetTensor.push_back(uniform.shapeTargetTensor[n % 6]);
        }
    }
    static bool Compatible(const Set& set, const ActiveShapeTargetingArapMaterialParams& block) {
        return set.psdStrategy == Resolved(block.psdStrategy);
    }
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t elementCount,
                                       const ActiveShapeTargetingArapMaterialParams& actor, Error& error);
};

// Holds a stiffness per element and one strategy. The shape-targeting form calls its FromData to
// get the stiffness copy and the strategy check.
template <> struct MaterialForm<ArapMaterialParams> {
    using Set = PerElementArapParams;
    static constexpr bool kIsotropic = true;

    static Set Uniform(const ArapMaterialParams& block) {
        Set set;
        set.stiffness = DynamicArray<float>({block.stiffness});
        set.psdStrategy = Resolved(block.psdStrategy);
        return set;
    }
    static void Read(const Set& set, size_t e, ArapMaterialParams& block) {
        block.stiffness = set.stiffness[EntryOf(set.stiffness.size(), e)];
        block.psdStrategy = set.psdStrategy;
    }
    static void Write(Set& set, size_t e, const ArapMaterialParams& block) { set.stiffness[e] = block.stiffness; }
    static void Widen(Set& set, const Set& uniform, size_t count) { Extend(set.stiffness, count, uniform.stiffness[0]); }
    static bool Compatible(const Set& set, const ArapMaterialParams& block) {
        return set.psdStrategy == Resolved(block.psdStrategy);
    }
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t, const ArapMaterialParams& actor,
                                       Error& error) {
        const std::optional<Strategy> strategy = AgreedStrategy(data.psdStrategy, actor.psdStrategy, error);
        if (!strategy) {
            return std::nullopt;
        }
        Set set;
        set.stiffness = CopyOf(data.arapStiffness);
        set.psdStrategy = *strategy;
        return set;
    }
};

// The ARAP stiffness and strategy as for ARAP, and the targets.
std::optional<PerElementActiveShapeTargetingArapParams> MaterialForm<ActiveShapeTargetingArapMaterialParams>::FromData(
    const PerElementSoftMaterialData& data, size_t elementCount, const ActiveShapeTargetingArapMaterialParams& actor,
    Error& error) {
    // Wraps the actor's stiffness and strategy in an ARAP block so that the conflict rule exists
    // in one place. The element stiffness itself comes from the data's arapStiffness, not from the
    // actor.
    std::optional<PerElementArapParams> arap =
        MaterialForm<ArapMaterialParams>::FromData(data, elementCount, {actor.stiffness, actor.psdStrategy}, error);
    if (!arap) {
        return std::nullopt;
    }
    Set set;
    set.stiffness = std::move(arap->stiffness);
    set.shapeTargetTensor = CopyOf(data.shapeTargetTensor);
    set.psdStrategy = arap->psdStrategy;
    return set;
}

// The block of a record that holds material Block.
template <typename Block, typename Params> auto& BlockOf(Params& params) {
    // The auto& return follows the constness of the record, so one function serves both readers
    // and writers. A Block that matches no branch fails at compile time on the static_assert,
    // which shows where a new material must be added.
    if constexpr (std::is_same_v<Block, SmithNeoHookeanMaterialParams>) {
        return params.neoHookean;
    } else if constexpr (std::is_same_v<Block, StVenantKirchhoffMaterialParams>) {
        return params.stVenantKirchhoff;
    } else if constexpr (std::is_same_v<Block, LinearElasticMaterialParams>) {
        return params.linearElastic;
    } else if constexpr (std::is_same_v<Block, ActiveNeoHookeanMaterialParams>) {
        return params.activeNeoHookean;
    } else if constexpr (std::is_same_v<Block, ActiveShapeTargetingArapMaterialParams>) {
        return params.activeShapeTargetingArap;
    } else {
        static_assert(std::is_same_v<Block, ArapMaterialParams>);
        return params.arap;
    }
}

// Calls visit(std::type_identity<Block>) for the block of a material type (the alternative of
// that index); false for a type outside the six, which is a programming error here.
template <size_t I = 0, typename Visit> bool VisitMaterialType(SoftMaterialType type, const Visit& visit) {
    using Material = CSoftMaterialParams::Material;
    if constexpr (I < std::variant_size_v<Material>) {
        if (static_cast<int32_t>(type) == static_cast<int32_t>(I)) {
            visit(std::type_identity<std::variant_alternative_t<I, Material>>());
            return true;
        }
        return VisitMaterialType<I + 1>(type, visit);
    } else {
        TARVO_ASSERT_MSG(false, "Unexpected soft material type.");
        return false;
    }
}

// The per-element set of the actor's material, which every handler requires; null (after the
// assertion) when the component breaks that invariant.
template <typename Block, typename Component> auto* SetOf(Component& component) {
    using Set = typename MaterialForm<Block>::Set;
    // Several materials share one set type, for instance both Lame-based nonlinear blocks. This
    // check finds a set of the wrong type, but cannot tell which material filled a set of the
    // right type.
    auto* set = std::get_if<Set>(&component.perElement);
    TARVO_ASSERT_MSG(set != nullptr, "The per-element material set does not match the material type.");
    return set;
}

// Element e's dS/dE at rest, from the one-lane response at F = I without projection:
// C[a][b] = dP_ij/dF_kl - (P_lj where i = k) for the Voigt pairs a = (i, j), b = (k, l).
template <typename Block>
ReferenceMatrix ElementReferenceStiffness(const typename MaterialForm<Block>::Set& set, size_t e) {
    using Real = typename BatchTypes<1>::Real;
    typename BatchTypes<1>::Real3x3 F{};
    // The nine lanes of F are stored row by row, so 0, 4 and 8 are the diagonal and the rest stays
    // zero from the initialiser: the element is evaluated undeformed.
    F[0] = F[4] = F[8] = Real::Splat(1.0f);
    typename BatchTypes<1>::Real3x3 P;
    materials::BatchStiffness<1> D;
    const NdArray<int, 1> ids{static_cast<int>(e)};
    // Some models need a projection oracle to be constructed and others take none, so the choice
    // is made at compile time. The last call argument is false in both branches, so the derivative
    // is the raw one.
    if constexpr (materials::ConstitutiveModel<Block>::kTakesOracle) {
        materials::MakeBatchedConstitutiveResponse<Block, 1>(set, materials::MaterialPsdOracle::MaxSingularValue)(
            ids, F, nullptr, &P, &D, false);
    } else {
        materials::MakeBatchedConstitutiveResponse<Block, 1>(set)(ids, F, nullptr, &P, &D, false);
    }
    // Fixes the row and column order: xx, yy, zz, yz, xz, xy. Code that reads the matrices has to
    // use the same order, and shear entries carry no factor of two here.
    constexpr size_t kVoigt[6][2] = {{0, 0}, {1, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
    ReferenceMatrix C;
    for (size_t a = 0; a < 6; ++a) {
        const size_t i = kVoigt[a][0];
        const size_t j = kVoigt[a][1];
        for (size_t b = 0; b < 6; ++b) {
            const size_t k = kVoigt[b][0];
            const size_t l = kVoigt[b][1];
            // D is indexed by flattened pairs, and the trailing [0] takes the one lane. For a = 5,
            // pair (0, 1), and b = 3, pair (1, 2), the value is D[1][5].
            float value = D[3 * i + j][3 * k + l][0];
            if (i == k) {
                value -= P[3 * l + j][0];
            }
            C(a, b) = value;
        }
    }
    return C;
}

// Evaluates the rest stiffness element after element in index order, so that position e in the
// result belongs to element e. An element count of 1, as passed by SetMaterialParams, gives a
// single matrix for a uniform material.
template <typename Block>
materials::PerElementReferenceMaterialStiffness MakePerElementReferenceStiffness(
    const typename MaterialForm<Block>::Set& set, size_t elementCount, bool isotropic) {
    materials::PerElementReferenceMaterialStiffness result;
    result.isotropic = isotropic;
    result.matrices.reserve(elementCount);
    for (size_t e = 0; e < elementCount; ++e) {
        result.matrices.push_back(ElementReferenceStiffness<Block>(set, e));
    }
    return result;
}

// Leaves an empty matrix list. UpdateElementReferenceStiffness takes that emptiness as the sign
// that it must rebuild the full list and not patch one entry.
void ClearReferenceStiffness(CSoftMaterialParams& component) {
    component.referenceStiffness = {};
}

} // namespace

// Uses lambda = E nu / ((1 + nu)(1 - 2 nu)) and mu = E / (2 (1 + nu)). E = 1000 and nu = 0.25 give
// 250 / 0.625 = 400 and 1000 / 2.5 = 400. The formula divides by zero at nu = 0.5 and nu = -1, so
// callers must keep the ratio strictly between them.
LameParameters LameFromYoungsModulus(float youngsModulus, float poissonRatio) {
    const float nu = poissonRatio;
    return {(youngsModulus * nu) / ((nu + 1.0f) * (1.0f - (nu + nu))), youngsModulus / ((nu + 1.0f) + (nu + 1.0f))};
}

// Inverts LameFromYoungsModulus. With lambda = mu = 400, s is 1/800, the fma gives 2000, so E =
// 400 * 2000 / 800 = 1000 and nu = 400 * 0.5 / 800 = 0.25. The sum lambda + mu must not be zero.
void YoungsModulusFromLame(float lambda, float mu, float& youngsModulus, float& poissonRatio) {
    const float s = 1.0f / (lambda + mu);
    youngsModulus = s * (mu * std::fma(lambda, 3.0f, mu + mu));
    poissonRatio = lambda * (s * 0.5f);
}

// Theta turns within the x-z plane and phi lifts the direction towards y, both in radians. (0, 0)
// gives the x axis, theta of a quarter turn gives z, and phi of a quarter turn gives y. The result
// has unit length up to rounding.
NdArray<float, 3> AnisotropyDirection(float theta, float phi) {
    const float cosPhi = std::cos(phi);
    return {std::cos(theta) * cosPhi, std::sin(phi), std::sin(theta) * cosPhi};
}

// Both spans must hold at least count values; no length is checked here. The strategy is stored as
// passed, so a caller has to resolve MaterialDefault beforehand.
materials::PerElementLameParams MakePerElementLameParams(Span<const float> youngsModulus,
                                                         Span<const float> poissonRatio, size_t count,
                                                         MaterialPsdStrategy psdStrategy) {
    PerElementLameParams params;
    params.lambda.resize(count);
    params.mu.resize(count);
    for (size_t i = 0; i < count; ++i) {
        const LameParameters lame = LameFromYoungsModulus(youngsModulus[i], poissonRatio[i]);
        params.lambda[i] = lame.lambda;
        params.mu[i] = lame.mu;
    }
    params.psdStrategy = psdStrategy;
    return params;
}

void GetMaterialParams(const CSoftMaterialParams& component, SoftMaterialParams& params) {
    params.type = component.GetMaterialType();
    // Fills the one block that matches the actor's material. The other blocks of params keep
    // whatever the caller had in them.
    std::visit([&params]<typename Block>(const Block& block) { BlockOf<Block>(params) = block; }, component.material);
    params.density = component.density;
    params.massDampingCoefficient = component.massDampingCoefficient;
    params.stiffnessDampingCoefficient = component.stiffnessDampingCoefficient;
    params.stiffnessDampingIncludeGeometricTerm = component.stiffnessDampingIncludeGeometricTerm;
}

// Starts from the actor-level record and then overwrites the material block with the element's
// entry, so density and damping stay the actor's. For blocks that carry a strategy, the stored one
// is returned: an actor set up with MaterialDefault reads back as Projection.
void GetMaterialParamsField(const CSoftMaterialParams& component, int elementIndex, SoftMaterialParams& params) {
    GetMaterialParams(component, params);
    std::visit(
        [&]<typename Block>(const Block&) {
            if (const auto* set = SetOf<Block>(component)) {
                MaterialForm<Block>::Read(*set, static_cast<size_t>(elementIndex), BlockOf<Block>(params));
            }
        },
        component.material);
}

// Replaces the actor's material as a whole. The per-element set goes back to one uniform entry, so
// values written earlier for single elements are lost. The parameters are not validated here.
void SetMaterialParams(const SoftMaterialParams& params, CSoftMaterialParams& component) {
    const bool known = VisitMaterialType(params.type, [&]<typename Block>(std::type_identity<Block>) {
        const Block& block = BlockOf<Block>(params);
        component.material = block;
        component.perElement = MaterialForm<Block>::Uniform(block);
    });
    // With an unknown type the visitor never ran, so returning now leaves the component exactly as
    // it was.
    if (!known) {
        return;
    }
    component.density = params.density;
    component.massDampingCoefficient = params.massDampingCoefficient;
    component.stiffnessDampingCoefficient = params.stiffnessDampingCoefficient;
    component.stiffnessDampingIncludeGeometricTerm = params.stiffnessDampingIncludeGeometricTerm;
    // Runs last because it reads the damping coefficient and the set assigned above. One matrix is
    // enough while the set is uniform.
    UpdateReferenceStiffness(component, 1);
}

// Replaces the per-element set from caller arrays while component.material, the actor-level block,
// stays as it is. The data must have the actor's material type; a change of type goes through
// SetMaterialParams.
void SetMaterialParamsField(const PerElementSoftMaterialData* data, int elementCount, CSoftMaterialParams& component,
                            Error& error) {
    if (data == nullptr) {
        TARVO_SET_ERROR(error, "Material field must not be null.");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    // Validation gets the element count and must come before FromData, which indexes the arrays
    // without checking their lengths.
    ValidateSoftMaterialParams(MakePerElementSoftMaterialDataView(*data), elementCount, error);
    if (!error.IsOK()) {
        return;
    }
    if (data->type != component.GetMaterialType()) {
        TARVO_SET_ERROR(error, "Per-element material type must match actor material type.");
        return;
    }
    std::visit(
        [&]<typename Block>(const Block& actor) {
            std::optional<typename MaterialForm<Block>::Set> set =
                MaterialForm<Block>::FromData(*data, static_cast<size_t>(elementCount), actor, error);
            // On a strategy conflict no set comes back and the old one stays in place, with the
            // error already set.
            if (set) {
                component.perElement = std::move(*set);
            }
        },
        component.material);
    // Also after a strategy mismatch, from the set kept.
    UpdateReferenceStiffness(component, elementCount);
}

// Changes one element and leaves the actor's own block alone. A uniform set is first expanded to
// one entry per element, so the other elements keep the values they had.
void SetMaterialParamsField(const SoftMaterialParams& params, int elementIndex, int elementCount,
                            CSoftMaterialParams& component, Error& error) {
    // The element's density is not the actor's and is not used.
    SoftMaterialParams checked = params;
    // The fixed value stands in so that whatever density the caller left in the record does not
    // decide the validation. Only this copy is altered; the write below takes its block from
    // params.
    checked.density = 1000.0f;
    ValidateSoftMaterialParams(checked, error);
    if (!error.IsOK()) {
        return;
    }
    if (elementIndex < 0 || elementIndex >= elementCount) {
        TARVO_SET_ERROR(error,
                        "Element index should be greater than or equal to zero and smaller than the number of elements.");
    }
    if (params.type != component.GetMaterialType()) {
        TARVO_SET_ERROR(error, "Element material type must match the existing actor material type.");
    }
    // The index, type and strategy tests run without returning in between, and the error check
    // after them stops the write. A type mismatch also fails this test, because the compatibility
    // check looks at the type first.
    if (!IsMaterialParamsFieldCompatible(component, params)) {
        TARVO_SET_ERROR(error, "Element material PSD strategy must match the existing actor material PSD strategy.");
    }
    if (!error.IsOK()) {
        return;
    }
    std::visit(
        [&]<typename Block>(const Block& actor) {
            if (auto* set = SetOf<Block>(component)) {
                const size_t count = static_cast<size_t>(elementCount);
                // Widening has to come before the write, which indexes by element. With 4 elements
                // and a uniform set, the arrays grow from 1 to 4 entries holding the actor's
                // values, and then the chosen entry is overwritten. A set that is already long
                // enough is left unchanged.
                MaterialForm<Block>::Widen(*set, MaterialForm<Block>::Uniform(actor), count);
                MaterialForm<Block>::Write(*set, static_cast<size_t>(elementIndex), BlockOf<Block>(params));
            }
        },
        component.material);
    UpdateElementReferenceStiffness(component, elementIndex, elementCount);
}

bool IsMaterialParamsFieldCompatible(const CSoftMaterialParams& component, const SoftMaterialParams& params) {
    // The type test comes first because the set lookup below goes by the type in params; with a
    // different type it could ask the component for a set it does not hold.
    if (params.type != component.GetMaterialType()) {
        return false;
    }
    // Starts as false so that an unknown type or a missing set counts as incompatible.
    bool compatible = false;
    VisitMaterialType(params.type, [&]<typename Block>(std::type_identity<Block>) {
        if (const auto* set = SetOf<Block>(component)) {
            compatible = MaterialForm<Block>::Compatible(*set, BlockOf<Block>(params));
        }
    });
    return compatible;
}

// Rebuilds the rest stiffness for elementCount elements. It must run after each change to the set
// or to the damping coefficient, since nothing in the matrices records which values they came
// from.
void UpdateReferenceStiffness(CSoftMaterialParams& component, int elementCount) {
    // Written as a negated comparison so that a NaN coefficient also takes this path. Without
    // stiffness damping, the matrices are dropped and not computed.
    if (!(component.stiffnessDampingCoefficient > 0.0f)) {
        ClearReferenceStiffness(component);
        return;
    }
    std::visit(
        [&]<typename Block>(const Block&) {
            if (const auto* set = SetOf<Block>(component)) {
                component.referenceStiffness = MakePerElementReferenceStiffness<Block>(
                    *set, static_cast<size_t>(elementCount), MaterialForm<Block>::kIsotropic);
            }
        },
        component.material);
}

// Refreshes one matrix, which spares the evaluation of the whole mesh after a single element edit.
// It expects the per-element set to hold the new values already.
void UpdateElementReferenceStiffness(CSoftMaterialParams& component, int elementIndex, int elementCount) {
    if (!(component.stiffnessDampingCoefficient > 0.0f)) {
        ClearReferenceStiffness(component);
        return;
    }
    DynamicArray<ReferenceMatrix>& matrices = component.referenceStiffness.matrices;
    // The list is empty if the last update found no damping. There is nothing to patch then, so
    // the full set of matrices is computed.
    if (matrices.empty()) {
        UpdateReferenceStiffness(component, elementCount);
        return;
    }
    const size_t e = static_cast<size_t>(elementIndex);
    // After a uniform setup there is one matrix, valid for the elements that share it, so it is
    // the right fill for the rest. The explicit copy is needed because Extend takes the fill by
    // reference, and growing the array could move matrices[0] away during the call.
    Extend(matrices, static_cast<size_t>(elementCount), ReferenceMatrix(matrices[0]));
    TARVO_ASSERT(e < matrices.size());
    std::visit(
        [&]<typename Block>(const Block&) {
            if (const auto* set = SetOf<Block>(component)) {
                matrices[e] = ElementReferenceStiffness<Block>(*set, e);
            }
        },
        component.material);
}

} // namespace tarvo::soft

// ---- stage systems, mass, recentring and node state

namespace tarvo {
namespace soft {

using DisplacementMetadata = DisplacementVectorMetadata<DisplacementLayer::Default>;
using VelocityMetadata = VelocityVectorMetadata<DisplacementLayer::Default>;

namespace {

// n values copied; nothing when the two are one.
void CopyValues(float* dst, const float* src, int32_t n) {
    // A count of zero or less copies nothing, so empty slices need no test at the call. Callers
    // pass the smaller of the two sizes to stay inside both arrays; apart from being identical,
    // the ranges must not overlap.
    if (n > 0 && dst != src) {
        std::copy(src, src + n, dst);
    }
}

} // namespace

// Opens a step by making the current state the previous one. The current displacement is left
// alone, while the velocity is cleared, which has to happen after its copy or the previous
// velocity would be lost.
void EntityIncrementStep(SoftFilter, NotRom, const SoftDisplacement& current, SoftVelocity& currentVelocity,
                         SoftDisplacementPrevious& previous, SoftVelocityPrevious& previousVelocity) {
    CopyValues(previous.Data(), current.Data(), std::min(previous.Size(), current.Size()));
    CopyValues(previousVelocity.Data(), currentVelocity.Data(), std::min(previousVelocity.Size(), currentVelocity.Size()));
    currentVelocity.value.SetZero();
}

// Seeds the integration slices from the previous displacement and velocity, so EntityIncrementStep
// must have stored them first. Both quantities go through the same routine under their own
// metadata.
void EntityPreFirstStage(SoftFilter, NotRom, const CTimeIntegratorState& intState,
                         const SoftDisplacementPrevious& previous, const SoftVelocityPrevious& previousVelocity,
                         CIntegrationDisplacementSlices& displacements, SoftVelocitySlices& velocities) {
    integration::PrepareFirstStageSlices<DisplacementMetadata>(intState, displacements, previous);
    integration::PrepareFirstStageSlices<VelocityMetadata>(intState, velocities, previousVelocity);
}

// Derives the stage-start displacement and velocity from the slices. EntityPostStage later
// measures the stage velocity against this displacement, so it must stay unchanged while the stage
// is solved.
void EntityPreStage(SoftFilter, NotRom, const CTimeIntegratorState& intState,
                    const CIntegrationDisplacementSlices& displacements, const SoftVelocitySlices& velocities,
                    SoftDisplacementStageStart& stageStart, SoftVelocityStageStart& stageStartVelocity) {
    integration::PrepareStageSlices<DisplacementMetadata>(intState, displacements, stageStart);
    integration::PrepareStageSlices<VelocityMetadata>(intState, velocities, stageStartVelocity);
}

void EntityPostStage(SoftFilter, NotRom, const CConvergenceStatus& status, const CTimeIntegratorState& intState,
                     const SoftDisplacementStageStart& stageStart, const SoftVelocityStageStart& stageStartVelocity,
                     SoftDisplacement& current, SoftVelocity& currentVelocity,
                     CIntegrationDisplacementSlices& displacements,
                     SoftVelocitySlices& velocities) {
    const int32_t n = current.Size();
    // The velocity vector follows the size of the displacement, so that the loop below can write
    // entry for entry.
    if (currentVelocity.Size() != n) {
        currentVelocity.value.Resize(n);
    }
    // The solver yields displacements, and the velocity is the difference from the stage start
    // divided by the stage's step. A node component going from 0.10 to 0.16 in a step of 0.02 gets
    // 3. The step size must not be zero.
    const float inverseStep = 1.0f / intState.stageStepSize;
    const float* u = current.Data();
    const float* u0 = stageStart.Data();
    float* v = currentVelocity.Data();
    const int32_t m = std::min(n, stageStart.Size());
    for (int32_t i = 0; i < m; ++i) {
        v[i] = (u[i] - u0[i]) * inverseStep;
    }
    if (status.stageStatus == ConvergenceStatus::Diverged) {
        // The stage's result is not trusted: the nodes stay where the stage began, at its velocities.
        current.value.SetZero();
        // Clearing first makes entries beyond the stage-start length zero instead of leaving
        // values from the failed solve. The velocities computed above are thrown away in the same
        // manner.
        CopyValues(current.Data(), u0, m);
        currentVelocity.value.SetZero();
        CopyValues(currentVelocity.Data(), stageStartVelocity.Data(), std::min(n, stageStartVelocity.Size()));
    }
    // The results go into the slot of this stage after the divergence handling, so that the slices
    // receive the restored state and not the failed one. A negative stage index counts as 0, and a
    // stage without a slot is skipped.
    const size_t k = size_t(std::max(intState.stageIndex, 0));
    if (k < displacements.stages.size()) {
        auto& stage = displacements.stages[k];
        CopyValues(stage.Data(), current.Data(), std::min(stage.Size(), n));
    }
    if (k < velocities.stages.size()) {
        auto& stage = velocities.stages[k];
        CopyValues(stage.Data(), currentVelocity.Data(), std::min(stage.Size(), n));
    }
}

// Combines the stored stages into the final displacement and velocity. It reads the slots that
// EntityPostStage filled, so it belongs after the last of those calls.
void EntityPostLastStage(SoftFilter, NotRom, const CTimeIntegratorState& intState, SoftDisplacement& current,
                         SoftVelocity& currentVelocity, const CIntegrationDisplacementSlices& displacements,
                         const SoftVelocitySlices& velocities) {
    integration::FinalizeLastStageSlices<DisplacementMetadata>(intState, displacements, current);
    integration::FinalizeLastStageSlices<VelocityMetadata>(intState, velocities, currentVelocity);
}

// Copies from the start of the view without an offset, so the caller passes the part of the
// solution that belongs to this actor.
void EntityGetSolution(DenseVectorViewOf<float> solution, const SoftDisplacement& current) {
    CopyValues(solution.Data(), current.Data(), std::min(solution.Rows(), current.Size()));
}

void EntitySetSolution(ConstDenseVectorViewOf<float> solution, SoftDisplacement& current) {
    if (current.Size() != solution.Rows()) {
        current.value.Resize(solution.Rows());
    }
    CopyValues(current.Data(), solution.Data(), solution.Rows());
}

// Unlike EntitySetSolution, this takes a solution vector shared by actors and cuts out its own
// range. With poseOffset 30 and poseSize 12, it reads entries 30 to 41.
void EntityPostNewSolution(ConstDenseVectorViewOf<float> solution, const CDofOffset& offset,
                           const CActorDofInfo& info, SoftDisplacement& current) {
    if (current.Size() != info.poseSize) {
        current.value.Resize(info.poseSize);
    }
    CopyValues(current.Data(), solution.Data() + offset.poseOffset, info.poseSize);
}

void EntityPostNewIncrement(ConstDenseVectorViewOf<float> solution, ConstDenseVectorViewOf<float> increment,
                            const CDofOffset& offset, const CActorDofInfo& info, SoftDisplacement& current) {
    if (current.Size() != info.poseSize) {
        current.value.Resize(info.poseSize);
    }
    // The solution is laid out by pose values and the increment by degrees of freedom, hence the
    // two offsets. Plain addition works because the loop pairs one degree of freedom with each
    // displacement value.
    const float* x = solution.Data() + offset.poseOffset;
    const float* dx = increment.Data() + offset.dofsOffset;
    float* u = current.Data();
    for (int32_t i = 0; i < info.poseSize; ++i) {
        u[i] = x[i] + dx[i];
    }
}

// Density times the mesh's total volume: 1000 and 0.002 give 2. An actor without a material or
// mesh has mass 0, so callers that divide by the result must test it.
float GetActorMass(const entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    TARVO_ASSERT_MSG(registry.all_of<TagSoftActor>(entity), "Expected soft actor.");
    const auto* material = registry.try_get<CSoftMaterialParams>(entity);
    const auto* mesh = registry.try_get<CTetrahedralMesh>(entity);
    if (material == nullptr || mesh == nullptr || mesh->mesh == nullptr) {
        return 0.0f;
    }
    return material->density * mesh->mesh->GetTotalVolume();
}

// Estimates the pressure of a column as tall as the side of a cube with the actor's volume:
// density * |g| * cbrt(V). With density 1000, |g| = 10 and V = 0.001, the side is 0.1 and the
// pressure 1000. Actors without gravity give 0.
float OwnWeightPressure(const entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    const auto* material = registry.try_get<CSoftMaterialParams>(entity);
    const auto* gravity = registry.ctx().find<CSceneGravity>();
    if (material == nullptr || gravity == nullptr || !registry.all_of<TagUseGravity>(entity)) {
        return 0.0f;
    }
    const Simd<float, 4>& g = gravity->value;
    const float weightPerMass = std::sqrt(g[0] * g[0] + g[1] * g[1] + g[2] * g[2]);
    // Takes the volume back out of the mass, which reuses GetActorMass and its handling of a
    // missing mesh. The test on the density keeps the division from seeing zero.
    const float volume = material->density > 0.0f ? GetActorMass(registry, entity) / material->density : 0.0f;
    const float pressure = material->density * weightPerMass * std::cbrt(volume);
    // Non-finite and negative results become 0, so callers receive a usable number whatever the
    // inputs were.
    return std::isfinite(pressure) && pressure > 0.0f ? pressure : 0.0f;
}

// ---- mass

void UpdateSoftMass(const CActorSnle& snle, const CLocal2GlobalMap& map, const CNodalBasedStructure& structure,
                    const CSoftMaterialParams& material,
                    const FemDiscretization<tetrahedral::Pk3DElement<1, 4>>& discretization,
                    const CFullSparsityPattern& pattern, CMassMatrix& massMatrix,
                    CPerElementMassMatrix<FemDiscretization<tetrahedral::Pk3DElement<1, 4>>>& elementMatrices,
                    CLumpedMassMatrix& lumped, const CActiveVolumeElements* activeVolumeElements) {
    // Throws before anything is written when the block is not 3 x 3 block-sparse.
    const OwningBlockSparseMatrix<3>& blocks = std::get<OwningBlockSparseMatrix<3>>(snle.fullDResidual);
    using ElementMatrix = NdArray<float, 12, 12>;
    const size_t n = discretization.femElements.size();
    // One 12 x 12 matrix per element: 4 nodes with 3 components each. They are cleared because the
    // quadrature adds into them, and because inactive elements are skipped below and must be left
    // with zero mass.
    elementMatrices.values.Resize(n);
    for (ElementMatrix& m : elementMatrices.values) {
        std::memset(static_cast<void*>(&m), 0, sizeof(m));
    }
    // The array is cleared but not resized, so it must already have one value for each stored
    // entry of the system block's pattern.
    std::fill(massMatrix.values.begin(), massMatrix.values.end(), 0.0f);

    TARVO_ASSERT_MSG(!activeVolumeElements || !activeVolumeElements->elements.empty(),
                     "Active volume elements must not be empty.");
    const bool useActive = activeVolumeElements != nullptr && !activeVolumeElements->elements.empty();
    const float density = material.density;
    // Adds density * N_a * N_b at the quadrature points, scaled by the weight. Only equal
    // components of two nodes are coupled, so each 3 x 3 node block is a multiple of the identity:
    // nodes 1 and 2 write to (3, 6), (4, 7) and (5, 8).
    const auto addElement = [&](size_t e, float scale) {
        const tetrahedral::Pk3DElement<1, 4>& element = discretization.femElements[e];
        ElementMatrix& m = elementMatrices.values[e];
        for (int q = 0; q < 4; ++q) {
            const float w = element.weights[q] * scale;
            const NdArray<float, 4>& N = element.shapeValues[q];
            for (int a = 0; a < 4; ++a) {
                for (int b = 0; b < 4; ++b) {
                    const float v = (density * N[a]) * N[b];
                    for (int k = 0; k < 3; ++k) {
                        m(3 * a + k, 3 * b + k) = std::fma(w, v, m(3 * a + k, 3 * b + k));
                    }
                }
            }
        }
    };
    if (useActive) {
        const auto& weights = activeVolumeElements->weights;
        for (const int32_t e : activeVolumeElements->elements) {
            // Weights are looked up by element number, not by position in the active list. For the
            // list {5, 9}, the entries read are 5 and 9. Without weights, an active element counts
            // in full.
            addElement(size_t(e), weights.empty() ? 1.0f : weights[size_t(e)]);
        }
    } else {
        for (size_t e = 0; e < n; ++e) {
            addElement(e, 1.0f);
        }
    }

    using Op = details::NoDispElOpFn<SoftStencilElement, 3, 8>::Type;
    // The operator gets a view of the element matrices, so that array must not be resized or
    // destroyed until the assembly has run.
    const Op op = deformable::MakeAddMassMatrixToDResOp<SoftStencilElement, 8, 12>(
        Span<const ElementMatrix>(elementMatrices.values.data(), elementMatrices.values.size()));
    AssemblyOutputs outputs;
    // The block pattern of the actor's system block over the mass values.
    BlockSparseMatrixView<float, 3> hessian;
    // The mass matrix borrows the rows and columns of the system block and supplies its own
    // values, so entry n of both refers to the same pair of nodes. If the system pattern changes,
    // the mass values have to be sized and assembled again.
    hessian.blockCols = blocks.blockCols;
    hessian._ptr = Span<int const>(blocks._ptr.data(), blocks._ptr.size());
    hessian._idx = Span<int const>(blocks._idx.data(), blocks._idx.size());
    hessian._v = Span<float>(massMatrix.values.data(), massMatrix.values.size());
    hessian.maxRowLength = details::ComputeMaxRowLength(blocks._ptr, 3);
    outputs.hessian = hessian;
    outputs.assemDRes = true;
    AssemblyActiveSubset subset;
    // Passes the active list and flags as views so that assembly covers the same elements as the
    // quadrature. The flags are read through a bool pointer, so their entries must have the size
    // of a bool and hold 0 or 1.
    if (activeVolumeElements != nullptr) {
        subset.elements = Span<const int>(activeVolumeElements->elements.data(), activeVolumeElements->elements.size());
        subset.flags = Span<const bool>(reinterpret_cast<const bool*>(activeVolumeElements->flags.data()),
                                        activeVolumeElements->flags.size());
    }
    // The displacement argument is an empty vector, since the mass operator is of the kind that
    // takes no element displacements.
    details::RunElementAssembly<SoftStencilElement, false>(
        map.value, structure, op, Matrix<float const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>(),
        outputs, subset);
    // Needs the assembled values, so it must follow the assembly.
    deformable::ComputeLumpedMassMatrix(pattern, massMatrix, lumped);
}

// Gathers the components and forwards them, returning false with nothing changed when a required
// one is missing; the active-element component is optional. Density is multiplied into the stored
// matrices, so SetMaterialParams alone does not change them.
bool UpdateSoftMass(entt::basic_registry<entt::entity>& registry, entt::entity entity) {
    using Discretization = FemDiscretization<tetrahedral::Pk3DElement<1, 4>>;
    if (!registry.all_of<CActorSnle, CLocal2GlobalMap, CNodalBasedStructure, CSoftMaterialParams, Discretization,
                         CFullSparsityPattern, CMassMatrix, CPerElementMassMatrix<Discretization>,
                         CLumpedMassMatrix>(entity)) {
        return false;
    }
    UpdateSoftMass(registry.get<CActorSnle>(entity), registry.get<CLocal2GlobalMap>(entity),
                   registry.get<CNodalBasedStructure>(entity), registry.get<CSoftMaterialParams>(entity),
                   registry.get<Discretization>(entity), registry.get<CFullSparsityPattern>(entity),
                   registry.get<CMassMatrix>(entity), registry.get<CPerElementMassMatrix<Discretization>>(entity),
                   registry.get<CLumpedMassMatrix>(entity), registry.try_get<CActiveVolumeElements>(entity));
    return true;
}


// ---- recentring

namespace {

using Row4 = Simd<float, 4>;
using Rows3 = NdArray<Row4, 3>;

// The smallest positive normal float, added to a length before dividing. A zero vector then comes
// out as zero instead of NaN, and for ordinary lengths the addition is lost in rounding.
constexpr float kSmallestNormal = 1.1754944e-38f;

using vec3::Cross;
float Dot(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
NdArray<float, 3> Normalised(const NdArray<float, 3>& v) {
    const float scale = 1.0f / (std::sqrt(Dot(v, v)) + kSmallestNormal);
    return {v[0] * scale, v[1] * scale, v[2] * scale};
}

// The 3 x 3 determinant and the cofactor inverse of a row-major matrix (zero inverse when singular).
float Determinant3(const NdArray<NdArray<float, 3>, 3>& m) {
    return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
           m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
}
NdArray<NdArray<float, 3>, 3> Inverse3(const NdArray<NdArray<float, 3>, 3>& m, float det) {
    NdArray<NdArray<float, 3>, 3> inv{};
    if (det == 0.0f) {
        return inv;
    }
    const float r = 1.0f / det;
    inv[0][0] = (m[1][1] * m[2][2] - m[1][2] * m[2][1]) * r;
    inv[0][1] = (m[0][2] * m[2][1] - m[0][1] * m[2][2]) * r;
    inv[0][2] = (m[0][1] * m[1][2] - m[0][2] * m[1][1]) * r;
    inv[1][0] = (m[1][2] * m[2][0] - m[1][0] * m[2][2]) * r;
    inv[1][1] = (m[0][0] * m[2][2] - m[0][2] * m[2][0]) * r;
    inv[1][2] = (m[0][2] * m[1][0] - m[0][0] * m[1][2]) * r;
    inv[2][0] = (m[1][0] * m[2][1] - m[1][1] * m[2][0]) * r;
    inv[2][1] = (m[0][1] * m[2][0] - m[0][0] * m[2][1]) * r;
    inv[2][2] = (m[0][0] * m[1][1] - m[0][1] * m[1][0]) * r;
    return inv;
}

// The quaternion (x, y, z, w) of the rotation matrix with columns x, y, z; strict comparisons, so
// ties fall to the later branch.
Quaternion QuaternionFromColumns(const NdArray<float, 3>& x, const NdArray<float, 3>& y, const NdArray<float, 3>& z) {
    // The branches choose the largest quaternion component to divide by, which keeps root away
    // from zero. A half turn about x has diagonal (1, -1, -1) and trace -1, so the first formula
    // would divide by zero; the second gives root = 2 and q = (1, 0, 0, 0). The columns must be
    // orthonormal and right-handed.
    const float trace = x[0] + y[1] + z[2];
    Quaternion q;
    if (trace > 0.0f) {
        const float root = std::sqrt(1.0f + trace);
        const float s = 0.5f / root;
        q = {(y[2] - z[1]) * s, (z[0] - x[2]) * s, (x[1] - y[0]) * s, 0.5f * root};
    } else if (x[0] > y[1] && x[0] > z[2]) {
        const float root = std::sqrt(1.0f + x[0] - y[1] - z[2]);
        const float s = 0.5f / root;
        q = {0.5f * root, (x[1] + y[0]) * s, (z[0] + x[2]) * s, (y[2] - z[1]) * s};
    } else if (y[1] > z[2]) {
        const float root = std::sqrt(1.0f - x[0] + y[1] - z[2]);
        const float s = 0.5f / root;
        q = {(x[1] + y[0]) * s, 0.5f * root, (y[2] + z[1]) * s, (z[0] - x[2]) * s};
    } else {
        const float root = std::sqrt(1.0f - x[0] - y[1] + z[2]);
        const float s = 0.5f / root;
        q = {(z[0] + x[2]) * s, (y[2] + z[1]) * s, 0.5f * root, (x[1] - y[0]) * s};
    }
    return q;
}

// Removes the length drift that products of quaternions build up. A zero quaternion stays zero
// because of the small term in the divisor.
Quaternion NormalisedQuaternion(const Quaternion& q) {
    const float scale = 1.0f / (q.Norm() + kSmallestNormal);
    return {q.x * scale, q.y * scale, q.z * scale, q.w * scale};
}

} // namespace

// Precomputes what is fixed about a material point, so that later transform updates need only the
// displacements. The point is given in rest coordinates and should lie in the element for the
// barycentric weights to interpolate.
EvalPoint MakeEvalPoint(const tetrahedral::Pk3DElement<1, 1>& element, const NdArray<float, 3>& point) {
    EvalPoint p;
    p.elementIndex = element.elementIndex;
    p.referencePoint = point;
    // Barycentric coordinates of nodes 1 to 3: J^-1 (p - x0), J's columns x_a - x0 (the homogeneous
    // 4 x 4 inverse applied to (p, 1), rows 1 to 3).
    const NdArray<NdArray<float, 3>, 4>& x = element.corners;
    NdArray<NdArray<float, 3>, 3> J{};
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            // Column c is the edge from corner 0 to corner c + 1, so the determinant is six times
            // the signed volume.
            J[r][c] = x[c + 1][r] - x[0][r];
        }
    }
    p.referenceJacobian = J;
    p.jacobianDeterminant = Determinant3(J);
    // A flat element has a zero inverse. The local coordinates and gradients are then zero and the
    // shape values become (1, 0, 0, 0), so the point follows node 0.
    p.inverseJacobian = Inverse3(J, p.jacobianDeterminant);
    const NdArray<float, 3> d{point[0] - x[0][0], point[1] - x[0][1], point[2] - x[0][2]};
    for (int r = 0; r < 3; ++r) {
        p.localCoordinates[r] = Dot(p.inverseJacobian[r], d);
    }
    const NdArray<float, 3>& l = p.localCoordinates;
    // The four values sum to 1. In the unit tetrahedron, the point (0.25, 0.25, 0.25) gives 0.25
    // for each node.
    p.shapeValues = {1.0f - l[0] - l[1] - l[2], l[0], l[1], l[2]};
    // dN/dxi: (-1, -1, -1) for node 0 and the unit vectors for nodes 1 to 3; mapped through J^-T.
    const NdArray<NdArray<float, 3>, 4> local{NdArray<float, 3>{-1.0f, -1.0f, -1.0f}, NdArray<float, 3>{1.0f, 0.0f, 0.0f},
                                              NdArray<float, 3>{0.0f, 1.0f, 0.0f}, NdArray<float, 3>{0.0f, 0.0f, 1.0f}};
    for (int a = 0; a < 4; ++a) {
        for (int j = 0; j < 3; ++j) {
            p.shapeGradients[a][j] = p.inverseJacobian[0][j] * local[a][0] + p.inverseJacobian[1][j] * local[a][1] +
                                     p.inverseJacobian[2][j] * local[a][2];
        }
    }
    return p;
}

// Fits a rigid transform to the element around the point: rotation from the deformation gradient,
// translation from the interpolated position. The transform is both input and output, because the
// rotation is left alone when none can be extracted.
void ComputeTransformAtEvalPoint(ConstDenseVectorViewOf<float> displacements, const CLocal2GlobalMap& map,
                                 const EvalPoint& point, TransformRT& transform) {
    const int e = point.elementIndex;
    NdArray<NdArray<float, 3>, 4> u{};
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 3; ++i) {
            // Local degree of freedom 3 * a + i is component i of node a; the map turns it into an
            // index of the actor's displacement vector.
            u[a][i] = displacements.Data()[map.value.GetGlobalIndex(e, 3 * a + i)];
        }
    }
    Rows3 F;
    for (int i = 0; i < 3; ++i) {
        F[i] = Row4{};
        for (int j = 0; j < 3; ++j) {
            float v = i == j ? 1.0f : 0.0f;
            for (int a = 0; a < 4; ++a) {
                v += u[a][i] * point.shapeGradients[a][j];
            }
            F[i][j] = v;
        }
    }
    Rows3 R;
    Rows3 S;
    ComputePolarDecomposition3x3(F, R, S);
    const NdArray<float, 3> c0{R[0][0], R[1][0], R[2][0]};
    const NdArray<float, 3> c1{R[0][1], R[1][1], R[2][1]};
    const NdArray<float, 3> c2{R[0][2], R[1][2], R[2][2]};
    // For a proper rotation, c1 x c2 equals c0 and the dot product below is 1; for a reflection it
    // is -1. Parallel or zero columns give n = 0 and a dot product of 0, which falls below the
    // threshold as well.
    const NdArray<float, 3> n = Normalised(Cross(c1, c2));
    // A reflection (an inverted element) or a degenerate factor keeps the last rotation.
    if (!(Dot(c0, n) < 0.001f)) {
        // Rebuilds an orthonormal right-handed frame from n and c2, since QuaternionFromColumns
        // needs one and the polar factor carries rounding error.
        const NdArray<float, 3> z = Normalised(c2);
        const NdArray<float, 3> y = Cross(z, n);
        transform.rotation = QuaternionFromColumns(n, y, z);
    }
    for (int i = 0; i < 3; ++i) {
        // The translation is the present position of the point, rest position plus interpolated
        // displacement, and not a displacement. It is updated even when the rotation is kept.
        float p = point.referencePoint[i];
        for (int a = 0; a < 4; ++a) {
            p += point.shapeValues[a] * u[a][i];
        }
        transform.translation[i] = p;
    }
}

void UpdateRigidTransformEval(const SoftDisplacement& current, const CLocal2GlobalMap& map, const EvalPoint& point,
                              CRigidTransformEval& eval) {
    ComputeTransformAtEvalPoint(ConstDenseVectorViewOf<float>(current.Data(), current.Size()), map, point,
                                eval.value);
}

namespace {

// Every vector of an integration bundle: its step start, its history, its stages, in that order.
template <typename Bundle, typename Fn> void ForEachIntegrationSlice(Bundle& bundle, const Fn& fn) {
    fn(bundle.stepStart);
    for (auto& entry : bundle.prevSteps) {
        fn(entry);
    }
    for (auto& entry : bundle.stages) {
        fn(entry);
    }
}

template <typename Slice> DenseVectorViewOf<float> ViewOf(Slice& slice) {
    return DenseVectorViewOf<float>(slice.Data(), slice.Size());
}
template <typename Slice> ConstDenseVectorViewOf<float> ConstViewOf(const Slice& slice) {
    return ConstDenseVectorViewOf<float>(slice.Data(), slice.Size());
}

} // namespace

// Takes the rigid motion measured at the evaluation point out of the nodal displacements and puts
// it into the root, leaving world positions as they were up to rounding. Local displacements thus
// stay small while the actor travels. The evaluation transform must be up to date for the current
// displacement.
void RecenterSolutionUsingRigidTransformEval(SoftFilter, NotRom, const RecenteringParams& params,
                                             const CSimplicialMesh& mesh, const EvalPoint& point, CRootTransform& root,
                                             SoftDisplacement& current, SoftDisplacementPrevious& previous,
                                             CIntegrationDisplacementSlices& displacements,
                                             SoftVelocity& currentVelocity, SoftVelocityPrevious& previousVelocity,
                                             SoftVelocitySlices& velocities, CRigidTransformEval& eval,
                                             CBoundingVolume<TimeStep::Current>* currentVolume,
                                             CBoundingVolume<TimeStep::Previous>* previousVolume) {
    if (!params.useRecentering) {
        return;
    }
    const NdArray<float, 3>& p0 = point.referencePoint;
    const Quaternion qRel = eval.value.rotation;
    const NdArray<float, 3> turned = qRel.Rotate(p0);
    // Rewrites the motion as x -> qRel x + tRel, because the stored translation is the image of
    // p0. With p0 = (1, 0, 0), a quarter turn about z and translation (0, 3, 0), turned is (0, 1,
    // 0) and tRel is (0, 2, 0).
    const NdArray<float, 3> tRel{eval.value.translation[0] - turned[0], eval.value.translation[1] - turned[1],
                                 eval.value.translation[2] - turned[2]};
    const float te = params.translationEpsilon;
    // The limit applies to each axis and not to the length, and equality counts as within.
    const bool translationWithin = std::abs(tRel[0]) <= te && std::abs(tRel[1]) <= te && std::abs(tRel[2]) <= te;
    Quaternion q = NormalisedQuaternion(qRel);
    // q and -q are the same rotation; choosing w >= 0 gives the shorter way round, so half lies
    // between 0 and a quarter turn.
    if (q.w < 0.0f) {
        q = {-q.x, -q.y, -q.z, -q.w};
    }
    const float v = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // acos loses precision near 1 and asin does so near its own end, so the choice is made by the
    // larger of w and v. Small rotations, the usual case at the threshold, go through asin.
    const float half = q.w >= v ? std::asin(v) : std::acos(q.w);
    // The factor converts degrees to radians: a limit of 10 degrees becomes about 0.1745, compared
    // with the full angle 2 * half.
    const bool rotationWithin = 2.0f * half <= params.rotationEpsilonDeg * 0.017453292f;
    if (translationWithin && rotationWithin) {
        return;
    }
    // A copy is needed since the root is overwritten next, while the change of frame further down
    // still uses the old one.
    const TransformRT oldRoot = root.worldFromLocal;
    const NdArray<float, 3> movedRel = oldRoot.rotation.Rotate(tRel);
    // The new root is the old root followed on its local side by the relative motion, which is why
    // tRel is first rotated into world axes. Normalising keeps repeated recentring from letting
    // the quaternion drift.
    root.worldFromLocal.rotation = NormalisedQuaternion(oldRoot.rotation * qRel);
    root.worldFromLocal.translation = {oldRoot.translation[0] + movedRel[0], oldRoot.translation[1] + movedRel[1],
                                       oldRoot.translation[2] + movedRel[2]};
    // In the new frame the point is back at its rest position without rotation. Leaving the old
    // value would apply the same motion again at the next call.
    eval.value = TransformRT{Quaternion::Identity(), p0};

    // C = W_new^-1 o W_old: the old local frame in the new one.
    const Quaternion toNew = root.worldFromLocal.rotation.Conjugate();
    const Quaternion qC = toNew * oldRoot.rotation;
    const NdArray<float, 3> tC = toNew.Rotate({oldRoot.translation[0] - root.worldFromLocal.translation[0],
                                               oldRoot.translation[1] - root.worldFromLocal.translation[1],
                                               oldRoot.translation[2] - root.worldFromLocal.translation[2]});
    // Column k is the image of unit axis k. The last lane is 0 for these directions and 1 for the
    // translation column.
    NdArray<Row4, 3> rotationColumns;
    for (int k = 0; k < 3; ++k) {
        NdArray<float, 3> axis{};
        axis[k] = 1.0f;
        const NdArray<float, 3> c = qC.Rotate(axis);
        rotationColumns[k] = Row4{c[0], c[1], c[2], 0.0f};
    }
    const NdArray<Row4, 4> affine{rotationColumns[0], rotationColumns[1], rotationColumns[2],
                                  Row4{tC[0], tC[1], tC[2], 1.0f}};
    // The rest coordinates are viewed as one flat array of 3 * n floats, which depends on the
    // points lying next to each other without padding. A mesh without nodes gives a null view of
    // length 0.
    const std::vector<NdArray<float, 3>>& rest = mesh.mesh->GetCoordinates();
    const ConstDenseVectorViewOf<float> X(rest.empty() ? nullptr : rest[0].data(), int32_t(3 * rest.size()));
    // The integration slices too (step start, history, stages): the next step's history must be
    // in the frame its states are.
    // An empty vector (no stage solved yet) has nothing to move.
    const auto transform = [&](auto& slice) {
        // Source and target are the same slice. This works because the transform reads a node's
        // three values before it writes them back.
        if (slice.Size() != 0) {
            ArrayTransformDisplacements(ViewOf(slice), ConstViewOf(slice), X, affine);
        }
    };
    const auto rotate = [&](auto& slice) {
        if (slice.Size() != 0) {
            ArrayRotate(ViewOf(slice), ConstViewOf(slice), rotationColumns);
        }
    };
    // Displacements take rotation and translation, and velocities the rotation alone, because a
    // shift of the origin does not alter a velocity. Missing one of these slices would mix two
    // frames in the next step.
    transform(current);
    transform(previous);
    ForEachIntegrationSlice(displacements, transform);
    rotate(currentVelocity);
    rotate(previousVelocity);
    ForEachIntegrationSlice(velocities, rotate);
    // The bounds are stored in the local frame as well and move by the same change. Either pointer
    // may be null, and that volume is then skipped.
    const TransformRT change{qC, tC};
    if (currentVolume != nullptr) {
        currentVolume->localShape = TransformBoundingVolume(currentVolume->localShape, change);
    }
    if (previousVolume != nullptr) {
        previousVolume->localShape = TransformBoundingVolume(previousVolume->localShape, change);
    }
}

// Derives the velocity of the actor's local frame from the root transforms of the previous and the
// present step. It describes how the frame moves, not how nodes move within it.
void UpdateRigidVelocity(SoftFilter, NotRom, ecs::CtxGlobal<CSceneTime const> time, const CRootTransform& root,
                         const CBoundingVolume<TimeStep::Current>& volume, CPrevRigidVelocity& velocity) {
    // The identity transform keeps the box in local coordinates, so its centre can be used as a
    // local pivot.
    const Aabb box = WorldBoxOf(volume.localShape, TransformRT{});
    const NdArray<float, 3> c{(box.min[0] + box.max[0]) * 0.5f, (box.min[1] + box.max[1]) * 0.5f,
                              (box.min[2] + box.max[2]) * 0.5f};
    velocity.pivot = Row4{c[0], c[1], c[2], 0.0f};
    const float dt = float(time->_deltaSeconds);
    // The same local point goes through both transforms, so the difference includes the sweep
    // caused by rotation about the root's origin. The scene's time step must not be zero.
    const NdArray<float, 3> now = root.worldFromLocal.TransformPoint(c);
    const NdArray<float, 3> before = root.worldFromLocalPrev.TransformPoint(c);
    velocity.linearVelocity = Row4{(now[0] - before[0]) / dt, (now[1] - before[1]) / dt, (now[2] - before[2]) / dt, 0.0f};
    const Quaternion& q = root.worldFromLocal.rotation;
    const Quaternion& p = root.worldFromLocalPrev.rotation;
    const float scale = 2.0f / dt;
    // Uses w = 2 (dq/dt) q^-1 with a difference for the derivative, which holds while q and p have
    // the same sign. A turn of 0.02 about z within 0.01 gives a z difference near 0.01, scaled by
    // 200 to about 2 radians per second. The fourth lane keeps a small remainder.
    const Quaternion d{(q.x - p.x) * scale, (q.y - p.y) * scale, (q.z - p.z) * scale, (q.w - p.w) * scale};
    const Quaternion w = d * q.Conjugate();
    velocity.angularVelocity = Row4{w.x, w.y, w.z, w.w};
}

// Fits a local axis-aligned box around the displaced boundary nodes; interior nodes do not count.
// The result goes to the Current volume whichever time slice S supplies the displacements.
template <TimeStep S>
void UpdateBounds(const CColliderInfo&, const CTetrahedralMesh& mesh, const CFinalDisplacementRef<S>& displacement,
                  CBoundingVolume<TimeStep::Current>& volume) {
    const std::vector<NdArray<float, 3>>& rest = mesh.mesh->GetCoordinates();
    const std::vector<int>& boundary = mesh.mesh->GetBoundaryNodes();
    const int64_t nodes = displacement.count / 3;
    NdArray<float, 3> lo{};
    NdArray<float, 3> hi{};
    bool first = true;
    for (const int node : boundary) {
        NdArray<float, 3> p = rest[size_t(node)];
        // Nodes beyond the displacement data stay at rest. With a count of 0, the box is the one
        // around the undeformed boundary.
        if (node < nodes) {
            for (int k = 0; k < 3; ++k) {
                p[k] += displacement.data[3 * node + k];
            }
        }
        for (int k = 0; k < 3; ++k) {
            // The first node sets both corners. Starting from zero would pull the origin into the
            // box; with no boundary nodes, the box is a point at the origin.
            lo[k] = first ? p[k] : std::min(lo[k], p[k]);
            hi[k] = first ? p[k] : std::max(hi[k], p[k]);
        }
        first = false;
    }
    Obb box;
    // Stores centre and half extents: a range from 1 to 4 gives centre 2.5 and half extent 1.5.
    // The box's rotation is left at its default.
    box.transform.translation = Row4{(lo[0] + hi[0]) * 0.5f, (lo[1] + hi[1]) * 0.5f, (lo[2] + hi[2]) * 0.5f, 1.0f};
    box.halfExtents = Row4{(hi[0] - lo[0]) * 0.5f, (hi[1] - lo[1]) * 0.5f, (hi[2] - lo[2]) * 0.5f, 0.0f};
    volume.localShape = box;
}

// The template body is in a source file, so other translation units can link against just the time
// slices instantiated here. Using another one requires a further line.
template void UpdateBounds<TimeStep::Current>(const CColliderInfo&, const CTetrahedralMesh&,
                                              const CFinalDisplacementRef<TimeStep::Current>&,
                                              CBoundingVolume<TimeStep::Current>&);
template void UpdateBounds<TimeStep::StageStart>(const CColliderInfo&, const CTetrahedralMesh&,
                                                 const CFinalDisplacementRef<TimeStep::StageStart>&,
                                                 CBoundingVolume<TimeStep::Current>&);

template <TimeStep S>
void UpdateMap(SoftFilter, NotRom,
               const CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, S>& displacement,
               CSdfMapping<S>& mapping) {
    // An actor without its own mapping has nothing to refresh. Otherwise the mapping gets a view
    // of the nodal displacements for the same time slice.
    if (mapping.owned != nullptr) {
        mapping.owned->UpdateMap(Span<const float>(displacement.Data(), size_t(displacement.Size())));
    }
}

template void UpdateMap<TimeStep::Current>(SoftFilter, NotRom, const SoftDisplacement&,
                                           CSdfMapping<TimeStep::Current>&);
template void UpdateMap<TimeStep::StageStart>(SoftFilter, NotRom, const SoftDisplacementStageStart&,
                                              CSdfMapping<TimeStep::StageStart>&);

} // namespace soft
} // namespace tarvo

namespace tarvo {

// Splits F into R S through the eigenvectors of F^T F, which are the right singular vectors. S is
// symmetric with no negative eigenvalue, and an inverted F shows up as a reflection in R.
// ComputeTransformAtEvalPoint tests for that case.
void ComputePolarDecomposition3x3(const NdArray<Simd<float, 4>, 3>& F, NdArray<Simd<float, 4>, 3>& R,
                                  NdArray<Simd<float, 4>, 3>& S) {
    using V3 = NdArray<float, 3>;
    const auto column = [&F](int j) { return V3{F[0][j], F[1][j], F[2][j]}; };
    const V3 f0 = column(0);
    const V3 f1 = column(1);
    const V3 f2 = column(2);
    const auto dot = [](const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; };
    // C = F^T F.
    const Simd<float, 4> diagonal{dot(f0, f0), dot(f1, f1), dot(f2, f2), 0.0f};
    // The off-diagonal entries are ordered 01, 02, 12. F^T F is symmetric, so these and the
    // diagonal describe it fully.
    const Simd<float, 4> offDiagonal{dot(f0, f1), dot(f0, f2), dot(f1, f2), 0.0f};
    Simd<float, 4> vectors[3];
    // The steps below build u1 first, then u2, and get u3 from a cross product, so they need the
    // eigenvalues from largest to smallest: the direction that may collapse has to be the last.
    const Simd<float, 4> lambda = ComputeSymmetricEigen3x3(diagonal, offDiagonal, vectors);
    V3 b[3];
    for (int i = 0; i < 3; ++i) {
        b[i] = {vectors[i][0], vectors[i][1], vectors[i][2]};
    }
    const auto times = [&F](const V3& v) {
        return V3{F[0][0] * v[0] + F[0][1] * v[1] + F[0][2] * v[2], F[1][0] * v[0] + F[1][1] * v[1] + F[1][2] * v[2],
                  F[2][0] * v[0] + F[2][1] * v[1] + F[2][2] * v[2]};
    };
    const auto scaled = [](const V3& v, float s) { return V3{v[0] * s, v[1] * s, v[2] * s}; };
    constexpr float kTiny = 1.1920929e-7f;
    V3 u1 = times(b[0]);
    const float n1 = dot(u1, u1);
    // n1 is a squared length, so the threshold corresponds to a stretch of about 3.5e-4. When F
    // has shrunk to almost nothing, no direction can be taken from it and the x axis stands in.
    u1 = n1 > kTiny ? scaled(u1, 1.0f / std::sqrt(n1)) : V3{1.0f, 0.0f, 0.0f};
    V3 u2 = times(b[1]);
    const float n2 = dot(u2, u2);
    if (n2 > kTiny) {
        u2 = scaled(u2, 1.0f / std::sqrt(n2));
    } else {
        // F has collapsed to a line, so u2 may be any direction normal to u1. Dropping the
        // smallest component keeps the length well above zero: u1 = (1, 0, 0) takes the second
        // branch and gives the z axis.
        const float ax = std::abs(u1[0]);
        const float ay = std::abs(u1[1]);
        const float az = std::abs(u1[2]);
        if (ax <= ay && ax <= az) {
            u2 = {0.0f, u1[2], -u1[1]};
        } else if (ay <= az) {
            u2 = {-u1[2], 0.0f, u1[0]};
        } else {
            u2 = {u1[1], -u1[0], 0.0f};
        }
        u2 = scaled(u2, 1.0f / std::sqrt(dot(u2, u2)));
    }
    // The cross product needs no third division, so flat elements with a zero third stretch still
    // get a full orthonormal basis.
    const V3 u3 = vec3::Cross(u1, u2);
    // Rounding can make a zero eigenvalue slightly negative; the clamp keeps the square root from
    // returning NaN.
    const float sigma[3] = {std::sqrt(std::max(lambda[0], 0.0f)), std::sqrt(std::max(lambda[1], 0.0f)),
                            std::sqrt(std::max(lambda[2], 0.0f))};
    const V3 r0{F[0][0], F[0][1], F[0][2]};
    const V3 r1{F[1][0], F[1][1], F[1][2]};
    const V3 r2{F[2][0], F[2][1], F[2][2]};
    const V3 r12 = vec3::Cross(r1, r2);
    // The triple product is det F. With right-handed eigenvectors, turning b[2] over gives R
    // determinant -1 and keeps F = R S: diag(1, 1, -1) splits into that same R and S = I. S is
    // unaffected, as b[2] enters it twice. A flat element with zero sigma[2] is not flipped.
    if (dot(r0, r12) < 0.0f && sigma[2] > 0.0f) {
        b[2] = scaled(b[2], -1.0f);
    }
    const V3 u[3] = {u1, u2, u3};
    for (int r = 0; r < 3; ++r) {
        R[r] = Simd<float, 4>{};
        S[r] = Simd<float, 4>{};
        for (int c = 0; c < 3; ++c) {
            float rv = 0.0f;
            float sv = 0.0f;
            for (int i = 0; i < 3; ++i) {
                // R is the sum of u_i b_i^T and S the sum of sigma_i b_i b_i^T, written one entry
                // at a time; the fourth lane remains 0.
                rv += u[i][r] * b[i][c];
                sv += sigma[i] * b[i][r] * b[i][c];
            }
            R[r][c] = rv;
            S[r][c] = sv;
        }
    }
}

// Applies an affine map to rest position plus displacement and turns the result back into a
// displacement. For X = (1, 0, 0), u = 0 and a quarter turn about z, the point goes to (0, 1, 0)
// and the stored value becomes (-1, 1, 0).
void ArrayTransformDisplacements(DenseVectorViewOf<float> dst, ConstDenseVectorViewOf<float> src,
                                 ConstDenseVectorViewOf<float> refCoordsFlat, const NdArray<Simd<float, 4>, 4>& columns) {
    TARVO_ASSERT_MSG((dst.Rows() == src.Rows()) && (dst.Rows() == refCoordsFlat.Rows()), "Size mismatch");
    TARVO_ASSERT_MSG(refCoordsFlat.Rows() % 3 == 0, "Expected 3D coordinates");
    // Repeats the asserted conditions, so where an assertion does not stop the program a mismatch
    // returns with dst unwritten.
    if (dst.Rows() != src.Rows() || dst.Rows() != refCoordsFlat.Rows() || refCoordsFlat.Rows() % 3 != 0) {
        return;
    }
    const float* X = refCoordsFlat.Data();
    const float* u = src.Data();
    float* out = dst.Data();
    for (int32_t k = 0; k + 2 < dst.Rows(); k += 3) {
        // All three components are read before the first is written, which allows dst and src to
        // be the same array.
        const float p[3] = {X[k] + u[k], X[k + 1] + u[k + 1], X[k + 2] + u[k + 2]};
        for (int i = 0; i < 3; ++i) {
            const float moved =
                std::fma(columns[0][i], p[0], std::fma(columns[1][i], p[1], std::fma(columns[2][i], p[2], columns[3][i])));
            out[k + i] = moved - X[k + i];
        }
    }
}

// Rotates vectors such as velocities, which have neither a rest position nor a translation. As in
// the displacement version, a local copy of each triple allows the work to be done in place.
void ArrayRotate(DenseVectorViewOf<float> dst, ConstDenseVectorViewOf<float> src,
                 const NdArray<Simd<float, 4>, 3>& columns) {
    TARVO_ASSERT(dst.Rows() == src.Rows());
    TARVO_ASSERT_MSG(dst.Rows() % 3 == 0, "Expected 3D coordinates");
    if (dst.Rows() != src.Rows() || dst.Rows() % 3 != 0) {
        return;
    }
    const float* v = src.Data();
    float* out = dst.Data();
    for (int32_t k = 0; k < dst.Rows(); k += 3) {
        const float p[3] = {v[k], v[k + 1], v[k + 2]};
        for (int i = 0; i < 3; ++i) {
            out[k + i] = std::fma(columns[0][i], p[0], std::fma(columns[1][i], p[1], columns[2][i] * p[2]));
        }
    }
}

// Subtracts over the length of dst; a and b must be at least that long, and this is not checked
// here. Each index writes its own entry alone, so the ranges can run in parallel in whatever
// order. The length has to fit an int.
void ArraySub(Span<float> dst, Span<const float> a, Span<const float> b) {
    float* out = dst.data();
    const float* x = a.data();
    const float* y = b.data();
    ParallelForRange("Sub", 0, int(dst.size()), 8192, 2147483647, [out, x, y](int begin, int end) {
        for (int i = begin; i < end; ++i) {
            out[i] = x[i] - y[i];
        }
    });
}

// ---- node state

namespace {

bool AllFiniteValues(Span<const float> values) {
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

// The current and previous displacement slices, each missing one reported.
std::pair<soft::SoftDisplacement*, soft::SoftDisplacementPrevious*>
FindDisplacementSlices(entt::basic_registry<entt::entity>& registry, entt::entity entity, Error& error) {
    // Either pointer may come back null together with an error, so callers must test the error
    // before they use the pair.
    auto* current = registry.try_get<soft::SoftDisplacement>(entity);
    auto* previous = registry.try_get<soft::SoftDisplacementPrevious>(entity);
    if (current == nullptr) {
        TARVO_SET_ERROR(error, "CDisplacementSlice<real, TimeStep::Current> required.");
    }
    if (previous == nullptr) {
        TARVO_SET_ERROR(error, "CDisplacementSlice<real, TimeStep::Previous> required.");
    }
    return {current, previous};
}

} // namespace

// Sets the shape from node positions in the actor's local frame, given as flat x, y, z triples.
// The state holds displacements, so rest coordinates are subtracted. Velocities are not touched.
void SetNodePositionsLocal(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                           Span<const float> positions, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (registry.all_of<TagSoftSkinnedActor>(entity)) {
        // Does not return at once, so a missing slice is looked for too before the error check
        // below ends the call.
        TARVO_SET_ERROR(error, "SetNodePositionsLocal is not supported for soft-skinned actors.");
    }
    const auto [current, previous] = FindDisplacementSlices(registry, entity, error);
    if (!error.IsOK()) {
        return;
    }
    const auto* mesh = registry.try_get<CSimplicialMesh>(entity);
    if (mesh == nullptr || mesh->mesh == nullptr) {
        TARVO_SET_ERROR(error, "CSimplicialMesh const component not found");
        return;
    }
    const std::vector<NdArray<float, 3>>& rest = mesh->mesh->GetCoordinates();
    const int64_t numValues = 3 * isize(rest);
    TARVO_ASSERT_MSG(current->Size() == numValues, "Array size mismatch");
    TARVO_ASSERT_MSG(previous->Size() == numValues, "Array size mismatch");
    if (isize(positions) != numValues) {
        TARVO_SET_ERROR(error, "Array size mismatch");
    }
    if (!AllFiniteValues(positions)) {
        TARVO_SET_ERROR(error, "Node positions must be finite.");
    }
    // ArraySub and the copy below trust their lengths, so the slice sizes are tested here as well
    // as asserted. Nothing has been written up to this point.
    if (!error.IsOK() || current->Size() != numValues || previous->Size() != numValues) {
        return;
    }
    const float* restFlat = rest.empty() ? nullptr : rest[0].data();
    ArraySub(Span<float>(current->Data(), size_t(numValues)), positions, Span<const float>(restFlat, size_t(numValues)));
    // Current and previous get identical values, so the jump to the new shape does not appear as
    // motion between the two slices.
    std::copy(current->Data(), current->Data() + numValues, previous->Data());
    // Values kept from earlier steps belong to the shape just replaced and must not be combined
    // with the new one.
    InvalidateActorStepHistory(registry, entity);
}

// Takes flat velocity triples in local axes and writes them to both the previous and the current
// slice. The length is compared with those slices, not with the mesh.
void SetNodeVelocitiesLocal(entt::basic_registry<entt::entity>& registry, entt::entity entity,
                            Span<const float> velocities, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const int64_t m = isize(velocities);
    if (registry.all_of<TagSoftSkinnedActor>(entity)) {
        TARVO_SET_ERROR(error, "SetNodeVelocitiesLocal is not supported for soft-skinned actors.");
    }
    auto* previous = registry.try_get<soft::SoftVelocityPrevious>(entity);
    if (previous == nullptr) {
        TARVO_SET_ERROR(error, "Requires CVelocitySlice<real, TimeStep::Previous>.");
    } else if (previous->Size() != m) {
        TARVO_SET_ERROR(error, "Array size mismatch");
    }
    // The finite test comes first, so the speed limit is applied to real numbers and one bad input
    // raises one message about its values.
    if (!AllFiniteValues(velocities)) {
        TARVO_SET_ERROR(error, "Node velocities must be finite.");
    } else if (!IsRestorableSpeeds(velocities.data(), velocities.size())) {
        TARVO_SET_ERROR(error, "Node velocities must not have a component beyond 1e6.");
    }
    // Both slices are checked before either is written: a failure changes nothing.
    auto* current = registry.try_get<soft::SoftVelocity>(entity);
    // The current slice is examined only while no other problem has been found, so an earlier
    // error is kept.
    if (error.IsOK()) {
        if (current == nullptr) {
            TARVO_SET_ERROR(error, "Requires CVelocitySlice<real, TimeStep::Current>.");
        } else if (current->Size() != m) {
            TARVO_SET_ERROR(error, "Array size mismatch");
        }
    }
    if (!error.IsOK()) {
        return;
    }
    std::copy(velocities.begin(), velocities.end(), previous->Data());
    std::copy(velocities.begin(), velocities.end(), current->Data());
    InvalidateActorStepHistory(registry, entity);
}

// Returns the nodes to the rest shape of the local frame by clearing both displacement slices. The
// root transform and the velocities stay as they are.
void SetZeroDisplacements(entt::basic_registry<entt::entity>& registry, entt::entity entity, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const auto [current, previous] = FindDisplacementSlices(registry, entity, error);
    if (!error.IsOK()) {
        return;
    }
    current->value.SetZero();
    previous->value.SetZero();
    InvalidateActorStepHistory(registry, entity);
}

// Brings the nodes to rest without moving them: displacements are not touched, and both velocity
// slices are cleared.
void SetZeroVelocities(entt::basic_registry<entt::entity>& registry, entt::entity entity, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    auto* previous = registry.try_get<soft::SoftVelocityPrevious>(entity);
    if (previous == nullptr) {
        TARVO_SET_ERROR(error, "Requires CVelocitySlice<real, TimeStep::Previous>.");
        return;
    }
    previous->value.SetZero();
    auto* current = registry.try_get<soft::SoftVelocity>(entity);
    if (current == nullptr) {
        TARVO_SET_ERROR(error, "Requires CVelocitySlice<real, TimeStep::Current>.");
        return;
    }
    current->value.SetZero();
    using SkinnedPrevious = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Previous>;
    using SkinnedCurrent = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Skinned>, TimeStep::Current>;
    // The skinned layer is optional. If present, its velocities are cleared too, so they do not go
    // on showing the old motion; if absent, that is no error.
    if (auto* skinned = registry.try_get<SkinnedPrevious>(entity)) {
        skinned->value.SetZero();
    }
    if (auto* skinned = registry.try_get<SkinnedCurrent>(entity)) {
        skinned->value.SetZero();
    }
    InvalidateActorStepHistory(registry, entity);
}

} // namespace tarvo
