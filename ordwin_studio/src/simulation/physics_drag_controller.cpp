/*
 * Lets the user pull a simulated body with a spring that follows a dragged point. The drag calls
 * store an actor, a target and a grab generation under _settingsMutex; PreStep copies them before
 * a step and does the constraint work there, through Build for a new generation, Update while the
 * grab holds and Release once the target is invalid. A rigid body gets a position constraint and
 * optionally a rotation one, a soft body one spring per chosen node, a static body none. The
 * outcome returns through three debug buffers that DrawDebug reads.
 */
#include "simulation/physics_drag_controller.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include "rendering/scene_stage.h"
#include "rendering/viewport.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/debug/debug_draw.h"

namespace ordwin::studio {

using Vec3 = tarvo::NdArray<float, 3>;

namespace {

constexpr float kTwoPi = 6.2831855f;
constexpr int kCallbackOrder = 100;

Vec3 Sub(const Vec3& a, const Vec3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
Vec3 Add(const Vec3& a, const Vec3& b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }
Vec3 Scale(const Vec3& a, float s) { return {a[0] * s, a[1] * s, a[2] * s}; }
float Dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float Length(const Vec3& a) { return std::sqrt(Dot(a, a)); }

// At most limit long; the direction kept.
Vec3 ClampLength(const Vec3& v, float limit) {
    // A vector (3, 4, 0) with limit 2.5 has length 5 and becomes (1.5, 2, 0). A limit of 0 gives
    // the zero vector, and a zero vector comes back unchanged without being divided by its length.
    const float length = Length(v);
    return length > 0.0f && length > limit ? Scale(v, limit / length) : v;
}

bool FiniteAndPositive(float v) { return std::isfinite(v) && v > 0.0f; }
bool FiniteAndNotNegative(float v) { return std::isfinite(v) && (v == 0.0f || v > 0.0f); }

// The fallback of 1 keeps the spring's stiffness above zero, and the divisions by mass defined,
// when the mass cannot be read or is not positive.
float MassOrOne(tarvo::Actor* actor) {
    tarvo::Error error;
    const float mass = actor->GetMass(error);
    return error.IsOK() && mass > 0.0f ? mass : 1.0f;
}

// The first three values of a constraint's force, or nothing when they cannot be read.
std::optional<Vec3> ReadForce(tarvo::Scene* scene, tarvo::ConstraintHandle handle) {
    const tarvo::Constraint* constraint = scene->GetConstraint(handle);
    if (constraint == nullptr) {
        return std::nullopt;
    }
    tarvo::Error error;
    const tarvo::Span<const float> force = constraint->GetConstraintForce(error);
    if (!error.IsOK() || force.size() < 3) {
        return std::nullopt;
    }
    return Vec3{force[0], force[1], force[2]};
}

void DestroyIfPresent(tarvo::Scene* scene, tarvo::ConstraintHandle handle) {
    // A constraint goes with its actor: only one still there is destroyed.
    if (scene->GetConstraint(handle) != nullptr) {
        scene->DestroyConstraint(handle);
    }
}

// The spring's penalty into any constraint record.
void SetPenalty(tarvo::ConstraintParams& params, const GrabSpring& spring) {
    params.stiffness = spring.stiffness;
    params.damping = spring.damping;
    params.saturation = spring.saturation;
}

filament::math::float3 ToRender(const tarvo::CoordinateSpaceConverter& converter, const Vec3& p) {
    const Vec3 q = converter.TransformPoint(p);
    return {q[0], q[1], q[2]};
}

} // namespace

// Turns a wanted response into penalty values that scale with mass, so light and heavy bodies
// follow alike. For mass 2, 1 Hz, ratio 1 and acceleration 100, omega is about 6.28, stiffness 79,
// damping 25.1 and saturation 2.53. Stiffness times saturation is then 200, which is mass times
// maxAcceleration. The frequency must be above zero, or the last division has no finite result.
GrabSpring MakeGrabSpring(float mass, float frequencyHz, float dampingRatio, float maxAcceleration) {
    const float omega = kTwoPi * frequencyHz;
    return {mass * omega * omega, 2.0f * dampingRatio * omega * mass, maxAcceleration / (omega * omega)};
}

// Replaces each unusable number by its default instead of rejecting the whole set. NaN, infinity
// and negatives fall back everywhere; zero is kept except for the two frequencies, which
// MakeGrabSpring divides by.
PhysicsDragSettings ValidateDragSettings(const PhysicsDragSettings& in) {
    const PhysicsDragSettings defaults;
    PhysicsDragSettings out = in;
    const auto positive = [](float& value, float fallback) {
        if (!FiniteAndPositive(value)) {
            value = fallback;
        }
    };
    const auto notNegative = [](float& value, float fallback) {
        if (!FiniteAndNotNegative(value)) {
            value = fallback;
        }
    };
    positive(out.responseFrequencyHz, defaults.responseFrequencyHz);
    notNegative(out.dampingRatio, defaults.dampingRatio);
    notNegative(out.maxAcceleration, defaults.maxAcceleration);
    notNegative(out.maxTargetSpeed, defaults.maxTargetSpeed);
    notNegative(out.maxStretch, defaults.maxStretch);
    positive(out.rotResponseFrequencyHz, defaults.rotResponseFrequencyHz);
    notNegative(out.rotDampingRatio, defaults.rotDampingRatio);
    notNegative(out.maxAngularAcceleration, defaults.maxAngularAcceleration);
    notNegative(out.softGrabRadiusFraction, defaults.softGrabRadiusFraction);
    // At least one node, since a grab without nodes would have no spring.
    out.softGrabMaxNodes = std::max(out.softGrabMaxNodes, 1);
    notNegative(out.debugSphereRadius, defaults.debugSphereRadius);
    return out;
}

// A link pulled on its own drags the rest of its articulated body along, so the spring is sized
// for the sum of the link masses. Grabbing a link of mass 1 in a body with links 1, 4 and 5 gives
// 10. An actor that is no link of an articulated body keeps the mass passed in.
float EffectiveGrabMass(tarvo::Scene* scene, tarvo::ActorHandle handle, float mass) {
    float result = mass;
    scene->ForEachActor([&](tarvo::Actor* actor) {
        if (actor->GetType() != tarvo::ActorType::Articulated) {
            return;
        }
        tarvo::Error error;
        const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
        if (!error.IsOK() || links.size() == 0) {
            return;
        }
        float sum = 0.0f;
        bool grabbed = false;
        for (const tarvo::ActorHandle link : links) {
            grabbed = grabbed || link == handle;
            if (tarvo::Actor* linkActor = scene->GetActor(link); linkActor != nullptr) {
                tarvo::Error massError;
                const float linkMass = linkActor->GetMass(massError);
                // A link whose mass cannot be read adds nothing; if none can be read, the sum
                // stays 0 and the given mass stands.
                if (massError.IsOK() && linkMass > 0.0f) {
                    sum += linkMass;
                }
            }
        }
        if (grabbed && sum > 0.0f) {
            result = sum;
        }
    });
    return result;
}

Vec3 QuaternionToRotationVector(const tarvo::Quaternion& input) {
    // The tiny addend keeps an all-zero quaternion from dividing by zero; it ends up as a zero
    // rotation vector.
    const float norm = input.Norm() + std::numeric_limits<float>::min();
    tarvo::Quaternion q{input.x / norm, input.y / norm, input.z / norm, input.w / norm};
    // q and -q are the same rotation. Taking the one with w not negative gives the shorter way
    // round: 270 degrees about z comes out as 90 degrees about -z.
    if (q.w < 0.0f) {
        q = {-q.x, -q.y, -q.z, -q.w};
    }
    const float s = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z);
    // Each inverse function is used where it is accurate: acos is poor for w near 1 and asin for s
    // near 1. The min calls keep rounding just above 1 from yielding NaN.
    const float half = q.w < s ? std::acos(std::min(q.w, 1.0f)) : std::asin(std::min(s, 1.0f));
    const float angle = 2.0f * half;
    // Near zero angle the axis cannot be found by dividing by s, so an arbitrary unit axis stands
    // in; the angle scaled onto it is almost zero anyway.
    const Vec3 axis = s > 1e-9f ? Vec3{q.x / s, q.y / s, q.z / s} : Vec3{1.0f, 0.0f, 0.0f};
    return Scale(axis, angle);
}

// Positions are packed as x, y, z relative to the root, so node 2 reads values 6 to 8. The index
// is not checked here; callers must pass a node inside the span.
Vec3 NodeWorldPosition(const tarvo::TransformRT& root, tarvo::Span<const float> positions, int32_t node) {
    const size_t i = static_cast<size_t>(node) * 3;
    return root.TransformPoint({positions[i], positions[i + 1], positions[i + 2]});
}

// Picks the nodes that a soft grab pulls, nearest first. The first pass stores world positions,
// squared distances, the bounding box and the closest node; the second collects the nodes within a
// radius. With no nodes, or no finite distance, closest keeps its initial value and the node list
// stays empty, which BuildSoftGrab tests as a negative index.
SoftNodeSelection SelectSoftGrabNodes(const tarvo::TransformRT& root, tarvo::Span<const float> positions,
                                      const Vec3& target, float radiusFraction, int32_t maxNodes) {
    SoftNodeSelection selection;
    const auto count = static_cast<int32_t>(positions.size() / 3);
    selection.worldPositions.reserve(static_cast<size_t>(count));
    Vec3 low{std::numeric_limits<float>::max(), std::numeric_limits<float>::max(), std::numeric_limits<float>::max()};
    Vec3 high = Scale(low, -1.0f);
    float best = std::numeric_limits<float>::infinity();
    std::vector<float> distances(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) {
        const Vec3 w = NodeWorldPosition(root, positions, i);
        selection.worldPositions.push_back(w);
        for (int axis = 0; axis < 3; ++axis) {
            low[axis] = std::min(low[axis], w[axis]);
            high[axis] = std::max(high[axis], w[axis]);
        }
        const Vec3 d = Sub(w, target);
        distances[static_cast<size_t>(i)] = Dot(d, d);
        // Strictly closer only: the lowest index wins a tie and NaN never wins.
        if (distances[static_cast<size_t>(i)] < best) {
            best = distances[static_cast<size_t>(i)];
            selection.closest = i;
        }
    }
    if (selection.closest < 0) {
        return selection;
    }
    // The radius follows the size of the body: a box of 3 by 4 by 0 has a diagonal of 5, so a
    // fraction of 0.1 reaches 0.5. The distances are squared, hence the comparison with 0.25.
    const float radius = radiusFraction * Length(Sub(high, low));
    for (int32_t i = 0; i < count; ++i) {
        if (distances[static_cast<size_t>(i)] <= radius * radius) {
            selection.nodes.emplace_back(distances[static_cast<size_t>(i)], i);
        }
    }
    // The grab point can lie further from every node than the radius, or the radius can be 0. The
    // closest node alone then carries the grab.
    if (selection.nodes.empty()) {
        selection.nodes.emplace_back(best, selection.closest);
    }
    // Pairs sort by distance and then by index, so the cut below drops the furthest nodes and the
    // closest one stays at the front.
    std::sort(selection.nodes.begin(), selection.nodes.end());
    if (selection.nodes.size() > static_cast<size_t>(maxNodes)) {
        selection.nodes.resize(static_cast<size_t>(std::max(maxNodes, 1)));
    }
    return selection;
}

PhysicsDragController::PhysicsDragController(TarvoAsyncScene& liveScene, const SceneStage* stage,
                                             const PhysicsDragSettings& settings,
                                             const tarvo::CoordinateSpaceConverter& renderToPhysics)
    : _liveScene(liveScene), _stage(stage), _renderToPhysics(renderToPhysics),
      _settings(ValidateDragSettings(settings)), _debugFront(std::make_unique<DragDebugState>()),
      _debugMiddle(std::make_unique<DragDebugState>()), _debugBack(std::make_unique<DragDebugState>()) {
    _asyncScene = liveScene.GetAsyncScene();
    // With no scene to step, no callback is registered and the actor map stays empty, so BeginDrag
    // finds no actor and returns false.
    if (_asyncScene == nullptr) {
        return;
    }
    _asyncScene->QueueCommand([this](tarvo::Scene* scene) { BuildActorMap(scene); });
    // The command captures this and fills _actorMap from the scene's side. Waiting makes the map
    // complete before FindDragActor reads it, which happens without a lock.
    _asyncScene->WaitForQueuedCommands();
    _preStepHandle = _asyncScene->RegisterPreStepCallback(
        "PhysicsDragController", [this](const tarvo::StepInfo& info) { PreStep(info); }, kCallbackOrder);
}

PhysicsDragController::~PhysicsDragController() {
    // The callback captures this, so it must be cancelled before the object goes. That is done
    // only if the live scene still hands out the same async scene; after a swap the stored pointer
    // no longer stands for the current one.
    if (_asyncScene != nullptr && _liveScene.GetAsyncScene() == _asyncScene && _preStepHandle.IsValid()) {
        _asyncScene->CancelCallback(_preStepHandle);
    }
}

// Maps names to the handles that can be grabbed. Links of an articulated body are entered one by
// one, the body itself is not. Unnamed actors are left out, and of two actors with the same name
// the later one visited wins.
void PhysicsDragController::BuildActorMap(tarvo::Scene* scene) {
    _actorMap.clear();
    const auto enter = [this](tarvo::Actor* actor) {
        const char* name = actor->GetName();
        if (name != nullptr && name[0] != '\0') {
            _actorMap[name] = actor->GetHandle();
        }
    };
    scene->ForEachActor([&](tarvo::Actor* actor) {
        switch (actor->GetType()) {
        case tarvo::ActorType::Rigid:
            enter(actor);
            break;
        case tarvo::ActorType::Soft: {
            tarvo::Error ignored;
            // Asked for up front so that node positions are being produced by the time a soft body
            // is grabbed. An error can be ignored here because BuildSoftGrab checks the read
            // itself.
            actor->RegisterQuery(tarvo::QueryType::NodePositions, ignored);
            enter(actor);
            break;
        }
        case tarvo::ActorType::Articulated: {
            tarvo::Error error;
            const tarvo::Span<const tarvo::ActorHandle> links = actor->GetNestedLinkActors(error);
            if (!error.IsOK()) {
                break;
            }
            for (const tarvo::ActorHandle link : links) {
                if (tarvo::Actor* linkActor = scene->GetActor(link); linkActor != nullptr) {
                    enter(linkActor);
                }
            }
            break;
        }
        default:
            break;
        }
    });
}

// Goes from the rendered object to its staged actor and from that actor's name to the physics
// handle, so a body can be dragged only if both sides use the same name.
std::optional<tarvo::ActorHandle> PhysicsDragController::FindDragActor(const tarvo_renderer::SceneObject* object) const {
    if (object == nullptr || _stage == nullptr) {
        return std::nullopt;
    }
    const int index = _stage->FindStagedActor(object);
    if (index < 0 || index >= _stage->GetStagedActorCount()) {
        return std::nullopt;
    }
    const auto found = _actorMap.find(_stage->GetStagedActors()[static_cast<size_t>(index)].name);
    if (found == _actorMap.end()) {
        return std::nullopt;
    }
    return found->second;
}

Vec3 PhysicsDragController::ToPhysicsPosition(const filament::math::float3& point) const {
    return _renderToPhysics.TransformPoint({point.x, point.y, point.z});
}

bool PhysicsDragController::BeginDrag(const tarvo_renderer::SceneObject* object,
                                      const filament::math::float3& renderPoint) {
    const std::optional<tarvo::ActorHandle> actor = FindDragActor(object);
    if (!actor) {
        return false;
    }
    BeginDragOnActor(*actor, ToPhysicsPosition(renderPoint));
    return true;
}

void PhysicsDragController::BeginDragOnActor(tarvo::ActorHandle actor, const Vec3& physicsPoint) {
    {
        std::lock_guard<std::mutex> lock(_settingsMutex);
        _dragActor = actor;
        _target = physicsPoint;
        _targetValid = true;
        // A new generation forces a fresh Build even when one drag ends and the next begins
        // between two steps. PreStep would then never see _targetValid as false and would
        // otherwise keep the old constraints.
        ++_grabGeneration;
    }
    _uiDragging = true;
}

void PhysicsDragController::UpdateDrag(const filament::math::float3& renderPoint) {
    if (_uiDragging) {
        UpdateDragPhysics(ToPhysicsPosition(renderPoint));
    }
}

void PhysicsDragController::UpdateDragPhysics(const Vec3& physicsPoint) {
    if (!_uiDragging) {
        return;
    }
    std::lock_guard<std::mutex> lock(_settingsMutex);
    // The generation stays as it is, so the next PreStep moves the existing spring instead of
    // building a new one.
    _target = physicsPoint;
}

void PhysicsDragController::EndDrag() {
    if (!_uiDragging) {
        return;
    }
    // The constraints are not touched here. The next PreStep sees the invalid target and releases
    // them, which keeps scene changes inside the step callback.
    _uiDragging = false;
    std::lock_guard<std::mutex> lock(_settingsMutex);
    _targetValid = false;
}

void PhysicsDragController::SetSettings(const PhysicsDragSettings& settings) {
    const PhysicsDragSettings valid = ValidateDragSettings(settings);
    std::lock_guard<std::mutex> lock(_settingsMutex);
    const PhysicsDragSettings& old = _settings;
    // These values are built into the constraints or decide which nodes are picked, so changing
    // one mid-drag needs a new Build. Speed, stretch and sphere radius are read afresh at each use
    // and need none. Both sides of the comparison are validated, so a NaN cannot look like a
    // change.
    const bool rebuild = valid.responseFrequencyHz != old.responseFrequencyHz ||
                         valid.dampingRatio != old.dampingRatio || valid.maxAcceleration != old.maxAcceleration ||
                         valid.enableRotationConstraint != old.enableRotationConstraint ||
                         valid.rotResponseFrequencyHz != old.rotResponseFrequencyHz ||
                         valid.rotDampingRatio != old.rotDampingRatio ||
                         valid.maxAngularAcceleration != old.maxAngularAcceleration ||
                         valid.softGrabRadiusFraction != old.softGrabRadiusFraction ||
                         valid.softGrabMaxNodes != old.softGrabMaxNodes;
    if (_targetValid && rebuild) {
        ++_grabGeneration;
    }
    // Must come after the comparison, because old is a reference to _settings and not a copy.
    _settings = valid;
}

PhysicsDragSettings PhysicsDragController::GetSettings() const {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    return _settings;
}

uint64_t PhysicsDragController::GetGrabGeneration() const {
    std::lock_guard<std::mutex> lock(_settingsMutex);
    return _grabGeneration;
}

// Reader's end of a triple buffer. The front buffer belongs to this side and the back one to the
// publisher; the middle one changes hands under _debugMutex. With nothing new since the last call,
// the previous state is returned again, so drawing faster than stepping does not flicker.
DragDebugState PhysicsDragController::TakeDebugState() {
    std::lock_guard<std::mutex> lock(_debugMutex);
    if (_debugFresh) {
        std::swap(_debugFront, _debugMiddle);
        _debugFresh = false;
    }
    return *_debugFront;
}

void PhysicsDragController::DrawDebug(tarvo_renderer::DebugDraw* draw, std::vector<WorldLabel>* labels,
                                      const tarvo::CoordinateSpaceConverter& physicsToRender) {
    if (draw == nullptr || !_uiDragging) {
        return;
    }
    const DragDebugState state = TakeDebugState();
    // Before the first step of a drag, or while a build waits for data, there is no grab to show.
    if (!state.active) {
        return;
    }
    const filament::math::float3 grab = ToRender(physicsToRender, state.grabPoint);
    const filament::math::float3 target = ToRender(physicsToRender, state.target);
    // Orange marks a grab pulled by springs, grey a static body, which gets the line but no force
    // label.
    const filament::math::float4 color =
        state.springGrab ? filament::math::float4{1.0f, 0.5f, 0.0f, 1.0f} : filament::math::float4{0.5f, 0.5f, 0.5f, 1.0f};
    const float radius = GetSettings().debugSphereRadius;
    draw->DrawSolidSphere(grab, radius, color, 16, 24, false);
    draw->DrawSolidSphere(target, radius, color, 16, 24, false);
    draw->DrawLine(grab, target, color);
    if (state.springGrab && labels != nullptr) {
        char text[32];
        // The buffer holds 31 characters and the terminator; snprintf cuts a longer number instead
        // of writing past the end.
        std::snprintf(text, sizeof(text), "%.3f N", static_cast<double>(state.forceMagnitude));
        AddWorldLabel(*labels, text, target, color, {0.0f, -18.0f});
    }
}

void PhysicsDragController::PublishDebugState(const DragDebugState& state) {
    *_debugBack = state;
    // The back buffer is filled before locking since the reader does not touch it; the lock covers
    // just the swap. A state that was not taken in time is replaced by the newer one.
    std::lock_guard<std::mutex> lock(_debugMutex);
    std::swap(_debugBack, _debugMiddle);
    _debugFresh = true;
}

// Brings the grab back to empty and can be repeated at no harm, since each flag and list is
// cleared once handled. PreStep calls it on every step without a drag. Clearing all four flags
// matters: PreStep reads them to choose between Update, Publish and Build.
void PhysicsDragController::Release(tarvo::Scene* scene) {
    if (_hasRigidConstraint) {
        DestroyIfPresent(scene, _rigidConstraint);
        _rigidConstraint = {};
        _hasRigidConstraint = false;
    }
    if (_hasRotationConstraint) {
        DestroyIfPresent(scene, _rotationConstraint);
        _rotationConstraint = {};
        _hasRotationConstraint = false;
    }
    for (const SoftGrabSpring& spring : _springs) {
        DestroyIfPresent(scene, spring.constraint);
    }
    _springs.clear();
    _staticGrab = false;
    _buildFailed = false;
    _softGrab = false;
}

void PhysicsDragController::ReleaseGrab(tarvo::Scene* scene) { Release(scene); }

void PhysicsDragController::PreStep(const tarvo::StepInfo& info) {
    tarvo::Scene* scene = info.scene;
    bool valid = false;
    tarvo::ActorHandle actor;
    Vec3 target{};
    uint64_t generation = 0;
    PhysicsDragSettings settings;
    {
        std::lock_guard<std::mutex> lock(_settingsMutex);
        valid = _targetValid;
        actor = _dragActor;
        target = _target;
        generation = _grabGeneration;
        settings = _settings;
    }
    if (!valid) {
        Release(scene);
        PublishDebugState({});
        return;
    }
    if (generation != _builtGeneration) {
        Build(scene, actor, target, generation, settings);
        return;
    }
    // A failed build also goes to Update, not back to Build, so creation is not attempted again at
    // each step; a new generation is what triggers the next attempt.
    if (_hasRigidConstraint || !_springs.empty() || _buildFailed) {
        Update(scene, actor, target, info.dt, settings);
    } else if (_staticGrab) {
        Publish(scene, actor, target);
    } else {
        // The last build was waiting for data (the actor or its node positions).
        Build(scene, actor, target, generation, settings);
    }
}

void PhysicsDragController::Build(tarvo::Scene* scene, tarvo::ActorHandle handle, const Vec3& target,
                                  uint64_t generation, const PhysicsDragSettings& settings) {
    Release(scene);
    _grabbedNode = -1;
    tarvo::Actor* actor = scene->GetActor(handle);
    // The generation is not yet recorded as built here, so the next step tries again.
    if (actor == nullptr) {
        PublishDebugState({});
        return;
    }
    const tarvo::TransformRT root = actor->GetRootTransform();
    _springTarget = target;
    // Recorded before the soft build, which may still have to wait for node positions. In that
    // case no flag is set and PreStep reaches Build through its last branch.
    _builtGeneration = generation;
    if (actor->IsStatic()) {
        _staticGrab = true;
        // A static body cannot be pulled, so the touched point is just remembered in body space
        // for the debug line.
        _localGrabPoint = root.Inverse().TransformPoint(target);
    } else if (actor->GetType() == tarvo::ActorType::Soft) {
        if (!BuildSoftGrab(scene, handle, target, settings)) {
            return;
        }
    } else {
        BuildRigidGrab(scene, handle, target, settings);
    }
    Publish(scene, handle, target);
}

void PhysicsDragController::BuildRigidGrab(tarvo::Scene* scene, tarvo::ActorHandle handle, const Vec3& target,
                                           const PhysicsDragSettings& settings) {
    tarvo::Actor* actor = scene->GetActor(handle);
    const tarvo::TransformRT root = actor->GetRootTransform();
    // The target is stored in body space and also used as the constraint's target, so the spring
    // starts with no stretch and the body does not jump. A rebuild mid-drag takes the point of the
    // body frame that lies at the target then.
    _localGrabPoint = root.Inverse().TransformPoint(target);
    const float mass = MassOrOne(actor);
    const float effective = EffectiveGrabMass(scene, handle, mass);
    const GrabSpring spring =
        MakeGrabSpring(effective, settings.responseFrequencyHz, settings.dampingRatio, settings.maxAcceleration);

    tarvo::ScopedError error(tarvo::LogChannel::Error);
    tarvo::RigidPivotPositionConstraintParams params;
    SetPenalty(params, spring);
    params.targetPosition = target;
    params.localPosition = _localGrabPoint;
    params.actor = handle;
    if (tarvo::Constraint* constraint = scene->CreateRigidPivotPositionConstraint(params, error);
        constraint != nullptr) {
        // Without this query ReadForce would have no force to read for the label.
        constraint->RegisterQuery(tarvo::QueryType::ConstraintForce, error);
        _rigidConstraint = constraint->GetHandle();
        _hasRigidConstraint = true;
    }
    // Only the position constraint decides success. If the rotation part is skipped or fails
    // below, the body can still be dragged and turns freely.
    _buildFailed = !_hasRigidConstraint;
    if (!settings.enableRotationConstraint || !_hasRigidConstraint) {
        return;
    }
    tarvo::Error inertiaError;
    const tarvo::NdArray<float, 6> inertia = actor->GetMomentOfInertia(inertiaError);
    if (!inertiaError.IsOK()) {
        return;
    }
    // One scalar is made from the mean of entries 0, 3 and 5, enlarged like the mass for an
    // articulated body. With mass 2, effective mass 10 and entries 0.1, 0.2 and 0.3, it is 5 * 0.6
    // / 3 = 1.
    const float inertiaEffective = (effective / mass) * (inertia[0] + inertia[3] + inertia[5]) / 3.0f;
    // Written as a negated comparison so that NaN is turned away along with zero and negatives.
    if (!(inertiaEffective > 0.0f)) {
        return;
    }
    const GrabSpring rotation = MakeGrabSpring(inertiaEffective, settings.rotResponseFrequencyHz,
                                               settings.rotDampingRatio, settings.maxAngularAcceleration);
    tarvo::RigidPivotRotationConstraintParams rotationParams;
    SetPenalty(rotationParams, rotation);
    // Holds the orientation that the body has at the time of the build. Update moves just the
    // position target, so this one stays until the next Build.
    rotationParams.targetRotation = QuaternionToRotationVector(root.rotation);
    rotationParams.localRotation = {0.0f, 0.0f, 0.0f};
    rotationParams.actor = handle;
    if (tarvo::Constraint* constraint = scene->CreateRigidPivotRotationConstraint(rotationParams, error);
        constraint != nullptr) {
        _rotationConstraint = constraint->GetHandle();
        _hasRotationConstraint = true;
    }
}

bool PhysicsDragController::BuildSoftGrab(tarvo::Scene* scene, tarvo::ActorHandle handle, const Vec3& target,
                                          const PhysicsDragSettings& settings) {
    tarvo::Actor* actor = scene->GetActor(handle);
    tarvo::Error readError;
    const tarvo::Span<const float> positions = actor->GetNodePositions(readError);
    if (!readError.IsOK() || positions.size() < 3) {
        // Node positions arrive after the first step: tried again on the next.
        PublishDebugState({});
        return false;
    }
    const SoftNodeSelection selection = SelectSoftGrabNodes(actor->GetRootTransform(), positions, target,
                                                            settings.softGrabRadiusFraction, settings.softGrabMaxNodes);
    if (selection.closest < 0) {
        PublishDebugState({});
        return false;
    }
    _softGrab = true;
    _grabbedNode = selection.closest;
    // The pull starts at the closest node and not at the target, so no spring is stretched at
    // first; Update then walks it towards the target at limited speed.
    _springTarget = selection.worldPositions[static_cast<size_t>(selection.closest)];
    // The mass is shared out so that all springs together are as stiff as one for the whole body:
    // mass 6 over 3 nodes gives 2 each. The list holds at least one node once closest is valid.
    const float nodeMass = MassOrOne(actor) / static_cast<float>(selection.nodes.size());
    const GrabSpring spring =
        MakeGrabSpring(nodeMass, settings.responseFrequencyHz, settings.dampingRatio, settings.maxAcceleration);
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    for (const auto& [distance, node] : selection.nodes) {
        const Vec3& w = selection.worldPositions[static_cast<size_t>(node)];
        tarvo::DeformableNodePositionConstraintParams params;
        SetPenalty(params, spring);
        params.nodeIndex = node;
        params.position = w;
        params.actor = handle;
        if (tarvo::Constraint* constraint = scene->CreateDeformableNodePositionConstraint(params, error);
            constraint != nullptr) {
            constraint->RegisterQuery(tarvo::QueryType::ConstraintForce, error);
            // The offset from the closest node keeps the grabbed patch in shape: each node is
            // pulled to the moving target plus its own offset, not to a single point.
            _springs.push_back({constraint->GetHandle(), Sub(w, _springTarget)});
        }
    }
    // Some springs may fail to be created; the grab counts as failed only when none exists.
    _buildFailed = _springs.empty();
    return true;
}

void PhysicsDragController::Update(tarvo::Scene* scene, tarvo::ActorHandle handle, const Vec3& target, double dt,
                                   const PhysicsDragSettings& settings) {
    tarvo::Actor* actor = scene->GetActor(handle);
    if (actor == nullptr) {
        // The body went mid-drag (its constraints with it): let go of whatever is left.
        Release(scene);
        PublishDebugState({});
        return;
    }
    // Limits how far the spring target travels in a step: at speed 10 and dt 0.01 it moves at most
    // 0.1, however far the pointer jumped. It catches up over later steps.
    _springTarget = Add(_springTarget, ClampLength(Sub(target, _springTarget),
                                                   settings.maxTargetSpeed * static_cast<float>(dt)));
    const Vec3 anchor = CurrentGrabPoint(actor);
    // Done after the speed limit so that the final target lies within maxStretch of the grabbed
    // point. If the body is stuck, the target waits near it and the pull does not keep growing.
    _springTarget = Add(anchor, ClampLength(Sub(_springTarget, anchor), settings.maxStretch));

    tarvo::ScopedError error(tarvo::LogChannel::Error);
    if (_softGrab) {
        for (const SoftGrabSpring& spring : _springs) {
            // The constraint may have gone since it was built, so each handle is looked up anew at
            // every step.
            if (tarvo::Constraint* constraint = scene->GetConstraint(spring.constraint); constraint != nullptr) {
                constraint->SetTargetPosition(Add(_springTarget, spring.offset), error);
            }
        }
    } else if (_hasRigidConstraint) {
        if (tarvo::Constraint* constraint = scene->GetConstraint(_rigidConstraint); constraint != nullptr) {
            constraint->SetTargetPosition(_springTarget, error);
        }
    }
    Publish(scene, handle, target);
}

Vec3 PhysicsDragController::CurrentGrabPoint(tarvo::Actor* actor) const {
    const tarvo::TransformRT root = actor->GetRootTransform();
    if (!_softGrab) {
        return root.TransformPoint(_localGrabPoint);
    }
    // The grabbed node where it is now; the spring target while the positions cannot be read.
    tarvo::Error readError;
    const tarvo::Span<const float> positions = actor->GetNodePositions(readError);
    // The last value of the node must also lie inside the span, hence the + 2. If the read fails,
    // the returned spring target makes the stretch measured in Update zero for that step.
    if (readError.IsOK() && _grabbedNode >= 0 && static_cast<size_t>(_grabbedNode) * 3 + 2 < positions.size()) {
        return NodeWorldPosition(root, positions, _grabbedNode);
    }
    return _springTarget;
}

// Reports the grab after a build or update. For a static body it shows the raw target; for springs
// it shows _springTarget, the limited point that the body is really pulled to.
void PhysicsDragController::Publish(tarvo::Scene* scene, tarvo::ActorHandle handle, const Vec3& target) {
    tarvo::Actor* actor = scene->GetActor(handle);
    if (actor == nullptr) {
        PublishDebugState({});
        return;
    }
    const Vec3 grab = CurrentGrabPoint(actor);
    if (_staticGrab) {
        PublishDebugState({true, false, grab, target, 0.0f});
        return;
    }
    // Reached after a failed build: the grab still exists for PreStep but has no spring to draw.
    if (!_hasRigidConstraint && _springs.empty()) {
        PublishDebugState({});
        return;
    }
    float force = 0.0f;
    if (_softGrab) {
        Vec3 sum{};
        for (const SoftGrabSpring& spring : _springs) {
            // Forces are added as vectors before taking the length, so opposite pulls cancel: (3,
            // 0, 0) and (-1, 0, 0) show as 2, not 4. A force that cannot be read counts as zero.
            sum = Add(sum, ReadForce(scene, spring.constraint).value_or(Vec3{}));
        }
        force = Length(sum);
    } else {
        force = Length(ReadForce(scene, _rigidConstraint).value_or(Vec3{}));
    }
    PublishDebugState({true, true, grab, _springTarget, force});
}

void BindSceneObjectDragHooks(Viewport& viewport, const std::unique_ptr<PhysicsDragController>& controller) {
    // The hooks keep the address of the unique_ptr, not of the controller, so the controller can
    // be reset or replaced while they stay bound. The unique_ptr itself must therefore outlive the
    // hooks and stay where it is. While it is empty, a drag start returns false and the other two
    // hooks do nothing.
    const std::unique_ptr<PhysicsDragController>* holder = &controller;
    viewport.onDragStart = [holder](tarvo_renderer::SceneObject* object, filament::math::float3 point) {
        return *holder != nullptr && (*holder)->BeginDrag(object, point);
    };
    viewport.onDragUpdate = [holder](filament::math::float3 point) {
        if (*holder != nullptr) {
            (*holder)->UpdateDrag(point);
        }
    };
    viewport.onDragEnd = [holder] {
        if (*holder != nullptr) {
            (*holder)->EndDrag();
        }
    };
}

} // namespace ordwin::studio
