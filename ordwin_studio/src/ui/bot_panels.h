#pragma once

#include <optional>
#include <string>

#include "assets/asset.h"
#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_prefab_types.h"

namespace ordwin::studio {

class AssetManager;
class IAssetBrowserHost;

// The inspectors of a bot's links, joints and pose. Each edits the records in place and returns
// true in the frame anything changed; the calling editor decides what a change means.

// Which of density, mass, centre of mass and inertia a link sets: 0 "Default" (none), 1 "Density
// Only", 2 "Mass Only", 3 "Mass, COM, MOI", 4 "Density, COM, MOI"; -1 for any other combination.
int GetInertialSetup(const std::optional<float>& density, const std::optional<float>& mass,
                     const std::optional<tarvo::NdArray<float, 3>>& centerOfMass,
                     const std::optional<tarvo::NdArray<float, 6>>& momentOfInertia);

// Info, local transform, inertial properties, the collision and render models and the contact
// settings of a link. The model-changed flag is set when a model path changed.
bool ShowLinkInfo(tarvo::prefab::ArticulatedLinkPrefab& link, IAssetBrowserHost* studio, AssetManager* manager,
                  bool acceptDrops, bool* modelChanged);
// Info, local transform, axis and limits, and dynamics of a joint; the root joint offers only
// "Free" and "Hard".
bool ShowJointInfo(tarvo::prefab::ArticulatedJointPrefab& joint, bool isRoot);
// An inconsistent combination is unset (the "Default" setup) and counts as a change.
bool InertialPropertiesPanel(std::optional<float>* density, std::optional<float>* mass,
                             std::optional<tarvo::NdArray<float, 3>>* centerOfMass,
                             std::optional<tarvo::NdArray<float, 6>>* momentOfInertia);
// One model of a link: its slot, the link toggle, its transform and scale. The other model's
// scale, rotation and translation (any may be null) follow this one's while the link toggle is on.
// takesShapeFiles lets the slot take the mesh files the engine reads as a shape (a rigid's shape).
bool ModelPanel(const char* title, IAssetBrowserHost* studio, AssetKind wantedKind, std::string* path,
                tarvo::NdArray<float, 3>* scale, tarvo::Quaternion* rotation, tarvo::NdArray<float, 3>* translation,
                tarvo::NdArray<float, 3>* otherScale, tarvo::Quaternion* otherRotation,
                tarvo::NdArray<float, 3>* otherTranslation, AssetManager* manager, bool acceptDrops, bool* modelChanged,
                bool takesShapeFiles = false);
// Whether model transform edits are copied to the other model of the link; shared by every model
// panel, off at start.
bool& ModelPanelLinkFlag();
bool ColliderPanel(const char* title, tarvo::ColliderType* colliderType, tarvo::ContactParams* contact,
                   tarvo::ActorBoundaryElementType* boundaryElementType,
                   std::optional<tarvo::BoundarySubsamplingParams>* boundarySubsampling);
// One value per degree of freedom (resized to the bot's count), with the preset poses "Zero",
// "Min", "Max", "Mid" and "Random".
bool BotPosePanel(const robotics::BotPrefab& bot, tarvo::DynamicArray<float>* pose);
// How the pose and effort rows name DOF entry dof: "[joint] name" with the joint's index in the
// bot, and for a spherical joint's three consecutive entries which axis this one is ('X', 'Y' or
// 'Z'; 0 for other joints). joint is -1 for an entry that names no joint of the bot.
struct DofRowName {
    int32_t joint = -1;
    char axis = 0;
};
DofRowName GetDofRowName(const robotics::BotPrefab& bot, size_t dof);
// Mode 2 offers "Free" and "Hard", mode 1 "Prismatic", "Revolute", "Spherical", "Hard", any other
// mode every type from "Free" to "Cycle".
bool JointTypeCombo(const char* label, tarvo::ArticulatedJointType* type, int mode);

} // namespace ordwin::studio
