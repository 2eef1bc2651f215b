/*
 * Drives the undo history through a small text editor and checks its snapshots, indices and saved
 * mark after edits, undos and redos. The history never holds the text itself: it reads it through
 * a capture callable and writes it back through a restore callable. An edit therefore changes the
 * text first, then marks the change, then commits it, either directly or once the pointer is up.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/undo_history.h"

namespace ordwin::studio {
namespace {

// An editor whose state is one text; restores are recorded as they arrive.
struct TextEditor {
    std::string text = "s0";
    int selection = -1;
    // Grows only when the history calls restore, so an unchanged size shows that an undo or redo
    // did nothing.
    std::vector<std::pair<std::string, int>> restored;
    UndoHistory history;

    explicit TextEditor(size_t depth = 100) {
        // Both callables hold this, so the editor must stay where it was built. Initialising
        // already captures "s0" as snapshot 0.
        history.Initialize([this] { return text; },
                           [this](const std::string& state, int sel) {
                               restored.emplace_back(state, sel);
                               text = state;
                           },
                           depth);
    }
    void Edit(const std::string& value) {
        text = value;
        history.MarkChanged();
        history.Commit();
    }
};

TEST(UndoHistory, FreshHistoryIsSavedWithNothingToUndo) {
    TextEditor editor;
    EXPECT_FALSE(editor.history.CanUndo());
    EXPECT_FALSE(editor.history.CanRedo());
    EXPECT_TRUE(editor.history.IsAtSavedState());
    EXPECT_EQ(editor.history.GetSnapshots().size(), 1u);
}

TEST(UndoHistory, UndoAndRedoRestoreSnapshotsAndSelection) {
    TextEditor editor;
    editor.history.SetSelectionCallback([&editor] { return editor.selection; });
    // Set before the edit, because the selection is captured together with the text.
    editor.selection = 7;
    editor.Edit("s1");
    editor.history.Undo();
    ASSERT_EQ(editor.restored.size(), 1u);
    // The first snapshot was taken before the selection callable existed.
    EXPECT_EQ(editor.restored[0], std::make_pair(std::string("s0"), -1));
    EXPECT_TRUE(editor.history.IsAtSavedState());
    EXPECT_FALSE(editor.history.CanUndo());
    editor.history.Undo(); // at the oldest: nothing happens
    EXPECT_EQ(editor.restored.size(), 1u);

    editor.history.Redo();
    ASSERT_EQ(editor.restored.size(), 2u);
    EXPECT_EQ(editor.restored[1], std::make_pair(std::string("s1"), 7));
    EXPECT_FALSE(editor.history.IsAtSavedState());
    editor.history.Redo(); // at the newest: nothing happens
    EXPECT_EQ(editor.restored.size(), 2u);
}

TEST(UndoHistory, NewEditAfterUndoPastTheSaveForgetsTheSavedState) {
    TextEditor editor;
    for (const char* value : {"s1", "s2", "s3"}) {
        editor.Edit(value);
    }
    editor.history.MarkSaved();
    EXPECT_EQ(editor.history.GetSavedIndex(), 3);
    editor.history.Undo();
    editor.history.Undo();
    // The two undos led from index 3 to 1. This edit cuts off "s2" and "s3", the saved one,
    // leaving "s0", "s1" and "other".
    editor.Edit("other");
    EXPECT_EQ(editor.history.GetSavedIndex(), -1);
    EXPECT_EQ(editor.history.GetSnapshots().size(), 3u);
    editor.history.Undo();
    editor.history.Undo();
    EXPECT_FALSE(editor.history.IsAtSavedState());
}

TEST(UndoHistory, DepthDropsOldestAndShiftsTheSavedMark) {
    const struct {
        int savedAt;
        int savedAfter;
    } cases[] = {{0, -1}, {5, 4}, {99, 98}};
    for (const auto& c : cases) {
        // Saved at 0 is the state the history was initialised with.
        TextEditor editor(100);
        // The 99 edits and the initial snapshot fill the depth of 100 exactly, with nothing
        // dropped yet.
        for (int i = 1; i < 100; ++i) {
            editor.Edit("s" + std::to_string(i));
            if (i == c.savedAt) {
                editor.history.MarkSaved();
            }
        }
        ASSERT_EQ(editor.history.GetSnapshots().size(), 100u);
        // Dropping "s0" moves each remaining snapshot down by one: a save at 5 is now at 4, and a
        // save at 0 is gone, giving -1.
        editor.Edit("s100"); // the 101st capture
        EXPECT_EQ(editor.history.GetSnapshots().size(), 100u) << c.savedAt;
        EXPECT_EQ(editor.history.GetSnapshots().front().state, "s1") << c.savedAt;
        EXPECT_EQ(editor.history.GetCurrentIndex(), 99) << c.savedAt;
        EXPECT_EQ(editor.history.GetSavedIndex(), c.savedAfter) << c.savedAt;
    }
}

TEST(UndoHistory, DragBecomesOneStepOnceThePointerIsUp) {
    TextEditor editor;
    for (const char* value : {"d1", "d2", "d3"}) {
        editor.text = value;
        editor.history.MarkChanged();
        // True means the pointer is still down, so the change stays marked but uncommitted.
        editor.history.CommitIfSettled(true);
    }
    EXPECT_EQ(editor.history.GetSnapshots().size(), 1u);
    editor.history.CommitIfSettled(false);
    // The first settled call used up the mark, so this one adds no second step.
    editor.history.CommitIfSettled(false);
    ASSERT_EQ(editor.history.GetSnapshots().size(), 2u);
    EXPECT_EQ(editor.history.GetSnapshots().back().state, "d3");
}

TEST(UndoHistory, MarkedEditIsDroppedByUndo) {
    TextEditor editor;
    editor.Edit("s1");
    editor.text = "pending";
    editor.history.MarkChanged();
    editor.history.Undo();
    // Had the mark outlived the undo, a commit here would cut "s1" off from redo.
    editor.history.CommitIfSettled(false);
    EXPECT_EQ(editor.history.GetSnapshots().size(), 2u);
    EXPECT_TRUE(editor.history.CanRedo());
}

TEST(UndoHistory, UninitialisedHistoryDoesNothing) {
    UndoHistory history;
    history.MarkChanged();
    history.Commit();
    history.CommitIfSettled(false);
    history.Undo();
    history.Redo();
    EXPECT_FALSE(history.IsEnabled());
    EXPECT_FALSE(history.CanUndo());
    EXPECT_FALSE(history.CanRedo());
    EXPECT_TRUE(history.GetSnapshots().empty());
    // No capture callable: nothing counts as saved.
    history.Reset();
    // -1 also stands for a forgotten save, yet an empty history must not pass as saved.
    EXPECT_EQ(history.GetCurrentIndex(), -1);
    EXPECT_FALSE(history.IsAtSavedState());
}

} // namespace
} // namespace ordwin::studio
