#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/export.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_solver_params.h"

// The records of prefab and scene documents (".tarvo_prefab" and ".tarvo_scene" files hold one
// ScenePrefab each, in its reflected JSON form). A key that a file leaves out keeps the default
// given here, so these defaults are part of the file format. The loading and saving functions are
// in tarvo_prefab.h.
//
// The rigid, soft, link and skin records extend the actor parameter records for files: the shape
// handle is redefined as a shape file path (the handle member stays in memory and is filled when
// the shape is loaded), and placement and render-model fields are added. The constraint records
// likewise name the actors they join instead of holding their handles.
namespace tarvo::prefab {

struct RigidActorPrefab : RigidActorParams {
    std::optional<std::string> _comment;
    // Path of the shape file.
    std::string shape;
    Quaternion shapeRotation;
    NdArray<float, 3> shapeTranslation{};
    NdArray<float, 3> scale{1.0f, 1.0f, 1.0f};
    Quaternion rotation;
    NdArray<float, 3> translation{};
    std::string renderModel;
    NdArray<float, 3> renderModelScale{1.0f, 1.0f, 1.0f};
    Quaternion renderModelRotation;
    NdArray<float, 3> renderModelTranslation{};
};

struct SoftActorPrefab : SoftActorParams {
    std::optional<std::string> _comment;
    // Path of the soft body's mesh file.
    std::string shape;
    ColliderType colliderType = ColliderType::None;
    GridSdfParams sdf = DefaultColliderGridSdfParams();
    // Path of a Warp Flow file; empty for none. Loading fills flowShape from it.
    std::string flow;
    ShapeHandle flowShape;
    bool useRecentering = true;
    Quaternion shapeRotation;
    NdArray<float, 3> shapeTranslation{};
    NdArray<float, 3> scale{1.0f, 1.0f, 1.0f};
    Quaternion rotation;
    NdArray<float, 3> translation{};
    std::string renderModel;
    NdArray<float, 3> renderModelScale{1.0f, 1.0f, 1.0f};
    Quaternion renderModelRotation;
    NdArray<float, 3> renderModelTranslation{};
};

struct ArticulatedLinkPrefab : ArticulatedLinkParams {
    std::string shape;
    NdArray<float, 3> shapeScale{1.0f, 1.0f, 1.0f};
    Quaternion shapeRotation;
    NdArray<float, 3> shapeTranslation{};
    std::string renderModel;
    NdArray<float, 3> renderModelScale{1.0f, 1.0f, 1.0f};
    Quaternion renderModelRotation;
    NdArray<float, 3> renderModelTranslation{};
};

struct ArticulatedJointPrefab : ArticulatedJointParams {};

struct ArticulatedSkinPrefab : ArticulatedSkinParams {
    std::string shape;
    std::string renderModel;
    NdArray<float, 3> renderModelScale{1.0f, 1.0f, 1.0f};
    Quaternion renderModelRotation;
    NdArray<float, 3> renderModelTranslation{};
};

struct ArticulatedActorPrefab {
    std::optional<std::string> _comment;
    std::string name;
    // One uniform scale for the whole actor.
    float scale = 1.0f;
    Quaternion rotation;
    NdArray<float, 3> translation{};
    DynamicArray<ArticulatedCycleJointParams> cycles;
    DynamicArray<ArticulatedJointPrefab> joints;
    DynamicArray<ArticulatedLinkPrefab> links;
    std::optional<ArticulatedSkinPrefab> skin;
    std::optional<DynamicArray<float>> jointVelocities;
    // The pose the actor starts in, one value per degree of freedom (GetArticulatedPose's form); a
    // Free root's six are 0, its placement being rotation and translation. Unset: every joint at 0.
    std::optional<DynamicArray<float>> jointPositions;
};

struct SoftSkinnedActorPrefab {
    std::optional<std::string> _comment;
    ArticulatedActorPrefab skeletonParams;
    DynamicArray<SoftActorPrefab> softParams;
    DynamicArray<std::string> softAttachLinks;
    bool enableCollidingLinks = false;
    bool hasGravity = false;
    bool hasInertia = false;
    bool hasStress = false;
};

// ---- constraints: the parameter record of each kind with its actors named. The handle members
// of the parameter record stay in memory (0 in a loaded record); files carry the names.

struct RigidSphericalJointConstraintPrefab : RigidSphericalJointConstraintParams {
    DynamicString actorA;
    DynamicString actorB;
};

struct RigidPrismaticJointConstraintPrefab : RigidPrismaticJointConstraintParams {
    DynamicString actorA;
    DynamicString actorB;
};

struct DeformableNodeToDeformableNodeConstraintPrefab : DeformableNodeToDeformableNodeConstraintParams {
    DynamicString actorA;
    DynamicString actorB;
};

struct DeformableNodeToRigidConstraintPrefab : DeformableNodeToRigidConstraintParams {
    DynamicString rigidActor;
    DynamicString deformableActor;
};

struct JointRotationRangeConstraintPrefab : JointRotationRangeConstraintParams {
    DynamicString actorA;
    DynamicString actorB;
};

struct RigidPivotPositionConstraintPrefab : RigidPivotPositionConstraintParams {
    DynamicString actor;
};

struct RigidPivotToRigidTargetConstraintPrefab : RigidPivotToRigidTargetConstraintParams {
    DynamicString actor;
};

struct RigidPivotRotationConstraintPrefab : RigidPivotRotationConstraintParams {
    DynamicString actor;
};

struct DeformableNodePositionConstraintPrefab : DeformableNodePositionConstraintParams {
    DynamicString actor;
};

struct JointRotationTrackingConstraintPrefab : JointRotationTrackingConstraintParams {
    DynamicString actorA;
    DynamicString actorB;
};

struct ArticulatedSingleDofTargetConstraintPrefab : ArticulatedSingleDofTargetConstraintParams {
    DynamicString actor;
};

struct Articulated3dRotationTargetConstraintPrefab : Articulated3dRotationTargetConstraintParams {
    DynamicString actor;
};

struct ArticulatedSingleDofRangeConstraintPrefab : ArticulatedSingleDofRangeConstraintParams {
    DynamicString actor;
};

struct Articulated3dRotationRangeConstraintPrefab : Articulated3dRotationRangeConstraintParams {
    DynamicString actor;
};

// ---- the sections of a document

struct ActorLists {
    std::optional<DynamicString> _comment;
    DynamicArray<ArticulatedActorPrefab> articulated;
    DynamicArray<RigidActorPrefab> rigid;
    DynamicArray<SoftActorPrefab> soft;
    DynamicArray<SoftSkinnedActorPrefab> softSkinned;
};

// One list per constraint kind that files can hold (rod-element constraints have none).
struct ConstraintLists {
    std::optional<DynamicString> _comment;
    DynamicArray<Articulated3dRotationRangeConstraintPrefab> articulated3dRotationRange;
    DynamicArray<ArticulatedSingleDofRangeConstraintPrefab> articulatedSingleDofRange;
    DynamicArray<Articulated3dRotationTargetConstraintPrefab> articulated3dRotationTarget;
    DynamicArray<ArticulatedSingleDofTargetConstraintPrefab> articulatedSingleDofTarget;
    DynamicArray<JointRotationRangeConstraintPrefab> jointRotationRange;
    DynamicArray<JointRotationTrackingConstraintPrefab> jointRotationTracking;
    DynamicArray<RigidPivotPositionConstraintPrefab> rigidPivotPosition;
    DynamicArray<RigidPivotToRigidTargetConstraintPrefab> rigidPivotToRigidTarget;
    DynamicArray<RigidPivotRotationConstraintPrefab> rigidPivotRotation;
    DynamicArray<RigidPrismaticJointConstraintPrefab> rigidPrismaticJoint;
    DynamicArray<RigidSphericalJointConstraintPrefab> rigidSphericalJoint;
    DynamicArray<DeformableNodePositionConstraintPrefab> deformableNodePosition;
    DynamicArray<DeformableNodeToRigidConstraintPrefab> deformableNodeToRigid;
    DynamicArray<DeformableNodeToDeformableNodeConstraintPrefab> deformableNodeToDeformableNode;
};

// The pose controller of the articulated actor record named `articulatedActor`. Each list is
// empty, holds one entry for every link, or one entry per link.
struct PoseControllerPrefab {
    std::optional<DynamicString> _comment;
    DynamicString articulatedActor;
    DynamicArray<PoseTrackingParams> linkPosTracking;
    DynamicArray<PoseTrackingParams> linkRotTracking;
    DynamicArray<PoseTrackingParams> jointTracking;
};

// Scene settings; an absent value leaves the scene's own alone.
struct SceneParams {
    std::optional<DynamicString> _comment;
    DynamicString description;
    std::optional<NdArray<float, 3>> gravity;
    std::optional<SolverParams> solver;
};

struct ScenePrefab;

// A nested prefab instance. A path beginning "./" is relative to the folder of the file that holds
// the reference, an absolute path is used as written, any other path is relative to the root
// folder given to the load (GetPrefabFullPath).
struct PrefabReference {
    std::optional<DynamicString> _comment;
    DynamicString name;
    DynamicString path;
    float scale = 1.0f;
    Quaternion rotation;
    NdArray<float, 3> translation{};
    // Loaded state, never written: the referenced document once nested loading has read it.
    // Copies of a reference share it.
    std::shared_ptr<ScenePrefab> loadedPrefab;
};

// Contact on or off between two named actors of the document (and, by default, the actors nested
// in them).
struct ActorContactEntry {
    bool enable = true;
    DynamicArray<DynamicString> actors;
    bool includeNestedActors = true;
};

// Contact on or off between two scene-wide contact layers.
struct LayerContactEntry {
    bool enable = true;
    DynamicArray<DynamicString> layers;
};

struct ContactFilter {
    std::optional<DynamicString> _comment;
    std::optional<DynamicArray<ActorContactEntry>> actorContactAsymmetric;
    std::optional<DynamicArray<ActorContactEntry>> actorContactSymmetric;
    std::optional<DynamicArray<LayerContactEntry>> layerContactAsymmetric;
    std::optional<DynamicArray<LayerContactEntry>> layerContactSymmetric;
};

// A prefab or scene document. Copies share the loaded state below their references (nested
// documents and shape handles); nothing below a reference is copied.
struct ScenePrefab {
    std::optional<DynamicString> _comment;
    ActorLists actors;
    ConstraintLists constraints;
    DynamicArray<PoseControllerPrefab> controllers;
    DynamicArray<PrefabReference> prefabs;
    std::optional<SceneParams> scene;
    // Loaded state, never written: the path the document was read from, as given to the load. It
    // is the base of the document's "./" paths.
    std::optional<DynamicString> filePath;
    std::optional<ContactFilter> contactFilter;
    // Loaded state: the problems found while reading the file (unknown keys, values that could not
    // be read and kept their defaults). While above 0, SaveToJsonFile refuses to write over the
    // document's own file, which would lose what was not read; set it to 0 to save anyway.
    int32_t loadIssueCount = 0;
};

} // namespace tarvo::prefab

// The descriptions of the document's records: one each, shared with applications that edit
// documents through reflection.
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::RigidActorPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::SoftActorPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ArticulatedLinkPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ArticulatedJointPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ArticulatedSkinPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ArticulatedActorPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::SoftSkinnedActorPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::RigidSphericalJointConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::RigidPrismaticJointConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::DeformableNodeToDeformableNodeConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::DeformableNodeToRigidConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::JointRotationRangeConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::RigidPivotPositionConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::RigidPivotToRigidTargetConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::RigidPivotRotationConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::DeformableNodePositionConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::JointRotationTrackingConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ArticulatedSingleDofTargetConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::Articulated3dRotationTargetConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ArticulatedSingleDofRangeConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::Articulated3dRotationRangeConstraintPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ActorLists)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ConstraintLists)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::PoseControllerPrefab)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::SceneParams)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::PrefabReference)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ActorContactEntry)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::LayerContactEntry)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ContactFilter)
SR_DeclareTypeInfo(TARVO_PHYSICS_API, tarvo::prefab::ScenePrefab)
