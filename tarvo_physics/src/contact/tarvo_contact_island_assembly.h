#pragma once

// The island-wide synchronous contact block: every contact-type-2 pair between the island's actors
// couples the dofs of both actors, so all of them go into one energy, one residual over the
// island's dofs and one derivative whose sparsity comes from the contact graph.

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tarvo_core/ecs/registry.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/solvers/snle_problem.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/span.h"
#include "tarvo_physics/tarvo_solver_params.h"

#include "contact/tarvo_contact.h"
#include "contact/tarvo_contact_gradient.h"
#include "contact/tarvo_contact_response.h"
#include "system/tarvo_island_members.h"
#include "system/tarvo_snle.h"

namespace tarvo {

// Row i of the result: the union of right's rows k for the targets k of left's row i, each vertex
// once, in order of first appearance. Every target of left must be a row of right.
// The evaluation options of an actor's contacts as the step assembles them; the caller picks the
// PSD projection and the fitted friction Hessian.
ContactEvalConfig MakeActorContactEvalConfig(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                             const ExperimentalEvalParams& eval, bool assemblyFlag,
                                             bool fittedFrictionHessian);

OwningGraph MultiplyGraphs(const OwningGraph& left, const OwningGraph& right);

// The sparsity of the contact Hessian of the actors' contacts of type T: vertex i is dof i (N = 1)
// or the 3-dof block i (N = 3); row i lists, sorted, every vertex sharing a contact row with i.
// Type 1 (per actor) lists the colliding entry's two records, alone and combined; type 2 (island)
// adds the collider's two records and lists only combined rows of two records.
template <int N, ContactType T>
OwningGraph MakeContactGraph(const entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors);

// The synchronous contact pairs of the island's actors into its CIslandContactSnle for one
// assembly request (see the definition for the order of work). A nonzero `step` names the island
// step the assembly belongs to, never the same for two steps: what the pairs read of their actors
// (pair parameters, evaluation options, kinds, contact queries) is then looked up once a step for
// pairs that hold; 0 (outside a step) looks it up at every assembly.
void AssembleIslandSyncContact(const AssemblyParams& params, bool blockHessian,
                               entt::basic_registry<entt::entity>& registry, const CIslandDofInfo& dofInfo,
                               const CIslandDescendants& descendants, CIslandContactSnle& snle, uint64_t step = 0);

// Times the island's contact pattern (its pairs' rows, the matrix made for them and the rigid pairs'
// block slots) was built: once for each assembly of a derivative whose pairs or their index lists
// differ from the last build's; an assembly with the same ones writes into the kept matrix.
uint64_t ContactRowPatternBuilds(const CIslandContactSnle& snle);
// How the rigid pairs of the island's builds came by their block slots: a pair planned again with
// the same sides keeps its slots while the pattern's block rows it lies in keep their columns
// (kept: in a pattern kept whole; moved: in one built anew, where only those rows' starts moved);
// the others searched the matrix.
struct ContactSlotCounts {
    uint64_t searched = 0;
    uint64_t kept = 0;
    uint64_t moved = 0;
};
ContactSlotCounts ContactRowSlotCounts(const CIslandContactSnle& snle);

// What the check of the kept contact pattern found (CContactRowsCheck).
struct ContactRowsComparison {
    std::mutex mutex;
    // Assemblies compared, those of them with a derivative and those of these that wrote into a kept
    // pattern, and their contact pairs.
    int64_t assemblies = 0;
    int64_t withMatrix = 0;
    int64_t kept = 0;
    int64_t pairs = 0;
    // Assemblies whose energy, gradient, matrix pattern or matrix values differed in any bit; the
    // first of them.
    int64_t mismatches = 0;
    std::string firstMismatch;
};

// When in the context, every island contact assembly is repeated into outputs of its own the way
// a pattern is first built (rows, graph and a zeroed matrix made afresh, every block scattered
// through a search of the pattern) and the two are compared (for tests; the assemblies of any
// worker add to it).
struct CContactRowsCheck {
    std::shared_ptr<ContactRowsComparison> comparison = std::make_shared<ContactRowsComparison>();
};

// Every contact-type-2 pair of the actors over cost-balanced buckets of contacts: bucket 0 adds into
// the outputs, the others into private outputs added in bucket order afterwards; queried pairs get
// their forces per unit area. Null energy, an empty gradient and an operator without values mean
// not requested.
template <GradTarget G>
void AssembleAllSyncContactPairs(entt::basic_registry<entt::entity>& registry, Span<const entt::entity> actors,
                                 Allocator* scratch, double* energy, const ContactGradientView& gradient,
                                 MatrixViewVariant hessian, bool psdProjection, bool contactFriction);

// The estimated cost of one contact of a pair whose contacts go through these Jacobians: 1 for the
// energy, the products with the Jacobians for the gradient and the Hessian, and the evaluation of
// the contact's response whenever the gradient or the Hessian is asked for.
double ContactCostPerPoint(Span<const ContactJac* const> jacobians, bool wantEnergy, bool wantGradient,
                           bool wantHessian);

// How many buckets the contacts of a total estimated cost are split into: one per 10000 cost units,
// at most 12, and at least one whenever there are contacts, so a zero-cost request still has a
// bucket to run. The count, and with it the split and the order of every sum, follows from the
// contacts alone, never from the number of workers: runs on any number of workers agree bit for bit.
int32_t ContactBucketCount(double totalCost);

// What the split needs to know of one pair: its contact count and the estimated cost of one contact.
struct ContactPairLoad {
    int32_t points = 0;
    double costPerPoint = 0.0;
};

// Contacts [points.begin, points.end) of pair `pair`, assembled by bucket `bucket`.
struct ContactBucketRange {
    int32_t bucket = 0;
    int32_t pair = 0;
    Interval<int> points;
};

// The pairs' contacts, in pair and contact order, over at most numBuckets buckets of about equal
// cost: a bucket is opened once the last one has reached the target (the total over numBuckets),
// and takes contacts until it reaches the target too. The last bucket takes whatever is left, and a
// pair without cost goes whole into the current bucket. A pair may span consecutive buckets; pairs
// without contacts get no range. Ranges come in bucket order, into `out` (its contents replaced,
// its storage reused).
void SplitContactPairs(Span<const ContactPairLoad> pairs, int32_t numBuckets, std::vector<ContactBucketRange>& out);

// Hands the forces of one range of a pair to the pair's query forces. The range that starts at the
// pair's first contact replaces them; a later range (forces zero outside it) adds its forces, and
// its length must be the pair's.
void MergeRangeForces(DynamicArray<NdArray<float, 3>>& query, const std::vector<NdArray<float, 3>>& rangeForces,
                      bool firstRange);

} // namespace tarvo
