// Files written from the modifier stack: "Save" through the in-app dialog and its format rules,
// the proposed file names, "Export" and "Build/Export All" with their chains, conflicts and the
// export that would overwrite its own source.

#include <gtest/gtest.h>

#include <fstream>

#include "app/file_dialog.h"
#include "model_processing_fixture.h"
#include "tarvo_core/utils/format_string.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;
namespace fs = std::filesystem;

// Drives a real model editor through saving and exporting, then judges the outcome by the files on
// disk, the console lines and the number of tasks in the last batch. Stacks are mostly built with
// OpenWith, work is started by a call on the editor, and WaitForBatch draws frames until the batch
// ends; stage buffers, generations and files are read only after that. The tests address modifiers
// by fixed index, so the order of the entries matters. Blocks inside one test continue from the
// state the block before left, so they cannot be reordered or run alone.
std::string Head(const fs::path& path, size_t count) {
    // Binary mode keeps the bytes as they are on disk, which the comparisons with a format's first
    // bytes and with an earlier copy of a file need.
    std::ifstream in(path, std::ios::binary);
    std::string text(count, '\0');
    in.read(text.data(), static_cast<std::streamsize>(count));
    // Cuts the text to what was really read: a file shorter than count gives its whole content,
    // and one that cannot be opened gives an empty string instead of a run of zero bytes.
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

// Adds helpers for building a stack in one call, for counting console lines and for the path the
// sphere's Auto export resolves to.
class ModifierOutputsTest : public ModelProcessingTest {
protected:
    // The sphere's source followed by the entries.
    ModelEditor* OpenWith(std::vector<const char*> entries) {
        // A null editor is handed back for the caller to assert on, because gtest's ASSERT macros
        // cannot be used in a function that returns a value.
        ModelEditor* editor = Open(_sphereFile);
        if (editor == nullptr) {
            return nullptr;
        }
        for (const char* entry : entries) {
            // 99 lies past the end of these short stacks, so each entry is appended and the
            // indices in a test follow the order of its list.
            EXPECT_TRUE(editor->AddModifier(entry, 99)) << entry;
        }
        return editor;
    }
    // Counts matching lines, not matches: a line that holds the text twice adds one. It is for
    // checks where the number of messages matters and not only whether one was logged.
    size_t CountLines(LogChannel channel, const std::string& text) {
        size_t count = 0;
        for (const std::string& line : ConsoleLines(*_studio, channel)) {
            count += line.find(text) != std::string::npos ? 1 : 0;
        }
        return count;
    }
    // An Auto export goes beside the render model under the same stem, so render/sphere.obj leads
    // to render/sphere.glb.
    fs::path RenderExport() const { return _family / "render" / "sphere.glb"; }
};

TEST_F(ModifierOutputsTest, SavedOutputsTakeTheirFormatFromTheChosenName) {
    ModelEditor* editor = OpenWith({"Source from Render Model"});
    ASSERT_NE(editor, nullptr);
    // Nothing has been generated yet, so the save must stop at a warning and never open the
    // dialog.
    editor->SaveModifierOutput(0);
    EXPECT_TRUE(Logged(LogChannel::Warning, "Save: modifier has no output to save."));
    EXPECT_FALSE(_studio->GetFileDialog().IsOpen());
    editor->GenerateModifier(0);
    ASSERT_TRUE(WaitForBatch());
    ASSERT_FALSE(At(*editor, 0).stageBuffer.sections.empty());

    const fs::path folder = _workspace / "saved";
    // This makes a directory with the name of the last case's file, so that writing a file there
    // has to fail.
    fs::create_directories(folder / "blocked.glb");
    const struct {
        const char* chosen;
        const char* written;
        bool obj;
        bool fails;
    } cases[] = {
        {"mesh.OBJ", "mesh.OBJ", true, false},
        {"mesh.gltf", "mesh.gltf", false, false},
        {"mesh.stl", "mesh.stl.glb", false, false},
        {"mesh", "mesh.glb", false, false},
        {"blocked.glb", "blocked.glb", false, true},
    };
    // The extension is matched without regard to case, and an unsupported one is kept and
    // extended, not replaced: mesh.stl becomes mesh.stl.glb, while a name without any extension
    // just gains .glb.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chosen);
        bool obj = false;
        // The name rule is checked by a direct call first; the same name then goes through the
        // dialog, so a difference between the rule and the real save shows up as a missing file.
        EXPECT_EQ(ResolveMeshSavePath((folder / c.chosen).string(), obj), (folder / c.written).string());
        EXPECT_EQ(obj, c.obj);
        editor->SaveModifierOutput(0);
        FileDialog& dialog = _studio->GetFileDialog();
        ASSERT_TRUE(dialog.IsOpen());
        EXPECT_EQ(dialog.GetTitle(), "Save Modifier Output");
        EXPECT_EQ(fs::path(dialog.GetFolder().ToString()), _family / "intermediates") << "the proposed file's folder";
        dialog.NavigateTo(tarvo::Path(folder));
        dialog.SetFileName(c.chosen);
        dialog.Accept();
        // WaitForBatch returns at once when no batch is running, so the dialog gets a frame after
        // Accept before the wait begins.
        Frame(editor);
        ASSERT_TRUE(WaitForBatch());
        const fs::path written = folder / c.written;
        if (c.fails) {
            EXPECT_TRUE(Logged(LogChannel::Error, "Failed to write mesh file: " + written.string()));
            EXPECT_TRUE(Logged(LogChannel::Warning, "Mesh save failed (see log for details)."));
            // The name is still the directory made above, so the checks on a written file do not
            // apply to this case.
            continue;
        }
        ASSERT_TRUE(fs::is_regular_file(written));
        if (c.obj) {
            EXPECT_EQ(ReadRenderModelSections(written.string()).size(), 1u);
        } else {
            // The four-byte mark of binary glTF is expected for mesh.gltf too: the chosen
            // extension stays, but the content is the binary form.
            EXPECT_EQ(Head(written, 4), "glTF");
        }
    }
    // Cancelling writes nothing.
    editor->SaveModifierOutput(0);
    _studio->GetFileDialog().Cancel();
    Frame(editor);
    EXPECT_FALSE(_studio->IsTaskBatchRunning());
}

TEST_F(ModifierOutputsTest, ProposedFilesAreNamedAfterTheEntryAndIndex) {
    // The family's primary model is its CAD model.
    const fs::path cad = _family / "cad" / "sphere.stl";
    fs::create_directories(cad.parent_path());
    std::ofstream(cad) << "solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n"
                          "endloop\nendfacet\nendsolid s\n";
    ModelEditor* editor = OpenWith({"Source from Render Model", "Remesh", "Refine Mesh"});
    ASSERT_NE(editor, nullptr);
    // The opened file is the render model, yet the CAD file is the primary one; the proposed names
    // below take their folder and stem from the family.
    ASSERT_EQ(fs::path(editor->PrimaryModelPath()), cad);
    // A name without a letter or digit leaves nothing to build a file name from, which leads to
    // the fallback word in the second expectation below.
    editor->AppendModifier(MakeUnknownModifier("-- --", "x", "{}"));
    const fs::path intermediates = _family / "intermediates";
    // The name is the model's stem, the entry's name without its spaces, and the stack index:
    // sphere, RefineMesh and 2.
    EXPECT_EQ(fs::path(editor->DefaultModifierOutputPath(2, ".glb")), intermediates / "sphere_RefineMesh_2.glb");
    EXPECT_EQ(fs::path(editor->DefaultModifierOutputPath(3, ".obj")), intermediates / "sphere_Modifier_3.obj");
    // Without any model, the working folder.
    editor->CadModelPath().clear();
    editor->RenderModelPath().clear();
    editor->TarvoModelPath().clear();
    // With all three paths empty both parts fall back: the folder to the current directory and the
    // stem to "model".
    EXPECT_EQ(fs::path(editor->DefaultModifierOutputPath(2, ".glb")), fs::current_path() / "model_RefineMesh_2.glb");
}

TEST_F(ModifierOutputsTest, BuildAllRunsTheStaleStagesAndTheExportsWithPaths) {
    // 0 a disabled source (the one Auto paths follow), 1 a process above every enabled source, 2 the
    // source, 3 remesh, 4 a disabled export, 5 the export.
    ModelEditor* editor =
        OpenWith({"Source from Render Model", "Remesh", "Source from Render Model", "Remesh", "Export Mesh File",
                  "Export Mesh File"});
    ASSERT_NE(editor, nullptr);
    At(*editor, 0).enabled = false;
    At(*editor, 4).enabled = false;
    ASSERT_TRUE(At(*editor, 3).SelectMethod("Incremental Isotropic Remesh"));
    // Index 0 is disabled, 1 has no enabled source above it and 4 is disabled, which leaves 2, 3
    // and 5 in stack order.
    EXPECT_EQ(editor->CollectBuildAllChain(), (std::vector<size_t>{2, 3, 5}));

    {
        SCOPED_TRACE("the first source has no path: the Auto export has none and writes nothing");
        ASSERT_TRUE(At(*editor, 0).SelectMethod("From File"));
        editor->BuildExportAll();
        ASSERT_TRUE(WaitForBatch());
        // The three tasks are the stages 2, 3 and 5. There is no fourth for a file, because the
        // export's path is empty.
        EXPECT_EQ(LastBatchTasks(), 3);
        EXPECT_FALSE(fs::exists(RenderExport()));
        EXPECT_EQ(At(*editor, 4).generation, 0) << "a disabled export neither generates nor writes";
        EXPECT_GT(At(*editor, 5).generation, 0);
    }
    {
        SCOPED_TRACE("with the sphere's path: the export's new key regenerates it, then it writes");
        ASSERT_TRUE(At(*editor, 0).SelectMethod("From Model Viewer"));
        editor->BuildExportAll();
        ASSERT_TRUE(WaitForBatch());
        // Stages 2 and 3 are still up to date, so the batch holds the export's stage and its file.
        // Only the path changed, which is enough to make that stage stale.
        EXPECT_EQ(LastBatchTasks(), 2);
        ASSERT_TRUE(fs::is_regular_file(RenderExport()));
        // Removed so that the next block can only find a file that its own run wrote.
        fs::remove(RenderExport());
    }
    {
        SCOPED_TRACE("an up-to-date stack runs only its export task");
        editor->BuildExportAll();
        ASSERT_TRUE(WaitForBatch());
        EXPECT_EQ(LastBatchTasks(), 1);
        ASSERT_TRUE(fs::is_regular_file(RenderExport()));
        EXPECT_EQ(Head(RenderExport(), 4), "glTF");
        EXPECT_TRUE(Logged(LogChannel::Info, "Async task succeeded"));
    }
    {
        SCOPED_TRACE("without exports an up-to-date stack has nothing to do");
        At(*editor, 5).enabled = false;
        editor->BuildExportAll();
        // The check is on a running batch because the executor keeps the rows of the last one:
        // LastBatchTasks would still give the count from the block before.
        EXPECT_FALSE(_studio->IsTaskBatchRunning());
        EXPECT_TRUE(Logged(LogChannel::Info,
                           "Nothing to do: 'Remesh' is already up to date; request fulfilled by existing output."));
    }
    {
        SCOPED_TRACE("two exports on one path: one warning each, both run");
        At(*editor, 4).enabled = true;
        At(*editor, 5).enabled = true;
        fs::remove(RenderExport());
        editor->BuildExportAll();
        ASSERT_TRUE(WaitForBatch());
        EXPECT_EQ(CountLines(LogChannel::Warning, "Build/Export All: 'Export Mesh File' shares its output path with "
                                                  "another export; one will overwrite the other. Turn off Auto on "
                                                  "one of them to give it its own path."),
                  2u);
        // Enabling index 4 puts it between the remesh and index 5, so 5 gets a new input and both
        // stages run; with one file each that makes four tasks.
        EXPECT_EQ(LastBatchTasks(), 4) << "both exports' stages (a new input for the second) and both files";
        EXPECT_TRUE(fs::is_regular_file(RenderExport()));
    }
    {
        SCOPED_TRACE("Export on one modifier: its chain brought up to date, then its file");
        fs::remove(RenderExport());
        // A new edge size makes the remesh stale, and with it the stages that take their input
        // from it.
        SetProps(At(*editor, 3), R"({"edgeSize": 0.05})");
        editor->ExportModifier(5);
        ASSERT_TRUE(WaitForBatch());
        EXPECT_EQ(LastBatchTasks(), 4) << "remesh, the two export stages below it, the file";
        EXPECT_TRUE(fs::is_regular_file(RenderExport()));
        // Only the disabled source at 0 stands above index 1; the enabled one at 2 is below it and
        // does not count as upstream.
        editor->ExportModifier(1);
        EXPECT_TRUE(Logged(LogChannel::Warning, "Export: 'Remesh' has no source upstream to build from."));
    }
    {
        SCOPED_TRACE("no enabled source");
        // Index 0 has been disabled since the start, so this switches off the last enabled source.
        At(*editor, 2).enabled = false;
        editor->BuildExportAll();
        EXPECT_TRUE(Logged(LogChannel::Warning, "Build/Export All: no enabled source to build from."));
    }
}

TEST_F(ModifierOutputsTest, AnExportOverItsOwnSourceIsRefused) {
    const fs::path glb = _family / "render" / "sphere.glb";
    // The render model is itself named sphere.glb, exactly where the Auto export of this family
    // would write.
    WriteGlbCube(glb, 2.0f);
    fs::remove(_sphereFile);
    // The limit of 1 MiB is far above the size of a cube with 8 corners and 12 triangles, so the
    // whole file is compared.
    const std::string before = Head(glb, 1 << 20);
    ModelEditor* editor = Open(glb);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->AddModifier("Source from Render Model", 0));
    ASSERT_TRUE(editor->AddModifier("Export Mesh File", 1));
    editor->BuildExportAll();
    ASSERT_TRUE(WaitForBatch());
    // Shows that the Auto path really met the source file; without this the unchanged bytes below
    // could come from an export aimed elsewhere.
    EXPECT_TRUE(IsSamePath(At(*editor, 1).GetSelectedMethod()->GetOutputPath(), glb.string()));
    EXPECT_TRUE(Logged(LogChannel::Error, "Export would overwrite its own source model; choose another output path."));
    // The refusal comes from inside the batch: the batch still runs to its end and reports a
    // failed stage.
    EXPECT_TRUE(Logged(LogChannel::Warning, "Generation cascade: one or more stages failed (see log)."));
    EXPECT_EQ(Head(glb, 1 << 20), before);
}

TEST_F(ModifierOutputsTest, ExportsAndReferenceModelsOutsideTheWorkspaceAndThePipelinesFolderAreRefused) {
    const fs::path outside = _workspace / "outside";
    fs::create_directories(outside);
    // A folder link inside the family that leads out of it: the path reads as if it were inside,
    // and only resolving the link shows where it ends.
    fs::create_directory_symlink(outside, _family / "render" / "elsewhere");
    // Links planted at the export's name, to a file outside not made yet: directly, and through a
    // second link inside.
    fs::create_symlink(outside / "evil.obj", _family / "render" / "planted.obj");
    fs::create_symlink(_family / "render" / "planted.obj", _family / "render" / "relayed.obj");
    ModelEditor* editor = OpenWith({"Source from Render Model", "Export Mesh File"});
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(At(*editor, 0).SelectMethod("From Model Viewer"));
    // The first target climbs out by its dots: from render up to the family, up to the workspace
    // folder and down into "outside". The others leave through a folder link, a file link and a
    // link to that link.
    for (const fs::path& target :
         {_family / "render" / ".." / ".." / "outside" / "evil.obj", _family / "render" / "elsewhere" / "evil.obj",
          _family / "render" / "planted.obj", _family / "render" / "relayed.obj"}) {
        SCOPED_TRACE(target.string());
        SetProps(At(*editor, 1), R"({"path": ")" + target.string() + R"("})");
        editor->BuildExportAll();
        ASSERT_TRUE(WaitForBatch());
        EXPECT_TRUE(Logged(LogChannel::Error, "Export path refused: '" + target.string() + "' lies outside"));
        EXPECT_TRUE(Logged(LogChannel::Error,
                           "Export path lies outside the workspace roots and the pipeline's folder; nothing was "
                           "written."));
        // All four spellings end at this one file, so a single check covers each of them.
        EXPECT_FALSE(fs::exists(outside / "evil.obj"));
    }
    // Inside the model's folder the export writes.
    SetProps(At(*editor, 1), R"({"path": ")" + (_family / "out" / "kept.obj").string() + R"("})");
    // The folder "out" does not exist before this, so the export also has to create it.
    editor->BuildExportAll();
    ASSERT_TRUE(WaitForBatch());
    EXPECT_TRUE(fs::is_regular_file(_family / "out" / "kept.obj"));

    // A reference model is read only from the same places.
    std::ofstream(outside / "other.obj") << "v 0 0 0\nv 1 0 0\nv 0 1 0\nf 1 2 3\n";
    // The second path is a valid one-triangle model, so its empty sections come from the refusal
    // and not from a file that cannot be parsed.
    for (const fs::path& path : {fs::path("/etc/passwd"), outside / "other.obj"}) {
        ReferenceModel& reference = editor->AddReferenceModel(false);
        reference.type = AssetKind::RenderModel;
        reference.path = path.string();
        editor->ReloadReferenceModel(reference, false);
        EXPECT_TRUE(reference.sourceSections.empty()) << path;
        EXPECT_TRUE(Logged(LogChannel::Error, "Reference model refused: '" + path.string() + "' lies outside")) << path;
    }
    // The same steps with a file of the family do load, which shows that the empty results above
    // are due to the place of the files.
    ReferenceModel& inside = editor->AddReferenceModel(false);
    inside.type = AssetKind::RenderModel;
    inside.path = _sphereFile.string();
    editor->ReloadReferenceModel(inside, false);
    EXPECT_FALSE(inside.sourceSections.empty());
}

} // namespace
} // namespace ordwin::studio::testing
