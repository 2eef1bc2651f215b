#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/materials/soft_material_params.h"
#include "tarvo_core/utils/error.h"

namespace tarvo {

// Checks one soft-material record before any model sees it: the type, density and damping
// coefficients, then (unless a failure is already held) the block of the selected type: the PSD
// strategy it allows and its parameter ranges. The first failure is kept. A St. Venant-Kirchhoff
// block with a negative Poisson ratio and the Fast strategy is accepted with a Warning.
TARVO_CORE_API void ValidateSoftMaterialParams(const SoftMaterialParams& params, Error& error);

// Checks per-element soft-material data for numElements elements: the material type, the PSD
// strategy the type allows, and one finite, in-range value per element in every array the type
// uses (six per element for the shape target tensor). Arrays the type does not use only draw a
// Warning. The first failure is kept; nothing happens when error already holds one.
TARVO_CORE_API void ValidateSoftMaterialParams(const PerElementSoftMaterialDataView& material, int numElements,
                                               Error& error);

} // namespace tarvo
