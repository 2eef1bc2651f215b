// aim_by_gradient: a ball thrown from 1 m above the origin must be at the target (4, 1, 0) after
// 1 s of flight. Its start velocity is found by gradient descent: each iteration simulates the
// throw, runs the 100 steps backwards (BackPropagate) to get the gradient of the miss with respect
// to the start velocity, and corrects the velocity. Prints each iteration's miss.

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

int main() {
    tarvo::Context* context = tarvo::CreateContext(-1);
    tarvo::Scene* scene = context->CreateScene("throw");
    scene->SetGravity({0.0f, 0.0f, -9.81f});
    tarvo::Error error;

    // The ball: a rigid body needs a surface mesh, here an octahedron of 5 cm radius (in free
    // flight its shape plays no part).
    const float r = 0.05f;
    const float corners[] = {r, 0, 0, -r, 0, 0, 0, r, 0, 0, -r, 0, 0, 0, r, 0, 0, -r};
    const int faces[] = {0, 2, 4, 2, 1, 4, 1, 3, 4, 3, 0, 4, 2, 0, 5, 1, 2, 5, 3, 1, 5, 0, 3, 5};
    tarvo::RigidActorParams params;
    params.shape = context->CreateTriMeshShape(corners, faces, error);
    params.mass = 0.2f;
    params.worldFromLocal.translation = {0.0f, 0.0f, 1.0f};
    tarvo::Actor* ball = scene->CreateRigidActor(params, error);
    // From here on every step can be run backwards: the scene keeps what the adjoint needs.
    tarvo::diffsim::MakeSceneDifferentiable(scene, error);

    const int steps = 100;
    const float dt = 0.01f, flight = steps * dt;
    const std::array<float, 3> target = {4.0f, 1.0f, 0.0f};
    std::array<float, 3> velocity = {2.0f, 0.0f, 2.0f}; // a first guess
    std::vector<tarvo::StateHandle> states;
    for (int iteration = 1; iteration <= 20 && error.IsOK(); ++iteration) {
        // Forward: the throw from the start state, every step's state kept.
        ball->SetVelocity({velocity[0], velocity[1], velocity[2]}, {0.0f, 0.0f, 0.0f}, error);
        states.assign(1, scene->CaptureState(error));
        for (int k = 0; k < steps; ++k) {
            scene->Step(dt);
            states.push_back(scene->CaptureState(error));
        }
        const tarvo::NdArray<float, 3> end = ball->GetCenterOfMassTransform(error).translation;
        const std::array<float, 3> miss = {end[0] - target[0], end[1] - target[1], end[2] - target[2]};
        const float distance = std::hypot(miss[0], miss[1], miss[2]);
        std::printf("iteration %d: start velocity (%.3f, %.3f, %.3f) m/s  miss = %.4f m\n", iteration, velocity[0],
                    velocity[1], velocity[2], distance);
        if (distance < 0.001f) {
            break;
        }

        // Backward: the loss is half the squared miss, so its gradient with respect to the end
        // position is the miss itself (the transform's rotation part gets none). Each
        // BackPropagate carries the gradient one step back and leaves the scene at that step's
        // start: after the last one the scene is back at the start state.
        tarvo::diffsim::ResetBackPropagation(scene, error);
        const float seed[7] = {miss[0], miss[1], miss[2], 0.0f, 0.0f, 0.0f, 0.0f};
        for (int k = steps; k >= 1; --k) {
            tarvo::diffsim::PrepareBackPropagate(scene, states[size_t(k)], states[size_t(k - 1)], error);
            if (k == steps) {
                tarvo::diffsim::GetCenterOfMassTransformBackward(ball, seed, error);
            }
            tarvo::diffsim::BackPropagate(scene, error);
        }
        std::array<float, 3> gradient{}, spin{};
        tarvo::diffsim::SetVelocityBackward(ball, gradient, spin, error);
        scene->ReleaseAllStates();

        // The end position moves by `flight` metres per m/s of start velocity, so the gradient is
        // flight * miss; a step of 0.5 / flight^2 along it halves the miss each iteration.
        for (int i = 0; i < 3; ++i) {
            velocity[size_t(i)] -= 0.5f / (flight * flight) * gradient[size_t(i)];
        }
    }
    if (!error.IsOK()) {
        std::fprintf(stderr, "aim_by_gradient: %s\n", error.GetMessage());
    }
    tarvo::DestroyContext(context);
    return error.IsOK() ? 0 : 1;
}
