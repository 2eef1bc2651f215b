/*
 * Checks a factorization that walks a robot's link tree against plain dense linear algebra in
 * double. MakeSystem draws a random tree and pose, then fills the Jacobian, the link blocks and
 * the joint blocks; View lends these arrays to the code under test, while Dense multiplies them
 * out into one matrix for DenseSolve. Results from the two routes are compared through
 * RelativeDifference. On a TreeFactor, Factor has to run before Solve, Multiply or AllocatedBytes,
 * since those work on what it stored. Further tests cover the failure statuses and how memory
 * grows with chain length.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "articulated_body/articulated_trees.h"

#include "articulated/tarvo_articulated_tree_prec.h"
#include "articulated/tarvo_articulated_tree_solve.h"

namespace tarvo {
namespace {

using articulated::TreeFactor;
using articulated::TreeFactorStatus;
using articulated::TreeSystem;
using testing::ArticulatedState;
using testing::ArticulatedTree;
using testing::Random;

// A robot's reduced system with random symmetric positive link blocks and joint blocks, and its
// dense form J^T H J + D in double.
struct RandomSystem {
    ArticulatedTree tree;
    articulated::JacobianMatrix jacobian;
    std::vector<TransformRT> links;
    std::vector<std::vector<float>> blocks;
    // One pointer per link into the inner buffers of blocks. Entries may be overwritten in place,
    // but resizing an inner vector, or copying the struct and dropping the source, would leave
    // these pointing at freed memory.
    std::vector<const float*> blockPointers;
    // The joints' k x k blocks one after another, each column-major, where k is the joint's dof
    // count; a joint without dofs adds nothing.
    std::vector<double> jointBlocks;
    // Start of each link's block in jointBlocks. Joints of 6, 1 and 3 dofs give offsets 0, 36 and
    // 37, and 46 values in total.
    std::vector<int64_t> jointOffsets;

    // Points into this object's arrays without copying the numbers, so the result must not outlive
    // the object. It is built anew at each call, and edits made to the blocks beforehand are seen.
    TreeSystem View() const {
        TreeSystem s;
        s.parents = Span<const int>(tree.parents.data(), tree.parents.size());
        s.dofInfos = Span<const ArticulatedDofInfo>(tree.dofInfos.data(), size_t(tree.NumLinks()));
        s.worldFromLink = Span<const TransformRT>(links.data(), links.size());
        s.jacobian = jacobian.Data();
        s.jacobianRows = jacobian.Rows();
        s.jacobianCols = jacobian.Cols();
        s.linkBlocks = Span<const float* const>(blockPointers.data(), blockPointers.size());
        s.jointBlocks = Span<const double>(jointBlocks.data(), jointBlocks.size());
        s.jointBlockOffsets = Span<const int64_t>(jointOffsets.data(), jointOffsets.size());
        return s;
    }

    // Column-major n x n.
    std::vector<double> Dense() const {
        const int n = jacobian.Cols();
        std::vector<double> k(size_t(n) * size_t(n), 0.0);
        for (int l = 0; l < tree.NumLinks(); ++l) {
            const float* h = blocks[size_t(l)].data();
            // The Jacobian is row-major with six rows per link: with n = 8, link 2 starts at 6 * 2
            // * 8 = 96. The blocks and the result are column-major, so the index formulas below
            // differ on purpose.
            const float* rows = jacobian.Data() + 6 * int64_t(l) * n;
            for (int a = 0; a < n; ++a) {
                for (int b = 0; b < n; ++b) {
                    // Entry (a, b) of J^T H J for this link: 36 products, each widened to double
                    // before multiplying, so the reference loses almost nothing beyond the
                    // rounding already in its float inputs.
                    double sum = 0.0;
                    for (int r = 0; r < 6; ++r) {
                        for (int c = 0; c < 6; ++c) {
                            sum += double(rows[r * n + a]) * double(h[r + 6 * c]) * double(rows[c * n + b]);
                        }
                    }
                    k[size_t(a) + size_t(n) * size_t(b)] += sum;
                }
            }
        }
        // Joint blocks touch only their own dofs, on the diagonal of the matrix. For offset 6 and
        // size 3, a = 1 and b = 2 land in row 7, column 8.
        for (int l = 0; l < tree.NumLinks(); ++l) {
            const ArticulatedDofInfo& d = tree.dofInfos[size_t(l)];
            for (int a = 0; a < d.GetSize(); ++a) {
                for (int b = 0; b < d.GetSize(); ++b) {
                    k[size_t(d.offset + a) + size_t(n) * size_t(d.offset + b)] +=
                        jointBlocks[size_t(jointOffsets[size_t(l)] + a + d.GetSize() * b)];
                }
            }
        }
        return k;
    }
};

// B B^T scaled, plus a diagonal: symmetric positive definite with spread-out entries.
std::vector<float> SpdBlock(Random& random, int k, float scale, float diagonal) {
    // B is k x k and column-major. For k = 0 both vectors are empty and the loops do nothing.
    std::vector<float> b(size_t(k) * size_t(k));
    for (float& v : b) {
        v = random.Uniform(-1.0f, 1.0f);
    }
    std::vector<float> m(size_t(k) * size_t(k), 0.0f);
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < k; ++j) {
            // The product B B^T alone is only guaranteed to be semidefinite; a positive diagonal
            // is what makes the block definite. With scale and diagonal both 0 the result is k * k
            // zeros, not an empty vector.
            float sum = i == j ? diagonal : 0.0f;
            for (int p = 0; p < k; ++p) {
                sum += scale * b[size_t(i + k * p)] * b[size_t(j + k * p)];
            }
            m[size_t(i + k * j)] = sum;
        }
    }
    return m;
}

// Tree, pose and blocks come from one generator in this order, so the same arguments reproduce the
// same system. Adding or reordering a draw changes the systems of the tests below.
RandomSystem MakeSystem(uint64_t seed, int numLinks, bool withJointBlocks) {
    Random random(seed);
    RandomSystem s;
    s.tree = testing::RandomTree(random, numLinks);
    ArticulatedState state(s.tree);
    // The Jacobian below reads state.joints and state.links, so the pose has to be evaluated
    // first.
    state.Evaluate(s.tree, testing::RandomPose(random, s.tree));
    s.links = state.links;
    s.jacobian = articulated::CreateJacobianStorage(6 * numLinks, s.tree.dofSize);
    articulated::Jacobian(s.tree.types, s.tree.parents, s.tree.axes, s.tree.dofInfos, s.tree.rest, s.tree.root,
                          state.joints, state.links, s.jacobian);
    for (int l = 0; l < numLinks; ++l) {
        // A mass-like translational part and a smaller rotational one.
        std::vector<float> h = SpdBlock(random, 6, 0.3f, 0.05f);
        // Raises entries 0, 7 and 14, the first three on the diagonal of the 6 x 6 block.
        for (int i = 0; i < 3; ++i) {
            h[size_t(i + 6 * i)] += 2.0f;
        }
        s.blocks.push_back(h);
        const int k = s.tree.dofInfos[size_t(l)].GetSize();
        // Recorded before the block is appended, so it is the block's start. A link without dofs
        // gets the same offset as the link after it.
        s.jointOffsets.push_back(int64_t(s.jointBlocks.size()));
        // Without joint blocks the scale is 0: zeros are still stored, which keeps the offsets
        // valid, and the random numbers are still drawn, so the flag does not alter the link
        // blocks for a given seed. The clamp turns a negative size into an empty block.
        const std::vector<float> d = SpdBlock(random, std::max(k, 0), withJointBlocks ? 0.5f : 0.0f, 0.0f);
        s.jointBlocks.insert(s.jointBlocks.end(), d.begin(), d.end());
    }
    // Gathered once all blocks are in place. A vector keeps its buffer address when it is moved,
    // so the pointers survive handing s to the caller.
    for (const auto& b : s.blocks) {
        s.blockPointers.push_back(b.data());
    }
    return s;
}

// Gaussian elimination with partial pivoting in double.
std::vector<double> DenseSolve(std::vector<double> a, std::vector<double> b) {
    // Both arguments are copies used as workspace: a is reduced to upper triangular form, and b
    // ends up holding the solution. The matrix is column-major and must be nonsingular, as the
    // pivots are divided by without a check.
    const int n = int(b.size());
    for (int c = 0; c < n; ++c) {
        int pivot = c;
        for (int r = c + 1; r < n; ++r) {
            if (std::abs(a[size_t(r + n * c)]) > std::abs(a[size_t(pivot + n * c)])) {
                pivot = r;
            }
        }
        // Swaps whole rows, including columns already eliminated; those entries are not read
        // again. When the pivot is already in place this swaps a row with itself.
        for (int j = 0; j < n; ++j) {
            std::swap(a[size_t(c + n * j)], a[size_t(pivot + n * j)]);
        }
        std::swap(b[size_t(c)], b[size_t(pivot)]);
        for (int r = c + 1; r < n; ++r) {
            const double f = a[size_t(r + n * c)] / a[size_t(c + n * c)];
            for (int j = c; j < n; ++j) {
                a[size_t(r + n * j)] -= f * a[size_t(c + n * j)];
            }
            b[size_t(r)] -= f * b[size_t(c)];
        }
    }
    // Back substitution from the last row upwards: when row r is handled, b[j] for j > r already
    // holds the solution.
    for (int r = n - 1; r >= 0; --r) {
        double sum = b[size_t(r)];
        for (int j = r + 1; j < n; ++j) {
            sum -= a[size_t(r + n * j)] * b[size_t(j)];
        }
        b[size_t(r)] = sum / a[size_t(r + n * r)];
    }
    return b;
}

double RelativeDifference(const std::vector<double>& x, const std::vector<double>& reference) {
    double diff = 0.0;
    double norm = 0.0;
    for (size_t i = 0; i < x.size(); ++i) {
        diff += (x[i] - reference[i]) * (x[i] - reference[i]);
        norm += reference[i] * reference[i];
    }
    return std::sqrt(diff / norm);
}

// Trees with every joint kind (a free root, revolute, prismatic, spherical and welded joints, a
// second root), with and without joint-space blocks: the recursion gives the dense solution, and
// its passes the dense block's product.
TEST(ArticulatedTreeSolve, MatchesTheDenseFactorOnSmallRobots) {
    struct Case {
        uint64_t seed;
        int links;
        bool jointBlocks;
    };
    for (const Case c : {Case{1, 1, true}, Case{2, 2, false}, Case{3, 5, true}, Case{4, 9, true}, Case{5, 14, false},
                         Case{6, 20, true}}) {
        SCOPED_TRACE(::testing::Message() << "seed " << c.seed << ", " << c.links << " links");
        const RandomSystem s = MakeSystem(c.seed, c.links, c.jointBlocks);
        TreeFactor factor;
        ASSERT_EQ(factor.Factor(s.View()), TreeFactorStatus::Factored);
        const int n = s.jacobian.Cols();
        // A separate generator, so the right-hand side does not depend on how many numbers
        // MakeSystem drew.
        Random random(c.seed + 100);
        std::vector<float> b(static_cast<size_t>(n));
        for (float& v : b) {
            v = random.Uniform(-1.0f, 1.0f);
        }
        // Prefilled with 7, as product is with 5 below: a solve that added to its output instead
        // of overwriting it would miss the tolerance.
        std::vector<float> x(static_cast<size_t>(n), 7.0f);
        factor.Solve(b.data(), x.data());
        const std::vector<double> dense = s.Dense();
        const std::vector<double> reference = DenseSolve(dense, std::vector<double>(b.begin(), b.end()));
        EXPECT_LT(RelativeDifference(std::vector<double>(x.begin(), x.end()), reference), 1e-5);
        ASSERT_TRUE(factor.CanMultiply());
        std::vector<double> product(static_cast<size_t>(n), 5.0);
        std::vector<double> denseProduct(static_cast<size_t>(n), 0.0);
        // Column by column, matching the storage. Here c is a column and hides the case of the
        // same name.
        for (int c = 0; c < n; ++c) {
            for (int r = 0; r < n; ++r) {
                denseProduct[size_t(r)] += dense[size_t(r) + size_t(n) * size_t(c)] * double(b[size_t(c)]);
            }
        }
        const std::vector<double> bd(b.begin(), b.end());
        factor.Multiply(bd.data(), product.data());
        EXPECT_LT(RelativeDifference(product, denseProduct), 1e-6);
        // The projection over the tree forms the same block, the joint blocks aside.
        std::vector<float> projected(static_cast<size_t>(n) * static_cast<size_t>(n), 9.0f);
        ASSERT_EQ(articulated::ProjectTreeBlocks(s.View(), projected.data()), TreeFactorStatus::Factored);
        std::vector<double> projectedWithJoints(projected.begin(), projected.end());
        // The projection adds into an array that was filled with 9, so the 9 is taken off again:
        // an entry of 2.5 arrives as 11.5. An overwriting projection would end up 9 too low
        // everywhere.
        for (double& v : projectedWithJoints) {
            v -= 9.0;
        }
        for (int l = 0; l < s.tree.NumLinks(); ++l) {
            const ArticulatedDofInfo& d = s.tree.dofInfos[size_t(l)];
            for (int a = 0; a < d.GetSize(); ++a) {
                for (int q = 0; q < d.GetSize(); ++q) {
                    projectedWithJoints[size_t(d.offset + a) + size_t(n) * size_t(d.offset + q)] +=
                        s.jointBlocks[size_t(s.jointOffsets[size_t(l)] + a + d.GetSize() * q)];
                }
            }
        }
        EXPECT_LT(RelativeDifference(projectedWithJoints, dense), 1e-6);
        // The robot's dense reference solve forms the same block.
        articulated::TreeActorPrec prec;
        const articulated::CTreeSolveTestHooks hooks{false, true};
        // The hooks are given before FactorTree, and FactorFailed is asked before Apply, so a
        // failed factor stops the test instead of showing up as a bad solution.
        prec.BeginAssembly(&hooks);
        prec.FactorTree(s.View());
        ASSERT_FALSE(prec.FactorFailed());
        std::vector<float> denseSolution(static_cast<size_t>(n));
        prec.Apply(krylov::ConstVectorView<float>(b.data(), n), krylov::VectorView<float>(denseSolution.data(), n));
        EXPECT_LT(RelativeDifference(std::vector<double>(denseSolution.begin(), denseSolution.end()), reference), 1e-5);
    }
}

// A joint whose dofs nothing resists (its link and those below it massless, no joint terms) is a
// singular system; a non-finite block is reported as such. Either way the solve gives zeros.
TEST(ArticulatedTreeSolve, ReportsSingularAndNonFiniteSystems) {
    RandomSystem massless = MakeSystem(7, 4, false);
    // Link 0 and any further root keep their blocks, so only joints below a root lose their
    // resistance. The fill works in place, which keeps blockPointers valid.
    for (size_t l = 1; l < massless.blocks.size(); ++l) {
        if (massless.tree.parents[l] >= 0) {
            std::fill(massless.blocks[l].begin(), massless.blocks[l].end(), 0.0f);
        }
    }
    // The last link is a leaf, drawn below an earlier one: its joint has nothing to move.
    TreeFactor factor;
    EXPECT_EQ(factor.Factor(massless.View()), TreeFactorStatus::Singular);

    RandomSystem poisoned = MakeSystem(8, 4, true);
    // Entry 7 is row 1, column 1 of link 2's block. The same factor object is used again after the
    // singular case, so this status must replace the former one.
    poisoned.blocks[2][7] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(factor.Factor(poisoned.View()), TreeFactorStatus::NotFinite);
    const int n = poisoned.jacobian.Cols();
    std::vector<float> b(static_cast<size_t>(n), 1.0f);
    // Starts at 3, so the exact zeros expected below show that Solve wrote to every entry even
    // though the factor failed.
    std::vector<float> x(static_cast<size_t>(n), 3.0f);
    factor.Solve(b.data(), x.data());
    for (const float v : x) {
        EXPECT_EQ(v, 0.0f);
    }
}

// The factor holds a fixed amount per link: a chain ten times as long holds ten times as much,
// give or take the vectors' rounding.
TEST(ArticulatedTreeSolve, HoldsMemoryLinearInTheLinks) {
    const auto bytesOf = [](int links) {
        ArticulatedTree chain = testing::RevoluteArm(links);
        ArticulatedState state(chain);
        state.Evaluate(chain, std::vector<float>(size_t(chain.poseSize), 0.1f));
        articulated::JacobianMatrix jacobian = articulated::CreateJacobianStorage(6 * links, chain.dofSize);
        articulated::Jacobian(chain.types, chain.parents, chain.axes, chain.dofInfos, chain.rest, chain.root,
                              state.joints, state.links, jacobian);
        std::vector<float> block(36, 0.0f);
        for (int i = 0; i < 6; ++i) {
            block[size_t(i + 6 * i)] = 1.0f;
        }
        // Every link points to the same identity block, which must outlive the Factor call. The
        // joint blocks and their offsets stay at their defaults, so this system has no joint
        // terms.
        std::vector<const float*> blocks(size_t(links), block.data());
        TreeSystem s;
        s.parents = Span<const int>(chain.parents.data(), chain.parents.size());
        s.dofInfos = Span<const ArticulatedDofInfo>(chain.dofInfos.data(), size_t(links));
        s.worldFromLink = Span<const TransformRT>(state.links.data(), state.links.size());
        s.jacobian = jacobian.Data();
        s.jacobianRows = jacobian.Rows();
        s.jacobianCols = jacobian.Cols();
        s.linkBlocks = Span<const float* const>(blocks.data(), blocks.size());
        TreeFactor factor;
        EXPECT_EQ(factor.Factor(s), TreeFactorStatus::Factored);
        // The arm has one dof per link, so the vectors have as many entries as there are links.
        std::vector<float> b(static_cast<size_t>(links), 1.0f);
        std::vector<float> x(static_cast<size_t>(links));
        // Solving before asking for the bytes counts any working storage the solve sets up as
        // well.
        factor.Solve(b.data(), x.data());
        return double(factor.AllocatedBytes());
    };
    const double small = bytesOf(40);
    const double large = bytesOf(400);
    // Linear growth gives a ratio near 10, and the bounds leave a tenth either way. Storage that
    // grew with the square of the length would give about 100.
    EXPECT_GT(large, 9.0 * small);
    EXPECT_LT(large, 11.0 * small);
}

} // namespace
} // namespace tarvo
