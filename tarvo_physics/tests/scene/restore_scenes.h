#pragma once

// The scenes and traces the restore tests share: what they build must stay the same bits, for
// the tests compare runs of one build with runs of another.

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "shell/shell_sheets.h"
#include "testing/actor_placements.h"
#include "testing/articulated_arm_params.h"
#include "testing/box_contact_scenes.h"
#include "testing/capture_records.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

namespace tarvo::testing {

// Builds a scene's actors into the scene; false (with a failure) when they could not be made.
using SceneBuilder = std::function<bool(Context&, Scene&)>;

struct SceneCase {
    const char* what;
    SceneBuilder build;
};

inline std::vector<float> Trace(Scene& scene) {
    return ActorPlacements(scene);
}

inline std::vector<uint8_t> Image(Scene& scene) {
    return CapturedImage(scene);
}

// The placements after each of `steps` steps of `step` seconds, one after the other.
inline std::vector<float> TraceOfSteps(Scene& scene, int steps, double step) {
    std::vector<float> trace;
    for (int i = 0; i < steps; ++i) {
        scene.Step(step);
        const std::vector<float> now = Trace(scene);
        trace.insert(trace.end(), now.begin(), now.end());
    }
    return trace;
}

// The first value at which two traces differ in their bits; -1 when they agree.
inline long FirstDifference(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return 0;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::memcmp(&a[i], &b[i], sizeof(float)) != 0) {
            return long(i);
        }
    }
    return -1;
}

// A case's description as a test name: what is not a letter or digit becomes '_'.
inline std::string CaseName(const char* what) {
    std::string name;
    for (const char* c = what; *c != '\0'; ++c) {
        name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
    }
    return name;
}

// ---- the scenes

inline void AddGround(Context& context, Scene& scene, Error& error) {
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context.CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene.CreateRigidActor(ground, error);
}

// A static box collider from `min` of `size`.
inline void AddStaticBox(Context& context, Scene& scene, const char* name, const NdArray<float, 3>& min,
                         const NdArray<float, 3>& size, Error& error) {
    RigidActorParams box;
    box.name = name;
    box.isStatic = true;
    box.shape = BoxSurfaceShape(&context, min, size, error);
    box.colliderType = ColliderType::Box;
    scene.CreateRigidActor(box, error);
}

// A soft 0.1 m cube of cells x 2 x 2 cells, Young's modulus 1e5, its corner at `at`.
inline SoftActorParams SoftCubeOfCells(Context& context, int cells, const NdArray<float, 3>& at, Error& error) {
    const TetMesh mesh = SixTetBlock(cells, 2, 2, {0.1f, 0.1f, 0.1f});
    SoftActorParams soft;
    soft.name = "cube";
    soft.shape = context.CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    soft.worldFromLocal.translation = at;
    soft.material.linearElastic.youngsModulus = 1e5f;
    return soft;
}

// A cube set down on the ground: at rest, its solves end at their first check.
inline bool RestingCube(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    TransformRT pose;
    pose.translation = {0.0f, 0.0f, 0.5f * kContactCube};
    scene.CreateRigidActor(ContactCube(CentredCube(&context, error), pose), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The seven-joint arm held at its 0.5 rad pose by a pose controller on its joints, released from
// `start` rad.
inline bool ArmHeldFrom(Context& context, Scene& scene, float start) {
    Error error;
    Actor* arm = CreateRobotOutOfContact(&context, &scene, SevenJointArm(), error);
    if (arm == nullptr) {
        ADD_FAILURE() << error.GetMessage();
        return false;
    }
    const std::vector<float> target(7, 0.5f);
    const std::vector<float> from(7, start);
    PoseControllerParams gains;
    gains.jointTracking.push_back({1e4f, 1e2f, -1.0f});
    arm->SetArticulatedPoseFromJoints(Span<const float>(target.data(), target.size()), error);
    arm->AddPoseController(gains, error);
    arm->ResetTargetPose(Span<const float>(target.data(), target.size()), error);
    arm->SetArticulatedPoseFromJoints(Span<const float>(from.data(), from.size()), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// Swinging up to its pose from 0.3 rad.
inline bool HeldArm(Context& context, Scene& scene) {
    return ArmHeldFrom(context, scene, 0.3f);
}

// A drape rod of 11 nodes laid across the ground 1 mm above it.
inline bool Rod(Context& context, Scene& scene) {
    Error error;
    AddGround(context, scene, error);
    std::vector<NdArray<float, 3>> nodes;
    for (int i = 0; i < 11; ++i) {
        nodes.push_back({0.05f * float(i), 0.0f, 0.001f + 0.002f * float(i % 2)});
    }
    experimental::CreateRodActor(&scene, DrapeRod(&context, nodes, error), error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The drape's cloth of 11 x 11 nodes laid on a 0.5 m box, its rim falling over the edges.
inline bool Cloth(Context& context, Scene& scene) {
    Error error;
    AddStaticBox(context, scene, "box", {-0.25f, -0.25f, 0.0f}, {0.5f, 0.5f, 0.5f}, error);
    const experimental::ShellActorParams params = DrapeSheetParams(&context, MakeSquareSheet(11, 1.0f, 0.502f), error);
    experimental::CreateShellActor(&scene, params, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return error.IsOK();
}

// The scene stepped by BDF2, whose stages combine the states of earlier steps: the histories a
// stepped scene keeps, which one built anew has not filled yet.
inline SceneBuilder UnderBdf2(SceneBuilder build) {
    return [build](Context& context, Scene& scene) {
        Error error;
        SolverParams solver = scene.GetSolverParams();
        solver.integrationMethod = IntegrationMethod::BDF2;
        scene.SetSolverParams(solver, error);
        EXPECT_TRUE(error.IsOK()) << error.GetMessage();
        return error.IsOK() && build(context, scene);
    };
}

} // namespace tarvo::testing
