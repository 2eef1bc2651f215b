#pragma once

// Memory layouts of the multifrontal factorisation, in scalars (a front of w block columns and r
// block rows has rows = N r and cols = N w):
//
// Factor (LMatrix<T, B>): each front's pivot columns as a lower trapezoid cut into panels of B
// columns. Panel p holds columns pB .. min((p + 1) B, cols) - 1 and rows pB .. rows - 1,
// column-major with leading dimension rows - pB; panels lie back to back, panel p starting
// pB rows - (B^2 / 2) p (p - 1) elements after the front's first one. A front stores
// rows cols - B q s - (B^2 / 2) q (q - 1) elements with q = cols / B and s = cols mod B.
//
// Update matrix of dimension u (the lower triangle of a symmetric u x u matrix): tile 0 is
// w0 = ((u - 1) mod B) + 1 columns wide with all u rows, every further tile B wide with as many
// rows fewer as the tile before was wide, each column-major with its row count as leading
// dimension, back to back, the last one ending exactly at the anchor address E. Storage
// u (u mod B) + B^2 q (q + 1) / 2 with q = u / B; tile 0 starts u w0 + (B^2 / 2) m (m - 1) before
// E, m the tile count. The bottom-right corner of every update matrix sits right below its anchor.
//
// The walks below hand out a front's panels and an update matrix's tiles or node column groups
// one at a time. They are plain iterator objects: they compute positions only, allocate nothing
// and cannot fail.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "tarvo_core/linear_algebra/sparse_direct/elimination_tree.h"
#include "tarvo_core/linear_algebra/sparse_direct/frontal_organizer.h"
#include "tarvo_core/utils/dynamic_array.h"
#include "tarvo_core/utils/span.h"

namespace tarvo {

// Where one front lives in the factor's values.
struct FrontBlock {
    size_t offset = 0;
    size_t rows = 0;
    size_t cols = 0;
};

// Elements a front's panels take.
constexpr size_t FrontStorageSize(size_t rows, size_t cols, size_t B) {
    const size_t q = cols / B;
    const size_t s = cols % B;
    return rows * cols - B * q * s - (B * B / 2) * q * (q - (q > 0 ? 1 : 0));
}

// Elements an update matrix of dimension u takes.
constexpr size_t UpdateStorageSize(size_t u, size_t B) {
    const size_t q = u / B;
    return u * (u % B) + B * B * q * (q + 1) / 2;
}

// The factor: every front's pivot columns in B-wide panels, in front order, then a closing record
// {total size, 0, 0}. The values are not initialised by the constructor; a factorisation clears
// them first.
template <typename T, size_t B> class LMatrix {
public:
    LMatrix(const SymbolicEliminationTree& tree, size_t blockSize) {
        const int nf = tree.NumFronts();
        _fronts.Reserve(static_cast<size_t>(nf) + 1);
        size_t offset = 0;
        for (int s = 0; s < nf; ++s) {
            const size_t rows = blockSize * static_cast<size_t>(tree._frontSizes[s]);
            const size_t cols = blockSize * static_cast<size_t>(tree.FrontWidth(s));
            _fronts.push_back(FrontBlock{offset, rows, cols});
            offset += FrontStorageSize(rows, cols, B);
        }
        _fronts.push_back(FrontBlock{offset, 0, 0});
        _size = offset;
        _data = new T[_size];
    }
    ~LMatrix() { delete[] _data; }
    LMatrix(const LMatrix&) = delete;
    LMatrix& operator=(const LMatrix&) = delete;

    int NumFronts() const { return static_cast<int>(_fronts.size()) - 1; }

    DynamicArray<FrontBlock> _fronts;
    size_t _size = 0;
    T* _data = nullptr;
};

// A front's pivot columns in the factor.
template <typename T> struct FrontView {
    T* data = nullptr;
    size_t rows = 0;
    size_t cols = 0;
    size_t firstWidth = 0; // min(cols, B)
};

// An update matrix anchored at its end.
template <typename T> struct UpdateView {
    bool forward = false; // always false: anchored at the end
    T* anchor = nullptr;
    size_t dim = 0;
    size_t tileCount = 0;  // ceil(dim / B)
    size_t firstWidth = 0; // ((dim + B - 1) mod B) + 1
};

// One panel of a front or one tile of an update matrix: column-major, leading dimension rows.
template <typename T> struct Tile {
    size_t rows = 0;
    size_t cols = 0;
    T* data = nullptr;
};

template <typename T, size_t B> FrontView<T> MakeFrontView(const LMatrix<T, B>& factor, int front) {
    const FrontBlock& block = factor._fronts[front];
    return {factor._data + block.offset, block.rows, block.cols, block.cols < B ? block.cols : B};
}

template <typename T, size_t B> UpdateView<T> MakeUpdateView(T* anchor, size_t dim) {
    return {false, anchor, dim, (dim + B - 1) / B, ((dim + B - 1) % B) + 1};
}

// Start of tile 0 of an update matrix.
template <typename T, size_t B> T* UpdateBegin(const UpdateView<T>& view) {
    const size_t m = view.tileCount;
    return view.anchor - view.dim * view.firstWidth - (B * B / 2) * m * (m - (m > 0 ? 1 : 0));
}

// The panels of a front in order.
template <typename T, size_t B> class PanelWalk {
public:
    explicit PanelWalk(const FrontView<T>& view) : _view(view) {}

    bool Next(Tile<T>& tile) {
        if (_done >= _view.cols) {
            return false;
        }
        if (_done == 0) {
            _next = _view.data;
        }
        const size_t width = _view.cols - _done < B ? _view.cols - _done : B;
        tile = {_view.rows - _done, width, _next};
        _next += (_view.rows - _done) * width;
        _done += width;
        return true;
    }

private:
    FrontView<T> _view;
    size_t _done = 0;
    T* _next = nullptr;
};

// The tiles of an update matrix in increasing tile order.
template <typename T, size_t B> class TileWalk {
public:
    explicit TileWalk(const UpdateView<T>& view) : _view(view) {}

    bool Next(Tile<T>& tile) {
        if (!_started) {
            _started = true;
            if (_view.dim == 0) {
                _rowsLeft = 0;
                return false;
            }
            const size_t m = _view.tileCount;
            _next = _view.anchor - (B * B / 2) * m * (m - 1);
            tile = {_view.dim, _view.firstWidth, _next - _view.dim * _view.firstWidth};
            _rowsLeft = _view.dim - _view.firstWidth;
            return true;
        }
        if (_rowsLeft == 0) {
            return false;
        }
        tile = {_rowsLeft, B, _next};
        _next += B * _rowsLeft;
        _rowsLeft -= B;
        return true;
    }

private:
    UpdateView<T> _view;
    bool _started = false;
    size_t _rowsLeft = 0;
    T* _next = nullptr;
};

// The walks over block columns of the factor and of update matrices are the panel and tile walks.
template <typename T, size_t B> using FrontBlockColumns = PanelWalk<T, B>;
template <typename T, size_t B> using UpdateBlockColumns = TileWalk<T, B>;

// One node column group: N scalar columns from the node's diagonal row down.
template <typename T> struct NodeColumns {
    int node = 0;
    int rows = 0; // stored rows from the diagonal row to the bottom
    int ld = 0;   // leading dimension of the tile that holds it
    T* data = nullptr;
};

// The node column groups (N scalar columns each) of an update matrix, in order. A group never
// straddles two tiles since N divides B and the tile widths.
template <int N, typename T, size_t B> class UpdateNodeColumns {
public:
    explicit UpdateNodeColumns(const UpdateView<T>& view)
        : _width(static_cast<int>(view.firstWidth)), _tileRows(static_cast<int>(view.dim)),
          _tile(view.dim > 0 ? UpdateBegin<T, B>(view) : nullptr) {}

    bool Next(NodeColumns<T>& out) {
        if (_tileRows < 1) {
            return false;
        }
        if (_started) {
            ++_node;
            _column += N;
            if (_column >= _width) {
                _tile += static_cast<size_t>(_width) * static_cast<size_t>(_tileRows);
                _tileRows -= _width;
                _width = static_cast<int>(B);
                _column = 0;
                if (_tileRows < 1) {
                    return false;
                }
            }
        }
        _started = true;
        out = {_node, _tileRows - _column, _tileRows,
               _tile + static_cast<size_t>(_column) * static_cast<size_t>(_tileRows) + _column};
        return true;
    }

    // After the rest of the current tile, from the current group's first column on, was packed
    // into columns of `rows` elements ending at the tile's end: the walk goes on over the packed
    // columns, and the following tiles are unchanged.
    void Repack(T* packedBegin, int rows) {
        const int columns = _width - _column;
        _tile = packedBegin;
        _tileRows = rows;
        _width = columns;
        _column = 0;
    }

    int TileColumns() const { return _width; }
    int ColumnInTile() const { return _column; }
    T* TileEnd() const { return _tile + static_cast<size_t>(_width) * static_cast<size_t>(_tileRows); }

private:
    int _width = 0;
    int _tileRows = 0;
    T* _tile = nullptr;
    int _column = 0;
    int _node = 0;
    bool _started = false;
};

// One update matrix on the factorisation's stack.
template <typename T> struct StackEntry {
    int front = -1;
    T* data = nullptr;
    size_t size = 0;
};

// The workspace of one subtree factorisation: a stack of update matrices growing downwards from
// the end of one buffer sized by the subtree root's peak, plus the caller's span for the root's
// update matrix.
template <typename T> struct UpdateStack {
    UpdateStack(const SymbolicEliminationTree& tree, const FrontalOrganizer& organizer, int rootFront,
                Span<T> callerSpan)
        : root(rootFront), rootSpan(callerSpan), capacity(organizer._frontCosts[rootFront].peakWorkspace),
          buffer(new T[capacity]), top(buffer.get() + capacity),
          parents(tree._parents.data(), tree._parents.size()),
          frontCosts(organizer._frontCosts.data(), organizer._frontCosts.size()) {
        entries.Reserve(static_cast<size_t>(tree._heights[rootFront]) + 2);
        entries.push_back(StackEntry<T>{-1, nullptr, 0});
    }

    int root = -1;
    Span<T> rootSpan;
    size_t capacity = 0;
    std::unique_ptr<T[]> buffer;
    T* top = nullptr;
    Span<const int> parents;
    Span<const FrontCost> frontCosts;
    DynamicArray<StackEntry<T>> entries;
};

template <typename T> using SubtreeWorkspace = UpdateStack<T>;

} // namespace tarvo
