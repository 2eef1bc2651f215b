#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include <BulletCollision/BroadphaseCollision/btDbvt.h>
#include <btBulletCollisionCommon.h>

#include "tarvo_core/tasks/task_scheduler.h"

#include "contact/tarvo_point_cloud_contact.h"

// Point-cloud contact queries: 100,000 query points against a cloud of 100,000 collider points of
// radius 0.005 spread over the unit sheet z = 0 (x, y uniform in [0, 1], seed 12345 through
// splitmix64), the query points uniform over the sheet with z uniform in [0, 0.01]. The reach is
// the radius plus a contact padding of 0.001. One iteration finds every (query, collider point)
// pair closer than the reach and its offset, distance, unit normal and weight:
//
// - Tarvo: ComputePointsToColliderPoints over the cloud's spatial hash table (refilled once,
//   outside the timing, as every stage does before its narrow phase), the flattening of the
//   lists, and ComputePointCloudContactDetectionFields with offsets, distances, normals and
//   weights (no Jacobian records: the peer computes none). On one thread, and with 3 other
//   workers as a variant.
// - Bullet 3.24: a btDbvt holding one leaf per collider point, the sphere's box widened by the
//   padding (built once, outside the timing); each query point collides its box with the tree
//   (collideTV) and keeps the leaves closer than the reach with their offset, distance and normal.
//
// Counter: pairs (found per iteration, the same on both sides).
//
//   build/release/bin/tarvo_point_cloud_vs_bullet_bench --benchmark_enable_random_interleaving=true
//       --benchmark_repetitions=5 (one command line)

namespace {

using Vec3 = tarvo::NdArray<float, 3>;

constexpr int kNumPoints = 100000;
constexpr float kRadius = 0.005f;
constexpr float kPadding = 0.001f;

uint64_t SplitMix64(uint64_t& state) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}
float Uniform(uint64_t& state) { return float(double(SplitMix64(state) >> 11) * 0x1.0p-53); }

struct Workload {
    std::vector<Vec3> cloud;
    std::vector<Vec3> queries;
    Workload() {
        uint64_t state = 12345;
        cloud.resize(kNumPoints);
        for (Vec3& p : cloud) {
            p = {Uniform(state), Uniform(state), 0.0f};
        }
        queries.resize(kNumPoints);
        for (Vec3& q : queries) {
            q = {Uniform(state), Uniform(state), 0.01f * Uniform(state)};
        }
    }
};

const Workload& GetWorkload() {
    static const Workload workload;
    return workload;
}

void TarvoPointCloud(benchmark::State& state) {
    const Workload& w = GetWorkload();
    std::unique_ptr<tarvo::TaskScheduler> scheduler;
    if (state.range(0) > 0) {
        scheduler = std::make_unique<tarvo::TaskScheduler>(int(state.range(0)));
    }
    tarvo::CColliderPointCloudDiscretization cloud;
    tarvo::FemDiscretization<tarvo::NodalColliderElement> nodes;
    nodes.femElements.resize(w.cloud.size());
    for (size_t n = 0; n < w.cloud.size(); ++n) {
        auto& e = nodes.femElements[n];
        e.elementIndex = int(n);
        e.node = int(n);
        e.referencePosition = w.cloud[n];
        e.weight = 1.0f / float(kNumPoints);
    }
    cloud.discretization = std::move(nodes);
    tarvo::experimental::PointCloudColliderParams params;
    params.radius = kRadius;
    params.hashTableLoadFactor = 1.0f;
    params.selfContactExclusionRatio = 2.0f;
    std::vector<float> u(w.cloud.size() * 3, 0.0f);
    tarvo::SpatialHashTable table = tarvo::CreateSpatialHashTable(params, cloud, kPadding);
    tarvo::CFinalDisplacementRef<tarvo::TimeStep::Current> ref;
    ref.count = int32_t(u.size());
    ref.data = u.data();
    tarvo::UpdateSpatialHashTable(entt::get<tarvo::TagUsePointCloudContact>, cloud, ref, table);
    const tarvo::DisplacementView displacement(u.data(), int32_t(u.size()));
    const tarvo::Span<const Vec3> queries(w.queries);

    tarvo::DynamicArray<int> queryIndices;
    tarvo::DynamicArray<int> colliderIndices;
    tarvo::DynamicArray<Vec3> offsets;
    tarvo::SdfInfo info;
    tarvo::DynamicArray<float> weights;
    tarvo::DynamicArray<tarvo::NdArray<tarvo::Simd<float, 4>, 3>> rotations;
    int dofs = 0;
    for (auto _ : state) {
        const auto lists = tarvo::ComputePointsToColliderPoints(
            params, cloud, displacement, tarvo::TransformRT{},
            static_cast<const tarvo::CFemSurfaceDiscretization*>(nullptr), false, queries, {}, tarvo::TransformRT{},
            table, kPadding);
        tarvo::ComputePointCloudContactIndices(lists, queryIndices, colliderIndices);
        tarvo::ComputePointCloudContactDetectionFields(
            cloud, displacement, tarvo::TransformRT{}, queries, tarvo::TransformRT{},
            tarvo::Span<const int>(queryIndices.data(), queryIndices.size()),
            tarvo::Span<const int>(colliderIndices.data(), colliderIndices.size()), kRadius, offsets, &info, &dofs,
            &weights, &rotations, nullptr);
        benchmark::DoNotOptimize(info.distances.data());
    }
    state.counters["pairs"] = double(queryIndices.size());
}
BENCHMARK(TarvoPointCloud)->Arg(0)->Arg(3)->ArgName("otherWorkers")->Unit(benchmark::kMillisecond)->UseRealTime();

struct BulletCollector : btDbvt::ICollide {
    const btVector3* query = nullptr;
    int queryIndex = 0;
    const std::vector<btVector3>* centres = nullptr;
    std::vector<int>* pairQuery = nullptr;
    std::vector<int>* pairCollider = nullptr;
    std::vector<btVector3>* offsets = nullptr;
    std::vector<btScalar>* distances = nullptr;
    std::vector<btVector3>* normals = nullptr;

    void Process(const btDbvtNode* leaf) override {
        const int j = int(reinterpret_cast<intptr_t>(leaf->data));
        const btVector3 d = *query - (*centres)[size_t(j)];
        const btScalar squared = d.length2();
        constexpr btScalar reach = kRadius + kPadding;
        if (squared < reach * reach) {
            const btScalar length = btSqrt(squared);
            pairQuery->push_back(queryIndex);
            pairCollider->push_back(j);
            offsets->push_back(d);
            distances->push_back(length - kRadius);
            normals->push_back(d / (length + btScalar(1.17549435e-38f)));
        }
    }
};

void BulletDbvtPointCloud(benchmark::State& state) {
    const Workload& w = GetWorkload();
    btDbvt tree;
    std::vector<btVector3> centres(w.cloud.size());
    for (size_t n = 0; n < w.cloud.size(); ++n) {
        centres[n] = btVector3(w.cloud[n][0], w.cloud[n][1], w.cloud[n][2]);
        tree.insert(btDbvtVolume::FromCR(centres[n], kRadius + kPadding), reinterpret_cast<void*>(intptr_t(n)));
    }
    std::vector<btVector3> queries(w.queries.size());
    for (size_t i = 0; i < w.queries.size(); ++i) {
        queries[i] = btVector3(w.queries[i][0], w.queries[i][1], w.queries[i][2]);
    }
    std::vector<int> pairQuery;
    std::vector<int> pairCollider;
    std::vector<btVector3> offsets;
    std::vector<btScalar> distances;
    std::vector<btVector3> normals;
    BulletCollector collector;
    collector.centres = &centres;
    collector.pairQuery = &pairQuery;
    collector.pairCollider = &pairCollider;
    collector.offsets = &offsets;
    collector.distances = &distances;
    collector.normals = &normals;
    for (auto _ : state) {
        pairQuery.clear();
        pairCollider.clear();
        offsets.clear();
        distances.clear();
        normals.clear();
        for (size_t i = 0; i < queries.size(); ++i) {
            collector.query = &queries[i];
            collector.queryIndex = int(i);
            tree.collideTV(tree.m_root, btDbvtVolume::FromCR(queries[i], 0), collector);
        }
        benchmark::DoNotOptimize(distances.data());
    }
    state.counters["pairs"] = double(pairQuery.size());
}
BENCHMARK(BulletDbvtPointCloud)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
