#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_prefab_types.h"
// The engine's actuator and tendon-routing values that a bot embeds.
#include "tarvo_physics/tarvo_transmission_params.h"

namespace ordwin::robotics {

// A joint of a bot: the engine's articulated joint with an effort bound. A negative effortLimit
// leaves the effort unbounded; 0 marks a joint that no effort can move. velocityLimit is the
// joint's speed bound as its robot description gives it (negative for none); it is carried for
// URDF files and not enforced by the engine.
struct BotJointPrefab : tarvo::prefab::ArticulatedJointPrefab {
    float effortLimit = -1.0f;
    float velocityLimit = -1.0f;
};

// A sensor mounted on a link; params holds the sensor's settings as JSON text.
struct BotSensorPrefab {
    tarvo::DynamicString type;
    tarvo::DynamicString name;
    tarvo::TransformRT parentFromSensor;
    tarvo::DynamicString params;
    tarvo::DynamicString typeName;
    tarvo::DynamicString paramsFile;
};

struct BotActuatorPrefab {
    tarvo::DynamicString type;
    tarvo::DynamicString name;
    tarvo::DynamicString params;
};

// One collision geometry of a link, in the link frame, as a URDF collision element gives it: a
// mesh file (scaled, then placed) or a box of the three side lengths, a cylinder of the radius
// and length along z, or a sphere of the radius, each centred on its placement.
enum class BotColliderKind : int32_t { Mesh = 0, Box = 1, Cylinder = 2, Sphere = 3 };
struct BotCollider {
    BotColliderKind kind = BotColliderKind::Mesh;
    std::string mesh;
    // Box: x, y, z sides; cylinder: radius, length, 0; sphere: radius, 0, 0.
    tarvo::NdArray<float, 3> size{};
    tarvo::NdArray<float, 3> scale{1.0f, 1.0f, 1.0f};
    tarvo::TransformRT placement;
};

// A link of a bot: the engine's articulated link with its sensors and actuators. The members after
// urdfColliders are derived data that the library fills when it builds the bot; they are never
// written and are copied with the link.
struct BotLinkPrefab : tarvo::prefab::ArticulatedLinkPrefab {
    tarvo::DynamicArray<BotSensorPrefab> sensors;
    tarvo::DynamicArray<BotActuatorPrefab> actuators;
    // The link's colour (red, green, blue, alpha in 0..1) as its robot description's material gave
    // it; unset without one. The render model keeps its own materials.
    std::optional<tarvo::NdArray<float, 4>> color;
    // The mesh files the link's URDF named for its visual and its collision where no file was
    // found on import ("package://" and "file://" names as written, other names made absolute
    // against the URDF's folder). They are never read; URDF export names them again for a link
    // without a model of its own in that role, so that a robot imported without its meshes keeps them.
    std::string urdfVisualMesh;
    std::string urdfCollisionMesh;

    // Every collision element the link's URDF gave that could be read, in file order (the URDF
    // reader fills it). When it is not empty the built link collides with all of them, and its
    // shape file (the first collision mesh) is not read. A bot file keeps them, their mesh files
    // named as its link models are (relative to the file, and inside its folder).
    std::vector<BotCollider> urdfColliders;
    int32_t parentLinkIndex = 0;
    tarvo::DynamicArray<int32_t> childLinkIndices;
    tarvo::TransformRT rootFromLink;
    tarvo::TransformRT parentFromLink;
};

// What transmissions and tendons share: their actuator and a name.
struct BotTransmissionPrefab : tarvo::experimental::DisplacementControlActuatorParams {
    tarvo::DynamicString name;
};

// Couples joints linearly: the displacement is the sum of coefficient times joint position.
struct BotLinearTransmissionPrefab : BotTransmissionPrefab {
    tarvo::DynamicArray<int32_t> jointIndices;
    tarvo::DynamicArray<float> jointCoefficients;
    tarvo::DynamicArray<float> jointAxisDisps;
};

struct BotSpatialTendonPrefab : BotTransmissionPrefab {
    tarvo::DynamicArray<tarvo::RoutingElement> routingElements;
};

// Contact between two named links switched on or off.
struct BotContactOverride {
    tarvo::DynamicString linkA;
    tarvo::DynamicString linkB;
    bool enable = false;
};

// One robot.
struct BotPrefab {
    tarvo::DynamicString name;
    tarvo::DynamicArray<BotJointPrefab> joints;
    tarvo::DynamicArray<BotLinkPrefab> links;
    tarvo::TransformRT worldFromRoot;
    // One value per joint degree of freedom, in the order of dofJointIndices.
    tarvo::DynamicArray<float> defaultPose;
    tarvo::DynamicArray<BotLinearTransmissionPrefab> linearTransmissions;
    tarvo::DynamicArray<BotSpatialTendonPrefab> spatialTendons;
    tarvo::DynamicArray<BotContactOverride> contactOverrides;
    tarvo::DynamicArray<tarvo::ArticulatedCycleJointParams> cycles;

    // Derived when the bot is built, never written: the joint degrees of freedom without the root's
    // own (6 when the first joint is Free), and for each of them the index of its joint in joints.
    // The URDF reader makes joint 0 Hard (welded to the world); a legged robot stands with it Free,
    // and its actor's pose then holds the root's six first (tarvo::Actor::GetArticulatedPose).
    int32_t dofCount = 0;
    tarvo::DynamicArray<int32_t> dofJointIndices;
};

// ---- the edits a modified bot applies to its base bot

struct BotModBase {
    tarvo::DynamicString name;
    bool enabled = true;
};

// Attaches the bot of another file under a link.
struct AttachBot : BotModBase {
    tarvo::DynamicString parentLinkName;
    BotJointPrefab joint;
    tarvo::DynamicString prefix;
    tarvo::DynamicString path;
};

// Attaches a new link under a link.
struct AttachLink : BotModBase {
    tarvo::DynamicString parentLinkName;
    BotJointPrefab joint;
    BotLinkPrefab link;
};

struct ReplaceLink : BotModBase {
    tarvo::DynamicString linkToReplace;
    BotLinkPrefab link;
};

// Replaces a link by the bot of another file.
struct ReplaceLinkWithBot : BotModBase {
    tarvo::DynamicString linkToReplace;
    tarvo::DynamicString prefix;
    tarvo::DynamicString path;
};

using BotModification = std::variant<AttachBot, AttachLink, ReplaceLink, ReplaceLinkWithBot>;

// A bot made by applying modifications to the bot of the file named by base.
struct ModBotPrefab {
    tarvo::DynamicString name;
    tarvo::DynamicString base;
    tarvo::DynamicArray<BotModification> modifications;
};

} // namespace ordwin::robotics

SR_DeclareTypeInfo(, tarvo::experimental::DisplacementControlActuatorParams)
SR_DeclareTypeInfo(, tarvo::RoutingElementType)
SR_DeclareTypeInfo(, tarvo::RoutingElement)
SR_DeclareTypeInfo(, ordwin::robotics::BotJointPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotSensorPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotActuatorPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotColliderKind)
SR_DeclareTypeInfo(, ordwin::robotics::BotCollider)
SR_DeclareTypeInfo(, ordwin::robotics::BotLinkPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotTransmissionPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotLinearTransmissionPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotSpatialTendonPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotContactOverride)
SR_DeclareTypeInfo(, ordwin::robotics::BotPrefab)
SR_DeclareTypeInfo(, ordwin::robotics::BotModBase)
SR_DeclareTypeInfo(, ordwin::robotics::AttachBot)
SR_DeclareTypeInfo(, ordwin::robotics::AttachLink)
SR_DeclareTypeInfo(, ordwin::robotics::ReplaceLink)
SR_DeclareTypeInfo(, ordwin::robotics::ReplaceLinkWithBot)
SR_DeclareTypeInfo(, ordwin::robotics::ModBotPrefab)
