#pragma once

#include "tarvo_core/export.h"
#include "tarvo_core/utils/graph.h"

namespace tarvo {

// Splits the vertices (rows) of an adjacency graph into compact, mostly connected groups of about
// groupSize vertices, grown breadth-first from a seed; each next seed is taken next to the last
// group when it can be. One result row per group, its vertices in the order they joined; every
// vertex lies in exactly one group. Deterministic and single-threaded; the result is on the
// default allocator.
TARVO_CORE_API Graph<int, int, DynamicArray> GreedyDecompose(const Graph<int, int, DynamicArray>& adjacency,
                                                             int groupSize);

// Turns seeds (rows of node numbers, such as the groups of GreedyDecompose) into clusters of
// elements: each cluster is the set of elements, of nodeToElements' rows for the seed's nodes,
// that no earlier seed claimed. Seeds with more than 4 nodes go first, fewest nodes first; a seed
// that finds nothing left adds no row. Every element reachable from some seed lies in exactly one
// cluster. Elements must be below numElements (asserted; others are left out).
TARVO_CORE_API Graph<int, int, DynamicArray> AggregateElements(const Graph<int, int, DynamicArray>& seeds,
                                                               const Graph<int, int, DynamicArray>& nodeToElements,
                                                               int numElements);

} // namespace tarvo
