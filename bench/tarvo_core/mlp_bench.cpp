/*
 * Times the output and Jacobian of a small neural network in the engine's implementation and in a
 * handwritten Eigen one. Decoder builds the network from formula weights, and EigenDecoder copies
 * those weights, so both sides compute the same function. Each benchmark sets up its workers,
 * network and inputs before the loop and times only the evaluation. A check during static
 * initialisation compares the two Jacobians and aborts the program if they disagree.
 */
#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <vector>

#include "tarvo_core/ai/mlp.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"

// The perceptron's ForwardAndJacobian on a neural decoder's shape (11 inputs: an 8-value latent
// state and a position; two hidden ELU layers of 64; 3 outputs) beside the same network written
// with Eigen 3.4 products: the same batch layout (one sample per column), the same reverse sweep
// from the output side and the same chunks of samples per task. Arguments: samples, threads.
//   build/release/bin/tarvo_core_bench --benchmark_filter=DecoderJacobian
//     --benchmark_enable_random_interleaving=true --benchmark_repetitions=5 (one line)

namespace {

constexpr int kInputs = 11;
constexpr int kHidden = 64;
constexpr int kOutputs = 3;

// Deterministic, so each run gets the same network. The magnitude is at most 0.3 / sqrt(c + 1),
// for example 0.15 in column 3, which keeps the sums over 64 inputs moderate.
float Weight(int layer, int r, int c) {
    return 0.3f * std::sin(0.37f * float(r + 1) + 0.91f * float(c + 1) + float(layer)) / std::sqrt(float(c + 1));
}

tarvo::ai::MlpLayer MakeLayer(int layer, int rows, int cols, bool elu) {
    tarvo::ai::MlpLayer l;
    l.inputDim = cols;
    l.outputDim = rows;
    l.weight.Resize(rows, cols);
    l.bias.Resize(rows);
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < cols; ++c) {
            l.weight(r, c) = Weight(layer, r, c);
        }
        // Cycles through five values, from -0.1 at r % 5 = 0 to 0.1 at r % 5 = 4.
        l.bias[r] = 0.05f * float(r % 5) - 0.1f;
    }
    if (elu) {
        // EigenDecoder reads only the kind and hard-codes exp(z) - 1 for negative z, so a
        // different number here would not carry over to it.
        l.activation = {1.0f, tarvo::ai::ActivationType::Elu};
    }
    return l;
}

tarvo::MLP Decoder() {
    // Each layer's column count must equal the previous layer's row count: 11 to 64, 64 to 64, 64
    // to 3.
    tarvo::DynamicArray<tarvo::ai::MlpLayer> layers;
    layers.push_back(MakeLayer(0, kHidden, kInputs, true));
    layers.push_back(MakeLayer(1, kHidden, kHidden, true));
    layers.push_back(MakeLayer(2, kOutputs, kHidden, false));
    return tarvo::MLP(std::move(layers));
}

void FillInputs(Eigen::MatrixXf& X) {
    for (int s = 0; s < X.cols(); ++s) {
        for (int i = 0; i < X.rows(); ++i) {
            X(i, s) = std::sin(0.013f * float(s) + 0.7f * float(i));
        }
    }
}

// The same network with Eigen.
struct EigenDecoder {
    using RowMatrix = Eigen::Matrix<float, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

    explicit EigenDecoder(const tarvo::MLP& mlp) {
        for (const tarvo::ai::MlpLayer& l : mlp.Layers()) {
            Eigen::MatrixXf w(l.outputDim, l.inputDim);
            // Copied entry by entry, so the result does not depend on how the engine's matrix
            // orders its storage.
            for (int r = 0; r < l.outputDim; ++r) {
                for (int c = 0; c < l.inputDim; ++c) {
                    w(r, c) = l.weight(r, c);
                }
            }
            weights.push_back(w);
            biases.push_back(Eigen::Map<const Eigen::VectorXf>(l.bias.Data(), l.outputDim));
            elu.push_back(l.activation.kind == tarvo::ai::ActivationType::Elu);
        }
    }

    // Samples [b, e) of X into Y and the row blocks of J.
    void ForwardAndJacobian(const Eigen::MatrixXf& X, Eigen::MatrixXf& Y, RowMatrix& J, int b, int e) const {
        const int k = e - b;
        const size_t L = weights.size();
        // The forward pass stores each layer's activation slopes here, one column per sample; the
        // reverse sweep below needs them.
        std::vector<Eigen::MatrixXf> derivatives(L);
        Eigen::MatrixXf a = X.middleCols(b, k);
        for (size_t l = 0; l < L; ++l) {
            Eigen::MatrixXf z = (weights[l] * a).colwise() + biases[l];
            derivatives[l].resize(z.rows(), k);
            if (elu[l]) {
                // Evaluated into its own array because both the slope and the new z use it, and z
                // is overwritten two lines below.
                const Eigen::ArrayXXf ez = z.array().exp();
                // The slope is taken while z still holds the values before activation. For z = -1
                // the slope is exp(-1), about 0.368, and the output about -0.632; from 0 upwards
                // the slope is 1 and z is unchanged.
                derivatives[l] = (z.array() < 0.0f).select(ez, 1.0f).matrix();
                z = (z.array() < 0.0f).select(ez - 1.0f, z.array()).matrix();
            } else {
                derivatives[l].setOnes();
            }
            a = std::move(z);
        }
        // Touches only columns b to e - 1, as J is touched only in the rows of those samples, so
        // chunks can run at the same time on shared Y and J.
        Y.middleCols(b, k) = a;
        const int m = kOutputs;
        // Stacks one 3 x 3 identity per sample, the derivative of the outputs with respect to
        // themselves. The sweep turns the 3k x 3 matrix into 3k x 64, 3k x 64 and finally 3k x 11.
        RowMatrix G = RowMatrix::Zero(m * k, m);
        for (int s = 0; s < k; ++s) {
            G.block(m * s, 0, m, m).setIdentity();
        }
        for (size_t step = L; step-- > 0;) {
            for (int s = 0; s < k; ++s) {
                // Chain rule through the activation: column i of the sample's block is scaled by
                // the slope of unit i. It has to come before the product with the weights, which
                // moves on to the layer's input.
                G.middleRows(m * s, m).array().rowwise() *= derivatives[step].col(s).transpose().array();
            }
            if (step > 0) {
                // G is on both sides; Eigen evaluates such a product into a temporary first, so
                // noalias must not be added here. Below, J is separate from G and can be written
                // directly.
                G = G * weights[step];
            } else {
                J.middleRows(m * b, m * k).noalias() = G * weights[step];
            }
        }
    }

    std::vector<Eigen::MatrixXf> weights;
    std::vector<Eigen::VectorXf> biases;
    std::vector<bool> elu;
};

// The perceptron's input, output and Jacobian for the inputs of an Eigen matrix.
struct TarvoBatch {
    explicit TarvoBatch(const Eigen::MatrixXf& input)
        : X(kInputs, int32_t(input.cols())), Y(kOutputs, int32_t(input.cols())),
          J(kOutputs * int32_t(input.cols()), kInputs) {
        // A flat copy, which relies on X storing its entries in the same order as Eigen's
        // column-major input, one sample after another.
        std::copy(input.data(), input.data() + input.size(), X.Data());
    }
    tarvo::Matrix<float, -1, -1> X;
    tarvo::Matrix<float, -1, -1> Y;
    tarvo::Matrix<float, -1, -1, tarvo::krylov::Direction::RowMajor> J;
};

// One thread is the calling thread alone, without a scheduler: every chunk runs there.
struct Workers {
    explicit Workers(int threads) {
        if (threads > 1) {
            scheduler.emplace(threads);
        }
    }
    std::optional<tarvo::TaskScheduler> scheduler;
};

void BM_DecoderJacobian_Tarvo(benchmark::State& state) {
    const int samples = int(state.range(0));
    // Lives until the benchmark function returns, so starting and stopping threads stays outside
    // the timed loop.
    const Workers workers(int(state.range(1)));
    const tarvo::MLP mlp = Decoder();
    Eigen::MatrixXf input(kInputs, samples);
    FillInputs(input);
    TarvoBatch batch(input);
    auto& [X, Y, J] = batch;
    for (auto _ : state) {
        mlp.ForwardAndJacobian(X, Y, J);
        benchmark::DoNotOptimize(J.Data());
    }
    state.SetItemsProcessed(state.iterations() * samples);
}

void BM_DecoderJacobian_Eigen(benchmark::State& state) {
    const int samples = int(state.range(0));
    const Workers workers(int(state.range(1)));
    const tarvo::MLP mlp = Decoder();
    const EigenDecoder eigen(mlp);
    Eigen::MatrixXf X(kInputs, samples);
    FillInputs(X);
    Eigen::MatrixXf Y(kOutputs, samples);
    // Three consecutive rows per sample: output i of sample s is row 3 * s + i.
    EigenDecoder::RowMatrix J(kOutputs * samples, kInputs);
    // The perceptron's chunking: the same grain and the same split over the workers.
    const int grain = std::min(samples, tarvo::MLP::ChunkGrain(mlp.ForwardAndJacobianCostPerSample()));
    for (auto _ : state) {
        tarvo::ParallelForRange("EigenDecoder", 0, samples, grain, samples,
                                [&](int b, int e) { eigen.ForwardAndJacobian(X, Y, J, b, e); });
        benchmark::DoNotOptimize(J.data());
    }
    state.SetItemsProcessed(state.iterations() * samples);
}

void DecoderArgs(benchmark::internal::Benchmark* b) {
    for (const int samples : {10000, 100000}) {
        for (const int threads : {1, 16}) {
            b->Args({samples, threads});
        }
    }
    // Wall-clock time, because the calling thread's CPU time would miss work done on other
    // threads.
    b->ArgNames({"samples", "threads"})->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_DecoderJacobian_Tarvo)->Apply(DecoderArgs);
BENCHMARK(BM_DecoderJacobian_Eigen)->Apply(DecoderArgs);

// The two agree: a cheap check run once before the timings mean anything.
[[maybe_unused]] const bool kAgree = [] {
    // Runs before main, so it happens whichever benchmarks the filter selects. No scheduler is
    // created here.
    const tarvo::MLP mlp = Decoder();
    const EigenDecoder eigen(mlp);
    const int samples = 64;
    Eigen::MatrixXf input(kInputs, samples);
    FillInputs(input);
    TarvoBatch batch(input);
    auto& [X, Y, J] = batch;
    mlp.ForwardAndJacobian(X, Y, J);
    Eigen::MatrixXf Ye(kOutputs, samples);
    EigenDecoder::RowMatrix Je(kOutputs * samples, kInputs);
    // All 64 samples as a single chunk.
    eigen.ForwardAndJacobian(input, Ye, Je, 0, samples);
    float worst = 0.0f;
    for (int i = 0; i < kOutputs * samples; ++i) {
        for (int c = 0; c < kInputs; ++c) {
            worst = std::max(worst, std::abs(J(i, c) - Je(i, c)));
        }
    }
    // An absolute tolerance, since the two sides may round differently when they sum in a
    // different order.
    if (worst > 1e-4f) {
        std::fprintf(stderr, "DecoderJacobian: the two networks differ by %g\n", worst);
        std::abort();
    }
    return true;
}();

} // namespace
