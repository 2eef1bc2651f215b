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

#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

#include "free_bodies_layout.h"

// Opening a scene of N free cubes: the engine reads a scene file (LoadFromFile: the document, then
// the one shared cube shape file) and adds it to an empty scene (AddToScene: N rigid actors with Box
// colliders); MuJoCo 2.2.2 reads the same cubes from MJCF (mj_loadXML, which also compiles the
// model) and makes its data (mj_makeData). Cubes of edge 0.1 m and 1 kg; cube b at
// (0.2 (b % 10), 0.2 ((b / 10) % 10), 1 + 0.2 (b / 100)) with a random orientation and a random
// world angular velocity (components 10 u - 5 rad/s) drawn in that order from one fixed sequence:
// the free bodies' layout. Both files are written once, untimed; each timed run starts from a new
// context and scene (the engine) so that no file cache or earlier shape is reused, the way a
// fresh MuJoCo load parses everything again. Everything is torn down untimed.
//
//   build/release/bin/tarvo_prefab_load_vs_mujoco_bench --benchmark_enable_random_interleaving=true
//     --benchmark_repetitions=5 --benchmark_report_aggregates_only=true

namespace {

namespace fs = std::filesystem;
using bench::Layout;
using bench::Start;

constexpr float kHalf = 0.05f;

// The folder of one benchmark's files, removed with it.
class Folder {
public:
    explicit Folder(const std::string& name)
        : _path(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
        fs::create_directories(_path);
    }
    ~Folder() {
        std::error_code ec;
        fs::remove_all(_path, ec);
    }
    const fs::path& Path() const { return _path; }

private:
    fs::path _path;
};

void WriteSceneFile(const fs::path& folder, int n) {
    std::ofstream cube(folder / "cube.obj");
    for (int c = 0; c < 8; ++c) {
        cube << "v " << ((c & 1) != 0 ? kHalf : -kHalf) << ' ' << ((c & 2) != 0 ? kHalf : -kHalf) << ' '
             << ((c & 4) != 0 ? kHalf : -kHalf) << '\n';
    }
    cube << "f 1 3 4\nf 1 4 2\nf 5 6 8\nf 5 8 7\nf 1 2 6\nf 1 6 5\nf 3 7 8\nf 3 8 4\nf 1 5 7\nf 1 7 3\nf 2 4 8\n"
            "f 2 8 6\n";
    const float density = 1.0f / (8.0f * kHalf * kHalf * kHalf);
    std::ofstream scene(folder / "cubes.tarvo_scene");
    scene << "{\"actors\": {\"rigid\": [";
    int b = 0;
    for (const Start& s : Layout(n)) {
        scene << (b > 0 ? ",\n" : "\n") << "{\"name\": \"cube" << b << "\", \"shape\": \"./cube.obj\", "
              << "\"colliderType\": \"Box\", \"density\": " << density << ", \"rotation\": [" << s.quaternion[0] << ", "
              << s.quaternion[1] << ", " << s.quaternion[2] << ", " << s.quaternion[3] << "], \"translation\": ["
              << s.position[0] << ", " << s.position[1] << ", " << s.position[2] << "], \"angularVelocity\": ["
              << s.omegaWorld[0] << ", " << s.omegaWorld[1] << ", " << s.omegaWorld[2] << "]}";
        ++b;
    }
    scene << "]}, \"scene\": {\"gravity\": [0, 0, -9.81]}}\n";
}

void WriteMjcf(const fs::path& path, int n) {
    const float density = 1.0f / (8.0f * kHalf * kHalf * kHalf);
    std::ostringstream xml;
    xml << "<mujoco><option timestep=\"0.01\" gravity=\"0 0 -9.81\"/><worldbody>";
    for (const Start& s : Layout(n)) {
        xml << "<body pos=\"" << s.position[0] << ' ' << s.position[1] << ' ' << s.position[2] << "\" quat=\""
            << s.quaternion[3] << ' ' << s.quaternion[0] << ' ' << s.quaternion[1] << ' ' << s.quaternion[2]
            << "\"><freejoint/><geom type=\"box\" size=\"" << kHalf << ' ' << kHalf << ' ' << kHalf << "\" density=\""
            << density << "\"/></body>";
    }
    xml << "</worldbody></mujoco>";
    std::ofstream(path) << xml.str();
}

void BM_TarvoLoadAndAddScene(benchmark::State& state) {
    const int n = int(state.range(0));
    const Folder folder("tarvo_prefab_load");
    WriteSceneFile(folder.Path(), n);
    const std::string path = (folder.Path() / "cubes.tarvo_scene").string();
    const std::string root = folder.Path().string();
    for (auto _ : state) {
        state.PauseTiming();
        tarvo::Context* context = tarvo::CreateContext(0);
        tarvo::Scene* scene = context->CreateScene("cubes");
        state.ResumeTiming();
        tarvo::Error error;
        const tarvo::prefab::ScenePrefab document = tarvo::prefab::LoadFromFile(path, root, context, error);
        const tarvo::prefab::AddToSceneResult result =
            tarvo::prefab::AddToScene(document, scene, tarvo::prefab::PrefabParams{}, error);
        benchmark::DoNotOptimize(result.actors.data());
        state.PauseTiming();
        if (!error.IsOK() || int(result.actors.size()) != n) {
            state.SkipWithError(error.IsOK() ? "not every cube was made" : error.GetMessage());
        }
        tarvo::DestroyContext(context);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TarvoLoadAndAddScene)->Arg(1000)->ArgName("cubes")->Unit(benchmark::kMillisecond);

void BM_MujocoLoadXmlAndMakeData(benchmark::State& state) {
    const int n = int(state.range(0));
    const Folder folder("tarvo_mujoco_load");
    const fs::path path = folder.Path() / "cubes.xml";
    WriteMjcf(path, n);
    for (auto _ : state) {
        char message[1000] = "";
        mjModel* model = mj_loadXML(path.c_str(), nullptr, message, sizeof(message));
        mjData* data = model != nullptr ? mj_makeData(model) : nullptr;
        benchmark::DoNotOptimize(data);
        state.PauseTiming();
        if (model == nullptr || model->nbody != n + 1) {
            state.SkipWithError(model == nullptr ? message : "not every cube was made");
        }
        if (data != nullptr) {
            mj_deleteData(data);
        }
        if (model != nullptr) {
            mj_deleteModel(model);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_MujocoLoadXmlAndMakeData)->Arg(1000)->ArgName("cubes")->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
