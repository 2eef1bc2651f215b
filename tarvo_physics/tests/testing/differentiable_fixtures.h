#pragma once

#include <gtest/gtest.h>

#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_scene.h"

#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo::testing {

// A backward-Euler scene over the static ground plane, with the log captured, and the bodies the
// differentiable-scene tests put into it.
class DifferentiableSceneTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = SceneOnGround(_context.get(), "diff", &_plane);
    }

    entt::basic_registry<entt::entity>& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }
    entt::entity E(Actor* actor) {
        Error error;
        const entt::entity e = GetEntity(Reg(), actor->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return e;
    }

    // A unit cube centred at its root, optionally with its centre of mass elsewhere.
    Actor* Cube(const TransformRT& placement, const NdArray<float, 3>* centerOfMass = nullptr) {
        Error error;
        RigidActorParams params;
        params.name = "cube";
        params.shape = BoxSurfaceShape(_context.get(), {-0.5f, -0.5f, -0.5f}, {1.0f, 1.0f, 1.0f}, error);
        params.worldFromLocal = placement;
        if (centerOfMass != nullptr) {
            params.centerOfMass = *centerOfMass;
        }
        Actor* cube = _scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return cube;
    }

    // The unit cube as a soft body.
    Actor* SoftCube() {
        Error error;
        const MeshData tets = CubeTets();
        SoftActorParams params;
        params.name = "jelly";
        params.shape = _context->CreateTetMeshShape(Span<const float>(tets.coordinates.data(), tets.coordinates.size()),
                                                    Span<const int>(tets.connectivity.data(), tets.connectivity.size()),
                                                    error);
        Actor* soft = _scene->CreateSoftActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return soft;
    }

    // Two revolute joints about y, the links out of contact above the ground.
    Actor* TwoLinkRobot() {
        Error error;
        ArticulatedActorParams params =
            JointChain({ArticulatedJointType::Revolute, ArticulatedJointType::Revolute}, {0.0f, 1.0f, 0.0f}, 0.3f);
        params.worldFromRoot.translation = {3.0f, 0.0f, 2.0f};
        Actor* robot = CreateRobotOutOfContact(_context.get(), _scene, params, error, true);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }

    void MakeDifferentiable() {
        Error error;
        diffsim::MakeSceneDifferentiable(_scene, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    ContextPtr _context;
    Scene* _scene = nullptr;
    Actor* _plane = nullptr;
};

} // namespace tarvo::testing
