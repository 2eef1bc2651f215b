// A real robot imported as a user who copied only its URDF does (the Panda: its meshes absent, its
// fingers' boxes made into models) and opened in the bot editor: where its links are drawn.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "editors/bot_editor.h"
#include "io/importer.h"
#include "io/urdf_importer.h"
#include "rendering/camera_controller.h"
#include "rendering/scene_stage.h"
#include "rendering/viewport.h"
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
    std::vector<AsyncTask> tasks;
    std::function<bool(tarvo::Path&)> finish;
    EXPECT_TRUE(importer.OnFinishImport(tasks, finish));
    std::atomic<bool> cancelled{false};
    const AsyncCancelToken token(cancelled);
    for (AsyncTask& task : tasks) {
        task.work(token);
    }
    tarvo::Path bot;
    EXPECT_TRUE(finish(bot));
    EXPECT_TRUE(studio.OpenFile(bot));
    return studio.GetEditors().empty() ? nullptr : dynamic_cast<BotEditor*>(studio.GetEditors().back().get());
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

// The opening view frames every link, its frames included, not the finger boxes alone.
TEST_F(AssetStudioTest, ThePandaOpensFramedOnAllItsLinks) {
    TestStudio studio;
    studio.framesToRun = 40;
    BotEditor* editor = nullptr;
    filament::math::double3 target{0.0};
    double distance = 0.0;
    std::vector<filament::math::float3> links;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 2) {
            editor = ImportAndOpenPanda(s, _workspace);
        }
        if (editor != nullptr && editor->GetViewport() != nullptr) {
            target = editor->GetViewport()->GetCamera()->GetOrbitTarget();
            distance = editor->GetViewport()->GetCamera()->GetOrbitDistance();
            links = editor->LinkFramePoints();
        }
    };
    studio.Run();
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(links.size(), 13u);
    // The 45-degree view's framed sphere holds every link, not the two finger boxes alone (a
    // sphere of 3 cm at the hand).
    const double radius = distance * std::sin(22.5 * M_PI / 180.0);
    for (size_t i = 0; i < links.size(); ++i) {
        const filament::math::double3 p(links[i].x, links[i].y, links[i].z);
        EXPECT_LE(length(p - target), radius * 1.001) << "link " << i;
    }
}

} // namespace
} // namespace ordwin::studio::testing
