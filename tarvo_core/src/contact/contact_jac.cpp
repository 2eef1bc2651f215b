#include "tarvo_core/contact/contact_jac.h"

#include <algorithm>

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
    const size_t listed = size_t(numLists) * size_t(indicesPerRow);
    // Newton refills the same contacts' lists at every assembly while the contact set holds.
    if (groupTable.numLists == numLists && groupedShared == sharedIndices && groupedIndices.size() == listed &&
        std::equal(indices.data(), indices.data() + listed, groupedIndices.data())) {
        groupTable.data = groups.data();
        groupsInitialized = true;
        return;
    }
    const bool cutAtThree = !sharedIndices;
    const auto list = [&](int32_t i) {
        return Span<const int>(indices.data() + int64_t(i) * indicesPerRow, size_t(indicesPerRow));
    };
    // Counted first, then written in place: this runs for every record after every detection, and
    // a rigid record's one list of six dofs is cheaper to count twice than to gather in lists.
    int32_t maxGroups = 0;
    for (int32_t i = 0; i < numLists; ++i) {
        maxGroups = std::max(maxGroups, CountIndexGroups(list(i), cutAtThree));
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
        // With no groups every list is empty and nothing is written through the empty table.
        groupCounts[size_t(i)] = WriteIndexGroups(list(i), cutAtThree, groups.data() + int64_t(i) * maxGroups);
    }
    groupedIndices.ResizeUninitialized(listed);
    std::copy(indices.data(), indices.data() + listed, groupedIndices.data());
    groupedShared = sharedIndices;
    groupsInitialized = true;
}

} // namespace tarvo
