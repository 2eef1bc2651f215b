// STEP files through the stand-in helper: the CAD asset's tessellation, and the CAD sources in
// pipeline files run to a mesh file. The helper reads STEP in millimetres and answers in metres.
// Built only where Open CASCADE writes the test's STEP files.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "assets/cad_model_asset.h"
#include "helper_fixture.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "processing_test_util.h"
#include "step_files.h"
#include "tarvo_mesh/mesh_statistics.h"
#include "utils/log_capture.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

// Each test writes a 100 x 200 x 300 STEP box and checks what the helper makes of it at three
// depths: the asset's tessellation, a source modifier run directly, and a two-stage pipeline whose
// .glb is read back. Sizes are compared through bounding boxes, so those checks do not depend on
// vertex order or count. StepTest holds the box and the recorded log; StepPipelineTest builds on
// it with the run to a file. The log recorder points into the fixture, so it has to be removed
// before the fixture goes.
struct Bounds {
    float low[3] = {1e30f, 1e30f, 1e30f};
    float high[3] = {-1e30f, -1e30f, -1e30f};
    float Side(int k) const { return high[k] - low[k]; }
};

// Takes flat x, y, z triples. Writing the loop test as i + 3 <= size keeps it from wrapping below
// zero on short input, and an incomplete last triple is left out. Empty input keeps the starting
// values, so Side is about -2e30 and a size check fails instead of passing by chance.
Bounds BoundsOf(const std::vector<float>& coordinates) {
    Bounds bounds;
    for (size_t i = 0; i + 3 <= coordinates.size(); i += 3) {
        for (int k = 0; k < 3; ++k) {
            bounds.low[k] = std::min(bounds.low[k], coordinates[i + k]);
            bounds.high[k] = std::max(bounds.high[k], coordinates[i + k]);
        }
    }
    return bounds;
}

// The helper behind its counting script, with the engine's log recorded.
class StepTest : public tarvo::mesh::testing::HelperFixture {
protected:
    void SetUp() override {
        HelperFixture::SetUp();
        // The lambda keeps this, so it is valid only until TearDown. The lock lets log calls from
        // other threads append while a test reads.
        tarvo::log_impl::SetLogFn([this](LogChannel channel, const char* message, const char*, int) {
            std::lock_guard<std::mutex> lock(_mutex);
            _messages.push_back({channel, message, "", 0});
        });
        _box = PathIn("box.step");
        // A failed assertion here skips the test body, while TearDown still runs and removes the
        // log function.
        ASSERT_TRUE(tarvo::mesh::testing::WriteStepBox(_box, 100.0, 200.0, 300.0));
    }
    void TearDown() override {
        // Removed first: a line logged after the fixture is destroyed would write to a dead mutex
        // and vector.
        tarvo::log_impl::SetLogFn({});
        HelperFixture::TearDown();
    }
    // Takes the same lock as the recorder. The mutex is not recursive, so don't call this with the
    // lock held.
    std::vector<std::string> Texts(LogChannel channel) {
        std::lock_guard<std::mutex> lock(_mutex);
        return tarvo::testing::TextsOn(_messages, channel);
    }

    std::string _box;
    std::mutex _mutex;
    std::vector<tarvo::testing::LoggedMessage> _messages;
};

TEST_F(StepTest, CadAssetTessellatesThroughTheHelper) {
    tarvo::Error error;
    const std::vector<tarvo_renderer::MeshSection> sections =
        CadModelAsset::TessellateCadModel(tarvo::Path(_box), CadTessellationParams{}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(sections.size(), 1u);
    // The faces share their corners: 8 corners x 3 coordinates are 24 floats, and 6 faces x 2
    // triangles x 3 corners are 36 indices.
    EXPECT_EQ(sections[0].positions.size(), 3u * 8u);
    EXPECT_EQ(sections[0].indices.size(), 3u * 12u);
    const Bounds bounds = BoundsOf(sections[0].positions);
    const double sides[3] = {0.1, 0.2, 0.3};
    for (int k = 0; k < 3; ++k) {
        // The tolerance is relative, so the shortest side, 0.1 m, may be off by 1e-7 m.
        EXPECT_NEAR(bounds.Side(k), sides[k], 1e-6 * sides[k]) << k;
    }
    const std::vector<std::string> info = Texts(LogChannel::Info);
    // Searched for, not compared with the whole list, so other info lines may stand beside it.
    EXPECT_NE(std::find(info.begin(), info.end(),
                        "Tessellated CAD model " + tarvo::Path(_box).ToString() + ": 8 vertices, 12 triangles"),
              info.end());

    // Not a STEP file, whatever its name.
    const std::string text = PathIn("part.step");
    std::ofstream(text) << "not a STEP file\n";
    tarvo::Error failed;
    EXPECT_TRUE(CadModelAsset::TessellateCadModel(tarvo::Path(text), CadTessellationParams{}, failed).empty());
    EXPECT_STREQ(failed.GetMessage(), "Failed to read STEP file.");
    // The whole list is compared, so this also shows that the successful run above logged no
    // error.
    EXPECT_EQ(Texts(LogChannel::Error),
              std::vector<std::string>{"Failed to tessellate CAD model: " + tarvo::Path(text).ToString()});
}

TEST_F(StepTest, CadSourcesMeshTheFileOrPassOnTheRefusal) {
    // The viewer places the mesh as it shows it; scale 2 doubles it.
    ModifierRunContext ctx;
    ctx.cadModelPath = _box;
    // The scale applies on top of the change to metres: the side of 100 mm is 0.1 m and comes out
    // as 0.2 m.
    ctx.cadScale = {{2.0f, 2.0f, 2.0f}};
    const std::unique_ptr<MeshProcessingModifier> viewer =
        MakeModifier("Source from CAD Model", "From Model Viewer", R"({"backend": "Delabella"})");
    tarvo::Error error;
    const tarvo::MeshData placed = viewer->GetSelectedMethod()->Process({}, ctx, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    const Bounds bounds = BoundsOf({placed.coordinates.begin(), placed.coordinates.end()});
    const double sides[3] = {0.2, 0.4, 0.6};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(bounds.Side(k), sides[k], 1e-6) << k;
    }

    // Adaptive edge sampling is sent and refused by this helper; the stage fails with its text.
    const std::unique_ptr<MeshProcessingModifier> adaptive =
        MakeModifier("Source from CAD Model", "From Model Viewer", R"({"edgeSampling": "Adaptive"})");
    tarvo::Error refused;
    // A refused run returns a mesh equal to a default one, so no partial result reaches the next
    // stage.
    EXPECT_EQ(adaptive->GetSelectedMethod()->Process({}, ctx, refused), tarvo::MeshData());
    EXPECT_STREQ(refused.GetMessage(), "MeshStepBody edgeSampling 1 is not supported by this helper.");
    // One start for each of the two Process calls: the refused run counts too, and it is not tried
    // again.
    EXPECT_EQ(Starts(), 2);
}

// A pipeline file of the box's "From File" source and a mesh export, run to the file.
class StepPipelineTest : public StepTest {
protected:
    // The options are pasted into the JSON as they are, so they must be a complete JSON object.
    // The checks are EXPECT because gtest's ASSERT macros return without a value and cannot stand
    // in a function that returns a mesh.
    tarvo::MeshData RunToGlb(const std::string& stepOptions) {
        const std::filesystem::path pipeline = _folder / "intermediates" / "box.StudioProcessing.json";
        std::filesystem::create_directories(pipeline.parent_path());
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before the pipeline is read. Relative paths start from the pipeline file's folder:
        // "../box.step" leads from intermediates back to the box.
        std::ofstream(pipeline) << R"({"modifiers": [
            {"modifier": "Source from CAD Model", "method": "From File",
             "properties": {"path": "../box.step", "step": )"
                                << stepOptions << R"(}},
            {"modifier": "Export Mesh File", "method": "Mesh File", "properties": {"path": "../render/box.glb"}}]})";
        tarvo::Error error;
        const std::vector<tarvo::MeshData> outputs = RunPipelineFile(pipeline, {}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // One mesh for each modifier, the export included.
        EXPECT_EQ(outputs.size(), 2u);
        const tarvo::MeshData written = LoadRenderModelMesh(PathIn("render/box.glb"), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return written;
    }
};

TEST_F(StepPipelineTest, IsotropicBodyMeshToAMeshFile) {
    // The edge length is in the file's millimetres: 20 becomes the 0.02 m expected below.
    const tarvo::MeshData written = RunToGlb(R"({"backend": "Isotropic", "targetEdgeLength": 20})");
    const Bounds bounds = BoundsOf({written.coordinates.begin(), written.coordinates.end()});
    const double sides[3] = {0.1, 0.2, 0.3};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(bounds.Side(k), sides[k], 1e-4) << k;
    }
    tarvo::Error error;
    const tarvo::mesh::MeshStatistics stats =
        tarvo::mesh::ComputeMeshStatistics(tarvo::MakeMeshDataView(written), nullptr, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // Allows 15 percent either way, a mean between 0.017 and 0.023 m.
    EXPECT_NEAR(stats.edgeLength.mean, 0.02, 0.15 * 0.02);
    EXPECT_TRUE(stats.isWatertight);
}

TEST_F(StepPipelineTest, DelabellaTessellationToAMeshFile) {
    const tarvo::MeshData written = RunToGlb(R"({"backend": "Delabella"})");
    // Corners are still shared after the round trip through the file. Split by face, the box would
    // have 6 x 4 = 24 vertices and 72 coordinates.
    EXPECT_EQ(written.coordinates.size(), 3u * 8u);
    EXPECT_EQ(written.connectivity.size(), 3u * 12u);
}

} // namespace
} // namespace ordwin::studio::testing
