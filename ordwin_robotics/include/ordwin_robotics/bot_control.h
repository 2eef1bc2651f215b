#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/reflection/registration.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"

namespace tarvo {
class Actor;
class Scene;
} // namespace tarvo

// Joint-space mass terms of a bot's articulated actor and the controllers that drive bots in a
// scene. Everything here runs on the thread of the actor's scene.
namespace ordwin::robotics {

// ---- mass terms

// One link's mass properties as its actor holds them: the mass, the centre of mass in the link
// frame and the inertia about the centre of mass in the link frame's axes (xx, xy, xz, yy, yz, zz).
struct ArticulatedLinkInertia {
    float mass = 0.0f;
    tarvo::NdArray<float, 3> centerOfMass{};
    tarvo::NdArray<float, 6> inertia{};
};

// One record per link of the articulated actor, in its link order (out is replaced); a link fixed to
// the world has a record of zeros. Error set, and
// out emptied, for an actor that is not articulated or a link whose mass properties cannot be read.
void BuildArticulatedLinkInertias(tarvo::Actor* actor, tarvo::DynamicArray<ArticulatedLinkInertia>& out,
                                  tarvo::Error& error);

// The joint-space mass matrix M = sum over links of m Jv^T Jv + Jw^T R I R^T Jw at the actor's
// present pose, written row-major into out (dofCount x dofCount, resized): Jv and Jw are the
// link's centre-of-mass and angular rows of the actor's Jacobian, R the rotation of the link's
// world transform (one per inertia). Error set, out unchanged, when dofCount is not the actor's
// DOF count or the inertias, transforms and links do not match.
void ComputeArticulatedMassMatrix(tarvo::Actor* actor, tarvo::Span<const ArticulatedLinkInertia> inertias,
                                  tarvo::Span<const tarvo::TransformRT> linkTransforms, int32_t dofCount,
                                  tarvo::DynamicArray<float>& out, tarvo::Error& error);

// ---- joint limits of targets

// The positions a bot DOF's joint limits allow: a revolute or prismatic joint's limits along its
// axis (either may be missing); -infinity to +infinity for other joints and DOFs outside the bot.
struct BotDofRange {
    float lower = -std::numeric_limits<float>::infinity();
    float upper = std::numeric_limits<float>::infinity();
};
BotDofRange GetBotDofRange(const BotPrefab& bot, size_t dof);

// Clamps each joint target (one per bot DOF, in dofJointIndices order) into its DOF's range. The
// first time a DOF's target is clamped (warned[dof] false; it is then set) one Warning names the
// joint, the target and the limit: "Joint '<name>': the target <t> lies outside its limits [<lower>,
// <upper>]; it is held at <limit>." warned is resized to the target count.
void ClampTargetsToJointLimits(const BotPrefab& bot, tarvo::Span<float> targets, std::vector<bool>& warned);

// ---- controllers

// The type name of the joint-space pose controller (ControllerTarvoArticulatedPose).
inline constexpr const char* kTarvoArticulatedPoseControllerType = "TARVO_ARTICULATED_POSE";

// A controller in its robotics context's table; 0 names none.
struct ControllerHandle {
    uint64_t value = 0;
    bool IsValid() const { return value != 0; }
    friend bool operator==(const ControllerHandle&, const ControllerHandle&) = default;
};

// A controller of one bot's actor, owned by the robotics context that made it.
class Controller {
public:
    virtual ~Controller() = default;
    // Whether the controller has what it needs to drive its actor (its parameters are in place).
    virtual bool IsReady() const = 0;
    // Lets go of the actor (what the controller added to it is removed); the actor may be gone.
    virtual void Detach() = 0;

    const std::string& GetName() const { return _name; }

protected:
    explicit Controller(std::string name) : _name(std::move(name)) {}

private:
    std::string _name;
};

// The gains of the engine pose controller's tracking constraints, in its three lists: empty (the
// engine's defaults: stiffness 0, damping 0, no saturation, so that list's constraints hold
// nothing), one entry for every link, or one entry per link (entry j also for the joint whose
// child is link j). A saturation of -1 means none. A controller made and initialised without
// SetParams has every list empty and holds nothing: Initialize warns of a controller without any
// stiffness or damping. Joint gains that hold an arm (the urdf_arm example's: 1 to 2 kg links
// 0.4 m long, within a milliradian under gravity): jointTracking one entry per link of
// {20000, 600, -1} (N m/rad and N m s/rad), except {0, 0, -1} for every fixed (Hard) joint, entry
// 0, the root's weld to the world, among them: a fixed joint has no controller, and other gains
// there are ignored (SetParams says so once). The ".ordwin_controller" file is their reflection
// JSON.
struct ControllerTarvoArticulatedPoseParams {
    tarvo::DynamicArray<tarvo::PoseTrackingParams> linkPosTracking;
    tarvo::DynamicArray<tarvo::PoseTrackingParams> linkRotTracking;
    tarvo::DynamicArray<tarvo::PoseTrackingParams> jointTracking;

    // Writes the file (its folder must exist); failure only through error.
    void SaveToFile(const std::filesystem::path& path, tarvo::Error& error) const;
    // Reads a file written by SaveToFile; a file that cannot be read or holds unknown fields leaves
    // the record as it was, with the error set.
    void LoadFromFile(const std::filesystem::path& path, tarvo::Error& error);

    friend bool operator==(const ControllerTarvoArticulatedPoseParams& a, const ControllerTarvoArticulatedPoseParams& b);
};

// Where the pose controller drives the bot: the root placement (held only by a Free root joint's
// gains), the link world transforms (empty, or one per link, which then take the place of the
// joint targets) and one joint position per bot DOF (the bot's dofJointIndices order). The bot's
// DOFs leave a Free root's six out: a legged robot's targets are its joints' alone, and its
// jointTracking entry 0 (the root) takes {0, 0, -1} so that nothing pulls the robot back to where
// it was built (examples/cpp/legged_stand.cpp; docs/usage.md).
struct ControllerTarvoArticulatedPoseTarget {
    tarvo::TransformRT worldFromRoot;
    tarvo::DynamicArray<tarvo::TransformRT> linkTransforms;
    tarvo::DynamicArray<float> jointPositions;
};

// The pose controller reads nothing from the scene beyond its actor.
struct ControllerTarvoArticulatedPoseObsv {};

// A joint-space pose controller on the engine's pose controller of the bot's articulated actor:
// the gains go to the engine's tracking constraints, the targets to its target pose each step,
// and the engine's constraints then drive the actor within the step.
class ControllerTarvoArticulatedPose : public Controller {
public:
    ControllerTarvoArticulatedPose(const BotPrefab& bot, tarvo::Actor* actor, std::string name);

    // Copied; sent to the actor at once when the engine controller is in place. Lists longer than
    // one entry must hold one entry per link (else the error is set and nothing changes). The
    // jointTracking entries of fixed joints are sent as {0, 0, -1}; the first time a list gives
    // one of them other gains, one Warning for the bot lists those joints.
    void SetParams(const ControllerTarvoArticulatedPoseParams& params, tarvo::Error& error);
    const ControllerTarvoArticulatedPoseParams& GetParams() const { return _params; }
    // Puts the engine controller on the actor with the parameters (or sends them again), and with
    // resetTargets its targets at the actor's present pose, so that the first step pulls nowhere.
    // Parameters without any stiffness or damping are put on as given, with one Warning naming the
    // bot: "The pose controller of '<name>' has no gains and holds nothing."
    void Initialize(bool resetTargets, tarvo::Error& error);
    bool IsReady() const override { return _attached; }
    void Detach() override;
    // Once a step, before it: the target into the engine controller. jointPositions must hold one
    // value per bot DOF; the error is set (and nothing sent) otherwise or before Initialize. Each
    // joint position is held within its joint's limits (ClampTargetsToJointLimits: one Warning a
    // joint for the controller's life); link transform targets are sent as given.
    void ComputeOutput(const ControllerTarvoArticulatedPoseObsv& observation,
                       const ControllerTarvoArticulatedPoseTarget& target, tarvo::Error& error);

private:
    tarvo::Scene* _scene = nullptr;
    tarvo::ActorHandle _actor;
    tarvo::TransformRT _worldFromRoot;
    tarvo::TransformRT _rootJointFrame;
    bool _freeRoot = false;
    std::string _robotName;
    int32_t _botDofs = 0;
    size_t _links = 0;
    ControllerTarvoArticulatedPoseParams _params;
    bool _attached = false;
    // The bot as built, for its joint limits and fixed joints.
    BotPrefab _bot;
    std::vector<bool> _clampWarned;
    bool _ignoredGainsWarned = false;
    // Reused every step.
    tarvo::DynamicArray<float> _pose;
    tarvo::DynamicArray<float> _clamped;
};

} // namespace ordwin::robotics

SR_DeclareTypeInfo(, ordwin::robotics::ControllerTarvoArticulatedPoseParams)
