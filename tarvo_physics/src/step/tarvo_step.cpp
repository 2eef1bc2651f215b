#include "step/tarvo_step.h"
#include "rom/tarvo_soft_rom_switching.h"
#include "rom/tarvo_soft_rom_systems.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/any_shape.h"
#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_contact_loads.h"
#include "articulated/tarvo_articulated_pose_control.h"
#include "articulated/tarvo_articulated_stages.h"
#include "actor/tarvo_compound.h"
#include "articulated/tarvo_pose_controller.h"
#include "system/tarvo_differentiable.h"
#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_broad_phase.h"
#include "contact/tarvo_contact_queries.h"
#include "contact/tarvo_contact_response.h"
#include "contact/tarvo_point_cloud_contact.h"
#include "shape/tarvo_shape.h"
#include "deformable/tarvo_deformable.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "ecs/tarvo_scene_components.h"
#include "kernels/tarvo_prefetch.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_contact.h"
#include "rigid/tarvo_rigid_impacts.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rod/tarvo_rod_contact.h"
#include "rod/tarvo_rod_skinning.h"
#include "actor/tarvo_query.h"
#include "step/tarvo_query_inputs.h"
#include "shell/tarvo_shell_assembly.h"
#include "articulated/tarvo_articulated_skin.h"
#include "skinning/tarvo_soft_skinned.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_free_body_batch.h"
#include "step/tarvo_solve.h"
#include "system/tarvo_simulation.h"
#include "system/tarvo_step_phase_times.h"

// One step of a scene's registry: the three phase lists first (PreStepEcs, StepEcs, PostStepEcs),
// then the phases they call, then what the step keeps between steps so that it need not look the
// actors, islands and bodies up again every step.
namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;
using RigidFilter = entt::get_t<TagRigidActor>;
using NotALink = entt::exclude_t<TagArticulatedLinkActor>;

// The per-actor pre- and post-step phases are a few dozen nanoseconds an actor: fewer than this
// many a chunk would cost more to hand out than to run.
constexpr int kMinActorsPerChunk = 256;

// What every actor's conservative step bounds need of the scene.
struct StepBoundsSettings {
    bool finite = false;
    float dt = 0.0f;
    float prevTimeStep = 0.0f;
    float g = 0.0f;
};

// Kept between steps (below).
struct CPreStepOtherActors;
struct CIslandWalkHandOver;
struct CIslandStepList;

// Ends the walk's hand-over to the island tasks (below) when it goes out of scope, also by an
// exception.
struct EndIslandWalkHandOver {
    Registry& registry;
    ~EndIslandWalkHandOver();
};

// The phases of the lists below, defined after them.
StepBoundsSettings StepBoundsSettingsOf(const Registry& registry);
void UpdateCurrentBoundingVolumes(Registry& registry);
CIslandWalkHandOver& WalkRigidActors(Registry& registry, const StepBoundsSettings& boundsSettings,
                                     bool islandTasksFollow);
const CPreStepOtherActors& PreStepOtherActors(Registry& registry);
void UpdateStepBoundsOfOthers(Registry& registry, const StepBoundsSettings& boundsSettings,
                              const CPreStepOtherActors& others, const CIslandWalkHandOver& handOver);
void UpdateStaticActorVelocities(Registry& registry);
void UpdateArticulatedVelocityMatrices(Registry& registry, const CIslandWalkHandOver& handOver);
void IncrementStepOfOtherKinds(Registry& registry, const CIslandWalkHandOver& handOver);
void KeepPreviousPlacementsOfOthers(Registry& registry, const CPreStepOtherActors& others,
                                    const CIslandWalkHandOver& handOver);
void FindPotentialColliders(Registry& registry, const CPreStepOtherActors& others,
                            const CIslandWalkHandOver& handOver);
void WalkBodiesTheIslandsDoNotHold(Registry& registry, const StepBoundsSettings& boundsSettings,
                                   CIslandWalkHandOver& handOver);
void LayOutCompoundsWhoseOffsetsMoved(Registry& registry);
size_t IslandLoopWorkers();
CIslandStepList& IslandStepList(Registry& registry, size_t workers);
void StepIslandChunks(Registry& registry, CIslandStepList& list);
void RestepDivergedFirstIslands(Registry& registry);
void KeepStaticActorPlacements(Registry& registry);
void KeepPreviousRigidVelocities(Registry& registry);

} // namespace

void PreStepEcs(Registry& registry, bool islandTasksFollow) {
    // Reduced-order actors switch models first: that adds and removes components the phases below look at.
    rom::RomFomSwitchingPipeline(registry);
    // What every actor's step bounds read of the scene, read once for all of them.
    const StepBoundsSettings boundsSettings = StepBoundsSettingsOf(registry);
    // The deformable kinds' and skinned compounds' current bounding volumes, which the step bounds read.
    UpdateCurrentBoundingVolumes(registry);
    // One walk over the actors with a rigid velocity; with island tasks to follow, theirs may be left
    // to them, and so may the robots' pre-step in the phases below.
    CIslandWalkHandOver& handOver = WalkRigidActors(registry, boundsSettings, islandTasksFollow);
    // The actors the walk does not reach, for the phases that do its work for them.
    const CPreStepOtherActors& others = PreStepOtherActors(registry);
    // Their step bounds, from their own state as the walk's are.
    UpdateStepBoundsOfOthers(registry, boundsSettings, others, handOver);
    // Static actors' placements moved by their owners become velocities; reads nothing the walk wrote.
    UpdateStaticActorVelocities(registry);
    // The robots' joint velocity matrices for the step's size, before their step increments read them.
    UpdateArticulatedVelocityMatrices(registry, handOver);
    // The step increments of the kinds the walk does not reach, before anything reads their state.
    IncrementStepOfOtherKinds(registry, handOver);
    // Their root transforms and bounding volumes kept as the previous ones, for the next step bounds.
    KeepPreviousPlacementsOfOthers(registry, others, handOver);
    // Grids built in the background installed in their colliders, before contact reads them.
    WaitForPendingSdfColliders(registry);
    // Old controller targets from pending target velocities, now that the step's size is known.
    articulated::compound::SetOldControllerTargets(registry);
    // Automatic compounds made and dissolved, before the islands form around them.
    compound::UpdateAutoCompounds(registry);
    // The broad phase: every actor's potential colliders from its step bounds.
    FindPotentialColliders(registry, others, handOver);
    // Islands merged, split and laid out from the potential colliders and the compounds.
    island::PreStep(registry);
    // Bodies left to island tasks that no longer hold them all are walked here after all.
    WalkBodiesTheIslandsDoNotHold(registry, boundsSettings, handOver);
    // Compounds whose offsets moved in the new layout lay out their members again.
    LayOutCompoundsWhoseOffsetsMoved(registry);
}

void StepEcs(Registry& registry) {
    // The walk's hand-over ends with the island loop: it is the island tasks' for this step only.
    const EndIslandWalkHandOver endHandOver{registry};
    // The islands and their chunks, kept while the structure stays; island tasks change no structure.
    CIslandStepList& list = IslandStepList(registry, IslandLoopWorkers());
    // Every island stepped by its task, the chunks as one parallel loop: islands share nothing.
    StepIslandChunks(registry, list);
    // Islands that only a first step's widened bounds made, and that diverged, stepped again apart.
    RestepDivergedFirstIslands(registry);
}

void PostStepEcs(Registry& registry) {
    // Static actors' placements kept: the next pre-step turns their owners' moves into velocities.
    KeepStaticActorPlacements(registry);
    // The step's rigid velocities kept as the previous ones, which actors report and debug drawing shows.
    KeepPreviousRigidVelocities(registry);
    // Soft actors' rigid velocities from their root transforms' change over the step just taken.
    ecs::InvokeForEach(registry, &soft::UpdateRigidVelocity);
    // The sample meshes of hyper-reduced actors follow the step's contacts.
    rom::SwapActiveElements(registry);
    // The targets in force during the next step start from those of this one.
    UpdateConstraintOldTargets(registry);
    // And so do the pose controllers' targets.
    controller::UpdateOldTargets(registry);
}

namespace {

// ---- the pre-step's phases

// The largest speed at which any point of a rigid body's box moves: |v + A r| + |A| h over the
// three axes, with A = S + [omega]x, r the box centre relative to the body and h its half extent.
float RigidBoxSpeed(const RigidBodyVel& vel, const NdArray<float, 3>& position, const Aabb& box) {
    const Simd<float, 4>& d = vel.vsym[0];
    const Simd<float, 4>& o = vel.vsym[1];
    const Simd<float, 4>& w = vel.omega;
    const float a[3][3] = {{d[0], o[0] - w[2], o[1] + w[1]},
                           {o[0] + w[2], d[1], o[2] - w[0]},
                           {o[1] - w[1], o[2] + w[0], d[2]}};
    float speed = 0.0f;
    for (int i = 0; i < 3; ++i) {
        float centre = vel.vcom[i];
        float spread = 0.0f;
        for (int j = 0; j < 3; ++j) {
            const float r = 0.5f * (box.min[j] + box.max[j]) - position[j];
            const float h = 0.5f * (box.max[j] - box.min[j]);
            centre += a[i][j] * r;
            spread += std::abs(a[i][j]) * h;
        }
        speed = std::max(speed, std::abs(centre) + spread);
    }
    return speed;
}

template <typename Slice> float LargestAbs(const Slice& slice, int32_t groupSize, int32_t used) {
    float largest = 0.0f;
    for (int32_t i = 0; i < slice.Size(); ++i) {
        if (i % groupSize < used) {
            largest = std::max(largest, std::abs(slice.Data()[i]));
        }
    }
    return largest;
}

StepBoundsSettings StepBoundsSettingsOf(const Registry& registry) {
    const CSceneTime& time = registry.ctx().get<CSceneTime>();
    StepBoundsSettings s;
    s.dt = static_cast<float>(time._deltaSeconds);
    s.finite = std::isfinite(s.dt);
    if (!s.finite) {
        return s;
    }
    // After an infinite step the previous size is +inf: nothing moved at a finite speed then, and
    // the box differences give a speed of 0. Only a size that is not positive is a fault.
    s.prevTimeStep = static_cast<float>(time._deltaSecondsPrev);
    TARVO_ASSERT_MSG(s.prevTimeStep > 0.0f, "Previous time step must be positive.");
    const Simd<float, 4>& gravity = registry.ctx().get<CSceneGravity>().value;
    s.g = std::sqrt(gravity[0] * gravity[0] + gravity[1] * gravity[1] + gravity[2] * gravity[2]);
    return s;
}

using DeformableVelocity = CTimeSlice<float, VelocityVectorMetadata<DisplacementLayer::Default>, TimeStep::Current>;

// What an actor's step bounds read of it, each null or false when it has none.
struct StepBoundsActor {
    const CRootTransform* root = nullptr;
    const CBoundingVolume<TimeStep::Previous>* previousVolume = nullptr;
    const CBoundingVolume<TimeStep::Current>* currentVolume = nullptr;
    bool rigid = false;
    const CRigidVel<TimeStep::Current>* velocity = nullptr;
    const CRigidState<TimeStep::Current>* state = nullptr;
    bool softOrShell = false;
    bool rod = false;
    const DeformableVelocity* deformableVelocity = nullptr;
    bool gravity = false;
    const ContactParams* contact = nullptr;
    const CRequiresFarSdfEvaluation* far = nullptr;
    const CPointCloudColliderParams* pointCloud = nullptr;
};

StepBoundsActor LookUpStepBoundsActor(const Registry& registry, entt::entity e) {
    StepBoundsActor actor;
    actor.root = registry.try_get<CRootTransform>(e);
    actor.previousVolume = registry.try_get<CBoundingVolume<TimeStep::Previous>>(e);
    actor.currentVolume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
    actor.rigid = registry.all_of<TagRigidActor>(e);
    if (actor.rigid) {
        actor.velocity = registry.try_get<CRigidVel<TimeStep::Current>>(e);
        actor.state = registry.try_get<CRigidState<TimeStep::Current>>(e);
    }
    actor.softOrShell = registry.any_of<TagSoftActor, TagShellActor>(e);
    actor.rod = registry.all_of<TagRodActor>(e);
    if (actor.softOrShell || actor.rod) {
        actor.deformableVelocity = registry.try_get<DeformableVelocity>(e);
    }
    actor.gravity = registry.all_of<TagUseGravity>(e);
    actor.contact = registry.try_get<ContactParams>(e);
    actor.far = registry.try_get<CRequiresFarSdfEvaluation>(e);
    actor.pointCloud = registry.try_get<CPointCloudColliderParams>(e);
    return actor;
}

// A robot link's world box of the last step's bounds and the local shape and placement it came
// from. The pre-step keeps the current placement as the previous one right after the bounds, so
// the next step's box at the previous placement is this box while both are the same bits; any
// other change (a restore, a pose setter, a new shape) fails the check and the box is formed anew.
// Not state: dropped when the walk is looked up again, it only spares a box transform.
struct WorldBoxMemo {
    bool held = false;
    AnyShape shape;
    TransformRT placement;
    Aabb box;
};

bool SameBits(const AnyShape& a, const AnyShape& b) {
    return a.index() == b.index() && std::visit(
                                         [&b](const auto& shape) {
                                             using Shape = std::decay_t<decltype(shape)>;
                                             return std::memcmp(&shape, &std::get<Shape>(b), sizeof(Shape)) == 0;
                                         },
                                         a);
}

// The world box of `shape` at `placement`, the memo's where it holds them.
Aabb RememberedWorldBoxOf(const AnyShape& shape, const TransformRT& placement, const WorldBoxMemo* memo) {
    if (memo != nullptr && memo->held && std::memcmp(&memo->placement, &placement, sizeof(TransformRT)) == 0 &&
        SameBits(memo->shape, shape)) {
        return memo->box;
    }
    return WorldBoxOf(shape, placement);
}

void KeepWorldBox(const AnyShape& shape, const TransformRT& placement, const Aabb& box, WorldBoxMemo* memo) {
    if (memo != nullptr) {
        memo->held = true;
        memo->shape = shape;
        memo->placement = placement;
        memo->box = box;
    }
}

// One actor's bounds for the coming step; they depend on its own state only (`memo`, where given,
// spares forming the box at the previous placement again).
void UpdateStepBounds(const StepBoundsSettings& s, CConservativeStepBounds& bounds, const StepBoundsActor& actor,
                      WorldBoxMemo* memo = nullptr) {
    if (!s.finite) {
        constexpr float inf = std::numeric_limits<float>::infinity();
        bounds.box.min = Simd<float, 4>{-inf, -inf, -inf, 1.0f};
        bounds.box.max = Simd<float, 4>{inf, inf, inf, 1.0f};
        return;
    }
    const CRootTransform* root = actor.root;
    const auto* previous = actor.previousVolume;
    const auto* current = actor.currentVolume;
    TARVO_ASSERT_MSG(root != nullptr && previous != nullptr && current != nullptr,
                     "Conservative step bounds need a root transform and both bounding volumes");
    if (root == nullptr || previous == nullptr || current == nullptr) {
        return;
    }
    const Aabb prevBox = RememberedWorldBoxOf(previous->localShape, root->worldFromLocalPrev, memo);
    const Aabb curBox = WorldBoxOf(current->localShape, root->worldFromLocal);
    KeepWorldBox(current->localShape, root->worldFromLocal, curBox, memo);
    float speed = 0.0f;
    for (int i = 0; i < 3; ++i) {
        speed = std::max({speed, std::abs(curBox.min[i] - prevBox.min[i]), std::abs(curBox.max[i] - prevBox.max[i])});
    }
    speed /= s.prevTimeStep;

    if (actor.rigid && actor.velocity != nullptr && actor.state != nullptr) {
        speed = std::max(speed, RigidBoxSpeed(actor.velocity->value, actor.state->value.translation, curBox));
    }
    if (actor.softOrShell) {
        const DeformableVelocity* slice = actor.deformableVelocity;
        TARVO_ASSERT_MSG(slice != nullptr && slice->Size() > 0, "!velocityPerDofLocal.empty()");
        if (slice != nullptr) {
            speed = std::max(speed, LargestAbs(*slice, 1, 1));
        }
    }
    if (actor.rod) {
        const DeformableVelocity* slice = actor.deformableVelocity;
        TARVO_ASSERT_MSG(slice != nullptr && slice->Size() > 0, "!velocityPerDofLocal.empty()");
        if (slice != nullptr) {
            // The fourth entry of each node is the frame's twist rate, not a speed.
            speed = std::max(speed, LargestAbs(*slice, 4, 3));
        }
    }

    float margin = 400.0f * s.dt + 2.0f * speed;
    if (actor.gravity) {
        margin += s.g * s.dt;
    }
    FinishConservativeStepBounds(actor.contact, actor.pointCloud, actor.far, GrownBy(curBox, margin * s.dt), curBox, bounds);
}

// What the pre-step's walk reads and writes of one actor with a rigid velocity.
struct RigidPreStepActor {
    CRigidVel<TimeStep::Current>* velocity = nullptr;
    CRootTransform* root = nullptr;
    CConservativeStepBounds* bounds = nullptr;
    StepBoundsActor boundsActor;
    bool link = false;
    bool isStatic = false;
    CRigidState<TimeStep::Previous>* previous = nullptr;
    CRigidVel<TimeStep::Previous>* previousVel = nullptr;
    // A link's current state, which its step increment reads (null for any other actor).
    const CRigidState<TimeStep::Current>* linkState = nullptr;
    // A link's last world box (null for any other actor).
    WorldBoxMemo* boxMemo = nullptr;
    // A dynamic rigid body, or a link of a robot left to its island, stepped by an island's task:
    // in a scene without a collider that task walks it (see LeaveIslandBodiesToTheirTasks).
    bool islandWalks = false;
};

// The velocity matrix, conservative step bounds, step increment and previous root transform of one
// actor with a rigid velocity, in this order.
void PreStepWalkedActor(const CSceneTime& time, const StepBoundsSettings& boundsSettings,
                        const RigidPreStepActor& actor) {
    CRigidVel<TimeStep::Current>& velocity = *actor.velocity;
    const bool rigid = actor.boundsActor.rigid;
    if (rigid) {
        rigid::UpdateVSym(ecs::CtxGlobal<const CSceneTime>(time), velocity);
    }
    if (actor.bounds != nullptr) {
        UpdateStepBounds(boundsSettings, *actor.bounds, actor.boundsActor, actor.boxMemo);
    }
    const CRigidState<TimeStep::Current>* state = actor.boundsActor.state;
    if (rigid && !actor.link && state != nullptr && actor.previous != nullptr && actor.previousVel != nullptr) {
        rigid::EntityIncrementStep(*state, velocity, *actor.previous, *actor.previousVel);
    }
    if (actor.root != nullptr && !actor.isStatic) {
        actor.root->worldFromLocalPrev = actor.root->worldFromLocal;
    }
}

// A link's step increment, which the robots' pre-step makes after the walk (as
// articulated::compound::PreStepPipeline does for every link that has the states).
void IncrementLinkStep(const RigidPreStepActor& link) {
    if (link.linkState != nullptr && link.previous != nullptr && link.previousVel != nullptr) {
        rigid::EntityIncrementStep(*link.linkState, *link.velocity, *link.previous, *link.previousVel);
    }
}

// What the pre-step does for a robot besides its links' walk, each null where it has none: the
// parts of the phases for the actors the walk does not reach, and of the robots' own phases.
struct RobotPreStepActor {
    entt::entity robot = entt::null;
    CConservativeStepBounds* bounds = nullptr;
    StepBoundsActor boundsActor;
    CRootTransform* root = nullptr;
    CBoundingVolume<TimeStep::Previous>* previousVolume = nullptr;
    const CBoundingVolume<TimeStep::Current>* currentVolume = nullptr;
    // A robot stepped by an island's task, left to that task with its links.
    bool islandWalks = false;
};

// A robot's pre-step in the order of the phases: its step bounds (reported as the broad phase
// would when they hold a NaN), its joint velocity matrices, its step increment, then its root
// transform and bounding volume kept as the previous ones. Each reads and writes only the robot's
// own components.
void PreStepRobot(Registry& registry, const StepBoundsSettings& boundsSettings, const RobotPreStepActor& robot) {
    if (robot.bounds != nullptr) {
        UpdateStepBounds(boundsSettings, *robot.bounds, robot.boundsActor);
        contact::ReportDivergedStepBounds(registry, robot.robot);
    }
    articulated::compound::UpdateVSym(registry, robot.robot);
    articulated::compound::PreStep(registry, robot.robot);
    if (robot.root != nullptr) {
        robot.root->worldFromLocalPrev = robot.root->worldFromLocal;
    }
    if (robot.previousVolume != nullptr && robot.currentVolume != nullptr) {
        robot.previousVolume->localShape = robot.currentVolume->localShape;
    }
}

// A rigid actor's pre-step (its bounds above all) costs a few hundred nanoseconds, more when its
// state was last written on another core: chunks of a few actors pay for their hand-off, and larger
// ones left the stepping thread waiting on one worker's chunk in a scene of a hundred actors.
constexpr int kMinRigidPreStepsPerChunk = 8;

// Calls fn(i) for the n rigid pre-steps, in parallel chunks, or on the calling thread when no more
// than one chunk would go to a worker: that chunk's hand-off costs more than its few pre-steps, and
// the worker it wakes keeps spinning for more work beside the stepping thread, which in a scene of
// a few bodies gives it none (bench/README.md, "The step's scheduling").
template <typename Fn> void ForEachRigidPreStep(int n, const Fn& fn) {
    if (n <= 2 * kMinRigidPreStepsPerChunk) {
        for (int i = 0; i < n; ++i) {
            fn(i);
        }
        return;
    }
    ParallelForN("PreStepRigidActors", n, kMinRigidPreStepsPerChunk, fn);
}

// Kept with the walk's hand-over (below).
bool LeftToItsIsland(const Registry& registry, const CIslandWalkHandOver& handOver, entt::entity e);
void IncrementRobotsNotLeftToTheirIslands(Registry& registry, const CIslandWalkHandOver& handOver);

// The soft actors', shells' and rods' current bounding volumes.
void UpdateCurrentBoundingVolumes(Registry& registry) {
    ecs::InvokeForEach(registry, &soft::UpdateBounds<TimeStep::Current>);
    ecs::InvokeForEach(registry, &shell::UpdateBounds<TimeStep::Current>);
    ecs::InvokeForEach(registry, &rod::UpdateBoundsVisualMesh<TimeStep::Current>);
    ecs::InvokeForEach(registry, &rod::UpdateBounds<TimeStep::Current>);
    // Skinned compounds: their tetrahedral skins are bounded by the soft pass above.
    ecs::InvokeForEach(registry, &articulated::compound::UpdateBounds<TimeStep::Current>);
}

// A static actor's placement changed by its owner since the last step becomes its velocity.
void UpdateStaticActorVelocities(Registry& registry) {
    const auto dt = static_cast<float>(registry.ctx().get<CSceneTime>()._deltaSeconds);
    ecs::InvokeForEach(registry, [dt](entt::get_t<TagStaticActor>, const CRootTransform& root,
                                      CPrevRigidVelocity& velocity) {
        const NdArray<float, 3> c{velocity.pivot[0], velocity.pivot[1], velocity.pivot[2]};
        const NdArray<float, 3> now = root.worldFromLocal.TransformPoint(c);
        const NdArray<float, 3> before = root.worldFromLocalPrev.TransformPoint(c);
        for (int i = 0; i < 3; ++i) {
            velocity.linearVelocity[i] = (now[i] - before[i]) / dt;
        }
        velocity.linearVelocity[3] = 0.0f;
        const Quaternion& q = root.worldFromLocal.rotation;
        const Quaternion& p = root.worldFromLocalPrev.rotation;
        const Quaternion difference{q.x - p.x, q.y - p.y, q.z - p.z, q.w - p.w};
        const Quaternion spin = difference * q.Conjugate();
        const float scale = 2.0f / dt;
        velocity.angularVelocity = Simd<float, 4>{scale * spin.x, scale * spin.y, scale * spin.z, scale * spin.w};
    });
}

// The joint velocities' rotation-rate parts of every robot not left to its island.
void UpdateArticulatedVelocityMatrices(Registry& registry, const CIslandWalkHandOver& handOver) {
    for (const entt::entity e : registry.view<TagArticulatedActor>()) {
        if (!LeftToItsIsland(registry, handOver, e)) {
            articulated::compound::UpdateVSym(registry, e);
        }
    }
}

// The step increments: the soft actors', the shells', the rods', then the robots' and their
// links', the reduced-order actors', then the soft skinned parts' posed velocities.
void IncrementStepOfOtherKinds(Registry& registry, const CIslandWalkHandOver& handOver) {
    ecs::InvokeForEach(registry, &soft::EntityIncrementStep);
    ecs::InvokeForEach(registry, &shell::EntityIncrementStep);
    for (const entt::entity e : registry.view<TagRodActor>()) {
        ecs::TryInvokeOnEntity(registry, e,
                               [](CRodPose<TimeStep::Current>& current, rod::RodVelocity& velocity,
                                  rod::RodPreviousVelocity& previousVelocity, CRodPose<TimeStep::Previous>& previous,
                                  CIntegrationRodPoses& poses) {
                                   rod::EntityIncrementStep(current, velocity, previousVelocity, previous, poses);
                               });
    }
    IncrementRobotsNotLeftToTheirIslands(registry, handOver);
    rom::PreStepPipeline(registry);
    ecs::InvokeForEach(registry, &skinned::EntityIncrementStep);
}

// Marked compounds lay out their members from their new offsets; the marks are spent.
void LayOutCompoundsWhoseOffsetsMoved(Registry& registry) {
    compound::OnAllGlobalDofsChanged(registry);
    registry.clear<TagGlobalDofsChanged>();
}

// ---- the island task

// Whether any actor of the scene holds one of the outputs that ScheduleActorQueryUpdates fills:
// each of its fills needs at least one of these. Asking the storages costs less than asking one
// actor for each of them.
template <typename... Outputs> bool AnyStorageInUse(const Registry& registry) {
    return ((registry.storage<Outputs>() != nullptr && !registry.storage<Outputs>()->empty()) || ...);
}

bool SceneHasQueryOutputs(const Registry& registry) {
    return AnyStorageInUse<CQueryElasticEnergy, CQueryElementsDeformationGradient, CQueryNodePositions,
                           CQuerySurfaceNodePositions, CQueryVisualNodePositions, CQueryContactSamples,
                           CQuerySdfSurface, CQuerySdfDistances, TagQueryActiveContacts, CQueryActorContactForces>(
        registry);
}

void PostStepIslandAsync(Registry& registry, const CIslandDescendants& descendants) {
    // The soft actors' recentring runs whatever the queries, before them: the queries read the
    // re-expressed state.
    for (const entt::entity actor : descendants.softActors) {
        ecs::TryInvokeOnEntity(registry, actor, &soft::RecenterSolutionUsingRigidTransformEval);
    }
    if (!SceneHasQueryOutputs(registry)) {
        return;
    }
    // Without another worker to hand them to, the updates all run here at once and nothing is
    // counted on the semaphore: the shared one that stays at zero serves every such island (a
    // small island runs on one thread).
    std::optional<TaskSemaphore> own;
    const TaskSemaphore& semaphore =
        ecs::SemaphoreIfNeeded(ecs::detail::SchedulerWithOtherWorkers() != nullptr, own);
    for (const entt::entity actor : descendants.actors) {
        if (registry.any_of<TagSoftActor, TagBlendedActor, TagShellActor>(actor)) {
            ecs::ScheduleOrRun(semaphore, {}, [semaphore, &registry, actor] {
                ScheduleActorQueryUpdates(semaphore, registry, actor);
            });
        } else {
            ScheduleActorQueryUpdates(semaphore, registry, actor);
        }
    }
    semaphore.Wait();
}

// Kept with the walk's hand-over (below).
void WalkIslandActors(Registry& registry, const CIslandWalkHandOver* handOver, const CIslandDescendants& descendants);

// Whether the island's task keeps its work on its own thread. Without another worker every task
// runs there anyway: nothing to ask.
bool IslandRunsOnOneThread(const Registry& registry, entt::entity island, const CIslandDescendants& descendants) {
    return ecs::detail::SchedulerWithOtherWorkers() != nullptr &&
           (island::ShouldRunSingleThreaded(registry, island, descendants) ||
            island::IsSmallIslandWork(registry, island, descendants));
}

// The island task's first part: its bodies left to it by the pre-step's walk, then each actor's
// pre-step.
void PreStepIsland(Registry& registry, const CIslandDescendants& descendants, const CIslandWalkHandOver* handOver,
                   StepPhaseClock& clock) {
    WalkIslandActors(registry, handOver, descendants);
    PreStepIslandAsync(registry, descendants);
    clock.EndPhase(StepPhase::IslandPreStep);
}

// Its last part: the weights resting on its bodies, each actor's post-step with its query
// outputs, and the recording of the step's contacts once the queries hold them.
void PostStepIsland(Registry& registry, const CIslandDescendants& descendants, StepPhaseClock& clock) {
    // The loads pressing on the island's bodies, which the next step's stiffness follows.
    rigid::UpdateIslandLoadsFromAbove(
        registry, Span<const entt::entity>(descendants.rigidActors.data(), descendants.rigidActors.size()),
        Span<const entt::entity>(descendants.softActors.data(), descendants.softActors.size()));
    articulated::RaiseLinkLoadsCarriedThroughJoints(
        registry, Span<const entt::entity>(descendants.compoundActors.data(), descendants.compoundActors.size()));
    // Damped pairs whose impact is over leave at the restitution their damping gives.
    rigid::GiveImpactsTheirBounce(
        registry, Span<const entt::entity>(descendants.rigidActors.data(), descendants.rigidActors.size()));
    PostStepIslandAsync(registry, descendants);
    solver::RecordIslandQueries(registry, descendants);
    clock.EndPhase(StepPhase::IslandPostStep);
}

// The island task: the pre-step part, the Newton step per implicit stage, the post-step part.
void StepIsland(Registry& registry, entt::entity island, const CIslandDescendants& descendants,
                const CIslandWalkHandOver* handOver) {
    // Left when the island task ends, also by an exception.
    const ScopedLocalSingleThreadedMode scope(IslandRunsOnOneThread(registry, island, descendants));
    StepPhaseClock clock(registry);
    PreStepIsland(registry, descendants, handOver, clock);
    // A slide joint that presses a link harder than at the last step's end (a grip closing on a
    // box) stiffens the link's contacts for the step it first acts in, as a user's push does
    // (rigid::TakeUpPush): taken up at the step's end only, a squeeze of 500 N sank the fingertips
    // 5 mm into a box at the default stiffness in its first step, and every step after, starting
    // there at the stiffness of the load, ended Diverged far out of balance.
    articulated::RaiseLinkLoadsCarriedThroughJoints(
        registry, Span<const entt::entity>(descendants.compoundActors.data(), descendants.compoundActors.size()), true);
    solver::StepIslandNewtonAsync(registry, island, descendants);
    clock.EndPhase(StepPhase::Solve);
    PostStepIsland(registry, descendants, clock);
}

// The island tasks of a chunk when the free-body batch applies: islands that are one free body
// after their pre-step wait in a batch, which solves them together once full (or at the chunk's
// end, Flush) and hands each lane it cannot finish back to its island's solve; then their
// post-steps. Every other island steps as its own task.
class FreeBodyBatchStepper {
public:
    FreeBodyBatchStepper(Registry& registry, const CIslandWalkHandOver* handOver)
        : _registry(registry), _handOver(handOver), _clock(registry) {}
    FreeBodyBatchStepper(const FreeBodyBatchStepper&) = delete;
    FreeBodyBatchStepper& operator=(const FreeBodyBatchStepper&) = delete;

    void Step(entt::entity island, const CIslandDescendants& descendants) {
        const bool oneThread = IslandRunsOnOneThread(_registry, island, descendants);
        solver::FreeBodyBinding* body = nullptr;
        {
            const ScopedLocalSingleThreadedMode scope(oneThread);
            // A body bound as free since the structure last changed takes its pre-step through
            // its binding, without looking its components up.
            if (solver::FreeBodyBinding* held = solver::HeldFreeBodyOf(_registry, island, descendants)) {
                WalkIslandActors(_registry, _handOver, descendants);
                solver::PreStepHeldFreeBody(*held);
                _clock.EndPhase(StepPhase::IslandPreStep);
            } else {
                PreStepIsland(_registry, descendants, _handOver, _clock);
            }
            body = solver::FreeBodyOf(_registry, island, descendants);
            if (body == nullptr) {
                solver::StepIslandNewtonAsync(_registry, island, descendants);
                _clock.EndPhase(StepPhase::Solve);
                PostStepIsland(_registry, descendants, _clock);
                return;
            }
        }
        _lanes[_count] = solver::FreeBodyIsland{island, &descendants, body, false};
        _oneThread[_count] = oneThread;
        if (++_count == _lanes.size()) {
            Flush();
        }
    }

    void Flush() {
        const size_t count = std::exchange(_count, 0);
        if (count == 0) {
            return;
        }
        solver::StepFreeBodies(_registry, Span<solver::FreeBodyIsland>(_lanes.data(), count));
        _clock.EndPhase(StepPhase::Solve);
        // A finished lane's post-step is its queries only (the batch runs while nothing records),
        // and only when the scene has any.
        const bool queries = SceneHasQueryOutputs(_registry);
        for (size_t i = 0; i < count; ++i) {
            const solver::FreeBodyIsland& lane = _lanes[i];
            const ScopedLocalSingleThreadedMode scope(_oneThread[i]);
            if (!lane.done) {
                solver::StepIslandNewtonAsync(_registry, lane.island, *lane.descendants);
                _clock.EndPhase(StepPhase::Solve);
                PostStepIsland(_registry, *lane.descendants, _clock);
            } else if (queries) {
                PostStepIsland(_registry, *lane.descendants, _clock);
            }
        }
        _clock.EndPhase(StepPhase::IslandPostStep);
    }

private:
    Registry& _registry;
    const CIslandWalkHandOver* _handOver;
    std::array<solver::FreeBodyIsland, solver::kFreeBodyLanes> _lanes{};
    std::array<bool, solver::kFreeBodyLanes> _oneThread{};
    size_t _count = 0;
    StepPhaseClock _clock;
};

// ---- the post-step's phases

void KeepStaticActorPlacements(Registry& registry) {
    ecs::InvokeForEach(registry, [](entt::get_t<TagStaticActor>, CRootTransform& root) {
        root.worldFromLocalPrev = root.worldFromLocal;
    });
}

// ---- queries

// Up to this many contacts an actor's contact queries are read on the calling thread.
constexpr size_t kInlineQueryContacts = 64;

// The contacts the actor's contact queries walk: its own records and those in which other
// actors' samples touch it.
size_t NumContactsToRead(const Registry& registry, entt::entity actor) {
    size_t n = 0;
    if (const auto* async = registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor)) {
        for (const ActiveCollision& record : async->value) {
            n += record.result.sampleIndices.size();
        }
    }
    if (const auto* sync = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor)) {
        for (const ActiveCollision& record : sync->value) {
            n += record.result.sampleIndices.size();
        }
    }
    if (const auto* jacs = registry.try_get<CCollJacs<CollRole::Collider>>(actor)) {
        for (const CollJacEntry& entry : jacs->value) {
            n += entry._contact != nullptr ? entry._contact->sampleIndices.size() : 0;
        }
    }
    return n;
}

void RunQueryFill(Registry& registry, entt::entity actor, QueryFillRoutines::Output output) {
    if (QueryFillRoutines::Routine routine = GetQueryFillRoutines(registry).routines[output]) {
        routine(registry, actor);
    }
}

void ScheduleQueryFill(const TaskSemaphore& semaphore, std::string_view name, Registry& registry,
                       entt::entity actor, QueryFillRoutines::Output output) {
    if (GetQueryFillRoutines(registry).routines[output] == nullptr) {
        return;
    }
    ecs::ScheduleOrRun(semaphore, name, [&registry, actor, output] { RunQueryFill(registry, actor, output); });
}

// ---- kept between steps: the actors the pre-step's walk does not reach

// A storage as it stands: the same stamp again means it has gained and lost no entity since.
struct StorageStamp {
    const void* storage = nullptr;
    uint64_t epoch = 0;
    bool operator==(const StorageStamp&) const = default;
};

template <typename T> StorageStamp StampOf(const Registry& registry) {
    const auto* storage = registry.storage<T>();
    return storage == nullptr ? StorageStamp{} : StorageStamp{storage, storage->epoch()};
}

// The actors the pre-step's walk over the rigid velocities does not reach, phase by phase (none in
// a scene of rigid bodies). Which they are changes only when one of the storages that decide it
// gains or loses an entity, so the lists are kept between steps and made again only then: finding
// out that no actor is left was a look at every actor's components in every step.
struct CPreStepOtherActors {
    std::array<StorageStamp, 7> stamps{};
    bool made = false;
    // With conservative step bounds.
    std::vector<entt::entity> bounded;
    // With a root transform, not static.
    std::vector<entt::entity> rooted;
    // With both bounding volumes, neither static nor rigid.
    std::vector<entt::entity> volumes;
};

const CPreStepOtherActors& PreStepOtherActors(Registry& registry) {
    using Velocity = CRigidVel<TimeStep::Current>;
    const Registry& r = registry;
    const std::array<StorageStamp, 7> stamps = {
        StampOf<CConservativeStepBounds>(r), StampOf<Velocity>(r),
        StampOf<CRootTransform>(r),          StampOf<TagStaticActor>(r),
        StampOf<TagRigidActor>(r),           StampOf<CBoundingVolume<TimeStep::Current>>(r),
        StampOf<CBoundingVolume<TimeStep::Previous>>(r)};
    CPreStepOtherActors& others = registry.ctx().emplace<CPreStepOtherActors>();
    if (others.made && others.stamps == stamps) {
        return others;
    }
    others.stamps = stamps;
    others.made = true;
    others.bounded.clear();
    others.rooted.clear();
    others.volumes.clear();
    const auto* velocities = r.storage<Velocity>();
    const auto hasVelocity = [velocities](entt::entity e) { return velocities != nullptr && velocities->contains(e); };
    if (const auto* bounded = r.storage<CConservativeStepBounds>()) {
        for (const entt::entity e : *bounded) {
            if (!hasVelocity(e)) {
                others.bounded.push_back(e);
            }
        }
    }
    if (const auto* roots = r.storage<CRootTransform>()) {
        for (const entt::entity e : *roots) {
            if (!hasVelocity(e) && !r.all_of<TagStaticActor>(e)) {
                others.rooted.push_back(e);
            }
        }
    }
    if (const auto* volumes = r.storage<CBoundingVolume<TimeStep::Current>>()) {
        for (const entt::entity e : *volumes) {
            if (r.all_of<CBoundingVolume<TimeStep::Previous>>(e) && !r.any_of<TagStaticActor, TagRigidActor>(e)) {
                others.volumes.push_back(e);
            }
        }
    }
    return others;
}

void UpdateStepBoundsOfOthers(Registry& registry, const StepBoundsSettings& boundsSettings,
                              const CPreStepOtherActors& others, const CIslandWalkHandOver& handOver) {
    ParallelForN("UpdateConservativeStepBounds", int(others.bounded.size()), kMinActorsPerChunk, [&](int index) {
        const entt::entity e = others.bounded[size_t(index)];
        if (LeftToItsIsland(registry, handOver, e)) {
            return;
        }
        UpdateStepBounds(boundsSettings, registry.get<CConservativeStepBounds>(e), LookUpStepBoundsActor(registry, e));
    });
}

void KeepPreviousPlacementsOfOthers(Registry& registry, const CPreStepOtherActors& others,
                                    const CIslandWalkHandOver& handOver) {
    ParallelForN("KeepPreviousRootTransform", int(others.rooted.size()), kMinActorsPerChunk, [&](int index) {
        const entt::entity e = others.rooted[size_t(index)];
        if (LeftToItsIsland(registry, handOver, e)) {
            return;
        }
        CRootTransform& root = registry.get<CRootTransform>(e);
        root.worldFromLocalPrev = root.worldFromLocal;
    });
    ParallelForN("KeepPreviousBoundingVolume", int(others.volumes.size()), kMinActorsPerChunk, [&](int index) {
        const entt::entity e = others.volumes[size_t(index)];
        if (LeftToItsIsland(registry, handOver, e)) {
            return;
        }
        registry.get<CBoundingVolume<TimeStep::Previous>>(e).localShape =
            registry.get<CBoundingVolume<TimeStep::Current>>(e).localShape;
    });
}

// ---- kept between steps: the pre-step's walk and its hand-over to the island tasks

// The pre-step's walk over the actors with a rigid velocity, looked up once: one entry per actor,
// in the velocity storage's order, kept while the registry's structure stays the same (no
// entity gains or loses a component, so every component stays where it is). With it, the
// robots' own pre-step: one entry per actor with a current reduced pose, in that storage's order.
struct CRigidPreStepWalk {
    using Entry = RigidPreStepActor;
    ecs::StructureMark mark;
    std::vector<Entry> entries;
    // One per entry, the links' last world boxes; each written by the one thread that walks it.
    std::vector<WorldBoxMemo> boxMemos;
    // The positions of the entries without islandWalks, and of those with it.
    std::vector<int32_t> walkedHere;
    std::vector<int32_t> islandWalked;
    std::vector<RobotPreStepActor> robots;
    // The positions of the robots without islandWalks, and of those with it.
    std::vector<int32_t> robotsWalkedHere;
    std::vector<int32_t> robotsIslandWalked;
};

using CurrentReducedPose = CArticulatedReducedPose<TimeStep::Current>;

// Whether a robot's pre-step can be its island task's: a robot whose own phases (the robots'
// pipeline, the phases for the actors the walk does not reach) read and write only its own
// components, and that an island steps as one of its compounds (not static).
bool RobotCanBeLeftToItsIsland(const Registry& registry, entt::entity e) {
    return registry.all_of<TagArticulatedActor, TagCompoundActor, CurrentReducedPose,
                           CArticulatedReducedPose<TimeStep::Previous>, CArticulatedJointVels<TimeStep::Current>,
                           CArticulatedJointVels<TimeStep::Previous>>(e) &&
           !registry.any_of<TagStaticActor, TagRigidActor, CRigidVel<TimeStep::Current>>(e);
}

// The robots' entries, bound as the phases for the actors the walk does not reach would find
// them (PreStepOtherActors).
void LookUpRobotPreSteps(Registry& registry, CRigidPreStepWalk& walk) {
    walk.robots.clear();
    walk.robotsWalkedHere.clear();
    walk.robotsIslandWalked.clear();
    if (std::as_const(registry).storage<CurrentReducedPose>() == nullptr) {
        return;
    }
    const auto& poses = registry.storage<CurrentReducedPose>();
    walk.robots.reserve(poses.size());
    for (size_t i = 0; i < poses.size(); ++i) {
        const entt::entity e = poses.data()[i];
        RobotPreStepActor robot;
        robot.robot = e;
        robot.islandWalks = RobotCanBeLeftToItsIsland(registry, e);
        if (robot.islandWalks) {
            robot.bounds = registry.try_get<CConservativeStepBounds>(e);
            robot.boundsActor = LookUpStepBoundsActor(registry, e);
            robot.root = registry.try_get<CRootTransform>(e);
            robot.previousVolume = registry.try_get<CBoundingVolume<TimeStep::Previous>>(e);
            robot.currentVolume = registry.try_get<CBoundingVolume<TimeStep::Current>>(e);
            walk.robotsIslandWalked.push_back(int32_t(i));
        } else if (registry.all_of<TagArticulatedActor>(e)) {
            walk.robotsWalkedHere.push_back(int32_t(i));
        }
        walk.robots.push_back(robot);
    }
}

// The entry of the robot `e` when it is left to its island, else null.
const RobotPreStepActor* RobotLeftToItsIsland(const Registry& registry, const CRigidPreStepWalk& walk, entt::entity e) {
    if (walk.robotsIslandWalked.empty()) {
        return nullptr;
    }
    const auto* poses = registry.storage<CurrentReducedPose>();
    const size_t position = poses != nullptr ? poses->find_index(e) : entt::basic_sparse_set::npos;
    if (position == entt::basic_sparse_set::npos || position >= walk.robots.size()) {
        return nullptr;
    }
    const RobotPreStepActor& robot = walk.robots[position];
    return robot.islandWalks && robot.robot == e ? &robot : nullptr;
}

const CRigidPreStepWalk& RigidPreStepWalk(Registry& registry) {
    CRigidPreStepWalk& walk = registry.ctx().emplace<CRigidPreStepWalk>();
    if (walk.mark.Holds(registry)) {
        return walk;
    }
    walk.entries.clear();
    walk.walkedHere.clear();
    walk.islandWalked.clear();
    LookUpRobotPreSteps(registry, walk);
    using Velocity = CRigidVel<TimeStep::Current>;
    if (const auto* existing = std::as_const(registry).storage<Velocity>(); existing != nullptr) {
        auto& velocities = registry.storage<Velocity>();
        walk.entries.reserve(velocities.size());
        for (size_t i = 0; i < velocities.size(); ++i) {
            const entt::entity e = velocities.data()[i];
            CRigidPreStepWalk::Entry entry;
            entry.velocity = &velocities.value_at(i);
            entry.root = registry.try_get<CRootTransform>(e);
            entry.bounds = registry.try_get<CConservativeStepBounds>(e);
            entry.boundsActor = LookUpStepBoundsActor(registry, e);
            entry.link = registry.all_of<TagArticulatedLinkActor>(e);
            entry.isStatic = registry.all_of<TagStaticActor>(e);
            entry.previous = registry.try_get<CRigidState<TimeStep::Previous>>(e);
            entry.previousVel = registry.try_get<CRigidVel<TimeStep::Previous>>(e);
            entry.islandWalks = entry.boundsActor.rigid && !entry.link && !entry.isStatic;
            if (entry.link) {
                entry.linkState = registry.try_get<CRigidState<TimeStep::Current>>(e);
                const auto* owner = registry.try_get<CArticulatedEntity>(e);
                // As the island holds it: a dynamic rigid body among its robot's descendants.
                entry.islandWalks = entry.boundsActor.rigid && !entry.isStatic && owner != nullptr &&
                                    RobotLeftToItsIsland(registry, walk, owner->entity) != nullptr;
            }
            (entry.islandWalks ? walk.islandWalked : walk.walkedHere).push_back(int32_t(walk.entries.size()));
            walk.entries.push_back(entry);
        }
    }
    walk.boxMemos.assign(walk.entries.size(), WorldBoxMemo{});
    for (size_t i = 0; i < walk.entries.size(); ++i) {
        if (walk.entries[i].link) {
            walk.entries[i].boxMemo = &walk.boxMemos[i];
        }
    }
    walk.mark.Set(registry);
    return walk;
}

// The walk of this step's island members when their island tasks make it: the walk and what it
// needs, valid from the pre-step to the end of the island tasks.
struct CIslandWalkHandOver {
    bool active = false;
    const CRigidPreStepWalk* walk = nullptr;
    const CSceneTime* time = nullptr;
    StepBoundsSettings boundsSettings;
    // Set when the islands were last found to hold every walked body: while the structure stays,
    // so do the islands' members.
    ecs::StructureMark islandsHoldTheBodies;
};

// The island task's share: the walk of its rigid actors, each reported as the broad phase would
// when its new bounds hold a NaN, with its links' step increments; then its robots' pre-step.
void WalkIslandActors(Registry& registry, const CIslandWalkHandOver* handOver, const CIslandDescendants& descendants) {
    if (handOver == nullptr || !handOver->active) {
        return;
    }
    const auto* velocities = std::as_const(registry).storage<CRigidVel<TimeStep::Current>>();
    for (const entt::entity actor : descendants.rigidActors) {
        const size_t position = velocities != nullptr ? velocities->find_index(actor) : entt::basic_sparse_set::npos;
        if (position == entt::basic_sparse_set::npos) {
            continue;
        }
        const CRigidPreStepWalk::Entry& entry = handOver->walk->entries[position];
        if (!entry.islandWalks) {
            continue;
        }
        PreStepWalkedActor(*handOver->time, handOver->boundsSettings, entry);
        contact::ReportDivergedStepBounds(registry, actor);
        if (entry.link) {
            IncrementLinkStep(entry);
        }
    }
    for (const entt::entity compound : descendants.compoundActors) {
        if (const RobotPreStepActor* robot = RobotLeftToItsIsland(registry, *handOver->walk, compound)) {
            PreStepRobot(registry, handOver->boundsSettings, *robot);
        }
    }
}

// Whether the robot `e` is left to its island task in this step.
bool LeftToItsIsland(const Registry& registry, const CIslandWalkHandOver& handOver, entt::entity e) {
    return handOver.active && RobotLeftToItsIsland(registry, *handOver.walk, e) != nullptr;
}

// The robots' step increments and their links' (articulated::compound::PreStepPipeline), of
// those not left to their islands.
void IncrementRobotsNotLeftToTheirIslands(Registry& registry, const CIslandWalkHandOver& handOver) {
    if (!handOver.active) {
        articulated::compound::PreStepPipeline(registry);
        return;
    }
    const CRigidPreStepWalk& walk = *handOver.walk;
    for (const int32_t position : walk.robotsWalkedHere) {
        articulated::compound::PreStep(registry, walk.robots[size_t(position)].robot);
    }
    for (const int32_t position : walk.walkedHere) {
        if (walk.entries[size_t(position)].link) {
            IncrementLinkStep(walk.entries[size_t(position)]);
        }
    }
}

// Whether the islands' rigid bodies are exactly the walk's entries with islandWalks: as many, and
// each of them one of those.
bool IslandsHoldEveryWalkedBody(const Registry& registry, const CRigidPreStepWalk& walk) {
    const auto* descendants = registry.storage<CIslandDescendants>();
    const auto* velocities = registry.storage<CRigidVel<TimeStep::Current>>();
    if (descendants == nullptr || velocities == nullptr) {
        return false;
    }
    size_t held = 0;
    size_t robots = 0;
    for (size_t i = 0; i < descendants->size(); ++i) {
        for (const entt::entity actor : descendants->value_at(i).rigidActors) {
            const size_t position = velocities->find_index(actor);
            if (position == entt::basic_sparse_set::npos || !walk.entries[position].islandWalks) {
                return false;
            }
            ++held;
        }
        for (const entt::entity compound : descendants->value_at(i).compoundActors) {
            robots += RobotLeftToItsIsland(registry, walk, compound) != nullptr ? 1 : 0;
        }
    }
    return held == walk.islandWalked.size() && robots == walk.robotsIslandWalked.size();
}

// The walk of the entries at `positions`, in parallel, then each one's report of diverged bounds.
void WalkAndReport(Registry& registry, const CSceneTime& time, const StepBoundsSettings& boundsSettings,
                   const CRigidPreStepWalk& walk, const std::vector<int32_t>& positions) {
    if (positions.empty()) {
        return;
    }
    ForEachRigidPreStep(int(positions.size()), [&](int index) {
        PreStepWalkedActor(time, boundsSettings, walk.entries[size_t(positions[size_t(index)])]);
    });
    const entt::entity* actors = std::as_const(registry).storage<CRigidVel<TimeStep::Current>>()->data();
    for (const int32_t position : positions) {
        contact::ReportDivergedStepBounds(registry, actors[position]);
    }
}

// The pre-step of everything the walk leaves to the island tasks, here: their bodies' and links'
// walk, the links' step increments and the robots' own pre-step.
void WalkWhatIslandsWouldWalk(Registry& registry, const CSceneTime& time, const StepBoundsSettings& boundsSettings,
                              const CRigidPreStepWalk& walk) {
    WalkAndReport(registry, time, boundsSettings, walk, walk.islandWalked);
    for (const int32_t position : walk.islandWalked) {
        if (walk.entries[size_t(position)].link) {
            IncrementLinkStep(walk.entries[size_t(position)]);
        }
    }
    for (const int32_t position : walk.robotsIslandWalked) {
        PreStepRobot(registry, boundsSettings, walk.robots[size_t(position)]);
    }
}

// In a scene without a collider nothing up to the island tasks reads what the walk writes of a
// dynamic rigid body: no pair can form, so the broad phase only reports diverged bounds and the
// islands do not change by contact, and partners' previous poses are read only by contact. When
// the island tasks follow, each walks its own rigid bodies first, on the thread that steps them,
// and reports their diverged bounds as the broad phase would: the walk's fetch of each body's data
// from the core that stepped it last was as long as the walk itself, and the task fetched the same
// data again. The same holds for a robot and its links: the later phases (old controller targets,
// automatic compounds, the islands' merging and layout) read none of what its bounds, velocity
// matrices, step increments and previous placements write, so its task makes them too; serial,
// 64 arms spent a twentieth of a step there before their islands could start.
CIslandWalkHandOver& LeaveIslandBodiesToTheirTasks(Registry& registry, const CRigidPreStepWalk& walk,
                                                   const CSceneTime& time, const StepBoundsSettings& boundsSettings,
                                                   bool islandTasksFollow) {
    CIslandWalkHandOver& handOver = registry.ctx().emplace<CIslandWalkHandOver>();
    handOver.active = islandTasksFollow && !(walk.islandWalked.empty() && walk.robotsIslandWalked.empty()) &&
                      !contact::SceneHasCollider(registry);
    handOver.walk = &walk;
    handOver.time = &time;
    handOver.boundsSettings = boundsSettings;
    return handOver;
}

// The velocity matrices, conservative step bounds, step increments and previous root transforms of
// the actors with a rigid velocity, in one walk over them. Each of these phases reads and writes
// only the actor's own components, and every actor goes through them in this order, so one walk
// leaves what a walk per phase leaves; it hands the actors out once and touches each one's data,
// last written by its island's task on another core, once.
CIslandWalkHandOver& WalkRigidActors(Registry& registry, const StepBoundsSettings& boundsSettings,
                                     bool islandTasksFollow) {
    const CSceneTime& time = registry.ctx().get<CSceneTime>();
    const CRigidPreStepWalk& walk = RigidPreStepWalk(registry);
    CIslandWalkHandOver& handOver =
        LeaveIslandBodiesToTheirTasks(registry, walk, time, boundsSettings, islandTasksFollow);
    if (handOver.active) {
        WalkAndReport(registry, time, boundsSettings, walk, walk.walkedHere);
    } else {
        ForEachRigidPreStep(int(walk.entries.size()),
                            [&](int index) { PreStepWalkedActor(time, boundsSettings, walk.entries[size_t(index)]); });
    }
    return handOver;
}

// The broad phase; with the walk handed over, the report of every actor's diverged bounds is made
// where its bounds were set.
void FindPotentialColliders(Registry& registry, const CPreStepOtherActors& others,
                            const CIslandWalkHandOver& handOver) {
    if (handOver.active) {
        for (const entt::entity e : others.bounded) {
            if (!LeftToItsIsland(registry, handOver, e)) {
                contact::ReportDivergedStepBounds(registry, e);
            }
        }
    }
    contact::UpdateConservativePotentialColliders(registry, handOver.active);
}

// The islands changed (new bodies, a split), or a body is in no island: the bodies left to
// the islands are walked here instead, after the broad phase and the islands, which read
// nothing of theirs, through a walk looked up again if the structure changed. Looking through
// every island's bodies is a serial pass over as many lists as islands, made again only after
// a change of structure.
void WalkBodiesTheIslandsDoNotHold(Registry& registry, const StepBoundsSettings& boundsSettings,
                                   CIslandWalkHandOver& handOver) {
    const CRigidPreStepWalk& walk = *handOver.walk;
    const CSceneTime& time = *handOver.time;
    if (handOver.active && walk.mark.Holds(registry) && !handOver.islandsHoldTheBodies.Holds(registry) &&
        IslandsHoldEveryWalkedBody(registry, walk)) {
        handOver.islandsHoldTheBodies.Set(registry);
    }
    if (handOver.active && (!walk.mark.Holds(registry) || !handOver.islandsHoldTheBodies.Holds(registry))) {
        handOver.active = false;
        WalkWhatIslandsWouldWalk(registry, time, boundsSettings, RigidPreStepWalk(registry));
    }
}

EndIslandWalkHandOver::~EndIslandWalkHandOver() {
    if (auto* handOver = registry.ctx().find<CIslandWalkHandOver>()) {
        handOver->active = false;
    }
}

// Grouping of small islands into the chunks of the island loop: a chunk is taken with one atomic
// operation, so many chunks a worker are cheap, and small chunks leave a short tail (bench/README.md,
// "The step's scheduling").
constexpr size_t kChunksPerWorker = 16;
constexpr size_t kMinIslandsPerChunk = 1;
constexpr size_t kMaxIslandsPerChunk = 16;
constexpr int64_t kMaxDofsPerSharedChunk = 768;
// This many free bodies' island steps a worker fill a core's cache (bench/README.md, "Figures
// behind the step's scheduling").
constexpr size_t kMinIslandsPerWorkerToPrefetch = 128;
// An island in the free-body batch reads less, and fetching it ahead adds to its step's
// instructions: that pays only once the bodies' data is far beyond what the caches keep.
constexpr size_t kMinFreeBodiesPerWorkerToPrefetch = 2048;

struct IslandToStep {
    entt::entity island;
    const CIslandDescendants* descendants;
    int64_t dofs;
};

// The islands to step and their chunks, kept while the structure stays: the islands, their
// descendants' addresses and their sizes change only with it (an island's size follows from its
// members, which join or leave with a change of structure). Made again for another number of
// workers. Read in the descendants' packed order, first to last, with no lookup of the
// descendants by entity: with many islands, making it was a serial part of every step. Islands
// made one after another hold their members' data and their solvers' arrays at rising addresses,
// so stepping them in that order streams memory forwards, faster than last to first (figures in
// bench/README.md, "The step's scheduling"). Only the chunk of the largest island leaves that order: it goes last, to
// the calling thread (PutLargestIslandChunkLast).
struct CIslandStepList {
    ecs::StructureMark mark;
    size_t workers = 0;
    std::vector<IslandToStep> islands;
    // [first, last) of islands, one chunk of the island loop each.
    std::vector<std::pair<size_t, size_t>> groups;
    // Of each island, found after its first step in the list while the loop prefetches (none
    // before: an island's work is made in its first step); each written by the task that steps
    // the island and read by that task, one island earlier in the same chunk, in later steps.
    std::vector<solver::IslandWorkFootprint> footprints;
};

size_t IslandLoopWorkers() {
    TaskScheduler* scheduler = ecs::detail::SchedulerWithOtherWorkers();
    const size_t workers = scheduler == nullptr ? 1 : size_t(scheduler->GetNumOtherThreads()) + 1;
    return workers;
}

CIslandStepList& IslandStepList(Registry& registry, size_t workers) {
    CIslandStepList& list = registry.ctx().emplace<CIslandStepList>();
    if (list.mark.Holds(registry) && list.workers == workers) {
        return list;
    }
    list.islands.clear();
    list.groups.clear();
    list.footprints.clear();
    const auto* descendantsStorage = std::as_const(registry).storage<CIslandDescendants>();
    const auto* dofsStorage = std::as_const(registry).storage<CIslandDofInfo>();
    const size_t numIslands = descendantsStorage == nullptr ? 0 : descendantsStorage->size();
    list.islands.reserve(numIslands);
    for (size_t position = 0; position < numIslands; ++position) {
        const entt::entity island = descendantsStorage->data()[position];
        const auto* dofs = dofsStorage != nullptr ? dofsStorage->try_get(island) : nullptr;
        list.islands.push_back({island, &descendantsStorage->value_at(position), dofs == nullptr ? 0 : dofs->dofsSize});
    }
    // With many small islands (free bodies are one each), consecutive ones share a chunk, a few
    // chunks per worker and at most kMaxIslandsPerChunk a chunk; a large island keeps its own.
    // Islands share nothing, so how they are grouped changes no result.
    const std::vector<IslandToStep>& islands = list.islands;
    const size_t perChunk =
        std::clamp<size_t>(islands.size() / (kChunksPerWorker * workers), kMinIslandsPerChunk, kMaxIslandsPerChunk);
    size_t begin = 0;
    while (begin < islands.size()) {
        size_t end = begin + 1;
        int64_t dofs = islands[begin].dofs;
        while (end < islands.size() && end - begin < perChunk && dofs + islands[end].dofs <= kMaxDofsPerSharedChunk) {
            dofs += islands[end].dofs;
            ++end;
        }
        list.groups.emplace_back(begin, end);
        begin = end;
    }
    std::vector<int64_t> dofs(islands.size());
    for (size_t i = 0; i < islands.size(); ++i) {
        dofs[i] = islands[i].dofs;
    }
    PutLargestIslandChunkLast(list.groups, Span<const int64_t>(dofs.data(), dofs.size()));
    list.footprints.resize(list.islands.size());
    list.workers = workers;
    // Emplacing the list above changed the context the first time: the mark is set after it.
    list.mark.Set(registry);
    return list;
}

void Prefetch(const solver::IslandWorkFootprint& footprint) {
    for (uint32_t r = 0; r < footprint.count; ++r) {
        PrefetchLines(reinterpret_cast<const void*>(footprint.begin[r]), 64 * size_t(footprint.lines[r]));
    }
}

// The chunks of the island loop, each stepping its islands in order; the next island's data is
// fetched while one steps when the islands are too many for the workers' caches to keep theirs
// from step to step: an island step then waited on its lines one after another. With fewer, the
// data is still there and the fetch is only more instructions (bench/README.md, "The step's
// scheduling").
void StepIslandChunks(Registry& registry, CIslandStepList& list) {
    const size_t workers = list.workers;
    const std::vector<IslandToStep>& islands = list.islands;
    const std::vector<std::pair<size_t, size_t>>& groups = list.groups;
    std::vector<solver::IslandWorkFootprint>& footprints = list.footprints;
    // Looked up here: the tasks only read it.
    const CIslandWalkHandOver* handOver = registry.ctx().find<CIslandWalkHandOver>();
    const bool prefetch = islands.size() > kMinIslandsPerWorkerToPrefetch * workers;
    const bool prefetchFreeBodies = islands.size() > kMinFreeBodiesPerWorkerToPrefetch * workers;
    // Read once for the step: the islands only read the settings. Only an island of one actor
    // can be a free body.
    const bool freeBodyBatch =
        std::any_of(islands.begin(), islands.end(),
                    [](const IslandToStep& island) { return island.descendants->actors.size() == 1; }) &&
        solver::FreeBodyBatchApplies(registry);
    const auto stepGroup = [&registry, &islands, &footprints, handOver, prefetch, prefetchFreeBodies,
                            freeBodyBatch](size_t first, size_t last) {
        std::optional<FreeBodyBatchStepper> batch;
        if (freeBodyBatch) {
            batch.emplace(registry, handOver);
        }
        for (size_t i = first; i < last; ++i) {
            if (prefetch && i + 1 < last && (prefetchFreeBodies || !footprints[i + 1].freeBody)) {
                Prefetch(footprints[i + 1]);
            }
            if (batch) {
                batch->Step(islands[i].island, *islands[i].descendants);
            } else {
                StepIsland(registry, islands[i].island, *islands[i].descendants, handOver);
            }
            if (prefetch && footprints[i].count == 0) {
                footprints[i] = solver::FootprintOfIslandWork(registry, islands[i].island);
            }
        }
        if (batch) {
            batch->Flush();
        }
    };
    // One group (a single island, or a few small ones) runs on this thread: handing it to a
    // worker only to wait for it costs a wake-up and a cold cache.
    if (groups.size() == 1) {
        stepGroup(groups[0].first, groups[0].second);
        return;
    }
    // The groups are the chunks of one parallel loop: this thread and the workers that join take
    // the next group until none is left, and workers waiting for work join at once.
    ParallelForRange("StepIslands", 0, int(groups.size()), 1, 1, [&groups, &stepGroup](int first, int last) {
        for (int g = first; g < last; ++g) {
            stepGroup(groups[size_t(g)].first, groups[size_t(g)].second);
        }
    });
}

// Whether some contact of the actor this step is with another member of its island.
bool TouchesAnotherMember(const Registry& registry, entt::entity actor, entt::entity island) {
    const auto touches = [&](const auto* collisions) {
        if (collisions == nullptr) {
            return false;
        }
        return std::any_of(collisions->value.begin(), collisions->value.end(), [&](const ActiveCollision& record) {
            const auto* info = registry.try_get<CIslandMemberInfo>(record.collider);
            return record.collider != actor && info != nullptr && info->island == island;
        });
    };
    return touches(registry.try_get<CActiveCollisions<ContactType::Async, TimeStep::Current>>(actor)) ||
           touches(registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor));
}

// Whether the island diverged in this step and holds free rigid bodies that only the widened
// bounds of some member's first step (a new actor, one moved by hand) brought together: no
// constraint, no compound, no contact between them.
bool IsDivergedFirstIsland(const Registry& registry, entt::entity island) {
    const auto& members = registry.get<CIslandMembers>(island);
    const auto& descendants = registry.get<CIslandDescendants>(island);
    const auto* stats = registry.try_get<CIslandSolverStats>(island);
    if (members.actors.size() < 2 || !members.constraints.empty() || stats == nullptr ||
        stats->summary.maxConvergence != int32_t(ConvergenceStatus::Diverged) || !HasOnlyRigidActors(descendants) ||
        descendants.rigidActors.size() != members.actors.size()) {
        return false;
    }
    bool relaxed = false;
    for (const entt::entity actor : members.actors) {
        if (registry.any_of<TagStaticActor, TagArticulatedLinkActor>(actor) ||
            TouchesAnotherMember(registry, actor, island)) {
            return false;
        }
        const auto* bounds = registry.try_get<CConservativeStepBounds>(actor);
        relaxed = relaxed || (bounds != nullptr && bounds->relaxedThisStep);
    }
    return relaxed;
}

// A body whose first step diverges (a runaway force, say) would take with it every body its
// widened first bounds reached: their shared solve is reset and all of them lose their motion.
// Such an island is split into one island a body, each body goes back to where the step began,
// and each island steps again, so that only the runaway keeps the diverged step. Rare, so done
// after the loop on this thread; the islands stay apart until their bounds bring them together.
void RestepDivergedFirstIslands(Registry& registry) {
    if (registry.ctx().contains<TagDifferentiableScene>() || island::GetForceSingleIsland(registry) ||
        registry.storage<TagForceSingleIsland>().size() > 0) {
        return;
    }
    // The islands' records read straight from their packed storage: with many islands (free bodies
    // are one each) a look-up per island would cost every step a cache miss for each.
    const auto* stats = std::as_const(registry).storage<CIslandSolverStats>();
    if (stats == nullptr) {
        return;
    }
    std::vector<entt::entity> diverged;
    for (size_t position = 0; position < stats->size(); ++position) {
        const entt::entity island = stats->data()[position];
        if (stats->value_at(position).summary.maxConvergence == int32_t(ConvergenceStatus::Diverged) &&
            registry.all_of<TagIsland, CIslandMembers, CIslandDescendants>(island) &&
            IsDivergedFirstIsland(registry, island)) {
            diverged.push_back(island);
        }
    }
    for (const entt::entity island : diverged) {
        for (const entt::entity actor : registry.get<CIslandMembers>(island).actors) {
            registry.get<CRigidState<TimeStep::Current>>(actor).value =
                registry.get<CRigidState<TimeStep::Previous>>(actor).value;
            registry.get<CRigidVel<TimeStep::Current>>(actor).value =
                registry.get<CRigidVel<TimeStep::Previous>>(actor).value;
        }
        for (const entt::entity own : island::SplitIntoOwnIslands(registry, island)) {
            StepIsland(registry, own, registry.get<CIslandDescendants>(own), nullptr);
        }
    }
}

// ---- kept between steps: the post-step's bindings

constexpr auto kKeepPreviousRigidVelocity = [](RigidFilter, entt::exclude_t<TagStaticActor>,
                                               const CRigidVel<TimeStep::Current>& velocity,
                                               CPrevRigidVelocity& previous) {
    previous.linearVelocity = velocity.value.vcom;
    previous.angularVelocity = velocity.value.omega;
};

// The actors whose previous velocity the post-step keeps, bound while the structure stays.
struct CKeptPreviousRigidVelocities {
    ecs::KeptBindings<CPrevRigidVelocity, decltype(kKeepPreviousRigidVelocity)> bindings;
};

void KeepPreviousRigidVelocities(Registry& registry) {
    // Each actor writes only its own components.
    const auto& keep = registry.ctx().emplace<CKeptPreviousRigidVelocities>().bindings.Refresh(registry);
    ParallelForN("KeepPreviousRigidVelocity", int(keep.size()), kMinActorsPerChunk,
                 [&keep](int i) { keep[size_t(i)](kKeepPreviousRigidVelocity); });
}

} // namespace

// The calling thread runs the island loop's last chunk: with the largest island there, that island
// steps on the same thread step after step. Its matrices and vectors stay in that core's cache,
// and the workers take the same shares of its parallel loops each time; stepped wherever its place
// in the list put it, it moved to another worker nearly every step of a settling pile (as islands
// join and split), and its data came over from the last one. It also starts at once, without a
// worker's wake-up.
void PutLargestIslandChunkLast(std::vector<std::pair<size_t, size_t>>& chunks, Span<const int64_t> islandDofs) {
    if (chunks.size() < 2) {
        return;
    }
    size_t largest = 0;
    int64_t most = -1;
    for (size_t c = 0; c < chunks.size(); ++c) {
        int64_t dofs = 0;
        for (size_t i = chunks[c].first; i < chunks[c].second; ++i) {
            dofs += islandDofs[i];
        }
        if (dofs > most) {
            most = dofs;
            largest = c;
        }
    }
    std::rotate(chunks.begin() + ptrdiff_t(largest), chunks.begin() + ptrdiff_t(largest) + 1, chunks.end());
}

void PreStepIslandAsync(Registry& registry, const CIslandDescendants& descendants) {
    // The soft actors' and shells' pre-steps run as tasks joined on a semaphore; the rods' and the
    // rigid actors' run inline on this thread meanwhile.
    std::optional<TaskSemaphore> own;
    const bool tasks = !(descendants.softActors.empty() && descendants.shellActors.empty()) &&
                       ecs::detail::SchedulerWithOtherWorkers() != nullptr;
    const TaskSemaphore& semaphore = ecs::SemaphoreIfNeeded(tasks, own);
    for (const std::vector<entt::entity>* list : {&descendants.softActors, &descendants.shellActors}) {
        for (const entt::entity actor : *list) {
            ecs::ScheduleOrRun(semaphore, "PreStepDeformableActorAsync",
                               [&registry, actor] { PreStepDeformableActorAsync(registry, actor); });
        }
    }
    for (const entt::entity actor : descendants.rodActors) {
        PreStepRodActorAsync(registry, actor);
    }
    for (const entt::entity actor : descendants.rigidActors) {
        PreStepRigidActorAsync(registry, actor);
    }
    for (const entt::entity actor : descendants.compoundActors) {
        articulated::compound::PreStepArticulatedBodyActorAsync(registry, actor);
    }
    semaphore.Wait();
}

void ScheduleActorQueryUpdates(const TaskSemaphore& semaphore, Registry& registry, entt::entity actor) {
    using Fill = QueryFillRoutines::Output;
    const bool isDeformable = registry.any_of<TagSoftActor, TagBlendedActor, TagShellActor, TagRodActor>(actor);
    if (isDeformable) {
        // The current bounding volumes, inline: the contact queries below read them.
        ecs::TryInvokeOnEntity(registry, actor, &soft::UpdateBounds<TimeStep::Current>);
        ecs::TryInvokeOnEntity(registry, actor, &shell::UpdateBounds<TimeStep::Current>);
        ecs::TryInvokeOnEntity(registry, actor, &rod::UpdateBoundsVisualMesh<TimeStep::Current>);
        ecs::TryInvokeOnEntity(registry, actor, &rod::UpdateBounds<TimeStep::Current>);
        if (registry.all_of<TagSoftActor, CQueryElasticEnergy>(actor)) {
            ScheduleQueryFill(semaphore, "UpdateQueryElasticEnergy", registry, actor, Fill::ElasticEnergy);
        }
        if (registry.all_of<TagSoftActor, CQueryElementsDeformationGradient>(actor) &&
            !registry.all_of<TagRomActor>(actor)) {
            ScheduleQueryFill(semaphore, "soft::UpdateQueryElementsDeformationGradient", registry, actor,
                              Fill::ElementsDeformationGradient);
        }
        if (registry.all_of<TagSoftActor, CQueryQuadraturePointsPosition>(actor) &&
            !registry.all_of<TagRomActor>(actor)) {
            ScheduleQueryFill(semaphore, "soft::UpdateQueryQuadraturePointsPosition", registry, actor,
                              Fill::QuadraturePointsPosition);
        }
    }
    // Inline: the tasks below read these.
    if (registry.all_of<CQueryNodePositions>(actor)) {
        RunQueryFill(registry, actor, Fill::NodePositions);
    }
    if (registry.all_of<CQuerySurfaceNodePositions>(actor)) {
        RunQueryFill(registry, actor, Fill::SurfaceNodePositions);
    }
    if (registry.all_of<CQuerySurfaceNodePositions, CQuerySurfaceNodeNormals>(actor)) {
        ScheduleQueryFill(semaphore, "UpdateQuerySurfaceNodeNormals", registry, actor, Fill::SurfaceNodeNormals);
    }
    if (registry.all_of<CQueryVisualNodePositions>(actor)) {
        // One fill serves both: rods through their own embedding, everything else directly.
        const bool rod = registry.all_of<CRodVisualMeshEmbedding>(actor);
        ScheduleQueryFill(semaphore, rod ? "UpdateQueryRodVisual" : "UpdateQueryVisual", registry, actor,
                          Fill::VisualNodePositionsAndNormals);
    }
    // The contact updates read their partners' poses and samples; a partner in another island,
    // whose task may still run, is read through its previous pose only.
    ecs::TryScheduleInvokeOnEntity(semaphore, "UpdateQueryContactSamples", &UpdateQueryContactSamples, registry, actor);
    ecs::TryScheduleInvokeOnEntity(semaphore, "UpdateQuerySdfSurface", &UpdateQuerySdfSurface, registry, actor);
    // Handing a task to a worker costs about as much as reading a few dozen contacts: an actor
    // with few contacts reads them on this thread, one with many gets a task per update.
    if (registry.any_of<CQuerySdfDistances, TagQueryActiveContacts>(actor) &&
        NumContactsToRead(registry, actor) <= kInlineQueryContacts) {
        ecs::TryInvokeOnEntity(registry, actor, &UpdateQuerySdfDistances);
        ecs::TryInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(registry, actor,
                                                                     &UpdateQueryActiveContactsWorldSpace);
        ecs::TryInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(registry, actor, &UpdateQueryActorContactForces);
        return;
    }
    ecs::TryScheduleInvokeOnEntity(semaphore, "UpdateQuerySdfDistances", &UpdateQuerySdfDistances, registry, actor);
    ecs::TryScheduleInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(
        semaphore, "UpdateQueryActiveContactsWorldSpace", &UpdateQueryActiveContactsWorldSpace, registry, actor);
    ecs::TryScheduleInvokeOnEntity<ecs::policy::AllowFullRegistryAccess>(
        semaphore, "UpdateQueryActorContactForces", &UpdateQueryActorContactForces, registry, actor);
}

void UpdateAllActorQueries(Registry& registry) {
    std::vector<entt::entity> actors;
    for (const entt::entity actor : registry.view<CActorInfo, CIslandMemberInfo>()) {
        if (registry.get<CIslandMemberInfo>(actor).island != entt::null) {
            actors.push_back(actor);
        }
    }
    const TaskSemaphore semaphore(0);
    for (const entt::entity actor : actors) {
        ecs::ScheduleOrRun(semaphore, {}, [semaphore, &registry, actor] {
            ScheduleActorQueryUpdates(semaphore, registry, actor);
        });
    }
    semaphore.Wait();
}

} // namespace tarvo
