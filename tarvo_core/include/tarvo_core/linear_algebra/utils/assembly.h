#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

// The conflict structure of a finite-element body's parallel assembly, and the per-call state
// through which workers claim its work items without a lock.
namespace tarvo {

// The prerequisites of one work item that fall into one 64-item word of the bitmaps.
struct DepMask {
    uint64_t mask = 0;
    uint32_t word = 0;
};

// Built once per mesh from its element-to-node lists: the block pattern of the body's matrix
// (node neighbourhoods) and where each element's node pairs land in it, the elements cut into
// work items ("subtasks") of about thirty elements, a colouring of the items in which items
// sharing a node differ, and dependencies that order every two items sharing a node (the lower
// colour first). Assemblies that follow the dependencies never write one node from two workers
// at a time, and add into each node in the same order whatever the number of workers.
// Immutable after construction.
class TARVO_CORE_API NodalBasedStructure {
public:
    // No elements, no work items.
    NodalBasedStructure();
    // elementNodes: element -> its nodes (at least one each). nodeNeighbours: the block pattern,
    // every row sorted and holding every node that shares an element with the row's node; a graph
    // without rows asks for it to be derived. The work items are always grouped over the
    // neighbourhood derived from the elements.
    NodalBasedStructure(OwningGraph elementNodes, const OwningGraph& nodeNeighbours);
    // Elements of K nodes each (K = 3, 4 or 6), neighbourhood derived.
    template <size_t K> explicit NodalBasedStructure(const Span<const NdArray<int, K>>& connectivity);

    NodalBasedStructure(NodalBasedStructure&&) noexcept;
    NodalBasedStructure& operator=(NodalBasedStructure&&) noexcept;
    NodalBasedStructure(const NodalBasedStructure&);
    NodalBasedStructure& operator=(const NodalBasedStructure&);
    ~NodalBasedStructure();

    // The last two construction steps, which the constructors run in this order: the work items'
    // conflicts, colours and prerequisites, then their packed prerequisite masks.
    void CreateSubTasks();
    void CreateDepMasks();

    int GetNumElements() const { return elementNodes.NumRows(); }
    int GetNumNodes() const { return nodeNeighbours.NumRows(); }
    int GetNumSubTasks() const { return static_cast<int>(subTaskColours.size()); }
    int GetNumColours() const { return colourSubTasks.NumRows(); }
    // The prerequisite records of one work item.
    Span<const DepMask> GetPrerequisiteMasks(int subTask) const {
        return Span<const DepMask>(prerequisiteMasks.data() + prerequisiteMaskOffsets[subTask],
                                   static_cast<size_t>(prerequisiteMaskOffsets[subTask + 1] -
                                                       prerequisiteMaskOffsets[subTask]));
    }

    // element -> nodes in the element's local order.
    OwningGraph elementNodes;
    // node -> elements, ascending; one row per node up to the largest node index.
    OwningGraph nodeElements;
    // node -> every node sharing an element with it (itself included), ascending: block row n of
    // the assembled matrix holds one block per entry, in this order.
    OwningGraph nodeNeighbours;
    // Per element, blockSlotsPerElement entries: for local nodes a, b (row by row) the position of
    // node b within row (node a) of nodeNeighbours; -1 past the element's own k x k entries.
    DynamicArray<int32_t> elementBlockSlots;
    // (largest element node count)^2; 0 without elements.
    int32_t blockSlotsPerElement = 0;
    // work item -> its elements; every element belongs to exactly one item.
    OwningGraph subTasks;
    // work item -> every item sharing a node with it (itself included), ascending.
    OwningGraph subTaskConflicts;
    // The colour of each work item; its length is the number of items.
    DynamicArray<int32_t> subTaskColours;
    // colour -> its work items, ascending.
    OwningGraph colourSubTasks;
    // work item -> the items that must be complete before it runs (its direct predecessors:
    // conflicting items of lower colour not already implied by another prerequisite).
    OwningGraph subTaskPrerequisites;
    // work item -> the items that list it as a prerequisite.
    OwningGraph subTaskDependents;
    // The prerequisites packed per 64-item word: records of item s at [offsets[s], offsets[s + 1]).
    DynamicArray<int32_t> prerequisiteMaskOffsets;
    DynamicArray<DepMask> prerequisiteMasks;
    // One bit per work item of colour 0, in ceil(items / 64) words.
    DynamicArray<uint64_t> initialReadyMask;
    // Names this connectivity: every construction takes a number no structure of the process had
    // before, a copy keeps it. What is planned for one structure (where its elements' terms land)
    // holds for another only when the numbers agree, whatever their counts.
    uint64_t connectivityId = NewConnectivityId();

    static uint64_t NewConnectivityId();
};

extern template TARVO_CORE_API NodalBasedStructure::NodalBasedStructure(const Span<const NdArray<int, 3>>&);
extern template TARVO_CORE_API NodalBasedStructure::NodalBasedStructure(const Span<const NdArray<int, 4>>&);
extern template TARVO_CORE_API NodalBasedStructure::NodalBasedStructure(const Span<const NdArray<int, 6>>&);

// The claim state of one assembly call over a structure's work items: three atomic bitmaps with
// one bit per item. done is set once an item's writes are finished; ready holds items whose
// prerequisites are all done (colour 0 from the start); taken decides ownership, each bit moving
// from 0 to 1 exactly once. The structure must outlive the state.
class TARVO_CORE_API WorkState {
public:
    explicit WorkState(const NodalBasedStructure& structure);
    WorkState(const WorkState&) = delete;
    WorkState& operator=(const WorkState&) = delete;
    ~WorkState();

    // Words of every bitmap (and of a candidate mask): ceil(items / 64).
    int GetNumWords() const { return _numWords; }

    // A work item now owned by the caller, tried first among the caller's candidates (the items
    // its own completions released), else among all ready items; -1 once every item is taken.
    // Waits (spinning, then asleep until a completion releases an item) while items are left but
    // none is ready.
    int32_t Acquire(Span<uint64_t> candidates);
    // The same over the shared ready bitmap only.
    int32_t AcquireAny();
    // Marks the item done and releases the dependents whose prerequisites are now all done into
    // the ready bitmap and, when given, into the caller's candidates.
    void Complete(int32_t subTask, Span<uint64_t> candidates);

    // For tests: the bitmaps' current words.
    uint64_t DoneWord(int word) const { return _done[word].load(std::memory_order_acquire); }
    uint64_t TakenWord(int word) const { return _taken[word].load(std::memory_order_acquire); }
    uint64_t ReadyWord(int word) const { return _ready[word].load(std::memory_order_acquire); }

private:
    int _numWords = 0;
    std::unique_ptr<std::atomic<uint64_t>[]> _done;
    std::unique_ptr<std::atomic<uint64_t>[]> _taken;
    std::unique_ptr<std::atomic<uint64_t>[]> _ready;
    const NodalBasedStructure& _structure;
    // Threads asleep in AcquireAny, and the word they sleep on: bumped by whoever releases items
    // they may take, or finds every item taken. Apart from the bitmaps, which every claim writes.
    alignas(64) std::atomic<int32_t> _numSleepers{0};
    std::atomic<uint32_t> _wakeEpoch{0};
};

} // namespace tarvo
