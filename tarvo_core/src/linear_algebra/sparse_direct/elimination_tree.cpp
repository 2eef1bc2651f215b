// Elimination tree of fronts and the row lists of the fronts. Every step is a linear pass or a
// near-linear one (path compression, one sort per children list); nothing recurses.

#include "tarvo_core/linear_algebra/sparse_direct/elimination_tree.h"

#include <algorithm>
#include <utility>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {
namespace {

DynamicArray<int> IntArray(size_t n, int fill) {
    DynamicArray<int> array;
    array.Resize(n, fill);
    return array;
}

// Rewrites the ordering after the columns moved from position j to newPosition[j].
void RelabelOrdering(const DynamicArray<int>& newPosition, const Span<int>& perm, const Span<int>& iperm) {
    const size_t n = iperm.size();
    for (size_t v = 0; v < n; ++v) {
        const int position = newPosition[iperm[v]];
        iperm[v] = position;
        perm[position] = static_cast<int>(v);
    }
}

// Counting sort of the parent array into compressed children lists (roots under index count),
// each list in increasing index order.
void BuildChildren(const DynamicArray<int>& parents, DynamicArray<int>& offsets, DynamicArray<int>& children) {
    const int count = static_cast<int>(parents.size());
    offsets = IntArray(static_cast<size_t>(count) + 2, 0);
    for (int s = 0; s < count; ++s) {
        const int p = parents[s] < 0 ? count : parents[s];
        ++offsets[p + 1];
    }
    for (int s = 0; s <= count; ++s) {
        offsets[s + 1] += offsets[s];
    }
    children = IntArray(static_cast<size_t>(count), 0);
    DynamicArray<int> fill = IntArray(static_cast<size_t>(count) + 1, 0);
    for (int s = 0; s <= count; ++s) {
        fill[s] = offsets[s];
    }
    for (int s = 0; s < count; ++s) {
        const int p = parents[s] < 0 ? count : parents[s];
        children[fill[p]++] = s;
    }
}

} // namespace

EliminationTree::EliminationTree(const GraphView& graph, const Span<int>& perm, const Span<int>& iperm) {
    const int n = graph.NumRows();
    if (n <= 0) {
        _frontColumns = IntArray(1, 0);
        _heights = IntArray(1, 0);
        _childOffsets = IntArray(2, 0);
        return;
    }
    const int* offsets = graph.offsets.data();
    const int* targets = graph.targets.data();

    // 1. Column elimination tree, with path compression through the ancestor array.
    DynamicArray<int> parent = IntArray(n, -1);
    DynamicArray<int> ancestor = IntArray(n, -1);
    for (int j = 0; j < n; ++j) {
        const int v = perm[j];
        for (int e = offsets[v]; e < offsets[v + 1]; ++e) {
            int i = iperm[targets[e]];
            if (i >= j) {
                continue;
            }
            while (ancestor[i] != j) {
                const int next = ancestor[i];
                ancestor[i] = j;
                if (next == -1) {
                    parent[i] = j;
                    break;
                }
                i = next;
            }
        }
    }

    // 2. Postorder of the column tree: siblings and roots keep their relative order.
    {
        DynamicArray<int>& slot = ancestor; // reused: subtree sizes, then free slots
        for (int j = 0; j < n; ++j) {
            slot[j] = 1;
        }
        int total = 0;
        for (int j = 0; j < n; ++j) {
            if (parent[j] >= 0) {
                slot[parent[j]] += slot[j];
            } else {
                total += slot[j];
            }
        }
        DynamicArray<int> post = IntArray(n, 0);
        for (int j = n - 1; j >= 0; --j) {
            const int size = slot[j];
            if (parent[j] < 0) {
                post[j] = total - 1;
                total -= size;
            } else {
                post[j] = slot[parent[j]] - 1;
                slot[parent[j]] -= size;
            }
            slot[j] = post[j];
        }
        DynamicArray<int> relabelled = IntArray(n, -1);
        for (int j = 0; j < n; ++j) {
            relabelled[post[j]] = parent[j] < 0 ? -1 : post[parent[j]];
        }
        parent = std::move(relabelled);
        RelabelOrdering(post, perm, iperm);
    }

    // 3. Column counts (diagonal included) on the postordered tree: leaves of the row subtrees
    // and least common ancestors found through a disjoint-set forest with path halving.
    DynamicArray<int> count = IntArray(n, 0);
    {
        DynamicArray<int> first = IntArray(n, 0);
        DynamicArray<int> numChildren = IntArray(n, 0);
        for (int j = 0; j < n; ++j) {
            first[j] = j;
        }
        for (int j = 0; j < n; ++j) {
            if (parent[j] >= 0) {
                first[parent[j]] = std::min(first[parent[j]], first[j]);
                ++numChildren[parent[j]];
            }
        }
        DynamicArray<int>& delta = count;
        DynamicArray<int> setParent = IntArray(n, 0);
        DynamicArray<int> prevLeaf = IntArray(n, -1);
        DynamicArray<int> lastColumn = IntArray(n, -1);
        for (int j = 0; j < n; ++j) {
            delta[j] = numChildren[j] == 0 ? 1 : 0;
            setParent[j] = j;
        }
        for (int j = 0; j < n; ++j) {
            if (parent[j] >= 0) {
                --delta[parent[j]];
            }
            const int v = perm[j];
            for (int e = offsets[v]; e < offsets[v + 1]; ++e) {
                const int i = iperm[targets[e]];
                if (i <= j) {
                    continue;
                }
                if (lastColumn[i] < first[j]) {
                    // j is a leaf of row i's subtree.
                    ++delta[j];
                    const int jprev = prevLeaf[i];
                    if (jprev != -1) {
                        int q = jprev;
                        while (setParent[q] != q) {
                            const int grand = setParent[setParent[q]];
                            setParent[q] = grand;
                            q = grand;
                        }
                        --delta[q];
                    }
                    prevLeaf[i] = j;
                }
                lastColumn[i] = j;
            }
            // j is finished: its set joins its parent's.
            if (parent[j] >= 0) {
                setParent[j] = parent[j];
            }
        }
        for (int j = 0; j < n; ++j) {
            if (parent[j] >= 0) {
                delta[parent[j]] += delta[j];
            }
        }
    }

    // 4. Heaviest child last: each column's child with the largest count (lowest index among
    // equals) takes the positions right below it.
    {
        DynamicArray<int> desc = IntArray(n, 0);
        DynamicArray<int> heavy = IntArray(n, -1);
        for (int j = 0; j < n; ++j) {
            const int p = parent[j];
            if (p >= 0) {
                desc[p] += desc[j] + 1;
                if (heavy[p] == -1 || count[j] > count[heavy[p]]) {
                    heavy[p] = j;
                }
            }
        }
        DynamicArray<int> W = IntArray(n, 0);
        DynamicArray<int> freeTop = IntArray(n, 0);
        int top = n;
        for (int k = n - 1; k >= 0; --k) {
            const int p = parent[k];
            if (p < 0) {
                W[k] = top - 1;
                top -= desc[k] + 1;
            } else if (heavy[p] == k) {
                W[k] = W[p] - 1;
            } else {
                W[k] = freeTop[p] - 1;
                freeTop[p] -= desc[k] + 1;
            }
            freeTop[k] = W[k] - (heavy[k] >= 0 ? desc[heavy[k]] + 1 : 0);
        }
        DynamicArray<int> newParent = IntArray(n, -1);
        DynamicArray<int> newCount = IntArray(n, 0);
        for (int k = 0; k < n; ++k) {
            newParent[W[k]] = parent[k] < 0 ? -1 : W[parent[k]];
            newCount[W[k]] = count[k];
        }
        parent = std::move(newParent);
        count = std::move(newCount);
        RelabelOrdering(W, perm, iperm);
    }

    // 5. Fronts: a column joins the previous one's front when it is that column's parent and its
    // count is one less.
    DynamicArray<int> start;
    start.Reserve(16);
    DynamicArray<int> frontOf = IntArray(n, 0);
    start.push_back(0);
    for (int j = 1; j < n; ++j) {
        if (!(parent[j - 1] == j && count[j - 1] == count[j] + 1)) {
            start.push_back(j);
        }
        frontOf[j] = static_cast<int>(start.size()) - 1;
    }
    const int nf = static_cast<int>(start.size());
    start.push_back(n);
    DynamicArray<int> frontParent = IntArray(nf, -1);
    DynamicArray<int> frontSize = IntArray(nf, 0);
    for (int s = 0; s < nf; ++s) {
        const int last = start[s + 1] - 1;
        frontParent[s] = parent[last] < 0 ? -1 : frontOf[parent[last]];
        frontSize[s] = count[start[s]];
    }

    // 6. Front postorder, children by decreasing front size, by an explicit depth-first walk.
    DynamicArray<int> number = IntArray(nf, 0);
    {
        DynamicArray<int> childOffsets;
        DynamicArray<int> children;
        BuildChildren(frontParent, childOffsets, children);
        for (int s = 0; s < nf; ++s) {
            std::stable_sort(children.data() + childOffsets[s], children.data() + childOffsets[s + 1],
                             [&frontSize](int a, int b) { return frontSize[a] > frontSize[b]; });
        }
        DynamicArray<std::pair<int, int>> stack;
        stack.Reserve(16);
        stack.push_back({nf, childOffsets[nf]});
        int next = 0;
        while (!stack.empty()) {
            auto& [front, position] = stack.back();
            if (position < childOffsets[front + 1]) {
                const int child = children[position++];
                stack.push_back({child, childOffsets[child]});
            } else {
                if (front != nf) {
                    number[front] = next++;
                }
                stack.pop_back();
            }
        }
    }

    // 7. Final relabel: the fronts lie consecutively in the new order, each keeping its columns'
    // internal order.
    {
        DynamicArray<int> byNumber = IntArray(nf, 0);
        for (int s = 0; s < nf; ++s) {
            byNumber[number[s]] = s;
        }
        DynamicArray<int> newColumn = IntArray(n, 0);
        _frontColumns = IntArray(static_cast<size_t>(nf) + 1, 0);
        _parents = IntArray(nf, -1);
        _frontSizes = IntArray(nf, 0);
        int column = 0;
        for (int t = 0; t < nf; ++t) {
            const int s = byNumber[t];
            _frontColumns[t] = column;
            for (int c = start[s]; c < start[s + 1]; ++c) {
                newColumn[c] = column++;
            }
            _parents[t] = frontParent[s] < 0 ? -1 : number[frontParent[s]];
            _frontSizes[t] = frontSize[s];
        }
        _frontColumns[nf] = n;
        RelabelOrdering(newColumn, perm, iperm);
    }

    // 8. Heights and children lists in the final numbering.
    _heights = IntArray(static_cast<size_t>(nf) + 1, 0);
    for (int s = 0; s < nf; ++s) {
        const int p = _parents[s] < 0 ? nf : _parents[s];
        _heights[p] = std::max(_heights[p], _heights[s] + 1);
    }
    BuildChildren(_parents, _childOffsets, _children);
}

FrontRange EliminationTree::SubtreeRange(int front) const {
    int first = front;
    while (_childOffsets[first] != _childOffsets[first + 1]) {
        first = _children[_childOffsets[first]];
    }
    return {first, front + 1};
}

FactorMetrics EliminationTree::ComputeFactorMetrics(int blockSize) const {
    FactorMetrics metrics;
    const int nf = NumFronts();
    for (int s = 0; s < nf; ++s) {
        const double d = static_cast<double>(blockSize * FrontWidth(s));
        const double m = static_cast<double>(blockSize * _frontSizes[s]);
        const double f = m - d;
        metrics.flops += f * f * d + (2.0 / 3.0) * d * d * d + d * d * f;
        metrics.nonZeros += static_cast<size_t>(d * m - (d - 1.0) * d / 2.0);
    }
    return metrics;
}

SymbolicEliminationTree::SymbolicEliminationTree(const GraphView& graph, const Span<int>& perm,
                                                 const Span<int>& iperm)
    : EliminationTree(graph, perm, iperm) {
    const int nf = NumFronts();
    const int n = NumColumns();
    _rowOffsets.Resize(static_cast<size_t>(nf) + 1);
    for (int s = 0; s < nf; ++s) {
        _rowOffsets[s + 1] = _rowOffsets[s] + static_cast<size_t>(_frontSizes[s]);
    }
    _rowIndices.Resize(_rowOffsets[nf], -1);
    if (n == 0) {
        return;
    }
    DynamicArray<int> frontOf = IntArray(n, 0);
    for (int s = 0; s < nf; ++s) {
        for (int c = _frontColumns[s]; c < _frontColumns[s + 1]; ++c) {
            frontOf[c] = s;
        }
    }
    DynamicArray<size_t> fill(_rowOffsets);
    DynamicArray<int> marker = IntArray(nf, -1);
    const int* offsets = graph.offsets.data();
    const int* targets = graph.targets.data();
    // Adds row i to the fronts from front s up the tree, stopping below front u's ancestors.
    auto climb = [&](int s, int i, int u) {
        while (s >= 0 && s <= u && marker[s] != i) {
            // A front takes exactly its size in rows when the graph is symmetric.
            TARVO_ASSERT(fill[s] < _rowOffsets[s + 1]);
            _rowIndices[fill[s]++] = i;
            marker[s] = i;
            s = _parents[s];
        }
    };
    for (int i = 0; i < n; ++i) {
        const int u = frontOf[i];
        climb(u, i, u);
        const int v = perm[i];
        for (int e = offsets[v]; e < offsets[v + 1]; ++e) {
            const int k = iperm[targets[e]];
            if (k < i) {
                climb(frontOf[k], i, u);
            }
        }
    }
}

} // namespace tarvo
