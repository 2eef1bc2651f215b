/*
 * Builds sparsity patterns as row-offset graphs and clears rows or columns of matrices that store
 * such patterns. Element maps, row lists and coordinate pairs all end up as offsets plus sorted,
 * duplicate-free targets, where the targets of row i lie between offsets[i] and offsets[i + 1].
 * The elimination half overwrites values in place and leaves the pattern alone: rows are reached
 * directly through the offsets, columns through cached value positions or through a second matrix
 * whose rows tell where a column is stored. The last function copies a sparse matrix without its
 * zero entries or zero blocks, so there the pattern does shrink.
 */
#include "tarvo_core/utils/sparsity_utils.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <variant>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

using OwnedGraph = Graph<int, int, DynamicArray>;

// Sorts and deduplicates the usable part of every row, shrinking the counts. Entries of a row
// beyond its new count are left as they are.
void SortAndUniqueEachValidRow(std::vector<std::vector<int>>& M, std::vector<int>& usableColumnsCountPerRow) {
    // Each task sorts one row and writes one count, so rows need no locking. A row {5, 2, 5, 9}
    // with count 3 becomes {2, 5, 5, 9} with count 2: the 9 was never part of the usable range.
    const size_t numUsableRows = usableColumnsCountPerRow.size();
    TARVO_ASSERT(numUsableRows <= M.size());
    const int rows = static_cast<int>(std::min(numUsableRows, M.size()));
    ParallelForN("SortAndUniqueEachValidRow", rows, std::min(200, std::max(rows, 1)), [&](int i) {
        TARVO_ASSERT(static_cast<size_t>(usableColumnsCountPerRow[i]) <= M[i].size());
        // A negative count is treated as 0 and one larger than the row as the row's size, so the
        // sort stays inside the row even when execution goes on past the assertion.
        const size_t count = std::min(static_cast<size_t>(std::max(usableColumnsCountPerRow[i], 0)), M[i].size());
        int* first = M[i].data();
        std::sort(first, first + count);
        usableColumnsCountPerRow[i] = static_cast<int>(std::unique(first, first + count) - first);
    });
}

// Packs the first counts[i] entries of rows 0 .. numUsableRows - 1; rows from numUsableRows up to
// numRows are empty.
OwnedGraph BuildGraphFromRows(int numRows, const std::vector<std::vector<int>>& M, int numUsableRows,
                              const std::vector<int>& usableColumnsCountPerRow) {
    TARVO_ASSERT(static_cast<size_t>(numUsableRows) <= M.size());
    TARVO_ASSERT(static_cast<size_t>(numUsableRows) <= usableColumnsCountPerRow.size());
    // Rows past numRows are dropped here, and rows between usable and numRows get no targets. The
    // counts must already be final, because they are read as they stand.
    const int usable = std::min(
        {numUsableRows, static_cast<int>(M.size()), static_cast<int>(usableColumnsCountPerRow.size()), numRows});
    // Summed in 64 bits and used for the reservation; the offsets themselves come from the number
    // of targets pushed so far.
    int64_t total = 0;
    for (int i = 0; i < usable; ++i) {
        total += usableColumnsCountPerRow[i];
    }
    OwnedGraph graph;
    graph.targets.Reserve(static_cast<size_t>(total));
    graph.offsets.Reserve(static_cast<size_t>(std::max(numRows, 0)) + 1);
    graph.offsets.push_back(0);
    for (int i = 0; i < numRows; ++i) {
        if (i < usable) {
            const int* row = M[i].data();
            for (int k = 0; k < usableColumnsCountPerRow[i]; ++k) {
                graph.targets.push_back(row[k]);
            }
        }
        // Pushed for empty rows too, which repeat the previous offset. Counts 2, 0, 1 give the
        // offsets 0, 2, 2, 3, one more than there are rows.
        graph.offsets.push_back(static_cast<int>(graph.targets.size()));
    }
    return graph;
}

// Every row of M in full: sorted, deduplicated and packed into numRows rows.
OwnedGraph PackWholeRows(std::vector<std::vector<int>>& M, int numRows) {
    // The counts start as the full row sizes. Sorting must come before packing, since it lowers
    // them to the number of distinct entries; the rows of M are reordered in place along the way.
    std::vector<int> counts(M.size());
    for (size_t i = 0; i < M.size(); ++i) {
        counts[i] = static_cast<int>(M[i].size());
    }
    SortAndUniqueEachValidRow(M, counts);
    return BuildGraphFromRows(numRows, M, static_cast<int>(M.size()), counts);
}

// All numRows + 1 offsets must be 0 for every row to be empty, which relies on Resize zero-filling
// new entries. Zero or negative numRows gives the single offset 0.
OwnedGraph EmptyRowsGraph(int numRows) {
    OwnedGraph graph;
    graph.offsets.Resize(static_cast<size_t>(std::max(numRows, 0)) + 1);
    return graph;
}

// True when every element's indices come in runs of numFields consecutive indices that start at a
// multiple of numFields, as Local2GlobalMap builds them: then rows of one node share one column set
// and the pattern can be found per node.
bool HasNodeLayout(const Local2GlobalMap& map) {
    // With f = 3, an element {6, 7, 8, 0, 1, 2} passes as nodes 2 and 0, while {1, 2, 3} fails
    // because its run starts at 1. One failing element is enough to make the whole map fall back
    // to scalar rows.
    const int f = map.GetNumFields();
    if (f <= 1) {
        return true;
    }
    // A remainder would leave rows at the end that belong to no complete node, so the row count
    // could not be divided into nodes exactly.
    if (map.GetGlobalRange()[1] % f != 0) {
        return false;
    }
    // The flag only ever goes from true to false and guards no other data, so relaxed stores from
    // several tasks are enough. It is read after the parallel loop.
    std::atomic<bool> layout{true};
    ParallelForRange("MakeSparsityGraph", 0, map.GetNumElements(), 16384, INT_MAX, [&](int begin, int end) {
        for (int e = begin; e < end; ++e) {
            const Span<const int> indices = map.GetGlobalIndices(e);
            bool ok = indices.size() % static_cast<size_t>(f) == 0;
            // The size test before this loop is what keeps indices[j + k] inside the element: with
            // whole runs only, j + f never exceeds the size.
            for (size_t j = 0; ok && j < indices.size(); j += static_cast<size_t>(f)) {
                ok = indices[j] % f == 0;
                for (int k = 1; ok && k < f; ++k) {
                    ok = indices[j + k] == indices[j] + k;
                }
            }
            if (!ok) {
                layout.store(false, std::memory_order_relaxed);
                // Ends this task's range only; other tasks may go on checking, which cannot turn
                // the result back to true.
                return;
            }
        }
    });
    return layout.load();
}

// The sorted neighbour nodes of a contiguous range of nodes, node after node.
struct NodeBlock {
    int begin = 0;
    int end = 0;
    // Holds end - begin + 1 entries counted from the block's first node: the neighbours of node n
    // lie between start[n - begin] and start[n - begin + 1]. Both passes of the graph construction
    // depend on this indexing.
    std::vector<int> start;
    std::vector<int> neighbours;
};

} // namespace

// The pattern is found per node (the f consecutive rows of a node couple with the same columns):
// each node's neighbour nodes are gathered once from its elements, deduplicated with a marker and
// sorted, then expanded into the node's f rows. The result is the same as appending every
// element's index list to each of its rows, sorting and deduplicating, without gathering and
// sorting f x f times as many entries row by row.
Graph<int, int, DynamicArray> MakeSparsityGraph(const Local2GlobalMap& map, std::optional<int> numRowsOpt) {
    // The end of the global range sets the smallest row count. A larger numRowsOpt adds empty rows
    // at the end; a smaller one is asserted against and then raised to this count.
    const int numGraphRows = std::max(map.GetGlobalRange()[1], 0);
    int numRows = numGraphRows;
    if (numRowsOpt.has_value()) {
        TARVO_ASSERT_MSG(numRowsOpt.value() >= numGraphRows, "Input rows don't match coordinates");
        numRows = std::max(numRowsOpt.value(), numGraphRows);
    }

    // Without the node layout every scalar index counts as a node of its own. The code below then
    // runs unchanged with f = 1, and the loops that step by f visit every index.
    const int f = HasNodeLayout(map) ? std::max(map.GetNumFields(), 1) : 1;
    const int numNodes = numGraphRows / f;
    const int numElements = map.GetNumElements();
    const int* indices = map.GetGlobalIndices().data();
    const int* eleOffsets = map.GetElementOffsets().data();
    const int* eleSizes = map.GetElementSizes().data();

    // Node-to-element lists (a counting sort). Indices outside the global range are caller errors:
    // reported and left out.
    std::vector<int> nodeStart(static_cast<size_t>(numNodes) + 1, 0);
    bool outOfRange = false;
    for (int e = 0; e < numElements; ++e) {
        const int* element = indices + eleOffsets[e];
        for (int j = 0; j < eleSizes[e]; j += f) {
            const int node = element[j] / f;
            // The test for negative values is needed on its own: index -3 with f = 3 gives node
            // -1, which is below numNodes. The same filter is repeated in the fill and neighbour
            // loops, and all three must agree or the counted space would not match what is
            // written.
            if (element[j] < 0 || node >= numNodes) [[unlikely]] {
                outOfRange = true;
                continue;
            }
            // Counted one slot to the right, so that the running sum below turns counts into start
            // positions. Counts 2, 0, 1 are stored as 0, 2, 0, 1 and become 0, 2, 2, 3.
            ++nodeStart[node + 1];
        }
    }
    TARVO_ASSERT_MSG(!outOfRange, "Global index outside the map's global range");
    for (int n = 0; n < numNodes; ++n) {
        nodeStart[n + 1] += nodeStart[n];
    }
    std::vector<int> nodeElements(static_cast<size_t>(nodeStart[numNodes]));
    {
        // One write cursor per node, beginning at the start of its list. nodeStart itself has to
        // stay unchanged, since it still marks the list boundaries in the passes that follow.
        std::vector<int> fill(nodeStart.begin(), nodeStart.end() - 1);
        for (int e = 0; e < numElements; ++e) {
            const int* element = indices + eleOffsets[e];
            for (int j = 0; j < eleSizes[e]; j += f) {
                const int node = element[j] / f;
                if (element[j] < 0 || node >= numNodes) [[unlikely]] {
                    continue;
                }
                // An element that lists a node twice is kept once in the node's list.
                if (fill[node] == nodeStart[node] || nodeElements[fill[node] - 1] != e) {
                    nodeElements[fill[node]++] = e;
                }
            }
        }
        // Lists shortened by repeated nodes keep an unused tail; mark it.
        for (int n = 0; n < numNodes; ++n) {
            std::fill(nodeElements.begin() + fill[n], nodeElements.begin() + nodeStart[n + 1], -1);
        }
    }

    // Fixed node blocks, one task each, so that the lists found in the first pass are the ones the
    // second pass expands.
    constexpr int kMinNodesPerBlock = 512;
    // Without a scheduler no other threads are counted, which allows two blocks at most.
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    const int others = scheduler != nullptr ? scheduler->GetNumOtherThreads() : 0;
    // Every block allocates a marker with one int per node, so the block count also bounds that
    // memory. With 7 other threads, 100000 nodes give min(16, 195) = 16 blocks, while 1000 nodes
    // give a single one.
    const int numBlocks = std::max(1, std::min(2 * others + 2, numNodes / kMinNodesPerBlock));
    std::vector<NodeBlock> blocks(static_cast<size_t>(numBlocks));
    std::vector<int> degree(static_cast<size_t>(numNodes), 0);
    ParallelForN("MakeSparsityGraph", numBlocks, 1, [&](int b) {
        NodeBlock& block = blocks[b];
        // The end of block b is computed like the beginning of block b + 1, so the blocks cover
        // each node exactly once. The product is taken in 64 bits because numNodes * b can exceed
        // an int. For 1030 nodes in 2 blocks the ranges are 0 to 515 and 515 to 1030.
        block.begin = static_cast<int>(static_cast<int64_t>(numNodes) * b / numBlocks);
        block.end = static_cast<int>(static_cast<int64_t>(numNodes) * (b + 1) / numBlocks);
        block.start.reserve(static_cast<size_t>(block.end - block.begin) + 1);
        block.start.push_back(0);
        // marker[m] == n marks node m as a neighbour of node n already.
        std::vector<int> marker(static_cast<size_t>(numNodes), -1);
        for (int n = block.begin; n < block.end; ++n) {
            const size_t first = block.neighbours.size();
            for (int k = nodeStart[n]; k < nodeStart[n + 1]; ++k) {
                const int e = nodeElements[k];
                // Skips the unused tail of a list that was shortened by repeated nodes.
                if (e < 0) {
                    continue;
                }
                const int* element = indices + eleOffsets[e];
                for (int j = 0; j < eleSizes[e]; j += f) {
                    const int m = element[j] / f;
                    if (element[j] < 0 || m >= numNodes) [[unlikely]] {
                        continue;
                    }
                    // Node n finds itself through its own elements, so its diagonal is part of the
                    // pattern. A node that no element lists gets no neighbours at all, not even
                    // itself.
                    if (marker[m] != n) {
                        marker[m] = n;
                        block.neighbours.push_back(m);
                    }
                }
            }
            // Only the part added for node n is sorted. Ascending nodes give ascending columns
            // after expansion, because node m turns into columns m * f to m * f + f - 1.
            std::sort(block.neighbours.begin() + static_cast<std::ptrdiff_t>(first), block.neighbours.end());
            // Tasks share this array but write only the nodes of their own block. The offsets
            // below are computed from it before the second pass begins.
            degree[n] = static_cast<int>(block.neighbours.size() - first);
            block.start.push_back(static_cast<int>(block.neighbours.size()));
        }
    });

    OwnedGraph graph;
    graph.offsets.ResizeUninitialized(static_cast<size_t>(numRows) + 1);
    int* offsets = graph.offsets.data();
    offsets[0] = 0;
    int64_t running = 0;
    for (int row = 0; row < numGraphRows; ++row) {
        // Each of the f rows of a node holds f columns per neighbour. With f = 3 and 4 neighbours,
        // a row has 12 entries and the node's three rows have 36.
        running += static_cast<int64_t>(degree[row / f]) * f;
        // The clamp keeps the conversion to int within range while the 64-bit sum goes on; offsets
        // clamped this way are thrown away with the graph just below.
        offsets[row + 1] = static_cast<int>(std::min<int64_t>(running, INT_MAX));
    }
    TARVO_ASSERT_MSG(running <= INT_MAX, "Sparsity pattern exceeds the 32-bit index range");
    if (running > INT_MAX) {
        return EmptyRowsGraph(numRows);
    }
    // The offsets were resized without initialisation, so the added empty rows must be written as
    // well; each repeats the end of the last real row.
    for (int row = numGraphRows; row < numRows; ++row) {
        offsets[row + 1] = offsets[row];
    }
    // Every target is written below, by the task that owns its rows.
    graph.targets.ResizeUninitialized(static_cast<size_t>(running));
    int* targets = graph.targets.data();
    // The same block count as in the first pass makes task b expand the lists found for block b.
    // The offsets give every row its own range of targets, so tasks write without locking.
    ParallelForN("MakeSparsityGraph", numBlocks, 1, [&](int b) {
        const NodeBlock& block = blocks[b];
        for (int n = block.begin; n < block.end; ++n) {
            const int* first = block.neighbours.data() + block.start[n - block.begin];
            const int* last = block.neighbours.data() + block.start[n - block.begin + 1];
            for (int k = 0; k < f; ++k) {
                // All f rows of the node receive the same columns. For f = 2 and neighbours 0 and
                // 3, each row gets 0, 1, 6, 7.
                int* out = targets + offsets[n * f + k];
                for (const int* m = first; m != last; ++m) {
                    const int column = *m * f;
                    for (int j = 0; j < f; ++j) {
                        *out++ = column + j;
                    }
                }
            }
        }
    });
    return graph;
}

Graph<int, int, DynamicArray> MakeSparsityGraph(const Local2GlobalMap& map, std::vector<std::vector<int>>& M,
                                                std::optional<int> numRowsOpt) {
    // Without a first row there is no width to work with, so the result is a graph without
    // offsets, whatever numRowsOpt asks for.
    if (M.empty()) {
        return OwnedGraph{};
    }
    // M is the caller's working storage: its row width limits how many indices a row can collect,
    // and its old contents are overwritten from the left. Rows are added when the map needs more,
    // and surplus rows are ignored.
    const size_t W = M[0].size();
    const int R = std::max(map.GetGlobalRange()[1], 0);
    if (M.size() < static_cast<size_t>(R)) {
        M.resize(static_cast<size_t>(R), std::vector<int>(W, 0));
    }

    // Marks how much of each row was written in this call. Whatever M holds beyond the count is
    // never read into the graph.
    std::vector<int> counts(static_cast<size_t>(R), 0);
    const int numElements = map.GetNumElements();
    for (int e = 0; e < numElements; ++e) {
        const Span<const int> L = map.GetGlobalIndices(e);
        const int m = static_cast<int>(L.size());
        if (m <= 0) {
            continue;
        }
        for (const int r : L) {
            if (r < 0 || r >= R) [[unlikely]] {
                TARVO_ASSERT_MSG(r >= 0 && r < R, "Global index outside the map's global range");
                continue;
            }
            // Space is needed before duplicates are removed: a row shared by four elements of 8
            // indices collects 32 entries, however few distinct ones remain after sorting.
            const int col = counts[r] + m;
            // Rows may differ in length, so a row shorter than the first one is limited by its own
            // size.
            const int currentColCount = static_cast<int>(std::min(W, M[r].size()));
            // A full row takes no more of this element: nothing is written past its end.
            TARVO_ASSERT(col < currentColCount);
            if (col >= currentColCount) {
                continue;
            }
            std::copy(L.begin(), L.end(), M[r].begin() + counts[r]);
            counts[r] = col;
        }
    }

    int numRows = R;
    if (numRowsOpt.has_value()) {
        TARVO_ASSERT_MSG(numRowsOpt.value() >= numRows, "Input rows don't match coordinates");
        numRows = std::max(numRowsOpt.value(), numRows);
    }
    // From here on only the first counts[r] entries of each row matter. The sort changes M, so the
    // caller gets it back with reordered rows.
    SortAndUniqueEachValidRow(M, counts);
    return BuildGraphFromRows(numRows, M, R, counts);
}

Graph<int, int, DynamicArray> MakeSparsityGraph(std::vector<std::vector<int>>&& M, std::optional<int> numRowsOpt) {
    if (numRowsOpt.has_value()) {
        TARVO_ASSERT_MSG(numRowsOpt.value() >= 0, "Number of rows must be non-negative.");
    }
    // Used only when M is empty; then the result is that many empty rows, or none without a
    // request.
    const int requested = numRowsOpt.has_value() ? std::max(numRowsOpt.value(), 0) : 0;
    if (M.empty()) {
        return EmptyRowsGraph(requested);
    }
    const int numGraphRows = static_cast<int>(M.size());
    int numRows = numGraphRows;
    if (numRowsOpt.has_value()) {
        TARVO_ASSERT_MSG(numRowsOpt.value() >= numGraphRows, "Input rows don't match coordinates.");
        numRows = std::max(numRowsOpt.value(), numGraphRows);
    }
    // Although M arrives as an rvalue reference, it is not moved from: its rows are sorted in
    // place in the caller's object.
    return PackWholeRows(M, numRows);
}

Graph<int, int, DynamicArray> MakeSparsityGraph(std::vector<NdArray<int, 2>> coordinates,
                                                std::optional<int> numRowsOpt) {
    const int requested = numRowsOpt.has_value() ? std::max(numRowsOpt.value(), 0) : 0;
    if (coordinates.empty()) {
        return EmptyRowsGraph(requested);
    }
    // Starting at -1 makes the row count 0 when no pair has a usable row.
    int largestRow = -1;
    bool negative = false;
    for (const NdArray<int, 2>& pair : coordinates) {
        largestRow = std::max(largestRow, pair[0]);
        negative = negative || pair[0] < 0;
    }
    TARVO_ASSERT_MSG(!negative, "Coordinates need non-negative rows");
    const int numGraphRows = largestRow + 1;
    // Bucketing by row leaves gaps as empty rows. The pairs (0, 2), (2, 1), (0, 2) fill the rows
    // {2, 2}, {}, {1}, which pack into offsets 0, 1, 1, 2 and targets 2, 1.
    std::vector<std::vector<int>> M(static_cast<size_t>(std::max(numGraphRows, 0)));
    for (const NdArray<int, 2>& pair : coordinates) {
        // Pairs with a negative row are left out when execution goes on past the assertion, since
        // the row is used as an index into M.
        if (pair[0] >= 0) {
            M[pair[0]].push_back(pair[1]);
        }
    }
    int numRows = numGraphRows;
    if (numRowsOpt.has_value()) {
        TARVO_ASSERT_MSG(numRowsOpt.value() >= numGraphRows, "Input rows don't match coordinates");
        numRows = std::max(numRowsOpt.value(), numGraphRows);
    }
    return PackWholeRows(M, numRows);
}

// Two rows and three columns give offsets 0, 3, 6 and targets 0, 1, 2, 0, 1, 2. Fewer than one row
// returns a graph without offsets, whereas zero or negative cols still gives offsets, all of them
// 0.
Graph<int, int, DynamicArray> MakeDenseSparsityGraph(int rows, int cols) {
    OwnedGraph graph;
    if (rows < 1) {
        return graph;
    }
    const int columns = std::max(cols, 0);
    graph.offsets.Resize(static_cast<size_t>(rows) + 1);
    graph.targets.Resize(static_cast<size_t>(rows) * static_cast<size_t>(columns));
    for (int i = 0; i <= rows; ++i) {
        graph.offsets[i] = i * columns;
    }
    for (int i = 0; i < rows; ++i) {
        int* row = graph.targets.data() + static_cast<size_t>(i) * static_cast<size_t>(columns);
        for (int c = 0; c < columns; ++c) {
            row[c] = c;
        }
    }
    return graph;
}

void AppendNonZeroCoordinates(std::vector<NdArray<int, 2>>& coordinates, const Graph<int, int, DynamicArray>& graph,
                              int offset) {
    // Grown geometrically: callers append one small graph after another (a robot's links), and an
    // exact reserve each time would copy the whole list at every call.
    const size_t needed = coordinates.size() + graph.targets.size();
    // With 100 entries in a list of capacity 100, adding 10 reserves 200 rather than 110, so the
    // next small graphs fit without another copy.
    if (needed > coordinates.capacity()) {
        coordinates.reserve(std::max(needed, 2 * coordinates.capacity()));
    }
    const int rows = graph.NumRows();
    for (int i = 0; i < rows; ++i) {
        for (const int t : graph.Row(i)) {
            // The offset shifts row and column alike, so the graph lands as a block on the
            // diagonal: with offset 6, entry (1, 2) becomes (7, 8). Existing coordinates are kept
            // and duplicates are not looked for.
            coordinates.push_back(NdArray<int, 2>{offset + i, offset + t});
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Elimination

namespace {

// Minimum chunk sizes aim at a fixed amount of touched entries per task.
int RowChunk(int64_t scalarRows, int64_t nnz) {
    // Rows times budget divided by entries is the budget divided by the average row length: 1000
    // rows with 50000 entries average 50 each and give chunks of 1000 rows. nnz must not be 0, so
    // the callers return early for empty matrices.
    return static_cast<int>(scalarRows * 50000 / nnz);
}
int ColChunk(int64_t scalarCols, int64_t nnz) {
    return static_cast<int>(scalarCols * 10000 / nnz);
}

void SetZeroIndexed(Span<float> values, Span<int const> indices, std::string_view label) {
    const size_t numValues = values.size();
    // The indices are positions in the value array, not column numbers. A negative position
    // becomes a huge size_t, so the single comparison rejects it too.
    ParallelForEach(label, indices, 50000, [values, numValues](int k) {
        TARVO_ASSERT_MSG(static_cast<size_t>(k) < numValues, "Cached value position %d outside the values", k);
        if (static_cast<size_t>(k) < numValues) {
            values[static_cast<size_t>(k)] = 0.0f;
        }
    });
}

template <int B>
void SetZeroOnRowsBlockSparseImpl(const BlockSparseMatrixView<real, B>& A, Span<int const> rows, int offset,
                                  float diagonalValue) {
    // The blocks of a block row are interleaved by scalar row: with n blocks starting at block e,
    // scalar row lr is one run of B * n values beginning at e * B * B + lr * B * n, and block k
    // takes B values inside that run.
    const int64_t nnz = A.NumNonZeros();
    if (nnz == 0) {
        return;
    }
    const int numRows = A.Rows();
    const int* ptr = A._ptr.data();
    const int* idx = A._idx.data();
    float* values = A._v.data();
    const int numListed = static_cast<int>(rows.size());

    // Sets the diagonal entries of local rows [lrBegin, lrEnd) of block row r, when it stores its
    // diagonal block.
    const auto setDiagonal = [&](int r, int lrBegin, int lrEnd) {
        const int e = ptr[r];
        const int n = ptr[r + 1] - e;
        for (int k = 0; k < n; ++k) {
            if (idx[e + k] == r) {
                for (int lr = lrBegin; lr < lrEnd; ++lr) {
                    values[static_cast<int64_t>(e) * B * B + static_cast<int64_t>(lr) * (B * n) + B * k + lr] =
                        diagonalValue;
                }
                return;
            }
        }
    };

    ParallelForRange("SetZeroOnRows", 0, numListed, RowChunk(numRows, nnz), INT_MAX, [&](int begin, int end) {
        for (int p = begin; p < end; ++p) {
            const int s = rows[p] + offset;
            // Must come before the division, which rounds toward zero and would place s = -1 in
            // block row 0.
            if (s < 0 || s >= numRows) {
                continue;
            }
            const int r = s / B;
            const int lr = s % B;
            const int e = ptr[r];
            const int n = ptr[r + 1] - e;
            float* strip = values + static_cast<int64_t>(e) * B * B;
            // A whole block row listed in order inside this chunk is one contiguous run of values.
            bool wholeBlockRow = lr == 0 && p + B - 1 < end;
            for (int q = 1; wholeBlockRow && q < B; ++q) {
                wholeBlockRow = rows[p + q] + offset == s + q;
            }
            if (wholeBlockRow) {
                std::fill(strip, strip + static_cast<int64_t>(B) * B * n, 0.0f);
                // The values were just set to zero, so a zero diagonal needs no search. The order
                // matters: clearing after setting would erase the diagonal again.
                if (diagonalValue != 0.0f) {
                    setDiagonal(r, 0, B);
                }
                // Skips the other B - 1 rows of the group; the loop's own increment accounts for
                // the last step.
                p += B - 1;
                continue;
            }
            float* row = strip + static_cast<int64_t>(lr) * (B * n);
            std::fill(row, row + static_cast<int64_t>(B) * n, 0.0f);
            if (diagonalValue != 0.0f) {
                setDiagonal(r, lr, lr + 1);
            }
        }
    });
}

template <int kBlockSize>
void SetZeroOnColsBlockSparseImpl(const BlockSparseMatrixView<real, kBlockSize>& A, Span<int const> cols, int offset,
                                  const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices) {
    constexpr int B = kBlockSize;
    const int64_t nnz = A.NumNonZeros();
    if (nnz == 0) {
        return;
    }
    // Cached positions replace the whole search: cols, offset and symmetricPair are not looked at
    // in this case. An empty list means that there is no cache.
    if (!colValueIndices.empty()) {
        SetZeroIndexed(Span<float>(A._v.data(), A._v.size()), colValueIndices, "SetZeroOnCols");
        return;
    }
    TARVO_ASSERT((std::holds_alternative<BlockSparseMatrixView<real const, kBlockSize>>(symmetricPair)));
    // Row jb of the pair has to list every block row of A that stores column jb, in other words
    // the pair must contain the transposed pattern of A. Entries of A in rows the pair does not
    // list keep their values. A pair of another type makes std::get throw.
    const BlockSparseMatrixView<real const, B>& pair = std::get<BlockSparseMatrixView<real const, B>>(symmetricPair);
    const int numCols = A.Cols();
    const int numBlockRows = A.BlockRows();
    const int pairBlockRows = pair.BlockRows();
    const int* ptr = A._ptr.data();
    const int* idx = A._idx.data();
    float* values = A._v.data();
    const int numListed = static_cast<int>(cols.size());

    ParallelForRange("SetZeroOnCols", 0, numListed, ColChunk(numCols, nnz), INT_MAX, [&](int begin, int end) {
        for (int p = begin; p < end; ++p) {
            const int j = cols[p] + offset;
            if (j < 0 || j >= numCols) {
                continue;
            }
            // For B = 3, scalar column 7 is local column 1 of block column 2.
            const int jb = j / B;
            const int lc = j % B;
            if (jb >= pairBlockRows) {
                continue;
            }
            for (int q = pair._ptr[jb]; q < pair._ptr[jb + 1]; ++q) {
                const int r = pair._idx[q];
                if (r < 0 || r >= numBlockRows) {
                    continue;
                }
                const int e = ptr[r];
                const int n = ptr[r + 1] - e;
                for (int k = 0; k < n; ++k) {
                    if (idx[e + k] == jb) {
                        // Points at column lc in the first scalar row of the block. The same
                        // column in the next scalar row is B * n values further on, because a full
                        // scalar row of the strip lies between them.
                        float* entry = values + static_cast<int64_t>(e) * B * B + B * k + lc;
                        for (int lr = 0; lr < B; ++lr) {
                            entry[static_cast<int64_t>(lr) * (B * n)] = 0.0f;
                        }
                        break;
                    }
                }
            }
        }
    });
}

} // namespace

// Listed rows are shifted by offset, and those outside the matrix are skipped, so one list can
// serve matrices that cover only part of its range. The diagonal is set only where the pattern
// already stores it.
void SetZeroOnRows(const SparseMatrixView<real>& A, Span<int const> rows, int offset, float diagonalValue) {
    const int64_t nnz = A.NumNonZeros();
    if (nnz == 0) {
        return;
    }
    const int numRows = A.Rows();
    const int* ptr = A._ptr.data();
    const int* idx = A._idx.data();
    float* values = A._v.data();
    ParallelForRange("SetZeroOnRows", 0, static_cast<int>(rows.size()), RowChunk(numRows, nnz), INT_MAX,
                     [&](int begin, int end) {
                         for (int p = begin; p < end; ++p) {
                             const int l = rows[p] + offset;
                             if (l < 0 || l >= numRows) {
                                 continue;
                             }
                             std::fill(values + ptr[l], values + ptr[l + 1], 0.0f);
                             if (diagonalValue != 0.0f) {
                                 for (int k = ptr[l]; k < ptr[l + 1]; ++k) {
                                     if (idx[k] == l) {
                                         values[k] = diagonalValue;
                                         break;
                                     }
                                 }
                             }
                         }
                     });
}

void SetZeroOnRows(const BlockSparseMatrixView<real, 3>& A, Span<int const> rows, int offset, float diagonalValue) {
    SetZeroOnRowsBlockSparseImpl<3>(A, rows, offset, diagonalValue);
}

void SetZeroOnRows(const BlockSparseMatrixView<real, 4>& A, Span<int const> rows, int offset, float diagonalValue) {
    SetZeroOnRowsBlockSparseImpl<4>(A, rows, offset, diagonalValue);
}

void SetZeroOnRows(const DenseMatrixView& A, Span<int const> rows, int offset, float diagonalValue) {
    const int numRows = A.Rows();
    const int numCols = A.Cols();
    // Values are stored column by column, so a row is spread out in steps of numRows: with 4 rows,
    // row 1 of column 2 is at 1 + 2 * 4 = 9.
    float* data = A.Data();
    for (const int listed : rows) {
        const int l = listed + offset;
        if (l < 0 || l >= numRows) {
            continue;
        }
        for (int c = 0; c < numCols; ++c) {
            data[l + static_cast<int64_t>(c) * numRows] = 0.0f;
        }
        // A matrix with more rows than columns has no diagonal in its lower rows. Unlike in the
        // sparse versions, the diagonal position always exists otherwise.
        if (l < numCols) {
            data[l + static_cast<int64_t>(l) * numRows] = diagonalValue;
        }
    }
}

void SetZeroOnRows(const DenseVectorView& v, Span<int const> rows, int offset) {
    const int numRows = v.Rows();
    float* data = v.Data();
    for (const int listed : rows) {
        const int l = listed + offset;
        if (l >= 0 && l < numRows) {
            data[l] = 0.0f;
        }
    }
}

void SetZeroOnRows(const MatrixViewVariant& A, Span<int const> rows, int offset, float diagonalValue) {
    // Overload resolution picks the version for the view held. A new alternative needs an overload
    // of its own: without one the view could convert back to the variant and this function would
    // call itself.
    std::visit([&](const auto& view) { SetZeroOnRows(view, rows, offset, diagonalValue); }, A);
}

void SetZeroOnCols(const SparseMatrixView<real>& A, Span<int const> cols, int offset,
                   const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices) {
    const int64_t nnz = A.NumNonZeros();
    if (nnz == 0) {
        return;
    }
    if (!colValueIndices.empty()) {
        SetZeroIndexed(Span<float>(A._v.data(), A._v.size()), colValueIndices, "SetZeroOnCols");
        return;
    }
    TARVO_ASSERT(std::holds_alternative<SparseMatrixView<real const>>(symmetricPair));
    // Row j of the pair names the rows of A to search for column j, so its pattern must cover the
    // transpose of A's. A structurally symmetric A can be paired with a view of itself.
    const SparseMatrixView<real const>& pair = std::get<SparseMatrixView<real const>>(symmetricPair);
    const int numRows = A.Rows();
    const int numCols = A.Cols();
    const int pairRows = pair.Rows();
    const int* ptr = A._ptr.data();
    const int* idx = A._idx.data();
    float* values = A._v.data();
    ParallelForRange("SetZeroOnCols", 0, static_cast<int>(cols.size()), ColChunk(numCols, nnz), INT_MAX,
                     [&](int begin, int end) {
                         for (int p = begin; p < end; ++p) {
                             const int j = cols[p] + offset;
                             if (j < 0 || j >= numCols || j >= pairRows) {
                                 continue;
                             }
                             for (int q = pair._ptr[j]; q < pair._ptr[j + 1]; ++q) {
                                 const int i = pair._idx[q];
                                 if (i < 0 || i >= numRows) {
                                     continue;
                                 }
                                 const int* first = idx + ptr[i];
                                 const int* last = idx + ptr[i + 1];
                                 // The binary search is the quick path for sorted rows. Its result
                                 // counts only if the column really matches, so a miss in a row
                                 // leads to the linear scan before the entry is taken as absent.
                                 const int* found = std::lower_bound(first, last, j);
                                 if (found == last || *found != j) {
                                     // The row may not be sorted.
                                     found = std::find(first, last, j);
                                 }
                                 if (found != last) {
                                     values[found - idx] = 0.0f;
                                 }
                             }
                         }
                     });
}

void SetZeroOnCols(const BlockSparseMatrixView<real, 3>& A, Span<int const> cols, int offset,
                   const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices) {
    SetZeroOnColsBlockSparseImpl<3>(A, cols, offset, symmetricPair, colValueIndices);
}

void SetZeroOnCols(const BlockSparseMatrixView<real, 4>& A, Span<int const> cols, int offset,
                   const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices) {
    SetZeroOnColsBlockSparseImpl<4>(A, cols, offset, symmetricPair, colValueIndices);
}

// The two unnamed parameters exist so that the variant version can call every overload alike; a
// dense column needs no pattern to be found.
void SetZeroOnCols(const DenseMatrixView& A, Span<int const> cols, int offset, const ConstMatrixViewVariant&,
                   Span<int const>) {
    const int numRows = A.Rows();
    const int numCols = A.Cols();
    for (const int listed : cols) {
        const int j = listed + offset;
        if (j < 0 || j >= numCols) {
            continue;
        }
        // A column is one contiguous run of numRows values, starting at j * numRows.
        std::fill(A.Data() + static_cast<int64_t>(j) * numRows, A.Data() + static_cast<int64_t>(j + 1) * numRows, 0.0f);
    }
}

void SetZeroOnCols(const MatrixViewVariant& A, Span<int const> cols, int offset,
                   const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices) {
    std::visit([&](const auto& view) { SetZeroOnCols(view, cols, offset, symmetricPair, colValueIndices); }, A);
}

SparseMatrix<float, int, int, DynamicArray> DuplicateAndPrune(const SparseMatrixView<real const>& matrix,
                                                              int blockSize) {
    const int n = matrix.Rows();
    const size_t nnz = matrix._v.size();
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> values;
    // Reserved for the case that nothing is pruned, so the pushes below do not have to reallocate.
    ptr.Reserve(static_cast<size_t>(n) + 1);
    idx.Reserve(nnz);
    values.Reserve(nnz);
    ptr.push_back(0);
    const int* rowPtr = matrix._ptr.data();
    const int* colIdx = matrix._idx.data();
    const float* v = matrix._v.data();

    // Columns and values must grow together, because the row offsets are taken from idx.size()
    // alone.
    const auto copyEntry = [&](int position) {
        idx.push_back(colIdx[position]);
        values.push_back(v[position]);
    };
    const auto copyNonZeroEntries = [&](int row) {
        for (int k = rowPtr[row]; k < rowPtr[row + 1]; ++k) {
            // Both +0.0 and -0.0 compare equal to zero and are dropped, while NaN compares unequal
            // and is kept.
            if (v[k] != 0.0f) {
                copyEntry(k);
            }
        }
        ptr.push_back(static_cast<int>(idx.size()));
    };

    if (blockSize <= 1) {
        for (int row = 0; row < n; ++row) {
            copyNonZeroEntries(row);
        }
        // The column count is passed on unchanged, so a column that lost all its entries still
        // counts toward the shape.
        return SparseMatrix<float, int, int, DynamicArray>(matrix.cols, std::move(ptr), std::move(idx),
                                                           std::move(values));
    }

    const int bs = blockSize;
    const int numBlockRows = n / bs;
    std::vector<char> keep;
    // A block is kept or dropped as a whole, and group g is taken to be the same block in each of
    // its bs rows. With rows of 6 entries and bs = 3, a single non-zero value in group 1 keeps all
    // nine values of that block, zeros included, and the offsets become 0, 3, 6, 9 if group 0 is
    // zero.
    for (int br = 0; br < numBlockRows; ++br) {
        const int first = br * bs;
        // The rows of a block row must be equally long; extra entries of a longer row would not
        // form whole blocks and are left out (asserted).
        int length = rowPtr[first + 1] - rowPtr[first];
        bool equal = true;
        for (int q = 1; q < bs; ++q) {
            const int other = rowPtr[first + q + 1] - rowPtr[first + q];
            equal = equal && other == length;
            // The shortest row sets the number of groups, so no group reads past the end of a row.
            length = std::min(length, other);
        }
        TARVO_ASSERT_MSG(equal, "Rows of block row %d differ in length", br);
        const int numGroups = length / bs;
        keep.assign(static_cast<size_t>(numGroups), 0);
        for (int g = 0; g < numGroups; ++g) {
            bool survives = false;
            for (int q = 0; q < bs && !survives; ++q) {
                const float* group = v + rowPtr[first + q] + g * bs;
                for (int c = 0; c < bs; ++c) {
                    // 3 x 3 blocks go only when all nine values are +0.0 bit for bit.
                    survives = survives || (bs == 3 ? std::bit_cast<uint32_t>(group[c]) != 0u : group[c] != 0.0f);
                }
            }
            keep[g] = survives ? 1 : 0;
        }
        // The decision needs all bs rows, so copying starts only after keep is complete. Going row
        // by row then lets the output rows follow one another as the offsets require.
        for (int q = 0; q < bs; ++q) {
            const int row = first + q;
            for (int g = 0; g < numGroups; ++g) {
                if (keep[g] == 0) {
                    continue;
                }
                const int start = rowPtr[row] + g * bs;
                for (int c = 0; c < bs; ++c) {
                    if (bs == 3) {
                        // The three rows share the block's columns: its first column plus 0, 1, 2.
                        idx.push_back(colIdx[rowPtr[first] + g * bs] + c);
                        values.push_back(v[start + c]);
                    } else {
                        copyEntry(start + c);
                    }
                }
            }
            ptr.push_back(static_cast<int>(idx.size()));
        }
    }
    // Rows that do not fill a whole block row are pruned entry by entry.
    TARVO_ASSERT_MSG(n % bs == 0, "Row count %d is not a multiple of the block size %d", n, bs);
    // With 7 rows and bs = 3 this handles row 6 alone. The offsets still end up with one entry per
    // row plus the leading 0.
    for (int row = numBlockRows * bs; row < n; ++row) {
        copyNonZeroEntries(row);
    }
    return SparseMatrix<float, int, int, DynamicArray>(matrix.cols, std::move(ptr), std::move(idx), std::move(values));
}

} // namespace tarvo
