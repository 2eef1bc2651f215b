#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "ordwin_robotics/bot_contact_probe.h"
#include "ordwin_robotics/bot_prefab.h"
#include "tarvo_core/utils/dynamic_array.h"

// The probe's header declares tarvo::Context and ordwin::robotics::IBotLoader.

namespace ordwin::studio {

class BotEditor;

// The contact state of every pair of a bot's links: whether the engine's own rule leaves it
// disabled, the user's override and the outcome. Made anew each frame over the edited bot, whose
// overrides it reads and writes in place. Indices may come in either order.
class BotContactFilterBuilder {
public:
    explicit BotContactFilterBuilder(robotics::BotPrefab& bot);

    int32_t GetLinkCount() const { return _linkCount; }
    bool IsImplicitlyDisabled(int32_t i, int32_t j) const;
    // The first override naming the pair in either order; -1 for none.
    int32_t FindFilterIndex(int32_t i, int32_t j) const;
    bool HasOverride(int32_t i, int32_t j) const { return FindFilterIndex(i, j) >= 0; }
    bool IsEnabled(int32_t i, int32_t j) const;
    // Writes an override only where the wish differs from the engine's default for the pair, and
    // removes a redundant one.
    void SetFilter(int32_t i, int32_t j, bool enable);
    // Drops every override, then writes one per pair whose default differs from the wish.
    void SetAll(bool enable);

private:
    robotics::BotPrefab& _bot;
    int32_t _linkCount = 0;
    std::vector<uint8_t> _implicit;
};

using robotics::BotContactProbe;
using robotics::LinkPair;

// The background search for link pairs that never touch: fixed poses, then random ones, on a
// thread of its own with its own probe. The UI reads the atomics directly; the pose and the
// candidates cross under the mutex.
class BotContactEstimator {
public:
    struct Result {
        bool cancelled = false;
        // The worker could not build its probe: the candidates say nothing.
        bool probeFailed = false;
        std::set<LinkPair> candidates;
        tarvo::DynamicArray<float> startingPose;
    };

    BotContactEstimator() = default;
    ~BotContactEstimator() { Stop(); }
    BotContactEstimator(const BotContactEstimator&) = delete;
    BotContactEstimator& operator=(const BotContactEstimator&) = delete;

    // Cancels and joins a run still going, then starts one over a copy of the bot. The worker
    // loads shapes through the loader, which it uses from its own thread; without one (null) it
    // reads them from their files.
    void Start(tarvo::Context* context, robotics::IBotLoader* loader, const robotics::BotPrefab& bot,
               int32_t iterations);
    // Cancels, joins and drops the result.
    void Stop();
    tarvo::DynamicArray<float> GetLatestPose();
    // The run's result moved out; the worker is joined and the estimator is idle afterwards.
    Result TakeResult();

    std::atomic<bool> running{false};
    std::atomic<bool> cancelRequested{false};
    std::atomic<bool> finished{false};
    std::atomic<int32_t> progress{0};
    std::atomic<int32_t> total{0};

private:
    void Run(tarvo::Context* context, robotics::IBotLoader* loader, robotics::BotPrefab bot, int32_t iterations);
    // One pose of the type probed; true when no candidate remains.
    bool Sample(BotContactProbe& probe, const robotics::BotPrefab& bot, int32_t poseType);
    void Join();

    std::thread _worker;
    std::mutex _mutex;
    tarvo::DynamicArray<float> _currentPose;
    std::set<LinkPair> _candidates;
    tarvo::DynamicArray<float> _startingPose;
    bool _probeFailed = false;
};

// The random samples of a run started from the window; process-wide, not saved.
int32_t& ContactEstimationIterations();

// Once a frame while a run goes on: shows the pose sampled last and, once the run has finished,
// writes the starting pose back and, unless the run was cancelled or could not probe, leaves one
// disabling override per candidate pair never seen touching. Whether the overrides changed.
bool PollContactEstimation(BotEditor& editor);

// "Bot Contact": the pair grid with its automatic operations; nothing on an empty stage.
void ShowBotContactWindow(BotEditor& editor, bool* open);

} // namespace ordwin::studio
