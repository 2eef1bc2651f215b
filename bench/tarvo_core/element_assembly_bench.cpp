#include <benchmark/benchmark.h>

#include <memory>

#include "element_operations/mass_body.h"
#include "tarvo_core/tasks/task_scheduler.h"

// The element assembler over the mass-matrix operation (Hessian only) of a 5000-tetrahedron cube
// and a 100k-tetrahedron block, on 1 to 16 workers (the caller included), beside a plain serial
// loop over the elements that forms and scatters the same element matrices one element at a time,
// in the same run; and the build time of the bodies' nodal structures.
//   build/release/bin/tarvo_core_bench --benchmark_filter='MassAssembly|SerialMassLoop|NodalStructure' \
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5

namespace {

using tarvo::testing::MassBody;

tarvo::NdArray<int, 3> Cells(int body) {
    return body == 0 ? tarvo::NdArray<int, 3>{10, 10, 10} : tarvo::NdArray<int, 3>{20, 20, 50};
}

MassBody& Body(int body) {
    static MassBody cube(Cells(0));
    static MassBody block(Cells(1));
    return body == 0 ? cube : block;
}

void BM_MassAssembly(benchmark::State& state) {
    MassBody& body = Body(static_cast<int>(state.range(0)));
    const int workers = static_cast<int>(state.range(1));
    const auto scheduler = workers > 1 ? std::make_unique<tarvo::TaskScheduler>(workers - 1) : nullptr;
    const auto op = body.MakeMassOp();
    for (auto _ : state) {
        tarvo::testing::AssembleMass<false, true>(body, op, {}, {}, nullptr);
        benchmark::DoNotOptimize(body.hessian._v.data());
    }
    state.SetItemsProcessed(state.iterations() * body.NumElements());
}

// The same matrices element by element: the mass share and the scatter of every 3 x 3 block
// through the structure's block slots, with no batching and no work items.
void BM_SerialMassLoop(benchmark::State& state) {
    MassBody& body = Body(static_cast<int>(state.range(0)));
    const tarvo::NodalBasedStructure& s = body.structure;
    float* values = body.hessian._v.data();
    const int* rows = body.hessian._ptr.data();
    for (auto _ : state) {
        for (int e = 0; e < body.NumElements(); ++e) {
            const float m = 1000.0f * body.volumes[e];
            const int32_t* slots = s.elementBlockSlots.data() + int64_t(e) * s.blockSlotsPerElement;
            for (int a = 0; a < 4; ++a) {
                const int na = body.tetrahedra[e][a];
                const int64_t start = rows[na];
                const int64_t stride = 3 * (rows[na + 1] - start);
                float* row = values + 9 * start;
                for (int b = 0; b < 4; ++b) {
                    // The whole 3 x 3 block, as the assembler adds it.
                    const float value = m * (a == b ? 0.1f : 0.05f);
                    float* block = row + 3 * slots[4 * a + b];
                    for (int d = 0; d < 3; ++d) {
                        for (int f = 0; f < 3; ++f) {
                            block[d * stride + f] += d == f ? value : 0.0f;
                        }
                    }
                }
            }
        }
        benchmark::DoNotOptimize(values);
    }
    state.SetItemsProcessed(state.iterations() * body.NumElements());
}

void BM_NodalStructureBuild(benchmark::State& state) {
    const MassBody& body = Body(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        tarvo::NodalBasedStructure structure(
            tarvo::Span<const tarvo::NdArray<int, 4>>(body.tetrahedra.data(), body.tetrahedra.size()));
        benchmark::DoNotOptimize(structure.subTasks.targets.data());
    }
    state.SetItemsProcessed(state.iterations() * body.NumElements());
}

// range(0): 0 the 5000-tetrahedron cube, 1 the 100k block; range(1): workers.
BENCHMARK(BM_MassAssembly)
    ->ArgsProduct({{0, 1}, {1, 2, 4, 8, 16}})
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SerialMassLoop)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NodalStructureBuild)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
