#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "held_robot_setup.h"
#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// Published robots held at their default pose on a fixed base under gravity, each read from the
// same URDF file by both sides: built through the robotics library's route (LoadBotPrefabFromUrdfFile,
// CreateBot with a FileBotLoader) with the pose controller's documented {20000, 600, -1} on every
// moving joint, stepped by 0.01 s; and MuJoCo 2.2.2's mj_loadXML of the file (its collision meshes
// gathered into one mesh folder, visuals dropped) with the same gains as joint torques, stepped by
// its default 0.002 s. The counter "sim_s" is simulated seconds per second of wall time: its
// reciprocal is the step time per simulated second. MuJoCo cannot read COLLADA meshes: a robot with
// such collisions runs on our side alone.
//
// The robot files are read from ORDWIN_REAL_ROBOTS (a robots/ folder of the collection), else from
// the robotics tests' copy.
//
//   build/release/bin/ordwin_held_robots_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

#ifndef ORDWIN_REAL_ROBOTS_DIR
#define ORDWIN_REAL_ROBOTS_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
namespace robotics = ordwin::robotics;

using bench::kDamping;
using bench::kOurStep;
using bench::kStiffness;

const char* const kRobotFiles[] = {
    "panda_description/urdf/panda.urdf",       "ur_description/urdf/ur5_robot.urdf",
    "talos_data/robots/talos_reduced.urdf",    "talos_data/robots/talos_full_v2_box.urdf",
    "go1_description/urdf/go1.urdf",           "bolt_description/robots/bolt.urdf",
    "finger_edu_description/robots/finger_edu.urdf", "kinova_description/robots/kinova.urdf",
};

fs::path RobotsRoot() {
    const char* set = std::getenv("ORDWIN_REAL_ROBOTS");
    return fs::path(set != nullptr && set[0] != '\0' ? set : ORDWIN_REAL_ROBOTS_DIR);
}

void OurHeldRobot(benchmark::State& state, const std::string& file) {
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<robotics::RoboticsContext> bots = robotics::CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("held");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    robotics::UrdfMeshReferences meshes;
    const robotics::BotPrefab prefab = robotics::LoadBotPrefabFromUrdfFile((RobotsRoot() / file).string(), meshes, error);
    robotics::FileBotLoader loader;
    std::unique_ptr<robotics::Bot> bot = error.IsOK() ? bots->CreateBot(*scene, prefab, loader, error) : nullptr;
    robotics::ControllerHandle handle;
    robotics::ControllerTarvoArticulatedPose* controller = nullptr;
    if (bot != nullptr) {
        controller = bench::HoldBot(*bots, *bot, kStiffness, kDamping, handle, error);
    }
    if (controller == nullptr || !error.IsOK()) {
        state.SkipWithError(error.IsOK() ? "no controller" : error.GetMessage());
    } else {
        robotics::ControllerTarvoArticulatedPoseTarget target;
        target.jointPositions = bot->GetBotPrefab().defaultPose;
        for (auto _ : state) {
            controller->ComputeOutput({}, target, error);
            scene->Step(kOurStep);
        }
        state.counters["sim_s"] = benchmark::Counter(double(state.iterations()) * kOurStep, benchmark::Counter::kIsRate);
        if (!error.IsOK()) {
            state.SkipWithError(error.GetMessage());
        }
    }
    if (controller != nullptr) {
        bots->DestroyController(handle);
    }
    if (bot != nullptr) {
        bots->DestroyBot(*scene, bot);
    }
    robotics::DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
    tarvo::log_impl::SetLogFn({});
}

// The file as MuJoCo reads it: its collision meshes linked into one folder by their names, the
// compiler told to look there and to drop the visuals. Empty with `why` set where it cannot.
std::string MujocoCopy(const fs::path& urdf, const fs::path& folder, std::string& why) {
    std::ifstream in(urdf);
    std::stringstream text;
    text << in.rdbuf();
    std::string content = text.str();
    static const std::regex kMesh(R"(filename\s*=\s*"([^"]*)\")");
    std::set<std::string> linked;
    for (auto it = std::sregex_iterator(content.begin(), content.end(), kMesh); it != std::sregex_iterator(); ++it) {
        std::string reference = (*it)[1].str();
        const size_t package = reference.find("example-robot-data/robots/");
        if (package == std::string::npos) {
            continue;
        }
        const fs::path source = RobotsRoot() / reference.substr(package + std::string("example-robot-data/robots/").size());
        const std::string name = source.filename().string();
        if (linked.insert(name).second && fs::exists(source)) {
            fs::create_symlink(source, folder / name);
        }
    }
    static const std::regex kColladaCollision(R"(<collision>(?:(?!</collision>)[\s\S])*\.dae")");
    if (std::regex_search(content, kColladaCollision)) {
        why = "MuJoCo 2.2.2 reads no COLLADA mesh";
        return {};
    }
    const size_t robot = content.find("<robot");
    const size_t open = robot == std::string::npos ? robot : content.find('>', robot);
    if (open == std::string::npos) {
        why = "no robot element";
        return {};
    }
    content.insert(open + 1, "\n<mujoco><compiler meshdir=\"" + folder.string() +
                                 "\" strippath=\"true\" discardvisual=\"true\" balanceinertia=\"true\"/></mujoco>\n");
    const fs::path copy = folder / urdf.filename();
    std::ofstream(copy) << content;
    return copy.string();
}

void MujocoHeldRobot(benchmark::State& state, const std::string& file) {
    const fs::path folder = fs::temp_directory_path() / ("ordwin_held_" + std::to_string(::getpid()));
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::string why;
    const std::string copy = MujocoCopy(RobotsRoot() / file, folder, why);
    char message[1000] = "";
    mjModel* model = copy.empty() ? nullptr : mj_loadXML(copy.c_str(), nullptr, message, sizeof(message));
    fs::remove_all(folder);
    if (model == nullptr) {
        state.SkipWithError(copy.empty() ? why.c_str() : message);
        return;
    }
    // Held where our side holds it: the bot's default pose (a joint whose 0 lies outside its
    // limits at the nearer limit), by joint name.
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    robotics::UrdfMeshReferences meshes;
    tarvo::Error error;
    const robotics::BotPrefab prefab = robotics::LoadBotPrefabFromUrdfFile((RobotsRoot() / file).string(), meshes, error);
    tarvo::log_impl::SetLogFn({});
    mjData* data = mj_makeData(model);
    bench::HoldMujocoAtDefaultPose(model, data, prefab, kStiffness, kDamping);
    mj_forward(model, data);
    for (auto _ : state) {
        mj_step(model, data);
    }
    state.counters["sim_s"] =
        benchmark::Counter(double(state.iterations()) * model->opt.timestep, benchmark::Counter::kIsRate);
    if (data->warning[mjWARN_BADQACC].number > 0) {
        state.SkipWithError("MuJoCo's step is unstable under these gains at its 0.002 s");
    }
    mj_deleteData(data);
    mj_deleteModel(model);
}

const bool kRegistered = [] {
    for (const char* file : kRobotFiles) {
        const std::string name = fs::path(file).stem().string();
        benchmark::RegisterBenchmark(("BM_OurHeld/" + name).c_str(), OurHeldRobot, std::string(file));
        benchmark::RegisterBenchmark(("BM_MujocoHeld/" + name).c_str(), MujocoHeldRobot, std::string(file));
    }
    return true;
}();

} // namespace

BENCHMARK_MAIN();
