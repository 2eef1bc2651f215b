/*
 * Moves an island's state between its solution vector and its members' components. Gathering and
 * scattering go through a MemberSlice, which pairs a member's place in the vector with pointers to
 * its state; slices come from a registry lookup or, when the step has bindings, ready-made. The
 * two pipelines bring the members to a new solution or by an increment, kind by kind, then gather
 * the vector again from the components, so vector and state agree when they return. Articulated
 * links have no slice: their state follows from their owner's pose, so it is set after the
 * owner's.
 */
#include "step/tarvo_island_solution.h"

#include <algorithm>
#include <optional>

#include "tarvo_core/tasks/parallel_for.h"

#include "actor/tarvo_boundary_conditions.h"
#include "actor/tarvo_common_components.h"
#include "articulated/tarvo_articulated_stages.h"
#include "ecs/tarvo_ecs_invoke.h"
#include "rigid/tarvo_rigid.h"
#include "rod/tarvo_rod.h"
#include "rod/tarvo_rod_actor.h"
#include "rom/tarvo_soft_rom_systems.h"
#include "shell/tarvo_shell_assembly.h"
#include "soft/tarvo_soft.h"
#include "step/tarvo_island_step_bindings.h"
#include "system/tarvo_simulation.h"

namespace tarvo::solver {

// ---- gather and scatter


std::optional<MemberSlice> LookUpMemberSlice(Registry& registry, entt::entity member) {
    // A link is turned away before its layout is looked at, even if it has one: its state comes
    // from its robot's full pose, which SetSolutions and SetIslandSolutions pass on in a separate
    // step.
    if (registry.all_of<TagArticulatedLinkActor>(member)) {
        return std::nullopt;
    }
    const auto* offset = registry.try_get<CDofOffset>(member);
    const auto* info = registry.try_get<CActorDofInfo>(member);
    // Both components are needed to place the slice, the offset for its start and the info for its
    // length. SliceIn dereferences them unchecked and relies on this return.
    if (offset == nullptr || info == nullptr) {
        return std::nullopt;
    }
    // Each kind's state is looked for separately, in the order soft, shell, rigid, reduced-order,
    // rod, articulated; a shell's pose is its displacements, gathered and scattered as a soft
    // body's are.
    const bool softOrShell = (registry.all_of<TagSoftActor>(member) && !registry.all_of<TagRomActor>(member)) ||
                             registry.all_of<TagShellActor>(member);
    // A reduced-order actor also carries TagSoftActor but is left out here, since its unknowns are
    // its mode amplitudes and rigid state. Without that exclusion a displacement component on it
    // would be gathered into the same slice as its amplitudes.
    soft::SoftDisplacement* softDisplacement =
        softOrShell ? registry.try_get<soft::SoftDisplacement>(member) : nullptr;
    const bool rigid = registry.all_of<TagRigidActor>(member);
    auto* rigidState = rigid ? registry.try_get<CRigidState<TimeStep::Current>>(member) : nullptr;
    const auto* rigidStageStart = rigid ? registry.try_get<CRigidState<TimeStep::StageStart>>(member) : nullptr;
    auto* rigidStageRotation = rigid ? registry.try_get<CRigidStageRotation>(member) : nullptr;
    // Gather and scatter test only rigidState and then dereference rigidStageStart. Clearing the
    // state when the stage start is absent makes that one test cover both pointers; the stage
    // rotation may stay null and is handed on as a pointer.
    if (rigidStageStart == nullptr) {
        rigidState = nullptr;
    }
    auto* rodPose = registry.all_of<TagRodActor>(member) ? registry.try_get<CRodPose<TimeStep::Current>>(member)
                                                         : nullptr;
    // The pose is required along with the tag, so an articulated actor without a current reduced
    // pose gets a null entity in its slice and is passed over by both directions.
    const bool articulated = registry.all_of<TagArticulatedActor, CArticulatedReducedPose<TimeStep::Current>>(member);
    const bool rom = registry.all_of<TagSoftActor, TagRomActor>(member);
    auto* romAmplitudes = rom ? registry.try_get<CRomModeAmplitudes>(member) : nullptr;
    auto* romRigidState = rom ? registry.try_get<CRigidState<TimeStep::Current>>(member) : nullptr;
    // As with the rigid pair, romAmplitudes alone is tested later, so it may be non-null only when
    // the rigid state is there too.
    if (romRigidState == nullptr) {
        romAmplitudes = nullptr;
    }
    const bool romFixed = rom && registry.all_of<TagRomActorFixRigidTransformInSolve>(member);
    // The slice borrows raw pointers to components and owns nothing. Adding or removing such
    // components can move or free them, so a slice kept beyond the call has to be looked up again
    // after a change of that sort.
    return MemberSlice{offset,        info,          rigidState, rigidStageStart, rigidStageRotation, softDisplacement,
                       rodPose,       romAmplitudes, romRigidState, romFixed,     &registry,
                       articulated ? member : entt::entity(entt::null)};
}

namespace {

// The member's slice [begin, begin + size) of a vector of `rows` floats whose element 0 stands for
// index base; a slice outside the vector is reported, not used.
bool SliceIn(const MemberSlice& member, int32_t base, int32_t rows, int32_t& begin, int32_t& size) {
    // For example, a poseOffset of 12 with base 10 begins at element 2; a poseSize of 6 then needs
    // at least 8 rows, and with 7 the slice is refused. A member placed before the base gives a
    // negative begin and is refused as well.
    begin = member.offset->poseOffset - base;
    size = member.info->poseSize;
    // The sum is taken in 64 bits, so that a large begin and size cannot overflow int32_t and wrap
    // round to a value that passes the test.
    const bool inside = begin >= 0 && size >= 0 && int64_t(begin) + size <= rows;
    TARVO_ASSERT_MSG(inside, "The actor's solution entries [%i, %i) lie outside the island vector of %i entries.",
                     int(begin), int(int64_t(begin) + size), int(rows));
    // The result is returned besides being asserted, and both callers leave on false, so neither
    // the vector nor the member's state is touched for a slice that does not fit.
    return inside;
}

// Copies the member's state into its slice. The tests are independent rather than an else chain:
// LookUpMemberSlice leaves the pointers of other kinds null, and a member with none of them leaves
// its entries in the destination as they were.
void GetSolution(DenseVectorViewOf<float> destination, const MemberSlice& member, int32_t base) {
    int32_t begin = 0;
    int32_t size = 0;
    if (!SliceIn(member, base, destination.Rows(), begin, size)) {
        return;
    }
    if (member.softDisplacement != nullptr) {
        soft::EntityGetSolution(DenseVectorViewOf<float>(destination.Data() + begin, size), *member.softDisplacement);
    }
    if (member.rigidState != nullptr) {
        // The stage-start state goes in with the current one because a body's entries are formed
        // relative to the start of the stage; the scatter passes the same stage start.
        rigid::EntityGetSolution(DenseVectorViewOf<float>(destination.Data() + begin, size), *member.rigidState,
                                 *member.rigidStageStart, member.rigidStageRotation);
    }
    if (member.rodPose != nullptr) {
        rod::EntityGetSolution(DenseVectorViewOf<float>(destination.Data() + begin, size), *member.rodPose);
    }
    if (member.romAmplitudes != nullptr) {
        rom::EntityGetSolution(DenseVectorViewOf<float>(destination.Data() + begin, size),
                               ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(member.romFixed),
                               *member.romAmplitudes, *member.romRigidState);
    }
    if (member.articulated != entt::null) {
        articulated::compound::EntityGetSolution(*member.registry, member.articulated,
                                                 Span<float>(destination.Data() + begin, size_t(size)));
    }
}

// The inverse of GetSolution. It takes no base, so the vector has to be the whole island's, with
// element 0 at pose offset 0. Links are not updated here; the caller does that once their owners
// are set.
void SetSolution(const MemberSlice& member, ConstDenseVectorViewOf<float> solution) {
    int32_t begin = 0;
    int32_t size = 0;
    if (!SliceIn(member, 0, solution.Rows(), begin, size)) {
        return;
    }
    if (member.softDisplacement != nullptr) {
        soft::EntitySetSolution(ConstDenseVectorViewOf<float>(solution.Data() + begin, size), *member.softDisplacement);
    }
    if (member.rigidState != nullptr) {
        rigid::EntitySetSolution(ConstDenseVectorViewOf<float>(solution.Data() + begin, size),
                                 *member.rigidStageStart, *member.rigidState, member.rigidStageRotation);
    }
    if (member.rodPose != nullptr) {
        rod::EntitySetSolution(ConstDenseVectorViewOf<float>(solution.Data() + begin, size), *member.rodPose);
    }
    if (member.romAmplitudes != nullptr) {
        rom::EntitySetSolution(ConstDenseVectorViewOf<float>(solution.Data() + begin, size), rom::SoftOrRom{},
                               ecs::OptionalTag<TagRomActorFixRigidTransformInSolve>(member.romFixed),
                               *member.romAmplitudes, *member.romRigidState);
    }
    // A robot's pose is reached through the registry rather than a stored pointer, so the slice
    // carries the registry and the entity, and entt::null marks every other kind.
    if (member.articulated != entt::null) {
        articulated::compound::EntitySetSolution(*member.registry, member.articulated,
                                                 Span<const float>(solution.Data() + begin, size_t(size)));
    }
}

} // namespace

// With a non-zero base the destination can cover just a part of the island's vector, such as a run
// of members whose first pose offset is the base. Members without a slice are skipped, and entries
// that no member owns are not cleared.
void GetSolutions(DenseVectorViewOf<float> destination, Registry& registry, Span<const entt::entity> members,
                  int32_t base) {
    for (const entt::entity member : members) {
        if (const std::optional<MemberSlice> slice = LookUpMemberSlice(registry, member)) {
            GetSolution(destination, *slice, base);
        }
    }
}

// The members may be in any order: a link listed before its robot is skipped by the loop, and its
// state is taken only after all the robots have theirs.
void SetSolutions(Registry& registry, Span<const entt::entity> members, ConstDenseVectorViewOf<float> solution) {
    for (const entt::entity member : members) {
        if (const std::optional<MemberSlice> slice = LookUpMemberSlice(registry, member)) {
            SetSolution(*slice, solution);
        }
    }
    // A second pass takes each articulated link's state from its owner's recomputed full pose.
    articulated::compound::SetLinkSolutions(registry, members);
}

// With bindings the slices looked up beforehand are walked and the registry is not searched per
// member; without them each member is looked up anew. Offsets count from 0 in both cases.
void GetIslandSolutions(DenseVectorViewOf<float> destination, Registry& registry, const CIslandDescendants& descendants,
                        const IslandStepBindings* bound) {
    if (bound == nullptr) {
        GetSolutions(destination, registry, Span<const entt::entity>(descendants.actors), 0);
        return;
    }
    for (const MemberSlice& slice : bound->memberSlices) {
        GetSolution(destination, slice, 0);
    }
}

// The lookup path returns early because SetSolutions already ends with the links' pass. The bound
// path has only scattered the slices at that point and has to run that pass itself.
void SetIslandSolutions(Registry& registry, const CIslandDescendants& descendants,
                        ConstDenseVectorViewOf<float> solution, const IslandStepBindings* bound) {
    if (bound == nullptr) {
        SetSolutions(registry, Span<const entt::entity>(descendants.actors), solution);
        return;
    }
    for (const MemberSlice& slice : bound->memberSlices) {
        SetSolution(slice, solution);
    }
    // Links take their state from a compound member's pose, so an island without compounds has
    // nothing to pass on. The full actor list is handed over because the links are found among the
    // actors.
    if (!descendants.compoundActors.empty()) {
        articulated::compound::SetLinkSolutions(registry, Span<const entt::entity>(descendants.actors));
    }
}

// ---- post-solution and post-increment pipelines

namespace {

// fn on each of the island's shells that has its components.
template <typename Fn>
void InvokeShells(Registry& registry, const CIslandDescendants& descendants, const Fn& fn) {
    for (const entt::entity actor : descendants.shellActors) {
        ecs::TryInvokeOnEntity(registry, actor, fn);
    }
}

// A rod takes its pose from the island solution. Should its displacement buffer have been
// repaired to a new length (it never is for a rod made by creation), the views of the buffers
// follow it, so that nothing reads freed storage.
void RodPostNewSolution(Registry& registry, entt::entity actor, ConstDenseVectorViewOf<float> x) {
    ecs::TryInvokeOnEntity(registry, actor,
                           [&](entt::get_t<TagRodActor>, const CDofOffset& offset, const CActorDofInfo& info,
                               CRodPose<TimeStep::Current>& current, CFinalDisplacementRef<TimeStep::Current>* view,
                               CFinalDisplacementRef<TimeStep::StageStart>* stageStartView,
                               CRodPose<TimeStep::StageStart>* stageStart) {
                               // The pose is written first, since the comparison below has to see
                               // the buffer as this call leaves it.
                               rod::EntityPostNewSolution(x, offset, info, current);
                               Matrix<float, -1, 1>& u = current.value.displacements;
                               // Both address and length are compared: a new buffer can have the
                               // old length, and a resized one can keep its address. When neither
                               // differs, which is the usual case, the view is not rewritten.
                               if (view != nullptr && (view->data != u.Data() || view->count != u.Rows())) {
                                   *view = CFinalDisplacementRef<TimeStep::Current>(u);
                                   // The stage-start view is renewed together with the current
                                   // one, and only if both it and the pose it looks into exist.
                                   if (stageStartView != nullptr && stageStart != nullptr) {
                                       *stageStartView = CFinalDisplacementRef<TimeStep::StageStart>(
                                           stageStart->value.displacements);
                                   }
                               }
                           });
}

// Boundary conditions and nodal masses are optional for a rod, so they are looked up by hand and
// passed as pointers that may be null, while the components taken by reference are required for
// the call.
constexpr auto kRodPostNewIncrement = [](const Registry& registry, entt::entity actor, ConstDenseVectorViewOf<float> x,
                                         ConstDenseVectorViewOf<float> increment, entt::get_t<TagRodActor>,
                                         const CDofOffset& offset,
                                         const CActorDofInfo& info, const CPolylineMesh& polyline,
                                         CRodPose<TimeStep::Current>& current) {
    const auto* dirichlet = registry.try_get<CDirichletBC<float>>(actor);
    const auto* masses = registry.try_get<CNodalMasses>(actor);
    rod::EntityPostNewIncrement(x, increment, offset, info, polyline, dirichlet, masses, current);
};

} // namespace

// Brings each member to the given solution and then overwrites that vector with what the members
// hold. The view x looks at the same memory as `solution`, so every read of x has to come before
// the final gather.
void PostNewSolutionLocalPipeline(Registry& registry, entt::entity island, DenseVectorViewOf<float> solution) {
    const auto& descendants = registry.get<CIslandDescendants>(island);
    const ConstDenseVectorViewOf<float> x(solution.Data(), solution.Rows());
    // Links are filtered out of this loop although they may be among the rigid actors: they have
    // no unknowns here and follow their robot's pose further down.
    for (const entt::entity actor : descendants.rigidActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](RigidFilter, NotALink, const CDofOffset& offset, const CRigidBodyInertia& inertia,
                                   const CRigidState<TimeStep::StageStart>& stageStart,
                                   CRigidState<TimeStep::Current>& state, CRigidStageRotation* stageRotation,
                                   CRootTransform& rootTransform) {
                                   rigid::EntityPostNewSolution(x, offset, inertia, stageStart, state, stageRotation,
                                                                rootTransform);
                               });
    }
    // Reduced-order actors share this list with the soft bodies. The filter leaves them to the
    // reduced-order pipeline at the end, which is given the same list.
    for (const entt::entity actor : descendants.softActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](soft::SoftFilter, soft::NotRom, const CDofOffset& offset, const CActorDofInfo& info,
                                   soft::SoftDisplacement& current) {
                                   soft::EntityPostNewSolution(x, offset, info, current);
                               });
    }
    InvokeShells(registry, descendants, [&](shell::ShellFilter filter, const CDofOffset& offset,
                                            const CActorDofInfo& info, shell::ShellDisplacement& current) {
        shell::EntityPostNewSolution(x, filter, offset, info, current);
    });
    // Then the rods, then articulated compounds, non-static articulated links (after their owners'
    // full poses), and the reduced-order actors.
    for (const entt::entity actor : descendants.rodActors) {
        RodPostNewSolution(registry, actor, x);
    }
    // Bindings decide the path, not whether there are robots: when they exist, the planned robots
    // are used even if empty, and the pipeline that looks components up runs only without them.
    const IslandStepBindings* bound = InStepBindings(registry, island);
    if (bound != nullptr) {
        if (!bound->robots.Empty()) {
            RobotsPostNewSolution(registry, bound->robots, Span<const float>(x.Data(), size_t(x.Rows())));
        }
    } else if (!descendants.compoundActors.empty()) {
        articulated::compound::PostNewSolutionPipeline(registry, Span<const entt::entity>(descendants.actors),
                                                       Span<const float>(x.Data(), size_t(x.Rows())));
    }
    rom::PostNewSolutionPipeline(registry, Span<const entt::entity>(descendants.softActors), x);
    // The components may hold a different form of the values than x gave them, so the vector is
    // gathered again. The solver then goes on from the state the members really have.
    GetIslandSolutions(solution, registry, descendants, bound);
}

// Applies an increment to the members and leaves the resulting state in `solution`. The increment
// and the solution keep their own row counts throughout, as an island's dof count and solution
// length are separate sizes.
void PostNewIncrementLocalPipeline(Registry& registry, entt::entity island, ConstDenseVectorViewOf<float> increment,
                                   DenseVectorViewOf<float> solution) {
    const float* dx = increment.Data();
    // NaN != 0: a NaN increment takes the increment path.
    if (std::none_of(dx, dx + std::max(increment.Rows(), 0), [](float v) { return v != 0.0f; })) {
        // A zero increment still refreshes the derived state from the solution and gathers the
        // vector, so the caller gets the same guarantees on either path.
        PostNewSolutionLocalPipeline(registry, island, solution);
        return;
    }
    const auto& descendants = registry.get<CIslandDescendants>(island);
    const ConstDenseVectorViewOf<float> x(solution.Data(), solution.Rows());
    const IslandStepBindings* bound = InStepBindings(registry, island);
    const auto* calls = bound != nullptr ? &bound->rigidPostNewIncrement : nullptr;
    if (calls != nullptr) {
        // Every body writes only its own state from its own slices, at every line-search trial:
        // a large island's bodies are spread over the workers (a body is some hundred
        // nanoseconds, a hand-off some microseconds).
        constexpr int kBodiesPerChunk = 64;
        // At about 100 ns a body, a chunk of 64 is over 6 microseconds of work, enough to outweigh
        // a hand-off. The calls may run in any order, so a body's update must not read another
        // body's state or write to x or the increment.
        ParallelForN("RigidPostNewIncrement", int(calls->size()), kBodiesPerChunk,
                     [&](int i) { (*calls)[size_t(i)](kRigidPostNewIncrement, x, increment); });
    } else {
        // Reached only with null calls, so the bodies are taken from the island's descendants
        // instead of from bound calls.
        RunRigidPart(registry, descendants, calls, kRigidPostNewIncrement, x, increment);
    }
    for (const entt::entity actor : descendants.softActors) {
        ecs::TryInvokeOnEntity(registry, actor,
                               [&](soft::SoftFilter, soft::NotRom, const CDofOffset& offset, const CActorDofInfo& info,
                                   soft::SoftDisplacement& current) {
                                   soft::EntityPostNewIncrement(x, increment, offset, info, current);
                               });
    }
    InvokeShells(registry, descendants, [&](shell::ShellFilter filter, const CDofOffset& offset,
                                            const CActorDofInfo& info, shell::ShellDisplacement& current) {
        shell::EntityPostNewIncrement(x, increment, filter, offset, info, current);
    });
    // Then the rods, then articulated compounds, reduced-order actors, and the non-static
    // articulated links, which follow their owners' full poses.
    for (const entt::entity actor : descendants.rodActors) {
        // The registry and actor appear twice: first to pick the entity, then as leading arguments
        // of the lambda, which needs them for its optional lookups.
        ecs::TryInvokeOnEntity(registry, actor, kRodPostNewIncrement, registry, actor, x, increment);
    }
    // This mirrors the choice in the solution pipeline, so that both pipelines update the same set
    // of robots and links in a given step.
    if (bound != nullptr) {
        if (!bound->robots.Empty()) {
            RobotsPostNewIncrement(registry, bound->robots, Span<const float>(x.Data(), size_t(x.Rows())),
                                   Span<const float>(dx, size_t(increment.Rows())));
        }
    } else if (!descendants.compoundActors.empty()) {
        articulated::compound::PostNewIncrementPipeline(registry, Span<const entt::entity>(descendants.actors),
                                                        Span<const float>(x.Data(), size_t(x.Rows())),
                                                        Span<const float>(dx, size_t(increment.Rows())));
    }
    rom::PostNewIncrementPipeline(registry, Span<const entt::entity>(descendants.softActors), x, increment);
    // Until this point `solution` still holds the values that x shows to the updates above. Only
    // here does it become the incremented state, so a new kind of member has to be updated before
    // this line.
    GetIslandSolutions(solution, registry, descendants, bound);
}

} // namespace tarvo::solver
