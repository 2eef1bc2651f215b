// Dense products: each product family through the engine's dispatch against a direct
// single-threaded OpenBLAS call with the same operands ("openblas"), at sizes on both sides of each
// dispatch threshold (16 rows, 6 columns, depth 16, 100000 multiply-adds, and the folded
// thresholds of the fixed-size members). The engine runs once on each kernel path: "avx2" (forced)
// and, where the processor has it, "avx512". Where the dispatch picks the engine's own kernels they
// should be at least as fast as OpenBLAS; bench/tarvo_core/gemm_ratios.py turns a JSON run into
// the table of median time ratios and compares each size just below a threshold with the OpenBLAS
// call just above it.
//
//   build/release/bin/tarvo_core_bench --benchmark_filter=Gemm --benchmark_repetitions=20
//   (continued) --benchmark_enable_random_interleaving=true --benchmark_min_time=0.01
//   (continued) --benchmark_format=json > gemm.json
//   python3 bench/tarvo_core/gemm_ratios.py gemm.json

#include <benchmark/benchmark.h>
#include <cblas.h>

#include <string>
#include <vector>

#include "openblas_peer.h"
#include "tarvo_core/linear_algebra/gemm.h"

namespace {

using tarvo::details::GemmOp;
using tarvo::krylov::Direction;
// Short names for the template arguments below. The three letters in a family name give the
// layouts of C, A and B in that order, so RCR means C by rows, A by columns and B by rows.
constexpr Direction kC = Direction::ColMajor;
constexpr Direction kR = Direction::RowMajor;

using tarvo::bench::RandomBuffer;

// Distance between neighbouring columns (column-major) or rows (row-major) of a tightly stored
// matrix: 15 x 64 gives 15 by columns and 64 by rows. The result is at least 1 because BLAS
// rejects a leading dimension of 0, even for an empty matrix.
template <Direction D> int32_t LeadingDim(int32_t rows, int32_t cols) {
    const int32_t ld = D == kC ? rows : cols;
    return ld > 0 ? ld : 1;
}

// The two overloads let the templated caller select single or double precision through the type of
// its pointers. The order and transpose codes travel as plain int and are cast back to the CBLAS
// enums here.
void Blas(int order, int ta, int tb, int M, int N, int K, float alpha, const float* A, int lda, const float* B, int ldb,
          float beta, float* C, int ldc) {
    cblas_sgemm(CBLAS_ORDER(order), CBLAS_TRANSPOSE(ta), CBLAS_TRANSPOSE(tb), M, N, K, alpha, A, lda, B, ldb, beta, C,
                ldc);
}
void Blas(int order, int ta, int tb, int M, int N, int K, double alpha, const double* A, int lda, const double* B,
          int ldb, double beta, double* C, int ldc) {
    cblas_dgemm(CBLAS_ORDER(order), CBLAS_TRANSPOSE(ta), CBLAS_TRANSPOSE(tb), M, N, K, alpha, A, lda, B, ldb, beta, C,
                ldc);
}

// Who computes the product.
enum class Runner { Avx2, Avx512, OpenBlas };

// Becomes the last part of the registered name, after the family, so that the runs of one family
// differ in this part alone.
const char* RunnerName(Runner r) {
    return r == Runner::Avx2 ? "avx2" : r == Runner::Avx512 ? "avx512" : "openblas";
}

// Runs one product on one runner. A positive FM, FN or FK fixes that extent at compile time and
// the benchmark argument in its place is ignored; any other value, such as the default -1, takes
// the extent from the argument. With FK = 24 and arguments {16, 260, 0} the product is 16 x 260
// with depth 24. Both sides work on buffers of the same sizes, made by the same calls.
template <typename T, GemmOp Op, Direction LC, Direction LA, Direction LB, int FM, int FN, int FK>
void RunProduct(benchmark::State& state, Runner runner) {
    const int32_t M = FM > 0 ? FM : int32_t(state.range(0));
    const int32_t N = FN > 0 ? FN : int32_t(state.range(1));
    const int32_t K = FK > 0 ? FK : int32_t(state.range(2));
    // A is M x K, B is K x N and C is M x N. The buffers hold exactly that many elements with no
    // padding, so these leading dimensions must follow the layouts exactly or the product would
    // read past the end.
    const int32_t lda = LeadingDim<LA>(M, K);
    const int32_t ldb = LeadingDim<LB>(K, N);
    const int32_t ldc = LeadingDim<LC>(M, N);
    std::vector<T> a = RandomBuffer<T>(size_t(M) * K, 1);
    std::vector<T> b = RandomBuffer<T>(size_t(K) * N, 2);
    std::vector<T> c = RandomBuffer<T>(size_t(M) * N, 3);
    const tarvo::details::LayoutAccessor<T, LC> C{c.data(), ldc};
    const tarvo::details::LayoutAccessor<const T, LA> A{a.data(), lda};
    const tarvo::details::LayoutAccessor<const T, LB> B{b.data(), ldb};
    // CBLAS takes one storage order for all three matrices, so the order of C is used. An operand
    // stored the other way is described as the transpose of a matrix in that order. For RCR the
    // order is row-major, A is passed as transposed with leading dimension M, and B is passed as
    // it is with leading dimension N.
    const int order = LC == kC ? CblasColMajor : CblasRowMajor;
    const int ta = LA == LC ? CblasNoTrans : CblasTrans;
    const int tb = LB == LC ? CblasNoTrans : CblasTrans;
    // Maps the operation to C = alpha * A * B + beta * C: Assign gives 1 and 0, Add gives 1 and 1,
    // Subtract gives -1 and 1. With beta 0, BLAS overwrites C without using its old values.
    const T alpha = Op == GemmOp::Subtract ? T(-1) : T(1);
    const T beta = Op == GemmOp::Assign ? T(0) : T(1);
    const bool ours = runner != Runner::OpenBlas;
    if (ours) {
        // Selected on every entry rather than once at registration, since repetitions of the two
        // engine paths may be interleaved in one process. It comes before the loop, so the switch
        // is not timed.
        tarvo::details::SetDenseKernelPath(runner == Runner::Avx512 ? tarvo::details::DenseKernelPath::Avx512
                                                                    : tarvo::details::DenseKernelPath::Avx2);
    }
    // C is not refilled between iterations, which keeps the loop down to the product itself. Under
    // Add and Subtract its values therefore move on by the same A * B each time, while A and B
    // stay fixed.
    for (auto _ : state) {
        if (ours) {
            // The fixed extents are passed as template arguments and M, N and K again as run-time
            // values. The two agree, because a fixed extent was copied into its run-time value
            // above.
            tarvo::details::Gemm<T, Op, LC, LA, LB, FM, FN, FK>(C, A, B, M, N, K);
        } else {
            Blas(order, ta, tb, M, N, K, alpha, a.data(), lda, b.data(), ldb, beta, c.data(), ldc);
        }
        benchmark::ClobberMemory();
    }
    // One multiplication and one addition per inner step: 46 x 46 x 46 counts 2 * 97336 = 194672
    // operations per iteration. Starting with 2.0 keeps the whole product in double, so large
    // extents cannot overflow int. The library multiplies the count by the iterations and divides
    // by the time.
    state.counters["GFLOPS"] =
        benchmark::Counter(2.0 * M * N * K, benchmark::Counter::kIsIterationInvariantRate, benchmark::Counter::kIs1000);
}

using Sizes = std::vector<std::vector<int64_t>>;

// Registers one benchmark per runner for a single combination of operation, layouts and fixed
// extents, each with the same list of sizes. A row of sizes holds M, N and K; a fixed extent still
// needs its place in the row, written as 0 below, and appears as 0 in the benchmark name too.
template <typename T, GemmOp Op, Direction LC, Direction LA, Direction LB, int FM = -1, int FN = -1, int FK = -1>
void RegisterFamily(const std::string& family, const Sizes& sizes) {
    for (const Runner runner : {Runner::Avx2, Runner::Avx512, Runner::OpenBlas}) {
        // On a processor without this path the family keeps its other two runners, so the set of
        // names in a report depends on the machine.
        if (runner == Runner::Avx512 &&
            !tarvo::details::IsDenseKernelPathSupported(tarvo::details::DenseKernelPath::Avx512)) {
            continue;
        }
        // The lambda copies the runner, because the benchmark runs long after this loop variable
        // is gone. The name is built in a temporary string, which lives until the call returns;
        // the library keeps its own copy.
        auto* b = benchmark::RegisterBenchmark(
            ("Gemm/" + family + "/" + RunnerName(runner)).c_str(),
            [runner](benchmark::State& s) { RunProduct<T, Op, LC, LA, LB, FM, FN, FK>(s, runner); });
        // Labels the arguments in the full name, as in Gemm/f32_Assign_CCC/avx2/M:8/N:8/K:8.
        b->ArgNames({"M", "N", "K"});
        for (const auto& s : sizes) {
            b->Args(s);
        }
    }
}

// Sizes: the side of each threshold is noted as S (small kernel), B (blocked), L (OpenBLAS).
const int kRegistered = [] {
    // float C = A*B, all column-major (general products of the solvers and Jacobians).
    RegisterFamily<float, GemmOp::Assign, kC, kC, kC>("f32_Assign_CCC", {
                                                                            {8, 8, 8},        // S
                                                                            {15, 64, 64},     // S (M < 16)
                                                                            {64, 5, 64},      // S (N < 6)
                                                                            {64, 64, 15},     // S (K < 16)
                                                                            {15, 1000, 1000}, // S, large
                                                                            {1000, 5, 1000},  // S, large
                                                                            {1000, 1000, 15}, // S, large
                                                                            {256, 1, 256},    // S, mat-vec
                                                                            {16, 6, 16},      // B
                                                                            {32, 32, 32},     // B
                                                                            {46, 46, 46},     // B
                                                                            {100, 40, 24},    // B (96000)
                                                                            {16, 24, 201},    // B, heap scratch
                                                                            {100, 40, 25},    // L (100000)
                                                                            {47, 47, 47},     // L
                                                                            {128, 128, 128},  // L
                                                                        });
    // float C = A*B with a row-major A (dot form below the thresholds).
    RegisterFamily<float, GemmOp::Assign, kC, kR, kC>("f32_Assign_CRC", {
                                                                            {8, 64, 64},    // S
                                                                            {15, 256, 256}, // S
                                                                            {64, 5, 64},    // S
                                                                            {256, 1, 256},  // S, mat-vec
                                                                            {46, 46, 46},   // B
                                                                            {47, 47, 47},   // L
                                                                        });
    // float C = A*B, row-major C and A (reduced-order model evaluation).
    RegisterFamily<float, GemmOp::Assign, kR, kR, kC>("f32_Assign_RRC", {
                                                                            {15, 64, 64}, // S
                                                                            {46, 46, 46}, // B
                                                                            {47, 47, 47}, // L
                                                                        });
    // float C += A*B with a row-wise B.
    RegisterFamily<float, GemmOp::Add, kC, kC, kR>("f32_Add_CCR", {
                                                                      {1, 1000, 100}, // S, single row
                                                                      {15, 64, 64},   // S
                                                                      {46, 46, 46},   // B
                                                                      {100, 40, 25},  // L
                                                                  });
    // float C -= A*B, column-major (factorization updates).
    RegisterFamily<float, GemmOp::Subtract, kC, kC, kC>("f32_Subtract_CCC", {
                                                                                {15, 64, 64},   // S
                                                                                {46, 46, 46},   // B
                                                                                {47, 47, 47},   // L
                                                                                {200, 200, 24}, // L
                                                                            });
    // With the depth fixed at 24, the limit of 100000 multiply-adds becomes a limit on M * N: 16 *
    // 260 * 24 = 99840 lies just below it and 16 * 261 * 24 = 100224 just above. The row with M =
    // 15 stays on the small kernel because of its row count.
    RegisterFamily<float, GemmOp::Subtract, kC, kC, kC, -1, -1, 24>("f32_Subtract_CCC_K24", {
                                                                                                {15, 64, 0},   // S
                                                                                                {16, 260, 0},  // B
                                                                                                {64, 64, 0},   // B
                                                                                                {16, 261, 0},  // L
                                                                                                {200, 200, 0}, // L
                                                                                            });
    // With 24 columns fixed, the column threshold no longer matters. 40 * 24 * 100 = 96000 stays
    // blocked, and 200 * 24 * 21 = 100800 goes to OpenBLAS.
    RegisterFamily<float, GemmOp::Subtract, kC, kC, kC, -1, 24, -1>("f32_Subtract_CCC_N24", {
                                                                                                {15, 0, 64},  // S
                                                                                                {40, 0, 100}, // B
                                                                                                {200, 0, 21}, // L
                                                                                            });
    // Six columns is exactly the column threshold, so the first row falls to the small kernel
    // through its depth of 15. The other two enclose the work limit: 100 * 6 * 166 = 99600 and 100
    // * 6 * 167 = 100200.
    RegisterFamily<float, GemmOp::Subtract, kC, kC, kR, -1, 6, -1>("f32_Subtract_CCR_N6", {
                                                                                              {100, 0, 15},  // S
                                                                                              {100, 0, 166}, // B
                                                                                              {100, 0, 167}, // L
                                                                                          });
    // A depth of 8 is below the threshold of 16 whatever M and N are. The second row has 200 * 200
    // * 8 = 320000 multiply-adds, far over the work limit, and still belongs to the small kernel:
    // the depth decides first.
    RegisterFamily<float, GemmOp::Subtract, kC, kC, kC, -1, -1, 8>("f32_Subtract_CCC_K8", {
                                                                                              {24, 24, 0},   // S
                                                                                              {200, 200, 0}, // S
                                                                                          });
    // float C -= A*B with a row-major C (inverse from LU factors).
    RegisterFamily<float, GemmOp::Subtract, kR, kC, kR>("f32_Subtract_RCR", {
                                                                                {1, 256, 64}, // S, single row
                                                                                {15, 64, 64}, // S
                                                                                {64, 5, 64},  // S
                                                                                {46, 46, 46}, // B
                                                                                {40, 50, 49}, // B
                                                                                {40, 50, 50}, // L
                                                                            });
    // The same edges as the column-major family of depth 24, 99840 and 100224 multiply-adds, now
    // with C and B by rows and A by columns.
    RegisterFamily<float, GemmOp::Subtract, kR, kC, kR, -1, -1, 24>("f32_Subtract_RCR_K24", {
                                                                                                {15, 64, 0},  // S
                                                                                                {16, 260, 0}, // B
                                                                                                {16, 261, 0}, // L
                                                                                            });
    // Fixing 24 rows leaves the column count and the work to decide. 24 * 5 * 1000 = 120000 is
    // over the work limit but has fewer than 6 columns, so it is a small-kernel case. With 6
    // columns, 24 * 6 * 694 = 99936 is blocked and 24 * 6 * 695 = 100080 goes to OpenBLAS.
    RegisterFamily<float, GemmOp::Subtract, kR, kC, kR, 24, -1, -1>("f32_Subtract_RCR_M24", {
                                                                                                {0, 5, 1000}, // S
                                                                                                {0, 6, 694},  // B
                                                                                                {0, 6, 695},  // L
                                                                                            });
    // Depth 8 again keeps both rows on the small kernel; the first is also below the row
    // threshold.
    RegisterFamily<float, GemmOp::Subtract, kR, kC, kR, -1, -1, 8>("f32_Subtract_RCR_K8", {
                                                                                              {8, 64, 0},    // S
                                                                                              {200, 200, 0}, // S
                                                                                          });
    // double C -= A*B (double factorizations and the sparse direct fronts).
    RegisterFamily<double, GemmOp::Subtract, kC, kC, kC>("f64_Subtract_CCC", {
                                                                                 {15, 64, 64},  // S
                                                                                 {64, 5, 64},   // S
                                                                                 {46, 46, 46},  // B
                                                                                 {20, 50, 99},  // B
                                                                                 {20, 50, 100}, // L
                                                                                 {47, 47, 47},  // L
                                                                             });
    // 20 * 50 * 99 = 99000 is blocked while 20 * 50 * 100 = 100000 goes to OpenBLAS, so the limit
    // itself belongs to the OpenBLAS side. With N = 1 the single column of B is contiguous
    // although B is stored by rows, and each element of C takes one dot product with a row of A.
    RegisterFamily<double, GemmOp::Subtract, kR, kR, kR>("f64_Subtract_RRR", {
                                                                                 {15, 64, 64},  // S
                                                                                 {64, 1, 64},   // S, dot
                                                                                 {46, 46, 46},  // B
                                                                                 {20, 50, 99},  // B
                                                                                 {20, 50, 100}, // L
                                                                             });
    // The first row has 15 * 40 * 24 = 14400 multiply-adds and is small because of its 15 rows.
    // The other two sit on either side of the work limit.
    RegisterFamily<double, GemmOp::Subtract, kR, kR, kR, -1, -1, 24>("f64_Subtract_RRR_K24", {
                                                                                                 {15, 40, 0},  // S
                                                                                                 {16, 260, 0}, // B
                                                                                                 {16, 261, 0}, // L
                                                                                             });
    // The three rows go through the column threshold and then the work limit: 5 columns, then 24 *
    // 200 * 20 = 96000, then 24 * 200 * 21 = 100800.
    RegisterFamily<double, GemmOp::Subtract, kR, kR, kR, 24, -1, -1>("f64_Subtract_RRR_M24", {
                                                                                                 {0, 5, 100},  // S
                                                                                                 {0, 200, 20}, // B
                                                                                                 {0, 200, 21}, // L
                                                                                             });
    // One size is enough here: a depth of 4 is under the threshold, so no choice of M and N would
    // reach another kernel.
    RegisterFamily<double, GemmOp::Subtract, kR, kR, kR, -1, -1, 4>("f64_Subtract_RRR_K4", {
                                                                                               {64, 64, 0}, // S
                                                                                           });
    // The value has no meaning. The constant exists so that its initializer runs at program start
    // and registers the families before the benchmarks are run.
    return 0;
}();

} // namespace
