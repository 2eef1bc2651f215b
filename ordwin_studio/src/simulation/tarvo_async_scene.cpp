/*
 * Runs the life of a live physics scene and carries data between its simulation thread and the UI.
 * Creating a scene first ends the previous one, then sets the stepping, queues the set-up work,
 * waits for it and registers the post-step callbacks. Ending a scene cancels the owner's callbacks
 * and lets its hook run on the scene before the scene is destroyed. Changes to a live scene go in
 * as queued commands holding copies of their values; debug primitives come back through three
 * swapped buffers under a mutex, and the step count through an atomic.
 */
#include "simulation/tarvo_async_scene.h"

#include <algorithm>
#include <thread>

#include "tarvo_core/utils/coordinate_space.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_renderer/debug/debug_draw.h"

namespace ordwin::studio {

namespace {

constexpr int kCallbackOrder = 100;
// A sleep may wake late, so the pacer stops sleeping this long before its deadline and spins
// through the rest.
constexpr int64_t kSpinNanoseconds = 500000;
constexpr double kStepRateSmoothing = 0.9;

// The steady clock never jumps when the system time is changed, so deadlines built on it stay
// valid.
int64_t SteadyNanoseconds() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// The pointer must lead to three readable floats; callers pass the start of a triple inside a flat
// array.
filament::math::float3 ToRenderPoint(const tarvo::CoordinateSpaceConverter& converter, const float* p) {
    const tarvo::NdArray<float, 3> q = converter.TransformPoint({p[0], p[1], p[2]});
    return {q[0], q[1], q[2]};
}

// Red sits in the lowest byte and alpha in the highest: 0xFF0000FF unpacks to red 1, green 0, blue
// 0, alpha 1.
filament::math::float4 UnpackColor(uint32_t packed) {
    return {static_cast<float>(packed & 0xFFu) / 255.0f, static_cast<float>((packed >> 8) & 0xFFu) / 255.0f,
            static_cast<float>((packed >> 16) & 0xFFu) / 255.0f, static_cast<float>((packed >> 24) & 0xFFu) / 255.0f};
}

} // namespace

void DebugDrawBuffer::Clear() {
    linePoints.clear();
    lineColors.clear();
    sphereCenters.clear();
    sphereRadii.clear();
    sphereColors.clear();
}

// The returned callback waits until the next step is due and then gives the step's length in
// seconds. It shares ownership of the pacer, so the state survives for as long as the scene holds
// the callback, even after the member pointing to it is replaced.
std::function<double()> MakeRealTimePacingCallback(std::shared_ptr<RealTimePacer> pacer) {
    return [pacer]() {
        // A step of zero or less is raised to one millisecond, so the deadlines keep moving
        // forward.
        const double step = std::max(pacer->stepSeconds, 0.001);
        const auto stepNs = static_cast<int64_t>(step * 1e9);
        const int64_t now = SteadyNanoseconds();
        int64_t deadline = now;
        if (pacer->started) {
            // With 10 ms steps and a deadline at 10 ms, a call at 15 ms returns at once and the
            // next deadline is 20, which catches up. A call at 25 ms is past 20, so the schedule
            // restarts and the next deadline is 35.
            if (now > pacer->nextDeadline + stepNs) {
                // More than a step behind: restart from now rather than burst to catch up.
                pacer->nextDeadline = now;
            }
            deadline = pacer->nextDeadline;
        } else {
            // The first call does not wait: its deadline is the present moment, and the schedule
            // counts from there.
            pacer->started = true;
            pacer->nextDeadline = now;
        }
        const int64_t remaining = deadline - SteadyNanoseconds();
        if (remaining > kSpinNanoseconds) {
            std::this_thread::sleep_for(std::chrono::nanoseconds(remaining - kSpinNanoseconds));
        }
        while (SteadyNanoseconds() < deadline) {
        }
        // Advances from the deadline and not from the time of waking, so small delays do not add
        // up over many steps.
        pacer->nextDeadline += stepNs;
        return step;
    };
}

// Learns the systems from a temporary scene, which is destroyed again once they are read. The list
// is kept for the life of the process and shared by later calls whatever context they pass; while
// it is still empty, the next call with a context tries again.
const std::vector<DebugDrawFeature>& GetDebugDrawFeatures(tarvo::Context* context) {
    static std::vector<DebugDrawFeature> features;
    if (features.empty() && context != nullptr) {
        tarvo::Scene* scene = context->CreateScene("debug_draw_feature_query");
        if (scene != nullptr) {
            const tarvo::DebugDraw* draw = scene->GetDebugDraw();
            for (int i = 0; draw != nullptr && i < draw->GetNumSystems(); ++i) {
                features.push_back({std::string(draw->GetSystemName(i)), std::string(draw->GetSystemDescription(i)),
                                    draw->IsSystemEnabled(i)});
            }
            context->DestroyScene(scene);
        }
    }
    return features;
}

// A stored choice wins, whether on or off; the engine's default applies only when the name has no
// entry.
bool IsDebugDrawFeatureEnabled(const PhysicsDebugSettings& settings, const DebugDrawFeature& feature) {
    const auto found = settings.features.find(feature.name);
    return found != settings.features.end() ? found->second : feature.enabledByDefault;
}

// Blends the newest rate into the old one to steady the display. From 60, 5 steps in 0.05 s are an
// instant rate of 100 and give 0.9 * 60 + 0.1 * 100 = 64. With no earlier rate the instant one is
// taken whole, so the display does not climb slowly from zero.
float SmoothedStepRate(float previousRate, uint32_t newSteps, double elapsedSeconds) {
    if (elapsedSeconds <= 0.0) {
        return previousRate;
    }
    const double instant = static_cast<double>(newSteps) / elapsedSeconds;
    if (previousRate <= 0.0f) {
        return static_cast<float>(instant);
    }
    return static_cast<float>(kStepRateSmoothing * previousRate + (1.0 - kStepRateSmoothing) * instant);
}

// All three buffers exist from the start, so the swaps only exchange pointers and a read before
// the first step finds an empty buffer instead of null.
TarvoAsyncScene::TarvoAsyncScene()
    : _debugDrawFront(std::make_unique<DebugDrawBuffer>()), _debugDrawMiddle(std::make_unique<DebugDrawBuffer>()),
      _debugDrawBack(std::make_unique<DebugDrawBuffer>()) {}

TarvoAsyncScene::~TarvoAsyncScene() {
    // The owner is being destroyed around us: its hooks may reach members already gone, so the
    // scene ends without them.
    _onSceneCreated = nullptr;
    _onSceneDestroying = nullptr;
    _onSceneDestroyed = nullptr;
    // The context may have ended the async scene already. Its pointer and handles are then
    // dropped, and the call below returns at once instead of using a dead scene.
    if (_asyncScene != nullptr && _context != nullptr && !_context->IsValidAsyncScene(_asyncScene)) {
        _asyncScene = nullptr;
        _callbackHandleA = {};
        _callbackHandleB = {};
    }
    DestroyTarvoScene();
}

// Only stores its arguments. It has to come before CreateScene, which logs an error and gives up
// while the context is null.
void TarvoAsyncScene::Setup(tarvo::Context* context, std::string sceneName) {
    _context = context;
    _sceneName = std::move(sceneName);
}

// Replaces any current scene with a new one. When it returns after a success, the queued set-up,
// including the creation hook, has run and the callbacks are registered; after a failure there is
// no scene.
void TarvoAsyncScene::CreateScene(const std::string& name, bool startPaused) {
    if (_context == nullptr) {
        TARVO_LOG_ERROR("Failed to create async scene because context was null! Did you forget to call Initialize?");
        return;
    }
    DestroyTarvoScene();
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        _asyncScene = _context->CreateAsyncScene(name, error);
        if (!error.error.IsOK() || _asyncScene == nullptr) {
            TARVO_LOG_ERROR("Failed to create async scene");
            // An error can come together with a scene, so a half-made one is destroyed and the
            // pointer cleared, which later calls read as having no scene.
            if (_asyncScene != nullptr) {
                _context->DestroyAsyncScene(_asyncScene);
                _asyncScene = nullptr;
            }
            return;
        }
    }
    if (startPaused) {
        _asyncScene->Pause(true);
    }
    // Queues gravity and the solver ahead of the creation hook's command below.
    ApplySceneSettings();

    // Both values are read here on the calling thread and captured by copy, so the command does
    // not read the settings while the UI may be editing them.
    const bool groundPlane = _settings.studio.groundPlane;
    const float height = _groundPlaneHeight;
    // Records the height this run was built with, apart from the setting, which may change while
    // the scene lives. Empty means the run has no ground plane.
    _liveGroundPlaneHeight = groundPlane ? std::optional<float>(height) : std::nullopt;
    _asyncScene->QueueCommand([this, groundPlane, height](tarvo::Scene* scene) {
        if (groundPlane) {
            tarvo::ScopedError error(tarvo::LogChannel::Error);
            tarvo::RigidActorParams params;
            params.name = "StudioGroundPlane";
            params.shape = scene->GetContext()->CreatePlaneShape({0.0f, 0.0f, 1.0f}, height, error);
            params.isStatic = true;
            // The actor is created only when its shape was made without an error. The creation
            // hook below runs either way.
            if (error.error.IsOK()) {
                scene->CreateRigidActor(params, error);
            }
        }
        if (_onSceneCreated) {
            _onSceneCreated(scene);
        }
    });

    // The flags are passed by position: entry i of the feature list belongs to debug-draw system
    // i, so the order must be kept.
    const std::vector<DebugDrawFeature>& features = GetDebugDrawFeatures(_context);
    std::vector<bool> flags;
    flags.reserve(features.size());
    for (const DebugDrawFeature& feature : features) {
        flags.push_back(IsDebugDrawFeatureEnabled(_settings.debug, feature));
    }
    const bool debugEnabled = _settings.debug.enabled;
    _asyncScene->QueueCommand([debugEnabled, flags](tarvo::Scene* scene) {
        tarvo::DebugDraw* draw = scene->GetDebugDraw();
        draw->SetEnabled(debugEnabled);
        for (int i = 0; i < draw->GetNumSystems() && i < static_cast<int>(flags.size()); ++i) {
            draw->SetSystemEnabled(i, flags[static_cast<size_t>(i)]);
        }
    });
    // Blocks until the set-up commands have run, so the callbacks registered below can rely on
    // what the creation hook built.
    _asyncScene->WaitForQueuedCommands();

    if (_registerCallbacksA) {
        _callbackHandleA = _registerCallbacksA(_asyncScene);
    }
    if (_registerCallbacksB) {
        _callbackHandleB = _registerCallbacksB(_asyncScene);
    }
    _debugDrawHandle = _asyncScene->RegisterPostStepCallback(
        "TarvoBots::DebugDraw",
        [this](const tarvo::StepInfo& info) {
            // The back buffer belongs to the simulation thread, so it is filled without the lock.
            _debugDrawBack->Clear();
            const tarvo::DebugDrawPrimitives primitives = info.scene->GetDebugDraw()->Collect();
            for (const tarvo::NdArray<float, 3>& p : primitives.linePositions) {
                _debugDrawBack->linePoints.insert(_debugDrawBack->linePoints.end(), {p[0], p[1], p[2]});
            }
            _debugDrawBack->lineColors.assign(primitives.lineColors.begin(), primitives.lineColors.end());
            for (const tarvo::NdArray<float, 3>& p : primitives.spherePositions) {
                _debugDrawBack->sphereCenters.insert(_debugDrawBack->sphereCenters.end(), {p[0], p[1], p[2]});
            }
            _debugDrawBack->sphereRadii.assign(primitives.sphereRadii.begin(), primitives.sphereRadii.end());
            _debugDrawBack->sphereColors.assign(primitives.sphereColors.begin(), primitives.sphereColors.end());
            // Held for the swap alone, so the UI never waits for the copying above. A frame the UI
            // has not taken yet is replaced and its storage refilled by the next step.
            std::lock_guard<std::mutex> lock(_debugDrawMutex);
            std::swap(_debugDrawBack, _debugDrawMiddle);
            _debugDrawFresh = true;
        },
        kCallbackOrder);
    // The count and its reference go back to zero before the counting callback is registered; a
    // value left from the last run would make the new count look old to UpdateStepRate.
    _lastStepCount = 0;
    _stepRate = 0.0f;
    _stepCount.store(0, std::memory_order_relaxed);
    _lastRateTime = std::chrono::steady_clock::now();
    _updateStatsHandle = _asyncScene->RegisterPostStepCallback(
        "TarvoBots::UpdateStats",
        [this](const tarvo::StepInfo&) { _stepCount.fetch_add(1, std::memory_order_relaxed); }, kCallbackOrder);
}

// Ends the scene in a fixed order and does nothing without one, so it may be called repeatedly.
void TarvoAsyncScene::DestroyTarvoScene() {
    if (_asyncScene == nullptr) {
        return;
    }
    // The owner's callbacks are cancelled before its destroying hook runs, so that hook may
    // release what they use.
    if (_callbackHandleA.IsValid()) {
        _asyncScene->CancelCallback(_callbackHandleA);
    }
    if (_callbackHandleB.IsValid()) {
        _asyncScene->CancelCallback(_callbackHandleB);
    }
    _callbackHandleA = {};
    _callbackHandleB = {};
    if (_onSceneDestroying) {
        // The hook needs the scene while it still exists, so it runs as a command and is waited
        // for before the destruction below.
        _asyncScene->QueueCommand([this](tarvo::Scene* scene) { _onSceneDestroying(scene); });
        _asyncScene->WaitForQueuedCommands();
    }
    _asyncScene->GetContext()->DestroyAsyncScene(_asyncScene);
    _asyncScene = nullptr;
    _liveGroundPlaneHeight.reset();
    _debugDrawHandle = {};
    _updateStatsHandle = {};
    _pacer.reset();
    // Runs after the pointer is cleared, so an owner that asks from this hook finds no scene and
    // IsPaused returns true.
    if (_onSceneDestroyed) {
        _onSceneDestroyed();
    }
    // The last frame's primitives stay shown; nothing is pending any more.
    TakeDebugDrawBuffer();
}

// Pushes the stored settings to the live scene, or does nothing without one; CreateScene calls it
// again for the next. Stepping parameters are set directly, while gravity and the solver go
// through the command queue.
void TarvoAsyncScene::ApplySceneSettings() {
    if (_asyncScene == nullptr) {
        return;
    }
    // Starts from the scene's current parameters, so fields not set here keep their values.
    tarvo::AsyncStepParams params = _asyncScene->GetAsyncStepParams();
    params.useFixedTimeStep = _settings.scene.useFixedTimeStep;
    params.fixedTimeStepSeconds = _settings.scene.fixedTimeStepSeconds;
    // Pacing needs a fixed step, since its callback always returns the same length. Each call
    // makes a new pacer, so the schedule starts afresh and the callback being replaced keeps its
    // own state.
    if (_settings.scene.useFixedTimeStep && _settings.scene.throttleToRealTime) {
        _pacer = std::make_shared<RealTimePacer>();
        _pacer->stepSeconds = _settings.scene.fixedTimeStepSeconds;
        params.timeStepCallback = MakeRealTimePacingCallback(_pacer);
    } else {
        params.timeStepCallback = nullptr;
        _pacer.reset();
    }
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        _asyncScene->SetAsyncStepParams(params, error);
        if (!error.error.IsOK()) {
            TARVO_LOG_ERROR("Failed to set async step params on scene");
        }
    }
    // Copies for the command, which must not read the members while the UI edits them.
    const PhysicsSceneSettings scene = _settings.scene;
    const tarvo::SolverParams solver = _settings.solver;
    _asyncScene->QueueCommand([scene, solver](tarvo::Scene* physics) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        physics->SetGravity(scene.gravity);
        physics->SetSolverParams(solver, error);
    });
}

void TarvoAsyncScene::SetFixedTimeStep(double seconds) {
    _settings.scene.fixedTimeStepSeconds = seconds;
    ApplySceneSettings();
}

// The choice is stored even without a scene, and CreateScene applies it to the next one.
void TarvoAsyncScene::EnableDebugDraw(bool enabled) {
    _settings.debug.enabled = enabled;
    if (_asyncScene != nullptr) {
        _asyncScene->QueueCommand([enabled](tarvo::Scene* scene) { scene->GetDebugDraw()->SetEnabled(enabled); });
    }
}

// Switches the system in the live scene only; the caller stores the choice in the settings. The
// index is checked inside the command, where the scene's number of systems can be asked.
void TarvoAsyncScene::QueueDebugDrawSystem(int index, bool enabled) {
    if (_asyncScene == nullptr) {
        return;
    }
    _asyncScene->QueueCommand([index, enabled](tarvo::Scene* scene) {
        tarvo::DebugDraw* draw = scene->GetDebugDraw();
        if (index >= 0 && index < draw->GetNumSystems()) {
            draw->SetSystemEnabled(index, enabled);
        }
    });
}

void TarvoAsyncScene::DrawDebugGeometry(tarvo_renderer::DebugDraw* draw,
                                        const tarvo::CoordinateSpaceConverter& converter) {
    if (_asyncScene == nullptr || draw == nullptr || !_settings.debug.enabled) {
        return;
    }
    const DebugDrawBuffer& front = TakeDebugDrawBuffer();
    // Uses only as many points as have both a position and a colour. Two points make a line drawn
    // in the first one's colour, and an odd last point is left out: 7 points give 3 lines.
    const size_t points = std::min(front.linePoints.size() / 3, front.lineColors.size());
    for (size_t k = 0; k + 1 < points; k += 2) {
        draw->DrawLine(ToRenderPoint(converter, &front.linePoints[3 * k]),
                       ToRenderPoint(converter, &front.linePoints[3 * (k + 1)]), UnpackColor(front.lineColors[k]));
    }
    const size_t spheres =
        std::min({front.sphereCenters.size() / 3, front.sphereRadii.size(), front.sphereColors.size()});
    for (size_t i = 0; i < spheres; ++i) {
        draw->DrawSphere(ToRenderPoint(converter, &front.sphereCenters[3 * i]), front.sphereRadii[i],
                         UnpackColor(front.sphereColors[i]), 32);
    }
}

// Returns the newest frame, or the previous one again when no step has arrived. The reference
// stays good after the lock is released because the simulation swaps only the back and middle
// buffers; it holds until the next call here.
const DebugDrawBuffer& TarvoAsyncScene::TakeDebugDrawBuffer() {
    std::lock_guard<std::mutex> lock(_debugDrawMutex);
    if (_debugDrawFresh) {
        std::swap(_debugDrawFront, _debugDrawMiddle);
        _debugDrawFresh = false;
    }
    return *_debugDrawFront;
}

void TarvoAsyncScene::UpdateStepRate() {
    if (_asyncScene == nullptr) {
        return;
    }
    const uint32_t count = _stepCount.load(std::memory_order_relaxed);
    // With no new step, as while paused, the last rate stays and the reference time is not moved.
    if (count <= _lastStepCount) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const double elapsed = std::chrono::duration<double>(now - _lastRateTime).count();
    // If the clock has not advanced, the new steps are left uncounted for the next call instead of
    // being divided by zero.
    if (elapsed > 0.0) {
        _stepRate = SmoothedStepRate(_stepRate, count - _lastStepCount, elapsed);
        _lastStepCount = count;
        _lastRateTime = now;
    }
}

void TarvoAsyncScene::Pause(bool pause) {
    if (_asyncScene != nullptr) {
        _asyncScene->Pause(pause);
    }
}

void TarvoAsyncScene::RequestStepThenPause() {
    if (_asyncScene != nullptr) {
        _asyncScene->RequestStepThenPause();
    }
}

// Having no scene counts as paused, so callers that must tell the two apart ask HasScene first.
bool TarvoAsyncScene::IsPaused() const { return _asyncScene == nullptr || _asyncScene->IsPaused(); }

} // namespace ordwin::studio
