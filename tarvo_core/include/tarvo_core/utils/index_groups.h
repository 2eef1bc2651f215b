#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// A run of consecutive indices in an index list: positions localStart + k hold globalStart + k for
// k below count (at least 1).
struct IndexGroup {
    int32_t localStart = 0;
    int32_t globalStart = 0;
    int32_t count = 0;

    friend bool operator==(const IndexGroup&, const IndexGroup&) = default;
};

// The runs of consecutive indices of the list, sorted by globalStart (order among equal starts,
// possible only when the list repeats an index, unspecified). With cutAtThree no run is longer
// than 3, so node degrees of freedom that start at multiples of 3 split on node boundaries.
TARVO_CORE_API DynamicArray<IndexGroup> CreateIndexGroups(Span<int const> indices, bool cutAtThree,
                                                          Allocator* allocator);

// The number of runs CreateIndexGroups makes of the list.
TARVO_CORE_API int32_t CountIndexGroups(Span<int const> indices, bool cutAtThree);

// CreateIndexGroups's runs, in its order, written to out, which has room for CountIndexGroups of
// them; returns their number.
TARVO_CORE_API int32_t WriteIndexGroups(Span<int const> indices, bool cutAtThree, IndexGroup* out);

// Scatters a dense local matrix into an operator through row and column groups:
//     A(rg.globalStart + i, cg.globalStart + j) += local(rg.localStart + i, cg.localStart + j)
// for every row group rg, column group cg, i < rg.count and j < cg.count. Groups with a count of 0
// or less add nothing. The sparse kinds need rows sorted without repeats (as the sparsity builders
// make them) that store every target entry, and column groups sorted by globalStart (as
// CreateIndexGroups gives them); a target entry the pattern does not store is asserted and its run
// skipped, so nothing is written outside the values. Different tasks may scatter into one A only
// for disjoint target rows.
TARVO_CORE_API void MatAddSubBlocks(const SparseMatrixView<real>& A, Span<IndexGroup const> rowGroups,
                                    Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local);
TARVO_CORE_API void MatAddSubBlocks(const BlockSparseMatrixView<real, 3>& A, Span<IndexGroup const> rowGroups,
                                    Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local);
TARVO_CORE_API void MatAddSubBlocks(const BlockSparseMatrixView<real, 4>& A, Span<IndexGroup const> rowGroups,
                                    Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local);
TARVO_CORE_API void MatAddSubBlocks(const DenseMatrixView& A, Span<IndexGroup const> rowGroups,
                                    Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local);
TARVO_CORE_API void MatAddSubBlocks(MatrixViewVariant& A, Span<IndexGroup const> rowGroups,
                                    Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local);

} // namespace tarvo
