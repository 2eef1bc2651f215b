/*
 * Checks how graph vertices are split into groups and how those groups then claim mesh elements.
 * Small hand-made graphs pin the exact groups and their order, while a generated tetrahedral mesh
 * checks the general rule that each node lands in one group and each element in one cluster. The
 * mesh test runs the two steps in sequence, with the groups from GreedyDecompose serving as the
 * seeds of AggregateElements.
 */
#include <gtest/gtest.h>

#include <random>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/utils/graph_partition.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::MakeGraph;
using testing::Rows;
using testing::ToRows;

// Undirected adjacency from an edge list.
Graph<int, int, DynamicArray> Adjacency(int n, const std::vector<std::pair<int, int>>& edges) {
    // Each edge is entered in both rows. Neighbours keep the order of the edge list, unsorted, and
    // a repeated edge would appear twice.
    Rows rows(static_cast<size_t>(n));
    for (const auto& [a, b] : edges) {
        rows[a].push_back(b);
        rows[b].push_back(a);
    }
    return MakeGraph(rows);
}

TEST(GreedyDecomposeTest, Cases) {
    struct Case {
        const char* name;
        Graph<int, int, DynamicArray> adjacency;
        int groupSize;
        Rows groups;
    };
    // The size is a target, not a cap: the star expects all six vertices in one group for size 2.
    // Groups may also stay smaller when a component runs out, as with two edges and size 3. Size
    // zero gives single vertices, like size one.
    Case cases[] = {
        {"path", Adjacency(6, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}}), 2, {{0, 1}, {2, 3}, {4, 5}}},
        {"star", Adjacency(6, {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}}), 2, {{0, 1, 2, 3, 4, 5}}},
        {"two edges", Adjacency(4, {{0, 1}, {2, 3}}), 3, {{0, 1}, {2, 3}}},
        {"size one", Adjacency(3, {{0, 1}, {1, 2}}), 1, {{0}, {1}, {2}}},
        // The next seed is a neighbour of the last group, not the lowest free vertex.
        {"next to group", Adjacency(5, {{0, 1}, {1, 4}, {4, 3}, {3, 2}}), 2, {{0, 1}, {4, 3}, {2}}},
        {"size zero", Adjacency(2, {{0, 1}}), 0, {{0}, {1}}},
        {"empty", Graph<int, int, DynamicArray>{}, 3, {}},
    };
    for (Case& c : cases) {
        EXPECT_EQ(ToRows(GreedyDecompose(c.adjacency, c.groupSize)), c.groups) << c.name;
    }
}

TEST(AggregateElementsTest, ClustersClaimElementsOnce) {
    // Node 0 in elements 0 and 1, node 1 in elements 1, 2 and 3.
    const Graph<int, int, DynamicArray> nodeToElements = MakeGraph({{0, 1}, {1, 2, 3}});
    // Element 1 touches both nodes. The first seed takes it, which leaves 2 and 3 for the second.
    EXPECT_EQ(ToRows(AggregateElements(MakeGraph({{0}, {1}}), nodeToElements, 4)), (Rows{{0, 1}, {2, 3}}));
    // A seed whose elements were all taken adds no row.
    EXPECT_EQ(ToRows(AggregateElements(MakeGraph({{0, 1}, {0}, {1}}), nodeToElements, 4)), (Rows{{0, 1, 2, 3}}));
}

TEST(AggregateElementsTest, LargeSeedsFirstFewestNodesFirst) {
    // Node k lies in element k only, so each cluster names the seed that made it.
    Rows nodes(20);
    for (int k = 0; k < 20; ++k) {
        nodes[k] = {k};
    }
    const Graph<int, int, DynamicArray> nodeToElements = MakeGraph(nodes);
    const std::vector<int> a = {0, 1, 2, 3, 4, 5};
    const std::vector<int> b = {6, 7, 8, 9, 10};
    const std::vector<int> c = {11, 12};
    // The small seed c goes last although it has the fewest nodes; among the large ones, b with 5
    // nodes comes before a with 6.
    EXPECT_EQ(ToRows(AggregateElements(MakeGraph({a, b, c}), nodeToElements, 20)), (Rows{b, a, c}));
    EXPECT_EQ(ToRows(AggregateElements(MakeGraph({c, a}), nodeToElements, 20)), (Rows{a, c}));
    // Small seeds keep their order when no seed is large.
    EXPECT_EQ(ToRows(AggregateElements(MakeGraph({{13}, c, {14}}), nodeToElements, 20)), (Rows{{13}, c, {14}}));
}

TEST(GraphPartitionTest, WorkUnitsOfAMeshCoverEveryElementOnce) {
    const auto [nodes, tets] = UniformCubeTetMeshData({6, 5, 4}, {1, 1, 1});
    const int numNodes = static_cast<int>(nodes.size());
    const int numElements = static_cast<int>(tets.size());
    Rows elementNodes;
    for (const NdArray<int, 4>& tet : tets) {
        elementNodes.push_back({tet[0], tet[1], tet[2], tet[3]});
    }
    // Turns the nodes of each element into the elements of each node, the direction
    // AggregateElements takes.
    const Graph<int, int, DynamicArray> nodeToElements = Transpose(MakeGraph(elementNodes), numNodes);
    Rows adjacencyRows(static_cast<size_t>(numNodes));
    for (const std::vector<int>& tet : elementNodes) {
        for (int a : tet) {
            for (int b : tet) {
                if (a != b) {
                    adjacencyRows[a].push_back(b);
                }
            }
        }
    }
    // Tetrahedra that share an edge each add the same pair, so duplicates are removed; unique
    // drops only adjacent equals, hence the sort.
    for (std::vector<int>& row : adjacencyRows) {
        std::sort(row.begin(), row.end());
        row.erase(std::unique(row.begin(), row.end()), row.end());
    }
    for (const int groupSize : {1, 4, 16, 1000}) {
        const Graph<int, int, DynamicArray> groups = GreedyDecompose(MakeGraph(adjacencyRows), groupSize);
        std::vector<int> seen(static_cast<size_t>(numNodes), 0);
        for (const int v : groups.targets) {
            ++seen[v];
        }
        // Counting the entries equal to one catches both a node left out (0) and a node placed
        // twice (2).
        EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), numNodes) << groupSize;

        const Graph<int, int, DynamicArray> clusters = AggregateElements(groups, nodeToElements, numElements);
        std::vector<int> claimed(static_cast<size_t>(numElements), 0);
        for (const int e : clusters.targets) {
            ++claimed[e];
        }
        EXPECT_EQ(std::count(claimed.begin(), claimed.end(), 1), numElements) << groupSize;
        // A seed that finds its elements already taken must add no row, so an empty row is an
        // error.
        for (int row = 0; row < clusters.NumRows(); ++row) {
            EXPECT_GT(clusters.RowSize(row), 0u);
        }
    }
}

} // namespace
} // namespace tarvo
