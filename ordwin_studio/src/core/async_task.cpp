/*
 * Runs background work for the UI in two ways: batches of tasks with a progress window, and a
 * single worker thread whose queued jobs are replaced by key. A batch goes from Start to a batch
 * thread, which may add helper threads, and each task writes its status and times under the mutex
 * while atomics carry the counts and the done and cancel flags. Show polls those once per frame on
 * the UI thread, and after the batch thread has set its done flag, hands over to Complete, which
 * joins it and calls back. The batch's configuration stays unchanged while its threads run, so
 * they read it without the lock. The keyed worker is independent of batches and guards its queue
 * with a mutex of its own.
 */
#include "core/async_task.h"

#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <thread>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_context.h"

namespace ordwin::studio {

AsyncTaskExecutor::~AsyncTaskExecutor() {
    // Destroying a std::thread that is still joinable terminates the program, so a batch that was
    // never completed is joined here.
    if (_thread.joinable()) {
        _thread.join();
    }
}

double AsyncTaskExecutor::SecondsSinceStart() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - _batchStart).count();
}

void AsyncTaskExecutor::Start(AsyncTaskBatchConfig config) {
    TARVO_ASSERT(!_running);
    _config = std::move(config);
    _taskCount = static_cast<int>(_config.tasks.size());
    _finished = 0;
    _succeeded = 0;
    _done = false;
    _cancelRequested = false;
    if (_taskCount == 0) {
        // The callback is moved out and the configuration cleared before the call, so the callback
        // may itself call Start. _running has not been set, so Show draws nothing for an empty
        // batch.
        auto onComplete = std::move(_config.onComplete);
        _config = {};
        if (onComplete) {
            onComplete(true);
        }
        return;
    }
    TARVO_ASSERT(_config.context != nullptr);
    {
        std::lock_guard lock(_mutex);
        _status.assign(static_cast<size_t>(_taskCount), AsyncTaskStatus::Pending);
        // -1 marks a time not yet taken; real times are seconds since _batchStart and so never
        // negative. CopyRows relies on this.
        _startTime.assign(static_cast<size_t>(_taskCount), -1.0);
        _endTime.assign(static_cast<size_t>(_taskCount), -1.0);
        _batchStart = std::chrono::steady_clock::now();
    }
    TARVO_LOG_INFO("Async batch '%s' started (%d task%s)", _config.name.c_str(), _taskCount, _taskCount == 1 ? "" : "s");
    _running = true;
    _openRequested = true;
    // The thread starts last because RunBatch reads the configuration, the task count and the
    // status vectors straight away.
    _thread = std::thread([this] { RunBatch(); });
}

void AsyncTaskExecutor::RunBatch() {
    // Each lane takes the next task not yet started; with one lane that is the batch in order.
    std::atomic<int> next{0};
    // Every lane binds the context on its own thread and unbinds it before that thread ends. The
    // shared counter hands out each index once: with 3 tasks and 2 lanes, the lanes take 0 and 1,
    // the first to finish takes 2, then they draw 3 and 4 and stop.
    const auto lane = [this, &next] {
        _config.context->BindThisThread();
        for (int i = next++; i < _taskCount; i = next++) {
            RunTask(i);
        }
        _config.context->UnbindThisThread();
    };
    std::vector<std::thread> helpers;
    // The inner max keeps the upper bound at least 1, as std::clamp requires. With 3 tasks, a
    // request for 8 lanes gives 3, and a request for 0 gives 1.
    const int lanes = std::clamp(_config.lanes, 1, std::max(_taskCount, 1));
    for (int i = 1; i < lanes; ++i) {
        helpers.emplace_back(lane);
    }
    // The batch thread is a lane itself, so only lanes - 1 helpers are created.
    lane();
    for (std::thread& helper : helpers) {
        helper.join();
    }
    // Set only after the helpers have joined: once the UI thread sees it, no task is running and
    // Complete may drop the configuration.
    _done = true;
}

void AsyncTaskExecutor::RunTask(int i) {
    const AsyncTask& task = _config.tasks[static_cast<size_t>(i)];
    if (_cancelRequested) {
        {
            std::lock_guard lock(_mutex);
            _status[static_cast<size_t>(i)] = AsyncTaskStatus::Cancelled;
        }
        TARVO_LOG_INFO("Async task cancelled (not started): %s", task.name.c_str());
        // Tasks skipped by a cancellation count as finished too, so the progress still reaches the
        // full count.
        ++_finished;
        return;
    }
    double start = 0.0;
    {
        std::lock_guard lock(_mutex);
        _status[static_cast<size_t>(i)] = AsyncTaskStatus::Running;
        start = _startTime[static_cast<size_t>(i)] = SecondsSinceStart();
    }
    TARVO_LOG_INFO("Async task started: %s", task.name.c_str());

    bool succeeded = false;
    if (task.work) {
        // A task reports failure by returning false; one that throws fails the same way
        // instead of taking the whole studio down with it.
        try {
            succeeded = task.work(AsyncCancelToken(_cancelRequested));
        } catch (const std::exception& exception) {
            TARVO_LOG_WARNING("Async task threw: %s: %s", task.name.c_str(), exception.what());
        } catch (...) {
            TARVO_LOG_WARNING("Async task threw: %s", task.name.c_str());
        }
    }
    // Success wins over cancellation: a task that returns true after the flag was set is Done. One
    // that returns false or throws is Cancelled if the flag is set by then, otherwise Failed.
    const AsyncTaskStatus status = succeeded          ? AsyncTaskStatus::Done
                                   : _cancelRequested ? AsyncTaskStatus::Cancelled
                                                      : AsyncTaskStatus::Failed;
    double end = 0.0;
    {
        std::lock_guard lock(_mutex);
        _status[static_cast<size_t>(i)] = status;
        end = _endTime[static_cast<size_t>(i)] = SecondsSinceStart();
    }
    const double duration = end - start;
    if (status == AsyncTaskStatus::Done) {
        TARVO_LOG_INFO("Async task succeeded (%.2fs): %s", duration, task.name.c_str());
        ++_succeeded;
    } else if (status == AsyncTaskStatus::Cancelled) {
        TARVO_LOG_INFO("Async task cancelled (%.2fs): %s", duration, task.name.c_str());
    } else {
        TARVO_LOG_WARNING("Async task FAILED (%.2fs): %s", duration, task.name.c_str());
    }
    ++_finished;
}

std::vector<AsyncTaskExecutor::TaskRow> AsyncTaskExecutor::CopyRows() const {
    std::vector<TaskRow> rows;
    // The lock is held just for the copy, so sorting and drawing the rows does not hold up the
    // lanes.
    std::lock_guard lock(_mutex);
    const double now = SecondsSinceStart();
    rows.reserve(_status.size());
    for (size_t i = 0; i < _status.size(); ++i) {
        const double start = _startTime[i];
        // A running task is measured up to now: started at 2.0 with now at 5.5, it shows 3.5 s. A
        // task that never started gives 0.
        const double end = _endTime[i] >= 0.0 ? _endTime[i] : now;
        rows.push_back({static_cast<int>(i), _status[i], start < 0.0 ? 0.0 : end - start});
    }
    return rows;
}

void AsyncTaskExecutor::RequestCancel() {
    // Repeated requests end here, so this method calls onCancel at most once per batch.
    if (!_running || _cancelRequested) {
        return;
    }
    // The flag is set before the hook runs, so a task that the hook makes return false is recorded
    // as Cancelled, not Failed.
    _cancelRequested = true;
    TARVO_LOG_INFO("Async batch '%s' cancellation requested by user", _config.name.c_str());
    if (_config.onCancel) {
        _config.onCancel();
    }
}

// The hook runs here even if RequestCancel already ran it, so it must tolerate a second call. The
// configuration is dropped only after the join, because running tasks still read it.
void AsyncTaskExecutor::CancelAndJoin() {
    _cancelRequested = true;
    // The cancel hook first: a task blocked in work that only the hook can end (a mesh helper that
    // never answers) would otherwise keep the join waiting.
    if (_running && _config.onCancel) {
        _config.onCancel();
    }
    if (_thread.joinable()) {
        _thread.join();
    }
    _running = false;
    _config = {};
}

namespace {

const char* StatusText(AsyncTaskStatus status, ImVec4* colour) {
    switch (status) {
    case AsyncTaskStatus::Pending:
        *colour = ImGui::GetStyle().Colors[ImGuiCol_TextDisabled];
        return "Pending";
    case AsyncTaskStatus::Running:
        *colour = ImVec4(0.95f, 0.85f, 0.45f, 1.0f);
        return "Running";
    case AsyncTaskStatus::Done:
        *colour = ImVec4(0.4f, 0.8f, 0.45f, 1.0f);
        return "Done";
    case AsyncTaskStatus::Failed:
        *colour = ImVec4(0.9f, 0.45f, 0.45f, 1.0f);
        return "Failed";
    case AsyncTaskStatus::Cancelled:
        *colour = ImVec4(0.6f, 0.6f, 0.6f, 1.0f);
        return "Cancelled";
    }
    return "";
}

// These values are the column user IDs given to ImGui, which come back in the sort specs and are
// passed to SortTaskRows, so they must stay in step with its column numbers.
enum TaskColumn { kTaskColumn, kStatusColumn, kTimeColumn };

} // namespace

bool AsyncTaskExecutor::Show() {
    if (!_running) {
        return false;
    }
    const char* name = _config.name.c_str();
    // Reopens the popup if it was closed while the batch runs, so the window stays up until the
    // batch ends.
    if (_openRequested || !ImGui::IsPopupOpen(name)) {
        ImGui::OpenPopup(name);
        _openRequested = false;
    }
    const ImGuiViewport* viewport = ImGui::GetMainViewport();
    ImGui::SetNextWindowPos(viewport->GetCenter(), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::PushStyleColor(ImGuiCol_PopupBg, ImGui::GetStyle().Colors[ImGuiCol_WindowBg]);
    const bool open = ImGui::BeginPopupModal(name, nullptr,
                                             ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                                 ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PopStyleColor();
    if (open) {
        const int finished = _finished.load();
        const float fraction = _taskCount < 1 ? 1.0f : static_cast<float>(finished) / static_cast<float>(_taskCount);
        char overlay[32];
        snprintf(overlay, sizeof(overlay), "%d / %d", finished, _taskCount);
        ImGui::ProgressBar(fraction, ImVec2(480.0f, 0.0f), overlay);
        ImGui::TextDisabled("Processing %d items", _taskCount);
        ImGui::Spacing();

        std::vector<TaskRow> rows = CopyRows();
        const ImGuiTableFlags flags = ImGuiTableFlags_Sortable | ImGuiTableFlags_RowBg | ImGuiTableFlags_BordersInnerH |
                                      ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_ScrollY;
        if (ImGui::BeginTable("##AsyncTaskTable", 3, flags, ImVec2(480.0f, 240.0f))) {
            ImGui::TableSetupScrollFreeze(0, 1);
            ImGui::TableSetupColumn("Task", ImGuiTableColumnFlags_WidthStretch, 5.0f, kTaskColumn);
            ImGui::TableSetupColumn("Status",
                                    ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_DefaultSort |
                                        ImGuiTableColumnFlags_PreferSortAscending,
                                    1.5f, kStatusColumn);
            ImGui::TableSetupColumn("Time", ImGuiTableColumnFlags_WidthStretch | ImGuiTableColumnFlags_PreferSortDescending,
                                    1.0f, kTimeColumn);
            ImGui::TableHeadersRow();
            // Sorted on every frame, not just when the specs change, because CopyRows returns
            // fresh rows in task order each time.
            if (const ImGuiTableSortSpecs* specs = ImGui::TableGetSortSpecs(); specs != nullptr && specs->SpecsCount > 0) {
                SortTaskRows(rows, _config.tasks, static_cast<int>(specs->Specs[0].ColumnUserID),
                             specs->Specs[0].SortDirection == ImGuiSortDirection_Descending);
            }
            for (const TaskRow& row : rows) {
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                // Sorting has moved the rows, so the name is looked up by the row's own task
                // index.
                ImGui::TextUnformatted(_config.tasks[static_cast<size_t>(row.index)].name.c_str());
                ImGui::TableNextColumn();
                ImVec4 colour;
                const char* text = StatusText(row.status, &colour);
                ImGui::TextColored(colour, "%s", text);
                ImGui::TableNextColumn();
                if (row.status != AsyncTaskStatus::Pending) {
                    ImGui::Text("%.2f s", row.seconds);
                }
            }
            ImGui::EndTable();
        }

        ImGui::Spacing();
        ImGui::Separator();
        // Read once so that the disabled state and the label agree, even when the click below sets
        // the flag.
        const bool cancelling = _cancelRequested.load();
        ImGui::BeginDisabled(cancelling || _done.load());
        if (ImGui::Button(cancelling ? "Cancelling..." : "Cancel", ImVec2(120.0f, 0.0f))) {
            RequestCancel();
        }
        ImGui::EndDisabled();
        if (_done.load()) {
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }

    // Outside the popup block, so the batch completes even on a frame where the popup is not
    // drawn.
    if (_done.load()) {
        Complete();
        return false;
    }
    return true;
}

void AsyncTaskExecutor::Complete() {
    // The join must come before the configuration is cleared and before a callback can start
    // another batch, since assigning to a joinable std::thread terminates the program.
    _thread.join();
    const int succeeded = _succeeded.load();
    TARVO_LOG_INFO("Async batch '%s' finished: %d/%d succeeded", _config.name.c_str(), succeeded, _taskCount);
    auto onComplete = std::move(_config.onComplete);
    _running = false;
    _config = {};
    // Idle before the callback runs, so that it may start the next batch.
    if (onComplete) {
        onComplete(succeeded == _taskCount);
    }
}

void SortTaskRows(std::vector<AsyncTaskExecutor::TaskRow>& rows, const std::vector<AsyncTask>& tasks, int column,
                  bool descending) {
    // The final comparison by index leaves no two different rows equal, so rows do not swap places
    // between frames although std::sort is not stable. Sorting by status with two Done rows of 1.0
    // s and 3.0 s puts the 3.0 s row first in both directions. An unknown column leaves order at 0
    // and sorts by the tie rules alone.
    const auto compare = [&](const AsyncTaskExecutor::TaskRow& a, const AsyncTaskExecutor::TaskRow& b) {
        int order = 0;
        if (column == kTaskColumn) {
            order = tasks[static_cast<size_t>(a.index)].name.compare(tasks[static_cast<size_t>(b.index)].name);
        } else if (column == kStatusColumn) {
            order = static_cast<int>(a.status) - static_cast<int>(b.status);
        } else if (column == kTimeColumn) {
            order = a.seconds < b.seconds ? -1 : (a.seconds > b.seconds ? 1 : 0);
        }
        if (order != 0) {
            return descending ? order > 0 : order < 0;
        }
        if (a.seconds != b.seconds) {
            return a.seconds > b.seconds;
        }
        return a.index < b.index;
    };
    std::sort(rows.begin(), rows.end(), compare);
}

// _thread is the last member declared, so the mutex, the queue and _stop exist before Loop starts
// using them.
KeyedJobWorker::KeyedJobWorker() : _thread([this] { Loop(); }) {}

KeyedJobWorker::~KeyedJobWorker() {
    {
        std::lock_guard lock(_mutex);
        // Set under the lock so that the worker cannot check its wait condition, miss the change
        // and then sleep through the notification.
        _stop = true;
    }
    _wake.notify_all();
    _thread.join();
}

void KeyedJobWorker::Submit(const void* key, Job job) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    {
        std::lock_guard lock(_mutex);
        std::erase_if(_queue, [key](const Entry& entry) { return entry.key == key; });
        if (_currentFlag != nullptr && _currentKey == key) {
            *_currentFlag = true;
        }
        // The new job goes to the back rather than taking the old one's place: with A and B
        // queued, submitting A again leaves B, then the new A.
        _queue.push_back({key, std::move(job), std::move(flag)});
    }
    _wake.notify_one();
}

// Does not wait: a running job only has its flag set and may still be working after this returns,
// until it polls the flag.
void KeyedJobWorker::Cancel(const void* key) {
    std::lock_guard lock(_mutex);
    std::erase_if(_queue, [key](const Entry& entry) { return key == nullptr || entry.key == key; });
    if (_currentFlag != nullptr && (key == nullptr || _currentKey == key)) {
        *_currentFlag = true;
    }
}

void KeyedJobWorker::Loop() {
    for (;;) {
        Entry entry{};
        {
            std::unique_lock lock(_mutex);
            _wake.wait(lock, [this] { return _stop || !_queue.empty(); });
            // Checked before the queue is used, so stopping leaves the queued jobs unrun.
            if (_stop) {
                return;
            }
            entry = std::move(_queue.front());
            _queue.pop_front();
            // The flag is shared with the entry, so Submit and Cancel can reach the running job
            // after it has left the queue.
            _currentFlag = entry.cancelled;
            _currentKey = entry.key;
        }
        // Runs without the lock, so other threads can submit or cancel meanwhile, and the job may
        // do so itself. The flag is tested first because a cancellation can arrive just after the
        // entry was taken.
        if (entry.job && !*entry.cancelled) {
            entry.job(*entry.cancelled);
        }
        std::lock_guard lock(_mutex);
        // Cleared so that a later request with the same key does not flag a job that has already
        // ended.
        _currentFlag.reset();
        _currentKey = nullptr;
    }
}

} // namespace ordwin::studio
