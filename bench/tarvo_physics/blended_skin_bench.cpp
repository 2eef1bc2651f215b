/*
 * Times three calls over one shared fixture: a registry with a skin entity and a member entity,
 * built on first use and then kept. The blend benchmark runs the two blended pipelines on the
 * skin, while the two set-up benchmarks call their set-up functions directly with components taken
 * from the registry. Both set-ups are given the same CCollJacs entries for output, and those
 * entries point into the fixture's detection records. Scheduler and fixture are obtained before
 * each timed loop.
 */
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "tarvo_core/tasks/task_scheduler.h"

#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "articulated/tarvo_articulated_skin.h"
#include "skinning/tarvo_blended.h"

// A blended skin of 20000 nodes (a strip of 19998 triangles, 3 samples each) over a skeleton of 12
// dofs and 4 links, every node blended from one soft member of 20000 nodes: per assembly the
// blends (current displacement and skin Jacobian rows) and the colliding set-up of 120 collisions
// of 500 samples, on 1 and 16 workers; against the set-up of the same skin as a plain articulated
// skin, which has no member block to build (its cost floor). No peer library has blended skins.
namespace {

using namespace tarvo;
using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;
using Registry = entt::basic_registry<entt::entity>;
// The skinning transforms are not used here: one vertex on one bone.
const int kOneBone[] = {0};
const float kOneWeight[] = {1.0f};

constexpr int kColumns = 10000;
constexpr int kNodes = 2 * kColumns;
// Neighbouring columns enclose one quad and a quad gives two triangles: 9999 quads make 19998
// triangles, and so 59994 samples.
constexpr int kTriangles = 2 * (kColumns - 1);
constexpr int kSamples = 3 * kTriangles;
constexpr int kDofs = 12;
constexpr int kLinks = 4;
constexpr int kCollisions = 120;

Rows Identity() {
    Rows r{};
    for (size_t i = 0; i < 3; ++i) {
        r[i][i] = 1.0f;
    }
    return r;
}

struct BlendedSkin {
    std::vector<Vec3> nodes;
    std::vector<int> connectivity;
    Registry registry;
    entt::entity skin = entt::null;
    entt::entity member = entt::null;
    std::vector<ContactDetectionResult> records;

    BlendedSkin() {
        // Nodes are interleaved by column: column c owns node 2c at y = 0 and node 2c + 1 at y =
        // 1, which the connectivity below relies on.
        for (int c = 0; c < kColumns; ++c) {
            nodes.push_back({float(c), 0.0f, 0.0f});
            nodes.push_back({float(c), 1.0f, 0.0f});
        }
        for (int t = 0; t < kTriangles; ++t) {
            const int c = t / 2;
            // Even t takes the lower-left half of quad c, odd t the upper-right half, both wound
            // the same way. For t = 5, c is 2 and the nodes are 5, 6 and 7.
            const int tri[2][3] = {{2 * c, 2 * c + 2, 2 * c + 1}, {2 * c + 1, 2 * c + 2, 2 * c + 3}};
            connectivity.insert(connectivity.end(), tri[t % 2], tri[t % 2] + 3);
        }
        std::vector<triangular::Pk2DElement<1, 3>> triangles;
        const Span<const Vec3> n(nodes.data(), nodes.size());
        const Span<const int> conn(connectivity.data(), connectivity.size());
        for (int t = 0; t < kTriangles; ++t) {
            triangles.emplace_back(t, n, conn);
        }
        skin = registry.create();
        member = registry.create();
        registry.emplace<CFemSurfaceDiscretization>(skin).value =
            FemDiscretization<triangular::Pk2DElement<1, 3>>{std::move(triangles)};
        registry.emplace<CDofOffset>(skin);
        // The member's dofs begin at 12, past the skeleton columns 0 to 11 that the partition
        // lists below.
        registry.emplace<CDofOffset>(member).dofsOffset = kDofs;
        for (const entt::entity e : {skin, member}) {
            auto& skinning = registry.emplace<CArticulatedSkinningData>(
                e, DSkinningTransform(SkinningWeightsByBone(Span<const int>(kOneBone), Span<const float>(kOneWeight), 1, 1)));
            skinning.skinningData.weightsPerNode = 2;
            // Each node is tied to two successive links with weights that sum to 1, and the modulo
            // wraps the last link to the first: node 7 gets link 3 at 0.75 and link 0 at 0.25.
            for (int v = 0; v < kNodes; ++v) {
                skinning.skinningData.indices.push_back(v % kLinks);
                skinning.skinningData.weights.push_back(0.75f);
                skinning.skinningData.indices.push_back((v + 1) % kLinks);
                skinning.skinningData.weights.push_back(0.25f);
            }
            skinning.positionsWrtDofs = articulated::JacobianMatrix(3 * kNodes, kDofs);
            for (int64_t k = 0; k < int64_t(3) * kNodes * kDofs; ++k) {
                skinning.positionsWrtDofs.Data()[k] = float(k % 17) * 0.01f;
            }
            registry.emplace<CSkinnedDisplacement<TimeStep::Current>>(e, 3 * kNodes);
        }
        auto& links = registry.emplace<CArticulatedLinkTransforms<TimeStep::Current>>(skin);
        links.value.resize(kLinks);
        registry.emplace<CBlendedComposition>(skin).memberEntities.push_back(member);
        std::vector<int32_t> indices;
        std::vector<float> weights;
        // Skin node t refers to the member's node of the same number, and member 0 is the only
        // entry of memberEntities. Two indices and two weights a node give arrays of 40000 each.
        for (int t = 0; t < kNodes; ++t) {
            indices.insert(indices.end(), {0, t});
            weights.insert(weights.end(), {0.0f, 0.5f});
        }
        Error error;
        registry.emplace<CBlendingData>(skin).maps.push_back(
            MakeBlendingMap(Span<const int32_t>(indices.data(), indices.size()),
                            Span<const float>(weights.data(), weights.size()), kNodes, error));
        // One partition of every sample: all skeleton dofs, the one member.
        ContactPartition partition;
        std::vector<int32_t> all(kSamples);
        for (int s = 0; s < kSamples; ++s) {
            all[size_t(s)] = s;
        }
        partition.sampleSubset = SubsetMap(all, kSamples);
        IndexGroupsDescriptor columns;
        for (int j = 0; j < kDofs; ++j) {
            columns.indices.push_back(j);
        }
        partition.descriptors.emplace_back(columns);
        partition.descriptors.emplace_back(IdDescriptor(0));
        registry.emplace<CContactPartitions>(skin).partitions.push_back(std::move(partition));
        // Sized in one go before any address is taken: growing the vector inside the loop could
        // move its elements and leave earlier _contact pointers dangling. For the same reason it
        // must not be resized later.
        records.resize(kCollisions);
        auto& jacobians = registry.emplace<CCollJacs<CollRole::Colliding>>(skin);
        // Integer division gives 59994 / 120 = 499, so collision c lists samples 499c to 499c +
        // 498.
        const int perCollision = kSamples / kCollisions;
        for (int c = 0; c < kCollisions; ++c) {
            for (int s = 0; s < perCollision; ++s) {
                records[size_t(c)].sampleIndices.push_back(c * perCollision + s);
            }
            records[size_t(c)].colliderRotations.push_back(Identity());
            CollJacEntry& entry = jacobians.value.emplace_back();
            entry._jac = std::make_unique<std::array<ContactJac, 2>>();
            entry._contactType = int32_t(ContactType::Sync);
            entry._contact = &records[size_t(c)];
        }
    }
};

BlendedSkin& Skin() {
    // The static is constructed on the first call and reused by later runs and benchmarks, so the
    // registry is filled once, however often the library repeats a function to settle its
    // iteration count.
    static BlendedSkin skin;
    return skin;
}

void BM_BlendedSkinBlends20k(benchmark::State& state) {
    TaskScheduler scheduler(int(state.range(0)));
    BlendedSkin& s = Skin();
    const entt::entity actors[] = {s.skin};
    for (auto _ : state) {
        blended::UpdateDerivedStatePipeline(s.registry, Span<const entt::entity>(actors));
        blended::UpdateJacobiansPipeline(s.registry, Span<const entt::entity>(actors));
        benchmark::DoNotOptimize(s.registry.get<CArticulatedSkinningData>(s.skin).positionsWrtDofs.Data());
    }
    state.SetItemsProcessed(state.iterations() * kNodes);
}
// Real time is used because work done on worker threads would not show in the CPU time of the
// benchmark's own thread.
BENCHMARK(BM_BlendedSkinBlends20k)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BlendedSkinCollidingSetup20k(benchmark::State& state) {
    TaskScheduler scheduler(int(state.range(0)));
    BlendedSkin& s = Skin();
    Registry& r = s.registry;
    auto& jacobians = r.get<CCollJacs<CollRole::Colliding>>(s.skin);
    for (auto _ : state) {
        // Called directly, with no query selecting the actor: the tag argument carries just a
        // type, and the fixture puts no such tag on the skin. The partial view gives read access
        // to CDofOffset, which the member carries as well.
        blended::SetupCollidingJacobians<CFemSurfaceDiscretization>(
            entt::get_t<TagBlendedActor>{}, ecs::PartialRegistryRead<CDofOffset const, rom::CRomJacobian const>(r),
            r.get<CBlendedComposition>(s.skin), r.get<CDofOffset>(s.skin), r.get<CFemSurfaceDiscretization>(s.skin),
            r.get<CBlendingData>(s.skin), r.get<CContactPartitions>(s.skin), r.get<CArticulatedSkinningData>(s.skin),
            r.get<CArticulatedLinkTransforms<TimeStep::Current>>(s.skin), jacobians);
        benchmark::DoNotOptimize((*jacobians.value[0]._jac)[0].values.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_BlendedSkinCollidingSetup20k)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The floor: the same samples through the skin map alone.
void BM_ArticulatedSkinCollidingSetup20k(benchmark::State& state) {
    TaskScheduler scheduler(int(state.range(0)));
    BlendedSkin& s = Skin();
    Registry& r = s.registry;
    auto& jacobians = r.get<CCollJacs<CollRole::Colliding>>(s.skin);
    for (auto _ : state) {
        // Takes the same surface, partitions, skinning data and output entries as the blended
        // set-up, but no composition, blending data or link transforms, so the gap between the two
        // times is the price of blending.
        articulated::compound::SetupCollidingJacobians<CFemSurfaceDiscretization>(
            entt::get_t<TagArticulatedActor>{}, entt::exclude_t<TagBlendedActor>{}, r.get<CFemSurfaceDiscretization>(s.skin),
            r.get<CDofOffset>(s.skin), r.get<CArticulatedSkinningData>(s.skin), r.get<CContactPartitions>(s.skin),
            jacobians);
        benchmark::DoNotOptimize((*jacobians.value[0]._jac)[0].values.data());
    }
    state.SetItemsProcessed(state.iterations() * kSamples);
}
BENCHMARK(BM_ArticulatedSkinCollidingSetup20k)->Arg(1)->Arg(16)->Unit(benchmark::kMicrosecond)->UseRealTime();

} // namespace
