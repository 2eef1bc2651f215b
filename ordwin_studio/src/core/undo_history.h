#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace ordwin::studio {

// One captured editor state: the whole edited data as text, and the selection at capture time
// (-1 when there is none).
struct UndoSnapshot {
    std::string state;
    int selection = -1;
};

// Snapshot-based undo and redo for one editor. The editor supplies a capture and a restore
// callable; the history keeps at most maxDepth snapshots, the index of the present state and the
// index of the state last saved to disk, from which the editor derives its unsaved-changes mark.
// UI thread only.
class UndoHistory {
public:
    using Clock = std::chrono::steady_clock;

    // Replaces both callables, stores the depth, enables the history and resets it.
    void Initialize(std::function<std::string()> capture,
                    std::function<void(const std::string&, int)> restore, size_t maxDepth);
    // Replaces the selection callable; snapshots taken before it was set carry -1.
    void SetSelectionCallback(std::function<int()> selection) { _selection = std::move(selection); }
    // Forgets every snapshot and takes one of the present state, which counts as saved.
    void Reset();
    // Notes an edit; it is captured by the next CommitIfSettled.
    void MarkChanged() { _lastChange = Clock::now(); }
    // Captures the edits marked since the last snapshot, but only while the pointer is up, so a
    // whole drag becomes one step.
    void CommitIfSettled(bool pointerHeld);
    // Captures at once (after a discrete edit).
    void Commit();
    void Undo();
    void Redo();
    bool CanUndo() const { return _enabled && _current > 0; }
    bool CanRedo() const { return _enabled && _current < static_cast<int>(_snapshots.size()) - 1; }
    void MarkSaved() { _saved = _current; }
    bool IsAtSavedState() const { return _current == _saved; }
    bool IsEnabled() const { return _enabled; }
    // True while Redo's restore runs: a redone step keeps what the user has selected where the
    // restored state still holds it, rather than the selection its snapshot was taken with.
    bool IsRedoing() const { return _redoing; }

    const std::vector<UndoSnapshot>& GetSnapshots() const { return _snapshots; }
    int GetCurrentIndex() const { return _current; }
    int GetSavedIndex() const { return _saved; }

private:
    UndoSnapshot TakeSnapshot() const;
    void Capture();
    // Restores the snapshot at _current.
    void RestoreCurrent();

    std::vector<UndoSnapshot> _snapshots;
    int _current = -1;
    int _saved = 0;
    size_t _maxDepth = 100;
    Clock::time_point _lastChange{};
    Clock::time_point _lastSnapshot{};
    std::function<std::string()> _capture;
    std::function<int()> _selection;
    std::function<void(const std::string&, int)> _restore;
    bool _enabled = false;
    bool _redoing = false;
};

} // namespace ordwin::studio
