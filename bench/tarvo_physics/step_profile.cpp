// A fixed number of steps of one benchmark scene on the stepping thread alone (no workers), for
// instruction counts and cache simulation: the benchmarks stop on time, so their step counts vary
// from run to run. The scenes are those of the benchmarks:
//   free1000  1000 free cubes without contact, 0.01 s steps (tarvo_free_bodies_vs_mujoco_bench)
//   pile250   the 250-cube pile from its start, 0.002 s steps (tarvo_box_stack_pile_vs_bullet_bench)
//   stack10   the ten-cube stack from its start, 0.002 s steps (the same benchmark)
//   pile1000  the 1000-cube pile from its start, 0.002 s steps (the same benchmark)
//   pile1000throw  the same beside a static 1 cm plate and a cube thrown at it at 100 m/s, whose
//             stage the pair test finds carried past it and solves again stiffer (two steps end
//             Stopped): what the islands that need them cost
//   softcube  the 5000-tetrahedron soft cube landing, 1/240 s steps (tarvo_soft_cube_landing_vs_bullet_bench)
//   romcube   the same cube reduced to "polynomial_crom_order_2", projected element by element
//   romcubeactor  the same projected as a whole actor
//   roddrape  the 51-node rod dropped over a box, 0.005 s steps (tarvo_rod_drape_vs_bullet_bench)
//   cloth     the 41 x 41-node cloth dropped over a box, 1/240 s steps (tarvo_shell_drape_vs_bullet_bench)
//   arm       the seven-joint arm swinging from its 0.5 rad pose, 0.002 s steps (tarvo_arm_vs_peers_bench)
//   heldarm   the same arm held at that pose by its pose controller (BM_TarvoHeldArm)
//   arms64    64 such arms side by side, each its own island (BM_TarvoArm/arms:64)
// Usage: tarvo_step_profile SCENE STEPS [WARMUP] [--workers N] [--hash]. The WARMUP steps (default
// 0) run first; only the STEPS after them run inside ProfiledSteps, the function to give valgrind's
// --toggle-collect. Prints the scene, its bodies, the steps and the Newton iterations and line-search
// stages a counted step (of the island that took the most); exits 1 on a bad argument or a failed
// set-up. --workers N steps on N workers (default none); --hash also prints a 64-bit FNV-1a hash of
// the scene's captured state after the steps, so two builds or worker counts can be told apart bit
// for bit (not for the reduced-order scenes, whose state is not captured).
//   valgrind --tool=callgrind --toggle-collect='ProfiledSteps*' build/release/bin/tarvo_step_profile pile250 300

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../bullet/box_stack_pile.h"
#include "../bullet/tarvo_drape_scene.h"
#include "../mujoco/free_bodies_layout.h"
#include "../mujoco/tarvo_seven_joint_arm.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace {

struct ProfileScene {
    tarvo::Scene* scene = nullptr;
    double timeStep = 0.0;
    int bodies = 0;
};

// The free-bodies benchmark's cubes: 0.1 m, 1 kg, no collider.
bool AddFreeCubes(tarvo::Context* context, ProfileScene& out, tarvo::Error& error) {
    constexpr float kHalf = 0.05f;
    out.scene = context->CreateScene("free");
    out.scene->SetGravity({0.0f, 0.0f, -9.81f});
    out.timeStep = 0.01;
    std::vector<float> coordinates;
    for (int c = 0; c < 8; ++c) {
        for (int k = 0; k < 3; ++k) {
            coordinates.push_back((c & (1 << k)) != 0 ? kHalf : -kHalf);
        }
    }
    const std::vector<int> triangles = {0, 2, 3, 0, 3, 1, 4, 5, 7, 4, 7, 6, 0, 1, 5, 0, 5, 4,
                                        2, 6, 7, 2, 7, 3, 0, 4, 6, 0, 6, 2, 1, 3, 7, 1, 7, 5};
    const tarvo::ShapeHandle shape = context->CreateTriMeshShape(
        tarvo::Span<const float>(coordinates.data(), coordinates.size()),
        tarvo::Span<const int>(triangles.data(), triangles.size()), error);
    for (const bench::Start& s : bench::Layout(1000)) {
        tarvo::RigidActorParams params;
        params.shape = shape;
        params.colliderType = tarvo::ColliderType::None;
        params.density = 1.0f / (8.0f * kHalf * kHalf * kHalf);
        params.worldFromLocal.rotation = {s.quaternion[0], s.quaternion[1], s.quaternion[2], s.quaternion[3]};
        params.worldFromLocal.translation = {s.position[0], s.position[1], s.position[2]};
        params.angularVelocity = tarvo::NdArray<float, 3>{s.omegaWorld[0], s.omegaWorld[1], s.omegaWorld[2]};
        out.bodies += out.scene->CreateRigidActor(params, error) != nullptr ? 1 : 0;
    }
    return error.IsOK() && out.bodies == 1000;
}

// The pile benchmark's default case (columns 5) or its stack (columns 0): three samples a face
// triangle, four Newton iterations at most.
bool AddBoxes(tarvo::Context* context, int columns, ProfileScene& out, tarvo::Error& error) {
    out.scene = CreateSceneOnGround(context, "boxes", error);
    out.timeStep = kBoxTimeStep;
    const tarvo::ShapeHandle cube = CreateCubeShape(context, kBoxHalf, error);
    const std::vector<BoxState> start = BoxWorkload(columns);
    for (const BoxState& p : start) {
        out.bodies += out.scene->CreateRigidActor(BoxActorParams(cube, p, false, -1.0f), error) != nullptr ? 1 : 0;
    }
    return error.IsOK() && out.bodies == int(start.size());
}

// Beside the pile (its cubes within 1 m of the middle), a static plate 1 cm thick standing on the
// ground across x = 2.5 m, and a cube of the pile's kind at x = 1.8 m thrown at it at 100 m/s.
bool AddThrowAtAPlate(tarvo::Context* context, ProfileScene& out, tarvo::Error& error) {
    tarvo::RigidActorParams plate;
    plate.name = "plate";
    plate.isStatic = true;
    plate.colliderType = tarvo::ColliderType::Box;
    const BoxSurfaceMesh slab = MakeBoxSurfaceMesh({-0.005f, -0.5f, -0.5f}, {0.005f, 0.5f, 0.5f}, 0.0f);
    plate.shape = context->CreateTriMeshShape(slab.coordinates, slab.triangles, error);
    plate.worldFromLocal.translation = {2.5f, 0.0f, 0.5f};
    out.scene->CreateRigidActor(plate, error);
    const tarvo::ShapeHandle cube = CreateCubeShape(context, kBoxHalf, error);
    tarvo::RigidActorParams thrown =
        BoxActorParams(cube, BoxState{{0.0f, 0.0f, 0.0f, 1.0f}, {1.8f, 0.0f, 0.5f}}, false, -1.0f);
    thrown.name = "thrown";
    thrown.linearVelocity = tarvo::NdArray<float, 3>{100.0f, 0.0f, 0.0f};
    out.bodies += out.scene->CreateRigidActor(thrown, error) != nullptr ? 1 : 0;
    return error.IsOK();
}

// The landing benchmark's cube: 0.5 m in 10 x 10 x 10 cells of five tetrahedra, bottom at 0.25 m,
// Neo-Hookean E = 1e5 Pa, nu = 0.3, 1000 kg/m^3, its node positions queried as there.
// With a reduced-order strategy (0 actor level, 1 element level; -1 full order).
bool AddSoftCube(tarvo::Context* context, ProfileScene& out, tarvo::Error& error, int reduced = -1) {
    out.scene = context->CreateScene("soft cube");
    out.scene->SetGravity({0.0f, 0.0f, -9.81f});
    out.timeStep = 1.0 / 240.0;
    tarvo::RigidActorParams floor;
    floor.isStatic = true;
    floor.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    out.scene->CreateRigidActor(floor, error);
    auto [nodes, tets] = tarvo::UniformCubeTetMeshData({10, 10, 10}, {0.5f, 0.5f, 0.5f});
    std::vector<float> x;
    for (const auto& n : nodes) {
        x.insert(x.end(), {n[0], n[1], n[2] + 0.25f});
    }
    std::vector<int> t;
    for (const auto& e : tets) {
        t.insert(t.end(), {e[0], e[1], e[2], e[3]});
    }
    tarvo::SoftActorParams params;
    params.shape = context->CreateTetMeshShape(x, t, error);
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = 0.3f;
    params.material.density = 1000.0f;
    params.boundaryElementType = tarvo::ActorBoundaryElementType::P1Q3;
    tarvo::experimental::ExperimentalSoftActorParams experimentalParams;
    if (reduced >= 0) {
        experimentalParams.isRom = true;
        experimentalParams.rom.romSource = "polynomial_crom_order_2";
        experimentalParams.rom.romProjectionStrategy =
            reduced == 1 ? tarvo::experimental::RomProjectionStrategy::ElementLevelProjection
                         : tarvo::experimental::RomProjectionStrategy::ActorLevelProjection;
    }
    tarvo::Actor* body = tarvo::experimental::CreateSoftActor(out.scene, params, experimentalParams, error);
    if (body != nullptr) {
        body->RegisterQuery(tarvo::QueryType::NodePositions, error);
        out.bodies = 1;
    }
    return error.IsOK() && body != nullptr;
}

// The rod drape benchmark's rod over its box.
bool AddRodDrape(tarvo::Context* context, ProfileScene& out, tarvo::Error& error) {
    out.scene = CreateSceneOverBox(context, "drape", rod_drape::kBox, error);
    out.timeStep = rod_drape::kStep;
    out.bodies = rod_drape::AddRod(context, out.scene, rod_drape::RestNodes(), error) != nullptr ? 1 : 0;
    return error.IsOK() && out.bodies == 1;
}

// The cloth drape benchmark's sheet over its box.
bool AddClothDrape(tarvo::Context* context, ProfileScene& out, tarvo::Error& error) {
    out.scene = CreateSceneOverBox(context, "drape", cloth_drape::kBox, error);
    out.timeStep = cloth_drape::kStep;
    out.bodies = cloth_drape::AddSheet(context, out.scene, cloth_drape::MakeCloth(), error) != nullptr ? 1 : 0;
    return error.IsOK() && out.bodies == 1;
}

// `count` of the arm benchmark's seven-joint arms, with `held` under the held arm's pose controller.
bool AddArms(tarvo::Context* context, ProfileScene& out, tarvo::Error& error, int count, bool held) {
    out.scene = context->CreateScene("arm");
    out.scene->SetGravity({0.0f, 0.0f, -9.81f});
    out.timeStep = 0.002;
    const tarvo::ArticulatedActorParams params = bench::TarvoSevenJointArm(context, error);
    const std::vector<float> joints(7, 0.5f);
    for (int a = 0; a < count && error.IsOK(); ++a) {
        tarvo::Actor* arm = out.scene->CreateArticulatedActor(params, error);
        if (arm == nullptr) {
            return false;
        }
        arm->SetArticulatedPoseFromJoints(tarvo::Span<const float>(joints.data(), joints.size()), error);
        if (held) {
            tarvo::PoseControllerParams gains;
            gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
            arm->AddPoseController(gains, error);
            arm->ResetTargetPose(tarvo::Span<const float>(joints.data(), joints.size()), error);
        }
        ++out.bodies;
    }
    return error.IsOK();
}

} // namespace

// The solver's work over the counted steps, so that a change in instructions a step can be told
// from a change in iterations.
struct StepWork {
    int64_t newtonIterations = 0; // the island that took the most, summed over the steps
    int64_t lineSearchStages = 0; // likewise
};

// Kept out of line and outside any namespace so that its name is a plain pattern for valgrind.
__attribute__((noinline)) StepWork ProfiledSteps(tarvo::Scene* scene, int steps, double timeStep) {
    StepWork work;
    for (int k = 0; k < steps; ++k) {
        scene->Step(timeStep);
        const tarvo::SolverStats& stats = scene->GetSolverStats();
        work.newtonIterations += stats.maxNewtonIterations;
        work.lineSearchStages += stats.maxStageCount;
    }
    return work;
}

// FNV-1a over the scene's captured state.
bool HashState(tarvo::Scene* scene, uint64_t& hash, tarvo::Error& error) {
    tarvo::DynamicArray<uint8_t> bytes;
    scene->CaptureStateToBytes(bytes, error);
    if (!error.IsOK()) {
        return false;
    }
    hash = 1469598103934665603ull;
    for (size_t k = 0; k < bytes.size(); ++k) {
        hash = (hash ^ bytes[k]) * 1099511628211ull;
    }
    return true;
}

int main(int argc, char** argv) {
    const auto count = [](const char* text, int& value) {
        char* end = nullptr;
        const long v = std::strtol(text, &end, 10);
        if (end == text || *end != '\0' || v < 0 || v > 1000000) {
            return false;
        }
        value = int(v);
        return true;
    };
    int steps = 0;
    int warmup = 0;
    int workers = 0;
    bool hash = false;
    bool flagsOk = true;
    // The flags follow the positional arguments.
    while (argc > 3) {
        if (std::strcmp(argv[argc - 1], "--hash") == 0) {
            hash = true;
            argc -= 1;
        } else if (argc > 4 && std::strcmp(argv[argc - 2], "--workers") == 0) {
            flagsOk = flagsOk && count(argv[argc - 1], workers) && workers <= 256;
            argc -= 2;
        } else {
            flagsOk = flagsOk && argv[argc - 1][0] != '-';
            break;
        }
    }
    const std::string name = argc > 1 ? argv[1] : "";
    if (!flagsOk || argc < 3 || argc > 4 || !count(argv[2], steps) || (argc == 4 && !count(argv[3], warmup)) ||
        (name != "free1000" && name != "pile250" && name != "stack10" && name != "pile1000" &&
         name != "pile1000throw" && name != "softcube" && name != "romcube" && name != "romcubeactor" &&
         name != "roddrape" && name != "cloth" && name != "arm" && name != "heldarm" && name != "arms64")) {
        std::fprintf(stderr,
                     "usage: %s free1000|pile250|stack10|pile1000|pile1000throw|softcube|romcube|romcubeactor|"
                     "roddrape|cloth|arm|"
                     "heldarm|arms64 STEPS [WARMUP] [--workers N] [--hash]\n",
                     argv[0]);
        return 1;
    }
    tarvo::Context* context = tarvo::CreateContext(workers);
    tarvo::Error error;
    ProfileScene scene;
    const bool ok = name == "free1000"   ? AddFreeCubes(context, scene, error)
                    : name == "pile250"  ? AddBoxes(context, 5, scene, error)
                    : name == "stack10"  ? AddBoxes(context, 0, scene, error)
                    : name == "pile1000" ? AddBoxes(context, 10, scene, error)
                    : name == "pile1000throw"
                        ? AddBoxes(context, 10, scene, error) && AddThrowAtAPlate(context, scene, error)
                    : name == "softcube"     ? AddSoftCube(context, scene, error)
                    : name == "romcube"      ? AddSoftCube(context, scene, error, 1)
                    : name == "romcubeactor" ? AddSoftCube(context, scene, error, 0)
                    : name == "roddrape"     ? AddRodDrape(context, scene, error)
                    : name == "arm"          ? AddArms(context, scene, error, 1, false)
                    : name == "heldarm"      ? AddArms(context, scene, error, 1, true)
                    : name == "arms64"       ? AddArms(context, scene, error, 64, false)
                                             : AddClothDrape(context, scene, error);
    if (!ok) {
        std::fprintf(stderr, "%s: set-up failed: %s\n", name.c_str(),
                     error.IsOK() ? "missing bodies" : error.GetMessage());
        tarvo::DestroyContext(context);
        return 1;
    }
    for (int k = 0; k < warmup; ++k) {
        scene.scene->Step(scene.timeStep);
    }
    const StepWork work = ProfiledSteps(scene.scene, steps, scene.timeStep);
    const double perStep = 1.0 / double(steps > 0 ? steps : 1);
    std::printf("scene %s bodies %d warmup %d steps %d newton_iterations_a_step %.3f line_search_stages_a_step %.3f\n",
                name.c_str(), scene.bodies, warmup, steps, double(work.newtonIterations) * perStep,
                double(work.lineSearchStages) * perStep);
    uint64_t stateHash = 0;
    if (hash && !HashState(scene.scene, stateHash, error)) {
        std::fprintf(stderr, "%s: capture failed: %s\n", name.c_str(), error.GetMessage());
        tarvo::DestroyContext(context);
        return 1;
    }
    if (hash) {
        std::printf("state_hash %016llx workers %d\n", (unsigned long long)stateHash, workers);
    }
    tarvo::DestroyContext(context);
    return 0;
}
