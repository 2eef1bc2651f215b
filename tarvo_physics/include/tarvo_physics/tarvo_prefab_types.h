#pragma once

#include <optional>
#include <string>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"

// The records of prefab and scene descriptions. The rigid, soft, link and skin records extend the
// actor parameter records for files: the shape handle is redefined as a shape file path (the
// handle member stays in memory and is filled when the shape is loaded), and placement and
// render-model fields are added. Fields left out of a description keep these defaults.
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

} // namespace tarvo::prefab
