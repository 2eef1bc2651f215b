#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <math/vec3.h>

#include "app/app_settings.h"
#include "rendering/world_labels.h"
#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/handle.h"
#include "tarvo_core/utils/transform.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {
class Actor;
class AsyncScene;
class Scene;
struct StepInfo;
} // namespace tarvo
namespace tarvo_renderer {
class DebugDraw;
class SceneObject;
} // namespace tarvo_renderer

namespace ordwin::studio {

class SceneStage;
class TarvoAsyncScene;
class Viewport;

// What the simulation hands the UI after every step of a drag.
struct DragDebugState {
    bool active = false;
    bool springGrab = true;  // false only for a grab on a static actor
    tarvo::NdArray<float, 3> grabPoint{};  // physics space
    tarvo::NdArray<float, 3> target{};  // physics space
    float forceMagnitude = 0.0f;  // newtons
};

// One spring of a soft-body grab: its constraint and its node's offset from the grab point.
struct SoftGrabSpring {
    tarvo::ConstraintHandle constraint;
    tarvo::NdArray<float, 3> offset{};
};

// The spring a grab builds on a body of mass m: stiffness m w^2 and damping 2 z w m for w = 2 pi f,
// with the elastic force capped at m a (saturation a / w^2).
struct GrabSpring {
    float stiffness = 0.0f;
    float damping = 0.0f;
    float saturation = 0.0f;
};
GrabSpring MakeGrabSpring(float mass, float frequencyHz, float dampingRatio, float maxAcceleration);

// Invalid fields take their defaults one by one (never a NaN spring); at least one soft node.
PhysicsDragSettings ValidateDragSettings(const PhysicsDragSettings& settings);

// The mass a grab pulls with: the whole articulated body's when the actor is one of its links.
float EffectiveGrabMass(tarvo::Scene* scene, tarvo::ActorHandle handle, float mass);
tarvo::NdArray<float, 3> QuaternionToRotationVector(const tarvo::Quaternion& q);
tarvo::NdArray<float, 3> NodeWorldPosition(const tarvo::TransformRT& root, tarvo::Span<const float> positions,
                                           int32_t node);
// The nodes a soft grab springs: those within the radius of the target (else the closest alone),
// closest first, equal distances by index, at most maxNodes.
struct SoftNodeSelection {
    int32_t closest = -1;
    std::vector<std::pair<float, int32_t>> nodes;  // squared distance, node index
    std::vector<tarvo::NdArray<float, 3>> worldPositions;  // of every node
};
SoftNodeSelection SelectSoftGrabNodes(const tarvo::TransformRT& root, tarvo::Span<const float> positions,
                                      const tarvo::NdArray<float, 3>& target, float radiusFraction,
                                      int32_t maxNodes);

// Mouse dragging of live bodies. On the UI thread it turns the viewport's drag gestures into a
// target in physics space; on the simulation thread its pre-step callback turns the target into a
// spring on the grabbed body (and optionally a soft orientation lock), moves the spring a little
// every step, releases it when the drag ends and publishes what it did for the UI to draw.
class PhysicsDragController {
public:
    PhysicsDragController(TarvoAsyncScene& liveScene, const SceneStage* stage, const PhysicsDragSettings& settings,
                          const tarvo::CoordinateSpaceConverter& renderToPhysics);
    ~PhysicsDragController();
    PhysicsDragController(const PhysicsDragController&) = delete;
    PhysicsDragController& operator=(const PhysicsDragController&) = delete;

    // Simulation thread: name to handle of every rigid and soft actor and articulated link.
    void BuildActorMap(tarvo::Scene* scene);
    std::optional<tarvo::ActorHandle> FindDragActor(const tarvo_renderer::SceneObject* object) const;
    tarvo::NdArray<float, 3> ToPhysicsPosition(const filament::math::float3& point) const;

    bool BeginDrag(const tarvo_renderer::SceneObject* object, const filament::math::float3& renderPoint);
    // The same on a known actor with the grab point in physics space.
    void BeginDragOnActor(tarvo::ActorHandle actor, const tarvo::NdArray<float, 3>& physicsPoint);
    void UpdateDrag(const filament::math::float3& renderPoint);
    void UpdateDragPhysics(const tarvo::NdArray<float, 3>& physicsPoint);
    void EndDrag();
    bool IsDragging() const { return _uiDragging; }
    void SetSettings(const PhysicsDragSettings& settings);
    PhysicsDragSettings GetSettings() const;
    uint64_t GetGrabGeneration() const;
    const std::unordered_map<std::string, tarvo::ActorHandle>& GetActorMap() const { return _actorMap; }

    void DrawDebug(tarvo_renderer::DebugDraw* draw, std::vector<WorldLabel>* labels,
                   const tarvo::CoordinateSpaceConverter& physicsToRender);
    // The newest published record (UI thread; takes a fresh one first).
    DragDebugState TakeDebugState();

    // Simulation thread, before every step.
    void PreStep(const tarvo::StepInfo& info);
    // Simulation thread: destroys the grab's constraints (before the scene goes).
    void ReleaseGrab(tarvo::Scene* scene);

private:
    void Release(tarvo::Scene* scene);
    void Build(tarvo::Scene* scene, tarvo::ActorHandle actor, const tarvo::NdArray<float, 3>& target, uint64_t generation,
               const PhysicsDragSettings& settings);
    void BuildRigidGrab(tarvo::Scene* scene, tarvo::ActorHandle actor, const tarvo::NdArray<float, 3>& target,
                        const PhysicsDragSettings& settings);
    bool BuildSoftGrab(tarvo::Scene* scene, tarvo::ActorHandle actor, const tarvo::NdArray<float, 3>& target,
                       const PhysicsDragSettings& settings);
    void Update(tarvo::Scene* scene, tarvo::ActorHandle actor, const tarvo::NdArray<float, 3>& target, double dt,
                const PhysicsDragSettings& settings);
    void Publish(tarvo::Scene* scene, tarvo::ActorHandle actor, const tarvo::NdArray<float, 3>& target);
    // The grab point on the body as it is now: the grabbed node of a soft grab, else the local grab
    // point carried by the body's root transform.
    tarvo::NdArray<float, 3> CurrentGrabPoint(tarvo::Actor* actor) const;
    void PublishDebugState(const DragDebugState& state);

    TarvoAsyncScene& _liveScene;
    tarvo::AsyncScene* _asyncScene = nullptr;
    const SceneStage* _stage = nullptr;
    tarvo::CoordinateSpaceConverter _renderToPhysics;
    tarvo::CallbackHandle _preStepHandle;
    std::unordered_map<std::string, tarvo::ActorHandle> _actorMap;

    // Shared with the simulation, under _settingsMutex.
    mutable std::mutex _settingsMutex;
    PhysicsDragSettings _settings;
    bool _targetValid = false;
    tarvo::ActorHandle _dragActor;
    tarvo::NdArray<float, 3> _target{};
    uint64_t _grabGeneration = 0;

    bool _uiDragging = false;

    // Simulation thread only.
    tarvo::ConstraintHandle _rigidConstraint;
    bool _hasRigidConstraint = false;
    tarvo::ConstraintHandle _rotationConstraint;
    bool _hasRotationConstraint = false;
    bool _staticGrab = false;
    bool _buildFailed = false;
    bool _softGrab = false;
    int32_t _grabbedNode = -1;
    std::vector<SoftGrabSpring> _springs;
    uint64_t _builtGeneration = 0;
    tarvo::NdArray<float, 3> _localGrabPoint{};
    tarvo::NdArray<float, 3> _springTarget{};

    std::mutex _debugMutex;
    std::unique_ptr<DragDebugState> _debugFront;
    std::unique_ptr<DragDebugState> _debugMiddle;
    std::unique_ptr<DragDebugState> _debugBack;
    bool _debugFresh = false;
};

// The viewport's drag hooks forward to whatever controller the pointer holds at the time.
void BindSceneObjectDragHooks(Viewport& viewport, const std::unique_ptr<PhysicsDragController>& controller);

} // namespace ordwin::studio
