/*
 * Checks the arena's bookkeeping through what it reports: tests allocate, read the current block's
 * used bytes, the block counts and the next block size, then release and read them again. Releases
 * run last in, first out, with the size and alignment of the request, because the arena works out
 * from these how far to step back. Further tests cover identity between allocators, the default
 * allocator's alignment and sharing across libraries, and the STL adapter, whose calls a recording
 * allocator logs. The death tests make calls that the arena must answer with a trap.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_string.h"
#include "utils/fixtures/cross_library.h"
#include "utils/log_capture.h"
#include "utils/recording_allocator.h"

namespace tarvo {
namespace {

using ::testing::KilledBySignal;
using testing::LogCaptureTest;
using testing::RecordingAllocator;

// Turns a pointer into an integer so that tests can take remainders and compare places in
// unrelated blocks, where pointer subtraction would be undefined.
uintptr_t Address(const void* pointer) {
    return reinterpret_cast<uintptr_t>(pointer);
}

// Follows the current block: after a request that spills, the result lies in the new heap block,
// so when it is read relative to Allocate matters.
uintptr_t StorageStart(const FiloAllocator& arena) {
    return Address(arena.GetCurrentBlock()) + FiloAllocator::kBlockHeaderSize;
}

// A request for nothing still moves the top by 8 bytes, so two zero-byte requests get distinct
// addresses. The release must apply the same rounding to its size of 0, or used would not return
// to 0.
TEST(FiloAllocator, ZeroByteRequestTakesAndReleasesEightBytes) {
    InlineFiloAllocator<2048> arena;
    void* first = arena.Allocate(0, 1);
    EXPECT_EQ(arena.GetCurrentBlock()->used, 8u);
    void* second = arena.Allocate(0, 8);
    EXPECT_EQ(Address(second) - Address(first), 8u);
    arena.Deallocate(second, 0, 8);
    arena.Deallocate(first, 0, 1);
    EXPECT_EQ(arena.GetCurrentBlock()->used, 0u);
}

TEST(FiloAllocator, RequestsThatFitStayInTheInitialBlockAsPointerBumps) {
    InlineFiloAllocator<2048> arena;
    EXPECT_EQ(arena.GetCurrentBlock()->capacity, 2048u);
    EXPECT_EQ(arena.GetNextBlockSize(), 4072u); // max(2048, 4096 - 24)
    const uintptr_t start = StorageStart(arena);
    std::vector<std::pair<void*, size_t>> blocks;
    size_t offset = 0;
    // Rounded up to 8 the sizes take 8, 8, 8, 16, 104, 1000 and 904 bytes, exactly 2048 together,
    // so the last request also proves that a block can be filled to its final byte without
    // spilling.
    for (size_t bytes : {1, 7, 8, 9, 100, 1000, 900}) {
        void* pointer = arena.Allocate(bytes, 4);
        EXPECT_EQ(Address(pointer), start + offset) << bytes;
        offset += (bytes + 7) / 8 * 8;
        blocks.emplace_back(pointer, bytes);
    }
    EXPECT_EQ(offset, 2048u);
    EXPECT_TRUE(arena.IsCurrentBlockInitial());
    EXPECT_EQ(arena.GetNumHeapBlocks(), 0u);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        arena.Deallocate(it->first, it->second, 4);
    }
    EXPECT_EQ(arena.GetCurrentBlock()->used, 0u);
}

// The first request that does not fit the current block takes a heap block sized by the
// doubling rule: header + need when need is the next block size, else whole multiples of it.
struct SpillCase {
    // Must be a multiple of 8, since the test builds the caller's buffer from 8-byte words.
    size_t initialStorage;
    size_t firstRequest; // more than the initial block holds
    // Storage without the 24-byte header: a heap block of 4096 bytes has a capacity of 4072.
    uint64_t expectedCapacity;
    uint64_t expectedNextBlockSize;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it the struct would be shown as raw bytes.
void PrintTo(const SpillCase& c, std::ostream* out) {
    *out << c.initialStorage << " bytes, then " << c.firstRequest;
}

class FiloAllocatorSpill : public ::testing::TestWithParam<SpillCase> {};

TEST_P(FiloAllocatorSpill, TakesHeapBlockOfTheDoublingRule) {
    const SpillCase& c = GetParam();
    // Declared before the arena so that it outlives it: the arena keeps its first block header
    // inside this buffer.
    std::vector<uint64_t> buffer((FiloAllocator::kBlockHeaderSize + c.initialStorage) / 8);
    FiloAllocator arena(buffer.data(), buffer.size() * 8);
    // Puts the initial block in use first, so the next request has to open a block on top of a
    // live one. Neither request is released; the arena's destructor takes care of the heap block.
    arena.Allocate(8, 8);
    void* pointer = arena.Allocate(c.firstRequest, 8);
    EXPECT_FALSE(arena.IsCurrentBlockInitial());
    // The request starts at the new block's storage; the room left in the initial block is not
    // used for part of it.
    EXPECT_EQ(Address(pointer), StorageStart(arena));
    EXPECT_EQ(arena.GetCurrentBlock()->capacity, c.expectedCapacity);
    EXPECT_EQ(arena.GetNextBlockSize(), c.expectedNextBlockSize);
    EXPECT_EQ(arena.GetNumHeapBlocks(), 1u);
}

// One unit is the next block size plus the 24-byte header, and the block takes as many units as
// header and request need. With 22416 bytes of initial storage the unit is 22440; a request of
// 22417 needs 22441, one byte too many, so two units give 44880 - 24 = 44856, and doubling gives
// 89760 - 24 = 89736. For 5000000 bytes, 1221 units of 4096 give 5001216 - 24 = 5001192.
INSTANTIATE_TEST_SUITE_P(BlockArithmetic, FiloAllocatorSpill,
                         ::testing::Values(
                             // 4096-byte block, next 8192 - 24.
                             SpillCase{2048, 3000, 4072, 8168},
                             // 10,000 bytes: three units of 4096 (12,288), next 24,576 - 24.
                             SpillCase{400, 10000, 12264, 24552},
                             // Next block size max(8000, 4072) = 8000: two units of 8024.
                             SpillCase{8000, 9000, 16024, 32072}, SpillCase{22416, 22417, 44856, 89736},
                             // Blocks larger than 4 MiB leave the next block size at 4 MiB - 24.
                             SpillCase{2048, 5000000, 5001192, 4194280}));

TEST(FiloAllocator, HeapBlocksDoubleUpToFourMebibytes) {
    InlineFiloAllocator<2048> arena;
    std::vector<std::pair<void*, size_t>> blocks;
    // Fills the initial block completely, so that the first request of the loop already needs a
    // heap block.
    blocks.emplace_back(arena.Allocate(2048, 8), 2048);
    std::vector<uint64_t> capacities;
    for (int i = 0; i < 12; ++i) {
        // Asking for exactly the next block size takes one unit and leaves the new block full, so
        // every round opens another block. The last two rounds both get 4194280 because the size
        // has reached its ceiling.
        const size_t request = arena.GetNextBlockSize();
        blocks.emplace_back(arena.Allocate(request, 8), request);
        capacities.push_back(arena.GetCurrentBlock()->capacity);
    }
    EXPECT_EQ(capacities, (std::vector<uint64_t>{4072, 8168, 16360, 32744, 65512, 131048, 262120, 524264, 1048552,
                                                 2097128, 4194280, 4194280}));
    EXPECT_EQ(arena.GetNumHeapBlocks(), 12u);

    // Released in reverse, every heap block goes to the free list; the same work again reuses
    // them all without taking another one from the heap.
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        arena.Deallocate(it->first, it->second, 8);
    }
    EXPECT_TRUE(arena.IsCurrentBlockInitial());
    EXPECT_EQ(arena.GetCurrentBlock()->used, 0u);
    EXPECT_EQ(arena.GetNumFreeBlocks(), 12u);
    blocks.clear();
    blocks.emplace_back(arena.Allocate(2048, 8), 2048);
    for (uint64_t capacity : capacities) {
        // Sizes rise and each request fills its block, so the reuse works out only if every
        // request gets a block of its own capacity. Had the 4072 request taken a larger one, a
        // later request would find no free block big enough and the heap count would become 13.
        blocks.emplace_back(arena.Allocate(capacity, 8), capacity);
    }
    EXPECT_EQ(arena.GetNumHeapBlocks(), 12u);
    EXPECT_EQ(arena.GetNumFreeBlocks(), 0u);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        arena.Deallocate(it->first, it->second, 8);
    }
}

TEST(FiloAllocator, ReleasedHeapBlockIsReusedInsteadOfTakingAnother) {
    InlineFiloAllocator<2048> arena;
    void* a = arena.Allocate(1500, 8);
    // The first request uses 1504 of 2048 bytes; the 544 left are too few for 1000.
    void* b = arena.Allocate(1000, 8); // spills into a 4096-byte heap block
    const FiloAllocator::BlockHeader* heapBlock = arena.GetCurrentBlock();
    EXPECT_EQ(arena.GetNextBlockSize(), 8168u);
    // Empties the heap block but leaves it current. Only the release of the request below it steps
    // back to the initial block and puts the heap block on the free list.
    arena.Deallocate(b, 1000, 8);
    arena.Deallocate(a, 1500, 8);
    EXPECT_TRUE(arena.IsCurrentBlockInitial());
    EXPECT_EQ(arena.GetCurrentBlock()->used, 0u);
    EXPECT_EQ(arena.GetNumFreeBlocks(), 1u);

    // The next block size (8168) is larger than the freed block (4072); the request itself fits it.
    void* c = arena.Allocate(2040, 8);
    void* d = arena.Allocate(3000, 8);
    EXPECT_EQ(arena.GetCurrentBlock(), heapBlock);
    EXPECT_EQ(Address(d), StorageStart(arena));
    EXPECT_EQ(arena.GetNumHeapBlocks(), 1u);
    EXPECT_EQ(arena.GetNumFreeBlocks(), 0u);

    // A request larger than every free block takes a new heap block.
    arena.Deallocate(d, 3000, 8);
    void* e = arena.Allocate(5000, 8);
    EXPECT_NE(arena.GetCurrentBlock(), heapBlock);
    // The new block follows the next block size, which reuse did not change: 5000 + 24 fits one
    // unit of 8192, hence 8168.
    EXPECT_EQ(arena.GetCurrentBlock()->capacity, 8168u);
    EXPECT_EQ(arena.GetNumHeapBlocks(), 2u);
    arena.Deallocate(e, 5000, 8);
    arena.Deallocate(c, 2040, 8);
    EXPECT_EQ(arena.GetNumFreeBlocks(), 2u);
}

// Alignments above 8 can leave a gap before the returned address. The arena notes it in a byte
// behind the request's bytes, which is why Deallocate needs the same alignment to find it and give
// the gap back too.
TEST(FiloAllocator, OverAlignedRequestSkipsTheGapAndReleasesIt) {
    InlineFiloAllocator<2048> arena;
    // Storage starts 24 bytes into a 16-aligned buffer: the top sits 8 bytes past a 16-byte boundary.
    ASSERT_EQ(StorageStart(arena) % 16, 8u);
    void* pointer = arena.Allocate(16, 16);
    EXPECT_EQ(Address(pointer), StorageStart(arena) + 8);
    EXPECT_EQ(arena.GetCurrentBlock()->used, 8u + 24u); // gap + (16 + 10) rounded down to 8
    arena.Deallocate(pointer, 16, 16);
    EXPECT_EQ(arena.GetCurrentBlock()->used, 0u);
}

TEST(FiloAllocator, MixedAlignmentsReturnAlignedMemoryAndUnwindExactly) {
    InlineFiloAllocator<2048> arena;
    struct Request {
        size_t bytes;
        size_t alignment;
    };
    // The requests for 2000 and 4000 bytes do not fit what their current block has left, so the
    // unwinding also crosses two heap blocks. The zero-byte one checks that a gap is recorded even
    // when there are no bytes to hold.
    const Request requests[] = {{3, 1},   {12, 4},   {1, 16},    {40, 32},  {8, 8},    {100, 64}, {5, 128},
                                {0, 256}, {700, 16}, {2000, 64}, {33, 256}, {4000, 8}, {24, 128}};
    struct Taken {
        void* pointer;
        const FiloAllocator::BlockHeader* block;
        uint64_t usedBefore;
    };
    std::vector<Taken> taken;
    for (const Request& r : requests) {
        // Read before the request, as Allocate may switch to another block; the release has to
        // restore exactly this count, gap included.
        const FiloAllocator::BlockHeader* block = arena.GetCurrentBlock();
        const uint64_t usedBefore = block->used;
        void* pointer = arena.Allocate(r.bytes, r.alignment);
        EXPECT_EQ(Address(pointer) % r.alignment, 0u) << r.bytes << " / " << r.alignment;
        taken.push_back({pointer, block, usedBefore});
        std::memset(pointer, 0xAB, r.bytes); // the gap byte after the bytes must survive this
    }
    for (size_t i = std::size(requests); i-- > 0;) {
        arena.Deallocate(taken[i].pointer, requests[i].bytes, requests[i].alignment);
        // A request that opened a block leaves that block current and empty until the next release.
        const uint64_t expected = arena.GetCurrentBlock() == taken[i].block ? taken[i].usedBefore : 0;
        EXPECT_EQ(arena.GetCurrentBlock()->used, expected) << i;
    }
    EXPECT_TRUE(arena.IsCurrentBlockInitial());
    EXPECT_EQ(arena.GetCurrentBlock()->used, 0u);
}

TEST(FiloAllocator, DestructionFreesHeapBlocksButNotTheCallersBlock) {
    std::vector<uint64_t> buffer(64);
    // Lies beyond the 400 bytes taken from the buffer, so the arena has no reason to write here
    // and the value must outlast it.
    buffer.back() = 0x5eed;
    {
        FiloAllocator arena(buffer.data(), buffer.size() * 8);
        void* a = arena.Allocate(400, 8);
        void* b = arena.Allocate(5000, 8);
        void* c = arena.Allocate(20000, 8);
        arena.Deallocate(c, 20000, 8);
        arena.Deallocate(b, 5000, 8);
        // After the two releases the block of the 5000-byte request is current and empty, so these
        // 8 bytes go there and not into the caller's buffer, although that has 88 bytes left. The
        // larger block is the free one.
        arena.Allocate(8, 8); // one heap block on the free list, one in use
        EXPECT_EQ(arena.GetNumHeapBlocks(), 2u);
        EXPECT_EQ(arena.GetNumFreeBlocks(), 1u);
        (void)a;
    }
    // A double free or a free of the caller's buffer would abort (and is reported under ASan).
    EXPECT_EQ(buffer.back(), 0x5eedu);
}

// Two default allocators differ as much as two arenas do: being of the same kind is not enough,
// since equality tells a container whether one allocator may release what the other handed out.
TEST(Allocators, EqualityIsIdentity) {
    InlineFiloAllocator<64> arenaA;
    InlineFiloAllocator<64> arenaB;
    DefaultAllocator otherDefault;
    Allocator* defaultAllocator = GetDefaultAllocator();
    EXPECT_TRUE(arenaA.IsEqual(arenaA));
    EXPECT_FALSE(arenaA.IsEqual(arenaB));
    EXPECT_FALSE(arenaA.IsEqual(*defaultAllocator));
    EXPECT_FALSE(defaultAllocator->IsEqual(arenaA));
    EXPECT_TRUE(defaultAllocator->IsEqual(*defaultAllocator));
    EXPECT_FALSE(defaultAllocator->IsEqual(otherDefault));
}

TEST(DefaultAllocator, HonoursEveryPowerOfTwoAlignment) {
    Allocator* allocator = GetDefaultAllocator();
    for (size_t alignment = 1; alignment <= 4096; alignment *= 2) {
        // Size 0 is included because it too must yield a non-null, aligned pointer.
        for (size_t bytes : {0, 1, 24, 1000}) {
            void* pointer = allocator->Allocate(bytes, alignment);
            ASSERT_NE(pointer, nullptr);
            EXPECT_EQ(Address(pointer) % alignment, 0u);
            allocator->Deallocate(pointer, bytes, alignment);
        }
    }
}

TEST(DefaultAllocator, OneInstanceServesEveryLibrary) {
    // Allocators are equal only by identity, so a separate instance per library would make arrays
    // from different libraries look as if they had incompatible storage.
    EXPECT_EQ(test_fixtures::DefaultAllocatorOfOtherLibrary(), GetDefaultAllocator());
    // An array made and grown inside another library is released here through the same allocator.
    DynamicArray<int> array = test_fixtures::MakeArrayInOtherLibrary(100);
    EXPECT_EQ(array.GetAllocator(), GetDefaultAllocator());
    ASSERT_EQ(array.size(), 100u);
    EXPECT_EQ(array[99], 99);
}

TEST(StlAllocator, ForwardsElementBytesAndAlignment) {
    RecordingAllocator recorder;
    {
        std::vector<double, StlAllocator<double>> values{StlAllocator<double>(&recorder)};
        // Ten doubles of 8 bytes arrive as one request for 80 bytes. The inner scope destroys the
        // vector before the release is checked, and the recorder outlives it.
        values.reserve(10);
        ASSERT_EQ(recorder.Events().size(), 1u);
        EXPECT_EQ(recorder.Events()[0].bytes, 80u);
        EXPECT_EQ(recorder.Events()[0].alignment, alignof(double));
    }
    ASSERT_EQ(recorder.Events().size(), 2u);
    EXPECT_EQ(recorder.Events()[1].kind, RecordingAllocator::Kind::Deallocate);
    EXPECT_EQ(recorder.Events()[1].bytes, 80u);
    EXPECT_EQ(recorder.LiveBlocks(), 0);
}

TEST(StlAllocator, DynamicStringAllocatesCharactersWithAlignmentOne) {
    RecordingAllocator recorder;
    {
        DynamicString text{StlAllocator<char>(&recorder)};
        text.assign(100, 'x');
        // Stops the test if nothing was allocated; otherwise the loop over the events could pass
        // without checking anything.
        ASSERT_GE(recorder.CountOf(RecordingAllocator::Kind::Allocate), 1u);
        for (const auto& event : recorder.Events()) {
            EXPECT_EQ(event.alignment, 1u);
        }
        // A copy lives on the source's allocator, as engine arrays do.
        DynamicString copy(text);
        EXPECT_EQ(copy.get_allocator().GetAllocator(), &recorder);
    }
    EXPECT_EQ(recorder.LiveBlocks(), 0);
    EXPECT_EQ(DynamicString().get_allocator().GetAllocator(), GetDefaultAllocator());
}

TEST(StlAllocator, AdaptersCompareThroughTheirAllocators) {
    InlineFiloAllocator<64> arenaA;
    InlineFiloAllocator<64> arenaB;
    // Adapters of different element types must compare too, because containers rebind their
    // allocator to types of their own.
    EXPECT_TRUE(StlAllocator<int>(&arenaA) == StlAllocator<char>(&arenaA));
    EXPECT_FALSE(StlAllocator<int>(&arenaA) == StlAllocator<int>(&arenaB));
    EXPECT_TRUE(StlAllocator<int>() == StlAllocator<int>(GetDefaultAllocator()));
}

using FiloAllocatorDeathTest = LogCaptureTest;

TEST_F(FiloAllocatorDeathTest, AlignmentAboveTheGapByteRangeIsAProgrammerError) {
    // The block runs in a child process, so the trap ends only that. Tops are multiples of 8, so
    // alignment 256 needs a gap of at most 248, which fits a byte; 512 could need 504.
    EXPECT_EXIT(
        {
            InlineFiloAllocator<2048> arena;
            arena.Allocate(16, 512);
        },
        KilledBySignal(SIGTRAP), "");
    // 24 is within the range but no power of two.
    EXPECT_EXIT(
        {
            InlineFiloAllocator<2048> arena;
            arena.Allocate(16, 24);
        },
        KilledBySignal(SIGTRAP), "");
}

TEST_F(FiloAllocatorDeathTest, ReleasingMoreThanWasTakenIsAProgrammerError) {
    // Only 8 bytes are in use when 64 are given back.
    EXPECT_EXIT(
        {
            InlineFiloAllocator<2048> arena;
            void* pointer = arena.Allocate(8, 8);
            arena.Deallocate(pointer, 64, 8);
        },
        KilledBySignal(SIGTRAP), "");
    // Nothing has been taken from this arena, so even 8 bytes are too many.
    EXPECT_EXIT(
        {
            InlineFiloAllocator<2048> arena;
            int dummy = 0;
            arena.Deallocate(&dummy, 8, 8);
        },
        KilledBySignal(SIGTRAP), "");
}

} // namespace
} // namespace tarvo
