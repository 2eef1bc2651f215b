// The "Prefab Hierarchy" window driven as a user drives it, with the pointer and the keys in
// frames built by hand: its rows and their names, sorting, the row selection rules, the context
// menus inside and outside a selection, the link tree's menu, the reveal of a picked link, no
// menus while a simulation runs, and copy and paste through the UI library's clipboard. The
// clipboard is the X server's, shared by every program on the display: these tests run alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imguios/imgui_compat.h"
#include "prefab_editing_fixture.h"
#include "rendering/viewport.h"

namespace ordwin::studio::testing {
namespace {

class PrefabHierarchyTest : public PrefabEditingTest {
protected:
    // Rows by name: Box, Nested_0, Rigid_1, Rigid_3, apple, arm, jelly. The robot "arm": root;
    // l1 under root; l2 under l1; l3 under root; an unnamed link 4 under l3.
    TarvoPrefabEditor* OpenCell() {
        WriteText(_workspace / "inner.tarvo_prefab", R"({"actors": {"rigid": [{"name": "x", "renderModel": "./box.obj"}]}})");
        std::string links;
        const int parents[] = {-1, 0, 1, 0, 3};
        const char* names[] = {"root", "l1", "l2", "l3", ""};
        std::string joints;
        for (int i = 0; i < 5; ++i) {
            links += std::string(i > 0 ? ", " : "") + R"({"name": ")" + names[i] + R"(", "parentLink": )" +
                     std::to_string(parents[i]) + R"(, "renderModel": "./box.obj"})";
            joints += std::string(i > 0 ? ", " : "") + R"({"type": "Hard"})";
        }
        return Open("cell.tarvo_prefab",
                    R"({"actors": {"rigid": [{"name": "Box", "renderModel": "./box.obj"}, {"renderModel": "./box.obj"},)"
                    R"( {"name": "apple"}, {}], "soft": [{"name": "jelly"}],)"
                    R"( "articulated": [{"name": "arm", "links": [)" + links + R"(], "joints": [)" + joints +
                        R"(]}]}, "prefabs": [{"path": "./inner.tarvo_prefab"}]})");
    }

    static ImGuiWindow* WindowNamed(const char* part, const char* without = nullptr) {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            const std::string name = window->Name;
            if (window->Active && name.find(part) != std::string::npos &&
                (without == nullptr || name.find(without) == std::string::npos)) {
                return window;
            }
        }
        return nullptr;
    }
    // The window of the table's rows (it scrolls under the frozen header).
    static ImGuiWindow* Rows() { return WindowNamed("/##PrefabActors_"); }
    static ImGuiID TableId() {
        ImGuiWindow* child = WindowNamed("/PrefabActorsChild_", "##PrefabActors");
        return child != nullptr ? ImHashStr("##PrefabActors", 0, child->ID) : 0;
    }
    static ImGuiID Scoped(ImGuiID seed, int value) { return ImHashData(&value, sizeof(value), seed); }
    // A top-level row's item: the row kind's and the position's ID scopes around its label.
    static ImGuiID RowId(int rowKind, int index, const std::string& label) {
        return ImHashStr(label.c_str(), 0, Scoped(Scoped(TableId(), rowKind), index));
    }
    // A link node under an open node (the robot's, or its parent link's).
    static ImGuiID LinkId(ImGuiID openNode, int link, const std::string& label) {
        return ImHashStr(label.c_str(), 0, Scoped(openNode, link));
    }

    // Where the item is: the first point down the rows' window, 40 pixels in, that hovers it.
    std::optional<ImVec2> Find(TarvoPrefabEditor& editor, ImGuiID id, ImGuiWindow* within = nullptr, float x = 40.0f) {
        Idle(editor);
        ImGuiWindow* window = within != nullptr ? within : Rows();
        if (window == nullptr) {
            return std::nullopt;
        }
        const ImVec2 origin = window->Pos;
        const ImVec2 size = window->Size;
        for (float y = 1.0f; y < size.y; y += 2.0f) {
            FrameInput input;
            input.mouse = ImVec2(origin.x + x, origin.y + y);
            Frame(editor, input);
            if (ImGui::GetCurrentContext()->HoveredId == id) {
                return ImVec2(input.mouse.x, input.mouse.y + 1.0f);
            }
        }
        return std::nullopt;
    }
    // A press and release with the modifiers, then a pause that no double click spans.
    void Click(TarvoPrefabEditor& editor, ImVec2 at, bool ctrl = false, bool shift = false, bool right = false) {
        FrameInput input;
        input.mouse = at;
        input.ctrl = ctrl;
        input.shift = shift;
        Frame(editor, input);
        (right ? input.right : input.left) = true;
        Frame(editor, input);
        (right ? input.right : input.left) = false;
        Frame(editor, input);
        input.deltaTime = 0.5f;
        Frame(editor, input);
    }
    // Opens or closes the robot's node with a click on its arrow (it starts closed).
    void ToggleArm(TarvoPrefabEditor& editor) {
        const std::optional<ImVec2> arm = Find(editor, RowId(2, 0, "arm"));
        ASSERT_TRUE(arm.has_value());
        Click(editor, ImVec2(Rows()->Pos.x + 12.0f, arm->y));
    }
    void ClickRow(TarvoPrefabEditor& editor, int rowKind, int index, const std::string& label, bool ctrl = false,
                  bool shift = false, bool right = false) {
        const std::optional<ImVec2> at = Find(editor, RowId(rowKind, index, label));
        ASSERT_TRUE(at.has_value()) << label;
        Click(editor, *at, ctrl, shift, right);
    }
    static ImGuiWindow* OpenPopup() {
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        return g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
    }
    // Clicks the item of the open menu.
    bool ChooseInMenu(TarvoPrefabEditor& editor, const char* label) {
        Idle(editor, 2);
        ImGuiWindow* popup = OpenPopup();
        if (popup == nullptr) {
            ADD_FAILURE() << "no menu is open for " << label;
            return false;
        }
        const std::optional<ImVec2> at = Find(editor, ImHashStr(label, 0, popup->ID), popup, 20.0f);
        if (!at) {
            ADD_FAILURE() << "no item " << label;
            return false;
        }
        Click(editor, *at);
        return true;
    }
    // A left click on no window closes an open menu.
    void Dismiss(TarvoPrefabEditor& editor) { Click(editor, ImVec2(900.0f, 700.0f)); }
    std::vector<std::string> RowNames() const {
        std::vector<std::string> names;
        for (const auto& row : _editor->GetHierarchyRows()) {
            names.push_back(row.name);
        }
        return names;
    }

    TarvoPrefabEditor* _editor = nullptr;
};

TEST_F(PrefabHierarchyTest, RowsNamesSortingAndTheEmptyPrefabsMenu) {
    _editor = OpenCell();
    ASSERT_NE(_editor, nullptr);
    Idle(*_editor, 2);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"Box", "Nested_0", "Rigid_1", "Rigid_3", "apple", "arm", "jelly"}));
    // The robot's links under its node once opened, an unnamed one as Link_4.
    const ImGuiID arm = RowId(2, 0, "arm");
    ToggleArm(*_editor);
    const ImGuiID root = LinkId(arm, 0, "root");
    const ImGuiID l3 = LinkId(root, 3, "l3");
    EXPECT_TRUE(Find(*_editor, LinkId(l3, 4, "Link_4")).has_value());

    // Hovering a row asks the viewport to tint its staged actor.
    const std::optional<ImVec2> box = Find(*_editor, RowId(0, 0, "Box"));
    ASSERT_TRUE(box.has_value());
    const StagedActor& staged = _editor->GetStage().GetStagedActors()[static_cast<size_t>(
        _editor->GetStage().IndexOfName("Box"))];
    EXPECT_TRUE(staged.highlightRequested);
    EXPECT_NEAR(staged.highlightColor[2], 0.913725f, 1e-6f);

    // "Type" groups by kind, each group by name; once more, descending.
    ImGuiWindow* header = WindowNamed("/##PrefabActors_");
    ASSERT_NE(header, nullptr);
    const std::optional<ImVec2> type =
        Find(*_editor, ImHashStr("Type", 0, Scoped(TableId(), 1)), header, header->Size.x * 0.75f);
    ASSERT_TRUE(type.has_value());
    Click(*_editor, *type);
    Idle(*_editor);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"arm", "Nested_0", "Box", "Rigid_1", "Rigid_3", "apple", "jelly"}));
    Click(*_editor, *type);
    Idle(*_editor);
    EXPECT_EQ(RowNames(), (std::vector<std::string>{"jelly", "apple", "Rigid_3", "Rigid_1", "Box", "Nested_0", "arm"}));

    // An empty prefab shows only the header; a right click under it offers the four creations
    // and Paste.
    TarvoPrefabEditor* empty = Open("empty.tarvo_prefab", "{}");
    ASSERT_NE(empty, nullptr);
    Idle(*empty, 2);
    EXPECT_TRUE(empty->GetHierarchyRows().empty());
    const ImVec2 below(100.0f, 300.0f);
    ImGui::SetClipboardText("TarvoPrefabActor:nested\n{\"name\": \"ref\"}");
    const struct {
        const char* item;
        size_t rigid, soft, articulated, nested;
    } menu[] = {{"Create Rigid", 1, 0, 0, 0},
                {"Create Soft", 1, 1, 0, 0},
                {"Create Articulated", 1, 1, 1, 0},
                {"Create Nested Prefab", 1, 1, 1, 1},
                {"Paste", 1, 1, 1, 2}};
    for (const auto& m : menu) {
        SCOPED_TRACE(m.item);
        Click(*empty, below, false, false, true);
        ASSERT_TRUE(ChooseInMenu(*empty, m.item));
        const tarvo::prefab::ScenePrefab& prefab = PrefabOf(*empty);
        EXPECT_EQ(prefab.actors.rigid.size(), m.rigid);
        EXPECT_EQ(prefab.actors.soft.size(), m.soft);
        EXPECT_EQ(prefab.actors.articulated.size(), m.articulated);
        EXPECT_EQ(prefab.prefabs.size(), m.nested);
        EXPECT_EQ(OpenPopup(), nullptr);
    }
    Idle(*empty);
    const auto& rows = empty->GetHierarchyRows();
    EXPECT_TRUE(std::any_of(rows.begin(), rows.end(), [](const auto& row) { return row.name == "ref1"; }));
}

// The row click rules, one click a step on the rows sorted by name: Box (rigid 0), Nested_0,
// Rigid_1 (rigid 1), Rigid_3 (rigid 3), apple (rigid 2), arm, jelly.
TEST_F(PrefabHierarchyTest, RowClicksFollowTheCtrlAndShiftRules) {
    _editor = OpenCell();
    ASSERT_NE(_editor, nullptr);
    Idle(*_editor, 2);
    const Entry r0{Kind::Rigid, 0, -1}, r1{Kind::Rigid, 1, -1}, r2{Kind::Rigid, 2, -1}, r3{Kind::Rigid, 3, -1};
    const Entry n0{Kind::NestedPrefab, 0, -1}, a0{Kind::Articulated, 0, -1}, s0{Kind::Soft, 0, -1};
    const struct {
        const char* what;
        int rowKind, index;
        const char* label;
        bool ctrl, shift;
        std::vector<Entry> selection;
        int anchor;
    } steps[] = {
        {"a plain click", 0, 0, "Box", false, false, {r0}, 0},
        {"Ctrl adds", 0, 3, "Rigid_3", true, false, {r0, r3}, 3},
        {"Ctrl on a selected row removes it", 0, 0, "Box", true, false, {r3}, 0},
        {"Shift selects the rows from the anchor", 1, 0, "jelly", false, true, {r0, n0, r1, r3, r2, a0, s0}, 0},
        {"a plain click again", 0, 1, "Rigid_1", false, false, {r1}, 2},
        {"a Shift range over the robot takes the whole actor", 2, 0, "arm", false, true, {r1, r3, r2, a0}, 2},
        {"Ctrl on the robot's row", 2, 0, "arm", true, false, {r1, r3, r2}, 5},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        ClickRow(*_editor, step.rowKind, step.index, step.label, step.ctrl, step.shift);
        EXPECT_EQ(_editor->GetSelection(), step.selection);
        EXPECT_EQ(_editor->GetSelectionAnchor(), step.anchor);
    }
    // A link node selects itself alone, whatever the modifiers.
    ToggleArm(*_editor);
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{r1, r3, r2})) << "the arrow only opens the node";
    const ImGuiID root = LinkId(RowId(2, 0, "arm"), 0, "root");
    const std::optional<ImVec2> l2 = Find(*_editor, LinkId(LinkId(root, 1, "l1"), 2, "l2"));
    ASSERT_TRUE(l2.has_value());
    Click(*_editor, *l2, true);
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{{Kind::ArticulatedLink, 0, 2}}));
    EXPECT_EQ(_editor->GetSelectionAnchor(), -1);
    // Without an anchor, and after a creation, Shift acts as a plain click.
    ClickRow(*_editor, 0, 2, "apple", false, true);
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{r2}));
    _editor->CreateRigidActor();
    EXPECT_EQ(_editor->GetSelectionAnchor(), -1);
    ClickRow(*_editor, 0, 0, "Box", false, true);
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{r0}));
}

TEST_F(PrefabHierarchyTest, ContextMenusActOnTheRowOrOnTheWholeSelection) {
    _editor = OpenCell();
    ASSERT_NE(_editor, nullptr);
    Idle(*_editor, 2);
    ClickRow(*_editor, 0, 0, "Box");
    ClickRow(*_editor, 0, 2, "apple", true);
    const size_t steps = Steps(*_editor);
    // Outside the selection: the row alone.
    ClickRow(*_editor, 0, 1, "Rigid_1", false, false, true);
    ASSERT_TRUE(ChooseInMenu(*_editor, "Delete"));
    std::vector<std::string> rigid;
    for (const auto& actor : PrefabOf(*_editor).actors.rigid) {
        rigid.push_back(actor.name);
    }
    EXPECT_EQ(rigid, (std::vector<std::string>{"Box", "apple", ""}));
    EXPECT_TRUE(_editor->GetSelection().empty());
    EXPECT_EQ(Steps(*_editor), steps + 1);

    // Inside a selection of two: all of it.
    ClickRow(*_editor, 0, 0, "Box");
    ClickRow(*_editor, 0, 1, "apple", true);
    ImGui::SetClipboardText("before");
    ClickRow(*_editor, 0, 1, "apple", false, false, true);
    ASSERT_TRUE(ChooseInMenu(*_editor, "Copy"));
    const std::string copied = ImGui::GetClipboardText();
    EXPECT_EQ(copied.rfind("TarvoPrefabActor:rigid\n", 0), 0u);
    EXPECT_NE(copied.find("\n@@TARVO_PREFAB_ACTOR@@\nTarvoPrefabActor:rigid\n"), std::string::npos) << copied;
    ClickRow(*_editor, 0, 0, "Box", false, false, true);
    ASSERT_TRUE(ChooseInMenu(*_editor, "Duplicate"));
    rigid.clear();
    for (const auto& actor : PrefabOf(*_editor).actors.rigid) {
        rigid.push_back(actor.name);
    }
    EXPECT_EQ(rigid, (std::vector<std::string>{"Box", "apple", "", "Box1", "apple1"}));
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{{Kind::Rigid, 3, -1}, {Kind::Rigid, 4, -1}}));

    // A single row's Copy writes its block alone.
    ClickRow(*_editor, 1, 0, "jelly", false, false, true);
    ASSERT_TRUE(ChooseInMenu(*_editor, "Copy"));
    EXPECT_EQ(std::string(ImGui::GetClipboardText()).rfind("TarvoPrefabActor:soft\n{", 0), 0u);
}

TEST_F(PrefabHierarchyTest, TheLinkMenuAddsAndDeletesLinksButNeverARoot) {
    _editor = OpenCell();
    ASSERT_NE(_editor, nullptr);
    Idle(*_editor, 2);
    ToggleArm(*_editor);
    const ImGuiID root = LinkId(RowId(2, 0, "arm"), 0, "root");
    const auto links = [&] {
        std::vector<std::string> names;
        for (const auto& link : PrefabOf(*_editor).actors.articulated[0].links) {
            names.push_back(link.name);
        }
        return names;
    };
    const std::optional<ImVec2> rootAt = Find(*_editor, root);
    ASSERT_TRUE(rootAt.has_value());
    Click(*_editor, *rootAt, false, false, true);
    ASSERT_TRUE(ChooseInMenu(*_editor, "Delete Link"));
    EXPECT_NE(OpenPopup(), nullptr) << "a disabled item keeps the menu open";
    EXPECT_EQ(links().size(), 5u);
    Dismiss(*_editor);

    Click(*_editor, *rootAt, false, false, true);
    ASSERT_TRUE(ChooseInMenu(*_editor, "Add Child Link"));
    EXPECT_EQ(links(), (std::vector<std::string>{"root", "l1", "l2", "l3", "", "new_link"}));
    EXPECT_EQ(PrefabOf(*_editor).actors.articulated[0].links[5].parentLink, 0);
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{{Kind::ArticulatedLink, 0, 5}}));

    const std::optional<ImVec2> l1 = Find(*_editor, LinkId(root, 1, "l1"));
    ASSERT_TRUE(l1.has_value());
    Click(*_editor, *l1, false, false, true);
    ASSERT_TRUE(ChooseInMenu(*_editor, "Delete Link"));
    EXPECT_EQ(links(), (std::vector<std::string>{"root", "l3", "", "new_link"}));
    EXPECT_TRUE(_editor->GetSelection().empty());
}

TEST_F(PrefabHierarchyTest, APickedLinkIsRevealedOnce) {
    _editor = OpenCell();
    ASSERT_NE(_editor, nullptr);
    Idle(*_editor, 2);
    const ImGuiID arm = RowId(2, 0, "arm");
    const ImGuiID l2 = LinkId(LinkId(LinkId(arm, 0, "root"), 1, "l1"), 2, "l2");
    // The robot's node starts closed; l1, an ancestor of l2, closed by hand too.
    ASSERT_FALSE(Find(*_editor, l2).has_value());
    ToggleArm(*_editor);
    const std::optional<ImVec2> l1 = Find(*_editor, LinkId(LinkId(arm, 0, "root"), 1, "l1"));
    ASSERT_TRUE(l1.has_value());
    Click(*_editor, ImVec2(Rows()->Pos.x + 30.0f, l1->y));
    ASSERT_FALSE(Find(*_editor, l2).has_value());
    ToggleArm(*_editor);

    tarvo_renderer::SceneObject* picked = _editor->StagedObjectForSource(StageSourceKind::ArticulatedLink, 0, 2);
    ASSERT_NE(picked, nullptr);
    _editor->OnSceneSelectionChanged({picked});
    EXPECT_TRUE(_editor->IsRevealRequested());
    Idle(*_editor);
    EXPECT_FALSE(_editor->IsRevealRequested());
    EXPECT_TRUE(Find(*_editor, l2).has_value()) << "the robot and every ancestor of the link open";
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{{Kind::ArticulatedLink, 0, 2}}));

    ToggleArm(*_editor);
    Idle(*_editor, 2);
    EXPECT_FALSE(Find(*_editor, l2).has_value()) << "closed again, the node stays closed";
}

TEST_F(PrefabHierarchyTest, NoMenuOpensWhileASimulationRuns) {
    _editor = OpenCell();
    ASSERT_NE(_editor, nullptr);
    Idle(*_editor, 2);
    TarvoAsyncScene& live = _editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_TRUE(_editor->IsSimulating());
    ClickRow(*_editor, 0, 0, "Box", false, false, true);
    EXPECT_EQ(OpenPopup(), nullptr);
    ToggleArm(*_editor);
    const std::optional<ImVec2> root = Find(*_editor, LinkId(RowId(2, 0, "arm"), 0, "root"));
    ASSERT_TRUE(root.has_value());
    Click(*_editor, *root, false, false, true);
    EXPECT_EQ(OpenPopup(), nullptr);
    Click(*_editor, ImVec2(100.0f, 380.0f), false, false, true);
    EXPECT_EQ(OpenPopup(), nullptr);
    // Rows still select.
    ClickRow(*_editor, 1, 0, "jelly");
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{{Kind::Soft, 0, -1}}));
    live.DestroyTarvoScene();
}

// Ctrl+C and Ctrl+V through the UI library's clipboard; copying nothing leaves it alone.
TEST_F(PrefabHierarchyTest, CopyAndPasteKeysGoThroughTheClipboard) {
    _editor = Open("keys.tarvo_prefab", R"({"actors": {"rigid": [{"name": "Box", "translation": [1.0, 2.0, 3.0]}]}})");
    ASSERT_NE(_editor, nullptr);
    using namespace ImGuios;
    ImGui::SetClipboardText("untouched");
    Press(*_editor, KeyC, true);
    EXPECT_STREQ(ImGui::GetClipboardText(), "untouched") << "nothing selected";
    _editor->SetSelection({{Kind::Rigid, 7, -1}});
    Press(*_editor, KeyC, true);
    EXPECT_STREQ(ImGui::GetClipboardText(), "untouched") << "a position that is gone";
    _editor->SetSingleSelection(Kind::Rigid, 0, -1);
    // The focused log console copies its own lines.
    FrameInput console;
    console.logConsole = true;
    Frame(*_editor, console);
    ImGui::SetWindowFocus("Log Console");
    Press(*_editor, KeyC, true, std::nullopt, ImVec2(-50.0f, -50.0f), true);
    EXPECT_STREQ(ImGui::GetClipboardText(), "untouched") << "the log console has the focus";
    Press(*_editor, KeyC, true);
    EXPECT_EQ(std::string(ImGui::GetClipboardText()).rfind("TarvoPrefabActor:rigid\n{", 0), 0u);
    Press(*_editor, KeyV, true);
    const auto& rigid = PrefabOf(*_editor).actors.rigid;
    ASSERT_EQ(rigid.size(), 2u);
    EXPECT_EQ(rigid[1].name, "Box1");
    EXPECT_EQ(rigid[1].translation[2], 3.0f);
    EXPECT_EQ(_editor->GetSelection(), (std::vector<Entry>{{Kind::Rigid, 1, -1}}));
}

} // namespace
} // namespace ordwin::studio::testing
