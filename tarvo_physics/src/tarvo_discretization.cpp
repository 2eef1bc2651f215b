/*
 * Turns meshes and polylines into finite-element records with their quadrature data worked out in
 * advance. Compact symmetric rules are expanded at compile time into static point tables, and the
 * triangle constructor combines those points with the corner positions to get world positions and
 * area weights; segments do the same from their Gauss rule. The Make functions use the run-time
 * element type as an index into a table of template instantiations and return the result in a
 * variant, so enumeration values, table order and variant order have to agree. Records and the
 * lite view borrow the caller's node and connectivity arrays, which must outlive them.
 */
#include "tarvo_discretization.h"

#include <array>
#include <cmath>
#include <iterator>

#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/utils/debug_inl.h"

#include "tarvo_ecs_registry.h"

namespace tarvo {
namespace {

// The symmetric rules are written by orbits in barycentric coordinates (l0, l1, l2) with weights
// that sum to 1; the tables below expand every orbit into its distinct permutations and scale
// the weights to the reference area 1/2.
struct Orbit {
    // The three coordinates sum to 1. A coordinate that occurs twice has to be stored in b and c,
    // because ExpandOrbits recognises the three-point case only by b == c.
    double a;
    double b;
    double c;
    // Weight of each permuted point, not of the whole orbit: the single orbit of kRule3 carries
    // 1/3 and yields three points, which sum to 1.
    double weight;
};

template <size_t N> struct Rule {
    std::array<TriangleQuadraturePoint, N> points{};
};

// N must equal the number of points the orbits expand to: 1 for the centroid, 3 with a repeated
// coordinate, 6 otherwise. For kRule16 that is 1 + 3 + 3 + 3 + 6. With a larger N the tail would
// stay as zero-weight points without any error; with a smaller N the write past the array stops
// the constant evaluation.
template <size_t N, size_t M> constexpr Rule<N> ExpandOrbits(const std::array<Orbit, M>& orbits) {
    Rule<N> rule;
    size_t k = 0;
    // Only l1 and l2 are stored, as xi and eta; l0 is implied as 1 - xi - eta. The factor 0.5
    // makes the stored weights sum to 1/2.
    auto add = [&](double l1, double l2, double w) { rule.points[k++] = {l1, l2, 0.5 * w}; };
    for (const Orbit& o : orbits) {
        // Exact floating-point comparison works here because equal coordinates are written with
        // the same constant or literal. Rounding one of them differently would send the orbit to a
        // branch that emits more points.
        if (o.a == o.b && o.b == o.c) {
            add(o.b, o.c, o.weight);
        } else if (o.b == o.c) {
            // (a, b, b), (b, a, b), (b, b, a)
            add(o.b, o.b, o.weight);
            add(o.a, o.b, o.weight);
            add(o.b, o.a, o.weight);
        } else {
            // All coordinates differ, so the ordered pairs (l1, l2) drawn from a, b and c give six
            // distinct points.
            add(o.b, o.c, o.weight);
            add(o.c, o.b, o.weight);
            add(o.a, o.c, o.weight);
            add(o.c, o.a, o.weight);
            add(o.a, o.b, o.weight);
            add(o.b, o.a, o.weight);
        }
    }
    return rule;
}

// Shared by the three slots of a centroid orbit, so that they compare exactly equal in
// ExpandOrbits.
constexpr double kThird = 1.0 / 3.0;

constexpr Rule<1> kRule1 = ExpandOrbits<1>(std::array<Orbit, 1>{{{kThird, kThird, kThird, 1.0}}});
constexpr Rule<3> kRule3 =
    ExpandOrbits<3>(std::array<Orbit, 1>{{{2.0 / 3.0, 1.0 / 6.0, 1.0 / 6.0, 1.0 / 3.0}}});
constexpr Rule<6> kRule6 = ExpandOrbits<6>(std::array<Orbit, 2>{{
    {0.108103018168070, 0.445948490915965, 0.445948490915965, 0.223381589678011},
    {0.816847572980459, 0.091576213509771, 0.091576213509771, 0.109951743655322},
}});
constexpr Rule<7> kRule7 = ExpandOrbits<7>(std::array<Orbit, 3>{{
    {kThird, kThird, kThird, 0.225},
    {0.059715871789770, 0.470142064105115, 0.470142064105115, 0.132394152788506},
    {0.797426985353087, 0.101286507323456, 0.101286507323456, 0.125939180544827},
}});
constexpr Rule<12> kRule12 = ExpandOrbits<12>(std::array<Orbit, 3>{{
    {0.501426509658179, 0.249286745170910, 0.249286745170910, 0.116786275726379},
    {0.873821971016996, 0.063089014491502, 0.063089014491502, 0.050844906370207},
    {0.053145049844817, 0.310352451033784, 0.636502499121399, 0.082851075618374},
}});
constexpr Rule<16> kRule16 = ExpandOrbits<16>(std::array<Orbit, 5>{{
    {kThird, kThird, kThird, 0.144315607677787},
    {0.081414823414554, 0.459292588292723, 0.459292588292723, 0.095091634267285},
    {0.658861384496480, 0.170569307751760, 0.170569307751760, 0.103217370534718},
    {0.898905543365938, 0.050547228317031, 0.050547228317031, 0.032458497623198},
    {0.008394777409958, 0.263112829634638, 0.728492392955404, 0.027230314174435},
}});

// Drops N from the type so that rules of different sizes share one return type. The span points
// into the argument, so it stays valid only for rules with static storage such as the tables
// above.
template <size_t N> Span<const TriangleQuadraturePoint> AsSpan(const Rule<N>& rule) {
    return Span<const TriangleQuadraturePoint>(rule.points.data(), N);
}

// Swapping the arguments flips the sign of the result, so the order decides which side of a
// triangle its normal points to. Parallel or zero vectors give zero.
NdArray<float, 3> Cross(const NdArray<float, 3>& a, const NdArray<float, 3>& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

// Quadrature points per element, by boundary element type.
constexpr int kPointsPerType[] = {1, 3, 6, 7, 12, 16};

// Builds one record per triangle. Q also selects the variant alternative, since the variant is
// constructed from the type of fem.
template <int Q> SurfaceDiscretizationVariant MakeTriangles(const TriangularMesh& mesh) {
    const auto& coordinates = mesh.GetCoordinates();
    const auto& connectivity = mesh.GetElementConnectivity();
    const Span<const NdArray<float, 3>> nodes(coordinates.data(), coordinates.size());
    const Span<const int> triangles(connectivity.data(), connectivity.size());
    FemDiscretization<triangular::Pk2DElement<1, Q>> fem;
    // Three ids make a triangle; integer division ignores an incomplete group at the end.
    const int count = static_cast<int>(connectivity.size() / 3);
    fem.femElements.reserve(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t) {
        fem.femElements.emplace_back(t, nodes, triangles);
    }
    return SurfaceDiscretizationVariant(std::move(fem));
}

} // namespace

Span<const TriangleQuadraturePoint> GetTriangleQuadratureRule(int numPoints) {
    switch (numPoints) {
    case 1:
        return AsSpan(kRule1);
    case 3:
        return AsSpan(kRule3);
    case 6:
        return AsSpan(kRule6);
    case 7:
        return AsSpan(kRule7);
    case 12:
        return AsSpan(kRule12);
    case 16:
        return AsSpan(kRule16);
    default:
        return {};
    }
}

// Converting to unsigned turns a negative value into a very large one, so the single upper-bound
// test rejects values on both sides of the range.
int GetNumQuadraturePoints(ActorBoundaryElementType type) {
    const auto index = static_cast<uint32_t>(type);
    return index < std::size(kPointsPerType) ? kPointsPerType[index] : 0;
}

namespace triangular {

// Q has to be a count that GetTriangleQuadratureRule knows, because the loop below reads Q entries
// from the returned span without checking its size.
template <int Order, int Q>
Pk2DElement<Order, Q>::Pk2DElement(int32_t index, Span<const NdArray<float, 3>> nodePositions,
                                   Span<const int> triangles)
    : elementIndex(index), nodes(nodePositions), connectivity(triangles) {
    // Triangle 2, for example, takes its node ids from entries 6, 7 and 8.
    for (int k = 0; k < 3; ++k) {
        corners[k] = nodes[static_cast<size_t>(triangles[static_cast<size_t>(3 * index + k)])];
    }
    for (int i = 0; i < 3; ++i) {
        e1[i] = corners[1][i] - corners[0][i];
        e2[i] = corners[2][i] - corners[0][i];
    }
    const NdArray<float, 3> n = Cross(e1, e2);
    length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    area = 0.5f * length;
    // A zero-area triangle skips the division and keeps the zero normal from its initializer; its
    // quadrature weights then come out as zero too.
    if (length > 0.0f) {
        normal = {n[0] / length, n[1] / length, n[2] / length};
    }
    const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
    for (int q = 0; q < Q; ++q) {
        const TriangleQuadraturePoint& p = rule[static_cast<size_t>(q)];
        const float xi = static_cast<float>(p.xi);
        const float eta = static_cast<float>(p.eta);
        for (int i = 0; i < 3; ++i) {
            // Affine map from the reference triangle: (0,0) lands on corner 0, (1,0) on corner 1
            // and (0,1) on corner 2.
            quadraturePositions[q][i] = corners[0][i] + xi * e1[i] + eta * e2[i];
        }
        // The multiplier is length, twice the area, because the rule sums to 1/2. With legs 3 and
        // 4 at a right angle, length is 12, each kRule3 weight is 1/6 * 12 = 2, and the three add
        // up to the area 6.
        quadratureWeights[q] = static_cast<float>(p.weight) * length;
    }
}

// The constructor is defined in this source file, so other translation units can link only the
// point counts instantiated here.
template struct Pk2DElement<1, 1>;
template struct Pk2DElement<1, 3>;
template struct Pk2DElement<1, 6>;
template struct Pk2DElement<1, 7>;
template struct Pk2DElement<1, 12>;
template struct Pk2DElement<1, 16>;

} // namespace triangular

namespace segment {

// Needs at least one node, since the node count is used as a modulus.
template <int Order, int Q>
Pk1DElement<Order, Q>::Pk1DElement(int32_t index, Span<const NdArray<float, 3>> nodePositions)
    : elementIndex(index), nodes(nodePositions), numNodes(static_cast<int32_t>(nodePositions.size())) {
    p0 = nodes[static_cast<size_t>(index)];
    // The wrap matters for the closing segment of a loop: with 4 nodes, element 3 joins node 3 to
    // node 0. In an open polyline the last element ends at the last node and does not wrap.
    p1 = nodes[static_cast<size_t>((index + 1) % numNodes)];
    const NdArray<float, 3> edge = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float length = std::sqrt(edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2]);
    for (int q = 0; q < Q; ++q) {
        const float shape0 = GaussRule<Q>::firstNodeShape[q];
        const float shape1 = 1.0f - shape0;
        for (int i = 0; i < 3; ++i) {
            // shape0 is the share of p0, so the first point lies nearer to p0. With Q = 2 and an
            // edge from 0 to 10, the points fall at about 2.11 and 7.89, each with weight 5.
            quadraturePositions[q][i] = shape0 * p0[i] + shape1 * p1[i];
        }
        // A straight segment has the same tangent and length at each point; they are stored per
        // point all the same, so readers can index them by q.
        tangents[q] = edge;
        lengths[q] = length;
        quadratureWeights[q] = GaussRule<Q>::weights[q] * length;
    }
}

template struct Pk1DElement<1, 1>;
template struct Pk1DElement<1, 2>;
template struct Pk1DElement<1, 3>;

} // namespace segment

namespace {

// The closed-loop flag affects only the element count; the records themselves find the closing
// edge through the modulus in their constructor.
template <int Q> SegmentDiscretizationVariant MakeSegments(Span<const NdArray<float, 3>> nodes, bool isClosedLoop) {
    FemDiscretization<segment::Pk1DElement<1, Q>> fem;
    const int count = static_cast<int>(model::NumPolylineElements(nodes.size(), isClosedLoop));
    fem.femElements.reserve(static_cast<size_t>(count));
    for (int e = 0; e < count; ++e) {
        fem.femElements.emplace_back(e, nodes);
    }
    return SegmentDiscretizationVariant(std::move(fem));
}

} // namespace

CFemSegmentDiscretization MakeSegmentDiscretization(SegmentElementType type, Span<const NdArray<float, 3>> nodes,
                                                    bool isClosedLoop) {
    // Indexed by the type's value, which is also the variant's alternative.
    using Maker = SegmentDiscretizationVariant (*)(Span<const NdArray<float, 3>>, bool);
    // Entry i has to build alternative i of SegmentDiscretizationVariant: value 1 gives two Gauss
    // points. A new segment type needs an entry here, a variant alternative and an explicit
    // instantiation.
    static constexpr Maker kMakers[] = {&MakeSegments<1>, &MakeSegments<2>, &MakeSegments<3>};
    const auto index = static_cast<uint32_t>(type);
    CFemSegmentDiscretization out;
    if (index < std::size(kMakers)) {
        out.value = kMakers[index](nodes, isClosedLoop);
    } else {
        TARVO_ASSERT_MSG(false, "Invalid segment element type.");
        out.value = MakeSegments<1>(nodes, isClosedLoop);
    }
    return out;
}

CSurfaceMesh::CSurfaceMesh(std::shared_ptr<const TriangularMesh> surface) : mesh(std::move(surface)) {
    // Tests the member, because the parameter has already been moved from. The default constructor
    // leaves the pointer null without an assertion.
    TARVO_ASSERT(mesh != nullptr);
}

CVisualMesh::CVisualMesh(std::shared_ptr<const TriangularMesh> visual,
                         std::shared_ptr<const MeshEmbedding> visualEmbedding)
    : mesh(std::move(visual)), embedding(std::move(visualEmbedding)) {
    // Only the mesh is required; a null embedding is accepted.
    TARVO_ASSERT(mesh != nullptr);
}

CFemSurfaceDiscretization MakeSurfaceDiscretization(ActorBoundaryElementType type, const TriangularMesh& mesh) {
    // Indexed by the type's value, which is also the variant's alternative.
    using Maker = SurfaceDiscretizationVariant (*)(const TriangularMesh&);
    // Must keep the order of kPointsPerType and of the variant's alternatives: value 3 means 7
    // points in all three places.
    static constexpr Maker kMakers[] = {&MakeTriangles<1>, &MakeTriangles<3>,  &MakeTriangles<6>,
                                        &MakeTriangles<7>, &MakeTriangles<12>, &MakeTriangles<16>};
    const auto index = static_cast<uint32_t>(type);
    CFemSurfaceDiscretization out;
    if (index < std::size(kMakers)) {
        out.value = kMakers[index](mesh);
    } else {
        TARVO_ASSERT_MSG(false, "Invalid surface element type.");
        out.value = MakeTriangles<1>(mesh);
    }
    return out;
}

CFemSurfaceDiscretizationLite MakeSurfaceDiscretizationLite(ActorBoundaryElementType type,
                                                            const TriangularMesh& mesh) {
    CFemSurfaceDiscretizationLite out;
    // A count of 0 marks an unknown type, so this accepts the same range as
    // MakeSurfaceDiscretization.
    if (GetNumQuadraturePoints(type) == 0) {
        TARVO_ASSERT_MSG(false, "Invalid surface element type.");
        return out;
    }
    const auto& coordinates = mesh.GetCoordinates();
    const auto& connectivity = mesh.GetElementConnectivity();
    // Nothing is copied from the mesh; the views require its arrays to stay alive and unmoved for
    // as long as the component is used.
    out.nodes = Span<const NdArray<float, 3>>(coordinates.data(), coordinates.size());
    out.connectivity = Span<const int>(connectivity.data(), connectivity.size());
    out.numTriangles = static_cast<int32_t>(connectivity.size() / 3);
    out.elementType = type;
    return out;
}

int GetNumElements(const CFemSurfaceDiscretization& discretization) {
    return std::visit([](const auto& fem) { return static_cast<int>(fem.femElements.size()); }, discretization.value);
}

int GetNumQuadraturePointsPerElement(const CFemSurfaceDiscretization& discretization) {
    return std::visit(
        [](const auto& fem) {
            using Element = typename std::decay_t<decltype(fem)>::ElementType;
            // Read from the element type rather than from a record, so a surface without triangles
            // still reports its point count.
            return Element::kNumQuadraturePoints;
        },
        discretization.value);
}

namespace discretization {

// Each FemDiscretization instantiation is a component type of its own, separate from the variant
// wrappers, so a new quadrature count needs its own registration here.
void InitializeOnce(entt::basic_registry<entt::entity>& registry) {
    using tetrahedral::Pk3DElement;
    using triangular::Pk2DElement;
    using segment::Pk1DElement;
    ecs::RegisterComponent<CMeshPivot>(registry);
    ecs::RegisterComponent<CSimplicialMesh>(registry);
    ecs::RegisterComponent<CTetrahedralMesh>(registry);
    ecs::RegisterComponent<CTriangularMesh>(registry);
    ecs::RegisterComponent<CSurfaceMesh>(registry);
    ecs::RegisterComponent<CVisualMesh>(registry);
    ecs::RegisterComponent<CLocal2GlobalMap>(registry);
    ecs::RegisterComponent<CBoundaryLocal2GlobalMap>(registry);
    ecs::RegisterComponent<CContactLocal2GlobalMap>(registry);
    ecs::RegisterComponent<CFullSparsityPattern>(registry);
    ecs::RegisterComponent<CReducedSparsityPattern>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk3DElement<1, 1>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk3DElement<1, 4>>>(registry);
    ecs::RegisterComponent<FemDiscretization<TraceElement<1>>>(registry);
    ecs::RegisterComponent<FemDiscretization<TraceElement<3>>>(registry);
    ecs::RegisterComponent<FemDiscretization<TraceElement<6>>>(registry);
    ecs::RegisterComponent<FemDiscretization<TraceElement<7>>>(registry);
    ecs::RegisterComponent<FemDiscretization<TraceElement<12>>>(registry);
    ecs::RegisterComponent<FemDiscretization<TraceElement<16>>>(registry);
    ecs::RegisterComponent<CFemBoundaryDiscretization>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk2DElement<1, 1>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk2DElement<1, 3>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk2DElement<1, 6>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk2DElement<1, 7>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk2DElement<1, 12>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk2DElement<1, 16>>>(registry);
    ecs::RegisterComponent<CFemSurfaceDiscretization>(registry);
    ecs::RegisterComponent<CFemSurfaceDiscretizationLite>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk1DElement<1, 1>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk1DElement<1, 2>>>(registry);
    ecs::RegisterComponent<FemDiscretization<Pk1DElement<1, 3>>>(registry);
    ecs::RegisterComponent<CFemSegmentDiscretization>(registry);
    ecs::RegisterComponent<CActiveVolumeElements>(registry);
    ecs::RegisterComponent<CActiveBoundaryFaces>(registry);
    ecs::RegisterComponent<CActiveUniqueNodes>(registry);
}

} // namespace discretization
} // namespace tarvo
