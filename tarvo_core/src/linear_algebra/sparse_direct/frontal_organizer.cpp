// Costs, workspace peaks, relative indices and runs of a front tree, and the branch split.

#include "tarvo_core/linear_algebra/sparse_direct/frontal_organizer.h"

#include <algorithm>
#include <utility>

namespace tarvo {

// Prepares what the numeric factorisation needs to know about each front before any values are
// touched. One ascending pass sums costs and workspace peaks from children into parents, with an
// extra entry at index nf that stands for a root above all trees. The update rows of each front
// are then translated into positions in its parent's row list and compressed into runs, which
// extend-add reads. PickBranches later uses the accumulated work to cut the tree into subtrees
// that can run independently, so it relies on the constructor's sums.
FrontalOrganizer::FrontalOrganizer(const SymbolicEliminationTree& tree, size_t panelWidth, size_t blockSize)
    : _panelWidth(panelWidth), _blockSize(blockSize) {
    const int nf = tree.NumFronts();
    const size_t B = panelWidth;
    _frontCosts.Resize(static_cast<size_t>(nf) + 1);
    DynamicArray<size_t> firstPeak;
    firstPeak.Resize(static_cast<size_t>(nf) + 1);
    for (int s = 0; s < nf; ++s) {
        const double k = tree.FrontWidth(s);
        const size_t rows = tree._rowOffsets[s + 1] - tree._rowOffsets[s];
        const double l = static_cast<double>(rows) - k;
        FrontCost& cost = _frontCosts[s];
        cost.factorFlops += (2.0 / 3.0) * k * k * k + k * k * l + l * l * k;
        cost.branchWork += 3.0 * k * k * k + 2.0 * k * k * l + l * l * k;
        // An update matrix is a lower trapezoid of tiles: a first one of width u % B, then q tiles
        // of width B. For blockSize 3, 5 update rows and B = 6, u = 15 gives 3 * 15 + 36 * 3 = 153
        // entries, which is 15x3 + 12x6 + 6x6.
        const size_t u = blockSize * (rows - static_cast<size_t>(tree.FrontWidth(s)));
        const size_t q = u / B;
        const size_t r = u % B;
        cost.updateSize = r * u + B * B * q * (q + 1) / 2;
        // The first child runs before this front's update matrix is placed, so its peak counts
        // alone. Later children run while that matrix is already held, so their largest peak is
        // added to updateSize.
        cost.peakWorkspace = std::max(firstPeak[s], cost.updateSize + cost.peakWorkspace);
        const int p = tree._parents[s] < 0 ? nf : tree._parents[s];
        _frontCosts[p].factorFlops += cost.factorFlops;
        _frontCosts[p].branchWork += cost.branchWork;
        if (firstPeak[p] == 0) {
            firstPeak[p] = cost.peakWorkspace;
        } else {
            _frontCosts[p].peakWorkspace = std::max(_frontCosts[p].peakWorkspace, cost.peakWorkspace);
        }
    }

    // Relative indices: the update rows of every front, converted to positions in the parent's row
    // list when the parent is visited.
    const size_t totalRows = tree._rowIndices.size();
    // Each column is a pivot of exactly one front, so removing NumColumns from the row total
    // leaves the number of update rows.
    GraphBuilder builder(nf, static_cast<int>(totalRows - static_cast<size_t>(tree.NumColumns())));
    for (int s = 0; s < nf; ++s) {
        const int* rows = tree._rowIndices.data();
        builder.PushBack(rows + tree._rowOffsets[s] + tree.FrontWidth(s), rows + tree._rowOffsets[s + 1]);
    }
    _relativeIndices = std::move(builder).Finish();
    DynamicArray<int> pos;
    pos.Resize(static_cast<size_t>(tree.NumColumns()), -1);
    for (int t = nf - 1; t >= 0; --t) {
        const Span<const int> rows = tree.FrontRows(t);
        for (size_t i = 0; i < rows.size(); ++i) {
            pos[rows[i]] = static_cast<int>(i);
        }
        for (int c = tree._childOffsets[t]; c < tree._childOffsets[t + 1]; ++c) {
            const Span<int> childRow = _relativeIndices.Row(tree._children[c]);
            for (int& entry : childRow) {
                entry = pos[entry];
            }
        }
        // Only the entries set for this front are reset, which avoids clearing the whole array per
        // front.
        for (const int row : rows) {
            pos[row] = -1;
        }
    }

    // Runs of consecutive positions.
    _runOffsets.Reserve(static_cast<size_t>(nf) + 1);
    _runOffsets.push_back(0);
    _runs.Reserve(2 * static_cast<size_t>(nf));
    for (int s = 0; s < nf; ++s) {
        _runOffsets.push_back(static_cast<int>(_runs.size()));
        const Span<const int> row = std::as_const(_relativeIndices).Row(s);
        const int m = static_cast<int>(row.size());
        if (m == 0) {
            continue;
        }
        // The fields are the child position, the parent position and the length: row {2, 3, 5}
        // gives the runs {0, 2, 2} and {2, 5, 1}.
        IndexRun run{0, row[0], 1};
        for (int j = 1; j < m; ++j) {
            if (row[j] == row[j - 1] + 1) {
                ++run.length;
            } else {
                _runs.push_back(run);
                run = IndexRun{j, row[j], 1};
            }
        }
        _runs.push_back(run);
        _runOffsets.back() = static_cast<int>(_runs.size());
    }
}

BranchSelection FrontalOrganizer::PickBranches(const SymbolicEliminationTree& tree, int root, int threads) const {
    BranchSelection selection;
    if (threads < 1) {
        return selection;
    }
    const int nf = tree.NumFronts();
    // Entry nf holds the work of the whole forest. With a total of 800 and 4 threads, a subtree of
    // work 100 or less stays whole, and a heavier one is replaced by its children.
    const double threshold = _frontCosts[nf].branchWork / (2.0 * threads);
    DynamicArray<int> branches;
    branches.Reserve(2 * static_cast<size_t>(threads));
    DynamicArray<int> stack;
    stack.Reserve(16);
    stack.push_back(root);
    while (!stack.empty()) {
        const int e = stack.back();
        stack.pop_back();
        const bool leaf = tree._childOffsets[e] == tree._childOffsets[e + 1];
        if (_frontCosts[e].branchWork <= threshold || leaf) {
            branches.push_back(e);
        } else {
            ++selection.splitCount;
            for (int c = tree._childOffsets[e]; c < tree._childOffsets[e + 1]; ++c) {
                stack.push_back(tree._children[c]);
            }
        }
    }
    selection.branches.Reserve(branches.size());
    for (const int b : branches) {
        selection.branches.push_back(b);
    }
    return selection;
}

} // namespace tarvo
