// Asset tiles and the asset slot picker: tile names on two lines, the inline rename field, and a
// slot filled from its list or by a dropped asset-browser tile.

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <string>
#include <vector>

#include "asset_test_util.h"
#include "headless_ui.h"
#include "ui/asset_tiles.h"
#include "ui/icons.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

using TileNameTest = ImGuios::testing::HeadlessUiTest;

float Width(const char* text) {
    return ImGui::CalcTextSize(text).x;
}

TEST_F(TileNameTest, NamesBreakBeforeTheLastFittingUnderscoreOrAtABlank) {
    Frame(ImVec2(-10.0f, -10.0f), false, [] {
        // Wide enough for "big_wheel" and a little more, not for the whole name.
        const float width = Width("big_wheel_l");
        TileNameLines lines = WrapTileName("big_wheel_left", width);
        EXPECT_EQ(lines.first, "big_wheel");
        EXPECT_EQ(lines.second, "_left");
        EXPECT_FALSE(lines.elided);

        lines = WrapTileName("big_wheel_left", Width("big_wheel_left"));
        EXPECT_EQ(lines.first, "big_wheel_left");
        EXPECT_EQ(lines.second, "");

        lines = WrapTileName("left wheel", Width("left whe"));
        EXPECT_EQ(lines.first, "left");
        EXPECT_EQ(lines.second, "wheel") << "the blank itself is dropped";

        // A blank right after the fitting part still breaks there.
        lines = WrapTileName("arm link", Width("arm"));
        EXPECT_EQ(lines.first, "arm");
        EXPECT_EQ(lines.second, "link");

        lines = WrapTileName("gripperfingerleft", Width("gripper"));
        EXPECT_TRUE(lines.elided);
        EXPECT_EQ(lines.first, "gripperfingerleft");

        // The second line of a long name ends in "..." within the width.
        const std::string elided = ElideText("_left_front_suspension_arm", width);
        ASSERT_GE(elided.size(), 4u);
        EXPECT_EQ(elided.substr(elided.size() - 3), "...");
        EXPECT_EQ(elided.compare(0, 2, "_l"), 0);
        EXPECT_LE(Width(elided.c_str()), width);
        EXPECT_EQ(ElideText("_left", width), "_left");
        EXPECT_EQ(ElideText("abc", 0.0f), "...") << "nothing fits: only the dots";
    });
}

class TileRenameTest : public ImGuios::testing::HeadlessUiTest {
protected:
    void SetUp() override {
        HeadlessUiTest::SetUp();
        ImGuiIO& io = ImGui::GetIO();
        io.KeyMap[ImGuiKey_Enter] = 257;
        io.KeyMap[ImGuiKey_Escape] = 256;
        _rename.name = "wheel";
        _rename.onCommit = [this](TileRenameState& state) { committed.push_back(state.name); };
        _rename.onCancel = [this] { ++cancels; };
    }
    void DrawTile() {
        clicked |=
            AssetTile("##tile", nullptr, "wheel", "Render Model", nullptr, IM_COL32(200, 40, 40, 255), TileBadge::None,
                      false, 96.0f, nullptr, 0, ImVec2(0, 0), ImVec2(1, 1), 4, renaming ? &_rename : nullptr);
    }
    void Press(int key) {
        const auto draw = [this] { DrawTile(); };
        ImGui::GetIO().KeysDown[key] = true;
        Frame(Away(), false, draw);
        ImGui::GetIO().KeysDown[key] = false;
        Frame(Away(), false, draw);
    }
    ImVec2 Away() const { return ImVec2(-10.0f, -10.0f); }

    TileRenameState _rename;
    bool renaming = false;
    bool clicked = false;
    std::vector<std::string> committed;
    int cancels = 0;
};

TEST_F(TileRenameTest, ClicksEnterAndEscapeOfTheRenameField) {
    const auto draw = [this] { DrawTile(); };
    const ImVec2 picture(_itemPos.x + 48.0f, _itemPos.y + 48.0f);
    ClickAt([&](ImVec2 at, bool down) { Frame(at, down, draw); }, picture);
    EXPECT_TRUE(clicked) << "without a rename a click on the picture is a click on the tile";

    renaming = true;
    clicked = false;
    Frame(Away(), false, draw);
    Frame(Away(), false, draw); // the field takes the keyboard
    ImGui::GetIO().AddInputCharacter('s');
    Frame(Away(), false, draw);
    EXPECT_EQ(_rename.name, "s") << "the whole name was selected and replaced";

    _rename.valid = false;
    Press(257);
    EXPECT_TRUE(committed.empty()) << "Enter on an invalid name keeps the field open";
    EXPECT_EQ(cancels, 0);

    // A click on the picture while renaming is outside the field: the invalid name is cancelled,
    // and the tile does not count it as its own click.
    ClickAt([&](ImVec2 at, bool down) { Frame(at, down, draw); }, picture);
    EXPECT_EQ(cancels, 1);
    EXPECT_FALSE(clicked);

    _rename.valid = true;
    cancels = 0;
    ClickAt([&](ImVec2 at, bool down) { Frame(at, down, draw); }, picture);
    ASSERT_EQ(committed.size(), 1u) << "a click elsewhere commits a valid name";
    EXPECT_EQ(committed[0], "s");

    Press(256);
    EXPECT_EQ(cancels, 1) << "Escape cancels";
}

// The slot picker over a started studio's asset manager, with frames built by hand.
class SlotPickerTest : public StartedStudioTest {
protected:
    void SetUp() override {
        StartedStudioTest::SetUp();
        WriteObjCube(_workspace / "a_wheels/arm.obj");
        WriteObjCube(_workspace / "b/wheel.obj");
        WriteObjCube(_workspace / "c/loose.obj");
        _arm = Workspace("a_wheels/arm.obj");
        _wheel = Workspace("b/wheel.obj");
        _loose = Workspace("c/loose.obj");
        ASSERT_NE(_manager->LoadAsset(_arm), nullptr);
        ASSERT_NE(_manager->LoadAsset(_wheel), nullptr);
        ImGui::GetIO().IniFilename = nullptr;
    }
    void Frame(ImVec2 mouse, bool down) {
        SetFrameInput(ImVec2(1024.0f, 768.0f), mouse, down);
        ImGui::NewFrame();
        if (dragging) {
            // A drag from outside the UI stands in for the asset browser's tiles.
            if (ImGui::BeginDragDropSource(ImGuiDragDropFlags_SourceExtern |
                                           ImGuiDragDropFlags_SourceNoPreviewTooltip)) {
                const std::vector<AssetBrowserDragItem>* items = &dragged;
                ImGui::SetDragDropPayload(kAssetBrowserDragDropType, &items, sizeof(items));
                ImGui::EndDragDropSource();
            }
        }
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(600.0f, 500.0f));
        ImGui::Begin("SlotUnderTest", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
        _origin = ImGui::GetCursorScreenPos();
        changed |= ShowAssetSlotPicker("Model", &path, _manager, _studio.get(), AssetKind::RenderModel, true, true);
        ImGui::End();
        cursor = ImGui::GetMouseCursor();
        ImGui::EndFrame();
    }
    ProbeFrame Probe() {
        return [this](ImVec2 at, bool down) { Frame(at, down); };
    }
    ImVec2 Thumbnail() const { return ImVec2(_origin.x + 32.0f, _origin.y + 32.0f); }
    // Holds the drag over the thumbnail for a frame and releases it there.
    void DropOnThumbnail() {
        dragging = true;
        Frame(Thumbnail(), true);
        Frame(Thumbnail(), true);
        Frame(Thumbnail(), false);
        dragging = false;
        Frame(ImVec2(-10.0f, -10.0f), false);
    }
    // The child region of the open list (its window is named after its parent popup).
    ImGuiWindow* List() const {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (std::string(window->Name).find("/##AssetList_") != std::string::npos && window->Active) {
                return window;
            }
        }
        return nullptr;
    }

    tarvo::Path _arm, _wheel, _loose;
    ImVec2 _origin;
    std::string path;
    bool changed = false;
    bool dragging = false;
    std::vector<AssetBrowserDragItem> dragged;
    ImGuiMouseCursor cursor = ImGuiMouseCursor_Arrow;
};

TEST_F(SlotPickerTest, DropsOfOneTileOfTheWantedKindOnly) {
    const AssetBrowserDragItem loose{false, AssetKind::RenderModel, _loose, nullptr};
    const AssetBrowserDragItem folder{true, AssetKind::Unknown, Workspace("c"), nullptr};
    const AssetBrowserDragItem collision{false, AssetKind::TarvoModel, Workspace("c/loose.tarvo.h5"), nullptr};
    const std::vector<std::vector<AssetBrowserDragItem>> refused = {{loose, loose}, {folder}, {collision}};
    for (const auto& items : refused) {
        dragged = items;
        dragging = true;
        Frame(Thumbnail(), true);
        Frame(Thumbnail(), true);
        EXPECT_EQ(cursor, ImGuiMouseCursor_NotAllowed);
        Frame(Thumbnail(), false);
        dragging = false;
        Frame(ImVec2(-10.0f, -10.0f), false);
        EXPECT_FALSE(changed);
        EXPECT_TRUE(path.empty());
    }
    EXPECT_EQ(_manager->FindAsset(_loose, true), nullptr);

    // One render model that is not loaded yet: loaded on the drop, and the slot names it.
    dragged = {loose};
    dragging = true;
    Frame(Thumbnail(), true);
    Frame(Thumbnail(), true);
    EXPECT_NE(cursor, ImGuiMouseCursor_NotAllowed);
    DropOnThumbnail();
    EXPECT_TRUE(changed);
    EXPECT_EQ(path, _loose.ToString());
    EXPECT_NE(_manager->FindAsset(_loose, true), nullptr);
}

TEST_F(SlotPickerTest, ListFiltersByNameAndTheClearButtonEmptiesTheSlot) {
    const ProbeFrame frame = Probe();
    Frame(ImVec2(-10.0f, -10.0f), false);
    const ImVec2 button(_origin.x + 100.0f, _origin.y + 10.0f);
    ClickAt(frame, button);
    Frame(ImVec2(-10.0f, -10.0f), false);
    // The filter field has the keyboard: "wheel" is in the first asset's folder, not its name.
    for (char c : std::string("wheel")) {
        ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
    }
    Frame(ImVec2(-10.0f, -10.0f), false);
    Frame(ImVec2(-10.0f, -10.0f), false);
    ImGuiWindow* list = List();
    ASSERT_NE(list, nullptr);
    const ImVec2 firstRow(list->Pos.x + 30.0f, list->Pos.y + 20.0f);
    ClickAt(frame, firstRow);
    EXPECT_TRUE(changed);
    EXPECT_EQ(path, _wheel.ToString());
    Frame(ImVec2(-10.0f, -10.0f), false);
    EXPECT_EQ(List(), nullptr) << "picking a row closes the list";

    // Reopened, the list starts unfiltered: its first row is the first asset in the manager's order.
    changed = false;
    ClickAt(frame, button);
    Frame(ImVec2(-10.0f, -10.0f), false);
    Frame(ImVec2(-10.0f, -10.0f), false);
    ASSERT_NE(List(), nullptr);
    ClickAt(frame, ImVec2(List()->Pos.x + 30.0f, List()->Pos.y + 20.0f));
    EXPECT_TRUE(changed);
    EXPECT_EQ(path, _arm.ToString());

    // The clear button is the last of the bottom row.
    ImGuiID trash = 0;
    ImGui::GetIO().DisplaySize = ImVec2(1024.0f, 768.0f);
    ImGui::NewFrame();
    ImGui::Begin("SlotUnderTest");
    ImGui::PushID("Model");
    trash = ImGui::GetID(icons::kTrash);
    ImGui::PopID();
    ImGui::End();
    ImGui::EndFrame();
    const std::optional<ImVec2> clear = FindItem(frame, trash, ImVec2(600.0f, 120.0f));
    ASSERT_TRUE(clear.has_value());
    changed = false;
    ClickAt(frame, *clear);
    EXPECT_TRUE(changed);
    EXPECT_TRUE(path.empty());
}

TEST_F(SlotPickerTest, AnUnloadedPathShowsTheWantedKindsStripAndNoPicture) {
    path = _loose.ToString();
    ImVector<ImDrawVert> vertices;
    ImGuiIO& io = ImGui::GetIO();
    io.DisplaySize = ImVec2(1024.0f, 768.0f);
    io.MousePos = ImVec2(-10.0f, -10.0f);
    ImGui::NewFrame();
    ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
    ImGui::Begin("SlotStrip", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const int first = list->VtxBuffer.Size;
    const int firstCommand = list->CmdBuffer.Size;
    changed = ShowAssetSlotPicker("Model", &path, _manager, _studio.get(), AssetKind::CadModel, true, true);
    bool strip = false;
    for (int i = first; i < list->VtxBuffer.Size; ++i) {
        strip |= list->VtxBuffer[i].col == GetAssetKindColor(AssetKind::CadModel);
    }
    // Everything drawn uses the font atlas: no thumbnail texture was drawn.
    bool otherTexture = false;
    for (int i = std::max(firstCommand - 1, 0); i < list->CmdBuffer.Size; ++i) {
        otherTexture |= list->CmdBuffer[i].ElemCount > 0 && list->CmdBuffer[i].TextureId != io.Fonts->TexID;
    }
    ImGui::End();
    ImGui::EndFrame();
    EXPECT_TRUE(strip);
    EXPECT_FALSE(otherTexture);
    EXPECT_FALSE(changed);
    EXPECT_EQ(path, _loose.ToString()) << "the slot keeps its path";
}

} // namespace
} // namespace ordwin::studio::testing
