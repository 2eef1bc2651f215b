/*
 * Assembles the energy, gradient and Hessian that the Sync contacts add to an island's equations.
 * AssembleIslandSyncContact is the entry: it looks for contacts, sizes the outputs, obtains the
 * Hessian pattern from MakeContactGraph and passes views to AssembleAllSyncContactPairs. That
 * function estimates the cost of each pair, splits the contacts into buckets, assembles the
 * buckets in parallel and adds up their results. The pattern and the values both take their
 * Jacobian records from RecordsOf, so they see the same records in the same order. The collisions
 * and Jacobians must be in the registry before either step runs.
 */
#include "tarvo_contact_island_assembly.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"

#include "tarvo_common_components.h"
#include "tarvo_contact_evaluation.h"
#include "tarvo_contact_response.h"
#include "tarvo_query.h"
#include "tarvo_rigid.h"
#include "tarvo_simulation.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;

// The records of one pair that carry rows, in the order the graph and the assembly list them:
// the colliding entry's two, then (type 2) the collider's two.
struct PairRecords {
    // Filled from the front: the first count pointers are set and the others stay null. Four slots
    // rely on at most two records per entry, as RecordsOf does not check the count.
    const ContactJac* jacs[4] = {};
    int count = 0;
};

// The result points into the registry's Jacobian components, so it must be dropped before those
// are changed or removed. A missing component, an index outside the list or an entry without
// Jacobians adds no record and is not an error.
template <ContactType T> PairRecords RecordsOf(const Registry& registry, entt::entity actor, const ActiveCollision& c) {
    PairRecords out;
    auto take = [&out](const CollJacEntry& entry) {
        if (entry._jac == nullptr) {
            return;
        }
        for (const ContactJac& jac : *entry._jac) {
            // Records without contacts are left out here, so neither the graph nor the assembly
            // has to deal with them.
            if (jac.nContacts >= 1) {
                out.jacs[out.count++] = &jac;
            }
        }
    };
    const auto* own = registry.try_get<CCollJacs<CollRole::Colliding>>(actor);
    // The cast also rejects negative indices: -1 becomes the largest size_t value and fails the
    // comparison.
    if (own != nullptr && size_t(c.ownJacobianIndex) < own->value.size()) {
        take(own->value[size_t(c.ownJacobianIndex)]);
    }
    // An Async pair yields the colliding actor's records alone, so the collider's degrees of
    // freedom do not enter its graph rows.
    if constexpr (T == ContactType::Sync) {
        const auto* partner = registry.try_get<CCollJacs<CollRole::Collider>>(c.collider);
        if (partner != nullptr && size_t(c.partnerJacobianIndex) < partner->value.size()) {
            take(partner->value[size_t(c.partnerJacobianIndex)]);
        }
    }
    return out;
}

// A null y stands for "no previous list" and compares unequal, so the first list of a record is
// not mistaken for a repeat.
bool SameList(const int* x, const int* y, int32_t n) {
    return y != nullptr && std::equal(x, x + n, y);
}

// Appends one list to the row being built, converted to N-dof vertices (consecutive repeats of the
// converted list dropped).
template <int N> void AppendList(DynamicArray<int>& row, const int* list, int32_t n) {
    // Repeats are looked for within this list alone. Its first vertex is added even if it equals
    // the last one of a list appended earlier, so a combined row can name a vertex twice;
    // MultiplyGraphs removes such repeats.
    const size_t start = row.size();
    for (int32_t i = 0; i < n; ++i) {
        // With N = 3 the scalar indices 6, 7, 8, 3, 4, 5 become the vertices 2, 2, 2, 1, 1, 1, and
        // the row receives 2, 1. With N = 1 the indices are kept as they are.
        const int v = list[i] / N;
        if (N == 1 || row.size() == start || row.back() != v) {
            row.push_back(v);
        }
    }
}

// Adds rows that couple the vertices of one record with each other. Shared indices need one row
// for all contacts; otherwise there is one row per contact.
template <int N> void AppendAlone(GraphBuilder& g, DynamicArray<int>& row, const ContactJac& x) {
    const int32_t n = x.indicesPerRow;
    if (x.sharedIndices) {
        row.clear();
        AppendList<N>(row, x.RowIndices(0), n);
        g.PushBack(row.data(), row.data() + row.size());
        return;
    }
    const int* previous = nullptr;
    for (int32_t k = 0; k < x.nContacts; ++k) {
        const int* list = x.RowIndices(k);
        if (n == 0 || SameList(list, previous, n)) {
            // A row equal to the one before it would add no new coupling to the product, so
            // skipping it saves work without changing the pattern.
            continue;
        }
        row.clear();
        AppendList<N>(row, list, n);
        g.PushBack(row.data(), row.data() + row.size());
        previous = list;
    }
}

// Adds rows that join the vertices of two records, which yields the coupling between them and also
// the coupling inside each one.
template <int N>
void AppendCombined(GraphBuilder& g, DynamicArray<int>& row, const ContactJac& x, const ContactJac& y) {
    // Contact k of x and contact k of y must be the same contact, so the counts have to agree. If
    // execution continues past the assertion, a mismatched pair adds no rows.
    TARVO_ASSERT_MSG(x.nContacts == y.nContacts, "j0.nContacts == j1.nContacts");
    if (x.nContacts != y.nContacts) {
        return;
    }
    const int32_t nx = x.indicesPerRow;
    const int32_t ny = y.indicesPerRow;
    // One row is enough when both records share their indices. If one of them does not, its list
    // can change from contact to contact and every contact has to be looked at.
    const int rows = x.sharedIndices && y.sharedIndices ? 1 : x.nContacts;
    const int* previousX = nullptr;
    const int* previousY = nullptr;
    for (int k = 0; k < rows; ++k) {
        const int* lx = x.RowIndices(k);
        const int* ly = y.RowIndices(k);
        const bool sameX = x.sharedIndices || SameList(lx, previousX, nx);
        const bool sameY = y.sharedIndices || SameList(ly, previousY, ny);
        // A contact is skipped when neither list has changed. With x shared and the lists A, A, B
        // in y, the rows are x+A and x+B. The test on k keeps the first row when both records are
        // shared.
        if (k > 0 && sameX && sameY) {
            continue;
        }
        row.clear();
        AppendList<N>(row, lx, nx);
        AppendList<N>(row, ly, ny);
        g.PushBack(row.data(), row.data() + row.size());
        previousX = lx;
        previousY = ly;
    }
}

} // namespace

// Computes the pattern of a sparse matrix product: row i is the union of the right rows named by
// left row i. Each target appears once, in the order it is first met, so the rows are not sorted.
// Every target of left must be a valid row of right.
OwningGraph MultiplyGraphs(const OwningGraph& left, const OwningGraph& right) {
    int n = 0;
    for (const int t : right.targets) {
        n = std::max(n, t + 1);
    }
    // Holds for each column the last result row that took it. Row numbers start at 0, so -1 means
    // "not taken yet", and nothing has to be cleared between rows.
    std::vector<int> marker(size_t(n), -1);
    // An estimate for the reservation. If right has 100 rows with 600 targets and left has 50 rows
    // with 200 targets, this gives 6 * 0.5 * 200 = 600, below the bound of 600 * 50. The max
    // avoids a division by zero for an empty graph.
    const double perRow = double(right.NumTargets()) / double(std::max(right.NumRows(), 1));
    const int64_t reserve = std::min<int64_t>(right.NumTargets() * int64_t(left.NumRows()),
                                              int64_t(perRow * 0.5 * double(left.NumTargets())));
    GraphBuilder out(left.NumRows(), int(std::min<int64_t>(reserve, INT32_MAX)));
    std::vector<int> row;
    for (int i = 0; i < left.NumRows(); ++i) {
        row.clear();
        for (const int k : left.Row(i)) {
            for (const int j : right.Row(k)) {
                if (marker[size_t(j)] != i) {
                    marker[size_t(j)] = i;
                    row.push_back(j);
                }
            }
        }
        out.PushBack(row.data(), row.data() + row.size());
    }
    return std::move(out).Finish();
}

// Builds the vertex coupling pattern of all active contacts. Each row of the first graph lists the
// vertices of one contact; its transpose lists the rows that touch each vertex, and the product of
// the two connects vertices that share a row. From the rows {0, 2} and {2, 5}, vertex 2 gets {0,
// 2, 5}, vertex 0 gets {0, 2} and vertex 5 gets {2, 5}. Actors without active collisions are
// skipped.
template <int N, ContactType T>
OwningGraph MakeContactGraph(const Registry& registry, Span<const entt::entity> actors) {
    GraphBuilder g(7, 0);
    DynamicArray<int> row;
    for (const entt::entity actor : actors) {
        const auto* collisions = registry.try_get<CActiveCollisions<T, TimeStep::Current>>(actor);
        if (collisions == nullptr) {
            continue;
        }
        for (const ActiveCollision& c : collisions->value) {
            const PairRecords records = RecordsOf<T>(registry, actor, c);
            for (int p = 0; p < records.count; ++p) {
                if constexpr (T == ContactType::Async) {
                    AppendAlone<N>(g, row, *records.jacs[p]);
                }
                // Visits each unordered pair of records once: four records give six combinations.
                for (int q = p + 1; q < records.count; ++q) {
                    AppendCombined<N>(g, row, *records.jacs[p], *records.jacs[q]);
                }
            }
        }
    }
    const OwningGraph rows = std::move(g).Finish();
    const OwningGraph byVertex = Transpose(rows, -1);
    OwningGraph product = MultiplyGraphs(byVertex, rows);
    // The product lists targets in the order they were met; sorting puts each row in ascending
    // order.
    return std::move(product).SortTargets(std::less<int>());
}

// The template is defined in this source file, so another block size used elsewhere needs its own
// instantiation here.
template OwningGraph MakeContactGraph<1, ContactType::Async>(const Registry&, Span<const entt::entity>);
template OwningGraph MakeContactGraph<3, ContactType::Async>(const Registry&, Span<const entt::entity>);
template OwningGraph MakeContactGraph<1, ContactType::Sync>(const Registry&, Span<const entt::entity>);
template OwningGraph MakeContactGraph<3, ContactType::Sync>(const Registry&, Span<const entt::entity>);

// Allows one bucket per started 10000 units of cost, limited by the threads, counting the caller,
// and by 12. A cost of 35000 with 7 other workers gives min(8, 4) = 4 buckets, and a cost of 0
// still gives one. The cost is limited while still a double, so a huge value cannot overflow the
// integer conversion.
int32_t ContactBucketCount(double totalCost, int32_t otherWorkers) {
    const double byCost = std::ceil(totalCost / 10000.0);
    const int32_t byWorkers = std::min(otherWorkers, 11) + 1;
    return std::max<int32_t>(1, std::min<int32_t>(byWorkers, int32_t(std::min<double>(byCost, 12.0))));
}

// Fills the buckets in pair order up to an equal share of the cost, cutting a pair where a share
// ends. Take pairs of 6 contacts at cost 1 and 4 contacts at cost 3 with two buckets: the share is
// 18 / 2 = 9. Bucket 0 gets the first pair and contact 0 of the second, and bucket 1 gets contacts
// 1 to 3. The ranges of a pair come out in ascending order, the first one starting at 0, which the
// force merge relies on.
std::vector<ContactBucketRange> SplitContactPairs(Span<const ContactPairLoad> pairs, int32_t numBuckets) {
    double total = 0.0;
    for (const ContactPairLoad& pair : pairs) {
        total += pair.costPerPoint * double(pair.points);
    }
    numBuckets = std::max(numBuckets, 1);
    const double target = total / double(numBuckets);
    std::vector<ContactBucketRange> out;
    int32_t bucket = -1;
    double cost = 0.0;
    for (int32_t p = 0; p < int32_t(pairs.size()); ++p) {
        const ContactPairLoad& pair = pairs[size_t(p)];
        // A pair without contacts does not enter this loop and produces no range.
        for (int begin = 0; begin < pair.points;) {
            // Rounding of the running cost must not open a bucket beyond the count.
            if (bucket < 0 || (cost >= target && bucket + 1 < numBuckets)) {
                ++bucket;
                cost = 0.0;
            }
            const int remaining = pair.points - begin;
            int take = remaining;
            // The last bucket takes everything that remains, so rounding cannot leave contacts
            // unassigned. A pair of zero cost is taken whole, which also avoids a division by
            // zero.
            if (bucket + 1 < numBuckets && pair.costPerPoint > 0.0) {
                // Rounding up lets the bucket reach its share, exceeding it by less than one
                // contact's cost. The running cost is below the target here, since a full bucket
                // has already been closed above, so the result is at least 1.
                take = int(std::ceil((target - cost) / pair.costPerPoint));
                TARVO_ASSERT_MSG(take > 0, "numPointsToAdd > 0 && numPointsToAdd <= pointsRemaining.Size()");
                take = std::clamp(take, 1, remaining);
            }
            out.push_back({bucket, p, {begin, begin + take}});
            cost += pair.costPerPoint * double(take);
            begin += take;
        }
    }
    return out;
}

// Joins the forces of a pair that was split over several ranges. The first range replaces what an
// earlier assembly stored and later ones are added, so it has to be merged first. Each list spans
// the whole pair with zeros outside its own range, so every contact receives its force once.
void MergeRangeForces(DynamicArray<NdArray<float, 3>>& query, const std::vector<NdArray<float, 3>>& rangeForces,
                      bool firstRange) {
    if (firstRange) {
        query.clear();
        for (const NdArray<float, 3>& f : rangeForces) {
            query.push_back(f);
        }
        return;
    }
    TARVO_ASSERT_MSG(query.size() == rangeForces.size(), "(query.forcePerUnitArea.size() == pair.outForce.size())");
    for (size_t k = 0; k < std::min(query.size(), rangeForces.size()); ++k) {
        for (size_t c = 0; c < 3; ++c) {
            query[k][c] += rangeForces[k][c];
        }
    }
}

namespace {

// One contact pair of the island: the record of its colliding actor and the range of its records
// in the shared list.
struct ContactPairWork {
    entt::entity actor = entt::null;
    // Points into the actor's collision component, whose list must not be resized while the
    // assembly runs.
    ActiveCollision* collision = nullptr;
    // A half-open range, left empty when only the energy is wanted.
    int32_t jacobianBegin = 0;
    int32_t jacobianEnd = 0;
    double costPerPoint = 0.0;
};

// A run of contacts of one pair; outForce spans the whole pair, zero outside the run.
struct ContactPairChunk {
    // Points into the caller's list of pairs, which is complete before the first chunk is made.
    ContactPairWork* pair = nullptr;
    Interval<int> points;
    std::vector<NdArray<float, 3>> outForce;
};

// The work of one bucket and its private results. The first bucket writes to the caller's outputs
// instead and leaves the energy and both value lists here unused.
struct ContactAssemblyBundle {
    std::vector<ContactPairChunk> chunks;
    double energy = 0.0;
    std::vector<float> gradientValues;
    std::vector<float> hessianValues;
};

// Gives the stored values as one flat list for every matrix kind, so that private copies can be
// zeroed and added without regard to the pattern. The dense size is multiplied in 64 bits to avoid
// an int overflow.
Span<float> HessianValues(MatrixViewVariant& hessian) {
    return std::visit(
        [](auto& m) -> Span<float> {
            if constexpr (std::is_same_v<std::decay_t<decltype(m)>, DenseMatrixView>) {
                return Span<float>(m.Data(), size_t(int64_t(m.Rows()) * m.Cols()));
            } else {
                return Span<float>(m._v.data(), m._v.size());
            }
        },
        hessian);
}

// A view of the same alternative and pattern over other values.
MatrixViewVariant MakePrivateHessianView(const MatrixViewVariant& hessian, float* values) {
    // The sparse copy keeps the pattern of the source and swaps the values alone. The new buffer
    // must hold as many floats as HessianValues returns and must outlive the view.
    return std::visit(
        [values](const auto& m) -> MatrixViewVariant {
            using View = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<View, DenseMatrixView>) {
                return DenseMatrixView(values, m.Rows(), m.Cols());
            } else {
                View copy = m;
                copy._v = Span<float>(values, m._v.size());
                return copy;
            }
        },
        hessian);
}

// A tag on either side of the pair is enough for its contact forces to be kept.
bool Queried(const Registry& registry, const ContactPairWork& pair) {
    return registry.all_of<TagQueryActiveContacts>(pair.actor) ||
           registry.all_of<TagQueryActiveContacts>(pair.collision->collider);
}

// Assembles the chunks of one bucket, possibly at the same time as other buckets. The registry is
// only read, and the results go to the caller's outputs for the first bucket and to buffers in the
// bundle for the others, so no two buckets add to the same memory.
template <GradTarget G>
void AssembleContactBundle(const Registry& registry, ContactAssemblyBundle& bundle, bool first,
                           const std::vector<const ContactJac*>& jacobians, double* energy,
                           const ContactGradientView& gradient, MatrixViewVariant& hessian, bool psdProjection,
                           bool contactFriction) {
    const bool wantEnergy = energy != nullptr;
    const bool wantGradient = gradient.rows > 0;
    const bool wantHessian = StoredValueCount(hessian) > 0;
    double* energyTarget = energy;
    ContactGradientView gradientTarget = gradient;
    MatrixViewVariant hessianTarget = hessian;
    if (!first) {
        energyTarget = wantEnergy ? &bundle.energy : nullptr;
        if (wantGradient) {
            bundle.gradientValues.assign(size_t(gradient.rows), 0.0f);
            gradientTarget = {gradient.rows, bundle.gradientValues.data()};
        }
        if (wantHessian) {
            bundle.hessianValues.assign(HessianValues(hessian).size(), 0.0f);
            hessianTarget = MakePrivateHessianView(hessian, bundle.hessianValues.data());
        }
    }
    alignas(16) unsigned char firstBlock[32768];
    // The arena is declared before the response that allocates from it, so the response is
    // destroyed first.
    FiloAllocator arena(firstBlock, sizeof(firstBlock));
    CollisionResponseResult response(&arena);
    // Sizing the response for the largest pair first means that no Resize in the loop below asks
    // for more than this.
    int maxPoints = 0;
    for (const ContactPairChunk& chunk : bundle.chunks) {
        maxPoints = std::max(maxPoints, int(chunk.pair->collision->result.sampleIndices.size()));
    }
    response.Resize(maxPoints, wantEnergy, wantGradient, wantHessian);
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    const ExperimentalEvalParams eval = simulation != nullptr ? simulation->experimentalEval : ExperimentalEvalParams{};
    for (ContactPairChunk& chunk : bundle.chunks) {
        const ContactPairWork& pair = *chunk.pair;
        const entt::entity actor = pair.actor;
        const entt::entity partner = pair.collision->collider;
        const ContactDetectionResult& detection = pair.collision->result;
        // This counts all contacts of the pair, not those of the chunk. The response is indexed by
        // the contact's position in the pair, and the chunk's range selects the part that is
        // computed.
        const int n = int(detection.sampleIndices.size());
        const auto* integrator = registry.try_get<CTimeIntegratorState>(actor);
        // Without an integrator state the step size is infinite, so a finite value divided by it
        // gives zero.
        const float h = integrator != nullptr ? integrator->stageStepSize : std::numeric_limits<float>::infinity();
        const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(actor);
        const auto* colliderInfo = registry.try_get<CColliderInfo>(actor);
        const ColliderType kind = colliderInfo != nullptr ? colliderInfo->type : ColliderType::None;
        ContactEvalConfig config;
        config.assemblyFlag = psdProjection;
        config.usePaddedThreshold = kind == ColliderType::None || kind == ColliderType::PointCloud;
        config.checkNormalAlignment = !registry.any_of<TagShellActor, TagRodActor>(actor);
        config.explicitNormals = eval.explicitNormals;
        config.fadeFriction = eval.fadeFriction;
        config.implicitNormalForceForDissipation = eval.implicitNormalForceForDissipation;
        config.fittedFrictionHessian = contactFriction;
        config.frictionModel = int32_t(eval.frictionModel);
        const ContactParams params = GetContactPairParams(registry, actor, partner);
        response.Resize(n, wantEnergy, wantGradient, wantHessian);
        ComputeCollisionResponseRange<G>(chunk.points, detection, params, config, h, wantEnergy, wantGradient,
                                         wantHessian, response);
        const Span<const ContactJac* const> jacs(jacobians.data() + pair.jacobianBegin,
                                                 size_t(pair.jacobianEnd - pair.jacobianBegin));
        // The flag also requires exactly two records, as RecordsOf may have dropped empty ones or
        // found more.
        const bool bothRigid =
            registry.all_of<TagRigidActor>(actor) && registry.all_of<TagRigidActor>(partner) && jacs.size() == 2;
        AssembleCollisionResponseRange(registry, actor, partner, chunk.points, detection, response,
                                       Span<const float>(samples.weights.data(), samples.weights.size()), jacs, &arena,
                                       energyTarget, gradientTarget, hessianTarget, bothRigid,
                                       G == GradTarget::PreviousState);
        if (wantGradient && Queried(registry, pair)) {
            chunk.outForce.assign(size_t(n), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
            for (int k = chunk.points.begin; k < chunk.points.end; ++k) {
                chunk.outForce[size_t(k)] = response.force[size_t(k)];
            }
        }
    }
}

} // namespace

// Works in four stages: collect the pairs and their Jacobians, estimate costs and split, assemble
// the buckets in parallel, then reduce. The stored contact forces are written in the last stage on
// the calling thread. A null energy, a gradient without rows or a Hessian without stored values
// means that this output is not wanted.
template <GradTarget G>
void AssembleAllSyncContactPairs(Registry& registry, Span<const entt::entity> actors, Allocator* scratch,
                                 double* energy, const ContactGradientView& gradient, MatrixViewVariant hessian,
                                 bool psdProjection, bool contactFriction) {
    (void)scratch;
    const bool wantEnergy = energy != nullptr;
    const bool wantGradient = gradient.rows > 0;
    const bool wantHessian = StoredValueCount(hessian) > 0;
    // Sized from the records themselves: a pair has at most four Jacobian records. A bound from
    // the actor count alone (every actor touching every other) would ask for megabytes per call
    // on an island of a thousand bodies, and a large block released on every call costs every
    // core running the process a mapping flush.
    size_t numPairs = 0;
    for (const entt::entity actor : actors) {
        if (const auto* collisions = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor)) {
            numPairs += collisions->value.size();
        }
    }
    std::vector<const ContactJac*> jacobians;
    jacobians.reserve(4 * numPairs);
    std::vector<ContactPairWork> pairs;
    pairs.reserve(numPairs);
    for (const entt::entity actor : actors) {
        auto* collisions = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor);
        if (collisions == nullptr) {
            continue;
        }
        for (ActiveCollision& c : collisions->value) {
            ContactPairWork pair;
            pair.actor = actor;
            pair.collision = &c;
            pair.jacobianBegin = int32_t(jacobians.size());
            if (wantGradient || wantHessian) {
                const PairRecords records = RecordsOf<ContactType::Sync>(registry, actor, c);
                jacobians.insert(jacobians.end(), records.jacs, records.jacs + records.count);
            }
            pair.jacobianEnd = int32_t(jacobians.size());
            pairs.push_back(pair);
        }
    }
    // The estimated cost of one contact of each pair, and the total.
    double total = 0.0;
    for (ContactPairWork& pair : pairs) {
        // A rough operation count per contact for the wanted outputs. Two shared records of 6
        // columns each cost 1 for the energy, 6 + 6 for the gradient, 36 + 36 for their own
        // Hessian blocks and 36 for the block between them, 121 in all.
        double cost = wantEnergy ? 1.0 : 0.0;
        for (int32_t j = pair.jacobianBegin; j < pair.jacobianEnd; ++j) {
            const ContactJac& x = *jacobians[size_t(j)];
            const double cols = x.valueColsPerRow;
            if (wantGradient) {
                cost += (x.sharedIndices ? 1.0 : 3.5) * cols;
            }
            if (wantHessian) {
                cost += (x.sharedIndices ? 1.0 : 6.0) * cols * cols;
                // Stopping before j counts the block between two records once.
                for (int32_t k = pair.jacobianBegin; k < j; ++k) {
                    const ContactJac& y = *jacobians[size_t(k)];
                    if (x.sharedIndices && y.sharedIndices) {
                        cost += cols * double(y.valueColsPerRow);
                    } else if (x.sharedIndices) {
                        cost += double(x.indicesPerRow) * double(y.indicesPerRow);
                    } else {
                        cost += 6.0 * double(x.indicesPerRow) * double(y.indicesPerRow);
                    }
                }
            }
        }
        pair.costPerPoint = cost;
        total += cost * double(pair.collision->result.sampleIndices.size());
    }
    // Without a scheduler there are no other threads, so everything lands in one bucket.
    TaskScheduler* scheduler = TaskScheduler::TryGet();
    const int32_t others = scheduler != nullptr ? scheduler->GetNumOtherThreads() : 0;
    const int32_t numBuckets = ContactBucketCount(total, others);
    std::vector<ContactPairLoad> loads;
    loads.reserve(pairs.size());
    for (const ContactPairWork& pair : pairs) {
        // Keeps the order of the pairs, so the pair number in a returned range also indexes the
        // pair list.
        loads.push_back({int32_t(pair.collision->result.sampleIndices.size()), pair.costPerPoint});
    }
    std::vector<ContactAssemblyBundle> buckets;
    buckets.reserve(12);
    for (const ContactBucketRange& range : SplitContactPairs(Span<const ContactPairLoad>(loads), numBuckets)) {
        // Bucket numbers start at 0 and rise by one, so at most one bucket is added at a time.
        if (buckets.size() <= size_t(range.bucket)) {
            buckets.resize(size_t(range.bucket) + 1);
        }
        buckets[size_t(range.bucket)].chunks.push_back({&pairs[size_t(range.pair)], range.points, {}});
    }
    const int numRun = int(buckets.size());
    ParallelForN("AssembleContactBundle", numRun, 1, [&](int i) {
        AssembleContactBundle<G>(registry, buckets[size_t(i)], i == 0, jacobians, energy, gradient, hessian,
                                 psdProjection, contactFriction);
    });
    // Reduction in bucket order, so results depend only on the split.
    for (int i = 1; i < numRun; ++i) {
        // The loop starts at 1 because bucket 0 has already added its share directly to the
        // caller's outputs.
        const ContactAssemblyBundle& bucket = buckets[size_t(i)];
        if (wantEnergy) {
            *energy += bucket.energy;
        }
        if (wantGradient) {
            for (int32_t r = 0; r < gradient.rows; ++r) {
                gradient.data[r] += bucket.gradientValues[size_t(r)];
            }
        }
        if (wantHessian) {
            const Span<float> values = HessianValues(hessian);
            for (size_t v = 0; v < values.size(); ++v) {
                values[v] += bucket.hessianValues[v];
            }
        }
    }
    // Forces are collected only along with the gradient; otherwise the ones stored earlier are
    // kept.
    if (!wantGradient) {
        return;
    }
    for (ContactAssemblyBundle& bucket : buckets) {
        for (ContactPairChunk& chunk : bucket.chunks) {
            if (!Queried(registry, *chunk.pair)) {
                continue;
            }
            // The buckets and their chunks are visited in the order of the split, so the range
            // starting at contact 0 comes first and resets the pair's stored forces.
            MergeRangeForces(chunk.pair->collision->result.forcePerUnitArea, chunk.outForce, chunk.points.begin == 0);
        }
    }
}

template void AssembleAllSyncContactPairs<GradTarget::CurrentState>(Registry&, Span<const entt::entity>, Allocator*,
                                                                    double*, const ContactGradientView&,
                                                                    MatrixViewVariant, bool, bool);
template void AssembleAllSyncContactPairs<GradTarget::PreviousState>(Registry&, Span<const entt::entity>, Allocator*,
                                                                     double*, const ContactGradientView&,
                                                                     MatrixViewVariant, bool, bool);

void AssembleIslandSyncContact(const AssemblyParams& params, bool blockHessian, Registry& registry,
                               const CIslandDofInfo& dofInfo, const CIslandDescendants& descendants,
                               CIslandContactSnle& snle) {
    const int32_t target = int32_t(params.gradTarget);
    // For these two targets contact contributes no residual. The vector is emptied and everything
    // else, including useInSolver, stays as it was.
    if (target == 3 || target == 4) {
        snle.residuals.resize(1);
        if (snle.residuals[0].values.Rows() != 0) {
            snle.residuals[0].values = Matrix<float, -1, 1>();
        }
        return;
    }
    bool anyContact = false;
    for (const entt::entity actor : descendants.actors) {
        const auto* collisions = registry.try_get<CActiveCollisions<ContactType::Sync, TimeStep::Current>>(actor);
        if (collisions == nullptr) {
            continue;
        }
        for (const ActiveCollision& c : collisions->value) {
            anyContact = anyContact || !c.result.sampleIndices.empty();
        }
    }
    // Pairs without samples do not count as contact. The previous residual and matrix are left in
    // place, and the cleared flag marks them as not in use.
    if (!anyContact) {
        snle.useInSolver = false;
        return;
    }
    snle.residuals.resize(1);
    snle.dresiduals.resize(1);
    const Span<const entt::entity> actors(descendants.actors.data(), descendants.actors.size());
    if (params.assembleResidual && snle.residuals[0].values.Rows() != dofInfo.dofsSize) {
        snle.residuals[0].values.Resize(dofInfo.dofsSize);
    }
    if (params.assembleDResidual) {
        // Block form has one graph target per pair of vertices with 9 floats each, so 10 targets
        // take 90 floats. Scalar form has one target per pair of degrees of freedom.
        if (blockHessian) {
            OwningGraph graph = MakeContactGraph<3, ContactType::Sync>(registry, actors);
            // Read before the graph's arrays are moved into the matrix below.
            const int32_t rows = graph.NumRows();
            // Every target is one 3x3 block of zeros until the assembly fills it.
            DynamicArray<float> values = details::ZerosOnDefaultAllocator<float>(size_t(graph.NumTargets()) * 9);
            snle.dresiduals[0].matrix =
                OwningBlockSparseMatrix<3>(rows, std::move(graph.offsets), std::move(graph.targets), std::move(values));
        } else {
            OwningGraph graph = MakeContactGraph<1, ContactType::Sync>(registry, actors);
            const int32_t rows = graph.NumRows();
            snle.dresiduals[0].matrix = OwningSparseMatrix(rows, std::move(graph));
        }
    }
    // Comes after the sizing so that it acts on the buffers and pattern of this assembly.
    snle.ResetForAssembly(params);
    snle.useInSolver = true;

    alignas(16) unsigned char firstBlock[0x20000];
    FiloAllocator scratch(firstBlock, sizeof(firstBlock));
    // Outputs that the parameters do not ask for stay a null pointer or an empty view, which the
    // assembly reads as not wanted.
    double* energy = params.assembleObjective ? &snle.objective : nullptr;
    ContactGradientView gradient;
    if (params.assembleResidual) {
        gradient = {snle.residuals[0].values.Rows(), snle.residuals[0].values.Data()};
    }
    MatrixViewVariant hessian = BlockSparseMatrixView<float, 3>();
    if (params.assembleDResidual) {
        // The view borrows the values of the stored matrix, so that matrix must not be replaced
        // until the assembly below has finished.
        hessian = std::visit(
            [](auto& m) -> MatrixViewVariant {
                using M = std::decay_t<decltype(m)>;
                if constexpr (std::is_same_v<M, OwningBlockSparseMatrix<3>> ||
                              std::is_same_v<M, OwningBlockSparseMatrix<4>>) {
                    return MakeView(m);
                } else if constexpr (std::is_same_v<M, OwningSparseMatrix>) {
                    return SparseMatrixView<real>(m);
                } else {
                    return DenseMatrixView(m.Data(), m.Rows(), m.Cols());
                }
            },
            snle.dresiduals[0].matrix);
    }
    // Turns the run-time target into the template argument. Every target that gets here other than
    // PreviousState is assembled as CurrentState.
    if (params.gradTarget == GradTarget::PreviousState) {
        AssembleAllSyncContactPairs<GradTarget::PreviousState>(registry, actors, &scratch, energy, gradient, hessian,
                                                               params.projectPsd,
                                                               params.saturationHessian.contactFriction);
    } else {
        AssembleAllSyncContactPairs<GradTarget::CurrentState>(registry, actors, &scratch, energy, gradient, hessian,
                                                              params.projectPsd,
                                                              params.saturationHessian.contactFriction);
    }
}

} // namespace tarvo
