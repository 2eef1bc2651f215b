/*
 * Checks how names are built by ApplyBatchRename, how MakeUniqueFileName steps past names already
 * taken on disk or claimed by the caller, and how the options panel stores typed input. The string
 * rules are a plain table of inputs and results. The file name tests work in a temporary folder
 * that is made and removed around each test. The panel test draws ImGui frames and has to draw one
 * before it reads the position its clicks are aimed from.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "headless_ui.h"
#include "ui/batch_rename.h"

namespace ordwin::studio {
namespace {

// The search goes on after the inserted text, so "a" to "aa" ends, and matches do not overlap:
// "aaa" with "aa" to "b" gives "ba". Later steps see the result of earlier ones: "link_1" is
// trimmed to "1", becomes "arm_1_x" and only then turns to upper case.
TEST(BatchRename, RulesApplyInOrder) {
    const struct {
        const char* name;
        BatchRenameOptions options;
        const char* expected;
    } cases[] = {
        // find, replace, trim front, trim back, prefix, suffix, case
        {"banana", {"a", "aa", 0, 0, "", "", 0}, "baanaanaa"},
        {"banana", {"", "x", 0, 0, "", "", 0}, "banana"},
        {"aaa", {"aa", "b", 0, 0, "", "", 0}, "ba"},
        {"robot", {"robot", "", 0, 0, "", "", 0}, ""},
        {"abcdef", {"", "", 3, 3, "", "", 0}, ""},
        {"abcdef", {"", "", 4, 4, "", "", 0}, ""},
        {"link_1", {"", "", 2, 0, "", "", 0}, "nk_1"},
        {"link_1", {"", "", -5, -1, "", "", 0}, "link_1"},
        {"link_1", {"", "", 5, 0, "arm_", "_x", 1}, "ARM_1_X"},
        {"Link_1", {"Link", "JOINT", 0, 0, "", "", 2}, "joint_1"},
        {"Grüße", {"", "", 0, 0, "", "", 1}, "GRüßE"},
        {"name", {"", "", 0, 0, "", "", 7}, "name"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ApplyBatchRename(c.name, c.options), c.expected) << c.name;
    }
}

class UniqueFileNameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
        char pattern[] = "/tmp/ordwin_unique_name_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        _folder = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(_folder); }
    void Touch(const std::string& name) { std::ofstream(_folder / name) << ""; }

    std::filesystem::path _folder;
};

TEST_F(UniqueFileNameTest, ClashesGetNumberedSuffixesIgnoringCase) {
    const tarvo::Path folder(_folder);
    EXPECT_EQ(MakeUniqueFileName("robot", folder, ".ordwin_bot"), "robot");
    Touch("Robot.ordwin_bot");
    EXPECT_EQ(MakeUniqueFileName("robot", folder, ".ordwin_bot"), "robot_2");
    Touch("robot_2.ordwin_bot");
    EXPECT_EQ(MakeUniqueFileName("robot", folder, ".ordwin_bot"), "robot_3");
    // Another extension does not clash.
    EXPECT_EQ(MakeUniqueFileName("robot", folder, ".urdf"), "robot");
    // Names the caller already plans to use count as taken.
    const auto planned = [&](const tarvo::Path& path) { return path == folder / "ROBOT_3.ordwin_bot"; };
    // "Robot" and "robot_2" are on disk and 3 is claimed through the predicate in another case, so
    // the first free number is 4.
    EXPECT_EQ(MakeUniqueFileName("robot", folder, ".ordwin_bot", planned), "robot_4");
}

TEST_F(UniqueFileNameTest, MissingFolderGivesTheStemUnlessTheCallerClaimsIt) {
    const tarvo::Path missing(_folder / "missing");
    EXPECT_EQ(MakeUniqueFileName("part", missing, ".stl"), "part");
    const auto planned = [&](const tarvo::Path& path) { return path == missing / "part.stl"; };
    EXPECT_EQ(MakeUniqueFileName("part", missing, ".stl", planned), "part_2");
}

using BatchRenameUiTest = ImGuios::testing::HeadlessUiTest;

TEST_F(BatchRenameUiTest, TypedTextGrowsTheFieldAndNegativeTrimIsStoredAsZero) {
    BatchRenameOptions options;
    bool changed = false;
    const auto draw = [&] { changed |= ShowBatchRenameOptions(options, 10); };
    Frame(ImVec2(-100.0f, -100.0f), false, draw);
    // Click into "Find" (the first field), then type 200 characters.
    const ImVec2 find(_itemPos.x + 20.0f, _itemPos.y + ImGui::GetFrameHeight() * 0.5f);
    Click(find, draw);
    const std::string typed(200, 'q');
    for (char c : typed) {
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    }
    Frame(find, false, draw);
    Frame(find, false, draw);
    EXPECT_TRUE(changed);
    EXPECT_EQ(options.find, typed);

    // Ctrl+click turns the slider into a text field; a typed negative value is stored as 0.
    options.trimFront = 3;
    ImGui::GetIO().ClearInputCharacters();
    const float rowHeight = ImGui::GetFrameHeightWithSpacing();
    const ImVec2 trimFront(_itemPos.x + 20.0f, _itemPos.y + rowHeight * 2.0f + ImGui::GetFrameHeight() * 0.5f);
    ImGui::GetIO().KeyCtrl = true;
    Click(trimFront, draw);
    // Ctrl must be up before typing, because an ImGui text field ignores characters while it is
    // held.
    ImGui::GetIO().KeyCtrl = false;
    // The field starts with its text selected: typing replaces it and applies as it is typed.
    for (char c : std::string("-4")) {
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    }
    Frame(trimFront, false, draw);
    Frame(trimFront, false, draw);
    // The value was 3 before the edit, so 0 shows that the typed text arrived and was clamped.
    EXPECT_EQ(options.trimFront, 0);
    EXPECT_GE(options.trimBack, 0);
}

} // namespace
} // namespace ordwin::studio
