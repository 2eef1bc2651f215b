#include "articulated/tarvo_articulated_joint_space.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/utils/debug_inl.h"

#include "system/tarvo_actor_convergence.h"
#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_reduced_block.h"
#include "articulated/tarvo_articulated_stages.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "articulated/tarvo_transmission.h"
#include "kernels/tarvo_rotations.h"
#include "system/tarvo_constraint.h"
#include "shape/tarvo_shape.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_scene_components.h"
#include "actor/tarvo_query.h"
#include "articulated/tarvo_articulated_skin.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::articulated::compound {
namespace {

using rotations::exact::Cross;
using rotations::exact::Multiply;
using rotations::exact::Normalize;
using rotations::exact::Rotate;

std::atomic<uint64_t> s_linkBlocksFormed{0};
std::atomic<uint64_t> s_storedJacobianUses{0};
std::atomic<uint64_t> s_wholeBlocksFormed{0};

template <typename T> using Dense = ::tarvo::Matrix<T, -1, -1>;
template <typename T> using Sparse = ::tarvo::SparseMatrix<T, int, int, DynamicArray>;

// A compound constraint block the passes read: one residual piece and one sparse derivative
// piece at the origin, inside the full system.
const Sparse<real>* ConstraintDerivative(const CCompoundConstraintSnle& c, int32_t fullSize) {
    if (c.residuals.size() != 1 || c.dresiduals.size() != 1) {
        return nullptr;
    }
    const SnleResidualPiece& piece = c.residuals.front();
    if (piece.offset < 0 || piece.offset + piece.values.Rows() > fullSize) {
        return nullptr;
    }
    const SnleDResidualPiece& d = c.dresiduals.front();
    const auto* sparse = std::get_if<Sparse<real>>(&d.matrix);
    if (d.rOffset != 0 || d.cOffset != 0 || sparse == nullptr || sparse->Rows() > fullSize ||
        sparse->Cols() > fullSize) {
        return nullptr;
    }
    return sparse;
}

// ---- poses in double

ExactPose ExactOf(const TransformRT& x) {
    ExactPose p;
    p.q[0] = x.rotation.x;
    p.q[1] = x.rotation.y;
    p.q[2] = x.rotation.z;
    p.q[3] = x.rotation.w;
    for (int i = 0; i < 3; ++i) {
        p.t[i] = x.translation[i];
    }
    return p;
}

// a * b: b first, then a.
ExactPose Compose(const ExactPose& a, const ExactPose& b) {
    ExactPose c;
    Multiply(a.q, b.q, c.q);
    Rotate(a.q, b.t, c.t);
    for (int i = 0; i < 3; ++i) {
        c.t[i] += a.t[i];
    }
    return c;
}

// A tree joint's transform from its pose values, as the float kinematics form it.
ExactPose JointPose(ArticulatedJointType type, const NdArray<float, 3>& axis, const ArticulatedPoseInfo& info,
                    const double* pose) {
    ExactPose p;
    const double* values = pose + info.offset;
    const double* rotation = pose + info.offset + info.linearSize;
    switch (type) {
    case ArticulatedJointType::Free:
        for (int i = 0; i < 3; ++i) {
            p.t[i] = values[i];
        }
        for (int i = 0; i < 4; ++i) {
            p.q[i] = rotation[i];
        }
        Normalize(p.q);
        break;
    case ArticulatedJointType::Prismatic:
        for (int i = 0; i < 3; ++i) {
            p.t[i] = double(axis[i]) * values[0];
        }
        break;
    case ArticulatedJointType::Revolute: {
        const double length =
            std::sqrt(double(axis[0]) * axis[0] + double(axis[1]) * axis[1] + double(axis[2]) * axis[2]);
        const double half = values[0] * 0.5;
        const double s = length > 0.0 ? std::sin(half) / length : 0.0;
        p.q[0] = double(axis[0]) * s;
        p.q[1] = double(axis[1]) * s;
        p.q[2] = double(axis[2]) * s;
        p.q[3] = std::cos(half);
        break;
    }
    case ArticulatedJointType::Spherical:
        for (int i = 0; i < 4; ++i) {
            p.q[i] = rotation[i];
        }
        Normalize(p.q);
        break;
    default:
        break;
    }
    return p;
}

// A joint's own columns at its link's frame (6 x k, column-major) from the poses in double: the
// float kinematics' columns (OwnJointColumns) without their rounding.
void ExactOwnColumns(const ArticulatedDofInfo& dofs, const NdArray<float, 3>& axis,
                     const ArticulatedRestTransform& rest, const ExactPose& base, const ExactPose& joint, double* s) {
    const int k = std::max(0, dofs.GetSize());
    std::fill(s, s + 6 * k, 0.0);
    // The world orientation of the joint's parent-side frame, and its columns.
    double rw[4];
    const ExactPose side = ExactOf(rest.parentBoneFromJoint);
    Multiply(base.q, side.q, rw);
    double frame[3][3];
    for (int c = 0; c < 3; ++c) {
        const double unit[3] = {c == 0 ? 1.0 : 0.0, c == 1 ? 1.0 : 0.0, c == 2 ? 1.0 : 0.0};
        Rotate(rw, unit, frame[c]);
    }
    const double a[3] = {axis[0], axis[1], axis[2]};
    double wa[3];
    Rotate(rw, a, wa);
    if (dofs.linearSize == 3) {
        for (int c = 0; c < 3; ++c) {
            std::copy(frame[c], frame[c] + 3, s + 6 * c);
        }
    } else if (dofs.linearSize == 1) {
        std::copy(wa, wa + 3, s);
    }
    if (dofs.angularSize == 0) {
        return;
    }
    // From the link's frame to the joint origin: a rotation about the joint moves the link by
    // w x (-c), c the joint's offset to the link turned by the joint.
    const ExactPose bone = ExactOf(rest.jointFromBone);
    double fromBone[3];
    Rotate(joint.q, bone.t, fromBone);
    double cv[3] = {-fromBone[0], -fromBone[1], -fromBone[2]};
    double wc[3];
    Rotate(rw, cv, wc);
    double* angular = s + 6 * dofs.linearSize;
    if (dofs.angularSize == 1) {
        // Rw (c x a) = (Rw c) x (Rw a).
        Cross(wc, wa, angular);
        std::copy(wa, wa + 3, angular + 3);
        return;
    }
    for (int c = 0; c < 3; ++c) {
        // Rw [c]x e_c = (Rw c) x (Rw e_c).
        Cross(wc, frame[c], angular + 6 * c);
        std::copy(frame[c], frame[c] + 3, angular + 6 * c + 3);
    }
}

// Whether `memo` was laid out for this pose, root and float link frames.
bool LaidOutFor(const JointSpaceRobot::LaidOut& memo, const double* q, int64_t size, const TransformRT& root,
                const std::vector<TransformRT>& frames) {
    return !memo.pose.empty() && memo.pose.size() == size_t(size) && memo.root == root &&
           memo.frames.size() == frames.size() && std::equal(q, q + size, memo.pose.begin()) &&
           std::memcmp(memo.frames.data(), frames.data(), frames.size() * sizeof(TransformRT)) == 0;
}

void Remember(JointSpaceRobot::LaidOut& memo, const double* q, int64_t size, const TransformRT& root,
              const std::vector<TransformRT>& frames) {
    memo.pose.assign(q, q + size);
    memo.root = root;
    memo.frames.assign(frames.begin(), frames.end());
}

// Each link's state relative to the stage start, as the links' terms take it, once per pair of
// lay-outs of the current and the stage start's poses in double.
void LayOutStageRelativeStates(JointSpaceRobot& robot) {
    if (robot.relativeOf[0] == robot.exactPosesLaidOut && robot.relativeOf[1] == robot.exactStartsLaidOut) {
        return;
    }
    for (size_t i = 0; i < robot.links.size(); ++i) {
        StageRelativeState& r = robot.stageRelative[i];
        StageRelativeStates(robot.exactLinks[i], robot.exactStartLinks[i], r.x1, r.x0, r.relative);
    }
    robot.relativeOf[0] = robot.exactPosesLaidOut;
    robot.relativeOf[1] = robot.exactStartsLaidOut;
}

// The robot's poses in double at its current pose and, while its links start their stage at its
// own stage-start kinematics, at the stage start. False when they cannot be formed.
bool LayOutExactPoses(JointSpaceRobot& robot, bool stageStart) {
    const ArticulatedPose* pose = robot.pose;
    const CArticulatedExactPose* exact = robot.exactPose;
    robot.exactStart = false;
    if (pose == nullptr) {
        return false;
    }
    const int64_t size = pose->value.Rows();
    const double* q =
        ExactPoseFor(exact != nullptr ? &exact->current : nullptr, pose->value.Data(), size, robot.poseScratch);
    // An iterate is often assembled twice (its residual, then its derivative): laid out once for
    // the same pose, root and float kinematics (which follow any change of the joints' tables).
    const TransformRT& root = *robot.kinematics.root;
    if (!LaidOutFor(robot.laidOutPose, q, size, root, *robot.linkFrames)) {
        robot.laidOutPose.pose.clear();
        ++robot.exactPosesLaidOut;
        if (!ExactLinkPoses(robot.kinematics, q, size, robot.exactJoints.data(), robot.exactLinks.data())) {
            return false;
        }
        Remember(robot.laidOutPose, q, size, root, *robot.linkFrames);
    }
    const ArticulatedPose* start = robot.stageStartPose;
    if (stageStart && start != nullptr) {
        const int64_t startSize = start->value.Rows();
        const double* q0 = ExactPoseFor(exact != nullptr ? &exact->stageStart : nullptr, start->value.Data(), startSize,
                                        robot.stageStartScratch);
        // The stage start holds through the stage's assemblies: its frames are laid out once.
        if (robot.startFrames != nullptr && LaidOutFor(robot.laidOutStart, q0, startSize, root, *robot.startFrames)) {
            robot.exactStart = true;
            LayOutStageRelativeStates(robot);
            return true;
        }
        ++robot.exactStartsLaidOut;
        // A stage that starts at the current pose (as the step's does) takes the current poses.
        if (robot.startFrames != nullptr && LaidOutFor(robot.laidOutPose, q0, startSize, root, *robot.startFrames)) {
            std::copy(robot.exactLinks.begin(), robot.exactLinks.end(), robot.exactStartLinks.begin());
            robot.exactStart = true;
        } else {
            robot.exactStart =
                ExactLinkPoses(robot.kinematics, q0, startSize, nullptr, robot.exactStartLinks.data());
        }
        if (robot.exactStart && robot.startFrames != nullptr) {
            Remember(robot.laidOutStart, q0, startSize, root, *robot.startFrames);
        } else {
            robot.laidOutStart.pose.clear();
        }
        if (robot.exactStart) {
            LayOutStageRelativeStates(robot);
        }
    }
    return true;
}

// Whether the root, joint and link transforms are those the columns were last laid out from; if
// not, they are kept as the new ones. The solver assembles the same pose more than once (the
// derivative after the residual, a new stage from where the last ended): its columns are kept.
bool SamePoseAsColumns(JointSpaceRobot& robot) {
    const auto& frames = *robot.linkFrames;
    const auto& joints = *robot.joints;
    const size_t n = robot.links.size();
    std::vector<TransformRT>& kept = robot.columnsPose;
    const size_t bytes = n * sizeof(TransformRT);
    // TransformRT's bytes are all defined (its padding is kept zero).
    if (kept.size() == 2 * n + 1 && std::memcmp(&kept[0], robot.kinematics.root, sizeof(TransformRT)) == 0 &&
        std::memcmp(kept.data() + 1, joints.data(), bytes) == 0 &&
        std::memcmp(kept.data() + 1 + n, frames.data(), bytes) == 0) {
        return true;
    }
    kept.resize(2 * n + 1);
    kept[0] = *robot.kinematics.root;
    std::copy(joints.begin(), joints.end(), kept.begin() + 1);
    std::copy(frames.begin(), frames.end(), kept.begin() + 1 + std::ptrdiff_t(n));
    return false;
}

// Each joint's own columns at its link (as the Jacobian holds them) and each link's arm to its
// parent, from the poses in double (`exact`) or the current transforms; once per pose.
void LayOutColumns(JointSpaceRobot& robot, bool exact) {
    const bool samePose = SamePoseAsColumns(robot);
    if (samePose && robot.columnsExact == exact && (!exact || robot.columnsExactPoses == robot.exactPosesLaidOut)) {
        return;
    }
    robot.columnsExact = exact;
    robot.columnsExactPoses = robot.exactPosesLaidOut;
    const TreeKinematics& k = robot.kinematics;
    if (exact) {
        const ExactPose root = ExactOf(*k.root);
        for (size_t i = 0; i < robot.links.size(); ++i) {
            const int parent = k.parents[i];
            const ExactPose& base = parent >= 0 ? robot.exactLinks[size_t(parent)] : root;
            ExactOwnColumns(k.dofInfos[i], k.axes[i], k.rest[i], base, robot.exactJoints[i],
                            robot.columns.data() + 36 * i);
            double* arm = robot.arms.data() + 3 * i;
            for (int c = 0; c < 3; ++c) {
                arm[c] = parent >= 0 ? base.t[c] - robot.exactLinks[i].t[c] : 0.0;
            }
        }
        return;
    }
    const auto& frames = *robot.linkFrames;
    const auto& joints = *robot.joints;
    float scratch[36];
    for (size_t i = 0; i < robot.links.size(); ++i) {
        const int parent = k.parents[i];
        const TransformRT& base = parent >= 0 ? frames[size_t(parent)] : *k.root;
        OwnJointColumns(k.types[i], k.dofInfos[i], k.axes[i], k.rest[i], base, joints[i], scratch);
        const int kk = std::max(0, k.dofInfos[i].GetSize());
        double* s = robot.columns.data() + 36 * i;
        for (int c = 0; c < kk; ++c) {
            for (int r = 0; r < 6; ++r) {
                s[r + 6 * c] = double(scratch[r * kk + c]);
            }
        }
        double* arm = robot.arms.data() + 3 * i;
        for (int c = 0; c < 3; ++c) {
            arm[c] =
                parent >= 0 ? double(frames[size_t(parent)].translation[c]) - double(frames[i].translation[c]) : 0.0;
        }
    }
}

// The request the passes do not cover: the links' blocks formed as the rigid pass would, the
// robot's Jacobian brought to the current pose, then the projection.
void AssembleByProjection(const AssemblyParams& params, Registry& registry, JointSpaceRobot& robot) {
    if (int32_t(params.gradTarget) == 0) {
        const entt::entity actor = robot.robot;
        UpdateJacobiansStatePipeline<TimeStep::Current>(registry, Span<const entt::entity>(&actor, 1));
    }
    uint64_t formed = 0;
    for (const entt::entity link : robot.links) {
        formed += ecs::TryInvokeOnEntity(registry, link, ::tarvo::rigid::EntityAssemble, params) ? 1 : 0;
    }
    CountLinkBlocksFormed(formed);
    robot.blockHoldsJointBlocksOnly = false;
    EntityAssemble(params, registry, robot.robot);
}

// Walks from link a to the root: each joint above it moves it rigidly, so a column at the joint's
// link j becomes, at a, the same angular velocity and the linear velocity plus w x (t_a - t_j).
// `write(dof, column)` takes each of those columns at a (six values).
template <typename Write> void WalkToTheRoot(const JointSpaceRobot& robot, size_t a, Write&& write) {
    const auto& frames = *robot.linkFrames;
    const auto& ta = frames[a].translation;
    for (int j = int(a); j >= 0; j = robot.kinematics.parents[size_t(j)]) {
        const ArticulatedDofInfo& dofs = robot.kinematics.dofInfos[size_t(j)];
        const auto& tj = frames[size_t(j)].translation;
        const double e[3] = {double(tj[0]) - double(ta[0]), double(tj[1]) - double(ta[1]),
                             double(tj[2]) - double(ta[2])};
        const double* s = robot.columns.data() + 36 * size_t(j);
        for (int c = 0; c < std::max(0, dofs.GetSize()); ++c) {
            const double* col = s + 6 * c;
            // v + e x w with e = t_j - t_a.
            const double atLink[6] = {col[0] + (e[1] * col[5] - e[2] * col[4]),
                                      col[1] + (e[2] * col[3] - e[0] * col[5]),
                                      col[2] + (e[0] * col[4] - e[1] * col[3]),
                                      col[3],
                                      col[4],
                                      col[5]};
            write(dofs.offset + c, atLink);
        }
    }
}

// Link a's rows over the joints (6 x numDofs, row-major, zero outside its ancestors' dofs).
void LinkRowsByWalk(const JointSpaceRobot& robot, size_t a, double* rows) {
    const int32_t d = robot.numDofs;
    std::fill(rows, rows + 6 * size_t(d), 0.0);
    WalkToTheRoot(robot, a, [rows, d](int32_t q, const double* column) {
        for (int k = 0; k < 6; ++k) {
            rows[k * d + q] = column[k];
        }
    });
}

// reduced += R^T C R over the full system, R the links' rows over the joints (by walks) and C the
// constraint's sparse derivative.
void AddConstraintDerivative(JointSpaceRobot& robot, const Sparse<real>& c) {
    const size_t n = robot.links.size();
    const int32_t d = robot.numDofs;
    for (size_t block = 0; block < n; ++block) {
        LinkRowsByWalk(robot, size_t(robot.treeIndexOfBlock[block]), robot.linkRows.data() + 6 * block * size_t(d));
    }
    const double* rows = robot.linkRows.data();
    double* cr = robot.constraintTimesRows.data();
    std::fill(cr, cr + 6 * n * size_t(d), 0.0);
    for (int32_t r = 0; r < c.Rows(); ++r) {
        double* out = cr + size_t(r) * size_t(d);
        for (int32_t e = c._ptr[size_t(r)]; e < c._ptr[size_t(r) + 1]; ++e) {
            const double v = double(c._v[size_t(e)]);
            const double* row = rows + size_t(c._idx[size_t(e)]) * size_t(d);
            for (int32_t q = 0; q < d; ++q) {
                out[q] += v * row[q];
            }
        }
    }
    for (int32_t r = 0; r < c.Rows(); ++r) {
        const double* left = rows + size_t(r) * size_t(d);
        const double* right = cr + size_t(r) * size_t(d);
        for (int32_t q = 0; q < d; ++q) {
            if (right[q] == 0.0) {
                continue;
            }
            double* column = robot.reduced.data() + size_t(q) * size_t(d);
            for (int32_t p = 0; p < d; ++p) {
                column[p] += left[p] * right[q];
            }
        }
    }
}

// The links' blocks folded from the leaves to the roots into composite blocks, each joint's rows
// of the reduced block (with `hessian`) its subtree's composite times its columns, carried up to
// every joint above it; the residual rows S^T f by the shared fold of the links' forces.
void FoldTree(JointSpaceRobot& robot, bool hessian, float* residual) {
    const size_t n = robot.links.size();
    const int32_t d = robot.numDofs;
    const Span<const int> parents = robot.kinematics.parents;
    const Span<const ArticulatedDofInfo> dofInfos = robot.kinematics.dofInfos;
    if (residual != nullptr) {
        std::copy(robot.residual.begin(), robot.residual.end(), robot.force.begin());
        FoldForcesUpTheTree(parents, dofInfos, robot.columns.data(), robot.arms.data(), robot.force.data(), residual);
    }
    if (!hessian) {
        return;
    }
    std::copy(robot.blocks.begin(), robot.blocks.end(), robot.composite.begin());
    double* reduced = robot.reduced.data();
    for (size_t back = n; back-- > 0;) {
        AddJointRowsUpTheTree(back, parents, dofInfos, robot.composite.data(), robot.columns.data(), robot.arms.data(),
                              [reduced, d](int64_t row, int64_t col, bool own, double sum) {
                                  reduced[size_t(row) + size_t(d) * size_t(col)] += sum;
                                  if (!own) {
                                      reduced[size_t(col) + size_t(d) * size_t(row)] += sum;
                                  }
                              });
        const int parent = parents[back];
        if (parent >= 0) {
            AddTransported(robot.composite.data() + 36 * back, robot.arms.data() + 3 * back,
                           robot.composite.data() + 36 * size_t(parent));
        }
    }
}

} // namespace

bool TreeJointKind(ArticulatedJointType type) {
    switch (type) {
    case ArticulatedJointType::Free:
    case ArticulatedJointType::Prismatic:
    case ArticulatedJointType::Revolute:
    case ArticulatedJointType::Spherical:
    case ArticulatedJointType::Hard:
        return true;
    default:
        return false;
    }
}

RobotStepCounts ReadRobotStepCounts() {
    return {s_linkBlocksFormed.load(std::memory_order_relaxed), s_storedJacobianUses.load(std::memory_order_relaxed),
            s_wholeBlocksFormed.load(std::memory_order_relaxed)};
}

void CountLinkBlocksFormed(uint64_t count) {
    if (count > 0) {
        s_linkBlocksFormed.fetch_add(count, std::memory_order_relaxed);
    }
}

void CountStoredJacobianUse() {
    s_storedJacobianUses.fetch_add(1, std::memory_order_relaxed);
}

void CountWholeBlockFormed() {
    s_wholeBlocksFormed.fetch_add(1, std::memory_order_relaxed);
}

void StageRelativeStates(const ExactPose& a, const ExactPose& b, TransformRT& x1, TransformRT& x0,
                         Quaternion& relative) {
    x1.rotation = {float(a.q[0]), float(a.q[1]), float(a.q[2]), float(a.q[3])};
    x0.rotation = {float(b.q[0]), float(b.q[1]), float(b.q[2]), float(b.q[3])};
    for (int i = 0; i < 3; ++i) {
        x1.translation[i] = float(a.t[i] - b.t[i]);
        x0.translation[i] = 0.0f;
    }
    // R1 R0^T with w >= 0, as the rigid bodies' stage rotation.
    const double conjugate[4] = {-b.q[0], -b.q[1], -b.q[2], b.q[3]};
    double r[4];
    Multiply(a.q, conjugate, r);
    Normalize(r);
    const double sign = r[3] < 0.0 ? -1.0 : 1.0;
    relative = {float(sign * r[0]), float(sign * r[1]), float(sign * r[2]), float(sign * r[3])};
}

bool RoundsTo(const std::vector<double>& exact, const float* pose, int64_t size) {
    if (int64_t(exact.size()) != size) {
        return false;
    }
    for (int64_t i = 0; i < size; ++i) {
        if (float(exact[size_t(i)]) != pose[i]) {
            return false;
        }
    }
    return true;
}

const double* ExactPoseFor(const std::vector<double>* held, const float* pose, int64_t size,
                           std::vector<double>& scratch) {
    if (held != nullptr && RoundsTo(*held, pose, size)) {
        return held->data();
    }
    scratch.assign(pose, pose + size);
    return scratch.data();
}

void ExactIncrementOf(const CActorSnle* snle, const float* dx, int32_t numDofs, std::vector<double>& out) {
    out.assign(dx, dx + numDofs);
    const auto* prec =
        snle != nullptr ? dynamic_cast<const TreeActorPrec*>(snle->reducedPreconditioner.get()) : nullptr;
    if (prec == nullptr || int32_t(prec->LastSolution().size()) != numDofs || numDofs == 0) {
        return;
    }
    // The Newton step is minus the solve's float answer, halved by each line-search trial: both
    // exact in float, so dx is -t float(s) for t the factor taken.
    const std::vector<double>& s = prec->LastSolution();
    int32_t largest = 0;
    for (int32_t i = 1; i < numDofs; ++i) {
        if (std::fabs(s[size_t(i)]) > std::fabs(s[size_t(largest)])) {
            largest = i;
        }
    }
    const float rounded = float(s[size_t(largest)]);
    if (!(rounded != 0.0f) || !std::isfinite(rounded)) {
        return;
    }
    const float t = -dx[largest] / rounded;
    if (!(t > 0.0f) || t > 1.0f) {
        return;
    }
    for (int32_t i = 0; i < numDofs; ++i) {
        if (dx[i] != -(t * float(s[size_t(i)]))) {
            return;
        }
    }
    for (int32_t i = 0; i < numDofs; ++i) {
        out[size_t(i)] = -double(t) * s[size_t(i)];
    }
}

void AddIncrementExact(const TreeKinematics& k, const double* pose, int64_t poseSize, const double* dx, double* out) {
    std::copy(pose, pose + poseSize, out);
    const size_t n = std::min({k.types.size(), k.poseInfos.size(), k.dofInfos.size()});
    for (size_t i = 0; i < n; ++i) {
        const ArticulatedJointType type = k.types[i];
        const ArticulatedPoseInfo& p = k.poseInfos[i];
        const ArticulatedDofInfo& d = k.dofInfos[i];
        const bool rotation3 = type == ArticulatedJointType::Free || type == ArticulatedJointType::Spherical;
        const int scalars = type == ArticulatedJointType::Free                                                  ? 3
                            : type == ArticulatedJointType::Prismatic || type == ArticulatedJointType::Revolute ? 1
                                                                                                                : 0;
        if ((scalars == 0 && !rotation3) || p.offset < 0 || d.offset < 0 || p.offset + p.GetSize() > poseSize) {
            continue;
        }
        for (int c = 0; c < scalars; ++c) {
            out[p.offset + c] = pose[p.offset + c] + dx[d.offset + c];
        }
        if (!rotation3) {
            continue;
        }
        // exp(r) q, r the rotation vector of the dofs after the translations.
        const double* r = dx + d.offset + d.linearSize;
        const double rx = r[0], ry = r[1], rz = r[2];
        const double theta = std::sqrt(rx * rx + ry * ry + rz * rz);
        double e[4] = {rx / 2.0, ry / 2.0, rz / 2.0, 1.0};
        if (theta > 0.0) {
            const double s = std::sin(theta / 2.0) / theta;
            e[0] = rx * s;
            e[1] = ry * s;
            e[2] = rz * s;
            e[3] = std::cos(theta / 2.0);
        }
        double* q = out + p.offset + p.linearSize;
        double turned[4];
        Multiply(e, q, turned);
        Normalize(turned);
        std::copy(turned, turned + 4, q);
    }
}

bool ExactLinkPoses(const TreeKinematics& k, const double* pose, int64_t poseSize, ExactPose* joints,
                    ExactPose* links) {
    const size_t n = k.parents.size();
    if (k.root == nullptr || k.types.size() < n || k.axes.size() < n || k.poseInfos.size() < n || k.rest.size() < n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const ArticulatedPoseInfo& info = k.poseInfos[i];
        if (k.parents[i] >= int(i) ||
            (info.GetSize() > 0 && (info.offset < 0 || info.offset + info.GetSize() > poseSize))) {
            return false;
        }
    }
    const ExactPose root = ExactOf(*k.root);
    for (size_t i = 0; i < n; ++i) {
        const ArticulatedRestTransform& rest = k.rest[i];
        const ExactPose joint = JointPose(k.types[i], k.axes[i], k.poseInfos[i], pose);
        if (joints != nullptr) {
            joints[i] = joint;
        }
        const ExactPose fromBone =
            Compose(Compose(ExactOf(rest.parentBoneFromJoint), joint), ExactOf(rest.jointFromBone));
        const int parent = k.parents[i];
        links[i] = Compose(parent >= 0 ? links[size_t(parent)] : root, fromBone);
        Normalize(links[i].q);
    }
    return true;
}

void LinkTerms(const AssemblyParams& params, const StageRelativeState* exact, LinkTermsOut& out, entt::entity entity,
               entt::get_t<TagRigidActor>,
               ecs::OptionalTag<TagUseGravity> useGravity, ecs::OptionalTag<TagUseInertia> useInertia,
               ecs::OptionalTag<TagUseNewtonEulerInertia> useNewtonEulerInertia,
               ecs::CtxGlobal<const CSceneGravity> gravity, const CTimeIntegratorState& intState,
               const CRigidState<TimeStep::Current>& current, const CRigidState<TimeStep::StageStart>& stageStart,
               const CRigidVel<TimeStep::StageStart>& stageStartVel, const CRigidBodyInertia& inertia,
               const CExternalForces& externalForces, ecs::OptionalTag<TagUseContact> useContact,
               ecs::OptionalTag<TagQueryActiveContacts> queryActiveContacts, ::tarvo::rigid::ContactRead contactRead,
               ecs::CtxGlobal<const CSimulationParams> simulation, const CColliderInfo* colliderInfo,
               const CContactSamples<TimeStep::Current>* samples,
               CActiveCollisions<ContactType::Async, TimeStep::Current>* collisions,
               const CRigidStageRotation* stageRotation, CRigidStageInertia* stageInertia) {
    // The rigid assembly's terms of the current state, in its order.
    out.energy = 0.0;
    out.contactRoundingEnergy = 0.0;
    out.gradient = RigidGradient{};
    out.hessian = RigidHessian{};
    double* energyOut = params.assembleObjective ? &out.energy : nullptr;
    RigidGradient* gradientOut = params.assembleResidual ? &out.gradient : nullptr;
    RigidHessian* hessianOut = params.assembleDResidual ? &out.hessian : nullptr;
    // The states the terms take, read in place where they are laid out (the terms depend on the
    // translations through their difference alone).
    StageRelativeState own;
    const StageRelativeState* states = exact;
    if (states == nullptr) {
        own.x1 = current.value;
        own.x0 = stageStart.value;
        own.relative = ::tarvo::rigid::StageRotation(stageRotation, own.x1.rotation, own.x0.rotation);
        states = &own;
    }
    const TransformRT& x1 = states->x1;
    const TransformRT& x0 = states->x0;
    const Quaternion& relative = states->relative;
    if (collisions != nullptr && useContact && !collisions->value.empty()) {
        ::tarvo::rigid::AssembleRigidContact(params, entity, queryActiveContacts, contactRead, simulation.Get(),
                                             colliderInfo, samples, current, collisions, intState.stageStepSize,
                                             energyOut, gradientOut, hessianOut);
        // The contacts read the link's float pose, the other terms the exact one (relative to the
        // stage start): only the contacts' block rounds with it.
        if (hessianOut != nullptr) {
            float diagonal[6];
            for (size_t k = 0; k < 6; ++k) {
                diagonal[k] = out.hessian(k, k);
            }
            out.contactRoundingEnergy = LinkPoseRoundingEnergy(current.value.translation, diagonal);
        }
    }
    if (useGravity && (energyOut != nullptr || gradientOut != nullptr)) {
        const Simd<float, 4>& g = gravity->value;
        const float f[3] = {inertia.mass * g[0], inertia.mass * g[1], inertia.mass * g[2]};
        if (energyOut != nullptr) {
            const auto& t = current.value.translation;
            out.energy -= double(f[0] * t[0] + f[1] * t[1] + f[2] * t[2]);
        }
        if (gradientOut != nullptr) {
            for (size_t i = 0; i < 3; ++i) {
                out.gradient[i] -= f[i];
            }
        }
    }
    const float dt = intState.stageStepSize;
    const bool onGroup = simulation->experimentalEval.rotationOnGroup;
    if (useInertia && std::isfinite(dt)) {
        const bool project = hessianOut != nullptr && params.projectPsd;
        RigidHessian scratch{};
        RigidHessian* destination = project ? &scratch : hessianOut;
        if (useNewtonEulerInertia) {
            AddRigidBodyInertiaNewtonEuler(inertia.mass, inertia.inertia, dt, x1, x0,
                                           onGroup ? ChordVelocityOf(stageStartVel.value, dt) : stageStartVel.value,
                                           energyOut, gradientOut, destination, &relative);
        } else if (onGroup) {
            AddRigidBodyInertiaOnGroup(inertia.mass, inertia.secondMoment, dt, x1, x0, stageStartVel.value, energyOut,
                                       gradientOut, destination, &relative,
                                       stageInertia != nullptr ? &stageInertia->terms : nullptr);
        } else {
            AddRigidBodyInertiaFromMerit<GradTarget::CurrentState>(
                inertia.mass, inertia.secondMoment, dt, x1, x0, stageStartVel.value, energyOut, gradientOut,
                destination, &relative, stageInertia != nullptr ? &stageInertia->terms : nullptr);
        }
        if (project) {
            AddProjectedInertiaBlock(scratch, out.hessian);
        }
    }
    if (!externalForces.dofs.empty()) {
        AddRigidBodyExternalForces(x1, x0, Span<const int32_t>(externalForces.dofs.data(), externalForces.dofs.size()),
                                   Span<const float>(externalForces.forces.data(), externalForces.forces.size()),
                                   energyOut, gradientOut, &relative);
    }
}

void KeepCurrentExactPoses(JointSpaceRobot& robot, const double* q, int64_t size) {
    ++robot.exactPosesLaidOut;
    if (robot.kinematics.root == nullptr || robot.linkFrames == nullptr) {
        robot.laidOutPose.pose.clear();
        return;
    }
    Remember(robot.laidOutPose, q, size, *robot.kinematics.root, *robot.linkFrames);
}

const ExactPose* LaidOutExactLinks(const JointSpaceRobot& robot, const double* q, int64_t size, bool stageStart) {
    const TransformRT* root = robot.kinematics.root;
    if (root == nullptr) {
        return nullptr;
    }
    // A memo holds links only after they were laid out in full (a failed lay-out clears it).
    if (stageStart) {
        return robot.startFrames != nullptr && LaidOutFor(robot.laidOutStart, q, size, *root, *robot.startFrames)
                   ? robot.exactStartLinks.data()
                   : nullptr;
    }
    return robot.linkFrames != nullptr && LaidOutFor(robot.laidOutPose, q, size, *root, *robot.linkFrames)
               ? robot.exactLinks.data()
               : nullptr;
}

const StageRelativeState* LaidOutStageRelativeStates(const JointSpaceRobot& robot, const ExactPose* current,
                                                     const ExactPose* stageStart) {
    // Each lay-out of either poses counts up, so matching counts mean the states were laid out from
    // these very links.
    const bool laidOut = current != nullptr && current == robot.exactLinks.data() && stageStart != nullptr &&
                         stageStart == robot.exactStartLinks.data() &&
                         robot.relativeOf[0] == robot.exactPosesLaidOut &&
                         robot.relativeOf[1] == robot.exactStartsLaidOut && robot.exactPosesLaidOut > 0;
    return laidOut ? robot.stageRelative.data() : nullptr;
}

namespace {

// Whether every constraint of the robot's compound acts on one of its links alone, in that
// link's own dofs: its derivative then lies inside the link's 6 x 6 block.
bool EachConstraintHoldsOneLink(const Registry& registry, entt::entity robot) {
    const auto* group = registry.try_get<CGroupMembers>(robot);
    if (group == nullptr) {
        return false;
    }
    return std::all_of(group->constraints.begin(), group->constraints.end(), [&](entt::entity c) {
        const auto* info = registry.try_get<CConstraintInfo>(c);
        if (info == nullptr || info->hasMixedLinks || info->actors.size() != 1) {
            return false;
        }
        const auto* owner = registry.try_get<CArticulatedEntity>(info->actors.front());
        return owner != nullptr && owner->entity == robot;
    });
}

// Whether each entry of the derivative lies inside one link's 6 x 6 block.
bool LiesInLinkBlocks(const Sparse<real>& c, int32_t fullSize) {
    for (int32_t r = 0; r < c.Rows(); ++r) {
        for (int32_t e = c._ptr[size_t(r)]; e < c._ptr[size_t(r) + 1]; ++e) {
            const int32_t col = c._idx[size_t(e)];
            if (r >= fullSize || col < 0 || col >= fullSize || col / 6 != r / 6) {
                return false;
            }
        }
    }
    return true;
}

// The links' blocks (tree order) += the derivative, which lies inside them.
void AddConstraintToLinkBlocks(JointSpaceRobot& robot, const Sparse<real>& c) {
    for (int32_t r = 0; r < c.Rows(); ++r) {
        double* block = robot.blocks.data() + 36 * size_t(robot.treeIndexOfBlock[size_t(r / 6)]);
        for (int32_t e = c._ptr[size_t(r)]; e < c._ptr[size_t(r) + 1]; ++e) {
            block[size_t(r % 6) + 6 * size_t(c._idx[size_t(e)] % 6)] += double(c._v[size_t(e)]);
        }
    }
}

} // namespace

namespace {

// The heaviest link's centre (double where the poses were laid out so) and its columns over the
// joints, the velocities of that point (3 x numDofs, column-major) into `rows`.
void HeavyLinkRows(const JointSpaceRobot& robot, bool exact, double centre[3], double* rows) {
    const TreeKinematics& k = robot.kinematics;
    const size_t h = size_t(robot.heaviestLink);
    const auto position = [&](size_t i, int c) {
        return exact ? robot.exactLinks[i].t[c] : double((*robot.linkFrames)[i].translation[c]);
    };
    for (int c = 0; c < 3; ++c) {
        centre[c] = position(h, c);
    }
    std::fill(rows, rows + 3 * size_t(robot.numDofs), 0.0);
    for (int j = int(h); j >= 0; j = k.parents[size_t(j)]) {
        const ArticulatedDofInfo& dofs = k.dofInfos[size_t(j)];
        for (int32_t c = 0; c < dofs.GetSize(); ++c) {
            const double* col = robot.columns.data() + 36 * size_t(j) + 6 * size_t(c);
            const double* v = col;
            const double* w = col + 3;
            const double arm[3] = {centre[0] - position(size_t(j), 0), centre[1] - position(size_t(j), 1),
                                   centre[2] - position(size_t(j), 2)};
            double* out = rows + 3 * size_t(dofs.offset + c);
            out[0] = v[0] + w[1] * arm[2] - w[2] * arm[1];
            out[1] = v[1] + w[2] * arm[0] - w[0] * arm[2];
            out[2] = v[2] + w[0] * arm[1] - w[1] * arm[0];
        }
    }
}

} // namespace

void PredictHeavyLink(JointSpaceRobot& robot, const float* dq) {
    robot.heavyPredicted = false;
    if (robot.heaviestLink < 0 || robot.columns.size() != 36 * robot.links.size()) {
        return;
    }
    const size_t d = size_t(robot.numDofs);
    robot.holdScratch.resize(3 * d);
    double centre[3];
    HeavyLinkRows(robot, robot.laidOutExact, centre, robot.holdScratch.data());
    for (int c = 0; c < 3; ++c) {
        double moved = 0.0;
        for (size_t q = 0; q < d; ++q) {
            moved += robot.holdScratch[3 * q + size_t(c)] * double(dq[q]);
        }
        robot.heavyStart[c] = centre[c];
        robot.heavyMotion[c] = moved;
    }
    robot.heavyPredicted = true;
}

bool HoldHeavyLink(const Registry& registry, JointSpaceRobot& robot, float* dq) {
    const auto* snle = registry.try_get<CActorSnle>(robot.robot);
    const auto* prec =
        snle != nullptr ? dynamic_cast<const TreeActorPrec*>(snle->reducedPreconditioner.get()) : nullptr;
    // Only the factor the direction's assembly made is the block's metric: a robot whose island
    // solved its block directly has none.
    if (!robot.heavyPredicted || prec == nullptr || !prec->HoldsAssemblysFactor(robot.numDofs)) {
        return false;
    }
    const size_t d = size_t(robot.numDofs);
    // The link's rows at the trial (3 x d), then the block's inverse times their transposes (d x 3).
    robot.holdScratch.resize(3 * d + 3 * d);
    double* rows = robot.holdScratch.data();
    double* solved = rows + 3 * d;
    double centre[3];
    HeavyLinkRows(robot, robot.laidOutExact, centre, rows);
    robot.holdSolve.resize(2 * d);
    float* in = robot.holdSolve.data();
    float* out = in + d;
    for (size_t r = 0; r < 3; ++r) {
        for (size_t q = 0; q < d; ++q) {
            in[q] = float(rows[3 * q + r]);
        }
        prec->Apply(krylov::ConstVectorView<float>(in, int32_t(d)), krylov::VectorView<float>(out, int32_t(d)));
        for (size_t q = 0; q < d; ++q) {
            solved[d * r + q] = double(out[q]);
        }
    }
    // S = J H^-1 J^T (3 x 3), then the multipliers that take the centre's drift back.
    double S[9];
    for (size_t r = 0; r < 3; ++r) {
        for (size_t c = 0; c < 3; ++c) {
            double sum = 0.0;
            for (size_t q = 0; q < d; ++q) {
                sum += rows[3 * q + r] * solved[d * c + q];
            }
            S[3 * r + c] = sum;
        }
    }
    double drift[3];
    for (int c = 0; c < 3; ++c) {
        drift[c] = centre[c] - (robot.heavyStart[c] + robot.heavyMotion[c]);
    }
    const double det = S[0] * (S[4] * S[8] - S[5] * S[7]) - S[1] * (S[3] * S[8] - S[5] * S[6]) +
                       S[2] * (S[3] * S[7] - S[4] * S[6]);
    if (!(std::fabs(det) > 0.0) || !std::isfinite(det)) {
        return false;
    }
    double lambda[3];
    for (int c = 0; c < 3; ++c) {
        double m[9];
        std::copy(S, S + 9, m);
        for (int r = 0; r < 3; ++r) {
            m[3 * r + c] = drift[r];
        }
        lambda[c] = (m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                     m[2] * (m[3] * m[7] - m[4] * m[6])) / det;
    }
    bool finite = true;
    for (size_t q = 0; q < d; ++q) {
        const double step = -(solved[q] * lambda[0] + solved[d + q] * lambda[1] + solved[2 * d + q] * lambda[2]);
        dq[q] = float(step);
        finite = finite && std::isfinite(dq[q]);
    }
    return finite;
}

void SettleLinkMassSpan(const Registry& registry, JointSpaceRobot& robot) {
    std::vector<double>& masses = robot.linkMasses;
    masses.assign(robot.links.size(), 0.0);
    for (size_t i = 0; i < robot.links.size(); ++i) {
        const auto* inertia = registry.try_get<CRigidBodyInertia>(robot.links[i]);
        masses[i] = inertia != nullptr ? double(inertia->mass) : 0.0;
    }
    if (robot.linkBodies.size() != robot.links.size()) {
        LinkBodies(robot.kinematics.parents, robot.kinematics.types, robot.linkBodies);
    }
    const RobotMassSpan span =
        RobotMassSpanOf(Span<const int32_t>(robot.linkBodies.data(), robot.linkBodies.size()),
                        Span<const double>(masses.data(), masses.size()), robot.bodyMasses);
    robot.linkMassesSpanWidely = span.linksSpanWidely;
    robot.heavyLinkDominates = span.heavyLinkDominates;
    robot.heaviestLink = span.heaviestLink;
}

bool BindJointSpaceRobot(Registry& registry, entt::entity robot, bool withRows, JointSpaceRobot& out) {
    out = JointSpaceRobot{};
    if (!registry.all_of<TagArticulatedActor, CActorSnle, CGroupMembers, CArticulatedParents, CArticulatedBodyShape,
                         CArticulatedJointPoseInfo, CArticulatedRestTransforms, CRootTransform,
                         CArticulatedJointTransforms<TimeStep::Current>, CArticulatedLinkTransforms<TimeStep::Current>,
                         CArticulatedProps, CTimeIntegratorState>(robot) ||
        registry.any_of<CActorDerivedStateInfo, CActorDiffInputInfo, CSoftAttachmentLinks, CArticulatedSkinningData,
                        TagSkinnedContact>(robot)) {
        return false;
    }
    if (const auto* hooks = registry.try_get<CTreeSolveTestHooks>(robot);
        hooks != nullptr && (hooks->referencePath || hooks->denseReference)) {
        return false;
    }
    if (const auto* cycles = registry.try_get<CArticulatedCycleJoints>(robot);
        cycles != nullptr && !cycles->constraints.empty()) {
        return false;
    }
    const auto& snle = registry.get<CActorSnle>(robot);
    if (!std::holds_alternative<Dense<real>>(snle.reducedDResidual) && !HoldsTreeForm(snle.reducedDResidual)) {
        return false;
    }
    const TreeKinematics k = KinematicsOf(registry, robot);
    const size_t n = k.parents.size();
    const auto& members = registry.get<CGroupMembers>(robot).actors;
    const auto& joints = registry.get<CArticulatedJointTransforms<TimeStep::Current>>(robot).value;
    const auto& frames = registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(robot).value;
    const int32_t numDofs = registry.get<CArticulatedProps>(robot).numDofs;
    if (n == 0 || members.size() != n || k.types.size() != n || k.axes.size() != n || k.dofInfos.size() != n ||
        k.rest.size() != n || joints.size() != n || frames.size() != n || k.root == nullptr || numDofs < 0 ||
        registry.get<CArticulatedBodyShape>(robot).shape->GetTables().jointTypes.size() != n) {
        return false;
    }
    for (size_t i = 0; i < n; ++i) {
        const ArticulatedDofInfo& dofs = k.dofInfos[i];
        if (!TreeJointKind(k.types[i]) || k.parents[i] >= int(i) || k.parents[i] < -1 || dofs.GetSize() > 6 ||
            (dofs.GetSize() > 0 && (dofs.offset < 0 || dofs.offset + dofs.GetSize() > numDofs))) {
            return false;
        }
    }
    out.robot = robot;
    out.kinematics = k;
    out.joints = &joints;
    out.linkFrames = &frames;
    out.numDofs = numDofs;
    out.links.assign(n, entt::null);
    out.treeIndexOfBlock.assign(n, -1);
    // Bound by tree index; a member's full block says which link it is.
    std::vector<JointSpaceRobot::BoundLinkTerms> bound;
    std::vector<int32_t> order;
    for (const entt::entity link : members) {
        const auto* offset = registry.try_get<CDofOffset>(link);
        const auto* owner = registry.try_get<CArticulatedEntity>(link);
        if (offset == nullptr || owner == nullptr || owner->entity != robot || offset->dofsOffset < 0 ||
            offset->dofsOffset % 6 != 0 || size_t(offset->dofsOffset / 6) >= n ||
            !registry.all_of<TagArticulatedLinkActor>(link)) {
            return false;
        }
        const size_t block = size_t(offset->dofsOffset / 6);
        if (out.links[block] != entt::null) {
            return false;
        }
        if (!JointSpaceRobot::BoundLinkTerms::TryBind(registry, link, bound)) {
            return false;
        }
        out.links[block] = link;
        out.treeIndexOfBlock[block] = int32_t(block);
        out.memberTreeIndex.push_back(int32_t(block));
        order.push_back(int32_t(block));
    }
    // Each link is one member's (checked above): its bound terms by tree index, in one pass.
    std::vector<int32_t> memberOfLink(n, 0);
    for (size_t m = 0; m < order.size(); ++m) {
        memberOfLink[size_t(order[m])] = int32_t(m);
    }
    out.terms.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        out.terms.push_back(bound[size_t(memberOfLink[i])]);
    }
    out.columns.assign(36 * n, 0.0);
    out.blocks.assign(36 * n, 0.0);
    out.composite.assign(36 * n, 0.0);
    out.residual.assign(6 * n, 0.0);
    out.force.assign(6 * n, 0.0);
    out.arms.assign(3 * n, 0.0);
    out.energies.assign(n, 0.0);
    out.exactJoints.assign(n, ExactPose{});
    out.exactLinks.assign(n, ExactPose{});
    out.exactStartLinks.assign(n, ExactPose{});
    out.stageRelative.assign(n, StageRelativeState{});
    out.pose = registry.try_get<CArticulatedReducedPose<TimeStep::Current>>(robot);
    out.stageStartPose = registry.try_get<CArticulatedReducedPose<TimeStep::StageStart>>(robot);
    out.exactPose = registry.try_get<CArticulatedExactPose>(robot);
    const size_t poseSize = out.pose != nullptr ? size_t(out.pose->value.Rows()) : 0;
    out.poseScratch.reserve(poseSize);
    out.stageStartScratch.reserve(poseSize);
    if (const auto* startFrames = registry.try_get<CArticulatedLinkTransforms<TimeStep::StageStart>>(robot)) {
        out.startFrames = &startFrames->value;
    }
    for (JointSpaceRobot::LaidOut* memo : {&out.laidOutPose, &out.laidOutStart}) {
        memo->pose.reserve(poseSize);
        memo->frames.reserve(n);
    }
    if (numDofs <= kLargestDirectlySolvedDofs) {
        out.reduced.assign(size_t(numDofs) * size_t(numDofs), 0.0);
        if (registry.all_of<CCompoundConstraintSnle>(robot)) {
            out.linkRows.assign(6 * n * size_t(numDofs), 0.0);
            out.constraintTimesRows.assign(6 * n * size_t(numDofs), 0.0);
        }
    } else if (withRows ||
               (registry.all_of<CCompoundConstraintSnle>(robot) && !EachConstraintHoldsOneLink(registry, robot))) {
        // Such constraints' rows are mapped densely: a long robot keeps the projection. Those
        // that hold one link each (a pose controller's link tracking) join that link's block.
        out = JointSpaceRobot{};
        return false;
    } else {
        out.constraintsInLinkBlocks = registry.all_of<CCompoundConstraintSnle>(robot);
    }
    if (withRows) {
        if (out.linkRows.empty()) {
            out.linkRows.assign(6 * n * size_t(numDofs), 0.0);
        }
        out.rowsOut.assign(n, nullptr);
        for (size_t i = 0; i < n; ++i) {
            out.rowsOut[i] = registry.try_get<CArticulatedRigidJacobian>(out.links[i]);
        }
    }
    for (size_t i = 0; i < n; ++i) {
        const entt::entity link = out.links[i];
        auto* rows = registry.try_get<CArticulatedRigidJacobian>(link);
        const auto* collider = registry.try_get<CColliderInfo>(link);
        const bool touches = registry.all_of<TagUseContact>(link) || (collider != nullptr && IsCollider(collider->type));
        if (rows != nullptr && touches && (out.rowsOut.empty() || out.rowsOut[i] == nullptr)) {
            out.contactRows.push_back({link, int32_t(i), rows});
        }
    }
    SettleLinkMassSpan(registry, out);
    return true;
}

void FormContactRows(Registry& registry, JointSpaceRobot& robot, Span<const entt::entity> touching) {
    const bool formedAtCreation = robot.numDofs <= kFormedAtCreationDofs;
    for (ContactRowsLink& c : robot.contactRows) {
        c.written = formedAtCreation || std::binary_search(touching.begin(), touching.end(), c.link);
        if (c.written && c.rows->jacobian.Rows() != 6) {
            articulated::FormLinkRows(registry, c.link);
        } else if (!c.written && c.rows->jacobian.Rows() == 6) {
            // Formed again (LinkDofs, FormLinkRows) when the link touches something.
            c.rows->jacobian = Matrix<float, -1, -1>();
            std::vector<int>().swap(c.rows->dofs);
        }
    }
}

namespace {

// One contact link's rows by a walk from the link to the root, the columns laid out.
void WriteContactRowsOf(JointSpaceRobot& robot, const ContactRowsLink& c) {
    CArticulatedRigidJacobian& out = *c.rows;
    const std::vector<int>& dofs = out.dofs;
    if (out.jacobian.Rows() != 6 || out.jacobian.Cols() != int32_t(dofs.size())) {
        return;
    }
    out.jacobian.SetZero();
    // The dofs are listed ascending: each joint's column goes where its dof is.
    WalkToTheRoot(robot, size_t(c.tree), [&out, &dofs](int32_t q, const double* column) {
        const auto at = std::lower_bound(dofs.begin(), dofs.end(), q);
        if (at == dofs.end() || *at != q) {
            return;
        }
        const int32_t j = int32_t(at - dofs.begin());
        for (int k = 0; k < 6; ++k) {
            out.jacobian(k, j) = float(column[k]);
        }
    });
}

} // namespace

void WriteContactRowsByWalk(JointSpaceRobot& robot) {
    if (std::none_of(robot.contactRows.begin(), robot.contactRows.end(),
                     [](const ContactRowsLink& c) { return c.written; })) {
        return;
    }
    LayOutColumns(robot, LayOutExactPoses(robot, false));
    for (const ContactRowsLink& c : robot.contactRows) {
        if (c.written) {
            WriteContactRowsOf(robot, c);
        }
    }
}

void WriteTouchingContactRows(Registry& registry, JointSpaceRobot& robot, Span<const entt::entity> touching) {
    bool laidOut = false;
    for (ContactRowsLink& c : robot.contactRows) {
        if (c.written || !std::binary_search(touching.begin(), touching.end(), c.link)) {
            continue;
        }
        if (!laidOut) {
            LayOutColumns(robot, LayOutExactPoses(robot, false));
            laidOut = true;
        }
        articulated::FormLinkRows(registry, c.link);
        c.written = true;
        WriteContactRowsOf(robot, c);
    }
}

void WriteLinkRowsByWalk(JointSpaceRobot& robot) {
    if (robot.rowsOut.empty()) {
        return;
    }
    LayOutColumns(robot, LayOutExactPoses(robot, false));
    const int32_t d = robot.numDofs;
    for (size_t i = 0; i < robot.rowsOut.size(); ++i) {
        CArticulatedRigidJacobian* out = robot.rowsOut[i];
        if (out == nullptr) {
            continue;
        }
        double* rows = robot.linkRows.data() + 6 * i * size_t(d);
        LinkRowsByWalk(robot, i, rows);
        const int32_t m = int32_t(out->dofs.size());
        if (out->jacobian.Rows() != 6 || out->jacobian.Cols() != m) {
            out->jacobian.Resize(6, m);
        }
        for (int32_t j = 0; j < m; ++j) {
            const int32_t dof = out->dofs[size_t(j)];
            for (int32_t k = 0; k < 6; ++k) {
                out->jacobian(k, j) = dof >= 0 && dof < d ? float(rows[size_t(k) * size_t(d) + size_t(dof)]) : 0.0f;
            }
        }
    }
}

bool ValuesAllowPasses(const Registry& registry, entt::entity actor) {
    const auto* transmissions = registry.try_get<CTransmissions>(actor);
    const auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    return (transmissions == nullptr || transmissions->value.empty()) &&
           (dirichlet == nullptr || dirichlet->dofIndices.empty());
}

namespace {

// How the robot's own constraints enter its joint-space assembly.
struct ConstraintPlan {
    const CCompoundConstraintSnle* constraints = nullptr;
    const Sparse<real>* derivative = nullptr;
    // A long robot's constraints on single links join those links' blocks: the recursion holds them.
    bool inLinkBlocks = false;
    // The derivative can be read here (no constraints, or their rows or link blocks are at hand).
    bool read = false;
    // They couple links beyond the link blocks.
    bool couple = false;
};

ConstraintPlan PlanConstraints(const Registry& registry, const JointSpaceRobot& robot) {
    ConstraintPlan plan;
    plan.constraints = registry.try_get<CCompoundConstraintSnle>(robot.robot);
    const int32_t fullSize = 6 * int32_t(robot.links.size());
    plan.derivative = plan.constraints != nullptr ? ConstraintDerivative(*plan.constraints, fullSize) : nullptr;
    plan.inLinkBlocks =
        robot.constraintsInLinkBlocks && plan.derivative != nullptr && LiesInLinkBlocks(*plan.derivative, fullSize);
    plan.read =
        plan.constraints == nullptr || (plan.derivative != nullptr && (!robot.linkRows.empty() || plan.inLinkBlocks));
    plan.couple = plan.constraints != nullptr && !plan.inLinkBlocks;
    return plan;
}

// Whether every joint turns or slides its child along one axis fixed in its parent (or holds it):
// the second derivatives the links' forces meet are then `w_i x u_j(x)`.
bool SingleAxisJointsOnly(const TreeKinematics& k) {
    for (const ArticulatedJointType t : k.types) {
        if (t != ArticulatedJointType::Revolute && t != ArticulatedJointType::Prismatic &&
            t != ArticulatedJointType::Hard) {
            return false;
        }
    }
    return true;
}


// The positive part of the symmetric d x d matrix `a` (column-major), in `out`: cyclic Jacobi
// rotations on `work`, their product in `vectors`, the negative eigenvalues dropped. Not
// krylov::SelfAdjointEigenDecomposition: it allocates on every call, and this runs in a step.
void KeepPositivePart(const std::vector<double>& a, int32_t d, std::vector<double>& work,
                      std::vector<double>& vectors, std::vector<double>& out) {
    const size_t n = size_t(d);
    work = a;
    vectors.assign(n * n, 0.0);
    for (size_t i = 0; i < n; ++i) {
        vectors[i + n * i] = 1.0;
    }
    double* m = work.data();
    double* v = vectors.data();
    const auto rotate = [n](double* x, size_t stride, size_t step, size_t p, size_t q, double c, double s) {
        for (size_t k = 0; k < n; ++k) {
            double& xp = x[k * step + p * stride];
            double& xq = x[k * step + q * stride];
            const double a = xp;
            const double b = xq;
            xp = c * a - s * b;
            xq = s * a + c * b;
        }
    };
    constexpr int kSweeps = 30;
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
        double off = 0.0;
        double diagonal = 0.0;
        for (size_t c = 0; c < n; ++c) {
            diagonal += m[c + n * c] * m[c + n * c];
            for (size_t r = 0; r < c; ++r) {
                off += m[r + n * c] * m[r + n * c];
            }
        }
        if (off <= 1e-30 * diagonal) {
            break;
        }
        for (size_t p = 0; p < n; ++p) {
            for (size_t q = p + 1; q < n; ++q) {
                const double apq = m[p + n * q];
                if (apq == 0.0) {
                    continue;
                }
                const double theta = (m[q + n * q] - m[p + n * p]) / (2.0 * apq);
                const double t = (theta >= 0.0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0);
                const double s = t * c;
                rotate(m, n, 1, p, q, c, s); // columns p and q
                rotate(m, 1, n, p, q, c, s); // rows p and q
                rotate(v, n, 1, p, q, c, s);
            }
        }
    }
    out.assign(n * n, 0.0);
    for (size_t e = 0; e < n; ++e) {
        const double lambda = m[e + n * e];
        if (!(lambda > 0.0)) {
            continue;
        }
        for (size_t c = 0; c < n; ++c) {
            for (size_t r = 0; r < n; ++r) {
                out[r + n * c] += lambda * v[r + n * e] * v[c + n * e];
            }
        }
    }
}

// Whether the symmetric d x d matrix (column-major) has a Cholesky factor, tried on `work`.
bool PositiveDefinite(const std::vector<double>& a, int32_t d, std::vector<double>& work) {
    const size_t n = size_t(d);
    work = a;
    for (size_t j = 0; j < n; ++j) {
        double pivot = work[j + n * j];
        for (size_t p = 0; p < j; ++p) {
            pivot -= work[j + n * p] * work[j + n * p];
        }
        if (!(pivot > 0.0)) {
            return false;
        }
        const double root = std::sqrt(pivot);
        work[j + n * j] = root;
        for (size_t r = j + 1; r < n; ++r) {
            double x = work[r + n * j];
            for (size_t p = 0; p < j; ++p) {
                x -= work[r + n * p] * work[j + n * p];
            }
            work[r + n * j] = x / root;
        }
    }
    return true;
}

// The links' forces f_k through the second derivatives of their centres of mass over the joints,
// sum_k f_k . d2x_k / dq_i dq_j, which J^T H J alone drops. Beside a heavy link they decide the
// chain's light directions, those that leave the heavy link where it is: its weight and inertia
// forces (1e5 N for 1e4 kg) bend them some tens of times harder than the light links' inertia
// does, and Newton's steps there miss by that factor. For joint i at or above joint j (columns v
// at their link's centre t, axis w), a point x below both has d2x = w_i x (v_j + w_j x (x - t_j));
// summed against the forces of j's subtree that is w_i . (v_j x F_j + A_j w_j - w_j tr A_j),
// A_j = sum (x_k - t_j) f_k^T. The sum is added whole where the block stays definite, else its
// positive part (a fast step's start, where the heavy link's force is its momentum over the step).
void AddForcesThroughSecondDerivatives(JointSpaceRobot& robot, bool exact) {
    const TreeKinematics& k = robot.kinematics;
    const size_t n = robot.links.size();
    const int32_t d = robot.numDofs;
    if (n == 0 || !SingleAxisJointsOnly(k)) {
        return;
    }
    // Per link its centre relative to the first link's (0..2), then summed over its subtree the
    // forces F (3..5) and X = sum x f^T (6..14).
    constexpr size_t kSums = 15;
    std::vector<double>& sums = robot.secondDerivativeSums;
    sums.assign(kSums * n, 0.0);
    const auto centre = [&](size_t i, int c) {
        return exact ? robot.exactLinks[i].t[c] : double((*robot.linkFrames)[i].translation[c]);
    };
    for (size_t i = 0; i < n; ++i) {
        double* s = sums.data() + kSums * i;
        for (int c = 0; c < 3; ++c) {
            s[c] = centre(i, c) - centre(0, c);
            s[3 + c] = robot.residual[6 * i + size_t(c)];
        }
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                s[6 + 3 * r + c] = s[r] * s[3 + c];
            }
        }
    }
    for (size_t back = n; back-- > 0;) {
        const int parent = k.parents[back];
        if (parent < 0) {
            continue;
        }
        const double* s = sums.data() + kSums * back;
        double* p = sums.data() + kSums * size_t(parent);
        for (size_t e = 3; e < kSums; ++e) {
            p[e] += s[e];
        }
    }
    std::vector<double>& added = robot.secondDerivativeBlock;
    added.assign(size_t(d) * size_t(d), 0.0);
    for (size_t j = 0; j < n; ++j) {
        const ArticulatedDofInfo& dofsJ = k.dofInfos[j];
        if (dofsJ.GetSize() != 1) {
            continue;
        }
        const double* s = sums.data() + kSums * j;
        const double* col = robot.columns.data() + 36 * j;
        const double* v = col;
        const double* w = col + 3;
        double a[9];
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                a[3 * r + c] = s[6 + 3 * r + c] - s[r] * s[3 + c];
            }
        }
        const double trace = a[0] + a[4] + a[8];
        const double* f = s + 3;
        double m[3] = {v[1] * f[2] - v[2] * f[1], v[2] * f[0] - v[0] * f[2], v[0] * f[1] - v[1] * f[0]};
        for (int r = 0; r < 3; ++r) {
            m[r] += a[3 * r] * w[0] + a[3 * r + 1] * w[1] + a[3 * r + 2] * w[2] - w[r] * trace;
        }
        const size_t qj = size_t(dofsJ.offset);
        for (int i = int(j); i >= 0; i = k.parents[size_t(i)]) {
            const ArticulatedDofInfo& dofsI = k.dofInfos[size_t(i)];
            if (dofsI.GetSize() != 1) {
                continue;
            }
            const double* wi = robot.columns.data() + 36 * size_t(i) + 3;
            const double g = wi[0] * m[0] + wi[1] * m[1] + wi[2] * m[2];
            const size_t qi = size_t(dofsI.offset);
            added[qi + size_t(d) * qj] += g;
            if (qi != qj) {
                added[qj + size_t(d) * qi] += g;
            }
        }
    }
    std::vector<double>& sum = robot.secondDerivativeSum;
    sum = robot.reduced;
    for (size_t e = 0; e < sum.size(); ++e) {
        sum[e] += added[e];
    }
    if (PositiveDefinite(sum, d, robot.secondDerivativeWork)) {
        robot.reduced.swap(sum);
        return;
    }
    KeepPositivePart(added, d, robot.secondDerivativeWork, robot.secondDerivativeVectors, sum);
    for (size_t e = 0; e < sum.size(); ++e) {
        robot.reduced[e] += sum[e];
    }
}

// The links' terms, in tree order: gradients into the robot's residual, Hessians into its link
// blocks (their contacts' rounding energy into the weights), energies kept for the sum.
void GatherLinkTerms(const AssemblyParams& params, JointSpaceRobot& robot, CActorConvergenceWeights* weights) {
    const bool wantG = params.assembleResidual;
    const bool wantH = params.assembleDResidual;
    LinkTermsOut terms;
    for (size_t i = 0; i < robot.links.size(); ++i) {
        const StageRelativeState* exact = robot.exactStart ? &robot.stageRelative[i] : nullptr;
        robot.terms[i](LinkTerms, params, exact, terms);
        if (wantG) {
            for (int r = 0; r < 6; ++r) {
                robot.residual[6 * i + size_t(r)] = double(terms.gradient[size_t(r)]);
            }
        }
        if (wantH) {
            double* block = robot.blocks.data() + 36 * i;
            for (int c = 0; c < 6; ++c) {
                for (int r = 0; r < 6; ++r) {
                    block[r + 6 * c] = double(terms.hessian(size_t(r), size_t(c)));
                }
            }
            if (weights != nullptr) {
                weights->roundingEnergy += terms.contactRoundingEnergy;
            }
        }
        robot.energies[i] = terms.energy;
    }
}

// The objective as the links' energies summed in member order (as the projection sums them),
// then the constraints' objective; the constraints' residual added at its links' rows.
void AddObjectiveAndConstraintResidual(const AssemblyParams& params, JointSpaceRobot& robot,
                                       const CCompoundConstraintSnle* constraints, CActorSnle& out) {
    if (params.assembleObjective) {
        for (const int32_t i : robot.memberTreeIndex) {
            out.objective += robot.energies[size_t(i)];
        }
    }
    if (constraints == nullptr) {
        return;
    }
    if (params.assembleObjective) {
        out.objective += constraints->objective;
    }
    if (params.assembleResidual) {
        const SnleResidualPiece& piece = constraints->residuals.front();
        for (int32_t i = 0; i < piece.values.Rows(); ++i) {
            const int32_t row = piece.offset + i;
            robot.residual[6 * size_t(robot.treeIndexOfBlock[size_t(row / 6)]) + size_t(row % 6)] +=
                double(piece.values[i]);
        }
    }
}

// What the reduced block holds after the fold.
struct ReducedBlockShape {
    bool finiteStep = false;
    // The whole block is formed in double (else it lacks the links' part, which the recursion holds).
    bool wholeBlock = false;
    bool exact = false;
    // Laid out in tree form (the joint blocks alone), set by LayOutReducedBlock.
    bool treeForm = false;
};

// The reduced block in float: a larger robot's block holds its joint blocks alone, in tree form
// (linear in its dofs), while its own recursion serves it and nothing has read it whole; else
// dense, from the whole block in double or zero (only the joint blocks zeroed when the last
// assembly's block was left holding those alone), with the static stage's regularisation.
void LayOutReducedBlock(JointSpaceRobot& robot, CActorSnle& out, ReducedBlockShape& shape) {
    const int32_t d = robot.numDofs;
    const TreeKinematics& k = robot.kinematics;
    const auto* kept = dynamic_cast<const TreeActorPrec*>(out.reducedPreconditioner.get());
    shape.treeForm = !shape.wholeBlock && (out.reducedPreconditioner == nullptr || kept != nullptr) &&
                     !(kept != nullptr && kept->WholeBlockRead());
    if (shape.treeForm) {
        LayOutTreeForm(out.reducedDResidual, k.dofInfos, d);
        return;
    }
    if (HoldsTreeForm(out.reducedDResidual)) {
        out.reducedDResidual.emplace<Dense<real>>();
    }
    auto& reduced = std::get<Dense<real>>(out.reducedDResidual);
    const bool sized = reduced.Rows() == d && reduced.Cols() == d;
    reduced.Resize(d, d);
    if (shape.wholeBlock) {
        const size_t count = size_t(d) * size_t(d);
        float* o = reduced.Data();
        for (size_t e = 0; e < count; ++e) {
            o[e] = float(robot.reduced[e]);
        }
    } else if (sized && robot.blockHoldsJointBlocksOnly && kept != nullptr && kept->BlockIncomplete()) {
        // Nothing completed the last assembly's block: it holds the joint blocks alone.
        for (const ArticulatedDofInfo& dofs : k.dofInfos) {
            for (int32_t c = 0; c < dofs.GetSize(); ++c) {
                for (int32_t r = 0; r < dofs.GetSize(); ++r) {
                    reduced(dofs.offset + r, dofs.offset + c) = 0.0f;
                }
            }
        }
    } else {
        reduced.SetZero();
    }
    if (!shape.finiteStep) {
        float largest = 0.0f;
        for (int32_t i = 0; i < d; ++i) {
            largest = std::max(largest, reduced(i, i));
        }
        for (int32_t i = 0; i < d; ++i) {
            reduced(i, i) += kStaticRegularisation * largest;
        }
    }
}

// The joint terms, then the factor where one applies: the recursion needs a finite step (inertia
// on every link) and no coupling but the joints'; a small robot's whole block in double serves
// whatever its own constraints couple. True when the factor ran.
bool AddJointTermsAndFactor(const AssemblyParams& params, Registry& registry, JointSpaceRobot& robot,
                            bool constraintsCouple, const ReducedBlockShape& shape) {
    const entt::entity actor = robot.robot;
    auto& out = registry.get<CActorSnle>(actor);
    const int32_t d = robot.numDofs;
    const TreeKinematics& k = robot.kinematics;
    const bool tree = shape.finiteStep && !constraintsCouple;
    const bool dense = shape.finiteStep && shape.wholeBlock && d <= TreeActorPrec::kDenseDofs;
    BeginTreeFactor(registry, actor, tree || dense, out);
    AddJointTerms(params, registry, actor, out);
    auto* prec = dynamic_cast<TreeActorPrec*>(out.reducedPreconditioner.get());
    if (!(tree || dense) || prec == nullptr) {
        return false;
    }
    prec->jointBlocks.End(out.reducedDResidual, k.dofInfos);
    const auto& frames = *robot.linkFrames;
    TreeSystem system;
    system.parents = k.parents;
    system.dofInfos = k.dofInfos;
    system.worldFromLink = Span<const TransformRT>(frames.data(), frames.size());
    system.jacobianCols = d;
    system.ownColumns = Span<const double>(robot.columns.data(), robot.columns.size());
    system.linkBlocksDouble = Span<const double>(robot.blocks.data(), robot.blocks.size());
    if (shape.exact) {
        system.arms = Span<const double>(robot.arms.data(), robot.arms.size());
    }
    prec->FactorJointSpace(system, dense ? robot.reduced.data() : nullptr,
                           shape.wholeBlock ? nullptr : &out.reducedDResidual);
    return true;
}

} // namespace

void AssembleInJointSpace(const AssemblyParams& params, Registry& registry, JointSpaceRobot& robot, bool byProjection) {
    const entt::entity actor = robot.robot;
    auto& out = registry.get<CActorSnle>(actor);
    // Formed below with the links' blocks; none on the other ways.
    auto* weights = registry.try_get<CActorConvergenceWeights>(actor);
    if (params.assembleDResidual && weights != nullptr) {
        weights->roundingEnergy = 0.0;
    }
    const ConstraintPlan plan = PlanConstraints(registry, robot);
    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    ReducedBlockShape shape;
    shape.finiteStep = std::isfinite(intState.stageStepSize);
    // A static stage (no inertia to carry the recursion) forms the whole block in double, which is
    // laid out only for robots of at most 50 dofs: a longer robot takes the projection there.
    const bool wholeBlockLaidOut = robot.reduced.size() == size_t(robot.numDofs) * size_t(robot.numDofs);
    if (byProjection || params.gradTarget != GradTarget::CurrentState || !plan.read ||
        (!shape.finiteStep && !wholeBlockLaidOut) || !ValuesAllowPasses(registry, actor) ||
        !(std::holds_alternative<Dense<real>>(out.reducedDResidual) || HoldsTreeForm(out.reducedDResidual))) {
        AssembleByProjection(params, registry, robot);
        return;
    }
    const bool wantE = params.assembleObjective;
    const bool wantG = params.assembleResidual;
    const bool wantH = params.assembleDResidual;
    const int32_t d = robot.numDofs;

    // The poses in double: the links' terms and the passes take positions some hundreds of metres
    // out to the motion of a step.
    shape.exact = LayOutExactPoses(robot, LinkStageStartsFollowTheRobot(registry, actor));
    robot.laidOutExact = shape.exact;
    if (wantE) {
        out.objective = 0.0;
    }
    GatherLinkTerms(params, robot, weights);
    if (wantH && plan.inLinkBlocks) {
        AddConstraintToLinkBlocks(robot, *plan.derivative);
    }
    AddObjectiveAndConstraintResidual(params, robot, plan.constraints, out);

    // Each joint's own columns at its link, and each link's arm to its parent (as the rows' walks
    // before this assembly left them, when they ran).
    if (wantG || wantH) {
        LayOutColumns(robot, shape.exact);
    }

    // Whether the whole block is formed (a robot of at most 32 dofs factors it in double, and so
    // does the island where the robot's own constraints couple it); a larger robot's block is left
    // without the links' part, which the recursion holds.
    shape.wholeBlock = d <= TreeActorPrec::kDenseDofs || plan.couple || !shape.finiteStep;
    if (wantG) {
        out.reducedResidual.Resize(d);
        out.reducedResidual.SetZero();
    }
    if (wantH && shape.wholeBlock) {
        std::fill(robot.reduced.begin(), robot.reduced.end(), 0.0);
    }
    FoldTree(robot, wantH && shape.wholeBlock, wantG ? out.reducedResidual.Data() : nullptr);
    if (!wantH) {
        AddJointTerms(params, registry, actor, out);
        return;
    }
    if (plan.derivative != nullptr && !plan.inLinkBlocks) {
        AddConstraintDerivative(robot, *plan.derivative);
    }
    // Beside links of like masses the forces' curvature is small against their inertia: the
    // block goes without it.
    if (shape.wholeBlock && shape.finiteStep && d <= TreeActorPrec::kDenseDofs && robot.linkMassesSpanWidely) {
        AddForcesThroughSecondDerivatives(robot, shape.exact);
    }
    LayOutReducedBlock(robot, out, shape);
    robot.blockHoldsJointBlocksOnly = false;
    if (AddJointTermsAndFactor(params, registry, robot, plan.couple, shape)) {
        robot.blockHoldsJointBlocksOnly = !shape.wholeBlock && !shape.treeForm;
    }
}

} // namespace tarvo::articulated::compound
