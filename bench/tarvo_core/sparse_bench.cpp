// Sparsity pattern build and the product y = A x for the operator of a 1M-tetrahedron mesh with
// 3 degrees of freedom per node, side by side with Eigen's SparseMatrix (setFromTriplets, A * x).
//   build/release/bin/tarvo_core_bench --benchmark_filter=Sparse
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_repetitions=3
//
// Like for like, the pattern: Eigen's setFromTriplets builds the structure and sums the values of
// every element matrix in one go, so its peer is SparsePattern_TarvoWithAssembly (our pattern,
// then every element's 12 x 12 values scattered into it), against
// SparsePattern_EigenTripletsAndSetFromTriplets when the triplets are made from the same element
// map inside the timing, or SparsePattern_EigenSetFromTriplets when they are made beforehand.
// SparsePattern_Tarvo is the pattern alone and has no Eigen peer.
//
// The products are the engine's range products of compressed rows and of 3 x 3 block rows, on
// the calling thread alone and on 15 workers besides it; Eigen runs single-threaded (no OpenMP).
// The machine is shared: compare the ratios within one run.

#include <benchmark/benchmark.h>

#include <Eigen/SparseCore>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/index_groups.h"
#include "tarvo_core/utils/local2global_map.h"
#include "tarvo_core/utils/sparsity_utils.h"

namespace {

using tarvo::DynamicArray;
using tarvo::Graph;
using tarvo::NdArray;
using EigenRowMajor = Eigen::SparseMatrix<float, Eigen::RowMajor, int>;
using EigenColMajor = Eigen::SparseMatrix<float, Eigen::ColMajor, int>;

constexpr int kFields = 3;

// 64 x 64 x 49 cells of five tetrahedra: 1,003,520 tetrahedra, 211,250 nodes.
const tarvo::Local2GlobalMap& Map() {
    static const tarvo::Local2GlobalMap map = [] {
        const auto [nodes, tets] = tarvo::UniformCubeTetMeshData({64, 64, 49}, {1.0f, 1.0f, 0.8f});
        tarvo::GraphBuilder builder(static_cast<int>(tets.size()), static_cast<int>(tets.size()) * 4);
        for (const NdArray<int, 4>& tet : tets) {
            builder.PushBack(tet.data(), tet.data() + 4);
        }
        tarvo::Local2GlobalMap result;
        result.Initialize(std::move(builder).Finish(), kFields);
        return result;
    }();
    return map;
}

int NumDofs() {
    return Map().GetGlobalRange()[1];
}

std::unique_ptr<tarvo::TaskScheduler> MakeScheduler(int workers) {
    return workers > 0 ? std::make_unique<tarvo::TaskScheduler>(workers) : nullptr;
}

void SetCounters(benchmark::State& state, int64_t nnz) {
    state.counters["elements"] = static_cast<double>(Map().GetNumElements());
    state.counters["rows"] = static_cast<double>(NumDofs());
    state.counters["nnz"] = static_cast<double>(nnz);
}

// ---------------------------------------------------------------------------------------------
// Pattern build

void BM_SparsePattern_Tarvo(benchmark::State& state) {
    const auto scheduler = MakeScheduler(static_cast<int>(state.range(0)));
    const int n = NumDofs();
    int64_t nnz = 0;
    for (auto _ : state) {
        tarvo::OwningSparseMatrix matrix(n, tarvo::MakeSparsityGraph(Map()));
        nnz = matrix.NumNonZeros();
        benchmark::DoNotOptimize(matrix._v.data());
    }
    SetCounters(state, nnz);
}

// Eigen's input: one triplet per entry of every element's local matrix (144 per tetrahedron).
void FillTriplets(std::vector<Eigen::Triplet<float, int>>& triplets) {
    const tarvo::Local2GlobalMap& map = Map();
    triplets.clear();
    triplets.reserve(static_cast<size_t>(map.GetNumIndices()) * 12);
    for (int e = 0; e < map.GetNumElements(); ++e) {
        const tarvo::Span<const int> indices = map.GetGlobalIndices(e);
        for (const int r : indices) {
            for (const int c : indices) {
                triplets.emplace_back(r, c, 1.0f);
            }
        }
    }
}

void BM_SparsePattern_EigenSetFromTriplets(benchmark::State& state) {
    const int n = NumDofs();
    std::vector<Eigen::Triplet<float, int>> triplets;
    FillTriplets(triplets);
    int64_t nnz = 0;
    for (auto _ : state) {
        EigenRowMajor matrix(n, n);
        matrix.setFromTriplets(triplets.begin(), triplets.end());
        nnz = matrix.nonZeros();
        benchmark::DoNotOptimize(matrix.valuePtr());
    }
    SetCounters(state, nnz);
}

void BM_SparsePattern_EigenTripletsAndSetFromTriplets(benchmark::State& state) {
    const int n = NumDofs();
    int64_t nnz = 0;
    for (auto _ : state) {
        std::vector<Eigen::Triplet<float, int>> triplets;
        FillTriplets(triplets);
        EigenRowMajor matrix(n, n);
        matrix.setFromTriplets(triplets.begin(), triplets.end());
        nnz = matrix.nonZeros();
        benchmark::DoNotOptimize(matrix.valuePtr());
    }
    SetCounters(state, nnz);
}

// Pattern plus the values Eigen's setFromTriplets sums: every element's 12 x 12 local matrix of
// ones scattered through index groups, on the calling thread.
void BM_SparsePattern_TarvoWithAssembly(benchmark::State& state) {
    const auto scheduler = MakeScheduler(static_cast<int>(state.range(0)));
    const tarvo::Local2GlobalMap& map = Map();
    const int n = NumDofs();
    const std::vector<float> ones(144, 1.0f);
    const tarvo::ConstRowMajorMatrixView local(ones.data(), 12, 12);
    int64_t nnz = 0;
    for (auto _ : state) {
        tarvo::OwningSparseMatrix matrix(n, tarvo::MakeSparsityGraph(map));
        const tarvo::SparseMatrixView<float> view = tarvo::MakeView(matrix);
        tarvo::InlineFiloAllocator<512> arena;
        for (int e = 0; e < map.GetNumElements(); ++e) {
            const tarvo::DynamicArray<tarvo::IndexGroup> groups =
                tarvo::CreateIndexGroups(map.GetGlobalIndices(e), true, &arena);
            tarvo::MatAddSubBlocks(view, groups, groups, local);
        }
        nnz = matrix.NumNonZeros();
        benchmark::DoNotOptimize(matrix._v.data());
    }
    SetCounters(state, nnz);
}

// ---------------------------------------------------------------------------------------------
// y = A x

struct Operators {
    tarvo::OwningSparseMatrix scalar;
    tarvo::OwningBlockSparseMatrix<3> block;
    EigenRowMajor eigenRowMajor;
    EigenColMajor eigenColMajor;
    Eigen::VectorXf x;
};

// A symmetric operator with random values on the mesh pattern, in all four storages.
const Operators& GetOperators() {
    static const Operators operators = [] {
        Operators result;
        const int n = NumDofs();
        result.scalar = tarvo::OwningSparseMatrix(n, tarvo::MakeSparsityGraph(Map()));
        std::mt19937 random(5);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        for (float& v : result.scalar._v) {
            v = uniform(random);
        }
        // Every node's three rows share one pattern of aligned column triples: the block form
        // keeps the values in the same order.
        result.block = tarvo::ConvertSparseToBlockSparse<float, 3>(result.scalar);
        const Eigen::Map<const EigenRowMajor> map(n, n, result.scalar.NumNonZeros(), result.scalar._ptr.data(),
                                                  result.scalar._idx.data(), result.scalar._v.data());
        result.eigenRowMajor = map;
        result.eigenColMajor = map;
        result.x = Eigen::VectorXf(n);
        for (int i = 0; i < n; ++i) {
            result.x[i] = uniform(random);
        }
        return result;
    }();
    return operators;
}

float MaxDifference(const Eigen::VectorXf& a, const std::vector<float>& b) {
    float worst = 0.0f;
    for (int i = 0; i < a.size(); ++i) {
        worst = std::max(worst, std::abs(a[i] - b[static_cast<size_t>(i)]));
    }
    return worst;
}

void BM_SparseProduct_TarvoScalar(benchmark::State& state) {
    const Operators& ops = GetOperators();
    const auto scheduler = MakeScheduler(static_cast<int>(state.range(0)));
    const tarvo::SparseMatrixView<float const> A = tarvo::MakeConstView(ops.scalar);
    std::vector<float> y(static_cast<size_t>(A.Rows()));
    for (auto _ : state) {
        A.AccessorApplyToRange(tarvo::details::ColMajorAccessor<const float>{ops.x.data(), A.Cols()},
                               tarvo::details::ColMajorAccessor<float>{y.data(), A.Rows()}, 1, 0, A.Rows());
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["maxDiffToEigen"] = MaxDifference(ops.eigenRowMajor * ops.x, y);
    state.SetBytesProcessed(state.iterations() * A.NumNonZeros() * 8);
    SetCounters(state, A.NumNonZeros());
}

void BM_SparseProduct_TarvoBlock3(benchmark::State& state) {
    const Operators& ops = GetOperators();
    const auto scheduler = MakeScheduler(static_cast<int>(state.range(0)));
    const tarvo::BlockSparseMatrixView<float const, 3> A = tarvo::MakeConstView(ops.block);
    std::vector<float> y(static_cast<size_t>(A.Rows()));
    for (auto _ : state) {
        A.AccessorApplyToRange(tarvo::details::ColMajorAccessor<const float>{ops.x.data(), A.Cols()},
                               tarvo::details::ColMajorAccessor<float>{y.data(), A.Rows()}, 0, A.Rows());
        benchmark::DoNotOptimize(y.data());
    }
    state.counters["maxDiffToEigen"] = MaxDifference(ops.eigenRowMajor * ops.x, y);
    state.SetBytesProcessed(state.iterations() * A.NumNonZeros() * 8);
    SetCounters(state, A.NumNonZeros());
}

template <typename M> void EigenProduct(benchmark::State& state, const M& A) {
    const Operators& ops = GetOperators();
    Eigen::VectorXf y(A.rows());
    for (auto _ : state) {
        y.noalias() = A * ops.x;
        benchmark::DoNotOptimize(y.data());
    }
    state.SetBytesProcessed(state.iterations() * A.nonZeros() * 8);
    SetCounters(state, A.nonZeros());
}

void BM_SparseProduct_EigenRowMajor(benchmark::State& state) {
    EigenProduct(state, GetOperators().eigenRowMajor);
}
void BM_SparseProduct_EigenColMajor(benchmark::State& state) {
    EigenProduct(state, GetOperators().eigenColMajor);
}

// Argument: worker threads besides the caller (0: no scheduler, the calling thread alone).
void Workers(benchmark::internal::Benchmark* b) {
    b->Arg(0)->Arg(15)->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_SparsePattern_Tarvo)->Apply(Workers);
BENCHMARK(BM_SparsePattern_TarvoWithAssembly)->Apply(Workers)->Iterations(3);
BENCHMARK(BM_SparsePattern_EigenSetFromTriplets)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SparsePattern_EigenTripletsAndSetFromTriplets)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK(BM_SparseProduct_TarvoScalar)->Apply(Workers);
BENCHMARK(BM_SparseProduct_TarvoBlock3)->Apply(Workers);
BENCHMARK(BM_SparseProduct_EigenRowMajor)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SparseProduct_EigenColMajor)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
