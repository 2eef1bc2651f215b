// A program that uses the engine the way an application does: through the public context
// header alone, linked against the shared libraries. The test PublicInterfaceProgram compiles it
// outside the project's targets with only the public include folders and runs it.

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include <unistd.h>

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_articulated_params.h"
#include "tarvo_physics/tarvo_async_scene.h"
#include "tarvo_physics/tarvo_collider_params.h"
#include "tarvo_physics/tarvo_constraint.h"
#include "tarvo_physics/tarvo_constraint_params.h"
#include "tarvo_physics/tarvo_contact_calibration.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_debug_draw.h"
#include "tarvo_physics/tarvo_debug_protocol.h"
#include "tarvo_physics/tarvo_debug_server.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_prefab.h"
#include "tarvo_physics/tarvo_query_types.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_rom_params.h"
#include "tarvo_physics/tarvo_scene.h"
#include "tarvo_physics/tarvo_shell_params.h"

namespace {

// Count of failed checks across the whole run. It is only changed in Check, which main calls from
// its own thread, so a plain int is enough; a Check moved into a callback or a queued command
// would break that.
int g_failures = 0;

// Reports a failed condition on stderr and carries on, so one run can show several failures. It
// doesn't stop the caller: a pointer that was found null still has to be guarded before use. The
// text in what states the expected behaviour, so a FAILED line names what did not hold.
void Check(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "FAILED: %s\n", what);
        ++g_failures;
    }
}

// A unit cube from (0, 0, 0) to (1, 1, 1): 8 corners, 12 outward triangles.
constexpr std::string_view kCubeObj = "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\n"
                                      "v 0 0 1\nv 1 0 1\nv 1 1 1\nv 0 1 1\n"
                                      "f 1 3 2\nf 1 4 3\nf 5 6 7\nf 5 7 8\n"
                                      "f 1 2 6\nf 1 6 5\nf 2 3 7\nf 2 7 6\n"
                                      "f 3 4 8\nf 3 8 7\nf 4 1 5\nf 4 5 8\n";

} // namespace

// Walks through the public interface in one sequence that shares a context, a scene and a
// temporary folder. Later sections depend on earlier ones: the cube loaded first becomes the shape
// of both directly created rigid bodies, and the prefab reads the same cube file. Sections that
// provoke an error use their own Error object, so an expected refusal can't disturb a later
// success check.
int main() {
    // The process id in the name keeps runs at the same time from writing into each other's
    // folder.
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("tarvo_public_interface_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    const std::string cubePath = (folder / "cube.obj").string();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the loads below open the file.
    std::ofstream(cubePath) << kCubeObj;

    tarvo::Context* context = tarvo::CreateContext(2);
    Check(context != nullptr, "CreateContext gives a context");
    Check(context->GetNumThreads() == 2, "the context runs two workers");
    // Enabled before the two loads of the same path below, which must still produce separate
    // handles with the cache on.
    context->EnableFileCache(true);

    tarvo::Error error;
    const tarvo::NdArray<float, 3> scale{2.0f, 2.0f, 2.0f};
    const tarvo::ShapeHandle fromFile = context->LoadShapeFromFile(cubePath, scale, tarvo::TransformRT{}, error);
    const tarvo::ShapeHandle cached = context->LoadShapeFromFile(cubePath, scale, tarvo::TransformRT{}, error);
    // This overload is given no scale, so this cube keeps its unit size while the two loaded from
    // the file are doubled. The span only refers to the characters of kCubeObj, which has static
    // storage.
    const tarvo::ShapeHandle fromBytes = context->LoadShapeFromBytes(
        tarvo::Span<const char>(kCubeObj.data(), kCubeObj.size()), tarvo::MeshFileType::Obj, error);
    const tarvo::ShapeHandle sphere = context->CreateSphereShape({0.0f, 0.0f, 0.0f}, 0.5f, error);
    Check(error.IsOK(), "shapes load and are created without an error");
    Check(fromFile.value != 0 && cached.value != 0 && fromFile.value != cached.value, "every load has its handle");
    // Three cubes and one sphere: the repeated load of the same file counts as a shape of its own.
    Check(context->GetNumShapes() == 4, "four shapes are registered");

    const tarvo::MeshDataView mesh = context->GetShapeMesh(fromBytes, error);
    // Both arrays are flat: 8 corners with 3 coordinates give 24 floats, and 12 triangles with 3
    // nodes give 36 indices. A loader that split corners per face would fail the first count.
    Check(mesh.nodesPerElement == 3 && mesh.coordinates.size() == 8 * 3 && mesh.connectivity.size() == 12 * 3,
          "the mesh of the cube read from bytes has its 8 nodes and 12 triangles");
    const tarvo::Aabb box = context->GetShapeAabb(fromFile, error);
    // Exact float comparison holds here because 0, 1 and 2 are exactly representable, and so is 1
    // times 2.
    Check(box.min[0] == 0.0f && box.max[0] == 2.0f && box.max[1] == 2.0f && box.max[2] == 2.0f,
          "the box of the cube loaded with scale 2 spans 0 to 2");
    Check(error.IsOK(), "the queries of registered shapes succeed");

    // A mesh shape has no articulated tables: the record comes back empty with the message.
    const tarvo::ArticulatedShapeInfo info = context->GetArticulatedShapeInfo(fromFile, error);
    // From here on error carries the refusal's message, so it is not used again for a success
    // check.
    Check(info.linkTransforms.empty() && info.jointTypes.empty(), "a mesh shape has no articulated tables");
    // Refusals are compared by their exact text here and below, so rewording a message in the
    // library means changing this program too. The string_view makes the comparison look at
    // characters rather than addresses.
    Check(std::string_view(error.GetMessage()) == "Cannot get articulated body description. Invalid shape parameter.",
          "asking a mesh shape for articulated tables is refused");

    // The constraint records carry their defaults without the engine's reflection.
    const tarvo::JointRotationRangeConstraintParams range;
    // The limit max is an optional, so a default record can say that no limit was given, which a
    // plain number could not tell from a limit of zero.
    Check(range.stiffness == 1000000.0f && range.saturation < 0.0f && range.angleRangeZ[1] == 6.2831855f &&
              range.rangeAroundRest && !tarvo::RigidPrismaticJointConstraintParams{}.max.has_value(),
          "constraint records start from their defaults");

    // Only the sphere is released. The cube behind fromFile must stay registered, because bodies
    // created further down use it.
    context->ReleaseShape(sphere);
    Check(context->GetNumShapes() == 3, "a released shape leaves the table");

    // A scene steps with its callbacks; the context finds it by its handle.
    tarvo::Scene* scene = context->CreateScene("public");
    Check(context->GetScene(scene->GetHandle()) == scene, "the context finds its scene by handle");
    int callbackCalls = 0;
    // The comparison adds 1 only if the callback is handed this very scene. The lambda holds
    // references to callbackCalls and scene and is never cancelled, so both variables have to
    // outlive the scene's last step.
    scene->RegisterPreStepCallback("pre", [&](const tarvo::StepInfo& info) { callbackCalls += info.scene == scene; }, 0);
    // The handle is kept because it is what CancelCallback needs to remove this one callback.
    const tarvo::CallbackHandle post =
        scene->RegisterPostStepCallback("post", [&](const tarvo::StepInfo&) { ++callbackCalls; }, 0);
    scene->Step(0.01);
    scene->CancelCallback(post);
    scene->Step(0.01);
    // The first step counts pre and post, making 2; the second counts pre alone, making 3. A
    // cancel without effect would give 4.
    Check(callbackCalls == 3, "step callbacks run until cancelled");
    // A range is used because 0.01 has no exact binary form, so the sum need not equal 0.02
    // exactly.
    Check(scene->GetTotalSimulationTime() > 0.019 && scene->GetTotalSimulationTime() < 0.021,
          "two steps of 0.01 s advance the scene by 0.02 s");
    // A body held at a point: the constraint is created, evaluated through its handle and destroyed.
    tarvo::RigidActorParams bodyParams;
    bodyParams.shape = fromFile;
    tarvo::Error constraintError;
    tarvo::Actor* body = scene->CreateRigidActor(bodyParams, constraintError);
    tarvo::RigidPivotPositionConstraintParams pivotParams;
    // If the body was not created, an empty handle goes in instead of dereferencing null, and the
    // checks below report the failure.
    pivotParams.actor = body != nullptr ? body->GetHandle() : tarvo::ActorHandle{};
    // The target lies on the negative z side, so a residual taken as body minus target has a
    // positive z component. The sign test below relies on this offset.
    pivotParams.targetPosition = {0.0f, 0.0f, -1.0f};
    tarvo::Constraint* pivot = scene->CreateRigidPivotPositionConstraint(pivotParams, constraintError);
    Check(pivot != nullptr && constraintError.IsOK() && scene->GetNumConstraints() == 1,
          "a pivot constraint is created on a rigid body");
    if (pivot != nullptr) {
        Check(scene->GetConstraint(pivot->GetHandle()) == pivot &&
                  pivot->GetType() == tarvo::ConstraintType::RigidPivotPosition,
              "the scene finds the constraint by its handle");
        const tarvo::DynamicArray<float> values = pivot->EvaluateConstraint();
        // The size is tested before index 2 is read. Comparing with 0 already rejects NaN, but
        // infinity would pass without isfinite.
        Check(values.size() == 3 && std::isfinite(values[2]) && values[2] > 0.0f,
              "the pivot's residual points from the target to the body");
        // The pointer must not be used after this call, so the evaluation and the handle lookup
        // come first.
        scene->DestroyConstraint(pivot);
    }
    Check(scene->GetNumConstraints() == 0, "a destroyed constraint is gone");

    tarvo::Error statsError;
    // Checking the error as well keeps a failed call that happens to return 0 from passing.
    Check(tarvo::experimental::GetDebugStats(scene, statsError) == 0.0f && statsError.IsOK(),
          "the debug aggregate of a scene without islands is 0");
    tarvo::Error shellError;
    Check(tarvo::experimental::CreateShellActor(nullptr, tarvo::experimental::ShellActorParams{}, shellError) ==
                  nullptr &&
              std::string_view(shellError.GetMessage()) == "Invalid scene",
          "a shell actor needs a scene");
    tarvo::Error rodError;
    // The scene is valid here, so the refusal has to come from the default parameters, which name
    // no polyline shape.
    Check(tarvo::experimental::CreateRodActor(scene, tarvo::experimental::RodActorParams{}, rodError) == nullptr &&
              std::string_view(rodError.GetMessage()) == "Cannot create actor. Requires a PolylineShape.",
          "a rod actor needs a polyline shape");
    // A tube model around a polyline, ready to become a rod shape.
    const tarvo::NdArray<float, 3> centreLine[] = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {2.0f, 0.5f, 0.0f}};
    tarvo::Error tubeError;
    const tarvo::ModelData tube = tarvo::experimental::GenerateTubularRodModelData(
        tarvo::Span<const tarvo::NdArray<float, 3>>(centreLine, 3), {}, 0.1f, 8, false, tubeError);
    // Three points make two elements, hence 2 x 3 = 6 axis floats. The surface has four rings of 8
    // vertices plus 2 for the caps, 34 in total, or 102 coordinates. The pointers and optionals
    // are tested before they are dereferenced.
    Check(tubeError.IsOK() && tube.mesh && tube.visualMesh && tube.visualMesh->coordinates.size() == 3 * (4 * 8 + 2) &&
              tube.elementFrameAxes && tube.elementFrameAxes->size() == 6,
          "a tube model has its polyline, its rings and caps and one axis per element");
    tarvo::Error calibrationError;
    const float damping = tarvo::experimental::CalibrateNormalViscousDampingCoefficient(0.5f, 2.0f, calibrationError);
    // Both calls must get the same second argument, 2.0, for the round trip to return 0.5. The
    // operands of && run left to right, so IsOK is read after the inverse call and covers both.
    Check(damping > 0.0f &&
              std::fabs(tarvo::experimental::EffectiveCoefficientOfRestitution(damping, 2.0f, calibrationError) -
                        0.5f) < 1e-5f &&
              calibrationError.IsOK(),
          "a damping calibrated for a restitution gives that restitution back");
    // Articulated parameter files are HDF5; the obj file is refused and nothing is returned.
    tarvo::Error paramsError;
    // The sphere was released earlier, so this handle only fills the list; the expected message is
    // about the file format, not about the link shape.
    const tarvo::ShapeHandle linkShapes[] = {sphere};
    const tarvo::ArticulatedActorParams robot = tarvo::LoadArticulatedActorParams(
        context, cubePath, tarvo::Span<const tarvo::ShapeHandle>(linkShapes, 1), paramsError);
    Check(robot.links.empty() && std::string_view(paramsError.GetMessage()) ==
                                     "Articulated shape file is not in HDF5 (.tarvo.h5) format.",
          "an articulated parameter file must be HDF5");
    tarvo::Error frictionError;
    // The second value is the only negative one, so the message must name that field and no other.
    tarvo::ValidateFriction(tarvo::ArticulatedJointFrictionParams{0.0f, -1.0f, 0.001f, 0.0f, 0.0f}, frictionError);
    Check(std::string_view(frictionError.GetMessage()) == "Joint friction coulomb is negative.",
          "joint friction is checked field by field");
    // The scene's debug draw lists its systems and draws the actors' frames once switched on.
    tarvo::DebugDraw* debugDraw = scene->GetDebugDraw();
    // Adding or removing a debug system changes the count of 50, and a new name sorting before
    // this one changes index 0; either needs an update here.
    Check(debugDraw != nullptr && debugDraw->GetNumSystems() == 50 && debugDraw->GetSystemName(0) == "Actor AABB Local",
          "a scene's debug draw holds the catalogue in name order");
    tarvo::RigidActorParams staticCube;
    staticCube.shape = fromFile;
    staticCube.isStatic = true;
    tarvo::Error actorError;
    tarvo::Actor* drawn = scene->CreateRigidActor(staticCube, actorError);
    Check(drawn != nullptr && actorError.IsOK(), "a static actor is created");
    // The system is switched on while the master switch is still off, so the empty result below
    // can only be due to the master switch.
    debugDraw->SetSystemEnabled(debugDraw->FindSystem("Actor Root Transform"), true);
    Check(debugDraw->Collect().linePositions.empty(), "nothing is drawn while the master switch is off");
    debugDraw->SetEnabled(true);
    const tarvo::DebugDrawPrimitives frame = debugDraw->Collect();
    // Three axes with two end points each give 6 vertices per actor. With the held body and the
    // static cube in the scene that makes 12.
    const size_t axesVertices = 6 * size_t(scene->GetNumActors());
    Check(frame.linePositions.size() == axesVertices && frame.lineColors.size() == axesVertices &&
              frame.lineColors[0] == 0xff0000ffu,
          "every actor's frame is three coloured axes");
    tarvo::Error staleError;
    // The handle is copied out first because the actor's pointer is no longer usable once the
    // actor is destroyed.
    const tarvo::ActorHandle drawnHandle = drawn->GetHandle();
    scene->DestroyActor(drawnHandle);
    debugDraw->SetActorDebugDrawEnabled(drawnHandle, false, staleError);
    Check(std::string_view(staleError.GetMessage()) == "Invalid ActorHandle.", "a destroyed actor's handle is refused");
    debugDraw->SetEnabled(false);
    tarvo::Scene* destroyed = context->CreateScene("destroyed");
    context->DestroyScene(destroyed);
    // The destroyed pointer is only passed for a validity query; it must not be dereferenced any
    // more. The first scene is queried too, so an answer that is the same for both would fail.
    Check(!context->IsValidScene(destroyed) && context->IsValidScene(scene), "a destroyed scene is gone");

    // A prefab file names its shape files; loading it creates the shapes in the context, and saving
    // writes the document again without its loaded state.
    const std::string prefabPath = (folder / "box.tarvo_prefab").string();
    // The shape path is relative and is resolved with the folder given to LoadFromFile, so it
    // reaches the cube file written at the start.
    std::ofstream(prefabPath)
        << R"({"actors": {"rigid": [{"name": "box", "shape": "./cube.obj", "scale": [2, 2, 2]}]}})";
    tarvo::Error prefabError;
    const tarvo::prefab::ScenePrefab prefab =
        tarvo::prefab::LoadFromFile(prefabPath, folder.string(), context, prefabError);
    // The qualified name selects the shape handle in the RigidActorParams base, whatever the entry
    // type itself declares as shape. A nonzero value shows that loading created the shape.
    Check(prefabError.IsOK() && prefab.actors.rigid.size() == 1 &&
              prefab.actors.rigid[0].tarvo::RigidActorParams::shape.value != 0,
          "a prefab file loads with its shape");
    // The text is compared whole. Keys come out in alphabetical order, so scale now precedes
    // shape, with two-space indentation and a final newline; the loaded handle must not appear.
    Check(std::string(tarvo::prefab::SaveToJsonString(prefab, prefabError)) ==
              "{\n  \"actors\": {\n    \"rigid\": [\n      {\n        \"name\": \"box\",\n        \"scale\": [\n"
              "          2,\n          2,\n          2\n        ],\n        \"shape\": \"./cube.obj\"\n      }\n"
              "    ]\n  }\n}\n",
          "a loaded prefab saves as its file's document");
    // Adding it to a scene twice gives two instances named apart.
    tarvo::prefab::PrefabParams instance;
    instance.namePrefix = "left";
    const tarvo::prefab::AddToSceneResult left = tarvo::prefab::AddToScene(prefab, scene, instance, prefabError);
    instance.namePrefix = "right";
    // Set only after the left instance was added, so that one keeps the default translation and
    // the two do not coincide.
    instance.translation = {5.0f, 0.0f, 0.0f};
    const tarvo::prefab::AddToSceneResult right = tarvo::prefab::AddToScene(prefab, scene, instance, prefabError);
    // The size tests come first, so index 0 is read only when an actor exists. The names are the
    // prefix, a slash and the name in the prefab: left and box give left/box.
    Check(prefabError.IsOK() && left.Filter(tarvo::ActorType::Rigid).size() == 1 && right.actors.size() == 1 &&
              std::string_view(left.actors[0]->GetName()) == "left/box" &&
              std::string_view(right.actors[0]->GetName()) == "right/box",
          "a loaded prefab is added to a scene as two instances");
    // A scene copy takes robots only: a rigid body is refused.
    tarvo::Error copyError;
    Check(!left.actors.empty() && tarvo::CopyActorToSingletonScene(left.actors[0], context, copyError) == nullptr &&
              std::string_view(copyError.GetMessage()) ==
                  "Exported prefab must contain at least one articulated actor",
          "a scene copy refuses a rigid body");
    Check(std::string_view(RIdidiveTypeTraits<tarvo::prefab::ScenePrefab>::GetTypeInfo()._nameWithNamespace) ==
              "tarvo::prefab::ScenePrefab",
          "the document's description is shared with the application");

    // An asynchronous scene runs commands on its own thread; the context destroys it with itself.
    tarvo::Error asyncError;
    tarvo::AsyncScene* async = context->CreateAsyncScenePaused("async", asyncError);
    Check(async != nullptr && asyncError.IsOK(), "an asynchronous scene is created");
    // Check only counts a failure, so the null pointer is stopped here before the queue calls use
    // it.
    if (async == nullptr) {
        return 1;
    }
    std::thread::id commandThread;
    async->QueueCommand([&](tarvo::Scene*) { commandThread = std::this_thread::get_id(); });
    // The command writes commandThread from another thread, so the wait must come before the read
    // below; it also keeps the captured variable alive until the command is done.
    async->WaitForQueuedCommands();
    // A default-constructed id stands for no thread, so the first comparison proves the command
    // ran and the second that it ran elsewhere.
    Check(commandThread != std::thread::id() && commandThread != std::this_thread::get_id(),
          "queued commands run on the asynchronous scene's own thread");

    // The debug server is idle until the application starts it; a viewer reads the protocol's
    // descriptions from the library.
    tarvo::dbg::DebugServerInternal* debugServer = context->GetDebugServer();
    Check(debugServer != nullptr && !debugServer->HasStarted(), "the context has an idle debug server");
    // No fixed port is requested, so runs side by side don't compete for one; the port actually in
    // use is read back with GetPort.
    debugServer->Start(0);
    Check(debugServer->HasStarted() && debugServer->GetPort() != 0, "the debug server serves on a port");
    debugServer->Stop();
    Check(!debugServer->HasStarted() && debugServer->GetPort() == 0, "the debug server stops");
    Check(std::string(RIdidiveTypeTraits<tarvo::dbg::protocol::WelcomeMessage>::GetTypeInfo()._nameWithNamespace) ==
              "tarvo::dbg::protocol::WelcomeMessage",
          "the protocol's descriptions are reachable");

    // The application tears the engine down on another thread than the one that made it; the
    // handles still held here outlive the context and release nothing when they go.
    std::thread([context] { tarvo::DestroyContext(context); }).join();

    // This thread can make and destroy another context afterwards.
    tarvo::Context* second = tarvo::CreateContext(0);
    Check(second->IsSingleThreaded(), "a context without workers is single-threaded");
    tarvo::DestroyContext(second);

    // Removed only now because the shape and prefab loads read from this folder.
    std::filesystem::remove_all(folder);
    if (g_failures == 0) {
        std::printf("public interface program: all checks passed\n");
    }
    // The count itself is not returned: an exit status keeps only its low 8 bits on POSIX, so 256
    // failures would read as success.
    return g_failures == 0 ? 0 : 1;
}
