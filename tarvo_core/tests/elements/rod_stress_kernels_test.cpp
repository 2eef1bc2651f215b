/*
 * Checks the rod stress kernels for stretching and for bending with twisting against hand-worked
 * values, finite differences and each other's lane widths. A Stencil holds the rest positions,
 * displacements and frame axes of two edges; Stretch and BendTwist pack it into lane 0, and
 * Collect turns what the kernel wrote into plain doubles for the tests to compare. RandomStencils
 * supplies seeded inputs, for which EnergyDifferences and HessianDifferences rebuild derivatives
 * by calling the same kernels at shifted states. The kernels add to their output buffers, so a
 * buffer has to start at zero or at a known fill value before a call.
 */
#include "tarvo_core/elements/rod_stress_kernels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"

namespace tarvo::fem {
namespace {

using Vec3 = vec3::Vec3;
using Dofs1 = RodStencilDofs<1>;
using Hessian1 = RodStencilHessian<1>;

constexpr float kProjectionFloor = 1.1920929e-07f;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// One stencil element over nodes 0, 1 and 2: the table names their four dofs each, in slot order.
const std::vector<int> kOneStencil = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};

using vec3::Cross;
using vec3::Dot;
using vec3::Sub;

// Needs a vector of non-zero length; a zero vector would come out as NaNs.
Vec3 Normalized(const Vec3& a) {
    return vec3::Scale(a, 1.0f / vec3::Length(a));
}
// a turned by angle about the unit axis t (a perpendicular to t).
Vec3 Turned(const Vec3& a, const Vec3& t, float angle) {
    // With a perpendicular to t, the rotation formula loses its term along t, leaving a cos + (t x
    // a) sin. A quarter turn of y about x gives x cross y, which is z. An a with a part along t
    // would be turned wrongly.
    const Vec3 ta = Cross(t, a);
    const float c = std::cos(angle);
    const float s = std::sin(angle);
    return {a[0] * c + ta[0] * s, a[1] * c + ta[1] * s, a[2] * c + ta[2] * s};
}

// One stencil element with everything either kernel reads.
struct Stencil {
    // Undisplaced node positions; edge 0 joins nodes 0 and 1, edge 1 joins nodes 1 and 2.
    std::array<Vec3, 3> rest{};
    // Four values per node: a displacement in x, y and z, then a twist slot belonging to the edge
    // that starts at the node. Slots 3 and 7 are therefore the twists of edges 0 and 1, and slot
    // 11 has no edge in the stencil.
    std::array<float, 12> dofs{};
    // One unit frame axis per edge, perpendicular to the displaced edge. A change of twist shows
    // up here as a turned axis.
    std::array<Vec3, 2> axes{};
    std::array<Vec3, 2> restAxes{};
    // State that damping is measured against; it takes part only when a caller asks for it through
    // the damping flags.
    std::array<float, 12> dampingDofs{};
    std::array<Vec3, 2> dampingAxes{};

    Vec3 Current(int k) const {
        // Slot 4k + 3 is left out since it is a twist and not a coordinate.
        return {rest[k][0] + dofs[4 * k], rest[k][1] + dofs[4 * k + 1], rest[k][2] + dofs[4 * k + 2]};
    }
    // Both nodes of the edge have to lie at different places, because the difference is
    // normalised.
    Vec3 CurrentTangent(int edge) const { return Normalized(Sub(Current(edge + 1), Current(edge))); }
};

// Lane 0 of a one-lane call, as plain numbers.
struct Outputs {
    // Return value of the kernel: false when no output was requested or the lane's element was
    // skipped.
    bool wrote = false;
    double energy = 0.0;
    std::array<double, 12> gradient{};
    // Row-major over the twelve slots: entry (row, col) is at 12 * row + col.
    std::array<double, 144> hessian{};
};

// Bits that combine into a request mask, kAll being 1 + 2 + 4. Collect passes a null pointer for
// each bit that is missing.
enum Request { kEnergy = 1, kGradient = 2, kHessian = 4, kAll = 7 };

Dofs1 Pack(const std::array<float, 12>& values) {
    // Value initialisation leaves the lanes other than 0 at zero, so a one-lane call sees defined
    // numbers there.
    Dofs1 packed{};
    for (size_t i = 0; i < 12; ++i) {
        packed[i][0] = values[i];
    }
    return packed;
}

// Output buffers of an N-lane call holding `value` in every entry and lane beforehand.
template <size_t N> struct PrefilledOutputs {
    // Starting from a value other than zero lets a test tell an untouched entry from one that was
    // overwritten with zero.
    typename BatchTypes<N>::Double energy;
    RodStencilDofs<N> gradient;
    RodStencilHessian<N> hessian;

    explicit PrefilledOutputs(float value) : energy(BatchTypes<N>::Double::Splat(value)) {
        for (auto& v : gradient) {
            v = BatchTypes<N>::Real::Splat(value);
        }
        for (auto& v : hessian) {
            v = BatchTypes<N>::Real::Splat(value);
        }
    }
};

template <typename Call> Outputs Collect(int request, const Call& call) {
    // The buffers have to start at zero because the kernels add to them; only then is the result
    // the contribution of a single call.
    BatchTypes<1>::Double energy{};
    Dofs1 gradient{};
    Hessian1 hessian{};
    Outputs out;
    // Outputs that are not requested are passed as null and stay zero in the returned Outputs.
    // Tests rely on this when they expect an energy of 0 from a Hessian-only call.
    out.wrote = call((request & kEnergy) ? &energy : nullptr, (request & kGradient) ? &gradient : nullptr,
                     (request & kHessian) ? &hessian : nullptr);
    out.energy = energy[0];
    for (size_t i = 0; i < 12; ++i) {
        out.gradient[i] = gradient[i][0];
    }
    for (size_t i = 0; i < 144; ++i) {
        out.hessian[i] = hessian[i][0];
    }
    return out;
}

Outputs Stretch(const Stencil& s, float stiffness, bool psd = false, float damping = 0.0f, bool withDampingDofs = false,
                int request = kAll) {
    // Only rest positions and dofs go to the stretching kernel, so a test of stretching may leave
    // the frame axes of its Stencil unset.
    const Dofs1 dofs = Pack(s.dofs);
    const Dofs1 dampingDofs = Pack(s.dampingDofs);
    return Collect(request, [&](auto* energy, auto* gradient, auto* hessian) {
        // Damping dofs are handed over as a pointer, null meaning no reference. The element list
        // {0} picks the first row of the table.
        return RodAxialStress<1>(Span<const Vec3>(s.rest.data(), 3), dofs, {0}, kOneStencil, energy, gradient, hessian,
                                 stiffness, psd, damping, withDampingDofs ? &dampingDofs : nullptr);
    });
}

struct BendTwistMaterial {
    // Weights of the two curvatures. For a straight rod along x with y as its frame axis, motion
    // along y is resisted by entry 1 and motion along z by entry 0. The zero defaults let a test
    // switch on a single stiffness.
    NdArray<float, 2> flexural{};
    float torsional = 0.0f;
    float damping = 0.0f;
    // Damping takes effect only with a positive factor together with both references, the dofs and
    // the axes; one alone leaves the result undamped.
    bool withDampingDofs = false;
    bool withDampingAxes = false;
    // False gives the Gauss-Newton Hessian, true adds the second derivatives of the curvature and
    // twist measures. Energy and gradient are the same either way.
    bool exact = false;
};

Outputs BendTwist(const Stencil& s, const BendTwistMaterial& m, int request = kAll) {
    const Dofs1 dofs = Pack(s.dofs);
    const Dofs1 dampingDofs = Pack(s.dampingDofs);
    return Collect(request, [&](auto* energy, auto* gradient, auto* hessian) {
        // An empty span stands for absent damping axes, as the null pointer does for absent
        // damping dofs.
        return RodBendTwistStress<1>(
            Span<const Vec3>(s.rest.data(), 3), Span<const Vec3>(s.axes.data(), 2),
            Span<const Vec3>(s.restAxes.data(), 2), dofs, {0}, kOneStencil, energy, gradient, hessian, m.flexural,
            m.torsional, m.damping, m.withDampingDofs ? &dampingDofs : nullptr,
            m.withDampingAxes ? Span<const Vec3>(s.dampingAxes.data(), 2) : Span<const Vec3>(), m.exact);
    });
}

void ExpectClose(double actual, double expected, double relative, const char* what) {
    // The absolute 1e-9 lets expected zeros pass, where a relative bound would be zero. It is
    // still about a hundred times smaller than kProjectionFloor, so a block that lacks the floor
    // fails.
    EXPECT_LE(std::fabs(actual - expected), relative * std::fabs(expected) + 1e-9)
        << what << ": " << actual << " vs " << expected;
}

double MaxAbs(const double* values, size_t count) {
    double m = 0.0;
    for (size_t i = 0; i < count; ++i) {
        // std::max keeps m when the entry is NaN, so the result is a scale for tolerances and not
        // a test for finite values.
        m = std::max(m, std::fabs(values[i]));
    }
    return m;
}

// Rest edge along +x of length 2, node b displaced along x.
Stencil AxialEdge(float bx, float referenceBx = 0.0f) {
    Stencil s;
    s.rest = {Vec3{0, 0, 0}, Vec3{2, 0, 0}, Vec3{4, 0, 0}};
    // Slot 4 is the x displacement of node 1. The stretch ratio becomes (2 + bx) / 2, so bx = 0.2
    // gives 1.1 and a strain of (1.21 - 1) / 2 = 0.105.
    s.dofs[4] = bx;
    s.dampingDofs[4] = referenceBx;
    return s;
}

TEST(RodAxialStress, WorkedChecksOfTensionCompressionAndDamping) {
    struct Case {
        const char* name;
        float bx;
        bool psd;
        float damping;
        float referenceBx;
        int request;
        // Half of stiffness times rest length times strain squared: 0.5 * 2 * 2 * 0.105^2 =
        // 0.02205 for the tension case.
        double energy;
        // Stiffness times strain times stretch ratio: 2 * 0.105 * 1.1 = 0.231 in tension, 2 *
        // -0.095 * 0.9 = -0.171 in compression. Node b receives it as its gradient and node a the
        // negative.
        double force;
        // Diagonal of the block K that couples node b with itself. Along the edge it is k / L
        // times the squared stretch ratio plus stress / L, across it only stress / L; with k / L =
        // 1 tension gives 1.21 + 0.105 = 1.315 and 0.105. Damping of 0.5 about rest raises these
        // to 1.5 * 1.21 + 0.1575 = 1.9725 and 0.1575.
        Vec3 diagonal;
    };
    // Kept in double so that 0.81 + floor is summed before the single rounding to float.
    const double floor = kProjectionFloor;
    // The stretched reference has ratio 1.2 and strain 0.22, so the damped strain is 0.105 + 0.5 *
    // (0.105 - 0.22) = 0.0475, which enters both the diagonal along the edge and those across it.
    const Case cases[] = {
        {"tension", 0.2f, false, 0.0f, 0.0f, kAll, 0.02205, 0.231, {1.315f, 0.105f, 0.105f}},
        {"compression", -0.2f, false, 0.0f, 0.0f, kAll, 0.01805, -0.171, {0.715f, -0.095f, -0.095f}},
        {"compression projected",
         -0.2f,
         true,
         0.0f,
         0.0f,
         kAll,
         0.01805,
         -0.171,
         {static_cast<float>(0.81 + floor), kProjectionFloor, kProjectionFloor}},
        // Only the Hessian: the damped stress still enters its geometric part.
        {"damped about rest", 0.2f, false, 0.5f, 0.0f, kHessian, 0.0, 0.0, {1.9725f, 0.1575f, 0.1575f}},
        {"damped about a stretched reference",
         0.2f,
         false,
         0.5f,
         0.4f,
         kHessian,
         0.0,
         0.0,
         {1.8625f, 0.0475f, 0.0475f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case passes the damping dofs; where the factor is 0 they must have no influence.
        const Outputs out = Stretch(AxialEdge(c.bx, c.referenceBx), 2.0f, c.psd, c.damping, true, c.request);
        EXPECT_TRUE(out.wrote);
        ExpectClose(out.energy, c.energy, 1e-6, "energy");
        for (int k = 0; k < 3; ++k) {
            ExpectClose(out.gradient[k], k == 0 ? -c.force : 0.0, 1e-6, "gradient of node a");
            ExpectClose(out.gradient[4 + k], k == 0 ? c.force : 0.0, 1e-6, "gradient of node b");
        }
        for (int r = 0; r < 12; ++r) {
            for (int col = 0; col < 12; ++col) {
                // Slots 0 to 2 belong to node a and 4 to 6 to node b. The Hessian holds K where
                // both slots are of the same node and -K where they are of different ones, so
                // moving both nodes alike costs nothing. Twist slots and the third node take no
                // part in stretching.
                const bool inA = r < 3 && col < 3;
                const bool inB = r >= 4 && r < 7 && col >= 4 && col < 7;
                const bool mixed = (r < 3 && col >= 4 && col < 7) || (col < 3 && r >= 4 && r < 7);
                const int i = r % 4;
                const int j = col % 4;
                const double block = i == j ? c.diagonal[i] : 0.0;
                const double expected = (inA || inB) ? block : (mixed ? -block : 0.0);
                ExpectClose(out.hessian[12 * r + col], expected, 1e-6, "Hessian");
            }
        }
    }
}

TEST(RodAxialStress, DampingNeedsAPositiveFactorAndReferenceDofs) {
    // The reference of 0.4 differs from the state of 0.2, so damping that was wrongly active would
    // change the numbers compared below.
    const Stencil s = AxialEdge(0.2f, 0.4f);
    const Outputs plain = Stretch(s, 2.0f);
    for (const Outputs& out : {Stretch(s, 2.0f, false, 0.5f, false), Stretch(s, 2.0f, false, 0.0f, true),
                               Stretch(s, 2.0f, false, -0.5f, true)}) {
        // Exact equality, since switched-off damping has to take the undamped path and not merely
        // come close to it.
        EXPECT_EQ(out.energy, plain.energy);
        EXPECT_EQ(out.gradient, plain.gradient);
        EXPECT_EQ(out.hessian, plain.hessian);
    }
    // A damping reference equal to the state: the damping force vanishes, the energy is divided
    // and the material stiffness multiplied by 1 + d.
    Stencil same = s;
    same.dampingDofs = same.dofs;
    const Outputs damped = Stretch(same, 2.0f, false, 0.5f, true);
    // With d = 0.5 the undamped 0.02205 becomes 0.0147.
    ExpectClose(damped.energy, plain.energy / 1.5, 1e-6, "energy");
    for (int i = 0; i < 12; ++i) {
        ExpectClose(damped.gradient[i], plain.gradient[i], 1e-6, "gradient");
    }
    // F = (1.1, 0, 0), L = 2, k = 2: the F F^T term is 1.21 k / L, the geometric one unchanged.
    ExpectClose(damped.hessian[0], 1.5 * 1.21 + 0.105, 1e-6, "xx");
    ExpectClose(damped.hessian[13], 0.105, 1e-6, "yy");
}

TEST(RodAxialStress, AtRestLengthOnlyTheMaterialBlockRemains) {
    Stencil s;
    // The edge runs along z with length 3, so k / L is 1.5 / 3 = 0.5 and lands in slot 2 instead
    // of slot 0.
    s.rest = {Vec3{0, 0, 0}, Vec3{0, 0, 3}, Vec3{0, 0, 6}};
    const Outputs out = Stretch(s, 1.5f, false);
    EXPECT_EQ(out.energy, 0.0);
    EXPECT_EQ(MaxAbs(out.gradient.data(), 12), 0.0);
    EXPECT_EQ(out.hessian[12 * 2 + 2], 0.5); // k / L along the edge
    EXPECT_EQ(out.hessian[0], 0.0);
    const Outputs projected = Stretch(s, 1.5f, true);
    // The expected sum is formed in float like the kernel's lanes and only then widened; summed in
    // double it would differ and fail the exact comparison.
    EXPECT_EQ(projected.hessian[12 * 2 + 2], static_cast<double>(0.5f + kProjectionFloor));
    EXPECT_EQ(projected.hessian[0], static_cast<double>(kProjectionFloor));
    // Row 2, column 6: z of node a against z of node b. The floor has to appear here with a minus
    // sign too, or a common shift of both nodes would no longer be free of force.
    EXPECT_EQ(projected.hessian[12 * 2 + 4 + 2], -static_cast<double>(0.5f + kProjectionFloor));
}

// Results of a batch land in whatever the outputs hold: nothing is requested, no lane is active,
// or contributions add.
TEST(RodStressKernels, OutputsAreAddedToAndUntouchedWhenNothingIsEvaluated) {
    Stencil s = AxialEdge(0.2f);
    // The second edge now runs along y, so the stencil has a right-angled bend and the bending
    // kernel has something to add.
    s.rest[2] = {2, 1, 0};
    s.axes = {Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    s.restAxes = {Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    const Dofs1 dofs = Pack(s.dofs);
    const Span<const Vec3> rest(s.rest.data(), 3);
    const Span<const Vec3> axes(s.axes.data(), 2);
    const NdArray<float, 2> flexural = {1.0f, 2.0f};

    // Runs both kernels on the same buffers, so the outputs hold the sum of the two. The returned
    // pair tells stretching and bending apart.
    const auto run = [&](const std::vector<int>& table, BatchTypes<1>::Double* e, Dofs1* g, Hessian1* h) {
        const bool a = RodAxialStress<1>(rest, dofs, {0}, table, e, g, h, 2.0f, false, 0.0f, nullptr);
        const bool b =
            RodBendTwistStress<1>(rest, axes, axes, dofs, {0}, table, e, g, h, flexural, 0.5f, 0.0f, nullptr, {});
        return std::array<bool, 2>{a, b};
    };
    PrefilledOutputs<1> out(0.25f);
    const PrefilledOutputs<1> before = out;

    // Without any output requested both kernels report false, even for a stencil they could
    // evaluate.
    EXPECT_EQ(run(kOneStencil, nullptr, nullptr, nullptr), (std::array<bool, 2>{false, false}));
    // Node 0 twice: neither the stretch of edge (0, 0) nor a bend over it.
    const std::vector<int> coincident = {0, 1, 2, 3, 0, 1, 2, 3, 8, 9, 10, 11};
    // Skipped elements are recognised from the rest nodes the table names, and every output passed
    // in must keep its 0.25.
    EXPECT_EQ(run(coincident, &out.energy, &out.gradient, &out.hessian), (std::array<bool, 2>{false, false}));
    EXPECT_TRUE(out.energy == before.energy);
    EXPECT_TRUE(out.gradient == before.gradient);
    EXPECT_TRUE(out.hessian == before.hessian);

    // First and last node the same: the first edge stretches, nothing bends.
    const std::vector<int> folded = {0, 1, 2, 3, 4, 5, 6, 7, 0, 1, 2, 3};
    // Both edges have a length here, yet the stencil returns to its own first node, which the
    // bending kernel rejects while stretching looks at the first edge only.
    EXPECT_EQ(run(folded, nullptr, &out.gradient, nullptr), (std::array<bool, 2>{true, false}));

    // Twice the same evaluation adds twice the contribution.
    BatchTypes<1>::Double once{};
    Dofs1 onceGradient{};
    Hessian1 onceHessian{};
    run(kOneStencil, &once, &onceGradient, &onceHessian);
    BatchTypes<1>::Double twice{};
    Dofs1 twiceGradient{};
    Hessian1 twiceHessian{};
    run(kOneStencil, &twice, &twiceGradient, &twiceHessian);
    run(kOneStencil, &twice, &twiceGradient, &twiceHessian);
    // Guards the doubling checks: with a contribution of zero they would pass without showing that
    // anything is added.
    ASSERT_GT(once[0], 0.0);
    // Compared within a few units in the last place: the buffer sums stretch, bend, stretch, bend
    // in turn, and that rounding can differ from doubling the first sum.
    EXPECT_DOUBLE_EQ(twice[0], 2.0 * once[0]);
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_FLOAT_EQ(twiceGradient[i][0], 2.0f * onceGradient[i][0]);
    }
    for (size_t i = 0; i < 144; ++i) {
        EXPECT_FLOAT_EQ(twiceHessian[i][0], 2.0f * onceHessian[i][0]);
    }
}

TEST(RodStressKernels, OneLaneBatchesLeaveLanesOneToThreeAlone) {
    Stencil s = AxialEdge(0.2f);
    s.rest[2] = {3, 1, 0};
    s.dofs[9] = 0.3f;
    // The axis has to be perpendicular to the displaced second edge, so it is built from the
    // current positions after slot 9 was set.
    s.axes = {Vec3{0, 1, 0}, Normalized(Cross(Normalized(Sub(s.Current(2), s.Current(1))), Vec3{0, 0, 1}))};
    s.restAxes = {Vec3{0, 1, 0}, Vec3{0, 0, 1}};
    Dofs1 dofs = Pack(s.dofs);
    for (auto& v : dofs) {
        // Values that would show if they leaked out of their lanes: NaN spoils any sum, and 1e30
        // overflows when squared in float.
        v[1] = kNaN;
        v[2] = 1e30f;
        v[3] = -7.0f;
    }
    PrefilledOutputs<1> out(3.0f);
    const Span<const Vec3> rest(s.rest.data(), 3);
    // The same dofs serve as damping reference, so the odd lanes reach the kernels through that
    // input as well.
    ASSERT_TRUE(RodAxialStress<1>(rest, dofs, {0}, kOneStencil, &out.energy, &out.gradient, &out.hessian, 2.0f, true,
                                  0.5f, &dofs));
    ASSERT_TRUE(RodBendTwistStress<1>(rest, Span<const Vec3>(s.axes.data(), 2), Span<const Vec3>(s.restAxes.data(), 2),
                                      dofs, {0}, kOneStencil, &out.energy, &out.gradient, &out.hessian, {1.0f, 2.0f},
                                      0.5f, 0.5f, &dofs, Span<const Vec3>(s.axes.data(), 2)));
    // Lane 0 has to move away from the fill value, otherwise the untouched lanes below would prove
    // nothing.
    EXPECT_NE(out.energy[0], 3.0);
    for (size_t lane = 1; lane < 4; ++lane) {
        EXPECT_EQ(out.energy[lane], 3.0);
        for (const auto& v : out.gradient) {
            EXPECT_EQ(v[lane], 3.0f);
        }
        for (const auto& v : out.hessian) {
            EXPECT_EQ(v[lane], 3.0f);
        }
    }
}

// Rest positions (0,0,0), (1,0,0), (2,0,0) scaled by edgeLength, nothing displaced.
Stencil StraightStencil(float edgeLength, const Vec3& axis0, const Vec3& axis1, const Vec3& restAxis) {
    Stencil s;
    s.rest = {Vec3{0, 0, 0}, Vec3{edgeLength, 0, 0}, Vec3{2 * edgeLength, 0, 0}};
    s.axes = {axis0, axis1};
    s.restAxes = {restAxis, restAxis};
    // The damping axes equal the current ones, so a test that switches damping on without changing
    // them has a reference in the same pose.
    s.dampingAxes = s.axes;
    return s;
}

TEST(RodBendTwistStress, AQuarterTurnOfTheSecondAxisIsATwistOfTwo) {
    const float gj = 0.75f;
    // The rod is straight, so both curvatures vanish and the flexural stiffnesses add nothing. The
    // rest axes agree, so the whole quarter turn counts as twist.
    const Stencil s = StraightStencil(1.0f, {0, 1, 0}, {0, 0, 1}, {0, 1, 0});
    BendTwistMaterial m{{2.0f, 3.0f}, gj};
    const Outputs plain = BendTwist(s, m);
    // A damping reference without frame axes leaves damping off.
    m.damping = 0.5f;
    m.withDampingDofs = true;
    const Outputs withoutAxes = BendTwist(s, m);
    for (const Outputs* out : {&plain, &withoutAxes}) {
        EXPECT_TRUE(out->wrote);
        // The values fit a twist measure q = 2 tan(angle / 2), which is 2 at a quarter turn: the
        // energy is gj * q^2 / 2 = 2 gj = 1.5.
        ExpectClose(out->energy, 2.0 * gj, 1e-6, "energy");
        for (int i = 0; i < 12; ++i) {
            // The derivative of that measure is 1 + tan^2(45 degrees) = 2, so each twist slot gets
            // gj * 2 * 2 = 4 gj = 3. The signs are opposite because turning both edges alike
            // changes no twist.
            const double expected = i == 3 ? -4.0 * gj : (i == 7 ? 4.0 * gj : 0.0);
            EXPECT_NEAR(out->gradient[i], expected, 1e-6) << "slot " << i;
        }
    }
    EXPECT_EQ(plain.hessian, withoutAxes.hessian);
}

// A stiff rod of centimetre segments that has fallen metres: every node displaced alike. Its
// strain comes from the displacements' differences, not from world positions rounded at the
// displacement's scale (there an edge of 1 cm would be off by 1e-7 m, a strain of 1e-5).
TEST(RodStressKernels, AnEvenTranslationFarFromRestStrainsNothing) {
    Stencil s = StraightStencil(0.01f, {0, 1, 0}, {0, 1, 0}, {0, 1, 0});
    s.rest = {Vec3{0.013f, 0, 0}, Vec3{0.023f, 0, 0}, Vec3{0.033f, 0, 0}};
    // The results at rest are the yardstick instead of zero, so rounding of the rest positions
    // themselves plays no part in the comparison.
    const Outputs stretchAtRest = Stretch(s, 1e5f);
    const Outputs bendAtRest = BendTwist(s, BendTwistMaterial{{12.0f, 12.0f}, 10.0f});
    for (int node = 0; node < 3; ++node) {
        // The same float goes to each node, so differences between nodes are exactly zero and the
        // checks below can ask for equality.
        s.dofs[size_t(4 * node) + 0] = 3.7f;
        s.dofs[size_t(4 * node) + 1] = -4.95f;
        s.dofs[size_t(4 * node) + 2] = 0.31f;
    }
    const Outputs stretch = Stretch(s, 1e5f);
    const Outputs bend = BendTwist(s, BendTwistMaterial{{12.0f, 12.0f}, 10.0f});
    EXPECT_EQ(stretch.energy, stretchAtRest.energy);
    EXPECT_EQ(bend.energy, bendAtRest.energy);
    EXPECT_EQ(stretch.gradient, stretchAtRest.gradient);
    EXPECT_EQ(bend.gradient, bendAtRest.gradient);
    EXPECT_EQ(stretch.hessian, stretchAtRest.hessian);
    EXPECT_EQ(bend.hessian, bendAtRest.hessian);
}

TEST(RodBendTwistStress, TheRestHessianIsTheOuterProductOfTheDiscreteSecondDifference) {
    const NdArray<float, 2> flexural = {2.0f, 3.0f};
    const float gj = 0.75f;
    for (const float edgeLength : {1.0f, 2.0f}) {
        SCOPED_TRACE(edgeLength);
        const Stencil s = StraightStencil(edgeLength, {0, 1, 0}, {0, 1, 0}, {0, 1, 0});
        const Outputs out = BendTwist(s, {flexural, gj});
        EXPECT_NEAR(out.energy, 0.0, 1e-12);
        EXPECT_NEAR(MaxAbs(out.gradient.data(), 12), 0.0, 1e-6);
        // Bending shrinks by the cube of the edge length, twisting by the edge length.
        const double bendScale = 1.0 / (edgeLength * edgeLength * edgeLength);
        const double twistScale = 1.0 / edgeLength;
        // Entries not filled in below stay zero. That covers motion along the rod, slot 11 and any
        // coupling between bending and twisting.
        std::array<double, 144> expected{};
        const int ySlots[3] = {1, 5, 9};
        const int zSlots[3] = {2, 6, 10};
        const double difference[3] = {1.0, -2.0, 1.0};
        for (int a = 0; a < 3; ++a) {
            for (int b = 0; b < 3; ++b) {
                // Motion along the first vertex axis (y) bends about the second, and the reverse.
                expected[12 * ySlots[a] + ySlots[b]] = flexural[1] * difference[a] * difference[b] * bendScale;
                expected[12 * zSlots[a] + zSlots[b]] = flexural[0] * difference[a] * difference[b] * bendScale;
            }
        }
        expected[12 * 3 + 3] = expected[12 * 7 + 7] = gj * twistScale;
        expected[12 * 3 + 7] = expected[12 * 7 + 3] = -gj * twistScale;
        for (int i = 0; i < 144; ++i) {
            EXPECT_NEAR(out.hessian[i], expected[i], 1e-5) << "entry (" << i / 12 << ", " << i % 12 << ")";
        }
    }
}

TEST(RodBendTwistStress, FoldedStencilsStayFiniteAndSingleAxisSpansServeEveryEdge) {
    Stencil folded = StraightStencil(1.0f, {0, 1, 0}, {0, 1, 0}, {0, 1, 0});
    // The edges now point in opposite directions, where no unique smallest rotation carries one
    // tangent to the other.
    folded.dofs[8] = -2.0f; // the third node back onto the first
    const Outputs out = BendTwist(folded, {{2.0f, 3.0f}, 0.75f});
    // The table still names three different nodes, so the element is evaluated; only a repeated
    // node in the table makes the kernel skip it.
    EXPECT_TRUE(out.wrote);
    EXPECT_TRUE(std::isfinite(out.energy));
    for (const double v : out.gradient) {
        EXPECT_TRUE(std::isfinite(v));
    }
    for (const double v : out.hessian) {
        EXPECT_TRUE(std::isfinite(v));
    }

    // A planar bend (in the xy plane) of the stencil over nodes 3, 4, 5 of six, with z as every
    // axis: one entry, clamped to, serves both edges like six equal entries.
    const std::vector<Vec3> rest = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}, {3, 0, 0}, {4, 0, 0}, {5, 0.5f, 0}};
    const std::vector<int> table = {12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23};
    Dofs1 dofs{};
    // Slot 5 is y of the stencil's second node, which is node 4 of the rod. The dofs are in the
    // stencil's own slot order even though the table begins at 12.
    dofs[5][0] = 0.2f;
    const std::vector<Vec3> one = {{0, 0, 1}};
    const std::vector<Vec3> six(6, Vec3{0, 0, 1});
    const std::vector<Vec3> restAxes(6, Vec3{0, 1, 0});
    std::array<Outputs, 2> results;
    // Both runs read the same z axis for edges 3 and 4, once from a span that is too short for
    // those indices, so the results have to be identical.
    for (int k = 0; k < 2; ++k) {
        const std::vector<Vec3>& axes = k == 0 ? one : six;
        results[k] = Collect(kAll, [&](auto* e, auto* g, auto* h) {
            return RodBendTwistStress<1>(rest, axes, restAxes, dofs, {0}, table, e, g, h, {2.0f, 3.0f}, 0.75f, 0.0f,
                                         nullptr, {});
        });
    }
    // Without a bend both runs would give zeros and agree trivially.
    EXPECT_GT(results[0].energy, 0.0);
    EXPECT_EQ(results[0].energy, results[1].energy);
    EXPECT_EQ(results[0].gradient, results[1].gradient);
    EXPECT_EQ(results[0].hessian, results[1].hessian);
}

// ---- random stencils

struct RandomStencils {
    // The fixed seed repeats the same sequence on each run. Draws depend on their order, so adding
    // one in the middle changes every later stencil and material.
    std::mt19937 rng{20261229};

    float Uniform(float lo, float hi) { return std::uniform_real_distribution<float>(lo, hi)(rng); }
    Vec3 UniformVec(float lo, float hi) { return {Uniform(lo, hi), Uniform(lo, hi), Uniform(lo, hi)}; }
    // A unit vector perpendicular to t.
    Vec3 Perpendicular(const Vec3& t) { return Normalized(Cross(UniformVec(-1, 1), t)); }

    // Frame axes of a stencil's two edges, perpendicular to them, the second turned from the first
    // carried over by up to a radian (well short of the half turn where the twist measure ends).
    std::array<Vec3, 2> Axes(const Vec3& t0, const Vec3& t1) {
        // The second axis starts from the first one carried along the bend, so the angle drawn
        // afterwards is the twist between the edges, independent of the bend.
        const Vec3 a0 = Perpendicular(t0);
        return {a0, Turned(Normalized(vec3::Transport(t0, t1, a0)), t1, Uniform(-1.0f, 1.0f))};
    }

    // Two edges of length 0.5 to 1.5 turning by up to about 60 degrees, the nodes displaced a
    // little (the last one by up to 0.2), frame axes perpendicular to their current (or rest, or
    // damping) edges.
    Stencil Next() {
        Stencil s;
        // Both directions have x = 1 before normalising, so the two rest edges lean the same way
        // and cannot fold back onto each other.
        const Vec3 u0 = Normalized(Vec3{1.0f, Uniform(-0.3f, 0.3f), Uniform(-0.3f, 0.3f)});
        const Vec3 u1 = Normalized(Vec3{1.0f, Uniform(-1.0f, 1.0f), Uniform(-1.0f, 1.0f)});
        const float l0 = Uniform(0.5f, 1.5f);
        const float l1 = Uniform(0.5f, 1.5f);
        s.rest[0] = UniformVec(-1, 1);
        for (int c = 0; c < 3; ++c) {
            // Each node is placed from the one before it, so the edges get the lengths l0 and l1
            // in the directions u0 and u1.
            s.rest[1][c] = s.rest[0][c] + l0 * u0[c];
            s.rest[2][c] = s.rest[1][c] + l1 * u1[c];
        }
        for (int k = 0; k < 12; ++k) {
            const float range = k < 8 ? 0.03f : 0.2f;
            s.dofs[k] = Uniform(-range, range);
            s.dampingDofs[k] = Uniform(-range, range);
        }
        // The first edge stretched or compressed by a tenth or more: near its rest length the
        // stretching energy is flat and differences of it measure noise.
        const float along = (Uniform(0.0f, 1.0f) < 0.5f ? -1.0f : 1.0f) * Uniform(0.15f, 0.3f);
        for (int c = 0; c < 3; ++c) {
            s.dofs[4 + c] += along * u0[c];
        }
        // Has to follow the last change to the dofs, because CurrentTangent reads them and the
        // axes must be perpendicular to the final edges.
        s.axes = Axes(s.CurrentTangent(0), s.CurrentTangent(1));
        s.restAxes = Axes(Normalized(Sub(s.rest[1], s.rest[0])), Normalized(Sub(s.rest[2], s.rest[1])));
        // A copy with the damping dofs in place of the current ones lets CurrentTangent yield the
        // edges of the reference state.
        Stencil reference = s;
        reference.dofs = s.dampingDofs;
        s.dampingAxes = Axes(reference.CurrentTangent(0), reference.CurrentTangent(1));
        return s;
    }
};

// Central differences of the energy: displacement slots move their node, the twist slots turn
// their edge's axis about the edge.
template <typename Energy>
std::array<double, 12> EnergyDifferences(const Stencil& s, const Energy& energy, bool twist) {
    // A compromise between two errors: a larger step lets the energy's higher derivatives in, a
    // smaller one loses the difference to float rounding.
    const float h = 2e-3f;
    std::array<double, 12> fd{};
    // Slot 11 is left at zero, so comparing all twelve entries also demands that the kernel gives
    // it no gradient.
    for (int slot = 0; slot < 11; ++slot) {
        Stencil plus = s;
        Stencil minus = s;
        if (slot % 4 == 3) {
            // Stretching ignores the axes; its twist entries stay zero and the kernel's must
            // match.
            if (!twist) {
                continue;
            }
            const int edge = slot / 4;
            const Vec3 t = s.CurrentTangent(edge);
            // The twist is changed by turning the axis of the edge, not by adding to the dof. Slot
            // 3 turns edge 0 and slot 7 edge 1.
            plus.axes[edge] = Turned(s.axes[edge], t, h);
            minus.axes[edge] = Turned(s.axes[edge], t, -h);
        } else {
            // The axes are held fixed while the node moves, unlike in Updated, where they are
            // carried with their edges.
            plus.dofs[slot] += h;
            minus.dofs[slot] -= h;
        }
        fd[slot] = (energy(plus) - energy(minus)) / (2.0 * static_cast<double>(h));
    }
    return fd;
}

TEST(RodStressKernels, GradientsMatchDifferencesOfTheEnergy) {
    RandomStencils random;
    for (int trial = 0; trial < 50; ++trial) {
        SCOPED_TRACE(trial);
        const Stencil s = random.Next();
        // Odd trials are damped, so the damped energy is also shown to be a potential whose
        // derivative is the damped gradient.
        const bool damped = trial % 2 == 1;
        const float k = random.Uniform(0.5f, 2.0f);
        const float d = damped ? 0.3f : 0.0f;
        const BendTwistMaterial m{
            {random.Uniform(0.5f, 2.0f), random.Uniform(0.5f, 2.0f)}, random.Uniform(0.5f, 2.0f), d, damped, damped};

        const Outputs stretch = Stretch(s, k, false, d, damped);
        const auto stretchEnergy = [&](const Stencil& v) { return Stretch(v, k, false, d, damped, kEnergy).energy; };
        const std::array<double, 12> stretchFd = EnergyDifferences(s, stretchEnergy, false);
        // Tolerances are relative to the largest entry, since small entries carry an absolute
        // difference error of the same size as large ones.
        const double stretchScale = MaxAbs(stretch.gradient.data(), 12);
        ASSERT_GT(stretchScale, 0.0);
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(stretch.gradient[i], stretchFd[i], 1e-3 * stretchScale) << "stretching, slot " << i;
        }

        const Outputs bend = BendTwist(s, m);
        const auto bendEnergy = [&](const Stencil& v) { return BendTwist(v, m, kEnergy).energy; };
        const std::array<double, 12> bendFd = EnergyDifferences(s, bendEnergy, true);
        const double bendScale = MaxAbs(bend.gradient.data(), 12);
        ASSERT_GT(bendScale, 0.0);
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(bend.gradient[i], bendFd[i], 1e-3 * bendScale) << "bending and twisting, slot " << i;
        }
    }
}

TEST(RodStressKernels, HessiansAreTheGradientsDerivativeAndTheGaussNewtonSum) {
    RandomStencils random;
    for (int trial = 0; trial < 20; ++trial) {
        SCOPED_TRACE(trial);
        const Stencil s = random.Next();
        const float k = random.Uniform(0.5f, 2.0f);

        // Stretching: the exact Hessian, against differences of the gradient.
        const Outputs stretch = Stretch(s, k);
        const double scale = MaxAbs(stretch.hessian.data(), 144);
        const float h = 1e-3f;
        for (int col = 0; col < 11; ++col) {
            // The twist columns are skipped, as stretching has no dependence on them to
            // difference.
            if (col % 4 == 3) {
                continue;
            }
            Stencil plus = s;
            Stencil minus = s;
            plus.dofs[col] += h;
            minus.dofs[col] -= h;
            const Outputs gp = Stretch(plus, k, false, 0.0f, false, kGradient);
            const Outputs gm = Stretch(minus, k, false, 0.0f, false, kGradient);
            for (int row = 0; row < 12; ++row) {
                const double fd = (gp.gradient[row] - gm.gradient[row]) / (2.0 * static_cast<double>(h));
                EXPECT_NEAR(stretch.hessian[12 * row + col], fd, 1e-3 * scale) << row << ", " << col;
            }
        }

        // Bending and twisting: one stiffness at a time, gradient w r g and energy w r^2 / 2 give
        // w g g^T as gradient gradient^T / (2 energy); the full Hessian is their sum.
        const BendTwistMaterial full{{random.Uniform(0.5f, 2.0f), random.Uniform(0.5f, 2.0f)},
                                     random.Uniform(0.5f, 2.0f)};
        const Outputs all = BendTwist(s, full);
        std::array<double, 144> sum{};
        for (int term = 0; term < 3; ++term) {
            BendTwistMaterial single;
            if (term < 2) {
                // All other stiffnesses stay zero, so the energy comes from a single residual;
                // with two at once the quotient below would mix them.
                single.flexural[term] = full.flexural[term];
            } else {
                single.torsional = full.torsional;
            }
            const Outputs one = BendTwist(s, single);
            // The energy is a divisor in the next step, so a residual near zero has to stop the
            // test here.
            ASSERT_GT(one.energy, 1e-8);
            for (int i = 0; i < 144; ++i) {
                // For w = 2, r = 0.5 and a derivative g = 1 the gradient is 1 and the energy 0.25,
                // and 1 * 1 / 0.5 gives back w * g * g = 2.
                sum[i] += one.gradient[i / 12] * one.gradient[i % 12] / (2.0 * one.energy);
            }
        }
        const double bendScale = MaxAbs(all.hessian.data(), 144);
        for (int i = 0; i < 144; ++i) {
            EXPECT_NEAR(all.hessian[i], sum[i], 1e-4 * bendScale) << "entry (" << i / 12 << ", " << i % 12 << ")";
            // Symmetry is required exactly, not only within the tolerance above.
            EXPECT_EQ(all.hessian[i], all.hessian[12 * (i % 12) + i / 12]);
        }
    }
}

// The stencil moved along one slot by h, as a pose update moves it: a displacement slot moves its
// node and carries both axes with their edges by the minimal rotation, a twist slot turns its
// edge's axis about the edge.
Stencil Updated(const Stencil& s, int slot, float h) {
    Stencil out = s;
    if (slot % 4 == 3) {
        const int edge = slot / 4;
        // The axis turns about the tangent of the unmoved stencil, which is also that of the
        // result, since no node moves in this branch.
        out.axes[edge] = Turned(s.axes[edge], s.CurrentTangent(edge), h);
        return out;
    }
    out.dofs[slot] += h;
    for (int edge = 0; edge < 2; ++edge) {
        // Without this step the axes would stop being perpendicular to the moved edges. A shift of
        // the middle node tilts both edges, so both axes are carried.
        out.axes[edge] = vec3::Transport(s.CurrentTangent(edge), out.CurrentTangent(edge), s.axes[edge]);
    }
    return out;
}

// Central differences of a gradient along pose updates, symmetrised: the gradient is the one of
// the chart at its pose, whose derivative adds the antisymmetric holonomy of the carried axes.
template <typename Gradient> std::array<double, 144> HessianDifferences(const Stencil& s, const Gradient& gradient) {
    const float h = 1e-3f;
    std::array<double, 144> fd{};
    // The last column stays zero, and symmetrising halves anything the gradient has in row 11, so
    // such an entry would still be noticed.
    for (int col = 0; col < 11; ++col) {
        // Each gradient is taken at the moved pose with its own carried axes, as a solver would
        // see it after an update.
        const Outputs plus = gradient(Updated(s, col, h));
        const Outputs minus = gradient(Updated(s, col, -h));
        for (int row = 0; row < 12; ++row) {
            fd[size_t(12 * row + col)] = (plus.gradient[row] - minus.gradient[row]) / (2.0 * static_cast<double>(h));
        }
    }
    std::array<double, 144> symmetric{};
    for (int i = 0; i < 12; ++i) {
        for (int j = 0; j < 12; ++j) {
            // Entries of 1.2 and 0.8 on either side of the diagonal both become 1.0; any
            // antisymmetric part cancels.
            symmetric[size_t(12 * i + j)] = 0.5 * (fd[size_t(12 * i + j)] + fd[size_t(12 * j + i)]);
        }
    }
    return symmetric;
}

// The exact bending and twisting Hessian against differences of the gradient along pose updates,
// for bending alone, twisting alone, both, and both damped. Away from rest the measures' second
// derivatives count, so the default Gauss-Newton sum would fail these differences.
TEST(RodBendTwistStress, ExactHessianMatchesDifferencesOfTheGradient) {
    struct Case {
        bool bending;
        bool twisting;
        bool damped;
        const char* name;
    };
    const Case cases[] = {{true, false, false, "bending"},
                          {false, true, false, "twisting"},
                          {true, true, false, "both"},
                          {true, true, true, "both, damped"}};
    // One generator runs through all cases, so each case is tried on stencils of its own.
    RandomStencils random;
    for (const Case& c : cases) {
        for (int trial = 0; trial < 8; ++trial) {
            SCOPED_TRACE(testing::Message() << c.name << ", trial " << trial);
            const Stencil s = random.Next();
            BendTwistMaterial m;
            if (c.bending) {
                m.flexural = {random.Uniform(0.5f, 2.0f), random.Uniform(0.5f, 2.0f)};
            }
            if (c.twisting) {
                m.torsional = random.Uniform(0.5f, 2.0f);
            }
            if (c.damped) {
                m.damping = 0.3f;
                m.withDampingDofs = true;
                m.withDampingAxes = true;
            }
            m.exact = true;
            BendTwistMaterial gaussNewtonMaterial = m;
            gaussNewtonMaterial.exact = false;
            const Outputs exact = BendTwist(s, m);
            const Outputs gaussNewton = BendTwist(s, gaussNewtonMaterial);
            // The choice of Hessian must not touch the other outputs, hence exact equality.
            EXPECT_EQ(exact.energy, gaussNewton.energy);
            EXPECT_EQ(exact.gradient, gaussNewton.gradient);
            const std::array<double, 144> fd =
                HessianDifferences(s, [&](const Stencil& v) { return BendTwist(v, m, kGradient); });
            const double scale = MaxAbs(exact.hessian.data(), 144);
            ASSERT_GT(scale, 0.0);
            double curvaturePart = 0.0;
            for (int i = 0; i < 144; ++i) {
                EXPECT_NEAR(exact.hessian[size_t(i)], fd[size_t(i)], 1e-3 * scale) << "(" << i / 12 << ", " << i % 12 << ")";
                EXPECT_EQ(exact.hessian[size_t(i)], exact.hessian[size_t(12 * (i % 12) + i / 12)]);
                // Largest difference between the two Hessians, which is the part the second
                // derivatives contribute.
                curvaturePart = std::max(curvaturePart, std::fabs(exact.hessian[size_t(i)] - gaussNewton.hessian[size_t(i)]));
            }
            // Shows that the stencils are far enough from rest for the comparison to count: at
            // zero residuals both Hessians agree, and a missing curvature term would go unnoticed.
            EXPECT_GT(curvaturePart, 1e-2 * scale);
            // Only the Hessian requested: the same matrix (the residuals are still measured).
            EXPECT_EQ(BendTwist(s, m, kHessian).hessian, exact.hessian);
        }
    }
}

TEST(RodBendTwistStress, DampingAboutTheCurrentStateScalesEnergyAndHessianOnly) {
    RandomStencils random;
    for (int trial = 0; trial < 5; ++trial) {
        Stencil s = random.Next();
        // A reference equal to the state in dofs and axes makes every damping residual zero,
        // leaving only the scaling by 1 + d.
        s.dampingDofs = s.dofs;
        s.dampingAxes = s.axes;
        const float d = 0.4f;
        const BendTwistMaterial plain{{1.5f, 0.5f}, 0.8f};
        BendTwistMaterial damped = plain;
        damped.damping = d;
        damped.withDampingDofs = damped.withDampingAxes = true;
        const Outputs a = BendTwist(s, plain);
        const Outputs b = BendTwist(s, damped);
        // With d = 0.4 the energy is divided by 1.4 and the Hessian multiplied by 1.4. The force
        // is unchanged as it depends on the damped residual alone.
        ExpectClose(b.energy, a.energy / (1.0 + d), 1e-5, "energy");
        const double gradientScale = MaxAbs(a.gradient.data(), 12);
        const double hessianScale = MaxAbs(a.hessian.data(), 144);
        for (int i = 0; i < 12; ++i) {
            EXPECT_NEAR(b.gradient[i], a.gradient[i], 1e-5 * gradientScale);
        }
        for (int i = 0; i < 144; ++i) {
            // The factor covers the whole matrix because the default Gauss-Newton Hessian has no
            // geometric part, unlike the one of stretching.
            EXPECT_NEAR(b.hessian[i], a.hessian[i] * (1.0 + d), 1e-5 * hessianScale);
        }
        // Only the Hessian requested: the same factor, without any reference measures.
        const Outputs hessianOnly = BendTwist(s, damped, kHessian);
        EXPECT_EQ(hessianOnly.hessian, b.hessian);
        // No energy buffer was passed, so Collect returns its initial zero.
        EXPECT_EQ(hessianOnly.energy, 0.0);
    }
}

// ---- eight lanes

TEST(RodStressKernels, EightLanesGiveTheOneLaneResultsLaneByLane) {
    RandomStencils random;
    const int numNodes = 10;
    std::vector<Vec3> rest(numNodes);
    std::vector<float> displacements(4 * numNodes);
    for (int n = 0; n < numNodes; ++n) {
        // Neighbouring nodes stay at least 1 - 0.4 apart in x, and displacements take at most
        // another 0.2, so each edge between successive nodes keeps a length of at least 0.4 and
        // can be normalised.
        rest[n] = {static_cast<float>(n) + random.Uniform(-0.2f, 0.2f), random.Uniform(-0.3f, 0.3f),
                   random.Uniform(-0.3f, 0.3f)};
        for (int c = 0; c < 4; ++c) {
            displacements[4 * n + c] = random.Uniform(-0.1f, 0.1f);
        }
    }
    std::vector<Vec3> axes(numNodes - 1);
    std::vector<Vec3> restAxes(numNodes - 1);
    for (int e = 0; e + 1 < numNodes; ++e) {
        Vec3 current = Sub(rest[e + 1], rest[e]);
        // Only the three displacement components are added; the fourth value of a node is its
        // twist slot.
        for (int c = 0; c < 3; ++c) {
            current[c] += displacements[4 * (e + 1) + c] - displacements[4 * e + c];
        }
        axes[e] = random.Perpendicular(Normalized(current));
        restAxes[e] = random.Perpendicular(Normalized(Sub(rest[e + 1], rest[e])));
    }
    // Eight stencils in order; element 5 ends where it starts (it stretches but does not bend),
    // element 6 repeats its first node (neither).
    std::vector<int> table;
    for (int e = 0; e < 8; ++e) {
        // Stencils overlap by two nodes: element 0 covers nodes 0 to 2 and element 7 covers nodes
        // 7 to 9. Element 5 becomes (5, 6, 5) and element 6 becomes (6, 6, 8).
        int nodes[3] = {e, e + 1, e + 2};
        if (e == 5) {
            nodes[2] = nodes[0];
        }
        if (e == 6) {
            nodes[1] = nodes[0];
        }
        for (const int n : nodes) {
            for (int c = 0; c < 4; ++c) {
                table.push_back(4 * n + c);
            }
        }
    }
    const auto dofsOf = [&](int element) {
        std::array<float, 12> v{};
        for (int k = 0; k < 12; ++k) {
            // Gathers through the table, so a repeated node contributes the same dofs twice.
            v[k] = displacements[table[12 * element + k]];
        }
        return v;
    };
    RodStencilDofs<8> dofs8{};
    RodStencilDofs<8> damping8{};
    NdArray<int, 8> elements8{};
    for (int l = 0; l < 8; ++l) {
        elements8[l] = l;
        const std::array<float, 12> v = dofsOf(l);
        for (int k = 0; k < 12; ++k) {
            dofs8[k][l] = v[k];
            // Half the displacements as reference keeps the damping residuals away from zero, so
            // the damped paths are compared as well.
            damping8[k][l] = 0.5f * v[k];
        }
    }
    const NdArray<float, 2> flexural = {1.3f, 0.7f};
    // A power of two is exact in float, so the fill itself adds no rounding error.
    const float sentinel = 0.125f;
    PrefilledOutputs<8> stretch8(sentinel);
    PrefilledOutputs<8> bend8(sentinel);
    // The call reports true although lane 6 is skipped: one evaluated lane is enough.
    EXPECT_TRUE(RodAxialStress<8>(rest, dofs8, elements8, table, &stretch8.energy, &stretch8.gradient,
                                  &stretch8.hessian, 1.7f, true, 0.3f, &damping8));
    EXPECT_TRUE(RodBendTwistStress<8>(rest, axes, restAxes, dofs8, elements8, table, &bend8.energy, &bend8.gradient,
                                      &bend8.hessian, flexural, 0.9f, 0.3f, &damping8, restAxes));

    for (int l = 0; l < 8; ++l) {
        SCOPED_TRACE(l);
        Dofs1 dofs1 = Pack(dofsOf(l));
        Dofs1 damping1{};
        for (int k = 0; k < 12; ++k) {
            damping1[k][0] = damping8[k][l];
        }
        // The one-lane call picks row l of the same table, so it reads the same rest nodes as lane
        // l of the batch.
        const NdArray<int, 1> element1 = {l};
        const Outputs stretch = Collect(kAll, [&](auto* e, auto* g, auto* h) {
            return RodAxialStress<1>(rest, dofs1, element1, table, e, g, h, 1.7f, true, 0.3f, &damping1);
        });
        const Outputs bend = Collect(kAll, [&](auto* e, auto* g, auto* h) {
            return RodBendTwistStress<1>(rest, axes, restAxes, dofs1, element1, table, e, g, h, flexural, 0.9f, 0.3f,
                                         &damping1, restAxes);
        });
        // Each skipped element is reported by its own one-lane call, which the single return value
        // of the batch cannot do.
        EXPECT_EQ(stretch.wrote, l != 6);
        EXPECT_EQ(bend.wrote, l != 5 && l != 6);
        const auto expectLane = [&](const Outputs& one, const PrefilledOutputs<8>& eight) {
            // A skipped lane must still hold the fill value, while an evaluated one holds the fill
            // plus its contribution.
            const double e = one.wrote ? one.energy + sentinel : sentinel;
            EXPECT_NEAR(eight.energy[l], e, 1e-6 * std::fabs(e));
            for (int i = 0; i < 12; ++i) {
                const double g = one.wrote ? one.gradient[i] + sentinel : sentinel;
                // Needs a tolerance because the batch adds the fill in float and the expected
                // value adds it in double. The lower limit of 1 keeps the bound meaningful for
                // entries near zero.
                EXPECT_NEAR(eight.gradient[i][l], g, 1e-6 * std::max(std::fabs(g), 1.0)) << "gradient " << i;
            }
            for (int i = 0; i < 144; ++i) {
                const double h = one.wrote ? one.hessian[i] + sentinel : sentinel;
                EXPECT_NEAR(eight.hessian[i][l], h, 1e-6 * std::max(std::fabs(h), 1.0)) << "Hessian " << i;
            }
        };
        expectLane(stretch, stretch8);
        expectLane(bend, bend8);
    }
}

TEST(RodVertexMeasures, EightLanesMeasureLikeOneLaneAndABentStencilHasItsCurvature) {
    // A quarter turn in the xy plane with unit edges and z as both axes: the binormal is (0, 0, 2),
    // the vertex axes m1 = z and m2 = tb x z, so k1 = 2 over a unit Voronoi length, k2 = q = 0.
    const NdArray<Vec3, 3> restPositions = {Vec3{0, 0, 0}, Vec3{1, 0, 0}, Vec3{1, 1, 0}};
    const NdArray<Vec3, 2> axes = {Vec3{0, 0, 1}, Vec3{0, 0, 1}};
    // Indexed by node, then component, then lane. Splat gives each lane the same geometry, so
    // lanes differ only through the dofs.
    NdArray<NdArray<BatchTypes<1>::Real, 3>, 3> rest1{};
    NdArray<NdArray<BatchTypes<8>::Real, 3>, 3> rest8{};
    NdArray<NdArray<BatchTypes<1>::Real, 3>, 2> axes1{};
    NdArray<NdArray<BatchTypes<8>::Real, 3>, 2> axes8{};
    for (int k = 0; k < 3; ++k) {
        for (int c = 0; c < 3; ++c) {
            rest1[k][c] = BatchTypes<1>::Real::Splat(restPositions[k][c]);
            rest8[k][c] = BatchTypes<8>::Real::Splat(restPositions[k][c]);
            if (k < 2) {
                axes1[k][c] = BatchTypes<1>::Real::Splat(axes[k][c]);
                axes8[k][c] = BatchTypes<8>::Real::Splat(axes[k][c]);
            }
        }
    }
    RodStencilDofs<8> dofs8{};
    for (int l = 0; l < 8; ++l) {
        // Slot 9 is y of the third node: lane 0 stays at rest and lane 7 moves by 0.35.
        dofs8[9][l] = 0.05f * static_cast<float>(l); // the third node moves along y lane by lane
    }
    // The second argument is the Voronoi length, half the sum of the two adjoining edges, which is
    // 1 for unit edges.
    const auto measures8 = ComputeRodVertexMeasures<8>(rest8, BatchTypes<8>::Real::Splat(1.0f), dofs8, axes8);
    for (int l = 0; l < 8; ++l) {
        RodStencilDofs<1> dofs1{};
        dofs1[9][0] = dofs8[9][l];
        const auto measures1 = ComputeRodVertexMeasures<1>(rest1, BatchTypes<1>::Real::Splat(1.0f), dofs1, axes1);
        for (int m = 0; m < 3; ++m) {
            // Bitwise the same result is expected from both widths, in contrast to the tolerances
            // of the full kernels above.
            EXPECT_EQ(measures8[m][l], measures1[m][0]);
        }
        // Only lane 0 has no displacement, so the worked quarter-turn values apply to it. The
        // measures are ordered k1, k2, q.
        if (l == 0) {
            EXPECT_NEAR(measures1[0][0], 2.0f, 1e-6f);
            EXPECT_NEAR(measures1[1][0], 0.0f, 1e-6f);
            EXPECT_NEAR(measures1[2][0], 0.0f, 1e-6f);
        }
    }
}

} // namespace
} // namespace tarvo::fem
