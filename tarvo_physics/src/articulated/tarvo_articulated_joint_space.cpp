#include "articulated/tarvo_articulated_joint_space.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <variant>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_stages.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "articulated/tarvo_transmission.h"
#include "context/tarvo_shape.h"
#include "differentiable/tarvo_differentiable.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_query.h"
#include "skinning/tarvo_soft_skinned.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::articulated::compound {
namespace {

std::atomic<uint64_t> s_linkBlocksFormed{0};
std::atomic<uint64_t> s_storedJacobianUses{0};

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
// parent, from the current transforms (once per pose).
void LayOutColumns(JointSpaceRobot& robot) {
    if (SamePoseAsColumns(robot)) {
        return;
    }
    const TreeKinematics& k = robot.kinematics;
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
// robot's Jacobian brought to the current pose (unless `jacobianFresh`), then the projection.
void AssembleByProjection(const AssemblyParams& params, Registry& registry, JointSpaceRobot& robot,
                          bool jacobianFresh) {
    if (int32_t(params.gradTarget) == 0 && !jacobianFresh) {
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

// Link a's rows over the joints (6 x numDofs, row-major, zero outside its ancestors' dofs): each
// joint above it moves it rigidly, so a column at the joint's link j becomes, at a, the same
// angular velocity and the linear velocity plus w x (t_a - t_j).
void LinkRowsByWalk(const JointSpaceRobot& robot, size_t a, double* rows) {
    const int32_t d = robot.numDofs;
    std::fill(rows, rows + 6 * size_t(d), 0.0);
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
            const int32_t q = dofs.offset + c;
            // v + e x w with e = t_j - t_a.
            rows[0 * d + q] = col[0] + (e[1] * col[5] - e[2] * col[4]);
            rows[1 * d + q] = col[1] + (e[2] * col[3] - e[0] * col[5]);
            rows[2 * d + q] = col[2] + (e[0] * col[4] - e[1] * col[3]);
            rows[3 * d + q] = col[3];
            rows[4 * d + q] = col[4];
            rows[5 * d + q] = col[5];
        }
    }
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

// The links' blocks folded from the leaves to the roots (composite blocks and forces), each
// joint's residual rows S^T f read off its subtree's force and, with `hessian`, its rows of the
// reduced block: its subtree's composite times its columns, carried up to every joint above it.
void FoldTree(JointSpaceRobot& robot, bool hessian, float* residual) {
    const size_t n = robot.links.size();
    const int32_t d = robot.numDofs;
    const Span<const int> parents = robot.kinematics.parents;
    const Span<const ArticulatedDofInfo> dofInfos = robot.kinematics.dofInfos;
    std::copy(robot.blocks.begin(), robot.blocks.end(), robot.composite.begin());
    std::copy(robot.residual.begin(), robot.residual.end(), robot.force.begin());
    for (size_t back = n; back-- > 0;) {
        const double* c = robot.composite.data() + 36 * back;
        const double* f = robot.force.data() + 6 * back;
        const double* s = robot.columns.data() + 36 * back;
        const ArticulatedDofInfo& own = dofInfos[back];
        const int k = std::max(0, own.GetSize());
        if (residual != nullptr) {
            for (int q = 0; q < k; ++q) {
                double sum = 0.0;
                for (int r = 0; r < 6; ++r) {
                    sum += s[r + 6 * q] * f[r];
                }
                residual[own.offset + q] = float(sum);
            }
        }
        if (hessian) {
            double* reduced = robot.reduced.data();
            AddJointRowsUpTheTree(back, parents, dofInfos, robot.composite.data(), robot.columns.data(),
                                  robot.arms.data(), [reduced, d](int64_t row, int64_t col, bool own, double sum) {
                                      reduced[size_t(row) + size_t(d) * size_t(col)] += sum;
                                      if (!own) {
                                          reduced[size_t(col) + size_t(d) * size_t(row)] += sum;
                                      }
                                  });
        }
        const int parent = parents[back];
        if (parent >= 0) {
            const double* arm = robot.arms.data() + 3 * back;
            AddTransposedTransport(arm, f, robot.force.data() + 6 * size_t(parent));
            if (hessian) {
                AddTransported(c, arm, robot.composite.data() + 36 * size_t(parent));
            }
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
    return {s_linkBlocksFormed.load(std::memory_order_relaxed), s_storedJacobianUses.load(std::memory_order_relaxed)};
}

void CountLinkBlocksFormed(uint64_t count) {
    if (count > 0) {
        s_linkBlocksFormed.fetch_add(count, std::memory_order_relaxed);
    }
}

void CountStoredJacobianUse() {
    s_storedJacobianUses.fetch_add(1, std::memory_order_relaxed);
}

void LinkTerms(const AssemblyParams& params, LinkTermsOut& out, entt::get_t<TagRigidActor>,
               ecs::OptionalTag<TagUseGravity> useGravity, ecs::OptionalTag<TagUseInertia> useInertia,
               ecs::OptionalTag<TagUseNewtonEulerInertia> useNewtonEulerInertia,
               ecs::CtxGlobal<const CSceneGravity> gravity, const CTimeIntegratorState& intState,
               const CRigidState<TimeStep::Current>& current, const CRigidState<TimeStep::StageStart>& stageStart,
               const CRigidVel<TimeStep::StageStart>& stageStartVel, const CRigidBodyInertia& inertia,
               const CExternalForces& externalForces, const CRigidStageRotation* stageRotation,
               CRigidStageInertia* stageInertia) {
    // The rigid assembly's terms of the current state, in its order, without contact.
    out.energy = 0.0;
    out.gradient = RigidGradient{};
    out.hessian = RigidHessian{};
    double* energyOut = params.assembleObjective ? &out.energy : nullptr;
    RigidGradient* gradientOut = params.assembleResidual ? &out.gradient : nullptr;
    RigidHessian* hessianOut = params.assembleDResidual ? &out.hessian : nullptr;
    const TransformRT& x1 = current.value;
    const TransformRT& x0 = stageStart.value;
    const Quaternion relative = ::tarvo::rigid::StageRotation(stageRotation, x1.rotation, x0.rotation);
    if (useGravity && (energyOut != nullptr || gradientOut != nullptr)) {
        const Simd<float, 4>& g = gravity->value;
        const float f[3] = {inertia.mass * g[0], inertia.mass * g[1], inertia.mass * g[2]};
        if (energyOut != nullptr) {
            out.energy -= double(f[0] * x1.translation[0] + f[1] * x1.translation[1] + f[2] * x1.translation[2]);
        }
        if (gradientOut != nullptr) {
            for (size_t i = 0; i < 3; ++i) {
                out.gradient[i] -= f[i];
            }
        }
    }
    const float dt = intState.stageStepSize;
    if (useInertia && std::isfinite(dt)) {
        const bool project = hessianOut != nullptr && params.projectPsd;
        RigidHessian scratch{};
        RigidHessian* destination = project ? &scratch : hessianOut;
        if (useNewtonEulerInertia) {
            AddRigidBodyInertiaNewtonEuler(inertia.mass, inertia.inertia, dt, x1, x0, stageStartVel.value, energyOut,
                                           gradientOut, destination, &relative);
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
    if (!std::holds_alternative<Dense<real>>(snle.reducedDResidual)) {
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
    out.terms.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        const auto at = std::find(order.begin(), order.end(), int32_t(i));
        out.terms.push_back(bound[size_t(at - order.begin())]);
    }
    out.columns.assign(36 * n, 0.0);
    out.blocks.assign(36 * n, 0.0);
    out.composite.assign(36 * n, 0.0);
    out.residual.assign(6 * n, 0.0);
    out.force.assign(6 * n, 0.0);
    out.arms.assign(3 * n, 0.0);
    out.energies.assign(n, 0.0);
    if (numDofs <= kLargestDirectlySolvedDofs) {
        out.reduced.assign(size_t(numDofs) * size_t(numDofs), 0.0);
        if (registry.all_of<CCompoundConstraintSnle>(robot)) {
            out.linkRows.assign(6 * n * size_t(numDofs), 0.0);
            out.constraintTimesRows.assign(6 * n * size_t(numDofs), 0.0);
        }
    } else if (registry.all_of<CCompoundConstraintSnle>(robot) || withRows) {
        // The constraint's rows are mapped densely: a long robot with a compound constraint
        // keeps the projection.
        out = JointSpaceRobot{};
        return false;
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
    return true;
}

void WriteLinkRowsByWalk(JointSpaceRobot& robot) {
    if (robot.rowsOut.empty()) {
        return;
    }
    LayOutColumns(robot);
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

void AssembleInJointSpace(const AssemblyParams& params, Registry& registry, JointSpaceRobot& robot, bool contactWork) {
    const entt::entity actor = robot.robot;
    auto& out = registry.get<CActorSnle>(actor);
    const auto* constraints = registry.try_get<CCompoundConstraintSnle>(actor);
    const int32_t fullSize = 6 * int32_t(robot.links.size());
    const Sparse<real>* constraintDerivative =
        constraints != nullptr ? ConstraintDerivative(*constraints, fullSize) : nullptr;
    const bool constraintsRead = constraints == nullptr || (constraintDerivative != nullptr && !robot.linkRows.empty());
    if (contactWork || params.gradTarget != GradTarget::CurrentState || !constraintsRead ||
        !ValuesAllowPasses(registry, actor) || !std::holds_alternative<Dense<real>>(out.reducedDResidual)) {
        // A step with contact work refreshed the robot's Jacobian and its links' rows already.
        AssembleByProjection(params, registry, robot, contactWork);
        return;
    }
    const bool wantE = params.assembleObjective;
    const bool wantG = params.assembleResidual;
    const bool wantH = params.assembleDResidual;
    const size_t n = robot.links.size();
    const int32_t d = robot.numDofs;
    const auto& frames = *robot.linkFrames;
    const TreeKinematics& k = robot.kinematics;

    // The links' terms, in tree order: energies summed in member order as the projection sums them.
    if (wantE) {
        out.objective = 0.0;
    }
    LinkTermsOut terms;
    for (size_t i = 0; i < n; ++i) {
        robot.terms[i](LinkTerms, params, terms);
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
        }
        robot.energies[i] = terms.energy;
    }
    if (wantE) {
        for (const int32_t i : robot.memberTreeIndex) {
            out.objective += robot.energies[size_t(i)];
        }
    }
    if (constraints != nullptr) {
        if (wantE) {
            out.objective += constraints->objective;
        }
        if (wantG) {
            const SnleResidualPiece& piece = constraints->residuals.front();
            for (int32_t i = 0; i < piece.values.Rows(); ++i) {
                const int32_t row = piece.offset + i;
                robot.residual[6 * size_t(robot.treeIndexOfBlock[size_t(row / 6)]) + size_t(row % 6)] +=
                    double(piece.values[i]);
            }
        }
    }

    // Each joint's own columns at its link, and each link's arm to its parent.
    if (wantG || wantH) {
        LayOutColumns(robot);
    }

    const auto& intState = registry.get<CTimeIntegratorState>(actor);
    const bool finiteStep = std::isfinite(intState.stageStepSize);
    // Whether the whole block is formed (an island solves small islands directly, and a robot of
    // at most 32 dofs factors it in double); a larger robot's block is left without the links'
    // part, which the recursion holds.
    const bool wholeBlock = d <= kLargestDirectlySolvedDofs || constraints != nullptr || !finiteStep;
    if (wantG) {
        out.reducedResidual.Resize(d);
        out.reducedResidual.SetZero();
    }
    if (wantH && wholeBlock) {
        std::fill(robot.reduced.begin(), robot.reduced.end(), 0.0);
    }
    FoldTree(robot, wantH && wholeBlock, wantG ? out.reducedResidual.Data() : nullptr);
    if (!wantH) {
        AddJointTerms(params, registry, actor, out);
        return;
    }
    if (constraintDerivative != nullptr) {
        AddConstraintDerivative(robot, *constraintDerivative);
    }
    auto& reduced = std::get<Dense<real>>(out.reducedDResidual);
    const bool sized = reduced.Rows() == d && reduced.Cols() == d;
    reduced.Resize(d, d);
    if (wholeBlock) {
        const size_t count = size_t(d) * size_t(d);
        float* o = reduced.Data();
        for (size_t e = 0; e < count; ++e) {
            o[e] = float(robot.reduced[e]);
        }
    } else if (const auto* kept = dynamic_cast<const TreeActorPrec*>(out.reducedPreconditioner.get());
               sized && robot.blockHoldsJointBlocksOnly && kept != nullptr && kept->BlockIncomplete()) {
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
    robot.blockHoldsJointBlocksOnly = false;
    if (!finiteStep) {
        float largest = 0.0f;
        for (int32_t i = 0; i < d; ++i) {
            largest = std::max(largest, reduced(i, i));
        }
        for (int32_t i = 0; i < d; ++i) {
            reduced(i, i) += kStaticRegularisation * largest;
        }
    }
    // The recursion needs a finite step (inertia on every link) and no coupling but the joints';
    // a small robot's whole block in double serves whatever its own constraints couple.
    const bool tree = finiteStep && constraints == nullptr;
    const bool dense = finiteStep && wholeBlock && d <= TreeActorPrec::kDenseDofs;
    BeginTreeFactor(registry, actor, tree || dense, out);
    AddJointTerms(params, registry, actor, out);
    auto* prec = dynamic_cast<TreeActorPrec*>(out.reducedPreconditioner.get());
    if (!(tree || dense) || prec == nullptr) {
        return;
    }
    prec->jointBlocks.End(reduced, k.dofInfos);
    TreeSystem system;
    system.parents = k.parents;
    system.dofInfos = k.dofInfos;
    system.worldFromLink = Span<const TransformRT>(frames.data(), frames.size());
    system.jacobianCols = d;
    system.ownColumns = Span<const double>(robot.columns.data(), robot.columns.size());
    system.linkBlocksDouble = Span<const double>(robot.blocks.data(), robot.blocks.size());
    prec->FactorJointSpace(system, dense ? robot.reduced.data() : nullptr, wholeBlock ? nullptr : &reduced);
    robot.blockHoldsJointBlocksOnly = !wholeBlock;
}

} // namespace tarvo::articulated::compound
