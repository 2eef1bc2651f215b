/*
 * Checks how contact forces become gradient entries through the transposed Jacobian, and the small
 * matrix kernels beside that path. A record with per-row index lists writes to the gradient on
 * each AccumulateContactGradient call. One with a shared list only adds to the
 * ContactGradientBuffer, and FlushContactGradient maps the sum through the optional basis and the
 * list at the end. The reference loops repeat the kernels' order of operations where exact
 * equality is expected, and use doubles with a tolerance elsewhere.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "contact/tarvo_contact_gradient.h"
#include "testing/tracking_allocator.h"
#include "utils/log_capture.h"

namespace tarvo {
namespace {

using Floats = std::vector<float>;

// Values that are not exact in binary, so a changed rounding order shows.
Floats Ramp(int count, float scale, float offset) {
    // The factor (i * 37) % 23 runs 0, 14, 5, 19, ... and repeats after 23 values, so neighbours
    // differ and a swapped index shows. With scale 0.3 and offset -0.4, element 1 is about -0.4 +
    // 0.3 * 14 / 7 = 0.2.
    Floats v(static_cast<size_t>(count));
    for (int i = 0; i < count; ++i) {
        v[size_t(i)] = offset + scale * float((i * 37) % 23) / 7.0f;
    }
    return v;
}

class ContactGradientTest : public testing::LogCaptureTest {
protected:
    // A record of numContacts rows of cols value columns, each row's index list from lists (one
    // list when sharedIndices), values from a ramp, groups built.
    static ContactJac Record(const std::vector<std::vector<int>>& lists, bool sharedIndices, bool sharedValues,
                             int cols, int numContacts) {
        // The row length is taken from the first list, so the lists must have equal lengths. One
        // list is needed when indices are shared, otherwise one per contact.
        ContactJac jac;
        jac.Resize(sharedIndices, sharedValues, cols, int(lists[0].size()), numContacts);
        for (size_t i = 0; i < lists.size(); ++i) {
            std::copy(lists[i].begin(), lists[i].end(), jac.RowIndices(int(i)));
        }
        const Floats values = Ramp(jac.NumValueRows() * cols * 3, 0.3f, -0.4f);
        std::copy(values.begin(), values.end(), jac.values.data());
        // Has to follow the index copy, because the groups are built from the lists as they stand
        // at this point.
        jac.CompressIndices();
        return jac;
    }
    // J_k^T f of row k in plain arithmetic, the same fused chain as the kernels.
    static Floats PlainJtf(const float* values, const float f[3], int n) {
        // Column c is the three floats at values + 3 * c. The first product is rounded, then two
        // fused steps add the others; another order could differ in the last bit and fail the
        // exact comparisons.
        Floats out(static_cast<size_t>(n));
        for (int c = 0; c < n; ++c) {
            const float* v = values + 3 * c;
            out[size_t(c)] = std::fma(v[2], f[2], std::fma(v[1], f[1], v[0] * f[0]));
        }
        return out;
    }
};

TEST_F(ContactGradientTest, JacTransposeKernelsMatchAPlainLoopForEveryBlocking) {
    const float f[3] = {0.7f, -1.3f, 2.9f};
    // The counts lie below, on and above 16 and 32, so full blocks and leftover columns are both
    // exercised, as are counts too small for a block.
    for (int n : {1, 2, 3, 4, 5, 7, 11, 13, 15, 16, 17, 31, 32, 33, 48, 50}) {
        SCOPED_TRACE(n);
        const Floats values = Ramp(3 * n, 1.1f, 0.2f);
        const Floats expected = PlainJtf(values.data(), f, n);
        // One element more than the kernel may write. The 99 must be overwritten in the first n
        // places and survive in the last.
        Floats set(size_t(n) + 1, 99.0f);
        JacTransposeVecSet(set.data(), values.data(), f, n);
        Floats add(size_t(n) + 1, 0.5f);
        JacTransposeVecAdd(add.data(), values.data(), f, n);
        for (int c = 0; c < n; ++c) {
            EXPECT_EQ(set[size_t(c)], expected[size_t(c)]) << c;
            // Exact equality requires the kernel to finish J^T f first and add the old value last;
            // fusing the old value into the chain would round differently.
            EXPECT_EQ(add[size_t(c)], 0.5f + expected[size_t(c)]) << c;
        }
        EXPECT_EQ(set[size_t(n)], 99.0f) << "wrote past the last column";
        EXPECT_EQ(add[size_t(n)], 0.5f) << "wrote past the last column";
    }
}

// Per-row records scatter each entry at once through that row's groups; the end of the gradient
// clips group by group.
TEST_F(ContactGradientTest, PerRowRecordScattersEachEntryThroughItsGroupsAndClipsAtTheEnd) {
    // Row 0: dofs 0..2 and 6..8; row 1: dofs 3..5 and 9..11 (9..11 straddle/beyond an 10-row end).
    ContactJac jac = Record({{0, 1, 2, 6, 7, 8}, {3, 4, 5, 9, 10, 11}}, false, false, 6, 2);
    // The gradient has 10 rows, so dofs 10 and 11 of row 1 have no place in it and writing them
    // would run past the vector.
    Floats gradient(10, 1.0f);
    const ContactGradientView view{10, gradient.data()};
    ContactGradientBuffer buffer(&jac, nullptr);
    const float f0[3] = {1.0f, 2.0f, -0.5f};
    const float f1[3] = {-0.25f, 0.5f, 3.0f};
    AccumulateContactGradient(buffer, 0, f0, view);
    Floats expected(10, 1.0f);
    const Floats row0 = PlainJtf(jac.RowValues(0), f0, 6);
    for (int i = 0; i < 3; ++i) {
        expected[size_t(i)] += row0[size_t(i)];
        // The columns follow the list, not the dof numbers: columns 3 to 5 of row 0 belong to dofs
        // 6 to 8.
        expected[size_t(6 + i)] += row0[size_t(3 + i)];
    }
    EXPECT_EQ(gradient, expected);
    AccumulateContactGradient(buffer, 1, f1, view);
    const Floats row1 = PlainJtf(jac.RowValues(1), f1, 6);
    for (int i = 0; i < 3; ++i) {
        expected[size_t(3 + i)] += row1[size_t(i)];
    }
    expected[9] += row1[3]; // 10 and 11 lie past the end
    EXPECT_EQ(gradient, expected);
    FlushContactGradient(buffer, view);
    EXPECT_EQ(gradient, expected) << "a per-row record has nothing left to flush";
}

TEST_F(ContactGradientTest, GroupsWhollyPastTheEndAndRowsWithoutGroupsAddNothing) {
    // The list starts at 20 while the gradient ends at 6, so clipping has to leave a group of
    // length zero, not a negative one.
    ContactJac jac = Record({{20, 21, 22}}, false, false, 3, 1);
    Floats gradient(6, 0.0f);
    ContactGradientBuffer buffer(&jac, nullptr);
    const float f[3] = {1.0f, 1.0f, 1.0f};
    AccumulateContactGradient(buffer, 0, f, {6, gradient.data()});
    EXPECT_EQ(gradient, Floats(6, 0.0f));

    // An empty list with no value columns gives a record without groups; the entry must pass
    // through without touching the gradient.
    ContactJac empty = Record({{}}, false, false, 0, 1);
    ContactGradientBuffer emptyBuffer(&empty, nullptr);
    AccumulateContactGradient(emptyBuffer, 0, f, {6, gradient.data()});
    EXPECT_EQ(gradient, Floats(6, 0.0f));
}

// A shared-list record sums every entry's J^T f and touches the gradient once, at the flush; with
// shared values every entry reads row 0.
TEST_F(ContactGradientTest, SharedListRecordAccumulatesAndScattersOnceAtTheFlush) {
    // The list is deliberately not ascending: columns 0 to 2 go to dofs 4 to 6 and column 3 goes
    // to dof 0, which makes two groups. The four value columns are shared by the three entries.
    ContactJac jac = Record({{4, 5, 6, 0}}, true, true, 4, 3);
    ContactGradientBuffer buffer(&jac, nullptr);
    // Accumulation for a shared list only adds to the buffer, so the caller has to size it to the
    // value columns and clear it first. The per-row tests do not need that.
    buffer.SetCount(4);
    std::fill(buffer.Data(), buffer.Data() + 4, 0.0f);
    Floats gradient(8, 0.0f);
    const ContactGradientView view{8, gradient.data()};
    const float fs[3][3] = {{1.0f, 0.0f, 0.5f}, {0.0f, -2.0f, 1.0f}, {0.3f, 0.3f, 0.3f}};
    Floats sum(4, 0.0f);
    for (int k = 0; k < 3; ++k) {
        AccumulateContactGradient(buffer, k, fs[k], view);
        const Floats row = PlainJtf(jac.RowValues(0), fs[k], 4);
        for (int c = 0; c < 4; ++c) {
            sum[size_t(c)] += row[size_t(c)];
        }
    }
    EXPECT_EQ(gradient, Floats(8, 0.0f)) << "the shared list waits for the flush";
    FlushContactGradient(buffer, view);
    // The last column's sum lands on dof 0 and the first three on 4 to 6. The sums were added in
    // the same order as in the buffer, so they can be compared exactly.
    EXPECT_EQ(gradient, (Floats{sum[3], 0, 0, 0, sum[0], sum[1], sum[2], 0}));
}

TEST_F(ContactGradientTest, FlushAppliesTheBasisTransposeOnceThroughListZero) {
    // Three value columns mapped through a 3 x 2 basis onto dofs 2 and 3 of a 6-row gradient.
    ContactJac jac = Record({{2, 3}}, true, false, 3, 1);
    const Floats basis{1.0f, 2.0f, 3.0f, -1.0f, 0.5f, 0.25f}; // column-major 3 x 2
    jac.basis = {3, 2, basis.data()};
    ContactGradientBuffer buffer(&jac, nullptr);
    // The buffer is filled by hand, without any accumulation, so only the flush is under test.
    buffer.SetCount(3);
    const Floats b{0.5f, -1.0f, 2.0f};
    std::copy(b.begin(), b.end(), buffer.Data());
    Floats gradient(6, 1.0f);
    FlushContactGradient(buffer, {6, gradient.data()});
    // The two results are 0.5 - 2 + 6 = 4.5 and -0.5 - 0.5 + 0.5 = -0.5. Added to the initial
    // ones, they make dofs 2 and 3 equal to 5.5 and 0.5.
    const float t0 = 1.0f * 0.5f - 2.0f * 1.0f + 3.0f * 2.0f;
    const float t1 = -1.0f * 0.5f - 0.5f * 1.0f + 0.25f * 2.0f;
    EXPECT_EQ(gradient, (Floats{1.0f, 1.0f, 1.0f + t0, 1.0f + t1, 1.0f, 1.0f}));
}

TEST_F(ContactGradientTest, BufferReleasesItsStorageThroughItsAllocator) {
    testing::TrackingAllocator allocator;
    {
        ContactJac jac = Record({{0, 1, 2}}, false, false, 3, 1);
        ContactGradientBuffer buffer(&jac, &allocator);
        const float f[3] = {1.0f, 0.0f, 0.0f};
        Floats gradient(3, 0.0f);
        AccumulateContactGradient(buffer, 0, f, {3, gradient.data()});
        AccumulateContactGradient(buffer, 0, f, {3, gradient.data()});
        EXPECT_EQ(allocator.allocations, 1) << "the buffer is reused while its count stays";
        ContactGradientBuffer moved(std::move(buffer));
        // The buffer holds 3 values, one per value column, although SetCount was never called:
        // accumulating on a per-row record sizes it. The inner scope ends here, so both buffers
        // are destroyed before the bytes are checked, and the moved-from one must not release the
        // storage again.
        EXPECT_EQ(moved.Count(), 3);
    }
    EXPECT_EQ(allocator.outstandingBytes, 0u);
}

// The six-row products against their definitions on six-float columns.
TEST_F(ContactGradientTest, SixRowProductsMatchTheirDefinitions) {
    // Six-row matrices are stored column by column: row 2 of column 1 is element 6 * 1 + 2 = 8.
    auto at6 = [](const Floats& m, int row, int col) { return m[size_t(6 * col + row)]; };
    for (int n : {1, 3, 7, 8, 9, 17, 33, 40}) {
        SCOPED_TRACE(n);
        const Floats U = Ramp(6 * n, 0.9f, -0.3f);
        const Floats w = Ramp(6, 1.7f, 0.1f);
        Floats out(static_cast<size_t>(n));
        BasisTransposeMulVec6(out.data(), U.data(), w.data(), n);
        for (int c = 0; c < n; ++c) {
            double ref = 0.0;
            for (int s = 0; s < 6; ++s) {
                ref += double(at6(U, s, c)) * w[size_t(s)];
            }
            // The reference is a plain sum in double, not the kernel's own chain, so the tolerance
            // is relative for large results and 1e-5 near zero.
            EXPECT_NEAR(out[size_t(c)], ref, 1e-5 * (1.0 + std::abs(ref)));
        }

        // The ramp makes H unsymmetric, so reading it with rows and columns swapped would give a
        // different product.
        const Floats H = Ramp(36, 1.3f, -0.6f);
        RowMajorFloatMatrix HU;
        MulBlock6ByBasis(HU, H.data(), U.data(), n);
        ASSERT_EQ(HU.Rows(), 6);
        ASSERT_EQ(HU.Cols(), n);
        for (int r = 0; r < 6; ++r) {
            for (int c = 0; c < n; ++c) {
                double ref = 0.0;
                for (int s = 0; s < 6; ++s) {
                    ref += double(at6(H, r, s)) * at6(U, s, c);
                }
                EXPECT_NEAR(HU.Data()[r * n + c], ref, 1e-5 * (1.0 + std::abs(ref)));
            }
        }

        // U^T A for A of 6 rows and m columns with padded strides, and X^T Y.
        const int m = n + 2;
        const Floats A = Ramp(6 * (m + 1), 0.7f, 0.2f);
        // The three strides exceed the m columns by different amounts: A has m + 1 floats per row,
        // the two results m + 3 and m + 1. Using one stride in place of another, or writing into
        // the gap, therefore shows up.
        Floats UtA(size_t(n * (m + 3)), -7.0f);
        BasisTransposeMulRows6(UtA.data(), m + 3, A.data(), m + 1, U.data(), m, n);
        Floats XtY(size_t(n * (m + 1)), -7.0f);
        const Floats Y = Ramp(6 * m, -0.8f, 0.4f);
        TransposeMulColumns6(XtY.data(), m + 1, U.data(), Y.data(), n, m);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < m; ++j) {
                double refA = 0.0;
                double refY = 0.0;
                for (int s = 0; s < 6; ++s) {
                    // A is row-major with its padded stride, while U and Y are six-float columns.
                    refA += double(at6(U, s, i)) * A[size_t(s * (m + 1) + j)];
                    refY += double(at6(U, s, i)) * at6(Y, s, j);
                }
                EXPECT_NEAR(UtA[size_t(i * (m + 3) + j)], refA, 1e-5 * (1.0 + std::abs(refA)));
                EXPECT_NEAR(XtY[size_t(i * (m + 1) + j)], refY, 1e-5 * (1.0 + std::abs(refY)));
            }
            EXPECT_EQ(UtA[size_t(i * (m + 3) + m)], -7.0f) << "padding between rows is left alone";
            EXPECT_EQ(XtY[size_t(i * (m + 1) + m)], -7.0f) << "padding between rows is left alone";
        }
    }
}

TEST_F(ContactGradientTest, CopyColMajorToRowMajorTransposesStorageAndKeepsVectorsInOrder) {
    const Floats colMajor{1, 2, 3, 4, 5, 6}; // 2 x 3: rows (1 3 5) and (2 4 6)
    const RowMajorFloatMatrix m = CopyColMajorToRowMajor(2, 3, colMajor.data(), nullptr);
    EXPECT_EQ(Floats(m.Data(), m.Data() + 6), (Floats{1, 3, 5, 2, 4, 6}));
    // The same data seen with rows and columns swapped is the transpose of that block.
    const RowMajorFloatMatrix t = CopyColMajorToRowMajor(3, 2, Floats{1, 3, 5, 2, 4, 6}.data(), nullptr);
    EXPECT_EQ(Floats(t.Data(), t.Data() + 6), (Floats{1, 2, 3, 4, 5, 6}));
    // A single row and a single column have the same storage order in both layouts, so the four
    // values must come out unchanged. The source vector is gone after this statement, and the
    // matrix is still read below.
    const RowMajorFloatMatrix row = CopyColMajorToRowMajor(1, 4, Floats{7, 8, 9, 10}.data(), nullptr);
    const RowMajorFloatMatrix col = CopyColMajorToRowMajor(4, 1, Floats{7, 8, 9, 10}.data(), nullptr);
    EXPECT_EQ(Floats(row.Data(), row.Data() + 4), Floats(col.Data(), col.Data() + 4));
}

TEST_F(ContactGradientTest, DenseBlockStoresStopAtTheRowLimit) {
    const Floats packed16 = Ramp(16 * 2, 1.0f, 1.0f);
    // Row-major 24 x 4 destination, strided rows: a limit 5 rows past the first writes 5 values.
    Floats dest(24 * 4, -1.0f);
    // Takes 2 columns of 16 packed values to row 3, column 1, with rows from 8 on excluded. Rows 3
    // to 7 are written: row 3, column 1 gets packed value 0, and row 7, column 2 gets value 16 + 4
    // = 20.
    details::StoreDenseBlock16(packed16.data(), 3, 1, 8, 2, {dest.data(), 4});
    for (int r = 0; r < 24; ++r) {
        for (int c = 0; c < 4; ++c) {
            const bool written = r >= 3 && r < 8 && (c == 1 || c == 2);
            const float expected = written ? packed16[size_t(16 * (c - 1) + (r - 3))] : -1.0f;
            EXPECT_EQ(dest[size_t(r * 4 + c)], expected) << r << "," << c;
        }
    }
    // Unit row stride with the whole block under the limit: contiguous runs.
    Floats column(24, -1.0f);
    details::StoreDenseBlock16(packed16.data(), 4, 0, 24, 1, {column.data(), 1});
    // The limit of 3 cuts the eight-row block to rows 0 to 2. Row 3 lies between the two blocks
    // and must keep its -1, as must rows 20 to 23 after the larger block.
    details::StoreDenseBlock8(packed16.data() + 16, 0, 0, 3, 1, {column.data(), 1});
    for (int r = 0; r < 24; ++r) {
        const float expected = r < 3 ? packed16[size_t(16 + r)] : (r >= 4 && r < 20 ? packed16[size_t(r - 4)] : -1.0f);
        EXPECT_EQ(column[size_t(r)], expected) << r;
    }
}

} // namespace
} // namespace tarvo
