#pragma once

#include <cstddef>
#include <utility>

#include "tarvo_core/utils/dynamic_array.h"

namespace tarvo {

// Compressed adjacency lists: row i holds targets[offsets[i]] .. targets[offsets[i + 1] - 1].
// A graph with no rows has either no offsets or the single offset 0. Storage is the array
// template: DynamicArray for an owning graph, Span for a view.
template <typename T, typename O, template <typename...> class Storage> struct Graph {
    Storage<O> offsets;
    Storage<T> targets;

    int NumRows() const { return offsets.size() == 0 ? 0 : static_cast<int>(offsets.size()) - 1; }
};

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
        if (reserveRows != -1) {
            offsets.Reserve(static_cast<size_t>(reserveRows) + 1);
        }
        offsets.push_back(0);
    }

    // Appends one row; returns the number of rows now held.
    int PushBack(const int* first, const int* last) {
        for (const int* p = first; p != last; ++p) {
            targets.push_back(*p);
        }
        offsets.push_back(static_cast<int>(targets.size()));
        return static_cast<int>(offsets.size()) - 1;
    }

    // Moves both arrays into a graph; the builder is left empty.
    Graph<int, int, DynamicArray> Finish() && {
        Graph<int, int, DynamicArray> graph;
        graph.offsets = std::move(offsets);
        graph.targets = std::move(targets);
        return graph;
    }
};

} // namespace tarvo
