#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <type_traits>

#include "tarvo_core/export.h"

namespace tarvo {

// The allocation interface behind every growable container of the engine. Both allocation and
// release carry the byte count and the alignment, so an allocator needs no per-block header.
class TARVO_CORE_API Allocator {
public:
    constexpr Allocator() = default;
    virtual ~Allocator();

    // At least `bytes` bytes aligned to `alignment` (a power of two). Throws std::bad_alloc when
    // memory is exhausted.
    virtual void* Allocate(size_t bytes, size_t alignment) = 0;
    // Releases a block; bytes and alignment are those given to Allocate for it.
    virtual void Deallocate(void* pointer, size_t bytes, size_t alignment) = 0;
    // Whether memory taken from one may be released through the other.
    virtual bool IsEqual(const Allocator& other) const = 0;

protected:
    Allocator(const Allocator&) = default;
    Allocator& operator=(const Allocator&) = default;
};

// The standard heap (the new/delete memory resource, aligned new above the default alignment).
class TARVO_CORE_API DefaultAllocator final : public Allocator {
public:
    constexpr DefaultAllocator() = default;
    ~DefaultAllocator() override;

    void* Allocate(size_t bytes, size_t alignment) override;
    void Deallocate(void* pointer, size_t bytes, size_t alignment) override;
    bool IsEqual(const Allocator& other) const override { return this == &other; }
};

// The process-wide default allocator. It lives in libtarvo_core.so, is usable before any
// constructor runs and is never destroyed, so one instance serves every library of the process.
TARVO_CORE_API Allocator* GetDefaultAllocator();

// A first-in-last-out arena for short-lived scratch memory inside one computation. Allocation is
// a pointer bump in the current block; releases must come in exact reverse order with the bytes
// and alignment of the allocation. The first block is supplied by the creator (usually a buffer
// on the stack, see InlineFiloAllocator) and never freed here; further blocks come from malloc,
// doubling up to 4 MiB, and emptied blocks are kept on a free list for reuse.
//
// Not synchronised: an arena belongs to the one thread or task that created it. Containers over
// an arena must be sized once (growing takes the new storage before releasing the old).
class TARVO_CORE_API FiloAllocator : public Allocator {
public:
    // The block header: storage starts right after it.
    struct BlockHeader {
        BlockHeader* next; // the block that was current before this one; on the free list, the next free block
        uint64_t used;     // bytes in use from the start of the storage
        uint64_t capacity; // bytes of storage
    };
    static constexpr size_t kBlockHeaderSize = sizeof(BlockHeader);
    static_assert(kBlockHeaderSize == 24);
    // So that the first heap block with its header is 4096 bytes.
    static constexpr uint64_t kMinHeapBlockCapacity = 4096 - kBlockHeaderSize;
    static constexpr uint64_t kMaxHeapBlockSize = 4u * 1024u * 1024u;
    // The alignment gap is kept in one byte.
    static constexpr size_t kMaxAlignment = 256;

    // initialBlock: 8-byte aligned memory of initialBlockBytes bytes (header included, at least
    // kBlockHeaderSize) owned by the caller and outliving the arena.
    FiloAllocator(void* initialBlock, size_t initialBlockBytes);
    ~FiloAllocator() override;

    FiloAllocator(const FiloAllocator&) = delete;
    FiloAllocator& operator=(const FiloAllocator&) = delete;

    // The common case, a request of at most 8-byte alignment that fits the current block, is a
    // pointer bump inline; everything else goes through the checked out-of-line path.
    void* Allocate(size_t bytes, size_t alignment) override {
        if (IsSmallPowerOfTwo(alignment) && bytes - 1 < kMaxFastRequest) {
            const uint64_t size = (uint64_t(bytes) + 7) & ~uint64_t(7);
            BlockHeader* block = _currentBlock;
            if (block->used + size <= block->capacity) [[likely]] {
                unsigned char* result = Storage(block) + block->used;
                block->used += size;
                return result;
            }
        }
        return AllocateSlow(bytes, alignment);
    }
    void Deallocate(void* pointer, size_t bytes, size_t alignment) override {
        if (IsSmallPowerOfTwo(alignment) && bytes - 1 < kMaxFastRequest) {
            const uint64_t size = (uint64_t(bytes) + 7) & ~uint64_t(7);
            BlockHeader* block = _currentBlock;
            if (size <= block->used) [[likely]] {
                block->used -= size;
                return;
            }
        }
        DeallocateSlow(pointer, bytes, alignment);
    }
    bool IsEqual(const Allocator& other) const override { return this == &other; }

    // Introspection, for tests and diagnostics.
    uint64_t GetNextBlockSize() const { return _nextBlockSize; }
    const BlockHeader* GetCurrentBlock() const { return _currentBlock; }
    bool IsCurrentBlockInitial() const { return _currentBlock->next == nullptr; }
    size_t GetNumFreeBlocks() const;
    // Heap blocks owned by the arena: those in use above the initial block and those on the free list.
    size_t GetNumHeapBlocks() const;

protected:
    // For InlineFiloAllocator, whose buffer is a member constructed after this base.
    FiloAllocator() = default;
    void Initialize(void* initialBlock, size_t initialBlockBytes);

private:
    static constexpr size_t kMaxFastRequest = size_t(1) << 40;
    static constexpr bool IsSmallPowerOfTwo(size_t alignment) {
        return alignment - 1 < 8 && (alignment & (alignment - 1)) == 0;
    }
    void* AllocateSlow(size_t bytes, size_t alignment);
    void DeallocateSlow(void* pointer, size_t bytes, size_t alignment);

    static unsigned char* Storage(BlockHeader* block) {
        return reinterpret_cast<unsigned char*>(block) + kBlockHeaderSize;
    }
    // Makes a block with at least minCapacity free bytes current; takes a fresh heap block of at
    // least `need` bytes of storage when the free list has none.
    void Grow(uint64_t minCapacity, uint64_t need);

    uint64_t _nextBlockSize = 0;
    BlockHeader* _currentBlock = nullptr;
    BlockHeader* _freeList = nullptr;
};

// An arena whose initial block of N bytes of storage lives inside the object itself, typically
// on the stack of the function that uses it.
template <size_t N> class InlineFiloAllocator final : public FiloAllocator {
public:
    InlineFiloAllocator() { Initialize(_buffer, sizeof(_buffer)); }

private:
    alignas(16) unsigned char _buffer[kBlockHeaderSize + ((N + 7) & ~size_t(7))];
};

// Adapts a tarvo::Allocator to the standard containers. A default-constructed adapter uses the
// process-wide default allocator.
template <typename T> class StlAllocator {
public:
    using value_type = T;

    StlAllocator() noexcept : _allocator(GetDefaultAllocator()) {}
    StlAllocator(Allocator* allocator) noexcept : _allocator(allocator ? allocator : GetDefaultAllocator()) {}
    template <typename U> StlAllocator(const StlAllocator<U>& other) noexcept : _allocator(other.GetAllocator()) {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) {
            throw std::bad_array_new_length();
        }
        return static_cast<T*>(_allocator->Allocate(n * sizeof(T), alignof(T)));
    }
    void deallocate(T* pointer, size_t n) noexcept { _allocator->Deallocate(pointer, n * sizeof(T), alignof(T)); }

    Allocator* GetAllocator() const noexcept { return _allocator; }

    template <typename U> bool operator==(const StlAllocator<U>& other) const noexcept {
        return _allocator == other.GetAllocator() || _allocator->IsEqual(*other.GetAllocator());
    }

private:
    Allocator* _allocator;
};

} // namespace tarvo
