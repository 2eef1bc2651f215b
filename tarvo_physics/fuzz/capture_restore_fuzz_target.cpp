#include "capture_restore_fuzz_target.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"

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

} // namespace

bool RunCaptureRestore(const uint8_t* data, size_t size) {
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
