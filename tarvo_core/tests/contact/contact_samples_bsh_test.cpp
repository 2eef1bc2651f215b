/*
 * Tests a sphere hierarchy over contact samples, held as flat arrays in which node 0 is the root.
 * Nodes are appended under an existing parent or loaded from child ranges, and a node with a
 * sample is also entered in a map from sample to node. Update then computes centres and radii from
 * sample positions for the whole tree or one subtree, children first, because a parent's sphere is
 * built from theirs. Until Update reaches a node, its sphere holds whatever it was given.
 */
#include "tarvo_core/contact/contact_samples_bsh.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <utility>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Range = NdArray<int, 2>;
using Node = ContactSamplesBsh::NodeData;

template <typename T> std::vector<T> ToVector(const DynamicArray<T>& values) {
    return std::vector<T>(values.begin(), values.end());
}

std::vector<int> SampleIds(const ContactSamplesBsh& bsh) {
    std::vector<int> ids;
    for (const Node& node : bsh.GetNodesData()) {
        ids.push_back(node.sampleId);
    }
    return ids;
}

std::vector<std::vector<int32_t>> Children(const ContactSamplesBsh& bsh) {
    std::vector<std::vector<int32_t>> children;
    for (const DynamicArray<int32_t>& list : bsh.GetChildren()) {
        children.push_back(ToVector(list));
    }
    return children;
}

// Input of the loader: node i owns the entries of children from ranges[i][0] up to but not
// including ranges[i][1] and carries ids[i], negative for no sample. These node numbers differ
// from those of the hierarchy, where the root takes 0 and loaded nodes follow.
struct Arrays {
    std::vector<int> children;
    std::vector<Range> ranges;
    std::vector<int> ids;
    std::vector<int> roots;

    ContactSamplesBsh Load() { return ContactSamplesBsh::LoadFromNumpyArrays(children, ranges, ids, roots); }
};

class ContactSamplesBshTest : public testing::LogCaptureTest {
protected:
};

TEST_F(ContactSamplesBshTest, FreshHierarchyIsTheRootAlone) {
    const ContactSamplesBsh bsh;
    ASSERT_EQ(bsh.size(), 1);
    EXPECT_EQ(SampleIds(bsh), std::vector<int>{-1});
    EXPECT_EQ(ToVector(bsh.GetParents()), std::vector<int32_t>{-1});
    EXPECT_TRUE(bsh.GetChildren()[0].empty());
    EXPECT_TRUE(bsh.GetSampleToNode().empty());
}

TEST_F(ContactSamplesBshTest, AddNodeLinksParentAndSample) {
    ContactSamplesBsh bsh;
    // Sample 3 becomes node 2 and grows the map to four entries; sample 1 then fills an entry
    // already there with node 3. Samples without a node read -1, and children keep the order they
    // were added in.
    EXPECT_EQ(bsh.AddNode(Node{-1, 0, Vec3{}}, 0), 1);
    EXPECT_EQ(bsh.AddNode(Node{3, 0, Vec3{}}, 1), 2);
    EXPECT_EQ(bsh.AddNode(Node{1, 0, Vec3{}}, 0), 3);
    EXPECT_EQ(Children(bsh), (std::vector<std::vector<int32_t>>{{1, 3}, {2}, {}, {}}));
    EXPECT_EQ(ToVector(bsh.GetParents()), (std::vector<int32_t>{-1, 0, 1, 0}));
    EXPECT_EQ(ToVector(bsh.GetSampleToNode()), (std::vector<int32_t>{-1, 3, -1, 2}))
        << "grown to the largest id, not shrunk by a smaller one";
}

TEST_F(ContactSamplesBshTest, LoadNumbersNodesInDepthFirstPreOrder) {
    // Array nodes: 0 internal over 2 and 3; 1 leaf 7; 2 leaf 4; 3 id -7 over 4; 4 id -1 without
    // children (an empty range written backwards). Roots 0 then 1.
    Arrays a{{2, 3, 4}, {Range{0, 2}, Range{0, 0}, Range{2, 2}, Range{2, 3}, Range{3, 1}}, {-1, 7, 4, -7, -1}, {0, 1}};
    const ContactSamplesBsh bsh = a.Load();
    ASSERT_EQ(bsh.size(), 6);
    // Node 1 is array node 0, its subtree follows as nodes 2 to 4, and node 5 is array node 1.
    EXPECT_EQ(SampleIds(bsh), (std::vector<int>{-1, -1, 4, -1, -1, 7})) << "negative ids become -1";
    EXPECT_EQ(Children(bsh), (std::vector<std::vector<int32_t>>{{1, 5}, {2, 3}, {}, {4}, {}, {}}));
    EXPECT_EQ(ToVector(bsh.GetParents()), (std::vector<int32_t>{-1, 0, 1, 1, 3, 0}));
    // The largest id is 7, so the map has eight entries: sample 4 sits in node 2 and sample 7 in
    // node 5.
    EXPECT_EQ(ToVector(bsh.GetSampleToNode()), (std::vector<int32_t>{-1, -1, -1, -1, 2, -1, -1, 5}));

    // A loaded root may itself be a leaf; it becomes node 1 under the hierarchy's own root.
    Arrays leaf{{}, {Range{0, 0}}, {5}, {0}};
    const ContactSamplesBsh single = leaf.Load();
    EXPECT_EQ(single.size(), 2);
    EXPECT_EQ(ToVector(single.GetSampleToNode()), (std::vector<int32_t>{-1, -1, -1, -1, -1, 1}));
}

TEST_F(ContactSamplesBshTest, UpdateComputesSpheresChildrenFirst) {
    // The centre is the plain mean of the child centres, the radius the largest distance to a
    // child centre plus that child's radius. In the third case the mean of y = 0, 0, 3 is 1 and
    // the far leaf lies 2 away; the smallest enclosing sphere would have its centre at 1.5 and
    // radius 1.5.
    struct Case {
        const char* name;
        std::vector<Vec3> leaves; // leaf i carries sample i, under one internal node
        Vec3 center;
        float radius;
    };
    const std::vector<Case> cases = {
        {"two leaves", {Vec3{0, 0, 0}, Vec3{2, 0, 0}}, Vec3{1, 0, 0}, 1.0f},
        {"a third leaf in the middle", {Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{1, 0, 0}}, Vec3{1, 0, 0}, 1.0f},
        {"unweighted mean, not the enclosing sphere",
         {Vec3{0, 0, 0}, Vec3{0, 0, 0}, Vec3{0, 3, 0}},
         Vec3{0, 1, 0},
         2.0f},
        {"one leaf", {Vec3{1, 2, 2}}, Vec3{1, 2, 2}, 0.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ContactSamplesBsh bsh;
        // Radius 9 and centre (5, 5, 5) match no expected result, so a sphere that Update skips
        // shows up.
        const int inner = bsh.AddNode(Node{-1, 9, Vec3{5, 5, 5}}, 0);
        for (int i = 0; i < static_cast<int>(c.leaves.size()); ++i) {
            bsh.AddNode(Node{i, 9, Vec3{5, 5, 5}}, inner);
        }
        bsh.Update(c.leaves, 0);
        const Node& node = bsh.GetNodesData()[static_cast<size_t>(inner)];
        EXPECT_EQ(node.center, c.center);
        EXPECT_FLOAT_EQ(node.radius, c.radius);
        for (size_t i = 0; i < c.leaves.size(); ++i) {
            EXPECT_EQ(bsh.GetNodesData()[i + 2].center, c.leaves[i]);
            EXPECT_EQ(bsh.GetNodesData()[i + 2].radius, 0.0f);
        }
        EXPECT_EQ(bsh.GetNodesData()[0].center, c.center) << "the root over one child shares its centre";
        EXPECT_FLOAT_EQ(bsh.GetNodesData()[0].radius, c.radius);
    }
}

TEST_F(ContactSamplesBshTest, SampleNodeWithChildrenKeepsItsPositionAndReachesItsChildren) {
    ContactSamplesBsh bsh;
    const int top = bsh.AddNode(Node{0, 0, Vec3{}}, 0);
    const int inner = bsh.AddNode(Node{-1, 0, Vec3{}}, top);
    bsh.AddNode(Node{1, 0, Vec3{}}, inner);
    bsh.AddNode(Node{2, 0, Vec3{}}, inner);
    bsh.AddNode(Node{3, 0, Vec3{}}, top);
    // The inner node gets centre (5, 0, 0) and radius 1 from samples 1 and 2. The top node stays
    // at sample 0 instead of moving to the mean of its children, and its radius is the larger of 5
    // + 1 and 1 + 0.
    const std::vector<Vec3> positions = {Vec3{0, 0, 0}, Vec3{4, 0, 0}, Vec3{6, 0, 0}, Vec3{0, -1, 0}};
    bsh.Update(positions, 0);
    const Node& node = bsh.GetNodesData()[static_cast<size_t>(top)];
    EXPECT_EQ(node.center, (Vec3{0, 0, 0}));
    EXPECT_FLOAT_EQ(node.radius, 6.0f) << "5 to the inner centre plus its radius 1";
    EXPECT_FLOAT_EQ(bsh.GetNodesData()[static_cast<size_t>(inner)].radius, 1.0f);
}

TEST_F(ContactSamplesBshTest, UpdateOfASubtreeLeavesTheRestAlone) {
    // Subtrees interleaved in numbering: node 1 owns nodes 3 and 5, node 2 owns node 4.
    ContactSamplesBsh bsh;
    const Vec3 stale{9, 9, 9};
    bsh.AddNode(Node{-1, 7, stale}, 0);
    bsh.AddNode(Node{-1, 7, stale}, 0);
    bsh.AddNode(Node{0, 7, stale}, 1);
    bsh.AddNode(Node{1, 7, stale}, 2);
    bsh.AddNode(Node{2, 7, stale}, 1);
    const std::vector<Vec3> positions = {Vec3{0, 0, 0}, Vec3{3, 3, 3}, Vec3{0, 4, 0}};
    // Node 4 lies between nodes 3 and 5 but is not in this subtree, so the update has to follow
    // child links; a sweep over a range of indices would overwrite it. Samples 0 and 2 at y = 0
    // and 4 give centre 2 and radius 2.
    bsh.Update(positions, 1);
    const DynamicArray<Node>& nodes = bsh.GetNodesData();
    EXPECT_EQ(nodes[1].center, (Vec3{0, 2, 0}));
    EXPECT_FLOAT_EQ(nodes[1].radius, 2.0f);
    EXPECT_EQ(nodes[3].center, positions[0]);
    EXPECT_EQ(nodes[5].center, positions[2]);
    for (const size_t untouched : {size_t{2}, size_t{4}}) {
        EXPECT_EQ(nodes[untouched].center, stale) << untouched;
        EXPECT_EQ(nodes[untouched].radius, 7.0f) << untouched;
    }
    EXPECT_EQ(nodes[0].center, (Vec3{0, 0, 0})) << "the root, an ancestor, keeps its sphere";
    EXPECT_EQ(nodes[0].radius, 0.0f);
}

TEST_F(ContactSamplesBshTest, ChildlessInternalNodeSitsAtTheOriginWithRadiusZero) {
    Arrays empty{{}, {}, {}, {}};
    ContactSamplesBsh bsh = empty.Load();
    ASSERT_EQ(bsh.size(), 1);
    // With no children there is no mean to take, and dividing by the child count would be a
    // division by zero, so the sphere has to fall back to the origin.
    bsh.Update(Span<const Vec3>(), 0);
    EXPECT_EQ(bsh.GetNodesData()[0].center, (Vec3{0, 0, 0}));
    EXPECT_EQ(bsh.GetNodesData()[0].radius, 0.0f);
}

TEST_F(ContactSamplesBshTest, DeepChainLoadsAndUpdatesWithoutRecursion) {
    // Deep enough that one stack frame per level would overflow the thread's stack.
    constexpr int kDepth = 400000;
    Arrays chain;
    std::vector<Vec3> positions;
    for (int i = 0; i < kDepth; ++i) {
        // Array node i has the one child i + 1, found at children[i]; the last node has an empty
        // range.
        chain.ranges.push_back(i + 1 < kDepth ? Range{i, i + 1} : Range{0, 0});
        if (i + 1 < kDepth) {
            chain.children.push_back(i + 1);
        }
        chain.ids.push_back(i);
        positions.push_back(Vec3{static_cast<float>(i), 0, 0});
    }
    chain.roots = {0};
    ContactSamplesBsh bsh = chain.Load();
    ASSERT_EQ(bsh.size(), kDepth + 1);
    EXPECT_EQ(bsh.GetParents()[kDepth], kDepth - 1);
    bsh.Update(positions, 0);
    // Each node keeps its own sample at x = i and reaches one unit further than its child, so the
    // radius grows from 0 at the end of the chain to 399999 at node 1. A float holds whole numbers
    // of that size exactly, so no tolerance is needed.
    EXPECT_EQ(bsh.GetNodesData()[1].radius, static_cast<float>(kDepth - 1));
    EXPECT_EQ(bsh.GetNodesData()[kDepth].center, positions.back());
}

TEST_F(ContactSamplesBshTest, CopiesAreIndependentAndMovesEmptyTheSource) {
    Arrays a{{1, 2}, {Range{0, 2}, Range{0, 0}, Range{0, 0}}, {-1, 0, 1}, {0}};
    ContactSamplesBsh original = a.Load();
    ContactSamplesBsh copy = original;
    const std::vector<Vec3> positions = {Vec3{0, 0, 0}, Vec3{2, 0, 0}};
    copy.Update(positions, 0);
    EXPECT_FLOAT_EQ(copy.GetNodesData()[1].radius, 1.0f);
    // The update of the copy must not reach the original, whose radius stays at the 0 it was
    // loaded with.
    EXPECT_EQ(original.GetNodesData()[1].radius, 0.0f);
    EXPECT_EQ(Children(copy), Children(original));

    ContactSamplesBsh moved = std::move(original);
    EXPECT_EQ(moved.size(), 4);
    // A moved-from hierarchy has no nodes at all, not even the root a fresh one starts with, so
    // its size is 0 rather than 1.
    EXPECT_EQ(original.size(), 0);
    EXPECT_TRUE(original.GetSampleToNode().empty());
    ContactSamplesBsh assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.size(), 4);
    EXPECT_EQ(moved.size(), 0);
}

TEST_F(ContactSamplesBshTest, InvalidParentAndMalformedArraysAssert) {
    // The patterns below are matched against stderr, so the handler that prints there must be set
    // before the death tests run.
    testing::InstallStderrAssertHandler();
    EXPECT_EXIT(
        {
            ContactSamplesBsh bsh;
            bsh.AddNode(Node{}, bsh.size());
        },
        ::testing::KilledBySignal(SIGTRAP),
        "parentIdx >= 0 && parentIdx < isize\\(_nodesData\\) \\| Invalid parent index\\. \\| "
        "tarvo_core/include/tarvo_core/contact/contact_samples_bsh");
    EXPECT_EXIT(ContactSamplesBsh().AddNode(Node{}, -1), ::testing::KilledBySignal(SIGTRAP), "Invalid parent index");
    // Nodes 0 and 1 are each other's child; followed without this check, the links would never
    // end.
    EXPECT_EXIT((Arrays{{1, 0}, {Range{0, 1}, Range{1, 2}}, {0, 1}, {0}}.Load()), ::testing::KilledBySignal(SIGTRAP),
                "BSH node is reachable more than once\\.");
    EXPECT_EXIT((Arrays{{2}, {Range{0, 1}, Range{0, 0}}, {0, 1}, {0}}.Load()), ::testing::KilledBySignal(SIGTRAP),
                "BSH node index out of range\\.");
}

TEST_F(ContactSamplesBshTest, AssertionHandlerThatContinuesLeavesTheHierarchyIntact) {
    std::vector<std::string> reported;
    // Returning false lets the code go on after a failed assertion, so it has to cope with the bad
    // input: AddNode returns -1 and adds nothing, not even a map entry for sample 4. The load
    // falls back to the root alone, since the range 0 to 5 exceeds the single child entry.
    assert_impl::SetOnAssertFn([&](const char*, const char* message, const char*, int) {
        reported.emplace_back(message);
        return false;
    });
    ContactSamplesBsh bsh;
    EXPECT_EQ(bsh.AddNode(Node{4, 0, Vec3{}}, 3), -1);
    EXPECT_EQ(bsh.size(), 1);
    EXPECT_TRUE(bsh.GetSampleToNode().empty());
    Arrays ranges{{1}, {Range{0, 5}, Range{0, 0}}, {0, 1}, {0}};
    EXPECT_EQ(ranges.Load().size(), 1);
    EXPECT_EQ(reported, (std::vector<std::string>{"Invalid parent index.", "BSH children range out of range."}));
}

} // namespace
} // namespace tarvo
