#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "ordwin_robotics/robotics.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// One step of a long revolute chain read from a URDF: links of 1 kg (an inertial each and, with
// meshes:1, a 0.1 m box mesh, which the engine needs to give a link its mass: meshes:0 is the
// chain of a URDF without geometry, whose links carry none), joints 0.1 m apart with alternating
// axes, the root fixed to the world, falling sideways under gravity from rest, on the stepping
// thread alone. The links' colliders are switched off after the load, so that the step is the
// chain's own solve. limits:0 drops the joints' limits (+-3 rad; their rows join the joints'
// pivots in the recursion over the robot's tree). Every size stays within the URDF reader's limit
// on links and joints, so this is as large a bot as a file may ask for. Each case runs in a process of its own for its peak
// memory:
//
//   for l in 0 1; do for m in 1 0; do for n in 100 500 1000 2000 5000; do
//     build/release/bin/ordwin_urdf_chain_bench --benchmark_filter="UrdfChainStep/links:$n/meshes:$m/limits:$l/"
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=3
//     --benchmark_report_aggregates_only=true; done; done; done
//
// UrdfChainCreate/links:N makes the chain (meshes, no limits) and steps nothing.
//
// Counters: created_MB (the resident size the robot's creation added), first_step_s (the first step, with the set-up it does), peak_rss_MB (the process's
// peak resident size after the timed steps), newton_iters (the last step's Newton iterations),
// per_link (the step time per link), tip_moved_m (how far the last link went in the run),
// failed_solves (the last step's failed linear solves) and error_lines (lines the run logged on
// the Error channel; the first is printed).

namespace {

std::string ChainUrdf(int links, bool meshes) {
    std::ostringstream text;
    text << "<?xml version=\"1.0\"?>\n<robot name=\"chain\">\n";
    for (int i = 0; i < links; ++i) {
        text << "<link name=\"l" << i << "\"><inertial><origin xyz=\"0.05 0 0\"/><mass value=\"1\"/>"
             << "<inertia ixx=\"0.001\" ixy=\"0\" ixz=\"0\" iyy=\"0.001\" iyz=\"0\" izz=\"0.001\"/></inertial>"
             << (meshes ? "<collision><geometry><mesh filename=\"link.obj\"/></geometry></collision>" : "")
             << "</link>\n";
        if (i > 0) {
            text << "<joint name=\"j" << i << "\" type=\"revolute\"><parent link=\"l" << i - 1 << "\"/><child link=\"l"
                 << i << "\"/><origin xyz=\"0.1 0 0\"/><axis xyz=\"" << (i % 2 ? "0 1 0" : "0 0 1") << "\"/>"
                 << "<limit lower=\"-3\" upper=\"3\" effort=\"100\" velocity=\"10\"/></joint>\n";
        }
    }
    text << "</robot>\n";
    return text.str();
}

// A link's box, 0.1 x 0.02 x 0.02 m along its x axis.
constexpr const char* kLinkObj = "v 0 -0.01 -0.01\nv 0.1 -0.01 -0.01\nv 0.1 0.01 -0.01\nv 0 0.01 -0.01\n"
                                 "v 0 -0.01 0.01\nv 0.1 -0.01 0.01\nv 0.1 0.01 0.01\nv 0 0.01 0.01\n"
                                 "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\nf 1 2 6\nf 1 6 5\n"
                                 "f 2 3 7\nf 2 7 6\nf 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";

double PeakRssMb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

// The process's resident size now, in MB.
double ResidentMb() {
    long pages = 0;
    long resident = 0;
    if (std::FILE* statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) {
            resident = 0;
        }
        std::fclose(statm);
    }
    return double(resident) * double(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

// The chain of `links` links read from a URDF written for it and made in a new scene of its own
// context, its colliders off and, without `limits`, its joints unlimited; the resident size
// the robot's creation added goes to createdMb.
struct LoadedChain {
    struct ContextDeleter {
        void operator()(tarvo::Context* context) const { tarvo::DestroyContext(context); }
    };
    std::unique_ptr<tarvo::Context, ContextDeleter> context;
    tarvo::Scene* scene = nullptr;
    ordwin::robotics::RoboticsContext robotics;
    std::unique_ptr<ordwin::robotics::Bot> bot;
    double createdMb = 0.0;

    ~LoadedChain() {
        if (bot != nullptr) {
            robotics.DestroyBot(*scene, bot);
        }
        if (scene != nullptr) {
            context->DestroyScene(scene);
        }
    }
};

bool LoadChain(int links, bool meshes, bool limits, LoadedChain& out, benchmark::State& state) {
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("ordwin_urdf_chain_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "chain.urdf") << ChainUrdf(links, meshes);
    std::ofstream(folder / "link.obj") << kLinkObj;
    ordwin::robotics::UrdfMeshReferences references;
    tarvo::Error error;
    ordwin::robotics::BotPrefab bot =
        ordwin::robotics::LoadBotPrefabFromUrdfFile((folder / "chain.urdf").string(), references, error);
    for (ordwin::robotics::BotLinkPrefab& link : bot.links) {
        link.colliderType = tarvo::ColliderType::None;
    }
    if (!limits) {
        for (ordwin::robotics::BotJointPrefab& joint : bot.joints) {
            joint.minLimit.reset();
            joint.maxLimit.reset();
        }
    }
    if (!error.IsOK()) {
        std::filesystem::remove_all(folder);
        state.SkipWithError(error.GetMessage());
        return false;
    }
    out.context.reset(tarvo::CreateContext(0));
    out.scene = out.context->CreateScene("chain");
    ordwin::robotics::FileBotLoader loader;
    const double before = ResidentMb();
    out.bot = out.robotics.CreateBot(*out.scene, bot, loader, error);
    out.createdMb = ResidentMb() - before;
    std::filesystem::remove_all(folder);
    if (!error.IsOK() || out.bot == nullptr) {
        state.SkipWithError(error.GetMessage());
        return false;
    }
    return true;
}

void UrdfChainStep(benchmark::State& state) {
    const int links = int(state.range(0));
    static std::atomic<int> errorLines{0};
    errorLines = 0;
    tarvo::log_impl::SetLogFn([](tarvo::LogChannel channel, const char* message, const char*, int) {
        if (channel == tarvo::LogChannel::Error && errorLines++ == 0) {
            std::fprintf(stderr, "%s\n", message);
        }
    });
    LoadedChain loaded;
    if (!LoadChain(links, state.range(1) != 0, state.range(2) != 0, loaded, state)) {
        return;
    }
    tarvo::Scene* scene = loaded.scene;
    tarvo::Error error;
    tarvo::Actor* chain = loaded.bot->GetArticulatedActor();
    std::vector<tarvo::TransformRT> poses(static_cast<size_t>(links));
    chain->GetLinkTransforms(tarvo::Span<tarvo::TransformRT>(poses.data(), poses.size()), error);
    const tarvo::NdArray<float, 3> tipAtRest = poses.back().translation;
    constexpr double kDt = 0.01;
    const auto start = std::chrono::steady_clock::now();
    scene->Step(kDt);
    const double firstStep = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto _ : state) {
        scene->Step(kDt);
    }
    chain->GetLinkTransforms(tarvo::Span<tarvo::TransformRT>(poses.data(), poses.size()), error);
    const tarvo::NdArray<float, 3> tip = poses.back().translation;
    state.counters["links"] = links;
    state.counters["error_lines"] = errorLines.load();
    state.counters["tip_moved_m"] = std::hypot(tip[0] - tipAtRest[0], tip[1] - tipAtRest[1], tip[2] - tipAtRest[2]);
    state.counters["first_step_s"] = firstStep;
    state.counters["peak_rss_MB"] = PeakRssMb();
    state.counters["created_MB"] = loaded.createdMb;
    state.counters["newton_iters"] = scene->GetSolverStats().maxNewtonIterations;
    state.counters["failed_solves"] = scene->GetSolverStats().failedLinearSolves;
    state.counters["per_link"] = benchmark::Counter(double(links), benchmark::Counter::kIsIterationInvariantRate |
                                                                       benchmark::Counter::kInvert);
}

// The robot's creation alone: the resident size it adds (created_MB), up to 5000 links (the
// reader takes at most 10000 links and joints together), and the process's peak.
void UrdfChainCreate(benchmark::State& state) {
    const int links = int(state.range(0));
    double createdMb = 0.0;
    for (auto _ : state) {
        LoadedChain loaded;
        if (!LoadChain(links, true, false, loaded, state)) {
            return;
        }
        createdMb = loaded.createdMb;
    }
    state.counters["links"] = links;
    state.counters["created_MB"] = createdMb;
    state.counters["peak_rss_MB"] = PeakRssMb();
}

// Sizes, with and without the links' meshes and the joints' limits, on the stepping thread alone.
BENCHMARK(UrdfChainStep)
    ->ArgsProduct({{100, 500, 1000, 2000, 5000}, {1, 0}, {1, 0}})
    ->ArgNames({"links", "meshes", "limits"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

BENCHMARK(UrdfChainCreate)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(5000)
    ->ArgName("links")
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
