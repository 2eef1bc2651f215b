/*
 * Feeds one byte image to a registry of raw components and to six small physics scenes, and aborts
 * when capture and restore break their contract. The targets are built once, on first use, and
 * keep a baseline image. A refused image must leave a state that captures to the same bytes as the
 * baseline; an accepted one must let the baseline be restored after it, and in a scene must also
 * step to finite placements. Each run so ends where it began, which the next comparison depends
 * on. The same targets supply seed images: their baselines, and captures taken with one value
 * damaged.
 */
#include "capture_restore_fuzz_target.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <array>
#include <vector>

#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/error.h"

#include "tarvo_physics/tarvo_actor.h"
#include "tarvo_physics/tarvo_context.h"
#include "tarvo_physics/tarvo_pose_controller_params.h"
#include "tarvo_physics/tarvo_rod_params.h"
#include "tarvo_physics/tarvo_scene.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_body.h"
#include "articulated/tarvo_pose_controller.h"
#include "system/tarvo_constraint.h"
#include "ecs/tarvo_ecs_registry.h"
#include "ecs/tarvo_scene_components.h"
#include "ecs/tarvo_capture.h"
#include "scene/tarvo_ecs_init.h"
#include "scene/tarvo_scene_impl.h"

namespace tarvo::fuzz {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Displacement = CTimeSlice<float, DisplacementVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;

// A registry filled directly with components, without a scene around it, plus its image. The
// constructor aborts if the capture fails, since the comparisons made later need a baseline.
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
            // Entities 0, 400 and 800 also get displacements constructed with 1, 2 and 3, and a
            // flag that is true, false and true. The + 1 keeps entity 0 from getting 0, as its
            // first entry is written next.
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
    // One registry for the whole process, made on the first call. Code that changes it must bring
    // it back to its baseline, as later calls compare against that.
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
    // Corners 0 to 3 go round the bottom and 4 to 7 round the top in the same order, so corner i +
    // 4 lies above corner i.
    const float corners[] = {x0, y0, z0, x1, y0, z0, x1, y1, z0, x0, y1, z0,
                             x0, y0, z1, x1, y0, z1, x1, y1, z1, x0, y1, z1};
    // Two triangles for each side, wound to face outward: 0, 2, 1 on the bottom has its normal
    // along -z.
    const int triangles[] = {0, 2, 1, 0, 3, 2, 4, 5, 6, 4, 6, 7, 0, 1, 5, 0, 5, 4,
                             1, 2, 6, 1, 6, 5, 2, 3, 7, 2, 7, 6, 3, 0, 4, 3, 4, 7};
    return context.CreateTriMeshShape(Span<const float>(corners, std::size(corners)),
                                      Span<const int>(triangles, std::size(triangles)), error);
}

// A real scene, stepped after every image it takes, built by `build` and stepped twice before its
// baseline is captured (contacts, carried loads, histories and controller targets filled).
struct SteppedScene {
    Context* context = nullptr;
    tarvo::Scene* scene = nullptr;
    DynamicArray<uint8_t> baseline;

    explicit SteppedScene(void (*build)(Context&, tarvo::Scene&, Error&)) {
        context = CreateContext(0);
        scene = context->CreateScene("fuzz");
        scene->SetGravity({0.0f, 0.0f, -9.81f});
        Error error;
        RigidActorParams ground;
        ground.name = "ground";
        ground.isStatic = true;
        ground.shape = context->CreatePlaneShape({0.0f, 0.0f, 1.0f}, 0.0f, error);
        scene->CreateRigidActor(ground, error);
        build(*context, *scene, error);
        scene->Step(0.01);
        scene->Step(0.01);
        // The scene is left exactly at this image, which RestoreAndStep relies on when it compares
        // a refused restore with it.
        scene->CaptureStateToBytes(baseline, error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "The stepped fuzz scene cannot be made: %s\n", error.GetMessage());
            std::abort();
        }
    }
};

// A 1 kg slab on the ground with a 1,000 kg cube on it.
void SlabAndCube(Context& context, tarvo::Scene& scene, Error& error) {
    const auto box = [&](const char* name, float mass, const NdArray<float, 3>& lo, const NdArray<float, 3>& size,
                         float z) {
        RigidActorParams params;
        params.name = name;
        params.mass = mass;
        params.shape = BoxShape(context, lo, size, error);
        params.colliderType = ColliderType::Box;
        params.worldFromLocal.translation = {0.0f, 0.0f, z};
        scene.CreateRigidActor(params, error);
    };
    box("slab", 1.0f, {-0.5f, -0.5f, -0.025f}, {1.0f, 1.0f, 0.05f}, 0.025f);
    // The slab's top is at 0.025 + 0.025 = 0.05 and the cube's bottom at 0.1 - 0.05 = 0.05, so the
    // two start touching with no gap or overlap.
    box("cube", 1000.0f, {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, 0.1f);
}

// A three-joint arm of 1 kg links 0.3 m long, its base 1.5 m over the ground, under a pose
// controller of gains {1000, 10, -1} on its joints and links, given a target pose.
void ArmUnderPoseController(Context& context, tarvo::Scene& scene, Error& error) {
    ArticulatedActorParams params;
    params.name = "arm";
    params.worldFromRoot.translation = {0.0f, 0.0f, 1.5f};
    const ShapeHandle rod = BoxShape(context, {0.0f, -0.02f, -0.02f}, {0.3f, 0.04f, 0.04f}, error);
    for (int i = 0; i < 3; ++i) {
        ArticulatedJointParams joint;
        joint.type = ArticulatedJointType::Revolute;
        // The axes alternate z, y, z, so the arm does not bend in a single plane.
        joint.axis = i % 2 == 0 ? NdArray<float, 3>{0.0f, 0.0f, 1.0f} : NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        // The first joint stays at the root; each later one sits at the far end of the 0.3 m link
        // before it.
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {0.3f, 0.0f, 0.0f};
        }
        params.joints.push_back(joint);
        ArticulatedLinkParams link;
        // The root link gets -1 and each other link hangs from the one before it, so links must be
        // added in this order.
        link.parentLink = i - 1;
        link.shape = rod;
        link.colliderType = ColliderType::None;
        link.mass = 1.0f;
        link.centerOfMass = NdArray<float, 3>{0.15f, 0.0f, 0.0f};
        // The two 0.0076 entries are those of a uniform 1 kg box turned across its length: (0.3^2
        // + 0.04^2) / 12 = 0.0076.
        link.momentOfInertia = NdArray<float, 6>{0.0002f, 0.0f, 0.0f, 0.0076f, 0.0f, 0.0076f};
        params.links.push_back(link);
    }
    Actor* arm = scene.CreateArticulatedActor(params, error);
    // Stops before a null actor is used; the constructor that called this checks `error`
    // afterwards.
    if (arm == nullptr) {
        return;
    }
    PoseControllerParams gains;
    gains.jointTracking.push_back(PoseTrackingParams{1000.0f, 10.0f, -1.0f});
    gains.linkPosTracking.push_back(PoseTrackingParams{1000.0f, 10.0f, -1.0f});
    gains.linkRotTracking.push_back(PoseTrackingParams{1000.0f, 10.0f, -1.0f});
    arm->AddPoseController(gains, error);
    const float target[3] = {0.3f, 0.3f, 0.3f};
    arm->SetArticulatedTargetPose(Span<const float>(target, 3), error);
}

// A soft 0.1 m cube of five tetrahedra resting on the ground.
void SoftCube(Context& context, tarvo::Scene& scene, Error& error) {
    const float corners[] = {0.0f, 0.0f, 0.0f, 0.1f, 0.0f, 0.0f, 0.1f, 0.1f, 0.0f, 0.0f, 0.1f, 0.0f,
                             0.0f, 0.0f, 0.1f, 0.1f, 0.0f, 0.1f, 0.1f, 0.1f, 0.1f, 0.0f, 0.1f, 0.1f};
    // Four tetrahedra cut off corners 0, 2, 5 and 7 and the last fills the middle: 4 * 1/6 + 1/3
    // of the cube. The index order gives each a positive signed volume and should be kept when
    // editing.
    const int tets[] = {0, 1, 3, 4, 1, 2, 3, 6, 1, 4, 5, 6, 3, 4, 6, 7, 1, 3, 4, 6};
    SoftActorParams soft;
    soft.name = "soft";
    soft.shape = context.CreateTetMeshShape(Span<const float>(corners, std::size(corners)),
                                            Span<const int>(tets, std::size(tets)), error);
    soft.material.linearElastic.youngsModulus = 1e5f;
    experimental::CreateSoftActor(&scene, soft, {}, error);
}

// A rod of five nodes laid along the ground 1 mm above it.
void RodOnGround(Context& context, tarvo::Scene& scene, Error& error) {
    std::vector<NdArray<float, 3>> nodes;
    for (int i = 0; i < 5; ++i) {
        nodes.push_back({0.05f * float(i), 0.0f, 0.001f});
    }
    experimental::RodActorParams rod;
    rod.name = "rod";
    rod.shape = experimental::CreatePolylineShape(&context, Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                  Span<const NdArray<float, 3>>(), false, error);
    rod.material.linearDensity = 0.1f;
    rod.material.rotationalInertia = 1e-5f;
    rod.material.axialStiffness = 1e4f;
    rod.material.torsionalStiffness = 0.01f;
    rod.material.flexuralStiffness = {0.01f, 0.01f};
    rod.material.massDampingCoefficient = 1.0f;
    rod.hasGravity = true;
    experimental::CreateRodActor(&scene, rod, error);
}

// A robot of four 1 kg links 0.1 m long and 2 cm thick, its root joint free, lying on the ground.
void FreeRobot(Context& context, tarvo::Scene& scene, Error& error) {
    ArticulatedActorParams params;
    params.name = "free";
    // Half the 2 cm thickness, so the links start with their undersides at z = 0.
    params.worldFromRoot.translation = {0.0f, 0.0f, 0.01f};
    const ShapeHandle rod = BoxShape(context, {0.0f, -0.01f, -0.01f}, {0.1f, 0.02f, 0.02f}, error);
    for (int i = 0; i < 4; ++i) {
        ArticulatedJointParams joint;
        // Only the root joint is free, which lets the whole robot move over the ground; the three
        // others turn about one axis each.
        joint.type = i == 0 ? ArticulatedJointType::Free : ArticulatedJointType::Revolute;
        joint.axis = i % 2 == 0 ? NdArray<float, 3>{0.0f, 0.0f, 1.0f} : NdArray<float, 3>{0.0f, 1.0f, 0.0f};
        if (i > 0) {
            joint.parentLinkFromJoint.translation = {0.1f, 0.0f, 0.0f};
        }
        params.joints.push_back(joint);
        ArticulatedLinkParams link;
        link.parentLink = i - 1;
        link.mass = 1.0f;
        link.centerOfMass = NdArray<float, 3>{0.05f, 0.0f, 0.0f};
        link.momentOfInertia = NdArray<float, 6>{0.001f, 0.0f, 0.0f, 0.001f, 0.0f, 0.001f};
        link.shape = rod;
        // Box colliders let these links meet the ground; the arm's links are built with none.
        link.colliderType = ColliderType::Box;
        params.links.push_back(link);
    }
    scene.CreateArticulatedActor(params, error);
}

// A 1 kg box held 0.2 m over the ground by its pivot's position target.
void TargetHeldBox(Context& context, tarvo::Scene& scene, Error& error) {
    RigidActorParams params;
    params.name = "held";
    params.mass = 1.0f;
    params.shape = BoxShape(context, {-0.05f, -0.05f, -0.05f}, {0.1f, 0.1f, 0.1f}, error);
    params.colliderType = ColliderType::Box;
    params.worldFromLocal.translation = {0.0f, 0.0f, 0.2f};
    Actor* box = scene.CreateRigidActor(params, error);
    if (box == nullptr) {
        return;
    }
    RigidPivotPositionConstraintParams pivot;
    pivot.actor = box->GetHandle();
    pivot.targetPosition = {0.0f, 0.0f, 0.2f};
    scene.CreateRigidPivotPositionConstraint(pivot, error);
}

// The stepped scenes by name: the slab first (its image is the corpus's stepped_scene.tcap).
struct NamedScene {
    const char* name;
    void (*build)(Context&, tarvo::Scene&, Error&);
};
// Order and names both matter: CaptureRestoreSceneSeedImage takes entry 0, and
// CaptureRestoreDamagedImages picks the scene whose name begins the damage's name. A new name that
// begins another scene's damages would be given those as well.
constexpr NamedScene kSteppedScenes[] = {
    {"scene", SlabAndCube}, {"arm", ArmUnderPoseController}, {"soft", SoftCube}, {"rod", RodOnGround},
    {"free", FreeRobot},    {"target", TargetHeldBox}};

// Made once and kept for the life of the process, as the contexts they hold are (a table that
// freed them at exit would leave those contexts unreachable).
SteppedScene& Stepped(size_t which) {
    // The first call builds all six scenes, whichever is asked for. `which` is not checked and
    // must be below the size of the table.
    static const std::array<SteppedScene*, std::size(kSteppedScenes)> scenes = [] {
        std::array<SteppedScene*, std::size(kSteppedScenes)> out{};
        for (size_t i = 0; i < out.size(); ++i) {
            out[i] = new SteppedScene(kSteppedScenes[i].build);
        }
        return out;
    }();
    return *scenes[which];
}

// Every actor's placement, and every deformable actor's displacements.
bool AllPlacementsFinite(tarvo::Scene& scene) {
    bool finite = true;
    scene.ForEachActor([&finite](Actor* actor) {
        const TransformRT t = actor->GetRootTransform();
        for (const float v : {t.translation[0], t.translation[1], t.translation[2], t.rotation.x, t.rotation.y,
                              t.rotation.z, t.rotation.w}) {
            finite = finite && std::isfinite(v);
        }
        Error error;
        for (const float v : actor->GetDisplacements(error)) {
            finite = finite && std::isfinite(v);
        }
    });
    return finite;
}

// The image restored into a stepped scene: refused, it changes nothing; taken, the scene steps on
// from it finite and the baseline restores after.
bool RestoreAndStep(SteppedScene& stepped, const uint8_t* data, size_t size) {
    Error error;
    stepped.scene->RestoreStateFromBytes(Span<const uint8_t>(data, size), error);
    if (!error.IsOK()) {
        // The scene was at its baseline on entry, so after a refusal a fresh capture must match
        // that image byte for byte.
        DynamicArray<uint8_t> after;
        Error captureError;
        stepped.scene->CaptureStateToBytes(after, captureError);
        if (!captureError.IsOK() || !SameBytes(after, stepped.baseline)) {
            std::fprintf(stderr, "A refused image (\"%s\") changed the stepped scene\n", error.GetMessage());
            std::abort();
        }
        return false;
    }
    // A value can pass the checks and still blow up when used, so the accepted state is stepped
    // three times and looked at after each step.
    for (int i = 0; i < 3; ++i) {
        stepped.scene->Step(0.01);
        if (!AllPlacementsFinite(*stepped.scene)) {
            std::fprintf(stderr, "An accepted image stepped to a placement that is not finite\n");
            std::abort();
        }
    }
    // Undoes the steps for the next image. If the baseline were not taken back, later comparisons
    // would start from the wrong state.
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
    // Captured before the outcome is looked at, because the registry must be capturable after an
    // accepted image as much as after a refused one.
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
    // Brings the shared registry back for the next call, and shows that the accepted state does
    // not block a restore.
    Error undo;
    capture::RestoreState(scene.registry, Span<const uint8_t>(scene.baseline.data(), scene.baseline.size()), undo);
    if (!undo.IsOK()) {
        std::fprintf(stderr, "An accepted image left a state its own baseline cannot restore: %s\n",
                     undo.GetMessage());
        std::abort();
    }
    return true;
}

// The stepped scene's image with one value changed in its registry; the scene's own values are
// written back past the checks (which would not take them back from a state they refuse).
std::vector<uint8_t> DamagedSceneImage(SteppedScene& stepped, const std::function<void(Registry&)>& damage) {
    // The damage is made in the live registry of a shared scene, so it has to be undone before
    // this returns. The cast holds only for scenes that are SceneImpl objects.
    Registry& registry = static_cast<SceneImpl*>(stepped.scene)->GetRegistry();
    damage(registry);
    DynamicArray<uint8_t> image;
    Error error;
    capture::CaptureState(registry, image, error);
    capture::details::ApplyImage(registry, Span<const uint8_t>(stepped.baseline.data(), stepped.baseline.size()), {},
                                 error);
    if (!error.IsOK()) {
        std::fprintf(stderr, "A stepped fuzz scene cannot be damaged and restored: %s\n", error.GetMessage());
        std::abort();
    }
    return std::vector<uint8_t>(image.data(), image.data() + image.size());
}

} // namespace

bool RunCaptureRestore(const uint8_t* data, size_t size) {
    // The result is true if the registry or at least one of the scenes took the image.
    bool taken = RestoreIntoRegistry(data, size);
    for (size_t i = 0; i < std::size(kSteppedScenes); ++i) {
        // The restore stands left of ||, so it runs for every scene even after one has accepted
        // the image; swapped, the first acceptance would skip the rest.
        taken = RestoreAndStep(Stepped(i), data, size) || taken;
    }
    return taken;
}

std::vector<uint8_t> CaptureRestoreSceneSeedImage() {
    const DynamicArray<uint8_t>& image = Stepped(0).baseline;
    return std::vector<uint8_t>(image.data(), image.data() + image.size());
}

std::vector<std::pair<std::string, std::vector<uint8_t>>> CaptureRestoreSceneSeedImages() {
    std::vector<std::pair<std::string, std::vector<uint8_t>>> images;
    for (size_t i = 0; i < std::size(kSteppedScenes); ++i) {
        const DynamicArray<uint8_t>& image = Stepped(i).baseline;
        images.emplace_back(std::string("stepped_") + kSteppedScenes[i].name,
                            std::vector<uint8_t>(image.data(), image.data() + image.size()));
    }
    return images;
}

std::vector<uint8_t> CaptureRestoreSeedImage() {
    const DynamicArray<uint8_t>& image = Scene().baseline;
    return std::vector<uint8_t>(image.data(), image.data() + image.size());
}

// Makes images that carry one bad value each, plus one with a byte too many. A first table damages
// the raw registry; a second damages the stepped scenes through DamagedSceneImage. Each change is
// undone before the next, so faults do not pile up and the shared states end at their baselines.
std::vector<std::pair<std::string, std::vector<uint8_t>>> CaptureRestoreDamagedImages() {
    FuzzScene& scene = Scene();
    Registry& registry = scene.registry;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // 1e-80 is positive and finite as a double but becomes zero as a float, so unlike the negative
    // and NaN steps it gets past a plain test for sign or NaN.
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
        // Unlike DamagedSceneImage, this undoes the damage through the checked restore, which must
        // therefore accept the baseline over a damaged registry.
        capture::RestoreState(registry, Span<const uint8_t>(scene.baseline.data(), scene.baseline.size()), error);
        if (!error.IsOK()) {
            std::fprintf(stderr, "The fuzz scene cannot be damaged and restored: %s\n", error.GetMessage());
            std::abort();
        }
        images.emplace_back(name, std::vector<uint8_t>(image.data(), image.data() + image.size()));
    }
    // Values of the stepped scenes' own records: a controller target, a deformable's volume.
    using Target = CControllerTarget<TimeStep::Current>;
    using Volume = CBoundingVolume<TimeStep::Current>;
    // The NaNs show in a single number; the far values, the negative extent and the zero
    // quaternion are all finite. std::get<Obb> throws if a volume holds another shape, so the soft
    // and rod damages need box volumes.
    const std::pair<const char*, std::function<void(Registry&)>> sceneDamages[] = {
        {"arm_target_nan",
         [](Registry& r) {
             for (const entt::entity e : r.view<Target>()) {
                 // Index 1 needs at least two joints in the target; the arm has three.
                 r.get<Target>(e)._jointPose.Data()[1] = std::numeric_limits<float>::quiet_NaN();
             }
         }},
        {"arm_link_rotation_zero",
         [](Registry& r) {
             for (const entt::entity e : r.view<Target>()) {
                 // The last of the arm's three links. A zero quaternion has no length to normalise
                 // by and stands for no rotation.
                 r.get<Target>(e)._linkTransformsCom[2].rotation = Quaternion{0.0f, 0.0f, 0.0f, 0.0f};
             }
         }},
        {"soft_volume_nan",
         [](Registry& r) {
             for (const entt::entity e : r.view<TagSoftActor, Volume>()) {
                 std::get<Obb>(r.get<Volume>(e).localShape).halfExtents[0] = std::numeric_limits<float>::quiet_NaN();
             }
         }},
        {"rod_volume_negative",
         [](Registry& r) {
             for (const entt::entity e : r.view<TagRodActor, Volume>()) {
                 std::get<Obb>(r.get<Volume>(e).localShape).halfExtents[2] = -1.0f;
             }
         }},
        {"free_root_far",
         [](Registry& r) {
             for (const entt::entity e : r.view<CArticulatedReducedPose<TimeStep::Current>>()) {
                 r.get<CArticulatedReducedPose<TimeStep::Current>>(e).value.Data()[0] = 1e7f;
             }
         }},
        {"free_link_off_its_pose",
         [](Registry& r) {
             for (const entt::entity e : r.view<TagArticulatedLinkActor, CRootTransform>()) {
                 // Only the transforms move, not the reduced pose, so the image holds two records
                 // of the same links that disagree by 5 cm.
                 r.get<CRootTransform>(e).worldFromLocal.translation[2] -= 0.05f;
             }
         }},
        {"target_far",
         [](Registry& r) {
             for (const entt::entity e : r.view<CConstraintTarget<NdArray<float, 3>, TimeStep::Current>>()) {
                 r.get<CConstraintTarget<NdArray<float, 3>, TimeStep::Current>>(e).value[2] = 1e6f;
             }
         }},
    };
    for (const auto& [name, damage] : sceneDamages) {
        for (size_t i = 0; i < std::size(kSteppedScenes); ++i) {
            // Compares only as many characters as the scene's name has: arm_target_nan goes with
            // arm, target_far with target. A damage that matches no scene yields no image.
            if (std::strncmp(name, kSteppedScenes[i].name, std::strlen(kSteppedScenes[i].name)) == 0) {
                images.emplace_back(name, DamagedSceneImage(Stepped(i), damage));
            }
        }
    }
    std::vector<uint8_t> trailing = CaptureRestoreSeedImage();
    // Everything before this byte is the registry's own baseline, so only the length can give the
    // image away.
    trailing.push_back(0);
    images.emplace_back("trailing_byte", std::move(trailing));
    return images;
}

} // namespace tarvo::fuzz
