#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "deformable/tarvo_boundary_kernels.h"

namespace tarvo {
namespace {

using Lanes = Simd<float, 8>;
using Grad = NdArray<Lanes, 12>;
using Hess = NdArray<Lanes, 144>;
using Rows = NdArray<Simd<float, 4>, 3>;
using Vec3 = NdArray<float, 3>;

// One skewed tetrahedron and its four faces, repeated: boundary element e is face e % 4.
template <int Q> struct TraceFixture {
    std::vector<Vec3> nodes{{0.1f, 0.0f, 0.05f}, {1.2f, 0.1f, 0.0f}, {0.2f, 0.9f, 0.1f}, {0.0f, 0.2f, 1.1f}};
    std::vector<NdArray<int, 4>> tets{{0, 1, 2, 3}};
    tetrahedral::Pk3DElement<1, 1> parent;
    std::vector<TraceElement<Q>> faces;
    CDeformablePointAsyncCollisionsResponse response;

    explicit TraceFixture(int numElements = 8) {
        parent = tetrahedral::Pk3DElement<1, 1>(0, Span<const Vec3>(nodes.data(), nodes.size()),
                                                Span<const NdArray<int, 4>>(tets.data(), tets.size()));
        for (int e = 0; e < numElements; ++e) {
            faces.emplace_back(e, parent, e % 4);
        }
        response.Reset(numElements, Q);
    }
    Span<const TraceElement<Q>> Elements() const { return {faces.data(), faces.size()}; }
    void Touch(int element, int q, double energy, Vec3 force, Rows dforce) {
        response.AddSampleResponse(element * Q + q, &energy, &force, &dforce);
    }
};

Rows Symmetric(float s) {
    Rows r{};
    for (size_t i = 0; i < 3; ++i) {
        for (size_t j = 0; j < 3; ++j) {
            r[i][j] = s * (1.0f + float(i + j)) + (i == j ? 2.0f : 0.0f);
        }
    }
    return r;
}

NdArray<int, 8> Batch(std::initializer_list<int> ids) {
    NdArray<int, 8> b{};
    size_t l = 0;
    for (const int i : ids) {
        b[l++] = i;
    }
    return b;
}

template <typename T> class BoundaryKernelTest : public ::testing::Test {};
template <int Q> struct Points {
    static constexpr int value = Q;
};
using AllOrders = ::testing::Types<Points<1>, Points<3>, Points<6>, Points<7>, Points<12>, Points<16>>;
TYPED_TEST_SUITE(BoundaryKernelTest, AllOrders);

TYPED_TEST(BoundaryKernelTest, BatchWithoutContactReturnsFalseAndLeavesBuffers) {
    constexpr int Q = TypeParam::value;
    TraceFixture<Q> f;
    const auto op = deformable::MakeBatchedBoundaryOp<TraceElement<Q>, 3, 8>(f.Elements(), f.response, {});
    Simd<double, 8> energy;
    Grad g;
    Hess h;
    for (size_t l = 0; l < 8; ++l) {
        energy[l] = 7.0;
    }
    g[5][3] = 3.0f;
    h[77][2] = -4.0f;
    const Grad g0 = g;
    const Hess h0 = h;
    EXPECT_FALSE(op(Batch({0, 1, 2, 3, 4, 5, 6, 7}), {}, &energy, &g, &h, false));
    for (size_t l = 0; l < 8; ++l) {
        EXPECT_EQ(energy[l], 7.0);
    }
    EXPECT_TRUE(g == g0);
    EXPECT_TRUE(h == h0);
}

// One contact at the last point of element 5 (lane 2): its lane gets -K N_a F and -K N_a N_b D
// with K the point's weight times the element's, every other lane nothing; lanes repeating the
// element get the same values.
TYPED_TEST(BoundaryKernelTest, OneContactPointGivesWeightedForceAndDerivative) {
    constexpr int Q = TypeParam::value;
    TraceFixture<Q> f;
    const int q = Q - 1;
    const Vec3 force{1.5f, -2.0f, 0.25f};
    const Rows d = Symmetric(0.5f);
    f.Touch(5, q, 0.75, force, d);
    std::vector<float> weights(8, 1.0f);
    weights[5] = 0.5f;
    const auto op = deformable::MakeBatchedBoundaryOp<TraceElement<Q>, 3, 8>(
        f.Elements(), f.response, Span<const float>(weights.data(), weights.size()));
    Simd<double, 8> energy{};
    Grad g{};
    Hess h{};
    ASSERT_TRUE(op(Batch({0, 1, 5, 3, 4, 6, 7, 5}), {}, &energy, &g, &h, false));
    const TraceElement<Q>& e = f.faces[5];
    const float k = e.weights[size_t(q)] * 0.5f;
    for (const size_t l : {size_t(2), size_t(7)}) {
        EXPECT_NEAR(energy[l], double(k) * 0.75, 1e-7);
        for (size_t a = 0; a < 4; ++a) {
            for (size_t c = 0; c < 3; ++c) {
                EXPECT_NEAR(g[3 * a + c][l], -k * e.shapeValues[size_t(q)][a] * force[c], 1e-6f);
                for (size_t b = 0; b < 4; ++b) {
                    for (size_t dd = 0; dd < 3; ++dd) {
                        const float expected =
                            -k * e.shapeValues[size_t(q)][a] * e.shapeValues[size_t(q)][b] * d[c][dd];
                        const float value = h[(3 * a + c) * 12 + 3 * b + dd][l];
                        EXPECT_NEAR(value, expected, 1e-6f);
                        // A symmetric derivative gives a symmetric element Hessian (up to the
                        // rounding of the two products).
                        EXPECT_FLOAT_EQ(value, h[(3 * b + dd) * 12 + 3 * a + c][l]);
                    }
                }
            }
        }
    }
    for (const size_t l : {0, 1, 3, 4, 5, 6}) {
        EXPECT_EQ(energy[l], 0.0);
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(g[i][l], 0.0f);
        }
        for (size_t i = 0; i < 144; ++i) {
            EXPECT_EQ(h[i][l], 0.0f);
        }
    }
}

// Empty weights count as 1; weight 0 with a contact gives zeros and still reports contact; only
// the requested buffers are fetched and written.
TYPED_TEST(BoundaryKernelTest, WeightsAndRequestedOutputs) {
    constexpr int Q = TypeParam::value;
    TraceFixture<Q> f;
    for (int q = 0; q < Q; ++q) {
        f.Touch(1, q, 2.0, Vec3{0.0f, 0.0f, 3.0f}, Symmetric(1.0f));
    }
    double totalWeight = 0.0;
    for (int q = 0; q < Q; ++q) {
        totalWeight += double(f.faces[1].weights[size_t(q)]);
    }
    const NdArray<int, 8> batch = Batch({1, 1, 1, 1, 1, 1, 1, 1});
    {
        const auto op = deformable::MakeBatchedBoundaryOp<TraceElement<Q>, 3, 8>(f.Elements(), f.response, {});
        Simd<double, 8> energy{};
        EXPECT_TRUE(op(batch, {}, &energy, nullptr, nullptr, false));
        EXPECT_NEAR(energy[0], 2.0 * totalWeight, 1e-6 * (1.0 + totalWeight));
        Grad g{};
        EXPECT_TRUE(op(batch, {}, nullptr, &g, nullptr, false));
        float sum = 0.0f;
        for (size_t a = 0; a < 4; ++a) {
            sum += g[3 * a + 2][4];
            EXPECT_EQ(g[3 * a][4], 0.0f);
        }
        // The shape values sum to 1 at every point: the nodes share the whole weighted force.
        EXPECT_NEAR(sum, -3.0 * totalWeight, 1e-5 * (1.0 + totalWeight));
        Hess h{};
        EXPECT_TRUE(op(batch, {}, nullptr, nullptr, &h, false));
        EXPECT_NE(h[0][0], 0.0f);
    }
    {
        std::vector<float> weights(8, 1.0f);
        weights[1] = 0.0f;
        const auto op = deformable::MakeBatchedBoundaryOp<TraceElement<Q>, 3, 8>(
            f.Elements(), f.response, Span<const float>(weights.data(), weights.size()));
        Simd<double, 8> energy{};
        Grad g{};
        Hess h{};
        EXPECT_TRUE(op(batch, {}, &energy, &g, &h, false));
        EXPECT_EQ(energy[3], 0.0);
        for (size_t i = 0; i < 12; ++i) {
            EXPECT_EQ(g[i][3], 0.0f);
        }
        for (size_t i = 0; i < 144; ++i) {
            EXPECT_EQ(h[i][3], 0.0f);
        }
    }
}

// The gather of one point: flags for every lane, energies only into active lanes, forces and
// derivatives zero in inactive lanes, and nothing of an output not asked for.
TYPED_TEST(BoundaryKernelTest, GatherFillsActiveLanesAndZeroesTheOthers) {
    constexpr int Q = TypeParam::value;
    TraceFixture<Q> f;
    const int q = Q / 2;
    f.Touch(3, q, 1.25, Vec3{1.0f, 2.0f, 3.0f}, Symmetric(2.0f));
    f.Touch(6, 0, 9.0, Vec3{7.0f, 7.0f, 7.0f}, Symmetric(3.0f));
    double energies[8];
    for (double& x : energies) {
        x = -1.0;
    }
    Lanes forces[3];
    Lanes derivatives[9];
    for (Lanes& x : forces) {
        for (size_t l = 0; l < 8; ++l) {
            x[l] = 5.0f;
        }
    }
    for (Lanes& x : derivatives) {
        for (size_t l = 0; l < 8; ++l) {
            x[l] = 5.0f;
        }
    }
    uint8_t active[8] = {9, 9, 9, 9, 9, 9, 9, 9};
    deformable::GatherPointContactResponse<Q>(f.response, Batch({0, 3, 2, 6, 4, 5, 3, 7}), q, energies, forces,
                                              derivatives, active);
    const bool sixToo = q == 0;
    for (size_t l = 0; l < 8; ++l) {
        const bool expected = l == 1 || l == 6 || (l == 3 && sixToo);
        EXPECT_EQ(active[l], expected ? 1 : 0) << l;
        if (!expected) {
            EXPECT_EQ(energies[l], -1.0);
            EXPECT_EQ(forces[1][l], 0.0f);
            EXPECT_EQ(derivatives[4][l], 0.0f);
        }
    }
    EXPECT_EQ(energies[1], 1.25);
    EXPECT_EQ(forces[2][6], 3.0f);
    EXPECT_EQ(derivatives[1][1], Symmetric(2.0f)[0][1]);
    uint8_t again[8];
    deformable::GatherPointContactResponse<Q>(f.response, Batch({3, 3, 3, 3, 3, 3, 3, 3}), q, nullptr, nullptr,
                                              nullptr, again);
    EXPECT_EQ(again[0], 1);
}

// E = k/2 ((x - p) . n)^2 per sample, x = sum_a N_a x_a: the element's gradient and Hessian are
// those of sum_q w_q E by central differences.
TYPED_TEST(BoundaryKernelTest, MatchesCentralDifferencesOfAPenaltyEnergy) {
    constexpr int Q = TypeParam::value;
    TraceFixture<Q> f(4);
    const double stiffness = 50.0;
    const double n[3] = {0.3, 0.4, std::sqrt(1.0 - 0.25)};
    const double p[3] = {0.4, 0.3, 0.45};
    double x[12];
    for (size_t a = 0; a < 4; ++a) {
        for (size_t c = 0; c < 3; ++c) {
            x[3 * a + c] = double(f.nodes[a][c]) + 0.01 * double(3 * a + c);
        }
    }
    const int element = 2;
    const TraceElement<Q>& e = f.faces[element];
    const auto gap = [&](const double* nodes, int q) {
        double g = 0.0;
        for (size_t c = 0; c < 3; ++c) {
            double xc = 0.0;
            for (size_t a = 0; a < 4; ++a) {
                xc += double(e.shapeValues[size_t(q)][a]) * nodes[3 * a + c];
            }
            g += (xc - p[c]) * n[c];
        }
        return g;
    };
    const auto total = [&](const double* nodes) {
        double s = 0.0;
        for (int q = 0; q < Q; ++q) {
            const double g = gap(nodes, q);
            s += double(e.weights[size_t(q)]) * 0.5 * stiffness * g * g;
        }
        return s;
    };
    const auto fill = [&](const double* nodes, CDeformablePointAsyncCollisionsResponse& r) {
        r.Reset(4, Q);
        for (int q = 0; q < Q; ++q) {
            const double g = gap(nodes, q);
            const double energy = 0.5 * stiffness * g * g;
            Vec3 force;
            Rows d{};
            for (size_t c = 0; c < 3; ++c) {
                force[c] = float(-stiffness * g * n[c]);
                for (size_t c2 = 0; c2 < 3; ++c2) {
                    d[c][c2] = float(-stiffness * n[c] * n[c2]);
                }
            }
            r.AddSampleResponse(element * Q + q, &energy, &force, &d);
        }
    };
    fill(x, f.response);
    const auto op = deformable::MakeBatchedBoundaryOp<TraceElement<Q>, 3, 8>(f.Elements(), f.response, {});
    Simd<double, 8> energy{};
    Grad g{};
    Hess h{};
    const NdArray<int, 8> batch = Batch({element, element, element, element, element, element, element, element});
    ASSERT_TRUE(op(batch, {}, &energy, &g, &h, false));
    EXPECT_NEAR(energy[0], total(x), 1e-6 * (1.0 + total(x)));
    const double step = 1e-4;
    double scaleG = 1e-8, scaleH = 1e-8;
    for (size_t i = 0; i < 12; ++i) {
        double xp[12], xm[12];
        std::copy(x, x + 12, xp);
        std::copy(x, x + 12, xm);
        xp[i] += step;
        xm[i] -= step;
        const double fd = (total(xp) - total(xm)) / (2 * step);
        scaleG = std::max(scaleG, std::abs(fd));
        EXPECT_NEAR(g[i][0], fd, 1e-3 * (1.0 + std::abs(fd))) << i;
        // Hessian column i from the central difference of the operation's own gradient.
        CDeformablePointAsyncCollisionsResponse rp, rm;
        fill(xp, rp);
        fill(xm, rm);
        Grad gp{}, gm{};
        deformable::MakeBatchedBoundaryOp<TraceElement<Q>, 3, 8>(f.Elements(), rp, {})(batch, {}, nullptr, &gp,
                                                                                       nullptr, false);
        deformable::MakeBatchedBoundaryOp<TraceElement<Q>, 3, 8>(f.Elements(), rm, {})(batch, {}, nullptr, &gm,
                                                                                       nullptr, false);
        for (size_t j = 0; j < 12; ++j) {
            const double fdh = (double(gp[j][0]) - double(gm[j][0])) / (2 * step);
            scaleH = std::max(scaleH, std::abs(fdh));
            EXPECT_NEAR(h[j * 12 + i][0], fdh, 1e-3 * (1.0 + std::abs(fdh))) << j << "," << i;
        }
    }
    // Not a trivial comparison: the pose is off the plane, so both are non-zero.
    EXPECT_GT(scaleG, 1e-3);
    EXPECT_GT(scaleH, 1e-3);
}

// The shell triangles take the rule's barycentric coordinates as shape values and their
// quadrature weights: three nodes, nine entries.
TEST(BoundaryKernelShellTest, TriangleSpreadsTheForceByBarycentrics) {
    std::vector<Vec3> nodes{{0.0f, 0.0f, 0.0f}, {2.0f, 0.0f, 0.0f}, {0.0f, 1.0f, 0.0f}};
    std::vector<int> tri{0, 1, 2};
    using T = triangular::Pk2DElement<1, 3>;
    std::vector<T> elements{T(0, Span<const Vec3>(nodes.data(), 3), Span<const int>(tri.data(), 3))};
    CDeformablePointAsyncCollisionsResponse response;
    response.Reset(1, 3);
    const double energy = 1.0;
    const Vec3 force{0.0f, 0.0f, 1.0f};
    const Rows d{};
    response.AddSampleResponse(1, &energy, &force, &d);
    const auto op = deformable::MakeBatchedBoundaryOp<T, 3, 8>(Span<const T>(elements.data(), 1), response, {});
    Simd<double, 8> e{};
    NdArray<Lanes, 9> g{};
    ASSERT_TRUE(op(NdArray<int, 8>{}, {}, &e, &g, nullptr, false));
    const NdArray<float, 3> l = GetBarycentricCoordinates(GetTriangleQuadratureRule(3)[1]);
    const float w = elements[0].quadratureWeights[1];
    EXPECT_NEAR(e[0], double(w), 1e-7);
    for (size_t a = 0; a < 3; ++a) {
        EXPECT_NEAR(g[3 * a + 2][0], -w * l[a], 1e-7f);
    }
}

} // namespace
} // namespace tarvo
