/*
 * Checks how a sparse graph becomes a tree of dense fronts, and how costs, index runs and parallel
 * branches follow from that tree. Each test builds a compressed graph and an ordering, passes both
 * to a tree constructor that may rewrite the ordering in place, then compares the tree's arrays
 * with hand-worked values or a dense elimination. The organizer tests go one step further and
 * build a FrontalOrganizer from the finished tree. Whatever is compared in the eliminated
 * numbering has to read the ordering after the tree exists.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/sparse_direct/elimination_tree.h"
#include "tarvo_core/linear_algebra/sparse_direct/frontal_organizer.h"

namespace tarvo {
namespace {

// An undirected graph given by its edges, every vertex listing itself.
struct TestGraph {
    // Row v occupies targets[offsets[v]] up to, but not including, targets[offsets[v + 1]]. A path
    // of three with self entries has the rows {0, 1}, {0, 1, 2} and {1, 2}, hence the offsets 0,
    // 2, 5, 7.
    std::vector<int> offsets;
    std::vector<int> targets;

    // An edge is entered in both directions, so callers list it once and the graph comes out
    // symmetric. Passing selfEntries as false leaves the diagonal out, for the cases that build a
    // tree without it.
    TestGraph(int n, const std::vector<std::pair<int, int>>& edges, bool selfEntries = true) {
        std::vector<std::vector<int>> rows(n);
        for (int v = 0; v < n && selfEntries; ++v) {
            rows[v].push_back(v);
        }
        for (auto [a, b] : edges) {
            rows[a].push_back(b);
            rows[b].push_back(a);
        }
        offsets.push_back(0);
        for (auto& row : rows) {
            // Sorting has to come first because std::unique drops only adjacent equal entries.
            // Together the two steps leave each row ascending and without duplicates, even when an
            // edge is listed twice.
            std::sort(row.begin(), row.end());
            row.erase(std::unique(row.begin(), row.end()), row.end());
            targets.insert(targets.end(), row.begin(), row.end());
            offsets.push_back(static_cast<int>(targets.size()));
        }
    }
    // The view holds spans into the two vectors, so the graph must outlive each use of it. For
    // zero vertices offsets is {0} and targets is empty.
    GraphView View() const {
        return {Span<int const>(offsets.data(), offsets.size()), Span<int const>(targets.data(), targets.size())};
    }
};

// Lists each pair once with a < b, n(n - 1)/2 pairs in total: n = 4 gives six edges, n = 1 none.
std::vector<std::pair<int, int>> CompleteEdges(int n) {
    std::vector<std::pair<int, int>> edges;
    for (int a = 0; a < n; ++a) {
        for (int b = a + 1; b < n; ++b) {
            edges.push_back({a, b});
        }
    }
    return edges;
}

std::vector<std::pair<int, int>> PathEdges(int n) {
    std::vector<std::pair<int, int>> edges;
    for (int v = 0; v + 1 < n; ++v) {
        edges.push_back({v, v + 1});
    }
    return edges;
}

// perm[position] is the vertex eliminated at that position and iperm[vertex] is the position it is
// eliminated at. The two must stay inverse to each other, since the tests translate in both
// directions.
struct Ordering {
    std::vector<int> perm;
    std::vector<int> iperm;

    // perm is declared before iperm and is therefore initialised first, which lets iperm take its
    // size from perm after p has been moved from. Swapping the two declarations would read perm
    // before it exists.
    explicit Ordering(std::vector<int> p) : perm(std::move(p)), iperm(perm.size()) {
        for (size_t i = 0; i < perm.size(); ++i) {
            iperm[perm[i]] = static_cast<int>(i);
        }
    }
    static Ordering Identity(int n) {
        std::vector<int> p(n);
        std::iota(p.begin(), p.end(), 0);
        return Ordering(p);
    }
    // The spans are writable because the tree constructor stores its final order through them: the
    // star case goes in as {1, 2, 3, 0} and comes back as {2, 3, 1, 0}.
    Span<int> Perm() { return Span<int>(perm.data(), perm.size()); }
    Span<int> Iperm() { return Span<int>(iperm.data(), iperm.size()); }
};

std::vector<int> ToVector(const DynamicArray<int>& a) { return std::vector<int>(a.begin(), a.end()); }

// Fronts: widths, sizes, parents, heights (with the virtual root) and the virtual root's children.
struct TreeCase {
    const char* name;
    int n;
    std::vector<std::pair<int, int>> edges;
    std::vector<int> order;
    // Holds one entry per front plus an end, so front s owns the columns from frontColumns[s] up
    // to frontColumns[s + 1]. The path's {0, 1, 2, 3, 4, 6} puts columns 4 and 5 together in its
    // fifth front.
    std::vector<int> frontColumns;
    // Counts all rows of a front, pivot columns included. A front with size 2 and one column
    // therefore has one update row.
    std::vector<int> frontSizes;
    // A front without update rows has the parent -1, even though it is also listed as a child of
    // the virtual root.
    std::vector<int> parents;
    // A leaf has height 0 and a parent is one higher than its tallest child. The extra last entry
    // belongs to the virtual root: two unconnected vertices give {0, 0, 1}.
    std::vector<int> heights;
    std::vector<int> roots;
    std::vector<int> finalPerm;
};

TEST(EliminationTree, SmallGraphsGiveTheDocumentedFronts) {
    const std::vector<TreeCase> cases = {
        {"single vertex", 1, {}, {0}, {0, 1}, {1}, {-1}, {0, 1}, {0}, {0}},
        {"complete graph, reversed order", 5, CompleteEdges(5), {4, 3, 2, 1, 0}, {0, 5}, {5}, {-1}, {0, 1}, {0},
         {4, 3, 2, 1, 0}},
        {"path in natural order", 6, PathEdges(6), {0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 6}, {2, 2, 2, 2, 2},
         {1, 2, 3, 4, -1}, {0, 1, 2, 3, 4, 5}, {4}, {0, 1, 2, 3, 4, 5}},
        {"two unconnected vertices", 2, {}, {0, 1}, {0, 1, 2}, {1, 1}, {-1, -1}, {0, 0, 1}, {0, 1}, {0, 1}},
        // A star of three leaves (1, 2, 3) with its centre 0 ordered last: the first leaf moves next to
        // the centre and forms the root front with it.
        {"star, centre last", 4, {{0, 1}, {0, 2}, {0, 3}}, {1, 2, 3, 0}, {0, 1, 2, 4}, {2, 2, 2}, {2, 2, -1},
         {0, 0, 1, 2}, {2}, {2, 3, 1, 0}},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TestGraph graph(c.n, c.edges);
        Ordering ordering(c.order);
        const EliminationTree tree(graph.View(), ordering.Perm(), ordering.Iperm());
        EXPECT_EQ(ToVector(tree._frontColumns), c.frontColumns);
        EXPECT_EQ(ToVector(tree._frontSizes), c.frontSizes);
        EXPECT_EQ(ToVector(tree._parents), c.parents);
        EXPECT_EQ(ToVector(tree._heights), c.heights);
        const int nf = tree.NumFronts();
        // The virtual root uses index nf in the child lists, so _childOffsets needs nf + 2 entries
        // and this slice holds the roots of the forest.
        EXPECT_EQ(std::vector<int>(tree._children.begin() + tree._childOffsets[nf],
                                   tree._children.begin() + tree._childOffsets[nf + 1]),
                  c.roots);
        EXPECT_EQ(ordering.perm, c.finalPerm);
        // The constructor rewrites both arrays, so a change made to one and forgotten in the other
        // shows up here.
        for (int v = 0; v < c.n; ++v) {
            EXPECT_EQ(ordering.perm[ordering.iperm[v]], v);
        }
    }
}

TEST(EliminationTree, SubtreeRangesAndFactorMetrics) {
    const TestGraph path(6, PathEdges(6));
    Ordering ordering = Ordering::Identity(6);
    const EliminationTree tree(path.View(), ordering.Perm(), ordering.Iperm());
    // The path gives a chain of five fronts, so a subtree reaches from front 0 up to its own root:
    // [0, 1) for front 0 and [0, 5) for front 4. The end is exclusive.
    EXPECT_EQ(tree.SubtreeRange(0).begin, 0);
    EXPECT_EQ(tree.SubtreeRange(0).end, 1);
    EXPECT_EQ(tree.SubtreeRange(4).begin, 0);
    EXPECT_EQ(tree.SubtreeRange(4).end, 5);
    EXPECT_EQ(tree.SubtreeRange(2).begin, 0);

    const TestGraph pair(2, CompleteEdges(2));
    Ordering pairOrdering = Ordering::Identity(2);
    const EliminationTree single(pair.View(), pairOrdering.Perm(), pairOrdering.Iperm());
    const FactorMetrics metrics = single.ComputeFactorMetrics(3);
    // Two coupled vertices with block size 3 form one dense front of 6 scalars. That gives 2/3 x
    // 6^3 = 144 flops and 6 x 7 / 2 = 21 entries in the lower triangle, diagonal included.
    EXPECT_DOUBLE_EQ(metrics.flops, 144.0);
    EXPECT_EQ(metrics.nonZeros, 21u);

    const TestGraph none(0, {});
    Ordering empty = Ordering::Identity(0);
    const SymbolicEliminationTree emptyTree(none.View(), empty.Perm(), empty.Iperm());
    // Without vertices there are no fronts, but the virtual root remains with an empty child list,
    // which is why two zero offsets are expected.
    EXPECT_EQ(emptyTree.NumFronts(), 0);
    EXPECT_EQ(emptyTree.ComputeFactorMetrics(3).nonZeros, 0u);
    EXPECT_EQ(ToVector(emptyTree._childOffsets), (std::vector<int>{0, 0}));
}

TEST(SymbolicEliminationTree, RowListsOfSmallGraphs) {
    struct RowCase {
        const char* name;
        int n;
        std::vector<std::pair<int, int>> edges;
        bool selfEntries;
        // The lists of neighbouring fronts may share rows. In the path of three, front 0 holds {0,
        // 1} and front 1 holds {1, 2}, so row 1 is stored twice and the offsets are 0, 2, 4.
        std::vector<size_t> rowOffsets;
        std::vector<int> rowIndices;
    };
    const std::vector<RowCase> cases = {
        {"complete graph", 4, CompleteEdges(4), true, {0, 4}, {0, 1, 2, 3}},
        {"path of three", 3, PathEdges(3), true, {0, 2, 4}, {0, 1, 1, 2}},
        {"two unconnected vertices", 2, {}, true, {0, 1, 2}, {0, 1}},
        // Without stored diagonal entries every column still lists itself.
        {"path of three without self entries", 3, PathEdges(3), false, {0, 2, 4}, {0, 1, 1, 2}},
        {"isolated vertices without self entries", 2, {}, false, {0, 1, 2}, {0, 1}},
    };
    for (const RowCase& c : cases) {
        SCOPED_TRACE(c.name);
        const TestGraph graph(c.n, c.edges, c.selfEntries);
        Ordering ordering = Ordering::Identity(c.n);
        const SymbolicEliminationTree tree(graph.View(), ordering.Perm(), ordering.Iperm());
        EXPECT_EQ(std::vector<size_t>(tree._rowOffsets.begin(), tree._rowOffsets.end()), c.rowOffsets);
        EXPECT_EQ(ToVector(tree._rowIndices), c.rowIndices);
    }
}

// Random symmetric graphs under random orderings, against a dense symbolic elimination in the
// final order: every front's rows are the structure of its first column, the columns of a front
// form a chain, and the tree is a postorder with children by decreasing front size.
TEST(SymbolicEliminationTree, MatchesDenseSymbolicEliminationOnRandomGraphs) {
    std::mt19937 random(47);
    for (int trial = 0; trial < 200; ++trial) {
        const int n = 1 + static_cast<int>(random() % 40);
        // About a quarter of the trials are dense enough to fill in heavily; the others average
        // roughly three neighbours per vertex. For n below 3 the quotient 3.0 / n exceeds 1, so it
        // is clamped to a valid probability below.
        const double density = (random() % 4 == 0) ? 0.3 : 3.0 / n;
        std::vector<std::pair<int, int>> edges;
        std::bernoulli_distribution edge(std::min(1.0, density));
        for (int a = 0; a < n; ++a) {
            for (int b = a + 1; b < n; ++b) {
                if (edge(random)) {
                    edges.push_back({a, b});
                }
            }
        }
        const TestGraph graph(n, edges);
        std::vector<int> order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), random);
        Ordering ordering(order);
        const SymbolicEliminationTree tree(graph.View(), ordering.Perm(), ordering.Iperm());
        SCOPED_TRACE(trial);

        // Dense symbolic elimination in the final order.
        std::vector<std::vector<char>> L(n, std::vector<char>(n, 0));
        // The edges are mapped through iperm only now because the tree constructor may have
        // changed the order. Using the shuffled input order would compare against a different
        // elimination.
        for (auto [a, b] : edges) {
            L[ordering.iperm[a]][ordering.iperm[b]] = 1;
            L[ordering.iperm[b]][ordering.iperm[a]] = 1;
        }
        // Eliminating column k couples all later vertices adjacent to it: if rows 3 and 5 are set
        // in column k, entry (5, 3) is filled. Columns must go in ascending order, since fill from
        // k counts as structure for the columns after it.
        for (int k = 0; k < n; ++k) {
            for (int i = k + 1; i < n; ++i) {
                if (!L[i][k]) {
                    continue;
                }
                for (int j = k + 1; j < n; ++j) {
                    if (L[j][k]) {
                        L[i][j] = L[j][i] = 1;
                    }
                }
            }
        }
        // Returns the column itself followed by its nonzero rows below the diagonal in ascending
        // order, the same layout as FrontRows. The column is added explicitly, so the diagonal of
        // L does not matter.
        auto structure = [&](int column) {
            std::vector<int> rows = {column};
            for (int i = column + 1; i < n; ++i) {
                if (L[i][column]) {
                    rows.push_back(i);
                }
            }
            return rows;
        };

        const int nf = tree.NumFronts();
        ASSERT_EQ(tree._frontColumns[nf], n);
        for (int v = 0; v < n; ++v) {
            ASSERT_EQ(ordering.perm[ordering.iperm[v]], v);
        }
        for (int s = 0; s < nf; ++s) {
            const Span<const int> rows = tree.FrontRows(s);
            const std::vector<int> expected = structure(tree._frontColumns[s]);
            ASSERT_EQ(std::vector<int>(rows.begin(), rows.end()), expected);
            ASSERT_EQ(tree._frontSizes[s], static_cast<int>(expected.size()));
            // Each further column of a front must have the structure of the one before it minus
            // that column's own row. This is what allows a single row list to serve the whole
            // front.
            for (int c = tree._frontColumns[s] + 1; c < tree._frontColumns[s + 1]; ++c) {
                std::vector<int> previous = structure(c - 1);
                previous.erase(previous.begin());
                ASSERT_EQ(structure(c), previous);
            }
            // The parent front owns the first update row.
            const int width = tree.FrontWidth(s);
            // Rows beyond the front's width are update rows and need a parent to receive them.
            // When there are none the front is a root.
            if (rows.size() > static_cast<size_t>(width)) {
                const int p = tree._parents[s];
                ASSERT_GT(p, s);
                ASSERT_LE(tree._frontColumns[p], rows[width]);
                ASSERT_LT(rows[width], tree._frontColumns[p + 1]);
            } else {
                ASSERT_EQ(tree._parents[s], -1);
            }
            // Subtrees are contiguous ranges ending at their root, children by decreasing size.
            const FrontRange range = tree.SubtreeRange(s);
            int descendants = 0;
            // Climbs from each earlier front until it meets s, passes it or runs out of parents.
            // Parents have larger indices than their children, so the climb ends, and stopping
            // exactly at s means that t is a descendant.
            for (int t = 0; t < s; ++t) {
                int a = t;
                while (a != -1 && a < s) {
                    a = tree._parents[a];
                }
                descendants += a == s ? 1 : 0;
            }
            ASSERT_EQ(range.end - range.begin, descendants + 1);
            for (int c = tree._childOffsets[s]; c + 1 < tree._childOffsets[s + 1]; ++c) {
                ASSERT_GE(tree._frontSizes[tree._children[c]], tree._frontSizes[tree._children[c + 1]]);
            }
        }
    }
}

// -------------------------------------------------------------------------------------------------

// Two leaves 0 and 1 coupled to 40 of the 41 vertices 2..42 of a clique: two fronts of one column
// with 40 update rows each, and the clique as their parent.
TEST(FrontalOrganizer, CostsPeaksAndRunsOfTwoLeavesUnderAClique) {
    std::vector<std::pair<int, int>> edges;
    for (int a = 2; a < 43; ++a) {
        // Vertex 42 is kept away from the leaves on purpose. Column 1 then has the rows 1..41
        // while column 2 reaches 42, so the leaf cannot join the clique's front and three fronts
        // remain.
        if (a < 42) {
            edges.push_back({0, a});
            edges.push_back({1, a});
        }
        for (int b = a + 1; b < 43; ++b) {
            edges.push_back({a, b});
        }
    }
    const TestGraph graph(43, edges);
    Ordering ordering = Ordering::Identity(43);
    const SymbolicEliminationTree tree(graph.View(), ordering.Perm(), ordering.Iperm());
    ASSERT_EQ(tree.NumFronts(), 3);
    const FrontalOrganizer organizer(tree, 96, 3);
    // u = 120: q = 1, r = 24: 24 x 120 + 9216.
    EXPECT_EQ(organizer._frontCosts[0].updateSize, 12096u);
    EXPECT_EQ(organizer._frontCosts[0].peakWorkspace, 12096u);
    EXPECT_EQ(organizer._frontCosts[2].updateSize, 0u);
    // The root: max(first child's peak, its own update size + the second child's peak).
    EXPECT_EQ(organizer._frontCosts[2].peakWorkspace, 12096u);
    // One pivot column with 40 update rows costs 2/3 + 40 + 40^2. The count is in vertices, so the
    // block size 3 does not enter. Index 3 is the virtual root, which carries the sum over the
    // whole forest.
    EXPECT_DOUBLE_EQ(organizer._frontCosts[0].factorFlops, 2.0 / 3.0 + 40.0 + 1600.0);
    EXPECT_DOUBLE_EQ(organizer._frontCosts[3].factorFlops,
                     2 * (2.0 / 3.0 + 40.0 + 1600.0) + (2.0 / 3.0) * 41 * 41 * 41);
    // Each leaf's 40 update rows land at positions 0..39 of the clique front: one run.
    EXPECT_EQ(organizer.RunCount(0), 1);
    EXPECT_EQ(organizer.Runs(0)->first, 0);
    EXPECT_EQ(organizer.Runs(0)->parent, 0);
    EXPECT_EQ(organizer.Runs(0)->length, 40);
    EXPECT_EQ(organizer.RunCount(2), 0);
    // The offsets count runs per front: one for each leaf, none for the root, and the closing
    // total.
    EXPECT_EQ(ToVector(organizer._runOffsets), (std::vector<int>{0, 1, 2, 2}));

    // B = 6, N = 3: u = 120, q = 20: 18 x 20 x 21.
    const FrontalOrganizer narrow(tree, 6, 3);
    // The tiles are 6 wide with 6, 12, ..., 120 rows, so the sum is 36 x (1 + ... + 20) = 36 x 210
    // = 7560.
    EXPECT_EQ(narrow._frontCosts[0].updateSize, 7560u);
}

TEST(FrontalOrganizer, SingleFrontAndChains) {
    const TestGraph complete(3, CompleteEdges(3));
    Ordering ordering = Ordering::Identity(3);
    const SymbolicEliminationTree single(complete.View(), ordering.Perm(), ordering.Iperm());
    const FrontalOrganizer organizer(single, 96, 1);
    EXPECT_EQ(organizer._frontCosts[0].updateSize, 0u);
    EXPECT_EQ(organizer._frontCosts[0].peakWorkspace, 0u);
    EXPECT_EQ(ToVector(organizer._runOffsets), (std::vector<int>{0, 0}));

    // A path: a chain of fronts, each child's peak its own update size, which is also its parent's.
    const TestGraph path(5, PathEdges(5));
    Ordering pathOrdering = Ordering::Identity(5);
    const SymbolicEliminationTree chain(path.View(), pathOrdering.Perm(), pathOrdering.Iperm());
    const FrontalOrganizer chainOrganizer(chain, 96, 2);
    // u = 2 x 1 = 2: 2 x 2 = 4 scalars.
    EXPECT_EQ(chainOrganizer._frontCosts[0].updateSize, 4u);
    EXPECT_EQ(chainOrganizer._frontCosts[0].peakWorkspace, 4u);
    // Front 1 has a child peak of 4 and an update matrix of 4, yet its peak is 4 and not 8,
    // because the two are not counted together. Front 3 is the root and only inherits its child's
    // 4.
    EXPECT_EQ(chainOrganizer._frontCosts[1].peakWorkspace, 4u);
    EXPECT_EQ(chainOrganizer._frontCosts[3].peakWorkspace, 4u);
}

// Runs cut each relative-index row at its jumps and together reproduce it; every relative index
// points at the same row in the parent.
TEST(FrontalOrganizer, RelativeIndicesAndRunsOnRandomGraphs) {
    std::mt19937 random(4747);
    for (int trial = 0; trial < 100; ++trial) {
        const int n = 2 + static_cast<int>(random() % 50);
        std::vector<std::pair<int, int>> edges;
        std::bernoulli_distribution edge(2.5 / n);
        for (int a = 0; a < n; ++a) {
            for (int b = a + 1; b < n; ++b) {
                if (edge(random)) {
                    edges.push_back({a, b});
                }
            }
        }
        const TestGraph graph(n, edges);
        Ordering ordering = Ordering::Identity(n);
        const SymbolicEliminationTree tree(graph.View(), ordering.Perm(), ordering.Iperm());
        const FrontalOrganizer organizer(tree, 96, 1);
        for (int s = 0; s < tree.NumFronts(); ++s) {
            const Span<const int> rows = tree.FrontRows(s);
            const int width = tree.FrontWidth(s);
            const Span<const int> relative = std::as_const(organizer._relativeIndices).Row(s);
            ASSERT_EQ(relative.size() + width, rows.size());
            std::vector<int> fromRuns;
            for (int r = 0; r < organizer.RunCount(s); ++r) {
                const IndexRun& run = organizer.Runs(s)[r];
                // A run has to start exactly where the previous ones stopped, and the next check
                // demands a jump in the parent positions between runs. Relative indices 1, 3, 4
                // thus split into {0, 1, 1} and {1, 3, 2}, with no shorter pieces allowed.
                ASSERT_EQ(run.first, static_cast<int>(fromRuns.size()));
                if (r > 0) {
                    ASSERT_NE(run.parent, fromRuns.back() + 1);
                }
                for (int i = 0; i < run.length; ++i) {
                    fromRuns.push_back(run.parent + i);
                }
            }
            ASSERT_EQ(fromRuns, std::vector<int>(relative.begin(), relative.end()));
            // A root has no relative indices and the parent -1, so its parent's rows must not be
            // looked up.
            if (!relative.empty()) {
                const Span<const int> parentRows = tree.FrontRows(tree._parents[s]);
                for (size_t h = 0; h < relative.size(); ++h) {
                    ASSERT_EQ(parentRows[relative[h]], rows[width + h]);
                }
            }
        }
    }
}

TEST(FrontalOrganizer, PickBranchesCoversTheForestOnce) {
    // Forest: a 7-vertex path and a 6-vertex star, unconnected.
    std::vector<std::pair<int, int>> edges = PathEdges(7);
    // The star's centre 7 is eliminated before its leaves, which couples them all to each other.
    // The star therefore becomes a single front of six columns next to the path's chain.
    for (int leaf = 8; leaf < 13; ++leaf) {
        edges.push_back({7, leaf});
    }
    const TestGraph graph(13, edges);
    Ordering ordering = Ordering::Identity(13);
    const SymbolicEliminationTree tree(graph.View(), ordering.Perm(), ordering.Iperm());
    const FrontalOrganizer organizer(tree, 96, 3);
    const int nf = tree.NumFronts();
    // A thread count of zero or below selects nothing and splits nothing.
    EXPECT_EQ(organizer.PickBranches(tree, nf, 0).branches.size(), 0u);
    EXPECT_EQ(organizer.PickBranches(tree, nf, -3).splitCount, 0);
    for (int threads : {1, 2, 4, 64}) {
        SCOPED_TRACE(threads);
        const BranchSelection selection = organizer.PickBranches(tree, nf, threads);
        // A branch may carry at most half of one thread's even share of the total work: with 4
        // threads, an eighth of it.
        const double threshold = organizer._frontCosts[nf].branchWork / (2.0 * threads);
        std::vector<int> covered(nf, 0);
        for (const int b : selection.branches) {
            ASSERT_LT(b, nf);
            const bool leaf = tree._childOffsets[b] == tree._childOffsets[b + 1];
            // A leaf has no children to split into, so it is accepted even when its work is above
            // the threshold.
            EXPECT_TRUE(leaf || organizer._frontCosts[b].branchWork <= threshold);
            const FrontRange range = tree.SubtreeRange(b);
            for (int s = range.begin; s < range.end; ++s) {
                ++covered[s];
            }
        }
        // Fronts that no branch covers are the ones that were split. Together with the checks
        // below, each front is either in exactly one branch or is split because its work exceeds
        // the threshold.
        const int split = static_cast<int>(std::count(covered.begin(), covered.end(), 0));
        EXPECT_EQ(selection.splitCount, split + 1); // the virtual root counts as a split
        for (int s = 0; s < nf; ++s) {
            EXPECT_LE(covered[s], 1);
            if (covered[s] == 0) {
                EXPECT_GT(organizer._frontCosts[s].branchWork, threshold);
            }
        }
    }
}

} // namespace
} // namespace tarvo
