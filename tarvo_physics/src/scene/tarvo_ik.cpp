/*
 * Turns inverse-kinematics goals into pivot constraints of a scene and solves them with one static
 * step. Construction takes over the scene, applies default solver settings and strips gravity,
 * friction and joint inertia, so that the constraints decide the pose. Targets are kept in two
 * maps keyed by actor handle, one for positions and one for rotations, and both kinds go through
 * the same add and clear helpers. A solve needs at least one target; it steps the scene, then
 * measures each mapped constraint against the tolerance of its kind. Errors travel through the
 * caller's Error object, and an error already set on entry stops the target and solve calls from
 * changing the scene.
 */
#include "scene/tarvo_ik.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"

#include "scene/tarvo_context_impl.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo {

namespace {

// Whether every actor of the scene is rigid or articulated (links count as rigid).
bool HoldsOnlyRigidAndArticulated(Scene& scene) {
    // Starts true, so a scene without actors passes.
    bool only = true;
    scene.ForEachActor([&only](Actor* actor) {
        const ActorType type = actor->GetType();
        only = only && (type == ActorType::Articulated || type == ActorType::Rigid);
    });
    return only;
}

} // namespace

// The destructor destroys the scene exactly when _scene has been set, so the point of that
// assignment decides who owns the scene after an early return.
IKSolverImpl::IKSolverImpl(Scene* scene, Error& error) {
    if (scene == nullptr) {
        TARVO_SET_ERROR(error, "Cannot create an IKSolver without a Scene");
        return;
    }
    if (!error.IsOK()) {
        return;
    }
    _scene = static_cast<SceneImpl*>(scene);
    if (!HoldsOnlyRigidAndArticulated(*_scene)) {
        TARVO_SET_ERROR(error, "Cannot create an IKSolver with non-articulated or non-rigid actors");
        return;
    }
    // Both calls go through _scene, so they have to come after it is set and its actors are
    // accepted.
    SetSolverParams(experimental::IKSolverParams{});
    ConfigureScene();
}

// The scene becomes a static problem once: nothing but the targets pulls on the actors. Actors
// added later are left as they come (SolveIK refuses other kinds than rigid and articulated).
void IKSolverImpl::ConfigureScene() {
    _scene->SetGravity({0.0f, 0.0f, 0.0f});
    _scene->SetForceSingleIsland(true);
    auto& registry = _scene->GetRegistry();
    // The parameters are edited in place in the registry, which reaches the contact records that
    // exist at this moment.
    for (const entt::entity entity : registry.view<ContactParams>()) {
        ContactParams& contact = registry.get<ContactParams>(entity);
        contact.viscousFrictionCoefficient = 0.0f;
        contact.coulombFrictionCoefficient = 0.0f;
    }
    _scene->ForEachActor([](Actor* actor) {
        if (actor->GetType() != ActorType::Articulated) {
            return;
        }
        Error error;
        const size_t joints = actor->GetArticulatedJointFrictionParams(error).size();
        // The arena is declared before both vectors and so outlives them. The inner blocks end the
        // friction vector's life before the inertia vector takes its storage from the same arena.
        InlineFiloAllocator<6144> arena;
        {
            std::vector<ArticulatedJointFrictionParams, StlAllocator<ArticulatedJointFrictionParams>> friction(
                joints, ArticulatedJointFrictionParams{}, StlAllocator<ArticulatedJointFrictionParams>(&arena));
            for (ArticulatedJointFrictionParams& joint : friction) {
                joint.viscous = 0.0f;
                joint.coulomb = 0.0f;
                joint.falloffVel = 0.0f;
                joint.stictionExtra = 0.0f;
                joint.stribeckVel = 0.0f;
            }
            actor->SetArticulatedJointFrictionParams(
                Span<const ArticulatedJointFrictionParams>(friction.data(), friction.size()), error);
        }
        {
            // One zero per joint, with the joint count taken from the friction parameters above.
            std::vector<float, StlAllocator<float>> inertia(joints, 0.0f, StlAllocator<float>(&arena));
            actor->SetArticulatedJointInertiaParams(Span<const float>(inertia.data(), inertia.size()), error);
        }
        TARVO_ASSERT_MSG(error.IsOK(), "error.IsOK()");
    });
}

IKSolverImpl::~IKSolverImpl() {
    if (_scene == nullptr) {
        return;
    }
    // Constraints go first, while their scene still exists; the scene is destroyed last, through
    // the context it reports.
    for (const TargetMap* targets : {&_positionTargets, &_rotationTargets}) {
        for (const auto& [actor, constraint] : *targets) {
            _scene->DestroyConstraint(constraint);
        }
    }
    _positionTargets.clear();
    _rotationTargets.clear();
    static_cast<ContextImpl*>(_scene->GetContext())->DestroyScene(_scene);
}

void IKSolverImpl::SetSolverParams(const experimental::IKSolverParams& params) {
    // Starts from the scene's current settings, so those not assigned below keep their values.
    SolverParams settings = _scene->GetSolverParams();
    NonLinearSolverParams& newton = settings.nonLinearSolver;
    newton.maxIter = params.maxIter;
    newton.verbosity = params.verbosity;
    newton.absTol = params.absTol;
    newton.relTol = params.relTol;
    newton.lineSearchMaxIter = params.lineSearchMaxIter;
    newton.maxElapsedTimeSeconds = params.maxElapsedTimeSeconds;
    // Fixed here whatever the caller passes, since the IK parameters carry no line search type.
    newton.lineSearchType = LineSearchType::Armijo;
    Error error;
    _scene->SetSolverParams(settings, error);
    if (!error.IsOK()) {
        // No error parameter to report through: the solver keeps all its earlier settings.
        TARVO_LOG_ERROR("The inverse-kinematics solver settings were refused and nothing changed: %s",
                        error.GetMessage());
        return;
    }
    // Stored only once the scene has accepted the rest, so tolerances and scene settings change
    // together or not at all.
    _positionTolerance = params.positionTolerance;
    _rotationTolerance = params.rotationTolerance;
}

experimental::IKSolverParams IKSolverImpl::GetSolverParams() const {
    const NonLinearSolverParams newton = _scene->GetSolverParams().nonLinearSolver;
    experimental::IKSolverParams params;
    params.maxIter = newton.maxIter;
    params.verbosity = newton.verbosity;
    params.absTol = newton.absTol;
    params.relTol = newton.relTol;
    // The scene knows nothing of these two tolerances, so they come from the solver's own fields.
    params.positionTolerance = _positionTolerance;
    params.rotationTolerance = _rotationTolerance;
    params.lineSearchMaxIter = newton.lineSearchMaxIter;
    params.maxElapsedTimeSeconds = newton.maxElapsedTimeSeconds;
    return params;
}

namespace {

// Only records an error; the caller has to test it afterwards. A weight of zero is accepted.
void CheckTarget(ActorHandle actor, float weight, Error& error) {
    if (actor.value == 0) {
        TARVO_SET_ERROR(error, "Actor handle is invalid");
    }
    if (weight < 0.0f) {
        TARVO_SET_ERROR(error, "Weight must not be negative");
    }
}

} // namespace

// The target's constraint replaces the actor's earlier one of the same kind; `create` makes it in
// the scene from the record.
template <typename Params, typename Create>
Constraint* IKSolverImpl::AddTarget(TargetMap& targets, Params params, float weight, Error& error, Create create) {
    CheckTarget(params.actor, weight, error);
    // Does nothing when the check above has set an error, so a refused request leaves the earlier
    // target in place. Once past it, the earlier constraint is gone even if creating the new one
    // fails.
    ClearTarget(targets, params.actor, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    params.stiffness = weight;
    params.damping = 0.0f;
    params.saturation = -1.0f;
    Constraint* constraint = create(params, error);
    if (!error.IsOK() || constraint == nullptr) {
        return nullptr;
    }
    // One entry per actor and kind: creating a target for handle 7 with weight 1 and then again
    // with weight 5 leaves a single constraint of stiffness 5. The returned pointer is valid until
    // that target is replaced or cleared, or the solver is destroyed.
    targets[params.actor.value] = constraint;
    return constraint;
}

Constraint* IKSolverImpl::CreatePositionTarget(ActorHandle actor, NdArray<float, 3> localPosition,
                                               NdArray<float, 3> targetPosition, float weight, Error& error) {
    RigidPivotPositionConstraintParams params;
    params.targetPosition = targetPosition;
    params.localPosition = localPosition;
    params.actor = actor;
    return AddTarget(_positionTargets, params, weight, error, [this](const auto& made, Error& e) {
        return _scene->CreateRigidPivotPositionConstraint(made, e);
    });
}

Constraint* IKSolverImpl::CreateRotationTarget(ActorHandle actor, NdArray<float, 3> localRotation,
                                               NdArray<float, 3> targetRotation, float weight, Error& error) {
    RigidPivotRotationConstraintParams params;
    params.targetRotation = targetRotation;
    params.localRotation = localRotation;
    params.actor = actor;
    return AddTarget(_rotationTargets, params, weight, error, [this](const auto& made, Error& e) {
        return _scene->CreateRigidPivotRotationConstraint(made, e);
    });
}

void IKSolverImpl::ClearTarget(TargetMap& targets, ActorHandle actor, Error& error) {
    if (actor.value == 0) {
        TARVO_SET_ERROR(error, "Actor handle is invalid");
    }
    // Covers both the invalid handle above and an error the caller brought in.
    if (!error.IsOK()) {
        return;
    }
    const auto found = targets.find(actor.value);
    // Clearing an actor that has no target is not an error.
    if (found == targets.end()) {
        return;
    }
    _scene->DestroyConstraint(found->second);
    targets.erase(found);
}

void IKSolverImpl::ClearPositionTarget(ActorHandle actor, Error& error) {
    ClearTarget(_positionTargets, actor, error);
}

void IKSolverImpl::ClearRotationTarget(ActorHandle actor, Error& error) {
    ClearTarget(_rotationTargets, actor, error);
}

bool IKSolverImpl::SolveIK(Error& error) {
    if (!error.IsOK()) {
        return false;
    }
    if (_positionTargets.empty() && _rotationTargets.empty()) {
        TARVO_SET_ERROR(error, "We cannot solve an IK problem with no targets");
        return false;
    }
    // Actors the caller added since creation were never made static, and a deformable one cannot
    // take a stage of infinite length: refuse before anything moves.
    if (!HoldsOnlyRigidAndArticulated(*_scene)) {
        TARVO_SET_ERROR(error, "Cannot solve IK with non-articulated or non-rigid actors");
        return false;
    }
    // The step moves the actors whether or not the targets are then met; the poses are not
    // restored on a false result.
    _scene->StepStatic();
    bool within = true;
    const auto check = [&within](const TargetMap& targets, float tolerance) {
        // Weights play no part here, so a target of weight zero must also be within tolerance.
        for (const auto& [actor, constraint] : targets) {
            const DynamicArray<float> values = constraint->EvaluateConstraint();
            // Written so that a NaN never passes.
            for (size_t i = 0; i < values.size() && i < 3; ++i) {
                // Each component is compared on its own, not the vector's length, and the limit
                // itself passes. With a tolerance of 0.01, values of 0.004, -0.02 and 0 fail
                // because of the second.
                within = within && std::abs(values[i]) <= tolerance;
            }
        }
    };
    check(_positionTargets, _positionTolerance);
    check(_rotationTargets, _rotationTolerance);
    // False with no error set means that the solve ran but some target was missed.
    return within;
}

} // namespace tarvo
