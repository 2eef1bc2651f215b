// The build and first step of every URDF file under a folder of published robots (the real robot
// collection's, or the robotics tests' copy), each through the robotics library's route
// (LoadBotPrefabFromUrdfFile, CreateBot with a FileBotLoader) on a fixed base under gravity, one
// 0.01 s step, no workers: the seconds each part takes and the heap the robot holds after its first
// step (mallinfo2, robot and scene together: its colliders' grids and meshes are most of it). The
// first step waits for the link colliders' distance grids.
//
//   build/release/bin/ordwin_real_robot_first_step_bench [ROBOTS_FOLDER]
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=3 [--files=talos_reduced.urdf,panda]
//
// (--files keeps the files whose path under the folder holds one of the comma-separated texts)
// prints one row per file (the median of the repetitions, default 1; interleaved, each round
// takes every file once) and the totals.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#ifndef ORDWIN_REAL_ROBOTS_DIR
#define ORDWIN_REAL_ROBOTS_DIR ""
#endif

namespace {

namespace fs = std::filesystem;
namespace robotics = ordwin::robotics;

struct Run {
    double build = 0.0;
    double firstStep = 0.0;
    double heapMb = 0.0;
    bool built = false;
};

double Seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}

Run BuildAndStep(const fs::path& file) {
    Run run;
    const size_t heapBefore = mallinfo2().uordblks;
    const auto start = std::chrono::steady_clock::now();
    tarvo::Context* context = tarvo::CreateContext(0);
    std::unique_ptr<robotics::RoboticsContext> bots = robotics::CreateRoboticsContext();
    tarvo::Scene* scene = context->CreateScene("robot");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    robotics::UrdfMeshReferences meshes;
    const robotics::BotPrefab prefab = robotics::LoadBotPrefabFromUrdfFile(file.string(), meshes, error);
    robotics::FileBotLoader loader;
    std::unique_ptr<robotics::Bot> bot = error.IsOK() ? bots->CreateBot(*scene, prefab, loader, error) : nullptr;
    const auto built = std::chrono::steady_clock::now();
    if (bot != nullptr) {
        scene->Step(0.01);
    }
    const auto stepped = std::chrono::steady_clock::now();
    run.built = bot != nullptr && error.IsOK();
    run.build = Seconds(start, built);
    run.firstStep = Seconds(built, stepped);
    run.heapMb = (double(mallinfo2().uordblks) - double(heapBefore)) / 1e6;
    if (bot != nullptr) {
        bots->DestroyBot(*scene, bot);
    }
    robotics::DestroyRoboticsContext(bots);
    tarvo::DestroyContext(context);
    return run;
}

double Median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel, const char*, const char*, int) {});
    fs::path root = ORDWIN_REAL_ROBOTS_DIR;
    int repetitions = 1;
    const std::string repeated = "--benchmark_repetitions=";
    const std::string only = "--files=";
    std::vector<std::string> kept;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind(repeated, 0) == 0) {
            repetitions = std::max(1, std::atoi(arg.c_str() + repeated.size()));
        } else if (arg.rfind(only, 0) == 0) {
            for (size_t at = only.size(); at <= arg.size();) {
                const size_t comma = std::min(arg.find(',', at), arg.size());
                if (comma > at) {
                    kept.push_back(arg.substr(at, comma - at));
                }
                at = comma + 1;
            }
        } else if (arg.rfind("--", 0) != 0) {
            root = arg;
        }
    }
    std::vector<fs::path> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".urdf") {
            continue;
        }
        const std::string under = fs::relative(entry.path(), root).string();
        if (kept.empty() || std::any_of(kept.begin(), kept.end(), [&](const std::string& text) {
                return under.find(text) != std::string::npos;
            })) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    // Rounds over every file, so that the machine's load falls on all of them alike.
    std::vector<std::vector<Run>> runs(files.size());
    for (int r = 0; r < repetitions; ++r) {
        for (size_t f = 0; f < files.size(); ++f) {
            runs[f].push_back(BuildAndStep(files[f]));
        }
    }
    double totalBuild = 0.0;
    double totalStep = 0.0;
    std::printf("%-72s %9s %9s %9s %9s\n", "file", "build s", "step s", "total s", "heap MB");
    for (size_t f = 0; f < files.size(); ++f) {
        std::vector<double> build;
        std::vector<double> step;
        std::vector<double> heap;
        bool ok = true;
        for (const Run& run : runs[f]) {
            build.push_back(run.build);
            step.push_back(run.firstStep);
            heap.push_back(run.heapMb);
            ok = ok && run.built;
        }
        const double b = Median(build);
        const double s = Median(step);
        totalBuild += b;
        totalStep += s;
        std::printf("%-72s %9.3f %9.3f %9.3f %9.1f%s\n", fs::relative(files[f], root).string().c_str(), b, s, b + s,
                    Median(heap), ok ? "" : " (not built)");
    }
    std::printf("%-72s %9.3f %9.3f %9.3f\n", "all files", totalBuild, totalStep, totalBuild + totalStep);
    return 0;
}
