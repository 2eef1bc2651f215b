#pragma once

#include <cstdint>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/snle_problem.h"

#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_tree_solve.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid_assembly.h"
#include "actor/tarvo_query.h"

// A robot's Newton system formed in its joint coordinates by passes over its tree, on arrays laid
// out when its island's step is bound: each link's inertia, gravity and external terms evaluated
// into the robot's own arrays (no link block component), the links' blocks and residuals folded
// from the leaves to the roots into composite blocks and forces, each joint's rows read off its
// subtree's composite through the joint's own motion columns, the compound's constraint rows
// mapped onto the joints by walks from their links to the root. A link's contact with static
// colliders is one of its terms; its contact with moving bodies reaches the joints through the
// link's rows, which walks from the link to the root write before each assembly. The joint
// columns come from the current joint transforms; the robot's stored 6n x n Jacobian is not read.
//
// The result is the reduced system the link-block projection forms (J^T r and J^T H J, then the
// joint terms), summed in double. What these passes do not cover keeps the projection: gradient
// targets other than the current state, differentiable robots, skinned skeletons, cycle joints,
// robots in compounds with other actors, transmissions and prescribed dofs (the last two checked
// at every assembly).
namespace tarvo::articulated::compound {

using Registry = entt::basic_registry<entt::entity>;

// A rigid pose in double: quaternion x, y, z, w (unit), then the translation.
struct ExactPose {
    double q[4] = {0.0, 0.0, 0.0, 1.0};
    double t[3] = {0.0, 0.0, 0.0};
};

// Each joint's transform and each link's frame (its centre of mass, as the link transforms) for a
// reduced pose of `poseSize` values, composed from the root in double. Float kinematics round a
// link's position to the spacing of its coordinates (3e-5 m some 300 m out) and carry each joint's
// rounding to every link below it, where a step of a long chain moves its links by about 1e-3 m:
// the differences the inertia term divides by the step's square need the pose in double.
// False (nothing written) when the pose is too short for the tables.
bool ExactLinkPoses(const TreeKinematics& k, const double* pose, int64_t poseSize, ExactPose* joints, ExactPose* links);

// A robot's joint coordinates in double as its Newton steps reach them; its float pose is their
// rounding. A joint turned by half a radian rounds to 3e-8 rad, which moves a link 300 m further
// out by 1e-5 m, and the rounding of every joint above a link adds up there. Each entry stands for
// the float pose it rounds to and is read only while it does: whatever sets a pose otherwise (a
// user, a stage's combination) is taken as it is. Captured with the robot's float pose, so that a
// restore steps on from the same doubles; the increments are scratch.
struct CArticulatedExactPose {
    using ReflectedComponent = CArticulatedExactPose;

    // The pose the last increment reached, and the pose it started from (a line search's start).
    std::vector<double> current;
    std::vector<double> base;
    // The current stage's start.
    std::vector<double> stageStart;
    // Scratch of the increments.
    std::vector<double> increment;
};

// The increment in double that a robot's float increment of `numDofs` values rounds to: its
// recursion's last solve scaled as the Newton step took it (minus a power of two times it, as
// the line search halves it), when that is what `dx` holds; else `dx` itself. In `out`.
void ExactIncrementOf(const CActorSnle* snle, const float* dx, int32_t numDofs, std::vector<double>& out);

// Whether `exact` rounds to the float pose of `size` values.
bool RoundsTo(const std::vector<double>& exact, const float* pose, int64_t size);
// The pose in double for a float pose: `held` when it rounds to it, else `scratch` holding the
// float pose.
const double* ExactPoseFor(const std::vector<double>* held, const float* pose, int64_t size,
                           std::vector<double>& scratch);
// out = pose (+) dx in double, as AddLieDeltaToReducedPose adds in float: values plus their dofs,
// 3D rotations turned on the left by the exponential of theirs and renormalised. `out` holds
// `poseSize` values and may not be `pose`.
void AddIncrementExact(const TreeKinematics& k, const double* pose, int64_t poseSize, const double* dx, double* out);

// A link's current state and stage start as the rigid kernels take them (float), from its poses in
// double: the stage start at the origin and the current translation relative to it, which is all
// the inertia terms and the velocity read of the translations, and the rotation between them.
void StageRelativeStates(const ExactPose& current, const ExactPose& stageStart, TransformRT& x1, TransformRT& x0,
                         Quaternion& relative);

// StageRelativeStates' answer for one link.
struct StageRelativeState {
    TransformRT x1;
    TransformRT x0;
    Quaternion relative;
};

// What one link contributes to the stage's energy, its six residual entries (translation of the
// centre of mass, then a world-frame rotation vector) and their 6x6 derivative: its contact with
// static colliders (its Async records), gravity, the stage's inertia and the link's external
// wrench, in the rigid-body assembly's order and by its kernels.
struct LinkTermsOut {
    double energy = 0.0;
    // With the derivative, the energy of rounding the link's pose through its contacts' block
    // (LinkPoseRoundingEnergy).
    double contactRoundingEnergy = 0.0;
    RigidGradient gradient{};
    RigidHessian hessian{};
};
// With `exact`, the link's states laid out from its poses in double, the terms are taken at
// translations relative to the stage start's; without, at its float states.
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
               const CRigidStageRotation* stageRotation, CRigidStageInertia* stageInertia);

// A link that may touch something (it carries contact samples or a collider): its tree index and
// its rows over the joints that move it, which its contact Jacobians take as their basis.
struct ContactRowsLink {
    entt::entity link = entt::null;
    int32_t tree = -1;
    CArticulatedRigidJacobian* rows = nullptr;
    // Whether the step writes the link's rows: always on a robot whose rows exist from its
    // creation; on a longer one while the link touches something (FormContactRows,
    // WriteTouchingContactRows).
    bool written = false;
};

// One robot's layout and arrays for the passes, made when its island's step is bound.
struct JointSpaceRobot {
    using BoundLinkTerms = ecs::BoundSystem<decltype(LinkTerms), 3>;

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
    // Per joint its transform and per link its frame in double, at the current pose and (while the
    // links' stage starts are the robot's own kinematics, `exactStart`) at the stage start.
    std::vector<ExactPose> exactJoints;
    std::vector<ExactPose> exactLinks;
    std::vector<ExactPose> exactStartLinks;
    bool exactStart = false;
    // Per link its state relative to the stage start, laid out with the poses while `exactStart`
    // holds, for the lay-outs `relativeOf` counts (the current poses', the stage start's).
    std::vector<StageRelativeState> stageRelative;
    uint64_t exactStartsLaidOut = 0;
    uint64_t relativeOf[2] = {0, 0};
    const ArticulatedPose* pose = nullptr;
    const ArticulatedPose* stageStartPose = nullptr;
    const CArticulatedExactPose* exactPose = nullptr;
    std::vector<double> poseScratch;
    std::vector<double> stageStartScratch;
    // What `exactLinks` and `exactStartLinks` were laid out for: the pose in double, the root and
    // the float link frames of the same pose (current, and the stage start's).
    struct LaidOut {
        std::vector<double> pose;
        TransformRT root;
        std::vector<TransformRT> frames;
    };
    LaidOut laidOutPose;
    LaidOut laidOutStart;
    const std::vector<TransformRT>* startFrames = nullptr;
    std::vector<double> energies;
    // The reduced block in double (numDofs^2, column-major), for a robot whose island reads it.
    std::vector<double> reduced;
    // Kept scratch of the links' forces through their second derivatives (a robot whose links'
    // masses span widely): the subtree sums, the added block, the sum, a factor's or eigen
    // rotations' work and the rotations' product.
    std::vector<double> secondDerivativeSums;
    std::vector<double> secondDerivativeBlock;
    std::vector<double> secondDerivativeSum;
    std::vector<double> secondDerivativeWork;
    std::vector<double> secondDerivativeVectors;
    // The heaviest link (tree index, -1 for none; SettleLinkMassSpan), whether a direction's linear
    // model put its centre somewhere (PredictHeavyLink) and where, and the scratch of holding it
    // there (HoldHeavyLink).
    int32_t heaviestLink = -1;
    bool heavyPredicted = false;
    // Whether the last assembly laid the poses and columns out in double.
    bool laidOutExact = false;
    double heavyStart[3] = {0.0, 0.0, 0.0};
    double heavyMotion[3] = {0.0, 0.0, 0.0};
    std::vector<double> holdScratch;
    std::vector<float> holdSolve;
    // A compound constraint's rows: each link's rows over the joints (6 n x numDofs, row-major)
    // and the constraint's derivative times them.
    std::vector<double> linkRows;
    std::vector<double> constraintTimesRows;
    // A long robot whose compound's constraints each hold one of its links (a pose controller's
    // link tracking): their derivative is added into the links' blocks, which the recursion takes.
    bool constraintsInLinkBlocks = false;
    // Per link its rows component, for a robot whose compound's constraints read its links' rows
    // (a pose controller's link tracking): written by walks before each assembly.
    std::vector<CArticulatedRigidJacobian*> rowsOut;
    // The links that may touch something and whose rows `rowsOut` does not write: a step with
    // contact work writes their rows by walks (WriteContactRowsByWalk).
    std::vector<ContactRowsLink> contactRows;
    // Whether `columns` and `arms` were laid out from the poses in double, and from which lay-out
    // of those (`exactPosesLaidOut` counts them).
    bool columnsExact = false;
    uint64_t columnsExactPoses = 0;
    uint64_t exactPosesLaidOut = 0;
    // A long robot's dense block as its last assembly left it: zeros but for the joint blocks,
    // while nothing has completed it since (so the next assembly clears those alone).
    bool blockHoldsJointBlocksOnly = false;
    // Its masses' spans (RobotMassSpan, settled by SettleLinkMassSpan from the link masses): where
    // its links span widely their forces' curvature joins its block; where a heavy link dominates
    // it, its island's step may carry it on and hold that link. Its links' bodies (LinkBodies,
    // fixed with the tree), and kept scratch of their masses.
    bool linkMassesSpanWidely = false;
    bool heavyLinkDominates = false;
    std::vector<int32_t> linkBodies;
    std::vector<double> linkMasses;
    std::vector<double> bodyMasses;
};

// The robot's links' poses in double its assemblies last laid out, when they were laid out for the
// pose `q` of `size` values (its stage start's with `stageStart`) and the current root and float
// link frames; else null.
const ExactPose* LaidOutExactLinks(const JointSpaceRobot& robot, const double* q, int64_t size, bool stageStart);
// The links' states relative to the stage start the robot's assemblies last laid out, when they
// were laid out from the links `current` and `stageStart` (LaidOutExactLinks' answers); else null.
const StageRelativeState* LaidOutStageRelativeStates(const JointSpaceRobot& robot, const ExactPose* current,
                                                     const ExactPose* stageStart);

// After the robot's pose update composed its current joints' and links' poses in double into
// `exactJoints` and `exactLinks` from the pose `q` of `size` values (its float link frames their
// rounding): its assemblies of that pose take them as laid out.
void KeepCurrentExactPoses(JointSpaceRobot& robot, const double* q, int64_t size);

// Where a joint step dq (the robot's dofs) moves its heaviest link's centre to first order, by the
// columns and poses its last assembly laid out; kept in the robot for HoldHeavyLink.
void PredictHeavyLink(JointSpaceRobot& robot, const float* dq);
// The joint step that takes the heaviest link's centre from where it is (as the last assembly laid
// it out) back to where PredictHeavyLink put it, the least one in the metric of the robot's block
// (its factor from the assembly that gave the direction); written into dq. False where there is
// none (no prediction, no factor).
bool HoldHeavyLink(const Registry& registry, JointSpaceRobot& robot, float* dq);

// Whether the robot's components let its step take the joint-space passes (fixed while the
// registry's structure holds); `out` laid out for it when they do.
// `withRows`: the robot's own constraints read its links' rows, which its step then writes by
// walks over its tree (WriteLinkRowsByWalk).
bool BindJointSpaceRobot(Registry& registry, entt::entity robot, bool withRows, JointSpaceRobot& out);
// Settles linkMassesSpanWidely, heavyLinkDominates and heaviestLink from the links' masses
// (RobotMassSpanOf): at
// binding, and once a step, since a link's mass may change without a new plan.
void SettleLinkMassSpan(const Registry& registry, JointSpaceRobot& robot);

// The links' rows over the joints that move them (CArticulatedRigidJacobian) from the current
// joint transforms, each by a walk from the link to the root; for a robot bound with rows.
void WriteLinkRowsByWalk(JointSpaceRobot& robot);

// Before a step with contact work: forms the rows of the robot's links that may touch something
// where they are not formed yet, their dof lists and 6 x m zero rows. A robot of at most
// kFormedAtCreationDofs dofs has them all. A longer one forms them only for the links in
// `touching` (sorted: the entities with contacts at the last detection pass) and lets the others'
// rows go: a link's rows span the joints from it to the root, so a chain's links together hold
// about L^2 / 2 columns of them. Links that touch later in the step get theirs from
// WriteTouchingContactRows.
void FormContactRows(Registry& registry, JointSpaceRobot& robot, Span<const entt::entity> touching);

// The written contact links' rows over the joints that move them from the current joint
// transforms, each by a walk from the link to the root: the basis the contact Jacobians of the
// link's pairs map its six dofs onto the joints with.
void WriteContactRowsByWalk(JointSpaceRobot& robot);

// After a detection pass, before the contact Jacobians read the rows: the links of a long robot
// that touch something (`touching`, sorted) and whose rows the step does not write yet get them
// formed and written; they are written with the others from then on in the step.
void WriteTouchingContactRows(Registry& registry, JointSpaceRobot& robot, Span<const entt::entity> touching);

// Whether the robot's values let an assembly take the passes: transmissions couple the joints
// they span and prescribed dofs change the block after the assembly, so both take the
// projection. Checked at every assembly, as their lists may fill.
bool ValuesAllowPasses(const Registry& registry, entt::entity actor);

// The robot's CActorSnle for one request (EntityAssemble's contract). The robot's links' blocks
// are not formed by the island's rigid pass: a request the passes do not cover forms them here,
// with the robot's Jacobian, and takes the projection, as does every request with
// `byProjection` (the reference the passes are checked against).
void AssembleInJointSpace(const AssemblyParams& params, Registry& registry, JointSpaceRobot& robot,
                          bool byProjection = false);

// The joint kinds whose dofs move the child about axes fixed in the parent (OwnJointColumns gives
// their columns): the tree joints the passes take.
bool TreeJointKind(ArticulatedJointType type);

// Counts over the process, for tests: link blocks formed for robots (by the rigid pass or a
// robot's fallback), the robots' stored Jacobians refreshed or read on the step's path, and
// reduced blocks in tree form turned dense because something read them whole.
struct RobotStepCounts {
    uint64_t linkBlocksFormed = 0;
    uint64_t storedJacobianUses = 0;
    uint64_t wholeBlocksFormed = 0;
};
RobotStepCounts ReadRobotStepCounts();
void CountLinkBlocksFormed(uint64_t count);
void CountStoredJacobianUse();
void CountWholeBlockFormed();

} // namespace tarvo::articulated::compound

SR_DeclareTypeInfo(, tarvo::articulated::compound::CArticulatedExactPose)
