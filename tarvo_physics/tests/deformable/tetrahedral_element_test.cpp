/*
 * Checks the triangle and tetrahedron quadrature rules, the linear tetrahedral volume elements and
 * the traces of those elements on their faces. The small vector helpers and OneTet let the tests
 * work out volumes, areas and normals on their own and compare them with what the elements hold.
 * Rules are tested first, then volume elements, then traces, which are built from a volume element
 * as parent. The last test joins them on a whole mesh: volume discretization first, boundary
 * discretization from it after. Random shapes come from seeded generators.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "tarvo_core/geometry/mesh_generators.h"
#include "tarvo_core/geometry/tetrahedral_mesh.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

#include "actor/tarvo_discretization.h"

namespace tarvo {
namespace {

using tetrahedral::Pk3DElement;
using Vec3 = NdArray<float, 3>;

Vec3 Sub(const Vec3& a, const Vec3& b) {
    return {a[0] - b[0], a[1] - b[1], a[2] - b[2]};
}
Vec3 Cross(const Vec3& a, const Vec3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
float Dot(const Vec3& a, const Vec3& b) {
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// One tetrahedron's elements over its own four nodes.
struct OneTet {
    // The order of the nodes matters: exchanging two of them negates the element's determinant,
    // measure and weights.
    std::vector<Vec3> nodes;
    // Local node a of the element is nodes[a], so tests can index nodes with the element's own
    // local numbers.
    std::vector<NdArray<int, 4>> tets = {{0, 1, 2, 3}};
    // The spans view this object's vectors, so the OneTet has to be alive, with its four nodes
    // filled in, when the element is built.
    template <int Q> Pk3DElement<1, Q> Element() const {
        return Pk3DElement<1, Q>(0, Span<const Vec3>(nodes.data(), nodes.size()),
                                 Span<const NdArray<int, 4>>(tets.data(), tets.size()));
    }
};

// A positively oriented random tetrahedron of moderate shape.
OneTet RandomTet(std::mt19937& rng) {
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    // Draws again until a shape passes; a rejected draw leaves nothing behind, since t is made
    // afresh on each turn.
    for (;;) {
        OneTet t;
        for (int a = 0; a < 4; ++a) {
            t.nodes.push_back({u(rng), u(rng), u(rng)});
        }
        // Triple product of the three edges from node 0, six times the signed volume.
        const float det = Dot(Sub(t.nodes[1], t.nodes[0]), Cross(Sub(t.nodes[2], t.nodes[0]), Sub(t.nodes[3], t.nodes[0])));
        // A volume under 0.05 / 6, about 0.0083, is rejected. Near-flat shapes have huge
        // gradients, and the absolute tolerances of the tests below would then fail on rounding
        // alone.
        if (std::abs(det) < 0.05f) {
            continue;
        }
        // Exchanging two nodes negates the triple product, so a draw with -0.4 is returned with
        // 0.4, up to rounding.
        if (det < 0.0f) {
            std::swap(t.nodes[1], t.nodes[2]);
        }
        return t;
    }
}

// The published 12- and 16-point rows (l0, l1, l2, weight), held in single precision.
constexpr float kRows12[12][4] = {
    {0.501426518f, 0.249286741f, 0.249286741f, 0.058393139f}, {0.249286771f, 0.501426518f, 0.249286741f, 0.058393139f},
    {0.249286771f, 0.249286741f, 0.501426518f, 0.058393139f}, {0.873821974f, 0.063089013f, 0.063089013f, 0.025422454f},
    {0.063089013f, 0.873821974f, 0.063089013f, 0.025422454f}, {0.063089013f, 0.063089013f, 0.873821974f, 0.025422454f},
    {0.636502504f, 0.310352445f, 0.053145051f, 0.041425537f}, {0.310352445f, 0.636502504f, 0.053145051f, 0.041425537f},
    {0.636502504f, 0.053145051f, 0.310352445f, 0.041425537f}, {0.053145051f, 0.310352445f, 0.636502504f, 0.041425537f},
    {0.310352445f, 0.053145051f, 0.636502504f, 0.041425537f}, {0.053145051f, 0.636502504f, 0.310352445f, 0.041425537f},
};
// Entries that look equal can differ in their last bits, as 0.333333313 beside 0.333333343 in the
// first row. Rounding them to one value would break the comparison, which is by bits.
constexpr float kRows16[16][4] = {
    {0.333333313f, 0.333333343f, 0.333333343f, 0.072157800f}, {0.081414819f, 0.459292591f, 0.459292591f, 0.047545817f},
    {0.459292591f, 0.081414826f, 0.459292591f, 0.047545817f}, {0.459292591f, 0.459292591f, 0.081414826f, 0.047545817f},
    {0.170569301f, 0.170569301f, 0.658861399f, 0.051608685f}, {0.170569301f, 0.658861399f, 0.170569301f, 0.051608685f},
    {0.658861399f, 0.170569301f, 0.170569301f, 0.051608685f}, {0.728492379f, 0.008394778f, 0.263112843f, 0.013615157f},
    {0.728492379f, 0.263112843f, 0.008394778f, 0.013615157f}, {0.263112843f, 0.728492379f, 0.008394778f, 0.013615157f},
    {0.263112843f, 0.008394778f, 0.728492379f, 0.013615157f}, {0.008394778f, 0.263112843f, 0.728492379f, 0.013615157f},
    {0.008394778f, 0.728492379f, 0.263112843f, 0.013615157f}, {0.050547242f, 0.050547227f, 0.898905516f, 0.016229250f},
    {0.050547242f, 0.898905516f, 0.050547227f, 0.016229250f}, {0.898905516f, 0.050547227f, 0.050547227f, 0.016229250f},
};

// Stricter than ==: 0.0f and -0.0f count as different, and a NaN matches a NaN of the same bits.
bool SameBits(float a, float b) {
    return std::memcmp(&a, &b, sizeof(float)) == 0;
}

// N is deduced from the table and Q is given by the caller, so the static_assert rejects a table
// passed with the wrong point count at compile time.
template <int Q, size_t N> void ExpectRowsBitForBit(const float (&rows)[N][4]) {
    static_assert(N == Q);
    const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
    // A wrong size ends this helper before the loop indexes the rule; the calling test still goes
    // on to its next table.
    ASSERT_EQ(rule.size(), N);
    // The trace on face 0 of the reference tetrahedron carries (l0, l1, l2, 0) and the weight.
    OneTet reference{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    // A one-point parent serves for any Q, because the trace's points come from its own face rule.
    const Pk3DElement<1, 1> parent = reference.Element<1>();
    const TraceElement<Q> trace(0, parent, 0);
    for (size_t i = 0; i < N; ++i) {
        const NdArray<float, 3> l = GetBarycentricCoordinates(rule[i]);
        // Nodes 0, 1 and 2 span face 0, so their shape values at a face point are the barycentric
        // coordinates themselves and must keep their bits.
        for (int k = 0; k < 3; ++k) {
            EXPECT_TRUE(SameBits(l[k], rows[i][k])) << Q << " points, row " << i << " l" << k << ": " << l[k];
            EXPECT_TRUE(SameBits(trace.shapeValues[i][k], rows[i][k])) << Q << " points, trace row " << i;
        }
        // The cast brings the weight to the table's single precision before the bits are compared.
        EXPECT_TRUE(SameBits(static_cast<float>(rule[i].weight), rows[i][3])) << Q << " points, row " << i;
        EXPECT_TRUE(SameBits(trace.ruleWeights[i], rows[i][3])) << Q << " points, trace row " << i;
        // Node 3 lies off face 0, so its shape function vanishes there, exactly and not just to
        // rounding.
        EXPECT_EQ(trace.shapeValues[i][3], 0.0f);
    }
}

TEST(QuadratureRuleTest, HighOrderRowsAreThePublishedSinglePrecisionValues) {
    ExpectRowsBitForBit<12>(kRows12);
    ExpectRowsBitForBit<16>(kRows16);
}

TEST(QuadratureRuleTest, WeightsSumToTheReferenceMeasures) {
    // The weights carry the area of the reference triangle, 1/2, and are not normalized to one.
    for (const int q : {1, 3, 6, 7, 12, 16}) {
        double sum = 0.0;
        for (const TriangleQuadraturePoint& p : GetTriangleQuadratureRule(q)) {
            sum += p.weight;
        }
        EXPECT_NEAR(sum, 0.5, 1e-7) << q;
    }
    // Each row is a point followed by its weight in p[3].
    for (const int q : {1, 4}) {
        // Over the reference tetrahedron: 1/6, xi 1/24, and (four points only) xi^2 1/60, xi eta 1/120.
        double sum = 0.0, first = 0.0, square = 0.0, mixed = 0.0;
        for (const NdArray<float, 4>& p : GetTetrahedronQuadratureRule(q)) {
            sum += p[3];
            first += p[3] * p[0];
            square += p[3] * p[0] * p[0];
            mixed += p[3] * p[0] * p[1];
        }
        EXPECT_NEAR(sum, 1.0 / 6.0, 1e-7) << q;
        EXPECT_NEAR(first, 1.0 / 24.0, 1e-7) << q;
        // One point at the centroid cannot integrate a square: it gives 1/6 * 1/16 = 1/96 where
        // the integral is 1/60. The quadratic moments are therefore asked of the four-point rule
        // alone.
        if (q == 4) {
            EXPECT_NEAR(square, 1.0 / 60.0, 1e-7);
            EXPECT_NEAR(mixed, 1.0 / 120.0, 1e-7);
        }
    }
    // A point count without a rule gives an empty span, which callers can detect by its size.
    EXPECT_EQ(GetTetrahedronQuadratureRule(2).size(), 0u);
}

TEST(TetrahedralElementTest, ReferenceAndSwappedTetrahedra) {
    OneTet reference{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const Pk3DElement<1, 1> e = reference.Element<1>();
    EXPECT_FLOAT_EQ(e.determinant, 1.0f);
    EXPECT_FLOAT_EQ(e.measure, 1.0f / 6.0f);
    EXPECT_FLOAT_EQ(e.weights[0], 1.0f / 6.0f);
    // The edges from node 0 are the coordinate axes, so the Jacobian and its inverse are the
    // identity with no rounding, and exact equality can be asked.
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(e.jacobian[r][c], r == c ? 1.0f : 0.0f);
            EXPECT_EQ(e.inverseJacobian[r][c], r == c ? 1.0f : 0.0f);
        }
    }
    // The single point is the centroid, where the four shape functions are equal. With an identity
    // Jacobian the physical gradients are the reference ones.
    for (int a = 0; a < 4; ++a) {
        EXPECT_EQ(e.shapeValues[0][a], 0.25f);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(e.shapeGradients[a][i], e.referenceGradients[a][i]);
        }
    }
    // The shape function of node 0 is 1 - x - y - z, hence -1 in each direction.
    EXPECT_EQ(e.referenceGradients[0], (Vec3{-1, -1, -1}));
    EXPECT_EQ(e.quadraturePositions[0], (Vec3{0.25f, 0.25f, 0.25f}));

    // Swapping two vertices flips the determinant, the measure and the weight.
    OneTet swapped{{{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 1}}};
    const Pk3DElement<1, 1> s = swapped.Element<1>();
    EXPECT_FLOAT_EQ(s.determinant, -1.0f);
    EXPECT_FLOAT_EQ(s.measure, -1.0f / 6.0f);
    EXPECT_FLOAT_EQ(s.weights[0], -1.0f / 6.0f);

    // A flat tetrahedron divides by nothing.
    OneTet flat{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}}};
    // All four nodes lie in z = 0, so the determinant is exactly zero. The gradients then have to
    // be zeros, where a plain inverse would give infinities or NaN.
    const Pk3DElement<1, 4> f = flat.Element<4>();
    EXPECT_EQ(f.determinant, 0.0f);
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(f.shapeGradients[a][i], 0.0f);
        }
    }
}

TEST(TetrahedralElementTest, PartitionOfUnityAndPhysicalGradientsOnRandomTetrahedra) {
    // The fixed seed repeats the same shapes from run to run, so a failing trial can be
    // reproduced.
    std::mt19937 rng(7);
    for (int trial = 0; trial < 200; ++trial) {
        const OneTet t = RandomTet(rng);
        const Pk3DElement<1, 1> one = t.Element<1>();
        const Pk3DElement<1, 4> four = t.Element<4>();
        Vec3 gradientSum{};
        // The shape functions sum to one everywhere, so their gradients must cancel.
        for (int a = 0; a < 4; ++a) {
            for (int i = 0; i < 3; ++i) {
                gradientSum[i] += one.shapeGradients[a][i];
            }
            // grad N_a . (x_b - x_0) = delta_ab - delta_a0: the gradients are those of the
            // barycentric coordinates of the physical tetrahedron.
            for (int b = 1; b < 4; ++b) {
                // For b = 2 this is 1 when a = 2, -1 when a = 0 and 0 otherwise: along the edge
                // from node 0 to node 2, one function rises from 0 to 1 while that of node 0 falls
                // from 1 to 0.
                const float expected = float(a == b) - float(a == 0);
                EXPECT_NEAR(Dot(one.shapeGradients[a], Sub(t.nodes[b], t.nodes[0])), expected, 1e-4f);
            }
        }
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(gradientSum[i], 0.0f, 1e-4f);
        }
        float weightSum = 0.0f;
        for (int q = 0; q < 4; ++q) {
            EXPECT_NEAR(four.shapeValues[q][0] + four.shapeValues[q][1] + four.shapeValues[q][2] + four.shapeValues[q][3],
                        1.0f, 1e-6f);
            weightSum += four.weights[q];
        }
        // Both rules share out the same volume: the four weights add up to what the one-point
        // element holds in a single weight.
        EXPECT_NEAR(weightSum, one.weights[0], 1e-6f);
        EXPECT_NEAR(one.shapeValues[0][0] + one.shapeValues[0][1] + one.shapeValues[0][2] + one.shapeValues[0][3], 1.0f,
                    1e-6f);
    }
}

TEST(TetrahedralElementTest, OnePointWeightsAreTheMeshVolumes) {
    auto data = UniformCubeTetMeshData({3, 2, 2}, {0.6f, 0.4f, 0.5f});
    const TetrahedralMesh mesh(Span<const Vec3>(data.first.data(), data.first.size()),
                               Span<const NdArray<int, 4>>(data.second.data(), data.second.size()));
    const auto one = MakeTetrahedralDiscretization<1>(mesh);
    const auto four = MakeTetrahedralDiscretization<4>(mesh);
    // The loop below indexes the elements and the mesh volumes together, so a wrong count has to
    // stop the test here.
    ASSERT_EQ(one.femElements.size(), data.second.size());
    ASSERT_EQ(four.femElements.size(), data.second.size());
    float total = 0.0f;
    for (size_t e = 0; e < one.femElements.size(); ++e) {
        // Elements keep the order of the mesh's tetrahedra, which lets a volume be looked up by
        // element index.
        EXPECT_EQ(one.femElements[e].elementIndex, static_cast<int32_t>(e));
        EXPECT_NEAR(one.femElements[e].weights[0], mesh.GetElementVolumes()[e], 1e-7f) << e;
        total += one.femElements[e].weights[0];
    }
    // Looser than the check per element, since the rounding of all the terms adds up in a
    // single-precision total.
    EXPECT_NEAR(total, mesh.GetTotalVolume(), 1e-5f);
}

// The complete homogeneous polynomial of degree k in three values: the sum of u0^a u1^b u2^c
// over a + b + c = k.
double CompleteHomogeneous(int k, const double u[3]) {
    double sum = 0.0;
    for (int a = 0; a <= k; ++a) {
        for (int b = 0; a + b <= k; ++b) {
            // The third exponent is what a and b leave of k. For k = 1 the sum is u0 + u1 + u2,
            // for k = 2 it has six terms. A zero value is fine, as std::pow(0, 0) is 1.
            sum += std::pow(u[0], a) * std::pow(u[1], b) * std::pow(u[2], k - a - b);
        }
    }
    return sum;
}

// Tests a Q-point face rule on the four faces of t, with `degree` as the power the rule must
// integrate exactly.
template <int Q> void ExpectTraceRule(const OneTet& t, int degree) {
    const Pk3DElement<1, 1> parent = t.Element<1>();
    // No component is zero, so an error in any coordinate of the quadrature points shows in the
    // integral.
    const Vec3 direction = {0.6f, -0.3f, 0.74f};
    for (int face = 0; face < 4; ++face) {
        const TraceElement<Q> trace(face, parent, face);
        const Vec3& x0 = t.nodes[TetrahedralMesh::kFaceNodes[face][0]];
        const Vec3& x1 = t.nodes[TetrahedralMesh::kFaceNodes[face][1]];
        const Vec3& x2 = t.nodes[TetrahedralMesh::kFaceNodes[face][2]];
        const Vec3 cross = Cross(Sub(x1, x0), Sub(x2, x0));
        const float area = 0.5f * std::sqrt(Dot(cross, cross));
        // The outward side: away from the node off the face.
        const Vec3& off = t.nodes[3 - face];
        // Face 0 leaves out node 3 and face 3 leaves out node 0, hence 3 - face. The vector from
        // that node to the face's centroid points out of the tetrahedron, so an outward normal has
        // a positive product with it.
        const Vec3 centroid = {(x0[0] + x1[0] + x2[0]) / 3, (x0[1] + x1[1] + x2[1]) / 3, (x0[2] + x1[2] + x2[2]) / 3};
        float weightSum = 0.0f;
        for (int q = 0; q < Q; ++q) {
            weightSum += trace.weights[q];
            EXPECT_NEAR(Dot(trace.normals[q], trace.normals[q]), 1.0f, 1e-5f);
            EXPECT_GT(Dot(trace.normals[q], Sub(centroid, off)), 0.0f) << "face " << face;
            // Normal to two edges that are not parallel means normal to the whole face.
            EXPECT_NEAR(Dot(trace.normals[q], Sub(x1, x0)), 0.0f, 1e-4f);
            EXPECT_NEAR(Dot(trace.normals[q], Sub(x2, x0)), 0.0f, 1e-4f);
            EXPECT_EQ(trace.shapeValues[q][3 - face], 0.0f);
            EXPECT_NEAR(trace.shapeValues[q][0] + trace.shapeValues[q][1] + trace.shapeValues[q][2] +
                            trace.shapeValues[q][3],
                        1.0f, 1e-6f);
        }
        // The tolerance is relative to the area. A failure returns here, because the integral
        // below means nothing with wrong weights.
        ASSERT_NEAR(weightSum, area, 1e-5f * area) << Q << " points, face " << face;
        // (d . x)^k over the face: 2 A h_k(d . x0, d . x1, d . x2) / ((k + 1) (k + 2)).
        const double u[3] = {Dot(direction, x0), Dot(direction, x1), Dot(direction, x2)};
        // For degree 1 this is 2 A (u0 + u1 + u2) / 6, the area times the mean of the three vertex
        // values.
        const double exact = 2.0 * area * CompleteHomogeneous(degree, u) / ((degree + 1.0) * (degree + 2.0));
        double sum = 0.0;
        for (int q = 0; q < Q; ++q) {
            // The power and the sum are taken in double, so the error left comes mostly from the
            // single-precision points and weights.
            sum += trace.weights[q] * std::pow(double(Dot(direction, trace.quadraturePositions[q])), degree);
        }
        // The area term keeps the tolerance above zero where positive and negative parts of the
        // integrand cancel and the exact value is near zero.
        EXPECT_NEAR(sum, exact, 1e-5 * (std::abs(exact) + area)) << Q << " points, face " << face;
        EXPECT_EQ(trace.GetParentElementIndex(), 0);
        EXPECT_EQ(trace.faceNodes[0], TetrahedralMesh::kFaceNodes[face][0]);
    }
}

TEST(TraceElementTest, RulesIntegrateTheirDegreeAndWeightsGiveOutwardAreas) {
    std::mt19937 rng(11);
    for (int trial = 0; trial < 1000; ++trial) {
        const OneTet t = RandomTet(rng);
        SCOPED_TRACE(trial);
        // The second argument is the degree each rule has to reach: 1, 2, 4, 5, 6 and 8 for 1, 3,
        // 6, 7, 12 and 16 points.
        ExpectTraceRule<1>(t, 1);
        ExpectTraceRule<3>(t, 2);
        ExpectTraceRule<6>(t, 4);
        ExpectTraceRule<7>(t, 5);
        ExpectTraceRule<12>(t, 6);
        ExpectTraceRule<16>(t, 8);
        // Stops at the first failing shape; otherwise one broken rule could report a thousand
        // times over.
        if (::testing::Test::HasFailure()) {
            break;
        }
    }
}

TEST(TraceElementTest, OnePointTracesOfTheReferenceTetrahedron) {
    OneTet reference{{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    const Pk3DElement<1, 1> parent = reference.Element<1>();
    const float third = 1.0f / 3.0f;
    // Centroids of the faces in face order: face 0 holds nodes 0, 1 and 2, so its point is (1/3,
    // 1/3, 0).
    const Vec3 points[4] = {{third, third, 0}, {third, 0, third}, {0, third, third}, {third, third, third}};
    // The three faces in the coordinate planes have area 1/2. The slanted one has sides of sqrt(2)
    // and area sqrt(3)/2 = 0.8660254, so the rule weight of a trace includes the stretch of its
    // reference face.
    const float weights[4] = {0.5f, 0.5f, 0.5f, 0.8660254f};
    for (int face = 0; face < 4; ++face) {
        const TraceElement<1> trace(face, parent, face);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(trace.referencePoints[0][i], points[face][i], 1e-7f) << face;
        }
        EXPECT_NEAR(trace.ruleWeights[0], weights[face], 1e-6f);
    }
}

class BoundaryDiscretizationTest : public testing::LogCaptureTest {};

TEST_F(BoundaryDiscretizationTest, OneTracePerBoundaryFaceInBoundaryMeshOrder) {
    auto data = UniformCubeTetMeshData({2, 2, 2}, {1.0f, 1.0f, 1.0f});
    const TetrahedralMesh mesh(Span<const Vec3>(data.first.data(), data.first.size()),
                               Span<const NdArray<int, 4>>(data.second.data(), data.second.size()));
    const auto volume = MakeTetrahedralDiscretization<1>(mesh);
    const CFemBoundaryDiscretization boundary =
        MakeBoundaryDiscretization(ActorBoundaryElementType::P1Q3, mesh, volume);
    // Alternative 1 holds the three-point traces. Asserting it first matters because std::get
    // throws on any other alternative.
    ASSERT_EQ(boundary.value.index(), 1u);
    const auto& traces = std::get<1>(boundary.value).femElements;
    const auto& triangles = mesh.GetBoundaryMesh()->GetElementConnectivity();
    // The connectivity is a flat list of node numbers, three per boundary triangle.
    ASSERT_EQ(traces.size() * 3, triangles.size());
    float area = 0.0f;
    for (size_t f = 0; f < traces.size(); ++f) {
        // Trace f and boundary face f must name the same tetrahedron; this is the order that code
        // pairing the two lists relies on.
        EXPECT_EQ(traces[f].GetParentElementIndex(), mesh.GetBoundaryFaces()[f].element);
        // The same three nodes as the boundary triangle.
        std::vector<int> a(traces[f].faceNodes.begin(), traces[f].faceNodes.end());
        std::vector<int> b(triangles.begin() + 3 * f, triangles.begin() + 3 * f + 3);
        // The two lists may start from different nodes or wind differently, so the triples are
        // compared as sets.
        std::sort(a.begin(), a.end());
        std::sort(b.begin(), b.end());
        EXPECT_EQ(a, b) << f;
        for (int q = 0; q < 3; ++q) {
            area += traces[f].weights[q];
        }
    }
    // Surface of the unit cube, six faces of area 1.
    EXPECT_NEAR(area, 6.0f, 1e-5f);

    // Recording is set up before the bad call, so the assertion it raises ends up in the list read
    // below.
    auto& reports = testing::RecordAssertions();
    // A value with no matching element type raises one assertion and returns the variant in its
    // first alternative, with no traces built.
    const CFemBoundaryDiscretization bad = MakeBoundaryDiscretization(static_cast<ActorBoundaryElementType>(9), mesh, volume);
    EXPECT_EQ(bad.value.index(), 0u);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "Invalid boundary element type.");
}

} // namespace
} // namespace tarvo
