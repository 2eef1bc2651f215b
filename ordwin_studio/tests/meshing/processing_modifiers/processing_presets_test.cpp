// The presets folder: which files count, their names, descriptions and order.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "meshing/processing_modifiers/processing_presets.h"
#include "meshing/processing_modifiers/processing_serialization.h"

namespace ordwin::studio {
namespace {

// The preset listing is checked against a temporary folder named in TARVO_STUDIO_PRESETS_DIR,
// which the tests fill with files that should and should not count. With the variable unset, the
// listing yields the shipped presets instead, and these are also loaded as pipelines and compared
// entry by entry. The environment is shared by the whole process, so its earlier value is kept
// before a test and put back afterwards. That lets a test change or clear the variable without
// restoring it itself.
class ProcessingPresetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("TARVO_STUDIO_PRESETS_DIR"); value != nullptr) {
            // The text is copied because the pointer from getenv need not stay valid once setenv
            // changes the variable.
            _saved = value;
        }
        // mkdtemp replaces the X characters in place, so this has to be a writable array;
        // afterwards it holds the real folder name.
        char pattern[] = "/tmp/ordwin_presets_test_XXXXXX";
        // A failure here leaves SetUp before the variable is changed. The test body is then
        // skipped, but TearDown still runs.
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        setenv("TARVO_STUDIO_PRESETS_DIR", _folder.c_str(), 1);
    }
    void TearDown() override {
        if (_saved.has_value()) {
            setenv("TARVO_STUDIO_PRESETS_DIR", _saved->c_str(), 1);
        } else {
            // Unset and empty are different states: an empty value lists no presets, while an
            // unset one lists the shipped presets. A variable that was absent must therefore be
            // removed again, not set to "".
            unsetenv("TARVO_STUDIO_PRESETS_DIR");
        }
        // Symbolic links are removed as links, without following them to their targets.
        std::filesystem::remove_all(_folder);
    }

    void Write(const std::filesystem::path& name, const std::string& text) {
        // The name may contain sub-folders, and an output stream does not create missing folders.
        // The temporary stream on the next line closes at the end of its statement, so the text is
        // on disk before a listing reads it.
        std::filesystem::create_directories((_folder / name).parent_path());
        std::ofstream(_folder / name) << text;
    }

    std::filesystem::path _folder;
    std::optional<std::string> _saved;
};

TEST_F(ProcessingPresetsTest, JsonFilesOfTheFolderSortedByName) {
    Write("clean_mesh.json", R"({"description": "Weld, close, relax.", "modifiers": []})");
    Write("Basic.json", R"({"modifiers": []})");
    Write("notes.txt", R"({"description": "not a preset"})");
    Write("UPPER.JSON", R"({"description": "the extension's case counts"})");
    // A description that is not a string does not disqualify the file; it is listed with an empty
    // description, as are the cut file and the top-level array below.
    Write("numbered.json", R"({"description": 3})");
    Write("broken.json", R"({"description": "never read because the file is cut)");
    Write("array.json", R"(["description"])");
    // This makes a folder whose own name ends in .json. Neither the folder nor the file inside it
    // may be listed.
    Write("folder.json/inner.json", R"({"description": "inside a sub-folder"})");
    Write("sub/deeper.json", "{}");
    Write("a_b_c.json", R"({"description": "first"})");
    // A link to a regular file counts as a preset, while the dangling link on the next line does
    // not.
    std::filesystem::create_symlink(_folder / "Basic.json", _folder / "linked.json");
    std::filesystem::create_symlink(_folder / "missing.json", _folder / "dangling.json");

    // The name is the file name without its extension and with underscores turned into spaces.
    // Capitals sort before small letters, so "Basic" precedes "a b c", and the space in "a b c"
    // puts it before "array".
    const struct {
        const char* name;
        const char* file;
        const char* description;
    } expected[] = {
        {"Basic", "Basic.json", ""},
        {"a b c", "a_b_c.json", "first"},
        {"array", "array.json", ""},
        {"broken", "broken.json", ""},
        {"clean mesh", "clean_mesh.json", "Weld, close, relax."},
        {"linked", "linked.json", ""},
        {"numbered", "numbered.json", ""},
    };
    const std::vector<ProcessingPreset> presets = ListProcessingPresets();
    // Stopping on a different count keeps the loop from indexing past the expected rows.
    ASSERT_EQ(presets.size(), std::size(expected));
    for (size_t i = 0; i < presets.size(); ++i) {
        EXPECT_EQ(presets[i].name, expected[i].name);
        // For linked.json this is the path of the link itself, not of Basic.json behind it.
        EXPECT_EQ(presets[i].path, (_folder / expected[i].file).string());
        EXPECT_EQ(presets[i].description, expected[i].description) << presets[i].name;
    }

    // Read anew every time.
    std::filesystem::remove(_folder / "Basic.json");
    Write("zeta.json", R"({"description": "late"})");
    const std::vector<ProcessingPreset> again = ListProcessingPresets();
    // Removing Basic.json also leaves linked.json dangling, so two presets go and zeta.json
    // arrives: 7 - 2 + 1 = 6.
    ASSERT_EQ(again.size(), std::size(expected) - 1);
    EXPECT_EQ(again.front().name, "a b c");
    EXPECT_EQ(again.back().description, "late");
}

TEST_F(ProcessingPresetsTest, NoFolderNoPresets) {
    Write("one.json", "{}");
    // An empty value, a folder that does not exist and a path to a regular file must each give an
    // empty list. The last is a valid preset file, yet it is not listed through its own path.
    for (const std::string& folder : {std::string(), (_folder / "missing").string(), (_folder / "one.json").string()}) {
        setenv("TARVO_STUDIO_PRESETS_DIR", folder.c_str(), 1);
        EXPECT_TRUE(ListProcessingPresets().empty()) << "'" << folder << "'";
    }
}

TEST_F(ProcessingPresetsTest, ShippedPresetsBesideTheProgram) {
    unsetenv("TARVO_STUDIO_PRESETS_DIR");
    // The rows stand in listing order because they are matched by index. Each stack pair holds a
    // modifier's name and the name of its selected method.
    const struct {
        const char* name;
        std::vector<std::pair<std::string, std::string>> stack;
        const char* description;
    } shipped[] = {
        {"Collision Model from CAD",
         {{"Source from CAD Model", "From Model Viewer"},
          {"Refine Mesh", "Make Manifold"},
          {"Remesh", "Incremental Isotropic Remesh"},
          {"Export Tarvo Model", "SDF"}},
         "A collision model from the CAD model: its mesh made manifold and watertight, remeshed isotropically, then "
         "exported with a baked SDF as a .tarvo.h5."},
        {"Collision Model from Render Model",
         {{"Source from Render Model", "From Model Viewer"}, {"Wrap Mesh", "Alpha Wrap"}, {"Export Tarvo Model", "SDF"}},
         "A collision model from the render model: its surface alpha-wrapped into a closed shell, then exported with "
         "a baked SDF as a .tarvo.h5."},
        {"Render Model from CAD",
         {{"Source from CAD Model", "From Model Viewer"}, {"Export Mesh File", "Mesh File"}},
         "A render model from the CAD model: its mesh exported as a .glb in the render folder."},
    };
    const std::vector<ProcessingPreset> presets = ListProcessingPresets();
    ASSERT_EQ(presets.size(), std::size(shipped));
    // Nothing is written here. It is the pipeline's location, passed separately from the preset's
    // own path.
    const std::filesystem::path pipeline = _folder / "intermediates" / "part.StudioProcessing.json";
    for (size_t i = 0; i < presets.size(); ++i) {
        SCOPED_TRACE(presets[i].path);
        EXPECT_EQ(presets[i].name, shipped[i].name);
        EXPECT_EQ(presets[i].description, shipped[i].description);
        // Read as the editor reads it: every entry known, no key the reflection layer reports.
        ProcessingPipeline loaded;
        tarvo::Error error;
        ::testing::internal::CaptureStdout();
        const bool read = LoadProcessingPipeline(presets[i].path, pipeline, loaded, error);
        // The capture has to end before the assertion on the result: a fatal failure would
        // otherwise leave the test with standard output still captured.
        const std::string reported = ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(read) << error.GetMessage();
        EXPECT_EQ(reported, "");
        EXPECT_FALSE(loaded.editorState.has_value()) << "a preset keeps the editor's CAD placement";
        ASSERT_EQ(loaded.modifiers.size(), shipped[i].stack.size());
        for (size_t m = 0; m < loaded.modifiers.size(); ++m) {
            const MeshProcessingModifier& modifier = *loaded.modifiers[m];
            EXPECT_EQ(modifier.name, shipped[i].stack[m].first);
            ASSERT_NE(modifier.GetSelectedMethod(), nullptr);
            EXPECT_EQ(modifier.GetSelectedMethod()->GetName(), shipped[i].stack[m].second);
            EXPECT_EQ(modifier.GetDisplayName().find("(unrecognized)"), std::string::npos);
            EXPECT_TRUE(modifier.enabled);
        }
        // The export's path follows the model (Auto).
        MeshProcessingMethod& exporter = *loaded.modifiers.back()->GetSelectedMethod();
        ASSERT_TRUE(exporter.IsExport());
        // The exporter is the last modifier of each shipped stack. Given a model path, it must
        // come up with an output path of its own.
        exporter.UpdateDefaultOutputPath((_folder / "cad" / "part.step").string());
        EXPECT_NE(exporter.GetOutputPath(), "");
        // The derived path must not reach the saved text, or the pipeline would be tied to one
        // model's file. Both file names are searched for each preset, since the exporters differ
        // in what they write.
        EXPECT_EQ(SerializeProcessingPipeline(loaded.modifiers, {}, {}, pipeline).find("part.glb"), std::string::npos);
        EXPECT_EQ(SerializeProcessingPipeline(loaded.modifiers, {}, {}, pipeline).find("part.tarvo.h5"),
                  std::string::npos);
    }
    // Collision Model from CAD closes the mesh before remeshing it.
    ProcessingPipeline cad;
    tarvo::Error error;
    ASSERT_TRUE(LoadProcessingPipeline(presets[0].path, pipeline, cad, error));
    // Index 1 is the Refine Mesh step of the first preset. Its key is the method name, a bar and
    // the saved properties, so the watertight option shows up in it.
    EXPECT_EQ(cad.modifiers[1]->GetSettingsKey({}), R"(Make Manifold|{"thenMakeWatertight":true})");
}

} // namespace
} // namespace ordwin::studio
