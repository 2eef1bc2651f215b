// The bot editor's "Bot Contact" window: a checkbox per link pair over the engine's own rule, a
// probe at the default pose and the estimation of never-touching pairs on a thread of its own.

#include "editors/bot_editor_contact.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>

#include "app/app.h"
#include "assets/bot_asset.h"
#include "editors/bot_editor.h"
#include "ordwin_robotics/robotics.h"
#include "rendering/viewport.h"
#include "tarvo_physics/tarvo_context.h"
#include "ui/icons.h"

namespace ordwin::studio {

namespace {

constexpr const char* kPairGlyph = icons::kLeftRight;
// Row and column marks in the grid. ShowBotContactWindow repeats both colours as fractions of 255
// when it tints links in the viewport, so a change here needs the same change there.
constexpr ImU32 kColumnColor = IM_COL32(46, 134, 233, 255);
constexpr ImU32 kRowColor = IM_COL32(233, 55, 81, 255);

// Compares by length and then by element, so a link's std::string name can be matched against the
// name type of an override without converting either one.
template <typename A, typename B> bool SameName(const A& a, const B& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

} // namespace

// ---- the pair matrix

BotContactFilterBuilder::BotContactFilterBuilder(robotics::BotPrefab& bot)
    : _bot(bot), _linkCount(static_cast<int32_t>(bot.links.size())) {
    // The engine's rule is asked once per unordered pair and mirrored into an n by n table, so
    // later lookups work in either order. The diagonal stays 0. The table is a snapshot of the
    // links at construction, while the overrides are read live from the bot, so a builder must not
    // outlive a change to the link list.
    const size_t n = static_cast<size_t>(_linkCount);
    _implicit.assign(n * n, 0);
    for (int32_t i = 0; i < _linkCount; ++i) {
        for (int32_t j = i + 1; j < _linkCount; ++j) {
            const uint8_t flag = robotics::IsContactImplicitlyDisabled(bot, i, j) ? 1 : 0;
            _implicit[static_cast<size_t>(i) * n + static_cast<size_t>(j)] = flag;
            _implicit[static_cast<size_t>(j) * n + static_cast<size_t>(i)] = flag;
        }
    }
}

// Out-of-range indices give false here, which IsEnabled then turns into an enabled pair, so
// callers should pass indices of existing links.
bool BotContactFilterBuilder::IsImplicitlyDisabled(int32_t i, int32_t j) const {
    if (i < 0 || j < 0 || i >= _linkCount || j >= _linkCount) {
        return false;
    }
    return _implicit[static_cast<size_t>(i) * static_cast<size_t>(_linkCount) + static_cast<size_t>(j)] != 0;
}

// Overrides name their links in no fixed order, so both orders are tried and the first match wins.
// The result is an index into contactOverrides and goes stale once an entry is erased; -1 means
// the pair follows the engine's rule.
int32_t BotContactFilterBuilder::FindFilterIndex(int32_t i, int32_t j) const {
    if (i < 0 || j < 0 || i >= _linkCount || j >= _linkCount) {
        return -1;
    }
    const std::string& a = _bot.links[static_cast<size_t>(i)].name;
    const std::string& b = _bot.links[static_cast<size_t>(j)].name;
    for (size_t k = 0; k < _bot.contactOverrides.size(); ++k) {
        const robotics::BotContactOverride& entry = _bot.contactOverrides[k];
        if ((SameName(entry.linkA, a) && SameName(entry.linkB, b)) ||
            (SameName(entry.linkA, b) && SameName(entry.linkB, a))) {
            return static_cast<int32_t>(k);
        }
    }
    return -1;
}

// An override decides outright whenever there is one, and only without it does the cached engine
// rule count.
bool BotContactFilterBuilder::IsEnabled(int32_t i, int32_t j) const {
    const int32_t index = FindFilterIndex(i, j);
    return index >= 0 ? _bot.contactOverrides[static_cast<size_t>(index)].enable : !IsImplicitlyDisabled(i, j);
}

// Keeps the override list minimal: an entry stays only while it says something the engine's rule
// does not. Bad indices and a link paired with itself are ignored.
void BotContactFilterBuilder::SetFilter(int32_t i, int32_t j, bool enable) {
    if (i < 0 || j < 0 || i >= _linkCount || j >= _linkCount || i == j) {
        return;
    }
    const int32_t index = FindFilterIndex(i, j);
    // The default is the negation of the implicit flag, so a wish equal to that flag is the one
    // that departs from it. For an implicitly disabled pair, enable = true gives true == true and
    // an override is written, while enable = false gives false == true and the entry found is
    // erased.
    if (enable == IsImplicitlyDisabled(i, j)) {
        // Differs from the engine's default: the override says so.
        if (index >= 0) {
            _bot.contactOverrides[static_cast<size_t>(index)].enable = enable;
        } else {
            robotics::BotContactOverride entry;
            entry.linkA = _bot.links[static_cast<size_t>(i)].name.c_str();
            entry.linkB = _bot.links[static_cast<size_t>(j)].name.c_str();
            entry.enable = enable;
            _bot.contactOverrides.push_back(std::move(entry));
        }
    } else if (index >= 0) {
        _bot.contactOverrides.erase(_bot.contactOverrides.begin() + index);
    }
}

// Starts from an empty list, which also drops overrides naming links the bot does not have, then
// writes only the pairs whose default differs. With three links where just (0, 1) is implicitly
// disabled, SetAll(false) writes (0, 2) and (1, 2), and SetAll(true) writes (0, 1) alone.
void BotContactFilterBuilder::SetAll(bool enable) {
    _bot.contactOverrides.clear();
    for (int32_t i = 0; i < _linkCount; ++i) {
        for (int32_t j = i + 1; j < _linkCount; ++j) {
            if (IsImplicitlyDisabled(i, j) == enable) {
                robotics::BotContactOverride entry;
                entry.linkA = _bot.links[static_cast<size_t>(i)].name.c_str();
                entry.linkB = _bot.links[static_cast<size_t>(j)].name.c_str();
                entry.enable = enable;
                _bot.contactOverrides.push_back(std::move(entry));
            }
        }
    }
}

// ---- the estimation

void BotContactEstimator::Join() {
    if (_worker.joinable()) {
        _worker.join();
    }
}

void BotContactEstimator::Start(tarvo::Context* context, robotics::IBotLoader* loader,
                                const robotics::BotPrefab& bot, int32_t iterations) {
    // An earlier run is told to stop and waited for before anything is reset. Assigning to a
    // std::thread that is still joinable would terminate the program, and the old worker could
    // still write to the shared state.
    cancelRequested = true;
    Join();
    running = false;
    finished = false;

    // Every pair is a suspect until it is seen touching. Links without a shape are left out, since
    // a pair that has nothing to collide with would otherwise survive each sample and end up as a
    // needless override. Implicitly disabled pairs need no override either.
    std::set<LinkPair> candidates;
    const int32_t n = static_cast<int32_t>(bot.links.size());
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = i + 1; j < n; ++j) {
            if (!bot.links[static_cast<size_t>(i)].shape.empty() && !bot.links[static_cast<size_t>(j)].shape.empty() &&
                !robotics::IsContactImplicitlyDisabled(bot, i, j)) {
                candidates.insert({i, j});
            }
        }
    }

    cancelRequested = false;
    finished = false;
    progress = 0;
    total = iterations;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _candidates = std::move(candidates);
        _currentPose.clear();
        // Kept because PollContactEstimation overwrites the edited bot's default pose while the
        // run is shown, and needs this one to put back.
        _startingPose = bot.defaultPose;
        _probeFailed = false;
    }
    // Set before the thread starts, so the same frame already treats the run as active. The lambda
    // owns its own copy of the bot, which leaves the edited one free to change; context is only a
    // pointer and has to outlive the worker.
    running = true;
    _worker = std::thread([this, context, loader, copy = bot, iterations]() mutable {
        Run(context, loader, std::move(copy), iterations);
    });
}

void BotContactEstimator::Run(tarvo::Context* context, robotics::IBotLoader* loader, robotics::BotPrefab bot,
                              int32_t iterations) {
    if (context != nullptr) {
        // The inner block below ends before the matching unbind, so the probe and the file loader
        // are destroyed while the context is still bound to this thread.
        context->BindThisThread();
    }
    {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        robotics::FileBotLoader files;
        std::unique_ptr<BotContactProbe> probe =
            std::make_unique<BotContactProbe>(bot, context, loader != nullptr ? *loader : files, error.error);
        if (probe->HasBot()) {
            bool done = false;
            const robotics::BotPoseType fixed[] = {robotics::BotPoseType::Min, robotics::BotPoseType::Max,
                                                   robotics::BotPoseType::Mid, robotics::BotPoseType::Zero};
            // The joint extremes come first because they are cheap to try and may settle many
            // pairs. They do not count towards progress, which follows the random samples only.
            for (const robotics::BotPoseType type : fixed) {
                if (done || cancelRequested) {
                    break;
                }
                done = Sample(*probe, bot, static_cast<int32_t>(type));
            }
            // Ends early once no candidate is left, as further samples can only remove pairs. An
            // iteration count of 0 or less runs the fixed poses alone.
            for (int32_t i = 1; !done && i - 1 < iterations && !cancelRequested; ++i) {
                done = Sample(*probe, bot, static_cast<int32_t>(robotics::BotPoseType::Random));
                progress = i;
            }
        } else {
            // Nothing was probed: the candidates must not be taken for pairs that never touched.
            std::lock_guard<std::mutex> lock(_mutex);
            _probeFailed = true;
        }
        // Raised on every way out, cancelled and failed runs included, because the poll waits for
        // it before it collects the result. The probe may still be alive at this point; the join
        // in TakeResult covers its release.
        finished = true;
        probe.reset();
    }
    if (context != nullptr) {
        context->UnbindThisThread();
    }
}

// Tries one pose and strikes the pairs that touched. Returns true when no candidates remain, which
// tells Run to stop.
bool BotContactEstimator::Sample(BotContactProbe& probe, const robotics::BotPrefab& bot, int32_t poseType) {
    tarvo::ScopedError error(tarvo::LogChannel::Error);
    const tarvo::DynamicArray<float> pose = robotics::MakeBotPose(bot, poseType, error.error);
    const tarvo::DynamicArray<LinkPair> pairs = probe.DetectCollidingLinks({pose.data(), pose.size()}, error.error);
    // Taken only after the pose is built and the probe has run, so the interface thread does not
    // wait for a physics step when it asks for the latest pose.
    std::lock_guard<std::mutex> lock(_mutex);
    if (!error.error.IsOK()) {
        // A failed sample removes nothing; the run goes on.
        return _candidates.empty();
    }
    _currentPose = pose;
    for (const LinkPair& pair : pairs) {
        // Candidates are stored with the lower index first, so a reported pair strikes one only if
        // it comes in that order. Erasing a pair that is already gone does nothing.
        _candidates.erase(pair);
    }
    return _candidates.empty();
}

// Returns a copy made under the lock, since the worker replaces the pose with each successful
// sample. It is empty until the first one succeeds.
tarvo::DynamicArray<float> BotContactEstimator::GetLatestPose() {
    std::lock_guard<std::mutex> lock(_mutex);
    return _currentPose;
}

BotContactEstimator::Result BotContactEstimator::TakeResult() {
    Result result;
    // Has to be read before the flag is raised below for the join, or every result would look
    // cancelled. A cancel that arrives after the last sample still counts.
    result.cancelled = cancelRequested;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        result.candidates = std::move(_candidates);
        _candidates.clear();
        result.startingPose = std::move(_startingPose);
        _startingPose.clear();
        result.probeFailed = _probeFailed;
        _probeFailed = false;
    }
    // The join stays outside the lock: a worker waiting for the mutex in Sample could not finish
    // while this thread held it.
    cancelRequested = true;
    Join();
    running = false;
    finished = false;
    return result;
}

// Ends a run and leaves its result uncollected; the next Start replaces the leftover candidates.
void BotContactEstimator::Stop() {
    cancelRequested = true;
    Join();
    running = false;
    finished = false;
}

// One value for the whole program, handed out by reference so that the drag field edits it in
// place and it survives closing the window.
int32_t& ContactEstimationIterations() {
    static int32_t iterations = 10000;
    return iterations;
}

// ---- the window

namespace {

// Writes a pose into the edited bot and shows it.
void ApplyDefaultPose(BotEditor& editor, const tarvo::DynamicArray<float>& pose) {
    BotAsset* asset = editor.GetBotAsset();
    asset->GetBotPrefab().defaultPose = pose;
    editor.RecomputeModBuildStatus();
    asset->SetDirty(true);
    editor.RestageBot();
}

void DrawVerticalText(ImDrawList* draw, ImVec2 start, ImU32 color, const char* text) {
    // Laid out horizontally at the start, then every vertex of the label turned a quarter turn
    // about it, so that the text runs upwards from the start.
    const int first = draw->VtxBuffer.Size;
    draw->AddText(start, color, text);
    for (int k = first; k < draw->VtxBuffer.Size; ++k) {
        ImDrawVert& v = draw->VtxBuffer[k];
        const float dx = v.pos.x - start.x;
        const float dy = v.pos.y - start.y;
        // Maps the offset (dx, dy) to (dy, -dx). With the start at (100, 200), a vertex at (130,
        // 205) moves to (105, 170): reading direction becomes up and line height becomes
        // rightwards. Only positions change, so the glyph indices and texture coordinates stay
        // valid.
        v.pos = ImVec2(start.x + dy, start.y - dx);
    }
}

} // namespace

// Advances a run by one frame on the interface thread: shows the newest pose, then collects the
// result once the worker is finished. Returns true only when the overrides were rewritten, so the
// caller knows to commit.
bool PollContactEstimation(BotEditor& editor) {
    BotContactEstimator& estimator = editor.GetContactEstimator();
    if (!estimator.running) {
        return false;
    }
    robotics::BotPrefab& bot = editor.GetBotAsset()->GetBotPrefab();
    const tarvo::DynamicArray<float> latest = estimator.GetLatestPose();
    // The size check covers both the time before the first sample and a bot whose joints were
    // edited during the run; a pose of the wrong length is not written.
    if (!latest.empty() && latest.size() == bot.defaultPose.size()) {
        ApplyDefaultPose(editor, latest);
    }
    if (!estimator.finished) {
        return false;
    }
    BotContactEstimator::Result result = estimator.TakeResult();
    // Restored ahead of the cancel and failure test, so the user's own pose comes back however the
    // run ended.
    if (!result.startingPose.empty() && result.startingPose.size() == bot.defaultPose.size()) {
        ApplyDefaultPose(editor, result.startingPose);
    }
    // A run that probed nothing (its error is logged) keeps the overrides as they are.
    if (result.cancelled || result.probeFailed) {
        return false;
    }
    BotContactFilterBuilder filters(bot);
    bot.contactOverrides.clear();
    // What is left was not seen touching. The pairs are link indices from the time of Start, and
    // SetFilter ignores those beyond the current list.
    for (const LinkPair& pair : result.candidates) {
        filters.SetFilter(pair.first, pair.second, false);
    }
    return true;
}

void ShowBotContactWindow(BotEditor& editor, bool* open) {
    // Returns before Begin, so no End is due here; after Begin, each early return has to call End,
    // even when Begin gives false.
    if (editor.GetStage().IsEmpty()) {
        return;
    }
    if (!ImGui::Begin("Bot Contact", open, editor.GetBotWindowFlags())) {
        ImGui::End();
        return;
    }
    BotAsset* asset = editor.GetBotAsset();
    robotics::BotPrefab& bot = asset->GetBotPrefab();
    const int32_t n = static_cast<int32_t>(bot.links.size());
    if (n <= 1) {
        ImGui::TextUnformatted("Not enough links to define contact filters.");
        ImGui::End();
        return;
    }
    OrdwinStudio* studio = editor.GetStudio();
    BotContactEstimator& estimator = editor.GetContactEstimator();
    // Rebuilt each frame, so the engine rule is looked up afresh for the current links. Since it
    // reads the overrides through the bot, the grid further down already shows what the buttons
    // above it changed.
    BotContactFilterBuilder filters(bot);
    const bool readOnly = asset->IsReadOnly() || asset->GetBotFileType() == 1;
    const ImGuiStyle& style = ImGui::GetStyle();
    // Four buttons share the width with three gaps: 400 pixels with a spacing of 8 give (400 - 24)
    // / 4 = 94 each.
    const float buttonWidth = (ImGui::GetContentRegionAvail().x - 3.0f * style.ItemSpacing.x) / 4.0f;
    bool changed = false;

    ImGui::BeginDisabled(readOnly);
    if (ImGui::Button("Disable Colliding", ImVec2(buttonWidth, 0.0f))) {
        tarvo::ScopedError error(tarvo::LogChannel::Error);
        robotics::FileBotLoader files;
        robotics::IBotLoader* loader = studio->GetBotLoader();
        // Runs on the interface thread, so the studio's loader can be used here and the frame
        // waits for the probe. On an error the filters stay untouched.
        BotContactProbe probe(bot, studio->GetContext(), loader != nullptr ? *loader : files, error.error);
        const tarvo::DynamicArray<LinkPair> pairs =
            probe.DetectCollidingLinks({bot.defaultPose.data(), bot.defaultPose.size()}, error.error);
        if (error.error.IsOK()) {
            changed = true;
            for (const LinkPair& pair : pairs) {
                filters.SetFilter(pair.first, pair.second, false);
            }
        }
    }
    if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::SetTooltip("Step the bot at its default pose and disable contact for any link\n"
                          "pairs found in collision. Pairs that the physics engine already implicitly disables\n"
                          "have any user override removed instead of writing a redundant entry.");
    }
    ImGui::SameLine();
    if (ImGui::Button("Disable All", ImVec2(buttonWidth, 0.0f))) {
        filters.SetAll(false);
        changed = true;
    }
    ImGui::SameLine();
    if (ImGui::Button("Enable All", ImVec2(buttonWidth, 0.0f))) {
        filters.SetAll(true);
        changed = true;
    }
    ImGui::SameLine();
    if (ImGui::Button("Reset", ImVec2(buttonWidth, 0.0f))) {
        // Tested before the clear, so that resting on an already empty list makes no undo step.
        changed = !bot.contactOverrides.empty();
        bot.contactOverrides.clear();
    }

    if (estimator.running) {
        if (ImGui::Button("Cancel", ImVec2(buttonWidth, 0.0f))) {
            estimator.cancelRequested = true;
        }
    } else {
        if (ImGui::Button("Estimate Non-Colliding", ImVec2(buttonWidth, 0.0f))) {
            // The studio's loader looks into the asset manager, which belongs to this thread: the
            // worker reads the link shapes from their files.
            estimator.Start(studio->GetContext(), nullptr, bot, ContactEstimationIterations());
        }
        if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
            ImGui::SetTooltip("Sample random poses and disable link pairs that never collided.\n"
                              "Implicitly tests Min, Max, Mid, and Zero poses first.\n"
                              "All filters are CLEARED before the result is applied, so run this before any "
                              "manual operations.\n"
                              "Heuristic based; rare collisions may be missed. Sanity check the results.");
        }
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(estimator.running);
    ImGui::SetNextItemWidth(buttonWidth);
    ImGui::DragInt("Iterations", &ContactEstimationIterations(), 1.0f, 1, 1000000, "%d");
    ImGui::EndDisabled();
    if (estimator.running) {
        ImGui::SameLine();
        const int32_t done = estimator.progress;
        const int32_t total = estimator.total;
        char overlay[64];
        std::snprintf(overlay, sizeof(overlay), "%d / %d", done, total);
        // A total below 1 would divide by zero, so the bar shows empty instead.
        ImGui::ProgressBar(total < 1 ? 0.0f : static_cast<float>(done) / static_cast<float>(total),
                           ImVec2(-1.0f, 0.0f), overlay);
        // The poll runs in any frame that shows a run, whatever changed holds. It may end the run,
        // after which the grid below is editable again in this same frame.
        changed |= PollContactEstimation(editor);
    }
    ImGui::EndDisabled();

    // The grid: row i holds the pairs (i, j) for j > i, starting in column i.
    const float cell = ImGui::GetFrameHeight();
    const float fontSize = ImGui::GetFontSize();
    const float spacing = style.ItemSpacing.x;
    float widest = 0.0f;
    for (const robotics::BotLinkPrefab& link : bot.links) {
        widest = std::max(widest, ImGui::CalcTextSize(link.name.c_str()).x);
    }
    // Link 0 has no column and the last link has no row, which leaves n - 1 of each. With four
    // links, row 0 has three boxes, row 1 has two and row 2 has one.
    const float grid = cell * static_cast<float>(n - 1);
    int32_t hoveredRow = -1;
    int32_t hoveredColumn = -1;
    ImVec2 origin;
    ImVec2 top;
    bool gridHovered = false;
    // Both lists are indexed by link, not by grid position, so they serve the labels and the
    // viewport alike. They stay all zero when the child window is not drawn.
    std::vector<uint8_t> rowHighlight(static_cast<size_t>(n), 0);
    std::vector<uint8_t> columnHighlight(static_cast<size_t>(n), 0);
    if (ImGui::BeginChild("##ContactGrid", ImVec2(0.0f, 0.0f), false, ImGuiWindowFlags_HorizontalScrollbar)) {
        top = ImGui::GetCursorScreenPos();
        // Reserves the band for the column labels; they stand upright, so the widest name sets its
        // height.
        ImGui::Dummy(ImVec2(grid, spacing + widest));
        origin = ImGui::GetCursorScreenPos();
        ImGui::BeginDisabled(readOnly || estimator.running);
        for (int32_t i = 0; i + 1 < n; ++i) {
            for (int32_t j = i + 1; j < n; ++j) {
                ImGui::SetCursorScreenPos(
                    ImVec2(origin.x + cell * static_cast<float>(j - 1), origin.y + cell * static_cast<float>(i)));
                // Unique per box because j is below n: with four links, (1, 3) gives 7.
                ImGui::PushID(i * n + j);
                // Read once before the checkbox, because a click can add or remove the override
                // and the style push and pop must still pair up. Boxes that follow the engine's
                // rule are drawn at half opacity.
                const bool overridden = filters.HasOverride(i, j);
                if (!overridden) {
                    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * 0.5f);
                }
                bool enabled = filters.IsEnabled(i, j);
                if (ImGui::Checkbox("##c", &enabled)) {
                    filters.SetFilter(i, j, enabled);
                    changed = true;
                }
                if (!overridden) {
                    ImGui::PopStyleVar();
                }
                if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
                    ImGui::SetTooltip("%s %s %s%s", bot.links[static_cast<size_t>(i)].name.c_str(), kPairGlyph,
                                      bot.links[static_cast<size_t>(j)].name.c_str(),
                                      filters.IsImplicitlyDisabled(i, j) ? "  (implicitly disabled)" : "");
                    hoveredRow = i;
                    hoveredColumn = j;
                }
                ImGui::PopID();
            }
        }
        ImGui::EndDisabled();
        ImGui::SetCursorScreenPos(origin);
        // The labels go straight to the draw list and take no layout space. This item spans the
        // grid and the row labels so that the scroll range includes them.
        ImGui::Dummy(ImVec2(grid + spacing + widest, grid));
        gridHovered = ImGui::IsWindowHovered(ImGuiHoveredFlags_AllowWhenBlockedByActiveItem);

        if (hoveredRow >= 0) {
            rowHighlight[static_cast<size_t>(hoveredRow)] = 1;
            columnHighlight[static_cast<size_t>(hoveredColumn)] = 1;
        }
        if (!estimator.running && gridHovered) {
            const ImVec2 mouse = ImGui::GetIO().MousePos;
            for (int32_t j = 1; j < n; ++j) {
                const ImRect label(ImVec2(origin.x + cell * static_cast<float>(j - 1), top.y),
                                   ImVec2(origin.x + cell * static_cast<float>(j), top.y + spacing + widest));
                if (label.Contains(mouse)) {
                    columnHighlight[static_cast<size_t>(j)] = 1;
                    // Pointing at a column label marks every link that may touch it, not only the
                    // rows above the diagonal. The last link can be marked too; it has no row
                    // label but still gets its tint in the viewport.
                    for (int32_t k = 0; k < n; ++k) {
                        if (k != j && filters.IsEnabled(k, j)) {
                            rowHighlight[static_cast<size_t>(k)] = 1;
                        }
                    }
                }
            }
            for (int32_t k = 0; k + 1 < n; ++k) {
                const ImVec2 min(origin.x + grid + spacing, origin.y + cell * static_cast<float>(k));
                const ImRect label(min, ImVec2(min.x + widest, min.y + cell));
                if (label.Contains(mouse)) {
                    rowHighlight[static_cast<size_t>(k)] = 1;
                    // The same from the other side: link 0 can be marked here without having a
                    // column label.
                    for (int32_t l = 0; l < n; ++l) {
                        if (l != k && filters.IsEnabled(k, l)) {
                            columnHighlight[static_cast<size_t>(l)] = 1;
                        }
                    }
                }
            }
        }

        ImDrawList* draw = ImGui::GetWindowDrawList();
        // A mark wins over the normal colour; unmarked links without a render model are greyed.
        const auto labelColor = [&](int32_t link, bool marked, ImU32 markColor) {
            if (marked) {
                return markColor;
            }
            return ImGui::GetColorU32(bot.links[static_cast<size_t>(link)].renderModel.empty() ? ImGuiCol_TextDisabled
                                                                                                : ImGuiCol_Text);
        };
        for (int32_t j = 1; j < n; ++j) {
            DrawVerticalText(draw,
                             ImVec2(origin.x + cell * static_cast<float>(j - 1) + (cell - fontSize) / 2.0f,
                                    top.y + spacing + widest),
                             labelColor(j, columnHighlight[static_cast<size_t>(j)] != 0, kColumnColor),
                             bot.links[static_cast<size_t>(j)].name.c_str());
        }
        for (int32_t i = 0; i + 1 < n; ++i) {
            draw->AddText(ImVec2(origin.x + grid + spacing, origin.y + cell * static_cast<float>(i) + (cell - fontSize) / 2.0f),
                          labelColor(i, rowHighlight[static_cast<size_t>(i)] != 0, kRowColor),
                          bot.links[static_cast<size_t>(i)].name.c_str());
        }
    }
    ImGui::EndChild();

    // The marked links tinted in the viewport.
    if (Viewport* viewport = editor.GetViewport()) {
        const std::vector<StagedActor>& staged = editor.GetStage().GetStagedActors();
        // Staged actor k is taken as link k, and the loop stops at the shorter of the two lists.
        // Where a link carries both marks, the row colour wins.
        for (int32_t k = 0; k < n && static_cast<size_t>(k) < staged.size(); ++k) {
            tarvo_renderer::SceneObject* object = staged[static_cast<size_t>(k)].renderObject;
            if (object == nullptr) {
                continue;
            }
            if (rowHighlight[static_cast<size_t>(k)] != 0) {
                viewport->HighlightSceneObject(object, 233.0f / 255.0f, 55.0f / 255.0f, 81.0f / 255.0f);
            } else if (columnHighlight[static_cast<size_t>(k)] != 0) {
                viewport->HighlightSceneObject(object, 46.0f / 255.0f, 134.0f / 255.0f, 233.0f / 255.0f);
            }
        }
    }

    // All edits of a frame meet here and make one undo step. For a finished estimation the
    // starting pose is already back by now, so the commit holds the new filters and not a sampled
    // pose.
    if (changed) {
        editor.RecomputeModBuildStatus();
        asset->SetDirty(true);
        editor.GetUndoHistory().Commit();
    }
    ImGui::End();
}

} // namespace ordwin::studio
