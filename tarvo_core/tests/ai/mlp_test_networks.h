#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "tarvo_core/ai/mlp.h"

namespace tarvo::testing {

// rows x cols given row by row, stored column-major as the layers keep it.
inline ai::MlpLayer MakeLayer(int32_t rows, int32_t cols, const std::vector<float>& rowMajor,
                          const std::vector<float>& bias, ai::Activation activation) {
    ai::MlpLayer layer;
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

// 4 -> 3 (ELU, alpha 1) -> 3 (identity). mlp_reference.py beside this file evaluates the same
// network with numpy on the two samples below; its outputs and Jacobians are kept here.
inline MLP ReferenceNetwork() {
    DynamicArray<ai::MlpLayer> layers;
    layers.push_back(MakeLayer(3, 4, {0.5f, -1.0f, 0.25f, 2.0f, -0.75f, 0.5f, 1.5f, -0.5f, 1.0f, 1.0f, -2.0f, 0.125f},
                               {0.1f, -0.2f, 0.3f}, {1.0f, ai::ActivationType::Elu}));
    layers.push_back(MakeLayer(3, 3, {1.0f, -0.5f, 0.75f, 0.25f, 2.0f, -1.0f, -1.5f, 0.5f, 0.5f}, {0.05f, -0.1f, 0.2f},
                               {}));
    return MLP(std::move(layers));
}

struct ReferenceValues {
    float inputs[2][4] = {{0.2f, -0.4f, 0.6f, 0.1f}, {-1.0f, 0.5f, 0.25f, -0.75f}};
    float outputs[2][3] = {{0.352793565f, 1.40044191f, -1.40647096f}, {-2.03932169f, 3.32199613f, 2.05621989f}};
    // Per sample, the 3 x 4 Jacobian row by row.
    float jacobians[2][12] = {{1.12779356f, -0.997206435f, -1.00558713f, 2.2815992f, -1.71205809f, 0.412941914f,
                               3.73661617f, -0.542132261f, -0.956470957f, 1.91852904f, 0.0379419135f, -3.22893387f},
                              {0.762393928f, -0.00745921029f, -1.40407691f, 0.485526211f, -1.94007497f, 0.523711746f,
                               3.91032768f, -1.00823388f, -0.221353537f, 0.62092617f, 0.261640651f, -0.511447147f}};
};

} // namespace tarvo::testing
