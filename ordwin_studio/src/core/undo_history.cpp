#include "core/undo_history.h"

namespace ordwin::studio {

void UndoHistory::Initialize(std::function<std::string()> capture,
                             std::function<void(const std::string&, int)> restore, size_t maxDepth) {
    _capture = std::move(capture);
    _restore = std::move(restore);
    _maxDepth = maxDepth;
    _enabled = true;
    Reset();
}

UndoSnapshot UndoHistory::TakeSnapshot() const {
    return {_capture(), _selection ? _selection() : -1};
}

void UndoHistory::Reset() {
    _snapshots.clear();
    _saved = 0;
    if (_capture) {
        _snapshots.push_back(TakeSnapshot());
    }
    _current = _snapshots.empty() ? -1 : 0;
    _lastSnapshot = Clock::now();
}

void UndoHistory::Capture() {
    const int size = static_cast<int>(_snapshots.size());
    if (_current < size - 1) {
        // A new edit after undoing drops the redo tail; when the saved state was in it, no
        // snapshot equals the file any more.
        _snapshots.resize(static_cast<size_t>(_current + 1));
        if (_current < _saved) {
            _saved = -1;
        }
    }
    _snapshots.push_back(TakeSnapshot());
    _current = static_cast<int>(_snapshots.size()) - 1;
    _lastSnapshot = Clock::now();
    while (_snapshots.size() > _maxDepth) {
        _snapshots.erase(_snapshots.begin());
        _current -= 1;
        _saved = _saved > 0 ? _saved - 1 : -1;
    }
}

void UndoHistory::CommitIfSettled(bool pointerHeld) {
    if (_enabled && !pointerHeld && _lastChange > _lastSnapshot) {
        Capture();
    }
}

void UndoHistory::Commit() {
    if (_enabled) {
        Capture();
    }
}

void UndoHistory::RestoreCurrent() {
    const UndoSnapshot& snapshot = _snapshots[static_cast<size_t>(_current)];
    _restore(snapshot.state, snapshot.selection);
    // An edit marked but not yet captured is dropped rather than captured after the restore.
    _lastSnapshot = Clock::now();
}

void UndoHistory::Undo() {
    if (CanUndo()) {
        _current -= 1;
        RestoreCurrent();
    }
}

void UndoHistory::Redo() {
    if (CanRedo()) {
        _current += 1;
        _redoing = true;
        RestoreCurrent();
        _redoing = false;
    }
}

} // namespace ordwin::studio
