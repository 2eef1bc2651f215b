/*
 * Tries the same bytes as four mesh formats and drops each shape that loads into a short
 * simulation. One context serves all four attempts of a call, while every accepted shape gets its
 * own scene and ground plane. The outcome record is passed along and added to, so its counts and
 * its finite flag cover all formats together.
 */
#include "mesh_scene_fuzz_target.h"

#include <cmath>
#include <memory>

#include "tarvo_core/geometry/model_utils.h"
#include "tarvo_core/utils/error.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_actor_params.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

namespace tarvo::fuzz {
namespace {

bool IsFinite(const TransformRT& t) {
    return std::isfinite(t.translation[0]) && std::isfinite(t.translation[1]) && std::isfinite(t.translation[2]) &&
           std::isfinite(t.rotation.x) && std::isfinite(t.rotation.y) && std::isfinite(t.rotation.z) &&
           std::isfinite(t.rotation.w);
}

// The shape as a falling body over the ground: whether an actor took it, and whether its
// placement stayed finite.
void DropOnGround(Context& context, ShapeHandle shape, MeshSceneOutcome& outcome) {
    Scene* scene = context.CreateScene("mesh");
    Error error;
    RigidActorParams ground;
    ground.name = "ground";
    ground.isStatic = true;
    ground.shape = context.CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
    scene->CreateRigidActor(ground, error);
    RigidActorParams body;
    body.name = "mesh";
    body.shape = shape;
    body.worldFromLocal.translation = {0.0f, 0.0f, 1.0f};
    // Kept apart from the ground's record: the body is attempted only if plane and ground actor
    // succeeded, and its own refusal just leaves the actor null.
    Error bodyError;
    Actor* actor = error.IsOK() ? scene->CreateRigidActor(body, bodyError) : nullptr;
    if (actor != nullptr) {
        ++outcome.actorsAccepted;
        for (int step = 0; step < 3; ++step) {
            scene->Step(0.005);
        }
        // Looked at once, after all three steps (15 ms). The flag is only ever and-ed, so a later
        // finite body cannot hide an earlier bad one.
        outcome.placementsFinite = outcome.placementsFinite && IsFinite(actor->GetRootTransform());
    }
    // The scene goes first, while the shapes its actors were made from are still registered; the
    // caller releases the mesh shape after this returns.
    context.DestroyScene(scene);
    context.ReleaseShape(ground.shape);
}

} // namespace

MeshSceneOutcome RunMeshScene(const uint8_t* data, size_t size) {
    MeshSceneOutcome outcome;
    // A new context per input, destroyed by the deleter on return, so that no scene or shape
    // carries over to the next input.
    const std::unique_ptr<Context, decltype(&DestroyContext)> context(CreateContext(0), &DestroyContext);
    const Span<const char> bytes(reinterpret_cast<const char*>(data), size);
    for (const MeshFileType type : {MeshFileType::Obj, MeshFileType::Stl, MeshFileType::Ply, MeshFileType::Off}) {
        Error error;
        const ShapeHandle shape = context->LoadShapeFromBytes(bytes, type, error);
        if (!error.IsOK()) {
            continue;
        }
        ++outcome.shapesAccepted;
        DropOnGround(*context, shape, outcome);
        context->ReleaseShape(shape);
    }
    return outcome;
}

} // namespace tarvo::fuzz
