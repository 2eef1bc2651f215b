/*
 * Finds contacts between query points and a deforming collider that is treated as a cloud of
 * points, each reaching out by one radius. AddPointCloudCollider chooses the points (mesh nodes,
 * or quadrature points of triangles or rod segments) and stores them on the entity beside a
 * spatial hash table sized for them. UpdateSpatialHashTable must refill that table for the current
 * displacement before ComputePointsToColliderPoints searches it. ComputePointCloudContactIndices
 * then flattens the per-query lists into pairs, and ComputePointCloudContactDetectionFields turns
 * the pairs into offsets, distances, gradients, weights and Jacobians. A single integer j names a
 * collider point in all of these steps, and PointKind decodes it.
 */
#include "contact/tarvo_point_cloud_contact.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <type_traits>

#include "tarvo_core/tasks/parallel_for.h"
#include "tarvo_core/utils/debug_inl.h"

#include "ecs/tarvo_ecs_registry.h"

namespace tarvo {

namespace {

using Vec3 = NdArray<float, 3>;
using Rows = NdArray<Simd<float, 4>, 3>;

// The cell-hash factors of the spatial hash table, per axis.
constexpr uint32_t kHashX = 73856093u;
constexpr uint32_t kHashY = 19349663u;
constexpr uint32_t kHashZ = 83492791u;

// ---- collider points of each element kind

// One collider point: the nodes it moves with, their shape values, its rest position and weight.
template <int N> struct ColliderPoint {
    // Node numbers, not positions in the displacement array: Displaced and the Jacobian records
    // multiply them by the stride of degrees of freedom a node has.
    std::array<int, N> nodes{};
    // The values sum to one, up to rounding, so nodes that all move by the same vector carry the
    // point along by that vector.
    std::array<float, N> shape{};
    Vec3 rest{};
    float weight = 0.0f;
};

// The linear shape values (the barycentric coordinates) at the triangle rule's points; thirds for
// the one-point rule.
template <int Q> const std::array<std::array<float, 3>, Q>& TriangleShapeValues() {
    // A function-local static is built once for each Q, on the first call. The language makes that
    // initialization thread-safe, which matters because the parallel loops below reach it through
    // PointKind::Get.
    static const std::array<std::array<float, 3>, Q> values = [] {
        std::array<std::array<float, 3>, Q> v{};
        const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
        for (int k = 0; k < Q; ++k) {
            const NdArray<float, 3> l = GetBarycentricCoordinates(rule[size_t(k)]);
            v[size_t(k)] = Q == 1 ? std::array<float, 3>{1.0f / 3.0f, 1.0f / 3.0f, 1.0f / 3.0f}
                                  : std::array<float, 3>{l[0], l[1], l[2]};
        }
        return v;
    }();
    return values;
}

// Tells the code below how to read one element type: the nodes a point depends on, the points an
// element has, and Get, which decodes a flat index j from 0 up to elements times
// kPointsPerElement. An element type added to the collider's variant needs a specialization here,
// or the visitors below no longer compile.
template <typename Element> struct PointKind;

template <> struct PointKind<NodalColliderElement> {
    static constexpr int kNodes = 1;
    static constexpr int kPointsPerElement = 1;
    // One node is one element is one point, so j needs no decoding and the shape value is one.
    static ColliderPoint<1> Get(const FemDiscretization<NodalColliderElement>& fem, int j) {
        const NodalColliderElement& element = fem.femElements[size_t(j)];
        return {{element.node}, {1.0f}, element.referencePosition, element.weight};
    }
};

template <int Q> struct PointKind<triangular::Pk2DElement<1, Q>> {
    static constexpr int kNodes = 3;
    static constexpr int kPointsPerElement = Q;
    static ColliderPoint<3> Get(const FemDiscretization<triangular::Pk2DElement<1, Q>>& fem, int j) {
        // Points are numbered element by element: with Q = 3, j = 7 is point k = 1 of element e =
        // 2. CollidingRestPosition divides its index in the same way.
        const int e = j / Q;
        const int k = j - e * Q;
        const auto& element = fem.femElements[size_t(e)];
        // The connectivity is one array for the whole mesh, three entries a triangle, so it is
        // entered by the element's own elementIndex and not by its place e in femElements.
        const size_t first = 3 * size_t(element.elementIndex);
        ColliderPoint<3> point;
        for (int a = 0; a < 3; ++a) {
            point.nodes[size_t(a)] = element.connectivity[first + size_t(a)];
        }
        point.shape = TriangleShapeValues<Q>()[size_t(k)];
        point.rest = element.quadraturePositions[k];
        point.weight = element.quadratureWeights[k];
        return point;
    }
};

template <int Q> struct PointKind<segment::Pk1DElement<1, Q>> {
    static constexpr int kNodes = 2;
    static constexpr int kPointsPerElement = Q;
    static ColliderPoint<2> Get(const FemDiscretization<segment::Pk1DElement<1, Q>>& fem, int j) {
        const int e = j / Q;
        const int k = j - e * Q;
        const auto& element = fem.femElements[size_t(e)];
        ColliderPoint<2> point;
        // The place e in femElements serves as the first node, so segments have to be stored in
        // node order. The modulo closes a loop: with 5 nodes, segment 4 joins nodes 4 and 0, while
        // segments 0 to 3 are unaffected by it. A node count of zero means no wrapping, and also
        // avoids a modulo by zero.
        point.nodes = {e, element.numNodes != 0 ? (e + 1) % element.numNodes : e + 1};
        const float first = segment::GaussRule<Q>::firstNodeShape[k];
        point.shape = {first, 1.0f - first};
        point.rest = element.quadraturePositions[k];
        point.weight = element.quadratureWeights[k];
        return point;
    }
};

// Calls fn with the discretization's concrete FemDiscretization.
template <typename Fn> decltype(auto) VisitColliderPoints(const ColliderPointDiscretization& discretization, Fn&& fn) {
    return std::visit(
        [&](const auto& alternative) -> decltype(auto) {
            using A = std::decay_t<decltype(alternative)>;
            // The nodal discretization sits directly in the outer variant, whereas the other
            // alternatives are variants themselves, over quadrature rules, and take a second
            // visit. fn therefore has to return the same type for every element type.
            if constexpr (std::is_same_v<A, FemDiscretization<NodalColliderElement>>) {
                return fn(alternative);
            } else {
                return std::visit(fn, alternative);
            }
        },
        discretization);
}

// The point displaced: rest + sum_a N_a u_a, accumulated in node order.
template <int N> Vec3 Displaced(const ColliderPoint<N>& point, const float* u, int numDofsPerNode) {
    Vec3 x = point.rest;
    for (int a = 0; a < N; ++a) {
        // Only the first three values of a node are read, whatever the stride: with 6 a node, node
        // 4 starts at u[24] and u[27] to u[29] are ignored. The product is taken in 64 bits so
        // that a large mesh does not overflow an int.
        const float* d = u + int64_t(point.nodes[size_t(a)]) * numDofsPerNode;
        const float n = point.shape[size_t(a)];
        // A nodal point has the shape value one, so the multiplication is left out.
        if constexpr (N == 1) {
            x = {x[0] + d[0], x[1] + d[1], x[2] + d[2]};
        } else {
            x = {x[0] + n * d[0], x[1] + n * d[1], x[2] + n * d[2]};
        }
    }
    return x;
}

float SquaredDistance(const Vec3& a, const Vec3& b) {
    const float dx = a[0] - b[0];
    const float dy = a[1] - b[1];
    const float dz = a[2] - b[2];
    return dx * dx + dy * dy + dz * dz;
}

// Carries points of frame B into frame A: x = R(conj(qA) qB) p + R(conj(qA)) (tB - tA), held as
// the rotation's columns and the translation.
struct RelativeTransform {
    Vec3 columns[3];
    Vec3 translation;

    // The order of arguments matters: a is the frame the points are carried into, b the one they
    // come from. The searches below pass the collider first. The conjugate equals the inverse only
    // for a unit quaternion, so both rotations must be normalized.
    RelativeTransform(const TransformRT& a, const TransformRT& b) {
        const Quaternion inverseA = a.rotation.Conjugate();
        const Quaternion relative = inverseA * b.rotation;
        for (int k = 0; k < 3; ++k) {
            Vec3 axis{0.0f, 0.0f, 0.0f};
            axis[k] = 1.0f;
            columns[k] = relative.Rotate(axis);
        }
        const Vec3 fromA = inverseA.Rotate({-a.translation[0], -a.translation[1], -a.translation[2]});
        const Vec3 fromB = inverseA.Rotate(b.translation);
        translation = {fromA[0] + fromB[0], fromA[1] + fromB[1], fromA[2] + fromB[2]};
    }
    Vec3 Apply(const Vec3& p) const {
        Vec3 x;
        for (int i = 0; i < 3; ++i) {
            x[i] = columns[0][i] * p[0] + columns[1][i] * p[1] + columns[2][i] * p[2] + translation[i];
        }
        return x;
    }
};

// Entry k is the rotated axis k, which makes it a column of the rotation matrix in spite of the
// alias's name. The Jacobian below relies on this when it takes entry j as the world direction of
// a node's local degree of freedom j. The fourth lane is padding and stays zero.
Rows RotationColumnsOf(const Quaternion& q) {
    Rows rows;
    for (int k = 0; k < 3; ++k) {
        Vec3 axis{0.0f, 0.0f, 0.0f};
        axis[k] = 1.0f;
        const Vec3 c = q.Rotate(axis);
        rows[k] = Simd<float, 4>{c[0], c[1], c[2], 0.0f};
    }
    return rows;
}

// The rest position of point m of the colliding actor's surface or segment discretization.
Vec3 CollidingRestPosition(const CollidingPointCloudDiscretization& colliding, int m) {
    // m counts quadrature points over the whole discretization, and the result is in the colliding
    // actor's own frame; the caller has to carry it into the collider's before comparing.
    return std::visit(
        [m](const auto* component) -> Vec3 {
            TARVO_ASSERT_MSG(component != nullptr, "Self contact needs the actor's surface or segment discretization.");
            if (component == nullptr) {
                return {0.0f, 0.0f, 0.0f};
            }
            return std::visit(
                [m](const auto& fem) -> Vec3 {
                    using E = typename std::decay_t<decltype(fem)>::ElementType;
                    constexpr int Q = E::kNumQuadraturePoints;
                    return fem.femElements[size_t(m / Q)].quadraturePositions[m % Q];
                },
                component->value);
        },
        colliding);
}

} // namespace

// ---- the collider

void ValidatePointCloudColliderParams(const experimental::PointCloudColliderParams& params, Error& error) {
    // The conditions are written as negated comparisons so that a value that is not a number fails
    // them as well.
    if (!(params.radius > 0.0f)) {
        TARVO_SET_ERROR(error, "Point-cloud collider radius must be positive.");
    }
    // A ratio above one makes the exclusion radius larger than the search radius, so points that
    // lie within contact range in the rest shape are never reported as touching themselves. With
    // radius 0.01, ratio 1.5 and padding 0.002, the search reaches 0.012 and pairs closer than
    // 0.017 at rest are skipped.
    if (params.enableSelfContact && !(params.selfContactExclusionRatio > 1.0f)) {
        TARVO_SET_ERROR(error, "Point-cloud self-contact exclusion ratio must be > 1.");
    }
    if (!(params.hashTableLoadFactor > 0.0f)) {
        TARVO_SET_ERROR(error, "Hash table load factor must be positive.");
    }
}

int GetNumColliderPoints(const CColliderPointCloudDiscretization& discretization) {
    return VisitColliderPoints(discretization.discretization, [](const auto& fem) {
        using E = typename std::decay_t<decltype(fem)>::ElementType;
        return static_cast<int>(fem.femElements.size()) * PointKind<E>::kPointsPerElement;
    });
}

int GetNumColliderElements(const CColliderPointCloudDiscretization& discretization) {
    return VisitColliderPoints(discretization.discretization,
                               [](const auto& fem) { return static_cast<int>(fem.femElements.size()); });
}

// The load factor is the number of points wanted per bin: 1000 points at 0.75 give 1334 bins. The
// count stays a double because a tiny factor can push it past the range of an int, or to infinity,
// and the caller must be able to test that before converting.
double ComputeMinNumBins(int numPoints, float loadFactor) {
    return static_cast<double>(std::ceil(static_cast<float>(numPoints) / loadFactor));
}

double MaxNumBins(int numPoints) {
    // Bins beyond a few per point only spread the same points thinner; 2^24 empty bins cost
    // 64 MiB of heads (and as much reserved), a bound no single cloud needs to pass.
    constexpr double kAnyCloud = 16777216.0;
    constexpr double kPerPoint = 64.0;
    // The per-point bound takes over above 262144 points, where 64 a point exceeds 2^24. The outer
    // minimum is the largest int, so a count that passes IsValidMinNumBins can be cast to one.
    return std::min(2147483647.0, std::max(kAnyCloud, kPerPoint * static_cast<double>(numPoints)));
}

// The lower limit refuses a count of zero, which comes from a cloud without points or from an
// infinite load factor, since infinity passes the check for being positive.
bool IsValidMinNumBins(double minNumBins, int numPoints) {
    return std::isfinite(minNumBins) && minNumBins >= 1.0 && minNumBins <= MaxNumBins(numPoints);
}

SpatialHashTable CreateSpatialHashTable(const experimental::PointCloudColliderParams& params,
                                        const CColliderPointCloudDiscretization& discretization, float extraCellSize) {
    const int numColliderPoints = GetNumColliderPoints(discretization);
    TARVO_ASSERT_MSG(numColliderPoints > 0, "Collider discretization must have at least one point");
    const double minNumBinsDouble = ComputeMinNumBins(numColliderPoints, params.hashTableLoadFactor);
    const bool valid = IsValidMinNumBins(minNumBinsDouble, numColliderPoints);
    TARVO_ASSERT_MSG(valid, "Point-cloud spatial hash load factor produced an invalid bin count.");
    // The search looks only at a point's own cell and its direct neighbours, so a cell must be at
    // least as wide as the search radius, padding plus radius. A padding larger than the
    // extraCellSize given here could leave out pairs that lie two cells apart.
    const float cellSize = extraCellSize + params.radius;
    const int capacity = numColliderPoints > 0 ? numColliderPoints : 0;
    // The conversion happens only for a count already known to fit, because casting an
    // out-of-range double to int is undefined. One bin is the fallback where the assertion above
    // does not stop the program.
    return SpatialHashTable(cellSize, capacity, valid ? static_cast<int>(minNumBinsDouble) : 1);
}

NdArray<float, 3> GetColliderPointRestPosition(const CColliderPointCloudDiscretization& discretization, int j) {
    return VisitColliderPoints(discretization.discretization, [j](const auto& fem) {
        using E = typename std::decay_t<decltype(fem)>::ElementType;
        return PointKind<E>::Get(fem, j).rest;
    });
}

// Each call goes through the variant again, so code that wants all the positions is better served
// by GetColliderPointPositions, which visits once and then loops.
NdArray<float, 3> GetColliderPointPosition(const CColliderPointCloudDiscretization& discretization,
                                           DisplacementView displacement, int j) {
    return VisitColliderPoints(discretization.discretization, [&](const auto& fem) {
        using E = typename std::decay_t<decltype(fem)>::ElementType;
        return Displaced(PointKind<E>::Get(fem, j), displacement.Data(), discretization.numDofsPerNode);
    });
}

void UpdateSpatialHashTable(entt::get_t<TagUsePointCloudContact>, const CColliderPointCloudDiscretization& discretization,
                            const CFinalDisplacementRef<TimeStep::Current>& displacement, SpatialHashTable& table) {
    const int numElements = GetNumColliderElements(discretization);
    TARVO_ASSERT_MSG(numElements > 0, "Collider discretization must have at least one element");
    // Emptying comes before the check for elements, so that a collider without any is left with an
    // empty table and not with the points of the previous update.
    table.Reset();
    if (numElements <= 0) {
        return;
    }
    const float* u = displacement.data;
    const int numDofsPerNode = discretization.numDofsPerNode;
    VisitColliderPoints(discretization.discretization, [&](const auto& fem) {
        using E = typename std::decay_t<decltype(fem)>::ElementType;
        const int n = static_cast<int>(fem.femElements.size()) * PointKind<E>::kPointsPerElement;
        for (int j = 0; j < n; ++j) {
            // Points go in under their flat index j, which the search later hands back to
            // PointKind::Get. Positions are in the collider's own frame, displacement included but
            // rigid transform left out, so moving the collider's transform alone does not make the
            // table stale, while any change of displacement does.
            table.AddPoint(j, Displaced(PointKind<E>::Get(fem, j), u, numDofsPerNode));
        }
    });
}

namespace {

bool HasElements(size_t numElements) {
    TARVO_ASSERT_MSG(numElements > 0, "Attempting to compute nodal weights with no elements");
    return numElements > 0;
}

template <int Q> DynamicArray<float> SegmentNodalWeights(Span<const segment::Pk1DElement<1, Q>> elements) {
    DynamicArray<float> weights;
    if (!HasElements(elements.size())) {
        return weights;
    }
    const int numNodes = elements[0].numNodes;
    // Each node gathers the part of the quadrature weights that its linear shape function takes.
    // Three nodes in a row, joined by segments of weight 2 and 4 with shape value one half at
    // their single points, receive 1, 3 and 2, so the total of 6 is kept. The node count is read
    // from the first element and has to hold for all of them.
    weights.Resize(static_cast<size_t>(numNodes), 0.0f);
    for (const segment::Pk1DElement<1, Q>& element : elements) {
        float& first = weights[static_cast<size_t>(element.elementIndex)];
        // The modulo gives the last segment of a closed loop node 0 as its second end, matching
        // the node pair that PointKind reads for the same segment. It needs a node count above
        // zero.
        float& second = weights[static_cast<size_t>((element.elementIndex + 1) % numNodes)];
        for (int q = 0; q < Q; ++q) {
            first = std::fma(element.quadratureWeights[q], segment::GaussRule<Q>::firstNodeShape[q], first);
        }
        for (int q = 0; q < Q; ++q) {
            second = std::fma(element.quadratureWeights[q], 1.0f - segment::GaussRule<Q>::firstNodeShape[q], second);
        }
    }
    return weights;
}

} // namespace

DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 1>> elements) {
    return SegmentNodalWeights<1>(elements);
}
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 2>> elements) {
    return SegmentNodalWeights<2>(elements);
}
DynamicArray<float> ComputeNodalWeights(Span<const segment::Pk1DElement<1, 3>> elements) {
    return SegmentNodalWeights<3>(elements);
}

// Shares each triangle's weight equally among its corners and adds up what neighbouring triangles
// give to a common node: a triangle of weight 0.6 adds about 0.2 to each. Nodes that belong to no
// triangle keep zero.
DynamicArray<float> ComputeNodalWeights(Span<const triangular::Pk2DElement<1, 1>> elements) {
    DynamicArray<float> weights;
    if (!HasElements(elements.size())) {
        return weights;
    }
    // The linear shape values at the centroid; the first is what is left of one after the other two.
    constexpr float kThird = 1.0f / 3.0f;
    constexpr float kShapes[3] = {1.0f - kThird - kThird, kThird, kThird};
    weights.Resize(elements[0].nodes.size(), 0.0f);
    for (const triangular::Pk2DElement<1, 1>& element : elements) {
        for (int k = 0; k < 3; ++k) {
            float& w =
                weights[static_cast<size_t>(element.connectivity[3 * static_cast<size_t>(element.elementIndex) + k])];
            w = std::fma(element.quadratureWeights[0], kShapes[k], w);
        }
    }
    return weights;
}


// All checks and all building of data come before the first write to the registry, so a false
// return leaves the entity's components as they were. A surface takes precedence where the source
// has both a surface and segments. An error that is already set on entry also makes this return
// false.
bool AddPointCloudCollider(entt::basic_registry<entt::entity>& registry, entt::entity e,
                           const experimental::PointCloudColliderParams& params, const ContactParams& contact,
                           const PointCloudColliderSource& source, Error& error) {
    ValidatePointCloudColliderParams(params, error);
    if (!error.IsOK()) {
        return false;
    }
    const int numNodes = static_cast<int>(source.nodes.size());
    CColliderPointCloudDiscretization discretization;
    discretization.numDofsPerNode = source.numDofsPerNode;
    DynamicArray<float> nodalWeights;
    if (source.surface != nullptr) {
        // The one-point discretization is made whichever element type the parameters ask for,
        // because the nodal weights are always computed from it. The requested type matters only
        // for the collider points chosen below.
        const CFemSurfaceDiscretization onePoint = MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q1, *source.surface);
        const auto& triangles = std::get<FemDiscretization<triangular::Pk2DElement<1, 1>>>(onePoint.value);
        // A shell without triangles has no area to share out and no point to collide with.
        if (triangles.femElements.empty()) {
            TARVO_SET_ERROR(error, "Attempting to compute nodal weights with no elements");
            return false;
        }
        nodalWeights = ComputeNodalWeights(
            Span<const triangular::Pk2DElement<1, 1>>(triangles.femElements.data(), triangles.femElements.size()));
        if (params.useSurfaceQuadraturePoints) {
            if (GetNumQuadraturePoints(params.surfaceElementType) == 0) {
                TARVO_SET_ERROR(error, "Invalid surface element type.");
                return false;
            }
            discretization.discretization = MakeSurfaceDiscretization(params.surfaceElementType, *source.surface).value;
        }
    } else {
        const bool hasSegments = source.segments != nullptr &&
                                 std::visit([](const auto& fem) { return !fem.femElements.empty(); }, *source.segments);
        if (!hasSegments) {
            TARVO_SET_ERROR(error, "Attempting to compute nodal weights with no elements");
            return false;
        }
        nodalWeights = std::visit(
            [](const auto& fem) {
                using E = typename std::decay_t<decltype(fem)>::ElementType;
                return ComputeNodalWeights(Span<const E>(fem.femElements.data(), fem.femElements.size()));
            },
            *source.segments);
        // Surface points are rebuilt with the requested rule, but segments are copied as the
        // source holds them. The requested type therefore has to equal the index of the
        // alternative already in the variant.
        if (params.useSegmentQuadraturePoints) {
            // The rod builds its segments with the quadrature of its segment element type.
            if (params.segmentElementType < 0 || params.segmentElementType > 2 ||
                static_cast<int>(source.segments->index()) != params.segmentElementType) {
                TARVO_SET_ERROR(error, "Invalid segment element type.");
                return false;
            }
            discretization.discretization = *source.segments;
        }
    }
    // The weights were sized from the elements' data, while the loop below runs over source.nodes.
    // This brings both to the same length, with zero for nodes the elements did not cover.
    nodalWeights.Resize(size_t(numNodes), 0.0f);
    const bool nodal = source.surface != nullptr ? !params.useSurfaceQuadraturePoints : !params.useSegmentQuadraturePoints;
    if (nodal) {
        FemDiscretization<NodalColliderElement> nodes;
        nodes.femElements.resize(size_t(numNodes));
        // Every node becomes a collider point, including one whose weight is zero.
        for (int n = 0; n < numNodes; ++n) {
            NodalColliderElement& element = nodes.femElements[size_t(n)];
            element.elementIndex = n;
            element.nodePositions = source.nodes;
            element.node = n;
            element.referencePosition = source.nodes[size_t(n)];
            element.weight = nodalWeights[size_t(n)];
        }
        discretization.discretization = std::move(nodes);
    }
    const int numPoints = GetNumColliderPoints(discretization);
    if (numPoints <= 0) {
        TARVO_SET_ERROR(error, "Collider discretization must have at least one point");
        return false;
    }
    // A positive load factor may still be so small or so large that the table cannot be sized,
    // or so small that its empty bins would take gigabytes: refused before anything is allocated.
    if (!IsValidMinNumBins(ComputeMinNumBins(numPoints, params.hashTableLoadFactor), numPoints)) {
        TARVO_SET_ERROR(error, "Point-cloud spatial hash load factor produced an invalid bin count.");
        return false;
    }

    registry.emplace_or_replace<TagUsePointCloudContact>(e);
    registry.emplace_or_replace<CPointCloudColliderParams>(e, params, source.contactDimension);
    // The table has to be created before the discretization is moved into the registry on the next
    // statement, since its size is taken from the point count. It holds no points yet:
    // UpdateSpatialHashTable must run before the first search.
    SpatialHashTable table = CreateSpatialHashTable(
        params, discretization, contact.penaltyThresholdDefault + contact.penaltyThresholdExtraPadding);
    registry.emplace_or_replace<CColliderPointCloudDiscretization>(e, std::move(discretization));
    registry.emplace_or_replace<SpatialHashTable>(e, std::move(table));
    if (source.surface != nullptr) {
        // Only a surface source keeps its nodal weights as a component. For segments they survive
        // solely inside the nodal elements, where those were chosen.
        registry.emplace_or_replace<CNodalWeights>(e, CNodalWeights{std::move(nodalWeights)});
    }
    return true;
}

void GetColliderPointPositions(const CColliderPointCloudDiscretization& discretization, DisplacementView displacement,
                               DynamicArray<Vec3>& positions) {
    const int n = GetNumColliderPoints(discretization);
    positions.Resize(size_t(n));
    VisitColliderPoints(discretization.discretization, [&](const auto& fem) {
        using E = typename std::decay_t<decltype(fem)>::ElementType;
        for (int j = 0; j < n; ++j) {
            positions[size_t(j)] = Displaced(PointKind<E>::Get(fem, j), displacement.Data(), discretization.numDofsPerNode);
        }
    });
}

// Gives the largest distance by which any node differs between the two displacements. A collider
// point is a weighted mean of its nodes, so with shape values between zero and one it cannot have
// moved farther: nodes moving 3 mm and 1 mm at shapes 0.25 and 0.75 move the point at most 1.5 mm.
float ColliderPointMotionBound(const CColliderPointCloudDiscretization& discretization, DisplacementView a,
                               DisplacementView b) {
    const int stride = discretization.numDofsPerNode;
    const int64_t count = std::min<int64_t>(a.Rows(), b.Rows());
    float most = 0.0f;
    // The condition keeps all three components inside the shorter of the two views, and empty
    // views give zero. Values after the third of each node are stepped over, so rotations do not
    // enter the bound.
    for (int64_t i = 0; i + 2 < count; i += stride) {
        const float dx = a.Data()[i] - b.Data()[i];
        const float dy = a.Data()[i + 1] - b.Data()[i + 1];
        const float dz = a.Data()[i + 2] - b.Data()[i + 2];
        most = std::max(most, dx * dx + dy * dy + dz * dz);
    }
    // Squares are compared in the loop, so a single root at the end is enough.
    return std::sqrt(most);
}

// ---- neighbour search

namespace {

// The bins of the 27 cells around a point that hold points, each once, in cell order.
struct NeighbourBins {
    int bins[27];
    int count = 0;

    NeighbourBins(const SpatialHashTable& table, const Vec3& x) {
        const NdArray<int, 3> cell = table.ComputeCell(x);
        // Unsigned arithmetic wraps modulo 2^32, also for negative cells, so subtracting or adding
        // a factor gives exactly the product for the neighbouring cell without hashing it anew.
        // The factors and the way they are combined must stay the same as in the table's own hash,
        // or the search would look in the wrong bins.
        const uint32_t hx = static_cast<uint32_t>(cell[0]) * kHashX;
        const uint32_t hy = static_cast<uint32_t>(cell[1]) * kHashY;
        const uint32_t hz = static_cast<uint32_t>(cell[2]) * kHashZ;
        const uint32_t xs[3] = {hx - kHashX, hx, hx + kHashX};
        const uint32_t ys[3] = {hy - kHashY, hy, hy + kHashY};
        const uint32_t zs[3] = {hz - kHashZ, hz, hz + kHashZ};
        // Masking stands in for a modulo, which is right only while the number of bins is a power
        // of two.
        const uint32_t mask = static_cast<uint32_t>(table.GetTableMask());
        const int* heads = table.GetBinHeads().data();
        uint64_t seen = 0;
        for (const uint32_t tx : xs) {
            for (const uint32_t ty : ys) {
                for (const uint32_t tz : zs) {
                    const int bin = static_cast<int>((tx ^ ty ^ tz) & mask);
                    if (heads[bin] == -1) {
                        continue;
                    }
                    // Different cells can fall into the same bin, and walking a bin twice would
                    // report its points twice. The 64-bit word is a quick filter: a clear bit
                    // proves the bin is new, while a set bit may come from another one, as with
                    // bins 5 and 69, and needs the exact look through the list.
                    const uint64_t bit = uint64_t(1) << (bin & 63);
                    if ((seen & bit) != 0 && Contains(bin)) {
                        continue;
                    }
                    seen |= bit;
                    bins[count++] = bin;
                }
            }
        }
    }
    bool Contains(int bin) const {
        for (int k = 0; k < count; ++k) {
            if (bins[k] == bin) {
                return true;
            }
        }
        return false;
    }
};

} // namespace

// Returns one list for each query point, in query order and empty where nothing is near. The
// displacement must be the one the table was last filled with: bins come from the table, but the
// distances are computed afresh from the displacement given here.
DynamicArray<DynamicArray<int>> ComputePointsToColliderPoints(
    const experimental::PointCloudColliderParams& params, const CColliderPointCloudDiscretization& discretization,
    DisplacementView displacement, const TransformRT& colliderTransform,
    const CollidingPointCloudDiscretization& colliding, bool selfContact, Span<const NdArray<float, 3>> queryPoints,
    Span<const int> queryIndices, const TransformRT& collidingTransform, const SpatialHashTable& table,
    float padding) {
    const int n = static_cast<int>(queryPoints.size());
    DynamicArray<DynamicArray<int>> lists;
    lists.Resize(size_t(n));
    const float searchRadius = padding + params.radius;
    const float exclusionRadius = params.radius * params.selfContactExclusionRatio + padding;
    const float searchSquared = searchRadius * searchRadius;
    const float exclusionSquared = exclusionRadius * exclusionRadius;
    const int _numPoints = table.GetNumPoints();
    TARVO_ASSERT_MSG(_numPoints > 0, "Spatial hash table is empty.");
    if (n == 0 || _numPoints <= 0) {
        return lists;
    }
    Vec3 boxMin = table.GetBoundsMin();
    Vec3 boxMax = table.GetBoundsMax();
    for (int k = 0; k < 3; ++k) {
        // A query outside the cloud's bounds grown by the search radius cannot be within reach of
        // any point, so it is dropped before its 27 cells are hashed.
        boxMin[k] -= searchRadius;
        boxMax[k] += searchRadius;
    }
    const RelativeTransform m(colliderTransform, collidingTransform);
    const float* u = displacement.Data();
    const int numDofsPerNode = discretization.numDofsPerNode;
    const int* next = table.GetNextPoints().data();
    const int* heads = table.GetBinHeads().data();

    VisitColliderPoints(discretization.discretization, [&](const auto& fem) {
        using E = typename std::decay_t<decltype(fem)>::ElementType;
        using Kind = PointKind<E>;
        // Each iteration writes only to its own entry of lists, which was sized beforehand, so the
        // workers need no lock.
        ParallelForN("ComputePointsToColliderPoints", n, kPointCloudGrain, [&](int i) {
            const Vec3 x = m.Apply(queryPoints[size_t(i)]);
            // Also false for a coordinate that is not a number.
            for (int k = 0; k < 3; ++k) {
                if (!(x[k] >= boxMin[k] && x[k] <= boxMax[k])) {
                    return;
                }
            }
            Vec3 rest{};
            if (selfContact) {
                // An empty queryIndices means that query i is point i of the actor's
                // discretization. Otherwise the entry names the point, as when only a subset of
                // the points is queried.
                const int point = queryIndices.empty() ? i : queryIndices[size_t(i)];
                rest = m.Apply(CollidingRestPosition(colliding, point));
            }
            DynamicArray<int>& list = lists[size_t(i)];
            const NeighbourBins bins(table, x);
            for (int b = 0; b < bins.count; ++b) {
                // heads gives a bin's first point and next links the others, with -1 as the end. A
                // bin can also hold points of distant cells that hash alike, so the distance test
                // below is needed for correctness and not just for precision.
                for (int j = heads[bins.bins[b]]; j != -1; j = next[j]) {
                    const auto point = Kind::Get(fem, j);
                    // Nearness is judged in the rest shape here, so neighbours along the material
                    // stay excluded however it bends, while parts that were far apart at rest can
                    // still touch.
                    if (selfContact && SquaredDistance(point.rest, rest) < exclusionSquared) {
                        continue;
                    }
                    if (SquaredDistance(x, Displaced(point, u, numDofsPerNode)) < searchSquared) {
                        // Space is reserved at the first hit only, so the many queries that touch
                        // nothing allocate nothing.
                        if (list.capacity() == 0) {
                            list.Reserve(8);
                        }
                        list.push_back(j);
                    }
                }
            }
        });
    });
    return lists;
}

// Lays the lists end to end as two parallel arrays: lists {4, 7}, {} and {2} become queries 0, 0,
// 2 and collider points 4, 7, 2. Counting first lets both arrays be sized once, and pairs of one
// query stay adjacent.
void ComputePointCloudContactIndices(const DynamicArray<DynamicArray<int>>& lists, DynamicArray<int>& queryIndices,
                                     DynamicArray<int>& colliderIndices) {
    size_t total = 0;
    for (const DynamicArray<int>& list : lists) {
        total += list.size();
    }
    queryIndices.Resize(total);
    colliderIndices.Resize(total);
    size_t at = 0;
    for (size_t i = 0; i < lists.size(); ++i) {
        for (const int id : lists[i]) {
            queryIndices[at] = static_cast<int>(i);
            colliderIndices[at] = id;
            ++at;
        }
    }
}

// ---- contact fields

void ComputePointCloudContactDetectionFields(const CColliderPointCloudDiscretization& discretization,
                                             DisplacementView displacement, const TransformRT& colliderTransform,
                                             Span<const NdArray<float, 3>> queryPoints,
                                             const TransformRT& queryTransform, Span<const int> queryIndices,
                                             Span<const int> colliderIndices, float radius,
                                             DynamicArray<NdArray<float, 3>>& offsets, SdfInfo* sdfInfo,
                                             int* numColliderDofs, DynamicArray<float>* weights,
                                             DynamicArray<NdArray<Simd<float, 4>, 3>>* rotations,
                                             DynamicArray<ColliderJacDofs>* jacobians) {
    const int n = static_cast<int>(queryIndices.size());
    // Without pairs no output is touched, not even numColliderDofs, so a caller must not expect
    // old contents to be cleared.
    if (n == 0) {
        return;
    }
    VisitColliderPoints(discretization.discretization, [&](const auto& fem) {
        using E = typename std::decay_t<decltype(fem)>::ElementType;
        using Kind = PointKind<E>;
        constexpr int kNodes = Kind::kNodes;
        if (numColliderDofs != nullptr) {
            *numColliderDofs = 3 * kNodes;
        }
        if (fem.femElements.empty()) {
            return;
        }
        if (weights != nullptr) {
            weights->Resize(size_t(n));
            for (int i = 0; i < n; ++i) {
                (*weights)[size_t(i)] = Kind::Get(fem, colliderIndices[size_t(i)]).weight;
            }
        }
        const RelativeTransform m(colliderTransform, queryTransform);
        const Rows colliderRotation = RotationColumnsOf(colliderTransform.rotation);
        offsets.Resize(size_t(n));
        if (sdfInfo != nullptr) {
            sdfInfo->distances.Resize(size_t(n));
            sdfInfo->gradients.Resize(size_t(n));
        }
        if (jacobians != nullptr) {
            jacobians->Resize(size_t(n));
        }
        if (rotations != nullptr) {
            // One rotation serves every pair, since the whole collider shares a single rigid
            // transform.
            rotations->Resize(1);
            (*rotations)[0] = colliderRotation;
        }
        const float* u = displacement.Data();
        const int numDofsPerNode = discretization.numDofsPerNode;
        // The smallest normal float keeps a coinciding pair's division finite.
        constexpr float kTiny = std::numeric_limits<float>::min();
        ParallelForN("ComputePointCloudContactDetectionFields", n, kPointCloudGrain, [&](int i) {
            const auto point = Kind::Get(fem, colliderIndices[size_t(i)]);
            const Vec3 x = Displaced(point, u, numDofsPerNode);
            const Vec3 p = m.Apply(queryPoints[size_t(queryIndices[size_t(i)])]);
            // Points from the collider point to the query point, in the collider's frame; offsets
            // and gradients are both expressed there.
            const Vec3 d{p[0] - x[0], p[1] - x[1], p[2] - x[2]};
            offsets[size_t(i)] = d;
            if (sdfInfo != nullptr) {
                const float length = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
                // Negative once the query point is inside the radius: a length of 0.008 with
                // radius 0.01 gives -0.002.
                sdfInfo->distances[size_t(i)] = length - radius;
                // For ordinary lengths the addition is lost in rounding and the gradient has unit
                // length. Where both points coincide it becomes zero, so such a pair has no
                // direction to push along.
                const float scale = length + kTiny;
                sdfInfo->gradients[size_t(i)] = {d[0] / scale, d[1] / scale, d[2] / scale};
            }
            if (jacobians != nullptr) {
                ColliderJacDofs& record = (*jacobians)[size_t(i)];
                for (int a = 0; a < kNodes; ++a) {
                    const float shape = kNodes == 1 ? 1.0f : point.shape[size_t(a)];
                    for (int j = 0; j < 3; ++j) {
                        const int column = 3 * a + j;
                        // Block a holds how the point moves in the world when node a's
                        // displacement changes: the rotated axis j, scaled by the node's shape
                        // value. Since column is 3a + j, the division gives back a and the
                        // remainder j.
                        record.blocks[column / 3][column % 3] = colliderRotation[j] * shape;
                        // With 6 values a node, node 4 and axis 1 give 25. Only the first 3 *
                        // kNodes entries of a record are written, so readers have to stop at the
                        // count returned in numColliderDofs.
                        record.dofs[column] = point.nodes[size_t(a)] * numDofsPerNode + j;
                    }
                }
            }
        });
    });
}

namespace point_cloud_contact {

// Registers the same component types that AddPointCloudCollider puts on an entity, so the two
// lists should be changed together.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    ecs::RegisterComponent<CPointCloudColliderParams>(registry);
    ecs::RegisterComponent<SpatialHashTable>(registry);
    ecs::RegisterComponent<CNodalWeights>(registry);
    ecs::RegisterComponent<CColliderPointCloudDiscretization>(registry);
    ecs::RegisterComponent<TagUsePointCloudContact>(registry);
}

} // namespace point_cloud_contact
} // namespace tarvo
