// Fill-reducing orderings through METIS (nested dissection) and SuiteSparse AMD (minimum degree).
// Both libraries are used only here.

#include "tarvo_core/linear_algebra/sparse_direct/fill_reducing_ordering.h"

#include <amd.h>
#include <metis.h>

#include <cstdint>
#include <vector>

#include "tarvo_core/linear_algebra/sparse_direct/elimination_tree.h"

namespace tarvo {
namespace {

// Chooses the order in which the vertices of a sparse symmetric graph are eliminated; entry i of
// the result is the vertex eliminated i-th. The graph is first copied without its diagonal and
// then handed to AMD or METIS as the method asks, and a library failure yields the identity order.
// For a method value other than the three tested by name, AMD runs first and its predicted factor
// cost decides whether METIS is tried too. When both have run, the order with fewer predicted
// nonzeros wins.
DynamicArray<int> IdentityOrder(int n) {
    DynamicArray<int> order;
    order.Resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        order[i] = i;
    }
    return order;
}

// The graph without self entries, in the form both libraries read.
struct PlainGraph {
    std::vector<int32_t> offsets;
    std::vector<int32_t> targets;
};

PlainGraph WithoutSelfEntries(const GraphView& graph) {
    const int n = graph.NumRows();
    PlainGraph plain;
    // The zero fill supplies offsets[0], which the loop below does not write.
    plain.offsets.resize(static_cast<size_t>(n) + 1, 0);
    plain.targets.reserve(graph.targets.size());
    for (int v = 0; v < n; ++v) {
        for (int e = graph.offsets[v]; e < graph.offsets[v + 1]; ++e) {
            if (graph.targets[e] != v) {
                plain.targets.push_back(graph.targets[e]);
            }
        }
        plain.offsets[v + 1] = static_cast<int32_t>(plain.targets.size());
    }
    return plain;
}

DynamicArray<int> MinimumDegreeOrder(const PlainGraph& plain, int n) {
    DynamicArray<int> order;
    order.Resize(static_cast<size_t>(n));
    double control[AMD_CONTROL];
    double info[AMD_INFO];
    amd_defaults(control);
    const int status = amd_order(n, plain.offsets.data(), plain.targets.data(), order.data(), control, info);
    // AMD_OK_BUT_JUMBLED reports unsorted or duplicate entries in the input; the order is still a
    // valid permutation, so it is kept.
    if (status != AMD_OK && status != AMD_OK_BUT_JUMBLED) {
        return IdentityOrder(n);
    }
    return order;
}

DynamicArray<int> NestedDissectionOrder(PlainGraph& plain, int n) {
    DynamicArray<int> order;
    order.Resize(static_cast<size_t>(n));
    std::vector<idx_t> inverse(static_cast<size_t>(n));
    idx_t options[METIS_NOPTIONS];
    METIS_SetDefaultOptions(options);
    options[METIS_OPTION_NUMBERING] = 0;
    idx_t vertices = n;
    // METIS works directly on the int32_t graph arrays and writes into the int order, so another
    // index width has to stop the build.
    static_assert(sizeof(idx_t) == sizeof(int32_t), "METIS is built with 32-bit indices");
    const int status = METIS_NodeND(&vertices, plain.offsets.data(), plain.targets.data(), nullptr, options,
                                    order.data(), inverse.data());
    if (status != METIS_OK) {
        return IdentityOrder(n);
    }
    return order;
}

// Factor cost of an order, from the elimination tree it gives.
FactorMetrics PredictFactor(const GraphView& graph, const DynamicArray<int>& order, int blockSize) {
    const int n = static_cast<int>(order.size());
    // The tree takes mutable spans, which a const order cannot give, hence the copy.
    DynamicArray<int> perm(order);
    DynamicArray<int> iperm;
    iperm.Resize(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        iperm[perm[i]] = i;
    }
    const EliminationTree tree(graph, Span<int>(perm.data(), perm.size()), Span<int>(iperm.data(), iperm.size()));
    return tree.ComputeFactorMetrics(blockSize);
}

} // namespace

DynamicArray<int> ComputeFillReducingOrdering(const GraphView& graph, FillReducingMethod method, int blockSize) {
    const int n = graph.NumRows();
    if (n <= 0) {
        return DynamicArray<int>();
    }
    if (method == FillReducingMethod::Identity || n == 1) {
        return IdentityOrder(n);
    }
    PlainGraph plain = WithoutSelfEntries(graph);
    if (method == FillReducingMethod::MinimumDegree) {
        return MinimumDegreeOrder(plain, n);
    }
    if (method == FillReducingMethod::NestedDissection) {
        return NestedDissectionOrder(plain, n);
    }
    DynamicArray<int> minimumDegree = MinimumDegreeOrder(plain, n);
    const FactorMetrics byDegree = PredictFactor(graph, minimumDegree, blockSize);
    // A symmetric graph holds each off-diagonal pair twice, hence the half. With 4 targets, n = 3
    // and blockSize 2 this gives (2 + 3) * 4 = 20, so the minimum degree order is kept when its
    // factor has fewer than 100 nonzeros.
    const double lowerEntries =
        (static_cast<double>(plain.targets.size()) / 2.0 + n) * static_cast<double>(blockSize) * blockSize;
    if (byDegree.flops < 500.0 * static_cast<double>(byDegree.nonZeros) ||
        static_cast<double>(byDegree.nonZeros) < 5.0 * lowerEntries) {
        return minimumDegree;
    }
    DynamicArray<int> dissection = NestedDissectionOrder(plain, n);
    const FactorMetrics byDissection = PredictFactor(graph, dissection, blockSize);
    // On a tie the minimum degree order is returned.
    return byDissection.nonZeros < byDegree.nonZeros ? std::move(dissection) : std::move(minimumDegree);
}

} // namespace tarvo
