/*
 * Copies an actor into a new scene of its own by a round trip through disk: the actor is exported
 * as a prefab into a temporary folder, loaded back, and added to a scene that takes over the
 * source's gravity and solver parameters. Failures are reported through error with a null result.
 * On success the context keeps the new scene, which the caller reaches through the returned actor.
 */
#include <filesystem>

#include "tarvo_core/utils/debug_inl.h"
#include "tarvo_core/utils/file_utils.h"
#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_scene.h"

namespace tarvo {

Actor* CopyActorToSingletonScene(const Actor* actor, Context* context, Error& error) {
    if (!error.IsOK()) {
        return nullptr;
    }
    if (actor == nullptr) {
        TARVO_SET_ERROR(error, "Invalid actor");
        return nullptr;
    }
    if (context == nullptr) {
        TARVO_SET_ERROR(error, "Invalid context");
        return nullptr;
    }
    const Scene* source = actor->GetScene();
    // Removes the folder and what the export wrote into it on every return.
    const TempDirCleanup folder = CreateTempDirectory("actor_clone", error);
    if (!error.IsOK()) {
        return nullptr;
    }
    prefab::ExportActor(actor, "actor", folder.GetPath().string(), error);
    if (!error.IsOK()) {
        return nullptr;
    }
    // The export name "actor" gives both the subfolder and the file stem, so the two must change
    // together with the ExportActor call.
    const std::filesystem::path file = folder.GetPath() / "actor" / "actor.tarvo_scene";
    const prefab::ScenePrefab document = prefab::LoadFromFile(file.string(), folder.GetPath().string(), context, error);
    if (!error.IsOK()) {
        return nullptr;
    }
    Scene* scene = context->CreateScene("singleton_scene");
    scene->SetGravity(source->GetGravity());
    Error solverError;
    scene->SetSolverParams(source->GetSolverParams(), solverError);
    TARVO_ASSERT_MSG(solverError.IsOK(), "%s", solverError.GetMessage());
    const prefab::AddToSceneResult added = prefab::AddToScene(document, scene, prefab::PrefabParams{}, error);
    const DynamicArray<Actor*> robots = added.Filter(ActorType::Articulated);
    // A prefab without an articulated actor becomes an ordinary error here, so the one branch
    // below destroys the half-built scene for both kinds of failure.
    if (error.IsOK() && robots.empty()) {
        TARVO_SET_ERROR(error, "Exported prefab must contain at least one articulated actor");
    }
    if (!error.IsOK()) {
        context->DestroyScene(scene);
        return nullptr;
    }
    return robots[0];
}

} // namespace tarvo
