#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "free_bodies_layout.h"
#include "mujoco_model.h"

// Free rigid bodies without contact: N boxes of 1 kg under gravity (0, 0, -9.81), stepped by
// 0.01 s. Body b starts at (0.2 (b % 10), 0.2 ((b / 10) % 10), 1 + 0.2 (b / 100)) with a random
// orientation and a random world angular velocity (components 10 u - 5 rad/s) drawn in that order
// from one fixed sequence, and no linear velocity. Bodies are cubes of edge 0.1 m, or 1 x 2 x 3
// bricks (0.05 x 0.1 x 0.15 m) whose spin is not a constant rotation.
//
// The scene: the public interface and the shared library, each box a triangle-mesh shape with
// uniform density and no collider (ColliderType::None: contact is off on both sides), the
// default solver (Backward Euler, Newton per step) on 0 workers (all on the stepping thread) or
// 16. MuJoCo 2.2.2: the same boxes as free joints with box geoms of density so that each weighs 1
// kg, contact disabled (mjDSBL_CONTACT), its default semi-implicit Euler with the same step. The
// scene's step is fully implicit and single precision; MuJoCo's is explicit in position and double
// precision: same work per body (a pose and a velocity under gravity), not the same integrator.
// As in the workload, the timed steps are the 2 s scenario (200 steps) repeated, each repetition
// from a fresh set of bodies built untimed.
//
// Counters: the time per step (the benchmark's own), "newton_iters" (the largest Newton iteration
// count of any island in the last timed step), and, on a fresh set of bodies after 2 s (200
// steps, untimed), the relative drift of each body's angular-momentum magnitude about its centre
// of mass, maximum and mean over the bodies ("L_drift_max", "L_drift_mean"); free rotation
// conserves it exactly, so the drift is the integrator's (and rounding's) loss.
//
//   build/release/bin/tarvo_free_bodies_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

using bench::Layout;
using bench::Start;

constexpr double kTimeStep = 0.01;
constexpr float kGravity = -9.81f;
constexpr int kDriftSteps = 200;
// One run of the timed scenario: 2 s.
constexpr int kScenarioSteps = 200;

struct Box {
    float halfSize[3];
};
constexpr Box kCube{{0.05f, 0.05f, 0.05f}};
constexpr Box kBrick{{0.025f, 0.05f, 0.075f}};

// v rotated by the inverse of the unit quaternion (x, y, z, w).
void RotateInverse(const double q[4], const double v[3], double out[3]) {
    const double x = -q[0], y = -q[1], z = -q[2], w = q[3];
    const double cx = y * v[2] - z * v[1], cy = z * v[0] - x * v[2], cz = x * v[1] - y * v[0];
    out[0] = v[0] + 2.0 * (w * cx + (y * cz - z * cy));
    out[1] = v[1] + 2.0 * (w * cy + (z * cx - x * cz));
    out[2] = v[2] + 2.0 * (w * cz + (x * cy - y * cx));
}

struct Drift {
    double max = 0.0;
    double mean = 0.0;
};

Drift DriftOf(const std::vector<double>& before, const std::vector<double>& after) {
    Drift d;
    for (size_t i = 0; i < before.size(); ++i) {
        const double r = std::abs(after[i] - before[i]) / before[i];
        d.max = std::max(d.max, r);
        d.mean += r / double(before.size());
    }
    return d;
}

class TarvoFreeBodies {
public:
    TarvoFreeBodies(int n, const Box& box, int workers)
        : _context(tarvo::CreateContext(workers)), _scene(_context->CreateScene("free")) {
        _scene->SetGravity({0.0f, 0.0f, kGravity});
        std::vector<float> coordinates;
        for (int c = 0; c < 8; ++c) {
            for (int k = 0; k < 3; ++k) {
                coordinates.push_back((c & (1 << k)) != 0 ? box.halfSize[k] : -box.halfSize[k]);
            }
        }
        const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                            2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
        tarvo::Error error;
        const tarvo::ShapeHandle shape = _context->CreateTriMeshShape(
            tarvo::Span<const float>(coordinates.data(), coordinates.size()),
            tarvo::Span<const int>(triangles.data(), triangles.size()), error);
        const float volume = 8.0f * box.halfSize[0] * box.halfSize[1] * box.halfSize[2];
        for (const Start& s : Layout(n)) {
            tarvo::RigidActorParams params;
            params.shape = shape;
            params.colliderType = tarvo::ColliderType::None;
            params.density = 1.0f / volume;
            params.worldFromLocal.rotation = {s.quaternion[0], s.quaternion[1], s.quaternion[2], s.quaternion[3]};
            params.worldFromLocal.translation = {s.position[0], s.position[1], s.position[2]};
            params.angularVelocity = tarvo::NdArray<float, 3>{s.omegaWorld[0], s.omegaWorld[1], s.omegaWorld[2]};
            if (tarvo::Actor* actor = _scene->CreateRigidActor(params, error)) {
                _actors.push_back(actor);
            }
        }
        _ok = error.IsOK() && int(_actors.size()) == n;
    }
    ~TarvoFreeBodies() { tarvo::DestroyContext(_context); }

    bool Ok() const { return _ok; }
    void Step() { _scene->Step(kTimeStep); }
    int NewtonIterations() const { return _scene->GetSolverStats().maxNewtonIterations; }

    // |I_body R^T omega_world| per body.
    std::vector<double> AngularMomenta() const {
        std::vector<double> out;
        tarvo::Error error;
        for (tarvo::Actor* actor : _actors) {
            const tarvo::TransformRT t = actor->GetCenterOfMassTransform(error);
            const tarvo::NdArray<float, 3> w = actor->GetAngularVelocity(error);
            const tarvo::NdArray<float, 6> i = actor->GetMomentOfInertia(error);
            const double q[4] = {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
            const double world[3] = {w[0], w[1], w[2]};
            double body[3];
            RotateInverse(q, world, body);
            const double l[3] = {i[0] * body[0] + i[1] * body[1] + i[2] * body[2],
                                 i[1] * body[0] + i[3] * body[1] + i[4] * body[2],
                                 i[2] * body[0] + i[4] * body[1] + i[5] * body[2]};
            out.push_back(std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]));
        }
        return out;
    }

private:
    tarvo::Context* _context;
    tarvo::Scene* _scene;
    std::vector<tarvo::Actor*> _actors;
    bool _ok = false;
};

class MujocoFreeBodies {
public:
    MujocoFreeBodies(int n, const Box& box, int /*workers*/) {
        const std::vector<Start> layout = Layout(n);
        const float volume = 8.0f * box.halfSize[0] * box.halfSize[1] * box.halfSize[2];
        std::ostringstream xml;
        xml << "<mujoco><option timestep=\"" << kTimeStep << "\" gravity=\"0 0 " << kGravity
            << "\"><flag contact=\"disable\"/></option><size njmax=\"1\" nconmax=\"1\"/><worldbody>";
        for (const Start& s : layout) {
            xml << "<body pos=\"" << s.position[0] << ' ' << s.position[1] << ' ' << s.position[2] << "\" quat=\""
                << s.quaternion[3] << ' ' << s.quaternion[0] << ' ' << s.quaternion[1] << ' ' << s.quaternion[2]
                << "\"><freejoint/><geom type=\"box\" size=\"" << box.halfSize[0] << ' ' << box.halfSize[1] << ' '
                << box.halfSize[2] << "\" density=\"" << 1.0f / volume << "\"/></body>";
        }
        xml << "</worldbody></mujoco>";
        _mujoco = std::make_unique<bench::MujocoModel>(xml.str(), "tarvo_free");
        if (!_mujoco->Ok()) {
            return;
        }
        _model = _mujoco->model;
        _data = _mujoco->data;
        // A free joint's angular velocity is in the body frame.
        for (int b = 0; b < n; ++b) {
            const Start& s = layout[size_t(b)];
            const double q[4] = {s.quaternion[0], s.quaternion[1], s.quaternion[2], s.quaternion[3]};
            const double world[3] = {s.omegaWorld[0], s.omegaWorld[1], s.omegaWorld[2]};
            RotateInverse(q, world, _data->qvel + 6 * b + 3);
        }
        mj_forward(_model, _data);
    }
    bool Ok() const { return _data != nullptr; }
    void Step() { mj_step(_model, _data); }
    int NewtonIterations() const { return 0; }

    // |diag(I) omega_body| per body, in the body's inertial frame (a box's is its own frame).
    std::vector<double> AngularMomenta() const {
        std::vector<double> out;
        for (int b = 0; b < _model->nbody - 1; ++b) {
            const mjtNum* i = _model->body_inertia + 3 * (b + 1);
            const mjtNum* w = _data->qvel + 6 * b + 3;
            const double l[3] = {i[0] * w[0], i[1] * w[1], i[2] * w[2]};
            out.push_back(std::sqrt(l[0] * l[0] + l[1] * l[1] + l[2] * l[2]));
        }
        return out;
    }

private:
    std::unique_ptr<bench::MujocoModel> _mujoco;
    // The model's and data's pointers, owned by _mujoco.
    mjModel* _model = nullptr;
    mjData* _data = nullptr;
};

// Arguments: body count, workers (the scene's; MuJoCo has none), brick (1) or cube (0).
template <typename Bodies> void StepFreeBodies(benchmark::State& state) {
    const int n = int(state.range(0));
    const Box& box = state.range(2) != 0 ? kBrick : kCube;
    const int workers = int(state.range(1));
    std::optional<Bodies> bodies(std::in_place, n, box, workers);
    if (!bodies->Ok()) {
        state.SkipWithError("the scene could not be built");
        return;
    }
    // The 2 s scenario over and over, each run from the start: the bodies never fall for longer
    // than the workload's 2 s (a body falling for minutes is no longer the same work).
    int stepsInScenario = 0;
    for (auto _ : state) {
        if (stepsInScenario == kScenarioSteps) {
            state.PauseTiming();
            bodies.reset();
            bodies.emplace(n, box, workers);
            stepsInScenario = 0;
            state.ResumeTiming();
        }
        bodies->Step();
        ++stepsInScenario;
    }
    state.counters["newton_iters"] = bodies->NewtonIterations();
    // The drift after 2 s, on a fresh set of bodies, untimed.
    Bodies measured(n, box, workers);
    const std::vector<double> before = measured.AngularMomenta();
    for (int i = 0; i < kDriftSteps; ++i) {
        measured.Step();
    }
    const Drift drift = DriftOf(before, measured.AngularMomenta());
    state.counters["L_drift_max"] = drift.max;
    state.counters["L_drift_mean"] = drift.mean;
}

void FreeBodyArguments(benchmark::internal::Benchmark* b, bool withWorkers) {
    for (const int brick : {0, 1}) {
        for (const int n : {1, 100, 1000, 10000}) {
            if (brick == 1 && n != 100) {
                continue;
            }
            for (const int workers : withWorkers ? std::vector<int>{0, 16} : std::vector<int>{0}) {
                b->Args({n, workers, brick});
            }
        }
    }
    b->ArgNames({"n", "workers", "brick"})->Unit(benchmark::kMicrosecond);
}

void BM_TarvoFreeBodies(benchmark::State& state) {
    StepFreeBodies<TarvoFreeBodies>(state);
}
BENCHMARK(BM_TarvoFreeBodies)->Apply([](benchmark::internal::Benchmark* b) { FreeBodyArguments(b, true); });

void BM_MujocoFreeBodies(benchmark::State& state) {
    StepFreeBodies<MujocoFreeBodies>(state);
}
BENCHMARK(BM_MujocoFreeBodies)->Apply([](benchmark::internal::Benchmark* b) { FreeBodyArguments(b, false); });

} // namespace

BENCHMARK_MAIN();
