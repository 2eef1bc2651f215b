// The G1 29-dof humanoid (its URDF and the 25 collision meshes it names, from the unitree_ros
// collection; a copy lives in the studio's test data) read three ways, each from disk every
// iteration:
//   - BM_StudioImport: the studio's URDF import with its defaults (World Joint "Free" as a
//     legged robot takes it, Remesh and Bake SDF on): the batch run by the studio's task executor
//     on the importer's lanes (several tasks at once, the mesh helper remeshing each collision
//     mesh in a process of its own), then the bot file written; the counter "tasks" is the batch's
//     size, "lanes" how many ran at once. BM_StudioImportInOrder runs the same batch on one lane,
//     the tasks one after another.
//   - BM_CreateBot: the C++ route, LoadBotPrefabFromUrdfFile then RoboticsContext::CreateBot on a
//     fresh scene (the collision meshes read from their STL files and their link colliders built,
//     SDF grids included, on the context's default workers), and DestroyBot.
//   - BM_MujocoCompile: MuJoCo 2.2.2's mj_loadXML of the same file (its collision meshes found
//     through meshdir, its visuals dropped) and mj_deleteModel.
// ORDWIN_G1_FOLDER in the environment names another copy of the G1's folder (the shared
// collection's unitree_ros/robots/g1_description, with its hands' meshes too).
// Run under an X server (the studio needs one; scripts/test's private Xvfb, or xvfb-run):
//   xvfb-run -a build/release/bin/ordwin_studio_real_robot_import_bench --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "bench_studio.h"
#include "core/async_task.h"
#include "io/urdf_importer.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef ORDWIN_G1_FOLDER
#define ORDWIN_G1_FOLDER ""
#endif

namespace {

namespace fs = std::filesystem;
using namespace ordwin;

const fs::path kG1Folder =
    std::getenv("ORDWIN_G1_FOLDER") != nullptr ? fs::path(std::getenv("ORDWIN_G1_FOLDER")) : fs::path(ORDWIN_G1_FOLDER);
constexpr const char* kG1File = "g1_29dof.urdf";

fs::path Scratch(const std::string& what) {
    return fs::temp_directory_path() / ("ordwin_g1_bench_" + std::to_string(::getpid()) + "_" + what);
}

// The engine's and the library's lines stay out of the timings' output.
struct QuietLog {
    QuietLog() { tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {}); }
    ~QuietLog() { tarvo::log_impl::SetLogFn({}); }
};

// Runs the batch as the studio does, on the lanes given, and waits for it.
int RunBatch(studio::bench::StartedStudio& app, std::vector<studio::AsyncTask> tasks, int lanes) {
    studio::AsyncTaskExecutor& executor = app.GetTaskExecutor();
    studio::AsyncTaskBatchConfig config;
    config.name = "URDF";
    config.tasks = std::move(tasks);
    config.context = app.GetContext();
    config.lanes = lanes;
    const int count = static_cast<int>(config.tasks.size());
    executor.Start(std::move(config));
    while (executor.GetFinishedCount() < count) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Every task has finished: this only joins the batch's thread (the completion step is the
    // studio's UI frame's; the benchmark runs the finishing step itself).
    executor.CancelAndJoin();
    return count;
}

void StudioImport(benchmark::State& state, bool inOrder) {
    std::unique_ptr<studio::bench::StartedStudio> app = studio::bench::StartStudio();
    if (app == nullptr) {
        state.SkipWithError("no X display for the studio");
        return;
    }
    const QuietLog quiet;
    size_t taskCount = 0;
    int lanes = 1;
    for (auto _ : state) {
        state.PauseTiming();
        const fs::path folder = Scratch("import");
        fs::remove_all(folder);
        fs::copy(kG1Folder, folder, fs::copy_options::recursive);
        state.ResumeTiming();
        studio::UrdfImporter importer(app.get());
        importer.StartImport(tarvo::Path(folder / kG1File), tarvo::Path(folder));
        if (!importer.loaded) {
            state.SkipWithError("the G1 did not load");
            break;
        }
        importer.bot.joints[0].type = tarvo::ArticulatedJointType::Free;
        std::vector<studio::AsyncTask> tasks;
        std::function<bool(tarvo::Path&)> finish;
        importer.OnFinishImport(tasks, finish);
        lanes = inOrder ? 1 : importer.GetTaskLanes();
        taskCount = static_cast<size_t>(RunBatch(*app, std::move(tasks), lanes));
        tarvo::Path bot;
        benchmark::DoNotOptimize(finish(bot));
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["tasks"] = static_cast<double>(taskCount);
    state.counters["lanes"] = lanes;
    app->Finish();
}

void BM_StudioImport(benchmark::State& state) {
    StudioImport(state, false);
}
void BM_StudioImportInOrder(benchmark::State& state) {
    StudioImport(state, true);
}

void BM_CreateBot(benchmark::State& state) {
    const QuietLog quiet;
    tarvo::Context* context = tarvo::CreateContext(-1);
    robotics::RoboticsContext bots;
    robotics::FileBotLoader loader;
    for (auto _ : state) {
        tarvo::Scene* scene = context->CreateScene("g1");
        tarvo::Error error;
        robotics::UrdfMeshReferences meshes;
        robotics::BotPrefab prefab = robotics::LoadBotPrefabFromUrdfFile((kG1Folder / kG1File).string(), meshes, error);
        prefab.joints[0].type = tarvo::ArticulatedJointType::Free;
        std::unique_ptr<robotics::Bot> bot = bots.CreateBot(*scene, prefab, loader, error);
        if (!error.IsOK() || bot == nullptr) {
            state.SkipWithError(error.GetMessage());
            break;
        }
        // The colliders' grids are built by the first step at the latest.
        scene->Step(0.01);
        bots.DestroyBot(*scene, bot);
        context->DestroyScene(scene);
    }
    tarvo::DestroyContext(context);
}

void BM_MujocoCompile(benchmark::State& state) {
    std::ifstream in(kG1Folder / kG1File);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    // The file's own <mujoco> element names its meshes' folder relative to it; ours is absolute.
    const size_t element = content.find("<mujoco>");
    const size_t end = content.find("</mujoco>");
    if (element != std::string::npos && end != std::string::npos) {
        content.erase(element, end + 9 - element);
    }
    const size_t robot = content.find('>', content.find("<robot"));
    content.insert(robot + 1, "\n<mujoco><compiler meshdir=\"" + (kG1Folder / "meshes").string() +
                                  "\" strippath=\"true\" discardvisual=\"true\" balanceinertia=\"true\"/></mujoco>\n");
    const fs::path copy = Scratch("mujoco.urdf");
    std::ofstream(copy) << content;
    for (auto _ : state) {
        char message[1000] = "";
        mjModel* model = mj_loadXML(copy.c_str(), nullptr, message, sizeof(message));
        if (model == nullptr) {
            state.SkipWithError(message);
            break;
        }
        mj_deleteModel(model);
    }
    fs::remove(copy);
}

BENCHMARK(BM_StudioImport)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_StudioImportInOrder)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_CreateBot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MujocoCompile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
