// The model editor's STEP models: tessellated by the stand-in helper in a batch and shown in the
// viewport, failures logged, references tessellated in turn, and completions that find their
// tab or reference gone. Built only where Open CASCADE is found, as the helper's STEP reader is.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "assets/cad_model_asset.h"
#include "model_editor_test_util.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;
namespace fs = std::filesystem;

// Opens and regenerates STEP models in a running studio and follows each tessellation from its
// request to the completion that fills the display, or finds its target gone. Each test is a list
// of steps for RunSteps, where a step returning false is run again later, so waiting is written as
// a step that returns its condition. State passes between steps through locals captured by
// reference. References are looked up again by id, since their cards can move or go while a batch
// runs.
const fs::path kBoxStep = fs::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "data" / "step" / "box_100x200x300.step";

// The pixels that differ between two captures of one size by more than dithering.
int ChangedPixels(const Capture& a, const Capture& b) {
    // A size mismatch or an empty capture gives -1, so a test that asks for more than some number
    // of changed pixels fails instead of reading outside an image.
    if (a.width != b.width || a.height != b.height || a.rgba.empty()) {
        return -1;
    }
    int changed = 0;
    for (int y = 0; y < a.height; ++y) {
        for (int x = 0; x < a.width; ++x) {
            const uint8_t* p = a.Pixel(x, y);
            const uint8_t* q = b.Pixel(x, y);
            // Adds up the differences of red, green and blue and ignores alpha. Differences of 5,
            // 5 and 5 make 15 and do not count; 6, 5 and 5 make 16 and do.
            changed += std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > 15 ? 1 : 0;
        }
    }
    return changed;
}

// Each test gets its own copy of the box in the workspace, in a family folder "part" with a "cad"
// subfolder, so the file in the source tree is never the one opened.
class ModelEditorStepTest : public AssetStudioTest {
protected:
    void SetUp() override {
        AssetStudioTest::SetUp();
        _step = _workspace / "part" / "cad" / "part.step";
        // copy_file does not create missing folders, so this has to come first.
        fs::create_directories(_step.parent_path());
        fs::copy_file(kBoxStep, _step);
    }
    bool ConsoleLogged(TestStudio& studio, LogChannel channel, const std::string& text) {
        return ConsoleHas(studio, channel, text);
    }
    fs::path _step;
};

TEST_F(ModelEditorStepTest, AStepModelIsTessellatedInABatchAndShown) {
    TestStudio studio;
    ModelEditor* editor = nullptr;
    // Filled by capture callbacks that run after the step that asked for them has returned, so
    // they live outside the steps.
    Capture empty;
    Capture shown;
    bool captured = false;
    RunSteps(studio, {
        [&](TestStudio& s) {
            s.OpenFile(tarvo::Path(_step));
            editor = LastModelEditor(s);
            EXPECT_NE(editor, nullptr);
            // Opening the file starts the batch by itself, within the same call.
            EXPECT_TRUE(s.IsTaskBatchRunning());
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Info,
                                   "Requesting CAD tessellation: " + _step.string() +
                                       " (linear=0.0500, angular=0.2500)"));
            // Nothing shows until the batch completes.
            s.RequestFrameCapture([&](int w, int h, std::vector<uint8_t> rgba) {
                empty = {w, h, std::move(rgba)};
                captured = true;
            });
            return editor != nullptr;
        },
        [&](TestStudio& s) { return captured && !s.IsTaskBatchRunning(); },
        [&](TestStudio& s) {
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Info, "Async task succeeded"));
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Info, "Tessellate part.step"));
            // The box measures 100 x 200 x 300 mm and is shown in metres, hence 0.1 x 0.2 x 0.3.
            EXPECT_TRUE(HasLine(editor->CadDisplay().stats.displayText, "AABB (m):     0.1000 x 0.2000 x 0.3000"))
                << editor->CadDisplay().stats.displayText;
            EXPECT_NE(editor->CadDisplay().surfaceObject, nullptr);
            EXPECT_FALSE(editor->GetCadModelAsset()->GetMeshSections().empty());
            editor->CadScale() = tarvo::NdArray<float, 3>{{2, 2, 2}};
            // The new scale is applied to the sections already there: the doubled size is read in
            // the same step, with no wait for another batch.
            editor->ApplyCadTransform();
            EXPECT_TRUE(HasLine(editor->CadDisplay().stats.displayText, "AABB (m):     0.2000 x 0.4000 x 0.6000"));
            return true;
        },
        // The camera glides to the box in 0.2 s.
        [&](TestStudio& s) { return s.frames > 60; },
        [&](TestStudio& s) {
            // Still true from the first capture. Without the reset the last step would pass at
            // once and the comparison could run on an empty image.
            captured = false;
            s.RequestFrameCapture([&](int w, int h, std::vector<uint8_t> rgba) {
                shown = {w, h, std::move(rgba)};
                captured = true;
            });
            return true;
        },
        [&](TestStudio&) { return captured; },
    });
    EXPECT_GT(ChangedPixels(empty, shown), 2000);
}

TEST_F(ModelEditorStepTest, AFailedTessellationLeavesTheSectionsAndLogsWhy) {
    const fs::path bad = _workspace / "bad" / "bad.step";
    fs::create_directories(bad.parent_path());
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // the file is opened.
    std::ofstream(bad) << "this is not a STEP file\n";
    TestStudio studio;
    ModelEditor* editor = nullptr;
    RunSteps(studio, {
        [&](TestStudio& s) {
            s.OpenFile(tarvo::Path(bad));
            editor = LastModelEditor(s);
            return editor != nullptr;
        },
        [&](TestStudio& s) { return !s.IsTaskBatchRunning(); },
        [&](TestStudio& s) {
            EXPECT_TRUE(editor->GetCadSourceSections().empty());
            // "No mesh." has 8 characters, so its first occurrence at size - 8 means the text ends
            // with it.
            EXPECT_EQ(editor->CadDisplay().stats.displayText.find("No mesh."), editor->CadDisplay().stats.displayText.size() - 8);
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Error, "Failed to tessellate CAD model: " + bad.string()));
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Error, "[TARVO ERROR] "));
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Warning, "CAD tessellation produced no geometry; viewport left empty."));
            // While a batch runs another request is refused, not queued.
            editor->RegenerateCadModel();
            // The first request is accepted because the failed batch has ended, and it then blocks
            // the second one. The last step waits for it, so the studio does not stop in the
            // middle of a batch.
            EXPECT_TRUE(s.IsTaskBatchRunning());
            editor->RegenerateCadModel();
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Warning,
                                   "CAD tessellation not started: another async task is already running."));
            return true;
        },
        [&](TestStudio& s) { return !s.IsTaskBatchRunning(); },
    });
}

TEST_F(ModelEditorStepTest, CompletionsFindTheirTabOrReferenceGone) {
    TestStudio studio;
    ModelEditor* editor = nullptr;
    // Read after its tab has been closed, to see whether the completion still wrote sections into
    // it.
    CadModelAsset* asset = nullptr;
    uint64_t referenceId = 0;
    uint64_t blankId = 0;
    RunSteps(studio, {
        [&](TestStudio& s) {
            s.OpenFile(tarvo::Path(_step));
            editor = LastModelEditor(s);
            asset = editor->GetCadModelAsset();
            EXPECT_TRUE(s.IsTaskBatchRunning());
            // The tab goes while its tessellation runs: the completion must do nothing.
            s.CloseEditor(0);
            return true;
        },
        [&](TestStudio& s) { return !s.IsTaskBatchRunning(); },
        [&](TestStudio& s) {
            EXPECT_TRUE(asset->GetMeshSections().empty());
            EXPECT_FALSE(ConsoleHas(s, LogChannel::Warning, "CAD tessellation produced no geometry"));
            // A STEP reference waits for a frame without a batch, then tessellates in its own.
            WriteGlbCube(_workspace / "part" / "render" / "part.glb", 1.0f);
            // Opened as a render model, so the batches that follow belong to the reference and not
            // to a STEP model of the editor's own.
            s.OpenFile(tarvo::Path(_workspace / "part" / "render" / "part.glb"));
            editor = LastModelEditor(s);
            return editor != nullptr;
        },
        [&](TestStudio& s) { return !s.IsTaskBatchRunning(); },
        [&](TestStudio& s) {
            ReferenceModel& reference = editor->AddReferenceModel(false);
            reference.type = AssetKind::CadModel;
            reference.path = _step.string();
            editor->ReloadReferenceModel(reference, true);
            EXPECT_TRUE(reference.cadTessellationPending);
            // The id is kept and not the reference, because adding or moving cards may change
            // where the entries are stored.
            referenceId = reference.id;
            (void)s;
            return true;
        },
        [&](TestStudio& s) {
            // Holds the sequence until the batch has really started, so that the cards are
            // reordered while it runs and not before.
            if (!s.IsTaskBatchRunning()) {
                return false;
            }
            // Cards may be reordered while it runs: the result finds its card by id.
            blankId = editor->AddReferenceModel(false).id;
            // Moves the STEP card from 0 to 1 and leaves the blank one at 0. A result delivered by
            // position would land on the blank card.
            editor->MoveReferenceModel(0, 1);
            return true;
        },
        [&](TestStudio& s) {
            // The flag means waiting for a batch, so it is already down while the batch is still
            // running. This check repeats each time the step is tried.
            EXPECT_FALSE(editor->FindReferenceModel(referenceId)->cadTessellationPending);
            return !s.IsTaskBatchRunning();
        },
        [&](TestStudio& s) {
            EXPECT_TRUE(ConsoleHas(s, LogChannel::Info, "Tessellating CAD Reference Model") ||
                        ConsoleHas(s, LogChannel::Info, "Tessellate part.step"));
            ReferenceModel* reference = editor->FindReferenceModel(referenceId);
            EXPECT_TRUE(HasLine(reference->stats.displayText, "AABB (m):     0.1000 x 0.2000 x 0.3000"))
                << reference->stats.displayText;
            EXPECT_NE(reference->surfaceObject, nullptr);
            EXPECT_EQ(editor->GetReferenceModels()[1].id, referenceId);
            EXPECT_EQ(editor->FindReferenceModel(blankId)->surfaceObject, nullptr);
            // Removed while its tessellation runs: the result is dropped.
            reference->path = _step.string();
            editor->ReloadReferenceModel(*reference, false);
            return true;
        },
        [&](TestStudio& s) {
            if (!s.IsTaskBatchRunning()) {
                return false;
            }
            // Index 1 is the STEP card since the move above.
            editor->RemoveReferenceModel(1);
            return true;
        },
        [&](TestStudio& s) { return !s.IsTaskBatchRunning(); },
        [&](TestStudio&) {
            EXPECT_EQ(editor->GetReferenceModels().size(), 1u);
            // The blank card is the one left, now the only entry a misdirected result could reach.
            const ReferenceModel* blank = editor->FindReferenceModel(blankId);
            EXPECT_TRUE(blank != nullptr && blank->sections.empty()) << "the dropped result went nowhere";
            return true;
        },
    });
}

} // namespace
} // namespace ordwin::studio::testing
