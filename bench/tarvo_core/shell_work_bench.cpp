#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "tarvo_core/elements/shell_work.h"

// The shell element kernel on eight stencils per call, as the body assembly calls it: energy,
// gradient and Hessian, exact or with the projected membrane stress, with and without boundary
// edges (whose ghosts fold their derivatives onto the triangle). Reported per stencil.
namespace {

using namespace tarvo;
using Vec3 = NdArray<float, 3>;

struct Batch {
    std::vector<Vec3> nodes;
    NdArray<int, 6, 8> stencil;
    fem::ShellStencilDofs<8> u{};

    explicit Batch(bool withBoundary) {
        std::mt19937 rng(1);
        std::uniform_real_distribution<float> jitter(-0.05f, 0.05f);
        for (int n = 0; n < 48; ++n) {
            nodes.push_back({float(n % 8) + jitter(rng), float(n / 8) + jitter(rng), jitter(rng)});
        }
        for (size_t lane = 0; lane < 8; ++lane) {
            const int base = int(lane);
            const int slots[6] = {base, base + 1, base + 8, base + 9, base + 7, base + 16};
            for (int k = 0; k < 6; ++k) {
                stencil(k, lane) = withBoundary && k >= 4 && lane % 2 == 0 ? -1 : slots[k];
            }
        }
        for (int i = 0; i < 18; ++i) {
            for (size_t lane = 0; lane < 8; ++lane) {
                u[i][lane] = 0.1f * jitter(rng);
            }
        }
    }
};

void BM_ShellWork8(benchmark::State& state) {
    const bool withBoundary = state.range(0) != 0;
    const bool projectPsd = state.range(1) != 0;
    const Batch batch(withBoundary);
    const Span<const Vec3> rest(batch.nodes.data(), batch.nodes.size());
    BatchTypes<8>::Double energy{};
    fem::ShellStencilDofs<8> gradient{};
    fem::ShellStencilHessian<8> hessian{};
    for (auto _ : state) {
        fem::ShellWork<8>(batch.stencil, rest, batch.u, &energy, &gradient, &hessian, 300.0f, 400.0f, 2e-5f, 7e-5f,
                          projectPsd, 0.0f, nullptr);
        benchmark::DoNotOptimize(energy);
        benchmark::DoNotOptimize(gradient);
        benchmark::DoNotOptimize(hessian);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 8);
}

} // namespace

BENCHMARK(BM_ShellWork8)->ArgsProduct({{0, 1}, {0, 1}})->ArgNames({"boundary", "psd"});
