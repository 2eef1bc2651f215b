#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "tarvo_core/utils/handle.h"

namespace tarvo {
class AsyncScene;
class Context;
class CoordinateSpaceConverter;
class Scene;
} // namespace tarvo
namespace tarvo_renderer {
class DebugDraw;
}

namespace ordwin::studio {

// The engine's debug-draw primitives of one step, handed from the simulation to the UI. Colours
// are packed with red in the lowest byte.
struct DebugDrawBuffer {
    std::vector<float> linePoints;  // three floats a point; points 2k and 2k + 1 form line k
    std::vector<uint32_t> lineColors;  // one a point
    std::vector<float> sphereCenters;  // three floats a sphere
    std::vector<float> sphereRadii;
    std::vector<uint32_t> sphereColors;

    void Clear();
};

// One of the engine's debug-draw systems as the settings list it.
struct DebugDrawFeature {
    std::string name;
    std::string description;
    bool enabledByDefault = false;
};

// The schedule of real-time pacing, shared by the wrapper and its time source.
struct RealTimePacer {
    double stepSeconds = 0.01;
    int64_t nextDeadline = 0;  // steady clock, nanoseconds
    bool started = false;
};

// A time source that starts one step of max(stepSeconds, 1 ms) at most once per step of wall time:
// it sleeps until half a millisecond before the deadline and spins the rest. A caller more than
// one step behind restarts the schedule from now instead of catching up.
std::function<double()> MakeRealTimePacingCallback(std::shared_ptr<RealTimePacer> pacer);

// The engine's debug-draw systems in its order, read once per process from a temporary scene of
// the context (empty until a context is given).
const std::vector<DebugDrawFeature>& GetDebugDrawFeatures(tarvo::Context* context);
// The stored choice for the feature, else its default.
bool IsDebugDrawFeatureEnabled(const PhysicsDebugSettings& settings, const DebugDrawFeature& feature);

// The step rate after one more measurement: the instant rate of the steps over the elapsed time,
// smoothed by 0.9 once a rate exists.
float SmoothedStepRate(float previousRate, uint32_t newSteps, double elapsedSeconds);

// Which physics settings the open asset gives itself (they then apply at the start of a run).
struct AssetSceneOverrides {
    bool gravityFromAsset = false;
    bool solverFromAsset = false;
};

// What the debug-draw settings widget changed this frame.
struct DebugDrawSettingsEdit {
    bool enabledToggled = false;
    int changedFeature = -1;
};
// The switch and the list of the engine's debug-draw systems, editing the settings in place.
DebugDrawSettingsEdit ShowDebugDrawSettings(tarvo::Context* context, PhysicsDebugSettings& settings);

// The studio's handle on one live simulation: an asynchronous scene of the engine context with the
// physics settings applied, a static ground plane, the owner's set-up and tear-down hooks, optional
// real-time pacing, the measured step rate and the engine's debug drawing carried to the UI. The
// physics scene is touched only in queued commands and step callbacks. UI thread only, except
// where said.
class TarvoAsyncScene {
public:
    TarvoAsyncScene();
    ~TarvoAsyncScene();
    TarvoAsyncScene(const TarvoAsyncScene&) = delete;
    TarvoAsyncScene& operator=(const TarvoAsyncScene&) = delete;

    // The owner's hooks. The scene ones run on the simulation thread (created: after the ground
    // plane; before destroy: just before the scene goes); the two registration hooks run on the UI
    // thread after creation and return a callback handle the wrapper cancels first at destruction;
    // the destroyed hook runs on the UI thread once the scene is gone.
    void OnSceneCreated(std::function<void(tarvo::Scene*)> fn) { _onSceneCreated = std::move(fn); }
    void OnBeforeDestroy(std::function<void(tarvo::Scene*)> fn) { _onSceneDestroying = std::move(fn); }
    void RegisterPreStepHook(std::function<tarvo::CallbackHandle(tarvo::AsyncScene*)> fn) {
        _registerCallbacksA = std::move(fn);
    }
    void RegisterPostStepHook(std::function<tarvo::CallbackHandle(tarvo::AsyncScene*)> fn) {
        _registerCallbacksB = std::move(fn);
    }
    void OnDestroyed(std::function<void()> fn) { _onSceneDestroyed = std::move(fn); }

    void Setup(tarvo::Context* context, std::string sceneName);
    // Taken at the next CreateScene or ApplySceneSettings.
    void SetPhysicsSettings(const PhysicsSettings& settings) { _settings = settings; }
    PhysicsSettings& GetPhysicsSettings() { return _settings; }
    void SetGroundPlaneHeight(float height) { _groundPlaneHeight = height; }
    // The height of the live scene's ground plane: none without a live scene or when the settings
    // gave it none. Also in the before-destroy hook.
    std::optional<float> GetLiveGroundPlaneHeight() const { return _liveGroundPlaneHeight; }
    const std::string& GetSceneName() const { return _sceneName; }

    // Starts a fresh simulation (a live one is destroyed first, with its hooks).
    void CreateScene(const std::string& name, bool startPaused);
    void DestroyTarvoScene();
    // The scene and solver sections to the live scene.
    void ApplySceneSettings();
    void SetFixedTimeStep(double seconds);

    void EnableDebugDraw(bool enabled);
    void ToggleDebugDraw() { EnableDebugDraw(!_settings.debug.enabled); }
    bool IsDebugDrawEnabled() const { return _settings.debug.enabled; }
    // Once a frame: the freshest primitives into the renderer's debug draw, converted to its space.
    void DrawDebugGeometry(tarvo_renderer::DebugDraw* draw, const tarvo::CoordinateSpaceConverter& converter);
    // The freshest primitives (the last ones kept until a fresher step arrives). UI thread.
    const DebugDrawBuffer& TakeDebugDrawBuffer();

    void UpdateStepRate();
    float GetStepRate() const { return HasScene() ? _stepRate : 0.0f; }

    bool HasScene() const { return _asyncScene != nullptr; }
    tarvo::AsyncScene* GetAsyncScene() const { return _asyncScene; }
    void Pause(bool pause);
    void RequestStepThenPause();
    bool IsPaused() const;

    // Play / pause, step and stop buttons, centred at the cursor of the viewport's window.
    void ShowPlaybackControls();
    // The width of the three playback buttons in the current font.
    static float PlaybackControlsWidth();
    // Space, Right Arrow and Escape, pressed this frame with no modifier held.
    void HandleShortcuts();
    void ShowPhysicsSettingsWindow(const char* title, bool* open, const AssetSceneOverrides& overrides);

private:
    void QueueDebugDrawSystem(int index, bool enabled);

    std::function<void(tarvo::Scene*)> _onSceneCreated;
    std::function<void(tarvo::Scene*)> _onSceneDestroying;
    std::function<tarvo::CallbackHandle(tarvo::AsyncScene*)> _registerCallbacksA;
    std::function<tarvo::CallbackHandle(tarvo::AsyncScene*)> _registerCallbacksB;
    std::function<void()> _onSceneDestroyed;
    tarvo::Context* _context = nullptr;
    std::string _sceneName;
    tarvo::AsyncScene* _asyncScene = nullptr;
    tarvo::CallbackHandle _callbackHandleA;
    tarvo::CallbackHandle _callbackHandleB;
    float _stepRate = 0.0f;
    std::atomic<uint32_t> _stepCount{0};
    uint32_t _lastStepCount = 0;
    std::chrono::steady_clock::time_point _lastRateTime;
    tarvo::CallbackHandle _updateStatsHandle;
    std::mutex _debugDrawMutex;
    std::unique_ptr<DebugDrawBuffer> _debugDrawFront;
    std::unique_ptr<DebugDrawBuffer> _debugDrawMiddle;
    std::unique_ptr<DebugDrawBuffer> _debugDrawBack;
    bool _debugDrawFresh = false;
    tarvo::CallbackHandle _debugDrawHandle;
    PhysicsSettings _settings;
    float _groundPlaneHeight = 0.0f;
    std::optional<float> _liveGroundPlaneHeight;
    std::shared_ptr<RealTimePacer> _pacer;
};

} // namespace ordwin::studio
