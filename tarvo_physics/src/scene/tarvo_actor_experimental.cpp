/*
 * Provides free functions on actors for per-element soft materials, Newton-Euler inertia, mixed
 * control of articulated bodies, summed contact forces, pinning of nodes and transmissions. Most
 * of them first turn the actor pointer into a registry and an entity, through ResolveActor
 * directly or through WithEngineActor, which also refuses foreign implementations. They then check
 * that the actor is of a supported kind and pass the work to the soft, articulated or transmission
 * code. The largest, SetArticulatedForceAndTargetPose, finishes its own checks on the whole
 * request before it changes anything. Failures are reported through the error argument, and the
 * value returned with one is a neutral filler.
 */
#include "scene/tarvo_actor_impl.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>

#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/array_checks.h"
#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/isize.h"
#include "tarvo_core/utils/log_once.h"
#include "tarvo_core/materials/material_params_utils.h"
#include "tarvo_physics/tarvo_scene.h"

#include "system/tarvo_actor_convergence.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "articulated/tarvo_transmission.h"
#include "system/tarvo_differentiable.h"
#include "ecs/tarvo_ecs_utils.h"
#include "actor/tarvo_query.h"
#include "scene/tarvo_scene_impl.h"
#include "soft/tarvo_soft.h"
#include "system/tarvo_simulation.h"

namespace tarvo::experimental {
namespace {

// The registry and entity behind a handle object.
bool ResolveActor(const Actor* actor, entt::basic_registry<entt::entity>*& registry, entt::entity& entity,
                  Error& error) {
    // On a null actor the two outputs keep the values the caller gave them, so they may be used
    // only after a true result.
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
        return false;
    }
    // Reading the handle and the scene changes nothing; the interface declares them without const.
    Actor* handle = const_cast<Actor*>(actor);
    // The cast assumes that the scene is the engine's own. WithEngineActor therefore tests the
    // actor's type before it comes here.
    registry = &VerifiedCast<SceneImpl*>(handle->GetScene())->GetRegistry();
    // The entity is looked up from the handle on every call and not remembered, so an actor that
    // has since been removed shows up as an error here. Because the result is error.IsOK(), an
    // error that had failed earlier also gives false.
    entity = GetEntity(*registry, handle->GetHandle(), error);
    return error.IsOK();
}

// The elements of the actor's mesh (GetMesh numbering).
int NumMeshElements(const Actor* actor) {
    const MeshDataView mesh = const_cast<Actor*>(actor)->GetMesh();
    // Connectivity is a flat list, so 40 indices at 4 nodes per element make 10 elements. An empty
    // view would divide by zero without the test; the 0 it gives instead makes the range check in
    // GetSoftMaterialParamsField refuse every index.
    return mesh.nodesPerElement > 0 ? int(mesh.connectivity.size()) / mesh.nodesPerElement : 0;
}

} // namespace

SoftMaterialParams GetSoftMaterialParamsField(const Actor* actor, int elementIndex, Error& error) {
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    // The error is tested first, so an earlier failure stops the call before the actor is looked
    // at, even when the actor is null.
    if (!error.IsOK() || !ResolveActor(actor, registry, entity, error)) {
        return {};
    }
    if (!registry->all_of<TagSoftActor>(entity)) {
        TARVO_SET_ERROR(error, "GetSoftMaterialParamsField is only supported for soft actors.");
        return {};
    }
    // The index is checked here because the field getter below has no error argument through which
    // it could refuse.
    if (elementIndex < 0 || elementIndex >= NumMeshElements(actor)) {
        TARVO_SET_ERROR(error,
                        "Element index should be greater than or equal to zero and smaller than the number of elements.");
        return {};
    }
    SoftMaterialParams params;
    soft::GetMaterialParamsField(registry->get<CSoftMaterialParams>(entity), elementIndex, params);
    return params;
}

void SetSoftMaterialParamsField(Actor* actor, const SoftMaterialParams& params, int elementIndex, Error& error) {
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    if (!error.IsOK() || !ResolveActor(actor, registry, entity, error)) {
        return;
    }
    if (!registry->all_of<TagSoftActor>(entity)) {
        TARVO_SET_ERROR(error, "SetSoftMaterialParamsField is only supported for soft actors.");
        return;
    }
    // The element count goes along with the index, and problems come back through the error. The
    // invalidation below is skipped on failure, so a refused call does not cost the actor its
    // energy result.
    soft::SetMaterialParamsField(params, elementIndex, NumMeshElements(actor), registry->get<CSoftMaterialParams>(entity),
                                 error);
    if (!error.IsOK()) {
        return;
    }
    InvalidateActorConvergenceWeights(*registry, entity);
    // Changing even one element alters the total energy, so the query is marked stale and
    // GetElasticEnergy refuses until it is refreshed.
    if (auto* energy = registry->try_get<CQueryElasticEnergy>(entity)) {
        energy->isValid = false;
    }
}

namespace {

// The refusals of an actor that cannot be resolved; one function writes them with a full stop.
struct ResolveMessages {
    const char* null = "Invalid actor";
    const char* foreign = "Invalid actor implementation";
};

// Runs op(registry, entity) on an engine-made actor; failure when the actor is null, not the
// engine's or gone.
template <typename Result, typename Op>
Result WithEngineActor(const Actor* actor, Result failure, Error& error, const Op& op,
                       const ResolveMessages& messages = {}) {
    // The null test precedes the general error test so that a null actor is reported, and the
    // return that follows then serves both cases. op runs at most once, and only after every test
    // has passed.
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, messages.null);
    }
    if (!error.IsOK()) {
        return failure;
    }
    // This has to happen before ResolveActor, which casts the actor's scene to the engine's type
    // without offering a refusal. An Actor implemented by someone else would otherwise reach that
    // cast.
    if (dynamic_cast<const ActorInterfaceImpl*>(actor) == nullptr) {
        TARVO_SET_ERROR(error, messages.foreign);
        return failure;
    }
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    if (!ResolveActor(actor, registry, entity, error)) {
        return failure;
    }
    // The value from op is returned as it is, even if op has set the error. An op that refuses
    // must therefore choose its own failure value.
    return op(*registry, entity);
}

// Stands in for void in WithEngineActor: Result is also the type of the failure parameter, and a
// parameter cannot be of type void.
struct NoResult {};

// The tag on the actor itself, and on every link of an articulated one.
void SwitchNewtonEulerInertia(entt::basic_registry<entt::entity>& registry, entt::entity actor, bool enable) {
    // The actor itself is always included, so a rigid actor without bone handles is handled by the
    // same loop as an articulated one.
    std::vector<entt::entity> entities{actor};
    if (const auto* bones = registry.try_get<CBoneHandles>(actor)) {
        for (const ActorHandle handle : bones->value) {
            // Each link gets its own Error, so a handle that cannot be resolved trips the
            // assertion instead of failing the caller's request. Where assertions are compiled
            // out, that link is skipped and the others are still switched.
            Error error;
            const entt::entity link = GetEntity(registry, handle, error);
            TARVO_ASSERT_MSG(error.IsOK(), "%s", error.GetMessage());
            if (error.IsOK()) {
                entities.push_back(link);
            }
        }
    }
    for (const entt::entity e : entities) {
        if (enable) {
            // emplace_or_replace allows enabling twice; plain emplace requires that the entity
            // does not have the tag yet.
            registry.emplace_or_replace<TagUseNewtonEulerInertia>(e);
        } else {
            registry.remove<TagUseNewtonEulerInertia>(e);
        }
    }
}

// Shared by the setter and the getter so that both refuse the same kinds of actor.
bool HasNewtonEulerInertiaSetting(const entt::basic_registry<entt::entity>& registry, entt::entity actor) {
    return registry.any_of<TagRigidActor, TagArticulatedActor>(actor);
}

} // namespace

void EnableNewtonEulerInertia(Actor* actor, bool enable, Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        if (!HasNewtonEulerInertiaSetting(registry, e)) {
            TARVO_SET_ERROR(error, "EnableNewtonEulerInertia is only supported for rigid and articulated actors.");
            return NoResult{};
        }
        // This is a warning and not a refusal: the tag is still set below. The template keyword is
        // required because the lambda's registry has a deduced type, and without it the compiler
        // would parse the < as a comparison.
        if (enable && registry.template all_of<CActorDerivedStateInfo>(e)) {
            TARVO_LOG_ONCE(LogChannel::Warning, "Newton-Euler inertia is not supported with differentiability.");
        }
        SwitchNewtonEulerInertia(registry, e, enable);
        return NoResult{};
    });
}

// Goes through the steps of WithEngineActor by hand, because it treats a foreign actor
// differently.
bool IsNewtonEulerInertiaEnabled(const Actor* actor, Error& error) {
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
    }
    if (!error.IsOK()) {
        return false;
    }
    // A foreign object here is the caller's programming error, not a refusal.
    VerifiedCast<const ActorInterfaceImpl*>(actor);
    entt::basic_registry<entt::entity>* registry = nullptr;
    entt::entity entity = entt::null;
    if (!ResolveActor(actor, registry, entity, error)) {
        return false;
    }
    if (!HasNewtonEulerInertiaSetting(*registry, entity)) {
        TARVO_SET_ERROR(error, "IsNewtonEulerInertiaEnabled is only supported for rigid and articulated actors.");
        return false;
    }
    // Looks at the actor's own tag and not at its links. That is enough because
    // SwitchNewtonEulerInertia gives the actor and its links the same setting.
    return registry->all_of<TagUseNewtonEulerInertia>(entity);
}

namespace {

// The number of target values a control consumes.
size_t ValuesOf(ControlType type) {
    // Targets are packed without gaps, so each walk over them must advance by exactly this number.
    // For LinkPosition, DofForce, DofPosition the total is 3 + 1 + 1 = 5 and the controls start at
    // 0, 3 and 4. Count consumes nothing here and is refused later by CheckControls.
    switch (type) {
    case ControlType::DofPosition:
    case ControlType::DofForce:
        return 1;
    case ControlType::LinkPosition:
    case ControlType::LinkRotation:
        return 3;
    default:
        return 0;
    }
}

// The unit quaternion of a rotation vector (axis times angle).
Quaternion QuaternionOfRotationVector(const float* v) {
    // The vector's length is the angle. Dividing sin(theta / 2) by theta normalizes the axis in
    // the same step: (0, 0, 1.5708) gives s = 0.4502 and the quaternion (0, 0, 0.7071, 0.7071),
    // with the real part last.
    const float theta = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    if (theta > 1e-9f) {
        const float s = std::sin(0.5f * theta) / theta;
        return {v[0] * s, v[1] * s, v[2] * s, std::cos(0.5f * theta)};
    }
    // Near zero the division would become 0 / 0. There sin(theta / 2) / theta tends to 0.5 and the
    // cosine to 1, so the zero vector yields exactly the identity.
    return {0.5f * v[0], 0.5f * v[1], 0.5f * v[2], 1.0f};
}

// The pose targets within the limits the actor's own target setters apply: DOF targets and
// rotation vectors to kTargetPoseLimit, link positions to the placement limit. Forces are not
// targets and are not limited here.
bool WithinTargetLimits(Span<const float> targets, Span<const ControlType> types) {
    // Requires targets to hold exactly the sum of ValuesOf over the types, as the elements are
    // read below without a bounds check. The caller runs this only after its size check has
    // passed.
    size_t at = 0;
    for (const ControlType type : types) {
        const float limit = type == ControlType::LinkPosition ? kPlacementLimit : kTargetPoseLimit;
        if (type != ControlType::DofForce) {
            for (size_t k = at; k < at + ValuesOf(type); ++k) {
                // The limit applies to each component, not to the length of the vector, and a
                // value equal to it passes. A NaN would pass too, since comparing it gives false,
                // which is why finiteness is tested beforehand.
                if (std::abs(targets[k]) > limit) {
                    return false;
                }
            }
        }
        // Advances for forces as well; they are exempt from the limit but still occupy a place in
        // the packed array.
        at += ValuesOf(type);
    }
    return true;
}

// What the checks of SetArticulatedForceAndTargetPose found.
struct MixedControls {
    // Positions and forces share this one list, so a DOF can take one or the other but not both.
    // Links have separate lists for position and rotation, so a link may have both. jointTargeted
    // is indexed like the links and marks joints with a DOF position target; the two flags later
    // decide which kind of target is set, and forces set neither.
    std::vector<bool> dofUsed;
    std::vector<bool> linkPosition;
    std::vector<bool> linkRotation;
    std::vector<bool> jointTargeted;
    bool dofTargets = false;
    bool linkTargets = false;
};

// Step 6 of the checks: every control in order, up to the first failure.
MixedControls CheckControls(const entt::basic_registry<entt::entity>& registry, entt::entity actor, int numDofs,
                            size_t numLinks, Span<const ControlType> types, Span<const int> indices, Error& error) {
    MixedControls m;
    // Clamped because a negative count would turn into a huge size in the cast.
    m.dofUsed.assign(size_t(std::max(numDofs, 0)), false);
    m.linkPosition.assign(numLinks, false);
    m.linkRotation.assign(numLinks, false);
    m.jointTargeted.assign(numLinks, false);
    const auto dofs = articulated::compound::KinematicsOf(registry, actor).dofInfos;
    // The range test must come first, since the mark is then read by that index. A refused index
    // leaves the marks unchanged.
    const auto useDof = [&](int index) {
        if (index < 0 || index >= numDofs) {
            TARVO_SET_ERROR(error, "DOF index out of range");
        } else if (m.dofUsed[size_t(index)]) {
            TARVO_SET_ERROR(error, "DOF indices are not unique");
        } else {
            m.dofUsed[size_t(index)] = true;
        }
    };
    const auto useLink = [&](int index, std::vector<bool>& marks, const char* repeated) {
        if (index < 0 || size_t(index) >= numLinks) {
            TARVO_SET_ERROR(error, "Link index out of range");
        } else if (marks[size_t(index)]) {
            TARVO_SET_ERROR(error, repeated);
        } else {
            marks[size_t(index)] = true;
            m.linkTargets = true;
        }
    };
    // Stops at the first failure, so the error describes the earliest bad control. After a failure
    // the returned marks cover only part of the request and must not be used.
    for (size_t c = 0; c < types.size() && error.IsOK(); ++c) {
        const int index = indices[c];
        switch (types[c]) {
        case ControlType::DofPosition:
            useDof(index);
            if (error.IsOK()) {
                for (size_t j = 0; j < numLinks && j < dofs.size(); ++j) {
                    const ArticulatedDofInfo& d = dofs[j];
                    // A joint's DOFs form one run starting at its offset. With offset 6,
                    // linearSize 0 and angularSize 3 it owns DOFs 6 to 8, and DOF 9 belongs to
                    // another joint. A joint with no DOFs matches nothing.
                    if (index >= d.offset && index < d.offset + d.linearSize + d.angularSize) {
                        m.jointTargeted[j] = true;
                        // Leaves the joint search, not the switch, so dofTargets is set afterwards
                        // in either case.
                        break;
                    }
                }
                m.dofTargets = true;
            }
            break;
        case ControlType::LinkPosition:
            useLink(index, m.linkPosition, "Link position control indices are not unique");
            break;
        case ControlType::LinkRotation:
            useLink(index, m.linkRotation, "Link rotation control indices are not unique");
            break;
        case ControlType::DofForce:
            // Forces do not mark the joint as targeted, so a force may act on a joint whose link
            // has a position or rotation target.
            useDof(index);
            break;
        case ControlType::Count:
            TARVO_SET_ERROR(error, "Invalid ControlType::Count");
            break;
        default:
            break;
        }
    }
    return m;
}

} // namespace

void SetArticulatedForceAndTargetPose(Actor* actor, Span<const float> targets, Span<const ControlType> controlTypes,
                                      Span<const int> dofOrLinkIndices, Error& error) {
    WithEngineActor(
        actor, NoResult{}, error,
        [&](auto& registry, entt::entity e) {
            if (!registry.template all_of<TagArticulatedActor>(e)) {
                TARVO_SET_ERROR(error, "Not an articulated actor.");
                return NoResult{};
            }
            // The two lists are read in step by the same index from here on, so unequal lengths
            // end the call at once.
            if (controlTypes.size() != dofOrLinkIndices.size()) {
                TARVO_SET_ERROR(error, "controlTypes and dofOrLinkIndices size mismatch");
                return NoResult{};
            }
            size_t expected = 0;
            for (const ControlType type : controlTypes) {
                expected += ValuesOf(type);
            }
            if (targets.size() != expected) {
                TARVO_SET_ERROR(error, "Target size mismatch");
            }
            // The finiteness test is independent of the number of targets, but the limit test
            // indexes by control type and therefore also needs the sizes to agree, which
            // error.IsOK() stands for here.
            if (!std::all_of(targets.begin(), targets.end(), [](float v) { return std::isfinite(v); })) {
                TARVO_SET_ERROR(error, "Target values must be finite.");
            } else if (error.IsOK() && !WithinTargetLimits(targets, controlTypes)) {
                TARVO_SET_ERROR(error, kTargetPoseBeyondLimit);
            }
            if (!error.IsOK()) {
                return NoResult{};
            }
            const int numDofs = actor->GetNumDofs();
            // Internal reads report into this separate Error. A failure there would contradict
            // what has been checked already, so it is asserted and not handed to the caller.
            Error lookup;
            const size_t numLinks = actor->GetNestedLinkActors(lookup).size();
            TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
            const MixedControls m = CheckControls(registry, e, numDofs, numLinks, controlTypes, dofOrLinkIndices, error);
            // A controller is required for pose targets alone. A request made up of forces works
            // on an actor without one.
            if (error.IsOK() && (m.dofTargets || m.linkTargets) && !registry.template all_of<CControllerConstraints>(e)) {
                TARVO_SET_ERROR(error, "No pose controller.");
            }
            // Link j and joint j form a pair, and a target for each would prescribe the same
            // motion twice. The check waits until all controls are marked, so the order in which
            // they were given does not matter.
            for (size_t j = 0; j < numLinks && error.IsOK(); ++j) {
                if ((m.linkPosition[j] || m.linkRotation[j]) && m.jointTargeted[j]) {
                    TARVO_SET_ERROR(error, "Cannot have both link and joint controls on the same link-joint pair");
                }
            }
            // Last exit before anything is written: the checks above only read, so a request
            // refused up to here leaves targets and forces as they were.
            if (!error.IsOK()) {
                return NoResult{};
            }

            // Targets: the present pose (DOF form) with the DOF targets written in.
            std::vector<float> pose(size_t(std::max(numDofs, 0)), 0.0f);
            // Starting from the present pose means that DOFs without a target are asked to stay
            // where they are, instead of being driven to zero.
            actor->GetArticulatedPose(Span<float>(pose.data(), pose.size()), lookup);
            std::vector<int> forceDofs;
            std::vector<float> forces;
            size_t at = 0;
            for (size_t c = 0; c < controlTypes.size(); ++c) {
                if (controlTypes[c] == ControlType::DofPosition) {
                    // Indexing without a test is allowed because CheckControls has confirmed that
                    // the index lies below numDofs. Forces are only collected here and applied at
                    // the very end.
                    pose[size_t(dofOrLinkIndices[c])] = targets[at];
                } else if (controlTypes[c] == ControlType::DofForce) {
                    forceDofs.push_back(dofOrLinkIndices[c]);
                    forces.push_back(targets[at]);
                }
                at += ValuesOf(controlTypes[c]);
            }
            // One link target is enough to choose this branch, and DOF targets in the same request
            // are then merged in through pose. With forces alone neither branch runs, and the
            // existing targets stay as they are.
            if (m.linkTargets) {
                std::vector<TransformRT> links(numLinks);
                actor->GetLinkTransforms(Span<TransformRT>(links.data(), links.size()), lookup);
                // The packed targets are walked a second time, so the cursor has to return to the
                // start.
                at = 0;
                for (size_t c = 0; c < controlTypes.size(); ++c) {
                    // For DOF controls this number is a DOF index and not a link, so it is used
                    // only inside the two link cases.
                    const auto link = size_t(dofOrLinkIndices[c]);
                    if (controlTypes[c] == ControlType::LinkRotation) {
                        links[link].rotation = QuaternionOfRotationVector(targets.data() + at);
                    } else if (controlTypes[c] == ControlType::LinkPosition) {
                        links[link].translation = {targets[at], targets[at + 1], targets[at + 2]};
                    }
                    at += ValuesOf(controlTypes[c]);
                }
                // std::vector<bool> has no contiguous storage to view.
                const std::unique_ptr<bool[]> positions(new bool[numLinks]);
                const std::unique_ptr<bool[]> rotations(new bool[numLinks]);
                for (size_t j = 0; j < numLinks; ++j) {
                    positions[j] = m.linkPosition[j];
                    rotations[j] = m.linkRotation[j];
                }
                // The flags tell which parts of links were prescribed by the caller, as the array
                // also holds present transforms. It is passed as writable, and the result goes
                // straight to SetTargetLinkTransforms.
                articulated::compound::CombinePoseAndLinkTargets(
                    registry, e, Span<const float>(pose.data(), pose.size()),
                    Span<const bool>(positions.get(), numLinks), Span<const bool>(rotations.get(), numLinks),
                    Span<TransformRT>(links.data(), links.size()));
                articulated::compound::SetTargetLinkTransforms(
                    registry, e, Span<const TransformRT>(links.data(), links.size()), error);
                // Ownership of the target moves only after the new target has been accepted;
                // otherwise the rule would name a target that was never stored.
                if (error.IsOK()) {
                    articulated::compound::ApplyTargetOwnerRule(registry, e, TargetOwner::TargetLinkTransforms);
                }
            } else if (m.dofTargets) {
                const CArticulatedProps& props = registry.template get<CArticulatedProps>(e);
                std::vector<float> reduced(size_t(std::max(props.reducedPoseDim, 0)), 0.0f);
                // The target pose has reducedPoseDim entries, which can differ from the number of
                // DOFs. With equal sizes the values are taken over directly, otherwise they are
                // converted joint by joint from the DOF form.
                if (props.reducedPoseDim == numDofs) {
                    reduced = pose;
                } else {
                    const auto k = articulated::compound::KinematicsOf(registry, e);
                    articulated::ConvertDofsToPose(k.types, k.dofInfos, k.poseInfos,
                                                   articulated::ConstPoseVector(pose.data(), int32_t(pose.size())),
                                                   articulated::PoseVector(reduced.data(), int32_t(reduced.size())));
                }
                articulated::compound::SetTargetPose(registry, e, Span<const float>(reduced.data(), reduced.size()),
                                                     error);
                if (error.IsOK()) {
                    articulated::compound::ApplyTargetOwnerRule(registry, e, TargetOwner::TargetPose);
                }
            }
            // Covers the pose and link reads above together, since both reported into the same
            // Error.
            TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
            // Forces only after a target update that held.
            if (error.IsOK() && !forceDofs.empty()) {
                actor->SetExternalForcesOnDofs(Span<const int>(forceDofs.data(), forceDofs.size()),
                                               Span<const float>(forces.data(), forces.size()), lookup);
                TARVO_ASSERT_MSG(lookup.IsOK(), "%s", lookup.GetMessage());
            }
            return NoResult{};
        },
        {"Invalid actor.", "Invalid actor implementation."});
}

float GetContactForceWorldBatch(Span<const Actor* const> actorsA, Span<const Actor* const> actorsB, Error& error) {
    // An empty first list is a valid request with the sum 0, not an error.
    if (!error.IsOK() || actorsA.empty()) {
        return 0.0f;
    }
    float sum = 0.0f;
    for (const Actor* a : actorsA) {
        // Tested outside the inner loop, so a null entry is reported even when actorsB is empty.
        if (a == nullptr) {
            TARVO_SET_ERROR(error, "Invalid actor");
            return 0.0f;
        }
        for (const Actor* b : actorsB) {
            // The read changes nothing; the interface declares it without const.
            const NdArray<float, 3> f = const_cast<Actor*>(a)->GetContactForceFromActorWorld(b, error);
            if (!error.IsOK()) {
                // Drops the partial sum, so a failed call never returns a number that looks like a
                // result.
                return 0.0f;
            }
            // Adds the magnitudes of the pairs, so opposite forces do not cancel: (3, 4, 0) and
            // (-3, -4, 0) give 10, not 0. An actor listed twice is counted twice.
            sum += std::sqrt(f[0] * f[0] + f[1] * f[1] + f[2] * f[2]);
        }
    }
    return sum;
}

void ConstrainNodesByPosition(Actor* actor, const ActorNodePredicate& predicate, Error& error) {
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
    }
    if (!error.IsOK()) {
        return;
    }
    const ShapeHandle shape = actor->GetShape(error);
    const MeshDataView mesh = actor->GetContext()->GetShapeMesh(shape, error);
    if (!error.IsOK()) {
        return;
    }
    // Less than one coordinate triple means that there is no node to pin.
    if (mesh.coordinates.size() < 3) {
        TARVO_SET_ERROR(error, "Cannot constrain nodes: actor reference shape has no mesh.");
        return;
    }
    // The coordinates are those of the shape's mesh, moved by the root transform. The predicate
    // therefore sees the undeformed positions, and the nodes are pinned there, whatever their
    // current displacement.
    const TransformRT worldFromLocal = actor->GetRootTransform();
    // A node whose three position DOFs are pinned already keeps its pin: calling again must not
    // stack copies of the same conditions, each of which the step carries.
    const size_t numNodes = mesh.coordinates.size() / 3;
    std::vector<uint8_t> pinnedDofsOfNode(numNodes, 0);
    for (const int dof : actor->GetBoundaryConditionDofs()) {
        if (dof >= 0 && size_t(dof) / 3 < numNodes) {
            // Three DOFs per node, one bit each: DOF 7 belongs to node 2 and sets bit 1. Once DOFs
            // 6, 7 and 8 have all been seen, the node's mask is 0b111. DOFs beyond the mesh's
            // nodes are left out by the test above.
            pinnedDofsOfNode[size_t(dof) / 3] |= uint8_t(1u << (dof % 3));
        }
    }
    std::vector<int> nodes;
    std::vector<float> positions;
    for (size_t i = 0; i + 2 < mesh.coordinates.size(); i += 3) {
        const NdArray<float, 3> p =
            worldFromLocal.TransformPoint({mesh.coordinates[i], mesh.coordinates[i + 1], mesh.coordinates[i + 2]});
        // The predicate comes first in the condition, so it is called for every node, including
        // pinned ones. A node with one or two pinned DOFs still counts as free and is added with
        // all three coordinates.
        if (predicate(int(i / 3), p) && pinnedDofsOfNode[i / 3] != 0b111) {
            nodes.push_back(int(i / 3));
            positions.insert(positions.end(), p.begin(), p.end());
        }
    }
    // Uses the variant that is not persistent. If no node was selected, the call is still made,
    // with empty spans.
    actor->AddBoundaryConditionNodesWorld(Span<const int>(nodes.data(), nodes.size()),
                                          Span<const float>(positions.data(), positions.size()), error);
}

int AddLinearTransmission(Actor* actor, const LinearTransmissionParams& params, Error& error) {
    // The -1 is returned when the actor cannot be reached; otherwise the transmission code's own
    // result is passed on.
    return WithEngineActor(actor, -1, error, [&](auto& registry, entt::entity e) {
        return transmission::AddLinearTransmission(registry, e, params, error);
    });
}

int AddSpatialTendon(Actor* actor, const SpatialTendonParams& params, Error& error) {
    return WithEngineActor(actor, -1, error, [&](auto& registry, entt::entity e) {
        return transmission::AddSpatialTendon(registry, e, params, error);
    });
}

void AttachDisplacementControlActuator(Actor* actor, int transmissionIndex,
                                       const DisplacementControlActuatorParams& params, Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        // The transmission index is not examined here. It goes on unchanged with the error, as in
        // the other functions below that take one.
        transmission::AttachDisplacementControlActuator(registry, e, transmissionIndex, params, error);
        return NoResult{};
    });
}

void AttachForceControlActuator(Actor* actor, int transmissionIndex, const ForceControlActuatorParams& params,
                                Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        transmission::AttachForceControlActuator(registry, e, transmissionIndex, params, error);
        return NoResult{};
    });
}

void AttachMcKibbenActuator(Actor* actor, int transmissionIndex, const McKibbenActuatorParams& params, Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        transmission::AttachMcKibbenActuator(registry, e, transmissionIndex, params, error);
        return NoResult{};
    });
}

void SetTransmissionActuatorStateVariables(Actor* actor, int transmissionIndex, Span<const float> values,
                                           Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](auto& registry, entt::entity e) {
        transmission::SetTransmissionActuatorStateVariables(registry, e, transmissionIndex, values, error);
        return NoResult{};
    });
}

void GetTransmissionActuatorStateVariables(const Actor* actor, int transmissionIndex, Span<float> outValues,
                                           Error& error) {
    // Taking the registry as const auto& limits the lambda to const operations, although
    // WithEngineActor passes a mutable one. The other transmission getters do the same.
    WithEngineActor(actor, NoResult{}, error, [&](const auto& registry, entt::entity e) {
        transmission::GetTransmissionActuatorStateVariables(registry, e, transmissionIndex, outValues, error);
        return NoResult{};
    });
}

int GetNumTransmissionActuatorStateVariables(const Actor* actor, int transmissionIndex, Error& error) {
    // A 0 is also what an unreachable actor gives, so the caller has to look at the error to tell
    // the two apart.
    return WithEngineActor(actor, 0, error, [&](const auto& registry, entt::entity e) {
        return transmission::GetNumTransmissionActuatorStateVariables(registry, e, transmissionIndex, error);
    });
}

float GetTransmissionDisplacement(const Actor* actor, int transmissionIndex, Error& error) {
    // Zero is an ordinary displacement as well, so here too the error alone shows a failure.
    return WithEngineActor(actor, 0.0f, error, [&](const auto& registry, entt::entity e) {
        return transmission::GetTransmissionDisplacement(registry, e, transmissionIndex, error);
    });
}

void GetTransmissionDisplacementJacobian(const Actor* actor, int transmissionIndex, Span<float> outJacobian,
                                         Error& error) {
    WithEngineActor(actor, NoResult{}, error, [&](const auto& registry, entt::entity e) {
        // The result is written into the caller's span. If the actor is refused beforehand, the
        // span keeps its old contents.
        transmission::GetTransmissionDisplacementJacobian(registry, e, transmissionIndex, outJacobian, error);
        return NoResult{};
    });
}

} // namespace tarvo::experimental
