/*
 * Checks every kind of preconditioner here by applying it to vectors and comparing the result with
 * a reference computed in double precision, or with exact values where the arithmetic allows. The
 * operators start as a reference matrix, usually rounded to the tested precision, and are
 * converted to the form under test, so both sides work on the same numbers. ApplyInMode carries
 * the main path: it runs one preconditioner whole or by row ranges, into a separate vector or in
 * place. Tests on the fixture also read captured log messages or recorded assertions; both lists
 * grow during a test, so later counts include earlier entries.
 */
#include "tarvo_core/linear_algebra/krylov/preconditioner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "linear_algebra/dense_reference.h"
#include "linear_algebra/dense_store.h"
#include "tarvo_core/linear_algebra/krylov/block_jacobi_prec.h"
#include "tarvo_core/linear_algebra/krylov/ldlt_prec.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tasks/bound_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo::testing {
namespace {

using krylov::BlockJacobiPrec;
using krylov::ConcurrentSolveData;
using krylov::Direction;
using krylov::IdentityPrec;
using krylov::LDLtPrec;
using krylov::LUPrec;
using krylov::SymInversePrec;

template <typename T> using Dense = Matrix<T, -1, -1>;
template <typename T> using ConstVector = krylov::ConstVectorView<T>;
template <typename T> using Vector = krylov::VectorView<T>;

template <typename T> std::vector<T> Cast(const std::vector<double>& v) {
    return std::vector<T>(v.begin(), v.end());
}

// The view owns nothing, so the vector has to outlive its use. Passing a temporary, as in
// In(std::vector<float>{3.0f}), works only because the temporary lives until the end of the full
// expression that contains the Solve call.
template <typename T> ConstVector<T> In(const std::vector<T>& v) {
    return ConstVector<T>(v.data(), int32_t(v.size()));
}
template <typename T> Vector<T> Out(std::vector<T>& v) {
    return Vector<T>(v.data(), int32_t(v.size()));
}

// Each B x B diagonal block of a inverted in double precision, applied to x.
std::vector<double> BlockJacobiReference(const RefMatrix& a, int32_t B, const std::vector<double>& x) {
    // The rows are accumulated with +=, so they have to start at zero.
    std::vector<double> y(x.size(), 0.0);
    // Only whole blocks are visited. If a.n were not a multiple of B, the trailing rows would stay
    // 0 in the reference; the callers use orders 12 and 6 with blocks of 1, 3 or 4 that divide
    // them.
    for (int32_t k = 0; k + B <= a.n; k += B) {
        RefMatrix block(B);
        for (int32_t r = 0; r < B; ++r) {
            for (int32_t c = 0; c < B; ++c) {
                block(r, c) = a(k + r, k + c);
            }
        }
        const RefMatrix inverse = ReferenceInverse(block);
        for (int32_t r = 0; r < B; ++r) {
            for (int32_t c = 0; c < B; ++c) {
                y[size_t(k + r)] += inverse(r, c) * x[size_t(k + c)];
            }
        }
    }
    return y;
}

// Ways of applying a preconditioner, each compared with the same reference.
enum class Mode { Separate, InPlace, Ranges, RangesInPlace };
// Block Jacobi goes through all four modes. The LDLT and LU kinds refuse ranges, so their test
// lists the two whole-vector modes itself.
constexpr Mode kModes[] = {Mode::Separate, Mode::InPlace, Mode::Ranges, Mode::RangesInPlace};

// Applies prec to x in the given mode; ranges cut the rows at the given bounds.
template <typename T>
std::vector<T> ApplyInMode(const Preconditioner<T>& prec, const std::vector<T>& x, Mode mode,
                           const std::vector<int32_t>& cuts) {
    const bool inPlace = mode == Mode::InPlace || mode == Mode::RangesInPlace;
    // In place, the output starts as a copy of x, which keeps the caller's x intact for the next
    // mode. Otherwise it starts at -7, so a row that no range writes keeps a wrong value and shows
    // up in the comparison.
    std::vector<T> out = inPlace ? x : std::vector<T>(x.size(), T(-7));
    // For the in-place modes the input view looks at out's own storage, so it can only be made
    // once out exists, and out must not be resized afterwards.
    const ConstVector<T> in = inPlace ? ConstVector<T>(out.data(), int32_t(out.size())) : In(x);
    if (mode == Mode::Separate || mode == Mode::InPlace) {
        prec.Solve(in, Out(out));
    } else {
        // Neighbouring cuts form half-open ranges that run one after the other on the calling
        // thread: {0, 5, 5, 7, 12} gives 0..5, the empty 5..5, 5..7 and 7..12. In place, a later
        // range reads a vector whose earlier rows are already overwritten, which is right only if
        // a range needs no input rows outside its own blocks.
        for (size_t c = 0; c + 1 < cuts.size(); ++c) {
            prec.ConcurrentSolve(
                in, Out(out), ConcurrentSolveData{int32_t(c), int32_t(cuts.size() - 1), cuts[c], cuts[c + 1], nullptr});
        }
    }
    return out;
}

const char* ModeName(Mode mode) {
    switch (mode) {
    case Mode::Separate:
        return "separate";
    case Mode::InPlace:
        return "in place";
    case Mode::Ranges:
        return "ranges";
    case Mode::RangesInPlace:
        return "ranges in place";
    }
    // Reached only for a value outside the enumerators; it keeps a return on every path.
    return "?";
}

// A 12 x 12 operator with a strong diagonal, holes inside and outside its diagonal blocks (which
// the sparse forms do not store), rounded to float.
RefMatrix JacobiOperator() {
    // Rounding to float first means the float operators hold exactly the values of the reference,
    // so the measured error comes from the preconditioner and not from the conversion. The entries
    // (1, 0), (0, 2) and (5, 4) lie inside diagonal blocks for both 3 and 4, while (7, 3) and (11,
    // 1) lie outside them for both.
    RefMatrix a = Rounded<float>(RandomMatrix(12, 31, 5.0));
    for (const auto& [i, j] : {std::pair{1, 0}, std::pair{0, 2}, std::pair{5, 4}, std::pair{7, 3}, std::pair{11, 1}}) {
        a(i, j) = 0.0;
    }
    return a;
}

// B is the block size of the preconditioner and is independent of how op stores its entries. a has
// to hold the same values as op and be of order 12, because the cuts below end at 12.
template <int B, typename Op> void CheckBlockJacobi(const char* kind, const Op& op, const RefMatrix& a) {
    BlockJacobiPrec<float, B> prec;
    prec.SetNumericalValues(op);
    const std::vector<double> x = RandomVector<double>(a.n, 5);
    const std::vector<double> want = BlockJacobiReference(a, B, x);
    // Cuts at multiples of the block size; point Jacobi takes any cut.
    const std::vector<int32_t> cuts =
        B == 1 ? std::vector<int32_t>{0, 5, 5, 7, 12} : std::vector<int32_t>{0, 0, 12 / B * B - B, 12};
    // For blocks of 3 the cuts are {0, 0, 9, 12} and for blocks of 4 they are {0, 0, 8, 12}, so
    // every block size meets an empty range as well as full ones.
    for (const Mode mode : kModes) {
        SCOPED_TRACE(::testing::Message() << kind << ", blocks of " << B << ", " << ModeName(mode));
        const std::vector<float> got = ApplyInMode<float>(prec, Cast<float>(x), mode, cuts);
        EXPECT_LT(RelativeError([&](size_t i) { return got[i]; }, want), 1e-5);
    }
}

TEST(BlockJacobiPrecTest, MatchesTheDenseReferenceForEveryOperatorKindAndMode) {
    const RefMatrix a = JacobiOperator();
    const Dense<float> dense = ToMatrix<float>(a);
    // The view points into dense, which therefore has to stay alive and unchanged while the view
    // is used.
    const ConstDenseMatrixView view(dense.Data(), dense.Rows(), dense.Cols());
    const OwningSparseMatrix sparse = DenseToSparse<float>(view, true);
    const auto blocks3 = DenseToBlockSparse<3, float>(view, true);
    const auto blocks4 = DenseToBlockSparse<4, float>(view, true);
    // A full 12 x 12 matrix has 144 entries. Fewer proves that the zeroed entries were really left
    // out, without which the lookup of absent entries inside a diagonal block would go untested.
    ASSERT_LT(sparse.NumNonZeros(), 144);
    CheckBlockJacobi<1>("dense", dense, a);
    CheckBlockJacobi<1>("dense view", view, a);
    CheckBlockJacobi<1>("compressed rows", sparse, a);
    CheckBlockJacobi<1>("compressed rows view", MakeConstView(sparse), a);
    // Point Jacobi on block storage has to pick single diagonal entries out of the stored blocks,
    // a different path from the block sizes that match further down.
    CheckBlockJacobi<1>("3x3 blocks", blocks3, a);
    CheckBlockJacobi<1>("4x4 blocks", blocks4, a);
    CheckBlockJacobi<3>("dense", dense, a);
    CheckBlockJacobi<3>("dense view", view, a);
    CheckBlockJacobi<3>("compressed rows", sparse, a);
    CheckBlockJacobi<3>("3x3 blocks", blocks3, a);
    CheckBlockJacobi<3>("3x3 block view", MakeConstView(blocks3), a);
    CheckBlockJacobi<4>("dense", dense, a);
    CheckBlockJacobi<4>("compressed rows", sparse, a);
    CheckBlockJacobi<4>("4x4 blocks", blocks4, a);
}

TEST(BlockJacobiPrecTest, SetUpAgainFollowsTheOperatorsNewValuesAndSize) {
    RefMatrix a = JacobiOperator();
    BlockJacobiPrec<double, 3> prec;
    prec.SetNumericalValues(ToMatrix<double>(a));
    // Order 12 in blocks of 3 gives 4 blocks.
    ASSERT_EQ(prec.Blocks().size(), 4u);
    // Changed values, then a smaller operator: the blocks follow both.
    for (double& v : a.a) {
        v *= 2.0;
    }
    // This is the leading 6 x 6 part of the already doubled matrix, so the block count has to
    // shrink from 4 to 2. Blocks left over from before the doubling would give results twice too
    // large.
    RefMatrix small(6);
    for (int32_t i = 0; i < 6; ++i) {
        for (int32_t j = 0; j < 6; ++j) {
            small(i, j) = a(i, j);
        }
    }
    for (const RefMatrix* op : {&a, &small}) {
        // The operator is a temporary that is gone before Solve runs, so the solve rests on what
        // this call stored in the preconditioner.
        prec.SetNumericalValues(ToMatrix<double>(*op));
        ASSERT_EQ(prec.Blocks().size(), size_t(op->n / 3));
        const std::vector<double> x = RandomVector<double>(op->n, 9);
        std::vector<double> y(x.size());
        prec.Solve(In(x), Out(y));
        EXPECT_LT(RelativeError([&](size_t i) { return y[i]; }, BlockJacobiReference(*op, 3, x)), 1e-14);
    }
}

// A block-tridiagonal operator of 3000 block rows, built directly in the block layout.
OwningBlockSparseMatrix<3> BandedBlocks(int32_t blockRows) {
    // Row pointers count blocks, not scalars, and start with 0; one end position is appended per
    // block row.
    DynamicArray<int> ptr{0};
    DynamicArray<int> idx;
    DynamicArray<float> values;
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
    for (int32_t i = 0; i < blockRows; ++i) {
        // Clamping drops the neighbour that does not exist at either end: block row 0 holds
        // columns 0 and 1, an inner row i holds i - 1, i and i + 1.
        const int first = std::max(0, i - 1);
        const int last = std::min(blockRows - 1, i + 1);
        for (int c = first; c <= last; ++c) {
            idx.push_back(c);
        }
        // Values are laid out by scalar row across all blocks of the block row, not block after
        // block. With three blocks, each r appends 9 values, 3 from each block, so swapping these
        // loops would scramble the operator.
        for (int r = 0; r < 3; ++r) {
            for (int c = first; c <= last; ++c) {
                for (int lc = 0; lc < 3; ++lc) {
                    // Every scalar diagonal entry is 8 and the others are at most 1 in magnitude.
                    // Within a diagonal block the two off-diagonal entries of a row add up to at
                    // most 2, so each block is invertible and no singular message is logged.
                    values.push_back(c == i && lc == r ? 8.0f : dist(rng));
                }
            }
        }
        ptr.push_back(int(idx.size()));
    }
    return OwningBlockSparseMatrix<3>(blockRows, std::move(ptr), std::move(idx), std::move(values));
}

// Adds a scheduler to the log capture. It is a member, so each test gets its own, and workers are
// bound only in tests that call Bind.
class PreconditionerTest : public LogCaptureTest {
protected:
    void Bind(int workers) { _scheduler.Bind(workers); }
    BoundScheduler _scheduler;
};

// Extraction and inversion run as parallel chunks; every block is computed on its own, so the
// blocks do not depend on the number of workers.
TEST_F(PreconditionerTest, ParallelSetUpGivesTheSameBlocksAsOneThread) {
    const auto op = BandedBlocks(3000);
    // This set-up has to come before Bind(3), since it is the single-thread result that the
    // parallel one is compared with.
    BlockJacobiPrec<float, 3> serial;
    serial.SetNumericalValues(op);
    Bind(3);
    BlockJacobiPrec<float, 3> parallel;
    parallel.SetNumericalValues(op);
    BlockJacobiPrec<float, 1> jacobi;
    jacobi.SetNumericalValues(op);
    ASSERT_EQ(parallel.Blocks().size(), 3000u);
    // The comparison is of bits, not of values within a tolerance: 3000 blocks of 9 floats. The
    // size check above has to stop the test first, or a short block array would be read past its
    // end.
    ASSERT_EQ(std::memcmp(serial.Blocks().data(), parallel.Blocks().data(), sizeof(float) * 9 * 3000), 0);
    for (int32_t k = 0; k < 3000; ++k) {
        // The diagonal is 8 everywhere.
        EXPECT_EQ(jacobi.Blocks()[size_t(3 * k + 1)], 0.125f);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(PreconditionerTest, SingularBlockAndZeroDiagonal) {
    // The first 3 x 3 block is singular (its second row twice its first): it becomes zero, with one
    // message, and maps its rows to 0; the second block is inverted.
    RefMatrix a(6);
    const double rows[3][3] = {{1, 2, 3}, {2, 4, 6}, {1, 1, 1}};
    for (int32_t i = 0; i < 3; ++i) {
        for (int32_t j = 0; j < 3; ++j) {
            a(i, j) = rows[i][j];
        }
        // The second block is 2 I, so its rows halve the input: 4, 5, 6 become 2, 2.5, 3.
        a(3 + i, 3 + i) = 2.0;
    }
    BlockJacobiPrec<float, 3> block;
    block.SetNumericalValues(ToMatrix<float>(a));
    // Starting at -1 shows that the zeros expected for the singular block are written and not left
    // over.
    std::vector<float> y(6, -1.0f);
    block.Solve(In(std::vector<float>{1, 2, 3, 4, 5, 6}), Out(y));
    EXPECT_EQ(y, (std::vector<float>{0, 0, 0, 2, 2.5f, 3}));
    auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].channel, LogChannel::Error);
    EXPECT_EQ(messages[0].message, "Matrix is numerically singular (0.000000e+00)\n");

    // Point Jacobi with zero diagonal entries: +-infinity, or NaN for 0 * infinity; no message.
    RefMatrix d(4);
    // The other three diagonal entries stay 0, so their reciprocals are infinite. Inputs 1, 1, -1,
    // 0 then give 1 * 0.5, +infinity, -infinity and NaN.
    d(0, 0) = 2.0;
    BlockJacobiPrec<float, 1> jacobi;
    jacobi.SetNumericalValues(ToMatrix<float>(d));
    std::vector<float> z(4);
    jacobi.Solve(In(std::vector<float>{1, 1, -1, 0}), Out(z));
    EXPECT_EQ(z[0], 0.5f);
    EXPECT_EQ(z[1], std::numeric_limits<float>::infinity());
    EXPECT_EQ(z[2], -std::numeric_limits<float>::infinity());
    EXPECT_TRUE(std::isnan(z[3]));
    // Still the one message from the singular block above, so point Jacobi has logged nothing.
    EXPECT_EQ(Messages().size(), 1u);
}

TEST_F(PreconditionerTest, EmptyOperatorBuildsEveryKindAndWritesNothing) {
    const Dense<float> empty(0, 0);
    std::vector<std::unique_ptr<Preconditioner<float>>> all;
    all.push_back(std::make_unique<IdentityPrec<float>>(0));
    auto addJacobi = [&]<int B>() {
        auto jacobi = std::make_unique<BlockJacobiPrec<float, B>>();
        jacobi->SetNumericalValues(empty);
        EXPECT_TRUE(jacobi->Blocks().empty());
        all.push_back(std::move(jacobi));
    };
    // B appears in no parameter and cannot be deduced, so the lambda's call operator has to be
    // named explicitly.
    addJacobi.operator()<1>();
    addJacobi.operator()<3>();
    addJacobi.operator()<4>();
    all.push_back(std::make_unique<LDLtPrec<float>>(empty));
    all.push_back(std::make_unique<LUPrec<float>>(empty));
    // This kind is built from the inverse, not from the operator as the two factorizations are.
    all.push_back(std::make_unique<SymInversePrec<float>>(Inverse(empty)));
    // Both views have length 0 but point at real floats, so a stray write of a first element would
    // change one of the guards.
    float guard[2] = {5.0f, 6.0f};
    for (const auto& prec : all) {
        SCOPED_TRACE(int(prec->GetType()));
        prec->Solve(ConstVector<float>(guard, 0), Vector<float>(guard + 1, 0));
        EXPECT_EQ(guard[0], 5.0f);
        EXPECT_EQ(guard[1], 6.0f);
    }
    EXPECT_TRUE(Messages().empty());
}

TEST_F(PreconditionerTest, TypeCodes) {
    const Dense<float> one = ToMatrix<float>(RandomMatrix(3, 1, 3.0, true));
    const Dense<double> oneDouble = ToMatrix<double>(RandomMatrix(3, 1, 3.0, true));
    struct Case {
        std::unique_ptr<Preconditioner<float>> prec;
        // The expected codes are written as plain numbers, so renumbering the enumeration fails
        // here. Blocks of 3 and 4 share code 2, while blocks of 1 report 1. The block kinds are
        // queried before any values are set.
        int code;
    };
    std::vector<Case> cases;
    cases.push_back({std::make_unique<IdentityPrec<float>>(3), 0});
    cases.push_back({std::make_unique<BlockJacobiPrec<float, 1>>(), 1});
    cases.push_back({std::make_unique<BlockJacobiPrec<float, 3>>(), 2});
    cases.push_back({std::make_unique<BlockJacobiPrec<float, 4>>(), 2});
    cases.push_back({std::make_unique<LUPrec<float>>(one), 5});
    cases.push_back({std::make_unique<SymInversePrec<float>>(Inverse(one)), 7});
    cases.push_back({std::make_unique<LDLtPrec<float>>(one), 8});
    for (const Case& c : cases) {
        EXPECT_EQ(int(c.prec->GetType()), c.code);
    }
    EXPECT_EQ(SymInversePrec<double>(Inverse(oneDouble)).GetType(), PreconditionerType::SymInverse);
    EXPECT_EQ((BlockJacobiPrec<double, 1>().GetType()), PreconditionerType::Jacobi);
    EXPECT_EQ(LDLtPrec<double>(oneDouble).GetType(), PreconditionerType::LDLT);
}

TEST_F(PreconditionerTest, MisalignedAndEmptyRangesAndKindsWithoutRanges) {
    // The recorder lets execution continue after a failed assertion, which is what makes it
    // possible to check below that a refused call wrote nothing.
    auto& asserts = RecordAssertions();
    const RefMatrix a = JacobiOperator();
    BlockJacobiPrec<float, 3> block;
    block.SetNumericalValues(ToMatrix<float>(a));
    const std::vector<float> x = Cast<float>(RandomVector<double>(12, 2));
    std::vector<float> y(12, -7.0f);
    const std::vector<float> untouched = y;
    // An empty range at a multiple of 3 writes nothing; 3 .. 7 is refused.
    block.ConcurrentSolve(In(x), Out(y), ConcurrentSolveData{0, 1, 6, 6, nullptr});
    EXPECT_TRUE(asserts.empty());
    block.ConcurrentSolve(In(x), Out(y), ConcurrentSolveData{0, 1, 3, 7, nullptr});
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0].expression, "rowBegin % kPrecBlockSize == 0 && rowEnd % kPrecBlockSize == 0");
    EXPECT_EQ(asserts[0].message, "The start and end rows must be a multiple of the preconditioner block size");
    EXPECT_EQ(y, untouched);

    // The factorization kinds cannot apply by ranges: the base refusal, nothing written.
    const Dense<float> spd = ToMatrix<float>(RandomMatrix(12, 4, 12.0, true));
    const LDLtPrec<float> ldlt(spd);
    const LUPrec<float> lu(spd);
    for (const Preconditioner<float>* prec :
         {static_cast<const Preconditioner<float>*>(&ldlt), static_cast<const Preconditioner<float>*>(&lu)}) {
        prec->ConcurrentSolve(In(x), Out(y), ConcurrentSolveData{0, 1, 0, 12, nullptr});
    }
    // One from the misaligned range plus one from each of the two factorizations.
    ASSERT_EQ(asserts.size(), 3u);
    for (size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(asserts[i].expression, "false");
        EXPECT_EQ(asserts[i].message, "Parallel solve not supported for this preconditioner.");
    }
    EXPECT_EQ(y, untouched);

    // Point Jacobi and the identity take any range; an empty one writes nothing.
    BlockJacobiPrec<float, 1> jacobi;
    jacobi.SetNumericalValues(ToMatrix<float>(a));
    const IdentityPrec<float> identity(12);
    jacobi.ConcurrentSolve(In(x), Out(y), ConcurrentSolveData{0, 1, 4, 4, nullptr});
    identity.ConcurrentSolve(In(x), Out(y), ConcurrentSolveData{0, 1, 4, 4, nullptr});
    EXPECT_EQ(y, untouched);
    // Rows 1 to 4 receive x; row 0 and rows 5 to 11 keep -7, which shows that both bounds are
    // respected.
    identity.ConcurrentSolve(In(x), Out(y), ConcurrentSolveData{0, 1, 1, 5, nullptr});
    for (size_t i = 0; i < 12; ++i) {
        EXPECT_EQ(y[i], i >= 1 && i < 5 ? x[i] : -7.0f);
    }
    EXPECT_EQ(asserts.size(), 3u);
}

TEST_F(PreconditionerTest, ApplierForwardsToSolveAndChecksLengths) {
    auto& asserts = RecordAssertions();
    const IdentityPrec<float> identity(3);
    const details::PrecApplyer<float> apply(identity);
    std::vector<float> r{1, 2, 3}, z(3, 0.0f);
    apply(In(r), Out(z));
    EXPECT_EQ(z, r);
    // Comparing addresses shows that the applier refers to the given preconditioner and does not
    // hold a copy, so the preconditioner has to outlive it.
    EXPECT_EQ(&apply.Get(), &identity);
    EXPECT_TRUE(asserts.empty());
    std::vector<float> shorter(2, 0.0f);
    // The output has 2 rows against 3 in the input. Only the report is checked; the contents of
    // the short vector are not part of the test.
    apply(In(r), Out(shorter));
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0].message, "The preconditioned vector has 2 rows instead of 3");
}

// Exact factorizations: one application is A^-1 in, up to rounding, also in place.
TEST_F(PreconditionerTest, FactorizationsApplyTheInverse) {
    const RefMatrix spd = Rounded<float>(RandomMatrix(30, 8, 30.0, true));
    const RefMatrix general = Rounded<float>(RandomMatrix(30, 9, 30.0));
    const std::vector<double> x = RandomVector<double>(30, 4);
    const LDLtPrec<float> ldlt(ToMatrix<float>(spd));
    const LUPrec<float> lu(ToMatrix<float>(general));
    // The view points into a temporary that ends with this statement, so the solves below rest on
    // what the constructor took from it.
    const LUPrec<float> luOfView(Dense<float>(ToMatrix<float>(general)).ConstView());
    EXPECT_EQ(ldlt.Status(), 0);
    EXPECT_EQ(lu.Status(), 0);
    struct Case {
        const Preconditioner<float>* prec;
        const RefMatrix* a;
    };
    for (const Case& c : {Case{&ldlt, &spd}, Case{&lu, &general}, Case{&luOfView, &general}}) {
        for (const Mode mode : {Mode::Separate, Mode::InPlace}) {
            SCOPED_TRACE(::testing::Message() << int(c.prec->GetType()) << " " << ModeName(mode));
            // No cuts are needed, because neither of these modes reads them.
            const std::vector<float> got = ApplyInMode<float>(*c.prec, Cast<float>(x), mode, {});
            EXPECT_LT(RelativeError([&](size_t i) { return got[i]; }, ReferenceSolve(*c.a, x)), 1e-5);
        }
    }
    EXPECT_TRUE(Messages().empty());
}

// A factorization that fails is logged once, when the preconditioner is built, and the
// preconditioner then passes its input through; the solves log nothing more.
TEST_F(PreconditionerTest, FailedFactorizationLogsOnceAndActsAsIdentity) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    RefMatrix singular(4);
    for (int32_t i = 0; i < 4; ++i) {
        singular(i, i) = 1.0;
    }
    // Eliminating row 1 leaves 1 - 1 * 1 = 0 as the third pivot; the other pivots are 1, which
    // matches the expected status of 1.
    singular(1, 2) = singular(2, 1) = singular(2, 2) = 1.0; // rows 1 and 2 equal
    RefMatrix swap(2);
    // This matrix is invertible, but its first pivot is 0, so it cannot be factorized without
    // exchanging rows.
    swap(0, 1) = swap(1, 0) = 1.0;
    RefMatrix notANumber = RandomMatrix(5, 2, 5.0, true);
    notANumber(3, 3) = nan;
    struct Case {
        const char* name;
        const RefMatrix* a;
        bool lu;
        int32_t status; // 0: any failed count
    };
    const Case cases[] = {
        {"singular, LDLT", &singular, false, 1},       {"needs pivoting, LDLT", &swap, false, 2},
        {"not a number, LDLT", &notANumber, false, 0}, {"singular, LU", &singular, true, 1},
        {"needs pivoting, LU", &swap, true, 2},        {"not a number, LU", &notANumber, true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Messages pile up over the cases, so each case looks only at those from this position on.
        const auto before = Messages().size();
        std::unique_ptr<Preconditioner<float>> prec;
        int32_t status = 0;
        if (c.lu) {
            auto lu = std::make_unique<LUPrec<float>>(ToMatrix<float>(*c.a));
            // The status has to be read here, through the concrete type: the next line moves the
            // object into the base pointer and leaves lu null.
            status = lu->Status();
            prec = std::move(lu);
        } else {
            auto ldlt = std::make_unique<LDLtPrec<float>>(ToMatrix<float>(*c.a));
            status = ldlt->Status();
            prec = std::move(ldlt);
        }
        EXPECT_GT(status, 0);
        if (c.status != 0) {
            EXPECT_EQ(status, c.status);
        }
        const std::vector<float> x = Cast<float>(RandomVector<double>(c.a->n, 6));
        // Several solves run before the messages are counted, so a report from any solve would
        // push the count above two. Starting y at 0 shows that the input is really copied.
        for (int k = 0; k < 3; ++k) {
            std::vector<float> y(x.size(), 0.0f);
            prec->Solve(In(x), Out(y));
            EXPECT_EQ(y, x);
        }
        const auto messages = Messages();
        // The factorization's own report, then the preconditioner's.
        ASSERT_EQ(messages.size(), before + 2);
        EXPECT_EQ(messages[before].message, "Matrix is singular or needs pivoting.\n");
        EXPECT_EQ(messages[before + 1].message,
                  FormatString("%s factorization failed with status flag %d.\n", c.lu ? "LU" : "LDLt", int(status)));
        EXPECT_EQ(messages[before + 1].channel, LogChannel::Error);
    }
}

template <typename T> void CheckSymInverse(int32_t n) {
    SCOPED_TRACE(::testing::Message() << (std::is_same_v<T, float> ? "float" : "double") << " order " << n);
    const RefMatrix a = Rounded<T>(RandomMatrix(n, uint32_t(n), double(n), true));
    const SymInversePrec<T> prec(Inverse(ToMatrix<T>(a)));
    const std::vector<double> x = RandomVector<double>(n, 12);
    const std::vector<T> xt = Cast<T>(x);
    auto whole = std::vector<T>(size_t(n));
    prec.Solve(In(xt), Out(whole));
    const double tolerance = std::is_same_v<T, float> ? 5e-5 : 1e-12;
    EXPECT_LT(RelativeError([&](size_t i) { return whole[i]; }, ReferenceSolve(a, x)), tolerance);
    // Ranges, the whole range among them, give the same bits; an empty range writes nothing.
    for (const std::vector<int32_t>& cuts : {std::vector<int32_t>{0, n}, std::vector<int32_t>{0, n / 2, n / 2, n}}) {
        // Equal bits require each row to be computed with the same operations whatever range it
        // falls in. The cuts for n = 5 are {0, 2, 2, 5}; for n = 1 they are {0, 0, 0, 1}, two
        // empty ranges before the only row. ApplyInMode fills the output with -7 first, so a
        // skipped row fails too.
        const std::vector<T> ranged = ApplyInMode<T>(prec, xt, Mode::Ranges, cuts);
        EXPECT_EQ(std::memcmp(ranged.data(), whole.data(), sizeof(T) * size_t(n)), 0);
    }
}

TEST_F(PreconditionerTest, SymmetricInverseInBothPrecisions) {
    for (const int32_t n : {1, 2, 3, 4, 5, 24, 99, 100}) {
        CheckSymInverse<float>(n);
        CheckSymInverse<double>(n);
    }
    EXPECT_TRUE(Messages().empty());

    // 1 x 1: in / a; a = 0 gives the zero inverse (reported when it is formed) and zeros.
    Dense<float> one(1, 1);
    one(0, 0) = 4.0f;
    std::vector<float> y(1);
    SymInversePrec<float>(Inverse(one)).Solve(In(std::vector<float>{3.0f}), Out(y));
    EXPECT_EQ(y[0], 0.75f);
    one(0, 0) = 0.0f;
    // y still holds 0.75 from the solve above, so the 0 checked next has to be written by this
    // one.
    SymInversePrec<float>(Inverse(one)).Solve(In(std::vector<float>{3.0f}), Out(y));
    EXPECT_EQ(y[0], 0.0f);
    const auto messages = Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].message, "Matrix is numerically singular (0.000000e+00)\n");
}

TEST_F(PreconditionerTest, SymmetricInverseRefusesOverlappingVectors) {
    auto& asserts = RecordAssertions();
    const RefMatrix a = Rounded<float>(RandomMatrix(6, 3, 6.0, true));
    const SymInversePrec<float> prec(Inverse(ToMatrix<float>(a)));
    const std::vector<double> x = RandomVector<double>(6, 1);
    std::vector<float> v = Cast<float>(x);
    // Input and output are the same storage, the strongest form of overlap. The reference below
    // uses x, since v no longer holds the input afterwards.
    prec.Solve(ConstVector<float>(v.data(), 6), Out(v));
    ASSERT_EQ(asserts.size(), 1u);
    EXPECT_EQ(asserts[0].message, "The input and output of the inverse's product must not overlap");
    // When the handler lets it go on, the input goes through a copy and the result is right.
    EXPECT_LT(RelativeError([&](size_t i) { return v[i]; }, ReferenceSolve(a, x)), 1e-5);
}

TEST_F(PreconditionerTest, ElementWiseHelpers) {
    Bind(3);
    std::vector<float> v(20000);
    for (size_t i = 0; i < v.size(); ++i) {
        // The values run through -3 to 3, including 0 at every i with i % 7 == 3. There the
        // inverse is infinity and doubling keeps it, so the equality below still holds.
        v[i] = float(i % 7) - 3.0f;
    }
    ArrayInverts(Span<float>(v.data(), v.size()));
    ArrayMulEquals(Span<float>(v.data(), v.size()), 2.0f);
    for (size_t i = 0; i < v.size(); ++i) {
        // The expected value repeats the same two float steps in the same order, so exact equality
        // is right: -3 becomes -1/3 and then -2/3. The assertion stops at the first wrong element
        // instead of reporting up to 20000.
        ASSERT_EQ(v[i], 2.0f * (1.0f / (float(i % 7) - 3.0f))) << i;
    }
}

} // namespace
} // namespace tarvo::testing
