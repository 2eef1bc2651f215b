// Real robots imported as a user imports them and played under the bot editor's own pose
// controller at its defaults: the Go2 on a free root stands where the C++ route's documented gains
// stand it, a controller that cannot hold its bot says what to change, and the log after a play of
// the Go2, the G1 and the UR5 holds no row the user cannot act on.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "editors/bot_editor.h"
#include "io/urdf_importer.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/viewport.h"
#include "studio_fixture.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"
#include "ui/log_console.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

const fs::path kStudioRobots = fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data/real_robots/unitree_ros";
const fs::path kCollection =
    fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "../../ordwin_robotics/tests/data/real_robots/example-robot-data";
constexpr float kDegree = 3.14159265f / 180.0f;

struct RobotFile {
    fs::path folder; // copied whole into the workspace, as a user's robot folder
    std::string urdf; // inside it
};
const RobotFile kGo2{kStudioRobots / "go2_description", "urdf/go2_description.urdf"};
const RobotFile kG1{kStudioRobots / "g1_description", "g1_29dof.urdf"};
const RobotFile kUr5{kCollection, "robots/ur_description/urdf/ur5_robot.urdf"};

// What a run of the live bot left: its root link's height above the staged ground and the
// simulated time after its last step, and the steps taken.
struct Played {
    float baseAboveGround = 0.0f;
    double seconds = 0.0;
    int32_t steps = 0;
};

class LeggedRobotEditorTest : public BotEditorTest {
public:
    // The robot's folder copied into the workspace and imported as the import window's Import
    // button does it at its defaults, with the World Joint chosen; then the bot it wrote opened.
    BotEditor* Import(const RobotFile& robot, tarvo::ArticulatedJointType worldJoint) {
        const fs::path folder = _workspace / robot.folder.filename();
        fs::copy(robot.folder, folder, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
        UrdfImporter importer(_studio.get());
        importer.StartImport(tarvo::Path(folder / robot.urdf), tarvo::Path(folder));
        EXPECT_TRUE(importer.loaded) << importer.loadFailure;
        if (!importer.loaded) {
            return nullptr;
        }
        importer.bot.joints[0].type = worldJoint;
        return FinishImportAndOpen(*_studio, importer);
    }

    // The editor's run for the simulated seconds at steps of the size given; `started` runs once
    // the bot is built (the run paused), as a user's edits during the run.
    Played Play(BotEditor* editor, double seconds, double step, const std::function<void()>& started = {}) {
        const float ground = static_cast<float>(editor->GetViewport()->FitGroundPlaneToScene());
        std::mutex mutex;
        Played played;
        const auto sampleTheBase = [&] {
            tarvo::Actor* actor = editor->GetLiveBot()->GetArticulatedActor();
            auto links = std::make_shared<std::vector<tarvo::TransformRT>>(editor->GetLiveBot()->GetBotPrefab().links.size());
            editor->GetLiveScene().GetAsyncScene()->RegisterPostStepCallback(
                "LeggedRobotEditorTest::Base",
                [&, actor, links](const tarvo::StepInfo& info) {
                    tarvo::Error error;
                    std::lock_guard<std::mutex> lock(mutex);
                    actor->GetLinkTransforms({links->data(), links->size()}, error);
                    played.baseAboveGround = (*links)[0].translation[2] - ground;
                    played.seconds = info.scene->GetTotalSimulationTime();
                },
                200);
            if (started) {
                started();
            }
        };
        const std::vector<ElbowSample> steps = RunLive(editor, seconds, sampleTheBase, {}, step);
        std::lock_guard<std::mutex> lock(mutex);
        played.steps = static_cast<int32_t>(steps.size());
        return played;
    }

    std::vector<std::string> RowsSince(size_t first) {
        LogView* view = _studio->GetLogConsole()->GetView();
        std::lock_guard<std::mutex> lock(view->GetMutex());
        std::vector<std::string> rows;
        const auto& entries = view->GetEntriesLocked();
        for (size_t i = first; i < entries.size(); ++i) {
            rows.push_back(entries[i].text);
        }
        return rows;
    }
    size_t RowCount() {
        LogView* view = _studio->GetLogConsole()->GetView();
        std::lock_guard<std::mutex> lock(view->GetMutex());
        return view->GetEntriesLocked().size();
    }
};

// The bot's pose with the named joints at the values given.
std::vector<float> PoseWith(const robotics::BotPrefab& bot, const std::string& joint, float value) {
    std::vector<float> pose(bot.defaultPose.begin(), bot.defaultPose.end());
    pose.resize(static_cast<size_t>(bot.dofCount), 0.0f);
    for (size_t k = 0; k < bot.dofJointIndices.size(); ++k) {
        if (bot.joints[static_cast<size_t>(bot.dofJointIndices[k])].name == joint) {
            pose[k] = value;
        }
    }
    return pose;
}

// The C++ route's standing height of the robot's root link over the ground z = 0: the URDF read
// by the robotics library, its root made Free, built at the pose, placed with its colliders' box
// on the ground and held for 3 s by the documented gains ({20000, 600, -1} on every moving joint).
float CppStandingHeight(const fs::path& urdf, const std::string& joint, float value) {
    tarvo::Context* context = tarvo::CreateContext(0);
    robotics::RoboticsContext bots;
    tarvo::Scene* scene = context->CreateScene("cpp");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    tarvo::RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    robotics::UrdfMeshReferences meshes;
    robotics::BotPrefab prefab = robotics::LoadBotPrefabFromUrdfFile(urdf.string(), meshes, error);
    prefab.joints[0].type = tarvo::ArticulatedJointType::Free;
    const std::vector<float> pose = PoseWith(prefab, joint, value);
    prefab.defaultPose.resize(pose.size());
    std::copy(pose.begin(), pose.end(), prefab.defaultPose.begin());
    robotics::FileBotLoader loader;
    std::unique_ptr<robotics::Bot> bot = bots.CreateBot(*scene, prefab, loader, error);
    float height = -1.0f;
    if (bot != nullptr && error.IsOK()) {
        tarvo::Actor* actor = bot->GetArticulatedActor();
        std::vector<float> state(static_cast<size_t>(actor->GetNumDofs()));
        const tarvo::Aabb box = actor->GetAabbWorld(error);
        actor->GetArticulatedPose(state, error);
        state[2] -= box.min[2];
        actor->SetArticulatedPoseFromJoints(state, error);
        const robotics::BotPrefab& built = bot->GetBotPrefab();
        const robotics::ControllerHandle handle =
            bots.CreateController(robotics::kTarvoArticulatedPoseControllerType, built, actor, "stand", error);
        auto* controller = bots.GetController<robotics::ControllerTarvoArticulatedPose>(handle);
        robotics::ControllerTarvoArticulatedPoseParams gains;
        for (const robotics::BotJointPrefab& j : built.joints) {
            const bool held = j.type != tarvo::ArticulatedJointType::Hard && j.type != tarvo::ArticulatedJointType::Free;
            gains.jointTracking.push_back(held ? tarvo::PoseTrackingParams{20000.0f, 600.0f, -1.0f}
                                               : tarvo::PoseTrackingParams{0.0f, 0.0f, -1.0f});
        }
        controller->SetParams(gains, error);
        controller->Initialize(true, error);
        robotics::ControllerTarvoArticulatedPoseTarget target;
        target.worldFromRoot = built.worldFromRoot;
        target.jointPositions = built.defaultPose;
        for (int step = 0; step < 300 && error.IsOK(); ++step) {
            controller->ComputeOutput({}, target, error);
            scene->Step(0.01);
        }
        std::vector<tarvo::TransformRT> links(built.links.size());
        actor->GetLinkTransforms(links, error);
        height = links[0].translation[2];
        bots.DestroyController(handle);
        bots.DestroyBot(*scene, bot);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    tarvo::DestroyContext(context);
    return height;
}

// The rows "Bot 'NAME' stopped after S s of simulation, its root link 'ROOT' H m above the
// ground.", the last one's figures into seconds and height.
int CountStopRows(const std::vector<std::string>& rows, const char* bot, const char* root, double& seconds,
                  float& height) {
    const std::string pattern =
        std::string("Bot '") + bot + "' stopped after %lf s of simulation, its root link '" + root + "' %f m above the %n";
    int count = 0;
    for (const std::string& row : rows) {
        double s = 0.0;
        float h = 0.0f;
        int end = 0;
        if (std::sscanf(row.c_str(), pattern.c_str(), &s, &h, &end) == 2 && end > 0 &&
            row.substr(static_cast<size_t>(end)) == "ground.") {
            ++count;
            seconds = s;
            height = h;
        }
    }
    return count;
}

bool Holds(const std::vector<std::string>& rows, const std::string& text) {
    for (const std::string& row : rows) {
        if (row.find(text) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The Go2 imported on a free root, Pose Control on at its defaults (5 Hz), a thigh's target
// changed while it plays: over 5 s of play at the studio's 10 ms and 1 ms steps no solve explodes
// and it stands within 3 cm of the height at which the C++ route's gains stand it (its own 5 Hz
// gains, from its joints' inertias alone, left it 10-13 cm lower with exploding solves).
TEST_F(LeggedRobotEditorTest, TheGo2OnAFreeRootStandsUnderTheEditorsDefaultPoseControlAsTheCppRouteStandsIt) {
    BotEditor* editor = Import(kGo2, tarvo::ArticulatedJointType::Free);
    ASSERT_NE(editor, nullptr);
    const robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    // Back: the Go2 at its default pose tips over backwards with a front thigh bent forward under
    // any gains that hold it (MuJoCo too).
    const float thigh = -30.0f * kDegree;
    const float cpp = CppStandingHeight(kGo2.folder / kGo2.urdf, "FL_thigh_joint", thigh);
    ASSERT_GT(cpp, 0.3f) << "the C++ route stands it";
    editor->GetControl().SetPoseControlEnabled(true);
    EXPECT_FLOAT_EQ(editor->GetControl().GetBandwidthHz(), 5.0f);
    const std::vector<float> targets = PoseWith(bot, "FL_thigh_joint", thigh);
    for (const double step : {0.01, 0.001}) {
        SCOPED_TRACE("steps of " + std::to_string(step) + " s");
        const size_t before = RowCount();
        const Played played = Play(editor, 5.0, step,
                                   [&] { editor->GetControl().SetTargets({targets.data(), targets.size()}); });
        EXPECT_GE(played.steps, static_cast<int32_t>(5.0 / step) - 1);
        EXPECT_NEAR(played.baseAboveGround, cpp, 0.03f);
        const std::vector<std::string> rows = RowsSince(before);
        EXPECT_FALSE(Holds(rows, "Solution explosion"));
        EXPECT_FALSE(Holds(rows, "under Pose Control")) << "nothing to change at the defaults";
        // The row the stop writes, which a script reads the run from, says the time and the base's
        // height the run reached.
        double seconds = 0.0;
        float height = 0.0f;
        EXPECT_EQ(CountStopRows(rows, bot.name.c_str(), "base", seconds, height), 1);
        EXPECT_NEAR(seconds, played.seconds, 0.006);
        EXPECT_NEAR(height, played.baseAboveGround, 0.001f);
    }
}

// A bot its controls cannot hold says so in the log, once a run, naming what to change: a joint
// the pose controller leaves far from its target (the elbow's forearm at 0.3 Hz hangs down), and
// a step that diverged (an effort of 1e12 N m on the elbow, each of its steps diverging), under the
// pose controller or without it. At the defaults the forearm holds within 0.1 rad and nothing is
// said.
TEST_F(LeggedRobotEditorTest, ABotItsControlsCannotHoldSaysWhatToChange) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    struct Case {
        const char* name;
        bool poseControl;
        float bandwidth;
        float effort;
        std::vector<const char*> said; // the row's start, then what it must hold
    };
    const Case cases[] = {
        {"defaults", true, 5.0f, 0.0f, {}},
        {"too weak to hold the forearm up", true, 0.3f, 0.0f,
         {"Bot 'elbow': joint 'elbow' stays 1.", "under Pose Control at 0.3 Hz",
          "Raise \"Closed-Loop Bandwidth\" in Bot Control"}},
        {"diverging under the pose controller", true, 5.0f, 1e12f,
         {"Bot 'elbow': a step diverged (the solve could not hold the robot) under Pose Control at 5 Hz.",
          "Raise \"Closed-Loop Bandwidth\" in Bot Control",
          "or lower the efforts under \"Effort Control\" (the largest is 1e+12)."}},
        {"diverging under its efforts alone", false, 5.0f, 1e12f,
         {"Bot 'elbow': a step diverged (the solve could not hold the robot) under its efforts: lower the efforts "
          "under \"Effort Control\" (the largest is 1e+12)."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editor->GetControl().SetPoseControlEnabled(c.poseControl);
        editor->GetControl().SetBandwidthHz(c.bandwidth);
        const size_t before = RowCount();
        Play(editor, 4.0, 0.01, [&] {
            const std::vector<float> efforts = {c.effort};
            editor->GetControl().SetEfforts({efforts.data(), efforts.size()});
        });
        std::vector<std::string> said;
        for (const std::string& row : RowsSince(before)) {
            if (row.rfind("Bot 'elbow':", 0) == 0) {
                said.push_back(row);
            }
        }
        if (c.said.empty()) {
            EXPECT_TRUE(said.empty()) << said.front();
            continue;
        }
        EXPECT_EQ(said.size(), 1u) << "once a run";
        if (said.empty()) {
            continue;
        }
        EXPECT_EQ(said[0].rfind(c.said[0], 0), 0u) << said[0];
        for (const char* part : c.said) {
            EXPECT_NE(said[0].find(part), std::string::npos) << part << " in " << said[0];
        }
    }
}

// After two plays under Pose Control at its defaults, the log of a robot imported as the user
// imports it holds no exploding solve, nothing said of its controller and no open collider mesh
// (the import's Remesh closes them); its massless links (the UR5's world, base, ee_link and
// tool0, as the import makes a link without an inertial) are no problem of the bot.
void ExpectAQuietLogOverTwoPlays(LeggedRobotEditorTest& test, BotEditor* editor) {
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->HasBotProblems()) << editor->GetProblemTooltip();
    editor->GetControl().SetPoseControlEnabled(true);
    for (int play = 0; play < 2; ++play) {
        SCOPED_TRACE("play " + std::to_string(play + 1));
        const size_t before = test.RowCount();
        test.Play(editor, 0.3, 0.01);
        for (const std::string& row : test.RowsSince(before)) {
            EXPECT_EQ(row.find("Solution explosion"), std::string::npos) << row;
            EXPECT_EQ(row.find("under Pose Control"), std::string::npos) << row;
            EXPECT_EQ(row.find("is not topologically closed"), std::string::npos) << row;
        }
    }
}

TEST_F(LeggedRobotEditorTest, AfterPlayTheGo2sLogHoldsNoRowTheUserCannotActOn) {
    ExpectAQuietLogOverTwoPlays(*this, Import(kGo2, tarvo::ArticulatedJointType::Free));
}

TEST_F(LeggedRobotEditorTest, AfterPlayTheG1sLogHoldsNoRowTheUserCannotActOn) {
    ExpectAQuietLogOverTwoPlays(*this, Import(kG1, tarvo::ArticulatedJointType::Free));
}

TEST_F(LeggedRobotEditorTest, AfterPlayTheUr5sLogHoldsNoRowTheUserCannotActOn) {
    ExpectAQuietLogOverTwoPlays(*this, Import(kUr5, tarvo::ArticulatedJointType::Hard));
}

// The C++ route reads the G1's collision meshes as the collection ships them, eight of them not
// closed surfaces: the robot says each of those files once, by its name (a file is said once a
// process: a robot built again adds nothing, as the engine's own test shows).
TEST_F(LeggedRobotEditorTest, TheCppRouteSaysEachOfTheG1sOpenMeshFilesOnceByName) {
    tarvo::Context* context = tarvo::CreateContext(2);
    robotics::RoboticsContext bots;
    const size_t before = RowCount();
    {
        tarvo::Scene* scene = context->CreateScene("g1");
        tarvo::Error error;
        robotics::UrdfMeshReferences meshes;
        robotics::BotPrefab prefab =
            robotics::LoadBotPrefabFromUrdfFile((kG1.folder / kG1.urdf).string(), meshes, error);
        robotics::FileBotLoader loader;
        std::unique_ptr<robotics::Bot> bot = bots.CreateBot(*scene, prefab, loader, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        scene->Step(0.01);
        bots.DestroyBot(*scene, bot);
        context->DestroyScene(scene);
    }
    tarvo::DestroyContext(context);
    std::set<std::string> files;
    for (const std::string& row : RowsSince(before)) {
        if (row.find("is not topologically closed") == std::string::npos) {
            continue;
        }
        ASSERT_EQ(row.rfind("The collider mesh '", 0), 0u) << "said by file: " << row;
        const std::string file = row.substr(19, row.find("' is not") - 19);
        EXPECT_TRUE(files.insert(file).second) << "said twice: " << row;
        EXPECT_TRUE(fs::exists(file)) << file;
        EXPECT_EQ(fs::path(file).parent_path().filename(), "meshes") << file;
    }
    EXPECT_EQ(files.size(), 8u);
}

} // namespace
} // namespace ordwin::studio::testing
