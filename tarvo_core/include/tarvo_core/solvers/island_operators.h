#pragma once

// The linear operator of one island's Newton step, kept as blocks: one square diagonal block per
// actor, as the actor assembled it, plus interaction blocks that couple actors or add terms onto
// one actor's rows. Every block is a non-owning view; whoever builds the operator keeps the
// matrices alive and unchanged while the operator and anything built from it are in use.
//
// The operator is multiplied by vectors (over row ranges, for the parallel Krylov solvers), and
// condensed into one owning matrix for factorizing solvers and assembled preconditioners: a 3 x 3
// or 4 x 4 block matrix built block by block when every block is aligned to the block size, else
// the island's compressed rows, converted to blocks when they happen to have block structure.
// Assembled forms keep every stored entry, zeros included, add the entries that land on one place
// and produce ascending columns by merging, never by sorting.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/krylov/ldlt_prec.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/linear_algebra/utils/matrix_conversions.h"
#include "tarvo_core/solvers/actor_preconditioner.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// The four views a block of an island can be, in this order (code switches on the position):
// 3 x 3 blocks, 4 x 4 blocks, compressed rows, dense column-major.
template <typename T>
using AnyMatrixView = std::variant<BlockSparseMatrixView<T const, 3>, BlockSparseMatrixView<T const, 4>,
                                   SparseMatrixView<T const>, ConstDenseMatrixViewOf<T>>;

// The nonlinear problem's name for the read-only view of a residual derivative; it is the block
// type of the float island operator, and the same type as the engine's read-only view variant.
using DResidualView = AnyMatrixView<float>;
static_assert(std::is_same_v<DResidualView, ConstMatrixViewVariant>);

template <typename T>
using ConstDenseVectorViewOf = Matrix<T const, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;
template <typename T>
using DenseVectorViewOf = Matrix<T, -1, 1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;
template <typename T>
using DenseMatrixViewOf = Matrix<T, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View, 0>;

// Scalar rows, scalar columns and stored values (every entry of a dense view) of whichever view
// the variant holds; a variant holding none throws std::bad_variant_access.
template <typename T> TARVO_CORE_API int32_t GetNumRows(const AnyMatrixView<T>& matrix);
template <typename T> TARVO_CORE_API int32_t GetNumCols(const AnyMatrixView<T>& matrix);
template <typename T> TARVO_CORE_API int64_t GetNumStoredValues(const AnyMatrixView<T>& matrix);

// Rows [rowBegin, rowEnd) of y = A x (Assign) or y += A x (Add) for one block of any kind: y[i]
// receives row i of the block, x[k] is column k. Block kinds need both ends at multiples of their
// block size. Sparse kinds run their parallel range products, dense blocks the dense kernels on
// the calling thread.
template <details::DestOp Op, typename T>
TARVO_CORE_API void ApplyToRowRange(const AnyMatrixView<T>& matrix, const T* x, T* y, int32_t rowBegin, int32_t rowEnd);

// y = A x for a whole block of any kind; y must hold its rows, x its columns.
template <typename T>
void Apply(const AnyMatrixView<T>& matrix, const ConstDenseVectorViewOf<T>& x, const DenseVectorViewOf<T>& y) {
    ApplyToRowRange<details::DestOp::Assign, T>(matrix, x.Data(), y.Data(), 0, GetNumRows(matrix));
}

// One interaction block: its first row and column in the island, the block, and the block at the
// mirrored place (cOffset, rOffset) when the record is off the diagonal. The island assembly uses
// the pair to reach an off-diagonal block's columns; the operations here read `matrix` only.
template <typename Matrix, typename T> struct InteractionMatrixInfoImpl {
    int32_t rOffset = 0;
    int32_t cOffset = 0;
    Matrix matrix;
    std::optional<Matrix> symmetricPair;
};

// A compressed-row view whose row 0 and column 0 sit at (rOffset, cOffset) of a larger matrix.
template <typename T> struct OffsetSparseView {
    int32_t rOffset = 0;
    int32_t cOffset = 0;
    SparseMatrixView<T const> view;
};

// A block view placed the same way; both offsets are multiples of B.
template <typename T, int B> struct OffsetBlockView {
    int32_t rOffset = 0;
    int32_t cOffset = 0;
    BlockSparseMatrixView<T const, B> view;
};

// a + b as a new compressed-row matrix placed at (0, 0): rows up to the later end of the two,
// columns up to the further right one, entries on one place added as a's + b's, every other entry
// copied (stored zeros too). Columns ascend when both inputs' columns ascend.
template <typename T>
TARVO_CORE_API OwningSparseMatrixOf<T> AddOffsetSparse(const OffsetSparseView<T>& a, const OffsetSparseView<T>& b);

// The same for block matrices (B = 3, 4), whole blocks added entry by entry.
template <typename T, int B>
TARVO_CORE_API OwningBlockSparseMatrixOf<T, B> AddOffsetBlockSparse(const OffsetBlockView<T, B>& a,
                                                                    const OffsetBlockView<T, B>& b);

// The sum of many placed views at (0, 0), the same matrix and the same bits as adding them
// pairwise from left to right, ((v0 + v1) + v2) + ..., but in one merge over all of them: every
// entry on one place is summed in list order. No view gives an empty matrix (no row pointers),
// one view that view placed at its offsets. Columns of every input row must ascend strictly for
// the bits to match the pairwise fold.
template <typename T> TARVO_CORE_API OwningSparseMatrixOf<T> SumOffsetSparse(Span<const OffsetSparseView<T>> views);
template <typename T, int B>
TARVO_CORE_API OwningBlockSparseMatrixOf<T, B> SumOffsetBlockSparse(Span<const OffsetBlockView<T, B>> views);

// Appends in[k] + offset for every k to out, growing it once.
TARVO_CORE_API void AppendWithOffset(DynamicArray<int>& out, Span<int const> in, int32_t offset);

// Appends the rows [actorOffset, actorOffset + actor rows) of an island's compressed rows: the
// actor's diagonal block placed at (actorOffset, actorOffset) merged with the same rows of the
// interaction sum (already in island columns), coinciding entries as actor + interaction. The rows
// written so far must end exactly at actorOffset ("isize(outPointers) == actorOffset + 1").
template <typename T>
TARVO_CORE_API void AppendActorRows(int32_t actorOffset, const SparseMatrixView<T const>& actor,
                                    const SparseMatrixView<T const>& interactions, DynamicArray<int>& outPointers,
                                    DynamicArray<int>& outIndices, DynamicArray<T>& outValues);

// The same by block rows, for the block condensation: the actor's first block row (and column) is
// actorBlockRowOffset.
template <typename T, int B>
TARVO_CORE_API void AppendActorBlockRows(int32_t actorBlockRowOffset, const BlockSparseMatrixView<T const, B>& actor,
                                         const BlockSparseMatrixView<T const, B>& interactions,
                                         DynamicArray<int>& outPointers, DynamicArray<int>& outIndices,
                                         DynamicArray<T>& outValues);

// An island condensed into one owning matrix, in this order: 3 x 3 blocks, 4 x 4 blocks,
// compressed rows.
template <typename T>
using CondensedMatrix =
    std::variant<OwningBlockSparseMatrixOf<T, 3>, OwningBlockSparseMatrixOf<T, 4>, OwningSparseMatrixOf<T>>;

namespace details {

// One input row of a row merge: its n (block) columns, to be shifted by `shift`, and its values.
template <typename T> struct MergedRowRef {
    const int* cols = nullptr;
    const T* panel = nullptr;
    int32_t n = 0;
    int32_t shift = 0;
};

// A matrix placed at (rowStart, colShift) for a row merge, in (block) rows and columns.
template <typename T> struct PlacedRows {
    int32_t rowStart = 0;
    int32_t colShift = 0;
    int32_t rows = 0;
    int32_t cols = 0;
    const int* ptr = nullptr;
    const int* idx = nullptr;
    const T* values = nullptr;
};

// The lists one merge of placed rows works in, kept by a caller that merges again and again.
template <typename T> struct RowMergeScratch {
    std::vector<PlacedRows<T>> inputs;
    std::vector<int32_t> first;
    std::vector<int32_t> cursor;
    std::vector<MergedRowRef<T>> refs;
};

// What the compressed rows of a whole island are built in: kept with the operator, so that an
// operator refilled with blocks of the same patterns builds them without allocating.
template <typename T> struct FullMatrixScratch {
    RowMergeScratch<T> merge;
    std::vector<OffsetSparseView<T>> placed;
    // The compressed rows of the interaction blocks that are not compressed rows, by position.
    std::vector<OwningSparseMatrixOf<T>> interactionRows;
    // The compressed rows of the actor block being appended when it is not compressed rows.
    OwningSparseMatrixOf<T> actorRows;
    OwningSparseMatrixOf<T> interactionSum;
};

// A stored entry of an island's records, placed in the island.
struct PlacedEntry {
    int32_t row = 0;
    int32_t col = 0;
    double value = 0.0;
    // Its place in the order the records were read, which orders the sums on one place.
    int64_t order = 0;
};

// The solve of an island through its exactly solved blocks (a robot's recursion over its tree),
// with the small blocks (bodies resting on a robot) and the records reaching past one block (their
// contacts) eliminated: the coupling the records add among one exact block's rows is factored into
// its few directions, and those directions and the small blocks are eliminated through the exact
// solves into a small system solved in double (IslandOperators::SolveBlocksExactly). Kept with the
// operator, so that a steady island allocates nothing; a solve that finds it in use by another
// thread works in a copy of its own, which gives the same answer.
template <typename T> class CoupledExactSolve {
public:
    using ActorEntry = std::pair<int32_t, AnyMatrixView<T>>;
    using InteractionEntry = InteractionMatrixInfoImpl<AnyMatrixView<T>, T const>;
    using PreconditionerSlot = std::reference_wrapper<std::unique_ptr<ActorPreconditioner<T>>>;

    // The operator's lists, read for one solve.
    struct Island {
        const std::vector<ActorEntry>* actors = nullptr;
        const std::vector<InteractionEntry>* records = nullptr;
        const std::vector<PreconditionerSlot>* preconditioners = nullptr;
        int32_t rows = 0;
    };
    // Declined: the blocks do not allow the exact solve (out untouched, the caller iterates).
    // NoDirection: more than the elimination takes, its system singular, or its answer no
    // descent direction: no direction to trust (out untouched, the caller fails the solve).
    enum class Outcome { Solved, Declined, NoDirection };

    Outcome Solve(const Island& island, const T* rhs, T* out);

private:
    // A flag taken by the solve working in this object; copies and moves start free.
    struct InUse {
        InUse() = default;
        InUse(const InUse&) {}
        InUse& operator=(const InUse&) { return *this; }
        std::atomic<bool> taken{false};
    };

    Outcome Run(const Island& island, const T* rhs, T* out);
    // Marks the exactly solved blocks; false when the operator has no preconditioner slots.
    bool MarkExactBlocks();
    void IndexRowActors();
    // The actor whose block holds rows [offset, offset + size), -1 when none does. An empty range
    // lies in the block holding its start (the last block at the island's end).
    int32_t ActorOfRows(int32_t offset, int32_t size) const;
    // Each record's actor when it lies inside one block, else -1; false when a record starts
    // before the island.
    bool FindRecordActors();
    bool PrepareExactBlocks();
    void ApplyExactBlocks(const T* in, T* result) const;
    // The same in double; false when a block's solve is not held in double.
    bool ApplyExactBlocksInDouble(const double* in, double* result) const;
    // result = the exact blocks' solve of in over the exactly solved rows (0 on the small rows),
    // in double where every block allows it.
    void SolveExactRows(const double* in, double* result);
    Outcome Eliminate(const T* rhs, T* out);
    void IndexSmallRows();
    // Sorts the small blocks' and the records' entries into the small block, the coupling and the
    // terms between; false when a record couples two exactly solved blocks.
    bool PlaceEntries();
    void Place(int32_t row, int32_t col, T value);
    // Sums the coupling's entries per place; false when it is not the symmetric kind factored.
    bool SumCoupling();
    Outcome FactorCoupling();
    // What is left of coupled row i's diagonal entry, as a share of the entry.
    double Share(int32_t i) const;
    int32_t NextPivot() const;
    void AddFactorDirection(int32_t p);
    // Whether the factor holds the coupling to its rounding; sums each row's bound of what it
    // leaves out.
    bool CheckFactor();
    // Folds into each exact block a diagonal that bounds what its coupling's factor leaves out;
    // false when a block cannot take it.
    bool KeepCouplingRemainder();
    void SolveEliminatedColumns(const T* rhs);
    double AlongFactor(int32_t p, const double* v) const;
    void BuildSchurSystem(const T* rhs);
    // The robots' answers from the Schur system's; false, out untouched, when the answer points
    // against the right-hand side (no descent direction of the step's definite matrix).
    bool SubstituteBack(const T* rhs, T* out);

    Island _island;
    InUse _inUse;
    int32_t _smallDofs = 0;
    int32_t _largestExact = 0;
    bool _anyReachingPast = false;
    bool _crossesExactBlocks = false;
    int32_t _rank = 0;
    double _largestDiagonal = 0.0;
    // Per actor: solved exactly, holds records of its own. Per record: its actor (-1: reaching past).
    std::vector<char> _exact;
    std::vector<char> _withRecords;
    std::vector<int32_t> _recordActor;
    std::vector<InteractionEntry> _ownRecords;
    // Per island row: its actor, its place among the small rows (-1 for an exactly solved row)
    // and its place among the rows the exact blocks' coupling terms meet (-1 for none).
    std::vector<int32_t> _rowActor;
    std::vector<int32_t> _smallPlace;
    std::vector<int32_t> _coupledPlace;
    std::vector<int32_t> _smallRows;
    std::vector<int32_t> _coupledRows;
    std::vector<int32_t> _coupledStart;
    std::vector<char> _chosen;
    // Entries of records reaching past one block: among the rows of one exactly solved block,
    // from exactly solved rows to small columns, and from small rows to exactly solved columns.
    std::vector<PlacedEntry> _coupling;
    std::vector<PlacedEntry> _exactToSmall;
    std::vector<PlacedEntry> _smallToExact;
    // The small rows' block (m x m), the coupling's factor U (coupled rows x rank) and pivots D.
    std::vector<double> _smallBlock;
    std::vector<double> _diagonal;
    std::vector<double> _remaining;
    std::vector<double> _factor;
    std::vector<double> _pivots;
    std::vector<double> _pivotColumn;
    // Per coupled row: the root of its diagonal entry, that of its remainder's times it, what the
    // rows the coupling does not store there add of those, and the diagonal that bounds what the
    // factor leaves out; the records that hand each exact block its own records and that diagonal.
    std::vector<double> _rowScale;
    std::vector<double> _remainderRoot;
    std::vector<double> _unstoredRoots;
    std::vector<double> _remainderBound;
    struct BoundedBlock {
        size_t actor;
        size_t ptr;
        size_t entry;
    };
    std::vector<BoundedBlock> _boundedBlocks;
    std::vector<InteractionEntry> _withRemainder;
    std::vector<int> _boundPtr;
    std::vector<int> _boundIdx;
    std::vector<T> _boundValues;
    // The exact solves of the eliminated columns (island rows each) and of the right-hand side.
    std::vector<double> _solved;
    std::vector<double> _solvedRhs;
    std::vector<double> _schur;
    std::vector<double> _reduced;
    std::vector<double> _columnScale;
    std::vector<double> _substituted;
    std::vector<T> _in;
    std::vector<T> _result;
    std::vector<double> _inDouble;
    std::vector<double> _resultDouble;
};

} // namespace details

template <typename T> class TARVO_CORE_API IslandOperators {
public:
    // An actor's first row (and column) in the island, and its square diagonal block.
    using ActorEntry = std::pair<int32_t, AnyMatrixView<T>>;
    using InteractionEntry = InteractionMatrixInfoImpl<AnyMatrixView<T>, T const>;
    // The actors' preconditioner slots live in the actors' solver state and outlive the operator.
    using PreconditionerSlot = std::reference_wrapper<std::unique_ptr<ActorPreconditioner<T>>>;

    // Actors sorted by offset, tiling the rows from 0 without gap or overlap; interaction blocks
    // inside the square of the island; one preconditioner slot and one hint per actor, or none.
    // Nothing is checked and no matrix value is copied.
    IslandOperators(std::vector<ActorEntry> actorMatrices, std::vector<InteractionEntry> interactionMatrices,
                    std::vector<PreconditionerSlot> actorPreconditioners,
                    std::vector<std::optional<PreconditionerType>> actorPreconditionerTypeHints);
    // The operator without actors.
    IslandOperators() = default;

    // Empties the operator and has fill(actors, interactions, slots, hints) append the new lists,
    // which must meet the constructor's conditions: the same operator as the constructor makes of
    // them, in storage kept from the last refill, so that one kept across Newton iterations
    // allocates nothing once its lists have grown.
    template <typename Fill> void Refill(Fill&& fill) {
        _actorMatrices.clear();
        _interactionMatrices.clear();
        _actorPreconditioners.clear();
        _actorPreconditionerTypeHints.clear();
        _applyRowSplits.clear();
        fill(_actorMatrices, _interactionMatrices, _actorPreconditioners, _actorPreconditionerTypeHints);
        IndexDirectDense();
        MakeCoupledExactSolve();
    }

    // The last actor's offset plus its block's rows (columns); 0 without actors. Interaction
    // blocks never change the size.
    int32_t Rows() const;
    int32_t Cols() const;

    const std::vector<ActorEntry>& GetActorMatrices() const { return _actorMatrices; }
    const std::vector<InteractionEntry>& GetInteractionMatrices() const { return _interactionMatrices; }

    // y[rowBegin, rowEnd) = (A x)[rowBegin, rowEnd): every actor block meeting the range assigns
    // its rows there, then every interaction block meeting it adds its rows, in list order (an
    // interaction added first would be overwritten). A range that ends inside a block row of a
    // block-sparse block trips that block's alignment assertion. x holds Cols() entries.
    void ApplyToRowRange(const ConstDenseVectorViewOf<T>& x, const DenseVectorViewOf<T>& y, int32_t rowBegin,
                         int32_t rowEnd) const;

    // y = A x over all rows; nothing for an operator without rows. The rows are cut into ranges
    // run as one parallel loop ("IslandOperatorsApply"), each range in local single-threaded
    // mode. The first call chooses the ranges and keeps them: one per 25000 stored values, at most
    // two per worker plus two (two without a scheduler), at most one per row. Every row is
    // computed the same way whatever the cut, so the cut never changes a bit of the result. The
    // first call must not race another call on the same operator.
    void Apply(const ConstDenseVectorViewOf<T>& x, const DenseVectorViewOf<T>& y) const;

    // Y = A X for a block of columns (column-major, leading dimension the rows of each view) in
    // one parallel loop over the same ranges: column j of Y is, to the bit, the vector product of
    // column j of X. X holds Cols() rows, Y Rows(); Y's column count is the count multiplied.
    void Apply(const ConstDenseMatrixViewOf<T>& x, const DenseMatrixViewOf<T>& y) const;
    // Tells the Krylov methods that a block of columns is multiplied in one call.
    static constexpr bool kAppliesColumnBlocks = true;

    // numWorkers + 1 non-decreasing row bounds, the last Rows(), cutting the rows into nearly
    // equal contiguous ranges. Each bound but the last lies in the actor block holding its
    // target row i * Rows() / numWorkers, moved down to a multiple, counted from the block's
    // offset, of the least common multiple of the block's block size and that of the first
    // block-sparse interaction block: a range of these bounds never cuts a block row of the
    // actor's own block or of such an interaction block. numWorkers is at least 1.
    std::vector<int32_t> PartitionRows(int32_t numWorkers) const;

    // The whole operator as one compressed-row matrix: every actor block at (offset, offset) and
    // every interaction block at (rOffset, cOffset), coinciding entries summed (the interaction
    // blocks first, in list order, then the actor's value added), stored zeros kept. Dense blocks
    // are read in their own orientation. Interaction entries in rows no actor covers are dropped.
    OwningSparseMatrixOf<T> FullSparseMatrix() const;
    // The same into `out`, its arrays and the operator's scratch reused: no allocation once they
    // have grown to the patterns. Must not race another call on the same operator.
    void FullSparseMatrixInto(OwningSparseMatrixOf<T>& out) const;

    // The operator as one owning matrix of the most compact kind its blocks allow: 3 x 3 blocks,
    // else 4 x 4 blocks, built block by block when every block is aligned; otherwise the full
    // compressed rows, converted to blocks when they have block structure, else as they are.
    CondensedMatrix<T> CondenseFullMatrix() const;
    // The same into `out`: when the result is compressed rows and `out` holds compressed rows, its
    // arrays are reused. Must not race another call on the same operator.
    void CondenseFullMatrixInto(CondensedMatrix<T>& out) const;

    // Whether every block can be condensed block by block with block size B: interaction offsets
    // are multiples of B, block views have block size B, compressed-row views have block
    // structure, dense views whole blocks. A variant holding nothing gives false.
    template <int B> bool IsBlockAligned() const;

    // The block-by-block condensation; the empty block matrix (no row pointers) when the rows are
    // not a multiple of B or the blocks are not aligned.
    template <int B> OwningBlockSparseMatrixOf<T, B> CondenseToBlockSparse() const;

    // Creates every missing actor preconditioner (the actor's hint, else the default of its block's
    // kind: BlockJacobi for block views, Jacobi for compressed rows, SymInverse for dense blocks),
    // refreshes every existing one, one task per actor ("PerActorPrecUpdate"), and returns the
    // island's preconditioner over all of them. An existing preconditioner keeps its kind.
    PerActorPrec<T> MakePerActorPrec() const;

    // The same refresh into an existing island preconditioner: its slots are rewritten in place.
    void UpdatePerActorPrec(PerActorPrec<T>& prec) const;

    // When every actor's preconditioner makes its Apply the exact solve of its block and the
    // records inside it (PrepareExactSolve) and every interaction record lies inside one actor's
    // block: out = those solves of rhs, and true. An island with an exactly solved block of more
    // than kLargestIteratedBlock rows may also hold other blocks of at most kLargestEliminatedDofs
    // dofs in all, and records reaching past one block, as long as none couples two exactly
    // solved blocks and what they add among one exact block's rows has at most
    // kLargestEliminatedDofs directions (a contact on a few of a robot's links): those are
    // eliminated through the exact solves in double. Otherwise false, out untouched. When such an
    // island holds more than the elimination takes (more small dofs or directions), its
    // eliminated system is singular or its answer points against rhs (the step's matrix is
    // definite), `noDirection` (when given) is set: no iteration over the
    // long block's single-precision matrix gives a direction its rounding leaves right, so the
    // caller fails the solve.
    bool SolveBlocksExactly(const T* rhs, T* out, bool* noDirection = nullptr) const;
    static constexpr int32_t kLargestIteratedBlock = 50;
    // Sixty-four bodies of six dofs resting on a robot; as many contact directions on it.
    static constexpr int32_t kLargestEliminatedDofs = 384;

private:
    // The cached ranges of the parallel products, chosen on first use.
    const std::vector<int32_t>& ApplyRowSplits() const;
    // PartitionRows into bounds, reusing its storage.
    void PartitionRowsInto(int32_t numWorkers, std::vector<int32_t>& bounds) const;
    // The full compressed rows into `out`, built in `scratch`.
    void BuildFullSparseMatrix(OwningSparseMatrixOf<T>& out, details::FullMatrixScratch<T>& scratch) const;
    // Fills _directDense from the actor list.
    void IndexDirectDense();
    // Makes _coupledExactSolve once, before any solve can read it from another thread.
    void MakeCoupledExactSolve();
    // Creates or refreshes every actor preconditioner; false when the slots are not set.
    bool UpdateActorPreconditioners() const;
    // The island preconditioner's slots over the actor preconditioners, appended to slots.
    void AppendPerActorSlots(std::vector<typename PerActorPrec<T>::Slot>& slots) const;

    std::vector<ActorEntry> _actorMatrices;
    std::vector<InteractionEntry> _interactionMatrices;
    std::vector<PreconditionerSlot> _actorPreconditioners;
    std::vector<std::optional<PreconditionerType>> _actorPreconditionerTypeHints;
    // The row partition of the parallel product, made by its first call: the row starts of its
    // ranges and, last, Rows(); empty until then.
    mutable std::vector<int32_t> _applyRowSplits;
    // Per actor block of a float operator, in list order (empty for double): its storage when
    // the block is a dense matrix (a rigid body's 6 x 6), else null. The product multiplies those straight from here:
    // reaching a small one through the block variant cost more than the product.
    struct DirectDenseBlock {
        const T* values = nullptr;
        int32_t rows = 0;
        int32_t cols = 0;
    };
    std::vector<DirectDenseBlock> _directDense;
    // Reused by FullSparseMatrixInto from call to call; only valid during one call.
    mutable details::FullMatrixScratch<T> _fullScratch;
    // SolveBlocksExactly's elimination and what it works in, made with the operator's lists (null
    // in an operator without them); held apart so that moving the operator between solves moves
    // one pointer.
    mutable std::unique_ptr<details::CoupledExactSolve<T>> _coupledExactSolve;
};

extern template class IslandOperators<float>;
extern template class IslandOperators<double>;

// What an actor preconditioner is built or refreshed from: the actor's offset in the island, its
// block and the island's interaction records (each kind folds in those that touch its actor). The
// pointers are valid for one call only; a preconditioner copies what it needs.
template <typename T> struct ActorMatrixInfo {
    int32_t actorOffset = 0;
    const AnyMatrixView<T>* actorMatrix = nullptr;
    const std::vector<InteractionMatrixInfoImpl<AnyMatrixView<T>, T const>>* interactionMatrices = nullptr;
};

// The actor's block plus every interaction record on its diagonal, as one dense matrix, inverted
// (a singular block gives the zero inverse after the singular message). A record that overlaps the
// actor must sit on the diagonal and be square ("Unsupported interaction matrix layout."; it is left
// out when the handler lets the call go on).
template <typename T> class TARVO_CORE_API SymInverseActorPrec final : public ActorPreconditioner<T> {
public:
    using typename ActorPreconditioner<T>::ConstVector;
    using typename ActorPreconditioner<T>::Vector;

    // reportedType is what GetType answers: SymInverse, or the kind this one stands in for.
    explicit SymInverseActorPrec(const ActorMatrixInfo<T>& info,
                                 PreconditionerType reportedType = PreconditionerType::SymInverse);

    void Apply(const ConstVector& in, const Vector& out) const override;
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const override;
    void Update(const ActorMatrixInfo<T>& info) override;
    PreconditionerType GetType() const override { return _reportedType; }

    const Matrix<T, -1, -1>& InverseMatrix() const { return _prec.InverseMatrix(); }
    const Matrix<T, -1, -1>* DenseInverse() const override { return &_prec.InverseMatrix(); }
    // A singular block leaves the zero inverse, which gives no direction.
    bool FactorFailed() const override { return _failed; }

private:
    krylov::SymInversePrec<T> _prec;
    PreconditionerType _reportedType;
    bool _failed = false;
};

// The stand-in for a kind the actor's block does not allow or this build does not have: the
// identity, reporting the kind that was asked for so that later refreshes keep agreeing with the
// actor's hint.
template <typename T> class TARVO_CORE_API IdentityActorPrec final : public ActorPreconditioner<T> {
public:
    using typename ActorPreconditioner<T>::ConstVector;
    using typename ActorPreconditioner<T>::Vector;

    explicit IdentityActorPrec(PreconditionerType requested) : _requested(requested) {}

    void Apply(const ConstVector& in, const Vector& out) const override;
    void Apply(const ConstVector& in, const Vector& out, const krylov::ConcurrentSolveData& range) const override;
    void Update(const ActorMatrixInfo<T>&) override {}
    PreconditionerType GetType() const override { return _requested; }

private:
    PreconditionerType _requested;
};

// The actor preconditioner of `type` for the block in info (actor_block_preconditioners.h):
// Jacobi and SymInverse on every kind of block, BlockJacobi of the block size on block views,
// AMG and ColoredSSOR on 3 x 3 block views, ILU0 on 4 x 4 block views, in float and double alike.
// A kind the block's kind does not allow, and any other type number, is reported through the
// assertion handler with its message; it then logs once at Error and gives the identity, except on
// dense blocks, which get SymInverse. Never null.
template <typename T>
TARVO_CORE_API std::unique_ptr<ActorPreconditioner<T>> CreateActorPreconditioner(PreconditionerType type,
                                                                                 const ActorMatrixInfo<T>& info);

} // namespace tarvo
