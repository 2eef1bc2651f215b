#pragma once

#include <atomic>
#include <cstddef>

#include "tarvo_core/utils/allocator.h"

namespace tarvo::testing {

// Passes to the default allocator and counts what it hands out, so that a test sees buffers come
// back and steps that must not allocate. The counts are atomic: workers allocate through it at the
// same time.
class TrackingAllocator final : public Allocator {
public:
    void* Allocate(size_t bytes, size_t alignment) override {
        ++allocations;
        outstandingBytes += bytes;
        return GetDefaultAllocator()->Allocate(bytes, alignment);
    }
    void Deallocate(void* pointer, size_t bytes, size_t alignment) override {
        outstandingBytes -= bytes;
        GetDefaultAllocator()->Deallocate(pointer, bytes, alignment);
    }
    bool IsEqual(const Allocator& other) const override { return this == &other; }

    std::atomic<int> allocations = 0;
    std::atomic<size_t> outstandingBytes = 0;
};

} // namespace tarvo::testing
