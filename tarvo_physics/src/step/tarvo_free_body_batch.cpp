#include "step/tarvo_free_body_batch.h"

#include <algorithm>
#include <array>
#include <optional>
#include <cmath>

#include "tarvo_core/linear_algebra/ldlt.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/newton_solver.h"

#include "system/tarvo_actor_convergence.h"
#include "contact/tarvo_contact.h"
#include "ecs/tarvo_scene_components.h"
#include "system/tarvo_scene_recorder.h"
#include "step/tarvo_solve.h"

namespace tarvo::solver {
namespace {

constexpr int32_t kDofs = 6;
constexpr int32_t kPose = 7;

bool NewtonSettingsApply(const SolverParams& params, NewtonSolverParams& newton) {
    GetIslandNewtonParams(kDofs, params, newton);
    return newton.solverType == NonLinearSolverType::Newton && newton.dResidualAssemblyPeriod <= 1 &&
           NewtonTimeLimitNanoseconds(newton.maxElapsedTimeSeconds) <= 0 &&
           newton.convergenceMode == NonLinearSolverConvergenceMode::PerActorWeighted &&
           newton.psdProjMode == PsdProjectionMode::Always && newton.lineSearchType == LineSearchType::ResidualNorm &&
           newton.lineSearchMaxIter > 0 && !newton.checkResDRes && !newton.consistencyResNorm &&
           int32_t(newton.verbosity) <= int32_t(VerbosityLevel::Warning) &&
           newton.linearSolver.solverType == LinearSolverType::LDLT &&
           newton.linearSolver.preconditionerType == PreconditionerType::None &&
           params.integrationMethod == IntegrationMethod::BackwardEuler && !params.experimentalEval.explicitNormals;
}


// What a lane's solve reads of its body, gathered once after the stage start is formed, and what
// it writes back.
struct Lane {
    float mass = 0.0f;
    Matrix3Columns secondMoment{};
    // How far the body's points reach from its centre, for its pose spacings.
    float reach = 0.0f;
    Simd<float, 4> centerOfMass{};
    float dt = 0.0f;
    TransformRT stageStart;
    RigidBodyVel stageStartVel;
    // The inertia terms of the stage start, formed by the first assembly and used by the rest; the
    // lane's own, so the step neither reads nor writes the body's kept ones (an assembly that uses
    // those forms them anew unless they match its stage start bit for bit).
    RigidStageInertiaTerms terms;
    // Whether the body turns on the rotation group (the scene's experimental setting).
    bool onGroup = false;
    bool gravity = false;
    float weight[3] = {};
    Span<const int32_t> forceDofs;
    Span<const float> forces;
    float weights[kDofs] = {};
    // The solution as the island holds it (translation, rotation since the stage start) and the
    // absolute orientation the body has there.
    float x[kPose] = {};
    Quaternion rotation;
    // The outcome.
    bool done = false;
    ConvergenceStatus convergence = ConvergenceStatus::None;
    int32_t iterations = 0;
    int32_t lineSearchIterations = 0;
    float residualNorm = 0.0f;
    float residual[kDofs] = {};
};

float Norm(const float* v, int32_t n) {
    return std::sqrt(details::DotKernel(v, v, n));
}

bool AllFinite(const float* v, int32_t n) {
    return std::all_of(v, v + n, [](float value) { return std::isfinite(value); });
}

// The body's residual (gravity, stage inertia, external wrench, in the assembly's order) at pose
// x with orientation q, and with `hessian` its derivative, the rotational block projected.
void AssembleAt(Lane& lane, const float* x, const Quaternion& q, RigidGradient& gradient, RigidHessian* hessian) {
    TransformRT x1;
    x1.rotation = q;
    x1.translation = {x[0], x[1], x[2]};
    const Quaternion relative{x[3], x[4], x[5], x[6]};
    gradient = RigidGradient{};
    if (lane.gravity) {
        for (size_t i = 0; i < 3; ++i) {
            gradient[i] -= lane.weight[i];
        }
    }
    RigidHessian inertia{};
    RigidHessian* inertiaOut = hessian != nullptr ? &inertia : nullptr;
    if (lane.onGroup) {
        AddRigidBodyInertiaOnGroup(lane.mass, lane.secondMoment, lane.dt, x1, lane.stageStart, lane.stageStartVel,
                                   nullptr, &gradient, inertiaOut, &relative, &lane.terms);
    } else {
        AddRigidBodyInertiaFromMerit<GradTarget::CurrentState>(lane.mass, lane.secondMoment, lane.dt, x1,
                                                               lane.stageStart, lane.stageStartVel, nullptr, &gradient,
                                                               inertiaOut, &relative, &lane.terms);
    }
    if (hessian != nullptr) {
        *hessian = RigidHessian{};
        AddProjectedInertiaBlock(inertia, *hessian);
    }
    if (!lane.forceDofs.empty()) {
        AddRigidBodyExternalForces(x1, lane.stageStart, lane.forceDofs, lane.forces, nullptr, &gradient, &relative);
    }
}

// The pose the increment dx leads to from x: the translation added, the rotation composed on the
// left and normalised, the orientation following it (as the body's post-increment update).
void Advance(const Lane& lane, const float* x, const float* dx, float* out, Quaternion& q) {
    const Quaternion& base = lane.stageStart.rotation;
    if (std::none_of(dx, dx + kDofs, [](float v) { return v != 0.0f; })) {
        std::copy(x, x + kPose, out);
        q = Quaternion{x[3], x[4], x[5], x[6]} * rigid::NormalizeQuaternion(base);
        return;
    }
    const Quaternion r =
        rigid::NormalizeQuaternion(rigid::ExpRotation({dx[3], dx[4], dx[5]}) * Quaternion{x[3], x[4], x[5], x[6]});
    q = rigid::NormalizeQuaternion(r * base);
    for (int i = 0; i < 3; ++i) {
        out[i] = x[i] + dx[i];
    }
    out[3] = r.x;
    out[4] = r.y;
    out[5] = r.z;
    out[6] = r.w;
}

// The float spacing of the pose coordinates at translation x and orientation q.
void PoseSpacing(const Lane& lane, const float* x, const Quaternion& q, CActorConvergenceWeights& weights) {
    TransformRT state;
    state.rotation = q;
    state.translation = {x[0], x[1], x[2]};
    CRootTransform root;
    rigid::RigidStateToRootTransform(lane.centerOfMass, state, root.worldFromLocal);
    UpdateRigidPoseSpacing(&root, lane.reach, weights);
}

// The weighted norm of the per-actor test.
float WeightedNorm(const Lane& lane, const RigidGradient& r) {
    float weighted = 0.0f;
    for (size_t i = 0; i < size_t(kDofs); ++i) {
        weighted += lane.weights[i] * r[i] * r[i];
    }
    return std::sqrt(weighted);
}

// Solves H d = r by the dense LDL^T factorisation the island solve uses for a system this small;
// false when a pivot fails or the solution is not finite.
bool SolveLdlt(const RigidHessian& h, const RigidGradient& r, float* d) {
    float factor[kDofs * kDofs];
    for (int j = 0; j < kDofs; ++j) {
        for (int i = 0; i < kDofs; ++i) {
            factor[i + kDofs * j] = h(i, j);
        }
    }
    if (details::LdltFactorize<float, 24>(factor, kDofs, kDofs, false) != 0) {
        return false;
    }
    std::copy(r.begin(), r.end(), d);
    details::LdltSolve<float>(factor, kDofs, kDofs, d);
    return AllFinite(d, kDofs);
}

// |H v| for v the floor probe of the island solve (the body's rows are the island's, from 0): the
// residual that rounding the pose can give.
float ResidualNormFloor(const RigidHessian& h, const Matrix<float, -1, 1>& spacing) {
    if (spacing.Rows() < kDofs) {
        return 0.0f;
    }
    float v[kDofs];
    newton::FillFloorProbe(spacing.Data(), 0, kDofs, v);
    float y[kDofs];
    for (int i = 0; i < kDofs; ++i) {
        float sum = 0.0f;
        for (int j = 0; j < kDofs; ++j) {
            sum += h(i, j) * v[j];
        }
        y[i] = sum;
    }
    return newton::ResidualFloorNorm(y, kDofs);
}

// The stage's Newton solve of one lane: the island solve's loop (newton::RunNewtonLoop) and stop
// rules (newton::LoneActorStop) over the body's six rows, its residual-norm line search of
// halving trials and its explosion test. Leaves `done` unset where the island's solve would end
// at its iteration cap, find no step, blow up or fail to factorise: that solve then runs.
class LaneSolve {
public:
    LaneSolve(Lane& lane, const NewtonSolverParams& params, CActorConvergenceWeights& weights)
        : _lane(lane), _params(params), _weights(weights) {}

    // The derivative comes with the first residual: a free body that is not at rest always
    // iterates. Later residuals are the accepted trials'.
    bool Assemble(int32_t k) {
        if (k > 0) {
            return true;
        }
        AssembleAt(_lane, _lane.x, _lane.rotation, _r, &_h);
        _resNorm0 = Norm(_r.data(), kDofs);
        _resNorm = _resNorm0;
        _weighted0 = WeightedNorm(_lane, _r);
        return std::isfinite(_resNorm0);
    }

    // The stop tests: true when they end the solve.
    bool Ends(int32_t k) {
        newton::LoneActorIterate it;
        it.iter = k;
        it.weightedNorm = k == 0 ? _weighted0 : WeightedNorm(_lane, _r);
        it.weightedNorm0 = _weighted0;
        it.direction = k == 0 ? nullptr : _direction;
        it.spacing = k == 0 ? nullptr : Spacing().Data();
        it.m = kDofs;
        it.directionNorm = _directionNorm;
        const std::optional<newton::StopRule> rule =
            newton::LoneActorStop(it, _params, [this] { return Norm(_lane.x, kPose); });
        if (rule == newton::StopRule::Residual) {
            Finish(k, ConvergenceStatus::Converged);
        } else if (rule == newton::StopRule::StepTolerance) {
            Finish(k, ConvergenceStatus::Stopped);
        }
        // The iteration cap is left to the island's solve.
        return rule.has_value();
    }

    // The direction, then the line search; false where it found none.
    bool Step(int32_t k) {
        if (k > 0) {
            // The residual at this point again, with its derivative.
            AssembleAt(_lane, _lane.x, _lane.rotation, _r, &_h);
        }
        if (!SolveLdlt(_h, _r, _direction)) {
            return false;
        }
        const float floor = ResidualNormFloor(_h, Spacing());
        _directionNorm = Norm(_direction, kDofs);
        if (!LineSearch(newton::LineSearchBound(_resNorm, floor))) {
            return false;
        }
        std::copy(_trial, _trial + kPose, _lane.x);
        _lane.rotation = _trialRotation;
        _spacingCurrent = false;
        return true;
    }

    bool CheckStep(int32_t) {
        const bool exploded = newton::ResidualDiverged(_resNorm, _resNorm0, _params.relDivTol, _params.absDivTol);
        return !(_params.explosionControl && exploded) && AllFinite(_lane.x, kPose);
    }

private:
    // Trials at lineSearchAlpha^a of the full step until one's residual norm is within `bound`; a
    // direction the step tolerance calls rounding only is taken whole.
    bool LineSearch(float bound) {
        float increment[kDofs];
        for (int i = 0; i < kDofs; ++i) {
            increment[i] = -_direction[i];
        }
        const bool whole = newton::TakesWholeStep(_directionNorm, Norm(_lane.x, kPose), _params.relStepTol);
        for (int32_t a = 0; a < (whole ? 1 : _params.lineSearchMaxIter); ++a) {
            if (a > 0) {
                for (float& value : increment) {
                    value *= _params.lineSearchAlpha;
                }
            }
            Advance(_lane, _lane.x, increment, _trial, _trialRotation);
            AssembleAt(_lane, _trial, _trialRotation, _r, nullptr);
            _resNorm = Norm(_r.data(), kDofs);
            if (whole) {
                return true;
            }
            if (newton::TrialWithinBound(_resNorm, bound)) {
                _lane.lineSearchIterations += a;
                return true;
            }
        }
        return false;
    }

    // The pose spacings at the current solution, formed when a test first needs them and at the
    // end, where the island solve leaves those of its last residual.
    const Matrix<float, -1, 1>& Spacing() {
        if (!_spacingCurrent) {
            PoseSpacing(_lane, _lane.x, _lane.rotation, _weights);
            _spacingCurrent = true;
        }
        return _weights.spacing;
    }

    void Finish(int32_t iterations, ConvergenceStatus convergence) {
        Spacing();
        _lane.done = true;
        _lane.convergence = convergence;
        _lane.iterations = iterations;
        // As the per-actor test sums it.
        float sum = 0.0f;
        for (const float value : _r) {
            sum += value * value;
        }
        _lane.residualNorm = std::sqrt(sum);
        std::copy(_r.begin(), _r.end(), _lane.residual);
    }

    Lane& _lane;
    const NewtonSolverParams& _params;
    CActorConvergenceWeights& _weights;
    RigidGradient _r;
    RigidHessian _h;
    // The norm of _r, kept with it, and the first's; the first's weighted norm.
    float _resNorm = 0.0f;
    float _resNorm0 = 0.0f;
    float _weighted0 = 0.0f;
    bool _spacingCurrent = false;
    // Written by each step before a test reads them.
    float _direction[kDofs];
    float _directionNorm = 0.0f;
    float _trial[kPose];
    Quaternion _trialRotation;
};

void SolveLane(Lane& lane, const NewtonSolverParams& params, CActorConvergenceWeights& weights) {
    LaneSolve solve(lane, params, weights);
    newton::RunNewtonLoop(solve);
}

// The table of Backward Euler, the one method the batch steps: one for all bodies, so that a body's
// step reads no copy of its own. Never destroyed: a step may still run while statics go.
const TimeIntegratorParams& BackwardEulerTable() {
    static const TimeIntegratorParams* const table =
        new TimeIntegratorParams(integration::MakeTimeIntegratorParams(IntegrationMethod::BackwardEuler));
    return *table;
}

// The body's stage-start state and integrator state, formed as the island step's stage
// pipelines form them (idempotent under Backward Euler: the island's own step, should it follow,
// forms the same again).
void PrepareStage(Registry& registry, const FreeBodyIsland& island, float dt) {
    FreeBodyBinding& b = *island.body;
    b.stats->ClearStages();
    b.convergence->stepStatus = ConvergenceStatus::None;
    SetStageOfIntegratorState(BackwardEulerTable(), 0, dt, *b.intState);
    b.weights->isValid = false;
    // Backward Euler's one stage starts at the step's start: the bundles' step start and stage
    // stores, which live within the step, are neither read nor written.
    rigid::EntityPreOnlyStage(*b.inertia, *b.intState, *b.previous, *b.previousVel, *b.states, *b.vels, *b.stageStart,
                              *b.stageStartVel, *b.root, *b.current, *b.stageRotation);
    UpdateRigidConvergenceWeights(registry, *b.snle, b.info, b.inertia, b.root, *b.weights);
}

void Gather(const FreeBodyBinding& b, const Simd<float, 4>& gravity, Lane& lane) {
    lane.done = false;
    lane.convergence = ConvergenceStatus::None;
    lane.iterations = 0;
    lane.lineSearchIterations = 0;
    lane.mass = b.inertia->mass;
    lane.secondMoment = b.inertia->secondMoment;
    lane.reach = RigidPointReach(b.inertia);
    lane.centerOfMass = b.inertia->centerOfMass;
    lane.dt = b.intState->stageStepSize;
    lane.stageStart = b.stageStart->value;
    lane.stageStartVel = b.stageStartVel->value;
    lane.terms.valid = false;
    lane.gravity = b.gravity;
    for (size_t i = 0; i < 3; ++i) {
        lane.weight[i] = b.inertia->mass * gravity[i];
    }
    lane.forceDofs = Span<const int32_t>(b.externalForces->dofs.data(), b.externalForces->dofs.size());
    lane.forces = Span<const float>(b.externalForces->forces.data(), b.externalForces->forces.size());
    std::copy(b.weights->values.Data(), b.weights->values.Data() + kDofs, lane.weights);
    rigid::EntityGetSolution(DenseVectorViewOf<float>(lane.x, kPose), *b.current, *b.stageStart, b.stageRotation);
    lane.rotation = b.current->value.rotation;
}

// The lane's solution into the body, its stage's record and outcome, then its stage end and step
// end.
void WriteBack(const Lane& lane, FreeBodyBinding& b) {
    rigid::EntitySetSolution(ConstDenseVectorViewOf<float>(lane.x, kPose), *b.stageStart, *b.current,
                             b.stageRotation);
    rigid::ComputeRootTransformCurrent(*b.inertia, *b.current, *b.root);
    b.snle->fullResidual.Resize(kDofs);
    std::copy(lane.residual, lane.residual + kDofs, b.snle->fullResidual.Data());
    IslandStageSolverStats record;
    record.residualNorm = lane.residualNorm;
    record.iterations = lane.iterations;
    record.convergence = int32_t(lane.convergence);
    record.lineSearchIterations = lane.lineSearchIterations;
    b.stats->AddStage(record);
    b.convergence->stageStatus = lane.convergence;
    b.convergence->stepStatus = std::max(b.convergence->stepStatus, lane.convergence);
    // The step's end is the stage's end (Backward Euler's one final weight is exactly 1): nothing
    // goes through the stage stores.
    NdArray<float, 3> spin;
    const bool predicted = PredictedSpinOf(lane.terms, lane.stageStart, lane.stageStartVel, lane.dt, spin);
    rigid::EntityPostOnlyStage(*b.convergence, *b.intState, *b.inertia, *b.previous, *b.stageStart, *b.root, *b.current,
                               *b.currentVel, b.stageRotation, !lane.onGroup, predicted ? &spin : nullptr);
}

// The structure of a free body: a dynamic rigid body with inertia, alone in its island, no robot
// or link, no prescribed pose, no far-field distance field, every component the step reads.
bool Bind(Registry& registry, entt::entity island, entt::entity e, FreeBodyBinding& b) {
    b.stats = registry.try_get<CIslandSolverStats>(island);
    const auto* dofs = registry.try_get<CIslandDofInfo>(island);
    b.inertia = registry.try_get<CRigidBodyInertia>(e);
    b.intState = registry.try_get<CTimeIntegratorState>(e);
    b.previous = registry.try_get<CRigidState<TimeStep::Previous>>(e);
    b.previousVel = registry.try_get<CRigidVel<TimeStep::Previous>>(e);
    b.states = registry.try_get<CIntegrationRigidStates>(e);
    b.vels = registry.try_get<CIntegrationRigidVels>(e);
    b.stageStart = registry.try_get<CRigidState<TimeStep::StageStart>>(e);
    b.stageStartVel = registry.try_get<CRigidVel<TimeStep::StageStart>>(e);
    b.root = registry.try_get<CRootTransform>(e);
    b.current = registry.try_get<CRigidState<TimeStep::Current>>(e);
    b.currentVel = registry.try_get<CRigidVel<TimeStep::Current>>(e);
    b.stageRotation = registry.try_get<CRigidStageRotation>(e);
    b.convergence = registry.try_get<CConvergenceStatus>(e);
    b.weights = registry.try_get<CActorConvergenceWeights>(e);
    b.snle = registry.try_get<CActorSnle>(e);
    b.info = registry.try_get<CActorDofInfo>(e);
    b.externalForces = registry.try_get<CExternalForces>(e);
    b.dirichlet = registry.try_get<CDirichletBC<float>>(e);
    const auto* offset = registry.try_get<CDofOffset>(e);
    b.contactWork = LookUpContactWorkComponents(registry, e);
    b.gravity = registry.all_of<TagUseGravity>(e);
    const bool components = b.stats != nullptr && dofs != nullptr && b.inertia != nullptr && b.intState != nullptr &&
                            b.previous != nullptr && b.previousVel != nullptr && b.states != nullptr &&
                            b.vels != nullptr && b.stageStart != nullptr && b.stageStartVel != nullptr &&
                            b.root != nullptr && b.current != nullptr && b.currentVel != nullptr &&
                            b.stageRotation != nullptr && b.convergence != nullptr && b.weights != nullptr &&
                            b.snle != nullptr && b.info != nullptr && b.externalForces != nullptr &&
                            b.dirichlet != nullptr && offset != nullptr;
    if (!components) {
        return false;
    }
    const bool layout = dofs->dofsSize == kDofs && dofs->solutionSize == kPose && b.info->dofsSize == kDofs &&
                        offset->dofsOffset == 0 && offset->poseOffset == 0 && b.snle->useInSolver;
    const bool kind =
        registry.all_of<TagRigidActor, TagUseInertia>(e) &&
        !registry.any_of<TagStaticActor, TagArticulatedActor, TagArticulatedLinkActor, TagCompoundActor,
                         TagUseNewtonEulerInertia, TagSoftActor, TagShellActor, TagRodActor, TagRomActor>(e) &&
        !registry.any_of<CDofPositionsBC, CRequiresFarSdfEvaluation, CDiffStateGrad>(e);
    return layout && kind;
}

// An island of one rigid body and nothing else.
bool IsLoneRigidBody(const CIslandDescendants& descendants) {
    return descendants.actors.size() == 1 && descendants.rigidActors.size() == 1 &&
           descendants.rigidActors[0] == descendants.actors[0] && descendants.compoundActors.empty();
}

} // namespace

std::vector<std::pair<const void*, size_t>> FreeBodyStepBlocks(const FreeBodyBinding& b) {
    std::vector<std::pair<const void*, size_t>> blocks;
    const auto add = [&blocks](const auto* component) {
        if (component != nullptr) {
            blocks.emplace_back(component, sizeof(*component));
        }
    };
    const auto addMatrix = [&blocks](const auto& m) { blocks.emplace_back(m.Data(), size_t(m.Rows()) * sizeof(float)); };
    // Storage reserved ahead is written too: all of it.
    const auto addArray = [&blocks](const auto& a) {
        blocks.emplace_back(a.data(), a.capacity() * sizeof(*a.data()));
    };
    blocks.emplace_back(&b, sizeof(b));
    if (!b.free) {
        return blocks;
    }
    // The state the island's pre-step reads first, then the stage's own state, then what the test
    // of contact work reads: where a body's blocks lie in more ranges than a footprint holds, the
    // last are left out.
    add(b.current);
    add(b.currentVel);
    add(b.previous);
    add(b.previousVel);
    add(b.root);
    add(b.stats);
    add(b.inertia);
    add(b.states);
    addArray(b.states->prevSteps);
    add(b.vels);
    addArray(b.vels->prevSteps);
    add(b.intState);
    addMatrix(b.intState->stepStartWeights);
    addMatrix(b.intState->stageWeights);
    addMatrix(b.intState->finalWeights);
    add(b.weights);
    addMatrix(b.weights->values);
    addMatrix(b.weights->spacing);
    add(b.contactWork.asyncPartners);
    add(b.contactWork.syncPartners);
    add(b.contactWork.asyncPotential);
    add(b.contactWork.syncPotential);
    add(b.contactWork.asyncRecords);
    add(b.contactWork.syncRecords);
    add(b.contactWork.collidingJacobians);
    add(b.contactWork.colliderJacobians);
    add(b.dirichlet);
    addArray(b.stats->stages);
    add(b.stageStart);
    add(b.stageStartVel);
    add(b.stageRotation);
    add(b.convergence);
    add(b.snle);
    addMatrix(b.snle->fullResidual);
    add(b.info);
    add(b.externalForces);
    return blocks;
}

bool FreeBodyBatchApplies(const Registry& registry) {
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    if (simulation == nullptr || registry.ctx().contains<TagSceneRecordingEnabled>()) {
        return false;
    }
    NewtonSolverParams newton;
    return NewtonSettingsApply(*simulation, newton);
}

bool FreeBodyBindingHolds(const Registry& registry, const CIslandDescendants& descendants,
                          const FreeBodyBinding& binding) {
    return IsLoneRigidBody(descendants) && binding.free && binding.actor == descendants.actors[0] &&
           binding.mark.Holds(registry);
}

void PreStepHeldFreeBody(FreeBodyBinding& binding) {
    // As the rigid actors' pre-step does for a body without prescribed poses (the binding holds
    // only such bodies, and while it holds none gains them).
    CopyDirichletConditions(nullptr, *binding.dirichlet);
}

bool BindFreeBody(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                  FreeBodyBinding& binding) {
    if (!IsLoneRigidBody(descendants)) {
        return false;
    }
    const entt::entity actor = descendants.actors[0];
    if (!binding.mark.Holds(registry) || binding.actor != actor) {
        binding.actor = actor;
        binding.free = Bind(registry, island, actor, binding);
        binding.mark.Set(registry);
    }
    if (!binding.free || !binding.dirichlet->poseIndices.empty() || !binding.dirichlet->dofIndices.empty()) {
        return false;
    }
    return HasNoContactWork(registry, Span<const ContactWorkComponents>(&binding.contactWork, 1));
}

void StepFreeBodies(Registry& registry, Span<FreeBodyIsland> islands) {
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    NewtonSolverParams newton;
    if (simulation == nullptr || !NewtonSettingsApply(*simulation, newton)) {
        for (FreeBodyIsland& island : islands) {
            island.done = false;
        }
        return;
    }
    const Simd<float, 4> gravity = registry.ctx().get<CSceneGravity>().value;
    const float dt = float(registry.ctx().get<CSceneTime>()._deltaSeconds);
    std::array<Lane, kFreeBodyLanes> lanes;
    const size_t count = std::min(islands.size(), size_t(kFreeBodyLanes));
    // Every stage prepared and gathered, then every lane solved, then every result written.
    for (size_t i = 0; i < count; ++i) {
        PrepareStage(registry, islands[i], dt);
        Gather(*islands[i].body, gravity, lanes[i]);
        lanes[i].onGroup = simulation->experimentalEval.rotationOnGroup;
    }
    for (size_t i = 0; i < count; ++i) {
        Lane& lane = lanes[i];
        // A stage of no positive finite length has no inertia to solve with.
        if (std::isfinite(lane.dt) && lane.dt > 0.0f) {
            SolveLane(lane, newton, *islands[i].body->weights);
        }
    }
    for (size_t i = 0; i < count; ++i) {
        FreeBodyBinding& b = *islands[i].body;
        islands[i].done = lanes[i].done;
        if (lanes[i].done) {
            WriteBack(lanes[i], b);
        }
        b.lastInBatch = lanes[i].done;
    }
    for (size_t i = count; i < islands.size(); ++i) {
        islands[i].done = false;
    }
}

} // namespace tarvo::solver
