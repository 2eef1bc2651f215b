#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/solvers/newton_solver.h"

#include <gtest/gtest.h>

#include <vector>

namespace tarvo {
namespace {

using Vec = Matrix<float, -1, 1>;
using Dense = Matrix<float, -1, -1>;
using Wrapped = LowRankAugmentedMatrix<ConstDenseMatrixViewOf<float>>;

Vec VectorOf(const std::vector<float>& values) {
    Vec v(int32_t(values.size()));
    std::copy(values.begin(), values.end(), v.Data());
    return v;
}

// A 3 x 3 SPD base, the last step s and a residual change y with y . s > 0.
struct SecantFixture {
    SecantFixture() : base(3, 3) {
        const float a[9] = {4, 1, 0, 1, 3, 1, 0, 1, 2};
        std::copy(a, a + 9, base.Data());
    }

    bool Update(NonLinearSolverType type, bool psd, Wrapped& op, const std::vector<float>& s,
                const std::vector<float>& y) {
        const int32_t k = type == NonLinearSolverType::BFGS ? 2 : 1;
        residual = VectorOf(y);
        prevResidual = VectorOf({0, 0, 0});
        deltaSol = VectorOf(s);
        deltaResidual = Vec(3);
        opDeltaSol = Vec(3);
        factorU = Dense(3, k);
        factorV = Dense(3, k);
        return ApplySecantUpdate(
            type, psd,
            SecantUpdateBuffers{residual, prevResidual, deltaSol, deltaResidual, opDeltaSol, factorU, factorV}, op);
    }

    std::vector<float> Apply(const Wrapped& op, const std::vector<float>& x) {
        std::vector<float> y(3, -7.0f);
        op.ApplyToRowRange(x.data(), y.data(), 0, 3);
        return y;
    }

    Dense base;
    Vec residual, prevResidual, deltaSol, deltaResidual, opDeltaSol;
    Dense factorU, factorV;
};

TEST(LowRankUpdateTest, UpdatesSatisfyTheSecantCondition) {
    for (NonLinearSolverType type : {NonLinearSolverType::BFGS, NonLinearSolverType::SR1}) {
        SCOPED_TRACE(int(type));
        SecantFixture f;
        Wrapped op(f.base.ConstView(), 0);
        const std::vector<float> s = {1.0f, -0.5f, 0.25f};
        const std::vector<float> y = {2.0f, 0.5f, 1.0f};
        // Under SR1 this pair has negative curvature ((y - Bs) . s < 0): accepted only without PSD.
        ASSERT_TRUE(f.Update(type, type == NonLinearSolverType::BFGS, op, s, y));
        EXPECT_EQ(op.Rank(), type == NonLinearSolverType::BFGS ? 2 : 1);
        const std::vector<float> bs = f.Apply(op, s);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(bs[size_t(i)], y[size_t(i)], 1e-5f) << i;
        }
        // A second pair: the newest secant condition holds on top of the first update.
        const std::vector<float> s2 = {0.0f, 1.0f, -1.0f};
        const std::vector<float> y2 = {1.5f, 2.5f, -0.5f};
        ASSERT_TRUE(f.Update(type, false, op, s2, y2));
        const std::vector<float> bs2 = f.Apply(op, s2);
        for (int i = 0; i < 3; ++i) {
            EXPECT_NEAR(bs2[size_t(i)], y2[size_t(i)], 1e-5f) << i;
        }
    }
}

TEST(LowRankUpdateTest, DegeneratePairsAreSkipped) {
    struct Case {
        const char* name;
        NonLinearSolverType type;
        bool psd;
        std::vector<float> s, y;
        bool applied;
    };
    // Base A = [[4,1,0],[1,3,1],[0,1,2]]; s = e0 gives Bs = (4, 1, 0).
    const std::vector<float> e0 = {1, 0, 0};
    const std::vector<Case> cases = {
        {"BFGS y.s = 0", NonLinearSolverType::BFGS, false, e0, {0, 1, 0}, false},
        {"BFGS negative curvature accepted without PSD", NonLinearSolverType::BFGS, false, e0, {-1, 0, 0}, true},
        {"BFGS negative curvature skipped with PSD", NonLinearSolverType::BFGS, true, e0, {-1, 0, 0}, false},
        // s^T B s = 0 needs an indefinite direction; the base is SPD, so use s = 0 (all products vanish).
        {"BFGS zero step", NonLinearSolverType::BFGS, false, {0, 0, 0}, {1, 0, 0}, false},
        {"SR1 Bs = y", NonLinearSolverType::SR1, false, e0, {4, 1, 0}, false},
        // u = y - Bs = (-1, 0, 0), u . s = -1.
        {"SR1 negative curvature accepted without PSD", NonLinearSolverType::SR1, false, e0, {3, 1, 0}, true},
        {"SR1 negative curvature skipped with PSD", NonLinearSolverType::SR1, true, e0, {3, 1, 0}, false},
        {"SR1 NaN", NonLinearSolverType::SR1, false, e0, {std::nanf(""), 1, 0}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SecantFixture f;
        Wrapped op(f.base.ConstView(), 2);
        EXPECT_EQ(f.Update(c.type, c.psd, op, c.s, c.y), c.applied);
        EXPECT_EQ(op.Rank() > 0, c.applied);
    }
}

TEST(LowRankUpdateTest, ProductChoiceAndGrowth) {
    using details::LowRankExplicitIsCheaper;
    EXPECT_TRUE(LowRankExplicitIsCheaper(1, 5, 10));    // 55 < 60
    EXPECT_TRUE(LowRankExplicitIsCheaper(1, 6, 10));    // 66 < 70
    EXPECT_FALSE(LowRankExplicitIsCheaper(1, 100, 10)); // 1100 > 110
    // 7.5e9 multiply-adds against 2e5: factored, with no 32-bit overflow turning it around.
    EXPECT_FALSE(LowRankExplicitIsCheaper(50000, 50000, 2));

    // Both ways give the same product: rank 10 on 5 columns, one row explicit, all rows factored.
    Dense a(5, 5);
    a.SetZero();
    Wrapped op(a.ConstView(), 1);
    Dense u(5, 10), v(5, 10);
    for (int i = 0; i < 50; ++i) {
        u.Data()[i] = float(i % 7) - 3.0f;
        v.Data()[i] = float(i % 5) * 0.5f - 1.0f;
    }
    op.AppendLowRank(u, v);
    EXPECT_EQ(op.Rank(), 10);
    EXPECT_EQ(op.Capacity(), 10); // grown to exactly what was needed (more than double 1)
    const std::vector<float> x = {1.0f, -2.0f, 0.5f, 3.0f, -1.0f};
    std::vector<float> expected(5, 0.0f);
    for (int r = 0; r < 5; ++r) {
        for (int c = 0; c < 5; ++c) {
            float w = 0.0f;
            for (int j = 0; j < 10; ++j) {
                w += u.Data()[j * 5 + r] * v.Data()[j * 5 + c];
            }
            expected[size_t(r)] += w * x[size_t(c)];
        }
    }
    std::vector<float> all(5), rows(5, 0.0f);
    op.ApplyToRowRange(x.data(), all.data(), 0, 5);
    for (int r = 0; r < 5; ++r) {
        op.ApplyToRowRange(x.data(), rows.data(), r, r + 1);
    }
    for (int r = 0; r < 5; ++r) {
        EXPECT_NEAR(all[size_t(r)], expected[size_t(r)], 1e-3f);
        EXPECT_NEAR(rows[size_t(r)], expected[size_t(r)], 1e-3f);
    }

    // Doubling keeps the existing columns.
    Dense one(5, 1), oneV(5, 1);
    one.SetZero();
    oneV.SetZero();
    op.AppendLowRank(one, oneV);
    EXPECT_EQ(op.Capacity(), 20);
    EXPECT_EQ(op.Rank(), 11);
    EXPECT_EQ(op.U().Data()[0], u.Data()[0]);
    EXPECT_EQ(op.V().Data()[49], v.Data()[49]);
}

// The linear solver over a corrected operator B = A + U V^T (A SPD, the correction symmetric PSD of
// rank 2): every kind solves B x = b, the direct kinds by factoring base plus correction. A
// preconditioner is built from the base alone: CG with the exact factor of A needs at most
// rank + 1 iterations, since the preconditioned operator is the identity plus a rank-2 term. The
// parallel and asynchronous kinds, without a scheduler, run the serial CG over it.
TEST(LowRankUpdateTest, LinearSolverSolvesTheCorrectedOperator) {
    constexpr int32_t n = 6;
    Dense a(n, n);
    a.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        a.Data()[i * n + i] = 4.0f + float(i);
        if (i > 0) {
            a.Data()[i * n + i - 1] = -1.0f;
            a.Data()[(i - 1) * n + i] = -1.0f;
        }
    }
    Dense u(n, 2), v(n, 2);
    for (int32_t i = 0; i < 2 * n; ++i) {
        u.Data()[i] = float((i * 5) % 7) - 3.0f;
        v.Data()[i] = 0.5f * u.Data()[i];
    }
    Wrapped op(a.ConstView(), 2);
    op.AppendLowRank(u, v);
    Dense b(n, n);
    std::copy(a.Data(), a.Data() + n * n, b.Data());
    for (int32_t r = 0; r < n; ++r) {
        for (int32_t c = 0; c < n; ++c) {
            for (int32_t j = 0; j < 2; ++j) {
                b.Data()[c * n + r] += u.Data()[j * n + r] * v.Data()[j * n + c];
            }
        }
    }
    const Vec rhs = VectorOf({1.0f, -2.0f, 0.5f, 3.0f, 0.0f, -1.0f});

    struct Case {
        LinearSolverType solver;
        PreconditionerType preconditioner;
        int32_t minIterations;
        int32_t maxIterations;
    };
    // With a factor of B itself, CG would stop after one iteration.
    for (const Case& c : std::vector<Case>{{LinearSolverType::CG, PreconditionerType::Jacobi, 1, 100},
                                           {LinearSolverType::CG, PreconditionerType::LDLT, 2, 3},
                                           {LinearSolverType::AugmentedCG, PreconditionerType::None, 1, 100},
                                           {LinearSolverType::ParallelCG, PreconditionerType::LDLT, 2, 3},
                                           {LinearSolverType::AsyncCG, PreconditionerType::LDLT, 2, 3},
                                           {LinearSolverType::GMRES, PreconditionerType::BlockJacobi, 1, 100},
                                           {LinearSolverType::MINRES, PreconditionerType::None, 1, 100},
                                           {LinearSolverType::LDLT, PreconditionerType::None, 0, 0},
                                           {LinearSolverType::LU, PreconditionerType::None, 0, 0}}) {
        SCOPED_TRACE(int(c.solver) * 100 + int(c.preconditioner));
        KrylovSolverParams params;
        params.solverType = c.solver;
        params.preconditionerType = c.preconditioner;
        params.normType = LinearSolverConvergenceNorm::ResidualL2;
        params.relTol = 1e-5;
        LinearSolver<float> solver(params);
        Vec x(n);
        x.SetZero();
        const LinearSolverStatus status = solver.Solve<3>(op, rhs.ConstView(), x, true);
        EXPECT_TRUE(status.converged) << status.iterations << " " << status.relativeResidualNorm;
        EXPECT_GE(status.iterations, c.minIterations);
        EXPECT_LE(status.iterations, c.maxIterations);
        for (int32_t r = 0; r < n; ++r) {
            float bx = 0.0f;
            for (int32_t col = 0; col < n; ++col) {
                bx += b.Data()[col * n + r] * x.Data()[col];
            }
            EXPECT_NEAR(bx, rhs.Data()[r], 1e-4f) << r;
        }
    }
}

} // namespace
} // namespace tarvo
