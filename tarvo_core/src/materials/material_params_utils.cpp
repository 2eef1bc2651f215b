#include "tarvo_core/materials/material_params_utils.h"

#include <cstdint>

#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/log.h"

namespace tarvo {
namespace {

constexpr uint32_t kNumSoftMaterialTypes = 6;

// Strategy and type values compare as unsigned numbers, so a negative value is above every bound.
bool IsPsdStrategyAccepted(SoftMaterialType type, MaterialPsdStrategy strategy) {
    const uint32_t s = static_cast<uint32_t>(strategy);
    const uint32_t fast = static_cast<uint32_t>(MaterialPsdStrategy::Fast);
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
    return false;
}

enum class Bound { FiniteOnly, Positive, NonNegative, PoissonRange };

// One value per element, all finite, and the minimum and maximum within the bound. With no
// elements an empty array has nothing to bound and passes.
bool ArrayPasses(Span<const float> values, int numElements, Bound bound) {
    if (values.size() != static_cast<size_t>(numElements) || !AllFinite(values)) {
        return false;
    }
    if (values.empty() || bound == Bound::FiniteOnly) {
        return true;
    }
    const auto [lo, hi] = MinMaxOf(values);
    switch (bound) {
    case Bound::Positive:
        return lo > 0.0f;
    case Bound::NonNegative:
        return lo >= 0.0f;
    case Bound::PoissonRange:
        return lo > -1.0f && hi < 0.5f;
    case Bound::FiniteOnly:
        break;
    }
    return true;
}

void CheckArray(Span<const float> values, int numElements, Bound bound, const char* message, Error& error) {
    if (!ArrayPasses(values, numElements, bound)) {
        TARVO_SET_ERROR(error, message);
    }
}

} // namespace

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
        if (material.shapeTargetTensor.size() != 6 * static_cast<size_t>(numElements)) {
            TARVO_SET_ERROR(error, "Invalid material: Shape target tensor array should have 6 values per element.");
        }
        if (!AllFinite(material.shapeTargetTensor)) {
            TARVO_SET_ERROR(error, "Invalid material: Shape target tensor array contains non-finite values.");
        }
    } else if (!material.shapeTargetTensor.empty()) {
        TARVO_LOG_WARNING(
            "Material data has unused shape target tensor values. Did you mean to select a different material type?");
    }
}

} // namespace tarvo
