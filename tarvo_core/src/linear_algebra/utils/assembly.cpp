#include "tarvo_core/linear_algebra/utils/assembly.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <thread>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/graph_partition.h"

namespace tarvo {
namespace {

// For every row of `groups` (elements of a node, or nodes of a work item), the distinct entries
// of `members`'s rows for its entries, first occurrence kept. `stamp` has one slot per possible
// entry and is reused across rows.
OwningGraph CollectDistinct(const OwningGraph& groups, const OwningGraph& members, int numEntries) {
    GraphBuilder builder(groups.NumRows(), 0);
    std::vector<int> stamp(static_cast<size_t>(numEntries), -1);
    std::vector<int> row;
    for (int g = 0; g < groups.NumRows(); ++g) {
        row.clear();
        for (const int m : groups.Row(g)) {
            for (const int entry : members.Row(m)) {
                if (stamp[static_cast<size_t>(entry)] != g) {
                    stamp[static_cast<size_t>(entry)] = g;
                    row.push_back(entry);
                }
            }
        }
        builder.PushBack(row.data(), row.data() + row.size());
    }
    return std::move(builder).Finish();
}

// The position of n in the sorted row, or -1 (after the assertion) when it is not there.
int32_t FindInRow(Span<const int> indices, int n) {
    const int* it = std::lower_bound(indices.begin(), indices.end(), n);
    TARVO_ASSERT_MSG(it != indices.end() && (*it == n), "Index not found.");
    if (it == indices.end() || *it != n) {
        return -1;
    }
    return static_cast<int32_t>(it - indices.begin());
}

} // namespace

uint64_t NodalBasedStructure::NewConnectivityId() {
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}

NodalBasedStructure::NodalBasedStructure() {
    // No elements: still the single leading offset in every graph the assembler reads.
    elementNodes.offsets.push_back(0);
    nodeElements.offsets.push_back(0);
    nodeNeighbours.offsets.push_back(0);
    subTasks.offsets.push_back(0);
    subTaskConflicts.offsets.push_back(0);
    colourSubTasks.offsets.push_back(0);
    subTaskPrerequisites.offsets.push_back(0);
    subTaskDependents.offsets.push_back(0);
    prerequisiteMaskOffsets.push_back(0);
}

NodalBasedStructure::NodalBasedStructure(OwningGraph elements, const OwningGraph& neighbours)
    : elementNodes(std::move(elements)) {
    if (elementNodes.offsets.size() == 0) {
        elementNodes.offsets.push_back(0);
    }
    const int numElements = elementNodes.NumRows();
    nodeElements = Transpose(elementNodes, -1);
    const int numNodes = nodeElements.NumRows();

    // The node graph in element order; the grouping below uses it unsorted, the block pattern
    // sorted (unless a pattern was given).
    OwningGraph nodeGraph = CollectDistinct(nodeElements, elementNodes, numNodes);
    if (neighbours.NumRows() >= 1) {
        nodeNeighbours = neighbours;
    } else {
        nodeNeighbours = OwningGraph(nodeGraph).SortTargets(std::less<int>());
    }

    int maxArity = 0;
    for (int e = 0; e < numElements; ++e) {
        maxArity = std::max(maxArity, static_cast<int>(elementNodes.RowSize(e)));
    }
    blockSlotsPerElement = maxArity * maxArity;
    elementBlockSlots.Reserve(static_cast<size_t>(blockSlotsPerElement) * static_cast<size_t>(numElements));
    for (int e = 0; e < numElements; ++e) {
        const Span<const int> nodes = elementNodes.Row(e);
        for (const int na : nodes) {
            const Span<const int> row = nodeNeighbours.Row(na);
            for (const int nb : nodes) {
                elementBlockSlots.push_back(FindInRow(row, nb));
            }
        }
        for (size_t k = nodes.size() * nodes.size(); k < static_cast<size_t>(blockSlotsPerElement); ++k) {
            elementBlockSlots.push_back(-1);
        }
    }

    // About thirty elements per work item: groups of g nodes take the elements around them.
    int usedNodes = 0;
    for (int n = 0; n < numNodes; ++n) {
        usedNodes += nodeElements.RowSize(n) > 0 ? 1 : 0;
    }
    int groupSize = 1;
    if (numElements > 0 && usedNodes > 0) {
        const int64_t g = (30 * int64_t(usedNodes) + numElements / 2) / numElements;
        groupSize = static_cast<int>(std::clamp<int64_t>(g, 1, 128));
    }
    const OwningGraph groups = GreedyDecompose(nodeGraph, groupSize);
    subTasks = AggregateElements(groups, nodeElements, numElements);
    if (subTasks.offsets.size() == 0) {
        subTasks.offsets.push_back(0);
    }
    CreateSubTasks();
    CreateDepMasks();
}

template <size_t K> NodalBasedStructure::NodalBasedStructure(const Span<const NdArray<int, K>>& connectivity)
    : NodalBasedStructure(
          [&] {
              OwningGraph graph;
              graph.offsets.Reserve(connectivity.size() + 1);
              graph.targets.Reserve(connectivity.size() * K);
              graph.offsets.push_back(0);
              for (const NdArray<int, K>& element : connectivity) {
                  for (size_t k = 0; k < K; ++k) {
                      graph.targets.push_back(element[k]);
                  }
                  graph.offsets.push_back(static_cast<int>(graph.targets.size()));
              }
              return graph;
          }(),
          OwningGraph{}) {}

template TARVO_CORE_API NodalBasedStructure::NodalBasedStructure(const Span<const NdArray<int, 3>>&);
template TARVO_CORE_API NodalBasedStructure::NodalBasedStructure(const Span<const NdArray<int, 4>>&);
template TARVO_CORE_API NodalBasedStructure::NodalBasedStructure(const Span<const NdArray<int, 6>>&);

NodalBasedStructure::NodalBasedStructure(NodalBasedStructure&&) noexcept = default;
NodalBasedStructure& NodalBasedStructure::operator=(NodalBasedStructure&&) noexcept = default;
NodalBasedStructure::NodalBasedStructure(const NodalBasedStructure&) = default;
NodalBasedStructure& NodalBasedStructure::operator=(const NodalBasedStructure&) = default;
NodalBasedStructure::~NodalBasedStructure() = default;

void NodalBasedStructure::CreateSubTasks() {
    const int numSubTasks = subTasks.NumRows();
    const int numNodes = nodeElements.NumRows();

    const OwningGraph subTaskNodes = CollectDistinct(subTasks, elementNodes, numNodes);
    const OwningGraph nodeSubTasks = Transpose(subTaskNodes, numNodes);
    subTaskConflicts = CollectDistinct(subTaskNodes, nodeSubTasks, numSubTasks).SortTargets(std::less<int>());

    // Smallest-last order: repeatedly take the first item of the lowest non-empty degree bucket,
    // filling the order from the back; buckets are doubly linked lists in ascending item order.
    std::vector<int> degree(static_cast<size_t>(numSubTasks));
    int maxDegree = 0;
    for (int s = 0; s < numSubTasks; ++s) {
        degree[s] = static_cast<int>(subTaskConflicts.RowSize(s));
        maxDegree = std::max(maxDegree, degree[s]);
    }
    std::vector<int> head(static_cast<size_t>(maxDegree) + 1, -1);
    std::vector<int> tail(static_cast<size_t>(maxDegree) + 1, -1);
    std::vector<int> prev(static_cast<size_t>(numSubTasks), -1);
    std::vector<int> next(static_cast<size_t>(numSubTasks), -1);
    const auto append = [&](int s) {
        const int d = degree[s];
        prev[s] = tail[d];
        next[s] = -1;
        if (tail[d] != -1) {
            next[tail[d]] = s;
        } else {
            head[d] = s;
        }
        tail[d] = s;
    };
    const auto unlink = [&](int s) {
        const int d = degree[s];
        if (prev[s] != -1) {
            next[prev[s]] = next[s];
        } else {
            head[d] = next[s];
        }
        if (next[s] != -1) {
            prev[next[s]] = prev[s];
        } else {
            tail[d] = prev[s];
        }
    };
    for (int s = 0; s < numSubTasks; ++s) {
        append(s);
    }
    std::vector<char> removed(static_cast<size_t>(numSubTasks), 0);
    std::vector<int> order(static_cast<size_t>(numSubTasks));
    int lowest = 0;
    for (int k = numSubTasks - 1; k >= 0; --k) {
        while (head[lowest] == -1) {
            ++lowest;
        }
        const int s = head[lowest];
        unlink(s);
        removed[s] = 1;
        order[k] = s;
        for (const int t : subTaskConflicts.Row(s)) {
            if (removed[t] == 0) {
                unlink(t);
                --degree[t];
                append(t);
                lowest = std::min(lowest, degree[t]);
            }
        }
    }

    // Greedy colouring, front to back.
    subTaskColours.Resize(static_cast<size_t>(numSubTasks));
    std::fill(subTaskColours.begin(), subTaskColours.end(), -1);
    std::vector<int> usedBy(static_cast<size_t>(maxDegree) + 1, -1);
    int numColours = 0;
    for (const int s : order) {
        for (const int t : subTaskConflicts.Row(s)) {
            if (subTaskColours[t] >= 0) {
                usedBy[static_cast<size_t>(subTaskColours[t])] = s;
            }
        }
        int colour = 0;
        while (usedBy[static_cast<size_t>(colour)] == s) {
            ++colour;
        }
        subTaskColours[s] = colour;
        numColours = std::max(numColours, colour + 1);
    }
    {
        OwningGraph byColour;
        byColour.offsets.Resize(static_cast<size_t>(numColours) + 1);
        for (int s = 0; s < numSubTasks; ++s) {
            ++byColour.offsets[static_cast<size_t>(subTaskColours[s]) + 1];
        }
        for (int c = 0; c < numColours; ++c) {
            byColour.offsets[c + 1] += byColour.offsets[c];
        }
        byColour.targets.Resize(static_cast<size_t>(numSubTasks));
        std::vector<int> fill(byColour.offsets.begin(), byColour.offsets.end() - 1);
        for (int s = 0; s < numSubTasks; ++s) {
            byColour.targets[static_cast<size_t>(fill[static_cast<size_t>(subTaskColours[s])]++)] = s;
        }
        colourSubTasks = std::move(byColour);
    }

    // Prerequisites: the conflicting items of lower colour, highest colour first, keeping only
    // those not already implied (reachable through conflicts of strictly decreasing colour) by a
    // prerequisite taken from a higher colour.
    std::vector<std::vector<int>> rows(static_cast<size_t>(numSubTasks));
    std::vector<int> mark(static_cast<size_t>(numSubTasks), -1);
    std::vector<int> candidates;
    std::vector<int> stack;
    for (int c = 1; c < numColours; ++c) {
        for (const int s : colourSubTasks.Row(c)) {
            candidates.clear();
            for (const int t : subTaskConflicts.Row(s)) {
                if (subTaskColours[t] < c) {
                    candidates.push_back(t);
                }
            }
            std::stable_sort(candidates.begin(), candidates.end(),
                             [&](int a, int b) { return subTaskColours[a] > subTaskColours[b]; });
            // Below the lowest candidate colour no chain can reach a candidate any more.
            const int lowestCandidateColour = candidates.empty() ? c : subTaskColours[candidates.back()];
            std::vector<int>& row = rows[static_cast<size_t>(s)];
            size_t run = 0;
            while (run < candidates.size()) {
                const int runColour = subTaskColours[candidates[run]];
                size_t runEnd = run;
                const size_t firstAdded = row.size();
                for (; runEnd < candidates.size() && subTaskColours[candidates[runEnd]] == runColour; ++runEnd) {
                    const int t = candidates[runEnd];
                    if (mark[t] != s) {
                        mark[t] = s;
                        row.push_back(t);
                    }
                }
                stack.assign(row.begin() + static_cast<std::ptrdiff_t>(firstAdded), row.end());
                while (!stack.empty()) {
                    const int x = stack.back();
                    stack.pop_back();
                    for (const int y : subTaskConflicts.Row(x)) {
                        const int colourY = subTaskColours[y];
                        if (colourY < subTaskColours[x] && colourY >= lowestCandidateColour && mark[y] != s) {
                            mark[y] = s;
                            stack.push_back(y);
                        }
                    }
                }
                run = runEnd;
            }
        }
    }
    GraphBuilder prerequisites(numSubTasks, 0);
    for (int s = 0; s < numSubTasks; ++s) {
        const std::vector<int>& row = rows[static_cast<size_t>(s)];
        prerequisites.PushBack(row.data(), row.data() + row.size());
    }
    subTaskPrerequisites = std::move(prerequisites).Finish();
    subTaskDependents = Transpose(subTaskPrerequisites, numSubTasks);
}

void NodalBasedStructure::CreateDepMasks() {
    const int numSubTasks = subTaskPrerequisites.NumRows();
    prerequisiteMaskOffsets.Clear();
    prerequisiteMasks.Clear();
    prerequisiteMaskOffsets.Reserve(static_cast<size_t>(numSubTasks) + 1);
    prerequisiteMaskOffsets.push_back(0);
    for (int s = 0; s < numSubTasks; ++s) {
        bool open = false;
        for (const int p : subTaskPrerequisites.Row(s)) {
            const uint32_t word = static_cast<uint32_t>(p / 64);
            const uint64_t bit = uint64_t(1) << (p % 64);
            if (open && prerequisiteMasks[prerequisiteMasks.size() - 1].word == word) {
                prerequisiteMasks[prerequisiteMasks.size() - 1].mask |= bit;
            } else {
                prerequisiteMasks.push_back(DepMask{bit, word});
                open = true;
            }
        }
        prerequisiteMaskOffsets.push_back(static_cast<int32_t>(prerequisiteMasks.size()));
    }
    initialReadyMask.Clear();
    initialReadyMask.Resize(static_cast<size_t>((numSubTasks + 63) / 64), 0);
    if (colourSubTasks.NumRows() > 0) {
        for (const int s : colourSubTasks.Row(0)) {
            initialReadyMask[static_cast<size_t>(s / 64)] |= uint64_t(1) << (s % 64);
        }
    }
}

// ---- work state

WorkState::WorkState(const NodalBasedStructure& structure)
    : _numWords((structure.GetNumSubTasks() + 63) / 64), _done(new std::atomic<uint64_t>[_numWords]()),
      _taken(new std::atomic<uint64_t>[_numWords]()), _ready(new std::atomic<uint64_t>[_numWords]()),
      _structure(structure) {
    for (int w = 0; w < _numWords; ++w) {
        _done[w].store(0, std::memory_order_relaxed);
        _taken[w].store(0, std::memory_order_relaxed);
        _ready[w].store(structure.initialReadyMask[static_cast<size_t>(w)], std::memory_order_release);
    }
    // The padding past the last item is never claimable.
    const int tailBits = structure.GetNumSubTasks() % 64;
    if (tailBits != 0) {
        _taken[_numWords - 1].store(~uint64_t(0) << tailBits, std::memory_order_release);
    }
}

WorkState::~WorkState() = default;

int32_t WorkState::Acquire(Span<uint64_t> candidates) {
    for (size_t w = 0; w < candidates.size(); ++w) {
        uint64_t word = candidates[w];
        while (word != 0) {
            const uint64_t bit = word & (~word + 1);
            word &= ~bit;
            if ((_taken[w].fetch_or(bit, std::memory_order_relaxed) & bit) == 0) {
                candidates[w] = word;
                return static_cast<int32_t>(w * 64 + static_cast<size_t>(std::countr_zero(bit)));
            }
        }
        candidates[w] = 0;
    }
    return AcquireAny();
}

int32_t WorkState::AcquireAny() {
    // Spins first (work is usually released within microseconds), then sleeps until a completion
    // releases an item or every item is taken: a thread that yields between scans burns its core
    // through a long chain of items on another. Which item a worker gets never changes what the
    // assembly adds.
    constexpr int kSpinningScans = 64;
    int idleScans = 0;
    bool counted = false;
    uint32_t epoch = 0;
    for (;;) {
        int fullWords = 0;
        for (int j = 0; j < _numWords; ++j) {
            uint64_t word = _ready[j].load(std::memory_order_seq_cst);
            while (word != 0) {
                const uint64_t bit = word & (~word + 1);
                const uint64_t before = _ready[j].fetch_and(~bit, std::memory_order_acquire);
                if ((before & bit) == 0 || (_taken[j].fetch_or(bit, std::memory_order_relaxed) & bit) != 0) {
                    word = _ready[j].load(std::memory_order_relaxed);
                    continue;
                }
                if (counted) {
                    _numSleepers.fetch_sub(1, std::memory_order_relaxed);
                }
                return static_cast<int32_t>(j * 64 + std::countr_zero(bit));
            }
            if (_taken[j].load(std::memory_order_seq_cst) == ~uint64_t(0)) {
                ++fullWords;
            }
        }
        if (fullWords == _numWords) {
            if (counted) {
                _numSleepers.fetch_sub(1, std::memory_order_relaxed);
            }
            // The others asleep have nothing left to wait for.
            if (_numSleepers.load(std::memory_order_seq_cst) > 0) {
                _wakeEpoch.fetch_add(1, std::memory_order_seq_cst);
                _wakeEpoch.notify_all();
            }
            return -1;
        }
        if (++idleScans < kSpinningScans) {
            for (int k = 0; k < 50; ++k) {
                asm volatile("nop");
            }
        } else if (!counted) {
            // Counted before the last scan: a completion after it sees a sleeper and wakes it,
            // one before it left a ready bit that the scan finds.
            _numSleepers.fetch_add(1, std::memory_order_seq_cst);
            epoch = _wakeEpoch.load(std::memory_order_seq_cst);
            counted = true;
        } else {
            _wakeEpoch.wait(epoch, std::memory_order_seq_cst);
            epoch = _wakeEpoch.load(std::memory_order_seq_cst);
        }
    }
}

void WorkState::Complete(int32_t subTask, Span<uint64_t> candidates) {
    // Sequentially consistent: two items completing at once that share a dependent each read the
    // other's done word, and at least one of them must see both bits set (else the dependent is
    // never released). On x86 this costs nothing over acquire-release.
    const uint64_t bit = uint64_t(1) << (subTask % 64);
    _done[subTask / 64].fetch_or(bit, std::memory_order_seq_cst);
    int released = 0;
    for (const int d : _structure.subTaskDependents.Row(subTask)) {
        bool ready = true;
        for (const DepMask& record : _structure.GetPrerequisiteMasks(d)) {
            if ((record.mask & ~_done[record.word].load(std::memory_order_seq_cst)) != 0) {
                ready = false;
            }
        }
        if (!ready) {
            continue;
        }
        const uint64_t dependentBit = uint64_t(1) << (d % 64);
        _ready[d / 64].fetch_or(dependentBit, std::memory_order_seq_cst);
        if (!candidates.empty()) {
            candidates[static_cast<size_t>(d / 64)] |= dependentBit;
        }
        ++released;
    }
    if (released == 0 || _numSleepers.load(std::memory_order_seq_cst) == 0) {
        return;
    }
    // The caller takes one of its candidates next; sleepers are woken for the rest only, so a
    // chain of items that one thread runs through wakes nobody.
    int spare = released;
    if (!candidates.empty()) {
        spare = -1;
        for (const uint64_t word : candidates) {
            spare += std::popcount(word);
        }
    }
    const int sleepers = _numSleepers.load(std::memory_order_relaxed);
    if (spare <= 0 || sleepers <= 0) {
        return;
    }
    _wakeEpoch.fetch_add(1, std::memory_order_seq_cst);
    if (spare >= sleepers) {
        _wakeEpoch.notify_all();
    } else {
        for (int k = 0; k < spare; ++k) {
            _wakeEpoch.notify_one();
        }
    }
}

} // namespace tarvo
