#pragma once

#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_physics/tarvo_context.h"

#include "step/tarvo_solve.h"

namespace tarvo {

class SceneImpl;

// The joint-space terms of one articulated actor, read off one single-stage assembly of a private
// copy's island: the system matrix times dt^2 is M(q); the residual plus M qd / dt, with gravity
// off, is the velocity-dependent force the assembly carries. The assembly sees the set pose as its
// own stage start, so its inertia holds no centripetal or gyroscopic force: those are added link by
// link from the rate of the link Jacobian along qd (central differences of the copy's kinematics)
// and the links' spinning inertia. Gravity is applied link by link through the link Jacobian.
class NewtonEulerTermsImpl final : public experimental::NewtonEulerTerms {
public:
    // Copies the actor into a scene of its own and switches the copy to the Newton-Euler inertia.
    // The caller destroys an object whose construction left an error set (a scene already made
    // goes with it).
    NewtonEulerTermsImpl(Actor* actor, Error& error);
    ~NewtonEulerTermsImpl() override;
    NewtonEulerTermsImpl(const NewtonEulerTermsImpl&) = delete;
    NewtonEulerTermsImpl& operator=(const NewtonEulerTermsImpl&) = delete;

    void Compute(float dt, Span<const float> jointPositions, Span<const float> jointVelocities, Span<float> massMatrix,
                 Span<float> coriolisTerm, Span<float> jacobian, Span<float> externalForceTerm, Error& error) override;

    // The private scene, for callers that check its life cycle.
    const Scene* GetPrivateScene() const;

private:
    // Writes J(pose) qd into rates (6 L values), from the copy's kinematics run at pose in scratch
    // (the copy itself is not posed); the Jacobian is the one posing the copy would give.
    void LinkVelocities(Span<const float> pose, Span<const float> qd, std::vector<float>& rates, Error& error);

    Actor* _actor = nullptr;
    SceneImpl* _scene = nullptr;
    // The assembly's residual and dense system matrix, kept so that repeated calls reuse them.
    std::vector<float> _residual;
    std::vector<float> _systemMatrix;
    // Link velocities J qd at the two shifted poses, the shifted pose, and the link frames.
    std::vector<float> _ratesPlus;
    std::vector<float> _ratesMinus;
    std::vector<float> _shifted;
    std::vector<TransformRT> _linkFrames;
    // The kinematics at a shifted pose: its pose form, joint and link transforms and Jacobian.
    std::vector<float> _shiftedPose;
    std::vector<TransformRT> _shiftedJoints;
    std::vector<TransformRT> _shiftedLinks;
    articulated::JacobianMatrix _shiftedJacobian;
    // The copy's island problem, kept between calls.
    solver::KeptIslandProblem _assembly;
};

} // namespace tarvo
