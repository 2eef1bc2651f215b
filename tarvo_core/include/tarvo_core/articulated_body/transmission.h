#pragma once

// Transmissions of an articulated body: maps from the body's configuration to one scalar, the
// displacement, along which an actuator acts. A linear transmission weighs single-dof joint
// coordinates; a spatial tendon is a cable routed through points fixed on links, optionally mixed
// with weighted joint coordinates. The actuator turns the displacement (and its change over the
// stage) into an energy, a force and a stiffness, which the transmission maps onto the body's
// dofs as objective, residual and Gauss-Newton Hessian terms.
//
// The classes hold no entity handles and take every input per call; their inputs are validated by
// the actor operations that build them. All operations are const and touch only their outputs.

#include <cstdint>
#include <memory>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/articulated_body/routing_element.h"
#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/allocator.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_core/utils/transform.h"

namespace tarvo {

// The law of an actuator along a transmission's displacement. Every kind has one state variable,
// its first field.
class TARVO_CORE_API TransmissionActuator {
public:
    TransmissionActuator() = default;
    TransmissionActuator(const TransmissionActuator&) = delete;
    TransmissionActuator& operator=(const TransmissionActuator&) = delete;
    virtual ~TransmissionActuator();

    // Does nothing when error already holds a failure; otherwise stores values[0].
    virtual void SetStateVariables(Span<const float> values, Error& error) = 0;
    virtual void GetStateVariables(Span<float> out) const = 0;
    virtual int32_t GetNumStateVariables() const { return 1; }
    // Writes only the outputs whose pointers are not null. d is the displacement, d0 the stage-start
    // displacement, dt the stage's step.
    virtual void Evaluate(float* energy, float* force, float* stiffness, float d, float d0, float dt) const = 0;
    // The derivative of the energy with respect to the stage-start displacement d0; 0 for a law
    // that does not read d0.
    virtual float StartForce(float d, float d0, float dt) const;

protected:
    // The single state variable's copy in and out.
    static void StoreStateVariable(Span<const float> values, const Error& error, float& variable);
    static void WriteStateVariable(float variable, Span<float> out);
};

// A penalty spring and damper pulling the displacement to its target.
class TARVO_CORE_API DisplacementControlActuator final : public TransmissionActuator {
public:
    DisplacementControlActuator(float targetDisplacement, float stiffness, float damping, bool allowCompressiveForce);
    void SetStateVariables(Span<const float> values, Error& error) override;
    void GetStateVariables(Span<float> out) const override;
    void Evaluate(float* energy, float* force, float* stiffness, float d, float d0, float dt) const override;
    float StartForce(float d, float d0, float dt) const override;

    float targetDisplacement = 0.0f;
    float stiffness = 0.0f;
    float damping = 0.0f;
    bool allowCompressiveForce = false;
};

// A constant force along the displacement (positive is tension).
class TARVO_CORE_API ForceControlActuator final : public TransmissionActuator {
public:
    // A negative force without allowCompressiveForce sets "Actuator force must be positive".
    ForceControlActuator(float force, bool allowCompressiveForce, Error& error);
    void SetStateVariables(Span<const float> values, Error& error) override;
    void GetStateVariables(Span<float> out) const override;
    void Evaluate(float* energy, float* force, float* stiffness, float d, float d0, float dt) const override;

    float force = 0.0f;
    bool allowCompressiveForce = false;
};

// A pneumatic artificial muscle; its state variable is the pressure.
class TARVO_CORE_API McKibbenActuator final : public TransmissionActuator {
public:
    McKibbenActuator(float pressure, float ambientPressure, float threadLength, float numWraps,
                     float deflatedStiffness, float deflatedEquilibriumLength);
    void SetStateVariables(Span<const float> values, Error& error) override;
    void GetStateVariables(Span<float> out) const override;
    void Evaluate(float* energy, float* force, float* stiffness, float d, float d0, float dt) const override;

    float pressure = 0.0f;
    float ambientPressure = 0.0f;
    float threadLengthSquared = 0.0f;
    float numWrapsSquared = 0.0f;
    float deflatedStiffness = 0.0f;
    float deflatedEquilibriumLength = 0.0f;
};

namespace articulated {
using ConstJacobianView = Matrix<const float, -1, -1, krylov::Direction::RowMajor, krylov::Ownership::View>;
} // namespace articulated

// A transmission of an articulated actor (a linear transmission or a spatial tendon), owned by
// the actor; its index in the actor's list is the one the operations that add it return.
class TARVO_CORE_API Transmission {
public:
    Transmission() = default;
    explicit Transmission(std::unique_ptr<TransmissionActuator> actuator) : actuator(std::move(actuator)) {}
    Transmission(const Transmission&) = delete;
    Transmission& operator=(const Transmission&) = delete;
    virtual ~Transmission();

    virtual float Displacement(Span<const TransformRT> linkTransforms, Span<const float> reducedPose) const = 0;
    // out has one entry per dof and is overwritten.
    virtual void DisplacementJacobian(Span<const TransformRT> linkTransforms, articulated::ConstJacobianView jacobian,
                                      Span<float> out) const = 0;
    // Adds the actuator's terms to the actor's objective, residual and dense (column-major)
    // residual derivative, all indexed by the actor's dofs. Nothing without an actuator.
    virtual void AddObjResDRes(Span<const TransformRT> linkTransforms, Span<const TransformRT> stageStartLinkTransforms,
                               articulated::ConstJacobianView jacobian, Span<const float> reducedPose,
                               Span<const float> stageStartReducedPose, float dt, const AssemblyParams& params,
                               double& objective, Span<float> residual, Matrix<float, -1, -1>& dResidual) const = 0;

    std::unique_ptr<TransmissionActuator> actuator;

protected:
    // The actuator's outputs at the two displacements, as the flags ask for; false when nothing is
    // to be added. The objective is added here.
    bool EvaluateActuator(float d, float d0, float dt, const AssemblyParams& params, double& objective, float& force,
                          float& stiffness) const;
};

// A weighted sum of single-dof joint coordinates.
class TARVO_CORE_API LinearTransmission final : public Transmission {
public:
    struct Term {
        int32_t jointIndex = 0;
        int32_t poseOffset = 0;
        int32_t dofOffset = 0;
        float coefficient = 0.0f;
    };

    // One term per joint in the given order; the caller guarantees equal lengths, valid indices and
    // single-dof joints.
    LinearTransmission(Span<const int> joints, Span<const float> coefficients, Span<const ArticulatedDofInfo> dofInfos,
                       Span<const ArticulatedPoseInfo> poseInfos, std::unique_ptr<TransmissionActuator> actuator);

    float Displacement(Span<const TransformRT> linkTransforms, Span<const float> reducedPose) const override;
    void DisplacementJacobian(Span<const TransformRT> linkTransforms, articulated::ConstJacobianView jacobian,
                              Span<float> out) const override;
    void AddObjResDRes(Span<const TransformRT> linkTransforms, Span<const TransformRT> stageStartLinkTransforms,
                       articulated::ConstJacobianView jacobian, Span<const float> reducedPose,
                       Span<const float> stageStartReducedPose, float dt, const AssemblyParams& params,
                       double& objective, Span<float> residual, Matrix<float, -1, -1>& dResidual) const override;

    DynamicArray<Term> terms;
};

// A cable through points fixed on links; joint elements add weighted coordinates and break the
// cable between the waypoints on either side. Its displacement is 0 at the all-zero configuration.
class TARVO_CORE_API SpatialTendon final : public Transmission {
public:
    struct JointOffsets {
        int32_t poseOffset = 0;
        int32_t dofOffset = 0;
    };

    // The route is copied with every waypoint moved to its link's centre-of-mass frame; the caller
    // guarantees a validated route.
    SpatialTendon(Span<const RoutingElement> route, Span<const ArticulatedJointType> jointTypes,
                  Span<const NdArray<float, 3>> jointAxes, Span<const ArticulatedDofInfo> dofInfos,
                  Span<const ArticulatedPoseInfo> poseInfos, Span<const int> parents,
                  Span<const ArticulatedRestTransform> rest, Span<const NdArray<float, 3>> centersOfMass,
                  std::unique_ptr<TransmissionActuator> actuator);

    float Displacement(Span<const TransformRT> linkTransforms, Span<const float> reducedPose) const override;
    void DisplacementJacobian(Span<const TransformRT> linkTransforms, articulated::ConstJacobianView jacobian,
                              Span<float> out) const override;
    void AddObjResDRes(Span<const TransformRT> linkTransforms, Span<const TransformRT> stageStartLinkTransforms,
                       articulated::ConstJacobianView jacobian, Span<const float> reducedPose,
                       Span<const float> stageStartReducedPose, float dt, const AssemblyParams& params,
                       double& objective, Span<float> residual, Matrix<float, -1, -1>& dResidual) const override;

    // The stored route (waypoints relative to their link's centre of mass).
    Span<const RoutingElement> GetRoutingElements() const {
        return Span<const RoutingElement>(routingElements.data(), routingElements.size());
    }

    DynamicArray<RoutingElement> routingElements;
    DynamicArray<JointOffsets> jointOffsets;
    float restDisplacement = 0.0f;

private:
    float RawLength(Span<const TransformRT> linkTransforms, Span<const float> reducedPose) const;
};

} // namespace tarvo
