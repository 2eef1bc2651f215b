/*
 * Checks how constraint terms are computed, mapped and summed into a system's objective, residual
 * and sparse matrix. The law tests call the spring kernels with hand-worked numbers, the scatter
 * tests push made-up local terms through AddConstraintLocalTerms, and the assembly tests run
 * AssembleConstraint on a scene with fifteen constraints. References are formed independently in
 * double: central differences of the energy, J^T J products, or explicit M^T g and M^T H M sums.
 * The assembly tests share the registry as state, so parameters, poses and sparsity caches must be
 * set before a constraint is assembled, and a matrix pattern must exist before value positions
 * into it are filled.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "tarvo_core/geometry/vec3_ops.h"
#include "tarvo_core/utils/sparsity_utils.h"

#include "constraints/rotation_increments.h"
#include "constraints/tarvo_constraint_assembly.h"
#include "system/tarvo_differentiable.h"
#include "actor/tarvo_query.h"
#include "system/tarvo_snle.h"
#include "testing/allocation_count.h"
#include "testing/constraint_fixtures.h"
#include "utils/assert_recorder.h"

namespace tarvo {
namespace {

using Vec3 = NdArray<float, 3>;
using Registry = entt::basic_registry<entt::entity>;

// Damping enters the law as c = d / h. With this step a damping of 0.02 gives c = 2 and 0.03 gives
// c = 3, so changing it invalidates the hand-worked numbers below.
constexpr float kStageStep = 0.01f;

// Here fitted picks the secant form of the saturated Hessian and false the exact tangent; energy
// and gradient are the same under both. The target set here does not replace the template argument
// of AssembleConstraint: WhatContributesNothing passes params left at CurrentState to calls for
// other targets and still expects a target gradient.
AssemblyParams Pass(bool objective, bool residual, bool dresidual, GradTarget target = GradTarget::CurrentState,
                    bool fitted = true) {
    AssemblyParams params;
    params.assembleObjective = objective;
    params.assembleResidual = residual;
    params.assembleDResidual = dresidual;
    params.saturationHessian.constraintSaturation = fitted;
    params.gradTarget = target;
    return params;
}

// A negative s, -1 in these tests, turns saturation off and leaves the plain quadratic spring.
// Only the three law parameters are set, which is what the kernels called with this info depend
// on.
CConstraintInfo InfoWith(float k, float d, float s) {
    CConstraintInfo info;
    info.params.stiffness = k;
    info.params.damping = d;
    info.params.saturation = s;
    return info;
}

using testing::Turned;

// (A^T B)(i, j) for A and B of rows x columns, row-major, in double.
std::vector<double> TransposeTimes(const std::vector<double>& A, const std::vector<double>& B, int rows, int columns) {
    // Sums run in double, so the reference's own rounding stays far below the float error being
    // measured.
    std::vector<double> out(size_t(columns) * columns, 0.0);
    for (int i = 0; i < columns; ++i) {
        for (int j = 0; j < columns; ++j) {
            for (int r = 0; r < rows; ++r) {
                out[size_t(i * columns + j)] += A[size_t(r * columns + i)] * B[size_t(r * columns + j)];
            }
        }
    }
    return out;
}

// factor J^T J for J of rows x columns, row-major.
std::vector<double> ScaledGaussNewton(const std::vector<double>& J, int rows, int columns, double factor) {
    std::vector<double> out = TransposeTimes(J, J, rows, columns);
    for (double& v : out) {
        v *= factor;
    }
    return out;
}

std::vector<double> ToDouble(const float* values, int count) {
    return std::vector<double>(values, values + count);
}

void ExpectNearAll(const std::vector<double>& expected, const float* got, double tolerance, const std::string& what) {
    // Starting at 1 makes the tolerance absolute for small vectors and relative to the largest
    // entry for big ones. With a largest value of 12 and a tolerance of 1e-5, entries may differ
    // by 1.2e-4, the small ones beside it included.
    double scale = 1.0;
    for (const double v : expected) {
        scale = std::max(scale, std::fabs(v));
    }
    // The expected vector sets the count, so got must point to at least that many values.
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(got[i], expected[i], tolerance * scale) << what << " entry " << i;
    }
}

// x^T H x >= 0 for many directions, and H = H^T, within rounding.
void ExpectSymmetricPsd(const float* H, int n, const std::string& what) {
    // The largest magnitude in H sets both tolerances. For an all-zero matrix it stays 0, and the
    // checks still pass: entries differ by 0, within the extra 1e-7, and the quadratic form is 0.
    double scale = 0.0;
    for (int i = 0; i < n * n; ++i) {
        scale = std::max(scale, double(std::fabs(H[i])));
    }
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < i; ++j) {
            EXPECT_NEAR(H[i * n + j], H[j * n + i], 1e-5 * scale + 1e-7) << what << " at " << i << ", " << j;
        }
    }
    // A fixed seed repeats the same fifty directions on each run, so a failure can be reproduced.
    std::mt19937 engine(11);
    std::normal_distribution<double> normal;
    for (int trial = 0; trial < 50; ++trial) {
        std::vector<double> x(static_cast<size_t>(n));
        double length2 = 0.0;
        for (double& v : x) {
            v = normal(engine);
            // The directions are not normalized. The quadratic form grows with |x|^2, so the
            // allowed rounding below zero is scaled by the same factor.
            length2 += v * v;
        }
        double quadratic = 0.0;
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < n; ++j) {
                quadratic += x[size_t(i)] * H[i * n + j] * x[size_t(j)];
            }
        }
        // A block J^T J with fewer residual rows than columns is singular, so the form can be
        // exactly zero along some directions and come out slightly negative in float.
        EXPECT_GE(quadratic, -1e-5 * scale * length2) << what;
    }
}

// ---------------------------------------------------------------------------------------------
// The energy law on its own

TEST(ConstraintEnergyLawTest, UnsaturatedSpringIsHalfTheSquaredResidual) {
    // With k = 2 and no damping, E = 1/2 * 2 * 0.3^2 = 0.09. C0 is nonzero but must have no
    // effect, because it enters only through the damping term.
    const CConstraintInfo info = InfoWith(2.0f, 0.0f, -1.0f);
    const float C[3] = {0.3f, 0.0f, 0.0f};
    const float C0[3] = {0.1f, -0.2f, 0.4f};
    std::mt19937 engine(3);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    float J[18];
    for (float& v : J) {
        v = uniform(engine);
    }
    double energy = 0.0;
    float gradient[6];
    float hessian[36];
    ComputeSaturatedSpringTerms<3, 6>(info, true, C, C0, J, &energy, gradient, hessian, kStageStep);
    EXPECT_NEAR(energy, 0.09, 1e-7);
    const std::vector<double> j = ToDouble(J, 18);
    std::vector<double> expectedGradient(6);
    for (int a = 0; a < 6; ++a) {
        // Only C[0] is nonzero, so J^T k C reduces to 2 * 0.3 = 0.6 times the first row of J,
        // which is the first six entries in row-major order.
        expectedGradient[size_t(a)] = 0.6 * j[size_t(a)];
    }
    ExpectNearAll(expectedGradient, gradient, 1e-6, "gradient");
    ExpectNearAll(ScaledGaussNewton(j, 3, 6, 2.0), hessian, 1e-6, "Hessian");
}

// With J the identity the gradient is the force itself.
TEST(ConstraintEnergyLawTest, SaturatedForceGrowsFromTwiceTheStiffnessAndCapsAtStiffnessTimesSaturation) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float zero[3] = {};
    // The energy is the integral of the force: k r^2 (1 - r / (3 s)) up to s and k s r - k s^2 / 3
    // beyond. For k = 10, s = 0.5, r = 2 that is 10 - 0.8333 = 9.1667. At r = s both give 1.6667,
    // so energy and force are continuous at the switch.
    const struct {
        float k;
        float s;
        float length;
        double force;
        double energy;
    } cases[] = {
        {10.0f, 0.5f, 0.25f, 3.75, 0.5208333}, // below: k r (2 - r / s)
        {10.0f, 0.5f, 2.0f, 5.0, 9.1666667},   // beyond: k s
        {2.0f, 1.0f, 0.5f, 1.5, 0.4166667},    // below
        {2.0f, 1.0f, 3.0f, 2.0, 5.3333333},    // beyond
        {10.0f, 0.5f, 0.5f, 5.0, 1.6666667},   // at the switch both forms meet
        {4.0f, 2.0f, 1e-4f, 8e-4, 4e-8},       // near zero the stiffness is 2k
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.k) + " " + std::to_string(c.s) + " " + std::to_string(c.length));
        const CConstraintInfo info = InfoWith(c.k, 0.0f, c.s);
        // The direction (0.6, 0, -0.8) has unit length, so |C| equals the case's length and the
        // force splits into 0.6 and -0.8 of its magnitude.
        const float C[3] = {0.6f * c.length, 0.0f, -0.8f * c.length};
        double energy = 0.0;
        float gradient[3];
        ComputeSaturatedSpringTerms<3, 3>(info, true, C, zero, identity, &energy, gradient, nullptr, kStageStep);
        EXPECT_NEAR(energy, c.energy, 1e-6 * std::max(1.0, c.energy));
        EXPECT_NEAR(gradient[0], 0.6 * c.force, 1e-6 * std::max(1.0, c.force));
        EXPECT_NEAR(gradient[1], 0.0, 1e-7);
        EXPECT_NEAR(gradient[2], -0.8 * c.force, 1e-6 * std::max(1.0, c.force));
    }
}

TEST(ConstraintEnergyLawTest, ExactHessianIsTangentAlongTheResidualAndSecantAcrossIt) {
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const float zero[3] = {};
    // The two directions are orthonormal. With J the identity the Hessian is the law's own 3 x 3
    // matrix, and multiplying it by each direction reads off the stiffness along and across the
    // residual.
    const Vec3 along{0.6f, 0.8f, 0.0f};
    const Vec3 across{-0.8f, 0.6f, 0.0f};
    const auto apply = [](const float* H, const Vec3& v) {
        return Vec3{H[0] * v[0] + H[1] * v[1] + H[2] * v[2], H[3] * v[0] + H[4] * v[1] + H[5] * v[2],
                    H[6] * v[0] + H[7] * v[1] + H[8] * v[2]};
    };
    // With k = 2 and s = 1, length 3 lies beyond the saturation: tangent 0, secant 2 * 1 / 3.
    // Length 0.5 lies below it with rho = r / s = 0.5: tangent 2 * (2 - 1) = 2, secant 2 * (2 -
    // 0.5) = 3.
    const struct {
        float length;
        float alongStiffness;  // k (2 - 2 rho) below, 0 beyond
        float acrossStiffness; // k (2 - rho) below, k s / r beyond
    } cases[] = {{3.0f, 0.0f, 2.0f / 3.0f}, {0.5f, 2.0f, 3.0f}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        // k = 2, s = 1, no damping.
        const CConstraintInfo info = InfoWith(2.0f, 0.0f, 1.0f);
        const float C[3] = {along[0] * c.length, along[1] * c.length, 0.0f};
        float exact[9];
        float fitted[9];
        double energyExact = 0.0;
        double energyFitted = 0.0;
        float gradientExact[3];
        float gradientFitted[3];
        ComputeSaturatedSpringTerms<3, 3>(info, false, C, zero, identity, &energyExact, gradientExact, exact,
                                          kStageStep);
        ComputeSaturatedSpringTerms<3, 3>(info, true, C, zero, identity, &energyFitted, gradientFitted, fitted,
                                          kStageStep);
        const Vec3 alongImage = apply(exact, along);
        const Vec3 acrossImage = apply(exact, across);
        for (int i = 0; i < 3; ++i) {
            // Each direction must come back scaled and not rotated, so all three components are
            // compared, the zero one included.
            EXPECT_NEAR(alongImage[size_t(i)], c.alongStiffness * along[size_t(i)], 1e-5f);
            EXPECT_NEAR(acrossImage[size_t(i)], c.acrossStiffness * across[size_t(i)], 1e-5f);
        }
        // The fitted form is the secant in every direction; the switch changes nothing else.
        const Vec3 fittedAlong = apply(fitted, along);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(fittedAlong[size_t(i)], c.acrossStiffness * along[size_t(i)], 1e-5f);
            // These comparisons are exact on purpose of the rule they check: the fitted switch may
            // change the Hessian only, so energy and gradient must agree to the last bit.
            EXPECT_EQ(gradientExact[i], gradientFitted[i]);
        }
        EXPECT_EQ(energyExact, energyFitted);
        ExpectSymmetricPsd(exact, 3, "exact");
    }
    // One residual value: (k s tau + c) J^2 exactly, (k s sigma + c) J^2 fitted; below 1e-9 both
    // are the secant (2 k + c) J^2.
    const CConstraintInfo info = InfoWith(2.0f, 0.01f, 1.0f);
    const float J = 3.0f;
    const float Z = 0.0f;
    // Here k = 2, c = 0.01 / 0.01 = 1 and J^2 = 9. At C = 0.5 the exact value is (2 + 1) * 9 = 27
    // and the fitted one (3 + 1) * 9 = 36. At C = 0 both are (2 * 2 + 1) * 9 = 45. The scalars are
    // passed by address as arrays of one row.
    for (const auto& [C, exact, fitted] : {std::tuple{0.5f, 2.0f + 1.0f, 3.0f + 1.0f}, std::tuple{0.0f, 5.0f, 5.0f}}) {
        float h = 0.0f;
        ComputeSaturatedSpringTerms<1, 1>(info, false, &C, &Z, &J, nullptr, nullptr, &h, kStageStep);
        EXPECT_NEAR(h, exact * 9.0f, 1e-5f) << C;
        ComputeSaturatedSpringTerms<1, 1>(info, true, &C, &Z, &J, nullptr, nullptr, &h, kStageStep);
        EXPECT_NEAR(h, fitted * 9.0f, 1e-5f) << C;
    }
}

TEST(ConstraintEnergyLawTest, ZeroResidualWithSaturationHasTwiceTheStiffnessPlusDamping) {
    // k = 2, c = d / h = 3.
    const CConstraintInfo info = InfoWith(2.0f, 0.03f, 1.0f);
    // A zero residual has no direction C / |C|, so the split into along and across is undefined
    // here. The law has to use its limit, where both stiffnesses are 2k, even though the exact
    // form is requested.
    const float C[3] = {};
    const float C0[3] = {0.1f, 0.0f, -0.2f};
    const float J[9] = {1, 2, 0, 0, 1, 0, 0, 0, 2};
    double energy = 0.0;
    float gradient[3];
    float hessian[9];
    ComputeSaturatedSpringTerms<3, 3>(info, false, C, C0, J, &energy, gradient, hessian, kStageStep);
    // E = 1/2 c |C0|^2; the force is the damping's alone, c (C - C0).
    EXPECT_NEAR(energy, 0.5 * 3.0 * 0.05, 1e-7);
    const std::vector<double> j = ToDouble(J, 9);
    std::vector<double> expectedGradient(3, 0.0);
    // The damping force is 3 * (C - C0) = 3 * (-0.1, 0, 0.2). The spring adds nothing because C is
    // zero.
    const double force[3] = {-0.3, 0.0, 0.6};
    for (int a = 0; a < 3; ++a) {
        for (int r = 0; r < 3; ++r) {
            expectedGradient[size_t(a)] += j[size_t(r * 3 + a)] * force[r];
        }
    }
    ExpectNearAll(expectedGradient, gradient, 1e-6, "gradient");
    // The factor 7 is 2k + c = 2 * 2 + 3. Both parts are isotropic, so the Hessian is a plain
    // multiple of J^T J.
    ExpectNearAll(ScaledGaussNewton(j, 3, 3, 7.0), hessian, 1e-6, "Hessian");
}

TEST(ConstraintEnergyLawTest, StageStartTermsAndNullOutputs) {
    const float C[3] = {0.4f, 0.0f, 0.1f};
    const float C0[3] = {0.1f, 0.2f, 0.1f};
    const float J0[9] = {1, 0, 0, 0, 2, 0, 1, 0, 1};
    double energy = 0.0;
    float gradient[3];
    float hessian[9];
    // k = 5, c = 0.02 / 0.01 = 2.
    ComputeStageStartSpringTerms<3, 3>(C, C0, J0, &energy, gradient, hessian, 5.0f, 0.02f, kStageStep);
    // |C|^2 = 0.16 + 0.01 = 0.17 and |C - C0|^2 = 0.09 + 0.04 = 0.13, so E = 0.5 * (0.85 + 0.26) =
    // 0.555. The energy is the full one, spring included, although the derivatives are taken at
    // the stage start.
    EXPECT_NEAR(energy, 0.5 * (5.0 * 0.17 + 2.0 * 0.13), 1e-6);
    // -c J0^T (C - C0), (C - C0) = (0.3, -0.2, 0).
    ExpectNearAll({-0.6, 0.8, 0.0}, gradient, 1e-6, "gradient");
    // The stiffness has no part in the stage-start gradient, since C does not move with the stage
    // start. The expected Hessian nevertheless carries both terms, k + c = 5 + 2 = 7.
    ExpectNearAll(ScaledGaussNewton(ToDouble(J0, 9), 3, 3, 7.0), hessian, 1e-6, "Hessian");

    // Null outputs are neither computed nor written, and a null input they would need is not read.
    const CConstraintInfo info = InfoWith(5.0f, 0.02f, 0.5f);
    // The sevens are markers: a changed entry shows that the kernel wrote its output.
    float untouched[9] = {7, 7, 7, 7, 7, 7, 7, 7, 7};
    // Only the energy is requested, and it needs C and C0 but no Jacobian, so J may be null.
    ComputeSaturatedSpringTerms<3, 3>(info, true, C, C0, nullptr, &energy, nullptr, nullptr, kStageStep);
    // A Hessian alone needs no C0 even with damping, because the damping adds c J^T J whatever the
    // stage start was. The spring part still reads C for its saturation.
    ComputeSaturatedSpringTerms<3, 3>(info, true, C, nullptr, J0, nullptr, nullptr, untouched, kStageStep);
    // Entry 0 of J0^T J0 is 2, and with r about 0.412 the secant factor is 5 * (2 - 0.825) + 2,
    // about 7.88. The written value is near 15.8, well away from the marker.
    EXPECT_NE(untouched[0], 7.0f);
    ComputeStageStartSpringTerms<3, 3>(C, C0, J0, nullptr, nullptr, nullptr, 5.0f, 0.02f, kStageStep);
}

// A bad step must switch the damping off instead of spoiling the sums: -1 would give a negative
// coefficient and 0 an infinite one.
TEST(ConstraintEnergyLawTest, DampingOverStepIsZeroWithoutAPositiveFiniteStep) {
    EXPECT_EQ(DampingOverStep(2.0f, 0.01f), 200.0f);
    EXPECT_EQ(DampingOverStep(0.0f, 0.01f), 0.0f);
    EXPECT_EQ(DampingOverStep(2.0f, std::numeric_limits<float>::infinity()), 0.0f);
    EXPECT_EQ(DampingOverStep(2.0f, -1.0f), 0.0f);
    EXPECT_EQ(DampingOverStep(2.0f, 0.0f), 0.0f);
    // Plain division would give 0 / 0, a NaN, which compares unequal to 0 and would fail here.
    EXPECT_EQ(DampingOverStep(0.0f, 0.0f), 0.0f);
}

// ---------------------------------------------------------------------------------------------
// Scatter

// A constraint system of `rows` residual rows and a sparse matrix over the given pattern, its
// values numbered 1, 2, 3, ... so that additions show.
CCompoundConstraintSnle SystemOver(int32_t rows, Graph<int, int, DynamicArray> pattern) {
    // The residual starts at 100 + i and the objective at 0.5, so a term that overwrites instead
    // of adding is noticed. The row count sets the residual length separately from the pattern,
    // which may cover fewer rows: one test pairs 6 rows with a 3 x 3 pattern of 9 values.
    CCompoundConstraintSnle system;
    SnleResidualPiece residual;
    residual.values.Resize(rows);
    for (int32_t i = 0; i < rows; ++i) {
        residual.values(i) = float(100 + i);
    }
    system.residuals.push_back(std::move(residual));
    OwningSparseMatrix matrix(rows, std::move(pattern));
    for (size_t k = 0; k < matrix._v.size(); ++k) {
        matrix._v[k] = float(k + 1);
    }
    SnleDResidualPiece piece;
    piece.matrix = std::move(matrix);
    system.dresiduals.push_back(std::move(piece));
    system.objective = 0.5;
    return system;
}

// Returns a reference into the system, so the system must outlive its use. If the first piece
// holds another matrix kind, std::get throws std::bad_variant_access.
const DynamicArray<float>& Values(const CCompoundConstraintSnle& system) {
    return std::get<OwningSparseMatrix>(system.dresiduals[0].matrix)._v;
}

// Every ordered pair of the cache's columns, and the cache's value positions in a matrix over them.
void AppendPairs(const ConstraintGlobalSparsityCache& cache, std::vector<NdArray<int, 2>>& pairs) {
    // Pairs go in as they come, repeats included, for instance when several constraints act on the
    // same body. A cache with n columns adds n * n pairs.
    for (const int a : cache.residualIndices) {
        for (const int b : cache.residualIndices) {
            pairs.push_back({a, b});
        }
    }
}
// The matrix must already have its final pattern, because the stored positions index its value
// array. They are written row by row: the entry for local columns (p, q) of n is number p * n + q.
void FillValueIndices(const CCompoundConstraintSnle& system, ConstraintGlobalSparsityCache& cache) {
    const auto& matrix = std::get<OwningSparseMatrix>(system.dresiduals[0].matrix);
    cache.valueIndices.clear();
    for (const int a : cache.residualIndices) {
        for (const int b : cache.residualIndices) {
            // The entry is searched among the stored columns of row a, from _ptr[a] up to _ptr[a +
            // 1]. If -1 survives, the pattern lacks the pair; the assertion then ends this helper
            // only, not the test that called it.
            int position = -1;
            for (int k = matrix._ptr[size_t(a)]; k < matrix._ptr[size_t(a) + 1]; ++k) {
                position = matrix._idx[size_t(k)] == b ? k : position;
            }
            ASSERT_GE(position, 0) << "no entry " << a << ", " << b;
            cache.valueIndices.push_back(position);
        }
    }
}

TEST(ConstraintScatterTest, DirectPathAddsAtTheCachedPositionsAndRepeatsAddUp) {
    CCompoundConstraintSnle system = SystemOver(6, MakeDenseSparsityGraph(3, 3));
    ConstraintGlobalSparsityCache cache;
    // Column 4 appears twice, so residual row 4 receives gradient entries 0 and 2: 104 + 1 + 3 =
    // 108. Row 1 receives entry 1: 101 + 2 = 103.
    cache.residualIndices = {4, 1, 4};
    // Position 8 is listed first and last, so it collects 10 and 90 on top of its initial 9,
    // giving 109. Position 0 is not listed and keeps its 1. The positions are followed as given,
    // with no check against the residual rows.
    cache.valueIndices = {8, 1, 2, 3, 4, 5, 6, 7, 8};
    const CConstraintInfo info;
    Registry registry;
    const double energy = 2.25;
    const float gradient[3] = {1.0f, 2.0f, 3.0f};
    const float hessian[9] = {10, 20, 30, 40, 50, 60, 70, 80, 90};
    AddConstraintLocalTerms<3>(cache, info, registry, &energy, gradient, hessian, system);
    // 0.5 + 2.25 is exact in binary, as are the small integers below, so the comparisons need no
    // tolerance.
    EXPECT_EQ(system.objective, 2.75);
    const float expectedResidual[6] = {100, 103, 102, 103, 108, 105};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(system.residuals[0].values(i), expectedResidual[i]) << i;
    }
    const float expectedValues[9] = {1, 22, 33, 44, 55, 66, 77, 88, 9 + 10 + 90};
    for (int k = 0; k < 9; ++k) {
        EXPECT_EQ(Values(system)[size_t(k)], expectedValues[k]) << k;
    }
    // Null terms add nothing.
    AddConstraintLocalTerms<3>(cache, info, registry, nullptr, nullptr, nullptr, system);
    EXPECT_EQ(system.objective, 2.75);
    EXPECT_EQ(system.residuals[0].values(4), 108.0f);
}

TEST(ConstraintScatterTest, HessianIntoAnotherMatrixKindThrowsAfterEnergyAndGradient) {
    for (const bool mapped : {false, true}) {
        SCOPED_TRACE(mapped ? "mapped" : "direct");
        CCompoundConstraintSnle system;
        SnleResidualPiece residual;
        residual.values.Resize(3);
        residual.values.SetZero();
        system.residuals.push_back(std::move(residual));
        SnleDResidualPiece piece;
        // The Hessian can be scattered only into an OwningSparseMatrix. A dense matrix in the same
        // variant provokes the throw.
        Matrix<float, -1, -1> dense(3, 3);
        dense.SetZero();
        piece.matrix = std::move(dense);
        system.dresiduals.push_back(std::move(piece));
        ConstraintGlobalSparsityCache cache;
        cache.residualIndices = {0, 1, 2};
        cache.valueIndices = {0, 1, 2, 3, 4, 5, 6, 7, 8};
        // A mapped constraint of two outside actors: identity rows in their own columns.
        Registry registry;
        CConstraintInfo info;
        if (mapped) {
            info.actors = {registry.create(), registry.create()};
            // The DOF lists hold 2 + 1 = 3 entries, matching the template width 3. With identity
            // rows the mapped path gives the same sums as the direct one, so both cases share the
            // expectations below.
            info.actorDofs = {{0, 1}, {2}};
            info.hasMixedLinks = true;
        }
        const double energy = 1.0;
        const float gradient[3] = {1.0f, 2.0f, 3.0f};
        const float hessian[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
        EXPECT_THROW(AddConstraintLocalTerms<3>(cache, info, registry, &energy, gradient, hessian, system),
                     std::bad_variant_access);
        // Nothing is rolled back: the energy and the gradient are added before the matrix is
        // fetched, and they stay in the system when the Hessian's part throws. A caller that
        // catches this holds a partly updated system.
        EXPECT_EQ(system.objective, 1.0);
        EXPECT_EQ(system.residuals[0].values(2), 3.0f);
        const auto& matrix = std::get<Matrix<float, -1, -1>>(system.dresiduals[0].matrix);
        for (int i = 0; i < 3; ++i) {
            for (int j = 0; j < 3; ++j) {
                EXPECT_EQ(matrix(i, j), 0.0f);
            }
        }
    }
}

// The map of a constraint between an outside body and a link, built by hand: identity rows in the
// body's columns, the link's rows of its rigid Jacobian over the articulated DOFs it lists.
class ConstraintMappedScatterTest : public testing::ConstraintSceneTest {
protected:
    void SetUp() override {
        // The base fixture goes first, because the registry and the actor helpers used below come
        // from it.
        ConstraintSceneTest::SetUp();
        _articulated = Articulated();
        _body = Reg().create();
        _link = LinkOf(_articulated);
        _emptyLink = LinkOf(_articulated);
        std::mt19937 engine(5);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        auto& jacobian = Reg().emplace<CArticulatedRigidJacobian>(_link);
        // One row for each of the link's six rigid DOFs and one column for each listed articulated
        // DOF. Column q belongs to dofs[q], so the two must be kept the same length and in the
        // same order.
        jacobian.jacobian = articulated::CreateJacobianStorage(6, 4);
        jacobian.dofs = {0, 2, 6, 9};
        for (int r = 0; r < 6; ++r) {
            for (int q = 0; q < 4; ++q) {
                jacobian.jacobian(r, q) = uniform(engine);
            }
        }
        // This link has a rigid Jacobian with no columns and an empty DOF list. That differs from
        // a link without the component, which the map reports.
        auto& empty = Reg().emplace<CArticulatedRigidJacobian>(_emptyLink);
        empty.jacobian = articulated::CreateJacobianStorage(6, 0);
        for (float& v : _gradient) {
            v = uniform(engine);
        }
        // A symmetric local Hessian.
        for (int a = 0; a < 6; ++a) {
            for (int b = 0; b <= a; ++b) {
                // Both triangles get the same value, so H is exactly symmetric and asymmetry in
                // the scattered block can come only from the mapping.
                _hessian[a * 6 + b] = _hessian[b * 6 + a] = uniform(engine);
            }
        }
    }

    // body DOFs {0, 1, 2, 4} then link rows {5, 1}: columns 0-3 for the body, 4-7 for the link's
    // articulated DOFs.
    CConstraintInfo Info(entt::entity link) const {
        // The two lists make the six local rows. Local row 4 reads Jacobian row 5 and local row 5
        // reads row 1, so link rows are looked up by DOF number and not by their place in the
        // list.
        CConstraintInfo info;
        info.actors = {_body, link};
        info.actorDofs = {{0, 1, 2, 4}, {5, 1}};
        info.hasMixedLinks = true;
        return info;
    }

    entt::entity _articulated = entt::null;
    entt::entity _body = entt::null;
    entt::entity _link = entt::null;
    entt::entity _emptyLink = entt::null;
    // Local terms over the six rows listed by Info, the Hessian row-major. They have no values
    // until SetUp fills them.
    float _gradient[6];
    float _hessian[36];
};

TEST_F(ConstraintMappedScatterTest, LinkRowsComeFromItsRigidJacobian) {
    const CConstraintInfo info = Info(_link);
    const int C = 8;
    // M has 6 rows for the local DOFs and 8 columns for the global ones. It is the map written out
    // in full, so the sums below do not depend on how the code under test exploits its zeros.
    std::vector<double> M(size_t(6 * C), 0.0);
    for (int j = 0; j < 4; ++j) {
        M[size_t(j * C + j)] = 1.0;
    }
    const auto& link = Reg().get<CArticulatedRigidJacobian>(_link);
    const int linkRows[2] = {5, 1};
    for (int j = 0; j < 2; ++j) {
        for (int q = 0; q < 4; ++q) {
            // The link's block starts at row 4 and column 4, after the body's four rows and
            // columns.
            M[size_t((4 + j) * C + 4 + q)] = link.jacobian(linkRows[j], q);
        }
    }
    // Global columns: the body at 20.., the articulated actor's DOFs at 0.. in the Jacobian's order.
    ConstraintGlobalSparsityCache cache;
    // The cache alone decides where a column lands. The body's DOFs {0, 1, 2, 4} go to 20 to 23 in
    // list order, so DOF 4 lands at 23 and not at 24.
    cache.residualIndices = {20, 21, 22, 23, 0, 2, 6, 9};
    std::vector<NdArray<int, 2>> pairs;
    AppendPairs(cache, pairs);
    CCompoundConstraintSnle system = SystemOver(24, MakeSparsityGraph(pairs, 24));
    FillValueIndices(system, cache);
    // The matrix starts with numbered values, so a copy is kept and only the difference is
    // compared.
    std::vector<float> valuesBefore(Values(system).begin(), Values(system).end());
    std::vector<float> residualBefore(24);
    for (int i = 0; i < 24; ++i) {
        residualBefore[size_t(i)] = system.residuals[0].values(i);
    }

    AddConstraintLocalTerms<6>(cache, info, Reg(), nullptr, _gradient, _hessian, system);

    // M^T g and M^T H M, in double.
    const std::vector<double> g = ToDouble(_gradient, 6);
    const std::vector<double> H = ToDouble(_hessian, 36);
    for (int c = 0; c < C; ++c) {
        double expected = 0.0;
        for (int a = 0; a < 6; ++a) {
            // For example global row 0, mapped column 4, receives J(5, 0) g[4] + J(1, 0) g[5] from
            // the link's two rows.
            expected += M[size_t(a * C + c)] * g[size_t(a)];
        }
        const int row = cache.residualIndices[size_t(c)];
        EXPECT_NEAR(system.residuals[0].values(row) - residualBefore[size_t(row)], expected, 1e-5) << c;
    }
    std::vector<double> added(size_t(C * C));
    for (int p = 0; p < C; ++p) {
        for (int q = 0; q < C; ++q) {
            double expected = 0.0;
            for (int a = 0; a < 6; ++a) {
                for (int b = 0; b < 6; ++b) {
                    expected += M[size_t(a * C + p)] * H[size_t(a * 6 + b)] * M[size_t(b * C + q)];
                }
            }
            const int k = cache.valueIndices[size_t(p * C + q)];
            added[size_t(p * C + q)] = Values(system)[size_t(k)] - valuesBefore[size_t(k)];
            // The stored values start as high as about 64, where float rounding is up to about
            // 4e-6 for one addition. The tolerance is wider than for a block added to zeros.
            EXPECT_NEAR(added[size_t(p * C + q)], expected, 1e-4) << p << ", " << q;
        }
    }
    // Symmetric local terms give a symmetric block.
    for (int p = 0; p < C; ++p) {
        for (int q = 0; q < p; ++q) {
            EXPECT_NEAR(added[size_t(p * C + q)], added[size_t(q * C + p)], 1e-5);
        }
    }
}

TEST_F(ConstraintMappedScatterTest, EmptyLinksEmptyCachesAndEnergyOnlyBuildNothing) {
    // The result is held by reference, so assertions reported later in the test appear in it.
    auto& reports = testing::RecordAssertions();
    // A link whose Jacobian lists no DOFs gives no columns: only the body's four.
    {
        ConstraintGlobalSparsityCache cache;
        // There are six local rows but only four global columns. The link's two rows map to
        // nothing, and their parts of the gradient and the Hessian must vanish without moving the
        // body's columns.
        cache.residualIndices = {0, 1, 2, 3};
        cache.valueIndices.resize(16);
        for (int k = 0; k < 16; ++k) {
            cache.valueIndices[size_t(k)] = k;
        }
        CCompoundConstraintSnle system = SystemOver(4, MakeDenseSparsityGraph(4, 4));
        AddConstraintLocalTerms<6>(cache, Info(_emptyLink), Reg(), nullptr, _gradient, _hessian, system);
        for (int c = 0; c < 4; ++c) {
            EXPECT_NEAR(system.residuals[0].values(c), 100.0f + float(c) + _gradient[c], 1e-5f);
            for (int d = 0; d < 4; ++d) {
                // The strides differ: the local Hessian has 6 entries in a row while the matrix
                // has 4. Entry (1, 0) is read from _hessian[6] and lands at position 4.
                EXPECT_NEAR(Values(system)[size_t(c * 4 + d)], float(c * 4 + d + 1) + _hessian[c * 6 + d], 1e-5f);
            }
        }
    }
    // No columns at all: nothing is added, but a Hessian still needs the sparse matrix.
    {
        const ConstraintGlobalSparsityCache cache;
        CConstraintInfo info;
        info.actors = {_emptyLink, _emptyLink};
        info.actorDofs = {{0, 1, 2}, {3, 4, 5}};
        info.hasMixedLinks = true;
        CCompoundConstraintSnle system = SystemOver(2, MakeDenseSparsityGraph(2, 2));
        AddConstraintLocalTerms<6>(cache, info, Reg(), nullptr, _gradient, _hessian, system);
        EXPECT_EQ(system.residuals[0].values(0), 100.0f);
        EXPECT_EQ(Values(system)[0], 1.0f);
        system.dresiduals[0].matrix = Matrix<float, -1, -1>(2, 2);
        // The matrix kind is checked even when there is no column to write, so a wrong kind does
        // not depend on the actors to be noticed.
        EXPECT_THROW(AddConstraintLocalTerms<6>(cache, info, Reg(), nullptr, nullptr, _hessian, system),
                     std::bad_variant_access);
    }
    EXPECT_TRUE(reports.empty());
    // An energy alone builds no map: a link without a rigid Jacobian goes unnoticed, while the
    // gradient's map reports it.
    const entt::entity bare = LinkOf(_articulated);
    ConstraintGlobalSparsityCache cache;
    // No value positions are filled, because neither call below passes a Hessian.
    cache.residualIndices = {0, 1, 2, 3, 4, 5};
    CCompoundConstraintSnle system = SystemOver(6, MakeDenseSparsityGraph(6, 6));
    const double energy = 4.0;
    AddConstraintLocalTerms<6>(cache, Info(bare), Reg(), &energy, nullptr, nullptr, system);
    EXPECT_EQ(system.objective, 4.5);
    EXPECT_TRUE(reports.empty());
    // The gradient needs M^T g, so the link's rigid Jacobian is looked up and its absence is
    // reported as an assertion. No exception is expected.
    AddConstraintLocalTerms<6>(cache, Info(bare), Reg(), nullptr, _gradient, nullptr, system);
    EXPECT_FALSE(reports.empty());
}

// ---------------------------------------------------------------------------------------------
// Assembly of every kind on a white-box compound

// The local block width N and the target width W of each kind, by kind value.
constexpr int kLocalWidth[16] = {0, 1, 3, 1, 3, 6, 6, 6, 6, 3, 9, 12, 3, 9, 6, 11};
// A zero marks a kind without a target. Both tables are indexed by the integer value of the type,
// so renumbering or adding kinds means changing the two together.
constexpr int kTargetWidth[16] = {0, 0, 0, 1, 3, 0, 3, 3, 6, 3, 0, 0, 3, 0, 0, 3};

class ConstraintAssemblyTest : public testing::ConstraintSceneTest {
protected:
    void SetUp() override {
        ConstraintSceneTest::SetUp();
        _a = Box({}, "a");
        _b = Box({}, "b");
        _soft = SoftBody();
        _rod = Rod(5, true);
        _articulated = Articulated();
        // Tests pick constraints by their place in this list: 0 is the single-DOF range, 4 the
        // joint rotation range, 6 the pivot position and 10 the spherical joint. Entries 4 to 10
        // are the kinds between the two boxes. Changing the helper's order breaks those tests.
        _kinds = EveryKindOn(_a, _b, _soft, _rod, _articulated);
        // A fatal failure in SetUp keeps the test body from running, so the fixed indices are not
        // used on a list of another length.
        ASSERT_EQ(_kinds.size(), 15u);
        for (const entt::entity member : Members()) {
            // The step is stored on the members, not on the constraints. Setting it on all five
            // makes d = 0.02 act as c = 2 in the assembly, as in the kernel tests.
            Reg().get_or_emplace<CTimeIntegratorState>(member).stageStepSize = kStageStep;
        }
        // Ranges of zero width: any displacement from the rest violates them.
        Reg().get<CConstraintData<ConstraintType::JointRotationRange>>(_kinds[4]).minAngles = {};
        Reg().get<CConstraintData<ConstraintType::JointRotationRange>>(_kinds[4]).maxAngles = {};
        for (const entt::entity e : _kinds) {
            // The starting law is k = 10, c = 2 without saturation. Tests that need another law
            // set it again before assembling.
            SetParams(e, 10.0f, 0.02f, -1.0f);
            // The scene's own columns are replaced by 0, 1, 2, ..., so global row a of a lone
            // constraint is its local DOF a, and its residual can be read directly as the local
            // gradient.
            auto& cache = Reg().get<CConstraintGlobalSparsityCache>(e);
            cache.residualIndices.clear();
            for (int a = 0; a < Width(e); ++a) {
                cache.residualIndices.push_back(a);
            }
            if (TargetWidth(e) > 0) {
                // A target gradient needs both the tag and the input cache. The cache plays the
                // role of the residual columns, with one column for each target parameter.
                Reg().emplace<TagConstraintWithDifferentiableInput>(e);
                auto& input = Reg().emplace<CConstraintGlobalInputSparsityCache>(e);
                for (int w = 0; w < TargetWidth(e); ++w) {
                    input.residualIndices.push_back(w);
                }
            }
        }
        // Comes after the kinds are created, since it also randomizes the targets found on them.
        Scatter(1);
    }

    std::vector<entt::entity> Members() const { return {EntityOf(_a), EntityOf(_b), _soft, _rod, _articulated}; }
    ConstraintType Type(entt::entity e) { return Reg().get<CConstraintInfo>(e).type; }
    int Width(entt::entity e) { return kLocalWidth[int(Type(e))]; }
    int TargetWidth(entt::entity e) { return kTargetWidth[int(Type(e))]; }
    void SetParams(entt::entity e, float k, float d, float s) {
        auto& params = Reg().get<CConstraintInfo>(e).params;
        params.stiffness = k;
        params.damping = d;
        params.saturation = s;
    }

    // Random current and stage-start states and targets, the stage start near the current ones.
    void Scatter(uint32_t seed) {
        // One seed fixes the whole state, so a test can scatter with another seed and come back
        // with Scatter(1). Adding or reordering draws changes all the states that follow.
        std::mt19937 engine(seed);
        std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
        const auto point = [&](float scale) {
            // Arguments in a braced list are evaluated left to right, so x, y and z take
            // successive draws in a defined order. A call with parentheses would leave the order
            // open.
            return Vec3{scale * uniform(engine), scale * uniform(engine), scale * uniform(engine)};
        };
        // Each component of the rotation vector lies in [-scale, scale]. A scale of 1 gives angles
        // up to about 1.73 radians, one of 0.2 up to about 0.35.
        const auto rotation = [&](float scale) { return rigid::ExpRotation(point(scale)); };
        for (Actor* box : {_a, _b}) {
            const TransformRT now{rotation(1.0f), point(1.0f)};
            Reg().get<CRigidState<TimeStep::Current>>(EntityOf(box)).value = now;
            // The offset rotation multiplies from the left, the same side on which Moved and
            // Turned apply their increments.
            Reg().get<CRigidState<TimeStep::StageStart>>(EntityOf(box)).value =
                TransformRT{rotation(0.2f) * now.rotation, vec3::Add(now.translation, point(0.2f))};
        }
        float* softNow = Reg().get<CDisplacementSlice<float, TimeStep::Current>>(_soft).Data();
        float* softStart = Reg().get<CDisplacementSlice<float, TimeStep::StageStart>>(_soft).Data();
        // The sizes 12 for the soft body and 20 for the rod are fixed by the fixture's actors.
        // Save and Restore use the same numbers and must change with them.
        for (int i = 0; i < 12; ++i) {
            softNow[i] = 0.3f * uniform(engine);
            softStart[i] = softNow[i] + 0.1f * uniform(engine);
        }
        auto& rodNow = Reg().get<CRodPose<TimeStep::Current>>(_rod).value.displacements;
        auto& rodStart = Reg().get<CRodPose<TimeStep::StageStart>>(_rod).value.displacements;
        for (int i = 0; i < 20; ++i) {
            rodNow(i) = 0.3f * uniform(engine);
            rodStart(i) = rodNow(i) + 0.1f * uniform(engine);
        }
        auto& poseNow = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_articulated).value;
        auto& poseStart = Reg().get<CArticulatedReducedPose<TimeStep::StageStart>>(_articulated).value;
        // The joints' coordinates are written and nothing before entry 7 is touched. The spherical
        // joint has three DOFs but four pose entries, which is why DOF 10 is stored at entry 12.
        poseNow(7) = uniform(engine);
        poseNow(12) = uniform(engine);
        poseStart(7) = poseNow(7) + 0.1f * uniform(engine);
        poseStart(12) = poseNow(12) + 0.1f * uniform(engine);
        const Quaternion joint = rotation(1.0f);
        const Quaternion jointStart = rotation(0.2f) * joint;
        for (int i = 0; i < 4; ++i) {
            // Reads the quaternion as four consecutive floats from x on, so the pose holds it in
            // the order x, y, z, w. Move reads and writes the entries in the same order.
            poseNow(8 + i) = (&joint.x)[i];
            poseStart(8 + i) = (&jointStart.x)[i];
        }
        for (const entt::entity e : _kinds) {
            // The type of the target depends on the kind, so each type is tried in turn and a kind
            // without one is left alone. A kind with a current target is required to have the
            // matching stage-start one as well.
            if (auto* t = Reg().try_get<CConstraintTarget<float, TimeStep::Current>>(e)) {
                t->value = uniform(engine);
                Reg().get<CConstraintTarget<float, TimeStep::StageStart>>(e).value = t->value + 0.1f * uniform(engine);
            }
            if (auto* t = Reg().try_get<CConstraintTarget<Vec3, TimeStep::Current>>(e)) {
                t->value = point(1.0f);
                Reg().get<CConstraintTarget<Vec3, TimeStep::StageStart>>(e).value = vec3::Add(t->value, point(0.1f));
            }
            if (auto* t = Reg().try_get<CConstraintTarget<Quaternion, TimeStep::Current>>(e)) {
                t->value = rotation(1.0f);
                Reg().get<CConstraintTarget<Quaternion, TimeStep::StageStart>>(e).value = rotation(0.1f) * t->value;
            }
            if (auto* t = Reg().try_get<CConstraintTarget<TransformRT, TimeStep::Current>>(e)) {
                t->value = TransformRT{rotation(1.0f), point(1.0f)};
                Reg().get<CConstraintTarget<TransformRT, TimeStep::StageStart>>(e).value =
                    TransformRT{rotation(0.1f) * t->value.rotation, vec3::Add(t->value.translation, point(0.1f))};
            }
        }
    }

    // Moves DOF `dof` of a member at step S by h: rigid translations and left rotation
    // increments; the fixture's joints (revolute DOF 6 at pose 7, spherical 7-9 at 8-11, prismatic
    // 10 at 12); node values.
    template <TimeStep S> void Move(entt::entity member, int32_t dof, float h) {
        // The branches are tried in order: rigid state, articulated tag, rod pose, and finally the
        // soft displacements. The last one uses get, so a member of another sort must not reach
        // it.
        if (auto* rigid = Reg().try_get<CRigidState<S>>(member)) {
            rigid->value = testing::Moved(rigid->value, dof, h);
        } else if (Reg().all_of<TagArticulatedActor>(member)) {
            auto& pose = Reg().get<CArticulatedReducedPose<S>>(member).value;
            if (dof == 6) {
                pose(7) += h;
            } else if (dof == 10) {
                pose(12) += h;
            } else {
                ASSERT_TRUE(dof >= 7 && dof <= 9) << dof;
                // A rotation cannot be moved by adding h to one quaternion entry, which would
                // spoil its unit length. DOF minus 7 picks the axis of a left increment instead.
                const Quaternion q = Turned({pose(8), pose(9), pose(10), pose(11)}, dof - 7, h);
                pose(8) = q.x;
                pose(9) = q.y;
                pose(10) = q.z;
                pose(11) = q.w;
            }
        } else if (auto* rod = Reg().try_get<CRodPose<S>>(member)) {
            rod->value.displacements(dof) += h;
        } else {
            Reg().get<CDisplacementSlice<float, S>>(member).Data()[dof] += h;
        }
    }

    // Moves target parameter w of step S by h: a value, a position, a left rotation increment,
    // a transform's translation then rotation.
    template <TimeStep S> void MoveTarget(entt::entity e, int w, float h) {
        // For a scalar target w is ignored, as its width is 1. The last branch takes the target to
        // be a transform and must not be reached for a kind without a target.
        if (auto* t = Reg().try_get<CConstraintTarget<float, S>>(e)) {
            t->value += h;
        } else if (auto* t = Reg().try_get<CConstraintTarget<Vec3, S>>(e)) {
            t->value[size_t(w)] += h;
        } else if (auto* t = Reg().try_get<CConstraintTarget<Quaternion, S>>(e)) {
            t->value = Turned(t->value, w, h);
        } else {
            auto& transform = Reg().get<CConstraintTarget<TransformRT, S>>(e).value;
            transform = testing::Moved(transform, w, h);
        }
    }

    // Everything the perturbations touch, to put back bit for bit.
    struct Snapshot {
        // Two flat lists with no record of where a value came from. Restore has to read them in
        // exactly the order in which Save wrote them, so the two functions must be changed
        // together.
        std::vector<TransformRT> rigid;
        std::vector<float> values;
    };
    // Appends to the lists and does not clear them, so each snapshot starts out empty. One step is
    // saved, either the current one or the stage start.
    template <TimeStep S> void Save(Snapshot& snapshot) {
        for (Actor* box : {_a, _b}) {
            snapshot.rigid.push_back(Reg().get<CRigidState<S>>(EntityOf(box)).value);
        }
        const float* soft = Reg().get<CDisplacementSlice<float, S>>(_soft).Data();
        snapshot.values.insert(snapshot.values.end(), soft, soft + 12);
        for (int i = 0; i < 20; ++i) {
            snapshot.values.push_back(Reg().get<CRodPose<S>>(_rod).value.displacements(i));
        }
        for (int i = 0; i < 13; ++i) {
            snapshot.values.push_back(Reg().get<CArticulatedReducedPose<S>>(_articulated).value(i));
        }
        for (const entt::entity e : _kinds) {
            if (auto* t = Reg().try_get<CConstraintTarget<float, S>>(e)) {
                snapshot.values.push_back(t->value);
            }
            if (auto* t = Reg().try_get<CConstraintTarget<Vec3, S>>(e)) {
                snapshot.values.insert(snapshot.values.end(), t->value.begin(), t->value.end());
            }
            if (auto* t = Reg().try_get<CConstraintTarget<Quaternion, S>>(e)) {
                // The rotation is stored as a transform with an empty translation, so it can share
                // the rigid list. Restore takes back only its rotation.
                snapshot.rigid.push_back({t->value, {}});
            }
            if (auto* t = Reg().try_get<CConstraintTarget<TransformRT, S>>(e)) {
                snapshot.rigid.push_back(t->value);
            }
        }
    }
    template <TimeStep S> void Restore(const Snapshot& snapshot) {
        // Cursors into the two lists. They move independently, since one kind advances the rigid
        // list and another the values.
        size_t r = 0;
        size_t v = 0;
        for (Actor* box : {_a, _b}) {
            Reg().get<CRigidState<S>>(EntityOf(box)).value = snapshot.rigid[r++];
        }
        float* soft = Reg().get<CDisplacementSlice<float, S>>(_soft).Data();
        for (int i = 0; i < 12; ++i) {
            soft[i] = snapshot.values[v++];
        }
        for (int i = 0; i < 20; ++i) {
            Reg().get<CRodPose<S>>(_rod).value.displacements(i) = snapshot.values[v++];
        }
        for (int i = 0; i < 13; ++i) {
            Reg().get<CArticulatedReducedPose<S>>(_articulated).value(i) = snapshot.values[v++];
        }
        for (const entt::entity e : _kinds) {
            if (auto* t = Reg().try_get<CConstraintTarget<float, S>>(e)) {
                t->value = snapshot.values[v++];
            }
            if (auto* t = Reg().try_get<CConstraintTarget<Vec3, S>>(e)) {
                for (float& x : t->value) {
                    x = snapshot.values[v++];
                }
            }
            if (auto* t = Reg().try_get<CConstraintTarget<Quaternion, S>>(e)) {
                t->value = snapshot.rigid[r++].rotation;
            }
            if (auto* t = Reg().try_get<CConstraintTarget<TransformRT, S>>(e)) {
                t->value = snapshot.rigid[r++];
            }
        }
    }

    // One constraint alone in a system over its local coordinates (the DOFs, or under gradient
    // targets 3 and 4 the target parameters), assembled for G.
    template <GradTarget G> CCompoundConstraintSnle AssembleAlone(entt::entity e, const AssemblyParams& params) {
        // A kind without a target still gets a system (of one unknown) to leave untouched.
        const int width =
            std::max(G == GradTarget::TargetPose || G == GradTarget::TargetVelocity ? TargetWidth(e) : Width(e), 1);
        // The system is new for each call, so its contents are this constraint's terms and nothing
        // else. For the target gradients its width is the target's, otherwise the local one.
        CCompoundConstraintSnle system;
        SnleResidualPiece residual;
        residual.values.Resize(width);
        system.residuals.push_back(std::move(residual));
        SnleDResidualPiece piece;
        piece.matrix = OwningSparseMatrix(width, MakeDenseSparsityGraph(width, width));
        system.dresiduals.push_back(std::move(piece));
        // Resets all three parts whatever the pass asks for. A part that the pass leaves out then
        // reads as zero and does not keep the matrix's initial contents.
        system.ResetForAssembly(Pass(true, true, true));
        // Overwrites the value positions kept in the registry. A test with positions of its own
        // has to set them after calling this, as the link joint test does.
        auto& cache = Reg().get<CConstraintGlobalSparsityCache>(e);
        cache.valueIndices.resize(size_t(Width(e) * Width(e)));
        for (int k = 0; k < Width(e) * Width(e); ++k) {
            // In the full square pattern entry (a, b) is stored at a * width + b, the same order
            // as the local Hessian, so the positions are simply counted up.
            cache.valueIndices[size_t(k)] = k;
        }
        AssembleConstraint<G>(Reg(), e, params, system);
        return system;
    }
    double Energy(entt::entity e) {
        // Evaluates the energy at whatever state the registry holds now, which lets the difference
        // check move one input and ask again.
        return AssembleAlone<GradTarget::CurrentState>(e, Pass(true, false, false)).objective;
    }

    // The gradient of G against central differences of the energy, moving what G differentiates.
    template <GradTarget G> void ExpectGradientMatchesDifferences(entt::entity e) {
        constexpr float kStep = 1e-2f;
        const CConstraintInfo& info = Reg().get<CConstraintInfo>(e);
        // The derivative is assembled once, before anything is moved. The Hessian is requested
        // too, so the gradient is checked as part of a full pass.
        const CCompoundConstraintSnle system = AssembleAlone<G>(e, Pass(true, true, true, G));
        const bool overTargets = G == GradTarget::TargetPose || G == GradTarget::TargetVelocity;
        // The step to perturb: current poses or targets for the first two gradient targets,
        // stage-start ones for PreviousState and TargetVelocity.
        constexpr TimeStep S =
            G == GradTarget::CurrentState || G == GradTarget::TargetPose ? TimeStep::Current : TimeStep::StageStart;
        // The local columns and what each moves.
        struct Column {
            entt::entity member;
            int32_t index;
        };
        std::vector<Column> columns;
        if (overTargets) {
            for (int w = 0; w < TargetWidth(e); ++w) {
                columns.push_back({entt::null, w});
            }
        } else {
            for (size_t i = 0; i < info.actors.size(); ++i) {
                // Columns follow the actors in order and each actor's DOF list, the order in which
                // the local gradient is laid out. Residual row a then belongs to columns[a].
                for (const int32_t dof : info.actorDofs[i]) {
                    columns.push_back({info.actors[i], dof});
                }
            }
        }
        ASSERT_EQ(int(columns.size()), overTargets ? TargetWidth(e) : Width(e));
        for (size_t a = 0; a < columns.size(); ++a) {
            // The rod's own pipeline carries its frame axes along its nodes; the element rotation
            // kind's rod columns are checked against the kernel's differences instead.
            if (info.type == ConstraintType::RodElementRotationToRigid && columns[a].member == _rod) {
                continue;
            }
            // Five points: the energy is single precision, so the step cannot be small.
            const float steps[4] = {2.0f * kStep, kStep, -kStep, -2.0f * kStep};
            double sides[4];
            for (int side = 0; side < 4; ++side) {
                Snapshot snapshot;
                Save<S>(snapshot);
                const float h = steps[side];
                if (overTargets) {
                    MoveTarget<S>(e, columns[a].index, h);
                } else {
                    Move<S>(columns[a].member, columns[a].index, h);
                }
                // The energy comes from a current-state pass for each G. It is one function of
                // both steps and the targets, so only the input that was moved tells the cases
                // apart.
                sides[side] = Energy(e);
                // Moving back by -h would leave float rounding behind, which would build up over
                // the columns. The snapshot returns the same bits.
                Restore<S>(snapshot);
            }
            const double difference = (-sides[0] + 8.0 * sides[1] - 8.0 * sides[2] + sides[3]) / (12.0 * kStep);
            EXPECT_NEAR(system.residuals[0].values(int32_t(a)), difference, 1e-3 * std::max(1.0, std::fabs(difference)))
                << "column " << a;
        }
    }

    Actor* _a = nullptr;
    Actor* _b = nullptr;
    entt::entity _soft = entt::null;
    entt::entity _rod = entt::null;
    entt::entity _articulated = entt::null;
    std::vector<entt::entity> _kinds;
};

TEST_F(ConstraintAssemblyTest, EveryGradientMatchesDifferencesOfTheEnergy) {
    // The pairs cover no damping, damping with the plain spring, and two saturations. At 0.3
    // residuals longer than that feel the constant force; at 4 those shorter than that stay in the
    // growing part.
    const struct {
        float damping;
        float saturation;
    } laws[] = {{0.0f, -1.0f}, {0.02f, -1.0f}, {0.02f, 0.3f}, {0.02f, 4.0f}};
    for (const uint32_t seed : {1u, 2u}) {
        Scatter(seed);
        for (const auto& law : laws) {
            for (const entt::entity e : _kinds) {
                SCOPED_TRACE(std::string(ConstraintTypeName(Type(e))) + " d " + std::to_string(law.damping) + " s " +
                             std::to_string(law.saturation) + " seed " + std::to_string(seed));
                SetParams(e, 10.0f, law.damping, law.saturation);
                // Guards against an empty check: an inactive range would have zero energy and zero
                // gradient, and the differences would agree without testing anything.
                ASSERT_GT(Energy(e), 1e-4) << "the constraint must act";
                {
                    SCOPED_TRACE("current state");
                    ExpectGradientMatchesDifferences<GradTarget::CurrentState>(e);
                }
                if (TargetWidth(e) > 0) {
                    SCOPED_TRACE("current target");
                    ExpectGradientMatchesDifferences<GradTarget::TargetPose>(e);
                }
                // Without damping the energy does not depend on the stage start, so both
                // stage-start gradients are zero. WhatContributesNothing covers that case exactly.
                if (law.damping > 0.0f) {
                    {
                        SCOPED_TRACE("stage-start state");
                        ExpectGradientMatchesDifferences<GradTarget::PreviousState>(e);
                    }
                    if (TargetWidth(e) > 0) {
                        SCOPED_TRACE("stage-start target");
                        ExpectGradientMatchesDifferences<GradTarget::TargetVelocity>(e);
                    }
                }
            }
        }
    }
}

// Beyond the saturation the exact stiffness along the residual falls to 0, so semi-definite is the
// most that can be asked. Both Hessian forms and both steps are checked, since a solver is given
// these blocks directly.
TEST_F(ConstraintAssemblyTest, GaussNewtonBlocksAreSymmetricPositiveSemiDefinite) {
    for (const float saturation : {-1.0f, 0.3f, 4.0f}) {
        for (const bool fitted : {true, false}) {
            for (const entt::entity e : _kinds) {
                SCOPED_TRACE(std::string(ConstraintTypeName(Type(e))) + " s " + std::to_string(saturation) +
                             (fitted ? " fitted" : " exact"));
                SetParams(e, 10.0f, 0.02f, saturation);
                // Only the matrix is assembled. The saturated law still needs C to scale J^T J, so
                // this also covers evaluating the residual for the Hessian's sake alone.
                const CCompoundConstraintSnle system = AssembleAlone<GradTarget::CurrentState>(
                    e, Pass(false, false, true, GradTarget::CurrentState, fitted));
                ExpectSymmetricPsd(Values(system).data(), Width(e), "current state");
                const CCompoundConstraintSnle start = AssembleAlone<GradTarget::PreviousState>(
                    e, Pass(false, false, true, GradTarget::PreviousState, fitted));
                ExpectSymmetricPsd(Values(start).data(), Width(e), "stage start");
            }
        }
    }
}

// The unsaturated Hessian does not depend on C: a derivative-only pass gives (k + c) J^T J.
TEST_F(ConstraintAssemblyTest, DerivativeOnlyPassGivesTheStiffnessAndDampingTimesGaussNewton) {
    const entt::entity spherical = _kinds[10];
    // Three residual rows over twelve local DOFs. The empty braces in the call below leave out the
    // residual and the target Jacobian, so only J is filled.
    std::vector<float> J(36);
    bool active = false;
    EvalConstraint<TimeStep::Current>(Reg(), spherical, {}, {J.data(), J.size()}, {}, active);
    const CCompoundConstraintSnle system = AssembleAlone<GradTarget::CurrentState>(spherical, Pass(false, false, true));
    // k + c = 10 + 0.02 / 0.01.
    ExpectNearAll(ScaledGaussNewton(std::vector<double>(J.begin(), J.end()), 3, 12, 12.0), Values(system).data(), 1e-5,
                  "Hessian");
    // The objective was not part of the pass and keeps the zero it was reset to.
    EXPECT_EQ(system.objective, 0.0);
}

TEST_F(ConstraintAssemblyTest, WhatContributesNothing) {
    const auto isEmpty = [](const CCompoundConstraintSnle& system) {
        // Compares with exact zeros, which holds only because the system is cleared before the
        // assembly. Adding even a tiny term would show.
        bool empty = system.objective == 0.0;
        for (int32_t i = 0; i < system.residuals[0].values.Rows(); ++i) {
            empty = empty && system.residuals[0].values(i) == 0.0f;
        }
        for (const float v : Values(system)) {
            empty = empty && v == 0.0f;
        }
        return empty;
    };
    const AssemblyParams all = Pass(true, true, true);
    for (const entt::entity e : _kinds) {
        SCOPED_TRACE(ConstraintTypeName(Type(e)));
        // No stiffness and no damping: nothing under any target.
        SetParams(e, 0.0f, 0.0f, -1.0f);
        EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::CurrentState>(e, all)));
        EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::PreviousState>(e, all)));
        if (TargetWidth(e) > 0) {
            EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::TargetPose>(e, all)));
            EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::TargetVelocity>(e, all)));
        }
        // Without damping nothing depends on the stage start.
        SetParams(e, 10.0f, 0.0f, 0.5f);
        // The spring and its saturation are on here, but the stage start enters through c (C - C0)
        // alone, so c = 0 leaves its derivatives empty.
        EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::PreviousState>(e, all)));
        if (TargetWidth(e) > 0) {
            EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::TargetVelocity>(e, all)));
            // The stage-start target's gradient is the damping's alone.
            SetParams(e, 10.0f, 0.02f, -1.0f);
            const CCompoundConstraintSnle first = AssembleAlone<GradTarget::TargetVelocity>(e, all);
            SetParams(e, 3.0f, 0.02f, 0.2f);
            // Stiffness and saturation differ between the two passes while d stays 0.02. The
            // gradients must match bit for bit, so neither value may reach the stage-start
            // target's gradient.
            const CCompoundConstraintSnle second = AssembleAlone<GradTarget::TargetVelocity>(e, all);
            EXPECT_FALSE(isEmpty(first));
            for (int w = 0; w < TargetWidth(e); ++w) {
                EXPECT_EQ(first.residuals[0].values(w), second.residuals[0].values(w));
            }
            // Untagged: nothing.
            Reg().remove<TagConstraintWithDifferentiableInput>(e);
            EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::TargetPose>(e, all)));
            EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::TargetVelocity>(e, all)));
        } else {
            // A kind without a target has no target gradient, tagged or not.
            Reg().emplace<TagConstraintWithDifferentiableInput>(e);
            SetParams(e, 10.0f, 0.02f, -1.0f);
            EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::TargetPose>(e, all)));
            EXPECT_TRUE(isEmpty(AssembleAlone<GradTarget::TargetVelocity>(e, all)));
        }
    }
}

TEST_F(ConstraintAssemblyTest, RangeActsWhenEitherStepViolatesIt) {
    const entt::entity range = _kinds[0];
    auto& data = Reg().get<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(range);
    data.minValue = -0.5f;
    data.maxValue = 0.5f;
    // The query receives the force of a current-state pass that includes the residual. It is held
    // by reference and read again after each such pass.
    auto& query = Reg().emplace<CQueryConstraintForce>(range);
    auto& now = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_articulated).value;
    auto& start = Reg().get<CArticulatedReducedPose<TimeStep::StageStart>>(_articulated).value;
    now(7) = 0.2f;
    start(7) = 0.1f;
    // Both poses, 0.2 and 0.1, lie within the limits, so the range is inactive at both steps and
    // contributes nothing despite its damping.
    CCompoundConstraintSnle inside = AssembleAlone<GradTarget::CurrentState>(range, Pass(true, true, true));
    EXPECT_EQ(inside.objective, 0.0);
    EXPECT_EQ(inside.residuals[0].values(0), 0.0f);
    // An inactive constraint still gives the query its full length and writes zero, so a reader
    // does not find an old force or an empty vector.
    ASSERT_EQ(query.force.Rows(), 1);
    EXPECT_EQ(query.force(0), 0.0f);
    // Violated only at the stage start, with damping: the damping pulls toward the stage start's
    // penetration, 0.2 past the limit less a third of the band's rest of slope times its width.
    start(7) = 0.7f;
    CCompoundConstraintSnle violated = AssembleAlone<GradTarget::CurrentState>(range, Pass(true, true, true));
    const double penetration =
        0.2 - (1.0 - double(kJointRangeBandStartSlope)) * 2.0 * double(kJointRangeBandHalfWidth) / 3.0;
    // The current residual is 0 and the stage start's is the penetration, so only the damping term
    // 1/2 c |C - C0|^2 with c = 2 is left.
    EXPECT_NEAR(violated.objective, 0.5 * 2.0 * penetration * penetration, 1e-6);
    // Inside the range the residual stays at zero as the pose moves, so its derivative is zero.
    // The damping then has energy but exerts no force on the current pose.
    EXPECT_NEAR(violated.residuals[0].values(0), 0.0f, 1e-6f);
    // Without damping the stage start is not looked at.
    SetParams(range, 10.0f, 0.0f, -1.0f);
    EXPECT_EQ(AssembleAlone<GradTarget::CurrentState>(range, Pass(true, true, true)).objective, 0.0);
}

// A joint's range meets the joint as a contact meets a collider: no force up to the limit, then
// one that rises through a band just past it with its derivative continuous, k (d - e) at d past
// the limit from the band's end on (e a third of the band's rest of slope, 1 - s, times its
// width), at both limits. The derivative assembled is the force's own, k s^2 at the limit itself,
// so that a Newton step from a joint at its limit sees the range, and it grows to k through the
// band instead of jumping there. A joint at its limit feels no force: built or resting there it
// is not pushed into its range.
TEST_F(ConstraintAssemblyTest, ARangeSwitchesOnOverABandJustPastItsLimits) {
    const entt::entity range = _kinds[0];
    auto& data = Reg().get<CConstraintData<ConstraintType::ArticulatedSingleDofRange>>(range);
    data.minValue = -0.5f;
    data.maxValue = 0.5f;
    constexpr float k = 1000.0f;
    // Without damping the stage start drops out, and both returned values depend on the current
    // pose alone.
    SetParams(range, k, 0.0f, -1.0f);
    auto& pose = Reg().get<CArticulatedReducedPose<TimeStep::Current>>(_articulated).value;
    const float h = kJointRangeBandHalfWidth;
    const float slope0 = kJointRangeBandStartSlope;
    // From the band's end on a depth d counts as d - e. At d = 2h the force is therefore k (2h -
    // e) = k * 2h * (2 + s) / 3, less than a spring starting at the limit would give.
    const float e = (1.0f - slope0) * 2.0f * h / 3.0f;
    // The force along the joint (the gradient) and its derivative at a pose value.
    const auto at = [&](float value) {
        // Writes the pose and leaves it changed, so each call must set the value it needs. The
        // system has one unknown, so entry 0 of each part is the whole result.
        pose(7) = value;
        const CCompoundConstraintSnle system = AssembleAlone<GradTarget::CurrentState>(range, Pass(true, true, true));
        return std::pair<float, float>{system.residuals[0].values(0),
                                       std::get<OwningSparseMatrix>(system.dresiduals[0].matrix)._v[0]};
    };
    for (const float side : {1.0f, -1.0f}) {
        SCOPED_TRACE(side > 0.0f ? "upper limit" : "lower limit");
        // The sign mirrors the checks: outside the lower limit both the offset and the gradient
        // are negative, and multiplying by side brings them to the same form.
        const float limit = 0.5f * side;
        EXPECT_EQ(at(limit - side * h).first, 0.0f) << "inside the range";
        EXPECT_EQ(at(limit).first, 0.0f) << "at the limit, the band's start";
        EXPECT_NEAR(at(limit).second, slope0 * slope0 * k, 1e-3f * k) << "at the limit, the band's start";
        EXPECT_NEAR(at(limit + side * 2.0f * h).first, side * k * (2.0f * h - e), 2e-3f * k * h) << "at the band's end";
        // The straight-line formula holds only past the band, so this depth of 0.01 must not be
        // smaller than the band's width 2h.
        EXPECT_NEAR(at(limit + side * 0.01f).first, side * k * (0.01f - e), 1e-3f * k * 0.01f) << "past it";
        // Through the band the force grows with the depth, and its assembled derivative is the
        // slope of the force between neighbouring poses.
        float before = 0.0f;
        for (int i = 1; i < 40; ++i) {
            // The depths are 2h / 40 = 0.05 h apart, which is also the difference step below. At i
            // = 1 the lower sample falls on the limit and at i = 39 the upper one on the band's
            // end, so the differences stay within the band.
            const float depth = 2.0f * h * float(i) / 40.0f;
            const float value = limit + side * depth;
            const auto [force, stiffness] = at(value);
            // A strict comparison: a flat stretch of force within the band fails, not only a
            // falling one.
            EXPECT_GT(side * force, side * before) << "depth " << depth;
            before = force;
            const float step = 0.05f * h;
            const float slope = (at(value + step).first - at(value - step).first) / (2.0f * step);
            EXPECT_NEAR(stiffness, slope, 0.02f * k) << "depth " << depth;
            EXPECT_GE(stiffness, 0.0f);
        }
    }
}

TEST_F(ConstraintAssemblyTest, ForceQueryHoldsTheNegatedLocalGradient) {
    for (const entt::entity e : _kinds) {
        Reg().emplace<CQueryConstraintForce>(e);
    }
    for (const entt::entity e : _kinds) {
        SCOPED_TRACE(ConstraintTypeName(Type(e)));
        SetParams(e, 10.0f, 0.02f, 0.3f);
        const auto& query = Reg().get<CQueryConstraintForce>(e);
        const CCompoundConstraintSnle system = AssembleAlone<GradTarget::CurrentState>(e, Pass(false, true, false));
        ASSERT_EQ(query.force.Rows(), Width(e));
        for (int a = 0; a < Width(e); ++a) {
            // The columns are the identity and the system starts at zero, so the residual is the
            // local gradient itself and its negation must match exactly.
            EXPECT_EQ(query.force(a), -system.residuals[0].values(a)) << a;
        }
        // A pass without the residual, another target or a pass that changes nothing keep it.
        const float first = query.force(0);
        // Moves the scene, so a query that was wrongly written again would almost surely show
        // another value. Scatter(1) afterwards brings back the state used for the next kind.
        Scatter(9);
        AssembleAlone<GradTarget::CurrentState>(e, Pass(true, false, true));
        AssembleAlone<GradTarget::PreviousState>(e, Pass(true, true, true, GradTarget::PreviousState));
        EXPECT_EQ(query.force(0), first);
        Scatter(1);
        // No stiffness and no damping: n zeros.
        SetParams(e, 0.0f, 0.0f, -1.0f);
        // Even a constraint that the law makes inert writes its query, replacing the force left by
        // the earlier pass with zeros.
        AssembleAlone<GradTarget::CurrentState>(e, Pass(false, true, false));
        ASSERT_EQ(query.force.Rows(), Width(e));
        for (int a = 0; a < Width(e); ++a) {
            EXPECT_EQ(query.force(a), 0.0f);
        }
    }
    // A stretched pivot spring pulls its body back toward the target.
    const entt::entity pivot = _kinds[6];
    SetParams(pivot, 10.0f, 0.0f, -1.0f);
    std::vector<float> residual(3);
    bool active = false;
    EvalConstraint<TimeStep::Current>(Reg(), pivot, {residual.data(), 3}, {}, {}, active);
    AssembleAlone<GradTarget::CurrentState>(pivot, Pass(false, true, false));
    const auto& force = Reg().get<CQueryConstraintForce>(pivot).force;
    for (int i = 0; i < 3; ++i) {
        // The first three DOFs are the body's translations, with which the residual moves one to
        // one. Without damping the gradient there is k C, and the force is its negative.
        EXPECT_NEAR(force(i), -10.0f * residual[size_t(i)], 1e-4f);
    }
}

TEST_F(ConstraintAssemblyTest, TargetGradientsRefuseMixedLinksAndInvalidKinds) {
    auto& reports = testing::RecordAssertions();
    const entt::entity pivot = _kinds[6];
    // Sets the flag by hand on an ordinary constraint, so the refusal is tested without needing a
    // link.
    Reg().get<CConstraintInfo>(pivot).hasMixedLinks = true;
    // The refusal is a recorded assertion followed by a return: no exception, and the cleared
    // system stays at zero.
    const CCompoundConstraintSnle refused = AssembleAlone<GradTarget::TargetPose>(pivot, Pass(true, true, true));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "!info.hasMixedLinks");
    EXPECT_EQ(reports[0].message,
              "Differentiability not supported for constraints between links of an articulated body and external "
              "actors.");
    for (int w = 0; w < 3; ++w) {
        EXPECT_EQ(refused.residuals[0].values(w), 0.0f);
    }
    Reg().get<CConstraintInfo>(pivot).hasMixedLinks = false;

    reports.clear();
    auto& type = Reg().get<CConstraintInfo>(pivot).type;
    type = ConstraintType::None;
    // This system has no residual or matrix pieces at all. An invalid type must be reported before
    // anything in the system is accessed.
    CCompoundConstraintSnle system;
    AssembleConstraint<GradTarget::CurrentState>(Reg(), pivot, Pass(true, true, true), system);
    // A value that no named kind has in this test's numbering, giving the other message. None and
    // an unknown number are reported separately.
    type = static_cast<ConstraintType>(99);
    AssembleConstraint<GradTarget::PreviousState>(Reg(), pivot, Pass(true, true, true), system);
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].expression, "false");
    EXPECT_EQ(reports[0].message, "Invalid constraint type");
    EXPECT_EQ(reports[1].message, "Unhandled constraint type");
    EXPECT_EQ(system.objective, 0.0);
    // The type was changed in place through a reference, so it is put back before the fixture is
    // torn down.
    type = ConstraintType::RigidPivotPosition;
}

// The rigid kinds together on two bodies (DOFs 0-5 and 6-11): the compound's objective, residual
// and matrix are the kinds' local terms, formed here from their evaluations and scattered by hand.
TEST_F(ConstraintAssemblyTest, CompoundHoldsTheSumOfItsRigidKinds) {
    const std::vector<entt::entity> rigid(_kinds.begin() + 4, _kinds.begin() + 11);
    // Anything other than _a is given the offset of _b, so this works only for constraints between
    // the two boxes.
    const auto offsetOf = [&](entt::entity member) { return member == EntityOf(_a) ? 0 : 6; };
    std::vector<NdArray<int, 2>> pairs;
    for (const entt::entity e : rigid) {
        const CConstraintInfo& info = Reg().get<CConstraintInfo>(e);
        auto& cache = Reg().get<CConstraintGlobalSparsityCache>(e);
        cache.residualIndices.clear();
        for (size_t i = 0; i < info.actors.size(); ++i) {
            for (const int32_t dof : info.actorDofs[i]) {
                cache.residualIndices.push_back(offsetOf(info.actors[i]) + dof);
            }
        }
        AppendPairs(cache, pairs);
    }
    // One pattern is built from the pairs of all seven constraints. Their value positions can be
    // filled only after this, since they index this matrix.
    CCompoundConstraintSnle system = SystemOver(12, MakeSparsityGraph(pairs, 12));
    const auto& matrix = std::get<OwningSparseMatrix>(system.dresiduals[0].matrix);
    for (const entt::entity e : rigid) {
        FillValueIndices(system, Reg().get<CConstraintGlobalSparsityCache>(e));
    }
    for (const uint32_t seed : {3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        Scatter(seed);
        const AssemblyParams params = Pass(true, true, true);
        // The same system serves all three seeds. The reset must clear the sums of the previous
        // one while keeping the matrix and its pattern, or the cached positions would no longer
        // fit.
        system.ResetForAssembly(params);
        for (const entt::entity e : rigid) {
            AssembleConstraint<GradTarget::CurrentState>(Reg(), e, params, system);
        }
        // By hand: E = 1/2 (k |C|^2 + c |C - C0|^2), g = J^T (k C + c (C - C0)), H = (k + c) J^T J,
        // k = 10, c = 0.02 / 0.01.
        const double k = 10.0;
        const double c = 2.0;
        double energy = 0.0;
        std::vector<double> gradient(12, 0.0);
        std::vector<double> hessian(144, 0.0);
        for (const entt::entity e : rigid) {
            const CConstraintInfo& info = Reg().get<CConstraintInfo>(e);
            const int n = Width(e);
            std::vector<float> C(3);
            std::vector<float> C0(3);
            std::vector<float> J(size_t(3 * n));
            bool active = false;
            bool activeStart = false;
            EvalConstraint<TimeStep::Current>(Reg(), e, {C.data(), 3}, {J.data(), J.size()}, {}, active);
            EvalConstraint<TimeStep::StageStart>(Reg(), e, {C0.data(), 3}, {}, {}, activeStart);
            // A constraint inactive at both steps would contribute nothing, and the plain formula
            // below would not describe it.
            ASSERT_TRUE(active || activeStart);
            std::vector<int> global;
            for (size_t i = 0; i < info.actors.size(); ++i) {
                for (const int32_t dof : info.actorDofs[i]) {
                    global.push_back(offsetOf(info.actors[i]) + dof);
                }
            }
            double force[3];
            for (int r = 0; r < 3; ++r) {
                energy += 0.5 * (k * C[size_t(r)] * C[size_t(r)] +
                                 c * (C[size_t(r)] - C0[size_t(r)]) * (C[size_t(r)] - C0[size_t(r)]));
                // Valid because these kinds each have three residual rows and the law is the
                // unsaturated one from SetUp. A saturation would need the r-dependent factors.
                force[r] = k * C[size_t(r)] + c * (C[size_t(r)] - C0[size_t(r)]);
            }
            for (int a = 0; a < n; ++a) {
                for (int r = 0; r < 3; ++r) {
                    gradient[size_t(global[size_t(a)])] += J[size_t(r * n + a)] * force[r];
                }
                for (int b = 0; b < n; ++b) {
                    for (int r = 0; r < 3; ++r) {
                        // Global rows and columns may repeat over the constraints, so each adds to
                        // what the others left.
                        hessian[size_t(global[size_t(a)] * 12 + global[size_t(b)])] +=
                            (k + c) * J[size_t(r * n + a)] * J[size_t(r * n + b)];
                    }
                }
            }
        }
        EXPECT_NEAR(system.objective, energy, 1e-5 * std::max(1.0, energy));
        ExpectNearAll(gradient, system.residuals[0].values.Data(), 1e-5, "gradient");
        // Entries outside the pattern stay zero here, so the comparison also shows that no
        // hand-computed term falls where the matrix has no entry.
        std::vector<float> dense(144, 0.0f);
        for (int row = 0; row < 12; ++row) {
            for (int kk = matrix._ptr[size_t(row)]; kk < matrix._ptr[size_t(row) + 1]; ++kk) {
                dense[size_t(row * 12 + matrix._idx[size_t(kk)])] = matrix._v[size_t(kk)];
            }
        }
        ExpectNearAll(hessian, dense.data(), 1e-5, "Hessian");
    }
}

// A joint between an outside body and a link through the compound: the link's rigid-body terms
// reach the articulated DOFs its rigid Jacobian lists, as M^T g and M^T H M of the local terms.
TEST_F(ConstraintAssemblyTest, LinkJointIsCarriedThroughTheLinksJacobian) {
    const entt::entity link = LinkOf(_articulated);
    Reg().get<CRigidState<TimeStep::Current>>(link).value =
        TransformRT{rigid::ExpRotation({0.3f, -0.2f, 0.5f}), {0.5f, 1.0f, -0.5f}};
    // The link is a member of the joint in its own right, and the fixture gave a step only to the
    // articulated actor.
    Reg().get_or_emplace<CTimeIntegratorState>(link).stageStepSize = kStageStep;
    auto& jacobian = Reg().emplace<CArticulatedRigidJacobian>(link);
    jacobian.jacobian = articulated::CreateJacobianStorage(6, 3);
    jacobian.dofs = {1, 6, 8};
    std::mt19937 engine(2);
    std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
    for (int r = 0; r < 6; ++r) {
        for (int q = 0; q < 3; ++q) {
            jacobian.jacobian(r, q) = uniform(engine);
        }
    }
    RigidSphericalJointConstraintParams params;
    params.actorA = _a->GetHandle();
    params.actorB = HandleOf(link);
    params.localPosB = {0.2f, 0.0f, 0.1f};
    params.stiffness = 10.0f;
    params.damping = 0.02f;
    const entt::entity joint =
        Make([&](Error& error) { return _scene->CreateRigidSphericalJointConstraint(params, error); });
    ASSERT_TRUE(Reg().get<CConstraintInfo>(joint).hasMixedLinks);
    // Local terms: the same constraint through the direct path over its twelve local DOFs.
    auto& cache = Reg().get<CConstraintGlobalSparsityCache>(joint);
    // Twelve columns for the direct path: six of the body and six of the link, treated as if it
    // were a free body.
    for (int a = 0; a < 12; ++a) {
        cache.residualIndices.push_back(a);
    }
    // With the flag off the assembly skips the map and leaves the link's terms over its rigid
    // DOFs. The flag must be back on before the compound is assembled.
    Reg().get<CConstraintInfo>(joint).hasMixedLinks = false;
    _kinds.push_back(joint);
    const CCompoundConstraintSnle local = AssembleAlone<GradTarget::CurrentState>(joint, Pass(true, true, true));
    Reg().get<CConstraintInfo>(joint).hasMixedLinks = true;

    // The compound: the body at 0-5, the articulated actor's DOFs from 6.
    cache.residualIndices = {0, 1, 2, 3, 4, 5, 7, 12, 14};
    const int C = 9;
    cache.valueIndices.clear();
    for (int k = 0; k < C * C; ++k) {
        // The positions refer to a compact 9 x 9 block although the residual rows reach 14. The
        // Hessian follows the positions alone, so it need not be stored under the global row
        // numbers.
        cache.valueIndices.push_back(k);
    }
    CCompoundConstraintSnle system = SystemOver(15, MakeDenseSparsityGraph(C, C));
    system.ResetForAssembly(Pass(true, true, true));
    const auto& before = std::get<OwningSparseMatrix>(system.dresiduals[0].matrix);
    ASSERT_EQ(before._v.size(), size_t(C * C));
    AssembleConstraint<GradTarget::CurrentState>(Reg(), joint, Pass(true, true, true), system);

    // M is 12 x 9: the identity for the body's six rows, then the link's Jacobian at row 6, column
    // 6.
    std::vector<double> M(size_t(12 * C), 0.0);
    for (int j = 0; j < 6; ++j) {
        M[size_t(j * C + j)] = 1.0;
        for (int q = 0; q < 3; ++q) {
            M[size_t((6 + j) * C + 6 + q)] = jacobian.jacobian(j, q);
        }
    }
    // The energy is a single number and does not pass through the map, so it must agree with the
    // direct path.
    EXPECT_NEAR(system.objective, local.objective, 1e-9);
    for (int c = 0; c < C; ++c) {
        double expected = 0.0;
        for (int a = 0; a < 12; ++a) {
            expected += M[size_t(a * C + c)] * local.residuals[0].values(a);
        }
        EXPECT_NEAR(system.residuals[0].values(cache.residualIndices[size_t(c)]), expected,
                    1e-4 * std::max(1.0, std::fabs(expected)))
            << c;
    }
    const auto& H = Values(local);
    for (int p = 0; p < C; ++p) {
        for (int q = 0; q < C; ++q) {
            double expected = 0.0;
            for (int a = 0; a < 12; ++a) {
                for (int b = 0; b < 12; ++b) {
                    // Expands M^T H M with the local Hessian at stride 12 and M at stride 9, the
                    // two widths the mapped path converts between.
                    expected += M[size_t(a * C + p)] * H[size_t(a * 12 + b)] * M[size_t(b * C + q)];
                }
            }
            EXPECT_NEAR(Values(system)[size_t(p * C + q)], expected, 1e-4 * std::max(1.0, std::fabs(expected)))
                << p << ", " << q;
        }
    }
}

// Once a force query has its length, assembling any kind, directly or through a link's map,
// takes nothing from the heap.
TEST_F(ConstraintAssemblyTest, SteadyStateAssemblyAllocatesNothing) {
#ifndef TARVO_COUNTS_ALLOCATIONS
    GTEST_SKIP() << "allocations are not counted under sanitizers";
#else
    for (const entt::entity e : _kinds) {
        Reg().emplace<CQueryConstraintForce>(e);
        SetParams(e, 10.0f, 0.02f, 0.3f);
    }
    std::vector<CCompoundConstraintSnle> systems;
    for (const entt::entity e : _kinds) {
        // This first assembly gives each force query its length, the one allocation that is
        // allowed. The systems keep the local width, which is at least the target width in the
        // tables, so the target passes below fit into them too.
        systems.push_back(AssembleAlone<GradTarget::CurrentState>(e, Pass(true, true, true)));
    }
    // One constraint through the mapped path, its DOFs mapped onto themselves.
    const entt::entity mapped = _kinds[12];
    Reg().get<CConstraintInfo>(mapped).hasMixedLinks = true;
    long before = 0;
    // The count is read again at the start of each pass, so only the second is judged. The first
    // lets storage that is created once and kept reach its size, the mapped path included, since
    // it was not used before.
    for (int pass = 0; pass < 2; ++pass) {
        before = testing::ThreadAllocations();
        for (size_t i = 0; i < _kinds.size(); ++i) {
            const entt::entity e = _kinds[i];
            for (const GradTarget target : {GradTarget::CurrentState, GradTarget::PreviousState, GradTarget::TargetPose,
                                            GradTarget::TargetVelocity}) {
                // A mapped constraint is never differentiated with respect to its targets.
                if (e == mapped && int(target) > 1) {
                    continue;
                }
                const AssemblyParams params = Pass(true, true, true, target);
                // The reset lies inside the counted stretch, so clearing a system between
                // assemblies must not allocate either.
                systems[i].ResetForAssembly(params);
                // The gradient target is a template argument, so a target known only at run time
                // needs one call for each.
                switch (target) {
                case GradTarget::CurrentState:
                    AssembleConstraint<GradTarget::CurrentState>(Reg(), e, params, systems[i]);
                    break;
                case GradTarget::PreviousState:
                    AssembleConstraint<GradTarget::PreviousState>(Reg(), e, params, systems[i]);
                    break;
                case GradTarget::TargetPose:
                    AssembleConstraint<GradTarget::TargetPose>(Reg(), e, params, systems[i]);
                    break;
                default:
                    AssembleConstraint<GradTarget::TargetVelocity>(Reg(), e, params, systems[i]);
                    break;
                }
            }
        }
    }
    EXPECT_EQ(testing::ThreadAllocations(), before);
#endif
}

} // namespace
} // namespace tarvo
