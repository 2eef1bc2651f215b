#pragma once

// A small fully connected feed-forward network evaluated in single precision: the decoder and
// encoder networks of the neural reduced-order models. Networks are built once by the model-file
// loaders and only read afterwards; every evaluation is const and keeps nothing between calls, so
// one network may be evaluated by several threads at once.

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo::ai {

enum class ActivationType : int32_t {
    Identity = 0,
    Elu = 1,
    Relu = 2,
};

struct Activation {
    // The ELU coefficient; 0 for the other kinds.
    float alpha = 0.0f;
    ActivationType kind = ActivationType::Identity;
};

// One dense layer: z = weight * a + bias, then a' = activation(z) elementwise. The layer owns its
// weight and bias storage; a copy takes new storage from the same allocators.
struct MlpLayer {
    int32_t inputDim = 0;
    int32_t outputDim = 0;
    // outputDim rows by inputDim columns, column-major with leading dimension outputDim.
    Matrix<float, -1, -1> weight;
    // outputDim entries.
    Matrix<float, -1, 1> bias;
    Activation activation;
};

template <typename T> class Mlp;

// Samples are the columns of the input. The layers must chain (each layer's inputDim is the
// previous layer's outputDim) and the caller sizes every output; evaluation checks no sizes, so
// loaders reject networks that do not fit together.
template <> class TARVO_CORE_API Mlp<float> {
public:
    using ColumnMatrix = Matrix<float, -1, -1>;
    using RowMatrix = Matrix<float, -1, -1, krylov::Direction::RowMajor>;
    using Vector = Matrix<float, -1, 1>;
    using VectorView = Matrix<float, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View>;

    // Takes the layers over, first layer first. At least one layer is required (assertion).
    explicit Mlp(DynamicArray<MlpLayer> layers);

    // The first layer's input width and the last layer's output width.
    int32_t InputDim() const;
    int32_t OutputDim() const;
    const DynamicArray<MlpLayer>& Layers() const { return _layers; }

    // Y = network(X) column by column; Y is already sized to OutputDim() x X.Cols().
    void Forward(const ColumnMatrix& X, ColumnMatrix& Y) const;
    // One sample; y views OutputDim() floats.
    void Forward(const Vector& x, VectorView y) const;

    // Forward, and for every sample s the OutputDim() x InputDim() Jacobian dy_s/dx_s in rows
    // m*s .. m*s+m-1 of J (m = Y.Rows() = OutputDim()); J is already sized to
    // (Y.Rows() * Y.Cols()) x InputDim().
    void ForwardAndJacobian(const ColumnMatrix& X, ColumnMatrix& Y, RowMatrix& J) const;

    // Floating-point operations of one sample (a multiply and an add per weight): the forward
    // pass, and the forward pass with the Jacobian sweep (one backward pass per output).
    int64_t ForwardCostPerSample() const;
    int64_t ForwardAndJacobianCostPerSample() const;
    // The smallest chunk of samples an evaluation hands to a task: about a million operations,
    // at least one sample.
    static int32_t ChunkGrain(int64_t costPerSample);

private:
    DynamicArray<MlpLayer> _layers;
};

} // namespace tarvo::ai

namespace tarvo {

using MLP = ai::Mlp<float>;

} // namespace tarvo
