// The viewport in the started studio with injected input: a staged prefab of two boxes, clicks
// that select, framing, the gizmo toolbar's keys, the transform gizmo, the drag gesture's depth,
// resizing, screenshots, the statistics overlay and where the selection highlight lands.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "asset_test_util.h"
#include "editors/live_editor_view.h"
#include "imguios/imgui_compat.h"
#include "live_simulation_fixtures.h"
#include "rendering/camera_controller.h"
#include "rendering/render_target.h"
#include "rendering/renderer.h"
#include "rendering/scene_stage.h"
#include "rendering/viewport.h"
#include "simulation/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_prefab_types.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"
#include "ui/icons.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

using filament::math::float3;
using tarvo_renderer::SceneObject;

constexpr float kWidth = 640.0f;
constexpr float kHeight = 480.0f;

class ViewportTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        WriteObjCube(_workspace / "box.obj");
        _viewport = Viewport::Create(_studio.get(), _studio->GetGraphicsSettings().view);
        _stage = std::make_unique<SceneStage>(_studio.get(), "ViewportTestStage");
        _stage->SetScene(_viewport->GetScene());
        _viewport->SetStage(_stage.get());
        tarvo::prefab::ScenePrefab prefab;
        for (float x : {-1.0f, 1.0f}) {
            tarvo::prefab::RigidActorPrefab box;
            box.name = x < 0.0f ? "a" : "b";
            box.renderModel = (_workspace / "box.obj").string();
            box.translation = {0.0f, x, 0.0f};
            prefab.actors.rigid.push_back(box);
        }
        ASSERT_TRUE(_stage->StagePrefab(prefab, _workspace.string(), StageDisplayMode::RenderOnly));
        ASSERT_EQ(_stage->GetStagedActorCount(), 2);
        _a = _stage->GetStagedActors()[0].primaryObject;
        _b = _stage->GetStagedActors()[1].primaryObject;
        ASSERT_NE(_a, nullptr);
        ASSERT_NE(_b, nullptr);
        _viewport->onSelectionChanged = [this](const std::vector<SceneObject*>&) { ++_notifications; };
        // Two frames: the image and the target take their size, then the home view ends its glide.
        Frame();
        _viewport->FocusCameraOnAll(float3{1.0f, 1.0f, 0.5f});
        Frame(1.0f);
        Frame();
    }
    void TearDown() override {
        _stage.reset();
        _viewport.reset();
        StartedStudioTest::TearDown();
    }

    // One UI frame of the viewport's window at the origin, rendered first like an editor does.
    void Frame(float deltaTime = 1.0f / 60.0f, float wheel = 0.0f, const std::function<void()>& inside = {}) {
        _viewport->Render(*_studio->GetStudioRenderer());
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1024.0f, 768.0f);
        io.DisplayFramebufferScale = ImVec2(1.0f, 1.0f);
        io.DeltaTime = deltaTime;
        io.MousePos = _mouse;
        io.MouseDown[0] = _left;
        io.MouseWheel = wheel;
        io.KeyCtrl = _ctrl;
        io.KeyAlt = false;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(_windowSize);
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.0f, 0.0f));
        ImGui::Begin("ViewportUnderTest", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        ImGui::PopStyleVar();
        if (_contents) {
            _contents();
        } else {
            _viewport->ShowViewportContents(_cameraControls);
        }
        if (inside) {
            inside();
        }
        ImGui::End();
        if (_otherWindow) {
            ImGui::SetNextWindowPos(ImVec2(700.0f, 0.0f));
            ImGui::Begin("OtherWindow", nullptr, ImGuiWindowFlags_NoSavedSettings);
            ImGui::End();
        }
        ImGui::EndFrame();
    }
    // Where a renderer-space point shows in the window (points).
    ImVec2 OnScreen(const float3& point) const {
        const tarvo_renderer::Scene* scene = _viewport->GetScene();
        const filament::math::double4 clip =
            scene->GetCameraProjectionMatrix() * scene->GetCameraViewMatrix() * filament::math::double4(point, 1.0);
        return ImVec2(static_cast<float>((clip.x / clip.w * 0.5 + 0.5) * _windowSize.x),
                      static_cast<float>((0.5 - clip.y / clip.w * 0.5) * _windowSize.y));
    }
    ImVec2 Centre(const SceneObject* object) const { return OnScreen(object->GetAABB().center); }
    // Press and release without moving, then a frame for the pick's answer.
    void Click(ImVec2 at) {
        _mouse = at;
        Frame();
        _left = true;
        Frame();
        _left = false;
        Frame();
        Frame();
    }
    // The side of the toolbars' buttons, in the toolbar's font, after a frame.
    float ToolbarButtonSize() {
        float button = 0.0f;
        Frame(1.0f / 60.0f, 0.0f, [&] {
            ImGui::PushFont(_studio->GetFont("Roboto Regular Small"));
            button = _viewport->GetToolbarButtonSize();
            ImGui::PopFont();
        });
        return button;
    }
    void PressKey(int key) {
        ImGui::GetIO().KeysDown[key] = true;
        Frame();
        ImGui::GetIO().KeysDown[key] = false;
        Frame();
    }

    std::unique_ptr<Viewport> _viewport;
    std::unique_ptr<SceneStage> _stage;
    SceneObject* _a = nullptr;
    SceneObject* _b = nullptr;
    int _notifications = 0;
    ImVec2 _mouse{-100.0f, -100.0f};
    ImVec2 _windowSize{kWidth, kHeight};
    bool _left = false;
    bool _ctrl = false;
    bool _cameraControls = false;
    bool _otherWindow = false;
    // Drawn in place of the bare viewport when set (an editor's tab around it).
    std::function<void()> _contents;
};

TEST_F(ViewportTest, ClicksSelectDeselectAndReportEmptySpace) {
    Click(Centre(_a));
    ASSERT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_a});
    EXPECT_EQ(_notifications, 1);
    Click(Centre(_b));
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_b}) << "another object replaces it";
    EXPECT_EQ(_notifications, 2);
    Click(Centre(_b));
    EXPECT_TRUE(_viewport->GetSelection().empty()) << "clicking the only selected object deselects it";
    EXPECT_EQ(_notifications, 3);
    // Empty space (above the boxes, no ground behind) with nothing selected is still reported.
    Click(ImVec2(kWidth / 2.0f, 5.0f));
    EXPECT_TRUE(_viewport->GetSelection().empty());
    EXPECT_EQ(_notifications, 4);
}

// The stage shows the selection through highlight copies drawn by the viewport's extra pass.
TEST_F(ViewportTest, SelectionIsHighlightedThroughTheHighlightPass) {
    EXPECT_FALSE(_viewport->HasHighlightPass());
    _viewport->SetSelection({_a}, false);
    Frame();
    EXPECT_TRUE(_stage->IsAnyHighlighted());
    ASSERT_TRUE(_viewport->HasHighlightPass());
    _windowSize = ImVec2(500.0f, 400.0f);
    Frame();
    Frame();
    int width = 0;
    int height = 0;
    _viewport->GetHighlightTarget()->GetSize(width, height);
    EXPECT_EQ(width, 500);
    EXPECT_EQ(height, 400) << "the highlight target follows the main one";
    _viewport->SetSelection({}, false);
    Frame();
    EXPECT_FALSE(_stage->IsAnyHighlighted());
}

// The highlight lands on the selected body: the pixels the selection changes lie around the body's
// place in the picture, none at its place mirrored top to bottom.
TEST_F(ViewportTest, TheHighlightCoversTheSelectedBodyOnly) {
    tarvo::prefab::ScenePrefab prefab;
    for (const float z : {0.0f, 2.5f}) {
        tarvo::prefab::RigidActorPrefab box;
        box.name = z > 0.0f ? "high" : "low";
        box.renderModel = (_workspace / "box.obj").string();
        box.translation = {0.0f, 0.0f, z};
        prefab.actors.rigid.push_back(box);
    }
    ASSERT_TRUE(_stage->StagePrefab(prefab, _workspace.string(), StageDisplayMode::RenderOnly));
    SceneObject* high = _stage->GetStagedActors()[1].primaryObject;
    ASSERT_NE(high, nullptr);
    _viewport->FocusCameraOnAll(float3{1.0f, 0.2f, 0.2f});
    Frame(1.0f);
    Frame();
    const auto read = [&] {
        Frame();
        std::vector<uint8_t> pixels;
        tarvo::Error error;
        _studio->GetStudioRenderer()->ReadPixels(_viewport->GetRenderTarget(), pixels, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return pixels;
    };
    const std::vector<uint8_t> plain = read();
    _viewport->SetSelection({high}, false);
    const std::vector<uint8_t> selected = read();
    ASSERT_EQ(plain.size(), selected.size());
    ASSERT_EQ(plain.size(), static_cast<size_t>(kWidth * kHeight * 4));

    const ImVec2 centre = Centre(high);
    ASSERT_LT(centre.y, kHeight * 0.35f) << "the body sits in the upper part of the picture";
    double rows = 0.0;
    int changed = 0;
    int mirrored = 0;
    for (int y = 0; y < static_cast<int>(kHeight); ++y) {
        for (int x = 0; x < static_cast<int>(kWidth); ++x) {
            const size_t at = (static_cast<size_t>(y) * static_cast<size_t>(kWidth) + x) * 4;
            int difference = 0;
            for (int c = 0; c < 3; ++c) {
                difference = std::max(difference, std::abs(int(plain[at + c]) - int(selected[at + c])));
            }
            if (difference > 12) {
                ++changed;
                rows += y;
                mirrored += std::fabs(static_cast<float>(y) - (kHeight - centre.y)) < kHeight * 0.1f;
            }
        }
    }
    ASSERT_GT(changed, 50) << "the selection shows";
    EXPECT_NEAR(rows / changed, centre.y, kHeight * 0.08f);
    EXPECT_EQ(mirrored, 0) << "no copy at the mirrored height";
}

TEST_F(ViewportTest, FFramesTheSelection) {
    _viewport->SetSelection({_b}, false);
    PressKey(ImGuios::KeyF);
    Frame(1.0f);
    // The box is now in the middle of the image below the Show button's row, and the camera
    // orbits about a point straight in front of it at the box's depth.
    const float inset = _viewport->GetTopInset();
    EXPECT_GT(inset, 10.0f + ImGui::GetFrameHeight()) << "the Show button's row";
    EXPECT_LT(inset, kHeight * 0.25f);
    const ImVec2 shown = Centre(_b);
    EXPECT_NEAR(shown.x, kWidth / 2.0f, 2.0f);
    // (Seen off the view's axis a sphere's centre shows a few points from its outline's middle.)
    EXPECT_NEAR(shown.y, (inset + kHeight) / 2.0f, 4.0f);
    const ImVec2 pivot = OnScreen(float3(_viewport->GetCamera()->GetOrbitTarget()));
    EXPECT_NEAR(pivot.x, kWidth / 2.0f, 1.0f);
    EXPECT_NEAR(pivot.y, kHeight / 2.0f, 1.0f);
}

TEST_F(ViewportTest, GizmoKeysSwitchOnlyWhileFocused) {
    _viewport->isGizmoEnabled = [] { return true; };
    ImGui::SetWindowFocus("ViewportUnderTest");
    Frame();
    PressKey(ImGuios::KeyE);
    EXPECT_EQ(_viewport->GetGizmoOperation(), 120);
    PressKey(ImGuios::KeyR);
    EXPECT_EQ(_viewport->GetGizmoOperation(), 896);
    PressKey(ImGuios::KeyW);
    EXPECT_EQ(_viewport->GetGizmoOperation(), 7);
    _otherWindow = true;
    Frame();
    ImGui::SetWindowFocus("OtherWindow");
    Frame();
    PressKey(ImGuios::KeyE);
    EXPECT_EQ(_viewport->GetGizmoOperation(), 7) << "the viewport's window is not focused";
}

// Where the gizmo toolbar's button at the position (0.5 the first's middle, 1.5 the second's, ...)
// lies, from the toolbar's layout.
ImVec2 GizmoToolbarPoint(float button, float at) {
    const float spacing = ImGui::GetStyle().ItemSpacing.x;
    const float left = kWidth - 140.0f - (5.6f * button + 4.0f * spacing);
    const float gaps = std::min(std::floor(at), 4.0f);
    return ImVec2(left + at * button + gaps * spacing, 10.0f + 0.5f * button);
}

// The gizmo toolbar's buttons, as the pointer finds them: each names itself in a tooltip.
TEST_F(ViewportTest, EveryGizmoToolbarButtonHasATooltip) {
    _viewport->isGizmoEnabled = [] { return true; };
    const float button = ToolbarButtonSize();
    ASSERT_GT(button, 0.0f);
    // The toolbar's row: translate, rotate, scale, the space, the snap switch and its arrow.
    const struct {
        float x;
        const char* tooltip;
    } buttons[] = {{0.5f, "Translate (W)"},
                   {1.5f, "Rotate (E)"},
                   {2.5f, "Scale (R)"},
                   {3.5f, "World Space"},
                   {4.5f, "Snap (hold Ctrl to toggle)"},
                   {5.3f, "Snap settings"}};
    for (const auto& b : buttons) {
        _mouse = GizmoToolbarPoint(button, b.x);
        Frame();
        Frame();
        EXPECT_EQ(DrawnText("##Tooltip_00"), WithoutSpaces(b.tooltip)) << b.tooltip;
    }
}

// The controls drawn over the image take a mouse click as their keys do, and the viewport's own
// input (selection, camera) takes none of it.
TEST_F(ViewportTest, ControlsOverTheImageTakeClicksTheImageDoesNot) {
    _viewport->isGizmoEnabled = [] { return true; };
    _cameraControls = true;
    bool gridShown = true;
    _viewport->AddShowMenuItem({"Grid", [&] { gridShown = !gridShown; }, [&] { return gridShown; }, {}, 0});
    const float button = ToolbarButtonSize();
    ASSERT_GT(button, 0.0f);
    _viewport->SetSelection({_a}, false);
    const filament::math::mat4 camera = _viewport->GetScene()->GetCameraModelMatrix();
    const struct {
        const char* name;
        ImVec2 at;
        int operation;
    } cases[] = {{"Rotate", GizmoToolbarPoint(button, 1.5f), 120},
                 {"Scale", GizmoToolbarPoint(button, 2.5f), 896},
                 {"Translate", GizmoToolbarPoint(button, 0.5f), 7}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Click(c.at);
        EXPECT_EQ(_viewport->GetGizmoOperation(), c.operation);
        EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_a}) << "the click picked in the image";
    }
    // "Show" sits 10 points in from the corner and opens its menu.
    Click(ImVec2(20.0f, 18.0f));
    EXPECT_EQ(GImGui->OpenPopupStack.Size, 1) << "the Show menu did not open";
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_a});
    EXPECT_EQ(_viewport->GetScene()->GetCameraModelMatrix(), camera) << "the camera took a press on a control";
    // A click on the image itself still selects.
    Click(ImVec2(kWidth / 2.0f, kHeight - 5.0f));
    Click(Centre(_b));
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_b});
}

// Play, Pause and Step over a live viewport take a click as Space and Right Arrow do.
TEST_F(ViewportTest, PlaybackButtonsTakeClicks) {
    std::atomic<int> steps{0};
    TarvoAsyncScene live;
    live.Setup(_studio->GetContext(), "clicks");
    live.RegisterPostStepHook([&](tarvo::AsyncScene* scene) {
        return scene->RegisterPostStepCallback("count", [&](const tarvo::StepInfo&) { ++steps; }, 100);
    });
    _contents = [&] { ShowLiveViewportTab(*_viewport, live, false); };
    // The row of three buttons sits in the middle of the top, 10 points down.
    const ImGuiStyle& style = ImGui::GetStyle();
    const float w = ImGui::CalcTextSize(icons::kPlay).x + 2.0f * style.FramePadding.x;
    const float left = (kWidth - (3.0f * w + 2.0f * style.ItemSpacing.x)) * 0.5f;
    const float y = 10.0f + ImGui::GetFrameHeight() * 0.5f;
    const ImVec2 play(left + 0.5f * w, y);
    const ImVec2 step(left + 1.5f * w + style.ItemSpacing.x, y);
    _viewport->SetSelection({_a}, false);

    Click(play);
    ASSERT_TRUE(live.HasScene()) << "Play started nothing";
    EXPECT_FALSE(live.IsPaused());
    EXPECT_TRUE(WaitFor([&] { return steps.load() > 0; }));
    Click(play);
    EXPECT_TRUE(live.IsPaused()) << "Pause did not pause";
    // A step under way when the pause came may still land; then the count holds.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    const int paused = steps.load();
    Click(step);
    EXPECT_TRUE(WaitFor([&] { return steps.load() == paused + 1 && live.IsPaused(); })) << "Step did not step once";
    Click(play);
    EXPECT_FALSE(live.IsPaused()) << "Resume did not resume";
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_a}) << "a button's click picked in the image";
    live.DestroyTarvoScene();
    _contents = {};
}

class ViewportGizmoTest : public ViewportTest {
protected:
    void SetUp() override {
        ViewportTest::SetUp();
        _viewport->isGizmoEnabled = [] { return true; };
        _viewport->getGizmoPivot = [] {
            return std::make_optional(std::make_pair(tarvo::TransformRT{}, tarvo::NdArray<float, 3>{1.0f, 1.0f, 1.0f}));
        };
        _viewport->applyGizmoDelta = [this](const tarvo::TransformRT& delta, const tarvo::NdArray<float, 3>&) {
            _deltas.push_back(delta);
        };
        _viewport->onGizmoStart = [this] { ++_starts; };
        _studio->GetSettings().viewport.transformGizmo.enabled = false;
        _studio->GetSettings().viewport.transformGizmo.translate = 0.25;
        // The physics X axis on screen: from the origin towards physics (1, 0, 0).
        const tarvo::NdArray<float, 3> x = _studio->GetPhysicsToRenderConverter().RotateVector({1.0f, 0.0f, 0.0f});
        _origin = OnScreen(float3(0.0f));
        const ImVec2 end = OnScreen(float3(x[0], x[1], x[2]) * 0.1f);
        const float length = std::hypot(end.x - _origin.x, end.y - _origin.y);
        _axis = ImVec2((end.x - _origin.x) / length, (end.y - _origin.y) / length);
    }
    ImVec2 Along(float points) const { return ImVec2(_origin.x + _axis.x * points, _origin.y + _axis.y * points); }
    // Presses on the X arrow, moves the pointer along it in steps, releases.
    void DragArrow(const std::vector<float>& stops) {
        _mouse = Along(40.0f);
        Frame();
        _left = true;
        Frame();
        for (float stop : stops) {
            _mouse = Along(40.0f + stop);
            Frame();
        }
        _left = false;
        Frame();
    }
    tarvo::NdArray<float, 3> Moved() const {
        tarvo::NdArray<float, 3> sum{0.0f, 0.0f, 0.0f};
        for (const tarvo::TransformRT& delta : _deltas) {
            for (int i = 0; i < 3; ++i) {
                sum[i] += delta.translation[i];
            }
        }
        return sum;
    }

    std::vector<tarvo::TransformRT> _deltas;
    int _starts = 0;
    ImVec2 _origin;
    ImVec2 _axis;
};

TEST_F(ViewportGizmoTest, XArrowMovesAlongPhysicsX) {
    DragArrow({10.0f, 30.0f});
    EXPECT_EQ(_starts, 1);
    ASSERT_FALSE(_deltas.empty());
    const tarvo::NdArray<float, 3> moved = Moved();
    EXPECT_GT(moved[0], 0.01f);
    EXPECT_NEAR(moved[1], 0.0f, 1e-5f);
    EXPECT_NEAR(moved[2], 0.0f, 1e-5f);
    EXPECT_GT(std::fabs(std::remainder(moved[0], 0.25f)), 1e-4f) << "snapping is off: the move is not a multiple";
}

TEST_F(ViewportGizmoTest, CtrlInvertsSnapping) {
    _ctrl = true;
    DragArrow({15.0f, 45.0f, 70.0f});
    const tarvo::NdArray<float, 3> moved = Moved();
    EXPECT_NEAR(std::remainder(moved[0], 0.25f), 0.0f, 1e-5f) << moved[0];
    _ctrl = false;
    _deltas.clear();
    _studio->GetSettings().viewport.transformGizmo.enabled = true;
    _ctrl = true;
    DragArrow({15.0f, 45.0f, 70.0f});
    EXPECT_GT(std::fabs(std::remainder(Moved()[0], 0.25f)), 1e-4f) << "Ctrl frees the snapping gizmo";
}

TEST_F(ViewportGizmoTest, StartThresholdSuppressesAShortDrag) {
    _viewport->getGizmoStartThreshold = [] { return 4.0f; };
    DragArrow({2.0f});
    EXPECT_EQ(_starts, 0);
    EXPECT_TRUE(_deltas.empty());
    DragArrow({2.0f, 20.0f});
    EXPECT_EQ(_starts, 1) << "a drag past the threshold starts";
    EXPECT_FALSE(_deltas.empty());
}

TEST_F(ViewportTest, WheelDuringDragChangesDepthNotCamera) {
    std::vector<float3> updates;
    _viewport->onDragStart = [](SceneObject* object, float3) { return object != nullptr; };
    _viewport->onDragUpdate = [&](float3 at) { updates.push_back(at); };
    int ends = 0;
    _viewport->onDragEnd = [&] { ++ends; };
    const ImVec2 at = Centre(_a);
    _mouse = at;
    Frame();
    _left = true;
    Frame();
    Frame();
    for (float dx : {4.0f, 8.0f, 12.0f}) {
        _mouse = ImVec2(at.x + dx, at.y);
        Frame();
    }
    ASSERT_TRUE(_viewport->IsDragging());
    const float depth = _viewport->GetDragDepth();
    const filament::math::double3 camera = _viewport->GetScene()->GetCameraPosition();
    Frame(1.0f / 60.0f, 1.0f);
    EXPECT_NEAR(_viewport->GetDragDepth(), depth * 1.1f, 1e-4f);
    const filament::math::double3 after = _viewport->GetScene()->GetCameraPosition();
    EXPECT_NEAR(length(after - camera), 0.0, 1e-9) << "the wheel did not dolly";
    EXPECT_FALSE(updates.empty());
    _left = false;
    Frame();
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(_viewport->GetSelection().empty()) << "a drag's release is no click";
}

// A press on a body that starts a physics drag ends without touching the selection, wherever the
// release is (also back on the press point) and however many frames follow for a pick to answer;
// a refused drag that comes back to the press point is still a click.
TEST_F(ViewportTest, APhysicsDragsReleaseLeavesTheSelectionAsItWas) {
    bool accept = true;
    int starts = 0;
    int ends = 0;
    _viewport->onDragStart = [&](SceneObject* object, float3) {
        ++starts;
        return accept && object != nullptr;
    };
    _viewport->onDragEnd = [&] { ++ends; };
    const auto drag = [&](SceneObject* object, std::vector<float> path) {
        const ImVec2 at = Centre(object);
        _mouse = at;
        Frame();
        _left = true;
        Frame();
        Frame();
        for (const float dx : path) {
            _mouse = ImVec2(at.x + dx, at.y - dx);
            Frame();
        }
        _left = false;
        Frame();
        for (int i = 0; i < 3; ++i) {
            Frame();
        }
    };

    drag(_a, {4.0f, 12.0f, 30.0f});
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(ends, 1);
    EXPECT_TRUE(_viewport->GetSelection().empty());
    EXPECT_EQ(_notifications, 0);

    Click(Centre(_b));
    ASSERT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_b});
    const int notified = _notifications;
    drag(_a, {6.0f, 20.0f, 6.0f, 0.0f});
    EXPECT_EQ(ends, 2);
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_b}) << "released on its press point";
    drag(_b, {10.0f, 40.0f});
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_b}) << "a drag of the selected body";
    EXPECT_EQ(_notifications, notified);

    accept = false;
    drag(_a, {6.0f, 0.0f});
    EXPECT_EQ(ends, 3) << "a refused drag does not end one";
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_a});
}

TEST_F(ViewportTest, ResizeResizesTheTargetInTheSameFrame) {
    _windowSize = ImVec2(300.0f, 200.0f);
    Frame();
    int width = 0;
    int height = 0;
    _viewport->GetRenderTarget()->GetSize(width, height);
    EXPECT_EQ(width, 300);
    EXPECT_EQ(height, 200);
    _windowSize = ImVec2(40.0f, 30.0f);
    Frame();
    _viewport->GetRenderTarget()->GetSize(width, height);
    EXPECT_EQ(width, 64) << "never below 64 points";
    EXPECT_EQ(height, 64);
}

// A screenshot is the rendered target as a PNG; an empty target writes nothing.
TEST_F(ViewportTest, ScreenshotsNeedRenderedPixels) {
    const std::filesystem::path shot = _workspace / "shot.png";
    tarvo::Error error;
    _viewport->SaveViewportScreenshot(tarvo::Path(shot), error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    std::ifstream written(shot, std::ios::binary);
    char signature[8] = {};
    written.read(signature, sizeof(signature));
    EXPECT_EQ(std::string(signature, sizeof(signature)), std::string("\x89PNG\r\n\x1a\n", 8));

    std::filesystem::remove(shot);
    _viewport->GetRenderTarget()->Resize(0, 0);
    _viewport->SaveViewportScreenshot(tarvo::Path(shot), error);
    EXPECT_STREQ(error.GetMessage(), "Viewport has no rendered pixels to save.");
    EXPECT_FALSE(std::filesystem::exists(shot));
}

// The overlay's lines: the editors without a simulation pass rate 0, which shows "N/A".
TEST(ViewportOverlayTest, LinesByWhatIsGiven) {
    const auto text = [](const std::vector<StatsOverlayLine>& lines) {
        std::string joined;
        for (const StatsOverlayLine& line : lines) {
            joined += line.label + line.value + "|";
        }
        return joined;
    };
    EXPECT_EQ(text(StatsOverlayLines(0.0f, std::nullopt, 59.6f)), "Render: 60 FPS|Physics: N/A|");
    EXPECT_EQ(text(StatsOverlayLines(-1.0f, std::nullopt, 30.0f)), "Render: 30 FPS|Physics: N/A|");
    EXPECT_EQ(text(StatsOverlayLines(240.4f, 1.25f, 60.0f)), "Sim time: 1.250 s|Render: 60 FPS|Physics: 240 SPS|");
    EXPECT_EQ(text(StatsOverlayLines(std::nullopt, std::nullopt, 60.0f)), "Render: 60 FPS|") << "the model editor's";
}

// The overlay window itself draws in the started studio without taking the mouse.
TEST_F(ViewportTest, OverlayDrawsWithoutTakingTheMouse) {
    _mouse = ImVec2(30.0f, kHeight - 20.0f);
    for (int frame = 0; frame < 3; ++frame) {
        Frame(1.0f / 60.0f, 0.0f, [&] { _viewport->ShowStatsOverlay(0.0f, std::nullopt); });
    }
    ImGuiWindow* overlay = ImGui::FindWindowByName("##ViewportStatsOverlay");
    ASSERT_NE(overlay, nullptr);
    EXPECT_TRUE(overlay->Active || overlay->WasActive);
    EXPECT_GT(overlay->DrawList->VtxBuffer.Size, 0);
    EXPECT_NE(GImGui->HoveredWindow, overlay);
}

// The selection model: order, repeats, nulls, and what destroying objects does to it.
TEST_F(ViewportTest, SelectionModel) {
    _viewport->SetSelection({_a, nullptr, _b, _a}, true);
    EXPECT_EQ(_viewport->GetSelection(), (std::vector<SceneObject*>{_a, _b}));
    EXPECT_EQ(_notifications, 1);
    _viewport->SetSelection({_a, _b}, true);
    EXPECT_EQ(_notifications, 1) << "unchanged";
    _viewport->SetSelection({_b, _a}, true);
    EXPECT_EQ(_notifications, 2) << "the order counts";
    _viewport->ToggleSelection(_a, true);
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_b});
    _viewport->ToggleSelection(nullptr, true);
    EXPECT_EQ(_notifications, 3);
    // Destroying the selected last object selects the previous one; the only one empties it.
    _viewport->DestroySceneObject(_b);
    EXPECT_EQ(_viewport->GetSelection(), std::vector<SceneObject*>{_a});
    _viewport->DestroySceneObject(_a);
    EXPECT_TRUE(_viewport->GetSelection().empty());
}

TEST(ViewportGridTest, LineCounts) {
    EXPECT_EQ(Viewport::GridLineCount(1.0f, 0.1f), 11);
    EXPECT_EQ(Viewport::GridLineCount(0.0f, 0.1f), 0);
    EXPECT_EQ(Viewport::GridLineCount(1.0f, 0.0f), 0);
    EXPECT_EQ(Viewport::GridLineCount(1000.0f, 0.001f), 1024);
    EXPECT_EQ(Viewport::GridLineCount(1.0f, 0.3f), 4) << "3.33 rounds to 3, plus one";
}

// The grid reaches well past the scene (a grid under a wider slab shows nowhere) and its lines keep
// about a pixel's width from afar.
TEST(ViewportGridTest, TheGridReachesPastTheSceneInLinesThatShow) {
    const struct {
        const char* what;
        float footprint;
        float distance;
        Viewport::GridLayout expected;
    } cases[] = {
        {"no scene, near", 0.0f, 0.5f, {1.0f, 0.1f, 0.0005f}},
        {"inside the grid", 0.2f, 0.5f, {1.0f, 0.1f, 0.0005f}},
        {"a slab 2 m wide", 1.0f, 0.5f, {4.2f, 0.1f, 0.0005f}},
        {"a 100 m field, coarser lines", 50.0f, 0.5f, {220.0f, 10.0f, 0.0005f}},
        {"seen from 10 m", 0.0f, 10.0f, {1.0f, 0.1f, 0.004f}},
    };
    for (const auto& c : cases) {
        const Viewport::GridLayout layout = Viewport::LayOutGrid(1.0f, 0.1f, c.footprint, c.distance);
        EXPECT_NEAR(layout.extents, c.expected.extents, 1e-4f) << c.what;
        EXPECT_NEAR(layout.spacing, c.expected.spacing, 1e-6f) << c.what;
        EXPECT_NEAR(layout.radius, c.expected.radius, 1e-6f) << c.what;
        EXPECT_LE(Viewport::GridLineCount(layout.extents, layout.spacing), 64) << c.what;
    }
    // The settings' own empty grid stays empty.
    EXPECT_EQ(Viewport::GridLineCount(Viewport::LayOutGrid(0.0f, 0.1f, 3.0f, 1.0f).extents, 0.1f), 0);
}

// The gizmo toolbar keeps the top row while it clears the Show button and the centred playback
// buttons; where it would meet them it takes a second row under the Show button.
TEST(ViewportControlsTest, TheGizmoToolbarWrapsUnderTheShowButtonWhereTheTopRowIsTooNarrow) {
    const float toolbar = 166.0f;
    const float row = 22.0f;
    const float show = 60.0f;
    const float playback = 94.0f;
    const float spacing = 8.0f;
    const struct {
        const char* what;
        float width;
        float centre;
        filament::math::float2 expected;
    } cases[] = {
        {"a wide view", 1200.0f, playback, {1200.0f - 140.0f - toolbar, 10.0f}},
        {"just clear of the playback buttons", 2.0f * (140.0f + toolbar + spacing) + playback + 0.5f, playback,
         {2.0f * (140.0f + toolbar + spacing) + playback + 0.5f - 140.0f - toolbar, 10.0f}},
        {"just short of them", 2.0f * (140.0f + toolbar + spacing) + playback - 0.5f, playback,
         {10.0f, 10.0f + row + spacing}},
        {"the 800 x 600 window's view", 440.0f, playback, {10.0f, 10.0f + row + spacing}},
        {"no playback buttons, room after Show", 440.0f, 0.0f, {440.0f - 140.0f - toolbar, 10.0f}},
        {"no playback buttons, narrower", 360.0f, 0.0f, {10.0f, 10.0f + row + spacing}},
    };
    for (const auto& c : cases) {
        const filament::math::float2 at = Viewport::PlaceGizmoToolbar(c.width, toolbar, row, show, c.centre, spacing);
        EXPECT_NEAR(at.x, c.expected.x, 1e-3f) << c.what;
        EXPECT_NEAR(at.y, c.expected.y, 1e-3f) << c.what;
        if (at.y < 10.0f + row) {
            const float centreRight = c.centre > 0.0f ? 0.5f * (c.width + c.centre) : 0.0f;
            EXPECT_GE(at.x, std::max(show, centreRight) + spacing - 1e-3f) << c.what;
        }
    }
}

// The sphere's cone as the framing's eye sees it: the tangents of its top and bottom edges and of
// its side, in units of the view's half-height tangent.
struct SeenSphere {
    double top;
    double bottom;
    double side;
};
SeenSphere SeeSphere(const Viewport::Framing& framing, const filament::math::double3& centre, double radius,
                     const filament::math::double3& forward, const filament::math::double3& up, double t) {
    const filament::math::double3 toCentre = centre - framing.eye;
    const double distance = length(toCentre);
    const double elevation = std::atan2(dot(toCentre, up), dot(toCentre, forward));
    const double half = std::asin(radius / distance);
    // The widest sideways tangent of a cone tilted by the elevation.
    const double sideways = std::tan(std::asin(std::sin(half) / std::cos(elevation)));
    return {std::tan(elevation + half) / t, std::tan(elevation - half) / t, sideways / t};
}

// Framed below a top inset, a sphere touches the free part's top edge and the image's bottom edge
// (or its sides in a narrow image) and no more; without an inset it is the scene's own framing.
TEST(ViewportFramingTest, TheSphereFitsTheImageBelowTheToolbar) {
    using filament::math::double3;
    const double3 centre(0.3, 1.2, -0.4);
    const double radius = 0.9;
    const double3 forward = normalize(double3(-1.0, -0.5, -1.0));
    const double3 right = normalize(cross(forward, double3(0.0, 1.0, 0.0)));
    const double3 up = cross(right, forward);
    const double t = std::tan(22.5 * M_PI / 180.0);
    const struct {
        const char* what;
        double aspect;
        double inset;
        bool sideLimited;
    } cases[] = {{"no inset", 1.5, 0.0, false},
                 {"the Show row of a 300-row view", 1.4, 40.0 / 300.0, false},
                 {"two rows of toolbars", 1.4, 72.0 / 300.0, false},
                 {"a tall narrow view", 0.5, 40.0 / 600.0, true}};
    for (const auto& c : cases) {
        const Viewport::Framing framing =
            Viewport::FrameSphereBelowInset(centre, radius, forward, up, 45.0, c.aspect, c.inset, 2.0f, false);
        const SeenSphere seen = SeeSphere(framing, centre, radius, forward, up, t);
        if (c.sideLimited) {
            EXPECT_NEAR(seen.side, c.aspect, 1e-9) << c.what << ": touches the sides";
            EXPECT_LT(seen.top, 1.0 - 2.0 * c.inset) << c.what;
            EXPECT_GT(seen.bottom, -1.0) << c.what;
        } else {
            EXPECT_NEAR(seen.top, 1.0 - 2.0 * c.inset, 1e-9) << c.what << ": touches the toolbar's edge";
            EXPECT_NEAR(seen.bottom, -1.0, 1e-9) << c.what << ": touches the bottom";
            EXPECT_LE(seen.side, c.aspect + 1e-9) << c.what;
        }
        // The camera keeps its view direction, the orbit target straight ahead of it.
        const double3 ahead = normalize(framing.target - framing.eye);
        EXPECT_NEAR(dot(ahead, forward), 1.0, 1e-12) << c.what;
        EXPECT_NEAR(framing.orthoHeight, 2.0 / std::min(1.0 - c.inset, c.aspect), 1e-5) << c.what;
    }
    // Without an inset, the scene's framing: the distance radius / sin(22.5 degrees) to the centre.
    const Viewport::Framing plain =
        Viewport::FrameSphereBelowInset(centre, radius, forward, up, 45.0, 1.5, 0.0, 2.0f, false);
    EXPECT_NEAR(length(plain.eye - centre), radius / std::sin(22.5 * M_PI / 180.0), 1e-9);
    EXPECT_NEAR(length(plain.target - centre), 0.0, 1e-9);
    // Orthographic: the height grows by the inset and the target rises by half of it, so the free
    // part holds the scene's height centred on the sphere.
    const Viewport::Framing flat =
        Viewport::FrameSphereBelowInset(centre, radius, forward, up, 45.0, 1.4, 0.2, 2.0f, true);
    EXPECT_NEAR(flat.orthoHeight, 2.5f, 1e-5f);
    EXPECT_NEAR(dot(flat.target - centre, up), 0.25, 1e-9);
    EXPECT_NEAR(length(flat.target - centre - 0.25 * up), 0.0, 1e-9);
}

} // namespace
} // namespace ordwin::studio::testing
