// Pipeline files run from a model file to files on disk through the stand-in helper, as the
// generation cascade will run them: a sphere 2 m across (an icosphere of 20,480 triangles written
// as OBJ) remeshed, simplified or wrapped, then written as GLB, OBJ or an engine model with a
// baked grid, and the result read back from disk.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "helper_fixture.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "processing_test_util.h"
#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_mesh/mesh_statistics.h"
#include "test_meshes.h"

namespace ordwin::studio::testing {
namespace {

// Measures a mesh, and its distance to the reference, in one call. A failure is recorded as a test
// failure but the statistics are still returned, so checks in the caller may fail as well.
tarvo::mesh::MeshStatistics Statistics(const tarvo::MeshData& mesh, const tarvo::MeshData& reference) {
    const tarvo::MeshDataView view = tarvo::MakeMeshDataView(reference);
    tarvo::Error error;
    const tarvo::mesh::MeshStatistics stats =
        tarvo::mesh::ComputeMeshStatistics(tarvo::MakeMeshDataView(mesh), &view, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return stats;
}

// The folders mirror a model on disk: the pipeline file lies in "intermediates" and the source
// mesh in "render" beside it, so that "../render/sphere.obj" resolves. A test calls Run to write
// and execute a pipeline, then reads the exported file back and compares it with _sphere or with a
// stage's output.
class PipelineRunsTest : public tarvo::mesh::testing::HelperFixture {
protected:
    void SetUp() override {
        // The base class has to be set up first, because the paths below are built on its _folder.
        HelperFixture::SetUp();
        _model = _folder / "model";
        _pipeline = _model / "intermediates" / "sphere.StudioProcessing.json";
        std::filesystem::create_directories(_pipeline.parent_path());
        std::filesystem::create_directories(_model / "render");
        tarvo::Error error;
        // The sphere has a radius of 1 and five subdivisions; each one splits a triangle into
        // four, so the 20 faces of an icosahedron become 20 * 4^5 = 20480.
        WriteMeshObj((_model / "render" / "sphere.obj").string(),
                     tarvo::MakeMeshData(tarvo::mesh::testing::Icosphere(5, 1.0f).View()), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // What the source reads: the sphere in six-digit OBJ text.
        _sphere = LoadRenderModelMesh((_model / "render" / "sphere.obj").string(), error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Three indices make a triangle. The count is checked here so that a changed source shows
        // up in the setup and not as a puzzling distance in a test.
        ASSERT_EQ(_sphere.connectivity.size(), 3u * 20480u);
    }

    // The file of the sphere's source, one processing entry and one export, paths relative to it.
    std::vector<tarvo::MeshData> Run(const std::string& entry, const std::string& method, const std::string& props,
                                     const std::string& exportEntry, const std::string& exportProps) {
        // The method follows from the export entry, as each of the two entries has just one.
        const std::string exportMethod = exportEntry == "Export Mesh File" ? "Mesh File" : "SDF";
        // The stream is a temporary that closes at the end of this statement, so the file is
        // complete before RunPipelineFile opens it. An earlier pipeline file is overwritten.
        std::ofstream(_pipeline) << R"({"modifiers": [
            {"modifier": "Source from Render Model", "method": "From File",
             "properties": {"path": "../render/sphere.obj"}},
            {"modifier": ")" << entry << R"(", "method": ")" << method << R"(", "properties": )" << props << R"(},
            {"modifier": ")" << exportEntry << R"(", "method": ")" << exportMethod
                                 << R"(", "properties": )" << exportProps << "}]}";
        tarvo::Error error;
        const std::vector<tarvo::MeshData> outputs = RunPipelineFile(_pipeline, {}, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        // There is one mesh per modifier in stack order: 0 is the source, 1 the processing step
        // and 2 the export. Tests index the result on that basis.
        EXPECT_EQ(outputs.size(), 3u);
        return outputs;
    }

    // Reads with the same loader that filled _sphere, so both meshes are in the same axes and can
    // be compared directly.
    tarvo::MeshData ReadBack(const std::string& relative) {
        tarvo::Error error;
        const tarvo::MeshData mesh = LoadRenderModelMesh((_model / relative).string(), error);
        EXPECT_TRUE(error.IsOK()) << relative << ": " << error.GetMessage();
        return mesh;
    }

    std::filesystem::path _model;
    std::filesystem::path _pipeline;
    // The source as the pipeline sees it, and the reference for the distances. It is read from the
    // file, so the rounding of the text does not count as an error of the processing.
    tarvo::MeshData _sphere;
};

// With relativeToMeshSize off, edgeSize is a length and not a share of the mesh size: 0.1 m.
constexpr const char* kIsotropic100mm = R"({"edgeSize": 0.1, "relativeToMeshSize": false})";

TEST_F(PipelineRunsTest, IsotropicRemeshToGlb) {
    // The path has no extension; the export adds ".glb", which is the name read back below.
    Run("Remesh", "Incremental Isotropic Remesh", kIsotropic100mm, "Export Mesh File",
        R"({"path": "../out/sphere_iso"})");
    const tarvo::MeshData written = ReadBack("out/sphere_iso.glb");
    const tarvo::mesh::MeshStatistics stats = Statistics(written, _sphere);
    // A unit sphere has an area of about 12.57, and an equilateral triangle with 0.1 m edges one
    // of about 0.00433, which makes some 2900 triangles. The bounds leave room on both sides.
    EXPECT_GE(stats.triangleCount, 2000);
    EXPECT_LE(stats.triangleCount, 5000);
    EXPECT_NEAR(stats.edgeLength.mean, 0.1, 0.015);
    // Flat triangles with 0.1 m edges sink less than 0.002 below a unit sphere, so this limit
    // allows for uneven triangles but not for a visibly shrunken shape.
    EXPECT_LT(stats.hausdorffDistance, 0.02);
    EXPECT_TRUE(stats.isWatertight);
}

TEST_F(PipelineRunsTest, EdgeCollapseToObj) {
    const std::vector<tarvo::MeshData> outputs = Run("Refine Mesh", "Edge Collapse (Simplification)",
                                                     R"({"collapseDistanceMm": 100})", "Export Mesh File",
                                                     R"({"path": "../out/sphere_collapsed.obj"})");
    // Read back in "FUR": the same points as the stage's, to the six digits of the text.
    const tarvo::MeshData written = ReadBack("out/sphere_collapsed.obj");
    // The counts are compared before the distance, because two different triangulations of one
    // surface could also lie close together.
    ASSERT_EQ(written.connectivity.size(), outputs[1].connectivity.size());
    EXPECT_LT(Statistics(written, outputs[1]).hausdorffDistance, 1e-5);
    const tarvo::mesh::MeshStatistics stats = Statistics(written, _sphere);
    // Edges shorter than the collapse distance of 0.1 m must be gone; the small allowance covers
    // the rounding of coordinates in the OBJ text.
    EXPECT_GE(stats.edgeLength.minimum, 0.0999);
    EXPECT_LT(stats.hausdorffDistance, 0.02);
    EXPECT_LT(stats.triangleCount, 20480);
}

TEST_F(PipelineRunsTest, AlphaWrapToGlb) {
    // The method runs at its default properties, and a path that already ends in ".glb" keeps its
    // name.
    Run("Wrap Mesh", "Alpha Wrap", "{}", "Export Mesh File", R"({"path": "../out/sphere_wrapped.glb"})");
    const tarvo::mesh::MeshStatistics stats = Statistics(ReadBack("out/sphere_wrapped.glb"), _sphere);
    EXPECT_TRUE(stats.isWatertight);
    EXPECT_LT(stats.hausdorffDistance, 0.005);
}

TEST_F(PipelineRunsTest, IsotropicRemeshToAnEngineModelWithItsGrid) {
    // The export writes "sphere.tarvo.h5" for this path, and its stage output is a preview mesh,
    // not the mesh it was given.
    const std::vector<tarvo::MeshData> outputs = Run("Remesh", "Incremental Isotropic Remesh", kIsotropic100mm,
                                                     "Export Tarvo Model", R"({"exportPath": "../collision/sphere"})");
    const tarvo::MeshData& remeshed = outputs[1];
    const tarvo::MeshData& preview = outputs[2];
    const std::string path = (_model / "collision" / "sphere.tarvo.h5").string();
    tarvo::Error error;
    const tarvo::ModelData model = tarvo::model_utils::LoadFromFile(path, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_TRUE(model.mesh.has_value());
    ASSERT_TRUE(model.sdf.has_value());
    for (int k = 0; k < 3; ++k) {
        // A sphere is equally wide along each axis, so all three dimensions share one expected
        // value. The tolerance allows for a remeshed surface that is not exactly as wide as the
        // sphere.
        EXPECT_NEAR(model.sdf->dims[k], 87, 2) << k;
    }
    // The preview is the grid's surface, close to what was baked.
    const tarvo::mesh::MeshStatistics previewStats = Statistics(preview, remeshed);
    EXPECT_TRUE(previewStats.isWatertight);
    EXPECT_LT(previewStats.hausdorffDistance, 0.005);

    // Read back through an engine-model source it is the remeshed mesh again.
    std::ofstream(_pipeline) << R"({"modifiers": [{"modifier": "Source from Tarvo Model", "method": "From File",
        "properties": {"path": "../collision/sphere.tarvo.h5"}}]})";
    // The file now holds a source alone, so the run yields one mesh and nothing has been done to
    // it.
    const std::vector<tarvo::MeshData> read = RunPipelineFile(_pipeline, {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    ASSERT_EQ(read.size(), 1u);
    // The triangles must match index for index, which also shows that vertices were neither merged
    // nor reordered. Only the coordinates are given a tolerance, for rounding on the way through
    // the file.
    EXPECT_EQ(read[0].connectivity, remeshed.connectivity);
    ASSERT_EQ(read[0].coordinates.size(), remeshed.coordinates.size());
    for (size_t i = 0; i < remeshed.coordinates.size(); ++i) {
        ASSERT_NEAR(read[0].coordinates[i], remeshed.coordinates[i], 1e-5) << i;
    }
}

} // namespace
} // namespace ordwin::studio::testing
