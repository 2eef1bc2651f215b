/*
 * Exact values check the triangle quadrature rules first, then the elements that use them, then
 * whole discretizations. Rule points are summed against closed-form monomial integrals, and single
 * elements are compared with a triangle whose area and normal were worked out by hand. The surface
 * and segment tests build a variant from an enum value, check which alternative it holds and
 * compare its weights with known areas or lengths. The failure tests record assertions instead of
 * stopping on them, so the recorder is started before the call that is expected to report. The
 * registration test needs the component registry initialized first and reads component types by
 * position.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "testing/storage_ids.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_discretization.h"
#include "ecs/tarvo_ecs_registry.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using testing::RecordAssertions;

// The integral of xi^a eta^b over the reference triangle: a! b! / (a + b + 2)!.
double MonomialIntegral(int a, int b) {
    // Uses tgamma(n + 1) = n!, so a = 1, b = 2 gives 1 * 2 / 5! = 1/60. With a = b = 0 the result
    // is 1/2, the area of the reference triangle, which means the rule weights must sum to one
    // half and not to one.
    return std::tgamma(a + 1.0) * std::tgamma(b + 1.0) / std::tgamma(a + b + 3.0);
}

TEST(TriangleQuadratureTest, EachRuleIsExactUpToItsDegree) {
    const struct {
        int points;
        int degree;
    } rules[] = {{1, 1}, {3, 2}, {6, 4}, {7, 5}, {12, 6}, {16, 8}};
    for (const auto& rule : rules) {
        const Span<const TriangleQuadraturePoint> points = GetTriangleQuadratureRule(rule.points);
        // Stops the test on a wrong size, because every sum below would then be taken over the
        // wrong set of points.
        ASSERT_EQ(points.size(), static_cast<size_t>(rule.points));
        for (int a = 0; a <= rule.degree; ++a) {
            // The bound is on the total degree a + b, not on each exponent. The 7-point rule of
            // degree 5 is therefore checked on 21 monomials.
            for (int b = 0; a + b <= rule.degree; ++b) {
                double sum = 0.0;
                for (const TriangleQuadraturePoint& p : points) {
                    // Positive weights and points inside the closed triangle are required as well
                    // as exactness, since a rule can integrate polynomials exactly and still break
                    // either condition.
                    EXPECT_GT(p.weight, 0.0);
                    EXPECT_GE(p.xi, 0.0);
                    EXPECT_GE(p.eta, 0.0);
                    EXPECT_LE(p.xi + p.eta, 1.0);
                    // std::pow(0, 0) is 1, so a point on an edge still adds its full weight to the
                    // constant monomial.
                    sum += p.weight * std::pow(p.xi, a) * std::pow(p.eta, b);
                }
                // The two highest rules are held in single precision.
                const double tolerance = rule.points >= 12 ? 1e-8 : 1e-14;
                EXPECT_NEAR(sum, MonomialIntegral(a, b), tolerance) << rule.points << " points, xi^" << a << " eta^" << b;
            }
        }
    }
    // A point count without a rule gives an empty span, whether it lies between two supported
    // counts (4) or just above one (13).
    EXPECT_EQ(GetTriangleQuadratureRule(4).size(), 0u);
    EXPECT_EQ(GetTriangleQuadratureRule(13).size(), 0u);
}

// The expected area and normal are constants of one particular triangle, while the centroid is
// computed from the argument. Calling this with other nodes, or with the same nodes in the
// opposite winding, fails the checks.
template <int Q> void ExpectAreaAndFirstMoments(const std::vector<NdArray<float, 3>>& nodes) {
    const int connectivity[] = {0, 1, 2};
    const triangular::Pk2DElement<1, Q> element(0, Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                Span<const int>(connectivity, 3));
    // |e1 x e2| = |(4, 1, 0) x (1, 3, 2)| = |(2, -8, 11)| = sqrt(189).
    const float area = 0.5f * std::sqrt(189.0f);
    EXPECT_NEAR(element.area, area, 1e-5f);
    float sum = 0.0f;
    NdArray<float, 3> moment{};
    for (int q = 0; q < Q; ++q) {
        sum += element.quadratureWeights[q];
        for (int i = 0; i < 3; ++i) {
            moment[i] += element.quadratureWeights[q] * element.quadraturePositions[q][i];
        }
    }
    EXPECT_NEAR(sum, area, 1e-5f) << Q;
    for (int i = 0; i < 3; ++i) {
        // The integral of a coordinate over a flat triangle is its area times the centroid, and a
        // coordinate is linear, so even the one-point rule must match. Here x has centroid 8/3 and
        // area 6.874, giving a moment of about 18.33.
        const float centroid = (nodes[0][i] + nodes[1][i] + nodes[2][i]) / 3.0f;
        EXPECT_NEAR(moment[i], area * centroid, 1e-4f) << Q << " axis " << i;
    }
    const float norm = std::sqrt(189.0f);
    EXPECT_NEAR(element.normal[0], 2.0f / norm, 1e-6f);
    EXPECT_NEAR(element.normal[1], -8.0f / norm, 1e-6f);
    EXPECT_NEAR(element.normal[2], 11.0f / norm, 1e-6f);
}

TEST(TriangleElementTest, EveryRuleGivesTheAreaAndFirstMomentsOfASkewedTriangle) {
    const std::vector<NdArray<float, 3>> nodes = {{1.0f, 2.0f, -1.0f}, {5.0f, 3.0f, -1.0f}, {2.0f, 5.0f, 1.0f}};
    ExpectAreaAndFirstMoments<1>(nodes);
    ExpectAreaAndFirstMoments<3>(nodes);
    ExpectAreaAndFirstMoments<6>(nodes);
    ExpectAreaAndFirstMoments<7>(nodes);
    ExpectAreaAndFirstMoments<12>(nodes);
    ExpectAreaAndFirstMoments<16>(nodes);
}

TEST(TriangleElementTest, ADegenerateTriangleHasNoNormalAndNoWeight) {
    // The three nodes are collinear, so the edges (1, 0, 0) and (2, 0, 0) have a zero cross
    // product. Normalizing it by its length would give NaN, which the exact comparisons with zero
    // below would also reject.
    const std::vector<NdArray<float, 3>> nodes = {{0.0f, 0.0f, 0.0f}, {1.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}};
    const int connectivity[] = {0, 1, 2};
    const triangular::Pk2DElement<1, 3> element(0, Span<const NdArray<float, 3>>(nodes.data(), nodes.size()),
                                                Span<const int>(connectivity, 3));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(element.normal[i], 0.0f);
    }
    for (int q = 0; q < 3; ++q) {
        EXPECT_EQ(element.quadratureWeights[q], 0.0f);
    }
}

class SurfaceDiscretizationTest : public testing::LogCaptureTest {
protected:
    // Two triangles of a unit square.
    std::shared_ptr<const TriangularMesh> Square() {
        // Both triangles run counterclockwise seen from +z and share the diagonal 0-2. Each has
        // area 0.5 and normal (0, 0, 1), which the tests rely on.
        const NdArray<float, 3> nodes[] = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}, {0, 1, 0}};
        const NdArray<int, 3> triangles[] = {{0, 1, 2}, {0, 2, 3}};
        return std::make_shared<TriangularMesh>(Span<const NdArray<float, 3>>(nodes, 4),
                                                Span<const NdArray<int, 3>>(triangles, 2));
    }
};

TEST_F(SurfaceDiscretizationTest, TheTypeChoosesTheAlternativeAndNeverTheElements) {
    const auto mesh = Square();
    const struct {
        ActorBoundaryElementType type;
        int points;
    } cases[] = {{ActorBoundaryElementType::P1Q1, 1},          {ActorBoundaryElementType::P1Q3, 3},
                 {ActorBoundaryElementType::P1Q6, 6},          {ActorBoundaryElementType::ExperimentalP1Q7, 7},
                 {ActorBoundaryElementType::ExperimentalP1Q12, 12}, {ActorBoundaryElementType::ExperimentalP1Q16, 16}};
    for (const auto& c : cases) {
        const CFemSurfaceDiscretization fem = MakeSurfaceDiscretization(c.type, *mesh);
        // The enum's numeric value doubles as the variant index, so reordering either the
        // enumerators or the alternatives alone breaks this.
        EXPECT_EQ(fem.value.index(), static_cast<size_t>(c.type));
        EXPECT_EQ(GetNumElements(fem), 2);
        EXPECT_EQ(GetNumQuadraturePointsPerElement(fem), c.points);
        std::vector<float> weights;
        ForEachQuadraturePoint(fem, [&](const NdArray<float, 3>&, const NdArray<float, 3>& n, float w) {
            EXPECT_EQ(n[2], 1.0f);
            weights.push_back(w);
        });
        // The callback runs once per point of each element, for example 2 * 7 = 14 times with the
        // 7-point type.
        ASSERT_EQ(weights.size(), static_cast<size_t>(2 * c.points));
        float total = 0.0f;
        for (float w : weights) {
            total += w;
        }
        // Physical weights add up to the surface area whatever the rule: two triangles of 0.5 make
        // 1.
        EXPECT_NEAR(total, 1.0f, 1e-6f);

        const CFemSurfaceDiscretizationLite lite = MakeSurfaceDiscretizationLite(c.type, *mesh);
        EXPECT_EQ(lite.elementType, c.type);
        EXPECT_EQ(lite.nodes.size(), 4u);
        EXPECT_EQ(lite.numTriangles, 2);
        // Compares addresses, not contents: the lite form points into the mesh's own connectivity,
        // so the mesh has to outlive it.
        EXPECT_EQ(lite.connectivity.data(), mesh->GetElementConnectivity().data());
    }
}

TEST_F(SurfaceDiscretizationTest, AnUnknownTypeIsReportedAndFallsBackToOnePoint) {
    auto& reports = RecordAssertions();
    const auto mesh = Square();
    const auto bad = static_cast<ActorBoundaryElementType>(6);
    const CFemSurfaceDiscretization fem = MakeSurfaceDiscretization(bad, *mesh);
    // The two factories fail differently. The full one still builds both elements with the first
    // alternative, while the lite one comes back with no nodes and no triangles.
    EXPECT_EQ(fem.value.index(), 0u);
    EXPECT_EQ(GetNumElements(fem), 2);
    const CFemSurfaceDiscretizationLite lite = MakeSurfaceDiscretizationLite(bad, *mesh);
    EXPECT_EQ(lite.nodes.size(), 0u);
    EXPECT_EQ(lite.numTriangles, 0);
    EXPECT_EQ(lite.elementType, ActorBoundaryElementType::P1Q1);
    // One report from each factory call.
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& report : reports) {
        EXPECT_EQ(report.expression, "false");
        EXPECT_EQ(report.message, "Invalid surface element type.");
    }
}

TEST_F(SurfaceDiscretizationTest, RegistrationKeepsTheCatalogueOrderAndRefusesASecondRound) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    discretization::InitializeOnce(registry);
    const std::vector<entt::id_type> ids = testing::StorageIds(registry);
    // Guards the fixed indices below, the highest of which is 34. A component added or moved in
    // the registration sequence shifts every later position, so these numbers must follow it.
    ASSERT_EQ(ids.size(), 35u);
    EXPECT_EQ(ids[0], entt::type_id<CMeshPivot>().hash());
    EXPECT_EQ(ids[4], entt::type_id<CSurfaceMesh>().hash());
    EXPECT_EQ(ids[10], entt::type_id<CReducedSparsityPattern>().hash());
    EXPECT_EQ(ids[13], entt::type_id<FemDiscretization<TraceElement<1>>>().hash());
    EXPECT_EQ(ids[19], entt::type_id<CFemBoundaryDiscretization>().hash());
    // The extra parentheses keep the preprocessor from splitting the macro argument at the comma
    // in the template arguments.
    EXPECT_EQ(ids[21], (entt::type_id<FemDiscretization<triangular::Pk2DElement<1, 3>>>().hash()));
    EXPECT_EQ(ids[26], entt::type_id<CFemSurfaceDiscretization>().hash());
    EXPECT_EQ(ids[27], entt::type_id<CFemSurfaceDiscretizationLite>().hash());
    EXPECT_EQ(ids[31], entt::type_id<CFemSegmentDiscretization>().hash());
    EXPECT_EQ(ids[34], entt::type_id<CActiveUniqueNodes>().hash());

    // Recording starts after the first round, so the reports examined below come from the repeated
    // registration and the finalization.
    auto& reports = RecordAssertions();
    discretization::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);
    // One report per type, each naming it.
    size_t duplicates = 0;
    bool pivotNamed = false;
    for (const auto& report : reports) {
        // Counts by message ending, so a report of another kind would not be mistaken for a
        // refused duplicate.
        duplicates += report.message.ends_with(" has already been registered.") ? 1 : 0;
        pivotNamed |= report.message == "The ECS component tarvo::CMeshPivot has already been registered.";
    }
    EXPECT_EQ(duplicates, 35u);
    EXPECT_TRUE(pivotNamed);
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        EXPECT_EQ(record.reflectionInfo, nullptr) << record.name;
    }
}

// The Gauss points of a segment as the share of its first node (the second node's is the rest),
// and the weights on [0, 1].
struct SegmentRuleTable {
    SegmentElementType type;
    // Ordered from the first node towards the second, because the test compares point by point. On
    // the segment from x = 0 to x = 2 the first point of the two-point rule lies at 0.7886751 * 0
    // + 0.2113249 * 2 = 0.4226.
    std::vector<float> firstNodeShares;
    std::vector<float> weights;
};

const SegmentRuleTable kSegmentRules[] = {
    {SegmentElementType::P1Q1, {0.5f}, {1.0f}},
    {SegmentElementType::P1Q2, {0.7886751f, 0.21132487f}, {0.5f, 0.5f}},
    {SegmentElementType::P1Q3, {0.88729835f, 0.5f, 0.112701654f}, {0.2777778f, 0.44444445f, 0.2777778f}},
};

using SegmentDiscretizationTest = testing::LogCaptureTest;

TEST_F(SegmentDiscretizationTest, EachTypeGivesItsGaussPointsAndWeightsOnEverySegment) {
    // Segments of length 2 and 5, and a closing one of length sqrt(41).
    const std::vector<NdArray<float, 3>> nodes = {{0, 0, 0}, {2, 0, 0}, {5, 4, 0}};
    for (const SegmentRuleTable& rule : kSegmentRules) {
        for (const bool closed : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "type " << static_cast<int>(rule.type) << (closed ? ", closed" : ""));
            const CFemSegmentDiscretization fem = MakeSegmentDiscretization(rule.type, nodes, closed);
            EXPECT_EQ(fem.value.index(), static_cast<size_t>(rule.type));
            std::visit(
                [&](const auto& discretization) {
                    const auto& elements = discretization.femElements;
                    // Three nodes make two segments when open and three when closed. A failed
                    // ASSERT here leaves only the lambda, so the remaining rules are still tried.
                    ASSERT_EQ(elements.size(), closed ? 3u : 2u);
                    for (size_t e = 0; e < elements.size(); ++e) {
                        const auto& element = elements[e];
                        ASSERT_EQ(static_cast<size_t>(element.kNumQuadraturePoints), rule.weights.size());
                        EXPECT_EQ(element.elementIndex, static_cast<int32_t>(e));
                        // Each element refers to the caller's whole node array, not to its own two
                        // nodes, so that array must stay alive as long as the discretization is
                        // used.
                        EXPECT_EQ(element.nodes.data(), nodes.data());
                        EXPECT_EQ(element.numNodes, 3);
                        const NdArray<float, 3>& a = nodes[e];
                        // The wrap matters only for the closing segment: e = 2 pairs node 2 with
                        // node 0.
                        const NdArray<float, 3>& b = nodes[(e + 1) % 3];
                        EXPECT_EQ(element.p0, a);
                        EXPECT_EQ(element.p1, b);
                        const NdArray<float, 3> edge = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
                        const float length = std::sqrt(edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2]);
                        float sum = 0.0f;
                        for (size_t q = 0; q < rule.weights.size(); ++q) {
                            const float share = rule.firstNodeShares[q];
                            for (int c = 0; c < 3; ++c) {
                                EXPECT_NEAR(element.quadraturePositions[q][c], share * a[c] + (1.0f - share) * b[c],
                                            1e-6f);
                            }
                            // The tangent is the unnormalized edge, the same at every point of a
                            // straight segment; its length is kept separately.
                            EXPECT_EQ(element.tangents[q], edge);
                            EXPECT_FLOAT_EQ(element.lengths[q], length);
                            // Weights on [0, 1] are scaled by the segment length: on the segment
                            // of length 5 the outer three-point weight becomes 0.2777778 * 5 =
                            // 1.3889.
                            EXPECT_FLOAT_EQ(element.quadratureWeights[q], rule.weights[q] * length);
                            sum += element.quadratureWeights[q];
                        }
                        EXPECT_NEAR(sum, length, 1e-6f * length);
                    }
                },
                fem.value);
        }
    }
}

TEST_F(SegmentDiscretizationTest, AnUnknownTypeIsReportedAndFallsBackToOnePoint) {
    auto& reports = RecordAssertions();
    const std::vector<NdArray<float, 3>> nodes = {{0, 0, 0}, {1, 0, 0}, {1, 1, 0}};
    // The value 3 lies just past the three types in the table above. The fallback still builds
    // both open segments, each with the one-point rule.
    const CFemSegmentDiscretization fem = MakeSegmentDiscretization(static_cast<SegmentElementType>(3), nodes, false);
    EXPECT_EQ(fem.value.index(), 0u);
    EXPECT_EQ(std::get<0>(fem.value).femElements.size(), 2u);
    // Must stop the test on a mismatch, since the next line reads the first report.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Invalid segment element type.");
}

} // namespace
} // namespace tarvo
