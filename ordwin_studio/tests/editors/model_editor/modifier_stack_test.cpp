// The modifier stack panel's edits: adding, dragging rows to new places, removing, the index
// references that follow them, which rows show a method choice and an export button, conflicting
// export paths, "Build/Export All" and presets with their confirmation.

#include <gtest/gtest.h>

#include <fstream>

#include "model_processing_fixture.h"
#include "tarvo_core/utils/format_string.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;
namespace fs = std::filesystem;

// GLFW's Enter.
constexpr int kEnterKey = 257;

// Edits the modifier stack both by calls on the editor and by simulated pointer and key input,
// then checks row order, references, panel text, log lines and the saved pipeline. A pointer test
// draws the window, derives a widget's ID from its label and row id, scans for the point where
// that widget is hovered and presses there. Rows are followed by id or address, because an index
// can name another modifier after an edit. In the longer tests each case starts from the stack the
// one before left, so the order of the cases is part of the test.
int ReferenceIndex(const MeshProcessingModifier& modifier) {
    picojson::value props;
    modifier.GetSelectedMethod()->SavePropsJson(props);
    return static_cast<int>(props.get("referenceIndex").get<int64_t>());
}

// Adds row dragging by the handle labelled "=" and the row ids in their current order.
class ModifierStackTest : public ModelProcessingTest {
protected:
    // Presses the row's handle, drags it to the point and lets go there.
    void Drag(ModelEditor* editor, uint64_t rowId, ImVec2 to) {
        // The scan draws one frame for each grid point, so a step of 8 instead of the default 4
        // halves the frames spent on each line.
        const std::optional<ImVec2> handle = FindInWindow(editor, "Model Processing", StackWidgetId("=", rowId), 8.0f);
        // On failure this leaves only Drag, not the test that called it; the caller's checks on
        // the order of the rows then fail as well.
        ASSERT_TRUE(handle.has_value()) << "row " << rowId;
        Frame(editor, *handle);
        Frame(editor, *handle, true);
        // The pointer has to move beyond ImGui's drag threshold, 6 pixels by default, before a
        // press counts as a drag; 12 is clear of it.
        const ImVec2 moved(handle->x, handle->y + 12.0f);
        Frame(editor, moved, true);
        Frame(editor, moved, true);
        // The pointer rests two frames on the target before release, so the list has been drawn
        // with the pointer there when the button goes up.
        Frame(editor, to, true);
        Frame(editor, to, true);
        Frame(editor, to, false);
        Frame(editor);
        // An id of 0 means that no row is being dragged. A drag left open would carry over into
        // the next case.
        EXPECT_EQ(editor->ModifierDragState().draggedId, 0u);
    }
    // The top of the first row, where the pointer finds its handle.
    ImVec2 TopOfList(ModelEditor* editor) {
        // FindInWindow scans from the top down and returns its first hit, so the point lies near
        // the upper edge of the handle. It is looked up anew for each drag, since another row may
        // be first by then.
        const std::optional<ImVec2> first =
            FindInWindow(editor, "Model Processing", StackWidgetId("=", editor->GetModifiers()[0]->id), 8.0f);
        EXPECT_TRUE(first.has_value());
        // The fallback point lets a function with a return value go on after the failed check.
        return first.value_or(ImVec2(0.0f, 0.0f));
    }
    std::vector<uint64_t> Ids(const ModelEditor& editor) {
        std::vector<uint64_t> ids;
        for (const auto& modifier : editor.GetModifiers()) {
            ids.push_back(modifier->id);
        }
        return ids;
    }
};

TEST_F(ModifierStackTest, EditsKeepTheStackAndItsReferencesInStep) {
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    // 0 source, 1 remesh, 2 edge flip against 1, 3 export, 4 a second source.
    for (const char* entry : {"Source from Render Model", "Remesh", "Refine Mesh", "Export Mesh File",
                              "Source from Tarvo Model"}) {
        ASSERT_TRUE(editor->AddModifier(entry, 99));
    }
    ASSERT_TRUE(At(*editor, 2).SelectMethod("Edge Flip Optimization"));
    SetProps(At(*editor, 2), R"({"referenceIndex": 1})");
    // Taken once, before any edit: ids[3] stays the export and ids[4] the second source wherever
    // they move.
    const std::vector<uint64_t> ids = Ids(*editor);
    // The stack holds pointers, so reordering it leaves the modifier at its address and this stays
    // usable through all the cases.
    MeshProcessingModifier* flip = &At(*editor, 2);
    // Widget IDs are seeded with the window's ID, which exists only after the window was drawn
    // once.
    Frame(editor);

    // The reference is an index that must keep pointing at the same remesh. It goes from 1 to 2
    // when the export lands above it, to 3 with the second source on top, to 4 when the edge flip
    // itself moves up, to 5 with the insertion, and to -1 once the remesh is gone. Moves of a
    // modifier that is not a source to place 0 end at place 1, below the leading source.
    const struct {
        const char* what;
        std::function<void()> edit;
        std::vector<std::string> names;
        int reference;
        std::pair<LogChannel, std::string> logged;
    } cases[] = {
        {"an unknown entry changes nothing", [&] { EXPECT_FALSE(editor->AddModifier("Bogus Entry", 0)); },
         {"Source from Render Model", "Remesh", "Refine Mesh", "Export Mesh File", "Source from Tarvo Model"}, 1,
         {LogChannel::Warning, "Add modifier: unknown modifier type 'Bogus Entry'."}},
        {"an export dragged to the top lands below the first", [&] { Drag(editor, ids[3], TopOfList(editor)); },
         {"Source from Render Model", "Export Mesh File", "Remesh", "Refine Mesh", "Source from Tarvo Model"}, 2, {}},
        {"a source dragged to the top lands there", [&] { Drag(editor, ids[4], TopOfList(editor)); },
         {"Source from Tarvo Model", "Source from Render Model", "Export Mesh File", "Remesh", "Refine Mesh"}, 3, {}},
        {"a drop on its own place changes nothing",
         [&] {
             const std::optional<ImVec2> own =
                 FindInWindow(editor, "Model Processing", StackWidgetId("=", ids[1]), 8.0f);
             ASSERT_TRUE(own.has_value());
             // The drag leaves the handle by 12 pixels and comes back to 2 below it, so a real
             // drag takes place and still ends on the same row.
             Drag(editor, ids[1], ImVec2(own->x, own->y + 2.0f));
         },
         {"Source from Tarvo Model", "Source from Render Model", "Export Mesh File", "Remesh", "Refine Mesh"}, 3, {}},
        {"moved up by a call", [&] { editor->MoveModifier(4, 0); },
         {"Source from Tarvo Model", "Refine Mesh", "Source from Render Model", "Export Mesh File", "Remesh"}, 4, {}},
        {"inserted above, the reference follows", [&] { EXPECT_TRUE(editor->AddModifier("Wrap Mesh", 1)); },
         {"Source from Tarvo Model", "Wrap Mesh", "Refine Mesh", "Source from Render Model", "Export Mesh File",
          "Remesh"},
         5, {}},
        {"a move outside the stack is ignored", [&] { editor->MoveModifier(17, 0); },
         {"Source from Tarvo Model", "Wrap Mesh", "Refine Mesh", "Source from Render Model", "Export Mesh File",
          "Remesh"},
         5, {}},
        {"its reference removed: the preceding source", [&] { editor->RemoveModifier(5); },
         {"Source from Tarvo Model", "Wrap Mesh", "Refine Mesh", "Source from Render Model", "Export Mesh File"}, -1,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.edit();
        EXPECT_EQ(Names(*editor), c.names);
        EXPECT_EQ(ReferenceIndex(*flip), c.reference);
        // Cases with an empty text make no claim about the log.
        if (!c.logged.second.empty()) {
            EXPECT_TRUE(Logged(c.logged.first, c.logged.second));
        }
    }
    // A collapsed row does not draw its properties, so the text to look for would be missing from
    // the panel.
    flip->collapsed = false;
    EXPECT_NE(PanelText(editor).find("Preceding Source"), std::string::npos) << "its panel names the reference";
    // The edits were saved as they happened.
    ProcessingPipeline saved;
    tarvo::Error error;
    ASSERT_TRUE(LoadProcessingPipeline(editor->GetAttachedPipelinePath(), editor->GetAttachedPipelinePath(), saved,
                                       error));
    // There were six entries after Wrap Mesh was added, less the removed remesh; no save is called
    // for in this test.
    EXPECT_EQ(saved.modifiers.size(), 5u);
    EXPECT_EQ(saved.modifiers[1]->name, "Wrap Mesh");
}

TEST_F(ModifierStackTest, ARemovalCancelsItsHausdorffJob) {
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->AddModifier("Remesh", 0));
    ASSERT_TRUE(editor->AddModifier("Refine Mesh", 1));
    const tarvo::MeshData big = tarvo::MakeMeshData(tarvo::mesh::testing::Icosphere(5, 1.0f).View());
    const tarvo::MeshData small = tarvo::MakeMeshData(tarvo::mesh::testing::Icosphere(4, 1.0f).View());
    // The ids are read before the removal, after which the kept modifier sits at index 0.
    const uint64_t removed = At(*editor, 0).id;
    const uint64_t kept = At(*editor, 1).id;
    // The generations are set by hand because no stage is run here; the meshes are passed straight
    // to the jobs.
    At(*editor, 0).generation = 1;
    At(*editor, 1).generation = 2;
    editor->KickoffModifierHausdorff(At(*editor, 0), big, small);
    // A second job for the same modifier, so that the removal has more than one to cancel.
    editor->KickoffModifierHausdorff(At(*editor, 0), big, small);
    editor->RemoveModifier(0);
    // Jobs run in order: once the kept one's result is in, the removed one's would be too.
    editor->KickoffModifierHausdorff(At(*editor, 0), small, small);
    std::vector<HausdorffResult> results;
    // Polls for at least 40 seconds (20000 waits of 2 ms) before giving up.
    for (int i = 0; i < 20000; ++i) {
        {
            // Another thread may fill the inbox, so the results are copied under the lock and
            // looked at after it is released.
            std::lock_guard<std::mutex> lock(editor->GetHausdorffInbox()->mutex);
            results = editor->GetHausdorffInbox()->results;
        }
        if (!results.empty() && results.back().modifierId == kept) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Without this the loop below would pass on an empty list and prove nothing.
    ASSERT_FALSE(results.empty());
    for (const HausdorffResult& result : results) {
        EXPECT_NE(result.modifierId, removed);
    }
}

TEST_F(ModifierStackTest, RowsShowWhatTheirMethodsOffer) {
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    const struct {
        const char* entry;
        bool methodCombo;
        bool exportButton;
    } rows[] = {
        {"Apply SRT Transformation", false, false},
        {"Remesh", true, false},
        {"Export Mesh File", false, true},
        {"Export Tarvo Model", false, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.entry);
        // Each entry is looked at alone, so a combo or button found in the text can only belong to
        // it.
        while (!editor->GetModifiers().empty()) {
            editor->RemoveModifier(0);
        }
        ASSERT_TRUE(editor->AddModifier(row.entry, 0));
        At(*editor, 0).collapsed = false;
        Frame(editor);
        const std::string text = PanelText(editor);
        // ImGui's text log puts a combo's value in braces before its label, so this finds the
        // Method combo and not some other use of the word.
        EXPECT_EQ(text.find("} Method\n") != std::string::npos, row.methodCombo) << text;
        const size_t generate = text.find("[ Generate ] [ Save ]");
        ASSERT_NE(generate, std::string::npos) << text;
        // Takes just the line with the row's buttons, so an "[ Export ]" drawn elsewhere is not
        // counted. If the line is the last one, the length runs past the end and substr stops
        // there.
        const std::string buttons = text.substr(generate, text.find('\n', generate) - generate);
        EXPECT_EQ(buttons.find("[ Export ]") != std::string::npos, row.exportButton) << buttons;
    }
}

// Unticking "Relative to Mesh Size" under a generated input keeps the edge length: the default
// 2.5 % of a sphere 0.2 m across becomes 5 mm (not 25 mm), and the remesh comes out as fine.
TEST_F(ModifierStackTest, UntickingRelativeSizeKeepsTheRemeshsEdgeLength) {
    const fs::path ball = _family / "render" / "ball.obj";
    tarvo::Error written;
    // The radius of 0.1 gives the ball 0.2 m across on which the expected edge length rests.
    WriteMeshObj(ball.string(), tarvo::MakeMeshData(tarvo::mesh::testing::Icosphere(3, 0.1f).View()), written);
    ASSERT_TRUE(written.IsOK()) << written.GetMessage();
    ModelEditor* editor = Open(ball);
    ASSERT_NE(editor, nullptr);
    // The stack is emptied first so that the source and the remesh are sure to be at 0 and 1.
    while (!editor->GetModifiers().empty()) {
        editor->RemoveModifier(0);
    }
    ASSERT_TRUE(editor->AddModifier("Source from Render Model", 0));
    ASSERT_TRUE(editor->AddModifier("Remesh", 1));
    editor->GenerateModifier(1);
    ASSERT_TRUE(WaitForBatch());
    // Positions are flat floats, three to a vertex.
    const size_t relativeVertices = At(*editor, 1).stageBuffer.sections.at(0).positions.size() / 3;

    At(*editor, 1).collapsed = false;
    Frame(editor);
    const std::optional<ImVec2> box =
        FindInWindow(editor, "Model Processing", StackWidgetId("Relative to Mesh Size", At(*editor, 1).id));
    ASSERT_TRUE(box.has_value());
    Click(editor, *box);
    picojson::value props;
    At(*editor, 1).GetSelectedMethod()->SavePropsJson(props);
    EXPECT_FALSE(props.get("relativeToMeshSize").get<bool>());
    EXPECT_NEAR(props.get("edgeSize").get<double>(), 0.005, 1e-6) << "metres, 2.5 % of the 0.2 m sphere";
    const std::string text = PanelText(editor);
    // The panel shows millimetres while the property is saved in metres: 0.005 appears as 5.0000.
    EXPECT_NE(text.find("5.0000"), std::string::npos) << text;

    editor->GenerateModifier(1);
    ASSERT_TRUE(WaitForBatch());
    const size_t absoluteVertices = At(*editor, 1).stageBuffer.sections.at(0).positions.size() / 3;
    // The tolerance of a tenth leaves room for small differences between the two runs, yet an edge
    // five times as long (25 mm) would give far fewer vertices and fail.
    EXPECT_NEAR(static_cast<double>(absoluteVertices), static_cast<double>(relativeVertices),
                0.1 * static_cast<double>(relativeVertices));
}

TEST_F(ModifierStackTest, ExportsOnOneNormalisedPathConflict) {
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    // Four exports, one for each column of the table; index 9 appends them.
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(editor->AddModifier("Export Mesh File", 9));
    }
    const std::string folder = (_workspace / "out").string();
    // The paths are compared by their normalised spelling: neither "out" nor "x" exists on disk,
    // yet x/../a.glb equals a.glb, and a.glb differs from A.glb. A disabled export neither gets a
    // flag nor causes one, so in the third case only 0 and 2 conflict. Empty paths never match
    // each other.
    const struct {
        const char* what;
        std::vector<std::string> paths;
        std::vector<bool> enabled;
        std::vector<bool> conflicts;
    } cases[] = {
        {"one file spelled two ways", {folder + "/a.glb", folder + "/x/../a.glb", folder + "/b.glb", ""},
         {true, true, true, true}, {true, true, false, false}},
        {"letter case differs", {folder + "/a.glb", folder + "/A.glb", folder + "/b.glb", ""},
         {true, true, true, true}, {false, false, false, false}},
        {"a disabled export does not count", {folder + "/a.glb", folder + "/a.glb", folder + "/a.glb", ""},
         {true, false, true, true}, {true, false, true, false}},
        {"empty paths do not conflict", {"", "", folder + "/c.glb", ""}, {true, true, true, true},
         {false, false, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (size_t i = 0; i < 4; ++i) {
            SetProps(At(*editor, i), tarvo::FormatString(R"({"path": "%s"})", c.paths[i].c_str()));
            At(*editor, i).enabled = c.enabled[i];
        }
        // The result holds one flag for each stack index, so the whole vector is compared and a
        // flag on the wrong row fails too.
        EXPECT_EQ(editor->FindOutputPathConflicts(), c.conflicts);
    }
}

TEST_F(ModifierStackTest, BuildAllIsOfferedForAnySourceEvenADisabledOne) {
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->AddModifier("Remesh", 0));
    // Without a drawn window the ID below would be 0, and the search would find nothing for that
    // reason instead of for the disabled button.
    Frame(editor);
    // The ID depends on the window and the labels alone, so it still fits after the source is
    // inserted. The wide button is found with a step of 40.
    const ImGuiID button = StackWidgetId("Build/Export All");
    EXPECT_FALSE(FindInWindow(editor, "Model Processing", button, 40.0f).has_value()) << "no source: disabled";
    ASSERT_TRUE(editor->AddModifier("Source from Render Model", 0));
    // The button looks only for the presence of a source; whether one is enabled is decided after
    // the click, which ends in a warning and no batch.
    At(*editor, 0).enabled = false;
    const std::optional<ImVec2> at = FindInWindow(editor, "Model Processing", button, 40.0f);
    ASSERT_TRUE(at.has_value());
    Click(editor, *at);
    EXPECT_TRUE(Logged(LogChannel::Warning, "Build/Export All: no enabled source to build from."));
    EXPECT_FALSE(_studio->IsTaskBatchRunning());
}

TEST_F(ModifierStackTest, PresetsReplaceTheStackAfterConfirmation) {
    const fs::path preset = _workspace / "presets" / "Two_Steps.json";
    fs::create_directories(preset.parent_path());
    std::ofstream(preset) << R"({"description": "two", "modifiers": [
        {"modifier": "Source from Render Model", "method": "From Model Viewer", "properties": {}},
        {"modifier": "Wrap Mesh", "method": "Convex Hull", "properties": {}}]})";
    // This is the place where the editor looks for the sphere's pipeline, so the unreadable
    // content has to be there before the file is opened.
    const fs::path pipeline = _family / "intermediates" / "sphere.StudioProcessing.json";
    fs::create_directories(pipeline.parent_path());
    std::ofstream(pipeline) << "not a pipeline";
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->HasPipelineLoadFailed());

    const std::string loaded =
        "Loaded processing pipeline from '" + preset.string() + "' (2 modifiers).";
    {
        SCOPED_TRACE("an empty stack without asking; the failed file becomes writable");
        // The failed load left the stack empty, so there is nothing to lose and the preset is
        // applied without a question.
        editor->ApplyPreset(preset.string());
        EXPECT_FALSE(editor->IsPresetReplacementPending());
        EXPECT_EQ(Names(*editor), (std::vector<std::string>{"Source from Render Model", "Wrap Mesh"}));
        EXPECT_TRUE(Logged(LogChannel::Info, loaded));
        EXPECT_FALSE(editor->HasPipelineLoadFailed());
        ProcessingPipeline saved;
        tarvo::Error error;
        // The same file that could not be read at the start now loads with both modifiers, so
        // applying the preset also wrote it.
        EXPECT_TRUE(LoadProcessingPipeline(pipeline.string(), pipeline, saved, error)) << error.GetMessage();
        EXPECT_EQ(saved.modifiers.size(), 2u);
    }
    // A third entry makes the stack non-empty, which brings up the question, and lets the counts
    // tell a kept stack (3) from a replaced one (2).
    ASSERT_TRUE(editor->AddModifier("Remesh", 9));
    {
        SCOPED_TRACE("Enter answers No");
        editor->ApplyPreset(preset.string());
        EXPECT_TRUE(editor->IsPresetReplacementPending());
        // The modal is drawn before the key is pressed, so Enter reaches the open question.
        Frame(editor);
        Frame(editor);
        ImGuiWindow* modal = ImGui::FindWindowByName("Replace Pipeline");
        ASSERT_NE(modal, nullptr);
        EXPECT_TRUE(modal->Active);
        Frame(editor, ImVec2(-50.0f, -50.0f), false, {kEnterKey});
        // A frame without the key releases it, so it is not still held when the next block opens
        // the modal again.
        Frame(editor);
        EXPECT_FALSE(editor->IsPresetReplacementPending());
        EXPECT_EQ(Names(*editor).size(), 3u);
    }
    {
        SCOPED_TRACE("Yes replaces it");
        editor->ApplyPreset(preset.string());
        Frame(editor);
        ImGuiWindow* modal = ImGui::FindWindowByName("Replace Pipeline");
        ASSERT_NE(modal, nullptr);
        // The button sits directly in the modal, so its ID is seeded with the modal's own window
        // ID, without the section and row IDs that StackWidgetId adds.
        const std::optional<ImVec2> yes = FindInWindow(editor, "Replace Pipeline", ImHashStr("Yes", 0, modal->ID));
        ASSERT_TRUE(yes.has_value());
        Click(editor, *yes);
        EXPECT_FALSE(editor->IsPresetReplacementPending());
        EXPECT_EQ(Names(*editor), (std::vector<std::string>{"Source from Render Model", "Wrap Mesh"}));
    }
    {
        SCOPED_TRACE("a preset that does not load");
        const fs::path broken = _workspace / "presets" / "Broken.json";
        std::ofstream(broken) << "{";
        editor->ApplyPreset(broken.string());
        // Answers the question by a call instead of a click, since the modal itself was covered
        // above. The file is cut-off JSON, and its failure must leave the two modifiers in place.
        editor->AnswerPresetReplacement(true);
        EXPECT_TRUE(Logged(LogChannel::Warning, "Failed to load preset pipeline '" + broken.string() + "'."));
        EXPECT_EQ(Names(*editor).size(), 2u);
    }
}

} // namespace
} // namespace ordwin::studio::testing
