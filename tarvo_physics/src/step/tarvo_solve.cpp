#include "step/tarvo_solve.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tarvo_core/linear_algebra/gemm.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/newton_solver.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log.h"
#include "tarvo_physics/tarvo_recording_params.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_assembly.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "articulated/tarvo_articulated_tree_prec.h"
#include "articulated/tarvo_pose_controller.h"
#include "contact/tarvo_contact.h"
#include "step/tarvo_contact_pipelines.h"
#include "step/tarvo_deformable_recording.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "soft/tarvo_soft.h"
#include "rom/tarvo_soft_rom_systems.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_scene_recorder.h"
#include "step/tarvo_free_body_batch.h"
#include "step/tarvo_island.h"
#include "step/tarvo_island_assembly.h"
#include "step/tarvo_island_plan.h"
#include "step/tarvo_island_solution.h"
#include "step/tarvo_island_step_bindings.h"
#include "system/tarvo_constraint.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"
#include "system/tarvo_step_phase_times.h"
#include "step/tarvo_stage_crossings.h"
#include "step/tarvo_stage_first_contact.h"
#include "step/tarvo_stage_pipelines.h"

namespace tarvo::solver {
namespace {

// Earlier time levels kept by actors that keep none of their own (static actors, compounds): as
// many as the longest method uses, so that they never lower an island's order.
constexpr int64_t kFullHistory = 3;

template <typename Bundle> int64_t HistoryOf(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    const auto* bundle = registry.try_get<Bundle>(actor);
    return bundle == nullptr ? 0 : int64_t(bundle->prevSteps.size());
}

int64_t StoredLevels(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    if (registry.all_of<TagStaticActor>(actor)) {
        return kFullHistory;
    }
    if (registry.all_of<TagRigidActor>(actor)) {
        return HistoryOf<CIntegrationRigidVels>(registry, actor);
    }
    if (registry.any_of<TagSoftActor, TagShellActor>(actor)) {
        return HistoryOf<CIntegrationDisplacementSlices>(registry, actor);
    }
    if (registry.all_of<TagRodActor>(actor)) {
        return HistoryOf<CIntegrationRodPoses>(registry, actor);
    }
    if (registry.all_of<TagArticulatedActor>(actor)) {
        return HistoryOf<CIntegrationArticulatedReducedPose>(registry, actor);
    }
    return kFullHistory;
}

// Resizes an owning vector only when its length changes (then to exactly the new length, unless
// that equals its capacity) and copies count values into it.
void Assign(Matrix<float, -1, 1>& out, const float* values, int32_t count) {
    out.Resize(count);
    if (count > 0) {
        std::memcpy(out.Data(), values, sizeof(float) * size_t(count));
    }
}

} // namespace

namespace {

// Whether the actor may meet a collider in this step: it has colliders near it or contacts held.
template <ContactType T>
bool MayMeetColliders(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    const auto* partners = registry.try_get<CConservativePotentialColliders<T>>(actor);
    const auto* potential = registry.try_get<CPotentialColliders<T>>(actor);
    const auto* records = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor);
    return (partners != nullptr && !partners->value.empty()) || (potential != nullptr && !potential->value.empty()) ||
           (records != nullptr && !records->value.empty());
}

// Whether any of the island's actors may.
bool IslandMayMeetColliders(const entt::basic_registry<entt::entity>& registry,
                            const CIslandDescendants& descendants) {
    return std::any_of(descendants.actors.begin(), descendants.actors.end(), [&](entt::entity actor) {
        return MayMeetColliders<ContactType::Async>(registry, actor) ||
               MayMeetColliders<ContactType::Sync>(registry, actor);
    });
}

// The method the island actually uses (see CreateIslandTimeIntegrationParams).
IntegrationMethod IslandIntegrationMethod(const entt::basic_registry<entt::entity>& registry,
                                          const CIslandDescendants& descendants, IntegrationMethod method) {
    // A stiff penalty contact gains energy under every method but Backward Euler (a cube dropped
    // flat gains 17 % of its drop in a step under BDF2, a ball bounces three times its drop under
    // implicit midpoint): a step in which the island may meet a collider is taken by Backward
    // Euler, whatever the scene's method.
    if (method != IntegrationMethod::BackwardEuler && IslandMayMeetColliders(registry, descendants)) {
        return IntegrationMethod::BackwardEuler;
    }
    // History length H: 1 + the fewest earlier levels kept by any actor; no actor means none.
    int64_t history = 0;
    if (!descendants.actors.empty()) {
        int64_t fewest = std::numeric_limits<int64_t>::max();
        for (const entt::entity actor : descendants.actors) {
            fewest = std::min(fewest, StoredLevels(registry, actor));
        }
        history = 1 + fewest;
    }
    IntegrationMethod effective = method;
    if (method == IntegrationMethod::BDF2) {
        effective = history > 1 ? IntegrationMethod::BDF2 : IntegrationMethod::BackwardEuler;
    } else if (method == IntegrationMethod::BDF3) {
        effective = history > 2   ? IntegrationMethod::BDF3
                    : history == 2 ? IntegrationMethod::BDF2
                                   : IntegrationMethod::BackwardEuler;
    }
    return effective;
}

} // namespace

TimeIntegratorParams CreateIslandTimeIntegrationParams(const entt::basic_registry<entt::entity>& registry,
                                                       const CIslandDescendants& descendants,
                                                       IntegrationMethod method) {
    return integration::MakeTimeIntegratorParams(IslandIntegrationMethod(registry, descendants, method));
}

namespace {

// Stage `stage` of the table into one actor's state; inlined into the loop of
// SetTimeIntegratorState, which a robot's links take at every stage.
[[gnu::always_inline]] inline void PublishStage(const TimeIntegratorParams& params, int32_t stage, float dt,
                                                CTimeIntegratorState& state) {
    const int32_t n = params.numStages;
    const float* a = params.stageMatrix.Data();
    // In this order, in single precision.
    state.stageStepSize = (params.dtScale * a[int64_t(stage) * n + stage]) * dt;
    state.stageIndex = stage;
    state.numSteps = params.numSteps;
    Assign(state.stepStartWeights, params.historyWeights.Data(), params.historyWeights.Rows());
    state.numStages = params.numStages;
    Assign(state.finalWeights, params.stageEndWeights.Data(), params.stageEndWeights.Rows());
    // Row `stage` of A (its first `stage` entries) times the leading block of A^-1, which for a
    // lower-triangular A is the inverse of A's leading block. Read column-major, the row-major
    // inverse is its transpose.
    state.stageWeights.Resize(stage);
    if (stage > 0) {
        details::DenseMatVec(state.stageWeights.Data(),
                             details::ColMajorAccessor<const float>{params.stageMatrixInverse.Data(), n},
                             a + int64_t(stage) * n, stage, stage);
    }
}

} // namespace

void SetTimeIntegratorState(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                            const TimeIntegratorParams& params, int32_t stage) {
    const CSceneTime* time = registry.ctx().find<CSceneTime>();
    TARVO_ASSERT_MSG(time != nullptr, "The registry holds no scene time.");
    if (time == nullptr || stage < 0 || stage >= params.numStages) {
        TARVO_ASSERT_MSG(stage >= 0 && stage < params.numStages, "Stage %i outside the method's stages.", int(stage));
        return;
    }
    const float dt = float(time->_deltaSeconds);
    for (const entt::entity actor : actors) {
        if (auto* state = registry.try_get<CTimeIntegratorState>(actor)) {
            PublishStage(params, stage, dt, *state);
        }
    }
}

void SetStageOfIntegratorState(const TimeIntegratorParams& params, int32_t stage, float dt,
                               CTimeIntegratorState& state) {
    PublishStage(params, stage, dt, state);
}

// ---- the island's problem

namespace {

// Writes the actors' prescribed pose values into the island solution; returns whether any was
// written. Indices outside the actor's pose entries and values missing for them are skipped.
bool ImposeDirichletPoses(Registry& reg, const CIslandDescendants& descendants, DenseVectorViewOf<float> solution) {
    bool wrote = false;
    std::vector<int> scratch;
    for (const entt::entity actor : descendants.actors) {
        const auto* dirichlet = reg.try_get<CDirichletBC<float>>(actor);
        if (dirichlet == nullptr || dirichlet->poseIndices.empty()) {
            continue;
        }
        const int64_t bcSize = isize(dirichlet->poseIndices);
        TARVO_ASSERT_MSG((!reg.any_of<TagRomActor>(actor)), "ROM does not support Dirichlet bc yet!");
        TARVO_ASSERT(isize(dirichlet->poseValues) == bcSize);
        const auto* offset = reg.try_get<CDofOffset>(actor);
        const auto* info = reg.try_get<CActorDofInfo>(actor);
        // A reduced-order slice holds no node values: nothing is written into it.
        if (reg.any_of<TagRomActor>(actor) || offset == nullptr) {
            continue;
        }
        // Only as many entries as have values, and only inside both the actor's slice and the vector.
        int32_t size = info == nullptr ? 0 : info->poseSize;
        size = std::min(size, std::max(solution.Rows() - offset->poseOffset, 0));
        int32_t bad = 0;
        for (int64_t i = 0; i < bcSize; ++i) {
            const int32_t index = dirichlet->poseIndices[size_t(i)];
            if (i >= isize(dirichlet->poseValues) || index < 0 || index >= size || offset->poseOffset < 0) {
                ++bad;
                continue;
            }
            solution[offset->poseOffset + index] = dirichlet->poseValues[size_t(i)];
            wrote = true;
        }
        // A rigid body's prescribed orientation is absolute, its solution rotation relative to the
        // stage start: the written quaternion becomes one.
        const auto* stageStart = reg.try_get<CRigidState<TimeStep::StageStart>>(actor);
        const bool rigidRotation =
            reg.all_of<TagRigidActor>(actor) && !reg.all_of<TagArticulatedLinkActor>(actor) && stageStart != nullptr &&
            size >= 7 && std::any_of(dirichlet->poseIndices.begin(), dirichlet->poseIndices.end(),
                                     [](int32_t index) { return index >= 3 && index < 7; });
        if (rigidRotation) {
            float* q = solution.Data() + offset->poseOffset + 3;
            const Quaternion relative = Quaternion{q[0], q[1], q[2], q[3]} * stageStart->value.rotation.Conjugate();
            q[0] = relative.x;
            q[1] = relative.y;
            q[2] = relative.z;
            q[3] = relative.w;
        }
        if (bad > 0) {
            TARVO_LOG(LogChannel::Error, "%d Dirichlet pose entries outside the actor's %d entries skipped.", int(bad),
                      int(size));
        }
    }
    return wrote;
}

} // namespace

namespace {

// A soft body's, shell's or rod's unknowns carried on at their stage-start velocities (n of each,
// the actor's), when that moves one by more than the float spacing of the body's largest value.
// Held unknowns stay: the stage start put them at their targets, and the assembly clears their
// rows, so no Newton step would bring one carried past its target back (a target moved every step
// gives its node a velocity).
bool PredictDisplacementIncrement(DenseVectorViewOf<float> increment, const CDofOffset& offset,
                                  const CActorDofInfo& info, const CTimeIntegratorState& intState,
                                  const float* current, int32_t currentSize, const float* velocity,
                                  int32_t velocitySize, const CDirichletBC<float>* dirichlet) {
    const int32_t n = info.dofsSize;
    if (offset.dofsOffset < 0 || n <= 0 || int64_t(offset.dofsOffset) + n > increment.Rows() ||
        velocitySize != n || currentSize != n) {
        return false;
    }
    const float h = intState.stageStepSize;
    float* dx = increment.Data() + offset.dofsOffset;
    for (int32_t i = 0; i < n; ++i) {
        dx[i] = h * velocity[i];
        // Written so that a NaN fails.
        if (!(std::fabs(dx[i]) < std::numeric_limits<float>::infinity())) {
            std::fill(dx, dx + n, 0.0f);
            return false;
        }
    }
    if (dirichlet != nullptr) {
        for (const int32_t d : dirichlet->dofIndices) {
            if (d >= 0 && d < n) {
                dx[d] = 0.0f;
            }
        }
    }
    float largestStep = 0.0f;
    float largestDisplacement = 0.0f;
    for (int32_t i = 0; i < n; ++i) {
        largestStep = std::max(largestStep, std::fabs(dx[i]));
        largestDisplacement = std::max(largestDisplacement, std::fabs(current[i]));
    }
    const float spacing = std::nextafter(largestDisplacement, std::numeric_limits<float>::infinity()) -
                          largestDisplacement;
    if (largestStep <= spacing) {
        std::fill(dx, dx + n, 0.0f);
        return false;
    }
    return true;
}

// Whether one of the island's robots is dominated by one heavy link
// (articulated::compound::RobotMassSpan::heavyLinkDominates): settled once a step for the robots its step bindings
// step in joint coordinates (SettleLinkMassSpan), read from the components for the others. This
// is what arms the lone robot's far-out-of-balance bounds (see StoppedWithAnActorFarOutOfBalance):
// its residual norm is then its heavy link's forces, and the explosion check that compares it
// with its start does not see the light links driven apart (a seven-joint arm with a 1e5 kg middle
// link driven to 1 rad, one iteration a step, stops thousands of its weights out). A robot of even
// links has its joints in that norm alike, and its stages may stop far out of balance on the way
// to far pose targets (a 20-link chain under stiff link tracking reaches 0.2 rad on every joint
// so); light links fixed to their parents, or light moving links beside even ones (a 1e-6 kg end
// link lying on the ground), stall at rounding, which is no imbalance.
bool AHeavyLinkDominatesARobot(const Registry& registry, const CIslandDescendants& descendants,
                       const IslandStepBindings* bound) {
    for (const entt::entity actor : descendants.compoundActors) {
        if (!registry.all_of<TagArticulatedActor>(actor)) {
            continue;
        }
        const articulated::compound::JointSpaceRobot* settled = nullptr;
        if (bound != nullptr) {
            for (const articulated::compound::JointSpaceRobot& robot : bound->robots.jointSpace) {
                settled = robot.robot == actor ? &robot : settled;
            }
        }
        if (settled != nullptr ? settled->heavyLinkDominates
                               : articulated::compound::RobotMassSpanOf(registry, actor).heavyLinkDominates) {
            return true;
        }
    }
    return false;
}

// Whether the island holds robots and nothing else that moves: every rigid body a robot's link, no
// soft body, shell or rod.
bool RobotsAlone(const Registry& registry, const CIslandDescendants& descendants) {
    if (descendants.compoundActors.empty() || !descendants.softActors.empty() || !descendants.shellActors.empty() ||
        !descendants.rodActors.empty()) {
        return false;
    }
    return std::all_of(descendants.rigidActors.begin(), descendants.rigidActors.end(),
                       [&registry](entt::entity body) { return registry.all_of<TagArticulatedLinkActor>(body); });
}

// Robots predict without contact work too in an island of robots alone where one of them is
// dominated by a heavy link (IslandStepBindings::robotsAloneOneDominatedByAHeavyLink): a heavy
// link swinging fast starts a stage from its stage-start pose with its momentum over the step as
// its force (5e6 N for a 1e4 kg tip at 5 m/s), where the joint-space model of the light directions
// is far off and Newton's steps there overshoot; carried on at the joints' velocities it starts
// within the step's change of velocity, where that model holds and a stage converges within the
// default cap. Only the robots are carried on there. A robot of even links held to a heavy body is
// not alone.
bool RobotsAloneOneDominatedByAHeavyLink(const Registry& registry, const CIslandDescendants& descendants,
                               const IslandStepBindings& bound) {
    return RobotsAlone(registry, descendants) && AHeavyLinkDominatesARobot(registry, descendants, &bound);
}

// Where the island's rods, rigid bodies, robots, soft bodies and shells go at their stage-start
// velocities over the stage, as an increment. Rigid bodies, robots, soft bodies and shells predict only in
// islands with contact work (robots also alone where a heavy link dominates one, above): a stage starts from
// its stage-start state, where the regularised
// friction of every contact is in its stick regime whatever the body's speed, and the first
// derivative then pins a sliding body to its contacts; a body carried on at its velocity starts in
// the regime the stage heads for, so fewer Newton steps take it there. Free, they gain nothing
// from it. Rods predict in every island: a rod swinging
// fast starts a stage a whole step's travel (centimetres) from where it ends, and Newton steps
// that long on segments this stiff converge slowly; carried on (and turned, see
// rod::EntityPostNewIncrement), it starts within the step's change of velocity. Twist increments
// are relative to the stage start like the positions', so they carry on too.
bool IslandMayPredict(const Registry& registry, entt::entity island) {
    const IslandStepBindings* bound = InStepBindings(registry, island);
    if (bound == nullptr) {
        return false;
    }
    return !bound->noContactWork || bound->robotsAloneOneDominatedByAHeavyLink ||
           !registry.get<CIslandDescendants>(island).rodActors.empty();
}

// The island's robots at their joints' velocities: whether any moves.
bool PredictRobotIncrements(const Registry& registry, const CIslandDescendants& descendants,
                            DenseVectorViewOf<float> increment) {
    bool moves = false;
    for (const entt::entity actor : descendants.compoundActors) {
        const auto* offset = registry.try_get<CDofOffset>(actor);
        const auto* info = registry.try_get<CActorDofInfo>(actor);
        const auto* intState = registry.try_get<CTimeIntegratorState>(actor);
        if (!registry.all_of<TagArticulatedActor>(actor) || offset == nullptr || info == nullptr ||
            intState == nullptr || offset->dofsOffset < 0 || info->dofsSize <= 0 ||
            int64_t(offset->dofsOffset) + info->dofsSize > increment.Rows()) {
            continue;
        }
        moves = articulated::compound::PredictJointIncrement(
                    registry, actor, intState->stageStepSize,
                    Span<float>(increment.Data() + offset->dofsOffset, size_t(info->dofsSize))) ||
                moves;
    }
    return moves;
}

bool PredictIslandIncrement(Registry& registry, entt::entity island, DenseVectorViewOf<float> increment) {
    if (!IslandMayPredict(registry, island)) {
        return false;
    }
    const IslandStepBindings* bound = InStepBindings(registry, island);
    const auto& descendants = registry.get<CIslandDescendants>(island);
    std::fill(increment.Data(), increment.Data() + std::max(increment.Rows(), 0), 0.0f);
    bool moves = false;
    const auto predictNodes = [&](entt::entity actor, const CDofOffset& offset, const CActorDofInfo& info,
                                  const CTimeIntegratorState& intState, const soft::SoftDisplacement& current,
                                  const soft::SoftVelocityStageStart& velocity) {
        moves = PredictDisplacementIncrement(increment, offset, info, intState, current.Data(), current.Size(),
                                             velocity.Data(), velocity.Size(),
                                             registry.try_get<CDirichletBC<float>>(actor)) ||
                moves;
    };
    for (const entt::entity actor : descendants.rodActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](entt::get_t<TagRodActor>, const CDofOffset& offset, const CActorDofInfo& info,
                                   const CTimeIntegratorState& intState, const CRodPose<TimeStep::Current>& current,
                                   const rod::RodStageStartVelocity& velocity) {
                                   const Matrix<float, -1, 1>& u = current.value.displacements;
                                   const auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
                                   const bool carried =
                                       PredictDisplacementIncrement(increment, offset, info, intState, u.Data(),
                                                                    u.Rows(), velocity.Data(), velocity.Size(),
                                                                    dirichlet);
                                   moves = carried || moves;
                                   // A rod swinging from a held node starts with its segments
                                   // turned, not stretched: their stretching velocity is the
                                   // axial vibration backward Euler damps within a step, and a
                                   // stage started stretched spends Newton steps taking it back.
                                   // A free rod keeps it: resting in contact, its segments
                                   // stretch as its contacts press them, and a start without
                                   // that stretch lies off its answer.
                                   const int anchor = rod::PositionIncrementAnchor(dirichlet);
                                   const auto* polyline = registry.try_get<CPolylineMesh>(actor);
                                   const auto* masses = registry.try_get<CNodalMasses>(actor);
                                   if (carried && anchor >= 0 && polyline != nullptr && !polyline->isClosedLoop &&
                                       masses != nullptr && 4 * polyline->NumNodes() == info.dofsSize) {
                                       rod::RemoveSegmentStretch(
                                           polyline->nodes, u.Data(), polyline->NumNodes(), anchor,
                                           Span<const float>(masses->values.data(), masses->values.size()),
                                           increment.Data() + offset.dofsOffset);
                                   }
                               });
    }
    // Without contact work only the robots of an island where a heavy link dominates one are carried on.
    if (bound->noContactWork) {
        return bound->robotsAloneOneDominatedByAHeavyLink ? PredictRobotIncrements(registry, descendants, increment) || moves
                                                : moves;
    }
    for (const entt::entity actor : descendants.softActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](soft::SoftFilter, soft::NotRom, const CDofOffset& offset, const CActorDofInfo& info,
                                   const CTimeIntegratorState& intState, const soft::SoftDisplacement& current,
                                   const soft::SoftVelocityStageStart& velocity) {
                                   predictNodes(actor, offset, info, intState, current, velocity);
                               });
    }
    for (const entt::entity actor : descendants.shellActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](entt::get_t<TagShellActor>, const CDofOffset& offset, const CActorDofInfo& info,
                                   const CTimeIntegratorState& intState, const soft::SoftDisplacement& current,
                                   const soft::SoftVelocityStageStart& velocity) {
                                   predictNodes(actor, offset, info, intState, current, velocity);
                               });
    }
    for (const entt::entity actor : descendants.rigidActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](RigidFilter, NotALink, const CDofOffset& offset, const CTimeIntegratorState& intState,
                                   const CRigidState<TimeStep::StageStart>& stageStart,
                                   const CRigidVel<TimeStep::StageStart>& velocity) {
                                   moves = rigid::EntityPredictIncrement(increment, offset, intState, stageStart,
                                                                         velocity) ||
                                           moves;
                               });
    }
    // Robots, whose links' contacts pin them the same way, at their joints' velocities.
    return PredictRobotIncrements(registry, descendants, increment) || moves;
}

// A rod alone in its island, with nothing coupling it to anything: its Newton direction gets the
// rigid motions its inertia gives (rod::CorrectFreeRigidModes).
void CorrectIslandDirection(const Registry& registry, entt::entity island, const SnleProblem<float>& problem,
                            DenseVectorViewOf<float> direction) {
    if (problem.actorResiduals.size() != 1 || !problem.interactionResiduals.empty() ||
        !problem.interactionDResiduals.empty()) {
        return;
    }
    const auto* descendants = registry.try_get<CIslandDescendants>(island);
    if (descendants == nullptr || descendants->actors.size() != 1) {
        return;
    }
    const entt::entity actor = descendants->actors[0];
    const auto& entry = problem.actorResiduals[0];
    const int32_t rows = entry.residual.get().Rows();
    if (!registry.all_of<TagRodActor>(actor) || entry.offset != 0 || rows != direction.Rows() ||
        rows != problem.GetResidual().Rows()) {
        return;
    }
    rod::CorrectFreeRigidModes(registry, actor, problem.GetResidual().Data(), direction.Data(), rows);
}

// Each robot's rows of the direction held at its joints' limits (HoldJointStepsAtTheirLimits),
// against the reach of the island's line search from the residual at the direction's start.
void HoldRobotStepsAtTheirLimits(const Registry& registry, entt::entity island, ConstDenseVectorViewOf<float> residual,
                                 DenseVectorViewOf<float> direction) {
    const auto* descendants = registry.try_get<CIslandDescendants>(island);
    const auto* params = registry.ctx().find<CSimulationParams>();
    if (descendants == nullptr || params == nullptr || descendants->compoundActors.empty() ||
        residual.Rows() != direction.Rows()) {
        return;
    }
    const NonLinearSolverParams& solver = params->nonLinearSolver;
    JointStepReach reach;
    if (solver.lineSearchType != LineSearchType::None) {
        for (int32_t trial = 1; trial < solver.lineSearchMaxIter; ++trial) {
            reach.shortestTrial *= solver.lineSearchAlpha;
        }
    }
    reach.startResidualNorm = krylov::Norm(residual);
    for (const entt::entity actor : descendants->compoundActors) {
        const auto* offset = registry.try_get<CDofOffset>(actor);
        const auto* props = registry.try_get<CArticulatedProps>(actor);
        if (offset == nullptr || props == nullptr || !registry.all_of<TagArticulatedActor>(actor) ||
            offset->dofsOffset < 0 || int64_t(offset->dofsOffset) + props->numDofs > direction.Rows()) {
            continue;
        }
        HoldJointStepsAtTheirLimits(registry, actor, reach, residual.Data() + offset->dofsOffset,
                                    direction.Data() + offset->dofsOffset, props->numDofs);
    }
}

// The robot of an island that holds a robot alone, stepped in its joint coordinates without
// contact work, that one heavy link dominates; null for any other island. A full Newton step
// there turns the light directions (those that leave the heavy link in place) far enough to move
// the heavy link off its path to second order, where its stiffness (its inertia, 1e8 N/m for
// 1e4 kg) makes the residual rise: such a trial is corrected by holding the heavy link where the
// direction's linear model put it (articulated::compound::HoldHeavyLink).
articulated::compound::JointSpaceRobot* RobotHoldingAHeavyLink(const Registry& registry, entt::entity island) {
    const IslandStepBindings* bound = InStepBindings(registry, island);
    if (bound == nullptr || !bound->robotsAloneOneDominatedByAHeavyLink || bound->robots.jointSpace.size() != 1 ||
        !bound->robots.jointSpace[0].heavyLinkDominates) {
        return nullptr;
    }
    const auto& descendants = registry.get<CIslandDescendants>(island);
    if (!descendants.softActors.empty() || !descendants.shellActors.empty() || !descendants.rodActors.empty()) {
        return nullptr;
    }
    return const_cast<articulated::compound::JointSpaceRobot*>(&bound->robots.jointSpace[0]);
}

// The robot's rows in the island's dof layout: its offset, or -1.
int32_t RobotDofsOffset(const Registry& registry, const articulated::compound::JointSpaceRobot& robot,
                        int32_t islandDofs) {
    const auto* offset = registry.try_get<CDofOffset>(robot.robot);
    if (offset == nullptr || offset->dofsOffset < 0 || int64_t(offset->dofsOffset) + robot.numDofs > islandDofs) {
        return -1;
    }
    return offset->dofsOffset;
}

// The island's free rigid bodies as its steps bound their approach, while the island steps.
const ApproachBodies* ApproachBodiesOfIsland(const Registry& registry, entt::entity island);

SnleProblemFunctions<float> IslandProblemFunctions(Registry& registry, entt::entity island, bool withSolutionHooks) {
    Registry* reg = &registry;
    SnleProblemFunctions<float> functions;
    functions.assemble = [reg, island](SnleProblem<float>& problem, const AssemblyParams& params) {
        StepPhaseClock clock(*reg);
        AssembleIslandPipeline(*reg, island, params, problem);
        clock.EndPhase(StepPhase::Assembly);
    };
    // Of the fitted Hessians only the contacts' friction one has a term in the island's assembly:
    // nothing in it saturates a joint's friction or a constraint.
    functions.fittedHessianChoicesRead = SaturationHessianParams{true, false, false};
    if (withSolutionHooks) {
        functions.onPostNewSolution = [reg, island](SnleProblem<float>& problem) {
            const auto x = problem.GetSolution();
            PostNewSolutionLocalPipeline(*reg, island, DenseVectorViewOf<float>(const_cast<float*>(x.Data()), x.Rows()));
        };
        functions.onPostNewIncrement = [reg, island](SnleProblem<float>& problem) {
            const auto x = problem.GetSolution();
            PostNewIncrementLocalPipeline(*reg, island, problem.GetIncrement().ConstView(),
                                          DenseVectorViewOf<float>(const_cast<float*>(x.Data()), x.Rows()));
        };
        functions.predictIncrement = [reg, island](SnleProblem<float>& problem) {
            if (!PredictIslandIncrement(*reg, island, problem.GetIncrement())) {
                return false;
            }
            if (const ApproachBodies* bodies = ApproachBodiesOfIsland(*reg, island)) {
                BoundApproachOfMovingBodies(*reg, *bodies, problem.GetIncrement(), false);
            }
            return true;
        };
        // An island that predicts nothing this step (no contact work, no rod) solves as one without
        // a prediction: its first derivative comes with its first residual.
        functions.mayPredictIncrement = [reg, island](const SnleProblem<float>&) {
            return IslandMayPredict(*reg, island);
        };
        functions.correctDirection = [reg, island](SnleProblem<float>& problem, DenseVectorViewOf<float> direction) {
            CorrectIslandDirection(*reg, island, problem, direction);
            HoldRobotStepsAtTheirLimits(*reg, island, problem.GetResidual(), direction);
            if (const ApproachBodies* bodies = ApproachBodiesOfIsland(*reg, island)) {
                // The step applied is the direction's negative.
                BoundApproachOfMovingBodies(*reg, *bodies, direction, true);
            }
            if (auto* robot = RobotHoldingAHeavyLink(*reg, island)) {
                const int32_t offset = RobotDofsOffset(*reg, *robot, direction.Rows());
                if (offset >= 0) {
                    // The step applied is the direction's negative.
                    std::vector<float>& step = robot->holdSolve;
                    step.resize(size_t(robot->numDofs));
                    for (int32_t q = 0; q < robot->numDofs; ++q) {
                        step[size_t(q)] = -direction.Data()[offset + q];
                    }
                    articulated::compound::PredictHeavyLink(*robot, step.data());
                }
            }
        };
        functions.mayCorrectTrial = [reg, island](const SnleProblem<float>&) {
            return RobotHoldingAHeavyLink(*reg, island) != nullptr;
        };
        functions.correctTrial = [reg, island](SnleProblem<float>& problem) {
            auto* robot = RobotHoldingAHeavyLink(*reg, island);
            const DenseVectorViewOf<float> increment = problem.GetIncrement();
            const int32_t offset = robot != nullptr ? RobotDofsOffset(*reg, *robot, increment.Rows()) : -1;
            if (offset < 0) {
                return false;
            }
            std::fill(increment.Data(), increment.Data() + increment.Rows(), 0.0f);
            return articulated::compound::HoldHeavyLink(*reg, *robot, increment.Data() + offset);
        };
    }
    return functions;
}

// Gathers the island's state into the problem's solution with the Dirichlet pose values imposed
// (then scattered back into the actors); `solution` is scratch of the problem's solution size.
void LoadIslandSolution(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                        SnleProblem<float>& problem, Matrix<float, -1, 1>& solution) {
    solution.Resize(problem.GetSolutionSize());
    solution.SetZero();
    const IslandStepBindings* bound = InStepBindings(registry, island);
    GetIslandSolutions(solution.View(), registry, descendants, bound);
    const bool imposed = ImposeDirichletPoses(registry, descendants, solution.View());
    problem.SetSolution(solution.ConstView(), false);
    if (imposed) {
        SetIslandSolutions(registry, descendants, problem.GetSolution(), bound);
        PostNewSolutionLocalPipeline(registry, island, solution.View());
        problem.SetSolution(solution.ConstView(), false);
    }
}

} // namespace

std::unique_ptr<SnleProblem<float>> InitIslandProblem(Registry& registry, entt::entity island,
                                                      const CIslandDescendants& descendants, bool withSolutionHooks) {
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    auto problem = std::make_unique<SnleProblem<float>>(dofInfo.dofsSize, dofInfo.solutionSize,
                                                        IslandProblemFunctions(registry, island, withSolutionHooks));
    Matrix<float, -1, 1> solution;
    LoadIslandSolution(registry, island, descendants, *problem, solution);
    return problem;
}

namespace {

Matrix<float, -1, -1> DenseOf(const DResidualView& view) {
    switch (view.index()) {
    case 0: {
        const auto& m = std::get<0>(view);
        return details::ToDense(details::BlockCompressedRows<float, 3>{m.blockCols, m._ptr, m._idx, m._v});
    }
    case 1: {
        const auto& m = std::get<1>(view);
        return details::ToDense(details::BlockCompressedRows<float, 4>{m.blockCols, m._ptr, m._idx, m._v});
    }
    case 2: {
        const auto& m = std::get<2>(view);
        return details::ToDense(details::CompressedRows<float>{m.cols, m._ptr, m._idx, m._v});
    }
    case 3:
        return Matrix<float, -1, -1>(std::get<3>(view));
    default:
        throw std::bad_variant_access();
    }
}

} // namespace

void AssembleIsland(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                    DenseVectorViewOf<float> residual, DenseMatrixView derivative) {
    KeptIslandProblem once;
    AssembleIsland(registry, island, descendants, residual, derivative, once);
}

void AssembleIsland(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                    DenseVectorViewOf<float> residual, DenseMatrixView derivative, KeptIslandProblem& kept) {
    TARVO_ASSERT_MSG(isize(descendants.actors) > 0, "Empty islands should have been pruned");
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    if (kept.problem == nullptr || kept.island != island || kept.problem->GetSolutionSize() != dofInfo.solutionSize ||
        kept.problem->GetDofsSize() != dofInfo.dofsSize) {
        kept.problem = std::make_unique<SnleProblem<float>>(dofInfo.dofsSize, dofInfo.solutionSize,
                                                            IslandProblemFunctions(registry, island, false));
        kept.island = island;
    }
    LoadIslandSolution(registry, island, descendants, *kept.problem, kept.solution);
    SnleProblem<float>* problem = kept.problem.get();
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    const IntegrationMethod method = simulation == nullptr ? IntegrationMethod::BackwardEuler
                                                           : simulation->integrationMethod;
    const TimeIntegratorParams integrationParams = CreateIslandTimeIntegrationParams(registry, descendants, method);
    TARVO_ASSERT_MSG(integrationParams.numStages == 1, "Only one stage is supported for assembly");
    if (integrationParams.numStages < 1) {
        return;
    }
    SetTimeIntegratorState(registry, Span<const entt::entity>(descendants.actors), integrationParams, 0);
    PreFirstStageLocalPipeline(registry, descendants);
    PreStageLocalPipeline(registry, descendants, *problem);

    AssemblyParams params;
    params.assembleObjective = false;
    params.assembleResidual = residual.Rows() > 0;
    params.assembleDResidual = derivative.Rows() > 0 && derivative.Cols() > 0;
    params.projectPsd = false;
    params.saturationHessian.contactFriction = true;
    params.saturationHessian.jointFriction = false;
    params.saturationHessian.constraintSaturation = true;
    params.gradTarget = GradTarget::CurrentState;
    problem->UpdateObjResDRes(params);

    if (params.assembleResidual) {
        const auto r = problem->GetResidual();
        const int32_t count = std::min(residual.Rows(), r.Rows());
        for (int32_t i = 0; i < count; ++i) {
            residual[i] = r[i];
        }
    }
    if (params.assembleDResidual) {
        const Matrix<float, -1, -1> dense = DenseOf(problem->GetDResidual());
        const int32_t rows = std::min(derivative.Rows(), dense.Rows());
        const int32_t cols = std::min(derivative.Cols(), dense.Cols());
        for (int32_t c = 0; c < cols; ++c) {
            for (int32_t r = 0; r < rows; ++r) {
                derivative(r, c) = dense(r, c);
            }
        }
    }
}

// ---- the island's step

namespace {

bool AllFinite(ConstDenseVectorViewOf<float> x) {
    for (int32_t i = 0; i < x.Rows(); ++i) {
        if (!std::isfinite(x[i])) {
            return false;
        }
    }
    return true;
}

// The imbalance (in the actor's weights: its weighted residual norm) a stage that stopped at its
// cap may leave on an actor: kFarOutOfBalanceWeightedNorm of its
// weights, or kFarOutOfBalanceShareOfLoad of the load it carries where that is more. Past both the
// actor is far out of balance.
constexpr double kFarOutOfBalanceWeightedNorm = 1e3;
constexpr double kFarOutOfBalanceShareOfLoad = 1e-1;

// What a rigid body carries beyond its weight (bodies resting on it, pushes) in its weights; for a
// robot its links' loads over its whole weight. 0 for other kinds.
double CarriedLoadInWeights(const Registry& registry, entt::entity actor) {
    const auto* own = registry.try_get<CContactOwnWeightPressure>(actor);
    const auto* carried = registry.try_get<CContactLoadFromAbove>(actor);
    if (own != nullptr && carried != nullptr) {
        return own->pressure > 0.0f ? double(carried->pressure) / double(own->pressure) : 0.0;
    }
    const auto* group = registry.try_get<CGroupMembers>(actor);
    if (group == nullptr) {
        return 0.0;
    }
    double mass = 0.0;
    double load = 0.0;
    for (const entt::entity link : group->actors) {
        if (const auto* inertia = registry.try_get<CRigidBodyInertia>(link)) {
            mass += double(inertia->mass);
            load += double(inertia->mass) * CarriedLoadInWeights(registry, link);
        }
    }
    return mass > 0.0 ? load / mass : 0.0;
}

// The squared weighted norm of actor j's residual entries in `r`.
double WeightedResidualSquared(const SnleProblem<float>& problem, size_t j, ConstDenseVectorViewOf<float> r) {
    const auto& entry = problem.actorResiduals[j];
    const Matrix<float, -1, 1>& w = problem.actorConvergenceWeights[j].weights.get();
    const int32_t m = std::min(entry.residual.get().Rows(), w.Rows());
    double weighted = 0.0;
    for (int32_t i = 0; i < m && entry.offset >= 0 && entry.offset + i < r.Rows(); ++i) {
        const double ri = r.Data()[entry.offset + i];
        weighted += double(w.Data()[i]) * ri * ri;
    }
    return weighted;
}

// A robot, or a compound that holds one (a robot under its pose controller): its rows are the
// robot's joints.
bool IsRobot(const Registry& registry, entt::entity actor) {
    if (registry.all_of<TagArticulatedActor>(actor)) {
        return true;
    }
    const auto* group = registry.try_get<CGroupMembers>(actor);
    return group != nullptr && std::any_of(group->actors.begin(), group->actors.end(), [&registry](entt::entity e) {
               return registry.all_of<TagArticulatedActor>(e);
           });
}

// Whether a stage of the island stopped short (Stopped) with one of its actors far out of balance,
// its weighted residual above both bounds above; the stage then ends Diverged and the step keeps
// its start. The island's residual norm, which the line search and the solver's explosion check
// read, sums the actors' forces unweighted: next to a much heavier body a light one can be far out
// of balance while that norm falls, and its state would be thrown or sunk.
// - A robot past the bounds counts whatever the island's masses span; a robot alone counts only
//   where a heavy link dominates it (AHeavyLinkDominatesARobot), and robots that meet only one
//   another count as other actors do, unless one of them is so dominated: two robots of like links
//   touching are like bodies touching (two Go2 dropped onto each other kept their start step
//   after step, the upper one standing still in the air).
// - Another actor counts only where the island's masses span past kContactMassSpanLimit: among
//   like masses a stage stopped at the cap may leave a single body well out of balance while the
//   island as a whole holds (a cube of a pile of equal cubes), and a soft body's, shell's or rod's
//   weights are its nodes' own, summed over all of them, with what it carries not counted.
//   Another actor alone has the island's residual, left to the explosion check.
bool StoppedWithAnActorFarOutOfBalance(const Registry& registry, const CIslandDescendants& descendants,
                                       const IslandStepBindings* bound, const SnleProblem<float>& problem,
                                       const NewtonSolverStatus<float>& status) {
    const size_t actors = problem.actorResiduals.size();
    if (status.convergence != ConvergenceStatus::Stopped || actors == 0 ||
        problem.actorConvergenceWeights.size() != actors) {
        return false;
    }
    // A lone actor is judged only where it is a robot dominated by a heavy link: settled first, so
    // that a lone robot of even links allocates nothing here.
    if (actors < 2 && !AHeavyLinkDominatesARobot(registry, descendants, bound)) {
        return false;
    }
    // A group's parts (a robot's links) have no residual rows of their own here; their offsets may
    // name another actor's rows (a shell's beside a skinned robot's links).
    std::vector<entt::entity> parts;
    for (const entt::entity actor : descendants.actors) {
        if (const auto* group = registry.try_get<CGroupMembers>(actor)) {
            parts.insert(parts.end(), group->actors.begin(), group->actors.end());
        }
    }
    std::sort(parts.begin(), parts.end());
    const ConstDenseVectorViewOf<float> r = problem.GetResidual();
    std::optional<bool> spanPastTheLimit;
    std::optional<bool> robotsAmongThemselves;
    const IslandStepBindings* const steps = bound;
    for (const entt::entity actor : descendants.actors) {
        if (std::binary_search(parts.begin(), parts.end(), actor)) {
            continue;
        }
        const auto* offset = registry.try_get<CDofOffset>(actor);
        size_t j = 0;
        while (offset != nullptr && j < actors && problem.actorResiduals[j].offset != offset->dofsOffset) {
            ++j;
        }
        if (offset == nullptr || j == actors) {
            continue;
        }
        const double bound =
            std::max(kFarOutOfBalanceWeightedNorm, kFarOutOfBalanceShareOfLoad * CarriedLoadInWeights(registry, actor));
        if (WeightedResidualSquared(problem, j, r) <= bound * bound) {
            continue;
        }
        if (IsRobot(registry, actor)) {
            if (!robotsAmongThemselves.has_value()) {
                robotsAmongThemselves =
                    RobotsAlone(registry, descendants) && !AHeavyLinkDominatesARobot(registry, descendants, steps);
            }
            if (!*robotsAmongThemselves) {
                return true;
            }
        }
        if (actors < 2) {
            continue;
        }
        if (!spanPastTheLimit.has_value()) {
            spanPastTheLimit = island::WidestMassSpan(registry, descendants).PastTheLimit();
        }
        if (*spanPastTheLimit) {
            return true;
        }
    }
    return false;
}

// An island whose steps keep their start this many in a row stands still in the air (65 boxes
// hanging over the chain they fell on); it says so once, naming what it holds, and once more when
// it moves again.
constexpr int32_t kFrozenIslandSteps = 10;

// A top-level member by its name: a compound that holds a robot (a robot under its pose controller)
// by the robot's, an actor without a name by its kind and index (ActorNameForMessages).
std::string NameOfMember(const Registry& registry, entt::entity actor) {
    entt::entity named = actor;
    if (!registry.all_of<TagArticulatedActor>(actor)) {
        if (const auto* group = registry.try_get<CGroupMembers>(actor)) {
            for (const entt::entity member : group->actors) {
                if (registry.all_of<TagArticulatedActor>(member)) {
                    named = member;
                    break;
                }
            }
        }
    }
    return "'" + ActorNameForMessages(registry, named) + "'";
}

// The island's first three top-level members by name and their count, as "'a', 'b', 'c' and 62 more
// (65 actors)".
std::string NameIslandMembers(const Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    const auto* members = registry.try_get<CIslandMembers>(island);
    const std::vector<entt::entity>& actors = members != nullptr ? members->actors : descendants.actors;
    std::string names;
    const size_t named = std::min<size_t>(actors.size(), 3);
    for (size_t i = 0; i < named; ++i) {
        names += (i == 0 ? "" : ", ") + NameOfMember(registry, actors[i]);
    }
    if (actors.size() > named) {
        names += " and " + std::to_string(actors.size() - named) + " more";
    }
    return names + " (" + std::to_string(actors.size()) + (actors.size() == 1 ? " actor)" : " actors)");
}

void ReportKeptStart(const Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                     bool keptStart, const std::string& reason, int32_t& keptSteps, bool& warned) {
    if (keptStart) {
        ++keptSteps;
        if (keptSteps == kFrozenIslandSteps && !warned) {
            warned = true;
            TARVO_LOG(LogChannel::Warning,
                      "The island of %s has kept its start for %d steps in a row and stands still: %s.",
                      NameIslandMembers(registry, island, descendants).c_str(), int(keptSteps), reason.c_str());
        }
        return;
    }
    if (warned) {
        TARVO_LOG(LogChannel::Warning, "The island of %s moves again after %d steps that kept their start.",
                  NameIslandMembers(registry, island, descendants).c_str(), int(keptSteps));
    }
    keptSteps = 0;
    warned = false;
}

void RecordIsland(Registry& registry, const CIslandDescendants& descendants) {
    if (!registry.ctx().contains<TagSceneRecordingEnabled>()) {
        return;
    }
    // The recorder puts its switches beside the tag; without them the defaults hold.
    const auto* found = registry.ctx().find<RecordingParams>();
    const RecordingParams params = found != nullptr ? *found : RecordingParams{};
    if (params.recordTargetState) {
        for (const entt::entity actor : descendants.compoundActors) {
            if (registry.all_of<TagArticulatedActor, CControllerConstraints, CRecordingData>(actor)) {
                articulated::compound::RecordTargetState(registry, actor, registry.get<CRecordingData>(actor));
            }
        }
    }
    if (params.recordDynamicActorState) {
        InvokeForList(registry, descendants.rigidActors,
                      [](RigidFilter, const CRigidState<TimeStep::Current>& state,
                         const CRigidVel<TimeStep::Current>& velocity,
                         CRecordingData& data) { rigid::RecordState(state, velocity, data); });
        deformable::RecordingPipeline(registry, Span<const entt::entity>(descendants.actors));
        rom::RecordingPipeline(registry, Span<const entt::entity>(descendants.softActors));
        for (const entt::entity actor : descendants.compoundActors) {
            if (registry.all_of<TagArticulatedActor, CRecordingData>(actor)) {
                articulated::compound::RecordState(registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor),
                                                   registry.get<CArticulatedJointVels<TimeStep::Current>>(actor),
                                                   registry.try_get<CControllerTarget<TimeStep::Previous>>(actor),
                                                   registry.get<CRecordingData>(actor));
            }
        }
    }
}

} // namespace

void RecordIslandQueries(Registry& registry, const CIslandDescendants& descendants) {
    if (!registry.ctx().contains<TagSceneRecordingEnabled>()) {
        return;
    }
    const auto* found = registry.ctx().find<RecordingParams>();
    const RecordingParams params = found != nullptr ? *found : RecordingParams{};
    if (!params.recordContactPoints && !params.recordNodeContactForces && !params.recordSdfDistances) {
        return;
    }
    // The query recorders read their switch from each collection's own copy.
    for (const entt::entity actor : descendants.actors) {
        auto* data = registry.try_get<CRecordingData>(actor);
        if (data == nullptr) {
            continue;
        }
        if (const auto* query = registry.try_get<CQueryContactPoints>(actor)) {
            RecordQueryContactPoints(*query, *data);
        }
        if (const auto* query = registry.try_get<CQueryNodeContactForces>(actor)) {
            RecordQueryNodeContactForces(*query, *data);
        }
        if (const auto* query = registry.try_get<CQuerySdfDistances>(actor)) {
            RecordQuerySdfDistances(*query, *data);
        }
    }
}

void SetActorStageOutcomes(Registry& registry, const CIslandDescendants& descendants,
                           const SnleProblem<float>& problem, const NewtonSolverStatus<float>& result) {
    TARVO_ASSERT_MSG(result.convergence != ConvergenceStatus::None, "Convergence status has not been set.");
    const bool perActor = !result.actorStatus.empty() && result.convergence != ConvergenceStatus::Diverged;
    for (const entt::entity actor : descendants.actors) {
        auto* status = registry.try_get<CConvergenceStatus>(actor);
        if (status == nullptr) {
            continue;
        }
        ConvergenceStatus outcome = result.convergence;
        const auto* offset = registry.try_get<CDofOffset>(actor);
        const auto* snle = registry.try_get<CActorSnle>(actor);
        if (perActor && offset != nullptr && snle != nullptr && snle->useInSolver) {
            for (size_t j = 0; j < problem.actorResiduals.size(); ++j) {
                if (problem.actorResiduals[j].offset == offset->dofsOffset) {
                    if (j < result.actorStatus.size()) {
                        outcome = result.actorStatus[j];
                    }
                    break;
                }
            }
        }
        status->stageStatus = outcome;
        status->stepStatus = std::max(status->stepStatus, outcome);
    }
}

bool CheckImplicitStage(const TimeIntegratorParams& params, int32_t stage) {
    const int32_t n = params.numStages;
    const bool isImplicitStage = params.stageMatrix.Data()[int64_t(stage) * n + stage] != 0.0f;
    TARVO_ASSERT_MSG(isImplicitStage, "Explicit time integration stages not supported yet.");
    return isImplicitStage;
}

} // namespace tarvo::solver

namespace tarvo {

// What one island's Newton steps keep between steps (see CIslandSolverStats).
struct IslandNewtonWork {
    // The layout the solver and the problem were built for.
    std::shared_ptr<PreconditionerRecyclingManager<float>> store;
    int32_t dofsSize = -1;
    int32_t solutionSize = -1;
    std::unique_ptr<NewtonSolver<float>> solver;
    std::unique_ptr<SnleProblem<float>> problem;
    Matrix<float, -1, 1> solution;
    Matrix<float, -1, 1> stageStart;
    // The table of the method the island used last, made anew only when that method changes.
    std::optional<IntegrationMethod> method;
    TimeIntegratorParams integration;
    // The latest stage's solve, solved into again by the next so that its arrays are reused.
    NewtonSolverStatus<float> status;
    // Set for the length of a step; the arrays keep their storage from step to step.
    solver::IslandStepBindings step;
    // What the solver, the problem and the bindings were made for.
    solver::IslandPlan plan;
    // The island's body as the free-body batch steps it, while the island is one.
    solver::FreeBodyBinding freeBody;
    // The island's plan is its body's lane.
    bool planIsFreeBody = false;
    // The steps in a row that kept their start (every stage Diverged), and whether that run was
    // warned about.
    int32_t keptStartSteps = 0;
    bool keptStartWarned = false;
    // The last stage ended Diverged for a sample past a collider, and said so.
    bool warnedOfPassing = false;
    // A stage that did not hold: the solution its last solve reached, and the way from its start
    // along which its first contact is looked for.
    Matrix<float, -1, 1> reached;
    Matrix<float, -1, 1> way;
    // The island's free rigid bodies as its Newton steps bound their approach.
    solver::ApproachBodies approach;
};

} // namespace tarvo

namespace tarvo::solver {
namespace {

// The island step running on this thread, the innermost when a wait runs another island's step:
// the step's own assemblies and pipelines find their bindings without looking the island up.
struct RunningStep {
    const Registry* registry = nullptr;
    entt::entity island = entt::null;
    const IslandStepBindings* step = nullptr;
};
thread_local RunningStep t_runningStep;

} // namespace

const IslandStepBindings* InStepBindings(const Registry& registry, entt::entity island) {
    if (t_runningStep.registry == &registry && t_runningStep.island == island) {
        return t_runningStep.step;
    }
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    return stats != nullptr && stats->work != nullptr && stats->work->step.inStep ? &stats->work->step : nullptr;
}

namespace {

const ApproachBodies* ApproachBodiesOfIsland(const Registry& registry, entt::entity island) {
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    return stats != nullptr && stats->work != nullptr && stats->work->step.inStep ? &stats->work->approach : nullptr;
}

} // namespace

const IslandPlan* FindIslandPlan(const Registry& registry, entt::entity island) {
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    return stats != nullptr && stats->work != nullptr ? &stats->work->plan : nullptr;
}

FreeBodyBinding* FreeBodyOf(Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    auto* stats = registry.try_get<CIslandSolverStats>(island);
    if (stats == nullptr) {
        return nullptr;
    }
    if (stats->work == nullptr) {
        stats->work = std::make_shared<IslandNewtonWork>();
    }
    IslandNewtonWork& work = *stats->work;
    if (!BindFreeBody(registry, island, descendants, work.freeBody)) {
        work.planIsFreeBody = false;
        return nullptr;
    }
    // An island that becomes one free body compiles its plan anew: its body's lane.
    if (!work.planIsFreeBody) {
        ++work.plan.builds;
        work.planIsFreeBody = true;
    }
    return &work.freeBody;
}

FreeBodyBinding* HeldFreeBodyOf(const Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    if (stats == nullptr || stats->work == nullptr || !FreeBodyBindingHolds(registry, descendants, stats->work->freeBody)) {
        return nullptr;
    }
    return &stats->work->freeBody;
}

bool SteppedInFreeBodyBatch(const Registry& registry, entt::entity island) {
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    return stats != nullptr && stats->work != nullptr && stats->work->freeBody.lastInBatch;
}

namespace {

// Looks the members' components up again unless the bindings were made for these member lists
// and no entity has gained or lost a component and no context value has come or gone since: a
// scene whose actors neither come nor go nor change kind binds them once.
void BindIslandStep(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                    IslandStepBindings& step) {
    if (step.mark.Holds(registry) && step.actors == descendants.actors && step.rigidActors == descendants.rigidActors &&
        step.softActors == descendants.softActors) {
        return;
    }
    // Made between steps only (the step's flags are clear), so everything starts afresh.
    step = IslandStepBindings{};
    const auto* islandMembers = registry.try_get<CIslandMembers>(island);
    PlanRobots(registry, descendants, islandMembers != nullptr ? &islandMembers->constraints : nullptr, step.robots);
    for (const entt::entity e : descendants.rigidActors) {
        // The links of a robot stepped in its joint coordinates form no blocks of their own.
        if (!step.robots.InJointSpace(registry, e) &&
            IslandStepBindings::RigidAssembly::TryBind(registry, e, step.rigidAssembly) &&
            registry.all_of<TagArticulatedLinkActor>(e)) {
            ++step.assembledLinks;
        }
        step.staticBlockCandidates.push_back(rigid::StaticBlockCandidateOf(registry, e));
        decltype(step.rigidPreFirstStage)::value_type::TryBind(registry, e, step.rigidPreFirstStage);
        decltype(step.rigidPreStage)::value_type::TryBind(registry, e, step.rigidPreStage);
        decltype(step.rigidPostStage)::value_type::TryBind(registry, e, step.rigidPostStage);
        decltype(step.rigidPostNewIncrement)::value_type::TryBind(registry, e, step.rigidPostNewIncrement);
    }
    for (const entt::entity e : descendants.softActors) {
        decltype(step.softPreFirstStage)::value_type::TryBind(registry, e, step.softPreFirstStage);
        decltype(step.softPreStage)::value_type::TryBind(registry, e, step.softPreStage);
        decltype(step.softPostStage)::value_type::TryBind(registry, e, step.softPostStage);
    }
    for (const entt::entity actor : descendants.actors) {
        if (CActorConvergenceWeights* weights = WeightsStaleAtFirstStage(registry, actor)) {
            step.staleWeights.push_back(weights);
        }
        if (const std::optional<MemberSlice> slice = LookUpMemberSlice(registry, actor)) {
            step.memberSlices.push_back(*slice);
        }
        step.memberBlocks.push_back(LookUpMemberBlocks(registry, actor));
        if (ArticulatedWeightSources sources; LookUpArticulatedWeightSources(registry, actor, sources)) {
            step.memberBlocks.back().robotWeightSources = int32_t(step.robotWeightSources.size());
            step.robotWeightSources.push_back(std::move(sources));
        }
        step.contactWork.push_back(LookUpContactWorkComponents(registry, actor));
    }
    BindPatternSources(registry, island, descendants, step.patternSources);
    step.islandContact = registry.try_get<CIslandContactSnle>(island);
    step.actors = descendants.actors;
    step.rigidActors = descendants.rigidActors;
    step.softActors = descendants.softActors;
    step.mark.Set(registry);
}

// Brings the kept solver and problem to the island's current layout and state, as a new solver
// and a new problem would be: the solver's parameters (and with them a new linear solver, so no
// tolerance or recycled subspace carries over from the last step) are set anew every step, the
// problem is rebuilt only when its sizes or the island's preconditioner store (its members)
// changed, and the island's state is gathered into its solution.
void PrepareIslandNewtonWork(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                             const SolverParams& solverParams, IslandNewtonWork& work) {
    const CIslandDofInfo& dofInfo = registry.get<CIslandDofInfo>(island);
    const CIslandPreconditioner& store = registry.get<CIslandPreconditioner>(island);
    NewtonSolverParams newtonParams;
    GetIslandNewtonParams(dofInfo.dofsSize, solverParams, newtonParams, work.plan.banded, work.plan.smallRobots);
    const bool sameLayout = work.solver != nullptr && work.problem != nullptr && work.store == store &&
                            work.dofsSize == dofInfo.dofsSize && work.solutionSize == dofInfo.solutionSize;
    if (sameLayout) {
        work.solver->SetParams(newtonParams);
    } else {
        work.store = store;
        work.dofsSize = dofInfo.dofsSize;
        work.solutionSize = dofInfo.solutionSize;
        work.solver = std::make_unique<NewtonSolver<float>>(newtonParams, store);
        work.problem = std::make_unique<SnleProblem<float>>(dofInfo.dofsSize, dofInfo.solutionSize,
                                                            IslandProblemFunctions(registry, island, true));
    }
    LoadIslandSolution(registry, island, descendants, *work.problem, work.solution);
}

using LineRange = std::pair<uintptr_t, uintptr_t>;

// The blocks as whole lines, sorted, those that share or neighbour a line merged.
std::vector<LineRange> MergedLines(std::vector<LineRange> blocks) {
    for (auto& [first, last] : blocks) {
        first &= ~uintptr_t(63);
        last = (last + 63) & ~uintptr_t(63);
    }
    std::sort(blocks.begin(), blocks.end());
    std::vector<LineRange> ranges;
    for (const auto& [first, last] : blocks) {
        if (!ranges.empty() && first <= ranges.back().second + 64) {
            ranges.back().second = std::max(ranges.back().second, last);
        } else {
            ranges.emplace_back(first, last);
        }
    }
    return ranges;
}

// An island of one free body stepped in the batch reads its binding and its body's components,
// not the island solve's kept work: those, the first blocks first while the ranges last.
std::vector<LineRange> FreeBodyLines(const FreeBodyBinding& body) {
    std::vector<LineRange> ranges;
    for (const auto& [block, bytes] : FreeBodyStepBlocks(body)) {
        if (block == nullptr || bytes == 0) {
            continue;
        }
        const auto address = reinterpret_cast<uintptr_t>(block);
        uintptr_t first = address & ~uintptr_t(63);
        uintptr_t last = (address + bytes + 63) & ~uintptr_t(63);
        // The ranges this block touches or neighbours, [from, to), merged with it into one.
        auto from = std::lower_bound(ranges.begin(), ranges.end(), first,
                                     [](const LineRange& r, uintptr_t line) { return r.second + 64 < line; });
        auto to = from;
        while (to != ranges.end() && to->first <= last + 64) {
            first = std::min(first, to->first);
            last = std::max(last, to->second);
            ++to;
        }
        if (from == to) {
            if (ranges.size() == IslandWorkFootprint::kMaxRanges) {
                continue;
            }
            ranges.insert(from, LineRange{first, last});
        } else {
            *from = LineRange{first, last};
            ranges.erase(from + 1, to);
        }
    }
    return ranges;
}

// The ranges as a footprint, within its bounds.
IslandWorkFootprint FootprintOfLines(const std::vector<LineRange>& ranges) {
    // An island of many members is not fetched whole: beyond this many lines the fetch would only
    // push out what the step before it still reads.
    IslandWorkFootprint footprint;
    uint32_t budget = IslandWorkFootprint::kMaxLines;
    for (size_t r = 0; r < ranges.size() && r < IslandWorkFootprint::kMaxRanges; ++r) {
        footprint.begin[r] = ranges[r].first;
        footprint.lines[r] = std::min(uint32_t((ranges[r].second - ranges[r].first) / 64), budget);
        budget -= footprint.lines[r];
        footprint.count = uint32_t(r + 1);
    }
    return footprint;
}

} // namespace

IslandWorkFootprint FootprintOfIslandWork(const Registry& registry, entt::entity island) {
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    if (stats == nullptr || stats->work == nullptr) {
        return {};
    }
    const IslandNewtonWork& work = *stats->work;
    // The binding's components only while the structure it was made for holds.
    if (work.planIsFreeBody && work.freeBody.mark.Holds(registry)) {
        IslandWorkFootprint footprint = FootprintOfLines(FreeBodyLines(work.freeBody));
        footprint.freeBody = true;
        return footprint;
    }
    std::vector<LineRange> blocks;
    const auto add = [&blocks](const void* block, size_t bytes) {
        if (block != nullptr && bytes != 0) {
            const auto first = reinterpret_cast<uintptr_t>(block);
            blocks.emplace_back(first, first + bytes);
        }
    };
    const auto addVector = [&add](const auto& v) { add(v.data(), v.size() * sizeof(v[0])); };
    const auto addArray = [&add](const auto& v) { add(v.Data(), size_t(v.Rows()) * sizeof(float)); };
    add(&work, sizeof(work));
    add(work.solver.get(), sizeof(NewtonSolver<float>));
    add(work.problem.get(), sizeof(SnleProblem<float>));
    addArray(work.solution);
    addArray(work.stageStart);
    addArray(work.status.linearSolution);
    addArray(work.status.solveStart);
    addArray(work.status.stepStart);
    if (work.problem != nullptr) {
        addArray(work.problem->GetResidual());
        addArray(work.problem->GetSolution());
        addArray(work.problem->GetIncrement());
    }
    addVector(work.step.rigidAssembly);
    addVector(work.step.rigidPreStage);
    addVector(work.step.rigidPostStage);
    addVector(work.step.rigidPostNewIncrement);
    addVector(work.step.memberSlices);
    addVector(work.step.memberBlocks);
    addVector(work.step.contactWork);
    for (const MemberBlocks& member : work.step.memberBlocks) {
        if (member.snle != nullptr) {
            add(member.snle, sizeof(*member.snle));
            addArray(member.snle->fullResidual);
        }
        if (member.weights != nullptr) {
            add(member.weights, sizeof(*member.weights));
            addArray(member.weights->values);
        }
        add(member.dofOffset, sizeof(*member.dofOffset));
        add(member.dirichlet, sizeof(*member.dirichlet));
    }
    return FootprintOfLines(MergedLines(std::move(blocks)));
}

namespace {

bool HoldsBodiesOfNodes(const CIslandDescendants& descendants) {
    return !descendants.softActors.empty() || !descendants.compoundActors.empty() ||
           !descendants.shellActors.empty() || !descendants.rodActors.empty();
}

// A stage of an island's step as its solve sees it: the island's bodies, the solver and problem
// made for its pattern, the state the stage starts from, what the step looked up for the island
// (whose `metUnusableState` an assembly sets on meeting a state it cannot use), and the status the
// solve writes.
struct IslandStage {
    Registry& registry;
    const CIslandDescendants& descendants;
    NewtonSolver<float>& solver;
    SnleProblem<float>& problem;
    const Matrix<float, -1, 1>& start;
    const IslandStepBindings& bound;
    NewtonSolverStatus<float>& result;
};

// Whether the island holds a robot beside another actor it may press on (a free body, another
// robot).
bool RobotPressingOnAnotherBody(const Registry& registry, const CIslandDescendants& descendants,
                                const SnleProblem<float>& problem) {
    return problem.actorResiduals.size() >= 2 &&
           std::any_of(descendants.compoundActors.begin(), descendants.compoundActors.end(),
                       [&registry](entt::entity actor) { return registry.all_of<TagArticulatedActor>(actor); });
}

// How many times its own cap a robot's stage pressing on another body may take in all where it
// stopped at the cap far out of balance but nearer balance than it started.
constexpr int32_t kPressingRobotIterationFactor = 16;

// The line search's halvings of a pressing robot's stage solved again from its start. A jaw or
// finger that a turning joint drives into a light box presses it with 1e4 - 1e5 N under the
// documented gains, and its Newton steps hold only at a small share of their length: at the default
// four halvings the Z1's jaw closing on a 0.1 kg box took steps that left it farther out of
// balance, the stage ended Diverged, and every stage after kept that start (247 of 250 steps).
constexpr int32_t kPressingRobotLineSearchHalvings = 10;

// The solve carried on from its last iterate, its status read as one solve's from the stage start,
// with at least `lineSearchMaxIter` halvings.
void CarryOnLonger(NewtonSolver<float>& solver, SnleProblem<float>& problem, NewtonSolverStatus<float>& result,
                   int32_t lineSearchMaxIter = 0) {
    const NewtonSolverParams own = solver.GetParams();
    NewtonSolverParams longer = own;
    longer.maxIter = int32_t(std::min<int64_t>(int64_t(own.maxIter) * (kPressingRobotIterationFactor - 1),
                                               std::numeric_limits<int32_t>::max()));
    longer.lineSearchMaxIter = std::max(own.lineSearchMaxIter, lineSearchMaxIter);
    const NewtonSolverStatus<float> first = result;
    solver.SetParams(longer);
    solver.Solve(problem, result);
    solver.SetParams(own);
    result.resNorm0 = first.resNorm0;
    result.objective0 = first.objective0;
    result.iter += first.iter;
    result.totalLineSearchIter += first.totalLineSearchIter;
    result.totalLinearIter += first.totalLinearIter;
    result.failedLinearSolves += first.failedLinearSolves;
    result.derivativeAssemblies += first.derivativeAssemblies;
    result.residualAssemblies += first.residualAssemblies;
}

// Solves a stage from its start into its result, judged as a stage ends: Diverged where its
// solution is not finite or it stopped with an actor far out of balance. A solve that leaves a
// sample past a collider pressed it deeper than the collider is thick: it is taken again from the
// stage start with those actors' contacts stiffer (and more Newton steps, which a stiffer contact
// takes to settle), so that a body meeting a thin wall stops at it; once stiffened, a solve that
// diverges is taken again stiffer too. Returns the actor and collider a sample was left past
// where no solve held the stage (the last left one past, or diverged once stiffened).
std::optional<PassedCollider> SolveStage(const IslandStage& stage) {
    Registry& registry = stage.registry;
    const CIslandDescendants& descendants = stage.descendants;
    NewtonSolver<float>& solver = stage.solver;
    SnleProblem<float>& problem = stage.problem;
    NewtonSolverStatus<float>& result = stage.result;
    const IslandStepBindings* bound = &stage.bound;
    std::optional<PassedCollider> passed;
    std::optional<PassedCollider> first;
    std::optional<int32_t> ownMaxIter;
    for (int32_t round = 0;; ++round) {
        solver.Solve(problem, result);
        // A diverged or non-finite stage hands on its starting point, never its last iterate.
        if (!AllFinite(problem.GetSolution())) {
            result.convergence = ConvergenceStatus::Diverged;
        }
        if (!ownMaxIter.has_value() && RobotPressingOnAnotherBody(registry, descendants, problem) &&
            StoppedWithAnActorFarOutOfBalance(registry, descendants, bound, problem, result)) {
            if (result.resNorm < result.resNorm0) {
                CarryOnLonger(solver, problem, result);
                if (!AllFinite(problem.GetSolution())) {
                    result.convergence = ConvergenceStatus::Diverged;
                }
            }
            // Still to end Diverged: once more from the stage start, its Newton steps shortened
            // further where they must be. Only such stages take it, so every stage that held
            // before holds as before.
            if (StoppedWithAnActorFarOutOfBalance(registry, descendants, bound, problem, result)) {
                problem.SetSolution(stage.start.ConstView(), true);
                problem.InvalidateCachedData();
                CarryOnLonger(solver, problem, result, kPressingRobotLineSearchHalvings);
                if (!AllFinite(problem.GetSolution())) {
                    result.convergence = ConvergenceStatus::Diverged;
                }
            }
        }
        if (StoppedWithAnActorFarOutOfBalance(registry, descendants, bound, problem, result)) {
            result.convergence = ConvergenceStatus::Diverged;
            result.stopReason = "An actor far out of balance";
        }
        // A stiffer solve that stopped at its cap no nearer balance than it started took its
        // Newton steps far from any solution: its iterate carries bodies at speeds no contact gave
        // them, and it holds nothing.
        if (ownMaxIter.has_value() && result.convergence == ConvergenceStatus::Stopped &&
            !(result.resNorm < result.resNorm0)) {
            result.convergence = ConvergenceStatus::Diverged;
            result.stopReason = "A stiffer solve that came no nearer balance";
        }
        const bool diverged = result.convergence == ConvergenceStatus::Diverged;
        passed = diverged ? std::nullopt : FindPassedCollider(registry, descendants);
        if (!first.has_value()) {
            first = passed;
        }
        const bool again = passed.has_value() || (ownMaxIter.has_value() && diverged);
        if (!again || round == kPassedStiffeningRounds || stage.bound.metUnusableState) {
            break;
        }
        StiffenActorsPastColliders(registry, descendants, kPassedStiffening);
        if (!ownMaxIter.has_value()) {
            ownMaxIter = solver.GetParams().maxIter;
            NewtonSolverParams longer = solver.GetParams();
            longer.maxIter = int32_t(std::min<int64_t>(int64_t(*ownMaxIter) * kPassedStiffeningIterationFactor,
                                                       std::numeric_limits<int32_t>::max()));
            solver.SetParams(longer);
        }
        problem.SetSolution(stage.start.ConstView(), true);
        problem.InvalidateCachedData();
    }
    if (ownMaxIter.has_value()) {
        UnstiffenActors(registry, descendants);
        NewtonSolverParams own = solver.GetParams();
        own.maxIter = *ownMaxIter;
        solver.SetParams(own);
        // What is read of the contacts after the step (their forces, a robot's joint loads) is of
        // the contact the user set, at the state the stiffer solve reached: its forces held the
        // stage only within it.
        problem.InvalidateCachedData();
        problem.UpdateResidual();
        if (result.convergence == ConvergenceStatus::Diverged && !passed.has_value()) {
            return first;
        }
    }
    return passed;
}

// Every status of the island's actors at `outcome` for the stage (and the step, at worst).
void SetActorStageOutcomes(Registry& registry, const CIslandDescendants& descendants, ConvergenceStatus outcome) {
    for (const entt::entity actor : descendants.actors) {
        if (auto* status = registry.try_get<CConvergenceStatus>(actor)) {
            status->stageStatus = outcome;
            status->stepStatus = std::max(status->stepStatus, outcome);
        }
    }
}

// Where the bodies of a stage that did not hold first met something: along their stage-start
// velocities over the stage (a robot driven from rest along the move its last solve reached), else
// along the robots' moves alone.
std::optional<FirstContact> FirstContactOfTheStage(const IslandStage& stage, entt::entity island, bool untouchedOnly,
                                                   IslandNewtonWork& work) {
    Registry& registry = stage.registry;
    const CIslandDescendants& descendants = stage.descendants;
    SnleProblem<float>& problem = stage.problem;
    const Matrix<float, -1, 1>& stageStart = stage.start;
    Matrix<float, -1, 1>& reached = work.reached;
    reached = problem.GetSolution();
    const bool reachedKnown = reached.Rows() == stageStart.Rows() && AllFinite(reached.ConstView());
    Matrix<float, -1, 1>& way = work.way;
    way.Resize(problem.GetDofsSize());
    way.SetZero();
    const bool predicted = PredictIslandIncrement(registry, island, way.View());
    if (!predicted) {
        way.SetZero();
    }
    if (reachedKnown) {
        AddMovesToReached(registry, descendants, stageStart.ConstView(), reached.ConstView(), way.View());
    }
    std::optional<FirstContact> met =
        MoveToFirstContact(registry, descendants, problem, stageStart, way, untouchedOnly);
    if (!met.has_value() && predicted && reachedKnown) {
        way.SetZero();
        AddMovesToReached(registry, descendants, stageStart.ConstView(), reached.ConstView(), way.View());
        met = MoveToFirstContact(registry, descendants, problem, stageStart, way, untouchedOnly);
    }
    return met;
}

// The Warning of a stage that did not hold, said once a run of them: what it could not hold and
// what the step hands on.
void WarnOfStageThatDoesNotHold(const Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                                const std::optional<PassedCollider>& passed, bool failedCarryingFastBody,
                                const std::string& reason, bool firstContact) {
    const char* handedOn = firstContact
                               ? "the step ends Diverged with its bodies where they first touched what they met, at "
                                 "their speed along it."
                               : "the step ends Diverged and keeps its start, at its velocity.";
    if (passed.has_value()) {
        WarnOfPassedCollider(registry, *passed, handedOn);
    } else if (failedCarryingFastBody) {
        TARVO_LOG(LogChannel::Warning, "A solve of an island carrying a fast body failed (%s): %s\n", reason.c_str(),
                  handedOn);
    } else {
        TARVO_LOG(LogChannel::Warning, "The solve of the island of %s did not hold (%s): %s\n",
                  NameIslandMembers(registry, island, descendants).c_str(), reason.c_str(), handedOn);
    }
}

} // namespace

bool StepIslandNewtonAsync(Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    TARVO_ASSERT_MSG(descendants.actors.size() > 0, "Empty islands should have been pruned");
    if (descendants.actors.empty()) {
        return false;
    }
    auto& stats = registry.get<CIslandSolverStats>(island);
    stats.ClearStages();
    for (const entt::entity actor : descendants.actors) {
        if (auto* status = registry.try_get<CConvergenceStatus>(actor)) {
            status->stepStatus = ConvergenceStatus::None;
        }
    }
    const SolverParams& solverParams = registry.ctx().get<CSimulationParams>();
    if (stats.work == nullptr) {
        stats.work = std::make_shared<IslandNewtonWork>();
    }
    IslandNewtonWork& work = *stats.work;
    work.freeBody.lastInBatch = false;
    // Used for this step only; an assembly or pipeline outside a step always does the contact
    // work and looks the members' components up.
    struct StepBindingsScope {
        IslandStepBindings& step;
        RunningStep outer = t_runningStep;
        ~StepBindingsScope() {
            t_runningStep = outer;
            step.inStep = false;
            step.noContactWork = false;
            step.robotsAloneOneDominatedByAHeavyLink = false;
            step.robots.contactWork = true;
        }
    } stepBindings{work.step};
    // A soft body's contact load follows its density and the scene's gravity, which may change
    // between steps; the island's task writes only its own bodies' values.
    for (const entt::entity body : descendants.softActors) {
        if (auto* own = registry.try_get<CContactOwnWeightPressure>(body)) {
            own->pressure = soft::OwnWeightPressure(registry, body);
        }
    }
    BindIslandStep(registry, island, descendants, work.step);
    PrepareApproachBodies(registry, descendants, work.approach);
    if (RefreshIslandPlan(work.step.patternSources, descendants,
                          Span<const ContactWorkComponents>(work.step.contactWork), work.plan)) {
        // A new pattern: the solver and the problem are made for it.
        work.solver.reset();
        work.problem.reset();
        work.plan.banded = PatternIsBanded(Span<const MemberBlocks>(work.step.memberBlocks), work.plan.pattern);
        work.plan.smallRobots = PatternIsSmallRobots(registry, Span<const MemberBlocks>(work.step.memberBlocks),
                                                     work.step.robots, articulated::compound::kLargestDirectlySolvedDofs);
    }
    work.step.noContactWork = HasNoContactWork(registry, Span<const ContactWorkComponents>(work.step.contactWork));
    for (articulated::compound::JointSpaceRobot& robot : work.step.robots.jointSpace) {
        articulated::compound::SettleLinkMassSpan(registry, robot);
    }
    work.step.robotsAloneOneDominatedByAHeavyLink =
        work.step.noContactWork && RobotsAloneOneDominatedByAHeavyLink(registry, descendants, work.step);
    // Robots stepped in their joint coordinates write their contact links' rows in a step with
    // contact work.
    work.step.robots.contactWork = !work.step.noContactWork;
    if (work.step.robots.contactWork) {
        FormRobotsContactRows(registry, work.step.robots, Span<const entt::entity>(descendants.actors));
    }
    work.step.inStep = true;
    t_runningStep = {&registry, island, &work.step};
    PrepareIslandNewtonWork(registry, island, descendants, solverParams, work);
    NewtonSolver<float>& solver = *work.solver;
    SnleProblem<float>* problem = work.problem.get();
    const IntegrationMethod method = IslandIntegrationMethod(registry, descendants, solverParams.integrationMethod);
    if (work.method != method) {
        work.integration = integration::MakeTimeIntegratorParams(method);
        work.method = method;
    }
    const TimeIntegratorParams& integrationParams = work.integration;

    const Span<const entt::entity> actors(descendants.actors);
    if (integrationParams.numStages <= 0) {
        // Nothing was solved: that is no success.
        for (const entt::entity actor : descendants.actors) {
            if (auto* status = registry.try_get<CConvergenceStatus>(actor)) {
                status->stageStatus = ConvergenceStatus::Diverged;
                status->stepStatus = ConvergenceStatus::Diverged;
            }
        }
        return false;
    }
    bool converged = true;
    bool keptStart = true;
    std::string keptReason;
    const int32_t n = integrationParams.numStages;
    for (int32_t s = 0; s < n; ++s) {
        CheckImplicitStage(integrationParams, s);
        SetTimeIntegratorState(registry, actors, integrationParams, s);
        if (s == 0) {
            PreFirstStage(registry, descendants, &work.step);
        }
        PreStage(registry, descendants, *problem, &work.step);
        Matrix<float, -1, 1>& stageStart = work.stageStart;
        stageStart = problem->GetSolution();

        work.step.metUnusableState = false;
        NewtonSolverStatus<float>& result = work.status;
        const IslandStage stage{registry, descendants, solver, *problem, stageStart, work.step, result};
        const std::optional<PassedCollider> passed = SolveStage(stage);
        if (passed.has_value()) {
            result.convergence = ConvergenceStatus::Diverged;
            result.stopReason = "A sample past a collider";
        }
        // A solve that could not factor its system while carrying a fast body stops nothing in the
        // air either.
        const bool failedCarryingFastBody = !passed.has_value() && result.convergence == ConvergenceStatus::Diverged &&
                                            result.failedLinearSolves > 0 &&
                                            AnyRigidBodyMovedPastItsReach(registry, descendants);
        // A solve that carried a fast body through others and stopped or converged with them in
        // each other holds nothing: later stages keep them merged.
        const bool leftInEachOther = !passed.has_value() && result.convergence != ConvergenceStatus::Diverged &&
                                     !work.step.metUnusableState &&
                                     PressedInEachOther(registry, MovingBodiesLeftInEachOther(registry, work.approach));
        if (leftInEachOther) {
            result.convergence = ConvergenceStatus::Diverged;
            result.stopReason = "Bodies left in each other";
        }
        if (work.step.metUnusableState) {
            TARVO_LOG_ERROR("An island's stage met a state it cannot use (a block without values or rows) and ends "
                            "Diverged.");
            result.convergence = ConvergenceStatus::Diverged;
        }
        // A stage that does not hold hands on its bodies where their way first met something, at
        // their speeds along it: kept at its start at the speed that carried them too far, the
        // island would meet the same stage at every step.
        std::optional<FirstContact> firstContact;
        // A solve that diverged of itself hands on a first contact only with something its bodies
        // did not touch at the stage start: a cloth already lying on the ground whose own forces the
        // solve cannot hold has met nothing.
        if (result.convergence == ConvergenceStatus::Diverged && !work.step.metUnusableState) {
            const bool untouchedOnly = !passed.has_value() && !failedCarryingFastBody && !leftInEachOther;
            firstContact = FirstContactOfTheStage(stage, island, untouchedOnly, work);
        }
        const bool warnable = passed.has_value() || failedCarryingFastBody || firstContact.has_value();
        if (warnable && !work.warnedOfPassing) {
            WarnOfStageThatDoesNotHold(registry, island, descendants, passed, failedCarryingFastBody, result.stopReason,
                                       firstContact.has_value());
        }
        if (warnable) {
            work.warnedOfPassing = true;
        } else if (result.convergence != ConvergenceStatus::Diverged) {
            work.warnedOfPassing = false;
        }
        if (result.convergence == ConvergenceStatus::Diverged && !firstContact.has_value()) {
            problem->SetSolution(stageStart.ConstView(), true);
            keptReason = result.stopReason;
        } else {
            keptStart = false;
        }
        IslandStageSolverStats record;
        record.residualNorm = result.resNorm;
        record.iterations = result.iter;
        record.convergence = int32_t(result.convergence);
        record.lineSearchIterations = result.totalLineSearchIter;
        record.failedLinearSolves = result.failedLinearSolves;
        record.derivativeAssemblies = result.derivativeAssemblies;
        record.residualAssemblies = result.residualAssemblies;
        stats.AddStage(record);
        if (result.failedLinearSolves > 0) {
            articulated::ReportFailedBlockSolves(registry, actors);
        }
        SetIslandSolutions(registry, descendants, problem->GetSolution(), &work.step);
        if (firstContact.has_value()) {
            // The state at the first contact is taken as a stage's end, then every body gets its
            // stage-start speed less what carried it into what it met; the step still says Diverged.
            SetActorStageOutcomes(registry, descendants, ConvergenceStatus::Stopped);
            PostStage(registry, descendants, &work.step);
            TakeOffSpeedIntoWhatWasMet(registry, descendants, *firstContact);
            SetActorStageOutcomes(registry, descendants, ConvergenceStatus::Diverged);
        } else {
            SetActorStageOutcomes(registry, descendants, *problem, result);
            PostStage(registry, descendants, &work.step);
        }
        if (!firstContact.has_value() && (passed.has_value() || failedCarryingFastBody)) {
            // A body kept at its start for a contact no stiffer solve held keeps its speed: it
            // stops nothing in the air. (Another Diverged stage leaves it at rest, so that the
            // next one starts from a state a solve can hold.)
            InvokeForList(registry, descendants.rigidActors,
                          [](RigidFilter, NotALink, const CTimeIntegratorState& intState,
                             const CRigidVel<TimeStep::Previous>& previousVel, CRigidVel<TimeStep::Current>& currentVel,
                             CIntegrationRigidVels& vels) {
                              rigid::KeepVelocityOfPassingStage(intState, previousVel, currentVel, vels);
                          });
        }
        if (result.convergence == ConvergenceStatus::Diverged && !firstContact.has_value() &&
            HoldsBodiesOfNodes(descendants)) {
            // A body of nodes' samples, bounding volume and contacts were the rejected iterate's:
            // what is read after the stage (queries, boxes, the next stage's start) is of the kept
            // state. (A rigid body's box follows its kept placement; an island of rigid bodies
            // keeps the rejected iterate's contacts, by which one that diverged is split.)
            CollisionDetectionPipeline<TimeStep::Current>(registry, descendants);
        }
        converged = converged && result.convergence == ConvergenceStatus::Converged;
    }
    PostLastStageLocalPipeline(registry, descendants, &work.step);
    RecordIsland(registry, descendants);
    ReportKeptStart(registry, island, descendants, keptStart, keptReason, work.keptStartSteps, work.keptStartWarned);
    return converged;
}

} // namespace tarvo::solver

namespace tarvo {

void GetIslandNewtonParams(int numDofs, const SolverParams& solverParams, NewtonSolverParams& outNewtonParams,
                           bool banded, bool smallRobots) {
    const NonLinearSolverParams& nonLinear = solverParams.nonLinearSolver;
    outNewtonParams.solverType = nonLinear.solverType;
    outNewtonParams.dResidualAssemblyPeriod = nonLinear.dResidualAssemblyPeriod;
    outNewtonParams.maxIter = nonLinear.maxIter;
    outNewtonParams.maxElapsedTimeSeconds = nonLinear.maxElapsedTimeSeconds;
    outNewtonParams.convergenceMode = nonLinear.convergenceMode;
    outNewtonParams.absTol = nonLinear.absTol;
    outNewtonParams.relTol = nonLinear.relTol;
    outNewtonParams.relStepTol = nonLinear.relStepTol;
    outNewtonParams.stopIfNoImprovement = nonLinear.stopIfNoImprovement;
    outNewtonParams.psdProjMode = nonLinear.psdProjMode;
    outNewtonParams.gradientDescentFallback = nonLinear.gradientDescentFallback;
    outNewtonParams.explosionControl = nonLinear.explosionControl;
    outNewtonParams.absDivTol = nonLinear.absDivTol;
    outNewtonParams.relDivTol = nonLinear.relDivTol;
    outNewtonParams.lineSearchType = nonLinear.lineSearchType;
    outNewtonParams.lineSearchMaxIter = nonLinear.lineSearchMaxIter;
    outNewtonParams.lineSearchAlpha = nonLinear.lineSearchAlpha;
    outNewtonParams.lineSearchWolfe1 = nonLinear.lineSearchWolfe1;
    outNewtonParams.lineSearchWolfe2 = nonLinear.lineSearchWolfe2;
    outNewtonParams.lineSearchMaxRelIncrease = nonLinear.lineSearchMaxRelIncrease;
    outNewtonParams.linearToleranceStrategy = nonLinear.linearToleranceStrategy;
    outNewtonParams.verbosity = nonLinear.verbosity;

    const ExperimentalEvalParams& experimental = solverParams.experimentalEval;
    outNewtonParams.fittedSaturationHessian = experimental.fittedSaturationHessian;
    outNewtonParams.consistencyResNorm = experimental.consistencyResNorm;
    outNewtonParams.consistencyResNormStep = experimental.consistencyResNormStep;

    // The linear solvers refuse Auto and -1: both are resolved here from the island's size. Small
    // systems are solved directly, which needs no preconditioner, and so are banded ones of any
    // size: their LDLT fills nothing outside the band. Small robots solve their own blocks in
    // double, which the island's single-precision factor would only round.
    const LinearSolverParams& linear = solverParams.linearSolver;
    KrylovSolverParams& out = outNewtonParams.linearSolver;
    out.preconditionerType = linear.preconditionerType;
    if (linear.solverType == LinearSolverType::Auto) {
        if (smallRobots && !banded) {
            out.solverType = LinearSolverType::CG;
            out.preconditionerType = PreconditionerType::PerActor;
        } else if (numDofs > 50 && !banded) {
            out.solverType = LinearSolverType::CG;
        } else {
            out.solverType = LinearSolverType::LDLT;
            out.preconditionerType = PreconditionerType::None;
        }
    } else {
        out.solverType = linear.solverType;
    }
    out.normType = linear.normType;
    out.maxIter = linear.maxIter == -1 ? std::min(numDofs, 1000) : linear.maxIter;
    out.absTol = linear.absTol;
    out.relTol = linear.relTol;
    out.relDivTol = linear.relDivTol;
    out.restartSize = linear.restartSize;
    out.abortIfNotSpd = linear.abortIfNotSpd;
    out.verbosity = linear.verbosity;
    TARVO_ASSERT_MSG(outNewtonParams.linearSolver.maxIter >= 0,
                     "Maximum number of linear solver iterations must not be negative.");
}

} // namespace tarvo
