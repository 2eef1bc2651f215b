#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ordwin_robotics/bot_control.h"
#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_renderer/path.h"

namespace tarvo {
class Actor;
class AsyncScene;
class Error;
}
namespace ordwin::robotics {
class Bot;
}

namespace ordwin::studio {

class OrdwinStudio;

// The joint tracking gains of a critically damped response at the bandwidth for each bot DOF of
// the effective inertia given (DOFs in the bot's dofJointIndices order): stiffness w^2 I, damping
// 2 w I, saturation effortLimit / stiffness (-1 without a positive limit), w = 2 pi bandwidth. A
// joint of several DOFs takes the gains of its stiffest DOF; DOFs of no inertia are skipped. The
// three lists hold one entry per link, {0, 0, -1} where nothing is tracked.
robotics::ControllerTarvoArticulatedPoseParams BuildJointTrackingParams(const robotics::BotPrefab& bot,
                                                                        tarvo::Span<const float> effectiveInertias,
                                                                        float bandwidthHz);
// The same into a record whose lists' storage is reused.
void FillJointTrackingParams(const robotics::BotPrefab& bot, tarvo::Span<const float> effectiveInertias,
                             float bandwidthHz, robotics::ControllerTarvoArticulatedPoseParams& params);

// For a robot whose root is free, which stands on its limbs: per bot DOF, the inertia of the links
// outside that DOF's subtree about it, measured with the link Jacobians at the actor's present pose
// (the link inertias, world transforms and Jacobians in the actor's link order, the bot's links
// parents first as the built prefab holds them). A limb whose end stands on the ground moves the
// rest of the robot about its joint, not only the links below the joint. Error set, out
// unchanged, when the lists do not match the actor. The scratch's storage is reused from call to
// call (with configuration-dependent gains this runs every step).
struct CarriedInertiaScratch {
    std::vector<tarvo::NdArray<float, 3>> centres;
    std::vector<char> below;
    std::vector<float> values;
};
void ComputeCarriedInertias(tarvo::Actor* actor, const robotics::BotPrefab& built,
                            tarvo::Span<const robotics::ArticulatedLinkInertia> inertias,
                            tarvo::Span<const tarvo::TransformRT> linkTransforms, tarvo::Span<const int32_t> dofIndices,
                            tarvo::DynamicArray<float>& out, CarriedInertiaScratch& scratch, tarvo::Error& error);

// The "Bot Control" panel of the bot editor and what it drives in the live simulation: the pose
// controller, tuned from the bot's own mass matrix, towards the joint targets, and one external
// effort per joint DOF. The settings and values are the UI's; the simulation thread reads the
// switches as atomics and copies the targets and efforts under a lock once a step. The bot, the
// controller and the mass terms belong to the simulation thread (they are set while the UI waits
// for it, and the UI reads them only while it waits).
class BotControl {
public:
    explicit BotControl(OrdwinStudio* studio) : _studio(studio) {}
    ~BotControl();
    BotControl(const BotControl&) = delete;
    BotControl& operator=(const BotControl&) = delete;

    // ---- simulation thread
    // Binds the panel to a bot just spawned, or to none; a controller of the previous bot goes.
    void SetBot(robotics::Bot* bot);
    void DestroyPoseController();
    // The DOF map, armatures, link inertias and effective inertias of the bound bot.
    void PrepareInertiaState();
    // The effective inertias from the mass matrix at the bot's present pose; false when unavailable.
    bool RefreshEffectiveInertias();
    // The step's work: the pose controller (made, updated, destroyed as the switch says) and the
    // efforts onto the actor.
    void OnPreStep();
    void CreatePoseController();
    void UpdatePoseControllerParams();
    // Says once a run, as a Warning, what to change when the bot's controls cannot hold it: a step
    // that diverged under the pose controller (holding) or the efforts, or a joint the controller
    // leaves more than kFarFromTarget from its target, standing still, for kSettledFor of
    // simulated time. Called each step, after the step's controls are set.
    void WatchHold(tarvo::Actor* actor, const robotics::BotPrefab& built, bool holding);
    robotics::ControllerTarvoArticulatedPoseParams BuildPoseControllerParams() const;

    // ---- UI thread
    // At the start of a run: the targets set in the window while stopped or held by the last run,
    // else "defaultPose"; efforts zero; and the pre-step callback "BotControl" (the invalid handle
    // without a bot). Targets are held within their joints' limits, with one Warning a joint a run
    // (ClampTargetsToJointLimits).
    tarvo::CallbackHandle RegisterPreStepCallback(tarvo::AsyncScene* scene);
    // Once the run is gone: efforts zero (their count kept); the targets stay, for the next run
    // and the prefab export.
    void OnStopPhysics();
    // Saves the controller's parameters (built when there is none yet) to the file, on the
    // simulation thread; returns once written. Nothing without a scene or a bound bot.
    void ExportPoseController(tarvo::AsyncScene* scene, const std::string& path);
    // The "Bot Control" window for the asset's bot prefab (its overwrite question too).
    void ShowWindow(bool* open, const robotics::BotPrefab& bot, bool simulating, tarvo::AsyncScene* scene,
                    const tarvo::Path& assetPath, int windowFlags = 0);

    // The export dialog's steps: the save dialog in the asset's "control" folder; then the chosen
    // path with its extension made ".ordwin_controller", asked about when that changed the name
    // and such a file exists; then the export.
    void BeginControllerExport(const tarvo::Path& assetPath);
    void HandleChosenExportPath(const tarvo::Path& chosen, tarvo::AsyncScene* scene);
    bool IsOverwriteQuestionPending() const { return !_overwritePath.empty(); }
    void AnswerOverwriteQuestion(bool replace, tarvo::AsyncScene* scene);

    // The UI's settings and values.
    void SetPoseControlEnabled(bool enabled) { _poseControlEnabled.store(enabled); }
    bool IsPoseControlEnabled() const { return _poseControlEnabled.load(); }
    // Kept within 0.1 to 100 Hz; the gains are sent again at the next step.
    void SetBandwidthHz(float hz);
    float GetBandwidthHz() const { return _bandwidthHz.load(); }
    void SetConfigurationDependentGains(bool enabled) { _configurationDependentGains.store(enabled); }
    bool IsConfigurationDependentGains() const { return _configurationDependentGains.load(); }
    // Taken at the next spawn.
    void SetEmulateGravityCompensation(bool enabled) { _emulateGravityCompensation.store(enabled); }
    bool IsEmulatingGravityCompensation() const { return _emulateGravityCompensation.load(); }
    // The values, one per bot DOF; a list of another length is taken as it is (the step then
    // uses neither control that needs one per DOF).
    void SetTargets(tarvo::Span<const float> targets);
    void SetEfforts(tarvo::Span<const float> efforts);
    std::vector<float> GetTargets() const;
    std::vector<float> GetEfforts() const;

    // Simulation-thread state, for callers that wait for the simulation.
    robotics::ControllerHandle GetControllerHandle() const { return _controllerHandle; }
    robotics::ControllerTarvoArticulatedPose* GetController() const { return _controller; }
    const tarvo::DynamicArray<float>& GetEffectiveInertias() const { return _effectiveInertias; }
    const tarvo::DynamicArray<int32_t>& GetDofIndices() const { return _dofIndices; }
    bool IsInertiaUnavailable() const { return _inertiaUnavailable; }
    robotics::Bot* GetBot() const { return _bot; }

private:
    void ShowOverwriteQuestion(tarvo::AsyncScene* scene);

    OrdwinStudio* _studio = nullptr;
    robotics::Bot* _bot = nullptr;
    std::atomic<bool> _poseControlEnabled{false};
    std::atomic<float> _bandwidthHz{5.0f};
    std::atomic<bool> _paramsDirty{false};
    std::atomic<bool> _configurationDependentGains{false};
    // Guards _targets and _efforts, which the UI edits while the simulation reads them.
    mutable std::mutex _valuesMutex;
    tarvo::DynamicArray<float> _targets;
    // Whether _targets hold targets chosen for the next run (set in the window while stopped, or
    // held by the last run) rather than the default pose (UI thread, under the lock).
    bool _targetsChosen = false;
    // The joints whose target was held at a limit with a Warning in this run (under the lock).
    std::vector<bool> _clampWarned;
    tarvo::DynamicArray<float> _effectiveInertias;
    tarvo::DynamicArray<float> _armatures;
    tarvo::DynamicArray<robotics::ArticulatedLinkInertia> _linkInertias;
    tarvo::DynamicArray<tarvo::TransformRT> _linkTransforms;
    tarvo::DynamicArray<float> _massMatrix;
    // Per bot DOF, the rest of a free robot carried about it (ComputeCarriedInertias); empty for a
    // robot fixed to the world.
    tarvo::DynamicArray<float> _carriedInertias;
    CarriedInertiaScratch _carriedScratch;
    int32_t _actorDofCount = 0;
    bool _inertiaUnavailable = false;
    robotics::ControllerHandle _controllerHandle;
    robotics::ControllerTarvoArticulatedPose* _controller = nullptr;
    bool _controllerCreationFailed = false;
    // WatchHold's state for the run (simulation thread): what it said, and since when (simulated
    // time) a joint has stood still far from its target; negative while none does.
    bool _divergedTold = false;
    bool _farTold = false;
    double _farSince = -1.0;
    tarvo::DynamicArray<float> _watchPose;
    tarvo::DynamicArray<float> _watchVelocities;
    std::atomic<bool> _emulateGravityCompensation{false};
    tarvo::DynamicArray<float> _efforts;
    tarvo::DynamicArray<int32_t> _dofIndices;

    // The step's copies of the values and its target record, reused.
    tarvo::DynamicArray<float> _stepTargets;
    tarvo::DynamicArray<float> _stepEfforts;
    robotics::ControllerTarvoArticulatedPoseTarget _target;
    robotics::ControllerTarvoArticulatedPoseParams _gains;

    // The export: the path the save dialog answered (until the window takes it) and the normalised
    // path of a pending overwrite question.
    tarvo::Path _chosenExportPath;
    bool _exportChosen = false;
    std::string _overwritePath;
    bool _overwriteOpenRequested = false;
};

} // namespace ordwin::studio
