/*
 * Checks the derivative side of the articulated kinematics: the link Jacobian, its transports
 * between Lie increments and rotation vectors, and the gradient chain rules. Most tests build a
 * tree, evaluate a pose into an ArticulatedState, derive the Jacobian from that state and compare
 * it with central differences of the forward kinematics, hand-computed columns or a closed form in
 * double. The state has to be evaluated first, because the Jacobian reads its joint and link
 * transforms. Seeded generators supply the random trees and poses, so the order of the draws
 * within a test decides its data. Buffers filled with 7 beforehand show which entries a call
 * really writes.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "articulated_body/articulated_trees.h"
#include "tarvo_core/articulated_body/articulated_body.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace {

using namespace tarvo;
using namespace tarvo::articulated;
using tarvo::testing::ArticulatedState;
using tarvo::testing::ArticulatedTree;
using tarvo::testing::ConstVector;
using tarvo::testing::Vector;
using JT = ArticulatedJointType;
using Vec3 = NdArray<float, 3>;

constexpr float kPi = 3.14159265358979f;

// Needs a state already evaluated at the pose of interest, since the joint and link transforms are
// read from it and not recomputed. The result has six rows per link, three linear then three
// angular, and one column per dof.
JacobianMatrix JacobianOf(const ArticulatedTree& tree, const ArticulatedState& state) {
    JacobianMatrix jacobian = CreateJacobianStorage(6 * tree.NumLinks(), tree.dofSize);
    Jacobian(tree.types, tree.parents, tree.axes, tree.dofInfos, tree.rest, tree.root, state.joints, state.links,
             jacobian);
    return jacobian;
}

// Central differences of f (n outputs) along each of `inputs` directions: column j is
// (f(+h e_j) - f(-h e_j)) / 2h, f itself forming the difference of its two evaluations.
using Difference = std::function<std::vector<float>(int input, float step)>;
// The callback evaluates both sides itself because two poses differ by the log of a relative
// rotation, which a plain subtraction of vectors would not give. The result is indexed
// [column][row], the reverse of jacobian(row, column).
std::vector<std::vector<float>> CentralDifferences(int inputs, float h, const Difference& difference) {
    std::vector<std::vector<float>> columns;
    for (int j = 0; j < inputs; ++j) {
        std::vector<float> column = difference(j, h);
        for (float& value : column) {
            // The callback's difference spans both steps, so for h = 1e-3 the divisor is 0.002.
            value /= 2.0f * h;
        }
        columns.push_back(column);
    }
    return columns;
}

// The change of the full pose (translation difference, log of the relative rotation per link)
// between the poses plus(h) and plus(-h).
std::vector<float> FullPoseChange(const ArticulatedTree& tree, const std::vector<float>& minusPose,
                                  const std::vector<float>& plusPose) {
    // Two separate states keep both evaluations alive until they are compared.
    ArticulatedState minus(tree);
    ArticulatedState plus(tree);
    minus.Evaluate(tree, minusPose);
    plus.Evaluate(tree, plusPose);
    std::vector<float> change(size_t(6 * tree.NumLinks()), 0.0f);
    // The minus pose goes first as the reference, which gives the change the sign of a step
    // towards plus. The entries follow the Jacobian's row order, six per link, so a column can be
    // compared row by row.
    ComputeLieDeltaFullPose(ConstVector(minus.fullPose), ConstVector(plus.fullPose), Vector(change));
    return change;
}

// Moves one dof by a Lie increment: a scalar joint's value gains the step, while a rotation is
// multiplied on the left by the exponential of the step. These are the coordinates the
// untransported Jacobian differentiates by, so adding the step to quaternion entries would not do.
std::vector<float> Incremented(const ArticulatedTree& tree, const std::vector<float>& pose, int dof, float step) {
    std::vector<float> delta(size_t(tree.dofSize), 0.0f);
    delta[dof] = step;
    // The copy gives the output the pose layout's length, which differs from the dof count where a
    // joint stores a quaternion.
    std::vector<float> out = pose;
    AddLieDeltaToReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose), ConstVector(delta),
                             Vector(out));
    return out;
}

// A link's own joint's columns, formed alone, are the Jacobian's entries there bit for bit: the
// joint-space passes and the convergence weights read them in place of the Jacobian.
TEST(ArticulatedJacobian, OwnJointColumnsAreTheJacobiansEntries) {
    tarvo::testing::Random random(7);
    for (int trial = 0; trial < 5; ++trial) {
        const ArticulatedTree tree = tarvo::testing::RandomTree(random, 12);
        ArticulatedState state(tree);
        state.Evaluate(tree, tarvo::testing::RandomPose(random, tree));
        const JacobianMatrix jacobian = JacobianOf(tree, state);
        for (int i = 0; i < tree.NumLinks(); ++i) {
            const ArticulatedDofInfo& dofs = tree.dofInfos[size_t(i)];
            // Clamped so that a joint without dofs gives k = 0; the buffer then holds just the
            // guard entry and the comparison loops do not run.
            const int k = std::max(0, dofs.GetSize());
            // One entry more than the 6 x k block, preset to -1, acts as a guard against writes
            // past the end.
            std::vector<float> own(size_t(6 * k) + 1, -1.0f);
            const int parent = tree.parents[size_t(i)];
            OwnJointColumns(tree.types[size_t(i)], dofs, tree.axes[size_t(i)], tree.rest[size_t(i)],
                            parent >= 0 ? state.links[size_t(parent)] : tree.root, state.joints[size_t(i)], own.data());
            for (int r = 0; r < 6; ++r) {
                for (int c = 0; c < k; ++c) {
                    // The type is tested before the matrix is read, so a Hard joint's dof offset
                    // is never used as a column index.
                    const float expected =
                        tree.types[size_t(i)] == JT::Hard ? 0.0f : jacobian(6 * i + r, dofs.offset + c);
                    // The block is row-major with k columns: for k = 3, row 1 and column 2 lie at
                    // index 5. The comparison is exact because readers swap one source for the
                    // other.
                    EXPECT_EQ(own[size_t(r * k + c)], expected) << "link " << i << " row " << r << " column " << c;
                }
            }
            EXPECT_EQ(own.back(), -1.0f) << "link " << i << ": nothing written past its 6 x k entries";
        }
    }
}

TEST(ArticulatedJacobian, MatchesCentralDifferencesOnRandomTrees) {
    tarvo::testing::Random random(99);
    for (int trial = 0; trial < 10; ++trial) {
        const ArticulatedTree tree = tarvo::testing::RandomTree(random, 12);
        const std::vector<float> pose = tarvo::testing::RandomPose(random, tree);
        ArticulatedState state(tree);
        state.Evaluate(tree, pose);
        const JacobianMatrix jacobian = JacobianOf(tree, state);
        // A step of 1e-3 keeps the truncation error near h squared, about 1e-6, while float
        // rounding of about 1e-7 divided by 0.002 stays well below the 1e-3 tolerance.
        const auto columns = CentralDifferences(tree.dofSize, 1e-3f, [&](int dof, float h) {
            return FullPoseChange(tree, Incremented(tree, pose, dof, -h), Incremented(tree, pose, dof, h));
        });
        for (int j = 0; j < tree.dofSize; ++j) {
            for (int r = 0; r < jacobian.Rows(); ++r) {
                ASSERT_NEAR(jacobian(r, j), columns[j][r], 1e-3f) << trial << " row " << r << " column " << j;
            }
        }
    }
}

TEST(ArticulatedJacobian, SingleJointColumns) {
    // Sine and cosine of 45 degrees, so the quaternion (0, 0, h, h), with w last, turns by 90
    // degrees about z.
    const float h = std::sqrt(0.5f);
    struct Row {
        JT type;
        Vec3 axis;
        Vec3 centerOfMass;
        TransformRT root;
        // One inner vector per dof, holding the link's three linear entries and then its three
        // angular ones.
        std::vector<std::vector<float>> columns;
    };
    TransformRT quarterTurn;
    quarterTurn.rotation = {0, 0, h, h};
    quarterTurn.translation = {1, 2, 3};
    // Worked by hand. Revolute: z x (1, 0, 0) = (0, 1, 0) is the linear part and z itself the
    // angular part. Prismatic: the quarter turn carries x to y, the angular part is zero and the
    // centre of mass has no influence. Free: the turn maps x to y, y to -x and z to z, which gives
    // the three translation columns and, in the angular rows, the three rotation columns.
    const Row rows[] = {
        // About z with the centre of mass at (1, 0, 0) from the joint.
        {JT::Revolute, {0, 0, 1}, {1, 0, 0}, {}, {{0, 1, 0, 0, 0, 1}}},
        // Along x under a root turned 90 degrees about z.
        {JT::Prismatic, {1, 0, 0}, {0.5f, 0.5f, 0}, quarterTurn, {{0, 1, 0, 0, 0, 0}}},
        // Free: the translation columns' linear rows and the rotation columns' angular rows are
        // the root orientation.
        {JT::Free,
         {1, 0, 0},
         {0, 0, 0},
         quarterTurn,
         {{0, 1, 0, 0, 0, 0}, {-1, 0, 0, 0, 0, 0}, {0, 0, 1, 0, 0, 0}, {0, 0, 0, 0, 1, 0}, {0, 0, 0, -1, 0, 0},
          {0, 0, 0, 0, 0, 1}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(int(row.type));
        ArticulatedTree tree;
        tree.types = {row.type};
        tree.parents = {-1};
        tree.axes = {row.axis};
        tree.centersOfMass = {row.centerOfMass};
        // Identity joint frames leave the root pose, the axis and the centre of mass as the inputs
        // that shape the expected columns.
        tree.jointFromChildLink = {TransformRT{}};
        tree.parentLinkFromJoint = {TransformRT{}};
        tree.root = row.root;
        // Has to follow the filling of the arrays and precede the state and the pose, which are
        // sized from the tree.
        tree.Finish();
        ArticulatedState state(tree);
        std::vector<float> pose(size_t(tree.poseSize), 0.0f);
        if (row.type == JT::Free) {
            // A Free joint's pose is three translation values followed by the quaternion x, y, z,
            // w, so w is at index 6. Left at zero, the four values would not describe a rotation.
            pose[6] = 1.0f; // the identity quaternion
        }
        state.Evaluate(tree, pose);
        const JacobianMatrix jacobian = JacobianOf(tree, state);
        // Asserted, not just expected, because the loop below indexes the matrix by the expected
        // column count.
        ASSERT_EQ(jacobian.Cols(), int(row.columns.size()));
        for (size_t j = 0; j < row.columns.size(); ++j) {
            for (int r = 0; r < 6; ++r) {
                EXPECT_NEAR(jacobian(r, int(j)), row.columns[j][r], 1e-6f) << "row " << r << " column " << j;
            }
        }
    }
}

TEST(ArticulatedJacobian, AncestorColumnsComeFromTheParent) {
    // Revolute, Hard, Revolute in a chain: the Hard joint's link has the first joint's column and
    // none of its own; the last link has both.
    ArticulatedTree tree;
    tree.types = {JT::Revolute, JT::Hard, JT::Revolute};
    tree.parents = {-1, 0, 1};
    tree.axes = {{0, 0, 1}, {0, 0, 1}, {0, 1, 0}};
    tree.centersOfMass = {{0.5f, 0, 0}, {0.2f, 0.1f, 0}, {0.1f, 0, 0.3f}};
    for (int i = 0; i < 3; ++i) {
        tree.jointFromChildLink.push_back({});
        // The first joint sits at the root's origin and the other two are one unit along x from
        // their parent link, so the links lie apart and the lever arms below are not zero.
        tree.parentLinkFromJoint.push_back({{0, 0, 0, 1}, {i == 0 ? 0.0f : 1.0f, 0, 0}});
    }
    tree.Finish();
    // The Hard joint adds no dof, so the two pose values belong to the Revolute joints, and the
    // last joint owns column 1 although its link index is 2.
    ASSERT_EQ(tree.dofSize, 2);
    ArticulatedState state(tree);
    state.Evaluate(tree, {0.3f, -0.7f});
    const JacobianMatrix jacobian = JacobianOf(tree, state);
    for (int link = 1; link < 3; ++link) {
        // The angular part is the parent's; the linear part gains w x (t_link - t_0).
        const Vec3 w = {jacobian(3, 0), jacobian(4, 0), jacobian(5, 0)};
        const Vec3& t0 = state.links[0].translation;
        const Vec3& t = state.links[link].translation;
        const Vec3 arm = {t[0] - t0[0], t[1] - t0[1], t[2] - t0[2]};
        // The cross product w x arm: a point further out on the same rotating body moves faster by
        // this much.
        const Vec3 extra = {w[1] * arm[2] - w[2] * arm[1], w[2] * arm[0] - w[0] * arm[2], w[0] * arm[1] - w[1] * arm[0]};
        for (int k = 0; k < 3; ++k) {
            // The linear entries pass through arithmetic and get a tolerance, whereas the angular
            // entries must equal the first link's bit for bit.
            EXPECT_NEAR(jacobian(6 * link + k, 0), jacobian(k, 0) + extra[k], 1e-6f);
            EXPECT_EQ(jacobian(6 * link + 3 + k, 0), w[k]);
        }
    }
    // Rows 0 to 11 are the first two links.
    for (int r = 0; r < 12; ++r) {
        EXPECT_EQ(jacobian(r, 1), 0.0f) << r; // the Hard joint's link and its parent do not move with joint 2
    }
    // Row 16 = 6 * 2 + 4 is the last link's angular y entry. Its joint's y axis, turned by 0.3
    // about z, keeps a y component of cos(0.3), about 0.955. This shows that column 1 was filled
    // at all and is not zero throughout.
    EXPECT_NE(jacobian(16, 1), 0.0f);
}

// The bones-to-dofs map lists each bone's own and its ancestors' dofs, sorted; a link's rows are
// zero in every other column, also when the storage held other values before.
TEST(ArticulatedJacobian, BonesToDofsMapAndZeroColumns) {
    // The fields are offset, linear size and angular size. Links 1 and 2 are both children of link
    // 0, so each lists dof 0 and its own dof but not its sibling's.
    const std::vector<ArticulatedDofInfo> single = {{0, 0, 1}, {1, 0, 1}, {2, 0, 1}};
    EXPECT_EQ(CreateBonesToReducedDofsMap(std::vector<int>{-1, 0, 0}, single),
              (std::vector<std::vector<int>>{{0}, {0, 1}, {0, 2}}));
    // A Free root owns dofs 0 to 5, three linear and three angular, so the child's single dof
    // starts at offset 6.
    const std::vector<ArticulatedDofInfo> freeRoot = {{0, 3, 3}, {6, 0, 1}};
    EXPECT_EQ(CreateBonesToReducedDofsMap(std::vector<int>{-1, 0}, freeRoot),
              (std::vector<std::vector<int>>{{0, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 5, 6}}));

    tarvo::testing::Random random(5);
    // Past 64 columns a link's rows are derived over its ancestors' columns only, the rest zeroed:
    // a long tree checks that path against garbage left in the buffer.
    {
        const ArticulatedTree longTree = tarvo::testing::RandomTree(random, 60);
        // Without this the random tree might stay at 64 columns or fewer, and the block would pass
        // without reaching the path it is about.
        ASSERT_GT(longTree.dofSize, 64);
        ArticulatedState longState(longTree);
        longState.Evaluate(longTree, tarvo::testing::RandomPose(random, longTree));
        const std::vector<std::vector<int>> longMap = CreateBonesToReducedDofsMap(longTree.parents, longTree.dofInfos);
        JacobianMatrix reference = JacobianOf(longTree, longState);
        JacobianMatrix reused = CreateJacobianStorage(6 * longTree.NumLinks(), longTree.dofSize);
        // A value no zeroed column may keep. The reference matrix comes from fresh storage, which
        // starts at zero, so an entry left unwritten makes the two matrices differ.
        for (int64_t k = 0; k < reused.Size(); ++k) {
            reused.Data()[k] = 7.0f;
        }
        Jacobian(longTree.types, longTree.parents, longTree.axes, longTree.dofInfos, longTree.rest, longTree.root,
                 longState.joints, longState.links, reused);
        // Every link's rows: the same in both buffers, nonzero exactly in the columns of the
        // joints from the root to it.
        for (int link = 0; link < longTree.NumLinks(); ++link) {
            // Collects the columns with a nonzero entry in the link's six rows. An ancestor's
            // column cannot vanish by chance: a turning joint leaves its axis in the angular rows
            // and a sliding joint its direction in the linear rows.
            std::vector<int> moving;
            for (int j = 0; j < longTree.dofSize; ++j) {
                bool nonZero = false;
                for (int r = 0; r < 6; ++r) {
                    ASSERT_EQ(reused(6 * link + r, j), reference(6 * link + r, j)) << link << " " << r << " " << j;
                    nonZero = nonZero || reference(6 * link + r, j) != 0.0f;
                }
                if (nonZero) {
                    moving.push_back(j);
                }
            }
            EXPECT_EQ(moving, longMap[size_t(link)]) << link;
        }
    }
    const ArticulatedTree tree = tarvo::testing::RandomTree(random, 12);
    ArticulatedState state(tree);
    state.Evaluate(tree, tarvo::testing::RandomPose(random, tree));
    const std::vector<std::vector<int>> map = CreateBonesToReducedDofsMap(tree.parents, tree.dofInfos);
    JacobianMatrix jacobian = CreateJacobianStorage(6 * tree.NumLinks(), tree.dofSize);
    // The buffer is filled again before each pass, so neither call can rely on zeros that an
    // earlier one left.
    for (int pass = 0; pass < 2; ++pass) {
        for (int64_t k = 0; k < jacobian.Size(); ++k) {
            jacobian.Data()[k] = 7.0f;
        }
        Jacobian(tree.types, tree.parents, tree.axes, tree.dofInfos, tree.rest, tree.root, state.joints, state.links,
                 jacobian);
    }
    for (int link = 0; link < tree.NumLinks(); ++link) {
        std::vector<int> expected;
        // Builds the expected list independently of the map by walking the parent indices up to
        // the root, whose parent is -1.
        for (int k = link; k >= 0; k = tree.parents[k]) {
            for (int d = 0; d < tree.dofInfos[k].GetSize(); ++d) {
                expected.push_back(tree.dofInfos[k].offset + d);
            }
        }
        // The walk collects from the link upwards: dofs 0, 1, 2 of a simple chain arrive as 2, 1,
        // 0, while the map is sorted ascending.
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(map[link], expected) << link;
        std::vector<int> moving;
        for (int j = 0; j < tree.dofSize; ++j) {
            bool nonZero = false;
            for (int r = 0; r < 6; ++r) {
                nonZero = nonZero || jacobian(6 * link + r, j) != 0.0f;
            }
            if (nonZero) {
                moving.push_back(j);
            }
        }
        EXPECT_EQ(moving, expected) << link;
    }

    // A link placed at NaN (a diverged pose) spoils its own rows' ancestor columns, not the others.
    std::vector<TransformRT> links = state.links;
    const int last = tree.NumLinks() - 1;
    // Only the copied transforms are spoilt; the joint transforms and the other links keep their
    // finite values.
    links[last].translation[0] = NAN;
    Jacobian(tree.types, tree.parents, tree.axes, tree.dofInfos, tree.rest, tree.root, state.joints, links, jacobian);
    for (int j = 0; j < tree.dofSize; ++j) {
        // The binary search depends on the map's rows being sorted, which was checked above.
        if (!std::binary_search(map[last].begin(), map[last].end(), j)) {
            for (int r = 0; r < 6; ++r) {
                // Zero times NaN is NaN, so these entries stay zero only if the columns of joints
                // that are not ancestors are never computed from the link's placement.
                EXPECT_EQ(jacobian(6 * last + r, j), 0.0f) << r << " " << j;
            }
        }
    }
}

TEST(ArticulatedJacobian, Storage) {
    // With no rows there is nothing to allocate: the data pointer is null, but the column count is
    // kept.
    const JacobianMatrix empty = CreateJacobianStorage(0, 5);
    EXPECT_EQ(empty.Data(), nullptr);
    EXPECT_EQ(empty.Rows(), 0);
    EXPECT_EQ(empty.Cols(), 5);
    const JacobianMatrix six = CreateJacobianStorage(6, 3);
    ASSERT_NE(six.Data(), nullptr);
    // Capacity counts floats, 6 * 3 = 18.
    EXPECT_EQ(six.Capacity(), 18);
    for (int64_t k = 0; k < 18; ++k) {
        EXPECT_EQ(six.Data()[k], 0.0f);
    }
    // Row-major: (r, c) at r * columns + c.
    EXPECT_EQ(&six(1, 2), six.Data() + 5);
}

class ArticulatedJacobianRefusals : public tarvo::testing::LogCaptureTest {};

TEST_F(ArticulatedJacobianRefusals, ColumnsAndRowsOutsideTheMatrix) {
    // Held by reference, so that the list can be cleared before each shape and then shows the
    // reports of that one call.
    auto& reports = tarvo::testing::RecordAssertions();
    const ArticulatedTree arm = tarvo::testing::RevoluteArm(3);
    ArticulatedState state(arm);
    state.Evaluate(arm, std::vector<float>(3, 0.4f));
    struct Row {
        int rows, cols;
    };
    // Too few columns for the third joint, too few rows for the third link.
    for (const Row& shape : {Row{18, 2}, Row{12, 3}}) {
        JacobianMatrix jacobian = CreateJacobianStorage(shape.rows, shape.cols);
        for (int64_t k = 0; k < jacobian.Size(); ++k) {
            jacobian.Data()[k] = 7.0f;
        }
        reports.clear();
        Jacobian(arm.types, arm.parents, arm.axes, arm.dofInfos, arm.rest, arm.root, state.joints, state.links,
                 jacobian);
        // One report for the whole call, not one per link or row. The assertion also guards the
        // access to reports[0] below.
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "Invalid offset: out-of-bounds");
        // A refused matrix is cleared completely: neither the earlier 7s nor the entries of links
        // that would have fitted remain.
        for (int64_t k = 0; k < jacobian.Size(); ++k) {
            EXPECT_EQ(jacobian.Data()[k], 0.0f);
        }
    }
}

// ---- Rotation-vector and Lie-increment forms ----

using Mat3d = double[3][3];

// The closed form of the left Jacobian, in double.
void ClosedFormLeftJacobian(const Vec3& a, Mat3d out) {
    // Evaluates I + c1 K + c2 K², where K is the cross-product matrix of a. The vector must not be
    // zero, because both coefficients divide by powers of its length.
    const double x = a[0], y = a[1], z = a[2];
    const double theta = std::sqrt(x * x + y * y + z * z);
    const double k[3][3] = {{0, -z, y}, {z, 0, -x}, {-y, x, 0}};
    double k2[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            k2[i][j] = k[i][0] * k[0][j] + k[i][1] * k[1][j] + k[i][2] * k[2][j];
        }
    }
    // For a = (0, 0, pi/2), c1 is about 0.405 and c2 about 0.147. Then out[0][0] = 1 - c2 * theta²
    // and out[1][0] = c1 * theta both come to 2 / pi, about 0.637.
    const double c1 = (1.0 - std::cos(theta)) / (theta * theta);
    const double c2 = (theta - std::sin(theta)) / (theta * theta * theta);
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            out[i][j] = (i == j ? 1.0 : 0.0) + c1 * k[i][j] + c2 * k2[i][j];
        }
    }
}

// A lone Spherical joint with its three angular dofs at offset 0 reduces a transport to a single 3
// x 3 matrix.
const std::vector<JT> kOneSpherical = {JT::Spherical};
const std::vector<ArticulatedDofInfo> kOneSphericalDofs = {{0, 0, 3}};

// The input-side matrix: the transport of a 3 x 3 identity.
std::vector<float> InputMatrix(const Vec3& r) {
    std::vector<float> m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<float> dofs = {r[0], r[1], r[2]};
    // The transport works in place through the view, so m itself receives the matrix. With an
    // identity as input, multiplying from the left or the right gives the same result, so this
    // helper cannot tell the sides apart.
    TransportInputOfLieJacobian(kOneSpherical, kOneSphericalDofs, ConstVector(dofs), JacobianView(m.data(), 3, 3));
    return m;
}
std::vector<float> OutputMatrix(const Vec3& r) {
    std::vector<float> m = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const std::vector<float> dofs = {r[0], r[1], r[2]};
    TransportOutputOfLieJacobian(kOneSpherical, kOneSphericalDofs, ConstVector(dofs), JacobianView(m.data(), 3, 3));
    return m;
}

TEST(ArticulatedLieTransport, MatricesAreTheLeftJacobianAndItsInverse) {
    // The angles are about 1.57, 1.36 and 2.53 radians: below pi, and far above the small-angle
    // thresholds near 0.018.
    for (const Vec3& r : {Vec3{0, 0, kPi / 2}, Vec3{0.4f, -1.1f, 0.7f}, Vec3{2.5f, 0.3f, -0.2f}}) {
        Mat3d jl;
        ClosedFormLeftJacobian(r, jl);
        const std::vector<float> input = InputMatrix(r);
        const std::vector<float> output = OutputMatrix(r);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_NEAR(input[3 * i + j], jl[i][j], 2e-6) << i << " " << j;
                // output * Jl = I
                const double product =
                    output[3 * i] * jl[0][j] + output[3 * i + 1] * jl[1][j] + output[3 * i + 2] * jl[2][j];
                EXPECT_NEAR(product, i == j ? 1.0 : 0.0, 2e-6) << i << " " << j;
            }
        }
    }
    // At r = 0 both sides leave the Jacobian as it was.
    EXPECT_EQ(InputMatrix({0, 0, 0}), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
    // Exact equality: a zero rotation vector must give the identity without dividing by its
    // length. The closed form cannot serve as the reference here, as it would be 0 / 0.
    EXPECT_EQ(OutputMatrix({0, 0, 0}), (std::vector<float>{1, 0, 0, 0, 1, 0, 0, 0, 1}));
}

TEST(ArticulatedLieTransport, BranchesJoinAtTheirThresholds) {
    tarvo::testing::Random random(11);
    struct Side {
        // The angle squared at which the formula changes: 0.0003227 is an angle of about 0.01796
        // radians.
        float squaredThreshold;
        std::function<std::vector<float>(const Vec3&)> matrix;
        bool inverse;
    };
    const Side sides[] = {{0.00032270001f, InputMatrix, false}, {0.00034369999f, OutputMatrix, true}};
    for (const Side& side : sides) {
        for (int trial = 0; trial < 5; ++trial) {
            const Vec3 u = random.UnitVec3();
            // Scaling the square by 0.999 and 1.001 moves the angle by 0.05 percent to either
            // side, for instance 0.017955 and 0.017973. So close together the true matrices are
            // nearly equal, and a difference above 1e-4 would be a jump between the branches.
            const float below = std::sqrt(side.squaredThreshold * 0.999f);
            const float above = std::sqrt(side.squaredThreshold * 1.001f);
            const std::vector<float> mBelow = side.matrix({u[0] * below, u[1] * below, u[2] * below});
            const std::vector<float> mAbove = side.matrix({u[0] * above, u[1] * above, u[2] * above});
            Mat3d jl;
            ClosedFormLeftJacobian({u[0] * above, u[1] * above, u[2] * above}, jl);
            for (int k = 0; k < 9; ++k) {
                EXPECT_NEAR(mBelow[k], mAbove[k], 1e-4f) << side.squaredThreshold << " " << k;
            }
            // The closed form is the left Jacobian, not its inverse, so the output side is checked
            // here for continuity alone.
            if (!side.inverse) {
                for (int k = 0; k < 9; ++k) {
                    EXPECT_NEAR(mAbove[k], jl[k / 3][k % 3], 1e-4f) << k;
                }
            }
        }
    }
}

// Transported to rotation-vector inputs, the link Jacobian is the derivative of the full pose
// with respect to the dof vector.
TEST(ArticulatedLieTransport, InputTransportMatchesRotationVectorDifferences) {
    tarvo::testing::Random random(31);
    for (int trial = 0; trial < 5; ++trial) {
        const ArticulatedTree tree = tarvo::testing::RandomTree(random, 10);
        const std::vector<float> pose = tarvo::testing::RandomPose(random, tree);
        std::vector<float> dofs(size_t(tree.dofSize), 0.0f);
        // The transport needs the dof vector of the same pose at which the Jacobian is taken,
        // since its matrices depend on the rotation vectors.
        ConvertPoseToDofs(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose), Vector(dofs));
        ArticulatedState state(tree);
        state.Evaluate(tree, pose);
        JacobianMatrix jacobian = JacobianOf(tree, state);
        TransportInputOfLieJacobian(tree.types, tree.dofInfos, ConstVector(dofs), jacobian);
        // The step is added to the rotation vector's component itself, unlike Incremented, which
        // composes a small rotation with the pose. The input transport accounts for exactly that
        // difference.
        const auto poseOf = [&](int dof, float step) {
            std::vector<float> moved = dofs;
            moved[dof] += step;
            std::vector<float> p = pose;
            ConvertDofsToPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(moved), Vector(p));
            return p;
        };
        const auto columns = CentralDifferences(tree.dofSize, 1e-3f, [&](int dof, float h) {
            return FullPoseChange(tree, poseOf(dof, -h), poseOf(dof, h));
        });
        for (int j = 0; j < tree.dofSize; ++j) {
            for (int r = 0; r < jacobian.Rows(); ++r) {
                ASSERT_NEAR(jacobian(r, j), columns[j][r], 1e-3f) << trial << " row " << r << " column " << j;
            }
        }
    }
}

// The output side turns left increments into rotation-vector changes: d log(exp(x) q) / dx.
TEST(ArticulatedLieTransport, OutputTransportMatchesTheLogOfIncrements) {
    tarvo::testing::Random random(17);
    // Offset 0, no translation part and four quaternion values, the pose-side counterpart of the
    // three angular dofs.
    const std::vector<ArticulatedPoseInfo> poseInfo = {{0, 0, 4}};
    for (int trial = 0; trial < 10; ++trial) {
        const Quaternion q = random.UnitQuaternion();
        const std::vector<float> pose = {q.x, q.y, q.z, q.w};
        std::vector<float> r(3, 0.0f);
        ConvertPoseToDofs(kOneSpherical, kOneSphericalDofs, poseInfo, ConstVector(pose), Vector(r));
        // The limit of 2.8 leaves about 0.34 radians to pi, far more than the step of 1e-3, so
        // both perturbed logs stay on the same branch.
        if (std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]) > 2.8f) {
            continue; // the log map jumps at pi
        }
        const std::vector<float> n = OutputMatrix({r[0], r[1], r[2]});
        const float h = 1e-3f;
        for (int k = 0; k < 3; ++k) {
            // The rotation vectors after the minus step and after the plus step, in that order.
            std::vector<float> rates[2];
            for (int side = 0; side < 2; ++side) {
                std::vector<float> delta(3, 0.0f);
                delta[k] = side == 0 ? -h : h;
                std::vector<float> moved(4);
                AddLieDeltaToReducedPose(kOneSpherical, kOneSphericalDofs, poseInfo, ConstVector(pose),
                                         ConstVector(delta), Vector(moved));
                rates[side].resize(3);
                ConvertPoseToDofs(kOneSpherical, kOneSphericalDofs, poseInfo, ConstVector(moved),
                                  Vector(rates[side]));
            }
            for (int i = 0; i < 3; ++i) {
                // Row i is the component of the rotation vector and column k the direction of the
                // increment.
                EXPECT_NEAR(n[3 * i + k], (rates[1][i] - rates[0][i]) / (2 * h), 1e-3f) << trial << " " << i << k;
            }
        }
    }
}

TEST(ArticulatedLieTransport, ScalarJointsAreNeverTouched) {
    tarvo::testing::Random random(41);
    const ArticulatedTree tree = tarvo::testing::RandomTree(random, 12);
    std::vector<float> dofs(size_t(tree.dofSize), 0.0f);
    ConvertPoseToDofs(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(tarvo::testing::RandomPose(random, tree)),
                      Vector(dofs));
    // A square Jacobian in the dof layout on both sides.
    std::vector<float> start(size_t(tree.dofSize * tree.dofSize));
    // Random values in all entries make a change visible anywhere; an identity or zero matrix
    // could hide a mix-up of rows and columns.
    for (float& value : start) {
        value = random.Uniform(-1.0f, 1.0f);
    }
    std::vector<float> in = start;
    std::vector<float> out = start;
    TransportInputOfLieJacobian(tree.types, tree.dofInfos, ConstVector(dofs),
                                JacobianView(in.data(), tree.dofSize, tree.dofSize));
    TransportOutputOfLieJacobian(tree.types, tree.dofInfos, ConstVector(dofs),
                                 JacobianView(out.data(), tree.dofSize, tree.dofSize));
    // Marks the dofs that hold a rotation vector. They follow the joint's linear dofs: a Free
    // joint at offset 6 with three linear dofs marks 9, 10 and 11.
    std::vector<bool> rotation(size_t(tree.dofSize), false);
    for (int i = 0; i < tree.NumLinks(); ++i) {
        if (tree.types[i] == JT::Free || tree.types[i] == JT::Spherical) {
            const ArticulatedDofInfo& d = tree.dofInfos[i];
            for (int k = 0; k < 3; ++k) {
                rotation[d.offset + d.linearSize + k] = true;
            }
        }
    }
    // Counts changed entries, not whole columns. The final check uses it to rule out a pass in
    // which the input transport did nothing.
    int changedColumns = 0;
    for (int j = 0; j < tree.dofSize; ++j) {
        for (int r = 0; r < tree.dofSize; ++r) {
            const size_t at = size_t(r * tree.dofSize + j);
            // The input side multiplies from the right and may alter rotation columns; the output
            // side multiplies from the left and may alter rotation rows. Hence the first check
            // goes by column j and the second by row r, each bit for bit.
            if (!rotation[j]) {
                ASSERT_EQ(in[at], start[at]) << r << " " << j;
            } else if (in[at] != start[at]) {
                ++changedColumns;
            }
            if (!rotation[r]) {
                ASSERT_EQ(out[at], start[at]) << r << " " << j;
            }
        }
    }
    EXPECT_GT(changedColumns, 0);
}

// The two chain rules against differences of the poses they are defined on.
TEST(ArticulatedGradientChains, MatchDifferencesOfTheOldPose) {
    tarvo::testing::Random random(77);
    for (int trial = 0; trial < 5; ++trial) {
        const ArticulatedTree tree = tarvo::testing::RandomTree(random, 8);
        const std::vector<float> oldPose = tarvo::testing::RandomPose(random, tree);
        std::vector<float> increment(size_t(tree.dofSize));
        std::vector<float> g(size_t(tree.dofSize));
        for (int k = 0; k < tree.dofSize; ++k) {
            increment[k] = random.Uniform(-0.8f, 0.8f);
            g[k] = random.Uniform(-1.0f, 1.0f);
        }
        const auto advanced = [&](const std::vector<float>& from) {
            std::vector<float> to = from;
            AddLieDeltaToReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(from),
                                     ConstVector(increment), Vector(to));
            return to;
        };
        // Summed in double because the difference of two such sums is divided by 0.002, which
        // magnifies rounding 500 times.
        const auto dot = [&](const std::vector<float>& v) {
            double sum = 0.0;
            for (int k = 0; k < tree.dofSize; ++k) {
                sum += double(g[k]) * v[k];
            }
            return float(sum);
        };
        // Both chain rules are taken at this pair of poses. For a scalar joint, moving the old
        // value by h moves the new one by h when the increment is held, but the delta by -h when
        // the new pose is held, so g becomes g and -g.
        const std::vector<float> newPose = advanced(oldPose);
        // d/d(old) of g . (Lie coordinates of the new pose), the increment held fixed.
        std::vector<float> chainedNew = g;
        ChainArticulatedGradientDNewDOld(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(newPose),
                                         ConstVector(oldPose), Vector(chainedNew));
        // d/d(old) of g . (left increment of the pose-layout delta new (x) conj(old)), new held fixed.
        std::vector<float> chainedDelta = g;
        ChainArticulatedGradientDDeltaDOld(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(newPose),
                                           ConstVector(oldPose), Vector(chainedDelta));
        // The unperturbed delta is the origin from which the perturbed deltas are measured below.
        std::vector<float> delta0(oldPose.size());
        ComputeDeltaReducedPose(tree.types, tree.poseInfos, ConstVector(oldPose), ConstVector(newPose),
                                Vector(delta0));
        const float h = 1e-3f;
        for (int k = 0; k < tree.dofSize; ++k) {
            // The first index selects the chain rule, the second the minus or plus side.
            float values[2][2];
            for (int side = 0; side < 2; ++side) {
                const std::vector<float> moved = Incremented(tree, oldPose, k, side == 0 ? -h : h);
                std::vector<float> coordinates(size_t(tree.dofSize), 0.0f);
                // Measured from the unperturbed new pose, so the logs are of tiny rotations and
                // stay far from the jump at pi. The fixed increment is applied again to the moved
                // old pose.
                ComputeLieDeltaReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(newPose),
                                           ConstVector(advanced(moved)), Vector(coordinates));
                values[0][side] = dot(coordinates);
                std::vector<float> delta(oldPose.size());
                ComputeDeltaReducedPose(tree.types, tree.poseInfos, ConstVector(moved), ConstVector(newPose),
                                        Vector(delta));
                // The same pattern in delta space: the new pose stays fixed, and both arguments
                // are deltas in the pose layout.
                ComputeLieDeltaReducedPose(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(delta0),
                                           ConstVector(delta), Vector(coordinates));
                values[1][side] = dot(coordinates);
            }
            EXPECT_NEAR(chainedNew[k], (values[0][1] - values[0][0]) / (2 * h), 2e-3f) << trial << " " << k;
            EXPECT_NEAR(chainedDelta[k], (values[1][1] - values[1][0]) / (2 * h), 2e-3f) << trial << " " << k;
        }
    }
}

TEST(ArticulatedGradientChains, IdenticalPosesAndScalarJoints) {
    tarvo::testing::Random random(8);
    const ArticulatedTree tree = tarvo::testing::RandomTree(random, 8);
    const std::vector<float> pose = tarvo::testing::RandomPose(random, tree);
    std::vector<float> g(size_t(tree.dofSize));
    for (float& value : g) {
        value = random.Uniform(-1.0f, 1.0f);
    }
    // With equal poses the increment is zero, so a step of the old pose reaches the new one
    // unchanged and the gradient passes through.
    std::vector<float> same = g;
    ChainArticulatedGradientDNewDOld(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose), ConstVector(pose),
                                     Vector(same));
    // Here new (x) conj(old) is the identity, and a left step x of the old pose turns it into
    // exp(-x), which negates the gradient for rotations as well as for scalars.
    std::vector<float> negated = g;
    ChainArticulatedGradientDDeltaDOld(tree.types, tree.dofInfos, tree.poseInfos, ConstVector(pose),
                                       ConstVector(pose), Vector(negated));
    for (size_t k = 0; k < g.size(); ++k) {
        EXPECT_NEAR(same[k], g[k], 1e-6f);
        EXPECT_NEAR(negated[k], -g[k], 1e-6f);
    }
    // A Revolute joint alone: the whole vector is negated, beyond the joint's entry too.
    std::vector<float> revolute = {0.5f, -2.0f, 3.0f};
    const std::vector<float> angles = {0.2f};
    const std::vector<float> other = {-1.0f};
    ChainArticulatedGradientDDeltaDOld(std::vector<JT>{JT::Revolute}, std::vector<ArticulatedDofInfo>{{0, 0, 1}},
                                       std::vector<ArticulatedPoseInfo>{{0, 0, 1}}, ConstVector(angles),
                                       ConstVector(other), Vector(revolute));
    // Compared exactly, as changing a sign does not round. The result does not depend on the two
    // angles, 0.2 and -1.
    EXPECT_EQ(revolute, (std::vector<float>{-0.5f, 2.0f, -3.0f}));
}

} // namespace
