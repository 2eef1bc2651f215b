#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_tree_solve.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid_assembly.h"

// A robot's Newton system formed in its joint coordinates by passes over its tree, on arrays laid
// out when its island's step is bound: each link's inertia, gravity and external terms evaluated
// into the robot's own arrays (no link block component), the links' blocks and residuals folded
// from the leaves to the roots into composite blocks and forces, each joint's rows read off its
// subtree's composite through the joint's own motion columns, the compound's constraint rows
// mapped onto the joints by walks from their links to the root. The joint columns come from the
// current joint transforms; the robot's stored 6n x n Jacobian is not read.
//
// The result is the reduced system the link-block projection forms (J^T r and J^T H J, then the
// joint terms), summed in double. What these passes do not cover keeps the projection: gradient
// targets other than the current state, differentiable robots, skinned skeletons, cycle joints,
// robots in compounds with other actors, steps with contact work in the island, transmissions
// and prescribed dofs (the last three checked at every step or assembly).
namespace tarvo::articulated::compound {

using Registry = entt::basic_registry<entt::entity>;

// What one link contributes to the stage's energy, its six residual entries (translation of the
// centre of mass, then a world-frame rotation vector) and their 6x6 derivative: gravity, the
// stage's inertia and the link's external wrench, as the rigid-body assembly forms them for a
// body without contact.
struct LinkTermsOut {
    double energy = 0.0;
    RigidGradient gradient{};
    RigidHessian hessian{};
};
void LinkTerms(const AssemblyParams& params, LinkTermsOut& out, entt::get_t<TagRigidActor>,
               ecs::OptionalTag<TagUseGravity> useGravity, ecs::OptionalTag<TagUseInertia> useInertia,
               ecs::OptionalTag<TagUseNewtonEulerInertia> useNewtonEulerInertia,
               ecs::CtxGlobal<const CSceneGravity> gravity, const CTimeIntegratorState& intState,
               const CRigidState<TimeStep::Current>& current, const CRigidState<TimeStep::StageStart>& stageStart,
               const CRigidVel<TimeStep::StageStart>& stageStartVel, const CRigidBodyInertia& inertia,
               const CExternalForces& externalForces, const CRigidStageRotation* stageRotation,
               CRigidStageInertia* stageInertia);

// One robot's layout and arrays for the passes, made when its island's step is bound.
struct JointSpaceRobot {
    using BoundLinkTerms = ecs::BoundSystem<decltype(LinkTerms), 2>;

    entt::entity robot = entt::null;
    // Per link in tree order its member entity and its bound terms.
    std::vector<entt::entity> links;
    std::vector<BoundLinkTerms> terms;
    // The tree, its joint tables and the current transforms (views of the robot's components).
    TreeKinematics kinematics;
    const std::vector<TransformRT>* joints = nullptr;
    const std::vector<TransformRT>* linkFrames = nullptr;
    int32_t numDofs = 0;
    // Per full-coordinate block (a link's dof offset / 6) its tree index; per member in order
    // its tree index.
    std::vector<int32_t> treeIndexOfBlock;
    std::vector<int32_t> memberTreeIndex;
    // Per link: its own joint's columns S (6 x k, column-major), its block and its subtree's
    // composite block (column-major 6x6), its residual and its subtree's force, its arm to its
    // parent (t_parent - t_link). Doubles throughout.
    std::vector<double> columns;
    // The root, joint and link transforms the columns and arms were laid out from.
    std::vector<TransformRT> columnsPose;
    std::vector<double> blocks;
    std::vector<double> composite;
    std::vector<double> residual;
    std::vector<double> force;
    std::vector<double> arms;
    std::vector<double> energies;
    // The reduced block in double (numDofs^2, column-major), for a robot whose island reads it.
    std::vector<double> reduced;
    // A compound constraint's rows: each link's rows over the joints (6 n x numDofs, row-major)
    // and the constraint's derivative times them.
    std::vector<double> linkRows;
    std::vector<double> constraintTimesRows;
    // Per link its rows component, for a robot whose compound's constraints read its links' rows
    // (a pose controller's link tracking): written by walks before each assembly.
    std::vector<CArticulatedRigidJacobian*> rowsOut;
    // A long robot's dense block as its last assembly left it: zeros but for the joint blocks,
    // while nothing has completed it since (so the next assembly clears those alone).
    bool blockHoldsJointBlocksOnly = false;
};

// Whether the robot's components let its step take the joint-space passes (fixed while the
// registry's structure holds); `out` laid out for it when they do.
// `withRows`: the robot's own constraints read its links' rows, which its step then writes by
// walks over its tree (WriteLinkRowsByWalk).
bool BindJointSpaceRobot(Registry& registry, entt::entity robot, bool withRows, JointSpaceRobot& out);

// The links' rows over the joints that move them (CArticulatedRigidJacobian) from the current
// joint transforms, each by a walk from the link to the root; for a robot bound with rows.
void WriteLinkRowsByWalk(JointSpaceRobot& robot);

// Whether the robot's values let an assembly take the passes: transmissions couple the joints
// they span and prescribed dofs change the block after the assembly, so both take the
// projection. Checked at every assembly, as their lists may fill.
bool ValuesAllowPasses(const Registry& registry, entt::entity actor);

// The robot's CActorSnle for one request (EntityAssemble's contract). The robot's links' blocks
// are not formed by the island's rigid pass: a request the passes do not cover forms them here,
// with the robot's Jacobian, and takes the projection. So does every assembly of a step with
// contact work in the island (`contactWork`): the links' contact terms and rows are the
// projection's.
void AssembleInJointSpace(const AssemblyParams& params, Registry& registry, JointSpaceRobot& robot, bool contactWork);

// The joint kinds whose dofs move the child about axes fixed in the parent (OwnJointColumns gives
// their columns): the tree joints the passes take.
bool TreeJointKind(ArticulatedJointType type);

// Counts over the process, for tests: link blocks formed for robots (by the rigid pass or a
// robot's fallback) and the robots' stored Jacobians refreshed or read on the step's path.
struct RobotStepCounts {
    uint64_t linkBlocksFormed = 0;
    uint64_t storedJacobianUses = 0;
};
RobotStepCounts ReadRobotStepCounts();
void CountLinkBlocksFormed(uint64_t count);
void CountStoredJacobianUse();

} // namespace tarvo::articulated::compound
