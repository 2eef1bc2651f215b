#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"

// A set of named, ordered callbacks that a scene calls once per step (its pre-step and its
// post-step callbacks). Registration and cancellation may come from any thread, also from inside
// a callback of the set while it is being called.
//
// Two locks: _callMutex (recursive) is held for the whole of a call, so callbacks never run
// concurrently with each other or with a cancellation from another thread; _mapMutex guards the
// entries and is held only for short updates. A call runs over a private copy of the ordered
// entries, so the map may change while callbacks run: an entry cancelled during a call of its
// own set is only marked inactive and erased when the outermost call ends.
namespace tarvo {

inline constexpr uint64_t kInvalidCallbackId = 0;

namespace details {

template <typename Signature> class CallbackSetBase;

template <typename... Args> class CallbackSetBase<void(Args...)> {
public:
    using Function = std::function<void(Args...)>;

    CallbackSetBase() = default;
    CallbackSetBase(const CallbackSetBase&) = delete;
    CallbackSetBase& operator=(const CallbackSetBase&) = delete;

    virtual ~CallbackSetBase() {
        TARVO_ASSERT(_callDepth == 0);
        Clear();
    }

    // Runs from the next call on. Only the map lock is taken, so a callback may register.
    void Register(uint64_t newId, Function fn, int32_t order) {
        std::lock_guard<std::mutex> lock(_mapMutex);
        TARVO_ASSERT(newId != kInvalidCallbackId);
        TARVO_ASSERT(_callbacks.find(newId) == _callbacks.end());
        auto [it, inserted] = _callbacks.try_emplace(newId);
        it->second.fn = std::move(fn);
        it->second.order = order;
        it->second.active = true;
        _needsResort = true;
        _numEntries.store(_callbacks.size(), std::memory_order_release);
    }

    // Unknown ids do nothing. From another thread this waits for a running call to end.
    void Cancel(uint64_t id) {
        if (id == kInvalidCallbackId) {
            return;
        }
        LockBoth();
        auto it = _callbacks.find(id);
        if (it != _callbacks.end()) {
            if (_callDepth > 0) {
                it->second.active = false;
                _hasCancelledEntries = true;
            } else {
                _callbacks.erase(it);
                _numEntries.store(_callbacks.size(), std::memory_order_release);
            }
            _needsResort = true;
        }
        _mapMutex.unlock();
        _callMutex.unlock();
    }

    // Calls the active entries in ascending order. An exception from a callback leaves the set
    // consistent and propagates.
    void Call(Args... args) {
        LockBoth();
        if (_needsResort) {
            if (_hasCancelledEntries && _callDepth == 0) {
                EraseCancelledEntries();
            }
            _orderedEntries.clear();
            for (auto& [id, entry] : _callbacks) {
                _orderedEntries.push_back(&entry);
            }
            std::sort(_orderedEntries.begin(), _orderedEntries.end(),
                      [](const Entry* a, const Entry* b) { return a->order < b->order; });
            _needsResort = false;
        }
        // The outermost call reuses one buffer; a nested call (a callback stepping again) needs
        // its own copy.
        std::vector<Entry*> nestedCopy;
        std::vector<Entry*>& entries = _callDepth == 0 ? _callCopy : nestedCopy;
        entries.assign(_orderedEntries.begin(), _orderedEntries.end());
        _mapMutex.unlock();

        ++_callDepth;
        struct EndOfCall {
            CallbackSetBase& set;
            ~EndOfCall() {
                if (--set._callDepth == 0 && set._hasCancelledEntries) {
                    std::lock_guard<std::mutex> lock(set._mapMutex);
                    set.EraseCancelledEntries();
                }
                set._callMutex.unlock();
            }
        } endOfCall{*this};
        for (Entry* entry : entries) {
            if (entry->active) {
                entry->fn(args...);
            }
        }
    }

    // Removes every entry; during a call they are marked inactive and erased at its end.
    void Clear() {
        LockBoth();
        if (_callDepth == 0) {
            _callbacks.clear();
            _numEntries.store(0, std::memory_order_release);
            _hasCancelledEntries = false;
        } else {
            for (auto& [id, entry] : _callbacks) {
                entry.active = false;
            }
            _hasCancelledEntries = true;
        }
        _needsResort = true;
        _mapMutex.unlock();
        _callMutex.unlock();
    }

    // The number of registered entries, cancelled ones waiting for erasure included.
    size_t GetNumEntries() const {
        std::lock_guard<std::mutex> lock(_mapMutex);
        return _callbacks.size();
    }

    // True while nothing is registered (cancelled entries waiting for erasure count as
    // registered); without the locks, so the step may skip a call, and its timing, for an empty
    // set. A registration racing with this is seen from a later call on.
    bool IsEmpty() const { return _numEntries.load(std::memory_order_acquire) == 0; }

private:
    struct Entry {
        Function fn;
        int32_t order = 0;
        std::atomic<bool> active{false};
    };

    // Takes both locks without a fixed order between them: whoever holds one and cannot get the
    // other lets it go and yields, so a canceller holding the map lock never deadlocks a call.
    void LockBoth() {
        for (;;) {
            _callMutex.lock();
            if (_mapMutex.try_lock()) {
                return;
            }
            _callMutex.unlock();
            std::this_thread::yield();
            _mapMutex.lock();
            if (_callMutex.try_lock()) {
                return;
            }
            _mapMutex.unlock();
            std::this_thread::yield();
        }
    }

    // Under _mapMutex.
    void EraseCancelledEntries() {
        if (!_hasCancelledEntries) {
            return;
        }
        TARVO_ASSERT_MSG(_callDepth == 0, "Can't erase deregistered callbacks while calling!");
        for (auto it = _callbacks.begin(); it != _callbacks.end();) {
            it = it->second.active ? std::next(it) : _callbacks.erase(it);
        }
        _numEntries.store(_callbacks.size(), std::memory_order_release);
        _hasCancelledEntries = false;
        _needsResort = true;
    }

    std::recursive_mutex _callMutex;
    mutable std::mutex _mapMutex;
    std::atomic<int32_t> _callDepth{0};
    std::atomic<bool> _hasCancelledEntries{false};
    std::vector<Entry*> _orderedEntries;
    // Entries are nodes of the map: their addresses survive insertions.
    std::unordered_map<uint64_t, Entry> _callbacks;
    // _callbacks.size(), written under _mapMutex, for IsEmpty.
    std::atomic<size_t> _numEntries{0};
    std::atomic<bool> _needsResort{false};
    // The outermost call's copy of _orderedEntries, kept for its capacity.
    std::vector<Entry*> _callCopy;
};

} // namespace details

template <typename Signature> class CallbackSet : public details::CallbackSetBase<Signature> {};

} // namespace tarvo
