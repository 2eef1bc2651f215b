#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tarvo_core/geometry/model_data.h"
#include "utils/log_capture.h"

namespace tarvo::testing {

// The whole file as bytes (none when it cannot be opened).
inline std::vector<char> ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The texts of the Warning messages, in the order they were logged.
inline std::vector<std::string> WarningTexts(const std::vector<LoggedMessage>& messages) {
    std::vector<std::string> texts;
    for (const LoggedMessage& message : messages) {
        if (message.channel == LogChannel::Warning) {
            texts.push_back(message.message);
        }
    }
    return texts;
}

// A model that uses every member once, each with values that differ from their defaults. It holds
// a mesh and all three implicit shapes, so it is for the readers and writers, not for Validate.
inline ModelData MakeFullModel() {
    ModelData model;
    model.mesh = MeshData{4,
                          {0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1},
                          {0, 1, 2, 3},
                          SkinningData{2, {0, 1, 0, 1, 1, 0, 1, 0}, {0.5f, 0.5f, 1, 0, 0.25f, 0.75f, 1, 0}}};
    model.visualMesh = MeshData{3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}, SkinningData{4, {0, 1, 2, 3}, {1, 0, 0, 0}}};
    model.blending.emplace();
    model.blending->push_back(BlendingData{"zeta", {0, 1, 1, 0, 2, 3, 3, 2}, {0.5f, 0.5f, 1, 0, 0, 1, 0.5f, 0.5f}});
    model.blending->push_back(BlendingData{"alpha", {0, 0, 0, 0, 0, 0, 0, 0}, {1, 0, 1, 0, 1, 0, 1, 0}});
    model.constrainedNodes = DynamicArray<int32_t>{2, 3};
    model.elementFrameAxes = DynamicArray<float>{1, 0, 0};
    GridSdfData& sdf = model.sdf.emplace();
    sdf.dims = {2, 3, 2};
    sdf.values = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, -12};
    sdf.bounds.min = {-1, -2, -3, 1};
    sdf.bounds.max = {1, 2, 3, 1};
    sdf.negativeValueBounds.min = {-0.5f, -0.5f, -0.5f, 1};
    sdf.negativeValueBounds.max = {0.5f, 0.5f, 0.5f, 1};
    sdf.scale = NdArray<float, 3>{2, 2, 2};
    sdf.rotation = Quaternion{0, 0, 1, 0};
    sdf.translation = NdArray<float, 3>{1, 2, 3};
    PerElementSoftMaterialData& material = model.material.emplace();
    material.type = SoftMaterialType::ActiveShapeTargetingArap;
    material.psdStrategy = MaterialPsdStrategy::Fast;
    material.youngsModulus = {1e5f};
    material.poissonRatio = {0.3f};
    material.anisoAlpha = {2.0f};
    material.anisoLength = {0.1f};
    material.anisoTheta = {0.2f};
    material.anisoPhi = {0.4f};
    material.arapStiffness = {7.0f};
    material.shapeTargetTensor = {1, 0, 0, 1, 0, 1};
    model.box = Box{{1, 2, 3}, {0.5f, 0.25f, 2}, Quaternion{0, 1, 0, 0}};
    model.sphere = Sphere{{-1, 0, 1}, 0.75f};
    model.plane = Plane{{0, 0, 1}, -2.5f};
    return model;
}

} // namespace tarvo::testing
