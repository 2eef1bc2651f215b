#pragma once

// The damaged-image sweep's scenes of every other kind the engine steps: a robot under its pose
// controller, a soft cube on the ground and on a 2 mm plate, a rod and a cloth on the ground, a
// chain with a box on it and a free robot lying on the ground, and boxes held by constraints.

#include <gtest/gtest.h>

#include <vector>

#include "scene/damaged_image_scenes.h"
#include "shell/shell_sheets.h"
#include "testing/articulated_arm_params.h"
#include "testing/context_fixtures.h"
#include "testing/rod_fixtures.h"
#include "testing/soft_meshes.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

namespace tarvo::testing {

inline std::vector<NdArray<float, 3>> Points(const std::vector<float>& flat) {
    std::vector<NdArray<float, 3>> points;
    for (size_t i = 0; i + 2 < flat.size(); i += 3) {
        points.push_back({flat[i], flat[i + 1], flat[i + 2]});
    }
    return points;
}

// The links of a robot as boxes of the given local extent.
inline void AddLinks(Scene& scene, Actor& robot, const NdArray<float, 3>& lo, const NdArray<float, 3>& size,
                     bool collides, SweptScene& out) {
    Error error;
    int32_t index = 0;
    for (const ActorHandle link : robot.GetNestedLinkActors(error)) {
        out.boxes.push_back({scene.GetActor(link), lo, size, collides, &robot, index++});
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// The seven-joint arm of 1 kg links without colliders, its base 2.5 m over the ground (out of its
// reach), under a pose controller of gains {1000, 10, -1} on its joints and links, tracking a target 0.3 rad from
// where it starts.
inline SweptScene ArmUnderPoseController(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "arm", &out.ground);
    Error error;
    ArticulatedActorParams params = SevenJointArm();
    params.worldFromRoot.translation = {0.0f, 0.0f, 2.5f};
    Actor* arm = CreateRobotOutOfContact(&context, out.scene, params, error, true);
    PoseControllerParams gains;
    gains.jointTracking.push_back(PoseTrackingParams{1000.0f, 10.0f, -1.0f});
    gains.linkPosTracking.push_back(PoseTrackingParams{1000.0f, 10.0f, -1.0f});
    gains.linkRotTracking.push_back(PoseTrackingParams{1000.0f, 10.0f, -1.0f});
    if (arm != nullptr) {
        arm->AddPoseController(gains, error);
        const std::vector<float> target(7, 0.3f);
        arm->SetArticulatedTargetPose(Span<const float>(target.data(), target.size()), error);
        AddLinks(*out.scene, *arm, {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, false, out);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A 1 kg cube of 1 cm resting on the ground (a footprint of a square centimetre).
inline SweptScene SmallCubeOnTheGround(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "small", &out.ground);
    Error error;
    const float h = 0.005f;
    out.boxes.push_back(AddBox(context, *out.scene, "cube", 1.0f, {-h, -h, -h}, {2 * h, 2 * h, 2 * h}, At(0, 0, h),
                               error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A soft 0.1 m cube of 2 x 2 x 2 cells (Young's modulus 1e5) named "cube", its base at height z.
inline void AddSoftCube(Context& context, float z, SweptScene& out) {
    Error error;
    const TetMesh mesh = SixTetBlock(2, 2, 2, {0.1f, 0.1f, 0.1f});
    SoftActorParams soft;
    soft.name = "cube";
    soft.shape = context.CreateTetMeshShape(mesh.coordinates, mesh.connectivity, error);
    soft.worldFromLocal.translation = {-0.05f, -0.05f, z};
    soft.material.linearElastic.youngsModulus = 1e5f;
    out.bodies.push_back({experimental::CreateSoftActor(out.scene, soft, {}, error), Points(mesh.coordinates)});
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
}

// That cube set down on the ground.
inline SweptScene SoftCubeOnTheGround(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "soft", &out.ground);
    AddSoftCube(context, 0.0f, out);
    return out;
}

// The same soft cube set down on a static plate 2 mm thick and 1 m wide (its collider a box)
// lying on the ground: a node the plate lets through, or a body an image moves off it, lands on
// the ground 2 mm lower.
inline SweptScene SoftCubeOnAPlate(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "plate", &out.ground);
    Error error;
    RigidActorParams plate;
    plate.name = "plate";
    plate.isStatic = true;
    plate.shape = BoxSurfaceShape(&context, {-0.5f, -0.5f, 0.0f}, {1.0f, 1.0f, 0.002f}, error);
    plate.colliderType = ColliderType::Box;
    out.scene->CreateRigidActor(plate, error);
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    AddSoftCube(context, 0.002f, out);
    return out;
}

// The drape rod of 11 nodes laid along the ground 1 to 3 mm above it.
inline SweptScene RodOnTheGround(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "rod", &out.ground);
    Error error;
    std::vector<NdArray<float, 3>> nodes;
    for (int i = 0; i < 11; ++i) {
        nodes.push_back({0.05f * float(i), 0.0f, 0.001f + 0.002f * float(i % 2)});
    }
    out.bodies.push_back({experimental::CreateRodActor(out.scene, DrapeRod(&context, nodes, error), error), nodes});
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// The drape's cloth, 5 x 5 nodes over 0.4 m, laid 2 mm over the ground.
inline SweptScene ClothOnTheGround(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "cloth", &out.ground);
    Error error;
    const SquareSheet sheet = MakeSquareSheet(5, 0.4f, 0.002f);
    out.bodies.push_back({experimental::CreateShellActor(out.scene, DrapeSheetParams(&context, sheet, error), error),
                          Points(sheet.nodes)});
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A chain of ten 1 kg links 0.1 m long, 2 cm thick, lying on the ground from its welded root, with
// a 2 kg box of 0.1 m resting on its middle.
inline SweptScene ChainWithABox(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "chain", &out.ground);
    Error error;
    const NdArray<float, 3> lo{0.0f, -0.01f, -0.01f};
    const NdArray<float, 3> size{0.1f, 0.02f, 0.02f};
    ArticulatedActorParams params = AlternatingRevoluteChain(10, 0.1f, 0.001f);
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.01f};
    const ShapeHandle rod = BoxSurfaceShape(&context, lo, size, error);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = ColliderType::Box;
    }
    Actor* chain = out.scene->CreateArticulatedActor(params, error);
    if (chain != nullptr) {
        AddLinks(*out.scene, *chain, lo, size, true, out);
    }
    const float h = 0.05f;
    out.boxes.push_back(AddBox(context, *out.scene, "box", 2.0f, {-h, -h, -h}, {2 * h, 2 * h, 2 * h},
                               At(0.5f, 0.0f, 0.02f + h), error));
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// A robot of eight 1 kg links 0.1 m long and 2 cm thick, its root joint free, lying on the ground.
inline SweptScene FreeRobotOnTheGround(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "free", &out.ground);
    Error error;
    const NdArray<float, 3> lo{0.0f, -0.01f, -0.01f};
    const NdArray<float, 3> size{0.1f, 0.02f, 0.02f};
    ArticulatedActorParams params = AlternatingRevoluteChain(8, 0.1f, 0.001f);
    params.joints[0].type = ArticulatedJointType::Free;
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.01f};
    const ShapeHandle rod = BoxSurfaceShape(&context, lo, size, error);
    for (ArticulatedLinkParams& link : params.links) {
        link.shape = rod;
        link.colliderType = ColliderType::Box;
    }
    Actor* robot = out.scene->CreateArticulatedActor(params, error);
    if (robot != nullptr) {
        AddLinks(*out.scene, *robot, lo, size, true, out);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

// Two 1 kg cubes of 0.1 m side by side on the ground, 5 cm apart: the first held at its top centre
// where it stands (a pivot position target), the second held at its centre-of-mass frame (a
// pivot to a rigid target), and the two joined by a spherical joint between them. The targets
// and the joint hold them where they rest, so that every constraint record is in the image.
inline SweptScene BoxesHeldByConstraints(Context& context) {
    SweptScene out;
    out.scene = SceneOnGround(&context, "held", &out.ground);
    Error error;
    const float h = 0.5f * kContactCube;
    for (const float x : {0.0f, 0.15f}) {
        out.boxes.push_back(AddBox(context, *out.scene, "cube", 1.0f, {-h, -h, -h},
                                   {kContactCube, kContactCube, kContactCube}, At(x, 0.0f, h), error));
    }
    Actor* a = out.boxes[0].actor;
    Actor* b = out.boxes[1].actor;
    if (a != nullptr && b != nullptr) {
        RigidPivotPositionConstraintParams pivot;
        pivot.actor = a->GetHandle();
        pivot.localPosition = {0.0f, 0.0f, h};
        pivot.targetPosition = {0.0f, 0.0f, 2.0f * h};
        out.scene->CreateRigidPivotPositionConstraint(pivot, error);
        RigidPivotToRigidTargetConstraintParams held;
        held.actor = b->GetHandle();
        held.targetTransform = b->GetCenterOfMassTransform(error);
        out.scene->CreateRigidPivotToRigidTargetConstraint(held, error);
        RigidSphericalJointConstraintParams joint;
        joint.actorA = a->GetHandle();
        joint.actorB = b->GetHandle();
        joint.localPosA = {0.075f, 0.0f, 0.0f};
        joint.localPosB = {-0.075f, 0.0f, 0.0f};
        out.scene->CreateRigidSphericalJointConstraint(joint, error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return out;
}

} // namespace tarvo::testing
