/*
 * Gives prefab tests a context with one scene, two ready shapes and a folder, along with helpers
 * that build actors, load scene files and look behind the public scene interface. The context is
 * made first in SetUp, because the scene and both shapes come out of it. Helpers that meet an
 * error record a non-fatal failure and still return, so a test has to check a returned pointer
 * before it relies on it.
 */
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"
#include "utils/hdf5_test_dir.h"
#include "utils/log_capture.h"

#include "ecs/tarvo_ecs_utils.h"
#include "scene/tarvo_scene_impl.h"
#include "testing/context_fixtures.h"

// Scenes with robots for the prefab tests: rod-shaped links out of contact, a unit box, a folder
// for files, and reads of the scene's own records.
namespace tarvo::testing {

// The record an articulated actor's parameters make, placed by worldFromRoot, with the links'
// shape handles kept (documents built in memory skip shape loading).
inline prefab::ArticulatedActorPrefab Record(const ArticulatedActorParams& params) {
    // Members are copied one by one: name, root placement, cycles, joints and links. Whatever else
    // params holds, a skin for example, does not reach the record.
    prefab::ArticulatedActorPrefab record;
    record.name = params.name;
    record.rotation = params.worldFromRoot.rotation;
    record.translation = params.worldFromRoot.translation;
    record.cycles = params.cycles;
    for (const ArticulatedJointParams& joint : params.joints) {
        prefab::ArticulatedJointPrefab j;
        // Assigning through the base reference fills the part both types share; what the prefab
        // type adds keeps its default.
        static_cast<ArticulatedJointParams&>(j) = joint;
        record.joints.push_back(j);
    }
    for (const ArticulatedLinkParams& link : params.links) {
        prefab::ArticulatedLinkPrefab l;
        static_cast<ArticulatedLinkParams&>(l) = link;
        record.links.push_back(l);
    }
    return record;
}

inline void ExpectNear(const Quaternion& a, const Quaternion& b, const char* what) {
    EXPECT_NEAR(a.x, b.x, 1e-7) << what;
    EXPECT_NEAR(a.y, b.y, 1e-7) << what;
    EXPECT_NEAR(a.z, b.z, 1e-7) << what;
    EXPECT_NEAR(a.w, b.w, 1e-7) << what;
}

class RobotPrefabTest : public LogCaptureTest {
protected:
    void SetUp() override {
        LogCaptureTest::SetUp();
        _context.reset(CreateContext(0));
        _scene = _context->CreateScene("workbench");
        Error error;
        // The corner and the size put the rod along +x from 0 to 0.3, centred on the x axis.
        _rod = BoxSurfaceShape(_context.get(), {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
        _box = BoxSurfaceShape(_context.get(), {0.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}, error);
        ASSERT_TRUE(error.IsOK()) << error.GetMessage();
    }

    // A robot of rod-shaped links out of contact, 1 kg each.
    Actor* Robot(Scene* scene, ArticulatedActorParams params) {
        Error error;
        Actor* robot = CreateRobotOutOfContact(_context.get(), scene, std::move(params), error, true);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return robot;
    }

    Actor* AddBox(Scene* scene, const std::string& name) {
        RigidActorParams params;
        params.name = name;
        params.shape = _box;
        Error error;
        Actor* box = scene->CreateRigidActor(params, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return box;
    }

    prefab::ScenePrefab Load(const std::filesystem::path& file) {
        Error error;
        prefab::ScenePrefab document = prefab::ShallowLoadFromFile(file.string(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return document;
    }

    static std::vector<float> Pose(Actor* robot) {
        std::vector<float> pose(size_t(robot->GetNumDofs()), 0.0f);
        Error error;
        robot->GetArticulatedPose(Span<float>(pose.data(), pose.size()), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return pose;
    }

    // The downcast is unchecked, so the scene must really be a SceneImpl.
    entt::basic_registry<entt::entity>& Reg(Scene* scene) { return static_cast<SceneImpl*>(scene)->GetRegistry(); }

    // The component must exist on the constraint's entity. The reference points into the registry,
    // so read it before adding or removing components.
    template <typename Component> const Component& Data(Scene* scene, const Constraint* constraint) {
        Error error;
        const entt::entity entity = GetEntity(Reg(scene), constraint->GetHandle(), error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return Reg(scene).get<Component>(entity);
    }

    // Returns the first match. Without one it records a failure and returns null, and the test
    // goes on.
    Actor* Named(const prefab::AddToSceneResult& result, const std::string& name) {
        for (Actor* actor : result.actors) {
            if (name == actor->GetName()) {
                return actor;
            }
        }
        ADD_FAILURE() << "no actor " << name;
        return nullptr;
    }

    // Declared ahead of the shape handles so that it is destroyed after them.
    ContextPtr _context;
    Scene* _scene = nullptr;
    ShapeHandle _rod;
    ShapeHandle _box;
    Hdf5TestDir _dir;
};

} // namespace tarvo::testing
