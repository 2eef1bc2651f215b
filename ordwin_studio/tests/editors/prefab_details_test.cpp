// The prefab editor's record editing: the gizmo's transforms of the selection, "Actor Details",
// "Prefab Details" with its scene stash, and the "Contact Filter" tables, driven with the pointer
// and the keys in frames built by hand.

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "asset_browser_probe.h"
#include "assets/asset_manager.h"
#include "editors/prefab_contact_tables.h"
#include "editors/prefab_link_operations.h"
#include "imguios/imgui_compat.h"
#include "live_simulation_fixtures.h"
#include "prefab_editing_fixture.h"
#include "rendering/viewport.h"
#include "simulation/physics_drag_controller.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_renderer/scene/scene_object.h"
#include "ui/icons.h"
#include "ui/studio_widgets.h"
#include "ui_probe.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::NdArray;
using tarvo::Quaternion;

// GLFW's Enter.
constexpr int kEnterKey = 257;
// GLFW's End. Type presses it to put the caret behind the text a field already holds.
constexpr int kEndKey = 269;
// The sine of 45 degrees, which is also its cosine. A quaternion stores the half angle, so a turn
// of 90 degrees needs this value twice.
constexpr float kHalfTurnSine = 0.70710678f;
// The components run x, y, z, w: z is the sine and w the cosine of 45 degrees, which makes a turn
// of 90 degrees about z.
const Quaternion kQuarterTurnZ{0.0f, 0.0f, kHalfTurnSine, kHalfTurnSine};

// A robot "arm": root; l1 under root; l2 under l1; l3 under root; with a skin.
constexpr const char* kArm = R"({"name": "arm", "translation": [1.0, 2.0, 0.0], "links": [)"
                             R"({"name": "root", "parentLink": -1}, {"name": "l1", "parentLink": 0},)"
                             R"( {"name": "l2", "parentLink": 1}, {"name": "l3", "parentLink": 0}],)"
                             R"( "joints": [{"name": "j0", "type": "Hard"}, {"name": "j1", "type": "Hard"},)"
                             R"( {"name": "j2", "type": "Hard"}, {"name": "j3", "type": "Hard"}], "skin": {}})";

// A handle that is merely non-zero; nothing is loaded for it. The tests plant it in a record and
// then look whether an edit left 42 in place or released it to 0.
tarvo::ShapeHandle SomeShape() {
    tarvo::ShapeHandle handle;
    handle.value = 42;
    return handle;
}

// These tests hand the editor exact deltas and factors instead of dragging the gizmo with the
// pointer, so the expected numbers can be worked out by hand.
class PrefabGizmoTest : public PrefabEditingTest {};

// A link has no placement of its own to edit here: selecting one puts the gizmo on the robot that
// owns it, and a move changes the robot's translation while the link records stay byte for byte
// the same.
TEST_F(PrefabGizmoTest, ALinkShowsAndMovesItsWholeRobot) {
    TarvoPrefabEditor* editor = Open("robot.tarvo_prefab", std::string(R"({"actors": {"articulated": [)") + kArm + "]}}");
    ASSERT_NE(editor, nullptr);
    EXPECT_FALSE(editor->GetTransformGizmoTarget().has_value()) << "nothing selected, no gizmo";
    // An entry is the kind, the index in that kind's list and the index of the link, so this is l2
    // of robot 0. Whole actors pass -1 as the last value.
    editor->SetSingleSelection(Kind::ArticulatedLink, 0, 2);
    const auto target = editor->GetTransformGizmoTarget();
    ASSERT_TRUE(target.has_value());
    // The place is the robot's own translation from the JSON. The scale next to it is 1 on every
    // axis, as the record gives none.
    EXPECT_EQ(target->first.translation, (NdArray<float, 3>{1.0f, 2.0f, 0.0f}));
    EXPECT_EQ(target->second, (NdArray<float, 3>{1.0f, 1.0f, 1.0f}));
    const std::string links = RecordJson(PrefabOf(*editor).actors.articulated[0].links);
    tarvo::TransformRT delta;
    delta.translation = {0.5f, 0.0f, 0.0f};
    // Sent through the viewport and not straight to the editor, so this also covers the connection
    // from the one to the other.
    editor->GetViewport()->applyGizmoDelta(delta, {1.0f, 1.0f, 1.0f});
    EXPECT_EQ(PrefabOf(*editor).actors.articulated[0].translation, (NdArray<float, 3>{1.5f, 2.0f, 0.0f}));
    EXPECT_EQ(RecordJson(PrefabOf(*editor).actors.articulated[0].links), links) << "the links keep their places";
    EXPECT_TRUE(AssetOf(*editor).IsDirty());
    // The document has one robot, so index 3 lies outside the list. A stale selection like this
    // has to yield no target rather than an access past the end.
    editor->SetSingleSelection(Kind::ArticulatedLink, 3, 0);
    EXPECT_FALSE(editor->GetTransformGizmoTarget().has_value()) << "an entry outside its list";
}

// A single scale follows the axis deviating most from 1, x before y before z; factors that are not
// finite and positive count as 1.
TEST_F(PrefabGizmoTest, SingleScalesTakeTheMostDeviatingFactor) {
    // In the second row 2.0 is 1.0 away from 1 and 0.5 only 0.5 away, so 2.0 wins. In the third,
    // 0.0 is not positive and counts as 1, which leaves 2.0. In the last, NaN and -2.0 both count
    // as 1 and nothing scales.
    const struct {
        NdArray<float, 3> factors;
        float scale;
    } cases[] = {{{2.0f, 1.0f, 1.0f}, 2.0f},
                 {{2.0f, 0.5f, 1.0f}, 2.0f},
                 {{2.0f, 0.0f, 1.0f}, 2.0f},
                 {{1.0f, 1.0f, 1.0f}, 1.0f},
                 {{1.0f, 1.0f, 3.0f}, 3.0f},
                 {{std::numeric_limits<float>::infinity(), 1.0f, 1.0f}, 1.0f},
                 {{std::numeric_limits<float>::quiet_NaN(), -2.0f, 1.0f}, 1.0f}};
    // The outer document names this file by a relative path, so it has to be on disk before the
    // outer one is opened.
    WriteText(_workspace / "inner.tarvo_prefab", R"({"actors": {"rigid": [{"name": "x"}]}})");
    TarvoPrefabEditor* editor = Open("single.tarvo_prefab", std::string(R"({"actors": {"articulated": [)") + kArm +
                                                                R"(]}, "prefabs": [{"name": "n", "path": "./inner.tarvo_prefab"}]})");
    ASSERT_NE(editor, nullptr);
    for (const auto& c : cases) {
        auto& arm = PrefabOf(*editor).actors.articulated[0];
        // The document is shared by all the cases and factors multiply what is there. Without the
        // reset the second case would start from 2.0 and end at 4.0.
        arm.scale = 1.0f;
        PrefabOf(*editor).prefabs[0].scale = 1.0f;
        for (auto& link : arm.links) {
            // The cast reaches the engine parameters the record derives from, where the loaded
            // shape's handle lives. It is planted again for each case because the one before may
            // have released it.
            static_cast<tarvo::ArticulatedLinkParams&>(link).shape = SomeShape();
        }
        static_cast<tarvo::ArticulatedSkinParams&>(*arm.skin).shape = SomeShape();
        // One robot and one nested prefab, the two records here with a single scale instead of one
        // per axis. Both are selected so that one call has to treat them alike.
        editor->SetSelection({{Kind::Articulated, 0, -1}, {Kind::NestedPrefab, 0, -1}});
        editor->OnGizmoTransformDelta({}, c.factors);
        const auto& after = PrefabOf(*editor).actors.articulated[0];
        EXPECT_EQ(after.scale, c.scale) << c.factors[0] << " " << c.factors[1] << " " << c.factors[2];
        EXPECT_EQ(PrefabOf(*editor).prefabs[0].scale, c.scale);
        // A scale that really changed makes the loaded shapes outdated, so the handles drop to 0.
        // A factor that comes out as 1 must leave them at 42, or an idle gizmo would cause
        // needless reloading.
        const uint64_t expected = c.scale != 1.0f ? 0u : 42u;
        EXPECT_EQ(static_cast<const tarvo::ArticulatedLinkParams&>(after.links[3]).shape.value, expected);
        EXPECT_EQ(static_cast<const tarvo::ArticulatedSkinParams&>(*after.skin).shape.value, expected);
    }
}

// The factors are given along the world's axes and have to be carried over to each actor's own
// axes, while the distance of every actor from the pivot is scaled as well.
TEST_F(PrefabGizmoTest, ScalesFollowEachActorsAxesAboutThePivot) {
    TarvoPrefabEditor* editor = Open("two.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a"},)"
                                                         R"( {"name": "b", "translation": [1.0, 1.0, 0.0],)"
                                                         R"( "rotation": [0.0, 0.0, 0.70710678, 0.70710678]}]}})");
    ASSERT_NE(editor, nullptr);
    auto& rigid = PrefabOf(*editor).actors.rigid;
    // The expectations below rest on b being turned by exactly 90 degrees, so the parsed rotation
    // is checked first.
    ASSERT_EQ(rigid[1].rotation, kQuarterTurnZ);
    // A rigid record has a shape text of its own, the path in the file, which hides the handle of
    // the same name in its base. The cast picks the handle.
    static_cast<tarvo::RigidActorParams&>(rigid[1]).shape = SomeShape();
    editor->SetSelection({{Kind::Rigid, 0, -1}, {Kind::Rigid, 1, -1}});
    // The numbers below put the pivot at a's place, the origin. There b's x becomes 0 + (1 - 0) *
    // 2 = 2 and its y stays at 1.
    editor->OnGizmoTransformDelta({}, {2.0f, 1.0f, 1.0f});
    EXPECT_NEAR(rigid[0].scale[0], 2.0f, 1e-6f);
    EXPECT_NEAR(rigid[0].scale[1], 1.0f, 1e-6f);
    // After a quarter turn about z, b's own x axis points along the world's y, where the factor is
    // 1, so this component stays as it was.
    EXPECT_NEAR(rigid[1].scale[0], 1.0f, 1e-5f);
    EXPECT_NEAR(rigid[1].scale[1], 2.0f, 1e-5f) << "b's y axis lies along the pivot's x";
    EXPECT_NEAR(rigid[1].translation[0], 2.0f, 1e-5f) << "the x distance from the pivot doubles";
    EXPECT_NEAR(rigid[1].translation[1], 1.0f, 1e-5f);
    EXPECT_EQ(static_cast<const tarvo::RigidActorParams&>(rigid[1]).shape.value, 0u) << "rescaled shapes load again";

    // A rotation turns every record about its own place on the world side.
    tarvo::TransformRT turn;
    // The delta is applied from the world side. Starting from a quarter turn, b ends at a half
    // turn, whose quaternion has z = 1 and w = 0.
    turn.rotation = kQuarterTurnZ;
    editor->SetSelection({{Kind::Rigid, 1, -1}});
    editor->OnGizmoTransformDelta(turn, {1.0f, 1.0f, 1.0f});
    EXPECT_NEAR(rigid[1].rotation.z, 1.0f, 1e-5f) << "a half turn in all";
    // The position turns with the delta: (x, y) goes to (-y, x), so (2, 1), where the scaling
    // above left b, becomes (-1, 2).
    EXPECT_NEAR(rigid[1].translation[0], -1.0f, 1e-5f);
    EXPECT_NEAR(rigid[1].translation[1], 2.0f, 1e-5f);
}

// A record whose file gives a zero scale makes the gizmo report an infinite or undefined ratio;
// nothing scales then and the record stays finite.
TEST_F(PrefabGizmoTest, AZeroScaleRecordKeepsFiniteValues) {
    TarvoPrefabEditor* editor = Open("flat.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a", "scale": [0.0, 1.0, 1.0]}]}})");
    ASSERT_NE(editor, nullptr);
    auto& a = PrefabOf(*editor).actors.rigid[0];
    static_cast<tarvo::RigidActorParams&>(a).shape = SomeShape();
    editor->SetSingleSelection(Kind::Rigid, 0, -1);
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Zero times infinity is NaN, and a NaN once written into the record would survive every later
    // multiplication. So the factors have to be filtered before they touch the scale, not
    // afterwards.
    for (const NdArray<float, 3>& factors : {NdArray<float, 3>{inf, 1.0f, 1.0f}, NdArray<float, 3>{nan, 1.0f, 1.0f},
                                             NdArray<float, 3>{-1.0f, 0.0f, 1.0f}}) {
        editor->OnGizmoTransformDelta({}, factors);
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(std::isfinite(a.scale[i]));
            EXPECT_TRUE(std::isfinite(a.translation[i]));
        }
        // Exact equality is right here: the bad factors count as 1, and multiplying by 1 changes
        // no bit. The zero from the file stays a zero.
        EXPECT_EQ(a.scale, (NdArray<float, 3>{0.0f, 1.0f, 1.0f}));
        EXPECT_EQ(static_cast<const tarvo::RigidActorParams&>(a).shape.value, 42u) << "no shape released";
    }
}

// A drag sends a delta in every frame, yet the user expects one undo to take back the whole drag.
// The history therefore waits until the edit has settled before it takes a step.
TEST_F(PrefabGizmoTest, EachDragIsOneUndoStepTaggedWithTheRigidActor) {
    TarvoPrefabEditor* editor = Open("drags.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a"}, {"name": "b"},)"
                                                           R"( {"name": "c", "renderModel": "./box.obj"}]}})");
    ASSERT_NE(editor, nullptr);
    UndoHistory& history = editor->GetUndoHistory();
    editor->SetSingleSelection(Kind::Rigid, 2, -1);
    // Counted after the selection is made, so that only steps caused by the drags are compared.
    const size_t steps = Steps(*editor);
    tarvo::TransformRT delta;
    // Three frames of 0.25 make 0.75 for one drag and 1.5 for both. After one undo x must
    // therefore be 0.75, and after two 0.
    delta.translation = {0.25f, 0.0f, 0.0f};
    for (int drag = 0; drag < 2; ++drag) {
        // Several frames of one drag, then the button comes up.
        for (int frame = 0; frame < 3; ++frame) {
            // The same delta is added in each frame; it is the movement since the last frame and
            // not since the drag began.
            editor->OnGizmoTransformDelta(delta, {1.0f, 1.0f, 1.0f});
            history.CommitIfSettled(true);
        }
        // False says that nothing is being held any more. Only this call takes the step; those
        // with true inside the loop leave the history as it is.
        history.CommitIfSettled(false);
    }
    ASSERT_EQ(Steps(*editor), steps + 2);
    // With this many steps before the drags, the old count is the index of the first drag's
    // snapshot and the next one belongs to the second. The tag is the index of the selected rigid
    // actor, c.
    EXPECT_EQ(history.GetSnapshots()[steps].selection, 2);
    EXPECT_EQ(history.GetSnapshots()[steps + 1].selection, 2);
    history.Undo();
    EXPECT_FLOAT_EQ(PrefabOf(*editor).actors.rigid[2].translation[0], 0.75f);
    // Undo lands on the first drag's snapshot and restores the selection from its tag. The state
    // before the drags brings back an empty selection, as the second undo shows.
    EXPECT_EQ(editor->GetSelection(), (std::vector<Entry>{{Kind::Rigid, 2, -1}}));
    history.Undo();
    EXPECT_FLOAT_EQ(PrefabOf(*editor).actors.rigid[2].translation[0], 0.0f);
    EXPECT_TRUE(editor->GetSelection().empty());
}

// A redone step keeps what the user selected since the undo, where the document still holds it
// under its name: a robot's link (which a snapshot does not record), another actor. A selection
// the redone step takes away gives way to the step's own.
TEST_F(PrefabGizmoTest, RedoKeepsTheSelectionTheDocumentStillHolds) {
    TarvoPrefabEditor* editor =
        Open("redo.tarvo_prefab", std::string(R"({"actors": {"rigid": [{"name": "a"}, {"name": "b"}], "articulated": [)") +
                                      kArm + "]}}");
    ASSERT_NE(editor, nullptr);
    UndoHistory& history = editor->GetUndoHistory();
    // The first two choices still exist when the step is redone and are kept. The last two give
    // the redo nothing to keep, so it falls back to actor 0, which was selected when the step was
    // taken.
    const struct {
        const char* name;
        Entry selectedSinceUndo;
        Entry afterRedo;
    } cases[] = {
        {"another rigid actor", {Kind::Rigid, 1, -1}, {Kind::Rigid, 1, -1}},
        {"a robot's link", {Kind::ArticulatedLink, 0, 2}, {Kind::ArticulatedLink, 0, 2}},
        {"nothing", {Kind::None, -1, -1}, {Kind::Rigid, 0, -1}},
        {"an entry outside the document", {Kind::Rigid, 5, -1}, {Kind::Rigid, 0, -1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Actor "a" moved while selected: the step's snapshot is tagged with it.
        editor->SetSingleSelection(Kind::Rigid, 0, -1);
        tarvo::TransformRT delta;
        delta.translation = {0.25f, 0.0f, 0.0f};
        editor->OnGizmoTransformDelta(delta, {1.0f, 1.0f, 1.0f});
        history.CommitIfSettled(false);
        // Read before the undo instead of being written as a constant, because every pass ends
        // with its move redone: the value is 0.25 in the first pass, 0.5 in the second and so on.
        const float moved = PrefabOf(*editor).actors.rigid[0].translation[0];
        history.Undo();
        // In the table Kind::None stands for an empty selection, not for an entry of that kind.
        if (c.selectedSinceUndo.kind == Kind::None) {
            editor->SetSelection({});
        } else {
            editor->SetSelection({c.selectedSinceUndo});
        }
        history.Redo();
        EXPECT_FLOAT_EQ(PrefabOf(*editor).actors.rigid[0].translation[0], moved);
        EXPECT_EQ(editor->GetSelection(), (std::vector<Entry>{c.afterRedo}));
    }
}

// Two conditions on the gizmo: with Alt held, a drag starts only after the pointer has moved some
// way, and during a simulation neither the gizmo nor a delta may change the document.
TEST_F(PrefabGizmoTest, AltWaitsFourPixelsAndNothingIsOfferedWhileSimulating) {
    TarvoPrefabEditor* editor = Open("alt.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a", "renderModel": "./box.obj"}]}})");
    ASSERT_NE(editor, nullptr);
    Viewport& viewport = *editor->GetViewport();
    EXPECT_EQ(viewport.getGizmoStartThreshold(), 0.0f);
    // The threshold is worked out from the key's state at the moment of the call, so no frame has
    // to run. The key is put back by hand because nothing else here would release it.
    ImGui::GetIO().KeyAlt = true;
    EXPECT_EQ(viewport.getGizmoStartThreshold(), 4.0f) << "the viewport holds the drag start back until then";
    ImGui::GetIO().KeyAlt = false;
    EXPECT_TRUE(viewport.isGizmoEnabled());

    editor->SetSingleSelection(Kind::Rigid, 0, -1);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    // If the simulation had not started, the checks below would look at the ordinary editing
    // state.
    ASSERT_TRUE(editor->IsSimulating());
    EXPECT_FALSE(viewport.isGizmoEnabled());
    const std::string document = Json(*editor);
    tarvo::TransformRT delta;
    delta.translation = {1.0f, 0.0f, 0.0f};
    // Called directly although the gizmo is disabled: the handler has to refuse on its own, for
    // instance when a simulation starts in the middle of a drag. The delta and the factor would
    // each change the JSON.
    editor->OnGizmoTransformDelta(delta, {2.0f, 1.0f, 1.0f});
    EXPECT_EQ(Json(*editor), document);
    live.DestroyTarvoScene();
}

// ---- the windows, with the pointer and the keys

class PrefabDetailsTest : public PrefabEditingTest {
protected:
    // Finds a window by a part of its name. ImGui keeps windows from earlier frames in its list,
    // so only those active in the latest frame count. Gives null if there is none, which makes a
    // frame drawn beforehand a precondition.
    static ImGuiWindow* WindowNamed(const std::string& part) {
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (window->Active && std::string(window->Name).find(part) != std::string::npos) {
                return window;
            }
        }
        return nullptr;
    }
    // Works out a widget's ID as ImGui does, with the enclosing scope's ID as the seed. Nested
    // calls follow nested scopes from the inside out, so tests can address a widget by its labels.
    // A changed label or scope in the window's code changes the ID and has to be followed here.
    static ImGuiID Hash(const char* label, ImGuiID seed) { return ImHashStr(label, 0, seed); }
    // The counterpart for scopes pushed as an integer, which ImGui hashes by its bytes. A literal
    // 0 selects this overload, since an exact match goes before the conversion to a null pointer.
    static ImGuiID Hash(int value, ImGuiID seed) { return ImHashData(&value, sizeof(value), seed); }

    // The frames that follow draw this window in place of the one before. It has to be called
    // before Body or Find, which look at what those frames draw.
    void UseActorDetails() {
        _drawWindow = [](TarvoPrefabEditor& editor, bool* open) { editor.ShowActorDetailsWindow(open); };
    }
    void UsePrefabDetails() {
        _drawWindow = [](TarvoPrefabEditor& editor, bool* open) { editor.ShowPrefabDetailsWindow(open); };
    }
    void UseContactFilter() {
        _drawWindow = [](TarvoPrefabEditor& editor, bool* open) { editor.ShowContactFilterWindow(open); };
    }
    // The ID scope of the window's scrolling body.
    ImGuiID Body(TarvoPrefabEditor& editor, const char* child) {
        Idle(editor);
        // ImGui names a child window after its parent, a slash, its label and an underscore
        // followed by its ID. The slash and the underscore keep the label from matching as part of
        // a longer one.
        ImGuiWindow* window = WindowNamed(std::string("/") + child + "_");
        // 0 stands for a window that was not drawn. A scope of 0 would make every hash below it
        // wrong, so the first user of it in a test often checks for it.
        return window != nullptr ? window->ID : 0;
    }
    // The first point of the window that hovers the item, scanned like a user would.
    std::optional<ImVec2> Find(TarvoPrefabEditor& editor, ImGuiID id) {
        Idle(editor);
        // Each point costs one frame, since ImGui only knows what is hovered after drawing. The
        // points are 24 pixels apart across and 3 down, so an item has to cover one of them, and
        // be scrolled into view, to be found.
        for (float y = 2.0f; y < 790.0f; y += 3.0f) {
            for (float x = 6.0f; x < 520.0f; x += 24.0f) {
                FrameInput input;
                input.mouse = ImVec2(x, y);
                Frame(editor, input);
                if (ImGui::GetCurrentContext()->HoveredId == id) {
                    // One pixel further in than the point that hit, away from the item's edge. The
                    // pointer itself is left where it hit, so the latest frame still shows the
                    // item hovered.
                    return ImVec2(x + 1.0f, y + 1.0f);
                }
            }
        }
        // Tests also use this outcome as proof that an item is not there.
        return std::nullopt;
    }
    // Adapts Frame to the callback the shared pointer helpers take. The editor is captured by
    // reference, so the callback must not outlive it.
    ProbeFrame Probe(TarvoPrefabEditor& editor) {
        return [this, &editor](ImVec2 at, bool down) {
            FrameInput input;
            input.mouse = at;
            input.left = down;
            Frame(editor, input);
        };
    }
    void Click(TarvoPrefabEditor& editor, ImVec2 at) {
        ClickAt(Probe(editor), at);
        FrameInput pause;
        pause.mouse = at;
        // Longer than ImGui's default double-click time of 0.3 seconds. Without the pause, two
        // calls at the same spot would count as a double click, which many widgets treat
        // differently.
        pause.deltaTime = 0.5f;
        Frame(editor, pause);
    }
    // Characters typed at the end of the active field.
    void Type(TarvoPrefabEditor& editor, ImVec2 at, const std::string& text) {
        FrameInput end;
        end.mouse = at;
        end.keys = {kEndKey};
        Frame(editor, end);
        // A frame without the key releases it. Otherwise a later call would find it still held and
        // ImGui would see no new press.
        end.keys.clear();
        Frame(editor, end);
        for (const char c : text) {
            // The characters wait in ImGui's queue until the next frame reads them, so they reach
            // whichever field is active then.
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned>(c));
        }
        FrameInput input;
        input.mouse = at;
        Frame(editor, input);
        Frame(editor, input);
    }
    // A press held while the pointer moves right by the steps, then the release.
    void DragRight(TarvoPrefabEditor& editor, ImVec2 at, std::initializer_list<float> steps) {
        FrameInput input;
        input.mouse = at;
        // A frame with the pointer resting on the item comes before the press, because ImGui
        // activates only what is already hovered.
        Frame(editor, input);
        input.left = true;
        Frame(editor, input);
        // Each step is a frame of its own, as drag fields work from the movement between frames.
        // The steps are several pixels long because ImGui ignores a drag shorter than a small
        // threshold.
        for (const float step : steps) {
            input.mouse.x += step;
            Frame(editor, input);
        }
        input.left = false;
        Frame(editor, input);
    }
    // Whether any vertex of the frame was drawn in the colour.
    static bool DrawnInColour(const ImVec4& colour) {
        // Vertices carry colours packed into 32 bits, so the wanted colour is packed in the same
        // way and compared exactly. A widget drawn with reduced alpha, such as a disabled one,
        // would not match.
        const ImU32 packed = ImGui::ColorConvertFloat4ToU32(colour);
        for (ImGuiWindow* window : ImGui::GetCurrentContext()->Windows) {
            if (!window->Active) {
                continue;
            }
            for (const ImDrawVert& vertex : window->DrawList->VtxBuffer) {
                if (vertex.col == packed) {
                    return true;
                }
            }
        }
        return false;
    }
    // The scrolling body moved down by the distance.
    void ScrollBody(TarvoPrefabEditor& editor, const char* child, float y) {
        Idle(editor);
        ImGuiWindow* window = WindowNamed(std::string("/") + child + "_");
        // A failed assertion returns from this helper only, and the calling test goes on.
        ASSERT_NE(window, nullptr);
        ImGui::SetScrollY(window, y);
        // ImGui takes a new scroll position when the window next begins, so it needs frames before
        // the items stand at their new places.
        Idle(editor, 2);
    }
    static bool TooltipShown() {
        // This is the name ImGui itself gives its first tooltip window. The window object remains
        // after the tooltip has gone, hence the look at Active.
        ImGuiWindow* tooltip = ImGui::FindWindowByName("##Tooltip_00");
        return tooltip != nullptr && tooltip->Active;
    }
    // The staged render model of the first staged actor: a silent document change shows here only
    // after a restage.
    static std::string StagedRenderModel(const TarvoPrefabEditor& editor) {
        return editor.GetStage().GetStagedActors().empty() ? std::string()
                                                           : editor.GetStage().GetStagedActors()[0].renderModelPath.ToString();
    }
};

TEST_F(PrefabDetailsTest, HeadersAndBodiesFollowTheSelection) {
    TarvoPrefabEditor* editor =
        Open("heads.tarvo_prefab", std::string(R"({"actors": {"rigid": [{"name": "a"}, {}, {}, {}],)") +
                                       R"( "articulated": [{"name": "Arm", "links": [{"name": "root"}, {"parentLink": 0}, {"parentLink": 0}],)"
                                       R"( "joints": [{"type": "Hard"}, {"type": "Hard"}, {"type": "Hard"}]}]}})");
    ASSERT_NE(editor, nullptr);
    UseActorDetails();
    // Rigid actor 3 and link 2 have no names, so their headers are made from the kind and the
    // index: "Rigid_3" and "Arm/Link_2". No selection, an entry of no kind and an index past the
    // end all give an empty header.
    const struct {
        std::vector<Entry> selection;
        std::string header;
        bool editable;
    } cases[] = {
        {{}, "", false},
        {{{Kind::None, 0, -1}}, "", false},
        {{{Kind::Rigid, 3, -1}}, "Rigid_3", true},
        {{{Kind::ArticulatedLink, 0, 2}}, "Arm/Link_2", false},
        {{{Kind::Rigid, 0, -1}, {Kind::Rigid, 1, -1}}, "Multiple Actors Selected", false},
        {{{Kind::Rigid, 9, -1}}, "", false},
    };
    for (const auto& c : cases) {
        editor->SetSelection(c.selection);
        EXPECT_EQ(editor->SelectedActorDisplayName(), c.header);
        const ImGuiID body = Body(*editor, "ActorDetailsScroll");
        // The scrolling body is drawn even with nothing selected. Only then does a failed search
        // for "Name" mean that the field is absent.
        ASSERT_NE(body, 0u);
        // A "Name" field directly in the body marks the editable rows of the table; only a single
        // existing rigid actor has one among these cases.
        EXPECT_EQ(Find(*editor, Hash("Name", body)).has_value(), c.editable) << c.header;
    }
}

TEST_F(PrefabDetailsTest, SharedNamesAreTintedUntilRenamedAndBlanksAreRefused) {
    TarvoPrefabEditor* editor = Open("boxes.tarvo_prefab", R"({"actors": {"rigid": [{"name": "Box"}, {"name": "Box"}]}})");
    ASSERT_NE(editor, nullptr);
    UseActorDetails();
    // The second of two actors with equal names; renaming one is enough to end the conflict.
    editor->SetSingleSelection(Kind::Rigid, 1, -1);
    const ImGuiID body = Body(*editor, "ActorDetailsScroll");
    const std::optional<ImVec2> name = Find(*editor, Hash("Name", body));
    ASSERT_TRUE(name.has_value());
    // Find stopped with the pointer on the field, so its last frame is the one examined here and
    // no further frame is needed.
    EXPECT_TRUE(TooltipShown()) << "hovering the shared name explains it";
    EXPECT_TRUE(DrawnInColour(kNameConflictColor));
    Click(*editor, *name);
    Type(*editor, *name, " \t");
    EXPECT_EQ(PrefabOf(*editor).actors.rigid[1].name, "Box") << "blanks are refused";
    EXPECT_FALSE(AssetOf(*editor).IsDirty());
    // The result is "Box2" and not "Box" with blanks before the digit, so the refused characters
    // did not linger in the field's text either.
    Type(*editor, *name, "2");
    EXPECT_EQ(PrefabOf(*editor).actors.rigid[1].name, "Box2");
    EXPECT_TRUE(AssetOf(*editor).IsDirty());
    FrameInput input;
    input.mouse = *name;
    // Tooltips and vertices belong to the latest frame. This one keeps the pointer on the field,
    // so a tooltip would still appear if the name were in conflict.
    Frame(*editor, input);
    EXPECT_FALSE(TooltipShown());
    EXPECT_FALSE(DrawnInColour(kNameConflictColor));
}

TEST_F(PrefabDetailsTest, FlagsMarkWithoutRestagingWhileNamesAndPlacementsRestage) {
    TarvoPrefabEditor* editor = Open("marks.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a", "renderModel": "./box.obj"}]}})");
    ASSERT_NE(editor, nullptr);
    UseActorDetails();
    editor->SetSingleSelection(Kind::Rigid, 0, -1);
    // The staged copy serves as a detector: the document's render model is cleared silently below,
    // and the staged path changes only when something restages the prefab.
    const std::string staged = StagedRenderModel(*editor);
    ASSERT_FALSE(staged.empty());
    // Changed behind the window's back: only a restage shows it.
    PrefabOf(*editor).actors.rigid[0].renderModel.clear();
    const ImGuiID body = Body(*editor, "ActorDetailsScroll");
    const std::optional<ImVec2> isStatic = Find(*editor, Hash("Static", body));
    ASSERT_TRUE(isStatic.has_value());
    Click(*editor, *isStatic);
    EXPECT_TRUE(PrefabOf(*editor).actors.rigid[0].isStatic);
    EXPECT_TRUE(AssetOf(*editor).IsDirty());
    EXPECT_EQ(StagedRenderModel(*editor), staged) << "no restage for a flag";
    // Far beyond the content's height; ImGui limits it to the end. Scrolling does not change
    // widget IDs, so the body's ID stays valid.
    ScrollBody(*editor, "ActorDetailsScroll", 10000.0f);
    const std::optional<ImVec2> collider = Find(*editor, Hash("Collider Type", body));
    ASSERT_TRUE(collider.has_value());
    // The helper picks the item with the given index and returns how many items the list offered.
    // More than one means that index 1 was there to pick.
    EXPECT_GT(PickComboItem(Probe(*editor), *collider, 1), 1);
    EXPECT_EQ(PrefabOf(*editor).actors.rigid[0].colliderType, static_cast<tarvo::ColliderType>(1));
    EXPECT_EQ(StagedRenderModel(*editor), staged) << "no restage for contact settings";
    // The placement fields are at the top, and Find only sees what is in view.
    ScrollBody(*editor, "ActorDetailsScroll", 0.0f);

    const ImGuiID placement = Hash("World From Local", body);
    // From the inside out: the number field of component 0, which is x, in the row "Translation"
    // of the group "World From Local".
    const std::optional<ImVec2> translation = Find(*editor, Hash("##v", Hash(0, Hash("Translation", placement))));
    ASSERT_TRUE(translation.has_value());
    DragRight(*editor, *translation, {10.0f, 10.0f});
    EXPECT_GT(PrefabOf(*editor).actors.rigid[0].translation[0], 0.0f);
    // The silently cleared render model has now reached the stage, which proves the restage.
    EXPECT_NE(StagedRenderModel(*editor), staged) << "a placement restages";
}

TEST_F(PrefabDetailsTest, RobotScaleReleasesEveryShapeAndTheLinkPanelGuardsItsParent) {
    TarvoPrefabEditor* editor = Open("arm.tarvo_prefab", std::string(R"({"actors": {"articulated": [)") + kArm + "]}}");
    ASSERT_NE(editor, nullptr);
    UseActorDetails();
    auto& arm = PrefabOf(*editor).actors.articulated[0];
    for (auto& link : arm.links) {
        static_cast<tarvo::ArticulatedLinkParams&>(link).shape = SomeShape();
    }
    static_cast<tarvo::ArticulatedSkinParams&>(*arm.skin).shape = SomeShape();
    editor->SetSingleSelection(Kind::Articulated, 0, -1);
    ImGuiID body = Body(*editor, "ActorDetailsScroll");
    const std::optional<ImVec2> scale = Find(*editor, Hash("Scale", body));
    ASSERT_TRUE(scale.has_value());
    DragRight(*editor, *scale, {8.0f, 8.0f});
    EXPECT_GT(arm.scale, 1.0f);
    // One scale applies to the whole robot, so the shape of every link and that of the skin are
    // outdated together. A single handle left at 42 would keep a collision shape of the old size.
    for (const auto& link : arm.links) {
        EXPECT_EQ(static_cast<const tarvo::ArticulatedLinkParams&>(link).shape.value, 0u);
    }
    EXPECT_EQ(static_cast<const tarvo::ArticulatedSkinParams&>(*arm.skin).shape.value, 0u);

    // The root: "World Joint" and no parent.
    editor->SetSingleSelection(Kind::ArticulatedLink, 0, 0);
    body = Body(*editor, "ActorDetailsScroll");
    EXPECT_TRUE(Find(*editor, Hash("World Joint", body)).has_value());
    EXPECT_FALSE(Find(*editor, Hash("Parent", body)).has_value());
    // l1 may go under root or l3, never under itself or l2 below it.
    editor->SetSingleSelection(Kind::ArticulatedLink, 0, 1);
    EXPECT_TRUE(Find(*editor, Hash("Joint", body)).has_value());
    const std::optional<ImVec2> parent = Find(*editor, Hash("Parent", body));
    ASSERT_TRUE(parent.has_value());
    // Two choices are offered, root and l3, which shows that l1 itself and its child l2 are left
    // out; either would close a loop in the tree. Index 1 is l3.
    EXPECT_EQ(PickComboItem(Probe(*editor), *parent, 1), 2);
    const auto& moved = PrefabOf(*editor).actors.articulated[0];
    // Both are looked up by name because a change of parent can reorder the list: l1 stood before
    // l3, its new parent. The old indices must not be used any more.
    const int32_t l1 = FindLinkByName(moved, "l1");
    const int32_t l3 = FindLinkByName(moved, "l3");
    ASSERT_GE(l1, 0);
    EXPECT_EQ(moved.links[static_cast<size_t>(l1)].parentLink, l3);
    // The selection follows l1 to its present index; a selection left at the old number could
    // point at another link.
    EXPECT_EQ(editor->GetSelection(), (std::vector<Entry>{{Kind::ArticulatedLink, 0, l1}}));
}

TEST_F(PrefabDetailsTest, AnUnknownMaterialShowsOnlyTheDensity) {
    TarvoPrefabEditor* editor = Open("soft.tarvo_prefab", R"({"actors": {"soft": [{"name": "jelly"}]}})");
    ASSERT_NE(editor, nullptr);
    UseActorDetails();
    editor->SetSingleSelection(Kind::Soft, 0, -1);
    const ImGuiID body = Body(*editor, "ActorDetailsScroll");
    // The field's key in the record is the scope and its display name the label within it.
    const ImGuiID youngs = Hash("Youngs Modulus", Hash("youngsModulus", body));
    EXPECT_TRUE(Find(*editor, youngs).has_value()) << "the neo-Hookean record";
    // Set in the record directly, since the aim is a value that no known material has.
    PrefabOf(*editor).actors.soft[0].material.type = static_cast<tarvo::SoftMaterialType>(9);
    EXPECT_FALSE(Find(*editor, youngs).has_value());
    // The density is still found, so the panel was drawn and only the fields of the particular
    // material are gone.
    EXPECT_TRUE(Find(*editor, Hash("Density", body)).has_value());
}

TEST_F(PrefabDetailsTest, ARenderModelTileDraggedFromTheBrowserFillsTheSlotAndIsCounted) {
    WriteObjCube(_workspace / "parts" / "crate.obj");
    TarvoPrefabEditor* editor = Open("drop.tarvo_prefab", R"({"actors": {"rigid": [{"name": "Box", "renderModel": "./box.obj"}]}})");
    ASSERT_NE(editor, nullptr);
    UseActorDetails();
    editor->SetSingleSelection(Kind::Rigid, 0, -1);
    AssetBrowser& browser = ShowBrowserOn("parts");
    const tarvo::Path crate = Workspace("parts/crate.obj");
    // Only the difference matters: the slot has to add one reference of its own as soon as the
    // tile is dropped, without waiting for a save.
    const int before = _manager->GetReferenceCount(crate);
    const ImGuiID body = Body(*editor, "ActorDetailsScroll");
    // The slot's name, then "Model", then the thumbnail that accepts the drop.
    const std::optional<ImVec2> slot = Find(*editor, Hash("##thumbnail", Hash("Model", Hash("Render Model", body))));
    ASSERT_TRUE(slot.has_value());
    const int tile = AssetBrowserTileIndex(browser, "crate.obj");
    ASSERT_GE(tile, 0);
    // The tile's centre is asked for at the moment of the drag, as it depends on where the browser
    // has drawn it.
    DragAcross(Probe(*editor), AssetBrowserTileCentre(browser, tile), *slot);
    ASSERT_EQ(browser.GetDragItems().size(), 1u) << "the browser's own payload";
    EXPECT_EQ(browser.GetDragItems()[0].path, crate);
    EXPECT_EQ(PrefabOf(*editor).actors.rigid[0].renderModel, crate.ToString());
    EXPECT_EQ(_manager->GetReferenceCount(crate), before + 1) << "counted at once";
    EXPECT_EQ(StagedRenderModel(*editor), crate.ToString());
}

// An OBJ tile (a "Render Model") dropped on the viewport adds nothing and says so in one Warning,
// naming where such a tile goes; the document stays as it was.
TEST_F(PrefabDetailsTest, AnObjTileDroppedOnTheViewportSaysWhereSuchATileGoes) {
    WriteObjCube(_workspace / "parts" / "crate.obj");
    TarvoPrefabEditor* editor =
        Open("view.tarvo_prefab", R"({"actors": {"rigid": [{"name": "Box", "renderModel": "./box.obj"}]}})");
    ASSERT_NE(editor, nullptr);
    // Draws only the viewport, so the drop meets no slot that would accept it. ImGui requires End
    // after every Begin, also when Begin returns false for a collapsed window.
    _drawWindow = [](TarvoPrefabEditor& shown, bool* open) {
        if (ImGui::Begin("Viewport", open)) {
            shown.GetViewport()->ShowViewportContents(true);
        }
        ImGui::End();
    };
    AssetBrowser& browser = ShowBrowserOn("parts");
    Idle(*editor, 2);
    const std::string before = Json(*editor);
    const int tile = AssetBrowserTileIndex(browser, "crate.obj");
    ASSERT_GE(tile, 0);
    const std::string said = "'crate.obj' (Render Model) was dropped on a viewport, which takes no tile.";
    // The text must not be in the log yet, or the row found later might not come from this drop.
    ASSERT_FALSE(Logged(tarvo::LogChannel::Warning, said));
    // The second point has to lie inside the viewport's window for the drop to reach it.
    DragAcross(Probe(*editor), AssetBrowserTileCentre(browser, tile), ImVec2(260.0f, 500.0f));
    Idle(*editor, 2);
    const std::vector<std::string> warnings = ConsoleLines(*_studio, tarvo::LogChannel::Warning);
    const auto row = std::find_if(warnings.begin(), warnings.end(),
                                  [&](const std::string& text) { return text.find(said) != std::string::npos; });
    ASSERT_NE(row, warnings.end()) << "no row for the drop";
    EXPECT_NE(row->find("\"Create Rigid\""), std::string::npos) << *row;
    EXPECT_NE(row->find("\"Render Model\""), std::string::npos) << *row;
    EXPECT_NE(row->find("\"Tarvo Model\""), std::string::npos) << *row;
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [&](const std::string& text) { return text.find(said) != std::string::npos; }),
              1)
        << "one row for one drop";
    EXPECT_EQ(Json(*editor), before) << "the drop changed the document";
    EXPECT_FALSE(AssetOf(*editor).IsDirty());
}

// The route from a mesh file to a prop: "Create Rigid" in the hierarchy's menu, then the OBJ tile
// dropped on the new actor's "Tarvo Model" slot (its shape, which the engine reads from the OBJ)
// and on its "Render Model" slot. Played, the prop falls onto the ground and rests there. (A
// static block beside it reaches 1 m below the origin, where the ground then lies.)
TEST_F(PrefabDetailsTest, AnObjBecomesAFallingRigidPropByCreateRigidAndItsModelSlots) {
    WriteObjCube(_workspace / "parts" / "crate.obj");
    WriteObjCube(_workspace / "block.obj");
    TarvoPrefabEditor* editor =
        Open("prop.tarvo_prefab", R"({"actors": {"rigid": [{"name": "block", "isStatic": true,)"
                                  R"( "shape": "./block.obj", "translation": [3.0, 0.0, -0.5]}]}})");
    ASSERT_NE(editor, nullptr);
    Idle(*editor, 2);
    // A right click on the hierarchy's empty place, then "Create Rigid".
    FrameInput input;
    input.mouse = ImVec2(100.0f, 300.0f);
    Frame(*editor, input);
    // Press and release are separate frames because ImGui opens a context menu when the button
    // comes up over the window.
    input.right = true;
    Frame(*editor, input);
    input.right = false;
    Frame(*editor, input);
    Idle(*editor, 2);
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    // Has to stop the test when the menu did not open, because the next statement takes the last
    // element of this stack.
    ASSERT_GT(g.OpenPopupStack.Size, 0) << "no menu opened";
    // A popup is a window with an ID of its own, so its entries are hashed from that and not from
    // the hierarchy's window.
    const std::optional<ImVec2> create =
        Find(*editor, ImHashStr("Create Rigid", 0, g.OpenPopupStack.back().Window->ID));
    ASSERT_TRUE(create.has_value());
    Click(*editor, *create);
    ASSERT_EQ(PrefabOf(*editor).actors.rigid.size(), 2u);

    UseActorDetails();
    editor->SetSingleSelection(Kind::Rigid, 1, -1);
    AssetBrowser& browser = ShowBrowserOn("parts");
    Idle(*editor, 2);
    const tarvo::Path crate = Workspace("parts/crate.obj");
    const int tile = AssetBrowserTileIndex(browser, "crate.obj");
    ASSERT_GE(tile, 0);
    // The same file goes into both slots, first as the collision shape and then as the render
    // model. Both uses have to share one asset, which the check for failed casts at the end relies
    // on.
    for (const char* slotName : {"Tarvo Model", "Render Model"}) {
        SCOPED_TRACE(slotName);
        const ImGuiID body = Body(*editor, "ActorDetailsScroll");
        const std::optional<ImVec2> slot = Find(*editor, Hash("##thumbnail", Hash("Model", Hash(slotName, body))));
        ASSERT_TRUE(slot.has_value());
        DragAcross(Probe(*editor), AssetBrowserTileCentre(browser, tile), *slot);
    }
    // Taken after "Create Rigid" has added the actor, since growing the list may move its records
    // and leave earlier references dangling.
    tarvo::prefab::RigidActorPrefab& prop = PrefabOf(*editor).actors.rigid[1];
    EXPECT_EQ(prop.shape, crate.ToString()) << "the collision slot takes the OBJ as the shape";
    EXPECT_EQ(prop.renderModel, crate.ToString());
    EXPECT_FALSE(prop.isStatic);
    // Lifted 1 m (as typed into its Translation), it falls onto the ground plane of the live run.
    prop.translation = {0.0f, 0.0f, 1.0f};
    // A record written directly reaches the stage only through a restage; the windows would have
    // done this themselves.
    editor->RestagePrefab();
    ASSERT_EQ(editor->GetStage().GetStagedActorCount(), 2);
    // Brings the latest physics poses over to the render objects first, then reads the height from
    // the translation column of the matrix. Without a render object it gives -1e9, which the
    // comparisons with 1.0 and -0.5 reject.
    const auto height = [&] {
        editor->SyncFromPhysics();
        const tarvo_renderer::SceneObject* object = editor->GetStage().GetStagedActors()[1].renderObject;
        return object != nullptr ? object->GetWorldTransform()[3].y : -1e9f; // render space is y up
    };
    // The lift of 1 along the physics z axis shows up as the render y axis before anything moves.
    ASSERT_NEAR(height(), 1.0f, 1e-4f);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), false);
    ASSERT_TRUE(editor->IsSimulating());
    ASSERT_NE(editor->GetDragController(), nullptr);
    EXPECT_EQ(editor->GetDragController()->GetActorMap().size(), 3u) << "the prop, the block and the ground plane";
    // The unit cube rests on the ground, 1 m below the origin, with its centre half a metre up.
    EXPECT_TRUE(WaitFor([&] { return height() < -0.4f; })) << height();
    // The wait above ends at -0.4, which is still 0.1 above the resting height, so the prop may be
    // moving. The next wait compares samples 200 ms apart and takes less than a millimetre of
    // change as rest.
    float last = height();
    EXPECT_TRUE(WaitFor([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const float now = height();
        const bool resting = std::abs(now - last) < 1e-3f;
        last = now;
        return resting;
    }));
    // The ground at -1 plus half the cube's height of 1 gives -0.5.
    EXPECT_NEAR(height(), -0.5f, 0.02f) << "it came to rest on the ground";
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "Failed to cast")) << "one file, one asset";
    live.DestroyTarvoScene();
    // Asked once more after the scene is gone, so that errors raised while it is taken down count
    // too.
    EXPECT_FALSE(Logged(tarvo::LogChannel::Error, "[TARVO ERROR]"));
}

// Unticking "Scene Prefab" must not lose the section: it moves to a stash on the asset and comes
// back on the next tick. The settings are the source only when there is no stash.
TEST_F(PrefabDetailsTest, TheSceneSectionComesBackFromItsStashOrFromTheSettings) {
    TarvoPrefabEditor* editor = Open("scene.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a"}]},)"
                                                           R"( "scene": {"description": "moon", "gravity": [0.0, 0.0, -1.62]}})");
    ASSERT_NE(editor, nullptr);
    UsePrefabDetails();
    const ImGuiID body = Body(*editor, "PrefabDetailsScroll");
    const std::optional<ImVec2> isScene = Find(*editor, Hash("Scene Prefab", body));
    ASSERT_TRUE(isScene.has_value());
    // Kept as JSON because the record itself leaves the document with the first click.
    const std::string scene = RecordJson(*PrefabOf(*editor).scene);
    Click(*editor, *isScene);
    EXPECT_FALSE(PrefabOf(*editor).scene.has_value());
    ASSERT_TRUE(AssetOf(*editor).GetStashedScene().has_value());
    Click(*editor, *isScene);
    ASSERT_TRUE(PrefabOf(*editor).scene.has_value());
    EXPECT_EQ(RecordJson(*PrefabOf(*editor).scene), scene) << "the stash round trip";
    // The stash is used up when it is restored, so the section lives in one place at a time.
    EXPECT_FALSE(AssetOf(*editor).GetStashedScene().has_value());

    // Without a stash a new section takes the studio's gravity and solver.
    PhysicsSettings& physics = _studio->GetSettings().physics;
    // Chosen to differ from the file's -1.62, so the value tells which source was used.
    physics.scene.gravity = {0.0f, 0.0f, -3.0f};
    Click(*editor, *isScene);
    // Emptied between the two clicks, while the section is off. The next tick then has nothing to
    // restore.
    AssetOf(*editor).GetStashedScene().reset();
    Click(*editor, *isScene);
    ASSERT_TRUE(PrefabOf(*editor).scene.has_value());
    const auto& fresh = *PrefabOf(*editor).scene;
    EXPECT_TRUE(fresh.description.empty());
    EXPECT_EQ(fresh.gravity, (NdArray<float, 3>{0.0f, 0.0f, -3.0f}));
    EXPECT_EQ(RecordJson(*fresh.solver), RecordJson(physics.solver));

    // An absent gravity shows the settings' and a nudge stores what was shown.
    PrefabOf(*editor).scene->gravity.reset();
    const std::optional<ImVec2> gravityX = Find(*editor, Hash("##v", Hash(0, Hash("Gravity", body))));
    ASSERT_TRUE(gravityX.has_value());
    // Only x is dragged, but the whole vector has to be stored. The z of -3 below was shown from
    // the settings and never touched.
    DragRight(*editor, *gravityX, {6.0f});
    ASSERT_TRUE(PrefabOf(*editor).scene->gravity.has_value());
    EXPECT_GT((*PrefabOf(*editor).scene->gravity)[0], 0.0f);
    EXPECT_EQ((*PrefabOf(*editor).scene->gravity)[2], -3.0f);

    // One solver field edited stores the whole record, the rest from the settings.
    PrefabOf(*editor).scene->solver.reset();
    const std::optional<ImVec2> solver = Find(*editor, Hash("Solver", body));
    ASSERT_TRUE(solver.has_value());
    // Opens the section; its fields are not drawn while it is closed, so they could not be found.
    Click(*editor, *solver);
    const std::optional<ImVec2> method = Find(*editor, Hash("Integration Method", Hash("integrationMethod", body)));
    ASSERT_TRUE(method.has_value());
    const int current = static_cast<int>(physics.solver.integrationMethod);
    // Picks an item other than the current one, 1 if that is 0 and otherwise 0, because picking
    // the same value again would be no edit.
    PickComboItem(Probe(*editor), *method, current == 0 ? 1 : 0);
    ASSERT_TRUE(PrefabOf(*editor).scene->solver.has_value());
    // The settings' solver with only the edited field taken from the document. Equal JSON then
    // means that all the other fields came from the settings.
    tarvo::SolverParams expected = physics.solver;
    expected.integrationMethod = PrefabOf(*editor).scene->solver->integrationMethod;
    EXPECT_NE(static_cast<int>(expected.integrationMethod), current);
    EXPECT_EQ(RecordJson(*PrefabOf(*editor).scene->solver), RecordJson(expected));
    EXPECT_TRUE(AssetOf(*editor).IsDirty());
}

TEST_F(PrefabDetailsTest, WhileSimulatingOnlyTheContactFilterIsEditable) {
    TarvoPrefabEditor* editor = Open("run.tarvo_prefab", R"({"actors": {"rigid": [{"name": "a", "renderModel": "./box.obj"}]}})");
    ASSERT_NE(editor, nullptr);
    TarvoAsyncScene& live = editor->GetLiveScene();
    live.CreateScene(live.GetSceneName(), true);
    ASSERT_TRUE(editor->IsSimulating());
    UsePrefabDetails();
    const ImGuiID body = Body(*editor, "PrefabDetailsScroll");
    const std::optional<ImVec2> isScene = Find(*editor, Hash("Scene Prefab", body));
    // A disabled checkbox may or may not report itself as hovered. In either case the document,
    // which was opened without a scene section, must still have none.
    if (isScene) {
        Click(*editor, *isScene);
    }
    EXPECT_FALSE(PrefabOf(*editor).scene.has_value()) << "drawn disabled";

    UseContactFilter();
    Idle(*editor);
    // Taken during the simulation, just before the edit, so the difference is the edit alone.
    const size_t steps = Steps(*editor);
    const std::optional<ImVec2> add = Find(*editor, Hash("Add Contact Filter", WindowNamed("Contact Filter")->ID));
    ASSERT_TRUE(add.has_value());
    Click(*editor, *add);
    ASSERT_TRUE(PrefabOf(*editor).contactFilter.has_value());
    live.DestroyTarvoScene();
    // The step is already there when the simulation ends; it does not depend on later frames in
    // the stopped state.
    EXPECT_EQ(Steps(*editor), steps + 1) << "one step, taken at once";
    EXPECT_EQ(RecordJson(*PrefabOf(*editor).contactFilter), RecordJson(tarvo::prefab::ContactFilter{}));
}

// "Add" fills a new entry with the first two staged actors. With one actor the name stands twice,
// and with none both names are empty, so the entry has two names in every case.
TEST_F(PrefabDetailsTest, AddPutsTheDefaultPairsOnTheAsymmetricLists) {
    const struct {
        std::string actors;
        std::vector<std::string> pair;
    } cases[] = {{R"([{"name": "A", "renderModel": "./box.obj"}, {"name": "B", "renderModel": "./box.obj"}])", {"A", "B"}},
                 {R"([{"name": "A", "renderModel": "./box.obj"}])", {"A", "A"}},
                 {"[]", {"", ""}}};
    int file = 0;
    for (const auto& c : cases) {
        // Each case gets a file name of its own, so that none opens the document an earlier one
        // has edited.
        TarvoPrefabEditor* editor = Open("pairs" + std::to_string(file++) + ".tarvo_prefab",
                                         R"({"actors": {"rigid": )" + c.actors + R"(}, "contactFilter": {}})");
        ASSERT_NE(editor, nullptr);
        UseContactFilter();
        Idle(*editor);
        const ImGuiID window = WindowNamed("Contact Filter")->ID;
        // The tab bar's ID is the scope of its tabs, and each tab is the scope of what is drawn in
        // it.
        const ImGuiID tabs = Hash("##ContactFilterTabs", window);
        const std::optional<ImVec2> add = Find(*editor, Hash("Add", Hash("Actors", tabs)));
        ASSERT_TRUE(add.has_value());
        Click(*editor, *add);
        const auto& filter = *PrefabOf(*editor).contactFilter;
        ASSERT_TRUE(filter.actorContactAsymmetric.has_value());
        ASSERT_EQ(filter.actorContactAsymmetric->size(), 1u);
        const auto& entry = (*filter.actorContactAsymmetric)[0];
        ASSERT_EQ(entry.actors.size(), 2u);
        // The engine's string is copied into a standard one through its iterators for the
        // comparison.
        EXPECT_EQ(std::string(entry.actors[0].begin(), entry.actors[0].end()), c.pair[0]);
        EXPECT_EQ(std::string(entry.actors[1].begin(), entry.actors[1].end()), c.pair[1]);
        EXPECT_TRUE(entry.enable);
        EXPECT_TRUE(AssetOf(*editor).IsDirty());
    }
}

// The rows drawn in a table of the test's own, so that their ID scope is known.
class ContactRowsTest : public PrefabDetailsTest {
protected:
    // Draws the given rows in every following frame. The callable is copied, but what it captured
    // by reference is not, so a test's lists must outlive the last frame it draws.
    template <typename Draw> void Rows(TarvoPrefabEditor& editor, const Draw& draw) {
        _drawWindow = [this, draw](TarvoPrefabEditor&, bool* open) {
            ImGui::Begin("Rows", open);
            if (ImGui::BeginTable("t", 5)) {
                // BeginTable puts the table's ID on top of the stack, and the rows hash theirs
                // from it. It is known only after the first frame, which Idle below takes care of.
                _table = ImGui::GetCurrentWindow()->IDStack.back();
                // A new context for each frame, so that its changed flag reports that frame only
                // and the counter does not count one edit repeatedly.
                _context = ContactTableContext{};
                _context.stagedNames = &_staged;
                draw(_context);
                ImGui::EndTable();
            }
            ImGui::End();
            if (_context.changed) {
                ++_changes;
            }
        };
        Idle(editor);
    }
    // In these tests row 1 is the first of a symmetric list and row -1 the first of an asymmetric
    // one. The sign keeps rows with the same index in the two lists apart.
    ImGuiID RowItem(int rowId, const char* label) const { return Hash(label, Hash(rowId, _table)); }

    ImGuiID _table = 0;
    ContactTableContext _context;
    std::vector<std::string> _staged = {"A", "B"};
    int _changes = 0;
};

TEST_F(ContactRowsTest, RowsPadTheirNamesTintUnknownOnesAndKeepTheirListsApart) {
    TarvoPrefabEditor* editor = Open("rows.tarvo_prefab", R"({"actors": {"rigid": [{"name": "A"}]}})");
    ASSERT_NE(editor, nullptr);
    tarvo::DynamicArray<tarvo::prefab::ActorContactEntry> symmetric;
    symmetric.emplace_back();
    symmetric[0].actors.push_back(tarvo::DynamicString("A"));
    tarvo::DynamicArray<tarvo::prefab::ActorContactEntry> asymmetric;
    asymmetric.emplace_back();
    for (const char* name : {"A", "B", "C"}) {
        asymmetric[0].actors.push_back(tarvo::DynamicString(name));
    }
    Rows(*editor, [&](ContactTableContext& context) {
        ShowActorContactRows(context, symmetric, true);
        ShowActorContactRows(context, asymmetric, false);
    });
    // Drawing itself extends the entry in place, so that both of a row's name fields have
    // something to edit.
    ASSERT_EQ(symmetric[0].actors.size(), 2u) << "padded to two";
    EXPECT_TRUE(symmetric[0].actors[1].empty());
    EXPECT_EQ(asymmetric[0].actors.size(), 3u) << "the third name stays";
    EXPECT_EQ(_changes, 0) << "padding is no edit";
    // Neither the empty padding nor the third name "C", which is not among the staged names, is
    // tinted: a row judges its two shown names, and an empty one is no unknown actor.
    EXPECT_FALSE(DrawnInColour(kNameConflictColor));

    // Equal rows of the two lists are separate widgets.
    const std::optional<ImVec2> enable = Find(*editor, RowItem(1, "##enable"));
    ASSERT_TRUE(enable.has_value());
    EXPECT_TRUE(Find(*editor, RowItem(-1, "##enable")).has_value());
    Click(*editor, *enable);
    EXPECT_FALSE(symmetric[0].enable);
    EXPECT_TRUE(asymmetric[0].enable);

    // A name no staged actor has is drawn red until a staged one is chosen.
    symmetric[0].actors[0] = tarvo::DynamicString("Gone");
    Idle(*editor);
    EXPECT_TRUE(DrawnInColour(kNameConflictColor));
    const std::optional<ImVec2> first = Find(*editor, RowItem(1, "##a"));
    ASSERT_TRUE(first.has_value());
    // The two choices are the staged names; "Gone" is not offered again, so once replaced it
    // cannot be picked from the list.
    EXPECT_EQ(PickComboItem(Probe(*editor), *first, 1), 2);
    EXPECT_EQ(std::string(symmetric[0].actors[0].begin(), symmetric[0].actors[0].end()), "B");
    Idle(*editor);
    EXPECT_FALSE(DrawnInColour(kNameConflictColor));
}

TEST_F(ContactRowsTest, ASymmetricRowSwitchedToAsymmetricMovesToTheEndOfThatList) {
    TarvoPrefabEditor* editor =
        Open("moves.tarvo_prefab", R"({"actors": {"rigid": [{"name": "A", "renderModel": "./box.obj"},)"
                                   R"( {"name": "B", "renderModel": "./box.obj"}]},)"
                                   R"( "contactFilter": {"actorContactSymmetric": [{"actors": ["A", "B"]}]}})");
    ASSERT_NE(editor, nullptr);
    UseContactFilter();
    Idle(*editor);
    const ImGuiID actorsTab = Hash("Actors", Hash("##ContactFilterTabs", WindowNamed("Contact Filter")->ID));
    // The table's scope lies within the tab's, so both lists share it and only the row number
    // tells them apart.
    const ImGuiID table = Hash("##ActorContacts", actorsTab);
    const std::optional<ImVec2> type = Find(*editor, Hash("##type", Hash(1, table)));
    ASSERT_TRUE(type.has_value());
    // Item 0 of this list is the asymmetric type and item 1 the symmetric one, as the way back
    // below uses.
    EXPECT_EQ(PickComboItem(Probe(*editor), *type, 0), 2);
    const auto& filter = *PrefabOf(*editor).contactFilter;
    ASSERT_TRUE(filter.actorContactSymmetric.has_value()) << "the emptied list stays";
    EXPECT_TRUE(filter.actorContactSymmetric->empty());
    ASSERT_TRUE(filter.actorContactAsymmetric.has_value()) << "created for the move";
    ASSERT_EQ(filter.actorContactAsymmetric->size(), 1u);
    EXPECT_EQ(std::string((*filter.actorContactAsymmetric)[0].actors[1].begin(),
                          (*filter.actorContactAsymmetric)[0].actors[1].end()),
              "B");
    EXPECT_TRUE(AssetOf(*editor).IsDirty());

    // And back, then removed.
    const std::optional<ImVec2> back = Find(*editor, Hash("##type", Hash(-1, table)));
    ASSERT_TRUE(back.has_value());
    PickComboItem(Probe(*editor), *back, 1);
    EXPECT_EQ(filter.actorContactSymmetric->size(), 1u);
    EXPECT_TRUE(filter.actorContactAsymmetric->empty());
    // The entry is back in the symmetric list and has row number 1 again. The button's label is
    // the icon's text, so that is what gets hashed.
    const std::optional<ImVec2> remove = Find(*editor, Hash(icons::kTrash, Hash(1, table)));
    ASSERT_TRUE(remove.has_value());
    Click(*editor, *remove);
    EXPECT_TRUE(filter.actorContactSymmetric->empty());
}

TEST_F(ContactRowsTest, AClearedLayerNameBecomesLayerWhenTheEditEnds) {
    TarvoPrefabEditor* editor = Open("layers.tarvo_prefab", R"({"actors": {"rigid": [{"name": "A"}]}})");
    ASSERT_NE(editor, nullptr);
    tarvo::DynamicArray<tarvo::prefab::LayerContactEntry> layers;
    layers.emplace_back();
    layers[0].layers.push_back(tarvo::DynamicString("x"));
    layers[0].layers.push_back(tarvo::DynamicString("y"));
    // False makes this an asymmetric list, so its first row is -1.
    Rows(*editor, [&](ContactTableContext& context) { ShowLayerContactRows(context, layers, false); });
    const std::optional<ImVec2> field = Find(*editor, RowItem(-1, "##a"));
    ASSERT_TRUE(field.has_value());
    Click(*editor, *field);
    FrameInput input;
    input.mouse = *field;
    input.handleInputs = false;
    // The click may have put the caret before or after the single letter. Backspace removes what
    // stands before it and Delete what stands behind, so together they clear the field either way.
    // Each key is released in a frame of its own to make the next press a new one.
    for (int i = 0; i < 2; ++i) {
        input.keys = {ImGuios::KeyBackspace};
        Frame(*editor, input);
        input.keys.clear();
        Frame(*editor, input);
        input.keys = {ImGuios::KeyDelete};
        Frame(*editor, input);
        input.keys.clear();
        Frame(*editor, input);
    }
    EXPECT_TRUE(layers[0].layers[0].empty()) << "empty while typing";
    // Enter ends the edit. Replacing the empty name any sooner would put "Layer" into the field
    // while the user is still typing a new one.
    input.keys = {kEnterKey};
    Frame(*editor, input);
    input.keys.clear();
    Frame(*editor, input);
    EXPECT_EQ(std::string(layers[0].layers[0].begin(), layers[0].layers[0].end()), "Layer");
    // Only the edited name is replaced; its neighbour keeps its text.
    EXPECT_EQ(std::string(layers[0].layers[1].begin(), layers[0].layers[1].end()), "y");
}

} // namespace
} // namespace ordwin::studio::testing
