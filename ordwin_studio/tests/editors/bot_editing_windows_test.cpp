// The bot editor's editing windows driven by hand-built UI frames: "Bot Hierarchy" (stored and
// hierarchical order, problem tooltip, add and delete menu, the reveal of a picked link, broken
// parent chains) and "Bot Details" / "Bot Link Details" (re-parenting, the joint's effort modes,
// cycle joints, the default pose and the lists' clipboard).

#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "assets/bot_asset.h"
#include "bot_editor_fixtures.h"
#include "editors/array_clipboard_popup.h"
#include "rendering/viewport.h"
#include "ui/bot_panels.h"
#include "ui/icons.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

class BotEditingWindowsTest : public BotEditorTest {
protected:
    void SetUp() override {
        BotEditorTest::SetUp();
        ImGui::GetIO().IniFilename = nullptr;
    }

    // The elbow bot with a hand under the forearm and a finger under the hand, and a tool on the
    // base: base - forearm - hand - finger, base - tool.
    robotics::BotPrefab TreeBot() {
        robotics::BotPrefab bot = ElbowBot();
        const auto add = [&](const char* name, int32_t parent, float x) {
            robotics::BotLinkPrefab link = bot.links[1];
            link.name = name;
            link.parentLink = parent;
            bot.links.push_back(link);
            robotics::BotJointPrefab joint;
            joint.name = std::string(name) + "_joint";
            joint.type = tarvo::ArticulatedJointType::Revolute;
            joint.axis = {0.0f, 1.0f, 0.0f};
            joint.parentLinkFromJoint.translation = {x, 0.0f, 0.0f};
            bot.joints.push_back(joint);
        };
        add("hand", 1, 0.5f);
        add("finger", 2, 0.2f);
        add("tool", 0, 0.3f);
        return bot;
    }

    // One frame drawing the window (at the top left, 520 x 700) with the pointer and buttons.
    void Frame(BotEditor& editor, ImVec2 mouse = ImVec2(-50.0f, -50.0f), bool left = false, bool right = false,
               float deltaTime = 1.0f / 60.0f) {
        ImGuiIO& io = ImGui::GetIO();
        io.DisplaySize = ImVec2(1280.0f, 800.0f);
        io.DeltaTime = deltaTime;
        io.MousePos = mouse;
        io.MouseDown[0] = left;
        io.MouseDown[1] = right;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0.0f, 0.0f));
        ImGui::SetNextWindowSize(ImVec2(520.0f, 700.0f));
        bool open = true;
        _window(editor, &open);
        ImGui::EndFrame();
    }
    void Idle(BotEditor& editor, int frames = 2) {
        for (int i = 0; i < frames; ++i) {
            Frame(editor);
        }
    }
    void Click(BotEditor& editor, ImVec2 at, bool right = false) {
        Frame(editor, at);
        Frame(editor, at, !right, right);
        Frame(editor, at);
        Frame(editor, at, false, false, 0.5f);
    }

    static ImGuiWindow* WindowNamed(const std::string& part, const char* without = nullptr) {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            const std::string name = window->Name;
            if (window->Active && name.find(part) != std::string::npos &&
                (without == nullptr || name.find(without) == std::string::npos)) {
                return window;
            }
        }
        return nullptr;
    }
    static ImGuiID Scoped(ImGuiID seed, int value) { return ImHashData(&value, sizeof(value), seed); }
    // The table's scope inside its child region.
    static ImGuiID TableId() {
        ImGuiWindow* child = WindowNamed("/LinkTreeChild_", "##LinkTree");
        return child != nullptr ? ImHashStr("##LinkTree", 0, child->ID) : 0;
    }
    // A link's row in stored order, and a link's tree node under its parent's node (or the table).
    static ImGuiID RowId(int link, const std::string& name) { return ImHashStr(name.c_str(), 0, Scoped(TableId(), link)); }
    static ImGuiID NodeId(ImGuiID parent, int link, const std::string& name) {
        return ImHashStr(name.c_str(), 0, Scoped(parent, link));
    }

    // Where the item is: the first point down the window, x pixels in, that hovers it.
    std::optional<ImVec2> Find(BotEditor& editor, ImGuiID id, ImGuiWindow* within, float x = 40.0f) {
        Idle(editor, 1);
        if (within == nullptr) {
            return std::nullopt;
        }
        const ImVec2 origin = within->Pos;
        for (float y = 1.0f; y < within->Size.y; y += 2.0f) {
            const ImVec2 at(origin.x + x, origin.y + y);
            Frame(editor, at);
            if (ImGui::GetCurrentContext()->HoveredId == id) {
                return ImVec2(at.x, at.y + 1.0f);
            }
        }
        return std::nullopt;
    }
    static ImGuiWindow* Rows() { return WindowNamed("/##LinkTree_"); }
    static ImGuiWindow* OpenPopup() {
        const ImGuiContext& g = *ImGui::GetCurrentContext();
        return g.OpenPopupStack.Size > 0 ? g.OpenPopupStack.back().Window : nullptr;
    }
    // Right-clicks the item and clicks the menu entry; false when no menu opened or the entry is
    // not there.
    bool ChooseFromMenu(BotEditor& editor, ImGuiID item, const char* entry) {
        const std::optional<ImVec2> at = Find(editor, item, Rows());
        if (!at) {
            ADD_FAILURE() << "no row to right-click";
            return false;
        }
        Click(editor, *at, true);
        Idle(editor);
        ImGuiWindow* popup = OpenPopup();
        if (popup == nullptr) {
            return false;
        }
        const std::optional<ImVec2> choice = Find(editor, ImHashStr(entry, 0, popup->ID), popup, 20.0f);
        if (!choice) {
            Click(editor, ImVec2(900.0f, 700.0f));
            return false;
        }
        Click(editor, *choice);
        return true;
    }
    // A mod bot "mod" on the base file (in the workspace's bots folder) with the modifications'
    // JSON list, opened in its tab.
    BotEditor* OpenModBot(const std::string& baseFile, const std::string& modifications = "[]") {
        WriteText(_workspace / "bots" / "mod.ordwin_bot", R"({"name": "mod", "base": ")" +
                                                              (_workspace / "bots" / baseFile).string() +
                                                              R"(", "modifications": )" + modifications + "}");
        return OpenPath(Workspace("bots/mod.ordwin_bot"));
    }
    void Hierarchical(bool on) { _studio->GetSettings().botEditor.showlinkTreeHierarchical = on; }
    static std::vector<std::string> Names(const BotEditor* editor) {
        std::vector<std::string> names;
        for (const robotics::BotLinkPrefab& link : editor->GetBotAsset()->GetBotPrefab().links) {
            names.push_back(link.name);
        }
        return names;
    }

    std::function<void(BotEditor&, bool*)> _window = [](BotEditor& editor, bool* open) {
        editor.ShowBotHierarchyWindow(open);
    };
};

// "Bot Control" numbers its pose rows and its effort rows alike, by the joint: the tree bot's
// DOFs are its joints 1 to 4, after the Hard root joint 0.
TEST_F(BotEditingWindowsTest, BotControlNumbersItsPoseAndEffortRowsByTheJoint) {
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    const robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    ASSERT_EQ(bot.dofJointIndices.size(), 4u);
    _window = [&](BotEditor& e, bool* open) {
        e.GetControl().ShowWindow(open, bot, false, nullptr, e.GetBotAsset()->GetPath());
    };
    Idle(*editor);
    const std::string text = DrawnText("Bot Control");
    for (size_t dof = 0; dof < bot.dofJointIndices.size(); ++dof) {
        const int32_t joint = bot.dofJointIndices[dof];
        const std::string row = "[" + std::to_string(joint) + "]" + bot.joints[static_cast<size_t>(joint)].name;
        const size_t pose = text.find(row);
        ASSERT_NE(pose, std::string::npos) << row << " in: " << text;
        EXPECT_NE(text.find(row, pose + row.size()), std::string::npos) << "the effort row of " << row;
    }
    EXPECT_EQ(text.find("[0]"), std::string::npos) << "no row is numbered by its DOF entry: " << text;
}

// Joint targets set in "Bot Control" while stopped are what the next run starts to hold; with pose
// control off the fields are disabled and the window says why. A run's end keeps showing the
// targets it held.
TEST_F(BotEditingWindowsTest, JointTargetsSetWhileStoppedAreHeldWhenTheRunStarts) {
    robotics::BotPrefab elbow = ElbowBot();
    elbow.joints[1].minLimit = tarvo::NdArray<float, 3>{0.0f, -0.8f, 0.0f};
    elbow.joints[1].maxLimit = tarvo::NdArray<float, 3>{0.0f, 0.6f, 0.0f};
    BotEditor* editor = OpenBot(elbow);
    ASSERT_NE(editor, nullptr);
    BotControl& control = editor->GetControl();
    _window = [&](BotEditor& e, bool* open) {
        e.GetControl().ShowWindow(open, e.GetBotAsset()->GetBotPrefab(), e.IsSimulating(),
                                  e.GetLiveScene().GetAsyncScene(), e.GetBotAsset()->GetPath());
    };
    const ProbeFrame frame = [&](ImVec2 mouse, bool down) { Frame(*editor, mouse, down); };
    Idle(*editor);
    EXPECT_NE(DrawnText("Bot Control").find(WithoutSpaces("Enable pose control to set joint targets.")),
              std::string::npos);
    ImGuiWindow* window = ImGui::FindWindowByName("Bot Control");
    ASSERT_NE(window, nullptr);
    const ImGuiID max = ImHashStr("Max", 0, ImHashStr("PoseControl", 0, window->ID));
    const std::optional<ImVec2> button = FindItem(frame, max, ImVec2(520.0f, 700.0f));
    ASSERT_TRUE(button.has_value());
    ClickAt(frame, *button);
    EXPECT_EQ(control.GetTargets(), (std::vector<float>{0.0f})) << "disabled while pose control is off";

    control.SetPoseControlEnabled(true);
    Idle(*editor);
    EXPECT_NE(DrawnText("Bot Control").find(WithoutSpaces("Targets set now are held from the start of the simulation.")),
              std::string::npos);
    ClickAt(frame, *button);
    ASSERT_EQ(control.GetTargets(), (std::vector<float>{0.6f}));
    Idle(*editor);
    EXPECT_EQ(control.GetTargets(), (std::vector<float>{0.6f})) << "kept while stopped";

    const std::vector<ElbowSample> samples = RunLive(editor, 2.0);
    EXPECT_NEAR(At(samples, 2.0).angle, 0.6f, 0.05f);
    Idle(*editor);
    EXPECT_EQ(control.GetTargets(), (std::vector<float>{0.6f})) << "after the run, the targets it held";
}

TEST_F(BotEditingWindowsTest, TheProblemTooltipFallsFromTheBotsMessagesToTheModificationsBuildFailure) {
    // Two links of one name and a massless one: each message on its own line.
    robotics::BotPrefab bot = TreeBot();
    bot.links[3].name = "hand";
    bot.links[4].mass = -1.0f;
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    EXPECT_TRUE(editor->HasBotProblems());
    EXPECT_EQ(editor->GetProblemTooltip(),
              "Link name is not unique: hand\nLink tool has a mass that is negative or not finite.\n");

    BotEditor* clean = OpenBot(TreeBot(), "clean.ordwin_bot");
    ASSERT_NE(clean, nullptr);
    EXPECT_FALSE(clean->HasBotProblems());

    // A mod bot whose base went missing: the bot has no message, the modifications' search has the
    // build's.
    SaveBot(ElbowBot(), "base.ordwin_bot");
    BotEditor* mod = OpenModBot("base.ordwin_bot");
    ASSERT_NE(mod, nullptr);
    mod->GetBotAsset()->GetModBotPrefab().base = (_workspace / "bots" / "gone.ordwin_bot").string();
    EXPECT_FALSE(mod->RecomputeModBuildStatus());
    EXPECT_TRUE(mod->HasBotProblems());
    EXPECT_EQ(mod->GetFailingModification(), -1);
    EXPECT_EQ(mod->GetProblemTooltip(), "Path is not a Tarvo Bot");
}

TEST_F(BotEditingWindowsTest, TheMenuAddsAndDeletesLinksInBothOrdersButNeverTheRoot) {
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    for (const bool tree : {false, true}) {
        SCOPED_TRACE(tree ? "hierarchical" : "stored order");
        Hierarchical(tree);
        Idle(*editor);
        const ImGuiID root = tree ? NodeId(TableId(), 0, "base") : RowId(0, "base");
        ASSERT_TRUE(ChooseFromMenu(*editor, root, "Delete Link"));
        EXPECT_NE(OpenPopup(), nullptr) << "a disabled entry keeps the menu open";
        Click(*editor, ImVec2(900.0f, 700.0f));
        EXPECT_EQ(Names(editor).size(), 5u);
    }
    // The forearm's subtree goes in one undo step, leaving nothing selected.
    Hierarchical(false);
    Idle(*editor);
    editor->SelectLink(2);
    const size_t steps = editor->GetUndoHistory().GetSnapshots().size();
    ASSERT_TRUE(ChooseFromMenu(*editor, RowId(1, "forearm"), "Delete Link"));
    EXPECT_EQ(Names(editor), (std::vector<std::string>{"base", "tool"}));
    EXPECT_EQ(editor->GetSelectedLink(), -1);
    EXPECT_EQ(editor->GetUndoHistory().GetSnapshots().size(), steps + 1);

    // "Add Child Link" under the tool in the tree: the new link selected, unsaved, one step.
    Hierarchical(true);
    Idle(*editor);
    const ImGuiID base = NodeId(TableId(), 0, "base");
    ASSERT_TRUE(ChooseFromMenu(*editor, NodeId(base, 1, "tool"), "Add Child Link"));
    EXPECT_EQ(Names(editor), (std::vector<std::string>{"base", "tool", "new_link"}));
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().links[2].parentLink, 1);
    EXPECT_EQ(editor->GetSelectedLink(), 2);
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    EXPECT_EQ(editor->GetUndoHistory().GetSnapshots().size(), steps + 2);
    EXPECT_EQ(editor->GetStage().GetStagedActorCount(), 3);
}

TEST_F(BotEditingWindowsTest, WhileTheBotRunsALinkIsAddedButNotDeleted) {
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_TRUE(editor->IsSimulating());
    editor->AddBotLink(4);
    editor->DeleteBotLink(1);
    live.DestroyTarvoScene();
    EXPECT_EQ(Names(editor), (std::vector<std::string>{"base", "forearm", "hand", "finger", "tool", "new_link"}));
}

TEST_F(BotEditingWindowsTest, AModBotOrAReadOnlyBotOffersNoMenu) {
    SaveBot(TreeBot(), "tree.ordwin_bot");
    BotEditor* editor = OpenModBot("tree.ordwin_bot");
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->CanEditLinkTree());
    Hierarchical(false);
    Idle(*editor);
    EXPECT_FALSE(ChooseFromMenu(*editor, RowId(1, "forearm"), "Add Child Link"));
    EXPECT_EQ(OpenPopup(), nullptr);
    EXPECT_EQ(Names(editor).size(), 5u);
}

TEST_F(BotEditingWindowsTest, ARowClickInStoredOrderKeepsTheViewportSelectionAndATreeClickReplacesIt) {
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    Hierarchical(false);
    Idle(*editor);
    const std::optional<ImVec2> hand = Find(*editor, RowId(2, "hand"), Rows());
    ASSERT_TRUE(hand.has_value());
    Click(*editor, *hand);
    EXPECT_EQ(editor->GetSelectedLink(), 2);
    EXPECT_FALSE(editor->GetViewport()->HasSelection());

    Hierarchical(true);
    Idle(*editor);
    const ImGuiID base = NodeId(TableId(), 0, "base");
    const std::optional<ImVec2> tool = Find(*editor, NodeId(base, 4, "tool"), Rows(), 60.0f);
    ASSERT_TRUE(tool.has_value());
    Click(*editor, *tool);
    EXPECT_EQ(editor->GetSelectedLink(), 4);
    ASSERT_TRUE(editor->GetViewport()->HasSelection());
    EXPECT_EQ(editor->GetViewport()->GetSelection().back(), editor->GetStage().GetStagedActors()[4].primaryObject);
}

TEST_F(BotEditingWindowsTest, APickedDeepLinkOpensItsClosedAncestorsOnce) {
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    Hierarchical(true);
    Idle(*editor);
    // Close the forearm's node with a double click: its hand and finger go out of sight.
    const ImGuiID base = NodeId(TableId(), 0, "base");
    const ImGuiID forearm = NodeId(base, 1, "forearm");
    const std::optional<ImVec2> at = Find(*editor, forearm, Rows(), 60.0f);
    ASSERT_TRUE(at.has_value());
    Frame(*editor, *at, true);
    Frame(*editor, *at);
    Frame(*editor, *at, true);
    Frame(*editor, *at);
    Idle(*editor);
    const ImGuiID hand = NodeId(forearm, 2, "hand");
    EXPECT_FALSE(Find(*editor, NodeId(hand, 3, "finger"), Rows(), 80.0f).has_value());

    editor->SelectLink(3);
    ASSERT_TRUE(editor->IsPickedInViewport());
    Idle(*editor, 1);
    EXPECT_FALSE(editor->IsPickedInViewport());
    EXPECT_TRUE(Find(*editor, NodeId(hand, 3, "finger"), Rows(), 80.0f).has_value());
}

TEST_F(BotEditingWindowsTest, BrokenParentChainsDrawWithoutHangingInBothOrders) {
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    // A loop between hand and finger and a parent beyond the links, as a hand-written file has them.
    robotics::BotPrefab& bot = editor->GetBotAsset()->GetBotPrefab();
    bot.links[2].parentLink = 3;
    bot.links[4].parentLink = 17;
    EXPECT_FALSE(editor->RecomputeModBuildStatus());
    editor->SelectLink(2);
    for (const bool tree : {false, true}) {
        Hierarchical(tree);
        Idle(*editor, 3);
    }
    EXPECT_TRUE(editor->HasBotProblems());
}

// ---- details

class BotDetailsWindowsTest : public BotEditingWindowsTest {
protected:
    void UseLinkDetails() {
        _window = [](BotEditor& editor, bool* open) { editor.ShowBotLinkDetailsWindow(open); };
    }
    void UseBotDetails() {
        _window = [](BotEditor& editor, bool* open) { editor.ShowBotDetailsWindow(open); };
    }
    static ImGuiWindow* LinkChild() { return WindowNamed("Bot Link Details/Bot Link Details_"); }
    static ImGuiID InChild(const char* label) {
        ImGuiWindow* child = LinkChild();
        return child != nullptr ? ImHashStr(label, 0, child->ID) : 0;
    }
};

TEST_F(BotDetailsWindowsTest, TheRootHasAWorldJointAndNoParentAndTheParentListLeavesOutTheSubtree) {
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    UseLinkDetails();
    editor->SelectLink(0);
    Idle(*editor);
    EXPECT_TRUE(Find(*editor, InChild("World Joint"), LinkChild()).has_value());
    EXPECT_FALSE(Find(*editor, InChild("Parent"), LinkChild(), 200.0f).has_value());

    editor->SelectLink(1);
    Idle(*editor);
    EXPECT_TRUE(Find(*editor, InChild("Joint"), LinkChild()).has_value());
    const std::optional<ImVec2> parent = Find(*editor, InChild("Parent"), LinkChild(), 200.0f);
    ASSERT_TRUE(parent.has_value());
    Click(*editor, *parent);
    Idle(*editor);
    ImGuiWindow* list = OpenPopup();
    ASSERT_NE(list, nullptr);
    // base and tool only: never the forearm, its hand or finger.
    const auto listed = [&](int link, const char* name) {
        return Find(*editor, ImHashStr(name, 0, Scoped(list->ID, link)), list, 20.0f).has_value();
    };
    EXPECT_TRUE(listed(0, "base"));
    EXPECT_TRUE(listed(4, "tool"));
    EXPECT_FALSE(listed(1, "forearm"));
    EXPECT_FALSE(listed(2, "hand"));
    EXPECT_FALSE(listed(3, "finger"));
}

TEST_F(BotDetailsWindowsTest, AMovedLinkKeepsItsPlacementAtTheDefaultPoseAndStaysSelectedAfterTheReorder) {
    robotics::BotPrefab bot = TreeBot();
    bot.defaultPose = {0.5f, 0.3f, -0.2f, 0.4f};
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    const tarvo::TransformRT before = editor->GetStage().GetStagedActors()[1].stagedWorldTransform;
    const size_t steps = editor->GetUndoHistory().GetSnapshots().size();
    // The forearm (with hand and finger) under the tool, which comes after it.
    editor->ReparentBotLink(1, 4, true);
    EXPECT_EQ(Names(editor), (std::vector<std::string>{"base", "tool", "forearm", "hand", "finger"}));
    ASSERT_EQ(editor->GetSelectedLink(), 2);
    const tarvo::TransformRT after = editor->GetStage().GetStagedActors()[2].stagedWorldTransform;
    for (int axis = 0; axis < 3; ++axis) {
        EXPECT_NEAR(after.translation[axis], before.translation[axis], 1e-5f) << axis;
    }
    EXPECT_NEAR(std::abs(after.rotation.x * before.rotation.x + after.rotation.y * before.rotation.y +
                         after.rotation.z * before.rotation.z + after.rotation.w * before.rotation.w),
                1.0f, 1e-5f);
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    EXPECT_EQ(editor->GetUndoHistory().GetSnapshots().size(), steps + 1);

    // Under its own descendant the rebuild fails: parent and transform are put back.
    const robotics::BotPrefab kept = editor->GetBotAsset()->GetBotPrefab();
    editor->ReparentBotLink(2, 4, true);
    const robotics::BotPrefab& now = editor->GetBotAsset()->GetBotPrefab();
    EXPECT_EQ(now.links[2].parentLink, kept.links[2].parentLink);
    EXPECT_EQ(now.joints[2].parentLinkFromJoint.translation, kept.joints[2].parentLinkFromJoint.translation);
    EXPECT_EQ(editor->GetUndoHistory().GetSnapshots().size(), steps + 1);
    // The root, the link itself and indices outside the links are refused.
    for (const auto& [link, parent] : {std::pair{0, 1}, std::pair{2, 2}, std::pair{2, 9}, std::pair{9, 0}}) {
        editor->ReparentBotLink(link, parent, true);
    }
    EXPECT_EQ(editor->GetUndoHistory().GetSnapshots().size(), steps + 1);
}

// A link read from URDF collides with its URDF colliders, not its collision model: clearing (or
// picking) the model in "Bot Link Details" replaces them, so that the link collides with what the
// user chose.
TEST_F(BotDetailsWindowsTest, ClearingALinksCollisionModelDropsItsUrdfColliders) {
    robotics::BotPrefab bot = ElbowBot();
    robotics::BotLinkPrefab& forearm = bot.links[1];
    forearm.shape = forearm.renderModel;
    forearm.urdfColliders.resize(2);
    forearm.urdfColliders[0].mesh = forearm.shape;
    forearm.urdfColliders[1].kind = robotics::BotColliderKind::Box;
    forearm.urdfColliders[1].size = {0.1f, 0.1f, 0.1f};
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    UseLinkDetails();
    editor->SelectLink(1);
    Idle(*editor);
    ASSERT_EQ(editor->GetBotAsset()->GetBotPrefab().links[1].urdfColliders.size(), 2u);
    ImGuiWindow* child = LinkChild();
    ASSERT_NE(child, nullptr);
    const ImGuiID trash = ImHashStr(
        icons::kTrash, 0, ImHashStr("Model", 0, ImHashStr("Collision Model", 0, ImHashStr("Link", 0, child->ID))));
    const ProbeFrame frame = [&](ImVec2 mouse, bool down) { Frame(*editor, mouse, down); };
    // The model slot lies below the joint's fields: the details scrolled down until it shows.
    std::optional<ImVec2> clear;
    for (float scroll = 0.0f; !clear.has_value() && scroll < 2000.0f; scroll += 300.0f) {
        ImGui::SetScrollY(child, scroll);
        Idle(*editor);
        clear = FindItem(frame, trash, ImVec2(520.0f, 700.0f));
    }
    ASSERT_TRUE(clear.has_value());
    ClickAt(frame, *clear);
    Idle(*editor);
    const robotics::BotLinkPrefab& edited = editor->GetBotAsset()->GetBotPrefab().links[1];
    EXPECT_TRUE(edited.shape.empty());
    EXPECT_TRUE(edited.urdfColliders.empty());
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
}

TEST_F(BotDetailsWindowsTest, EffortModesFollowTheLimitsSign) {
    const struct {
        float limit;
        const char* glyph;
    } cases[] = {{-1.0f, icons::kInfinity}, {0.0f, icons::kLeftRight}, {5.0f, icons::kAtMost}, {NAN, icons::kAtMost}};
    for (const auto& entry : cases) {
        EXPECT_STREQ(GetEffortLimitMode(entry.limit).glyph, entry.glyph) << entry.limit;
    }
    EXPECT_STREQ(GetEffortLimitMode(0.0f).tooltip,
                 "Non-actuated: no effort can be applied, but the joint still moves freely within its range.");
}

TEST_F(BotDetailsWindowsTest, CycleJointsNeedTwoLinksAndTheirListPastesIntoAnotherBot) {
    robotics::BotPrefab single = ElbowBot();
    single.links.resize(1);
    single.joints.resize(1);
    BotEditor* lonely = OpenBot(single, "single.ordwin_bot");
    ASSERT_NE(lonely, nullptr);
    UseBotDetails();
    ImGuiWindow* details = nullptr;
    const auto addCycle = [&](BotEditor& editor) {
        Idle(editor);
        details = WindowNamed("Bot Details");
        ASSERT_NE(details, nullptr);
        const std::optional<ImVec2> button = Find(editor, ImHashStr("Add Cycle Joint", 0, details->ID), details);
        ASSERT_TRUE(button.has_value());
        Click(editor, *button);
    };
    addCycle(*lonely);
    EXPECT_TRUE(lonely->GetBotAsset()->GetBotPrefab().cycles.empty());
    // No DOFs: no "Default Pose".
    EXPECT_FALSE(Find(*lonely, ImHashStr("Zero", 0, details->ID), details).has_value());

    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    addCycle(*editor);
    ASSERT_EQ(editor->GetBotAsset()->GetBotPrefab().cycles.size(), 1u);
    const tarvo::ArticulatedCycleJointParams& cycle = editor->GetBotAsset()->GetBotPrefab().cycles[0];
    EXPECT_EQ(cycle.parentLink, 0);
    EXPECT_EQ(cycle.childLink, 1);
    EXPECT_EQ(cycle.stiffness, 50000.0f);
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());

    // Copied from one bot, pasted into another, the list replaces the other's; a key the cycle
    // joint does not have changes nothing. The menu opens on the item before it.
    editor->GetBotAsset()->GetBotPrefab().cycles[0].stiffness = 123.0f;
    BotEditor* other = OpenBot(TreeBot(), "other.ordwin_bot");
    ASSERT_NE(other, nullptr);
    tarvo::DynamicArray<tarvo::ArticulatedCycleJointParams>* list = &editor->GetBotAsset()->GetBotPrefab().cycles;
    bool pasted = false;
    _window = [&](BotEditor&, bool* open) {
        ImGui::Begin("Lists", open);
        ImGui::Button("Cycle Joints");
        pasted |= ShowArrayClipboardPopup("CycleJointsPopup", *list);
        ImGui::End();
    };
    const auto choose = [&](const char* entry) {
        Idle(*other);
        ImGuiWindow* window = WindowNamed("Lists");
        const std::optional<ImVec2> title = Find(*other, ImHashStr("Cycle Joints", 0, window->ID), window);
        ASSERT_TRUE(title.has_value());
        Click(*other, *title, true);
        Idle(*other);
        ImGuiWindow* menu = OpenPopup();
        ASSERT_NE(menu, nullptr);
        const std::optional<ImVec2> item = Find(*other, ImHashStr(entry, 0, menu->ID), menu, 20.0f);
        ASSERT_TRUE(item.has_value());
        Click(*other, *item);
    };
    choose("Copy");
    EXPECT_FALSE(pasted);
    EXPECT_NE(std::string(ImGui::GetClipboardText()).find("123"), std::string::npos);
    list = &other->GetBotAsset()->GetBotPrefab().cycles;
    choose("Paste");
    EXPECT_TRUE(pasted);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].stiffness, 123.0f);
    pasted = false;
    ImGui::SetClipboardText(R"([{"parentLink": 0, "childLink": 1, "colour": 3}])");
    list->clear();
    choose("Paste");
    EXPECT_FALSE(pasted);
    EXPECT_TRUE(list->empty());
}

} // namespace
} // namespace ordwin::studio::testing

namespace ordwin::studio::testing {
namespace {

TEST_F(BotDetailsWindowsTest, ADefaultPoseEditIsOneUndoStepOnceSettled) {
    BotEditor* editor = OpenBot(ElbowBot());
    ASSERT_NE(editor, nullptr);
    UndoHistory& history = editor->GetUndoHistory();
    const size_t steps = history.GetSnapshots().size();
    editor->GetBotAsset()->GetBotPrefab().defaultPose = {0.5f};
    editor->ApplyBotParamsEdit();
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    const float turned = editor->GetStage().GetStagedActors()[1].stagedWorldTransform.rotation.y;
    EXPECT_NEAR(turned, std::sin(0.25f), 1e-5f);
    history.CommitIfSettled(false);
    ASSERT_EQ(history.GetSnapshots().size(), steps + 1);
    history.Undo();
    EXPECT_NEAR(editor->GetStage().GetStagedActors()[1].stagedWorldTransform.rotation.y, 0.0f, 1e-6f);
    EXPECT_FALSE(editor->GetBotAsset()->IsDirty());
    history.Redo();
    EXPECT_NEAR(editor->GetStage().GetStagedActors()[1].stagedWorldTransform.rotation.y, turned, 1e-6f);
}

} // namespace
} // namespace ordwin::studio::testing

// ---- a mod bot's modifications

namespace ordwin::studio::testing {
namespace {

class BotModificationsTest : public BotDetailsWindowsTest {
protected:
    // The tree bot as the base file; its leaves are finger and tool.
    std::string SaveBase() {
        SaveBot(TreeBot(), "tree.ordwin_bot");
        return (_workspace / "bots" / "tree.ordwin_bot").string();
    }
    static robotics::AttachLink Attach(const char* name, const char* parent, const char* link) {
        robotics::AttachLink mod;
        mod.name = name;
        mod.parentLinkName = parent;
        mod.joint.name = std::string(name) + "_joint";
        mod.joint.type = tarvo::ArticulatedJointType::Hard;
        mod.link.name = link;
        return mod;
    }
    static std::string NameOf(const robotics::BotModification& modification) {
        const tarvo::DynamicString& name = std::visit([](const auto& mod) -> const tarvo::DynamicString& { return mod.name; },
                                                      modification);
        return std::string(name.begin(), name.end());
    }
    robotics::FileBotLoader _loader;
};

TEST_F(BotModificationsTest, NewModificationsTakeTheFirstFreeNumberAndTheFirstLeafOfTheResult) {
    robotics::ModBotPrefab mod;
    mod.name = "mod";
    mod.base = SaveBase();
    mod.modifications.push_back(MakeNewModification(mod, 0, _loader));
    mod.modifications.push_back(MakeNewModification(mod, 0, _loader));
    EXPECT_EQ(NameOf(mod.modifications[0]), "AttachBot1");
    EXPECT_EQ(NameOf(mod.modifications[1]), "AttachBot2");
    const auto& first = std::get<robotics::AttachBot>(mod.modifications[0]);
    EXPECT_EQ(first.parentLinkName, "finger");
    EXPECT_EQ(first.joint.name, "AttachBot1_joint");
    EXPECT_EQ(first.joint.type, tarvo::ArticulatedJointType::Hard);
    std::get<robotics::AttachBot>(mod.modifications[0]).name = "gripper";
    EXPECT_EQ(NameOf(MakeNewModification(mod, 0, _loader)), "AttachBot1");

    const auto link = std::get<robotics::AttachLink>(MakeNewModification(mod, 1, _loader));
    EXPECT_EQ(link.name, "AttachLink1");
    EXPECT_EQ(link.link.name, "AttachLink1_link");
    // A build that fails gives a bot without links: no parent to offer.
    mod.base = (_workspace / "bots" / "gone.ordwin_bot").string();
    EXPECT_TRUE(std::get<robotics::AttachLink>(MakeNewModification(mod, 1, _loader)).parentLinkName.empty());
}

TEST_F(BotModificationsTest, ALinkPickerOffersOnlyTheLinksBeforeItsModification) {
    robotics::ModBotPrefab mod;
    mod.base = SaveBase();
    mod.modifications.push_back(Attach("a", "finger", "a_link"));
    mod.modifications.push_back(Attach("b", "a_link", "b_link"));
    mod.modifications.push_back(Attach("c", "b_link", "c_link"));
    EXPECT_EQ(ListModificationLinkNames(mod, 2, _loader),
              (std::vector<std::string>{"base", "forearm", "hand", "finger", "tool", "a_link", "b_link"}));
    EXPECT_EQ(ListModificationLinkNames(mod, 0, _loader).size(), 5u);
}

TEST_F(BotModificationsTest, HeadersNameTheModificationOrItsPositionAndMarkTheFailingOne) {
    EXPECT_EQ(FormatModificationHeader(1, tarvo::DynamicString(), 3, false), "Attach Link #3###Mod3");
    EXPECT_EQ(FormatModificationHeader(0, tarvo::DynamicString("grip"), 0, true),
              std::string("Attach Bot (grip) ") + icons::kWarning + "###Mod0");
    EXPECT_EQ(FormatModificationHeader(3, tarvo::DynamicString(), 1, true),
              std::string("Replace Link With Bot #1 ") + icons::kWarning + "###Mod1");
}

TEST_F(BotModificationsTest, TheFirstModificationThatBreaksTheBuildOrBringsMessagesIsFound) {
    robotics::ModBotPrefab mod;
    mod.base = SaveBase();
    mod.modifications.push_back(Attach("a", "finger", "a_link"));
    mod.modifications.push_back(Attach("b", "missing", "b_link"));
    mod.modifications.push_back(Attach("c", "a_link", "c_link"));
    bool failed = false;
    tarvo::DynamicString message;
    EXPECT_EQ(ComputeFirstFailingModIndex(mod, _loader, &failed, &message), 1);
    EXPECT_TRUE(failed);
    EXPECT_FALSE(message.empty());

    // A second link named hand: it builds but does not validate.
    std::get<robotics::AttachLink>(mod.modifications[1]).parentLinkName = "a_link";
    std::get<robotics::AttachLink>(mod.modifications[1]).link.name = "hand";
    EXPECT_EQ(ComputeFirstFailingModIndex(mod, _loader, &failed, &message), 1);
    EXPECT_FALSE(failed);
    EXPECT_EQ(std::string(message.begin(), message.end()), "Link name is not unique: hand");

    std::get<robotics::AttachLink>(mod.modifications[1]).link.name = "b_link";
    EXPECT_EQ(ComputeFirstFailingModIndex(mod, _loader, &failed, &message), -1);
    EXPECT_FALSE(failed);
    EXPECT_TRUE(message.empty());
}

TEST_F(BotModificationsTest, TheEditorMarksTheBreakingModificationAndUntickingOneRebuilds) {
    SaveBase();
    BotEditor* editor = OpenModBot(
        "tree.ordwin_bot",
        R"([{"AttachLink": {"name": "a", "parentLinkName": "finger", "joint": {"type": "Hard"}, "link": {"name": "a_link"}}},)"
        R"( {"AttachLink": {"name": "b", "parentLinkName": "a_link", "joint": {"type": "Hard"}, "link": {"name": "b_link"}}}])");
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(Names(editor).size(), 7u);
    EXPECT_EQ(editor->GetFailingModification(), -1);

    // The first one switched off: the second's parent is gone, so the build breaks there.
    UseBotDetails();
    Idle(*editor);
    ImGuiWindow* child = WindowNamed("Bot Details/Bot Details_");
    ASSERT_NE(child, nullptr);
    const std::optional<ImVec2> box = Find(*editor, ImHashStr("##Enabled", 0, Scoped(child->ID, 0)), child, 30.0f);
    ASSERT_TRUE(box.has_value());
    Click(*editor, *box);
    const auto& first = std::get<robotics::AttachLink>(editor->GetBotAsset()->GetModBotPrefab().modifications[0]);
    EXPECT_FALSE(first.enabled);
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
    EXPECT_EQ(editor->GetFailingModification(), 1);
    EXPECT_TRUE(editor->IsModificationFailed());
    EXPECT_TRUE(editor->HasBotProblems());
}

} // namespace
} // namespace ordwin::studio::testing

// ---- transmissions and tendons

namespace ordwin::studio::testing {
namespace {

class BotTransmissionsTest : public BotEditingWindowsTest {
protected:
    void SetUp() override {
        BotEditingWindowsTest::SetUp();
        _window = [](BotEditor& editor, bool* open) { editor.ShowBotTransmissionsWindow(open); };
    }
    static ImGuiWindow* Window() { return WindowNamed("Bot Transmissions"); }
    static ImGuiID InWindow(const char* label, std::optional<int> scope = {}) {
        ImGuiWindow* window = Window();
        const ImGuiID seed = window == nullptr ? 0 : scope ? Scoped(window->ID, *scope) : window->ID;
        return ImHashStr(label, 0, seed);
    }
};

TEST_F(BotTransmissionsTest, NewItemsAreNamedAfterTheCountBeforeThem) {
    robotics::BotPrefab bot = TreeBot();
    bot.linearTransmissions.push_back(MakeNewTransmission(bot));
    EXPECT_EQ(bot.linearTransmissions[0].name, "transmission_0");
    EXPECT_EQ(bot.linearTransmissions[0].stiffness, 1.0e9f);
    EXPECT_TRUE(bot.linearTransmissions[0].jointIndices.empty());
    bot.linearTransmissions.clear();
    EXPECT_EQ(MakeNewTransmission(bot).name, "transmission_0");
    bot.spatialTendons.push_back(MakeNewTendon(bot));
    bot.spatialTendons.push_back(MakeNewTendon(bot));
    const robotics::BotSpatialTendonPrefab third = MakeNewTendon(bot);
    EXPECT_EQ(third.name, "tendon_2");
    ASSERT_EQ(third.routingElements.size(), 2u);
    for (const tarvo::RoutingElement& element : third.routingElements) {
        EXPECT_EQ(element.type, tarvo::RoutingElementType::Waypoint);
        EXPECT_EQ(element.index, 0);
    }
}

TEST_F(BotTransmissionsTest, UnevenJointListsAreEvenedOutAsAChange) {
    robotics::BotPrefab bot = TreeBot();
    robotics::BotLinearTransmissionPrefab& transmission = bot.linearTransmissions.emplace_back();
    transmission.name = "coupled";
    transmission.jointIndices = {1, 2, 3};
    transmission.jointCoefficients = {1.0f, 2.0f};
    transmission.jointAxisDisps = {0.0f, 0.0f, 0.0f};
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    ASSERT_FALSE(editor->GetBotAsset()->IsDirty());
    Idle(*editor, 2);
    const robotics::BotLinearTransmissionPrefab& now = editor->GetBotAsset()->GetBotPrefab().linearTransmissions[0];
    EXPECT_EQ(now.jointCoefficients, (tarvo::DynamicArray<float>{1.0f, 2.0f, 0.0f}));
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
}

TEST_F(BotTransmissionsTest, AMovedTransmissionTakesItsOpenHeaderAlong) {
    robotics::BotPrefab bot = TreeBot();
    bot.linearTransmissions.push_back(MakeNewTransmission(bot));
    bot.linearTransmissions.push_back(MakeNewTransmission(bot));
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    Idle(*editor);
    const std::optional<ImVec2> header = Find(*editor, InWindow("transmission_0###Transmission0", 0), Window());
    ASSERT_TRUE(header.has_value());
    Click(*editor, *header);
    ASSERT_EQ(editor->GetTransmissionFlags(), (tarvo::DynamicArray<uint8_t>{1, 0}));
    const std::optional<ImVec2> down = Find(*editor, InWindow(icons::kDown, 0), Window(), Window()->Size.x - 45.0f);
    ASSERT_TRUE(down.has_value());
    Click(*editor, *down);
    const robotics::BotPrefab& now = editor->GetBotAsset()->GetBotPrefab();
    EXPECT_EQ(now.linearTransmissions[1].name, "transmission_0");
    EXPECT_EQ(editor->GetTransmissionFlags()[1], 1);
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
}

TEST_F(BotTransmissionsTest, AnEmptyStageOrAModBotEditsNothing) {
    robotics::BotPrefab empty;
    empty.name = "empty";
    BotEditor* nothing = OpenBot(empty, "empty.ordwin_bot");
    ASSERT_NE(nothing, nullptr);
    Idle(*nothing);
    EXPECT_FALSE(Find(*nothing, InWindow("Add Transmission"), Window()).has_value());

    SaveBot(TreeBot(), "tree.ordwin_bot");
    BotEditor* mod = OpenModBot("tree.ordwin_bot");
    ASSERT_NE(mod, nullptr);
    Idle(*mod);
    const std::optional<ImVec2> add = Find(*mod, InWindow("Add Transmission"), Window());
    ASSERT_TRUE(add.has_value());
    Click(*mod, *add);
    EXPECT_TRUE(mod->GetBotAsset()->GetBotPrefab().linearTransmissions.empty());
    EXPECT_FALSE(mod->GetBotAsset()->IsDirty());

    // A plain bot's button adds one.
    BotEditor* editor = OpenBot(TreeBot());
    ASSERT_NE(editor, nullptr);
    Idle(*editor);
    const std::optional<ImVec2> button = Find(*editor, InWindow("Add Transmission"), Window());
    ASSERT_TRUE(button.has_value());
    Click(*editor, *button);
    ASSERT_EQ(editor->GetBotAsset()->GetBotPrefab().linearTransmissions.size(), 1u);
    EXPECT_TRUE(editor->GetBotAsset()->IsDirty());
}

TEST_F(BotTransmissionsTest, WithoutSingleDofJointsALinearJointElementKeepsNoJoint) {
    robotics::BotPrefab bot = TreeBot();
    for (robotics::BotJointPrefab& joint : bot.joints) {
        joint.type = tarvo::ArticulatedJointType::Hard;
    }
    robotics::BotSpatialTendonPrefab tendon = MakeNewTendon(bot);
    tendon.routingElements[1].type = tarvo::RoutingElementType::LinearJoint;
    tendon.routingElements[1].index = -1;
    bot.spatialTendons.push_back(tendon);
    BotEditor* editor = OpenBot(bot);
    ASSERT_NE(editor, nullptr);
    Idle(*editor);
    const std::optional<ImVec2> header = Find(*editor, InWindow("tendon_0###Tendon0", 0), Window());
    ASSERT_TRUE(header.has_value());
    Click(*editor, *header);
    Idle(*editor, 3);
    EXPECT_EQ(editor->GetTendonFlags()[0], 1);
    EXPECT_EQ(editor->GetBotAsset()->GetBotPrefab().spatialTendons[0].routingElements[1].index, -1);
    EXPECT_FALSE(editor->GetBotAsset()->IsDirty());
}

} // namespace
} // namespace ordwin::studio::testing
