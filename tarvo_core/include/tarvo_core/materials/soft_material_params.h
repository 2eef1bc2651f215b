/*
 * Holds the settings of a soft material as plain values: a selector, one block per model side by
 * side, and the density and damping common to them. Since the blocks do not share storage,
 * changing the selector leaves the values of the others intact. Nothing is range-checked on
 * assignment; ValidateSoftMaterialParams does that for the common fields and the selected block.
 */
#pragma once

#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/utils/nd_array.h"

// The material records of soft actors, one block per constitutive model. A field that a scene or
// prefab description leaves out keeps the default given here, so these defaults are part of the
// description language.
namespace tarvo {

struct SmithNeoHookeanMaterialParams {
    float youngsModulus = 1e5f;
    float poissonRatio = 0.45f;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::Projection;

    friend bool operator==(const SmithNeoHookeanMaterialParams&, const SmithNeoHookeanMaterialParams&) = default;
};

struct StVenantKirchhoffMaterialParams {
    float youngsModulus = 1e5f;
    float poissonRatio = 0.45f;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::Projection;

    friend bool operator==(const StVenantKirchhoffMaterialParams&, const StVenantKirchhoffMaterialParams&) = default;
};

// Has no PSD strategy because the linear response has a constant stiffness and never reads one.
struct LinearElasticMaterialParams {
    float youngsModulus = 1e5f;
    float poissonRatio = 0.45f;

    friend bool operator==(const LinearElasticMaterialParams&, const LinearElasticMaterialParams&) = default;
};

struct ActiveAnisoArapMaterialParams {
    float alpha = 1000.0f;
    float length = 1.0f;
    NdArray<float, 3> anisoDir{1.0f, 0.0f, 0.0f};
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::Projection;

    friend bool operator==(const ActiveAnisoArapMaterialParams&, const ActiveAnisoArapMaterialParams&) = default;
};

struct ActiveNeoHookeanMaterialParams {
    SmithNeoHookeanMaterialParams passiveIsotropic;
    ActiveAnisoArapMaterialParams activeAnisotropic;

    friend bool operator==(const ActiveNeoHookeanMaterialParams&, const ActiveNeoHookeanMaterialParams&) = default;
};

struct ActiveShapeTargetingArapMaterialParams {
    float stiffness = 1000.0f;
    // Offset from the identity in the order xx, xy, xz, yy, yz, zz: zeros target the undeformed
    // shape, xx = 0.2 a stretch of 1.2 along x.
    NdArray<float, 6> shapeTargetTensor{};
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::Projection;

    friend bool operator==(const ActiveShapeTargetingArapMaterialParams&, const ActiveShapeTargetingArapMaterialParams&) = default;
};

struct ArapMaterialParams {
    float stiffness = 1000.0f;
    MaterialPsdStrategy psdStrategy = MaterialPsdStrategy::Projection;

    friend bool operator==(const ArapMaterialParams&, const ArapMaterialParams&) = default;
};

// One parameter set per constitutive model; `type` selects the one in use.
struct SoftMaterialParams {
    SoftMaterialType type = SoftMaterialType::NeoHookean;
    SmithNeoHookeanMaterialParams neoHookean;
    StVenantKirchhoffMaterialParams stVenantKirchhoff;
    LinearElasticMaterialParams linearElastic;
    ActiveNeoHookeanMaterialParams activeNeoHookean;
    ActiveShapeTargetingArapMaterialParams activeShapeTargetingArap;
    ArapMaterialParams arap;
    float density = 1000.0f;
    float massDampingCoefficient = 0.0f;
    float stiffnessDampingCoefficient = 0.0f;
    bool stiffnessDampingIncludeGeometricTerm = false;

    // Compares unselected blocks too, so records that would behave alike can differ; a NaN in any
    // field makes a record unequal to itself.
    friend bool operator==(const SoftMaterialParams&, const SoftMaterialParams&) = default;
};

} // namespace tarvo
