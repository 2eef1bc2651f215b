// hello_cube: a 0.2 m cube of 1 kg dropped from 1 m onto the ground plane z = 0, stepped for 2 s.
// Prints the height of its centre every 0.1 s: it falls, lands and rests at its half-size, 0.1 m.
//
// Build against an installed engine:
//   g++ -std=c++20 hello_cube.cpp $(pkg-config --cflags --libs tarvo_physics) -o hello_cube

#include <cstdio>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "box_mesh.h"

int main() {
    // The context owns the worker threads and every shape; -1 picks the default worker count.
    tarvo::Context* context = tarvo::CreateContext(-1);
    tarvo::Scene* scene = context->CreateScene("hello");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    // Fallible calls take an Error and do nothing once it holds a failure: one check at the end.
    tarvo::Error error;

    tarvo::RigidActorParams ground;
    ground.isStatic = true;
    ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error); // normal, offset
    scene->CreateRigidActor(ground, error);

    // The cube's surface as a triangle mesh (box_mesh.h), centred on the body's origin.
    const BoxMesh surface = MakeBoxMesh({-0.1f, -0.1f, -0.1f}, {0.1f, 0.1f, 0.1f});
    tarvo::RigidActorParams cube;
    cube.shape = context->CreateTriMeshShape(surface.corners, surface.triangles, error);
    cube.mass = 1.0f;
    cube.worldFromLocal.translation = {0.0f, 0.0f, 1.0f};
    tarvo::Actor* body = scene->CreateRigidActor(cube, error);

    // Implicit steps of 0.01 s; contact is a stiff penalty at the cube's surface samples.
    for (int step = 1; step <= 200 && error.IsOK(); ++step) {
        scene->Step(0.01);
        if (step % 10 == 0) {
            const float z = body->GetCenterOfMassTransform(error).translation[2];
            std::printf("t = %.1f s  height = %.4f m\n", step * 0.01, z);
        }
    }
    if (!error.IsOK()) {
        std::fprintf(stderr, "hello_cube: %s\n", error.GetMessage());
    }
    tarvo::DestroyContext(context); // destroys the scene and the shapes too
    return error.IsOK() ? 0 : 1;
}
