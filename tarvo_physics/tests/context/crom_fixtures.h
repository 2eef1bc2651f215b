#pragma once

#include <optional>
#include <string>
#include <vector>

#include "testing/h5_image_builder.h"

namespace tarvo::testing {

// One dense layer as a network file stores it.
struct LayerSpec {
    std::string group;
    int32_t index = 0;
    int32_t outputs = 0;
    int32_t inputs = 0;
    std::vector<float> weight; // row-major, outputs x inputs
    std::vector<float> bias;
    std::optional<std::string> activationKind; // no "activation" subgroup when absent
    std::optional<float> alpha;
};

inline void WriteLayer(H5ImageBuilder& b, const std::string& network, const LayerSpec& layer) {
    const std::string path = network + "/" + layer.group;
    b.Group(path).StringAttribute(path, "name", "Linear").IntAttribute(path, "index", layer.index);
    b.Floats(path + "/weight", {hsize_t(layer.outputs), hsize_t(layer.inputs)}, layer.weight);
    b.Floats(path + "/bias", {hsize_t(layer.bias.size())}, layer.bias);
    if (layer.activationKind) {
        const std::string activation = path + "/activation";
        b.Group(activation)
            .StringAttribute(activation, "name", "ELU")
            .StringAttribute(activation, "kind", *layer.activationKind);
        if (layer.alpha) {
            b.FloatAttribute(activation, "alpha", *layer.alpha);
        }
    }
}

// A standardisation subgroup with its "name" (every group below a network carries one).
inline void WriteStandardization(H5ImageBuilder& b, const std::string& path, const std::vector<float>& mean,
                                 const std::vector<float>& deviation) {
    b.Group(path).StringAttribute(path, "name", "Standardize");
    b.Floats(path + "/mean", {hsize_t(mean.size())}, mean);
    b.Floats(path + "/std", {hsize_t(deviation.size())}, deviation);
}

// A decoder of a latent state of 2 values: layer 0 maps (latent 2 + position 3) to 4 with ELU,
// layer 1 maps 4 to 3 displacement components.
inline std::vector<LayerSpec> TwoLayerDecoder() {
    LayerSpec first{"layer_a", 0, 4, 5, {}, {0.1f, 0.2f, 0.3f, 0.4f}, "elu", 0.5f};
    for (int i = 0; i < 20; ++i) {
        first.weight.push_back(static_cast<float>(i + 1));
    }
    LayerSpec second{"layer_b", 1, 3, 4, std::vector<float>(12, 1.0f), {1, 2, 3}, "identity", std::nullopt};
    return {first, second};
}

inline void WriteDecoder(H5ImageBuilder& b, const std::string& path, const std::vector<LayerSpec>& layers,
                         const std::vector<float>& mean = {1, 2, 3}, const std::vector<float>& deviation = {4, 5, 6}) {
    b.Group(path);
    for (const LayerSpec& layer : layers) {
        WriteLayer(b, path, layer);
    }
    WriteStandardization(b, path + "/invStandardizeQ", mean, deviation);
}

} // namespace tarvo::testing
