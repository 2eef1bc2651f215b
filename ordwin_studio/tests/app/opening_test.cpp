#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>
#include <imgui_internal.h>

#include "app/file_dialog.h"
#include "app/opening.h"
#include "imguios/imgui_compat.h"
#include "studio_fixture.h"
#include "ui/asset_browser.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

TEST(RecentEntries, NewestFirstAtMostTenWithoutRepeatsIgnoringCase) {
    std::vector<std::string> list;
    for (int i = 0; i < 11; ++i) {
        AddRecentEntry(list, tarvo::Path("/work/bot" + std::to_string(i) + ".ordwin_bot"));
    }
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front(), "/work/bot10.ordwin_bot");
    EXPECT_EQ(list.back(), "/work/bot1.ordwin_bot"); // bot0, the oldest, was pushed out

    // The same path in other letter case moves to the front, in the form given last.
    AddRecentEntry(list, tarvo::Path("/WORK/Bot5.ordwin_bot"));
    ASSERT_EQ(list.size(), 10u);
    EXPECT_EQ(list.front(), "/WORK/Bot5.ordwin_bot");
    EXPECT_EQ(std::count_if(list.begin(), list.end(),
                            [](const std::string& e) { return tarvo::Path(e) == tarvo::Path("/work/bot5.ordwin_bot"); }),
              1);
    // Entries written un-normalised still match.
    list = {"/work/./a/../bot.urdf", "/work/other.urdf"};
    AddRecentEntry(list, tarvo::Path("/work/bot.urdf"));
    EXPECT_EQ(list, (std::vector<std::string>{"/work/bot.urdf", "/work/other.urdf"}));
}

class TempFolderTest : public StudioTest {
protected:
    void SetUp() override {
        StudioTest::SetUp();
        _folder = _configHome / "work";
        std::filesystem::create_directories(_folder / "bots" / "arm");
    }
    std::filesystem::path _folder;
};

TEST_F(TempFolderTest, RootMarkerIsWrittenEmptyUnlessOneGovernsTheFolder) {
    tarvo::Error error;
    EnsureRootMarker(tarvo::Path(_folder / "bots"), error);
    EXPECT_TRUE(error.IsOK());
    const auto marker = _folder / "bots" / ".ordwin_root";
    ASSERT_TRUE(std::filesystem::is_regular_file(marker));
    EXPECT_EQ(std::filesystem::file_size(marker), 0u);

    // Governed from above: nothing is written below.
    EnsureRootMarker(tarvo::Path(_folder / "bots" / "arm"), error);
    EXPECT_FALSE(std::filesystem::exists(_folder / "bots" / "arm" / ".ordwin_root"));

    // An error already held: nothing happens.
    tarvo::Error held;
    TARVO_SET_ERROR(held, "earlier failure");
    EnsureRootMarker(tarvo::Path(_folder), held);
    EXPECT_FALSE(std::filesystem::exists(_folder / ".ordwin_root"));

    // A folder that cannot be written records the failure.
    std::ofstream(_folder / "file") << "x";
    tarvo::Error blocked;
    EnsureRootMarker(tarvo::Path(_folder / "file"), blocked);
    EXPECT_FALSE(blocked.IsOK());
}

TEST_F(TempFolderTest, AutoLoadOfAMissingFileIsLoggedAndStartUpContinues) {
    const std::string missing = (_folder / "missing.ordwin_bot").string();
    setenv("TARVO_AUTO_LOAD", missing.c_str(), 1);
    TestStudio studio;
    studio.framesToRun = 3;
    std::vector<bool> lines;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 2) {
            lines = {ConsoleHas(s, tarvo::LogChannel::Info, "Auto-loading: " + missing),
                     ConsoleHas(s, tarvo::LogChannel::Error, "File not found: " + missing),
                     ConsoleHas(s, tarvo::LogChannel::Info, "Failed to load: " + missing)};
        }
    };
    studio.Run();
    unsetenv("TARVO_AUTO_LOAD");
    EXPECT_EQ(studio.GetExitCode(), 0);
    EXPECT_GE(studio.frames, 3);
    EXPECT_EQ(lines, (std::vector<bool>{true, true, true}));
    EXPECT_TRUE(studio.GetSettings().recentEntries.recentFiles.empty());
}

TEST_F(TempFolderTest, MarkerFileOpensItsFolderOnlyUnderItsExactName) {
    TestStudio studio;
    studio.Start();
    std::ofstream(_folder / "bots" / ".ordwin_root") << "";
    std::ofstream(_folder / "bots" / ".Ordwin_Root") << "";
    // The folder joins the workspace and is recorded, not the marker file.
    EXPECT_TRUE(studio.Open(tarvo::Path(_folder / "bots" / ".ordwin_root")));
    AssetBrowser* browser = studio.GetAssetBrowser();
    ASSERT_NE(browser, nullptr);
    EXPECT_EQ(browser->GetRoots(), (std::vector<tarvo::Path>{tarvo::Path(_folder / "bots")}));
    EXPECT_EQ(browser->GetCurrentFolder(), tarvo::Path(_folder / "bots"));
    EXPECT_EQ(studio.GetSettings().recentEntries.recentFolders,
              (std::vector<std::string>{(_folder / "bots").string()}));
    EXPECT_TRUE(studio.GetSettings().recentEntries.recentFiles.empty());
    EXPECT_FALSE(ConsoleHas(studio, tarvo::LogChannel::Error, "Failed to load:"));
    // Another letter case is an ordinary file.
    EXPECT_FALSE(studio.Open(tarvo::Path(_folder / "bots" / ".Ordwin_Root")));
    EXPECT_TRUE(ConsoleHas(studio, tarvo::LogChannel::Error,
                           "Failed to load: " + (_folder / "bots" / ".Ordwin_Root").string()));
    studio.Finish();
}

// File > Open of a URDF that is not there says so and opens no import window; one that is there
// goes to its importer.
TEST_F(TempFolderTest, AMissingFileIsNotFoundAndOpensNoImportWindow) {
    TestStudio studio;
    studio.Start();
    ASSERT_TRUE(studio.Open(tarvo::Path(_folder / "bots")));
    const std::string missing = (_folder / "bots" / "missing.urdf").string();
    EXPECT_FALSE(studio.Open(tarvo::Path(missing)));
    EXPECT_TRUE(ConsoleHas(studio, tarvo::LogChannel::Error, "File not found: " + missing));
    EXPECT_EQ(studio.GetActiveImporter(), nullptr);
    EXPECT_TRUE(studio.GetSettings().recentEntries.recentFiles.empty());

    std::ofstream(_folder / "bots" / "one.urdf") << R"(<robot name="one"><link name="base"/></robot>)";
    EXPECT_TRUE(studio.Open(tarvo::Path(_folder / "bots" / "one.urdf")));
    EXPECT_NE(studio.GetActiveImporter(), nullptr);
    EXPECT_FALSE(ConsoleHas(studio, tarvo::LogChannel::Error, "File not found: " + (_folder / "bots" / "one.urdf").string()));
    studio.Finish();
}

TEST_F(TempFolderTest, DroppedPathsAreOpenedAndCtrlOShowsTheOpenDialog) {
    TestStudio studio;
    studio.framesToRun = 6;
    const std::string first = (_folder / "a.stl").string();
    const std::string second = (_folder / "b.glb").string();
    std::vector<bool> lines;
    std::string dialogTitle;
    GLFWwindow* other = nullptr;
    bool otherOpened = false;
    studio.onFrame = [&](TestStudio& s) {
        ImGuiIO& io = ImGui::GetIO();
        if (s.frames == 1) {
            s.GetWindow()->onDrop({first, second});
            io.KeysDown[ImGuios::KeyO] = true;
            io.KeyCtrl = true;
            io.KeyMods = ImGuiKeyModFlags_Ctrl;
            // Another window opening now takes the display's focus before the next frame reads
            // the keys, as other tests' windows do when tests run side by side.
            glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
            other = glfwCreateWindow(64, 64, "other", nullptr, nullptr);
            glfwDefaultWindowHints();
            // The focus change reaches the studio's window as an event: wait for it here.
            for (int i = 0; i < 20; ++i) {
                glfwPollEvents();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            io.KeysDown[ImGuios::KeyO] = false;
            io.KeyCtrl = false;
            io.KeyMods = 0;
        }
        if (s.frames == 3) {
            lines = {ConsoleHas(s, tarvo::LogChannel::Error, "File not found: " + first),
                     ConsoleHas(s, tarvo::LogChannel::Error, "File not found: " + second)};
            dialogTitle = s.GetFileDialog().IsOpen() ? s.GetFileDialog().GetTitle() : "";
            otherOpened = other != nullptr;
            if (other != nullptr) {
                glfwDestroyWindow(other);
            }
        }
    };
    studio.Run();
    EXPECT_TRUE(otherOpened);
    EXPECT_EQ(lines, (std::vector<bool>{true, true}));
    EXPECT_EQ(dialogTitle, "Open File");
}

TEST(FileDialog, PatternsCancelAndAccept) {
    FileDialog dialog;
    std::vector<tarvo::Path> answers;
    const auto record = [&](const tarvo::Path& path) { answers.push_back(path); };
    dialog.OpenFile("Open File", OpenFilePatterns(), "Tarvo Files", false, tarvo::Path("/tmp"), record);
    EXPECT_TRUE(dialog.IsOpen());
    EXPECT_EQ(dialog.GetFolder(), tarvo::Path("/tmp"));
    const struct {
        const char* name;
        bool matches;
    } cases[] = {{"arm.ordwin_bot", true}, {"ARM.URDF", true},  {"a.ordwin_bot_archive", true},
                 {"mesh.STL", true},       {"notes.txt", false}, {"stl", false},
                 {"part.obj", true},       {"PART.OBJ", true},   {"part.mtl", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(dialog.MatchesPatterns(c.name), c.matches) << c.name;
    }
    dialog.Cancel();
    EXPECT_FALSE(dialog.IsOpen());

    dialog.OpenFile("Save Viewport Screenshot", {"*.png"}, "PNG Image (*.png)", true,
                    tarvo::Path("/tmp/shots/arm_screenshot.png"), record);
    dialog.Accept();
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_TRUE(answers[0].IsEmpty());
    EXPECT_EQ(answers[1], tarvo::Path("/tmp/shots/arm_screenshot.png"));

    dialog.OpenFolder("Add Folder to Workspace", tarvo::Path("/tmp"), record);
    EXPECT_TRUE(dialog.MatchesPatterns("anything"));
    dialog.Accept();
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_EQ(answers[2], tarvo::Path("/tmp"));
}

// Folder mode answers with the highlighted folder or what its path field names; a dialog without a
// default path starts where it is told; the rest of the studio hears of save and folder answers.
TEST(FileDialog, FolderModeTakesTheHighlightedOrTypedFolder) {
    char pattern[] = "/tmp/ordwin_file_dialog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "examples" / "box_pile");
    std::ofstream(root / "notes.txt") << "x";
    FileDialog dialog;
    std::vector<tarvo::Path> answers;
    int saves = 0;
    dialog.afterSave = [&] { ++saves; };
    const auto record = [&](const tarvo::Path& path) { answers.push_back(path); };

    dialog.OpenFolder("Add Folder to Workspace", tarvo::Path(root), record);
    EXPECT_EQ(dialog.GetFolderText(), tarvo::Path(root).ToString());
    dialog.HighlightFolder("examples");
    EXPECT_EQ(dialog.GetFolderText(), tarvo::Path(root / "examples").ToString());
    dialog.Accept();
    // A typed path, relative to the folder shown; one naming no folder answers nothing.
    dialog.OpenFolder("Add Folder to Workspace", tarvo::Path(root), record);
    dialog.SetFolderText("examples/box_pile");
    dialog.Accept();
    dialog.OpenFolder("Add Folder to Workspace", tarvo::Path(root), record);
    for (const std::string typed : {"notes.txt", "missing", ""}) {
        dialog.SetFolderText(typed);
        dialog.Accept();
        EXPECT_TRUE(dialog.IsOpen()) << typed;
    }
    // Navigating forgets the highlight: the folder entered is the answer.
    dialog.HighlightFolder("examples");
    dialog.NavigateTo(tarvo::Path(root / "examples" / "box_pile"));
    dialog.Accept();
    EXPECT_EQ(answers,
              (std::vector<tarvo::Path>{tarvo::Path(root / "examples"), tarvo::Path(root / "examples/box_pile"),
                                        tarvo::Path(root / "examples/box_pile")}));
    EXPECT_EQ(saves, 3);

    // Without a default path the dialog starts where it is told, else (no folder there) in the
    // working folder; a file name may be a whole path; an open answer is no save.
    dialog.startFolder = [&] { return tarvo::Path(root / "examples"); };
    dialog.OpenFile("Open File", {}, "", false, tarvo::Path(), record);
    EXPECT_EQ(dialog.GetFolder(), tarvo::Path(root / "examples"));
    dialog.SetFileName((root / "notes.txt").string());
    dialog.Accept();
    EXPECT_EQ(answers.back(), tarvo::Path(root / "notes.txt"));
    dialog.startFolder = [&] { return tarvo::Path(root / "notes.txt"); };
    dialog.OpenFile("Open File", {}, "", false, tarvo::Path(), record);
    EXPECT_EQ(dialog.GetFolder(), tarvo::Path(std::filesystem::current_path()));
    dialog.Cancel();
    EXPECT_EQ(saves, 3);
    std::filesystem::remove_all(root);
}

// As the user does it: one click on "[examples]", then "Select Folder".
// Frames of the dialog alone on a display of the size; the first two are drawn, so that it is open
// and placed.
ProbeFrame DialogFrames(FileDialog& dialog, ImVec2 display) {
    const ProbeFrame frame = [&dialog, display](ImVec2 mouse, bool down) {
        SetFrameInput(display, mouse, down);
        ImGui::NewFrame();
        dialog.Show();
        ImGui::EndFrame();
    };
    frame(ImVec2(-50.0f, -50.0f), false);
    frame(ImVec2(-50.0f, -50.0f), false);
    return frame;
}

TEST(FileDialog, SelectFolderAfterAClickOnAFolderAnswersWithThatFolder) {
    char pattern[] = "/tmp/ordwin_file_dialog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    for (const char* folder : {"bench", "examples", "scripts"}) {
        std::filesystem::create_directories(root / folder);
    }
    const ImVec2 display(700.0f, 500.0f);
    ScopedUiContext ui(display);
    ImGui::GetIO().IniFilename = nullptr;
    FileDialog dialog;
    tarvo::Path answer;
    dialog.OpenFolder("Add Folder to Workspace", tarvo::Path(root), [&](const tarvo::Path& path) { answer = path; });
    const ProbeFrame frame = DialogFrames(dialog, display);
    ImGuiWindow* popup = ImGui::FindWindowByName("Add Folder to Workspace");
    ASSERT_NE(popup, nullptr);
    ImGuiWindow* list = nullptr;
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string(window->Name).rfind("Add Folder to Workspace/##entries", 0) == 0) {
            list = window;
        }
    }
    ASSERT_NE(list, nullptr);
    const std::optional<ImVec2> examples = FindItem(frame, list->GetID("[examples]"), display);
    ASSERT_TRUE(examples.has_value());
    ClickAt(frame, *examples);
    const std::optional<ImVec2> select = FindItem(frame, popup->GetID("Select Folder"), display);
    ASSERT_TRUE(select.has_value());
    ClickAt(frame, *select);
    EXPECT_FALSE(dialog.IsOpen());
    EXPECT_EQ(answer, tarvo::Path(root / "examples"));
    std::filesystem::remove_all(root);
}

// "New Folder" asks for a name, "New Folder_2" here (all selected, so typing replaces it): Enter
// makes the folder beside the others and highlights it without answering the dialog, Escape makes
// nothing, and a name that exists or is no folder name is refused with the reason shown.
TEST(FileDialog, NewFolderAsksForANameThatEnterMakesAndEscapeDrops) {
    char pattern[] = "/tmp/ordwin_file_dialog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "New Folder");
    std::ofstream(root / "notes.txt") << "x";
    const ImVec2 display(700.0f, 500.0f);
    ScopedUiContext ui(display);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    constexpr int kEscape = 256;
    constexpr int kEnter = 257;
    io.KeyMap[ImGuiKey_Escape] = kEscape;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    FileDialog dialog;
    std::vector<tarvo::Path> answers;
    dialog.OpenFolder("Export Prefab", tarvo::Path(root), [&](const tarvo::Path& path) { answers.push_back(path); },
                      true);
    const ProbeFrame frame = DialogFrames(dialog, display);
    ImGuiWindow* popup = ImGui::FindWindowByName("Export Prefab");
    ASSERT_NE(popup, nullptr);
    const std::optional<ImVec2> button = FindItem(frame, popup->GetID("New Folder"), display);
    ASSERT_TRUE(button.has_value());
    const auto press = [&](int key) {
        io.KeysDown[key] = true;
        frame(*button, false);
        io.KeysDown[key] = false;
        frame(*button, false);
    };
    // The button, a frame for the name field to take the keyboard, then the name typed.
    const auto nameNewFolder = [&](const char* typed) {
        ClickAt(frame, *button);
        frame(*button, false);
        EXPECT_TRUE(dialog.IsNamingNewFolder());
        EXPECT_EQ(dialog.GetNewFolderName(), "New Folder_2");
        if (typed != nullptr) {
            io.AddInputCharactersUTF8(typed);
            frame(*button, false);
            EXPECT_EQ(dialog.GetNewFolderName(), typed);
        }
    };

    nameNewFolder(nullptr);
    EXPECT_FALSE(std::filesystem::exists(root / "New Folder_2")) << "made before its name was given";
    press(kEscape);
    EXPECT_FALSE(dialog.IsNamingNewFolder());
    EXPECT_FALSE(std::filesystem::exists(root / "New Folder_2"));

    for (const auto& [typed, reason] : {std::pair{"notes.txt", "Alreadyexists"}, std::pair{"a/b", "Notafoldername"},
                                        std::pair{"..", "Notafoldername"}}) {
        SCOPED_TRACE(typed);
        nameNewFolder(typed);
        press(kEnter);
        EXPECT_TRUE(dialog.IsNamingNewFolder());
        EXPECT_NE(DrawnText(popup).find(reason), std::string::npos) << DrawnText(popup);
        EXPECT_FALSE(std::filesystem::exists(root / "a"));
        press(kEscape);
    }

    nameNewFolder("robots");
    press(kEnter);
    EXPECT_FALSE(dialog.IsNamingNewFolder());
    EXPECT_TRUE(std::filesystem::is_directory(root / "robots"));
    EXPECT_EQ(dialog.GetFolderText(), tarvo::Path(root / "robots").ToString());
    EXPECT_TRUE(dialog.IsOpen()) << "Enter on the name answered the dialog";
    EXPECT_TRUE(answers.empty());
    dialog.Cancel();
    std::filesystem::remove_all(root);
}

// Where the caller accepts new folders a typed path to one that does not exist (under a folder,
// not a file) is the answer, which the dialog leaves to the caller to make. Elsewhere such a path
// still answers nothing.
TEST(FileDialog, ATypedNewFolderIsAcceptedWhereTheCallerMakesIt) {
    char pattern[] = "/tmp/ordwin_file_dialog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::ofstream(root / "notes.txt") << "x";
    FileDialog dialog;
    std::vector<tarvo::Path> answers;
    const auto record = [&](const tarvo::Path& path) { answers.push_back(path); };
    dialog.OpenFolder("Export Prefab", tarvo::Path(root), record, true);

    // Typed paths: a new folder, relative or absolute and nested, is the answer; one under a file,
    // an existing file and an empty field are not.
    for (const std::string typed : {"notes.txt/inner", "notes.txt", ""}) {
        dialog.SetFolderText(typed);
        dialog.Accept();
        EXPECT_TRUE(dialog.IsOpen()) << typed;
    }
    dialog.SetFolderText("export/iiwa");
    dialog.Accept();
    EXPECT_FALSE(dialog.IsOpen());
    dialog.OpenFolder("Export Prefab", tarvo::Path(root), record, true);
    dialog.SetFolderText((root / "one" / ".." / "two").string());
    dialog.Accept();
    EXPECT_EQ(answers, (std::vector<tarvo::Path>{tarvo::Path(root / "export/iiwa"), tarvo::Path(root / "two")}));
    EXPECT_FALSE(std::filesystem::exists(root / "export")) << "the caller makes the folder";

    dialog.OpenFolder("Add Folder to Workspace", tarvo::Path(root), record);
    dialog.SetFolderText("export/iiwa");
    dialog.Accept();
    EXPECT_TRUE(dialog.IsOpen());
    dialog.Cancel();
    std::filesystem::remove_all(root);
}

// Return answers as the button does: a typed folder is entered, a typed file opened, and in
// folder mode the folder named is the answer, also with no field being edited.
TEST(FileDialog, ReturnEntersATypedFolderAndOpensATypedFile) {
    char pattern[] = "/tmp/ordwin_file_dialog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "robots");
    std::ofstream(root / "robots" / "arm.urdf") << "<robot/>";
    const ImVec2 display(700.0f, 500.0f);
    ScopedUiContext ui(display);
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;
    constexpr int kEnter = 257;
    io.KeyMap[ImGuiKey_Enter] = kEnter;
    FileDialog dialog;
    std::vector<tarvo::Path> answers;
    const auto record = [&](const tarvo::Path& path) { answers.push_back(path); };
    const auto typeAndReturn = [&](const ProbeFrame& frame, ImGuiWindow* popup, const char* field, const char* text) {
        const std::optional<ImVec2> at = FindItem(frame, popup->GetID(field), display);
        ASSERT_TRUE(at.has_value()) << field;
        if (text != nullptr) {
            ClickAt(frame, *at);
            io.AddInputCharactersUTF8(text);
            frame(*at, false);
        }
        io.KeysDown[kEnter] = true;
        frame(*at, false);
        io.KeysDown[kEnter] = false;
        frame(*at, false);
    };

    dialog.OpenFile("Open File", {"*.urdf"}, "URDF", false, tarvo::Path(root), record);
    {
        const ProbeFrame frame = DialogFrames(dialog, display);
        ImGuiWindow* popup = ImGui::FindWindowByName("Open File");
        ASSERT_NE(popup, nullptr);
        typeAndReturn(frame, popup, "File name", "robots");
        EXPECT_TRUE(dialog.IsOpen());
        EXPECT_EQ(dialog.GetFolder(), tarvo::Path(root / "robots"));
        EXPECT_EQ(dialog.GetFileName(), "");
        typeAndReturn(frame, popup, "File name", "arm.urdf");
        EXPECT_FALSE(dialog.IsOpen());
    }
    dialog.OpenFolder("Export Prefab", tarvo::Path(root), record);
    {
        const ProbeFrame frame = DialogFrames(dialog, display);
        ImGuiWindow* popup = ImGui::FindWindowByName("Export Prefab");
        ASSERT_NE(popup, nullptr);
        typeAndReturn(frame, popup, "Folder", nullptr);
        EXPECT_FALSE(dialog.IsOpen());
    }
    EXPECT_EQ(answers, (std::vector<tarvo::Path>{tarvo::Path(root / "robots" / "arm.urdf"), tarvo::Path(root)}));
    std::filesystem::remove_all(root);
}

// A path too long for the dialog keeps "Up" in view (it comes first) and shows the path's end.
TEST(FileDialog, UpStaysInViewOfALongPath) {
    char pattern[] = "/tmp/ordwin_file_dialog_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::filesystem::path root = pattern;
    std::filesystem::path deep = root;
    for (int i = 0; i < 6; ++i) {
        deep /= "a_rather_long_folder_name_on_the_way_down_" + std::to_string(i);
    }
    std::filesystem::create_directories(deep);
    const ImVec2 display(700.0f, 500.0f);
    ScopedUiContext ui(display);
    ImGui::GetIO().IniFilename = nullptr;
    FileDialog dialog;
    dialog.OpenFile("Open File", OpenFilePatterns(), "Tarvo Files", false, tarvo::Path(deep), [](const tarvo::Path&) {});
    const ProbeFrame frame = DialogFrames(dialog, display);
    ImGuiWindow* popup = ImGui::FindWindowByName("Open File");
    ASSERT_NE(popup, nullptr);
    ASSERT_GT(ImGui::CalcTextSize(tarvo::Path(deep).ToString().c_str()).x, 2.0f * popup->Size.x);
    const std::optional<ImVec2> up = FindItem(frame, popup->GetID("Up"), display);
    ASSERT_TRUE(up.has_value()) << "Up is out of view";
    EXPECT_TRUE(popup->Rect().Contains(*up));
    const std::string drawn = DrawnText(popup);
    EXPECT_NE(drawn.find("a_rather_long_folder_name_on_the_way_down_5"), std::string::npos) << drawn;
    ClickAt(frame, *up);
    EXPECT_EQ(dialog.GetFolder(), tarvo::Path(deep.parent_path()));
    dialog.Cancel();
    std::filesystem::remove_all(root);
}

TEST(FileDialog, TextKeepingItsEndFitsTheWidth) {
    const ImVec2 display(700.0f, 500.0f);
    ScopedUiContext ui(display);
    SetFrameInput(display, ImVec2(-50.0f, -50.0f), false);
    ImGui::NewFrame();
    const std::string path = "/home/user/ünïcode/workspace/bots/arm";
    EXPECT_EQ(TextKeepingItsEnd(path, 10000.0f), path);
    const float width = ImGui::CalcTextSize("...bots/arm").x + 1.0f;
    const std::string kept = TextKeepingItsEnd(path, width);
    EXPECT_LE(ImGui::CalcTextSize(kept.c_str()).x, width);
    EXPECT_EQ(kept, "...bots/arm");
    EXPECT_EQ(TextKeepingItsEnd(path, 1.0f), "...");
    ImGui::EndFrame();
}

} // namespace
} // namespace ordwin::studio::testing
