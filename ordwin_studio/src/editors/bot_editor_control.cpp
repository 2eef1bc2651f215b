/*
 * Drives a simulated bot toward joint targets and applies joint efforts, with gains worked out
 * from the bot's own inertia, and draws the window where the user sets both. The UI thread edits
 * targets and efforts under _valuesMutex and the other settings through atomics. A pre-step
 * callback copies them on the simulation thread, creates, updates or destroys the pose controller
 * and sends the efforts. SetBot has to run before RegisterPreStepCallback, which returns an empty
 * handle without a bot. An export goes through a command queued on the scene, which the UI thread
 * waits for.
 */
#include "editors/bot_editor_control.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/app.h"
#include "imguios/imgui_compat.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "ui/bot_panels.h"
#include "ui/studio_widgets.h"

namespace ordwin::studio {

namespace {

constexpr int kCallbackOrder = 100;
// 2 pi in single precision, as the gains are specified with it.
constexpr float kTwoPi = 6.2831855f;
// SetBandwidthHz clamps to this range and the window's drag field shows the same one. Stiffness
// grows with the square of the bandwidth, so the two ends lie a factor of a million apart in
// stiffness.
constexpr float kMinBandwidthHz = 0.1f;
constexpr float kMaxBandwidthHz = 100.0f;
// The leading dot is needed where the default file name is put together by plain concatenation.
// The dialog's filter strings spell the same extension out and must change with it.
constexpr const char* kControllerExtension = ".ordwin_controller";
// ImGui matches OpenPopup with BeginPopupModal by this text, so both calls have to use the same
// constant.
constexpr const char* kOverwriteTitle = "Overwrite Controller";
// A joint this far from its target (rad, or m for a slide), standing this still, for this long,
// is not held by the controller (a limp leg, a sagging arm), not on its way there.
constexpr float kFarFromTarget = 0.1f;
// In rad/s, or m/s for a slide; compared with the magnitude of the joint's velocity.
constexpr float kStandingStill = 0.05f;
// Seconds of simulated time, so time in which the scene does not advance does not count.
constexpr double kSettledFor = 1.0;

// Gives one entry per link with zero stiffness and zero damping. The fill covers entries that were
// there before the resize too, so a reused list carries no gains over from the last call.
void ResetUntracked(tarvo::DynamicArray<tarvo::PoseTrackingParams>& list, size_t links) {
    list.resize(links);
    std::fill(list.begin(), list.end(), tarvo::PoseTrackingParams{0.0f, 0.0f, -1.0f});
}

} // namespace

// Returns a record of its own, for setting up a controller. The per-step path calls
// FillJointTrackingParams directly to reuse one record's storage.
robotics::ControllerTarvoArticulatedPoseParams BuildJointTrackingParams(const robotics::BotPrefab& bot,
                                                                        tarvo::Span<const float> effectiveInertias,
                                                                        float bandwidthHz) {
    robotics::ControllerTarvoArticulatedPoseParams params;
    FillJointTrackingParams(bot, effectiveInertias, bandwidthHz, params);
    return params;
}

void FillJointTrackingParams(const robotics::BotPrefab& bot, tarvo::Span<const float> effectiveInertias,
                             float bandwidthHz, robotics::ControllerTarvoArticulatedPoseParams& params) {
    const size_t links = bot.links.size();
    ResetUntracked(params.linkPosTracking, links);
    ResetUntracked(params.linkRotTracking, links);
    ResetUntracked(params.jointTracking, links);
    const float omega = kTwoPi * bandwidthHz;
    // The inertia list may be shorter than the bot's DOF list, or empty when none were prepared;
    // the DOFs beyond it add no gains.
    const size_t dofs = std::min(bot.dofJointIndices.size(), effectiveInertias.size());
    for (size_t k = 0; k < dofs; ++k) {
        const int32_t j = bot.dofJointIndices[k];
        if (j < 0 || static_cast<size_t>(j) >= links) {
            continue;
        }
        const float inertia = effectiveInertias[k];
        // Written as a negated comparison so that NaN is skipped along with zero and negative
        // inertias.
        if (!(inertia > 0.0f)) {
            continue;
        }
        const float stiffness = omega * (omega * inertia);
        tarvo::PoseTrackingParams& entry = params.jointTracking[static_cast<size_t>(j)];
        // A joint of several DOFs keeps the gains of the one that needs the most.
        if (!(stiffness > entry.stiffness)) {
            // This also catches a stiffness that came out as zero, since the entry starts at zero,
            // and so keeps the division by stiffness below defined.
            continue;
        }
        const float limit = static_cast<size_t>(j) < bot.joints.size() ? bot.joints[static_cast<size_t>(j)].effortLimit
                                                                        : -1.0f;
        // The third value is the distance from the target at which the spring alone reaches the
        // effort limit: a limit of 40 with a stiffness of 80 gives 0.5. Without a positive limit
        // it is -1, the same value the reset writes.
        entry = {stiffness, omega * (inertia + inertia), limit > 0.0f ? limit / stiffness : -1.0f};
    }
}

namespace {

tarvo::NdArray<float, 3> Cross(const tarvo::NdArray<float, 3>& a, const tarvo::NdArray<float, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

float Dot(const tarvo::NdArray<float, 3>& a, const tarvo::NdArray<float, 3>& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// b^T I b for the symmetric tensor stored xx, xy, xz, yy, yz, zz.
float AlongTensor(const tarvo::NdArray<float, 6>& inertia, const tarvo::NdArray<float, 3>& b) {
    // Each off-diagonal product counts twice because the six stored values stand for a symmetric
    // matrix of nine.
    return inertia[0] * b[0] * b[0] + inertia[3] * b[1] * b[1] + inertia[5] * b[2] * b[2] +
           2.0f * (inertia[1] * b[0] * b[1] + inertia[2] * b[0] * b[2] + inertia[4] * b[1] * b[2]);
}

} // namespace

// For each DOF, finds the inertia felt when the joint's own side stands still and the rest of the
// robot moves about the joint as one rigid body. The entries of out follow dofIndices, and a DOF
// that is skipped gets zero. The result is gathered in scratch and copied at the end, so after an
// error out still holds what it held before.
void ComputeCarriedInertias(tarvo::Actor* actor, const robotics::BotPrefab& built,
                            tarvo::Span<const robotics::ArticulatedLinkInertia> inertias,
                            tarvo::Span<const tarvo::TransformRT> linkTransforms, tarvo::Span<const int32_t> dofIndices,
                            tarvo::DynamicArray<float>& out, CarriedInertiaScratch& scratch, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (actor == nullptr || actor->GetScene() == nullptr) {
        TARVO_SET_ERROR(error, "Carried inertias need an articulated actor.");
        return;
    }
    const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
    if (!error.IsOK()) {
        return;
    }
    const size_t count = links.size();
    const size_t n = static_cast<size_t>(std::max(actor->GetNumDofs(), 0));
    // The loops below index all these lists by the same link number, so their lengths must agree.
    // dofIndices may be shorter than the bot's DOF list but not longer.
    if (built.links.size() != count || inertias.size() != count || linkTransforms.size() != count ||
        dofIndices.size() > built.dofJointIndices.size()) {
        TARVO_SET_ERROR(error, "Carried inertias need one inertia and one transform per link of the bot.");
        return;
    }
    // Each link's centre of mass in the world.
    std::vector<tarvo::NdArray<float, 3>>& centres = scratch.centres;
    centres.resize(count);
    for (size_t l = 0; l < count; ++l) {
        centres[l] = linkTransforms[l].TransformPoint(inertias[l].centerOfMass);
    }
    std::vector<float>& values = scratch.values;
    values.assign(dofIndices.size(), 0.0f);
    std::vector<char>& below = scratch.below;
    below.resize(count);
    for (size_t i = 0; i < dofIndices.size(); ++i) {
        const int32_t joint = built.dofJointIndices[i];
        const size_t k = static_cast<size_t>(dofIndices[i]);
        // Joint 0 belongs to the root link, which has no other side to carry. A negative DOF index
        // turns into a huge unsigned value in the cast and is dropped by the test against n.
        if (joint <= 0 || static_cast<size_t>(joint) >= count || k >= n) {
            continue;
        }
        // The DOF's link and the links below it (parents come first).
        const size_t moved = static_cast<size_t>(joint);
        // The buffer is shared by all DOFs, so the marks of the previous one have to be wiped
        // first.
        std::fill(below.begin(), below.end(), 0);
        below[moved] = 1;
        // One forward pass is enough because a parent's mark is final before its children are
        // reached. With parents 0, 1, 1 for links 1, 2, 3 and joint 2 moving, link 2 alone is
        // marked; with joint 1 moving, links 1, 2 and 3 are.
        for (size_t l = moved + 1; l < count; ++l) {
            const int32_t parent = built.links[l].parentLink;
            below[l] = parent >= 0 && static_cast<size_t>(parent) < l && below[static_cast<size_t>(parent)] != 0;
        }
        tarvo::Actor* link = actor->GetScene()->GetActor(links[moved]);
        const tarvo::Span<const float> jacobian = link != nullptr ? link->GetLinkJacobian(error) : tarvo::Span<const float>{};
        if (!error.IsOK()) {
            return;
        }
        // The matrix is read row by row with n columns: rows 0 to 2 are the linear part and rows 3
        // to 5 the angular part, so the value for row r and DOF k sits at r * n + k. Any other
        // size would make those reads wrong or out of bounds.
        if (jacobian.size() != 6 * n) {
            TARVO_SET_ERROR(error, "A link's Jacobian does not have six rows of the actor's DOFs.");
            return;
        }
        // The DOF's twist at the link's centre of mass; the rest of the robot turns against it.
        const tarvo::NdArray<float, 3> linear{jacobian[0 * n + k], jacobian[1 * n + k], jacobian[2 * n + k]};
        const tarvo::NdArray<float, 3> angular{jacobian[3 * n + k], jacobian[4 * n + k], jacobian[5 * n + k]};
        float carried = 0.0f;
        for (size_t l = 0; l < count; ++l) {
            // Links on the moving side are left out here, as the mass matrix diagonal already
            // accounts for what the joint swings. Links without positive mass add nothing.
            if (below[l] != 0 || !(inertias[l].mass > 0.0f)) {
                continue;
            }
            const tarvo::NdArray<float, 3> offset{centres[l][0] - centres[moved][0], centres[l][1] - centres[moved][1],
                                                  centres[l][2] - centres[moved][2]};
            // A rigid body's velocity at another point is the known point's velocity plus angular
            // cross offset. Starting from the moved link's centre of mass, this gives each link's
            // speed about the joint's real axis.
            const tarvo::NdArray<float, 3> turn = Cross(angular, offset);
            const tarvo::NdArray<float, 3> velocity{linear[0] + turn[0], linear[1] + turn[1], linear[2] + turn[2]};
            // The link's inertia tensor is expressed in the link's own frame, so the world-space
            // rotation is turned into that frame first.
            const tarvo::NdArray<float, 3> local = linkTransforms[l].rotation.Conjugate().Rotate(angular);
            // At unit joint speed, m * v² plus the rotational term is the link's share of the
            // joint's inertia. A 10 kg link whose centre lies 0.5 m from a hinge axis adds 10 *
            // 0.25 = 2.5, plus its own rotational part.
            carried += inertias[l].mass * Dot(velocity, velocity) + AlongTensor(inertias[l].inertia, local);
        }
        values[i] = carried;
    }
    out.resize(values.size());
    std::copy(values.begin(), values.end(), out.begin());
}

BotControl::~BotControl() = default;

// ---- simulation thread

void BotControl::SetBot(robotics::Bot* bot) {
    // Has to come before _bot changes, because the controller is destroyed through the old bot's
    // robotics context.
    DestroyPoseController();
    _bot = bot;
    {
        // The window's target fields use the same warning record from the UI thread, hence the
        // lock around this one member.
        std::lock_guard<std::mutex> lock(_valuesMutex);
        _clampWarned.clear();
    }
    _dofIndices.clear();
    _armatures.clear();
    _effectiveInertias.clear();
    _linkInertias.clear();
    _linkTransforms.clear();
    _massMatrix.clear();
    _carriedInertias.clear();
    _actorDofCount = 0;
    _inertiaUnavailable = false;
    _divergedTold = false;
    _farTold = false;
    _farSince = -1.0;
    if (_bot != nullptr) {
        PrepareInertiaState();
    }
}

// Also clears the creation-failed flag, which is how switching pose control off and on again
// allows another attempt. The handle and pointer are reset even when no context is left to destroy
// the controller through.
void BotControl::DestroyPoseController() {
    _controllerCreationFailed = false;
    if (_controllerHandle.IsValid() && _bot != nullptr && _bot->GetRoboticsContext() != nullptr) {
        _bot->GetRoboticsContext()->DestroyController(_controllerHandle);
    }
    _controllerHandle = {};
    _controller = nullptr;
}

// Lays out the per-DOF tables once for a new bot and computes the first inertias at its current
// pose. On failure it sets _inertiaUnavailable, which stops the per-step refresh until the next
// SetBot.
void BotControl::PrepareInertiaState() {
    tarvo::Actor* actor = _bot != nullptr ? _bot->GetArticulatedActor() : nullptr;
    if (actor == nullptr) {
        return;
    }
    const robotics::BotPrefab& built = _bot->GetBotPrefab();
    const int32_t n = built.dofCount;
    if (n <= 0) {
        return;
    }
    // A free root takes the actor's first six DOFs, so the bot's own DOFs start after them: with
    // 12 joint DOFs they map to actor DOFs 6 to 17, and the actor must report 18.
    const int32_t rootDofs =
        !built.joints.empty() && built.joints[0].type == tarvo::ArticulatedJointType::Free ? 6 : 0;
    _dofIndices.resize(static_cast<size_t>(n));
    _armatures.resize(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
        _dofIndices[static_cast<size_t>(i)] = rootDofs + i;
        float armature = 0.0f;
        if (static_cast<size_t>(i) < built.dofJointIndices.size()) {
            const int32_t j = built.dofJointIndices[static_cast<size_t>(i)];
            if (j >= 0 && static_cast<size_t>(j) < built.joints.size() && built.joints[static_cast<size_t>(j)].inertia) {
                armature = *built.joints[static_cast<size_t>(j)].inertia;
            }
        }
        // A joint without a stored inertia adds zero, and a negative one is treated as zero.
        _armatures[static_cast<size_t>(i)] = std::max(armature, 0.0f);
    }
    _effectiveInertias.resize(static_cast<size_t>(n), 0.0f);
    _actorDofCount = actor->GetNumDofs();
    if (n + rootDofs != _actorDofCount) {
        TARVO_LOG_WARNING(
            "BotControl: bot has %d DOFs plus %d root DOFs but the actor reports %d; pose and effort control are disabled",
            n, rootDofs, _actorDofCount);
        // With the index list empty, its size no longer matches the efforts and OnPreStep sends
        // none. The effective inertias are still zero at this point, which leaves the joints
        // untracked.
        _dofIndices.clear();
        _inertiaUnavailable = true;
        return;
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    robotics::BuildArticulatedLinkInertias(actor, _linkInertias, error);
    if (!error.error.IsOK() || _linkInertias.empty()) {
        _inertiaUnavailable = true;
        return;
    }
    _linkTransforms.resize(_linkInertias.size());
    _massMatrix.resize(static_cast<size_t>(_actorDofCount) * static_cast<size_t>(_actorDofCount), 0.0f);
    if (!RefreshEffectiveInertias()) {
        _inertiaUnavailable = true;
    }
}

// Reads the actor's current pose, so the result holds for that pose. The steps build on each
// other: link transforms, then the mass matrix, then the carried inertias. On failure it returns
// before touching _effectiveInertias, which keep their last good values.
bool BotControl::RefreshEffectiveInertias() {
    tarvo::Actor* actor = _bot != nullptr ? _bot->GetArticulatedActor() : nullptr;
    if (actor == nullptr || _actorDofCount <= 0 || _linkInertias.empty()) {
        return false;
    }
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    actor->GetLinkTransforms({_linkTransforms.data(), _linkTransforms.size()}, error);
    robotics::ComputeArticulatedMassMatrix(actor, {_linkInertias.data(), _linkInertias.size()},
                                           {_linkTransforms.data(), _linkTransforms.size()}, _actorDofCount,
                                           _massMatrix, error);
    if (!error.error.IsOK()) {
        return false;
    }
    const robotics::BotPrefab& built = _bot->GetBotPrefab();
    const bool freeRoot = !built.joints.empty() && built.joints[0].type == tarvo::ArticulatedJointType::Free;
    // With a root that is not free the carried list stays empty, as SetBot left it, and counts as
    // zero below.
    if (freeRoot) {
        ComputeCarriedInertias(actor, built, {_linkInertias.data(), _linkInertias.size()},
                               {_linkTransforms.data(), _linkTransforms.size()}, {_dofIndices.data(), _dofIndices.size()},
                               _carriedInertias, _carriedScratch, error);
        if (!error.error.IsOK()) {
            return false;
        }
    }
    const size_t n = static_cast<size_t>(_actorDofCount);
    for (size_t i = 0; i < _effectiveInertias.size() && i < _dofIndices.size(); ++i) {
        const size_t k = static_cast<size_t>(_dofIndices[i]);
        // A free robot's joint may carry the rest of the robot (a leg standing on its foot): it is
        // given the larger of what it swings and what it carries.
        const float carried = i < _carriedInertias.size() ? _carriedInertias[i] : 0.0f;
        // The diagonal entry is the inertia the joint swings with the other joints still. With
        // 0.05 swung, 2.5 carried and an armature of 0.01 the joint gets 2.51; the armature is
        // added once, after the larger of the two is picked.
        _effectiveInertias[i] = std::max(std::max(_massMatrix[k * n + k], carried) + _armatures[i], 0.0f);
    }
    return true;
}

robotics::ControllerTarvoArticulatedPoseParams BotControl::BuildPoseControllerParams() const {
    const robotics::BotPrefab empty;
    return BuildJointTrackingParams(_bot != nullptr ? _bot->GetBotPrefab() : empty,
                                    {_effectiveInertias.data(), _effectiveInertias.size()}, _bandwidthHz.load());
}

// Expects a non-null _bot. The members are set at the very end, so _controller is either null or a
// controller whose setup reported no error.
void BotControl::CreatePoseController() {
    robotics::RoboticsContext* robotics = _bot->GetRoboticsContext();
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    const robotics::ControllerHandle handle =
        robotics != nullptr ? robotics->CreateController(robotics::kTarvoArticulatedPoseControllerType,
                                                         _bot->GetBotPrefab(), _bot->GetArticulatedActor(),
                                                         "BotEditorPoseControl", error)
                            : robotics::ControllerHandle{};
    auto* controller =
        robotics != nullptr ? robotics->GetController<robotics::ControllerTarvoArticulatedPose>(handle) : nullptr;
    if (controller == nullptr) {
        if (robotics != nullptr) {
            robotics->DestroyController(handle);
        }
        // Stops OnPreStep from trying again in each following step; DestroyPoseController clears
        // the flag.
        _controllerCreationFailed = true;
        return;
    }
    // Cleared before the bandwidth is read. SetBandwidthHz writes the value first and the flag
    // second, so a change arriving during the setup either is read here or leaves the flag set for
    // the next update.
    _paramsDirty.exchange(false);
    controller->SetParams(BuildPoseControllerParams(), error);
    controller->Initialize(true, error);
    (void)controller->IsReady();
    if (!error.error.IsOK()) {
        robotics->DestroyController(handle);
        _controllerCreationFailed = true;
        return;
    }
    _controllerHandle = handle;
    _controller = controller;
}

// With configuration-dependent gains the inertias are refreshed and sent each step; otherwise
// parameters go out when the bandwidth has changed.
void BotControl::UpdatePoseControllerParams() {
    bool send = false;
    if (_configurationDependentGains.load() && !_inertiaUnavailable) {
        const bool ok = RefreshEffectiveInertias();
        // One failed refresh ends the refreshing for this bot. Later calls take the other branch
        // and keep using the last good inertias.
        _inertiaUnavailable = !ok;
        const bool dirty = _paramsDirty.exchange(false);
        // A bandwidth change still has to reach the controller when the refresh failed.
        send = ok || dirty;
    } else {
        send = _paramsDirty.exchange(false);
    }
    if (send && _controller != nullptr && _bot != nullptr) {
        // Into the panel's own record: with configuration-dependent gains this runs every step.
        FillJointTrackingParams(_bot->GetBotPrefab(), {_effectiveInertias.data(), _effectiveInertias.size()},
                                _bandwidthHz.load(), _gains);
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        _controller->SetParams(_gains, error);
    }
}

// Gives two warnings, each at most once per SetBot: one for a diverged solve and one for a joint
// that rests away from its target. It works on the step's own copies of targets and efforts, so it
// needs no lock.
void BotControl::WatchHold(tarvo::Actor* actor, const robotics::BotPrefab& built, bool holding) {
    const float bandwidth = _bandwidthHz.load();
    const char* name = built.name.c_str();
    float effort = 0.0f;
    for (const float value : _stepEfforts) {
        effort = std::max(effort, std::abs(value));
    }
    // Without pose control and with all efforts at zero, a divergence is not this class's doing
    // and is not reported.
    if (!_divergedTold && (holding || effort > 0.0f) &&
        actor->GetConvergenceStatus() == tarvo::ConvergenceStatus::Diverged) {
        _divergedTold = true;
        const std::string efforts =
            effort > 0.0f ? tarvo::FormatString("lower the efforts under \"Effort Control\" (the largest is %g)", effort)
                          : std::string();
        if (holding) {
            TARVO_LOG_WARNING("Bot '%s': a step diverged (the solve could not hold the robot) under Pose Control at "
                              "%.3g Hz. Raise \"Closed-Loop Bandwidth\" in Bot Control (stiffer gains), take shorter "
                              "steps (Physics Settings: \"Use Fixed Time Step\" with a smaller \"Fixed Time Step\")%s%s.",
                              name, bandwidth, efforts.empty() ? "" : ", or ", efforts.c_str());
        } else {
            TARVO_LOG_WARNING("Bot '%s': a step diverged (the solve could not hold the robot) under its efforts: %s.",
                              name, efforts.c_str());
        }
    }
    if (!holding) {
        return;
    }
    // The targets are indexed by DOF in the same order as _dofIndices, so differing sizes would
    // pair a target with the wrong joint.
    if (_farTold || _dofIndices.size() != _stepTargets.size() || _actorDofCount <= 0) {
        return;
    }
    tarvo::Error error;
    _watchPose.resize(static_cast<size_t>(_actorDofCount));
    _watchVelocities.resize(static_cast<size_t>(_actorDofCount));
    actor->GetArticulatedPose({_watchPose.data(), _watchPose.size()}, error);
    actor->GetArticulatedJointVelocities({_watchVelocities.data(), _watchVelocities.size()}, error);
    if (!error.IsOK()) {
        return;
    }
    // The joint farthest from its target among those standing still there.
    size_t farthest = _dofIndices.size();
    float distance = 0.0f;
    for (size_t i = 0; i < _dofIndices.size(); ++i) {
        const size_t k = static_cast<size_t>(_dofIndices[i]);
        const float off = std::abs(_stepTargets[i] - _watchPose[k]);
        // All three conditions must hold: a joint 0.3 off but moving at 0.2 is still on its way,
        // while one 0.3 off moving at 0.01 is a candidate.
        if (off > kFarFromTarget && off > distance && std::abs(_watchVelocities[k]) < kStandingStill) {
            farthest = i;
            distance = off;
        }
    }
    const double now = actor->GetScene()->GetTotalSimulationTime();
    if (farthest == _dofIndices.size()) {
        // A single step without a candidate restarts the wait, so the condition has to hold
        // without a break.
        _farSince = -1.0;
        return;
    }
    // A negative value means that no wait is running. The wait belongs to the bot, not to one
    // joint: the farthest joint may change during it, and the one named is the farthest when the
    // time is up.
    if (_farSince < 0.0) {
        _farSince = now;
    }
    if (now - _farSince < kSettledFor || farthest >= built.dofJointIndices.size()) {
        return;
    }
    _farTold = true;
    const int32_t joint = built.dofJointIndices[farthest];
    TARVO_LOG_WARNING("Bot '%s': joint '%s' stays %.3g from its target under Pose Control at %.3g Hz: its gains do "
                      "not hold it there. Raise \"Closed-Loop Bandwidth\" in Bot Control (the gains grow with its "
                      "square), unless something the robot touches holds the joint back.",
                      name, built.joints[static_cast<size_t>(joint)].name.c_str(), distance, bandwidth);
}

// Runs before each step on the simulation thread. The shared values are copied under the lock and
// the rest works on the copies, so the UI is not held up while gains are computed.
void BotControl::OnPreStep() {
    tarvo::Actor* actor = _bot != nullptr ? _bot->GetArticulatedActor() : nullptr;
    if (actor == nullptr) {
        return;
    }
    const robotics::BotPrefab& built = _bot->GetBotPrefab();
    {
        std::lock_guard<std::mutex> lock(_valuesMutex);
        // Held within the joints' limits where the window shows them too, one Warning a joint.
        if (_targets.size() == static_cast<size_t>(std::max(built.dofCount, 0))) {
            // The clamping writes into the shared targets, not the copy, which is why the window
            // shows the clamped values. It needs one target per DOF, hence the size check.
            robotics::ClampTargetsToJointLimits(built, {_targets.data(), _targets.size()}, _clampWarned);
        }
        _stepTargets.resize(_targets.size());
        std::copy(_targets.begin(), _targets.end(), _stepTargets.begin());
        _stepEfforts.resize(_efforts.size());
        std::copy(_efforts.begin(), _efforts.end(), _stepEfforts.begin());
    }
    const size_t dofs = static_cast<size_t>(std::max(built.dofCount, 0));
    // A target list of the wrong length counts as pose control being off and takes the branch that
    // destroys the controller.
    if (_poseControlEnabled.load() && dofs > 0 && _stepTargets.size() == dofs) {
        if (_controller != nullptr) {
            UpdatePoseControllerParams();
        } else if (!_controllerCreationFailed) {
            // A controller made here already computes its output in this same step.
            CreatePoseController();
        }
        if (_controller != nullptr) {
            _target.worldFromRoot = built.worldFromRoot;
            _target.jointPositions.resize(dofs);
            std::copy(_stepTargets.begin(), _stepTargets.end(), _target.jointPositions.begin());
            tarvo::ScopedError error(tarvo::LogChannel::Error);
            _controller->ComputeOutput({}, _target, error);
        }
    } else {
        // Off (or not possible) this step: the controller goes, and a failed one may be tried again.
        DestroyPoseController();
    }
    // Zero efforts are sent too, so that a field set back to zero reaches the actor.
    if (_dofIndices.size() == _stepEfforts.size()) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        actor->SetExternalForcesOnDofs({_dofIndices.data(), _dofIndices.size()},
                                       {_stepEfforts.data(), _stepEfforts.size()}, error);
    }
    // Comes last because it needs to know whether a controller holds the bot in this step.
    WatchHold(actor, built, _controller != nullptr);
}

// ---- UI thread

tarvo::CallbackHandle BotControl::RegisterPreStepCallback(tarvo::AsyncScene* scene) {
    if (_bot == nullptr || scene == nullptr) {
        return {};
    }
    const robotics::BotPrefab& built = _bot->GetBotPrefab();
    const size_t dofs = static_cast<size_t>(std::max(built.dofCount, 0));
    {
        std::lock_guard<std::mutex> lock(_valuesMutex);
        // Efforts start from zero in each run, with one entry per DOF of the built bot.
        _efforts.clear();
        _efforts.resize(dofs, 0.0f);
        // Targets chosen before (set while stopped, or held by the last run) are what the run
        // starts to hold; else the default pose.
        if (!_targetsChosen || _targets.size() != dofs) {
            _targets = built.defaultPose;
            _targets.resize(dofs, 0.0f);
        }
        // The choice is used up by this run; OnStopPhysics sets the flag again so that the held
        // targets carry over to the next one.
        _targetsChosen = false;
        _clampWarned.clear();
    }
    // Nothing is pending at the start: the controller is built in a later step and reads the
    // bandwidth then.
    _paramsDirty.store(false);
    // The callback captures this, so the object must outlive the registration.
    return scene->RegisterPreStepCallback("BotControl", [this](const tarvo::StepInfo&) { OnPreStep(); }, kCallbackOrder);
}

void BotControl::OnStopPhysics() {
    std::lock_guard<std::mutex> lock(_valuesMutex);
    std::fill(_efforts.begin(), _efforts.end(), 0.0f);
    // The targets the run held stay: the window shows them, the next run holds them again and a
    // prefab export takes them.
    _targetsChosen = !_targets.empty();
}

// The value is stored before the flag, so whoever sees the flag set also reads the new bandwidth.
// A request for 250 Hz becomes 100.
void BotControl::SetBandwidthHz(float hz) {
    _bandwidthHz.store(std::clamp(hz, kMinBandwidthHz, kMaxBandwidthHz));
    _paramsDirty.store(true);
}

// Joint limits are not applied here but in the next OnPreStep, and there only if the list has one
// value per DOF.
void BotControl::SetTargets(tarvo::Span<const float> targets) {
    std::lock_guard<std::mutex> lock(_valuesMutex);
    _targets.resize(targets.size());
    std::copy(targets.begin(), targets.end(), _targets.begin());
}

// A list whose length differs from the DOF index table is stored but not sent to the actor.
void BotControl::SetEfforts(tarvo::Span<const float> efforts) {
    std::lock_guard<std::mutex> lock(_valuesMutex);
    _efforts.resize(efforts.size());
    std::copy(efforts.begin(), efforts.end(), _efforts.begin());
}

// Returns a copy made under the lock, so the caller can read it while a step runs.
std::vector<float> BotControl::GetTargets() const {
    std::lock_guard<std::mutex> lock(_valuesMutex);
    return {_targets.begin(), _targets.end()};
}

std::vector<float> BotControl::GetEfforts() const {
    std::lock_guard<std::mutex> lock(_valuesMutex);
    return {_efforts.begin(), _efforts.end()};
}

// The controller belongs to the simulation thread, so the work is queued there and this call
// blocks until it is done. The caller must not hold _valuesMutex: a step waiting for it could keep
// the queue from being served.
void BotControl::ExportPoseController(tarvo::AsyncScene* scene, const std::string& path) {
    if (scene == nullptr || _bot == nullptr) {
        return;
    }
    scene->QueueCommand([this, path](tarvo::Scene*) {
        if (_controller == nullptr && !_controllerCreationFailed && _bot != nullptr) {
            CreatePoseController();
        }
        if (_controller == nullptr) {
            TARVO_LOG_WARNING("BotControl: failed to build the pose controller for export");
            return;
        }
        // Applies a pending bandwidth change and, with configuration-dependent gains, the current
        // pose's inertias, so the saved file matches the present settings.
        UpdatePoseControllerParams();
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        if (robotics::EnsureDirectoriesCreated(path, error)) {
            _controller->GetParams().SaveToFile(path, error);
        }
    });
    scene->WaitForQueuedCommands();
}

// Proposes a file in a "control" folder beside the asset: robots/arm.xyz leads to
// robots/control/arm_pose.ordwin_controller. The folder is made first so the dialog can open in
// it; if that fails, the dialog still opens after a warning.
void BotControl::BeginControllerExport(const tarvo::Path& assetPath) {
    const std::filesystem::path asset = assetPath.AsFilesystemPath();
    const std::filesystem::path folder = asset.parent_path() / "control";
    const std::filesystem::path file = folder / (asset.stem().string() + "_pose" + kControllerExtension);
    tarvo::Error error;
    if (!robotics::EnsureDirectoriesCreated(file, error)) {
        TARVO_LOG_WARNING("BotControl: failed to create default controller export directory");
    }
    // The answer is only stored here; ShowWindow picks it up at the start of a frame, where the
    // scene is at hand.
    _studio->GetFileDialog().OpenFile("Export Pose Controller", {"*.ordwin_controller"},
                                      "Ordwin Controller (*.ordwin_controller)", true, tarvo::Path(file),
                                      [this](const tarvo::Path& chosen) {
                                          _chosenExportPath = chosen;
                                          _exportChosen = true;
                                      });
}

void BotControl::HandleChosenExportPath(const tarvo::Path& chosen, tarvo::AsyncScene* scene) {
    if (chosen.IsEmpty()) {
        return;
    }
    std::filesystem::path normalised = chosen.AsFilesystemPath();
    // Replaces whatever follows the last dot of the file name: both "arm" and "arm.json" become
    // "arm.ordwin_controller".
    normalised.replace_extension(kControllerExtension);
    // The user picked the name before it was changed, so the new name may belong to a file they
    // never agreed to replace. If that cannot be checked, nothing is written.
    if (normalised != chosen.AsFilesystemPath()) {
        std::error_code code;
        const bool exists = std::filesystem::exists(normalised, code);
        if (code) {
            TARVO_LOG_WARNING("BotControl: failed to inspect the controller export destination");
            return;
        }
        if (exists) {
            _overwritePath = normalised.string();
            _overwriteOpenRequested = true;
            return;
        }
    }
    ExportPoseController(scene, normalised.string());
}

void BotControl::AnswerOverwriteQuestion(bool replace, tarvo::AsyncScene* scene) {
    // The question is closed before the export starts. The explicit clear is needed because a
    // moved-from string has no guaranteed content, and an empty path is what marks that no
    // question is open.
    const std::string path = std::move(_overwritePath);
    _overwritePath.clear();
    _overwriteOpenRequested = false;
    if (replace && !path.empty()) {
        ExportPoseController(scene, path);
    }
}

void BotControl::ShowOverwriteQuestion(tarvo::AsyncScene* scene) {
    if (_overwritePath.empty()) {
        return;
    }
    // OpenPopup is called in one frame per question, while BeginPopupModal has to be called in
    // each frame the popup is up.
    if (_overwriteOpenRequested) {
        ImGui::OpenPopup(kOverwriteTitle);
        _overwriteOpenRequested = false;
    }
    if (!ImGui::BeginPopupModal(kOverwriteTitle, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        return;
    }
    ImGui::TextUnformatted("The normalized .ordwin_controller file already exists. Replace it?");
    const bool yes = ImGui::Button("Yes");
    ImGui::SameLine();
    // "No" is the default answer: it has the focus, and Escape gives it too.
    const bool no = ImGui::Button("No") || ImGuios::IsKeyChordPressed(ImGuios::KeyEscape);
    // Applies to the item submitted last, so it has to follow the "No" button directly.
    ImGui::SetItemDefaultFocus();
    if (yes || no) {
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
    // Done after EndPopup, so the popup is complete in ImGui's eyes before an export blocks this
    // thread.
    if (yes || no) {
        AnswerOverwriteQuestion(yes, scene);
    }
}

// Called once a frame on the UI thread. The locks are taken in inner scopes, so none is held at
// the two places that can start an export, before Begin and after End.
void BotControl::ShowWindow(bool* open, const robotics::BotPrefab& bot, bool simulating, tarvo::AsyncScene* scene,
                            const tarvo::Path& assetPath, int windowFlags) {
    if (_exportChosen) {
        _exportChosen = false;
        HandleChosenExportPath(_chosenExportPath, scene);
    }
    // Begin returns false for a collapsed or hidden window; the contents are then skipped, but End
    // is still called as ImGui requires.
    const bool shown = ImGui::Begin("Bot Control", open, windowFlags);
    if (shown && bot.dofJointIndices.empty()) {
        ImGui::TextUnformatted("Bot has no actuated DOFs");
    } else if (shown) {
        SectionHeader("Emulate Gravity Compensation");
        // Two checkboxes here carry the label "Enable"; the ID scopes keep ImGui from taking them
        // for one widget.
        ImGui::PushID("Emulate GravityCompensation");
        ImGui::BeginDisabled(simulating);
        bool emulate = _emulateGravityCompensation.load();
        if (ImGui::Checkbox("Enable", &emulate)) {
            _emulateGravityCompensation.store(emulate);
        }
        ImGui::EndDisabled();
        HelpTooltip("Spawn the bot with gravity disabled on every link to emulate gravity compensation.\n"
                    "Applied when the simulation starts, so it cannot be changed while simulating.");
        ImGui::PopID();

        SectionHeader("Pose Control");
        ImGui::PushID("PoseControl");
        bool pose = _poseControlEnabled.load();
        if (ImGui::Checkbox("Enable", &pose)) {
            _poseControlEnabled.store(pose);
        }
        float bandwidth = _bandwidthHz.load();
        if (ImGui::DragFloat("Closed-Loop Bandwidth", &bandwidth, 0.05f, kMinBandwidthHz, kMaxBandwidthHz, "%.3f Hz",
                             ImGuiSliderFlags_AlwaysClamp)) {
            SetBandwidthHz(bandwidth);
        }
        HelpTooltip("Closed-loop bandwidth of the pose controller. Gains are derived from the\n"
                    "bot's own mass properties for a critically damped response at this frequency.");
        bool dependent = _configurationDependentGains.load();
        if (ImGui::Checkbox("Configuration-Dependent Gains", &dependent)) {
            _configurationDependentGains.store(dependent);
        }
        HelpTooltip("Recompute gains every step from the bot's mass matrix, following each joint's\n"
                    "changing effective inertia. Off: gains stay frozen at the spawn pose.");
        const bool canExport = scene != nullptr && pose && simulating;
        ImGui::BeginDisabled(!canExport);
        if (ImGui::Button("Export Controller...")) {
            BeginControllerExport(assetPath);
        }
        ImGui::EndDisabled();
        HelpTooltip(canExport ? "Export the fully built pose controller's current parameters."
                              : "Start the simulation and enable pose control before exporting.");
        {
            // Held while the panel edits _targets in place, so a step cannot copy half a change.
            // The mutex is not recursive: nothing in this scope may call GetTargets, SetTargets or
            // the like.
            std::lock_guard<std::mutex> lock(_valuesMutex);
            // While stopped the fields show the default pose until the user sets targets there
            // (or a run held some); the next run then starts to hold those.
            const size_t dofs = bot.dofJointIndices.size();
            if (!simulating && (!_targetsChosen || _targets.size() != dofs)) {
                _targets = bot.defaultPose;
                _targets.resize(dofs, 0.0f);
                _targetsChosen = false;
            }
            if (_targets.size() == dofs) {
                if (!pose) {
                    ImGui::TextDisabled("Enable pose control to set joint targets.");
                } else if (!simulating) {
                    ImGui::TextDisabled("Targets set now are held from the start of the simulation.");
                }
                ImGui::BeginDisabled(!pose);
                if (BotPosePanel(bot, &_targets)) {
                    // A typed value may lie past a limit the slider keeps to.
                    robotics::ClampTargetsToJointLimits(bot, {_targets.data(), _targets.size()}, _clampWarned);
                    // Marks an edit made while stopped, which keeps the block above from putting
                    // the default pose back in the next frame. Edits during a run need no mark
                    // here, as OnStopPhysics sets it.
                    _targetsChosen = _targetsChosen || !simulating;
                }
                ImGui::EndDisabled();
            }
        }
        ImGui::PopID();

        SectionHeader("Effort Control");
        // A second lock is possible because the one for the targets ended with its scope; this one
        // lasts to the end of the branch.
        std::lock_guard<std::mutex> lock(_valuesMutex);
        const size_t dofs = static_cast<size_t>(std::max(bot.dofCount, 0));
        // Resized only while stopped. During a run a wrong size is left alone and shown as an
        // error below.
        if (!simulating && _efforts.size() != dofs) {
            _efforts.clear();
            _efforts.resize(dofs, 0.0f);
        }
        if (_efforts.size() == dofs) {
            for (size_t i = 0; i < dofs && i < bot.dofJointIndices.size(); ++i) {
                const DofRowName row = GetDofRowName(bot, i);
                if (row.joint < 0) {
                    continue;
                }
                const robotics::BotJointPrefab& joint = bot.joints[static_cast<size_t>(row.joint)];
                // Rows are told apart by DOF entry, since a joint with several DOFs has several
                // rows with the same joint number.
                ImGui::PushID(static_cast<int>(i));
                // Numbered as the pose rows above: by the joint, not by the DOF entry.
                char label[160];
                if (row.axis != 0) {
                    std::snprintf(label, sizeof(label), "[%d] %s (%c)", row.joint, joint.name.c_str(), row.axis);
                } else {
                    std::snprintf(label, sizeof(label), "[%d] %s", row.joint, joint.name.c_str());
                }
                const char* format = joint.type == tarvo::ArticulatedJointType::Revolute    ? "%.4f N\xC2\xB7m"
                                     : joint.type == tarvo::ArticulatedJointType::Prismatic ? "%.4f N"
                                                                                            : "%.4f";
                // Efforts can be edited during a run only, because each start sets them to zero
                // anyway.
                ImGui::BeginDisabled(!simulating);
                float& effort = _efforts[i];
                // The sign of the limit picks the widget: 40 gives a slider from -40 to 40, a
                // negative limit a free drag field, and zero a disabled slider.
                if (joint.effortLimit > 0.0f) {
                    SliderFloatField(label, &effort, -joint.effortLimit, joint.effortLimit, format);
                } else if (joint.effortLimit < 0.0f) {
                    // With both bounds at zero ImGui's drag field does not clamp.
                    ImGui::DragFloat(label, &effort, 1.0f, 0.0f, 0.0f, format);
                } else {
                    // Clears the real value, while the disabled slider shows a separate dummy.
                    effort = 0.0f;
                    float none = 0.0f;
                    ImGui::BeginDisabled(true);
                    ImGui::SliderFloat(label, &none, 0.0f, 0.0f, format);
                    ImGui::EndDisabled();
                    HelpTooltip("Non-actuated joint (effortLimit 0): no effort can be applied");
                }
                ImGui::EndDisabled();
                ImGui::PopID();
            }
        } else {
            ImGui::TextColored(ImVec4(1.0f, 0.4f, 0.4f, 1.0f), "Error: DOF count mismatch");
            ImGui::Text("Bot has %d DOFs but control state has %zu. Simulation may need restart.", bot.dofCount,
                        _efforts.size());
        }
    }
    ImGui::End();
    // Drawn outside the window, so a pending question stays visible when the window is collapsed.
    ShowOverwriteQuestion(scene);
}

} // namespace ordwin::studio
