// A real robot imported as a user who copied only its URDF does (the Panda: its meshes absent, its
// fingers' boxes made into models) and opened in the bot editor: where its links are drawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "asset_test_util.h"
#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "editors/bot_editor.h"
#include "io/importer.h"
#include "io/urdf_importer.h"
#include "rendering/camera_controller.h"
#include "rendering/render_target.h"
#include "rendering/scene_stage.h"
#include "rendering/viewport.h"
#include "ui/log_console.h"
#include "tarvo_renderer/image_io.h"
#include "tarvo_renderer/scene/scene.h"
#include "tarvo_renderer/scene/scene_object.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// Imports a URDF of the real robots' folder into the workspace as the import window's Import
// button does (its meshes absent, its shapes made into models) and opens the bot it writes.
BotEditor* ImportAndOpenRealRobot(OrdwinStudio& studio, const fs::path& workspace, const std::string& urdfName) {
    const fs::path folder = workspace / "urdf";
    fs::create_directories(folder);
    fs::copy_file(fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data/real_robots" / urdfName, folder / urdfName,
                  fs::copy_options::overwrite_existing);
    UrdfImporter importer(&studio);
    importer.StartImport(tarvo::Path(folder / urdfName), tarvo::Path(folder));
    return FinishImportAndOpen(studio, importer);
}

BotEditor* ImportAndOpenPanda(OrdwinStudio& studio, const fs::path& workspace) {
    return ImportAndOpenRealRobot(studio, workspace, "panda.urdf");
}

class RealRobotEditorTest : public BotEditorTest {
protected:
    BotEditor* ImportAndOpen(const std::string& urdfName) {
        return ImportAndOpenRealRobot(*_studio, _workspace, urdfName);
    }
};

// The hand's origin and both finger boxes' centres where they are drawn (render space), and the
// largest distance of a finger box from the hand.
float FingerBoxesFromTheHand(const BotEditor& editor, const tarvo::CoordinateSpaceConverter& toRender) {
    const SceneStage& stage = editor.GetStage();
    const int hand = stage.IndexOfName("panda/panda_hand");
    EXPECT_GE(hand, 0);
    if (hand < 0) {
        return 1e9f;
    }
    const auto at =
        toRender.TransformPoint(stage.GetStagedActors()[static_cast<size_t>(hand)].currentWorldTransform.translation);
    float farthest = 0.0f;
    for (const char* finger : {"panda/panda_leftfinger", "panda/panda_rightfinger"}) {
        const int index = stage.IndexOfName(finger);
        EXPECT_GE(index, 0) << finger;
        const tarvo_renderer::SceneObject* box =
            index >= 0 ? stage.GetStagedActors()[static_cast<size_t>(index)].renderObject : nullptr;
        EXPECT_NE(box, nullptr) << finger << " has no model drawn";
        if (box == nullptr) {
            return 1e9f;
        }
        const filament::math::float3 centre = box->GetAABB().center;
        farthest = std::max(farthest, length(centre - filament::math::float3(at[0], at[1], at[2])));
    }
    return farthest;
}

// The Panda's only models are its fingers' boxes; its other links are frames. The boxes (each
// finger's four collision boxes made one model) are drawn at the hand (their centres about 9 cm
// from its origin; the base stands more than 50 cm away) stopped, running and under the pose
// controller, and the ground lies under the base, not at the fingers' height, in the view and in
// the run.
TEST_F(RealRobotEditorTest, ThePandasFingerBoxesAreDrawnAtTheHandInEveryModeAboveTheGroundUnderItsBase) {
    BotEditor* editor = ImportAndOpen("panda.urdf");
    ASSERT_NE(editor, nullptr);
    const tarvo::CoordinateSpaceConverter& toRender = _studio->GetPhysicsToRenderConverter();
    EXPECT_LT(FingerBoxesFromTheHand(*editor, toRender), 0.1f) << "stopped";
    Viewport* viewport = editor->GetViewport();
    ASSERT_NE(viewport, nullptr);
    EXPECT_NEAR(viewport->FitGroundPlaneToScene(), 0.0, 1e-4) << "the ground at the base's foot";

    for (const bool poseControl : {false, true}) {
        SCOPED_TRACE(poseControl ? "pose control" : "playing");
        editor->GetControl().SetPoseControlEnabled(poseControl);
        float farthest = 0.0f;
        float lowestHand = 1e9f;
        const int hand = editor->GetStage().IndexOfName("panda/panda_hand");
        ASSERT_GE(hand, 0);
        RunLive(editor, 0.5, {}, [&](double) {
            farthest = std::max(farthest, FingerBoxesFromTheHand(*editor, toRender));
            lowestHand = std::min(
                lowestHand,
                editor->GetStage().GetStagedActors()[static_cast<size_t>(hand)].currentWorldTransform.translation[2]);
        });
        EXPECT_LT(farthest, 0.1f);
        // Held by its controller the hand stays up.
        if (poseControl) {
            EXPECT_GT(lowestHand, 0.5f);
        }
    }
    editor->GetControl().SetPoseControlEnabled(false);
    EXPECT_LT(FingerBoxesFromTheHand(*editor, toRender), 0.1f) << "stopped again";
}

// The opening view frames every link, its frames included, not the finger boxes alone; the links
// without a model show their frames.
TEST_F(AssetStudioTest, ThePandaOpensFramedOnAllItsLinks) {
    TestStudio studio;
    studio.framesToRun = 40;
    BotEditor* editor = nullptr;
    filament::math::double3 target{0.0};
    double distance = 0.0;
    std::vector<filament::math::float3> links;
    bool framesShown = false;
    size_t drawn = 0;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 2) {
            editor = ImportAndOpenPanda(s, _workspace);
        }
        if (editor != nullptr && editor->GetViewport() != nullptr) {
            target = editor->GetViewport()->GetCamera()->GetOrbitTarget();
            distance = editor->GetViewport()->GetCamera()->GetOrbitDistance();
            links = editor->LinkFramePoints();
            framesShown = editor->GetVisualizationToggles().showLinkTransform;
            drawn = editor->BuildBotDrawList().size();
        }
    };
    studio.Run();
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(links.size(), 13u);
    EXPECT_TRUE(framesShown);
    EXPECT_GE(drawn, 3u * links.size()) << "three axes a link frame";
    // The 45-degree view's framed sphere holds every link, not the two finger boxes alone (a
    // sphere of 3 cm at the hand).
    const double radius = distance * std::sin(22.5 * M_PI / 180.0);
    for (size_t i = 0; i < links.size(); ++i) {
        const filament::math::double3 p(links[i].x, links[i].y, links[i].z);
        EXPECT_LE(length(p - target), radius * 1.001) << "link " << i;
    }
}

// The R2D2's import writes a render model a part and the bot editor loads them: the glTF loader's
// steps stay out of the Info lines (about ten a mesh before), which keep the import's Warnings in
// view.
TEST_F(RealRobotEditorTest, AnR2d2ImportAddsNoInfoLinePerMesh) {
    LogConsole* console = _studio->GetLogConsole();
    ASSERT_NE(console, nullptr);
    const auto entryCount = [console] {
        std::lock_guard<std::mutex> lock(console->GetView()->GetMutex());
        return console->GetView()->GetEntriesLocked().size();
    };
    const size_t before = entryCount();
    BotEditor* editor = ImportAndOpen("r2d2_physics.urdf");
    ASSERT_NE(editor, nullptr);
    size_t models = 0;
    for (const StagedActor& link : editor->GetStage().GetStagedActors()) {
        models += link.renderObject != nullptr ? 1 : 0;
    }
    EXPECT_GT(models, 5u) << "the R2D2's parts are drawn from their models";
    std::lock_guard<std::mutex> lock(console->GetView()->GetMutex());
    const auto& entries = console->GetView()->GetEntriesLocked();
    size_t info = 0;
    for (size_t i = before; i < entries.size(); ++i) {
        if (entries[i].channel == tarvo::LogChannel::Info) {
            ++info;
            EXPECT_EQ(entries[i].text.find("[gltf]"), std::string::npos) << entries[i].text;
        }
    }
    EXPECT_LT(info, models) << "not an Info line a model";
}

// The horizontal distance from the vertical axis of the farthest edge of the scene's objects and
// of the farthest link frame.
float HorizontalSpread(const Viewport& viewport) {
    float spread = 0.0f;
    for (const filament::math::float3& point : viewport.extraScenePoints()) {
        spread = std::max({spread, std::abs(point.x), std::abs(point.z)});
    }
    for (const tarvo_renderer::SceneObject* object : viewport.GetScene()->GetSceneObjects()) {
        const filament::Box box = object->GetAABB();
        spread = std::max({spread, std::abs(box.center.x) + box.halfExtent.x, std::abs(box.center.z) + box.halfExtent.z});
    }
    return spread;
}

// Played limp, the iiwa swings over and spreads its links; the ground keeps the size it had at
// Play all through the run, holds the links (and so their shadows, which fall on it alone) and
// receives shadows over just that square.
TEST_F(RealRobotEditorTest, TheGroundKeepsItsSizeThroughALimpRunAndHoldsTheSpreadLinks) {
    BotEditor* editor = ImportAndOpen("iiwa.urdf");
    ASSERT_NE(editor, nullptr);
    Viewport* viewport = editor->GetViewport();
    ASSERT_NE(viewport, nullptr);
    editor->GetControl().SetPoseControlEnabled(false);
    // Leaning at the shoulder, so that gravity folds it over.
    robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    ASSERT_GE(bot.defaultPose.size(), 2u);
    bot.defaultPose[1] = 0.5f;
    editor->RestageBot();
    const float atPlay = viewport->GetGroundLayout().extents;
    const float staged = HorizontalSpread(*viewport);
    ASSERT_GT(atPlay, 2.0f * staged);
    viewport->Render(*_studio->GetStudioRenderer());
    EXPECT_FLOAT_EQ(viewport->GetShadowPlaneHalfExtent(), atPlay / 2.0f);
    float smallest = atPlay;
    float largest = atPlay;
    float spread = 0.0f;
    // Where the link frames' shadows fall: the studio's sun shines along (0.6, -1, 0.8).
    const float ground = static_cast<float>(viewport->FitGroundPlaneToScene());
    float shadows = 0.0f;
    // Paced to real time: its collision meshes are not in the test's folder, so the limp arm
    // swings through the ground as a pendulum rather than lying on it, and the UI's side must poll
    // through the swing to see it spread (unpaced on a loaded machine, the whole run passed
    // between a few polls).
    TarvoAsyncScene& live = editor->GetLiveScene();
    const auto pace = [&] {
        live.GetPhysicsSettings().scene.throttleToRealTime = true;
        live.ApplySceneSettings();
    };
    RunLive(editor, 3.0, pace, [&](double) {
        const float extents = viewport->GetGroundLayout().extents;
        smallest = std::min(smallest, extents);
        largest = std::max(largest, extents);
        spread = std::max(spread, HorizontalSpread(*viewport));
        for (const filament::math::float3& point : viewport->extraScenePoints()) {
            const float height = point.y - ground;
            shadows = std::max({shadows, std::abs(point.x + 0.6f * height), std::abs(point.z + 0.8f * height)});
        }
    });
    EXPECT_EQ(smallest, atPlay);
    EXPECT_EQ(largest, atPlay);
    EXPECT_GT(spread, staged + 0.3f) << "the limp arm folded over";
    EXPECT_LT(spread, atPlay / 2.0f) << "a link left the ground";
    EXPECT_LT(shadows, atPlay / 2.0f) << "a shadow fell beyond the ground";
    viewport->Render(*_studio->GetStudioRenderer());
    EXPECT_FLOAT_EQ(viewport->GetShadowPlaneHalfExtent(), atPlay / 2.0f);
}

// Where a render-space point shows in the viewport's image (points from its top-left corner).
filament::math::double2 InImage(const Viewport& viewport, const filament::math::float3& point) {
    const tarvo_renderer::Scene* scene = viewport.GetScene();
    int width = 0;
    int height = 0;
    viewport.GetRenderTarget()->GetSize(width, height);
    const filament::math::double4 clip = scene->GetCameraProjectionMatrix() * scene->GetCameraViewMatrix() *
                                         filament::math::double4(filament::math::double3(point), 1.0);
    return {(clip.x / clip.w * 0.5 + 0.5) * width, (0.5 - clip.y / clip.w * 0.5) * height};
}

// Every corner of the scene's objects' boxes and every extra point (a bot's link frames) shows in
// the image below the toolbar's row.
void ExpectWholeBelowTheToolbar(const Viewport& viewport, const std::string& what) {
    std::vector<filament::math::float3> points =
        viewport.extraScenePoints ? viewport.extraScenePoints() : std::vector<filament::math::float3>();
    if (viewport.extraFramingPoints) {
        // The link frames' axes as drawn.
        for (const filament::math::float3& tip : viewport.extraFramingPoints()) {
            points.push_back(tip);
        }
    }
    for (const tarvo_renderer::SceneObject* object : viewport.GetScene()->GetSceneObjects()) {
        const filament::Box box = object->GetAABB();
        for (int corner = 0; corner < 8; ++corner) {
            const filament::math::float3 sign((corner & 1) ? 1.0f : -1.0f, (corner & 2) ? 1.0f : -1.0f,
                                              (corner & 4) ? 1.0f : -1.0f);
            points.push_back(box.center + sign * box.halfExtent);
        }
    }
    ASSERT_FALSE(points.empty()) << what;
    int width = 0;
    int height = 0;
    viewport.GetRenderTarget()->GetSize(width, height);
    const double inset = viewport.GetTopInset();
    EXPECT_GT(inset, 0.0) << what;
    double highest = height;
    for (const filament::math::float3& point : points) {
        const filament::math::double2 at = InImage(viewport, point);
        EXPECT_GE(at.x, 0.0) << what;
        EXPECT_LE(at.x, width) << what;
        EXPECT_LE(at.y, height) << what;
        highest = std::min(highest, at.y);
    }
    EXPECT_GE(highest, inset) << what << ": its top is under the toolbar (" << inset << " points high)";
    // Framed, not lost in the middle: the top comes close to the toolbar or the sides to the edges.
    EXPECT_LT(highest, 0.5 * height) << what;
}

// Every window drawn lies inside the studio's window, and the controls over the viewport's image
// keep apart inside it.
void ExpectLaidOutInside(const Viewport& viewport, const std::string& what) {
    const ImGuiViewport* main = ImGui::GetMainViewport();
    for (const ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        constexpr ImGuiWindowFlags kPassing =
            ImGuiWindowFlags_ChildWindow | ImGuiWindowFlags_Popup | ImGuiWindowFlags_Tooltip | ImGuiWindowFlags_Modal;
        if (!window->WasActive || window->Hidden || (window->Flags & kPassing) != 0) {
            continue;
        }
        EXPECT_GE(window->Pos.x, main->Pos.x) << what << ": " << window->Name;
        EXPECT_GE(window->Pos.y, main->Pos.y) << what << ": " << window->Name;
        EXPECT_LE(window->Pos.x + window->Size.x, main->Pos.x + main->Size.x + 0.5f) << what << ": " << window->Name;
        EXPECT_LE(window->Pos.y + window->Size.y, main->Pos.y + main->Size.y + 0.5f) << what << ": " << window->Name;
    }
    int width = 0;
    int height = 0;
    viewport.GetRenderTarget()->GetSize(width, height);
    const std::vector<Viewport::ControlRect>& rects = viewport.GetControlRects();
    EXPECT_GE(rects.size(), 4u) << what << ": Show, playback, orientation gizmo and camera toolbar";
    for (size_t i = 0; i < rects.size(); ++i) {
        const Viewport::ControlRect& a = rects[i];
        EXPECT_TRUE(a.left >= 0.0f && a.top >= 0.0f && a.right <= width && a.bottom <= height)
            << what << ": " << a.name << " leaves the image";
        for (size_t j = i + 1; j < rects.size(); ++j) {
            const Viewport::ControlRect& b = rects[j];
            const bool apart = a.right <= b.left || b.right <= a.left || a.bottom <= b.top || b.bottom <= a.top;
            EXPECT_TRUE(apart) << what << ": " << a.name << " [" << a.left << ", " << a.right << "] x [" << a.top
                               << ", " << a.bottom << "] overlaps " << b.name << " [" << b.left << ", " << b.right
                               << "] x [" << b.top << ", " << b.bottom << "]";
        }
    }
}

// In an 800 x 600 window the panels stay inside it beside the editor, the viewport's buttons keep
// apart, and the iiwa, the Panda and the R2D2, in the bot editor and exported into the prefab
// editor, open with every link inside the image below its toolbar; in the bot editor at
// 1920 x 1080 too, their link frames' axes included.
TEST_F(AssetStudioTest, InASmallWindowTheRealRobotsOpenWholeBelowTheToolbarWithThePanelsInside) {
    TestStudio studio;
    // A ceiling far above the few hundred frames the views take.
    studio.framesToRun = 4000;
    // What to open, one after the other: a URDF into the bot editor, or the last bot's export
    // into the prefab editor.
    const struct {
        const char* urdf;
        bool exported;
        float width = 800.0f;
        float height = 600.0f;
    } views[] = {{"iiwa.urdf", false, 1920.0f, 1080.0f},
                 {"panda.urdf", false, 1920.0f, 1080.0f},
                 {"panda.urdf", false},
                 {"panda.urdf", true},
                 {"r2d2_physics.urdf", false},
                 {"iiwa.urdf", false},
                 {"iiwa.urdf", true}};
    size_t next = 0;
    int openedAt = -1;
    BotEditor* bot = nullptr;
    std::vector<std::string> checked;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 0) {
            s.GetWindow()->SetSize({views[0].width, views[0].height});
        }
        if (::testing::Test::HasFatalFailure()) {
            s.framesToRun = s.frames + 1;
            return;
        }
        if (s.frames < 4 || next > std::size(views)) {
            return;
        }
        AssetEditor* active = s.GetActiveEditor();
        Viewport* viewport = active != nullptr ? active->GetViewport() : nullptr;
        const std::string what =
            next > 0 ? std::string(views[next - 1].urdf) +
                           (views[next - 1].exported ? " exported" : " in the bot editor") + " at " +
                           std::to_string(static_cast<int>(views[next - 1].width)) + " x " +
                           std::to_string(static_cast<int>(views[next - 1].height))
                     : "";
        if (openedAt >= 0) {
            // The framing waits for the image's first frame, then glides for 0.2 s.
            const bool settled = viewport != nullptr && s.frames > openedAt + 5 && !viewport->GetCamera()->IsBusy();
            if (!settled && s.frames < openedAt + 600) {
                return;
            }
            ASSERT_NE(viewport, nullptr) << what;
            EXPECT_TRUE(settled) << what;
            EXPECT_EQ(ImGui::GetMainViewport()->Size.x, views[next - 1].width);
            EXPECT_EQ(ImGui::GetMainViewport()->Size.y, views[next - 1].height);
            ExpectLaidOutInside(*viewport, what);
            ExpectWholeBelowTheToolbar(*viewport, what);
            checked.push_back(what);
            openedAt = -1;
        }
        if (next == std::size(views)) {
            ++next;
            s.framesToRun = s.frames + 1;
            return;
        }
        const auto& view = views[next];
        // The window takes a new size a few frames before the next robot opens in it.
        const ImVec2 size = ImGui::GetMainViewport()->Size;
        if (size.x != view.width || size.y != view.height) {
            s.GetWindow()->SetSize({view.width, view.height});
            return;
        }
        ++next;
        if (!view.exported) {
            bot = ImportAndOpenRealRobot(s, _workspace, view.urdf);
            ASSERT_NE(bot, nullptr) << view.urdf;
        } else {
            ASSERT_NE(bot, nullptr) << view.urdf;
            const std::string name = fs::path(view.urdf).stem().string();
            const fs::path out = _workspace / "export" / name;
            tarvo::Error error;
            ExportTarvoPrefab(s, *bot->GetBotAsset(), out.string(), error, PrefabPoseControl{});
            ASSERT_TRUE(error.IsOK()) << error.GetMessage();
            // Named after the bot (a robot imported twice is "panda_2").
            const std::string prefab = std::string(bot->GetBotAsset()->GetBotPrefab().name.c_str()) + ".tarvo_prefab";
            ASSERT_TRUE(s.OpenFile(tarvo::Path(out / prefab))) << view.urdf;
        }
        openedAt = s.frames;
    };
    studio.Run();
    EXPECT_EQ(checked.size(), std::size(views));
    ASSERT_GT(studio.capture.width, 0);
    EXPECT_EQ(studio.capture.width, 800);
    tarvo::Error error;
    tarvo_renderer::WritePng(tarvo::Path(std::string(ORDWIN_STUDIO_TEST_OUTPUT_DIR) + "/small_window_iiwa_prefab.png"),
                             studio.capture.width, studio.capture.height, 4,
                             tarvo::Span<const uint8_t>(studio.capture.rgba), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

} // namespace
} // namespace ordwin::studio::testing
