// The G1 29-dof humanoid (its URDF and the 25 collision meshes it names, from the unitree_ros
// collection; a copy lives in the studio's test data) read three ways, each from disk every
// iteration:
//   - BM_StudioImport: the studio's URDF import with its defaults (World Joint "Free" as a
//     legged robot takes it, Remesh and Bake SDF on): every task of the batch run in order, as the
//     studio's task thread runs them (the mesh helper remeshes each collision mesh), then the bot
//     file written; the counter "tasks" is the batch's size.
//   - BM_CreateBot: the C++ route, LoadBotPrefabFromUrdfFile then RoboticsContext::CreateBot on a
//     fresh scene (the collision meshes read from their STL files and their link colliders built,
//     SDF grids included, on the context's default workers), and DestroyBot.
//   - BM_MujocoCompile: MuJoCo 2.2.2's mj_loadXML of the same file (its collision meshes found
//     through meshdir, its visuals dropped) and mj_deleteModel.
// Run under an X server (the studio needs one; scripts/test's private Xvfb, or xvfb-run):
//   xvfb-run -a build/release/bin/ordwin_studio_real_robot_import_bench --benchmark_repetitions=3

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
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

const fs::path kG1Folder = ORDWIN_G1_FOLDER;
constexpr const char* kG1File = "g1_29dof.urdf";

fs::path Scratch(const std::string& what) {
    return fs::temp_directory_path() / ("ordwin_g1_bench_" + std::to_string(::getpid()) + "_" + what);
}

// The engine's and the library's lines stay out of the timings' output.
struct QuietLog {
    QuietLog() { tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {}); }
    ~QuietLog() { tarvo::log_impl::SetLogFn({}); }
};

void BM_StudioImport(benchmark::State& state) {
    std::unique_ptr<studio::bench::StartedStudio> app = studio::bench::StartStudio();
    if (app == nullptr) {
        state.SkipWithError("no X display for the studio");
        return;
    }
    const QuietLog quiet;
    size_t taskCount = 0;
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
        std::atomic<bool> cancelled{false};
        const studio::AsyncCancelToken token(cancelled);
        for (studio::AsyncTask& task : tasks) {
            task.work(token);
        }
        tarvo::Path bot;
        benchmark::DoNotOptimize(finish(bot));
        taskCount = tasks.size();
        state.PauseTiming();
        fs::remove_all(folder);
        state.ResumeTiming();
    }
    state.counters["tasks"] = static_cast<double>(taskCount);
    app->Finish();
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
BENCHMARK(BM_CreateBot)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MujocoCompile)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
