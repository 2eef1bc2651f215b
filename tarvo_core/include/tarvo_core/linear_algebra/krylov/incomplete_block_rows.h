#pragma once

// Incomplete LU and Cholesky factors over sparse operators, one code for compressed rows (B = 1)
// and block compressed rows of B x B blocks. The factor is a copy of the operator's (block)
// pattern in the block-row strip layout of BlockSparseMatrix: the blocks of block row r are B
// scalar rows of B n(r) values, so B = 1 is plain compressed rows. Columns ascend in every row
// (the copy sorts and sums repeats), which the eliminations and solves rely on.
//
// Fill is limited to the stored (block) pattern, widened by `level` rounds of a symbolic product
// with the operator's pattern; no value test drops an entry. The pivots of the LU factor are kept
// inverted beside it; the Cholesky factor holds R (A ~ R^T R) in the upper part of every block
// row with the reciprocals of its scalar pivots on the diagonal.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_operations.h"
#include "tarvo_core/linear_algebra/sparse_matrix.h"
#include "tarvo_core/utils/log.h"

namespace tarvo::krylov {

// One pivot step of the block incomplete Cholesky: the B scalar rows of the current block row,
// `stride` apart, each `len` entries long starting at the diagonal block (so entry j of row j is
// on the diagonal). Every pivot of the B x B Cholesky factor L of the diagonal block is computed
// and tested before anything is written: the first that is not a positive normal finite float
// returns its 1-based index and leaves the rows as they were. Otherwise the rows become
// L^-1 times themselves, the block's diagonal holds 1/l_jj, and 0 is returned.
template <int B> int32_t IncompleteCholeskyBlockPivot(float* rows, int32_t stride, int32_t len) {
    float l[B][B] = {};
    float inv[B] = {};
    for (int j = 0; j < B; ++j) {
        float pivot = rows[int64_t(j) * stride + j];
        for (int k = 0; k < j; ++k) {
            pivot = std::fma(-l[j][k], l[j][k], pivot);
        }
        if (!(pivot >= std::numeric_limits<float>::min() && pivot <= std::numeric_limits<float>::max())) {
            return j + 1;
        }
        const float root = std::sqrt(pivot);
        l[j][j] = root;
        inv[j] = 1.0f / root;
        for (int i = j + 1; i < B; ++i) {
            // The block is symmetric: a_ij is read from row i.
            float v = rows[int64_t(i) * stride + j];
            for (int k = 0; k < j; ++k) {
                v = std::fma(-l[i][k], l[j][k], v);
            }
            l[i][j] = v * inv[j];
        }
    }
    for (int j = 0; j < B; ++j) {
        float* row = rows + int64_t(j) * stride;
        for (int32_t e = 0; e < len; ++e) {
            float v = row[e];
            for (int k = 0; k < j; ++k) {
                v = std::fma(-l[j][k], rows[int64_t(k) * stride + e], v);
            }
            row[e] = v * inv[j];
        }
    }
    for (int j = 0; j < B; ++j) {
        rows[int64_t(j) * stride + j] = inv[j];
    }
    return 0;
}

} // namespace tarvo::krylov

namespace tarvo::krylov::incomplete_detail {

template <typename Op> struct SparseBlockSize { static constexpr int value = 1; };
template <typename T, int B, typename I, typename J, template <typename...> class S>
struct SparseBlockSize<BlockSparseMatrix<T, B, I, J, S>> {
    static constexpr int value = B;
};

// T is the factor's scalar; the incomplete Cholesky factor is float only.
template <int B, typename T = float> struct BlockRows {
    int32_t blockRows = 0;
    std::vector<int32_t> ptr;
    std::vector<int32_t> idx;
    std::vector<T> v;
    // Per block row: the first position whose column is >= r (the diagonal block when stored) and
    // the first position whose column is > r.
    std::vector<int32_t> lowerEnd;
    std::vector<int32_t> upperBegin;

    int64_t Stride(int32_t r) const { return int64_t(B) * (ptr[size_t(r) + 1] - ptr[size_t(r)]); }
    // Top-left value of the block at position e of block row r.
    T* At(int32_t r, int64_t e) { return v.data() + int64_t(ptr[size_t(r)]) * B * B + (e - ptr[size_t(r)]) * B; }
    const T* At(int32_t r, int64_t e) const {
        return v.data() + int64_t(ptr[size_t(r)]) * B * B + (e - ptr[size_t(r)]) * B;
    }
    bool HasDiagonal(int32_t r) const { return upperBegin[size_t(r)] > lowerEnd[size_t(r)]; }
};

// The number of blocks block row r of the operator stores, and the k-th of them row-major into out.
template <typename Op> int32_t BlockCount(const Op& A, int32_t r) {
    return int32_t(A._ptr[r + 1] - A._ptr[r]);
}
template <int B, typename Op, typename T> void ReadBlock(const Op& A, int32_t r, int32_t k, T* out) {
    if constexpr (B == 1) {
        out[0] = T(A._v[A._ptr[r] + k]);
    } else {
        for (int lr = 0; lr < B; ++lr) {
            for (int lc = 0; lc < B; ++lc) {
                out[lr * B + lc] = T(A.BlockValue(r, k, lr, lc));
            }
        }
    }
}

// A (block) pattern: row r lists the sorted columns idx[ptr[r] .. ptr[r + 1]).
struct Pattern {
    std::vector<int32_t> ptr{0};
    std::vector<int32_t> idx;

    // Appends `cols` as the next row, sorted and without repeats.
    void AddRow(std::vector<int32_t>& cols) {
        std::sort(cols.begin(), cols.end());
        cols.erase(std::unique(cols.begin(), cols.end()), cols.end());
        idx.insert(idx.end(), cols.begin(), cols.end());
        ptr.push_back(int32_t(idx.size()));
    }
};

template <typename Op> Pattern OperatorPattern(const Op& A, int32_t blockRows) {
    Pattern pattern;
    pattern.ptr.reserve(size_t(blockRows) + 1);
    pattern.idx.reserve(A._idx.size());
    std::vector<int32_t> cols;
    for (int32_t r = 0; r < blockRows; ++r) {
        cols.assign(A._idx.data() + A._ptr[r], A._idx.data() + A._ptr[r + 1]);
        pattern.AddRow(cols);
    }
    return pattern;
}

// One round of fill: row r gains every column of operator row c for every column c it holds.
inline Pattern WidenPattern(const Pattern& pattern, const Pattern& op) {
    Pattern widened;
    const int32_t opRows = int32_t(op.ptr.size()) - 1;
    std::vector<int32_t> cols;
    for (size_t r = 0; r + 1 < pattern.ptr.size(); ++r) {
        cols.assign(pattern.idx.data() + pattern.ptr[r], pattern.idx.data() + pattern.ptr[r + 1]);
        for (int32_t e = pattern.ptr[r]; e < pattern.ptr[r + 1]; ++e) {
            const int32_t c = pattern.idx[size_t(e)];
            if (c < opRows) {
                cols.insert(cols.end(), op.idx.data() + op.ptr[size_t(c)], op.idx.data() + op.ptr[size_t(c) + 1]);
            }
        }
        widened.AddRow(cols);
    }
    return widened;
}

// The factor's values anew from the operator's: zeros, then every stored block of A added into
// the factor block of its row and column (the factor's pattern holds A's).
template <int B, typename Op, typename T> void LoadBlockValues(const Op& A, BlockRows<B, T>& f) {
    f.v.assign(size_t(f.ptr.back()) * B * B, T(0));
    for (int32_t r = 0; r < f.blockRows; ++r) {
        const int32_t* begin = f.idx.data() + f.ptr[size_t(r)];
        const int32_t* end = f.idx.data() + f.ptr[size_t(r) + 1];
        const int64_t stride = f.Stride(r);
        for (int32_t k = 0; k < BlockCount(A, r); ++k) {
            const int32_t c = int32_t(A._idx[A._ptr[r] + k]);
            const int64_t e = std::lower_bound(begin, end, c) - f.idx.data();
            T block[B * B];
            ReadBlock<B>(A, r, k, block);
            T* dst = f.At(r, e);
            for (int lr = 0; lr < B; ++lr) {
                for (int lc = 0; lc < B; ++lc) {
                    dst[lr * stride + lc] += block[lr * B + lc];
                }
            }
        }
    }
}

// The factor's pattern (the operator's, widened `level` times) with the operator's values.
template <int B, typename T = float, typename Op> BlockRows<B, T> CopyBlockRows(const Op& A, int32_t level) {
    BlockRows<B, T> f;
    const int32_t nb = A.Rows() / B;
    f.blockRows = nb;
    Pattern pattern = OperatorPattern(A, nb);
    if (level > 0) {
        const Pattern op = pattern;
        for (int32_t round = 0; round < level; ++round) {
            pattern = WidenPattern(pattern, op);
        }
    }
    f.ptr = std::move(pattern.ptr);
    f.idx = std::move(pattern.idx);
    f.lowerEnd.resize(size_t(nb));
    f.upperBegin.resize(size_t(nb));
    for (int32_t r = 0; r < nb; ++r) {
        const int32_t* begin = f.idx.data() + f.ptr[size_t(r)];
        const int32_t* end = f.idx.data() + f.ptr[size_t(r) + 1];
        f.lowerEnd[size_t(r)] = int32_t(std::lower_bound(begin, end, r) - f.idx.data());
        f.upperBegin[size_t(r)] = int32_t(std::upper_bound(begin, end, r) - f.idx.data());
    }
    LoadBlockValues<B>(A, f);
    return f;
}

// acc(lr, lc) -= sum over m of a(lr, m) b(m, lc) with strided blocks (sign -1), or adds (sign 1).
template <int B, typename T>
void BlockMultiplyAdd(T* acc, int64_t accStride, const T* a, int64_t aStride, const T* b, int64_t bStride,
                      T sign) {
    for (int lr = 0; lr < B; ++lr) {
        for (int lc = 0; lc < B; ++lc) {
            T s = acc[lr * accStride + lc];
            for (int m = 0; m < B; ++m) {
                s = std::fma(sign * a[lr * aStride + m], b[m * bStride + lc], s);
            }
            acc[lr * accStride + lc] = s;
        }
    }
}

// ILU with zero fill beyond the pattern; relaxation w subtracts w times the dropped fill of a row
// from its diagonal block. Returns the pivot blocks inverted (row-major, zero after a stop).
// Into pivots kept from an earlier factorisation: after a stop, the rows from the failing one on
// keep what they held.
template <int B, typename T>
void FactorizeLuInto(BlockRows<B, T>& f, int32_t blockCols, T relaxation, std::vector<T>& invPivots) {
    const int32_t nb = f.blockRows;
    invPivots.resize(size_t(nb) * B * B, T(0));
    std::vector<int32_t> position(size_t(std::max(blockCols, nb)), -1);
    for (int32_t r = 0; r < nb; ++r) {
        const int64_t rowStride = f.Stride(r);
        for (int32_t e = f.ptr[size_t(r)]; e < f.ptr[size_t(r) + 1]; ++e) {
            position[size_t(f.idx[size_t(e)])] = e;
        }
        T dropped[B * B] = {};
        for (int32_t e = f.ptr[size_t(r)]; e < f.lowerEnd[size_t(r)]; ++e) {
            const int32_t i = f.idx[size_t(e)];
            T* lower = f.At(r, e);
            T l[B * B] = {};
            BlockMultiplyAdd<B>(l, B, lower, rowStride, &invPivots[size_t(i) * B * B], B, T(1));
            for (int lr = 0; lr < B; ++lr) {
                for (int lc = 0; lc < B; ++lc) {
                    lower[lr * rowStride + lc] = l[lr * B + lc];
                }
            }
            const int64_t pivotStride = f.Stride(i);
            for (int32_t g = f.upperBegin[size_t(i)]; g < f.ptr[size_t(i) + 1]; ++g) {
                const int32_t p = position[size_t(f.idx[size_t(g)])];
                if (p >= 0) {
                    BlockMultiplyAdd<B>(f.At(r, p), rowStride, l, B, f.At(i, g), pivotStride, -T(1));
                } else if (relaxation != T(0)) {
                    BlockMultiplyAdd<B>(dropped, B, l, B, f.At(i, g), pivotStride, T(1));
                }
            }
        }
        for (int32_t e = f.ptr[size_t(r)]; e < f.ptr[size_t(r) + 1]; ++e) {
            position[size_t(f.idx[size_t(e)])] = -1;
        }
        if (!f.HasDiagonal(r)) {
            if constexpr (B == 1) {
                TARVO_LOG_ERROR("Zero pivot at row %d.", int(r));
            } else {
                TARVO_LOG_ERROR("Zero pivot at block row %d.", int(r));
            }
            break;
        }
        T* diagonal = f.At(r, f.lowerEnd[size_t(r)]);
        T pivot[B * B];
        for (int lr = 0; lr < B; ++lr) {
            for (int lc = 0; lc < B; ++lc) {
                T d = diagonal[lr * rowStride + lc];
                if (relaxation != T(0)) {
                    d = std::fma(-relaxation, dropped[lr * B + lc], d);
                    diagonal[lr * rowStride + lc] = d;
                }
                pivot[lr * B + lc] = d;
            }
        }
        if constexpr (B == 1) {
            if (pivot[0] == T(0)) {
                TARVO_LOG_ERROR("Zero pivot at row %d.", int(r));
                break;
            }
            invPivots[size_t(r)] = T(1) / pivot[0];
        } else {
            details::InverseClosedForm<T>(pivot, B, &invPivots[size_t(r) * B * B]);
        }
    }
}

template <int B, typename T> std::vector<T> FactorizeLu(BlockRows<B, T>& f, int32_t blockCols, T relaxation) {
    std::vector<T> invPivots(size_t(f.blockRows) * B * B, T(0));
    FactorizeLuInto<B>(f, blockCols, relaxation, invPivots);
    return invPivots;
}

// out = (L U)^-1 in with the unit block-lower factor and the inverted pivots; in place allowed.
template <int B, typename T> void SolveLu(const BlockRows<B, T>& f, const std::vector<T>& invPivots, const T* in, T* out) {
    const int32_t nb = f.blockRows;
    std::copy(in, in + int64_t(nb) * B, out);
    for (int32_t r = 0; r < nb; ++r) {
        const int64_t stride = f.Stride(r);
        T* o = out + int64_t(r) * B;
        for (int32_t e = f.ptr[size_t(r)]; e < f.lowerEnd[size_t(r)]; ++e) {
            const T* a = f.At(r, e);
            const T* x = out + int64_t(f.idx[size_t(e)]) * B;
            for (int lr = 0; lr < B; ++lr) {
                T s = o[lr];
                for (int m = 0; m < B; ++m) {
                    s = std::fma(-a[lr * stride + m], x[m], s);
                }
                o[lr] = s;
            }
        }
    }
    for (int32_t r = nb - 1; r >= 0; --r) {
        const int64_t stride = f.Stride(r);
        T t[B] = {};
        std::copy(out + int64_t(r) * B, out + int64_t(r) * B + B, t);
        for (int32_t e = f.upperBegin[size_t(r)]; e < f.ptr[size_t(r) + 1]; ++e) {
            const T* a = f.At(r, e);
            const T* x = out + int64_t(f.idx[size_t(e)]) * B;
            for (int lr = 0; lr < B; ++lr) {
                for (int m = 0; m < B; ++m) {
                    t[lr] = std::fma(-a[lr * stride + m], x[m], t[lr]);
                }
            }
        }
        const T* inv = &invPivots[size_t(r) * B * B];
        for (int lr = 0; lr < B; ++lr) {
            T s = T(0);
            for (int m = 0; m < B; ++m) {
                s = std::fma(inv[lr * B + m], t[m], s);
            }
            out[int64_t(r) * B + lr] = s;
        }
    }
}

// shift times the mean of the scalar diagonal entries (a block row without a diagonal block adds
// 0), or the shift factor itself when it is not positive.
template <int B> float CholeskyShift(const BlockRows<B>& f, float shiftFactor) {
    if (!(shiftFactor > 0.0f) || f.blockRows == 0) {
        return shiftFactor;
    }
    float sum = 0.0f;
    for (int32_t r = 0; r < f.blockRows; ++r) {
        if (f.HasDiagonal(r)) {
            const float* d = f.At(r, f.lowerEnd[size_t(r)]);
            for (int l = 0; l < B; ++l) {
                sum += d[l * f.Stride(r) + l];
            }
        }
    }
    return shiftFactor * (sum / float(int64_t(B) * f.blockRows));
}

// Right-looking block IC: each pivot block through the block pivot step (every pivot a positive
// normal float), the rest of the block row scaled by it, then every stored block (i, j) with
// (k, i) and (k, j) stored loses R(k, i)^T R(k, j). A failed or missing pivot is logged and ends
// the elimination; the scalar diagonal entries of the block rows left are replaced by their
// reciprocals so that the solves still read a factor of the same shape.
template <int B> void FactorizeCholesky(BlockRows<B>& f, int32_t blockCols, float shift) {
    const int32_t nb = f.blockRows;
    if (shift > 0.0f) {
        for (int32_t r = 0; r < nb; ++r) {
            if (f.HasDiagonal(r)) {
                float* d = f.At(r, f.lowerEnd[size_t(r)]);
                for (int l = 0; l < B; ++l) {
                    d[l * f.Stride(r) + l] += shift;
                }
            }
        }
    }
    std::vector<int32_t> position(size_t(std::max(blockCols, nb)), -1);
    int32_t k = 0;
    for (; k < nb; ++k) {
        const int64_t stride = f.Stride(k);
        const int32_t d = f.lowerEnd[size_t(k)];
        const bool failed =
            !f.HasDiagonal(k) ||
            IncompleteCholeskyBlockPivot<B>(f.At(k, d), int32_t(stride), int32_t(B * (f.ptr[size_t(k) + 1] - d))) != 0;
        if (failed) {
            if constexpr (B == 1) {
                TARVO_LOG_ERROR("Non-positive pivot at position %d", int(k));
            } else {
                TARVO_LOG_ERROR("Non positive pivot at block %d", int(k));
            }
            break;
        }
        const int32_t end = f.ptr[size_t(k) + 1];
        for (int32_t e = f.upperBegin[size_t(k)]; e < end; ++e) {
            position[size_t(f.idx[size_t(e)])] = e;
        }
        const int32_t lastCol = end > f.upperBegin[size_t(k)] ? f.idx[size_t(end) - 1] : -1;
        for (int32_t e = f.upperBegin[size_t(k)]; e < end; ++e) {
            const int32_t i = f.idx[size_t(e)];
            const float* rki = f.At(k, e);
            float rkiT[B * B];
            for (int lr = 0; lr < B; ++lr) {
                for (int lc = 0; lc < B; ++lc) {
                    rkiT[lr * B + lc] = rki[lc * stride + lr];
                }
            }
            const int64_t rowStride = f.Stride(i);
            for (int32_t g = f.lowerEnd[size_t(i)]; g < f.ptr[size_t(i) + 1] && f.idx[size_t(g)] <= lastCol; ++g) {
                const int32_t p = position[size_t(f.idx[size_t(g)])];
                if (p >= 0) {
                    BlockMultiplyAdd<B>(f.At(i, g), rowStride, rkiT, B, f.At(k, p), stride, -1.0f);
                }
            }
        }
        for (int32_t e = f.upperBegin[size_t(k)]; e < end; ++e) {
            position[size_t(f.idx[size_t(e)])] = -1;
        }
    }
    for (; k < nb; ++k) {
        if (f.HasDiagonal(k)) {
            float* d = f.At(k, f.lowerEnd[size_t(k)]);
            for (int l = 0; l < B; ++l) {
                d[l * f.Stride(k) + l] = 1.0f / d[l * f.Stride(k) + l];
            }
        }
    }
}

// out = (R^T R)^-1 in: forward with R^T (each solved block row scattered into the rows right of
// it), backward with R; the diagonal blocks are read as upper triangles with reciprocal diagonals
// (a block row without one as the identity). In place allowed.
template <int B> void SolveCholesky(const BlockRows<B>& f, const float* in, float* out) {
    const int32_t nb = f.blockRows;
    std::copy(in, in + int64_t(nb) * B, out);
    for (int32_t k = 0; k < nb; ++k) {
        const int64_t stride = f.Stride(k);
        float* y = out + int64_t(k) * B;
        if (f.HasDiagonal(k)) {
            const float* d = f.At(k, f.lowerEnd[size_t(k)]);
            for (int lr = 0; lr < B; ++lr) {
                float s = y[lr];
                for (int m = 0; m < lr; ++m) {
                    s = std::fma(-d[m * stride + lr], y[m], s);
                }
                y[lr] = s * d[lr * stride + lr];
            }
        }
        for (int32_t e = f.upperBegin[size_t(k)]; e < f.ptr[size_t(k) + 1]; ++e) {
            const float* a = f.At(k, e);
            float* x = out + int64_t(f.idx[size_t(e)]) * B;
            for (int lc = 0; lc < B; ++lc) {
                float s = x[lc];
                for (int lr = 0; lr < B; ++lr) {
                    s = std::fma(-a[lr * stride + lc], y[lr], s);
                }
                x[lc] = s;
            }
        }
    }
    for (int32_t k = nb - 1; k >= 0; --k) {
        const int64_t stride = f.Stride(k);
        float* x = out + int64_t(k) * B;
        for (int32_t e = f.upperBegin[size_t(k)]; e < f.ptr[size_t(k) + 1]; ++e) {
            const float* a = f.At(k, e);
            const float* xj = out + int64_t(f.idx[size_t(e)]) * B;
            for (int lr = 0; lr < B; ++lr) {
                float s = x[lr];
                for (int m = 0; m < B; ++m) {
                    s = std::fma(-a[lr * stride + m], xj[m], s);
                }
                x[lr] = s;
            }
        }
        if (f.HasDiagonal(k)) {
            const float* d = f.At(k, f.lowerEnd[size_t(k)]);
            for (int lr = B - 1; lr >= 0; --lr) {
                float s = x[lr];
                for (int m = lr + 1; m < B; ++m) {
                    s = std::fma(-d[lr * stride + m], x[m], s);
                }
                x[lr] = s * d[lr * stride + lr];
            }
        }
    }
}

} // namespace tarvo::krylov::incomplete_detail
