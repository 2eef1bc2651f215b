// The per-actor multigrid, coloured SSOR and ILU(0) in both precisions: the double instances are
// the float algorithm (their applies agree), the island operators in double build them without a
// stand-in, and they carry a conjugate-gradient solve below what float arithmetic can resolve.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "linear_algebra/sparse_direct/sparse_direct_support.h"
#include "solvers/island_test_support.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/actor_block_preconditioners.h"
#include "tarvo_core/solvers/island_operators.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

// P1 elasticity on a cube of n cells a side (its z = 0 face held), in 3 x 3 or 4 x 4 blocks of T.
template <typename T, int B> OwningBlockSparseMatrixOf<T, B> Elasticity(int n) {
    OwningBlockSparseMatrixOf<T, 3> blocks = sparse_direct_test::AsBlocks<T>(sparse_direct_test::MakeElasticity(n));
    if constexpr (B == 3) {
        return blocks;
    } else {
        return ConvertSparseToBlockSparse<T, 4>(ConvertBlockSparseToSparse<3, T>(MakeConstView(blocks)));
    }
}

std::vector<double> RightHandSide(int32_t n) {
    std::vector<double> b(size_t(n), 0.0);
    for (int32_t i = 0; i < n; ++i) {
        b[size_t(i)] = 1.0 + double(i % 17) * 0.25 - double(i % 5) * 0.3;
    }
    return b;
}

double Norm(const std::vector<double>& v) {
    double s = 0.0;
    for (double x : v) {
        s += x * x;
    }
    return std::sqrt(s);
}

// |b - A x| / |b| with A x formed in double from the operator's own values.
template <typename T>
double TrueResidual(const IslandOperators<T>& island, const std::vector<T>& x, const std::vector<double>& b) {
    const OwningSparseMatrixOf<T> full = island.FullSparseMatrix();
    std::vector<double> r = b;
    for (int32_t i = 0; i < full.Rows(); ++i) {
        for (int32_t e = full._ptr[i]; e < full._ptr[i + 1]; ++e) {
            r[size_t(i)] -= double(full._v[e]) * double(x[size_t(full._idx[e])]);
        }
    }
    return Norm(r) / Norm(b);
}

struct Solve {
    int iterations = 0;
    bool converged = false;
    double residual = 0.0; // true relative residual of the last iterate
};

// PCG in T from x = 0 to a recurrence residual of tol |b|, with the true residual it ends at.
template <typename T>
Solve Pcg(const IslandOperators<T>& island, const Preconditioner<T>* prec, const std::vector<double>& b, double tol,
          int maxIterations) {
    const int32_t n = island.Rows();
    const std::vector<T> rhs(b.begin(), b.end());
    std::vector<T> x(rhs.size());
    const auto product = [&](const T* in, T* out) {
        island.Apply(ConstDenseVectorViewOf<T>(in, n), DenseVectorViewOf<T>(out, n));
    };
    const testing::PlainPcgResult run = testing::PlainPcg<T>(product, n, prec, rhs.data(), x.data(), tol, maxIterations);
    return {run.iterations, run.converged, TrueResidual(island, x, b)};
}

// One elasticity cube as the only actor of an island, preconditioned by one kind.
template <typename T, int B> struct CubeIsland {
    explicit CubeIsland(int n, PreconditionerType kind) : matrix(Elasticity<T, B>(n)) {
        std::vector<typename IslandOperators<T>::ActorEntry> actors = {{0, MakeConstView(matrix)}};
        island.emplace(std::move(actors), std::vector<typename IslandOperators<T>::InteractionEntry>{},
                       std::vector<typename IslandOperators<T>::PreconditionerSlot>{std::ref(slot)},
                       std::vector<std::optional<PreconditionerType>>{kind});
    }
    OwningBlockSparseMatrixOf<T, B> matrix;
    std::unique_ptr<ActorPreconditioner<T>> slot;
    std::optional<IslandOperators<T>> island;
};

struct Case {
    const char* name;
    PreconditionerType kind;
    int blockSize;
};
const Case kCases[] = {
    {"AMG", PreconditionerType::AMG, 3},
    {"ColoredSSOR", PreconditionerType::ColoredSSOR, 3},
    {"ILU0", PreconditionerType::ILU0, 4},
};

class ActorPreconditionerPrecisionTest : public testing::LogCaptureTest {
protected:
    // The kind over one cube in T: iterations to 1e-6 against the identity's, then the true
    // residual a solve to 1e-12 ends at.
    template <typename T, int B> double Check(PreconditionerType kind) {
        CubeIsland<T, B> cube(4, kind);
        const IslandOperators<T>& island = *cube.island;
        const PerActorPrec<T> prec = island.MakePerActorPrec();
        EXPECT_NE(cube.slot, nullptr);
        if (cube.slot == nullptr) {
            return 0.0;
        }
        EXPECT_EQ(cube.slot->GetType(), kind);
        const std::vector<double> b = RightHandSide(island.Rows());
        const Solve plain = Pcg<T>(island, nullptr, b, 1e-6, 5000);
        const Solve preconditioned = Pcg<T>(island, &prec, b, 1e-6, 5000);
        EXPECT_TRUE(plain.converged);
        EXPECT_TRUE(preconditioned.converged);
        EXPECT_LT(preconditioned.iterations, plain.iterations);
        return Pcg<T>(island, &prec, b, 1e-12, 400).residual;
    }
};

TEST_F(ActorPreconditionerPrecisionTest, EveryKindConvergesFasterAndDoubleSolvesTighter) {
    auto& reports = testing::RecordAssertions();
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        double single = 0.0;
        double twice = 0.0;
        if (c.blockSize == 3) {
            single = Check<float, 3>(c.kind);
            twice = Check<double, 3>(c.kind);
        } else {
            single = Check<float, 4>(c.kind);
            twice = Check<double, 4>(c.kind);
        }
        // Float iterates cannot resolve a relative residual of 1e-9; double gets past 1e-10.
        EXPECT_GT(single, 1e-9);
        EXPECT_LT(twice, 1e-10);
    }
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(Messages().empty());
}

// The same ramp through the float and the double instance of one kind over the same block.
template <typename T, int B> std::vector<double> ApplyKind(PreconditionerType kind, const std::vector<double>& in) {
    const OwningBlockSparseMatrixOf<T, B> matrix = Elasticity<T, B>(4);
    const AnyMatrixView<T> view = MakeConstView(matrix);
    const ActorMatrixInfo<T> info{0, &view, nullptr};
    const std::unique_ptr<ActorPreconditioner<T>> p = CreateActorPreconditioner<T>(kind, info);
    std::vector<T> x(in.begin(), in.end());
    std::vector<T> y(in.size(), T(0));
    const int32_t n = int32_t(in.size());
    p->Apply(krylov::ConstVectorView<T>(x.data(), n), krylov::VectorView<T>(y.data(), n));
    return std::vector<double>(y.begin(), y.end());
}

TEST_F(ActorPreconditionerPrecisionTest, DoubleApplyAgreesWithFloat) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const std::vector<double> in = RightHandSide(300);
        const std::vector<double> single =
            c.blockSize == 3 ? ApplyKind<float, 3>(c.kind, in) : ApplyKind<float, 4>(c.kind, in);
        const std::vector<double> twice =
            c.blockSize == 3 ? ApplyKind<double, 3>(c.kind, in) : ApplyKind<double, 4>(c.kind, in);
        std::vector<double> diff(in.size());
        for (size_t i = 0; i < in.size(); ++i) {
            diff[i] = single[i] - twice[i];
        }
        EXPECT_GT(Norm(twice), 0.0);
        EXPECT_LT(Norm(diff), 1e-5 * Norm(twice));
    }
}

// The island operators in double build each kind's own class, say nothing, and keep it on refresh.
TEST_F(ActorPreconditionerPrecisionTest, DoubleIslandBuildsEveryKindWithoutStandIn) {
    auto& reports = testing::RecordAssertions();
    CubeIsland<double, 3> amg(3, PreconditionerType::AMG);
    CubeIsland<double, 3> ssor(3, PreconditionerType::ColoredSSOR);
    CubeIsland<double, 4> ilu(3, PreconditionerType::ILU0);
    for (int pass = 0; pass < 2; ++pass) {
        amg.island->MakePerActorPrec();
        ssor.island->MakePerActorPrec();
        ilu.island->MakePerActorPrec();
    }
    ASSERT_NE(amg.slot, nullptr);
    ASSERT_NE(ssor.slot, nullptr);
    ASSERT_NE(ilu.slot, nullptr);
    EXPECT_EQ(int(amg.slot->GetType()), 6);
    EXPECT_EQ(int(ssor.slot->GetType()), 12);
    EXPECT_EQ(int(ilu.slot->GetType()), 9);
    EXPECT_NE((dynamic_cast<const AMGActorPrec<double, 3>*>(amg.slot.get())), nullptr);
    EXPECT_NE((dynamic_cast<const ColoredSSORActorPrec<double, 3>*>(ssor.slot.get())), nullptr);
    EXPECT_NE((dynamic_cast<const ILU0ActorPrec<double, 4>*>(ilu.slot.get())), nullptr);
    EXPECT_TRUE(reports.empty());
    EXPECT_TRUE(Messages().empty());
}

// Two cubes tied node to node by a penalty (diagonal records on both nodes, the mirrored pair
// between them), each under its own multigrid in double.
TEST_F(ActorPreconditionerPrecisionTest, DoubleAmgCarriesCoupledCubesToTenDigits) {
    using Blocks = OwningBlockSparseMatrixOf<double, 3>;
    const Blocks cube = Elasticity<double, 3>(4);
    const int32_t rows = cube.Rows();
    auto tie = [](double value) {
        DynamicArray<int> ptr;
        DynamicArray<int> idx;
        DynamicArray<double> v;
        ptr.push_back(0);
        idx.push_back(0);
        ptr.push_back(1);
        for (int k = 0; k < 9; ++k) {
            v.push_back(k % 4 == 0 ? value : 0.0);
        }
        return Blocks(1, std::move(ptr), std::move(idx), std::move(v));
    };
    const Blocks onNode = tie(0.01);
    const Blocks between = tie(-0.01);
    const int32_t a = rows - 3;
    const int32_t c = rows;
    std::vector<IslandOperators<double>::ActorEntry> actors = {{0, MakeConstView(cube)}, {rows, MakeConstView(cube)}};
    std::vector<IslandOperators<double>::InteractionEntry> interactions = {
        {a, a, MakeConstView(onNode), std::nullopt},
        {c, c, MakeConstView(onNode), std::nullopt},
        {a, c, MakeConstView(between), MakeConstView(between)},
        {c, a, MakeConstView(between), MakeConstView(between)},
    };
    std::unique_ptr<ActorPreconditioner<double>> slots[2];
    const IslandOperators<double> island(std::move(actors), std::move(interactions),
                                         {std::ref(slots[0]), std::ref(slots[1])},
                                         {PreconditionerType::AMG, PreconditionerType::AMG});
    const PerActorPrec<double> prec = island.MakePerActorPrec();
    const std::vector<double> b = RightHandSide(island.Rows());
    const Solve solve = Pcg<double>(island, &prec, b, 1e-11, 500);
    EXPECT_TRUE(solve.converged);
    EXPECT_LT(solve.residual, 1e-10);
    EXPECT_TRUE(Messages().empty());
}

} // namespace
} // namespace tarvo
