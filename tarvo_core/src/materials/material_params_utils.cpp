/*
 * Checks soft material parameters before use, either one set for a whole body or arrays with
 * values per element. Both validators first reject an unknown material type, then check the values
 * that the type reads, and report failures through the Error argument. The helpers return plain
 * yes or no answers, which Check turns into an error message. Suspicious but usable input, such as
 * arrays the chosen type does not read, is only logged as a warning.
 */
#include "tarvo_core/materials/material_params_utils.h"

#include <cmath>
#include <cstdint>

#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {
namespace {

// Has to equal the number of SoftMaterialType values, which are taken to run from 0 without gaps.
// A new type needs this count raised, and a case in both switches over the type.
constexpr uint32_t kNumSoftMaterialTypes = 6;

// Strategy and type values compare as unsigned numbers, so a negative value is above every bound.
bool IsPsdStrategyAccepted(SoftMaterialType type, MaterialPsdStrategy strategy) {
    const uint32_t s = static_cast<uint32_t>(strategy);
    const uint32_t fast = static_cast<uint32_t>(MaterialPsdStrategy::Fast);
    // The bounds rely on the numeric order of MaterialPsdStrategy, so inserting or reordering
    // values there changes what is accepted here. PerTermProjection has a bound of its own because
    // only the shape targeting material goes that far among the types with a limit.
    switch (type) {
    case SoftMaterialType::NeoHookean:
    case SoftMaterialType::StVenantKirchhoff:
        return s <= static_cast<uint32_t>(MaterialPsdStrategy::AbsEigenProjection);
    case SoftMaterialType::LinearElastic:
        return true;
    case SoftMaterialType::ActiveNeoHookean:
    case SoftMaterialType::Arap:
        return s <= static_cast<uint32_t>(MaterialPsdStrategy::AbsEigenProjection) && s != fast;
    case SoftMaterialType::ActiveShapeTargetingArap:
        return s <= static_cast<uint32_t>(MaterialPsdStrategy::PerTermProjection) && s != fast;
    }
    // Reached only for a type value that matches no case.
    return false;
}

// Predicates on single values; NaN fails each of them.
bool IsPositiveFinite(float x) {
    // The strict comparison with INFINITY also turns away positive infinity.
    return x > 0.0f && x < INFINITY;
}
bool IsFiniteNonNegative(float x) {
    return std::isfinite(x) && x >= 0.0f;
}
bool IsPoissonRatio(float x) {
    // Both ends are excluded because the first Lame parameter, E nu / ((1 + nu)(1 - 2 nu)),
    // divides by zero at -1 and at 0.5.
    return x > -1.0f && x < 0.5f;
}

// Touches the error only on failure, so a run of checks can be written one after another. A
// failure does not stop the checks that follow, and the error may be set more than once.
void Check(bool passes, const char* message, Error& error) {
    if (!passes) {
        TARVO_SET_ERROR(error, message);
    }
}

constexpr const char* kPsdMessage = "PSD strategy not supported for this material type.";
constexpr const char* kYoungsModulusMessage = "Invalid material params: Young's modulus must be positive.";
constexpr const char* kPoissonMessage = "Invalid material params: Poisson ratio must be in (-1, 0.5).";
constexpr const char* kArapStiffnessMessage =
    "Invalid material params: ARAP stiffness must be finite and greater than zero.";

// The strategy, Young's modulus and Poisson ratio of a Neo-Hookean or St. Venant-Kirchhoff block.
template <typename LameBlock> void CheckLameBlock(SoftMaterialType type, const LameBlock& block, Error& error) {
    Check(IsPsdStrategyAccepted(type, block.psdStrategy), kPsdMessage, error);
    Check(IsPositiveFinite(block.youngsModulus), kYoungsModulusMessage, error);
    Check(IsPoissonRatio(block.poissonRatio), kPoissonMessage, error);
}

// The range that ArrayPasses demands on top of finite values. Positive excludes zero and
// NonNegative allows it.
enum class Bound { FiniteOnly, Positive, NonNegative, PoissonRange };

// One value per element, all finite, and the minimum and maximum within the bound. With no
// elements an empty array has nothing to bound and passes.
bool ArrayPasses(Span<const float> values, int numElements, Bound bound) {
    // A negative element count becomes a huge size_t and fails the size comparison. Finiteness is
    // tested before the minimum and maximum are taken, so no NaN reaches those comparisons.
    if (values.size() != static_cast<size_t>(numElements) || !AllFinite(values)) {
        return false;
    }
    if (values.empty() || bound == Bound::FiniteOnly) {
        return true;
    }
    // The two extremes stand for the whole array: for PoissonRange, {0.3, 0.49} passes, while
    // {0.3, 0.5} fails on hi.
    const auto [lo, hi] = MinMaxOf(values);
    switch (bound) {
    case Bound::Positive:
        return lo > 0.0f;
    case Bound::NonNegative:
        return lo >= 0.0f;
    case Bound::PoissonRange:
        return lo > -1.0f && hi < 0.5f;
    // Already answered by the early return above; the case keeps the switch complete over Bound.
    case Bound::FiniteOnly:
        break;
    }
    return true;
}

void CheckArray(Span<const float> values, int numElements, Bound bound, const char* message, Error& error) {
    Check(ArrayPasses(values, numElements, bound), message, error);
}

} // namespace

// Validates one parameter set. The type, density and damping are checked for every material, then
// only the block that belongs to the type is read, so bad values in the other blocks go
// unreported.
void ValidateSoftMaterialParams(const SoftMaterialParams& params, Error& error) {
    using Type = SoftMaterialType;
    Check(static_cast<uint32_t>(params.type) < kNumSoftMaterialTypes, "Unsupported soft material type.", error);
    Check(IsPositiveFinite(params.density), "Invalid material params: Density must be positive and finite.", error);
    Check(IsFiniteNonNegative(params.massDampingCoefficient),
          "Invalid material params: massDampingCoefficient must be finite and non-negative.", error);
    Check(IsFiniteNonNegative(params.stiffnessDampingCoefficient),
          "Invalid material params: stiffnessDampingCoefficient must be finite and non-negative.", error);
    // Also stops here if the caller passed in an error that was already set. The switch below can
    // then count on a known type.
    if (!error.IsOK()) {
        return;
    }

    switch (params.type) {
    case Type::NeoHookean:
        CheckLameBlock(Type::NeoHookean, params.neoHookean, error);
        break;
    case Type::StVenantKirchhoff: {
        const StVenantKirchhoffMaterialParams& block = params.stVenantKirchhoff;
        CheckLameBlock(Type::StVenantKirchhoff, block, error);
        // Warned whatever the checks found: the Fast stiffness is not guaranteed positive
        // semi-definite once the first Lame parameter turns negative.
        if (block.poissonRatio < 0.0f && block.psdStrategy == MaterialPsdStrategy::Fast) {
            TARVO_LOG_WARNING("StVenantKirchhoff material with negative Poisson ratio (%.4g) and "
                              "MaterialPsdStrategy::Fast: the Fast PSD projection does not guarantee a positive "
                              "semi-definite Hessian in the auxetic regime. Consider using "
                              "MaterialPsdStrategy::Projection or MaterialPsdStrategy::AbsEigenProjection instead.",
                              static_cast<double>(block.poissonRatio));
        }
        break;
    }
    case Type::LinearElastic:
        // No strategy check is needed, as IsPsdStrategyAccepted takes any strategy for this type.
        Check(IsPositiveFinite(params.linearElastic.youngsModulus), kYoungsModulusMessage, error);
        Check(IsPoissonRatio(params.linearElastic.poissonRatio), kPoissonMessage, error);
        break;
    case Type::ActiveNeoHookean: {
        const SmithNeoHookeanMaterialParams& passive = params.activeNeoHookean.passiveIsotropic;
        const ActiveAnisoArapMaterialParams& active = params.activeNeoHookean.activeAnisotropic;
        // The passive part is a Neo-Hookean block; the active part takes the per-element set.
        Check(IsPsdStrategyAccepted(Type::NeoHookean, passive.psdStrategy), kPsdMessage, error);
        // The two parts carry separate strategies with different limits: Fast is refused for the
        // active part even where the passive part may use it.
        Check(IsPsdStrategyAccepted(Type::ActiveNeoHookean, active.psdStrategy), kPsdMessage, error);
        Check(IsPositiveFinite(passive.youngsModulus), kYoungsModulusMessage, error);
        Check(IsPoissonRatio(passive.poissonRatio), kPoissonMessage, error);
        // Zero is allowed for alpha and length, unlike for Young's modulus.
        Check(IsFiniteNonNegative(active.alpha),
              "Invalid material params: Aniso alpha must be finite and not negative.", error);
        Check(IsFiniteNonNegative(active.length),
              "Invalid material params: Aniso length must be finite and not negative.", error);
        break;
    }
    case Type::ActiveShapeTargetingArap: {
        const ActiveShapeTargetingArapMaterialParams& block = params.activeShapeTargetingArap;
        Check(IsPsdStrategyAccepted(Type::ActiveShapeTargetingArap, block.psdStrategy), kPsdMessage, error);
        Check(IsPositiveFinite(block.stiffness), kArapStiffnessMessage, error);
        // Only finiteness is required. The tensor is the offset S in A = I + S, so zero and
        // negative entries are accepted.
        Check(AllFinite(Span<const float>(block.shapeTargetTensor.data(), block.shapeTargetTensor.size())),
              "Invalid material params: Shape target tensor must be finite.", error);
        break;
    }
    case Type::Arap:
        Check(IsPsdStrategyAccepted(Type::Arap, params.arap.psdStrategy), kPsdMessage, error);
        Check(IsPositiveFinite(params.arap.stiffness), kArapStiffnessMessage, error);
        break;
    }
}

// Validates arrays with one entry per element, under one type and one strategy for all of them. An
// error set on entry is left as it is and nothing is checked; a bad type or strategy returns at
// once, but a bad array does not keep the later arrays from being checked.
void ValidateSoftMaterialParams(const PerElementSoftMaterialDataView& material, int numElements, Error& error) {
    if (!error.IsOK()) {
        return;
    }
    const SoftMaterialType type = material.type;
    if (static_cast<uint32_t>(type) >= kNumSoftMaterialTypes) {
        TARVO_SET_ERROR(error, "Unsupported soft material type.");
        return;
    }
    if (!IsPsdStrategyAccepted(type, material.psdStrategy)) {
        TARVO_SET_ERROR(error, "PSD strategy not supported for this material type.");
        return;
    }

    // The two ARAP materials read arapStiffness, and the other types read Young's modulus and
    // Poisson ratio. This flag picks which arrays are required and which only cause a warning when
    // filled.
    const bool isArapKind = type == SoftMaterialType::ActiveShapeTargetingArap || type == SoftMaterialType::Arap;
    if (isArapKind) {
        if (!material.youngsModulus.empty()) {
            TARVO_LOG_WARNING("Material data has unused youngs modulus parameters. Did you mean to select a different "
                              "material type?");
        }
        if (!material.poissonRatio.empty()) {
            TARVO_LOG_WARNING(
                "Material data has unused poisson ratio parameters. Did you mean to select a different material type?");
        }
    } else {
        // With zero elements, empty arrays pass; with any other count, an empty array fails on its
        // size.
        CheckArray(material.youngsModulus, numElements, Bound::Positive,
                   "Invalid material: youngs modulus array size must match the number of elements. Each value must be "
                   "finite and greater than zero.",
                   error);
        CheckArray(
            material.poissonRatio, numElements, Bound::PoissonRange,
            "Invalid material: Poisson ratio array size must match the number of elements. Each value must be in "
            "the range (-1, 0.5).",
            error);
    }

    if (type == SoftMaterialType::ActiveNeoHookean) {
        CheckArray(
            material.anisoAlpha, numElements, Bound::NonNegative,
            "Invalid material: Aniso alpha array size must match the number of elements. Each value must also be "
            "finite and not negative.",
            error);
        CheckArray(material.anisoLength, numElements, Bound::NonNegative,
                   "Invalid material: Aniso length array size must match the number of elements. Each value must also "
                   "be finite and not negative.",
                   error);
        // The angles have no range to keep, so any finite value passes.
        CheckArray(material.anisoTheta, numElements, Bound::FiniteOnly,
                   "Invalid material: Aniso theta array must match the number of elements. Each value must also be "
                   "finite.",
                   error);
        CheckArray(material.anisoPhi, numElements, Bound::FiniteOnly,
                   "Invalid material: Aniso phi array must match the number of elements. Each value must also be "
                   "finite.",
                   error);
    } else if (!material.anisoAlpha.empty() || !material.anisoLength.empty() || !material.anisoTheta.empty() ||
               !material.anisoPhi.empty()) {
        TARVO_LOG_WARNING(
            "Material data has unused anisotropic parameters. Did you mean to select a different material type?");
    }

    // The counterpart of the modulus check above: each type has to supply either this array or the
    // modulus and Poisson pair.
    if (isArapKind) {
        CheckArray(material.arapStiffness, numElements, Bound::Positive,
                   "Invalid material: ARAP stiffness array must match the number of elements. Each value must also be "
                   "finite and greater than zero.",
                   error);
    } else if (!material.arapStiffness.empty()) {
        TARVO_LOG_WARNING(
            "Material data has unused ARAP stiffness values. Did you mean to select a different material type?");
    }

    if (type == SoftMaterialType::ActiveShapeTargetingArap) {
        // Six packed values per element, so 10 elements need 60. The multiplication is done in
        // size_t, which keeps it from overflowing an int.
        if (material.shapeTargetTensor.size() != 6 * static_cast<size_t>(numElements)) {
            TARVO_SET_ERROR(error, "Invalid material: Shape target tensor array should have 6 values per element.");
        }
        // Runs even after a wrong size, so both problems are looked for in one call.
        if (!AllFinite(material.shapeTargetTensor)) {
            TARVO_SET_ERROR(error, "Invalid material: Shape target tensor array contains non-finite values.");
        }
    } else if (!material.shapeTargetTensor.empty()) {
        TARVO_LOG_WARNING(
            "Material data has unused shape target tensor values. Did you mean to select a different material type?");
    }
}

} // namespace tarvo
