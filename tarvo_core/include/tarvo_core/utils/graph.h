#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <utility>

#include "tarvo_core/export.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Compressed adjacency lists: row i holds targets[offsets[i]] .. targets[offsets[i + 1] - 1].
// A graph with no rows has either no offsets or the single offset 0. Storage is the array
// template: DynamicArray for an owning graph, Span for a view. Rows are neither promised sorted
// nor free of repeats; each producer says what it gives.
template <typename T, typename O, template <typename...> class Storage> struct Graph {
    Storage<O> offsets;
    Storage<T> targets;

    int NumRows() const { return offsets.size() == 0 ? 0 : static_cast<int>(offsets.size()) - 1; }
    int64_t NumTargets() const { return static_cast<int64_t>(targets.size()); }

    // The targets of one row.
    Span<T> Row(int row) { return Span<T>(targets.data() + offsets[row], RowSize(row)); }
    Span<const T> Row(int row) const { return Span<const T>(targets.data() + offsets[row], RowSize(row)); }
    size_t RowSize(int row) const { return static_cast<size_t>(offsets[row + 1] - offsets[row]); }

    // Sorts every row with the comparison, in parallel with about 5000 targets per task, and
    // returns a graph owning copies of both arrays on the allocators of this one. This graph
    // keeps its arrays, now sorted.
    template <typename Compare> Graph SortTargets(Compare&& compare) && {
        const int rows = NumRows();
        const int64_t nnz = NumTargets();
        if (nnz != 0 && rows > 0) {
            int64_t minChunk = static_cast<int64_t>(rows) * 5000 / nnz;
            minChunk = std::min<int64_t>(minChunk, rows);
            if (minChunk < 2) {
                minChunk = 1;
            }
            ParallelForN("SortTargets", rows, static_cast<int>(minChunk), [this, &compare](int row) {
                std::sort(targets.data() + offsets[row], targets.data() + offsets[row + 1], compare);
            });
        }
        return Graph{offsets, targets};
    }
};

using OwningGraph = Graph<int, int, DynamicArray>;
using GraphView = Graph<int const, int const, Span>;

// A read-only view over the arrays of an owning graph; valid while the graph lives unchanged.
inline GraphView MakeGraphView(const OwningGraph& graph) {
    return GraphView{Span<int const>(graph.offsets.data(), graph.offsets.size()),
                     Span<int const>(graph.targets.data(), graph.targets.size())};
}

// The growable form in which a graph is made one row at a time. Both arrays are on the default
// allocator; offsets always start with 0 and end with the number of targets.
struct GraphBuilder {
    DynamicArray<int> targets;
    DynamicArray<int> offsets;

    // reserveRows -1 reserves no rows; reserveTargets 0 reserves no targets.
    GraphBuilder(int reserveRows, int reserveTargets) {
        if (reserveTargets != 0) {
            targets.Reserve(static_cast<size_t>(reserveTargets));
        }
        if (reserveRows != -1 && offsets.capacity() < static_cast<size_t>(reserveRows) + 1) {
            offsets.Reserve(static_cast<size_t>(reserveRows) + 1);
        }
        offsets.push_back(0);
    }

    int NumRows() const { return static_cast<int>(offsets.size()) - 1; }

    // Appends the range [first, last) as one row (an empty range adds an empty row); returns the
    // number of rows now held, which is the new row's index plus one.
    int PushBack(const int* first, const int* last) {
        const size_t count = static_cast<size_t>(last - first);
        const size_t needed = targets.size() + count;
        if (needed > targets.capacity()) {
            targets.Reserve(std::max<size_t>(std::max<size_t>(targets.capacity() * 3 / 2, needed), 8));
        }
        for (const int* p = first; p != last; ++p) {
            targets.push_back(*p);
        }
        offsets.push_back(static_cast<int>(targets.size()));
        return static_cast<int>(offsets.size()) - 1;
    }
    int PushBack(Span<const int> row) { return PushBack(row.data(), row.data() + row.size()); }

    // Moves both arrays into a graph without copying; the builder is left empty.
    OwningGraph Finish() && {
        OwningGraph graph;
        graph.offsets = std::move(offsets);
        graph.targets = std::move(targets);
        return graph;
    }
};

// The graph with every edge i -> t reversed to t -> i, on the default allocator. numNodes is the
// row count of the result, or -1 for the largest target plus one. Every row of the result is
// sorted ascending (sources are visited in order); an edge listed twice gives its source twice.
// Targets must be non-negative and below the row count of the result (asserted).
TARVO_CORE_API OwningGraph Transpose(const OwningGraph& graph, int numNodes = -1);

} // namespace tarvo
