#include "tarvo_core/ai/mlp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::ai {
namespace {

using ColumnMatrix = Matrix<float, -1, -1>;
using RowMatrix = Matrix<float, -1, -1, krylov::Direction::RowMajor>;

// rows x cols given row by row, stored column-major as the layers keep it.
MlpLayer MakeLayer(int32_t rows, int32_t cols, const std::vector<float>& rowMajor, const std::vector<float>& bias,
                   Activation activation) {
    MlpLayer layer;
    layer.inputDim = cols;
    layer.outputDim = rows;
    layer.weight.Resize(rows, cols);
    for (int32_t r = 0; r < rows; ++r) {
        for (int32_t c = 0; c < cols; ++c) {
            layer.weight(r, c) = rowMajor[size_t(r) * cols + c];
        }
    }
    layer.bias.Resize(rows);
    for (int32_t r = 0; r < rows; ++r) {
        layer.bias[r] = bias[size_t(r)];
    }
    layer.activation = activation;
    return layer;
}

// 2 -> 3 (ELU, alpha 0.5) -> 2 (identity).
MLP SmallNetwork() {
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
    EXPECT_EQ(std::vector<float>(forwardOnly.Data(), forwardOnly.Data() + 4),
              std::vector<float>(Y.Data(), Y.Data() + 4));

    Matrix<float, -1, 1> x(2);
    x[0] = 1;
    x[1] = 2;
    Matrix<float, -1, 1> single(2);
    mlp.Forward(x, single.View());
    EXPECT_EQ(single[0], Y(0, 0));
    EXPECT_EQ(single[1], Y(1, 0));
}

// Reference evaluation in double, one sample at a time, with the Jacobian by the chain rule from
// the input side.
void Reference(const DynamicArray<MlpLayer>& layers, const std::vector<double>& x, std::vector<double>& y,
               std::vector<std::vector<double>>& jacobian) {
    std::vector<double> a = x;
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
            double slope = 1.0;
            if (layer.activation.kind == ActivationType::Elu && z[r] < 0) {
                slope = layer.activation.alpha * std::exp(z[r]);
                value = slope - layer.activation.alpha;
            } else if (layer.activation.kind == ActivationType::Relu && z[r] < 0) {
                slope = 0.0;
                value = 0.0;
            }
            for (size_t k = 0; k < x.size(); ++k) {
                for (int32_t c = 0; c < layer.inputDim; ++c) {
                    next[r][k] += slope * double(layer.weight(r, c)) * d[c][k];
                }
            }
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
    const MLP mlp(layers);
    const int32_t n = 40;
    ColumnMatrix X(widths[0], n);
    for (int64_t i = 0; i < X.Size(); ++i) {
        X.Data()[i] = value(random) * 3.0f;
    }
    ColumnMatrix Y(9, n);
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
    const auto evaluate = [](const MLP& mlp, float input, float& derivative) {
        ColumnMatrix X(1, 5);
        ColumnMatrix Y(1, 5);
        RowMatrix J(5, 1);
        for (int s = 0; s < 5; ++s) {
            X(0, s) = input; // five samples: four on the four-wide path, one on the remainder
        }
        mlp.ForwardAndJacobian(X, Y, J);
        for (int s = 1; s < 5; ++s) {
            EXPECT_TRUE(Y(0, s) == Y(0, 0) || (std::isnan(Y(0, s)) && std::isnan(Y(0, 0)))) << input;
        }
        derivative = J(4, 0);
        EXPECT_EQ(J(0, 0), J(4, 0)) << input;
        return Y(0, 4);
    };
    float derivative = -1;
    const MLP elu = network({2.0f, ActivationType::Elu});
    EXPECT_EQ(evaluate(elu, -200.0f, derivative), -2.0f);
    EXPECT_EQ(derivative, 0.0f);
    EXPECT_EQ(evaluate(elu, 0.0f, derivative), 0.0f);
    EXPECT_EQ(derivative, 1.0f);
    const MLP relu = network({0, ActivationType::Relu});
    EXPECT_EQ(evaluate(relu, 0.0f, derivative), 0.0f);
    EXPECT_EQ(derivative, 1.0f);
    EXPECT_EQ(evaluate(relu, -0.5f, derivative), 0.0f);
    EXPECT_EQ(derivative, 0.0f);
    EXPECT_TRUE(std::isnan(evaluate(relu, NAN, derivative)));
    EXPECT_EQ(derivative, 1.0f);
}

TEST(MlpTest, NoSamplesTouchNothing) {
    const MLP mlp = SmallNetwork();
    ColumnMatrix X(2, 0);
    ColumnMatrix Y(2, 0);
    RowMatrix J(0, 2);
    mlp.Forward(X, Y);
    mlp.ForwardAndJacobian(X, Y, J);
    EXPECT_EQ(Y.Cols(), 0);
}

TEST(MlpTest, CopiesOwnTheirStorage) {
    const MLP mlp = SmallNetwork();
    MLP copy = mlp;
    EXPECT_NE(copy.Layers()[0].weight.Data(), mlp.Layers()[0].weight.Data());
    EXPECT_EQ(copy.Layers()[0].weight(2, 1), -2.0f);
    EXPECT_EQ(copy.Layers()[1].bias[0], 0.25f);
}

class MlpDeathTest : public tarvo::testing::LogCaptureTest {};

TEST_F(MlpDeathTest, EmptyNetworksAreRefused) {
    testing::InstallStderrAssertHandler();
    EXPECT_EXIT(MLP(DynamicArray<MlpLayer>()), ::testing::KilledBySignal(SIGTRAP),
                "!_layers.empty\\(\\) \\| MLP class requires at least 1 layer.");
}

} // namespace
} // namespace tarvo::ai
