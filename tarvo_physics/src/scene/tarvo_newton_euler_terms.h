#pragma once

#include <vector>

#include "tarvo_core/articulated_body/articulated_body.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_physics/tarvo_context.h"

#include "step/tarvo_solve.h"

namespace tarvo {

class SceneImpl;

// The joint-space terms of one articulated actor, from a private copy of it.
//
// A robot whose links carry nothing but their inertia (no joint armature, friction, transmissions,
// constraints, prescribed dofs or external forces) gets them from one pass over its links in tree
// order on arrays laid out at construction: the kinematics and link Jacobian at q, the links'
// velocity-product accelerations going out, then, coming back, their composite inertias (the mass
// matrix, column by column) and the forces of those accelerations and of gravity projected onto
// the joints. The copy itself is not posed.
//
// Any other robot gets them from one single-stage assembly of the copy's island: the system matrix
// times dt^2 is M(q); the residual plus M qd / dt, with gravity off, is the velocity-dependent force
// the assembly carries. The assembly sees the set pose as its own stage start, so its inertia holds
// no centripetal or gyroscopic force: those are added link by link from the rate of the link
// Jacobian along qd (central differences of the copy's kinematics) and the links' spinning
// inertia. Gravity is applied link by link through the link Jacobian.
class NewtonEulerTermsImpl final : public experimental::NewtonEulerTerms {
public:
    // Rebuilds the actor in a scene of its own from what it holds, writing no file (its links on
    // their own shapes, without colliders or limits; a robot with a skin is copied through a
    // prefab export), and switches the copy to the Newton-Euler inertia.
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

    // The terms read off the copy's assembly, which Compute gives robots the pass does not cover;
    // for sizes and a time step Compute accepts. Posing the copy reports a refused joint state.
    void ComputeFromAssembly(float dt, Span<const float> jointPositions, Span<const float> jointVelocities,
                             Span<float> massMatrix, Span<float> coriolisTerm, Span<float> jacobian,
                             Span<float> externalForceTerm, Error& error);

private:
    // Per tree link, in tree order: what the pass reads (mass, body-axes inertia about the centre
    // of mass) and what it carries between its two sweeps.
    struct LinkTerms {
        float mass = 0.0f;
        vec3::Mat3 bodyInertia{};
        vec3::Mat3 worldInertia{};
        vec3::Vec3 omega{};
        vec3::Vec3 alpha{};
        vec3::Vec3 accel{};
        // The subtree's mass, first moment and second moment about this link's centre of mass.
        float subtreeMass = 0.0f;
        vec3::Vec3 subtreeMoment{};
        vec3::Mat3 subtreeInertia{};
        // The subtree's forces about this link's centre of mass: of the accelerations, of gravity.
        vec3::Vec3 force{};
        vec3::Vec3 torque{};
        vec3::Vec3 weight{};
        vec3::Vec3 weightTorque{};
    };

    // Reads the copy's tree and links once; false when the copy carries terms the pass leaves out.
    bool LayOutLinks();
    void ComputeFromLinks(Span<const float> q, Span<const float> qd, Span<float> massMatrix, Span<float> coriolisTerm,
                          Span<float> jacobian, Span<float> externalForceTerm);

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

    // The pass's layout: the tree's tables copied from the copy, the root, the links' terms and
    // the kinematics' outputs, all sized once.
    bool _byLinks = false;
    size_t _numLinks = 0;
    std::vector<ArticulatedJointType> _types;
    std::vector<NdArray<float, 3>> _axes;
    std::vector<ArticulatedDofInfo> _dofInfos;
    std::vector<ArticulatedPoseInfo> _poseInfos;
    std::vector<int> _parents;
    std::vector<ArticulatedRestTransform> _rest;
    TransformRT _root;
    std::vector<LinkTerms> _links;
    std::vector<float> _reducedPose;
    std::vector<TransformRT> _joints;
    std::vector<TransformRT> _bones;
    articulated::JacobianMatrix _jacobian;
    NdArray<float, 3> _gravity{};
};

} // namespace tarvo
