// The articulated kinematics run in every Newton iteration of every articulated actor and must
// not touch the heap. This program replaces the global allocation functions (and, outside the
// sanitizer builds, which bring their own, malloc itself) to count every heap allocation made on
// the test's thread while the counter is on. It is a program of its own so that no other test
// runs with the replacements.

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <new>
#include <vector>

#include "articulated_body/articulated_trees.h"
#include "tarvo_core/articulated_body/articulated_body.h"

namespace {

thread_local bool tCounting = false;
thread_local int tAllocations = 0;

void CountAllocation() {
    if (tCounting) {
        ++tAllocations;
    }
}

} // namespace

#include "utils/counting_allocation_functions.h"

namespace {

using namespace tarvo;
using namespace tarvo::articulated;
using tarvo::testing::ArticulatedState;
using tarvo::testing::ArticulatedTree;
using tarvo::testing::ConstVector;
using tarvo::testing::Vector;

int CountAllocations(const std::function<void()>& work) {
    tAllocations = 0;
    tCounting = true;
    work();
    tCounting = false;
    return tAllocations;
}

TEST(ArticulatedAllocations, TheCounterSeesTheHeap) {
    EXPECT_GT(CountAllocations([] {
                  std::vector<int> values(16, 1);
                  asm volatile("" : : "g"(values.data()) : "memory");
              }),
              0);
    // Allocations inside the core library are seen too: its default allocator's.
    EXPECT_GT(CountAllocations([] {
                  const JacobianMatrix storage = CreateJacobianStorage(6, 3);
                  asm volatile("" : : "g"(storage.Data()) : "memory");
              }),
              0);
#ifdef TARVO_COUNTS_MALLOC
    EXPECT_GT(CountAllocations([] {
                  void* p = std::malloc(32);
                  asm volatile("" : : "g"(p) : "memory");
                  std::free(p);
              }),
              0);
#endif
}

// Forward and inverse kinematics, the Jacobian, its transports and the pose arithmetic of a
// 12-joint tree with every kind, and of a 100-link chain whose 600-row Jacobian is transported.
TEST(ArticulatedAllocations, KinematicsJacobianAndTransportsAllocateNothing) {
    tarvo::testing::Random random(1);
    std::vector<ArticulatedTree> trees = {tarvo::testing::RandomTree(random, 12), tarvo::testing::RevoluteArm(100)};
    // The chain gets a Spherical joint, so that its Jacobian has a rotation block to transport.
    trees[1].types[50] = ArticulatedJointType::Spherical;
    trees[1].Finish();
    for (const ArticulatedTree& tree : trees) {
        const std::vector<float> pose = tarvo::testing::RandomPose(random, tree);
        const std::vector<float> other = tarvo::testing::RandomPose(random, tree);
        ArticulatedState state(tree);
        std::vector<TransformRT> links(state.links.size());
        std::vector<TransformRT> joints(state.joints.size());
        std::vector<float> back(pose.size());
        std::vector<float> dofs(size_t(tree.dofSize));
        std::vector<float> delta(size_t(tree.dofSize));
        std::vector<float> moved(pose.size());
        std::vector<float> fullDelta(size_t(6 * tree.NumLinks()));
        JacobianMatrix jacobian = CreateJacobianStorage(6 * tree.NumLinks(), tree.dofSize);
        JacobianMatrix square = CreateJacobianStorage(tree.dofSize, tree.dofSize);
        const std::vector<float> fullBefore = [&] {
            ArticulatedState s(tree);
            s.Evaluate(tree, other);
            return s.fullPose;
        }();

        const int allocations = CountAllocations([&] {
            state.Evaluate(tree, pose);
            ComputeReducedPose(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest, tree.root,
                               ConstVector(state.fullPose), links, joints, Vector(back));
            ComputeReducedPoseFromTransforms(tree.types, tree.axes, tree.poseInfos, tree.parents, tree.rest,
                                             tree.root, state.links, joints, Vector(back));
            Jacobian(tree.types, tree.parents, tree.axes, tree.dofInfos, tree.rest, tree.root, state.joints,
                     state.links, jacobian);
            ConvertPoseToDofs(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose), Vector(dofs));
            TransportInputOfLieJacobian(tree.types, tree.dofInfos, ConstVector(dofs), jacobian);
            TransportOutputOfLieJacobian(tree.types, tree.dofInfos, ConstVector(dofs), square);
            ComputeLieDeltaReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose),
                                       ConstVector(other), Vector(delta));
            AddLieDeltaToReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose),
                                     ConstVector(delta), Vector(moved));
            NormalizeQuaternions(tree.types, tree.poseInfos, Vector(moved));
            ConvertDofsToPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(dofs), Vector(moved));
            ComputeLieDeltaFullPose(ConstVector(fullBefore), ConstVector(state.fullPose), Vector(fullDelta));
            ChainArticulatedGradientDNewDOld(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(other),
                                             ConstVector(pose), Vector(delta));
            ChainArticulatedGradientDDeltaDOld(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(other),
                                               ConstVector(pose), Vector(delta));
        });
        EXPECT_EQ(allocations, 0) << tree.NumLinks() << " links";
        // The work above was done: the inverse kinematics returned the pose.
        for (size_t k = 0; k < pose.size(); ++k) {
            ASSERT_NEAR(back[k], pose[k], 1e-4f) << k;
        }
    }
}

} // namespace
