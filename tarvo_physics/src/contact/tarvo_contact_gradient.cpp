/*
 * Multiplies contact Jacobian transposes by contact forces and adds the result to a global
 * gradient, and supplies small dense products with 6-row factors. AccumulateContactGradient takes
 * one contact at a time: a record with its own indices per row is scattered at once, while one
 * with shared indices only sums into the buffer. FlushContactGradient then scatters that sum once,
 * through the basis if there is one. For shared indices the buffer must therefore be sized and
 * zeroed before the first contact and flushed once after the last.
 */
#include "contact/tarvo_contact_gradient.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "tarvo_core/linear_algebra/gemm.h"

namespace tarvo {

namespace {

// Adds source[localStart + t] to gradient[globalStart + t] for every group, dropping what would
// land at or past the gradient's end.
void ScatterThroughGroups(Span<const IndexGroup> groups, const float* source, const ContactGradientView& gradient) {
    for (const IndexGroup& group : groups) {
        // With 12 gradient rows, a group of 6 starting at 10 adds 2 entries. A group starting at
        // or past the end gives m <= 0 and the loop does not run.
        const int32_t m = std::min(group.count, gradient.rows - group.globalStart);
        float* target = gradient.data + group.globalStart;
        const float* from = source + group.localStart;
        for (int32_t t = 0; t < m; ++t) {
            target[t] += from[t];
        }
    }
}

// Four value columns de-interleaved into their x, y and z lanes and dotted with f through the fused
// chain fma(j2, f2, fma(j1, f1, j0 * f0)).
inline __m128 Dot4Columns(const float* v, __m128 f0, __m128 f1, __m128 f2) {
    // The three loads read exactly 12 floats, so only full groups of four columns may come here.
    const __m128 a = _mm_loadu_ps(v);     // x0 y0 z0 x1
    const __m128 b = _mm_loadu_ps(v + 4); // y1 z1 x2 y2
    const __m128 c = _mm_loadu_ps(v + 8); // z2 x3 y3 z3
    const __m128 x23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(1, 1, 2, 2));   // x2 x2 x3 x3
    const __m128 j0 = _mm_shuffle_ps(a, x23, _MM_SHUFFLE(2, 0, 3, 0));   // x0 x1 x2 x3
    const __m128 y01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(0, 0, 1, 1));   // y0 y0 y1 y1
    const __m128 y23 = _mm_shuffle_ps(b, c, _MM_SHUFFLE(2, 2, 3, 3));   // y2 y2 y3 y3
    const __m128 j1 = _mm_shuffle_ps(y01, y23, _MM_SHUFFLE(2, 0, 2, 0)); // y0 y1 y2 y3
    const __m128 z01 = _mm_shuffle_ps(a, b, _MM_SHUFFLE(1, 1, 2, 2));   // z0 z0 z1 z1
    const __m128 z23 = _mm_shuffle_ps(c, c, _MM_SHUFFLE(3, 3, 0, 0));   // z2 z2 z3 z3
    const __m128 j2 = _mm_shuffle_ps(z01, z23, _MM_SHUFFLE(2, 0, 2, 0)); // z0 z1 z2 z3
    return _mm_fmadd_ps(j2, f2, _mm_fmadd_ps(j1, f1, _mm_mul_ps(j0, f0)));
}

// Same order of fused steps as one lane of Dot4Columns, so a column rounds alike in a group of
// four and in the tail.
inline float Dot1Column(const float* v, const float f[3]) {
    return std::fma(v[2], f[2], std::fma(v[1], f[1], v[0] * f[0]));
}

// Columns in register blocks of 32 while they last, then one of 16, then the 1 to 15 left, four
// lanes at a time and singly at the tail. Add selects out += over out =.
template <bool Add> void JacTransposeVec(float* out, const float* values, const float f[3], int32_t n) {
    const __m128 f0 = _mm_set1_ps(f[0]);
    const __m128 f1 = _mm_set1_ps(f[1]);
    const __m128 f2 = _mm_set1_ps(f[2]);
    auto four = [&](int32_t c) {
        __m128 r = Dot4Columns(values + 3 * c, f0, f1, f2);
        // The old value is added after the dot product is complete, as in the scalar tail, which
        // keeps both paths rounding alike.
        if constexpr (Add) {
            r = _mm_add_ps(_mm_loadu_ps(out + c), r);
        }
        _mm_storeu_ps(out + c, r);
    };
    // For n = 55 the columns split into one block of 32, one of 16, one group of 4 and 3 single
    // ones.
    int32_t c = 0;
    for (; c + 32 <= n; c += 32) {
        for (int32_t q = 0; q < 32; q += 4) {
            four(c + q);
        }
    }
    if (c + 16 <= n) {
        for (int32_t q = 0; q < 16; q += 4) {
            four(c + q);
        }
        c += 16;
    }
    for (; c + 4 <= n; c += 4) {
        four(c);
    }
    for (; c < n; ++c) {
        const float r = Dot1Column(values + 3 * c, f);
        out[c] = Add ? out[c] + r : r;
    }
}

inline float Dot6(const float* u, const float* w) {
    float r = u[0] * w[0];
    for (int s = 1; s < 6; ++s) {
        r = std::fma(u[s], w[s], r);
    }
    return r;
}

} // namespace

// The record is not owned and must outlive the buffer. A null allocator is replaced here, so later
// calls need no test for it.
ContactGradientBuffer::ContactGradientBuffer(const ContactJac* jac, Allocator* allocator)
    : _jac(jac), _allocator(allocator != nullptr ? allocator : GetDefaultAllocator()) {}

// The source is left with null data and zero capacity, so its destructor frees nothing.
ContactGradientBuffer::ContactGradientBuffer(ContactGradientBuffer&& other) noexcept
    : _jac(other._jac), _count(std::exchange(other._count, 0)), _data(std::exchange(other._data, nullptr)),
      _capacity(std::exchange(other._capacity, 0)), _allocator(other._allocator) {}

ContactGradientBuffer& ContactGradientBuffer::operator=(ContactGradientBuffer&& other) noexcept {
    if (this != &other) {
        // The old storage must go back through this buffer's own allocator, before _allocator is
        // overwritten.
        Release();
        _jac = other._jac;
        _count = std::exchange(other._count, 0);
        _data = std::exchange(other._data, nullptr);
        _capacity = std::exchange(other._capacity, 0);
        _allocator = other._allocator;
    }
    return *this;
}

ContactGradientBuffer::~ContactGradientBuffer() { Release(); }

void ContactGradientBuffer::Release() noexcept {
    if (_data != nullptr) {
        // Size and alignment repeat those SetCount allocated with, which is why the capacity is
        // kept.
        _allocator->Deallocate(_data, size_t(_capacity) * sizeof(float), alignof(float));
    }
    _data = nullptr;
    _capacity = 0;
    _count = 0;
}

void ContactGradientBuffer::SetCount(int32_t count) {
    // Storage fits exactly, so shrinking reallocates too: going from 12 to 6 loses the contents.
    // An unchanged count keeps them, and new storage is not zeroed.
    if (count != _capacity) {
        Release();
        if (count > 0) {
            _data = static_cast<float*>(_allocator->Allocate(size_t(count) * sizeof(float), alignof(float)));
        }
        _capacity = count;
    }
    _count = count;
}

void AccumulateContactGradient(ContactGradientBuffer& buffer, int32_t k, const float f[3],
                               const ContactGradientView& gradient) {
    const ContactJac& jac = *buffer.Jac();
    const float* values = jac.RowValues(k);
    // All rows name the same degrees of freedom, so forces can be summed in value columns first. f
    // is used as given: sign and weight are the caller's.
    if (jac.sharedIndices) {
        JacTransposeVecAdd(buffer.Data(), values, f, buffer.Count());
        return;
    }
    // Here the buffer is scratch space for a single contact; the Set form overwrites it, so its
    // old contents do not matter.
    buffer.SetCount(jac.valueColsPerRow);
    JacTransposeVecSet(buffer.Data(), values, f, buffer.Count());
    const Span<const IndexGroup> groups = jac.RowGroups(k);
    if (!groups.empty()) {
        ScatterThroughGroups(groups, buffer.Data(), gradient);
    }
}

void FlushContactGradient(const ContactGradientBuffer& buffer, const ContactGradientView& gradient) {
    const ContactJac& jac = *buffer.Jac();
    // Records with their own indices were already scattered contact by contact.
    if (!jac.sharedIndices) {
        return;
    }
    // The buffer holds basis.rows sums and t the basis.cols reduced ones: a 6 x 2 basis turns 6
    // sums into 2 entries. The buffer is not cleared, so a second flush would add everything
    // again.
    if (jac.HasBasis()) {
        // Entry i of U^T b is basis column i dotted with b: the column-major basis read row-major
        // is U^T, so the row-wise matrix-vector product gives it directly.
        Vector<float> t(jac.basis.cols, GetDefaultAllocator());
        details::DenseMatVec8(t.Data(), details::RowMajorAccessor<const float>{jac.basis.data, jac.basis.rows},
                              buffer.Data(), jac.basis.cols, jac.basis.rows);
        ScatterThroughGroups(jac.RowGroups(0), t.Data(), gradient);
        return;
    }
    Vector<float> t(buffer.Count(), buffer.GetAllocator());
    // An empty buffer may have null data, which memcpy does not accept even for zero bytes.
    if (buffer.Count() > 0) {
        std::memcpy(t.Data(), buffer.Data(), size_t(buffer.Count()) * sizeof(float));
    }
    ScatterThroughGroups(jac.RowGroups(0), t.Data(), gradient);
}

void JacTransposeVecAdd(float* out, const float* values, const float f[3], int32_t n) {
    JacTransposeVec<true>(out, values, f, n);
}

void JacTransposeVecSet(float* out, const float* values, const float f[3], int32_t n) {
    JacTransposeVec<false>(out, values, f, n);
}

// U is 6 x n, stored column by column; out is overwritten, not added to.
void BasisTransposeMulVec6(float* out, const float* U, const float w[6], int32_t n) {
    for (int32_t c = 0; c < n; ++c) {
        out[c] = Dot6(U + 6 * c, w);
    }
}

void MulBlock6ByBasis(RowMajorFloatMatrix& out, const float* H, const float* U, int32_t n) {
    // A matrix that already has the right shape keeps its storage, so one can be reused across
    // calls.
    if (out.Rows() != 6 || out.Cols() != n) {
        out.Resize(6, n);
    }
    float* o = out.Data();
    for (int32_t c = 0; c < n; ++c) {
        const float* u = U + 6 * c;
        float column[6];
        for (int r = 0; r < 6; ++r) {
            // Forms H u as a sum of H's columns scaled by u[s]; H and U are column-major, while
            // out is row-major.
            column[r] = H[r] * u[0];
        }
        for (int s = 1; s < 6; ++s) {
            for (int r = 0; r < 6; ++r) {
                column[r] = std::fma(H[6 * s + r], u[s], column[r]);
            }
        }
        for (int r = 0; r < 6; ++r) {
            o[r * n + c] = column[r];
        }
    }
}

// Writes the n x m product U^T A, with A's six rows aStride apart. The 6 x n result of
// MulBlock6ByBasis fits as A with aStride = n, which gives U^T H U. Only the n x m window of out
// is written, so it may lie inside a wider matrix.
void BasisTransposeMulRows6(float* out, int32_t outStride, const float* A, int32_t aStride, const float* U,
                            int32_t m, int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
        const float* u = U + 6 * i;
        float* row = out + int64_t(i) * outStride;
        for (int32_t j = 0; j < m; ++j) {
            float r = u[0] * A[j];
            for (int s = 1; s < 6; ++s) {
                r = std::fma(u[s], A[int64_t(s) * aStride + j], r);
            }
            row[j] = r;
        }
    }
}

// Writes X^T Y as c rows of m; X and Y both store their 6-entry columns one after another.
void TransposeMulColumns6(float* out, int32_t outStride, const float* X, const float* Y, int32_t c, int32_t m) {
    for (int32_t i = 0; i < c; ++i) {
        float* row = out + int64_t(i) * outStride;
        for (int32_t j = 0; j < m; ++j) {
            row[j] = Dot6(X + 6 * i, Y + 6 * j);
        }
    }
}

RowMajorFloatMatrix CopyColMajorToRowMajor(int32_t rows, int32_t cols, const float* data, Allocator* allocator) {
    RowMajorFloatMatrix result(rows, cols, allocator);
    float* out = result.Data();
    // A single row is laid out the same way in both orders, so a plain copy will do.
    if (rows == 1) {
        if (cols > 0) {
            std::memcpy(out, data, size_t(cols) * sizeof(float));
        }
        return result;
    }
    for (int32_t i = 0; i < rows; ++i) {
        for (int32_t j = 0; j < cols; ++j) {
            // In a 2 x 3 matrix, entry (0, 2) moves from data[4] to out[2].
            out[int64_t(i) * cols + j] = data[i + int64_t(j) * rows];
        }
    }
    return result;
}

namespace details {

namespace {

template <int Height>
void StoreDenseBlock(const float* packed, int32_t firstRow, int32_t firstCol, int32_t rowLimit, int32_t numCols,
                     const DenseBlockDestination& destination) {
    // Rows at or past rowLimit are dropped: 16 rows from firstRow 8 with a limit of 20 store 12.
    const int32_t rows = std::min(Height, rowLimit - firstRow);
    if (rows <= 0) {
        return;
    }
    for (int32_t i = 0; i < numCols; ++i) {
        // Packed columns stay Height floats apart even when fewer rows are stored.
        const float* column = packed + Height * i;
        float* target = destination.data + int64_t(firstRow) * destination.rowStride + (firstCol + i);
        // With a row stride of 1 a column's rows are adjacent, so a full one is copied four floats
        // at a time. This needs Height to be a multiple of 4.
        if (rows == Height && destination.rowStride == 1) {
            for (int q = 0; q < Height; q += 4) {
                _mm_storeu_ps(target + q, _mm_loadu_ps(column + q));
            }
            continue;
        }
        for (int32_t r = 0; r < rows; ++r) {
            target[int64_t(r) * destination.rowStride] = column[r];
        }
    }
}

} // namespace

void StoreDenseBlock16(const float* packed, int32_t firstRow, int32_t firstCol, int32_t rowLimit, int32_t numCols,
                       const DenseBlockDestination& destination) {
    StoreDenseBlock<16>(packed, firstRow, firstCol, rowLimit, numCols, destination);
}

// Expects columns packed 8 floats apart, so a block packed for StoreDenseBlock16 would be read
// wrongly here.
void StoreDenseBlock8(const float* packed, int32_t firstRow, int32_t firstCol, int32_t rowLimit, int32_t numCols,
                      const DenseBlockDestination& destination) {
    StoreDenseBlock<8>(packed, firstRow, firstCol, rowLimit, numCols, destination);
}

} // namespace details

} // namespace tarvo
