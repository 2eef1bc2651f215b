/*
 * Single-precision vector kernels sit here beside helpers that turn sparse matrices into dense
 * ones. The kernels work through raw pointers in fixed-width vector steps and finish the remaining
 * entries separately, so lengths need not be a multiple of the width. The sparse helpers walk
 * offsets and indices row by row and write into a zeroed dense result, so entries that are not
 * stored read as zero. Block matrices keep the blocks of one block row interleaved as a strip:
 * scalar row 0 of every block, then scalar row 1, and so on.
 */
#include "tarvo_core/linear_algebra/matrix_operations.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

namespace tarvo::details {

// Keeps four running lane sums and adds them up at the end. For n = 18 the entries go as one pass
// of 12, one of 4 and a tail of 2; n = 0 gives 0.
float DotKernel(const float* x, const float* y, int32_t n) {
    __m128 acc = _mm_setzero_ps();
    int32_t i = 0;
    for (; i + 12 <= n; i += 12) {
        // The middle four products are rounded first and the outer two groups are fused onto them,
        // so acc takes one addition per 12 entries. Regrouping these steps can change the low bits
        // of the result.
        __m128 t = _mm_mul_ps(_mm_loadu_ps(x + i + 4), _mm_loadu_ps(y + i + 4));
        t = _mm_fmadd_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i), t);
        t = _mm_fmadd_ps(_mm_loadu_ps(x + i + 8), _mm_loadu_ps(y + i + 8), t);
        acc = _mm_add_ps(acc, t);
    }
    for (; i + 4 <= n; i += 4) {
        acc = _mm_fmadd_ps(_mm_loadu_ps(x + i), _mm_loadu_ps(y + i), acc);
    }
    if (i < n) {
        // The last one to three entries, the other lanes zero, loaded under a mask (which reads
        // nothing past the end): a copy through the stack compiled to two calls of memcpy, the
        // better part of a dot product of the six entries of a rigid body.
        const __m128i tail = _mm_cmpgt_epi32(_mm_set1_epi32(n - i), _mm_setr_epi32(0, 1, 2, 3));
        // Inactive lanes multiply zero by zero, so their sums stay as they were.
        acc = _mm_add_ps(acc, _mm_mul_ps(_mm_maskload_ps(x + i, tail), _mm_maskload_ps(y + i, tail)));
    }
    alignas(16) float l[4];
    _mm_store_ps(l, acc);
    return (l[0] + l[1]) + (l[2] + l[3]);
}

// Adds alpha x to y in place. The scalar tail uses std::fma so that it rounds once per entry like
// the vector loop.
void AxpyKernel(float* y, const float* x, float alpha, int32_t n) {
    const __m256 a = _mm256_set1_ps(alpha);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(_mm256_loadu_ps(x + i), a, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i) {
        y[i] = std::fma(x[i], alpha, y[i]);
    }
}

// Computes alpha u - beta v - gamma w. Entries are loaded before the same positions are stored, so
// out may be one of the inputs, but not a shifted overlap of one.
void ThreeTermKernel(float* out, float alpha, const float* u, float beta, const float* v, float gamma, const float* w,
                     int32_t n) {
    // The largest multiple of 4 not above n: n = 10 gives 8, leaving entries 8 and 9 to the scalar
    // loop.
    const int32_t body = n / 4 * 4;
    const __m128 a = _mm_set1_ps(alpha);
    const __m128 b = _mm_set1_ps(beta);
    const __m128 g = _mm_set1_ps(gamma);
    for (int32_t i = 0; i < body; i += 4) {
        __m128 t = _mm_mul_ps(a, _mm_loadu_ps(u + i));
        t = _mm_fnmadd_ps(b, _mm_loadu_ps(v + i), t);
        t = _mm_fnmadd_ps(g, _mm_loadu_ps(w + i), t);
        _mm_storeu_ps(out + i, t);
    }
    // The tail rounds beta v first and fuses the multiply-subtract into alpha u.
    for (int32_t i = body; i < n; ++i) {
        const float bv = beta * v[i];
        const float t = std::fma(alpha, u[i], -bv);
        out[i] = std::fma(-gamma, w[i], t);
    }
}

template <typename T> Matrix<T, -1, -1> ToDense(const CompressedRows<T>& a) {
    Matrix<T, -1, -1> result;
    ToDenseInto(a, result);
    return result;
}
// The template bodies live in this source file, so another element type needs its own
// instantiation here to link.
template Matrix<float, -1, -1> ToDense<float>(const CompressedRows<float>&);
template Matrix<double, -1, -1> ToDense<double>(const CompressedRows<double>&);

template <typename T> void ToDenseInto(const CompressedRows<T>& a, Matrix<T, -1, -1>& out) {
    // A matrix with rows has one more offset than rows; an empty offsets array counts as zero
    // rows.
    const int32_t rows = a.offsets.empty() ? 0 : int32_t(a.offsets.size()) - 1;
    out.Resize(rows, a.cols);
    out.SetZero();
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t k = a.offsets[i]; k < a.offsets[i + 1]; ++k) {
            // Assigns rather than adds: if a column occurs twice in a row, the later value wins.
            out(i, a.indices[k]) = a.values[k];
        }
    }
}
template void ToDenseInto<float>(const CompressedRows<float>&, Matrix<float, -1, -1>&);
template void ToDenseInto<double>(const CompressedRows<double>&, Matrix<double, -1, -1>&);

template <typename T, int B> Matrix<T, -1, -1> ToDense(const BlockCompressedRows<T, B>& a) {
    const int32_t blockRows = a.offsets.empty() ? 0 : int32_t(a.offsets.size()) - 1;
    Matrix<T, -1, -1> result(B * blockRows, B * a.blockCols);
    result.SetZero();
    for (int32_t i = 0; i < blockRows; ++i) {
        const int32_t start = a.offsets[i];
        const int32_t count = a.offsets[i + 1] - start;
        // Blocks before this block row take B * B values each, hence the scaled offset; the
        // product is widened to 64 bits before it can overflow.
        const T* strip = a.values.data() + int64_t(B) * B * start;
        for (int32_t k = 0; k < count; ++k) {
            const int32_t c = a.indices[start + k];
            for (int r = 0; r < B; ++r) {
                for (int s = 0; s < B; ++s) {
                    // One scalar row of the strip spans B * count values. With B = 3 and count =
                    // 2, entry (1, 2) of block k = 1 is at 1 * 6 + 3 + 2 = 11.
                    result(B * i + r, B * c + s) = strip[int64_t(r) * B * count + B * k + s];
                }
            }
        }
    }
    return result;
}
template Matrix<float, -1, -1> ToDense<float, 3>(const BlockCompressedRows<float, 3>&);
template Matrix<float, -1, -1> ToDense<float, 4>(const BlockCompressedRows<float, 4>&);
template Matrix<double, -1, -1> ToDense<double, 3>(const BlockCompressedRows<double, 3>&);
template Matrix<double, -1, -1> ToDense<double, 4>(const BlockCompressedRows<double, 4>&);

namespace {

// Copies the square window of rows and columns start to start + size - 1. A window that is exactly
// one block takes a direct search; any other may cut through blocks and is assembled from pieces.
// The window must lie within the matrix, since offsets are read unchecked.
template <int B>
Matrix<double, -1, -1> ExtractBlockSparse(const BlockCompressedRows<double, B>& op, int32_t start, int32_t size) {
    Matrix<double, -1, -1> result(size, size);
    result.SetZero();
    if (size == B && start % B == 0) {
        // One whole diagonal block: search its block row for it.
        const int32_t i = start / B;
        const int32_t first = op.offsets[i];
        const int32_t count = op.offsets[i + 1] - first;
        const double* strip = op.values.data() + int64_t(B) * B * first;
        for (int32_t k = 0; k < count; ++k) {
            if (op.indices[first + k] == i) {
                for (int r = 0; r < B; ++r) {
                    for (int s = 0; s < B; ++s) {
                        result(r, s) = strip[int64_t(r) * B * count + B * k + s];
                    }
                }
                break;
            }
        }
        return result;
    }
    const int32_t end = start + size;
    for (int32_t row = start; row < end;) {
        const int32_t i = row / B;
        const int32_t r0 = row % B;
        // Rows handled in this block row. With B = 3, start = 4 and size = 4, the first pass takes
        // rows 4 and 5 and the second takes rows 6 and 7.
        const int32_t rows = std::min(B - r0, end - row);
        const int32_t first = op.offsets[i];
        const int32_t count = op.offsets[i + 1] - first;
        const double* strip = op.values.data() + int64_t(B) * B * first;
        int32_t columnsCopied = 0;
        // Block columns may come in any order. Given distinct ones, size copied columns fill the
        // window and the rest of the row can be skipped.
        for (int32_t k = 0; k < count && columnsCopied < size; ++k) {
            const int32_t c0 = op.indices[first + k] * B;
            const int32_t lo = std::max(c0, start);
            // Clips the block to the window: for window 4 to 7 and B = 3, block column 1 covers 3
            // to 5 and contributes columns 4 and 5.
            const int32_t hi = std::min(c0 + B, end);
            if (lo >= hi) {
                continue;
            }
            for (int32_t r = 0; r < rows; ++r) {
                for (int32_t c = lo; c < hi; ++c) {
                    result(row - start + r, c - start) = strip[int64_t(r0 + r) * B * count + B * k + (c - c0)];
                }
            }
            columnsCopied += hi - lo;
        }
        row += rows;
    }
    return result;
}

} // namespace

Matrix<double, -1, -1> ExtractDiagonalBlock(const BlockCompressedRows<double, 3>& op, int32_t start, int32_t size) {
    return ExtractBlockSparse<3>(op, start, size);
}

Matrix<double, -1, -1> ExtractDiagonalBlock(const BlockCompressedRows<double, 4>& op, int32_t start, int32_t size) {
    return ExtractBlockSparse<4>(op, start, size);
}

Matrix<double, -1, -1> ExtractDiagonalBlock(const CompressedRows<double>& op, int32_t start, int32_t size) {
    Matrix<double, -1, -1> result(size, size);
    result.SetZero();
    for (int32_t r = 0; r < size; ++r) {
        int32_t copied = 0;
        for (int32_t k = op.offsets[start + r]; k < op.offsets[start + r + 1] && copied < size; ++k) {
            // Column relative to the window; entries left of it turn negative and are dropped by
            // the test below.
            const int32_t c = op.indices[k] - start;
            if (c >= 0 && c < size) {
                result(r, c) = op.values[k];
                ++copied;
            }
        }
    }
    return result;
}

Matrix<double, -1, -1>
ExtractDiagonalBlock(const Matrix<const double, -1, -1, krylov::Direction::ColMajor, krylov::Ownership::View>& op,
                     int32_t start, int32_t size) {
    // No zeroing is needed here, because the loops assign every entry.
    Matrix<double, -1, -1> result(size, size);
    for (int32_t j = 0; j < size; ++j) {
        for (int32_t i = 0; i < size; ++i) {
            result(i, j) = op(start + i, start + j);
        }
    }
    return result;
}

} // namespace tarvo::details
