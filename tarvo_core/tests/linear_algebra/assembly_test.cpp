/*
 * Tests how mesh elements are grouped into work items, how items sharing a node are ordered, and
 * how threads claim them. Small helpers build tetrahedra and a NodalBasedStructure, and a checker
 * recomputes the conflicts from the nodes to compare them with colours, prerequisites and packed
 * masks. A WorkState is then made from a structure: a caller acquires an item, runs it and
 * completes it, which releases dependents whose prerequisites are all done. The threaded tests
 * share one WorkState per run and give each thread its own candidate set; the last one bounds the
 * CPU time that waiting may cost.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <thread>
#include <time.h>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/linear_algebra/utils/assembly.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::MakeGraph;
using testing::Rows;
using testing::ToRows;

// Keeps only the tetrahedra of the generated mesh. There are five per cell, so 10 x 10 x 10 cells
// give 5000.
std::vector<NdArray<int, 4>> CubeTetrahedra(int nx, int ny, int nz) {
    return UniformCubeTetMeshData({nx, ny, nz}, {1.0f, 1.0f, 1.0f}).second;
}

// Callers pass temporaries, so the structure must not refer to the span's memory once it is
// constructed.
NodalBasedStructure StructureOf(const std::vector<NdArray<int, 4>>& tets) {
    return NodalBasedStructure(Span<const NdArray<int, 4>>(tets.data(), tets.size()));
}

// Tetrahedra sharing no node.
std::vector<NdArray<int, 4>> DisjointTetrahedra(int count) {
    std::vector<NdArray<int, 4>> tets;
    for (int e = 0; e < count; ++e) {
        tets.push_back({4 * e, 4 * e + 1, 4 * e + 2, 4 * e + 3});
    }
    return tets;
}

// The structure's items replaced by one element each, conflicts and dependencies rebuilt.
void OneElementPerItem(NodalBasedStructure& structure) {
    // The new items must be in place before the two Create calls, which rebuild what depends on
    // them; the masks pack the prerequisites and so come last.
    Rows items;
    for (int e = 0; e < structure.GetNumElements(); ++e) {
        items.push_back({e});
    }
    structure.subTasks = MakeGraph(items);
    structure.CreateSubTasks();
    structure.CreateDepMasks();
}

// Every pair of items sharing a node must be ordered through the prerequisites (the lower colour
// first), every element must lie in exactly one item and the colouring must separate conflicts.
void ExpectConflictsOrdered(const NodalBasedStructure& s) {
    // A failing ASSERT leaves only this function; the calling test carries on with its own checks.
    const int items = s.GetNumSubTasks();
    std::vector<int> itemOf(static_cast<size_t>(s.GetNumElements()), -1);
    for (int t = 0; t < items; ++t) {
        for (const int e : s.subTasks.Row(t)) {
            ASSERT_EQ(itemOf[e], -1) << "element " << e << " in two items";
            itemOf[e] = t;
        }
    }
    for (int e = 0; e < s.GetNumElements(); ++e) {
        ASSERT_NE(itemOf[e], -1) << "element " << e << " in no item";
    }
    // Ancestor sets in colour order (prerequisites always have a lower colour).
    const int words = (items + 63) / 64;
    // One bit row per item, rounded up to whole 64-bit words: 65 items need 2 words each. Item p
    // is bit p % 64 of word p / 64, so item 70 is bit 6 of word 1.
    std::vector<uint64_t> ancestors(static_cast<size_t>(items) * words, 0);
    for (int c = 0; c < s.GetNumColours(); ++c) {
        for (const int t : s.colourSubTasks.Row(c)) {
            ASSERT_EQ(s.subTaskColours[t], c);
            // Only colour 0 may start without waiting. An item of a later colour with no
            // prerequisite would be ready at once, alongside the items it conflicts with.
            if (c > 0) {
                ASSERT_GT(s.subTaskPrerequisites.RowSize(t), 0) << "item " << t << " of colour " << c;
            } else {
                ASSERT_EQ(s.subTaskPrerequisites.RowSize(t), 0);
            }
            for (const int p : s.subTaskPrerequisites.Row(t)) {
                // The strictly lower colour rules out cycles and means p's ancestor row is already
                // complete when it is merged here, because colours are visited in ascending order.
                ASSERT_LT(s.subTaskColours[p], c);
                uint64_t* mine = &ancestors[static_cast<size_t>(t) * words];
                const uint64_t* theirs = &ancestors[static_cast<size_t>(p) * words];
                for (int w = 0; w < words; ++w) {
                    mine[w] |= theirs[w];
                }
                // The merge above brought in what p waits for; p itself has to be added
                // separately.
                mine[p / 64] |= uint64_t(1) << (p % 64);
            }
        }
    }
    // Conflicts recomputed from the nodes, independently of the structure's own table.
    std::vector<std::vector<int>> nodeItems(static_cast<size_t>(s.GetNumNodes()));
    for (int e = 0; e < s.GetNumElements(); ++e) {
        for (const int n : s.elementNodes.Row(e)) {
            auto& row = nodeItems[n];
            // Several elements of one item often share a node, so the item is entered once per
            // node. Otherwise the pair loop below would repeat the same comparison.
            if (std::find(row.begin(), row.end(), itemOf[e]) == row.end()) {
                row.push_back(itemOf[e]);
            }
        }
    }
    // Counts ordered pairs per node, so two items sharing one node add 2. Only whether it stays
    // zero matters.
    int pairs = 0;
    for (const auto& row : nodeItems) {
        for (const int a : row) {
            for (const int b : row) {
                if (a == b) {
                    continue;
                }
                ASSERT_NE(s.subTaskColours[a], s.subTaskColours[b]) << a << " and " << b;
                // The colours were just found to differ, so exactly one item is the later one.
                const int late = s.subTaskColours[a] > s.subTaskColours[b] ? a : b;
                const int early = late == a ? b : a;
                // Reads the bit of `early` in the ancestor row of `late`. The path may run through
                // other items, so a conflicting pair needs no direct prerequisite entry.
                const uint64_t bit = ancestors[static_cast<size_t>(late) * words + early / 64] >> (early % 64);
                ASSERT_EQ(bit & 1u, 1u) << "items " << early << " and " << late << " share a node unordered";
                ++pairs;
            }
        }
    }
    // Guards against passing with nothing checked, so this function suits only meshes in which
    // some items share a node.
    EXPECT_GT(pairs, 0);
    // Dependents are the transpose of the prerequisites, and the packed masks match the rows.
    for (int t = 0; t < items; ++t) {
        std::vector<int> fromMasks;
        for (const DepMask& m : s.GetPrerequisiteMasks(t)) {
            for (int b = 0; b < 64; ++b) {
                // Unpacks a mask entry into item indices: bit 3 of word 1 is item 67.
                if ((m.mask >> b) & 1u) {
                    fromMasks.push_back(static_cast<int>(m.word) * 64 + b);
                }
            }
        }
        // Both lists are sorted because neither order is part of the check. Comparing whole
        // vectors also catches an item listed twice on one side only.
        std::vector<int> row(s.subTaskPrerequisites.Row(t).begin(), s.subTaskPrerequisites.Row(t).end());
        std::sort(row.begin(), row.end());
        std::sort(fromMasks.begin(), fromMasks.end());
        ASSERT_EQ(fromMasks, row) << "item " << t;
        for (const int p : row) {
            const auto dependents = s.subTaskDependents.Row(p);
            ASSERT_NE(std::find(dependents.begin(), dependents.end(), t), dependents.end());
        }
    }
}

TEST(NodalBasedStructureTest, CubeAndBlockOrderEveryConflictingPair) {
    // The 5000-tetrahedron cube of the soft-body workloads and a 100k-tetrahedron block.
    for (const NdArray<int, 3> cells : {NdArray<int, 3>{10, 10, 10}, NdArray<int, 3>{20, 20, 50}}) {
        const NodalBasedStructure s = StructureOf(CubeTetrahedra(cells[0], cells[1], cells[2]));
        SCOPED_TRACE(s.GetNumElements());
        ExpectConflictsOrdered(s);
        // The bounds limit the grouping on both sides: 5000 elements must end up in 84 to 333
        // items.
        const double mean = double(s.GetNumElements()) / s.GetNumSubTasks();
        EXPECT_GE(mean, 15.0);
        EXPECT_LE(mean, 60.0);
        EXPECT_GE(s.GetNumColours(), 2);
        // Exactly the items of colour 0 are ready at the start. A stray padding bit in the last
        // word would raise this count too.
        int ready = 0;
        for (const uint64_t w : s.initialReadyMask) {
            ready += std::popcount(w);
        }
        EXPECT_EQ(ready, s.colourSubTasks.RowSize(0));
    }
}

TEST(NodalBasedStructureTest, BlockSlotsPointIntoTheNeighbourRows) {
    const std::vector<NdArray<int, 4>> tets = CubeTetrahedra(3, 2, 2);
    const NodalBasedStructure s = StructureOf(tets);
    // Each tetrahedron has a 4 x 4 table of slots, one for each ordered pair of its nodes,
    // including a node paired with itself.
    ASSERT_EQ(s.blockSlotsPerElement, 16);
    ASSERT_EQ(s.elementBlockSlots.size(), 16 * tets.size());
    for (size_t e = 0; e < tets.size(); ++e) {
        for (int a = 0; a < 4; ++a) {
            const auto row = s.nodeNeighbours.Row(tets[e][a]);
            ASSERT_TRUE(std::is_sorted(row.begin(), row.end()));
            for (int b = 0; b < 4; ++b) {
                // The slot for (a, b) is the position of node b in the neighbour row of node a.
                // For e = 2, a = 1, b = 3 it is entry 32 + 4 + 3 = 39.
                const int slot = s.elementBlockSlots[16 * e + 4 * a + b];
                ASSERT_GE(slot, 0);
                ASSERT_EQ(row[static_cast<size_t>(slot)], tets[e][b]);
            }
        }
    }
    // The transpose lists each node's elements ascending.
    for (int n = 0; n < s.GetNumNodes(); ++n) {
        const auto row = s.nodeElements.Row(n);
        EXPECT_TRUE(std::is_sorted(row.begin(), row.end()));
    }
}

TEST(NodalBasedStructureTest, SingleColourHasNoPrerequisites) {
    NodalBasedStructure s = StructureOf(DisjointTetrahedra(100));
    OneElementPerItem(s);
    EXPECT_EQ(s.GetNumSubTasks(), 100);
    EXPECT_EQ(s.GetNumColours(), 1);
    EXPECT_EQ(s.subTaskPrerequisites.targets.size(), 0u);
    EXPECT_EQ(s.prerequisiteMasks.size(), 0u);
    // 100 items take two words: 64 bits fill the first and the other 36 are the low bits of the
    // second, with the padding above them clear.
    ASSERT_EQ(s.initialReadyMask.size(), 2u);
    EXPECT_EQ(s.initialReadyMask[0], ~uint64_t(0));
    EXPECT_EQ(s.initialReadyMask[1], (uint64_t(1) << 36) - 1);
}

TEST(NodalBasedStructureTest, GivenNeighbourGraphSetsTheBlockSlotsOnly) {
    // Two triangles over four nodes, with a full 4 x 4 pattern given: slots follow the given rows
    // (node 3 sits at position 3 of row 0 although 0 and 3 share no triangle).
    const Graph<int, int, DynamicArray> elements = MakeGraph({{0, 1, 2}, {1, 3, 2}});
    const Graph<int, int, DynamicArray> full = MakeGraph({{0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}, {0, 1, 2, 3}});
    const NodalBasedStructure given(elements, full);
    EXPECT_EQ(ToRows(given.nodeNeighbours), ToRows(full));
    // Element 1: nodes 1, 3, 2; row 3 of the given pattern holds 3 at position 3.
    EXPECT_EQ(given.elementBlockSlots[9 + 3 * 1 + 1], 3);
    // An empty neighbour graph makes the structure derive the pattern from the elements. Node 0
    // lies only in the first triangle and node 3 only in the second, hence their shorter rows.
    const NodalBasedStructure derived(elements, OwningGraph{});
    EXPECT_EQ(ToRows(derived.nodeNeighbours), (Rows{{0, 1, 2}, {0, 1, 2, 3}, {0, 1, 2, 3}, {1, 2, 3}}));
    // Entry 9 + 3 + 1 = 13 again pairs node 3 with itself, but the derived row 3 is {1, 2, 3},
    // which puts it at position 2.
    EXPECT_EQ(derived.elementBlockSlots[9 + 3 * 1 + 1], 2);
    // The grouping does not depend on the given pattern.
    EXPECT_EQ(ToRows(given.subTasks), ToRows(derived.subTasks));
    EXPECT_EQ(ToRows(given.subTaskConflicts), ToRows(derived.subTaskConflicts));
}

TEST(NodalBasedStructureTest, MixedAritiesPadTheirSlots) {
    const NodalBasedStructure s(MakeGraph({{0, 1}, {1, 2, 3}, {3}}), OwningGraph{});
    // The stride comes from the largest element: 3 nodes give 9 slots, also for the elements with
    // two nodes and one node.
    ASSERT_EQ(s.blockSlotsPerElement, 9);
    ASSERT_EQ(s.elementBlockSlots.size(), 27u);
    // Smaller elements pack their table by their own node count and fill the rest with -1. The
    // two-node element uses entries 0 to 3 as a 2 x 2 table, not the corner of a 3 x 3 one.
    const std::vector<int32_t> slots(s.elementBlockSlots.begin(), s.elementBlockSlots.end());
    // Row 0: {0, 1}; row 1: {0, 1, 2, 3}; row 2: {1, 2, 3}; row 3: {1, 2, 3}.
    EXPECT_EQ(slots, (std::vector<int32_t>{0, 1, 0, 1, -1, -1, -1, -1, -1, //
                                           1, 2, 3, 0, 1, 2, 0, 1, 2,      //
                                           2, -1, -1, -1, -1, -1, -1, -1, -1}));
}

TEST(NodalBasedStructureTest, NoElements) {
    // Covers default construction, empty graphs and an empty span.
    for (const NodalBasedStructure& s :
         {NodalBasedStructure(), NodalBasedStructure(OwningGraph{}, OwningGraph{}),
          NodalBasedStructure(Span<const NdArray<int, 4>>())}) {
        EXPECT_EQ(s.GetNumElements(), 0);
        EXPECT_EQ(s.GetNumSubTasks(), 0);
        EXPECT_EQ(s.GetNumColours(), 0);
        EXPECT_EQ(s.blockSlotsPerElement, 0);
        EXPECT_EQ(s.initialReadyMask.size(), 0u);
        WorkState state(s);
        std::vector<uint64_t> none;
        // With no item at all, both calls must return -1 at once instead of waiting for a release
        // that cannot come.
        EXPECT_EQ(state.Acquire(Span<uint64_t>(none.data(), none.size())), -1);
        EXPECT_EQ(state.AcquireAny(), -1);
    }
}

class NodalBasedStructureAssertTest : public testing::LogCaptureTest {};

TEST_F(NodalBasedStructureAssertTest, MissingPairInGivenPatternIsReported) {
    // Recording has to start before the structure is built, since the constructor raises the
    // assertion.
    auto& reports = testing::RecordAssertions();
    const NodalBasedStructure s(MakeGraph({{0, 1}}), MakeGraph({{0, 1}, {1}}));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "it != indices.end() && (*it == n)");
    EXPECT_EQ(reports[0].message, "Index not found.");
    // Construction goes on after the report. Row 1 of the pattern holds only node 1, so looking up
    // node 0 there leaves -1, while node 1 is found at position 0.
    EXPECT_EQ(std::vector<int32_t>(s.elementBlockSlots.begin(), s.elementBlockSlots.end()),
              (std::vector<int32_t>{0, 1, -1, 0}));
}

// ---- work state

TEST(WorkStateTest, PaddingBitsAreNeverClaimable) {
    // 64 items fill one word exactly; 65 leave a second word with a single real bit.
    for (const int items : {64, 65}) {
        NodalBasedStructure s = StructureOf(DisjointTetrahedra(items));
        OneElementPerItem(s);
        ASSERT_EQ(s.GetNumSubTasks(), items);
        WorkState state(s);
        ASSERT_EQ(state.GetNumWords(), items == 64 ? 1 : 2);
        EXPECT_EQ(state.TakenWord(0), 0u);
        if (items == 65) {
            // Bits 1 to 63 stand for no item and count as taken from the start, so no search can
            // hand them out.
            EXPECT_EQ(state.TakenWord(1), ~uint64_t(1));
        }
        std::vector<int> claimed;
        // Claims come in ascending order here because nothing depends on anything. Complete gets
        // an empty span, as this caller keeps no candidates.
        for (int item = state.AcquireAny(); item != -1; item = state.AcquireAny()) {
            claimed.push_back(item);
            state.Complete(item, {});
        }
        ASSERT_EQ(static_cast<int>(claimed.size()), items);
        for (int k = 0; k < items; ++k) {
            EXPECT_EQ(claimed[k], k);
        }
    }
}

TEST(WorkStateTest, CompletionReleasesDependentsIntoTheCandidates) {
    const NodalBasedStructure s = StructureOf(CubeTetrahedra(6, 6, 6));
    ASSERT_GE(s.GetNumColours(), 2);
    WorkState state(s);
    // The set starts empty, so the first Acquire has to find an item that was ready from the
    // beginning.
    std::vector<uint64_t> candidates(static_cast<size_t>(state.GetNumWords()), 0);
    const Span<uint64_t> mine(candidates.data(), candidates.size());
    std::vector<char> done(static_cast<size_t>(s.GetNumSubTasks()), 0);
    int count = 0;
    for (int item = state.Acquire(mine); item != -1; item = state.Acquire(mine)) {
        for (const int p : s.subTaskPrerequisites.Row(item)) {
            ASSERT_TRUE(done[p]) << "item " << item << " claimed before " << p;
        }
        ASSERT_FALSE(done[item]);
        done[item] = 1;
        state.Complete(item, mine);
        ++count;
        // A dependent whose prerequisites are now done is among the candidates.
        for (const int d : s.subTaskDependents.Row(item)) {
            bool allDone = true;
            for (const int p : s.subTaskPrerequisites.Row(d)) {
                allDone = allDone && done[p];
            }
            // Dependents still waiting for another prerequisite, or already done, are left out.
            if (allDone && !done[d]) {
                EXPECT_EQ((candidates[d / 64] >> (d % 64)) & 1u, 1u);
                // The shared ready word must show the released item as well, not just the
                // candidates of the caller that completed it.
                EXPECT_EQ((state.ReadyWord(d / 64) >> (d % 64)) & 1u, 1u);
            }
        }
    }
    EXPECT_EQ(count, s.GetNumSubTasks());
    for (int w = 0; w < state.GetNumWords(); ++w) {
        // The full last word includes its padding bits, which were never items.
        EXPECT_EQ(state.TakenWord(w), ~uint64_t(0));
    }
}

// Busy for about the given time, standing in for an item's elements.
void WorkFor(std::chrono::microseconds duration) {
    // Spins instead of sleeping, because the CPU time test counts an item's duration as work done.
    // A zero duration returns almost at once.
    const auto until = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Threads that claim items until none is left, run each and complete it; returns once all are
// joined.
template <typename RunItem> void ClaimOnThreads(WorkState& state, int numThreads, const RunItem& run) {
    std::vector<std::thread> threads;
    for (int t = 0; t < numThreads; ++t) {
        threads.emplace_back([&] {
            // The candidate set belongs to one thread; only the WorkState is shared.
            std::vector<uint64_t> candidates(static_cast<size_t>(state.GetNumWords()), 0);
            const Span<uint64_t> mine(candidates.data(), candidates.size());
            for (int item = state.Acquire(mine); item != -1; item = state.Acquire(mine)) {
                run(item);
                // Completing comes after the run, since it lets other threads start the
                // dependents.
                state.Complete(item, mine);
            }
        });
    }
    for (std::thread& thread : threads) {
        // Joining here also keeps the references captured by the threads valid for as long as they
        // run.
        thread.join();
    }
}

TEST(WorkStateTest, ManyThreadsClaimEveryItemOnceInOrder) {
    struct Case {
        const char* name;
        NodalBasedStructure structure;
        // Items that take a while leave the other threads without ready items long enough to
        // sleep: a lost wake-up there hangs the test.
        std::chrono::microseconds itemTime;
        int runs;
    };
    NodalBasedStructure fineCube = StructureOf(CubeTetrahedra(6, 6, 6));
    // One element per item gives many short items with many dependencies: 6 x 6 x 6 cells make
    // 1080 items, and the bar of 40 cells makes 200.
    OneElementPerItem(fineCube);
    NodalBasedStructure bar = StructureOf(CubeTetrahedra(40, 1, 1));
    OneElementPerItem(bar);
    const Case cases[] = {
        {"cube, instant items", StructureOf(CubeTetrahedra(6, 6, 6)), std::chrono::microseconds(0), 1000},
        {"cube of one-element items, slow items", fineCube, std::chrono::microseconds(20), 10},
        {"bar: long chains, slow items", bar, std::chrono::microseconds(50), 10},
    };
    constexpr int kThreads = 16;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const NodalBasedStructure& s = c.structure;
        const int items = s.GetNumSubTasks();
        for (int run = 0; run < c.runs; ++run) {
            // A WorkState is used up once its items are claimed, so every run builds a new one
            // from the same structure.
            WorkState state(s);
            // The atomics start at zero: no claims, and no item done.
            std::vector<std::atomic<int>> claims(static_cast<size_t>(items));
            std::vector<std::atomic<char>> done(static_cast<size_t>(items));
            std::atomic<int> early{0};
            ClaimOnThreads(state, kThreads, [&](int item) {
                claims[item].fetch_add(1);
                for (const int p : s.subTaskPrerequisites.Row(item)) {
                    // Violations are counted in the threads and judged after the join. The flags
                    // are read before the item's own work, so a prerequisite that is still running
                    // counts as a violation.
                    early += done[p].load() == 0;
                }
                WorkFor(c.itemTime);
                // Set last, so that it marks the end of the work and not its start.
                done[item].store(1);
            });
            ASSERT_EQ(early.load(), 0) << "run " << run;
            for (int k = 0; k < items; ++k) {
                ASSERT_EQ(claims[k].load(), 1) << "run " << run << " item " << k;
            }
        }
    }
}

// CPU time of every thread of the process; a loaded machine can only lower it.
double ProcessCpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    // Joins seconds and nanoseconds: 2 s and 500000000 ns give 2.5.
    return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

// A bar's items follow each other in long chains: most of the sixteen threads find no ready item
// most of the time, and sleep until one is released instead of spinning or yielding through it.
TEST(WorkStateTest, ThreadsWithoutReadyItemsSleep) {
    NodalBasedStructure bar = StructureOf(CubeTetrahedra(40, 1, 1));
    OneElementPerItem(bar);
    const int items = bar.GetNumSubTasks();
    constexpr int kThreads = 16;
    constexpr auto kItemTime = std::chrono::microseconds(200);
    WorkState state(bar);
    std::atomic<int> ran{0};
    // Both clocks are read around the whole call. All threads are joined by the second reading, so
    // their full CPU time is included.
    const double cpuBefore = ProcessCpuSeconds();
    const auto wallBefore = std::chrono::steady_clock::now();
    ClaimOnThreads(state, kThreads, [&](int) {
        WorkFor(kItemTime);
        ran.fetch_add(1);
    });
    const double cpu = ProcessCpuSeconds() - cpuBefore;
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wallBefore).count();
    EXPECT_EQ(ran.load(), items);
    // The items' own work, and at most two threads' worth of waiting besides; threads that wait
    // awake cost all sixteen.
    const double work = items * std::chrono::duration<double>(kItemTime).count();
    // For example, 200 items of 200 microseconds are 0.04 s of work. If the wall time is also 0.04
    // s, the limit is 0.12 s, while sixteen threads kept awake would use about 0.64 s.
    EXPECT_LT(cpu, work + 2.0 * wall) << "work " << work << " s, wall " << wall << " s";
}

} // namespace
} // namespace tarvo
