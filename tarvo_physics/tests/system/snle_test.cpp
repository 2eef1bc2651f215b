/*
 * Checks the blocks that hold an objective, residuals and derivative matrices for the solver. A
 * block is built from matrices that supply shape and sparsity, after which its values start at
 * zero. Tests then fill it by hand and call ResetForAssembly, whose three flags select what is
 * zeroed while sizes and buffers stay. Further tests cover a derivative variant left without a
 * value, moves of a block, including those made by the registry, and the order in which the block
 * types are registered.
 */
#include <gtest/gtest.h>

#include <memory>
#include <new>
#include <variant>
#include <vector>

#include "ecs/tarvo_ecs_registry.h"
#include "system/tarvo_snle.h"
#include "testing/storage_ids.h"

namespace tarvo {
namespace {

using Registry = entt::basic_registry<entt::entity>;
using Dense = Matrix<float, -1, -1>;

// Writes consecutive values in storage order, whatever the matrix layout. With a positive start no
// entry is zero, so a later zero check cannot pass by accident: 6 x 6 from 1 gives 1 to 36.
Dense DenseFilled(int32_t rows, int32_t cols, float start) {
    Dense m(rows, cols);
    for (int64_t i = 0; i < m.Size(); ++i) {
        m.Data()[i] = start + float(i);
    }
    return m;
}

// Two block rows: blocks (0,0), (0,1) and (1,1), every value non-zero.
OwningBlockSparseMatrix<3> FilledBlockSparse3() {
    DynamicArray<float> values;
    // Three blocks of 3 x 3 make 27 values, numbered 1 to 27.
    values.resize(27);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = 1.0f + float(i);
    }
    // The arguments are the block row count, the row offsets, the block columns and the values.
    // Offsets {0, 2, 3} give row 0 the entries 0 and 1, in columns 0 and 1, and row 1 the entry 2,
    // in column 1.
    return OwningBlockSparseMatrix<3>(2, DynamicArray<int>{0, 2, 3}, DynamicArray<int>{0, 1, 1}, std::move(values));
}

// 3 x 4 with entries (0,1), (1,0), (1,3), (2,2).
OwningSparseMatrix FilledSparse() {
    // The leading 4 is the column count; the row count follows from the four offsets, one more
    // than the 3 rows. Row 1 spans entries 1 and 2, which are columns 0 and 3 with values 6 and 7.
    return OwningSparseMatrix(4, DynamicArray<int>{0, 1, 3, 4}, DynamicArray<int>{1, 0, 3, 2},
                              DynamicArray<float>{5.0f, 6.0f, 7.0f, 8.0f});
}

// Compares exactly and returns true for a count of 0, so callers check sizes separately where an
// empty buffer would hide a mistake.
bool AllZero(const float* values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        if (values[i] != 0.0f) {
            return false;
        }
    }
    return true;
}

class FakePreconditioner final : public ActorPreconditioner<float> {
public:
    void Apply(const ConstVector&, const Vector&) const override {}
    void Apply(const ConstVector&, const Vector&, const krylov::ConcurrentSolveData&) const override {}
    void Update(const ActorMatrixInfo<float>&) override {}
    PreconditionerType GetType() const override { return PreconditionerType::SymInverse; }
};

// ---- construction

TEST(ActorSnleTest, RigidBlockFromADenseMatrix) {
    // The input holds 1 to 36, so the zeros found below come from the constructor, which takes the
    // shape and discards the values.
    const CActorSnle block(DenseFilled(6, 6, 1.0f), PreconditionerType::SymInverse);
    EXPECT_TRUE(block.useInSolver);
    EXPECT_EQ(block.objective, 0.0);
    ASSERT_EQ(block.fullResidual.Rows(), 6);
    EXPECT_TRUE(AllZero(block.fullResidual.Data(), 6));
    // The tests rely on the order of the variant's alternatives: 0 is the 3 x 3 block matrix, 2
    // the scalar sparse matrix and 3 the dense one. Reordering them breaks the index checks and
    // the std::get calls by number.
    ASSERT_EQ(block.fullDResidual.index(), 3u);
    const Dense& d = std::get<Dense>(block.fullDResidual);
    EXPECT_EQ(d.Rows(), 6);
    EXPECT_EQ(d.Cols(), 6);
    EXPECT_TRUE(AllZero(d.Data(), 36));
    EXPECT_EQ(block.fullPreconditionerHint, PreconditionerType::SymInverse);
    EXPECT_EQ(block.fullPreconditioner, nullptr);
    // Empty reduced form, not used.
    EXPECT_EQ(block.reducedResidual.Rows(), 0);
    // A reduced form that was not supplied is an empty matrix of the first alternative, not a
    // valueless variant, so code may still visit it.
    ASSERT_EQ(block.reducedDResidual.index(), 0u);
    EXPECT_EQ(std::get<0>(block.reducedDResidual).Rows(), 0);
    EXPECT_FALSE(block.reducedPreconditionerHint.has_value());
    EXPECT_FALSE(block.UseReduced());
}

TEST(ActorSnleTest, SparseStructuresAreKeptAndValuesZeroed) {
    const CActorSnle blockSparse(FilledBlockSparse3());
    const auto& b = std::get<0>(blockSparse.fullDResidual);
    // The residual is sized in scalar rows, not block rows: 2 block rows of 3 give 6.
    EXPECT_EQ(blockSparse.fullResidual.Rows(), 6);
    EXPECT_EQ(b.NumBlocks(), 3);
    EXPECT_EQ(b._v.size(), 27u);
    EXPECT_TRUE(AllZero(b._v.data(), b._v.size()));
    EXPECT_FALSE(blockSparse.fullPreconditionerHint.has_value());

    const CActorSnle sparse(FilledSparse());
    const auto& s = std::get<2>(sparse.fullDResidual);
    EXPECT_EQ(sparse.fullResidual.Rows(), 3);
    // The column indices survive unchanged while the values are zeroed, so assembly can write into
    // the existing pattern.
    EXPECT_EQ(std::vector<int>(s._idx.begin(), s._idx.end()), (std::vector<int>{1, 0, 3, 2}));
    EXPECT_TRUE(AllZero(s._v.data(), s._v.size()));
}

TEST(ActorSnleTest, FullAndReducedForms) {
    // The last two arguments are the preconditioner hints, full form first and reduced form
    // second. The two forms have separate sizes, 6 and 2 rows here.
    const CActorSnle block(FilledBlockSparse3(), DenseFilled(2, 2, 3.0f), std::nullopt, PreconditionerType::LDLT);
    EXPECT_TRUE(block.UseReduced());
    EXPECT_EQ(block.fullResidual.Rows(), 6);
    EXPECT_EQ(block.reducedResidual.Rows(), 2);
    EXPECT_TRUE(AllZero(block.reducedResidual.Data(), 2));
    EXPECT_TRUE(AllZero(std::get<Dense>(block.reducedDResidual).Data(), 4));
    EXPECT_TRUE(AllZero(std::get<0>(block.fullDResidual)._v.data(), 27));
    EXPECT_EQ(block.reducedPreconditionerHint, PreconditionerType::LDLT);
}

// ---- reset before a pass

struct FilledBlock {
    // The constructor zeroes the matrices it receives, so the body has to assign them again to
    // obtain non-zero values. Every piece ends up non-zero, which makes both clearing and keeping
    // visible.
    FilledBlock() : block(FilledBlockSparse3(), DenseFilled(2, 2, 3.0f), std::nullopt, std::nullopt) {
        block.objective = 4.5;
        std::get<0>(block.fullDResidual) = FilledBlockSparse3();
        std::get<Dense>(block.reducedDResidual) = DenseFilled(2, 2, 3.0f);
        for (int i = 0; i < 6; ++i) {
            block.fullResidual[i] = float(i + 1);
        }
        block.reducedResidual[0] = 9.0f;
        block.reducedResidual[1] = 8.0f;
    }
    CActorSnle block;
};

TEST(ActorSnleTest, ResetClearsOnlyWhatThePassRecomputes) {
    struct Case {
        AssemblyParams params;
        bool objectiveCleared, residualsCleared, derivativesCleared;
    };
    // The flags in params stand for objective, residuals and derivatives, in that order. The first
    // three rows set one flag at a time to show they act independently; the last sets them all.
    const Case cases[] = {
        {{true, false, false}, true, false, false},
        {{false, true, false}, false, true, false},
        {{false, false, true}, false, false, true},
        {{true, true, true}, true, true, true},
    };
    for (const Case& c : cases) {
        FilledBlock filled;
        CActorSnle& block = filled.block;
        auto preconditioner = std::make_unique<FakePreconditioner>();
        const ActorPreconditioner<float>* kept = preconditioner.get();
        block.fullPreconditioner = std::move(preconditioner);
        // Remembered so that the check after the reset can tell zeroing in place from replacing
        // the buffer.
        const float* fullValues = std::get<0>(block.fullDResidual)._v.data();

        // Through the root interface, as the assembly calls it.
        static_cast<BaseSnle&>(block).ResetForAssembly(c.params);

        // Comparing two booleans tests both directions: a piece must be zero when its flag is set
        // and must still hold its values when it is not.
        EXPECT_EQ(block.objective == 0.0, c.objectiveCleared);
        EXPECT_EQ(AllZero(block.fullResidual.Data(), 6), c.residualsCleared);
        EXPECT_EQ(AllZero(block.reducedResidual.Data(), 2), c.residualsCleared);
        EXPECT_EQ(AllZero(std::get<0>(block.fullDResidual)._v.data(), 27), c.derivativesCleared);
        EXPECT_EQ(AllZero(std::get<Dense>(block.reducedDResidual).Data(), 4), c.derivativesCleared);
        // Sizes, structures, buffers and the rest of the block stay.
        EXPECT_EQ(block.fullResidual.Rows(), 6);
        EXPECT_EQ(std::get<0>(block.fullDResidual)._v.data(), fullValues);
        EXPECT_EQ(block.fullPreconditioner.get(), kept);
        EXPECT_TRUE(block.useInSolver);
        EXPECT_TRUE(block.UseReduced());
    }
}

TEST(ActorSnleTest, ResetLeavesAnUnusedReducedFormAlone) {
    CActorSnle block(FilledSparse());
    block.fullResidual[0] = 1.0f;
    std::get<2>(block.fullDResidual)._v[1] = 2.0f;
    // All three flags are on while the reduced form is empty, so the reset must cope with a matrix
    // of zero blocks and leave it that size.
    block.ResetForAssembly({true, true, true});
    EXPECT_EQ(block.fullResidual[0], 0.0f);
    EXPECT_EQ(std::get<2>(block.fullDResidual)._v[1], 0.0f);
    EXPECT_EQ(std::get<2>(block.fullDResidual)._v.size(), 4u);
    EXPECT_EQ(block.reducedResidual.Rows(), 0);
    EXPECT_EQ(std::get<0>(block.reducedDResidual).NumBlocks(), 0);
}

// Hands out no memory, so that a matrix assigned into a variant fails midway.
class RefusingAllocator final : public Allocator {
public:
    // Since no memory is ever handed out, Deallocate has nothing to release.
    void* Allocate(size_t, size_t) override { throw std::bad_alloc(); }
    void Deallocate(void*, size_t, size_t) override {}
    bool IsEqual(const Allocator& other) const override { return this == &other; }
};

TEST(ActorSnleTest, DerivativeWithoutAnAlternativeIsAnError) {
    CActorSnle block(DenseFilled(2, 2, 1.0f));
    RefusingAllocator refusing;
    // Emplace destroys the held matrix before building the new one. When the 4 x 4 allocation then
    // throws, the variant is left holding no alternative at all.
    EXPECT_THROW(block.fullDResidual.emplace<3>(4, 4, &refusing), std::bad_alloc);
    ASSERT_TRUE(block.fullDResidual.valueless_by_exception());
    // Zeroing the derivative needs an alternative to work on, so this throws instead of silently
    // skipping it.
    EXPECT_THROW(block.ResetForAssembly({false, false, true}), std::bad_variant_access);
    // A pass that does not touch the derivative works.
    EXPECT_NO_THROW(block.ResetForAssembly({true, true, false}));
    // Moving from a valueless variant passes that state on, and construction fails as well, so no
    // block comes into being without a derivative matrix.
    EXPECT_THROW(CActorSnle(std::move(block.fullDResidual)), std::bad_variant_access);
}

// ---- moving

TEST(ActorSnleTest, MovingKeepsValuesAlternativeAndPreconditioner) {
    CActorSnle source(DenseFilled(6, 6, 1.0f), PreconditionerType::SymInverse);
    // Set after construction, because values passed to the constructor would have been zeroed.
    std::get<Dense>(source.fullDResidual)(2, 3) = 7.0f;
    source.fullResidual[4] = 2.0f;
    source.objective = 3.0;
    source.useInSolver = false;
    source.fullPreconditioner = std::make_unique<FakePreconditioner>();
    const ActorPreconditioner<float>* preconditioner = source.fullPreconditioner.get();

    const CActorSnle moved(std::move(source));
    ASSERT_EQ(moved.fullDResidual.index(), 3u);
    EXPECT_EQ(std::get<Dense>(moved.fullDResidual)(2, 3), 7.0f);
    EXPECT_EQ(moved.fullResidual[4], 2.0f);
    EXPECT_EQ(moved.objective, 3.0);
    EXPECT_FALSE(moved.useInSolver);
    EXPECT_EQ(moved.fullPreconditionerHint, PreconditionerType::SymInverse);
    EXPECT_EQ(moved.fullPreconditioner.get(), preconditioner);
    // Ownership is transferred, not shared: the moved block has the same object and the source is
    // left with null.
    EXPECT_EQ(source.fullPreconditioner, nullptr);
}

TEST(ActorSnleTest, BlocksSurviveTheRegistryMovingThem) {
    Registry registry;
    const entt::entity first = registry.create();
    const entt::entity second = registry.create();
    // The order of insertion matters: first must occupy the earlier slot, so that removing it
    // forces the other block to move. The two blocks hold different alternatives, so the move must
    // also change what that slot's variant contains.
    registry.emplace<CActorSnle>(first, DenseFilled(6, 6, 1.0f), PreconditionerType::SymInverse);
    auto& block = registry.emplace<CActorSnle>(second, FilledBlockSparse3());
    block.fullResidual[5] = 6.0f;
    block.fullPreconditioner = std::make_unique<FakePreconditioner>();
    const ActorPreconditioner<float>* preconditioner = block.fullPreconditioner.get();

    // Swap-and-pop: the second block moves into the first one's slot.
    registry.remove<CActorSnle>(first);
    // Fetched again because the reference returned by emplace names the old slot, which the
    // removal has vacated.
    const CActorSnle& after = registry.get<CActorSnle>(second);
    ASSERT_EQ(after.fullDResidual.index(), 0u);
    EXPECT_EQ(after.fullResidual[5], 6.0f);
    EXPECT_EQ(after.fullPreconditioner.get(), preconditioner);
}

// ---- interaction blocks

TEST(InteractionSnleTest, ResetZeroesEveryPiece) {
    CIslandContactSnle block;
    EXPECT_TRUE(block.useInSolver);
    EXPECT_TRUE(block.residuals.empty());
    EXPECT_TRUE(block.dresiduals.empty());
    block.objective = 2.0;
    // A residual piece is an offset with its values. Here and in the derivative pieces below, the
    // data starts non-zero.
    block.residuals.push_back({3, Matrix<float, -1, 1>(DenseFilled(4, 1, 1.0f))});
    // The derivative pieces hold different alternatives, sparse and dense, within one block. Both
    // are 3 x 4, and their leading numbers are the row and column offsets.
    block.dresiduals.push_back({3, 3, FilledSparse(), std::nullopt});
    block.dresiduals.push_back({0, 3, DenseFilled(3, 4, 1.0f), std::nullopt});

    // Just the residual flag is set, so the objective stays 2 and the first sparse value stays 5.
    block.ResetForAssembly({false, true, false});
    EXPECT_EQ(block.objective, 2.0);
    EXPECT_EQ(block.residuals[0].values.Rows(), 4);
    EXPECT_TRUE(AllZero(block.residuals[0].values.Data(), 4));
    EXPECT_EQ(std::get<2>(block.dresiduals[0].matrix)._v[0], 5.0f);

    // The complementary flags clear the objective and both matrices, 4 stored values in one and 12
    // in the other. The offsets are placement, not results, and must survive.
    block.ResetForAssembly({true, false, true});
    EXPECT_EQ(block.objective, 0.0);
    EXPECT_TRUE(AllZero(std::get<2>(block.dresiduals[0].matrix)._v.data(), 4));
    EXPECT_TRUE(AllZero(std::get<Dense>(block.dresiduals[1].matrix).Data(), 12));
    EXPECT_EQ(block.dresiduals[1].rOffset, 0);
    EXPECT_EQ(block.dresiduals[1].cOffset, 3);
}

// ---- registration

TEST(SnleModuleTest, RegistersTheSixBlocksInOrderWithoutDescriptions) {
    Registry registry;
    ecs::InitializeComponentRegistryOnce(registry);
    snle::InitializeOnce(registry);
    ecs::FinalizeComponentRegistration(registry);
    const std::vector<entt::id_type> ids = testing::StorageIds(registry);
    // As a vector comparison, this fixes the order of the six types as well as their presence.
    EXPECT_EQ(ids,
              (std::vector<entt::id_type>{
                  entt::type_id<CActorSnle>().hash(), entt::type_id<CCompoundConstraintSnle>().hash(),
                  entt::type_id<CIslandContactSnle>().hash(), entt::type_id<CSkinnedContactSnle>().hash(),
                  entt::type_id<CSkinnedInteractionSnle>().hash(), entt::type_id<CSoftSkinnedUnposedSnle>().hash()}));
    for (const ecs::ComponentTypeInfo& record : ecs::GetAllComponentTypes(registry)) {
        // The record name is added to the message because the loop would otherwise not tell which
        // type had gained a description.
        EXPECT_EQ(record.reflectionInfo, nullptr) << record.name;
    }
}

} // namespace
} // namespace tarvo
