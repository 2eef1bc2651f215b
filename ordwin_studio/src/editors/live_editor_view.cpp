/*
 * Provides the shared drawing and menu code for tabs that show a staged asset and its live run.
 * Menu callbacks are registered once and act later through references to the run and the display
 * mode, while the other functions are called per frame and keep no state of their own.
 */
#include "editors/live_editor_view.h"

#include <imgui.h>

#include <optional>

#include "imguios/imgui_compat.h"
#include "rendering/viewport.h"
#include "simulation/physics_drag_controller.h"
#include "simulation/tarvo_async_scene.h"

namespace ordwin::studio {

void AddRunAndRenderModeShowMenuItems(Viewport& viewport, TarvoAsyncScene& live, StageDisplayMode& mode,
                                      std::function<void()> restage) {
    viewport.AddShowMenuItem({"Physics Debug Draw", [&live] { live.ToggleDebugDraw(); },
                              [&live] { return live.IsDebugDrawEnabled(); }, {}, ImGuios::KeyP});
    const struct {
        const char* label;
        StageDisplayMode mode;
        int key;
    } modes[] = {{"Render Only", StageDisplayMode::RenderOnly, ImGuios::Key1},
                 {"Collision Only", StageDisplayMode::CollisionOnly, ImGuios::Key2},
                 {"Render (Collision Fallback)", StageDisplayMode::RenderWithCollisionFallback, ImGuios::Key3}};
    for (const auto& entry : modes) {
        // The callbacks outlive this loop and its local table, so they capture a copy of the mode
        // rather than the entry.
        const StageDisplayMode chosen = entry.mode;
        viewport.AddShowMenuItem({entry.label,
                                  [&mode, chosen, restage] {
                                      // The mode is stored first so that a restage reading it sees
                                      // the new choice.
                                      mode = chosen;
                                      restage();
                                  },
                                  [&mode, chosen] { return mode == chosen; }, {}, entry.key});
    }
}

void ShowLiveViewportTab(Viewport& viewport, TarvoAsyncScene& live, bool stageEmpty) {
    ImGui::BeginChild("Viewport_Child", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_NoMove);
    // Both fields are set before the contents are drawn, so they take effect in the same frame.
    viewport.physicsDragEnabled = live.HasScene();
    viewport.topRowCentreWidth = TarvoAsyncScene::PlaybackControlsWidth();
    viewport.ShowViewportContents(true);
    viewport.ShowStatsOverlay(live.GetStepRate(), std::nullopt);
    // Returns to the child's top left corner so that the controls lie over the viewport instead of
    // below it.
    ImGui::SetCursorPos(ImVec2(0.0f, 0.0f));
    ImGui::BeginDisabled(stageEmpty);
    live.ShowPlaybackControls();
    ImGui::EndDisabled();
    ImGui::EndChild();
}

void DrawLiveSimulationDebug(tarvo_renderer::DebugDraw* draw, Viewport& viewport, TarvoAsyncScene& live,
                             PhysicsDragController* drag, const tarvo::CoordinateSpaceConverter& toRender) {
    live.DrawDebugGeometry(draw, toRender);
    if (drag != nullptr) {
        drag->DrawDebug(draw, &viewport.GetWorldLabelList(), toRender);
    }
}

bool ShowRenderSceneDebugWindow(const std::string& name, bool* open, Viewport& viewport, const SceneStage& stage,
                                const std::vector<std::string>* simulatedNames) {
    // The name both selects the window and serves as its title, so the strings must match exactly.
    if (name == "Render Scene Hierarchy") {
        viewport.ShowSceneObjectList(name.c_str(), open);
    } else if (name == "Render Scene Details") {
        viewport.ShowSelectionTransformPanel(name.c_str(), open);
    } else if (name == "Render Scene Stage") {
        stage.ShowStageVsSimTable(name.c_str(), open, simulatedNames);
    } else {
        return false;
    }
    return true;
}

} // namespace ordwin::studio
