#include "tarvo_core/utils/index_groups.h"

#include <algorithm>
#include <variant>

#include "tarvo_core/utils/debug_inl.h"

namespace tarvo {

namespace {

// Whether position p of the list carries on the run open before it, of open entries so far.
bool ExtendsRun(Span<int const> indices, int p, int32_t open, bool cutAtThree) {
    return indices[p] == indices[p - 1] + 1 && !(cutAtThree && open == 3);
}

} // namespace

int32_t CountIndexGroups(Span<int const> indices, bool cutAtThree) {
    const int count = static_cast<int>(indices.size());
    if (count == 0) {
        return 0;
    }
    int32_t groups = 1;
    int32_t open = 1;
    for (int p = 1; p < count; ++p) {
        if (ExtendsRun(indices, p, open, cutAtThree)) {
            ++open;
        } else {
            ++groups;
            open = 1;
        }
    }
    return groups;
}

int32_t WriteIndexGroups(Span<int const> indices, bool cutAtThree, IndexGroup* out) {
    const int count = static_cast<int>(indices.size());
    if (count == 0) {
        return 0;
    }
    int32_t n = 0;
    IndexGroup open{0, indices[0], 1};
    for (int p = 1; p < count; ++p) {
        if (ExtendsRun(indices, p, open.count, cutAtThree)) {
            ++open.count;
        } else {
            out[n++] = open;
            open = IndexGroup{p, indices[p], 1};
        }
    }
    out[n++] = open;
    // Runs of an ascending list (a rigid body's dofs, a node's) are in order already; with equal
    // starts the sort's order is its own, so only strictly ascending runs skip it.
    bool ascending = true;
    for (int32_t g = 1; g < n && ascending; ++g) {
        ascending = out[g - 1].globalStart < out[g].globalStart;
    }
    if (!ascending) {
        std::sort(out, out + n, [](const IndexGroup& a, const IndexGroup& b) { return a.globalStart < b.globalStart; });
    }
    return n;
}

DynamicArray<IndexGroup> CreateIndexGroups(Span<int const> indices, bool cutAtThree, Allocator* allocator) {
    DynamicArray<IndexGroup> groups(allocator);
    if (indices.empty()) {
        return groups;
    }
    groups.Resize(indices.size());
    groups.Resize(static_cast<size_t>(WriteIndexGroups(indices, cutAtThree, groups.data())));
    return groups;
}

namespace {

// Where each column group's first (block) column sits in a sorted row: the first stored column
// not below globalStart / Div, one position per group, on the stack for up to several hundred
// groups. Rows of one pattern share their positions (they are relative to the row start), so a row
// of the previous row's length whose entries at the kept positions still name the groups' columns
// reuses them; any other row searches again, each search continuing where the last ended.
template <int Div> class GroupPositions {
public:
    explicit GroupPositions(Span<IndexGroup const> colGroups) : _groups(colGroups), _count(colGroups.size()) {
        _positions = static_cast<int*>(_arena.Allocate(_count * sizeof(int), alignof(int)));
    }
    ~GroupPositions() { _arena.Deallocate(_positions, _count * sizeof(int), alignof(int)); }
    GroupPositions(const GroupPositions&) = delete;
    GroupPositions& operator=(const GroupPositions&) = delete;

    void Seek(const int* columns, int length) {
        if (length == _previousLength && StillValid(columns, length)) {
            return;
        }
        _previousLength = length;
        const int* cursor = columns;
        for (size_t c = 0; c < _count; ++c) {
            cursor = std::lower_bound(cursor, columns + length, _groups[c].globalStart / Div);
            _positions[c] = static_cast<int>(cursor - columns);
        }
    }

    int operator[](size_t c) const { return _positions[c]; }

private:
    bool StillValid(const int* columns, int length) const {
        for (size_t c = 0; c < _count; ++c) {
            const int k = _positions[c];
            if (k >= length || columns[k] != _groups[c].globalStart / Div) {
                return false;
            }
        }
        return true;
    }

    InlineFiloAllocator<2048> _arena;
    Span<IndexGroup const> _groups;
    size_t _count;
    int* _positions;
    int _previousLength = -1;
};

// The local matrix is never the sparse matrix's own storage, so the runs do not overlap.
template <int N> inline void AddFixedRun(float* __restrict dst, const float* __restrict src) {
    for (int k = 0; k < N; ++k) {
        dst[k] += src[k];
    }
}

// A rigid body's six dofs and a vertex's three are the common runs: with the length known the adds
// unroll into a few vector instructions in place of a counted loop.
inline void AddRun(float* dst, const float* src, int count) {
    switch (count) {
    case 3:
        AddFixedRun<3>(dst, src);
        return;
    case 6:
        AddFixedRun<6>(dst, src);
        return;
    default:
        break;
    }
    for (int k = 0; k < count; ++k) {
        dst[k] += src[k];
    }
}

constexpr const char* kNotStored = "Sub-block entry (%d, %d) is not stored in the sparse pattern";

template <int B>
void MatAddSubBlocksBlockSparse(const BlockSparseMatrixView<real, B>& A, Span<IndexGroup const> rowGroups,
                                Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local) {
    const size_t numColGroups = colGroups.size();
    if (rowGroups.empty() || numColGroups == 0) {
        return;
    }
    GroupPositions<B> positions(colGroups);
    const int* ptr = A._ptr.data();
    const int* idx = A._idx.data();
    float* values = A._v.data();
    const int numBlockRows = A.BlockRows();
    const int localCols = local.Cols();
    const float* localData = local.Data();

    for (const IndexGroup& rg : rowGroups) {
        int s = rg.globalStart;
        int localRow = rg.localStart;
        int remaining = rg.count;
        while (remaining > 0) {
            const int lr0 = s >= 0 ? s % B : 0;
            const int piece = std::min(B - lr0, remaining);
            const int br = s >= 0 ? s / B : -1;
            if (br < 0 || br >= numBlockRows) [[unlikely]] {
                TARVO_ASSERT_MSG(false, kNotStored, s, colGroups[0].globalStart);
                s += piece;
                localRow += piece;
                remaining -= piece;
                continue;
            }
            const int e = ptr[br];
            const int n = ptr[br + 1] - e;
            const int* blockCols = idx + e;
            positions.Seek(blockCols, n);
            float* strip = values + static_cast<int64_t>(e) * B * B;
            for (size_t c = 0; c < numColGroups; ++c) {
                const IndexGroup& cg = colGroups[c];
                if (cg.count <= 0) {
                    continue;
                }
                const int k = positions[c];
                const int lc0 = cg.globalStart >= 0 ? cg.globalStart % B : 0;
                const int blocksSpanned = (lc0 + cg.count - 1) / B;
                // The run may continue into the next stored blocks, which must be the next block
                // columns; with sorted rows checking the first and the last block covers them all.
                if (cg.globalStart < 0 || k + blocksSpanned >= n || blockCols[k] != cg.globalStart / B ||
                    blockCols[k + blocksSpanned] != cg.globalStart / B + blocksSpanned) [[unlikely]] {
                    TARVO_ASSERT_MSG(false, kNotStored, s, cg.globalStart);
                    continue;
                }
                const int stripColumn = B * k + lc0;
                for (int q = 0; q < piece; ++q) {
                    const int lr = lr0 + q;
                    float* dst = strip + static_cast<int64_t>(lr) * (B * n) + stripColumn;
                    const float* src = localData + static_cast<int64_t>(localRow + q) * localCols + cg.localStart;
                    AddRun(dst, src, cg.count);
                }
            }
            s += piece;
            localRow += piece;
            remaining -= piece;
        }
    }
}

} // namespace

void MatAddSubBlocks(const SparseMatrixView<real>& A, Span<IndexGroup const> rowGroups,
                     Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local) {
    const size_t numColGroups = colGroups.size();
    if (rowGroups.empty() || numColGroups == 0) {
        return;
    }
    GroupPositions<1> positions(colGroups);
    const int* ptr = A._ptr.data();
    const int* idx = A._idx.data();
    float* values = A._v.data();
    const int numRows = A.Rows();
    const int localCols = local.Cols();
    const float* localData = local.Data();

    for (const IndexGroup& rg : rowGroups) {
        for (int i = 0; i < rg.count; ++i) {
            const int r = rg.globalStart + i;
            if (r < 0 || r >= numRows) [[unlikely]] {
                TARVO_ASSERT_MSG(false, kNotStored, r, colGroups[0].globalStart);
                continue;
            }
            const int rowBegin = ptr[r];
            const int length = ptr[r + 1] - rowBegin;
            const int* columns = idx + rowBegin;
            positions.Seek(columns, length);
            const float* localRow = localData + static_cast<int64_t>(rg.localStart + i) * localCols;
            float* rowValues = values + rowBegin;
            for (size_t c = 0; c < numColGroups; ++c) {
                const IndexGroup& cg = colGroups[c];
                if (cg.count <= 0) {
                    continue;
                }
                const int p = positions[c];
                // Sorted rows without repeats store the whole run exactly when its first and last
                // columns sit count - 1 places apart.
                if (p + cg.count > length || columns[p] != cg.globalStart ||
                    columns[p + cg.count - 1] != cg.globalStart + cg.count - 1) [[unlikely]] {
                    TARVO_ASSERT_MSG(false, kNotStored, r, cg.globalStart);
                    continue;
                }
                AddRun(rowValues + p, localRow + cg.localStart, cg.count);
            }
        }
    }
}

void MatAddSubBlocks(const BlockSparseMatrixView<real, 3>& A, Span<IndexGroup const> rowGroups,
                     Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local) {
    MatAddSubBlocksBlockSparse<3>(A, rowGroups, colGroups, local);
}

void MatAddSubBlocks(const BlockSparseMatrixView<real, 4>& A, Span<IndexGroup const> rowGroups,
                     Span<IndexGroup const> colGroups, const ConstRowMajorMatrixView& local) {
    MatAddSubBlocksBlockSparse<4>(A, rowGroups, colGroups, local);
}

void MatAddSubBlocks(const DenseMatrixView& A, Span<IndexGroup const> rowGroups, Span<IndexGroup const> colGroups,
                     const ConstRowMajorMatrixView& local) {
    const int numRows = A.Rows();
    const int numCols = A.Cols();
    float* data = A.Data();
    const float* localData = local.Data();
    const int localCols = local.Cols();
    for (const IndexGroup& rg : rowGroups) {
        if (rg.count <= 0) {
            continue;
        }
        for (const IndexGroup& cg : colGroups) {
            if (cg.count <= 0) {
                continue;
            }
            if (rg.globalStart < 0 || rg.globalStart + rg.count > numRows || cg.globalStart < 0 ||
                cg.globalStart + cg.count > numCols) [[unlikely]] {
                TARVO_ASSERT_MSG(false, "Sub-block (%d, %d) lies outside the dense matrix", rg.globalStart,
                                 cg.globalStart);
                continue;
            }
            for (int j = 0; j < cg.count; ++j) {
                float* column = data + static_cast<int64_t>(cg.globalStart + j) * numRows + rg.globalStart;
                for (int i = 0; i < rg.count; ++i) {
                    column[i] += localData[static_cast<int64_t>(rg.localStart + i) * localCols + cg.localStart + j];
                }
            }
        }
    }
}

void MatAddSubBlocks(MatrixViewVariant& A, Span<IndexGroup const> rowGroups, Span<IndexGroup const> colGroups,
                     const ConstRowMajorMatrixView& local) {
    std::visit([&](const auto& view) { MatAddSubBlocks(view, rowGroups, colGroups, local); }, A);
}

} // namespace tarvo
