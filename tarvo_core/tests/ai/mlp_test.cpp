/*
 * Checks MLP evaluation and its Jacobians against hand-computed numbers, a double-precision
 * evaluation, stored reference values and closed forms. Samples are the columns of X and Y, while
 * J is row-major and stacks one block of rows per sample, so output k of sample s is row outputs *
 * s + k. Further tests cover activation edges, empty batches, copies, cost estimates and the
 * matrix product path chosen by size. Tests of refused networks rely on assertion handlers that
 * either record the report or end the process.
 */
#include "tarvo_core/ai/mlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "ai/mlp_test_networks.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::ai {
namespace {

using ColumnMatrix = Matrix<float, -1, -1>;
using RowMatrix = Matrix<float, -1, -1, krylov::Direction::RowMajor>;

using testing::MakeLayer;

// 2 -> 3 (ELU, alpha 0.5) -> 2 (identity).
MLP SmallNetwork() {
    // MakeLayer takes the output width before the input width, and the weights row by row: the
    // first layer is [[1, -1], [2, 0.5], [-1, -2]] with bias (0, -1, 0.5).
    DynamicArray<MlpLayer> layers;
    layers.push_back(MakeLayer(3, 2, {1, -1, 2, 0.5f, -1, -2}, {0, -1, 0.5f}, {0.5f, ActivationType::Elu}));
    layers.push_back(MakeLayer(2, 3, {1, 0, 2, -1, 1, 0}, {0.25f, 0}, {}));
    return MLP(std::move(layers));
}

TEST(MlpTest, ForwardAndJacobianMatchAHandComputedNetwork) {
    const MLP mlp = SmallNetwork();
    EXPECT_EQ(mlp.InputDim(), 2);
    EXPECT_EQ(mlp.OutputDim(), 2);
    // x = (1, 2): z0 = (-1, 2, -4.5), a0 = (0.5 (e^-1 - 1), 2, 0.5 (e^-4.5 - 1)) = (-0.3160603, 2, -0.4944455),
    // y = (a0[0] + 2 a0[2] + 0.25, -a0[0] + a0[1]) = (-1.0549513, 2.3160603).
    // f0' = (0.5 e^-1, 1, 0.5 e^-4.5); J = W1 diag(f0') W0 = [[0.1728307, -0.2061577], [1.8160603, 0.6839397]].
    // The second sample x = (0, 0): z0 = (0, -1, 0.5), a0 = (0, -0.3160603, 0.5), y = (1.25, -0.3160603),
    // f0' = (1, 0.5 e^-1, 1), J = [[1 - 2, -1 - 4], [-1 + 0.3678794, 1 + 0.0919699]].
    ColumnMatrix X(2, 2);
    X(0, 0) = 1;
    X(1, 0) = 2;
    X(0, 1) = 0;
    X(1, 1) = 0;
    ColumnMatrix Y(2, 2);
    RowMatrix J(4, 2);
    mlp.ForwardAndJacobian(X, Y, J);
    const float y[2][2] = {{-1.0549513f, 2.3160603f}, {1.25f, -0.3160603f}};
    // Rows 0 and 1 belong to the first sample, rows 2 and 3 to the second.
    const float j[4][2] = {{0.1728307f, -0.2061577f}, {1.8160603f, 0.6839397f}, {-1, -5}, {-0.6321206f, 1.0919699f}};
    for (int s = 0; s < 2; ++s) {
        EXPECT_NEAR(Y(0, s), y[s][0], 1e-6f) << s;
        EXPECT_NEAR(Y(1, s), y[s][1], 1e-6f) << s;
    }
    for (int r = 0; r < 4; ++r) {
        EXPECT_NEAR(J(r, 0), j[r][0], 1e-6f) << r;
        EXPECT_NEAR(J(r, 1), j[r][1], 1e-6f) << r;
    }

    ColumnMatrix forwardOnly(2, 2);
    mlp.Forward(X, forwardOnly);
    // Compared exactly, not within a tolerance: asking for the Jacobian must not change a bit of
    // the output.
    EXPECT_EQ(std::vector<float>(forwardOnly.Data(), forwardOnly.Data() + 4),
              std::vector<float>(Y.Data(), Y.Data() + 4));

    Matrix<float, -1, 1> x(2);
    x[0] = 1;
    x[1] = 2;
    Matrix<float, -1, 1> single(2);
    // The vector form has to reproduce the first column of the batch exactly as well.
    mlp.Forward(x, single.View());
    EXPECT_EQ(single[0], Y(0, 0));
    EXPECT_EQ(single[1], Y(1, 0));
}

// Reference evaluation in double, one sample at a time, with the Jacobian by the chain rule from
// the input side.
void Reference(const DynamicArray<MlpLayer>& layers, const std::vector<double>& x, std::vector<double>& y,
               std::vector<std::vector<double>>& jacobian) {
    std::vector<double> a = x;
    // d[c][k] is the derivative of current value c by network input k. It starts as the identity,
    // since the inputs are the first layer's values.
    std::vector<std::vector<double>> d(x.size(), std::vector<double>(x.size(), 0.0));
    for (size_t i = 0; i < x.size(); ++i) {
        d[i][i] = 1.0;
    }
    for (const MlpLayer& layer : layers) {
        std::vector<double> z(size_t(layer.outputDim));
        std::vector<std::vector<double>> next(z.size(), std::vector<double>(x.size(), 0.0));
        for (int32_t r = 0; r < layer.outputDim; ++r) {
            z[r] = layer.bias[r];
            for (int32_t c = 0; c < layer.inputDim; ++c) {
                z[r] += double(layer.weight(r, c)) * a[c];
            }
            double value = z[r];
            // The default covers identity layers and the upper branch of the others. An input of
            // exactly 0 belongs there, with slope 1.
            double slope = 1.0;
            if (layer.activation.kind == ActivationType::Elu && z[r] < 0) {
                // The value alpha * (e^z - 1) is the slope alpha * e^z minus alpha. With alpha 0.5
                // and z = -1 the slope is 0.1839397 and the value -0.3160603.
                slope = layer.activation.alpha * std::exp(z[r]);
                value = slope - layer.activation.alpha;
            } else if (layer.activation.kind == ActivationType::Relu && z[r] < 0) {
                slope = 0.0;
                value = 0.0;
            }
            for (size_t k = 0; k < x.size(); ++k) {
                for (int32_t c = 0; c < layer.inputDim; ++c) {
                    // One step of the chain rule: the new Jacobian is diag(slope) * weight * old
                    // Jacobian. It needs the old d complete, hence the separate next.
                    next[r][k] += slope * double(layer.weight(r, c)) * d[c][k];
                }
            }
            // Overwriting z[r] is harmless to later rows, because they read their inputs from a.
            z[r] = value;
        }
        a = z;
        d = next;
    }
    y = a;
    jacobian = d;
}

TEST(MlpTest, WideBatchesAgreeWithADoubleReference) {
    // Widths of 16 and more take the blocked product; 40 samples and 9 outputs exercise tails of
    // the four-wide activation.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> value(-1.0f, 1.0f);
    // Four widths describe three layers: 20 -> 32 -> 17 -> 9, with ELU, ReLU and identity
    // activations in that order.
    const int32_t widths[] = {20, 32, 17, 9};
    const Activation activations[] = {{0.7f, ActivationType::Elu}, {0, ActivationType::Relu}, {}};
    DynamicArray<MlpLayer> layers;
    for (int l = 0; l < 3; ++l) {
        std::vector<float> weight(size_t(widths[l + 1]) * widths[l]);
        std::vector<float> bias(size_t(widths[l + 1]));
        for (float& w : weight) {
            w = value(random) * 0.5f;
        }
        for (float& b : bias) {
            b = value(random);
        }
        layers.push_back(MakeLayer(widths[l + 1], widths[l], weight, bias, activations[l]));
    }
    // Passed without a move, because Reference reads the same layers again below.
    const MLP mlp(layers);
    const int32_t n = 40;
    ColumnMatrix X(widths[0], n);
    for (int64_t i = 0; i < X.Size(); ++i) {
        X.Data()[i] = value(random) * 3.0f;
    }
    ColumnMatrix Y(9, n);
    // 9 outputs for 40 samples make 360 rows, with one column for each of the 20 inputs.
    RowMatrix J(9 * n, widths[0]);
    mlp.ForwardAndJacobian(X, Y, J);
    for (int32_t s = 0; s < n; ++s) {
        std::vector<double> x(static_cast<size_t>(widths[0]));
        for (int32_t i = 0; i < widths[0]; ++i) {
            x[i] = X(i, s);
        }
        std::vector<double> y;
        std::vector<std::vector<double>> jacobian;
        Reference(layers, x, y, jacobian);
        for (int32_t i = 0; i < 9; ++i) {
            // The ASSERT form stops at the first mismatch; there are 40 * 9 * 20 = 7200 Jacobian
            // entries to compare. The tolerance covers float rounding against the double
            // reference.
            ASSERT_NEAR(Y(i, s), y[i], 1e-4) << s << " " << i;
            for (int32_t c = 0; c < widths[0]; ++c) {
                ASSERT_NEAR(J(9 * s + i, c), jacobian[i][c], 1e-4) << s << " " << i << " " << c;
            }
        }
    }
}

TEST(MlpTest, ActivationEdges) {
    // One layer: y = activation(x), identity weight.
    const auto network = [](Activation activation) {
        DynamicArray<MlpLayer> layers;
        layers.push_back(MakeLayer(1, 1, {1}, {0}, activation));
        return MLP(std::move(layers));
    };
    // Runs the same input through both activation paths, requires them to agree, and hands back
    // the value and derivative of the last sample, the one on the remainder path.
    const auto evaluate = [](const MLP& mlp, float input, float& derivative) {
        ColumnMatrix X(1, 5);
        ColumnMatrix Y(1, 5);
        RowMatrix J(5, 1);
        for (int s = 0; s < 5; ++s) {
            X(0, s) = input; // five samples: four on the four-wide path, one on the remainder
        }
        mlp.ForwardAndJacobian(X, Y, J);
        for (int s = 1; s < 5; ++s) {
            // NaN compares unequal to itself, so a pair of NaNs has to be accepted separately.
            EXPECT_TRUE(Y(0, s) == Y(0, 0) || (std::isnan(Y(0, s)) && std::isnan(Y(0, 0)))) << input;
        }
        derivative = J(4, 0);
        EXPECT_EQ(J(0, 0), J(4, 0)) << input;
        return Y(0, 4);
    };
    // Overwritten by each evaluate call, so every check of it must follow the call it belongs to.
    // The starting value -1 matches none of the expectations.
    float derivative = -1;
    const MLP elu = network({2.0f, ActivationType::Elu});
    // e^-200 is far below the smallest float, so the result is exactly alpha * (0 - 1) = -2 and
    // the slope is 0.
    EXPECT_EQ(evaluate(elu, -200.0f, derivative), -2.0f);
    EXPECT_EQ(derivative, 0.0f);
    EXPECT_EQ(evaluate(elu, 0.0f, derivative), 0.0f);
    // With alpha 2 the lower branch would give slope 2 at zero, so the 1 shows that zero takes the
    // upper branch.
    EXPECT_EQ(derivative, 1.0f);
    const MLP relu = network({0, ActivationType::Relu});
    EXPECT_EQ(evaluate(relu, 0.0f, derivative), 0.0f);
    EXPECT_EQ(derivative, 1.0f);
    EXPECT_EQ(evaluate(relu, -0.5f, derivative), 0.0f);
    EXPECT_EQ(derivative, 0.0f);
    // NaN is not below zero, so it must pass through the ReLU with slope 1 instead of being
    // clamped to 0.
    EXPECT_TRUE(std::isnan(evaluate(relu, NAN, derivative)));
    EXPECT_EQ(derivative, 1.0f);
}

TEST(MlpTest, NoSamplesTouchNothing) {
    const MLP mlp = SmallNetwork();
    // Matrices with no columns, and a Jacobian with no rows, must be accepted by both entry
    // points.
    ColumnMatrix X(2, 0);
    ColumnMatrix Y(2, 0);
    RowMatrix J(0, 2);
    mlp.Forward(X, Y);
    mlp.ForwardAndJacobian(X, Y, J);
    EXPECT_EQ(Y.Cols(), 0);
}

class MlpAssertTest : public tarvo::testing::LogCaptureTest {};

TEST_F(MlpAssertTest, AnEmptyNetworkFailsBeforeTheSampleCountIsLookedAt) {
    // The test relies on recorded assertions returning to the caller: construction and evaluation
    // both continue after their report. The reference is read again later as the list grows.
    auto& reports = tarvo::testing::RecordAssertions();
    const MLP empty{DynamicArray<MlpLayer>()};
    // The ASSERT form protects the indexing that follows from an empty list.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "MLP class requires at least 1 layer.");
    ColumnMatrix X(2, 0);
    ColumnMatrix Y(2, 0);
    RowMatrix J(0, 2);
    // X has no samples, so a shortcut for empty batches placed ahead of the layer check would
    // leave the report count at 1.
    empty.ForwardAndJacobian(X, Y, J);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].expression, "!_layers.empty()");
    EXPECT_EQ(reports[1].message, "At least one layer required.");
}

TEST(MlpTest, CopiesOwnTheirStorage) {
    const MLP mlp = SmallNetwork();
    MLP copy = mlp;
    // Different addresses show that the weights were duplicated, and the two values below show
    // that their contents came along.
    EXPECT_NE(copy.Layers()[0].weight.Data(), mlp.Layers()[0].weight.Data());
    EXPECT_EQ(copy.Layers()[0].weight(2, 1), -2.0f);
    EXPECT_EQ(copy.Layers()[1].bias[0], 0.25f);
}


TEST(MlpReferenceTest, ForwardAndJacobianMatchAnIndependentReference) {
    // The values of mlp_reference.py (numpy, double precision).
    const testing::ReferenceValues reference;
    // Each sample's Jacobian is a flat list, 3 outputs by 4 inputs, stored output by output.
    const auto& inputs = reference.inputs;
    const auto& outputs = reference.outputs;
    const auto& jacobians = reference.jacobians;
    const MLP mlp = testing::ReferenceNetwork();
    ColumnMatrix X(4, 2);
    for (int s = 0; s < 2; ++s) {
        for (int i = 0; i < 4; ++i) {
            X(i, s) = inputs[s][i];
        }
    }
    ColumnMatrix forward(3, 2);
    mlp.Forward(X, forward);
    ColumnMatrix Y(3, 2);
    RowMatrix J(6, 4);
    mlp.ForwardAndJacobian(X, Y, J);
    for (int s = 0; s < 2; ++s) {
        for (int k = 0; k < 3; ++k) {
            EXPECT_NEAR(forward(k, s), outputs[s][k], 1e-5f) << s << " " << k;
            EXPECT_NEAR(Y(k, s), outputs[s][k], 1e-5f) << s << " " << k;
            for (int i = 0; i < 4; ++i) {
                // For s = 1, k = 2 and i = 3 this compares row 5, column 3 of J with entry 4 * 2 +
                // 3 = 11 of the second sample's list.
                EXPECT_NEAR(J(3 * s + k, i), jacobians[s][4 * k + i], 1e-5f) << s << " " << k << " " << i;
            }
        }
    }
    // The single-sample form agrees.
    Matrix<float, -1, 1> x(4);
    for (int i = 0; i < 4; ++i) {
        x[i] = inputs[1][i];
    }
    float y[3] = {};
    // The view wraps the plain array, so the call writes its three outputs straight into y.
    mlp.Forward(x, MLP::VectorView(y, 3));
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(y[k], outputs[1][k], 1e-5f);
    }
}

TEST(MlpReferenceTest, OneLayerAndIdentityNetworksHaveClosedFormJacobians) {
    // One ELU layer: J = diag(f'(z)) W.
    DynamicArray<MlpLayer> one;
    one.push_back(MakeLayer(2, 3, {1, 2, -1, -3, 0.5f, 1}, {0, 0.5f}, {0.5f, ActivationType::Elu}));
    const MLP single(std::move(one));
    ColumnMatrix X(3, 1);
    X(0, 0) = 1.0f;
    X(1, 0) = -1.0f;
    X(2, 0) = 0.5f; // z = (1 - 2 - 0.5, -3 - 0.5 + 0.5 + 0.5) = (-1.5, -2.5)
    ColumnMatrix Y(2, 1);
    RowMatrix J(2, 3);
    single.ForwardAndJacobian(X, Y, J);
    // The slopes alpha * e^z for z = -1.5 and z = -2.5. Each one scales a whole row of W, which
    // makes that row of the Jacobian.
    const float d0 = 0.5f * std::exp(-1.5f);
    const float d1 = 0.5f * std::exp(-2.5f);
    const float W[2][3] = {{1, 2, -1}, {-3, 0.5f, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(J(0, i), d0 * W[0][i], 1e-6f);
        EXPECT_NEAR(J(1, i), d1 * W[1][i], 1e-6f);
    }
    EXPECT_NEAR(Y(0, 0), 0.5f * (std::exp(-1.5f) - 1.0f), 1e-6f);

    // Identity activations: every sample's Jacobian is the product of the weights.
    DynamicArray<MlpLayer> linear;
    // The biases of 1 shift the outputs but must leave no trace in the Jacobian.
    linear.push_back(MakeLayer(2, 2, {1, 2, 3, 4}, {1, 1}, {}));
    linear.push_back(MakeLayer(2, 2, {0, 1, -1, 2}, {0, 0}, {}));
    const MLP identity(std::move(linear));
    ColumnMatrix X2(2, 3);
    for (int s = 0; s < 3; ++s) {
        // The samples are (-7, -2), (3, -1) and (13, 2); a linear network must give the same
        // Jacobian for all three.
        X2(0, s) = float(s) * 10.0f - 7.0f;
        X2(1, s) = float(s * s) - 2.0f;
    }
    ColumnMatrix Y2(2, 3);
    RowMatrix J2(6, 2);
    identity.ForwardAndJacobian(X2, Y2, J2);
    // The later layer's weight stands on the left. Small integers are exact in float, so the
    // comparison below needs no tolerance.
    const float product[2][2] = {{3, 4}, {5, 6}}; // [[0, 1], [-1, 2]] * [[1, 2], [3, 4]]
    for (int s = 0; s < 3; ++s) {
        for (int r = 0; r < 2; ++r) {
            for (int c = 0; c < 2; ++c) {
                EXPECT_EQ(J2(2 * s + r, c), product[r][c]) << s;
            }
        }
    }
}

TEST(MlpReferenceTest, EluSaturatesFarBelowZero) {
    DynamicArray<MlpLayer> layers;
    layers.push_back(MakeLayer(1, 1, {1}, {0}, {1.5f, ActivationType::Elu}));
    const MLP mlp(std::move(layers));
    // Eight samples: two runs of the four-wide path.
    ColumnMatrix X(1, 8);
    for (int s = 0; s < 8; ++s) {
        X(0, s) = -100.0f;
    }
    ColumnMatrix Y(1, 8);
    RowMatrix J(8, 1);
    mlp.ForwardAndJacobian(X, Y, J);
    ColumnMatrix forward(1, 8);
    mlp.Forward(X, forward);
    for (int s = 0; s < 8; ++s) {
        EXPECT_EQ(Y(0, s), -1.5f);
        EXPECT_EQ(forward(0, s), -1.5f);
        // e^-100 is about 3.7e-44, which a float can still hold as a subnormal number. The exact 0
        // therefore asks for a slope that is truly flat this far down, not merely tiny.
        EXPECT_EQ(J(s, 0), 0.0f);
    }
}

TEST(MlpReferenceTest, ChunksTargetAMillionOperations) {
    // 11 -> 64 -> 64 -> 3: forward 64 * 21 + 64 * 127 + 3 * 127 = 9853 operations a sample.
    DynamicArray<MlpLayer> layers;
    // Zero weights are enough, because the expected costs follow from the layer sizes alone. An
    // output fed by n inputs counts n multiplications and n - 1 additions, so 11 inputs cost 21.
    layers.push_back(MakeLayer(64, 11, std::vector<float>(64 * 11, 0.0f), std::vector<float>(64, 0.0f), {}));
    layers.push_back(MakeLayer(64, 64, std::vector<float>(64 * 64, 0.0f), std::vector<float>(64, 0.0f), {}));
    layers.push_back(MakeLayer(3, 64, std::vector<float>(3 * 64, 0.0f), std::vector<float>(3, 0.0f), {}));
    const MLP mlp(std::move(layers));
    EXPECT_EQ(mlp.ForwardCostPerSample(), 9853);
    // Backward: 11 * 127 + 64 * 127 + 64 * 5 = 9845 per output, three outputs.
    EXPECT_EQ(mlp.ForwardAndJacobianCostPerSample(), 9853 + 3 * 9845);
    // 1000000 / 9853 is about 101.5 and is rounded down.
    EXPECT_EQ(MLP::ChunkGrain(9853), 101);
    // Above 500000 operations a sample the minimum chunk is one sample.
    EXPECT_EQ(MLP::ChunkGrain(500001), 1);
    EXPECT_EQ(MLP::ChunkGrain(500000), 2);
    // A cost of zero must still give a usable chunk size and not reach a division by zero.
    EXPECT_EQ(MLP::ChunkGrain(0), 1);
}

// Collects matrix product traces for as long as it lives. The hook holds the object's address, so
// the object must stay in place, and the destructor must run before the address goes stale. The
// destructor clears the hook instead of restoring an earlier one, so recorders must not overlap.
struct PathRecorder {
    std::vector<details::GemmTrace> traces;
    PathRecorder() {
        details::SetGemmTraceFn(
            [](const details::GemmTrace& t, void* self) {
                // Other kinds of trace are dropped, so the last entry is either a path choice or
                // the BLAS call that follows one.
                if (t.kind == details::GemmTraceKind::Path || t.kind == details::GemmTraceKind::Blas) {
                    static_cast<PathRecorder*>(self)->traces.push_back(t);
                }
            },
            this);
    }
    ~PathRecorder() { details::SetGemmTraceFn(nullptr, nullptr); }
};

// The backward products take the small kernel below 16 rows, 6 columns or depth 16, the blocked
// kernel below 100000 multiply-adds and the BLAS product (row-major, weight transposed) above.
TEST(MlpReferenceTest, BackwardProductsTakeTheirPathBySize) {
    // The sizes sit on both sides of the limits. The last two cases differ by a single sample,
    // which moves the work from 90000 to 100000 multiply-adds.
    struct Case {
        int32_t inputs;
        int32_t outputs;
        int32_t samples;
        details::GemmPath path;
    };
    // Rows are outputs x samples, columns inputs and depth outputs.
    const Case cases[] = {
        {16, 15, 4, details::GemmPath::Dot},                // depth 15
        {5, 16, 4, details::GemmPath::Dot},                 // 5 columns
        {16, 16, 1, details::GemmPath::BlockedTransposed},  // 16 x 16 x 16
        {25, 20, 9, details::GemmPath::BlockedTransposed},  // 180 x 25 x 20 = 90000
        {25, 20, 10, details::GemmPath::Blas},              // 200 x 25 x 20 = 100000
    };
    for (const Case& c : cases) {
        DynamicArray<MlpLayer> layers;
        std::vector<float> weight(size_t(c.outputs) * c.inputs);
        for (size_t i = 0; i < weight.size(); ++i) {
            // Cycles through seven values from -0.3 to 0.3, so runs are repeatable and both signs
            // occur.
            weight[i] = float(i % 7) * 0.1f - 0.3f;
        }
        layers.push_back(MakeLayer(c.outputs, c.inputs, weight, std::vector<float>(size_t(c.outputs), 0.0f),
                                   {1.0f, ActivationType::Elu}));
        const MLP mlp(std::move(layers));
        ColumnMatrix X(c.inputs, c.samples);
        for (int64_t i = 0; i < X.Size(); ++i) {
            X.Data()[i] = float(i % 5) * 0.2f - 0.4f;
        }
        ColumnMatrix Y(c.outputs, c.samples);
        RowMatrix J(c.outputs * c.samples, c.inputs);
        // Created inside the loop, right before the call under test, so each case starts with an
        // empty list and sees no traces of an earlier one.
        PathRecorder recorder;
        mlp.ForwardAndJacobian(X, Y, J);
        // The last product is the backward one.
        std::vector<details::GemmTrace> paths;
        for (const auto& t : recorder.traces) {
            if (t.kind == details::GemmTraceKind::Path) {
                paths.push_back(t);
            }
        }
        // Without this check, back() on an empty list would be undefined.
        ASSERT_FALSE(paths.empty());
        EXPECT_EQ(paths.back().path, c.path) << c.inputs << " " << c.outputs << " " << c.samples;
        if (c.path == details::GemmPath::Blas) {
            // Read from the unfiltered list: the BLAS entry comes after the path entry that
            // announced it.
            const details::GemmTrace& blas = recorder.traces.back();
            ASSERT_EQ(blas.kind, details::GemmTraceKind::Blas);
            EXPECT_EQ(blas.order, 101) << "row-major";
            EXPECT_EQ(blas.transA, 111) << "A as stored";
            EXPECT_EQ(blas.transB, 112) << "the column-major weight read transposed";
        }
        // Whatever the path, J is diag(f') W per sample.
        for (int s = 0; s < c.samples; ++s) {
            for (int k = 0; k < c.outputs; ++k) {
                double z = 0.0;
                for (int i = 0; i < c.inputs; ++i) {
                    // The layer's bias is zero, so the weighted sum of the inputs is the whole of
                    // z.
                    z += double(mlp.Layers()[0].weight(k, i)) * X(i, s);
                }
                // Alpha is 1 here, so the ELU slope below zero is simply e^z.
                const double d = z < 0 ? std::exp(z) : 1.0;
                for (int i = 0; i < c.inputs; ++i) {
                    ASSERT_NEAR(J(c.outputs * s + k, i), d * mlp.Layers()[0].weight(k, i), 1e-5) << s << " " << k;
                }
            }
        }
    }
}

class MlpDeathTest : public tarvo::testing::LogCaptureTest {};

TEST_F(MlpDeathTest, EmptyNetworksAreRefused) {
    // Has to be installed before the death test, so that the failing assertion prints its text to
    // stderr and ends the process with SIGTRAP instead of being recorded.
    testing::InstallStderrAssertHandler();
    // EXPECT_EXIT runs the construction in a child process and matches its stderr against a
    // regular expression, hence the escaped parentheses and bar. The leading colons select the
    // gtest namespace, because a plain testing names the project's own here.
    EXPECT_EXIT(MLP(DynamicArray<MlpLayer>()), ::testing::KilledBySignal(SIGTRAP),
                "!_layers.empty\\(\\) \\| MLP class requires at least 1 layer.");
}

} // namespace
} // namespace tarvo::ai
