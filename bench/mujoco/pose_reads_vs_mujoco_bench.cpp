#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mujoco/mujoco.h>
#include <unistd.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// What a studio frame reads of a rigid scene: the pose and the linear velocity of every body. The
// bodies are the 1000 cubes of the box-pile workload (edge 0.1 m, density 1000 kg/m^3, a 10 x 10 x
// 10 grid with 0.2 m pitch, each turned by its own random rotation). The scene is read through
// its public Actor handles (GetRootTransform and GetLinearVelocity, two virtual calls per body);
// MuJoCo's arrays after mj_forward are read for the same values (xpos, xquat and the linear half of
// cvel) and copied into the same output records. MuJoCo's cubes collide with nothing (contype 0):
// the 1000-cube pile's contacts do not fit its buffers, and reading poses does not involve them.
//
//   build/release/bin/tarvo_pose_reads_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=9 --benchmark_report_aggregates_only=true

namespace {

constexpr int kSide = 10;
constexpr int kBodies = kSide * kSide * kSide;
constexpr float kHalfEdge = 0.05f;

struct BodyRead {
    tarvo::TransformRT pose;
    tarvo::NdArray<float, 3> linearVelocity;
};

struct Placement {
    float position[3];
    float quaternion[4]; // x, y, z, w
};

// The grid in the workload's loop order, each cube with a rotation drawn uniformly (Shoemake)
// from a fixed sequence.
std::vector<Placement> PileLayout() {
    uint64_t seed = 12345;
    auto uniform = [&seed] {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        return float((seed >> 40) & 0xFFFFFF) / float(1 << 24);
    };
    std::vector<Placement> layout;
    for (int k = 0; k < kSide; ++k) {
        for (int j = 0; j < kSide; ++j) {
            for (int i = 0; i < kSide; ++i) {
                const float u1 = uniform();
                const float u2 = 2.0f * float(M_PI) * uniform();
                const float u3 = 2.0f * float(M_PI) * uniform();
                const float a = std::sqrt(1.0f - u1);
                const float b = std::sqrt(u1);
                layout.push_back({{(float(i) - 4.5f) * 0.2f, (float(j) - 4.5f) * 0.2f, 0.1f + 0.2f * float(k)},
                                  {a * std::sin(u2), a * std::cos(u2), b * std::sin(u3), b * std::cos(u3)}});
            }
        }
    }
    return layout;
}

class TarvoPile {
public:
    TarvoPile() : _context(tarvo::CreateContext(-1)), _scene(_context->CreateScene("pile")) {
        std::vector<float> coordinates;
        for (int c = 0; c < 8; ++c) {
            coordinates.insert(coordinates.end(), {(c & 1) != 0 ? kHalfEdge : -kHalfEdge,
                                                   (c & 2) != 0 ? kHalfEdge : -kHalfEdge,
                                                   (c & 4) != 0 ? kHalfEdge : -kHalfEdge});
        }
        const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                            2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
        tarvo::Error error;
        const tarvo::ShapeHandle cube = _context->CreateTriMeshShape(
            tarvo::Span<const float>(coordinates.data(), coordinates.size()),
            tarvo::Span<const int>(triangles.data(), triangles.size()), error);
        for (const Placement& p : PileLayout()) {
            tarvo::RigidActorParams params;
            params.shape = cube;
            params.colliderType = tarvo::ColliderType::Sphere;
            params.density = 1000.0f;
            params.worldFromLocal.rotation = {p.quaternion[0], p.quaternion[1], p.quaternion[2], p.quaternion[3]};
            params.worldFromLocal.translation = {p.position[0], p.position[1], p.position[2]};
            if (tarvo::Actor* actor = _scene->CreateRigidActor(params, error)) {
                _actors.push_back(actor);
            }
        }
        _ok = error.IsOK() && int(_actors.size()) == kBodies;
    }
    ~TarvoPile() { tarvo::DestroyContext(_context); }

    bool Ok() const { return _ok; }

    void Read(std::vector<BodyRead>& out) const {
        tarvo::Error error;
        for (size_t i = 0; i < _actors.size(); ++i) {
            out[i].pose = _actors[i]->GetRootTransform();
            out[i].linearVelocity = _actors[i]->GetLinearVelocity(error);
        }
    }

private:
    tarvo::Context* _context;
    tarvo::Scene* _scene;
    std::vector<tarvo::Actor*> _actors;
    bool _ok = false;
};

class MujocoPile {
public:
    MujocoPile() {
        std::ostringstream xml;
        xml << "<mujoco><option timestep=\"0.002\"/><worldbody>";
        for (const Placement& p : PileLayout()) {
            xml << "<body pos=\"" << p.position[0] << ' ' << p.position[1] << ' ' << p.position[2] << "\" quat=\""
                << p.quaternion[3] << ' ' << p.quaternion[0] << ' ' << p.quaternion[1] << ' ' << p.quaternion[2]
                << "\"><freejoint/><geom type=\"box\" size=\"" << kHalfEdge << ' ' << kHalfEdge << ' ' << kHalfEdge
                << "\" density=\"1000\" contype=\"0\" conaffinity=\"0\"/></body>";
        }
        xml << "</worldbody></mujoco>";
        const std::filesystem::path path =
            std::filesystem::temp_directory_path() / ("tarvo_pile_" + std::to_string(::getpid()) + ".xml");
        std::ofstream(path) << xml.str();
        char message[1000] = "";
        _model = mj_loadXML(path.c_str(), nullptr, message, sizeof(message));
        std::filesystem::remove(path);
        if (_model != nullptr) {
            _data = mj_makeData(_model);
            mj_forward(_model, _data);
        }
    }
    ~MujocoPile() {
        if (_data != nullptr) {
            mj_deleteData(_data);
        }
        if (_model != nullptr) {
            mj_deleteModel(_model);
        }
    }

    bool Ok() const { return _data != nullptr && _model->nbody == kBodies + 1; }

    // Body 0 is the world. MuJoCo keeps doubles and quaternions scalar first.
    void Read(std::vector<BodyRead>& out) const {
        for (int b = 1; b <= kBodies; ++b) {
            const mjtNum* x = _data->xpos + 3 * b;
            const mjtNum* q = _data->xquat + 4 * b;
            const mjtNum* v = _data->cvel + 6 * b + 3;
            BodyRead& r = out[size_t(b - 1)];
            r.pose.rotation = {float(q[1]), float(q[2]), float(q[3]), float(q[0])};
            r.pose.translation = {float(x[0]), float(x[1]), float(x[2])};
            r.linearVelocity = {float(v[0]), float(v[1]), float(v[2])};
        }
    }

private:
    mjModel* _model = nullptr;
    mjData* _data = nullptr;
};

template <typename Pile> void ReadEveryBody(benchmark::State& state) {
    const Pile pile;
    if (!pile.Ok()) {
        state.SkipWithError("the 1000-cube scene could not be built");
        return;
    }
    std::vector<BodyRead> out(kBodies);
    for (auto _ : state) {
        pile.Read(out);
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kBodies);
}

void BM_TarvoReadPoseAndVelocity1000Bodies(benchmark::State& state) {
    ReadEveryBody<TarvoPile>(state);
}
BENCHMARK(BM_TarvoReadPoseAndVelocity1000Bodies);

void BM_MujocoReadPoseAndVelocity1000Bodies(benchmark::State& state) {
    ReadEveryBody<MujocoPile>(state);
}
BENCHMARK(BM_MujocoReadPoseAndVelocity1000Bodies);

} // namespace

BENCHMARK_MAIN();
