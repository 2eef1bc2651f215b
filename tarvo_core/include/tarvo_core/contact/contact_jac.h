#pragma once

#include <cstdint>

#include "tarvo_core/export.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/index_groups.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The contact Jacobian of one actor side of a contact pair. Row k belongs to entry k of one
// detection result: the derivative of that entry's contact point (3 coordinates in the result's
// frame) with respect to the actor's degrees of freedom, stored as valueColsPerRow columns of 3
// floats. Each row's columns map to a list of indicesPerRow global dof indices, directly or, with
// a basis U (valueColsPerRow x indicesPerRow), as J_k U.
//
// Assembly scatters through the index groups, runs of consecutive dof indices, which
// CompressIndices builds once after every refill. A record is reused from pass to pass: its arrays
// keep their capacity and only growth allocates.
struct TARVO_CORE_API ContactJac {
    struct IndexListView {
        int32_t numLists = 0;
        int32_t indicesPerList = 0;
        const int* data = nullptr;
    };
    struct GroupTableView {
        int32_t numLists = 0;
        int32_t maxGroupsPerList = 0;
        const IndexGroup* data = nullptr;
    };
    struct ValueColumnsView {
        int32_t numColumns = 0;
        const float* data = nullptr;
    };
    // Column-major rows x cols; absent when rows * cols is 0.
    struct BasisView {
        int32_t rows = 0;
        int32_t cols = 0;
        const float* data = nullptr;
    };

    DynamicArray<int> indices;
    DynamicArray<IndexGroup> groups;
    DynamicArray<int> groupCounts;
    // The index lists the groups were built from: while a refill writes the same lists (the
    // contact set holds), CompressIndices keeps the groups.
    DynamicArray<int> groupedIndices;
    DynamicArray<float> values;
    IndexListView indexLists;
    GroupTableView groupTable;
    ValueColumnsView valueColumns;
    BasisView basis;
    bool groupsInitialized = false;
    bool groupedShared = false;
    bool sharedIndices = false;
    bool sharedValues = false;
    int32_t indicesPerRow = 0;
    int32_t valueColsPerRow = 0;
    int32_t nContacts = 0;

    // Sizes the record for a refill: one index list (and one value row) per contact, or a single
    // one with the matching shared flag. The arrays grow to fit without clearing what they held;
    // the views follow them and the groups are stale until CompressIndices runs again.
    void Resize(bool sharedIndexList, bool sharedValueRow, int32_t numValueColsPerRow, int32_t numIndicesPerRow,
                int32_t numContacts);

    int32_t NumIndexLists() const { return sharedIndices ? 1 : nContacts; }
    int32_t NumValueRows() const { return sharedValues ? 1 : nContacts; }
    bool HasBasis() const { return int64_t(basis.rows) * int64_t(basis.cols) != 0; }

    // The index list and the values of row k (list 0 and row 0 with the shared flags).
    const int* RowIndices(int32_t k) const { return indices.data() + (sharedIndices ? 0 : int64_t(k) * indicesPerRow); }
    int* RowIndices(int32_t k) { return indices.data() + (sharedIndices ? 0 : int64_t(k) * indicesPerRow); }
    const float* RowValues(int32_t k) const {
        return values.data() + (sharedValues ? 0 : int64_t(k) * valueColsPerRow * 3);
    }
    float* RowValues(int32_t k) { return values.data() + (sharedValues ? 0 : int64_t(k) * valueColsPerRow * 3); }
    // The groups of row k's list, groupCounts[list] of them, sorted by globalStart.
    Span<const IndexGroup> RowGroups(int32_t k) const;

    // Rebuilds the groups of every index list: runs of consecutive dof indices sorted by their
    // first index, cut after 3 indices (one node's x, y, z) in per-row lists and uncut in a shared
    // list, stored maxGroupsPerList apart. Sets groupsInitialized. With no contacts only the flag
    // changes. The runs are counted, then written straight into the table, with no temporaries;
    // lists equal to those of the last build keep its groups.
    void CompressIndices();

private:
    void UpdateViews();
};

} // namespace tarvo
