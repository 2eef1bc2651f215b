/*
 * Turns meshes and polylines into finite elements whose geometry is worked out once, at
 * construction: positions, normals or tangents, shape values and integration weights at each
 * quadrature point. Constant rule tables feed the element constructors, and the Make functions
 * loop over a mesh and pick the point count at run time through tables indexed by the element
 * type's value. Volume elements come first, since boundary elements are built from them and keep
 * pointers to them. Reference weights sum to the reference element's size (1/2 for a triangle, 1/6
 * for a tetrahedron), so a constructor only has to multiply by its Jacobian factor.
 */
#include "actor/tarvo_discretization.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <iterator>

#include "tarvo_core/geometry/model_validation.h"
#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/debug_inl.h"

#include "ecs/tarvo_ecs_registry.h"

namespace tarvo {
namespace {

// The symmetric rules are written by orbits in barycentric coordinates (l0, l1, l2) with weights
// that sum to 1; the tables below expand every orbit into its distinct permutations and scale
// the weights to the reference area 1/2.
struct Orbit {
    // The coordinate that stands alone. When exactly two of the three are equal, the equal pair
    // must be in b and c, because that is the only pair ExpandOrbits tests for.
    double a;
    double b;
    double c;
    // The weight of each point in the orbit, not of the orbit as a whole: three points of 1/3 make
    // up 1.
    double weight;
};

template <size_t N> struct Rule {
    std::array<TriangleQuadraturePoint, N> points{};
};

// N must equal the summed orbit sizes, 1 for three equal coordinates, 3 for two and 6 for none:
// the seven-point rule is 1 + 3 + 3. Too few points would leave trailing entries with zero weight,
// and too many would index past the array, which a constant expression rejects when compiling.
template <size_t N, size_t M> constexpr Rule<N> ExpandOrbits(const std::array<Orbit, M>& orbits) {
    Rule<N> rule;
    size_t k = 0;
    // Only l1 and l2 are stored, as xi and eta; l0 is what remains to 1. The factor 0.5 turns
    // weights that sum to 1 into weights that sum to the reference area.
    auto add = [&](double l1, double l2, double w) { rule.points[k++] = {l1, l2, 0.5 * w}; };
    for (const Orbit& o : orbits) {
        // Exact floating-point comparison works here because equal coordinates are written with
        // the same literal or the same constant.
        if (o.a == o.b && o.b == o.c) {
            add(o.b, o.c, o.weight);
        } else if (o.b == o.c) {
            // (a, b, b), (b, a, b), (b, b, a)
            add(o.b, o.b, o.weight);
            add(o.a, o.b, o.weight);
            add(o.b, o.a, o.weight);
        } else {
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

// Shared by all three coordinates of a centroid orbit, so that they compare exactly equal and give
// one point instead of several coinciding ones.
constexpr double kThird = 1.0 / 3.0;

constexpr Rule<1> kRule1 = ExpandOrbits<1>(std::array<Orbit, 1>{{{kThird, kThird, kThird, 1.0}}});
// Expands to the points (1/6, 1/6), (2/3, 1/6) and (1/6, 2/3), each with weight 0.5 * 1/3 = 1/6.
constexpr Rule<3> kRule3 =
    ExpandOrbits<3>(std::array<Orbit, 1>{{{2.0 / 3.0, 1.0 / 6.0, 1.0 / 6.0, 1.0 / 3.0}}});
constexpr Rule<6> kRule6 = ExpandOrbits<6>(std::array<Orbit, 2>{{
    {0.108103018168070, 0.445948490915965, 0.445948490915965, 0.223381589678011},
    {0.816847572980459, 0.091576213509771, 0.091576213509771, 0.109951743655322},
}});
// The weights check out as 0.225 + 3 * 0.132394 + 3 * 0.125939 = 1 before they are halved.
constexpr Rule<7> kRule7 = ExpandOrbits<7>(std::array<Orbit, 3>{{
    {kThird, kThird, kThird, 0.225},
    {0.059715871789770, 0.470142064105115, 0.470142064105115, 0.132394152788506},
    {0.797426985353087, 0.101286507323456, 0.101286507323456, 0.125939180544827},
}});
// The degree-6 and degree-8 rules are held as the single-precision values the boundary contact
// kernels were tuned with, in their point order (the contact response indexes points by it):
// (l1, l2, weight) per point, l0 = 1 - (l1 + l2) in single precision.
constexpr Rule<12> kRule12{{{
    {0.249286741f, 0.249286741f, 0.058393139f},
    {0.501426518f, 0.249286741f, 0.058393139f},
    {0.249286741f, 0.501426518f, 0.058393139f},
    {0.063089013f, 0.063089013f, 0.025422454f},
    {0.873821974f, 0.063089013f, 0.025422454f},
    {0.063089013f, 0.873821974f, 0.025422454f},
    {0.310352445f, 0.053145051f, 0.041425537f},
    {0.636502504f, 0.053145051f, 0.041425537f},
    {0.053145051f, 0.310352445f, 0.041425537f},
    {0.310352445f, 0.636502504f, 0.041425537f},
    {0.053145051f, 0.636502504f, 0.041425537f},
    {0.636502504f, 0.310352445f, 0.041425537f},
}}};
// Like the 12-point table, this one bypasses ExpandOrbits: its weights already sum to 1/2 and must
// not be halved again.
constexpr Rule<16> kRule16{{{
    {0.333333343f, 0.333333343f, 0.072157800f},
    {0.459292591f, 0.459292591f, 0.047545817f},
    {0.081414826f, 0.459292591f, 0.047545817f},
    {0.459292591f, 0.081414826f, 0.047545817f},
    {0.170569301f, 0.658861399f, 0.051608685f},
    {0.658861399f, 0.170569301f, 0.051608685f},
    {0.170569301f, 0.170569301f, 0.051608685f},
    {0.008394778f, 0.263112843f, 0.013615157f},
    {0.263112843f, 0.008394778f, 0.013615157f},
    {0.728492379f, 0.008394778f, 0.013615157f},
    {0.008394778f, 0.728492379f, 0.013615157f},
    {0.263112843f, 0.728492379f, 0.013615157f},
    {0.728492379f, 0.263112843f, 0.013615157f},
    {0.050547227f, 0.898905516f, 0.016229250f},
    {0.898905516f, 0.050547227f, 0.016229250f},
    {0.050547227f, 0.050547227f, 0.016229250f},
}}};

// The symmetric 4-point tetrahedron rule: (a, b, b, b) and permutations as barycentric
// coordinates of nodes 0 to 3, so reference coordinates (xi, eta, zeta) = coordinates of nodes 1
// to 3.
constexpr float kTetA = 0.5854101966249685f;
// kTetA + 3 * kTetB = 1, so the point listed as (b, b, b) is the one where node 0 has the
// coordinate a.
constexpr float kTetB = 0.1381966011250105f;
// Each entry holds xi, eta, zeta and then the weight. The weights of a rule sum to 1/6: here in
// one point, below as 4 * 1/24.
constexpr NdArray<float, 4> kTetRule1[] = {{0.25f, 0.25f, 0.25f, 1.0f / 6.0f}};
constexpr NdArray<float, 4> kTetRule4[] = {{kTetB, kTetB, kTetB, 1.0f / 24.0f},
                                           {kTetA, kTetB, kTetB, 1.0f / 24.0f},
                                           {kTetB, kTetA, kTetB, 1.0f / 24.0f},
                                           {kTetB, kTetB, kTetA, 1.0f / 24.0f}};

// The span points into the rule it is given, so that rule must outlive it. The callers pass
// namespace-scope constants, which last as long as the program.
template <size_t N> Span<const TriangleQuadraturePoint> AsSpan(const Rule<N>& rule) {
    return Span<const TriangleQuadraturePoint>(rule.points.data(), N);
}

using vec3::Cross;
// Quadrature points per element, by boundary element type.
constexpr int kPointsPerType[] = {1, 3, 6, 7, 12, 16};

template <int Q> SurfaceDiscretizationVariant MakeTriangles(const TriangularMesh& mesh) {
    const auto& coordinates = mesh.GetCoordinates();
    const auto& connectivity = mesh.GetElementConnectivity();
    const Span<const NdArray<float, 3>> nodes(coordinates.data(), coordinates.size());
    const Span<const int> triangles(connectivity.data(), connectivity.size());
    FemDiscretization<triangular::Pk2DElement<1, Q>> fem;
    const int count = static_cast<int>(connectivity.size() / 3);
    fem.femElements.reserve(static_cast<size_t>(count));
    for (int t = 0; t < count; ++t) {
        fem.femElements.emplace_back(t, nodes, triangles);
    }
    return SurfaceDiscretizationVariant(std::move(fem));
}

} // namespace

// Returns an empty span for a count without a rule. The element constructors index the result
// without checking it, so every Q they are instantiated with needs a case here.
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

// Rounds xi and eta to float first and takes l0 from the rounded sum, which is the
// single-precision order the 12- and 16-point tables are stated in. The point (2/3, 1/6) gives
// about (1/6, 2/3, 1/6).
NdArray<float, 3> GetBarycentricCoordinates(const TriangleQuadraturePoint& point) {
    const float l1 = static_cast<float>(point.xi);
    const float l2 = static_cast<float>(point.eta);
    return {1.0f - (l1 + l2), l1, l2};
}

// Returns an empty span for counts other than 1 and 4; Pk3DElement is instantiated for just those
// two, so its unchecked indexing stays in range.
Span<const NdArray<float, 4>> GetTetrahedronQuadratureRule(int numPoints) {
    switch (numPoints) {
    case 1:
        return Span<const NdArray<float, 4>>(kTetRule1, std::size(kTetRule1));
    case 4:
        return Span<const NdArray<float, 4>>(kTetRule4, std::size(kTetRule4));
    default:
        return {};
    }
}

// Returns 0 for a value outside the enumeration's range, which MakeSurfaceDiscretizationLite uses
// as its validity test. The unsigned cast makes a negative value large, so one comparison covers
// both ends.
int GetNumQuadraturePoints(ActorBoundaryElementType type) {
    const auto index = static_cast<uint32_t>(type);
    return index < std::size(kPointsPerType) ? kPointsPerType[index] : 0;
}

namespace triangular {

// Builds a flat triangle from its entry in the index list. For corners (0,0,0), (2,0,0), (0,3,0)
// the edge cross product is (0,0,6), so length is 6, area 3 and the normal +z; the one-point rule
// then gets the weight 0.5 * 6 = 3. The corner order decides which side the normal points to.
template <int Order, int Q>
Pk2DElement<Order, Q>::Pk2DElement(int32_t index, Span<const NdArray<float, 3>> nodePositions,
                                   Span<const int> triangles)
    : elementIndex(index), nodes(nodePositions), connectivity(triangles) {
    // The three indices of a triangle are stored in a row from 3 * index. Neither the triangle
    // index nor the node indices are range-checked here, so both must fit the spans.
    for (int k = 0; k < 3; ++k) {
        corners[k] = nodes[static_cast<size_t>(triangles[static_cast<size_t>(3 * index + k)])];
    }
    for (int i = 0; i < 3; ++i) {
        e1[i] = corners[1][i] - corners[0][i];
        e2[i] = corners[2][i] - corners[0][i];
    }
    const NdArray<float, 3> n = Cross(e1, e2);
    // The norm of the cross product is twice the area, which is also the Jacobian factor from the
    // reference triangle.
    length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
    area = 0.5f * length;
    // A triangle without area skips the division and leaves the normal unassigned; its area and
    // weights come out as zero.
    if (length > 0.0f) {
        normal = {n[0] / length, n[1] / length, n[2] / length};
    }
    const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
    for (int q = 0; q < Q; ++q) {
        const TriangleQuadraturePoint& p = rule[static_cast<size_t>(q)];
        const float xi = static_cast<float>(p.xi);
        const float eta = static_cast<float>(p.eta);
        for (int i = 0; i < 3; ++i) {
            // Corner 0 takes the weight 1 - xi - eta implicitly, since both edges start from it.
            quadraturePositions[q][i] = corners[0][i] + xi * e1[i] + eta * e2[i];
        }
        // Multiplied by length, not area: the rule's weights sum to 1/2, so the products sum to
        // the triangle's area up to rounding.
        quadratureWeights[q] = static_cast<float>(p.weight) * length;
    }
}

// The constructor template is defined in this source, so other sources can link only against the
// counts instantiated here. Another count also needs a quadrature rule, an entry in
// kPointsPerType, entries in the maker tables and its component registrations.
template struct Pk2DElement<1, 1>;
template struct Pk2DElement<1, 3>;
template struct Pk2DElement<1, 6>;
template struct Pk2DElement<1, 7>;
template struct Pk2DElement<1, 12>;
template struct Pk2DElement<1, 16>;

} // namespace triangular

namespace tetrahedral {
namespace {

using Mat3 = NdArray<NdArray<float, 3>, 3>;

// Gradients of 1 - xi - eta - zeta, xi, eta and zeta, in node order. They sum to zero, so a field
// with the same value at all four nodes has no gradient.
constexpr NdArray<NdArray<float, 3>, 4> kReferenceGradients = {
    {{-1.0f, -1.0f, -1.0f}, {1.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}, {0.0f, 0.0f, 1.0f}}};

// The reference outward normals of the local faces (unit length).
constexpr float kInvSqrt3 = 0.577350269f;
// The order must match the cases of TraceShapeValues: face 0 has zeta = 0, face 1 has eta = 0,
// face 2 has xi = 0, and face 3 is the slanted one, where xi + eta + zeta = 1.
constexpr NdArray<float, 3> kReferenceFaceNormals[4] = {
    {0.0f, 0.0f, -1.0f}, {0.0f, -1.0f, 0.0f}, {-1.0f, 0.0f, 0.0f}, {kInvSqrt3, kInvSqrt3, kInvSqrt3}};

// The cofactor matrix of m (det m times its inverse transpose).
Mat3 Cofactors(const Mat3& m) {
    Mat3 c;
    for (int i = 0; i < 3; ++i) {
        const int i1 = (i + 1) % 3;
        const int i2 = (i + 2) % 3;
        for (int j = 0; j < 3; ++j) {
            const int j1 = (j + 1) % 3;
            const int j2 = (j + 2) % 3;
            // The cyclic indices already carry the alternating sign of a cofactor. For i = 0, j =
            // 1 this is m[1][2] * m[2][0] - m[1][0] * m[2][2], so no separate sign factor may be
            // added.
            c[i][j] = m[i1][j1] * m[i2][j2] - m[i1][j2] * m[i2][j1];
        }
    }
    return c;
}

// J (columns x1 - x0, x2 - x0, x3 - x0), its determinant by cofactor expansion along the first
// row and its inverse; a zero determinant leaves the inverse zero.
void SetUpJacobian(const NdArray<NdArray<float, 3>, 4>& corners, Mat3& jacobian, Mat3& inverse, float& det) {
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) {
            jacobian[r][c] = corners[c + 1][r] - corners[0][r];
        }
    }
    const Mat3 cof = Cofactors(jacobian);
    det = jacobian[0][0] * cof[0][0] + jacobian[0][1] * cof[0][1] + jacobian[0][2] * cof[0][2];
    inverse = Mat3{};
    // Only an exact zero is caught. A negative determinant, from corners in mirrored order, goes
    // through with its sign.
    if (det != 0.0f) {
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) {
                // The indices are swapped because the inverse is the transposed cofactor matrix
                // divided by the determinant.
                inverse[r][c] = cof[c][r] / det;
            }
        }
    }
}

// The face's reference point and the parent's shape values at barycentric (l0, l1, l2).
NdArray<float, 4> TraceShapeValues(int face, const NdArray<float, 3>& l) {
    switch (face) {
    // The zero stands at the node that the face does not touch. The centroid point on face 1, for
    // example, gives (1/3, 1/3, 0, 1/3).
    case 0:
        return {l[0], l[1], l[2], 0.0f};
    case 1:
        return {l[0], l[1], 0.0f, l[2]};
    case 2:
        return {l[0], 0.0f, l[1], l[2]};
    default:
        // Face 3 lies opposite node 0, and l0 goes to node 3, so the reference point is (l1, l2,
        // l0). This case also takes any other number; the caller clamps to 0 to 3 first.
        return {0.0f, l[1], l[2], l[0]};
    }
}

} // namespace

// Builds a linear tetrahedron, whose Jacobian and shape gradients are constant over the element.
// Corners at the origin and at 2 along each axis give determinant 8, an inverse of 0.5 times the
// identity, a gradient of (-0.5, -0.5, -0.5) for node 0 and a measure of 8/6.
template <int Order, int Q>
Pk3DElement<Order, Q>::Pk3DElement(int32_t index, Span<const NdArray<float, 3>> nodePositions,
                                   Span<const NdArray<int, 4>> tets)
    : elementIndex(index), nodes(nodePositions), tetrahedra(tets) {
    const NdArray<int, 4>& tet = tetrahedra[static_cast<size_t>(index)];
    for (int a = 0; a < 4; ++a) {
        corners[a] = nodes[static_cast<size_t>(tet[a])];
    }
    referenceGradients = kReferenceGradients;
    // Must come before the gradient loop and the weights, which read the inverse and the
    // determinant. With a zero determinant the gradients and weights all become zero.
    SetUpJacobian(corners, jacobian, inverseJacobian, determinant);
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 3; ++i) {
            // (J^-T g)_i = sum_k J^-1[k][i] g_k
            shapeGradients[a][i] = inverseJacobian[0][i] * referenceGradients[a][0] +
                                   inverseJacobian[1][i] * referenceGradients[a][1] +
                                   inverseJacobian[2][i] * referenceGradients[a][2];
        }
    }
    const Span<const NdArray<float, 4>> rule = GetTetrahedronQuadratureRule(Q);
    for (int q = 0; q < Q; ++q) {
        const NdArray<float, 4>& point = rule[static_cast<size_t>(q)];
        referencePoints[q] = {point[0], point[1], point[2]};
        ruleWeights[q] = point[3];
        // Node 0 gets the remainder, so the four values sum to 1 and the positions below are
        // weighted means of the corners.
        shapeValues[q] = {1.0f - point[0] - point[1] - point[2], point[0], point[1], point[2]};
        for (int i = 0; i < 3; ++i) {
            quadraturePositions[q][i] = shapeValues[q][0] * corners[0][i] + shapeValues[q][1] * corners[1][i] +
                                        shapeValues[q][2] * corners[2][i] + shapeValues[q][3] * corners[3][i];
        }
        // The determinant's sign is kept, so positive weights require corners in positive
        // orientation. The weights sum to measure, since the rule's own sum is 1/6.
        weights[q] = determinant * ruleWeights[q];
    }
    measure = determinant * (1.0f / 6.0f);
}

template struct Pk3DElement<1, 1>;
template struct Pk3DElement<1, 4>;

// Builds one face of a tetrahedron as a boundary element that still carries shape values for all
// four parent nodes. It stores the parent's address, so the parent must stay at that address for
// as long as the pointer is used.
template <typename Parent, int Q>
Pk3DElementTrace<Parent, Q>::Pk3DElementTrace(int32_t index, const Parent& parentElement, int32_t localFace)
    : elementIndex(index), parent(&parentElement), parentLocalFace(localFace) {
    TARVO_ASSERT(localFace >= 0 && localFace < 4);
    // Keeps the table lookups below in range whatever the assertion does. The member
    // parentLocalFace holds the number as it was passed.
    const int face = std::clamp(localFace, 0, 3);
    // Reads the connectivity through the parent, so the index list that the parent was built over
    // must still be there.
    const NdArray<int, 4>& tet = parentElement.tetrahedra[static_cast<size_t>(parentElement.elementIndex)];
    for (int k = 0; k < 3; ++k) {
        faceNodes[k] = tet[TetrahedralMesh::kFaceNodes[face][k]];
    }
    corners = parentElement.corners;
    referenceGradients = kReferenceGradients;
    Mat3 jacobian;
    SetUpJacobian(corners, jacobian, inverseJacobian, determinant);
    // Nanson: n da = det J J^-T n_ref dA, and det J J^-T is the cofactor matrix.
    const Mat3 cof = Cofactors(jacobian);
    const NdArray<float, 3>& nRef = kReferenceFaceNormals[face];
    NdArray<float, 3> scaled;
    for (int i = 0; i < 3; ++i) {
        // The direction of this vector is the face normal, and its length is the ratio of real to
        // reference face area, because the reference normal has unit length.
        scaled[i] = cof[i][0] * nRef[0] + cof[i][1] * nRef[1] + cof[i][2] * nRef[2];
    }
    // A norm, so face weights are not negative even where the parent's volume weights are. The
    // direction does follow the determinant's sign: the normal points outward for a positively
    // oriented parent.
    const float length = std::sqrt(scaled[0] * scaled[0] + scaled[1] * scaled[1] + scaled[2] * scaled[2]);
    const NdArray<float, 3> normal =
        length > 0.0f ? NdArray<float, 3>{scaled[0] / length, scaled[1] / length, scaled[2] / length}
                      : NdArray<float, 3>{};
    // The rule's weights sum to 1/2; the reference face 3 has area sqrt(3)/2.
    const float faceScale = face == 3 ? 1.73205081f : 1.0f;
    const Span<const TriangleQuadraturePoint> rule = GetTriangleQuadratureRule(Q);
    for (int q = 0; q < Q; ++q) {
        const TriangleQuadraturePoint& point = rule[static_cast<size_t>(q)];
        shapeValues[q] = TraceShapeValues(face, GetBarycentricCoordinates(point));
        // For linear shape functions the values at nodes 1 to 3 are themselves xi, eta and zeta.
        referencePoints[q] = {shapeValues[q][1], shapeValues[q][2], shapeValues[q][3]};
        for (int i = 0; i < 3; ++i) {
            quadraturePositions[q][i] = shapeValues[q][0] * corners[0][i] + shapeValues[q][1] * corners[1][i] +
                                        shapeValues[q][2] * corners[2][i] + shapeValues[q][3] * corners[3][i];
        }
        // With corners at the origin and at 2 along each axis, length is 4 on every face. The
        // weights of face 0 then sum to 4 * 1/2 = 2, the area of a right triangle with legs 2. On
        // face 3 they sum to 4 * 1.732 / 2 = 3.46, the area of the slanted face.
        ruleWeights[q] = static_cast<float>(point.weight) * faceScale;
        normals[q] = normal;
        weights[q] = length * ruleWeights[q];
    }
}

// Traces are instantiated only for one-point parents, the volume type that MakeTraces takes. A
// linear parent's geometry is the same for either volume rule, and the face has its own rule.
template struct Pk3DElementTrace<Pk3DElement<1, 1>, 1>;
template struct Pk3DElementTrace<Pk3DElement<1, 1>, 3>;
template struct Pk3DElementTrace<Pk3DElement<1, 1>, 6>;
template struct Pk3DElementTrace<Pk3DElement<1, 1>, 7>;
template struct Pk3DElementTrace<Pk3DElement<1, 1>, 12>;
template struct Pk3DElementTrace<Pk3DElement<1, 1>, 16>;

} // namespace tetrahedral

namespace {

// Makes one trace per boundary face, in the mesh's face order, so elementIndex is a position in
// that list and not a tetrahedron index. Each trace points into volume.femElements, so that
// container must not reallocate or be destroyed while the traces are in use.
template <int Q>
BoundaryDiscretizationVariant MakeTraces(const TetrahedralMesh& mesh,
                                         const FemDiscretization<tetrahedral::Pk3DElement<1, 1>>& volume) {
    FemDiscretization<TraceElement<Q>> fem;
    const auto& faces = mesh.GetBoundaryFaces();
    fem.femElements.reserve(faces.size());
    for (size_t f = 0; f < faces.size(); ++f) {
        const auto element = static_cast<size_t>(faces[f].element);
        TARVO_ASSERT_MSG(element < volume.femElements.size(), "Inconsistent tetrahedral mesh and volume elements.");
        // A face whose tetrahedron is not in the volume yields an empty discretization, not a
        // partial one. A negative index becomes huge in the cast and is caught here as well.
        if (element >= volume.femElements.size()) {
            return BoundaryDiscretizationVariant(FemDiscretization<TraceElement<Q>>{});
        }
        fem.femElements.emplace_back(static_cast<int32_t>(f), volume.femElements[element], faces[f].face);
    }
    return BoundaryDiscretizationVariant(std::move(fem));
}

} // namespace

namespace segment {

// Builds the straight segment from node index to the next one. It needs the whole polyline and not
// just two nodes, since the last segment of a closed loop returns to the start.
template <int Order, int Q>
Pk1DElement<Order, Q>::Pk1DElement(int32_t index, Span<const NdArray<float, 3>> nodePositions)
    : elementIndex(index), nodes(nodePositions), numNodes(static_cast<int32_t>(nodePositions.size())) {
    p0 = nodes[static_cast<size_t>(index)];
    // In a loop of 4 nodes, element 3 joins node 3 to node (3 + 1) % 4 = 0. For any lower index
    // the modulo changes nothing. The node span must not be empty, or this divides by zero.
    p1 = nodes[static_cast<size_t>((index + 1) % numNodes)];
    const NdArray<float, 3> edge = {p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2]};
    const float length = std::sqrt(edge[0] * edge[0] + edge[1] * edge[1] + edge[2] * edge[2]);
    for (int q = 0; q < Q; ++q) {
        const float shape0 = GaussRule<Q>::firstNodeShape[q];
        // Taken as the remainder so that both shape values sum to 1 and the point lies on the
        // segment's line.
        const float shape1 = 1.0f - shape0;
        for (int i = 0; i < 3; ++i) {
            quadraturePositions[q][i] = shape0 * p0[i] + shape1 * p1[i];
        }
        // The full edge vector, not a unit tangent: its norm is the value in lengths, so code that
        // needs a direction has to divide by it. Both are the same at each point because the
        // segment is straight.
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

// Builds the volume elements in mesh order, so an element's position equals its tetrahedron index.
// MakeTraces depends on this when it looks up a face's parent by that index.
template <int Q> FemDiscretization<tetrahedral::Pk3DElement<1, Q>> MakeTetrahedralDiscretization(const TetrahedralMesh& mesh) {
    const auto& coordinates = mesh.GetCoordinates();
    const auto& connectivity = mesh.GetElementConnectivity();
    const Span<const NdArray<float, 3>> nodes(coordinates.data(), coordinates.size());
    // Guards the cast below, which reads the flat index array in groups of four and would go wrong
    // if the array type had padding.
    static_assert(sizeof(NdArray<int, 4>) == 4 * sizeof(int));
    const Span<const NdArray<int, 4>> tets(reinterpret_cast<const NdArray<int, 4>*>(connectivity.data()),
                                           connectivity.size() / 4);
    FemDiscretization<tetrahedral::Pk3DElement<1, Q>> fem;
    fem.femElements.reserve(tets.size());
    for (size_t e = 0; e < tets.size(); ++e) {
        fem.femElements.emplace_back(static_cast<int32_t>(e), nodes, tets);
    }
    return fem;
}

template FemDiscretization<tetrahedral::Pk3DElement<1, 1>> MakeTetrahedralDiscretization<1>(const TetrahedralMesh&);
template FemDiscretization<tetrahedral::Pk3DElement<1, 4>> MakeTetrahedralDiscretization<4>(const TetrahedralMesh&);

// Picks the trace type for the requested point count; type value 4, for example, selects 12
// points. The volume must come from the same mesh and must outlive the result, which refers to its
// elements.
CFemBoundaryDiscretization MakeBoundaryDiscretization(ActorBoundaryElementType type, const TetrahedralMesh& mesh,
                                                      const FemDiscretization<tetrahedral::Pk3DElement<1, 1>>& volume) {
    // Indexed by the type's value, which is also the variant's alternative.
    using Maker = BoundaryDiscretizationVariant (*)(const TetrahedralMesh&,
                                                    const FemDiscretization<tetrahedral::Pk3DElement<1, 1>>&);
    static constexpr Maker kMakers[] = {&MakeTraces<1>, &MakeTraces<3>,  &MakeTraces<6>,
                                        &MakeTraces<7>, &MakeTraces<12>, &MakeTraces<16>};
    // The unsigned cast lets the single upper bound below reject negative values too.
    const auto index = static_cast<uint32_t>(type);
    CFemBoundaryDiscretization out;
    if (index < std::size(kMakers)) {
        out.value = kMakers[index](mesh, volume);
    } else {
        TARVO_ASSERT_MSG(false, "Invalid boundary element type.");
        // If execution continues past the assertion, the caller still gets a usable one-point
        // discretization.
        out.value = MakeTraces<1>(mesh, volume);
    }
    return out;
}

// Selects 1, 2 or 3 Gauss points for the type values 0, 1 and 2. An invalid type falls back to one
// point after the assertion.
CFemSegmentDiscretization MakeSegmentDiscretization(SegmentElementType type, Span<const NdArray<float, 3>> nodes,
                                                    bool isClosedLoop) {
    // Indexed by the type's value, which is also the variant's alternative.
    using Maker = SegmentDiscretizationVariant (*)(Span<const NdArray<float, 3>>, bool);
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
    // Tests the member, because the parameter has been moved from by now and is null.
    TARVO_ASSERT(mesh != nullptr);
}

CVisualMesh::CVisualMesh(std::shared_ptr<const TriangularMesh> visual,
                         std::shared_ptr<const MeshEmbedding> visualEmbedding)
    : mesh(std::move(visual)), embedding(std::move(visualEmbedding)) {
    // Only the mesh is required; a null embedding is accepted here.
    TARVO_ASSERT(mesh != nullptr);
}

// The counterpart of MakeBoundaryDiscretization for a plain triangle mesh: there is no volume
// element behind it, so the elements carry triangle geometry only.
CFemSurfaceDiscretization MakeSurfaceDiscretization(ActorBoundaryElementType type, const TriangularMesh& mesh) {
    // Indexed by the type's value, which is also the variant's alternative.
    using Maker = SurfaceDiscretizationVariant (*)(const TriangularMesh&);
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

// Records the mesh arrays, the triangle count and the element type without computing any element
// geometry. Unlike MakeSurfaceDiscretization, an invalid type returns the default-constructed
// value instead of falling back to one point.
CFemSurfaceDiscretizationLite MakeSurfaceDiscretizationLite(ActorBoundaryElementType type,
                                                            const TriangularMesh& mesh) {
    CFemSurfaceDiscretizationLite out;
    if (GetNumQuadraturePoints(type) == 0) {
        TARVO_ASSERT_MSG(false, "Invalid surface element type.");
        return out;
    }
    const auto& coordinates = mesh.GetCoordinates();
    const auto& connectivity = mesh.GetElementConnectivity();
    out.nodes = Span<const NdArray<float, 3>>(coordinates.data(), coordinates.size());
    out.connectivity = Span<const int>(connectivity.data(), connectivity.size());
    // Whole triangles only: integer division drops indices left over after the last group of
    // three.
    out.numTriangles = static_cast<int32_t>(connectivity.size() / 3);
    out.elementType = type;
    return out;
}

int GetNumElements(const CFemSurfaceDiscretization& discretization) {
    return std::visit([](const auto& fem) { return static_cast<int>(fem.femElements.size()); }, discretization.value);
}

// Reads the count from the element type held in the variant, not from an element, so it also works
// when the discretization is empty.
int GetNumQuadraturePointsPerElement(const CFemSurfaceDiscretization& discretization) {
    return std::visit(
        [](const auto& fem) {
            using Element = typename std::decay_t<decltype(fem)>::ElementType;
            return Element::kNumQuadraturePoints;
        },
        discretization.value);
}

namespace discretization {

// Registers the element containers both on their own, once per point count, and wrapped in the
// variant components. The lists of counts here must keep up with the explicit instantiations
// above.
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
