/*
 * Checks the manager that keeps, for each contact sample, a past distance as an anchor and uses it
 * to skip samples that are still far away. The constructor takes over a sphere hierarchy; Update
 * records distances, ages the anchors and refits the spheres to the new positions.
 * EvaluateSdfLowerBound turns an anchor into a bound for a node, and ComputeActiveBoundaryFaces
 * walks the hierarchy with such bounds, then cuts the result to a budget and weights it. Before
 * the first Update the anchors hold minus infinity, so nothing can be skipped.
 */
#include "tarvo_core/rom/dynamic_sample_mesh_bsh_manager.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::rom::hyper {
namespace {

using Vec3 = NdArray<float, 3>;
using Node = ContactSamplesBsh::NodeData;

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Copies into a std::vector, so that results can be compared with, and printed beside, literal
// lists.
template <typename T> std::vector<T> ToVector(const DynamicArray<T>& values) {
    return std::vector<T>(values.begin(), values.end());
}

// The root over `count` leaves, leaf k carrying sample k and standing at (k, 0, 0).
struct FlatHierarchy {
    // A new hierarchy already has its root as node 0, so leaf k becomes node k + 1. Tests that
    // read node data by index rely on that shift.
    explicit FlatHierarchy(int count) {
        for (int k = 0; k < count; ++k) {
            bsh.AddNode(Node{k, 0.0f, {}}, 0);
            positions.push_back(Vec3{float(k), 0.0f, 0.0f});
        }
    }
    ContactSamplesBsh bsh;
    std::vector<Vec3> positions;
};

class DynamicSampleMeshBshManagerTest : public testing::LogCaptureTest {};

TEST_F(DynamicSampleMeshBshManagerTest, AnEmptyHierarchyIsRefused) {
    // The recorder has to be in place before the constructor runs. It collects the failed
    // assertion, and the test goes on to inspect it.
    auto& reports = testing::RecordAssertions();
    ContactSamplesBsh source;
    // A default hierarchy holds a root and is not empty. Moving it away is what leaves the source
    // with size 0.
    ContactSamplesBsh taken(std::move(source));
    ASSERT_EQ(source.size(), 0);
    const DynamicSampleMeshBshManager manager(std::move(source), SdfLowerBoundAnchorSelection::OwnSample);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "_bsh.size() > 0");
    EXPECT_EQ(reports[0].message, "BSH must not be empty.");
}

TEST_F(DynamicSampleMeshBshManagerTest, AFreshManagerCollectsEveryFaceAtWeightOne) {
    FlatHierarchy h(5);
    DynamicSampleMeshBshManager manager(std::move(h.bsh), SdfLowerBoundAnchorSelection::SiblingsAndAncestors);
    EXPECT_EQ(h.bsh.size(), 0) << "the hierarchy is taken over";
    // Even a threshold of -1e30 is above minus infinity, so samples without a recorded distance
    // are collected whatever the threshold. The budget of 100 exceeds the five samples and leaves
    // the weights at 1.
    manager.ComputeActiveBoundaryFaces(100, -1e30f);
    // Depth first, the last child first.
    EXPECT_EQ(ToVector(manager.GetActiveBoundaryFaces()), (std::vector<int32_t>{4, 3, 2, 1, 0}));
    EXPECT_EQ(ToVector(manager.GetActiveBoundaryFaceWeights()), std::vector<float>(5, 1.0f));
}

TEST_F(DynamicSampleMeshBshManagerTest, UpdateRecordsOnlyFiniteDistancesAgesEveryAnchorAndRefits) {
    FlatHierarchy h(4);
    DynamicSampleMeshBshManager manager(std::move(h.bsh), SdfLowerBoundAnchorSelection::OwnSample);
    std::vector<Vec3> moved = h.positions;
    moved[3] = Vec3{3.0f, 4.0f, 0.0f};
    const std::vector<int> listed = {0, 1, 2};
    // Sample 3 has a distance of 7 but is not listed, so that value must be ignored. Sample 1 is
    // listed with a NaN, which must not be recorded either.
    const std::vector<float> distances = {2.0f, kNaN, 50.0f, 7.0f};
    // The arguments after the distances are the time 2.0, the drift rate 0.25 and the far distance
    // 10. An anchor that is not renewed drifts by (2 - 0) x 0.25 = 0.5, counting from time 0 for a
    // fresh manager.
    manager.Update(moved, listed, distances, 2.0, 0.25f, 10.0f);

    // This is a reference on purpose: the checks after the second Update read the same anchors
    // again through it.
    const auto& anchors = manager.GetSampleAnchors();
    ASSERT_EQ(anchors.size(), 4u);
    EXPECT_EQ(anchors[0].sdfValue, 2.0f);
    EXPECT_EQ(anchors[0].time, 2.0);
    // Recording a distance resets the drift to 0, so the ageing of this same call does not count
    // against the new value.
    EXPECT_EQ(anchors[0].drift, 0.0f);
    EXPECT_EQ(anchors[2].sdfValue, 10.0f) << "capped at the far distance";
    EXPECT_EQ(anchors[1].sdfValue, -kInf) << "a NaN distance records nothing";
    EXPECT_EQ(anchors[1].drift, 0.5f) << "but still ages the anchor";
    EXPECT_EQ(anchors[3].sdfValue, -kInf) << "not listed";
    EXPECT_EQ(manager.GetLastUpdateTime(), 2.0);

    // The spheres follow the new positions: the root is centred on the mean of its leaves.
    const auto& nodes = manager.GetBsh().GetNodesData();
    EXPECT_FLOAT_EQ(nodes[4].center[1], 4.0f);
    EXPECT_FLOAT_EQ(nodes[0].center[0], 1.5f);
    EXPECT_FLOAT_EQ(nodes[0].center[1], 1.0f);
    // The leaves at x = 0, 1, 2, 3 with the last at y = 4 have their mean at (1.5, 1). The
    // farthest is (3, 4), which is 1.5 and 3 away, so the radius is sqrt(2.25 + 9).
    EXPECT_FLOAT_EQ(nodes[0].radius, std::sqrt(1.5f * 1.5f + 9.0f));

    // Drift grows by (time - previous time) x rate; an infinite distance leaves the anchor too.
    const std::vector<float> again = {kInf, -kInf, 1.0f, 7.0f};
    // Four time units at rate 0.5 add 2: anchor 0 goes from 0 to 2, anchors 1 and 3 go from 0.5 to
    // 2.5. Anchor 2 gets a new distance and starts again at 0. Positive infinity is not capped to
    // the far distance but leaves the old value.
    manager.Update(moved, listed, again, 6.0, 0.5f, 10.0f);
    EXPECT_EQ(anchors[0].sdfValue, 2.0f);
    EXPECT_EQ(anchors[0].drift, 2.0f);
    EXPECT_EQ(anchors[1].drift, 2.5f);
    EXPECT_EQ(anchors[2].sdfValue, 1.0f);
    EXPECT_EQ(anchors[2].drift, 0.0f);
    EXPECT_EQ(anchors[3].drift, 2.5f);
}

TEST_F(DynamicSampleMeshBshManagerTest, BoundsComeFromTheSelectedAnchors) {
    // Root 0 -> inner 1 -> leaves 2 (sample 0), 3 (sample 1); inner 1 also carries no sample, so
    // a leaf's ancestors are reached through a sample-carrying sibling only.
    ContactSamplesBsh bsh;
    const int inner = bsh.AddNode(Node{-1, 0.0f, {}}, 0);
    bsh.AddNode(Node{0, 0.0f, {}}, inner);
    bsh.AddNode(Node{1, 0.0f, {}}, inner);
    const std::vector<Vec3> positions = {Vec3{0, 0, 0}, Vec3{3, 4, 0}};
    // Only sample 0 is recorded, so node 3, which carries sample 1, has no distance of its own.
    // This makes it show which other anchors a selection allows.
    const std::vector<int> listed = {0};
    const std::vector<float> distances = {5.0f, 0.0f};

    // The two samples are 5 apart, and a distance can fall by at most the distance moved. Sample
    // 0's value of 5 thus gives node 3 the bound 5 - 5 = 0 when siblings may be used, and minus
    // infinity when they may not.
    for (const auto& [selection, siblingBound] :
         std::vector<std::pair<SdfLowerBoundAnchorSelection, float>>{{SdfLowerBoundAnchorSelection::OwnSample, -kInf},
                                                                     {SdfLowerBoundAnchorSelection::Ancestors, -kInf},
                                                                     {SdfLowerBoundAnchorSelection::SiblingsAndAncestors,
                                                                      0.0f}}) {
        // Each selection gets its own copy of the hierarchy, because the constructor takes over
        // what it is given and would leave nothing for the next round.
        DynamicSampleMeshBshManager manager{ContactSamplesBsh(bsh), selection};
        manager.Update(positions, listed, distances, 0.0, 0.0f, 100.0f);
        // Sample 0's own anchor at its own position: exactly its value.
        EXPECT_EQ(manager.EvaluateSdfLowerBound(2, positions[0]), 5.0f);
        // Node 3 has no recorded anchor; with siblings it borrows sample 0's, 5 away.
        EXPECT_EQ(manager.EvaluateSdfLowerBound(3, positions[1]), siblingBound) << int(selection);
        EXPECT_EQ(manager.EvaluateSdfLowerBound(0, positions[0]), -kInf) << "the root has no bound";
    }

    // With Ancestors, a leaf under a sample-carrying node takes that node's anchor.
    ContactSamplesBsh chain;
    const int carrier = chain.AddNode(Node{0, 0.0f, {}}, 0);
    chain.AddNode(Node{1, 0.0f, {}}, carrier);
    DynamicSampleMeshBshManager manager{std::move(chain), SdfLowerBoundAnchorSelection::Ancestors};
    manager.Update(positions, listed, distances, 0.0, 0.0f, 100.0f);
    // The query point lies 1 away from the carrier's anchor, so its value of 5 becomes 5 - 1 = 4.
    EXPECT_EQ(manager.EvaluateSdfLowerBound(2, Vec3{0, 0, 1}), 4.0f);
}

TEST_F(DynamicSampleMeshBshManagerTest, AFaceIsCollectedWithinItsBoundAndFarSubtreesAreSkipped) {
    FlatHierarchy h(2);
    DynamicSampleMeshBshManager manager(std::move(h.bsh), SdfLowerBoundAnchorSelection::OwnSample);
    const std::vector<int> listed = {0, 1};
    const std::vector<float> distances = {5.0f, 20.0f};
    manager.Update(h.positions, listed, distances, 0.0, 0.0f, 100.0f);
    // A bound equal to the threshold still counts as within it: sample 0 at 5 is collected at 5.0
    // and dropped at 4.9, while sample 1 at 20 is left out both times.
    manager.ComputeActiveBoundaryFaces(10, 5.0f);
    EXPECT_EQ(ToVector(manager.GetActiveBoundaryFaces()), std::vector<int32_t>{0});
    manager.ComputeActiveBoundaryFaces(10, 4.9f);
    EXPECT_TRUE(manager.GetActiveBoundaryFaces().empty());
    EXPECT_TRUE(manager.GetActiveBoundaryFaceWeights().empty());

    // A far sample-carrying inner node prunes its whole subtree, even a child that would qualify.
    ContactSamplesBsh deep;
    const int far = deep.AddNode(Node{0, 0.0f, {}}, 0);
    deep.AddNode(Node{1, 0.0f, {}}, far);
    DynamicSampleMeshBshManager pruned(std::move(deep), SdfLowerBoundAnchorSelection::OwnSample);
    // Both samples share one position, so the spheres have radius 0 and do not loosen the bounds.
    // The inner node at 50 is then beyond the threshold of 1, although its child at 0 would pass.
    const std::vector<Vec3> same = {Vec3{0, 0, 0}, Vec3{0, 0, 0}};
    const std::vector<float> mixed = {50.0f, 0.0f};
    pruned.Update(same, listed, mixed, 0.0, 0.0f, 100.0f);
    pruned.ComputeActiveBoundaryFaces(10, 1.0f);
    EXPECT_TRUE(pruned.GetActiveBoundaryFaces().empty());
}

TEST_F(DynamicSampleMeshBshManagerTest, OverBudgetKeepsAFixedRandomSubsetWeightedUp) {
    FlatHierarchy h(10);
    DynamicSampleMeshBshManager manager(std::move(h.bsh), SdfLowerBoundAnchorSelection::OwnSample);
    // No Update has run, so all ten samples are collected before the budget of 4 applies.
    manager.ComputeActiveBoundaryFaces(4, 0.0f);
    // Collected 9, 8, ..., 0, then a partial shuffle driven by xorshift (13, 17, 5) from
    // 0x9e3779b1: the draws 1361921809, 3224134966, 3722112275, 2405525711 pick these.
    const std::vector<int32_t> expected = {0, 4, 8, 5};
    EXPECT_EQ(ToVector(manager.GetActiveBoundaryFaces()), expected);
    // Four of ten are kept, so each counts for 10 / 4 = 2.5 and the weights still add up to 10.
    EXPECT_EQ(ToVector(manager.GetActiveBoundaryFaceWeights()), std::vector<float>(4, 2.5f));
    for (int repeat = 0; repeat < 3; ++repeat) {
        manager.ComputeActiveBoundaryFaces(4, 0.0f);
        EXPECT_EQ(ToVector(manager.GetActiveBoundaryFaces()), expected) << "reseeded at every call";
    }

    // A budget of 0 is valid and gives two empty lists; there is no kept sample over which a
    // weight could be formed.
    manager.ComputeActiveBoundaryFaces(0, 0.0f);
    EXPECT_TRUE(manager.GetActiveBoundaryFaces().empty());
    EXPECT_TRUE(manager.GetActiveBoundaryFaceWeights().empty());

    // A budget above the sample count is the sample count: everything, at weight 1.
    manager.ComputeActiveBoundaryFaces(1000, 0.0f);
    EXPECT_EQ(manager.GetActiveBoundaryFaces().size(), 10u);
    EXPECT_EQ(ToVector(manager.GetActiveBoundaryFaceWeights()), std::vector<float>(10, 1.0f));
}

TEST_F(DynamicSampleMeshBshManagerTest, ANegativeBudgetIsAnAssertion) {
    auto& reports = testing::RecordAssertions();
    FlatHierarchy h(3);
    DynamicSampleMeshBshManager manager(std::move(h.bsh), SdfLowerBoundAnchorSelection::OwnSample);
    // The call reports once and continues, and the list must come out empty and not be sized from
    // a negative number.
    manager.ComputeActiveBoundaryFaces(-1, 0.0f);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "maxActiveSamples >= 0");
    EXPECT_EQ(reports[0].message, "Max number of samples must be positive.");
    EXPECT_TRUE(manager.GetActiveBoundaryFaces().empty());
}

} // namespace
} // namespace tarvo::rom::hyper
