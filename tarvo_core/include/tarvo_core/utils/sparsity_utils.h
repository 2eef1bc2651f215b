#pragma once

#include <optional>
#include <vector>

#include "tarvo_core/export.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/graph.h"
#include "tarvo_core/utils/local2global_map.h"
#include "tarvo_core/utils/nd_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Sparsity patterns: which columns each row of an operator couples with, built before the operator
// is assembled. Except for the dense pattern and the coordinate appender, every builder sorts and
// deduplicates each row and packs the rows into a graph on the default allocator. No builder adds
// a diagonal of its own. numRowsOpt, when given, is the row count of the graph (it must cover the
// input; rows beyond the input are empty).

// The coupling pattern of an assembled element operator: every pair of indices that share an
// element couples both ways. Rows up to the end of the map's global range; rows that no element
// touches are empty.
TARVO_CORE_API Graph<int, int, DynamicArray> MakeSparsityGraph(const Local2GlobalMap& map,
                                                               std::optional<int> numRowsOpt = std::nullopt);

// The same pattern, built in a reusable workspace: M's rows are preallocated to the width of
// M[0] (rows are added when M is too short) and keep the written, sorted rows for the next call.
// A row must stay below the width (asserted). An empty workspace gives a graph without rows.
TARVO_CORE_API Graph<int, int, DynamicArray> MakeSparsityGraph(const Local2GlobalMap& map,
                                                               std::vector<std::vector<int>>& M,
                                                               std::optional<int> numRowsOpt = std::nullopt);

// The given rows, sorted and deduplicated in place, packed.
TARVO_CORE_API Graph<int, int, DynamicArray> MakeSparsityGraph(std::vector<std::vector<int>>&& M,
                                                               std::optional<int> numRowsOpt = std::nullopt);

// Row r lists the columns of every (r, column) pair.
TARVO_CORE_API Graph<int, int, DynamicArray> MakeSparsityGraph(std::vector<NdArray<int, 2>> coordinates,
                                                               std::optional<int> numRowsOpt = std::nullopt);

// Every row lists every column; no rows at all when rows is below 1.
TARVO_CORE_API Graph<int, int, DynamicArray> MakeDenseSparsityGraph(int rows, int cols);

// Appends (offset + i, offset + t) for every edge i -> t of the graph, in row and stored order.
TARVO_CORE_API void AppendNonZeroCoordinates(std::vector<NdArray<int, 2>>& coordinates,
                                             const Graph<int, int, DynamicArray>& graph, int offset);

// Elimination of fixed degrees of freedom in place. Row and column lists hold global indices;
// index x addresses local row (column) x + offset, and shifted indices outside the matrix are
// skipped. Patterns never change: eliminated entries stay stored as 0. Lists must be free of
// repeats (distinct tasks write distinct rows or columns).

// Zeroes the listed rows; where diagonalValue is not 0 and the row stores its diagonal, that entry
// becomes diagonalValue.
TARVO_CORE_API void SetZeroOnRows(const SparseMatrixView<real>& A, Span<int const> rows, int offset,
                                  float diagonalValue);
TARVO_CORE_API void SetZeroOnRows(const BlockSparseMatrixView<real, 3>& A, Span<int const> rows, int offset,
                                  float diagonalValue);
TARVO_CORE_API void SetZeroOnRows(const BlockSparseMatrixView<real, 4>& A, Span<int const> rows, int offset,
                                  float diagonalValue);
// Dense: the diagonal entry is written (also with 0) when the row has one.
TARVO_CORE_API void SetZeroOnRows(const DenseMatrixView& A, Span<int const> rows, int offset, float diagonalValue);
TARVO_CORE_API void SetZeroOnRows(const DenseVectorView& v, Span<int const> rows, int offset);
TARVO_CORE_API void SetZeroOnRows(const MatrixViewVariant& A, Span<int const> rows, int offset, float diagonalValue);

// Zeroes the listed columns, never writing a diagonal (eliminate columns first, then rows). With
// colValueIndices, the cached positions of the column entries in A's values, only those values are
// zeroed. Otherwise the sparse kinds find the entries through symmetricPair, a matrix of the same
// kind whose pattern is the transpose of A's (row j lists the rows of A that store column j).
TARVO_CORE_API void SetZeroOnCols(const SparseMatrixView<real>& A, Span<int const> cols, int offset,
                                  const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices);
TARVO_CORE_API void SetZeroOnCols(const BlockSparseMatrixView<real, 3>& A, Span<int const> cols, int offset,
                                  const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices);
TARVO_CORE_API void SetZeroOnCols(const BlockSparseMatrixView<real, 4>& A, Span<int const> cols, int offset,
                                  const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices);
TARVO_CORE_API void SetZeroOnCols(const DenseMatrixView& A, Span<int const> cols, int offset,
                                  const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices);
TARVO_CORE_API void SetZeroOnCols(const MatrixViewVariant& A, Span<int const> cols, int offset,
                                  const ConstMatrixViewVariant& symmetricPair, Span<int const> colValueIndices);

// An owning copy without zero entries (blockSize 1 or less) or zero blocks of blockSize x
// blockSize (rows in block rows of equal length). With blockSize 3 a block goes only when all nine
// values are +0.0 bit for bit; otherwise -0.0 counts as 0 and NaN stays.
TARVO_CORE_API SparseMatrix<float, int, int, DynamicArray> DuplicateAndPrune(const SparseMatrixView<real const>& matrix,
                                                                             int blockSize);

} // namespace tarvo
