#pragma once

#include <functional>
#include <limits>
#include <vector>

#include "tarvo_core/ecs/registry.h"

#include "system/tarvo_island_members.h"

// The islands' formation before a step (merging, splitting, laying out) and the choices of how an
// island steps; the island components and membership changes are in system/tarvo_island_members.h.
namespace tarvo::island {

// Past about a million to one, a heavy body's terms round a light one's away in the
// single-precision blocks of their island's step (a 1e6 kg box thrown off 1 kg links, a tower of
// cubes each ten times the one below diverging).
inline constexpr double kContactMassSpanLimit = 1.0e6;

// The lightest and the heaviest body of an island: its dynamic rigid bodies, a robot's links among
// them like any other, and its soft bodies. A light link rounds away beside a heavy body in the
// island's blocks as a free body does, whichever member holds either.
struct IslandMassSpan {
    double lightest = std::numeric_limits<double>::infinity();
    double heaviest = 0.0;
    entt::entity lightestBody = entt::null;
    entt::entity heaviestBody = entt::null;

    // Whether the two are kContactMassSpanLimit or more apart.
    bool PastTheLimit() const { return lightestBody != entt::null && heaviest >= kContactMassSpanLimit * lightest; }
};
IslandMassSpan WidestMassSpan(const Registry& reg, const CIslandDescendants& descendants);
// The same over the bodies that can touch: rigid bodies without a collider are left out.
IslandMassSpan CollidingMassSpan(const Registry& reg, const CIslandDescendants& descendants);

// Registers the island components (none with a reflection description) and makes the registry
// context values the other operations need. Once per registry, before any other island operation.
void InitializeOnce(Registry& reg);

// The scene-wide switch that gathers every actor into one island from the next pre-step on.
bool GetForceSingleIsland(const Registry& reg);
void SetForceSingleIsland(Registry& reg, bool value);

// Test hooks run at the start and at the end of PreStep; an empty function clears the hook.
void SetTestCallback_PreIslandUpdate(Registry& reg, std::function<void()> fn);
void SetTestCallback_PostIslandUpdate(Registry& reg, std::function<void()> fn);

// Whether the island's step should run on one worker without fanning out tasks: at most 127
// unknowns, only rigid, static and compound actors, at most 5999 contact samples. Only reads; may
// run concurrently in the island tasks of a step.
bool ShouldRunSingleThreaded(const Registry& reg, entt::entity island, const CIslandDescendants& descendants);

// Whether an island with rods or shells is too small to pay for any hand-off to a worker: few
// unknowns, no volumetric actor, few contact samples. Such an island steps wholly on the thread
// that takes it; islands of bodies and robots alone are judged by ShouldRunSingleThreaded. Only
// reads.
bool IsSmallIslandWork(const Registry& reg, entt::entity island, const CIslandDescendants& descendants);

// Brings the islands up to date before a step: merges islands whose actors may touch, splits
// islands that fell apart (or gathers everything in single-island mode), rebuilds the member
// lists of changed islands and lays out every island's unknowns and solution entries.
// Gives every top-level actor of the island after its first an island of its own, then rebuilds
// the member lists and lays out the unknowns again. Returns the island and the new ones, in that
// order. For islands without constraints, between steps or after the island loop.
std::vector<entt::entity> SplitIntoOwnIslands(Registry& reg, entt::entity island);

void PreStep(Registry& reg);

} // namespace tarvo::island
