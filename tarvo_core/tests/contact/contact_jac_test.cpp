/*
 * Checks how the index lists of a contact record are compressed into runs of consecutive indices.
 * A test sizes a record, writes its indices row by row, builds the groups and reads them back by
 * row. A group is written as position in the list, first index and length, so {2, 7, 3} covers
 * list entries 2 to 4 holding 7, 8, 9. Resize has to come before the indices are written and makes
 * earlier groups stale, so CompressIndices must run again before groups are read.
 */
#include <gtest/gtest.h>

#include <vector>

#include "tarvo_core/contact/contact_jac.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Groups = std::vector<IndexGroup>;
using V = std::vector<int>;

class ContactJacTest : public testing::LogCaptureTest {
protected:
    // A record of one index list per row (or one shared list) filled from lists.
    static ContactJac Filled(const std::vector<V>& lists, bool shared, int numContacts) {
        ContactJac jac;
        // Both lengths given to Resize come from the first list, so every list must be as long as
        // that one: the copy below writes each list whole into its row.
        const int rowLength = lists.empty() ? 0 : int(lists[0].size());
        jac.Resize(shared, false, rowLength, rowLength, numContacts);
        for (size_t i = 0; i < lists.size(); ++i) {
            std::copy(lists[i].begin(), lists[i].end(), jac.RowIndices(int(i)));
        }
        return jac;
    }
    static Groups RowGroups(const ContactJac& jac, int row) {
        const Span<const IndexGroup> g = jac.RowGroups(row);
        return Groups(g.begin(), g.end());
    }
};

// In row 0 the run 0 to 5 is cut into 0-2 and 3-5, and 9 stands alone. Row 1 has runs starting at
// 7, 2 and 40, which come out as 2, 7, 40, each still carrying the position where it stood in the
// list.
TEST_F(ContactJacTest, PerRowListsAreCutAfterThreeAndSortedByFirstIndex) {
    ContactJac jac = Filled({{0, 1, 2, 3, 4, 5, 9}, {7, 8, 2, 3, 40, 41, 42}}, false, 2);
    jac.CompressIndices();
    ASSERT_TRUE(jac.groupsInitialized);
    EXPECT_EQ(jac.groupTable.numLists, 2);
    EXPECT_EQ(jac.groupTable.maxGroupsPerList, 3);
    EXPECT_EQ(jac.groupTable.data, jac.groups.data());
    EXPECT_EQ(RowGroups(jac, 0), (Groups{{0, 0, 3}, {3, 3, 3}, {6, 9, 1}}));
    EXPECT_EQ(RowGroups(jac, 1), (Groups{{2, 2, 2}, {0, 7, 2}, {4, 40, 3}}));
}

// Repeated indices are not consecutive, so 5, 5, 5, 5 gives four groups of one. That row sets the
// stride of the table: 3 lists times 4 entries is 12, though only 2 + 2 + 4 = 8 groups exist.
TEST_F(ContactJacTest, ListsWithFewerGroupsUseTheHeadOfTheirTableRow) {
    ContactJac jac = Filled({{7, 8, 2, 3}, {0, 1, 2, 3}, {5, 5, 5, 5}}, false, 3);
    jac.CompressIndices();
    EXPECT_EQ(jac.groupTable.maxGroupsPerList, 4);
    EXPECT_EQ(jac.groups.size(), 12u);
    EXPECT_EQ((std::vector<int>(jac.groupCounts.begin(), jac.groupCounts.end())), (std::vector<int>{2, 2, 4}));
    EXPECT_EQ(RowGroups(jac, 0), (Groups{{2, 2, 2}, {0, 7, 2}}));
    EXPECT_EQ(RowGroups(jac, 1), (Groups{{0, 0, 3}, {3, 3, 1}}));
    // Table row 1 starts at the stride, not after row 0's two groups.
    EXPECT_EQ(jac.groups[4], (IndexGroup{0, 0, 3}));
    EXPECT_EQ(RowGroups(jac, 2).size(), 4u);
}

// A shared list is stored once however many contacts use it: 7 indices here, not 35. The limit of
// three does not apply to it, so 0 to 5 stays one group of six.
TEST_F(ContactJacTest, ASharedListKeepsLongRunsWholeAndServesEveryRow) {
    ContactJac jac = Filled({{0, 1, 2, 3, 4, 5, 9}}, true, 5);
    EXPECT_EQ(jac.indices.size(), 7u);
    EXPECT_EQ(jac.indexLists.numLists, 1);
    jac.CompressIndices();
    EXPECT_EQ(jac.groupTable.numLists, 1);
    EXPECT_EQ(jac.groupCounts.size(), 1u);
    for (int row = 0; row < 5; ++row) {
        EXPECT_EQ(RowGroups(jac, row), (Groups{{0, 0, 6}, {6, 9, 1}}));
    }
}

TEST_F(ContactJacTest, NoContactsOnlySetsTheFlag) {
    ContactJac jac = Filled({{3, 4, 5}}, false, 1);
    jac.CompressIndices();
    const Groups before = RowGroups(jac, 0);
    jac.Resize(false, false, 3, 3, 0);
    EXPECT_FALSE(jac.groupsInitialized);
    EXPECT_EQ(jac.indexLists.numLists, 0);
    // Without contacts there is nothing to regroup: the flag is set, but the table of the earlier
    // build stays, so groupTable.numLists is 1 while indexLists.numLists is 0.
    jac.CompressIndices();
    EXPECT_TRUE(jac.groupsInitialized);
    EXPECT_EQ(jac.groupTable.numLists, 1);
    EXPECT_EQ(jac.groupCounts.size(), 1u);
    EXPECT_EQ(Groups(jac.groups.begin(), jac.groups.begin() + 1), before);
}

TEST_F(ContactJacTest, EmptyListsGiveAnEmptyTable) {
    ContactJac jac;
    jac.Resize(false, false, 0, 0, 3);
    jac.CompressIndices();
    EXPECT_TRUE(jac.groupsInitialized);
    EXPECT_EQ(jac.groupTable.maxGroupsPerList, 0);
    EXPECT_TRUE(jac.groups.empty());
    EXPECT_EQ((std::vector<int>(jac.groupCounts.begin(), jac.groupCounts.end())), (std::vector<int>{0, 0, 0}));
}

TEST_F(ContactJacTest, ResizingFollowsTheSharedFlagsAndStalesTheGroups) {
    ContactJac jac = Filled({{0, 1, 2}, {6, 7, 8}}, false, 2);
    jac.CompressIndices();
    jac.Resize(false, true, 4, 3, 2);
    EXPECT_FALSE(jac.groupsInitialized);
    // Shared values are stored once, 12 for both contacts, and both rows point at the same block.
    // Unsharing below doubles that to 24 and puts row 1 twelve values further on.
    EXPECT_EQ(jac.values.size(), 12u);
    EXPECT_EQ(jac.valueColumns.numColumns, 4);
    EXPECT_EQ(jac.RowValues(1), jac.RowValues(0));
    jac.Resize(false, false, 4, 3, 2);
    EXPECT_EQ(jac.values.size(), 24u);
    EXPECT_EQ(jac.RowValues(1), jac.RowValues(0) + 12);
    EXPECT_EQ(jac.valueColumns.data, jac.values.data());
    EXPECT_EQ(jac.indexLists.data, jac.indices.data());
    EXPECT_FALSE(jac.HasBasis());
    // Indices written before a resize that keeps the sizes survive it; recompressing reads them.
    jac.CompressIndices();
    EXPECT_EQ(RowGroups(jac, 1), (Groups{{0, 6, 3}}));
}

// A refill after a build: equal lists keep the groups, any change regroups.
TEST_F(ContactJacTest, ARefillRegroupsOnlyWhatChanged) {
    struct Case {
        const char* name;
        std::vector<V> lists;
        bool shared;
        int contacts;
        Groups row0;
    };
    // Moving one index turns 3, 4, 5 into 3, 4 and 6, hence groups of two and one. The shared case
    // has the indices of the old row 0 but must still regroup, since the cut after three no longer
    // applies.
    const std::vector<Case> cases = {
        {"same lists", {{0, 1, 2, 3, 4, 5}, {9, 10, 11, 20, 21, 22}}, false, 2, {{0, 0, 3}, {3, 3, 3}}},
        {"one index moved", {{0, 1, 2, 3, 4, 6}, {9, 10, 11, 20, 21, 22}}, false, 2, {{0, 0, 3}, {3, 3, 2}, {5, 6, 1}}},
        {"fewer contacts", {{0, 1, 2, 3, 4, 5}}, false, 1, {{0, 0, 3}, {3, 3, 3}}},
        {"same list now shared", {{0, 1, 2, 3, 4, 5}}, true, 2, {{0, 0, 6}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContactJac jac = Filled({{0, 1, 2, 3, 4, 5}, {9, 10, 11, 20, 21, 22}}, false, 2);
        jac.CompressIndices();
        // Copied, as records are when their lists grow: the copy's table must be its own.
        ContactJac refilled = jac;
        const int rowLength = int(c.lists[0].size());
        refilled.Resize(c.shared, false, rowLength, rowLength, c.contacts);
        EXPECT_FALSE(refilled.groupsInitialized);
        for (size_t i = 0; i < c.lists.size(); ++i) {
            std::copy(c.lists[i].begin(), c.lists[i].end(), refilled.RowIndices(int(i)));
        }
        refilled.CompressIndices();
        ASSERT_TRUE(refilled.groupsInitialized);
        EXPECT_EQ(refilled.groupTable.data, refilled.groups.data());
        EXPECT_EQ(refilled.groupTable.numLists, c.shared ? 1 : c.contacts);
        EXPECT_EQ(RowGroups(refilled, 0), c.row0);
        // Row 1 holds the same list in both of these cases, so its groups must not depend on
        // whether row 0 changed.
        if (!c.shared && c.contacts == 2) {
            EXPECT_EQ(RowGroups(refilled, 1), (Groups{{0, 9, 3}, {3, 20, 3}}));
        }
    }
}

TEST_F(ContactJacTest, LongListsSpillTheArenaAndGiveTheSameGroups) {
    // Each list has 600 single-index runs: the temporaries outgrow the arena's stack block.
    V list;
    for (int i = 0; i < 600; ++i) {
        // Falling in steps of 4 from 2396 to 0, no index follows its predecessor by one, so each
        // is a group of its own. Sorting by first index reverses them: position 599 holds index 0
        // and comes first.
        list.push_back(4 * (599 - i));
    }
    ContactJac jac = Filled({list, list, list}, false, 3);
    jac.CompressIndices();
    EXPECT_EQ(jac.groupTable.maxGroupsPerList, 600);
    for (int row = 0; row < 3; ++row) {
        const Groups g = RowGroups(jac, row);
        ASSERT_EQ(g.size(), 600u);
        EXPECT_EQ(g.front(), (IndexGroup{599, 0, 1}));
        EXPECT_EQ(g.back(), (IndexGroup{0, 4 * 599, 1}));
    }
}

} // namespace
} // namespace tarvo
