#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <set>
#include <streambuf>
#include <string>
#include <thread>
#include <vector>

#include <imgui.h>

#include "app/app_settings.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/log.h"

namespace ordwin::studio {

struct LogEntry {
    tarvo::LogChannel channel = tarvo::LogChannel::Info;
    std::string text;
    const char* file = nullptr; // static text of the engine's message; null for stream lines
    int32_t line = 0;
    uint64_t sequence = 0;
    // How many times the message arrived: an engine Warning of the same text repeated from one
    // place in the code within one run of warnings from its thread is kept once, with its count.
    // Texts that differ, if only in a number or a name, keep rows of their own.
    uint32_t count = 1;
    // The text of the newest repeat; empty without one.
    std::string latestText;
};

// The entry's text as the list shows and copies it: with its count in front when it repeated,
// where a row cut at the window's edge still shows it.
std::string ShownText(const LogEntry& entry);

// A real standard stream's buffer with the lock every writer of it takes: the stream's hook and
// the engine log's echo write to it from any thread.
struct LockedStreamTarget {
    std::mutex mutex;
    std::streambuf* buffer = nullptr;
};

// A stream buffer without a buffer of its own: every character is forwarded to the wrapped buffer,
// and each complete line (line break included) goes to onLine. Several threads may write to one
// standard stream: the line under way and the forwarding are guarded by the target's lock, and a
// text written in one call stays together.
class LogHook : public std::streambuf {
public:
    LogHook(std::shared_ptr<LockedStreamTarget> target, std::function<void(std::string)> onLine)
        : _target(std::move(target)), _onLine(std::move(onLine)) {}

protected:
    int_type overflow(int_type ch) override;
    std::streamsize xsputn(const char* text, std::streamsize count) override;

private:
    std::shared_ptr<LockedStreamTarget> _target;
    std::function<void(std::string)> _onLine;
    std::string _pending;
};

// The thread-safe store of log entries. While it lives, std::cout lines become Info entries,
// std::cerr lines Error entries and engine log messages entries of their channel; destruction
// gives the streams and the engine sink back what they had before.
class LogView {
public:
    LogView();
    ~LogView();
    LogView(const LogView&) = delete;
    LogView& operator=(const LogView&) = delete;

    // Callable from any thread. A message raised on a thread that is already adding an entry is
    // dropped (that is how the view's own messages cannot deadlock it).
    void AddEntry(tarvo::LogChannel channel, std::string text, const char* file, int32_t line);

    // The entries and their lock, for the window and for tests.
    std::mutex& GetMutex() { return _store->mutex; }
    const tarvo::DynamicArray<LogEntry>& GetEntriesLocked() const { return _store->entries; }
    // Empties the store; sequence numbers keep counting.
    void Clear();
    // Whether entries arrived since the last call; the caller holds the mutex.
    bool TakeNewEntriesFlagLocked();
    bool TakeErrorFlag() { return _store->errorLogged.exchange(false); }

private:
    // Shared with the engine callback, which the engine may still be running on another thread
    // (it calls a copy outside its lock) after the view was unhooked: the store outlives such
    // calls, and the destructor waits until none is in flight.
    struct Store {
        std::mutex mutex;
        tarvo::DynamicArray<LogEntry> entries;
        uint64_t nextSequence = 0;
        bool hasNewEntries = false;
        std::atomic<bool> errorLogged{false};
        std::atomic<int> callbacksInFlight{0};
        std::atomic<bool> detached{false};
        // Per thread, the entries of its present run of engine Warnings (any other entry from
        // the thread ends the run): a Warning of the same text from the same source as one of them
        // is counted there.
        std::map<std::thread::id, std::vector<size_t>> warningRuns;
        void Add(tarvo::LogChannel channel, std::string text, const char* file, int32_t line);
    };

    std::shared_ptr<Store> _store;
    std::shared_ptr<LockedStreamTarget> _realOut;
    std::shared_ptr<LockedStreamTarget> _realErr;
    tarvo::log_impl::LogFn _previousCallback;
    std::unique_ptr<LogHook> _outHook;
    std::unique_ptr<LogHook> _errHook;
};

// Enables the process-wide Verbose channel exactly when showVerbose is set.
void ApplyVerboseSetting(const LogConsoleSettings& settings);

// The "Log Console" window over a LogView: level toggles, a text filter, selection and copying.
class LogConsole {
public:
    LogConsole();

    // Draws the window when open; true when the user changed one of the four level settings.
    bool Show(bool* open, LogConsoleSettings& settings);
    bool TakeErrorFlag() { return _view != nullptr && _view->TakeErrorFlag(); }
    LogView* GetView() const { return _view.get(); }

    // The entries the window lists for these settings and filter: of the last 1000 entries,
    // those of a shown level whose text passes the filter. Call with the view's mutex held.
    std::vector<const LogEntry*> VisibleEntriesLocked(const LogConsoleSettings& settings) const;
    // The text of the selected visible entries ("\n" after each), in list order.
    std::string SelectedText(const std::vector<const LogEntry*>& visible) const;
    static std::string JoinedText(const std::vector<const LogEntry*>& visible);
    std::set<uint64_t>& GetSelection() { return _selection; }
    ImGuiTextFilter& GetFilter() { return _filter; }

private:
    void ClearLogs();
    // The height of the entry's row, its text wrapped at the width.
    float WrappedRowHeight(const LogEntry& entry, const char* text, float wrapWidth);

    std::unique_ptr<LogView> _view;
    ImGuiTextFilter _filter;
    std::set<uint64_t> _selection;
    uint64_t _selectionAnchor = 0;
    // Whether the list keeps its newest line in view.
    bool _followNewest = true;
    // Rows' wrapped heights by entry sequence, for the width and font size they were measured at.
    struct RowHeight {
        uint32_t count = 0;
        float height = 0.0f;
    };
    std::map<uint64_t, RowHeight> _rowHeights;
    float _wrapWidth = -1.0f;
    float _wrapFontSize = -1.0f;
};

} // namespace ordwin::studio
