// The generation cascade on a stack over the 2 m sphere: only the stale stages of a chain run, as
// one batch; failures, cancelling and a refused batch keep the old outputs; every regenerated
// stage shows the Hausdorff distance between its input and output, the old one until then.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <mutex>

#include "child_processes.h"
#include "model_processing_fixture.h"
#include "tarvo_core/utils/format_string.h"
#include "tarvo_mesh/mesh_statistics.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::LogChannel;

// Drives an editor's modifier stack by calling GenerateModifier on one stage, waiting for the
// batch and reading what it left: the task count, the modifiers' generation numbers, the console
// lines, and the sections and statistics text of the stage buffers. A generation number that moved
// means a new output, one that stayed means the old output was kept. Distances take a second path:
// comparisons put their results in the editor's Hausdorff inbox, and DrainHausdorffInbox moves
// them into the statistics. So the tests wait for the batch first and for a distance afterwards.
constexpr const char* kIsotropic = "Incremental Isotropic Remesh";
constexpr const char* kAcvd = "Approx Centroidal Voronoi Diagram (ACVD)";
// The line names the stage Generate was called on, so this constant fits requests on the export
// only; the edge flip test spells out its own line for 'Refine Mesh'.
constexpr const char* kNothingToDo =
    "Nothing to do: 'Export Mesh File' is already up to date; request fulfilled by existing output.";
// Stages below a failed one still run as tasks and end with this line, which is why the zero edge
// size step expects 3 tasks and not 1.
constexpr const char* kNoInput = "Modifier received no input mesh (an upstream modifier produced no output).";
// A batch with a failed stage and a cancelled batch both end with this warning. Its absence after
// a tab is closed therefore shows that the completion did not run.
constexpr const char* kFailed = "Generation cascade: one or more stages failed (see log).";

// The stack built here fixes the indices the tests use as bare numbers: 0 is the source, 1
// Isotropic, 2 Edge Collapse and 3 the export. Adding an entry in the middle would shift the
// numbers in three tests and their expected task counts.
class GenerationCascadeTest : public ModelProcessingTest {
protected:
    // Source from Render Model -> Isotropic -> Edge Collapse -> Export Mesh File.
    ModelEditor* OpenStack() {
        // GoogleTest's ASSERT macros need a function returning void, so a failed open is handed on
        // as null and the caller asserts on it.
        ModelEditor* editor = Open(_sphereFile);
        if (editor == nullptr) {
            return nullptr;
        }
        // The current size is passed as the position, so each entry goes to the end: 0, 1, 2, then
        // 3.
        for (const char* entry : {"Source from Render Model", "Remesh", "Refine Mesh", "Export Mesh File"}) {
            EXPECT_TRUE(editor->AddModifier(entry, editor->GetModifiers().size()));
        }
        // A new Remesh starts with ACVD, as the default remesh test checks, so Isotropic has to be
        // selected explicitly.
        EXPECT_TRUE(At(*editor, 1).SelectMethod(kIsotropic));
        EXPECT_TRUE(At(*editor, 2).SelectMethod("Edge Collapse (Simplification)"));
        return editor;
    }
    // Returns a copy of the numbers in stack order, so that a list taken before a request can be
    // compared with one taken after it.
    std::vector<int32_t> Generations(const ModelEditor& editor) {
        std::vector<int32_t> generations;
        for (const auto& modifier : editor.GetModifiers()) {
            generations.push_back(modifier->generation);
        }
        return generations;
    }
    // Drains the editor's Hausdorff inbox, as its frames do, until the stage's statistics hold
    // the line; false after 40 s.
    bool WaitForStatisticsLine(ModelEditor& editor, size_t index, const std::string& line) {
        for (int frame = 0; frame < 20000; ++frame) {
            // Drained on each pass, because a result that has arrived does not reach the
            // statistics text until the inbox is drained.
            editor.DrainHausdorffInbox();
            if (HasLine(At(editor, index).stageBuffer.statistics.displayText, line)) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Until the inbox holds a result, without draining it; false after 40 s.
    static bool WaitForHausdorffResult(ModelEditor& editor) {
        for (int i = 0; i < 20000; ++i) {
            {
                // The lock covers the check alone and is released before the sleep, so a
                // comparison that wants to deliver its result is not held up by the wait.
                std::lock_guard<std::mutex> lock(editor.GetHausdorffInbox()->mutex);
                if (!editor.GetHausdorffInbox()->results.empty()) {
                    return true;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }
    // Must match the displayed text character for character, since whole lines are compared: a
    // distance of 0.5 gives "Hausdorff (m): 0.500000".
    static std::string HausdorffLine(double distance) { return tarvo::FormatString("Hausdorff (m): %.6f", distance); }
    // Until a mesh helper runs (a stage is under way) or the batch has ended.
    void WaitForHelper() {
        // The deadline only keeps a hanging batch from blocking the run. Nothing is returned, so
        // the checks that follow in the caller decide whether the moment was right.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (tarvo::mesh::testing::ChildProcesses().empty() && _studio->IsTaskBatchRunning() &&
               std::chrono::steady_clock::now() < end) {
            // Much shorter than the 2 ms of the other waits, so that the caller can act while the
            // helper is still at work.
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    }
};

TEST_F(GenerationCascadeTest, OnlyStaleStagesRunInOneBatch) {
    ModelEditor* editor = OpenStack();
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->CanGenerateModifier(3));

    // Each step acts on the stack, then "Generate" on the export; the batch it starts has the
    // count of tasks (0: none started) and the stages marked changed get new generations.
    const struct {
        // The rows run in order on one stack and build on each other: the last row finds nothing
        // to do only because the edge size of 0.05 was generated in the third.
        const char* what;
        std::function<void()> act;
        // Counts the stages started, not those that succeeded: the zero edge size row starts 3
        // tasks and changes no generation.
        int tasks;
        // One flag per stack index, including stages outside the batch. With Edge Collapse
        // disabled the export alone runs, now on the output of Isotropic, so only flag 3 is set.
        std::vector<bool> changed;
        // Looked up in the whole log after the step, so a row can repeat a text that an earlier
        // row has already logged.
        std::vector<std::pair<LogChannel, std::string>> logged;
    } steps[] = {
        {"first run: every stage", [] {}, 4, {true, true, true, true}, {}},
        {"again: nothing to do", [] {}, 0, {false, false, false, false}, {{LogChannel::Info, kNothingToDo}}},
        {"a new edge size: Isotropic and below, not the source",
         [&] { SetProps(At(*editor, 1), R"({"edgeSize": 0.05})"); },
         3,
         {false, true, true, true},
         {}},
        {"a disabled Edge Collapse is left out",
         [&] { At(*editor, 2).enabled = false; },
         1,
         {false, false, false, true},
         {}},
        {"enabled again: its old output is current, the export's input changed",
         [&] { At(*editor, 2).enabled = true; },
         1,
         {false, false, false, true},
         {}},
        {"a zero edge size fails: the old outputs stay, the stages below get no input",
         [&] { SetProps(At(*editor, 1), R"({"edgeSize": 0})"); },
         3,
         {false, false, false, false},
         {{LogChannel::Error, "RemeshSurface needs a positive edge size."},
          {LogChannel::Error, kNoInput},
          {LogChannel::Warning, kFailed}}},
        {"the edge size back: the failure kept the old settings key",
         [&] { SetProps(At(*editor, 1), R"({"edgeSize": 0.05})"); },
         0,
         {false, false, false, false},
         {{LogChannel::Info, kNothingToDo}}},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.what);
        step.act();
        // Taken after act(), so a difference found later comes from the Generate call and not from
        // the edit before it.
        const std::vector<int32_t> before = Generations(*editor);
        // The last row expects the same line as the second, which is still in the log. The count
        // has to grow to show that the request was answered again.
        const size_t infos = Count(LogChannel::Info);
        editor->GenerateModifier(3);
        const bool started = _studio->IsTaskBatchRunning();
        // Read right after the call: a request with stale stages has its batch running when
        // GenerateModifier returns, and one with nothing to do starts none.
        EXPECT_EQ(started, step.tasks > 0);
        ASSERT_TRUE(WaitForBatch());
        if (started) {
            EXPECT_EQ(LastBatchTasks(), step.tasks);
        } else {
            EXPECT_GT(Count(LogChannel::Info), infos);
        }
        const std::vector<int32_t> after = Generations(*editor);
        for (size_t i = 0; i < after.size(); ++i) {
            EXPECT_EQ(after[i] != before[i], step.changed[i]) << "stage " << i;
            // Together with the sections check below, this holds for unchanged stages as well:
            // after the failing row each stage still has the output of an earlier run.
            EXPECT_GT(after[i], 0) << "stage " << i;
            EXPECT_FALSE(At(*editor, i).stageBuffer.sections.empty()) << "stage " << i;
        }
        for (const auto& [channel, text] : step.logged) {
            EXPECT_TRUE(Logged(channel, text)) << text;
        }
    }
    // The chain runs from the nearest enabled source above down to the requested stage and leaves
    // out disabled stages in between: disabling index 2 turns {0, 1, 2, 3} into {0, 1, 3}.
    EXPECT_EQ(editor->CollectUpstreamChain(3), (std::vector<size_t>{0, 1, 2, 3}));
    At(*editor, 2).enabled = false;
    EXPECT_EQ(editor->CollectUpstreamChain(3), (std::vector<size_t>{0, 1, 3}));
    At(*editor, 0).enabled = false;
    EXPECT_TRUE(editor->CollectUpstreamChain(3).empty()) << "no enabled source above";
    EXPECT_EQ(editor->CollectUpstreamChain(0), (std::vector<size_t>{0})) << "its own flag is not looked at";
    // Index 9 lies past the four modifiers and gives an empty chain.
    EXPECT_TRUE(editor->CollectUpstreamChain(9).empty());
}

// A new Remesh modifier clusters with ACVD at its default sizing: on a sphere of 2,000 triangles it
// generates a closed surface of as many vertices as the edge size asks for (the area over that of a
// vertex's share of equilateral triangles of that edge), within a tenth.
TEST_F(GenerationCascadeTest, TheDefaultRemeshGeneratesTheVertexCountItsEdgeSizeAsksFor) {
    // 50 slices and 21 stacks: 50 triangles at each pole and 19 bands of 100 between them.
    tarvo::mesh::testing::TestMesh globe;
    // The vertices are 20 rings of 50 and two poles, 1,002 in all. The triangles are 2 * 50 at the
    // poles and 19 * 100 between the rings, 2,000 in all.
    const int slices = 50;
    const int stacks = 21;
    globe.coordinates.insert(globe.coordinates.end(), {0.0f, 0.0f, 1.0f});
    // Runs from 1 to 20 and leaves out the poles, which are added once each. A ring at polar angle
    // 0 would put 50 vertices on one point.
    for (int i = 1; i < stacks; ++i) {
        const double polar = M_PI * i / stacks;
        for (int j = 0; j < slices; ++j) {
            const double azimuth = 2.0 * M_PI * j / slices;
            globe.coordinates.insert(globe.coordinates.end(),
                                     {float(std::sin(polar) * std::cos(azimuth)),
                                      float(std::sin(polar) * std::sin(azimuth)), float(std::cos(polar))});
        }
    }
    globe.coordinates.insert(globe.coordinates.end(), {0.0f, 0.0f, -1.0f});
    // The south pole comes after the north pole and the 20 rings, at 1 + 20 * 50 = 1001.
    const int32_t south = 1 + (stacks - 1) * slices;
    // Index 0 is the north pole, so rings start at 1. The modulo closes each ring: ring(0, 50) is
    // vertex 1 again, and without it the seam would stay open and the surface would not be
    // watertight.
    const auto ring = [&](int band, int j) { return 1 + band * slices + (j % slices); };
    for (int j = 0; j < slices; ++j) {
        globe.connectivity.insert(globe.connectivity.end(), {0, ring(0, j), ring(0, j + 1)});
        // The order of j and j + 1 is swapped against the north cap, so that the triangles at both
        // poles face outwards.
        globe.connectivity.insert(globe.connectivity.end(), {south, ring(stacks - 2, j + 1), ring(stacks - 2, j)});
        // Joins ring band to ring band + 1, so band stops at 18, the last ring being 19.
        for (int band = 0; band + 1 < stacks - 1; ++band) {
            globe.connectivity.insert(globe.connectivity.end(),
                                      {ring(band, j), ring(band + 1, j), ring(band + 1, j + 1)});
            globe.connectivity.insert(globe.connectivity.end(),
                                      {ring(band, j), ring(band + 1, j + 1), ring(band, j + 1)});
        }
    }
    ASSERT_EQ(globe.connectivity.size(), 3u * 2000u);
    const std::filesystem::path file = _family / "render" / "globe.obj";
    tarvo::Error written;
    WriteMeshObj(file.string(), tarvo::MakeMeshData(globe.View()), written);
    ASSERT_TRUE(written.IsOK()) << written.GetMessage();

    ModelEditor* editor = Open(file);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->AddModifier("Source from Render Model", 0));
    ASSERT_TRUE(editor->AddModifier("Remesh", 1));
    // Nothing has selected a method here; if the default changes, the test stops before it
    // measures the wrong algorithm.
    ASSERT_STREQ(At(*editor, 1).GetSelectedMethod()->GetName(), kAcvd);
    editor->GenerateModifier(1);
    ASSERT_TRUE(WaitForBatch());
    EXPECT_EQ(ConsoleLines(*_studio, LogChannel::Error), std::vector<std::string>{});

    // The area and extents are measured on the source stage's output, which is what the Remesh
    // stage received, and not on the globe built above.
    const tarvo::MeshData input = MeshSectionsToMeshData(At(*editor, 0).stageBuffer.sections);
    const tarvo::MeshData output = MeshSectionsToMeshData(At(*editor, 1).stageBuffer.sections);
    double area = 0.0;
    double low[3] = {1e30, 1e30, 1e30};
    double high[3] = {-1e30, -1e30, -1e30};
    const auto corner = [&](int32_t v, int k) { return double(input.coordinates[3 * size_t(v) + size_t(k)]); };
    for (size_t t = 0; t + 2 < input.connectivity.size(); t += 3) {
        double u[3];
        double w[3];
        for (int k = 0; k < 3; ++k) {
            u[k] = corner(input.connectivity[t + 1], k) - corner(input.connectivity[t], k);
            w[k] = corner(input.connectivity[t + 2], k) - corner(input.connectivity[t], k);
        }
        // Half the length of the cross product of two sides is the triangle's area.
        area += 0.5 * std::sqrt(std::pow(u[1] * w[2] - u[2] * w[1], 2) + std::pow(u[2] * w[0] - u[0] * w[2], 2) +
                                std::pow(u[0] * w[1] - u[1] * w[0], 2));
    }
    for (size_t i = 0; i < input.coordinates.size(); ++i) {
        low[i % 3] = std::min(low[i % 3], double(input.coordinates[i]));
        high[i % 3] = std::max(high[i % 3], double(input.coordinates[i]));
    }
    // 0.025 times the mean extent of the bounding box. For a unit sphere the extents are about 2,
    // which gives an edge of about 0.05.
    const double edge = 0.025 * ((high[0] - low[0]) + (high[1] - low[1]) + (high[2] - low[2])) / 3.0;
    // In a regular triangle mesh there are two triangles for each vertex, so its share is twice
    // sqrt(3) / 4 * edge^2. With an edge of 0.05 that is about 0.00217, and an area near 12.5 asks
    // for roughly 5,800 vertices.
    const double requested = area / (std::sqrt(3.0) / 2.0 * edge * edge);
    EXPECT_NEAR(static_cast<double>(output.coordinates.size() / 3), requested, 0.1 * requested);
    tarvo::Error error;
    EXPECT_TRUE(tarvo::mesh::ComputeMeshStatistics(tarvo::MakeMeshDataView(output), nullptr, error).isWatertight);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

TEST_F(GenerationCascadeTest, RegeneratedStagesShowTheirHausdorffDistance) {
    ModelEditor* editor = OpenStack();
    ASSERT_NE(editor, nullptr);
    editor->GenerateModifier(3);
    ASSERT_TRUE(WaitForBatch());
    ASSERT_EQ(LastBatchTasks(), 4);
    const auto meshOf = [&](size_t i) { return MeshSectionsToMeshData(At(*editor, i).stageBuffer.sections); };
    for (size_t i = 1; i < 4; ++i) {
        SCOPED_TRACE(i);
        // Worked out from the sections both stages hold after the batch, so the expected value
        // follows the meshes and not a fixed number.
        const std::string expected = HausdorffLine(ExpectedHausdorff(meshOf(i - 1), meshOf(i)));
        EXPECT_TRUE(WaitForStatisticsLine(*editor, i, expected)) << expected << "\n"
                                                                 << At(*editor, i).stageBuffer.statistics.displayText;
        if (i < 3) {
            // The export states its own file's size.
            EXPECT_NE(At(*editor, i).stageBuffer.statistics.displayText.find("Est. File Size: "), std::string::npos);
        }
    }
    EXPECT_EQ(At(*editor, 0).stageBuffer.statistics.displayText.find("Hausdorff"), std::string::npos)
        << "a source has no input to compare with";
}

// A regeneration keeps the distance shown until its own arrives, and keeps it when its comparison
// fails (the helper crashes): the sphere scaled by 1.5, then by 2 with the comparison failing,
// then by 1.25.
TEST_F(GenerationCascadeTest, ARegeneratedStageKeepsItsDistanceUntilTheNewOneArrives) {
    // A scaled sphere gives distances that are easy to tell apart: scaling by s moves the surface
    // of a centred sphere of radius r by |s - 1| * r, so 1.5 gives about 0.5 r and 1.25 about 0.25
    // r.
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    ASSERT_TRUE(editor->AddModifier("Source from Render Model", 0));
    ASSERT_TRUE(editor->AddModifier("Apply SRT Transformation", 1));
    const auto regenerate = [&](float scale) {
        SetProps(At(*editor, 1), tarvo::FormatString(R"({"scale": [%g, %g, %g]})", scale, scale, scale));
        editor->GenerateModifier(1);
        EXPECT_TRUE(_studio->IsTaskBatchRunning());
        EXPECT_TRUE(WaitForBatch());
    };
    const auto distance = [&] {
        return ExpectedHausdorff(MeshSectionsToMeshData(At(*editor, 0).stageBuffer.sections),
                                 MeshSectionsToMeshData(At(*editor, 1).stageBuffer.sections));
    };
    const auto text = [&] { return At(*editor, 1).stageBuffer.statistics.displayText; };

    regenerate(1.5f);
    const double first = distance();
    ASSERT_TRUE(WaitForStatisticsLine(*editor, 1, HausdorffLine(first))) << text();

    // Set before the regeneration, because the comparison that has to crash starts on its own once
    // the stage has its new output.
    setenv("ORDWIN_MESH_CLI_FAULT", "crash", 1);
    regenerate(2.0f);
    EXPECT_TRUE(HasLine(text(), HausdorffLine(first))) << "kept while the comparison runs:\n" << text();
    // Kept in a variable and asserted after unsetenv. Asserting here could leave the test with the
    // fault still set for the whole process and so for later tests.
    const bool delivered = WaitForHausdorffResult(*editor);
    unsetenv("ORDWIN_MESH_CLI_FAULT");
    ASSERT_TRUE(delivered);
    editor->DrainHausdorffInbox();
    EXPECT_TRUE(HasLine(text(), HausdorffLine(first))) << "kept after the failed comparison:\n" << text();
    // The number is kept as well as the text, so the two still agree after the failed comparison.
    EXPECT_DOUBLE_EQ(At(*editor, 1).stageBuffer.statistics.hausdorffDistance, first);

    regenerate(1.25f);
    EXPECT_TRUE(HasLine(text(), HausdorffLine(first))) << "kept until the new one arrives:\n" << text();
    const double third = distance();
    // Makes sure that the old and the new line differ clearly; otherwise the wait below could be
    // met by the distance that was already shown.
    ASSERT_GT(std::abs(third - first), 0.1);
    EXPECT_TRUE(WaitForStatisticsLine(*editor, 1, HausdorffLine(third))) << text();
}

TEST_F(GenerationCascadeTest, CancelledAndRefusedBatchesKeepTheOldOutputs) {
    ModelEditor* editor = OpenStack();
    ASSERT_NE(editor, nullptr);
    editor->GenerateModifier(3);
    ASSERT_TRUE(WaitForBatch());
    const std::vector<int32_t> generated = Generations(*editor);
    // The three stages' comparisons run helpers too: let them end, so that the helper waited
    // for below is the batch's own.
    const auto compared = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < compared) {
        {
            std::lock_guard<std::mutex> lock(editor->GetHausdorffInbox()->mutex);
            // Three results, one for each stage with an input; the source has none. They pile up
            // because nothing drains the inbox during this wait.
            if (editor->GetHausdorffInbox()->results.size() >= 3) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    editor->DrainHausdorffInbox();

    {
        SCOPED_TRACE("cancelled while Isotropic runs: it and the stages after it stay stale");
        SetProps(At(*editor, 1), R"({"edgeSize": 0.04})");
        editor->GenerateModifier(3);
        ASSERT_TRUE(_studio->IsTaskBatchRunning());
        // Cancelling before a helper runs could end the batch before Isotropic is under way, which
        // is a different case.
        WaitForHelper();
        _studio->GetTaskExecutor().RequestCancel();
        ASSERT_TRUE(WaitForBatch());
        EXPECT_EQ(Generations(*editor), generated);
        EXPECT_TRUE(Logged(LogChannel::Warning, kFailed));
        // The cancelled run must not have recorded the new edge size as done: the same request
        // finds Isotropic, Edge Collapse and the export stale again, 3 tasks.
        editor->GenerateModifier(3);
        EXPECT_TRUE(_studio->IsTaskBatchRunning()) << "still stale";
        ASSERT_TRUE(WaitForBatch());
        EXPECT_EQ(LastBatchTasks(), 3);
    }
    {
        SCOPED_TRACE("refused while another batch runs: nothing changes");
        const std::vector<int32_t> before = Generations(*editor);
        // The pointer is only compared later, to show that the export's surface was not rebuilt.
        tarvo_renderer::SceneObject* surface = At(*editor, 3).stageBuffer.surfaceObject;
        const std::string text = At(*editor, 3).stageBuffer.statistics.displayText;
        // Shared with the task, which runs on another thread and ignores its cancel token, so it
        // ends when this flag is set. Until then the checks are EXPECTs: an ASSERT that returned
        // early would leave the task waiting forever.
        auto release = std::make_shared<std::atomic<bool>>(false);
        std::vector<AsyncTask> tasks;
        tasks.push_back({"Wait", [release](const AsyncCancelToken&) {
                             while (!release->load()) {
                                 std::this_thread::sleep_for(std::chrono::milliseconds(1));
                             }
                             return true;
                         }});
        ASSERT_TRUE(_studio->BeginAsyncTasks("Blocking", std::move(tasks), [](bool) {}));
        SetProps(At(*editor, 1), R"({"edgeSize": 0.06})");
        EXPECT_FALSE(editor->CanGenerateModifier(3));
        editor->GenerateModifier(3);
        EXPECT_TRUE(Logged(LogChannel::Warning, "Generate not started: another async task is already running."));
        release->store(true);
        ASSERT_TRUE(WaitForBatch());
        // The edge size was changed while the blocking task ran, so unchanged generations after
        // its end also show that the refused request was not queued.
        EXPECT_EQ(Generations(*editor), before);
        EXPECT_EQ(At(*editor, 3).stageBuffer.surfaceObject, surface);
        EXPECT_EQ(At(*editor, 3).stageBuffer.statistics.displayText, text);
    }
}

TEST_F(GenerationCascadeTest, ClosingTheTabEndsItsRunningBatchFirst) {
    ModelEditor* editor = OpenStack();
    ASSERT_NE(editor, nullptr);
    editor->GenerateModifier(3);
    ASSERT_TRUE(editor->IsStageBatchRunning());
    WaitForHelper();
    // The editor has left the studio's list after this, so the test does not touch the pointer
    // again.
    _studio->CloseEditor(0);
    EXPECT_FALSE(_studio->IsTaskBatchRunning()) << "cancelled and joined, its completion dropped";
    EXPECT_TRUE(_studio->GetEditors().empty());
    // Gives a completion that was still pending a frame to run in, so that the missing warning
    // below means something.
    Frame(nullptr);
    EXPECT_FALSE(Logged(LogChannel::Warning, kFailed));
}

TEST_F(GenerationCascadeTest, AReferenceRegeneratedOutsideTheChainMakesEdgeFlipStale) {
    const std::filesystem::path other = _family / "render" / "other.obj";
    // The copy has the same content under another path. Edge Flip must become stale because its
    // reference has a new generation, even though the geometry is the same.
    std::filesystem::copy_file(_sphereFile, other);
    ModelEditor* editor = Open(_sphereFile);
    ASSERT_NE(editor, nullptr);
    // 0: a source of its own file, 1: the viewer's sphere, 2: Edge Flip against modifier 0.
    ASSERT_TRUE(editor->AddModifier("Source from Render Model", 0));
    ASSERT_TRUE(At(*editor, 0).SelectMethod("From File"));
    SetProps(At(*editor, 0), tarvo::FormatString(R"({"path": "%s"})", _sphereFile.string().c_str()));
    ASSERT_TRUE(editor->AddModifier("Source from Render Model", 1));
    ASSERT_TRUE(editor->AddModifier("Refine Mesh", 2));
    ASSERT_TRUE(At(*editor, 2).SelectMethod("Edge Flip Optimization"));
    SetProps(At(*editor, 2), R"({"referenceIndex": 0})");
    EXPECT_EQ(editor->CollectUpstreamChain(2), (std::vector<size_t>{1, 2}));

    // Generating Edge Flip does not generate its reference, which lies outside the chain, so the
    // reference needs a run of its own first.
    editor->GenerateModifier(0);
    ASSERT_TRUE(WaitForBatch());
    editor->GenerateModifier(2);
    ASSERT_TRUE(WaitForBatch());
    EXPECT_EQ(LastBatchTasks(), 2) << "the reference lies outside the chain";
    ASSERT_FALSE(At(*editor, 2).stageBuffer.sections.empty());
    EXPECT_EQ(At(*editor, 2).referenceGeneration, At(*editor, 0).generation);

    // Regenerated from another file, the reference makes it stale again.
    SetProps(At(*editor, 0), tarvo::FormatString(R"({"path": "%s"})", other.string().c_str()));
    editor->GenerateModifier(0);
    ASSERT_TRUE(WaitForBatch());
    editor->GenerateModifier(2);
    ASSERT_TRUE(WaitForBatch());
    // Only Edge Flip runs. Its source at index 1 is still current, unlike in the first request,
    // which ran both.
    EXPECT_EQ(LastBatchTasks(), 1);
    EXPECT_EQ(At(*editor, 2).referenceGeneration, At(*editor, 0).generation);
    editor->GenerateModifier(2);
    EXPECT_FALSE(_studio->IsTaskBatchRunning());
    EXPECT_TRUE(Logged(LogChannel::Info, "Nothing to do: 'Refine Mesh' is already up to date; request fulfilled by "
                                         "existing output."));

    // Without an enabled source above, nothing starts.
    editor->AddModifier("Remesh", 0);
    // The new Remesh took position 0 and pushed the sources below it, so no stage is left above it
    // to build from.
    editor->GenerateModifier(0);
    EXPECT_FALSE(_studio->IsTaskBatchRunning());
    EXPECT_TRUE(Logged(LogChannel::Warning, "Generate: 'Remesh' has no source upstream to build from."));
}

} // namespace
} // namespace ordwin::studio::testing
