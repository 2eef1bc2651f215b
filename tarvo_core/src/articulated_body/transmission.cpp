/*
 * Couples a scalar displacement d of an articulated body to an actuator that answers with an
 * energy, a force and a stiffness. A transmission computes d for the current state and d0 for the
 * stage start, passes both through EvaluateActuator, and spreads the answer over the dofs with the
 * gradient g of d: the residual gains f g and the Hessian k g g^T. The curvature of d itself is
 * not added. LinearTransmission has a constant g, while SpatialTendon builds it from the link
 * transforms and the link Jacobian.
 */
#include "tarvo_core/articulated_body/transmission.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;

Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}
float Length(const Vec3& a) {
    return std::sqrt(Dot(a, a));
}

// p = t + rotate(q, r), written as u = 2 (q_xyz x r); p = t + r + q_w u + q_xyz x u.
Vec3 WaypointWorldPoint(const TransformRT& T, const Vec3& r) {
    // The shortcut holds for a unit quaternion. A quarter turn about z, q = (0, 0, 0.7071,
    // 0.7071), with r = (1, 0, 0) gives c = (0, 0.7071, 0), u = (0, 1.4142, 0) and qu = (-1, 0,
    // 0), so p = t + (0, 1, 0).
    const Vec3 qv{T.rotation.x, T.rotation.y, T.rotation.z};
    const Vec3 c = Cross(qv, r);
    const Vec3 u{2.0f * c[0], 2.0f * c[1], 2.0f * c[2]};
    const Vec3 qu = Cross(qv, u);
    const float w = T.rotation.w;
    return {T.translation[0] + r[0] + w * u[0] + qu[0], T.translation[1] + r[1] + w * u[1] + qu[1],
            T.translation[2] + r[2] + w * u[2] + qu[2]};
}

// Hessian += k g g^T over the leading n x n block of a column-major matrix.
void AddRankOne(float k, const float* g, int32_t n, Matrix<float, -1, -1>& H) {
    // The stride between columns is the full row count, not n, so a block smaller than the matrix
    // still lands in the right columns.
    const int32_t rows = H.Rows();
    float* data = H.Data();
    for (int32_t c = 0; c < n; ++c) {
        const float kc = k * g[c];
        // Dofs that do not move the tendon have g[c] = 0, and their whole column would gain
        // nothing. With k = 2 and g = (1, 3) the columns gain (2, 6) and (6, 18).
        if (kc == 0.0f) {
            continue;
        }
        float* column = data + size_t(c) * size_t(rows);
        for (int32_t r = 0; r < n; ++r) {
            column[r] += kc * g[r];
        }
    }
}

} // namespace

TransmissionActuator::~TransmissionActuator() = default;

// Derivative of the actuator energy with respect to the start displacement d0. Zero is right for
// an energy that does not read d0; an actuator with a damping term has to override it.
float TransmissionActuator::StartForce(float, float, float) const {
    return 0.0f;
}

// Reads the first value only. An error that is already set, or an empty span, leaves the variable
// as it was, and nothing is reported from here.
void TransmissionActuator::StoreStateVariable(Span<const float> values, const Error& error, float& variable) {
    if (error.IsOK() && values.size() >= 1) {
        variable = values[0];
    }
}

void TransmissionActuator::WriteStateVariable(float variable, Span<float> out) {
    if (out.size() >= 1) {
        out[0] = variable;
    }
}
Transmission::~Transmission() = default;

// ---- Actuators ---------------------------------------------------------------------------------

DisplacementControlActuator::DisplacementControlActuator(float targetDisplacement_, float stiffness_, float damping_,
                                                         bool allowCompressiveForce_)
    : targetDisplacement(targetDisplacement_), stiffness(stiffness_), damping(damping_),
      allowCompressiveForce(allowCompressiveForce_) {}

void DisplacementControlActuator::SetStateVariables(Span<const float> values, Error& error) {
    StoreStateVariable(values, error, targetDisplacement);
}

void DisplacementControlActuator::GetStateVariables(Span<float> out) const {
    WriteStateVariable(targetDisplacement, out);
}

// Energy, force and stiffness are successive derivatives in d with d0 held fixed, so the three
// formulas must change together. With stiffness 100, damping 2, target 0.1, d = 0.3, d0 = 0.28 and
// dt = 0.01: v = 2, e = 0.2, F = 20 + 4 = 24, the energy is 0.5 (4 + 0.08) = 2.04 and the
// stiffness is 100 + 2 / 0.01 = 300.
void DisplacementControlActuator::Evaluate(float* energy, float* force, float* stiffnessOut, float d, float d0,
                                           float dt) const {
    if (energy == nullptr && force == nullptr && stiffnessOut == nullptr) {
        return;
    }
    // The step dt is a divisor here and in the stiffness, so it must not be zero.
    const float v = (d - d0) / dt;
    const float e = d - targetDisplacement;
    const float F = stiffness * e + damping * v;
    // Positive F is tension. Without compressive force all three outputs drop to zero on the same
    // test, so that a solver does not see a stiffness without its force; F of exactly zero counts
    // as dropped.
    const bool dropped = !allowCompressiveForce && F <= 0.0f;
    if (energy != nullptr) {
        *energy = dropped ? 0.0f : 0.5f * (stiffness * e * e + dt * damping * v * v);
    }
    if (force != nullptr) {
        *force = dropped ? 0.0f : F;
    }
    if (stiffnessOut != nullptr) {
        *stiffnessOut = dropped ? 0.0f : stiffness + damping / dt;
    }
}

float DisplacementControlActuator::StartForce(float d, float d0, float dt) const {
    const float v = (d - d0) / dt;
    // Repeats the force and the drop test of Evaluate; if the two differed, this derivative would
    // belong to another energy than the one assembled.
    const float F = stiffness * (d - targetDisplacement) + damping * v;
    if (!allowCompressiveForce && F <= 0.0f) {
        return 0.0f;
    }
    // The damper's energy dt c v^2 / 2 is the only term that reads d0.
    return -damping * v;
}

// The force is stored before it is checked, so the error is the only sign of a refused value and
// the caller has to look at it.
ForceControlActuator::ForceControlActuator(float force_, bool allowCompressiveForce_, Error& error)
    : force(force_), allowCompressiveForce(allowCompressiveForce_) {
    // Written so that a NaN force is refused too.
    if (!allowCompressiveForce && !(force >= 0.0f)) {
        TARVO_SET_ERROR(error, "Actuator force must be positive");
    }
}

void ForceControlActuator::SetStateVariables(Span<const float> values, Error& error) {
    if (!error.IsOK() || values.size() < 1) {
        return;
    }
    // Checked before the store: a refused value, such as -5 for an actuator that may only pull,
    // sets the error and keeps the previous force.
    if (!allowCompressiveForce && !(values[0] >= 0.0f)) {
        TARVO_SET_ERROR(error, "Actuator force must be positive");
        return;
    }
    force = values[0];
}

void ForceControlActuator::GetStateVariables(Span<float> out) const {
    WriteStateVariable(force, out);
}

// A constant force has the linear energy force * d and no stiffness, so it adds to the objective
// and the residual but not to the Hessian. Neither d0 nor dt matters.
void ForceControlActuator::Evaluate(float* energy, float* forceOut, float* stiffness, float d, float, float) const {
    if (energy != nullptr) {
        *energy = force * d;
    }
    if (forceOut != nullptr) {
        *forceOut = force;
    }
    if (stiffness != nullptr) {
        *stiffness = 0.0f;
    }
}

// Thread length and wrap count enter the formulas only as squares, so the squares are what is
// kept. Both are divisors in Evaluate and must be nonzero.
McKibbenActuator::McKibbenActuator(float pressure_, float ambientPressure_, float threadLength, float numWraps,
                                   float deflatedStiffness_, float deflatedEquilibriumLength_)
    : pressure(pressure_), ambientPressure(ambientPressure_), threadLengthSquared(threadLength * threadLength),
      numWrapsSquared(numWraps * numWraps), deflatedStiffness(deflatedStiffness_),
      deflatedEquilibriumLength(deflatedEquilibriumLength_) {}

void McKibbenActuator::SetStateVariables(Span<const float> values, Error& error) {
    StoreStateVariable(values, error, pressure);
}

void McKibbenActuator::GetStateVariables(Span<float> out) const {
    WriteStateVariable(pressure, out);
}

void McKibbenActuator::Evaluate(float* energy, float* force, float* stiffness, float d, float, float) const {
    if (energy == nullptr && force == nullptr && stiffness == nullptr) {
        return;
    }
    // The displacement d is measured from the deflated length, while the pressure terms need the
    // full length L.
    const float L = d + deflatedEquilibriumLength;
    // Pressure below ambient is clamped to zero, which leaves only the passive spring
    // deflatedStiffness * d.
    const float P = std::max(pressure - ambientPressure, 0.0f) * (0.25f * threadLengthSquared) /
                    (3.1415927f * numWrapsSquared);
    // The pressure part is the derivative of (L^3 / threadLengthSquared - d) P, the energy below.
    // It vanishes at L = threadLength / sqrt(3): with a thread length of 1 it is 0.92 P at L = 0.8
    // and -0.25 P at L = 0.5. The test that follows is strict, so a deflated muscle at d = 0,
    // where F = 0, keeps its stiffness.
    const float F = deflatedStiffness * d + (3.0f * L * L / threadLengthSquared - 1.0f) * P;
    // A muscle only pulls.
    const bool dropped = F < 0.0f;
    if (energy != nullptr) {
        *energy = dropped ? 0.0f : (L * L * L / threadLengthSquared - d) * P + 0.5f * deflatedStiffness * d * d;
    }
    if (force != nullptr) {
        *force = dropped ? 0.0f : F;
    }
    if (stiffness != nullptr) {
        *stiffness = dropped ? 0.0f : 6.0f * L / threadLengthSquared * P + deflatedStiffness;
    }
}

// ---- Transmissions -----------------------------------------------------------------------------

bool Transmission::EvaluateActuator(float d, float d0, float dt, const AssemblyParams& params, double& objective,
                                    float& force, float& stiffness) const {
    // With nothing requested or no actuator, the outputs f and k are not written, so callers
    // initialise them to zero themselves.
    if ((!params.assembleObjective && !params.assembleResidual && !params.assembleDResidual) || actuator == nullptr) {
        return false;
    }
    float e = 0.0f;
    force = 0.0f;
    stiffness = 0.0f;
    // A null pointer tells the actuator to skip that quantity; its local value then stays at the
    // zero set above.
    actuator->Evaluate(params.assembleObjective ? &e : nullptr, params.assembleResidual ? &force : nullptr,
                       params.assembleDResidual ? &stiffness : nullptr, d, d0, dt);
    if (params.assembleObjective) {
        objective += double(e);
    }
    // With k clamped to zero or more, k g g^T is positive semidefinite whatever g is.
    if (params.assembleDResidual && params.projectPsd) {
        stiffness = std::max(stiffness, 0.0f);
    }
    // Tells the caller whether g is needed at all; the energy has already been added by then, even
    // when the answer is false. A constant force with only the Hessian requested gives k = 0 and
    // returns false, which spares a tendon its Jacobian.
    return (params.assembleResidual && force != 0.0f) || (params.assembleDResidual && stiffness != 0.0f);
}

// Each joint contributes one scalar, found at its first pose and dof offset. The joint numbers
// must index both info spans, and coefficients needs an entry for each joint.
LinearTransmission::LinearTransmission(Span<const int> joints, Span<const float> coefficients,
                                       Span<const ArticulatedDofInfo> dofInfos,
                                       Span<const ArticulatedPoseInfo> poseInfos,
                                       std::unique_ptr<TransmissionActuator> actuator_)
    : Transmission(std::move(actuator_)) {
    terms.reserve(joints.size());
    for (size_t i = 0; i < joints.size(); ++i) {
        const int j = joints[i];
        terms.push_back(Term{j, poseInfos[size_t(j)].offset, dofInfos[size_t(j)].offset, coefficients[i]});
    }
}

float LinearTransmission::Displacement(Span<const TransformRT>, Span<const float> reducedPose) const {
    float d = 0.0f;
    for (const Term& t : terms) {
        d = std::fma(t.coefficient, reducedPose[size_t(t.poseOffset)], d);
    }
    return d;
}

void LinearTransmission::DisplacementJacobian(Span<const TransformRT>, articulated::ConstJacobianView,
                                              Span<float> out) const {
    std::fill(out.begin(), out.end(), 0.0f);
    for (const Term& t : terms) {
        // Added rather than assigned, so a joint listed twice counts with the sum of its
        // coefficients; this is why out is cleared first.
        out[size_t(t.dofOffset)] += t.coefficient;
    }
}

void LinearTransmission::AddObjResDRes(Span<const TransformRT> linkTransforms,
                                       Span<const TransformRT> stageStartLinkTransforms,
                                       articulated::ConstJacobianView, Span<const float> reducedPose,
                                       Span<const float> stageStartReducedPose, float dt,
                                       const AssemblyParams& params, double& objective, Span<float> residual,
                                       Matrix<float, -1, -1>& dResidual) const {
    float f = 0.0f;
    float k = 0.0f;
    if (!EvaluateActuator(Displacement(linkTransforms, reducedPose),
                          Displacement(stageStartLinkTransforms, stageStartReducedPose), dt, params, objective, f,
                          k)) {
        return;
    }
    if (params.assembleResidual && f != 0.0f) {
        for (const Term& t : terms) {
            residual[size_t(t.dofOffset)] += f * t.coefficient;
        }
    }
    if (params.assembleDResidual && k != 0.0f) {
        // Looping over pairs of terms touches only the entries of the listed joints. A joint
        // listed twice with coefficients 2 and 3 gains k (4 + 6 + 6 + 9) = 25 k, which matches its
        // gradient of 5.
        for (const Term& a : terms) {
            for (const Term& b : terms) {
                dResidual(a.dofOffset, b.dofOffset) += k * a.coefficient * b.coefficient;
            }
        }
    }
}

SpatialTendon::SpatialTendon(Span<const RoutingElement> route, Span<const ArticulatedJointType> jointTypes,
                             Span<const NdArray<float, 3>> jointAxes, Span<const ArticulatedDofInfo> dofInfos,
                             Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                             Span<const ArticulatedRestTransform> rest, Span<const NdArray<float, 3>> centersOfMass,
                             std::unique_ptr<TransmissionActuator> actuator_)
    : Transmission(std::move(actuator_)) {
    routingElements.reserve(route.size());
    for (const RoutingElement& element : route) {
        RoutingElement stored = element;
        if (element.type == RoutingElementType::Waypoint) {
            // Stored relative to the link's centre of mass, because the point is later rotated and
            // shifted by the link transform and its lever arm is measured from that transform's
            // origin.
            stored.localPosition = Sub(element.localPosition, centersOfMass[size_t(element.index)]);
        } else {
            // One entry for each joint element, in route order. RawLength and DisplacementJacobian
            // walk this list with their own counter instead of storing an index in the element.
            jointOffsets.push_back(
                JointOffsets{poseInfos[size_t(element.index)].offset, dofInfos[size_t(element.index)].offset});
        }
        routingElements.push_back(stored);
    }
    // The rest value: the raw length at the all-zero configuration with the identity root.
    std::vector<float> dofs(size_t(articulated::GetReducedDofsSize(dofInfos)), 0.0f);
    // The pose is converted from zero dofs rather than left at zero, since a zero rotation need
    // not be stored as zeros: an identity quaternion has w = 1.
    std::vector<float> pose(size_t(articulated::GetReducedPoseSize(poseInfos)), 0.0f);
    articulated::ConvertDofsToPose(jointTypes, dofInfos, poseInfos,
                                   articulated::ConstPoseVector(dofs.data(), int32_t(dofs.size())),
                                   articulated::PoseVector(pose.data(), int32_t(pose.size())));
    std::vector<TransformRT> joints(parents.size());
    std::vector<TransformRT> links(parents.size());
    articulated::ComputeTransformsFromReducedPose(jointTypes, jointAxes, poseInfos, parents, rest, TransformRT{},
                                                  articulated::ConstPoseVector(pose.data(), int32_t(pose.size())),
                                                  Span<TransformRT>(joints.data(), joints.size()),
                                                  Span<TransformRT>(links.data(), links.size()));
    // Needs the routing elements and joint offsets to be complete, as RawLength walks both.
    // Subtracting this value makes Displacement zero at that configuration.
    restDisplacement = RawLength(Span<const TransformRT>(links.data(), links.size()),
                                 Span<const float>(pose.data(), pose.size()));
}

// Sums the straight distances between consecutive waypoints and coefficient times coordinate for
// joint elements. Two waypoints 0.5 apart, a joint with coefficient 2 at 0.1, then two waypoints
// 0.3 apart give 0.5 + 0.2 + 0.3 = 1.0.
float SpatialTendon::RawLength(Span<const TransformRT> linkTransforms, Span<const float> reducedPose) const {
    float value = 0.0f;
    bool afterWaypoint = false;
    Vec3 previous{};
    size_t joint = 0;
    for (const RoutingElement& element : routingElements) {
        if (element.type == RoutingElementType::LinearJoint) {
            value += element.coefficient * reducedPose[size_t(jointOffsets[joint++].poseOffset)];
            // A joint element breaks the chain: the gap between the waypoints on either side of it
            // is not measured.
            afterWaypoint = false;
            continue;
        }
        const Vec3 p = WaypointWorldPoint(linkTransforms[size_t(element.index)], element.localPosition);
        if (afterWaypoint) {
            value += Length(Sub(p, previous));
        }
        afterWaypoint = true;
        previous = p;
    }
    return value;
}

float SpatialTendon::Displacement(Span<const TransformRT> linkTransforms, Span<const float> reducedPose) const {
    return RawLength(linkTransforms, reducedPose) - restDisplacement;
}

// Gradient of RawLength; the rest value is constant and drops out. It has to follow the same rules
// for chains and joint elements as RawLength, or force and energy would disagree.
void SpatialTendon::DisplacementJacobian(Span<const TransformRT> linkTransforms,
                                         articulated::ConstJacobianView jacobian, Span<float> out) const {
    std::fill(out.begin(), out.end(), 0.0f);
    // Limits the dof loop to what both the Jacobian and out can hold.
    const int32_t numDofs = std::min(jacobian.Cols(), int32_t(out.size()));
    const float* J = jacobian.Data();
    const auto velocity = [&](int32_t link, int32_t column, const Vec3& lever) {
        // The Jacobian is row-major with six rows per link, three linear and then three angular.
        // With 4 columns, link 2 and column 1 start at 12 * 4 + 1 = 49, and the next components
        // are at 53 and 57.
        const float* base = J + size_t(6 * link) * size_t(jacobian.Cols()) + size_t(column);
        const size_t stride = size_t(jacobian.Cols());
        const Vec3 v{base[0], base[stride], base[2 * stride]};
        const Vec3 w{base[3 * stride], base[4 * stride], base[5 * stride]};
        // Velocity of a point off the link origin: v + w x lever, with the lever in world axes.
        const Vec3 wr = Cross(w, lever);
        return Vec3{v[0] + wr[0], v[1] + wr[1], v[2] + wr[2]};
    };
    bool afterWaypoint = false;
    Vec3 previous{};
    Vec3 previousLever{};
    int32_t previousLink = 0;
    size_t joint = 0;
    for (const RoutingElement& element : routingElements) {
        if (element.type == RoutingElementType::LinearJoint) {
            const int32_t offset = jointOffsets[joint++].dofOffset;
            if (offset >= 0 && size_t(offset) < out.size()) {
                out[size_t(offset)] += element.coefficient;
            }
            afterWaypoint = false;
            continue;
        }
        const TransformRT& T = linkTransforms[size_t(element.index)];
        const Vec3 p = WaypointWorldPoint(T, element.localPosition);
        const Vec3 lever = Sub(p, T.translation);
        if (afterWaypoint && numDofs > 0) {
            const Vec3 delta = Sub(p, previous);
            // The smallest normal float keeps coincident waypoints at n = 0.
            const float inverse = 1.0f / (Length(delta) + 1.17549435e-38f);
            const Vec3 n{delta[0] * inverse, delta[1] * inverse, delta[2] * inverse};
            for (int32_t k = 0; k < numDofs; ++k) {
                // A segment's length changes by the relative velocity of its ends along its
                // direction n. Two waypoints on the same link cancel here up to rounding, since a
                // rigid motion keeps their distance.
                out[size_t(k)] += Dot(n, Sub(velocity(element.index, k, lever), velocity(previousLink, k, previousLever)));
            }
        }
        afterWaypoint = true;
        previous = p;
        previousLever = lever;
        previousLink = element.index;
    }
}

void SpatialTendon::AddObjResDRes(Span<const TransformRT> linkTransforms,
                                  Span<const TransformRT> stageStartLinkTransforms,
                                  articulated::ConstJacobianView jacobian, Span<const float> reducedPose,
                                  Span<const float> stageStartReducedPose, float dt, const AssemblyParams& params,
                                  double& objective, Span<float> residual, Matrix<float, -1, -1>& dResidual) const {
    float f = 0.0f;
    float k = 0.0f;
    // The gradient below is built only if force or stiffness is nonzero.
    if (!EvaluateActuator(Displacement(linkTransforms, reducedPose),
                          Displacement(stageStartLinkTransforms, stageStartReducedPose), dt, params, objective, f,
                          k)) {
        return;
    }
    const int32_t n = jacobian.Cols();
    InlineFiloAllocator<1024> arena;
    // Declared after the arena, so the vector is destroyed first and returns its memory while the
    // arena still exists.
    std::vector<float, StlAllocator<float>> g(size_t(n), 0.0f, StlAllocator<float>(&arena));
    // Taken at the current transforms only: the stage start displacement is a constant in this
    // derivative.
    DisplacementJacobian(linkTransforms, jacobian, Span<float>(g.data(), g.size()));
    if (params.assembleResidual && f != 0.0f) {
        for (int32_t i = 0; i < n && size_t(i) < residual.size(); ++i) {
            residual[size_t(i)] += f * g[size_t(i)];
        }
    }
    if (params.assembleDResidual && k != 0.0f) {
        AddRankOne(k, g.data(), std::min({n, dResidual.Rows(), dResidual.Cols()}), dResidual);
    }
}

} // namespace tarvo
