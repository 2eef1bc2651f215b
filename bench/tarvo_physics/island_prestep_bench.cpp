#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "actor/tarvo_common_components.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_ecs_registry.h"
#include "step/tarvo_island.h"
#include "system/tarvo_simulation.h"

// The island pre-step of a scene of lone rigid bodies (one island each), which every step pays
// before any island is solved. Against it: the same layout walk (each island's member offsets
// compared and written where they change, the sums stored) over plain arrays, the least any
// implementation has to do. And the same scene regrouped every step: neighbours pair up through
// their potential colliders on one step and part on the next, so every step merges and splits.

namespace {

using entt::entity;

struct LoneBodies {
    explicit LoneBodies(int64_t n) {
        tarvo::ecs::InitializeComponentRegistryOnce(reg);
        tarvo::island::InitializeOnce(reg);
        for (int64_t i = 0; i < n; ++i) {
            const entity e = reg.create();
            reg.emplace<tarvo::CActorInfo>(e);
            reg.emplace<tarvo::TagRigidActor>(e);
            tarvo::CActorDofInfo& size = reg.emplace<tarvo::CActorDofInfo>(e);
            size.dofsSize = 6;
            size.poseSize = 7;
            reg.emplace<tarvo::CDofOffset>(e);
            reg.emplace<tarvo::CConservativePotentialColliders<tarvo::ContactType::Sync>>(e);
            tarvo::island::CreateForActor(reg, e);
            bodies.push_back(e);
        }
        tarvo::island::PreStep(reg);
    }
    entt::registry reg;
    std::vector<entity> bodies;
};

void BM_IslandPreStepUnchanged(benchmark::State& state) {
    LoneBodies scene(state.range(0));
    for (auto _ : state) {
        tarvo::island::PreStep(scene.reg);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// The plain walk: islands as an array of member lists and totals, actors as arrays of sizes and
// offsets.
struct PlainOffset {
    int32_t dofs = 0;
    int32_t poses = 0;
};
void BM_PlainArrayLayoutWalk(benchmark::State& state) {
    const int64_t n = state.range(0);
    std::vector<std::vector<uint32_t>> members(static_cast<size_t>(n));
    std::vector<PlainOffset> totals(static_cast<size_t>(n));
    std::vector<PlainOffset> sizes(size_t(n), PlainOffset{6, 7});
    std::vector<PlainOffset> offsets(static_cast<size_t>(n));
    std::vector<uint8_t> changed(size_t(n), 0);
    for (int64_t i = 0; i < n; ++i) {
        members[size_t(i)].push_back(uint32_t(i));
    }
    for (auto _ : state) {
        for (size_t island = 0; island < members.size(); ++island) {
            PlainOffset running;
            for (const uint32_t x : members[island]) {
                PlainOffset& o = offsets[x];
                if (o.dofs != running.dofs || o.poses != running.poses) {
                    o = running;
                    changed[x] = 1;
                }
                running.dofs += sizes[x].dofs;
                running.poses += sizes[x].poses;
            }
            totals[island] = running;
        }
        benchmark::DoNotOptimize(totals.data());
        benchmark::DoNotOptimize(changed.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_IslandPreStepRegrouped(benchmark::State& state) {
    LoneBodies scene(state.range(0));
    bool paired = false;
    for (auto _ : state) {
        paired = !paired;
        for (size_t i = 0; i + 1 < scene.bodies.size(); i += 2) {
            auto& partners = scene.reg.get<tarvo::CConservativePotentialColliders<tarvo::ContactType::Sync>>(
                scene.bodies[i]);
            partners.value.clear();
            if (paired) {
                partners.value.push_back(scene.bodies[i + 1]);
            }
        }
        tarvo::island::PreStep(scene.reg);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

} // namespace

BENCHMARK(BM_IslandPreStepUnchanged)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainArrayLayoutWalk)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IslandPreStepRegrouped)->Arg(10000)->Unit(benchmark::kMicrosecond);
