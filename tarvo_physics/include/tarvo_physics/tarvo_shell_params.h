#pragma once

#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_collider_params.h"

namespace tarvo::experimental {

// A thin shell's material, integrated over its thickness.
struct ShellMaterialParams {
    float membraneLambda = 300.0f;
    float membraneMu = 400.0f;
    // nu D and (1 - nu) D of an isotropic plate of bending stiffness D.
    float bendingAlpha = 2e-5f;
    float bendingBeta = 7e-5f;
    // Mass per unit area.
    float density = 1.0f;
    float massDampingCoefficient = 0.0f;
    float stiffnessDampingCoefficient = 0.0f;
};

// A shell simulated on a TriangularMeshShape. Apart from the material's, the fields have no defaults of their
// own: they start zero (no collider, no gravity) until the caller sets them.
struct ShellActorParams {
    DynamicString name;
    DynamicString layer;
    TransformRT worldFromLocal;
    ShapeHandle shape;
    ShellMaterialParams material;
    ColliderType colliderType = ColliderType::None;
    ContactParams contact;
    // Used when the collider resolves to a point cloud.
    PointCloudColliderParams pointCloud;
    bool hasGravity = false;
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::P1Q1;
};

// The shell material of a plate of the given thickness cut from an isotropic 3D material: membrane
// constants integrated over the thickness, the bending constants nu D and (1 - nu) D of the plate's
// bending stiffness D = E t^3 / (12 (1 - nu^2)), and the areal density. Young's modulus, density and
// thickness must be finite and positive, Poisson's ratio finite and in (-1, 0.5); each failing
// check is recorded in error (the first message wins) and the default material is returned then,
// as it is when error already holds a message.
TARVO_PHYSICS_API ShellMaterialParams ShellMaterialParamsFrom3dIsotropic(float youngsModulus3d, float poissonsRatio3d,
                                                                         float density3d, float thickness,
                                                                         Error& error);

} // namespace tarvo::experimental
