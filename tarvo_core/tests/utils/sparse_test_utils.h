/*
 * Converts between nested vectors and row-compressed graphs, so tests can write a pattern as a
 * literal with MakeGraph and compare a result through ToRows.
 */
#pragma once

#include <vector>

#include "tarvo_core/utils/graph.h"

namespace tarvo::testing {

using Rows = std::vector<std::vector<int>>;

inline Graph<int, int, DynamicArray> MakeGraph(const Rows& rows) {
    GraphBuilder builder(static_cast<int>(rows.size()), 0);
    for (const std::vector<int>& row : rows) {
        builder.PushBack(row.data(), row.data() + row.size());
    }
    // Finish is called on an rvalue, so the builder is spent here.
    return std::move(builder).Finish();
}

template <typename G> Rows ToRows(const G& graph) {
    Rows rows;
    for (int i = 0; i < graph.NumRows(); ++i) {
        // Row i spans offsets[i] to offsets[i + 1], so offsets holds one entry more than there are
        // rows.
        rows.emplace_back(graph.targets.data() + graph.offsets[i], graph.targets.data() + graph.offsets[i + 1]);
    }
    return rows;
}

template <typename A> std::vector<typename A::value_type> ToVector(const A& array) {
    return std::vector<typename A::value_type>(array.begin(), array.end());
}

} // namespace tarvo::testing
