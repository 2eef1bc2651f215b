/*
 * Splits index graphs into disjoint sets, each stored as one row of a result graph filled through
 * GraphBuilder. One function grows groups of vertices along an adjacency graph; the other gathers
 * the elements around each row of seed nodes. Both are greedy: a flag is set when an item is first
 * taken and not cleared, so processing order decides which set gets it.
 */
#include "tarvo_core/utils/graph_partition.h"

#include <algorithm>
#include <vector>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

// Every vertex lands in exactly one row. groupSize is a stopping threshold, not a cap: rows run
// over it when the last member expanded adds many neighbours, and fall short when no free
// neighbours remain.
Graph<int, int, DynamicArray> GreedyDecompose(const Graph<int, int, DynamicArray>& adjacency, int groupSize) {
    const int n = adjacency.NumRows();
    const int reserveRows = groupSize > 0 ? (n + groupSize - 1) / groupSize : n;
    GraphBuilder result(reserveRows, n);
    if (n == 0) {
        return std::move(result).Finish();
    }
    std::vector<char> assigned(static_cast<size_t>(n), 0);
    std::vector<int> group;
    group.reserve(static_cast<size_t>(std::max(2 * groupSize, 1)));

    // Targets outside the vertex range are caller errors: they are reported and never followed.
    bool badTarget = false;
    const auto isFree = [&](int vertex) {
        // The unsigned cast turns a negative index into a huge one, so one comparison rejects both
        // ends.
        if (static_cast<unsigned>(vertex) >= static_cast<unsigned>(n)) [[unlikely]] {
            badTarget = true;
            return false;
        }
        return assigned[vertex] == 0;
    };

    int cursor = 0;
    int seed = -1;
    int numAssigned = 0;
    while (numAssigned < n) {
        // numAssigned < n means a free vertex still exists, so the scan stops before n.
        if (seed == -1) {
            // Every vertex below the cursor is already assigned, so it only moves forward.
            while (assigned[cursor] != 0) {
                ++cursor;
            }
            seed = cursor;
        }
        group.clear();
        group.push_back(seed);
        assigned[seed] = 1;
        ++numAssigned;

        // Breadth-first growth; `expanded` counts the members whose neighbours were taken.
        size_t expanded = 0;
        if (groupSize >= 2) {
            while (expanded < group.size()) {
                const int member = group[expanded];
                for (const int neighbour : adjacency.Row(member)) {
                    if (isFree(neighbour)) {
                        // Flagged when queued, not when expanded, so a vertex next to two members
                        // enters the group once.
                        assigned[neighbour] = 1;
                        ++numAssigned;
                        group.push_back(neighbour);
                    }
                }
                ++expanded;
                // Tested only after a member's whole row is taken: with groupSize 4, a seed with 6
                // free neighbours gives a group of 7.
                if (static_cast<int>(group.size()) >= groupSize) {
                    break;
                }
            }
        }

        // The next seed borders this group: the first free neighbour of the first member not
        // expanded that has one (the seed itself when nothing was expanded).
        seed = -1;
        // Expanded members have no free neighbours left, so only the others are searched; if
        // growth ran dry, none remain and seed stays -1.
        const size_t firstUnexpanded = groupSize >= 2 ? expanded : 0;
        for (size_t m = firstUnexpanded; m < group.size() && seed == -1; ++m) {
            for (const int neighbour : adjacency.Row(group[m])) {
                if (isFree(neighbour)) {
                    seed = neighbour;
                    break;
                }
            }
        }
        result.PushBack(group.data(), group.data() + group.size());
    }
    TARVO_ASSERT_MSG(!badTarget, "Adjacency target outside the vertex range");
    return std::move(result).Finish();
}

// An element reachable from several seeds goes to the first in `order`. Result rows follow that
// order and seeds left with nothing add no row, so a row number does not identify its seed.
Graph<int, int, DynamicArray> AggregateElements(const Graph<int, int, DynamicArray>& seeds,
                                                const Graph<int, int, DynamicArray>& nodeToElements, int numElements) {
    const int numSeeds = seeds.NumRows();
    std::vector<int> order(static_cast<size_t>(numSeeds));
    for (int s = 0; s < numSeeds; ++s) {
        order[s] = s;
    }
    const auto isLarge = [&](int seed) { return seeds.RowSize(seed) > 4; };

    // Two-pointer partition: large seeds to the front, each small one swapped with the nearest
    // large one from the back.
    int front = 0;
    int back = numSeeds - 1;
    while (true) {
        while (front <= back && isLarge(order[front])) {
            ++front;
        }
        while (back > front && !isLarge(order[back])) {
            --back;
        }
        if (front >= back) {
            break;
        }
        std::swap(order[front], order[back]);
        ++front;
        --back;
    }
    int numLarge = 0;
    while (numLarge < numSeeds && isLarge(order[numLarge])) {
        ++numLarge;
    }
    // Only the large prefix is sorted, shortest first. Row sizes 3, 5, 2, 6 are partitioned to
    // seeds 3, 1, 2, 0 and sorted to 1, 3, 2, 0.
    std::sort(order.begin(), order.begin() + numLarge,
              [&](int a, int b) { return seeds.RowSize(a) < seeds.RowSize(b); });

    std::vector<char> claimed(static_cast<size_t>(std::max(numElements, 0)), 0);
    GraphBuilder result(-1, std::max(numElements, 0));
    std::vector<int> cluster;
    const int numNodes = nodeToElements.NumRows();
    bool outOfRange = false;
    for (const int seed : order) {
        cluster.clear();
        for (const int node : seeds.Row(seed)) {
            if (static_cast<unsigned>(node) >= static_cast<unsigned>(numNodes)) [[unlikely]] {
                outOfRange = true;
                continue;
            }
            for (const int element : nodeToElements.Row(node)) {
                if (static_cast<unsigned>(element) >= static_cast<unsigned>(numElements)) [[unlikely]] {
                    outOfRange = true;
                    continue;
                }
                // The flag also drops repeats within one seed, when two of its nodes list the same
                // element.
                if (claimed[element] == 0) {
                    claimed[element] = 1;
                    cluster.push_back(element);
                }
            }
        }
        if (!cluster.empty()) {
            result.PushBack(cluster.data(), cluster.data() + cluster.size());
        }
    }
    TARVO_ASSERT_MSG(!outOfRange, "Seed node or element outside its range");
    return std::move(result).Finish();
}

} // namespace tarvo
