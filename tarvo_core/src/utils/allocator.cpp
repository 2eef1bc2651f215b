#include "tarvo_core/utils/allocator.h"

#include <algorithm>
#include <cstdlib>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

// Constant-initialised and never destroyed: code running in another library's static
// constructors or destructors still finds a working allocator.
union DefaultAllocatorStorage {
    constexpr DefaultAllocatorStorage() : allocator() {}
    ~DefaultAllocatorStorage() {}
    DefaultAllocator allocator;
};
constinit DefaultAllocatorStorage s_allocator;

constexpr bool IsPowerOfTwo(size_t value) {
    return value != 0 && (value & (value - 1)) == 0;
}

// Larger requests cannot be met anyway; refusing them keeps the size arithmetic from wrapping.
constexpr size_t kMaxArenaRequest = SIZE_MAX >> 2;

constexpr uint64_t RoundUp8(uint64_t value) {
    return (value + 7) & ~uint64_t(7);
}

// Bytes taken for an over-aligned request of n bytes: the bytes and one bookkeeping byte after
// them (the alignment gap), rounded so that used stays a multiple of 8.
constexpr uint64_t AlignedRequestSize(uint64_t n) {
    return (n + 10) & ~uint64_t(7);
}

} // namespace

Allocator::~Allocator() = default;

DefaultAllocator::~DefaultAllocator() = default;

void* DefaultAllocator::Allocate(size_t bytes, size_t alignment) {
    TARVO_ASSERT_MSG(IsPowerOfTwo(alignment), "Alignment %zu is not a power of two", alignment);
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        return ::operator new(bytes, std::align_val_t(alignment));
    }
    return ::operator new(bytes);
}

void DefaultAllocator::Deallocate(void* pointer, size_t bytes, size_t alignment) {
    if (alignment > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
        ::operator delete(pointer, bytes, std::align_val_t(alignment));
    } else {
        ::operator delete(pointer, bytes);
    }
}

Allocator* GetDefaultAllocator() {
    return &s_allocator.allocator;
}

FiloAllocator::FiloAllocator(void* initialBlock, size_t initialBlockBytes) {
    Initialize(initialBlock, initialBlockBytes);
}

void FiloAllocator::Initialize(void* initialBlock, size_t initialBlockBytes) {
    TARVO_ASSERT(initialBlock != nullptr && reinterpret_cast<uintptr_t>(initialBlock) % 8 == 0);
    TARVO_ASSERT(initialBlockBytes >= kBlockHeaderSize);
    BlockHeader* block = static_cast<BlockHeader*>(initialBlock);
    block->next = nullptr;
    block->used = 0;
    block->capacity = (initialBlockBytes - kBlockHeaderSize) & ~uint64_t(7);
    _currentBlock = block;
    _freeList = nullptr;
    _nextBlockSize = std::max<uint64_t>(block->capacity, kMinHeapBlockCapacity);
}

FiloAllocator::~FiloAllocator() {
    // Used counts are not looked at: arrays still holding arena memory must be gone by now.
    while (_freeList != nullptr) {
        BlockHeader* next = _freeList->next;
        std::free(_freeList);
        _freeList = next;
    }
    BlockHeader* block = _currentBlock;
    while (block != nullptr && block->next != nullptr) {
        BlockHeader* below = block->next;
        std::free(block);
        block = below;
    }
}

void* FiloAllocator::AllocateSlow(size_t bytes, size_t alignment) {
    TARVO_ASSERT_MSG(IsPowerOfTwo(alignment) && alignment <= kMaxAlignment,
                     "FiloAllocator supports power-of-two alignments up to %zu, not %zu", kMaxAlignment, alignment);
    if (bytes > kMaxArenaRequest) {
        throw std::bad_alloc();
    }
    const uint64_t n = bytes == 0 ? 1 : bytes;
    if (alignment <= 8) {
        // Storage starts 8-byte aligned and every size is a multiple of 8.
        const uint64_t size = RoundUp8(n);
        if (_currentBlock->used + size > _currentBlock->capacity) {
            Grow(size, std::max(size, _nextBlockSize));
        }
        unsigned char* result = Storage(_currentBlock) + _currentBlock->used;
        _currentBlock->used += size;
        return result;
    }

    const uint64_t size = AlignedRequestSize(n);
    auto gapIn = [alignment](BlockHeader* block) {
        const uintptr_t top = reinterpret_cast<uintptr_t>(Storage(block)) + block->used;
        return ((top + alignment - 1) & ~uintptr_t(alignment - 1)) - top;
    };
    uint64_t gap = gapIn(_currentBlock);
    if (_currentBlock->used + gap + size > _currentBlock->capacity) {
        Grow(size + alignment, std::max<uint64_t>(size + alignment, _nextBlockSize));
        gap = gapIn(_currentBlock);
    }
    unsigned char* result = Storage(_currentBlock) + _currentBlock->used + gap;
    result[n + 1] = static_cast<unsigned char>(gap);
    _currentBlock->used += size + gap;
    return result;
}

void FiloAllocator::DeallocateSlow(void* pointer, size_t bytes, size_t alignment) {
    TARVO_ASSERT_MSG(IsPowerOfTwo(alignment) && alignment <= kMaxAlignment,
                     "FiloAllocator supports power-of-two alignments up to %zu, not %zu", kMaxAlignment, alignment);
    const uint64_t n = bytes == 0 ? 1 : bytes;
    if (_currentBlock->used == 0) {
        // The block being released lives below the emptied current block.
        TARVO_ASSERT_MSG(_currentBlock->next != nullptr, "FiloAllocator released more than it allocated");
        BlockHeader* emptied = _currentBlock;
        _currentBlock = emptied->next;
        emptied->next = _freeList;
        _freeList = emptied;
    }
    uint64_t size = RoundUp8(n);
    if (alignment > 8) {
        size = AlignedRequestSize(n) + static_cast<const unsigned char*>(pointer)[n + 1];
    }
    // Releasing out of order or with another size would corrupt every later allocation.
    TARVO_ASSERT_MSG(size <= _currentBlock->used, "FiloAllocator releases must mirror its allocations");
    _currentBlock->used -= size;
}

void FiloAllocator::Grow(uint64_t minCapacity, uint64_t need) {
    if (_currentBlock->used == 0 && _currentBlock->next != nullptr) {
        BlockHeader* emptied = _currentBlock;
        _currentBlock = emptied->next;
        emptied->next = _freeList;
        _freeList = emptied;
    }

    // Reuse the first emptied block that holds the request itself; asking for a block as large
    // as the next heap block would never find one, since every block is smaller than its successor.
    for (BlockHeader** link = &_freeList; *link != nullptr; link = &(*link)->next) {
        BlockHeader* block = *link;
        if (block->capacity >= minCapacity) {
            *link = block->next;
            block->next = _currentBlock;
            block->used = 0;
            _currentBlock = block;
            return;
        }
    }

    const uint64_t unit = _nextBlockSize + kBlockHeaderSize;
    uint64_t total = need + kBlockHeaderSize;
    if (total > unit) {
        total = (total + unit - 1) / unit * unit;
    }
    BlockHeader* block = static_cast<BlockHeader*>(std::malloc(total));
    if (block == nullptr) {
        throw std::bad_alloc();
    }
    _nextBlockSize = std::min<uint64_t>(2 * total, kMaxHeapBlockSize) - kBlockHeaderSize;
    block->next = _currentBlock;
    block->used = 0;
    block->capacity = total - kBlockHeaderSize;
    _currentBlock = block;
}

size_t FiloAllocator::GetNumFreeBlocks() const {
    size_t count = 0;
    for (const BlockHeader* block = _freeList; block != nullptr; block = block->next) {
        ++count;
    }
    return count;
}

size_t FiloAllocator::GetNumHeapBlocks() const {
    size_t count = GetNumFreeBlocks();
    for (const BlockHeader* block = _currentBlock; block != nullptr && block->next != nullptr; block = block->next) {
        ++count;
    }
    return count;
}

} // namespace tarvo
