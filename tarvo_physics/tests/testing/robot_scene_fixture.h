#pragma once

#include <gtest/gtest.h>

#include <utility>

#include "testing/context_fixtures.h"
#include "utils/log_capture.h"

#include "tarvo_physics/tarvo_scene.h"

#include "scene/tarvo_scene_impl.h"

namespace tarvo::testing {

// Real robots in a scene of their own under gravity (0, 0, -9.81), their links out of contact,
// with the log captured.
class RobotSceneTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        NewScene();
    }

    // A fresh context and scene, for a test that runs several cases each from the start.
    void NewScene() {
        _context.reset(CreateContext(0));
        _scene = _context->CreateScene("robots");
        _scene->SetGravity({0.0f, 0.0f, -9.81f});
    }

    // A robot whose links are 0.3 m rods along their x axis; with `armMass` each link weighs 1 kg
    // with its centre of mass at the middle, otherwise the params' own mass properties hold.
    Actor* Robot(ArticulatedActorParams params, bool armMass = true) {
        Error error;
        Actor* robot = CreateRobotOutOfContact(_context.get(), _scene, std::move(params), error, armMass);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }

    entt::basic_registry<entt::entity>& Reg() { return static_cast<SceneImpl*>(_scene)->GetRegistry(); }

    ContextPtr _context;
    Scene* _scene = nullptr;
};

} // namespace tarvo::testing
