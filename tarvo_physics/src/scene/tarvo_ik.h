#pragma once

#include <cstdint>
#include <unordered_map>

#include "tarvo_physics/tarvo_context.h"

namespace tarvo {

class SceneImpl;

// The inverse-kinematics solver over a scene it owns: every target is a rigid pivot constraint of
// that scene whose stiffness is the target's weight, and a solve is one step of infinite length.
class IKSolverImpl final : public experimental::IKSolver {
public:
    // Takes the scene as soon as it is not null, also when a check then fails; the caller destroys
    // a solver whose construction left an error set, and the scene goes with it.
    IKSolverImpl(Scene* scene, Error& error);
    ~IKSolverImpl() override;
    IKSolverImpl(const IKSolverImpl&) = delete;
    IKSolverImpl& operator=(const IKSolverImpl&) = delete;

    void SetSolverParams(const experimental::IKSolverParams& params) override;
    experimental::IKSolverParams GetSolverParams() const override;
    Constraint* CreatePositionTarget(ActorHandle actor, NdArray<float, 3> localPosition,
                                     NdArray<float, 3> targetPosition, float weight, Error& error) override;
    void ClearPositionTarget(ActorHandle actor, Error& error) override;
    Constraint* CreateRotationTarget(ActorHandle actor, NdArray<float, 3> localRotation,
                                     NdArray<float, 3> targetRotation, float weight, Error& error) override;
    void ClearRotationTarget(ActorHandle actor, Error& error) override;
    bool SolveIK(Error& error) override;

private:
    using TargetMap = std::unordered_map<uint64_t, Constraint*>;
    void ClearTarget(TargetMap& targets, ActorHandle actor, Error& error);
    template <typename Params, typename Create>
    Constraint* AddTarget(TargetMap& targets, Params params, float weight, Error& error, Create create);
    void ConfigureScene();

    SceneImpl* _scene = nullptr;
    TargetMap _positionTargets;
    TargetMap _rotationTargets;
    float _positionTolerance = 0.01f;
    float _rotationTolerance = 0.01f;
};

} // namespace tarvo
