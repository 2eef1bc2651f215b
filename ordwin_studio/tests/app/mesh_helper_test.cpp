/*
 * Starts a studio against the external mesh helper process, first with the helper absent and then
 * with it hanging. In the two hanging cases a task blocks inside the helper call, and the frame
 * callback waits for a child process to exist before it cancels the batch or stops the studio.
 * BlockedBatch carries results from the task and the completion callback back to the test body.
 * The fixture checks after each test that no child process is left.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "child_processes.h"
#include "studio_fixture.h"
#include "tarvo_mesh/mesh_cli_client.h"

namespace ordwin::studio::testing {
namespace {

using tarvo::mesh::testing::ChildProcesses;

constexpr const char* kHelperMissing =
    "ordwin_mesh_cli helper not found, so mesh operations are unavailable. It ships separately because it is "
    "GPL-licensed: install the ordwin-mesh-cli distribution, or set ORDWIN_MESH_CLI_PATH to point at the executable.";

class MeshHelperStudioTest : public StudioTest {
protected:
    // The environment belongs to the whole process, so a path left set here would reach later
    // tests run in the same process.
    void TearDown() override {
        unsetenv("ORDWIN_MESH_CLI_PATH");
        EXPECT_TRUE(ChildProcesses().empty());
        StudioTest::TearDown();
    }
};

TEST_F(MeshHelperStudioTest, StartUpWarnsOnlyWhenNoHelperIsFound) {
    for (const bool missing : {true, false}) {
        SCOPED_TRACE(missing ? "no helper" : "the helper beside the program");
        if (missing) {
            // Nothing in the test creates this file. A path that is set must be taken as given,
            // because falling back to the helper beside the program would leave the warning out.
            setenv("ORDWIN_MESH_CLI_PATH", (_configHome / "missing" / "ordwin_mesh_cli").c_str(), 1);
        } else {
            unsetenv("ORDWIN_MESH_CLI_PATH");
        }
        TestStudio studio;
        studio.Start();
        EXPECT_EQ(ConsoleHas(studio, tarvo::LogChannel::Warning, kHelperMissing), missing);
        studio.Finish();
    }
}

// A batch whose task waits on a helper that never answers, ended by Cancel or by closing the studio.
// Left alone it would wait out the helper's 600 s limit; the bound only has to tell the cancel's kill
// from that wait, with room for the slow frames and shutdown of a fully loaded machine: a tenth of
// that limit.
constexpr double kEndedByTheCancelSeconds = 60.0;
// The task and the callback write here through a captured this, so the object must outlive both.
// completedOk starts as true so that a later false can only have come from the callback.
struct BlockedBatch {
    std::atomic<bool> completed{false};
    bool completedOk = true;
    tarvo::Error error;
    std::chrono::steady_clock::time_point endRequested;
    std::chrono::steady_clock::time_point completedAt;

    void Begin(OrdwinStudio& studio) {
        std::vector<AsyncTask> tasks;
        tasks.push_back({"Waits on the helper", [this](const AsyncCancelToken&) {
                             tarvo::mesh::cli::PayloadWriter mesh;
                             // One triangle is enough input, since the helper is told to hang.
                             mesh.WriteMeshData({3, {0, 0, 0, 1, 0, 0, 0, 1, 0}, {0, 1, 2}});
                             tarvo::mesh::InvokeMeshCli("--fault=hang", tarvo::mesh::cli::GeometryOp::CleanupMesh,
                                                        mesh.Bytes(), error);
                             return error.IsOK();
                         }});
        studio.BeginAsyncTasks("Mesh Batch", std::move(tasks), [this](bool ok) {
            completedOk = ok;
            completedAt = std::chrono::steady_clock::now();
            // Set last: whoever sees this atomic as true also sees the two plain members written
            // before it.
            completed = true;
        });
    }
};

TEST_F(MeshHelperStudioTest, CancelEndsABatchBlockedOnAHelper) {
    TestStudio studio;
    // Far above the 20000 frames at which the callback gives up, so RequestStop ends the run and
    // not this count.
    studio.framesToRun = 100000;
    BlockedBatch batch;
    bool cancelled = false;
    std::vector<AsyncTaskStatus> statuses;
    studio.onFrame = [&](TestStudio& s) {
        if (s.frames == 1) {
            batch.Begin(s);
        }
        // A child process shows that the task has reached the helper. Cancelling earlier could end
        // a task that was not yet blocked. The flag keeps it to one request and one start time.
        if (!cancelled && !ChildProcesses().empty()) {
            batch.endRequested = std::chrono::steady_clock::now();
            s.GetTaskExecutor().RequestCancel(); // what the progress window's Cancel does
            cancelled = true;
        }
        // Past 20000 frames the run stops anyway, so a batch that never ends fails the assertions
        // below instead of holding up the test.
        if (batch.completed || s.frames > 20000) {
            // The rows stay readable after the batch has completed.
            for (const auto& row : s.GetTaskExecutor().CopyRows()) {
                statuses.push_back(row.status);
            }
            s.RequestStop();
        }
    };
    studio.Run();
    ASSERT_TRUE(cancelled);
    ASSERT_TRUE(batch.completed);
    EXPECT_LT(std::chrono::duration<double>(batch.completedAt - batch.endRequested).count(), kEndedByTheCancelSeconds);
    EXPECT_FALSE(batch.completedOk);
    // Signal 9 is SIGKILL, which a process cannot catch or ignore, so it ends even a hanging
    // helper.
    EXPECT_STREQ(batch.error.GetMessage(), "ordwin_mesh_cli was terminated by signal 9.");
    EXPECT_EQ(statuses, std::vector<AsyncTaskStatus>{AsyncTaskStatus::Cancelled});
}

TEST_F(MeshHelperStudioTest, ClosingTheStudioDuringABlockedBatchExits) {
    // Declared outside the studio's scope because its error is read after the studio is destroyed.
    BlockedBatch batch;
    std::chrono::steady_clock::time_point stopRequested;
    {
        TestStudio studio;
        studio.framesToRun = 100000;
        studio.onFrame = [&](TestStudio& s) {
            if (s.frames == 1) {
                batch.Begin(s);
            }
            if (!ChildProcesses().empty() || s.frames > 20000) {
                stopRequested = std::chrono::steady_clock::now();
                s.RequestStop();
            }
        };
        studio.Run();
        // Taken after Run has returned, so the time covers the whole way out of the run and not
        // just the helper's end.
        EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - stopRequested).count(), kEndedByTheCancelSeconds);
        EXPECT_EQ(studio.GetExitCode(), 0);
        EXPECT_FALSE(studio.IsTaskBatchRunning());
    }
    EXPECT_STREQ(batch.error.GetMessage(), "ordwin_mesh_cli was terminated by signal 9.");
    // The UI was gone by then: the batch was dropped without its completion.
    EXPECT_FALSE(batch.completed);
}

} // namespace
} // namespace ordwin::studio::testing
