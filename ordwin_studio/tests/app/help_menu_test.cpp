// Help > "Documentation": where the guides are, buttons that open them, and the key list.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/help_menu.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

TEST(HelpMenuTest, TheDocumentationFolderHoldsTheUsageGuide) {
    const tarvo::Path folder = FindDocumentationFolder();
    ASSERT_FALSE(folder.IsEmpty());
    EXPECT_TRUE(std::filesystem::is_regular_file(folder.AsFilesystemPath() / "usage.md")) << folder.ToString();
}

TEST(HelpMenuTest, TheWindowNamesTheFolderOpensEachGuideAndListsTheKeys) {
    // mkdtemp writes the name it chose over the six X characters, so this must be a writable
    // array; afterwards it holds the path of the new folder.
    char pattern[] = "/tmp/ordwin_help_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "docs");
    for (const std::filesystem::path& file : {root / "README.md", root / "docs" / "usage.md", root / "docs" / "notes.txt"}) {
        std::ofstream(file) << "# text\n";
    }
    const ImVec2 display(900.0f, 700.0f);
    ScopedUiContext ui(display);
    // Without a settings file name the UI library neither reads nor writes window places on disk,
    // so an earlier run cannot change this one. It has to be cleared before the first frame, which
    // is when the library loads that file.
    ImGui::GetIO().IniFilename = nullptr;
    std::vector<std::string> opened;
    bool opens = true;
    std::string notOpened;
    // Draws one whole frame with the pointer at the given place. The probe helpers call it again
    // for each pointer place or button state they need, and it captures by reference, so a later
    // change of `opens` reaches the callback.
    const ProbeFrame frame = [&](ImVec2 mouse, bool down) {
        SetFrameInput(display, mouse, down);
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(display);
        ImGui::Begin("Documentation");
        ShowDocumentationContents(
            tarvo::Path(root / "docs"),
            [&](const std::string& path) {
                opened.push_back(path);
                return opens;
            },
            notOpened);
        ImGui::End();
        ImGui::EndFrame();
    };
    // The window exists only after a first frame has drawn it; the pointer is kept outside the
    // display so that nothing is hovered.
    frame(ImVec2(-50.0f, -50.0f), false);
    ImGuiWindow* window = ImGui::FindWindowByName("Documentation");
    ASSERT_NE(window, nullptr);
    const std::string drawn = DrawnText(window);
    EXPECT_NE(drawn.find(tarvo::Path(root / "docs").ToString()), std::string::npos) << drawn;
    for (const StudioKey& key : GetStudioKeys()) {
        // The drawn text is searched in a form without spaces, so the expected text has to lose
        // its spaces too.
        EXPECT_NE(drawn.find(WithoutSpaces(key.keys)), std::string::npos) << key.keys;
        EXPECT_NE(drawn.find(WithoutSpaces(key.action)), std::string::npos) << key.action;
    }
    // The README beside the folder and the guides in it; no other files.
    for (const char* button : {"Open Folder", "README.md", "usage.md"}) {
        const std::optional<ImVec2> at = FindItem(frame, window->GetID(button), display);
        ASSERT_TRUE(at.has_value()) << button;
        ClickAt(frame, *at);
    }
    EXPECT_FALSE(FindItem(frame, window->GetID("notes.txt"), display).has_value());
    // Comparing the whole list checks the order and that each click opened one path, and also that
    // searching for the buttons opened nothing.
    EXPECT_EQ(opened, (std::vector<std::string>{tarvo::Path(root / "docs").ToString(), (root / "README.md").string(),
                                                (root / "docs" / "usage.md").string()}));
    EXPECT_TRUE(notOpened.empty());

    // Where nothing can open a guide (no xdg-open), the window shows its path instead.
    opens = false;
    // This place is used again for the last click, after the message has appeared, so the test
    // also relies on the button staying where it is.
    const std::optional<ImVec2> usage = FindItem(frame, window->GetID("usage.md"), display);
    ASSERT_TRUE(usage.has_value());
    ClickAt(frame, *usage);
    // One more frame after the click, so that the text read below comes from a frame that began
    // with the failed path already set.
    frame(ImVec2(-50.0f, -50.0f), false);
    EXPECT_EQ(notOpened, (root / "docs" / "usage.md").string());
    const std::string shown = DrawnText(window);
    EXPECT_NE(shown.find(WithoutSpaces("open it from its path: " + (root / "docs" / "usage.md").string())),
              std::string::npos)
        << shown;
    opens = true;
    ClickAt(frame, *usage);
    // A guide that opens clears the path left by the earlier failure.
    EXPECT_TRUE(notOpened.empty());
    std::filesystem::remove_all(root);
}

} // namespace
} // namespace ordwin::studio::testing
