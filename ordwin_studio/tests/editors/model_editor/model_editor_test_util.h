#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "editors/model_editor/model_editor.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_mesh/mesh_statistics.h"

namespace ordwin::studio::testing {

// An engine model cube of the size with a baked signed-distance grid.
inline void WriteEngineModelWithSdf(const std::filesystem::path& path, float size = 1.0f) {
    WriteEngineModel(path, false, size);
    tarvo::Error error;
    tarvo::ModelData model = tarvo::model_utils::LoadFromFile(path.string(), error);
    tarvo::model_utils::BakeSdf(model, tarvo::GridSdfParams{}, error);
    tarvo::model_utils::SaveToFile(model, path.string(), tarvo::FileFormat::Hdf5, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
}

// A GLB cube of the side (render space), grey.
inline void WriteGlbCube(const std::filesystem::path& path, float side) {
    std::filesystem::create_directories(path.parent_path());
    tarvo_renderer::MeshSection cube;
    const float h = 0.5f * side;
    for (float v : {-h, -h, -h, h, -h, -h, h, h, -h, -h, h, -h, -h, -h, h, h, -h, h, h, h, h, -h, h, h}) {
        cube.positions.push_back(v);
    }
    cube.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                    3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    ASSERT_TRUE(tarvo_renderer::WriteGlbToFile(path.string().c_str(), {cube}));
}

// The model editor the studio opened last.
inline ModelEditor* LastModelEditor(OrdwinStudio& studio) {
    if (studio.GetEditors().empty()) {
        return nullptr;
    }
    return dynamic_cast<ModelEditor*>(studio.GetEditors().back().get());
}

// Runs the studio's frame loop through the steps: each is called once a frame until it returns
// true, then the next one; the loop ends after the last, or fails after maxFrames.
inline void RunSteps(TestStudio& studio, std::vector<std::function<bool(TestStudio&)>> steps,
                     int maxFrames = 30000) {
    size_t next = 0;
    studio.framesToRun = maxFrames + 10;
    studio.onFrame = [&](TestStudio& s) {
        if (next < steps.size() && steps[next](s)) {
            ++next;
        }
        if (next == steps.size() || s.frames >= maxFrames) {
            s.RequestStop();
        }
    };
    studio.Run();
    EXPECT_EQ(next, steps.size()) << "the steps did not finish within " << maxFrames << " frames";
}

// The Hausdorff distance between a stage's input and output, as the statistics compute it.
inline double ExpectedHausdorff(const tarvo::MeshData& input, const tarvo::MeshData& output) {
    tarvo::Error error;
    const tarvo::MeshDataView in = tarvo::MakeMeshDataView(input);
    const double distance =
        tarvo::mesh::ComputeMeshStatistics(tarvo::MakeMeshDataView(output), &in, error).hausdorffDistance;
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return distance;
}

// Whether the text holds the line.
inline bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text + "\n").find("\n" + line + "\n") != std::string::npos;
}

} // namespace ordwin::studio::testing
