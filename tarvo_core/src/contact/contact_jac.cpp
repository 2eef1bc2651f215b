#include "tarvo_core/contact/contact_jac.h"

#include <algorithm>
#include <cstring>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

void ContactJac::Resize(bool sharedIndexList, bool sharedValueRow, int32_t numValueColsPerRow,
                        int32_t numIndicesPerRow, int32_t numContacts) {
    TARVO_ASSERT(numIndicesPerRow >= 0 && numValueColsPerRow >= 0 && numContacts >= 0);
    sharedIndices = sharedIndexList;
    sharedValues = sharedValueRow;
    indicesPerRow = numIndicesPerRow;
    valueColsPerRow = numValueColsPerRow;
    nContacts = numContacts;
    const size_t indexLists = numContacts == 0 ? 0 : size_t(NumIndexLists());
    const size_t valueRows = numContacts == 0 ? 0 : size_t(NumValueRows());
    indices.ResizeUninitialized(indexLists * size_t(numIndicesPerRow));
    values.ResizeUninitialized(valueRows * size_t(numValueColsPerRow) * 3);
    groupsInitialized = false;
    UpdateViews();
}

void ContactJac::UpdateViews() {
    indexLists = {nContacts == 0 ? 0 : NumIndexLists(), indicesPerRow, indices.data()};
    valueColumns = {int32_t(values.size() / 3), values.data()};
}

Span<const IndexGroup> ContactJac::RowGroups(int32_t k) const {
    TARVO_ASSERT_MSG(groupsInitialized, "jac->groupsInitialized");
    const int32_t list = sharedIndices ? 0 : k;
    return {groupTable.data + int64_t(list) * groupTable.maxGroupsPerList, size_t(groupCounts[size_t(list)])};
}

void ContactJac::CompressIndices() {
    if (nContacts == 0) {
        groupsInitialized = true;
        return;
    }
    const int32_t numLists = NumIndexLists();
    TARVO_ASSERT(indices.size() >= size_t(numLists) * size_t(indicesPerRow));
    InlineFiloAllocator<16384> arena;
    {
        DynamicArray<DynamicArray<IndexGroup>> lists(&arena);
        lists.Reserve(size_t(numLists));
        int32_t maxGroups = 0;
        for (int32_t i = 0; i < numLists; ++i) {
            const Span<const int> list(indices.data() + int64_t(i) * indicesPerRow, size_t(indicesPerRow));
            lists.emplace_back(CreateIndexGroups(list, !sharedIndices, &arena));
            maxGroups = std::max(maxGroups, int32_t(lists.back().size()));
        }
        // Growing only when there is something to store keeps an empty table without storage.
        if (maxGroups > 0) {
            groups.Resize(size_t(numLists) * size_t(maxGroups));
        } else {
            groups.Clear();
        }
        groupCounts.ResizeUninitialized(size_t(numLists));
        groupTable = {numLists, maxGroups, groups.data()};
        for (int32_t i = 0; i < numLists; ++i) {
            const DynamicArray<IndexGroup>& list = lists[size_t(i)];
            groupCounts[size_t(i)] = int32_t(list.size());
            std::copy(list.begin(), list.end(), groups.data() + int64_t(i) * maxGroups);
        }
        // The lists go back to the arena, last first, before it is torn down.
        while (!lists.empty()) {
            lists.pop_back();
        }
    }
    groupsInitialized = true;
}

} // namespace tarvo
