#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "mujoco_model.h"
#include "utils/box_surface_mesh.h"
#include "utils/round_surface_meshes.h"

// A ball rolling down a plank tilted 20 degrees, started at rest touching it, for 1 s: a rolling
// solid ball covers 5/7 g sin(a) t^2 / 2 = 1.198 m. The scene: the public interface and the shared
// library at every default (friction 0.5, the collider a mesh gets, Backward Euler), the ball a
// 1,026-vertex triangle-mesh sphere (33 bands of 32 segments) of radius 5 cm and 1 kg with the
// moment 2/5 m r^2, the plank a static triangle-mesh box of 6 x 1 x 0.1 m. MuJoCo 2.2.2: a sphere
// geom of the same radius and mass on a box geom of the same plank, its default solver (friction
// 1). Before timing, each side's distance at h = 0.01 and 0.002 s is printed with its error; the
// timed figure is the wall time of one simulated second at each step (its steps in one
// iteration, each iteration from a ball built untimed).
//
//   build/release/bin/tarvo_rolling_ball_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

constexpr float kRadius = 0.05f;
constexpr float kMass = 1.0f;
constexpr float kDegrees = 20.0f;
constexpr float kPi = 3.14159265f;
constexpr double kSeconds = 1.0;

float Tilt() {
    return kDegrees * kPi / 180.0f;
}

double Textbook() {
    return 5.0 / 7.0 * 9.81 * std::sin(double(Tilt())) * kSeconds * kSeconds / 2.0;
}

// The scene's ball on its plank, the ball 2 m uphill of the plank's middle.
class TarvoRoll {
public:
    TarvoRoll() : _context(tarvo::CreateContext(0)) {
        _scene = _context->CreateScene("roll");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
        tarvo::Error error;
        const float a = Tilt();
        const tarvo::Quaternion tilt{0.0f, std::sin(0.5f * a), 0.0f, std::cos(0.5f * a)};
        _along = tilt.Rotate({1.0f, 0.0f, 0.0f});
        const tarvo::NdArray<float, 3> up = tilt.Rotate({0.0f, 0.0f, 1.0f});
        const BoxSurfaceMesh plank = MakeBoxSurfaceMesh({-3.0f, -0.5f, -0.05f}, {3.0f, 0.5f, 0.05f});
        tarvo::RigidActorParams board;
        board.isStatic = true;
        board.shape = _context->CreateTriMeshShape({plank.coordinates.data(), plank.coordinates.size()},
                                                   {plank.triangles.data(), plank.triangles.size()}, error);
        board.worldFromLocal = {tilt, {-0.05f * up[0], -0.05f * up[1], -0.05f * up[2]}};
        _scene->CreateRigidActor(board, error);
        const RoundSurfaceMesh ball = MakeBallSurfaceMesh(kRadius, 33, 32);
        tarvo::RigidActorParams params;
        params.shape = _context->CreateTriMeshShape({ball.coordinates.data(), ball.coordinates.size()},
                                                    {ball.triangles.data(), ball.triangles.size()}, error);
        params.mass = kMass;
        params.centerOfMass = tarvo::NdArray<float, 3>{0.0f, 0.0f, 0.0f};
        const float moment = 0.4f * kMass * kRadius * kRadius;
        params.momentOfInertia = tarvo::NdArray<float, 6>{moment, 0.0f, 0.0f, moment, 0.0f, moment};
        params.worldFromLocal = {tilt,
                                 {-2.0f * _along[0] + kRadius * up[0], -2.0f * _along[1] + kRadius * up[1],
                                  -2.0f * _along[2] + kRadius * up[2]}};
        _ball = _scene->CreateRigidActor(params, error);
        _ok = error.IsOK() && _ball != nullptr;
        if (_ok) {
            _start = _ball->GetCenterOfMassTransform(error).translation;
        }
    }
    ~TarvoRoll() { tarvo::DestroyContext(_context); }
    TarvoRoll(const TarvoRoll&) = delete;
    TarvoRoll& operator=(const TarvoRoll&) = delete;
    bool Ok() const { return _ok; }
    void Run(double h) {
        for (int s = 0; s < int(std::lround(kSeconds / h)); ++s) {
            _scene->Step(h);
        }
    }
    double Distance() {
        tarvo::Error error;
        const tarvo::NdArray<float, 3> p = _ball->GetCenterOfMassTransform(error).translation;
        return double(p[0] - _start[0]) * _along[0] + double(p[1] - _start[1]) * _along[1] +
               double(p[2] - _start[2]) * _along[2];
    }

private:
    tarvo::Context* _context;
    tarvo::Scene* _scene = nullptr;
    tarvo::Actor* _ball = nullptr;
    tarvo::NdArray<float, 3> _along{};
    tarvo::NdArray<float, 3> _start{};
    bool _ok = false;
};

std::string MujocoXml(double h) {
    std::ostringstream xml;
    const double a = double(Tilt());
    const double along[3] = {std::cos(a), 0.0, -std::sin(a)};
    const double up[3] = {std::sin(a), 0.0, std::cos(a)};
    xml << "<mujoco><option timestep=\"" << h << "\" gravity=\"0 0 -9.81\"/><worldbody>"
        << "<geom type=\"box\" size=\"3 0.5 0.05\" euler=\"0 " << kDegrees << " 0\" pos=\"" << -0.05 * up[0] << " 0 "
        << -0.05 * up[2] << "\"/><body pos=\"" << -2.0 * along[0] + kRadius * up[0] << " 0 "
        << -2.0 * along[2] + kRadius * up[2] << "\"><freejoint/><geom type=\"sphere\" size=\"" << kRadius
        << "\" mass=\"" << kMass << "\"/></body></worldbody></mujoco>";
    return xml.str();
}

class MujocoRoll {
public:
    explicit MujocoRoll(double h) : _m(MujocoXml(h), "rolling_ball") {
        if (_m.Ok()) {
            mj_forward(_m.model, _m.data);
            for (int k = 0; k < 3; ++k) {
                _start[k] = _m.data->qpos[k];
            }
        }
    }
    bool Ok() const { return _m.Ok(); }
    void Run(double h) {
        for (int s = 0; s < int(std::lround(kSeconds / h)); ++s) {
            mj_step(_m.model, _m.data);
        }
    }
    double Distance() const {
        const double a = double(Tilt());
        return (_m.data->qpos[0] - _start[0]) * std::cos(a) - (_m.data->qpos[2] - _start[2]) * std::sin(a);
    }

private:
    bench::MujocoModel _m;
    double _start[3] = {};
};

template <typename Roll> void Report(const char* name, double h, Roll& roll) {
    if (!roll.Ok()) {
        std::printf("%s: not built\n", name);
        return;
    }
    roll.Run(h);
    const double d = roll.Distance();
    std::printf("%s at h = %.3f s: %.4f m in %.0f s, %+.1f %% of the textbook's %.4f m\n", name, h, d, kSeconds,
                100.0 * (d - Textbook()) / Textbook(), Textbook());
}

void BM_TarvoRollingBall(benchmark::State& state) {
    const double h = double(state.range(0)) * 1e-3;
    for (auto _ : state) {
        state.PauseTiming();
        TarvoRoll roll;
        state.ResumeTiming();
        roll.Run(h);
        benchmark::DoNotOptimize(roll.Distance());
    }
    state.counters["step_ms"] = h * 1e3;
}

void BM_MujocoRollingBall(benchmark::State& state) {
    const double h = double(state.range(0)) * 1e-3;
    for (auto _ : state) {
        state.PauseTiming();
        MujocoRoll roll(h);
        state.ResumeTiming();
        roll.Run(h);
        benchmark::DoNotOptimize(roll.Distance());
    }
    state.counters["step_ms"] = h * 1e3;
}

BENCHMARK(BM_TarvoRollingBall)->Arg(10)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MujocoRollingBall)->Arg(10)->Arg(2)->Unit(benchmark::kMillisecond);

} // namespace

int main(int argc, char** argv) {
    for (const double h : {0.01, 0.002}) {
        TarvoRoll scene;
        Report("scene", h, scene);
        MujocoRoll peer(h);
        Report("MuJoCo", h, peer);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
