#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tarvo {
class Context;
}

namespace ordwin::studio {

// A read-only view of the running batch's cancellation flag (one flag serves every task of the
// batch). Tasks poll it and return early once it is set.
class AsyncCancelToken {
public:
    explicit AsyncCancelToken(const std::atomic<bool>& flag) : _flag(&flag) {}
    bool IsCancelled() const { return _flag->load(); }
    explicit operator bool() const { return IsCancelled(); }

private:
    const std::atomic<bool>* _flag;
};

// One unit of work of a batch: true when it succeeded. An empty callable counts as failed.
struct AsyncTask {
    std::string name;
    std::function<bool(const AsyncCancelToken&)> work;
};

struct AsyncTaskBatchConfig {
    std::string name; // also the title and identifier of the progress window
    std::vector<AsyncTask> tasks;
    std::function<void(bool)> onComplete; // UI thread; true when every task succeeded
    tarvo::Context* context = nullptr;    // bound to the batch thread; needed when there are tasks
    std::function<void()> onCancel;       // UI thread, when the user presses Cancel
    bool flag = false;                    // passed through from the caller, read by nothing here
    // How many tasks may run at once, each lane a thread bound to the context taking the next task
    // not yet started; 1 runs them one after another in order. Only for tasks that do not depend
    // on one another and touch nothing another task touches.
    int lanes = 1;
};

enum class AsyncTaskStatus : uint8_t { Pending = 0, Running = 1, Done = 2, Failed = 3, Cancelled = 4 };

// Runs one named batch of tasks at a time, in order (or on several lanes at once where the batch
// allows it), on a background thread while the UI keeps drawing; Show draws the progress window
// once per frame and completes the batch on the UI thread.
class AsyncTaskExecutor {
public:
    AsyncTaskExecutor() = default;
    AsyncTaskExecutor(const AsyncTaskExecutor&) = delete;
    AsyncTaskExecutor& operator=(const AsyncTaskExecutor&) = delete;
    // Joins a batch thread that still runs; it does not request cancellation.
    ~AsyncTaskExecutor();

    // UI thread. A batch without tasks completes at once (no thread, no window, no log line).
    // Starting while a batch runs, or a batch with tasks but no engine context, is an assertion
    // failure.
    void Start(AsyncTaskBatchConfig config);
    bool IsRunning() const { return _running; }
    // UI thread, once per frame: draws the progress window while a batch runs and completes the
    // batch on the first frame that sees its thread done. True while the batch still runs after
    // this frame.
    bool Show();
    // Sets the cancellation flag and runs the batch's onCancel, as the Cancel button does.
    void RequestCancel();
    // For shut-down: requests cancellation, runs the batch's onCancel, waits for the batch thread
    // and drops the batch without calling its completion (the UI is going away).
    void CancelAndJoin();

    struct TaskRow {
        int index;
        AsyncTaskStatus status;
        double seconds;
    };
    // Per task, its status and elapsed time, copied under the lock.
    std::vector<TaskRow> CopyRows() const;
    int GetFinishedCount() const { return _finished.load(); }
    int GetTaskCount() const { return _taskCount; }

private:
    void RunBatch();
    void RunTask(int index);
    double SecondsSinceStart() const;
    void Complete();

    AsyncTaskBatchConfig _config;
    std::thread _thread;
    std::atomic<int> _finished{0};
    std::atomic<int> _succeeded{0};
    std::atomic<bool> _done{false};
    std::atomic<bool> _cancelRequested{false};
    int _taskCount = 0;
    mutable std::mutex _mutex;
    std::vector<AsyncTaskStatus> _status;
    std::vector<double> _startTime;
    std::vector<double> _endTime;
    std::chrono::steady_clock::time_point _batchStart;
    bool _running = false;
    bool _openRequested = false;
};

// Orders progress rows by a column (0 task name, bytewise; 1 status code; 2 elapsed time),
// reversed when descending; ties go to the longer time first, then the lower index, in either
// direction.
void SortTaskRows(std::vector<AsyncTaskExecutor::TaskRow>& rows, const std::vector<AsyncTask>& tasks, int column,
                  bool descending);

// One background thread for jobs that a newer request with the same key replaces: submitting
// drops the key's queued jobs and flags its running one. A key is compared by identity only.
class KeyedJobWorker {
public:
    using Job = std::function<void(const std::atomic<bool>& cancelled)>;

    KeyedJobWorker();
    KeyedJobWorker(const KeyedJobWorker&) = delete;
    KeyedJobWorker& operator=(const KeyedJobWorker&) = delete;
    // Stops and joins; queued jobs are not run, a running job is waited for (not flagged).
    ~KeyedJobWorker();

    void Submit(const void* key, Job job);
    // Drops the key's queued jobs and flags its running one; a null key means every job.
    void Cancel(const void* key);

private:
    // Lets the tests see when destruction has begun.
    friend struct KeyedJobWorkerProbe;
    struct Entry {
        const void* key;
        Job job;
        std::shared_ptr<std::atomic<bool>> cancelled;
    };
    void Loop();

    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Entry> _queue;
    std::shared_ptr<std::atomic<bool>> _currentFlag;
    const void* _currentKey = nullptr;
    bool _stop = false;
    std::thread _thread;
};

} // namespace ordwin::studio
