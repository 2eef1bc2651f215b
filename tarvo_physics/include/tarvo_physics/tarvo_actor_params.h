#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>

#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/geometry/grid_sdf.h"
#include "tarvo_core/geometry/model_data.h"
#include "tarvo_core/materials/soft_material_params.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_rom_params.h"

// The creation parameters of the actor kinds. A field that a scene or prefab description leaves
// out keeps the default given here, so these defaults are part of the description language.
namespace tarvo {

// How far from the origin, along each axis, a placement may put an actor (a rigid actor's or an
// articulated actor's creation, root or centre-of-mass transform): farther out a single-precision
// position no longer holds a millimetre (floats are 0.98 mm apart from 8,192 m, 1.95 mm from
// 16,384 m). A placement beyond it is refused with kPlacementBeyondLimit.
inline constexpr float kPlacementLimit = 1.0e4f;
inline constexpr const char* kPlacementBeyondLimit =
    "Placements are limited to 10000 m from the origin along each axis: farther out a single-precision "
    "position no longer holds a millimetre.";
inline bool WithinPlacementLimit(const TransformRT& t) {
    return std::abs(t.translation[0]) <= kPlacementLimit && std::abs(t.translation[1]) <= kPlacementLimit &&
           std::abs(t.translation[2]) <= kPlacementLimit;
}

// The longest link, actor or robot name, in bytes. Names become parts of exported file names
// ("<robot>_<link>" model files within the file system's 255-byte limit), so a longer one is
// refused where it is given (creation and every file reader), not when an export fails:
// "Link name is longer than 200 bytes.", "Actor name is longer than 200 bytes.", "Robot name is
// longer than 200 bytes.".
inline constexpr size_t kMaxNameBytes = 200;
inline constexpr const char* kLinkNameTooLong = "Link name is longer than 200 bytes.";
inline constexpr const char* kActorNameTooLong = "Actor name is longer than 200 bytes.";
inline constexpr const char* kRobotNameTooLong = "Robot name is longer than 200 bytes.";
// Link, robot, actor and joint names are UTF-8 text without control characters (IsNameText; a cut
// last character included refused), so that an exported file name clipped at a character's start
// holds whole characters only and no name breaks a path or a line. A name that is not UTF-8 is
// refused with the first text, one that holds a control character with the second followed by
// the character's name ("Link name holds a control character: a tab (U+0009).").
inline constexpr const char* kLinkNameNotUtf8 = "Link name is not valid UTF-8.";
inline constexpr const char* kRobotNameNotUtf8 = "Robot name is not valid UTF-8.";
inline constexpr const char* kActorNameNotUtf8 = "Actor name is not valid UTF-8.";
inline constexpr const char* kJointNameNotUtf8 = "Joint name is not valid UTF-8.";
inline constexpr const char* kLinkNameHoldsControl = "Link name holds a control character.";
inline constexpr const char* kRobotNameHoldsControl = "Robot name holds a control character.";
inline constexpr const char* kActorNameHoldsControl = "Actor name holds a control character.";
inline constexpr const char* kJointNameHoldsControl = "Joint name holds a control character.";

enum class ColliderType : int32_t {
    None = 0,
    Auto = 1,
    Sphere = 2,
    Box = 3,
    Mesh = 4,
    Plane = 5,
    Sdf = 6,
    PointCloud = 7,
};

// The kind of an actor as its handle reports it. Finer kinds (static, reduced-order, skinned,
// link of an articulated actor) are told by the actor's tags, not by this value.
enum class ActorType : int32_t {
    None = 0, // compounds of actors and constraints
    Rigid = 1,
    Soft = 2,
    Articulated = 3,
    Shell = 4,
    Rod = 5,
};

// Linear boundary (contact) elements with 1, 3, 6, 7, 12 or 16 quadrature points.
enum class ActorBoundaryElementType : int32_t {
    P1Q1 = 0,
    P1Q3 = 1,
    P1Q6 = 2,
    ExperimentalP1Q7 = 3,
    ExperimentalP1Q12 = 4,
    ExperimentalP1Q16 = 5,
    Default = P1Q3,
};

enum class BoundarySubsamplingStrategy : int32_t {
    UniformProbability = 0,
    AreaProportional = 1,
};

// SoftMaterialType and MaterialPsdStrategy are the model data's (tarvo_core/geometry/model_data.h);
// SoftMaterialParams and its blocks are the core's (tarvo_core/materials/soft_material_params.h).

// The contact and friction parameters of one actor.
struct ContactParams {
    // Actors keep their parameters as a component with this description.
    using ReflectedComponent = ContactParams;

    float penaltyCoefficient = 1e9f;
    float penaltySmoothingHalfDistance = 0.005f;
    float penaltyThresholdDefault = 0.001f;
    float penaltyThresholdExtraPadding = 0.0f;
    bool frictionWithColliderNormal = true;
    float maxAlignmentNormals = 0.0f;
    float viscousFrictionCoefficient = 0.0f;
    float coulombFrictionCoefficient = 0.5f;
    float frictionFalloffVel = 0.01f;
    float normalViscousDampingCoefficient = 0.0f;
    float distanceErrorBound = 0.0f;
    float objScale = 1.0f;
    float collidingPenaltyLengthScale = 1.0f;
    // The most colliders this actor's samples may meet in one contact pass. Beyond it only the
    // nearest (by the centres of their volumes) take part in its contact, so that bodies heaped in
    // one spot cost memory and time in proportion to their number rather than its square; the
    // step counts the others in SolverStats::droppedContactPairs and says so once as a Warning.
    int32_t maxContactPairs = 64;
    // A rigid body's contacts take a band that follows its size (at most 0.4 % of its least extent
    // for the smoothing half-distance, 0.16 % for the threshold, where those are at their defaults),
    // and its faces' corner samples sit that band's width from their rims: its support is its whole
    // base at every size. Off by default: a held cube 10 m from the origin then creeps one rounding
    // of its position a step faster than on the fixed band.
    bool bandFollowsBodySize = false;
};

// The grid parameters of actor colliders. They differ from a plain GridSdfParams in one place:
// the boundary padding is the float one step above the float nearest 0.005, so that it never
// equals penaltySmoothingHalfDistance (descriptions prune values equal to their defaults).
inline GridSdfParams DefaultColliderGridSdfParams() {
    GridSdfParams params;
    params.resolutionMode = GridSdfResolutionMode::MeanEdge;
    params.resolutionDelta = {0.25f, 0.25f, 0.25f};
    params.boundaryPaddingDist = std::nextafter(0.005f, 1.0f);
    params.minGridResolution = {6, 6, 6};
    return params;
}

struct BoundarySubsamplingParams {
    float subsamplingDensity = 1.0f;
    BoundarySubsamplingStrategy strategy = BoundarySubsamplingStrategy::UniformProbability;
};

// Whether a soft actor's local frame follows its rigid motion, and the motion (largest rotation in
// degrees, largest translation per axis in metres, both inclusive) that is left uncorrected. The
// tolerances of 0 re-centre on any motion.
struct RecenteringParams {
    // Soft actors keep their settings as a component with this description.
    using ReflectedComponent = RecenteringParams;

    bool useRecentering = true;
    // Kept zero, so that the object's bytes (its byte form) are fully defined.
    uint8_t _padding[3] = {};
    float rotationEpsilonDeg = 0.0f;
    float translationEpsilon = 0.0f;
};

// ---- actor kinds

struct RigidActorParams {
    std::string name;
    std::string layer;
    ShapeHandle shape;
    TransformRT worldFromLocal;
    ColliderType colliderType = ColliderType::Auto;
    bool isStatic = false;
    ContactParams contact;
    GridSdfParams sdf = DefaultColliderGridSdfParams();
    bool hasGravity = true;
    std::optional<float> density;
    std::optional<float> mass;
    std::optional<NdArray<float, 3>> centerOfMass;
    // xx, xy, xz, yy, yz, zz about the centre of mass.
    std::optional<NdArray<float, 6>> momentOfInertia;
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::P1Q3;
    std::optional<BoundarySubsamplingParams> boundarySubsampling;
    std::optional<NdArray<float, 3>> linearVelocity;
    std::optional<NdArray<float, 3>> angularVelocity;
};

struct SoftActorParams {
    std::string name;
    std::string layer;
    TransformRT worldFromLocal;
    ShapeHandle shape;
    SoftMaterialParams material;
    ContactParams contact;
    bool hasGravity = true;
    bool hasInertia = true;
    bool hasStress = true;
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::P1Q3;
};

struct ArticulatedLinkParams {
    std::string name;
    // Index of the parent link; -1 for the root.
    int32_t parentLink = -1;
    TransformRT parentJointFromLink;
    ShapeHandle shape;
    std::string layer;
    ColliderType colliderType = ColliderType::Auto;
    ContactParams contact;
    bool hasGravity = true;
    std::optional<float> density;
    std::optional<float> mass;
    std::optional<NdArray<float, 3>> centerOfMass;
    std::optional<NdArray<float, 6>> momentOfInertia;
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::P1Q3;
    std::optional<BoundarySubsamplingParams> boundarySubsampling;
};

struct ArticulatedJointFrictionParams {
    float viscous = 0.0f;
    float coulomb = 0.0f;
    float falloffVel = 0.001f;
    float stictionExtra = 0.0f;
    float stribeckVel = 0.0f;
};

struct ArticulatedJointParams {
    std::string name;
    ArticulatedJointType type = ArticulatedJointType::Invalid;
    TransformRT parentLinkFromJoint;
    NdArray<float, 3> axis{};
    ArticulatedJointFrictionParams friction;
    std::optional<float> inertia;
    std::optional<NdArray<float, 3>> minLimit;
    std::optional<NdArray<float, 3>> maxLimit;
    float limitStiffness = 100.0f;
    float limitDamping = 0.0f;
};

// A joint closing a loop between two links (indices into the link list, -1 for none).
struct ArticulatedCycleJointParams {
    int32_t parentLink = -1;
    int32_t childLink = -1;
    TransformRT jointFromChildLink;
    float stiffness = 50000.0f;
};

struct ArticulatedSkinParams {
    ShapeHandle shape;
    std::string layer;
    ContactParams contact;
    ActorBoundaryElementType boundaryElementType = ActorBoundaryElementType::P1Q3;
    std::optional<BoundarySubsamplingParams> boundarySubsampling;
};

// Joint i joins link i to its parent link (or the root link to the world).
struct ArticulatedActorParams {
    std::string name;
    TransformRT worldFromRoot;
    DynamicArray<ArticulatedCycleJointParams> cycles;
    DynamicArray<ArticulatedJointParams> joints;
    DynamicArray<ArticulatedLinkParams> links;
    std::optional<ArticulatedSkinParams> skin;
    std::optional<DynamicArray<float>> jointVelocities;
};

// A skeleton driving soft parts. The posed-energy switches default to off, unlike a soft actor's.
struct SoftSkinnedActorParams {
    ArticulatedActorParams skeletonParams;
    DynamicArray<SoftActorParams> softParams;
    // One skeleton link name per soft part, or none.
    DynamicArray<std::string> softAttachLinks;
    bool enableCollidingLinks = false;
    bool hasGravity = false;
    bool hasInertia = false;
    bool hasStress = false;
};

namespace experimental {

// What a soft actor takes beyond SoftActorParams: its collider, a Warp Flow model driving it, a
// reduced-order model and whether its frame is re-centred. The default is a full-order actor
// without a Warp Flow model.
struct ExperimentalSoftActorParams {
    ColliderType colliderType = ColliderType::None;
    GridSdfParams sdf;
    // A WarpFlowShape's handle; 0 for none.
    ShapeHandle flowShape;
    RomParams rom;
    // Whether the actor runs on `rom`.
    bool isRom = false;
    bool useRecentering = true;
};

// Per soft part of a soft skinned actor its experimental settings: none, or one per
// SoftSkinnedActorParams::softParams entry in the same order.
struct ExperimentalSoftSkinnedActorParams {
    DynamicArray<ExperimentalSoftActorParams> experimentalSoftParams;
};

} // namespace experimental

} // namespace tarvo

// The descriptions of the records that prefab and scene files hold (tarvo_prefab_types.h), shared
// with applications that edit them through reflection. ContactParams is described with the
// components every actor carries, GridSdfParams and the material enumerations by the engine core.
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ColliderType)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ActorBoundaryElementType)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::BoundarySubsamplingStrategy)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::BoundarySubsamplingParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::SmithNeoHookeanMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::StVenantKirchhoffMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::LinearElasticMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ActiveAnisoArapMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ActiveNeoHookeanMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ActiveShapeTargetingArapMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ArapMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::SoftMaterialParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::RigidActorParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::SoftActorParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ArticulatedLinkParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ArticulatedJointFrictionParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ArticulatedJointParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ArticulatedCycleJointParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::ArticulatedSkinParams)
