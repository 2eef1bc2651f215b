// The export methods: output paths and their extensions, the Auto path in and out of the pipeline
// file, what an empty input or a missing path gives, the size estimates, and the engine-model
// export's baked model, which a failed run does not leave behind.

#include <gtest/gtest.h>

#include <picojson.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <array>
#include <string>
#include <vector>

#include "asset_test_util.h"
#include "helper_fixture.h"
#include "meshing/processing_modifiers/export_panel.h"
#include "meshing/processing_modifiers/export_tarvo_model.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "processing_test_util.h"
#include "tarvo_core/reflection/json_form.h"
#include "tarvo_renderer/utils/glb_reader.h"
#include "tarvo_renderer/utils/obj_io.h"
#include "test_meshes.h"

namespace ordwin::studio::testing {
namespace {

// Gives the tests the saved form of a method as a value, so they can look for a key or load it
// into another method.
picojson::value Saved(const MeshProcessingMethod& method) {
    picojson::value out;
    method.SavePropsJson(out);
    return out;
}

bool Has(const picojson::value& object, const char* key) {
    // The type is tested first because picojson does not allow get<object> on a value of another
    // type. A key whose value is null still counts as present.
    return object.is<picojson::object>() && object.get<picojson::object>().count(key) == 1;
}

tarvo::MeshData UnitCube() {
    return tarvo::MakeMeshData(tarvo::mesh::testing::Cube().View());
}

class ProcessingExportsTest : public tarvo::mesh::testing::HelperFixture {};

TEST_F(ProcessingExportsTest, OutputPathsGetTheirExtension) {
    // The mesh export keeps .obj and .glb in any letter case and appends .glb to everything else,
    // so "part.stl" becomes "part.stl.glb". The model export turns a bare .H5 into .tarvo.h5. An
    // empty path stays empty, so that it can still be told from a chosen one.
    const struct {
        const char* entry;
        const char* path;
        const char* output;
    } rows[] = {
        {"Export Mesh File", "out/part", "out/part.glb"},
        {"Export Mesh File", "out/part.OBJ", "out/part.OBJ"},
        {"Export Mesh File", "out/part.Glb", "out/part.Glb"},
        {"Export Mesh File", "part.stl", "part.stl.glb"},
        {"Export Mesh File", "", ""},
        {"Export Tarvo Model", "out/part", "out/part.tarvo.h5"},
        {"Export Tarvo Model", "out/part.H5", "out/part.tarvo.h5"},
        {"Export Tarvo Model", "", ""},
    };
    for (const auto& row : rows) {
        // The two methods store their path under different keys, "path" and "exportPath", so the
        // row's entry decides which JSON is built.
        const bool mesh = std::string(row.entry) == "Export Mesh File";
        const std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier(row.entry);
        // The method belongs to the modifier, so the modifier has to stay alive as long as this
        // reference is used.
        MeshProcessingMethod& method = *modifier->GetSelectedMethod();
        // The path is put into the JSON text without escaping, so a row must not contain a quote
        // or a backslash.
        method.LoadPropsJson(ParseJson(std::string(mesh ? R"({"path": ")" : R"({"exportPath": ")") + row.path + "\"}"));
        EXPECT_TRUE(method.IsExport());
        EXPECT_EQ(method.GetOutputPath(), row.output) << row.entry << " " << row.path;
    }

    // The same rule tested on the function itself: a full .tarvo.h5 ending is kept as typed, even
    // in capitals, a bare .H5 is replaced, and any other ending is kept with the new one added
    // after it.
    const struct {
        const char* path;
        const char* result;
    } extensions[] = {{"", ""},
                      {"a.tarvo.h5", "a.tarvo.h5"},
                      {"a.TARVO.H5", "a.TARVO.H5"},
                      {"a.H5", "a.tarvo.h5"},
                      {"a", "a.tarvo.h5"},
                      {"part.obj", "part.obj.tarvo.h5"}};
    for (const auto& e : extensions) {
        EXPECT_EQ(EnsureTarvoH5Extension(e.path), e.result) << e.path;
    }
}

TEST_F(ProcessingExportsTest, WrittenByTheExtension) {
    const tarvo::MeshData cube = UnitCube();
    const std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier("Export Mesh File");
    MeshProcessingMethod& method = *modifier->GetSelectedMethod();
    // The folders are made first.
    const std::string obj = PathIn("out/deeper/part.OBJ");
    method.LoadPropsJson(ParseJson(R"({"path": ")" + obj + R"(", "color": [0.2, 0.4, 0.6]})"));
    tarvo::Error error;
    // Process hands the mesh on unchanged, so the stage can stand in the middle of a pipeline. The
    // file is the work of Export.
    EXPECT_EQ(method.Process(cube, {}, error), cube);
    method.Export(cube, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // OBJ text back in the file space "FLU": the point (x, y, z) of "FUR" is written as (x, -z, y).
    const std::vector<tarvo_renderer::MeshSection> objSections = tarvo_renderer::ReadObjFromFile(obj.c_str());
    ASSERT_EQ(objSections.size(), 1u);
    EXPECT_EQ(objSections[0].indices.size(), cube.connectivity.size());
    // Sets compare the corner positions without regard to order or repeats, as a reader may list a
    // corner more than once. The index count above covers the number of triangles.
    std::set<std::array<float, 3>> written;
    for (size_t i = 0; i + 3 <= objSections[0].positions.size(); i += 3) {
        const float* p = &objSections[0].positions[i];
        written.insert({p[0], p[1], p[2]});
    }
    std::set<std::array<float, 3>> expected;
    for (size_t i = 0; i < cube.coordinates.size(); i += 3) {
        // For example, (1, 2, 3) is expected as (1, -3, 2). A zero z gives -0.0 here, which
        // compares equal to 0.0 and so does no harm in the set.
        expected.insert({cube.coordinates[i], -cube.coordinates[i + 2], cube.coordinates[i + 1]});
    }
    EXPECT_EQ(written, expected);

    // No known extension: a GLB in "FUR" with the material colour.
    method.LoadPropsJson(ParseJson(R"({"path": ")" + PathIn("out/part") + "\"}"));
    method.Export(cube, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    // The extension is added to the name, so no file may appear under the bare path.
    EXPECT_FALSE(std::filesystem::exists(PathIn("out/part")));
    const std::vector<tarvo_renderer::MeshSection> glb = tarvo_renderer::ReadGlbFromFile(PathIn("out/part.glb").c_str());
    ASSERT_EQ(glb.size(), 1u);
    // Unlike the OBJ, the GLB keeps the axes, and here the positions must match in order and
    // number as well.
    EXPECT_EQ(glb[0].positions, std::vector<float>(cube.coordinates.begin(), cube.coordinates.end()));
    // The second load gave a path and no colour, so the colour from the first load must have been
    // kept. Alpha is 1 because the property has just three components.
    EXPECT_EQ(glb[0].baseColor, (std::array<float, 4>{0.2f, 0.4f, 0.6f, 1.0f}));
    EXPECT_EQ(method.GetDisplayColor(), (tarvo::NdArray<float, 3>{{0.2f, 0.4f, 0.6f}}));
}

TEST_F(ProcessingExportsTest, AutoPathsStayOutOfTheFile) {
    // The test never creates this file: the default paths are worked out from its name alone.
    const std::string source = PathIn("models/cad/part.step");
    const struct {
        const char* entry;
        const char* key;
        std::string derived;
        std::string own;
    } rows[] = {
        {"Export Mesh File", "path", DefaultExportPath(source, "render", ".glb"), PathIn("mine/part.obj")},
        {"Export Tarvo Model", "exportPath", DefaultExportPath(source, "collision", ".tarvo.h5"),
         PathIn("mine/part.tarvo.h5")},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        // An empty default would make the checks below meaningless, since searching a string for
        // an empty one always succeeds.
        ASSERT_FALSE(row.derived.empty());
        const std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier(row.entry);
        MeshProcessingMethod& method = *modifier->GetSelectedMethod();
        EXPECT_TRUE(method.GetPathPropertyNames() == std::vector<std::string_view>{row.key});
        // Auto: the path follows the source and is not saved, though the settings key holds it.
        method.UpdateDefaultOutputPath(source);
        EXPECT_EQ(method.GetOutputPath(), row.derived);
        EXPECT_NE(method.GetPropsJson({}).find(row.derived), std::string::npos);
        const picojson::value autoSaved = Saved(method);
        // If the derived path were saved, it would come back as a path of the user's own and no
        // longer follow the source.
        EXPECT_FALSE(Has(autoSaved, row.key));
        // Read back it is Auto again.
        const std::unique_ptr<MeshProcessingModifier> reread = CreateModifier(row.entry);
        // The loaded JSON lacks the path key, and that absence is what leaves Auto on. The update
        // on the next line can then derive the path again.
        reread->GetSelectedMethod()->LoadPropsJson(autoSaved);
        reread->GetSelectedMethod()->UpdateDefaultOutputPath(source);
        EXPECT_EQ(reread->GetSelectedMethod()->GetOutputPath(), row.derived);
        EXPECT_FALSE(Has(Saved(*reread->GetSelectedMethod()), row.key));

        // A stored path turns Auto off: saved, and no longer derived.
        const std::string& own = row.own;
        method.LoadPropsJson(ParseJson(std::string("{\"") + row.key + "\": \"" + own + "\"}"));
        // A different source on purpose: were Auto still on, the output path would now be derived
        // from other/model.glb instead of staying the stored one.
        method.UpdateDefaultOutputPath(PathIn("other/model.glb"));
        EXPECT_EQ(method.GetOutputPath(), own);
        const picojson::value saved = Saved(method);
        // Asserted rather than expected, because the next line reads the value as a string and
        // that needs the key to be there.
        ASSERT_TRUE(Has(saved, row.key));
        EXPECT_EQ(saved.get(row.key).get<std::string>(), own);
    }
}

TEST_F(ProcessingExportsTest, EmptyInputsAndMissingPaths) {
    tarvo::MeshData empty;
    tarvo::MeshData points;
    // Two points without triangles. They must be refused just like the mesh with nothing in it, so
    // having coordinates is not enough to count as input.
    points.nodesPerElement = 3;
    points.coordinates = {0, 0, 0, 1, 0, 0};

    const std::unique_ptr<MeshProcessingModifier> meshExport = CreateModifier("Export Mesh File");
    MeshProcessingMethod& mesh = *meshExport->GetSelectedMethod();
    const std::string glb = PathIn("out/empty.glb");
    for (const tarvo::MeshData* input : {&empty, &points}) {
        mesh.LoadPropsJson(ParseJson(R"({"path": ")" + glb + "\"}"));
        tarvo::Error error;
        mesh.Process(*input, {}, error);
        mesh.Export(*input, error);
        EXPECT_STREQ(error.GetMessage(), "Export Mesh File: input mesh is empty.");
        StageStatistics stats;
        mesh.AddStatistics(stats);
        // The mesh export reports a size even for empty input, namely 0 bytes. The model export
        // further down reports no size at all until it has a grid.
        EXPECT_TRUE(stats.hasFileSize);
        EXPECT_EQ(stats.fileSizeBytes, 0);
        EXPECT_EQ(stats.fileSizeLabel, "Est. Export Size");
    }
    EXPECT_FALSE(std::filesystem::exists(PathIn("out"))) << "nothing written, not even the folder";
    mesh.LoadPropsJson(ParseJson(R"({"path": ""})"));
    tarvo::Error noPath;
    // The mesh is valid here, which leaves the missing path as the one reason to fail.
    mesh.Export(UnitCube(), noPath);
    EXPECT_STREQ(noPath.GetMessage(), "Export Mesh File: set an output path first.");

    // The estimate follows the format of the path.
    const tarvo::MeshData cube = UnitCube();
    // These relative paths are never written to, because the loop stops at Process and
    // AddStatistics. The estimate is available before any export.
    for (const char* path : {"a.glb", "a.OBJ"}) {
        mesh.LoadPropsJson(ParseJson(std::string(R"({"path": ")") + path + "\"}"));
        tarvo::Error error;
        mesh.Process(cube, {}, error);
        StageStatistics stats;
        mesh.AddStatistics(stats);
        // The ending is compared without regard to case, so "a.OBJ" is expected to use the OBJ
        // estimate and "a.glb" the GLB one.
        EXPECT_EQ(stats.fileSizeBytes, EndsWithNoCase(path, ".obj") ? EstimateObjSize(cube) : EstimateGlbSize(cube));
    }

    const std::unique_ptr<MeshProcessingModifier> tarvoExport = CreateModifier("Export Tarvo Model");
    MeshProcessingMethod& model = *tarvoExport->GetSelectedMethod();
    EXPECT_TRUE(model.HasInputVisualization());
    EXPECT_STREQ(model.GetInputVisualizationLabel(), "Tarvo Model Visualization");
    EXPECT_STREQ(model.GetOutputVisualizationLabel(), "SDF Visualization");
    EXPECT_FALSE(model.GetDisplayColor().has_value());
    model.LoadPropsJson(ParseJson(R"({"exportPath": ")" + PathIn("out/empty.tarvo.h5") + "\"}"));
    tarvo::Error processError;
    EXPECT_EQ(model.Process(empty, {}, processError), tarvo::MeshData());
    EXPECT_STREQ(processError.GetMessage(), "Export Tarvo Model: no input geometry.");
    tarvo::Error exportError;
    // The message is about the SDF and not the mesh: Export depends on what an earlier successful
    // Process has baked, and here there was none.
    model.Export(empty, exportError);
    EXPECT_STREQ(exportError.GetMessage(), "Export Tarvo Model: generate the SDF before exporting.");
    StageStatistics stats;
    model.AddStatistics(stats);
    EXPECT_FALSE(stats.hasSdfGrid || stats.hasFileSize);
    EXPECT_EQ(stats.fileSizeBytes, 0);
    // Now both the path and the SDF are missing. The expected message names the path, so the path
    // has to be checked first.
    model.LoadPropsJson(ParseJson(R"({"exportPath": ""})"));
    tarvo::Error noExportPath;
    model.Export(empty, noExportPath);
    EXPECT_STREQ(noExportPath.GetMessage(), "Export Tarvo Model: set a .tarvo.h5 export path first.");
    EXPECT_FALSE(std::filesystem::exists(PathIn("out")));
    EXPECT_EQ(Starts(), 0);
}

TEST_F(ProcessingExportsTest, AFailedBakeLeavesNoModelBehind) {
    const std::unique_ptr<MeshProcessingModifier> modifier = CreateModifier("Export Tarvo Model");
    MeshProcessingMethod& method = *modifier->GetSelectedMethod();
    const std::string path = PathIn("collision/cube.tarvo.h5");
    method.LoadPropsJson(ParseJson(R"({"exportPath": ")" + path + "\"}"));
    const tarvo::MeshData cube = UnitCube();
    tarvo::Error error;
    // Process does the baking and returns a mesh to show. The grid stays with the method, where
    // AddStatistics and Export find it.
    const tarvo::MeshData preview = method.Process(cube, {}, error);
    ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    EXPECT_FALSE(preview.connectivity.empty());
    StageStatistics stats;
    method.AddStatistics(stats);
    ASSERT_TRUE(stats.hasSdfGrid);
    ASSERT_TRUE(stats.hasFileSize);
    // Widened before multiplying, so a large grid cannot overflow int. A grid of 6 by 6 by 6 would
    // give 216 values.
    const int64_t values =
        int64_t(stats.sdfGridSize[0]) * int64_t(stats.sdfGridSize[1]) * int64_t(stats.sdfGridSize[2]);
    EXPECT_GE(stats.sdfGridSize[0], 6);
    // The estimate depends on both the mesh and the number of grid values, so the test rebuilds it
    // from the reported grid size.
    EXPECT_EQ(stats.fileSizeBytes, EstimateTarvoModelSize(cube, values));
    EXPECT_EQ(stats.fileSizeLabel, "Est. Export Size");

    // The next run fails: nothing is left to write, whatever the mesh handed to Export.
    tarvo::Error failed;
    // The same method is used again, so it still holds the cube's grid when this run starts. The
    // failure has to drop it, or the export below would write a model from the earlier run.
    method.Process(tarvo::MeshData(), {}, failed);
    EXPECT_FALSE(failed.IsOK());
    tarvo::Error exportError;
    // Handing over the very cube that was baked before must not help, as the mesh argument cannot
    // stand in for the lost grid.
    method.Export(cube, exportError);
    EXPECT_STREQ(exportError.GetMessage(), "Export Tarvo Model: generate the SDF before exporting.");
    EXPECT_FALSE(std::filesystem::exists(path));
    // A fresh object, so flags set by the first run cannot be mistaken for what the method reports
    // now.
    StageStatistics after;
    method.AddStatistics(after);
    EXPECT_FALSE(after.hasSdfGrid || after.hasFileSize);
}

// "Browse" through the studio's own save dialog, which answers in a later frame.
using ExportBrowseTest = StartedStudioTest;

// Plays the user by calling the dialog directly: Cancel, or SetFileName followed by Accept. The
// browser is asked for its answer afterwards, and one browser is opened several times to show that
// it can be reused.
TEST_F(ExportBrowseTest, TheDialogOpensAtTheStartPathAndAnswersOnce) {
    FileDialog& dialog = _studio->GetFileDialog();
    const std::filesystem::path start = _workspace / "model" / "render" / "part.glb";
    {
        // Lives in an inner scope so that it is destroyed while its last dialog is still open.
        ExportPathBrowser browser;
        browser.Open(nullptr, "Export Mesh", {"*.obj", "*.glb"}, "Mesh (*.obj, *.glb)", start.string());
        EXPECT_FALSE(dialog.IsOpen()) << "nothing without the studio";

        browser.Open(_studio.get(), "Export Mesh", {"*.obj", "*.glb"}, "Mesh (*.obj, *.glb)", start.string());
        ASSERT_TRUE(dialog.IsOpen());
        EXPECT_EQ(dialog.GetTitle(), "Export Mesh");
        // Its folders are made first, so the dialog opens in them.
        EXPECT_TRUE(std::filesystem::is_directory(start.parent_path()));
        EXPECT_EQ(dialog.GetFolder(), tarvo::Path(start.parent_path()));
        // The patterns ignore letter case, so "*.obj" also lets "a.OBJ" through.
        EXPECT_TRUE(dialog.MatchesPatterns("a.OBJ") && dialog.MatchesPatterns("b.glb"));
        EXPECT_FALSE(dialog.MatchesPatterns("c.stl"));
        dialog.Cancel();
        // Cancelling gives the same empty result as having no answer yet, so a caller needs no
        // separate case for it.
        EXPECT_EQ(browser.TakeAnswer(), std::nullopt);

        browser.Open(_studio.get(), "Export Mesh", {"*.obj", "*.glb"}, "Mesh (*.obj, *.glb)", start.string());
        dialog.SetFileName("chosen.obj");
        dialog.Accept();
        // The answer is the dialog's folder joined with the typed name, so "chosen.obj" takes the
        // place of the suggested "part.glb".
        EXPECT_EQ(browser.TakeAnswer(), std::optional<std::string>((start.parent_path() / "chosen.obj").string()));
        EXPECT_EQ(browser.TakeAnswer(), std::nullopt) << "taken once";

        // A browser gone before the answer: the dialog still closes.
        browser.Open(_studio.get(), "Export Tarvo Model", {"*.h5"}, "Tarvo Model (*.tarvo.h5)", start.string());
    }
    // The browser that opened this dialog no longer exists, so accepting must work without
    // reaching back into it. The test can just check that the dialog closes.
    dialog.SetFileName("late.tarvo.h5");
    dialog.Accept();
    EXPECT_FALSE(dialog.IsOpen());
}

} // namespace
} // namespace ordwin::studio::testing
