/*
 * Tests the bounding volume hierarchy by comparing its answers with plain loops over the elements.
 * A provider object (triangles, tetrahedra or points) supplies element volumes and distances, and
 * a BvhTree built over it answers box, closest-element and tree-against-tree queries. The
 * providers read positions owned by the test, so after moving them a tree needs Refit before its
 * volumes are compared again. ExpectWellFormed checks the layout that such searches and refits
 * rest on, and LiteralClosest is the slow reference for ties. Other cases hold builds and refits
 * to identical results with and without workers, and cover degenerate input and rejected
 * arguments.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/contact/point_triangle.h"
#include "tarvo_core/geometry/bvh_tree.h"
#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "tarvo_core/geometry/triangular_mesh.h"
#include "tarvo_core/tasks/task_scheduler.h"

#include "geometry_test_util.h"

namespace tarvo {
namespace {

using testing::Tri;
using testing::Vec3;

// A soup of small random triangles in a box.
std::shared_ptr<const TriangularMesh> RandomTriangles(std::mt19937& rng, int count, float extent, float size) {
    std::uniform_real_distribution<float> centre(-extent, extent);
    std::uniform_real_distribution<float> offset(-size, size);
    std::vector<Vec3> nodes;
    std::vector<Tri> triangles;
    for (int t = 0; t < count; ++t) {
        // Braced initialisers are evaluated left to right, so the random draws happen in a fixed
        // order and a seed gives a repeatable soup. Function arguments would not promise that.
        const Vec3 c{centre(rng), centre(rng), centre(rng)};
        for (int k = 0; k < 3; ++k) {
            nodes.push_back({c[0] + offset(rng), c[1] + offset(rng), c[2] + offset(rng)});
        }
        // Triangles share no nodes: triangle t owns nodes 3t to 3t + 2.
        triangles.push_back({3 * t, 3 * t + 1, 3 * t + 2});
    }
    return std::make_shared<const TriangularMesh>(nodes, triangles);
}

template <typename Bv> void ExpectWellFormed(const BvhTree<Bv>& tree, int count) {
    // A failed ASSERT leaves only this helper, not the calling test, which goes on with its own
    // checks.
    ASSERT_TRUE(tree.IsValid());
    // The tree stores elements in its own order, so a sorted copy is used to show that each index
    // from 0 to count - 1 is present.
    std::vector<int> sorted = tree.GetElementArray();
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < count; ++i) {
        ASSERT_EQ(sorted[static_cast<size_t>(i)], i);
    }
    size_t leafCount = 0;
    for (int i = 0; i < tree.GetNodeCount(); ++i) {
        const auto& node = tree.GetNode(i);
        if (node.isLeaf) {
            ++leafCount;
            EXPECT_EQ(node.left, -1);
            const Span<const int> elements = tree.GetElements(node);
            // Ascending order inside a leaf makes the lowest index come first among equally near
            // elements of that leaf.
            EXPECT_TRUE(std::is_sorted(elements.begin(), elements.end()));
            continue;
        }
        // Pre-order: the left child follows its parent, the right child follows the left subtree.
        EXPECT_EQ(node.left, i + 1);
        const auto& left = tree.GetNode(node.left);
        const auto& right = tree.GetNode(node.right);
        EXPECT_EQ(left.parent, i);
        EXPECT_EQ(right.parent, i);
        // The children cut the parent's range in two without gap or overlap, for example [0, 10)
        // into [0, 4) and [4, 10). An inner node's range thus covers its whole subtree, and
        // neither half may be empty.
        EXPECT_EQ(left.elementsBegin, node.elementsBegin);
        EXPECT_EQ(left.elementsEnd, right.elementsBegin);
        EXPECT_EQ(right.elementsEnd, node.elementsEnd);
        EXPECT_GT(left.elementsEnd, left.elementsBegin);
        EXPECT_GT(right.elementsEnd, right.elementsBegin);
    }
    EXPECT_EQ(leafCount, tree.GetLeaves().size());
    // The level sizes must add up to the node count. The root's level counts towards maxDepth, so
    // a limit of 1 allows the root alone.
    size_t levelled = 0;
    for (const auto& level : tree.GetLevels()) {
        EXPECT_FALSE(level.empty());
        levelled += level.size();
    }
    EXPECT_EQ(levelled, static_cast<size_t>(tree.GetNodeCount()));
    EXPECT_LE(tree.GetLevels().size(), static_cast<size_t>(tree.GetParams().maxDepth));
}

TEST(BvhTreeTest, TriangleTreeQueriesMatchBruteForce) {
    std::mt19937 rng(1234);
    const auto mesh = RandomTriangles(rng, 2000, 10.0f, 0.6f);
    // Empty positions make the provider use the mesh's own nodes.
    const TriangularMeshBvhObject<Aabb> object(mesh, {});
    for (const auto algorithm :
         {BvhSplittingAlgorithm::TopDown_AreaWeightedMean, BvhSplittingAlgorithm::TopDown_Mean}) {
        BvhTreeParams params;
        params.splittingAlgorithm = algorithm;
        const BvhTree<Aabb> tree(&object, params);
        ExpectWellFormed(tree, object.GetNumElements());
        for (const auto& leaf : tree.GetLeaves()) {
            // The parameters keep their default leaf size, for which 8 is the expected limit. It
            // holds as long as maxDepth does not stop the splitting first.
            EXPECT_LE(tree.GetElements(tree.GetNode(leaf)).size(), 8u);
        }

        // Box queries.
        for (int q = 0; q < 50; ++q) {
            const Vec3 c = testing::RandomPoints(rng, 1, -10, 10)[0];
            const Aabb query{{c[0] - 1.5f, c[1] - 1.5f, c[2] - 1.5f, 1}, {c[0] + 1.5f, c[1] + 1.5f, c[2] + 1.5f, 1}};
            std::vector<int> found;
            // Matches arrive in traversal order, so they are sorted before the comparison. A plain
            // vector also keeps duplicates, so an element reported twice fails the test.
            tree.Query(query, [&](int e) { found.push_back(e); });
            std::vector<int> expected;
            for (int e = 0; e < object.GetNumElements(); ++e) {
                if (Overlaps(object.GetBv(e), query)) {
                    expected.push_back(e);
                }
            }
            std::sort(found.begin(), found.end());
            EXPECT_EQ(found, expected);
        }

        // Closest elements, with exact distances.
        for (const Vec3& p : testing::RandomPoints(rng, 300, -14, 14)) {
            float best = std::numeric_limits<float>::infinity();
            int bestIndex = -1;
            for (int e = 0; e < object.GetNumElements(); ++e) {
                const float d = object.GetDistanceSqr(p, e);
                // The strict comparison keeps the lowest index among equal distances, and the tree
                // is expected to return that same element.
                if (d < best) {
                    best = d;
                    bestIndex = e;
                }
            }
            float d2 = -1;
            const int closest = tree.FindClosest(p, &d2);
            // Exact equality is intended: the tree must report the same bits as the provider's own
            // distance, not a value from a differently rounded formula.
            EXPECT_EQ(d2, best);
            EXPECT_EQ(object.GetDistanceSqr(p, closest), best);
            EXPECT_EQ(closest, bestIndex);
            float fromHint = -1;
            // Element 17 is just a starting guess. It may speed up pruning but must change neither
            // the element nor the distance.
            EXPECT_EQ(tree.VFindClosestFrom(testing::Four(p), 17, &fromHint), closest);
            EXPECT_EQ(fromHint, best);
        }
    }
}

// The search as first described: from element 0, depth first, left child before right, a subtree
// skipped unless its bound is below the best, the first of equally near elements kept.
template <typename Bv>
void LiteralClosest(const BvhTree<Bv>& tree, const BvhObject<Bv>& object, int nodeIndex, const Vec3& p, int& bestIndex,
                    float& best) {
    const auto& node = tree.GetNode(nodeIndex);
    float bound;
    if constexpr (std::is_same_v<Bv, Aabb>) {
        // Outside the box the bound is the squared distance; inside it is minus the squared depth
        // to the nearest face. For a box from -1 to 1 on each axis, (3, 0, 0) gives excesses 2,
        // -1, -1 and a bound of 4, while (0.5, 0, 0) gives -0.5, -1, -1 and a bound of -0.25. A
        // negative bound keeps a box around the point in the search even when the best distance is
        // already 0.
        float sum = 0, largest = -std::numeric_limits<float>::infinity();
        for (int k = 0; k < 3; ++k) {
            const float c = (node.bv.min[k] + node.bv.max[k]) * 0.5f;
            const float h = (node.bv.max[k] - node.bv.min[k]) * 0.5f;
            const float e = std::fabs(p[k] - c) - h;
            sum += std::max(e, 0.0f) * std::max(e, 0.0f);
            largest = std::max(largest, e);
        }
        bound = sum - std::min(largest, 0.0f) * std::min(largest, 0.0f);
    } else {
        // Squared distances are not negative, so a bound of -1 disables pruning and the search
        // visits the whole tree.
        bound = -1;
    }
    // A subtree whose bound equals the best is skipped too, so an equally near element in it
    // cannot replace the one already held. The negated form also skips on a NaN bound.
    if (!(bound < best)) {
        return;
    }
    if (node.isLeaf) {
        for (const int e : tree.GetElements(node)) {
            const float d = object.GetDistanceSqr(p, e);
            if (d < best) {
                best = d;
                bestIndex = e;
            }
        }
        return;
    }
    // The best is passed by reference, so the right subtree is pruned with what the left one
    // found. Swapping these calls would change which of several equal elements wins.
    LiteralClosest(tree, object, node.left, p, bestIndex, best);
    LiteralClosest(tree, object, node.right, p, bestIndex, best);
}

// Lattice points and queries give many exactly equal distances: the fast search keeps the same one.
TEST(BvhTreeTest, TiesResolveAsTheLiteralSearch) {
    std::vector<Vec3> lattice;
    for (int i = 0; i < 6; ++i) {
        for (int j = 0; j < 6; ++j) {
            for (int k = 0; k < 6; ++k) {
                lattice.push_back({static_cast<float>(i), static_cast<float>(j), static_cast<float>(k)});
            }
        }
    }
    std::mt19937 rng(3);
    // Shuffling separates index order from position, so a search that merely prefers low
    // coordinates or low indices does not pass by luck.
    std::shuffle(lattice.begin(), lattice.end(), rng);
    const PointSetBvhObject<Aabb> object(lattice);
    BvhTreeParams params;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    params.maxLeafSize = 3;
    const BvhTree<Aabb> tree(&object, params);
    std::uniform_int_distribution<int> half(-2, 12);
    for (int q = 0; q < 2000; ++q) {
        // Coordinates run from -1 to 6 in steps of one half, which floats hold exactly, so ties
        // are exact. The point (0.5, 0.5, 0.5), for instance, has eight lattice points at squared
        // distance 0.75.
        const Vec3 p{half(rng) * 0.5f, half(rng) * 0.5f, half(rng) * 0.5f};
        // The reference starts with element 0 as its best, so that element wins whenever it is
        // among the nearest.
        int expected = 0;
        float best = object.GetDistanceSqr(p, 0);
        LiteralClosest(tree, object, 0, p, expected, best);
        float d2;
        EXPECT_EQ(tree.FindClosest(p, &d2), expected) << p[0] << " " << p[1] << " " << p[2];
        EXPECT_EQ(d2, best);
        // The starting element varies but stays below the 216 lattice points. Even a start that is
        // itself one of the tied elements must not win unless the literal search picks it. The
        // distance output may be null.
        EXPECT_EQ(tree.VFindClosestFrom(testing::Four(p), q % 200, nullptr), expected);
    }
}

TEST(BvhTreeTest, ExactTriangleDistances) {
    std::mt19937 rng(99);
    std::uniform_real_distribution<float> u(-2, 2);
    for (int trial = 0; trial < 3000; ++trial) {
        const Vec3 a{u(rng), u(rng), u(rng)}, b{u(rng), u(rng), u(rng)}, c{u(rng), u(rng), u(rng)};
        const Vec3 p{u(rng) * 2, u(rng) * 2, u(rng) * 2};
        // The distance comes back in lanes, and the first one is read.
        const float d =
            PointTriangleDistanceSqr(testing::Four(p), testing::Four(a), testing::Four(b), testing::Four(c))[0];
        const float reference = testing::ReferenceTriangleDistanceSqr(p, a, b, c);
        // The tolerance grows with the value: at a squared distance of 9 it is 0.001, and near
        // zero it stays at 0.0001.
        EXPECT_NEAR(d, reference, 1e-4f * (1.0f + reference)) << trial;
    }
}

TEST(BvhTreeTest, IntersectMatchesBruteForcePairs) {
    std::mt19937 rng(5);
    const auto meshA = RandomTriangles(rng, 400, 5.0f, 0.5f);
    const std::vector<Vec3> points = testing::RandomPoints(rng, 500, -6, 6);
    const TriangularMeshBvhObject<Aabb> triangles(meshA, {});
    const PointSetBvhObject<Aabb> pointSet(points);
    BvhTreeParams pointParams;
    // Point sets reject the default area-weighted splitting, so trees over points have to ask for
    // the plain mean.
    pointParams.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    pointParams.maxLeafSize = 3;
    const BvhTree<Aabb> treeA(&triangles, BvhTreeParams{});
    const BvhTree<Aabb> treeB(&pointSet, pointParams);
    ExpectWellFormed(treeB, 500);
    std::set<std::pair<int, int>> found;
    // The callback gets this tree's element first and the other tree's second. A failed insertion
    // means that a pair was reported twice, which comparing the sets alone would hide.
    treeA.Intersect(treeB, [&](int a, int b) { EXPECT_TRUE(found.insert({a, b}).second); });
    std::set<std::pair<int, int>> expected;
    for (int a = 0; a < triangles.GetNumElements(); ++a) {
        for (int b = 0; b < pointSet.GetNumElements(); ++b) {
            if (Overlaps(triangles.GetBv(a), pointSet.GetBv(b))) {
                expected.insert({a, b});
            }
        }
    }
    // Without any overlapping pair, the comparison below would pass on two empty sets.
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(found, expected);
}

TEST(BvhTreeTest, SphereTreeOverPoints) {
    std::mt19937 rng(8);
    std::vector<Vec3> points = testing::RandomPoints(rng, 1000, -3, 3);
    // The provider keeps looking at this vector, so it must outlive the tree and be changed in
    // place, without a reallocation.
    const PointSetBvhObject<Sphere> object(points);
    BvhTreeParams params;
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    BvhTree<Sphere> tree(&object, params);
    ExpectWellFormed(tree, 1000);
    for (const Vec3& p : testing::RandomPoints(rng, 200, -4, 4)) {
        float best = std::numeric_limits<float>::infinity();
        for (int e = 0; e < 1000; ++e) {
            best = std::min(best, object.GetDistanceSqr(p, e));
        }
        float d2;
        tree.FindClosest(p, &d2);
        // Only the distance is compared here; the brute-force loop does not record which element
        // gave it.
        EXPECT_EQ(d2, best);
        const Sphere query{p, 0.5f};
        std::vector<int> found;
        tree.Query(query, [&](int e) { found.push_back(e); });
        size_t expected = 0;
        for (int e = 0; e < 1000; ++e) {
            expected += Overlaps(object.GetBv(e), query) ? 1 : 0;
        }
        EXPECT_EQ(found.size(), expected);
    }

    // After moving the points, a refit makes internal spheres the merges of their children and
    // leaves the running merge of their points.
    for (Vec3& p : points) {
        p = {p[0] * 2 + 1, p[1] - 1, p[2] * 0.5f};
    }
    tree.Refit();
    for (int i = 0; i < tree.GetNodeCount(); ++i) {
        const auto& node = tree.GetNode(i);
        // Merging spheres depends on the order of merging, so an inner node is compared with the
        // merge of its two children. ComputeNodeBv, which works from the node's elements, is the
        // reference for leaves only.
        const Sphere expected =
            node.isLeaf ? tree.ComputeNodeBv(i) : MergeSpheres(tree.GetNode(node.left).bv, tree.GetNode(node.right).bv);
        EXPECT_EQ(node.bv.center, expected.center);
        EXPECT_EQ(node.bv.radius, expected.radius);
        for (const int e : tree.GetElements(node)) {
            const Vec3& x = points[static_cast<size_t>(e)];
            const float d = std::sqrt((x[0] - node.bv.center[0]) * (x[0] - node.bv.center[0]) +
                                      (x[1] - node.bv.center[1]) * (x[1] - node.bv.center[1]) +
                                      (x[2] - node.bv.center[2]) * (x[2] - node.bv.center[2]));
            // Repeated merging rounds, so a point may stick out slightly. The absolute part of the
            // slack still leaves some room when the radius is near zero.
            EXPECT_LE(d, node.bv.radius * (1 + 1e-5f) + 1e-6f);
        }
    }
}

TEST(BvhTreeTest, MergeSpheres) {
    const Sphere big{{0, 0, 0}, 5};
    const Sphere small{{1, 0, 0}, 1};
    // The small sphere reaches 1 + 1 = 2 from the big centre, well within 5, so the big radius
    // comes back unchanged in either argument order.
    EXPECT_EQ(MergeSpheres(big, small).radius, 5.0f);
    EXPECT_EQ(MergeSpheres(small, big).radius, 5.0f);
    const Sphere merged = MergeSpheres(Sphere{{0, 0, 0}, 1}, Sphere{{4, 0, 0}, 1});
    // Along x the pair covers -1 to 5, so the merged sphere has radius 3 about x = 2.
    EXPECT_FLOAT_EQ(merged.radius, 3.0f);
    EXPECT_FLOAT_EQ(merged.center[0], 2.0f);
}

// Refit of an AABB tree gives the boxes a build over the same slices gives, with any worker count.
TEST(BvhTreeTest, RefitMatchesRebuiltBoxesWithAnyWorkerCount) {
    std::mt19937 rng(21);
    const std::vector<Vec3> rest = testing::RandomPoints(rng, 5000, -1, 1);
    std::vector<Tri> triangles;
    // The bound keeps t + 2 a valid node: 1666 triangles result, and the last two points stay
    // unused.
    for (int t = 0; t + 2 < 5000; t += 3) {
        triangles.push_back({t, t + 1, t + 2});
    }
    const auto mesh = std::make_shared<const TriangularMesh>(rest, triangles);
    for (const int workers : {0, 4}) {
        // No call below takes the scheduler; whether one is alive is what differs between the
        // rounds. Being declared before the tree, it is also destroyed after it.
        std::unique_ptr<TaskScheduler> scheduler = workers > 0 ? std::make_unique<TaskScheduler>(workers) : nullptr;
        std::vector<Vec3> current = rest;
        // The provider views the live positions, so the loop below moves the triangles under a
        // tree that was built for the rest pose.
        const TriangularMeshBvhObject<Aabb> object(mesh, current);
        BvhTreeParams params;
        params.refitMinChunkSize = 4;
        BvhTree<Aabb> tree(&object, params);
        for (Vec3& p : current) {
            // The new point is complete before it is assigned, so the x shear uses the old y.
            p = {p[0] + 0.3f * p[1], p[1] * 1.5f, p[2] - 2};
        }
        tree.Refit();
        for (int i = 0; i < tree.GetNodeCount(); ++i) {
            // Box sides are minima and maxima, which pick an input without rounding. Merged child
            // boxes therefore equal a box taken directly over the node's elements, and exact
            // comparison works for inner nodes too.
            const Aabb expected = tree.ComputeNodeBv(i);
            EXPECT_EQ(tree.GetNode(i).bv.min, expected.min) << i;
            EXPECT_EQ(tree.GetNode(i).bv.max, expected.max) << i;
        }
    }
}

TEST(BvhTreeTest, BuildDoesNotDependOnWorkerCount) {
    std::mt19937 rng(17);
    const auto mesh = RandomTriangles(rng, 70000, 20.0f, 0.3f);
    const TriangularMeshBvhObject<Aabb> object(mesh, {});
    const BvhTree<Aabb> serial(&object, BvhTreeParams{});
    ExpectWellFormed(serial, object.GetNumElements());
    // The serial tree is finished before the scheduler exists, so the second build is the only one
    // that can use its workers.
    TaskScheduler scheduler(5);
    const BvhTree<Aabb> parallel(&object, BvhTreeParams{});
    ASSERT_EQ(parallel.GetNodeCount(), serial.GetNodeCount());
    for (int i = 0; i < serial.GetNodeCount(); ++i) {
        const auto& a = serial.GetNode(i);
        const auto& b = parallel.GetNode(i);
        // Nodes are compared by position, so even the same tree with its nodes numbered
        // differently would fail. The test stops at the first difference because later nodes would
        // mostly repeat it.
        ASSERT_EQ(a.parent, b.parent) << i;
        ASSERT_EQ(a.left, b.left) << i;
        ASSERT_EQ(a.right, b.right) << i;
        ASSERT_EQ(a.elementsBegin, b.elementsBegin) << i;
        ASSERT_EQ(a.elementsEnd, b.elementsEnd) << i;
        ASSERT_EQ(a.isLeaf, b.isLeaf) << i;
        ASSERT_EQ(a.bv.min, b.bv.min) << i;
        ASSERT_EQ(a.bv.max, b.bv.max) << i;
    }
    EXPECT_EQ(parallel.GetElementArray(), serial.GetElementArray());
    EXPECT_EQ(parallel.GetLeaves(), serial.GetLeaves());
    EXPECT_EQ(parallel.GetLevels(), serial.GetLevels());
}

TEST(BvhTreeTest, SmallAndDegenerateBuilds) {
    const std::vector<Vec3> one = {{1, 2, 3}};
    const PointSetBvhObject<Aabb> single(one);
    BvhTreeParams meanParams;
    meanParams.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    const BvhTree<Aabb> singleTree(&single, meanParams);
    EXPECT_EQ(singleTree.GetNodeCount(), 1);
    EXPECT_TRUE(singleTree.GetNode(0).isLeaf);
    EXPECT_EQ(singleTree.GetLevels().size(), 1u);
    float d2;
    EXPECT_EQ(singleTree.FindClosest({1, 2, 3}, &d2), 0);
    EXPECT_EQ(d2, 0.0f);

    // maxDepth 1: the root is a leaf whatever the count.
    std::vector<Vec3> many(100);
    for (size_t i = 0; i < many.size(); ++i) {
        many[i] = {static_cast<float>(i), 0, 0};
    }
    const PointSetBvhObject<Aabb> line(many);
    BvhTreeParams shallow = meanParams;
    shallow.maxDepth = 1;
    const BvhTree<Aabb> flat(&line, shallow);
    EXPECT_EQ(flat.GetNodeCount(), 1);

    // Coincident centres: every split falls back to halves and leaves stay small.
    const std::vector<Vec3> same(37, Vec3{1, 1, 1});
    const PointSetBvhObject<Aabb> stacked(same);
    BvhTreeParams tiny = meanParams;
    tiny.maxLeafSize = 2;
    const BvhTree<Aabb> halves(&stacked, tiny);
    ExpectWellFormed(halves, 37);
    for (const int leaf : halves.GetLeaves()) {
        EXPECT_LE(halves.GetElements(halves.GetNode(leaf)).size(), 2u);
    }
    // The first of equally near elements is element 0.
    EXPECT_EQ(halves.FindClosest({1, 1, 2}, nullptr), 0);

    // Area-weighted splitting of zero-area boxes: NaN mean, the n / 2 fallback.
    const std::vector<Vec3> flatNodes = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0, 0}};
    std::vector<Tri> slivers;
    for (int i = 0; i < 4; ++i) {
        // All nodes lie on the x axis, so triangle i is a segment from x = i to i + 2 with no
        // area, and the weighted mean divides zero by zero.
        slivers.push_back({i, i + 1, i + 2});
    }
    const auto sliverMesh = std::make_shared<const TriangularMesh>(flatNodes, slivers);
    const TriangularMeshBvhObject<Aabb> sliverObject(sliverMesh, {});
    BvhTreeParams sliverParams;
    sliverParams.maxLeafSize = 1;
    const BvhTree<Aabb> sliverTree(&sliverObject, sliverParams);
    ExpectWellFormed(sliverTree, 4);
    EXPECT_EQ(sliverTree.GetLeaves().size(), 4u);

    // A query box that only touches an element reports it; an inverted range is an empty span.
    std::vector<int> touched;
    // Triangle 3 ends at x = 5, where the query begins, and triangle 2 ends at 4. Overlap
    // therefore includes equality, as containment does for single points.
    sliverTree.Query(Aabb{{5, -1, -1, 1}, {6, 1, 1, 1}}, [&](int e) { touched.push_back(e); });
    EXPECT_EQ(touched, (std::vector<int>{3}));
    BvhTree<Aabb>::Node inverted;
    inverted.elementsBegin = 3;
    inverted.elementsEnd = 1;
    EXPECT_TRUE(sliverTree.GetElements(inverted).empty());
}

TEST(BvhTreeTest, MeshProvidersUseGivenPositions) {
    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const auto mesh = std::make_shared<const TriangularMesh>(nodes, std::vector<Tri>{{0, 1, 2}});
    const TriangularMeshBvhObject<Aabb> rest(mesh, {});
    EXPECT_EQ(rest.GetBv(0).max, (Simd<float, 4>{1, 1, 0, 1}));
    std::vector<Vec3> moved = nodes;
    const TriangularMeshBvhObject<Aabb> live(mesh, moved);
    // The change comes after construction and still shows in the next GetBv, because the provider
    // reads the positions at each call. A tree over it would keep its old boxes until a refit.
    moved[1] = {3, 0, 0};
    EXPECT_EQ(live.GetBv(0).max, (Simd<float, 4>{3, 1, 0, 1}));
    // The point lies 2 above the triangle's plane, over its interior, so the squared distance is
    // 4.
    EXPECT_FLOAT_EQ(live.GetDistanceSqr({0.2f, 0.2f, 2}, 0), 4.0f);

    const std::vector<Vec3> tetNodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}};
    const auto tets = std::make_shared<const TetrahedralMesh>(tetNodes, std::vector<NdArray<int, 4>>{{0, 1, 2, 3}});
    const TetrahedralMeshBvhObject<Aabb> tetObject(tets, {});
    EXPECT_EQ(tetObject.GetNumElements(), 1);
    // A tetrahedron is solid: points inside it or on a face are at distance 0.
    EXPECT_EQ(tetObject.GetDistanceSqr({0.1f, 0.1f, 0.1f}, 0), 0.0f);
    EXPECT_EQ(tetObject.GetDistanceSqr({0.5f, 0.5f, 0}, 0), 0.0f); // on a face
    EXPECT_FLOAT_EQ(tetObject.GetDistanceSqr({-1, -1, -1}, 0), 3.0f);
    // The nearest face lies in x + y + z = 1, so the distance is (3 - 1) / sqrt(3), squared 4/3.
    // The point before it is nearest to the corner at the origin, and the one after it lies 0.5
    // below the bottom face.
    EXPECT_FLOAT_EQ(tetObject.GetDistanceSqr({1, 1, 1}, 0), 4.0f / 3.0f);
    EXPECT_FLOAT_EQ(tetObject.GetDistanceSqr({0.2f, 0.2f, -0.5f}, 0), 0.25f);
}

TEST(BvhTreeDeathTest, ConstructionChecks) {
    testing::InstallStderrAssertHandler();
    // Each expected exit runs in a child process, so the test carries on after it and can check
    // several failures in turn.
    EXPECT_EXIT(BvhTree<Aabb>(nullptr, BvhTreeParams{}), ::testing::KilledBySignal(SIGTRAP),
                "object \\| Invalid BVH object supplied \\| tarvo_core/src/geometry/bvh_tree");
    const std::vector<Vec3> none;
    const PointSetBvhObject<Aabb> empty(none);
    EXPECT_EXIT(BvhTree<Aabb>(&empty, BvhTreeParams{}), ::testing::KilledBySignal(SIGTRAP),
                "object->GetNumElements\\(\\) > 0 \\| Cannot build BVH tree from empty object\\.");
    const std::vector<Vec3> two = {{0, 0, 0}, {1, 1, 1}};
    const PointSetBvhObject<Sphere> points(two);
    EXPECT_EXIT(BvhTree<Sphere>(&points, BvhTreeParams{}), ::testing::KilledBySignal(SIGTRAP),
                "PointSetBvhObject does not support area-weighted splitting\\. Use "
                "BvhSplitting::AlgorithmTopDown_Mean instead\\.");
    BvhTreeParams params;
    // Mean splitting gets past the point-set restriction, leaving the leaf size as the one wrong
    // setting. The leaf size is then made valid again so that the depth check is reached.
    params.splittingAlgorithm = BvhSplittingAlgorithm::TopDown_Mean;
    params.maxLeafSize = 0;
    EXPECT_EXIT(BvhTree<Sphere>(&points, params), ::testing::KilledBySignal(SIGTRAP), "maxLeafSize must be at least 1");
    params.maxLeafSize = 8;
    params.maxDepth = 0;
    EXPECT_EXIT(BvhTree<Sphere>(&points, params), ::testing::KilledBySignal(SIGTRAP), "maxDepth must be at least 1");

    const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const auto mesh = std::make_shared<const TriangularMesh>(nodes, std::vector<Tri>{{0, 1, 2}});
    // Two positions do not fit a mesh of three nodes; the count must match unless the positions
    // are left empty.
    const std::vector<Vec3> wrong(2);
    // The extra parentheses keep the macro from splitting its argument at the comma inside the
    // braces.
    EXPECT_EXIT((TriangularMeshBvhObject<Aabb>{mesh, wrong}), ::testing::KilledBySignal(SIGTRAP),
                "\\| Invalid coordinates \\| tarvo_core/src/geometry/bvh_tree");
    EXPECT_EXIT((TriangularMeshBvhObject<Aabb>{nullptr, {}}), ::testing::KilledBySignal(SIGTRAP),
                "mesh != nullptr \\| Invalid mesh pointer");
}

} // namespace
} // namespace tarvo
