// The shipped showcase as scripts/run starts it: auto-loaded, then played for ten seconds of
// simulated time, with the log console collecting everything the studio reports meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "editors/tarvo_prefab_editor.h"
#include "studio_fixture.h"
#include "tarvo_physics/tarvo_async_scene.h"

namespace ordwin::studio::testing {
namespace {

// Work is split between the per-frame hook, which starts the scene once an editor is active and
// decides when to stop, and a post-step callback, which adds up simulated time. The console's
// lines are gathered inside the hook and judged only after Run() returns.
TEST_F(StudioTest, PlayingTheShowcaseLogsNoWarningOrError) {
    const std::filesystem::path showcase =
        std::filesystem::path(ORDWIN_STUDIO_TEST_SOURCE_DIR) / "../../examples/showcase/showcase.tarvo_scene";
    // Must come before canonical(), which throws when the path does not exist.
    ASSERT_TRUE(std::filesystem::exists(showcase));
    // Read when the studio's loop starts; gone again however the test ends.
    setenv("TARVO_AUTO_LOAD", std::filesystem::canonical(showcase).c_str(), 1);
    struct UnsetAutoLoad {
        ~UnsetAutoLoad() { unsetenv("TARVO_AUTO_LOAD"); }
    } unset;
    TestStudio studio;
    studio.framesToRun = -1; // ended below
    std::atomic<double> simulated{0.0};
    tarvo::CallbackHandle counting;
    bool started = false;
    // Wall-clock limit, separate from the simulated time: a scene that steps slowly or not at all
    // still ends the run.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(10);
    std::vector<std::string> warnings;
    std::vector<std::string> errors;
    studio.onFrame = [&](TestStudio& s) {
        auto* editor = dynamic_cast<TarvoPrefabEditor*>(s.GetActiveEditor());
        const bool late = std::chrono::steady_clock::now() > giveUp;
        // Frames without an active prefab editor are skipped. If none appears before the deadline,
        // started stays false and both expectations after Run() fail.
        if (editor == nullptr) {
            if (late) {
                s.RequestStop();
            }
            return;
        }
        TarvoAsyncScene& live = editor->GetLiveScene();
        if (!started) {
            live.CreateScene(live.GetSceneName(), false);
            // Set even if no scene results, so creation is tried once; the check below then stops
            // in this same frame with simulated at 0.
            started = true;
            if (live.HasScene()) {
                // Sums step.dt rather than counting frames: with a dt of 0.01, ten seconds take
                // about 1000 steps at any frame rate.
                counting = live.GetAsyncScene()->RegisterPostStepCallback(
                    "ShowcasePlay::Time",
                    [&](const tarvo::StepInfo& step) { simulated.store(simulated.load() + step.dt); }, 100);
            }
        }
        if (!live.HasScene() || simulated.load() >= 10.0 || late) {
            // Assigned, not appended, so another frame after the stop request would replace the
            // lists without duplicating lines.
            warnings = ConsoleLines(s, tarvo::LogChannel::Warning);
            errors = ConsoleLines(s, tarvo::LogChannel::Error);
            s.RequestStop();
        }
    };
    studio.Run();
    EXPECT_TRUE(started) << "the showcase opened in the prefab editor";
    // Keeps a run that ended early with an empty console from passing.
    EXPECT_GE(simulated.load(), 10.0) << "the run played ten seconds";
    for (const std::string& line : warnings) {
        ADD_FAILURE() << "Warning: " << line;
    }
    for (const std::string& line : errors) {
        ADD_FAILURE() << "Error: " << line;
    }
}

} // namespace
} // namespace ordwin::studio::testing
