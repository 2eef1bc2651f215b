#pragma once

#include <variant>

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/materials/constitutive_response.h"
#include "tarvo_core/materials/soft_material_params.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

// Soft actors' materials: the actor-level record of the chosen model, the same parameters per
// element in the form the element kernels read (Lame parameters in place of Young's modulus and
// Poisson ratio), and each element's stiffness at rest for stiffness damping; and the frame other
// modules read a soft actor's rigid pivot at.
namespace tarvo {

// The frame, in the actor's local frame, at which a soft actor's rigid pivot is evaluated (usually
// near its centre of mass).
struct CRigidTransformEval {
    TransformRT value;
};

namespace materials {

// A soft material's stiffness at rest, dS/dE in Voigt order (xx, yy, zz, yz, xz, xy) as 6 x 6
// floats row by row: none, one for every element, or one per element in element order.
// isotropic: built for a Lame material or ARAP (false for the active ones, and when empty).
struct PerElementReferenceMaterialStiffness {
    DynamicArray<NdArray<float, 6, 6>> matrices;
    bool isotropic = false;

    friend bool operator==(const PerElementReferenceMaterialStiffness&,
                           const PerElementReferenceMaterialStiffness&) = default;
};

} // namespace materials

// Every per-element array of a soft material holds a single entry, which is every element's value,
// or one entry per element (six per element for shapeTargetTensor); a group of arrays is judged by
// one of them (lambda and mu by mu; alpha, length and anisoDir by alpha; stiffness and
// shapeTargetTensor by stiffness).
struct CSoftMaterialParams {
    // In SoftMaterialType order: the index is the actor's material type. Kept as it was set, so
    // its strategies may still say MaterialDefault.
    using Material = std::variant<SmithNeoHookeanMaterialParams, StVenantKirchhoffMaterialParams,
                                  LinearElasticMaterialParams, ActiveNeoHookeanMaterialParams,
                                  ActiveShapeTargetingArapMaterialParams, ArapMaterialParams>;
    // Empty until the material is first set; then the set of the material type (Lame parameters
    // for the three Lame materials), its strategies always resolved (never MaterialDefault).
    using PerElement =
        std::variant<std::monostate, materials::PerElementLameParams, materials::PerElementArapParams,
                     materials::PerElementActiveShapeTargetingArapParams, materials::PerElementActiveNeoHookeanParams>;

    Material material;
    PerElement perElement;
    // Empty while stiffnessDampingCoefficient is not positive.
    materials::PerElementReferenceMaterialStiffness referenceStiffness;
    float density = 0.0f;
    float massDampingCoefficient = 0.0f;
    float stiffnessDampingCoefficient = 0.0f;
    bool stiffnessDampingIncludeGeometricTerm = false;

    SoftMaterialType GetMaterialType() const { return static_cast<SoftMaterialType>(material.index()); }

    friend bool operator==(const CSoftMaterialParams&, const CSoftMaterialParams&) = default;
};

namespace soft {

// E, nu <-> lambda, mu in single precision (the inverse with one fused multiply-add), and the
// fibre direction (cos t cos p, sin p, sin t cos p) of the angles t, p in radians.
struct LameParameters {
    float lambda;
    float mu;
};
LameParameters LameFromYoungsModulus(float youngsModulus, float poissonRatio);
void YoungsModulusFromLame(float lambda, float mu, float& youngsModulus, float& poissonRatio);
NdArray<float, 3> AnisotropyDirection(float theta, float phi);

// Lame parameters for count entries, entry i from youngsModulus[i] and poissonRatio[i].
materials::PerElementLameParams MakePerElementLameParams(Span<const float> youngsModulus,
                                                         Span<const float> poissonRatio, size_t count,
                                                         MaterialPsdStrategy psdStrategy);

// The record of the actor: its type, the block of that type and the density and damping fields;
// the other blocks keep what the caller put there.
void GetMaterialParams(const CSoftMaterialParams& component, SoftMaterialParams& params);

// As GetMaterialParams, with the block of the material type holding element elementIndex's
// parameters and the stored (resolved) strategies. The caller checks the index.
void GetMaterialParamsField(const CSoftMaterialParams& component, int elementIndex, SoftMaterialParams& params);

// Applies a validated record: the block of its type, the density and damping fields, a uniform
// per-element set (any per-element values are dropped) and the reference stiffness.
void SetMaterialParams(const SoftMaterialParams& params, CSoftMaterialParams& component);

// Replaces the per-element set by per-element data for elementCount elements, of the actor's
// material type. A strategy in the data that contradicts an explicit one of the actor's record is
// refused; the reference stiffness is rebuilt whenever the data passed validation and its type.
void SetMaterialParamsField(const PerElementSoftMaterialData* data, int elementCount, CSoftMaterialParams& component,
                            Error& error);

// Sets one element from the block of params' type, whose strategies must agree with the stored
// ones (its density is ignored). A uniform set is widened to elementCount entries first, the new
// entries taking the actor-level values. On any failure nothing changes.
void SetMaterialParamsField(const SoftMaterialParams& params, int elementIndex, int elementCount,
                            CSoftMaterialParams& component, Error& error);

// Whether params is of the actor's material type and its strategies, resolved, are the stored
// ones (always, for the linear elastic material, which projects nothing).
bool IsMaterialParamsFieldCompatible(const CSoftMaterialParams& component, const SoftMaterialParams& params);

// The reference stiffness for elementCount elements from the per-element set (cleared while the
// stiffness-damping coefficient is not positive), and the update after element elementIndex was
// set: a single matrix is widened to elementCount copies, then that element's is recomputed.
void UpdateReferenceStiffness(CSoftMaterialParams& component, int elementCount);
void UpdateElementReferenceStiffness(CSoftMaterialParams& component, int elementIndex, int elementCount);

} // namespace soft
} // namespace tarvo
