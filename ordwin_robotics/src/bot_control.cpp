// A bot's joint-space mass matrix from its actor's Jacobian, and the controllers of the robotics
// context: the pose controller on the engine's pose controller.

#include "ordwin_robotics/bot_control.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>

#include "bot_errors.h"
#include "bot_input_files.h"
#include "ordwin_robotics/bot_vectors.h"
#include "ordwin_robotics/robotics.h"
#include "robotics_log.h"
#include "tarvo_core/reflection/core_types.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

// clang-format off
SR_BeginStruct(ordwin::robotics::ControllerTarvoArticulatedPoseParams)
    SR_Field(linkPosTracking)
    SR_Field(linkRotTracking)
    SR_Field(jointTracking)
SR_EndStruct()
// clang-format on

namespace ordwin::robotics {

namespace {

using Matrix3 = std::array<std::array<float, 3>, 3>;

// Needs a unit quaternion, since nothing is normalized here. The result is indexed row first and
// turns column vectors: x = y = 0, z = w = 0.7071 gives entry [0][1] = -1 and [1][0] = 1, a
// quarter turn that takes x to y.
Matrix3 RotationMatrix(const tarvo::Quaternion& q) {
    const float x = q.x, y = q.y, z = q.z, w = q.w;
    return {{{1.0f - 2.0f * (y * y + z * z), 2.0f * (x * y - z * w), 2.0f * (x * z + y * w)},
             {2.0f * (x * y + z * w), 1.0f - 2.0f * (x * x + z * z), 2.0f * (y * z - x * w)},
             {2.0f * (x * z - y * w), 2.0f * (y * z + x * w), 1.0f - 2.0f * (x * x + y * y)}}};
}

// R I R^T of the inertia given as xx, xy, xz, yy, yz, zz.
Matrix3 WorldInertia(const Matrix3& r, const tarvo::NdArray<float, 6>& i) {
    // The three off-diagonal values are each written twice, so the matrix is symmetric and stays
    // so after the rotation. ComputeArticulatedMassMatrix relies on this when it computes one
    // triangle and mirrors it.
    const Matrix3 local = {{{i[0], i[1], i[2]}, {i[1], i[3], i[4]}, {i[2], i[4], i[5]}}};
    Matrix3 ri{};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < 3; ++k) {
                ri[a][b] += r[a][k] * local[k][b];
            }
        }
    }
    // The second factor is read as r[b][k], not r[k][b]: that index order is the transpose.
    Matrix3 world{};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            for (int k = 0; k < 3; ++k) {
                world[a][b] += ri[a][k] * r[b][k];
            }
        }
    }
    return world;
}

// The link actors of an articulated actor; empty with the error set otherwise.
tarvo::Span<const tarvo::ActorHandle> LinkHandles(tarvo::Actor* actor, tarvo::Error& error) {
    // An error already set is kept, and the empty span makes a caller's loop over the links do
    // nothing.
    if (!error.IsOK()) {
        return {};
    }
    // The scene is tested here so that callers can use actor->GetScene() without a test of their
    // own once this has succeeded.
    if (actor == nullptr || actor->GetType() != tarvo::ActorType::Articulated || actor->GetScene() == nullptr) {
        TARVO_SET_ERROR(error, "Mass terms need an articulated actor.");
        return {};
    }
    return actor->GetNestedLinkActors(error);
}

// Gains come as no entry, one shared entry or one per link: for a bot of 7 links the sizes 0, 1
// and 7 pass, and 2 is refused.
bool TrackingListFits(const tarvo::DynamicArray<tarvo::PoseTrackingParams>& list, size_t links) {
    return list.size() <= 1 || list.size() == links;
}

// Exact comparison with a default-constructed entry, so the engine's own defaults decide and no
// numbers are repeated here.
bool IsDefaultTracking(const tarvo::PoseTrackingParams& p) {
    const tarvo::PoseTrackingParams none;
    return p.stiffness == none.stiffness && p.damping == none.damping && p.saturation == none.saturation;
}

// An index past the joint list counts as not fixed, so callers may loop over a gains list without
// checking it against the joints first.
bool IsFixedJoint(const BotPrefab& bot, size_t j) {
    return j < bot.joints.size() && bot.joints[j].type == tarvo::ArticulatedJointType::Hard;
}

// The engine's gains: a fixed joint's jointTracking entry at the default, which is what the engine
// takes for a joint it has no controller for.
tarvo::PoseControllerParams EngineParams(const ControllerTarvoArticulatedPoseParams& params, const BotPrefab& bot) {
    tarvo::PoseControllerParams engine;
    engine.linkPosTracking = params.linkPosTracking;
    engine.linkRotTracking = params.linkRotTracking;
    engine.jointTracking = params.jointTracking;
    // A single entry is shared by the joints and is not joint 0's own. Resetting it because joint
    // 0 is fixed would take the gains away from the whole bot.
    if (engine.jointTracking.size() > 1) {
        for (size_t j = 0; j < engine.jointTracking.size(); ++j) {
            if (IsFixedJoint(bot, j)) {
                engine.jointTracking[j] = tarvo::PoseTrackingParams{};
            }
        }
    }
    return engine;
}

// The fixed joints a jointTracking list of one entry per link gives gains, quoted and
// comma-separated; empty for none.
std::string FixedJointsWithGains(const tarvo::DynamicArray<tarvo::PoseTrackingParams>& tracking, const BotPrefab& bot) {
    std::string names;
    // The size test in the loop condition lets a shared single entry pass without a report, as in
    // EngineParams. The name lookup below needs no bounds check, because IsFixedJoint is false
    // past the end of the joints.
    for (size_t j = 0; tracking.size() > 1 && j < tracking.size(); ++j) {
        if (IsFixedJoint(bot, j) && !IsDefaultTracking(tracking[j])) {
            names += (names.empty() ? "'" : ", '") + std::string(bot.joints[j].name.c_str()) + "'";
        }
    }
    return names;
}

// Six significant digits, trailing zeros dropped, so 0.1f prints as 0.1 and not as its longer
// double value. Infinite values print as inf.
std::string ShortNumber(float value) {
    char text[32];
    std::snprintf(text, sizeof(text), "%g", static_cast<double>(value));
    return text;
}

// Whether no constraint of the lists pulls or damps: every entry's stiffness and damping are 0,
// which is also what an empty list gives (the engine's default gains).
bool HasNoGains(const ControllerTarvoArticulatedPoseParams& params) {
    // Saturation is left out on purpose of the test: it only matters once stiffness or damping is
    // set.
    for (const auto* list : {&params.linkPosTracking, &params.linkRotTracking, &params.jointTracking}) {
        for (const tarvo::PoseTrackingParams& entry : *list) {
            if (entry.stiffness != 0.0f || entry.damping != 0.0f) {
                return false;
            }
        }
    }
    return true;
}

// Compares the lists as written, not their effect: one shared entry differs from a per-link list
// that repeats it.
bool SameTracking(const tarvo::DynamicArray<tarvo::PoseTrackingParams>& a,
                  const tarvo::DynamicArray<tarvo::PoseTrackingParams>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].stiffness != b[i].stiffness || a[i].damping != b[i].damping || a[i].saturation != b[i].saturation) {
            return false;
        }
    }
    return true;
}

// The rotation vector of a unit quaternion, angle in [0, pi].
tarvo::NdArray<float, 3> RotationVector(const tarvo::Quaternion& q) {
    // q and -q are the same rotation; taking the one with w >= 0 gives the shorter way round. For
    // z = 0.7071, w = -0.7071 (270 degrees about z) the signs flip, the angle below becomes pi/2
    // and the result is (0, 0, -pi/2).
    const float sign = q.w < 0.0f ? -1.0f : 1.0f;
    const float vx = sign * q.x, vy = sign * q.y, vz = sign * q.z;
    const float s = std::sqrt(vx * vx + vy * vy + vz * vz);
    // Near zero the sine of the half angle equals the half angle, so twice the vector part is the
    // answer. Dividing by s would fail for the identity, where s is 0.
    if (s < 1e-12f) {
        return {2.0f * vx, 2.0f * vy, 2.0f * vz};
    }
    // atan2 of sine and cosine stays accurate at small angles, where acos of a w close to 1 loses
    // digits. Its second argument is not negative here, which keeps the angle within pi.
    const float angle = 2.0f * std::atan2(s, sign * q.w);
    return {vx / s * angle, vy / s * angle, vz / s * angle};
}

} // namespace

// The index counts degrees of freedom, not joints; dofJointIndices leads from one to the other. An
// index without a valid joint, or a joint that is neither revolute nor prismatic, gets the default
// range.
BotDofRange GetBotDofRange(const BotPrefab& bot, size_t dof) {
    BotDofRange range;
    if (dof >= bot.dofJointIndices.size()) {
        return range;
    }
    const int32_t j = bot.dofJointIndices[dof];
    if (j < 0 || static_cast<size_t>(j) >= bot.joints.size()) {
        return range;
    }
    const BotJointPrefab& joint = bot.joints[static_cast<size_t>(j)];
    if (joint.type != tarvo::ArticulatedJointType::Revolute && joint.type != tarvo::ArticulatedJointType::Prismatic) {
        return range;
    }
    // As the engine reads a range: each limit along the axis, the smaller one below.
    const float length = std::sqrt(SafeDot(joint.axis, joint.axis));
    // Projects a limit vector on the axis, whose length need not be 1: axis (0, 0, 2) and limit
    // (0, 0, 1.5) give 3 / 2 = 1.5. A missing limit or a zero axis becomes NaN, and whatever is
    // not finite counts as no limit.
    const auto along = [&](const std::optional<tarvo::NdArray<float, 3>>& limit) {
        const float value = limit && length > 0.0f ? SafeDot(*limit, joint.axis) / length : std::nanf("");
        return std::isfinite(value) ? std::optional<float>(value) : std::nullopt;
    };
    const std::optional<float> a = along(joint.minLimit);
    const std::optional<float> b = along(joint.maxLimit);
    // The projections can come out swapped when the axis points the negative way: axis (0, 0, -1)
    // with minimum z -0.5 and maximum z 1 gives 0.5 and -1, sorted here to [-1, 0.5]. std::clamp
    // in ClampTargetsToJointLimits needs lower <= upper.
    if (a && b) {
        range.lower = std::min(*a, *b);
        range.upper = std::max(*a, *b);
    } else if (a) {
        // With one limit there is nothing to sort; the other end keeps the default of BotDofRange.
        range.lower = *a;
    } else if (b) {
        range.upper = *b;
    }
    return range;
}

// Changes targets in place. The caller owns warned and must pass the same vector on each call: it
// is what limits the log to one line per degree of freedom when targets arrive every step.
void ClampTargetsToJointLimits(const BotPrefab& bot, tarvo::Span<float> targets, std::vector<bool>& warned) {
    // resize keeps the flags already set and adds only new ones as false; assign would bring the
    // warnings back on every call.
    warned.resize(targets.size(), false);
    for (size_t dof = 0; dof < targets.size(); ++dof) {
        const BotDofRange range = GetBotDofRange(bot, dof);
        const float target = targets[dof];
        const float held = std::clamp(target, range.lower, range.upper);
        // A NaN target passes through std::clamp unchanged and differs even from itself, so it
        // needs its own test. It is left in place without a warning.
        if (held == target || std::isnan(target)) {
            continue;
        }
        targets[dof] = held;
        if (!warned[dof]) {
            warned[dof] = true;
            // Both lookups are unchecked. They rely on the default BotDofRange holding back no
            // target, because a degree of freedom without a valid joint gets that range.
            const BotJointPrefab& joint = bot.joints[static_cast<size_t>(bot.dofJointIndices[dof])];
            ROBOTICS_LOG_WARNING("Joint '%s': the target %s lies outside its limits [%s, %s]; it is held at %s.",
                                 joint.name.c_str(), ShortNumber(target).c_str(), ShortNumber(range.lower).c_str(),
                                 ShortNumber(range.upper).c_str(), ShortNumber(held).c_str());
        }
    }
}

// Produces one record per link in the order of the actor's links, the pairing
// ComputeArticulatedMassMatrix expects. The inertia is stored as the link reports it and is
// rotated to the pose only there.
void BuildArticulatedLinkInertias(tarvo::Actor* actor, tarvo::DynamicArray<ArticulatedLinkInertia>& out,
                                  tarvo::Error& error) {
    // Cleared before anything can fail, so a call made with an error already set also ends with an
    // empty list.
    out.clear();
    const tarvo::Span<const tarvo::ActorHandle> links = LinkHandles(actor, error);
    for (const tarvo::ActorHandle handle : links) {
        tarvo::Actor* link = actor->GetScene()->GetActor(handle);
        if (link == nullptr) {
            TARVO_SET_ERROR(error, "A link of the articulated actor is gone.");
            break;
        }
        // The record is appended before the static test so that indices stay aligned: three links
        // with the first one static still give three records, the first left at its defaults.
        ArticulatedLinkInertia& record = out.emplace_back();
        // A link fixed to the world does not move with the joints: it adds nothing.
        if (link->IsStatic()) {
            continue;
        }
        record.mass = link->GetMass(error);
        record.centerOfMass = link->GetCenterOfMass(error);
        record.inertia = link->GetMomentOfInertia(error);
        if (!error.IsOK()) {
            break;
        }
    }
    // A failure halfway would leave a list shorter than the links, so none of it is kept.
    if (!error.IsOK()) {
        out.clear();
    }
}

// Sums over the links m * Jv^T * Jv + Jw^T * I * Jw, with Jv and Jw the linear and angular halves
// of the link's Jacobian. A single link of mass 2 on one slider along x has Jv = (1, 0, 0) and Jw
// = 0, which gives the 1 x 1 matrix 2. The result is a full symmetric matrix of dofCount squared
// floats.
void ComputeArticulatedMassMatrix(tarvo::Actor* actor, tarvo::Span<const ArticulatedLinkInertia> inertias,
                                  tarvo::Span<const tarvo::TransformRT> linkTransforms, int32_t dofCount,
                                  tarvo::DynamicArray<float>& out, tarvo::Error& error) {
    const tarvo::Span<const tarvo::ActorHandle> links = LinkHandles(actor, error);
    if (!error.IsOK()) {
        return;
    }
    if (dofCount <= 0 || actor->GetNumDofs() != dofCount) {
        TARVO_SET_ERROR(error, "The mass matrix size is not the actor's DOF count.");
        return;
    }
    // The three lists are read with one index below, so their lengths must agree.
    if (inertias.size() != links.size() || linkTransforms.size() != links.size()) {
        TARVO_SET_ERROR(error, "Mass terms need one inertia and one transform per link.");
        return;
    }
    const size_t n = static_cast<size_t>(dofCount);
    // Every link's rows are checked before out is touched, so that a failure leaves it as it was;
    // out's storage is reused from call to call (the control panel calls this every step).
    for (const tarvo::ActorHandle handle : links) {
        tarvo::Actor* link = actor->GetScene()->GetActor(handle);
        // A link that is gone counts as zero rows and fails the size test, as n is at least 1.
        // That is why the second loop uses GetActor's result without testing it.
        const size_t rows = link != nullptr ? link->GetLinkJacobian(error).size() : 0;
        if (!error.IsOK()) {
            return;
        }
        // Three linear and three angular rows of n columns: 42 floats for an actor with 7 degrees
        // of freedom.
        if (rows != 6 * n) {
            TARVO_SET_ERROR(error, "A link's Jacobian does not have six rows of the actor's DOFs.");
            return;
        }
    }
    out.resize(n * n);
    // The links add to out with +=, and resize keeps old values when the size is unchanged, so
    // without the fill each call would add to the last one's matrix.
    std::fill(out.begin(), out.end(), 0.0f);
    for (size_t l = 0; l < links.size(); ++l) {
        const tarvo::Span<const float> jacobian = actor->GetScene()->GetActor(links[l])->GetLinkJacobian(error);
        // Row k, column a of the link's rows: linear velocity of the centre of mass, then angular.
        const auto at = [&](size_t k, size_t a) { return jacobian[k * n + a]; };
        // Done once per link, outside the column loops. The rotation must belong to the same pose
        // as the Jacobians, or the angular part mixes two poses.
        const Matrix3 world = WorldInertia(RotationMatrix(linkTransforms[l].rotation), inertias[l].inertia);
        const float mass = inertias[l].mass;
        for (size_t a = 0; a < n; ++a) {
            // Only columns b >= a are computed; the rest follows by symmetry, which saves nearly
            // half the work for large n.
            for (size_t b = a; b < n; ++b) {
                float value = 0.0f;
                for (size_t p = 0; p < 3; ++p) {
                    // Component p of the world inertia times angular column b; multiplying by
                    // angular column a and summing over p completes the product.
                    const float inertiaTimesJw = world[p][0] * at(3, b) + world[p][1] * at(4, b) + world[p][2] * at(5, b);
                    value += mass * at(p, a) * at(p, b) + at(3 + p, a) * inertiaTimesJw;
                }
                out[a * n + b] += value;
                // A diagonal entry is its own mirror image and would be counted twice.
                if (b != a) {
                    out[b * n + a] += value;
                }
            }
        }
    }
}

// ---- the pose controller

void ControllerTarvoArticulatedPoseParams::SaveToFile(const std::filesystem::path& path, tarvo::Error& error) const {
    if (!error.IsOK()) {
        return;
    }
    // The fields written are those registered in the SR_ block at the top, and LoadFromFile reads
    // through the same type info. A new gains field must be added there and to operator== as well.
    if (!RIdidive::detail::SaveToJsonFile(this, RIdidiveTypeTraits<ControllerTarvoArticulatedPoseParams>::GetTypeInfo(),
                                          path.string().c_str())) {
        SetBotError(error, "Failed to write controller file: ", path.string());
    }
}

void ControllerTarvoArticulatedPoseParams::LoadFromFile(const std::filesystem::path& path, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    // Read as bot files are: a regular file within their limit, never a FIFO waited on.
    std::string text;
    const bool loaded =
        tarvo::ReadRegularFile(path, kMaxBotFileBytes, text, "controller file") == tarvo::RegularFileRead::Ok;
    // Read into a separate object, so that a file that fails halfway leaves the current gains
    // untouched.
    ControllerTarvoArticulatedPoseParams read;
    int issues = 0;
    if (loaded) {
        RIdidive::detail::LoadFromJsonString(&read,
                                             RIdidiveTypeTraits<ControllerTarvoArticulatedPoseParams>::GetTypeInfo(),
                                             text, RIdidive::DeserializeFlags::ReportUnknownFields, issues);
    }
    // One reported issue rejects the whole file. List lengths are not checked here, since no bot
    // is known yet; SetParams does that.
    if (!loaded || issues > 0) {
        SetBotError(error, "Failed to read controller file: ", path.string());
        return;
    }
    *this = std::move(read);
}

bool operator==(const ControllerTarvoArticulatedPoseParams& a, const ControllerTarvoArticulatedPoseParams& b) {
    return SameTracking(a.linkPosTracking, b.linkPosTracking) && SameTracking(a.linkRotTracking, b.linkRotTracking) &&
           SameTracking(a.jointTracking, b.jointTracking);
}

// Keeps the actor's handle and looks it up in the scene at each use, so a destroyed actor is
// noticed. The scene itself is held by pointer and must outlive the controller's use. Nothing is
// attached to the actor until Initialize.
ControllerTarvoArticulatedPose::ControllerTarvoArticulatedPose(const BotPrefab& bot, tarvo::Actor* actor,
                                                               std::string name)
    : Controller(std::move(name)), _scene(actor != nullptr ? actor->GetScene() : nullptr),
      _actor(actor != nullptr ? actor->GetHandle() : tarvo::ActorHandle{}), _worldFromRoot(bot.worldFromRoot),
      _freeRoot(!bot.joints.empty() && bot.joints[0].type == tarvo::ArticulatedJointType::Free),
      _robotName(bot.name.c_str()), _botDofs(bot.dofCount), _links(bot.links.size()), _bot(bot) {
    if (!bot.joints.empty()) {
        _rootJointFrame = bot.joints[0].parentLinkFromJoint;
    }
}

// Can be called before or after Initialize: before, the gains are only stored; after, they also go
// to the engine at once. Lengths are checked first, so a refused call leaves the stored gains as
// they were.
void ControllerTarvoArticulatedPose::SetParams(const ControllerTarvoArticulatedPoseParams& params, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    if (!TrackingListFits(params.linkPosTracking, _links) || !TrackingListFits(params.linkRotTracking, _links) ||
        !TrackingListFits(params.jointTracking, _links)) {
        TARVO_SET_ERROR(error, "Pose controller gains need no entry, one entry or one entry per link.");
        return;
    }
    _params = params;
    // The flag is set only when a warning is really given, so harmless gains first and ignored
    // ones later are still reported, once per controller.
    if (!_ignoredGainsWarned) {
        const std::string fixed = FixedJointsWithGains(_params.jointTracking, _bot);
        if (!fixed.empty()) {
            _ignoredGainsWarned = true;
            ROBOTICS_LOG_WARNING("The pose controller of '%s' ignores the jointTracking gains of its fixed joints %s, "
                                 "which have no controller; fixed joints take {0, 0, -1}.",
                                 _robotName.c_str(), fixed.c_str());
        }
    }
    // _attached is set only after Initialize has found the actor through _scene, so the scene
    // pointer needs no test here.
    if (_attached) {
        if (tarvo::Actor* actor = _scene->GetActor(_actor)) {
            actor->SetPoseControllerParams(EngineParams(_params, _bot), error);
        }
    }
}

// May be called again on an attached controller. With resetTargets the target becomes the actor's
// current pose, so the bot holds where it stands; otherwise the engine's present targets are left
// alone.
void ControllerTarvoArticulatedPose::Initialize(bool resetTargets, tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    tarvo::Actor* actor = _scene != nullptr ? _scene->GetActor(_actor) : nullptr;
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "The pose controller's actor is gone.");
        return;
    }
    if (HasNoGains(_params)) {
        ROBOTICS_LOG_WARNING("The pose controller of '%s' has no gains and holds nothing.", _robotName.c_str());
    }
    // An actor that already has a pose controller gets new gains instead of a second controller.
    if (actor->HasPoseController(error)) {
        actor->SetPoseControllerParams(EngineParams(_params, _bot), error);
    } else {
        actor->AddPoseController(EngineParams(_params, _bot), error);
    }
    if (resetTargets && error.IsOK()) {
        // Sized by the actor's degrees of freedom, which include a free root's six, and not by the
        // bot's joint count.
        _pose.resize(static_cast<size_t>(actor->GetNumDofs()));
        actor->GetArticulatedPose({_pose.data(), _pose.size()}, error);
        actor->ResetTargetPose({_pose.data(), _pose.size()}, error);
    }
    // A failure in any step above leaves this false, and ComputeOutput then refuses to run.
    _attached = error.IsOK();
}

// Safe to repeat: the flag makes a second call return at once. An actor that is already gone
// leaves nothing to remove. Initialize can attach the controller again.
void ControllerTarvoArticulatedPose::Detach() {
    if (!_attached) {
        return;
    }
    _attached = false;
    tarvo::Actor* actor = _scene != nullptr ? _scene->GetActor(_actor) : nullptr;
    tarvo::Error error;
    if (actor != nullptr && actor->HasPoseController(error)) {
        actor->RemovePoseController(error);
    }
}

// Sets the engine's targets and returns no torques; the engine's controller does the tracking. A
// target gives either link transforms or joint positions, and link transforms win when both are
// filled. Joint limits are applied only to joint positions.
void ControllerTarvoArticulatedPose::ComputeOutput(const ControllerTarvoArticulatedPoseObsv& /*observation*/,
                                                   const ControllerTarvoArticulatedPoseTarget& target,
                                                   tarvo::Error& error) {
    if (!error.IsOK()) {
        return;
    }
    tarvo::Actor* actor = _scene != nullptr ? _scene->GetActor(_actor) : nullptr;
    if (!_attached || actor == nullptr) {
        TARVO_SET_ERROR(error, "The pose controller is not initialized on a live actor.");
        return;
    }
    if (!target.linkTransforms.empty()) {
        if (target.linkTransforms.size() != _links) {
            TARVO_SET_ERROR(error, "A pose controller target needs one link transform per link.");
            return;
        }
        actor->SetTargetLinkTransforms({target.linkTransforms.data(), target.linkTransforms.size()}, error);
        return;
    }
    // Positions cover the bot's own degrees of freedom, without the free root's six. With a free
    // root and 12 joints the target has 12 values, the actor's pose has 18, and value i lands at 6
    // + i.
    if (target.jointPositions.size() != static_cast<size_t>(_botDofs)) {
        TARVO_SET_ERROR(error, "A pose controller target needs one joint position per bot DOF.");
        return;
    }
    _pose.resize(static_cast<size_t>(actor->GetNumDofs()));
    // Entries that nothing below writes must be zero, not left over from the previous call.
    std::fill(_pose.begin(), _pose.end(), 0.0f);
    const size_t root = _freeRoot ? 6 : 0;
    if (_freeRoot && _pose.size() >= 6) {
        // The Free joint's motion that takes the bot from where it was built to the target placement.
        const tarvo::TransformRT joint =
            _rootJointFrame.Inverse() * _worldFromRoot.Inverse() * target.worldFromRoot * _rootJointFrame;
        // Three translations, then a rotation vector. A target equal to the built placement makes
        // the product the identity and all six values 0; with identity frames, a target 0.5 higher
        // in z sets only _pose[2] = 0.5.
        const tarvo::NdArray<float, 3> rotation = RotationVector(joint.rotation);
        for (size_t k = 0; k < 3; ++k) {
            _pose[k] = joint.translation[k];
            _pose[3 + k] = rotation[k];
        }
    }
    // The target is const, so the clamping works on a copy, held in a member to reuse its storage.
    // It runs before the root offset is added, because the limits are indexed by bot degree of
    // freedom.
    _clamped = target.jointPositions;
    ClampTargetsToJointLimits(_bot, {_clamped.data(), _clamped.size()}, _clampWarned);
    for (size_t i = 0; i < _clamped.size() && root + i < _pose.size(); ++i) {
        _pose[root + i] = _clamped[i];
    }
    actor->SetArticulatedTargetPose({_pose.data(), _pose.size()}, error);
}

// ---- the context's controller table

RoboticsContext::RoboticsContext() = default;
RoboticsContext::~RoboticsContext() = default;

// Only creates and registers the controller: the caller still has to set its gains and call
// Initialize before ComputeOutput works. On failure an empty handle is returned and the table is
// unchanged.
ControllerHandle RoboticsContext::CreateController(std::string_view type, const BotPrefab& bot, tarvo::Actor* actor,
                                                   std::string_view name, tarvo::Error& error) {
    if (!error.IsOK()) {
        return {};
    }
    if (type != kTarvoArticulatedPoseControllerType) {
        SetBotError(error, "Unknown controller type: ", std::string(type));
        return {};
    }
    if (actor == nullptr || actor->GetType() != tarvo::ActorType::Articulated) {
        TARVO_SET_ERROR(error, "A pose controller needs the bot's articulated actor.");
        return {};
    }
    auto controller = std::make_unique<ControllerTarvoArticulatedPose>(bot, actor, std::string(name));
    std::lock_guard<std::mutex> lock(_controllersMutex);
    // The counter advances under the lock and numbers are not given out again, so a handle to a
    // destroyed controller does not come to mean a newer one.
    const ControllerHandle handle{_nextController++};
    _controllers.emplace(handle.value, std::move(controller));
    return handle;
}

// The table keeps ownership, and the lock covers the lookup only. The pointer is valid until
// DestroyController is called for the handle, so callers must not use it across that call. An
// unknown handle gives null.
Controller* RoboticsContext::GetController(ControllerHandle handle) {
    std::lock_guard<std::mutex> lock(_controllersMutex);
    const auto found = _controllers.find(handle.value);
    return found != _controllers.end() ? found->second.get() : nullptr;
}

// An unknown or already destroyed handle is ignored. Of two threads destroying the same handle,
// one takes the controller out and the other finds nothing.
void RoboticsContext::DestroyController(ControllerHandle handle) {
    std::unique_ptr<Controller> controller;
    {
        std::lock_guard<std::mutex> lock(_controllersMutex);
        const auto found = _controllers.find(handle.value);
        if (found == _controllers.end()) {
            return;
        }
        // Moved out before the erase, which would otherwise destroy the controller before it could
        // detach from the actor.
        controller = std::move(found->second);
        _controllers.erase(found);
    }
    // Runs after the lock is released, so calls into the engine do not hold up other users of the
    // table. The controller is freed when the function returns.
    controller->Detach();
}

} // namespace ordwin::robotics
