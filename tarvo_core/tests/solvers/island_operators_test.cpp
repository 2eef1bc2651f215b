#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "linear_algebra/dense_store.h"
#include "tasks/bound_scheduler.h"
#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/solvers/island_operators.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"
#include "utils/sparse_test_utils.h"

namespace tarvo {
namespace {

using testing::CompressedRowsOf;
using testing::DenseStore;
using testing::RandomDense;
using testing::RandomVector;
using testing::ToVector;
using V = std::vector<int>;

class IslandOperatorsTest : public testing::LogCaptureTest {};

enum class Kind { Block3, Block4, Sparse, BlockSparse3Rows, Dense };

template <typename T> Matrix<T, -1, -1> DenseOf(const OwningSparseMatrixOf<T>& m) {
    return details::ToDense(details::CompressedRows<T>{m.cols, m._ptr, m._idx, m._v});
}
template <typename T, int B> Matrix<T, -1, -1> DenseOf(const BlockSparseMatrix<T, B, int, int, DynamicArray>& m) {
    return details::ToDense(details::BlockCompressedRows<T, B>{m.blockCols, m._ptr, m._idx, m._v});
}
template <typename T> Matrix<T, -1, -1> DenseOf(const CondensedMatrix<T>& m) {
    return std::visit([](const auto& alternative) { return DenseOf(alternative); }, m);
}

template <typename T, typename M> void ExpectSameMatrix(const M& got, const DenseStore<T>& want) {
    ASSERT_EQ(got.Rows(), want.rows);
    ASSERT_EQ(got.Cols(), want.cols);
    for (int32_t j = 0; j < want.cols; ++j) {
        for (int32_t i = 0; i < want.rows; ++i) {
            ASSERT_EQ(got(i, j), want(i, j)) << i << ", " << j;
        }
    }
}

// Builds an island from dense test matrices, each converted to the kind asked for (holes left
// out of the sparse kinds), and keeps every matrix alive for the operator's views. The reference
// is the island as one dense matrix, summed the way the assembly sums: the interaction blocks in
// list order, then the actor's value plus that sum.
template <typename T> class Island {
public:
    void AddActor(Kind kind, const DenseStore<T>& block) {
        _actors.push_back({_rows, Keep(kind, block)});
        _actorDense.push_back({_rows, block});
        _rows += block.rows;
    }
    void AddInteraction(int32_t rOffset, int32_t cOffset, Kind kind, const DenseStore<T>& block) {
        _interactions.push_back({rOffset, cOffset, Keep(kind, block), std::nullopt});
        _interactionDense.push_back({rOffset, cOffset, block});
    }
    IslandOperators<T> Build() const { return IslandOperators<T>(_actors, _interactions, {}, {}); }
    // The same operator in `ops`, its storage kept.
    void RefillInto(IslandOperators<T>& ops) const {
        ops.Refill([this](auto& actors, auto& interactions, auto&, auto&) {
            actors.insert(actors.end(), _actors.begin(), _actors.end());
            interactions.insert(interactions.end(), _interactions.begin(), _interactions.end());
        });
    }

    DenseStore<T> Reference() const {
        DenseStore<T> interactions(_rows, _rows);
        for (const auto& [r, c, block] : _interactionDense) {
            for (int32_t j = 0; j < block.cols; ++j) {
                for (int32_t i = 0; i < block.rows && r + i < _rows; ++i) {
                    interactions(r + i, c + j) = interactions(r + i, c + j) + block(i, j);
                }
            }
        }
        DenseStore<T> total = interactions;
        for (const auto& [d, block] : _actorDense) {
            for (int32_t j = 0; j < block.cols; ++j) {
                for (int32_t i = 0; i < block.rows; ++i) {
                    total(d + i, d + j) = block(i, j) + interactions(d + i, d + j);
                }
            }
        }
        return total;
    }

    int32_t Rows() const { return _rows; }

private:
    struct PlacedDense {
        int32_t r;
        int32_t c;
        DenseStore<T> block;
    };

    AnyMatrixView<T> Keep(Kind kind, const DenseStore<T>& block) {
        switch (kind) {
        case Kind::Block3:
            return MakeConstView(_block3.emplace_back(DenseToBlockSparse<3, T>(block.View(), true)));
        case Kind::Block4:
            return MakeConstView(_block4.emplace_back(DenseToBlockSparse<4, T>(block.View(), true)));
        case Kind::Sparse:
            return MakeConstView(_sparse.emplace_back(DenseToSparse<T>(block.View(), true)));
        case Kind::BlockSparse3Rows:
            // Compressed rows with 3 x 3 block structure.
            return MakeConstView(_sparse.emplace_back(
                ConvertBlockSparseToSparse<3, T>(MakeConstView(DenseToBlockSparse<3, T>(block.View(), true)))));
        case Kind::Dense:
            return _dense.emplace_back(block).View();
        }
        return {};
    }

    int32_t _rows = 0;
    std::vector<typename IslandOperators<T>::ActorEntry> _actors;
    std::vector<typename IslandOperators<T>::InteractionEntry> _interactions;
    std::vector<std::pair<int32_t, DenseStore<T>>> _actorDense;
    std::vector<PlacedDense> _interactionDense;
    std::deque<DenseStore<T>> _dense;
    std::deque<OwningSparseMatrixOf<T>> _sparse;
    std::deque<OwningBlockSparseMatrixOf<T, 3>> _block3;
    std::deque<OwningBlockSparseMatrixOf<T, 4>> _block4;
};

// Four actor kinds, among them a dense block that is not symmetric, and interaction blocks of
// every kind on and off the diagonal, three of them over one place. No block size fits all
// blocks, so it condenses through the full compressed rows.
template <typename T> Island<T> MixedIsland() {
    Island<T> island;
    uint32_t seed = 10;
    island.AddActor(Kind::Block3, RandomDense<T>(6, 6, seed++, 0.3)); // rows 0 .. 5
    island.AddActor(Kind::Dense, RandomDense<T>(5, 5, seed++, 0.0));  // rows 6 .. 10
    island.AddActor(Kind::Sparse, RandomDense<T>(4, 4, seed++, 0.5)); // rows 11 .. 14
    island.AddActor(Kind::Block4, RandomDense<T>(8, 8, seed++, 0.3)); // rows 15 .. 22
    island.AddInteraction(4, 4, Kind::Dense, RandomDense<T>(4, 4, seed++, 0.0));
    island.AddInteraction(0, 11, Kind::Sparse, RandomDense<T>(3, 5, seed++, 0.3));
    island.AddInteraction(4, 4, Kind::Sparse, RandomDense<T>(2, 2, seed++, 0.0));
    island.AddInteraction(9, 3, Kind::Block3, RandomDense<T>(3, 6, seed++, 0.2));
    island.AddInteraction(15, 7, Kind::Block4, RandomDense<T>(4, 4, seed++, 0.2));
    island.AddInteraction(20, 1, Kind::Dense, RandomDense<T>(2, 3, seed++, 0.0));
    island.AddInteraction(11, 0, Kind::Sparse, RandomDense<T>(4, 6, seed++, 0.5));
    return island;
}

TEST_F(IslandOperatorsTest, RowsComeFromTheLastActor) {
    DenseStore<float> d6(6, 6);
    DenseStore<float> d9(9, 9);
    DenseStore<float> d12(12, 12);
    DenseStore<float> coupling(6, 9);
    using Ops = IslandOperators<float>;
    const std::vector<Ops::InteractionEntry> couplings = {{0, 6, coupling.View(), std::nullopt}};
    struct Case {
        const char* name;
        std::vector<Ops::ActorEntry> actors;
        int32_t rows;
    };
    const std::vector<Case> cases = {
        {"no actor", {}, 0},
        {"one actor", {{0, d12.View()}}, 12},
        {"two actors", {{0, d6.View()}, {6, d9.View()}}, 15},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Ops ops(c.actors, couplings, {}, {});
        EXPECT_EQ(ops.Rows(), c.rows);
        EXPECT_EQ(ops.Cols(), c.rows);
        EXPECT_EQ(ops.GetInteractionMatrices().size(), 1u);
        EXPECT_EQ(ops.GetActorMatrices().size(), c.actors.size());
    }
}

// Ranges that cut dense and compressed-row blocks anywhere and block-sparse blocks at block
// boundaries: every row of the range holds the island's product (the actor blocks assigned
// before any interaction block adds to them), every other row keeps its value.
template <typename T> void CheckRangeProducts(double tolerance) {
    const Island<T> island = MixedIsland<T>();
    const IslandOperators<T> ops = island.Build();
    const DenseStore<T> reference = island.Reference();
    const std::vector<T> x = RandomVector<T>(ops.Cols(), 7);
    const std::vector<double> want = reference.Times(x);
    const ConstDenseVectorViewOf<T> in(x.data(), ops.Cols());
    for (auto [rowBegin, rowEnd] :
         std::vector<std::pair<int32_t, int32_t>>{{0, 23}, {3, 9}, {9, 14}, {15, 19}, {19, 23}, {12, 12}, {7, 8}}) {
        SCOPED_TRACE(::testing::Message() << "[" << rowBegin << ", " << rowEnd << ")");
        std::vector<T> y(23);
        for (int32_t i = 0; i < 23; ++i) {
            y[size_t(i)] = T(1000 + i);
        }
        ops.ApplyToRowRange(in, DenseVectorViewOf<T>(y.data(), 23), rowBegin, rowEnd);
        for (int32_t i = 0; i < 23; ++i) {
            const double expected = i >= rowBegin && i < rowEnd ? want[size_t(i)] : double(1000 + i);
            ASSERT_NEAR(double(y[size_t(i)]), expected, tolerance) << "row " << i;
        }
    }
    std::vector<T> y(23, T(-1));
    ops.Apply(in, DenseVectorViewOf<T>(y.data(), 23));
    for (int32_t i = 0; i < 23; ++i) {
        ASSERT_NEAR(double(y[size_t(i)]), want[size_t(i)], tolerance) << "row " << i;
    }
    // The whole product of single blocks of every kind.
    for (const auto& [offset, block] : ops.GetActorMatrices()) {
        const int32_t n = GetNumRows(block);
        std::vector<T> part(size_t(n), T(5));
        Apply(block, ConstDenseVectorViewOf<T>(x.data() + offset, n), DenseVectorViewOf<T>(part.data(), n));
        const Matrix<T, -1, -1> alone = DenseOf(IslandOperators<T>({{0, block}}, {}, {}, {}).FullSparseMatrix());
        std::vector<double> blockWant(size_t(n), 0.0);
        for (int32_t i = 0; i < n; ++i) {
            for (int32_t j = 0; j < n; ++j) {
                blockWant[size_t(i)] += double(alone(i, j)) * double(x[size_t(offset + j)]);
            }
        }
        for (int32_t i = 0; i < n; ++i) {
            ASSERT_NEAR(double(part[size_t(i)]), blockWant[size_t(i)], tolerance);
        }
    }
}

TEST_F(IslandOperatorsTest, RangeProductsOfEveryBlockKind) {
    CheckRangeProducts<float>(2e-5);
    CheckRangeProducts<double>(1e-13);

    // An empty island does nothing; a range ending inside a block row of a block-sparse block
    // trips that block's check.
    const IslandOperators<float> none({}, {}, {}, {});
    std::vector<float> y(4, 3.0f);
    none.Apply(ConstDenseVectorViewOf<float>(y.data(), 4), DenseVectorViewOf<float>(y.data(), 4));
    EXPECT_EQ(y, std::vector<float>(4, 3.0f));
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    const Island<float> island = MixedIsland<float>();
    const IslandOperators<float> ops = island.Build();
    std::vector<float> x(23, 1.0f);
    std::vector<float> out(23, 0.0f);
    ops.ApplyToRowRange(ConstDenseVectorViewOf<float>(x.data(), 23), DenseVectorViewOf<float>(out.data(), 23), 1, 5);
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports[0].message, "Row ranges must be a multiple of the block size.");
}

// The row cuts of the parallel product: nearly equal ranges whose bounds fall on whole block rows
// of the actor's own block and of the first block-sparse interaction block.
TEST_F(IslandOperatorsTest, PartitionRowsCutsOnWholeBlockRows) {
    Island<float> one;
    one.AddActor(Kind::Block3, RandomDense<float>(600, 600, 1, 0.999));
    EXPECT_EQ(one.Build().PartitionRows(7), (V{0, 84, 171, 255, 342, 426, 513, 600}));
    EXPECT_EQ(one.Build().PartitionRows(1), (V{0, 600}));

    // 3 x 3 blocks, then 4 x 4 blocks; the first block-sparse interaction has 4 x 4 blocks, so the
    // first actor's bounds fall on multiples of 12.
    Island<float> mixed;
    mixed.AddActor(Kind::Block3, RandomDense<float>(30, 30, 2, 0.5));
    mixed.AddActor(Kind::Block4, RandomDense<float>(40, 40, 3, 0.5));
    mixed.AddInteraction(0, 0, Kind::Dense, RandomDense<float>(2, 2, 4, 0.0));
    mixed.AddInteraction(30, 30, Kind::Block4, RandomDense<float>(8, 8, 5, 0.0));
    EXPECT_EQ(mixed.Build().PartitionRows(3), (V{0, 12, 46, 70}));

    // A target at the end of an actor whose rows are not a multiple of its alignment falls back
    // inside it: the first range is empty. Without a block-sparse interaction it stays.
    for (const auto& [interaction, want] : {std::pair{Kind::Block4, V{0, 0, 12}}, std::pair{Kind::Sparse, V{0, 6, 12}}}) {
        Island<float> island;
        island.AddActor(Kind::Block3, RandomDense<float>(6, 6, 6, 0.0));
        island.AddActor(Kind::Sparse, RandomDense<float>(6, 6, 7, 0.0));
        island.AddInteraction(0, 0, interaction, RandomDense<float>(4, 4, 8, 0.0));
        EXPECT_EQ(island.Build().PartitionRows(2), want);
    }
}

// Many dense actor blocks coupled by one island-wide 3 x 3 block-sparse block, large enough for
// the product to be cut into several ranges (1812 or 3606 rows in 2 to 5), which cut dense blocks
// inside: every cut gives the bits of the one-range product, with workers and without a scheduler.
// Dense blocks are multiplied directly when whole and through their block kind when cut; the
// 6-row case is a pile of rigid bodies.
class IslandOperatorsProductTest : public IslandOperatorsTest, public ::testing::WithParamInterface<int32_t> {};

TEST_P(IslandOperatorsProductTest, ParallelProductMatchesTheOneRangeProductBitForBit) {
    const int32_t kActorRows = GetParam();
    const int32_t kActors = kActorRows == 12 ? 151 : 601;
    const int32_t kBlockRows = kActors * kActorRows / 3;
    constexpr int32_t kBlocksPerRow = 10;
    std::deque<DenseStore<float>> actorBlocks;
    std::vector<IslandOperators<float>::ActorEntry> actors;
    int64_t values = 0;
    for (int32_t a = 0; a < kActors; ++a) {
        actors.push_back({a * kActorRows, actorBlocks.emplace_back(RandomDense<float>(kActorRows, kActorRows,
                                                                                     uint32_t(100 + a), 0.0))
                                              .View()});
        values += kActorRows * kActorRows;
    }
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> blockValues;
    ptr.push_back(0);
    std::mt19937 random(5);
    std::uniform_real_distribution<float> entry(-1.0f, 1.0f);
    for (int32_t r = 0; r < kBlockRows; ++r) {
        std::vector<int> columns;
        for (int32_t k = 0; k < kBlocksPerRow; ++k) {
            columns.push_back(int((r + k * k * 7) % kBlockRows));
        }
        std::sort(columns.begin(), columns.end());
        columns.erase(std::unique(columns.begin(), columns.end()), columns.end());
        for (const int c : columns) {
            idx.push_back(c);
            for (int v = 0; v < 9; ++v) {
                blockValues.push_back(entry(random));
            }
        }
        ptr.push_back(int(idx.size()));
    }
    values += int64_t(blockValues.size());
    ASSERT_GE(values, 3 * 25000) << "big enough for three ranges";
    const OwningBlockSparseMatrixOf<float, 3> coupling(kBlockRows, std::move(ptr), std::move(idx),
                                                       std::move(blockValues));
    const IslandOperators<float> ops(actors, {{0, 0, MakeConstView(coupling), std::nullopt}}, {}, {});
    const int32_t rows = ops.Rows();
    for (const int32_t bound : ops.PartitionRows(7)) {
        EXPECT_EQ(bound % 3, 0);
    }
    EXPECT_NE(ops.PartitionRows(2)[1] % kActorRows, 0) << "the two ranges cut an actor block";
    const std::vector<float> x = RandomVector<float>(rows, 9);
    const ConstDenseVectorViewOf<float> in(x.data(), rows);
    std::vector<float> whole(size_t(rows), -1.0f);
    ops.ApplyToRowRange(in, DenseVectorViewOf<float>(whole.data(), rows), 0, rows);
    for (const int workers : {0, 3, 7}) {
        SCOPED_TRACE(workers);
        tarvo::testing::BoundScheduler scheduler;
        if (workers > 0) {
            scheduler.Bind(workers);
        }
        // A fresh operator, so that its first product chooses the cut under this scheduler.
        const IslandOperators<float> fresh(actors, {{0, 0, MakeConstView(coupling), std::nullopt}}, {}, {});
        for (int repeat = 0; repeat < 3; ++repeat) {
            std::vector<float> y(size_t(rows), 7.0f);
            fresh.Apply(in, DenseVectorViewOf<float>(y.data(), rows));
            ASSERT_EQ(std::memcmp(y.data(), whole.data(), sizeof(float) * size_t(rows)), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(ActorRows, IslandOperatorsProductTest, ::testing::Values(12, 6));

template <typename T> void CheckFullSparseMatrix() {
    const Island<T> island = MixedIsland<T>();
    const IslandOperators<T> ops = island.Build();
    const OwningSparseMatrixOf<T> full = ops.FullSparseMatrix();
    ExpectSameMatrix(DenseOf(full), island.Reference());
    for (int32_t i = 0; i < full.Rows(); ++i) {
        for (int k = full._ptr[i] + 1; k < full._ptr[i + 1]; ++k) {
            ASSERT_LT(full._idx[k - 1], full._idx[k]) << "row " << i;
        }
    }
    // The condensed matrix is the full matrix, moved.
    const CondensedMatrix<T> condensed = ops.CondenseFullMatrix();
    ASSERT_EQ(condensed.index(), 2u);
    EXPECT_EQ(ToVector(std::get<2>(condensed)._idx), ToVector(full._idx));
    EXPECT_EQ(ToVector(std::get<2>(condensed)._v), ToVector(full._v));
}

TEST_F(IslandOperatorsTest, FullSparseMatrixSumsEveryBlockAtItsPlace) {
    CheckFullSparseMatrix<float>();
    CheckFullSparseMatrix<double>();

    // Without actors: 0 x 0 with one row pointer, whatever the interactions.
    DenseStore<float> coupling(2, 2, {1, 2, 3, 4});
    const IslandOperators<float> none({}, {{0, 0, coupling.View(), std::nullopt}}, {}, {});
    const OwningSparseMatrix empty = none.FullSparseMatrix();
    EXPECT_EQ(ToVector(empty._ptr), (V{0}));
    EXPECT_EQ(empty.Cols(), 0);

    // Stored zeros stay, a sum that cancels stays as a stored zero, and entries of an interaction
    // block below the last row are dropped.
    DenseStore<float> actor(2, 2, {1, 0, 0, 2});
    DenseStore<float> cancel(1, 1, {-1});
    DenseStore<float> overhang(2, 2, {5, 6, 7, 8});
    const IslandOperators<float> ops(
        {{0, actor.View()}}, {{0, 0, cancel.View(), std::nullopt}, {1, 0, overhang.View(), std::nullopt}}, {}, {});
    const OwningSparseMatrix m = ops.FullSparseMatrix();
    EXPECT_EQ(ToVector(m._ptr), (V{0, 2, 4}));
    EXPECT_EQ(ToVector(m._idx), (V{0, 1, 0, 1}));
    EXPECT_EQ(ToVector(m._v), (std::vector<float>{0, 0, 5, 9}));
}

// Islands whose blocks are all aligned to one block size take the block road; the result is
// the same matrix as the full compressed rows, and its product is the island's.
TEST_F(IslandOperatorsTest, AlignedIslandsCondenseBlockByBlock) {
    Island<float> island3;
    uint32_t seed = 40;
    island3.AddActor(Kind::Block3, RandomDense<float>(6, 6, seed++, 0.3));
    island3.AddActor(Kind::Dense, RandomDense<float>(6, 6, seed++, 0.0)); // not symmetric
    island3.AddActor(Kind::BlockSparse3Rows, RandomDense<float>(6, 6, seed++, 0.3));
    island3.AddInteraction(3, 9, Kind::Dense, RandomDense<float>(3, 6, seed++, 0.0));
    island3.AddInteraction(0, 15, Kind::Block3, RandomDense<float>(3, 3, seed++, 0.0));
    island3.AddInteraction(6, 6, Kind::BlockSparse3Rows, RandomDense<float>(6, 6, seed++, 0.3));
    island3.AddInteraction(6, 6, Kind::Dense, RandomDense<float>(3, 3, seed++, 0.0));
    Island<float> island4;
    island4.AddActor(Kind::Dense, RandomDense<float>(8, 8, seed++, 0.0));
    island4.AddActor(Kind::Block4, RandomDense<float>(4, 4, seed++, 0.0));
    island4.AddInteraction(8, 0, Kind::Block4, RandomDense<float>(4, 8, seed++, 0.4));
    island4.AddInteraction(8, 0, Kind::Dense, RandomDense<float>(4, 4, seed++, 0.0));

    for (auto [island, alternative] : {std::pair{&island3, 0u}, std::pair{&island4, 1u}}) {
        SCOPED_TRACE(alternative);
        const IslandOperators<float> ops = island->Build();
        const CondensedMatrix<float> condensed = ops.CondenseFullMatrix();
        ASSERT_EQ(condensed.index(), alternative);
        const DenseStore<float> reference = island->Reference();
        ExpectSameMatrix(DenseOf(condensed), reference);
        ExpectSameMatrix(DenseOf(ops.FullSparseMatrix()), reference);
        const std::vector<float> x = RandomVector<float>(ops.Cols(), 3);
        std::vector<float> byBlocks(size_t(ops.Rows()));
        std::vector<float> condensedProduct(size_t(ops.Rows()));
        ops.Apply(ConstDenseVectorViewOf<float>(x.data(), ops.Cols()),
                  DenseVectorViewOf<float>(byBlocks.data(), ops.Rows()));
        std::visit(
            [&](const auto& m) {
                const DResidualView view(MakeConstView(m));
                tarvo::Apply<float>(view, ConstDenseVectorViewOf<float>(x.data(), ops.Cols()),
                                    DenseVectorViewOf<float>(condensedProduct.data(), ops.Rows()));
            },
            condensed);
        const std::vector<double> want = reference.Times(x);
        for (int32_t i = 0; i < ops.Rows(); ++i) {
            EXPECT_NEAR(byBlocks[size_t(i)], want[size_t(i)], 2e-5);
            EXPECT_NEAR(condensedProduct[size_t(i)], want[size_t(i)], 2e-5);
        }
    }
}

TEST_F(IslandOperatorsTest, CondensationRoads) {
    auto condense = [](const Island<float>& island) { return island.Build().CondenseFullMatrix(); };
    {
        SCOPED_TRACE("dense 12 x 12: all sixteen 3 x 3 blocks, zero blocks too");
        Island<float> island;
        island.AddActor(Kind::Dense, RandomDense<float>(12, 12, 1, 0.0, {0, 1, 2}));
        const CondensedMatrix<float> m = condense(island);
        ASSERT_EQ(m.index(), 0u);
        EXPECT_EQ(std::get<0>(m).NumBlocks(), 16);
        ExpectSameMatrix(DenseOf(m), island.Reference());
    }
    {
        SCOPED_TRACE("dense 8 x 8: four 4 x 4 blocks");
        Island<float> island;
        island.AddActor(Kind::Dense, RandomDense<float>(8, 8, 2, 0.0));
        const CondensedMatrix<float> m = condense(island);
        ASSERT_EQ(m.index(), 1u);
        EXPECT_EQ(std::get<1>(m).NumBlocks(), 4);
    }
    {
        SCOPED_TRACE("an interaction at (3, 7) forces the full road");
        Island<float> island;
        // Block column 2 of the actor is empty, so rows 3 to 5 gain columns 7 and 8 out of line.
        island.AddActor(Kind::Block3, RandomDense<float>(12, 12, 3, 0.0, {}, {6, 7, 8}));
        island.AddInteraction(3, 7, Kind::Block3, RandomDense<float>(3, 3, 4, 0.0));
        const IslandOperators<float> ops = island.Build();
        EXPECT_FALSE(ops.IsBlockAligned<3>());
        EXPECT_FALSE(ops.IsBlockAligned<4>());
        const CondensedMatrix<float> m = ops.CondenseFullMatrix();
        ASSERT_EQ(m.index(), 2u);
        ExpectSameMatrix(DenseOf(m), island.Reference());
    }
    {
        SCOPED_TRACE("3 x 3 and 4 x 4 block actors: full rows that happen to have 3 x 3 blocks");
        Island<float> island;
        island.AddActor(Kind::Block3, RandomDense<float>(6, 6, 5, 0.0));
        island.AddActor(Kind::Block4, RandomDense<float>(12, 12, 6, 0.0));
        const CondensedMatrix<float> m = condense(island);
        ASSERT_EQ(m.index(), 0u);
        ExpectSameMatrix(DenseOf(m), island.Reference());
    }
    {
        SCOPED_TRACE("one 3 x 3 block actor: a copy of it");
        Island<float> island;
        island.AddActor(Kind::Block3, RandomDense<float>(9, 9, 7, 0.5));
        const IslandOperators<float> ops = island.Build();
        const auto& actor = std::get<0>(ops.GetActorMatrices()[0].second);
        const CondensedMatrix<float> m = ops.CondenseFullMatrix();
        ASSERT_EQ(m.index(), 0u);
        EXPECT_EQ(ToVector(std::get<0>(m)._ptr), ToVector(actor._ptr));
        EXPECT_EQ(ToVector(std::get<0>(m)._idx), ToVector(actor._idx));
        EXPECT_EQ(ToVector(std::get<0>(m)._v), ToVector(actor._v));
        EXPECT_NE(std::get<0>(m)._v.data(), actor._v.data());
    }
    {
        SCOPED_TRACE("compressed rows with block structure: their values as they are");
        Island<float> island;
        island.AddActor(Kind::BlockSparse3Rows, RandomDense<float>(9, 9, 8, 0.5));
        const IslandOperators<float> ops = island.Build();
        const auto& actor = std::get<2>(ops.GetActorMatrices()[0].second);
        const CondensedMatrix<float> m = ops.CondenseFullMatrix();
        ASSERT_EQ(m.index(), 0u);
        EXPECT_EQ(ToVector(std::get<0>(m)._v), ToVector(actor._v));
    }
    {
        SCOPED_TRACE("two interactions on one block: one stored block");
        Island<float> island;
        island.AddActor(Kind::Block3, RandomDense<float>(3, 3, 9, 0.0));
        island.AddActor(Kind::Block3, RandomDense<float>(3, 3, 10, 0.0));
        island.AddInteraction(0, 3, Kind::Block3, RandomDense<float>(3, 3, 11, 0.0));
        island.AddInteraction(0, 3, Kind::Dense, RandomDense<float>(3, 3, 12, 0.0));
        const CondensedMatrix<float> m = condense(island);
        ASSERT_EQ(m.index(), 0u);
        EXPECT_EQ(ToVector(std::get<0>(m)._ptr), (V{0, 2, 3}));
        ExpectSameMatrix(DenseOf(m), island.Reference());
    }
    {
        SCOPED_TRACE("nothing at all");
        const CondensedMatrix<float> m = IslandOperators<float>({}, {}, {}, {}).CondenseFullMatrix();
        ASSERT_EQ(m.index(), 0u);
        EXPECT_EQ(ToVector(std::get<0>(m)._ptr), (V{0}));
        EXPECT_EQ(std::get<0>(m).BlockCols(), 0);
    }
}

template <typename M> void ExpectSameBits(const M& got, const M& want) {
    if constexpr (requires { want.blockCols; }) {
        EXPECT_EQ(got.blockCols, want.blockCols);
    } else {
        EXPECT_EQ(got.cols, want.cols);
    }
    EXPECT_EQ(ToVector(got._ptr), ToVector(want._ptr));
    EXPECT_EQ(ToVector(got._idx), ToVector(want._idx));
    EXPECT_EQ(ToVector(got._v), ToVector(want._v));
}

// One operator refilled with islands of other patterns, larger, smaller and of other roads, and
// condensed each time into what the last condensation left: the same bits as a condensation into
// new storage, nothing left over from a larger pattern, and the arrays of compressed rows reused
// when the pattern comes back.
TEST_F(IslandOperatorsTest, CondensationIntoKeptStorage) {
    const Island<float> mixed = MixedIsland<float>();
    Island<float> small;
    small.AddActor(Kind::Dense, RandomDense<float>(7, 7, 50, 0.0));
    small.AddInteraction(1, 2, Kind::Sparse, RandomDense<float>(3, 4, 51, 0.4));
    Island<float> aligned;
    aligned.AddActor(Kind::Block3, RandomDense<float>(6, 6, 52, 0.3));
    aligned.AddInteraction(0, 3, Kind::Dense, RandomDense<float>(3, 3, 53, 0.0));
    const struct {
        const char* name;
        const Island<float>* island;
    } sequence[] = {{"mixed", &mixed}, {"small", &small}, {"mixed again", &mixed}, {"mixed a third time", &mixed},
                    {"aligned", &aligned}, {"small after a block matrix", &small}, {"small again", &small}};

    IslandOperators<float> ops;
    CondensedMatrix<float> condensed;
    OwningSparseMatrix full;
    const Island<float>* last = nullptr;
    for (const auto& step : sequence) {
        SCOPED_TRACE(step.name);
        step.island->RefillInto(ops);
        const IslandOperators<float> fresh = step.island->Build();
        const float* keptValues = condensed.index() == 2 ? std::get<2>(condensed)._v.data() : nullptr;
        const int* keptColumns = full._idx.data();

        ops.CondenseFullMatrixInto(condensed);
        const CondensedMatrix<float> want = fresh.CondenseFullMatrix();
        ASSERT_EQ(condensed.index(), want.index());
        std::visit([&](const auto& m) { ExpectSameBits(m, std::get<std::decay_t<decltype(m)>>(condensed)); }, want);
        ExpectSameMatrix(DenseOf(condensed), step.island->Reference());

        ops.FullSparseMatrixInto(full);
        ExpectSameBits(full, fresh.FullSparseMatrix());
        if (step.island == last) {
            EXPECT_EQ(full._idx.data(), keptColumns);
            if (condensed.index() == 2) {
                EXPECT_EQ(std::get<2>(condensed)._v.data(), keptValues);
            }
        }
        last = step.island;
    }
}

// The refusals of the merges: actors that do not start where the rows written so far end, and
// the fast path reached without the leading 0.
TEST_F(IslandOperatorsTest, AppendRefusals) {
    std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    DenseStore<float> a(3, 3, std::vector<float>(9, 1.0f));
    DenseStore<float> b(3, 3, std::vector<float>(9, 2.0f));
    const IslandOperators<float> gap({{0, a.View()}, {4, b.View()}}, {}, {}, {});
    gap.FullSparseMatrix();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "isize(outPointers) == actorOffset + 1");
    EXPECT_EQ(reports[0].message, "");

    const IslandOperators<float> overlap({{0, a.View()}, {0, b.View()}}, {}, {}, {});
    overlap.CondenseToBlockSparse<3>();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[1].expression, "isize(outPointers) == actorBlockRowOffset + 1");

    const OwningSparseMatrix rows = DenseToSparse<float>(a.View(), false);
    const OwningBlockSparseMatrix<3> blocks = DenseToBlockSparse<3, float>(a.View(), false);
    DynamicArray<int> ptr;
    DynamicArray<int> idx;
    DynamicArray<float> values;
    AppendActorRows<float>(-1, MakeConstView(rows), SparseMatrixView<float const>(), ptr, idx, values);
    AppendActorBlockRows<float, 3>(-1, MakeConstView(blocks), BlockSparseMatrixView<float const, 3>(), ptr, idx,
                                   values);
    ASSERT_EQ(reports.size(), 4u);
    EXPECT_EQ(reports[2].expression, "!outPointers.empty()");
    EXPECT_EQ(reports[2].message,
              "This array should not be empty because the calling function adds the first value (always zero).");
    EXPECT_EQ(reports[3].expression, "!outPointers.empty()");
    EXPECT_EQ(reports[3].message,
              "Pointers should not be empty. The calling function must have added the first value (always zero).");
    EXPECT_TRUE(ptr.empty());
    EXPECT_TRUE(idx.empty());
}

TEST_F(IslandOperatorsTest, PlacedSumsAndActorRows) {
    // A 1 x 1 entry placed at (2, 3) on the empty view.
    const OwningSparseMatrix one = CompressedRowsOf(1, {{{0, 4.0f}}});
    const OwningSparseMatrix placed = AddOffsetSparse<float>({0, 0, {}}, {2, 3, MakeConstView(one)});
    EXPECT_EQ(ToVector(placed._ptr), (V{0, 0, 0, 1}));
    EXPECT_EQ(placed.Cols(), 4);
    EXPECT_EQ(ToVector(placed._idx), (V{3}));

    // An actor at 3 whose row 0 holds a0 at 0 and a2 at 2, and interaction row 3 holding s1, s3,
    // s7: row 3 is s1 at 1, a0 + s3 at 3, a2 at 5, s7 at 7. Actor row 1 meets no interaction.
    const OwningSparseMatrix actor = CompressedRowsOf(3, {{{0, 1.0f}, {2, 2.0f}}, {{1, 3.0f}}, {}});
    const OwningSparseMatrix sum =
        CompressedRowsOf(8, {{}, {}, {}, {{1, 10.0f}, {3, 20.0f}, {7, 30.0f}}, {}, {{0, 40.0f}}});
    DynamicArray<int> ptr{0, 0, 0, 0};
    DynamicArray<int> idx;
    DynamicArray<float> values;
    AppendActorRows<float>(3, MakeConstView(actor), MakeConstView(sum), ptr, idx, values);
    EXPECT_EQ(ToVector(ptr), (V{0, 0, 0, 0, 4, 5, 6}));
    EXPECT_EQ(ToVector(idx), (V{1, 3, 5, 7, 4, 0}));
    EXPECT_EQ(ToVector(values), (std::vector<float>{10, 21, 2, 30, 3, 40}));

    // Block sums: a gap between the operands, shifted columns, panel order of a block row with
    // blocks in columns 0 and 5.
    auto blockOf = [](float first) {
        std::vector<float> v(9);
        for (int k = 0; k < 9; ++k) {
            v[size_t(k)] = first + float(k);
        }
        return DenseStore<float>(3, 3, v);
    };
    const OwningBlockSparseMatrix<3> a = DenseToBlockSparse<3, float>(blockOf(0).View(), false);
    const OwningBlockSparseMatrix<3> b = DenseToBlockSparse<3, float>(blockOf(100).View(), false);
    const OwningBlockSparseMatrix<3> ab =
        AddOffsetBlockSparse<float, 3>({3, 0, MakeConstView(a)}, {9, 15, MakeConstView(b)});
    EXPECT_EQ(ToVector(ab._ptr), (V{0, 0, 1, 1, 2}));
    EXPECT_EQ(ToVector(ab._idx), (V{0, 5}));
    EXPECT_EQ(ab.BlockCols(), 6);
    EXPECT_EQ(ab.maxRowLength, 3);
    const OwningBlockSparseMatrix<3> row =
        AddOffsetBlockSparse<float, 3>({0, 0, MakeConstView(a)}, {0, 15, MakeConstView(b)});
    EXPECT_EQ(ToVector(row._idx), (V{0, 5}));
    EXPECT_EQ(ToVector(row._v),
              (std::vector<float>{0, 3, 6, 100, 103, 106, 1, 4, 7, 101, 104, 107, 2, 5, 8, 102, 105, 108}));
    EXPECT_EQ(row.maxRowLength, 6);
    const OwningBlockSparseMatrix<3> none = AddOffsetBlockSparse<float, 3>({}, {});
    EXPECT_EQ(ToVector(none._ptr), (V{0}));
    EXPECT_EQ(none.maxRowLength, 0);
    // Coinciding blocks add entry by entry.
    const OwningBlockSparseMatrix<3> twice =
        AddOffsetBlockSparse<float, 3>({3, 3, MakeConstView(a)}, {3, 3, MakeConstView(b)});
    EXPECT_EQ(ToVector(twice._ptr), (V{0, 0, 1}));
    EXPECT_EQ(twice._v[0], 100.0f);
    EXPECT_EQ(twice._v[8], 116.0f);
}

// Records that overlap in many ways (a block row reached by more than eight of them, rows of
// one record alone, empty records) summed at once give the bits of adding them one after the
// other, and that matrix sums the records in list order.
TEST_F(IslandOperatorsTest, OneMergeGivesThePairwiseSums) {
    std::mt19937 rng(5);
    std::vector<OwningBlockSparseMatrix<3>> blocks;
    std::vector<OwningSparseMatrix> rows;
    std::vector<std::array<int32_t, 2>> offsets;
    DenseStore<float> reference(60, 60);
    for (int r = 0; r < 40; ++r) {
        const int32_t h = 3 * int32_t(1 + rng() % 3);
        const int32_t w = 3 * int32_t(1 + rng() % 3);
        const int32_t ro = r < 12 ? 9 : 3 * int32_t(rng() % 17);
        const int32_t co = 3 * int32_t(rng() % 17);
        const DenseStore<float> d = RandomDense<float>(h, w, 100 + r, r % 7 == 0 ? 1.0 : 0.6);
        blocks.push_back(DenseToBlockSparse<3, float>(d.View(), true));
        rows.push_back(DenseToSparse<float>(d.View(), true));
        offsets.push_back({ro, co});
        for (int32_t j = 0; j < w; ++j) {
            for (int32_t i = 0; i < h; ++i) {
                reference(ro + i, co + j) = reference(ro + i, co + j) + d(i, j);
            }
        }
    }
    std::vector<OffsetBlockView<float, 3>> blockViews;
    std::vector<OffsetSparseView<float>> rowViews;
    for (size_t k = 0; k < blocks.size(); ++k) {
        blockViews.push_back({offsets[k][0], offsets[k][1], MakeConstView(blocks[k])});
        rowViews.push_back({offsets[k][0], offsets[k][1], MakeConstView(rows[k])});
    }
    const OwningBlockSparseMatrix<3> blockSum =
        SumOffsetBlockSparse<float, 3>(Span<const OffsetBlockView<float, 3>>(blockViews.data(), blockViews.size()));
    const OwningSparseMatrix rowSum =
        SumOffsetSparse<float>(Span<const OffsetSparseView<float>>(rowViews.data(), rowViews.size()));
    OwningBlockSparseMatrix<3> blockFold = AddOffsetBlockSparse<float, 3>(blockViews[0], blockViews[1]);
    OwningSparseMatrix rowFold = AddOffsetSparse<float>(rowViews[0], rowViews[1]);
    for (size_t k = 2; k < blocks.size(); ++k) {
        blockFold = AddOffsetBlockSparse<float, 3>({0, 0, MakeConstView(blockFold)}, blockViews[k]);
        rowFold = AddOffsetSparse<float>({0, 0, MakeConstView(rowFold)}, rowViews[k]);
    }
    EXPECT_EQ(ToVector(blockSum._ptr), ToVector(blockFold._ptr));
    EXPECT_EQ(ToVector(blockSum._idx), ToVector(blockFold._idx));
    ASSERT_EQ(blockSum._v.size(), blockFold._v.size());
    EXPECT_EQ(std::memcmp(blockSum._v.data(), blockFold._v.data(), sizeof(float) * blockSum._v.size()), 0);
    EXPECT_EQ(ToVector(rowSum._ptr), ToVector(rowFold._ptr));
    EXPECT_EQ(ToVector(rowSum._idx), ToVector(rowFold._idx));
    EXPECT_EQ(std::memcmp(rowSum._v.data(), rowFold._v.data(), sizeof(float) * rowSum._v.size()), 0);
    EXPECT_EQ(blockSum.BlockCols(), blockFold.BlockCols());
    EXPECT_EQ(blockSum.maxRowLength, blockFold.maxRowLength);
    EXPECT_GE(blockSum._ptr[4] - blockSum._ptr[3], 1); // the row all twelve first records reach

    const Matrix<float, -1, -1> dense = DenseOf(blockSum);
    for (int32_t j = 0; j < dense.Cols(); ++j) {
        for (int32_t i = 0; i < dense.Rows(); ++i) {
            ASSERT_EQ(dense(i, j), reference(i, j)) << i << ", " << j;
        }
    }
    ExpectSameMatrix(DenseOf(rowSum), [&] {
        DenseStore<float> cut(rowSum.Rows(), rowSum.Cols());
        for (int32_t j = 0; j < cut.cols; ++j) {
            for (int32_t i = 0; i < cut.rows; ++i) {
                cut(i, j) = reference(i, j);
            }
        }
        return cut;
    }());
}

} // namespace
} // namespace tarvo
