#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "tarvo_core/ecs/registry.h"

// The scene registry against the plainest store that could do the same work: one array per
// component type (struct of arrays), indexed by entity. The registry pays for the sparse sets that
// let any entity carry any subset of the component types; these benchmarks show what that costs
// for creating and destroying entities, adding and removing components, and walking the entities
// that have two given components. Views walk from the last entity to the first, a direction the
// compiler does not vectorise for arrays of structures; the reversed baseline shows how much of
// the gap to the forward baseline that alone accounts for.
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=Registry

namespace {

constexpr int64_t kEntities = 1000000;

// Other work on the machine only ever slows a run down: the fastest repetition is the one to read.
double Min(const std::vector<double>& values) {
    return *std::min_element(values.begin(), values.end());
}

// Every benchmark here: five repetitions, reported as their minimum (and the usual aggregates).
void MinOfFive(benchmark::internal::Benchmark* benchmark) {
    benchmark->Unit(benchmark::kMillisecond)->Repetitions(5)->ComputeStatistics("min", Min)->ReportAggregatesOnly();
}

struct Position {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};
struct Velocity {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;
};

// ---- create and destroy every entity

void BM_RegistryCreateDestroy(benchmark::State& state) {
    entt::registry registry;
    std::vector<entt::entity> entities(kEntities);
    for (auto _ : state) {
        for (auto& e : entities) {
            e = registry.create();
        }
        for (const entt::entity e : entities) {
            registry.destroy(e);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_RegistryCreateDestroy)->Apply(MinOfFive);

// The baseline: an id list with a free list, no storages to visit on destruction.
void BM_RegistryBaselineCreateDestroy(benchmark::State& state) {
    std::vector<uint32_t> ids;
    std::vector<uint32_t> freeList;
    std::vector<uint32_t> entities(kEntities);
    for (auto _ : state) {
        for (auto& e : entities) {
            if (!freeList.empty()) {
                e = freeList.back();
                freeList.pop_back();
                ids[e & 0xFFFFF] = e;
            } else {
                e = static_cast<uint32_t>(ids.size());
                ids.push_back(e);
            }
        }
        for (const uint32_t e : entities) {
            ids[e & 0xFFFFF] = e + (1u << 20);
            freeList.push_back(e & 0xFFFFF);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_RegistryBaselineCreateDestroy)->Apply(MinOfFive);

// ---- add a component to every entity, then remove it from every entity

void BM_RegistryAddRemove(benchmark::State& state) {
    entt::registry registry;
    std::vector<entt::entity> entities(kEntities);
    for (auto& e : entities) {
        e = registry.create();
    }
    registry.storage<Position>();
    for (auto _ : state) {
        for (const entt::entity e : entities) {
            registry.emplace<Position>(e, 1.0f, 2.0f, 3.0f);
        }
        // From the first added: every removal moves the last element into the hole.
        for (const entt::entity e : entities) {
            registry.remove<Position>(e);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_RegistryAddRemove)->Apply(MinOfFive);

// The baseline: a dense array with a position table, the same swap-and-pop removal.
void BM_RegistryBaselineAddRemove(benchmark::State& state) {
    std::vector<Position> values;
    std::vector<uint32_t> owners;
    std::vector<uint32_t> positionOf(kEntities, UINT32_MAX);
    for (auto _ : state) {
        for (uint32_t e = 0; e < kEntities; ++e) {
            positionOf[e] = static_cast<uint32_t>(values.size());
            values.push_back({1.0f, 2.0f, 3.0f});
            owners.push_back(e);
        }
        for (uint32_t e = 0; e < kEntities; ++e) {
            const uint32_t position = positionOf[e];
            const uint32_t last = static_cast<uint32_t>(values.size() - 1);
            values[position] = values[last];
            owners[position] = owners[last];
            positionOf[owners[position]] = position;
            values.pop_back();
            owners.pop_back();
            positionOf[e] = UINT32_MAX;
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_RegistryBaselineAddRemove)->Apply(MinOfFive);

// ---- walk the entities that have both components: position += velocity * dt

constexpr float kDt = 0.01f;

void Integrate(Position& p, const Velocity& v) {
    p.x += v.x * kDt;
    p.y += v.y * kDt;
    p.z += v.z * kDt;
}

void WalkPositionVelocity(benchmark::State& state, entt::registry& registry) {
    auto view = registry.view<Position, Velocity>();
    for (auto _ : state) {
        view.each([](Position& p, const Velocity& v) { Integrate(p, v); });
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEntities);
}

void BM_RegistryViewIteration(benchmark::State& state) {
    entt::registry registry;
    for (int64_t i = 0; i < kEntities; ++i) {
        const entt::entity e = registry.create();
        const float f = static_cast<float>(i);
        registry.emplace<Position>(e, f, f, f);
        registry.emplace<Velocity>(e, 1.0f, 2.0f, 3.0f);
    }
    WalkPositionVelocity(state, registry);
}
BENCHMARK(BM_RegistryViewIteration)->Apply(MinOfFive);

// The same walk when the two storages were filled in different orders, so the second component is
// found through the sparse table rather than next to the first.
void BM_RegistryViewIterationShuffled(benchmark::State& state) {
    entt::registry registry;
    std::vector<entt::entity> entities;
    for (int64_t i = 0; i < kEntities; ++i) {
        entities.push_back(registry.create());
        const float f = static_cast<float>(i);
        registry.emplace<Position>(entities.back(), f, f, f);
    }
    // A fixed stride permutation: neighbours in one storage are far apart in the other.
    const int64_t stride = 7919;
    for (int64_t i = 0; i < kEntities; ++i) {
        registry.emplace<Velocity>(entities[(i * stride) % kEntities], 1.0f, 2.0f, 3.0f);
    }
    WalkPositionVelocity(state, registry);
}
BENCHMARK(BM_RegistryViewIterationShuffled)->Apply(MinOfFive);

// The baseline's two arrays, with the values the registry benchmarks start from.
struct BaselineArrays {
    std::vector<Position> positions;
    std::vector<Velocity> velocities;

    BaselineArrays() : positions(kEntities), velocities(kEntities, Velocity{1.0f, 2.0f, 3.0f}) {
        for (int64_t i = 0; i < kEntities; ++i) {
            const float f = static_cast<float>(i);
            positions[i] = {f, f, f};
        }
    }
};

void BM_RegistryBaselineIteration(benchmark::State& state) {
    BaselineArrays arrays;
    for (auto _ : state) {
        Position* p = arrays.positions.data();
        const Velocity* v = arrays.velocities.data();
        for (int64_t i = 0; i < kEntities; ++i) {
            Integrate(p[i], v[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_RegistryBaselineIteration)->Apply(MinOfFive);

// The baseline walked in the registry's order, from the last entity to the first.
void BM_RegistryBaselineIterationReverse(benchmark::State& state) {
    BaselineArrays arrays;
    for (auto _ : state) {
        Position* p = arrays.positions.data();
        const Velocity* v = arrays.velocities.data();
        for (int64_t i = kEntities; i-- > 0;) {
            Integrate(p[i], v[i]);
        }
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * kEntities);
}
BENCHMARK(BM_RegistryBaselineIterationReverse)->Apply(MinOfFive);

} // namespace
