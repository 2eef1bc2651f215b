// The asset browser's window driven with injected mouse and keys on a started studio: selecting
// tiles, double clicks that open folders, assets and imports, drags onto an asset slot, the
// slot's locate button, the mouse's history buttons, the folder tree and the grid's metrics.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "app/app_settings.h"
#include "app/asset_editor.h"
#include "asset_browser_probe.h"
#include "asset_test_util.h"
#include "imguios/imgui_compat.h"
#include "io/importer.h"
#include "ui/asset_browser.h"
#include "ui/asset_tiles.h"
#include "ui/icons.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

namespace fs = std::filesystem;

// In a narrow window the folder tree gives way first, down to the width that keeps a folder's
// name, and the filter pane keeps its smallest width (its hint's and its kind buttons'); where the
// two smallest widths do not fit side by side, the panes share one column, the tree above.
TEST(PaneWidthsTest, PanesGiveWayInANarrowWindowTheTreeFirst) {
    const struct {
        float tree, filter, room, filterMinimum, treeMinimum;
        float shownTree, shownFilter;
        bool stacked;
    } cases[] = {
        {200.0f, 150.0f, 600.0f, 80.0f, 40.0f, 200.0f, 150.0f, false}, // room for both as set
        {200.0f, 150.0f, 250.0f, 80.0f, 40.0f, 100.0f, 150.0f, false}, // the tree gives way
        {200.0f, 150.0f, 160.0f, 80.0f, 40.0f, 40.0f, 120.0f, false},  // the tree at its smallest, then the filter
        {200.0f, 150.0f, 250.0f, 80.0f, 120.0f, 120.0f, 130.0f, false}, // the tree keeps its names' width
        {200.0f, 190.0f, 240.0f, 80.0f, 100.0f, 100.0f, 140.0f, false}, // a wide filter gives way for the tree
        {200.0f, 150.0f, 100.0f, 80.0f, 40.0f, 100.0f, 100.0f, true},  // too narrow for both: one column
        {200.0f, 150.0f, 161.0f, 140.0f, 106.0f, 150.0f, 150.0f, true}, // 800 x 600: the filter's width
        {200.0f, 150.0f, 90.0f, 140.0f, 106.0f, 140.0f, 140.0f, true},  // never below the filter's smallest
        {0.0f, 150.0f, 100.0f, 80.0f, 40.0f, 0.0f, 100.0f, false},      // no tree shown
        {200.0f, 0.0f, 100.0f, 80.0f, 40.0f, 100.0f, 0.0f, false},      // no filter pane shown
    };
    for (const auto& c : cases) {
        const PaneWidths shown = FitPaneWidths(c.tree, c.filter, c.room, c.filterMinimum, c.treeMinimum);
        EXPECT_FLOAT_EQ(shown.tree, c.shownTree) << c.room;
        EXPECT_FLOAT_EQ(shown.filter, c.shownFilter) << c.room;
        EXPECT_EQ(shown.stacked, c.stacked) << c.room;
    }
}

TEST(TileGridTest, ColumnsFitTheRoomAndFullRowsStretchTheirTiles) {
    const struct {
        float avail;
        float spacing;
        float scale;
        int tiles;
        int columns;
        float size;
    } cases[] = {
        {650.0f, 8.0f, 1.0f, 6, 6, (650.0f - 6 * 8.0f) / 6},
        {650.0f, 8.0f, 1.0f, 40, 6, (650.0f - 6 * 8.0f) / 6},
        {650.0f, 8.0f, 1.0f, 3, 6, 100.0f},
        {650.0f, 8.0f, 1.0f, 0, 6, 100.0f},
        // Two columns would need 216: one column, whose tile stops growing at 120.
        {215.0f, 8.0f, 1.0f, 5, 1, 120.0f},
        {50.0f, 8.0f, 1.0f, 5, 1, 100.0f},
        {650.0f, 8.0f, 1.5f, 4, 4, (650.0f - 4 * 8.0f) / 4},
        {1300.0f, 8.0f, 2.0f, 9, 6, (1300.0f - 6 * 8.0f) / 6},
    };
    for (const auto& c : cases) {
        const TileGrid grid = ComputeTileGrid(c.avail, c.spacing, c.scale, c.tiles);
        EXPECT_EQ(grid.columns, c.columns) << c.avail << " " << c.tiles;
        EXPECT_NEAR(grid.tileSize, c.size, 1e-3f) << c.avail << " " << c.tiles;
    }
    EXPECT_NEAR(ComputeTileGrid(650.0f, 8.0f, 1.0f, 6).tileSize, 100.33f, 0.01f);
}

// The studio's own browser drawn in frames built by hand, with a slot picker window beside it.
class AssetBrowserWindowTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        ImGui::GetIO().IniFilename = nullptr;
        _browser = _studio->GetAssetBrowser();
        ASSERT_NE(_browser, nullptr);
        AssetBrowserSettings& settings = _studio->GetSettings().assetBrowser;
        settings = AssetBrowserSettings{};
        // The grid alone: tile positions follow from the content area's corner.
        settings.showDirectoryTree = false;
        settings.showFilters = false;
        _browser->ClearRoots();
    }
    void Workspace(const std::vector<std::string>& files) {
        for (const std::string& file : files) {
            const fs::path path = _workspace / "ws" / file;
            fs::create_directories(path.parent_path());
            if (path.extension() == ".obj") {
                WriteObjCube(path);
            } else if (path.extension() == ".tarvo_prefab") {
                std::ofstream(path) << R"({"actors": {"rigid": [{"name": "x"}]}})";
            } else if (path.extension() == ".urdf") {
                std::ofstream(path) << R"(<robot name="r"><link name="a"/></robot>)";
            } else if (file.back() == '/') {
                fs::create_directories(path);
            } else {
                std::ofstream(path) << "x";
            }
        }
        ASSERT_TRUE(_browser->AddRoot(tarvo::Path(_workspace / "ws")));
        Idle();
    }
    tarvo::Path At(const std::string& relative) const { return tarvo::Path(_workspace / "ws" / relative); }

    void Frame(ImVec2 mouse, bool down) {
        SetFrameInput(ImVec2(1280.0f, 800.0f), mouse, down);
        ImGuiIO& io = ImGui::GetIO();
        for (int button = 1; button < 5; ++button) {
            io.MouseDown[button] = button == otherButton;
        }
        io.KeyCtrl = ctrl;
        io.KeyShift = shift;
        io.KeySuper = super;
        for (int key = 0; key < IM_ARRAYSIZE(io.KeysDown); ++key) {
            io.KeysDown[key] = key == heldKey;
        }
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(1280.0f, 560.0f));
        bool open = true;
        _browser->ShowWindow(&open);
        if (slot) {
            ImGui::SetNextWindowPos(ImVec2(0.0f, 600.0f));
            ImGui::SetNextWindowSize(ImVec2(600.0f, 180.0f));
            ImGui::Begin("SlotHost", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
            _slotOrigin = ImGui::GetCursorScreenPos();
            slotChanged |=
                ShowAssetSlotPicker("Model", &slotPath, _manager, _studio.get(), AssetKind::RenderModel, true, true);
            ImGui::End();
        }
        if (_studio->GetActiveImporter() != nullptr) {
            importerShown = _studio->GetActiveImporter()->ShowModalWindow();
        }
        cursor = ImGui::GetMouseCursor();
        ImGui::EndFrame();
    }
    ImVec2 Away() const { return ImVec2(1270.0f, 790.0f); }
    // Frames with the mouse away, long enough apart that the next click is no double click.
    void Idle() {
        for (int i = 0; i < 25; ++i) {
            Frame(Away(), false);
        }
    }
    // The middle of the picture of the tile at display position i (the grid has one row here).
    ImVec2 Tile(int i) const { return AssetBrowserTileCentre(*_browser, i); }
    void Click(int i) {
        ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, Tile(i));
    }
    void DoubleClick(int i) {
        Click(i);
        Click(i);
        Idle();
    }
    // Presses on the tile and moves to the point with the button held, then releases there.
    void Drag(int i, ImVec2 to) {
        // The cursor of the last frame with the button held, over the target.
        DragAcross(
            [this](ImVec2 at, bool down) {
                Frame(at, down);
                if (down) {
                    cursorOverTarget = cursor;
                }
            },
            Tile(i), to);
        Frame(Away(), false);
    }
    std::vector<std::string> Selected() const {
        std::vector<std::string> names;
        for (const tarvo::Path& path : _browser->GetSelection()) {
            names.push_back(path.GetFilename());
        }
        return names;
    }
    ImVec2 SlotThumbnail() const { return ImVec2(_slotOrigin.x + 32.0f, _slotOrigin.y + 32.0f); }

    AssetBrowser* _browser = nullptr;
    ImVec2 _slotOrigin;
    // A key held for one press: set, one frame, cleared.
    void Press(int key, ImVec2 at) {
        heldKey = key;
        Frame(at, false);
        heldKey = -1;
        Frame(at, false);
    }
    void RightClick(ImVec2 at) {
        Frame(at, false);
        otherButton = 1;
        Frame(at, false);
        otherButton = -1;
        Frame(at, false);
        Frame(at, false);
    }
    static ImGuiWindow* OpenPopup() {
        ImGuiContext& g = *ImGui::GetCurrentContext();
        return g.OpenPopupStack.empty() ? nullptr : g.OpenPopupStack.front().Window;
    }
    // The entries of the open menu, top to bottom, by pointing down its left side; a disabled one
    // is marked.
    std::vector<std::string> MenuEntries(const std::vector<std::pair<const char*, const char*>>& known) {
        ImGuiWindow* popup = OpenPopup();
        if (popup == nullptr) {
            return {};
        }
        const ImVec2 pos = popup->Pos;
        const ImVec2 size = popup->Size;
        const ImGuiID seed = popup->ID;
        std::vector<std::string> found;
        for (float y = pos.y + 2.0f; y < pos.y + size.y; y += 3.0f) {
            Frame(ImVec2(pos.x + 20.0f, y), false);
            const ImGuiContext& g = *ImGui::GetCurrentContext();
            for (const auto& [glyph, label] : known) {
                const std::string id = std::string(glyph) + "##" + label;
                const std::string entry = std::string(label) + (g.HoveredIdDisabled ? " (disabled)" : "");
                if (g.HoveredId == ImHashStr(id.c_str(), 0, seed) && (found.empty() || found.back() != entry)) {
                    found.push_back(entry);
                }
            }
        }
        return found;
    }
    // Chooses the entry of the open menu, looking from its top or its bottom (so that a submenu
    // above the entry does not open on the way).
    bool ChooseEntry(const char* glyph, const char* label, bool fromBottom = false) {
        ImGuiWindow* popup = OpenPopup();
        if (popup == nullptr) {
            return false;
        }
        const ImVec2 pos = popup->Pos;
        const ImVec2 size = popup->Size;
        const std::string id = std::string(glyph) + "##" + label;
        const ImGuiID wanted = ImHashStr(id.c_str(), 0, popup->ID);
        for (float step = 2.0f; step < size.y; step += 3.0f) {
            const float y = fromBottom ? pos.y + size.y - step : pos.y + step;
            Frame(ImVec2(pos.x + 20.0f, y), false);
            if (ImGui::GetCurrentContext()->HoveredId == wanted) {
                ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, ImVec2(pos.x + 20.0f, y));
                return true;
            }
        }
        return false;
    }

    // Text typed into the rename field, which takes the keyboard in the frames after the edit starts.
    void TypeName(const std::string& text) {
        Frame(Away(), false);
        Frame(Away(), false);
        for (const char c : text) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
        }
        Frame(Away(), false);
        Frame(Away(), false);
    }
    // A button of the open dialog, found by pointing along its bottom rows, and whether it is
    // disabled there.
    std::optional<std::pair<ImVec2, bool>> DialogButton(const char* label) {
        // The size of a dialog that fits its contents settles in its first frames.
        Frame(Away(), false);
        Frame(Away(), false);
        ImGuiWindow* dialog = OpenPopup();
        if (dialog == nullptr) {
            return std::nullopt;
        }
        const ImGuiID id = ImHashStr(label, 0, dialog->ID);
        const ImVec2 pos = dialog->Pos;
        const ImVec2 size = dialog->Size;
        for (float y = pos.y + size.y - 4.0f; y > pos.y + size.y - 60.0f; y -= 4.0f) {
            for (float x = pos.x + 4.0f; x < pos.x + size.x; x += 10.0f) {
                Frame(ImVec2(x, y), false);
                const ImGuiContext& g = *ImGui::GetCurrentContext();
                if (g.HoveredId == id) {
                    return std::make_pair(ImVec2(x, y), g.HoveredIdDisabled);
                }
            }
        }
        return std::nullopt;
    }

    int heldKey = -1;
    bool ctrl = false;
    bool shift = false;
    bool super = false;
    int otherButton = -1;
    bool slot = false;
    std::string slotPath;
    bool slotChanged = false;
    bool importerShown = false;
    ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
    ImGuiMouseCursor cursorOverTarget = ImGuiMouseCursor_Arrow;
};

TEST_F(AssetBrowserWindowTest, ClicksWithShiftCtrlAndCmdSelectRangesAndSingleTiles) {
    Workspace({"t0.txt", "t1.txt", "t2.txt", "t3.txt", "t4.txt", "t5.txt", "t6.txt"});
    ASSERT_EQ(_browser->GetVisibleTiles().size(), 7u);
    Click(2);
    shift = true;
    Click(5);
    EXPECT_EQ(Selected(), (std::vector<std::string>{"t2.txt", "t3.txt", "t4.txt", "t5.txt"}));
    Click(0);
    EXPECT_EQ(Selected(), (std::vector<std::string>{"t0.txt", "t1.txt", "t2.txt"})) << "the anchor stays at 2";
    EXPECT_EQ(_browser->GetSelectionAnchor(), 2);
    // Shift with the command modifier adds the range to what is selected.
    ctrl = true;
    Click(6);
    EXPECT_EQ(Selected(),
              (std::vector<std::string>{"t0.txt", "t1.txt", "t2.txt", "t3.txt", "t4.txt", "t5.txt", "t6.txt"}));
    shift = false;
    // Ctrl on a selected tile deselects it and moves the anchor there; Cmd does the same.
    Click(1);
    EXPECT_EQ(Selected(), (std::vector<std::string>{"t0.txt", "t2.txt", "t3.txt", "t4.txt", "t5.txt", "t6.txt"}));
    EXPECT_EQ(_browser->GetSelectionAnchor(), 1);
    ctrl = false;
    super = true;
    Click(3);
    EXPECT_EQ(Selected(), (std::vector<std::string>{"t0.txt", "t2.txt", "t4.txt", "t5.txt", "t6.txt"}));
    EXPECT_EQ(_browser->GetSelectionAnchor(), 3);
    Click(1);
    EXPECT_EQ(Selected().size(), 6u) << "and an unselected one joins";
    super = false;

    // A click on empty space empties the selection.
    Idle();
    ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, ImVec2(Tile(3).x, 500.0f));
    EXPECT_TRUE(Selected().empty());
    EXPECT_EQ(_browser->GetSelectionAnchor(), -1);
}

TEST_F(AssetBrowserWindowTest, ASelectedTileTakenWithoutMovingIsSelectedAloneAndADragCarriesAll) {
    Workspace({"a.obj", "b.txt", "c.txt", "d.txt"});
    ASSERT_NE(_manager->LoadAsset(At("a.obj")), nullptr);
    Idle();
    Click(0);
    shift = true;
    Click(2);
    shift = false;
    ASSERT_EQ(Selected().size(), 3u);
    Idle();
    Click(1);
    EXPECT_EQ(Selected(), (std::vector<std::string>{"b.txt"})) << "pressed and released without moving";

    Click(0);
    shift = true;
    Click(2);
    shift = false;
    Drag(1, ImVec2(Tile(1).x + 40.0f, Tile(1).y + 120.0f));
    EXPECT_EQ(Selected().size(), 3u) << "a drag keeps the selection";
    const std::vector<AssetBrowserDragItem>& items = _browser->GetDragItems();
    ASSERT_EQ(items.size(), 3u);
    EXPECT_EQ(items[0].path, At("a.obj"));
    EXPECT_EQ(items[0].kind, AssetKind::RenderModel);
    EXPECT_NE(items[0].asset, nullptr);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(items[i].kind, AssetKind::Unknown) << "files that are not loaded travel as Unknown";
        EXPECT_EQ(items[i].asset, nullptr);
        EXPECT_FALSE(items[i].isFolder);
    }
}

TEST_F(AssetBrowserWindowTest, DoubleClicksOpenFoldersAssetsAndImports) {
    Workspace({"parts/x.obj", "a.urdf", "base.tarvo_prefab"});
    // Sorted by type: parts, base.tarvo_prefab, a.urdf.
    DoubleClick(0);
    EXPECT_EQ(_browser->GetCurrentFolder(), At("parts"));
    EXPECT_EQ(_browser->GetHistory(), (std::vector<tarvo::Path>{At(""), At("parts")}));
    // The mouse's back and forward buttons walk the history without recording.
    otherButton = 3;
    Frame(Tile(0), false);
    otherButton = -1;
    Frame(Tile(0), false);
    EXPECT_EQ(_browser->GetCurrentFolder(), At(""));
    Frame(Tile(0), false);
    otherButton = 3;
    Frame(Tile(0), false);
    otherButton = -1;
    EXPECT_EQ(_browser->GetCurrentFolder(), At("")) << "back at the first entry does nothing";
    otherButton = 4;
    Frame(Tile(0), false);
    otherButton = -1;
    Idle();
    EXPECT_EQ(_browser->GetCurrentFolder(), At("parts"));
    EXPECT_EQ(_browser->GetHistory().size(), 2u);
    _browser->GoBack();
    Idle();

    // A prefab that is not loaded yet is loaded and opens in its tab at the end of the frame.
    ASSERT_EQ(_manager->FindAsset(At("base.tarvo_prefab"), true), nullptr);
    DoubleClick(1);
    Asset* prefab = _manager->FindAsset(At("base.tarvo_prefab"), true);
    ASSERT_NE(prefab, nullptr);
    ASSERT_EQ(_studio->GetEditors().size(), 1u);
    EXPECT_EQ(_studio->GetEditors()[0]->GetAsset(), prefab);
    EXPECT_TRUE(Selected().empty());

    // An importable file goes to its importer, which writes into the open folder.
    DoubleClick(2);
    Importer* importer = _studio->GetActiveImporter();
    ASSERT_NE(importer, nullptr);
    EXPECT_EQ(importer->GetName(), "URDF");
    EXPECT_EQ(importer->GetSourcePath(), At("a.urdf"));
    EXPECT_EQ(importer->GetOutputFolder(), At(""));
    EXPECT_TRUE(importerShown);
    EXPECT_NE(ImGui::FindWindowByName("URDF"), nullptr);
}

TEST_F(AssetBrowserWindowTest, TheTileBeingRenamedFlagsTakenNamesAndDoesNotOpen) {
    Workspace({"a.obj", "b.obj", "Wheel.tarvo_prefab"});
    int commits = 0;
    int cancels = 0;
    const auto rename = [&](const std::string& text) {
        _browser->StartRenameEdit(
            At("a.obj"), text, [&](const std::string&) { ++commits; }, [&] { ++cancels; });
        Frame(Away(), false);
        const bool valid = _browser->IsRenameValid();
        _browser->EndRenameEdit();
        Idle();
        return valid;
    };
    const struct {
        const char* text;
        bool valid;
    } cases[] = {{"b", false}, {"B", false}, {"a", true}, {"A", true}, {"c", true}, {"wheel", true}, {"x/b", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(rename(c.text), c.valid) << c.text;
    }

    // What is typed replaces the name and is kept in the rename text.
    _browser->StartRenameEdit(
        At("a.obj"), "a", [&](const std::string&) { ++commits; }, [&] { ++cancels; });
    TypeName("b");
    EXPECT_EQ(_browser->GetRenameText(), "b");
    EXPECT_FALSE(_browser->IsRenameValid());

    // A double click on the tile being renamed opens nothing (the click leaves the field).
    DoubleClick(0);
    EXPECT_EQ(_manager->FindAsset(At("a.obj"), true), nullptr);
    EXPECT_TRUE(_studio->GetEditors().empty());
    EXPECT_GE(cancels, 1) << "the invalid name is abandoned by the click outside the field";
    EXPECT_EQ(commits, 0);
}

TEST_F(AssetBrowserWindowTest, ADraggedTileOfTheSlotsKindFillsItAndOthersAreRefused) {
    Workspace({"folder/", "a.obj", "b.obj", "c.stl"});
    slot = true;
    Idle();
    // The folder first, then a.obj, b.obj (render models), then c.stl (CAD).
    const struct {
        const char* what;
        std::vector<int> tiles;
    } refused[] = {{"a folder", {0}}, {"two tiles", {1, 2}}, {"another kind", {3}}};
    for (const auto& c : refused) {
        // A press on a tile that is not selected takes it alone: a group is selected first.
        if (c.tiles.size() > 1) {
            Click(c.tiles.front());
            ctrl = true;
            Click(c.tiles.back());
            ctrl = false;
            Idle();
        }
        Drag(c.tiles.front(), SlotThumbnail());
        EXPECT_EQ(cursorOverTarget, ImGuiMouseCursor_NotAllowed) << c.what;
        EXPECT_FALSE(slotChanged) << c.what;
        Idle();
    }
    EXPECT_EQ(_manager->FindAsset(At("a.obj"), true), nullptr);

    // One render model, not loaded yet: the drop loads it and the slot names it.
    Drag(1, SlotThumbnail());
    EXPECT_NE(cursorOverTarget, ImGuiMouseCursor_NotAllowed);
    EXPECT_TRUE(slotChanged);
    EXPECT_EQ(slotPath, At("a.obj").ToString());
    EXPECT_NE(_manager->FindAsset(At("a.obj"), true), nullptr);
}

TEST_F(AssetBrowserWindowTest, TheSlotsLocateButtonSelectsItsAssetInItsFolder) {
    Workspace({"models/deep/wheel.obj", "other/"});
    Asset* wheel = _manager->LoadAsset(At("models/deep/wheel.obj"));
    ASSERT_NE(wheel, nullptr);
    slot = true;
    slotPath = wheel->GetPath().ToString();
    Idle();
    ImGui::NewFrame();
    ImGui::Begin("SlotHost");
    ImGui::PushID("Model");
    const ImGuiID locate = ImGui::GetID(icons::kSearch);
    ImGui::PopID();
    ImGui::End();
    ImGui::EndFrame();
    const std::optional<ImVec2> button = FindItem(
        [this](ImVec2 at, bool down) { Frame(ImVec2(at.x, at.y + 600.0f), down); }, locate, ImVec2(600.0f, 150.0f));
    ASSERT_TRUE(button.has_value());
    ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, ImVec2(button->x, button->y + 600.0f));
    EXPECT_EQ(Selected(), (std::vector<std::string>{"wheel.obj"}));
    EXPECT_EQ(_browser->GetCurrentFolder(), At("models/deep"));
    EXPECT_EQ(_browser->GetHistory().back(), At("models/deep"));
    EXPECT_FALSE(slotChanged);
}

TEST_F(AssetBrowserWindowTest, TheTreeRevealsTheOpenFolderAndItsLabelsNavigate) {
    _studio->GetSettings().assetBrowser.showDirectoryTree = true;
    Workspace({"one/two/three/leaf.txt", "one/side/", "other/"});
    _browser->NavigateTo(At("one/two/three"));
    Frame(Away(), false);
    ImGuiWindow* tree = nullptr;
    for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
        if (std::string(window->Name).find("/##FolderTree_") != std::string::npos) {
            tree = window;
        }
    }
    ASSERT_NE(tree, nullptr);
    // A node's identifier is its path text within its parent node's scope.
    const auto id = [&](const std::vector<std::string>& chain) {
        ImGuiID seed = tree->IDStack.front();
        for (const std::string& relative : chain) {
            seed = ImHashStr(At(relative).ToString().c_str(), 0, seed);
        }
        return seed;
    };
    const auto isOpen = [&](const std::vector<std::string>& chain) {
        return tree->StateStorage.GetInt(id(chain), 0) != 0;
    };
    // The root is open by default; the two folders above the open one were opened to show it.
    EXPECT_TRUE(isOpen({"", "one"}));
    EXPECT_TRUE(isOpen({"", "one", "one/two"}));
    EXPECT_FALSE(isOpen({"", "other"}));

    // A click on a label opens that folder and leaves the tree as it was.
    const std::optional<ImVec2> label = FindItem([this](ImVec2 at, bool down) { Frame(at, down); },
                                                 id({"", "one", "one/side"}), ImVec2(200.0f, 200.0f));
    ASSERT_TRUE(label.has_value());
    Idle();
    ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, ImVec2(label->x + 60.0f, label->y));
    EXPECT_EQ(_browser->GetCurrentFolder(), At("one/side"));
    EXPECT_TRUE(isOpen({"", "one", "one/two"}));
}

TEST_F(AssetBrowserWindowTest, TheGridScrollsToASelectedAssetOutsideTheView) {
    _studio->GetSettings().assetBrowser.sortByType = false;
    std::vector<std::string> files = {"a.obj", "z.obj"};
    for (int i = 0; i < 80; ++i) {
        files.push_back("f" + std::to_string(10 + i) + ".txt");
    }
    Workspace(files);
    Asset* first = _manager->LoadAsset(At("a.obj"));
    Asset* last = _manager->LoadAsset(At("z.obj"));
    ASSERT_NE(first, nullptr);
    ASSERT_NE(last, nullptr);
    Idle();
    ASSERT_NE(AssetBrowserContent(), nullptr);
    ASSERT_GT(AssetBrowserContent()->ScrollMax.y, 0.0f) << "the grid is longer than the view";
    EXPECT_EQ(AssetBrowserContent()->Scroll.y, 0.0f);
    // The last tile sits in the last row, which cannot come to the middle: the grid scrolls to its
    // end (tiles outside the view take their places only; the rows' rounding follows the scroll).
    _browser->SelectAsset(last);
    Idle();
    EXPECT_GT(AssetBrowserContent()->Scroll.y, 0.0f);
    EXPECT_NEAR(AssetBrowserContent()->Scroll.y, AssetBrowserContent()->ScrollMax.y, 8.0f);
    _browser->SelectAsset(first);
    Idle();
    EXPECT_EQ(AssetBrowserContent()->Scroll.y, 0.0f);
    EXPECT_EQ(Selected(), (std::vector<std::string>{"a.obj"}));
}

TEST_F(AssetBrowserWindowTest, AnEmptyWorkspaceShowsNoTiles) {
    _studio->GetSettings().assetBrowser.showDirectoryTree = true;
    Frame(Away(), false);
    EXPECT_TRUE(_browser->GetTiles().empty());
    EXPECT_TRUE(_browser->GetCurrentFolder().IsEmpty());
    // Importing needs an open folder.
    EXPECT_FALSE(_studio->CanStartImport());
    _studio->StartImport(_studio->GetImporters().at(0).get(), At("robot.urdf"));
    EXPECT_EQ(_studio->GetActiveImporter(), nullptr);
    EXPECT_TRUE(Logged(tarvo::LogChannel::Warning,
                       "Cannot import without an active asset browser directory: " + At("robot.urdf").ToString()));
}

const std::vector<std::pair<const char*, const char*>> kTileMenu = {
    {icons::kPlus, "Create Mod Bot..."},
    {icons::kLoad, "Load"},
    {icons::kSave, "Save"},
    {icons::kUnload, "Unload"},
    {icons::kReload, "Reload"},
    {icons::kPaste, "Paste Item"},
    {icons::kRename, "Rename"},
    {icons::kDuplicate, "Duplicate"},
    {icons::kBatchRename, "Batch Rename..."},
    {icons::kReplace, "Replace With..."},
    {icons::kCut, "Cut"},
    {icons::kCopy, "Copy"},
    {icons::kTrash, "Delete"},
    {icons::kCopyText, "Copy Filename"},
    {icons::kCopyText, "Copy 3 Filenames"},
    {icons::kCopyText, "Copy Path"},
    {icons::kCopyText, "Copy 3 Paths"},
    {icons::kOpenFolder, "Open in File Browser"},
};

std::string g_clipboard;

TEST_F(AssetBrowserWindowTest, TheTileMenuOffersWhatTheSelectionAllows) {
    Workspace({"Parts/x.txt", "a.obj", "b.obj", "c.txt"});
    ImGui::GetIO().SetClipboardTextFn = [](void*, const char* text) { g_clipboard = text; };
    _browser->SetClipboard(ClipboardMode::Copy, {At("c.txt")});
    // Sorted by type: Parts, a.obj, b.obj, c.txt.
    RightClick(Tile(0));
    EXPECT_EQ(Selected(), (std::vector<std::string>{"Parts"}));
    EXPECT_EQ(MenuEntries(kTileMenu),
              (std::vector<std::string>{"Paste Item", "Rename", "Duplicate", "Cut", "Copy", "Delete", "Copy Filename",
                                        "Copy Path", "Open in File Browser"}));
    Frame(Away(), false);
    ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, Away());
    Idle();

    // Two loaded models of one kind: the asset group and "Replace With..."; one not loaded: none.
    ASSERT_NE(_manager->LoadAsset(At("a.obj")), nullptr);
    _browser->SetClipboard(ClipboardMode::Empty, {});
    // A folder with a loaded file: no asset group.
    _browser->SetSelection({At("Parts"), At("a.obj")});
    RightClick(Tile(1));
    EXPECT_EQ(MenuEntries(kTileMenu), (std::vector<std::string>{"Batch Rename...", "Cut", "Copy", "Delete"}))
        << "the copy entries read Copy 2 ...";
    ImGui::ClosePopupToLevel(0, false);
    Idle();
    _browser->SetSelection({At("a.obj"), At("b.obj"), At("c.txt")});
    RightClick(Tile(1));
    EXPECT_EQ(MenuEntries(kTileMenu),
              (std::vector<std::string>{"Load", "Save (disabled)", "Unload", "Reload", "Batch Rename...", "Cut", "Copy", "Delete",
                                        "Copy 3 Filenames", "Copy 3 Paths"}))
        << "Save needs changes; no Replace With... while one is not loaded";
    ASSERT_TRUE(ChooseEntry(icons::kCopyText, "Copy 3 Filenames"));
    EXPECT_EQ(g_clipboard, "a.obj\nb.obj\nc.txt");
    Idle();
    ASSERT_NE(_manager->LoadAsset(At("b.obj")), nullptr);
    _browser->SetSelection({At("a.obj"), At("b.obj")});
    RightClick(Tile(1));
    const std::vector<std::string> both = MenuEntries(kTileMenu);
    EXPECT_NE(std::find(both.begin(), both.end(), "Replace With..."), both.end());
    ASSERT_TRUE(ChooseEntry(icons::kReplace, "Replace With..."));
    EXPECT_EQ(_browser->GetReplaceTargets(), (std::set<tarvo::Path>{At("a.obj"), At("b.obj")}));
    Idle();
    EXPECT_NE(OpenPopup(), nullptr) << "the dialog is open";
    if (ImGuiWindow* dialog = OpenPopup()) {
        EXPECT_EQ(std::string(dialog->Name), "Replace With");
    }

    // A loaded bot alone: a mod bot can be made of it, named in place beside it.
    ImGui::ClosePopupToLevel(0, false);
    Idle();
    _browser->CreateBot();
    _browser->CommitRenameEdit("Bot");
    ASSERT_NE(_manager->FindAsset(At("Bot.ordwin_bot"), true), nullptr);
    Idle();
    // Now Parts, a.obj, b.obj, Bot, c.txt.
    RightClick(Tile(3));
    EXPECT_EQ(Selected(), (std::vector<std::string>{"Bot.ordwin_bot"}));
    const std::vector<std::string> entries = MenuEntries(kTileMenu);
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries.front(), "Create Mod Bot...");
    // The scan opened the thumbnail submenu, which holds the pointer: the menu opens afresh.
    ImGui::ClosePopupToLevel(0, false);
    Idle();
    RightClick(Tile(3));
    ASSERT_TRUE(ChooseEntry(icons::kPlus, "Create Mod Bot..."));
    EXPECT_EQ(_browser->GetRenameTarget(), At("Mod Bot.ordwin_bot"));
}

TEST_F(AssetBrowserWindowTest, RenamingFromTheMenuAndDeletingWithTheKeyboard) {
    Workspace({"box.obj", "cell.tarvo_prefab"});
    std::ofstream(_workspace / "ws/cell.tarvo_prefab") << R"({"actors": {"rigid": [{"name": "x", "renderModel": "./box.obj"}]}})";
    ASSERT_NE(_manager->LoadAsset(At("cell.tarvo_prefab")), nullptr);
    ASSERT_NE(_manager->FindAsset(At("box.obj"), true), nullptr);
    Idle();
    // Delete on a model the prefab uses: nothing goes, and the 600-wide dialog shows centred.
    Click(0);
    ASSERT_EQ(Selected(), (std::vector<std::string>{"box.obj"}));
    Press(ImGuios::KeyDelete, Tile(0));
    Frame(Tile(0), false);
    EXPECT_TRUE(fs::exists(_workspace / "ws/box.obj"));
    ImGuiWindow* dialog = OpenPopup();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(std::string(dialog->Name), "Cannot Delete");
    EXPECT_FLOAT_EQ(dialog->Size.x, 600.0f);
    EXPECT_NEAR(dialog->Pos.x + dialog->Size.x * 0.5f, 640.0f, 1.0f);
    ASSERT_EQ(_browser->GetBlockedDeletes().size(), 1u);
    ImGui::ClosePopupToLevel(0, false);
    Idle();

    // The menu's "Rename", a name typed and Enter: the file and its user follow.
    RightClick(Tile(0));
    ASSERT_TRUE(ChooseEntry(icons::kRename, "Rename"));
    EXPECT_EQ(_browser->GetRenameTarget(), At("box.obj"));
    EXPECT_EQ(_browser->GetRenameText(), "box");
    TypeName("crate");
    EXPECT_EQ(_browser->GetRenameText(), "crate");
    // The backspace of the name field is the field's.
    Press(GLFW_KEY_ENTER, Away());
    Idle();
    EXPECT_TRUE(_browser->GetRenameTarget().IsEmpty());
    EXPECT_TRUE(fs::exists(_workspace / "ws/crate.obj"));
    EXPECT_FALSE(fs::exists(_workspace / "ws/box.obj"));
    Asset* cell = _manager->FindAsset(At("cell.tarvo_prefab"), true);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(_manager->GetReferencedPaths(dynamic_cast<IAssetReferencer*>(cell)),
              (std::vector<tarvo::Path>{At("crate.obj")}));

    // Ctrl+D duplicates; Escape in the name field deletes the copy again.
    _browser->SetSelection({At("crate.obj")});
    ctrl = true;
    Press(ImGuios::KeyD, Tile(1));
    ctrl = false;
    EXPECT_TRUE(fs::exists(_workspace / "ws/crate_2.obj"));
    Frame(Away(), false);
    Frame(Away(), false);
    Press(ImGuios::KeyEscape, Away());
    Idle();
    EXPECT_FALSE(fs::exists(_workspace / "ws/crate_2.obj"));
}

TEST_F(AssetBrowserWindowTest, ATakenNameTurnsTheFieldRedAndAClickOutsideAbandonsIt) {
    _studio->GetSettings().assetBrowser.sortByType = false;
    Workspace({"a.txt", "b.txt"});
    RightClick(Tile(0));
    ASSERT_TRUE(ChooseEntry(icons::kRename, "Rename"));
    ASSERT_EQ(_browser->GetRenameTarget(), At("a.txt"));
    // The field starts with all of its text selected: typing replaces it.
    TypeName("b");
    EXPECT_EQ(_browser->GetRenameText(), "b");
    EXPECT_FALSE(_browser->IsRenameValid());
    // The red field says why, under it.
    Idle();
    EXPECT_EQ(_browser->GetRenameRefusal(), "\"b.txt\" already exists in this folder.");
    EXPECT_EQ(DrawnText("##Tooltip_00"), WithoutSpaces(_browser->GetRenameRefusal()));
    // Enter with a taken name does nothing; a click on empty space abandons the edit.
    Press(GLFW_KEY_ENTER, Away());
    EXPECT_EQ(_browser->GetRenameTarget(), At("a.txt"));
    ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, ImVec2(Tile(3).x, 400.0f));
    Idle();
    EXPECT_TRUE(_browser->GetRenameTarget().IsEmpty());
    EXPECT_TRUE(fs::exists(_workspace / "ws/a.txt"));
    EXPECT_TRUE(fs::exists(_workspace / "ws/b.txt"));
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "RenameAsset:")) << "nothing was tried";
}

TEST_F(AssetBrowserWindowTest, ReplaceWithWantsAnotherAssetThenRepointsTheUsersAndDeletes) {
    Workspace({"a.obj", "b.obj", "cell.tarvo_prefab"});
    std::ofstream(_workspace / "ws/cell.tarvo_prefab") << R"({"actors": {"rigid": [{"name": "x", "renderModel": "./a.obj"}]}})";
    Asset* cell = _manager->LoadAsset(At("cell.tarvo_prefab"));
    ASSERT_NE(cell, nullptr);
    ASSERT_NE(_manager->FindAsset(At("a.obj"), true), nullptr);
    ASSERT_NE(_manager->LoadAsset(At("b.obj")), nullptr);
    _browser->SetSelection({At("a.obj")});
    _browser->OpenReplaceWith({At("a.obj")}, AssetKind::RenderModel);
    Frame(Away(), false);
    ASSERT_NE(OpenPopup(), nullptr);
    EXPECT_EQ(std::string(OpenPopup()->Name), "Replace With");
    // No replacement, or one of the targets: both actions refused, "Cancel" offered.
    for (const std::string& replacement : {std::string(), At("a.obj").ToString()}) {
        _browser->GetReplacementPath() = replacement;
        for (const char* action : {"Replace", "Replace and Delete"}) {
            const auto button = DialogButton(action);
            ASSERT_TRUE(button.has_value()) << action;
            EXPECT_TRUE(button->second) << action << " with '" << replacement << "'";
        }
        const auto cancel = DialogButton("Cancel");
        ASSERT_TRUE(cancel.has_value());
        EXPECT_FALSE(cancel->second);
    }
    // Another model: the prefab is pointed at it and the target, used by nothing now, goes.
    _browser->GetReplacementPath() = At("b.obj").ToString();
    const auto replaceAndDelete = DialogButton("Replace and Delete");
    ASSERT_TRUE(replaceAndDelete.has_value());
    ASSERT_FALSE(replaceAndDelete->second);
    ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, replaceAndDelete->first);
    Idle();
    EXPECT_EQ(OpenPopup(), nullptr);
    EXPECT_FALSE(fs::exists(_workspace / "ws/a.obj"));
    EXPECT_TRUE(fs::exists(_workspace / "ws/b.obj"));
    EXPECT_EQ(_manager->GetReferencedPaths(dynamic_cast<IAssetReferencer*>(cell)),
              (std::vector<tarvo::Path>{At("b.obj")}));
    EXPECT_TRUE(_browser->GetSelection().empty());
    EXPECT_TRUE(_browser->GetReplaceTargets().empty());
}

TEST_F(AssetBrowserWindowTest, AnEditorThatStopsADeletionIsBroughtForwardFromTheDialog) {
    Workspace({"a.tarvo_prefab", "b.tarvo_prefab"});
    Asset* a = _manager->LoadAsset(At("a.tarvo_prefab"));
    Asset* b = _manager->LoadAsset(At("b.tarvo_prefab"));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    _studio->OpenAssetInEditor(a);
    _studio->OpenAssetInEditor(b);
    ASSERT_EQ(_studio->GetEditors().size(), 2u);
    ASSERT_EQ(_studio->GetActiveEditorIndex(), 1);
    Idle();
    EXPECT_FALSE(_browser->DeleteItems({At("a.tarvo_prefab")}));
    EXPECT_TRUE(fs::exists(_workspace / "ws/a.tarvo_prefab"));
    ASSERT_EQ(_browser->GetBlockedDeletes().size(), 1u);
    ASSERT_EQ(_browser->GetBlockedDeletes()[0].referencers.size(), 1u);
    auto* editor = dynamic_cast<AssetEditor*>(_browser->GetBlockedDeletes()[0].referencers[0]);
    ASSERT_NE(editor, nullptr);
    EXPECT_EQ(editor->GetAsset(), a);
    Frame(Away(), false);
    Frame(Away(), false);
    ImGuiWindow* dialog = OpenPopup();
    ASSERT_NE(dialog, nullptr);
    // The editor's name button of row 0, referencer 0.
    const int row = 0;
    const ImGuiID id = ImHashStr(editor->GetReferencerName().c_str(), 0,
                                 ImHashData(&row, sizeof(row), ImHashData(&row, sizeof(row), dialog->ID)));
    const ImVec2 corner = dialog->Pos;
    const std::optional<ImVec2> button = FindItem(
        [&](ImVec2 at, bool down) { Frame(ImVec2(corner.x + at.x, corner.y + at.y), down); }, id, dialog->Size);
    ASSERT_TRUE(button.has_value());
    ClickAt([this](ImVec2 at, bool down) { Frame(at, down); }, ImVec2(corner.x + button->x, corner.y + button->y));
    Idle();
    EXPECT_EQ(OpenPopup(), nullptr) << "the click closes the dialog";
    EXPECT_EQ(_studio->GetActiveEditorIndex(), 0);
    EXPECT_TRUE(_browser->GetBlockedDeletes().empty());
}

TEST_F(AssetBrowserWindowTest, DroppedTilesMoveIntoFoldersAndCopyWithCtrl) {
    _studio->GetSettings().assetBrowser.sortByType = false;
    Workspace({"a.txt", "b.txt", "props/"});
    // By path, folders first: props, a.txt, b.txt.
    Drag(1, Tile(0));
    EXPECT_TRUE(fs::exists(_workspace / "ws/props/a.txt"));
    EXPECT_FALSE(fs::exists(_workspace / "ws/a.txt"));
    EXPECT_EQ(_browser->GetSelection(), (std::set<tarvo::Path>{At("props/a.txt")})) << "what moved is selected";
    Idle();
    // Now props, b.txt: with Ctrl held the drop copies.
    ctrl = true;
    Drag(1, Tile(0));
    ctrl = false;
    EXPECT_TRUE(fs::exists(_workspace / "ws/props/b.txt"));
    EXPECT_TRUE(fs::exists(_workspace / "ws/b.txt"));
    Idle();
    // A folder dropped onto the folder it is in drops nothing and says so.
    Drag(0, ImVec2(Tile(3).x, 400.0f));
    EXPECT_EQ(cursorOverTarget, ImGuiMouseCursor_NotAllowed);
    EXPECT_TRUE(fs::exists(_workspace / "ws/props/a.txt"));
}

TEST_F(AssetBrowserWindowTest, TheContentMenuCreatesInTheOpenFolderAndRootIsOfferedOnce) {
    Workspace({"x.txt"});
    const ImVec2 empty(Tile(3).x, 400.0f);
    std::string shown;
    _studio->openInShell = [&](const std::string& path) {
        shown = path;
        return true;
    };
    RightClick(empty);
    ASSERT_TRUE(ChooseEntry(icons::kOpenFolder, "Open in File Browser", true));
    EXPECT_EQ(shown, At("").ToString());
    Idle();
    RightClick(empty);
    ASSERT_TRUE(ChooseEntry(icons::kNewFolder, "New Folder..."));
    EXPECT_TRUE(fs::exists(_workspace / "ws/New Folder"));
    Frame(Away(), false);
    Frame(Away(), false);
    Press(ImGuios::KeyEscape, Away());
    Idle();
    EXPECT_FALSE(fs::exists(_workspace / "ws/New Folder"));

    // "Root" writes the marker; under one it is disabled with its reason.
    _browser->CreateRootMarker();
    Idle();
    RightClick(empty);
    ImGuiWindow* menu = OpenPopup();
    ASSERT_NE(menu, nullptr);
    bool tip = false;
    for (float y = menu->Pos.y + 2.0f; y < menu->Pos.y + menu->Size.y && !tip; y += 3.0f) {
        Frame(ImVec2(menu->Pos.x + 20.0f, y), false);
        // The "Create" submenu opens on hover; its last entry is "Root".
        ImGuiContext& g = *ImGui::GetCurrentContext();
        if (g.OpenPopupStack.size() >= 2) {
            ImGuiWindow* sub = g.OpenPopupStack.back().Window;
            if (sub == nullptr) {
                continue;
            }
            for (float sy = sub->Pos.y + 2.0f; sy < sub->Pos.y + sub->Size.y && !tip; sy += 3.0f) {
                for (int i = 0; i < 40 && !tip; ++i) {
                    Frame(ImVec2(sub->Pos.x + 20.0f, sy), false);
                    ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
                    tip = tooltip != nullptr && tooltip->Active;
                }
            }
        }
    }
    EXPECT_TRUE(tip) << "the disabled Root tells why";
}

} // namespace
} // namespace ordwin::studio::testing
