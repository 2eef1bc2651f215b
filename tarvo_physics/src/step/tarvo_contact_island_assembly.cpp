#include "contact/tarvo_contact_island_assembly.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "tarvo_core/utils/debug_inl.h"

#include "actor/tarvo_common_components.h"
#include "actor/tarvo_group.h"
#include "contact/tarvo_contact_detection.h"
#include "contact/tarvo_contact_evaluation.h"
#include "contact/tarvo_contact_hessian_blocks.h"
#include "contact/tarvo_contact_response.h"
#include "rigid/tarvo_contact_rigid_pair_pass.h"
#include "kernels/tarvo_prefetch.h"
#include "rigid/tarvo_rigid.h"
#include "rigid/tarvo_rigid_contact.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_simulation.h"

namespace tarvo {

namespace {

using Registry = entt::basic_registry<entt::entity>;

// The records of one pair that carry rows, in the order the graph and the assembly list them:
// the colliding entry's two, then (type 2) the collider's two.
struct PairRecords {
    const ContactJac* jacs[4] = {};
    int count = 0;
};

template <ContactType T>
PairRecords RecordsOf(const Registry& registry, const CCollJacs<CollRole::Colliding>* own, const ActiveCollision& c) {
    PairRecords out;
    auto take = [&out](const CollJacEntry& entry) {
        if (entry._jac == nullptr) {
            return;
        }
        for (const ContactJac& jac : *entry._jac) {
            if (jac.nContacts >= 1) {
                out.jacs[out.count++] = &jac;
            }
        }
    };
    if (own != nullptr && size_t(c.ownJacobianIndex) < own->value.size()) {
        take(own->value[size_t(c.ownJacobianIndex)]);
    }
    if constexpr (T == ContactType::Sync) {
        const auto* partner = registry.try_get<CCollJacs<CollRole::Collider>>(c.collider);
        if (partner != nullptr && size_t(c.partnerJacobianIndex) < partner->value.size()) {
            take(partner->value[size_t(c.partnerJacobianIndex)]);
        }
    }
    return out;
}

bool SameList(const int* x, const int* y, int32_t n) {
    return y != nullptr && std::equal(x, x + n, y);
}

// Appends one list to the row being built, converted to N-dof vertices (consecutive repeats of the
// converted list dropped).
template <int N> void AppendList(DynamicArray<int>& row, const int* list, int32_t n) {
    const size_t start = row.size();
    for (int32_t i = 0; i < n; ++i) {
        const int v = list[i] / N;
        if (N == 1 || row.size() == start || row.back() != v) {
            row.push_back(v);
        }
    }
}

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
            continue;
        }
        row.clear();
        AppendList<N>(row, list, n);
        g.PushBack(row.data(), row.data() + row.size());
        previous = list;
    }
}

template <int N>
void AppendCombined(GraphBuilder& g, DynamicArray<int>& row, const ContactJac& x, const ContactJac& y) {
    TARVO_ASSERT_MSG(x.nContacts == y.nContacts, "j0.nContacts == j1.nContacts");
    if (x.nContacts != y.nContacts) {
        return;
    }
    const int32_t nx = x.indicesPerRow;
    const int32_t ny = y.indicesPerRow;
    const int rows = x.sharedIndices && y.sharedIndices ? 1 : x.nContacts;
    const int* previousX = nullptr;
    const int* previousY = nullptr;
    for (int k = 0; k < rows; ++k) {
        const int* lx = x.RowIndices(k);
        const int* ly = y.RowIndices(k);
        const bool sameX = x.sharedIndices || SameList(lx, previousX, nx);
        const bool sameY = y.sharedIndices || SameList(ly, previousY, ny);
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

namespace {

// Rows [first, last) of left x right appended to out, each vertex once in order of first
// appearance, then sorted when asked; right's targets lie below numVertices.
void MultiplyRows(const OwningGraph& left, const OwningGraph& right, int first, int last, int numVertices, bool sorted,
                  GraphBuilder& out) {
    std::vector<int> marker(size_t(numVertices), -1);
    std::vector<int> row;
    for (int i = first; i < last; ++i) {
        row.clear();
        for (const int k : left.Row(i)) {
            for (const int j : right.Row(k)) {
                if (marker[size_t(j)] != i) {
                    marker[size_t(j)] = i;
                    row.push_back(j);
                }
            }
        }
        if (sorted) {
            std::sort(row.begin(), row.end());
        }
        out.PushBack(row.data(), row.data() + row.size());
    }
}

// The rows of the parts one after the other, copied in parallel.
OwningGraph JoinGraphParts(std::vector<GraphBuilder>& parts) {
    if (parts.size() == 1) {
        return std::move(parts[0]).Finish();
    }
    std::vector<int> rowStart(parts.size() + 1, 0);
    std::vector<int> targetStart(parts.size() + 1, 0);
    for (size_t c = 0; c < parts.size(); ++c) {
        rowStart[c + 1] = rowStart[c] + parts[c].NumRows();
        targetStart[c + 1] = targetStart[c] + int(parts[c].targets.size());
    }
    OwningGraph joined;
    joined.offsets.ResizeUninitialized(size_t(rowStart.back()) + 1);
    joined.targets.ResizeUninitialized(size_t(targetStart.back()));
    joined.offsets[0] = 0;
    ParallelForN("JoinGraphParts", int(parts.size()), 1, [&](int c) {
        const GraphBuilder& part = parts[size_t(c)];
        std::copy(part.targets.begin(), part.targets.end(), joined.targets.begin() + targetStart[size_t(c)]);
        int* offsets = joined.offsets.data() + rowStart[size_t(c)];
        for (int r = 1; r <= part.NumRows(); ++r) {
            offsets[r] = part.offsets[size_t(r)] + targetStart[size_t(c)];
        }
    });
    return joined;
}

// left x right, runs of rows made in parallel and joined in order: the graph of one pass.
OwningGraph MultiplyGraphs(const OwningGraph& left, const OwningGraph& right, bool sorted) {
    int n = 0;
    for (const int t : right.targets) {
        n = std::max(n, t + 1);
    }
    constexpr int kRowsPerChunk = 64;
    const int rows = left.NumRows();
    const int numChunks = std::max(1, (rows + kRowsPerChunk - 1) / kRowsPerChunk);
    const double perRow = double(right.NumTargets()) / double(std::max(right.NumRows(), 1));
    const int64_t reserve =
        std::min<int64_t>(right.NumTargets() * int64_t(rows), int64_t(perRow * 0.5 * double(left.NumTargets())));
    const int perChunk = int(std::min<int64_t>(reserve / numChunks + 1, INT32_MAX));
    std::vector<GraphBuilder> parts;
    parts.reserve(size_t(numChunks));
    for (int c = 0; c < numChunks; ++c) {
        parts.emplace_back(std::min(kRowsPerChunk, rows - c * kRowsPerChunk), perChunk);
    }
    ParallelForN("MultiplyGraphRows", numChunks, 1, [&](int c) {
        MultiplyRows(left, right, c * kRowsPerChunk, std::min(rows, (c + 1) * kRowsPerChunk), n, sorted,
                     parts[size_t(c)]);
    });
    return JoinGraphParts(parts);
}

} // namespace

OwningGraph MultiplyGraphs(const OwningGraph& left, const OwningGraph& right) {
    return MultiplyGraphs(left, right, false);
}

namespace {

// The contact pairs of one contact type of a list of actors, in actor order and then list order:
// the colliding actor, its record, the record's contact count and, when gathered with them, the
// Jacobian records that carry its rows. The arrays are taken from one allocator in the order they
// are declared and freed in reverse, so a first-in-last-out scratch arena serves them.
template <typename Collision> struct ContactPairList {
    explicit ContactPairList(Allocator* allocator)
        : firstPair(allocator), actors(allocator), collisions(allocator), points(allocator), records(allocator) {}

    DynamicArray<int32_t> firstPair; // the index of each actor's first pair; last, the number of pairs
    DynamicArray<entt::entity> actors;
    DynamicArray<Collision*> collisions;
    DynamicArray<int32_t> points;
    DynamicArray<PairRecords> records;

    size_t Size() const { return collisions.size(); }
};

// The collision lists and Jacobian records were last written by the workers that detected the
// contacts and set the Jacobians up; read on one thread, nearly every one is a miss from another
// core's cache. So the lists are read in parallel, each task filling the slots of its own actors,
// which leaves the pairs in the same order whatever the number of workers.
constexpr int kActorsPerGatherChunk = 16;

template <ContactType T, typename R>
auto GatherContactPairs(R& registry, Span<const entt::entity> actors, bool withRecords, Allocator* scratch) {
    using Collision = std::conditional_t<std::is_const_v<R>, const ActiveCollision, ActiveCollision>;
    ContactPairList<Collision> out(scratch);
    const int n = int(actors.size());
    const auto listOf = [&registry, actors](int i) {
        return registry.template try_get<CActiveCollisions<T, TimeStep::Current>>(actors[size_t(i)]);
    };
    // Most islands touch nothing: they get an empty list without an allocation.
    int firstWithPairs = 0;
    for (; firstWithPairs < n; ++firstWithPairs) {
        const auto* list = listOf(firstWithPairs);
        if (list != nullptr && !list->value.empty()) {
            break;
        }
    }
    if (firstWithPairs == n) {
        return out;
    }
    DynamicArray<int32_t>& firstPair = out.firstPair;
    firstPair.Resize(size_t(n) + 1, 0);
    // The counts are read on this thread: a list's size is one read of its header, and handing the
    // loop out to the workers takes longer than reading all of them (figures in bench/README.md).
    for (int i = 0; i < n; ++i) {
        const auto* list = listOf(i);
        firstPair[size_t(i) + 1] = firstPair[size_t(i)] + (list != nullptr ? int32_t(list->value.size()) : 0);
    }
    const size_t numPairs = size_t(firstPair[size_t(n)]);
    out.actors.Resize(numPairs, entt::entity(entt::null));
    out.collisions.Resize(numPairs, nullptr);
    out.points.Resize(numPairs, 0);
    if (withRecords) {
        out.records.Resize(numPairs, PairRecords{});
    }
    ParallelForN("GatherContactPairs", n, kActorsPerGatherChunk, [&](int i) {
        auto* list = listOf(i);
        if (list == nullptr) {
            return;
        }
        const entt::entity actor = actors[size_t(i)];
        // Looked up once for all the actor's records.
        const auto* own =
            withRecords ? std::as_const(registry).template try_get<CCollJacs<CollRole::Colliding>>(actor) : nullptr;
        size_t k = size_t(firstPair[size_t(i)]);
        for (Collision& c : list->value) {
            out.actors[k] = actor;
            out.collisions[k] = &c;
            out.points[k] = int32_t(c.result.sampleIndices.size());
            if (withRecords) {
                out.records[k] = RecordsOf<T>(registry, own, c);
            }
            ++k;
        }
    });
    return out;
}

// The contact rows of pairs [begin, end) of the list; row is scratch.
template <int N, ContactType T>
void AppendContactRows(GraphBuilder& g, DynamicArray<int>& row, Span<const PairRecords> records, int begin, int end) {
    for (int k = begin; k < end; ++k) {
        const PairRecords& pair = records[size_t(k)];
        for (int p = 0; p < pair.count; ++p) {
            if constexpr (T == ContactType::Async) {
                AppendAlone<N>(g, row, *pair.jacs[p]);
            }
            for (int q = p + 1; q < pair.count; ++q) {
                AppendCombined<N>(g, row, *pair.jacs[p], *pair.jacs[q]);
            }
        }
    }
}

} // namespace

// The contact rows of an island's pairs in runs, the first `count` parts in use. Kept by the
// island between assemblies, so that rows like the last ones are made without taking memory.
struct ContactRowParts {
    std::vector<GraphBuilder> parts;
    // One row being built per part.
    std::vector<DynamicArray<int>> rows;
    int count = 0;
};

namespace {

// The contact rows of the pairs' records, in pair order, into `out`. Runs of pairs are turned
// into rows in parallel (the rows read the Jacobians' index lists, written on other cores); the
// parts joined in order are the rows made in a single pass.
template <int N, ContactType T> void FillContactRowParts(Span<const PairRecords> records, ContactRowParts& out) {
    constexpr int kPairsPerRowChunk = 64;
    const int numPairs = int(records.size());
    const int numChunks = std::max(1, (numPairs + kPairsPerRowChunk - 1) / kPairsPerRowChunk);
    for (int c = int(out.parts.size()); c < numChunks; ++c) {
        out.parts.emplace_back(c == 0 ? 7 : -1, 0);
        out.rows.emplace_back();
    }
    for (int c = 0; c < numChunks; ++c) {
        GraphBuilder& part = out.parts[size_t(c)];
        part.targets.clear();
        part.offsets.clear();
        part.offsets.push_back(0);
    }
    out.count = numChunks;
    ParallelForN("ContactGraphRows", numChunks, 1, [&](int c) {
        AppendContactRows<N, T>(out.parts[size_t(c)], out.rows[size_t(c)], records, c * kPairsPerRowChunk,
                                std::min(numPairs, (c + 1) * kPairsPerRowChunk));
    });
}

template <int N, ContactType T> OwningGraph ContactRowsOf(Span<const PairRecords> records) {
    ContactRowParts parts;
    FillContactRowParts<N, T>(records, parts);
    return JoinGraphParts(parts.parts);
}

// Whether the parts joined in order are the graph g.
bool SameRows(const ContactRowParts& parts, const OwningGraph& g) {
    if (g.offsets.empty() || g.offsets[0] != 0) {
        return false;
    }
    size_t row = 0;
    size_t target = 0;
    for (int c = 0; c < parts.count; ++c) {
        const GraphBuilder& part = parts.parts[size_t(c)];
        const size_t rows = size_t(part.NumRows());
        const size_t targets = part.targets.size();
        if (row + rows + 1 > g.offsets.size() || target + targets > g.targets.size() ||
            !std::equal(part.targets.begin(), part.targets.end(), g.targets.begin() + target)) {
            return false;
        }
        for (size_t r = 1; r <= rows; ++r) {
            if (part.offsets[r] + int(target) != g.offsets[row + r]) {
                return false;
            }
        }
        row += rows;
        target += targets;
    }
    return row + 1 == g.offsets.size() && target == g.targets.size();
}

// The contact graph of the contact rows: the vertices that share a row, each row sorted as it is
// made.
OwningGraph ContactGraphOfRows(const OwningGraph& rows) {
    const OwningGraph byVertex = Transpose(rows, -1);
    return MultiplyGraphs(byVertex, rows, true);
}

// The contact graph of the island's pairs, made again only when their rows differ from those the
// cached graph was made from.
template <int N>
const OwningGraph& CachedContactGraph(Span<const PairRecords> records, ContactGraphCache& cache,
                                      ContactRowParts& rowParts) {
    FillContactRowParts<N, ContactType::Sync>(records, rowParts);
    if (cache.blockSize != N || !SameRows(rowParts, cache.rows)) {
        std::vector<GraphBuilder> parts(rowParts.parts.begin(), rowParts.parts.begin() + rowParts.count);
        OwningGraph rows = JoinGraphParts(parts);
        cache.graph = ContactGraphOfRows(rows);
        cache.rows = std::move(rows);
        cache.blockSize = N;
    }
    return cache.graph;
}

} // namespace

template <int N, ContactType T>
OwningGraph MakeContactGraph(const Registry& registry, Span<const entt::entity> actors) {
    InlineFiloAllocator<4096> scratch;
    const auto pairs = GatherContactPairs<T>(registry, actors, true, &scratch);
    return ContactGraphOfRows(ContactRowsOf<N, T>(Span<const PairRecords>(pairs.records.data(), pairs.records.size())));
}

template OwningGraph MakeContactGraph<1, ContactType::Async>(const Registry&, Span<const entt::entity>);
template OwningGraph MakeContactGraph<3, ContactType::Async>(const Registry&, Span<const entt::entity>);
template OwningGraph MakeContactGraph<1, ContactType::Sync>(const Registry&, Span<const entt::entity>);
template OwningGraph MakeContactGraph<3, ContactType::Sync>(const Registry&, Span<const entt::entity>);

int32_t ContactBucketCount(double totalCost) {
    const double byCost = std::ceil(totalCost / 10000.0);
    return std::max<int32_t>(1, int32_t(std::min<double>(byCost, 12.0)));
}

void SplitContactPairs(Span<const ContactPairLoad> pairs, int32_t numBuckets, std::vector<ContactBucketRange>& out) {
    out.clear();
    double total = 0.0;
    for (const ContactPairLoad& pair : pairs) {
        total += pair.costPerPoint * double(pair.points);
    }
    numBuckets = std::max(numBuckets, 1);
    const double target = total / double(numBuckets);
    int32_t bucket = -1;
    double cost = 0.0;
    for (int32_t p = 0; p < int32_t(pairs.size()); ++p) {
        const ContactPairLoad& pair = pairs[size_t(p)];
        for (int begin = 0; begin < pair.points;) {
            // Rounding of the running cost must not open a bucket beyond the count.
            if (bucket < 0 || (cost >= target && bucket + 1 < numBuckets)) {
                ++bucket;
                cost = 0.0;
            }
            const int remaining = pair.points - begin;
            int take = remaining;
            if (bucket + 1 < numBuckets && pair.costPerPoint > 0.0) {
                take = int(std::ceil((target - cost) / pair.costPerPoint));
                TARVO_ASSERT_MSG(take > 0, "numPointsToAdd > 0 && numPointsToAdd <= pointsRemaining.Size()");
                take = std::clamp(take, 1, remaining);
            }
            out.push_back({bucket, p, {begin, begin + take}});
            cost += pair.costPerPoint * double(take);
            begin += take;
        }
    }
}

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

// What an assembly reads of a pair's two actors beside its records, looked up at the pair's first
// assembly of a step and kept for the others: nothing the pair's actors hold changes within a step.
struct PairLookups {
    // The step they were looked up in (0: none).
    uint64_t step = 0;
    ContactParams params;
    bool bothRigid = false;
    bool queried = false;
    // The evaluation options for each choice of PSD projection (bit 0) and fitted friction
    // derivative (bit 1), made for the choices in configsKnown: residuals and derivatives are
    // asked for with different ones within a step.
    uint8_t configsKnown = 0;
    ContactEvalConfig configs[4];
    // A rigid pair's slip at the stage start (hasSlip), looked up once a stage: slipStage is the
    // stage of the step it belongs to.
    int32_t slipStage = -1;
    bool hasSlip = false;
    StageStartSlip slip;
};

// One contact pair of the island: the record of its colliding actor and the range of its records
// in the shared list.
struct ContactPairWork {
    entt::entity actor = entt::null;
    ActiveCollision* collision = nullptr;
    int32_t jacobianBegin = 0;
    int32_t jacobianEnd = 0;
    double costPerPoint = 0.0;
    // Whether the contact forces go back to the pair's record (either side asks for its contacts).
    bool queried = false;
    // Where a rigid pair's sides sit, when its plan knows it (and their blocks in the kept
    // pattern, when it has them).
    bool placed = false;
    RigidPairPlacement placement;
    // What was looked up of the pair's actors this step, when it is kept, and its evaluation
    // options for this assembly.
    const PairLookups* lookups = nullptr;
    const ContactEvalConfig* config = nullptr;
};

// A run of contacts of one pair; outForce spans the whole pair, zero outside the run.
struct ContactPairChunk {
    ContactPairWork* pair = nullptr;
    Interval<int> points;
    std::vector<NdArray<float, 3>> outForce;
};

// Which outputs an assembly of contact pairs is asked for.
struct ContactAssemblyWants {
    bool energy = false;
    bool gradient = false;
    bool hessian = false;
    // The gradient and the Hessian read the pairs' records.
    bool Records() const { return gradient || hessian; }
};

// What one assembly of contact pairs is asked for: the outputs it adds into (no energy, a gradient
// of no rows or a Hessian without values for those it is not asked for) and the response's
// derivative settings; with `planned`, its pairs are those of the island's kept plan, and what is
// looked up of their actors is kept for the step `step` (0: nothing kept).
struct ContactAssemblyRequest {
    double* energy = nullptr;
    ContactGradientView gradient;
    MatrixViewVariant hessian;
    bool psdProjection = false;
    bool contactFriction = false;
    bool planned = false;
    uint64_t step = 0;
    // The stage of the step the island's actors are in (what the stage start, and so the pairs'
    // slips, belong to).
    int32_t stage = 0;

    ContactAssemblyWants Wants() const { return {energy != nullptr, gradient.rows > 0, StoredValueCount(hessian) > 0}; }
};

// The chunks beyond numChunks are left from earlier assemblies, kept for their storage.
struct ContactAssemblyBundle {
    std::vector<ContactPairChunk> chunks;
    size_t numChunks = 0;
    double energy = 0.0;
    std::vector<float> gradientValues;
    std::vector<float> hessianValues;

    std::span<ContactPairChunk> Chunks() { return {chunks.data(), numChunks}; }
    std::span<const ContactPairChunk> Chunks() const { return {chunks.data(), numChunks}; }
    void Begin() {
        numChunks = 0;
        energy = 0.0;
    }
    void Add(ContactPairWork* pair, Interval<int> points) {
        if (numChunks == chunks.size()) {
            chunks.emplace_back();
        }
        ContactPairChunk& chunk = chunks[numChunks++];
        chunk.pair = pair;
        chunk.points = points;
    }
};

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

bool Queried(const Registry& registry, const ContactPairWork& pair) {
    return registry.all_of<TagQueryActiveContacts>(pair.actor) ||
           registry.all_of<TagQueryActiveContacts>(pair.collision->collider);
}

// Requests the lines a bucket's pairs read first: their detection records and Jacobians, which the
// detection and the Jacobian passes wrote on other workers. Read one pair after another, each of
// those lines was a miss that waited for the one before; requested together up front the misses
// overlap (figures in bench/README.md). Two rounds, since the second's addresses lie in the lines
// the first requests.
void PrefetchBundleRecords(const ContactAssemblyBundle& bundle, const std::vector<const ContactJac*>& jacobians) {
    const auto request = [](const void* p) { PrefetchLine(p); };
    for (const ContactPairChunk& chunk : bundle.Chunks()) {
        const ContactDetectionResult& d = chunk.pair->collision->result;
        request(&d.sdfInfo);
        request(&d.forcePerUnitArea);
        request(&d.colliderRotations);
        request(d.sampleIndices.data());
        request(d.colliderPositions.data());
        request(d.stageStartPositions.data());
        request(d.sdfInfo.distances.data());
        request(d.sdfInfo.gradients.data());
        request(d.sampleNormals.data());
        for (int32_t j = chunk.pair->jacobianBegin; j < chunk.pair->jacobianEnd; ++j) {
            PrefetchLines(jacobians[size_t(j)], sizeof(ContactJac));
        }
    }
    for (const ContactPairChunk& chunk : bundle.Chunks()) {
        for (int32_t j = chunk.pair->jacobianBegin; j < chunk.pair->jacobianEnd; ++j) {
            const ContactJac& jac = *jacobians[size_t(j)];
            request(jac.values.data());
            request(jac.values.data() + 16);
            request(jac.indices.data());
            request(jac.groups.data());
            request(jac.groupCounts.data());
        }
    }
}

// The request with its outputs moved to the bundle's own values, zeroed.
ContactAssemblyRequest IntoOwnValues(const ContactAssemblyRequest& request, ContactAssemblyBundle& bundle) {
    const ContactAssemblyWants want = request.Wants();
    ContactAssemblyRequest own = request;
    own.energy = want.energy ? &bundle.energy : nullptr;
    if (want.gradient) {
        bundle.gradientValues.assign(size_t(request.gradient.rows), 0.0f);
        own.gradient = {request.gradient.rows, bundle.gradientValues.data()};
    }
    if (want.hessian) {
        bundle.hessianValues.assign(HessianValues(own.hessian).size(), 0.0f);
        own.hessian = MakePrivateHessianView(request.hessian, bundle.hessianValues.data());
    }
    return own;
}

template <typename T>
using StorageOf = std::remove_reference_t<decltype(std::declval<Registry&>().storage<T>())>;

// How fast the two rigid bodies of a pair slid past each other at the stage start, in the
// partner's stage-start frame (the frame of the record's stage-start positions), with the turn
// speed of the colliding side's surface (its samples' ball); the storages looked up once an
// assembly, each side's components once a pair.
class RigidPairSlipReader {
public:
    explicit RigidPairSlipReader(const Registry& registry)
        : _states(registry.storage<CRigidState<TimeStep::StageStart>>()),
          _velocities(registry.storage<CRigidVel<TimeStep::StageStart>>()),
          _groups(registry.storage<CGroupMemberInfo>()), _roots(registry.storage<CRootTransform>()),
          _statics(registry.storage<TagStaticActor>()), _rigids(registry.storage<TagRigidActor>()) {}

    // False where a side lacks its stage-start state, and for two links of one robot: their slip
    // is the joint's motion, which a stick band narrowed while the joint rests would hold against
    // its drive (the Go1 dropped under its controller ended its first step Diverged).
    bool Slip(entt::entity actor, entt::entity partner, const CContactSamples<TimeStep::Current>& samples,
              const ContactDetectionResult& detection, StageStartSlip& out) const {
        if (_states == nullptr || _velocities == nullptr || _roots == nullptr) {
            return false;
        }
        const auto* actorState = _states->try_get(actor);
        const auto* partnerState = _states->try_get(partner);
        const auto* actorVelocity = _velocities->try_get(actor);
        const auto* partnerVelocity = _velocities->try_get(partner);
        const CRootTransform* partnerRoot = _roots->try_get(partner);
        if (actorState == nullptr || partnerState == nullptr || actorVelocity == nullptr ||
            partnerVelocity == nullptr || partnerRoot == nullptr) {
            return false;
        }
        if (_groups != nullptr) {
            const CGroupMemberInfo* group = _groups->try_get(actor);
            const CGroupMemberInfo* partnerGroup = group != nullptr ? _groups->try_get(partner) : nullptr;
            if (partnerGroup != nullptr && group->group == partnerGroup->group) {
                return false;
            }
        }
        const rigid::StageStartMotion moving = rigid::MotionOf(*actorState, *actorVelocity);
        const rigid::StageStartMotion still = rigid::MotionOf(*partnerState, *partnerVelocity);
        out = rigid::SlipPast(moving, &still, StageStartFrame(partner, *partnerRoot));
        out.turnSpeed = rigid::TurnSpeed(out, samples, detection);
        return true;
    }

private:
    // GetStageStartTransform with the tags' storages at hand.
    const TransformRT& StageStartFrame(entt::entity e, const CRootTransform& root) const {
        if (_statics != nullptr && _statics->contains(e)) {
            return root.worldFromLocalPrev;
        }
        if (_rigids != nullptr && _rigids->contains(e)) {
            return root.worldFromLocalStageStart;
        }
        return root.worldFromLocal;
    }

    const StorageOf<CRigidState<TimeStep::StageStart>>* _states;
    const StorageOf<CRigidVel<TimeStep::StageStart>>* _velocities;
    const StorageOf<CGroupMemberInfo>* _groups;
    const StorageOf<CRootTransform>* _roots;
    const StorageOf<TagStaticActor>* _statics;
    const StorageOf<TagRigidActor>* _rigids;
};

// One bucket's pairs, into the outputs (the first bucket) or into the bucket's own values. With
// other buckets beside it the bucket runs on a worker that did not write its pairs' records.
template <GradTarget G>
void AssembleContactBundle(const Registry& registry, const ContactAssemblyRequest& request,
                           ContactAssemblyBundle& bundle, bool first, bool otherBuckets,
                           const std::vector<const ContactJac*>& jacobians) {
    const ContactAssemblyWants want = request.Wants();
    const bool wantEnergy = want.energy;
    const bool wantGradient = want.gradient;
    const bool wantHessian = want.hessian;
    const ContactAssemblyRequest target = first ? request : IntoOwnValues(request, bundle);
    double* energyTarget = target.energy;
    const ContactGradientView& gradientTarget = target.gradient;
    MatrixViewVariant hessianTarget = target.hessian;
    alignas(16) unsigned char firstBlock[32768];
    FiloAllocator arena(firstBlock, sizeof(firstBlock));
    CollisionResponseResult response(&arena);
    int maxPoints = 0;
    for (const ContactPairChunk& chunk : bundle.Chunks()) {
        maxPoints = std::max(maxPoints, int(chunk.pair->collision->result.sampleIndices.size()));
    }
    if (otherBuckets) {
        PrefetchBundleRecords(bundle, jacobians);
    }
    response.Resize(maxPoints, wantEnergy, wantGradient, wantHessian);
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    const ExperimentalEvalParams eval = simulation != nullptr ? simulation->experimentalEval : ExperimentalEvalParams{};
    // Made for the first pair without kept look-ups (none on a planned island).
    std::optional<RigidPairSlipReader> slips;
    for (ContactPairChunk& chunk : bundle.Chunks()) {
        const ContactPairWork& pair = *chunk.pair;
        const entt::entity actor = pair.actor;
        const entt::entity partner = pair.collision->collider;
        const ContactDetectionResult& detection = pair.collision->result;
        const int n = int(detection.sampleIndices.size());
        const auto* integrator = registry.try_get<CTimeIntegratorState>(actor);
        const float h = integrator != nullptr ? integrator->stageStepSize : std::numeric_limits<float>::infinity();
        const auto& samples = registry.get<CContactSamples<TimeStep::Current>>(actor);
        const PairLookups* kept = pair.lookups;
        const ContactEvalConfig config =
            kept != nullptr
                ? *pair.config
                : MakeActorContactEvalConfig(registry, actor, eval, request.psdProjection, request.contactFriction);
        const ContactParams params = kept != nullptr
                                         ? kept->params
                                         : GetContactPairParams(registry, actor, partner, HoldsEdgeContacts(detection));
        const Span<const ContactJac* const> jacs(jacobians.data() + pair.jacobianBegin,
                                                 size_t(pair.jacobianEnd - pair.jacobianBegin));
        const bool bothRigidActors =
            kept != nullptr ? kept->bothRigid
                            : registry.all_of<TagRigidActor>(actor) && registry.all_of<TagRigidActor>(partner);
        const bool bothRigid = bothRigidActors && jacs.size() == 2;
        const Span<const float> weights(samples.weights.data(), samples.weights.size());
        // The stick band follows the pair's slip in every assembly of the stage: the energy alone
        // (a line search's, without records) weighs the band the residual and derivative weigh.
        ContactEvalConfig pairConfig = config;
        StageStartSlip slip;
        if (bothRigid || (bothRigidActors && !want.Records())) {
            if (kept == nullptr && !slips.has_value()) {
                slips.emplace(registry);
            }
            if (kept != nullptr ? kept->hasSlip : slips->Slip(actor, partner, samples, detection, slip)) {
                pairConfig.stageStartSlip = kept != nullptr ? &kept->slip : &slip;
            }
        }
        if (bothRigid) {
            // One pass from the detection record to the pair's sums and blocks.
            const bool withForces = wantGradient && pair.queried;
            if (withForces) {
                chunk.outForce.assign(size_t(n), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
            }
            EvaluateRigidPairContacts<G>(registry, actor, partner, chunk.points, detection, params, pairConfig, h,
                                         weights, *jacs[0], *jacs[1], &arena, energyTarget, gradientTarget,
                                         hessianTarget, pair.placed ? &pair.placement : nullptr,
                                         withForces ? chunk.outForce.data() : nullptr);
            continue;
        }
        response.Resize(n, wantEnergy, wantGradient, wantHessian);
        ComputeCollisionResponseRange<G>(chunk.points, detection, params, pairConfig, h, wantEnergy, wantGradient,
                                         wantHessian, response);
        AssembleCollisionResponseRange(registry, actor, partner, chunk.points, detection, response, weights, jacs, &arena,
                                       energyTarget, gradientTarget, hessianTarget, false,
                                       G == GradTarget::PreviousState);
        if (wantGradient && pair.queried) {
            chunk.outForce.assign(size_t(n), NdArray<float, 3>{0.0f, 0.0f, 0.0f});
            for (int k = chunk.points.begin; k < chunk.points.end; ++k) {
                chunk.outForce[size_t(k)] = response.force[size_t(k)];
            }
        }
    }
}

} // namespace

namespace {

// One pair of the kept contact pattern: what its rows were made from and, for a rigid pair of
// aligned sides, where its blocks sit.
struct PlannedContactPair {
    entt::entity actor = entt::null;
    const ActiveCollision* collision = nullptr;
    entt::entity collider = entt::null;
    PairRecords records;
    // For two records: their sides' starts, from their groups when the pair was planned (the
    // groups follow the index lists and a start whether the record has a basis, which hold with
    // the plan), and whether the slots are found.
    bool placed = false;
    int32_t starts[2] = {-2, -2};
    bool slotted = false;
    RigidPairSlots slots;
    // The build whose matrix `slots` index (0: none): found there, or carried from a pair of the
    // same sides planned before, so that a build whose rows for the pair did not move finds them
    // without a search.
    uint64_t slotsBuild = 0;
    PairLookups lookups;
    // The estimated cost of one of its contacts for each request (energy, gradient, Hessian as
    // bits 0, 1, 2), known for the requests in costsKnown: it depends on the records' shapes only.
    double costs[8] = {};
    uint8_t costsKnown = 0;
    // Its records' signatures in the plan's lists, so that each pair is compared and written on
    // its own.
    size_t listBegin = 0;
    size_t listEnd = 0;
};

// The pattern of an island's contact rows: the pairs, their records' index lists and the matrix
// made for them. While the same pairs come with the same lists, the rows and so the matrix's
// pattern are those of the last build: nothing is made or compared row by row, and the rigid pairs
// add their blocks at their slots.
struct ContactRowPlan {
    std::vector<PlannedContactPair> pairs;
    // The pairs of the plan before, while the next one is made from them.
    std::vector<PlannedContactPair> previous;
    // Each record's flags (shared list, basis), list length, list count and value columns, then
    // its lists, in pair order.
    std::vector<int> lists;
    // The pairs and lists above are those of the last assembly with records.
    bool valid = false;
    // The slots index the values of this matrix, made for the rows of the pairs above.
    bool slotted = false;
    int32_t blockSize = 0;
    const float* values = nullptr;
    size_t numValues = 0;
    uint64_t builds = 0;
    // What the rigid pairs' slots took, over all builds.
    ContactSlotCounts slotCounts;
    // For each block row of the matrix being slotted, how far its first value moved from the
    // matrix before, or kRowChanged when its columns differ; kept for its storage.
    std::vector<int64_t> rowShifts;
};

constexpr int64_t kRowChanged = INT64_MIN;

constexpr size_t kSignatureHead = 4;

// A record's shared-list flag (bit 0) and whether it has a basis (bit 1).
int SignatureFlags(const ContactJac& jac) {
    return (jac.sharedIndices ? 1 : 0) | (jac.HasBasis() ? 2 : 0);
}

size_t ListSignatureSize(const ContactJac& jac) {
    return kSignatureHead + size_t(jac.NumIndexLists()) * size_t(std::max(jac.indicesPerRow, 0));
}

// Writes the record's signature at out and returns the end of it.
int* WriteListSignature(const ContactJac& jac, int* out) {
    const int32_t lists = jac.NumIndexLists();
    out[0] = SignatureFlags(jac);
    out[1] = jac.indicesPerRow;
    out[2] = lists;
    out[3] = jac.valueColsPerRow;
    const size_t n = ListSignatureSize(jac) - kSignatureHead;
    const int* data = jac.RowIndices(0);
    std::copy(data, data + n, out + kSignatureHead);
    return out + kSignatureHead + n;
}

// Whether the record's lists are those kept in [at, end); advances at past them.
bool SameListSignature(const ContactJac& jac, const std::vector<int>& kept, size_t end, size_t& at) {
    const int32_t lists = jac.NumIndexLists();
    const size_t n = size_t(lists) * size_t(std::max(jac.indicesPerRow, 0));
    if (at + kSignatureHead + n > end || kept[at] != SignatureFlags(jac) || kept[at + 1] != jac.indicesPerRow ||
        kept[at + 2] != lists || kept[at + 3] != jac.valueColsPerRow) {
        return false;
    }
    // A rigid body's list is six indices: compared in place rather than through a library call.
    const int* data = jac.RowIndices(0);
    const int* keptData = kept.data() + at + kSignatureHead;
    for (size_t i = 0; i < n; ++i) {
        if (data[i] != keptData[i]) {
            return false;
        }
    }
    at += kSignatureHead + n;
    return true;
}

Span<const float> StoredValues(const DResidualMatrix& matrix) {
    return std::visit(
        [](const auto& m) -> Span<const float> {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, OwningBlockSparseMatrix<3>> || std::is_same_v<M, OwningBlockSparseMatrix<4>> ||
                          std::is_same_v<M, OwningSparseMatrix>) {
                return Span<const float>(m._v.data(), m._v.size());
            } else {
                return Span<const float>(m.Data(), size_t(int64_t(m.Rows()) * m.Cols()));
            }
        },
        matrix);
}

// A settled pile compares and plans about a thousand pairs an assembly: each pair is done on its
// own on the workers, so the island's thread only joins them.
constexpr int kPairsPerPlanChunk = 64;

// Whether the gathered pairs (with their records) are the plan's, with the same records and index
// lists.
bool PairsHold(const ContactPairList<ActiveCollision>& list, const ContactRowPlan& plan) {
    if (!plan.valid || plan.pairs.size() != list.Size() || list.records.size() != list.Size()) {
        return false;
    }
    // The pairs' ranges tile the lists in pair order (PlanPairs), so each pair matching its own
    // range is the whole list matching.
    std::atomic<bool> differs{false};
    ParallelForRange("ContactPairsHold", 0, int(list.Size()), kPairsPerPlanChunk, INT_MAX, [&](int begin, int end) {
        for (int i = begin; i < end && !differs.load(std::memory_order_relaxed); ++i) {
            const size_t k = size_t(i);
            const PlannedContactPair& planned = plan.pairs[k];
            const PairRecords& records = list.records[k];
            const ActiveCollision* collision = list.collisions[k];
            bool same = planned.actor == list.actors[k] && planned.collision == collision &&
                        planned.collider == collision->collider && planned.records.count == records.count;
            size_t at = planned.listBegin;
            for (int j = 0; same && j < records.count; ++j) {
                same = planned.records.jacs[j] == records.jacs[j] &&
                       SameListSignature(*records.jacs[j], plan.lists, planned.listEnd, at);
            }
            if (!same || at != planned.listEnd) {
                differs.store(true, std::memory_order_relaxed);
            }
        }
    });
    return !differs.load(std::memory_order_relaxed);
}

// The plan of the gathered pairs (with their records), without slots yet. A pair of the same two
// actors as before keeps what was looked up of them (for the step it was looked up in): the pairs
// come in the island's actor order, so each is sought a few places on from the last one found,
// each chunk of pairs starting from its own place in the plan before.
void PlanPairs(const ContactPairList<ActiveCollision>& list, ContactRowPlan& plan) {
    std::swap(plan.pairs, plan.previous);
    plan.pairs.resize(list.Size());
    constexpr size_t kSearchAhead = 16;
    const size_t numPrevious = plan.previous.size();
    ParallelForRange("PlanContactPairs", 0, int(list.Size()), kPairsPerPlanChunk, INT_MAX, [&](int begin, int end) {
        // Pairs before this chunk's may have come or gone since: its first pair looks from half a
        // search back of where it stood.
        const size_t place = std::min(size_t(begin), numPrevious);
        size_t next = place - std::min(place, kSearchAhead / 2);
        for (int i = begin; i < end; ++i) {
            const size_t k = size_t(i);
            PlannedContactPair& planned = plan.pairs[k];
            const PairRecords& records = list.records[k];
            // Set field by field: the entry is large, and what it knew of an earlier pair is
            // dropped by clearing the flags that say it is known.
            planned.actor = list.actors[k];
            planned.collision = list.collisions[k];
            planned.collider = list.collisions[k]->collider;
            planned.records = records;
            planned.placed =
                records.count == 2 && records.jacs[0]->groupsInitialized && records.jacs[1]->groupsInitialized;
            for (int j = 0; planned.placed && j < 2; ++j) {
                planned.starts[j] = AlignedSixDofStart(*records.jacs[j], records.jacs[j]->RowGroups(0));
            }
            planned.slotted = false;
            planned.slotsBuild = 0;
            planned.costsKnown = 0;
            planned.lookups.step = 0;
            for (size_t j = next; j < std::min(numPrevious, next + kSearchAhead); ++j) {
                const PlannedContactPair& before = plan.previous[j];
                if (before.actor == planned.actor && before.collider == planned.collider) {
                    if (before.lookups.step != 0) {
                        planned.lookups = before.lookups;
                    }
                    // Slots follow from the sides' starts and the pattern alone.
                    if (planned.placed && before.slotsBuild != 0 && before.starts[0] == planned.starts[0] &&
                        before.starts[1] == planned.starts[1]) {
                        planned.slots = before.slots;
                        planned.slotsBuild = before.slotsBuild;
                    }
                    next = j + 1;
                    break;
                }
            }
            size_t size = 0;
            for (int j = 0; j < records.count; ++j) {
                size += ListSignatureSize(*records.jacs[j]);
            }
            planned.listEnd = size;
        }
    });
    size_t total = 0;
    for (PlannedContactPair& planned : plan.pairs) {
        planned.listBegin = total;
        total += planned.listEnd;
        planned.listEnd = total;
    }
    plan.lists.resize(total);
    ParallelForN("PlanContactPairLists", int(list.Size()), kPairsPerPlanChunk, [&](int k) {
        const PlannedContactPair& planned = plan.pairs[size_t(k)];
        int* out = plan.lists.data() + planned.listBegin;
        for (int j = 0; j < planned.records.count; ++j) {
            out = WriteListSignature(*planned.records.jacs[j], out);
        }
    });
    plan.valid = true;
    plan.slotted = false;
}

// Whether the plan's slots index this matrix of the block size.
bool SlotsHold(const ContactRowPlan& plan, int32_t blockSize, const DResidualMatrix& matrix) {
    const Span<const float> values = StoredValues(matrix);
    return plan.slotted && plan.blockSize == blockSize && values.data() == plan.values &&
           values.size() == plan.numValues;
}

// The matrix of the last build when `candidate` is it (the same values storage), else null.
const OwningBlockSparseMatrix<3>* LastSlottedMatrix(const ContactRowPlan& plan, const DResidualMatrix* candidate) {
    const auto* blocks = candidate != nullptr ? std::get_if<OwningBlockSparseMatrix<3>>(candidate) : nullptr;
    if (plan.builds == 0 || plan.blockSize != 3 || blocks == nullptr || blocks->_v.data() != plan.values ||
        blocks->_v.size() != plan.numValues) {
        return nullptr;
    }
    return blocks;
}

// Each block row's move from the matrix before to the matrix now, or kRowChanged where its
// columns differ: a row of the same columns keeps the order of its blocks, only its start moves.
void FindRowShifts(const OwningBlockSparseMatrix<3>& before, const OwningBlockSparseMatrix<3>& now,
                   std::vector<int64_t>& shifts) {
    const int32_t rows = now.BlockRows();
    const int32_t rowsBefore = before.BlockRows();
    shifts.resize(size_t(rows));
    constexpr int kRowsPerChunk = 256;
    ParallelForRange("ContactSlotRowShifts", 0, rows, kRowsPerChunk, INT_MAX, [&](int begin, int end) {
        for (int r = begin; r < end; ++r) {
            int64_t shift = kRowChanged;
            if (r < rowsBefore) {
                const int64_t at = now._ptr[size_t(r)];
                const int64_t length = now._ptr[size_t(r) + 1] - at;
                const int64_t atBefore = before._ptr[size_t(r)];
                if (before._ptr[size_t(r) + 1] - atBefore == length &&
                    std::equal(now._idx.data() + at, now._idx.data() + at + length, before._idx.data() + atBefore)) {
                    shift = at - atBefore;
                }
            }
            shifts[size_t(r)] = shift;
        }
    });
}

// Moves slots found in the matrix before to the matrix now when every block row they lie in kept
// its columns (shifts null: every row stayed where it was); false, with slots unchanged, when one
// of them did not.
bool CarrySlots(const int64_t* shifts, size_t numRows, RigidPairSlots& slots) {
    if (shifts == nullptr) {
        return true;
    }
    RigidPairSlots moved = slots;
    for (int side = 0; side < 2; ++side) {
        if (moved.start[side] < 0) {
            continue;
        }
        for (int half = 0; half < 2; ++half) {
            const size_t br = size_t(moved.start[side] / 3 + half);
            if (br >= numRows || shifts[br] == kRowChanged) {
                return false;
            }
            for (int other = 0; other < 2; ++other) {
                moved.at[side][half][other] += 9 * shifts[br];
            }
        }
    }
    slots = moved;
    return true;
}

// The rigid pairs' slots in the matrix just made (or kept) for the planned pairs' rows: a build of
// the pattern. `kept` says the matrix kept its pattern; otherwise `replaced` is the one it
// replaced, if any. Slots a pair carried from the last build move with their rows, so only the
// pairs whose rows changed search the matrix.
void PlanSlots(int32_t blockSize, DResidualMatrix& matrix, bool kept, const DResidualMatrix* replaced,
               ContactRowPlan& plan) {
    auto* blocks = std::get_if<OwningBlockSparseMatrix<3>>(&matrix);
    const OwningBlockSparseMatrix<3>* before = blocks != nullptr ? LastSlottedMatrix(plan, kept ? &matrix : replaced)
                                                                 : nullptr;
    const int64_t* shifts = nullptr;
    if (before != nullptr && !kept) {
        FindRowShifts(*before, *blocks, plan.rowShifts);
        shifts = plan.rowShifts.data();
    }
    const uint64_t last = before != nullptr ? plan.builds : 0;
    const uint64_t build = plan.builds + 1;
    // Each pair searches the matrix for its own slots: on the workers, since a settling pile builds
    // its pattern again at a third of its assemblies and one thread searching every pair would hold
    // up the rest.
    constexpr int kPairsPerSlotChunk = 64;
    std::atomic<uint64_t> searches{0};
    std::atomic<uint64_t> carried{0};
    ParallelForRange("PlanContactSlots", 0, int(plan.pairs.size()), kPairsPerSlotChunk, INT_MAX, [&](int begin,
                                                                                                      int end) {
        uint64_t searched = 0;
        uint64_t kept = 0;
        for (int k = begin; k < end; ++k) {
            PlannedContactPair& planned = plan.pairs[size_t(k)];
            planned.slotted = false;
            if (blocks != nullptr && planned.placed) {
                if (last != 0 && planned.slotsBuild == last) {
                    planned.slotted = CarrySlots(shifts, plan.rowShifts.size(), planned.slots);
                    kept += planned.slotted ? 1 : 0;
                }
                if (!planned.slotted) {
                    ++searched;
                    planned.slotted =
                        FindRigidPairSlots(MakeView(*blocks), planned.starts[0], planned.starts[1], planned.slots);
                }
            }
            planned.slotsBuild = planned.slotted ? build : 0;
        }
        searches.fetch_add(searched, std::memory_order_relaxed);
        carried.fetch_add(kept, std::memory_order_relaxed);
    });
    const Span<const float> values = StoredValues(matrix);
    plan.values = values.data();
    plan.numValues = values.size();
    plan.blockSize = blockSize;
    plan.slotted = true;
    plan.builds = build;
    plan.slotCounts.searched += searches.load(std::memory_order_relaxed);
    (shifts != nullptr ? plan.slotCounts.moved : plan.slotCounts.kept) += carried.load(std::memory_order_relaxed);
}

} // namespace

// The lists of an assembly of contact pairs. An island keeps them between assemblies, so that
// pairs like the last ones are assembled without taking memory.
struct ContactAssemblyScratch {
    std::vector<ContactPairWork> pairs;
    std::vector<ContactPairLoad> loads;
    std::vector<const ContactJac*> jacobians;
    std::vector<ContactBucketRange> ranges;
    // The buckets in use come first; those beyond are kept for their storage.
    std::vector<ContactAssemblyBundle> buckets;
    ContactRowParts rowParts;
    ContactRowPlan plan;
};

namespace {

// A pair's records take its own four slots of the shared list, so each task places its pairs'
// records without a running count.
constexpr size_t kRecordSlotsPerPair = std::size(PairRecords{}.jacs);

// What the set-up of every pair of one assembly reads beside the pair.
struct PairSetup {
    const Registry& registry;
    const ContactPairList<ActiveCollision>& list;
    const ContactAssemblyRequest& request;
    ContactAssemblyWants want;
    ExperimentalEvalParams eval;
    RigidPairSlipReader slips;
};

// Sizes the assembly's lists for its pairs. Each pair's entries are set afresh by the task that
// takes the pair: clearing them all first would be a serial pass over every pair on the island
// thread.
void SizePairLists(ContactAssemblyScratch& scratch, size_t numPairs, bool withRecords) {
    scratch.pairs.resize(numPairs);
    // What the split reads, one compact entry a pair, so that the island thread reads 16 bytes a
    // pair written on the workers rather than the pairs and their records, whose lines it would
    // otherwise wait for in a serial setup.
    scratch.loads.resize(numPairs);
    scratch.jacobians.resize(withRecords ? numPairs * kRecordSlotsPerPair : 0);
}

// A pair's estimated cost per contact, kept in its plan entry (when given) for each request once
// made. The split is that of the residual with the Hessian whenever either is asked for: the
// buckets' sums then take each value's terms in the same order, so a residual assembled alone has
// the bits of one assembled with the Hessian (a solve may take either at a point).
double PairCostPerPoint(const PairRecords& records, const ContactAssemblyWants& want, PlannedContactPair* kept) {
    const bool withRecords = want.Records();
    const auto costOf = [&records, &want, withRecords] {
        return ContactCostPerPoint(Span<const ContactJac* const>(records.jacs, size_t(records.count)),
                                   want.energy && !withRecords, withRecords, withRecords);
    };
    if (kept == nullptr) {
        return costOf();
    }
    const uint8_t request = uint8_t(withRecords ? 6 : (want.energy ? 1 : 0));
    if ((kept->costsKnown & (1u << request)) == 0) {
        kept->costs[request] = costOf();
        kept->costsKnown = uint8_t(kept->costsKnown | (1u << request));
    }
    return kept->costs[request];
}

// Points the pair at what is looked up of its actors, made at the pair's first assembly of the
// step, and at its evaluation options for this assembly's choices.
void UseKeptLookups(const PairSetup& setup, PairLookups& lookups, ContactPairWork& pair) {
    const Registry& registry = setup.registry;
    const ContactAssemblyRequest& request = setup.request;
    const entt::entity partner = pair.collision->collider;
    if (lookups.step != request.step) {
        lookups.params = GetContactPairParams(registry, pair.actor, partner, HoldsEdgeContacts(pair.collision->result));
        lookups.bothRigid = registry.all_of<TagRigidActor>(pair.actor) && registry.all_of<TagRigidActor>(partner);
        lookups.queried = Queried(registry, pair);
        lookups.configsKnown = 0;
        lookups.step = request.step;
    }
    // The slip depends on the stage start alone: once a stage of the step.
    const int32_t stage = request.stage;
    if (lookups.slipStage != stage || lookups.configsKnown == 0) {
        lookups.hasSlip = lookups.bothRigid && setup.slips.Slip(pair.actor, partner,
                                                                registry.get<CContactSamples<TimeStep::Current>>(pair.actor),
                                                                pair.collision->result, lookups.slip);
        lookups.slipStage = stage;
    }
    const uint8_t choice = uint8_t((request.psdProjection ? 1 : 0) | (request.contactFriction ? 2 : 0));
    if ((lookups.configsKnown & (1u << choice)) == 0) {
        lookups.configs[choice] = MakeActorContactEvalConfig(registry, pair.actor, setup.eval, request.psdProjection,
                                                             request.contactFriction);
        lookups.configsKnown = uint8_t(lookups.configsKnown | (1u << choice));
    }
    pair.lookups = &lookups;
    pair.config = &lookups.configs[choice];
}

// Where a planned rigid pair's sides sit, with its blocks' slots when the plan holds them for the
// matrix the Hessian is assembled into.
void PlaceFromPlan(const ContactRowPlan& plan, const PlannedContactPair& kept, bool wantHessian,
                   ContactPairWork& pair) {
    pair.placed = true;
    pair.placement.start[0] = kept.starts[0];
    pair.placement.start[1] = kept.starts[1];
    if (wantHessian && plan.slotted && kept.slotted) {
        pair.placement.slots = &kept.slots;
    }
}

// Pair k's records into its slots of the shared list.
void PlacePairRecords(const PairRecords& records, size_t k, std::vector<const ContactJac*>& jacobians,
                      ContactPairWork& pair) {
    pair.jacobianBegin = int32_t(k * kRecordSlotsPerPair);
    pair.jacobianEnd = pair.jacobianBegin + records.count;
    const auto slots = jacobians.begin() + pair.jacobianBegin;
    std::copy(records.jacs, records.jacs + records.count, slots);
    std::fill(slots + records.count, slots + kRecordSlotsPerPair, nullptr);
}

// Pair k's entries for this assembly: its records, cost, kept lookups and placement, and its load
// for the split.
void SetUpPair(const PairSetup& setup, ContactAssemblyScratch& scratch, size_t k) {
    const ContactAssemblyRequest& request = setup.request;
    const bool withRecords = setup.want.Records();
    ContactPairWork& pair = scratch.pairs[k];
    pair = ContactPairWork{};
    pair.actor = setup.list.actors[k];
    pair.collision = setup.list.collisions[k];
    const PairRecords records = withRecords ? setup.list.records[k] : PairRecords{};
    PlannedContactPair* kept = request.planned ? &scratch.plan.pairs[k] : nullptr;
    pair.costPerPoint = PairCostPerPoint(records, setup.want, kept);
    if (kept != nullptr && request.step != 0) {
        UseKeptLookups(setup, kept->lookups, pair);
    }
    // Read here, where the pair's record is read anyway, not one pair after another at the end.
    pair.queried =
        setup.want.gradient && (pair.lookups != nullptr ? pair.lookups->queried : Queried(setup.registry, pair));
    if (kept != nullptr && withRecords && kept->placed) {
        PlaceFromPlan(scratch.plan, *kept, setup.want.hessian, pair);
    }
    if (withRecords) {
        PlacePairRecords(records, k, scratch.jacobians, pair);
    }
    scratch.loads[k] = {setup.list.points[k], pair.costPerPoint};
}

// Every pair's set-up reads its records, in parallel like the gathering.
void SetUpPairs(const Registry& registry, const ContactPairList<ActiveCollision>& list,
                const ContactAssemblyRequest& request, ContactAssemblyScratch& scratch) {
    const auto* simulation = registry.ctx().find<CSimulationParams>();
    const PairSetup setup{registry, list, request, request.Wants(),
                          simulation != nullptr ? simulation->experimentalEval : ExperimentalEvalParams{},
                          RigidPairSlipReader(registry)};
    constexpr int kPairsPerCostChunk = 64;
    ParallelForN("ContactPairCosts", int(list.Size()), kPairsPerCostChunk,
                 [&](int k) { SetUpPair(setup, scratch, size_t(k)); });
}

// Splits the pairs into buckets by their total cost, summed in pair order, and fills the buckets;
// returns how many run. Without workers the buckets run one after the other on this thread: the
// same split and the same sums as on any number of workers.
int FillBuckets(ContactAssemblyScratch& scratch) {
    double total = 0.0;
    for (const ContactPairLoad& load : scratch.loads) {
        total += load.costPerPoint * double(load.points);
    }
    const int32_t numBuckets = ContactBucketCount(total);
    std::vector<ContactBucketRange>& ranges = scratch.ranges;
    SplitContactPairs(Span<const ContactPairLoad>(scratch.loads), numBuckets, ranges);
    const int numRun = ranges.empty() ? 0 : int(ranges.back().bucket) + 1;
    std::vector<ContactAssemblyBundle>& buckets = scratch.buckets;
    if (buckets.size() < size_t(numRun)) {
        buckets.resize(size_t(numRun));
    }
    for (int b = 0; b < numRun; ++b) {
        buckets[size_t(b)].Begin();
    }
    for (const ContactBucketRange& range : ranges) {
        buckets[size_t(range.bucket)].Add(&scratch.pairs[size_t(range.pair)], range.points);
    }
    return numRun;
}

// Adds the buckets after the first, which assembled into their own values, into the outputs.
// Reduction in bucket order, so results depend only on the split, which depends only on the
// contacts. Every value takes the buckets' terms in that order, whichever range of values a task
// adds, so the ranges run in parallel.
void ReduceBuckets(const ContactAssemblyRequest& request, const std::vector<ContactAssemblyBundle>& buckets,
                   int numRun) {
    // Ranges of 2048 values spread a pile's buckets over most workers; larger ones leave most
    // idle, smaller ones are no faster (figures in bench/README.md).
    constexpr int kValuesPerReductionChunk = 2048;
    const auto reduce = [&buckets, numRun](float* out, int count, std::vector<float> ContactAssemblyBundle::*values) {
        ParallelForRange("ReduceContactBuckets", 0, count, kValuesPerReductionChunk, INT_MAX, [&](int begin, int end) {
            for (int i = 1; i < numRun; ++i) {
                const float* terms = (buckets[size_t(i)].*values).data();
                for (int v = begin; v < end; ++v) {
                    out[v] += terms[v];
                }
            }
        });
    };
    const ContactAssemblyWants want = request.Wants();
    if (want.energy) {
        for (int i = 1; i < numRun; ++i) {
            *request.energy += buckets[size_t(i)].energy;
        }
    }
    if (want.gradient) {
        reduce(request.gradient.data, request.gradient.rows, &ContactAssemblyBundle::gradientValues);
    }
    if (want.hessian) {
        MatrixViewVariant hessian = request.hessian;
        const Span<float> values = HessianValues(hessian);
        reduce(values.data(), int(values.size()), &ContactAssemblyBundle::hessianValues);
    }
}

// The contact forces of the pairs that ask for them, back into their records.
void ReturnQueriedForces(std::vector<ContactAssemblyBundle>& buckets, int numRun) {
    for (int b = 0; b < numRun; ++b) {
        for (ContactPairChunk& chunk : buckets[size_t(b)].Chunks()) {
            if (!chunk.pair->queried) {
                continue;
            }
            MergeRangeForces(chunk.pair->collision->result.forcePerUnitArea, chunk.outForce, chunk.points.begin == 0);
        }
    }
}

// AssembleAllSyncContactPairs over pairs already gathered (with their records whenever the gradient
// or the Hessian is requested), with its lists in `scratch`.
template <GradTarget G>
void AssembleSyncContactPairs(const Registry& registry, const ContactPairList<ActiveCollision>& list,
                              const ContactAssemblyRequest& request, ContactAssemblyScratch& scratch) {
    const ContactAssemblyWants want = request.Wants();
    TARVO_ASSERT(!want.Records() || list.records.size() == list.Size());
    SizePairLists(scratch, list.Size(), want.Records());
    SetUpPairs(registry, list, request, scratch);
    const int numRun = FillBuckets(scratch);
    ParallelForN("AssembleContactBundle", numRun, 1, [&](int i) {
        AssembleContactBundle<G>(registry, request, scratch.buckets[size_t(i)], i == 0, numRun > 1, scratch.jacobians);
    });
    if (numRun > 1) {
        ReduceBuckets(request, scratch.buckets, numRun);
    }
    if (want.gradient) {
        ReturnQueriedForces(scratch.buckets, numRun);
    }
}

} // namespace

// The evaluation of a contact's response (its penalty and friction forces, and their derivatives
// when the Hessian is asked for), in the units of the Jacobian terms below. Those terms count only
// the products with the Jacobians, far below what the response costs beside the residual.
// Without the response a pile's residual, assembled at every line-search trial, fits one bucket
// and runs on one thread while the workers wait; with it both assemblies cost about the same per
// unit (figures in bench/README.md).
constexpr double kResponseCostPerPoint = 87.0;

double ContactCostPerPoint(Span<const ContactJac* const> jacobians, bool wantEnergy, bool wantGradient,
                           bool wantHessian) {
    double cost = wantEnergy ? 1.0 : 0.0;
    if (wantGradient || wantHessian) {
        cost += kResponseCostPerPoint;
    }
    for (size_t j = 0; j < jacobians.size(); ++j) {
        const ContactJac& x = *jacobians[j];
        const double cols = x.valueColsPerRow;
        if (wantGradient) {
            cost += (x.sharedIndices ? 1.0 : 3.5) * cols;
        }
        if (wantHessian) {
            cost += (x.sharedIndices ? 1.0 : 6.0) * cols * cols;
            for (size_t k = 0; k < j; ++k) {
                const ContactJac& y = *jacobians[k];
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
    return cost;
}

template <GradTarget G>
void AssembleAllSyncContactPairs(Registry& registry, Span<const entt::entity> actors, Allocator* scratch,
                                 double* energy, const ContactGradientView& gradient, MatrixViewVariant hessian,
                                 bool psdProjection, bool contactFriction) {
    const bool withRecords = gradient.rows > 0 || StoredValueCount(hessian) > 0;
    const auto pairs = GatherContactPairs<ContactType::Sync>(registry, actors, withRecords, scratch);
    ContactAssemblyScratch lists;
    const ContactAssemblyRequest request{energy, gradient, hessian, psdProjection, contactFriction};
    AssembleSyncContactPairs<G>(registry, pairs, request, lists);
}

template void AssembleAllSyncContactPairs<GradTarget::CurrentState>(Registry&, Span<const entt::entity>, Allocator*,
                                                                    double*, const ContactGradientView&,
                                                                    MatrixViewVariant, bool, bool);
template void AssembleAllSyncContactPairs<GradTarget::PreviousState>(Registry&, Span<const entt::entity>, Allocator*,
                                                                     double*, const ContactGradientView&,
                                                                     MatrixViewVariant, bool, bool);

namespace {

// A matrix of the pairs' contact graph in `matrix`: kept when it already has that pattern (true),
// else made anew, the one it replaces moved to `replaced` when given; either way its values are
// left for the assembly's reset.
bool EnsureContactMatrix(bool blockHessian, Span<const PairRecords> records, ContactGraphCache& cache,
                         ContactRowParts& rowParts, DResidualMatrix& matrix, DResidualMatrix* replaced = nullptr) {
    if (blockHessian) {
        const OwningGraph& pattern = CachedContactGraph<3>(records, cache, rowParts);
        const auto* kept = std::get_if<OwningBlockSparseMatrix<3>>(&matrix);
        if (kept == nullptr || kept->blockCols != pattern.NumRows() || !(kept->_ptr == pattern.offsets) ||
            !(kept->_idx == pattern.targets)) {
            if (replaced != nullptr) {
                *replaced = std::move(matrix);
            }
            OwningGraph graph = pattern;
            const int32_t rows = graph.NumRows();
            // The values are left as they come: the assembly's reset zeroes them before any is read.
            DynamicArray<float> values;
            values.ResizeUninitialized(size_t(graph.NumTargets()) * 9);
            matrix =
                OwningBlockSparseMatrix<3>(rows, std::move(graph.offsets), std::move(graph.targets), std::move(values));
            return false;
        }
        return true;
    }
    const OwningGraph& pattern = CachedContactGraph<1>(records, cache, rowParts);
    const auto* kept = std::get_if<OwningSparseMatrix>(&matrix);
    if (kept == nullptr || kept->cols != pattern.NumRows() || !(kept->_ptr == pattern.offsets) ||
        !(kept->_idx == pattern.targets)) {
        if (replaced != nullptr) {
            *replaced = std::move(matrix);
        }
        OwningGraph graph = pattern;
        const int32_t rows = graph.NumRows();
        matrix = OwningSparseMatrix(rows, std::move(graph));
        return false;
    }
    return true;
}

MatrixViewVariant HessianViewOf(DResidualMatrix& matrix) {
    return std::visit(
        [](auto& m) -> MatrixViewVariant {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, OwningBlockSparseMatrix<3>> || std::is_same_v<M, OwningBlockSparseMatrix<4>>) {
                return MakeView(m);
            } else if constexpr (std::is_same_v<M, OwningSparseMatrix>) {
                return SparseMatrixView<real>(m);
            } else {
                return DenseMatrixView(m.Data(), m.Rows(), m.Cols());
            }
        },
        matrix);
}

// The island's contact terms of the pairs into snle's outputs, which the caller has sized and reset.
void AssembleIntoBlock(const AssemblyParams& params, Registry& registry, const ContactPairList<ActiveCollision>& pairs,
                       InteractionSnle& snle, ContactAssemblyScratch& lists, bool planned, uint64_t step,
                       int32_t stage = 0) {
    ContactAssemblyRequest request;
    request.energy = params.assembleObjective ? &snle.objective : nullptr;
    if (params.assembleResidual) {
        request.gradient = {snle.residuals[0].values.Rows(), snle.residuals[0].values.Data()};
    }
    request.hessian = BlockSparseMatrixView<float, 3>();
    if (params.assembleDResidual) {
        request.hessian = HessianViewOf(snle.dresiduals[0].matrix);
    }
    request.psdProjection = params.projectPsd;
    request.contactFriction = params.saturationHessian.contactFriction;
    request.planned = planned;
    request.step = step;
    request.stage = stage;
    if (params.gradTarget == GradTarget::PreviousState) {
        AssembleSyncContactPairs<GradTarget::PreviousState>(registry, pairs, request, lists);
    } else {
        AssembleSyncContactPairs<GradTarget::CurrentState>(registry, pairs, request, lists);
    }
}

bool SameBits(const void* a, const void* b, size_t bytes) {
    return bytes == 0 || std::memcmp(a, b, bytes) == 0;
}

// Why two matrices differ in kind, pattern or any value bit; empty when they do not.
std::string MatrixDifference(const DResidualMatrix& a, const DResidualMatrix& b) {
    if (a.index() != b.index()) {
        return "matrix kinds differ";
    }
    const bool samePattern = std::visit(
        [&b](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            const M& other = std::get<M>(b);
            if constexpr (std::is_same_v<M, OwningBlockSparseMatrix<3>> || std::is_same_v<M, OwningBlockSparseMatrix<4>>) {
                return m.blockCols == other.blockCols && m._ptr == other._ptr && m._idx == other._idx;
            } else if constexpr (std::is_same_v<M, OwningSparseMatrix>) {
                return m.cols == other.cols && m._ptr == other._ptr && m._idx == other._idx;
            } else {
                return m.Rows() == other.Rows() && m.Cols() == other.Cols();
            }
        },
        a);
    if (!samePattern) {
        return "matrix patterns differ";
    }
    const Span<const float> x = StoredValues(a);
    const Span<const float> y = StoredValues(b);
    for (size_t i = 0; i < x.size(); ++i) {
        if (!SameBits(&x[i], &y[i], sizeof(float))) {
            return "matrix value " + std::to_string(i) + " differs: " + std::to_string(x[i]) + " against " +
                   std::to_string(y[i]);
        }
    }
    return {};
}

// The assembly made again the way a first build makes it, into outputs of its own, and compared
// with the island's.
void CompareWithFirstBuild(const AssemblyParams& params, bool blockHessian, Registry& registry,
                           const CIslandDofInfo& dofInfo, const ContactPairList<ActiveCollision>& pairs,
                           const CIslandContactSnle& snle, bool kept, ContactRowsComparison& out) {
    InteractionSnle fresh;
    fresh.residuals.resize(1);
    fresh.dresiduals.resize(1);
    if (params.assembleResidual) {
        fresh.residuals[0].values.Resize(dofInfo.dofsSize);
    }
    if (params.assembleDResidual) {
        ContactGraphCache cache;
        ContactRowParts rowParts;
        EnsureContactMatrix(blockHessian, Span<const PairRecords>(pairs.records.data(), pairs.records.size()), cache,
                            rowParts, fresh.dresiduals[0].matrix);
    }
    fresh.ResetForAssembly(params);
    ContactAssemblyScratch lists;
    AssembleIntoBlock(params, registry, pairs, fresh, lists, false, 0);
    std::string why;
    if (params.assembleObjective && !SameBits(&fresh.objective, &snle.objective, sizeof(double))) {
        why = "energies differ: " + std::to_string(snle.objective) + " against " + std::to_string(fresh.objective);
    }
    if (why.empty() && params.assembleResidual) {
        const Matrix<float, -1, 1>& x = snle.residuals[0].values;
        const Matrix<float, -1, 1>& y = fresh.residuals[0].values;
        if (x.Rows() != y.Rows() || !SameBits(x.Data(), y.Data(), size_t(x.Rows()) * sizeof(float))) {
            why = "gradients differ";
        }
    }
    if (why.empty() && params.assembleDResidual) {
        why = MatrixDifference(snle.dresiduals[0].matrix, fresh.dresiduals[0].matrix);
    }
    const std::lock_guard<std::mutex> lock(out.mutex);
    ++out.assemblies;
    out.withMatrix += params.assembleDResidual ? 1 : 0;
    out.kept += kept ? 1 : 0;
    out.pairs += int64_t(pairs.Size());
    if (!why.empty()) {
        if (out.mismatches++ == 0) {
            out.firstMismatch = why;
        }
    }
}

} // namespace

uint64_t ContactRowPatternBuilds(const CIslandContactSnle& snle) {
    return snle.assemblyScratch != nullptr ? snle.assemblyScratch->plan.builds : 0;
}

ContactSlotCounts ContactRowSlotCounts(const CIslandContactSnle& snle) {
    return snle.assemblyScratch != nullptr ? snle.assemblyScratch->plan.slotCounts : ContactSlotCounts{};
}

void AssembleIslandSyncContact(const AssemblyParams& params, bool blockHessian, Registry& registry,
                               const CIslandDofInfo& dofInfo, const CIslandDescendants& descendants,
                               CIslandContactSnle& snle, uint64_t step) {
    const int32_t target = int32_t(params.gradTarget);
    if (target == 3 || target == 4) {
        snle.residuals.resize(1);
        if (snle.residuals[0].values.Rows() != 0) {
            snle.residuals[0].values = Matrix<float, -1, 1>();
        }
        return;
    }
    const Span<const entt::entity> actors(descendants.actors.data(), descendants.actors.size());
    // Most islands touch nothing: they learn it before any list or scratch arena is set up.
    using SyncCollisions = CActiveCollisions<ContactType::Sync, TimeStep::Current>;
    const bool anyPairs = std::any_of(actors.begin(), actors.end(), [&registry](entt::entity actor) {
        const auto* list = std::as_const(registry).try_get<SyncCollisions>(actor);
        return list != nullptr && !list->value.empty();
    });
    if (!anyPairs) {
        snle.useInSolver = false;
        return;
    }
    // The pair list lives in a first-in-last-out arena whose first block lies in this frame.
    alignas(16) unsigned char firstBlock[0x20000];
    FiloAllocator scratch(firstBlock, sizeof(firstBlock));
    // Gathered once for the pattern and the assembly.
    const auto pairs = GatherContactPairs<ContactType::Sync>(
        registry, actors, params.assembleResidual || params.assembleDResidual, &scratch);
    if (std::all_of(pairs.points.begin(), pairs.points.end(), [](int32_t points) { return points == 0; })) {
        snle.useInSolver = false;
        return;
    }
    if (snle.assemblyScratch == nullptr) {
        snle.assemblyScratch = std::make_shared<ContactAssemblyScratch>();
    }
    ContactAssemblyScratch& lists = *snle.assemblyScratch;
    snle.residuals.resize(1);
    snle.dresiduals.resize(1);
    if (params.assembleResidual && snle.residuals[0].values.Rows() != dofInfo.dofsSize) {
        snle.residuals[0].values.Resize(dofInfo.dofsSize);
    }
    // The same pairs with the same index lists have the same rows: the matrix and the pairs' slots
    // in it stay, and only a changed pair set makes the rows, the graph and the matrix again.
    ContactRowPlan& plan = lists.plan;
    const bool withRecords = params.assembleResidual || params.assembleDResidual;
    if (withRecords && !PairsHold(pairs, plan)) {
        PlanPairs(pairs, plan);
    }
    bool kept = false;
    if (params.assembleDResidual) {
        DResidualMatrix& matrix = snle.dresiduals[0].matrix;
        const int32_t blockSize = blockHessian ? 3 : 1;
        kept = SlotsHold(plan, blockSize, matrix);
        if (!kept) {
            // The matrix replaced lives until the slots carried from it have moved.
            DResidualMatrix replaced;
            const bool samePattern = EnsureContactMatrix(
                blockHessian, Span<const PairRecords>(pairs.records.data(), pairs.records.size()), snle.graphCache,
                lists.rowParts, matrix, &replaced);
            PlanSlots(blockSize, matrix, samePattern, samePattern ? nullptr : &replaced, plan);
        }
    }
    snle.ResetForAssembly(params);
    snle.useInSolver = true;
    const auto* integrator =
        descendants.actors.empty() ? nullptr : registry.try_get<CTimeIntegratorState>(descendants.actors.front());
    AssembleIntoBlock(params, registry, pairs, snle, lists, withRecords, step,
                      integrator != nullptr ? integrator->stageIndex : 0);
    if (const auto* check = std::as_const(registry).ctx().find<CContactRowsCheck>();
        check != nullptr && check->comparison != nullptr) {
        CompareWithFirstBuild(params, blockHessian, registry, dofInfo, pairs, snle, kept, *check->comparison);
    }
}

ContactEvalConfig MakeActorContactEvalConfig(const entt::basic_registry<entt::entity>& registry, entt::entity actor,
                                             const ExperimentalEvalParams& eval, bool assemblyFlag,
                                             bool fittedFrictionHessian) {
    const auto* info = registry.try_get<CColliderInfo>(actor);
    const ColliderType kind = info != nullptr ? info->type : ColliderType::None;
    ContactEvalConfig config;
    config.assemblyFlag = assemblyFlag;
    config.usePaddedThreshold = kind == ColliderType::None || kind == ColliderType::PointCloud;
    config.checkNormalAlignment = !registry.any_of<TagShellActor, TagRodActor>(actor);
    config.explicitNormals = eval.explicitNormals;
    config.fadeFriction = eval.fadeFriction;
    config.implicitNormalForceForDissipation = eval.implicitNormalForceForDissipation;
    config.fittedFrictionHessian = fittedFrictionHessian;
    config.frictionModel = int32_t(eval.frictionModel);
    return config;
}

} // namespace tarvo
