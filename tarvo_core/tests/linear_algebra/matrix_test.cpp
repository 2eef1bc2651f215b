/*
 * Pins down how dense matrices own, share and convert their storage. Owners draw from an
 * allocator, and CountingAllocator logs each request so the tests can assert not just the
 * resulting values but when memory is taken and returned. Views borrow a caller's buffer and must
 * not outlive it. Conversions between row-major and column-major forms are checked through raw
 * storage order as well as by (row, column). The field layout is fixed at compile time.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <new>
#include <vector>

#include "tarvo_core/linear_algebra/matrix_fwd.h"
#include "utils/assert_recorder.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using krylov::Direction;
using krylov::Ownership;

using MatrixF = Matrix<float, -1, -1>;
using VectorF = Matrix<float, -1, 1>;

// Records every call and forwards to the default allocator.
class CountingAllocator final : public Allocator {
public:
    // One record type serves both directions, so the order of allocations and releases can be read
    // from a single list.
    struct Call {
        bool allocate;
        size_t bytes;
        size_t alignment;
    };
    std::vector<Call> calls;
    // A failing request is still logged, because the record is pushed before the throw.
    bool fail = false;

    void* Allocate(size_t bytes, size_t alignment) override {
        calls.push_back({true, bytes, alignment});
        if (fail) {
            throw std::bad_alloc();
        }
        return GetDefaultAllocator()->Allocate(bytes, alignment);
    }
    void Deallocate(void* p, size_t bytes, size_t alignment) override {
        calls.push_back({false, bytes, alignment});
        GetDefaultAllocator()->Deallocate(p, bytes, alignment);
    }
    // Equality means the same object. Move assignment relies on this answer to choose between
    // handing over a buffer and copying elements.
    bool IsEqual(const Allocator& other) const override { return this == &other; }
};

TEST(MatrixTest, FieldsAreLaidOutInOrder) {
    // Two 4-byte counts and three 8-byte storage fields: 8 + 24 = 32.
    static_assert(sizeof(MatrixF) == 32);
    static_assert(offsetof(MatrixF, _rows) == 0 && offsetof(MatrixF, _cols) == 4 && offsetof(MatrixF, _storage) == 8);
    static_assert(sizeof(VectorF) == 32 && offsetof(VectorF, _storage) == 8);
    static_assert(offsetof(details::DenseStorage<float>, _data) == 0 &&
                  offsetof(details::DenseStorage<float>, _capacity) == 8 &&
                  offsetof(details::DenseStorage<float>, _allocator) == 16);
    using ViewF = Matrix<float, -1, -1, Direction::ColMajor, Ownership::View>;
    static_assert(sizeof(ViewF) == 16 && offsetof(ViewF, _data) == 8);
    using VecView = Matrix<const float, -1, 1, Direction::ColMajor, Ownership::View>;
    static_assert(sizeof(VecView) == 16 && offsetof(VecView, _data) == 8);
    // Fixed-size matrices hold just their elements, with no counts or pointer: 9 * 4 = 36 and 16 *
    // 8 = 128.
    static_assert(sizeof(Matrix<float, 3, 3>) == 36 && sizeof(Matrix<double, 4, 4>) == 128);
    static_assert(sizeof(Matrix<float, 3, 12, Direction::RowMajor>) == 144);
    // One dynamic dimension is enough to bring back the full 32-byte owner, though the 3 columns
    // are known from the type.
    static_assert(sizeof(Matrix<float, -1, 3, Direction::RowMajor>) == 32);
}

TEST(MatrixTest, DefaultConstructedOwnerHoldsNothing) {
    CountingAllocator counting;
    {
        MatrixF m;
        EXPECT_EQ(m.Rows(), 0);
        EXPECT_EQ(m.Cols(), 0);
        EXPECT_EQ(m.Data(), nullptr);
        EXPECT_EQ(m.Capacity(), 0);
        EXPECT_EQ(m.GetAllocator(), GetDefaultAllocator());
        // Zero elements means no request to the allocator, yet the shape keeps its 5 columns.
        MatrixF empty(0, 5, &counting);
        EXPECT_EQ(empty.Data(), nullptr);
        EXPECT_EQ(empty.Cols(), 5);
        MatrixF nullAllocator(2, 2, nullptr);
        EXPECT_EQ(nullAllocator.GetAllocator(), GetDefaultAllocator());
    }
    // Checked after the scope closes, so it also covers the destructors: an empty owner returns
    // nothing.
    EXPECT_TRUE(counting.calls.empty());
}

TEST(MatrixTest, ResizeReusesStorageWhenTheElementCountIsUnchanged) {
    CountingAllocator counting;
    {
        MatrixF m(2, 3, &counting);
        ASSERT_EQ(counting.calls.size(), 1u);
        // 2 * 3 floats of 4 bytes.
        EXPECT_EQ(counting.calls[0].bytes, 24u);
        EXPECT_EQ(counting.calls[0].alignment, 4u);
        for (int i = 0; i < 6; ++i) {
            m.Data()[i] = float(i + 1);
        }
        float* buffer = m.Data();
        m.Resize(3, 2);
        EXPECT_EQ(counting.calls.size(), 1u);
        EXPECT_EQ(m.Data(), buffer);
        // Column-major with 3 rows puts (0, 1) at index 3, which holds 4. Under the old 2 x 3
        // shape that element was (1, 1), so a resize with an equal count does not preserve
        // positions.
        EXPECT_EQ(m(0, 1), 4.0f); // old values read in the new order
        m.Resize(3, 2);
        EXPECT_EQ(counting.calls.size(), 1u);
        m.Resize(2, 2);
        ASSERT_EQ(counting.calls.size(), 3u);
        // The old buffer goes back before the new one is requested. The two are not held at once,
        // but the old values cannot be carried over.
        EXPECT_FALSE(counting.calls[1].allocate);
        EXPECT_EQ(counting.calls[1].bytes, 24u);
        EXPECT_TRUE(counting.calls[2].allocate);
        EXPECT_EQ(counting.calls[2].bytes, 16u);
        EXPECT_EQ(m.Capacity(), 4);
        m.Resize(0, 2);
        EXPECT_EQ(m.Data(), nullptr);
        EXPECT_EQ(m.Capacity(), 0);
    }
    EXPECT_EQ(counting.calls.size(), 4u); // the resize to 0 elements returned the last buffer
    Matrix<double, -1, 1> v(5, &counting);
    EXPECT_EQ(counting.calls.back().bytes, 40u);
    EXPECT_EQ(counting.calls.back().alignment, 8u);
}

TEST(MatrixTest, FailedAllocationLeavesNoBuffer) {
    CountingAllocator counting;
    MatrixF m(2, 2, &counting);
    counting.fail = true;
    // The old buffer is already released when the request for 9 elements throws. Pointer, capacity
    // and shape must therefore read as empty, or the destructor would release that buffer a second
    // time.
    EXPECT_THROW(m.Resize(3, 3), std::bad_alloc);
    EXPECT_EQ(m.Data(), nullptr);
    EXPECT_EQ(m.Capacity(), 0);
    EXPECT_EQ(m.Size(), 0);
    EXPECT_THROW(MatrixF(4, 4, &counting), std::bad_alloc);
}

TEST(MatrixTest, CopyKeepsTheSourceAllocator) {
    CountingAllocator counting;
    MatrixF a(2, 2, &counting);
    for (int i = 0; i < 4; ++i) {
        a.Data()[i] = float(i);
    }
    MatrixF b(a);
    EXPECT_EQ(b.GetAllocator(), &counting);
    // One allocation for each matrix, both from the source's allocator.
    EXPECT_EQ(counting.calls.size(), 2u);
    EXPECT_EQ(b(1, 1), 3.0f);
    EXPECT_NE(b.Data(), a.Data());
}

TEST(MatrixTest, MoveAssignmentTransfersOnlyBetweenEqualAllocators) {
    CountingAllocator counting;
    MatrixF src(2, 3, &counting);
    src.SetZero();
    src(1, 2) = 7.0f;
    MatrixF other(1, 1);
    // A buffer must return to the allocator it came from, and other uses the default one. The
    // elements are copied instead, and src stays intact and usable for the next step.
    other = std::move(src); // different allocators: copied
    EXPECT_EQ(other.Rows(), 2);
    EXPECT_EQ(other(1, 2), 7.0f);
    EXPECT_EQ(other.GetAllocator(), GetDefaultAllocator());
    EXPECT_NE(src.Data(), nullptr);
    EXPECT_EQ(src.Rows(), 2);

    MatrixF same(4, 4, &counting);
    float* buffer = src.Data();
    // Taken after same is built, so its own allocation is not counted below.
    const size_t calls = counting.calls.size();
    same = std::move(src); // same allocator: the buffer changes hands
    EXPECT_EQ(same.Data(), buffer);
    EXPECT_EQ(same.Rows(), 2);
    EXPECT_EQ(same.Cols(), 3);
    EXPECT_EQ(same.Capacity(), 6);
    EXPECT_EQ(src.Data(), nullptr);
    EXPECT_EQ(src.Rows(), 0);
    EXPECT_EQ(src.Cols(), 0);
    EXPECT_EQ(src.Capacity(), 0);
    ASSERT_EQ(counting.calls.size(), calls + 1); // only the destination's old buffer returned
    EXPECT_FALSE(counting.calls.back().allocate);
    // The 4 x 4 buffer that same gave up: 16 * 4 bytes.
    EXPECT_EQ(counting.calls.back().bytes, 64u);
    // Self-move must not release the buffer it is about to take.
    same = std::move(same);
    EXPECT_EQ(same.Data(), buffer);
}

TEST(MatrixTest, ConversionsReorderBetweenLayouts) {
    float rowMajor[6] = {1, 2, 3, 4, 5, 6};
    Matrix<float, -1, -1, Direction::RowMajor, Ownership::View> view(rowMajor, 2, 3);
    MatrixF colMajor(view);
    ASSERT_EQ(colMajor.Rows(), 2);
    ASSERT_EQ(colMajor.Cols(), 3);
    // The rows 1 2 3 and 4 5 6 read column by column.
    const float expected[6] = {1, 4, 2, 5, 3, 6};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(colMajor.Data()[i], expected[i]);
    }
    Matrix<float, -1, -1, Direction::RowMajor> back(colMajor);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(back.Data()[i], rowMajor[i]);
    }
    // Copy assignment from another layout resizes and converts.
    MatrixF assigned(5, 5);
    // The 5 x 5 target takes the view's 2 x 3 shape; its old size does not matter.
    assigned = view;
    EXPECT_EQ(assigned.Rows(), 2);
    EXPECT_EQ(assigned(1, 2), 6.0f);
    // A block view is copied column by column with its outer stride.
    MatrixF parent(4, 3);
    for (int i = 0; i < 12; ++i) {
        parent.Data()[i] = float(i);
    }
    // With 4 rows per column in the parent, the block starts at 1 * 4 + 1 = 5 and its second
    // column at 9. Reading four consecutive elements would give 5, 6, 7, 8.
    MatrixF block(parent.Block(1, 1, 2, 2));
    EXPECT_EQ(block(0, 0), 5.0f);
    EXPECT_EQ(block(1, 0), 6.0f);
    EXPECT_EQ(block(0, 1), 9.0f);
    EXPECT_EQ(block(1, 1), 10.0f);
    // Fixed-size forms convert too.
    Matrix<float, 3, 3, Direction::RowMajor> fixed;
    for (int i = 0; i < 9; ++i) {
        fixed.Data()[i] = float(i);
    }
    Matrix<float, 3, 3> fixedCol;
    fixedCol = fixed;
    EXPECT_EQ(fixedCol(0, 1), 1.0f);
    // Index 1 of a column-major matrix is (1, 0), which the row-major source keeps at index 3.
    EXPECT_EQ(fixedCol.Data()[1], 3.0f);
}

class MatrixShapeCheckTest : public testing::LogCaptureTest {};

TEST_F(MatrixShapeCheckTest, AConversionToAnotherColumnCountIsReportedWithItsExpression) {
    const std::vector<testing::RecordedAssertion>& reports = testing::RecordAssertions();
    MatrixF wide(2, 5);
    for (int32_t i = 0; i < 10; ++i) {
        wide.Data()[i] = float(i);
    }
    const Matrix<float, -1, 3> narrow(wide);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].expression, "this->Cols() == A.Cols()");
    EXPECT_EQ(reports[0].message, "Inconsistent number of columns");
    EXPECT_EQ(reports[0].file, "tarvo_core/include/tarvo_core/linear_algebra/matrix_fwd");
    // A report that returns lets the copy go on, within the new matrix's own storage.
    EXPECT_EQ(narrow.Rows(), 2);
    // The first three columns are kept: (1, 2) comes from index 2 * 2 + 1 = 5 of the wide matrix.
    EXPECT_EQ(narrow(1, 2), 5.0f);
}

TEST(MatrixTest, VectorViewsAndClone) {
    float data[3] = {1, 2, 3};
    Matrix<float, -1, 1, Direction::ColMajor, Ownership::View> v(data, 3);
    // Clone allocates, so the result no longer depends on the caller's array.
    VectorF copy = v.Clone();
    EXPECT_EQ(copy.Rows(), 3);
    EXPECT_NE(copy.Data(), data);
    EXPECT_EQ(copy[2], 3.0f);
    // A null view of length 0 is valid input and yields an owner without a buffer.
    Matrix<float, -1, 1, Direction::ColMajor, Ownership::View> empty(nullptr, 0);
    VectorF none = empty.Clone();
    EXPECT_EQ(none.Data(), nullptr);
    EXPECT_EQ(none.Capacity(), 0);
    // An owner seen through a const view.
    Matrix<const float, -1, 1, Direction::ColMajor, Ownership::View> cv(copy);
    EXPECT_EQ(cv.Data(), copy.Data());
    EXPECT_EQ(cv.Rows(), 3);
    // The view shares the owner's buffer, so zeroing the owner shows through it. A resize that
    // replaced the buffer would leave the view pointing at released memory.
    copy.SetZero();
    EXPECT_EQ(cv(1), 0.0f);
}

} // namespace
} // namespace tarvo
