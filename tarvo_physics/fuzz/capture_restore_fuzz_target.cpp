#include "capture_restore_fuzz_target.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "scene/tarvo_capture.h"
#include "scene/tarvo_ecs_init.h"

namespace tarvo::fuzz {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Displacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;

struct FuzzScene {
    Registry registry;
    DynamicArray<uint8_t> baseline;

    FuzzScene() {
        ecs::InitializeComponentRegistryOnce(registry);
        ecs::InitializeOnce(registry);
        ecs::FinalizeComponentRegistration(registry);
        registry.ctx().emplace<CSceneTime>();
        registry.ctx().emplace<CSceneStepCounter>().value = 7;
        for (int32_t i = 0; i < 1030; ++i) {
            const entt::entity e = registry.create();
            registry.emplace<CRigidState<TimeStep::Current>>(e).value.translation[1] = float(i);
            if (i % 400 == 0) {
                auto& slice = registry.emplace<Displacement>(e, i / 400 + 1);
                slice.value.Data()[0] = 0.5f * float(i);
                registry.emplace<CConservativeStepBounds>(e).needsNextStepRelaxation = (i % 800) == 0;
            }
        }
        Error error;
        capture::CaptureState(registry, baseline, error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "The fuzz scene cannot be captured: %s\n", error.GetMessage());
            std::abort();
        }
    }
};

FuzzScene& Scene() {
    static FuzzScene scene;
    return scene;
}

bool SameBytes(const DynamicArray<uint8_t>& a, const DynamicArray<uint8_t>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size()) == 0;
}

// The box [lo, lo + size] as a closed triangle surface.
ShapeHandle BoxShape(Context& context, const NdArray<float, 3>& lo, const NdArray<float, 3>& size, Error& error) {
    const float x0 = lo[0], y0 = lo[1], z0 = lo[2];
    const float x1 = lo[0] + size[0], y1 = lo[1] + size[1], z1 = lo[2] + size[2];
    const float corners[] = {x0, y0, z0, x1, y0, z0, x1, y1, z0, x0, y1, z0,
                             x0, y0, z1, x1, y0, z1, x1, y1, z1, x0, y1, z1};
    const int triangles[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                             1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    return context.CreateTriMeshShape(Span<const float>(corners, std::size(corners)),
                                      Span<const int>(triangles, std::size(triangles)), error);
}

// A real scene, stepped after every image it takes: a 1 kg slab on the ground with a 1,000 kg cube
// on it, two steps in (contacts, carried loads and histories filled).
struct SteppedScene {
    Context* context = nullptr;
    tarvo::Scene* scene = nullptr;
    DynamicArray<uint8_t> baseline;

    SteppedScene() {
        context = CreateContext(0);
        scene = context->CreateScene("fuzz");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error error;
        RigidActorParams ground;
        ground.name = "ground";
        ground.isStatic = true;
        ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        scene->CreateRigidActor(ground, error);
        const auto box = [&](const char* name, float mass, const NdArray<float, 3>& lo, const NdArray<float, 3>& size,
                             float z) {
            RigidActorParams params;
            params.name = name;
            params.mass = mass;
            params.shape = BoxShape(*context, lo, size, error);
            params.colliderType = ColliderType::Box;
            params.worldFromLocal.translation = {0.0f, 0.0f, z};
            scene->CreateRigidActor(params, error);
        };
        box("slab", 1.0f, {-0.5f, -0.5f, -0.025f}, {1.0f, 1.0f, 0.05f}, 0.025f);
        box("cube", 1000.0f, {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, 0.1f);
        scene->Step(0.01);
        scene->Step(0.01);
        scene->CaptureStateToBytes(baseline, error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "The stepped fuzz scene cannot be made: %s\n", error.GetMessage());
            std::abort();
        }
    }
};

SteppedScene& Stepped() {
    static SteppedScene scene;
    return scene;
}

bool AllPlacementsFinite(tarvo::Scene& scene) {
    bool finite = true;
    scene.ForEachActor([&finite](Actor* actor) {
        const TransformRT t = actor->GetRootTransform();
        for (const float v : {t.translation[0], t.translation[1], t.translation[2], t.rotation.x, t.rotation.y,
                              t.rotation.z, t.rotation.w}) {
            finite = finite && std::isfinite(v);
        }
    });
    return finite;
}

// The image restored into the stepped scene: refused, it changes nothing; taken, the scene steps
// on from it finite and the baseline restores after.
bool RestoreAndStep(const uint8_t* data, size_t size) {
    SteppedScene& stepped = Stepped();
    Error error;
    stepped.scene->RestoreStateFromBytes(Span<const uint8_t>(data, size), error);
    if (!error.IsOK()) {
        DynamicArray<uint8_t> after;
        Error captureError;
        stepped.scene->CaptureStateToBytes(after, captureError);
        if (!captureError.IsOK() || !SameBytes(after, stepped.baseline)) {
            std::fprintf(stderr, "A refused image (\"%s\") changed the stepped scene\n", error.GetMessage());
            std::abort();
        }
        return false;
    }
    for (int i = 0; i < 3; ++i) {
        stepped.scene->Step(0.01);
        if (!AllPlacementsFinite(*stepped.scene)) {
            std::fprintf(stderr, "An accepted image stepped to a placement that is not finite\n");
            std::abort();
        }
    }
    Error undo;
    stepped.scene->RestoreStateFromBytes(Span<const uint8_t>(stepped.baseline.data(), stepped.baseline.size()), undo);
    if (!undo.IsOK()) {
        std::fprintf(stderr, "A stepped image left a state the baseline cannot restore: %s\n", undo.GetMessage());
        std::abort();
    }
    return true;
}

// The image restored into the registry of raw components.
bool RestoreIntoRegistry(const uint8_t* data, size_t size) {
    FuzzScene& scene = Scene();
    Error error;
    capture::RestoreState(scene.registry, Span<const uint8_t>(data, size), error);
    DynamicArray<uint8_t> after;
    Error captureError;
    capture::CaptureState(scene.registry, after, captureError);
    if (!captureError.IsOK()) {
        std::fprintf(stderr, "Capture after a restore failed: %s\n", captureError.GetMessage());
        std::abort();
    }
    if (!error.IsOK()) {
        // All or nothing: a refused image changes nothing.
        if (!SameBytes(after, scene.baseline)) {
            std::fprintf(stderr, "A refused image (\"%s\") changed the registry\n", error.GetMessage());
            std::abort();
        }
        return false;
    }
    Error undo;
    capture::RestoreState(scene.registry, Span<const uint8_t>(scene.baseline.data(), scene.baseline.size()), undo);
    if (!undo.IsOK()) {
        std::fprintf(stderr, "An accepted image left a state its own baseline cannot restore: %s\n",
                     undo.GetMessage());
        std::abort();
    }
    return true;
}

} // namespace

bool RunCaptureRestore(const uint8_t* data, size_t size) {
    const bool intoRegistry = RestoreIntoRegistry(data, size);
    const bool intoScene = RestoreAndStep(data, size);
    return intoRegistry || intoScene;
}

std::vector<uint8_t> CaptureRestoreSceneSeedImage() {
    const DynamicArray<uint8_t>& image = Stepped().baseline;
    return std::vector<uint8_t>(image.data(), image.data() + image.size());
}

std::vector<uint8_t> CaptureRestoreSeedImage() {
    const DynamicArray<uint8_t>& image = Scene().baseline;
    return std::vector<uint8_t>(image.data(), image.data() + image.size());
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> CaptureRestoreDamagedImages() {
    FuzzScene& scene = Scene();
    Registry& registry = scene.registry;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::pair<const char*, std::function<void()>> damages[] = {
        {"step_negative", [&] { registry.ctx().get<CSceneTime>()._deltaSeconds = -0.01; }},
        {"step_1e-80", [&] { registry.ctx().get<CSceneTime>()._deltaSeconds = 1e-80; }},
        {"step_nan", [&] { registry.ctx().get<CSceneTime>()._deltaSeconds = nan; }},
        {"position_nan",
         [&] {
             const entt::entity e = *registry.view<CRigidState<TimeStep::Current>>().begin();
             registry.get<CRigidState<TimeStep::Current>>(e).value.translation[0] = float(nan);
         }},
    };
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
    for (const auto& [name, damage] : damages) {
        damage();
        DynamicArray<uint8_t> image;
        Error error;
        capture::CaptureState(registry, image, error);
        capture::RestoreState(registry, Span<const uint8_t>(scene.baseline.data(), scene.baseline.size()), error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "The fuzz scene cannot be damaged and restored: %s\n", error.GetMessage());
            std::abort();
        }
        images.emplace_back(name, std::vector<uint8_t>(image.data(), image.data() + image.size()));
    }
    std::vector<uint8_t> trailing = CaptureRestoreSeedImage();
    trailing.push_back(0);
    images.emplace_back("trailing_byte", std::move(trailing));
    return images;
}

} // namespace tarvo::fuzz
