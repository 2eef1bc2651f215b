// The linear solver stack over the operator views the Newton solver hands it: rows of 3 x 3 and
// 4 x 4 blocks, compressed rows and dense column-major matrices. Every preconditioner kind the
// factory knows, the rules by which the recycling manager keeps, refreshes or rebuilds it, coloured
// SSOR over block rows and compressed rows, and every solver kind on two systems, serially and on
// worker groups.

#include "tarvo_core/solvers/linear_solver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "bench/tarvo_core/krylov_matrices.h"
#include "linear_algebra/krylov/concurrent_apply.h"
#include "linear_algebra/krylov/krylov_test_support.h"
#include "tarvo_core/linear_algebra/krylov/amg/amg_prec.h"
#include "tarvo_core/linear_algebra/krylov/barrier.h"
#include "tarvo_core/linear_algebra/krylov/colored_ssor_prec.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/run_on_idle_workers.h"

namespace tarvo::testing {
namespace {

using Dense = Matrix<float, -1, -1>;
using Vec = Matrix<float, -1, 1>;
using Block3View = BlockSparseMatrixView<const float, 3>;
using Block4View = BlockSparseMatrixView<const float, 4>;
using CsrView = SparseMatrixView<const float>;
using DenseView = ConstDenseMatrixView;

// One square matrix in every form the solver takes: dense, its non-zero entries as compressed rows
// and, when its size is whole blocks, as rows of 3 x 3 and of 4 x 4 blocks.
class Operand {
public:
    explicit Operand(Dense a) : _dense(std::move(a)) {
        const int32_t n = _dense.Rows();
        _csr = DenseToSparse<float>(ConstDenseMatrixViewOf<float>(_dense.Data(), n, n), true);
        if (n % 3 == 0) {
            _blocks3 = ConvertSparseToBlockSparse<float, 3>(_csr);
        }
        if (n % 4 == 0) {
            _blocks4 = ConvertSparseToBlockSparse<float, 4>(_csr);
        }
    }

    int32_t Rows() const { return _dense.Rows(); }
    const Dense& DenseMatrix() const { return _dense; }

    template <typename V> V View() const {
        if constexpr (std::is_same_v<V, Block3View>) {
            return MakeConstView(_blocks3);
        } else if constexpr (std::is_same_v<V, Block4View>) {
            return MakeConstView(_blocks4);
        } else if constexpr (std::is_same_v<V, CsrView>) {
            return MakeConstView(_csr);
        } else {
            return DenseView(_dense.Data(), Rows(), Rows());
        }
    }

private:
    Dense _dense;
    OwningSparseMatrix _csr;
    OwningBlockSparseMatrix<3> _blocks3;
    OwningBlockSparseMatrix<4> _blocks4;
};

template <typename V> const float* ValuesOf(const V& view) {
    if constexpr (details::IsMatrix<V>::value) {
        return view.Data();
    } else {
        return view._v.data();
    }
}

// The 7-point Laplacian on g^3 nodes with Dirichlet boundaries, three unknowns per node, each
// its own Laplacian (-Laplace times I3), unknowns numbered node by node.
Dense VectorLaplacian(int32_t g) {
    const int32_t nodes = g * g * g;
    Dense a(3 * nodes, 3 * nodes);
    a.SetZero();
    auto id = [g](int32_t i, int32_t j, int32_t k) { return i + g * (j + g * k); };
    for (int32_t k = 0; k < g; ++k) {
        for (int32_t j = 0; j < g; ++j) {
            for (int32_t i = 0; i < g; ++i) {
                const int32_t r = id(i, j, k);
                const int32_t neighbours[6] = {i > 0 ? id(i - 1, j, k) : -1, i + 1 < g ? id(i + 1, j, k) : -1,
                                               j > 0 ? id(i, j - 1, k) : -1, j + 1 < g ? id(i, j + 1, k) : -1,
                                               k > 0 ? id(i, j, k - 1) : -1, k + 1 < g ? id(i, j, k + 1) : -1};
                for (int32_t c = 0; c < 3; ++c) {
                    a(3 * r + c, 3 * r + c) = 6.0f;
                    for (int32_t o : neighbours) {
                        if (o >= 0) {
                            a(3 * r + c, 3 * o + c) = -1.0f;
                        }
                    }
                }
            }
        }
    }
    return a;
}

// P1 elasticity on the unit cube with n^3 cells (the benchmarks' system), followed by `extra`
// decoupled unit rows so that its size is whole 3 x 3 and 4 x 4 blocks.
Dense PaddedElasticity(int32_t n, int32_t extra) {
    const tarvo_bench::EigenCsrD e = tarvo_bench::ElasticityMatrix(n);
    const int32_t rows = int32_t(e.rows());
    Dense a(rows + extra, rows + extra);
    a.SetZero();
    for (int32_t r = 0; r < rows; ++r) {
        for (tarvo_bench::EigenCsrD::InnerIterator it(e, r); it; ++it) {
            a(r, int32_t(it.col())) = float(it.value());
        }
    }
    for (int32_t r = rows; r < rows + extra; ++r) {
        a(r, r) = 1.0f;
    }
    return a;
}

// A right-hand side with every entry different from its neighbours'.
Vec Varied(int32_t n) {
    Vec v(n);
    for (int32_t i = 0; i < n; ++i) {
        v[i] = 1.0f + 0.37f * float((i * 7) % 11) - 0.5f * float(i % 3);
    }
    return v;
}

std::vector<float> Apply(const Preconditioner<float>& prec, const std::vector<float>& in) {
    std::vector<float> out(in.size(), -99.0f);
    prec.Solve(krylov::ConstVectorView<float>(in.data(), int32_t(in.size())),
               krylov::VectorView<float>(out.data(), int32_t(out.size())));
    return out;
}

struct Outcome {
    LinearSolverStatus status;
    Vec x;
};

KrylovSolverParams ParamsOf(LinearSolverType type, PreconditionerType prec,
                            LinearSolverConvergenceNorm norm = LinearSolverConvergenceNorm::ResidualL2) {
    KrylovSolverParams p;
    p.solverType = type;
    p.preconditionerType = prec;
    p.normType = norm;
    return p;
}

// One solve from x = 0 on a new solver.
template <typename V> Outcome SolveOnce(const V& a, const Vec& b, const KrylovSolverParams& params) {
    LinearSolver<float> solver(params);
    Outcome o{{}, Vec(a.Cols())};
    o.x.SetZero();
    krylov::VectorView<float> xv(o.x.Data(), o.x.Rows());
    o.status = solver.Solve<3>(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()), xv, true);
    return o;
}

int CountText(const std::vector<LoggedMessage>& messages, const std::string& text) {
    return int(std::count_if(messages.begin(), messages.end(),
                             [&](const LoggedMessage& m) { return m.message == text + "\n"; }));
}

class SolverStackTest : public LogCaptureTest {};

template <typename V> class SolverStackViewTest : public LogCaptureTest {};
using AllViews = ::testing::Types<Block3View, Block4View, CsrView, DenseView>;
TYPED_TEST_SUITE(SolverStackViewTest, AllViews);

template <typename V> class ColouredSsorViewTest : public LogCaptureTest {};
using SparseViews = ::testing::Types<Block3View, Block4View, CsrView>;
TYPED_TEST_SUITE(ColouredSsorViewTest, SparseViews);

// Diagonal 5 (plus a little that varies), -1 on the first and on the far-th off-diagonals: an
// M-matrix of any size.
Dense Banded(int32_t n, int32_t far) {
    Dense t(n, n);
    t.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        t(i, i) = 5.0f + 0.125f * float(i % 3);
        for (int32_t o : {1, far}) {
            if (i >= o) {
                t(i, i - o) = t(i - o, i) = -1.0f;
            }
        }
    }
    return t;
}

Dense Scaled(const Dense& a, float factor) {
    Dense s = a;
    for (int32_t j = 0; j < a.Cols(); ++j) {
        for (int32_t i = 0; i < a.Rows(); ++i) {
            s(i, j) = factor * a(i, j);
        }
    }
    return s;
}

// The factory's refusal lines, each once per operator type, and no other Error; what differs goes
// to standard error.
bool RefusalLinesAsExpected(const std::vector<LoggedMessage>& messages) {
    const std::pair<std::string, int> expected[] = {
        {"Preconditioner type (11) not supported. No preconditioner will be used.", 4},
        {"The requested preconditioner block size (3) is incompatible with the matrix dimension (16). No "
         "preconditioner will be used.",
         1},
        {"The requested preconditioner block size (3) is incompatible with the matrix dimension (10). No "
         "preconditioner will be used.",
         2},
        {"AMG preconditioner is only supported for (Block)SparseMatrix types.", 2},
        {"AMG not implemented for this type", 1},
    };
    bool asExpected = true;
    for (const auto& [text, count] : expected) {
        const int seen = CountText(messages, text);
        if (seen != count) {
            std::fprintf(stderr, "%d times, not %d: %s\n", seen, count, text.c_str());
            asExpected = false;
        }
    }
    for (const std::string& text : TextsOn(messages, LogChannel::Error)) {
        if (text.find("AMG") == std::string::npos && text.find("multigrid") == std::string::npos &&
            text.find("(11)") == std::string::npos) {
            std::fprintf(stderr, "unexpected Error: %s\n", text.c_str());
            asExpected = false;
        }
    }
    return asExpected;
}

// ---- the factory: every kind over every view

// The manager builds what each kind asks for, except where the kind cannot work: the block kinds
// on sizes that are not whole 3 x 3 blocks (block-size warning), PerActor on an assembled operator
// (Error), and the multigrid cycle outside 3 x 3 blocks (one Error per operator type). Every
// result is a working preconditioner: it maps a vector to finite values.
TEST_F(SolverStackTest, FactoryGivesEveryKindOverEveryView) {
    krylov::SetAMGHierarchySteps(nullptr);
    // What the manager holds after its first update for a kind, and that preconditioner applied
    // to a vector of ones.
    struct Built {
        PreconditionerType type;
        std::vector<float> out;
    };
    struct Form {
        std::string name;
        int32_t rows;
        std::function<Built(PreconditionerType)> build;
    };
    auto through = [](const auto& view) {
        return [view](PreconditionerType kind) {
            PreconditionerRecyclingManager<float> manager;
            manager.Update<3>(view, true, kind, 1);
            const Preconditioner<float>& held = *manager.GetPreconditioner();
            return Built{held.GetType(), Apply(held, std::vector<float>(size_t(view.Rows()), 1.0f))};
        };
    };
    const Operand a9(Laplacian2D(3, 0.25f));
    const Operand a10(Banded(10, 3));
    const Operand a12(Banded(12, 4));
    const Operand a16(Laplacian2D(4, 0.25f));
    const std::vector<Form> forms = {
        {"3x3 blocks, 3 block rows", 9, through(a9.View<Block3View>())},
        {"4x4 blocks, 3 block rows", 12, through(a12.View<Block4View>())},
        {"4x4 blocks, 4 block rows", 16, through(a16.View<Block4View>())},
        {"compressed rows, 9", 9, through(a9.View<CsrView>())},
        {"compressed rows, 10", 10, through(a10.View<CsrView>())},
        {"dense, 9", 9, through(a9.View<DenseView>())},
        {"dense, 10", 10, through(a10.View<DenseView>())},
    };
    for (const Form& form : forms) {
        for (int32_t code = 0; code <= 12; ++code) {
            const PreconditionerType kind = PreconditionerType(code);
            SCOPED_TRACE(form.name + ", kind " + std::to_string(code));
            const bool blockKind = kind == PreconditionerType::BlockJacobi || kind == PreconditionerType::BlockSSOR ||
                                   kind == PreconditionerType::AMG;
            const bool threeByThree = form.name.rfind("3x3", 0) == 0;
            const bool refused = kind == PreconditionerType::PerActor ||
                                 (kind == PreconditionerType::AMG && !threeByThree) ||
                                 (blockKind && form.rows % 3 != 0);
            const Built built = form.build(kind);
            EXPECT_EQ(built.type, refused ? PreconditionerType::None : kind);
            // The operators are M-matrices: every one of these preconditioners maps ones to
            // positive values.
            ASSERT_EQ(built.out.size(), size_t(form.rows));
            EXPECT_TRUE(
                std::all_of(built.out.begin(), built.out.end(), [](float v) { return std::isfinite(v) && v > 0.0f; }));
        }
    }
    // Each refusal line once per operator type. The lines are logged once per process and another
    // test of this program may have logged them first: the count is taken in a process of its
    // own, which runs this test anew (threadsafe death tests) up to here.
    EXPECT_EXIT(
        {
            const bool asExpected = RefusalLinesAsExpected(Messages());
            std::fprintf(stderr, "log lines as expected: %d\n", int(asExpected));
            std::_Exit(asExpected ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "log lines as expected: 1");
}

// ---- the recycling manager's rules over each view

TYPED_TEST(SolverStackViewTest, ManagerKeepsRefreshesAndRebuildsByKind) {
    using V = TypeParam;
    const Dense base = Banded(24, 5);
    std::vector<Operand> versions;
    for (int v = 1; v <= 4; ++v) {
        versions.emplace_back(Scaled(base, float(v)));
    }
    auto view = [&](int v) { return versions[size_t(v - 1)].template View<V>(); };
    // The Jacobi preconditioner's first reciprocal tells which version it was computed from.
    auto jacobiOf = [&](const PreconditionerRecyclingManager<float>& m) {
        return dynamic_cast<const krylov::BlockJacobiPrec<float, 1>&>(*m.GetPreconditioner()).Blocks()[0];
    };
    const float d0 = base(0, 0);

    {
        SCOPED_TRACE("reuse 1");
        PreconditionerRecyclingManager<float> m;
        m.Update<3>(view(1), true, PreconditionerType::Jacobi, 1);
        const Preconditioner<float>* held = m.GetPreconditioner();
        EXPECT_FLOAT_EQ(jacobiOf(m), 1.0f / d0);
        m.Update<3>(view(2), false, PreconditionerType::Jacobi, 1);
        EXPECT_EQ(m.GetPreconditioner(), held);
        EXPECT_FLOAT_EQ(jacobiOf(m), 1.0f / d0) << "an unchanged operator keeps the values";
        m.Update<3>(view(2), true, PreconditionerType::Jacobi, 1);
        EXPECT_EQ(m.GetPreconditioner(), held) << "refreshed in place";
        EXPECT_FLOAT_EQ(jacobiOf(m), 1.0f / (2.0f * d0));
    }
    {
        SCOPED_TRACE("reuse 3");
        PreconditionerRecyclingManager<float> m;
        const float expected[4] = {1.0f / d0, 1.0f / d0, 1.0f / d0, 1.0f / (4.0f * d0)};
        const Preconditioner<float>* held = nullptr;
        for (int v = 1; v <= 4; ++v) {
            m.Update<3>(view(v), true, PreconditionerType::Jacobi, 3);
            held = v == 1 ? m.GetPreconditioner() : held;
            EXPECT_EQ(m.GetPreconditioner(), held) << "solve " << v;
            EXPECT_FLOAT_EQ(jacobiOf(m), expected[v - 1]) << "solve " << v;
        }
    }
    // SSOR and block SSOR read the operator at every apply: refreshed in place at every solve,
    // also without a change, and afterwards they read the newest operator's values.
    for (PreconditionerType kind : {PreconditionerType::SSOR, PreconditionerType::BlockSSOR}) {
        SCOPED_TRACE(int(kind));
        PreconditionerRecyclingManager<float> m;
        m.Update<3>(view(1), true, kind, 1);
        const Preconditioner<float>* held = m.GetPreconditioner();
        for (int v : {2, 3}) {
            m.Update<3>(view(v), v == 3, kind, 1);
            ASSERT_EQ(m.GetPreconditioner(), held);
            const V* read = nullptr;
            if (kind == PreconditionerType::SSOR) {
                read = &dynamic_cast<const krylov::SSORPrec<float, V>&>(*held).Operator();
            } else {
                read = &dynamic_cast<const krylov::BlockSSORPrec<float, 3, V>&>(*held).Operator();
            }
            EXPECT_EQ(ValuesOf(*read), ValuesOf(view(v)));
        }
    }
    // The kinds that cannot refresh are kept while young and rebuilt once aged.
    for (PreconditionerType kind : {PreconditionerType::LU, PreconditionerType::LDLT, PreconditionerType::ILU0,
                                    PreconditionerType::IC0, PreconditionerType::ColoredSSOR}) {
        SCOPED_TRACE(int(kind));
        PreconditionerRecyclingManager<float> m;
        m.Update<3>(view(1), true, kind, 1);
        const Preconditioner<float>* first = m.GetPreconditioner();
        m.Update<3>(view(1), false, kind, 1);
        EXPECT_EQ(m.GetPreconditioner(), first);
        m.Update<3>(view(2), true, kind, 1);
        EXPECT_NE(m.GetPreconditioner(), first);
        EXPECT_EQ(m.GetPreconditioner()->GetType(), kind);
    }
    // A kind change rebuilds at once, however young the held one is.
    PreconditionerRecyclingManager<float> m;
    m.Update<3>(view(1), true, PreconditionerType::Jacobi, 5);
    m.Update<3>(view(1), false, PreconditionerType::ILU0, 5);
    EXPECT_EQ(m.GetPreconditioner()->GetType(), PreconditionerType::ILU0);
    EXPECT_EQ(m.GetUseCount(), 1);
}

// ---- coloured SSOR over block rows and compressed rows

// Scalar rows per coloured position: the block size of a block view, 1 for compressed rows.
template <typename V> constexpr int32_t RowsPerPosition() {
    if constexpr (requires { V::kBlockSize; }) {
        return int32_t(V::kBlockSize);
    } else {
        return 1;
    }
}

// Symmetric Gauss-Seidel, z = (D + U)^-1 D (D + L)^-1 in, in double, with the rows taken in the
// given order (L and U the parts before and after a row in that order).
std::vector<double> SymmetricGaussSeidel(const Dense& a, const std::vector<float>& in,
                                         const std::vector<int32_t>& order) {
    const size_t n = order.size();
    std::vector<double> y(size_t(a.Rows()), 0.0);
    for (size_t p = 0; p < n; ++p) {
        const int32_t i = order[p];
        double s = in[size_t(i)];
        for (size_t q = 0; q < p; ++q) {
            s -= double(a(i, order[q])) * y[size_t(order[q])];
        }
        y[size_t(i)] = s / double(a(i, i));
    }
    std::vector<double> z(size_t(a.Rows()), 0.0);
    for (size_t p = n; p-- > 0;) {
        const int32_t i = order[p];
        double s = 0.0;
        for (size_t q = p + 1; q < n; ++q) {
            s += double(a(i, order[q])) * z[size_t(order[q])];
        }
        z[size_t(i)] = y[size_t(i)] - s / double(a(i, i));
    }
    return z;
}

// The scalar rows in the preconditioner's colour order: the rows of each position's block row.
template <typename V> std::vector<int32_t> ScalarOrder(const krylov::ColoredSSORPrec<V>& prec) {
    constexpr int32_t B = RowsPerPosition<V>();
    std::vector<int32_t> order;
    for (int32_t row : prec.ColorRows()) {
        for (int32_t r = 0; r < B; ++r) {
            order.push_back(B * row + r);
        }
    }
    return order;
}

std::vector<float> VariedStd(int32_t n) {
    const Vec v = Varied(n);
    return std::vector<float>(v.Data(), v.Data() + n);
}

TYPED_TEST(ColouredSsorViewTest, DiagonalTridiagonalAndGeneralMatrices) {
    using V = TypeParam;
    using Prec = krylov::ColoredSSORPrec<V>;
    constexpr int32_t B = RowsPerPosition<V>();
    const int32_t n = 24;
    const std::vector<float> in = VariedStd(n);

    // A diagonal matrix: one colour, out_i = in_i / a_ii.
    Dense diagonal(n, n);
    diagonal.SetZero();
    for (int32_t i = 0; i < n; ++i) {
        diagonal(i, i) = 2.0f + float(i % 5);
    }
    const Operand d(diagonal);
    const Prec onDiagonal(d.View<V>(), 1.0f);
    EXPECT_EQ(onDiagonal.NumColors(), 1);
    const std::vector<float> scaled = Apply(onDiagonal, in);
    for (int32_t i = 0; i < n; ++i) {
        EXPECT_NEAR(scaled[size_t(i)], in[size_t(i)] / diagonal(i, i), 1e-6f * std::abs(in[size_t(i)]));
    }

    // A tridiagonal matrix: two colours, the odd (block) rows first; with w = 1 the apply is
    // symmetric Gauss-Seidel in that order.
    const Operand tri(Banded(n, 1));
    const Prec onTridiagonal(tri.View<V>(), 1.0f);
    ASSERT_EQ(onTridiagonal.NumColors(), 2);
    std::vector<int32_t> oddFirst;
    for (int32_t parity : {1, 0}) {
        for (int32_t r = parity; r < n / B; r += 2) {
            oddFirst.push_back(r);
        }
    }
    EXPECT_EQ(std::vector<int32_t>(onTridiagonal.ColorRows().begin(), onTridiagonal.ColorRows().end()), oddFirst);
    EXPECT_EQ(onTridiagonal.ColorPtr()[1], n / B / 2);

    // Symmetric Gauss-Seidel in colour order, here and on a matrix with couplings inside and
    // across the blocks (several colours).
    const Operand general(Laplacian2D(6, 0.25f));
    for (const Operand* op : {&tri, &general}) {
        const Prec prec(op->View<V>(), 1.0f);
        const std::vector<double> want =
            SymmetricGaussSeidel(op->DenseMatrix(), VariedStd(op->Rows()), ScalarOrder(prec));
        const std::vector<float> got = Apply(prec, VariedStd(op->Rows()));
        for (int32_t i = 0; i < op->Rows(); ++i) {
            EXPECT_NEAR(got[size_t(i)], want[size_t(i)], 1e-5 * (1.0 + std::abs(want[size_t(i)]))) << "row " << i;
        }
    }

    // A zero diagonal entry: that component is 0, and nothing else is infinite.
    Dense holed = Laplacian2D(6, 0.25f);
    holed(7, 7) = 0.0f;
    const Operand withHole(holed);
    const std::vector<float> out = Apply(Prec(withHole.View<V>(), 1.0f), VariedStd(36));
    EXPECT_EQ(out[7], 0.0f);
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](float v) { return std::isfinite(v); }));
}

// Every participant relaxes its share of each colour and they meet after each colour: the result
// is the whole apply's, bit for bit, with 1, 2 and 4 participants (and w != 1, whose scaling
// phase has its own meeting).
TYPED_TEST(ColouredSsorViewTest, ConcurrentSolveEqualsSolve) {
    using V = TypeParam;
    constexpr int32_t B = RowsPerPosition<V>();
    const Operand op(VectorLaplacian(4));
    const int32_t n = op.Rows();
    const std::vector<float> in = VariedStd(n);
    TaskScheduler scheduler(4);
    for (float w : {1.0f, 1.3f}) {
        SCOPED_TRACE(w);
        const krylov::ColoredSSORPrec<V> prec(op.View<V>(), w);
        const std::vector<float> expected = Apply(prec, in);
        for (int32_t participants : {1, 2, 4}) {
            SCOPED_TRACE(participants);
            EXPECT_EQ(ConcurrentApply(scheduler, prec, in, participants, B), expected);
        }
    }
}

// ---- every solver kind over every view

// Stored values a parallel product counts (every entry for a dense view).
template <typename V> int64_t StoredValues(const V& a) {
    if constexpr (details::IsMatrix<V>::value) {
        return int64_t(a.Rows()) * a.Cols();
    } else {
        return int64_t(a._v.size());
    }
}

// Both systems, every iterative kind under every norm it reads and the direct kinds (LDLT on the
// system below 200 rows): every solve converges to a true relative residual of 1e-4 or less, and
// parallel and asynchronous CG give the solution of CG on 1, 2, 8 and 15 workers. The solves stop
// at 1e-6 in their own norm. The conjugate-gradient family runs with 3 x 3 block Jacobi; GMRES,
// augmented CG and MINRES with coloured SSOR (in single precision MINRES attains only about 1.2e-4
// on the elasticity system with block Jacobi). Parallel CG runs through the front end, whose group
// may not start in time on a loaded machine, and once more directly with a patient start, under
// each norm in turn, so that a group does run.
TYPED_TEST(SolverStackViewTest, EverySolverKindSolvesBothSystems) {
    using V = TypeParam;
    struct System {
        std::string name;
        Operand op;
    };
    std::vector<System> systems;
    systems.push_back({"vector Laplacian", Operand(VectorLaplacian(4))});
    systems.push_back({"elasticity", Operand(PaddedElasticity(6, 6))});
    const LinearSolverConvergenceNorm norms[] = {LinearSolverConvergenceNorm::ResidualL2,
                                                 LinearSolverConvergenceNorm::PreconditionedResidualL2,
                                                 LinearSolverConvergenceNorm::ResidualPreconditionerInduced};
    auto paramsOf = [](LinearSolverType kind, LinearSolverConvergenceNorm norm) {
        const bool direct = kind == LinearSolverType::LU || kind == LinearSolverType::LDLT;
        const bool cgFamily =
            kind == LinearSolverType::CG || kind == LinearSolverType::ParallelCG || kind == LinearSolverType::AsyncCG;
        KrylovSolverParams params = ParamsOf(kind,
                                             direct     ? PreconditionerType::None
                                             : cgFamily ? PreconditionerType::BlockJacobi
                                                        : PreconditionerType::ColoredSSOR,
                                             norm);
        params.absTol = 0.0;
        params.relTol = 1e-6;
        return params;
    };
    for (const System& system : systems) {
        SCOPED_TRACE(system.name);
        const V a = system.op.template View<V>();
        const Vec b = Varied(a.Rows());
        auto check = [&](const Outcome& o) {
            EXPECT_TRUE(o.status.converged);
            if (o.status.converged) {
                EXPECT_LE(RelativeResidual(system.op.DenseMatrix(), b, o.x), 1e-4);
            }
        };
        auto solve = [&](LinearSolverType kind, LinearSolverConvergenceNorm norm) {
            SCOPED_TRACE("kind " + std::to_string(int(kind)) + ", norm " + std::to_string(int(norm)));
            Outcome o = SolveOnce(a, b, paramsOf(kind, norm));
            check(o);
            return o;
        };
        for (LinearSolverType kind :
             {LinearSolverType::GMRES, LinearSolverType::AugmentedCG, LinearSolverType::MINRES, LinearSolverType::LU}) {
            solve(kind, LinearSolverConvergenceNorm::ResidualL2);
        }
        if (a.Rows() < 200) {
            solve(LinearSolverType::LDLT, LinearSolverConvergenceNorm::ResidualL2);
        }
        const auto blockJacobi = details::CreatePreconditioner<float, 3>(a, PreconditionerType::BlockJacobi);
        const int workerCounts[] = {1, 2, 8, 15};
        for (int w = 0; w < 4; ++w) {
            SCOPED_TRACE(std::to_string(workerCounts[w]) + " workers");
            TaskScheduler scheduler(workerCounts[w]);
            std::vector<Outcome> cg;
            for (LinearSolverConvergenceNorm norm : norms) {
                cg.push_back(solve(LinearSolverType::CG, norm));
                for (LinearSolverType kind : {LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
                    EXPECT_LE(MaxRelativeDifference(solve(kind, norm).x, cg.back().x), 1e-5)
                        << "kind " << int(kind) << ", norm " << int(norm);
                }
            }
            const LinearSolverConvergenceNorm norm = norms[w % 3];
            const KrylovSolverParams params = paramsOf(LinearSolverType::ParallelCG, norm);
            Outcome group{{}, Vec(a.Rows())};
            group.x.SetZero();
            const auto before = krylov::parallel_pcg::GetStartStatistics();
            group.status =
                details::DispatchNorm(norm, 0.0f, float(params.relTol), float(params.relDivTol), [&](auto& criterion) {
                    return krylov::ParallelPCG(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()),
                                               krylov::VectorView<float>(group.x.Data(), a.Rows()),
                                               details::PrecApplyer<float>(*blockJacobi), params.maxIter, criterion,
                                               false, VerbosityLevel::Silent, true, 1000000000);
                });
            check(group);
            EXPECT_LE(MaxRelativeDifference(group.x, cg[size_t(w % 3)].x), 1e-5) << "norm " << int(norm);
            if (krylov::ParallelWorkEstimate(a) >= 2) {
                EXPECT_EQ(krylov::parallel_pcg::GetStartStatistics().started, before.started + 1) << "the group ran";
            }
        }
    }

    // A norm the conjugate-gradient family does not know: the assertion, then the zero status
    // with x as it was.
    auto& reports = RecordAssertions();
    const V a = systems[0].op.template View<V>();
    const Vec b = Varied(a.Rows());
    for (LinearSolverType kind : {LinearSolverType::CG, LinearSolverType::ParallelCG, LinearSolverType::AsyncCG}) {
        SCOPED_TRACE(int(kind));
        reports.clear();
        LinearSolver<float> solver(ParamsOf(kind, PreconditionerType::Jacobi, LinearSolverConvergenceNorm(3)));
        Vec x = Varied(a.Rows());
        krylov::VectorView<float> xv(x.Data(), x.Rows());
        const LinearSolverStatus status =
            solver.Solve<3>(a, krylov::ConstVectorView<float>(b.Data(), b.Rows()), xv, true);
        EXPECT_FALSE(status.converged);
        EXPECT_EQ(status.iterations, 0);
        EXPECT_EQ(status.residualNorm, 0.0);
        EXPECT_EQ(MaxRelativeDifference(x, Varied(a.Rows())), 0.0);
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].message, "Convergence norm type (3) not supported.");
    }
}

// The SSOR family with the conjugate-gradient kinds over every view, on the elasticity system:
// each converges in fewer iterations than 3 x 3 block Jacobi. In a worker group coloured SSOR gives
// CG's solution (its concurrent apply is its whole apply, bit for bit), and point SSOR, whose
// concurrent apply is the SSOR of each participant's own rows, still converges.
TYPED_TEST(SolverStackViewTest, SsorFamilyWithTheConjugateGradientKinds) {
    using V = TypeParam;
    const Operand op(PaddedElasticity(6, 6));
    const V a = op.template View<V>();
    const Vec b = Varied(a.Rows());
    auto paramsOf = [](PreconditionerType kind) {
        KrylovSolverParams params = ParamsOf(LinearSolverType::CG, kind);
        params.absTol = 0.0;
        params.relTol = 1e-6;
        return params;
    };
    const Outcome blockJacobi = SolveOnce(a, b, paramsOf(PreconditionerType::BlockJacobi));
    ASSERT_TRUE(blockJacobi.status.converged);
    TaskScheduler scheduler(8);
    for (PreconditionerType kind :
         {PreconditionerType::SSOR, PreconditionerType::BlockSSOR, PreconditionerType::ColoredSSOR}) {
        SCOPED_TRACE(int(kind));
        const Outcome cg = SolveOnce(a, b, paramsOf(kind));
        EXPECT_TRUE(cg.status.converged);
        EXPECT_LT(cg.status.iterations, blockJacobi.status.iterations);
        EXPECT_LE(RelativeResidual(op.DenseMatrix(), b, cg.x), 1e-4);
        if (kind == PreconditionerType::BlockSSOR) {
            continue;
        }
        const auto prec = details::CreatePreconditioner<float, 3>(a, kind);
        Outcome group{{}, Vec(a.Rows())};
        group.x.SetZero();
        krylov::StatusResidualL2<krylov::UsualDot, float> criterion(0.0f, 1e-6f, 1e10f);
        group.status = krylov::ParallelPCG(
            a, krylov::ConstVectorView<float>(b.Data(), b.Rows()), krylov::VectorView<float>(group.x.Data(), a.Rows()),
            details::PrecApplyer<float>(*prec), 1000, criterion, false, VerbosityLevel::Silent, true, 1000000000);
        EXPECT_TRUE(group.status.converged);
        EXPECT_LE(RelativeResidual(op.DenseMatrix(), b, group.x), 1e-4);
        if (kind == PreconditionerType::ColoredSSOR) {
            EXPECT_LE(MaxRelativeDifference(group.x, cg.x), 1e-5);
        }
    }
}

// Kinds that cannot apply by row ranges make parallel CG the serial CG with the same arguments,
// on a system large enough for a group of workers, without an assertion on any worker.
TYPED_TEST(SolverStackViewTest, ParallelCgWithoutRangedPreconditionersIsCg) {
    using V = TypeParam;
    const Operand op(PaddedElasticity(6, 6));
    const V a = op.template View<V>();
    ASSERT_GT(StoredValues(a), 25000);
    const Vec b = Varied(a.Rows());
    TaskScheduler scheduler(15);
    auto& reports = RecordAssertions();
    for (PreconditionerType kind : {PreconditionerType::ILU0, PreconditionerType::IC0, PreconditionerType::LU,
                                    PreconditionerType::LDLT, PreconditionerType::BlockSSOR}) {
        SCOPED_TRACE(int(kind));
        const Outcome cg = SolveOnce(a, b, ParamsOf(LinearSolverType::CG, kind));
        const Outcome parallel = SolveOnce(a, b, ParamsOf(LinearSolverType::ParallelCG, kind));
        EXPECT_EQ(parallel.status.iterations, cg.status.iterations);
        EXPECT_EQ(parallel.status.converged, cg.status.converged);
        EXPECT_EQ(MaxRelativeDifference(parallel.x, cg.x), 0.0);
    }
    EXPECT_TRUE(reports.empty());
}

// An actor preconditioner that applies whole blocks only; its ranged form must never be reached.
class WholeBlockActorPrec final : public ActorPreconditioner<float> {
public:
    void Apply(const ConstVector& in, const Vector& out) const override {
        details::CopyRows(in.Data(), out.Data(), 0, out.Rows());
    }
    void Apply(const ConstVector&, const Vector&, const krylov::ConcurrentSolveData&) const override {
        TARVO_ASSERT_MSG(false, "The whole-block preconditioner was applied by ranges.");
    }
    bool SupportsRangedApply() const override { return false; }
    void Update(const ActorMatrixInfo<float>&) override {}
    PreconditionerType GetType() const override { return PreconditionerType::ILU0; }
};

// One such slot is enough for the island's preconditioner to refuse ranges: parallel CG then
// solves serially, as with the kinds above.
TEST_F(SolverStackTest, PerActorPreconditionerWithAWholeBlockSlotRunsSerially) {
    const Operand op(Banded(400, 20));
    const DenseView a = op.View<DenseView>();
    const Vec b = Varied(400);
    const IdentityActorPrec<float> identity(PreconditionerType::None);
    const WholeBlockActorPrec wholeBlock;
    using Slot = PerActorPrec<float>::Slot;
    const PerActorPrec<float> ranged({Slot{0, 200, &identity, nullptr}, Slot{200, 200, &identity, nullptr}});
    const PerActorPrec<float> mixed({Slot{0, 200, &identity, nullptr}, Slot{200, 200, &wholeBlock, nullptr}});
    EXPECT_TRUE(ranged.SupportsConcurrentSolve());
    EXPECT_FALSE(mixed.SupportsConcurrentSolve());

    TaskScheduler scheduler(8);
    auto& reports = RecordAssertions();
    auto run = [&](bool parallel) {
        Vec x(400);
        x.SetZero();
        krylov::StatusResidualL2<krylov::UsualDot, float> criterion(0.0f, 1e-6f, 1e4f);
        const details::PrecApplyer<float> applier(mixed);
        const krylov::ConstVectorView<float> bv(b.Data(), 400);
        const krylov::VectorView<float> xv(x.Data(), 400);
        const LinearSolverStatus status =
            parallel ? krylov::ParallelPCG(a, bv, xv, applier, 1000, criterion, false, VerbosityLevel::Silent, true,
                                           1000000000)
                     : krylov::PCG(a, bv, xv, applier, 1000, criterion, false, VerbosityLevel::Silent, true);
        EXPECT_TRUE(status.converged);
        return x;
    };
    EXPECT_EQ(MaxRelativeDifference(run(true), run(false)), 0.0);
    EXPECT_TRUE(reports.empty());
}

// ---- augmented CG on systems of two sizes

// The subspace recycled from one system does not fit a system of another size: the front end
// starts that solve without it, and the solves on either size converge.
TEST_F(SolverStackTest, AugmentedCgAcrossSystemsOfTwoSizes) {
    auto& reports = RecordAssertions();
    LinearSolver<float> solver(ParamsOf(LinearSolverType::AugmentedCG, PreconditionerType::Jacobi));
    const Dense large = Banded(30, 4);
    const Dense small = Banded(12, 3);
    for (const Dense* a : {&large, &small, &large}) {
        SCOPED_TRACE(a->Rows());
        const Vec b = Varied(a->Rows());
        Vec x(a->Rows());
        x.SetZero();
        krylov::VectorView<float> xv(x.Data(), x.Rows());
        const LinearSolverStatus status =
            solver.Solve<3>(*a, krylov::ConstVectorView<float>(b.Data(), b.Rows()), xv, true);
        EXPECT_TRUE(status.converged);
        EXPECT_LE(RelativeResidual(*a, b, x), 1e-4);
        EXPECT_GT(solver.GetRecycledSubspace().count, 0);
        EXPECT_EQ(solver.GetRecycledSubspace().directions.Rows(), a->Rows());
    }
    EXPECT_TRUE(reports.empty());

    // Called directly with the 30-row space, the 12-row solve reports the mismatch and runs
    // without the space.
    krylov::RecycledSubspace stale = solver.GetRecycledSubspace();
    const Vec b = Varied(12);
    Vec x(12);
    x.SetZero();
    const krylov::IdentityPrec<float> identity(12);
    krylov::StatusResidualL2<krylov::UsualDot, float> criterion(0.0f, 1e-6f, 1e4f);
    criterion.EngageBin(8);
    const LinearSolverStatus status =
        krylov::AugmentedPCG(small, krylov::ConstVectorView<float>(b.Data(), 12),
                             krylov::VectorView<float>(x.Data(), 12), details::PrecApplyer<float>(identity), 100,
                             criterion, krylov::RecyclingParams{}, stale, false, VerbosityLevel::Silent, true);
    EXPECT_TRUE(status.converged);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].message, "The recycled subspace (" + std::to_string(solver.GetRecycledSubspace().count) +
                                      " directions of 30 rows) does not fit a 12 x 12 operator");
}

} // namespace
} // namespace tarvo::testing
