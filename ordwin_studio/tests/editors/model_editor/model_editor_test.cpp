// The model editor tab: its statistics texts, the family it fills in, the pipeline file's states,
// hot reload, reference models and the Hausdorff worker.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <imgui.h>
#include <imgui_internal.h>

#include "assets/cad_model_asset.h"
#include "assets/render_model_asset.h"
#include "assets/tarvo_model_asset.h"
#include "child_processes.h"
#include "editors/model_editor/model_statistics.h"
#include "editors/model_editor/stage_visualization.h"
#include "meshing/processing_modifiers/processing_mesh_utils.h"
#include "model_editor_test_util.h"
#include "tarvo_mesh/mesh_statistics.h"
#include "tarvo_renderer/mesh/mesh.h"
#include "ui_probe.h"

#include <filament/Engine.h>
#include <filament/Material.h>
#include <filament/MaterialInstance.h>
#include <filament/RenderableManager.h>

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;
namespace fs = std::filesystem;

// The eight corners are shared by all twelve triangles, two per face and wound to face outwards.
// Sharing is what closes the mesh: each edge then belongs to two triangles, giving 12 cube edges
// plus 6 face diagonals, 18 in all.
tarvo_renderer::MeshSection UnitCubeSection() {
    tarvo_renderer::MeshSection cube;
    cube.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0, 0, 0, 1, 1, 0, 1, 1, 1, 1, 0, 1, 1};
    cube.indices = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                    3, 7, 6, 3, 6, 2, 0, 4, 7, 0, 7, 3, 1, 2, 6, 1, 6, 5};
    return cube;
}

// A right triangle with unit legs whose right-angled corner sits at x on the x axis. It has three
// open edges and no normals; a test that needs normals adds them.
tarvo_renderer::MeshSection Triangle(float x) {
    tarvo_renderer::MeshSection triangle;
    triangle.positions = {x, 0, 0, x + 1, 0, 0, x, 1, 0};
    triangle.indices = {0, 1, 2};
    return triangle;
}

TEST(ModelStatisticsTest, MeshTextsAsTheViewerShowsThem) {
    // The expected numbers follow from 12 edges of length 1 and 6 diagonals of 1.4142: the mean is
    // (12 + 8.4853) / 18 = 1.1381. Each triangle has angles 90, 45 and 45, so the mean is 60 and
    // the deviation is sqrt((900 + 225 + 225) / 3) = 21.21, dividing by the count and not by the
    // count less one.
    EXPECT_EQ(FormatMeshStatistics({UnitCubeSection()}),
              "Vertices:     8\nEdges:        18\nTriangles:    12\nWatertight:   yes\n"
              "AABB (m):     1.0000 x 1.0000 x 1.0000\n"
              "Edge len (m): mean 1.1381  std 0.1953  min 1.0000  max 1.4142\n"
              "Angle (deg):  mean 60.00  std 21.21  min 45.00  max 90.00");
    const std::string one = FormatMeshStatistics({Triangle(0)});
    EXPECT_TRUE(HasLine(one, "Vertices:     3")) << one;
    EXPECT_TRUE(HasLine(one, "Edges:        3")) << one;
    EXPECT_TRUE(HasLine(one, "Triangles:    1")) << one;
    // Sections are not merged, even where they could be.
    const std::string two = FormatMeshStatistics({Triangle(0), Triangle(0)});
    // The two triangles coincide exactly, so merging equal corners would give 3 vertices and 3
    // edges; the doubled counts show that each section is counted by itself.
    EXPECT_TRUE(HasLine(two, "Vertices:     6")) << two;
    EXPECT_TRUE(HasLine(two, "Edges:        6")) << two;
    EXPECT_EQ(FormatMeshStatistics({}), "No mesh.");
    tarvo_renderer::MeshSection broken = Triangle(0);
    // Index 7 points past the three vertices, whose valid indices are 0 to 2. The whole text is
    // replaced by a message, with no partial counts.
    broken.indices = {0, 1, 7};
    EXPECT_EQ(FormatMeshStatistics({broken}), "Statistics unavailable.");
}

TEST(ModelStatisticsTest, ComposedTextHasItsOptionalLines) {
    // The rows cover the unit borders: 1023 is still bytes, 1536 / 1024 gives 1.5 KB, and 2048 TB
    // stays in TB because that is the largest unit used. The shifted values are cast to int64_t
    // first, since shifting a plain int by 40 bits is undefined.
    const struct {
        int64_t bytes;
        const char* shown;
    } sizes[] = {{0, "0 B"}, {512, "512 B"}, {1023, "1023 B"}, {1536, "1.5 KB"}, {3 * 1024 * 1024, "3.0 MB"},
                 {int64_t(5) << 40, "5.0 TB"}, {int64_t(2048) << 40, "2048.0 TB"}};
    for (const auto& size : sizes) {
        EXPECT_EQ(FormatByteSize(size.bytes), size.shown) << size.bytes;
    }
    // A fresh StageStatistics has no file size, no grid and no distance, so the composed text is
    // the mesh text alone.
    StageStatistics stats;
    stats.meshText = "No mesh.";
    ComposeStatisticsText(stats);
    EXPECT_EQ(stats.displayText, "No mesh.");
    stats.hasFileSize = true;
    stats.fileSizeBytes = 1536;
    stats.hasSdfGrid = true;
    stats.sdfGridSize = tarvo::NdArray<int32_t, 3>{{4, 5, 6}};
    stats.hausdorffDistance = 0.0012346;
    // Composing builds displayText anew from the fields, so calling it again after a change
    // replaces the text and appends nothing. File size and grid go above the mesh text and the
    // distance below it, rounded to six decimals: 0.0012346 becomes 0.001235.
    ComposeStatisticsText(stats);
    EXPECT_EQ(stats.displayText, "File Size: 1.5 KB\nSDF grid:     4 x 5 x 6\nNo mesh.\nHausdorff (m): 0.001235");
    stats.fileSizeLabel = "Est. Export Size";
    // Zero is a real distance, that of two identical surfaces, and must still get its line. "No
    // distance" therefore needs a value other than zero; the modifiers' buffers use -1.
    stats.hausdorffDistance = 0.0;
    ComposeStatisticsText(stats);
    EXPECT_EQ(stats.displayText, "Est. Export Size: 1.5 KB\nSDF grid:     4 x 5 x 6\nNo mesh.\nHausdorff (m): 0.000000");

    const fs::path file = fs::temp_directory_path() / "model_statistics_size.bin";
    // The stream is a temporary, destroyed at the end of this statement. That flushes and closes
    // the file, so its full 1536 bytes are on disk before the size is read.
    std::ofstream(file, std::ios::binary) << std::string(1536, 'x');
    EXPECT_EQ(GetFileSize(file.string()), 1536);
    fs::remove(file);
    // A missing file and an empty path give no value instead of 0, which keeps them apart from a
    // file that exists but is empty.
    EXPECT_FALSE(GetFileSize(file.string()).has_value());
    EXPECT_FALSE(GetFileSize("").has_value());
}

TEST(ModelStatisticsTest, StatsBoxIsAtMostTenLinesHigh) {
    // The first line stands without a newline and the loop adds 24 more, so 24 newlines make 25
    // lines. An empty text counts as 0 lines, not 1.
    std::string text = "line";
    for (int i = 1; i < 25; ++i) {
        text += "\nline";
    }
    EXPECT_EQ(CountTextLines(text), 25);
    EXPECT_EQ(CountTextLines(""), 0);
    // The height is lines times line height plus the padding twice. 25 lines are capped at ten: 10
    // * 13 + 2 * 3 = 136. Seven lines are under the cap: 7 * 13 + 6 = 97.
    EXPECT_FLOAT_EQ(StatsBoxHeight(25, 13.0f, 3.0f), 136.0f);
    EXPECT_FLOAT_EQ(StatsBoxHeight(7, 13.0f, 3.0f), 97.0f);
}

TEST(ModelStatisticsTest, TransformScalesThenRotatesThenMovesAndTurnsNormals) {
    tarvo_renderer::MeshSection section = Triangle(1);
    section.normals = {0, 0, 1, 0, 0, 1, 0, 0, 1};
    std::vector<tarvo_renderer::MeshSection> sections{section};
    // A quarter turn about z: x goes to y.
    const float s = std::sqrt(0.5f);
    // The first corner (1, 0, 0) is scaled to (2, 0, 0), turned to (0, 2, 0) and moved to (0, 2,
    // 5). Moving before scaling would put z at 10. The quaternion is in x, y, z, w order; both s
    // are the sine and cosine of 45 degrees, half the turn.
    TransformSections(sections, tarvo::NdArray<float, 3>{{2, 2, 2}}, tarvo::Quaternion{0, 0, s, s},
                      tarvo::NdArray<float, 3>{{0, 0, 5}});
    EXPECT_NEAR(sections[0].positions[0], 0.0f, 1e-6f);
    EXPECT_NEAR(sections[0].positions[1], 2.0f, 1e-6f);
    EXPECT_NEAR(sections[0].positions[2], 5.0f, 1e-6f);
    // The normal lies along the rotation axis, so the turn leaves it alone. It must also stay at
    // length 1 despite the scale of 2, and must not pick up the translation of 5.
    EXPECT_NEAR(sections[0].normals[2], 1.0f, 1e-6f);
}

// A model family folder: render/part.glb, collision/part.tarvo.h5 with an SDF, cad/PART.STL.
class ModelEditorTest : public StartedStudioTest {
protected:
    // The base set-up has to run first because the family is built under _workspace, which this
    // class does not assign. The CAD file is left out here; tests that want one call WriteCadStl
    // before they open the family.
    void SetUp() override {
        StartedStudioTest::SetUp();
        _family = _workspace / "part";
        WriteGlbCube(_family / "render" / "part.glb", 1.0f);
        WriteEngineModelWithSdf(_family / "collision" / "part.tarvo.h5");
    }
    // Uses EXPECT because a gtest ASSERT cannot be used in a function that returns a value. A
    // failed open therefore does not stop the test here, and callers should check the pointer
    // before using it.
    ModelEditor* Open(const fs::path& path) {
        EXPECT_TRUE(_studio->OpenFile(tarvo::Path(path)));
        return LastModelEditor(*_studio);
    }
    // A binary STL of the unit cube in the CAD role folder.
    void WriteCadStl(const std::string& name) {
        // The cube takes a detour through an OBJ file so that its triangles come from the studio's
        // own reader.
        WriteObjCube(_workspace / "scratch.obj");
        std::vector<tarvo_renderer::MeshSection> sections = ReadRenderModelSections((_workspace / "scratch.obj").string());
        // A failed ASSERT leaves just this helper; the calling test carries on without the STL
        // file.
        ASSERT_EQ(sections.size(), 1u);
        const auto& s = sections[0];
        fs::create_directories(_family / "cad");
        std::ofstream out(_family / "cad" / name, std::ios::binary);
        // Binary STL starts with an 80-byte header and a 4-byte triangle count, followed by 50
        // bytes per triangle. Twelve triangles would make 84 + 600 = 684 bytes. The header is
        // blank because text STL files begin with the word "solid".
        out << std::string(80, ' ');
        const uint32_t count = static_cast<uint32_t>(s.indices.size() / 3);
        out.write(reinterpret_cast<const char*>(&count), 4);
        for (uint32_t t = 0; t < count; ++t) {
            // A zero normal is the usual STL way to leave the facing to the order of the corners.
            const float normal[3] = {0, 0, 0};
            out.write(reinterpret_cast<const char*>(normal), 12);
            for (int k = 0; k < 3; ++k) {
                // STL has no shared vertices, so each index is resolved and its corner written out
                // in full: 3 * index is the corner's x, and 12 bytes take x, y and z together.
                out.write(reinterpret_cast<const char*>(&s.positions[3 * s.indices[3 * t + k]]), 12);
            }
            const uint16_t attributes = 0;
            out.write(reinterpret_cast<const char*>(&attributes), 2);
        }
    }
    // Where the pipeline of the family's main model is kept. This only composes the path; several
    // tests rely on the file being absent until the editor writes it.
    fs::path PipelineFile() const { return _family / "intermediates" / "part.StudioProcessing.json"; }

    fs::path _family;
};

TEST_F(ModelEditorTest, OpeningARenderModelFillsTheFamilyAndShowsOnlyItsSurface) {
    // Must come before Open, since the slots are filled from the files found when the model is
    // opened.
    WriteCadStl("part.stl");
    ModelEditor* editor = Open(_family / "render" / "part.glb");
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->GetTabDisplayName(), "part");
    EXPECT_EQ(editor->GetOpenedKind(), AssetKind::RenderModel);
    EXPECT_FALSE(editor->IsOpenedOnItsOwn());
    EXPECT_EQ(fs::path(editor->CadModelPath()), _family / "cad" / "part.stl");
    EXPECT_EQ(fs::path(editor->RenderModelPath()), _family / "render" / "part.glb");
    EXPECT_EQ(fs::path(editor->TarvoModelPath()), _family / "collision" / "part.tarvo.h5");
    ASSERT_NE(editor->GetCadModelAsset(), nullptr);
    ASSERT_NE(editor->GetTarvoModelAsset(), nullptr);
    EXPECT_EQ(fs::path(editor->GetAttachedPipelinePath()), PipelineFile());
    // Only the opened model's surface shows.
    EXPECT_TRUE(editor->RenderDisplay().showSurface);
    EXPECT_FALSE(editor->CadDisplay().showSurface);
    EXPECT_FALSE(editor->TarvoDisplay().showSurface);
    EXPECT_FALSE(editor->TarvoDisplay().showWireframe);
    // The STL CAD model came without a batch; the SDF surface is built and counted.
    EXPECT_FALSE(_studio->IsTaskBatchRunning());
    ASSERT_FALSE(editor->GetCadSourceSections().empty());
    EXPECT_TRUE(HasLine(editor->CadDisplay().stats.displayText, "AABB (m):     1.0000 x 1.0000 x 1.0000"))
        << editor->CadDisplay().stats.displayText;
    // The SDF surface object exists although the Tarvo model is not the one opened and its own
    // surface is hidden.
    EXPECT_NE(editor->SdfDisplay().surfaceObject, nullptr);
    EXPECT_NE(editor->SdfDisplay().stats.displayText.find("SDF grid:     "), std::string::npos);
    EXPECT_NE(editor->RenderDisplay().stats.displayText.find("File Size: "), std::string::npos);
    // An asset counts as being edited when it sits in a slot, even if another model of the family
    // was the one opened.
    EXPECT_TRUE(editor->IsEditingAsset(editor->GetCadModelAsset()));
    // "Scale" doubles the extents.
    editor->CadScale() = tarvo::NdArray<float, 3>{{2, 2, 2}};
    editor->ApplyCadTransform();
    EXPECT_TRUE(HasLine(editor->CadDisplay().stats.displayText, "AABB (m):     2.0000 x 2.0000 x 2.0000"));
    // Opening a slotted model again shows only that model.
    _studio->OpenAssetInEditor(editor->GetTarvoModelAsset());
    // The existing tab is reused, so the editor pointer is still valid for the checks below.
    EXPECT_EQ(_studio->GetEditors().size(), 1u);
    EXPECT_FALSE(editor->RenderDisplay().showSurface);
    EXPECT_TRUE(editor->TarvoDisplay().showSurface);
    // The wireframe comes on along with the surface for an opened Tarvo model; it was off while
    // the render model was the opened one.
    EXPECT_TRUE(editor->TarvoDisplay().showWireframe);
    // Nothing was edited but the CAD scale: closing writes it.
    _studio->CloseEditor(0);
    EXPECT_TRUE(fs::exists(PipelineFile()));

    // An STL of any letter case is read at once; the camera frames it when nothing else is slotted.
    WriteCadStl("PART.STL");
    // WriteCadStl writes into the family's cad folder, so the file is moved to a folder without
    // siblings. There the CAD slot is the only one to fill.
    fs::create_directories(_workspace / "upper");
    fs::rename(_family / "cad" / "PART.STL", _workspace / "upper" / "PART.STL");
    ModelEditor* upper = Open(_workspace / "upper" / "PART.STL");
    ASSERT_NE(upper, nullptr);
    EXPECT_FALSE(_studio->IsTaskBatchRunning());
    EXPECT_FALSE(upper->GetCadSourceSections().empty());
    EXPECT_FALSE(upper->GetCadModelAsset()->GetMeshSections().empty());
}

// The CAD slot takes STEP and STL files alike: the heading over its mesh controls names the one
// slotted.
TEST_F(ModelEditorTest, TheCadSectionOfAnStlIsHeadedStlToMesh) {
    WriteCadStl("part.stl");
    ModelEditor* editor = Open(_family / "cad" / "part.stl");
    ASSERT_NE(editor, nullptr);
    ASSERT_NE(editor->GetCadModelAsset(), nullptr);
    // The frame is driven by hand: input first, then NewFrame, the window and EndFrame. The mouse
    // is placed outside the display so that nothing is hovered, and the window is made tall
    // because ImGui skips text that falls outside the visible area.
    SetFrameInput(ImVec2(1280.0f, 900.0f), ImVec2(-50.0f, -50.0f), false);
    ImGui::NewFrame();
    ImGui::SetNextWindowSize(ImVec2(600.0f, 880.0f));
    bool open = true;
    editor->ShowModelViewerWindow(&open);
    ImGui::EndFrame();
    const std::string text = DrawnText("Model Viewer");
    EXPECT_NE(text.find("STL->Mesh"), std::string::npos) << text;
    // Both headings are checked, since finding the STL one alone would not show that the STEP one
    // is gone.
    EXPECT_EQ(text.find("STEP->Mesh"), std::string::npos) << text;
}

TEST_F(ModelEditorTest, ASecondFileOfTheRoleOpensOnItsOwn) {
    // Now two files named "part" share the render role. The GLB remains the family's model, so
    // opening the OBJ must not pull in the CAD and Tarvo models.
    WriteObjCube(_family / "render" / "part.obj");
    ModelEditor* editor = Open(_family / "render" / "part.obj");
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->IsOpenedOnItsOwn());
    EXPECT_TRUE(editor->CadModelPath().empty());
    EXPECT_TRUE(editor->TarvoModelPath().empty());
    // In the expected message primary holds the file that was opened, the OBJ, and own the GLB
    // that the family associates with.
    const std::string primary = (_family / "render" / "part.obj").string();
    const std::string own = (_family / "render" / "part.glb").string();
    EXPECT_TRUE(Logged(LogChannel::Warning, "Opened '" + primary + "' on its own: '" + own +
                                                "' is the model the rest of 'part' associates with, so no other "
                                                "slots were filled."));
    // The path keeps the role folder and the full file name with its extension. That way the OBJ
    // does not share a pipeline file with the GLB, which uses part.StudioProcessing.json.
    EXPECT_EQ(fs::path(editor->GetAttachedPipelinePath()),
              _family / "intermediates" / "render" / "part.obj.StudioProcessing.json");
    // An engine model without an SDF shows no SDF line and no SDF surface.
    WriteEngineModel(_workspace / "plain" / "plain.tarvo.h5", false);
    ModelEditor* plain = Open(_workspace / "plain" / "plain.tarvo.h5");
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(plain->SdfDisplay().surfaceObject, nullptr);
    EXPECT_EQ(plain->SdfDisplay().stats.displayText, "");
    EXPECT_EQ(plain->TarvoDisplay().stats.displayText.find("SDF grid:"), std::string::npos);
    EXPECT_TRUE(plain->TarvoDisplay().showSurface);
}

// The blocks run in order on one pipeline file and each starts from what the last one left: none,
// none again, then a file with one reference model, which the last block overwrites with text that
// cannot be parsed.
TEST_F(ModelEditorTest, PipelineFileStates) {
    const fs::path glb = _family / "render" / "part.glb";
    {
        SCOPED_TRACE("no file: nothing logged, nothing written while unedited");
        // Counted before opening, so that warnings logged earlier do not matter; only the
        // difference is checked.
        const size_t before = Count(LogChannel::Warning);
        ModelEditor* editor = Open(glb);
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(Count(LogChannel::Warning), before);
        EXPECT_FALSE(Logged(LogChannel::Info, "processing pipeline"));
        _studio->CloseEditor(0);
        EXPECT_FALSE(fs::exists(PipelineFile()));
    }
    {
        SCOPED_TRACE("an edit writes it, back to the default removes it");
        ModelEditor* editor = Open(glb);
        editor->AddReferenceModel(false);
        ASSERT_TRUE(fs::exists(PipelineFile()));
        // Removing the one reference model brings the state back to the default. A default state
        // is represented by having no file, so the save deletes it.
        editor->RemoveReferenceModel(0);
        EXPECT_FALSE(fs::exists(PipelineFile()));
        EXPECT_TRUE(Logged(LogChannel::Info, "Removed redundant processing pipeline '" + PipelineFile().string() +
                                                 "' (state reset to default)."));
        _studio->CloseEditor(0);
        EXPECT_FALSE(fs::exists(PipelineFile()));
    }
    {
        SCOPED_TRACE("a loaded, unedited file keeps its write time through shutdown");
        ModelEditor* editor = Open(glb);
        editor->AddReferenceModel(false);
        _studio->CloseEditor(0);
        // The file is dated back an hour so that any rewrite shows as a clear jump in time, even
        // on file systems with coarse time stamps.
        const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
        fs::last_write_time(PipelineFile(), old);
        editor = Open(glb);
        ASSERT_EQ(editor->GetReferenceModels().size(), 1u);
        EXPECT_TRUE(Logged(LogChannel::Info, "Loaded processing pipeline from '" + PipelineFile().string() +
                                                 "' (0 modifiers, 1 reference models)."));
        _studio->CloseEditor(0);
        EXPECT_EQ(fs::last_write_time(PipelineFile()), old);
    }
    {
        SCOPED_TRACE("a file that fails to load is never written");
        std::ofstream(PipelineFile()) << "not a pipeline";
        ModelEditor* editor = Open(glb);
        EXPECT_TRUE(editor->HasPipelineLoadFailed());
        EXPECT_TRUE(Logged(LogChannel::Warning, "Failed to load processing pipeline '" + PipelineFile().string() +
                                                    "'; starting empty."));
        // Two kinds of edit are tried: adding a reference model, which otherwise saves at once,
        // and a changed scale, which otherwise is saved on closing. After a failed load neither
        // may replace the content on disk.
        editor->AddReferenceModel(true);
        editor->CadScale() = tarvo::NdArray<float, 3>{{3, 3, 3}};
        _studio->CloseEditor(0);
        std::ifstream in(PipelineFile());
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "not a pipeline");
    }
}

TEST_F(ModelEditorTest, ReferenceModelsAreAddedPlacedAndSaved) {
    ModelEditor* editor = Open(_family / "render" / "part.glb");
    ASSERT_NE(editor, nullptr);
    // Ids rise in the order of creation and are independent of the position in the list. Passing
    // true puts the new model at the front and false at the end, so the third one made comes
    // first.
    const uint64_t first = editor->AddReferenceModel(false).id;
    const uint64_t second = editor->AddReferenceModel(false).id;
    const uint64_t top = editor->AddReferenceModel(true).id;
    const uint64_t bottom = editor->AddReferenceModel(false).id;
    EXPECT_LT(first, second);
    EXPECT_LT(second, top);
    EXPECT_LT(top, bottom);
    // Reads the list anew at each call, so the same lambda serves before and after a move.
    const auto order = [&] {
        std::vector<uint64_t> ids;
        for (const ReferenceModel& reference : editor->GetReferenceModels()) {
            ids.push_back(reference.id);
        }
        return ids;
    };
    EXPECT_EQ(order(), (std::vector<uint64_t>{top, first, second, bottom}));
    // Written at once, with the default colour in its shortest form.
    std::ifstream in(PipelineFile());
    const std::string text(std::istreambuf_iterator<char>(in), {});
    // The comma and line break after the digits prove that nothing follows them. A float 0.55
    // widened to double would otherwise be written as 0.550000011920929.
    EXPECT_NE(text.find("0.75,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0.55,\n"), std::string::npos) << text;
    EXPECT_NE(text.find("0.85"), std::string::npos) << text;
    EXPECT_NE(text.find("\"type\": \"RenderModel\""), std::string::npos);
    // The model is taken out at index 0 and put back at index 3, its index in the resulting list;
    // the others keep their relative order.
    editor->MoveReferenceModel(0, 3);
    EXPECT_EQ(order(), (std::vector<uint64_t>{first, second, bottom, top}));
    // Index 7 is outside the list of four and is ignored.
    editor->RemoveReferenceModel(7);
    EXPECT_EQ(order().size(), 4u);

    // A render reference: its own materials at full opacity, a see-through mesh of its sections at 0.5.
    ReferenceModel& reference = editor->GetReferenceModels()[0];
    reference.path = (_family / "render" / "part.glb").string();
    reference.translation = tarvo::NdArray<float, 3>{{0, 2, 0}};
    editor->ReloadReferenceModel(reference, true);
    ASSERT_NE(reference.surfaceObject, nullptr);
    // The kind of object tells the two paths apart: a Mesh is built from the sections, while the
    // model with its own materials is some other SceneObject.
    EXPECT_EQ(dynamic_cast<tarvo_renderer::Mesh*>(reference.surfaceObject), nullptr);
    EXPECT_NE(reference.wireframeObject, nullptr);
    // The translation of 2 along y shifts the box without changing its size, so the extents stay
    // at 1.
    EXPECT_TRUE(HasLine(reference.stats.displayText, "AABB (m):     1.0000 x 1.0000 x 1.0000"));
    reference.opacity = 0.5f;
    editor->RebuildReferenceSceneObjects(reference);
    EXPECT_NE(dynamic_cast<tarvo_renderer::Mesh*>(reference.surfaceObject), nullptr);
    // A value drag saves only once no widget is active.
    const auto written = fs::last_write_time(PipelineFile());
    fs::last_write_time(PipelineFile(), written - std::chrono::hours(1));
    // A request only sets a flag; the flush does the writing. No widget is active in this test, so
    // a single flush is enough to save and clear the flag.
    editor->RequestPipelineSave();
    EXPECT_TRUE(editor->IsPipelineSaveRequested());
    editor->FlushRequestedPipelineSave();
    EXPECT_FALSE(editor->IsPipelineSaveRequested());
    // A new stream is needed because the first one was read to its end and holds the older
    // content.
    std::ifstream again(PipelineFile());
    const std::string saved(std::istreambuf_iterator<char>(again), {});
    EXPECT_NE(saved.find("\"opacity\": 0.5"), std::string::npos) << saved;
    // Its file counts as referenced by the editor.
    EXPECT_GE(_manager->GetReferenceCount(tarvo::Path(reference.path)), 1);
}

// The material name and blending of the object's first renderable primitive.
std::pair<std::string, filament::BlendingMode> MaterialOf(OrdwinStudio& studio, tarvo_renderer::SceneObject* object) {
    filament::RenderableManager& renderables = studio.GetEngine()->getRenderableManager();
    for (const utils::Entity entity : object->GetEntities()) {
        if (const auto instance = renderables.getInstance(entity); instance.isValid()) {
            const filament::Material* material = renderables.getMaterialInstanceAt(instance, 0)->getMaterial();
            return {material->getName(), material->getBlendingMode()};
        }
    }
    return {"", filament::BlendingMode::OPAQUE};
}

TEST_F(ModelEditorTest, RenderAndOpacityMaterials) {
    ModelEditor* editor = Open(_family / "render" / "part.glb");
    ASSERT_NE(editor, nullptr);
    ModelDisplay& render = editor->RenderDisplay();
    ASSERT_NE(render.surfaceObject, nullptr);
    ModelDisplay& tarvo = editor->TarvoDisplay();
    ASSERT_NE(tarvo.surfaceObject, nullptr);
    // The opaque flat material of the Tarvo surface is the yardstick for this test: later
    // comparisons check both name and blending against it.
    const auto flat = MaterialOf(*_studio, tarvo.surfaceObject);
    EXPECT_EQ(flat.second, filament::BlendingMode::OPAQUE);
    // The render model keeps its own materials until the override or a lower opacity.
    const auto own = MaterialOf(*_studio, render.surfaceObject);
    EXPECT_NE(own.first, flat.first);
    editor->OverrideRenderColor() = true;
    // Setting the override or the opacity changes nothing in the scene until the object is
    // rebuilt. The checks read render.surfaceObject again each time because a rebuild may replace
    // the object.
    editor->RebuildRenderObject();
    EXPECT_EQ(MaterialOf(*_studio, render.surfaceObject), flat);
    editor->OverrideRenderColor() = false;
    editor->RebuildRenderObject();
    EXPECT_EQ(MaterialOf(*_studio, render.surfaceObject), own);
    // The override is off here, so the see-through material comes from the opacity alone.
    render.opacity = 0.5f;
    editor->RebuildRenderObject();
    EXPECT_NE(MaterialOf(*_studio, render.surfaceObject).second, filament::BlendingMode::OPAQUE);

    tarvo.opacity = 0.5f;
    // The Tarvo surface has a call of its own that refreshes the material. Going to 0.5 and back
    // to 1 must end at the same opaque material as at the start.
    editor->RefreshTarvoMaterial();
    EXPECT_NE(MaterialOf(*_studio, tarvo.surfaceObject).second, filament::BlendingMode::OPAQUE);
    tarvo.opacity = 1.0f;
    editor->RefreshTarvoMaterial();
    EXPECT_EQ(MaterialOf(*_studio, tarvo.surfaceObject), flat);
}

// Frames of the studio: the file poll, hot reload and the slot picks.
class ModelEditorFramesTest : public AssetStudioTest {};

TEST_F(ModelEditorFramesTest, ChangedFilesReloadOnlyWhileTheTabIsActive) {
    const fs::path family = _workspace / "part";
    const fs::path glb = family / "render" / "part.glb";
    WriteGlbCube(glb, 1.0f);
    WriteGlbCube(_workspace / "other" / "other.glb", 1.0f);
    TestStudio studio;
    // These outlive the single steps because the steps run in different frames and capture them by
    // reference.
    ModelEditor* editor = nullptr;
    std::string before;
    std::chrono::steady_clock::time_point since;
    RunSteps(studio, {
        [&](TestStudio& s) {
            s.OpenFile(tarvo::Path(glb));
            editor = LastModelEditor(s);
            before = editor->RenderDisplay().stats.displayText;
            // Opening the second model makes its tab the active one, which leaves the first at
            // index 0 in the background.
            s.OpenFile(tarvo::Path(_workspace / "other" / "other.glb"));
            // Rewritten while the other tab is active.
            WriteGlbCube(glb, 3.0f);
            since = std::chrono::steady_clock::now();
            return true;
        },
        [&](TestStudio&) { return std::chrono::steady_clock::now() - since > std::chrono::milliseconds(400); },
        [&](TestStudio& s) {
            EXPECT_EQ(editor->RenderDisplay().stats.displayText, before);
            s.SelectEditor(0);
            return true;
        },
        [&](TestStudio&) { return editor->RenderDisplay().stats.displayText != before; },
        [&](TestStudio&) {
            EXPECT_TRUE(HasLine(editor->RenderDisplay().stats.displayText, "AABB (m):     3.0000 x 3.0000 x 3.0000"));
            EXPECT_NE(editor->RenderDisplay().surfaceObject, nullptr);
            // Clearing the slot empties its display at the next poll.
            editor->RenderModelPath().clear();
            return true;
        },
        [&](TestStudio&) { return editor->GetRenderModelAsset() == nullptr; },
        [&](TestStudio&) {
            EXPECT_EQ(editor->RenderDisplay().surfaceObject, nullptr);
            EXPECT_EQ(editor->RenderDisplay().wireframeObject, nullptr);
            EXPECT_EQ(editor->RenderDisplay().stats.displayText, "");
            return true;
        },
    });
}

// The Hausdorff worker through direct calls, against the stand-in helper.
class ModelEditorHausdorffTest : public ModelEditorTest {
protected:
    // Scaling about the origin keeps one corner in place, so the two sides alone set the distance.
    // Cubes of side 1 and 2 are furthest apart at the far corner, from (1, 1, 1) to (2, 2, 2),
    // about 1.732.
    tarvo::MeshData Cube(float side) {
        tarvo_renderer::MeshSection cube = UnitCubeSection();
        for (float& v : cube.positions) {
            v *= side;
        }
        return MeshSectionsToMeshData({cube});
    }
    // Waits until the inbox holds the count of results.
    bool WaitForResults(ModelEditor& editor, size_t count) {
        for (int i = 0; i < 3000; ++i) {
            {
                std::lock_guard<std::mutex> lock(editor.GetHausdorffInbox()->mutex);
                if (editor.GetHausdorffInbox()->results.size() >= count) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    double Expected(const tarvo::MeshData& input, const tarvo::MeshData& output) {
        return ExpectedHausdorff(input, output);
    }
};

TEST_F(ModelEditorHausdorffTest, OnlyTheNewestRequestOfAModifierDelivers) {
    ModelEditor* editor = Open(_family / "render" / "part.glb");
    ASSERT_NE(editor, nullptr);
    MeshProcessingModifier* a = editor->AppendModifier(CreateModifier("Refine Mesh"));
    MeshProcessingModifier* b = editor->AppendModifier(CreateModifier("Remesh"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_LT(a->id, b->id);
    // A result carries the id and generation of its modifier, and draining compares both.
    a->generation = 1;
    b->generation = 1;
    editor->KickoffModifierHausdorff(*a, Cube(1.0f), Cube(1.5f));
    // Replaces the request above for the same modifier. The sides 1.5 and 2 give different
    // distances, which shows later whose result arrived.
    editor->KickoffModifierHausdorff(*a, Cube(1.0f), Cube(2.0f));
    // Jobs run in order: once b's arrives, a's are done.
    editor->KickoffModifierHausdorff(*b, Cube(1.0f), Cube(1.25f));
    ASSERT_TRUE(WaitForResults(*editor, 1));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::vector<HausdorffResult> results;
    // The first result may be a's, so this waits until the newest one is b's. The list is copied
    // under the lock so it can be examined without holding up the worker.
    for (int i = 0; i < 3000; ++i) {
        {
            std::lock_guard<std::mutex> lock(editor->GetHausdorffInbox()->mutex);
            results = editor->GetHausdorffInbox()->results;
        }
        if (!results.empty() && results.back().modifierId == b->id) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    size_t ofA = 0;
    for (const HausdorffResult& result : results) {
        ofA += result.modifierId == a->id ? 1 : 0;
    }
    // Either none or one result of a is accepted, depending on how far its jobs got. Two would
    // mean that the replaced request was delivered as well.
    EXPECT_LE(ofA, 1u);
    // Results reach the modifiers' statistics only when the inbox is drained, so this must come
    // before the texts are read.
    editor->DrainHausdorffInbox();
    const double bExpected = Expected(Cube(1.0f), Cube(1.25f));
    EXPECT_NE(b->stageBuffer.statistics.displayText.find(tarvo::FormatString("Hausdorff (m): %.6f", bExpected)),
              std::string::npos)
        << b->stageBuffer.statistics.displayText;
    // If a did deliver, the distance has to be that of the second request, with side 2, and not of
    // the first with 1.5.
    if (ofA == 1) {
        EXPECT_DOUBLE_EQ(a->stageBuffer.statistics.hausdorffDistance, Expected(Cube(1.0f), Cube(2.0f)));
    }
}

TEST_F(ModelEditorHausdorffTest, StaleRemovedAndFailedResultsAreDropped) {
    ModelEditor* editor = Open(_family / "render" / "part.glb");
    ASSERT_NE(editor, nullptr);
    MeshProcessingModifier* kept = editor->AppendModifier(CreateModifier("Refine Mesh"));
    // The id is copied because the modifier itself is gone after RemoveModifier, which takes a
    // position: index 1 is this second one.
    const uint64_t removedId = editor->AppendModifier(CreateModifier("Remesh"))->id;
    kept->generation = 3;
    editor->RemoveModifier(1);
    ASSERT_EQ(editor->GetModifiers().size(), 1u);
    {
        std::lock_guard<std::mutex> lock(editor->GetHausdorffInbox()->mutex);
        // Of the four only the first fits: id and generation 3 match and the distance is valid.
        // The others are an older generation, a removed modifier and a failure marked by -1. They
        // come after the good one, so applying a wrong one to kept would overwrite 0.25.
        editor->GetHausdorffInbox()->results = {
            {kept->id, 3, 0.25}, {kept->id, 2, 0.5}, {removedId, 3, 0.75}, {kept->id, 3, -1.0}};
    }
    editor->DrainHausdorffInbox();
    EXPECT_DOUBLE_EQ(kept->stageBuffer.statistics.hausdorffDistance, 0.25);
    EXPECT_NE(kept->stageBuffer.statistics.displayText.find("Hausdorff (m): 0.250000"), std::string::npos);
    EXPECT_TRUE(editor->GetHausdorffInbox()->results.empty());

    // A crashing helper delivers -1: the shown distance stays, the error is logged.
    setenv("ORDWIN_MESH_CLI_FAULT", "crash", 1);
    editor->KickoffModifierHausdorff(*kept, Cube(1.0f), Cube(2.0f));
    ASSERT_TRUE(WaitForResults(*editor, 1));
    unsetenv("ORDWIN_MESH_CLI_FAULT");
    EXPECT_DOUBLE_EQ(editor->GetHausdorffInbox()->results[0].distance, -1.0);
    editor->DrainHausdorffInbox();
    EXPECT_DOUBLE_EQ(kept->stageBuffer.statistics.hausdorffDistance, 0.25);

    // Clearing the outputs resets the generations: a late result is stale.
    editor->ClearModifierOutputs();
    EXPECT_EQ(kept->generation, 0);
    EXPECT_DOUBLE_EQ(kept->stageBuffer.statistics.hausdorffDistance, -1.0);
    {
        std::lock_guard<std::mutex> lock(editor->GetHausdorffInbox()->mutex);
        editor->GetHausdorffInbox()->results = {{kept->id, 3, 0.25}};
    }
    editor->DrainHausdorffInbox();
    EXPECT_DOUBLE_EQ(kept->stageBuffer.statistics.hausdorffDistance, -1.0);
}

TEST_F(ModelEditorHausdorffTest, ClosingWaitsForTheRunningJob) {
    ModelEditor* editor = Open(_family / "render" / "part.glb");
    ASSERT_NE(editor, nullptr);
    MeshProcessingModifier* modifier = editor->AppendModifier(CreateModifier("Refine Mesh"));
    // Holding a shared_ptr keeps the inbox alive once the editor is destroyed, so the result can
    // still be read after closing.
    const std::shared_ptr<HausdorffInbox> inbox = editor->GetHausdorffInbox();
    editor->KickoffModifierHausdorff(*modifier, Cube(1.0f), Cube(2.0f));
    bool running = false;
    for (int i = 0; i < 4000 && !running; ++i) {
        std::lock_guard<std::mutex> lock(inbox->mutex);
        // Either sign will do: a living child process shows the job under way, and a result covers
        // a job that finished between two looks. The loop gives up after 4000 rounds of 0.5 ms,
        // about 2 seconds.
        running = !tarvo::mesh::testing::ChildProcesses().empty() || !inbox->results.empty();
        if (!running) {
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    ASSERT_TRUE(running);
    // Returns after the job has ended. The editor and modifier pointers are dead from here on;
    // only the inbox may still be used.
    _studio->CloseEditor(0);
    // The job ran to its end before the editor went; the inbox outlived it.
    std::lock_guard<std::mutex> lock(inbox->mutex);
    ASSERT_EQ(inbox->results.size(), 1u);
    // Comparing with the real distance, and not just counting one result, rules out a job that was
    // cut off and delivered the failure value -1.
    EXPECT_DOUBLE_EQ(inbox->results[0].distance, Expected(Cube(1.0f), Cube(2.0f)));
}

} // namespace
} // namespace ordwin::studio::testing
