#pragma once

// The arithmetic behind carrying per-contact forces onto an island's degrees of freedom through
// contact Jacobians: the J^T f step of one entry with its scatter into the gradient vector, the
// final scatter of records whose entries share one index list, the six-row products that map a
// rigid body's 6-dof terms through a record's basis, and the storage-order copy that yields a
// transposed coupling block. Single precision, no validation: the callers guarantee records with
// built groups, and values that would land past the gradient's end are dropped group by group.

#include <cstdint>

#include "tarvo_core/contact/contact_jac.h"
#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "tarvo_core/utils/allocator.h"

namespace tarvo {

// A gradient vector seen in place: rows floats at data. Rows 0 means no gradient is wanted.
struct ContactGradientView {
    int32_t rows = 0;
    float* data = nullptr;
};

// The J^T f sums of one record during one evaluation: count values, one per value column. A record
// with a shared index list accumulates here over the whole range and scatters once; a per-row
// record overwrites it per entry. Owns its data through the allocator it was made with.
class ContactGradientBuffer {
public:
    ContactGradientBuffer(const ContactJac* jac, Allocator* allocator);
    ContactGradientBuffer(const ContactGradientBuffer&) = delete;
    ContactGradientBuffer& operator=(const ContactGradientBuffer&) = delete;
    ContactGradientBuffer(ContactGradientBuffer&& other) noexcept;
    ContactGradientBuffer& operator=(ContactGradientBuffer&& other) noexcept;
    ~ContactGradientBuffer();

    const ContactJac* Jac() const { return _jac; }
    int32_t Count() const { return _count; }
    const float* Data() const { return _data; }
    float* Data() { return _data; }
    Allocator* GetAllocator() const { return _allocator; }
    // Makes the count equal to count, reallocating when the capacity differs; values are not kept.
    void SetCount(int32_t count);

private:
    void Release() noexcept;

    const ContactJac* _jac = nullptr;
    int32_t _count = 0;
    float* _data = nullptr;
    int32_t _capacity = 0;
    Allocator* _allocator = nullptr;
};

using RowMajorFloatMatrix = Matrix<float, -1, -1, krylov::Direction::RowMajor>;

// One entry's J_k^T f for the buffer's record (row 0's values when the record shares them). A
// shared-list record adds into the buffer and leaves the gradient alone; a per-row record
// overwrites the buffer and scatters it through the groups of list k (its basis is not applied).
void AccumulateContactGradient(ContactGradientBuffer& buffer, int32_t k, const float f[3],
                               const ContactGradientView& gradient);
// The single scatter of a shared-list record: U^T times the buffer with a basis U, the buffer
// itself without, through the groups of list 0. Nothing for a per-row record.
void FlushContactGradient(const ContactGradientBuffer& buffer, const ContactGradientView& gradient);

// J^T f over n value columns of 3 floats (column c at values + 3c): out[c] += or = the column's dot
// product with f, formed as fma(j2, f2, fma(j1, f1, j0 * f0)).
void JacTransposeVecAdd(float* out, const float* values, const float f[3], int32_t n);
void JacTransposeVecSet(float* out, const float* values, const float f[3], int32_t n);

// Products with six-row operands; "six-float columns" are 6 x n matrices stored column by column.
// out (n values) = U^T w for U of n six-float columns.
void BasisTransposeMulVec6(float* out, const float* U, const float w[6], int32_t n);
// out = H U as 6 rows of n values (row stride n), H a 6x6 in six-float columns; out is resized to
// 6 x n when its shape differs.
void MulBlock6ByBasis(RowMajorFloatMatrix& out, const float* H, const float* U, int32_t n);
// out (n x m, row stride outStride) = U^T A for A of 6 rows and m columns (row stride aStride).
void BasisTransposeMulRows6(float* out, int32_t outStride, const float* A, int32_t aStride, const float* U,
                            int32_t m, int32_t n);
// out (c x m, row stride outStride) = X^T Y for X of c and Y of m six-float columns.
void TransposeMulColumns6(float* out, int32_t outStride, const float* X, const float* Y, int32_t c, int32_t m);

// A new row-major matrix with the elements of a column-major rows x cols view; handing a
// row-major block's data with rows and columns swapped yields its transpose.
RowMajorFloatMatrix CopyColMajorToRowMajor(int32_t rows, int32_t cols, const float* data, Allocator* allocator);

namespace details {

// The block stores of a blocked dense product into a row-major destination: element (r, c) at
// data[r * rowStride + c]. Packed column i (16 or 8 values) goes to destination column firstCol + i,
// rows firstRow onwards, stopping before rowLimit; rows past the limit are left untouched.
struct DenseBlockDestination {
    float* data = nullptr;
    int32_t rowStride = 0;
};
void StoreDenseBlock16(const float* packed, int32_t firstRow, int32_t firstCol, int32_t rowLimit, int32_t numCols,
                       const DenseBlockDestination& destination);
void StoreDenseBlock8(const float* packed, int32_t firstRow, int32_t firstCol, int32_t rowLimit, int32_t numCols,
                      const DenseBlockDestination& destination);

} // namespace details

} // namespace tarvo
