// The prefab editor's list operations (naming, create, duplicate, delete, paste of clipboard
// text), the link structure operations and the undo history over whole-document snapshots, on
// prefabs open in their editor tab; and the list keys, which stay off over the asset browser.

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "editors/prefab_link_operations.h"
#include "imguios/imgui_compat.h"
#include "prefab_editing_fixture.h"
#include "rendering/viewport.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::prefab::ArticulatedActorPrefab;

// Accepts any list whose records have a name with begin() and end(), and copies the characters
// into std::string, so lists with different string types compare against the same expected
// vectors.
std::vector<std::string> Names(const auto& list) {
    std::vector<std::string> names;
    for (const auto& record : list) {
        names.emplace_back(record.name.begin(), record.name.end());
    }
    return names;
}

// A robot "arm": root; l1 under root; l2 under l1.
constexpr const char* kArm = R"({"name": "arm", "links": [{"name": "root", "parentLink": -1},)"
                             R"( {"name": "l1", "parentLink": 0}, {"name": "l2", "parentLink": 1}],)"
                             R"( "joints": [{"name": "j0", "type": "Hard"}, {"name": "j1", "type": "Revolute", "axis": [1.0, 0.0, 0.0]},)"
                             R"( {"name": "j2", "type": "Revolute", "axis": [0.0, 1.0, 0.0]}]})";

// One table of the naming and list rules: a document, an operation on its editor, what follows.
TEST_F(PrefabEditingTest, NamingAndListOperationsFollowTheirRules) {
    // One editor serves the whole table. The file starts as an empty document, and the loop below
    // swaps in each case's own document.
    TarvoPrefabEditor* editor = Open("lists.tarvo_prefab", "{}");
    ASSERT_NE(editor, nullptr);
    // The operation may hold expectations of its own, such as a return value. The check then sees
    // the document and the editor as the operation left them.
    struct Case {
        const char* what;
        std::string document;
        std::function<void(TarvoPrefabEditor&)> operation;
        std::function<void(const tarvo::prefab::ScenePrefab&, const TarvoPrefabEditor&)> check;
    };
    const std::string rigid3 = R"({"actors": {"rigid": [{"name": "Rigid1"}, {"name": "Rigid3"}]}})";
    const std::vector<Case> cases = {
        {"Rigid1 and Rigid3 give Rigid2", rigid3, [](TarvoPrefabEditor& e) { e.CreateRigidActor(); },
         [](const auto& p, const auto& e) {
             // The lowest free number is taken, here 2 between 1 and 3, yet the record goes to the
             // end of the list. The new actor is therefore at position 2, and the selection must
             // point there.
             EXPECT_EQ(Names(p.actors.rigid), (std::vector<std::string>{"Rigid1", "Rigid3", "Rigid2"}));
             EXPECT_EQ(e.GetSelection(), (std::vector<Entry>{{Kind::Rigid, 2, -1}}));
         }},
        {"unnamed actors count under their generated names",
         R"({"actors": {"rigid": [{"name": "a"}, {}, {"name": "Rigid_5"}]}})",
         [](TarvoPrefabEditor& e) { e.DuplicateActor(Kind::Rigid, 2); },
         [](const auto& p, const auto&) { EXPECT_EQ(Names(p.actors.rigid).back(), "Rigid_2"); }},
        {"an all-digit name is its own stem", R"({"actors": {"rigid": [{"name": "42"}]}})",
         [](TarvoPrefabEditor& e) { e.DuplicateActor(Kind::Rigid, 0); },
         [](const auto& p, const auto&) { EXPECT_EQ(Names(p.actors.rigid).back(), "421"); }},
        {"an unnamed soft actor's copy takes the default word", R"({"actors": {"soft": [{}]}})",
         [](TarvoPrefabEditor& e) { e.DuplicateActor(Kind::Soft, 0); },
         [](const auto& p, const auto&) { EXPECT_EQ(Names(p.actors.soft), (std::vector<std::string>{"", "Soft1"})); }},
        {"an actor and two of its links give one copy",
         std::string(R"({"actors": {"articulated": [)") + kArm + "]}}",
         [](TarvoPrefabEditor& e) {
             // Links 1 and 2 belong to the actor that is selected as well. Treating each entry on
             // its own would give three copies of "arm" instead of one.
             e.SetSelection({{Kind::Articulated, 0, -1}, {Kind::ArticulatedLink, 0, 1}, {Kind::ArticulatedLink, 0, 2}});
             e.DuplicateSelection(true);
         },
         [](const auto& p, const auto& e) {
             EXPECT_EQ(Names(p.actors.articulated), (std::vector<std::string>{"arm", "arm1"}));
             EXPECT_EQ(p.actors.articulated[1].links.size(), 3u);
             EXPECT_EQ(e.GetSelection(), (std::vector<Entry>{{Kind::Articulated, 1, -1}}));
         }},
        {"deleting rigid 1 and 3 and articulated 0 keeps the others' order",
         std::string(R"({"actors": {"rigid": [{"name": "r0"}, {"name": "r1"}, {"name": "r2"}, {"name": "r3"},)"
                     R"( {"name": "r4"}], "articulated": [)") + kArm + R"(, {"name": "other", "links": [{"name": "base"}], "joints": [{"type": "Hard"}]}]}})",
         [](TarvoPrefabEditor& e) {
             // The entries are out of order and name rigid 3 twice on purpose. Positions count in
             // the list as it was before the deletion: removing r1 first moves r3 to position 2,
             // and a second removal at position 3 would take r4, which must stay.
             e.SetSelection({{Kind::Rigid, 3, -1}, {Kind::Articulated, 0, -1}, {Kind::Rigid, 1, -1}, {Kind::Rigid, 3, -1}});
             EXPECT_TRUE(e.DeleteSelection());
         },
         [](const auto& p, const auto& e) {
             EXPECT_EQ(Names(p.actors.rigid), (std::vector<std::string>{"r0", "r2", "r4"}));
             EXPECT_EQ(Names(p.actors.articulated), (std::vector<std::string>{"other"}));
             EXPECT_TRUE(e.GetSelection().empty());
         }},
        {"a root link deletes its actor", std::string(R"({"actors": {"articulated": [)") + kArm + "]}}",
         [](TarvoPrefabEditor& e) {
             // Link 0 has the parent -1, so its subtree is the whole robot and an actor without
             // links would remain. The actor itself goes instead.
             e.SetSingleSelection(Kind::ArticulatedLink, 0, 0);
             EXPECT_TRUE(e.DeleteSelection());
         },
         [](const auto& p, const auto&) { EXPECT_TRUE(p.actors.articulated.empty()); }},
        {"another link deletes its subtree", std::string(R"({"actors": {"articulated": [)") + kArm + "]}}",
         [](TarvoPrefabEditor& e) {
             // l2 hangs under l1, so both go and only the root is left. The joints list runs
             // parallel to the links, so j1 and j2 have to go with them.
             e.SetSingleSelection(Kind::ArticulatedLink, 0, 1);
             EXPECT_TRUE(e.DeleteSelection());
         },
         [](const auto& p, const auto&) {
             ASSERT_EQ(p.actors.articulated.size(), 1u);
             EXPECT_EQ(Names(p.actors.articulated[0].links), (std::vector<std::string>{"root"}));
             EXPECT_EQ(Names(p.actors.articulated[0].joints), (std::vector<std::string>{"j0"}));
         }},
        {"a link position outside its actor deletes nothing", std::string(R"({"actors": {"articulated": [)") + kArm + "]}}",
         [](TarvoPrefabEditor& e) {
             // The arm has links 0 to 2, so 3 is the first position past the end. The deletion
             // reports false and must not fall back to deleting the actor.
             e.SetSingleSelection(Kind::ArticulatedLink, 0, 3);
             EXPECT_FALSE(e.DeleteSelection());
         },
         [](const auto& p, const auto&) { EXPECT_EQ(p.actors.articulated[0].links.size(), 3u); }},
        {"a child link beside new_link and new_link_1 is new_link_2",
         R"({"actors": {"articulated": [{"name": "bot", "links": [{"name": "root"}, {"name": "new_link", "parentLink": 0},)"
         R"( {"name": "new_link_1", "parentLink": 0}], "joints": [{"type": "Hard"}, {"type": "Hard"}, {"type": "Hard"}]}]}})",
         [](TarvoPrefabEditor& e) {
             // The return value is the new link's position: three links stood at 0 to 2, so the
             // new one is 3. Its parent is link 1, which is not the root.
             EXPECT_EQ(TarvoPrefabEditor::AddArticulatedLink(PrefabOf(e).actors.articulated[0], 1, "new_link"), 3);
             // After the first call the valid parents are 0 to 3, so 4 is refused with -1. The
             // check below still finds four links, which shows that the refused call added none.
             EXPECT_EQ(TarvoPrefabEditor::AddArticulatedLink(PrefabOf(e).actors.articulated[0], 4, "new_link"), -1);
         },
         [](const auto& p, const auto&) {
             const ArticulatedActorPrefab& bot = p.actors.articulated[0];
             ASSERT_EQ(bot.links.size(), 4u);
             EXPECT_EQ(bot.links[3].name, "new_link_2");
             EXPECT_EQ(bot.links[3].parentLink, 1);
             // The joint at a position belongs to the link at the same position, and its name is
             // built from the link's final name, number included, not from the "new_link" asked
             // for.
             EXPECT_EQ(bot.joints[3].name, "new_link_2_joint");
             EXPECT_EQ(bot.joints[3].type, tarvo::ArticulatedJointType::Hard);
         }},
        {"new records of the other kinds", "{}",
         [](TarvoPrefabEditor& e) {
             // Each create selects its new record in place of the previous one, so only the nested
             // prefab, made last, is selected at the end.
             e.CreateSoftActor();
             e.CreateArticulatedActor();
             e.CreateNestedPrefab();
         },
         [](const auto& p, const auto& e) {
             EXPECT_EQ(Names(p.actors.soft), (std::vector<std::string>{"Soft1"}));
             ASSERT_EQ(Names(p.actors.articulated), (std::vector<std::string>{"Articulated1"}));
             const ArticulatedActorPrefab& robot = p.actors.articulated[0];
             ASSERT_EQ(robot.links.size(), 1u);
             // A new articulated actor is not empty: it starts with a root link and that link's
             // joint, so the two lists have equal length from the beginning.
             EXPECT_EQ(robot.links[0].name, "root");
             EXPECT_EQ(robot.links[0].parentLink, -1);
             ASSERT_EQ(robot.joints.size(), 1u);
             EXPECT_EQ(robot.joints[0].name, "root_joint");
             EXPECT_EQ(robot.joints[0].type, tarvo::ArticulatedJointType::Hard);
             ASSERT_EQ(Names(p.prefabs), (std::vector<std::string>{"Nested1"}));
             // The nested prefab is created without a file to refer to; the path stays empty until
             // one is set.
             EXPECT_TRUE(p.prefabs[0].path.empty());
             EXPECT_EQ(e.GetSelection(), (std::vector<Entry>{{Kind::NestedPrefab, 0, -1}}));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarvo::Error error;
        // The document is replaced in place, behind the editor's back, so the selection and the
        // stage left by the previous case have to be brought in line by hand before the operation
        // runs.
        PrefabOf(*editor) = tarvo::prefab::ShallowLoadFromJsonString(c.document, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
        // Selection entries are plain positions. One left from the previous case could name a
        // record that the new document lacks, or a different one.
        editor->SetSingleSelection(Kind::None, -1, -1);
        editor->RestagePrefab();
        const size_t before = Steps(*editor);
        c.operation(*editor);
        c.check(PrefabOf(*editor), *editor);
        // Holds for each case in the table: no operation here may leave an anchor behind, since
        // its position could mean another record after the lists changed.
        EXPECT_EQ(editor->GetSelectionAnchor(), -1);
        // Only a lower bound, because some cases add no step: the refused deletion changes
        // nothing, and AddArticulatedLink is static and gets just the actor, so it has no history
        // to commit to.
        EXPECT_GE(Steps(*editor), before);
    }
    // An empty name is shown as the prefix followed by the position; a name that is set is
    // returned as it is, without prefix or number.
    EXPECT_EQ(TarvoPrefabEditor::MakeActorDisplayName("", "Link_", 4), "Link_4");
    EXPECT_EQ(TarvoPrefabEditor::MakeActorDisplayName("wheel", "Link_", 4), "wheel");
}

// Clipboard text pasted into a prefab holding one rigid actor "Box": which blocks are taken.
TEST_F(PrefabEditingTest, PastedTextTakesOnlyWellFormedBlocks) {
    // "Box" is there so that a refused paste has something to leave alone and an accepted one has
    // something to be appended after.
    TarvoPrefabEditor* editor = Open("paste.tarvo_prefab", R"({"actors": {"rigid": [{"name": "Box"}]}})");
    ASSERT_NE(editor, nullptr);
    // Blocks are divided by this marker on a line of its own, so both line feeds are part of the
    // separator.
    const std::string separator = "\n@@TARVO_PREFAB_ACTOR@@\n";
    // A block is a header line naming the kind, one line feed, and the record's JSON. The refused
    // cases below each break one part of this form.
    const std::string arm = "TarvoPrefabActor:articulated\n{\"name\": \"Arm\", \"links\": [{\"name\": \"base\"}], \"joints\": [{\"type\": \"Hard\"}]}";
    // The two lists are the complete names expected after the paste, so rigid includes the "Box"
    // that was there before.
    struct Case {
        const char* what;
        std::string text;
        std::vector<std::string> rigid;
        std::vector<std::string> articulated;
    };
    const std::vector<Case> cases = {
        {"an empty payload", "TarvoPrefabActor:rigid\n", {"Box"}, {}},
        {"a leading space", " TarvoPrefabActor:rigid\n{}", {"Box"}, {}},
        {"a leading line feed", "\nTarvoPrefabActor:rigid\n{}", {"Box"}, {}},
        {"a carriage return ending the first line", "TarvoPrefabActor:rigid\r\n{}", {"Box"}, {}},
        {"a field the record does not have", "TarvoPrefabActor:rigid\n{\"wings\": 2}", {"Box"}, {}},
        {"a kind word in capitals", "TarvoPrefabActor:Rigid\n{}", {"Box"}, {}},
        {"no line feed", "TarvoPrefabActor:rigid", {"Box"}, {}},
        {"an empty object", "TarvoPrefabActor:rigid\n{}", {"Box", "Rigid1"}, {}},
        {"two Arm blocks", arm + separator + arm, {"Box"}, {"Arm1", "Arm2"}},
        {"a bad block beside a good one", "TarvoPrefabActor:rigid\n{\"wings\": 2}" + separator + arm, {"Box"},
         {"Arm1"}},
    };
    // Each case starts again from this text, so what one case pasted cannot take names or
    // positions from the next. It is also what a refused paste must leave unchanged.
    const std::string original = Json(*editor);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        tarvo::Error error;
        PrefabOf(*editor) = tarvo::prefab::ShallowLoadFromJsonString(original, error);
        // A known selection before the paste lets both outcomes be told apart: a refused paste
        // keeps exactly this entry, an accepted one replaces it with the new records.
        editor->SetSingleSelection(Kind::Rigid, 0, -1);
        const size_t before = Steps(*editor);
        const bool pasted = editor->PasteActorText(c.text);
        EXPECT_EQ(Names(PrefabOf(*editor).actors.rigid), c.rigid);
        // A pasted name gets a number even when it is free: two "Arm" blocks become "Arm1" and
        // "Arm2" although the document has no "Arm". The second block already counts the first
        // one's name as taken.
        EXPECT_EQ(Names(PrefabOf(*editor).actors.articulated), c.articulated);
        // One is taken off for "Box". For the two Arm blocks this gives 1 - 1 + 2 = 2; for a bad
        // block beside a good one, 1 - 1 + 1 = 1.
        const size_t added = c.rigid.size() - 1 + c.articulated.size();
        EXPECT_EQ(pasted, added > 0);
        EXPECT_EQ(Steps(*editor), before + (pasted ? 1 : 0)) << "one undo step, only when something was pasted";
        if (!pasted) {
            EXPECT_EQ(Json(*editor), original);
            EXPECT_EQ(editor->GetSelection(), (std::vector<Entry>{{Kind::Rigid, 0, -1}})) << "the selection stays";
        } else {
            EXPECT_EQ(editor->GetSelection().size(), added) << "the pasted records are selected";
        }
    }
    // A default record: every field but the name at its default.
    tarvo::Error error;
    // The last case of the table left an "Arm1" in the document, so it is reset once more.
    PrefabOf(*editor) = tarvo::prefab::ShallowLoadFromJsonString(original, error);
    ASSERT_TRUE(editor->PasteActorText("TarvoPrefabActor:rigid\n{}"));
    // The reference record is built in code, not read from JSON, so the comparison shows that
    // pasting {} keeps the type's own defaults and adds nothing but the generated name.
    tarvo::prefab::RigidActorPrefab expected;
    expected.name = "Rigid1";
    EXPECT_EQ(RecordJson(PrefabOf(*editor).actors.rigid[1]), RecordJson(expected));
}

// Copied blocks pasted into another prefab give the same records under new names.
TEST_F(PrefabEditingTest, CopiedActorsPasteIntoAnotherPrefabWithEveryFieldButTheName) {
    // The nested reference in the source is relative to the source's folder, so the file it names
    // is written there before the source is opened.
    WriteText(_workspace / "inner.tarvo_prefab", R"({"actors": {"rigid": [{"name": "x"}]}})");
    WriteText(_workspace / "other/target.tarvo_prefab", R"({"actors": {"rigid": [{"name": "Box"}]}})");
    TarvoPrefabEditor* source = Open(
        "source.tarvo_prefab",
        std::string(R"({"actors": {"rigid": [{"name": "Box", "renderModel": "./box.obj", "translation": [1.0, 2.0, 3.0],)"
                    R"( "scale": [2.0, 1.0, 1.0], "isStatic": true, "mass": 4.5}],)"
                    R"( "soft": [{"name": "jelly", "useRecentering": false, "scale": [0.5, 0.5, 0.5]}],)"
                    R"( "articulated": [)") +
            kArm + R"(]}, "prefabs": [{"name": "inner", "path": "./inner.tarvo_prefab", "scale": 2.0}]})");
    ASSERT_NE(source, nullptr);
    // The articulated actor is selected through its link 2 only. The clipboard text still has to
    // carry the whole actor, as no link can be pasted alone into the other lists.
    source->SetSelection({{Kind::Rigid, 0, -1}, {Kind::Soft, 0, -1}, {Kind::ArticulatedLink, 0, 2}, {Kind::NestedPrefab, 0, -1}});
    const std::string text = source->BuildSelectionClipboardText();
    // With a start position of 0, rfind can match only at the very beginning, so this is a prefix
    // test: the rigid block comes first and has no separator before it.
    EXPECT_EQ(text.rfind("TarvoPrefabActor:rigid\n{", 0), 0u);
    // The file is already written with its content, so it is opened through the studio directly.
    // The new tab's editor is the last in the list, and the source editor stays open beside it.
    ASSERT_TRUE(_studio->OpenFile(Workspace("other/target.tarvo_prefab")));
    auto* target = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(target, nullptr);
    ASSERT_TRUE(target->PasteActorText(text));

    const tarvo::prefab::ScenePrefab& from = PrefabOf(*source);
    const tarvo::prefab::ScenePrefab& to = PrefabOf(*target);
    ASSERT_EQ(to.actors.rigid.size(), 2u);
    ASSERT_EQ(to.actors.soft.size(), 1u);
    ASSERT_EQ(to.actors.articulated.size(), 1u);
    ASSERT_EQ(to.prefabs.size(), 1u);
    // "Box" would be a duplicate in the target. The other three names get a 1 too, although the
    // target holds no record of those kinds.
    EXPECT_EQ(to.actors.rigid[1].name, "Box1") << "Box is taken in the target";
    EXPECT_EQ(to.actors.soft[0].name, "jelly1");
    EXPECT_EQ(to.actors.articulated[0].name, "arm1");
    EXPECT_EQ(std::string(to.prefabs[0].name.begin(), to.prefabs[0].name.end()), "inner1");
    // The record is taken by value, so clearing the name changes a copy and the two open documents
    // stay as they are.
    const auto unnamed = [](auto record) {
        record.name.clear();
        return RecordJson(record);
    };
    EXPECT_EQ(unnamed(to.actors.rigid[1]), unnamed(from.actors.rigid[0]));
    EXPECT_EQ(unnamed(to.actors.soft[0]), unnamed(from.actors.soft[0]));
    EXPECT_EQ(unnamed(to.actors.articulated[0]), unnamed(from.actors.articulated[0]));
    // The path is one of the compared fields, so the reference must read the same in both
    // documents although the target lies in another folder.
    EXPECT_EQ(unnamed(to.prefabs[0]), unnamed(from.prefabs[0]));
    // The pasted robot is selected as an actor, with link -1, even though a link was selected when
    // copying. Rigid 1 comes after the target's own "Box"; the other kinds start at 0.
    EXPECT_EQ(target->GetSelection(), (std::vector<Entry>{{Kind::Rigid, 1, -1}, {Kind::Soft, 0, -1},
                                                          {Kind::Articulated, 0, -1}, {Kind::NestedPrefab, 0, -1}}));
    EXPECT_TRUE(target->GetAsset()->IsDirty());
}

// Tests of the link structure. They use either a robot opened in an editor, where selection,
// history and the dirty state take part, or a bare ArticulatedActorPrefab given straight to the
// link functions.
class PrefabLinkTest : public PrefabEditingTest {
protected:
    // Links 0 root; 1, 3 under 0; 2, 5 under 1; 4 under 3, each joint turned and moved its own way.
    TarvoPrefabEditor* OpenRobot() {
        // The JSON is put together link by link, with entry i of both arrays describing link i and
        // its joint. Every parent comes before its children, so the robot starts in a valid order.
        std::string links, joints;
        const int parents[] = {-1, 0, 1, 0, 3, 1};
        for (int i = 0; i < 6; ++i) {
            links += std::string(i > 0 ? ", " : "") + R"({"name": "l)" + std::to_string(i) +
                     R"(", "parentLink": )" + std::to_string(parents[i]) +
                     R"(, "parentJointFromLink": {"rotation": [0.0, 0.0, 0.0, 1.0], "translation": [0.0, 0.0, 0.1]}})";
            // A turn by this angle about the x axis is the quaternion (sin(angle/2), 0, 0,
            // cos(angle/2)). For i = 2 the angle is 0.6, giving about (0.296, 0, 0, 0.955). As no
            // two joints are alike, a joint paired with the wrong link would show in the computed
            // placements.
            const float angle = 0.3f * static_cast<float>(i);
            joints += std::string(i > 0 ? ", " : "") + R"({"name": "j)" + std::to_string(i) +
                      R"(", "type": "Revolute", "axis": [0.0, 0.0, 1.0], "parentLinkFromJoint": {"rotation": [)" +
                      std::to_string(std::sin(angle / 2)) + ", 0.0, 0.0, " + std::to_string(std::cos(angle / 2)) +
                      R"(], "translation": [0.2, )" + std::to_string(0.1 * i) + ", 0.0]}}";
        }
        // The cycle names links by position and the velocities are six values for six joints. Both
        // are filled in so that a test can see them dropped when the links are renumbered.
        return Open("robot.tarvo_prefab", R"({"actors": {"articulated": [{"name": "bot", "links": [)" + links +
                                              R"(], "joints": [)" + joints +
                                              R"(], "cycles": [{"parentLink": 2, "childLink": 4}], "jointVelocities": [1, 2, 3, 4, 5, 6]}]}})");
    }
    // A reference into the document's first articulated actor. Callers ask for it again after an
    // operation instead of relying on an old one.
    static ArticulatedActorPrefab& Robot(TarvoPrefabEditor& editor) { return PrefabOf(editor).actors.articulated[0]; }
};

// The new parent, link 5, stands behind link 3 in the list, so parents would no longer come before
// their children. The move therefore has to renumber links, joints and parent positions together.
TEST_F(PrefabLinkTest, ReparentingUnderALaterLinkReordersAndKeepsTheZeroPosePlacement) {
    TarvoPrefabEditor* editor = OpenRobot();
    ASSERT_NE(editor, nullptr);
    // Taken before the move and indexed by the old positions; the comparison further down maps
    // them to the new ones.
    const std::vector<tarvo::TransformRT> before = ComputeZeroPoseLinkTransforms(Robot(*editor));
    const size_t steps = Steps(*editor);
    editor->ReparentArticulatedLink(0, 3, 5, true);
    const ArticulatedActorPrefab& robot = Robot(*editor);
    // Depth first from the root: 0, 1, 2, 5, then 3 under 5 and 4 under 3.
    EXPECT_EQ(Names(robot.links), (std::vector<std::string>{"l0", "l1", "l2", "l5", "l3", "l4"}));
    EXPECT_EQ(Names(robot.joints), (std::vector<std::string>{"j0", "j1", "j2", "j5", "j3", "j4"}));
    std::vector<int32_t> parents;
    for (const auto& link : robot.links) {
        parents.push_back(link.parentLink);
    }
    // Parents are given in new positions. l3 hangs under l5, which is now at 3, and l4 hangs under
    // l3, which is now at 4; l5 itself still has parent 1.
    EXPECT_EQ(parents, (std::vector<int32_t>{-1, 0, 1, 1, 3, 4}));
    // The cycle joined positions 2 and 4. Position 4 now holds l3 instead of l4, so keeping the
    // numbers as written would connect different links.
    EXPECT_TRUE(robot.cycles.empty());
    EXPECT_FALSE(robot.jointVelocities.has_value());
    const std::vector<tarvo::TransformRT> after = ComputeZeroPoseLinkTransforms(robot);
    // Old link 3 is link 4 now, its child old 4 is link 5.
    for (const auto& [old, now] : {std::pair{3, 4}, std::pair{4, 5}, std::pair{5, 3}}) {
        for (int axis = 0; axis < 3; ++axis) {
            EXPECT_NEAR(after[now].translation[axis], before[old].translation[axis], 1e-5f) << old;
        }
        // A quaternion and its negative describe the same rotation, so the components are not
        // compared one by one: the absolute value of the dot product is 1 when the rotations
        // agree.
        const tarvo::Quaternion a = after[now].rotation, b = before[old].rotation;
        EXPECT_NEAR(std::abs(a.x * b.x + a.y * b.y + a.z * b.z + a.w * b.w), 1.0f, 1e-5f) << old;
    }
    // The selection follows the moved link from position 3 to its new position 4.
    EXPECT_EQ(editor->GetSelection(), (std::vector<Entry>{{Kind::ArticulatedLink, 0, 4}}));
    EXPECT_EQ(Steps(*editor), steps + 1);
    EXPECT_TRUE(editor->GetAsset()->IsDirty());

    // Under an earlier link: no reordering, and without keeping the placement the joint stays.
    const tarvo::TransformRT joint = robot.joints[5].parentLinkFromJoint;
    // Position 5 is l4 by now. Its new parent, position 1, already stands before it, so only the
    // parent number has to change.
    editor->ReparentArticulatedLink(0, 5, 1, false);
    EXPECT_EQ(Names(Robot(*editor).links), (std::vector<std::string>{"l0", "l1", "l2", "l5", "l3", "l4"}));
    EXPECT_EQ(Robot(*editor).links[5].parentLink, 1);
    // Compared exactly, with no tolerance: without keeping the placement the transform is not
    // recomputed, so the link itself moves along with its new parent.
    EXPECT_EQ(Robot(*editor).joints[5].parentLinkFromJoint, joint);
}

// The whole document is compared as JSON after every call, so a refusal that had already changed
// some field before giving up would be noticed.
TEST_F(PrefabLinkTest, RefusedReparentsChangeNothing) {
    TarvoPrefabEditor* editor = OpenRobot();
    ASSERT_NE(editor, nullptr);
    // A second root at position 6.
    Robot(*editor).links.emplace_back().name = "loose";
    // Each link needs its joint at the same position, so the loose link gets one as well.
    Robot(*editor).joints.emplace_back().name = "jl";
    Robot(*editor).joints.back().type = tarvo::ArticulatedJointType::Hard;
    // Taken after the second root was added by hand, so that edit is part of the state that must
    // not change.
    const std::string document = Json(*editor);
    const size_t steps = Steps(*editor);
    // In order: the root; a link under itself; no parent; a parent past the last position 6; a
    // link past the end; the second root; a link under its own child (4 is under 3); a link under
    // another descendant (5 is under 1); an actor past the end; a negative actor. Placing a link
    // under its own subtree would cut that part off from the root.
    const struct {
        int32_t actor, link, parent;
    } refused[] = {{0, 0, 1}, {0, 3, 3}, {0, 3, -1}, {0, 3, 7}, {0, 9, 1}, {0, 6, 1}, {0, 3, 4}, {0, 1, 5}, {1, 3, 5}, {-1, 3, 5}};
    for (const auto& r : refused) {
        editor->ReparentArticulatedLink(r.actor, r.link, r.parent, true);
        EXPECT_EQ(Json(*editor), document) << r.actor << " " << r.link << " " << r.parent;
    }
    // Creating the live scene is what makes IsSimulating() true; destroying it afterwards ends
    // that state again.
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_TRUE(editor->IsSimulating());
    editor->ReparentArticulatedLink(0, 3, 5, true);
    EXPECT_EQ(Json(*editor), document) << "while a simulation runs";
    live.DestroyTarvoScene();
    // Checked once at the end, so it covers the refused table as well as the call during the
    // simulation.
    EXPECT_EQ(Steps(*editor), steps);
}

TEST_F(PrefabLinkTest, DeletingALinkTakesItsSubtreeAndRenumbersTheRest) {
    ArticulatedActorPrefab robot;
    // 0 root; 1, 2 under 0; 3 under 1; 4, 5 under 2; 6 under 3.
    const int parents[] = {-1, 0, 0, 1, 2, 2, 3};
    // The record is built without an editor. The link reference stays valid to the end of each
    // pass because the following emplace_back grows the joints, not the links.
    for (int i = 0; i < 7; ++i) {
        auto& link = robot.links.emplace_back();
        link.name = "l" + std::to_string(i);
        link.parentLink = parents[i];
        robot.joints.emplace_back().name = "j" + std::to_string(i);
    }
    // An entry in cycles and values in both optionals are needed here; if they were empty from the
    // start, the checks that they are dropped would prove nothing.
    robot.cycles.emplace_back();
    robot.jointVelocities.emplace();
    robot.jointPositions.emplace();
    const std::string whole = RecordJson(robot);
    // The root is refused, since its subtree is everything, and so is 7, one past the last link.
    // Neither call may touch the record, the cycle and joint values included.
    EXPECT_FALSE(RemoveLinkSubtree(robot, 0));
    EXPECT_FALSE(RemoveLinkSubtree(robot, 7));
    EXPECT_EQ(RecordJson(robot), whole);
    // Link 2 takes 4 and 5 with it. What is left are the old links 0, 1, 3 and 6, in that order.
    ASSERT_TRUE(RemoveLinkSubtree(robot, 2));
    EXPECT_EQ(Names(robot.links), (std::vector<std::string>{"l0", "l1", "l3", "l6"}));
    EXPECT_EQ(Names(robot.joints), (std::vector<std::string>{"j0", "j1", "j3", "j6"}));
    std::vector<int32_t> renumbered;
    for (const auto& link : robot.links) {
        renumbered.push_back(link.parentLink);
    }
    // Old 3 moved to position 2 and keeps parent 1. Old 6 had parent 3, which has to be rewritten
    // to 2 or it would name itself.
    EXPECT_EQ(renumbered, (std::vector<int32_t>{-1, 0, 1, 2}));
    EXPECT_TRUE(robot.cycles.empty());
    EXPECT_FALSE(robot.jointVelocities.has_value());
    EXPECT_FALSE(robot.jointPositions.has_value());

    // A parent outside the list stays as written (the link then stays outside the shorter list).
    robot.links.emplace_back().parentLink = 99;
    // This link hangs under l6, now at position 3, so the next removal takes positions 3 and 5 and
    // leaves the link between them, which moves down to 3. Neither added link gets a joint, so the
    // joints list is the shorter one here.
    robot.links.emplace_back().parentLink = 3;
    ASSERT_TRUE(RemoveLinkSubtree(robot, 3));
    EXPECT_EQ(robot.links.size(), 4u);
    EXPECT_EQ(robot.links[3].parentLink, 99);

    // A second root is no link to delete through this operation.
    robot.links.emplace_back().parentLink = -1;
    // The new root is at position 4, behind the link whose parent is 99. It is refused because it
    // has no parent, not because of its position.
    const std::string withRoot = RecordJson(robot);
    EXPECT_FALSE(RemoveLinkSubtree(robot, 4));
    EXPECT_EQ(RecordJson(robot), withRoot);
    // l3 is found at its position after the removals, not at its original one. Names match by
    // exact case, and -1 means that there is no such link.
    EXPECT_EQ(FindLinkByName(robot, "l3"), 2);
    EXPECT_EQ(FindLinkByName(robot, "L3"), -1);
}

// Sorting walks down from a single root. When that walk cannot reach every link, the function
// returns false and leaves the record untouched, so no link is lost to a partial order.
TEST_F(PrefabLinkTest, ReorderingLeavesLinksItCannotReachAsTheyAre) {
    ArticulatedActorPrefab robot;
    // No link without a parent: link 0 and link 1 are each other's parents.
    for (const int parent : {1, 0, 0}) {
        robot.links.emplace_back().parentLink = parent;
    }
    const std::string cycle = RecordJson(robot);
    EXPECT_FALSE(SortLinksTopologically(robot));
    EXPECT_EQ(RecordJson(robot), cycle);
    // Two roots.
    robot.links[0].parentLink = -1;
    // Link 2 still hangs under link 0, so there are now two trees: 0 with 2, and 1 alone. A walk
    // from one root would miss the other.
    robot.links[1].parentLink = -1;
    const std::string twoRoots = RecordJson(robot);
    EXPECT_FALSE(SortLinksTopologically(robot));
    EXPECT_EQ(RecordJson(robot), twoRoots);
}

// Adds nothing to the fixture; it only gives the undo tests a suite name of their own.
class PrefabUndoTest : public PrefabEditingTest {};

TEST_F(PrefabUndoTest, UndoRestoresTheStateAndTheSelectionItWasTakenWith) {
    TarvoPrefabEditor* editor = Open("undo.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a"}, {"name": "b"},)"
                                                          R"( {"name": "c", "renderModel": "./box.obj"}],)"
                                                          R"( "soft": [{"name": "s"}]}})");
    ASSERT_NE(editor, nullptr);
    UndoHistory& history = editor->GetUndoHistory();
    ASSERT_TRUE(history.IsEnabled());
    EXPECT_FALSE(history.CanUndo()) << "the first entry is the only one";
    // The first entry is the state the file was opened with. There is nothing before it, so
    // undoing has to leave the document alone.
    history.Undo();
    EXPECT_EQ(PrefabOf(*editor).actors.rigid.size(), 3u);

    auto& c = PrefabOf(*editor).actors.rigid[2];
    editor->SetSingleSelection(Kind::Rigid, 2, -1);
    // Direct edits of the document bypass the editor's operations, so the test commits each one
    // itself to make it a step.
    c.translation = {1.0f, 0.0f, 0.0f};
    history.Commit();
    PrefabOf(*editor).actors.rigid[2].translation = {2.0f, 0.0f, 0.0f};
    history.Commit();
    // An entry records the selection as one number, here the rigid actor's position 2.
    EXPECT_EQ(history.GetSnapshots().back().selection, 2);
    // Returns to the entry with x = 1, which was committed while rigid 2 was selected, so that
    // selection comes back with it.
    history.Undo();
    EXPECT_EQ(PrefabOf(*editor).actors.rigid[2].translation[0], 1.0f);
    EXPECT_EQ(editor->GetSelection(), (std::vector<Entry>{{Kind::Rigid, 2, -1}}));
    EXPECT_EQ(editor->GetViewport()->GetSelection().size(), 1u) << "the stage shows the restored selection";
    // The opening entry was taken before anything was selected. Undoing to it clears the
    // selection, even though rigid 2 is still in the list.
    history.Undo();
    EXPECT_EQ(PrefabOf(*editor).actors.rigid[2].translation[0], 0.0f);
    EXPECT_TRUE(editor->GetSelection().empty());

    // With the soft actor selected every entry has the tag -1.
    editor->SetSingleSelection(Kind::Soft, 0, -1);
    PrefabOf(*editor).actors.soft[0].translation = {0.0f, 3.0f, 0.0f};
    history.Commit();
    editor->CreateRigidActor();
    // The soft actor is selected again just before the undo. The entry gone back to holds only -1,
    // which cannot name a soft actor, so the selection must end up empty instead of staying on it.
    editor->SetSingleSelection(Kind::Soft, 0, -1);
    history.Undo();
    EXPECT_EQ(PrefabOf(*editor).actors.soft[0].translation[1], 3.0f);
    EXPECT_TRUE(editor->GetSelection().empty());
}

TEST_F(PrefabUndoTest, TheSceneStashAndTheSavedStateComeBack) {
    TarvoPrefabEditor* editor =
        Open("scene.tarvo_scene", R"({"scene": {"description": "lab", "gravity": [0.0, 0.0, -3.0]}})");
    ASSERT_NE(editor, nullptr);
    TarvoPrefabAsset& asset = AssetOf(*editor);
    UndoHistory& history = editor->GetUndoHistory();
    // "Scene Prefab" switched off: the section moves to the stash.
    asset.GetStashedScene() = std::move(asset.GetScenePrefab().scene);
    // Moving from an optional leaves it holding a moved-from value, so it has to be reset for the
    // section to count as absent.
    asset.GetScenePrefab().scene.reset();
    history.Commit();
    history.Undo();
    ASSERT_TRUE(asset.GetScenePrefab().scene.has_value());
    EXPECT_EQ(std::string(asset.GetScenePrefab().scene->description.begin(), asset.GetScenePrefab().scene->description.end()),
              "lab");
    // The stash is part of an entry just like the document. If undo restored only the document,
    // the section would exist in both places.
    EXPECT_FALSE(asset.GetStashedScene().has_value());
    history.Redo();
    EXPECT_FALSE(asset.GetScenePrefab().scene.has_value());
    ASSERT_TRUE(asset.GetStashedScene().has_value());
    EXPECT_EQ((*asset.GetStashedScene()->gravity)[2], -3.0f);

    // Saving makes the current entry the saved one. The dirty state then depends on where the
    // history stands: a new step makes the asset dirty, undoing it makes it unmodified again, and
    // redoing it makes it dirty once more.
    ASSERT_TRUE(editor->SaveAsset());
    EXPECT_FALSE(asset.IsDirty());
    editor->CreateRigidActor();
    EXPECT_TRUE(asset.IsDirty());
    history.Undo();
    EXPECT_FALSE(asset.IsDirty()) << "back at the saved entry";
    history.Redo();
    EXPECT_TRUE(asset.IsDirty());
}

TEST_F(PrefabUndoTest, NestedDotSlashReferencesStageAfterAnUndo) {
    WriteText(_workspace / "cells/leaf.tarvo_prefab", R"({"actors": {"rigid": [{"name": "x", "renderModel": "box.obj"}]}})");
    // The document lies in the same folder as the leaf, below the workspace folder, so
    // "./leaf.tarvo_prefab" is found only when it is resolved against the document's own folder.
    TarvoPrefabEditor* editor = Open("cells/top.tarvo_prefab", "{}");
    ASSERT_NE(editor, nullptr);
    // Counts nested prefabs that really produced an object on the stage; a staged entry whose
    // primaryObject is null adds 0. The tests below can thus tell a resolved reference from one
    // that is merely listed.
    const auto nestedStaged = [&] {
        int count = 0;
        for (const StagedActor& actor : editor->GetStage().GetStagedActors()) {
            count += actor.sourceKind == StageSourceKind::NestedPrefab && actor.primaryObject != nullptr;
        }
        return count;
    };
    ASSERT_TRUE(editor->PasteActorText("TarvoPrefabActor:nested\n{\"path\": \"./leaf.tarvo_prefab\"}"));
    EXPECT_EQ(nestedStaged(), 1);
    // This step exists to be undone: going back lands on the entry made by the paste, whose
    // document still holds the reference and has to be staged anew.
    editor->CreateRigidActor();
    editor->GetUndoHistory().Undo();
    ASSERT_EQ(PrefabOf(*editor).prefabs.size(), 1u);
    // The reference must still read as it was pasted; resolving it for the stage may not write the
    // full path back into the document.
    EXPECT_EQ(std::string(PrefabOf(*editor).prefabs[0].path.begin(), PrefabOf(*editor).prefabs[0].path.end()),
              "./leaf.tarvo_prefab");
    EXPECT_EQ(nestedStaged(), 1) << "resolved against the document's file";
    EXPECT_NE(_manager->FindAsset(Workspace("cells/leaf.tarvo_prefab"), true), nullptr)
        << "the pasted reference's file is an asset of its own";
}

TEST_F(PrefabUndoTest, AReadOnlyPrefabHasNoHistory) {
    // The file is placed under _temporary instead of the workspace, and the assertion below
    // confirms that the studio opens it read-only. Open() is no use here, as it writes into the
    // workspace.
    WriteText(_temporary / "shown.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a"}]}})");
    ASSERT_TRUE(_studio->OpenFile(tarvo::Path(_temporary / "shown.tarvo_prefab")));
    auto* editor = dynamic_cast<TarvoPrefabEditor*>(_studio->GetEditors().back().get());
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->IsReadOnly());
    EXPECT_FALSE(editor->GetUndoHistory().IsEnabled());
    editor->CreateRigidActor();
    EXPECT_EQ(PrefabOf(*editor).actors.rigid.size(), 2u) << "the lists still edit the document in memory";
    // With the history disabled an undo does nothing, so the actor just created stays and the
    // count remains 2.
    editor->GetUndoHistory().Undo();
    EXPECT_EQ(PrefabOf(*editor).actors.rigid.size(), 2u);
    EXPECT_TRUE(editor->GetUndoHistory().GetSnapshots().empty());
}

// A file read with issues, edited and undone, still refuses to be saved over: it would lose what
// was not read.
TEST_F(PrefabUndoTest, AFileReadWithIssuesIsNotSavedOverAfterAnUndo) {
    // "bogus" is a field the document type does not have. It is skipped on reading and counted as
    // one issue, while the actor is read as usual.
    const std::string text = R"({"bogus": 1, "actors": {"rigid": [{"name": "a"}]}})";
    TarvoPrefabEditor* editor = Open("issues.tarvo_prefab", text);
    ASSERT_NE(editor, nullptr);
    ASSERT_EQ(PrefabOf(*editor).loadIssueCount, 1);
    editor->CreateRigidActor();
    editor->GetUndoHistory().Undo();
    EXPECT_EQ(PrefabOf(*editor).actors.rigid.size(), 1u);
    // The count belongs to the state an undo brings back. Were it reset to 0, the save below would
    // go through and write the file without "bogus".
    EXPECT_EQ(PrefabOf(*editor).loadIssueCount, 1);
    // The document still knows its file, so the refused save comes from the issues and not from a
    // missing path.
    ASSERT_TRUE(PrefabOf(*editor).filePath.has_value());
    EXPECT_FALSE(editor->SaveAsset());
    EXPECT_TRUE(Logged(tarvo::LogChannel::Error, "Prefab was loaded with issues; saving it over its file would drop data."));
    // The file on disk must be unchanged to the last character, the unread field included.
    EXPECT_EQ(ReadText(_workspace / "issues.tarvo_prefab"), text);
}

// The list keys act on the selection, but not while the pointer is over the asset browser, whose
// tiles take the same keys there.
TEST_F(PrefabEditingTest, ListKeysActOnTheSelectionButNotOverTheAssetBrowser) {
    TarvoPrefabEditor* editor = Open("keys.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a"}, {"name": "b"}]}})");
    ASSERT_NE(editor, nullptr);
    using namespace ImGuios;
    // Covers x 600 to 1000 and y 500 to 700. It does not overlap the hierarchy window, which ends
    // at 500 x 420, so a pointer at (800, 600) is over the browser alone.
    const ImVec4 browser(600.0f, 500.0f, 400.0f, 200.0f);
    const ImVec2 overBrowser(800.0f, 600.0f);
    // Something has to be selected, as the keys would otherwise have nothing to act on and the
    // test would pass for the wrong reason.
    editor->SetSingleSelection(Kind::Rigid, 0, -1);
    const std::string document = Json(*editor);
    const size_t steps = Steps(*editor);
    Press(*editor, KeyDelete, false, browser, overBrowser);
    Press(*editor, KeyD, true, browser, overBrowser);
    Press(*editor, KeyBackspace, false, browser, overBrowser);
    EXPECT_EQ(Json(*editor), document);
    EXPECT_EQ(Steps(*editor), steps);

    // Beside it the same keys act.
    Press(*editor, KeyD, true, browser, ImVec2(300.0f, 600.0f));
    EXPECT_EQ(Names(PrefabOf(*editor).actors.rigid), (std::vector<std::string>{"a", "b", "a1"}));
    // The copy becomes the selection, so the Delete that follows removes "a1" and not the original
    // "a".
    EXPECT_EQ(editor->GetSelection(), (std::vector<Entry>{{Kind::Rigid, 2, -1}}));
    Press(*editor, KeyDelete, false, browser, ImVec2(300.0f, 600.0f));
    EXPECT_EQ(Names(PrefabOf(*editor).actors.rigid), (std::vector<std::string>{"a", "b"}));
    // The deletion took the selected record away, so "b" is selected anew for the Backspace check.
    editor->SetSingleSelection(Kind::Rigid, 1, -1);
    Press(*editor, KeyBackspace);
    EXPECT_EQ(Names(PrefabOf(*editor).actors.rigid), (std::vector<std::string>{"a"}));
    // Three steps: the duplicate, the Delete and the Backspace, one for each key chord.
    EXPECT_EQ(Steps(*editor), steps + 3);

    // Nothing while a simulation runs.
    editor->SetSingleSelection(Kind::Rigid, 0, -1);
    TarvoAsyncScene& live = editor->GetLiveScene();
    // The browser is not drawn in these frames and an actor is selected, so the running simulation
    // is what has to hold the keys back.
    live.CreateScene(live.GetSceneName(), true);
    Press(*editor, KeyDelete);
    Press(*editor, KeyD, true);
    EXPECT_EQ(Names(PrefabOf(*editor).actors.rigid), (std::vector<std::string>{"a"}));
    live.DestroyTarvoScene();
}

// An Alt drag of the gizmo moves copies: the duplicate is only marked, to settle with the drag.
TEST_F(PrefabEditingTest, AnAltGizmoDragDuplicatesTheSelectionAsOneSettlingStep) {
    TarvoPrefabEditor* editor = Open("alt.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a"}]}})");
    ASSERT_NE(editor, nullptr);
    editor->SetSingleSelection(Kind::Rigid, 0, -1);
    const size_t steps = Steps(*editor);
    // The callback is invoked directly, as the viewport would at the start of a drag, so no mouse
    // movement or frame has to be built.
    editor->GetViewport()->onGizmoStart();
    EXPECT_EQ(PrefabOf(*editor).actors.rigid.size(), 1u) << "without Alt a drag start duplicates nothing";
    // The Alt state is read when the drag starts, so it is set only around this one call.
    ImGui::GetIO().KeyAlt = true;
    editor->GetViewport()->onGizmoStart();
    ImGui::GetIO().KeyAlt = false;
    EXPECT_EQ(Names(PrefabOf(*editor).actors.rigid), (std::vector<std::string>{"a", "a1"}));
    // The copy is already in the document but not yet in the history. Committing here would make
    // the duplicate and the move that follows two separate undo steps.
    EXPECT_EQ(Steps(*editor), steps);
    // The argument tells whether the mouse button is still held. While it is, the marked change
    // stays pending; the first call with false turns it into a single step.
    editor->GetUndoHistory().CommitIfSettled(true);
    EXPECT_EQ(Steps(*editor), steps) << "not while the button is held";
    editor->GetUndoHistory().CommitIfSettled(false);
    EXPECT_EQ(Steps(*editor), steps + 1);
}

} // namespace
} // namespace ordwin::studio::testing
