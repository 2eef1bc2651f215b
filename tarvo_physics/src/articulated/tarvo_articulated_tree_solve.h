#pragma once

// The reduced Newton system of a robot, J^T diag(H_i) J + D, solved by a recursion over its tree
// rather than by a factor of the dense reduced matrix: each link's 6x6 block is folded into its
// parent across its joint from the leaves to the roots, and the joint rates follow from the roots
// out. Time and memory grow linearly with the links, and everything accumulates in double, so a
// long chain keeps the precision that a single-precision dense factor loses.
//
// It holds only while the robot's terms couple links through joints: J's rows of a link are its
// parent's moved to the link's centre plus its own joint's columns, and D has a block per joint
// and nothing between joints.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/articulated_body/articulated_joint_type.h"
#include "tarvo_core/utils/span.h"

namespace tarvo::articulated {

enum class TreeFactorStatus : int32_t {
    Factored = 0,
    // An entry, a pivot or the shape of the input is not finite or not usable.
    NotFinite = 1,
    // A joint's pivot fell below the floor: the system is singular along that joint.
    Singular = 2,
    // The inputs do not describe a tree of the Jacobian's size.
    BadLayout = 3,
};

// One evaluation of a robot's reduced system. Every span has an entry per link, parents before
// children.
struct TreeSystem {
    Span<const int> parents;
    Span<const ArticulatedDofInfo> dofInfos;
    // The link frames whose origins the Jacobian's linear rows are taken at (its centres of mass).
    Span<const TransformRT> worldFromLink;
    // Row-major, 6 rows per link (linear then angular velocity), a column per reduced dof.
    const float* jacobian = nullptr;
    int32_t jacobianRows = 0;
    int32_t jacobianCols = 0;
    // Per link its 6x6 block of the full Hessian, column-major; null for a link without one.
    Span<const float* const> linkBlocks;
    // Per joint its dofs' block of the joint-space terms (size^2 values, column-major) at
    // jointBlockOffsets[i]; empty for none.
    Span<const double> jointBlocks;
    Span<const int64_t> jointBlockOffsets;
    // A robot stepped in its joint coordinates gives these instead of the Jacobian and the float
    // link blocks (both read when not empty, 36 values a link, column-major): its own joint's
    // columns S (6 x k) at the link's frame and its link blocks in double. `jacobianCols` is
    // still the number of reduced dofs.
    Span<const double> ownColumns;
    Span<const double> linkBlocksDouble;
    // Per link its arm to its parent (t_parent - t_link, 3 values), read in place of the link
    // frames' translations when not empty: a long robot's frames in double.
    Span<const double> arms;

    bool FromJointSpace() const { return !ownColumns.empty(); }
    // Entry (r, c) of link i's own columns, and entry e of its block (0 for a link without one).
    double OwnColumn(size_t i, int r, int c) const;
    double LinkBlock(size_t i, int e) const;
    // Component c of link i's arm to its parent (a link with a parent).
    double Arm(size_t i, int c) const;
    bool HasLinkBlock(size_t i) const;
    // The spans are one entry a link.
    bool Sized() const;
};

// The velocity transport of a child's frame to its parent's, P = [[I, X], [0, I]] with
// X = [arm]x and arm = t_parent - t_child: a child's folded block adds P^T A P (column-major
// 6x6) to its parent, its force P^T y.
void AddTransported(const double* a, const double arm[3], double* c);
void AddTransposedTransport(const double arm[3], const double* y, double* z);

// The rows of the reduced block that link i's joint has with every joint from its own up to its
// root: F = C S (C its subtree's composite block, S its joint's columns, both column-major in
// `composite` and `columns` at 36 a link) carried up the tree, each joint's columns S_a^T F
// handed to add(row, col, value) once (row the joint above, col link i's dof). Arms per link
// t_parent - t_link, 3 a link. `own` (the third argument of add) marks the joint's own block,
// which is swept whole; a block above it is the caller's to mirror.
template <typename Add>
void AddJointRowsUpTheTree(size_t i, Span<const int> parents, Span<const ArticulatedDofInfo> dofInfos,
                           const double* composite, const double* columns, const double* arms, Add&& add) {
    const ArticulatedDofInfo& own = dofInfos[i];
    const int k = own.GetSize() > 0 ? own.GetSize() : 0;
    if (k == 0) {
        return;
    }
    const double* c = composite + 36 * i;
    const double* sOwn = columns + 36 * i;
    double f[36];
    for (int q = 0; q < k; ++q) {
        for (int r = 0; r < 6; ++r) {
            double sum = 0.0;
            for (int p = 0; p < 6; ++p) {
                sum += c[r + 6 * p] * sOwn[p + 6 * q];
            }
            f[r + 6 * q] = sum;
        }
    }
    for (int link = int(i); link >= 0;) {
        const ArticulatedDofInfo& above = dofInfos[size_t(link)];
        const double* sAbove = columns + 36 * size_t(link);
        for (int q = 0; q < k; ++q) {
            for (int a = 0; a < above.GetSize(); ++a) {
                double sum = 0.0;
                for (int r = 0; r < 6; ++r) {
                    sum += sAbove[r + 6 * a] * f[r + 6 * q];
                }
                add(int64_t(above.offset + a), int64_t(own.offset + q), link == int(i), sum);
            }
        }
        const int parent = parents[size_t(link)];
        if (parent < 0) {
            break;
        }
        // The columns moved to the parent in place: P^T keeps the force and adds its moment.
        const double* arm = arms + 3 * size_t(link);
        for (int q = 0; q < k; ++q) {
            double* y = f + 6 * q;
            y[3] -= arm[1] * y[2] - arm[2] * y[1];
            y[4] -= arm[2] * y[0] - arm[0] * y[2];
            y[5] -= arm[0] * y[1] - arm[1] * y[0];
        }
        link = parent;
    }
}

// out = J^T r for link residuals r (per link its force at the centre, then its moment; 6 a link
// in `force`) without J: the forces folded from the leaves to the roots in double, each joint's
// rows S^T f read off its subtree's force f before f moves to the parent (P^T). Columns and arms
// as for AddJointRowsUpTheTree. `force` holds the subtree forces on return. The projection and
// the joint-coordinate passes both form their residual here, so that one state gives both the
// same residual, and so the same stop and line-search decisions.
void FoldForcesUpTheTree(Span<const int> parents, Span<const ArticulatedDofInfo> dofInfos, const double* columns,
                         const double* arms, double* force, float* out);

// out += J^T diag(H_i) J (n x n column-major, n the Jacobian's columns; the joint blocks left
// out) from the links' blocks and the joints' motion columns alone: each link's subtree block,
// moved to the link, times its joint's columns, carried up to every joint above it. Time with
// the links times the tree's depth (a chain's square, not its cube), sums in double. BadLayout,
// out untouched, as Factor would report it.
TreeFactorStatus ProjectTreeBlocks(const TreeSystem& system, float* out);

class TreeFactor {
public:
    // Folds the system from the leaves to the roots; on failure Solve writes zeros.
    TreeFactorStatus Factor(const TreeSystem& system);
    // Folds the last system again with terms added to its joint blocks: per link 36 values, its
    // k x k addition column-major first (a limit's row on a joint dof adds to that joint's
    // pivot); empty for none. BadLayout when Factor never read a system or the size is wrong.
    TreeFactorStatus Refactor(Span<const double> jointAdditions);
    TreeFactorStatus Status() const { return _status; }

    // x = (J^T H J + D)^-1 b over the reduced dofs; b and x may not overlap. Not for concurrent
    // calls: the sweeps share the factor's scratch.
    void Solve(const float* b, float* x) const;
    void Solve(const double* b, double* x) const;

    // y = (J^T H J + D) x by a pass from the roots out (the links' velocities J x) and one back
    // (J^T of the blocks' products), on the inputs of the last Factor whatever its status; for
    // CanMultiply only. Not for concurrent calls.
    bool CanMultiply() const { return _inputsRead; }
    void Multiply(const double* x, double* y) const;

    int32_t NumDofs() const { return _numDofs; }
    // The bytes the factor and its solve scratch hold.
    size_t AllocatedBytes() const;

    // Relative to the largest diagonal entry of a joint's block, the smallest pivot taken.
    static constexpr double kPivotFloor = 1e-11;

private:
    TreeFactorStatus Fold();
    // Link i's slot of _v set to its parent's velocity moved to the link (zero at a root), the
    // parent's slot already final.
    double* ParentVelocityAt(size_t i) const;

    struct Link {
        int32_t parent = -1;
        int32_t firstDof = 0;
        int32_t numDofs = 0;
        // t_parent - t_link: the arm that moves the parent's velocity to the link's centre.
        double arm[3] = {0.0, 0.0, 0.0};
        // The joint's motion columns S (6 x k), then A S (6 x k), column-major.
        double s[36] = {};
        double as[36] = {};
        // The LDL^T factor of S^T A S + D_joint (k x k): unit lower part below the diagonal, the
        // pivots on it.
        double ldl[36] = {};
        // D_joint as given (k x k, column-major), and what Refactor added to it.
        double joint[36] = {};
        double added[36] = {};
    };

    std::vector<Link> _links;
    // Per link, 6 values of the solve's backward and forward sweeps.
    mutable std::vector<double> _z;
    mutable std::vector<double> _v;
    mutable std::vector<double> _scratchIn;
    mutable std::vector<double> _scratchOut;
    // Per link the folded 6x6 block of the factorisation, column-major, and the link's own block
    // as given.
    std::vector<double> _articulated;
    std::vector<double> _blocks;
    bool _inputsRead = false;
    int32_t _numDofs = 0;
    TreeFactorStatus _status = TreeFactorStatus::BadLayout;
};

} // namespace tarvo::articulated
