/*
 * Selects the table of AMG hierarchy steps and groups graph nodes into aggregates. The getter
 * returns the installed table or, while none is installed, the built-in one, which is created on
 * first use. The aggregation touches no shared state and numbers its groups consecutively from 0.
 */
#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"

#include <atomic>
#include <climits>

namespace tarvo::krylov {

namespace {

std::atomic<const AMGHierarchySteps<float>*> g_hierarchySteps{nullptr};

} // namespace

const AMGHierarchySteps<float>& BuiltInAMGHierarchySteps() {
    static const AMGHierarchySteps<float> steps = MakeBuiltInAMGHierarchySteps<float>();
    return steps;
}

const AMGHierarchySteps<float>* GetAMGHierarchySteps() {
    const AMGHierarchySteps<float>* installed = g_hierarchySteps.load(std::memory_order_acquire);
    return installed != nullptr ? installed : &BuiltInAMGHierarchySteps();
}

// Only the pointer is kept, so the table must outlive its use; null brings the built-in steps
// back. The release store pairs with the getter's acquire load, so a reader sees the contents
// written before installation.
void SetAMGHierarchySteps(const AMGHierarchySteps<float>* steps) {
    g_hierarchySteps.store(steps, std::memory_order_release);
}

int32_t AggregateNodes(const GraphView& graph, DynamicArray<int>& aggregates) {
    constexpr int kUnassigned = INT_MAX;
    const int n = graph.NumRows();
    aggregates.Clear();
    aggregates.Resize(size_t(n), kUnassigned);
    int32_t m = 0;
    // Pass 1: nodes whose whole neighbourhood is free become aggregates with it.
    for (int j = 0; j < n; ++j) {
        if (aggregates[size_t(j)] != kUnassigned) {
            continue;
        }
        const Span<const int> neighbours = graph.Row(j);
        // An empty row leaves this true, so an isolated node forms its own aggregate.
        bool free = true;
        for (int k : neighbours) {
            free = free && aggregates[size_t(k)] == kUnassigned;
        }
        if (!free) {
            continue;
        }
        for (int k : neighbours) {
            aggregates[size_t(k)] = m;
        }
        aggregates[size_t(j)] = m;
        ++m;
    }
    // Pass 2: the rest join their first aggregated neighbour (joins of this pass count).
    const int32_t afterFirstPass = m;
    for (int j = 0; j < n; ++j) {
        if (aggregates[size_t(j)] != kUnassigned) {
            continue;
        }
        for (int k : graph.Row(j)) {
            // INT_MAX fails this test too, so unassigned neighbours are skipped. On the path
            // 0-1-2, pass 1 groups nodes 0 and 1, and node 2 joins aggregate 0 here.
            if (aggregates[size_t(k)] < afterFirstPass) {
                aggregates[size_t(j)] = aggregates[size_t(k)];
                break;
            }
        }
    }
    // Pass 3: whatever is left starts aggregates with its free neighbours.
    for (int j = 0; j < n; ++j) {
        if (aggregates[size_t(j)] != kUnassigned) {
            continue;
        }
        for (int k : graph.Row(j)) {
            if (aggregates[size_t(k)] == kUnassigned) {
                aggregates[size_t(k)] = m;
            }
        }
        aggregates[size_t(j)] = m;
        ++m;
    }
    return m;
}

} // namespace tarvo::krylov
