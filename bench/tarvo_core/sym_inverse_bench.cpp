// The symmetric inverse preconditioner against Eigen, single precision, single-threaded:
//   - set-up: ours forms the dense inverse (closed forms up to order 4, LDLT without pivoting and
//     its blocked inverse beyond); Eigen factors with LDLT (diagonal pivoting) or LLT (no pivoting,
//     like ours) and solves the identity;
//   - apply: one product of the stored inverse with a vector (ours: the preconditioner's Solve;
//     Eigen: y = inverse * x).
// The matrix is symmetric positive definite so that every factorization applies.
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=SymInverse --benchmark_repetitions=9
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_format=json > syminv.json
//   python3 bench/tarvo_core/ldlt_ratios.py syminv.json

#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <vector>

#include "openblas_peer.h"
#include "spd_matrix.h"
#include "tarvo_core/linear_algebra/krylov/ldlt_prec.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"

namespace {

using tarvo::bench::SpdMatrix;
using tarvo::bench::ToDense;

void Setup_Ours(benchmark::State& state) {
    const int n = int(state.range(0));
    const tarvo::Matrix<float, -1, -1> a = ToDense(SpdMatrix(n), n);
    for (auto _ : state) {
        const tarvo::krylov::SymInversePrec<float> prec(tarvo::Inverse(a));
        benchmark::DoNotOptimize(prec.InverseMatrix().Data());
    }
}

template <typename Factorization> void Setup_Eigen(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float>& a = SpdMatrix(n);
    const Eigen::Map<const Eigen::MatrixXf> m(a.data(), n, n);
    for (auto _ : state) {
        const Factorization factorization(m);
        const Eigen::MatrixXf inverse = factorization.solve(Eigen::MatrixXf::Identity(n, n));
        benchmark::DoNotOptimize(inverse.data());
    }
}

void Apply_Ours(benchmark::State& state) {
    const int n = int(state.range(0));
    const tarvo::krylov::SymInversePrec<float> prec(tarvo::Inverse(ToDense(SpdMatrix(n), n)));
    const std::vector<float> x = tarvo::bench::RandomBuffer<float>(size_t(n), 7);
    std::vector<float> y = std::vector<float>(size_t(n));
    const tarvo::krylov::ConstVectorView<float> in(x.data(), n);
    const tarvo::krylov::VectorView<float> out(y.data(), n);
    for (auto _ : state) {
        prec.Solve(in, out);
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

void Apply_Eigen(benchmark::State& state) {
    const int n = int(state.range(0));
    const std::vector<float>& a = SpdMatrix(n);
    const Eigen::MatrixXf inverse = Eigen::LDLT<Eigen::MatrixXf>(Eigen::Map<const Eigen::MatrixXf>(a.data(), n, n))
                                        .solve(Eigen::MatrixXf::Identity(n, n));
    const std::vector<float> values = tarvo::bench::RandomBuffer<float>(size_t(n), 7);
    const Eigen::Map<const Eigen::VectorXf> x(values.data(), n);
    Eigen::VectorXf y(n);
    for (auto _ : state) {
        y.noalias() = inverse * x;
        benchmark::DoNotOptimize(y.data());
        benchmark::ClobberMemory();
    }
}

void Sizes(benchmark::internal::Benchmark* b) {
    b->ArgName("n");
    for (const int n : {6, 12, 24, 100, 500}) {
        b->Arg(n);
    }
}

BENCHMARK(Setup_Ours)->Name("SymInverse/Setup/ours")->Apply(Sizes);
BENCHMARK(Setup_Eigen<Eigen::LDLT<Eigen::MatrixXf>>)->Name("SymInverse/Setup/eigen_ldlt")->Apply(Sizes);
BENCHMARK(Setup_Eigen<Eigen::LLT<Eigen::MatrixXf>>)->Name("SymInverse/Setup/eigen_llt")->Apply(Sizes);
BENCHMARK(Apply_Ours)->Name("SymInverse/Apply/ours")->Apply(Sizes);
BENCHMARK(Apply_Eigen)->Name("SymInverse/Apply/eigen")->Apply(Sizes);

} // namespace
