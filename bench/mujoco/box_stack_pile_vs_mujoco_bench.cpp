#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "box_stack_pile.h"

// Cubes resting on each other beside MuJoCo: the peers' ten-box stack (1c: 10 axis-aligned 0.1 m
// cubes of 1 kg exactly touching, 2500 steps of 0.002 s) and 250-cube box pile (1b: 10 layers of
// 5 x 5 cubes at 0.2 m pitch with uniformly random orientations (BoxPilePoses: seed 49, Shoemake),
// 1000 steps). One benchmark iteration is one step. The workloads, the engine's side and the report
// are in box_stack_pile.h, shared with the Bullet benchmark.
//
// - Tarvo: static plane, dynamic cubes (surface samples against box colliders and the plane),
//   BackwardEuler, default penalty contact with Coulomb friction 1, through the public interface,
//   1 or 16 threads.
// - MuJoCo 2.2.2 (Debian's libmujoco-dev), single-threaded (its step has no threads): the MJCF made
//   here, one body per cube with a free joint and a box geom of density 1000 (1 kg), friction
//   (1, 0.005, 0.0001), an infinite ground plane; every option at 2.2.2's default (Euler, Newton
//   solver with 100 iterations and tolerance 1e-8, pyramidal cones, condim 3, solref (0.02, 1),
//   solimp (0.9, 0.95, 0.001, 0.5, 2), margin 0, automatic sparse Jacobian) and the peers' size
//   <size njmax="11000" nconmax="11000" nstack="300000000"/>, for the pile and the stack alike.
//   The 1000-cube pile is left out: it does not fit MuJoCo 2.2.2's int-sized data buffer.
//
// Differences: the poses are the engine's BoxPilePoses, the same for both engines here, but not the
// peers' random sequence (splitmix64, seed 12345), so MuJoCo's final figures are not those of the
// peers' table. MuJoCo's contacts are soft constraints between geoms, Tarvo's penalty contacts at
// surface samples. MuJoCo steps in double precision, Tarvo in single.
//
// Both report the deepest point below the plane at the end (the lowest cube corner), the largest
// speed of a cube, the stack's largest horizontal drift and tilt and the top cube's drop; MuJoCo also
// its contacts (d->ncon) with their largest and mean penetration (-contact.dist), its mean and
// largest solver iteration count per step, and "bufferWarnings", the contact and constraint buffer
// overflows (a run with any is marked as failed).
//
//   build/release/bin/tarvo_box_stack_pile_vs_mujoco_bench --benchmark_enable_random_interleaving=true

namespace {

// The MJCF model of a workload.
std::string BoxesXml(const std::vector<BoxState>& start) {
    std::ostringstream xml;
    xml << std::setprecision(std::numeric_limits<float>::max_digits10);
    xml << "<mujoco><option timestep=\"" << kBoxTimeStep << "\" gravity=\"0 0 -9.81\"/>"
        << "<size njmax=\"11000\" nconmax=\"11000\" nstack=\"300000000\"/><worldbody>"
        << "<geom type=\"plane\" size=\"0 0 1\" friction=\"1 0.005 0.0001\"/>";
    for (const BoxState& p : start) {
        xml << "<body pos=\"" << p.t[0] << ' ' << p.t[1] << ' ' << p.t[2] << "\" quat=\"" << p.q[3] << ' ' << p.q[0]
            << ' ' << p.q[1] << ' ' << p.q[2] << "\"><freejoint/><geom type=\"box\" size=\"" << kBoxHalf << ' '
            << kBoxHalf << ' ' << kBoxHalf << "\" density=\"1000\" friction=\"1 0.005 0.0001\"/></body>";
    }
    xml << "</worldbody></mujoco>";
    return xml.str();
}

mjModel* LoadXml(const std::string& xml, std::string& message) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("tarvo_box_stack_pile_" + std::to_string(::getpid()) + ".xml");
    std::ofstream(path) << xml;
    char buffer[1000] = "";
    mjModel* model = mj_loadXML(path.c_str(), nullptr, buffer, sizeof(buffer));
    std::filesystem::remove(path);
    message = buffer;
    return model;
}

// Arguments: columns (0 the stack, 5 the 250-cube pile).
void MujocoBoxes(benchmark::State& state) {
    const int columns = int(state.range(0));
    const std::vector<BoxState> start = BoxWorkload(columns);
    std::string message;
    mjModel* model = LoadXml(BoxesXml(start), message);
    if (model == nullptr) {
        state.SkipWithError(message.c_str());
        return;
    }
    mjData* data = mj_makeData(model);
    double iterations = 0.0;
    int maxIterations = 0;
    for (auto _ : state) {
        mj_step(model, data);
        iterations += data->solver_iter;
        maxIterations = std::max(maxIterations, data->solver_iter);
    }
    std::vector<BoxState> end;
    for (size_t b = 0; b < start.size(); ++b) {
        const mjtNum* x = data->qpos + 7 * b;
        const mjtNum* v = data->qvel + 6 * b;
        end.push_back({{float(x[4]), float(x[5]), float(x[6]), float(x[3])},
                       {float(x[0]), float(x[1]), float(x[2])},
                       float(std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]))});
    }
    std::vector<double> depths;
    for (int c = 0; c < data->ncon; ++c) {
        depths.push_back(-data->contact[c].dist);
    }
    ReportContactDepths(state, depths);
    ReportBoxes(state, start, end, columns);
    state.counters["solverIterationsPerStep"] = state.iterations() > 0 ? iterations / double(state.iterations()) : 0.0;
    state.counters["maxSolverIterations"] = maxIterations;
    const int warnings = data->warning[mjWARN_CONTACTFULL].number + data->warning[mjWARN_CNSTRFULL].number;
    state.counters["bufferWarnings"] = warnings;
    if (warnings > 0) {
        state.SkipWithError("MuJoCo's contact or constraint buffer overflowed");
    }
    mj_deleteData(data);
    mj_deleteModel(model);
}

// columns 0: the stack (2500 steps); 5: pile250 (1000 steps).
BENCHMARK(MujocoBoxes)
    ->ArgName("columns")
    ->Arg(0)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kStackSteps);
BENCHMARK(MujocoBoxes)
    ->ArgName("columns")
    ->Arg(5)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kPileSteps);
BENCHMARK(TarvoBoxes)
    ->ArgNames({"columns", "threads", "samples", "newton", "strip_mm", "smoothing_um"})
    ->Args({0, 1, 3, 4, 0, 0})
    ->Args({0, 16, 3, 4, 0, 0})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kStackSteps);
BENCHMARK(TarvoBoxes)
    ->ArgNames({"columns", "threads", "samples", "newton", "strip_mm", "smoothing_um"})
    ->Args({5, 1, 3, 4, 0, 0})
    ->Args({5, 16, 3, 4, 0, 0})
    ->Args({5, 16, 6, 4, 0, 0})
    ->Args({5, 16, 3, 4, 10, 0})
    ->Args({5, 16, 3, 4, 10, 100})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(kPileSteps);

} // namespace

BENCHMARK_MAIN();
