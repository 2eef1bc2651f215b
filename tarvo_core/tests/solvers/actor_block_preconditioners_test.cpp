/*
 * Checks the preconditioners that act on one actor's diagonal block of an island matrix, and their
 * use in conjugate gradient solves. An actor matrix view and the interaction records overlapping
 * its rows go into CreateActorPreconditioner, which picks a class by type and storage;
 * IslandOperators::MakePerActorPrec does so for a whole island, fills the caller's slots and
 * returns the object that applies them row range by row range. Results are compared with block
 * matrices merged by hand, with island-wide preconditioners and with serial solves. The views and
 * slots refer to objects owned by each test, which must outlive the operators using them. Parallel
 * runs need a task scheduler bound to the calling thread.
 */
#include "tarvo_core/solvers/actor_block_preconditioners.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "solvers/island_test_support.h"
#include "tasks/bound_scheduler.h"
#include "tarvo_core/linear_algebra/krylov/parallel_pcg.h"
#include "tarvo_core/linear_algebra/krylov/pcg.h"
#include "tarvo_core/linear_algebra/krylov/preconditioner_factory.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/linear_solver.h"
#include "tarvo_core/tasks/task_scheduler.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Dense = Matrix<float, -1, -1>;
using Vec = Matrix<float, -1, 1>;
using ConstView = krylov::ConstVectorView<float>;
using View = krylov::VectorView<float>;
using Records = std::vector<InteractionMatrixInfoImpl<AnyMatrixView<float>, float const>>;
using BSp3 = OwningBlockSparseMatrixOf<float, 3>;
using BSp4 = OwningBlockSparseMatrixOf<float, 4>;

// The view borrows the matrix's memory, so the matrix has to outlive it and must not be resized
// meanwhile.
ConstDenseMatrixViewOf<float> ViewOf(const Dense& d) {
    return ConstDenseMatrixViewOf<float>(d.Data(), d.Rows(), d.Cols());
}

// A symmetric, strictly diagonally dominant matrix of n rows coupling block rows up to `reach`
// blocks of B apart (0: block diagonal), with negative couplings (an M-matrix) when mMatrix.
Dense BandedSpd(int32_t n, int B, int reach, uint32_t seed, bool mMatrix = false) {
    Dense a(n, n);
    a.SetZero();
    // A small linear congruential generator seeded by the caller gives the same matrix on each run
    // and platform.
    uint32_t state = seed;
    auto next = [&state]() {
        state = state * 1664525u + 1013904223u;
        // The upper 24 bits fit a float exactly, so the result lies in [0, 1) and is never rounded
        // up to 1.
        return float(state >> 8) / float(1u << 24);
    };
    for (int32_t i = 0; i < n; ++i) {
        for (int32_t j = 0; j < i; ++j) {
            // Since j < i, the block distance is not negative. With B = 3 and reach 1, row 7
            // (block 2) couples to column 3 (block 1) but not to column 2 (block 0).
            if (i / B - j / B <= reach) {
                const float v = mMatrix ? -next() : next() - 0.5f;
                a(i, j) = v;
                a(j, i) = v;
            }
        }
    }
    for (int32_t i = 0; i < n; ++i) {
        float sum = 0.0f;
        for (int32_t j = 0; j < n; ++j) {
            sum += i == j ? 0.0f : std::abs(a(i, j));
        }
        // The diagonal exceeds the sum of the other magnitudes in its row by at least 1. Together
        // with symmetry this makes the matrix positive definite, so the factorisations and CG have
        // what they need.
        a(i, i) = sum + 1.0f + next();
    }
    return a;
}

template <int B> Dense ToDense(const OwningBlockSparseMatrixOf<float, B>& m) {
    Dense d(m.Rows(), m.Cols());
    d.SetZero();
    for (int32_t r = 0; r < m.BlockRows(); ++r) {
        // k counts the stored blocks of row r, not block columns; the column comes from _idx.
        // Blocks that are not stored keep the zeros set above.
        for (int32_t k = 0; k < m._ptr[r + 1] - m._ptr[r]; ++k) {
            const int32_t c = m._idx[m._ptr[r] + k];
            for (int lr = 0; lr < B; ++lr) {
                for (int lc = 0; lc < B; ++lc) {
                    d(B * r + lr, B * c + lc) = m.BlockValue(r, k, lr, lc);
                }
            }
        }
    }
    return d;
}

// The values repeat after 11 rows and run from -4.5 to 5.5 in whole steps (-4.5, 2.5, -1.5, ...),
// so none is zero. A row left unwritten in a zeroed output can then be told from a computed one.
Vec Ramp(int32_t n) {
    Vec v(n);
    for (int32_t i = 0; i < n; ++i) {
        v[i] = float((i * 7) % 11) - 4.5f;
    }
    return v;
}

// The output is cleared first, so rows that Apply does not write read as 0 and not as leftover
// memory.
Vec ApplyOf(const ActorPreconditioner<float>& p, const Vec& in) {
    Vec out(in.Rows());
    out.SetZero();
    p.Apply(ConstView(in.Data(), in.Rows()), View(out.Data(), out.Rows()));
    return out;
}

Vec SolveOf(const Preconditioner<float>& p, const Vec& in) {
    Vec out(in.Rows());
    out.SetZero();
    p.Solve(ConstView(in.Data(), in.Rows()), View(out.Data(), out.Rows()));
    return out;
}

// The largest difference is divided by the largest magnitude in b, so the reference belongs
// second. The tiny starting scale avoids 0 / 0 when b is zero.
double MaxDiff(const Vec& a, const Vec& b) {
    double d = 0.0;
    double s = 1e-30;
    for (int32_t i = 0; i < a.Rows(); ++i) {
        d = std::max(d, std::abs(double(a[i]) - double(b[i])));
        s = std::max(s, std::abs(double(b[i])));
    }
    return d / s;
}

bool HasAssertion(const std::vector<testing::RecordedAssertion>& reports, const std::string& message) {
    for (const auto& r : reports) {
        if (r.message == message) {
            return true;
        }
    }
    return false;
}

// Matches the beginning of a message, because some of the expected messages go on with values that
// the tests do not pin down. HasAssertion, in contrast, wants the whole text.
bool Logged(const std::vector<testing::LoggedMessage>& messages, const std::string& prefix) {
    for (const auto& m : messages) {
        if (m.message.rfind(prefix, 0) == 0) {
            return true;
        }
    }
    return false;
}

class ActorBlockPreconditionersTest : public testing::LogCaptureTest {};

// One 12-row actor in each of the four kinds of block.
struct FourKinds {
    // Twelve rows divide evenly into blocks of 3 and of 4, so one matrix can be stored in each
    // kind.
    Dense dense = BandedSpd(12, 12, 1, 7);
    BSp3 b3 = DenseToBlockSparse<3, float>(ViewOf(dense), true);
    BSp4 b4 = DenseToBlockSparse<4, float>(ViewOf(dense), true);
    OwningSparseMatrixOf<float> sparse = DenseToSparse<float>(ViewOf(dense), true);
    // The views refer to the members above. They must stay declared after them, and a copy of this
    // struct would hold views into the original.
    AnyMatrixView<float> views[4] = {MakeConstView(b3), MakeConstView(b4), MakeConstView(sparse), ViewOf(dense)};
};

// ---- the factory

TEST_F(ActorBlockPreconditionersTest, FactoryGivesTheClassOfTypeAndBlockKind) {
    enum Class { BJ1, BJ3, BJ4, SSOR, AMG, ILU, SYM, IDENTITY };
    // The concrete class is found by dynamic_cast, since GetType reports the requested type even
    // where another class was substituted. Whatever matches none of the casts counts as IDENTITY.
    auto classOf = [](const ActorPreconditioner<float>* p) {
        if (dynamic_cast<const BlockJacobiActorPrec<float, 1>*>(p)) return BJ1;
        if (dynamic_cast<const BlockJacobiActorPrec<float, 3>*>(p)) return BJ3;
        if (dynamic_cast<const BlockJacobiActorPrec<float, 4>*>(p)) return BJ4;
        if (dynamic_cast<const ColoredSSORActorPrec<float, 3>*>(p)) return SSOR;
        if (dynamic_cast<const AMGActorPrec<float, 3>*>(p)) return AMG;
        if (dynamic_cast<const ILU0ActorPrec<float, 4>*>(p)) return ILU;
        if (dynamic_cast<const SymInverseActorPrec<float>*>(p)) return SYM;
        return IDENTITY;
    };
    const std::string blockJacobi = "Per-actor block Jacobi preconditioner is only enabled for block sparse actors.";
    const std::string amg = "Per-actor AMG preconditioner is only enabled for block sparse actors with block size of 3.";
    const std::string ilu = "Per-actor ILU0 preconditioner is only enabled for block sparse actors with block size of 4.";
    const std::string ssor =
        "Per-actor colored SSOR preconditioner is only enabled for block sparse actors with block size of 3.";
    struct Row {
        PreconditionerType type;
        Class classes[4];
        std::string refusal; // for the kinds not listed as the type's own
    };
    // The columns are 3 x 3 blocks, 4 x 4 blocks, compressed rows and dense, in the order of
    // FourKinds::views. Apart from Jacobi, which takes all four, a dense actor gets the symmetric
    // inverse whatever type is asked for.
    const Row table[] = {
        {PreconditionerType::Jacobi, {BJ1, BJ1, BJ1, BJ1}, ""},
        {PreconditionerType::BlockJacobi, {BJ3, BJ4, IDENTITY, SYM}, blockJacobi},
        {PreconditionerType::AMG, {AMG, IDENTITY, IDENTITY, SYM}, amg},
        {PreconditionerType::SymInverse, {SYM, SYM, SYM, SYM}, ""},
        {PreconditionerType::ILU0, {IDENTITY, ILU, IDENTITY, SYM}, ilu},
        {PreconditionerType::ColoredSSOR, {SSOR, IDENTITY, IDENTITY, SYM}, ssor},
        {PreconditionerType::None, {IDENTITY, IDENTITY, IDENTITY, SYM}, "Per-actor preconditioner type (0) not supported."},
        {PreconditionerType::PerActor, {IDENTITY, IDENTITY, IDENTITY, SYM},
         "Per-actor preconditioner type (11) not supported."},
    };
    FourKinds kinds;
    auto& reports = testing::RecordAssertions();
    for (const Row& row : table) {
        for (int kind = 0; kind < 4; ++kind) {
            SCOPED_TRACE(::testing::Message() << int(row.type) << " on kind " << kind);
            // Reports are cleared for each combination, so a refusal from an earlier one cannot
            // satisfy the check below.
            reports.clear();
            const ActorMatrixInfo<float> info{0, &kinds.views[kind], nullptr};
            const auto p = CreateActorPreconditioner<float>(row.type, info);
            ASSERT_NE(p, nullptr);
            EXPECT_EQ(classOf(p.get()), row.classes[kind]);
            EXPECT_EQ(p->GetType(), row.type);
            // A refusal is expected for the two types that are no per-actor kind, and for the
            // others when the table shows the substitute class. SymInverse and Jacobi have an
            // empty refusal text, so their entries count as served.
            const bool refused = row.type == PreconditionerType::None || row.type == PreconditionerType::PerActor ||
                                 (!row.refusal.empty() && (row.classes[kind] == IDENTITY || row.classes[kind] == SYM));
            if (refused) {
                EXPECT_TRUE(HasAssertion(reports, row.refusal));
            } else {
                EXPECT_TRUE(reports.empty());
            }
        }
    }

    // Without hints: dense 7, compressed rows 1, block views 2.
    std::unique_ptr<ActorPreconditioner<float>> slots[4];
    std::vector<IslandOperators<float>::ActorEntry> actors;
    std::vector<IslandOperators<float>::PreconditionerSlot> refs;
    for (int kind = 0; kind < 4; ++kind) {
        actors.push_back({12 * kind, kinds.views[kind]});
        refs.push_back(std::ref(slots[kind]));
    }
    // The last argument, the list of wanted types, is empty, so the island chooses a type from
    // each actor's storage.
    const IslandOperators<float> island(std::move(actors), {}, std::move(refs), {});
    // The returned object is not needed here: the call fills the slots through the references
    // handed over above, and those are what the test inspects.
    island.MakePerActorPrec();
    EXPECT_EQ(slots[0]->GetType(), PreconditionerType::BlockJacobi);
    EXPECT_EQ(slots[1]->GetType(), PreconditionerType::BlockJacobi);
    EXPECT_EQ(slots[2]->GetType(), PreconditionerType::Jacobi);
    EXPECT_EQ(slots[3]->GetType(), PreconditionerType::SymInverse);
    EXPECT_EQ(classOf(slots[1].get()), BJ4);
}

// ---- the owning copy and its interactions

TEST_F(ActorBlockPreconditionersTest, CopyAddsOnlyOverlappingInteractionsIntoStoredBlocks) {
    auto& reports = testing::RecordAssertions();
    // A 6-row actor at offset 6: a full 2 x 2 block pattern, and a block-diagonal one.
    const Dense full = BandedSpd(6, 3, 1, 3);
    const BSp3 fullBlocks = DenseToBlockSparse<3, float>(ViewOf(full), false);
    const AnyMatrixView<float> fullView = MakeConstView(fullBlocks);
    const Dense diagonal = BandedSpd(6, 3, 0, 4);
    const BSp3 diagonalBlocks = DenseToBlockSparse<3, float>(ViewOf(diagonal), true);
    ASSERT_EQ(diagonalBlocks.NumBlocks(), 2);
    const AnyMatrixView<float> diagonalView = MakeConstView(diagonalBlocks);

    // No interaction, or only others' rows: the copy is the actor.
    Dense elsewhere = BandedSpd(6, 6, 0, 5);
    const auto elsewhereSparse = DenseToSparse<float>(ViewOf(elsewhere), false);
    // The second list holds a record on island rows 0 to 5, beside the actor's rows 6 to 11.
    // Without any overlap it must change nothing, just as the empty list does.
    for (const Records& records : {Records{}, Records{{0, 0, MakeConstView(elsewhereSparse), std::nullopt}}}) {
        const BSp3 copy = details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{6, &fullView, &records});
        EXPECT_EQ(ToDense(copy)(5, 4), full(5, 4));
        for (int32_t j = 0; j < 6; ++j) {
            for (int32_t i = 0; i < 6; ++i) {
                EXPECT_EQ(ToDense(copy)(i, j), full(i, j));
            }
        }
    }

    // A sparse 4 x 4 record at island row 10 meets the actor's last two rows and columns only.
    Dense ones(4, 4);
    for (int32_t j = 0; j < 4; ++j) {
        for (int32_t i = 0; i < 4; ++i) {
            // The entries run from 1 to 16 and are all different, so a value added in the wrong
            // place or transposed changes the result.
            ones(i, j) = 1.0f + float(i + 4 * j);
        }
    }
    const auto onesSparse = DenseToSparse<float>(ViewOf(ones), false);
    {
        // The record covers island rows 10 to 13 and the actor 6 to 11. They share rows 10 and 11,
        // which are actor rows 4 and 5 and record rows 0 and 1; hence the shift by 4 in the
        // expected sum.
        const Records records = {{10, 10, MakeConstView(onesSparse), std::nullopt}};
        const Dense copy = ToDense(details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{6, &fullView, &records}));
        for (int32_t j = 0; j < 6; ++j) {
            for (int32_t i = 0; i < 6; ++i) {
                const float added = i >= 4 && j >= 4 ? ones(i - 4, j - 4) : 0.0f;
                EXPECT_EQ(copy(i, j), full(i, j) + added) << i << ", " << j;
            }
        }
    }
    // A full 6 x 6 record on the block-diagonal actor lands in its diagonal blocks only.
    const Dense record6 = BandedSpd(6, 6, 0, 6);
    const auto record6Sparse = DenseToSparse<float>(ViewOf(record6), false);
    {
        const Records records = {{6, 6, MakeConstView(record6Sparse), std::nullopt}};
        const BSp3 copy = details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{6, &diagonalView, &records});
        // Adding a record creates no blocks: the copy keeps the actor's pattern, and the parts of
        // the record that couple the two block rows are dropped.
        EXPECT_EQ(copy.NumBlocks(), 2);
        const Dense d = ToDense(copy);
        for (int32_t j = 0; j < 6; ++j) {
            for (int32_t i = 0; i < 6; ++i) {
                EXPECT_EQ(d(i, j), i / 3 == j / 3 ? diagonal(i, j) + record6(i, j) : 0.0f);
            }
        }
    }
    EXPECT_TRUE(reports.empty());

    // 3 x 3 block records: at 9 they add to the second block, at 10 the offsets do not match.
    const Dense small = BandedSpd(3, 3, 0, 8);
    const BSp3 smallBlocks = DenseToBlockSparse<3, float>(ViewOf(small), false);
    {
        // Island row 9 is actor row 3, the start of block 1, so record entry (1, 2) lands on actor
        // entry (4, 5). At row 10 the shift is 4, no multiple of 3, and the blocks cannot be laid
        // over each other.
        const Records records = {{9, 9, MakeConstView(smallBlocks), std::nullopt}};
        const Dense copy = ToDense(details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{6, &fullView, &records}));
        EXPECT_EQ(copy(4, 5), full(4, 5) + small(1, 2));
        EXPECT_EQ(copy(1, 1), full(1, 1));
        EXPECT_TRUE(reports.empty());
        const Records misaligned = {{10, 10, MakeConstView(smallBlocks), std::nullopt}};
        details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{6, &fullView, &misaligned});
        EXPECT_TRUE(HasAssertion(reports, "Offset of interaction matrix incompatible with offset of block sparse "
                                          "actor matrix"));
    }

    // A 4 x 4 block record over rows 0 .. 15 beside a 6-row actor at 0: fine while its block rows
    // 0 and 1 are empty, refused once block row 1 holds a block.
    {
        Dense wide(16, 16);
        wide.SetZero();
        // Rows 8 to 15 are block rows 2 and 3 of the 4 x 4 storage, beyond the actor's six rows.
        // The different block size is then no obstacle, as nothing has to be added.
        for (int32_t i = 8; i < 16; ++i) {
            wide(i, i) = 2.0f;
        }
        const BSp4 lower = DenseToBlockSparse<4, float>(ViewOf(wide), true);
        // Entry (5, 5) puts a block into block row 1, which covers rows 4 to 7 and so reaches the
        // actor. The earlier matrix keeps its own values and is not affected.
        wide(5, 5) = 1.0f;
        const BSp4 touching = DenseToBlockSparse<4, float>(ViewOf(wide), true);
        reports.clear();
        const Records fine = {{0, 0, MakeConstView(lower), std::nullopt}};
        const BSp3 copy = details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{0, &fullView, &fine});
        EXPECT_EQ(ToDense(copy)(2, 2), full(2, 2));
        EXPECT_TRUE(reports.empty());
        const Records refused = {{0, 0, MakeConstView(touching), std::nullopt}};
        details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{0, &fullView, &refused});
        EXPECT_TRUE(HasAssertion(reports, "Cannot add block sparse interaction matrix to block sparse actor matrix "
                                          "with different block size."));
    }

    // A dense record, and an actor that is not a block view.
    reports.clear();
    const Records dense = {{6, 6, ViewOf(small), std::nullopt}};
    details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{6, &fullView, &dense});
    EXPECT_TRUE(HasAssertion(reports, "Cannot add dense interaction matrix to block sparse actor matrix."));
    const auto fullSparse = DenseToSparse<float>(ViewOf(full), false);
    const AnyMatrixView<float> sparseView = MakeConstView(fullSparse);
    // An unsupported actor view is reported and gives a matrix without block rows, so a caller
    // that goes on has an empty result to deal with.
    const BSp3 none = details::ToBlockSparseMatrix<3, float>(ActorMatrixInfo<float>{0, &sparseView, nullptr});
    EXPECT_EQ(none.BlockRows(), 0);
    EXPECT_TRUE(HasAssertion(reports, "Actor matrix type not supported for conversion to block sparse matrix."));
}

// ---- block Jacobi

TEST_F(ActorBlockPreconditionersTest, BlockJacobiReadsBlocksAndInteractionsInPlace) {
    auto& reports = testing::RecordAssertions();
    // Block row 1 of a 3 x 3 block actor stores only its coupling to block row 0.
    Dense a = BandedSpd(6, 3, 1, 11);
    for (int32_t i = 3; i < 6; ++i) {
        for (int32_t j = 3; j < 6; ++j) {
            a(i, j) = 0.0f;
        }
    }
    // The conversion leaves out the block that was just zeroed, so block row 1 has no diagonal
    // block at all. The preconditioner logs a singular matrix and maps those rows to 0, while
    // block row 0 is still solved.
    const BSp3 missing = DenseToBlockSparse<3, float>(ViewOf(a), true);
    const AnyMatrixView<float> missingView = MakeConstView(missing);
    const BlockJacobiActorPrec<float, 3> singular(ActorMatrixInfo<float>{0, &missingView, nullptr});
    const Vec in = Ramp(6);
    const Vec out = ApplyOf(singular, in);
    for (int32_t i = 3; i < 6; ++i) {
        EXPECT_EQ(out[i], 0.0f);
    }
    EXPECT_NE(out[0], 0.0f);
    EXPECT_TRUE(Logged(Messages(), "Matrix is numerically singular ("));

    // B = 1: a compressed-row actor without entry (1, 1) takes the record's diagonal.
    Dense s = BandedSpd(3, 1, 2, 12);
    s(1, 1) = 0.0f;
    const auto sparse = DenseToSparse<float>(ViewOf(s), true);
    const AnyMatrixView<float> sparseView = MakeConstView(sparse);
    Dense d(2, 2);
    d.SetZero();
    d(0, 0) = 4.0f;
    d(1, 1) = 8.0f;
    const auto dSparse = DenseToSparse<float>(ViewOf(d), true);
    // The actor starts at row 100 and the record at 101, so the record's 4 and 8 belong to actor
    // rows 1 and 2. Row 1 has no stored diagonal and divides by 0 + 4, row 2 by s(2, 2) + 8, and
    // row 0 by its own value.
    const Records records = {{101, 101, MakeConstView(dSparse), std::nullopt}};
    const BlockJacobiActorPrec<float, 1> point(ActorMatrixInfo<float>{100, &sparseView, &records});
    const Vec pointOut = ApplyOf(point, Ramp(3));
    EXPECT_FLOAT_EQ(pointOut[0], Ramp(3)[0] / s(0, 0));
    EXPECT_FLOAT_EQ(pointOut[1], Ramp(3)[1] / 4.0f);
    EXPECT_FLOAT_EQ(pointOut[2], Ramp(3)[2] / (s(2, 2) + 8.0f));

    // A record covering part of a window adds only its overlap.
    const Dense b = BandedSpd(6, 3, 1, 13);
    const BSp3 blocks = DenseToBlockSparse<3, float>(ViewOf(b), true);
    const AnyMatrixView<float> blocksView = MakeConstView(blocks);
    const Dense r = BandedSpd(4, 4, 0, 14);
    const auto rSparse = DenseToSparse<float>(ViewOf(r), false);
    // The record covers rows 2 to 5: its first row falls into block 0 and the other three into
    // block 1.
    const Records partial = {{2, 2, MakeConstView(rSparse), std::nullopt}};
    const BlockJacobiActorPrec<float, 3> folded(ActorMatrixInfo<float>{0, &blocksView, &partial});
    Dense merged = b;
    for (int32_t j = 0; j < 4; ++j) {
        for (int32_t i = 0; i < 4; ++i) {
            // An entry counts when its shifted row and column lie in the same diagonal block. For
            // example r(0, 1) belongs at (2, 3), between blocks 0 and 1, and block Jacobi does not
            // use it.
            if ((i + 2) / 3 == (j + 2) / 3) {
                merged(i + 2, j + 2) += r(i, j);
            }
        }
    }
    const BSp3 mergedBlocks = DenseToBlockSparse<3, float>(ViewOf(merged), true);
    krylov::BlockJacobiPrec<float, 3> reference;
    reference.SetNumericalValues(mergedBlocks);
    const Vec want = SolveOf(reference, in);
    const Vec got = ApplyOf(folded, in);
    EXPECT_LT(MaxDiff(got, want), 1e-6);

    // In place equals out of place; ranged bounds must be block multiples.
    Vec inPlace = in;
    // Input and output share one buffer here. That works only if a block's input is read
    // completely before its rows are overwritten.
    folded.Apply(ConstView(inPlace.Data(), 6), View(inPlace.Data(), 6));
    for (int32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(inPlace[i], got[i]);
    }
    reports.clear();
    Vec ranged(6);
    ranged.SetZero();
    krylov::ConcurrentSolveData range;
    // An empty range on a block boundary is accepted without a report. The range from 4 below
    // starts inside block 1 and is refused, since a block cannot be applied in part.
    range.rBegin = 3;
    range.rEnd = 3;
    folded.Apply(ConstView(in.Data(), 6), View(ranged.Data(), 6), range);
    EXPECT_TRUE(reports.empty());
    range.rBegin = 4;
    range.rEnd = 6;
    folded.Apply(ConstView(in.Data(), 6), View(ranged.Data(), 6), range);
    EXPECT_TRUE(HasAssertion(reports, "The start and end rows must be a multiple of the preconditioner block size"));
}

// Three 3 x 3 block actors coupled by a diagonal record across two of them and an off-diagonal
// pair: per-actor block Jacobi is the island's block Jacobi.
TEST_F(ActorBlockPreconditionersTest, PerActorBlockJacobiIsTheIslandsBlockJacobi) {
    std::vector<Dense> dense = {BandedSpd(9, 3, 1, 21), BandedSpd(6, 3, 1, 22), BandedSpd(12, 3, 1, 23)};
    std::vector<BSp3> blocks;
    for (const Dense& d : dense) {
        blocks.push_back(DenseToBlockSparse<3, float>(ViewOf(d), true));
    }
    const Dense across = BandedSpd(6, 3, 1, 24);
    const BSp3 acrossBlocks = DenseToBlockSparse<3, float>(ViewOf(across), true);
    Dense coupling(3, 3);
    for (int32_t j = 0; j < 3; ++j) {
        for (int32_t i = 0; i < 3; ++i) {
            coupling(i, j) = 0.1f * float(i - j);
        }
    }
    Dense couplingT(3, 3);
    for (int32_t j = 0; j < 3; ++j) {
        for (int32_t i = 0; i < 3; ++i) {
            couplingT(i, j) = coupling(j, i);
        }
    }
    // The coupling and its transpose are stored separately because the island needs both mirrored
    // records to be symmetric.
    const BSp3 c = DenseToBlockSparse<3, float>(ViewOf(coupling), false);
    const BSp3 cT = DenseToBlockSparse<3, float>(ViewOf(couplingT), false);
    std::unique_ptr<ActorPreconditioner<float>> slots[3];
    std::vector<IslandOperators<float>::ActorEntry> actors = {
        {0, MakeConstView(blocks[0])}, {9, MakeConstView(blocks[1])}, {15, MakeConstView(blocks[2])}};
    // The first record covers rows 6 to 11, which are the last block of the actor at 0 and the
    // first of the actor at 9. Each actor must take its own half. The other two records couple
    // different actors, lie off the diagonal blocks, and so enter neither preconditioner.
    std::vector<IslandOperators<float>::InteractionEntry> records = {
        {6, 6, MakeConstView(acrossBlocks), std::nullopt},
        {0, 15, MakeConstView(c), std::nullopt},
        {15, 0, MakeConstView(cT), std::nullopt}};
    const IslandOperators<float> island(std::move(actors), std::move(records),
                                        {std::ref(slots[0]), std::ref(slots[1]), std::ref(slots[2])}, {});
    const PerActorPrec<float> perActor = island.MakePerActorPrec();
    const auto global = details::CreatePreconditioner<float, 3>(island, PreconditionerType::BlockJacobi);
    ASSERT_EQ(global->GetType(), PreconditionerType::BlockJacobi);
    const Vec in = Ramp(27);
    EXPECT_LT(MaxDiff(SolveOf(perActor, in), SolveOf(*global, in)), 1e-6);
}

// A pile-sized island of 300 rigid bodies' dense blocks with a 3 x 3 block actor after every 50th:
// the island's solve splits the actors among the workers, and every actor's rows come out as its
// own preconditioner computes them alone, to the bit, on any worker count. Rows of no slot stay.
TEST_F(ActorBlockPreconditionersTest, PerActorSolveIsEachActorsOwnOnAnyWorkerCount) {
    std::vector<Dense> rigid;
    std::vector<Dense> softValues;
    std::vector<BSp3> soft;
    std::vector<IslandOperators<float>::ActorEntry> actors;
    int32_t offset = 0;
    for (int32_t a = 0; a < 300; ++a) {
        rigid.push_back(BandedSpd(6, 6, 0, uint32_t(100 + a)));
        if (a % 50 == 49) {
            // Six block actors are added, one after each 50th body, which makes 306 actors. The
            // first stands at position 50, behind bodies 0 to 49, and the island has 300 x 6 + 6 x
            // 12 = 1872 rows.
            softValues.push_back(BandedSpd(12, 3, 1, uint32_t(500 + a)));
        }
    }
    for (const Dense& d : softValues) {
        soft.push_back(DenseToBlockSparse<3, float>(ViewOf(d), true));
    }
    // Views are taken in a second pass, after rigid and soft have stopped growing, because a
    // growing vector may move its elements.
    size_t nextSoft = 0;
    for (int32_t a = 0; a < 300; ++a) {
        actors.push_back({offset, ViewOf(rigid[size_t(a)])});
        offset += 6;
        if (a % 50 == 49) {
            actors.push_back({offset, MakeConstView(soft[nextSoft++])});
            offset += 12;
        }
    }
    const int32_t rows = offset;
    // The vector gets its full size at once: the slots are handed over by reference, and a later
    // resize would leave those references dangling.
    std::vector<std::unique_ptr<ActorPreconditioner<float>>> owned(actors.size());
    std::vector<IslandOperators<float>::PreconditionerSlot> refs;
    for (auto& slot : owned) {
        refs.push_back(std::ref(slot));
    }
    const IslandOperators<float> island(std::move(actors), {}, std::move(refs), {});
    const PerActorPrec<float> all = island.MakePerActorPrec();
    ASSERT_EQ(all.Slots().size(), size_t(306));
    EXPECT_NE(all.Slots()[0].denseInverse, nullptr) << "the rigid bodies take the direct product";
    EXPECT_EQ(all.Slots()[50].denseInverse, nullptr) << "the block actor goes through its own Apply";
    // Every seventh slot left out: its rows must keep what they held.
    std::vector<PerActorPrec<float>::Slot> kept;
    for (size_t k = 0; k < all.Slots().size(); ++k) {
        // Slots 3, 10, 17 and so on are left out, 44 of the 306, spread over the island so that
        // gaps fall between the shares of different workers.
        if (k % 7 != 3) {
            kept.push_back(all.Slots()[k]);
        }
    }
    const PerActorPrec<float> gapped(std::move(kept));

    const Vec in = Ramp(rows);
    // This value marks rows that no slot covers. It is exact as a float, so the bytewise
    // comparison below also checks that those rows were not written.
    constexpr float kUntouched = 12345.0f;
    Vec expected(rows);
    for (int32_t i = 0; i < rows; ++i) {
        expected[i] = kUntouched;
    }
    // The expected result is formed on this thread, one actor at a time through its own Apply,
    // without the island's solve.
    for (const PerActorPrec<float>::Slot& slot : gapped.Slots()) {
        slot.preconditioner->Apply(ConstView(in.Data() + slot.offset, slot.size),
                                   View(expected.Data() + slot.offset, slot.size));
    }
    for (const int workers : {0, 3, 7, 15}) {
        SCOPED_TRACE(workers);
        tarvo::testing::BoundScheduler scheduler;
        // With 0 workers nothing is bound, so the solve also has to work without a scheduler.
        if (workers > 0) {
            scheduler.Bind(workers);
        }
        // Repeated because the split of the actors among threads can differ from one run to the
        // next, while the result may not.
        for (int repeat = 0; repeat < 3; ++repeat) {
            Vec out(rows);
            for (int32_t i = 0; i < rows; ++i) {
                out[i] = kUntouched;
            }
            gapped.Solve(ConstView(in.Data(), rows), View(out.Data(), rows));
            // Bytes are compared, not values, so the result has to match exactly, down to the sign
            // of a zero.
            ASSERT_EQ(std::memcmp(out.Data(), expected.Data(), sizeof(float) * size_t(rows)), 0);
        }
    }
}

// ---- the kinds over an owning copy

// A 3 x 3 (or 4 x 4) block chain of 40 block rows at offset 4 B with a 30-row sparse record from
// actor row 12 on; only its entries inside the chain's pattern (neighbouring blocks) stay.
template <int B> struct ChainActor {
    int32_t n = 40 * B;
    Dense values = BandedSpd(40 * B, B, 1, 31);
    // The members depend on those declared above them: blocks is converted from values,
    // recordSparse from record, and view refers to blocks. Reordering them would use members
    // before they are initialised.
    OwningBlockSparseMatrixOf<float, B> blocks = DenseToBlockSparse<B, float>(ViewOf(values), true);
    Dense record = BandedSpd(30, 30, 0, 32);
    OwningSparseMatrixOf<float> recordSparse = DenseToSparse<float>(ViewOf(record), false);
    AnyMatrixView<float> view = MakeConstView(blocks);
    Records records;
    int32_t offset = 4 * B;

    // Row 12 is a block boundary for both sizes: block row 4 with B = 3, block row 3 with B = 4.
    // The record's position counts from the island's start, hence the added offset.
    ChainActor() { records.push_back({offset + 12, offset + 12, MakeConstView(recordSparse), std::nullopt}); }
    // The result points into this object, so the actor has to stay alive and in place while the
    // information is in use.
    ActorMatrixInfo<float> Info() const { return {offset, &view, &records}; }

    // The actor's block plus the record where the chain stores a block, by hand.
    OwningBlockSparseMatrixOf<float, B> Merged() const {
        Dense m = values;
        for (int32_t j = 0; j < 30; ++j) {
            for (int32_t i = 0; i < 30; ++i) {
                const int32_t r = i + 12;
                const int32_t c = j + 12;
                // Keeps the entries whose block rows are at most one apart, the pattern that the
                // chain stores. With B = 3, record entry (0, 6) belongs to blocks 4 and 6 and is
                // dropped.
                if (std::abs(r / B - c / B) <= 1) {
                    m(r, c) += record(i, j);
                }
            }
        }
        OwningBlockSparseMatrixOf<float, B> merged = DenseToBlockSparse<B, float>(ViewOf(m), true);
        return merged;
    }

    // New values on the same pattern.
    void Rescale(float factor) {
        // The stored values are changed in place, so the existing view stays valid and shows the
        // new ones. The dense copy is scaled alongside to keep Merged correct; the record keeps
        // its values.
        for (size_t k = 0; k < blocks._v.size(); ++k) {
            blocks._v[k] *= factor;
        }
        for (int32_t j = 0; j < values.Cols(); ++j) {
            for (int32_t i = 0; i < values.Rows(); ++i) {
                values(i, j) *= factor;
            }
        }
    }
};

TEST_F(ActorBlockPreconditionersTest, CopyKindsEqualTheirInnerPreconditionerOverTheMergedBlock) {
    auto& reports = testing::RecordAssertions();
    {
        ChainActor<3> actor;
        ColoredSSORActorPrec<float, 3> ssor(actor.Info());
        AMGActorPrec<float, 3> amg(actor.Info(), AMGActorPrec<float, 3>::DefaultParams());
        ASSERT_NE(amg.Multigrid(), nullptr);
        EXPECT_GT(amg.Multigrid()->NumLevels(), 0);
        const BSp3 merged = actor.Merged();
        // Entry (20, 21) couples block rows 6 and 7 and lies within the record, so it shows that
        // the copy holds both the chain's own value and the addition.
        EXPECT_EQ(ToDense(ssor.Copy())(20, 21), ToDense(merged)(20, 21));
        const krylov::ColoredSSORPrec<BSp3> ssorRef(merged, 1.0f);
        const krylov::AMGPrec<float, 3> amgRef(MakeConstView(merged), AMGActorPrec<float, 3>::DefaultParams());
        const Vec in = Ramp(actor.n);
        EXPECT_LT(MaxDiff(ApplyOf(ssor, in), SolveOf(ssorRef, in)), 1e-6);
        EXPECT_LT(MaxDiff(ApplyOf(amg, in), SolveOf(amgRef, in)), 1e-6);

        // Update with new values is a new object.
        actor.Rescale(2.0f);
        // Update rebuilds from the new values. It must give what a newly constructed object gives,
        // so no part of the old factors may survive.
        ssor.Update(actor.Info());
        amg.Update(actor.Info());
        const ColoredSSORActorPrec<float, 3> ssorNew(actor.Info());
        const AMGActorPrec<float, 3> amgNew(actor.Info(), AMGActorPrec<float, 3>::DefaultParams());
        EXPECT_LT(MaxDiff(ApplyOf(ssor, in), ApplyOf(ssorNew, in)), 1e-6);
        EXPECT_LT(MaxDiff(ApplyOf(amg, in), ApplyOf(amgNew, in)), 1e-6);
        // The reference still holds the old matrix. The clear difference shows that the rescaling
        // had an effect; otherwise the two equalities above could pass with an Update that does
        // nothing.
        EXPECT_GT(MaxDiff(ApplyOf(ssor, in), SolveOf(ssorRef, in)), 0.1);
        EXPECT_TRUE(reports.empty());

        // Another block kind at Update.
        const Dense other = BandedSpd(actor.n, 4, 0, 33);
        const BSp4 other4 = DenseToBlockSparse<4, float>(ViewOf(other), true);
        const AnyMatrixView<float> otherView = MakeConstView(other4);
        const ActorMatrixInfo<float> wrong{actor.offset, &otherView, nullptr};
        ssor.Update(wrong);
        amg.Update(wrong);
        EXPECT_TRUE(HasAssertion(reports, "Actor matrix type not supported for colored SSOR actor preconditioner."));
        EXPECT_TRUE(HasAssertion(reports, "Actor matrix type not supported for AMG actor preconditioner."));
        // After the refused Update the object still applies the values of its last accepted one.
        EXPECT_LT(MaxDiff(ApplyOf(ssor, in), ApplyOf(ssorNew, in)), 1e-6);
    }
    {
        reports.clear();
        ChainActor<4> actor;
        ILU0ActorPrec<float, 4> ilu(actor.Info());
        const BSp4 merged = actor.Merged();
        const krylov::RelaxedILUPrec<BSp4> iluRef(merged, 0, 0.0f);
        const Vec in = Ramp(actor.n);
        EXPECT_LT(MaxDiff(ApplyOf(ilu, in), SolveOf(iluRef, in)), 1e-6);
        actor.Rescale(0.5f);
        ilu.Update(actor.Info());
        const ILU0ActorPrec<float, 4> iluNew(actor.Info());
        EXPECT_LT(MaxDiff(ApplyOf(ilu, in), ApplyOf(iluNew, in)), 1e-6);
        EXPECT_TRUE(reports.empty());
        EXPECT_FALSE(ilu.SupportsRangedApply());
        Vec out(actor.n);
        krylov::ConcurrentSolveData range;
        range.rBegin = 0;
        range.rEnd = actor.n;
        // The range covers the whole actor and is refused all the same, because this kind has no
        // ranged form. Callers are expected to ask SupportsRangedApply first.
        ilu.Apply(ConstView(in.Data(), in.Rows()), View(out.Data(), out.Rows()), range);
        EXPECT_TRUE(HasAssertion(reports, "ConcurrentSolve not supported for incomplete LU preconditioner."));

        const Dense other = BandedSpd(actor.n, 3, 0, 34);
        const BSp3 other3 = DenseToBlockSparse<3, float>(ViewOf(other), true);
        const AnyMatrixView<float> otherView = MakeConstView(other3);
        ilu.Update(ActorMatrixInfo<float>{actor.offset, &otherView, nullptr});
        EXPECT_TRUE(HasAssertion(reports, "Actor matrix type not supported for ILU0 actor preconditioner."));
    }
}

// ---- relaxed ILU over 4 x 4 blocks

// x = P^-1 b by PCG from 0, to a relative residual 1e-6; the iterations.
int PcgIterations(const Dense& a, const Preconditioner<float>& p, const Vec& b) {
    const int32_t n = a.Rows();
    auto product = [&](const Vec& x) {
        Vec y(n);
        for (int32_t i = 0; i < n; ++i) {
            // Sums are accumulated in double, so that rounding in the test's own arithmetic does
            // not blur the iteration counts it compares.
            double s = 0.0;
            for (int32_t j = 0; j < n; ++j) {
                s += double(a(i, j)) * double(x[j]);
            }
            y[i] = float(s);
        }
        return y;
    };
    auto dot = [n](const Vec& u, const Vec& v) {
        double s = 0.0;
        for (int32_t i = 0; i < n; ++i) {
            s += double(u[i]) * double(v[i]);
        }
        return s;
    };
    Vec x(n);
    x.SetZero();
    Vec r = b;
    Vec z = SolveOf(p, r);
    Vec d = z;
    double rz = dot(r, z);
    // dot(r, r) is a squared norm, so the relative tolerance of 1e-6 appears squared as 1e-12.
    const double target = 1e-12 * dot(b, b);
    for (int it = 1; it <= 500; ++it) {
        const Vec q = product(d);
        const double alpha = rz / dot(d, q);
        for (int32_t i = 0; i < n; ++i) {
            x[i] += float(alpha) * d[i];
            r[i] -= float(alpha) * q[i];
        }
        if (dot(r, r) <= target) {
            return it;
        }
        z = SolveOf(p, r);
        const double next = dot(r, z);
        for (int32_t i = 0; i < n; ++i) {
            // The new direction is the preconditioned residual plus next / rz times the old
            // direction; rz must still hold the previous product here and is replaced only
            // afterwards.
            d[i] = z[i] + float(next / rz) * d[i];
        }
        rz = next;
    }
    // One more than the iteration limit stands for no convergence, so a failed run compares as
    // worse than any that succeeded.
    return 501;
}

TEST_F(ActorBlockPreconditionersTest, RelaxedIluOverFourByFourBlocks) {
    // Block tridiagonal: no fill is dropped, so the factors are the exact block LU.
    const Dense tri = BandedSpd(32, 4, 1, 41);
    const BSp4 triBlocks = DenseToBlockSparse<4, float>(ViewOf(tri), true);
    const krylov::RelaxedILUPrec<BSp4> exact(triBlocks, 0, 0.0f);
    const Vec b = Ramp(32);
    const Vec x = SolveOf(exact, b);
    for (int32_t i = 0; i < 32; ++i) {
        // The solution is multiplied back by the original matrix and must reproduce b, which tests
        // the factors without a second solver.
        double s = 0.0;
        for (int32_t j = 0; j < 32; ++j) {
            s += double(tri(i, j)) * double(x[j]);
        }
        EXPECT_NEAR(s, b[i], 1e-4);
    }

    // Block row 2 without its diagonal block.
    Dense holed = tri;
    // Rows and columns 8 to 11 are block (2, 2). The factorisation must name that row, and no
    // report for row 3 may follow.
    for (int32_t i = 8; i < 12; ++i) {
        for (int32_t j = 8; j < 12; ++j) {
            holed(i, j) = 0.0f;
        }
    }
    const BSp4 holedBlocks = DenseToBlockSparse<4, float>(ViewOf(holed), true);
    const krylov::RelaxedILUPrec<BSp4> stopped(holedBlocks, 0, 0.0f);
    EXPECT_TRUE(Logged(Messages(), "Zero pivot at block row 2."));
    EXPECT_FALSE(Logged(Messages(), "Zero pivot at block row 3."));

    // M-matrices with a wider pattern than the factor keeps: every relaxation factorises cleanly,
    // with pivots of positive diagonal, and beats block Jacobi in PCG.
    const Dense m = BandedSpd(64, 4, 3, 42, true);
    Dense pattern = m;
    for (int32_t i = 0; i < 64; ++i) {
        for (int32_t j = 0; j < 64; ++j) {
            // Distances 1 and 3 stay while 2 is cleared. Eliminating block 0 then links blocks 1
            // and 3, which both couple to it, at the missing distance 2; what happens to such
            // dropped fill is what omega controls. Removing couplings keeps the diagonal dominant.
            if (std::abs(i / 4 - j / 4) == 2) {
                pattern(i, j) = 0.0f; // a hole the elimination fills
            }
        }
    }
    const BSp4 mBlocks = DenseToBlockSparse<4, float>(ViewOf(pattern), true);
    krylov::BlockJacobiPrec<float, 4> jacobi;
    jacobi.SetNumericalValues(mBlocks);
    const Vec rhs = Ramp(64);
    const int jacobiIterations = PcgIterations(pattern, jacobi, rhs);
    for (float omega : {0.0f, 0.5f, 1.0f}) {
        SCOPED_TRACE(omega);
        const size_t before = Messages().size();
        const krylov::RelaxedILUPrec<BSp4> ilu(mBlocks, 0, omega);
        const std::vector<testing::LoggedMessage> all = Messages();
        // Messages accumulate over the test, and the singular case above has already logged a zero
        // pivot. Only what was logged since this construction began is examined.
        const std::vector<testing::LoggedMessage> since(all.begin() + std::ptrdiff_t(before), all.end());
        EXPECT_FALSE(Logged(since, "Zero pivot"));
        EXPECT_FALSE(Logged(since, "Matrix is numerically singular"));
        const std::vector<float>& pivots = ilu.InversePivots();
        // There are 64 / 4 = 16 block rows with one 4 x 4 inverse of 16 values each.
        ASSERT_EQ(pivots.size(), size_t(16 * 16));
        for (size_t k = 0; k < 16; ++k) {
            for (int d = 0; d < 4; ++d) {
                // In a 4 x 4 block stored as 16 consecutive values, the diagonal sits at 0, 5, 10
                // and 15, by rows and by columns alike.
                EXPECT_GT(pivots[k * 16 + size_t(5 * d)], 0.0f);
            }
        }
        EXPECT_LT(PcgIterations(pattern, ilu, rhs), jacobiIterations);
    }
}

// ---- the island's parallel solve over an ILU0 actor

TEST_F(ActorBlockPreconditionersTest, ParallelCgOverAnIlu0ActorRunsAsCg) {
    auto& reports = testing::RecordAssertions();
    const Dense a = BandedSpd(48, 4, 1, 51);
    const Dense c = BandedSpd(24, 3, 1, 52);
    const BSp4 a4 = DenseToBlockSparse<4, float>(ViewOf(a), true);
    const BSp3 c3 = DenseToBlockSparse<3, float>(ViewOf(c), true);
    // Each solve builds its own slots and island, so the parallel run cannot profit from
    // preconditioners left by the serial one.
    auto solve = [&](LinearSolverType type) {
        std::unique_ptr<ActorPreconditioner<float>> slots[2];
        std::vector<IslandOperators<float>::ActorEntry> actors = {{0, MakeConstView(a4)}, {48, MakeConstView(c3)}};
        const IslandOperators<float> island(std::move(actors), {}, {std::ref(slots[0]), std::ref(slots[1])},
                                            {PreconditionerType::ILU0, PreconditionerType::ColoredSSOR});
        KrylovSolverParams params;
        params.solverType = type;
        params.preconditionerType = PreconditionerType::PerActor;
        // With the absolute tolerance at 0, the relative one alone decides, and both solver types
        // stop by the same rule.
        params.absTol = 0.0;
        params.relTol = 1e-6;
        params.maxIter = 500;
        params.verbosity = VerbosityLevel::Silent;
        LinearSolver<float> solver(params);
        const Vec b = Ramp(72);
        Vec x(72);
        x.SetZero();
        View xv(x.Data(), 72);
        const LinearSolverStatus status = solver.Solve<3>(island, ConstView(b.Data(), 72), xv, true);
        EXPECT_TRUE(status.converged);
        EXPECT_EQ(slots[0]->GetType(), PreconditionerType::ILU0);
        return x;
    };
    const Vec cg = solve(LinearSolverType::CG);
    TaskScheduler scheduler(4);
    // The serial solve has finished by now. The parallel solver takes its workers from the
    // scheduler bound to this thread, so binding comes before the solve and unbinding after it.
    scheduler.BindThisThread();
    const Vec parallel = solve(LinearSolverType::ParallelCG);
    scheduler.UnbindThisThread();
    EXPECT_LT(MaxDiff(parallel, cg), 1e-5);
    // The recorder keeps assertions from failing the test by themselves, so each one collected is
    // turned into a failure that shows its text.
    for (const auto& report : reports) {
        ADD_FAILURE() << report.expression << ": " << report.message;
    }
}

// Coloured SSOR and multigrid actors apply as one step of the whole worker group: a group whose
// workers hold rows of only some actors still gives the serial result.
TEST_F(ActorBlockPreconditionersTest, ParallelCgOverCollectiveActorsRunsAsCg) {
    auto& reports = testing::RecordAssertions();
    std::vector<BSp3> chains;
    for (int k = 0; k < 3; ++k) {
        // 900 block rows of 3 give 2700 rows per chain, which is where the offsets 2700 and 5400
        // and the total of 8100 come from.
        chains.push_back(testing::BlockChain<3>(900, 6.0f + float(k), 0.25f));
    }
    std::unique_ptr<ActorPreconditioner<float>> slots[3];
    std::vector<IslandOperators<float>::ActorEntry> actors = {
        {0, MakeConstView(chains[0])}, {2700, MakeConstView(chains[1])}, {5400, MakeConstView(chains[2])}};
    const IslandOperators<float> island(
        std::move(actors), {}, {std::ref(slots[0]), std::ref(slots[1]), std::ref(slots[2])},
        {PreconditionerType::ColoredSSOR, PreconditionerType::BlockJacobi, PreconditionerType::AMG});
    const PerActorPrec<float> prec = island.MakePerActorPrec();
    // The parallel solver applies the preconditioner from several workers at once, so the test
    // stops here if the mixture of three kinds does not support that.
    ASSERT_TRUE(prec.SupportsConcurrentSolve());
    const Vec b = Ramp(8100);
    auto solve = [&](bool parallel) {
        Vec x(8100);
        x.SetZero();
        View xv(x.Data(), 8100);
        krylov::StatusResidualL2<krylov::UsualDot, float> criterion(0.0f, 1e-6f, 1e10f);
        const details::PrecApplyer<float> applyer(prec);
        // Both branches get the same system, preconditioner, limit and stopping rule, so a
        // difference in the result can only come from the parallel execution.
        const LinearSolverStatus status =
            parallel ? krylov::ParallelPCG(island, ConstView(b.Data(), 8100), xv, applyer, 500, criterion, false,
                                           VerbosityLevel::Silent, true, 1000000000)
                     : krylov::PCG(island, ConstView(b.Data(), 8100), xv, applyer, 500, criterion, false,
                                   VerbosityLevel::Silent, true);
        EXPECT_TRUE(status.converged);
        return x;
    };
    const Vec serial = solve(false);
    TaskScheduler scheduler(5);
    scheduler.BindThisThread();
    // The counters are read on both sides of the solve and compared by difference, since other
    // solves in the same process may have raised them before.
    const auto before = krylov::parallel_pcg::GetStartStatistics();
    const Vec parallel = solve(true);
    const auto after = krylov::parallel_pcg::GetStartStatistics();
    scheduler.UnbindThisThread();
    // Exactly one parallel start proves that the worker group really ran. A solve that quietly
    // took the serial path would pass the comparison of results below.
    EXPECT_EQ(after.started - before.started, 1);
    EXPECT_LT(MaxDiff(parallel, serial), 1e-5);
    for (const auto& report : reports) {
        ADD_FAILURE() << report.expression << ": " << report.message;
    }
}

} // namespace
} // namespace tarvo
