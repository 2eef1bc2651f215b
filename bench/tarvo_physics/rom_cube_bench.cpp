#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include <cmath>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_context_impl.h"
#include "shape/tarvo_shape.h"
#include "rom/tarvo_soft_rom_adaptivity.h"
#include "scene/tarvo_scene_impl.h"

// The peers' 5000-tet soft cube (edge 0.5 m, 10^3 cells of five tetrahedra, 1331 nodes, bottom
// face at z = 0.25, density 1000, Neo-Hookean E = 1e5, nu = 0.3) dropped on the ground, h = 1/240 s;
// one benchmark iteration is one step and a run is the first 240 steps (1 s: falls for 0.23 s,
// lands, settles).
//
// - Tarvo, full order: the soft actor on a static ground plane, 1 or 16 threads.
// - Tarvo, reduced order: the same actor with "polynomial_crom_order_2" (30 modes), projected
//   element by element, 1 or 16 threads; the same projected as a whole actor (the full-order
//   block times the ROM Jacobian); and the element-level model with a sample mesh of every tenth
//   tetrahedron (weighted up) and every boundary face.
// - Bullet 3.24's implicit FEM (btDeformableMultiBodyDynamicsWorld) on this workload is the peers'
//   recorded figure, 20 ms a step single-threaded (bench/README.md): built beside these, its first
//   steps spent minutes rebuilding the soft body's node tree, so it is not part of this run.
//
// - Switching: 480 steps (2 s) of the reduced cube with contact-informed switching (threshold 1:
//   full order from the step after it touches, reduced again once it starts a step untouched),
//   against the same 480 steps always full order and always reduced, one thread.
// - Neural affine: the cube reduced by a neural affine model (method 0, the encoder; latent size
//   8, a decoder 11 -> 32 ELU -> 3 and a one-layer encoder 3993 -> 8 of fixed pseudo-random
//   weights), one step, and the projection alone on the same actor: its share of the step.
//
//   build/release/bin/tarvo_physics_bench --benchmark_filter='Tarvo.*Cube'
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
//     --benchmark_report_aggregates_only=true

namespace {

constexpr int kSteps = 240;
constexpr double kStep = 1.0 / 240.0;

struct CubeMesh {
    std::vector<float> coordinates;
    std::vector<int> connectivity;
};

const CubeMesh& PeerCube() {
    static const CubeMesh mesh = [] {
        auto [nodes, tets] = tarvo::UniformCubeTetMeshData({10, 10, 10}, {0.5f, 0.5f, 0.5f});
        CubeMesh m;
        for (const auto& n : nodes) {
            m.coordinates.insert(m.coordinates.end(), {n[0], n[1], n[2] + 0.25f});
        }
        for (const auto& t : tets) {
            m.connectivity.insert(m.connectivity.end(), {t[0], t[1], t[2], t[3]});
        }
        return m;
    }();
    return mesh;
}

enum class Order { Full, Reduced, ReducedActorLevel, HyperReduced, Switching, NeuralAffine };

constexpr int kLongSteps = 480;
constexpr int kLatent = 8;

// Fixed pseudo-random weights in [-scale, scale].
std::vector<float> Weights(int count, float scale, int seed) {
    std::vector<float> w(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        w[size_t(i)] = scale * std::sin(0.7f * float(i) + 1.3f * float(seed));
    }
    return w;
}

tarvo::ai::MlpLayer Layer(int outputs, int inputs, float scale, int seed, tarvo::ai::Activation activation) {
    tarvo::ai::MlpLayer layer;
    layer.inputDim = inputs;
    layer.outputDim = outputs;
    layer.weight.Resize(outputs, inputs);
    const std::vector<float> w = Weights(outputs * inputs, scale, seed);
    for (int r = 0; r < outputs; ++r) {
        for (int c = 0; c < inputs; ++c) {
            layer.weight(r, c) = w[size_t(r * inputs + c)];
        }
    }
    layer.bias.Resize(outputs);
    layer.bias.SetZero();
    layer.activation = activation;
    return layer;
}

tarvo::Matrix<float, -1, 1> Vector(const std::vector<float>& values) {
    tarvo::Matrix<float, -1, 1> v(int32_t(values.size()));
    for (size_t i = 0; i < values.size(); ++i) {
        v[int32_t(i)] = values[i];
    }
    return v;
}

// The neural affine model of the cube, added to the shape's reduced models as "neural". Hidden
// unit k < 8 is ELU(z_k + 10 (n_k . X - o_k)): near z = 0 latent k moves the nodes along axis k % 3
// by a smooth step across the plane n_k . X = o_k, so the eight tangent directions are
// independent fields; the other 24 hidden units cost what they cost and add nothing.
void AddNeuralModel(tarvo::Context* context, tarvo::ShapeHandle shape, int numNodes) {
    tarvo::DynamicArray<tarvo::ai::MlpLayer> decoder;
    decoder.push_back(Layer(32, kLatent + 3, 0.3f, 1, {1.0f, tarvo::ai::ActivationType::Elu}));
    decoder.push_back(Layer(3, 32, 0.0f, 2, {}));
    for (int k = 0; k < kLatent; ++k) {
        for (int c = 0; c < kLatent; ++c) {
            decoder[0].weight(k, c) = c == k ? 1.0f : 0.0f;
        }
        const float n[3] = {std::cos(0.9f * float(k)), std::sin(0.9f * float(k)), 0.5f * std::cos(1.7f * float(k))};
        for (int d = 0; d < 3; ++d) {
            decoder[0].weight(k, kLatent + d) = 10.0f * n[d];
        }
        decoder[0].bias[k] = -10.0f * (0.25f * (n[0] + n[1]) + 0.5f * n[2]);
        decoder[1].weight(k % 3, k) = 1.0f;
    }
    tarvo::DynamicArray<tarvo::ai::MlpLayer> encoder;
    encoder.push_back(Layer(kLatent, 3 * numNodes, 0.01f, 3, {}));
    tarvo::rom::NeuralNetCromData model{false,
                                        kLatent,
                                        tarvo::MLP(std::move(encoder)),
                                        Vector({0, 0, 0, 1, 1, 1}),
                                        tarvo::CromDecoderModel{tarvo::MLP(std::move(decoder)), Vector({0, 0, 0, 1, 1, 1})},
                                        Vector(std::vector<float>(kLatent, 0.0f))};
    auto tet = std::dynamic_pointer_cast<const tarvo::TetrahedralMeshShape>(
        static_cast<const tarvo::ContextImpl*>(context)->GetShapeSharedPtr(shape));
    const_cast<tarvo::ExperimentalModelData&>(tet->GetExperimentalData())
        .rom.emplace("neural", tarvo::rom::RomData{std::in_place_index<2>, std::move(model)});
}

struct CubeScene {
    tarvo::Context* context = nullptr;
    tarvo::Scene* scene = nullptr;
    tarvo::Actor* cube = nullptr;
};

CubeScene MakeCube(benchmark::State& state, Order order) {
    const int threads = int(state.range(0));
    tarvo::Context* context = tarvo::CreateContext(threads - 1);
    tarvo::Error error;
    tarvo::Scene* scene = context->CreateScene("cube");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    const CubeMesh& mesh = PeerCube();
    tarvo::SoftActorParams params;
    params.shape = context->CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    params.material.neoHookean.youngsModulus = 1e5f;
    params.material.neoHookean.poissonRatio = 0.3f;
    params.material.density = 1000.0f;
    tarvo::experimental::ExperimentalSoftActorParams experimentalParams;
    if (order != Order::Full) {
        experimentalParams.isRom = true;
        experimentalParams.rom.romSource = "polynomial_crom_order_2";
        experimentalParams.rom.romProjectionStrategy =
            order == Order::ReducedActorLevel ? tarvo::experimental::RomProjectionStrategy::ActorLevelProjection
                                              : tarvo::experimental::RomProjectionStrategy::ElementLevelProjection;
    }
    if (order == Order::Switching) {
        experimentalParams.rom.romFomSwitching = tarvo::experimental::RomFomSwitchingContactInformedParams{1};
    }
    if (order == Order::NeuralAffine) {
        AddNeuralModel(context, params.shape, int(mesh.coordinates.size() / 3));
        experimentalParams.useRecentering = false;
        experimentalParams.rom.romSource = "polynomial_crom_order_1";
        experimentalParams.rom.romAdaptivity.emplace(
            tarvo::experimental::NeuralAffineRomParams{"neural", tarvo::experimental::NeuralAffineRomMethod::Encoder});
    }
    if (order == Order::HyperReduced) {
        // Every tenth tetrahedron, weighted up; every boundary face stays in contact.
        experimentalParams.rom.sampleMesh.emplace();
        experimentalParams.rom.sampleMesh->initialSampleMesh =
            tarvo::experimental::SampleMeshInitRandomSampling{1, 10};
    }
    tarvo::Actor* cube = tarvo::experimental::CreateSoftActor(scene, params, experimentalParams, error);
    if (!error.IsOK()) {
        state.SkipWithError(error.GetMessage());
        tarvo::DestroyContext(context);
        return {};
    }
    return {context, scene, cube};
}

void TarvoCube(benchmark::State& state, Order order) {
    const auto [context, scene, cube] = MakeCube(state, order);
    if (context == nullptr) {
        return;
    }
    int32_t newtonIterations = 0;
    int fullOrderSteps = 0;
    for (auto _ : state) {
        scene->Step(kStep);
        newtonIterations = std::max(newtonIterations, scene->GetSolverStats().maxNewtonIterations);
        fullOrderSteps += cube->GetNumDofs() > 1000;
    }
    state.counters["maxNewtonIterationsPerStage"] = newtonIterations;
    state.counters["fullOrderSteps"] = fullOrderSteps;
    tarvo::DestroyContext(context);
}

void TarvoFullOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::Full);
}
void TarvoReducedOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::Reduced);
}
void TarvoReducedOrderActorLevelCube(benchmark::State& state) {
    TarvoCube(state, Order::ReducedActorLevel);
}
void TarvoHyperReducedOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::HyperReduced);
}

void TarvoLongFullOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::Full);
}
void TarvoLongReducedOrderCube(benchmark::State& state) {
    TarvoCube(state, Order::Reduced);
}
void TarvoLongSwitchingCube(benchmark::State& state) {
    TarvoCube(state, Order::Switching);
}
void TarvoNeuralAffineCube(benchmark::State& state) {
    TarvoCube(state, Order::NeuralAffine);
}

// The projection alone, on the actor of the neural affine cube after its first step.
void TarvoNeuralAffineProjectionCube(benchmark::State& state) {
    const auto [context, scene, cube] = MakeCube(state, Order::NeuralAffine);
    if (context == nullptr) {
        return;
    }
    scene->Step(kStep);
    auto& registry = static_cast<tarvo::SceneImpl*>(scene)->GetRegistry();
    const auto e = static_cast<entt::entity>(cube->GetHandle().GetEntityValue());
    for (auto _ : state) {
        tarvo::rom::ProjectNeuralAffineRom(
            entt::get_t<tarvo::TagRomActor>{}, registry.get<tarvo::CNeuralAffineRomStrategy>(e),
            registry.get<tarvo::soft::SoftDisplacement>(e), registry.get<tarvo::CRomLinearBasis>(e),
            registry.get<tarvo::CTetrahedralMesh>(e), registry.get<tarvo::CRigidState<tarvo::TimeStep::Current>>(e),
            registry.get<tarvo::CMeshPivot>(e), registry.get<tarvo::CAuxiliaryPositionsForRomRigidTransform>(e));
    }
    tarvo::DestroyContext(context);
}

BENCHMARK(TarvoFullOrderCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoReducedOrderCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoReducedOrderActorLevelCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoHyperReducedOrderCube)->ArgNames({"threads"})->Arg(1)->Arg(16)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK(TarvoLongFullOrderCube)->ArgNames({"threads"})->Arg(1)->Iterations(kLongSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoLongReducedOrderCube)->ArgNames({"threads"})->Arg(1)->Iterations(kLongSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoLongSwitchingCube)->ArgNames({"threads"})->Arg(1)->Iterations(kLongSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoNeuralAffineCube)->ArgNames({"threads"})->Arg(1)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(TarvoNeuralAffineProjectionCube)->ArgNames({"threads"})->Arg(1)->Iterations(kSteps)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
