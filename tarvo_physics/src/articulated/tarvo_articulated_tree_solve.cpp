/*
 * Solves and projects a robot's reduced system by sweeps over its link tree, in double, without
 * forming the dense matrix for the solve. TreeFactor::Factor copies a TreeSystem into per-link
 * storage and Fold eliminates the joints from the leaves to the roots; Refactor repeats the fold
 * from the kept inputs with extra joint terms. Solve then needs one sweep in and one out over that
 * factor, while Multiply uses the inputs as given. ProjectTreeBlocks and FoldForcesUpTheTree carry
 * blocks and forces up the same tree to give the dense block and the residual. The sweeps rely on
 * a parent's index being lower than its children's, and Solve and Multiply share mutable scratch.
 */
#include "articulated/tarvo_articulated_tree_solve.h"

#include <algorithm>
#include <cmath>

namespace tarvo::articulated {
namespace {

// w = P v for the transport of AddTransported.
void Transport(const double arm[3], const double* v, double* w) {
    // Only the linear part changes, by arm x w. With arm (0, 0, 1) and angular velocity (1, 0, 0),
    // a parent at rest linearly gives the link the linear velocity (0, 1, 0).
    w[0] = v[0] + (arm[1] * v[5] - arm[2] * v[4]);
    w[1] = v[1] + (arm[2] * v[3] - arm[0] * v[5]);
    w[2] = v[2] + (arm[0] * v[4] - arm[1] * v[3]);
    w[3] = v[3];
    w[4] = v[4];
    w[5] = v[5];
}
// In-place LDL^T of a k x k symmetric matrix (column-major, lower part read). The status of the
// first pivot that is not finite or not above floor times the largest diagonal magnitude.
TreeFactorStatus FactorLdl(double* m, int k) {
    // The pivot floor is relative to the largest diagonal entry before elimination, so the test
    // does not depend on the units of the block.
    double scale = 0.0;
    for (int i = 0; i < k; ++i) {
        scale = std::max(scale, std::abs(m[i + k * i]));
    }
    // This stops an infinite diagonal. A NaN is passed over by std::max with scale as its first
    // argument and is caught at its pivot below.
    if (!std::isfinite(scale)) {
        return TreeFactorStatus::NotFinite;
    }
    for (int j = 0; j < k; ++j) {
        // The pivot is the diagonal less what earlier columns explain. For [[4, 2], [2, 3]] the
        // first pivot is 4, the multiplier 2 / 4 = 0.5, and the second pivot 3 - 0.5 * 0.5 * 4 =
        // 2.
        double d = m[j + k * j];
        for (int p = 0; p < j; ++p) {
            d -= m[j + k * p] * m[j + k * p] * m[p + k * p];
        }
        if (!std::isfinite(d)) {
            return TreeFactorStatus::NotFinite;
        }
        // The magnitude is tested, so a negative pivot is accepted and an indefinite block still
        // factors. An all-zero block fails here, since 0 is not above 0.
        if (!(std::abs(d) > TreeFactor::kPivotFloor * scale) || d == 0.0) {
            return TreeFactorStatus::Singular;
        }
        m[j + k * j] = d;
        for (int i = j + 1; i < k; ++i) {
            double l = m[i + k * j];
            for (int p = 0; p < j; ++p) {
                l -= m[i + k * p] * m[j + k * p] * m[p + k * p];
            }
            m[i + k * j] = l / d;
        }
    }
    return TreeFactorStatus::Factored;
}

// x = (L D L^T)^-1 x in place.
void SolveLdl(const double* f, int k, double* x) {
    // Forward substitution with the unit lower part, then the pivots, then its transpose
    // backwards. With the factor 4, 0.5, 2 and x = (6, 5): the first pass gives (6, 2), the
    // division (1.5, 1), the last pass (1, 1). With k = 0 nothing is touched.
    for (int j = 0; j < k; ++j) {
        for (int i = j + 1; i < k; ++i) {
            x[i] -= f[i + k * j] * x[j];
        }
    }
    for (int j = 0; j < k; ++j) {
        x[j] /= f[j + k * j];
    }
    for (int j = k - 1; j >= 0; --j) {
        for (int i = j + 1; i < k; ++i) {
            x[j] -= f[i + k * j] * x[i];
        }
    }
}

} // namespace

// Adds to c, so several children can fold into one parent. A block with 3 on its linear diagonal
// and zeros elsewhere, moved by arm (0, 0, 2), adds 3 * 2 * 2 = 12 to the parent's angular
// diagonal about x and y, as the parallel axis rule does.
void AddTransported(const double* a, const double arm[3], double* c) {
    // X = [arm]x, P's upper right block (v_link = v_parent + arm x w_parent): P is the identity
    // but for it, so both products take the identity's terms as they are, in the order the full
    // 6 x 6 products would add them.
    const double x[3][3] = {{0.0, -arm[2], arm[1]}, {arm[2], 0.0, -arm[0]}, {-arm[1], arm[0], 0.0}};
    // A P first: its left three columns are A's own, its right three gain A's left columns times
    // X.
    double ap[36];
    for (int j = 0; j < 3; ++j) {
        for (int i = 0; i < 6; ++i) {
            ap[i + 6 * j] = a[i + 6 * j];
            double sum = a[i] * x[0][j];
            sum += a[i + 6] * x[1][j];
            sum += a[i + 12] * x[2][j];
            ap[i + 6 * (3 + j)] = sum + a[i + 6 * (3 + j)];
        }
    }
    // P^T times that product: the top rows pass unchanged and the bottom rows gain X^T times the
    // top.
    for (int j = 0; j < 6; ++j) {
        const double* column = ap + 6 * j;
        for (int i = 0; i < 3; ++i) {
            c[i + 6 * j] += column[i];
            double sum = x[0][i] * column[0];
            sum += x[1][i] * column[1];
            sum += x[2][i] * column[2];
            c[3 + i + 6 * j] += sum + column[3 + i];
        }
    }
}

// The exact transpose of Transport, which keeps the solve symmetric. A force (0, 1, 0) with arm
// (0, 0, 1) adds the moment (1, 0, 0) to the parent.
void AddTransposedTransport(const double arm[3], const double* y, double* z) {
    z[0] += y[0];
    z[1] += y[1];
    z[2] += y[2];
    // X^T y_lin = -(arm x y_lin).
    z[3] += y[3] - (arm[1] * y[2] - arm[2] * y[1]);
    z[4] += y[4] - (arm[2] * y[0] - arm[0] * y[2]);
    z[5] += y[5] - (arm[0] * y[1] - arm[1] * y[0]);
}

double TreeSystem::OwnColumn(size_t i, int r, int c) const {
    if (FromJointSpace()) {
        return ownColumns[36 * i + size_t(r + 6 * c)];
    }
    // The Jacobian is row-major, unlike the other arrays here. Row 4 of link 2, column 1 of a
    // joint at offset 3, with 10 columns: (6 * 2 + 4) * 10 + 3 + 1 = 164.
    return double(jacobian[(6 * int64_t(i) + r) * jacobianCols + dofInfos[i].offset + c]);
}

double TreeSystem::LinkBlock(size_t i, int e) const {
    if (FromJointSpace()) {
        return linkBlocksDouble[36 * i + size_t(e)];
    }
    return linkBlocks[i] != nullptr ? double(linkBlocks[i][e]) : 0.0;
}

double TreeSystem::Arm(size_t i, int c) const {
    if (!arms.empty()) {
        return arms[3 * i + size_t(c)];
    }
    // Both translations are widened before the subtraction, so the difference is not rounded to
    // float. The link must have a parent: -1 would become a huge index, which is why callers test
    // for it first.
    return double(worldFromLink[size_t(parents[i])].translation[c]) - double(worldFromLink[i].translation[c]);
}

bool TreeSystem::HasLinkBlock(size_t i) const {
    // Joint-space blocks lie in one array with 36 values a link, so there is no null to test and a
    // block of zeros counts as present.
    return FromJointSpace() || linkBlocks[i] != nullptr;
}

bool TreeSystem::Sized() const {
    const size_t n = parents.size();
    // The link frames must have an entry per link even when `arms` is given and their translations
    // go unread.
    if (dofInfos.size() != n || worldFromLink.size() != n || jacobianCols < 0) {
        return false;
    }
    if (!arms.empty() && arms.size() != 3 * n) {
        return false;
    }
    if (FromJointSpace()) {
        return ownColumns.size() == 36 * n && linkBlocksDouble.size() == 36 * n;
    }
    // Extra Jacobian rows are allowed, and a null Jacobian only when there are no columns to read.
    return linkBlocks.size() == n && jacobianRows >= 6 * int64_t(n) && (jacobian != nullptr || jacobianCols == 0);
}

void FoldForcesUpTheTree(Span<const int> parents, Span<const ArticulatedDofInfo> dofInfos, const double* columns,
                         const double* arms, double* force, float* out) {
    // Descending order ensures that a link's children have added their forces before its own is
    // read.
    for (size_t back = parents.size(); back-- > 0;) {
        const double* f = force + 6 * back;
        const double* s = columns + 36 * back;
        const ArticulatedDofInfo& own = dofInfos[back];
        for (int q = 0; q < own.GetSize(); ++q) {
            double sum = 0.0;
            for (int r = 0; r < 6; ++r) {
                sum += s[r + 6 * q] * f[r];
            }
            // Assigned, not added: entries of `out` that belong to no joint keep what they held.
            out[own.offset + q] = float(sum);
        }
        if (parents[back] >= 0) {
            AddTransposedTransport(arms + 3 * back, f, force + 6 * size_t(parents[back]));
        }
    }
}

TreeFactorStatus ProjectTreeBlocks(const TreeSystem& system, float* out) {
    const size_t n = system.parents.size();
    const int32_t cols = system.jacobianCols;
    if (!system.Sized()) {
        return TreeFactorStatus::BadLayout;
    }
    // The whole tree is checked before the first write, so a bad layout leaves `out` as it was. A
    // parent index not below the link's own would break the order of the sweep.
    for (size_t i = 0; i < n; ++i) {
        const int parent = system.parents[i];
        const int k = system.dofInfos[i].GetSize();
        const int first = system.dofInfos[i].offset;
        if (parent >= int(i) || parent < -1 || k > 6 || (k > 0 && (first < 0 || first + k > cols))) {
            return TreeFactorStatus::BadLayout;
        }
    }
    // Per link its arm to the parent, its motion columns S and its subtree block C, column-major.
    std::vector<double> arms(3 * n, 0.0);
    std::vector<double> s(36 * n, 0.0);
    std::vector<double> composite(36 * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        const int parent = system.parents[i];
        if (parent >= 0) {
            for (int c = 0; c < 3; ++c) {
                arms[3 * i + size_t(c)] = system.Arm(i, c);
            }
        }
        const ArticulatedDofInfo& dofs = system.dofInfos[i];
        for (int c = 0; c < std::max(0, dofs.GetSize()); ++c) {
            for (int r = 0; r < 6; ++r) {
                s[36 * i + size_t(r + 6 * c)] = system.OwnColumn(i, r, c);
            }
        }
        for (int e = 0; e < 36; ++e) {
            composite[36 * i + size_t(e)] = system.LinkBlock(i, e);
        }
    }
    for (size_t back = n; back-- > 0;) {
        // Every child has been folded in: C is the block of the whole subtree at this link.
        const double* c = composite.data() + 36 * back;
        AddJointRowsUpTheTree(back, system.parents, system.dofInfos, composite.data(), s.data(), arms.data(),
                              [out, cols](int64_t row, int64_t col, bool own, double sum) {
                                  // Each call brings a complete sum for its entry, so the value is
                                  // rounded to float once before it is added.
                                  out[row + int64_t(cols) * col] += float(sum);
                                  // The joint's own block arrives with both triangles, so
                                  // mirroring it would count it twice. For a block above, row 2
                                  // and column 5 of 8 go to 2 + 8 * 5 = 42 and 5 + 8 * 2 = 21.
                                  if (!own) {
                                      out[col + int64_t(cols) * row] += float(sum);
                                  }
                              });
        // The block moves up whole, without the joint elimination that Fold makes, because the
        // projection wants the plain sum over the subtree.
        if (system.parents[back] >= 0) {
            AddTransported(c, arms.data() + 3 * back, composite.data() + 36 * size_t(system.parents[back]));
        }
    }
    return TreeFactorStatus::Factored;
}

TreeFactorStatus TreeFactor::Factor(const TreeSystem& system) {
    const size_t n = system.parents.size();
    // Set first, so that each early return below reports BadLayout. With `_inputsRead` false,
    // Refactor and Multiply also refuse a half-read system.
    _status = TreeFactorStatus::BadLayout;
    _inputsRead = false;
    _numDofs = system.jacobianCols;
    const bool sized = system.Sized() && (system.jointBlocks.empty() || system.jointBlockOffsets.size() == n);
    if (!sized) {
        return _status;
    }
    _links.resize(n);
    _articulated.assign(36 * n, 0.0);
    _blocks.assign(36 * n, 0.0);
    _z.assign(6 * n, 0.0);
    _v.assign(6 * n, 0.0);
    const int32_t cols = system.jacobianCols;
    for (size_t i = 0; i < n; ++i) {
        Link& link = _links[i];
        link.parent = system.parents[i];
        if (link.parent >= int32_t(i) || link.parent < -1) {
            return _status;
        }
        const ArticulatedDofInfo& dofs = system.dofInfos[i];
        link.numDofs = std::max(0, dofs.GetSize());
        link.firstDof = dofs.offset;
        if (link.numDofs > 6 || (link.numDofs > 0 && (link.firstDof < 0 || link.firstDof + link.numDofs > cols))) {
            return _status;
        }
        // A root's arm is left unset, which is harmless because the sweeps read it only for a link
        // with a parent.
        if (link.parent >= 0) {
            for (int k = 0; k < 3; ++k) {
                link.arm[k] = system.Arm(i, k);
            }
        }
        // The joint's own columns in the link's rows.
        for (int c = 0; c < link.numDofs; ++c) {
            for (int r = 0; r < 6; ++r) {
                link.s[r + 6 * c] = system.OwnColumn(i, r, c);
            }
        }
        double* a = _articulated.data() + 36 * i;
        for (int e = 0; e < 36; ++e) {
            a[e] = system.LinkBlock(i, e);
        }
        // Fold overwrites `_articulated`, so the untouched copy is what Refactor restarts from and
        // Multiply reads.
        std::copy(a, a + 36, _blocks.data() + 36 * i);
        const int k = link.numDofs;
        // The links are reused between systems, so the previous joint terms must be cleared even
        // when this system has none.
        std::fill(link.joint, link.joint + 36, 0.0);
        std::fill(link.added, link.added + 36, 0.0);
        if (k > 0 && !system.jointBlocks.empty()) {
            const int64_t at = system.jointBlockOffsets[i];
            // The block needs k * k values from its offset: a joint of 3 dofs at offset 9 needs at
            // least 18 values in the array.
            if (at < 0 || at + int64_t(k) * k > int64_t(system.jointBlocks.size())) {
                return _status;
            }
            std::copy(system.jointBlocks.data() + at, system.jointBlocks.data() + at + int64_t(k) * k, link.joint);
        }
    }
    // Set before the fold, so that after a singular joint Refactor can still try with added terms
    // and Multiply still works.
    _inputsRead = true;
    return Fold();
}

TreeFactorStatus TreeFactor::Refactor(Span<const double> jointAdditions) {
    if (!_inputsRead || (!jointAdditions.empty() && jointAdditions.size() != 36 * _links.size())) {
        return _status = TreeFactorStatus::BadLayout;
    }
    for (size_t i = 0; i < _links.size(); ++i) {
        Link& link = _links[i];
        // Additions replace those of the last call rather than pile up, so the caller passes the
        // full total each time.
        if (jointAdditions.empty()) {
            std::fill(link.added, link.added + 36, 0.0);
        } else {
            std::copy(jointAdditions.data() + 36 * i, jointAdditions.data() + 36 * i + 36, link.added);
        }
    }
    // The last fold reduced these blocks in place; folding them again would eliminate the joints
    // twice.
    std::copy(_blocks.begin(), _blocks.end(), _articulated.begin());
    return Fold();
}

TreeFactorStatus TreeFactor::Fold() {
    const size_t n = _links.size();
    for (size_t back = n; back-- > 0;) {
        Link& link = _links[back];
        double* a = _articulated.data() + 36 * back;
        const int k = link.numDofs;
        // A S is kept on the link because both sweeps of Solve need it again.
        for (int c = 0; c < k; ++c) {
            for (int r = 0; r < 6; ++r) {
                double sum = 0.0;
                for (int q = 0; q < 6; ++q) {
                    sum += a[r + 6 * q] * link.s[q + 6 * c];
                }
                link.as[r + 6 * c] = sum;
            }
        }
        if (k > 0) {
            for (int c = 0; c < k; ++c) {
                for (int r = 0; r < k; ++r) {
                    // M = S^T A S + D, where D is the given joint block plus the additions. A is
                    // already the link's block with its children folded in.
                    double sum = link.joint[r + k * c] + link.added[r + k * c];
                    for (int q = 0; q < 6; ++q) {
                        sum += link.s[q + 6 * r] * link.as[q + 6 * c];
                    }
                    link.ldl[r + k * c] = sum;
                }
            }
            const TreeFactorStatus jointStatus = FactorLdl(link.ldl, k);
            // Links nearer the root are not folded when this returns, so their factors may be
            // stale; the status keeps Solve from reading them.
            if (jointStatus != TreeFactorStatus::Factored) {
                return _status = jointStatus;
            }
            // a -= (A S) M^-1 (A S)^T, column by column of (A S)^T.
            for (int q = 0; q < 6; ++q) {
                double column[6];
                for (int c = 0; c < k; ++c) {
                    column[c] = link.as[q + 6 * c];
                }
                SolveLdl(link.ldl, k, column);
                for (int r = 0; r < 6; ++r) {
                    double sum = 0.0;
                    for (int c = 0; c < k; ++c) {
                        sum += link.as[r + 6 * c] * column[c];
                    }
                    a[r + 6 * q] -= sum;
                }
            }
        }
        // Runs after the elimination. A link without dofs skips that step and hands its block on
        // whole, as a rigid attachment.
        if (link.parent >= 0) {
            AddTransported(a, link.arm, _articulated.data() + 36 * size_t(link.parent));
        }
    }
    return _status = TreeFactorStatus::Factored;
}

double* TreeFactor::ParentVelocityAt(size_t i) const {
    double* v = _v.data() + 6 * i;
    const Link& link = _links[i];
    // Transport overwrites the slot, so `_v` needs no clearing between sweeps. The caller then
    // adds the link's own joint motion in place.
    if (link.parent >= 0) {
        Transport(link.arm, _v.data() + 6 * size_t(link.parent), v);
    } else {
        std::fill(v, v + 6, 0.0);
    }
    return v;
}

void TreeFactor::Solve(const double* b, double* x) const {
    // Cleared before the status test, so a failed factor yields zeros, and dofs that no joint owns
    // stay zero after a good one.
    std::fill(x, x + _numDofs, 0.0);
    if (_status != TreeFactorStatus::Factored) {
        return;
    }
    const size_t n = _links.size();
    // Children add into their parents' slots, so values left by an earlier Solve or Multiply would
    // corrupt this one.
    std::fill(_z.begin(), _z.end(), 0.0);
    // Leaves to roots: w = M^-1 (b + S^T z) is kept in x, and z - (A S) w goes to the parent.
    for (size_t back = n; back-- > 0;) {
        const Link& link = _links[back];
        double* z = _z.data() + 6 * back;
        const int k = link.numDofs;
        double w[6];
        for (int c = 0; c < k; ++c) {
            double sum = b[link.firstDof + c];
            for (int r = 0; r < 6; ++r) {
                sum += link.s[r + 6 * c] * z[r];
            }
            w[c] = sum;
        }
        SolveLdl(link.ldl, k, w);
        for (int c = 0; c < k; ++c) {
            x[link.firstDof + c] = w[c];
            for (int r = 0; r < 6; ++r) {
                z[r] -= link.as[r + 6 * c] * w[c];
            }
        }
        // The force goes up only after the joint's own share is taken out, matching the reduced
        // block that Fold passed up.
        if (link.parent >= 0) {
            AddTransposedTransport(link.arm, z, _z.data() + 6 * size_t(link.parent));
        }
    }
    // Roots to leaves: q = w - M^-1 (A S)^T P V_parent and V = P V_parent + S q, w held in x.
    for (size_t i = 0; i < n; ++i) {
        const Link& link = _links[i];
        double* v = ParentVelocityAt(i);
        const int k = link.numDofs;
        double q[6];
        // This reads the velocity brought from the parent, before the joint's own rate is added.
        // At a root it is zero, so x stays at w.
        for (int c = 0; c < k; ++c) {
            double sum = 0.0;
            for (int r = 0; r < 6; ++r) {
                sum += link.as[r + 6 * c] * v[r];
            }
            q[c] = sum;
        }
        SolveLdl(link.ldl, k, q);
        for (int c = 0; c < k; ++c) {
            x[link.firstDof + c] -= q[c];
        }
        // Uses the corrected rates, since the children read this velocity as final.
        for (int c = 0; c < k; ++c) {
            const double rate = x[link.firstDof + c];
            for (int r = 0; r < 6; ++r) {
                v[r] += link.s[r + 6 * c] * rate;
            }
        }
    }
}

void TreeFactor::Multiply(const double* x, double* y) const {
    std::fill(y, y + _numDofs, 0.0);
    // Tests only that the inputs were read, so the product is also available where the
    // factorisation failed.
    if (!_inputsRead) {
        return;
    }
    const size_t n = _links.size();
    // Roots out: each link's velocity V = P V_parent + S x_joint, and its block's product H V.
    for (size_t i = 0; i < n; ++i) {
        const Link& link = _links[i];
        double* v = ParentVelocityAt(i);
        for (int c = 0; c < link.numDofs; ++c) {
            for (int r = 0; r < 6; ++r) {
                v[r] += link.s[r + 6 * c] * x[link.firstDof + c];
            }
        }
        // The link's own block, not the folded one, which has lost the joint directions. `_z` is
        // assigned here, so it needs no clearing.
        const double* h = _blocks.data() + 36 * i;
        double* f = _z.data() + 6 * i;
        for (int r = 0; r < 6; ++r) {
            double sum = 0.0;
            for (int q = 0; q < 6; ++q) {
                sum += h[r + 6 * q] * v[q];
            }
            f[r] = sum;
        }
    }
    // Leaves in: each link's force with its subtree's, S^T of it plus the joint's own terms.
    for (size_t back = n; back-- > 0;) {
        const Link& link = _links[back];
        const double* f = _z.data() + 6 * back;
        const int k = link.numDofs;
        for (int c = 0; c < k; ++c) {
            double sum = 0.0;
            for (int r = 0; r < 6; ++r) {
                sum += link.s[r + 6 * c] * f[r];
            }
            // The additions are included, so the product matches the matrix that the last Factor
            // or Refactor folded.
            for (int q = 0; q < k; ++q) {
                sum += (link.joint[c + k * q] + link.added[c + k * q]) * x[link.firstDof + q];
            }
            y[link.firstDof + c] += sum;
        }
        // The force moves up whole: a product eliminates nothing, unlike the inward sweep of
        // Solve.
        if (link.parent >= 0) {
            AddTransposedTransport(link.arm, f, _z.data() + 6 * size_t(link.parent));
        }
    }
}

void TreeFactor::Solve(const float* b, float* x) const {
    // The sweeps run in double; the float result is rounded once.
    _scratchIn.assign(b, b + _numDofs);
    _scratchOut.resize(size_t(_numDofs));
    Solve(_scratchIn.data(), _scratchOut.data());
    for (int32_t i = 0; i < _numDofs; ++i) {
        x[i] = float(_scratchOut[size_t(i)]);
    }
}

size_t TreeFactor::AllocatedBytes() const {
    // Counts capacity rather than size, since that is what the vectors hold; the object itself is
    // left out.
    return _links.capacity() * sizeof(Link) +
           (_z.capacity() + _v.capacity() + _articulated.capacity() + _blocks.capacity() + _scratchIn.capacity() +
            _scratchOut.capacity()) *
               sizeof(double);
}

} // namespace tarvo::articulated
