// The presets folder: which files count, their names, descriptions and order.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "meshing/processing_modifiers/processing_presets.h"

namespace ordwin::studio {
namespace {

// Points the presets variable at a fresh temporary folder for each test, fills that folder and
// compares what ListProcessingPresets returns. The variable belongs to the whole process, so its
// earlier state is saved first and put back afterwards; tests that use it must not run at the same
// time in one process.
class ProcessingPresetsTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* value = std::getenv("TARVO_STUDIO_PRESETS_DIR"); value != nullptr) {
            // Copied, because the text getenv points to may change or go away with the setenv
            // below. An empty optional means the variable was not set.
            _saved = value;
        }
        // mkdtemp writes the final name over the X's, so this has to be a writable array, not a
        // pointer to a literal.
        char pattern[] = "/tmp/ordwin_presets_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
        setenv("TARVO_STUDIO_PRESETS_DIR", _folder.c_str(), 1);
    }
    void TearDown() override {
        // A variable that was set to nothing is restored as such; only one that was missing is
        // removed.
        if (_saved.has_value()) {
            setenv("TARVO_STUDIO_PRESETS_DIR", _saved->c_str(), 1);
        } else {
            unsetenv("TARVO_STUDIO_PRESETS_DIR");
        }
        std::filesystem::remove_all(_folder);
    }

    // The name may contain sub-folders, which are made first. The temporary stream closes with the
    // statement, so the file is complete on return.
    void Write(const std::filesystem::path& name, const std::string& text) {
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
    Write("numbered.json", R"({"description": 3})");
    // The string and the object are never closed. A file that does not parse is still listed, by
    // its name.
    Write("broken.json", R"({"description": "never read because the file is cut)");
    Write("array.json", R"(["description"])");
    // A folder whose name ends in .json is no preset, and the files inside folders are not
    // searched for.
    Write("folder.json/inner.json", R"({"description": "inside a sub-folder"})");
    Write("sub/deeper.json", "{}");
    Write("a_b_c.json", R"({"description": "first"})");
    // A link counts when it leads to a file; the dangling one below is left out.
    std::filesystem::create_symlink(_folder / "Basic.json", _folder / "linked.json");
    std::filesystem::create_symlink(_folder / "missing.json", _folder / "dangling.json");

    // Seven of the folder's twelve entries. Underscores in a file name become spaces in the
    // preset's name. Upper case sorts before lower, so "Basic" precedes "a b c"; ignoring case, it
    // would come after "array".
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
    ASSERT_EQ(presets.size(), std::size(expected));
    for (size_t i = 0; i < presets.size(); ++i) {
        EXPECT_EQ(presets[i].name, expected[i].name);
        EXPECT_EQ(presets[i].path, (_folder / expected[i].file).string());
        EXPECT_EQ(presets[i].description, expected[i].description) << presets[i].name;
    }

    // Read anew every time.
    std::filesystem::remove(_folder / "Basic.json");
    Write("zeta.json", R"({"description": "late"})");
    const std::vector<ProcessingPreset> again = ListProcessingPresets();
    // Removing Basic.json also leaves linked.json without a target, so two presets go and one
    // comes: 7 - 2 + 1 = 6.
    ASSERT_EQ(again.size(), std::size(expected) - 1);
    EXPECT_EQ(again.front().name, "a b c");
    EXPECT_EQ(again.back().description, "late");
}

TEST_F(ProcessingPresetsTest, NoFolderNoPresets) {
    Write("one.json", "{}");
    // An empty value, a path that does not exist and a path to a file instead of a folder each
    // give an empty list, without an exception.
    for (const std::string& folder : {std::string(), (_folder / "missing").string(), (_folder / "one.json").string()}) {
        setenv("TARVO_STUDIO_PRESETS_DIR", folder.c_str(), 1);
        EXPECT_TRUE(ListProcessingPresets().empty()) << "'" << folder << "'";
    }
}

} // namespace
} // namespace ordwin::studio
