/*
 * Creates an articulated actor's transmissions, attaches actuators to them, answers queries about
 * them and adds their forces to the actor's reduced system. An Add call validates its parameters,
 * appends to the actor's CTransmissions list and returns the slot, which the other calls take as
 * their index. A transmission starts without an actuator, so an Attach call has to come before its
 * state variables can be read or set. Failures are reported through the Error argument, with a
 * neutral return value where there is one. During assembly the list is walked once, with the
 * gradient target deciding which terms are added.
 */
#include "articulated/tarvo_transmission.h"

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "tarvo_core/articulated_body/transmission.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/log.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "shape/tarvo_shape.h"
#include "rigid/tarvo_rigid.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_snle.h"

namespace tarvo::transmission {
namespace {

const ArticulatedBodyShape::Tables& Tables(const Registry& registry, entt::entity actor) {
    return registry.get<CArticulatedBodyShape>(actor).shape->GetTables();
}

// The span borrows the container's storage without copying it, so the container must outlive the
// span and must not be resized while it is in use.
template <typename T> Span<const T> Whole(const std::vector<T>& v) {
    return Span<const T>(v.data(), v.size());
}
template <typename T> Span<const T> Whole(const DynamicArray<T>& v) {
    return Span<const T>(v.data(), v.size());
}

// The linear and angular sizes are added, so a joint with 0 + 1 or 1 + 0 passes, while a fixed
// joint (0) and a free joint (3 + 3) do not.
bool IsSingleDof(const ArticulatedDofInfo& info) {
    return info.linearSize + info.angularSize == 1;
}

bool IsFinite(const NdArray<float, 3>& v) {
    return std::isfinite(v[0]) && std::isfinite(v[1]) && std::isfinite(v[2]);
}

// The transmission at index, or null with the lookup's message.
const Transmission* Lookup(const Registry& registry, entt::entity actor, int32_t index, Error& error) {
    // This test has to come first: the get below requires the component to exist, and the code
    // counts on each articulated actor carrying a transmission list.
    if (!registry.all_of<TagArticulatedActor>(actor)) {
        TARVO_SET_ERROR(error, "Transmissions are currently only supported for articulated actors.");
        return nullptr;
    }
    const auto& list = registry.get<CTransmissions>(actor).value;
    if (index < 0 || size_t(index) >= list.size()) {
        TARVO_SET_ERROR(error, "Invalid transmission index.");
        return nullptr;
    }
    if (list[size_t(index)] == nullptr) {
        TARVO_SET_ERROR(error, "Invalid transmission at given index.");
        return nullptr;
    }
    return list[size_t(index)].get();
}

// Reuses the const lookup so that the checks and messages exist once. Casting constness away is
// legitimate here because the registry was passed in as mutable.
Transmission* Lookup(Registry& registry, entt::entity actor, int32_t index, Error& error) {
    return const_cast<Transmission*>(Lookup(std::as_const(registry), actor, index, error));
}

// The looked-up transmission's actuator, or null with the message.
const TransmissionActuator* LookupActuator(const Registry& registry, entt::entity actor, int32_t index, Error& error) {
    const Transmission* t = Lookup(registry, actor, index, error);
    if (t == nullptr) {
        return nullptr;
    }
    if (t->actuator == nullptr) {
        TARVO_SET_ERROR(error, "Transmission has no actuator attached");
        return nullptr;
    }
    return t->actuator.get();
}

// The actuator, when it has exactly count state variables.
const TransmissionActuator* LookupStateVariables(const Registry& registry, entt::entity actor, int32_t index,
                                                 size_t count, Error& error) {
    const TransmissionActuator* actuator = LookupActuator(registry, actor, index, error);
    // When the lookup already failed, the count is not examined, so the earlier message stays in
    // place and null is passed on.
    if (actuator != nullptr && count != size_t(actuator->GetNumStateVariables())) {
        TARVO_SET_ERROR(error, "Incorrect number of state variables for the transmission's actuator");
        return nullptr;
    }
    return actuator;
}

// Takes ownership of the actuator and installs it in the looked-up transmission, replacing and
// destroying a previous one. If the error is already set or the lookup fails, the new actuator is
// destroyed on return and the transmission keeps what it had.
void Attach(Registry& registry, entt::entity actor, int32_t index, std::unique_ptr<TransmissionActuator> actuator,
            Error& error) {
    if (!error.IsOK()) {
        return;
    }
    Transmission* t = Lookup(registry, actor, int32_t(index), error);
    if (t == nullptr) {
        return;
    }
    t->actuator = std::move(actuator);
}

// The slot number is the handle callers keep. It stays valid because the code here only appends to
// the list: the first transmission gets 0, the next 1.
int32_t Append(Registry& registry, entt::entity actor, std::unique_ptr<Transmission> transmission) {
    auto& list = registry.get<CTransmissions>(actor).value;
    list.push_back(std::move(transmission));
    return int32_t(list.size() - 1);
}

} // namespace

// All checks run before the append, so a refused call returns -1 and leaves the actor's list as it
// was.
int32_t AddLinearTransmission(Registry& registry, entt::entity actor, const experimental::LinearTransmissionParams& params,
                              Error& error) {
    if (!registry.all_of<TagArticulatedActor>(actor)) {
        TARVO_SET_ERROR(error, "AddLinearTransmission is currently only supported for articulated actors.");
        return -1;
    }
    if (params.jointIndices.size() != params.jointCoefficients.size()) {
        TARVO_SET_ERROR(error, "Inconsistent numbers of joints and coefficients in linear transmission parameters");
        return -1;
    }
    const auto& tables = Tables(registry, actor);
    for (const int j : params.jointIndices) {
        // The range test must precede the single-dof test, which uses the index to read the table.
        if (j < 0 || size_t(j) >= tables.jointDofInfos.size()) {
            TARVO_SET_ERROR(error, "Invalid joint index given in linear transmission parameters");
            return -1;
        }
        if (!IsSingleDof(tables.jointDofInfos[size_t(j)])) {
            TARVO_SET_ERROR(error, "Linear transmission can only be routed through single-DoF joints.");
            return -1;
        }
    }
    for (const float c : params.jointCoefficients) {
        // One NaN or infinite coefficient would spread through the displacement into the forces of
        // the whole actor, so it is stopped at creation.
        if (!std::isfinite(c)) {
            TARVO_SET_ERROR(error, "Linear transmission coefficients must be finite");
            return -1;
        }
    }
    // The final null leaves the transmission without an actuator until one of the Attach functions
    // supplies it.
    return Append(registry, actor,
                  std::make_unique<LinearTransmission>(Whole(params.jointIndices), Whole(params.jointCoefficients),
                                                       Whole(tables.jointDofInfos),
                                                       Whole(registry.get<CArticulatedJointPoseInfo>(actor).value),
                                                       nullptr));
}

// Validates in stages: each element by itself, then the waypoints against their neighbours, then
// the joints against nearby waypoints, where a mismatch merely logs a warning. The later stages
// index tables with values the first stage has already checked, so their order matters. A failure
// returns -1 with nothing appended.
int32_t AddSpatialTendon(Registry& registry, entt::entity actor, const experimental::SpatialTendonParams& params,
                         Error& error) {
    if (!registry.all_of<TagArticulatedActor>(actor)) {
        TARVO_SET_ERROR(error, "AddSpatialTendon is currently only supported for articulated actors.");
        return -1;
    }
    const auto& route = params.routingElements;
    if (route.size() == 0) {
        TARVO_SET_ERROR(error, "A spatial tendon must have at least one element");
        return -1;
    }
    const auto& tables = Tables(registry, actor);
    const auto& parents = registry.get<CArticulatedParents>(actor).value;
    const size_t numLinks = parents.size();
    const size_t numJoints = tables.jointDofInfos.size();
    for (const RoutingElement& element : route) {
        // Both checks of an element run and the first message is kept.
        Error elementError;
        if (element.type == RoutingElementType::Waypoint) {
            if (element.index < 0 || size_t(element.index) >= numLinks) {
                TARVO_SET_ERROR(elementError, "Invalid waypoint link index given in spatial tendon parameters");
            }
            if (!IsFinite(element.localPosition) && elementError.IsOK()) {
                TARVO_SET_ERROR(elementError, "Spatial tendon waypoint local position must be finite");
            }
        } else if (element.type == RoutingElementType::LinearJoint) {
            // A bad joint index returns at once rather than going through elementError, because
            // the next check would use it to read the dof table.
            if (element.index < 0 || size_t(element.index) >= numJoints) {
                TARVO_SET_ERROR(error, "Invalid joint index given in spatial tendon linear-joint element");
                return -1;
            }
            if (!IsSingleDof(tables.jointDofInfos[size_t(element.index)])) {
                TARVO_SET_ERROR(elementError,
                                "Spatial tendon linear-joint elements can only be routed through single-DoF joints.");
            }
            if (!std::isfinite(element.coefficient) && elementError.IsOK()) {
                TARVO_SET_ERROR(elementError, "Spatial tendon linear-joint coefficient must be finite");
            }
        } else {
            TARVO_SET_ERROR(elementError, "Unknown spatial tendon routing element type");
        }
        // Reports at the first faulty element, so elements further along the route are not
        // examined in that call.
        if (!elementError.IsOK()) {
            TARVO_SET_ERROR(error, elementError.GetMessage());
            return -1;
        }
    }
    const auto isWaypoint = [&](size_t i) { return route[i].type == RoutingElementType::Waypoint; };
    for (size_t i = 0; i < route.size(); ++i) {
        // A waypoint needs a waypoint directly before or after it to span a segment. The route
        // waypoint, waypoint, joint, waypoint is refused for its last element, while adding one
        // more waypoint at the end makes it valid. A route made of joints alone has nothing to
        // test here and passes.
        if (isWaypoint(i) && !((i > 0 && isWaypoint(i - 1)) || (i + 1 < route.size() && isWaypoint(i + 1)))) {
            TARVO_SET_ERROR(error,
                            "Each spatial tendon waypoint must be adjacent to another waypoint; an isolated waypoint "
                            "forms no segment");
            return -1;
        }
    }
    for (size_t i = 0; i < route.size(); ++i) {
        if (isWaypoint(i)) {
            continue;
        }
        const int j = route[i].index;
        const int parent = tables.jointParentLinks[size_t(j)];
        const int child = tables.jointChildLinks[size_t(j)];
        // For the first element i - 1 wraps round to the largest size_t, and for the last one i +
        // 1 equals the route size. Both are skipped before isWaypoint indexes the route, so the
        // order of the conditions below must be kept.
        for (const size_t n : {i - 1, i + 1}) {
            if ((i == 0 && n == i - 1) || n >= route.size() || !isWaypoint(n)) {
                continue;
            }
            const int link = route[n].index;
            // A mismatch is logged but not refused; the tendon is still created with the route as
            // given.
            if (link != parent && link != child) {
                TARVO_LOG_WARNING("Spatial tendon linear-joint element at routing index %d (joint index %d) is adjacent "
                                  "to waypoint at routing index %d (link index %d), which is on neither the joint's "
                                  "parent link (%d) nor child link (%d).\n",
                                  int(i), j, int(n), link, parent, child);
            }
        }
    }
    // Centres are collected in group-member order and handed over beside the per-link arrays, so
    // this relies on members being listed in link order.
    const auto& members = registry.get<CGroupMembers>(actor).actors;
    std::vector<NdArray<float, 3>> centersOfMass;
    centersOfMass.reserve(members.size());
    for (const entt::entity link : members) {
        const auto& c = registry.get<CRigidBodyInertia>(link).centerOfMass;
        centersOfMass.push_back({c[0], c[1], c[2]});
    }
    // The constructor receives per-link data for numLinks links, so a shorter list of centres is
    // refused before it is built.
    if (centersOfMass.size() < numLinks) {
        TARVO_SET_ERROR(error, "Articulated actor has fewer link entities than links");
        return -1;
    }
    // The joint tables are cut to their first numLinks entries, here and in the spans below, so
    // that each link is paired with one joint entry.
    const std::vector<ArticulatedJointType> jointTypes(tables.jointTypes.begin(),
                                                       tables.jointTypes.begin() + std::ptrdiff_t(numLinks));
    return Append(registry, actor,
                  std::make_unique<SpatialTendon>(
                      Whole(route), Whole(jointTypes), Span<const NdArray<float, 3>>(tables.jointAxes.data(), numLinks),
                      Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), numLinks),
                      Whole(registry.get<CArticulatedJointPoseInfo>(actor).value), Whole(parents),
                      Whole(registry.get<CArticulatedRestTransforms>(actor).value), Whole(centersOfMass), nullptr));
}

void AttachDisplacementControlActuator(Registry& registry, entt::entity actor, int32_t index,
                                       const experimental::DisplacementControlActuatorParams& params, Error& error) {
    Attach(registry, actor, index,
           std::make_unique<DisplacementControlActuator>(params.targetDisplacement, params.stiffness, params.damping,
                                                         params.allowCompressiveForce),
           error);
}

void AttachForceControlActuator(Registry& registry, entt::entity actor, int32_t index,
                                const experimental::ForceControlActuatorParams& params, Error& error) {
    // The constructor reports unacceptable parameters through error rather than by returning null.
    // Attach tests that error first, so a refused actuator is never installed and an existing one
    // stays.
    auto actuator = std::make_unique<ForceControlActuator>(params.force, params.allowCompressiveForce, error);
    Attach(registry, actor, index, std::move(actuator), error);
}

void AttachMcKibbenActuator(Registry& registry, entt::entity actor, int32_t index,
                            const experimental::McKibbenActuatorParams& params, Error& error) {
    // Each test is written to refuse a NaN as well.
    if (!(params.deflatedEquilibriumLength > 0.0f)) {
        TARVO_SET_ERROR(error, "Deflated equilibrium length must be positive");
        return;
    }
    // A comparison with NaN is false, so the negated test refuses it, whereas a plain "<= 0" would
    // let it by. Infinity does pass the comparison, hence the separate isfinite test, which shares
    // the message.
    if (!(params.deflatedStiffness > 0.0f) || !std::isfinite(params.deflatedStiffness)) {
        TARVO_SET_ERROR(error, "Deflated stiffness must be positive");
        return;
    }
    if (!(params.numWraps > 0.0f) || !std::isfinite(params.numWraps)) {
        TARVO_SET_ERROR(error, "Number of wraps must be positive");
        return;
    }
    if (!(params.threadLength > 0.0f) || !std::isfinite(params.threadLength)) {
        TARVO_SET_ERROR(error, "Thread length must be positive");
        return;
    }
    Attach(registry, actor, index,
           std::make_unique<McKibbenActuator>(params.pressure, params.ambientPressure, params.threadLength,
                                              params.numWraps, params.deflatedStiffness,
                                              params.deflatedEquilibriumLength),
           error);
}

void SetTransmissionActuatorStateVariables(Registry& registry, entt::entity actor, int32_t index,
                                           Span<const float> values, Error& error) {
    // The count must match exactly, so a short list is refused as a whole instead of setting some
    // of the variables. SetStateVariables can still report an error of its own about the values.
    if (const TransmissionActuator* actuator = LookupStateVariables(registry, actor, index, values.size(), error)) {
        const_cast<TransmissionActuator*>(actuator)->SetStateVariables(values, error);
    }
}

void GetTransmissionActuatorStateVariables(const Registry& registry, entt::entity actor, int32_t index,
                                           Span<float> out, Error& error) {
    // On any failure the out buffer is left as the caller passed it, so error has to be checked
    // before its contents are used.
    if (const TransmissionActuator* actuator = LookupStateVariables(registry, actor, index, out.size(), error)) {
        actuator->GetStateVariables(out);
    }
}

// Zero can mean a failed lookup or an actuator that has no state variables; only error tells the
// two apart.
int32_t GetNumTransmissionActuatorStateVariables(const Registry& registry, entt::entity actor, int32_t index,
                                                 Error& error) {
    const TransmissionActuator* actuator = LookupActuator(registry, actor, index, error);
    return actuator == nullptr ? 0 : actuator->GetNumStateVariables();
}

// Rebuilds the link transforms from the current reduced pose instead of reading the stored ones,
// then asks the transmission for its displacement. Zero is also a legitimate displacement, so
// callers must look at error to recognise a failure.
float GetTransmissionDisplacement(const Registry& registry, entt::entity actor, int32_t index, Error& error) {
    const Transmission* t = Lookup(registry, actor, index, error);
    if (t == nullptr) {
        return 0.0f;
    }
    const auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    const size_t numLinks = size_t(registry.get<CArticulatedProps>(actor).numLinks);
    // Up to 255 links stay on the stack; more fall back to the heap.
    InlineFiloAllocator<8192> arena;
    // The arena is declared before the vector, so the vector is destroyed first and gives its
    // memory back to an allocator that still exists.
    std::vector<TransformRT, StlAllocator<TransformRT>> links(numLinks, TransformRT{},
                                                              StlAllocator<TransformRT>(&arena));
    const Span<const float> poseSpan(pose.Data(), size_t(pose.Rows()));
    articulated::compound::GetLinkTransformsComFromPose(registry, actor, poseSpan, Span<TransformRT>(links.data(), links.size()));
    return t->Displacement(Span<const TransformRT>(links.data(), links.size()), poseSpan);
}

void GetTransmissionDisplacementJacobian(const Registry& registry, entt::entity actor, int32_t index,
                                         Span<float> out, Error& error) {
    const Transmission* t = Lookup(registry, actor, index, error);
    if (t == nullptr) {
        return;
    }
    // The result has one entry per actor dof, including dofs the transmission does not touch, so
    // the buffer must match the actor rather than the transmission's own joints. A mismatch leaves
    // it unwritten.
    if (int32_t(out.size()) != registry.get<CActorDofInfo>(actor).dofsSize) {
        TARVO_SET_ERROR(error, "Transmission displacement Jacobian size must equal Actor::GetNumDofs().");
        return;
    }
    // Forming the actor's Jacobian on first read changes none of its state.
    const auto& J = articulated::compound::CurrentJacobian(const_cast<Registry&>(registry), actor);
    t->DisplacementJacobian(Whole(registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value),
                            articulated::ConstJacobianView(J.Data(), J.Rows(), J.Cols()), out);
}

namespace {

// The Jacobian of the stage-start configuration: the start displacement's dofs.
articulated::JacobianMatrix StageStartJacobian(const Registry& registry, entt::entity actor, int32_t rows,
                                               int32_t cols) {
    const ArticulatedBodyShape::Tables& tables = Tables(registry, actor);
    const DynamicArray<int>& parents = registry.get<CArticulatedParents>(actor).value;
    const size_t numLinks = parents.size();
    articulated::JacobianMatrix J = articulated::CreateJacobianStorage(rows, cols);
    // The root, joint and link transforms are all taken at the stage start. Mixing in a current
    // one would give a Jacobian that belongs to no actual configuration.
    articulated::Jacobian(Span<const ArticulatedJointType>(tables.jointTypes.data(), numLinks), Whole(parents),
                          Span<const NdArray<float, 3>>(tables.jointAxes.data(), numLinks),
                          Span<const ArticulatedDofInfo>(tables.jointDofInfos.data(), numLinks),
                          Whole(registry.get<CArticulatedRestTransforms>(actor).value),
                          registry.get<CRootTransform>(actor).worldFromLocalStageStart,
                          Whole(registry.get<CArticulatedJointTransforms<TimeStep::StageStart>>(actor).value),
                          Whole(registry.get<CArticulatedLinkTransforms<TimeStep::StageStart>>(actor).value),
                          J.View());
    return J;
}

// The residual with respect to the start state: each actuator's derivative along the start
// displacement times that displacement's Jacobian at the stage start. Nothing reads the derived
// state, so that target gets no terms.
void AssembleStartStateTerms(const Registry& registry, entt::entity actor, const CTransmissions& list,
                             const CTimeIntegratorState& intState, CActorSnle& out) {
    // The stored Jacobian supplies just the dimensions here; the derivative itself is taken with
    // the stage-start Jacobian below.
    const auto& J = registry.get<CArticulatedJacobian>(actor).value;
    const int32_t n = int32_t(J.Cols());
    // A residual with fewer rows than the actor has dofs cannot take the terms, so nothing is
    // added.
    if (out.reducedResidual.Rows() < n) {
        return;
    }
    const auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    const auto& stageStartPose = registry.get<CArticulatedReducedPose<TimeStep::StageStart>>(actor).value;
    const auto links = Whole(registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value);
    const auto stageStartLinks = Whole(registry.get<CArticulatedLinkTransforms<TimeStep::StageStart>>(actor).value);
    const Span<const float> q(pose.Data(), size_t(pose.Rows()));
    const Span<const float> q0(stageStartPose.Data(), size_t(stageStartPose.Rows()));
    // Empty until a transmission yields a usable start force, so a step without such forces does
    // not pay for a second Jacobian.
    std::optional<articulated::JacobianMatrix> J0;
    std::vector<float> g(size_t(n), 0.0f);
    for (const auto& t : list.value) {
        if (t == nullptr || t->actuator == nullptr) {
            continue;
        }
        // The force depends on the displacement now, the displacement at the stage start and the
        // step size, so both configurations are evaluated with their own links and pose.
        const float f0 = t->actuator->StartForce(t->Displacement(links, q), t->Displacement(stageStartLinks, q0),
                                                 intState.stageStepSize);
        // A zero force would add nothing, and a non-finite one would spoil each dof its gradient
        // reaches, so both are passed over before the start Jacobian is formed.
        if (f0 == 0.0f || !std::isfinite(f0)) {
            continue;
        }
        // Built on first need and then reused, since it depends on the actor and not on the
        // transmission.
        if (!J0.has_value()) {
            J0 = StageStartJacobian(registry, actor, int32_t(J.Rows()), n);
        }
        t->DisplacementJacobian(stageStartLinks, articulated::ConstJacobianView(J0->Data(), J0->Rows(), J0->Cols()),
                                Span<float>(g.data(), g.size()));
        for (int32_t i = 0; i < n; ++i) {
            // Adds to what is already there, because several transmissions and other forces share
            // the residual. A start force of 2 with the gradient (0.5, -1) adds (1, -2).
            out.reducedResidual[i] += f0 * g[size_t(i)];
        }
    }
}

} // namespace

// Adds the actor's transmission terms to out. The current-state target can receive objective,
// residual and residual derivative; the previous-state target receives residual terms only; other
// targets get nothing. An actor with no list or an empty one returns before the pose and Jacobian
// components are read.
void AssembleTransmissionForces(const AssemblyParams& params, const Registry& registry, entt::entity actor,
                                const CTimeIntegratorState& intState, CActorSnle& out) {
    const auto* list = registry.try_get<CTransmissions>(actor);
    if (list == nullptr || list->value.size() == 0) {
        return;
    }
    if (params.gradTarget == GradTarget::PreviousState) {
        if (params.assembleResidual) {
            AssembleStartStateTerms(registry, actor, *list, intState, out);
        }
        return;
    }
    if (params.gradTarget != GradTarget::CurrentState) {
        return;
    }
    // Read as stored, unlike in GetTransmissionDisplacementJacobian, which goes through
    // CurrentJacobian. It must therefore already match the current pose and link transforms when
    // assembly starts.
    const auto& J = registry.get<CArticulatedJacobian>(actor).value;
    const auto& pose = registry.get<CArticulatedReducedPose<TimeStep::Current>>(actor).value;
    const auto& stageStartPose = registry.get<CArticulatedReducedPose<TimeStep::StageStart>>(actor).value;
    const auto links = Whole(registry.get<CArticulatedLinkTransforms<TimeStep::Current>>(actor).value);
    const auto stageStartLinks = Whole(registry.get<CArticulatedLinkTransforms<TimeStep::StageStart>>(actor).value);
    // Stands in for the matrix reference the call below requires when there is no derivative to
    // write. It is shared between calls, and it is passed only while used.assembleDResidual is
    // false.
    static Matrix<float, -1, -1> kNoDerivative;
    // The derivative storage is a variant. If it holds something other than this dense matrix
    // type, get_if returns null and the derivative is left out while the other terms are still
    // assembled.
    Matrix<float, -1, -1>* dResidual = params.assembleDResidual
                                           ? std::get_if<Matrix<float, -1, -1>>(&out.reducedDResidual)
                                           : nullptr;
    // The request is narrowed to what out can hold, in a copy because params is const. With 7 dofs
    // and a residual of 0 rows, the residual flag is turned off and the objective can still be
    // computed.
    AssemblyParams used = params;
    used.assembleDResidual = dResidual != nullptr;
    used.assembleResidual = params.assembleResidual && out.reducedResidual.Rows() >= J.Cols();
    double objective = 0.0;
    for (const auto& t : list->value) {
        // Empty slots are skipped, but a transmission without an actuator is still called here,
        // unlike in AssembleStartStateTerms.
        if (t == nullptr) {
            continue;
        }
        t->AddObjResDRes(links, stageStartLinks, articulated::ConstJacobianView(J.Data(), J.Rows(), J.Cols()),
                         Span<const float>(pose.Data(), size_t(pose.Rows())),
                         Span<const float>(stageStartPose.Data(), size_t(stageStartPose.Rows())),
                         intState.stageStepSize, used, objective,
                         Span<float>(out.reducedResidual.Data(), size_t(out.reducedResidual.Rows())),
                         dResidual != nullptr ? *dResidual : kNoDerivative);
    }
    // The sum is gathered in a local double and reaches out.objective only on request, so a
    // residual-only pass leaves the stored objective unchanged.
    if (params.assembleObjective) {
        out.objective += objective;
    }
}

} // namespace tarvo::transmission
