/*
 * Times two parts of deformable contact, the collision response and the colliding Jacobians, each
 * first on the benchmark's own thread and then under a TaskScheduler. The response benchmarks
 * evaluate synthetic touching samples into a response that is reset on every iteration. The
 * Jacobian benchmarks map the samples of a generated triangle strip to its nodes, through a
 * hand-built map chain in one case and the actor set-up function in the other. All four report
 * 60000 samples an iteration, so their rates compare directly.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "deformable/tarvo_deformable_contact_jacobians.h"
#include "step/tarvo_deformable_jacobian_setups.h"
#include "deformable/tarvo_deformable_response.h"

// The shared half of deformable contact for 60000 samples of one actor: the per-sample Async
// response of one collision, and the colliding Jacobians of the samples through the boundary
// sample map over the node map (on the calling thread: both run inside one actor's task). Then
// the same 60000 samples on 1 and 16 worker threads: the response of 16 actors of 3750 samples,
// one task an actor as the island assembly runs them, and one actor's colliding set-up over 120
// collisions of 500 samples, spread two collisions at least a task.
namespace {

using namespace tarvo;
using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;

constexpr int kSamples = 60000;
constexpr int kTriangles = kSamples / 3;

Rows Identity() {
    Rows r{};
    for (size_t i = 0; i < 3; ++i) {
        r[i][i] = 1.0f;
    }
    return r;
}

// A strip of triangles over a grid of nodes, two per quad.
struct Strip {
    std::vector<Vec3> nodes;
    std::vector<int> connectivity;
    std::vector<triangular::Pk2DElement<1, 3>> triangles;
    Strip() {
        // A strip needs one more column than it has quads: 10000 quads take 10001 columns, hence
        // 20002 nodes.
        const int columns = kTriangles / 2 + 1;
        for (int c = 0; c < columns; ++c) {
            nodes.push_back({float(c), 0.0f, 0.0f});
            nodes.push_back({float(c), 1.0f, 0.0f});
        }
        for (int t = 0; t < kTriangles; ++t) {
            const int c = t / 2;
            const int a = 2 * c, b = 2 * c + 1, d = 2 * c + 2, e = 2 * c + 3;
            // Nodes a and b are the left edge of quad c, d and e the right one, and both triangles
            // wind the same way. For t = 7, c is 3 and the triangle is 7, 8, 9.
            const int tri[2][3] = {{a, d, b}, {b, d, e}};
            for (int k = 0; k < 3; ++k) {
                connectivity.push_back(tri[t % 2][k]);
            }
        }
        const Span<const Vec3> n(nodes.data(), nodes.size());
        const Span<const int> conn(connectivity.data(), connectivity.size());
        for (int t = 0; t < kTriangles; ++t) {
            triangles.emplace_back(t, n, conn);
        }
    }
};

// Fills parallel arrays in which entry s of each belongs to sample s, so a new per-sample field
// must be pushed in the same loop. Positions and distances describe points just below the plane z
// = 0, and the stage-start values equal the current ones, so no sample moves during the stage.
ActiveCollision MakeTouchingCollision(int samples) {
    ActiveCollision collision;
    for (int s = 0; s < samples; ++s) {
        // Depths cycle through seven values from 0.001 to about 0.00271; for s = 3 the depth is
        // 0.001 + 0.002 * 3 / 7, about 0.00186.
        const float depth = 0.001f + 0.002f * float(s % 7) / 7.0f;
        collision.result.sampleIndices.push_back(s);
        collision.result.colliderPositions.push_back({0, 0, -depth});
        collision.result.stageStartPositions.push_back({0, 0, -depth});
        collision.result.sdfInfo.distances.push_back(-depth);
        collision.result.sdfInfo.gradients.push_back({0, 0, 1});
        collision.result.stageStartSdfInfo.distances.push_back(-depth);
        collision.result.stageStartSdfInfo.gradients.push_back({0, 0, 1});
        collision.result.sampleNormals.push_back({0, 0, -1});
    }
    collision.result.colliderRotations.push_back(Identity());
    return collision;
}

// A stiff penalty over a thin band, every output requested, against a mesh collider.
struct ResponseSettings {
    ContactParams params;
    AssemblyParams request;
    ContactEvalConfig config;
    ResponseSettings() {
        params.penaltyCoefficient = 1e4f;
        params.penaltySmoothingHalfDistance = 0.004f;
        params.penaltyThresholdDefault = 0.001f;
        request.assembleObjective = request.assembleResidual = request.assembleDResidual = true;
        // The config is derived from request, so the three assembly flags must be set first.
        config = deformable::MakeAsyncContactConfig(request, ExperimentalEvalParams{}, ColliderType::Mesh, true);
    }
};

void BM_DeformableAsyncResponse60k(benchmark::State& state) {
    ActiveCollision collision = MakeTouchingCollision(kSamples);
    const ResponseSettings settings;
    const ContactParams& params = settings.params;
    const AssemblyParams& request = settings.request;
    const ContactEvalConfig& config = settings.config;
    CollisionResponseResult scratch;
    CDeformablePointAsyncCollisionsResponse response;
    const Quaternion root{0.0f, 0.0f, 0.38268343f, 0.92387953f};
    for (auto _ : state) {
        // Resetting inside the loop gives each iteration the same start and is part of the
        // measured time. 20000 triangles of 3 points match the 60000 samples.
        response.Reset(kTriangles, 3);
        deformable::AddAsyncCollisionResponse(collision, params, config, 0.01f, request, root, false, scratch,
                                              response);
        benchmark::DoNotOptimize(response.force.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_DeformableAsyncResponse60k)->Unit(benchmark::kMicrosecond);

void BM_DeformableCollidingJacobians60k(benchmark::State& state) {
    const Strip strip;
    const Rows rotation = Identity();
    std::vector<int> samples(kSamples);
    for (int s = 0; s < kSamples; ++s) {
        samples[size_t(s)] = s;
    }
    ContactJac slices[2];
    for (auto _ : state) {
        // The maps are rebuilt on each iteration and so are timed too. They are given spans over
        // the strip and the rotation, which therefore have to outlive them.
        dmap::DMapQuad<triangular::Pk2DElement<1, 3>> quad(
            Span<const triangular::Pk2DElement<1, 3>>(strip.triangles.data(), strip.triangles.size()),
            Span<const Rows>(&rotation, 1));
        dmap::DMapDeformable<3> nodes(0);
        auto chain = dmap::MakeChain(quad, nodes);
        chain.ComputeJacobianBlocks(Span<int const>(samples.data(), samples.size()), Span<ContactJac>(slices, 2));
        slices[0].CompressIndices();
        benchmark::DoNotOptimize(slices[0].values.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_DeformableCollidingJacobians60k)->Unit(benchmark::kMicrosecond);

} // namespace

namespace {

void BM_DeformableAsyncResponse60kWorkers(benchmark::State& state) {
    TaskScheduler scheduler(int(state.range(0)));
    constexpr int kActors = 16;
    std::vector<ActiveCollision> collisions;
    for (int a = 0; a < kActors; ++a) {
        // 60000 / 16 is exactly 3750 and 20000 / 16 exactly 1250, so each actor's 1250 triangles
        // of 3 points match its samples. Another actor count has to divide both numbers.
        collisions.push_back(MakeTouchingCollision(kSamples / kActors));
    }
    const ResponseSettings settings;
    const ContactParams& params = settings.params;
    const AssemblyParams& request = settings.request;
    const ContactEvalConfig& config = settings.config;
    std::vector<CollisionResponseResult> scratch(kActors);
    std::vector<CDeformablePointAsyncCollisionsResponse> responses(kActors);
    const Quaternion root{0.0f, 0.0f, 0.38268343f, 0.92387953f};
    for (auto _ : state) {
        // Each task touches only the collision, scratch and response at its own index and reads
        // the shared const settings, so the tasks need no locking between them.
        ParallelForN("AsyncResponses", kActors, 1, [&](int a) {
            responses[size_t(a)].Reset(kTriangles / kActors, 3);
            deformable::AddAsyncCollisionResponse(collisions[size_t(a)], params, config, 0.01f, request, root, false,
                                                  scratch[size_t(a)], responses[size_t(a)]);
        });
        benchmark::DoNotOptimize(responses[0].force.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_DeformableAsyncResponse60kWorkers)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_DeformableCollidingSetup60kWorkers(benchmark::State& state) {
    TaskScheduler scheduler(int(state.range(0)));
    const Strip strip;
    CFemSurfaceDiscretization surface;
    surface.value = FemDiscretization<triangular::Pk2DElement<1, 3>>{strip.triangles};
    CRootTransform root;
    root.worldFromLocal.rotation = {0.0f, 0.0f, 0.38268343f, 0.92387953f};
    CDofOffset offset;
    constexpr int kCollisions = 120;
    constexpr int kPerCollision = kSamples / kCollisions;
    // Created at full size because each entry stores a raw pointer to its record; a vector that
    // grew in the loop could leave those pointers dangling.
    std::vector<ContactDetectionResult> records(kCollisions);
    CCollJacs<CollRole::Colliding> jacobians;
    for (int c = 0; c < kCollisions; ++c) {
        // 60000 / 120 is exactly 500, so collision 3 lists samples 1500 to 1999 and every sample
        // is in one collision.
        for (int s = 0; s < kPerCollision; ++s) {
            records[size_t(c)].sampleIndices.push_back(c * kPerCollision + s);
        }
        records[size_t(c)].colliderRotations.push_back(Identity());
        CollJacEntry& entry = jacobians.value.emplace_back();
        entry._jac = std::make_unique<std::array<ContactJac, 2>>();
        entry._contactType = int32_t(ContactType::Sync);
        entry._contact = &records[size_t(c)];
    }
    for (auto _ : state) {
        // The actor is described by plain local components with no registry. The two tag lists are
        // values that carry only types, so they select the overload and filter no entities here.
        deformable::SetupCollidingJacobians<TagShellActor, CFemSurfaceDiscretization>(
            entt::get<TagShellActor>, entt::exclude<TagRomActor, TagSoftSkinnedActor, TagUseVisualMeshContact>,
            surface, root, offset, jacobians);
        benchmark::DoNotOptimize((*jacobians.value[0]._jac)[0].values.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_DeformableCollidingSetup60kWorkers)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
