#pragma once

// Scenes of 0.1 m cubes in contact, for the tests of the contact pipelines: the ten-cube stack at
// rest, the 250-cube pile settling and cubes sliding down a slope.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "testing/context_fixtures.h"
#include "utils/box_pile_poses.h"

namespace tarvo::testing {

inline constexpr float kContactCube = 0.1f;

// A 1 kg box-collider cube of the shape at the pose, with Coulomb friction 1.
inline RigidActorParams ContactCube(ShapeHandle shape, const TransformRT& pose) {
    RigidActorParams cube;
    cube.name = "cube";
    cube.shape = shape;
    cube.mass = 1.0f;
    cube.colliderType = ColliderType::Box;
    cube.contact.coulombFrictionCoefficient = 1.0f;
    cube.worldFromLocal = pose;
    return cube;
}

inline ShapeHandle CentredCube(Context* context, Error& error) {
    constexpr float h = 0.5f * kContactCube;
    return BoxSurfaceShape(context, {-h, -h, -h}, {kContactCube, kContactCube, kContactCube}, error);
}

// 0.1 m cubes at the poses on the ground.
inline Scene* CubesOnGround(Context* context, const char* name, const std::vector<TransformRT>& poses) {
    Scene* scene = SceneOnGround(context, name);
    Error error;
    const ShapeHandle shape = CentredCube(context, error);
    for (const TransformRT& pose : poses) {
        scene->CreateRigidActor(ContactCube(shape, pose), error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

// Ten cubes stacked exactly touching.
inline Scene* RestingStack(Context* context) {
    std::vector<TransformRT> poses(10);
    for (size_t i = 0; i < poses.size(); ++i) {
        poses[i].translation = {0.0f, 0.0f, kContactCube * (float(i) + 0.5f)};
    }
    return CubesOnGround(context, "stack", poses);
}

// The peers' box pile of 250 cubes (5 x 5 columns, 10 layers, random orientations), at rest in
// the air: it falls and settles.
inline Scene* Pile250(Context* context) {
    std::vector<TransformRT> poses;
    for (const BoxPilePose& p : BoxPilePoses(5)) {
        TransformRT& pose = poses.emplace_back();
        pose.rotation = {float(p.rotation[0]), float(p.rotation[1]), float(p.rotation[2]), float(p.rotation[3])};
        pose.translation = {float(p.position[0]), float(p.position[1]), float(p.position[2])};
    }
    return CubesOnGround(context, "pile", poses);
}

// `count` cubes, one on the other, sliding and turning down a 30 degree slope (a tilted ground
// plane) with little friction.
inline Scene* CubesOnSlope(Context* context, int count) {
    Scene* scene = BackwardEulerScene(context, "slope");
    Error error;
    const float angle = 30.0f * 3.14159265f / 180.0f;
    RigidActorParams slope;
    slope.name = "slope";
    slope.isStatic = true;
    slope.shape = context->CreatePlaneShape({-std::sin(angle), 0.0f, std::cos(angle)}, 0.0f, error);
    scene->CreateRigidActor(slope, error);
    const float s = std::sin(0.5f * angle);
    const ShapeHandle shape = CentredCube(context, error);
    for (int k = 0; k < count; ++k) {
        const float along = kContactCube * (float(k) + 0.5f);
        TransformRT pose;
        pose.rotation = {0.0f, -s, 0.0f, std::cos(0.5f * angle)};
        pose.translation = {along * -std::sin(angle), 0.0f, along * std::cos(angle)};
        RigidActorParams cube = ContactCube(shape, pose);
        cube.contact.coulombFrictionCoefficient = 0.1f;
        cube.linearVelocity = NdArray<float, 3>{-0.5f, 0.3f, 0.0f};
        cube.angularVelocity = NdArray<float, 3>{0.0f, 0.0f, 2.0f};
        scene->CreateRigidActor(cube, error);
    }
    EXPECT_TRUE(error.IsOK()) << error.GetMessage();
    return scene;
}

inline Scene* CubeOnSlope(Context* context) {
    return CubesOnSlope(context, 1);
}

} // namespace tarvo::testing
