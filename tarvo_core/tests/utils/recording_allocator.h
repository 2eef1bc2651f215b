#pragma once

#include <cstddef>
#include <vector>

#include "tarvo_core/utils/allocator.h"

namespace tarvo::testing {

// Serves requests from the default heap and records each one, so tests can check sizes,
// alignments and the order of allocations and releases.
class RecordingAllocator final : public Allocator {
public:
    enum class Kind { Allocate, Deallocate };
    struct Event {
        Kind kind;
        const RecordingAllocator* allocator;
        void* pointer;
        size_t bytes;
        size_t alignment;
    };

    // Several allocators may share one event list to show the order across them.
    explicit RecordingAllocator(std::vector<Event>* sharedEvents = nullptr)
        : _events(sharedEvents ? sharedEvents : &_ownEvents) {}

    void* Allocate(size_t bytes, size_t alignment) override {
        void* pointer = GetDefaultAllocator()->Allocate(bytes, alignment);
        _events->push_back({Kind::Allocate, this, pointer, bytes, alignment});
        ++_live;
        return pointer;
    }
    void Deallocate(void* pointer, size_t bytes, size_t alignment) override {
        _events->push_back({Kind::Deallocate, this, pointer, bytes, alignment});
        --_live;
        GetDefaultAllocator()->Deallocate(pointer, bytes, alignment);
    }
    bool IsEqual(const Allocator& other) const override { return this == &other; }

    const std::vector<Event>& Events() const { return *_events; }
    void ClearEvents() { _events->clear(); }
    int LiveBlocks() const { return _live; }

    size_t CountOf(Kind kind) const {
        size_t count = 0;
        for (const Event& event : *_events) {
            count += event.kind == kind && event.allocator == this;
        }
        return count;
    }

private:
    std::vector<Event> _ownEvents;
    std::vector<Event>* _events;
    int _live = 0;
};

} // namespace tarvo::testing
