/*
 * Steps a pendulum whose single link carries a soft sleeve, once at full order and once on a
 * reduced basis, to compare their step costs. MakePendulum builds the context, scene, skeleton and
 * sleeve before timing starts, and the timed loop then advances that one scene, so successive
 * iterations follow the swing instead of repeating a state. Both variants share the mesh, material
 * and skeleton; they differ in how the top face is held.
 */
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

// The soft skinned pendulum (one revolute link about y, 1 kg at (0, 0, -0.3)) carrying a 0.1 m
// sleeve of 8^3 cells of six tetrahedra (729 nodes) centred 0.5 m below the joint, Neo-Hookean
// E = 1e7, nu = 0.3, posed gravity, inertia and stress, released at 0.05 rad; BackwardEuler,
// h = 0.002 s, one benchmark iteration is one step, 1 or 16 threads.
//
// - Full order: the sleeve held by its top face's constrained nodes (2187 dofs).
// - Reduced: the same sleeve on three linear modes u = t e_k, t = (-0.45 - z) / 0.1 (zero on the
//   top face), no rigid dofs of its own.
//
//   build/release/bin/tarvo_physics_bench --benchmark_filter='SoftSkinnedSleeve'
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

namespace {

constexpr double kStep = 0.002;
constexpr int kCells = 8;

// Builds the sleeve mesh with every node bound to link 0 at weight 1. With pinned set, the
// top-face nodes become constrained nodes; the reduced variant leaves them free here because its
// modes already vanish on that face.
tarvo::ModelData Sleeve(bool pinned) {
    auto [nodes, tets] = tarvo::UniformCubeTetMeshData({kCells, kCells, kCells}, {0.1f, 0.1f, 0.1f});
    tarvo::ModelData model;
    model.mesh.emplace();
    model.mesh->nodesPerElement = 4;
    tarvo::SkinningData skinning;
    skinning.weightsPerNode = 1;
    tarvo::DynamicArray<int32_t> top;
    for (size_t v = 0; v < nodes.size(); ++v) {
        // Moves the cube under the joint: x and y are centred on zero and z runs from -0.55 to
        // -0.45.
        const float p[3] = {nodes[v][0] - 0.05f, nodes[v][1] - 0.05f, nodes[v][2] - 0.55f};
        for (const float c : p) {
            model.mesh->coordinates.push_back(c);
        }
        skinning.indices.push_back(0);
        skinning.weights.push_back(1.0f);
        // The coordinates carry float rounding, so the top face is matched within 1e-6, far below
        // the 0.0125 m node spacing.
        if (std::fabs(p[2] + 0.45f) < 1e-6f) {
            top.push_back(int32_t(v));
        }
    }
    for (const auto& t : tets) {
        for (int k = 0; k < 4; ++k) {
            model.mesh->connectivity.push_back(t[k]);
        }
    }
    model.mesh->skinning = skinning;
    if (pinned) {
        model.constrainedNodes = top;
    }
    return model;
}

// Owns the context through its deleter, while scene is a plain pointer into that context and must
// not be used after it. A null scene tells the caller that set-up failed.
struct Pendulum {
    std::unique_ptr<tarvo::Context, void (*)(tarvo::Context*)> context{nullptr, tarvo::DestroyContext};
    tarvo::Scene* scene = nullptr;
};

Pendulum MakePendulum(bool reduced, int threads) {
    Pendulum p;
    p.context.reset(tarvo::CreateContext(threads));
    p.scene = p.context->CreateScene("sleeve pendulum");
    p.scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;
    // Starting from the scene's current parameters changes the integrator and keeps the other
    // solver settings.
    tarvo::SolverParams solver = p.scene->GetSolverParams();
    solver.integrationMethod = tarvo::IntegrationMethod::BackwardEuler;
    p.scene->SetSolverParams(solver, error);

    tarvo::SoftSkinnedActorParams params;
    tarvo::ArticulatedJointParams joint;
    joint.type = tarvo::ArticulatedJointType::Revolute;
    joint.axis = {0.0f, 1.0f, 0.0f};
    params.skeletonParams.name = "pendulum";
    params.skeletonParams.joints.push_back(joint);
    tarvo::ArticulatedLinkParams link;
    link.name = "arm";
    link.mass = 1.0f;
    link.centerOfMass = tarvo::NdArray<float, 3>{0.0f, 0.0f, -0.3f};
    link.momentOfInertia = tarvo::NdArray<float, 6>{1e-4f, 0.0f, 0.0f, 1e-4f, 0.0f, 1e-4f};
    auto [bobNodes, bobTets] = tarvo::UniformCubeTetMeshData({1, 1, 1}, {0.02f, 0.02f, 0.02f});
    tarvo::MeshData bob;
    bob.nodesPerElement = 4;
    for (const auto& n : bobNodes) {
        // Centres the 0.02 m bob on the link's centre of mass, (0, 0, -0.3).
        bob.coordinates.push_back(n[0] - 0.01f);
        bob.coordinates.push_back(n[1] - 0.01f);
        bob.coordinates.push_back(n[2] - 0.31f);
    }
    for (const auto& t : bobTets) {
        for (int k = 0; k < 4; ++k) {
            bob.connectivity.push_back(t[k]);
        }
    }
    link.shape = p.context->CreateMeshShape(bob, error);
    params.skeletonParams.links.push_back(link);

    tarvo::SoftActorParams part;
    part.name = "sleeve";
    part.material.type = tarvo::SoftMaterialType::NeoHookean;
    part.material.neoHookean.youngsModulus = 1e7f;
    part.material.neoHookean.poissonRatio = 0.3f;
    part.material.density = 1000.0f;
    // The three terms are switched off on the part and on for the skinned actor as a whole,
    // identically in both variants.
    part.hasGravity = false;
    part.hasInertia = false;
    part.hasStress = false;
    params.hasGravity = params.hasInertia = params.hasStress = true;

    tarvo::experimental::ExperimentalSoftSkinnedActorParams experimentalParams;
    const tarvo::ModelData model = Sleeve(!reduced);
    if (reduced) {
        const size_t numNodes = model.mesh->coordinates.size() / 3;
        // One row per dof and one column per mode, stored row by row: 2187 rows of 3 for 729
        // nodes.
        std::vector<float> basis(3 * numNodes * 3, 0.0f);
        for (size_t v = 0; v < numNodes; ++v) {
            // t is 0 at z = -0.45 and 1 at z = -0.55, so any mix of the modes leaves the top face
            // unmoved.
            const float t = (-0.45f - model.mesh->coordinates[3 * v + 2]) / 0.1f;
            for (size_t k = 0; k < 3; ++k) {
                // Mode k moves nodes along axis k alone, and the other entries stay zero. For node
                // 2 and k = 1 the index is 7 * 3 + 1 = 22.
                basis[(3 * v + k) * 3 + k] = t;
            }
        }
        part.shape = tarvo::experimental::CreateModelShapeWithLinearRom(
            p.context.get(), tarvo::ModelDataView(model), "top fixed",
            tarvo::Span<const float>(basis.data(), basis.size()), error);
        tarvo::experimental::ExperimentalSoftActorParams rom;
        rom.isRom = true;
        rom.useRecentering = false;
        // Must match the name given to CreateModelShapeWithLinearRom above, which is how the part
        // refers to its basis.
        rom.rom.romSource = tarvo::DynamicString("top fixed");
        experimentalParams.experimentalSoftParams.push_back(rom);
    } else {
        part.shape = p.context->CreateModelShape(model, error);
    }
    params.softParams.push_back(part);
    tarvo::Actor* skeleton = tarvo::experimental::CreateSoftSkinnedActor(p.scene, params, experimentalParams, error);
    if (skeleton == nullptr) {
        p.scene = nullptr;
        return p;
    }
    const float start[] = {0.05f};
    skeleton->SetArticulatedPoseFromJoints(tarvo::Span<const float>(start, 1), error);
    return p;
}

void SoftSkinnedSleeve(benchmark::State& state, bool reduced) {
    Pendulum p = MakePendulum(reduced, int(state.range(0)));
    if (p.scene == nullptr) {
        state.SkipWithError("the pendulum could not be made");
        return;
    }
    for (auto _ : state) {
        p.scene->Step(kStep);
    }
}

void FullOrder(benchmark::State& state) {
    SoftSkinnedSleeve(state, false);
}
void Reduced(benchmark::State& state) {
    SoftSkinnedSleeve(state, true);
}

// The fixed count makes both variants cover the same 200 * 0.002 = 0.4 s of motion; a time-based
// count would let the faster one average over a longer swing.
BENCHMARK(FullOrder)->Name("SoftSkinnedSleeve/FullOrder")->Arg(0)->Arg(16)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(Reduced)->Name("SoftSkinnedSleeve/Reduced")->Arg(0)->Arg(16)->Iterations(200)->Unit(benchmark::kMillisecond);

} // namespace
