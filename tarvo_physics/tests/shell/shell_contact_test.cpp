/*
 * Checks that the shell contact operator turns per-sample contact responses into element energies,
 * nodal gradients and Hessians. Each operator test builds the two-triangle Surface, takes its
 * elements for one quadrature rule, plants a single touching sample through OnePoint and runs the
 * eight-lane operator on a batch of triangle ids. Expected values come from the touching sample's
 * quadrature weight and barycentric coordinates. The last test looks at which discretization a
 * boundary element type selects.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "tarvo_core/geometry/triangular_mesh.h"

#include "contact/tarvo_contact.h"
#include "actor/tarvo_discretization.h"
#include "shell/tarvo_shell_contact.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Lanes = Simd<float, 8>;

// Two triangles of a unit square, as a contact surface of every rule.
struct Surface {
    Surface() {
        const std::vector<Vec3> nodes = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0}};
        const std::vector<NdArray<int, 3>> triangles = {{0, 1, 2}, {2, 1, 3}};
        mesh = std::make_shared<TriangularMesh>(Span<const Vec3>(nodes.data(), nodes.size()),
                                                Span<const NdArray<int, 3>>(triangles.data(), triangles.size()));
    }
    // Any Q other than 1 or 3 asks for P1Q6. std::get throws when the variant holds another
    // alternative, so a rule mapped to the wrong element type stops the test here.
    template <int Q> FemDiscretization<triangular::Pk2DElement<1, Q>> Elements() const {
        const ActorBoundaryElementType type = Q == 1 ? ActorBoundaryElementType::P1Q1
                                              : Q == 3 ? ActorBoundaryElementType::P1Q3
                                                       : ActorBoundaryElementType::P1Q6;
        return std::get<FemDiscretization<triangular::Pk2DElement<1, Q>>>(MakeSurfaceDiscretization(type, *mesh).value);
    }
    std::shared_ptr<TriangularMesh> mesh;
};

// A response with one touching sample (element, point) and the given values.
CDeformablePointAsyncCollisionsResponse OnePoint(int elements, int points, int element, int point, double energy,
                                                 const Vec3& force, const NdArray<Simd<float, 4>, 3>& dforce) {
    CDeformablePointAsyncCollisionsResponse response;
    response.Reset(elements, points);
    // Samples are numbered element by element: with three points per element, point 2 of element 1
    // is sample 1 * 3 + 2 = 5.
    response.AddSampleResponse(element * points + point, &energy, &force, &dforce);
    return response;
}

// For a sample with weight w and barycentric coordinates l, node a should receive the gradient -w
// l[a] F, and the node pair (a, b) the Hessian block -w l[a] l[b] D.
template <int Q> void CheckOnePointPullsBack(int point) {
    using E = triangular::Pk2DElement<1, Q>;
    const Surface surface;
    const auto elements = surface.Elements<Q>();
    const Vec3 F{1.0f, -2.0f, 3.0f};
    // The nine entries differ, so a transposed block would show: D[0][1] is 2 while D[1][0] is 4.
    // The fourth lane of each row is padding that the expectations do not read.
    const NdArray<Simd<float, 4>, 3> D{Simd<float, 4>{1, 2, 3, 0}, Simd<float, 4>{4, 5, 6, 0},
                                       Simd<float, 4>{7, 8, 9, 0}};
    const auto response = OnePoint(2, Q, 1, point, 0.25, F, D);
    const Span<const E> span(elements.femElements.data(), elements.femElements.size());
    const auto op = shell::MakeContactElementOp<E>(span, response);
    // Lane 0 holds triangle 1; the others triangle 0, which touches nothing.
    NdArray<int, 8> ids{};
    ids[0] = 1;
    Simd<double, 8> energy{};
    NdArray<Lanes, 9> gradient{};
    NdArray<Lanes, 81> hessian{};
    ASSERT_TRUE(op(ids, {}, &energy, &gradient, &hessian, false));
    const float w = elements.femElements[1].quadratureWeights[point];
    const Vec3 l = GetBarycentricCoordinates(GetTriangleQuadratureRule(Q)[size_t(point)]);
    EXPECT_NEAR(energy[0], double(w) * 0.25, 1e-9);
    for (int a = 0; a < 3; ++a) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(gradient[3 * a + c][0], -w * l[a] * F[c], 1e-6f);
            for (int b = 0; b < 3; ++b) {
                for (int d = 0; d < 3; ++d) {
                    // The 9 x 9 Hessian is stored row by row: a = 1, c = 2, b = 0, d = 1 is row 5,
                    // column 1, at index 9 * 5 + 1 = 46.
                    EXPECT_NEAR(hessian[9 * (3 * a + c) + 3 * b + d][0], -w * l[a] * l[b] * D[c][d], 1e-5f);
                }
            }
        }
    }
    // One touching lane makes op return true for the whole batch, so the other seven lanes must
    // hold zeros themselves.
    for (int k = 1; k < 8; ++k) {
        EXPECT_EQ(energy[k], 0.0);
        EXPECT_EQ(gradient[0][k], 0.0f);
        EXPECT_EQ(hessian[0][k], 0.0f);
    }
}

TEST(ShellContactOperation, OneTouchingPointPullsItsResponseBackToTheNodes) {
    CheckOnePointPullsBack<1>(0);
    CheckOnePointPullsBack<3>(0);
    // A point other than 0 shows whether the operator picks that point's own weight, coordinates
    // and sample number.
    CheckOnePointPullsBack<3>(2);
    CheckOnePointPullsBack<6>(4);
}

TEST(ShellContactOperation, TheCentroidRuleGivesEachNodeAThird) {
    using E = triangular::Pk2DElement<1, 1>;
    const Surface surface;
    const auto elements = surface.Elements<1>();
    const auto response = OnePoint(2, 1, 0, 0, 1.0, Vec3{0.0f, 0.0f, 3.0f}, {});
    const auto op = shell::MakeContactElementOp<E>(Span<const E>(elements.femElements.data(), 2), response);
    NdArray<int, 8> ids{};
    NdArray<Lanes, 9> gradient{};
    // Null energy and Hessian pointers ask for the gradient alone. With l = 1/3 and a force of 3
    // along z, each node gets -w, and dividing by -3w leaves 1/3.
    ASSERT_TRUE(op(ids, {}, nullptr, &gradient, nullptr, false));
    const float w = elements.femElements[0].quadratureWeights[0];
    for (int a = 0; a < 3; ++a) {
        EXPECT_FLOAT_EQ(gradient[3 * a + 2][0] / (-3.0f * w), 1.0f / 3.0f) << a;
    }
}

TEST(ShellContactOperation, ABatchWithoutATouchingPointChangesNothing) {
    using E = triangular::Pk2DElement<1, 3>;
    const Surface surface;
    const auto elements = surface.Elements<3>();
    // Only triangle 1 touches; the batch holds triangle 0 in every lane.
    const auto response = OnePoint(2, 3, 1, 1, 1.0, Vec3{1.0f, 1.0f, 1.0f}, {});
    const auto op = shell::MakeContactElementOp<E>(Span<const E>(elements.femElements.data(), 2), response);
    NdArray<int, 8> ids{};
    Simd<double, 8> energy{};
    NdArray<Lanes, 9> gradient{};
    NdArray<Lanes, 81> hessian{};
    // False reports that no lane touched; the outputs, zeroed above, must still be zero
    // afterwards.
    EXPECT_FALSE(op(ids, {}, &energy, &gradient, &hessian, false));
    for (int k = 0; k < 8; ++k) {
        EXPECT_EQ(energy[k], 0.0);
        for (int r = 0; r < 9; ++r) {
            EXPECT_EQ(gradient[r][k], 0.0f);
        }
        for (int r = 0; r < 81; ++r) {
            EXPECT_EQ(hessian[r][k], 0.0f);
        }
    }
}

TEST(ShellContactOperation, TheDefaultElementTypeIsTheThreePointRule) {
    const Surface surface;
    // The numbers are positions in the variant, so reordering its alternatives changes them.
    EXPECT_EQ(MakeSurfaceDiscretization(ActorBoundaryElementType::Default, *surface.mesh).value.index(), 1u);
    EXPECT_EQ(MakeSurfaceDiscretization(ActorBoundaryElementType::P1Q1, *surface.mesh).value.index(), 0u);
}

} // namespace
} // namespace tarvo
