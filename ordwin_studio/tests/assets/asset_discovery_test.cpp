// Asset discovery over temporary folder trees, and the work files' intermediate paths.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assets/asset_discovery.h"
#include "utils/log_capture.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

class AssetDiscoveryTest : public tarvo::testing::LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        char pattern[] = "/tmp/ordwin_discovery_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _root = pattern;
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(_root, ignored);
        LogCaptureTest::TearDown();
    }

    // A tree of empty files (and symbolic links "link -> target") below a fresh base folder.
    fs::path Tree(const std::string& name, const std::vector<std::string>& files) {
        const fs::path base = _root / name;
        fs::create_directories(base);
        for (const std::string& entry : files) {
            const size_t arrow = entry.find(" -> ");
            if (arrow != std::string::npos) {
                const fs::path link = base / entry.substr(0, arrow);
                fs::create_directories(link.parent_path());
                fs::create_directory_symlink(base / entry.substr(arrow + 4), link);
                continue;
            }
            const fs::path file = base / entry;
            fs::create_directories(file.parent_path());
            std::ofstream(file) << "";
        }
        return base;
    }

    fs::path _root;
};

TEST_F(AssetDiscoveryTest, FindsTheOneFileOfTheModel) {
    const struct {
        const char* name;
        std::vector<std::string> files;
        const char* openedIn; // the opened file's folder below the base
        AssetKind kind;
        const char* expected; // below the base; empty for nothing
    } cases[] = {
        {"rank", {"render/arm.glb", "render/arm.obj", "collision/arm.tarvo.h5"}, "collision", AssetKind::RenderModel,
         "render/arm.glb"},
        // Equal ranks: the smaller path text (upper case sorts first).
        {"letter_case", {"render/arm.glb", "render/ARM.GLB"}, "render", AssetKind::RenderModel, "render/ARM.GLB"},
        // The first level holding a match ends the search, whatever the deeper ranks.
        {"level_first", {"render/a/arm.gltf", "render/b/c/arm.glb"}, "cad", AssetKind::RenderModel,
         "render/a/arm.gltf"},
        // A single candidate outside the role folder is taken.
        {"outside_role", {"collision/arm.tarvo.h5", "cad/x/arm.glb"}, "collision", AssetKind::RenderModel,
         "cad/x/arm.glb"},
        // Opened in cad: that folder was searched without its subfolders, so the model is not found.
        {"opened_folder_searched_once", {"cad/arm.step", "cad/x/arm.glb"}, "cad", AssetKind::RenderModel, ""},
        // The base folder is searched before any of the five folders.
        {"base_first", {"arm.glb", "visual/arm.obj", "collision/arm.tarvo.h5"}, "collision", AssetKind::RenderModel,
         "arm.glb"},
        // Links to folders are not followed.
        {"linked_folder", {"elsewhere/arm.glb", "render/linked -> elsewhere"}, "collision", AssetKind::RenderModel, ""},
        // Another stem, or another kind, is not the model.
        {"other_model", {"render/leg.glb", "render/arm.stl"}, "render", AssetKind::RenderModel, ""},
        {"own_kind", {"cad/ARM.STEP", "cad/arm.stp"}, "cad", AssetKind::CadModel, "cad/arm.stp"},
    };
    for (const auto& c : cases) {
        const fs::path base = Tree(c.name, c.files);
        const std::string found = DiscoverAssetFile("arm", c.kind, tarvo::Path(base / c.openedIn));
        EXPECT_EQ(found, *c.expected ? (base / c.expected).string() : std::string()) << c.name;
    }
    EXPECT_TRUE(Texts(tarvo::LogChannel::Warning).empty());
}

TEST_F(AssetDiscoveryTest, SeveralCandidatesOutsideTheRoleFolderAreAGuess) {
    const fs::path base = Tree("ambiguous", {"visual/arm.glb", "visuals/arm.glb", "collision/arm.tarvo.h5"});
    EXPECT_EQ(DiscoverAssetFile("arm", AssetKind::RenderModel, tarvo::Path(base / "collision")), "");
    const std::vector<std::string> warnings = Texts(tarvo::LogChannel::Warning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0], "Asset discovery: 'arm' has 2 equally-plausible Render Model files outside their role "
                           "folder; leaving the slot empty rather than guessing:\n  " +
                               (base / "visual" / "arm.glb").string() + "\n  " +
                               (base / "visuals" / "arm.glb").string());
}

TEST_F(AssetDiscoveryTest, SearchedFolderYieldsNothingTwiceAndMissingFoldersNothingAtAll) {
    const fs::path base = Tree("searched", {"render/arm.glb"});
    AssetDiscovery discovery{"ARM", AssetKind::RenderModel, {}};
    EXPECT_EQ(SearchAssetFolder(discovery, tarvo::Path(base / "render"), false), (base / "render" / "arm.glb").string());
    EXPECT_EQ(SearchAssetFolder(discovery, tarvo::Path(base / "render"), true), "");
    EXPECT_EQ(SearchAssetFolder(discovery, tarvo::Path(base / "missing"), true), "");
    EXPECT_EQ(FindSiblingFile("arm", AssetKind::RenderModel, tarvo::Path(base / "render" / "arm.glb")), "");
    EXPECT_EQ(discovery.searchedFolders.size(), 2u);
}

TEST_F(AssetDiscoveryTest, IntermediatePathsMirrorTheAssetFolderUnderItsBase) {
    const fs::path base = Tree("work", {"render/detail/arm.glb", "arm.tarvo.h5"});
    const fs::path intermediates = base / "intermediates";
    const struct {
        fs::path asset;
        bool shared;
        fs::path expected;
    } cases[] = {
        {base / "render" / "arm.glb", true, intermediates / "arm.StudioProcessing.json"},
        {base / "render" / "arm.glb", false, intermediates / "render" / "arm.glb.StudioProcessing.json"},
        {base / "render" / "detail" / "arm.glb", false,
         intermediates / "render" / "detail" / "arm.glb.StudioProcessing.json"},
        // Directly in the base folder: no subfolder.
        {base / "arm.tarvo.h5", false, intermediates / "arm.tarvo.h5.StudioProcessing.json"},
        {base / "arm.tarvo.h5", true, intermediates / "arm.StudioProcessing.json"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(GetIntermediateFilePath(tarvo::Path(c.asset), c.shared, ".StudioProcessing.json").ToString(),
                  c.expected.string())
            << c.asset;
    }
    EXPECT_STREQ(GetRoleFolderName(AssetKind::CadModel), "cad");
    EXPECT_STREQ(GetRoleFolderName(AssetKind::Bot), "");
}

} // namespace
} // namespace ordwin::studio::testing
