#pragma once

// Shared by the bot editor's tests: the two-link elbow bot of the end-to-end test written into a
// workspace and opened, and its live simulation run for a span of simulated time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "asset_test_util.h"
#include "editors/bot_editor.h"
#include "io/urdf_importer.h"
#include "live_simulation_fixtures.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_scene.h"

namespace ordwin::studio::testing {

// The elbow angle after one step of the live bot, at the scene's simulated time.
struct ElbowSample {
    double time = 0.0;
    float angle = 0.0f;
};

// Runs the URDF import as the import window's Import button does (every task in order, then the
// bot file written) and opens the bot it wrote in the studio; null when that fails.
inline BotEditor* FinishImportAndOpen(OrdwinStudio& studio, UrdfImporter& importer) {
    std::vector<AsyncTask> tasks;
    std::function<bool(tarvo::Path&)> finish;
    EXPECT_TRUE(importer.OnFinishImport(tasks, finish));
    std::atomic<bool> cancelled{false};
    const AsyncCancelToken token(cancelled);
    for (AsyncTask& task : tasks) {
        task.work(token);
    }
    tarvo::Path bot;
    EXPECT_TRUE(finish && finish(bot));
    EXPECT_TRUE(studio.OpenFile(bot));
    return studio.GetEditors().empty() ? nullptr : dynamic_cast<BotEditor*>(studio.GetEditors().back().get());
}

class BotEditorTest : public StartedStudioTest {
protected:
    // A Hard root link and, through an elbow revolute about y 1 m above it, a forearm of 1 kg with
    // its centre of mass 0.25 m along x and 0.01 of inertia about each axis; both render as cubes.
    robotics::BotPrefab ElbowBot() {
        WriteText(_workspace / ".ordwin_root", "");
        WriteObjCube(_workspace / "bots" / "meshes" / "base.obj");
        WriteObjCube(_workspace / "bots" / "meshes" / "forearm.obj");
        robotics::BotPrefab bot;
        bot.name = "elbow";
        robotics::BotLinkPrefab& base = bot.links.emplace_back();
        base.name = "base";
        base.renderModel = (_workspace / "bots" / "meshes" / "base.obj").string();
        base.renderModelScale = {0.06f, 0.06f, 0.9f};
        base.renderModelTranslation = {0.0f, 0.0f, 0.45f};
        robotics::BotLinkPrefab& forearm = bot.links.emplace_back();
        forearm.name = "forearm";
        forearm.parentLink = 0;
        forearm.renderModel = (_workspace / "bots" / "meshes" / "forearm.obj").string();
        forearm.renderModelScale = {0.5f, 0.05f, 0.05f};
        forearm.renderModelTranslation = {0.25f, 0.0f, 0.0f};
        forearm.mass = 1.0f;
        forearm.centerOfMass = tarvo::NdArray<float, 3>{0.25f, 0.0f, 0.0f};
        forearm.momentOfInertia = tarvo::NdArray<float, 6>{0.01f, 0.0f, 0.0f, 0.01f, 0.0f, 0.01f};
        robotics::BotJointPrefab& root = bot.joints.emplace_back();
        root.name = "root";
        root.type = tarvo::ArticulatedJointType::Hard;
        robotics::BotJointPrefab& elbow = bot.joints.emplace_back();
        elbow.name = "elbow";
        elbow.type = tarvo::ArticulatedJointType::Revolute;
        elbow.axis = {0.0f, 1.0f, 0.0f};
        elbow.parentLinkFromJoint.translation = {0.0f, 0.0f, 1.0f};
        return bot;
    }

    // A "hand" link, a copy of the forearm, hung 0.5 m along x below it through a "wrist" joint
    // like the elbow.
    static void AddHandBelowForearm(robotics::BotPrefab& bot) {
        robotics::BotLinkPrefab hand = bot.links[1];
        hand.name = "hand";
        hand.parentLink = 1;
        bot.links.push_back(hand);
        robotics::BotJointPrefab wrist = bot.joints[1];
        wrist.name = "wrist";
        wrist.parentLinkFromJoint.translation = {0.5f, 0.0f, 0.0f};
        bot.joints.push_back(wrist);
    }

    static void WriteText(const std::filesystem::path& path, const std::string& text) {
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << text;
    }

    tarvo::Path SaveBot(const robotics::BotPrefab& bot, const std::string& name) {
        tarvo::Error error;
        robotics::SaveToFile(bot, _workspace / "bots" / name, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return Workspace("bots/" + name);
    }

    BotEditor* OpenPath(const tarvo::Path& path) {
        EXPECT_TRUE(_studio->OpenFile(path));
        if (_studio->GetEditors().empty()) {
            return nullptr;
        }
        auto* editor = dynamic_cast<BotEditor*>(_studio->GetEditors().back().get());
        EXPECT_NE(editor, nullptr);
        return editor;
    }

    BotEditor* OpenBot(const robotics::BotPrefab& bot, const std::string& name = "elbow.ordwin_bot") {
        return OpenPath(SaveBot(bot, name));
    }

    // Fixed steps (0.01 s unless given) as fast as the machine goes, so that simulated time is what
    // counts.
    static void UseFixedSteps(BotEditor* editor, double step = 0.01) {
        PhysicsSettings& settings = editor->GetLiveScene().GetPhysicsSettings();
        settings.scene.useFixedTimeStep = true;
        settings.scene.fixedTimeStepSeconds = step;
        settings.scene.throttleToRealTime = false;
    }

    // Runs the bot live for the simulated seconds in steps of the size given: `before` once the run
    // exists (still paused), `during` with the latest simulated time from this thread while it
    // runs (the UI's side: the freshest step is also taken onto the stage). The run is gone
    // afterwards; `during` is called a last time once the run is paused and taken onto the stage.
    std::vector<ElbowSample> RunLive(BotEditor* editor, double seconds, const std::function<void()>& before = {},
                                     const std::function<void(double)>& during = {}, double step = 0.01) {
        UseFixedSteps(editor, step);
        TarvoAsyncScene& live = editor->GetLiveScene();
        live.CreateScene(live.GetSceneName(), true);
        EXPECT_NE(editor->GetLiveBot(), nullptr);
        if (editor->GetLiveBot() == nullptr) {
            live.DestroyTarvoScene();
            return {};
        }
        std::mutex mutex;
        std::vector<ElbowSample> samples;
        std::atomic<double> latest{0.0};
        tarvo::Actor* actor = editor->GetLiveBot()->GetArticulatedActor();
        const tarvo::CallbackHandle handle = live.GetAsyncScene()->RegisterPostStepCallback(
            "BotEditorTest::Sample",
            [&](const tarvo::StepInfo& info) {
                float pose[1] = {0.0f};
                tarvo::Error error;
                actor->GetArticulatedPose({pose, 1}, error);
                std::lock_guard<std::mutex> lock(mutex);
                samples.push_back({info.scene->GetTotalSimulationTime(), pose[0]});
                latest.store(info.scene->GetTotalSimulationTime());
            },
            200);
        if (before) {
            before();
        }
        live.Pause(false);
        EXPECT_TRUE(WaitFor([&] {
            if (during) {
                during(latest.load());
            }
            editor->SyncFromPhysics();
            return latest.load() >= seconds;
        }));
        live.Pause(true);
        // Once more at the end: unpaced on a loaded machine, the whole run can pass between two of
        // the UI's polls, and `during` would have seen only the stage as it was at Play.
        editor->SyncFromPhysics();
        if (during) {
            during(latest.load());
        }
        live.GetAsyncScene()->CancelCallback(handle);
        live.DestroyTarvoScene();
        std::lock_guard<std::mutex> lock(mutex);
        return samples;
    }

    // The last sample at or before the time.
    static ElbowSample At(const std::vector<ElbowSample>& samples, double time) {
        ElbowSample found;
        for (const ElbowSample& sample : samples) {
            if (sample.time <= time + 1e-9) {
                found = sample;
            }
        }
        return found;
    }
};

} // namespace ordwin::studio::testing
