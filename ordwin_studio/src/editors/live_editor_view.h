#pragma once

#include <functional>
#include <string>
#include <vector>

#include "rendering/scene_stage.h"

namespace tarvo {
class CoordinateSpaceConverter;
}
namespace tarvo_renderer {
class DebugDraw;
}

// What the editor tabs that stage their asset in a viewport and run it live draw alike. UI thread.
namespace ordwin::studio {

class PhysicsDragController;
class TarvoAsyncScene;
class Viewport;

// The Show menu's "Physics Debug Draw" (P), which switches the run's debug drawing, then the
// render modes "Render Only" (1), "Collision Only" (2) and "Render (Collision Fallback)" (3), each
// setting the mode and restaging. The mode and the run must outlive the viewport.
void AddRunAndRenderModeShowMenuItems(Viewport& viewport, TarvoAsyncScene& live, StageDisplayMode& mode,
                                      std::function<void()> restage);

// The tab's contents: the viewport filling it ("Viewport_Child"), which drags bodies while a run
// exists, the physics step rate over it and the playback controls, disabled while nothing is
// staged.
void ShowLiveViewportTab(Viewport& viewport, TarvoAsyncScene& live, bool stageEmpty);

// The run's debug geometry, then the active drag when there is a drag controller, into the frame's
// debug drawing.
void DrawLiveSimulationDebug(tarvo_renderer::DebugDraw* draw, Viewport& viewport, TarvoAsyncScene& live,
                             PhysicsDragController* drag, const tarvo::CoordinateSpaceConverter& toRender);

// Draws the render-scene debug window of that name ("Render Scene Hierarchy", "Render Scene
// Details", or "Render Scene Stage", which pairs the staged names with the simulated ones when
// given) and returns true; false, drawing nothing, for any other name.
bool ShowRenderSceneDebugWindow(const std::string& name, bool* open, Viewport& viewport, const SceneStage& stage,
                                const std::vector<std::string>* simulatedNames);

} // namespace ordwin::studio
