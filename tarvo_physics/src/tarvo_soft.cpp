/*
 * Keeps a soft actor's material in two matching forms: the actor-level block, and a per-element
 * set that holds either one entry shared by all elements or one entry for each. A form type per
 * material converts between them, and the public functions choose it from the block stored in the
 * component or from the requested type. Setting the actor's material resets the set to one entry,
 * setting a field replaces the set, and setting one element widens it before writing. Setters that
 * pass their checks finish by refreshing the reference stiffness matrices, which are cleared
 * unless stiffness damping is positive.
 */
#include "tarvo_soft.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_core/utils/debug_inl.h"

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

Strategy Resolved(Strategy strategy) {
    // MaterialDefault is a request and not something to store: it turns into Projection, so that a
    // stored strategy can be compared directly with a resolved one.
    return strategy == Strategy::MaterialDefault ? Strategy::Projection : strategy;
}

// The stored strategy for per-element data saying dataStrategy under an actor-level one: an
// explicit data strategy wins unless the actor's is explicit and different, which is refused.
std::optional<Strategy> AgreedStrategy(Strategy dataStrategy, Strategy actorStrategy, Error& error) {
    // Two explicit, different strategies are the only refusal. Data saying None under an actor
    // left at the default gives None, data at the default under an actor saying None also gives
    // None, and two defaults give Projection.
    if (dataStrategy != Strategy::MaterialDefault && actorStrategy != Strategy::MaterialDefault &&
        dataStrategy != actorStrategy) {
        TARVO_SET_ERROR(error, kPsdMismatch);
        return std::nullopt;
    }
    return dataStrategy != Strategy::MaterialDefault ? dataStrategy : Resolved(actorStrategy);
}

// The entry of element e in a group judged by an array of that size (callers check the index).
size_t EntryOf(size_t judgingSize, size_t e) {
    TARVO_ASSERT_MSG(judgingSize == 1 || e < judgingSize, "Element index out of range of the material arrays.");
    // A single entry serves all elements, so each index maps to 0; in a set of eight, element 5
    // reads entry 5.
    return judgingSize == 1 ? 0 : e;
}

template <typename T> void Extend(DynamicArray<T>& values, size_t count, const T& fill) {
    // Only grows: existing entries keep their values and the new ones take the fill. Repeating the
    // call with the same count changes nothing.
    if (values.size() < count) {
        values.resize(count, fill);
    }
}

DynamicArray<float> CopyOf(Span<const float> values) {
    // The set owns its values, so the caller's arrays need to live only for the duration of the
    // call.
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
    // Handed on with the reference stiffness matrices as their isotropic flag; the forms whose
    // materials carry a direction or a target tensor say false.
    static constexpr bool kIsotropic = true;

    static Set Uniform(const Block& block) {
        // The two locals serve as arrays of length one. They may go out of scope on return because
        // the result holds newly computed Lame values.
        const float e = block.youngsModulus;
        const float nu = block.poissonRatio;
        return MakePerElementLameParams(Span<const float>(&e, 1), Span<const float>(&nu, 1), 1,
                                        Resolved(block.psdStrategy));
    }
    static void Read(const Set& set, size_t e, Block& block) {
        const size_t entry = EntryOf(set.mu.size(), e);
        // The set stores only Lame values, so the moduli are recomputed and can differ from those
        // written by rounding.
        YoungsModulusFromLame(set.lambda[entry], set.mu[entry], block.youngsModulus, block.poissonRatio);
        block.psdStrategy = set.psdStrategy;
    }
    static void Write(Set& set, size_t e, const Block& block) {
        // Needs an entry for e already, so a shared set must be widened first. The strategy
        // belongs to the whole set and is not touched; callers test compatibility before writing.
        const LameParameters lame = LameFromYoungsModulus(block.youngsModulus, block.poissonRatio);
        set.lambda[e] = lame.lambda;
        set.mu[e] = lame.mu;
    }
    static void Widen(Set& set, const Set& uniform, size_t count) {
        // Both arrays grow together, since readers take the entry index from mu and use it for
        // lambda as well.
        Extend(set.lambda, count, uniform.lambda[0]);
        Extend(set.mu, count, uniform.mu[0]);
    }
    static bool Compatible(const Set& set, const Block& block) { return set.psdStrategy == Resolved(block.psdStrategy); }
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t, const Block& actor,
                                       Error& error) {
        const std::optional<Strategy> strategy = AgreedStrategy(data.psdStrategy, actor.psdStrategy, error);
        if (!strategy) {
            return std::nullopt;
        }
        // The length of the Young's modulus array sets the number of entries, and the Poisson
        // ratios are read up to the same length.
        return MakePerElementLameParams(data.youngsModulus, data.poissonRatio, data.youngsModulus.size(), *strategy);
    }
};

// Both materials are described by the same two moduli and a strategy, so one implementation serves
// them.
template <> struct MaterialForm<SmithNeoHookeanMaterialParams> : LameMaterialForm<SmithNeoHookeanMaterialParams> {};
template <>
struct MaterialForm<StVenantKirchhoffMaterialParams> : LameMaterialForm<StVenantKirchhoffMaterialParams> {};

// The linear model projects nothing: its stored strategy is None unless data names another.
template <> struct MaterialForm<LinearElasticMaterialParams> {
    using Set = PerElementLameParams;
    using Lame = LameMaterialForm<SmithNeoHookeanMaterialParams>;
    static constexpr bool kIsotropic = true;

    static Set Uniform(const LinearElasticMaterialParams& block) {
        // None is passed explicitly, because a default strategy would be resolved to Projection.
        // The Neo-Hookean block is only a carrier for the two moduli here.
        return Lame::Uniform({block.youngsModulus, block.poissonRatio, Strategy::None});
    }
    static void Read(const Set& set, size_t e, LinearElasticMaterialParams& block) {
        const size_t entry = EntryOf(set.mu.size(), e);
        YoungsModulusFromLame(set.lambda[entry], set.mu[entry], block.youngsModulus, block.poissonRatio);
    }
    static void Write(Set& set, size_t e, const LinearElasticMaterialParams& block) {
        Lame::Write(set, e, {block.youngsModulus, block.poissonRatio, Strategy::None});
    }
    static void Widen(Set& set, const Set& uniform, size_t count) { Lame::Widen(set, uniform, count); }
    // Strategies are not compared for this material, so an element of the same type fits whatever
    // strategy the set stores.
    static bool Compatible(const Set&, const LinearElasticMaterialParams&) { return true; }
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t,
                                       const LinearElasticMaterialParams&, Error&) {
        const Strategy d = data.psdStrategy;
        // The data alone decides: no agreement with the actor is sought, and this step reports no
        // error.
        const Strategy strategy = d == Strategy::MaterialDefault ? Strategy::None : d;
        return MakePerElementLameParams(data.youngsModulus, data.poissonRatio, data.youngsModulus.size(), strategy);
    }
};

template <> struct MaterialForm<ActiveNeoHookeanMaterialParams> {
    using Set = PerElementActiveNeoHookeanParams;
    using Passive = MaterialForm<SmithNeoHookeanMaterialParams>;
    static constexpr bool kIsotropic = false;

    static Set Uniform(const ActiveNeoHookeanMaterialParams& block) {
        const ActiveAnisoArapMaterialParams& active = block.activeAnisotropic;
        Set set;
        // The passive and active parts each keep their own strategy, and both are resolved
        // separately.
        set.passiveIsotropic = Passive::Uniform(block.passiveIsotropic);
        set.alpha = DynamicArray<float>({active.alpha});
        set.length = DynamicArray<float>({active.length});
        set.anisoDir = DynamicArray<NdArray<float, 3>>({active.anisoDir});
        set.activePsdStrategy = Resolved(active.psdStrategy);
        return set;
    }
    static void Read(const Set& set, size_t e, ActiveNeoHookeanMaterialParams& block) {
        Passive::Read(set.passiveIsotropic, e, block.passiveIsotropic);
        // The length of alpha stands for the three active arrays, so alpha, length and anisoDir
        // must always have the same size. The passive part is judged by its own arrays.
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
        // Passive and active arrays are widened to the same count, so that a later write at one
        // index finds an entry in each of them.
        Passive::Widen(set.passiveIsotropic, uniform.passiveIsotropic, count);
        Extend(set.alpha, count, uniform.alpha[0]);
        Extend(set.length, count, uniform.length[0]);
        Extend(set.anisoDir, count, uniform.anisoDir[0]);
    }
    static bool Compatible(const Set& set, const ActiveNeoHookeanMaterialParams& block) {
        return Passive::Compatible(set.passiveIsotropic, block.passiveIsotropic) &&
               set.activePsdStrategy == Resolved(block.activeAnisotropic.psdStrategy);
    }
    static std::optional<Set> FromData(const PerElementSoftMaterialData& data, size_t elementCount,
                                       const ActiveNeoHookeanMaterialParams& actor, Error& error) {
        std::optional<Set> set = Set();
        std::optional<PerElementLameParams> passive = Passive::FromData(data, elementCount, actor.passiveIsotropic, error);
        // The data names one strategy, which has to agree with both parts of the actor's block.
        // Data saying None fits a passive None, but an active Projection beside it refuses the
        // whole set.
        const std::optional<Strategy> active =
            AgreedStrategy(data.psdStrategy, actor.activeAnisotropic.psdStrategy, error);
        if (!passive || !active) {
            return std::nullopt;
        }
        set->passiveIsotropic = std::move(*passive);
        set->alpha = CopyOf(data.anisoAlpha);
        set->length = CopyOf(data.anisoLength);
        set->anisoDir.resize(elementCount);
        for (size_t e = 0; e < elementCount; ++e) {
            // Data gives the direction as two angles, so these directions have unit length up to
            // rounding. Both angle arrays must hold an entry for each element.
            set->anisoDir[e] = AnisotropyDirection(data.anisoTheta[e], data.anisoPhi[e]);
        }
        set->activePsdStrategy = *active;
        return set;
    }
};

template <> struct MaterialForm<ActiveShapeTargetingArapMaterialParams> {
    using Set = PerElementActiveShapeTargetingArapParams;
    static constexpr bool kIsotropic = false;

    static Set Uniform(const ActiveShapeTargetingArapMaterialParams& block) {
        Set set;
        set.stiffness = DynamicArray<float>({block.stiffness});
        // The tensors lie flat, six values per entry: entry 2 of a per-element set owns 12 to 17.
        // The number of entries is told by the stiffness array, which has one value each.
        set.shapeTargetTensor.resize(6);
        for (size_t c = 0; c < 6; ++c) {
            set.shapeTargetTensor[c] = block.shapeTargetTensor[c];
        }
        set.psdStrategy = Resolved(block.psdStrategy);
        return set;
    }
    static void Read(const Set& set, size_t e, ActiveShapeTargetingArapMaterialParams& block) {
        // The index found from the stiffness array also places the tensor, so the two arrays must
        // cover the same number of entries.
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
        // The size is a multiple of six, so n % 6 is the component. Going from one entry to three
        // appends n = 6 to 17, and n = 8 takes component 2 of the uniform tensor.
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
        // The stiffness is a plain copy, so unlike the Lame forms it comes back exactly as
        // written.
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
    // The temporary block passes on the actor's strategy, the only part of it that is read; the
    // stiffness values come from the data. A refusal has already set the error when the result is
    // empty.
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
    // Params is deduced with its constness, so a const record gives a const block and a mutable
    // one can be written through. The assertion in the last branch turns a block type without a
    // branch into a compile error.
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
    // Tries the alternatives in order and calls visit at most once. The enum values must follow
    // the order of the variant; reordering one alone would pair a type with another material's
    // block.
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
    // The Lame-based materials share one set type, so this detects a wrong alternative but cannot
    // tell those materials apart.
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
    // Entries 0, 4 and 8 are the diagonal, which makes F the identity.
    F[0] = F[4] = F[8] = Real::Splat(1.0f);
    typename BatchTypes<1>::Real3x3 P;
    materials::BatchStiffness<1> D;
    const NdArray<int, 1> ids{static_cast<int>(e)};
    // Models that take an oracle need one to be constructed, even though this evaluation does not
    // project.
    if constexpr (materials::ConstitutiveModel<Block>::kTakesOracle) {
        materials::MakeBatchedConstitutiveResponse<Block, 1>(set, materials::MaterialPsdOracle::MaxSingularValue)(
            ids, F, nullptr, &P, &D, false);
    } else {
        materials::MakeBatchedConstitutiveResponse<Block, 1>(set)(ids, F, nullptr, &P, &D, false);
    }
    constexpr size_t kVoigt[6][2] = {{0, 0}, {1, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1}};
    ReferenceMatrix C;
    for (size_t a = 0; a < 6; ++a) {
        const size_t i = kVoigt[a][0];
        const size_t j = kVoigt[a][1];
        for (size_t b = 0; b < 6; ++b) {
            const size_t k = kVoigt[b][0];
            const size_t l = kVoigt[b][1];
            // Tensor indices are flattened by rows, and the final [0] picks the single lane. For a
            // = 5 (0, 1) and b = 4 (0, 2) this reads D[1][2], and because i equals k, P[7] is
            // subtracted.
            float value = D[3 * i + j][3 * k + l][0];
            // With P = F S the product rule gives dP_ij/dF_kl a term S_lj wherever i equals k. At
            // F = I, P equals S, so taking P_lj away leaves only the change of S itself.
            if (i == k) {
                value -= P[3 * l + j][0];
            }
            C(a, b) = value;
        }
    }
    return C;
}

template <typename Block>
materials::PerElementReferenceMaterialStiffness MakePerElementReferenceStiffness(
    const typename MaterialForm<Block>::Set& set, size_t elementCount, bool isotropic) {
    materials::PerElementReferenceMaterialStiffness result;
    result.isotropic = isotropic;
    result.matrices.reserve(elementCount);
    for (size_t e = 0; e < elementCount; ++e) {
        // With a shared entry this computes the same matrix for each element, so one matrix is
        // enough for a uniform set.
        result.matrices.push_back(ElementReferenceStiffness<Block>(set, e));
    }
    return result;
}

void ClearReferenceStiffness(CSoftMaterialParams& component) {
    // Resets the isotropic flag together with the matrices; the empty array is what later tells an
    // element update to rebuild everything.
    component.referenceStiffness = {};
}

} // namespace

LameParameters LameFromYoungsModulus(float youngsModulus, float poissonRatio) {
    // For a modulus of 1000 and a ratio of 0.25, lambda is 250 / (1.25 * 0.5) = 400 and mu is 1000
    // / 2.5 = 400. Ratios of 0.5 and -1 make a divisor zero.
    const float nu = poissonRatio;
    return {(youngsModulus * nu) / ((nu + 1.0f) * (1.0f - (nu + nu))), youngsModulus / ((nu + 1.0f) + (nu + 1.0f))};
}

void YoungsModulusFromLame(float lambda, float mu, float& youngsModulus, float& poissonRatio) {
    // Inverse of the conversion above: lambda = mu = 400 gives s = 1/800, a modulus of 400 * 2000
    // / 800 = 1000 and a ratio of 400 / 1600 = 0.25. The sum of lambda and mu must not be zero.
    const float s = 1.0f / (lambda + mu);
    youngsModulus = s * (mu * std::fma(lambda, 3.0f, mu + mu));
    poissonRatio = lambda * (s * 0.5f);
}

NdArray<float, 3> AnisotropyDirection(float theta, float phi) {
    // theta turns about the y axis and phi lifts the direction towards it. Both at zero give (1,
    // 0, 0); phi at a quarter turn gives (0, 1, 0) up to rounding.
    const float cosPhi = std::cos(phi);
    return {std::cos(theta) * cosPhi, std::sin(phi), std::sin(theta) * cosPhi};
}

materials::PerElementLameParams MakePerElementLameParams(Span<const float> youngsModulus,
                                                         Span<const float> poissonRatio, size_t count,
                                                         MaterialPsdStrategy psdStrategy) {
    PerElementLameParams params;
    params.lambda.resize(count);
    params.mu.resize(count);
    // Both spans must hold at least count values; their lengths are not checked here.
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
    // Only the block of the stored material is written; the other blocks of params keep what the
    // caller had in them.
    std::visit([&params]<typename Block>(const Block& block) { BlockOf<Block>(params) = block; }, component.material);
    params.density = component.density;
    params.massDampingCoefficient = component.massDampingCoefficient;
    params.stiffnessDampingCoefficient = component.stiffnessDampingCoefficient;
    params.stiffnessDampingIncludeGeometricTerm = component.stiffnessDampingIncludeGeometricTerm;
}

void GetMaterialParamsField(const CSoftMaterialParams& component, int elementIndex, SoftMaterialParams& params) {
    // Filled from the actor first, because density, damping and the type exist once per actor; the
    // element's own values then replace the active block.
    GetMaterialParams(component, params);
    std::visit(
        [&]<typename Block>(const Block&) {
            if (const auto* set = SetOf<Block>(component)) {
                MaterialForm<Block>::Read(*set, static_cast<size_t>(elementIndex), BlockOf<Block>(params));
            }
        },
        component.material);
}

void SetMaterialParams(const SoftMaterialParams& params, CSoftMaterialParams& component) {
    // Block and set are replaced together so that their types keep matching. Values set earlier
    // for single elements are dropped, and an unknown type leaves the component as it was.
    const bool known = VisitMaterialType(params.type, [&]<typename Block>(std::type_identity<Block>) {
        const Block& block = BlockOf<Block>(params);
        component.material = block;
        component.perElement = MaterialForm<Block>::Uniform(block);
    });
    if (!known) {
        return;
    }
    component.density = params.density;
    component.massDampingCoefficient = params.massDampingCoefficient;
    component.stiffnessDampingCoefficient = params.stiffnessDampingCoefficient;
    component.stiffnessDampingIncludeGeometricTerm = params.stiffnessDampingIncludeGeometricTerm;
    // The set now has one shared entry, so one matrix covers all elements. This has to follow the
    // damping assignment, which decides whether matrices are kept at all.
    UpdateReferenceStiffness(component, 1);
}

void SetMaterialParamsField(const PerElementSoftMaterialData* data, int elementCount, CSoftMaterialParams& component,
                            Error& error) {
    if (data == nullptr) {
        TARVO_SET_ERROR(error, "Material field must not be null.");
        return;
    }
    // An error that is already set on entry stops the call before the component changes.
    if (!error.IsOK()) {
        return;
    }
    // The check against the element count comes before the set is built, because building it
    // indexes the data arrays up to that count.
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
            // When the strategies disagree no set comes back and the component keeps its previous
            // one, with the error set.
            if (set) {
                component.perElement = std::move(*set);
            }
        },
        component.material);
    // Also after a strategy mismatch, from the set kept.
    UpdateReferenceStiffness(component, elementCount);
}

void SetMaterialParamsField(const SoftMaterialParams& params, int elementIndex, int elementCount,
                            CSoftMaterialParams& component, Error& error) {
    // The element's density is not the actor's and is not used.
    SoftMaterialParams checked = params;
    // A fixed density in the copy keeps the caller's value from deciding the outcome of the
    // validation.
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
    if (!IsMaterialParamsFieldCompatible(component, params)) {
        TARVO_SET_ERROR(error, "Element material PSD strategy must match the existing actor material PSD strategy.");
    }
    // The one exit for the index, type and strategy tests above; nothing in the component has been
    // changed up to here.
    if (!error.IsOK()) {
        return;
    }
    std::visit(
        [&]<typename Block>(const Block& actor) {
            if (auto* set = SetOf<Block>(component)) {
                const size_t count = static_cast<size_t>(elementCount);
                // Widening must come first so that the write finds its entry. With a shared entry,
                // four elements and index 2, the arrays grow to four, elements 0, 1 and 3 have the
                // actor's values and only entry 2 takes the new ones. On a set that is already
                // wide it changes nothing.
                MaterialForm<Block>::Widen(*set, MaterialForm<Block>::Uniform(actor), count);
                MaterialForm<Block>::Write(*set, static_cast<size_t>(elementIndex), BlockOf<Block>(params));
            }
        },
        component.material);
    UpdateElementReferenceStiffness(component, elementIndex, elementCount);
}

bool IsMaterialParamsFieldCompatible(const CSoftMaterialParams& component, const SoftMaterialParams& params) {
    // Tested first because the set lookup below asserts when the requested type needs another kind
    // of set.
    if (params.type != component.GetMaterialType()) {
        return false;
    }
    bool compatible = false;
    VisitMaterialType(params.type, [&]<typename Block>(std::type_identity<Block>) {
        if (const auto* set = SetOf<Block>(component)) {
            compatible = MaterialForm<Block>::Compatible(*set, BlockOf<Block>(params));
        }
    });
    return compatible;
}

void UpdateReferenceStiffness(CSoftMaterialParams& component, int elementCount) {
    // Written as a negation so that a NaN coefficient also counts as no damping.
    if (!(component.stiffnessDampingCoefficient > 0.0f)) {
        ClearReferenceStiffness(component);
        return;
    }
    std::visit(
        [&]<typename Block>(const Block&) {
            if (const auto* set = SetOf<Block>(component)) {
                // Rebuilds all matrices from the current set, so the set has to be up to date
                // before this call.
                component.referenceStiffness = MakePerElementReferenceStiffness<Block>(
                    *set, static_cast<size_t>(elementCount), MaterialForm<Block>::kIsotropic);
            }
        },
        component.material);
}

void UpdateElementReferenceStiffness(CSoftMaterialParams& component, int elementIndex, int elementCount) {
    if (!(component.stiffnessDampingCoefficient > 0.0f)) {
        ClearReferenceStiffness(component);
        return;
    }
    DynamicArray<ReferenceMatrix>& matrices = component.referenceStiffness.matrices;
    // Without matrices there is nothing to patch, so all of them are built from the set, which
    // already includes the new element.
    if (matrices.empty()) {
        UpdateReferenceStiffness(component, elementCount);
        return;
    }
    const size_t e = static_cast<size_t>(elementIndex);
    // A uniform actor has a single matrix; it is repeated for the elements that had none, and only
    // element e is recomputed afterwards. The fill is a copy because growing the array can move
    // the storage that matrices[0] lives in.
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
