#include "tarvo_core/ai/mlp.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstring>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo::ai {
namespace {

using details::ColMajorAccessor;
using details::RowMajorAccessor;

// A column-major block of rows x cols floats with leading dimension ld (ld >= rows).
struct Block {
    float* data = nullptr;
    int32_t rows = 0;
    int32_t cols = 0;
    int32_t ld = 0;
};

// 2^n for |n| <= 64 from its exponent bits.
inline float PowerOfTwo(int n) {
    return std::bit_cast<float>(static_cast<uint32_t>(n + 127) << 23);
}

// e^z for four values with the Cephes single-precision scheme; saturates to +inf above and to 0
// below +-88.3762626647949, NaN stays NaN. Written without branches or library calls, so that
// the four lanes compile to vector instructions; 2^n is applied in two halves, so that n = 128 and
// n = -127 at the ends of the range stay exact.
inline void Exp4(const float* z, float* out) {
    constexpr float kHigh = 88.3762626647949f;
    constexpr float kLow = -88.3762626647949f;
    for (int i = 0; i < 4; ++i) {
        const float x = z[i];
        const float xc = (x >= kLow && x <= kHigh) ? x : (x > kHigh ? kHigh : kLow);
        const float t = xc * 1.44269502f + 0.5f;
        int k = static_cast<int>(t);
        k -= static_cast<float>(k) > t ? 1 : 0;
        const float n = static_cast<float>(k);
        const float r = xc - n * 0.693359375f + n * 2.12194440e-4f;
        float p = 1.9875691e-4f;
        p = p * r + 1.3981999e-3f;
        p = p * r + 8.3334519e-3f;
        p = p * r + 4.1665796e-2f;
        p = p * r + 1.6666665e-1f;
        p = p * r + 0.5f;
        const int half = k >> 1;
        const float e = ((r + r * r * p + 1.0f) * PowerOfTwo(half)) * PowerOfTwo(k - half);
        out[i] = x > kHigh ? INFINITY : (x < kLow ? 0.0f : (x != x ? x : e));
    }
}

// f(z) for one value whose e^z is given (only read for ELU with z < 0); writes f'(z) when
// derivative is not null. NaN takes the z >= 0 branch: it passes through with derivative 1.
inline float Activate(const Activation& activation, float z, float expZ, float* derivative) {
    const bool negative = z < 0.0f;
    switch (activation.kind) {
    case ActivationType::Identity:
        if (derivative != nullptr) {
            *derivative = 1.0f;
        }
        return z;
    case ActivationType::Elu:
        if (!negative) {
            if (derivative != nullptr) {
                *derivative = 1.0f;
            }
            return z;
        }
        if (derivative != nullptr) {
            // The product is the derivative; the value subtracts alpha from it.
            const float product = activation.alpha * expZ;
            *derivative = product;
            return product - activation.alpha;
        }
        return std::fma(expZ, activation.alpha, -activation.alpha);
    case ActivationType::Relu:
        if (derivative != nullptr) {
            *derivative = negative ? 0.0f : 1.0f;
        }
        return negative ? 0.0f : z;
    }
    return z;
}

// ELU over n values (a multiple of four) in place, with the derivative when d is not null: the
// same rule as Activate, as selects over four lanes. NaN (not below zero) passes through with
// derivative 1.
void EluFourWide(float alpha, float* v, float* d, int32_t n) {
    for (int32_t i = 0; i < n; i += 4) {
        float e[4];
        Exp4(v + i, e);
        if (d != nullptr) {
            for (int l = 0; l < 4; ++l) {
                const float z = v[i + l];
                const float product = alpha * e[l];
                d[i + l] = z < 0.0f ? product : 1.0f;
                v[i + l] = z < 0.0f ? product - alpha : z;
            }
        } else {
            for (int l = 0; l < 4; ++l) {
                const float z = v[i + l];
                v[i + l] = z < 0.0f ? std::fma(e[l], alpha, -alpha) : z;
            }
        }
    }
}

// Applies the activation in place to the block, four values at a time with the four-wide
// exponential and the rest with the standard one. A contiguous block (leading dimension = rows) is
// walked as one run of rows x cols values; a block inside a wider buffer column by column. The
// derivative, when wanted, goes to a contiguous rows x cols column-major matrix.
void ApplyActivation(const Activation& activation, const Block& block, float* derivative) {
    if (activation.kind != ActivationType::Identity && activation.kind != ActivationType::Elu &&
        activation.kind != ActivationType::Relu) {
        TARVO_ASSERT_MSG(false, "Unsupported activation type.");
        return;
    }
    if (activation.kind == ActivationType::Identity && derivative == nullptr) {
        return;
    }
    const bool contiguous = block.ld == block.rows;
    const int32_t runs = contiguous ? (block.cols > 0 ? 1 : 0) : block.cols;
    const int32_t runLength = contiguous ? block.rows * block.cols : block.rows;
    const bool elu = activation.kind == ActivationType::Elu;
    for (int32_t j = 0; j < runs; ++j) {
        float* column = block.data + int64_t(j) * block.ld;
        float* dColumn = derivative != nullptr ? derivative + int64_t(j) * block.rows : nullptr;
        int32_t i = 0;
        if (elu) {
            EluFourWide(activation.alpha, column, dColumn, runLength - runLength % 4);
            i = runLength - runLength % 4;
        }
        for (; i + 4 <= runLength; i += 4) {
            float e[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            if (elu) {
                Exp4(column + i, e);
            }
            for (int32_t l = 0; l < 4; ++l) {
                column[i + l] =
                    Activate(activation, column[i + l], e[l], dColumn != nullptr ? dColumn + i + l : nullptr);
            }
        }
        for (; i < runLength; ++i) {
            const float z = column[i];
            const float e = elu && z < 0.0f ? std::exp(z) : 0.0f;
            column[i] = Activate(activation, z, e, dColumn != nullptr ? dColumn + i : nullptr);
        }
    }
}

// out (layer.outputDim x k, leading dimension out.ld) = weight * in + bias, then the activation.
void RunLayer(const MlpLayer& layer, const Block& in, const Block& out, float* derivative) {
    const int32_t m = layer.outputDim;
    const int32_t k = out.cols;
    if (m <= 0 || k <= 0) {
        return;
    }
    if (layer.inputDim <= 0) {
        for (int32_t j = 0; j < k; ++j) {
            std::memset(out.data + int64_t(j) * out.ld, 0, sizeof(float) * size_t(m));
        }
    } else if (k == 1 && in.ld == in.rows && out.ld == out.rows) {
        details::DenseMatVec(out.data, ColMajorAccessor<const float>{layer.weight.Data(), m}, in.data, m,
                             layer.inputDim);
    } else {
        details::Gemm<float, details::GemmOp::Assign, krylov::Direction::ColMajor, krylov::Direction::ColMajor,
                      krylov::Direction::ColMajor>(ColMajorAccessor<float>{out.data, out.ld},
                                                   ColMajorAccessor<const float>{layer.weight.Data(), m},
                                                   ColMajorAccessor<const float>{in.data, in.ld}, m, k, layer.inputDim);
    }
    const float* bias = layer.bias.Data();
    for (int32_t j = 0; j < k; ++j) {
        float* column = out.data + int64_t(j) * out.ld;
        for (int32_t i = 0; i < m; ++i) {
            column[i] += bias[i];
        }
    }
    ApplyActivation(layer.activation, Block{out.data, m, k, out.ld}, derivative);
}

int32_t WidestOutput(const DynamicArray<MlpLayer>& layers) {
    int32_t w = 0;
    for (const MlpLayer& layer : layers) {
        w = std::max(w, layer.outputDim);
    }
    return w;
}

// Floating-point operations of one sample's forward pass: per layer outputDim dot products of
// inputDim terms.
int64_t ForwardCost(const DynamicArray<MlpLayer>& layers) {
    int64_t cost = 0;
    for (const MlpLayer& layer : layers) {
        cost += int64_t(layer.outputDim) * (2 * int64_t(layer.inputDim) - 1);
    }
    return cost;
}

// Runs the layers over k samples: input block X (the network input), output block Y (the network
// output). derivatives, when not null, receives one outputDim x k matrix per layer.
void ForwardChunk(const DynamicArray<MlpLayer>& layers, const Block& X, const Block& Y,
                  Matrix<float, -1, -1>* derivatives) {
    TARVO_ASSERT_MSG(!layers.empty(), "At least one layer required.");
    if (layers.empty()) {
        return;
    }
    const int32_t k = Y.cols;
    const int32_t w = WidestOutput(layers);
    Matrix<float, -1, -1> scratch[2];
    if (layers.size() > 1 && int64_t(w) * k > 0) {
        scratch[0].Resize(w, k);
        scratch[1].Resize(w, k);
    }
    Block in = X;
    for (size_t l = 0; l < layers.size(); ++l) {
        const MlpLayer& layer = layers[l];
        const bool last = l + 1 == layers.size();
        Matrix<float, -1, -1>& target = scratch[l % 2];
        const Block out = last ? Y : Block{target.Data(), layer.outputDim, k, w};
        float* derivative = nullptr;
        if (derivatives != nullptr) {
            derivatives[l].Resize(layer.outputDim, k);
            derivative = derivatives[l].Data();
        }
        RunLayer(layer, in, out, derivative);
        in = out;
    }
}

} // namespace

Mlp<float>::Mlp(DynamicArray<MlpLayer> layers) : _layers(std::move(layers)) {
    TARVO_ASSERT_MSG(!_layers.empty(), "MLP class requires at least 1 layer.");
}

int64_t Mlp<float>::ForwardCostPerSample() const {
    return ForwardCost(_layers);
}

int64_t Mlp<float>::ForwardAndJacobianCostPerSample() const {
    if (_layers.empty()) {
        return 0;
    }
    int64_t backwardCost = 0;
    for (const MlpLayer& layer : _layers) {
        backwardCost += int64_t(layer.inputDim) * (2 * int64_t(layer.outputDim) - 1);
    }
    return ForwardCost(_layers) + int64_t(_layers.back().outputDim) * backwardCost;
}

int32_t Mlp<float>::ChunkGrain(int64_t costPerSample) {
    int64_t g = costPerSample > 0 ? 1000000 / costPerSample : 0;
    if (g < 2) {
        g = 1;
    }
    return int32_t(std::min<int64_t>(g, INT_MAX));
}

int32_t Mlp<float>::InputDim() const {
    return _layers.empty() ? 0 : _layers.front().inputDim;
}

int32_t Mlp<float>::OutputDim() const {
    return _layers.empty() ? 0 : _layers.back().outputDim;
}

void Mlp<float>::Forward(const ColumnMatrix& X, ColumnMatrix& Y) const {
    const int32_t n = X.Cols();
    if (n <= 0) {
        return;
    }
    const int32_t grain = ChunkGrain(ForwardCostPerSample());
    float* x = const_cast<float*>(X.Data());
    float* y = Y.Data();
    const int32_t xRows = X.Rows();
    const int32_t yRows = Y.Rows();
    ParallelForRange("MlpForward", 0, n, std::min(n, grain), n, [&](int b, int e) {
        const Block in{x + int64_t(b) * xRows, xRows, e - b, xRows};
        const Block out{y + int64_t(b) * yRows, yRows, e - b, yRows};
        ForwardChunk(_layers, in, out, nullptr);
    });
}

void Mlp<float>::Forward(const Vector& x, VectorView y) const {
    float* in = const_cast<float*>(x.Data());
    float* out = y.Data();
    const int32_t xRows = x.Rows();
    const int32_t yRows = y.Rows();
    ParallelForRange("MlpForward", 0, 1, 1, 1, [&](int, int) {
        ForwardChunk(_layers, Block{in, xRows, 1, xRows}, Block{out, yRows, 1, yRows}, nullptr);
    });
}

void Mlp<float>::ForwardAndJacobian(const ColumnMatrix& X, ColumnMatrix& Y, RowMatrix& J) const {
    TARVO_ASSERT_MSG(!_layers.empty(), "At least one layer required.");
    const int32_t n = Y.Cols();
    const int32_t m = Y.Rows();
    if (n <= 0 || _layers.empty()) {
        return;
    }
    const int32_t grain = ChunkGrain(ForwardAndJacobianCostPerSample());
    float* x = const_cast<float*>(X.Data());
    float* y = Y.Data();
    const int32_t xRows = X.Rows();
    const int32_t jStride = J.Cols();
    float* jData = J.Data();
    ParallelForRange("MlpForwardAndJacobian", 0, n, std::min(n, grain), n, [&](int b, int e) {
        const int32_t k = e - b;
        const size_t L = _layers.size();
        DynamicArray<Matrix<float, -1, -1>> derivatives;
        derivatives.Resize(L);
        ForwardChunk(_layers, Block{x + int64_t(b) * xRows, xRows, k, xRows}, Block{y + int64_t(b) * m, m, k, m},
                     derivatives.data());

        // G holds, per sample, the m x width product of the layers above the current one, row-major.
        const int32_t w = WidestOutput(_layers);
        const int32_t gRows = m * k;
        Matrix<float, -1, -1, krylov::Direction::RowMajor> G[2];
        if (int64_t(gRows) * w > 0) {
            G[0].Resize(gRows, w);
            G[1].Resize(gRows, w);
        }
        for (int32_t s = 0; s < k; ++s) {
            for (int32_t i = 0; i < m; ++i) {
                float* row = G[0].Data() + (int64_t(m) * s + i) * w;
                std::memset(row, 0, sizeof(float) * size_t(m));
                row[i] = 1.0f;
            }
        }
        int current = 0;
        for (size_t step = L; step-- > 0;) {
            const MlpLayer& layer = _layers[step];
            const int32_t outputs = layer.outputDim;
            float* g = G[current].Data();
            const float* d = derivatives[step].Data();
            for (int32_t s = 0; s < k; ++s) {
                for (int32_t i = 0; i < m; ++i) {
                    float* row = g + (int64_t(m) * s + i) * w;
                    for (int32_t j = 0; j < outputs; ++j) {
                        row[j] *= d[j + int64_t(s) * outputs];
                    }
                }
            }
            float* target = step > 0 ? G[1 - current].Data() : jData + int64_t(m) * b * jStride;
            const int32_t targetStride = step > 0 ? w : jStride;
            if (gRows <= 0 || layer.inputDim <= 0) {
                continue;
            }
            if (outputs <= 0) {
                for (int32_t r = 0; r < gRows; ++r) {
                    std::memset(target + int64_t(r) * targetStride, 0, sizeof(float) * size_t(layer.inputDim));
                }
            } else {
                // (m*k) x inputDim = G(:, 0..outputs-1) * weight; the weight is column-major.
                details::Gemm<float, details::GemmOp::Assign, krylov::Direction::RowMajor, krylov::Direction::RowMajor,
                              krylov::Direction::ColMajor>(
                    RowMajorAccessor<float>{target, targetStride}, RowMajorAccessor<const float>{g, w},
                    ColMajorAccessor<const float>{layer.weight.Data(), outputs}, gRows, layer.inputDim, outputs);
            }
            current = 1 - current;
        }
    });
}

} // namespace tarvo::ai
