#pragma once

#include <optional>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/solvers/island_operators.h"

#include "system/tarvo_island_members.h"

// The check at a stage's end that no contact sample was left past a collider: a sample the stage
// carried into a collider that its last detection found nearer a far face (or past it) only
// stood on its side by the crossing test of that detection; the next stage would start it on the
// far side and push it through.
namespace tarvo::solver {

struct PassedCollider {
    entt::entity actor = entt::null;
    entt::entity collider = entt::null;
};

// The first actor of the island (in member order) whose last detection kept a sample's side of a
// collider, with that collider; else the first pair the stage carried wholly past each other (one
// came straight at the other at the step's start and now lies beyond it): two rigid bodies that
// keep sides, or a fast one and a soft or reduced-order body; nothing when none did.
std::optional<PassedCollider> FindPassedCollider(const entt::basic_registry<entt::entity>& registry,
                                                 const CIslandDescendants& descendants);

// Whether the stage moved a rigid body of the island further than any point of its volume lies
// from its origin: a solve that failed there (a factorisation it could not take) was carrying a fast
// body, which then keeps its speed rather than stop in the air.
bool AnyRigidBodyMovedPastItsReach(const entt::basic_registry<entt::entity>& registry,
                                   const CIslandDescendants& descendants);

// The island's free rigid bodies as a step bounds their approach (BoundApproachOfMovingBodies):
// made again only when the island's rigid actors change.
struct ApproachBodies {
    struct Body {
        entt::entity actor = entt::null;
        int32_t dofsOffset = 0;
        // Its volume's least half extent, and one over its mass.
        double half = 0.0;
        double inverseMass = 0.0;
    };
    std::vector<entt::entity> madeFor;
    std::vector<Body> bodies;
    // Each body's place in `bodies`, by entity.
    std::vector<std::pair<entt::entity, uint32_t>> byActor;
    double leastHalf = 0.0;
};
void PrepareApproachBodies(const entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                           ApproachBodies& out);

// Takes off `step` (the island's DOFs: the increment about to be applied, or its negative where
// `negated`) the part of each pair's relative translation that would end two of the bodies that
// are each other's step partners deeper in each other than a quarter of the thinner one's least
// half extent, as the pair's masses would share a push between them (what the two carry together
// stays): a step that carries a body deep into another puts its samples nearer the other's side
// faces than the face they came through, their pushes turn sideways, and the solve slips the
// bodies round each other (cubes thrown head-on ended past each other, no sample ever found inside
// the other). Bodies apart across their motion, sliding along each other, and moves within that
// depth are left as they are. Returns whether it took anything off.
bool BoundApproachOfMovingBodies(const entt::basic_registry<entt::entity>& registry, const ApproachBodies& bodies,
                                 DenseVectorViewOf<float> step, bool negated);

// The pairs of the island's free rigid bodies, each other's step partners, whose volumes the
// stage's end leaves overlapping deeper than a quarter of the thinner one's least half extent (the
// allowance), and that much deeper than at the stage start; only bodies that moved more than that
// in the stage are read. A volume bounds its body only: a box in a cup lies inside the cup's.
struct DeepPair {
    entt::entity first = entt::null;
    entt::entity second = entt::null;
    float allowance = 0.0f;
};
std::vector<DeepPair> MovingBodiesLeftInEachOther(const entt::basic_registry<entt::entity>& registry,
                                                  const ApproachBodies& bodies);

// The Warning that the stage ends Diverged rather than carry the actor through the collider,
// ending with what the step hands on instead.
void WarnOfPassedCollider(const entt::basic_registry<entt::entity>& registry, const PassedCollider& passed,
                          const char* handedOn);

// How much stiffer each solve of a stage again makes the contacts of the actors it left past a
// collider, how many times a stage is solved again before it ends Diverged, and how many times the
// first solve's Newton steps each of those may take.
constexpr float kPassedStiffening = 10.0f;
constexpr int32_t kPassedStiffeningRounds = 3;
constexpr int32_t kPassedStiffeningIterationFactor = 4;

// Multiplies the penalty scale of every actor of the island whose last detection kept a sample's
// side of a collider, or that is stiffened already, by `factor`, for the stage's next solve.
void StiffenActorsPastColliders(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants,
                                float factor);

// Every actor of the island back at its own penalty coefficient.
void UnstiffenActors(entt::basic_registry<entt::entity>& registry, const CIslandDescendants& descendants);

} // namespace tarvo::solver
