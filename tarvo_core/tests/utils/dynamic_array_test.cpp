/*
 * Checks DynamicArray from three sides: what it does to its elements, what it asks of its
 * allocator, and whether its contents match a standard container. Element events come from a type
 * that logs its own copies, moves and destructions; storage events come from recording allocators
 * handed to the arrays. Most tests build a state, clear the log or the events, run one operation
 * and compare the exact sequence, so anything done between the clearing and the check becomes part
 * of the expectation. The last two tests instead check that an arena is handed back empty and that
 * random operations agree with std::vector.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/simd.h"
#include "utils/recording_allocator.h"

namespace tarvo {
namespace {

using testing::RecordingAllocator;
using Kind = RecordingAllocator::Kind;

// Logs copies, moves and destructions by value, so tests see what the array did to its elements.
struct Tracked {
    // One log serves every Tracked object in the process, temporaries included, so a test must
    // clear it just before the operation it measures.
    static inline std::vector<std::string> log;

    int value = 0;
    Tracked(int v = 0) : value(v) {}
    Tracked(const Tracked& other) : value(other.value) { log.push_back("copy " + std::to_string(value)); }
    Tracked(Tracked&& other) noexcept : value(other.value) {
        // Marks the source as moved from, so its later destruction shows up as "destroy -1" and
        // can be told apart from the loss of a live value.
        other.value = -1;
        log.push_back("move " + std::to_string(value));
    }
    Tracked& operator=(const Tracked& other) {
        value = other.value;
        log.push_back("copy= " + std::to_string(value));
        return *this;
    }
    Tracked& operator=(Tracked&& other) noexcept {
        value = other.value;
        other.value = -1;
        log.push_back("move= " + std::to_string(value));
        return *this;
    }
    ~Tracked() { log.push_back("destroy " + std::to_string(value)); }
};

// Tests that read the log need this fixture: the log is static and would otherwise carry entries
// over from an earlier test.
class TrackedTest : public ::testing::Test {
protected:
    void SetUp() override { Tracked::log.clear(); }
    void TearDown() override { Tracked::log.clear(); }
};

// The index is spread over four lanes for the vector type and cast for the others. The tests here
// pass at most 60, which fits even a char.
template <typename T> T MakeValue(int i) {
    if constexpr (std::is_same_v<T, Simd<float, 4>>) {
        return Simd<float, 4>::Splat(static_cast<float>(i));
    } else {
        return static_cast<T>(i);
    }
}

template <typename T> class DynamicArrayGrowth : public ::testing::Test {};
using ElementTypes = ::testing::Types<char, int, double, Simd<float, 4>>; // alignments 1, 4, 8, 16
TYPED_TEST_SUITE(DynamicArrayGrowth, ElementTypes);

// 61 appends are just enough to go past capacity 60 and show the step to 90. Halves round down: 27
// * 3 / 2 gives 40.
TYPED_TEST(DynamicArrayGrowth, AppendsGrowByHalfFromEightWithElementSizedRequests) {
    RecordingAllocator recorder;
    {
        DynamicArray<TypeParam> array(&recorder);
        std::vector<size_t> capacities;
        for (int i = 0; i < 61; ++i) {
            array.push_back(MakeValue<TypeParam>(i));
            // Notes a capacity when it differs from the last one noted, so the list holds the
            // growth steps and not one entry per append.
            if (capacities.empty() || capacities.back() != array.capacity()) {
                capacities.push_back(array.capacity());
            }
        }
        EXPECT_EQ(capacities, (std::vector<size_t>{8, 12, 18, 27, 40, 60, 90}));
        for (int i = 0; i < 61; ++i) {
            ASSERT_TRUE(array[i] == MakeValue<TypeParam>(i)) << i;
        }
        // One live block after seven allocations means that each growth gave its predecessor back.
        EXPECT_EQ(recorder.LiveBlocks(), 1);
    }
    EXPECT_EQ(recorder.LiveBlocks(), 0);
    size_t capacityIndex = 0;
    const size_t expected[] = {8, 12, 18, 27, 40, 60, 90};
    // Read after the array is gone, so the final release is checked too. Allocations must come in
    // growth order with exact sizes; for releases it is enough that the size is a whole number of
    // elements.
    for (const auto& event : recorder.Events()) {
        EXPECT_EQ(event.alignment, alignof(TypeParam));
        if (event.kind == Kind::Allocate) {
            EXPECT_EQ(event.bytes, expected[capacityIndex++] * sizeof(TypeParam));
        } else {
            EXPECT_EQ(event.bytes % sizeof(TypeParam), 0u);
        }
    }
    EXPECT_EQ(capacityIndex, std::size(expected));
}

TEST(DynamicArray, ResizeCapacityRule) {
    // n for an array that never had storage, else max(3 capacity / 2, n) and at least 8.
    struct Step {
        size_t resizeTo;
        size_t expectedCapacity;
    };
    // Traced: 5 is exact on first use; 6 gives max(7, 6) = 7, raised to 8; 3 and 8 fit; 20 gives
    // max(12, 20); 21 gives max(30, 21); 0 keeps the 30; 46 gives max(45, 46).
    const Step steps[] = {{5, 5}, {6, 8}, {3, 8}, {8, 8}, {20, 20}, {21, 30}, {0, 30}, {46, 46}};
    DynamicArray<int> array;
    for (const Step& step : steps) {
        array.Resize(step.resizeTo);
        EXPECT_EQ(array.size(), step.resizeTo);
        EXPECT_EQ(array.capacity(), step.expectedCapacity) << "resize to " << step.resizeTo;
    }

    DynamicArray<int> appended{1, 2, 3};
    appended.Reserve(8);
    // One past capacity 8 takes the larger of 12 and 9, so the growth rule applies to reserved
    // storage as well.
    appended.Resize(9);
    EXPECT_EQ(appended.capacity(), 12u);
    appended.Reserve(4); // never shrinks
    EXPECT_EQ(appended.capacity(), 12u);
}

TEST(DynamicArray, ResizeValueInitialisesNewElements) {
    struct WithDefaults {
        int a = 7;
        // Has no initialiser, so plain default initialisation would leave it indeterminate. Value
        // initialisation zeroes the object first and then sets a to 7.
        float b;
    };
    DynamicArray<int> numbers{1, 2, 3, 4};
    numbers.Resize(1);
    numbers.Resize(6);
    EXPECT_EQ(numbers, (DynamicArray<int>{1, 0, 0, 0, 0, 0}));

    DynamicArray<WithDefaults> records;
    records.Resize(3);
    // Leaves a non-zero value in the storage. The shrink to 1 and the return to 3 stay within
    // capacity 3, so the same slot is used again and must be initialised anew.
    records[1].b = 5.0f;
    records.Resize(1);
    records.Resize(3);
    for (const WithDefaults& record : records) {
        EXPECT_EQ(record.a, 7);
        EXPECT_EQ(record.b, 0.0f);
    }

    DynamicArray<std::string> filled;
    filled.Resize(2, "ab");
    // The fill value goes to the added elements alone; the two existing ones keep "ab".
    filled.Resize(4, "cd");
    EXPECT_EQ(filled, (DynamicArray<std::string>{"ab", "ab", "cd", "cd"}));
}

TEST_F(TrackedTest, ShrinkingClearingAndDestructionDestroyFromTheLast) {
    {
        DynamicArray<Tracked> array;
        // Fixes the capacity at 5, the value checked after shrinking and clearing. Growing by
        // appends would have given 8.
        array.Reserve(5);
        for (int i = 0; i < 5; ++i) {
            array.emplace_back(i);
        }
        Tracked::log.clear();
        array.Resize(2);
        EXPECT_EQ(Tracked::log, (std::vector<std::string>{"destroy 4", "destroy 3", "destroy 2"}));
        EXPECT_EQ(array.capacity(), 5u);
        Tracked::log.clear();
        array.Clear();
        EXPECT_EQ(Tracked::log, (std::vector<std::string>{"destroy 1", "destroy 0"}));
        EXPECT_EQ(array.capacity(), 5u);
        // Refills the kept storage so that the destructor at the end of the scope has two elements
        // to destroy. Their construction from int logs nothing.
        array.emplace_back(10);
        array.emplace_back(11);
        Tracked::log.clear();
    }
    EXPECT_EQ(Tracked::log, (std::vector<std::string>{"destroy 11", "destroy 10"}));
}

// Each element is moved and its source destroyed before the next one is touched, hence the
// alternating log. The new block is allocated while the old one still holds the elements, so the
// release of 4 slots comes after the request for 6.
TEST_F(TrackedTest, GrowthMovesFromLastToFirstIntoNewStorageTakenFirst) {
    RecordingAllocator recorder;
    DynamicArray<Tracked> array(&recorder);
    array.Reserve(4);
    for (int i = 0; i < 3; ++i) {
        array.emplace_back(i);
    }
    Tracked::log.clear();
    recorder.ClearEvents();
    array.Reserve(6);
    EXPECT_EQ(Tracked::log,
              (std::vector<std::string>{"move 2", "destroy -1", "move 1", "destroy -1", "move 0", "destroy -1"}));
    ASSERT_EQ(recorder.Events().size(), 2u);
    EXPECT_EQ(recorder.Events()[0].kind, Kind::Allocate);
    EXPECT_EQ(recorder.Events()[0].bytes, 6 * sizeof(Tracked));
    EXPECT_EQ(recorder.Events()[1].kind, Kind::Deallocate);
    EXPECT_EQ(recorder.Events()[1].bytes, 4 * sizeof(Tracked));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(array[i].value, i);
    }
}

// With no elements to carry over, the old block can go back before the new one is requested, the
// reverse of the order used when elements must be moved. The array is still alive at the checks,
// so its last release is not among the three events.
TEST(DynamicArray, ReallocatingAnEmptyArrayReleasesBeforeTaking) {
    RecordingAllocator recorder;
    DynamicArray<int> array(&recorder);
    array.Reserve(8);
    array.Reserve(20);
    const auto& events = recorder.Events();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, Kind::Allocate);
    EXPECT_EQ(events[1].kind, Kind::Deallocate);
    EXPECT_EQ(events[1].bytes, 8 * sizeof(int));
    EXPECT_EQ(events[2].kind, Kind::Allocate);
    EXPECT_EQ(events[2].bytes, 20 * sizeof(int));
}

TEST(DynamicArray, ValuesTakenFromTheArrayItselfSurviveGrowth) {
    const std::string longText(64, 'q'); // beyond the small-string buffer: a freed copy would be noticed
    DynamicArray<std::string> array;
    // Eight appends fill the first capacity exactly, so the next one has to grow while its
    // argument refers into the storage being replaced.
    for (int i = 0; i < 8; ++i) {
        array.push_back(longText + std::to_string(i));
    }
    ASSERT_EQ(array.size(), array.capacity());
    array.push_back(array[0]);
    EXPECT_EQ(array.back(), longText + "0");
    // Fills the array from 9 to its capacity of 12, which forces the following emplace_back to
    // reallocate.
    array.Resize(array.capacity());
    array.emplace_back(array[1]);
    EXPECT_EQ(array.back(), longText + "1");
    // One more than the capacity again forces growth, now with the fill value living in the old
    // storage; it must stay readable for every added element.
    array.Resize(array.capacity() + 1, array[2]);
    EXPECT_EQ(array.back(), longText + "2");
    while (array.size() < array.capacity()) {
        array.push_back("x");
    }
    // The array is full, so this both reallocates and shifts. The argument was at index 3 and is
    // found at index 4 afterwards, with its copy at the front.
    array.insert(array.begin(), array[3]);
    EXPECT_EQ(array.front(), longText + "3");
    EXPECT_EQ(array[4], longText + "3");
}

TEST(DynamicArray, CopyTakesExactlyTheSourceSizeOnTheSourceAllocator) {
    RecordingAllocator recorder;
    DynamicArray<int> source(&recorder);
    for (int i = 0; i < 3; ++i) {
        source.push_back(i);
    }
    // Appending left room for 8 with 3 in use, so a copy with capacity 3 shows that the size is
    // taken over and not the capacity.
    ASSERT_EQ(source.capacity(), 8u);
    DynamicArray<int> copy(source);
    EXPECT_EQ(copy.GetAllocator(), &recorder);
    EXPECT_EQ(copy.capacity(), 3u);
    EXPECT_EQ(copy, source);

    // Even an empty source gets its own (empty) storage.
    DynamicArray<int> empty(&recorder);
    recorder.ClearEvents();
    // Costs one request of zero bytes and yields a non-null pointer, unlike a moved-from array,
    // whose data is null.
    DynamicArray<int> emptyCopy(empty);
    ASSERT_EQ(recorder.Events().size(), 1u);
    EXPECT_EQ(recorder.Events()[0].bytes, 0u);
    EXPECT_NE(emptyCopy.data(), nullptr);
    EXPECT_EQ(emptyCopy.capacity(), 0u);
}

TEST(DynamicArray, CopyAssignmentKeepsItsAllocatorAndReplacesOnlyTooSmallStorage) {
    RecordingAllocator sourceRecorder;
    RecordingAllocator targetRecorder;
    DynamicArray<std::string> source({"a", "b", "c"}, &sourceRecorder);

    DynamicArray<std::string> small({"x"}, &targetRecorder);
    targetRecorder.ClearEvents();
    // Capacity 1 cannot hold three strings. The old block is released before the new one is
    // requested, and both events are on the target's allocator.
    small = source;
    EXPECT_EQ(small, source);
    EXPECT_EQ(small.GetAllocator(), &targetRecorder);
    EXPECT_EQ(small.capacity(), 3u);
    ASSERT_EQ(targetRecorder.Events().size(), 2u);
    EXPECT_EQ(targetRecorder.Events()[0].kind, Kind::Deallocate);
    EXPECT_EQ(targetRecorder.Events()[1].bytes, 3 * sizeof(std::string));

    DynamicArray<std::string> large(&targetRecorder);
    large.Resize(10, "old");
    targetRecorder.ClearEvents();
    // Three strings fit into the ten slots, so the assignment must not reach the allocator at all.
    large = source;
    EXPECT_EQ(large, source);
    EXPECT_EQ(large.capacity(), 10u);
    EXPECT_TRUE(targetRecorder.Events().empty());
}

TEST(DynamicArray, MoveConstructionTakesTheStorage) {
    RecordingAllocator recorder;
    DynamicArray<int> source({1, 2, 3}, &recorder);
    const int* storage = source.data();
    DynamicArray<int> moved(std::move(source));
    EXPECT_EQ(moved.data(), storage);
    EXPECT_EQ(moved.GetAllocator(), &recorder);
    // The source gives up its block but keeps its allocator, and the single recorded allocation is
    // the one made when the source was built.
    EXPECT_EQ(source.data(), nullptr);
    EXPECT_EQ(source.capacity(), 0u);
    EXPECT_EQ(source.GetAllocator(), &recorder);
    EXPECT_EQ(recorder.CountOf(Kind::Allocate), 1u);
}

TEST(DynamicArray, MoveAssignmentOnOneAllocatorMovesOnlyThePointers) {
    RecordingAllocator recorder;
    DynamicArray<std::string> source({"a", "b"}, &recorder);
    DynamicArray<std::string> target({"z"}, &recorder);
    const std::string* storage = source.data();
    recorder.ClearEvents();
    target = std::move(source);
    EXPECT_EQ(target.data(), storage);
    // The array compared against is built without the recorder, so it adds nothing to the events
    // counted below.
    EXPECT_EQ(target, (DynamicArray<std::string>{"a", "b"}));
    EXPECT_EQ(source.data(), nullptr);
    ASSERT_EQ(recorder.Events().size(), 1u); // only the target's old storage went back
    EXPECT_EQ(recorder.Events()[0].kind, Kind::Deallocate);
}

TEST(DynamicArray, MoveAssignmentBetweenDistinctArenasCopiesAndKeepsSourceStorage) {
    InlineFiloAllocator<1024> targetArena;
    InlineFiloAllocator<1024> sourceArena;
    DynamicArray<int> target(&targetArena);
    target.Reserve(2);
    DynamicArray<int> source(&sourceArena);
    source.Reserve(5);
    for (int i = 0; i < 4; ++i) {
        source.push_back(i * 10);
    }
    const int* sourceStorage = source.data();
    // A block of one arena cannot be handed to an array on another, so the elements are
    // transferred. The target's 2 slots are replaced by exactly 4, and the source ends empty with
    // its 5 slots in place.
    target = std::move(source);
    EXPECT_EQ(target, (DynamicArray<int>{0, 10, 20, 30}));
    EXPECT_EQ(target.GetAllocator(), &targetArena);
    EXPECT_EQ(target.capacity(), 4u);
    EXPECT_TRUE(source.empty());
    EXPECT_EQ(source.data(), sourceStorage);
    EXPECT_EQ(source.capacity(), 5u);
    EXPECT_EQ(source.GetAllocator(), &sourceArena);
}

TEST(DynamicArray, NestedArraysReleaseInnerStorageThroughItsOwnAllocatorFirst) {
    // All three recorders append to this one list, which makes the order of events across
    // allocators visible; the allocator field tells them apart.
    std::vector<RecordingAllocator::Event> events;
    RecordingAllocator outerRecorder(&events);
    RecordingAllocator firstRecorder(&events);
    RecordingAllocator secondRecorder(&events);
    {
        DynamicArray<DynamicArray<int>> outer(&outerRecorder);
        outer.emplace_back(&firstRecorder);
        outer.emplace_back(&secondRecorder);
        outer[0].push_back(1);
        outer[1].push_back(2);
        // Growing the outer array moves the inner arrays: no inner storage is taken or released.
        events.clear();
        // Brings the outer size to 22 and so past capacities 8, 12 and 18. The added inner arrays
        // have no recorder and leave no events of their own.
        for (int i = 0; i < 20; ++i) {
            outer.emplace_back();
        }
        for (const auto& event : events) {
            EXPECT_EQ(event.allocator, &outerRecorder);
        }
        EXPECT_EQ(outer[0].GetAllocator(), &firstRecorder);
        EXPECT_EQ(outer[1][0], 2);
        events.clear();
    }
    // Elements are destroyed last to first, so the second inner block goes before the first, and
    // the outer block that held them goes last.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].allocator, &secondRecorder);
    EXPECT_EQ(events[1].allocator, &firstRecorder);
    EXPECT_EQ(events[2].allocator, &outerRecorder);
    for (const auto& event : events) {
        EXPECT_EQ(event.kind, Kind::Deallocate);
    }
}

TEST(DynamicArray, InsertAndEraseKeepOrder) {
    DynamicArray<std::string> array{"a", "c", "e"};
    array.insert(array.begin() + 1, "b");
    array.insert(array.begin() + 3, std::string("d"));
    array.insert(array.end(), "f");
    EXPECT_EQ(array, (DynamicArray<std::string>{"a", "b", "c", "d", "e", "f"}));
    // Returns the position after the removed element, here the new front.
    auto next = array.erase(array.begin());
    EXPECT_EQ(*next, "b");
    // Removes the half-open range of indices 1 and 2, "c" and "d", and returns the position of
    // "e".
    next = array.erase(array.begin() + 1, array.begin() + 3);
    EXPECT_EQ(*next, "e");
    EXPECT_EQ(array, (DynamicArray<std::string>{"b", "e", "f"}));
    array.pop_back();
    EXPECT_EQ(array, (DynamicArray<std::string>{"b", "e"}));
}

TEST(DynamicArray, PresizedArraysOnAnArenaGiveBackEveryByte) {
    InlineFiloAllocator<256> arena; // small: the arrays spill into a heap block
    {
        DynamicArray<double> a(&arena);
        a.Resize(20);
        DynamicArray<DynamicArray<int>> b(&arena);
        // Room for all three inner arrays is taken up front. Growth between their own allocations
        // would break the last-taken, first-released order that the arena check relies on.
        b.Reserve(3);
        for (int i = 0; i < 3; ++i) {
            b.emplace_back(&arena).Reserve(10);
        }
        DynamicArray<Simd<float, 4>> c(&arena);
        // 40 vectors of 16 bytes need 640 bytes, more than the whole inline block, so this request
        // must spill.
        c.Resize(40);
        // Members are destroyed in reverse order: c, then b's inner arrays last to first, then b, then a.
        EXPECT_FALSE(arena.IsCurrentBlockInitial());
    }
    EXPECT_TRUE(arena.IsCurrentBlockInitial());
    EXPECT_EQ(arena.GetCurrentBlock()->used, 0u);
}

TEST(DynamicArray, RandomNestedOperationsMatchAStandardModel) {
    std::mt19937 random(1234);
    DynamicArray<DynamicArray<std::string>> array;
    std::vector<std::vector<std::string>> model;
    for (int step = 0; step < 2000; ++step) {
        const int action = static_cast<int>(random() % 7);
        // An empty model always gets an element first, which keeps the later random() %
        // model.size() from dividing by zero.
        if (action == 0 || model.empty()) {
            array.emplace_back();
            model.emplace_back();
        } else if (action == 1) {
            const size_t i = random() % model.size();
            const std::string text = "item-" + std::to_string(step) + std::string(random() % 40, 'x');
            array[i].push_back(text);
            model[i].push_back(text);
        } else if (action == 2) {
            const size_t i = random() % model.size();
            // The argument is an element of the array itself, so some of these appends copy it
            // while the storage grows.
            array.push_back(array[i]);
            model.push_back(model[i]);
        } else if (action == 3) {
            const size_t i = random() % model.size();
            const size_t j = random() % model.size();
            array[i] = std::move(array[j]);
            // For i == j the model is left alone, so the array must keep its contents when an
            // element is move-assigned to itself. Otherwise the model's source is cleared, because
            // the array's source is expected to end empty.
            if (i != j) {
                model[i] = std::move(model[j]);
                model[j].clear();
            }
        } else if (action == 4) {
            // Ranges from 0 to two more than the current size, covering shrinking, no change and
            // growth.
            const size_t n = random() % (model.size() + 3);
            array.Resize(n);
            model.resize(n);
        } else if (action == 5) {
            const size_t i = random() % model.size();
            array.erase(array.begin() + static_cast<std::ptrdiff_t>(i));
            model.erase(model.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            DynamicArray<DynamicArray<std::string>> copy(array);
            array = std::move(copy);
        }
        ASSERT_EQ(array.size(), model.size());
    }
    // Sizes of the outer arrays are compared after every step, the texts once here at the end.
    for (size_t i = 0; i < model.size(); ++i) {
        ASSERT_EQ(array[i].size(), model[i].size());
        for (size_t j = 0; j < model[i].size(); ++j) {
            EXPECT_EQ(array[i][j], model[i][j]);
        }
    }
}

} // namespace
} // namespace tarvo
